// Google Calendar writes over the Calendar v3 REST API with a bearer token:
// single events (create, patch, delete), a secondary calendar, the list of
// calendars an account may write to, and the network-free questions the
// gates ask (is Google writable, where does a new event go, can a name be
// resolved). Every operation asks google_auth for a fresh access token of
// the account it uses; nothing is cached and nothing is shared, so calls are
// safe from several threads as long as the injected callables are.
//
// A create carries the deterministic id "m" + SHA-256 hex of its idempotency
// key, so a repeated or recovered create lands on one event: an answer that
// may hide a success (5xx, 408, 409, no status, an unreadable or lost
// answer) is followed by one read-back of that id.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "accounts/google_auth.hpp"

namespace kavio::store { class Db; }

namespace kavio::actions::executors::calendar_google {

inline constexpr const char* CALENDAR_IDS_KEY = "calendar_google.ids";
inline constexpr const char* PLAN_PROPERTY = "kavio_plan";
inline constexpr const char* PLAN_DATE_PROPERTY = "kavio_date";
// Answers above these are refused unread (one object; one listing page).
inline constexpr std::size_t MAX_REPLY_BYTES = 1u << 20;
inline constexpr std::size_t MAX_PAGE_BYTES = 32u << 20;
inline constexpr double TIMEOUT_SECONDS = 30.0;

class GoogleCalendarError : public std::runtime_error {
 public:
  explicit GoogleCalendarError(const std::string& text, std::optional<int> status = std::nullopt)
      : std::runtime_error(text), status_(status) {}
  const std::optional<int>& status() const noexcept { return status_; }

 private:
  std::optional<int> status_;
};

// The grant may write events but may not read the calendar list.
class CalendarListRefused : public GoogleCalendarError {
 public:
  using GoogleCalendarError::GoogleCalendarError;
};

// Request headers beyond the authorisation and content type (If-Match).
using Headers = std::vector<std::pair<std::string, std::string>>;
// (method, URL, token, JSON body or none, headers) -> the answer's JSON object.
using Transport = std::function<nlohmann::ordered_json(const std::string& method, const std::string& url,
                                                       const std::string& token,
                                                       const std::optional<nlohmann::ordered_json>& body,
                                                       const Headers& headers)>;

// The injectable outside calls; unset members take the defaults (HTTP with
// calendars.google.ca_file, the platform's secret store, no packaged client).
struct Calls {
  Transport transport;
  platform::keychain::KeychainRunner runner;
  accounts::google_auth::TokenTransport token_transport;
  accounts::google_auth::ClientReader reader;
};

// calendars.google.api_root (trailing "/" dropped), else Google's published root.
std::string api_root(const nlohmann::ordered_json& cfg);
// calendars.google.ca_file, else "" (the system's trust anchors).
std::string ca_file(const nlohmann::ordered_json& cfg);

// One authorised call: Bearer token, 30 s. A status of 400 or more raises
// "Google Calendar returned <status>: <detail>" with the status kept; a 2xx
// body that is not a JSON object raises an unreadable-answer failure without
// a status; an empty body answers {}.
nlohmann::ordered_json api_request(const std::string& method, const std::string& url, const std::string& token,
                                const std::optional<nlohmann::ordered_json>& payload, const std::string& ca_file = "",
                                std::size_t max_bytes = MAX_REPLY_BYTES, const Headers& headers = {});

// One path segment, percent-encoded; "@" stays as it is.
std::string path_segment(const std::string& id);
// "m" + SHA-256 hex of key.
std::string event_id_for_key(const std::string& key);

bool writable(const nlohmann::ordered_json& cfg, const Calls& calls = {});
std::pair<std::string, std::string> write_target(const nlohmann::ordered_json& cfg);
// The configured accounts that are text, in order.
std::vector<std::string> accounts(const nlohmann::ordered_json& cfg);
// calendars.google.names as text pairs.
std::optional<std::string> mapped_name(const nlohmann::ordered_json& cfg, const std::string& name);
// The learned ids of the last full listing; unreadable content reads empty.
nlohmann::ordered_json learned_ids(store::Db& con);
bool resolvable_name(const nlohmann::ordered_json& cfg, const std::string& name, store::Db* con = nullptr);
bool scope_refused(const std::string& text);
bool is_gone(const std::exception& error);

nlohmann::ordered_json _event_body(const nlohmann::ordered_json& params);
bool _matches_creation(const nlohmann::ordered_json& body, const nlohmann::ordered_json& got);

nlohmann::ordered_json create_event(const nlohmann::ordered_json& cfg, const nlohmann::ordered_json& params,
                                    const std::string& calendar_id = "", const Calls& calls = {});
nlohmann::ordered_json update_event(const nlohmann::ordered_json& cfg, const nlohmann::ordered_json& params,
                                    const std::string& calendar_id = "", const Calls& calls = {});
nlohmann::ordered_json cancel_event(const nlohmann::ordered_json& cfg, const nlohmann::ordered_json& params,
                                    const std::string& calendar_id = "", const Calls& calls = {});
// The id of a non-primary writable calendar already named as asked, else the
// id of a new one; a calendar list that cannot be read never blocks the POST.
std::string create_calendar(const nlohmann::ordered_json& cfg, const nlohmann::ordered_json& params,
                            const Calls& calls = {});

struct CalendarEntry {
  std::string id;
  std::string name;
  bool primary = false;
};
std::vector<CalendarEntry> list_calendars(const nlohmann::ordered_json& cfg, const std::string& account,
                                          const Calls& calls = {});
std::string calendar_id_for_name(const nlohmann::ordered_json& cfg, const std::string& account,
                                 const std::string& name, const Calls& calls = {});
std::string instance_id(const nlohmann::ordered_json& cfg, const std::string& calendar_id, const std::string& event_id,
                        const std::string& account, const std::optional<std::string>& original_start,
                        const Calls& calls = {});

}  // namespace kavio::actions::executors::calendar_google
