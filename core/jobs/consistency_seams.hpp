// The calendar consistency check's seams filled from the rooms above it:
// the memory ledger's away spans, the structured local judge and the
// action proposal. The owner's behaviour lessons read as "[]" until they
// are kept.
#pragma once

#include <nlohmann/json.hpp>

#include "calendar/away_conflicts.hpp"
#include "util/clock.hpp"

namespace kavio::jobs {

calendar::consistency::Seams consistency_seams(const nlohmann::ordered_json& cfg, const util::Clock& clock);

}  // namespace kavio::jobs
