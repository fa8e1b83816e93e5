// The projection pass as this build runs it: every projector and neighbour
// that exists wired into graph_project's pass, and the configured persona
// pack. The callers (`graph sync`, the `graph-sync` job, the ingest stages
// `people` and `graph`, the serve start) come through here.
//
// Contract: as graph::project::sync_all. Each call works on the caller's
// connection, which the caller opened and closes. configured_pack raises the
// persona registry's PackContractError for a broken or unknown pack.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "commitments/projectors.hpp"
#include "graph/curiosity.hpp"
#include "graph/project.hpp"
#include "graph/tidy_night.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::commitments::projection {

// What the pass reads from the rooms above it, handed over once at start-up.
struct Needs {
  // The phone's completed days of body and routine readings (the health_days
  // and routine_days steps); empty: no days.
  projectors::SenseDays sense_days;
};
void init(Needs needs);
// Whether init handed over the day readings.
bool sense_days_wired();

graph::project::Projectors projectors();
// The relationship projection for the owner alone, under the given (live)
// configuration: what an owner's role decision re-runs.
void project_owner_relationships(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);
graph::project::Pack configured_pack(const nlohmann::ordered_json& cfg);

// The nightly wrapper with the configured pack.
graph::project::NightlyReport nightly(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);
// The hourly form with the configured pack.
graph::project::Tallies hourly(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);
// The miner's answer as the nightly report carries it.
graph::project::GapReport gap_report(const nlohmann::ordered_json& mined);
// The memory ledger and the place naming, for answers to gap questions.
graph::gaps::Sinks gap_sinks();
// The overnight tidy's model seam: the configured persona's stance.
graph::tidy_night::Model tidy_model();
// The entity projector alone (the ingest stage `people`).
graph::project::Tally people(store::Db& con, const util::Clock& clock);

}  // namespace kavio::commitments::projection
