// The idle worker's talk steps: before any model-reaching unit the worker
// yields to the owner (a held foreground lease, or a cloud configuration
// without private-text consent), rests a local model in the quiet hours and
// the boot grace, and then recovers at most one interrupted Talk turn.
//
// Contract: caller's connection and thread, no transaction open; the
// recovery commits its own work and never raises for a recovery's failure.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>

#include "chat/talk/talk_continuation.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::jobs {

// The step's result, or none when nothing was held back and no turn was
// recovered (status held or idle).
std::optional<nlohmann::ordered_json> worker_talk_steps(store::Db& con, const nlohmann::ordered_json& cfg,
                                                        const util::Clock& clock,
                                                        const chat::talk_continuation::RecoveryOptions& options = {});

}  // namespace kavio::jobs
