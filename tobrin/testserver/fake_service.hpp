// The loopback WhatsApp service as a child process, for road tests: starts
// tobrin_fake_service on a state folder, waits for its READY line, speaks
// its control routes and reads its node log. Its standard input is a pipe
// the destructor closes (the service then exits); it also dies with the
// thread that started it. Used from one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tobrin::testserver {

class FakeService {
 public:
  struct Options {
    std::string program;  // the built tobrin_fake_service
    std::filesystem::path dir;
    int contacts = 2;
    int refs = 6;
  };
  struct Reply {
    int status = 0;  // 0: no answer
    std::string body;
  };

  // Throws std::runtime_error (with the service's standard error) when it
  // exits or prints no READY within 20 s.
  explicit FakeService(Options o);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  int control_port() const { return control_port_; }
  const std::string& root_hex() const { return root_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws/chat"; }
  pid_t pid() const { return pid_; }
  int media_port(int host) const { return host == 2 ? media_ports_[1] : media_ports_[0]; }
  // D/media-ca.pem, the CA of the media hosts.
  std::filesystem::path media_ca() const { return opt_.dir / "media-ca.pem"; }
  // The lines of D/media.log so far.
  std::vector<std::string> media_log_lines() const;

  Reply get(const std::string& path) const;
  Reply post(const std::string& path, const std::string& body) const;

  // The lines of D/nodes.log so far.
  std::vector<std::string> log_lines() const;
  // Waits until a line of the log contains every one of `parts`; returns it.
  std::optional<std::string> wait_log(const std::vector<std::string>& parts,
                                      std::chrono::milliseconds d = std::chrono::seconds(20)) const;
  std::string stderr_text() const;

  // Closes standard input and waits for the exit (30 s at most, then it is
  // killed); the exit status, or none when it had to be killed.
  std::optional<int> stop();

 private:
  Options opt_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0, control_port_ = 0;
  int media_ports_[2] = {0, 0};
  std::string root_;
  bool reaped_ = false;
};

}  // namespace tobrin::testserver
