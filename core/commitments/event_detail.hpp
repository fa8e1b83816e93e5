// Event detail: a message that tells the owner more about an entry already
// on his calendar (the place, who comes, what to bring, a change of plan)
// becomes a proposed `calendar.update` of that entry's description. Code
// narrows the candidate entries by stored times alone, the graph names who
// the conversation is about, one model call names the entry by its title,
// and code resolves that title to exactly one offered entry or refuses. No
// time is ever read out of model output.
//
// Contract:
// - `sweep` reads a few messages after its cursor (`event_detail.cursor`,
//   `event_detail.cursor_id`). An answer naming no entry, an invalid answer,
//   oversized input or too many candidates passes the message; the owner's
//   presence, a background deferral or an unavailable judge (engine down,
//   time-out, a 5xx, the caretaker unavailable) stops the sweep before the
//   message, which the next sweep reads again.
// - The proposal starts from the entry's mirrored description and records
//   that base and the added line; it is tainted. An entry with guests
//   besides the owner, or on a shared calendar, is proposed confirm-first
//   (`event_has_guests`). A detail failing the wording screen or the leak
//   check is not proposed.
// - Database failures propagate; the cursor is then not stored. Call with
//   no transaction open.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "calendar/occurrences.hpp"
#include "deliver/push.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::event_detail {

inline constexpr const char* CURSOR_KEY = "event_detail.cursor";
inline constexpr const char* CURSOR_ID_KEY = "event_detail.cursor_id";
inline constexpr std::size_t MAX_CANDIDATE_EVENTS = 24;
inline constexpr std::size_t MAX_DETAIL_CHARS = 200;
inline constexpr std::size_t SMALL_MODEL_EVENTS = 8;
inline constexpr const char* REASON_REF = "message_detail_for_known_event";
inline constexpr const char* PURPOSE = "event-detail";
inline constexpr const char* QUERY_ID = "event_detail.subjects";
inline constexpr const char* GUESTS_REASON = "event_has_guests";

extern const char* const SYSTEM;

// The judge: configuration, system, user, connection, purpose, schema.
using Ask = std::function<nlohmann::ordered_json(const nlohmann::ordered_json& cfg, const std::string& system,
                                                 const std::string& user, store::Db& con,
                                                 const std::string& purpose, const nlohmann::ordered_json& schema)>;

nlohmann::ordered_json settings(const nlohmann::ordered_json& cfg);

std::vector<calendar::occurrences::EventRow> candidate_events(store::Db& con, const nlohmann::ordered_json& cfg,
                                                              const std::string& sent_at, int lookahead_days);
std::string event_title(const calendar::occurrences::EventRow& row);
std::string tag(std::size_t index);
// "Sat 06 Dec 15:00 — Party — at Town Hall — [Home]"
std::string event_line(const calendar::occurrences::EventRow& row, const std::string& zone);
// The one entry the answer's title names, folded; none for none or several.
std::optional<std::size_t> resolve(const nlohmann::ordered_json& verdict,
                                   const std::vector<calendar::occurrences::EventRow>& events,
                                   const std::vector<std::string>& lines);
// Lowercased letters and digits only.
std::string fold(const std::string& text);

// The number of proposals made.
int sweep(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const deliver::Push& push,
          const Ask& ask = {});

}  // namespace kavio::event_detail
