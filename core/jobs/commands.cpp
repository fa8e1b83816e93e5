/*
 * Passes the `run` command's arguments straight to run_command and returns its status.
 */
#include "jobs/commands.hpp"

#include "jobs/runner.hpp"

namespace kavio::jobs {

int cmd_run(const std::string& job, bool startup_catchup) { return run_command(job, startup_catchup); }

}  // namespace kavio::jobs
