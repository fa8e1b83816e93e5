#include "actions/executors/code.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "actions/agency.hpp"
#include "actions/executors/code_sandbox.hpp"
#include "actions/ledger.hpp"
#include "actions/policy.hpp"
#include "actions/ring.hpp"
#include "deliver/channels.hpp"
#include "intervene/gate.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "util/files.hpp"
#include "util/process.hpp"

namespace kavio::actions::executors::code {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::string CodeChangeError::reason() const {
  const std::string m = what();
  return m.substr(0, m.find(':'));
}

namespace {

thread_local bool proposing = false;

constexpr std::size_t TAIL = 300;

std::string tail(const std::string& s, std::size_t n = TAIL) { return s.size() <= n ? s : s.substr(s.size() - n); }

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

const ordered_json& section(const ordered_json& cfg) {
  static const ordered_json none = ordered_json::object();
  if (!cfg.is_object() || !cfg.contains("actions") || !cfg["actions"].is_object()) return none;
  const auto& a = cfg["actions"];
  if (!a.contains("code_change") || !a["code_change"].is_object()) return none;
  return a["code_change"];
}

long long int_setting(const ordered_json& cfg, const char* key, long long fallback) {
  const auto& s = section(cfg);
  auto it = s.find(key);
  if (it == s.end() || !it->is_number_integer()) return fallback;
  return it->get<long long>();
}

std::string text_setting(const ordered_json& cfg, const char* key) {
  const auto& s = section(cfg);
  auto it = s.find(key);
  return it != s.end() && it->is_string() ? it->get<std::string>() : "";
}

std::vector<std::string> argv_of(const ordered_json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& x : v) {
    if (!x.is_string()) return {};
    out.push_back(x.get<std::string>());
  }
  return out;
}

// One argument vector, or a list of them run in order.
std::vector<std::vector<std::string>> commands_setting(const ordered_json& cfg, const char* key) {
  const auto& s = section(cfg);
  auto it = s.find(key);
  std::vector<std::vector<std::string>> out;
  if (it == s.end() || !it->is_array() || it->empty()) return out;
  if ((*it)[0].is_array()) {
    for (const auto& c : *it)
      if (auto a = argv_of(c); !a.empty()) out.push_back(a);
  } else if (auto a = argv_of(*it); !a.empty()) {
    out.push_back(a);
  }
  return out;
}

std::vector<std::string> first_command(const ordered_json& cfg, const char* key) {
  auto c = commands_setting(cfg, key);
  return c.empty() ? std::vector<std::string>{} : c.front();
}

std::string work_dir(const ordered_json& cfg) {
  std::string w = text_setting(cfg, "work_dir");
  if (w.empty()) w = "~/.quendo/selfmod";
  return util::expand_user(w);
}

std::string params_text(const ordered_json& p, const char* key) {
  auto it = p.find(key);
  if (it == p.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::map<std::string, std::string> git_env() {
  auto env = util::current_environment();
  // The owner's git configuration (hooks, signing, aliases) plays no part.
  env["GIT_CONFIG_NOSYSTEM"] = "1";
  env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  env["GIT_TERMINAL_PROMPT"] = "0";
  return env;
}

util::ProcessResult git_run(const std::vector<std::string>& args, const std::string& folder) {
  std::vector<std::string> argv = {"git", "-c", std::string("user.name=") + COMMIT_NAME,
                                   "-c", std::string("user.email=") + COMMIT_EMAIL, "-c", "core.hooksPath=/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  util::ProcessOptions o;
  o.cwd = folder;
  o.env = git_env();
  o.timeout = std::chrono::milliseconds(600000);
  o.own_process_group = true;
  o.max_output_bytes = 64u << 20;
  return util::run_process(argv, o);
}

// Clean-up commands: their outcome is ignored.
void git_quiet(const std::vector<std::string>& args, const std::string& folder) { (void)git_run(args, folder); }

class LaneLock {
 public:
  explicit LaneLock(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    fd_ = ::open((fs::path(dir) / "lane.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw CodeChangeError("lane_busy: the lane lock cannot be opened");
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd_);
      throw CodeChangeError("lane_busy: another code change is running");
    }
  }
  ~LaneLock() { ::close(fd_); }
  LaneLock(const LaneLock&) = delete;
  LaneLock& operator=(const LaneLock&) = delete;

 private:
  int fd_ = -1;
};

struct Gates {
  std::vector<std::vector<std::string>> build;
  std::vector<std::string> test, lint;
  std::chrono::seconds timeout{1800};
  long long address_space_mb = 0;
};

Gates gates_of(const ordered_json& cfg) {
  Gates g;
  g.build = commands_setting(cfg, "build_cmd");
  g.test = first_command(cfg, "test_cmd");
  g.lint = first_command(cfg, "lint_cmd");
  g.timeout = std::chrono::seconds(std::max(1LL, int_setting(cfg, "gate_timeout_seconds", 1800)));
  g.address_space_mb = std::max(0LL, int_setting(cfg, "address_space_mb", 0));
  return g;
}

code_sandbox::Box gate_box(const std::string& wt, const std::vector<std::string>& cmd, long long as_mb) {
  code_sandbox::Box b;
  b.worktree = wt;
  b.network = false;
  b.address_space_mb = as_mb;
  if (!cmd.empty() && cmd[0].find('/') != std::string::npos) b.read_only.push_back(cmd[0]);
  return b;
}

// (exit ok, normal output + error output)
std::pair<bool, std::string> run_gate(const std::string& reason, const std::string& wt, const std::vector<std::string>& cmd,
                                      const Gates& g) {
  const auto r = code_sandbox::run_boxed(gate_box(wt, cmd, g.address_space_mb), cmd, g.timeout);
  if (r.timed_out)
    throw CodeChangeError(reason + ": timeout after " + std::to_string(g.timeout.count()) + " s");
  if (r.exit_code != 0) throw CodeChangeError(reason + ": " + tail(r.output + r.error_output));
  return {true, r.output};
}

void build_gate(const std::string& wt, const Gates& g) {
  for (const auto& cmd : g.build) run_gate("build_failed", wt, cmd, g);
}

std::string test_gate(const std::string& wt, const Gates& g) {
  if (g.test.empty()) return "tests green";
  const auto [ok, out] = run_gate("tests_failed", wt, g.test, g);
  const auto ls = lines_of(out);
  for (auto it = ls.rbegin(); it != ls.rend(); ++it)
    if (!trim(*it).empty()) return trim(*it);
  return "tests green";
}

bool source_file(const std::string& path) {
  for (const char* ext : {".cpp", ".hpp", ".h", ".cc"}) {
    const std::string e = ext;
    if (path.size() > e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

struct GateResult {
  std::vector<std::string> paths;
  long long total = 0;
  std::string summary;
};

long long numstat_total(const std::string& numstat) {
  long long total = 0;
  for (const auto& line : lines_of(numstat)) {
    std::istringstream in(line);
    std::string a, d;
    if (!(in >> a >> d)) continue;
    auto num = [](const std::string& s) {
      return !s.empty() && s.size() < 12 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (num(a)) total += std::stoll(a);
    if (num(d)) total += std::stoll(d);
  }
  return total;
}

GateResult run_gates(const ordered_json& cfg, const CodeChangeDeps& deps, const std::string& repo,
                     const std::string& wt, const std::string& base, const std::string& head) {
  GateResult g;
  for (const auto& line : lines_of(_git({"diff", "--name-only", base + ".." + head}, wt))) {
    const std::string p = ring::normalise_path(line);
    if (!p.empty()) g.paths.push_back(p);
  }
  // Ring gate.
  auto hits = ring::ring_hits(g.paths, deps.ring_paths.value_or(ring::RING()), deps.ring_globs.value_or(ring::RING_GLOBS()));
  std::sort(hits.begin(), hits.end());
  hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
  if (!hits.empty()) throw CodeChangeError("ring_path_touched: " + join(hits, ", "));
  // Diff gate.
  const long long cap = int_setting(cfg, "max_diff_lines", 400);
  g.total = numstat_total(_git({"diff", "--numstat", base + ".." + head}, wt));
  if (g.total > cap)
    throw CodeChangeError("diff_too_large: " + std::to_string(g.total) + " changed lines > cap " + std::to_string(cap));
  // Invariant-test gate: bytes at the base against the worktree's.
  for (const auto& raw : deps.invariant_tests.value_or(ring::INVARIANT_TESTS())) {
    const std::string path = ring::normalise_path(raw);
    if (path.empty()) continue;
    const auto shown = git_run({"show", base + ":" + path}, repo);
    std::optional<std::string> before;
    if (shown.exit_code == 0) before = shown.output;
    const auto after = util::read_file(fs::path(wt) / path);
    if (!before && !after) continue;
    if (before.value_or("") != after.value_or("")) throw CodeChangeError("invariant_tests_tampered: " + path);
  }
  const Gates gates = gates_of(cfg);
  build_gate(wt, gates);
  g.summary = test_gate(wt, gates);
  // Lint gate: changed source files that still exist.
  std::vector<std::string> sources;
  for (const auto& p : g.paths) {
    std::error_code ec;
    if (source_file(p) && fs::is_regular_file(fs::path(wt) / p, ec)) sources.push_back(p);
  }
  if (!sources.empty() && !gates.lint.empty()) {
    auto cmd = gates.lint;
    cmd.insert(cmd.end(), sources.begin(), sources.end());
    run_gate("lint_failed", wt, cmd, gates);
  }
  return g;
}

std::string commit_message(const std::string& aliased_title, std::int64_t change_id) {
  return "kavio: " + aliased_title + " (action #" + std::to_string(change_id) + ")";
}

std::string stamp_of(const util::Clock& clock) {
  std::string s = util::iso_utc(clock.now());
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '-' || c == ':'; }), s.end());
  return s;
}

void notice(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const CodeChangeDeps& deps, int level,
            const std::string& title, const std::string& body, const std::string& code, std::int64_t id) {
  try {
    if (con.in_transaction()) con.rollback();
    intervene::Candidate c;
    c.domain = "admin";
    c.type = "code_change";
    c.level = level;
    c.title = title;
    c.body = body;
    c.reason_codes = {code};
    c.goal_refs = {"action:" + std::to_string(id)};
    c.speak = false;
    intervene::gate_and_deliver(con, cfg, clock, deps.push.value_or(deliver::channel_router()), c);
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    std::cerr << "quendo: code.change report failed: " << e.what() << "\n";
  }
}

void blocked(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const CodeChangeDeps& deps,
             const std::string& aliased_title, const std::string& error, std::int64_t id) {
  notice(con, cfg, clock, deps, 3, "Kavio: code change blocked", "I could not apply '" + aliased_title + "' — " + error,
         "code_change_blocked", id);
}

std::string running_build_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  for (fs::path d = exe.parent_path(); !d.empty(); d = d.parent_path()) {
    if (fs::exists(d / "CMakeCache.txt", ec)) return d.string();
    if (d == d.parent_path()) break;
  }
  return exe.parent_path().string();
}

// A relative path from the settings that stays below its root.
std::optional<fs::path> below(const std::string& root, const std::string& rel) {
  const std::string n = ring::normalise_path(rel);
  if (n.empty()) return std::nullopt;
  return fs::path(root) / n;
}

void copy_into_place(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  fs::create_directories(dst.parent_path(), ec);
  const fs::path fresh = dst.string() + ".kavio-new";
  fs::remove_all(fresh, ec);
  if (fs::is_directory(src)) {
    fs::copy(src, fresh, fs::copy_options::recursive, ec);
    if (ec) throw CodeChangeError("install_failed: " + dst.filename().string() + ": " + ec.message());
    // A folder cannot be renamed over a full one: the old one steps aside first.
    const fs::path old = dst.string() + ".kavio-old";
    fs::remove_all(old, ec);
    if (fs::exists(dst)) fs::rename(dst, old, ec);
    fs::rename(fresh, dst, ec);
    if (ec) throw CodeChangeError("install_failed: " + dst.filename().string() + ": " + ec.message());
    fs::remove_all(old, ec);
    return;
  }
  fs::copy_file(src, fresh, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(fresh, fs::status(src).permissions(), ec);
  if (!ec) fs::rename(fresh, dst, ec);
  if (ec) throw CodeChangeError("install_failed: " + dst.filename().string() + ": " + ec.message());
}

void install(const ordered_json& cfg, const std::string& wt) {
  std::string build = text_setting(cfg, "build_dir");
  const auto build_root = below(wt, build.empty() ? "build" : build);
  if (!build_root) throw CodeChangeError("install_failed: no build folder");
  std::string target = text_setting(cfg, "install_dir");
  target = target.empty() ? running_build_dir() : util::expand_user(target);
  const auto files = argv_of(section(cfg).value("install_files", ordered_json::array()));
  for (const auto& rel : files) {
    const auto src = below(build_root->string(), rel);
    const auto dst = below(target, rel);
    if (!src || !dst) continue;
    std::error_code ec;
    if (!fs::exists(*src, ec)) throw CodeChangeError("install_failed: " + ring::normalise_path(rel) + " was not built");
    copy_into_place(*src, *dst);
  }
}

struct Worktree {
  std::string repo, folder, path, branch;
};

void remove_worktree(const Worktree& w) {
  if (!w.path.empty()) git_quiet({"worktree", "remove", "--force", w.path}, w.repo);
  if (!w.branch.empty()) git_quiet({"branch", "-D", w.branch}, w.repo);
  std::error_code ec;
  if (!w.folder.empty()) fs::remove_all(w.folder, ec);
  git_quiet({"worktree", "prune"}, w.repo);
}

std::string make_change_folder(const std::string& dir, std::int64_t id) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string tmpl = (fs::path(dir) / ("change-" + std::to_string(id) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw CodeChangeError("git_failed: the work folder cannot be made");
  return tmpl;
}

bool merge_pending(store::Db& con) {
  return con.scalar_int("SELECT COUNT(*) FROM action_outbox WHERE action_type = 'code.merge'"
                        " AND status IN ('proposed', 'approved', 'executing')")
             .value_or(0) > 0;
}

void require_sandbox(const ordered_json& cfg) {
  const std::string s = text_setting(cfg, "sandbox");
  if (!s.empty() && s != "bwrap") throw CodeChangeError("sandbox_unavailable: only bubblewrap is supported");
  if (!code_sandbox::available()) throw CodeChangeError("sandbox_unavailable: bubblewrap is not installed");
}

std::string cut_lines(const std::string& text, std::size_t max_lines) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_lines; ++n) {
    pos = text.find('\n', pos);
    if (pos == std::string::npos) return text;
    ++pos;
  }
  return pos >= text.size() ? text : text.substr(0, pos) + "… diff cut here\n";
}

}  // namespace

std::string repo_root_default(const ordered_json& cfg) {
  const std::string set = text_setting(cfg, "repo_root");
  if (!set.empty()) {
    const std::string root = util::expand_user(set);
    std::error_code ec;
    if (!fs::exists(fs::path(root) / "CMakeLists.txt", ec))
      throw CodeChangeError("repo_not_found: no CMakeLists.txt in " + root);
    return root;
  }
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec)
    for (fs::path d = exe.parent_path(); !d.empty(); d = d.parent_path()) {
      // The build folder holds a generated manifest too; the checkout is the one git knows.
      if (fs::exists(d / "CMakeLists.txt", ec) && fs::exists(d / ".git", ec)) return d.string();
      if (d == d.parent_path()) break;
    }
  throw CodeChangeError("repo_not_found: no CMakeLists.txt above the running program");
}

std::string _git(const std::vector<std::string>& args, const std::string& folder) {
  const auto r = git_run(args, folder);
  if (r.exit_code != 0)
    throw CodeChangeError("git_failed: git " + join(args, " ") + ": " +
                          tail(trim(r.error_output).empty() ? r.output : r.error_output));
  return r.output;
}

std::string build_brief(const std::string& title, const std::string& request, long long max_diff_lines,
                        const std::vector<std::string>& test_cmd, const std::vector<std::string>& lint_cmd) {
  std::string b;
  b += "# Code change request (Kavio self-modification)\n\n";
  b += "Title: " + title + "\n\n";
  b += "## Request\n\n" + request + "\n\n";
  b += "## Ground rules\n\n";
  b += "- Read README.md and LAYERS (which room may include which) before changing\n";
  b += "  anything; keep to the conventions of the code around your change.\n";
  b += "- Work ONLY inside this worktree.\n";
  b += "- Keep the total diff under " + std::to_string(max_diff_lines) + " changed lines.\n";
  b += "- Run `" + join(test_cmd, " ") + "` and `" + join(lint_cmd, " ") + "` before finishing;\n";
  b += "  deterministic gates re-run both and reject a red tree.\n";
  b += "- NEVER touch these paths (the sacred ring — a deterministic gate\n";
  b += "  rejects the whole change if the diff includes any of them):\n";
  for (const auto& e : ring::RING()) b += "- " + e + "\n";
  for (const auto& e : ring::RING_GLOBS()) b += "- " + e + "\n";
  return b;
}

std::vector<std::string> claude_command(const std::vector<std::string>& agent, const std::string& brief) {
  std::vector<std::string> a = agent.empty() ? std::vector<std::string>{"claude"} : agent;
  // acceptEdits: edits inside the worktree only; no prompt-skipping option, ever.
  a.insert(a.end(), {"-p", brief, "--permission-mode", "acceptEdits", "--no-session-persistence"});
  return a;
}

void claude_runner(const ordered_json& cfg, const std::string& worktree, const std::string& brief) {
  auto agent = argv_of(section(cfg).value("agent", ordered_json::array()));
  const auto cmd = claude_command(agent, brief);
  code_sandbox::Box box;
  box.worktree = worktree;
  box.network = true;
  if (cmd[0].find('/') != std::string::npos) box.read_only.push_back(cmd[0]);
  const std::string home = util::home_dir();
  for (const char* own : {".claude", ".claude.json", ".config/claude"}) box.read_only.push_back(home + "/" + own);
  const auto timeout = std::chrono::seconds(std::max(1LL, int_setting(cfg, "agent_timeout_seconds", 3600)));
  const auto r = code_sandbox::run_boxed(box, cmd, timeout);
  const std::string name = fs::path(cmd[0]).filename().string();
  if (r.timed_out) throw CodeChangeError("agent_failed: " + name + " timeout after " + std::to_string(timeout.count()) + " s");
  if (r.exit_code != 0)
    throw CodeChangeError("agent_failed: " + name + " exited " + std::to_string(r.exit_code) + ": " +
                          tail(trim(r.error_output).empty() ? r.output : r.error_output));
}

namespace {

// The core the desktop shell supervises, from "<core pid>:<shell pid>" that
// such a core leaves to its children. The pid is signalled only while it is
// still the shell's child, so a recycled pid is never touched; the shell sees
// the core end and starts it again.
bool signal_supervised_core() {
  const char* mark = std::getenv("KAVIO_SUPERVISED_CORE");
  if (!mark) return false;
  const std::string text = mark;
  const auto colon = text.find(':');
  if (colon == std::string::npos) return false;
  long core = 0, shell = 0;
  try {
    std::size_t a = 0, b = 0;
    core = std::stol(text.substr(0, colon), &a);
    shell = std::stol(text.substr(colon + 1), &b);
    if (a != colon || b != text.size() - colon - 1) return false;
  } catch (const std::exception&) {
    return false;
  }
  if (core <= 1 || shell <= 1 || core == static_cast<long>(::getpid())) return false;
  std::ifstream stat("/proc/" + std::to_string(core) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // pid (comm) state ppid ...: the name may hold spaces and parentheses.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  long ppid = 0;
  if (!(rest >> state >> ppid) || ppid != shell || state == "Z") return false;
  return ::kill(static_cast<pid_t>(core), SIGTERM) == 0;
}

}  // namespace

void default_restart(const std::string& label) {
  if (label == "serve" && signal_supervised_core()) return;
  const std::string unit = "kavio-" + label + ".service";
  util::ProcessOptions o;
  o.timeout = std::chrono::milliseconds(30000);
  o.own_process_group = true;
  if (util::which("systemctl") && util::run_process({"systemctl", "--user", "cat", unit}, o).exit_code == 0) {
    (void)util::run_process({"systemctl", "--user", "restart", unit}, o);
    return;
  }
  std::cerr << "quendo: no service manager restarts " << label << "\n";
}

bool lane_is_proposing() { return proposing; }

std::string execute_change(store::Db& con, const ordered_json& cfg, const util::Clock& clock, std::int64_t id,
                           const ordered_json& params, const CodeChangeDeps& deps) {
  auto row = ledger::get_action(con, id);
  if (!row) throw CodeChangeError("no_action: #" + std::to_string(id));
  const std::string title = params_text(params, "title"), request = params_text(params, "request");
  // Aliased before anything else, so that even a pre-flight notice names no one.
  const std::string alias_title = privacy::scrub(con, title, true);
  if (con.in_transaction()) con.commit();
  Worktree w;
  try {
    LaneLock lock(work_dir(cfg));
    if (auto block = policy::code_change_execution_block(con, cfg, clock, *row)) throw CodeChangeError(*block);
    if (merge_pending(con)) throw CodeChangeError("merge_pending: a prepared change waits for your tap");
    require_sandbox(cfg);
    const std::string alias_request = privacy::scrub(con, request, true);
    if (con.in_transaction()) con.commit();
    // A surviving vault value ends the run here, before any worktree, without a notice.
    privacy::leak_check(con, alias_title);
    privacy::leak_check(con, alias_request);
    w.repo = deps.repo_root ? *deps.repo_root : repo_root_default(cfg);
    const std::string base = trim(_git({"rev-parse", "HEAD"}, w.repo));
    const std::string branch = std::string(BRANCH_PREFIX) + std::to_string(id) + "-" + stamp_of(clock);
    w.folder = make_change_folder(work_dir(cfg), id);
    const std::string wt = (fs::path(w.folder) / "wt").string();
    _git({"worktree", "add", "-q", "-b", branch, wt, base}, w.repo);
    w.path = wt;
    w.branch = branch;

    const long long cap = int_setting(cfg, "max_diff_lines", 400);
    const Gates gates = gates_of(cfg);
    const std::string brief = build_brief(alias_title, alias_request, cap, gates.test, gates.lint);
    if (deps.runner) deps.runner(wt, brief);
    else claude_runner(cfg, wt, brief);

    _git({"add", "-A"}, wt);
    if (trim(_git({"status", "--porcelain"}, wt)).empty()) throw CodeChangeError("no_changes: the agent produced no diff");
    _git({"commit", "-q", "--no-verify", "-m", commit_message(alias_title, id)}, wt);
    const std::string head = trim(_git({"rev-parse", "HEAD"}, wt));
    const GateResult g = run_gates(cfg, deps, w.repo, wt, base, head);

    ordered_json files = ordered_json::array();
    for (const auto& p : g.paths) files.push_back(p);
    ordered_json merge{{"change_action_id", id},
                       {"branch", branch},
                       {"base", base},
                       {"commit", head},
                       {"files", files},
                       {"changed_lines", g.total},
                       {"test_summary", g.summary},
                       {"diff", cut_lines(_git({"diff", base + ".." + head}, wt), static_cast<std::size_t>(cap) * 4)},
                       {"title", alias_title},
                       {"repo_root", w.repo},
                       {"worktree", wt}};
    agency::NoticeOptions o;
    o.domain = "admin";
    o.type_ = "code_change";
    o.goal_refs = {"action:" + std::to_string(id)};
    o.speak = false;
    o.proposed_by = "kavio";
    const std::string body = "'" + alias_title + "' is ready — " + std::to_string(g.paths.size()) + " file(s), " +
                             std::to_string(g.total) + " changed line(s); " + g.summary +
                             ". Nothing is merged until you look at the diff and tap Merge.";
    proposing = true;
    try {
      agency::propose_and_notify(con, cfg, clock, deps.push.value_or(deliver::channel_router()), "code.merge", merge,
                                 {"code_change_prepared"}, "Kavio: a code change waits for your tap", body, o);
    } catch (...) {
      proposing = false;
      throw;
    }
    proposing = false;
    return "prepared:" + branch + "@" + head;
  } catch (const CodeChangeError& e) {
    remove_worktree(w);
    blocked(con, cfg, clock, deps, alias_title, e.what(), id);
    throw;
  } catch (...) {
    remove_worktree(w);
    throw;
  }
}

std::string execute_merge(store::Db& con, const ordered_json& cfg, const util::Clock& clock, std::int64_t id,
                          const ordered_json& params, const CodeChangeDeps& deps) {
  const std::int64_t change_id = params.value("change_action_id", ordered_json(0)).is_number_integer()
                                     ? params["change_action_id"].get<std::int64_t>() : 0;
  const std::string alias_title = params_text(params, "title");
  const std::string branch = params_text(params, "branch"), commit = params_text(params, "commit");
  Worktree w;
  w.repo = params_text(params, "repo_root");
  w.branch = branch;
  w.path = params_text(params, "worktree");
  w.folder = w.path.empty() ? "" : fs::path(w.path).parent_path().string();
  try {
    LaneLock lock(work_dir(cfg));
    if (branch.rfind(BRANCH_PREFIX, 0) != 0 || commit.empty() || w.repo.empty())
      throw CodeChangeError("merge_stale: the prepared change moved");
    const auto head = git_run({"rev-parse", "--verify", "-q", "refs/heads/" + branch}, w.repo);
    if (head.exit_code != 0 || trim(head.output) != commit) throw CodeChangeError("merge_stale: the prepared change moved");
    // A reset after a failed re-test must never take the owner's own edits with it.
    if (!trim(_git({"status", "--porcelain", "--untracked-files=no"}, w.repo)).empty())
      throw CodeChangeError("merge_failed: the live checkout has uncommitted changes");
    require_sandbox(cfg);
    const std::string pre = trim(_git({"rev-parse", "HEAD"}, w.repo));
    try {
      _git({"merge", "--no-ff", "--no-edit", "--no-verify", "-m", commit_message(alias_title, change_id), branch}, w.repo);
    } catch (const CodeChangeError& e) {
      git_quiet({"merge", "--abort"}, w.repo);
      throw CodeChangeError(std::string("merge_failed: ") + e.what());
    }
    const std::string merged = trim(_git({"rev-parse", "HEAD"}, w.repo));
    if (trim(_git({"rev-parse", merged + "^{tree}"}, w.repo)) != trim(_git({"rev-parse", commit + "^{tree}"}, w.repo))) {
      // The base moved since the tests ran: what lands must be what was tested.
      try {
        _git({"checkout", "-q", "--detach", merged}, w.path);
        const Gates gates = gates_of(cfg);
        build_gate(w.path, gates);
        (void)test_gate(w.path, gates);
      } catch (const CodeChangeError& e) {
        git_quiet({"reset", "-q", "--hard", pre}, w.repo);
        throw CodeChangeError(std::string("merge_failed: ") + e.what());
      }
    }
    con.exec("UPDATE action_outbox SET result = ?1 WHERE id = ?2", {"merge:" + merged, id});
    con.commit();
    install(cfg, w.path);
    std::vector<std::string> files;
    if (params.contains("files")) files = argv_of(params["files"]);
    const auto daemons = ring::affected_daemons(files);
    for (const auto& d : daemons) {
      try {
        if (deps.restart) deps.restart(d);
        else default_restart(d);
      } catch (const std::exception& e) {
        std::cerr << "quendo: restart of " << d << " failed: " << e.what() << "\n";
      }
    }
    const long long minutes = int_setting(cfg, "canary_minutes", 15);
    const auto now = clock.now();
    ordered_json list = ordered_json::array();
    for (const auto& d : daemons) list.push_back(d);
    policy::arm_canary(con, ordered_json{{"merge_commit", merged},
                                         {"action_id", id},
                                         {"armed_at", util::iso_utc(now)},
                                         {"deadline", util::iso_utc(now + std::chrono::minutes(minutes))},
                                         {"daemons", list},
                                         {"title", alias_title}});
    const long long lines = params.value("changed_lines", ordered_json(0)).is_number_integer()
                                ? params["changed_lines"].get<long long>() : 0;
    notice(con, cfg, clock, deps, 3, "Kavio: I changed my own code",
           "'" + alias_title + "' merged as " + merged.substr(0, 10) + " — " + std::to_string(files.size()) +
               " file(s), " + std::to_string(lines) + " changed line(s); " + params_text(params, "test_summary") +
               ". Canary watching for " + std::to_string(minutes) + "m.",
           "code_change_merged", id);
    remove_worktree(w);
    return "merge:" + merged;
  } catch (const CodeChangeError& e) {
    if (e.reason() != "lane_busy") remove_worktree(w);
    blocked(con, cfg, clock, deps, alias_title, e.what(), id);
    throw;
  }
}

void discard_prepared(const ordered_json& params) {
  try {
    Worktree w;
    w.repo = params_text(params, "repo_root");
    w.branch = params_text(params, "branch");
    w.path = params_text(params, "worktree");
    if (w.repo.empty() || w.branch.rfind(BRANCH_PREFIX, 0) != 0) return;
    const fs::path folder = fs::path(w.path).parent_path();
    // Only a folder of the lane's own making is removed.
    if (fs::path(w.path).filename() == "wt" && folder.filename().string().rfind("change-", 0) == 0)
      w.folder = folder.string();
    else
      w.path.clear();
    remove_worktree(w);
  } catch (...) {
  }
}

long long expire_prepared(store::Db& con, const util::Clock& clock) {
  const std::string cutoff = util::iso_utc(clock.now() - std::chrono::hours(24 * 7));
  std::vector<std::pair<std::int64_t, std::string>> rows;
  {
    auto stmt = con.prepare("SELECT id, params FROM action_outbox WHERE action_type = 'code.merge'"
                            " AND status = 'proposed' AND created_at <= ?1");
    stmt.bind_all({cutoff});
    while (stmt.step()) rows.emplace_back(stmt.get_int(0), stmt.get_text(1));
  }
  long long n = 0;
  for (const auto& [rid, text] : rows) {
    if (!ledger::reject_action(con, clock, rid)) continue;
    auto p = ordered_json::parse(text, nullptr, false);
    if (p.is_object()) discard_prepared(p);
    ++n;
  }
  return n;
}

void redeploy(const ordered_json& cfg, const std::string& repo, const std::string& commit) {
  Worktree w;
  w.repo = repo;
  try {
    w.folder = make_change_folder(work_dir(cfg), 0);
    w.path = (fs::path(w.folder) / "wt").string();
    _git({"worktree", "add", "-q", "--detach", w.path, commit}, repo);
    const Gates gates = gates_of(cfg);
    require_sandbox(cfg);
    build_gate(w.path, gates);
    (void)test_gate(w.path, gates);
    install(cfg, w.path);
  } catch (...) {
    remove_worktree(w);
    throw;
  }
  remove_worktree(w);
}

}  // namespace kavio::actions::executors::code
