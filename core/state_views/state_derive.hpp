// Derived state readouts: the State box's twelve answers about the owner
// right now ("What am I doing?", "Where am I?", ...), each computed by fixed
// rules from local rows, with a confidence, the evidence it rests on and what
// would help. Too little evidence answers "Not known". Only counts,
// categories and the owner's own place labels leave here: no message text,
// title, URL or coordinate.
//
// build() only reads; record() and check() write in the caller's
// transaction (the caller commits). One connection per call, on its thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::state_views::state_derive {

inline constexpr const char* UNKNOWN = "Not known";
inline constexpr int RECORD_EVERY_MINUTES = 15;
inline constexpr std::size_t TRUTH_CHARS = 200;

struct Question {
  const char* key;
  const char* label;
  const char* question;
};
const std::vector<Question>& QUESTIONS();

// "just now", "<m> min ago", "<h> h ago", "<d> days ago".
std::string _ago(double seconds);

// The twelve readouts in question order.
nlohmann::ordered_json build(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);
// History rows written (a value change, or 15 minutes since the last row).
int record(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);
nlohmann::ordered_json history(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                               int days = 400);
// util::ValueError "Say right or wrong", "Unknown question" or "Tell Kavio
// what is true instead"; nothing is written then. The readout checked.
nlohmann::ordered_json check(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                             const std::string& key, const std::string& verdict, const std::string& truth);
// One local day's checks (default today).
nlohmann::ordered_json accuracy(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                const std::optional<std::string>& day = std::nullopt);

// The routes' answers.
struct Answer {
  int status = 200;
  nlohmann::ordered_json body;
};
// GET /api/states/derived: writes nothing.
Answer get_derived(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);
// POST /api/states/check: commits on success.
Answer post_check(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, std::string_view body);

}  // namespace kavio::state_views::state_derive
