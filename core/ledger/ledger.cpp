/*
 * Keeps the unresolved table in step with the tables it watches. A sweep fixes one instant,
 * derives the local dates from it, and runs the detectors in a set order; they reach the table
 * through open_entry, an upsert on (kind, key), and resolve_entry, which closes a row that is
 * still open. Reading goes the other way: open_entries decodes the open rows, scores them with
 * rank and sorts them, and top takes the first. The two function slots filled by init are
 * process-wide state, so init has to run before the first sweep; an empty slot skips its part of
 * the step.
 */
#include "ledger/ledger.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "promises/promises.hpp"
#include "intake/processing_window.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"

namespace kavio::ledger {

using nlohmann::ordered_json;
using store::Db;

namespace {

// Counted from opened_at in 24-hour days, not in calendar days of the configured zone.
constexpr int DRIFT_EXPIRY_DAYS = 7;

// Set once at start, before any sweep runs.
GoalsBridge& goals_bridge_slot() {
  // A function-local static is built on the first call, so the slot is usable whatever order other
  // static objects are initialised in.
  static GoalsBridge slot;
  return slot;
}

PriorityRefresh& priority_refresh_slot() {
  static PriorityRefresh refresh;
  return refresh;
}

// Shifts by days on the local calendar, not by 24 hours on the instant, so a clock change can't
// skip or repeat a date. For 2026-07-08T23:30Z in Europe/London the wall time is 00:30 on the 9th,
// so offset 0 gives 2026-07-09. The zero padding makes text order equal date order, which
// sweep_stale_tomorrows relies on.
std::string local_date(util::Instant t, const std::string& zone, int offset_days) {
  const auto local = util::to_local(t, zone);
  const auto day = std::chrono::floor<std::chrono::days>(local.wall) + std::chrono::days(offset_days);
  const std::chrono::year_month_day ymd{day};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// Takes a column either as JSON text or as a value already parsed. Null and text that doesn't
// parse give the fallback; parsing runs with exceptions off, so bad text can't throw. The parsed
// type isn't checked against the fallback's, so a caller that needs an array must still test for
// one.
ordered_json decode(const ordered_json& v, ordered_json fallback) {
  if (!v.is_string()) return v.is_null() ? fallback : v;
  ordered_json parsed = ordered_json::parse(v.get<std::string>(), nullptr, false);
  return parsed.is_discarded() ? fallback : parsed;
}

// A field missing from the record is created as null by the index operator and then becomes its
// empty fallback, so readers can count on all three being present.
Entry decoded(const store::Row& row) {
  Entry e = promises::record_of(row);
  e["detail"] = decode(e["detail"], ordered_json::object());
  e["source_refs"] = decode(e["source_refs"], ordered_json::array());
  e["goal_refs"] = decode(e["goal_refs"], ordered_json::array());
  return e;
}

// Looks at open rows only: the severity of a closed entry reads as nullopt and so has no influence
// on a later reopening.
std::optional<double> open_severity(Db& con, const std::string& kind, const std::string& key) {
  auto row = con.query_one("SELECT severity FROM unresolved WHERE kind = ? AND key = ? AND resolved_at IS NULL",
                           {kind, key});
  if (!row) return std::nullopt;
  return row->get_double("severity");
}

// A live-query detector: upsert every wanted key, close the rest of the kind.
long long live(Db& con, const util::Clock& clock, const std::string& kind, const std::vector<OpenArgs>& wanted,
               const std::string& resolution, const std::string& key_prefix = "") {
  // Counts each wanted entry, even one whose upsert changed nothing, plus the rows really closed.
  // The total is therefore not zero while a condition lasts.
  long long n = 0;
  std::set<std::string> keys;
  for (const auto& w : wanted) {
    open_entry(con, clock, w);
    keys.insert(w.key);
    ++n;
  }
  // Stale keys are gathered first and closed in a second loop, so the rows being read are not
  // updated during the read.
  std::vector<std::string> stale;
  for (const auto& r : con.query("SELECT key FROM unresolved WHERE kind = ? AND resolved_at IS NULL ORDER BY id", {kind})) {
    const std::string key = r.get_text("key");
    // With a prefix, open entries of the same kind under other keys are left alone; without one,
    // the wanted list must be complete for the kind.
    if (!key_prefix.empty() && key.rfind(key_prefix, 0) != 0) continue;
    if (!keys.count(key)) stale.push_back(key);
  }
  for (const auto& key : stale)
    if (resolve_entry(con, clock, kind, key, resolution)) ++n;
  return n;
}

// Leaves detail, goal_refs and due_ts at their defaults; callers that need them set them on the
// result.
OpenArgs entry(const std::string& kind, const std::string& key, const std::string& title, double severity,
               ordered_json refs = ordered_json::array()) {
  OpenArgs a;
  a.kind = kind;
  a.key = key;
  a.title = title;
  a.severity = severity;
  a.source_refs = std::move(refs);
  return a;
}

}  // namespace

// The weights set the scale for rank. A fresh tomorrow_unwritten at severity 0.5 scores 50 + 5 =
// 55, a fresh contradiction at 0.8 scores 30 + 8 = 38, so other parts such as a near due time can
// still change the order.
double KIND_WEIGHT(const std::string& kind) {
  static const std::map<std::string, double> w = {{"tomorrow_unwritten", 50}, {"contradiction", 30},
                                                  {"ambition_gap", 25},       {"decay", 20},
                                                  {"shaky_belief", 15},       {"drift", 15},
                                                  {"backlog", 10}};
  auto it = w.find(kind);
  return it == w.end() ? 0.0 : it->second;
}

// resolve_entry checks against this list, but its error text spells the values out separately, so
// a change here needs the same change there.
const std::vector<std::string>& VALID_RESOLUTIONS() {
  static const std::vector<std::string> v = {"done", "expired", "superseded", "answered"};
  return v;
}

// On a conflict the row keeps its id, opened_at and work_count, so age and effort survive closing
// and reopening. last_worked_at is cleared when the row was closed or the new severity is higher;
// the CASE compares with the stored severity, before this update replaces it. Passing commit =
// false leaves the write in the caller's transaction.
std::int64_t open_entry(Db& con, const util::Clock& clock, const OpenArgs& a, bool commit) {
  const std::string now = util::iso_utc(clock.now());
  // A value of the wrong shape is stored as an empty object or array, so the columns keep the
  // shapes that decoded falls back to.
  const std::string detail = util::readable_json(a.detail.is_object() ? a.detail : ordered_json::object());
  const std::string refs = util::readable_json(a.source_refs.is_array() ? a.source_refs : ordered_json::array());
  const std::string goals = util::readable_json(a.goal_refs.is_array() ? a.goal_refs : ordered_json::array());
  auto st = con.prepare(
      "INSERT INTO unresolved(kind, key, title, detail, source_refs, goal_refs, severity, due_ts, opened_at, "
      "updated_at, work_count) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0) "
      "ON CONFLICT(kind, key) DO UPDATE SET title = excluded.title, detail = excluded.detail, "
      "source_refs = excluded.source_refs, goal_refs = excluded.goal_refs, "
      "last_worked_at = CASE WHEN unresolved.resolved_at IS NOT NULL OR excluded.severity > unresolved.severity "
      "THEN NULL ELSE unresolved.last_worked_at END, "
      "severity = excluded.severity, due_ts = excluded.due_ts, updated_at = excluded.updated_at, "
      "resolved_at = NULL, resolution = NULL RETURNING id");
  // The two timestamps are opened_at and updated_at; on a conflict only the second is taken over.
  st.bind_all({a.kind, a.key, a.title, detail, refs, goals, a.severity, a.due_ts, now, now});
  st.step();
  const std::int64_t id = st.get_int(0);
  // Runs the statement to its end before the commit; after the first row, which carries the id, it
  // is still active.
  while (st.step()) {
  }
  if (commit) con.commit();
  return id;
}

// The resolution is checked before anything is written, so a bad one throws even when the row is
// absent or closed. The update matches open rows only: closing twice returns false and keeps the
// first time and resolution. As (kind, key) is unique, the change count is 0 or 1.
bool resolve_entry(Db& con, const util::Clock& clock, const std::string& kind, const std::string& key,
                   const std::string& resolution, bool commit) {
  const auto& valid = VALID_RESOLUTIONS();
  if (std::find(valid.begin(), valid.end(), resolution) == valid.end())
    throw util::ValueError("resolution must be one of ('done', 'expired', 'superseded', 'answered')");
  const std::string now = util::iso_utc(clock.now());
  const auto changed = con.exec(
      "UPDATE unresolved SET resolved_at = ?, updated_at = ?, resolution = ? "
      "WHERE kind = ? AND key = ? AND resolved_at IS NULL",
      {now, now, resolution, kind, key});
  if (commit) con.commit();
  return changed == 1;
}

// Works by id and doesn't look at whether the entry is open. The last_worked_at set here stays
// until open_entry reopens the row or raises its severity.
void record_work(Db& con, const util::Clock& clock, std::int64_t entry_id) {
  const std::string now = util::iso_utc(clock.now());
  con.exec("UPDATE unresolved SET work_count = work_count + 1, last_worked_at = ?, updated_at = ? WHERE id = ?",
           {now, now, entry_id});
  con.commit();
}

// Adds up kind weight, ten times severity, due pressure, age and a goal bonus; a missing part adds
// nothing. A decay entry at severity 0.6, past due and opened two days ago, scores 20 + 6 + 20 + 2
// = 48.
double rank(const Entry& e, util::Instant now, const std::set<std::string>& domains) {
  double score = KIND_WEIGHT(util::text_of(e, "kind"));
  if (e.contains("severity") && e["severity"].is_number()) score += e["severity"].get<double>() * 10;
  using hours = std::chrono::duration<double, std::ratio<3600>>;
  if (auto due = util::parse_iso_instant(util::text_of(e, "due_ts"), true)) {
    const double h = std::chrono::duration_cast<hours>(*due - now).count();
    // Hours left are held at 1 or more, which avoids dividing by zero and a negative score for
    // overdue entries. Due in ten hours adds 2; due within the hour or already past adds the full
    // 20.
    score += 20.0 / std::max(1.0, h);
  }
  if (auto opened = util::parse_iso_instant(util::text_of(e, "opened_at"), true)) {
    const double days = std::chrono::duration_cast<hours>(now - *opened).count() / 24.0;
    // One point per day open, capped at 10; an opened_at later than now adds 0 instead of
    // subtracting.
    score += std::min(10.0, std::max(0.0, days));
  }
  // Accepts goal_refs as stored text or as a decoded array, so rank works on both raw and decoded
  // entries.
  const ordered_json goals = decode(e.value("goal_refs", ordered_json()), ordered_json::array());
  if (goals.is_array())
    for (const auto& g : goals)
      if (g.is_string() && domains.count(g.get<std::string>())) {
        // Stops at the first match, so an entry tied to several active goals gets the bonus once.
        score += 15;
        break;
      }
  return score;
}

// Without a goals table, or with no active confirmed goal, the set is empty and rank gives no goal
// bonus.
std::set<std::string> active_goal_domains(Db& con) {
  std::set<std::string> out;
  if (!con.has_table("goals")) return out;
  for (const auto& r : con.query("SELECT DISTINCT domain FROM goals WHERE status = 'active' AND user_confirmed = 1"))
    if (auto d = r.opt_text("domain")) out.insert(*d);
  return out;
}

std::vector<Entry> open_entries(Db& con, std::optional<util::Instant> now_in) {
  // One instant serves the whole list, so the scores of different entries can be compared.
  const util::Instant now = now_in.value_or(util::SystemClock().now());
  const auto domains = active_goal_domains(con);
  std::vector<std::pair<double, Entry>> scored;
  for (const auto& row : con.query("SELECT * FROM unresolved WHERE resolved_at IS NULL")) {
    Entry e = decoded(row);
    // std::move is only a cast here; the entry is moved when the pair is built, after rank has
    // read it.
    scored.emplace_back(rank(e, now, domains), std::move(e));
  }
  // Highest score first, then the older opened_at, then the lower id. The query has no ORDER BY,
  // so the id is what makes the order of equal entries repeatable. The stored timestamps share one
  // UTC format, so comparing them as text compares them in time.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    const std::string oa = util::text_of(a.second, "opened_at"), ob = util::text_of(b.second, "opened_at");
    if (oa != ob) return oa < ob;
    return a.second["id"].template get<std::int64_t>() < b.second["id"].template get<std::int64_t>();
  });
  std::vector<Entry> out;
  for (auto& s : scored) out.push_back(std::move(s.second));
  return out;
}

// Scores and sorts the whole open list to find one entry, so a caller that needs more than the
// first should use open_entries once.
std::optional<Entry> top(Db& con, std::optional<util::Instant> now) {
  auto all = open_entries(con, now);
  if (all.empty()) return std::nullopt;
  return all.front();
}

// Replaces both slots together: a member left empty in needs clears what was set before, and
// init({}) switches both hooks off.
void init(Needs needs) {
  priority_refresh_slot() = std::move(needs.priority_refresh);
  goals_bridge_slot() = std::move(needs.goals_bridge);
}
KAVIO_SEAM("ledger.priority_refresh", priority_refresh_slot());
KAVIO_SEAM("ledger.goals_bridge", goals_bridge_slot());

namespace {

// Tomorrows whose day has come are expired.
long long sweep_stale_tomorrows(Db& con, const util::Clock& clock, const std::string& today) {
  long long n = 0;
  std::vector<std::string> stale;
  for (const auto& r : con.query("SELECT key FROM unresolved WHERE kind = 'tomorrow_unwritten' AND resolved_at IS NULL")) {
    const std::string key = r.get_text("key");
    const auto colon = key.find(':');
    // Compares the date after the colon as text. When today is 2026-07-08, tomorrow:2026-07-08 is
    // expired and tomorrow:2026-07-09 stays open; a key without a colon is left alone.
    if (colon != std::string::npos && key.substr(colon + 1) <= today) stale.push_back(key);
  }
  for (const auto& key : stale)
    if (resolve_entry(con, clock, "tomorrow_unwritten", key, "expired")) ++n;
  return n;
}

// Tomorrow's plan: done once accepted, waiting while a draft, else unwritten.
long long sweep_tomorrow(Db& con, const util::Clock& clock, const std::string& tomorrow) {
  long long n = 0;
  const std::string key = "tomorrow:" + tomorrow;
  // The severity of the open row serves as a floor, read before any write. An entry at 0.7 stays
  // at 0.7 when a draft appears, since max(0.7, 0.4) is 0.7.
  const double floor = open_severity(con, "tomorrow_unwritten", key).value_or(0.0);
  // If the table is absent, both flags are false without a query being run, and the day counts as
  // unwritten.
  const bool agendas = con.has_table("agendas");
  const bool accepted = agendas && con.scalar_int("SELECT 1 FROM agendas WHERE local_date = ? AND status = 'accepted'",
                                                  {tomorrow});
  const bool draft = agendas && con.scalar_int("SELECT 1 FROM agendas WHERE local_date = ? AND status = 'draft'",
                                               {tomorrow});
  if (accepted) {
    auto row = con.query_one("SELECT resolution FROM unresolved WHERE kind = 'tomorrow_unwritten' AND key = ?", {key});
    // A row already closed as done is left untouched, so repeated sweeps over an accepted plan add
    // nothing to the count.
    if (!(row && row->opt_text("resolution") == std::optional<std::string>("done"))) {
      // resolve_entry closes open rows only, so the row is opened first. This leaves a done row
      // even for a plan accepted before any sweep saw the day as unwritten.
      open_entry(con, clock, entry("tomorrow_unwritten", key, "Tomorrow has no plan yet", std::max(floor, 0.5)));
      resolve_entry(con, clock, "tomorrow_unwritten", key, "done");
      ++n;
    }
  } else if (draft) {
    open_entry(con, clock,
               entry("tomorrow_unwritten", key, "Tomorrow's plan is waiting for your word", std::max(floor, 0.4)));
    ++n;
  } else {
    open_entry(con, clock, entry("tomorrow_unwritten", key, "Tomorrow has no plan yet", std::max(floor, 0.5)));
    ++n;
  }
  return n;
}

// Contradictions and shaky beliefs, each kind kept to what is still live.
long long sweep_doubts(Db& con, const util::Clock& clock) {
  long long n = 0;
  std::vector<OpenArgs> contradictions, shaky;
  if (con.has_table("epistemic_states")) {
    for (const auto& row : con.query("SELECT * FROM epistemic_states")) {
      const auto r = promises::record_of(row);
      const std::string key = util::text_of(r, "key").empty() ? util::text_of(r, "state_key") : util::text_of(r, "key");
      const std::string status = util::text_of(r, "status");
      const bool confirmed = r.contains("user_confirmed") && r["user_confirmed"].is_number() &&
                             r["user_confirmed"].get<double>() != 0;
      // Conflicting evidence counts even when the user has confirmed the belief; staleness counts
      // only when they have not.
      if (status == "conflicted")
        contradictions.push_back(entry("contradiction", "epistemic:" + key,
                                       util::text_of(r, "subject") + "/" + util::text_of(r, "predicate") +
                                           " has conflicting evidence",
                                       0.8, ordered_json::array({"epistemic:" + key})));
      else if (status == "stale" && !confirmed)
        shaky.push_back(entry("shaky_belief", "epistemic:" + key,
                              "What Kavio knows about " + util::text_of(r, "subject") + " may be out of date", 0.5,
                              ordered_json::array({"epistemic:" + key})));
    }
  }
  if (con.has_table("intake_reasoning")) {
    for (const auto& row : con.query(
             "SELECT DISTINCT source_ref FROM intake_reasoning WHERE source = 'consistency' AND decision_hint = 'ask'")) {
      const std::string ref = row.opt_text("source_ref").value_or("");
      contradictions.push_back(entry("contradiction", "consistency:" + ref, "A calendar conflict needs your call", 0.8,
                                     ordered_json::array({ref})));
    }
  }
  // Both sources of contradictions must be gathered before this single call, because live closes
  // every open entry of the kind that isn't in the list. A call per source would close the other's
  // entries. If the tables are absent, the empty list closes what was open.
  n += live(con, clock, "contradiction", contradictions, "superseded");
  for (const auto& row :
       con.query("SELECT key FROM person_profile WHERE confidence < 0.5 AND COALESCE(user_confirmed, 0) != 1 ORDER BY key")) {
    const std::string key = row.opt_text("key").value_or("");
    if (key.empty()) continue;
    shaky.push_back(entry("shaky_belief", "belief:" + key, "A belief about " + key + " is still shaky", 0.5,
                          ordered_json::array({"profile:" + key})));
  }
  // The same holds here: stale states and low-confidence profile rows share the kind, so they go
  // in as one list.
  n += live(con, clock, "shaky_belief", shaky, "superseded");
  return n;
}

// Decay: confirmed promises past their due instant.
long long sweep_decay(Db& con, const util::Clock& clock, const std::string& now_text) {
  long long n = 0;
  std::vector<OpenArgs> overdue;
  // The bound is inclusive, so a promise due exactly now is overdue. A promise that is no longer
  // open, loses its confirmation or gets a later due_by drops out of the result, and live then
  // closes its entry.
  for (const auto& row : con.query(
           "SELECT id, made_to, due_by, direction FROM promises WHERE status = 'open' AND user_confirmed = 1 "
           "AND due_by IS NOT NULL AND due_by <= ? ORDER BY id",
           {now_text})) {
    const std::string id = std::to_string(row.get_int("id"));
    const std::string made_to = row.opt_text("made_to").value_or("");
    const std::string title = row.opt_text("direction") == std::optional<std::string>("other_to_owner")
                                  ? made_to + " is overdue on something they said"
                                  : "A promise" + promises::made_to_phrase(made_to) + " is overdue";
    OpenArgs a = entry("decay", "promise:" + id, title, 0.6, ordered_json::array({"promise:" + id}));
    // This instant has passed, so rank gives the entry its full 20 points of due pressure.
    a.due_ts = row.opt_text("due_by");
    overdue.push_back(std::move(a));
  }
  n += live(con, clock, "decay", overdue, "done");
  return n;
}

// Backlog, with hysteresis between 10 and 50.
long long sweep_backlog(Db& con, const ordered_json& cfg, const util::Clock& clock) {
  long long n = 0;
  std::string digest_from;
  if (cfg.is_object() && cfg.contains("messages") && cfg["messages"].is_object() &&
      cfg["messages"].contains("digest_from") && cfg["messages"]["digest_from"].is_string())
    digest_from = cfg["messages"]["digest_from"].get<std::string>();
  // An empty bound switches the time filter off in both counts below.
  const std::string floor = intake::processing_window::lower_bound(cfg, clock, digest_from);
  const auto unprocessed =
      con.scalar_int("SELECT COUNT(*) FROM messages WHERE processed = 0 AND (? = '' OR ts >= ?)", {floor, floor})
          .value_or(0);
  // Messages marked processed that have no decision row; the decision refers to its message as
  // 'message:' followed by the id.
  const auto undecided =
      con.scalar_int(
             "SELECT COUNT(*) FROM messages m WHERE m.processed != 0 AND (? = '' OR m.ts >= ?) AND NOT EXISTS "
             "(SELECT 1 FROM intake_decisions d WHERE d.source_ref = 'message:' || m.id)",
             {floor, floor})
          .value_or(0);
  // Either count above 50 opens the entry, but both must be at 10 or less to close it. With 51
  // unprocessed it opens, at 30 neither branch runs and the entry keeps its state and its old
  // detail, and at 10 and 10 it closes.
  if (unprocessed > 50 || undecided > 50) {
    OpenArgs a = entry("backlog", "messages:backlog", "A backlog of old messages is waiting to be read through", 0.3);
    a.detail = ordered_json{{"unprocessed", unprocessed}, {"undecided", undecided}};
    open_entry(con, clock, a);
    ++n;
  } else if (unprocessed <= 10 && undecided <= 10) {
    if (resolve_entry(con, clock, "backlog", "messages:backlog", "done")) ++n;
  }
  return n;
}

// The goals bridge, then the proposed priorities follow the open work;
// they commit like every other step.
long long sweep_priorities(Db& con, const ordered_json& cfg, const util::Clock& clock) {
  long long n = 0;
  // Runs ahead of sweep_ambition, so goal rows written by the bridge are seen there in the same
  // pass.
  if (const auto& bridge = goals_bridge_slot()) n += bridge(con);
  if (const auto& refresh = priority_refresh_slot()) {
    // The refresh works inside this transaction, so its changes are committed together. On any
    // exception they are rolled back and the error goes on to the caller of sweep, which skips the
    // remaining detectors; what was committed earlier stays.
    try {
      n += refresh(con, cfg, clock);
      con.commit();
    } catch (...) {
      con.rollback();
      throw;
    }
  }
  return n;
}

// Ambition gap: no confirmed goal, or goals without a next action.
long long sweep_ambition(Db& con, const util::Clock& clock) {
  long long n = 0;
  const bool goals = con.has_table("goals");
  // Tests whether a row came back, not the value in it.
  const bool any_goal =
      goals && con.scalar_int("SELECT 1 FROM goals WHERE status = 'active' AND user_confirmed = 1").has_value();
  if (!any_goal) {
    open_entry(con, clock, entry("ambition_gap", "ambitions:unset", "Kavio doesn't yet know what matters most to you", 0.7));
    ++n;
  } else if (resolve_entry(con, clock, "ambition_gap", "ambitions:unset", "answered")) {
    ++n;
  }
  // A next_action that is NULL, empty or only spaces counts as missing. Without a goals table the
  // list stays empty, and the call to live closes any open goal_next_action entries.
  std::vector<OpenArgs> wanted;
  if (goals)
    for (const auto& row : con.query(
             "SELECT id, title FROM goals WHERE status = 'active' AND user_confirmed = 1 "
             "AND COALESCE(TRIM(next_action), '') = '' ORDER BY id")) {
      const std::string id = std::to_string(row.opt_int("id").value_or(0));
      wanted.push_back(entry("ambition_gap", "goal_next_action:" + id,
                             "No next action for \xE2\x80\x9C" + row.opt_text("title").value_or("") + "\xE2\x80\x9D",
                             0.6, ordered_json::array({"goal:" + id})));
    }
  // ambitions:unset is not a goal key: only goal_next_action entries are closed here.
  n += live(con, clock, "ambition_gap", wanted, "answered", "goal_next_action:");
  return n;
}

// Drift, and its expiry after a week so stale mismatches do not pile up.
long long sweep_drift(Db& con, const util::Clock& clock, util::Instant now, const std::string& yesterday) {
  long long n = 0;
  if (con.has_table("agendas")) {
    // Only yesterday's accepted agendas are read, so an expired entry isn't reopened once its day
    // is further back.
    for (const auto& ag : con.query("SELECT id FROM agendas WHERE local_date = ? AND status = 'accepted' ORDER BY id",
                                    {yesterday})) {
      const std::int64_t aid = ag.get_int("id");
      ordered_json titles = ordered_json::array();
      for (const auto& b : con.query(
               "SELECT title FROM agenda_blocks WHERE agenda_id = ? AND kind = 'intention' AND status = 'planned' "
               "ORDER BY start_at, id",
               {aid}))
        titles.push_back(b.get_text("title"));
      // With no intention block still marked planned, no entry is opened for that agenda.
      if (titles.empty()) continue;
      OpenArgs a = entry("drift", "agenda:" + std::to_string(aid), "Yesterday's plan and yesterday didn't match", 0.5);
      a.detail = ordered_json{{"blocks", titles}};
      open_entry(con, clock, a);
      ++n;
    }
  }
  // live isn't used for this kind: it would close the entry as soon as its agenda stopped being
  // yesterday's. Expiry goes by age instead, with an inclusive bound: opened on the 8th at 14:00,
  // it expires from the 15th at 14:00.
  const std::string cutoff = util::iso_utc(now - std::chrono::hours(24 * DRIFT_EXPIRY_DAYS));
  std::vector<std::string> old;
  for (const auto& r : con.query(
           "SELECT key FROM unresolved WHERE kind = 'drift' AND resolved_at IS NULL AND opened_at <= ? ORDER BY id",
           {cutoff}))
    old.push_back(r.get_text("key"));
  for (const auto& key : old)
    if (resolve_entry(con, clock, "drift", key, "expired")) ++n;
  return n;
}

}  // namespace

// Returns the sum of the detectors' counts, which measures activity and not only change: a
// tomorrow that stays unwritten adds 1 on every pass.
long long sweep(Db& con, const ordered_json& cfg, const util::Clock& clock) {
  // Taken once, so the three local dates agree with each other even if midnight passes while the
  // sweep runs.
  const util::Instant now = clock.now();
  const std::string now_text = util::iso_utc(now);
  const std::string zone = util::configured_zone(cfg);
  const std::string today = local_date(now, zone, 0);
  const std::string tomorrow = local_date(now, zone, 1);
  const std::string yesterday = local_date(now, zone, -1);
  long long n = sweep_stale_tomorrows(con, clock, today);
  n += sweep_tomorrow(con, clock, tomorrow);
  n += sweep_doubts(con, clock);
  n += sweep_decay(con, clock, now_text);
  n += sweep_backlog(con, cfg, clock);
  n += sweep_priorities(con, cfg, clock);
  n += sweep_ambition(con, clock);
  n += sweep_drift(con, clock, now, yesterday);
  return n;
}

}  // namespace kavio::ledger
