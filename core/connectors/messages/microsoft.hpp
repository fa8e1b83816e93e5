// The Microsoft reader: mail and appointments of the connected Microsoft
// account, read through the native-source server's tools and committed into
// `messages` (through the spool's record gate) and the calendar mirror. At
// most one attempt per source a minute (the attempt stamp is committed
// before any call); a failed or incomplete calendar read never reaches the
// mirror, so no appointment is ever deleted on a bad read. A refused inbox
// item is skipped and counted; it never holds the cursor.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "connectors/messages/native_call.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::connectors::messages::microsoft {

inline constexpr int MIN_ATTEMPT_SECONDS = 60;
inline constexpr int PASS_OVERLAP_MINUTES = 5;
inline constexpr int CALENDAR_DAYS_AHEAD = 7;

// The calendar mirror: reconciles the named calendars of the provider inside
// [start, end) with the raw events; answers the events the window holds.
using CalendarMirror = std::function<long long(store::Db& con, const std::vector<std::string>& calendar_names,
                                               const std::string& start, const std::string& end,
                                               const std::vector<nlohmann::ordered_json>& raw_events,
                                               const std::string& zone, const std::string& provider)>;

struct Tools {
  NativeCall call = built_native_call();
  CalendarMirror mirror;   // empty: no mirror in this build, the calendar read fails
};

// SHA-256 hex of "microsoft:" and the case-folded account.
std::string identity(const std::string& account);

// util::ValueError "Invalid Microsoft message" for an item without id or
// received time, or a draft.
nlohmann::ordered_json mail_record(const nlohmann::ordered_json& item, const std::string& account);

// None for a cancelled event or one the owner declined.
std::optional<nlohmann::ordered_json> calendar_raw(const nlohmann::ordered_json& item, const std::string& calendar_name);

// Visible text of an HTML body: its text pieces, trimmed, joined by line feeds.
std::string html_text(const std::string& html);

// Mail rows inserted plus the mirror's count.
long long poll(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const Tools& tools = {});

}  // namespace kavio::connectors::messages::microsoft
