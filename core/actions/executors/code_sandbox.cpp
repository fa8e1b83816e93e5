#include "actions/executors/code_sandbox.hpp"

#include <filesystem>

#include "util/files.hpp"

namespace kavio::actions::executors::code_sandbox {

namespace fs = std::filesystem;

bool available() { return util::which("bwrap").has_value(); }

std::vector<std::string> box_argv(const Box& box, const std::vector<std::string>& command) {
  std::string home = util::home_dir();
  // An empty or root home cannot take a tmpfs of its own; /tmp is private anyway.
  if (home.empty() || fs::path(home).lexically_normal() == "/") home = "/tmp";
  std::vector<std::string> a = {"bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                                "--tmpfs", "/tmp", "--tmpfs", "/run", "--tmpfs", home};
  // Shown read-only after the tmpfs mounts, so a program or tool
  // configuration under /tmp or the home stays visible.
  for (const auto& p : box.read_only) {
    std::error_code ec;
    if (!p.empty() && fs::exists(p, ec)) {
      a.insert(a.end(), {"--ro-bind", p, p});
    }
  }
  a.insert(a.end(), {"--bind", box.worktree, box.worktree});
  // Mounted over the writable worktree, so neither written nor renamed away;
  // a path that is missing here is refused rather than left writable.
  for (const auto& p : box.read_only_inside) a.insert(a.end(), {"--ro-bind", p, p});
  a.push_back("--unshare-all");
  if (box.network) a.push_back("--share-net");
  a.insert(a.end(), {"--die-with-parent", "--new-session", "--chdir", box.worktree, "--clearenv"});
  auto set = [&](const std::string& k, const std::string& v) { a.insert(a.end(), {"--setenv", k, v}); };
  set("HOME", home);
  set("TMPDIR", "/tmp");
  set("USER", "kavio");
  set("PATH", util::env_nonempty("PATH").value_or("/usr/local/bin:/usr/bin:/bin"));
  for (const char* k : {"LANG", "LC_ALL", "LC_CTYPE", "TZ", "TERM"})
    if (auto v = util::env_nonempty(k)) set(k, *v);
  for (const auto& [k, v] : box.env) set(k, v);
  a.push_back("--");
  if (box.address_space_mb > 0)
    a.insert(a.end(), {"prlimit", "--as=" + std::to_string(box.address_space_mb * 1024 * 1024), "--"});
  a.insert(a.end(), command.begin(), command.end());
  return a;
}

util::ProcessResult run_boxed(const Box& box, const std::vector<std::string>& command, std::chrono::seconds timeout) {
  util::ProcessOptions o;
  o.cwd = box.worktree;
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  o.kill_grace = std::chrono::milliseconds(5000);
  o.own_process_group = true;
  // Outside text of any size: failures keep a tail, the test summary a line.
  o.max_output_bytes = 1 << 20;
  return util::run_process(box_argv(box, command), o);
}

}  // namespace kavio::actions::executors::code_sandbox
