// The current situation's runtime: the signals of this minute read from the
// rows the sensor stages persist (the interruptibility estimate, the Mac
// sample, the phone's motion event, the next attended calendar entry), the
// refresh that persists the seven `situation.` fields and records awareness
// windows, and the bounded lines chat and day planning carry.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <utility>
#include <vector>

#include "context/situation.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::features {

// ValueError when a stored estimate no longer forms a valid signal.
context::situation::SituationSignals read_signals(store::Db& con, const util::Clock& clock,
                                                  const nlohmann::ordered_json* cfg = nullptr);
// Persists the seven fields and the awareness windows, commits; 7. A failed
// refresh persists nothing.
int refresh(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);
// (lines, keys of the usable fields they cite); persists nothing.
std::pair<std::vector<std::string>, std::vector<std::string>> context_lines(store::Db& con,
                                                                            const nlohmann::ordered_json& cfg,
                                                                            const util::Clock& clock);

}  // namespace kavio::features
