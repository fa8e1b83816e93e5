// The two ingest stages of the outbox: `unsubscribe` (offer, then settle the
// elapsed windows) and `actions` (run what is ready). Each returns its count.
#pragma once

#include <nlohmann/json.hpp>

#include <ostream>

#include "actions/agency.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::actions::stages {

long long run_unsubscribe(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                          const agency::Push& push);

// Runs execute_ready (at most 10); every error is one "quendo: action
// <error>" line on err, and each calendar-write cause found among them sends
// one notice per pass.
long long run_ready_actions(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                            const agency::Push& push, std::ostream& err);

}  // namespace kavio::actions::stages
