// The self-modification lane. A `code.change` is prepared: a coding agent
// edits a throwaway worktree inside the sandbox, the lane commits its edits
// and runs the gates (ring paths, diff size, invariant tests, build, tests,
// lint), each under a time limit, and proposes one `code.merge` that carries
// the exact diff. Only the owner's tap on that merge brings the tested commit
// into the live checkout, installs what was built and arms the canary.
//
// The agent's worktree is never trusted: before git reads it the lane checks
// that its .git file and the repository's worktree records are as the lane
// made them (worktree_tampered), that no symlink leads out of it and no folder
// in it is a repository of its own. Build, tests and lint, and the build that
// is installed, run on fresh exports of the commit, never on the agent's tree;
// the install is all or nothing.
//
// One exclusive lane lock (flock on <work_dir>/lane.lock) keeps prepare and
// merge runs apart across processes. Every git command the lane makes names
// its git folder and work tree on the command line, runs with a fixed identity,
// none of the owner's system or global configuration and no hooks, fsmonitor,
// external diff, ssh command, transport or replace objects.
// Functions work on the caller's connection, which must have no open
// transaction.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "actions/executors/code_sandbox.hpp"
#include "actions/settings.hpp"
#include "deliver/push.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::actions::executors::code {

// what() begins with the reason code, a colon and a blank.
class CodeChangeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  std::string reason() const;
};

// Restarts the program behind one label so that it runs the installed build.
using ServiceRestarter = std::function<void(const std::string& label)>;

struct CodeChangeDeps {
  // (worktree, brief); raises CodeChangeError. Empty: the configured agent in the sandbox.
  std::function<void(const std::string&, const std::string&)> runner;
  std::optional<deliver::Push> push;   // none: the channel router
  ServiceRestarter restart;            // empty: default_restart
  std::optional<std::string> repo_root;
  std::optional<std::vector<std::string>> ring_paths, ring_globs, invariant_tests;
};

inline constexpr const char* COMMIT_NAME = "Kavio";
inline constexpr const char* COMMIT_EMAIL = "selfmod@kavio.local";
inline constexpr const char* BRANCH_PREFIX = "kavio/selfmod-";

// The live checkout: actions.code_change.repo_root when set, else the first
// folder holding CMakeLists.txt walking up from the running executable.
std::string repo_root_default(const CodeChangeSettings& set);

// git in a checkout the owner made (its git folder taken from its .git), with
// the lane's identity and neutralised configuration; a non-zero exit raises
// "git_failed: git <args>: <last 300 characters>".
std::string _git(const std::vector<std::string>& args, const std::string& folder);

// Secrets in outside text masked as "[[Secret]]": private key blocks (to their
// end, or to the end of a text that cuts one off), tokens of the usual forms
// (ghp_, github_pat_, sk-, xoxb-...) and runs of 40 or more base64 characters.
std::string scrub_secrets(const std::string& text);

std::string build_brief(const std::string& title, const std::string& request, long long max_diff_lines,
                        const std::vector<std::string>& test_cmd = {}, const std::vector<std::string>& lint_cmd = {});
std::vector<std::string> claude_command(const std::vector<std::string>& agent, const std::string& brief);
// The agent in the sandbox with the network, in the worktree, bounded.
void claude_runner(const CodeChangeSettings& set, const std::string& worktree, const std::string& brief);

// The lane's own check of its sandbox on this machine, as a run makes it
// before anything is boxed (the configured kind, bubblewrap and the box's
// identity from actions.code_change): not ok means a run refuses
// "sandbox_unavailable: <detail>". The probe box is stopped after `timeout`.
code_sandbox::Probe sandbox_check(const CodeChangeSettings& set,
                                  std::chrono::seconds timeout = std::chrono::seconds(30));

// A shell-supervised core is signalled so its supervisor relaunches it; a
// systemd user unit restarts where one is installed; else a line on stderr.
void default_restart(const std::string& label);

// Result text "prepared:<branch>@<commit>"; proposes the code.merge.
std::string execute_change(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                           std::int64_t action_id, const nlohmann::ordered_json& params,
                           const CodeChangeDeps& deps = {});
// Result text "merge:<hash>", also written and committed at once.
std::string execute_merge(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                          std::int64_t action_id, const nlohmann::ordered_json& params,
                          const CodeChangeDeps& deps = {});

// Removes a prepared change's branch, worktree and folder (a rejected or
// expired code.merge). Never raises.
void discard_prepared(const nlohmann::ordered_json& params);
// Rejects code.merge rows left proposed for 7 days and discards them.
long long expire_prepared(store::Db& con, const util::Clock& clock);

// True only inside the lane's own proposal of a code.merge.
bool lane_is_proposing();

// Build and test of one commit of the live checkout in a fresh export, then an
// install built from another (the canary's redeploy of a reverted tree).
// Raises CodeChangeError.
void redeploy(const CodeChangeSettings& set, const std::string& repo, const std::string& commit);

}  // namespace kavio::actions::executors::code
