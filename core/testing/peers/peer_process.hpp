// Test peers as child processes. A peer is a program the test starts on a
// free loopback port: it prints "PORT <n>" once listening (or, for outside
// servers given a port in their configuration, answers on it), exits when its
// standard input closes and dies with the thread that started it (parent-death
// signal set between fork and exec). PeerProcess owns one such child: it runs
// in a process group of its own, its standard error goes to a file whose last
// lines a failed start reports, and stop() ends the whole group.
//
// A PeerProcess is non-copyable and used from one thread. Start peers from a
// thread that outlives them (the test's own thread): the parent-death signal
// follows the starting thread, not the process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavio::testing::peers {

// A peer that did not start or did not answer; what() ends with the peer's
// last standard-error lines.
class PeerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A private folder (0700) under the system's temporary folder, removed with
// everything in it on destruction.
class PeerDir {
 public:
  explicit PeerDir(const std::string& prefix = "kavio-peer-");
  ~PeerDir();
  PeerDir(const PeerDir&) = delete;
  PeerDir& operator=(const PeerDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

struct PeerLaunch {
  std::string name;                     // for messages: "smtp sink", "dovecot"
  std::vector<std::string> argv;        // argv[0] is the program's path
  std::vector<std::string> env;         // NAME=value; empty means the test's environment
  std::string cwd;                      // empty: inherit
  std::filesystem::path stderr_file;    // where the peer's standard error goes
  bool prints_port = true;              // false: the port is known beforehand
  std::chrono::milliseconds start_timeout{30000};
};

class PeerProcess {
 public:
  // Starts the peer and, when it prints its port, waits for that line. Throws
  // PeerError (nothing left running) when it cannot start or exits first.
  explicit PeerProcess(PeerLaunch launch);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& name() const { return launch_.name; }
  bool running();
  // The last lines of the peer's standard error.
  std::string stderr_tail(std::size_t lines = 20) const;
  // Polls `ready` until it returns true or the deadline passes; throws
  // PeerError (and stops the peer) when the peer exits or the deadline passes.
  void wait_ready(const std::function<bool()>& ready, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Closes its standard input, waits up to 2 s for it to exit, then kills
  // its process group. Idempotent.
  void stop();
  // After the peer ended: its exit status, or none when a signal ended it.
  std::optional<int> exit_code() const;
  // Throws PeerError naming the peer, with its standard-error tail.
  [[noreturn]] void fail(const std::string& what);

 private:
  PeerLaunch launch_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  bool reaped_ = false;
  int status_ = 0;
};

// A port free on 127.0.0.1 right now, for servers that must be told their
// port (the kernel may hand it out again; callers retry a failed start).
int free_loopback_port();

// Whether a program is found on the test's PATH (or is an executable path).
bool program_available(const std::string& name);

// Text of a file, or "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes a file with mode 0600 (0700 with `executable`), replacing it.
void write_file(const std::filesystem::path& path, const std::string& bytes, bool executable = false);
// Copies a built peer program into `dir` under `name`, mode 0700, so that it
// finds its script beside itself.
std::filesystem::path install_program(const std::string& built, const std::filesystem::path& dir,
                                      const std::string& name);

// Waits (polling) until `cond` holds or the deadline passes.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Reads fd (a started core's standard output) into `seen` until its window
// line "Kavio's Window: http://127.0.0.1:<port>/..." has come, and returns
// that port; 0 at the end of the output or when none came within timeout.
int window_port_from(int fd, std::string& seen, std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace kavio::testing::peers

namespace kavio::testing::peers {

struct ProgramResult {
  int exit_code = -1;   // -1 when it could not run or ran past its time
  std::string out, err;
};

// Runs a program to its end (argv vector, no shell) with `input` on its
// standard input; killed after `timeout`. For driving clients such as curl.
ProgramResult run_program(const std::vector<std::string>& argv, const std::string& input = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(60),
                          const std::vector<std::string>& env = {});

// The same with standard input read from a file (handed over as such).
ProgramResult run_program_from_file(const std::vector<std::string>& argv, const std::filesystem::path& stdin_file,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(60),
                                    const std::vector<std::string>& env = {});

// Connects to 127.0.0.1:<port> over TLS trusting only `ca_file` (host name
// checked as 127.0.0.1) and returns the server's first line, or none.
std::optional<std::string> tls_first_line(int port, const std::filesystem::path& ca_file,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace kavio::testing::peers
