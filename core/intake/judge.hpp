// Module judge: whether a promoted dated item deserves a place in the
// owner's day, weighed by the configured cloud model through the gateway
// (which scrubs and leak-checks again). Only the aliased summary and sender,
// the channel and the time code computed are sent; the model never states a
// time. Any failure yields none and the caller stays deterministic.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::intake::judge {

const std::vector<std::string>& KINDS();            // appointment, deadline, commitment, logistics, news, noise
const std::vector<std::string>& CALENDAR_KINDS();   // appointment, deadline, logistics
extern const char* const JUDGMENT_SYSTEM;

struct EventJudgment {
  std::string kind;
  bool calendar_worthy = false;
  double importance = 0.5;
  std::string title;
  bool time_looks_wrong = false;
  std::string why;
  bool is_noise() const { return kind == "news" || kind == "noise"; }
};

// The gateway's ask (system, user, cfg, purpose) -> the aliased answer.
using Ask = std::function<std::string(store::Db& con, std::string_view system, std::string_view user,
                                      const nlohmann::ordered_json& cfg, std::string_view purpose)>;

// util::ValueError "judgment payload is not an object", "unknown kind '<kind>'"
// or "calendar_worthy judgment carried no title".
EventJudgment validate(const nlohmann::ordered_json& payload);
// The answer's JSON: fences removed, else the stretch from the first '{' to
// the last '}'. Raises the parser's failure when there is none.
nlohmann::ordered_json _extract_json(std::string_view text);
std::string user_text(std::string_view summary, std::string_view who, std::string_view source,
                      std::string_view when_phrase, std::string_view quote = "");
// None without a configured model.name, and after any failure (written to
// standard error as "quendo: message judgment unavailable: <error>").
// An empty `ask` is the gateway's.
std::optional<EventJudgment> judge_event(store::Db& con, const nlohmann::ordered_json& cfg, std::string_view summary,
                                         std::string_view who, std::string_view source, std::string_view when_phrase,
                                         std::string_view quote = "", const Ask& ask = {},
                                         const util::Clock* clock = nullptr);

}  // namespace kavio::intake::judge
