// Owner insights: plain seven-day tallies of what was observed (messages,
// the coming week's calendar, recorded features, measured correspondents),
// each with its freshness and how complete its evidence may be. Computed
// from stored rows only: no model call, no write, no message text.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::state_views::user_insights {

// The GET /api/user-insights reply.
nlohmann::ordered_json snapshot(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

}  // namespace kavio::state_views::user_insights
