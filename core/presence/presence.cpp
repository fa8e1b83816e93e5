/*
 * Runs one presence pass: it tries four reasons to speak up in a fixed order (a learning question,
 * the pile of undecided incoming items, the accepted day plan, a plain check-in) and stops at the
 * first that reports a surfaced message. The paths build their text here and leave the decision to
 * deliver to the intervene code. Outcomes are recorded in presence_ticks, which is also read back
 * to enforce the daily check-in cap. Two key-value entries, the last check-in time and the last
 * drift raised, carry state from one pass to the next.
 */
#include "presence/presence.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "agenda/store.hpp"
#include "intake/sources.hpp"
#include "intervene/coalesce.hpp"
#include "intervene/feedback_actions.hpp"
#include "intervene/gate.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::presence {

using nlohmann::ordered_json;
using std::chrono::days;
using std::chrono::minutes;
using util::Instant;

// eligible() does not read this list; it tests the same two action names itself, each paired with
// the decision and reason code it requires. A new action added here alone would still not reach
// the pile.
const std::vector<std::string>& SURFACING_ACTIONS() {
  static const std::vector<std::string> v = {"calendar_notice", "confirm_promise"};
  return v;
}
const std::vector<std::string>& NOISY_ACTIONS() {
  static const std::vector<std::string> v = {"remember_date", "identify_sender", "clarify_promise_context"};
  return v;
}
// One of these codes on a decision is enough to keep it out of the pile, even when the code that
// would qualify it is present too.
const std::vector<std::string>& NOISY_CODES() {
  static const std::vector<std::string> v = {"not_a_promise", "imprecise_message_date", "unknown_message_sender",
                                             "under_contextualized_promise"};
  return v;
}

namespace {

// The domain and type together name the pile's group. Members are noted under this pair and the
// summary is requested under it, so both sides must use the same two values or the summary would
// not find its members.
constexpr const char* PILE_DOMAIN = "admin";
constexpr const char* PILE_TYPE = "intake_attention";

bool has(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string zone_of(const ordered_json& cfg) { return util::configured_zone(cfg); }

// Reads a strict five-character "HH:MM" into minutes after midnight, so "09:30" gives 9 * 60 + 30
// = 570. The extra %c must stay unmatched: "12:5x" fills all three fields and is refused, as are
// "9:30" for its length and "24:00" for its hour.
std::optional<int> hhmm(const ordered_json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string s = v.get<std::string>();
  int h = 0, m = 0;
  char tail = 0;
  if (s.size() != 5 || std::sscanf(s.c_str(), "%2d:%2d%c", &h, &m, &tail) != 2 || s[2] != ':') return std::nullopt;
  if (h < 0 || h > 23 || m < 0 || m > 59) return std::nullopt;
  return h * 60 + m;
}

// Returns a pointer into cfg, valid only as long as cfg is unchanged and alive. Null means the
// section or the key is absent; a key set to JSON null still gives a non-null pointer, and the
// callers treat that case differently.
const ordered_json* section_value(const ordered_json& cfg, const char* key) {
  if (!cfg.is_object() || !cfg.contains("presence") || !cfg["presence"].is_object()) return nullptr;
  const auto& s = cfg["presence"];
  auto it = s.find(key);
  return it == s.end() ? nullptr : &*it;
}

void unreadable(const char* key) {
  std::cerr << "quendo: presence." << key << " unreadable; using the default" << std::endl;
}

// Takes two defaults because a missing key and a bad value are different cases: when_absent is
// used silently, fallback only after a warning. A JSON null, a string or a negative number counts
// as bad. Fractions are cut off, so 2.9 becomes 2, and 0 is accepted.
int whole_setting(const ordered_json& cfg, const char* key, int fallback, int when_absent) {
  const ordered_json* v = section_value(cfg, key);
  if (!v) return when_absent;
  if (v->is_number() && !v->is_boolean() && v->get<double>() >= 0) return static_cast<int>(v->get<double>());
  unreadable(key);
  return fallback;
}

// Unlike whole_setting, an explicit null counts as absent here and gives the default without a
// warning.
bool flag_setting(const ordered_json& cfg, const char* key, bool fallback) {
  const ordered_json* v = section_value(cfg, key);
  if (!v || v->is_null()) return fallback;
  if (auto b = util::yes_no(*v)) return *b;
  unreadable(key);
  return fallback;
}

// Minutes since local midnight by the wall clock, so 14:05 gives 845. It uses the same scale as
// hhmm(), which lets the active hours be compared with it directly.
int local_minutes(Instant t, const std::string& zone) {
  const auto wall = util::to_local(t, zone).wall;
  return static_cast<int>(std::chrono::floor<minutes>(wall - std::chrono::floor<days>(wall)).count());
}

// Finds the calendar date in the user's zone first and only then turns it into instants, so daily
// limits reset at local midnight and not at UTC midnight. Callers use the result as a half-open
// range, start included and end excluded.
std::pair<Instant, Instant> local_day(Instant t, const std::string& zone) {
  const auto wall = util::to_local(t, zone).wall;
  const std::chrono::year_month_day date{std::chrono::floor<days>(wall)};
  return util::local_day_bounds(date, zone);
}

std::string hhmm_text(Instant t, const std::string& zone) {
  const int m = local_minutes(t, zone);
  char buf[24];  // room for any two ints, not only a time of day
  std::snprintf(buf, sizeof buf, "%02d:%02d", m / 60, m % 60);
  return buf;
}

// Writes one row to the presence log and commits at once. The rows are more than a trace:
// checkin_due() counts those with trigger baseline_checkin and outcome surfaced, so changing
// either string changes the daily cap.
void tick(store::Db& con, const util::Clock& clock, const std::string& trigger, const std::string& outcome,
          std::optional<std::int64_t> rec, const std::vector<std::string>& codes) {
  con.exec("INSERT INTO presence_ticks (created_at, trigger_type, outcome, recommendation_id, reason_codes) "
           "VALUES (?, ?, ?, ?, ?)",
           {util::iso_utc(clock.now()), trigger, outcome, rec, util::readable_json(ordered_json(codes))});
  con.commit();
}

// Asks the stored recommendation whether it went out, since the gate returns an id either way. A
// missing row counts as not delivered.
bool delivered(store::Db& con, std::int64_t rec) {
  return con.scalar_int("SELECT delivered FROM recommendations WHERE id = ?", {rec}).value_or(0) == 1;
}

// The lambda holds its own copy of cfg, so it stays valid after the caller's reference is gone.
// The id arrives as an argument because the recommendation does not exist yet when the candidate
// is built.
intervene::ActionsFactory buttons(const ordered_json& cfg) {
  return [cfg](std::int64_t id) { return intervene::feedback_actions(cfg, id); };
}

// Parses without exceptions. ok separates text that is not a JSON array from a valid empty array,
// since both give an empty list.
std::vector<std::string> codes_of(const std::string& text, bool& ok) {
  const ordered_json parsed = ordered_json::parse(text, nullptr, false);
  ok = !parsed.is_discarded() && parsed.is_array();
  return ok ? util::text_list(parsed) : std::vector<std::string>{};
}

// The check-in test shared by the reality check and the baseline check-in:
// (due, reason).
std::pair<bool, std::string> checkin_due(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                         const Settings& s) {
  // The checks run in order and the first one that fails supplies the reason, which ends up in the
  // log or in the message's reason codes.
  const Instant now = clock.now();
  const std::string zone = zone_of(cfg);
  if (!s.enabled) return {false, "presence_disabled"};
  if (intervene::in_quiet_hours(util::to_local(now, zone).wall, cfg)) return {false, "quiet_hours"};
  const int m = local_minutes(now, zone);
  // The end minute is excluded. A start later than the end means the window crosses midnight: with
  // 22:00 to 06:00 (1320 and 360), 23:30 is 1410 and passes the first test, 05:59 is 359 and
  // passes the second, and noon at 720 fails both. Equal start and end give a window that is never
  // open.
  const bool active = s.active_start <= s.active_end ? (m >= s.active_start && m < s.active_end)
                                                     : (m >= s.active_start || m < s.active_end);
  if (!active) return {false, "outside_presence_hours"};
  const auto [lo, hi] = local_day(now, zone);
  // The bounds go through the same iso_utc() that tick() uses for created_at, so the comparison is
  // between texts of one form. Reality checks count as well, because plan_supervision() logs them
  // under the same trigger.
  const auto today = con.scalar_int(
      "SELECT COUNT(*) FROM presence_ticks WHERE trigger_type = 'baseline_checkin' AND outcome = 'surfaced' "
      "AND created_at >= ? AND created_at < ?",
      {util::iso_utc(lo), util::iso_utc(hi)});
  if (today.value_or(0) >= s.max_checkins_per_day) return {false, "presence_daily_cap"};
  const auto last = store::kv_get(con, LAST_CHECKIN_KEY);
  if (!last) return {true, "first_presence_checkin"};
  // A stored time that does not parse cannot block check-ins: the interval test is skipped and the
  // check-in counts as due.
  const auto t = util::parse_iso_instant(*last, true);
  if (t && now - *t < minutes(s.checkin_interval_minutes)) return {false, "presence_interval_not_due"};
  return {true, "presence_interval_due"};
}

// Lets callers add their own full stop without doubling it: "Running late. " becomes "Running
// late". Only one stop is removed, so an ellipsis loses just its last dot.
std::string strip_stop(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// ---- 1. learning question ---------------------------------------------------

int learning_question(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const deliver::Push& push,
                      const Settings& s, bool speak) {
  // The table is tested first because the queries below would otherwise name a table this database
  // may not have.
  if (!s.surface_learning_questions || !con.has_table("learning_questions")) return 0;
  const Instant now = clock.now();
  const auto [lo, hi] = local_day(now, zone_of(cfg));
  // At most one question a day reaches the user. The older-or-newer choice does not matter here: a
  // delivered recommendation of either type uses up the local day.
  if (con.scalar_int("SELECT 1 FROM recommendations WHERE type IN ('proactive_question', 'learning_question') "
                     "AND delivered = 1 AND ts >= ? AND ts < ? LIMIT 1",
                     {util::iso_utc(lo), util::iso_utc(hi)}))
    return 0;
  // Takes the oldest open question that no delivered recommendation is attached to. One that was
  // tried and held back becomes a candidate again only after QUESTION_RETRY_AFTER has passed since
  // last_surfaced.
  const auto q = con.query_one(
      "SELECT id, source_ref, domain, question, why, reason_codes FROM learning_questions "
      "WHERE status = 'open' AND recommendation_id IS NULL AND (last_surfaced IS NULL OR last_surfaced <= ?) "
      "ORDER BY created_at, id LIMIT 1",
      {util::iso_utc(now - QUESTION_RETRY_AFTER)});
  if (!q) return 0;
  const std::int64_t id = q->get_int("id");
  bool ok = true;
  // ok is not looked at: unreadable codes give an empty list, and the question still goes out with
  // its general code.
  const auto own = codes_of(q->get_text("reason_codes"), ok);
  intervene::Candidate c;
  c.domain = q->get_text("domain");
  c.type = "learning_question";
  c.level = 3;
  c.title = "Kavio needs context";
  c.body = privacy::rehydrate(con, q->get_text("question")) + " \xE2\x80\x94 " +
           strip_stop(privacy::rehydrate(con, q->get_text("why"))) + ". Tell me, or say to drop it.";
  c.reason_codes = {"learning_question"};
  c.reason_codes.insert(c.reason_codes.end(), own.begin(), own.end());
  c.features_used = {q->get_text("source_ref")};
  c.goal_refs = {"learning:" + std::to_string(id)};
  c.actions = buttons(cfg);
  c.speak = speak;
  const std::int64_t rec = intervene::gate_and_deliver(con, cfg, clock, push, c);
  const bool out = delivered(con, rec);
  // last_surfaced is set whatever the gate decided, which starts the retry wait. The
  // recommendation is linked only on delivery; linking a held one would make the query above pass
  // over this question for good.
  con.exec("UPDATE learning_questions SET last_surfaced = ?, recommendation_id = ? WHERE id = ?",
           {util::iso_utc(now), out ? store::Param(rec) : store::Param(nullptr), id});
  con.commit();
  // Returning 0 for a held question lets the pass go on to the next step instead of ending with
  // nothing said.
  if (!out) return 0;
  tick(con, clock, "learning_question", "surfaced", rec, c.reason_codes);
  return 1;
}

// ---- 2. incoming-data pile ----------------------------------------------------

bool eligible(store::Db& con, const store::Row& d) {
  const std::string action = d.opt_text("action_type").value_or("");
  const std::string decision = d.get_text("decision");
  // Only two shapes can surface; the rest is decided without reading codes.
  const char* needed = action == "calendar_notice" && decision == "act"   ? "time_sensitive"
                       : action == "confirm_promise" && decision == "ask" ? "message_promise_candidate"
                                                                          : nullptr;
  if (!needed) return false;
  const std::string raw = d.opt_text("reason_codes").value_or("[]");
  // A quick filter that saves parsing most non-matching rows, not the real test. A code such as
  // "not_time_sensitive" would contain the needed text and get through here; the exact comparison
  // on the parsed list below turns it away.
  if (raw.find(needed) == std::string::npos) return false;
  bool ok = true;
  const auto codes = codes_of(raw, ok);
  if (!ok) {
    std::cerr << "quendo: presence skipped intake decision " << d.get_int("id") << " with unreadable codes"
              << std::endl;
    return false;
  }
  if (has(NOISY_ACTIONS(), action)) return false;
  for (const auto& c : codes)
    if (has(NOISY_CODES(), c)) return false;
  const bool wanted = (action == "calendar_notice" && decision == "act" && has(codes, "time_sensitive")) ||
                      (action == "confirm_promise" && decision == "ask" && has(codes, "message_promise_candidate"));
  if (!wanted) return false;
  // Only an explicit 0 for the source blocks the decision. A decision without a source, or a
  // source with no permission row, passes.
  if (auto source = d.opt_text("source")) {
    const auto proactive = con.scalar_int("SELECT proactive FROM source_permissions WHERE source = ?", {*source});
    if (proactive && *proactive == 0) return false;
  }
  return true;
}

// Lists the unresolved decisions whose recommendation belongs to the given group, as "intake:<id>"
// in id order. It is handed to the summary request as its source, so resolving a decision takes it
// out of the next list.
std::vector<std::string> pile_members(store::Db& con, const std::string& domain, const std::string& type) {
  std::vector<std::string> out;
  for (const auto& r : con.query("SELECT d.id FROM intake_decisions d JOIN recommendations r ON r.id = d.recommendation_id "
                                 "WHERE d.resolved = 0 AND r.reason_codes LIKE ? ESCAPE '\\' ORDER BY d.id",
                                 {intervene::coalesce::group_probe(domain, type)}))
    out.push_back("intake:" + std::to_string(r.get_int("id")));
  return out;
}

// Works in two stages: it attaches at most one new eligible decision to the pile, then asks for a
// summary of the pile as a whole. The user hears about the pile, not about each decision.
int intake_pile(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const deliver::Push& push,
                bool speak) {
  std::optional<store::Row> found;
  std::string after_ts;
  std::int64_t after_id = -1;
  // Ineligible decisions keep a null recommendation_id and are read again on every pass, so the
  // loop must page past them or a full batch of them would hide later ones. Paging continues from
  // the last (created_at, id) pair; the id separates rows that share a timestamp.
  for (;;) {
    const auto rows = con.query(
        "SELECT * FROM intake_decisions WHERE resolved = 0 AND recommendation_id IS NULL AND decision IN ('ask', 'act') "
        "AND (created_at, id) > (?, ?) ORDER BY created_at, id LIMIT ?",
        {after_ts, after_id, INTAKE_BATCH});
    for (const auto& r : rows) {
      if (eligible(con, r)) {
        found = r;
        break;
      }
    }
    // A short batch is the last one. This test must come before rows.back(): when the final batch
    // was exactly full, the next query returns no rows, and back() on an empty result is
    // undefined.
    if (found || static_cast<int>(rows.size()) < INTAKE_BATCH) break;
    after_ts = rows.back().get_text("created_at");
    after_id = rows.back().get_int("id");
  }

  std::vector<std::string> tick_codes = {"intake_requires_attention"};
  if (found) {
    bool ok = true;
    const auto own = codes_of(found->opt_text("reason_codes").value_or("[]"), ok);
    intervene::coalesce::Member m;
    m.domain = PILE_DOMAIN;
    m.type = PILE_TYPE;
    m.body = decision_body(con, cfg, store::row_json(*found));
    m.reason_codes = {"intake_requires_attention"};
    m.reason_codes.insert(m.reason_codes.end(), own.begin(), own.end());
    m.features_used = {found->get_text("source_ref")};
    const std::int64_t member = intervene::coalesce::note_member(con, clock, m);
    // Guarded: a decision noted by a pass beside this one keeps its member.
    con.exec("UPDATE intake_decisions SET recommendation_id = ? WHERE id = ? AND recommendation_id IS NULL",
             {member, found->get_int("id")});
    con.commit();
    tick_codes = m.reason_codes;
    // Joining the pile is logged as coalesced, apart from the summary's own outcome, so one pass
    // can write two rows here.
    tick(con, clock, "intake_attention", "coalesced", member, tick_codes);
  }

  // Asked for even when nothing new was found, so that decisions attached in earlier passes can
  // still be summed up.
  intervene::coalesce::SummaryRequest r;
  r.domain = PILE_DOMAIN;
  r.type = PILE_TYPE;
  r.proposed_level = PILE_LEVEL;
  r.title = "Kavio: decisions waiting";
  r.body = intake_pile_body;
  r.reason_codes = {"intake_requires_attention"};
  r.buttons = [cfg](std::int64_t id) { return intervene::feedback_actions(cfg, id); };
  r.source = pile_members;
  r.holds_for_days = PILE_HOLD_DAYS;
  r.speak = speak;
  // No summary means there was nothing to log and the pass goes on. A summary that exists but was
  // not delivered is logged as deferred, and the pass goes on as well.
  const auto summary = intervene::coalesce::deliver_summary(con, cfg, clock, push, r);
  if (!summary) return 0;
  if (!delivered(con, *summary)) {
    tick(con, clock, "intake_attention", "deferred", *summary, tick_codes);
    return 0;
  }
  tick(con, clock, "intake_attention", "surfaced", *summary, tick_codes);
  return 1;
}

// ---- 3. plan supervision --------------------------------------------------------

std::string text_of(const std::optional<ordered_json>& o, const char* key) {
  if (!o || !o->is_object()) return "";
  return util::optional_text(*o, key).value_or("");
}

// Looks after an accepted plan that still has something left today, in order: a follow-up that was
// promised, a check when the state is unknown, then possible drift. Returning 0 hands over to the
// baseline check-in.
int plan_supervision(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const deliver::Push& push,
                     const Settings& s, bool speak, const DriftJudge& judge) {
  const auto state = agenda::execution_state(con, cfg, clock);
  if (!state || state->status != "accepted" || state->feasibility == "day_complete") return 0;
  const std::string plan_ref = "agenda:" + std::to_string(state->agenda_id);

  if (const auto fu = agenda::due_followup(con, state->agenda_id, clock)) {
    const std::string kind = util::optional_text(*fu, "kind").value_or("");
    const std::int64_t fu_id = util::optional_int(*fu, "id").value_or(0);
    // This wording stands when the follow-up names no block, the block is gone or its title is
    // empty, so the sentence below still reads properly.
    std::string target = "the revised plan", goal;
    if (auto block = util::optional_int(*fu, "block_id")) {
      if (auto b = con.query_one("SELECT title, goal_ref FROM agenda_blocks WHERE id = ?", {*block})) {
        if (!b->get_text("title").empty()) target = privacy::rehydrate(con, b->get_text("title"));
        goal = b->get_text("goal_ref");
      }
    }
    const std::string opening = kind == "recovery" ? "I said I would check whether the recovery worked."
                                : kind == "replan" ? "I adapted the day and said I would check the revised plan."
                                                   : "I accepted responsibility for watching this plan.";
    intervene::Candidate c;
    c.domain = "admin";
    c.type = "agenda_followup";
    c.level = 2;
    c.title = "Kavio is checking back";
    c.body = opening + "\nThe plan expects " + target + " now or next. What are you doing right now?";
    c.reason_codes = {"agenda_followup_due", "agenda_followup_" + kind};
    c.features_used = {plan_ref, "followup:" + std::to_string(fu_id)};
    if (!goal.empty()) c.goal_refs = {goal};
    c.actions = buttons(cfg);
    c.speak = speak;
    const std::int64_t rec = intervene::gate_and_deliver(con, cfg, clock, push, c);
    // The follow-up is marked only once it was delivered. A held one is logged as deferred, and
    // control falls through to the checks below, which may still find something to say.
    if (delivered(con, rec)) {
      agenda::mark_followup_prompted(con, clock, fu_id, rec);
      tick(con, clock, "agenda_followup", "surfaced", rec, c.reason_codes);
      return 1;
    }
    tick(con, clock, "agenda_followup", "deferred", rec, c.reason_codes);
  }

  if (state->feasibility == "unknown") {
    // Nothing is logged when this is not due, because the baseline check-in runs next in the same
    // pass, applies the same test and records the skip with its reason.
    const auto [due, reason] = checkin_due(con, cfg, clock, s);
    if (!due) return 0;
    std::string context;
    if (state->current) {
      context = "The plan has " + privacy::rehydrate(con, text_of(state->current, "title")) + " now.";
    } else if (state->next) {
      context = "Next is " + privacy::rehydrate(con, text_of(state->next, "title")) + " in " +
                std::to_string(state->minutes_to_next.value_or(0)) + " minutes.";
    } else {
      return 0;
    }
    intervene::Candidate c;
    c.domain = "admin";
    c.type = "agenda_checkin";
    c.level = 2;
    c.title = "Quick reality check";
    c.body = context +
             "\nI don't have enough evidence to know whether the day still matches the plan. What are you doing "
             "right now?";
    c.reason_codes = {"agenda_state_unknown", reason};
    c.features_used = {plan_ref};
    c.actions = buttons(cfg);
    c.speak = speak;
    const std::int64_t rec = intervene::gate_and_deliver(con, cfg, clock, push, c);
    // This question shares its limits with the baseline check-in: it stores the same last-check-in
    // time and logs the same trigger. With a cap of 3, two reality checks and one baseline
    // check-in use up the day.
    store::kv_set(con, LAST_CHECKIN_KEY, util::iso_utc(clock.now()));
    con.commit();
    tick(con, clock, "baseline_checkin", "surfaced", rec, c.reason_codes);
    return 1;
  }

  if (state->feasibility == "possible_drift" && state->current) {
    // The judge is optional; without one, or without an answer from it, the wording below rests on
    // the latest observation alone. A judgement of on_track overrides the possible drift and ends
    // this step.
    std::optional<DriftJudgement> j = judge ? judge(con, cfg, clock) : std::nullopt;
    if (j && util::optional_text(j->judgment, "classification").value_or("") == "on_track") return 0;
    const auto& obs = state->latest_observation;
    const auto obs_id = obs && obs->is_object() ? util::optional_int(*obs, "id") : std::nullopt;
    const auto j_id = j ? util::optional_int(j->judgment, "id") : std::nullopt;
    if (!obs_id && !j) return 0;
    // Identifies the evidence behind the message, with an observation preferred over a judgement.
    // If observation 41 led to the last message, the stored key is "observation:41" and later
    // passes stay quiet until a different key appears.
    const std::string key = obs_id ? "observation:" + std::to_string(*obs_id)
                                   : "judgment:" + std::to_string(j_id.value_or(0));
    if (store::kv_get(con, LAST_DRIFT_KEY) == key) return 0;

    std::string body;
    std::vector<std::string> codes;
    if (j) {
      const std::string cls = util::optional_text(j->judgment, "classification").value_or("");
      body = privacy::rehydrate(con, util::optional_text(j->judgment, "rationale").value_or(""));
      const std::string consequence = util::optional_text(j->judgment, "consequence").value_or("");
      const std::string recovery = util::optional_text(j->judgment, "recovery_action").value_or("");
      if (!consequence.empty()) body += "\nIf this continues: " + privacy::rehydrate(con, consequence);
      if (!recovery.empty()) body += "\nSmallest recovery: " + privacy::rehydrate(con, recovery);
      // The text claims that the plan was adapted only when the judgement carries a revision. A
      // replan without one gets the last wording, which asks the user to choose.
      if (cls == "replan" && j->revised)
        body += "\nI have adapted the remaining flexible plan around the fixed commitments. I will check whether "
                "the revised plan works.";
      else if (cls == "uncertain")
        body += "\nTell me to adapt the rest of today, or tell me what I have wrong.";
      else
        body += "\nChoose the smallest recovery and I will check back, or tell me to adapt the day around your "
                "choice.";
      codes = {"agenda_" + cls};
    } else {
      std::string activity = text_of(obs, "activity");
      if (activity.empty()) activity = "somewhere else";
      std::string consequence = text_of(state->current, "consequence");
      if (consequence.empty()) consequence = "the rest of the plan may need to move";
      // The phrase continues a sentence after "if it continues," so its first letter is lowered.
      // Index 0 exists because an empty text was replaced just above, and the cast to unsigned
      // char is needed because tolower is undefined for negative values.
      consequence[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(consequence[0])));
      body = "You appear to be " + privacy::rehydrate(con, activity) + ". The plan has " +
             privacy::rehydrate(con, text_of(state->current, "title")) + " now.\nI may be reading a deviation; if it "
             "continues, " + privacy::rehydrate(con, consequence) +
             "\nDo you want to return to the plan, or should I adapt it around what you're doing?";
      codes = {"possible_agenda_drift"};
    }
    codes.insert(codes.end(), state->reason_codes.begin(), state->reason_codes.end());
    intervene::Candidate c;
    c.domain = "admin";
    c.type = "agenda_drift";
    c.level = 3;
    c.title = "The plan may be drifting";
    c.body = body;
    c.reason_codes = codes;
    c.features_used = {plan_ref, key};
    c.actions = buttons(cfg);
    c.speak = speak;
    const std::int64_t rec = intervene::gate_and_deliver(con, cfg, clock, push, c);
    // Stores the key so the test above can recognise the same evidence. Only the latest key is
    // kept, so an older one coming back would count as new.
    store::kv_set(con, LAST_DRIFT_KEY, key);
    con.commit();
    tick(con, clock, "agenda_drift", "surfaced", rec, codes);
    return 1;
  }
  return 0;
}

// ---- 4. baseline check-in -----------------------------------------------------

int baseline_checkin(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const deliver::Push& push,
                     const Settings& s, bool speak) {
  // As the last step of the pass, this one logs its skips too, with the reason that checkin_due()
  // gave.
  const auto [due, reason] = checkin_due(con, cfg, clock, s);
  if (!due) {
    tick(con, clock, "baseline_checkin", "skipped", std::nullopt, {reason});
    return 0;
  }
  const Instant now = clock.now();
  std::string body = "Quick check-in: what are you doing now, and are you on schedule for the next thing?";
  if (s.baseline_requires_upcoming) {
    std::optional<std::string> line;
    // Looks for the first usable entry between now and the lookahead limit. Entries skipped below
    // still count toward the ten rows read.
    for (const auto& e : con.query("SELECT id, ts, type, payload FROM events WHERE ts >= ? AND ts <= ? ORDER BY ts, id "
                                   "LIMIT 10",
                                   {util::iso_utc(now), util::iso_utc(now + minutes(s.baseline_lookahead_minutes))})) {
      const ordered_json payload = ordered_json::parse(e.get_text("payload"), nullptr, false);
      const auto t = util::parse_iso_instant(e.get_text("ts"), true);
      if (payload.is_discarded() || !t) {
        std::cerr << "quendo: presence skipped calendar entry " << e.get_int("id") << " that does not read" << std::endl;
        continue;
      }
      // All-day entries have no start time worth announcing, so the search moves on to the next
      // timed one.
      if (payload.is_object() && payload.contains("all_day") && util::truthy(payload["all_day"])) continue;
      auto summary = payload.is_object() ? util::optional_text(payload, "summary") : std::nullopt;
      const std::string what = summary && !summary->empty() ? privacy::rehydrate(con, *summary) : e.get_text("type");
      line = "Next up: " + hhmm_text(*t, zone_of(cfg)) + " \xE2\x80\x94 " + what + ".";
      break;
    }
    // With the upcoming-entry rule on, an empty schedule means silence, and the skip is logged
    // under its own reason. With the rule off, the general question set above is used.
    if (!line) {
      tick(con, clock, "baseline_checkin", "skipped", std::nullopt, {"no_upcoming_schedule_context"});
      return 0;
    }
    body = *line + "\nQuick check-in: are you set up for it, or should I protect the next step?";
  }
  intervene::Candidate c;
  c.domain = "admin";
  c.type = "baseline_checkin";
  c.level = 2;
  c.title = "Kavio check-in";
  c.body = body;
  c.reason_codes = {reason};
  c.actions = buttons(cfg);
  c.speak = speak;
  const std::int64_t rec = intervene::gate_and_deliver(con, cfg, clock, push, c);
  // Starts the interval that checkin_due() measures, using the time taken before delivery.
  store::kv_set(con, LAST_CHECKIN_KEY, util::iso_utc(now));
  con.commit();
  tick(con, clock, "baseline_checkin", "surfaced", rec, c.reason_codes);
  return 1;
}

}  // namespace

// Where the two numbers differ, a value that cannot be read gives the quieter setting: a check-in
// interval of 180 minutes instead of 120, and 3 check-ins a day instead of 6.
Settings settings(const ordered_json& cfg) {
  Settings s;
  s.enabled = flag_setting(cfg, "enabled", true);
  s.checkin_interval_minutes = whole_setting(cfg, "checkin_interval_minutes", 180, 120);
  s.max_checkins_per_day = whole_setting(cfg, "max_checkins_per_day", 3, 6);
  s.surface_learning_questions = flag_setting(cfg, "surface_learning_questions", false);
  s.baseline_requires_upcoming = flag_setting(cfg, "baseline_requires_upcoming", true);
  s.baseline_lookahead_minutes = whole_setting(cfg, "baseline_lookahead_minutes", 180, 180);
  if (const ordered_json* hours = section_value(cfg, "active_hours")) {
    std::optional<int> a, b;
    if (hours->is_array() && hours->size() == 2) {
      a = hhmm((*hours)[0]);
      b = hhmm((*hours)[1]);
    }
    // Both ends must be readable or neither is used; mixing one configured end with one default
    // could produce a window nobody asked for.
    if (a && b) {
      s.active_start = *a;
      s.active_end = *b;
    } else {
      unreadable("active_hours");
    }
  }
  return s;
}

// Passed as a function to the summary request, since the number of waiting decisions is not known
// when the request is built. One item has its own sentence because the plural tail says "them".
std::string intake_pile_body(std::size_t count) {
  const std::string tail =
      " I've lined them up in the Window \xE2\x80\x94 one tap each, and nothing happens on its own. I won't "
      "interrupt you once per item.";
  if (count == 1)
    return "There's one thing from your incoming data I need a decision about. I've lined it up in the Window "
           "\xE2\x80\x94 one tap each, and nothing happens on its own. I won't interrupt you once per item.";
  return "There are " + std::to_string(count) + " things from your incoming data I need decisions about." + tail;
}

// Formats a time such as "Tue 05 Mar 14:05" in the user's zone. The names come from fixed tables,
// so the text does not change with the system locale.
std::string local_stamp(Instant t, const ordered_json& cfg) {
  static const char* const WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto wall = util::to_local(t, zone_of(cfg)).wall;
  const auto day = std::chrono::floor<days>(wall);
  const std::chrono::year_month_day date{day};
  // The weekday is taken from the local date, not the UTC one, which can differ near midnight.
  // c_encoding() counts from Sunday as 0 and so matches the order of WEEKDAYS; months count from
  // 1, hence the minus one below.
  const std::chrono::weekday wd{std::chrono::sys_days{day.time_since_epoch()}};
  const int m = static_cast<int>(std::chrono::floor<minutes>(wall - day).count());
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s %02u %s %02d:%02d", WEEKDAYS[wd.c_encoding()], static_cast<unsigned>(date.day()),
                MONTHS[static_cast<unsigned>(date.month()) - 1], m / 60, m % 60);
  return buf;
}

// Builds the text for one decision: where it came from, what earlier reasoning made of it if any
// is stored, then what is needed from the user. Gaps in the data change the wording and do not
// stop the message.
std::string decision_body(store::Db& con, const ordered_json& cfg, const ordered_json& d) {
  const std::string ref = util::optional_text(d, "source_ref").value_or("");
  std::vector<std::string> context;
  static const std::string prefix = "message:";
  if (ref.rfind(prefix, 0) == 0) {
    std::optional<store::Row> msg;
    const std::string digits = ref.substr(prefix.size());
    // Limits the id to 18 digits, which always fit a 64-bit integer, so stoll cannot throw on a
    // malformed reference. A reference that fails this test is reported like a message that was
    // not found.
    if (!digits.empty() && digits.size() < 19 && std::all_of(digits.begin(), digits.end(), ::isdigit))
      msg = con.query_one("SELECT source, sender_alias, ts, is_from_me FROM messages WHERE id = ?",
                          {std::stoll(digits)});
    if (!msg) {
      context.push_back("Source: " + ref + " (message row not found).");
    } else {
      const std::string source = msg->get_text("source");
      const std::string label = intake::sources::label(source);
      std::string sender;
      if (msg->get_int("is_from_me") == 1) {
        sender = "you";
      } else if (auto name = msg->opt_text("sender_alias"); name && !name->empty()) {
        sender = privacy::rehydrate(con, *name);
      } else {
        sender = "unknown " + label + " sender";
      }
      const auto t = util::parse_iso_instant(msg->get_text("ts"), true);
      // A timestamp that does not parse is shown as stored, so the line never loses its time.
      context.push_back("Source: " + label + " from " + sender + " at " + (t ? local_stamp(*t, cfg) : msg->get_text("ts")) +
                        ".");
    }
  } else {
    context.push_back("Source: " + ref + ".");
  }
  if (con.has_table("intake_reasoning")) {
    if (auto r = con.query_one("SELECT summary, interpretation, missing_context FROM intake_reasoning WHERE source_ref = ?",
                               {ref})) {
      if (!r->get_text("summary").empty())
        context.push_back("What I understood: " + strip_stop(privacy::rehydrate(con, r->get_text("summary"))) + ".");
      if (!r->get_text("interpretation").empty())
        context.push_back("My interpretation: " + strip_stop(privacy::rehydrate(con, r->get_text("interpretation"))) +
                          ".");
      const auto missing = util::text_list(ordered_json(r->get_text("missing_context")));
      if (!missing.empty()) {
        std::string items;
        // Names at most three missing items to keep the message short; the separator goes before
        // every item but the first.
        for (std::size_t i = 0; i < missing.size() && i < 3; ++i)
          items += (i ? "; " : "") + privacy::rehydrate(con, missing[i]);
        context.push_back("Missing context: " + items + ".");
      }
    }
  }
  std::string joined;
  for (const auto& c : context) joined += (joined.empty() ? "" : " ") + c;
  const std::string summary = privacy::rehydrate(con, util::optional_text(d, "summary").value_or(""));
  if (util::optional_text(d, "decision").value_or("") == "act")
    return "This looks actionable from incoming data.\n" + joined + "\nWhat I understood: " + summary +
           "\nWhat I need: approve, edit, or dismiss the action.";
  return "I need a decision about incoming data.\n" + joined + "\nWhat I understood: " + summary +
         "\nWhat I need: answer the question, approve the action, or tell me to dismiss it.";
}

// The order of the calls is the priority, and the first non-zero result ends the pass. A step that
// returns 0 may still have written rows, such as a coalesced decision or a deferred follow-up, so
// a pass that returns 0 is not one without effects.
int run_presence(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const deliver::Push& push,
                 bool speak, const DriftJudge& judge) {
  const Settings s = settings(cfg);
  if (int n = learning_question(con, cfg, clock, push, s, speak)) return n;
  if (int n = intake_pile(con, cfg, clock, push, speak)) return n;
  if (int n = plan_supervision(con, cfg, clock, push, s, speak, judge)) return n;
  return baseline_checkin(con, cfg, clock, push, s, speak);
}

}  // namespace kavio::presence
