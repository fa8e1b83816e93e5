/*
 * Assembles the day window as one JSON reply from the database, the configuration and a clock. A
 * shared build record is filled first with nine local days, their calendar events and a custody
 * reading for each; later steps read it and return one part of the reply apiece. Custody is shown
 * as a fact only while the calendar read behind it is recent enough, otherwise as unknown. A
 * separate group of views reports on stored situations, option sets, lifecycles and outcomes.
 * Stored UTC times are compared as text, which works because they share one sortable form.
 */
#include "views/window_view.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "calendar/custody_signal.hpp"
#include "context/claim_logic.hpp"
#include "context/epistemic.hpp"
#include "context/heartbeats.hpp"
#include "context/situation.hpp"
#include "features/product_states.hpp"
#include "graph/knowledge.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "promises/promises.hpp"
#include "response/option_set.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json_values.hpp"
#include "util/timeline.hpp"

namespace kavio::views::window {

namespace {

using Json = nlohmann::ordered_json;
using std::chrono::sys_days;
namespace custody = calendar::custody_signal;
namespace epi = context::epistemic;

// A zone that is missing, empty or not text falls back to the default. Whether the name is a real
// zone is not tested here.
std::string zone_of(const Json& cfg) {
  const auto it = cfg.find("timezone");
  return it != cfg.end() && it->is_string() && !it->get<std::string>().empty() ? it->get<std::string>()
                                                                              : "Europe/London";
}

// The result is a calendar date held in a sys_days, not the UTC moment of local midnight. Dates
// made this way can be subtracted to get whole days, even across a clock change; for actual bounds
// use local_day_bounds.
sys_days local_day(util::Instant t, const std::string& zone) {
  const auto wall = util::to_local(t, zone).wall;
  return sys_days{std::chrono::floor<std::chrono::days>(wall).time_since_epoch()};
}

// Cuts off seconds without rounding, so 09:59:59 reads "09:59". The two digits at the front are
// relied on by window_put_today, which takes the hour from them.
std::string hh_mm(util::Instant t, const std::string& zone) {
  const auto wall = util::to_local(t, zone).wall;
  const auto since = wall - std::chrono::floor<std::chrono::days>(wall);
  const auto mins = std::chrono::duration_cast<std::chrono::minutes>(since).count();
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(mins / 60), static_cast<int>(mins % 60));
  return buf;
}

// Monday is 0 and Sunday 6, because iso_encoding runs from 1 to 7. weekday_name and _greeting are
// given this numbering.
unsigned weekday_index(sys_days d) { return std::chrono::weekday{d}.iso_encoding() - 1; }
std::string short_weekday(sys_days d) { return std::string(util::timeline::weekday_name(weekday_index(d))).substr(0, 3); }
unsigned day_of_month(sys_days d) { return static_cast<unsigned>(std::chrono::year_month_day{d}.day()); }

std::string iso_date(sys_days d) {
  const std::chrono::year_month_day ymd{d};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// A missing field or a payload that is not an object means a timed event. Numbers count when
// non-zero and text when non-empty, whatever the text says.
bool all_day(const Json& payload) {
  if (!payload.is_object()) return false;
  const auto it = payload.find("all_day");
  if (it == payload.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get<std::string>().empty();
  return false;
}

// A stored JSON list; anything else reads as empty.
Json json_list(const std::optional<std::string>& text) {
  // Parsing runs with exceptions off, so damaged text gives a discarded value; that is no array
  // and ends up as the empty list too.
  if (!text) return Json::array();
  Json v = Json::parse(*text, nullptr, false);
  return v.is_array() ? v : Json::array();
}

// Keeps a database NULL apart from an empty text: the first becomes JSON null, the second stays
// "".
Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

struct Event {
  // has_end is kept beside ts_end because a NULL end is stored here as empty text, and the two
  // kinds of event follow different rules when they are assigned to days. start is empty if ts
  // cannot be parsed.
  std::int64_t id = 0;
  std::string ts, ts_end;
  bool has_end = false;
  std::optional<util::Instant> start;
  Json payload;
};

struct Day {
  // The bounds are half-open: start belongs to the day, end to the next one. The events are
  // borrowed pointers into the build's own list. kid has three states, and an empty one means that
  // the calendar gives no answer, which must not be read as away.
  sys_days date;
  std::string start, end;   // UTC text bounds
  util::Instant start_at, end_at;
  std::vector<const Event*> events;
  custody::CustodyDay custody;
  std::optional<bool> kid;
};

std::string event_time(const Event& e, const std::string& zone) {
  if (all_day(e.payload)) return "all day";
  return e.start ? hh_mm(*e.start, zone) : "";
}

Json field_record(const epi::StateField& f) { return f.as_dict(); }

// The confirmed preferred name, through the knowledge reader.
std::string preferred_name(store::Db& con) {
  // Takes the first confirmed value that is not blank after trimming. An empty result is normal
  // and makes the greeting leave the name out.
  const auto rows = graph::select(con, "person_profile",
                                  "SELECT value FROM person_profile WHERE key = 'preferred_name' AND user_confirmed = 1")
                        .fetchall();
  for (const auto& r : rows) {
    const auto v = r.opt_text("value");
    if (v && !privacy::strip(*v).empty()) return privacy::strip(*v);
  }
  return "";
}

std::int64_t count_of(store::Db& con, const std::string& sql) { return con.scalar_int(sql).value_or(0); }

// ---- decision spine ----------------------------------------------------------

bool usable_row(const std::string& status, bool confirmed, double confidence, const std::optional<std::string>& until,
                util::Instant now) {
  // Confirmation by the user waives the confidence minimum, but neither the status test nor the
  // expiry. A row with status "unknown" stays unusable even if confirmed.
  if (status != "computed" && status != "inferred" && status != "observed") return false;
  if (!confirmed && confidence < epi::MINIMUM_CONFIDENCE) return false;
  if (!until) return true;
  const auto at = util::parse_iso_instant(*until, false);
  // An absent limit means the row does not expire. The comparison is strict, so a row valid until
  // 10:00 is no longer usable at 10:00 exactly.
  return !at || *at > now;   // missing, unparseable or zone-less: absent
}

Json situation_view(store::Db& con, const util::Instant& now) {
  // Works in two stages. Stored situation rows are preferred; if there are none, a situation is
  // built on the spot from the single interruptibility estimate. Both fill the same list and
  // counter, and source tells the reader which one was used.
  Json fields = Json::array();
  int usable = 0;
  std::string source;
  // The table is looked for first, so a database without it goes to the second stage instead of
  // raising an error.
  if (con.has_table("epistemic_states")) {
    // An exact, case-sensitive prefix test: the length 10 is that of 'situation.' with its dot.
    // Changing the prefix means changing the number as well.
    for (const auto& r : con.query(
             "SELECT state_key, subject, predicate, value_json, status, basis, confidence, evidence_refs, alternatives, "
             "observed_at, valid_until, user_confirmed, explanation FROM epistemic_states "
             "WHERE substr(state_key, 1, 10) = 'situation.' ORDER BY state_key")) {
      Json f = Json::object();
      f["key"] = r.opt_text("state_key").value_or("");
      f["subject"] = r.opt_text("subject").value_or("");
      f["predicate"] = r.opt_text("predicate").value_or("");
      const auto vj = r.opt_text("value_json");
      // Value text that does not parse is shown as null, and the row is still listed with its
      // other fields.
      Json v = vj ? Json::parse(*vj, nullptr, false) : Json(nullptr);
      f["value"] = v.is_discarded() ? Json(nullptr) : v;
      const std::string status = r.opt_text("status").value_or("");
      f["status"] = status;
      f["basis"] = r.opt_text("basis").value_or("");
      const double confidence = r.is_null("confidence") ? 0.0 : r.get_double("confidence");
      f["confidence"] = epi::round_to(confidence, 4);
      f["evidence_refs"] = json_list(r.opt_text("evidence_refs"));
      f["alternatives"] = json_list(r.opt_text("alternatives"));
      f["observed_at"] = text_or_null(r.opt_text("observed_at"));
      f["valid_until"] = text_or_null(r.opt_text("valid_until"));
      const bool confirmed = !r.is_null("user_confirmed") && r.get_double("user_confirmed") != 0;
      f["user_confirmed"] = confirmed;
      f["explanation"] = r.opt_text("explanation").value_or("");
      // Judged by the confidence as stored, not by the figure rounded to four places for display,
      // so rounding cannot lift a row over the minimum.
      const bool ok = usable_row(status, confirmed, confidence, r.opt_text("valid_until"), now);
      f["usable"] = ok;
      usable += ok ? 1 : 0;
      fields.push_back(std::move(f));
    }
    // source is set only if at least one row was found. While it is empty the fallback below runs,
    // and in that case usable is still 0, so the two stages never add up.
    if (!fields.empty()) source = "epistemic_states:situation";
  }
  if (source.empty()) {
    context::situation::SituationSignals signals;
    const auto row = graph::select(con, "state_estimates",
                                   "SELECT value, confidence, evidence_refs, updated_at FROM state_estimates "
                                   "WHERE state_key = 'interruptibility'")
                         .fetchone();
    if (row) {
      // An estimate whose time cannot be read is dropped, since its ten minutes of validity could
      // not be placed.
      const auto updated = util::parse_iso_instant(row->opt_text("updated_at").value_or(""), false);
      if (updated) {
        std::vector<std::string> refs;
        for (const auto& e : json_list(row->opt_text("evidence_refs")))
          if (e.is_string()) refs.push_back(e.get<std::string>());
        try {
          // The reading gets an end ten minutes after it was stored: one from 09:00 runs to 09:10.
          // A NULL value or confidence is passed as 0. If make() throws, the signal stays unset
          // and the source below reports that signals are awaited.
          signals.interruptibility = context::situation::TimedSignal::make(
              "state:interruptibility", row->is_null("value") ? 0.0 : row->get_double("value"), *updated,
              *updated + std::chrono::minutes(10), row->is_null("confidence") ? 0.0 : row->get_double("confidence"),
              "computed", refs);
        } catch (const util::ValueError&) {
          // A stored reading the signal refuses (a confidence outside 0..1)
          // supports nothing.
        }
      }
    }
    const auto situation = context::situation::build(signals, now);
    for (const auto* f : situation.fields()) {
      Json d = f->as_dict();
      const bool ok = f->usable(now);
      d["usable"] = ok;
      usable += ok ? 1 : 0;
      fields.push_back(std::move(d));
    }
    source = signals.interruptibility ? "state_estimates:interruptibility" : "awaiting_typed_signals";
  }
  Json out = Json::object();
  // Read before the list is moved into the reply; afterwards fields no longer holds the rows.
  const auto total = fields.size();
  out["fields"] = std::move(fields);
  out["current_count"] = usable;
  out["total_count"] = total;
  out["source"] = source;
  return out;
}

// Keeps the first n entries and does nothing if the key is missing or holds no list. The
// contains() test matters, because operator[] on a JSON object that is not const would add the
// missing key.
void cut_list(Json& obj, const char* key, std::size_t n) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_array()) return;
  Json& list = obj[key];
  if (list.size() > n) list.erase(list.begin() + static_cast<std::ptrdiff_t>(n), list.end());
}

Json option_view(store::Db& con) {
  // total_count and a null latest are set before anything can fail to be found, so the early
  // returns below still give a complete object. Sets created at the same time are ordered by id,
  // which makes the choice of the latest one stable.
  Json out = Json::object();
  out["total_count"] = count_of(con, "SELECT COUNT(*) FROM response_option_sets");
  out["latest"] = nullptr;
  const auto id = con.scalar_text("SELECT id FROM response_option_sets ORDER BY created_at DESC, id DESC LIMIT 1");
  if (!id) return out;
  auto set = response::read_option_set(con, *id);
  if (!set) return out;
  Json latest = std::move(*set);
  // Counted before the cut, so that option_count still tells how many options there were when the
  // list is shortened. The affordances below follow the same order.
  const std::size_t options = latest.contains("options") && latest["options"].is_array() ? latest["options"].size() : 0;
  latest["option_count"] = options;
  cut_list(latest, "options", MAX_DECISION_OPTIONS);
  if (latest.contains("affordance_model") && latest["affordance_model"].is_object()) {
    Json& model = latest["affordance_model"];
    model["affordance_count"] = model.contains("affordances") && model["affordances"].is_array()
                                    ? model["affordances"].size() : 0;
    cut_list(model, "affordances", MAX_DECISION_OPTIONS);
  }
  out["latest"] = std::move(latest);
  return out;
}

Json lifecycle_view(store::Db& con) {
  // The counts cover the whole table, while items holds just the newest lifecycles up to
  // MAX_LIFECYCLES, so the list can be shorter than total_count.
  Json counts = Json::object();
  std::int64_t total = 0, active = 0;
  for (const auto& r : con.query("SELECT state, COUNT(*) AS n FROM response_lifecycles GROUP BY state ORDER BY state")) {
    const std::string state = r.opt_text("state").value_or("");
    const auto n = r.get_int("n");
    counts[state] = n;
    total += n;
    // Active is defined by exclusion: a state this line does not name counts as active. With 4
    // completed and 2 in some other state, total is 6 and active is 2. A new final state has to be
    // added here.
    if (state != "expired" && state != "reversed" && state != "completed") active += n;
  }
  Json items = Json::array();
  // The join picks the event whose sequence equals the current state_version, which is the one
  // that belongs to the present state. As a left join it keeps a lifecycle without such an event,
  // with blank reason and kind.
  for (const auto& r : con.query(
           "SELECT l.lifecycle_id, l.lifecycle_kind, l.subject, l.state, l.state_version, l.evidence_refs, l.option_ref, "
           "l.delivery_ref, l.outcome_ref, l.scheduled_for, l.expires_at, l.failure, l.updated_at, "
           "e.reason_code, e.event_kind FROM response_lifecycles l LEFT JOIN response_lifecycle_events e "
           "ON e.lifecycle_id = l.lifecycle_id AND e.sequence = l.state_version "
           "ORDER BY l.updated_at DESC, l.lifecycle_id DESC LIMIT ?",
           {MAX_LIFECYCLES})) {
    Json it = Json::object();
    it["id"] = r.opt_text("lifecycle_id").value_or("");
    it["kind"] = r.opt_text("lifecycle_kind").value_or("");
    // Names are restored before the cut, so the limit of 240 applies to the text as displayed and
    // an alias is not sliced in half before it can be recognised.
    it["subject"] = privacy::cut_chars(privacy::rehydrate(con, r.opt_text("subject").value_or("")), 240);
    it["state"] = r.opt_text("state").value_or("");
    it["state_version"] = r.is_null("state_version") ? 0 : r.get_int("state_version");
    it["reason_code"] = r.opt_text("reason_code").value_or("");
    it["event_kind"] = r.opt_text("event_kind").value_or("");
    const Json refs = json_list(r.opt_text("evidence_refs"));
    Json shown = Json::array();
    for (const auto& e : refs) {
      // Only the shown list is limited; evidence_count is taken from refs and gives the full
      // number. Entries that are not text are shown as their JSON.
      if (shown.size() >= static_cast<std::size_t>(MAX_DECISION_OPTIONS)) break;
      shown.push_back(e.is_string() ? e.get<std::string>() : e.dump());
    }
    it["evidence_refs"] = std::move(shown);
    it["evidence_count"] = refs.size();
    for (const char* k : {"option_ref", "delivery_ref", "outcome_ref", "scheduled_for", "expires_at"})
      it[k] = text_or_null(r.opt_text(k));
    it["failure"] = privacy::cut_chars(r.opt_text("failure").value_or(""), 240);
    it["updated_at"] = r.opt_text("updated_at").value_or("");
    items.push_back(std::move(it));
  }
  Json out = Json::object();
  out["counts"] = std::move(counts);
  out["total_count"] = total;
  out["active_count"] = active;
  out["items"] = std::move(items);
  return out;
}

Json outcome_learning_view(store::Db& con) {
  // Counts per kind and their sum cover all recorded outcomes. The weights are listed by name up
  // to a limit, and weight_count gives the size of the whole table, so a reader can see when the
  // list has been cut.
  Json counts = Json::object();
  std::int64_t total = 0;
  for (const auto& r :
       con.query("SELECT outcome_kind, COUNT(*) AS n FROM outcome_records GROUP BY outcome_kind ORDER BY outcome_kind")) {
    counts[r.opt_text("outcome_kind").value_or("")] = r.get_int("n");
    total += r.get_int("n");
  }
  Json weights = Json::array();
  for (const auto& r : con.query(
           "SELECT weight_name, initial_units, value_units, minimum_units, maximum_units, revision, updated_at "
           "FROM trust_weights ORDER BY weight_name LIMIT ?",
           {MAX_DECISION_OPTIONS})) {
    Json w = Json::object();
    w["name"] = r.get_text("weight_name");
    for (const char* k : {"initial_units", "value_units", "minimum_units", "maximum_units", "revision"})
      w[k] = r.get_int(k);
    w["updated_at"] = r.opt_text("updated_at").value_or("");
    weights.push_back(std::move(w));
  }
  Json out = Json::object();
  out["counts"] = std::move(counts);
  out["total_outcomes"] = total;
  out["weight_count"] = count_of(con, "SELECT COUNT(*) FROM trust_weights");
  out["weights"] = std::move(weights);
  return out;
}

}  // namespace

std::optional<std::string> muted_until(store::Db& con, const util::Clock& clock) {
  const auto v = store::kv_get(con, "voice.muted_until");
  // Both sides are UTC text, so text order is time order provided the stored value has the form
  // iso_utc writes. The test is strict: a mute until 10:00:00 is over at 10:00:00. An expired
  // value is ignored here, not deleted.
  if (!v || !(util::iso_utc(clock.now()) < *v)) return std::nullopt;
  return v;
}

std::string _greeting(int local_hour, unsigned weekday_from_monday, int events_today, std::optional<bool> kid_today,
                      const std::string& name) {
  // Morning is 5 to 11, Afternoon 12 to 17, and the remaining hours, the night up to 5 included,
  // are Evening.
  const char* part = local_hour >= 5 && local_hour < 12 ? "Morning" : local_hour >= 12 && local_hour < 18 ? "Afternoon"
                                                                                                      : "Evening";
  const std::string head = name.empty() ? std::string(part) + "." : std::string(part) + ", " + name + ".";
  // No events make the day clear, one or two light, three or more full. At 9 on a Friday with two
  // events, no name and no custody answer, the result is "Morning. It's a light Friday."
  const char* shape = events_today == 0 ? "clear" : events_today <= 2 ? "light" : "full";
  std::string middle = std::string("It's a ") + shape + " " + util::timeline::weekday_name(weekday_from_monday);
  // Without a custody answer the sentence just ends; it must not suggest that the children are
  // away.
  if (!kid_today) middle += ".";
  else middle += *kid_today ? " \xe2\x80\x94 the kids are with you." : " \xe2\x80\x94 the kids are away.";
  return head + " " + middle;
}

std::pair<std::string, bool> _due_label(const std::string& due_by, sys_days today, const std::string& zone) {
  // Text that is no time gives an empty label and is not overdue.
  const auto end = util::parse_iso_instant(due_by, true);
  if (!end) return {"", false};
  // The due time is an exclusive end, so one second is taken off before the date is found. A
  // promise due at midnight between the 13th and 14th belongs to the 13th; without this step it
  // would be labelled a day late.
  const sys_days d = local_day(*end - std::chrono::seconds(1), zone);
  // Compares dates, not moments: a promise due at 09:00 today still reads "today" in the afternoon
  // and turns overdue the next day.
  const auto n = (d - today).count();
  if (n < 0) return {"overdue", true};
  if (n == 0) return {"today", false};
  if (n == 1) return {"tomorrow", false};
  // The window's one date form ("Fri 13 Mar"), however far ahead.
  static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const unsigned month = static_cast<unsigned>(std::chrono::year_month_day{d}.month());
  return {short_weekday(d) + " " + std::to_string(day_of_month(d)) + " " + MONTHS[month - 1], false};
}

namespace {

// What every part of the window reads: the clock, the zone, the shown days
// with their events and custody readings, and the calendar's read state.
// Days point into `events`, so a build is filled in place and never moved.
struct WindowBuild {
  store::Db& con;
  const Json& cfg;
  const util::Clock& clock;
  // These initialisers run in the order of declaration, and today needs both now and zone, so do
  // not reorder them. now is read a single time, which keeps the parts that use it on the same
  // date even if the build runs across midnight.
  std::string zone = zone_of(cfg);
  util::Instant now = clock.now();
  std::string now_text = util::iso_utc(now);
  sys_days today = local_day(now, zone);
  std::string custody_calendar = util::text_at(cfg, {"calendars", "custody_calendar"});
  std::vector<Day> range;
  std::vector<Event> events;
  bool has_custody = false;
  epi::StateField read_field;
  bool read_fresh = false;
  bool reliable = false;

  WindowBuild(store::Db& c, const Json& config, const util::Clock& clk) : con(c), cfg(config), clock(clk) {}
  // A copy would carry Day pointers into the events of the object it was copied from, so copying
  // is ruled out.
  WindowBuild(const WindowBuild&) = delete;
  WindowBuild& operator=(const WindowBuild&) = delete;

  // Index 0 is yesterday. Valid only after window_read_days has filled the range.
  const Day& today_day() const { return range[1]; }
};

// Yesterday to today + 7, each with its UTC bounds, its events and its custody reading.
void window_read_days(WindowBuild& w) {
  // One extra day is read on either side of the shown week, because a handover is found by
  // comparing a day with its neighbours.
  for (int i = -1; i <= WINDOW_DAYS; ++i) {
    Day d;
    d.date = w.today + std::chrono::days(i);
    // The bounds come from the zone rather than from adding 24 hours, since a day with a clock
    // change lasts 23 or 25 hours.
    const auto [s, e] = util::local_day_bounds(std::chrono::year_month_day{d.date}, w.zone);
    d.start_at = s, d.end_at = e;
    d.start = util::iso_utc(s), d.end = util::iso_utc(e);
    w.range.push_back(std::move(d));
  }
  // Fetches what overlaps the whole range. An event with an end qualifies if it ends after the
  // first day begins, even when it started earlier; one without an end must start inside the
  // range. The order by ts is what window_horizon relies on.
  for (const auto& r : w.con.query(
           "SELECT id, ts, ts_end, payload FROM events WHERE source = 'calendar' AND ts < ? AND "
           "((ts_end IS NULL AND ts >= ?) OR ts_end > ?) ORDER BY ts, id",
           {w.range.back().end, w.range.front().start, w.range.front().start})) {
    Event e;
    e.id = r.get_int("id");
    e.ts = r.opt_text("ts").value_or("");
    e.has_end = !r.is_null("ts_end");
    e.ts_end = r.opt_text("ts_end").value_or("");
    e.start = util::parse_iso_instant(e.ts, true);
    e.payload = Json::parse(r.opt_text("payload").value_or("{}"));   // not JSON: the view fails
    w.events.push_back(std::move(e));
  }
  // Pointers are taken only now that the list is complete: a push_back during reading could move
  // the events and leave earlier pointers dangling.
  for (auto& d : w.range) {
    for (const auto& e : w.events) {
      // An event from 23:00 to 01:00 appears on both days, while one that ends exactly at midnight
      // does not reach the next. Without an end, the start alone decides.
      const bool in = e.has_end ? (e.ts < d.end && e.ts_end > d.start) : (e.ts >= d.start && e.ts < d.end);
      if (in) d.events.push_back(&e);
    }
  }

  // Custody readings over the nine days.
  const auto names = custody::aliases(w.con);
  for (auto& d : w.range) {
    std::vector<Json> payloads;
    // A payload that is not an object is passed on as an empty one, so read_day gets one object
    // for each event of the day.
    for (const Event* e : d.events) payloads.push_back(e->payload.is_object() ? e->payload : Json::object());
    d.custody = custody::read_day(payloads, w.custody_calendar, names.owner, names.coparent);
    d.kid = custody::kid_day(d.custody);
    if (d.kid) w.has_custody = true;
  }
  w.read_field = features::calendar_read_field(w.con, w.clock);
  w.read_fresh = w.read_field.usable(w.now);
  // Three things are needed before custody is shown as known: a chosen calendar, at least one day
  // in the range with a definite reading, and a calendar read that is still usable. Otherwise the
  // greeting, today's record and the strip all leave it open.
  w.reliable = !w.custody_calendar.empty() && w.has_custody && w.read_fresh;
}

void window_put_today(const WindowBuild& w, Json& out) {
  out["as_of"] = hh_mm(w.now, w.zone);
  out["generated_at"] = w.now_text;
  out["timezone"] = w.zone;
  const std::optional<bool> kid_today = w.reliable ? w.today_day().kid : std::nullopt;
  // stoi reads base ten, so "08" and "09" are plain 8 and 9 despite the leading zero.
  const int local_hour = std::stoi(hh_mm(w.now, w.zone).substr(0, 2));
  out["greeting"] = _greeting(local_hour, weekday_index(w.today), static_cast<int>(w.today_day().events.size()),
                              kid_today, preferred_name(w.con));
  Json today_rec = Json::object();
  today_rec["date"] = iso_date(w.today);
  today_rec["kid_day"] = kid_today ? Json(*kid_today) : Json(nullptr);
  today_rec["has_custody"] = w.has_custody;
  today_rec["custody_reliable"] = w.reliable;
  out["today"] = std::move(today_rec);
}

// The next timed appointment.
Json window_horizon(const WindowBuild& w) {
  // The events are in time order, so the first one that passes is the next. All-day entries are
  // skipped, and so is an appointment already under way, because its start lies before now.
  for (const auto& e : w.events) {
    if (all_day(e.payload) || !(e.ts >= w.now_text) || !e.start) continue;
    const sys_days d = local_day(*e.start, w.zone);
    const std::string t = hh_mm(*e.start, w.zone);
    // The range ends at today + 7, which has the same weekday as today. On a Friday, "Fri 10:00"
    // therefore means next week, since an event of the same day would read "today 10:00".
    std::string when = d == w.today ? "today " + t : d == w.today + std::chrono::days(1) ? "tomorrow " + t
                                                                                        : short_weekday(d) + " " + t;
    return Json{{"summary", util::text_of(e.payload, "summary")}, {"when", when},
                {"location", util::text_of(e.payload, "location")}};
  }
  return nullptr;
}

// The strip: today to today + 6.
Json window_strip(const WindowBuild& w) {
  Json days = Json::array();
  // Starts at 1, which is today. The neighbours i - 1 and i + 1 exist at both ends of the strip,
  // thanks to the extra days read at the start.
  for (int i = 1; i <= WINDOW_DAYS; ++i) {
    const Day& d = w.range[i];
    Json rec = Json::object();
    rec["date"] = iso_date(d.date);
    rec["dow"] = short_weekday(d.date);
    rec["num"] = day_of_month(d.date);
    rec["today"] = i == 1;
    rec["kid_day"] = w.reliable && d.kid ? Json(*d.kid) : Json(nullptr);
    Json handover = nullptr;
    // Marks the first day with the owner as "in" and the last as "out", and only next to a day
    // that is definitely away: an empty reading does not compare equal to false. A single day
    // between two away days is marked "in", as that is tested first.
    if (w.reliable && d.kid == true) {
      if (w.range[i - 1].kid == false) handover = "in";
      else if (w.range[i + 1].kid == false) handover = "out";
    }
    rec["handover"] = std::move(handover);
    Json evs = Json::array();
    for (const Event* e : d.events) {
      if (evs.size() >= static_cast<std::size_t>(MAX_DAY_EVENTS)) break;
      evs.push_back(Json{{"time", event_time(*e, w.zone)}, {"summary", util::text_of(e->payload, "summary")}});
    }
    rec["events"] = std::move(evs);
    days.push_back(std::move(rec));
  }
  return days;
}

// Open promises: undated last, dated by their due text, stable.
Json window_promises(const WindowBuild& w) {
  auto open = promises::open_promises(w.con);
  // Due times are compared as text. Two undated promises count as equal, and the stable sort then
  // leaves them in the order open_promises gave, as it does for equal due times.
  std::stable_sort(open.begin(), open.end(), [](const Json& a, const Json& b) {
    const bool an = !a.contains("due_by") || !a["due_by"].is_string();
    const bool bn = !b.contains("due_by") || !b["due_by"].is_string();
    if (an != bn) return !an;
    if (an) return false;
    return a["due_by"].get<std::string>() < b["due_by"].get<std::string>();
  });
  Json promises = Json::array();
  for (const auto& p : open) {
    if (promises.size() >= static_cast<std::size_t>(MAX_PROMISES)) break;
    const std::string to = privacy::rehydrate(w.con, util::text_of(p, "made_to"));
    const auto [label, overdue] = _due_label(util::text_of(p, "due_by"), w.today, w.zone);
    promises.push_back(Json{{"id", p.value("id", Json(nullptr))},
                            {"what", privacy::rehydrate(w.con, util::text_of(p, "what"))},
                            {"to", to == "me" ? std::string("yourself") : to},
                            {"due_label", label},
                            {"overdue", overdue}});
  }
  return promises;
}

// Foresight: the dismissal filter runs after the limit.
Json window_foresight(store::Db& con) {
  Json foresight = Json::array();
  // The ten newest delivered rows are the whole pool. If eight of them were dismissed or voted
  // down, at most two remain, and older ones are not fetched to fill the gap. A row without an
  // outcome stays in.
  for (const auto& r : con.query(
           "SELECT id, message, reason_codes, outcome FROM recommendations WHERE delivered = 1 ORDER BY id DESC LIMIT 10")) {
    const auto outcome = r.opt_text("outcome");
    if (outcome && (*outcome == "dismiss" || *outcome == "down")) continue;
    if (foresight.size() >= static_cast<std::size_t>(MAX_FORESIGHT)) break;
    foresight.push_back(Json{{"id", r.get_int("id")},
                             {"text", privacy::rehydrate(con, r.opt_text("message").value_or(""))},
                             {"reasons", json_list(r.opt_text("reason_codes"))}});
  }
  return foresight;
}

Json window_state(store::Db& con) {
  Json state = Json::object();
  for (const auto& r : graph::select(con, "state_estimates",
                                     "SELECT state_key, value, confidence, evidence_refs FROM state_estimates "
                                     "ORDER BY state_key")
                           .fetchall()) {
    Json s = Json::object();
    // NULL stays null, so "not known" differs from a real 0. Figures are rounded to two places for
    // display: 0.678 becomes 0.68.
    s["value"] = r.is_null("value") ? Json(nullptr) : Json(epi::round_to(r.get_double("value"), 2));
    s["confidence"] = r.is_null("confidence") ? Json(nullptr) : Json(epi::round_to(r.get_double("confidence"), 2));
    s["evidence"] = json_list(r.opt_text("evidence_refs"));
    state[r.opt_text("state_key").value_or("")] = std::move(s);
  }
  return state;
}

// The connectors' heartbeats and the mute; the calendar's own beat is kept for its read state.
Json window_status(const WindowBuild& w, std::optional<store::Row>& calendar_beat) {
  // A connector is stale when its last success lies before this moment, or when it has never had
  // one. The comparison is between UTC texts again.
  const std::string stale_before = util::iso_utc(w.now - std::chrono::hours(STALE_AFTER_H));
  Json connectors = Json::array();
  for (const auto& r : w.con.query("SELECT connector, last_ok, last_error FROM heartbeats ORDER BY connector")) {
    const auto last_ok = r.opt_text("last_ok");
    const std::string id = r.opt_text("connector").value_or("");
    connectors.push_back(Json{{"connector", id},
                              {"label", context::heartbeats::label(id)},
                              {"last_ok", text_or_null(last_ok)},
                              {"stale", !last_ok || *last_ok < stale_before}});
    // Copies the whole row out for window_read_state, which needs both its last success and its
    // last error. If there is no such row, the caller's optional stays empty.
    if (r.opt_text("connector") == std::optional<std::string>("calendar")) calendar_beat = r;
  }
  const auto muted = muted_until(w.con, w.clock);
  return Json{{"connectors", std::move(connectors)}, {"muted_until", text_or_null(muted)}};
}

// Calendar read state.
Json window_read_state(const WindowBuild& w, const std::optional<store::Row>& calendar_beat) {
  Json read = Json::object();
  // "stopped" is what remains when the other cases fail: a fresh read reports its own state, a
  // field with status unknown says so, and a read that was once known but is no longer usable
  // counts as stopped.
  std::string read_state = "stopped";
  if (w.read_fresh && w.read_field.value.is_string()) read_state = w.read_field.value.get<std::string>();
  else if (w.read_field.status == "unknown") read_state = "unknown";
  read["state"] = read_state;
  read["fresh"] = w.read_fresh;
  // Without a heartbeat row both texts are blank, so the fields are present in either case.
  read["last_ok"] = calendar_beat ? calendar_beat->opt_text("last_ok").value_or("") : "";
  read["problem"] = calendar_beat ? calendar_beat->opt_text("last_error").value_or("") : "";
  read["epistemic"] = field_record(w.read_field);
  return read;
}

// The calendar view over the shown days, its sources, and today's custody evidence.
struct WindowCalendarView {
  // today_custody and today_custody_entries run in parallel: the entry at index k describes the
  // event at index k. window_custody_field depends on this, so add to both or to neither.
  Json sources = Json::array();
  Json days = Json::array();
  std::vector<const Event*> today_custody;
  Json today_custody_entries = Json::array();
};

WindowCalendarView window_calendar_view(const WindowBuild& w) {
  WindowCalendarView view;
  std::vector<std::string> source_order;
  std::map<std::string, int> source_count;
  // The names are kept in a list of their own because the map would sort them by alphabet. An add
  // of 0 registers a source without counting an event.
  auto count_source = [&](const std::string& name, int add) {
    if (!source_count.count(name)) source_order.push_back(name), source_count[name] = 0;
    source_count[name] += add;
  };
  std::vector<std::string> configured;
  if (const auto c = w.cfg.find("calendars"); c != w.cfg.end() && c->is_object())
    if (const auto ics = c->find("ics"); ics != c->end() && ics->is_array())
      for (const auto& n : *ics)
        if (n.is_string()) configured.push_back(n.get<std::string>());
  // Configured calendars come first and appear even with no events. With "Home" and "Work"
  // configured and three entries from "Work", the result is Home 0, Work 3; names met only in
  // events follow after them.
  for (const auto& n : configured) count_source(n, 0);
  // The stored wording of the block behind today's reading. It is compared with the raw summary
  // below, not the restored one, which may differ once names are put back.
  const std::string basis_summary = w.today_day().custody.summary;
  for (int i = 1; i <= WINDOW_DAYS; ++i) {
    const Day& d = w.range[i];
    Json entries = Json::array();
    for (const Event* e : d.events) {
      // The limit comes before the counting, so events_in_view is the number of entries displayed.
      // An event that spans two days counts on both.
      if (entries.size() >= static_cast<std::size_t>(MAX_CALENDAR_EVENTS_PER_DAY)) break;
      const std::string raw_summary = util::text_of(e->payload, "summary");
      const std::string summary = privacy::rehydrate(w.con, raw_summary);
      std::string cal = util::text_of(e->payload, "calendar");
      if (cal.empty()) cal = "Unknown calendar";
      count_source(cal, 1);
      const bool evidence = !w.custody_calendar.empty() && cal == w.custody_calendar;
      const bool basis = evidence && !basis_summary.empty() && raw_summary == basis_summary;
      Json entry = Json::object();
      entry["id"] = e->id;
      entry["time"] = event_time(*e, w.zone);
      entry["summary"] = summary.empty() ? std::string("Event") : summary;
      entry["location"] = privacy::rehydrate(w.con, util::text_of(e->payload, "location"));
      entry["calendar"] = cal;
      entry["custody_evidence"] = evidence;
      entry["custody_basis"] = basis;
      // The entry is copied for the custody evidence here because the next statement moves it into
      // the day's list; the other order would store an emptied one.
      if (i == 1 && evidence) view.today_custody.push_back(e), view.today_custody_entries.push_back(entry);
      entries.push_back(std::move(entry));
    }
    view.days.push_back(Json{{"date", iso_date(d.date)}, {"dow", short_weekday(d.date)}, {"num", day_of_month(d.date)},
                             {"today", i == 1}, {"events", std::move(entries)}});
  }
  for (const auto& n : source_order)
    view.sources.push_back(Json{{"name", n}, {"events_in_view", source_count[n]},
                                {"custody_source", !w.custody_calendar.empty() && n == w.custody_calendar}});
  return view;
}

// Today's custody field.
epi::StateField window_custody_field(const WindowBuild& w, const WindowCalendarView& view) {
  const std::string ckey = "product.custody.today", csubject = "owner-household", cpred = "custody_presence";
  // With no chosen calendar, or no time at which it was read, there is nothing to claim, and
  // resolve gets an empty list of claims.
  if (w.custody_calendar.empty() || !w.read_field.observed_at) return epi::resolve(ckey, csubject, cpred, {}, w.now);
  const Day& today_day = w.today_day();
  context::Claim c;
  c.ref = "calendar:custody:" + iso_date(w.today);
  c.subject = csubject, c.predicate = cpred;
  c.value = today_day.custody.value;
  c.confidence = 1.0;
  // Two separate limits apply. Freshness counts from the moment the calendar was read, while
  // validity covers today's local bounds, so a reading made late in the evening does not carry
  // over into tomorrow.
  c.observed_at = util::DateTime::aware(*w.read_field.observed_at);
  c.fresh_until = util::DateTime::aware(*w.read_field.observed_at + epi::CALENDAR_TTL);
  c.valid_from = util::DateTime::aware(today_day.start_at);
  c.valid_until = util::DateTime::aware(today_day.end_at);
  c.basis = "computed";
  c.evidence_refs.push_back("heartbeat:calendar");
  std::vector<std::int64_t> cited;
  // The blocks whose wording produced the reading are cited. If none was matched, all of today's
  // entries from the custody calendar are cited instead, so the claim still points to what was
  // looked at.
  for (std::size_t k = 0; k < view.today_custody.size(); ++k)
    if (view.today_custody_entries[k]["custody_basis"] == true) cited.push_back(view.today_custody[k]->id);
  if (cited.empty())
    for (const Event* e : view.today_custody) cited.push_back(e->id);
  for (auto id : cited) c.evidence_refs.push_back("event:" + std::to_string(id));
  const std::string& v = today_day.custody.value;
  const std::string& custody_calendar = w.custody_calendar;
  // The last branch covers any value that is neither of the two known ones, and says that no block
  // names a parent instead of leaving the explanation blank.
  std::string why = v == custody::WITH_OWNER ? "A custody block on " + custody_calendar + " names the children with you"
                    : v == custody::AWAY    ? "A custody block on " + custody_calendar + " names the children away"
                                            : "No custody block on " + custody_calendar + " covering today names either parent";
  why += today_day.custody.tentative ? " (a proposal block \xe2\x80\x94 tentative)." : ".";
  c.explanation = why;
  return epi::resolve(ckey, csubject, cpred, {c}, w.now);
}

Json window_custody_view(const WindowBuild& w, const epi::StateField& custody_field, Json today_custody_entries) {
  // A field that is no longer usable gives "unknown" whatever its value says, so an old reading is
  // not presented as current. The same test is reported as fresh, which therefore speaks of the
  // custody field and not of the calendar read.
  const bool custody_usable = custody_field.usable(w.now);
  std::string claim = "unknown";
  if (custody_usable && custody_field.value == custody::WITH_OWNER) claim = "with_you";
  else if (custody_usable && custody_field.value == custody::AWAY) claim = "away";
  Json custody_view = Json::object();
  custody_view["calendar"] = w.custody_calendar;
  custody_view["claim"] = claim;
  custody_view["fresh"] = custody_usable;
  custody_view["status"] = custody_field.status;
  custody_view["epistemic"] = field_record(custody_field);
  custody_view["evidence"] = std::move(today_custody_entries);
  custody_view["explanation"] =
      w.custody_calendar.empty()
          ? std::string("No calendar has been selected as the custody source.")
          : "Kavio reads who has the kids from the wording of blocks on " + w.custody_calendar +
                "; proposal-marked blocks count as tentative.";
  return custody_view;
}

}  // namespace

Json build_window(store::Db& con, const Json& cfg, const util::Clock& clock) {
  // Held by name until the function returns, so that it spans all the rehydrate calls below. As an
  // unnamed temporary it would end on this line.
  privacy::DisplayBatch display;
  WindowBuild w(con, cfg, clock);
  // Has to come before the window_ functions that take w: without it the range is empty, and
  // today_day() would index past its end.
  window_read_days(w);

  Json out = Json::object();
  window_put_today(w, out);
  out["horizon"] = window_horizon(w);
  out["days"] = window_strip(w);
  out["promises"] = window_promises(w);
  out["foresight"] = window_foresight(con);
  out["state"] = window_state(con);
  std::optional<store::Row> calendar_beat;
  // Fills calendar_beat as a side effect, so it must run before window_read_state.
  out["status"] = window_status(w, calendar_beat);
  Json read = window_read_state(w, calendar_beat);
  WindowCalendarView view = window_calendar_view(w);
  // Reads the custody entries by index, so it must be called before the next line moves them out
  // of the view.
  const epi::StateField custody_field = window_custody_field(w, view);
  Json custody_view = window_custody_view(w, custody_field, std::move(view.today_custody_entries));
  out["calendar"] = Json{{"read", std::move(read)}, {"sources", std::move(view.sources)}, {"days", std::move(view.days)},
                         {"custody", std::move(custody_view)}};

  Json epistemic = Json::array();
  // The custody field is appended to the product states, so the same field appears here and inside
  // the calendar part, taken from one computation.
  for (const auto& f : features::project_product_states(con, cfg, clock)) epistemic.push_back(field_record(f));
  epistemic.push_back(field_record(custody_field));
  out["epistemic"] = std::move(epistemic);

  // These four views take the database and not the build record; the situation is given w.now so
  // that its expiry tests use the same moment as the rest.
  out["decision_spine"] = Json{{"situation", situation_view(con, w.now)},
                               {"options", option_view(con)},
                               {"lifecycles", lifecycle_view(con)},
                               {"outcomes", outcome_learning_view(con)}};
  return out;
}

}  // namespace kavio::views::window
