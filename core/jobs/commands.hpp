// The `run` command's handler, bound by the command line.
#pragma once

#include <string>

namespace kavio::jobs {

// `run <job> [--startup-catchup]`: runs one background job once; the exit status.
int cmd_run(const std::string& job, bool startup_catchup);

}  // namespace kavio::jobs
