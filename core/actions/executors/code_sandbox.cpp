#include "actions/executors/code_sandbox.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "util/files.hpp"
#include "util/text.hpp"

namespace kavio::actions::executors::code_sandbox {

namespace fs = std::filesystem;

namespace {

class Fds {
 public:
  ~Fds() {
    for (int fd : fds_) ::close(fd);
  }
  int add(int fd) {
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  const std::vector<int>& all() const { return fds_; }

 private:
  std::vector<int> fds_;
};

std::string box_home() {
  std::string home = util::home_dir();
  // An empty or root home cannot take a tmpfs of its own; /tmp is private anyway.
  if (home.empty() || fs::path(home).lexically_normal() == "/") home = "/tmp";
  return home;
}

// The worktree and everything in it belong to the box's identity, links
// included and never followed.
bool hand_over(const std::string& tree, uid_t uid, gid_t gid) {
  if (::lchown(tree.c_str(), uid, gid) != 0) return false;
  std::error_code ec;
  fs::recursive_directory_iterator it(tree, fs::directory_options::none, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    if (::lchown(it->path().c_str(), uid, gid) != 0) return false;
  }
  return !ec;
}

bool under_tmpfs(const fs::path& p, const std::string& top) {
  const auto rel = p.lexically_relative(fs::path(top).lexically_normal());
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

}  // namespace

bool available() { return util::which("bwrap").has_value(); }

bool core_is_root() { return ::geteuid() == 0; }

std::vector<std::string> box_argv(const Box& box, const std::vector<Shown>& shown,
                                  const std::vector<std::string>& command) {
  const std::string home = box_home();
  const bool root = core_is_root();
  std::vector<std::string> a = {"bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                                "--tmpfs", "/tmp", "--tmpfs", "/run", "--tmpfs", home};
  if (root) {
    // The folders above what is shown, made afresh in a tmpfs, only to be
    // passed through: bubblewrap would copy the host's 0700 onto them.
    std::vector<std::string> dests = {box.worktree};
    for (const auto& s : shown) dests.push_back(s.path);
    std::set<std::string> above;
    for (const auto& d : dests)
      for (const char* top : {"/tmp", "/run", home.c_str()})
        for (fs::path p = fs::path(d).lexically_normal().parent_path(); under_tmpfs(p, top); p = p.parent_path())
          above.insert(p.string());
    for (const auto& d : above) a.insert(a.end(), {"--perms", "0711", "--dir", d});
  }
  // Shown after the tmpfs mounts, so a program or tool configuration under
  // /tmp or the home stays visible.
  for (const auto& s : shown) {
    if (s.data) a.insert(a.end(), {"--perms", s.executable ? "0555" : "0444", "--ro-bind-data", std::to_string(s.fd), s.path});
    else a.insert(a.end(), {"--ro-bind", s.path, s.path});
  }
  a.insert(a.end(), {"--bind", box.worktree, box.worktree});
  // Mounted over the writable worktree, so neither written nor renamed away;
  // a path that is missing here is refused rather than left writable.
  for (const auto& p : box.read_only_inside) a.insert(a.end(), {"--ro-bind", p, p});
  // Unprivileged, bubblewrap needs a user namespace of its own and gives up
  // every capability in it. Run by root it makes none (root's identity would
  // only be mapped onto itself) and keeps only what setpriv needs to become
  // the box's identity, which gives those up too on the way.
  if (!root) {
    a.insert(a.end(), {"--unshare-all", "--unshare-user", "--cap-drop", "ALL"});
  } else {
    a.insert(a.end(), {"--unshare-ipc", "--unshare-pid", "--unshare-net", "--unshare-uts", "--unshare-cgroup-try",
                       "--cap-drop", "ALL", "--cap-add", "CAP_SETUID", "--cap-add", "CAP_SETGID", "--cap-add",
                       "CAP_SETPCAP"});
  }
  if (box.network) a.push_back("--share-net");
  // Root's bubblewrap may not enter a worktree it handed away; the box's
  // identity changes into it itself.
  a.insert(a.end(), {"--die-with-parent", "--new-session", "--chdir", root ? "/" : box.worktree, "--clearenv"});
  auto set = [&](const std::string& k, const std::string& v) { a.insert(a.end(), {"--setenv", k, v}); };
  set("HOME", home);
  set("TMPDIR", "/tmp");
  set("USER", "kavio");
  set("PATH", util::env_nonempty("PATH").value_or("/usr/local/bin:/usr/bin:/bin"));
  for (const char* k : {"LANG", "LC_ALL", "LC_CTYPE", "TZ", "TERM"})
    if (auto v = util::env_nonempty(k)) set(k, *v);
  for (const auto& [k, v] : box.env) set(k, v);
  a.push_back("--");
  if (root)
    a.insert(a.end(), {"setpriv", "--reuid=" + std::to_string(box.uid), "--regid=" + std::to_string(box.gid),
                       "--clear-groups", "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs", "--", "env",
                       "-C", box.worktree, "--"});
  if (box.address_space_mb > 0)
    a.insert(a.end(), {"prlimit", "--as=" + std::to_string(box.address_space_mb * 1024 * 1024), "--"});
  a.insert(a.end(), command.begin(), command.end());
  return a;
}

util::ProcessResult run_boxed(const Box& box, const std::vector<std::string>& command, std::chrono::seconds timeout) {
  util::ProcessResult failed;
  failed.exit_code = 127;
  const bool root = core_is_root();
  if (root && (box.uid == 0 || box.gid == 0)) {
    failed.error_output = "the box never runs as root";
    return failed;
  }
  if (root && !hand_over(box.worktree, box.uid, box.gid)) {
    failed.error_output = "the worktree cannot be handed to the box's identity";
    return failed;
  }
  Fds fds;
  std::vector<Shown> shown;
  for (const auto& p : box.read_only) {
    std::error_code ec;
    if (p.empty() || !fs::exists(p, ec)) continue;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    Shown s;
    s.path = p;
    // A file only the core may read is copied in for a root core's box.
    s.data = root && S_ISREG(st.st_mode) && !(st.st_mode & S_IROTH);
    s.executable = (st.st_mode & S_IXUSR) != 0;
    if (s.data) {
      s.fd = fds.add(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
      if (s.fd < 0) {
        failed.error_output = "cannot open " + p;
        return failed;
      }
    }
    shown.push_back(s);
  }
  util::ProcessOptions o;
  o.cwd = box.worktree;
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  o.kill_grace = std::chrono::milliseconds(5000);
  o.own_process_group = true;
  o.pass_fds = fds.all();
  // Outside text of any size: failures keep a tail, the test summary a line.
  o.max_output_bytes = 1 << 20;
  return util::run_process(box_argv(box, shown, command), o);
}

Probe probe(uid_t uid, gid_t gid, std::chrono::seconds timeout) {
  Probe p;
  if (!available()) {
    p.detail = "bubblewrap is not installed";
    return p;
  }
  const bool root = core_is_root();
  if (root && !util::which("setpriv")) {
    p.detail = "setpriv is not installed, so a root core cannot run the box unprivileged";
    return p;
  }
  std::string tmpl = (fs::temp_directory_path() / "kavio-box-probe-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    p.detail = "no scratch folder for the probe";
    return p;
  }
  struct Gone {
    std::string path;
    ~Gone() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } gone{tmpl};
  Box box;
  box.worktree = tmpl;
  box.uid = uid;
  box.gid = gid;
  // The capability sets, then the session: a session begun outside the box's
  // process namespace reads as 0 inside it.
  const auto r = run_boxed(box,
                           {"sh", "-c",
                            "grep '^Cap' /proc/self/status && read -r _ _ _ _ _ sid _ < /proc/$$/stat && "
                            "echo \"Session: $sid\" && : > made"},
                           timeout);
  if (r.exit_code != 0) {
    std::string why = util::trim(r.error_output.empty() ? r.output : r.error_output, util::kLineBlanks);
    if (why.size() > 200) why = why.substr(why.size() - 200);
    if (r.timed_out) why = "the probe box did not finish in " + std::to_string(timeout.count()) + " s";
    p.detail = "bubblewrap cannot make an unprivileged box here: " + (why.empty() ? "exit " + std::to_string(r.exit_code) : why);
    return p;
  }
  // bubblewrap refuses an option it does not know, and every box asks it.
  p.die_with_parent = true;
  std::string eff, held, session;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key, value;
    words >> key >> value;
    if (key == "Session:") session = value;
    if (key.rfind("Cap", 0) != 0) continue;
    if (key == "CapEff:") eff = value;
    if (value.empty() || value.find_first_not_of('0') != std::string::npos) held += (held.empty() ? "" : ", ") + key.substr(0, key.size() - 1) + " " + value;
  }
  p.caps_dropped = !eff.empty() && held.empty();
  struct stat st {};
  const uid_t want = root ? uid : ::geteuid();
  p.unprivileged = ::lstat((fs::path(tmpl) / "made").c_str(), &st) == 0 && st.st_uid == want && st.st_uid != 0;
  p.new_session = !session.empty() && session != "0";
  if (!p.caps_dropped) {
    p.detail = "capabilities stay inside the box (" + (held.empty() ? std::string("CapEff unreadable") : held) + ")";
    return p;
  }
  if (!p.unprivileged) {
    p.detail = "the box does not write as an unprivileged user";
    return p;
  }
  if (!p.new_session) {
    p.detail = "the box does not begin a session of its own";
    return p;
  }
  p.ok = true;
  p.detail = "bubblewrap drops every capability (CapEff " + eff + ") " +
             (root ? std::string("and setpriv makes the box") : std::string("in a user namespace of its own,")) +
             " uid " + std::to_string(want) + ", new session, gone with the core";
  return p;
}

}  // namespace kavio::actions::executors::code_sandbox
