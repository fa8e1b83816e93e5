// The box that model-written code runs in: the coding agent and every gate
// command run under bubblewrap with the root read-only, the worktree the only
// writable folder (paths inside it can be shown read-only on top, such as a
// worktree's .git file), a private empty /tmp, a fresh empty home (the agent's
// own tool configuration mounted read-only), an allow-listed environment, no
// session bus, its own process group and a time limit. Gates get no network
// at all; the agent keeps the network its tool needs.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "util/process.hpp"

namespace kavio::actions::executors::code_sandbox {

struct Box {
  std::string worktree;                 // absolute; the only writable folder
  bool network = false;
  std::vector<std::string> read_only;   // extra host paths shown read-only at the same place
  std::vector<std::string> read_only_inside;   // paths in the worktree bound read-only over it
  std::map<std::string, std::string> env;      // set after the allow-listed environment
  long long address_space_mb = 0;       // 0: no limit
};

bool available();   // bubblewrap is on PATH

// The whole argument vector: bwrap, its options, then the command.
std::vector<std::string> box_argv(const Box& box, const std::vector<std::string>& command);

// Runs the command in the box with its working folder the worktree; on the
// time limit the group gets SIGTERM, 5 s later SIGKILL.
util::ProcessResult run_boxed(const Box& box, const std::vector<std::string>& command,
                              std::chrono::seconds timeout);

}  // namespace kavio::actions::executors::code_sandbox
