// Module birth's links to the rooms above it (the thread index and anchors,
// the persona's stance, the unplaced notice, the action ledger), which the
// app hands to module birth once per process, before the first pass or route.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "modules/module_birth.hpp"

namespace kavio::consequence {

modules::module_birth::Links module_birth_links();

// The prior local reading of a message work node as module birth shows it:
// none unless the node is current, its change row is the one judged, the
// messages behind the captured context still have the captured signature and
// the message has a reading. The stored engagement decision joins it as
// `assessment` when current, of the same revision and citing only `evidence`
// and the captured context's references. Read-only.
std::optional<nlohmann::ordered_json> interpreted_context(store::Db& con, const nlohmann::ordered_json& cfg,
                                                          const util::Clock& clock, const nlohmann::ordered_json& node,
                                                          const modules::module_birth::Change& change,
                                                          const std::vector<std::string>& evidence,
                                                          const modules::module_birth::CapturedContext& captured);

}  // namespace kavio::consequence
