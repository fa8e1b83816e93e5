#include "actions/executors/code.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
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
#include "util/environment.hpp"
#include "util/files.hpp"
#include "util/json_values.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace kavio::actions::executors::code {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::string CodeChangeError::reason() const {
  const std::string m = what();
  return m.substr(0, m.find(':'));
}

namespace {

bool token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '_' || c == '-';
}

}  // namespace

std::string scrub_secrets(const std::string& text) {
  static const std::string secret = "[[Secret]]";
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // A private key block, to its end line or, cut off, to the end of the text.
    if (text.compare(i, 11, "-----BEGIN ") == 0) {
      const auto eol = text.find('\n', i);
      const auto head = text.substr(i, eol == std::string::npos ? std::string::npos : eol - i);
      if (head.find("PRIVATE KEY-----") != std::string::npos) {
        const auto end = text.find("-----END ", i + 11);
        std::size_t stop = text.size();
        if (end != std::string::npos) {
          const auto close = text.find("-----", end + 9);
          stop = close == std::string::npos ? text.size() : close + 5;
        }
        out += secret;
        i = stop;
        continue;
      }
    }
    if (!token_char(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && token_char(text[j])) ++j;
    while (j < text.size() && text[j] == '=') ++j;
    const std::string run = text.substr(i, j - i);
    // A long base64-like run, or a token of a known form inside a shorter one.
    std::size_t from = run.size() >= 40 ? 0 : std::string::npos;
    for (const char* prefix : {"ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_", "sk-", "xoxb-", "xoxp-"}) {
      if (from != std::string::npos) break;
      for (auto at = run.find(prefix); at != std::string::npos; at = run.find(prefix, at + 1))
        if (run.size() - at >= std::string(prefix).size() + 16) {
          from = at;
          break;
        }
    }
    if (from == std::string::npos) out += run;
    else out += run.substr(0, from) + secret;
    i = j;
  }
  return out;
}

namespace {

thread_local bool proposing = false;

constexpr std::size_t TAIL = 300;

std::string tail(const std::string& s, std::size_t n = TAIL) { return s.size() <= n ? s : s.substr(s.size() - n); }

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

std::map<std::string, std::string> git_env(const std::map<std::string, std::string>& extra = {}) {
  auto env = util::current_environment();
  // Nothing inherited steers git (GIT_DIR, GIT_EXTERNAL_DIFF, GIT_CONFIG_*...).
  for (auto it = env.begin(); it != env.end();) it = it->first.rfind("GIT_", 0) == 0 ? env.erase(it) : std::next(it);
  // The owner's git configuration (hooks, signing, aliases) plays no part.
  env["GIT_CONFIG_NOSYSTEM"] = "1";
  env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  env["GIT_TERMINAL_PROMPT"] = "0";
  env["GIT_NO_REPLACE_OBJECTS"] = "1";
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

// Which repository and which tree one git call works on, both named on its
// command line so git never discovers either from a folder it is run in.
struct GitAt {
  std::string git_dir, work_tree;
};

constexpr std::size_t GIT_OUTPUT_BYTES = 64u << 20;

bool ends_with_ci(const std::string& s, const std::string& suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i]) return false;
  return true;
}

// Program-valued keys that a repository's own configuration (its config, the
// files it includes, a worktree's config.worktree) may name: each is given an
// empty value on the command line, which git takes as "no program". Read as
// plain files by git config, which runs nothing.
std::vector<std::string> program_overrides(const std::string& git_dir) {
  std::vector<std::string> files = {(fs::path(git_dir) / "config").string(),
                                    (fs::path(git_dir) / "config.worktree").string()};
  const auto common = util::read_file(fs::path(git_dir) / "commondir");
  if (common) {
    fs::path c = util::trim(*common, util::kLineBlanks);
    if (c.is_relative()) c = fs::path(git_dir) / c;
    files.push_back((c / "config").string());
  }
  std::vector<std::string> out;
  for (const auto& f : files) {
    std::error_code ec;
    if (!fs::is_regular_file(f, ec)) continue;
    util::ProcessOptions o;
    o.env = git_env();
    o.timeout = std::chrono::milliseconds(60000);
    o.max_output_bytes = 1 << 20;
    const auto r = util::run_process({"git", "config", "--includes", "--file", f, "--name-only", "--list"}, o);
    for (const auto& key : lines_of(r.output)) {
      if (key.empty() || key.find_first_of("= \t") != std::string::npos) continue;
      for (const char* s : {".clean", ".smudge", ".process", ".textconv", ".command", ".driver"})
        if (ends_with_ci(key, s)) out.push_back(key + "=");
      if (ends_with_ci(key, ".required")) out.push_back(key + "=false");
    }
  }
  return out;
}

util::ProcessResult git_run_at(const GitAt& at, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env = {},
                               std::size_t max_output = GIT_OUTPUT_BYTES) {
  std::vector<std::string> argv = {"git", "--git-dir=" + at.git_dir, "--work-tree=" + at.work_tree};
  // The command line outranks every file, the repository's own .git/config
  // included: no hook, pager, signer, editor, credential helper or transport
  // runs, and no attribute file but the tree's own is read.
  for (const std::string& kv : {std::string("user.name=") + COMMIT_NAME, std::string("user.email=") + COMMIT_EMAIL,
                                std::string("core.hooksPath=/dev/null"), std::string("core.fsmonitor=false"),
                                std::string("core.pager=cat"), std::string("core.editor=true"),
                                std::string("sequence.editor=true"), std::string("core.askPass="),
                                std::string("core.attributesFile=/dev/null"), std::string("core.sshCommand="),
                                std::string("core.gitProxy="), std::string("core.alternateRefsCommand="),
                                std::string("credential.helper="), std::string("diff.external="),
                                std::string("commit.gpgSign=false"), std::string("tag.gpgSign=false"),
                                std::string("gpg.program="), std::string("gpg.ssh.program="),
                                std::string("gpg.x509.program="), std::string("protocol.allow=never"),
                                std::string("safe.directory=") + at.work_tree})
    argv.insert(argv.end(), {"-c", kv});
  for (const auto& kv : program_overrides(at.git_dir)) argv.insert(argv.end(), {"-c", kv});
  argv.insert(argv.end(), args.begin(), args.end());
  util::ProcessOptions o;
  o.cwd = at.work_tree;
  o.env = git_env(env);
  o.timeout = std::chrono::milliseconds(600000);
  o.own_process_group = true;
  o.max_output_bytes = max_output;
  return util::run_process(argv, o);
}

std::string git_failure(const std::vector<std::string>& args, const util::ProcessResult& r) {
  return "git_failed: git " + join(args, " ") + ": " + tail(util::trim(r.error_output, util::kLineBlanks).empty() ? r.output : r.error_output);
}

std::string git_at(const GitAt& at, const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  const auto r = git_run_at(at, args, env);
  if (r.exit_code != 0) throw CodeChangeError(git_failure(args, r));
  return r.output;
}

// The git folder of a checkout the owner made: its .git folder, or the folder a
// .git file of the owner's own linked worktree names. Only ever asked of the
// live checkout, never of a worktree the agent had in its hands.
std::string checkout_git_dir(const std::string& folder) {
  const fs::path dot = fs::path(folder) / ".git";
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(dot, ec))) return fs::absolute(dot, ec).lexically_normal().string();
  if (fs::is_regular_file(fs::symlink_status(dot, ec))) {
    const std::string text = util::trim(util::read_file(dot).value_or(""), util::kLineBlanks);
    if (text.rfind("gitdir: ", 0) == 0) {
      fs::path gd = util::trim(text.substr(8), util::kLineBlanks);
      if (gd.is_relative()) gd = fs::path(folder) / gd;
      return fs::absolute(gd, ec).lexically_normal().string();
    }
  }
  throw CodeChangeError("git_failed: " + folder + " is not a git checkout");
}

GitAt checkout_at(const std::string& folder) { return {checkout_git_dir(folder), folder}; }

// The shared git folder behind a git folder (a linked worktree's names it in commondir).
std::string common_dir_of(const std::string& git_dir) {
  const auto text = util::read_file(fs::path(git_dir) / "commondir");
  if (!text) return git_dir;
  fs::path c = util::trim(*text, util::kLineBlanks);
  if (c.is_relative()) c = fs::path(git_dir) / c;
  c = c.lexically_normal();
  // "a/b/.." normalises to "a/": the folder is the same without the slash.
  if (c.filename().empty() && c.has_parent_path()) c = c.parent_path();
  return c.string();
}

// Clean-up commands: their outcome is ignored.
void git_quiet(const GitAt& at, const std::vector<std::string>& args) { (void)git_run_at(at, args); }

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

// The gate commands as configured. A gate whose command is missing, empty or
// not a list of texts refuses the run: it is never counted as passed.
struct Gates {
  std::vector<std::vector<std::string>> build;
  std::vector<std::string> test, lint;
  std::chrono::seconds timeout{1800};
  long long address_space_mb = 0;
  uid_t uid = code_sandbox::DEFAULT_BOX_UID;
  gid_t gid = code_sandbox::DEFAULT_BOX_GID;
  // The vault's scrub, where the run has the store; the secret patterns always apply.
  std::function<std::string(const std::string&)> vault_scrub;
};

constexpr std::size_t GATE_OUTPUT_KEPT = 64u << 10;

// What of a boxed command's output may reach a notice or the store: at most
// 64 KiB (the rest counted), vault values aliased, secrets masked, then the tail.
std::string shown_output(const util::ProcessResult& r, const std::string& text, const Gates* g) {
  std::string kept = text;
  std::size_t dropped = r.dropped_bytes;
  if (kept.size() > GATE_OUTPUT_KEPT) {
    dropped += kept.size() - GATE_OUTPUT_KEPT;
    kept.erase(0, kept.size() - GATE_OUTPUT_KEPT);
  }
  if (g && g->vault_scrub) kept = g->vault_scrub(kept);
  kept = tail(scrub_secrets(kept));
  if (dropped) kept = "[" + std::to_string(dropped) + " bytes not kept] " + kept;
  return kept;
}

Gates gates_of(const CodeChangeSettings& set) {
  if (set.gate_error) throw CodeChangeError(*set.gate_error);
  Gates g;
  g.build = set.build_cmd;
  g.test = set.test_cmd;
  g.lint = set.lint_cmd;
  g.timeout = std::chrono::seconds(set.gate_timeout_seconds);
  g.address_space_mb = set.address_space_mb;
  g.uid = set.sandbox_uid;
  g.gid = set.sandbox_gid;
  return g;
}

// Gates run in an exported tree with no git in it, so the build learns which
// commit it is from the box's environment.
code_sandbox::Box gate_box(const std::string& tree, const std::vector<std::string>& cmd, const Gates& g,
                           const std::string& commit) {
  code_sandbox::Box b;
  b.worktree = tree;
  b.network = false;
  b.address_space_mb = g.address_space_mb;
  b.uid = g.uid;
  b.gid = g.gid;
  if (!cmd.empty() && cmd[0].find('/') != std::string::npos) b.read_only.push_back(cmd[0]);
  if (!commit.empty()) b.env["KAVIO_SOURCE_COMMIT"] = commit.substr(0, 12);
  return b;
}

// Normal output of a command that exited 0.
std::string run_gate(const std::string& reason, const std::string& tree, const std::vector<std::string>& cmd,
                     const Gates& g, const std::string& commit) {
  const auto r = code_sandbox::run_boxed(gate_box(tree, cmd, g, commit), cmd, g.timeout);
  if (r.timed_out)
    throw CodeChangeError(reason + ": timeout after " + std::to_string(g.timeout.count()) + " s");
  if (r.exit_code != 0) throw CodeChangeError(reason + ": " + shown_output(r, r.output + r.error_output, &g));
  return r.output;
}

void build_gate(const std::string& tree, const Gates& g, const std::string& commit) {
  for (const auto& cmd : g.build) run_gate("build_failed", tree, cmd, g, commit);
}

// The last non-blank line of the tests' output, or "tests green".
std::string test_gate(const std::string& tree, const Gates& g, const std::string& commit) {
  const auto ls = lines_of(run_gate("tests_failed", tree, g.test, g, commit));
  for (auto it = ls.rbegin(); it != ls.rend(); ++it)
    if (!util::trim(*it, util::kLineBlanks).empty()) return util::trim(*it, util::kLineBlanks);
  return "tests green";
}

bool source_file(const std::string& path) {
  for (const char* ext : {".cpp", ".hpp", ".h", ".cc"}) {
    const std::string e = ext;
    if (path.size() > e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

bool under(const fs::path& inner, const fs::path& root) {
  const auto rel = inner.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// ---- exports -----------------------------------------------------------------

// A private folder of the lane's own under the work folder.
std::string make_change_folder(const std::string& dir, std::int64_t id) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string tmpl = (fs::path(dir) / ("change-" + std::to_string(id) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw CodeChangeError("git_failed: the work folder cannot be made");
  // git records worktrees by their real path; the lane compares against it.
  return fs::canonical(tmpl, ec).string();
}

// A fresh folder holding exactly the files of one commit and nothing else: what
// is built, tested and installed is what was committed, never an agent's tree.
std::string export_commit(const GitAt& repo, const std::string& commit, const std::string& parent, const char* kind) {
  std::string folder = (fs::path(parent) / (std::string(kind) + "-XXXXXX")).string();
  if (!::mkdtemp(folder.data())) throw CodeChangeError("git_failed: the export folder cannot be made");
  const std::string tree = (fs::path(folder) / "tree").string(), index = (fs::path(folder) / "index").string();
  std::error_code ec;
  fs::create_directory(tree, ec);
  if (ec) throw CodeChangeError("git_failed: the export folder cannot be made");
  const GitAt at{repo.git_dir, tree};
  const std::map<std::string, std::string> env{{"GIT_INDEX_FILE", index}};
  git_at(at, {"read-tree", commit}, env);
  git_at(at, {"checkout-index", "-a", "-f"}, env);
  fs::remove(index, ec);
  return tree;
}

// Removes a folder of the lane's when it goes out of scope.
struct ScratchFolder {
  std::string path;
  ~ScratchFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// ---- the worktree the agent had ------------------------------------------------

// What ties a worktree to the repository, taken by the lane right after it made
// the worktree and before the agent ran. The agent may write the worktree, so
// nothing in it is believed afterwards; these files must be as they were.
struct Binding {
  std::string admin;    // <common>/worktrees/<name>: the worktree's git folder
  std::string common;   // the repository's shared git folder
  std::optional<std::string> dot_git, gitdir, commondir, alternates, worktree_config;
};

// A file's bytes; none when absent; a fixed mark for anything not a plain file.
std::optional<std::string> file_state(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec || st.type() == fs::file_type::not_found) return std::nullopt;
  if (!fs::is_regular_file(st)) return std::string("\x01not a plain file");
  return util::read_file(p).value_or("\x01unreadable");
}

Binding bind_worktree(const GitAt& repo, const std::string& wt) {
  Binding b;
  b.common = common_dir_of(repo.git_dir);
  const fs::path want = fs::path(wt) / ".git";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(b.common) / "worktrees", ec)) {
    const auto text = util::read_file(e.path() / "gitdir");
    if (!text) continue;
    if (fs::weakly_canonical(util::trim(*text, util::kLineBlanks), ec) == fs::weakly_canonical(want, ec)) {
      b.admin = e.path().lexically_normal().string();
      break;
    }
  }
  if (b.admin.empty()) throw CodeChangeError("worktree_tampered: the lane cannot find the worktree's git folder");
  b.dot_git = file_state(want);
  b.gitdir = file_state(fs::path(b.admin) / "gitdir");
  b.commondir = file_state(fs::path(b.admin) / "commondir");
  b.alternates = file_state(fs::path(b.common) / "objects/info/alternates");
  b.worktree_config = file_state(fs::path(b.admin) / "config.worktree");
  return b;
}

void check_binding(const Binding& b, const std::string& wt) {
  auto same = [](const std::optional<std::string>& before, const fs::path& now, const std::string& what) {
    if (file_state(now) != before) throw CodeChangeError("worktree_tampered: " + what + " changed");
  };
  same(b.dot_git, fs::path(wt) / ".git", "the worktree's .git file");
  same(b.gitdir, fs::path(b.admin) / "gitdir", "the worktree's gitdir");
  same(b.commondir, fs::path(b.admin) / "commondir", "the worktree's commondir");
  same(b.worktree_config, fs::path(b.admin) / "config.worktree", "the worktree's config.worktree");
  same(b.alternates, fs::path(b.common) / "objects/info/alternates", "the repository's objects/info/alternates");
  if (common_dir_of(b.admin) != b.common) throw CodeChangeError("worktree_tampered: the worktree's commondir changed");
}

std::string shown_path(const std::string& p) {
  std::string out;
  for (char c : p) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\0') out += "\\0";
    else out += c;
  }
  return out;
}

bool unsafe_name(const std::string& p) { return p.find_first_of(std::string("\n\r\0", 3)) != std::string::npos; }

// A .gitattributes line that hands files to a program: a filter of any kind,
// a diff or merge driver by name, a textconv. Plain switches such as -diff,
// binary or eol=lf are fine.
bool unsafe_attributes(const std::string& text) {
  for (const auto& raw : lines_of(text)) {
    std::istringstream in(raw);
    std::string word;
    bool pattern = true;
    while (in >> word) {
      if (pattern) {
        pattern = false;
        if (word[0] == '#') break;
        if (word.rfind("[attr]", 0) != 0) continue;
        word = word.substr(6);
      }
      if (word.find("textconv") != std::string::npos) return true;
      if (word[0] == '-' || word[0] == '!') continue;
      const auto eq = word.find('=');
      const std::string name = word.substr(0, eq);
      if (name == "filter") return true;
      if ((name == "diff" || name == "merge") && eq != std::string::npos) return true;
    }
  }
  return false;
}

constexpr std::uintmax_t MAX_ATTRIBUTES_BYTES = 1u << 20;

// A folder git would take for a bare repository: HEAD beside objects/ and refs/.
bool bare_repository(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(dir / "HEAD", ec)) && fs::is_directory(fs::symlink_status(dir / "objects", ec)) &&
         fs::is_directory(fs::symlink_status(dir / "refs", ec));
}

// Before any git call on the agent's tree: every symlink resolves inside it, no
// name holds a line break, no folder below the top is a git repository of its
// own (git would record it as a submodule and read its configuration, or the
// owner's git would take it for one after the merge), and no attributes file
// names a program git would run on its files.
void scan_tree(const std::string& wt) {
  const fs::path root = wt;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  if (ec) throw CodeChangeError("worktree_tampered: the worktree cannot be read");
  for (; it != end; it.increment(ec)) {
    if (ec) throw CodeChangeError("worktree_tampered: the worktree cannot be read: " + ec.message());
    const fs::path p = it->path();
    const std::string rel = p.lexically_relative(root).generic_string();
    if (unsafe_name(rel)) throw CodeChangeError("unsafe_path: " + shown_path(rel));
    if (p.filename() == ".git") {
      if (it.depth() == 0) {
        it.disable_recursion_pending();
        continue;
      }
      throw CodeChangeError("submodule_entry: " + rel);
    }
    std::error_code sec;
    const auto st = it->symlink_status(sec);
    if (fs::is_directory(st) && bare_repository(p)) throw CodeChangeError("nested_repository: " + rel);
    if (p.filename() == ".gitattributes" && fs::is_regular_file(st)) {
      const auto size = fs::file_size(p, sec);
      const auto text = sec || size > MAX_ATTRIBUTES_BYTES ? std::nullopt : util::read_file(p);
      if (!text || unsafe_attributes(*text)) throw CodeChangeError("attributes_unsafe: " + rel);
    }
    if (!fs::is_symlink(st)) continue;
    // Where the link leads, whether or not its target exists yet; the parts
    // that exist are resolved as the kernel would, links and all.
    fs::path to = fs::read_symlink(p, sec);
    if (!sec && to.is_relative()) to = p.parent_path() / to;
    const fs::path target = sec ? fs::path() : fs::weakly_canonical(to, sec);
    if (sec || !under(target, root)) throw CodeChangeError("worktree_symlink_escape: " + rel);
  }
}

// ---- the gates ------------------------------------------------------------------

struct GateResult {
  std::vector<std::string> paths;
  long long total = 0;
  std::string summary;
};

std::vector<std::string> nul_fields(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto j = std::min(text.find('\0', i), text.size());
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

long long numstat_total(const std::string& numstat_z) {
  long long total = 0;
  for (const auto& rec : nul_fields(numstat_z)) {
    const auto t1 = rec.find('\t');
    if (t1 == std::string::npos) continue;
    const auto t2 = rec.find('\t', t1 + 1);
    auto num = [](const std::string& x) {
      return !x.empty() && x.size() < 12 && std::all_of(x.begin(), x.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::string a = rec.substr(0, t1), d = rec.substr(t1 + 1, t2 == std::string::npos ? std::string::npos : t2 - t1 - 1);
    // A binary file shows "-": not counted in lines (the byte cap bounds it).
    if (num(a)) total += std::stoll(a);
    if (num(d)) total += std::stoll(d);
  }
  return total;
}

// Ring, size, paths and invariant tests on the commit, then build, tests and
// lint in a fresh export of it. Tree diffs run against the live checkout's git
// folder, so no attribute or configuration from the agent's tree applies.
GateResult run_gates(const CodeChangeSettings& set, const CodeChangeDeps& deps, const Gates& gates, const GitAt& repo,
                     const std::string& folder, const std::string& base, const std::string& head) {
  GateResult g;
  const std::string range = base + ".." + head;
  const auto cap_bytes = static_cast<std::size_t>(set.max_diff_bytes);
  // Every read of the diff is whole or refused: a cut list could hide a path.
  auto bounded = [&](const std::vector<std::string>& args) {
    const auto r = git_run_at(repo, args, {}, cap_bytes + 1);
    if (r.exit_code != 0) throw CodeChangeError(git_failure(args, r));
    if (r.output.size() > cap_bytes)
      throw CodeChangeError("diff_too_large: the diff is over " + std::to_string(cap_bytes) + " bytes");
    return r.output;
  };
  (void)bounded({"diff", "--binary", "--no-ext-diff", "--no-textconv", "--no-renames", range});
  // Both sides of every rename, unquoted.
  for (const auto& raw : nul_fields(bounded({"diff", "-z", "--no-renames", "--name-only", range}))) {
    if (raw.empty()) continue;
    if (unsafe_name(raw)) throw CodeChangeError("unsafe_path: " + shown_path(raw));
    const std::string p = ring::normalise_path(raw);
    if (!p.empty()) g.paths.push_back(p);
  }
  const auto raw = nul_fields(bounded({"diff", "-z", "--no-renames", "--raw", range}));
  for (std::size_t i = 0; i + 1 < raw.size(); ++i) {
    if (raw[i].empty() || raw[i][0] != ':') continue;
    std::istringstream meta(raw[i].substr(1));
    std::string old_mode, new_mode;
    meta >> old_mode >> new_mode;
    if (old_mode == "160000" || new_mode == "160000") throw CodeChangeError("submodule_entry: " + raw[i + 1]);
  }
  for (const auto& p : g.paths)
    if (p == ".gitmodules" || (p.size() > 12 && p.compare(p.size() - 12, 12, "/.gitmodules") == 0))
      throw CodeChangeError("submodule_entry: " + p);
  // Ring gate.
  auto hits = ring::ring_hits(g.paths, deps.ring_paths.value_or(ring::RING()), deps.ring_globs.value_or(ring::RING_GLOBS()));
  std::sort(hits.begin(), hits.end());
  hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
  if (!hits.empty()) throw CodeChangeError("ring_path_touched: " + join(hits, ", "));
  // Diff gate.
  const long long cap = set.max_diff_lines;
  g.total = numstat_total(bounded({"diff", "-z", "--no-renames", "--numstat", range}));
  if (g.total > cap)
    throw CodeChangeError("diff_too_large: " + std::to_string(g.total) + " changed lines > cap " + std::to_string(cap));
  // Invariant-test gate: bytes at the base against the commit's.
  for (const auto& rawp : deps.invariant_tests.value_or(ring::INVARIANT_TESTS())) {
    const std::string path = ring::normalise_path(rawp);
    if (path.empty()) continue;
    auto blob = [&](const std::string& commit) -> std::optional<std::string> {
      const auto r = git_run_at(repo, {"cat-file", "blob", commit + ":" + path});
      if (r.exit_code != 0) return std::nullopt;
      return r.output;
    };
    const auto before = blob(base), after = blob(head);
    if (!before && !after) continue;
    if (before.value_or("") != after.value_or("")) throw CodeChangeError("invariant_tests_tampered: " + path);
  }
  // Build, tests and lint on exactly the committed files.
  const std::string tree = export_commit(repo, head, folder, "gates");
  build_gate(tree, gates, head);
  const std::string tests = test_gate(tree, gates, head);
  std::vector<std::string> sources;
  for (const auto& p : g.paths) {
    std::error_code ec;
    if (source_file(p) && fs::is_regular_file(fs::path(tree) / p, ec)) sources.push_back(p);
  }
  std::string lint = "lint not run (no source file changed)";
  if (!sources.empty()) {
    auto cmd = gates.lint;
    cmd.insert(cmd.end(), sources.begin(), sources.end());
    run_gate("lint_failed", tree, cmd, gates, head);
    lint = "lint passed";
  }
  std::error_code ec;
  fs::remove_all(fs::path(tree).parent_path(), ec);
  g.summary = "ring, diff and invariant tests passed; build passed; tests passed (" + tests + "); " + lint;
  return g;
}

std::string commit_message(const std::string& aliased_title, std::int64_t change_id) {
  return "kavio: " + aliased_title + " (action #" + std::to_string(change_id) + ")";
}

// Commits carry the system clock's time rather than git's own reading of it,
// so a change's commits are dated as its records are.
std::map<std::string, std::string> commit_dates(const util::Clock& clock) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  const std::string when = "@" + std::to_string(secs) + " +0000";
  return {{"GIT_AUTHOR_DATE", when}, {"GIT_COMMITTER_DATE", when}};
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

// A path from the settings below its root: relative and never climbing. "." or
// empty is the root itself.
std::optional<fs::path> below(const fs::path& root, const std::string& rel) {
  if (rel.empty() || rel[0] == '/' || rel[0] == '~' || unsafe_name(rel)) return std::nullopt;
  for (const auto& seg : fs::path(rel)) if (seg == "..") return std::nullopt;
  const std::string n = ring::normalise_path(rel);
  return n.empty() ? root : root / n;
}

fs::path build_root_of(const CodeChangeSettings& set, const std::string& tree) {
  const auto root = below(tree, set.build_dir);
  if (!root) throw CodeChangeError("install_failed: no build folder: " + set.build_dir + " is not a folder below the tree");
  return *root;
}

std::string install_target(const CodeChangeSettings& set) {
  return set.install_dir.empty() ? running_build_dir() : set.install_dir;
}

// One program on its way in: staged beside the installed one, then swapped.
struct Staged {
  fs::path dst, fresh, old;
  bool had_old = false, swapped = false;
};

void stage_copy(const fs::path& src, const Staged& s) {
  std::error_code ec;
  fs::remove_all(s.fresh, ec);
  ec.clear();
  fs::create_directories(s.dst.parent_path(), ec);
  if (!ec) {
    if (fs::is_directory(src)) {
      fs::copy(src, s.fresh, fs::copy_options::recursive, ec);
    } else {
      fs::copy_file(src, s.fresh, fs::copy_options::overwrite_existing, ec);
      if (!ec) fs::permissions(s.fresh, fs::status(src).permissions(), ec);
    }
  }
  if (ec) throw CodeChangeError("install_failed: " + s.dst.filename().string() + ": " + ec.message());
}

// All or nothing: every program is staged first; only then is each swapped in
// by rename, the old one kept aside until all are in. Any failure leaves every
// old program where it was and no staged copy behind.
void install(const CodeChangeSettings& set, const std::string& tree) {
  std::error_code ec;
  const fs::path root = build_root_of(set, tree);
  const fs::path tree_real = fs::weakly_canonical(tree, ec), root_real = fs::weakly_canonical(root, ec);
  if (!fs::is_directory(root, ec) || (root_real != tree_real && !under(root_real, tree_real)))
    throw CodeChangeError("install_failed: no build folder");
  const fs::path target = install_target(set);
  std::vector<Staged> staged;
  auto unstage = [&] {
    std::error_code e;
    for (const auto& st : staged) fs::remove_all(st.fresh, e);
  };
  try {
    for (const auto& rel : set.install_files) {
      const auto src = below(root, rel), dst = below(target, rel);
      if (!src || !dst || *src == root) throw CodeChangeError("install_failed: " + shown_path(rel) + " is not a path below the build");
      const std::string name = ring::normalise_path(rel);
      if (!fs::exists(*src, ec)) throw CodeChangeError("install_failed: " + name + " was not built");
      // A link the build made must not carry a file from outside the export in.
      const fs::path src_real = fs::weakly_canonical(*src, ec);
      if (ec || !under(src_real, tree_real)) throw CodeChangeError("install_failed: " + name + " leads outside the build");
      // The copy follows links, so none inside a folder may lead out either.
      if (fs::is_directory(src_real, ec)) {
        for (fs::recursive_directory_iterator it(src_real, ec), end; !ec && it != end; it.increment(ec)) {
          std::error_code lec;
          if (!it->is_symlink(lec)) continue;
          fs::path to = fs::read_symlink(it->path(), lec);
          if (!lec && to.is_relative()) to = it->path().parent_path() / to;
          if (lec || !under(fs::weakly_canonical(to, lec), tree_real) || lec)
            throw CodeChangeError("install_failed: " + name + " holds a link leading outside the build");
        }
        if (ec) throw CodeChangeError("install_failed: " + name + ": " + ec.message());
      }
      Staged st;
      st.dst = *dst;
      st.fresh = dst->string() + ".kavio-new";
      st.old = dst->string() + ".kavio-old";
      staged.push_back(st);
      stage_copy(src_real, staged.back());
    }
  } catch (...) {
    unstage();
    throw;
  }
  for (auto& st : staged) {
    std::error_code e;
    fs::remove_all(st.old, e);
    e.clear();
    std::error_code probe;
    st.had_old = fs::exists(fs::symlink_status(st.dst, probe));
    if (st.had_old) fs::rename(st.dst, st.old, e);
    if (!e) fs::rename(st.fresh, st.dst, e);
    if (!e) {
      st.swapped = true;
      continue;
    }
    const std::string why = e.message();
    // Back out: every program swapped so far returns to its old self.
    for (auto& back : staged) {
      std::error_code b2;
      if (back.swapped) fs::remove_all(back.dst, b2);
      std::error_code probe2;
      if (back.had_old && fs::exists(fs::symlink_status(back.old, probe2))) fs::rename(back.old, back.dst, b2);
    }
    unstage();
    throw CodeChangeError("install_failed: " + st.dst.filename().string() + ": " + why);
  }
  for (const auto& st : staged) fs::remove_all(st.old, ec);
}

struct Worktree {
  std::string repo, folder, path, branch;
};

// The folder around a worktree the lane made ("<work_dir>/change-<id>-*/wt"), or empty.
std::string lane_folder_of(const std::string& wt) {
  const fs::path p = wt, folder = p.parent_path();
  if (p.filename() == "wt" && folder.filename().string().rfind("change-", 0) == 0) return folder.string();
  return "";
}

// Git is never run in the worktree to take it away: the folder goes, then the
// repository forgets it and its branch.
void remove_worktree(const Worktree& w) {
  std::error_code ec;
  if (!w.folder.empty()) fs::remove_all(w.folder, ec);
  if (w.repo.empty()) return;
  try {
    const GitAt at = checkout_at(w.repo);
    git_quiet(at, {"worktree", "prune"});
    if (!w.branch.empty()) git_quiet(at, {"branch", "-D", w.branch});
  } catch (const CodeChangeError&) {
  }
}

bool merge_pending(store::Db& con) {
  return con.scalar_int("SELECT COUNT(*) FROM action_outbox WHERE action_type = 'code.merge'"
                        " AND status IN ('proposed', 'approved', 'executing')")
             .value_or(0) > 0;
}

void require_sandbox(const CodeChangeSettings& set) {
  // Never a weaker box: what bubblewrap cannot drop here ends the run.
  const auto p = sandbox_check(set);
  if (!p.ok) throw CodeChangeError("sandbox_unavailable: " + p.detail);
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

code_sandbox::Probe sandbox_check(const CodeChangeSettings& set, std::chrono::seconds timeout) {
  if (!set.sandbox.empty() && set.sandbox != "bwrap") {
    code_sandbox::Probe p;
    p.detail = "only bubblewrap is supported";
    return p;
  }
  return code_sandbox::probe(set.sandbox_uid, set.sandbox_gid, timeout);
}

std::string repo_root_default(const CodeChangeSettings& set) {
  if (!set.repo_root.empty()) {
    const std::string& root = set.repo_root;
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
  return git_at(checkout_at(folder), args);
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
  for (const auto& e : ring::GIT_METADATA()) b += "- " + e + " (in any folder)\n";
  return b;
}

std::vector<std::string> claude_command(const std::vector<std::string>& agent, const std::string& brief) {
  std::vector<std::string> a = agent.empty() ? std::vector<std::string>{"claude"} : agent;
  // acceptEdits: edits inside the worktree only; no prompt-skipping option, ever.
  a.insert(a.end(), {"-p", brief, "--permission-mode", "acceptEdits", "--no-session-persistence"});
  return a;
}

void claude_runner(const CodeChangeSettings& set, const std::string& worktree, const std::string& brief) {
  const auto cmd = claude_command(set.agent, brief);
  code_sandbox::Box box;
  box.worktree = worktree;
  box.network = true;
  box.uid = set.sandbox_uid;
  box.gid = set.sandbox_gid;
  // The agent cannot repoint the worktree at a git folder of its own making.
  box.read_only_inside.push_back((fs::path(worktree) / ".git").string());
  if (cmd[0].find('/') != std::string::npos) box.read_only.push_back(cmd[0]);
  const std::string home = util::home_dir();
  for (const char* own : {".claude", ".claude.json", ".config/claude"}) box.read_only.push_back(home + "/" + own);
  const auto timeout = std::chrono::seconds(set.agent_timeout_seconds);
  const auto r = code_sandbox::run_boxed(box, cmd, timeout);
  const std::string name = fs::path(cmd[0]).filename().string();
  if (r.timed_out) throw CodeChangeError("agent_failed: " + name + " timeout after " + std::to_string(timeout.count()) + " s");
  if (r.exit_code != 0)
    throw CodeChangeError("agent_failed: " + name + " exited " + std::to_string(r.exit_code) + ": " +
                          shown_output(r, util::trim(r.error_output, util::kLineBlanks).empty() ? r.output : r.error_output, nullptr));
}

namespace {

// The core the desktop shell supervises, from "<core pid>:<shell pid>" that
// such a core leaves to its children. The pid is signalled only while it is
// still the shell's child, so a recycled pid is never touched; the shell sees
// the core end and starts it again.
bool signal_supervised_core() {
  const auto mark = util::env_get("KAVIO_SUPERVISED_CORE");
  if (!mark) return false;
  const std::string text = *mark;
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
  const std::string title = util::text_or_json(params, "title"), request = util::text_or_json(params, "request");
  // Aliased before anything else, so that even a pre-flight notice names no one.
  const std::string alias_title = privacy::scrub(con, title, true);
  if (con.in_transaction()) con.commit();
  Worktree w;
  try {
    const CodeChangeSettings set = read_code_change_settings(cfg);
    LaneLock lock(set.work_dir);
    if (auto block = policy::code_change_execution_block(con, set, util::configured_zone(cfg), clock, *row))
      throw CodeChangeError(*block);
    if (merge_pending(con)) throw CodeChangeError("merge_pending: a prepared change waits for your tap");
    require_sandbox(set);
    const std::string alias_request = privacy::scrub(con, request, true);
    if (con.in_transaction()) con.commit();
    // A surviving vault value ends the run here, before any worktree, without a notice.
    privacy::leak_check(con, alias_title);
    privacy::leak_check(con, alias_request);
    w.repo = deps.repo_root ? *deps.repo_root : repo_root_default(set);
    const GitAt repo = checkout_at(w.repo);
    Gates gates = gates_of(set);
    gates.vault_scrub = [&con](const std::string& t) { return privacy::scrub(con, t, false); };
    const std::string base = util::trim(git_at(repo, {"rev-parse", "HEAD"}), util::kLineBlanks);
    const std::string branch = std::string(BRANCH_PREFIX) + std::to_string(id) + "-" + stamp_of(clock);
    w.folder = make_change_folder(set.work_dir, id);
    const std::string wt = (fs::path(w.folder) / "wt").string();
    git_at(repo, {"worktree", "add", "-q", "-b", branch, wt, base});
    w.path = wt;
    w.branch = branch;
    const Binding binding = bind_worktree(repo, wt);

    const long long cap = set.max_diff_lines;
    const std::string brief = build_brief(alias_title, alias_request, cap, gates.test, gates.lint);
    if (deps.runner) deps.runner(wt, brief);
    else claude_runner(set, wt, brief);

    // The agent's tree is checked before git reads a byte of it, and git is
    // then pointed at the lane's own record of the worktree.
    check_binding(binding, wt);
    scan_tree(wt);
    const GitAt at{binding.admin, wt};
    git_at(at, {"add", "-A"});
    if (util::trim(git_at(at, {"status", "--porcelain"}), util::kLineBlanks).empty()) throw CodeChangeError("no_changes: the agent produced no diff");
    git_at(at, {"commit", "-q", "--no-verify", "-m", commit_message(alias_title, id)}, commit_dates(clock));
    const std::string head = util::trim(git_at(at, {"rev-parse", "HEAD"}), util::kLineBlanks);
    const GateResult g = run_gates(set, deps, gates, repo, w.folder, base, head);

    ordered_json files = ordered_json::array();
    for (const auto& p : g.paths) files.push_back(p);
    ordered_json merge{{"change_action_id", id},
                       {"branch", branch},
                       {"base", base},
                       {"commit", head},
                       {"files", files},
                       {"changed_lines", g.total},
                       {"test_summary", g.summary},
                       {"diff", cut_lines(git_at(repo, {"diff", "--no-ext-diff", "--no-textconv", base + ".." + head}),
                                          static_cast<std::size_t>(cap) * 4)},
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
  const std::string alias_title = util::text_or_json(params, "title");
  const std::string branch = util::text_or_json(params, "branch"), commit = util::text_or_json(params, "commit");
  Worktree w;
  w.repo = util::text_or_json(params, "repo_root");
  w.branch = branch;
  w.path = util::text_or_json(params, "worktree");
  w.folder = lane_folder_of(w.path);
  try {
    const CodeChangeSettings set = read_code_change_settings(cfg);
    LaneLock lock(set.work_dir);
    if (branch.rfind(BRANCH_PREFIX, 0) != 0 || commit.empty() || w.repo.empty())
      throw CodeChangeError("merge_stale: the prepared change moved");
    const GitAt repo = checkout_at(w.repo);
    const auto head = git_run_at(repo, {"rev-parse", "--verify", "-q", "refs/heads/" + branch});
    if (head.exit_code != 0 || util::trim(head.output, util::kLineBlanks) != commit) throw CodeChangeError("merge_stale: the prepared change moved");
    // A reset after a failed re-test must never take the owner's own edits with it.
    if (!util::trim(git_at(repo, {"status", "--porcelain", "--untracked-files=no"}), util::kLineBlanks).empty())
      throw CodeChangeError("merge_failed: the live checkout has uncommitted changes");
    require_sandbox(set);
    Gates gates = gates_of(set);
    gates.vault_scrub = [&con](const std::string& t) { return privacy::scrub(con, t, false); };
    (void)build_root_of(set, w.repo);
    ScratchFolder scratch{make_change_folder(set.work_dir, change_id)};
    const std::string pre = util::trim(git_at(repo, {"rev-parse", "HEAD"}), util::kLineBlanks);
    try {
      git_at(repo, {"merge", "--no-ff", "--no-edit", "--no-verify", "-m", commit_message(alias_title, change_id), branch},
             commit_dates(clock));
    } catch (const CodeChangeError& e) {
      git_quiet(repo, {"merge", "--abort"});
      throw CodeChangeError(std::string("merge_failed: ") + e.what());
    }
    const std::string merged = util::trim(git_at(repo, {"rev-parse", "HEAD"}), util::kLineBlanks);
    try {
      if (util::trim(git_at(repo, {"rev-parse", merged + "^{tree}"}), util::kLineBlanks) != util::trim(git_at(repo, {"rev-parse", commit + "^{tree}"}), util::kLineBlanks)) {
        // The base moved since the tests ran: what lands must be what was tested.
        try {
          const std::string tree = export_commit(repo, merged, scratch.path, "retest");
          build_gate(tree, gates, merged);
          (void)test_gate(tree, gates, merged);
        } catch (const CodeChangeError& e) {
          throw CodeChangeError(std::string("merge_failed: ") + e.what());
        }
      }
      // Built afresh from the merged commit after every gate, so no test code
      // has touched what is installed.
      const std::string tree = export_commit(repo, merged, scratch.path, "install");
      try {
        build_gate(tree, gates, merged);
      } catch (const CodeChangeError& e) {
        throw CodeChangeError(std::string("install_failed: ") + e.what());
      }
      install(set, tree);
    } catch (const CodeChangeError&) {
      // Nothing was installed: the live checkout goes back to what runs.
      git_quiet(repo, {"reset", "-q", "--hard", pre});
      throw;
    }
    con.exec("UPDATE action_outbox SET result = ?1 WHERE id = ?2", {"merge:" + merged, id});
    con.commit();
    std::vector<std::string> files;
    if (params.contains("files")) files = argument_list(params["files"]);
    const auto daemons = ring::affected_daemons(files);
    for (const auto& d : daemons) {
      try {
        if (deps.restart) deps.restart(d);
        else default_restart(d);
      } catch (const std::exception& e) {
        std::cerr << "quendo: restart of " << d << " failed: " << e.what() << "\n";
      }
    }
    const long long minutes = set.canary_minutes;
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
               " file(s), " + std::to_string(lines) + " changed line(s); " + util::text_or_json(params, "test_summary") +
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
    w.repo = util::text_or_json(params, "repo_root");
    w.branch = util::text_or_json(params, "branch");
    w.path = util::text_or_json(params, "worktree");
    if (w.repo.empty() || w.branch.rfind(BRANCH_PREFIX, 0) != 0) return;
    // Only a folder of the lane's own making is removed.
    w.folder = lane_folder_of(w.path);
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

void redeploy(const CodeChangeSettings& set, const std::string& repo, const std::string& commit) {
  require_sandbox(set);
  const Gates gates = gates_of(set);
  const GitAt at = checkout_at(repo);
  ScratchFolder scratch{make_change_folder(set.work_dir, 0)};
  const std::string tested = export_commit(at, commit, scratch.path, "retest");
  build_gate(tested, gates, commit);
  (void)test_gate(tested, gates, commit);
  const std::string tree = export_commit(at, commit, scratch.path, "install");
  build_gate(tree, gates, commit);
  install(set, tree);
}

}  // namespace kavio::actions::executors::code
