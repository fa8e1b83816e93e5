/*
 * Copies the calendars of the configured Google accounts into the local event store for a window
 * around now. first_read guards the initial run and calls sync_calendar, which fills a cg_Sync by
 * listing each account, fetching each calendar and turning items into RawOccurrence rows through
 * to_raw. Results are kept by calendar name, so a failed calendar stays out of the mirrored scope
 * while the others go ahead. The key-value store remembers account names, ids and summaries
 * between runs, and these are replaced only as far as the listing succeeded.
 */
#include "calendar/calendar_google.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <typeinfo>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "calendar/calendar_caldav.hpp"
#include "calendar/feed_status.hpp"
#include "context/heartbeats.hpp"
#include "modules/scope.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/text.hpp"

namespace kavio::calendar::calendar_google {

using Json = nlohmann::ordered_json;

namespace {

// Only a JSON true counts. A missing key, the number 1, the string "true" or a value that is not
// an object all give false.
bool flag_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Shortens to at most n bytes without splitting a UTF-8 character. For "aé" (3 bytes) and n = 2,
// the byte at index 2 is a continuation byte, so the cut steps back to 1 and leaves "a".
std::string cut(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "; ") + l;
  return out;
}

// Checks the shape first and the calendar second: 2026-02-30 has the right digits but fails
// d.ok(). The digit loop has to come before std::stoi, which throws on text without digits.
bool is_date(const std::string& t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
  const date::year_month_day d{date::year{std::stoi(t.substr(0, 4))},
                               date::month{static_cast<unsigned>(std::stoi(t.substr(5, 2)))},
                               date::day{static_cast<unsigned>(std::stoi(t.substr(8, 2)))}};
  return d.ok();
}

// "YYYY-MM-DDTHH:MM:SS" exactly, with a real date and clock time.
bool is_wall_time(const std::string& t) {
  if (t.size() != 19 || t[10] != 'T' || t[13] != ':' || t[16] != ':') return false;
  if (!is_date(t.substr(0, 10))) return false;
  for (std::size_t i : {11, 12, 14, 15, 17, 18})
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
  // 24:00:00 and a seconds value of 60 are refused.
  return std::stoi(t.substr(11, 2)) < 24 && std::stoi(t.substr(14, 2)) < 60 && std::stoi(t.substr(17, 2)) < 60;
}

std::string offset_text(std::chrono::seconds off) {
  const long s = static_cast<long>(off.count());
  // The sign is printed separately, so the division works on a positive number: -12600 gives 3
  // hours and 1800 / 60 = 30 minutes, hence "-03:30". Seconds beyond whole minutes are dropped.
  const long a = s < 0 ? -s : s;
  char buf[24];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", s < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return buf;
}

int lookback_hours(const Json& cfg) {
  if (!cfg.is_object()) return 72;
  auto p = cfg.find("processing");
  if (p == cfg.end() || !p->is_object()) return 72;
  auto h = p->find("lookback_hours");
  if (h == p->end() || !(h->is_number_integer() || h->is_number_unsigned())) return 72;
  const auto v = h->get<std::int64_t>();
  // A value outside 1 to 8760 hours (365 days) is not clamped but replaced by the default, so 9000
  // gives 72.
  return v >= 1 && v <= 8760 ? static_cast<int>(v) : 72;
}

// The pointer leads into cfg and is valid only as long as cfg lives unchanged. Null means that the
// section is absent or not an object.
const Json* google_section(const Json& cfg) {
  if (!cfg.is_object()) return nullptr;
  auto c = cfg.find("calendars");
  if (c == cfg.end() || !c->is_object()) return nullptr;
  auto g = c->find("google");
  if (g == c->end() || !g->is_object()) return nullptr;
  return &*g;
}

// The plan calendar's keys: the configured value and the id its name maps to.
std::set<std::string> plan_keys(const Json& cfg) {
  std::set<std::string> keys;
  const std::string value = util::trim(read_calendar_settings(cfg).kavio_calendar);
  // With no plan calendar configured the set is empty, and read_calendar then leaves nothing out
  // on that account.
  if (value.empty()) return keys;
  keys.insert(value);
  if (const Json* g = google_section(cfg))
    if (auto names = g->find("names"); names != g->end() && names->is_object())
      if (auto it = names->find(value); it != names->end() && it->is_string() && !util::trim(it->get<std::string>()).empty())
        keys.insert(util::trim(it->get<std::string>()));
  return keys;
}

// Names that another feed already supplies, so that read_calendar can skip them. The include list
// and the custody calendar count only when a CalDAV address is set. An unset custody name means
// "Custody", while an explicitly empty one adds nothing.
std::set<std::string> served_elsewhere(const Json& cfg) {
  std::set<std::string> names;
  const CalendarSettings calendars = read_calendar_settings(cfg);
  for (const auto& n : calendars.ics) names.insert(n);
  if (!calendars.caldav_url.empty()) {
    for (const auto& n : calendars.include) names.insert(n);
    const std::string custody = calendars.custody_calendar.value_or("Custody");
    if (!custody.empty()) names.insert(custody);
  }
  return names;
}

Json kv_object(store::Db& con, const char* key) {
  const auto text = store::kv_get(con, key);
  if (!text) return Json::object();
  // Parsing without exceptions turns malformed text into a discarded value, which is not an
  // object, so the caller gets an empty object just as it does for an absent key.
  Json v = Json::parse(*text, nullptr, false);
  return v.is_object() ? v : Json::object();
}

// The listing was cut short: an absence in it proves nothing.
class Incomplete : public std::runtime_error {
 public:
  // The text has the form _code_text accepts, so it reaches the error list and the feed status
  // unchanged as a code word.
  Incomplete() : std::runtime_error("listing_incomplete") {}
};

}  // namespace

// Keeps the configured order and drops exact repeats. Entries that are blank or not strings are
// skipped.
std::vector<std::string> accounts(const Json& cfg) {
  std::vector<std::string> out;
  const Json* g = google_section(cfg);
  if (!g) return out;
  auto a = g->find("accounts");
  if (a == g->end() || !a->is_array()) return out;
  for (const auto& v : *a) {
    if (!v.is_string() || util::trim(v.get<std::string>()).empty()) continue;
    const std::string s = v.get<std::string>();
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

// Lets an exception's text through only if it looks like a code word: at most 48 bytes of
// lower-case letters, digits and single underscores, starting with a letter and containing an
// underscore. "listing_incomplete" passes; "timeout" and "Not found" give the class name, which
// keeps free text out of stored status.
std::string _code_text(const std::string& text, const std::string& class_name) {
  const std::string t = util::trim(text);
  bool ok = !t.empty() && t.size() <= 48 && std::islower(static_cast<unsigned char>(t[0]));
  bool underscore = false, after_underscore = false;
  for (std::size_t i = 0; ok && i < t.size(); ++i) {
    const char c = t[i];
    if (c == '_') {
      // after_underscore still describes the previous character here, so this refuses a double
      // underscore as well as a trailing one.
      if (after_underscore || i + 1 == t.size()) ok = false;
      underscore = after_underscore = true;
    } else if (std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c))) {
      after_underscore = false;
    } else {
      ok = false;
    }
  }
  return ok && underscore ? t : class_name;
}

std::string _class_name(const std::exception& e) {
  std::string name = typeid(e).name();
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter. If it fails, the
  // mangled name is used.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  if (status == 0 && d) name = d.get();
  if (const auto c = name.rfind("::"); c != std::string::npos) name = name.substr(c + 2);
  return name;
}

std::string _code(const std::exception& e) { return _code_text(e.what(), _class_name(e)); }

// Gives the time as text, or nothing if it cannot be read. A dateTime key takes precedence: when
// it is present but invalid the result is empty, with no fallback to date.
std::optional<std::string> _when(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  if (auto dt = value.find("dateTime"); dt != value.end()) {
    if (!dt->is_string()) return std::nullopt;
    const std::string t = util::trim(dt->get<std::string>());
    if (is_wall_time(t)) {
      const std::string zone = util::trim(util::text_of(value, "timeZone"));
      // Without a known zone the wall time goes back bare, with no offset.
      if (zone.empty() || !util::zone_exists(zone)) return t;
      const int y = std::stoi(t.substr(0, 4));
      const unsigned mo = std::stoi(t.substr(5, 2)), d = std::stoi(t.substr(8, 2));
      const date::local_seconds wall = date::local_days{date::year{y} / date::month{mo} / date::day{d}} +
                                       std::chrono::hours(std::stoi(t.substr(11, 2))) +
                                       std::chrono::minutes(std::stoi(t.substr(14, 2))) +
                                       std::chrono::seconds(std::stoi(t.substr(17, 2)));
      try {
        // get_info does not throw on a local time that occurs twice or not at all, and first is
        // the offset in force before the change. In Berlin 2026-10-25T02:30:00 gets +02:00, and
        // 2026-03-29T02:30:00, which the clocks skip, gets +01:00.
        const date::local_info info = date::locate_zone(zone)->get_info(wall);
        return t + offset_text(info.first.offset);
      } catch (const std::exception&) {
        return t;
      }
    }
    // Text with its own offset needs at least one character after the 19 of the wall time, as in a
    // final Z. It is returned as it stands, not converted to UTC.
    if (t.size() < 20 || !is_wall_time(t.substr(0, 19)) || !util::parse_iso_instant(t, false)) return std::nullopt;
    return t;
  }
  if (auto d = value.find("date"); d != value.end()) {
    if (!d->is_string()) return std::nullopt;
    const std::string t = util::trim(d->get<std::string>());
    if (!is_date(t)) return std::nullopt;
    return t;
  }
  return std::nullopt;
}

// Leaves out the account holder, rooms and other resources, and those who declined. The result is
// sorted, so it does not depend on the order in which attendees arrive.
std::vector<Guest> _guests(const Json& attendees) {
  std::vector<Guest> out;
  if (!attendees.is_array()) return out;
  for (const auto& a : attendees) {
    if (!a.is_object() || flag_of(a, "self") || flag_of(a, "resource")) continue;
    if (util::text_of(a, "responseStatus") == "declined") continue;
    Guest g;
    g.email = util::ascii_lower(util::trim(util::text_of(a, "email")));
    std::string name;
    bool space = false;
    for (char c : util::trim(util::text_of(a, "displayName"))) {
      if (std::isspace(static_cast<unsigned char>(c))) {
        space = true;
        continue;
      }
      // A run of white space becomes one blank, written only when another character follows, so
      // "Anna   Berg" becomes "Anna Berg".
      if (space && !name.empty()) name += ' ';
      space = false;
      name += c;
    }
    g.name = name;
    if (!g.email.empty() || !g.name.empty()) out.push_back(std::move(g));
  }
  std::sort(out.begin(), out.end(),
            [](const Guest& a, const Guest& b) { return std::tie(a.email, a.name) < std::tie(b.email, b.name); });
  return out;
}

// Turns one item into a row, or into nothing when it is not to be mirrored: cancelled, carrying
// the plan marker, a working location, declined by the account holder, or without a usable id or
// start.
std::optional<RawOccurrence> to_raw(const Json& item, const std::string& calendar_name) {
  if (!item.is_object() || util::text_of(item, "status") == "cancelled") return std::nullopt;
  if (auto ext = item.find("extendedProperties"); ext != item.end() && ext->is_object())
    if (auto priv = ext->find("private"); priv != ext->end() && priv->is_object())
      if (util::text_of(*priv, PLAN_MARKER) == "1") return std::nullopt;
  if (util::text_of(item, "eventType") == "workingLocation") return std::nullopt;
  if (auto att = item.find("attendees"); att != item.end() && att->is_array())
    for (const auto& a : *att)
      if (flag_of(a, "self")) {
        if (util::text_of(a, "responseStatus") == "declined") return std::nullopt;
        break;
      }
  // Occurrences of a repeating entry share recurringEventId; a single entry has only its own id.
  std::string series = util::trim(util::text_of(item, "recurringEventId"));
  if (series.empty()) series = util::trim(util::text_of(item, "id"));
  if (series.empty()) return std::nullopt;
  const auto start = _when(item.contains("start") ? item["start"] : Json());
  if (!start) return std::nullopt;
  std::optional<std::string> end;
  // An absent or null end is accepted and left empty, but an end that is present and unreadable
  // drops the whole item.
  if (item.contains("end") && !item["end"].is_null()) {
    end = _when(item["end"]);
    if (!end) return std::nullopt;
  }
  RawOccurrence raw;
  // The series id is the same for every occurrence, so the start is added to tell them apart. An
  // entry that moves to another time therefore gets a new uid.
  raw.uid = series + GOOGLE_UID_SUFFIX + ":" + *start;
  raw.summary = util::text_of(item, "summary");
  raw.location = util::text_of(item, "location");
  raw.description = util::text_of(item, "description");
  raw.start = *start;
  raw.end = end;
  raw.calendar_name = calendar_name;
  raw.provenance = PROVENANCE;
  raw.guests = _guests(item.contains("attendees") ? item["attendees"] : Json());
  return raw;
}

namespace {

// One read of every signed-in account's calendars: what was read, what
// failed and why, and the entries to mirror.
struct cg_Sync {
  // These four are references, so the functions and window texts must outlive the struct.
  // sync_calendar fills the first six members by position, which fixes their order.
  const ListCalendars& calendars_of;
  const ListEvents& events_of;
  const std::string& tmin;
  const std::string& tmax;
  std::set<std::string> plan{};
  std::set<std::string> elsewhere{};
  std::set<std::string> account_keys{};

  std::vector<std::string> errors{};
  std::map<std::string, std::string> unlisted{};                 // account -> code word
  std::map<std::string, std::vector<std::string>> read_names{};  // account -> names read this time
  // ids maps a calendar name to its id, summaries an id to its display name. In both, the first
  // calendar seen wins.
  Json ids = Json::object(), summaries = Json::object();
  std::set<std::string> seen{};
  // results is a sorted map, so this list keeps the order in which calendars were first reported.
  std::vector<std::string> result_order{};
  std::map<std::string, std::optional<std::string>> results{};
  std::map<std::string, std::string> classes{};
  // Both sets hold names, and two calendars can share one. A failure removes the name from synced,
  // and a later success does not put it back.
  std::set<std::string> synced{}, failed{};
  std::vector<RawOccurrence> rows{};

  void result(const std::string& name, const std::optional<std::string>& reason) {
    if (!results.count(name)) result_order.push_back(name);
    results[name] = reason;
  }

  void read_account(const std::string& account) {
    std::vector<google_reader::Entry> listed;
    try {
      listed = calendars_of(account);
    } catch (const google_reader::PermissionUnavailable&) {
      // Without permission to list, the primary calendar is still tried. The account does not
      // enter unlisted and so counts as listed.
      listed = {google_reader::Entry{"primary", "", account, false}};
    } catch (const std::exception& e) {
      const std::string code = _code(e);
      unlisted[account] = code;
      errors.push_back("google account '" + account + "': calendars could not be listed (" + code + ")");
      return;
    }
    read_names[account];
    for (const auto& c : listed) read_calendar(account, c);
  }

  void read_calendar(const std::string& account, const google_reader::Entry& c) {
    const std::string id = util::trim(c.id);
    std::string name = util::trim(c.summary);
    if (name.empty()) name = util::trim(c.name);
    if (name.empty()) name = id;
    if (id.empty() || name.empty()) return;
    // Recorded before the exclusions below, so calendars that are skipped can still be looked up
    // by name.
    if (!ids.contains(name)) ids[name] = id;
    if (!util::trim(c.name).empty() && !ids.contains(util::trim(c.name))) ids[util::trim(c.name)] = id;
    if (!summaries.contains(id)) summaries[id] = name;
    // A main calendar is read even if the plan settings name it, but it is still skipped when
    // another feed serves that name.
    const bool main = c.primary || id == "primary" || account_keys.count(util::ascii_lower(id));
    if (!main && (plan.count(id) || plan.count(name) || (!util::trim(c.name).empty() && plan.count(util::trim(c.name)))))
      return;
    if (elsewhere.count(name)) return;
    // "primary" is an alias that every account has, so the lower-cased account name stands in for
    // it. The same calendar listed again under that id, perhaps through another account, is then
    // read only once.
    const std::string key = id == "primary" ? util::ascii_lower(account) : id;
    if (!seen.insert(key).second) return;
    // Added before the fetch, so a calendar that fails below still belongs to its account in the
    // stored record.
    read_names[account].push_back(name);
    try {
      auto [items, complete] = events_of(account, id, tmin, tmax);
      // Caught by the handler below, so a truncated listing is treated like a failed fetch and
      // none of its items become rows.
      if (!complete) throw Incomplete();
      if (!failed.count(name)) {
        synced.insert(name);
        if (!results.count(name)) result(name, std::nullopt);
      }
      if (items.is_array())
        for (const auto& item : items)
          if (auto raw = to_raw(item, name)) {
            raw->shared = c.shared;
            rows.push_back(std::move(*raw));
          }
    } catch (const std::exception& e) {
      const std::string code = _code(e);
      failed.insert(name);
      synced.erase(name);
      result(name, std::string("fetch_failed"));
      classes[name] = code;
      errors.push_back("google calendar '" + name + "': could not be read (" + code + ")");
    }
  }

  // An account that could not be listed fails every calendar it was last known to have.
  void fail_unlisted(const Json& recorded) {
    for (const auto& [account, code] : unlisted) {
      std::vector<std::string> names;
      if (auto it = recorded.find(account); it != recorded.end() && it->is_array())
        for (const auto& n : *it)
          if (n.is_string() && !n.get<std::string>().empty()) names.push_back(n.get<std::string>());
      // With no names on record, the account itself stands in, so the failure still shows in the
      // feed status.
      if (names.empty()) names.push_back(account);
      for (const auto& n : names) {
        // A calendar that already has a result through another account keeps it.
        if (results.count(n)) continue;
        result(n, std::string("transport_failed"));
        classes[n] = code;
      }
    }
  }

  // Each account's calendar names: those read now, or the last known ones where listing failed.
  Json names_by_account(const std::vector<std::string>& signed_in, const Json& recorded) {
    Json by_account = Json::object();
    for (const auto& account : signed_in) {
      if (unlisted.count(account)) {
        // Keeps the last known names, so that a further listing failure on the next run can still
        // be pinned on those calendars.
        by_account[account] = recorded.contains(account) && recorded[account].is_array() ? recorded[account] : Json::array();
      } else {
        Json names = Json::array();
        for (const auto& n : read_names[account]) names.push_back(n);
        by_account[account] = names;
      }
    }
    return by_account;
  }
};

}  // namespace

// Returns the count from mirror_window, or 0 if collecting is not allowed or no account is
// configured. It throws ConnectorError when there were errors and no calendar could be read; a
// partial failure only leaves its text in the heartbeat.
long long sync_calendar(store::Db& con, const Json& cfg, const util::Clock& clock, const ListCalendars& list_calendars,
                        const ListEvents& list_events, int window_days) {
  const std::vector<std::string> signed_in = accounts(cfg);
  if (!collect_allowed(con) || signed_in.empty()) return 0;
  const util::Instant now = clock.now();
  const util::Instant start = now - std::chrono::hours(lookback_hours(cfg));
  // The window runs in steps of 24 hours from now, not from local midnight: 7 days ahead is 168
  // hours, and the default look-back is 72.
  const util::Instant end = now + std::chrono::hours(24) * window_days;
  const std::string tmin = util::iso_utc(start), tmax = util::iso_utc(end), now_text = util::iso_utc(now);

  // An empty function selects the real reader. The lambdas capture by reference, which works
  // because they are used only during this call.
  const ListCalendars calendars_of = list_calendars ? list_calendars : ListCalendars([&](const std::string& account) {
    return google_reader::list_calendars(con, cfg, clock, account).calendars;
  });
  const ListEvents events_of = list_events ? list_events
                                           : ListEvents([&](const std::string& account, const std::string& id,
                                                            const std::string& lo, const std::string& hi) {
                                               return google_reader::list_events(con, cfg, clock, id, lo, hi, account);
                                             });

  cg_Sync sync{calendars_of, events_of, tmin, tmax, plan_keys(cfg), served_elsewhere(cfg)};
  for (const auto& a : signed_in) sync.account_keys.insert(util::ascii_lower(util::trim(a)));
  for (const auto& account : signed_in) sync.read_account(account);

  const Json recorded = kv_object(con, ACCOUNTS_KEY);
  // Has to follow the reading of all accounts, so that a calendar reached through a working
  // account is not marked as failed.
  sync.fail_unlisted(recorded);

  std::vector<std::string> mirrored;
  for (const auto& n : sync.synced)
    if (!sync.failed.count(n)) mirrored.push_back(n);

  feed_status::Results ordered;
  for (const auto& n : sync.result_order) ordered.emplace_back(n, sync.results[n]);
  feed_status::record(con, "google", ordered, now_text, sync.classes);

  const bool all_listed = sync.unlisted.empty();
  // SQLite does not nest BEGIN, so a transaction that is already open is joined.
  if (!con.in_transaction()) con.begin_immediate();
  store::kv_set(con, ACCOUNTS_KEY, util::canonical_json(sync.names_by_account(signed_in, recorded)));
  // If an account could not be listed, these maps would lack its calendars, so the previous ones
  // stay.
  if (all_listed) {
    store::kv_set(con, IDS_KEY, util::canonical_json(sync.ids));
    store::kv_set(con, SUMMARIES_KEY, util::canonical_json(sync.summaries));
  }
  const auto& errors = sync.errors;
  if (!errors.empty() && mirrored.empty()) {
    context::heartbeats::failure(con, HEARTBEAT, cut(joined(errors), 500));
    // Committed before the throw, so the failure heartbeat and the account names survive it. The
    // mirrored events have not been touched at this point.
    con.commit();
    throw ConnectorError("google calendar fetch failed: " + joined(errors));
  }
  std::set<std::string> scope(mirrored.begin(), mirrored.end());
  // Calendars with stored events that this run neither read nor failed to read join the scope
  // without any rows, for example one that has left the listing. This needs a complete listing,
  // since otherwise a calendar may be absent only because its account failed.
  if (all_listed) {
    for (const auto& r : con.query(
             "SELECT DISTINCT json_extract(payload, '$.calendar') AS name FROM events "
             "WHERE source = 'calendar' AND json_valid(payload) AND json_extract(payload, '$.provider') = 'google'")) {
      const std::string n = r.opt_text("name").value_or("");
      if (!n.empty() && !sync.synced.count(n) && !sync.failed.count(n)) scope.insert(n);
    }
  }
  const long long count = mirror_window(con, std::vector<std::string>(scope.begin(), scope.end()), start, end,
                                        sync.rows, read_calendar_settings(cfg).zone, PROVIDER);
  context::heartbeats::run(con, HEARTBEAT, now_text,
                           errors.empty() ? std::nullopt : std::optional<std::string>(cut(joined(errors), 500)));
  // Written only on this path, so a run that throws leaves the previous time in place.
  store::kv_set(con, LAST_READ_KEY, now_text);
  con.commit();
  return count;
}

// Runs the sync until it has once succeeded for the present list of accounts. The stored record
// holds that list, the time of the attempt and whether it finished.
long long first_read(store::Db& con, const Json& cfg, const util::Clock& clock, const ListCalendars& list_calendars,
                     const ListEvents& list_events) {
  const std::vector<std::string> signed_in = accounts(cfg);
  if (signed_in.empty() || !collect_allowed(con)) return 0;
  if (!modules::scope::gate(con, clock, "calendar")) return 0;
  Json wanted = Json::array();
  for (const auto& a : signed_in) wanted.push_back(a);
  const util::Instant now = clock.now();
  if (const auto text = store::kv_get(con, FIRST_READ_KEY)) {
    const Json rec = Json::parse(*text, nullptr, false);
    // Arrays compare by order as well, so adding, removing or rearranging accounts makes the old
    // record void and a new first read begins.
    if (rec.is_object() && rec.contains("accounts") && rec["accounts"] == wanted) {
      if (flag_of(rec, "ok")) return 0;
      // An unfinished attempt holds off the next for 60 seconds: after one at 12:00:00, a call at
      // 12:00:40 returns 0 and one at 12:01:00 reads again. If the clock has gone back behind the
      // stored time, the wait does not apply.
      if (const auto at = util::parse_iso_instant(util::text_of(rec, "at"), true);
          at && now - *at < std::chrono::seconds(60) && now >= *at)
        return 0;
    }
  }
  auto write = [&](bool ok) {
    store::kv_set(con, FIRST_READ_KEY,
                  util::readable_json(Json{{"accounts", wanted}, {"at", util::iso_utc(now)}, {"ok", ok}}));
    con.commit();
  };
  // Committed before the sync, so if that throws, the record remains with ok false and the wait
  // above takes effect.
  write(false);
  const long long n = sync_calendar(con, cfg, clock, list_calendars, list_events);
  // Reached only when the sync returned without throwing; from then on calls with the same
  // accounts return 0.
  write(true);
  return n;
}

}  // namespace kavio::calendar::calendar_google
