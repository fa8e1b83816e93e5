// Test helpers for the updates: a throw-away Ed25519 key with minisign
// key and signature files made from it, tar.gz archives built in memory, and
// a small loopback HTTPS server serving the test run's CA leaf. Tests only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavio::desktop::testing {

struct TestKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};
  std::string public_key_file() const;     // the two-line file
  std::string public_key_setting() const;  // that file as base64
};

TestKey make_test_key();

// A minisign signature file over data ("ED" prehashed, or legacy "Ed").
std::string minisign_sign(const TestKey& key, const std::string& data, bool prehashed = true,
                          const std::string& trusted_comment = "timestamp:1700000000\tfile:kavio.tar.gz");

struct ArchiveEntry {
  std::string path;
  std::string content;   // file body, or the link target for links
  unsigned mode = 0644;
  enum Kind { File, Dir, Symlink, Fifo } kind = File;
};
std::string make_tar_gz(const std::vector<ArchiveEntry>& entries);

struct Route {
  Route(int status_ = 200, std::string body_ = {}, std::vector<std::pair<std::string, std::string>> headers_ = {},
        std::function<void()> before_reply_ = {})
      : status(status_), body(std::move(body_)), headers(std::move(headers_)), before_reply(std::move(before_reply_)) {}
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::function<void()> before_reply;  // may block (a slow download)
};

class TlsServer {
 public:
  explicit TlsServer(const std::string& cert_dir);   // the folder is no longer used: the run's CA serves
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::string url(const std::string& path) const;  // https://127.0.0.1:<port><path>
  const std::string& ca_file() const { return ca_file_; }
  void set_route(const std::string& path, Route route);
  int hits(const std::string& path) const;

 private:
  void serve(int fd);

  struct Impl;
  Impl* impl_;
  std::string ca_file_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
  std::vector<std::thread> conns_;
  std::thread accept_;
};

}  // namespace kavio::desktop::testing
