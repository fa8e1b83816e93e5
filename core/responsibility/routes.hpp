// The owner's routes over responsibility cases, as plain functions for the
// window server: each takes the request's own connection (and raw body) and
// returns the status with the JSON answer.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::responsibility::routes {

struct Answer {
  int status = 200;
  nlohmann::ordered_json body;
};

Answer get_responsibilities(store::Db& con, const util::Clock& clock);                  // GET /api/responsibilities
Answer post_observe(store::Db& con, const util::Clock& clock, std::string_view body);  // POST /api/responsibilities/observe

// The item of GET /api/responsibilities for one case record.
nlohmann::ordered_json pending_item(store::Db& con, const nlohmann::ordered_json& record);

}  // namespace kavio::responsibility::routes
