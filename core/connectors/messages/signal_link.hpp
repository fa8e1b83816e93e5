// Linking signal-cli to the owner's Signal account as a new device, from the
// window: `<path> link -n Kavio` prints a link address (shown as a code the
// phone scans), then exits 0 once the phone has linked it. One session runs
// one child, in a process group of its own, bounded by one deadline and
// killed on cancel or when the session ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavio::connectors::messages::signal {

inline constexpr std::chrono::seconds LINK_TIMEOUT{180};
inline constexpr const char* DEVICE_NAME = "Kavio";

// <path> link -n Kavio
std::vector<std::string> link_argv(const std::string& path);

// The signal-cli to run: `given` when it names a regular executable file;
// with nothing given, the first "signal-cli" on `search_path` (a PATH
// value). "" when there is none.
std::string find_cli(const std::string& given, const std::string& search_path);

// Whether a line of the link's output is its link address.
bool is_link_uri(const std::string& line);

struct LinkStatus {
  enum class State { Linking, Linked, Failed, Cancelled };
  State state = State::Linking;
  std::string uri;       // the link address, once printed
  std::string reason;    // why it failed, in words
  std::string account;   // the number signal-cli reports it linked, when it does
};
const char* state_word(LinkStatus::State s);

class LinkSession {
 public:
  struct Options {
    std::string cli_path;
    std::map<std::string, std::string> env;   // the child's whole environment
    std::chrono::milliseconds timeout = LINK_TIMEOUT;
    // Called once, on the session's thread, when the phone has linked.
    // An exception it throws turns the session to failed with its words.
    std::function<void(const LinkStatus&)> on_linked;
  };
  static std::shared_ptr<LinkSession> start(Options options);
  ~LinkSession();
  LinkSession(const LinkSession&) = delete;
  LinkSession& operator=(const LinkSession&) = delete;

  LinkStatus status() const;
  // Ends the child (its whole group) and waits for the session's thread.
  void cancel();
  // Waits up to `timeout` for the session to leave Linking or to show its
  // address; whether it did.
  bool wait_settled(std::chrono::milliseconds timeout, bool or_uri = false) const;

 private:
  explicit LinkSession(Options options) : options_(std::move(options)) {}
  void run();
  void settle(LinkStatus::State state, const std::string& reason);

  Options options_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  LinkStatus status_;
  bool cancel_ = false;
  std::thread thread_;
};

}  // namespace kavio::connectors::messages::signal
