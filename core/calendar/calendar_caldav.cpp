#include "calendar/calendar_caldav.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "accounts/source_permissions.hpp"
#include "calendar/caldav_client.hpp"
#include "calendar/calendar_ics.hpp"
#include "calendar/feed_status.hpp"
#include "calendar/ical_expand.hpp"
#include "calendar/native_fetch.hpp"
#include "mcp/client.hpp"
#include "context/heartbeats.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/environment.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::calendar {

using nlohmann::ordered_json;

namespace {

constexpr std::size_t MAX_ERROR_CHARS = 500;

// Rows of the window by the reconcile's overlap rule.
constexpr const char* WINDOW_SQL =
    "SELECT id, ts, ts_end, payload FROM events WHERE source = 'calendar' AND ts < ?2 AND "
    "((ts_end IS NULL AND ts >= ?1) OR (ts_end IS NOT NULL AND ts_end > ?1))";


std::string cut(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;   // whole UTF-8 characters
  return s.substr(0, end);
}

ordered_json parse_payload(const std::string& text) {
  ordered_json p = ordered_json::parse(text, nullptr, false);
  return p.is_object() ? p : ordered_json::object();
}

}  // namespace

bool collect_allowed(store::Db& con) {
  return accounts::permission(con, "calendar", accounts::Flag::Collect, false);
}

util::Instant raw_instant(const std::string& text, const std::string& zone) {
  using namespace std::chrono;
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (i >= text.size() || text[i] < '0' || text[i] > '9') throw util::ValueError("unreadable calendar time");
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
    const year_month_day d{year{num(0, 4)}, month{static_cast<unsigned>(num(5, 2))}, day{static_cast<unsigned>(num(8, 2))}};
    if (!d.ok()) throw util::ValueError("unreadable calendar time");
    return util::local_day_bounds(d, zone).first;
  }
  if (text.size() == 19 && text[10] == 'T') {
    const date::year_month_day d{date::year{num(0, 4)}, date::month{static_cast<unsigned>(num(5, 2))},
                                 date::day{static_cast<unsigned>(num(8, 2))}};
    if (!d.ok()) throw util::ValueError("unreadable calendar time");
    const date::local_seconds wall = date::local_days{d} + hours(num(11, 2)) + minutes(num(14, 2)) + seconds(num(17, 2));
    const date::local_info info = date::locate_zone(zone)->get_info(wall);
    return time_point_cast<microseconds>(sys_seconds{wall.time_since_epoch()} - info.first.offset);
  }
  auto t = util::parse_iso_instant(text, false);
  if (!t) throw util::ValueError("unreadable calendar time");
  return *t;
}

NormalizedEvent normalize_event(const RawOccurrence& raw, const std::string& zone, const std::string& provenance,
                                const std::string& provider) {
  NormalizedEvent n;
  const bool all_day = raw.start.size() == 10;
  n.ts = util::iso_utc(raw_instant(raw.start, zone));
  if (raw.end) n.ts_end = util::iso_utc(raw_instant(*raw.end, zone));
  ordered_json p = ordered_json::object();
  p["source_record_id"] = raw.uid;
  p["summary"] = raw.summary;
  p["location"] = raw.location;
  if (!raw.description.empty()) p["description"] = raw.description;
  p["calendar"] = raw.calendar_name;
  p["all_day"] = all_day;
  p["sensitivity"] = 1;
  p["provenance"] = raw.provenance && !raw.provenance->empty() ? *raw.provenance : provenance;
  p["confidence"] = 1.0;
  p["freshness_ttl"] = "24h";
  if (!provider.empty()) p["provider"] = provider;
  if (!raw.guests.empty()) {
    ordered_json g = ordered_json::array();
    for (const auto& x : raw.guests) g.push_back(ordered_json{{"email", x.email}, {"name", x.name}});
    p["guests"] = g;
  }
  if (raw.shared) p["shared"] = true;
  n.payload_text = util::readable_json(p);
  return n;
}

long long mirror_window(store::Db& con, const std::vector<std::string>& calendar_names, util::Instant start,
                        util::Instant end, const std::vector<RawOccurrence>& raws, const std::string& zone,
                        const std::string& provider) {
  if (calendar_names.empty()) return 0;
  // The write lock comes first, so no other writer gives an id between our
  // high-water read and our inserts.
  if (!con.in_transaction()) con.begin_immediate();
  con.exec("INSERT INTO sys_kv(key, value) VALUES (?, '0') ON CONFLICT(key) DO NOTHING", {HIGH_WATER_KEY});

  const std::set<std::string> names(calendar_names.begin(), calendar_names.end());
  const std::string s = util::iso_utc(start), e = util::iso_utc(end);
  std::vector<std::int64_t> selected;
  std::map<std::pair<std::string, std::string>, std::int64_t> first_of_key;
  {
    auto st = con.prepare(std::string(WINDOW_SQL) + " ORDER BY id");
    st.bind(1, s).bind(2, e);
    while (st.step()) {
      const ordered_json p = parse_payload(st.get_text(3));
      if (!names.count(util::text_of(p, "calendar")) || util::text_of(p, "provider") != provider) continue;
      const std::int64_t id = st.get_int(0);
      selected.push_back(id);
      first_of_key.try_emplace({util::text_of(p, "calendar"), util::text_of(p, "source_record_id")}, id);
    }
  }
  std::int64_t high = con.scalar_int("SELECT COALESCE(MAX(id), 0) FROM events").value_or(0);
  if (auto hw = store::kv_get(con, HIGH_WATER_KEY)) {
    try {
      high = std::max<std::int64_t>(high, std::stoll(*hw));
    } catch (const std::exception&) {
    }
  }

  std::set<std::string> plan_written;
  std::set<std::tuple<std::string, std::string, std::string>> plan_live;
  if (con.has_table("plan_calendar_events")) {
    for (const auto& r : con.query("SELECT event_id, summary, start_at, end_at, status, origin FROM plan_calendar_events")) {
      if (r.opt_text("origin").value_or("") != "kavio") continue;
      plan_written.insert(r.get_text("event_id"));
      if (r.opt_text("status").value_or("") == "live")
        plan_live.emplace(r.get_text("summary"), r.get_text("start_at"), r.get_text("end_at"));
    }
  }

  std::vector<std::pair<std::string, std::string>> order;
  std::map<std::pair<std::string, std::string>, NormalizedEvent> filed;
  for (const auto& raw : raws) {
    if (!names.count(raw.calendar_name)) continue;
    NormalizedEvent n = normalize_event(raw, zone, "caldav", provider);
    if (const auto at = raw.uid.find(GOOGLE_UID_SUFFIX); at != std::string::npos) {
      if (plan_written.count(raw.uid.substr(0, at))) continue;
    } else if (provider == "mac" && plan_live.count({raw.summary, n.ts, n.ts_end.value_or("")}) && n.ts_end) {
      continue;
    }
    const std::pair<std::string, std::string> key{raw.calendar_name, raw.uid};
    auto [it, fresh] = filed.insert_or_assign(key, std::move(n));
    if (fresh) order.push_back(key);
  }

  std::set<std::int64_t> kept;
  auto upd = con.prepare(
      "UPDATE events SET ts = ?, ts_end = ?, payload = ?, ingested_at = strftime('%Y-%m-%d %H:%M:%S', 'now') WHERE id = ?");
  auto ins = con.prepare(
      "INSERT INTO events(id, ts, ts_end, source, type, payload, tier, ingested_at) "
      "VALUES (?, ?, ?, 'calendar', 'appointment', ?, 1, strftime('%Y-%m-%d %H:%M:%S', 'now'))");
  for (const auto& key : order) {
    const NormalizedEvent& n = filed.at(key);
    if (auto hit = first_of_key.find(key); hit != first_of_key.end()) {
      upd.reset();
      upd.bind(1, n.ts).bind(2, n.ts_end).bind(3, n.payload_text).bind(4, hit->second);
      upd.run();
      kept.insert(hit->second);
    } else {
      ++high;
      ins.reset();
      ins.bind(1, high).bind(2, n.ts).bind(3, n.ts_end).bind(4, n.payload_text);
      ins.run();
      kept.insert(high);
    }
  }
  auto del = con.prepare("DELETE FROM events WHERE id = ?");
  for (auto id : selected) {
    if (kept.count(id)) continue;
    del.reset();
    del.bind(1, id);
    del.run();
  }
  store::kv_set(con, HIGH_WATER_KEY, std::to_string(high));
  return static_cast<long long>(order.size());
}

std::string mirror_fingerprint(store::Db& con, const std::string& start, const std::string& end) {
  auto st = con.prepare(std::string(WINDOW_SQL) + " ORDER BY ts, ts_end, payload");
  st.bind(1, start).bind(2, end);
  std::string feed;
  bool any = false;
  while (st.step()) {
    any = true;
    feed += st.get_text(1);
    feed += '\x1f';
    if (!st.is_null(2)) feed += st.get_text(2);
    feed += '\x1f';
    feed += st.get_text(3);
    feed += '\x1e';
  }
  return any ? util::sha256_hex(feed) : std::string();
}

std::pair<std::string, std::string> _fingerprint_window(util::Instant anchor, int window_days) {
  const auto hour = std::chrono::floor<std::chrono::hours>(anchor);
  const util::Instant a{std::chrono::duration_cast<std::chrono::microseconds>(hour.time_since_epoch())};
  return {util::iso_utc(a - std::chrono::hours(24)), util::iso_utc(a + std::chrono::hours(24) * window_days)};
}

std::pair<bool, std::string> mirror_arrival(store::Db& con, const std::optional<std::string>& previous,
                                            util::Instant anchor, int window_days) {
  const auto [s, e] = _fingerprint_window(anchor, window_days);
  ordered_json now = ordered_json::object();
  now["start"] = s;
  now["end"] = e;
  now["fp"] = mirror_fingerprint(con, s, e);
  const std::string state = util::compact_json(now);
  if (!previous) return {false, state};
  const ordered_json prev = ordered_json::parse(*previous, nullptr, false);
  if (!prev.is_object()) return {false, state};
  for (const char* k : {"fp", "start", "end"})
    if (!prev.contains(k) || !prev[k].is_string()) return {false, state};
  const std::string again = mirror_fingerprint(con, prev["start"].get<std::string>(), prev["end"].get<std::string>());
  return {again != prev["fp"].get<std::string>(), state};
}

std::vector<std::string> _caldav_calendar_names(const CalendarSettings& calendars) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  const std::set<std::string> ics(calendars.ics.begin(), calendars.ics.end());
  auto add = [&](const std::string& n) {
    if (n.empty() || ics.count(n) || !seen.insert(n).second) return;
    out.push_back(n);
  };
  for (const auto& n : calendars.include) add(n);
  add(calendars.custody_calendar.value_or("Custody"));
  return out;
}


caldav::ClientOptions caldav_login(const CalendarSettings& calendars, const EnvLookup& environment) {
  const std::string& var = calendars.app_password_env.get();
  std::optional<std::string> password;
  if (environment) {
    password = environment(var);
  } else {
    password = util::env_get(var);
  }
  if (!password) throw util::ValueError("CalDAV password variable " + var + " is not set");
  caldav::ClientOptions o;
  o.url = calendars.caldav_url;
  o.username = calendars.username;
  o.password = *password;
  o.ca_file = calendars.ca_file;
  return o;
}

CaldavSnapshot fetch_raw(const ordered_json& cfg, util::Instant start, util::Instant end, const EnvLookup& environment) {
  const CalendarSettings calendars = read_calendar_settings(cfg);
  caldav::CaldavClient client(caldav_login(calendars, environment));
  const auto scope = _caldav_calendar_names(calendars);
  const std::set<std::string> wanted(scope.begin(), scope.end());
  CaldavSnapshot snap;
  std::set<std::string> listed;
  std::size_t total = 0;
  for (const auto& cal : client.calendars()) {
    if (!wanted.count(cal.display_name) || !listed.insert(cal.display_name).second) continue;
    ExpandOptions eo;
    eo.zone = calendars.zone;
    eo.calendar_name = cal.display_name;
    eo.max_occurrences = MAX_WINDOW_OCCURRENCES > total ? MAX_WINDOW_OCCURRENCES - total : 0;
    eo.left_out = &snap.left_out[cal.display_name];
    auto rows = expand_ics_all(client.search(cal, start, end), start, end, eo);
    total += rows.size();
    for (auto& r : rows) {
      r.shared = cal.shared;
      snap.rows.push_back(std::move(r));
    }
  }
  for (const auto& n : scope)
    if (!listed.count(n)) snap.not_listed.push_back(n);
  return snap;
}

long long sync_calendar(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const Fetch& fetch,
                        int window_days) {
  if (!collect_allowed(con)) return 0;
  const util::Instant now = clock.now();
  const util::Instant start = now - std::chrono::hours(24);
  const util::Instant end = now + std::chrono::hours(24) * window_days;
  const CalendarSettings calendars = read_calendar_settings(cfg);
  const auto names = _caldav_calendar_names(calendars);
  Fetch use = fetch;
  if (!use)
    use = [&](const ordered_json& c, util::Instant s, util::Instant e) { return native_fetch::caldav(con, c, clock, s, e); };
  CaldavSnapshot snap;
  try {
    snap = use(cfg, start, end);
  } catch (const std::exception& e) {
    const std::string text = e.what();
    feed_status::Results failed;
    std::map<std::string, std::string> classes;
    std::string klass;
    if (auto* ce = dynamic_cast<const caldav::CaldavError*>(&e)) klass = ce->error_class();
    if (auto* cf = dynamic_cast<const mcp::ConnectionFailure*>(&e)) klass = cf->code();
    for (const auto& n : names) {
      failed.emplace_back(n, "transport_failed");
      if (!klass.empty()) classes[n] = klass;
    }
    feed_status::record(con, "caldav", failed, util::iso_utc(now), classes);
    context::heartbeats::failure(con, HEARTBEAT, cut(text, MAX_ERROR_CHARS));
    con.commit();
    throw ConnectorError("calendar fetch failed: " + text);
  }
  const std::set<std::string> missing(snap.not_listed.begin(), snap.not_listed.end());
  std::vector<std::string> listed;
  feed_status::Results results;
  std::map<std::string, std::string> classes;
  for (const auto& n : names) {
    if (missing.count(n)) {
      results.emplace_back(n, "fetch_failed");
      classes[n] = "calendar_not_listed";
    } else {
      listed.push_back(n);
      results.emplace_back(n, std::nullopt);
    }
  }
  for (const auto& n : listed)
    if (auto it = snap.left_out.find(n); it != snap.left_out.end()) ics::report_left_out(n, it->second);
  const long long count = mirror_window(con, listed, start, end, snap.rows, calendars.zone);
  feed_status::record(con, "caldav", results, util::iso_utc(now), classes, snap.left_out);
  context::heartbeats::success(con, clock, HEARTBEAT);
  con.commit();
  return count;
}

}  // namespace kavio::calendar
