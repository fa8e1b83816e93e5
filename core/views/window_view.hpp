// The window's forward view: greeting, the next seven local days with their
// entries and custody reading, the next timed appointment, open promises,
// recent notices, composite states, connector freshness, the calendar read
// state, the product's knowledge fields and the decision spine.
//
// Assembled by code from stored rows on the caller's connection: no model
// call, no message body, nothing written. Texts stored aliased are restored
// for the owner's loopback window, so the reply never feeds a model. Every
// time is formatted here in the configured zone. A payload that is not JSON
// raises (the route answers its internal error).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::views::window {

inline constexpr int WINDOW_DAYS = 7;
inline constexpr int MAX_PROMISES = 5;
inline constexpr int MAX_FORESIGHT = 3;
inline constexpr int MAX_DAY_EVENTS = 3;
inline constexpr int MAX_CALENDAR_EVENTS_PER_DAY = 12;
inline constexpr int MAX_DECISION_OPTIONS = 8;
inline constexpr int MAX_LIFECYCLES = 8;
inline constexpr int STALE_AFTER_H = 24;

nlohmann::ordered_json build_window(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

// sys_kv voice.muted_until while now (as UTC text) sorts before it.
std::optional<std::string> muted_until(store::Db& con, const util::Clock& clock);

// "<Morning|Afternoon|Evening>[, <name>]. It's a <clear|light|full> <Weekday>"
// and the kids ending for a reliable reading (else ".").
std::string _greeting(int local_hour, unsigned weekday_from_monday, int events_today, std::optional<bool> kid_today,
                      const std::string& name);

// The label of a due_by (the exclusive end of the due day) against today, in
// the zone: {label, overdue}.
std::pair<std::string, bool> _due_label(const std::string& due_by, std::chrono::sys_days today,
                                        const std::string& zone);

}  // namespace kavio::views::window
