/*
 * Looks for signs in the database that the assistant has stopped working, and reports them in at
 * most one message per run. take runs the outcome checks and then the plan audits, and stores
 * every finding under "pulse.report". run_pulse calls take first, drops the audit findings when
 * the gaps section owns them, and compares the remaining keys with "pulse.said" to decide whether
 * to speak again. A finding's key is therefore its identity from run to run, while its line may
 * change freely.
 */
#include "presence/pulse.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <set>

#include <nlohmann/json.hpp>

#include "agenda/baseline.hpp"
#include "intake/sources.hpp"
#include "intervene/gate.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::presence::pulse {

using nlohmann::ordered_json;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::sys_days;
using std::chrono::year_month_day;

namespace {

std::string iso(util::Instant t) { return util::iso_utc(t); }

// Zero-padded so that the text equals the local_date stored with a plan; the SQL below compares
// the two as plain strings.
std::string day_text(year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// An empty timezone counts as none. The plan audits then report nothing, since "today" cannot be
// determined.
std::optional<std::string> zone_of(const ordered_json& cfg) {
  auto z = util::optional_text(cfg, "timezone");
  if (!z || z->empty()) return std::nullopt;
  return z;
}

// The wall time is a local time point, so its day count is moved onto sys_days before the calendar
// split. For example, 2026-03-18T23:30Z is 00:30 in Berlin and gives 2026-03-19.
year_month_day local_date(util::Instant t, const std::string& zone) {
  return year_month_day{std::chrono::floor<days>(util::to_local(t, zone).wall).time_since_epoch() + sys_days{}};
}

// A missing section or key counts as on.
bool baseline_on(const ordered_json& cfg) {
  // A section that is not an object also counts as on, just like a missing one.
  if (!cfg.is_object() || !cfg.contains("baseline") || !cfg["baseline"].is_object()) return true;
  const auto& b = cfg["baseline"];
  return util::setting_flag_or(b.contains("enabled") ? &b["enabled"] : nullptr, true);
}

// No row and NULL both read as 0.
long long count(store::Db& con, std::string_view sql, const std::vector<store::Param>& params) {
  return con.scalar_int(sql, params).value_or(0);
}

std::vector<Finding> input_flow(store::Db& con, const ordered_json&, const util::Clock& clock) {
  std::vector<Finding> out;
  const util::Instant now = clock.now();
  for (const auto& source : intake::sources::declared()) {
    const auto newest = con.scalar_text("SELECT MAX(ts) FROM messages WHERE source = ?", {source.id});
    // A source that has never delivered a message is not reported: silence is measured from a last
    // message, and here there is none.
    if (!newest) continue;
    const auto t = util::parse_iso_instant(*newest, true);
    if (!t) {
      std::cerr << "quendo: pulse skipped an unreadable message time for " << source.id << std::endl;
      // One unreadable time drops this source alone; the others are still checked.
      continue;
    }
    if (now - *t <= hours(INPUT_SILENCE_HOURS)) continue;
    // Whole days are rounded down, so 60 hours read as 2. The minimum of 1 keeps the line from
    // ever saying 0 days.
    const long long whole = std::max<long long>(1, std::chrono::floor<days>(now - *t).count());
    out.push_back({"input:" + source.id,
                   "Nothing has reached me from " + source.label + " in " + std::to_string(whole) +
                       " day(s) (last: " + newest->substr(0, 10) + ")."});
  }
  return out;
}

std::vector<Finding> extraction(store::Db& con, const ordered_json&, const util::Clock& clock) {
  // An aggregate without GROUP BY returns one row even when nothing matches, so row can be
  // dereferenced. SUM over no rows is NULL, hence the COALESCE. The time filter compares text,
  // which works because ISO UTC stamps of one format sort in time order.
  const auto row = con.query_one(
      "SELECT COUNT(*) AS n, COALESCE(SUM(ok = 0), 0) AS failed FROM llm_calls WHERE purpose = 'message-extract' "
      "AND ts >= ?",
      {iso(clock.now() - hours(EXTRACT_WINDOW_HOURS))});
  const long long n = row->get_int("n"), failed = row->get_int("failed");
  // Needs at least 5 attempts and a strict majority of failures: 5 of 10 stays silent, 6 of 10 is
  // reported. The line says "the last day" in fixed words, so keep it in step with
  // EXTRACT_WINDOW_HOURS.
  if (n < 5 || failed * 2 <= n) return {};
  return {{"extraction", "My reading is failing: " + std::to_string(failed) + " of " + std::to_string(n) +
                             " extraction attempts in the last day."}};
}

std::vector<Finding> judgment(store::Db& con, const ordered_json&, const util::Clock& clock) {
  const std::string since = iso(clock.now() - days(DECISION_SILENCE_DAYS));
  const long long n = count(con, "SELECT COUNT(*) FROM messages WHERE ts >= ?", {since});
  // Below 10 messages, having decided nothing proves little. From there on a single decision in
  // the window is enough to stay silent.
  if (n < 10) return {};
  if (count(con, "SELECT COUNT(*) FROM intake_decisions WHERE created_at >= ?", {since}) > 0) return {};
  return {{"judgment", std::to_string(n) + " messages arrived in 7 days and I decided nothing about any of them."}};
}

std::vector<Finding> actions(store::Db& con, const ordered_json&, const util::Clock& clock) {
  std::vector<Finding> out;
  const util::Instant now = clock.now();
  const auto row = con.query_one(
      "SELECT COALESCE(SUM(status = 'failed'), 0) AS failed, COALESCE(SUM(status = 'executed'), 0) AS executed "
      "FROM action_outbox WHERE created_at >= ?",
      {iso(now - days(PROPOSAL_SILENCE_DAYS))});
  const long long failed = row->get_int("failed"), executed = row->get_int("executed");
  // Strictly more failures than successes: 0 against 0 and 2 against 2 are silent, 1 against 0 is
  // reported. Rows in other states count on neither side.
  if (failed > executed)
    out.push_back({"actions_failing", "My acts are failing: " + std::to_string(failed) + " failed vs " +
                                          std::to_string(executed) + " executed this week."});
  // Has no lower time bound, unlike the query above, so a proposal keeps counting until its status
  // changes.
  const long long rotting = count(con, "SELECT COUNT(*) FROM action_outbox WHERE status = 'proposed' AND created_at < ?",
                                  {iso(now - hours(ROT_HOURS))});
  if (rotting > 0)
    out.push_back({"proposals_rotting",
                   std::to_string(rotting) +
                       " proposal(s) have waited more than three days for a tap \xE2\x80\x94 either they should not "
                       "need one, or I should stop proposing them."});
  return out;
}

std::vector<Finding> delivery(store::Db& con, const ordered_json&, const util::Clock& clock) {
  const auto row = con.query_one(
      "SELECT COUNT(*) AS n, COALESCE(SUM(delivered = 1), 0) AS delivered FROM recommendations "
      "WHERE ts >= ? AND intervention_level >= 2",
      {iso(clock.now() - hours(DELIVERY_WINDOW_HOURS))});
  const long long n = row->get_int("n");
  // One delivered message clears the check, and fewer than three attempts are too few to judge.
  // Rows below level 2 count neither way.
  if (n < 3 || row->get_int("delivered") > 0) return {};
  return {{"delivery", "None of my last " + std::to_string(n) +
                           " level-2+ messages reached you \xE2\x80\x94 delivery itself looks broken."}};
}

std::vector<Finding> plan_exists(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  const auto today = local_today(cfg, clock);
  if (!today || !baseline_on(cfg)) return {};
  // A draft is enough here; the plan need not be accepted. The date in the key makes each day
  // without a plan a new finding.
  if (count(con, "SELECT COUNT(*) FROM agendas WHERE local_date = ? AND status IN ('draft', 'accepted')", {*today}))
    return {};
  return {{"plan.missing:" + *today,
           "I have no plan at all for today (" + *today +
               "). Every day is supposed to get one, a generic one when I know little, so a day with none means "
               "the pass that writes it did not run.",
           1.0}};
}

// Counts real minutes since local midnight, not clock positions: on a 23-hour day, 09:00 is minute
// 480. A time before midnight comes out negative. An unreadable time returns 0, which is also a
// valid minute, so callers must look at ok.
long long elapsed_minutes(const std::string& ts, util::Instant day_start, bool& ok) {
  const auto t = util::parse_iso_instant(ts, true);
  ok = t.has_value();
  return t ? std::chrono::floor<minutes>(*t - day_start).count() : 0;
}

// Measures how much of the newest draft's waking span has no purpose; an accepted plan is not
// examined. Take waking at 420 with work at 480-720, free time at 720-1080 and work at 1080-1320.
// The window is 480-1320 (840 minutes), 480 are covered, and the remaining 360 give 6 hours and a
// salience of 0.75.
std::vector<Finding> unassigned_time(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  const auto today = local_today(cfg, clock);
  if (!today || !baseline_on(cfg)) return {};
  // Cannot be empty here, because local_today returned a date and it needs the same zone.
  const std::string zone = *zone_of(cfg);
  const auto draft = con.scalar_int(
      "SELECT id FROM agendas WHERE local_date = ? AND status = 'draft' ORDER BY id DESC LIMIT 1", {*today});
  if (!draft) return {};
  const auto anchor = agenda::baseline::wake_anchor(con, &cfg, *today, zone);
  const auto date = local_date(clock.now(), zone);
  const auto [day_start, day_end] = util::local_day_bounds(date, zone);
  const long long day_len = std::chrono::floor<minutes>(day_end - day_start).count();
  const auto blocks = con.query("SELECT start_at, end_at, kind, status FROM agenda_blocks WHERE agenda_id = ?",
                                {*draft});
  struct Span {
    long long start, end;
    bool free;
  };
  std::vector<Span> live;
  for (const auto& b : blocks) {
    const std::string status = b.get_text("status");
    // Skipped and moved blocks neither cover time nor stretch the window.
    if (status == "skipped" || status == "moved") continue;
    bool ok1 = false, ok2 = false;
    const long long s = elapsed_minutes(b.get_text("start_at"), day_start, ok1);
    const long long e = elapsed_minutes(b.get_text("end_at"), day_start, ok2);
    if (!ok1 || !ok2) {
      std::cerr << "quendo: pulse skipped a plan block with an unreadable time" << std::endl;
      continue;
    }
    live.push_back({s, e, b.get_text("kind") == "free"});
  }
  // Used as it stands only for a draft without blocks: the window then runs from waking to the end
  // of the day.
  long long lo = anchor.wake_min, hi = day_len;
  if (!blocks.empty()) {
    // Blocks exist but none is usable, so there is no window to measure and nothing is claimed.
    if (live.empty()) return {};
    long long first = live[0].start, last = live[0].end;
    for (const auto& s : live) {
      first = std::min(first, s.start);
      last = std::max(last, s.end);
    }
    // Time before the first block or after the last is not counted as unassigned. Free blocks do
    // help set these limits, so a free evening at the end lengthens the window without covering
    // it.
    lo = std::max(lo, first);
    hi = last;
  }
  if (hi <= lo) return {};
  std::vector<std::pair<long long, long long>> assigned;
  for (const auto& s : live) {
    if (s.free) continue;
    // Clipping to the window keeps work before waking from being counted as cover; a block wholly
    // outside is dropped.
    const long long a = std::max(s.start, lo), b = std::min(s.end, hi);
    if (b > a) assigned.emplace_back(a, b);
  }
  // The sweep below relies on this order: with starts ascending, a new interval can only extend
  // the current run or begin a later one.
  std::sort(assigned.begin(), assigned.end());
  long long covered = 0, cur_s = 0, cur_e = -1;
  bool open = false;
  for (const auto& [a, b] : assigned) {
    // Overlapping and touching intervals join one run, so shared minutes count once. 60-120,
    // 90-150 and 180-200 give runs of 90 and 20, together 110.
    if (open && a <= cur_e) {
      cur_e = std::max(cur_e, b);
      continue;
    }
    if (open) covered += cur_e - cur_s;
    cur_s = a;
    cur_e = b;
    open = true;
  }
  // The loop adds a run only when the next one begins, so the last run is still to be added.
  if (open) covered += cur_e - cur_s;
  const double hours_free = static_cast<double>(hi - lo - covered) / 60.0;
  // The threshold is tested on the exact value, before the rounding that is only for the text.
  if (hours_free < EMPTY_PLAN_HOURS) return {};
  char whole[32];
  std::snprintf(whole, sizeof whole, "%.0f", hours_free);   // halves to even
  return {{"plan.unassigned:" + *today,
           "Today's plan (" + *today + ") leaves " + whole +
               "h unassigned. 4 hours or more of time I never assigned is a blank day rather than a plan. Tell me "
               "what the day is for, or answer one of my questions, and I can fill it.",
           std::min(1.0, hours_free / 8.0)}};
}

// Adds up the movement minutes planned from Monday to Sunday and reports a shortfall, with one key
// per ISO week. Each day counts its newest draft or accepted plan alone, so a replaced plan is not
// added twice.
std::vector<Finding> weekly_budgets(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  const auto zone = zone_of(cfg);
  if (!zone || !baseline_on(cfg)) return {};
  const year_month_day today = local_date(clock.now(), *zone);
  const std::chrono::weekday wd{sys_days{today}};
  // Earlier in the week the sum would be incomplete. The steps back to Monday (6 days) and to
  // Thursday (3 days) also rely on today being Sunday.
  if (wd != std::chrono::Sunday) return {};
  const sys_days monday = sys_days{today} - days{6};
  long long movement = 0;
  bool any = false;
  for (sys_days d = monday; d <= sys_days{today}; d += days{1}) {
    const std::string date = day_text(year_month_day{d});
    const auto plan = con.scalar_int(
        "SELECT id FROM agendas WHERE local_date = ? AND status IN ('draft', 'accepted') ORDER BY id DESC LIMIT 1",
        {date});
    if (!plan) continue;
    any = true;
    for (const auto& b : con.query("SELECT start_at, end_at, atom_kind, satisfies_json, status FROM agenda_blocks "
                                   "WHERE agenda_id = ?",
                                   {*plan})) {
      const std::string status = b.get_text("status");
      if (status == "skipped" || status == "moved") continue;
      const auto tags = util::text_list(ordered_json(b.opt_text("satisfies_json").value_or("[]")));
      // Either mark is enough, and a block with both still counts once. A NULL satisfies_json is
      // read as the text of an empty list, and a NULL atom_kind matches nothing.
      const bool counts = std::find(tags.begin(), tags.end(), "movement_quota") != tags.end() ||
                          b.opt_text("atom_kind").value_or("") == "movement";
      if (!counts) continue;
      const auto s = util::parse_iso_instant(b.get_text("start_at"), true);
      const auto e = util::parse_iso_instant(b.get_text("end_at"), true);
      // A block whose times are unreadable or reversed adds nothing and does not stop the sum.
      if (s && e && *e > *s) movement += std::chrono::floor<minutes>(*e - *s).count();
    }
  }
  // A week without any plan is not a movement shortfall, so it is left out here.
  if (!any || movement >= MOVEMENT_BUDGET_MINUTES) return {};
  // The ISO week is the one holding this week's Thursday.
  const year_month_day thursday{sys_days{today} - days{3}};
  // Taking the year from Thursday keeps weeks across New Year right. Sunday 2026-03-22 has
  // Thursday 03-19, 77 days after 1 January: 77 / 7 + 1 gives 2026-W12. Sunday 2027-01-03 has
  // Thursday 2026-12-31 and gives 2026-W53.
  const sys_days jan1 = sys_days{thursday.year() / std::chrono::January / 1};
  const long long week = (sys_days{thursday} - jan1).count() / 7 + 1;
  char key[32];
  std::snprintf(key, sizeof key, "%04d-W%02lld", static_cast<int>(thursday.year()), week);
  return {{std::string("plan.budget:") + key,
           "This week the plan came up short on movement " + std::to_string(movement) + " of " +
               std::to_string(MOVEMENT_BUDGET_MINUTES) +
               " minutes. These are weekly doses I meet by putting them in the plan, so the miss is mine to fix in "
               "next week's shape.",
           0.5}};
}

bool gaps_own_audits(const ordered_json& cfg) {
  if (cfg.is_object() && cfg.contains("gaps") && cfg["gaps"].is_object() && cfg["gaps"].contains("enabled"))
    return util::setting_flag_or(&cfg["gaps"]["enabled"], true);
  return true;   // the built-in default
}

}  // namespace

// The order matters beyond style: findings keep it, and the spoken message takes the first six.
const std::vector<NamedCheck>& OUTCOME_CHECKS() {
  static const std::vector<NamedCheck> v = {
      {"input_flow", input_flow}, {"extraction", extraction}, {"judgment", judgment},
      {"actions", actions},       {"delivery", delivery}};
  return v;
}

const std::vector<NamedCheck>& LAW_AUDITS() {
  static const std::vector<NamedCheck> v = {
      {"plan_exists", plan_exists}, {"unassigned_time", unassigned_time}, {"weekly_budgets", weekly_budgets}};
  return v;
}

std::optional<std::string> local_today(const ordered_json& cfg, const util::Clock& clock) {
  const auto zone = zone_of(cfg);
  if (!zone) return std::nullopt;
  return day_text(local_date(clock.now(), *zone));
}

// salience and gap are written only when set, so a reader of the report must accept their absence.
ordered_json finding_json(const Finding& f) {
  ordered_json o = {{"key", f.key}, {"line", f.line}};
  if (f.salience) o["salience"] = *f.salience;
  if (f.gap) o["gap"] = true;
  return o;
}

// Call it with no unfinished work on con: the final commit would commit that work too, and a
// failing check would roll it back.
std::vector<Finding> take(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  std::vector<Finding> findings;
  auto run = [&](const NamedCheck& check, bool gap) {
    try {
      // A check that throws adds none of its findings, because the list is handed over only on
      // return.
      for (auto& f : check.run(con, cfg, clock)) {
        f.gap = gap;
        findings.push_back(std::move(f));
      }
    } catch (const std::exception& e) {
      // Ends the transaction a failed check may have left open, so that the next checks and the
      // report start clean.
      if (con.in_transaction()) con.rollback();
      std::cerr << "quendo: pulse check " << check.name << " failed: " << e.what() << std::endl;
    }
  };
  for (const auto& c : OUTCOME_CHECKS()) run(c, false);
  for (const auto& c : LAW_AUDITS()) run(c, true);
  ordered_json list = ordered_json::array();
  for (const auto& f : findings) list.push_back(finding_json(f));
  // Replaced on each run, also with an empty list, so the report shows the latest state and never
  // a finding that has since gone.
  store::kv_set(con, "pulse.report",
                util::readable_json(ordered_json{{"taken_at", util::iso_utc(clock.now())}, {"findings", list}}));
  con.commit();
  return findings;
}

// Returns the number of all findings, including audit findings that are not spoken here.
int run_pulse(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const deliver::Push& push) {
  const std::vector<Finding> all = take(con, cfg, clock);
  const bool lane_owns = gaps_own_audits(cfg);
  // Points into all, which must stay unchanged for as long as speak is used.
  std::vector<const Finding*> speak;
  for (const auto& f : all)
    if (!lane_owns || !f.gap) speak.push_back(&f);

  ordered_json said = nullptr;
  if (auto text = store::kv_get(con, "pulse.said")) {
    said = ordered_json::parse(*text, nullptr, false);
    // Text that does not parse, or is not an object, is treated as never said, which leads to
    // speaking now.
    if (said.is_discarded() || !said.is_object()) said = nullptr;
  }
  if (speak.empty()) {
    // Forgetting what was said once all is well means that a problem that returns is spoken at
    // once, without waiting for the repeat interval.
    if (store::kv_get(con, "pulse.said")) {
      store::kv_delete(con, "pulse.said");
      con.commit();
    }
    return static_cast<int>(all.size());
  }
  std::set<std::string> keys;
  for (const Finding* f : speak) keys.insert(f->key);
  ordered_json key_list = ordered_json::array();
  for (const auto& k : keys) key_list.push_back(k);

  const util::Instant now = clock.now();
  bool say = said.is_null();
  std::optional<std::string> said_at;
  if (!say) {
    const auto stored = util::text_list(said.value("keys", ordered_json::array()));
    const std::set<std::string> known(stored.begin(), stored.end());
    // One unknown key is enough to speak; a key that has gone is not. After {A, B}, a run with {A}
    // stays silent and stores {A}, so B counts as new if it comes back.
    for (const auto& k : keys)
      if (!known.count(k)) say = true;
    said_at = util::optional_text(said, "said_at");
    const auto t = said_at ? util::parse_iso_instant(*said_at, true) : std::nullopt;
    // The same findings are repeated once RENOTIFY_HOURS have passed. A missing or unreadable time
    // counts as due.
    if (!t || now - *t >= hours(RENOTIFY_HOURS)) say = true;
  }
  if (say) {
    intervene::Candidate c;
    c.domain = "admin";
    c.type = "product_pulse";
    c.level = 4;
    c.title = TITLE;
    c.body = BODY_HEAD;
    c.reason_codes = {"product_pulse"};
    // The body and reason codes name at most six findings, while key_list below holds the keys of
    // all of them.
    for (std::size_t i = 0; i < speak.size() && i < 6; ++i) {
      c.body += "\n- " + speak[i]->line;
      c.reason_codes.push_back(speak[i]->key);
    }
    c.speak = false;
    intervene::gate_and_deliver(con, cfg, clock, push, c);
    // Written whatever the gate decided, so the repeat interval runs from the attempt, not from a
    // delivery. If the gate throws, this is not reached and the next run speaks again.
    store::kv_set(con, "pulse.said", util::readable_json(ordered_json{{"keys", key_list}, {"said_at", iso(now)}}));
  } else {
    // The keys are refreshed but the old said_at is kept; storing the current time here would
    // postpone the repeat with every silent run. Staying silent requires a said_at that parsed, so
    // the empty fallback is not reached.
    store::kv_set(con, "pulse.said",
                  util::readable_json(ordered_json{{"keys", key_list}, {"said_at", said_at.value_or("")}}));
  }
  con.commit();
  return static_cast<int>(all.size());
}

}  // namespace kavio::presence::pulse
