// The owner's Google calendars in the `events` mirror. No token, HTTP
// client or write scope lives here: calendars and events are listed only
// through the native sources server's two read tools (google_reader), and
// the rows are reconciled with provider scope `google`, so no other
// transport's rows are touched. Plan entries never enter the mirror; the
// plan calendar is skipped unless it is the account's main calendar.
// sync_calendar commits its own work; first_read is the minute lane's read
// of a new sign-in or a requested refresh.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "calendar/google_reader.hpp"
#include "calendar/raw_occurrence.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::calendar::calendar_google {

inline constexpr const char* PROVIDER = "google";
inline constexpr const char* PROVENANCE = "google";
inline constexpr const char* PLAN_MARKER = "kavio_plan";
inline constexpr const char* ACCOUNTS_KEY = "calendar_google.accounts";
inline constexpr const char* FIRST_READ_KEY = "calendar_google.first_read";
inline constexpr const char* IDS_KEY = "calendar_google.ids";
inline constexpr const char* SUMMARIES_KEY = "calendar_google.summaries";
inline constexpr const char* LAST_READ_KEY = "calendar_google.last_read_at";

// account -> the writable calendars; PermissionUnavailable when the grant
// cannot list.
using ListCalendars = std::function<std::vector<google_reader::Entry>(const std::string& account)>;
// (account, calendar id, time min, time max) -> (items, complete).
using ListEvents = std::function<std::pair<nlohmann::ordered_json, bool>(
    const std::string& account, const std::string& calendar_id, const std::string& time_min,
    const std::string& time_max)>;

// calendars.google.accounts: non-blank strings, once each, in order.
std::vector<std::string> accounts(const nlohmann::ordered_json& cfg);

// Reads every signed-in account; the occurrences the window holds for the
// calendars that synced. ConnectorError only when something failed and
// nothing synced. Empty callables: the native server's tools.
long long sync_calendar(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                        const ListCalendars& list_calendars = {}, const ListEvents& list_events = {},
                        int window_days = 7);

// The minute lane: reads once per new set of accounts (or after a request),
// retrying a failed read after 60 seconds.
long long first_read(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                     const ListCalendars& list_calendars = {}, const ListEvents& list_events = {});

// One listed event -> a raw occurrence, or none when it is skipped.
std::optional<RawOccurrence> to_raw(const nlohmann::ordered_json& item, const std::string& calendar_name);

// A start or end object -> raw time text, or none.
std::optional<std::string> _when(const nlohmann::ordered_json& value);
std::vector<Guest> _guests(const nlohmann::ordered_json& attendees);
// The failure's text when it is a snake code word, else its class name.
std::string _code(const std::exception& e);
// The failure's class name, without its namespaces.
std::string _class_name(const std::exception& e);
std::string _code_text(const std::string& text, const std::string& class_name);

}  // namespace kavio::calendar::calendar_google
