// Child processes: argv vectors and explicit environments, never a shell
// string. run_process never throws: every failure becomes an exit code.
// Safe to call from several threads at once.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavio::util {

struct ProcessResult {
  int exit_code = -1;   // the child's status; 128+signal when killed by one;
                        // 124 on time-out; 127 when it could not be started
  std::string output;   // standard output (and standard error when merged)
  std::string error_output;  // standard error when captured and not merged
  bool timed_out = false;
  std::size_t dropped_bytes = 0;   // captured bytes not kept under max_output_bytes
  // The child's peak resident set in KiB, the largest of its own and of the
  // children it waited for (0 when it could not be reaped). Linux carries the
  // spawning process's own peak into the child across exec, so this is at
  // least ours at the start: a measure of a child's memory is read against
  // a small parent, or against a child that does nothing.
  long peak_rss_kib = 0;
};

enum class StdinMode { Null, Text, File };

struct ProcessOptions {
  // Environment of the child, whole. None: the environment in force
  // (util/environment.hpp), the caller's own unless a test replaced it.
  std::optional<std::map<std::string, std::string>> env{};
  StdinMode stdin_mode = StdinMode::Null;
  std::string stdin_text{}; // StdinMode::Text
  std::string stdin_file{}; // StdinMode::File
  bool merge_stderr = false;          // standard error into output
  bool capture_output = true;         // false: the child inherits our stdout/stderr
  std::optional<std::string> cwd{};
  // Time-out: terminate, wait kill_grace, then kill. None: wait forever.
  std::optional<std::chrono::milliseconds> timeout{};
  std::chrono::milliseconds kill_grace{2000};
  bool own_process_group = false;     // true: the child leads a new group,
                                      // signalled as a whole on time-out
  // Keep only the last this many bytes of each captured stream; 0: all.
  std::size_t max_output_bytes = 0;
  // Descriptors of ours the child keeps, at the same numbers.
  std::vector<int> pass_fds{};
};

// The program is looked up on the child's PATH (its explicit environment's,
// else ours; "/bin:/usr/bin" when that has none). Children start with an
// empty signal mask and default SIGPIPE, and inherit no descriptor of ours
// beyond stdin, stdout, stderr and options.pass_fds.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A started child whose standard output and standard error are pipes the
// caller reads itself (both ends non-blocking and close-on-exec). Standard
// input follows options.stdin_mode, Null or File; capture and merge options
// are not used. The caller closes both descriptors and reaps the child.
struct PipedChild {
  int pid = -1;
  int out = -1, err = -1;
};
// False when the program cannot be started (nothing then to close or reap).
bool spawn_piped(const std::vector<std::string>& argv, const ProcessOptions& options, PipedChild& child);

// A started child spoken to over both standard streams: `in` writes its
// standard input, `out` reads its standard output (both blocking and
// close-on-exec), its standard error goes to /dev/null. The stdin, capture
// and merge options are not used. The caller closes both and reaps the child.
struct InteractivePipes {
  int pid = -1;
  int in = -1, out = -1;
};
// False when the program cannot be started (nothing then to close or reap).
bool spawn_interactive(const std::vector<std::string>& argv, const ProcessOptions& options, InteractivePipes& child);

// Starts a child that leads its own process group, inherits standard
// output and error and is never waited for: it outlives the caller's pass.
// False when the program cannot be started.
bool spawn_detached(const std::vector<std::string>& argv);

// The environment in force as a map.
std::map<std::string, std::string> current_environment();

// Absolute path of a program found on PATH, or none.
// A name with a "/" is taken as a path and only checked. Empty PATH entries
// (the working folder) are never searched.
std::optional<std::string> which(const std::string& program);
// The same search on a given PATH value (the child's, say).
std::optional<std::string> which(const std::string& program, const std::string& path_var);

// A close-on-exec descriptor of a child that polls readable once it has
// exited; -1 where the kernel offers none. The caller closes it.
int open_pidfd(int pid);

// Ignore SIGPIPE process-wide, so that a closed pipe is a write error.
void ignore_sigpipe();

}  // namespace kavio::util
