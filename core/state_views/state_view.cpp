/*
 * Builds the State snapshot as one JSON object from stored rows, the configuration and a clock.
 * build() fixes the zone and the current instant, then walks CHANNELS(); for each entry channel()
 * checks the collection permission, reads the newest row into a Sample and derives status, age and
 * labels from it. A Sample whose value is still "Unknown" counts as no reading, so the readers
 * signal unusable data by leaving that default in place. history() runs only after channel() has
 * accepted a reading, because its time window ends at that reading. The text helpers turn absent
 * or unusable input into fixed words, so the page gets a string in those places.
 */
#include "state_views/state_view.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "context/epistemic.hpp"
#include "context/situation.hpp"
#include "features/awareness.hpp"
#include "features/situation_runtime.hpp"
#include "intervene/gate.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json_values.hpp"
#include "words/platform_words.hpp"

namespace kavio::state_views::state_view {

using nlohmann::ordered_json;
using util::Instant;

// build() copies these rows into the snapshot as they stand. Four ids (heart_rate_variability,
// flights_climbed, mac_lock and phone_activity) also occur in CHANNELS(); the two lists are
// separate and nothing compares them, so a change to a shared id has to be made in both.
const std::vector<CatalogueRow>& CATALOGUE() {
  static const std::vector<CatalogueRow> c{
      {"heart_rate_variability", "Heart-rate variability", "health", "native"},
      {"flights_climbed", "Stairs", "health", "native"},
      {"mac_lock", "Screen lock", "device", "native"},
      {"phone_activity", "Phone app events", "phone", "automation"},
      {"charging", "Charging", "phone", "native"},
      {"battery", "Battery level", "phone", "automation"},
      {"focus", "Focus mode", "phone", "automation"},
      {"wifi", "Wi-Fi", "phone", "automation"},
      {"bluetooth", "Bluetooth", "phone", "automation"},
      {"workout", "Workouts", "phone", "automation"},
      {"browser", "Browser activity", "browser", "native"},
      {"audio", "Audio activity", "audio", "native"},
      {"accelerometer", "Accelerometer", "phone", "unsupported"},
      {"gyroscope", "Gyroscope", "phone", "unsupported"},
      {"taps", "General taps", "phone", "unsupported"},
  };
  return c;
}

namespace {

// Yields an instant only for text that carries a zone offset: "2026-07-29T09:00:00Z" parses, the
// same text without the Z gives nullopt. Ages and stamps rest on this, since a time of unknown
// zone could be hours off.
std::optional<Instant> aware(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return util::parse_iso_instant(*text, false);
}

// "05 Nov · 14:03:22 GMT" (with_day) or "14:03:22 GMT". A page holds a few
// hundred stamps: the zone is looked up once per thread and zone name.
std::string local_format(Instant t, const std::string& zone, bool with_day) {
  thread_local std::string cached_name;
  thread_local const date::time_zone* tz = nullptr;
  // The name is stored after the lookup succeeds. locate_zone() throws for a name it does not
  // know, and the cache then still holds the earlier name with its matching zone.
  if (!tz || cached_name != zone) {
    tz = date::locate_zone(zone);
    cached_name = zone;
  }
  static const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Floor, not a cast, keeps an instant with a fraction in its own second and day even before
  // 1970, where truncation would round towards the later second.
  const auto secs = date::floor<std::chrono::seconds>(t);
  const date::sys_info info = tz->get_info(secs);
  // The offset is added before the day is cut off, so the date is the local one. In London on 29
  // July the offset is one hour: 09:00:00Z becomes 10:00:00, and 23:30Z would show as 00:30 on the
  // 30th.
  const auto local = secs + info.offset;
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::seconds> hms{local - day};
  char buf[96];
  if (with_day)
    std::snprintf(buf, sizeof buf, "%02u %s · %02d:%02d:%02d %s", static_cast<unsigned>(ymd.day()),
                  MONTHS[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()), info.abbrev.c_str());
  else
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d %s", static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()), info.abbrev.c_str());
  return buf;
}

// Negative when "to" lies before "from"; channel() relies on that sign to spot a reading stamped
// later than now.
double seconds_between(Instant from, Instant to) { return std::chrono::duration<double>(to - from).count(); }

// The lowercase details accepted as movement. phone_sample() and history() both test against this
// list, so the current value and the plotted points follow the same rule.
const std::vector<std::string>& MOTION_CLASSES() {
  static const std::vector<std::string> m{"moving", "cycling", "driving", "walking", "stationary"};
  return m;
}

std::string capitalised(std::string s) {
  // toupper() is undefined for a negative char, hence the cast to unsigned char for bytes above
  // 127.
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// One reading on its way from a table to channel(). The times stay as the stored text and are
// parsed later, so the snapshot can repeat them exactly in observed_at and evidence_ref.
struct Sample {
  std::optional<std::string> observed, received, start, end, unit;
  // This default doubles as the mark for "nothing usable": channel() compares against the very
  // word, and _number() returns the same one for a bad value. Changing the spelling in one place
  // would turn bad readings into valid ones.
  std::string value = "Unknown";
  ordered_json position;   // location only
};

// Static description of a channel. The id of a health channel is also its metric name in
// health_samples, and source is the key for both source_permissions and heartbeats. The lifetime
// is in seconds. The health flag selects the 24-hour history window, the "historical" status
// instead of "stale", and the extra interval and unit members.
struct Channel {
  const char* id;
  const char* label;
  const char* source;
  int lifetime;
  bool health;
  const char* note;
};

// The order here is the order of the "channels" array in the snapshot, which the tests address by
// position.
const std::vector<Channel>& CHANNELS() {
  static const char* MAC = "Activity and screen state describe this Mac. They do not identify your task or mood.";
  static const std::vector<Channel> c{
      {"mac_activity", "Mac activity", "device", 120, false, MAC},
      {"mac_lock", "Mac screen", "device", 120, false, MAC},
      {"phone_motion", "Movement", "phone", LOCATION_FRESH_SECONDS, false,
       "Classified by your iPhone. A stationary phone does not prove that you are resting."},
      {"phone_activity", "Phone interaction", "phone", PHONE_ACTIVE_SECONDS, false,
       "Only reported app-open events. General taps and use of other apps are not collected."},
      {"location", "Location", "location", LOCATION_FRESH_SECONDS, false,
       "Exact coordinates stay private. A position alone does not establish home, work or who is with you."},
      {"heart_rate", "Heart rate", "health", 900, true, "Last recorded measurement; not a continuous Watch feed."},
      {"heart_rate_variability", "Heart-rate variability", "health", 900, true,
       "Last recorded HRV sample; not a stress diagnosis."},
      {"steps", "Steps · last interval", "health", 900, true, "Latest recorded interval, not today's total."},
      {"flights_climbed", "Stairs · last interval", "health", 900, true,
       "Latest recorded interval, not today's total."},
      {"sleep_asleep", "Sleep · last segment", "health", 900, true,
       "Latest recorded sleep segment, not a full night's total or proof you are asleep now."},
  };
  return c;
}

// Anything other than a number or text, a NULL among them, becomes JSON null, which callers then
// reject with is_number().
ordered_json json_value(const store::Value& v) {
  if (std::holds_alternative<double>(v)) return std::get<double>(v);
  if (std::holds_alternative<std::int64_t>(v)) return std::get<std::int64_t>(v);
  if (std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
  return nullptr;
}

// Both Mac channels read the same stored object and differ only in the field they ask for. A
// missing key, broken JSON or a non-object leaves an empty Sample.
Sample device_sample(store::Db& con, const std::string& field) {
  Sample s;
  const auto raw = store::kv_get(con, "device.current");
  if (!raw) return s;
  // With exceptions switched off, broken text gives a discarded value instead of a throw, and the
  // is_object() test below catches it together with arrays and scalars.
  const ordered_json d = ordered_json::parse(*raw, nullptr, false);
  if (!d.is_object()) return s;
  // The stored object has a single time, so it serves as both the measured and the received one.
  if (d.contains("observed_at") && d["observed_at"].is_string()) s.observed = s.received = d["observed_at"].get<std::string>();
  const auto it = d.find(field);
  // Only a real boolean sets the value. With null here the time is kept but the value stays
  // "Unknown", so the channel ends up without a current reading.
  if (it != d.end() && it->is_boolean()) {
    const bool b = it->get<bool>();
    s.value = field == "active" ? (b ? "Active" : "Idle") : (b ? "Locked" : "Unlocked");
  }
  return s;
}

// Looks at the newest row for the event and at no other. If its detail is not a known motion
// class, the value stays "Unknown"; an older valid row is not used instead, as it would pass for
// the present state.
Sample phone_sample(store::Db& con, const std::string& event) {
  Sample s;
  const auto row = con.query_one(
      "SELECT ts, detail, ingested_at FROM phone_events WHERE event = ? ORDER BY ts DESC LIMIT 1", {event});
  if (!row) return s;
  s.observed = row->opt_text("ts");
  s.received = row->opt_text("ingested_at");
  if (event == "app_open") {
    s.value = "App opened";
  } else {
    const auto detail = row->opt_text("detail").value_or("");
    if (std::find(MOTION_CLASSES().begin(), MOTION_CLASSES().end(), detail) != MOTION_CLASSES().end())
      s.value = capitalised(detail);
  }
  return s;
}

Sample location_sample(store::Db& con) {
  Sample s;
  const auto row = con.query_one("SELECT ts, lat, lon, acc, ingested_at FROM location_pings ORDER BY ts DESC LIMIT 1");
  if (!row) return s;
  s.observed = row->opt_text("ts");
  s.received = row->opt_text("ingested_at");
  // Set for any row, before the coordinates are checked. A ping with latitude 91 therefore still
  // counts as a received position and can be "recent", but carries no position member.
  s.value = "Position received";
  const ordered_json lat = json_value(row->operator[]("lat")), lon = json_value(row->operator[]("lon")),
                     acc = json_value(row->operator[]("acc"));
  if (lat.is_number() && lon.is_number()) {
    const double la = lat.get<double>(), lo = lon.get<double>();
    // Rejects NaN, infinities and values off the globe. The pair is then stored longitude first,
    // and an accuracy that is not a finite number becomes null without dropping the position.
    if (std::isfinite(la) && std::isfinite(lo) && std::fabs(la) <= 90 && std::fabs(lo) <= 180)
      s.position = ordered_json{{"coordinates", {lo, la}},
                                {"accuracy", acc.is_number() && std::isfinite(acc.get<double>()) ? acc : nullptr}};
  }
  return s;
}

// Affects only the displayed text. A steps row stored with unit "count" reads "1,234 steps", while
// Sample::unit keeps "count" for the unit member and for the comparison in history().
std::string channel_unit(const std::string& metric, const std::optional<std::string>& stored) {
  if (metric == "steps") return "steps";
  if (metric == "flights_climbed") return "flights";
  return stored.value_or("");
}

Sample health_sample(store::Db& con, const std::string& metric) {
  Sample s;
  const auto row = con.query_one(
      "SELECT ts_start, ts_end, value, unit, ingested_at FROM health_samples WHERE metric = ? "
      "ORDER BY ts_start DESC LIMIT 1",
      {metric});
  if (!row) return s;
  s.start = row->opt_text("ts_start");
  s.end = row->opt_text("ts_end");
  // Age runs from the end of the interval, as that is when the measurement was complete. Steps
  // counted from 60 to 50 minutes ago are 50 minutes old. Without an end the start stands in.
  s.observed = s.end ? s.end : s.start;
  s.received = row->opt_text("ingested_at");
  s.unit = row->opt_text("unit").value_or("");
  s.value = _number(json_value(row->operator[]("value")), channel_unit(metric, s.unit));
  return s;
}

// Applies the same limits as _number(), so a value shown as "Unknown" does not turn up as a
// history point either. The NAN start value makes text and NULL fail the isfinite() test.
std::optional<double> finite_nonnegative(const store::Value& v) {
  double d = NAN;
  if (std::holds_alternative<double>(v)) d = std::get<double>(v);
  if (std::holds_alternative<std::int64_t>(v)) d = static_cast<double>(std::get<std::int64_t>(v));
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  return d;
}

// An empty object with room for n members. The ordered object is a vector
// of pairs with a const key, so growing it copies every member it holds.
ordered_json reserved_object(std::size_t n) {
  // The reserve sets capacity, not size: the object starts empty, and going past n still works but
  // brings the copying back. Callers keep n at or above the number of members they assign.
  ordered_json o = ordered_json::object();
  o.get_ref<ordered_json::object_t&>().reserve(n);
  return o;
}

// Collects the points for a small timeline that ends at the reading, not at now, so a week-old
// heart rate still shows the 24 hours leading up to it. Points run from oldest to newest, with x
// and end as fractions of the window.
ordered_json history(store::Db& con, const Channel& ch, const Sample& s, Instant observed, Instant now,
                     const std::string& zone) {
  const Instant wend = observed;
  const Instant wstart = wend - (ch.health ? std::chrono::hours(24) : std::chrono::hours(2));
  const double span = seconds_between(wstart, wend);
  // Maps an instant to 0 at the window start and 1 at its end. With a 24-hour window, a sample six
  // hours before the reading gives 18 / 24 = 0.75. The clamp holds an interval that runs past the
  // edge at 1.
  auto pos = [&](Instant t) { return std::clamp(seconds_between(wstart, t) / span, 0.0, 1.0); };
  // The bounds go into the queries as iso_utc() text, so rows are selected by comparing their
  // stored timestamps with that text.
  const std::vector<store::Param> window{util::iso_utc(wstart), util::iso_utc(wend)};
  struct Raw {
    std::optional<std::string> start, end;
    ordered_json value;
  };
  std::vector<Raw> rows;
  if (ch.health) {
    // Newest first with a limit keeps the latest 160 rows of a dense day. The filter below runs
    // after the limit, so rows it skips use up part of the 160.
    for (const auto& r : con.query("SELECT ts_start, ts_end, value, unit FROM health_samples WHERE metric = ?1 AND "
                                   "ts_start >= ?2 AND ts_start <= ?3 ORDER BY ts_start DESC LIMIT 160",
                                   {ch.id, window[0], window[1]})) {
      const auto v = finite_nonnegative(r["value"]);
      // Values in different units cannot share one scale, so only rows with exactly the stored
      // unit of the current reading are kept.
      if (!v || r.opt_text("unit").value_or("") != s.unit.value_or("")) continue;
      rows.push_back({r.opt_text("ts_start"), r.opt_text("ts_end"), *v});
    }
  } else if (std::string(ch.id) == "phone_motion") {
    for (const auto& r : con.query("SELECT ts, detail FROM phone_events WHERE event = 'motion' AND ts >= ?1 AND "
                                   "ts <= ?2 ORDER BY ts DESC LIMIT 100",
                                   window)) {
      const auto detail = r.opt_text("detail").value_or("");
      if (std::find(MOTION_CLASSES().begin(), MOTION_CLASSES().end(), detail) == MOTION_CLASSES().end()) continue;
      rows.push_back({r.opt_text("ts"), std::nullopt, capitalised(detail)});
    }
  } else {
    // Reached for mac_activity, the one remaining channel for which channel() asks for a history.
    // The event kind itself is the value of the point.
    for (const auto& r : con.query("SELECT ts, kind FROM device_context_events WHERE kind IN ('idle_start', "
                                   "'idle_end', 'screen_lock', 'screen_unlock', 'app_foreground') AND ts >= ?1 "
                                   "AND ts <= ?2 ORDER BY ts DESC LIMIT 100",
                                   window))
      rows.push_back({r.opt_text("ts"), std::nullopt, r.opt_text("kind").value_or("")});
  }
  ordered_json points = ordered_json::array();
  // The rows arrive newest first because of the limit; walking them backwards puts the points in
  // time order.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const auto start = util::parse_iso_instant(it->start.value_or(""), true);
    const auto end = it->end ? util::parse_iso_instant(*it->end, true) : start;
    // Drops a row whose times do not parse, whose interval ends after now or whose end precedes
    // its start. A row without an end is a point, with end equal to start.
    if (!start || !end || *end > now || *end < *start) continue;
    points.push_back(ordered_json{
        {"x", context::epistemic::round_to(pos(*start), 3)},
        {"end", context::epistemic::round_to(pos(*end), 3)},
        {"value", it->value},
        {"label", _stamp(util::iso_utc(*start), zone)}});
  }
  // Assigned into reserved room: an initializer list copies every point
  // once more, and a growing ordered object copies (never moves) its members.
  ordered_json out = reserved_object(4);
  out["points"] = std::move(points);
  out["start_label"] = _stamp(util::iso_utc(wstart), zone);
  out["end_label"] = _stamp(util::iso_utc(wend), zone);
  out["caption"] = ch.health ? "Recorded samples" : "Recorded changes";
  return out;
}

// A stored permission row decides. Without the table or the row, collection counts as on for every
// source except "device", which has to be switched on explicitly. Channels with the same source
// share the answer.
bool collecting(store::Db& con, const std::string& source) {
  if (con.has_table("source_permissions"))
    if (const auto c = con.scalar_int("SELECT collect FROM source_permissions WHERE source = ?", {source}))
      return *c != 0;
  return source != "device";
}

// Turns one channel description into its JSON entry. When collection is off no sample is read at
// all, so times, evidence and history come out null and earlier stored readings do not show
// through.
ordered_json channel(store::Db& con, const Channel& ch, Instant now, const std::string& zone) {
  const std::string id = ch.id, source = ch.source;
  const bool on = collecting(con, source);
  Sample s;
  if (on) {
    if (id == "mac_activity") s = device_sample(con, "active");
    else if (id == "mac_lock") s = device_sample(con, "screen_locked");
    else if (id == "phone_motion") s = phone_sample(con, "motion");
    else if (id == "phone_activity") s = phone_sample(con, "app_open");
    else if (id == "location") s = location_sample(con);
    else s = health_sample(con, id);
  } else {
    s.value = "Collection off";
  }
  const auto observed = aware(s.observed);
  std::optional<double> age;
  if (observed) age = seconds_between(*observed, now);
  // A reading needs a parsed time that is not in the future and a known value. A sample five
  // minutes ahead of the clock has age -300: status and value become unknown, while the age text
  // still says "Clock mismatch".
  const bool valid = on && age && *age >= 0 && s.value != "Unknown";
  std::string status;
  if (!on) status = "off";
  else if (!valid) status = "unknown";
  else if (*age < ch.lifetime) status = "recent";
  else status = ch.health ? "historical" : "stale";
  static const std::map<std::string, std::string> STATUS_LABELS{{"off", "Off"},
                                                                {"unknown", "No current reading"},
                                                                {"recent", "Recent sample"},
                                                                {"stale", "Stale"},
                                                                {"historical", "Historical sample"}};
  // Looked up by source, not by channel id, so the five health channels report the same
  // connection.
  const auto beat = con.query_one("SELECT last_ok, last_error FROM heartbeats WHERE connector = ?", {source});
  const bool has_sample = on && s.observed.has_value();
  // Assigned into reserved room: see reserved_object().
  ordered_json o = reserved_object(24);
  o["id"] = id;
  o["label"] = platform::words::localize(ch.label);
  o["source"] = source;
  o["value"] = valid || !on ? s.value : std::string("Unknown");
  o["status"] = status;
  o["status_label"] = STATUS_LABELS.at(status);
  o["age"] = _ago(on ? age : std::nullopt);
  o["observed_at"] = on && s.observed ? ordered_json(*s.observed) : ordered_json(nullptr);
  o["observed_label"] = _stamp(on ? s.observed : std::nullopt, zone);
  o["received_at"] = on && s.received ? ordered_json(*s.received) : ordered_json(nullptr);
  o["received_label"] = _stamp(on ? s.received : std::nullopt, zone);
  // Falls in a straight line from 1 at the moment of measurement to 0 at the end of the lifetime:
  // 90 of 120 seconds gives 1 - 0.75 = 0.25. The max() keeps older readings at 0 instead of below
  // it.
  o["freshness_fraction"] = valid ? context::epistemic::round_to(std::max(0.0, 1.0 - *age / ch.lifetime), 3) : 0.0;
  o["freshness_rule"] = "Current-state window: " + std::to_string(ch.lifetime / 60) + " minutes from measurement.";
  o["connection_label"] = on ? _stamp(beat ? beat->opt_text("last_ok") : std::nullopt, zone) : std::string("Collection off");
  o["connection_error"] = on && beat && beat->opt_text("last_error").has_value();
  o["note"] = platform::words::localize(ch.note);
  // Joins the id to the stored time text as it is, not to a reformatted one, for instance
  // "heart_rate:" followed by the row's own timestamp.
  o["evidence_ref"] = has_sample ? ordered_json(id + ":" + *s.observed) : ordered_json(nullptr);
  // These tests also guard the dereference of observed in the next statement; history() needs a
  // real instant for the end of its window.
  const bool with_history = (ch.health || id == "phone_motion" || id == "mac_activity") && status != "off" &&
                            status != "unknown" && observed && *observed <= now;
  o["history"] = with_history ? history(con, ch, s, *observed, now, zone) : ordered_json(nullptr);
  if (ch.health) {
    // Depends on the row, not on the status. A health row with a negative value still shows its
    // interval and unit although its value is "Unknown".
    const bool shown = on && s.start.has_value();
    o["interval_label"] = shown ? ordered_json(_stamp(s.start, zone) + " → " + _stamp(s.end ? s.end : s.start, zone))
                                : ordered_json(nullptr);
    o["unit"] = shown ? ordered_json(s.unit.value_or("")) : ordered_json(nullptr);
  }
  // Coordinates are left out when the status is "unknown" or "off", so a ping stamped in the
  // future does not place anyone on a map.
  if (id == "location" && (status == "recent" || status == "stale") && !s.position.is_null())
    o["position"] = s.position;
  return o;
}

const std::map<std::string, std::string>& FIELD_LABELS() {
  static const std::map<std::string, std::string> l{
      {"availability", "Availability"}, {"activity_mode", "Activity"},  {"mobility", "Movement"},
      {"task_phase", "Task phase"},     {"setting_type", "Setting"},    {"privacy_level", "Privacy"},
      {"time_remaining", "Until next constraint"}};
  return l;
}

// Builds the situation from stored signals and adds display members to each field's own
// dictionary. The order of the array is that of situation.fields(), not of the label map.
ordered_json fields(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& zone) {
  const Instant now = clock.now();
  context::situation::SituationSignals signals;
  try {
    // The assignment happens only if the read returns, so after a ValueError signals is still the
    // default object, with no half-filled parts. Other exceptions pass through to the caller of
    // build().
    signals = features::read_signals(con, clock, &cfg);
  } catch (const util::ValueError&) {
    // A stored estimate that no longer forms a signal leaves its fields unknown.
  }
  const auto situation = context::situation::build(signals, now);
  ordered_json out = ordered_json::array();
  for (const auto* f : situation.fields()) {
    ordered_json o = f->as_dict();
    const auto label = FIELD_LABELS().find(f->predicate);
    // A predicate without a label is shown under its own name, so a new field appears on the page
    // before it has a label.
    o["label"] = label != FIELD_LABELS().end() ? label->second : f->predicate;
    const bool usable = f->usable(now);
    o["usable"] = usable;
    o["observed_label"] = _stamp(f->observed_at ? std::optional(util::iso_utc(*f->observed_at)) : std::nullopt, zone);
    o["valid_label"] = _stamp(f->valid_until ? std::optional(util::iso_utc(*f->valid_until)) : std::nullopt, zone);
    // value() throws on anything but an object, hence the type test. Minutes are cut, not rounded:
    // bounds of 1500 and 3599 seconds read "25–59 min". An absent bound counts as 0.
    if (usable && f->predicate == "time_remaining" && f->value.is_object()) {
      const auto lo = f->value.value("lower_seconds", 0LL), hi = f->value.value("upper_seconds", 0LL);
      o["display_value"] = std::to_string(lo / 60) + "–" + std::to_string(hi / 60) + " min";
    }
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

std::string _stamp(const std::optional<std::string>& instant, const std::string& zone) {
  const auto t = aware(instant);
  if (!t) return "Not received";
  return local_format(*t, zone, true);
}

// Each limit belongs to the next larger unit and the quotient is truncated: 59.9 seconds is "Just
// now", 60 is "1 min ago", 3599 is "59 min ago". Days have no upper limit.
std::string _ago(std::optional<double> seconds) {
  if (!seconds) return "No reading";
  const double s = *seconds;
  if (s < 0) return "Clock mismatch";
  if (s < 60) return "Just now";
  if (s < 3600) return std::to_string(static_cast<long long>(s / 60)) + " min ago";
  if (s < 86400) return std::to_string(static_cast<long long>(s / 3600)) + " h ago";
  return std::to_string(static_cast<long long>(s / 86400)) + " d ago";
}

// Rounds to one decimal, groups the thousands and drops a zero decimal, in that order. Rounding
// first lets a carry reach the grouping: 999.96 becomes "1000.0" and then "1,000".
std::string _number(const ordered_json& value, const std::string& unit) {
  if (!value.is_number() || value.is_boolean()) return "Unknown";
  const double v = value.get<double>();
  if (!std::isfinite(v) || v < 0) return "Unknown";
  char buf[400];   // the largest double has 309 integer digits
  // From 2^53 on every double is a whole number: nothing to round.
  std::snprintf(buf, sizeof buf, "%.1f", v >= 9007199254740992.0 ? v : context::epistemic::round_to(v, 1));
  std::string text = buf;
  const auto dot = text.find('.');
  std::string whole = text.substr(0, dot), frac = text.substr(dot);
  // Works from the right, so an insertion does not shift the places still to come: in "1234567"
  // commas go in at 4 and then at 1, giving "1,234,567". Stopping at i > 0 avoids a leading comma.
  for (int i = static_cast<int>(whole.size()) - 3; i > 0; i -= 3) whole.insert(static_cast<std::size_t>(i), ",");
  text = whole + (frac == ".0" ? "" : frac);
  return unit.empty() ? text : text + " " + unit;
}

// The zone and the instant are read once and handed to every channel, so ages, stamps and as_of
// agree with one another. Fields and awareness take the clock itself.
ordered_json build(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  const std::string zone = util::configured_zone(cfg);
  const Instant now = clock.now();
  ordered_json channels = ordered_json::array();
  int recent = 0;
  for (const auto& ch : CHANNELS()) {
    auto c = channel(con, ch, now, zone);
    // Counted before the move below, which leaves c without its contents.
    if (c["status"] == "recent") ++recent;
    channels.push_back(std::move(c));
  }
  ordered_json catalogue = ordered_json::array();
  for (const auto& r : CATALOGUE())
    catalogue.push_back(ordered_json{{"id", r.id}, {"label", r.label}, {"source", r.source}, {"kind", r.kind}});
  // Assigned into reserved room, as in history().
  ordered_json out = reserved_object(9);
  out["as_of"] = util::iso_utc(now);
  out["as_of_label"] = local_format(now, zone, false);
  out["channels"] = std::move(channels);
  out["fields"] = fields(con, cfg, clock, zone);
  out["awareness"] = features::awareness::read(con, cfg, clock);
  out["catalogue"] = std::move(catalogue);
  out["recent_count"] = recent;
  out["interruptions_enabled"] = intervene::spontaneous_enabled(cfg);
  out["limitations"] = LIMITATIONS;
  return out;
}

}  // namespace kavio::state_views::state_view
