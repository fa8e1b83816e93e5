// The `worker` job: the idle worker's branches bound to the rooms that do
// the work (duties, planning, preparation, the ledger, intake's decisions,
// the learning questions), and one round of it.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "deliver/push.hpp"
#include "util/clock.hpp"
#include "work/worker.hpp"

namespace kavio::store { class Db; }

namespace kavio::jobs {

// The evening triage's local time in minutes, from the scheduler's table.
int evening_triage_minutes();

worker::Branches worker_branches(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                 const deliver::Push& push, const std::optional<std::string>& source_version);

// Whether the configuration file, read afresh, still holds the chat
// catch-up consent exactly true (false when unreadable).
bool catch_up_consent_in_file();

}  // namespace kavio::jobs
