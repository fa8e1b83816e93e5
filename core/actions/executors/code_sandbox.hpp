// The box that model-written code runs in: the coding agent and every gate
// command run under bubblewrap with the root read-only, the worktree the only
// writable host folder (paths inside it can be shown read-only on top, such as
// a worktree's .git file), a private empty /tmp, a fresh empty home (the
// agent's own tool configuration shown read-only), an allow-listed
// environment, no session bus, its own session and process group, gone with
// its parent, and a time limit. Gates get no network at all; the agent keeps
// the network its tool needs.
//
// Nothing inside holds a capability. Unprivileged, bubblewrap runs the box in
// a user namespace of its own and drops every capability there. A core
// running as root never lends the box its identity: bubblewrap keeps only what
// setpriv needs to become the unprivileged `uid`/`gid` (with no capability,
// bounding set or new privileges left), and the worktree is handed to that
// identity first. Where the machine cannot give all of this, probe() says why
// and the lane does not run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/process.hpp"

namespace kavio::actions::executors::code_sandbox {

// The identity a root core runs the box as: nobody, unless configured.
inline constexpr uid_t DEFAULT_BOX_UID = 65534;
inline constexpr gid_t DEFAULT_BOX_GID = 65534;

struct Box {
  std::string worktree;                 // absolute; the only writable host folder
  bool network = false;
  std::vector<std::string> read_only;   // extra host paths shown read-only at the same place
  std::vector<std::string> read_only_inside;   // paths in the worktree bound read-only over it
  std::map<std::string, std::string> env;      // set after the allow-listed environment
  long long address_space_mb = 0;       // 0: no limit
  uid_t uid = DEFAULT_BOX_UID;          // used only when the core is root
  gid_t gid = DEFAULT_BOX_GID;
};

bool available();   // bubblewrap is on PATH

// Whether the core runs as root, so the box runs as Box::uid/gid.
bool core_is_root();

// A host path shown read-only. `data`: a file only a root core may read,
// copied in from descriptor `fd` (passed to the child) with its x bit kept.
struct Shown {
  int fd = -1;
  std::string path;
  bool data = false, executable = false;
};

// The whole argument vector: bwrap, its options, then (setpriv when the core
// is root and) the command; `shown` are Box::read_only as found.
std::vector<std::string> box_argv(const Box& box, const std::vector<Shown>& shown,
                                  const std::vector<std::string>& command);

// Runs the command in the box with its working folder the worktree; on the
// time limit the group gets SIGTERM, 5 s later SIGKILL. A worktree that
// cannot be handed to the box's identity fails the run (exit 127).
util::ProcessResult run_boxed(const Box& box, const std::vector<std::string>& command,
                              std::chrono::seconds timeout);

// What the machine's bubblewrap gives, found by running a box: ok when it
// gives everything above, else the reason the lane does not run. Each
// requirement is what the box showed of it (all false when no box ran):
// every capability set empty, another identity than root's (and, for a root
// core, the box's own), a session begun inside the box, and the box made
// with bubblewrap's die-with-parent.
struct Probe {
  bool ok = false;
  std::string detail;   // ok: how the box runs; else the reason
  bool caps_dropped = false, unprivileged = false, new_session = false, die_with_parent = false;
};
Probe probe(uid_t uid = DEFAULT_BOX_UID, gid_t gid = DEFAULT_BOX_GID,
            std::chrono::seconds timeout = std::chrono::seconds(30));

}  // namespace kavio::actions::executors::code_sandbox
