/*
 * Holds back calls through claude_cli once the tool has refused for lack of a sign-in, and lets
 * them through again after a success or a positive probe. record turns the outcome of a finished
 * call into a state change, check stands before a call and throws while the state is blocked, and
 * status turns the same state into a notice. record and check read the file again once they hold
 * the lock, since another process may have changed it meanwhile. A missing or unreadable file
 * counts as not blocked.
 */
#include "llm/model_connection.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "llm/cli_runtime.hpp"
#include "llm/inference.hpp"
#include "privacy/model_errors.hpp"
#include "store/db.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"

namespace kavio::llm::model_connection {

namespace {

using json = nlohmann::ordered_json;

// The path must end in ".json", as connection_file's result does, because five characters are cut
// unseen: "a.db.model-connection.json" with ".lock" gives "a.db.model-connection.lock".
std::string replace_json_suffix(const std::string& path, const char* suffix) {
  return path.substr(0, path.size() - 5) + suffix;   // ".json" -> suffix
}

// An open lock file; unlocks and closes on destruction.
class LockFile {
 public:
  // With wait false, a lock held by another leaves an object that owns nothing and reports
  // held_elsewhere; other failures throw.
  LockFile(const std::string& path, bool wait) {
    // check runs the probe while it holds this lock. O_CLOEXEC keeps a started program from
    // inheriting the descriptor, which would keep the lock held after this object is gone.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open circuit lock");
    int rc;
    do {
      rc = ::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd_);
      fd_ = -1;
      if (err == EWOULDBLOCK) {
        held_elsewhere_ = true;
        return;
      }
      throw std::system_error(err, std::generic_category(), "lock circuit");
    }
  }
  ~LockFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  bool held_elsewhere() const { return held_elsewhere_; }

 private:
  int fd_ = -1;
  bool held_elsewhere_ = false;
};

// The caller must hold the lock: the temporary name is fixed, so two writers at once would mix
// their text in one file.
void write(const std::string& path, const json& content) {
  const std::string tmp = replace_json_suffix(path, ".tmp");
  const std::string text = util::readable_json(content);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "write circuit");
  std::size_t done = 0;
  // One write call may take just part of the text, so the loop goes on from the bytes already
  // accepted.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "write circuit");
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, 0600);
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    throw std::system_error(errno, std::generic_category(), "replace circuit");
}

// A missing or non-boolean value counts as not blocked, so a damaged file does not stop model
// work.
bool blocked(const json& state) {
  auto it = state.find("blocked");
  return it != state.end() && it->is_boolean() && it->get<bool>();
}

// Writes nothing unless the state is blocked, so ordinary successes leave the file alone. The new
// content drops since and next_probe and raises the generation by one: absent becomes 1, and 4
// becomes 5.
void close_circuit(const std::string& path, const json& state, const std::string& now) {
  if (!blocked(state)) return;
  std::int64_t generation = 0;
  auto it = state.find("recovery_generation");
  if (it != state.end() && it->is_number_integer()) generation = it->get<std::int64_t>();
  write(path, json{{"blocked", false},
                   {"provider", "claude_cli"},
                   {"recovery_generation", generation + 1},
                   {"recovered_at", now}});
}

std::string seat_provider(const json& cfg) {
  if (!cfg.is_object()) return "";
  auto m = cfg.find("model");
  if (m == cfg.end() || !m->is_object()) return "";
  auto p = m->find("provider");
  return p != m->end() && p->is_string() ? p->get<std::string>() : "";
}

}  // namespace

std::optional<std::string> connection_file(const store::Db* con) {
  if (!con || !con->is_open()) return std::nullopt;
  const std::string file = con->filename();
  if (file.empty()) return std::nullopt;
  return file + ".model-connection.json";
}

json read_connection_file(const std::string& path) {
  try {
    auto text = util::read_file(path);
    if (!text) return json::object();
    json parsed = json::parse(*text, nullptr, false);
    return parsed.is_object() ? parsed : json::object();
  } catch (const std::exception&) {
    return json::object();
  }
}

bool probe_sign_in() { return cli_runtime::signed_in(); }

void record(const store::Db& con, const std::string& provider, bool ok, const std::string& error,
            const util::Clock* clock) {
  if (provider != "claude_cli") return;
  auto path = connection_file(&con);
  if (!path) return;
  const std::string auth_message = privacy::ProviderAuthenticationRequired("claude_cli").what();
  // A failure with any other text, such as a timeout, says nothing about the sign-in and leaves
  // the state as it is.
  if (!ok && error != auth_message) return;
  LockFile lock(replace_json_suffix(*path, ".lock"), true);
  json state = read_connection_file(*path);
  const util::Instant now = util::clock_or_system(clock).now();
  if (ok) {
    close_circuit(*path, state, util::iso_utc(now));
    return;
  }
  // A further refusal keeps the first since and does not push next_probe back, so repeated
  // failures cannot put off the probe.
  if (blocked(state)) return;
  state["blocked"] = true;
  state["provider"] = "claude_cli";
  state["since"] = util::iso_utc(now);
  state["next_probe"] = util::iso_utc(now + std::chrono::seconds(PROBE_SECONDS));
  write(*path, state);
}

void check(const store::Db& con, const json& cfg, const util::Clock* clock, const SignInProbe& probe) {
  if (seat_provider(cfg) != "claude_cli") return;
  auto path = connection_file(&con);
  // A first look without the lock, so that calls in the normal state do not contend for it.
  if (!path || !blocked(read_connection_file(*path))) return;
  const util::Instant now = util::clock_or_system(clock).now();
  {
    std::optional<LockFile> lock;
    try {
      // Does not wait: whoever holds the lock may be in the middle of a probe, and this call is
      // refused instead of stalling behind it.
      lock.emplace(replace_json_suffix(*path, ".lock"), false);
    } catch (const std::system_error&) {
      throw privacy::ProviderAuthenticationRequired("claude_cli");
    }
    if (lock->held_elsewhere()) throw privacy::ProviderAuthenticationRequired("claude_cli");
    json state = read_connection_file(*path);
    if (!blocked(state)) return;
    // A missing or unparsable next_probe counts as due, otherwise a damaged time could keep the
    // circuit blocked with no probe to end it.
    bool due = true;
    auto next = state.find("next_probe");
    if (next != state.end() && next->is_string()) {
      if (auto at = util::parse_iso_utc(next->get<std::string>())) due = *at <= now;
    }
    if (due) {
      // The next time is stored before the probe runs, so a probe that fails or dies still uses up
      // its turn. A probe at 10:00:00 puts the next at 10:01:00 or later. If the time cannot be
      // stored, no probe runs, since the spacing could not be kept.
      state["next_probe"] = util::iso_utc(now + std::chrono::seconds(PROBE_SECONDS));
      try {
        write(*path, state);
      } catch (const std::system_error&) {
        throw privacy::ProviderAuthenticationRequired("claude_cli");
      }
      const bool signed_in = probe ? probe() : probe_sign_in();
      if (signed_in) {
        close_circuit(*path, state, util::iso_utc(now));
        return;
      }
    }
  }
  // Reached when no probe was due or when the probe found no sign-in.
  throw privacy::ProviderAuthenticationRequired("claude_cli");
}

std::optional<json> status(const store::Db& con, const json& cfg) {
  const json seat = inference::configured_model(cfg);
  // seat_provider expects a whole configuration, so the seat is wrapped in a model section first.
  // Nothing here locks, probes or writes.
  if (seat_provider(json{{"model", seat}}) != "claude_cli") return std::nullopt;
  auto path = connection_file(&con);
  if (!path) return std::nullopt;
  json state = read_connection_file(*path);
  if (!blocked(state)) return std::nullopt;
  return json{{"state", "blocked"},
              {"label", "Model disconnected \u00b7 sign in to Claude"},
              {"detail",
               "Model work is paused. Run claude auth login in Terminal. Kavio checks login status at most once a "
               "minute and resumes after sign-in."},
              {"since", state.contains("since") ? state["since"] : json(nullptr)},
              {"active", json::array()}};
}

}  // namespace kavio::llm::model_connection
