/*
 * Builds the JSON for a day, week or month page from stored plan entries and mirrored calendar
 * events. view settles the dates, collects both kinds of entry into one list, sorts it once by
 * start and cuts it into days, and _overlaps then sets entries that share time side by side. The
 * window and the day bounds are instants, while minutes and texts are wall-clock values in the
 * configured zone. The sort has to come before the cutting, which stops at the first entry past
 * the day. Names of hidden calendars are still collected, so the page can list them as not
 * visible.
 */
#include "calendar/calendar_view.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "calendar/calendar_caldav.hpp"
#include "calendar/calendar_google.hpp"
#include "calendar/feed_status.hpp"
#include "calendar/occurrences.hpp"
#include "context/heartbeats.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/hash_mix.hpp"
#include "util/json_values.hpp"
#include "util/text.hpp"

namespace kavio::calendar::calendar_view {

namespace {

using namespace std::chrono;
using util::Instant;

constexpr std::array<const char*, 12> MONTH_NAMES = {"January", "February", "March",     "April",   "May",      "June",
                                                     "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<const char*, 12> MONTH_ABBR = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Starts with Sunday because it is indexed by weekday::c_encoding, where Sunday is 0.
constexpr std::array<const char*, 7> WEEKDAY_ABBR = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* DASH = "\xe2\x80\x93";

// A month page writes these for every entry; printf is most of their cost.
std::string two(long v) {
  // Outside 0 to 99 the slower path pads but does not cut: 123 stays "123".
  if (v >= 0 && v < 100) return {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
  char b[24];
  std::snprintf(b, sizeof b, "%02ld", v);
  return b;
}

std::string date_text(year_month_day d) {
  const int y = static_cast<int>(d.year());
  const unsigned m = static_cast<unsigned>(d.month()), day = static_cast<unsigned>(d.day());
  if (y >= 0 && y <= 9999 && m <= 99 && day <= 99) {
    // Starts as ten dashes and overwrites the digits, so positions 4 and 7 remain as separators.
    std::string t(10, '-');
    t[0] = static_cast<char>('0' + y / 1000);
    t[1] = static_cast<char>('0' + y / 100 % 10);
    t[2] = static_cast<char>('0' + y / 10 % 10);
    t[3] = static_cast<char>('0' + y % 10);
    t[5] = static_cast<char>('0' + m / 10);
    t[6] = static_cast<char>('0' + m % 10);
    t[8] = static_cast<char>('0' + day / 10);
    t[9] = static_cast<char>('0' + day % 10);
    return t;
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", y, m, day);
  return buf;
}

// The shape is checked before std::stoi, which alone would accept a sign or leading spaces and
// throw on letters. A well-shaped date that does not exist, such as 2026-02-30, is turned down by
// ok().
std::optional<year_month_day> read_date(const std::string& t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
  const year_month_day d{year{std::stoi(t.substr(0, 4))}, month{static_cast<unsigned>(std::stoi(t.substr(5, 2)))},
                         day{static_cast<unsigned>(std::stoi(t.substr(8, 2)))}};
  if (!d.ok()) return std::nullopt;
  return d;
}

struct Local {
  local_days day;
  long minutes;   // since that day's midnight
};
// A member whose key the object cannot hold yet, placed last without the
// search for an equal key that operator[] makes (the object has room for it).
template <class V>
void append(Json& object, const char* key, V&& value) {
  using Members = std::vector<Json::object_t::value_type, Json::object_t::allocator_type>;
  // nlohmann's ordered map is a vector of pairs underneath, which the cast relies on. Nothing
  // looks for an equal key, so appending the same key twice would leave two members with it.
  static_cast<Members&>(object.get_ref<Json::object_t&>()).emplace_back(key, std::forward<V>(value));
}

// A page reads thousands of instants in one zone: one reader per page.
Local local_of(Instant t, util::ZoneReader& zone) {
  const auto l = zone.local(t);
  // Floor to the day keeps minutes within 0 to 1439, for times before 1970 too. They are
  // wall-clock minutes, not time elapsed: 09:00 is 540 even on a day that lost an hour.
  const auto d = floor<days>(l.wall);
  return {d, static_cast<long>(duration_cast<minutes>(l.wall - d).count())};
}

std::string wall_text(Instant t, util::ZoneReader& zone) {
  const Local l = local_of(t, zone);
  return date_text(year_month_day{l.day}) + "T" + two(l.minutes / 60) + ":" + two(l.minutes % 60);
}

std::string hour_minute(const Local& l) { return two(l.minutes / 60) + ":" + two(l.minutes % 60); }

// Alias restoring, once per distinct text of one page.
class Restorer {
 public:
  explicit Restorer(store::Db& con) : con_(con) {}
  // The reference stays valid while more texts are added, since an unordered_map does not move its
  // elements when it grows. cv_add_event_items relies on this: it holds a calendar name across
  // later calls.
  const std::string& operator()(const std::string& s) {
    auto it = memo_.find(s);
    // Text without "[[" is kept as it is, which spares the call that works through the store.
    if (it == memo_.end()) it = memo_.emplace(s, s.find("[[") == std::string::npos ? s : privacy::rehydrate(con_, s)).first;
    return it->second;
  }

 private:
  store::Db& con_;
  std::unordered_map<std::string, std::string> memo_;
};

// Both functions that fill items skip entries ending before they start, so end >= start holds
// here. The two texts stay empty until view sets them.
struct Item {
  std::string id, title, calendar, location, start_text, end_text;
  Instant start, end;
  bool all_day = false, plan = false;
};

std::string month_title(year_month_day d) {
  return std::string(MONTH_NAMES[static_cast<unsigned>(d.month()) - 1]) + " " + std::to_string(static_cast<int>(d.year()));
}

}  // namespace

// Takes the first 32 bits of the hash modulo 6, giving 0 to 5. The colour depends on nothing but
// the name, so it is the same in each run and needs no storing.
int colour(const std::string& name) {
  const std::string hex = util::sha256_hex(name).substr(0, 8);
  return static_cast<int>(std::stoul(hex, nullptr, 16) % 6);
}

// Tries the stored summaries first, then the labels stored with calendar ids, then the fixed
// fallback. Text that is not valid JSON parses to a discarded value, not an exception, and so
// falls through to the next source.
std::string plan_calendar_name(store::Db& con, const std::string& calendar_id) {
  if (auto text = store::kv_get(con, calendar_google::SUMMARIES_KEY)) {
    const Json m = Json::parse(*text, nullptr, false);
    if (m.is_object() && !util::text_of(m, calendar_id.c_str()).empty()) return util::text_of(m, calendar_id.c_str());
  }
  if (auto text = store::kv_get(con, calendar_google::IDS_KEY)) {
    const Json m = Json::parse(*text, nullptr, false);
    // Several labels may carry the same id. The smallest one wins, so the answer does not depend
    // on their order in the JSON. A label equal to the id is passed over, as it says no more than
    // the id does.
    std::optional<std::string> best;
    if (m.is_object())
      for (auto& [label, id] : m.items())
        if (id.is_string() && id.get<std::string>() == calendar_id && label != calendar_id && (!best || label < *best))
          best = label;
    if (best) return *best;
  }
  return PLAN_FALLBACK;
}

namespace {

// One live plan entry, every column read as it is stepped.
struct PlanRow {
  std::int64_t id = 0;
  std::string event_id, calendar_id, local_date, summary, start_at, end_at, origin;
  std::int64_t owner_held = 0;
};

// Visits the live plan entries (those overlapping [start, end) when both are
// given) in start order, without copying the whole result first.
template <class Visit>
void for_each_plan_row(store::Db& con, const std::optional<std::string>& start, const std::optional<std::string>& end,
                       Visit&& visit) {
  // A store without the table counts as having no plan entries; preparing the query would fail
  // there.
  if (!con.has_table("plan_calendar_events")) return;
  std::string sql =
      "SELECT id, event_id, calendar_id, local_date, block_id, origin, owner_held, summary, start_at, end_at "
      "FROM plan_calendar_events WHERE status = 'live'";
  // Half-open: an entry ending exactly at the window's start is out. With just one bound given,
  // neither is applied. The bounds are bound as texts, so they must be written in the format of
  // the stored times.
  if (start && end) sql += " AND start_at < ? AND end_at > ?";
  sql += " ORDER BY start_at, id";
  store::Stmt r = con.prepare(sql);
  // The first placeholder is compared with start_at, so it takes the window's end, and the second
  // takes its start.
  if (start && end) r.bind(1, *end).bind(2, *start);
  while (r.step()) {
    PlanRow row;
    // The numbers are positions in the SELECT list above and must change with it. Position 4,
    // block_id, is not read.
    row.id = r.get_int(0);
    row.event_id = r.get_text(1);
    row.calendar_id = r.get_text(2);
    row.local_date = r.get_text(3);
    row.summary = r.get_text(7);
    row.start_at = r.get_text(8);
    row.end_at = r.get_text(9);
    row.origin = r.get_text(5);
    row.owner_held = r.get_int(6);
    visit(std::move(row));
  }
}

}  // namespace

std::vector<Json> plan_rows(store::Db& con, const std::optional<std::string>& start, const std::optional<std::string>& end) {
  std::vector<Json> out;
  for_each_plan_row(con, start, end, [&](PlanRow row) {
    out.push_back(Json{{"id", row.id},
                       {"event_id", std::move(row.event_id)},
                       {"calendar_id", std::move(row.calendar_id)},
                       {"local_date", std::move(row.local_date)},
                       {"summary", std::move(row.summary)},
                       {"start_at", std::move(row.start_at)},
                       {"end_at", std::move(row.end_at)},
                       {"origin", std::move(row.origin)},
                       {"owner_held", row.owner_held}});
  });
  return out;
}

// Gives each timed entry a lane, its column, and lanes, the column count of its group. With
// 540–600, 570–630 and 600–660 the first takes lane 0 and the second lane 1. The third reuses lane
// 0, free from 600, yet stays in the group because that runs to 630, so all three get lanes = 2.
void _overlaps(Json& entries) {
  // Each entry's sort key read once; the sort compares them, not the objects.
  struct Key {
    int start = 0, end = 0;
    std::string id;
  };
  // Runs parallel to entries. Skipped entries keep a default key that is not looked at, as their
  // index does not enter order.
  std::vector<Key> keys(entries.size());
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Json& e = entries[i];
    if (e.value("all_day", false)) continue;
    keys[i] = {e.value("start_minute", 0), e.value("end_minute", 0), e.value("id", "")};
    // An entry that fills the day is treated like an all-day one and gets no lane; otherwise it
    // would join the whole day into one group.
    if (keys[i].start <= 0 && keys[i].end >= 1440) continue;
    order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Key &x = keys[a], &y = keys[b];
    // The ends are swapped between the two sides, so among equal starts the longer entry comes
    // first. The id settles full ties, which keeps the lanes the same from one page to the next.
    return std::tie(x.start, y.end, x.id) < std::tie(y.start, x.end, y.id);
  });
  std::vector<std::size_t> group;
  std::vector<int> lane_ends;
  int group_end = -1;
  // The lane count is known only once the group is complete, so it is written to all members at
  // its end.
  auto close = [&] {
    for (std::size_t i : group) entries[i]["lanes"] = static_cast<int>(lane_ends.size());
    group.clear();
    lane_ends.clear();
  };
  for (std::size_t i : order) {
    const int s = keys[i].start, e = keys[i].end;
    // Touching is not overlapping: an entry that starts at 600 opens a new group after one that
    // ends at 600.
    if (!group.empty() && s >= group_end) close();
    if (group.empty()) group_end = e;
    std::size_t lane = lane_ends.size();
    // The lowest free lane is taken; a new one opens when all are still busy at s.
    for (std::size_t l = 0; l < lane_ends.size(); ++l)
      if (lane_ends[l] <= s) {
        lane = l;
        break;
      }
    if (lane == lane_ends.size()) lane_ends.push_back(e);
    else lane_ends[lane] = e;
    entries[i]["lane"] = static_cast<int>(lane);
    group.push_back(i);
    group_end = std::max(group_end, e);
  }
  // No later entry closes the last group, so without this call its members would lack lanes.
  close();
}

// Returns the text to show and the time of the last good sync, which is null when there is none or
// it cannot be read.
std::pair<std::string, Json> sync_line(store::Db& con, const util::Clock& clock) {
  const auto hb = context::heartbeats::get(con, HEARTBEAT);
  if (!hb) return {"Calendar sync has not been recorded yet.", Json()};
  const auto at = util::parse_iso_instant(hb->last_ok, true);
  if (!at) return {"Showing saved entries. Last sync time is unavailable.", Json()};
  const auto age = clock.now() - *at;
  // A recorded error asks for attention however recent the last good sync is.
  if (age > hours(24) || hb->last_error) return {"Showing saved entries. Calendar sync needs attention.", Json(hb->last_ok)};
  // Whole minutes, rounded down: 119 reads "119 minutes ago" and 120 reads "2 hours ago". Hours
  // start at two, so no singular is needed. A last sync slightly ahead of this clock gives a value
  // below 1 and reads "just now".
  const long m = static_cast<long>(duration_cast<minutes>(age).count());
  std::string line;
  if (m < 1) line = "Read just now";
  else if (m == 1) line = "Read 1 minute ago";
  else if (m < 120) line = "Read " + std::to_string(m) + " minutes ago";
  else line = "Read " + std::to_string(m / 60) + " hours ago";
  return {line, Json(hb->last_ok)};
}

namespace {

// The days a view shows, its title and the dates either side.
struct cv_Period {
  sys_days first;
  int count = 1;
  std::string title, previous, next;
};

// A mode other than day or week is laid out as a month, so view checks the word before calling
// this.
cv_Period cv_period(year_month_day target, const std::string& mode) {
  const sys_days t{target};
  const weekday wd{t};
  // Shifts the count so that Monday is 0 and Sunday 6. Tuesday 3 March 2026 has encoding 2, (2 +
  // 6) % 7 is 1, and one day back is Monday the 2nd.
  const sys_days monday = t - days{(wd.c_encoding() + 6) % 7};
  cv_Period p;
  p.first = t;
  if (mode == "day") {
    p.title = std::to_string(static_cast<unsigned>(target.day())) + " " + month_title(target);
    p.previous = date_text(year_month_day{t - days{1}});
    p.next = date_text(year_month_day{t + days{1}});
  } else if (mode == "week") {
    p.first = monday;
    p.count = 7;
    const year_month_day a{monday}, b{monday + days{6}};
    // The year is written once when both ends share it: the week from 30 March 2026 is titled with
    // March, a dash and "April 2026". A week across New Year names both years.
    if (a.month() == b.month() && a.year() == b.year()) p.title = month_title(a);
    else if (a.year() == b.year())
      p.title = std::string(MONTH_NAMES[static_cast<unsigned>(a.month()) - 1]) + " " + DASH + " " + month_title(b);
    else p.title = month_title(a) + " " + DASH + " " + month_title(b);
    p.previous = date_text(year_month_day{monday - days{7}});
    p.next = date_text(year_month_day{monday + days{7}});
  } else {
    const sys_days first_of{target.year() / target.month() / 1};
    p.first = first_of - days{(weekday{first_of}.c_encoding() + 6) % 7};
    // Six full weeks hold any month, since at most 6 leading days and 31 of its own make 37. March
    // 2026 starts on a Sunday, so its grid runs from 23 February to 5 April.
    p.count = 42;
    p.title = month_title(target);
    // Months are stepped from the 1st. One month back from 31 March would otherwise be 31
    // February, which is no date.
    const year_month_day prev_m{target.year() / target.month() / 1};
    p.previous = date_text(year_month_day{(prev_m.year() / prev_m.month() / 1) - months{1}});
    p.next = date_text(year_month_day{(prev_m.year() / prev_m.month() / 1) + months{1}});
  }
  return p;
}

// The entries in the window, and the calendar names seen on the way.
struct cv_Entries {
  // Plan names are kept apart from the others because cv_calendars gives them the plan's own
  // colour.
  std::vector<Item> items;
  std::set<std::string> known;
  std::set<std::string> plan_names;
};

void cv_add_plan_items(store::Db& con, Instant win_lo, Instant win_hi, const std::set<std::string>& hidden,
                       cv_Entries& out) {
  std::map<std::string, std::string> names;   // calendar id -> name, read once per page
  for_each_plan_row(con, util::iso_utc(win_lo), util::iso_utc(win_hi), [&](PlanRow p) {
    const auto s = util::parse_iso_instant(p.start_at, true), e = util::parse_iso_instant(p.end_at, true);
    // An entry with an unreadable time, or an end before its start, is passed over; one of zero
    // length stays.
    if (!s || !e || *e < *s) return;
    auto known = names.find(p.calendar_id);
    if (known == names.end()) known = names.emplace(p.calendar_id, plan_calendar_name(con, p.calendar_id)).first;
    const std::string& name = known->second;
    // Noted before the hidden test, so that a hidden calendar still appears in the page's list.
    out.plan_names.insert(name);
    if (hidden.count(name)) return;
    Item it;
    // The prefix keeps these ids apart from the "event:" ids made from mirrored rows.
    it.id = "plan:" + p.event_id;
    it.title = p.summary.empty() ? PLAN_FALLBACK : std::move(p.summary);
    it.calendar = name;
    it.start = *s;
    it.end = *e;
    it.plan = true;
    out.items.push_back(std::move(it));
  });
}

// Set keys for the page's de-duplication: a hash of their parts.
struct cv_PartsHash {
  static void mix(std::size_t& h, std::size_t v) { h = util::hash_mix(h, v); }
  // Equal hashes do no harm to the result: the set still compares the full keys, so two different
  // entries are not taken for one.
  std::size_t operator()(const std::pair<std::string, std::string>& k) const {
    std::size_t h = std::hash<std::string>{}(k.first);
    mix(h, std::hash<std::string>{}(k.second));
    return h;
  }
  std::size_t operator()(const std::tuple<std::string, std::string, Instant, Instant, std::string>& k) const {
    std::size_t h = std::hash<std::string>{}(std::get<0>(k));
    mix(h, std::hash<std::string>{}(std::get<1>(k)));
    mix(h, std::hash<Instant::rep>{}(std::get<2>(k).time_since_epoch().count()));
    mix(h, std::hash<Instant::rep>{}(std::get<3>(k).time_since_epoch().count()));
    mix(h, std::hash<std::string>{}(std::get<4>(k)));
    return h;
  }
};

// The rows are read as they are stepped: each payload is parsed from the
// column's own text, not from a copy of the whole result.
void cv_add_event_items(store::Db& con, Restorer& restore, Instant win_lo, Instant win_hi,
                        const std::set<std::string>& hidden, cv_Entries& out) {
  const auto echoes = occurrences::plan_event_ids(con);
  std::unordered_set<std::pair<std::string, std::string>, cv_PartsHash> identities;
  std::unordered_set<std::tuple<std::string, std::string, Instant, Instant, std::string>, cv_PartsHash> shown;
  // Newest row first, so the first row met for a record is its latest state. The lower bound is
  // inclusive to keep a zero-length entry at the window's start. An entry that merely ends there
  // is read as well, and cv_day_events drops it.
  store::Stmt r = con.prepare("SELECT id, ts, ts_end, type, payload FROM events WHERE source = 'calendar' AND ts < ? "
                              "AND COALESCE(ts_end, ts) >= ? ORDER BY id DESC");
  r.bind(1, util::iso_utc(win_hi)).bind(2, util::iso_utc(win_lo));
  while (r.step()) {
    occurrences::EventRow row;
    row.id = r.get_int(0);
    row.ts = r.get_text(1);
    if (!r.is_null(2)) row.ts_end = r.get_text(2);
    // Stays empty for a null payload, which then fails to parse as an object, and the row is
    // skipped.
    std::string_view payload;
    if (!r.is_null(4)) {
      try {
        payload = r.text_view(4);
      } catch (const std::bad_variant_access&) {
        (void)r.get_text(4);   // a payload that is no text fails as a read of it always has
      }
    }
    const Json p = Json::parse(payload.begin(), payload.end(), nullptr, false);
    if (!p.is_object()) continue;
    if (!echoes.empty()) {
      // A plan entry seen through another transport: "<event id>[@google.com]:<start>".
      std::string sid = util::text_of(p, "source_record_id");
      sid = sid.substr(0, sid.find(':'));
      if (sid.size() > std::strlen(GOOGLE_UID_SUFFIX) &&
          sid.compare(sid.size() - std::strlen(GOOGLE_UID_SUFFIX), std::string::npos, GOOGLE_UID_SUFFIX) == 0)
        sid.resize(sid.size() - std::strlen(GOOGLE_UID_SUFFIX));
      if (!sid.empty() && echoes.count(sid)) continue;
    }
    const auto s = util::parse_iso_instant(row.ts, false);
    // Without an end the entry has zero length at its start.
    const auto e = util::parse_iso_instant(row.ts_end.value_or(row.ts), false);
    if (!s || !e || *e < *s) continue;
    std::string cal = util::text_of(p, "calendar");
    if (cal.empty()) cal = util::text_of(p, "calendar_name");
    if (cal.empty()) cal = "Calendar";
    const std::string& name = restore(cal);
    out.known.insert(name);
    std::string sid = util::text_of(p, "source_record_id");
    // A row without a source id uses its own row id, so such rows are not all merged into one.
    if (sid.empty()) sid = std::to_string(row.id);
    // The identity is claimed before the status tests on purpose of order: a cancelled latest row
    // uses it up, and an older live row of the same record cannot bring the entry back.
    if (!identities.emplace(cal, std::move(sid)).second) continue;
    const std::string st = util::ascii_lower(util::text_of(p, "status"));
    if (st == "cancelled" || st == "canceled" || st == "deleted") continue;
    // Null, false and 0 mean not deleted; any other value that is present removes the entry.
    if (p.contains("deleted") && !p["deleted"].is_null() && p["deleted"] != false && p["deleted"] != 0) continue;
    if (hidden.count(name)) continue;
    std::string title = restore(util::text_of(p, "summary"));
    if (title.empty()) title = r.is_null(3) ? std::string() : r.get_text(3);
    if (title.empty()) title = "Calendar entry";
    const std::string& location = restore(util::text_of(p, "location"));
    // A second test, on what the reader would see: the same calendar, title, times and place
    // appear once even when the record ids differ. It follows the status and hidden tests, so an
    // entry dropped there does not block a visible twin.
    if (!shown.emplace(name, title, *s, *e, location).second) continue;
    Item it;
    it.id = "event:" + std::to_string(row.id);
    it.title = std::move(title);
    it.calendar = name;
    it.location = location;
    it.start = *s;
    it.end = *e;
    it.all_day = p.value("all_day", false) == true;
    out.items.push_back(std::move(it));
  }
}

// A day's quarter-hour slots, each an hour long, for the form's defaults.
Json cv_slots(year_month_day d) {
  const std::string ds = date_text(d);
  Json slots = Json::array();
  for (int i = 0; i < 96; ++i) {
    const int m = i * 15, em = m + 60;
    // The last slots end on the next day: 23:15 is minute 1395, its end is 1455, and that is
    // written as 00:15 under the following date.
    const std::string end_date = em >= 1440 ? date_text(year_month_day{sys_days{d} + days{1}}) : ds;
    slots.push_back(Json{{"start", ds + "T" + two(m / 60) + ":" + two(m % 60)},
                         {"end", end_date + "T" + two((em % 1440) / 60) + ":" + two(em % 60)},
                         {"label", two(m / 60) + ":" + two(m % 60)}});
  }
  return slots;
}

// The day's entries, each cut to the day, its overlaps laid out. The items
// come sorted by start: none after the first that starts at the day's end
// or later is on the day.
Json cv_day_events(const std::vector<Item>& items, Instant lo, Instant hi, util::ZoneReader& zone,
                   std::map<std::string, int>& colour_memo) {
  auto colours = [&](const std::string& n) {
    auto c = colour_memo.find(n);
    if (c == colour_memo.end()) c = colour_memo.emplace(n, colour(n)).first;
    return c->second;
  };
  Json events = Json::array();
  for (const auto& it : items) {
    // Valid only because view has sorted the items by start.
    if (!(it.start < hi)) break;
    // An entry of zero length at midnight does not reach past lo, so the plain overlap test would
    // lose it. This flag keeps it on the day it starts.
    const bool zero = it.end == it.start;
    if (!(it.start < hi && (it.end > lo || (zero && it.start >= lo)))) continue;
    const Instant s = std::max(it.start, lo), e = std::min(it.end, hi);
    const Local ls = local_of(s, zone), le = local_of(e, zone);
    std::string when;
    // A timed entry that covers the whole day also reads "All day", such as the middle day of a
    // three-day trip. One from 22:00 to 01:00 ends at "24:00" on its first day and starts at 00:00
    // on the next, because s and e are already cut to the day.
    if (it.all_day || (it.start <= lo && it.end >= hi)) when = "All day";
    else if (zero) when = hour_minute(ls);   // s is its start
    else if (it.end >= hi) when = hour_minute(ls) + DASH + "24:00";
    else when = hour_minute(ls) + DASH + hour_minute(le);
    long start_minute = s == lo ? 0 : ls.minutes;
    // The day's end is 1440 here; its local time would be 00:00 and give 0.
    long end_minute = e == hi ? 1440 : le.minutes;
    // At least 15 minutes tall and never past midnight: an entry of zero length at 12:00 spans 720
    // to 735, and one at 23:50 spans 1430 to 1440. It also covers an end whose wall time is
    // earlier than the start because the clock went back in between.
    end_minute = std::min<long>(std::max(end_minute, start_minute + 15), 1440);
    Json entry = util::object_with_room(14);   // with the lane and lanes that _overlaps adds
    append(entry, "start_minute", start_minute);
    append(entry, "end_minute", end_minute);
    append(entry, "colour", it.plan ? PLAN_COLOUR : colours(it.calendar));
    append(entry, "id", it.id);
    append(entry, "title", it.title);
    append(entry, "when", std::move(when));
    append(entry, "calendar", it.calendar);
    append(entry, "all_day", it.all_day);
    // These two are the entry's full times, not the part cut to this day that the minutes
    // describe.
    append(entry, "start", it.start_text);
    append(entry, "end", it.end_text);
    append(entry, "location", it.location);
    events.push_back(std::move(entry));
  }
  // Runs once all entries are in, as a lane count depends on the whole day.
  _overlaps(events);
  return events;
}

// The calendars seen and the plan's, by name, whatever the case.
Json cv_calendars(const cv_Entries& entries, const std::set<std::string>& hidden) {
  std::map<std::string, Json> cals;
  for (const auto& n : entries.known) cals[n] = Json{{"name", n}, {"colour", colour(n)}, {"visible", !hidden.count(n)}};
  // A name already known from the events keeps its hashed colour; the plan adds just the names
  // that are new.
  for (const auto& n : entries.plan_names)
    if (!cals.count(n)) cals[n] = Json{{"name", n}, {"colour", PLAN_COLOUR}, {"visible", !hidden.count(n)}};
  std::vector<Json> cal_list;
  for (auto& [n, c] : cals) cal_list.push_back(c);
  // The map hands the names over in byte order, and a stable sort keeps that order for names that
  // differ only in case.
  std::stable_sort(cal_list.begin(), cal_list.end(),
                   [](const Json& a, const Json& b) { return util::ascii_lower(a["name"].get<std::string>()) < util::ascii_lower(b["name"].get<std::string>()); });
  Json calendars = Json::array();
  for (auto& c : cal_list) calendars.push_back(c);
  return calendars;
}

}  // namespace

// A bad date, year or mode throws ValueError before entries are read.
Json view(store::Db& con, const Json& cfg, const util::Clock& clock, const std::optional<std::string>& date,
          const std::string& mode, const std::set<std::string>& hidden) {
  const std::string zone = read_calendar_settings(cfg).zone;
  const Instant now = clock.now();
  util::ZoneReader reader(zone);
  // Today is a date in the configured zone: 23:30Z on 3 March is already 4 March in Berlin.
  const Local here = local_of(now, reader);
  const year_month_day today{here.day};
  year_month_day target = today;
  if (date) {
    const auto d = read_date(*date);
    if (!d) throw util::ValueError(DATE_MESSAGE);
    target = *d;
  }
  const int y = static_cast<int>(target.year());
  // Leaves a year of room at both ends, so that the neighbouring dates and the month grid stay
  // within years 1 to 9999.
  if (y < 2 || y > 9998) throw util::ValueError("Calendar date is outside the supported range");
  if (mode != "day" && mode != "week" && mode != "month") throw util::ValueError("Choose day, week or month");

  const cv_Period period_of = cv_period(target, mode);
  std::vector<year_month_day> period;
  for (int i = 0; i < period_of.count; ++i) period.emplace_back(period_of.first + days{i});
  // Bounds are asked for per local day and not counted in 24-hour steps, since a day on which the
  // clock changes is shorter or longer.
  const Instant win_lo = util::local_day_bounds(period.front(), zone).first;
  const Instant win_hi = util::local_day_bounds(period.back(), zone).second;

  Restorer restore(con);
  cv_Entries entries;
  // Names from a query of their own, so a calendar without an entry in this window can still be
  // listed.
  for (const auto& r : con.query(CALENDAR_NAMES))
    if (auto n = r.opt_text("name"); n && !n->empty()) entries.known.insert(restore(*n));
  cv_add_plan_items(con, win_lo, win_hi, hidden, entries);
  cv_add_event_items(con, restore, win_lo, win_hi, hidden, entries);
  auto& items = entries.items;
  // Done once per entry here, because an entry may appear on several days of the page.
  for (auto& it : items) {
    it.start_text = wall_text(it.start, reader);
    it.end_text = wall_text(it.end, reader);
  }
  {
    // Sorted by position, then moved once each: an Item is six strings. The
    // same sort over the positions makes the same order, ties included.
    std::vector<std::size_t> order(items.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&items](std::size_t x, std::size_t y) {
      const Item &a = items[x], &b = items[y];
      // Comparing the id's length before its text puts numbers in numeric order: "event:9" comes
      // before "event:10".
      return std::forward_as_tuple(a.start, a.id.size(), a.id) < std::forward_as_tuple(b.start, b.id.size(), b.id);
    });
    std::vector<Item> sorted;
    sorted.reserve(items.size());
    for (std::size_t i : order) sorted.push_back(std::move(items[i]));
    items = std::move(sorted);
  }

  std::map<std::string, int> colour_memo;
  Json day_list = Json::array();
  for (const auto& d : period) {
    const auto [lo, hi] = util::local_day_bounds(d, zone);
    const std::string ds = date_text(d);
    // A month page carries no slots; 42 days would add 4,032 of them.
    Json slots = mode != "month" ? cv_slots(d) : Json::array();
    Json events = cv_day_events(items, lo, hi, reader, colour_memo);
    const weekday w{sys_days{d}};
    Json dj = util::object_with_room(11);
    dj["number"] = static_cast<unsigned>(d.day());
    // False for the days of neighbouring months that fill up the grid.
    dj["in_month"] = d.month() == target.month() && d.year() == target.year();
    dj["default_fields"] = Json{{"start", ds + "T09:00"}, {"end", ds + "T10:00"}};
    dj["slots"] = std::move(slots);
    dj["date"] = ds;
    dj["weekday"] = WEEKDAY_ABBR[w.c_encoding()];
    dj["label"] = std::to_string(static_cast<unsigned>(d.day())) + " " + MONTH_ABBR[static_cast<unsigned>(d.month()) - 1];
    dj["today"] = d == today;
    dj["events"] = std::move(events);
    day_list.push_back(std::move(dj));
  }

  const auto [line, read_at] = sync_line(con, clock);
  Json problems = Json::array();
  for (const auto& f : feed_status::problems(feed_status::read(con))) problems.push_back(f.owner_line());
  Json out = util::object_with_room(13);
  out["title"] = period_of.title;
  out["days"] = std::move(day_list);
  out["view"] = mode;
  out["date"] = date_text(target);
  out["previous"] = period_of.previous;
  out["next"] = period_of.next;
  out["today"] = date_text(today);
  out["calendars"] = cv_calendars(entries, hidden);
  // This is the present minute of today, whatever dates are shown; the today flag marks the day it
  // belongs to.
  out["now_minute"] = here.minutes;
  out["timezone"] = zone;
  out["sync"] = line;
  out["read_at"] = read_at;
  out["problems"] = std::move(problems);
  return out;
}

// Without a date this is the week that holds today; a given date selects the Monday-to-Sunday week
// around it.
Json week(store::Db& con, const Json& cfg, const util::Clock& clock, const std::optional<std::string>& date) {
  return view(con, cfg, clock, date, "week");
}

}  // namespace kavio::calendar::calendar_view
