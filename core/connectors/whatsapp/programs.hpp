// The two WhatsApp programs the core runs, `tarvel` (the reader) and
// `pellis` (the sender): where they are found, the environment they get and
// the child process handle the supervisors hold.
//
// A program is taken only from beside the core's own executable, or from the
// development build (the build tree the executable sits in, else the source
// tree the core was built from); never through the working folder or PATH.
// A program file or folder that group or others may write is refused, as if
// it were not built. Children get an allow-listed environment and an argv
// vector. Child is non-copyable; its methods are safe from several threads.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavio::connectors::whatsapp {

// The usable program of that name ("tarvel", "pellis"), or none when it is
// not built (missing, not executable, or writable by group or others).
std::optional<std::string> find_program(const std::string& name);

// The build tree the core's executable sits in, if any.
std::optional<std::string> development_build_root();
// The source tree the core was built from.
std::string source_root();

// Tests place their stand-ins here instead; none restores the real search.
void set_program_dir_for_testing(const std::optional<std::string>& dir);

// Whether the file is a regular executable whose file and folder are not
// writable by group or others (links resolved first).
bool safe_program(const std::string& path);

// The children's environment: HOME, PATH, LANG and TZ as this process has
// them, the path of the owner's service constants file (never its values)
// in TOBRIN_CONSTANTS_FILE, and TOBRIN_TEST_* overrides whose value names
// only a loopback host. No credential or token of the core ever reaches a
// WhatsApp program. Without `cfg` the owner's configuration is loaded (an
// unreadable one gives no constants file).
std::map<std::string, std::string> child_environment(const nlohmann::ordered_json* cfg = nullptr);
bool loopback_only(const std::string& value);

// A started child. Standard input is /dev/null unless piped; standard
// output is inherited, or a pipe that also carries standard error, or a pipe
// with standard error discarded.
class Child {
 public:
  enum class Output { Inherit, PipeMerged, PipeOnly };
  struct Options {
    bool pipe_stdin = false;
    bool inherit_stdin = false;   // the terminal's, for foreground runs
    Output output = Output::Inherit;
  };

  // The started child, or none with `error` set to the errno of the failure.
  static std::unique_ptr<Child> start(const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& env, const Options& options,
                                      int* error = nullptr);
  ~Child();   // a child still running is killed and reaped
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  int input() const { return in_; }    // -1 unless piped
  int output() const { return out_; }  // -1 unless piped
  void close_input();

  bool running();
  // The exit status (128+signal) once the child ended within the wait.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  // Termination request, `grace` to end, then kill and up to 5 s more.
  void stop(std::chrono::milliseconds grace);

 private:
  Child(int pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  std::optional<int> poll_locked();

  std::mutex mu_;
  int pid_ = -1;
  int in_ = -1, out_ = -1;
  std::optional<int> status_;
};

// A short owner-safe name of a start failure ("missing file", "permission
// refused", ...), never a path.
std::string start_failure_kind(int error);

}  // namespace kavio::connectors::whatsapp
