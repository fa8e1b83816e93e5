// The day page's routes as plain functions over the request's own
// connection: the payload read, the view receipt, and the owner's word on
// tomorrow's draft. The window server's frame (cookie, Origin guard, one
// read at a time per snapshot path) runs before any of them.
#pragma once

#include <string_view>

#include "agenda/day/day_view.hpp"
#include "agenda/day/routes.hpp"

namespace kavio::agenda::routes {

// GET /api/day: the day payload, each day with its `review`.
Answer get_day(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
               const day_view::Gate* gate = nullptr);
// POST /api/day/review {date, revision}: the payload is rebuilt and the
// receipt stored under one BEGIN IMMEDIATE.
Answer post_day_review(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                       std::string_view body, const day_view::Gate* gate = nullptr);
// POST /api/day/accept {agenda_id}: accepts and closes "tomorrow has no plan".
Answer post_day_accept(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                       std::string_view body);
// POST /api/day/decline {agenda_id}.
Answer post_day_decline(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                        std::string_view body);

}  // namespace kavio::agenda::routes
