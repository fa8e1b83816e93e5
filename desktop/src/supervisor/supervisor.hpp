// The core process: the spawn plan, one launch, stopping the core's whole
// process group, and the supervisor thread that relaunches the core with a
// back-off. CoreHandle owns the supervisor thread and shares the child slot
// and the stop flag with it; whoever takes the child out of the slot
// terminates its group, so nobody terminates it twice. CoreHandle and
// CoreProcess are non-copyable. stop() is safe from any thread and blocks up
// to about 2 s.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kavio::desktop {

class ShellClock;

// Environment variable by which the core writes its output unbuffered.
inline constexpr const char* UNBUFFERED_ENV = "KAVIO_UNBUFFERED_OUTPUT";

// Set by launch to the shell's pid: a core whose parent is no longer that
// process at start ends at once (the shell died before the death signal was
// armed). The core also gets SIGTERM when the shell dies later.
inline constexpr const char* SHELL_PID_ENV = "KAVIO_SHELL_PID";

struct SpawnPlan {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // added on top of ours, in order
  std::string log_path;
};

// The core's executable for a shell whose executable sits in folder: beside
// it in the install layout (<prefix>/bin), else in the build tree
// (build/desktop -> build/core). The first that is an executable file wins;
// with neither, the install-layout path, so the launch error names it.
std::string find_core_program(const std::string& folder);

SpawnPlan spawn_plan(const std::string& program, const std::string& data_folder, std::uint16_t port,
                     const std::string& token);
// 24 bytes of getentropy as 48 lowercase hex digits; stops the shell when the
// system has no randomness.
std::string random_token();
// A free loopback port picked by the system; throws std::system_error.
std::uint16_t free_port();

class CoreProcess {
 public:
  enum class State { Running, Exited, Unknown };
  CoreProcess() = default;
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;
  virtual ~CoreProcess() = default;
  virtual State poll() = 0;                 // non-blocking
  virtual void terminate_tree() = 0;        // the whole group; reaps the child
};

// Launch: the started core, or null with the error's text.
using Launcher = std::function<std::unique_ptr<CoreProcess>(const SpawnPlan&, std::string* error)>;

// One start of the core: logs folder (0700), core.log (0600, appended),
// stdin from /dev/null, both outputs on core.log, a process group of its own,
// SIGTERM as its parent-death signal. Call it from a thread that outlives the
// child (the supervisor thread): the signal follows the thread that forked.
std::unique_ptr<CoreProcess> launch(const SpawnPlan& plan, std::string* error);

// SIGTERM to the group, up to 2 s of grace polled every 25 ms, SIGKILL to
// what is left, then a blocking reap of the leader.
void terminate_process_tree(pid_t pid);

// min(2^min(n, 5), 30) seconds.
std::chrono::seconds backoff_delay(std::uint32_t n);

struct CoreSlot {
  std::mutex mu;
  std::unique_ptr<CoreProcess> child;
  std::atomic<bool> stop_requested{false};
};

// The supervisor's loop; returns once it has seen the stop flag.
void supervisor_loop(const SpawnPlan& plan, CoreSlot& slot, const Launcher& launcher, ShellClock& clock);

class CoreHandle {
 public:
  CoreHandle(SpawnPlan plan, Launcher launcher, ShellClock& clock);
  ~CoreHandle();  // stops the core and joins the thread
  CoreHandle(const CoreHandle&) = delete;
  CoreHandle& operator=(const CoreHandle&) = delete;
  // Ends the core and waits for the supervisor thread, so a launch in flight
  // has ended its own child too before this returns. Safe from any thread.
  void stop();

 private:
  std::shared_ptr<CoreSlot> slot_;
  std::mutex join_mu_;
  std::jthread thread_;
};

// Starts the supervisor thread; stops the shell with "failed to spawn thread"
// when it cannot be started.
std::unique_ptr<CoreHandle> supervise(SpawnPlan plan, Launcher launcher, ShellClock& clock);

// Prints "kavio-desktop: <message>" and aborts: a broken invariant.
[[noreturn]] void panic(const char* message);

// Names the calling thread (at most 15 characters kept).
void name_thread(const char* name);

}  // namespace kavio::desktop
