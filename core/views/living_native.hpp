// living_native: the living canvas's reads beside its scene: the permission
// panel, the record of background work and model calls, and one call's
// recorded exchange. Query values arrive as the request gave them; each
// answer is a status and a JSON body (errors as {"error": text}).
//
// Reads only, on the caller's connection and thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::views::living_native {

using Json = nlohmann::ordered_json;
using Query = std::vector<std::pair<std::string, std::string>>;

struct Answer {
  int status = 200;
  Json body;
};

Answer permissions(store::Db& con, const Json& cfg);
// GET /api/living/activity: `before`, when given, all digits and at most 18.
Answer activity(store::Db& con, const Query& query);
// GET /api/living/activity/call: `id` exactly once, all digits, at most 18, at least 1.
Answer activity_call(store::Db& con, const Query& query, const util::Clock& clock);
// The goal texts of an activity record in display form.
Json activity_display(store::Db& con, const Json& result);

}  // namespace kavio::views::living_native
