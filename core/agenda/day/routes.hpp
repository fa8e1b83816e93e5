// The agenda's window routes as plain functions: each takes the request's
// own connection, the live configuration and the raw body, and returns the
// status with the JSON answer. The window server's Origin and cookie guard
// runs before any of them.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::agenda::refresh { struct Seams; }

namespace kavio::agenda::routes {

struct Answer {
  int status = 200;
  nlohmann::ordered_json body;
};

// An agenda id as the routes accept it: an integer, a whole float or decimal
// text ("12"); a boolean is no id.
std::optional<std::int64_t> agenda_int(const nlohmann::ordered_json& v);

// The agenda payload of every route's success.
nlohmann::ordered_json payload(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

Answer get_agenda(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);
Answer post_create(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);
Answer post_accept(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, std::string_view body);
Answer post_add(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, std::string_view body);
Answer post_event_role(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                       std::string_view body);

// The day in use. observe's `after` runs once the loop has disposed the
// judgement (the responsibility cases that wait on a check-back). `judge`
// and `plan_ask` replace the model calls (none: the configured ones).
struct LoopSeams {
  std::function<void(store::Db&)> after;
  std::function<nlohmann::ordered_json(const nlohmann::ordered_json& cfg, const std::string& system,
                                       const std::string& user, store::Db* con, const std::string& purpose,
                                       const nlohmann::ordered_json& schema)>
      judge;
  std::function<std::string(store::Db&, const std::string&, const std::string&, const nlohmann::ordered_json&,
                            const std::string&)>
      plan_ask;
};
Answer post_observe(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, std::string_view body,
                    const LoopSeams& seams = {});
Answer post_replan(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, std::string_view body,
                   const LoopSeams& seams = {});
Answer post_recover(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, std::string_view body);
Answer post_undo(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, std::string_view body);

// POST /api/refresh: the body must be empty or exactly "{}".
Answer post_refresh(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, std::string_view body,
                    const refresh::Seams& seams);

// A removal record for the page: `title` (null as empty) and each note's
// `text` restored from their aliases, every other key kept.
nlohmann::ordered_json removal_display(store::Db& con, const nlohmann::ordered_json& removal);

// The removal routes: every refusal is 409 {"error": ...}.
Answer post_remove(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, std::string_view body);
Answer post_removal_feedback(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                             std::string_view body);
Answer post_removal_withdraw(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                             std::string_view body);
// days: the raw query value, if any.
Answer get_removals(store::Db& con, const util::Clock& clock, const std::optional<std::string>& days);

}  // namespace kavio::agenda::routes
