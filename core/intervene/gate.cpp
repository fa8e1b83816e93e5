/*
 * Decides how strongly a candidate notice may reach the owner, records it, then pushes or speaks
 * it. decide() turns config, time and database contents into a level and reason codes, where level
 * 0 means held back. gate_and_deliver and gate_and_speak both start there, insert a
 * recommendations row even for a held notice, and commit it before anything goes out. Hand-off,
 * tracing and speech are arranged around that committed row. The state reader and the conversation
 * hooks sit in process-wide statics, so they must be installed before other threads use the gate.
 */
#include "intervene/gate.hpp"
#include "intervene/interactions.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

#include <nlohmann/json.hpp>

#include "deliver/channels.hpp"
#include "deliver/voice.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "response/response_trace.hpp"
#include "scheduler/scheduler.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"
#include "voice/gate.hpp"
#include "voice/settings.hpp"

namespace kavio::intervene {

using nlohmann::ordered_json;
using util::Instant;

// These types skip quiet hours, budget, cooldown, state pressure and the reach ceiling in
// decide(), and are not spoken after a push. The SQL in budget_spent repeats the same five names,
// so both lists must change together. The spontaneous switch still applies to them.
const std::set<std::string>& EXEMPT_TYPES() {
  static const std::set<std::string> s = {"brief", "nudge", "connector_down", "triage", "product_pulse"};
  return s;
}

// Matters at level 3 alone: voice_worthy() accepts any type from level 4 up and none below 3.
const std::set<std::string>& PROACTIVE_VOICE_TYPES() {
  static const std::set<std::string> s = {"warning",          "pushback",         "agenda_drift",         "agenda_checkin",
                                          "agenda_followup",  "baseline_checkin", "promise_pressure_kid"};
  return s;
}

// Evidence names that make reach_ceiling() lower a level. A matching name is also passed on as a
// reason code, so a new entry wants a label in REASON_LABELS too.
const std::set<std::string>& REACH_BLOCKERS() {
  static const std::set<std::string> s = {"sensor:screen_locked", "sensor:device_locked", "sensor:in_calendar_event",
                                          "sensor:moving", "sensor:sleeping"};
  return s;
}

// Codes without an entry are still shown, with underscores turned into spaces: "spontaneous_off"
// reads "spontaneous off". Several codes may share one label, since human_reasons() drops repeated
// labels.
const std::vector<std::pair<std::string, std::string>>& REASON_LABELS() {
  static const std::vector<std::pair<std::string, std::string>> labels = {
      {"first_presence_checkin", "first check-in of the day"},
      {"presence_interval_due", "hourly check-in is due"},
      {"learning_question", "I want to know this before deciding again"},
      {"proactive_question", "I ask one question a day"},
      {"intake_ranked", "the one I picked today from your interview"},
      {"intake_requires_attention", "incoming data needs your decision"},
      {"message_promise_candidate", "a message looked like a promise"},
      {"under_contextualized_promise", "the message was too vague to trust"},
      {"message_date_detected", "a message contained a date or time"},
      {"time_sensitive", "this is time-sensitive"},
      {"calendar_contradiction", "calendar facts conflict"},
      {"calendar_worthy", "this belongs on your calendar"},
      {"calendar_not_writable", "I would add this myself, but no writable calendar is connected yet"},
      {"time_conflict", "the item matters but its time does not survive scrutiny"},
      {"local_event_during_away_block", "a local event overlaps travel/away time"},
      {"state_overload_risk_high", "you are carrying more than usual right now"},
      {"state_strain_high", "your body is showing strain right now"},
      {"state_drift_high", "you are drifting from what you said you wanted"},
      {"quiet_hours", "quiet hours would normally suppress this"},
      {"budget_exhausted", "today's attention budget is exhausted"},
      {"dismissal_cooldown", "you recently dismissed this kind of thing"},
      {"gap_opened", "something new diverged from the plan"},
      {"gap_deferral_expired", "something I held back is due again"},
      {"gap_pending", "this divergence is still open"},
      {"reachability_low",
       "you did not look reachable just then, so this waited in the Window instead of being said out loud"},
      {"sensor:screen_locked", "your screen was locked"},
      {"sensor:device_locked", "your screen was locked"},
      {"sensor:in_calendar_event", "you were inside a meeting"},
      {"sensor:moving", "you were moving"},
      {"sensor:sleeping", "fresh Watch data said you were asleep"},
  };
  return labels;
}

namespace {

// The pointer returned here, and the one from value_at(), points into cfg and holds only while cfg
// lives unchanged.
const ordered_json* section(const ordered_json& cfg, const char* name) {
  if (!cfg.is_object()) return nullptr;
  auto it = cfg.find(name);
  return it != cfg.end() && it->is_object() ? &*it : nullptr;
}

const ordered_json* value_at(const ordered_json& cfg, const char* sec, const char* key) {
  const ordered_json* s = section(cfg, sec);
  if (!s) return nullptr;
  auto it = s->find(key);
  return it != s->end() ? &*it : nullptr;
}

// A setting read as a number; none when absent or not a number.
std::optional<double> number_at(const ordered_json& cfg, const char* sec, const char* key) {
  const ordered_json* v = value_at(cfg, sec, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// Minutes after midnight of an "HH:MM" text; none for anything else.
std::optional<int> hh_mm(const ordered_json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string s = v.get<std::string>();
  const auto colon = s.find(':');
  // One or two hour digits and exactly two minute digits: "7:05" has its colon at 1 and size 4,
  // and gives 425. "07:5" has its colon at 2 but size 4 instead of 5, and is refused. A second
  // colon fails the digit check below.
  if (colon == std::string::npos || colon == 0 || colon > 2 || s.size() != colon + 3) return std::nullopt;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i != colon && (s[i] < '0' || s[i] > '9')) return std::nullopt;
  // With at most two characters, all known to be digits, stoi cannot throw here.
  const int h = std::stoi(s.substr(0, colon));
  const int m = std::stoi(s.substr(colon + 1));
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

// Anything that is not a number, NULL included, counts as 0.0.
double number_of(const store::Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return 0.0;
}

std::optional<std::string> text_of(const store::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

// An absent, non-numeric, zero or negative cap means no limit. The cap may be fractional: 2.5 is
// spent once three notices have been delivered.
bool budget_spent(store::Db& con, const ordered_json& cfg, Instant now) {
  const auto cap = number_at(cfg, "interventions", "max_per_day");
  if (!cap || *cap <= 0) return false;
  const std::string tz = scheduler::zone_of(cfg);
  const auto local = util::to_local(now, tz);
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(local.wall)};
  // The budget covers a calendar day in the configured zone, not the last 24 hours. The end is
  // exclusive, so a notice at midnight belongs to the new day alone.
  const auto [start, end] = util::local_day_bounds(date, tz);
  // Rows count once they are marked delivered, so held and failed notices spend nothing. The
  // current candidate is not in the table yet when decide() runs.
  const auto count = con.scalar_int(
      "SELECT COUNT(*) FROM recommendations WHERE ts >= ? AND ts < ? AND delivered = 1 "
      "AND type NOT IN ('brief', 'nudge', 'connector_down', 'triage', 'product_pulse')",
      {util::iso_utc(start), util::iso_utc(end)});
  return static_cast<double>(count.value_or(0)) >= *cap;
}

// A dismissal holds back further notices of the same domain, whatever their type. Absent or
// non-positive hours switch the cooldown off.
bool cooling_down(store::Db& con, const ordered_json& cfg, Instant now, const std::string& domain) {
  const auto hours = number_at(cfg, "interventions", "cooldown_after_dismiss_hours");
  if (!hours || *hours <= 0) return false;
  // The feedback table belongs to the feedback signals; before it exists
  // nobody can have dismissed anything.
  if (!con.scalar_int("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'feedback'")) return false;
  // Rounded to whole microseconds so that fractions of an hour count: 1.5 hours becomes
  // 5,400,000,000.
  const auto since = now - std::chrono::microseconds(static_cast<std::int64_t>(std::llround(*hours * 3600e6)));
  return con
      .scalar_int(
          "SELECT 1 FROM feedback f JOIN recommendations r ON r.id = f.rec_id "
          "WHERE f.signal IN ('dismiss', 'down') AND f.ts >= ? AND r.domain = ? AND r.delivered = 1 LIMIT 1",
          {util::iso_utc(since), domain})
      .has_value();
}

std::string json_list(const std::vector<std::string>& items) {
  ordered_json list = ordered_json::array();
  for (const auto& s : items) list.push_back(s);
  return util::readable_json(list);
}

// The first list is taken by value, so the caller's copy stays as it was.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Adds the row without committing, which is left to the caller. The stored reasons are the
// candidate's own followed by the decision's. A level 0 row gets the outcome "suppressed" at once;
// any other starts with a null outcome, and delivered starts at 0 for both.
std::int64_t insert_row(store::Db& con, Instant now, const std::string& domain, const std::string& type,
                        const Decision& d, const std::string& message, const std::vector<std::string>& reasons,
                        const std::vector<std::string>& features, const std::vector<std::string>& goals) {
  con.exec(
      "INSERT INTO recommendations(ts, domain, type, intervention_level, message, reason_codes, features_used, "
      "goal_refs, delivered, outcome) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?)",
      {util::iso_utc(now), domain, type, d.level, message, json_list(concat(reasons, d.codes)), json_list(features),
       json_list(goals), d.level == 0 ? store::Param("suppressed") : store::Param(nullptr)});
  // Must be read before anything else is inserted on this connection, or it would name another
  // row.
  return con.last_insert_rowid();
}

}  // namespace

bool spontaneous_enabled(const ordered_json& cfg) {
  // Refusing here would drop a notice that must be weighed; an unreadable
  // switch reads as off.
  return util::setting_flag_or(value_at(cfg, "interventions", "spontaneous"), false);
}

QuietWindow quiet_window(const ordered_json& cfg) {
  QuietWindow w;
  const ordered_json* v = nullptr;
  if (cfg.is_object() && cfg.contains("quiet_hours")) v = &cfg["quiet_hours"];
  std::optional<int> start, end;
  if (v && v->is_array() && v->size() == 2) {
    start = hh_mm((*v)[0]);
    end = hh_mm((*v)[1]);
  }
  // One unreadable end discards both, so a configured end is never paired with a default one.
  // Nothing remembers an earlier warning, so each call with such a config prints the line again.
  if (!start || !end) {
    std::cerr << "quendo: quiet_hours unreadable; using 22:30\u201306:30" << std::endl;
    return w;
  }
  w.start = *start;
  w.end = *end;
  return w;
}

bool in_quiet_hours(std::chrono::local_time<std::chrono::microseconds> local, const ordered_json& cfg) {
  const QuietWindow w = quiet_window(cfg);
  const auto since_midnight = local - std::chrono::floor<std::chrono::days>(local);
  const int t = static_cast<int>(std::chrono::floor<std::chrono::minutes>(since_midnight).count());
  // A window that starts later than it ends runs past midnight. With 22:30 to 06:30, or 1350 to
  // 390, 23:00 (1380) passes the first test below and 06:00 (360) the second, while 06:30 (390)
  // passes neither because the end is exclusive. Equal ends land in this branch and give an empty
  // window.
  if (w.start <= w.end) return w.start <= t && t < w.end;
  return t >= w.start || t < w.end;
}

namespace {

// A function-local static is built on first use, so static initialisers elsewhere can reach it in
// any order.
StateRead& state_read_slot() {
  static StateRead read;
  return read;
}

}  // namespace

void set_state_read(StateRead read) { state_read_slot() = std::move(read); }
KAVIO_SEAM("intervene.gate.state_read", state_read_slot());

// Returns how much to raise a level, 0 or 1, and the codes that explain it. With no reader
// installed, or after a standard exception, the answer is no pressure, so a notice is still
// weighed without the estimates.
std::pair<int, std::vector<std::string>> state_pressure(store::Db& con, const util::Clock& clock) {
  std::vector<std::string> codes;
  try {
    const Instant now = clock.now();
    if (!state_read_slot()) return {0, {}};
    // Rows are copied out first and judged once the reader has returned. The callback answers true
    // for each row here, and false in reach_ceiling(), which wants a single row.
    std::vector<store::Row> rows;
    state_read_slot()(con, "SELECT state_key, value, confidence, updated_at FROM state_estimates", {},
                      [&](const store::Row& r) {
                        rows.push_back(r);
                        return true;
                      });
    for (const auto& r : rows) {
      const auto key = text_of(r["state_key"]);
      const auto updated_text = text_of(r["updated_at"]);
      // The reachability row is left out because it is evidence for lowering a level, which
      // reach_ceiling() handles.
      if (!key || !updated_text || *key == REACH_KEY) continue;
      const auto updated = util::parse_iso_instant(*updated_text, false);
      // An estimate dated in the future is skipped like a stale one or one without a readable
      // time.
      if (!updated || *updated > now || now - *updated > STATE_MAX_AGE) continue;
      if (number_of(r["value"]) >= STATE_HIGH && number_of(r["confidence"]) >= STATE_MIN_CONFIDENCE)
        codes.push_back("state_" + *key + "_high");
    }
  } catch (const std::exception&) {
    // Codes gathered before the failure are dropped, so a half-read table has no effect.
    return {0, {}};
  }
  // The query asks for no order; sorting keeps the stored codes the same from run to run.
  std::sort(codes.begin(), codes.end());
  // Several high states together still raise the level by one, not by one each.
  return {codes.empty() ? 0 : 1, codes};
}

// Yields the highest level allowed while the owner seems out of reach, or none for no limit. A
// missing, stale or unreadable estimate means no limit, so lack of evidence never quiets a notice.
std::pair<std::optional<int>, std::vector<std::string>> reach_ceiling(store::Db& con, const ordered_json& cfg,
                                                                      const util::Clock& clock) {
  std::vector<std::string> firing;
  try {
    if (!state_read_slot()) return {std::nullopt, {}};
    std::optional<store::Row> row;
    state_read_slot()(con, "SELECT evidence_refs, updated_at FROM state_estimates WHERE state_key = ?", {REACH_KEY},
                      [&](const store::Row& r) {
                        row = r;
                        return false;
                      });
    if (!row) return {std::nullopt, {}};
    const auto refs_text = text_of((*row)["evidence_refs"]);
    const auto updated_text = text_of((*row)["updated_at"]);
    if (!refs_text || refs_text->empty() || !updated_text) return {std::nullopt, {}};
    const auto updated = util::parse_iso_instant(*updated_text, false);
    if (!updated || clock.now() - *updated > REACH_MAX_AGE) return {std::nullopt, {}};
    // Parsing with exceptions off turns malformed text into a discarded value, which the array
    // test below rejects.
    const ordered_json refs = ordered_json::parse(*refs_text, nullptr, false);
    if (!refs.is_array()) return {std::nullopt, {}};
    for (const auto& r : refs)
      if (r.is_string() && REACH_BLOCKERS().count(r.get<std::string>())) firing.push_back(r.get<std::string>());
  } catch (const std::exception&) {
    return {std::nullopt, {}};
  }
  if (firing.empty()) return {std::nullopt, {}};
  std::sort(firing.begin(), firing.end());
  // A configured floor replaces the default and is cut towards zero, then raised to at least 0:
  // 2.9 gives 2, and -1.5 gives 0. A ceiling of 0 holds the notice back entirely.
  int ceiling = REACH_FLOOR;
  if (const auto floor = number_at(cfg, "interventions", "reachability_floor"))
    ceiling = static_cast<int>(std::trunc(*floor));
  ceiling = std::max(ceiling, 0);
  // gate_trace_begin() looks for this exact code to record the owner as unreachable, so the two
  // spellings must stay equal.
  std::vector<std::string> codes = {"reachability_low"};
  codes.insert(codes.end(), firing.begin(), firing.end());
  return {ceiling, codes};
}

// The order of the checks is the policy: the global switch first, then exemptions, then the three
// holds, and last the adjustments by state and reachability. A returned level of 0 always means
// that nothing is sent.
Decision decide(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& domain,
                const std::string& type, int proposed_level) {
  // Comes before the exemptions, so even an exempt type or a level 4 candidate is silenced while
  // the switch is off. ALWAYS_AUDIBLE escapes this check but has no exemption from the later ones
  // by it.
  if (!spontaneous_enabled(cfg) && type != ALWAYS_AUDIBLE) return {0, {"spontaneous_off"}};
  // Passed through as proposed, with neither state pressure nor the reach ceiling applied.
  if (EXEMPT_TYPES().count(type) || proposed_level >= 4) return {proposed_level, {}};

  const Instant now = clock.now();
  // All three holds are tested even after one has matched, so the row records each reason and not
  // just the first.
  std::vector<std::string> held;
  if (in_quiet_hours(util::to_local(now, scheduler::zone_of(cfg)).wall, cfg)) held.push_back("quiet_hours");
  if (budget_spent(con, cfg, now)) held.push_back("budget_exhausted");
  if (cooling_down(con, cfg, now, domain)) held.push_back("dismissal_cooldown");
  if (!held.empty()) return {0, held};

  auto [delta, state_codes] = state_pressure(con, clock);
  // Capped at 3 so that pressure cannot lift a notice to level 4, which would make any type fit
  // for voice. A proposed 2 may become 3; a proposed 3 stays 3.
  const int level = std::min(3, proposed_level + delta);
  auto [ceiling, reach_codes] = reach_ceiling(con, cfg, clock);
  // The reach codes are added only when the ceiling really lowers the level; otherwise they would
  // explain a change that did not happen.
  if (ceiling && level > *ceiling) return {*ceiling, concat(state_codes, reach_codes)};
  return {level, state_codes};
}

bool voice_worthy(const std::string& type, int level) {
  return level >= 4 || (level >= 3 && PROACTIVE_VOICE_TYPES().count(type) > 0);
}

std::string human_reasons(const std::vector<std::string>& codes) {
  std::vector<std::string> labels;
  for (const auto& code : codes) {
    std::string label;
    bool found = false;
    for (const auto& [c, l] : REASON_LABELS()) {
      if (c == code) {
        label = l;
        found = true;
        break;
      }
    }
    if (!found) {
      label = code;
      std::replace(label.begin(), label.end(), '_', ' ');
    }
    // Labels are compared, not codes: a locked screen and a locked device read the same and take
    // one of the four places, not two.
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
    if (labels.size() == 4) break;
  }
  std::string out;
  for (const auto& l : labels) out += (out.empty() ? "" : "; ") + l;
  return out;
}

std::string human_refs(const std::vector<std::string>& refs) {
  static const std::vector<std::pair<std::string, std::string>> names = {
      {"message:", "message #"}, {"event:", "calendar event #"}, {"action:", "action #"},
      {"learning:", "learning question #"}};
  std::vector<std::string> seen;
  std::string out;
  for (const auto& ref : refs) {
    // Repeats are skipped before they are counted, so the limit of five below is on distinct
    // references.
    if (std::find(seen.begin(), seen.end(), ref) != seen.end()) continue;
    seen.push_back(ref);
    std::string shown = ref;
    for (const auto& [prefix, name] : names) {
      // Searching backwards from position 0 tests for a prefix: "message:42" is shown as "message
      // #42". A reference with no known prefix is shown unchanged.
      if (ref.rfind(prefix, 0) == 0) {
        shown = name + ref.substr(prefix.size());
        break;
      }
    }
    out += (out.empty() ? "" : ", ") + shown;
    if (seen.size() == 5) break;
  }
  return out;
}

namespace {

// The response trace is audit enrichment: a failure is reported and the
// notice goes on without it.
template <class F>
void gate_trace_step(const char* step, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    std::cerr << "response trace " << step << " failed: " << e.what() << "\n";
  }
}

// The trace stays empty when begin fails, so callers must test it before each later trace step.
std::optional<response::response_trace::ResponseTrace> gate_trace_begin(
    store::Db& con, const util::Clock& clock, const std::string& type, const Decision& d,
    const std::vector<std::string>& reason_codes, const std::vector<std::string>& features_used,
    const std::vector<std::string>& goal_refs) {
  std::optional<response::response_trace::ResponseTrace> trace;
  gate_trace_step("begin", [&] {
    std::vector<std::string> codes = reason_codes;
    codes.insert(codes.end(), d.codes.begin(), d.codes.end());
    std::vector<std::string> refs = features_used;
    refs.insert(refs.end(), goal_refs.begin(), goal_refs.end());
    // Searches the decision's codes alone, so a candidate's own reason codes cannot mark the owner
    // as unreachable.
    const bool unreachable = std::find(d.codes.begin(), d.codes.end(), "reachability_low") != d.codes.end();
    trace = response::response_trace::begin(con, clock, type, d.level > 0, codes, refs, "unknown",
                                            unreachable ? "unreachable" : "unknown");
  });
  return trace;
}

Conversation& conversation_slot() {
  static Conversation c;
  return c;
}

// The interaction of a row; a failing registrar is no interaction.
std::optional<std::string> register_hand_off(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                             std::int64_t id) {
  // An installed hook takes the place of the built-in registrar. The built-in one returns a
  // number, turned into text so that both kinds of id travel the same way.
  const auto& register_row = conversation().register_for_delivery;
  try {
    if (register_row) return register_row(con, cfg, clock, id);
    const auto interaction = interactions::register_for_delivery(con, cfg, clock, id);
    if (!interaction) return std::nullopt;
    return std::to_string(*interaction);
  } catch (const std::exception& e) {
    // Callers commit the recommendation row before coming here, so this undoes an unfinished
    // registration and not the notice itself.
    if (con.in_transaction()) con.rollback();
    std::cerr << "quendo: conversation handoff unavailable: " << e.what() << "\n";
    return std::nullopt;
  }
}

// How far the hand-off's delivery got; the notice has gone whatever this does.
void mark_hand_off(store::Db& con, const util::Clock& clock, const std::string& interaction, const std::string& state) {
  if (conversation().mark_delivered) {
    conversation().mark_delivered(con, interaction, state);
    return;
  }
  // Only database errors are absorbed here. Others, such as stoll refusing an id that is not a
  // number, go to the gate_trace_step() around the call, which reports them.
  try {
    interactions::delivered(con, clock, std::stoll(interaction), state);
  } catch (const store::SqliteError&) {
    if (con.in_transaction()) con.rollback();
  }
}

int voice_min_level(const ordered_json& cfg) {
  const auto v = cfg.find("voice");
  if (v == cfg.end() || !v->is_object()) return 3;
  const auto m = v->find("min_level");
  if (m == v->end() || !m->is_number()) return 3;
  // Rounded down, so 2.7 means level 2. Clamping comes first because casting a double outside the
  // range of int is undefined; NaN and infinity have already fallen back to 3.
  const double n = m->get<double>();
  if (!std::isfinite(n)) return 3;
  return static_cast<int>(std::floor(std::clamp(n, -100.0, 100.0)));
}

// After a spoken intervention: what the owner says within the window becomes
// one chat turn, whose answer is spoken back.
void hold_answer_window(store::Db& con, const ordered_json& cfg, const util::Clock& clock, int level,
                        const std::string& interaction) {
  const Conversation& conv = conversation();
  try {
    // Each speech hook is optional and has a built-in replacement, here and below; the chat turn
    // has none.
    const std::string heard = conv.answer_window ? conv.answer_window(con, cfg, clock, level)
                                                 : deliver::voice::answer_window(con, cfg, clock, {}, level);
    if (heard.empty()) return;
    // Thrown inside the try so that it is reported like any other failed turn. Silence has
    // returned above and so prints nothing.
    if (!conv.answer_turn) throw std::runtime_error("no chat turn is installed");
    const std::string answer = conv.answer_turn(con, cfg, clock, heard, interaction);
    if (answer.empty()) return;
    if (conv.maybe_speak) conv.maybe_speak(answer, "direct_address", level, interaction);
    else deliver::voice::maybe_speak(con, cfg, clock, answer, "direct_address", {}, level);
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    std::cerr << "quendo: answer window turn failed: " << e.what() << "\n";
  }
}

// The speech step after an accepted delivery. Only a registered interaction
// may be spoken to, and never an exempt type; a failure here is one line and
// changes nothing of the delivery.
void speak_after_delivery(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const Candidate& c,
                          int level, const std::string& body, const std::optional<std::string>& interaction) {
  if (!interaction || !c.speak || EXEMPT_TYPES().count(c.type) ||
      !voice::gate::may_speak(voice::read_voice_settings(cfg)))
    return;
  try {
    const int min_level = voice_min_level(cfg);
    // Each refusal leaves its own reason in the utterance log. With a minimum of 3, a level 2
    // notice logs "below_min_level_3", while a level 3 notice outside PROACTIVE_VOICE_TYPES logs
    // "not_voice_worthy".
    if (level >= min_level && voice_worthy(c.type, level)) {
      const Conversation& conv = conversation();
      const bool spoke =
          conv.proactive_speak
              ? conv.proactive_speak(body, "intervention", level, interaction)
              : deliver::voice::proactive_speak(con, cfg, clock, body, "intervention", level, {}, {}, interaction);
      // Listening starts only when something was really said, as there is otherwise nothing to
      // answer.
      if (spoke) hold_answer_window(con, cfg, clock, level, *interaction);
    } else if (level >= min_level) {
      deliver::voice::log_utterance(con, clock, "intervention", level, false, "not_voice_worthy");
    } else {
      deliver::voice::log_utterance(con, clock, "intervention", level, false,
                                    "below_min_level_" + std::to_string(min_level));
    }
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    std::cerr << "quendo: intervention voice failed: " << e.what() << "\n";
  }
}

}  // namespace

// Replaces all hooks together: one left empty in the new value is cleared, not kept from the
// previous set.
void set_conversation(Conversation c) { conversation_slot() = std::move(c); }
KAVIO_SEAM("intervene.conversation.answer_turn", conversation_slot().answer_turn);
const Conversation& conversation() { return conversation_slot(); }

// Records, pushes and perhaps speaks one candidate, and returns the id of its row whether or not
// anything went out. A caller that needs the outcome has to read it from the row.
std::int64_t gate_and_deliver(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                              const deliver::Push& push, const Candidate& c) {
  const Decision d = decide(con, cfg, clock, c.domain, c.type, c.level);
  const std::string body = privacy::strip(c.body);
  // Two texts go on from here: the scrubbed one is stored, while the stripped original is used for
  // speech and, unless aliased_push is set, for the push.
  const std::string stored = privacy::scrub(con, body, false);
  const std::int64_t id = insert_row(con, clock.now(), c.domain, c.type, d, stored, c.reason_codes, c.features_used,
                                     c.goal_refs);
  // The id exists only after the insert, so the message is written a second time to carry it. Row
  // 12 ends in "(#12)" on a line of its own, in the table as in the push.
  const std::string suffix = "\n(#" + std::to_string(id) + ")";
  con.exec("UPDATE recommendations SET message = ? WHERE id = ?", {stored + suffix, id});
  con.commit();   // durable before any delivery attempt
  namespace trace_of = response::response_trace;
  const auto trace = gate_trace_begin(con, clock, c.type, d, c.reason_codes, c.features_used, c.goal_refs);
  if (d.level == 0) {
    if (trace) gate_trace_step("suppressed", [&] { trace_of::suppressed(con, clock, *trace, id, d.codes); });
    return id;
  }

  // Done before the push so that the id is ready for the delivery mark and for speech. A failed
  // registration costs those two, not the push.
  const auto interaction = register_hand_off(con, cfg, clock, id);
  deliver::PushNotice notice;
  notice.title = c.title;
  notice.body = (c.aliased_push ? stored : body) + suffix;
  notice.delay = c.delay;
  // Level 1 is sent with priority 2 and level 4 with 5, which is also the upper limit.
  notice.priority = std::min(5, d.level + 1);
  // The buttons embed the row id in their bodies, so they can be built only now.
  if (c.actions) notice.actions = c.actions(id);
  // Beyond passing the id on, this field decides the wording below: with it set, an accepted push
  // is recorded as queued, not yet as delivered.
  if (push.is_router() && deliver::read_delivery_settings(cfg).channel == "companion") notice.recommendation_id = id;
  if (deliver::try_push(push, cfg, notice)) {
    // Committed before the hand-off mark, the trace and speech, so a rollback in one of those
    // cannot take the delivered flag back. The flag is what budget_spent() and cooling_down() look
    // for.
    con.exec("UPDATE recommendations SET delivered = 1 WHERE id = ?", {id});
    con.commit();
    if (interaction)
      gate_trace_step("hand-off", [&] {
        mark_hand_off(con, clock, *interaction, notice.recommendation_id ? "queued" : "notified");
      });
    if (trace)
      gate_trace_step("delivery", [&] {
        if (notice.recommendation_id) trace_of::queued(con, clock, *trace, id);
        else trace_of::delivered(con, clock, *trace, id);
      });
    speak_after_delivery(con, cfg, clock, c, d.level, body, interaction);
  } else if (trace) {
    // A refused push leaves delivered at 0 and the outcome null, so it uses none of the day's
    // budget.
    gate_trace_step("failure", [&] { trace_of::failed(con, clock, *trace, id); });
  }
  return id;
}

// The spoken counterpart of gate_and_deliver: the voice is the delivery itself, so there is no
// push, no buttons and no id suffix, and voice_worthy() is not consulted.
std::int64_t gate_and_speak(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                            const SpokenCandidate& c) {
  const Decision d = decide(con, cfg, clock, c.domain, c.type, c.level);
  const std::string stored = privacy::scrub(con, c.body, false);
  const std::int64_t id =
      insert_row(con, clock.now(), c.domain, c.type, d, stored, c.reason_codes, c.features_used, c.goal_refs);
  // The row is durable before registration and speech, whose error paths roll back whatever is
  // still open.
  con.commit();
  const auto trace = gate_trace_begin(con, clock, c.type, d, c.reason_codes, c.features_used, c.goal_refs);
  namespace trace_of = response::response_trace;
  if (d.level == 0) {
    if (trace) gate_trace_step("suppressed", [&] { trace_of::suppressed(con, clock, *trace, id, d.codes); });
    return id;
  }
  // Without an interaction the row stays undelivered with a null outcome,
  // nothing is said and the traced lifecycle stays pending.
  const auto interaction = register_hand_off(con, cfg, clock, id);
  if (!interaction) return id;
  bool spoke = false;
  try {
    // Returning false and throwing end alike: the row stays undelivered and the trace is closed as
    // failed.
    spoke = c.speak ? c.speak(c.body, "ambient_interjection", d.level, interaction)
                    : deliver::voice::proactive_speak(con, cfg, clock, c.body, "ambient_interjection", d.level, {}, {},
                                                      interaction);
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    std::cerr << "quendo: ambient intervention voice failed: " << e.what() << "\n";
    spoke = false;
  }
  if (spoke) {
    // Here the outcome is set together with the flag, while the push path leaves it null after an
    // accepted delivery.
    con.exec("UPDATE recommendations SET delivered = 1, outcome = 'delivered' WHERE id = ?", {id});
    con.commit();
    if (trace) gate_trace_step("delivery", [&] { trace_of::delivered(con, clock, *trace, id); });
  } else if (trace) {
    gate_trace_step("failure", [&] { trace_of::failed(con, clock, *trace, id); });
  }
  return id;
}

}  // namespace kavio::intervene
