// The setup page's calendar work: reading the feed names the owner saves,
// the first ICS read, and the page's information reply. The window server
// owns the routes; the work and its texts live here.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "calendar/calendar_caldav.hpp"
#include "keychain/keychain.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::calendar::setup {

// Secret feed addresses live in the secret store under this service, the
// account being the calendar's name.
inline constexpr const char* SETUP_KEYCHAIN_SERVICE = "quendo-ics";
inline constexpr std::size_t MAX_SETUP_ACCOUNT_CHARS = 100;

struct CalendarsBody {
  std::vector<std::string> names;   // trimmed, empty ones dropped
  std::string custody;              // trimmed
};
// The body, or the 400 text to answer.
std::variant<CalendarsBody, std::string> parse_calendars_body(const std::string& raw);
// {"calendars": {"ics": names, "custody_calendar": custody}}.
nlohmann::ordered_json calendars_override(const CalendarsBody& body);
// Grants calendar collection only when undecided and the list is non-empty;
// the caller commits.
void grant_for(store::Db& con, const CalendarsBody& body);

// The reply of the first read: {ok, synced} or {ok: false, error}. A runner
// given means an in-process read with that Keychain runner.
nlohmann::ordered_json sync_calendar_reply(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                           const platform::keychain::KeychainRunner& runner = {});

nlohmann::ordered_json setup_info(store::Db& con, const nlohmann::ordered_json& cfg, int serve_port,
                                  const EnvLookup& environment = {});

}  // namespace kavio::calendar::setup
