// Google Calendar reads of the native sources server: the calendar list,
// event listings, one event and the id of one occurrence of a series. Each
// read asks google_auth for a fresh access token of the account inside this
// process, so no token reaches the core's reading code. Every request is a
// GET with a bearer token and a 30 s time-out; replies are bounded.
//
// The URL helpers are shared with the calendar write provider, which builds
// its paths the same way.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kavio::mcp::native_server::google_calendar {

using Json = nlohmann::ordered_json;

inline constexpr const char* DEFAULT_API_ROOT = "https://www.googleapis.com/calendar/v3";
inline constexpr int LIST_PAGE_SIZE = 2500;
inline constexpr int LIST_MAX_PAGES = 4;
inline constexpr long long MAX_WINDOW_SECONDS = 31968000;   // 370 days
inline constexpr std::size_t MAX_ID_CHARS = 512;
inline constexpr double TIMEOUT_SECONDS = 30.0;
// One event or list page larger than this is refused unread.
inline constexpr std::size_t MAX_PAGE_BYTES = 32u << 20;

// calendars.google.api_root (trailing "/" dropped), else DEFAULT_API_ROOT.
std::string api_root(const Json& cfg);
// A calendar id as one path segment, percent-encoded with "@" kept.
std::string calendar_segment(const std::string& id);
// An event id as one path segment, percent-encoded completely.
std::string event_segment(const std::string& id);
// Whether an error text is Google's refusal of the token's scopes.
bool scope_refused(const std::string& text);

// (url, access token) -> (status, body). The default sends the GET with
// calendars.google.ca_file's anchors.
struct Reply {
  int status = 0;
  std::string body;
};
using Get = std::function<Reply(const std::string& url, const std::string& token)>;
// account -> a fresh access token; the default is google_auth's.
using Token = std::function<std::string(const std::string& account)>;

struct Calls {
  Get get;
  Token token;
};

// One read: {scope_refused: true} for a 403 naming the scopes, {gone: true}
// for 404 and 410, the object for a 2xx ({} when empty); any other status
// fails with "Google Calendar returned <status>".
Json _get(const Json& cfg, const std::string& url, const std::string& token, const Calls& calls = {});

// The tools' replies, after their argument checks.
Json list_calendars(const Json& cfg, const std::string& account, const Calls& calls = {});
Json list_events(const Json& cfg, const std::string& account, const std::string& calendar_id,
                 const std::string& time_min, const std::string& time_max, const Calls& calls = {});
Json get_event(const Json& cfg, const std::string& account, const std::string& calendar_id,
               const std::string& event_id, const Calls& calls = {});
Json instance_id(const Json& cfg, const std::string& account, const std::string& calendar_id,
                 const std::string& event_id, const std::optional<std::string>& original_start,
                 const Calls& calls = {});

}  // namespace kavio::mcp::native_server::google_calendar
