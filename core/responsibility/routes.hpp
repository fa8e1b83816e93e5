// The owner's routes over responsibility cases, as plain functions for the
// window server: each takes the request's own connection (and raw body) and
// returns the status with the JSON answer.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string_view>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::responsibility::routes {

struct Answer {
  int status = 200;
  nlohmann::ordered_json body;
};

// The reply room's part of the list (that room sits above this one): the
// reply view of one case. Unset: no reply view. Stale options are retired by
// reconciliation (set_stale_reply_retirement).
struct ReplyHooks {
  std::function<std::optional<nlohmann::ordered_json>(store::Db&, const util::Clock&, const nlohmann::ordered_json&)>
      view;
};

// GET /api/responsibilities
Answer get_responsibilities(store::Db& con, const util::Clock& clock, const ReplyHooks& hooks = {});
Answer post_observe(store::Db& con, const util::Clock& clock, std::string_view body);  // POST /api/responsibilities/observe

// The item of GET /api/responsibilities for one case record.
nlohmann::ordered_json pending_item(store::Db& con, const nlohmann::ordered_json& record,
                                    const ReplyHooks& hooks = {}, const util::Clock* clock = nullptr);

}  // namespace kavio::responsibility::routes
