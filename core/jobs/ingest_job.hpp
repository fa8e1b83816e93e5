// `run ingest`: the hourly sweep, a fixed list of 36 named stages on one
// connection, each isolated. Message intake is not part of it (the messages
// job owns it), so two runs never extract the same rows twice.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "jobs/stages.hpp"
#include "util/clock.hpp"

namespace kavio::jobs {

// The 36 stage names, in order.
const std::vector<std::string>& INGEST_STAGE_NAMES();

// The stages this build has: every name of INGEST_STAGE_NAMES, with a body
// where its subsystem is built and none ("skipped: not built") elsewhere.
std::vector<Stage> ingest_stages(const nlohmann::ordered_json& cfg, const util::Clock& clock);

// Runs the stages on con, hands the outcome to record (nothing ran, success,
// or the detail "<k> of <n> stage(s) failed") and prints the summary;
// returns 0.
int run_ingest_job(store::Db& con, const std::vector<Stage>& stages, const RecordOutcome& record);

}  // namespace kavio::jobs
