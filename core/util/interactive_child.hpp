// A child process spoken to over both of its standard streams: its input and
// output are pipes held here, its standard error goes to /dev/null, it leads
// a process group of its own, and one deadline covers its whole life. On
// expiry or destruction the group is killed and the child reaped.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavio::util {

class InteractiveChild {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts argv with exactly env as its environment (the program is looked up
  // on env's PATH, "/bin:/usr/bin" when it has none). None when it cannot start.
  static std::optional<InteractiveChild> start(const std::vector<std::string>& argv,
                                               const std::map<std::string, std::string>& env,
                                               Clock::time_point deadline);

  InteractiveChild(InteractiveChild&& other) noexcept;
  InteractiveChild& operator=(InteractiveChild&&) = delete;
  InteractiveChild(const InteractiveChild&) = delete;
  ~InteractiveChild();

  int input() const { return in_; }    // write end of the child's standard input
  int output() const { return out_; }  // read end of the child's standard output
  Clock::time_point deadline() const { return deadline_; }
  int pid() const { return pid_; }

  // Closes the child's input and waits for it to exit until the deadline; past
  // it the group is killed. The exit code, 128+signal when a signal ended it.
  int finish();

 private:
  InteractiveChild(int pid, int in, int out, Clock::time_point deadline)
      : pid_(pid), in_(in), out_(out), deadline_(deadline) {}
  void close_fds();
  int kill_and_reap();

  int pid_ = -1;
  int in_ = -1, out_ = -1;
  Clock::time_point deadline_;
  std::optional<int> status_;
};

}  // namespace kavio::util
