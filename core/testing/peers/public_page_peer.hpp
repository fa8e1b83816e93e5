// Test support: an HTTPS server on a loopback port that stands in for
// outside public hosts. Its own CA signs a leaf for the hosts it is made for,
// and while it lives the public page read (net/public_page.hpp) connects to
// it for those hosts, trusting that CA only; every other host and every
// program without this peer connects as usual. Answers are scripted per path
// and every request is recorded. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kavio::testing::peers {

struct PageAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  std::string body;
  int delay_ms = 0;   // before the answer starts
};

struct PageRequest {
  std::string host, path, accept_encoding, accept;
};

class PublicPagePeer {
 public:
  explicit PublicPagePeer(std::vector<std::string> hosts);
  ~PublicPagePeer();
  PublicPagePeer(const PublicPagePeer&) = delete;
  PublicPagePeer& operator=(const PublicPagePeer&) = delete;

  int port() const;
  std::string ca_file() const;
  // The answer for a path; a path without one answers 404.
  void answer(const std::string& path, PageAnswer a);
  std::vector<PageRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A resolver for the page read that answers `addresses` for every host.
std::vector<std::string> resolve_all_to(const std::vector<std::string>& addresses, const std::string& host);

}  // namespace kavio::testing::peers
