// The question inbox's window routes as plain functions: each takes the
// request's own connection (and raw body) and returns the status with the
// JSON answer.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::inbox::routes {

struct Answer {
  int status = 200;
  nlohmann::ordered_json body;
};

Answer get_inbox(store::Db& con, const util::Clock& clock);                            // GET /api/inbox
Answer post_answer(store::Db& con, const util::Clock& clock, std::string_view body);    // POST /api/inbox/answer
Answer post_withdraw(store::Db& con, const util::Clock& clock, std::string_view body);  // POST /api/inbox/withdraw

}  // namespace kavio::inbox::routes
