/*
 * Drives one device-link run of signal-cli on a background thread and publishes its progress
 * through a mutex-guarded status. start launches run, which starts the child, reads its output
 * until it closes, the deadline passes or a cancel is seen, and then settles on one final state.
 * Callers poll status or block in wait_settled, which the condition variable wakes when the
 * address appears or the state changes. Destroying the session cancels it and joins the thread, so
 * run may use the object throughout.
 */
#include "connectors/messages/signal_link.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "util/interactive_child.hpp"
#include "util/text.hpp"

namespace kavio::connectors::messages::signal {

namespace {

// The regular-file test is needed beside X_OK, since a folder usually passes the execute check as
// well.
bool executable_file(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

std::vector<std::string> link_argv(const std::string& path) { return {path, "link", "-n", DEVICE_NAME}; }

// A given path decides alone: if it is no executable file the answer is empty, without falling
// back to search_path. With nothing given, "bin:/usr/bin" skips "bin" and tries
// "/usr/bin/signal-cli".
std::string find_cli(const std::string& given, const std::string& search_path) {
  const std::string g = util::trim(given);
  if (!g.empty()) return executable_file(g) ? g : std::string();
  std::size_t from = 0;
  while (from <= search_path.size()) {
    const std::size_t to = search_path.find(':', from);
    const std::string dir = search_path.substr(from, to == std::string::npos ? std::string::npos : to - from);
    // Only absolute folders: a relative PATH entry would depend on where the core runs.
    if (!dir.empty() && dir.front() == '/') {
      const std::string candidate = dir + (dir.back() == '/' ? "" : "/") + "signal-cli";
      if (executable_file(candidate)) return candidate;
    }
    if (to == std::string::npos) break;
    from = to + 1;
  }
  return {};
}

bool is_link_uri(const std::string& line) {
  return starts_with(line, "sgnl://linkdevice?") || starts_with(line, "tsdevice:/?");
}

const char* state_word(LinkStatus::State s) {
  switch (s) {
    case LinkStatus::State::Linking: return "linking";
    case LinkStatus::State::Linked: return "linked";
    case LinkStatus::State::Failed: return "failed";
    case LinkStatus::State::Cancelled: return "cancelled";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a new state is left out.
  return "failed";
}

std::shared_ptr<LinkSession> LinkSession::start(Options options) {
  std::shared_ptr<LinkSession> s(new LinkSession(std::move(options)));
  // The thread holds a bare pointer, not a share of the session; a share would keep the session
  // alive for as long as run lasts and so delay the destructor's cancel.
  s->thread_ = std::thread([raw = s.get()] { raw->run(); });
  return s;
}

LinkSession::~LinkSession() { cancel(); }

LinkStatus LinkSession::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

// The lock is given up before the join because run needs the same mutex to see the flag. The
// thread id test keeps a call made from on_linked from joining its own thread.
void LinkSession::cancel() {
  {
    std::lock_guard lock(mu_);
    cancel_ = true;
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool LinkSession::wait_settled(std::chrono::milliseconds timeout, bool or_uri) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return status_.state != LinkStatus::State::Linking || (or_uri && !status_.uri.empty());
  });
}

// A cancel requested by now wins over whatever state is passed in, and a reason is kept for Failed
// alone.
void LinkSession::settle(LinkStatus::State state, const std::string& reason) {
  std::lock_guard lock(mu_);
  status_.state = cancel_ ? LinkStatus::State::Cancelled : state;
  status_.reason = status_.state == LinkStatus::State::Failed ? reason : std::string();
  cv_.notify_all();
}

void LinkSession::run() {
  using Clock = util::InteractiveChild::Clock;
  // One deadline covers the start, the reading and the child's end, so slow output does not extend
  // it.
  const Clock::time_point deadline = Clock::now() + options_.timeout;
  std::optional<util::InteractiveChild> child =
      util::InteractiveChild::start(link_argv(options_.cli_path), options_.env, deadline);
  if (!child) return settle(LinkStatus::State::Failed, "signal-cli could not be started at " + options_.cli_path);

  std::string pending;
  auto take_line = [&](const std::string& raw) {
    const std::string line = util::trim(raw);
    std::lock_guard lock(mu_);
    // The first address is kept and later ones are ignored, so the code on show does not change
    // during a scan.
    if (status_.uri.empty() && is_link_uri(line)) {
      status_.uri = line;
      cv_.notify_all();
    } else if (starts_with(line, "Associated with:")) {
      status_.account = util::trim(line.substr(std::string("Associated with:").size()));
    }
  };
  // Read until the child closes its output, checking for a cancel every 100 ms.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (cancel_) break;
    }
    if (Clock::now() >= deadline) break;
    pollfd p{child->output(), POLLIN, 0};
    const int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(child->output(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    // A read may end in the middle of a line, so text after the last newline stays in pending
    // until the rest arrives.
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      take_line(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
    if (pending.size() > 65536) pending.clear();   // no line of the link is this long
  }
  // The last line may come without a newline.
  if (!pending.empty()) take_line(pending);
  {
    std::lock_guard lock(mu_);
    // The child is dropped before the state changes, so whoever is woken by Cancelled finds it
    // gone already.
    if (cancel_) {
      child.reset();   // kills the group and reaps the child
      status_.state = LinkStatus::State::Cancelled;
      cv_.notify_all();
      return;
    }
  }
  // The clock is read before finish(), so a child that closed its output in time and exits 0 still
  // counts as linked if the deadline passes meanwhile. A status of 128 or more, the usual mark of
  // an end by signal, is then put down to the deadline.
  const bool expired = Clock::now() >= deadline;
  const int code = child->finish();
  if (expired || (code >= 128 && Clock::now() >= deadline))
    return settle(LinkStatus::State::Failed, "The code was not scanned in time; start the link again");
  // A copy, taken while the state is still Linking; that is the state on_linked sees in its
  // argument.
  LinkStatus seen = status();
  if (code != 0)
    return settle(LinkStatus::State::Failed,
                  "signal-cli stopped before the phone linked it (exit status " + std::to_string(code) + ")");
  if (seen.uri.empty()) return settle(LinkStatus::State::Failed, "signal-cli gave no link code");
  // The callback runs without the lock, so it may call status(), and before Linked is set, so a
  // waiter sees Linked only after the callback has returned.
  try {
    if (options_.on_linked) options_.on_linked(seen);
  } catch (const std::exception& e) {
    return settle(LinkStatus::State::Failed, std::string("Linked, but the settings were not saved: ") + e.what());
  }
  settle(LinkStatus::State::Linked, "");
}

}  // namespace kavio::connectors::messages::signal
