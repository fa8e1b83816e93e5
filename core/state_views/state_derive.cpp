/*
 * Answers twelve questions about the owner's present state from stored calendar, phone, Mac,
 * health and message rows, each with a value, a confidence, the reasons and the inputs that would
 * help. A build reads the shared facts once, runs one function per question and turns each result
 * into JSON. Those results can be saved as history, or judged right or wrong by the owner, and the
 * verdicts are scored per day. The two reply functions at the end combine these parts. Recording
 * and checking leave the commit to their caller, and the check reply does commit.
 */
#include "state_views/state_derive.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>

#include "agenda/event_roles.hpp"
#include "calendar/occurrences.hpp"
#include "context/epistemic.hpp"
#include "features/features.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "words/platform_words.hpp"

namespace kavio::state_views::state_derive {

using nlohmann::ordered_json;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using util::Instant;

// The order must match the readout functions further down, which are paired with these rows by
// index. Keys are also stored with history and checks: after a renaming, old history rows are
// dropped and old checks no longer appear under any question.
const std::vector<Question>& QUESTIONS() {
  static const std::vector<Question> q = {
      {"doing", "Doing", "What am I doing?"},
      {"focus", "Focus", "Am I focused or switching?"},
      {"break", "Break", "Am I between things?"},
      {"company", "Company", "Am I alone?"},
      {"where", "Where", "Where am I?"},
      {"energy", "Energy", "How much energy do I have?"},
      {"load", "Load", "How loaded am I?"},
      {"interrupt", "Free to talk", "Can Kavio interrupt now?"},
      {"waiting", "Waiting on you", "Is something waiting on me?"},
      {"routine", "Routine", "Am I on my usual pattern?"},
      {"bored", "Bored", "Am I bored?"},
      {"mood", "Mood", "How do I feel?"},
  };
  return q;
}

// Rounds down at each stage: 59 seconds is "just now", 119 is "1 min ago", and 47 hours 59 minutes
// is "47 h ago". Days start at 48 hours, so "1 days ago" cannot occur. A time in the future also
// reads "just now".
std::string _ago(double seconds) {
  const long long m = static_cast<long long>(std::floor(seconds / 60.0));
  if (m < 1) return "just now";
  if (m < 60) return std::to_string(m) + " min ago";
  const long long h = m / 60;
  if (h < 48) return std::to_string(h) + " h ago";
  return std::to_string(h / 24) + " days ago";
}

namespace {

// One readout under construction.
struct Reading {
  // Starts out as unknown with no level and no confidence, so a readout only sets what it has
  // evidence for.
  std::string value = UNKNOWN;
  std::optional<double> level;
  double confidence = 0;
  std::vector<std::string> because, needs;
};

Reading unknown(std::vector<std::string> needs, std::vector<std::string> because = {}) {
  Reading r;
  r.needs = std::move(needs);
  r.because = std::move(because);
  return r;
}

double clamp01(double v) { return std::min(1.0, std::max(0.0, v)); }

// None covers both a missing and an unreadable time, so callers need a single test.
std::optional<Instant> when(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return util::parse_iso_instant(*text, true);
}

double seconds_since(Instant now, Instant t) {
  return std::chrono::duration<double>(now - t).count();
}

// Needs at least one value, since an empty list would index out of range. Callers ensure it: one
// requires 20 slots, the other at least three other nights. The list is taken by value because it
// gets sorted.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Prints 6.0 as "6" and leaves 6.5 a decimal. The upper bound keeps the cast within the integer's
// range.
std::string plain_number(double v) {
  if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  return util::float_repr(v);
}

std::string one_decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", context::epistemic::round_to(v, 1));
  return buf;
}

// Subtracting the start of the wall-clock day leaves minutes since local midnight: 845 becomes
// 14:05.
std::string local_hhmm(Instant t, const std::string& zone) {
  const auto wall = util::to_local(t, zone).wall;
  const long long m = std::chrono::floor<minutes>(wall - std::chrono::floor<days>(wall)).count();
  char buf[48];  // room for any two long long values, not only a time of day
  std::snprintf(buf, sizeof buf, "%02lld:%02lld", m / 60, m % 60);
  return buf;
}

// Local wall-clock time as seconds since 1970 read as UTC.
long long local_seconds(Instant t, const std::string& zone) {
  // Not a true epoch time: 09:00 UTC in a London summer gives the number for 10:00 UTC. It places
  // points on a local axis, but differences across a clock change are off by the hour.
  return std::chrono::floor<std::chrono::seconds>(util::to_local(t, zone).wall).time_since_epoch().count();
}

// Facts that several readouts use, gathered once per build. Each group keeps its defaults when its
// table is absent or its read fails, so a readout must test before it dereferences.
struct Shared {
  Instant now;
  std::string zone;
  // Mac edges.
  bool has_mac_table = false;
  std::optional<std::string> mac_kind;
  std::optional<Instant> mac_at;
  long long switches = 0;
  // Phone motion.
  std::optional<std::string> motion;
  std::optional<Instant> motion_at;
  // The current calendar entry.
  std::optional<calendar::occurrences::EventRow> entry;
  // Set together with the entry, and readouts rely on that: they dereference it after testing only
  // the entry.
  std::optional<Instant> entry_end;
  ordered_json entry_payload;
  bool asleep = false;
  std::optional<Instant> talked_at;
};

// The latest edge is the one with the highest id, whatever its time. Switches count foreground
// changes over the last 15 minutes; the comparison is on text, so it relies on stored times having
// the same UTC form as the bound one.
void read_mac(store::Db& con, Shared& s) {
  if (!con.has_table("device_context_events")) return;
  s.has_mac_table = true;
  if (auto r = con.query_one("SELECT kind, ts FROM device_context_events ORDER BY id DESC LIMIT 1")) {
    s.mac_kind = r->get_text("kind");
    s.mac_at = when(r->opt_text("ts"));
  }
  s.switches = con.scalar_int("SELECT COUNT(*) FROM device_context_events WHERE kind = 'app_foreground' AND ts >= ?",
                              {util::iso_utc(s.now - minutes(15))})
                   .value_or(0);
}

// Takes the first attended entry that covers this moment and stops there. Entries without an end
// are passed over, since nothing says whether they still run.
void read_calendar(store::Db& con, const ordered_json& cfg, const util::Clock& clock, Shared& s) {
  try {
    for (const auto& e : agenda::calendar_constraints::attendance(con, cfg, clock)) {
      const Instant start = agenda::calendar_constraints::instant(e.ts);
      if (!e.ts_end) continue;
      const Instant end = agenda::calendar_constraints::instant(*e.ts_end);
      // The end is exclusive: at 11:00 an entry from 10:00 to 11:00 is over, and one starting at
      // 11:00 is current.
      if (!(start <= s.now && s.now < end)) continue;
      // Parsing without exceptions and falling back to an empty object lets a malformed payload
      // keep its entry while losing only the details.
      const ordered_json payload = ordered_json::parse(e.payload, nullptr, false);
      const ordered_json p = payload.is_object() ? payload : ordered_json::object();
      // An entry without a role of its own follows a sibling with one.
      if (!con.scalar_int("SELECT 1 FROM agenda_event_roles WHERE event_ref = ?", {"event:" + std::to_string(e.id)})) {
        const auto summary = util::optional_text(p, "summary");
        const auto cal = util::optional_text(p, "calendar");
        if (summary) {
          // A sibling has the same summary in the same calendar. IS, unlike =, lets two entries
          // without a calendar match. A role the user confirmed outranks any other, and after that
          // the latest judgement wins.
          const auto role = con.scalar_text(
              "SELECT r.role FROM events e JOIN agenda_event_roles r ON r.event_ref = 'event:' || e.id "
              "WHERE e.id != ? AND json_valid(e.payload) AND json_extract(e.payload, '$.summary') = ? "
              "AND json_extract(e.payload, '$.calendar') IS ? ORDER BY r.user_confirmed DESC, r.judged_at DESC LIMIT 1",
              {e.id, *summary, cal});
          // A sibling marked with any role but attend rules this entry out, and the search goes on
          // to the next.
          if (role && *role != "attend") continue;
        }
      }
      s.entry = e;
      s.entry_end = end;
      s.entry_payload = p;
      return;
    }
  } catch (const std::exception&) {
    // Any failure in the scan means no current entry, and clearing it here prevents a half-read
    // one from being used.
    s.entry.reset();
  }
}

// Each source is read in its own try block, so one broken table costs its own facts and leaves the
// rest in place.
Shared read_shared(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  Shared s;
  s.now = clock.now();
  s.zone = util::configured_zone(cfg);
  try {
    read_mac(con, s);
  } catch (const std::exception&) {
  }
  try {
    if (con.has_table("phone_events"))
      if (auto r = con.query_one("SELECT detail, ts FROM phone_events WHERE event = 'motion' ORDER BY ts DESC LIMIT 1")) {
        s.motion = r->get_text("detail");
        s.motion_at = when(r->opt_text("ts"));
      }
  } catch (const std::exception&) {
  }
  read_calendar(con, cfg, clock, s);
  // Sleep counts as current for up to ten minutes after the sample's end: at 10:00 a sample that
  // ended at 09:52 still means asleep, while one that ended at 09:48 does not.
  try {
    if (con.has_table("health_samples"))
      s.asleep = con.scalar_int("SELECT 1 FROM health_samples WHERE metric = 'sleep_asleep' AND ts_start <= ? "
                                "AND ts_end >= ? LIMIT 1",
                                {util::iso_utc(s.now), util::iso_utc(s.now - minutes(10))})
                     .has_value();
  } catch (const std::exception&) {
  }
  try {
    if (con.has_table("chat_turns")) {
      auto t = when(con.scalar_text("SELECT created_at FROM chat_turns ORDER BY id DESC LIMIT 1"));
      // Only a turn from the last five minutes is kept, so readouts can treat the field's presence
      // as talking now.
      if (t && s.now - *t < minutes(5)) s.talked_at = t;
    }
  } catch (const std::exception&) {
  }
  return s;
}

// The limit itself is already stale. A time later than now gives a negative age and passes as
// fresh.
bool fresh(const std::optional<Instant>& t, Instant now, minutes limit) { return t && now - *t < limit; }

std::string spaced(std::string s) {
  std::replace(s.begin(), s.end(), '_', ' ');
  return s;
}

// The first evidence that applies decides, so the order is the ranking: sleep, conversation, phone
// movement, calendar, then the Mac. Someone walking during a meeting reads as walking, and a
// calendar entry hides what the Mac reports.
Reading doing(store::Db&, const Shared& s) {
  Reading r;
  if (s.asleep) {
    r.value = "Asleep";
    r.confidence = 0.85;
    r.because = {"Your watch records sleep now"};
    return r;
  }
  if (s.talked_at) {
    r.value = "Talking with Kavio";
    r.confidence = 0.95;
    r.because = {"Last message " + _ago(seconds_since(s.now, *s.talked_at))};
    return r;
  }
  const bool fresh_motion = fresh(s.motion_at, s.now, minutes(15));
  // Only these three movements settle the answer. A still phone proves little and falls through to
  // the calendar and the Mac.
  if (fresh_motion && s.motion && (*s.motion == "driving" || *s.motion == "cycling" || *s.motion == "walking")) {
    r.value = privacy::upper_first(*s.motion);
    r.confidence = 0.75;
    r.because = {"Phone motion: " + *s.motion + ", " + _ago(seconds_since(s.now, *s.motion_at))};
    return r;
  }
  if (s.entry) {
    r.value = "In an appointment";
    r.confidence = 0.6;
    r.because = {"Calendar entry until " + local_hhmm(*s.entry_end, s.zone)};
    r.needs = {"Mic or camera in use, to tell a call from a gap in the diary"};
    return r;
  }
  if (s.mac_kind && fresh(s.mac_at, s.now, minutes(10))) {
    const std::string ago = _ago(seconds_since(s.now, *s.mac_at));
    // Just these two edges mean away; any other recent edge is taken as use of the Mac.
    if (*s.mac_kind == "screen_lock" || *s.mac_kind == "idle_start") {
      r.value = "Away from the Mac";
      r.confidence = 0.7;
      r.because = {std::string(platform::words::COMPUTER) + " " + spaced(*s.mac_kind) + ", " + ago};
    } else {
      r.value = "At the Mac";
      r.confidence = 0.75;
      r.because = {"Mac in use, " + ago};
      r.needs = {"Window titles, to tell which work"};
    }
    return r;
  }
  std::vector<std::string> needs;
  if (!s.mac_kind) needs.push_back("Mac activity (switched off in Sources)");
  if (fresh_motion && s.motion == "stationary") needs.push_back("Phone still \xE2\x80\x94 not enough on its own");
  needs.push_back("Mic or camera in use");
  needs.push_back("Headphones and car connection");
  return unknown(needs);
}

// Compares the switches of the last 15 minutes with the owner's own usual, the median over
// 15-minute slots of the past 14 days. Without a Mac edge from the last 15 minutes it gives no
// answer, as a count of zero could then simply mean no data.
Reading focus(store::Db& con, const Shared& s) {
  if (!s.mac_kind || !fresh(s.mac_at, s.now, minutes(15)))
    return unknown({"Mac activity (switched off in Sources)", "Time in each app"});
  Reading r;
  const double switches = static_cast<double>(s.switches);
  r.because = {std::to_string(s.switches) + " app switches in the last 15 min"};
  std::vector<double> slots;
  std::map<long long, double> per_slot;
  for (const auto& row : con.query("SELECT ts FROM device_context_events WHERE kind = 'app_foreground' AND ts >= ?",
                                   {util::iso_utc(s.now - days(14))})) {
    auto t = when(row.opt_text("ts"));
    if (!t) continue;
    const long long epoch = std::chrono::floor<std::chrono::seconds>(*t).time_since_epoch().count();
    // Numbers the 900-second slots, rounding down for times before 1970 as well: second -1 belongs
    // to slot -1, where plain division would put it in slot 0. Slots without a switch never enter
    // the map, so the usual describes active periods only.
    per_slot[epoch >= 0 ? epoch / 900 : (epoch - 899) / 900] += 1;
  }
  for (const auto& [slot, n] : per_slot) slots.push_back(n);
  // Twenty active slots are five hours of use. Below that, fixed limits apply and confidence stays
  // low: 6 switches read "Switching" with a level of 0.5, and 12 or more bring it to 0.
  if (slots.size() < 20) {
    r.value = switches <= 3 ? "Settling in" : "Switching";
    r.level = 1 - std::min(1.0, switches / 12);
    r.confidence = 0.35;
    r.because.push_back("Too little history for your own usual");
    return r;
  }
  const double u = median(slots);
  r.because.push_back("Your usual: " + plain_number(u));
  // With a usual of 10, the level falls to 0 at 25 switches. Up to 6 reads "Focused" (5 switches
  // give 0.8), 7 to 16 "Usual", and 17 or more "Switching more than usual".
  r.level = 1 - std::min(1.0, switches / std::max(1.0, 2.5 * u));
  r.value = switches <= 0.6 * u ? "Focused" : switches > 1.6 * u ? "Switching more than usual" : "Usual";
  r.confidence = 0.6;
  return r;
}

// Has an answer only in the three minutes after the Mac leaves idle; at other times it lists what
// it would need.
Reading between(store::Db&, const Shared& s) {
  if (s.mac_kind == "idle_end" && fresh(s.mac_at, s.now, minutes(3))) {
    Reading r;
    r.value = "Just back";
    r.confidence = 0.6;
    r.because = {"Back at the Mac " + _ago(seconds_since(s.now, *s.mac_at))};
    return r;
  }
  return unknown({"Mac activity: window closes, files saved, commits"});
}

// One listed attendee is not taken as company, so at least two are required. The key is tested
// first because reading an absent key from a constant JSON object is undefined.
Reading company(store::Db&, const Shared& s) {
  if (s.entry && s.entry_payload.contains("attendees") && s.entry_payload["attendees"].is_array() &&
      s.entry_payload["attendees"].size() > 1) {
    Reading r;
    r.value = "With others";
    r.confidence = 0.55;
    r.because = {"Calendar entry now with " + std::to_string(s.entry_payload["attendees"].size()) + " people"};
    return r;
  }
  return unknown({"Speech nearby (counted, never recorded)", "Nearby known devices", "Your household days as a setting"});
}

// Picks the place with the most night visits among the 500 latest visits that have a place. None
// is returned when no visit touches a night.
std::optional<std::int64_t> home_place(store::Db& con, const std::string& zone) {
  std::map<std::int64_t, int> counts;
  std::vector<std::int64_t> met;
  for (const auto& v : con.query("SELECT place_id, ts_start, ts_end FROM visits WHERE place_id IS NOT NULL "
                                 "ORDER BY id DESC LIMIT 500")) {
    const std::int64_t place = v.get_int("place_id");
    if (!counts.count(place)) {
      counts[place] = 0;
      // Remembers places in the order met, newest visit first. The strict comparison at the end
      // then settles a tie in favour of the place visited more recently.
      met.push_back(place);
    }
    auto start = when(v.opt_text("ts_start"));
    if (!start) continue;
    const auto ls = util::to_local(*start, zone).wall;
    const auto start_day = std::chrono::floor<days>(ls);
    // A visit counts as a night if it starts before 05:00 local time or ends on a later local day:
    // 22:00 to 07:00 counts, as does 00:30 to 01:00, but 09:00 to 17:00 does not.
    bool counts_here = std::chrono::floor<hours>(ls - start_day).count() < 5;
    if (auto end = when(v.opt_text("ts_end"))) {
      if (std::chrono::floor<days>(util::to_local(*end, zone).wall) > start_day) counts_here = true;
    }
    if (counts_here) ++counts[place];
  }
  std::optional<std::int64_t> best;
  int most = 0;
  for (auto p : met)
    if (counts[p] > most) {
      most = counts[p];
      best = p;
    }
  return best;
}

// Uses the visit with the latest end, or the latest start where the end is missing or empty. Past
// three hours the place is mentioned as last seen, not given as the answer.
Reading where(store::Db& con, const Shared& s) {
  if (!con.has_table("visits")) return unknown({"Phone location"});
  auto v = con.query_one("SELECT id, place_id, ts_start, ts_end FROM visits "
                         "ORDER BY COALESCE(NULLIF(ts_end, ''), ts_start) DESC, id DESC LIMIT 1");
  if (!v) return unknown({"Phone location"});
  std::optional<std::string> text = v->opt_text("ts_end");
  if (!text || text->empty()) text = v->opt_text("ts_start");
  const auto t = when(text);
  if (!t || s.now - *t > hours(3))
    return unknown({"A recent phone location"}, {t ? "Last place seen " + _ago(seconds_since(s.now, *t)) : ""});
  Reading r;
  bool named = false;
  const auto place = v->opt_int("place_id");
  std::optional<store::Row> p;
  if (place && con.has_table("places")) p = con.query_one("SELECT label, visit_count FROM places WHERE id = ?", {*place});
  // The owner's label comes first, then the place of most nights, then any place with three or
  // more visits. The visit history is searched for a home only when no label exists.
  if (p && p->opt_text("label") && !p->opt_text("label")->empty()) {
    r.value = *p->opt_text("label");
    named = true;
  } else if (place && home_place(con, s.zone) == place) {
    r.value = "Home";
  } else if (p && p->opt_int("visit_count").value_or(0) >= 3) {
    r.value = "A regular place";
  } else {
    r.value = "Somewhere less usual";
  }
  r.because = {"Phone at this place " + _ago(seconds_since(s.now, *t))};
  // The flag separates a derived "Home" from a place the owner labelled "Home"; only the derived
  // one needs this explanation.
  if (r.value == "Home" && !named) r.because.push_back("Where your phone spends most nights");
  r.confidence = s.now - *t < minutes(45) ? 0.7 : 0.45;
  if (!named) r.needs = {"Your names for places"};
  return r;
}

// Adds up sleep per local day over three weeks and compares today's total with the median of the
// other days.
Reading energy(store::Db& con, const Shared& s) {
  if (!con.has_table("health_samples")) return unknown({"Sleep from your watch"});
  std::map<std::string, double> nights;
  for (const auto& row : con.query("SELECT ts_start, ts_end FROM health_samples WHERE metric = 'sleep_asleep' "
                                   "AND ts_start >= ?",
                                   {util::iso_utc(s.now - days(21))})) {
    auto a = when(row.opt_text("ts_start"));
    auto b = when(row.opt_text("ts_end"));
    if (!a || !b || *b <= *a) continue;
    // Sleep is filed under the local day on which it ended, so 23:00 to 07:00 belongs to the
    // morning's date.
    const std::chrono::year_month_day d = features::local_date(*b, s.zone);
    char key[16];
    std::snprintf(key, sizeof key, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    nights[key] += std::chrono::duration<double>(*b - *a).count() / 3600.0;
  }
  const std::chrono::year_month_day today = features::local_date(s.now, s.zone);
  char key[16];
  std::snprintf(key, sizeof key, "%04d-%02u-%02u", static_cast<int>(today.year()), static_cast<unsigned>(today.month()),
                static_cast<unsigned>(today.day()));
  auto it = nights.find(key);
  if (it == nights.end()) {
    std::vector<std::string> because;
    if (!nights.empty()) because.push_back(std::to_string(nights.size()) + " nights of sleep in the last three weeks");
    return unknown({"Last night's sleep from your watch"}, because);
  }
  const double last = it->second;
  // Four nights including today leave at least three others, so the median has values to work on.
  // With fewer, 7.5 hours stands in and confidence drops.
  const bool known = nights.size() > 3;
  double usual = 7.5;
  if (known) {
    std::vector<double> others;
    // Today is left out of its own baseline, or a short night would lower the usual it is measured
    // against.
    for (const auto& [d, h] : nights)
      if (d != key) others.push_back(h);
    usual = median(others);
  }
  Reading r;
  // Sleeping exactly the usual gives 0.8, and the scale is full at 125 percent. For a usual of 7.5
  // hours, 7.125 or more reads "Rested", 6 or more "A bit short", and less "Short on sleep". The
  // floor of one hour avoids dividing by a tiny baseline.
  r.level = clamp01(last / std::max(usual, 1.0) * 0.8);
  r.value = last >= 0.95 * usual ? "Rested" : last >= 0.8 * usual ? "A bit short" : "Short on sleep";
  r.because = {"Slept " + one_decimal(last) + " h last night",
               known ? "Your usual: " + one_decimal(usual) + " h" : "Usual not yet known; 7.5 h assumed"};
  r.confidence = known ? 0.6 : 0.35;
  r.needs = {"Heart rate variability overnight"};
  return r;
}

std::optional<store::Row> state_row(store::Db& con, const char* key) {
  return con.query_one("SELECT value, confidence, updated_at FROM state_estimates WHERE state_key = ?", {key});
}

// A stored confidence of 0 is treated like a missing one, so both take the caller's fallback.
double stored_confidence(const store::Row& row, double fallback) {
  if (row.is_null("confidence")) return fallback;
  const double c = row.get_double("confidence");
  return c == 0 ? fallback : c;
}

Reading load(store::Db& con, const Shared&) {
  auto row = state_row(con, "overload_risk");
  if (!row || row->is_null("value")) return unknown({"A few days of calendar and promises"});
  Reading r;
  const double v = row->get_double("value");
  r.value = v >= 0.7 ? "Overloaded" : v >= 0.4 ? "Busy" : "Light";
  r.level = v;
  r.confidence = stored_confidence(*row, 0.5);
  r.because = {"From your calendar, promises due and messages this week"};
  r.needs = {"Typing rhythm and heart rate against your usual"};
  return r;
}

// Unlike the load and routine readouts, this one rejects an estimate older than 30 minutes,
// because whether someone can be interrupted changes quickly.
Reading interrupt(store::Db& con, const Shared& s) {
  auto row = state_row(con, "interruptibility");
  if (!row || row->is_null("value")) return unknown({"Mac activity", "Focus mode"});
  const auto updated = when(row->opt_text("updated_at"));
  if (!updated || s.now - *updated > minutes(30))
    return unknown({"A fresh reading"}, {updated ? "Last reading " + _ago(seconds_since(s.now, *updated)) : ""});
  Reading r;
  const double v = row->get_double("value");
  r.value = v >= 0.6 ? "Free" : v >= 0.3 ? "Maybe" : "Not now";
  r.level = v;
  r.confidence = stored_confidence(*row, 0.3);
  r.because = {"From screen, audio, calendar and motion"};
  if (r.confidence < 0.5) r.needs = {"Focus mode", "Mic or camera in use"};
  return r;
}

Reading waiting(store::Db& con, const Shared& s) {
  if (!con.has_table("messages")) return unknown({"Messages"});
  // Looks at direct, non-bulk chats of the last 30 days in which the owner wrote at least once and
  // nothing arrived for two days. Of those it counts the ones whose newest message came from the
  // other side, with the id settling equal times. If the owner wrote ten days ago and got a reply
  // three days ago, the chat counts; a reply from yesterday does not.
  const auto n = con.scalar_int(
      "WITH win AS (SELECT source, chat_id, ts, is_from_me FROM messages WHERE conversation_kind = 'direct' "
      "AND is_bulk = 0 AND chat_id IS NOT NULL AND chat_id != '' AND ts >= ?), "
      "chats AS (SELECT source, chat_id, MAX(ts) AS newest FROM win GROUP BY source, chat_id "
      "HAVING SUM(is_from_me) > 0 AND MAX(ts) < ?) "
      "SELECT COUNT(*) FROM chats c WHERE (SELECT m.is_from_me FROM messages m WHERE m.source = c.source "
      "AND m.chat_id = c.chat_id ORDER BY m.ts DESC, m.id DESC LIMIT 1) = 0",
      {util::iso_utc(s.now - days(30)), util::iso_utc(s.now - days(2))});
  Reading r;
  const long long count = n.value_or(0);
  r.value = count == 0 ? "Nothing" : count == 1 ? "1 chat" : std::to_string(count) + " chats";
  // The scale is full at ten chats: 3 give 0.3, and 25 still give 1.
  r.level = std::min(1.0, static_cast<double>(count) / 10.0);
  r.confidence = 0.55;
  r.because = {"Direct chats where the other person wrote last, over two days ago"};
  r.needs = {"Threads waiting on your decision"};
  return r;
}

// The level is turned round, so high means steady: a drift of 0.2 reads "Usual" at 0.8, and 0.5 is
// the first value to read "Drifting".
Reading routine(store::Db& con, const Shared&) {
  auto row = state_row(con, "drift");
  if (!row || row->is_null("value")) return unknown({"A few weeks of sleep, movement and places"});
  Reading r;
  const double v = row->get_double("value");
  r.value = v >= 0.5 ? "Drifting" : "Usual";
  r.level = 1 - v;
  r.confidence = stored_confidence(*row, 0.4);
  r.because = {"From your sleep, movement and calendar against your usual"};
  return r;
}

// Reads no data and always returns unknown, with the inputs that could give an answer.
Reading bored(store::Db&, const Shared&) {
  return unknown({"Phone unlocks and app opens", "Web pages opened in the last hour"});
}

// Answers only while the latest window about feelings is still open. The value says that the owner
// spoke about it and does not repeat what was said.
Reading mood(store::Db& con, const Shared& s) {
  if (con.has_table("awareness_windows")) {
    auto end = when(con.scalar_text(
        "SELECT end_at FROM awareness_windows WHERE dimension = 'feelings' ORDER BY end_at DESC, id DESC LIMIT 1"));
    if (end && *end > s.now) {
      Reading r;
      r.value = "You told me";
      r.confidence = 0.8;
      r.because = {"From what you said"};
      return r;
    }
  }
  return unknown({"A one-tap check-in now and then", "State of Mind in Health"});
}

using ReadoutFn = std::function<Reading(store::Db&, const Shared&)>;
// Entry i answers question i, so a new question needs its function at the same position. A list
// shorter than the questions would be read past its end.
const std::vector<ReadoutFn>& READOUTS() {
  static const std::vector<ReadoutFn> v = {doing, focus, between, company, where,   energy,
                                           load,  interrupt, waiting, routine, bored, mood};
  return v;
}

// Readouts work with fixed English text, and platform wording is applied only here. Recording and
// checking see the localised value, so the unknown marker has to come through localising unchanged
// for their comparisons to work. Levels are limited to 0 to 1 here, so stored estimates need no
// limiting earlier.
ordered_json as_json(const Question& q, const Reading& r) {
  ordered_json o = ordered_json::object();
  o["key"] = q.key;
  o["label"] = q.label;
  o["question"] = q.question;
  o["value"] = platform::words::localize(r.value);
  o["level"] = r.level ? ordered_json(context::epistemic::round_to(clamp01(*r.level), 3)) : ordered_json(nullptr);
  o["confidence"] = r.value == UNKNOWN ? 0.0 : context::epistemic::round_to(r.confidence, 2);
  ordered_json because = ordered_json::array(), needs = ordered_json::array();
  for (const auto& b : r.because) because.push_back(platform::words::localize(b));
  for (const auto& n : r.needs) needs.push_back(platform::words::localize(n));
  o["because"] = std::move(because);
  o["needs"] = std::move(needs);
  return o;
}

// Nothing to divide by gives null, which stays distinct from an accuracy of zero.
ordered_json rounded_or_null(double num, double den) {
  return den == 0 ? ordered_json(nullptr) : ordered_json(context::epistemic::round_to(num / den, 2));
}

}  // namespace

// Returns one object per question in question order, whatever fails.
ordered_json build(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  const Shared shared = read_shared(con, cfg, clock);
  ordered_json out = ordered_json::array();
  const auto& questions = QUESTIONS();
  for (std::size_t i = 0; i < questions.size(); ++i) {
    Reading r;
    try {
      r = READOUTS()[i](con, shared);
    } catch (const std::exception&) {
      // A readout that throws turns into an unknown answer, and the remaining questions still run.
      r = unknown({"Readable data"});
    }
    out.push_back(as_json(questions[i], r));
  }
  return out;
}

// Saves a readout when its value differs from the last saved one, or when that row has reached the
// recording interval. A change in level or confidence alone is not enough. Returns the number of
// rows written and does not commit.
int record(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  const Instant now = clock.now();
  int written = 0;
  for (const auto& r : build(con, cfg, clock)) {
    const std::string key = r["key"].get<std::string>();
    const std::string value = r["value"].get<std::string>();
    if (auto last = con.query_one("SELECT ts, value FROM derived_states WHERE state_key = ? ORDER BY ts DESC LIMIT 1",
                                  {key})) {
      const auto t = when(last->opt_text("ts"));
      // An unreadable time on the last row fails this test, so a new row is written and recording
      // does not get stuck.
      if (last->opt_text("value") == value && t && now - *t < minutes(RECORD_EVERY_MINUTES)) continue;
    }
    con.exec("INSERT OR REPLACE INTO derived_states (state_key, ts, value, level, confidence) VALUES (?, ?, ?, ?, ?)",
             {key, util::iso_utc(now), value,
              r["level"].is_null() ? store::Param(nullptr) : store::Param(r["level"].get<double>()),
              r["confidence"].get<double>()});
    ++written;
  }
  return written;
}

ordered_json history(store::Db& con, const ordered_json& cfg, const util::Clock& clock, int days_back) {
  const std::string zone = util::configured_zone(cfg);
  ordered_json out = ordered_json::object();
  // Every question gets a list up front, so one without history is an empty list, not an absent
  // key. The same keys serve to drop stored rows of unknown questions below.
  for (const auto& q : QUESTIONS()) out[q.key] = ordered_json::array();
  for (const auto& row : con.query("SELECT state_key, ts, value, level, confidence FROM derived_states "
                                   "WHERE ts >= ? ORDER BY ts, rowid",
                                   {util::iso_utc(clock.now() - days(days_back))})) {
    const std::string key = row.get_text("state_key");
    if (!out.contains(key)) continue;
    const auto t = when(row.opt_text("ts"));
    if (!t) continue;
    ordered_json point = ordered_json::object();
    point["t"] = local_seconds(*t, zone);
    point["value"] = row.get_text("value");
    point["level"] = row.is_null("level") ? ordered_json(nullptr) : ordered_json(row.get_double("level"));
    point["confidence"] = row.is_null("confidence") ? 0.0 : row.get_double("confidence");
    out[key].push_back(std::move(point));
  }
  return out;
}

// Rebuilds the answers, so the guess stored with the verdict is the one that holds at this moment.
// Every refusal is thrown before the insert, and the caller has to commit.
ordered_json check(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& key,
                   const std::string& verdict, const std::string& truth) {
  if (verdict != "right" && verdict != "wrong") throw util::ValueError("Say right or wrong");
  ordered_json current;
  for (const auto& r : build(con, cfg, clock))
    if (r["key"] == key) current = r;
  if (current.is_null()) throw util::ValueError("Unknown question");
  // Trimming comes before cutting, so leading spaces do not use up the length limit.
  const std::string said = privacy::cut_chars(privacy::strip(truth), TRUTH_CHARS);
  // An unknown answer claims nothing that could be right. "Wrong" is still accepted for it and
  // later counts as unknown, not as a miss.
  if (verdict == "right" && current["value"] == UNKNOWN) throw util::ValueError("Tell Kavio what is true instead");
  con.exec("INSERT INTO state_checks (ts, state_key, guess, confidence, verdict, truth) VALUES (?, ?, ?, ?, ?, ?)",
           {util::iso_utc(clock.now()), key, current["value"].get<std::string>(), current["confidence"].get<double>(),
            verdict, said});
  return current;
}

// Scores the checks of one local day, today by default. A day text that does not parse, or an
// impossible date such as 2026-02-30, also falls back to today.
ordered_json accuracy(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                      const std::optional<std::string>& day) {
  const std::string zone = util::configured_zone(cfg);
  std::chrono::year_month_day date = features::local_date(clock.now(), zone);
  if (day) {
    int y = 0;
    unsigned m = 0, d = 0;
    if (std::sscanf(day->c_str(), "%d-%u-%u", &y, &m, &d) == 3) {
      const std::chrono::year_month_day parsed{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
      if (parsed.ok()) date = parsed;
    }
  }
  // The bounds are local midnights, so a day on which the clocks change covers 23 or 25 hours. The
  // end is exclusive, which keeps a check at midnight out of two days.
  const auto [lo, hi] = util::local_day_bounds(date, zone);
  struct Tally {
    long long checks = 0, unknown = 0, right = 0;
    std::vector<double> confidences;
  };
  std::map<std::string, Tally> per;
  long long checks = 0, unknowns = 0, right = 0;
  long long bucket_checks[4] = {0, 0, 0, 0}, bucket_right[4] = {0, 0, 0, 0};
  for (const auto& row : con.query("SELECT state_key, guess, confidence, verdict FROM state_checks "
                                   "WHERE ts >= ? AND ts < ? ORDER BY id",
                                   {util::iso_utc(lo), util::iso_utc(hi)})) {
    Tally& t = per[row.get_text("state_key")];
    ++checks;
    ++t.checks;
    // Unknown guesses count as checks but not as judged: with 5 checks, 1 unknown and 3 right,
    // accuracy is 3 / 4 = 0.75. They also stay out of the confidence buckets.
    if (row.get_text("guess") == UNKNOWN) {
      ++unknowns;
      ++t.unknown;
      continue;
    }
    const bool ok = row.get_text("verdict") == "right";
    const double c = row.get_double("confidence");
    t.confidences.push_back(c);
    if (ok) {
      ++right;
      ++t.right;
    }
    // Four equal buckets: a confidence of 0.6 gives 2.4 and goes to bucket 2, from 0.5 to 0.75.
    // Exactly 1.0 would give 4 and is held at 3; a negative value is held at 0.
    const int b = std::min(3, static_cast<int>(std::floor(c * 4)));
    ++bucket_checks[std::max(0, b)];
    if (ok) ++bucket_right[std::max(0, b)];
  }
  char day_text[16];
  std::snprintf(day_text, sizeof day_text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  ordered_json out = ordered_json::object();
  out["day"] = day_text;
  out["checks"] = checks;
  out["judged"] = checks - unknowns;
  out["right"] = right;
  out["accuracy"] = rounded_or_null(static_cast<double>(right), static_cast<double>(checks - unknowns));
  ordered_json pq = ordered_json::object();
  for (const auto& q : QUESTIONS()) {
    // Looking up a question without checks creates an empty tally, so it is still listed, with
    // zero counts and null rates.
    const Tally& t = per[q.key];
    double sum = 0;
    for (double c : t.confidences) sum += c;
    ordered_json e = ordered_json::object();
    e["checks"] = t.checks;
    e["judged"] = t.checks - t.unknown;
    e["right"] = t.right;
    e["unknown"] = t.unknown;
    e["accuracy"] = rounded_or_null(static_cast<double>(t.right), static_cast<double>(t.checks - t.unknown));
    // Averages judged guesses only, the same set as the accuracy above, so the two can be compared
    // directly.
    e["mean_confidence"] = rounded_or_null(sum, static_cast<double>(t.confidences.size()));
    pq[q.key] = std::move(e);
  }
  out["per_question"] = std::move(pq);
  ordered_json cal = ordered_json::array();
  // Each bucket sets its share of right answers against its confidence range; 7 right out of 10 in
  // the bucket from 0.5 to 0.75 gives 0.7.
  for (int b = 0; b < 4; ++b)
    cal.push_back(ordered_json{{"from", b * 0.25},
                               {"to", (b + 1) * 0.25},
                               {"checks", bucket_checks[b]},
                               {"right", bucket_right[b]},
                               {"accuracy", rounded_or_null(static_cast<double>(bucket_right[b]),
                                                            static_cast<double>(bucket_checks[b]))}});
  out["calibration"] = std::move(cal);
  return out;
}

Answer get_derived(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  ordered_json body = ordered_json::object();
  body["accuracy"] = accuracy(con, cfg, clock);
  body["readouts"] = build(con, cfg, clock);
  body["history"] = history(con, cfg, clock);
  // Uses the same local scale as the history points, so the present can be placed on their axis.
  body["now"] = local_seconds(clock.now(), util::configured_zone(cfg));
  return {200, std::move(body)};
}

// Checks the shape of the request before touching the database. Truth is optional, and a value
// that is not text counts as absent.
Answer post_check(store::Db& con, const ordered_json& cfg, const util::Clock& clock, std::string_view text) {
  const ordered_json body = ordered_json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("key") || !body.contains("verdict") ||
      !body["key"].is_string() || !body["verdict"].is_string())
    return {400, ordered_json{{"error", "expected JSON {key, verdict, truth}"}}};
  const std::string truth = body.contains("truth") && body["truth"].is_string() ? body["truth"].get<std::string>() : "";
  try {
    check(con, cfg, clock, body["key"].get<std::string>(), body["verdict"].get<std::string>(), truth);
  } catch (const util::ValueError& e) {
    // Only refusals of the check become a 400 reply; other exceptions go on to the caller. Rolling
    // back makes sure an open transaction does not outlive the refused request.
    if (con.in_transaction()) con.rollback();
    return {400, ordered_json{{"error", e.what()}}};
  }
  con.commit();
  // The accuracy is computed after the insert, so the returned score already includes this check.
  return {200, ordered_json{{"ok", true}, {"accuracy", accuracy(con, cfg, clock)}}};
}

}  // namespace kavio::state_views::state_derive
