// The window routes of tomorrow's work case: the public handle and the
// planning retry. Each takes the request's own connection; failures other
// than the retry refusals reach the frame's error mapping.
#pragma once

#include <string_view>

#include "agenda/day/routes.hpp"

namespace kavio::agenda::routes {

// GET /api/day.tomorrow.work: the handle, or the JSON literal null.
Answer get_tomorrow_work(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);
// POST /api/day/tomorrow/retry.
Answer post_tomorrow_retry(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                           std::string_view body);

}  // namespace kavio::agenda::routes
