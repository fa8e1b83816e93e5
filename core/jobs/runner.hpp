// The frame around every background job (`run <job>`): which jobs run inside
// a durable work-scheme attempt (duplicate starts coalesce, failures back
// off), the restart catch-up variable, and the outcome markers
// job.last_ok.<job>, job.last_error.<job>, job.last_error_detail.<job>.
//
// A job without a body, or a staged job none of whose stages has one, did
// nothing: it says so, exits 0, writes no outcome marker
// and closes its attempt as cancelled with the reason not_built (neither a
// success nor a failure for later readers).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "jobs/messages_job.hpp"
#include "jobs/stages.hpp"
#include "util/clock.hpp"

namespace kavio::jobs {

// The 23 job names `run` accepts, in table order.
const std::vector<std::string>& JOB_NAMES();
// The model jobs and duties: their run is a work-scheme attempt.
bool runs_in_attempt(const std::string& job);

// Writes the markers in one transaction on a connection of its own; a
// success deletes both error keys; the detail is cut to 200 characters and
// written only when given. Never raises.
void record_job_outcome(const std::string& job, bool ok, const std::optional<std::string>& detail,
                        const std::optional<std::string>& db_path = std::nullopt, const util::Clock* clock = nullptr);

// Seams for tests; production runs with the defaults.
struct RunEnv {
  const util::Clock* clock = nullptr;          // none: the system clock
  std::optional<std::string> db_path;          // none: the profile's database
  std::optional<std::vector<Stage>> ingest;    // none: ingest_stages()
  std::optional<MessagesLane> messages;        // none: built_messages_lane(cfg, clock)
  // The presence job's capabilities refresh; empty: refresh_if_stale.
  std::function<void(store::Db&, const nlohmann::ordered_json&, const util::Clock&)> capabilities_refresh;
};

// The whole `run <job>`: the attempt (when the job runs in one), the
// catch-up variable, the job, the markers. Returns the exit status.
int run_command(const std::string& job, bool startup_catchup, const RunEnv& env = {});

}  // namespace kavio::jobs
