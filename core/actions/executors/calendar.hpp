// The calendar executor and the calendar proposal gates.
//
// execute carries out an approved calendar.create, calendar.update,
// calendar.cancel or calendar.provision row: everything that needs the
// database or the settings (provider, calendar, upstream event, whether a
// plan entry is still the assistant's) is resolved here, before any process
// starts; the write itself goes through the native action server, except a
// provision (Google, in this process) and the in-process path taken only
// with an injected CalDAV client factory. The executor reads the caller's
// connection and writes nothing.
//
// The gates decide on instants and references, never on a model's say-so,
// before the outbox stores a proposal; they never raise for bad input
// (database errors pass to the caller) and make no network call.
//
// The CalDAV client is a seam: the calendar room's client stands behind it,
// installed by the program at start (set_default_client_factory); the Google
// calendar reader likewise (set_google_reads).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "actions/settings.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::actions::executors::calendar {

// The domain after the at sign of every UID this system makes.
inline constexpr const char* PSEUDO_DOMAIN = "kavio.invalid";
// Google's own UID suffix of the events it serves over iCalendar.
inline constexpr const char* GOOGLE_UID_SUFFIX = "@google.com";
inline constexpr const char* PRODID = "-//Kavio//quendo calendar action//EN";
inline constexpr const char* CALDAV_PASSWORD_PREFIX = "QUENDO_CALDAV_";

// Reason codes of the gates.
inline constexpr const char* TARGET_REFUSED = "calendar_target_refused";
inline constexpr const char* TARGET_NOT_EVENT_REF = "calendar_target_not_an_event_ref";
inline constexpr const char* TARGET_MISSING = "calendar_target_missing";
inline constexpr const char* TARGET_NOT_CALENDAR = "calendar_target_not_a_calendar_event";
inline constexpr const char* TARGET_AMBIGUOUS = "calendar_target_ambiguous";
inline constexpr const char* TARGET_RETARGETED = "calendar_target_retargeted";
inline constexpr const char* CREATE_REFUSED = "calendar_create_refused";
inline constexpr const char* CREATE_PAST = "calendar_create_past";
inline constexpr const char* CREATE_IN_CALENDAR = "calendar_create_already_in_calendar";
inline constexpr const char* CREATE_DUPLICATE = "calendar_create_duplicate";
inline constexpr const char* GOOGLE_UNRESOLVABLE = "google_calendar_unresolvable";

inline constexpr const char* REPEATING_EVENT =
    "upstream calendar event repeats; only a single event can be changed";

class CalendarExecutionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// --- the CalDAV seam -------------------------------------------------------

struct CaldavCalendar {
  std::string url;
  std::string display_name;
};
struct CaldavResource {
  std::string href;   // absolute
  std::string ics;
  std::string etag{}; // the version the server gave, "" when none
};
// A rewrite refused because the resource changed since it was read.
class CaldavConflict : public CalendarExecutionError {
 public:
  using CalendarExecutionError::CalendarExecutionError;
};
class CaldavClient {
 public:
  virtual ~CaldavClient() = default;
  virtual std::vector<CaldavCalendar> calendars() = 0;
  // The resources with an event in [start, end).
  virtual std::vector<CaldavResource> search(const CaldavCalendar& calendar, util::Instant start, util::Instant end) = 0;
  // A new resource named after the uid when href is empty, else a rewrite.
  virtual void save(const CaldavCalendar& calendar, const std::string& href, const std::string& uid,
                    const std::string& ics) = 0;
  // A rewrite only while the resource still carries etag; CaldavConflict
  // when it does not. A client without versions rewrites as save does.
  virtual void save_if_match(const CaldavCalendar& calendar, const std::string& href, const std::string& uid,
                             const std::string& ics, const std::string& etag) {
    (void)etag;
    save(calendar, href, uid, ics);
  }
  virtual void remove(const std::string& href) = 0;
};
struct CaldavLogin {
  std::string url;
  std::string username;
  std::string password;
  std::string ca_file;
};
using ClientFactory = std::function<std::unique_ptr<CaldavClient>(const CaldavLogin&)>;
// The program's CalDAV client; unset, CalDAV writes fail as unavailable.
void set_default_client_factory(ClientFactory factory);

// --- the Google reader seam ------------------------------------------------

struct GoogleReads {
  std::function<std::string(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&,
                            const std::string& account, const std::string& name)>
      calendar_id_for_name;
  std::function<std::string(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&,
                            const std::string& calendar_id, const std::string& event_id, const std::string& account,
                            const std::optional<std::string>& original_start)>
      instance_id;
};
void set_google_reads(GoogleReads reads);

// --- configuration ---------------------------------------------------------

std::string provider_name(const nlohmann::ordered_json& cfg);
// Whether a create, update or cancel could land now (no network).
bool writable(const nlohmann::ordered_json& cfg);
// The calendar a create goes to: the parameter `calendar`, else
// actions.calendar.default_calendar, else the first of calendars.include and
// calendars.custody_calendar that is no ICS feed's name.
std::string default_write_calendar(const nlohmann::ordered_json& cfg, const nlohmann::ordered_json& params);
std::string _write_calendar_name(const nlohmann::ordered_json& cfg, const nlohmann::ordered_json& params);

// --- local rows ------------------------------------------------------------

struct EventRow {
  std::int64_t id = 0;
  std::string source;
  std::string ts;
  std::optional<std::string> ts_end;
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
};
bool is_calendar_event(const EventRow& row);
EventRow local_event(store::Db& con, const std::string& event_ref);
EventRow _calendar_row(store::Db& con, const std::string& event_ref);
// (provider event id, calendar name, start).
std::tuple<std::string, std::string, std::string> remote_ref(store::Db& con, const nlohmann::ordered_json& cfg,
                                                              const std::string& event_ref);

// --- CalDAV helpers --------------------------------------------------------

std::unique_ptr<CaldavClient> _client(const CaldavWriteSettings& set, const ClientFactory& factory = {});
CaldavCalendar _calendar_by_name(CaldavClient& client, const std::string& name);
util::Instant _parse_dt(const std::string& raw, const std::string& tz);
// Times without an offset are read in zone tz.
std::string _event_ics(const std::string& tz, const nlohmann::ordered_json& params);
// The first resource of the calendar whose event has this UID, searched from
// a day before start to a day after end; "upstream calendar event is
// unavailable" when none.
CaldavResource _find_event(const std::string& tz, CaldavClient& client, const CaldavCalendar& calendar,
                           const std::string& uid, const std::string& start, const std::string& end);
// The resource with changes applied to its event (summary, location,
// description, start, end; other keys ignored).
std::string _apply_changes(const std::string& tz, const std::string& ics, const std::string& uid,
                           const nlohmann::ordered_json& changes);

// The action server's CalDAV tools, also the in-process path.
void caldav_create(const CaldavWriteSettings& set, const nlohmann::ordered_json& args, const ClientFactory& factory = {});
// args may carry `description_line`: that line is appended to the live
// description (nothing written when it is already there).
void caldav_update(const CaldavWriteSettings& set, const nlohmann::ordered_json& args, const ClientFactory& factory = {});
// The DESCRIPTION of the master VEVENT with this uid, unescaped; "" when none.
std::string _live_description(const std::string& ics, const std::string& uid);
void caldav_cancel(const CaldavWriteSettings& set, const nlohmann::ordered_json& args, const ClientFactory& factory = {});

// --- execution -------------------------------------------------------------

std::optional<std::string> execute(store::Db& con, const nlohmann::ordered_json& cfg, const std::string& action_type,
                                   const nlohmann::ordered_json& params, const ClientFactory& client_factory = {},
                                   std::optional<std::int64_t> action_id = std::nullopt,
                                   const util::Clock* clock = nullptr);

// --- gates -----------------------------------------------------------------

struct GateVerdict {
  std::string verdict = "ok";   // ok | retarget | refuse
  std::optional<std::string> code;
  std::optional<std::string> reference;
};
GateVerdict proposal_target(store::Db& con, const std::string& action_type, const nlohmann::ordered_json& params);
struct RetargetResult {
  std::optional<std::int64_t> event_id;
  bool ambiguous = false;
};
RetargetResult _retarget(store::Db& con, const std::vector<std::string>& refs, const std::optional<EventRow>& row);
GateVerdict create_gate(store::Db& con, util::Instant now, const nlohmann::ordered_json& params,
                        const std::vector<std::string>& source_refs);
std::optional<std::string> google_proposal_block(const nlohmann::ordered_json& cfg, store::Db* con,
                                                 const std::string& action_type, const nlohmann::ordered_json& params);
std::string cant_change_line(const std::string& name);

}  // namespace kavio::actions::executors::calendar
