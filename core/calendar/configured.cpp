/*
 * Turns the calendar settings into one list of distinct names and works from that list in two
 * ways. One path writes: it grants or drops the stored permission, clears the feed states of names
 * that are gone, and commits. The other pairs each name with its feed state by exact name and puts
 * the result into words. There the permission is looked at first, then whether a feed state
 * exists, then how the last read went.
 */
#include "calendar/configured.hpp"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "accounts/source_permissions.hpp"
#include "calendar/calendar_caldav.hpp"
#include "calendar/feed_status.hpp"
#include "store/db.hpp"

namespace kavio::calendar::configured {

using nlohmann::ordered_json;

namespace {

// "401" of an error class "HTTP 401", else "".
std::string http_status_of(const std::optional<std::string>& klass) {
  // Eight characters are the five of the prefix plus three digits, so "HTTP 99" and "HTTP 4011"
  // both give "".
  if (!klass || klass->size() != 8 || klass->rfind("HTTP ", 0) != 0) return "";
  const std::string code = klass->substr(5);
  return std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) ? code : "";
}

// An unreadable time gives "", which states() takes as the sign to leave the time off.
std::string local_clock(const std::string& iso, const std::string& zone) {
  const auto at = util::parse_iso_utc(iso);
  if (!at) return "";
  const auto local = util::to_local(*at, zone);
  const auto day = std::chrono::floor<std::chrono::days>(local.wall);
  // Taking away the local midnight leaves the time of day; flooring means 10:02:59 shows as 10:02.
  const std::chrono::hh_mm_ss<std::chrono::minutes> hm(std::chrono::floor<std::chrono::minutes>(local.wall - day));
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(hm.hours().count()),
                static_cast<int>(hm.minutes().count()));
  return buf;
}

// The first match wins, so causes with their own remedy come before the general wording. A status
// such as 500 falls through and is added at the end.
std::string not_read_words(const feed_status::Feed& f) {
  const std::string status = http_status_of(f.error_class);
  if (status == "401" || status == "403")
    return "not read: the server answered " + status + " \xE2\x80\x94 save its password on Set up \xE2\x86\x92 Calendars";
  if (f.error_class && *f.error_class == "calendar_not_listed")
    return "not read: the server lists no calendar of this name";
  if (f.reason && *f.reason == "no_keychain_entry")
    return "not read: no address saved for it yet \xE2\x80\x94 paste its secret address in Set up \xE2\x86\x92 Calendars";
  // The lookup may yield null, and building a std::string from null is undefined, hence the
  // fallback words.
  const char* rt = f.reason ? feed_status::reason_text(*f.reason) : nullptr;
  std::string words = std::string("not read: ") + (rt ? rt : "its last read did not work");
  if (!status.empty()) words += " (the server answered " + status + ")";
  return words;
}

}  // namespace

std::vector<std::string> names(const CalendarSettings& calendars) {
  std::vector<std::string> out;
  if (!calendars.caldav_url.empty()) out = _caldav_calendar_names(calendars);
  // A feed that shares a CalDAV name adds nothing: CalDAV "Home" with feeds "Home" and "Work"
  // gives "Home", "Work".
  for (const auto& n : calendars.ics)
    if (!n.empty() && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  return out;
}

void apply_grant(store::Db& con, const CalendarSettings& calendars) {
  const auto named = names(calendars);
  if (!named.empty()) accounts::grant_from_configuration(con, "calendar");
  else accounts::drop_configuration_grant(con, "calendar");
  feed_status::forget_unnamed(con, named);
  con.commit();
}

std::vector<State> states(store::Db& con, const CalendarSettings& calendars) {
  const auto feeds = feed_status::read(con);
  const bool allowed = collect_allowed(con);
  const std::string& zone = calendars.zone;
  std::vector<State> out;
  for (const auto& name : names(calendars)) {
    State s;
    s.name = name;
    const auto f = std::find_if(feeds.begin(), feeds.end(), [&](const feed_status::Feed& x) { return x.name == name; });
    // Checked before the feed state, so an earlier good read isn't reported while reading is off.
    if (!allowed) {
      s.words = "not read: calendar reading is off \xE2\x80\x94 turn it on in Sources";
    } else if (f == feeds.end()) {
      s.words = "not read yet";
    } else if (f->ok) {
      s.read = true;
      const long long n =
          con.scalar_int("SELECT COUNT(*) FROM events WHERE source = 'calendar' AND json_valid(payload)"
                         " AND json_extract(payload, '$.calendar') = ?",
                         {name})
              .value_or(0);
      s.words = "read " + std::to_string(n) + (n == 1 ? " event" : " events");
      if (f->last_ok) {
        const std::string at = local_clock(*f->last_ok, zone);
        if (!at.empty()) s.words += ", " + at;
      }
    } else {
      s.words = not_read_words(*f);
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace kavio::calendar::configured
