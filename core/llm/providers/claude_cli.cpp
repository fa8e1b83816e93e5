#include "llm/providers/claude_cli.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "llm/cli_runtime.hpp"
#include "llm/providers/providers.hpp"
#include "llm/transport_errors.hpp"
#include "llm/usage.hpp"
#include "net/cancel.hpp"
#include "util/environment.hpp"
#include "util/process.hpp"

namespace kavio::llm::providers::claude_cli {

using namespace kavio::privacy;

namespace {

using json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* PROVIDER = "claude_cli";
constexpr std::size_t READ_BLOCK = 65536;
constexpr std::size_t LINE_CAP = 2000000;
constexpr std::size_t STDERR_TAIL = 65536;
constexpr std::size_t RESULT_CHARS = 1000000;
constexpr auto TURN = std::chrono::milliseconds(100);
constexpr auto KILL_GRACE = std::chrono::milliseconds(250);

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The call's own 0700 folder (the tool's working folder) with the system
// text and the user text in 0600 files; removed on every way out.
class CallFolder {
 public:
  CallFolder() {
    const auto tmp = util::env_get("TMPDIR");
    std::string base = tmp && !tmp->empty() ? *tmp : "/tmp";
    std::string templ = base + "/kavio-reasoning-XXXXXX";
    if (!::mkdtemp(templ.data())) throw ProviderInstallationRequired(PROVIDER);
    path_ = templ;
    if (::chmod(path_.c_str(), 0700) != 0) {
      remove();
      throw ProviderInstallationRequired(PROVIDER);
    }
  }
  ~CallFolder() { remove(); }
  CallFolder(const CallFolder&) = delete;
  CallFolder& operator=(const CallFolder&) = delete;

  const std::string& path() const { return path_; }

  std::string write(const char* name, const std::string& data) {
    const std::string p = path_ + "/" + name;
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw ProviderInstallationRequired(PROVIDER);
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    while (ok && done < data.size()) {
      const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!ok) throw ProviderInstallationRequired(PROVIDER);
    return p;
  }

 private:
  void remove() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    path_.clear();
  }
  std::string path_;
};

// The running tool: its pipes, and the stop on every way out unless it was
// reaped: its whole process group (the tool starts helpers of its own) is
// terminated, given 0.25 s, then killed.
class Child {
 public:
  explicit Child(const util::PipedChild& c) : pid_(c.pid), out_(c.out), err_(c.err) {
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ~Child() {
    close_fd(out_);
    close_fd(err_);
    if (pid_ > 0) {
      ::killpg(pid_, SIGTERM);
      const auto until = SteadyClock::now() + KILL_GRACE;
      while (!exited() && SteadyClock::now() < until) wait_turn(std::chrono::milliseconds(10));
      // Unreaped, the leader keeps the group's id ours while the rest is killed.
      ::killpg(pid_, SIGKILL);
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    close_fd(pidfd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int& out() { return out_; }
  int& err() { return err_; }
  int status() const { return status_; }

  // Reaps the child if it has exited; true once reaped.
  bool poll_exit() {
    if (pid_ <= 0) return true;
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : 1;
      pid_ = -1;
      return true;
    }
    return false;
  }
  // Whether the child has exited, leaving it unreaped.
  bool exited() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }
  // Waits at most `turn` for the child to exit.
  void wait_turn(std::chrono::milliseconds turn) {
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(turn.count()));
    } else {
      std::this_thread::sleep_for(std::min(turn, std::chrono::milliseconds(5)));
    }
  }
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

 private:
  pid_t pid_;
  int out_, err_;
  int pidfd_ = -1;
  int status_ = -1;
};

std::string fold(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::size_t utf8_chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Undecodable bytes become U+FFFD, so the text is safe to search and hold.
std::string decode_lossy(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok && len == 2) ok = c >= 0xC2;
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

void append_tail(std::string& tail, const char* data, std::size_t n) {
  tail.append(data, n);
  if (tail.size() > STDERR_TAIL) tail.erase(0, tail.size() - STDERR_TAIL);
}

struct Reader {
  const std::string& requested;
  bool streaming;
  const OnDelta& on_delta;
  const CheckCancelled& check_cancelled;
  bool verified;
  std::string buffer{};        // streaming: the unfinished line; single: all of stdout
  std::size_t scanned = 0;     // streaming: bytes of buffer known to hold no line feed
  std::string err{};
  std::optional<json> result{};

  void line(const std::string& text) {
    if (blank(text)) return;
    json rec = json::parse(text, nullptr, false);
    if (!rec.is_object() || result) throw ProviderResponseError(PROVIDER);
    const json type = rec.value("type", json());
    if (type == "result") {
      result = std::move(rec);
      return;
    }
    if (type != "stream_event") return;
    auto parent = rec.find("parent_tool_use_id");
    if (parent != rec.end() && !parent->is_null()) return;
    auto ev = rec.find("event");
    if (ev == rec.end() || !ev->is_object()) return;
    const json etype = ev->value("type", json());
    if (etype == "message_start") {
      if (!starts_with(requested, "claude-")) return;
      auto msg = ev->find("message");
      if (msg == ev->end() || !msg->is_object()) return;
      auto m = msg->find("model");
      if (m == msg->end() || !m->is_string() || m->get_ref<const std::string&>().empty()) return;
      if (m->get_ref<const std::string&>() != requested) throw ProviderModelMismatch(PROVIDER);
      verified = true;
    } else if (etype == "content_block_delta") {
      auto d = ev->find("delta");
      if (d == ev->end() || !d->is_object() || d->value("type", json()) != "text_delta") return;
      auto t = d->find("text");
      if (t == d->end() || !t->is_string() || !verified) return;
      check_cancelled();
      on_delta(t->get_ref<const std::string&>());
    }
  }

  void stdout_bytes(const char* data, std::size_t n) {
    buffer.append(data, n);
    if (!streaming) return;
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = buffer.find('\n', std::max(start, scanned));
      if (nl == std::string::npos) break;
      if (nl - start > LINE_CAP) throw ProviderResponseError(PROVIDER);
      line(buffer.substr(start, nl - start));
      start = nl + 1;
      scanned = start;
    }
    buffer.erase(0, start);
    scanned = buffer.size();
    if (buffer.size() > LINE_CAP) throw ProviderResponseError(PROVIDER);
  }
};

}  // namespace

SeatSettings read_seat_settings(const json& cfg) {
  const json& seat = seat_of(cfg);
  SeatSettings out;
  if (auto it = seat.find("name"); it != seat.end() && it->is_string()) out.name = it->get<std::string>();
  double seconds = 120;
  if (auto it = seat.find("timeout_seconds"); it != seat.end() && it->is_number()) seconds = it->get<double>();
  seconds = std::clamp(seconds, 10.0, 300.0);
  out.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
  return out;
}

std::vector<std::string> command_line(const std::string& tool, const std::string& system_file, const SeatSettings& seat,
                                      bool streaming) {
  std::vector<std::string> argv = {tool,
                                   "--print",
                                   "--safe-mode",
                                   "--tools",
                                   "",
                                   "--disable-slash-commands",
                                   "--strict-mcp-config",
                                   "--mcp-config",
                                   R"({"mcpServers":{}})",
                                   "--setting-sources",
                                   "",
                                   "--no-session-persistence",
                                   "--settings",
                                   R"({"disableAllHooks":true})",
                                   "--output-format",
                                   streaming ? "stream-json" : "json",
                                   "--system-prompt-file",
                                   system_file};
  if (streaming) argv.insert(argv.end(), {"--verbose", "--include-partial-messages", "--max-turns", "1"});
  if (!seat.name.empty()) argv.insert(argv.end(), {"--model", seat.name});
  return argv;
}

std::map<std::string, std::string> environment() {
  auto env = cli_runtime::tool_environment();
  env["CLAUDE_CODE_SKIP_PROMPT_HISTORY"] = "1";
  env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
  return env;
}

[[noreturn]] void raise_classified(const std::string& diagnostics) {
  static const std::vector<std::pair<std::vector<const char*>, int>> table = {
      {{"oauth session expired", "failed to authenticate", "not logged in", "authentication required",
        "please run /login", "invalid api key"},
       0},
      {{"does not support this model", "run 'claude update'", "run claude update", "unknown option",
        "unrecognized option"},
       1},
      {{"rate limit", "rate_limit_error"}, 2},
      {{"usage limit", "usage allowance", "you've hit your limit", "you\u2019ve hit your limit",
        "you have hit your limit", "out of extra usage"},
       3},
      {{"overloaded", "overloaded_error"}, 4},
  };
  const std::string text = fold(diagnostics);
  for (const auto& [pieces, cls] : table) {
    for (const char* piece : pieces) {
      if (text.find(piece) == std::string::npos) continue;
      switch (cls) {
        case 0: throw ProviderAuthenticationRequired(PROVIDER);
        case 1: throw ProviderUpdateRequired(PROVIDER);
        case 2: throw ProviderRateLimited(PROVIDER);
        case 3: throw ProviderCapacityExceeded(PROVIDER);
        default: throw ProviderOverloaded(PROVIDER);
      }
    }
  }
  throw ModelServiceError(PROVIDER);
}

std::string validate(const json& reply, int exit_status, const std::string& diagnostics, const std::string& requested) {
  const bool is_error = reply.is_object() && reply.value("is_error", json()) == json(true);
  if (exit_status != 0 || is_error) {
    std::string result;
    if (reply.is_object() && reply.contains("result") && reply["result"].is_string()) result = reply["result"];
    raise_classified(result + "\n" + diagnostics);
  }
  if (!reply.is_object()) throw ProviderResponseError(PROVIDER);
  if (starts_with(requested, "claude-")) {
    auto mu = reply.find("modelUsage");
    if (mu != reply.end() && mu->is_object() && !mu->empty() && (mu->size() != 1 || !mu->contains(requested)))
      throw ProviderModelMismatch(PROVIDER);
  }
  auto r = reply.find("result");
  if (r == reply.end() || !r->is_string()) throw ProviderResponseError(PROVIDER);
  const std::string& text = r->get_ref<const std::string&>();
  if (blank(text) || utf8_chars(text) > RESULT_CHARS) throw ProviderResponseError(PROVIDER);
  usage::anthropic(reply);
  return text;
}

namespace {

std::string run(const std::string& system, const std::string& user, const SeatSettings& seat, bool streaming,
                const OnDelta& on_delta, const CheckCancelled& check_cancelled) {
  const auto tool = cli_runtime::claude_path();
  if (!tool) throw ProviderInstallationRequired(PROVIDER);
  check_cancelled();
  const auto limit = seat.timeout;
  const auto deadline = SteadyClock::now() + limit;

  CallFolder folder;
  const std::string system_file = folder.write("system-prompt.txt", system);
  const std::string input_file = folder.write("input.txt", user);
  const auto argv = command_line(*tool, system_file, seat, streaming);

  util::ProcessOptions opts;
  opts.env = environment();
  opts.cwd = folder.path();
  opts.stdin_mode = util::StdinMode::File;
  opts.stdin_file = input_file;
  opts.own_process_group = true;
  util::PipedChild spawned;
  if (!util::spawn_piped(argv, opts, spawned)) throw ProviderInstallationRequired(PROVIDER);
  Child child(spawned);

  const std::string& requested = seat.name;
  Reader reader{requested, streaming, on_delta, check_cancelled, !starts_with(requested, "claude-")};
  std::string whole_err;   // a single answer classifies from all of standard error
  std::vector<char> block(READ_BLOCK);

  auto timed_out = [&] { return SteadyClock::now() >= deadline; };
  while (child.out() >= 0 || child.err() >= 0) {
    check_cancelled();
    if (timed_out()) throw ProviderTimeout(PROVIDER);
    pollfd fds[2];
    nfds_t n = 0;
    if (child.out() >= 0) fds[n++] = {child.out(), POLLIN, 0};
    if (child.err() >= 0) fds[n++] = {child.err(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    const int wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, TURN.count()));
    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0 && errno != EINTR) throw ModelServiceError(PROVIDER);
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const bool is_out = fds[i].fd == child.out();
      const ssize_t got = ::read(fds[i].fd, block.data(), block.size());
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        Child::close_fd(is_out ? child.out() : child.err());
        continue;
      }
      if (is_out) {
        reader.stdout_bytes(block.data(), static_cast<std::size_t>(got));
      } else if (streaming) {
        append_tail(reader.err, block.data(), static_cast<std::size_t>(got));
      } else {
        whole_err.append(block.data(), static_cast<std::size_t>(got));
      }
    }
  }
  if (streaming && !blank(reader.buffer)) {
    if (reader.buffer.size() > LINE_CAP) throw ProviderResponseError(PROVIDER);
    std::string rest;
    rest.swap(reader.buffer);
    reader.line(rest);
  }
  while (!child.poll_exit()) {
    check_cancelled();
    if (timed_out()) throw ProviderTimeout(PROVIDER);
    child.wait_turn(TURN);
  }
  const int status = child.status();

  if (!streaming) {
    const std::string diagnostics = decode_lossy(whole_err);
    json reply = json::parse(reader.buffer, nullptr, false);
    if (reply.is_discarded()) {
      if (status != 0) raise_classified(decode_lossy(reader.buffer) + "\n" + diagnostics);
      throw ProviderResponseError(PROVIDER);
    }
    return validate(reply, status, diagnostics, requested);
  }
  check_cancelled();
  const std::string diagnostics = decode_lossy(reader.err);
  if (!reader.result) {
    if (status != 0) raise_classified(diagnostics);
    throw ProviderResponseError(PROVIDER);
  }
  return validate(*reader.result, status, diagnostics, requested);
}

}  // namespace

std::string complete(const std::string& system, const std::string& user, const json& cfg) {
  static const OnDelta ignore_delta = [](const std::string&) {};
  // The caller's stop (the owner's Stop on a Talk turn) ends the tool as it
  // ends an HTTP request: the same scope, the same failure.
  static const CheckCancelled when_stopped = [] {
    if (net::cancel_requested()) throw net::HttpCancelled();
  };
  return run(system, user, read_seat_settings(cfg), false, ignore_delta, when_stopped);
}

std::string complete_stream(const std::string& system, const std::string& user, const json& cfg,
                            const OnDelta& on_delta, const CheckCancelled& check_cancelled) {
  return run(system, user, read_seat_settings(cfg), true, on_delta, check_cancelled);
}

}  // namespace kavio::llm::providers::claude_cli
