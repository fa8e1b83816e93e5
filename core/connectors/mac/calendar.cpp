#include "connectors/mac/calendar.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "connectors/mac/imessage.hpp"
#include "connectors/mac/snapshot.hpp"
#include "util/seams.hpp"

namespace kavio::connectors::mac::calendar {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

Mirror& installed_mirror() {
  static Mirror mirror;
  return mirror;
}

std::optional<EventKitBridge>& installed_bridge() {
  static std::optional<EventKitBridge> bridge;
  return bridge;
}

const std::vector<std::string>& STORE_CANDIDATES() {
  static const std::vector<std::string> c = {"Library/Group Containers/group.com.apple.calendar/Calendar.sqlitedb",
                                             "Library/Calendars/Calendar.sqlitedb"};
  return c;
}

// The mirrored rows of provider mac, as SQL over their payload.
constexpr const char* MAC_ROWS =
    " FROM events WHERE source = 'calendar' AND json_valid(payload) AND json_extract(payload, '$.provider') = 'mac'";

std::optional<double> number_of(const store::Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v)) return std::isfinite(*d) ? std::optional<double>(*d) : std::nullopt;
  return std::nullopt;
}

std::optional<double> number_at(const store::Row& row, std::string_view name) {
  const store::Value* v = row.find(name);
  return v ? number_of(*v) : std::nullopt;
}

std::string text_at(const store::Row& row, std::string_view name) {
  const store::Value* v = row.find(name);
  if (!v) return "";
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(v)) return std::to_string(*i);
  return "";
}

util::Instant from_apple(double seconds) {
  return util::Instant{std::chrono::seconds(imessage::APPLE_EPOCH)} +
         std::chrono::microseconds(static_cast<std::int64_t>(std::floor(seconds * 1e6)));
}

double to_apple(util::Instant t) {
  return std::chrono::duration<double>(t - util::Instant{std::chrono::seconds(imessage::APPLE_EPOCH)}).count();
}

std::string date_text(std::chrono::sys_days d) {
  const std::chrono::year_month_day ymd{d};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// A stored time as raw text: a date for an all-day item, a wall time for a
// floating one, else a UTC instant. None when the stored value is no number
// or lies outside any representable year.
std::optional<std::string> stored_time(const std::optional<double>& seconds, bool all_day, bool floating) {
  if (!seconds || std::fabs(*seconds) > 1e11) return std::nullopt;
  const std::string iso = util::iso_utc(from_apple(*seconds));   // YYYY-MM-DDTHH:MM:SSZ
  if (all_day) return iso.substr(0, 10);
  if (floating) return iso.substr(0, 19);
  return iso.substr(0, 19) + "+00:00";
}

std::string local_date(util::Instant t, const std::string& zone) {
  const util::LocalTime lt = util::to_local(t, zone);
  return date_text(std::chrono::sys_days{std::chrono::floor<std::chrono::days>(lt.wall).time_since_epoch()});
}

std::vector<RawEvent> kit_events(const EventKitBridge& bridge, util::Instant start, util::Instant end,
                                 const std::string& tz, const Record& record, const util::Clock& clock) {
  const std::string outcome = access::authorize(bridge.access, clock, true);
  if (record) record(outcome);
  if (outcome != "granted") throw PermissionFailure("calendar access " + outcome);
  std::vector<RawEvent> out;
  if (!bridge.events) return out;
  for (const KitEvent& e : bridge.events(start, end)) {
    const std::string id = !e.external_id.empty() ? e.external_id : e.event_id;
    if (id.empty()) continue;
    RawEvent r;
    r.uid = id + "@" + util::iso_utc(e.start);
    r.calendar_name = e.calendar_title.empty() ? "Calendar" : e.calendar_title;
    r.summary = e.title;
    r.location = e.location;
    if (e.all_day) {
      r.start = local_date(e.start, tz);
      if (e.end) r.end = local_date(*e.end, tz);
    } else {
      r.start = util::iso_utc(e.start).substr(0, 19) + "+00:00";
      if (e.end) r.end = util::iso_utc(*e.end).substr(0, 19) + "+00:00";
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

void set_mirror(Mirror mirror) { installed_mirror() = std::move(mirror); }
KAVIO_SEAM("connectors.mac.calendar.mirror", installed_mirror());
void set_eventkit_bridge(std::optional<EventKitBridge> bridge) { installed_bridge() = std::move(bridge); }
bool eventkit_available() { return installed_bridge().has_value(); }

std::optional<fs::path> store_path(const fs::path& home) {
  for (const auto& rel : STORE_CANDIDATES()) {
    const fs::path p = home / rel;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode)) return p;
    } else if (errno == EACCES || errno == EPERM) {
      return p;
    }
  }
  return std::nullopt;
}

std::vector<RawEvent> _store_events(store::Db& db, util::Instant window_start, util::Instant window_end) {
  using snapshot::columns;
  using snapshot::has;
  const auto item = columns(db, "CalendarItem");
  if (item.empty()) throw DatabaseFailure("no CalendarItem table");
  std::string identity = "ROWID";
  for (const char* c : {"unique_identifier", "UUID", "external_id"})
    if (has(item, c)) {
      identity = c;
      break;
    }
  // Column names come from these lists, never from the store.
  std::string sql = "SELECT ROWID AS item_rowid, " + identity + " AS identity";
  for (const char* c : {"summary", "start_date", "end_date", "all_day", "start_tz", "calendar_id", "location_id"})
    sql += has(item, c) ? std::string(", ") + c : std::string(", NULL AS ") + c;
  sql += " FROM CalendarItem ORDER BY ROWID";
  const std::vector<store::Row> items = db.query(sql);

  std::map<std::int64_t, std::string> calendars, locations;
  if (has(item, "calendar_id") && has(columns(db, "Calendar"), "title"))
    for (const auto& r : db.query("SELECT ROWID AS id, title FROM Calendar"))
      if (!r.is_null("title")) calendars[r.get_int("id")] = text_at(r, "title");
  if (has(item, "location_id") && has(columns(db, "Location"), "title"))
    for (const auto& r : db.query("SELECT ROWID AS id, title FROM Location"))
      if (!r.is_null("title")) locations[r.get_int("id")] = text_at(r, "title");

  struct Taken {
    const store::Row* item;
    double start;
    std::optional<double> end;
  };
  std::vector<Taken> taken;
  std::set<std::int64_t> with_occurrence;
  const double ws = to_apple(window_start), we = to_apple(window_end);
  const auto occ = columns(db, "OccurrenceCache");
  if (has(occ, "event_id") && has(occ, "occurrence_date")) {
    std::map<std::int64_t, const store::Row*> by_id;
    for (const auto& r : items) by_id[r.get_int("item_rowid")] = &r;
    const bool start_col = has(occ, "occurrence_start_date"), end_col = has(occ, "occurrence_end_date");
    std::string q = "SELECT event_id, occurrence_date";
    q += start_col ? ", occurrence_start_date" : ", NULL AS occurrence_start_date";
    q += end_col ? ", occurrence_end_date" : ", NULL AS occurrence_end_date";
    q += " FROM OccurrenceCache ORDER BY ROWID";
    for (const auto& o : db.query(q)) {
      const auto id = number_at(o, "event_id");
      if (!id) continue;
      const auto it = by_id.find(static_cast<std::int64_t>(*id));
      if (it == by_id.end()) continue;
      std::optional<double> start = number_at(o, "occurrence_start_date");
      if (!start) start = number_at(o, "occurrence_date");
      if (!start || *start < ws || *start >= we) continue;
      std::optional<double> end;
      if (end_col) {
        end = number_at(o, "occurrence_end_date");
      } else {
        const auto s = number_at(*it->second, "start_date"), e = number_at(*it->second, "end_date");
        if (s && e) end = *start + (*e - *s);
      }
      taken.push_back({it->second, *start, end});
      with_occurrence.insert(it->first);
    }
  }
  for (const auto& r : items) {
    if (with_occurrence.count(r.get_int("item_rowid"))) continue;
    const auto s = number_at(r, "start_date");
    if (!s) continue;
    const auto e = number_at(r, "end_date");
    if (*s < we && e.value_or(*s) >= ws) taken.push_back({&r, *s, e});
  }

  std::vector<RawEvent> out;
  std::map<std::pair<std::int64_t, std::string>, std::size_t> seen;
  for (const Taken& t : taken) {
    const store::Row& r = *t.item;
    const bool all_day = number_at(r, "all_day").value_or(0) != 0;
    const bool floating = text_at(r, "start_tz") == FLOATING_ZONE;
    const auto start = stored_time(t.start, all_day, floating);
    if (!start) continue;
    RawEvent e;
    std::string ident = text_at(r, "identity");
    if (ident.empty()) ident = std::to_string(r.get_int("item_rowid"));
    char secs[32];
    std::snprintf(secs, sizeof secs, "%lld", static_cast<long long>(std::trunc(t.start)));
    e.uid = ident + "@" + secs;
    if (auto cal = number_at(r, "calendar_id"))
      if (auto it = calendars.find(static_cast<std::int64_t>(*cal)); it != calendars.end()) e.calendar_name = it->second;
    if (e.calendar_name.empty()) e.calendar_name = "Calendar";
    e.summary = text_at(r, "summary");
    if (auto loc = number_at(r, "location_id"))
      if (auto it = locations.find(static_cast<std::int64_t>(*loc)); it != locations.end()) e.location = it->second;
    e.start = *start;
    e.end = stored_time(t.end, all_day, floating);
    const std::pair<std::int64_t, std::string> key{r.get_int("item_rowid"), e.start};
    if (auto it = seen.find(key); it != seen.end()) {
      out[it->second] = std::move(e);   // a later duplicate replaces an earlier one
    } else {
      seen.emplace(key, out.size());
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::vector<RawEvent> read_events(util::Instant window_start, util::Instant window_end, const std::string& tz,
                                  const std::optional<fs::path>& home, const Record& record,
                                  std::optional<bool> use_eventkit, const util::Clock* clock) {
  const bool kit = use_eventkit.value_or(eventkit_available());
  if (kit && installed_bridge())
    return kit_events(*installed_bridge(), window_start, window_end, tz, record, util::clock_or_system(clock));
  const auto path = store_path(access::home_or_default(home));
  if (!path) throw NotFound("no Calendar store on this Mac");
  auto copy = snapshot::opened_copy(*path);
  return _store_events(copy->db(), window_start, window_end);
}

long long sync(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const std::optional<fs::path>& home,
               const Reader& reader) {
  std::string zone = "UTC";
  if (cfg.is_object() && cfg.contains("timezone") && cfg["timezone"].is_string() &&
      !cfg["timezone"].get<std::string>().empty())
    zone = cfg["timezone"].get<std::string>();
  const util::Instant now = clock.now();
  const util::Instant start = now - std::chrono::hours(24 * WINDOW_DAYS_BEFORE);
  const util::Instant end = now + std::chrono::hours(24 * WINDOW_DAYS_AFTER);
  // The outcome is committed on its own: a refusal fails this reader, and the
  // caller's rollback of the failed read must not take the record with it.
  const Record record = [&](const std::string& outcome) {
    store::Tx tx(con);
    store::kv_set(con, ACCESS_KEY, outcome + " " + util::iso_utc(clock.now()));
    tx.commit();
  };
  const std::vector<RawEvent> events = reader ? reader(start, end) : read_events(start, end, zone, home, record, std::nullopt, &clock);

  // A calendar that emptied or vanished on the Mac is reconciled too.
  std::vector<std::string> names;
  std::set<std::string> named;
  for (const auto& e : events)
    if (named.insert(e.calendar_name).second) names.push_back(e.calendar_name);
  for (const auto& r : con.query(std::string("SELECT DISTINCT json_extract(payload, '$.calendar') AS name") + MAC_ROWS +
                                 " ORDER BY name")) {
    const std::string n = text_at(r, "name");
    if (named.insert(n).second) names.push_back(n);
  }
  const Mirror& mirror = installed_mirror();
  if (!mirror) throw std::logic_error("calendar mirror not installed");
  const long long held = mirror(con, names, start, end, events, zone);
  con.commit();
  return held;
}

long long count(store::Db& con) { return con.scalar_int(std::string("SELECT COUNT(*)") + MAC_ROWS).value_or(0); }

}  // namespace kavio::connectors::mac::calendar
