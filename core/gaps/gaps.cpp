/*
 * Keeps the gaps table: producers state what they want under a (kind, key), and rows are opened,
 * refreshed, closed or reopened to match. A row's life is held in nullable timestamps, so
 * pending() finds work by their absence, while mark_said, mark_deferred and transition_by_rec set
 * them after a notice or a tap. Only a reopening clears them all, which is why a told or dismissed
 * gap stays quiet until it has closed and come back. The state-crossing producer at the end turns
 * state estimates into such rows.
 */
#include "gaps/gaps.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "graph/knowledge.hpp"
#include "intervene/gate.hpp"
#include "scheduler/scheduler.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

namespace kavio::gaps {

using nlohmann::ordered_json;

namespace {

// One text form of an evidence list, so equal lists give equal text.
std::string evidence_text(const std::vector<std::string>& evidence) {
  // Order counts: the same entries in another order give a different text, and upsert then treats
  // the row as changed.
  ordered_json list = ordered_json::array();
  for (const auto& e : evidence) list.push_back(e);
  return util::readable_json(list);
}

// Parsing runs with exceptions off, so malformed text yields a discarded value, which is no array
// and gives an empty list. Entries that are not strings are skipped, and the row still loads.
std::vector<std::string> evidence_list(const std::string& text) {
  std::vector<std::string> out;
  const ordered_json v = ordered_json::parse(text, nullptr, false);
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Reads columns by name, so the query must select the whole row. The optional fields keep NULL
// apart from an empty text, and upsert relies on that to tell an open row from a closed one.
Gap gap_of(const store::Row& r) {
  Gap g;
  g.id = r.get_int("id");
  g.kind = r.get_text("kind");
  g.key = r.get_text("key");
  g.title = r.get_text("title");
  g.evidence = evidence_list(r.get_text("evidence"));
  g.domain = r.get_text("domain");
  g.cause = r.get_text("cause");
  g.salience = r.get_double("salience");
  g.opened_at = r.get_text("opened_at");
  g.changed_at = r.get_text("changed_at");
  g.said_at = r.opt_text("said_at");
  g.rec_id = r.opt_int("rec_id");
  g.deferred_until = r.opt_text("deferred_until");
  g.acknowledged_at = r.opt_text("acknowledged_at");
  g.dismissed_at = r.opt_text("dismissed_at");
  g.closed_at = r.opt_text("closed_at");
  g.close_reason = r.opt_text("close_reason");
  return g;
}

// BEGIN IMMEDIATE unless the caller already holds a transaction.
void begin_write(store::Db& con) {
  // SQLite refuses a BEGIN inside a transaction. Taking the write lock up front also means that a
  // row read next cannot be changed by another connection before it is written.
  if (!con.in_transaction()) con.begin_immediate();
}

// Nothing means the row already matched. Refreshed keeps the occurrence, while Reopened starts a
// new one in an old row, so reconcile counts it together with Opened.
enum class Did { Nothing, Opened, Refreshed, Reopened };

// Looks the row up under the write lock and takes one of four ways: insert, leave alone, refresh
// or reopen. With commit true it also commits a transaction that the caller had already begun, so
// a caller with unfinished work must pass false.
std::pair<std::int64_t, Did> upsert(store::Db& con, const util::Clock& clock, const std::string& kind,
                                    const std::string& key, const Wanted& w, double bar, bool commit = true) {
  const std::string now = util::iso_utc(clock.now());
  const std::string evidence = evidence_text(w.evidence);
  begin_write(con);
  auto row = con.query_one("SELECT * FROM gaps WHERE kind = ? AND key = ?", {kind, key});
  if (!row) {
    con.exec(
        "INSERT INTO gaps(kind, key, title, evidence, domain, cause, salience, opened_at, changed_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(kind, key) DO UPDATE SET title = excluded.title, evidence = excluded.evidence, "
        "salience = excluded.salience",
        {kind, key, w.title, evidence, w.domain, w.cause, w.salience, now, now});
    // Read back by key, because the conflict branch of the insert updates an existing row and the
    // last inserted id would not name it.
    const auto id = *con.scalar_int("SELECT id FROM gaps WHERE kind = ? AND key = ?", {kind, key});
    if (commit) con.commit();
    return {id, Did::Opened};
  }
  const Gap g = gap_of(*row);
  if (!g.closed_at) {
    // Domain and cause are not compared, nor does a refresh write them: they stay as they were
    // when the occurrence opened. The commit below still matters, since it ends the transaction
    // and frees the lock.
    if (g.title == w.title && row->get_text("evidence") == evidence && g.salience == w.salience) {
      if (commit) con.commit();
      return {g.id, Did::Nothing};
    }
    // True only when the salience changes sides, with the bar itself counting as over. At a bar of
    // 0.5, going from 0.4 to 0.6 crosses and moves changed_at; going from 0.6 to 0.7 does not.
    const bool crossed = (g.salience >= bar) != (w.salience >= bar);
    con.exec("UPDATE gaps SET title = ?, evidence = ?, salience = ?, changed_at = CASE WHEN ? THEN ? ELSE changed_at END "
             "WHERE id = ?",
             {w.title, evidence, w.salience, crossed, now, g.id});
    if (commit) con.commit();
    return {g.id, Did::Refreshed};
  }
  // A closed key wanted again is a new occurrence with clean latches.
  con.exec(
      "UPDATE gaps SET title = ?, evidence = ?, salience = ?, domain = ?, cause = ?, opened_at = ?, changed_at = ?, "
      "said_at = NULL, rec_id = NULL, deferred_until = NULL, acknowledged_at = NULL, dismissed_at = NULL, "
      "closed_at = NULL, close_reason = NULL WHERE id = ?",
      {w.title, evidence, w.salience, w.domain, w.cause, now, now, g.id});
  if (commit) con.commit();
  return {g.id, Did::Reopened};
}

// Checks that the section exists before indexing it, because operator[] on a const json object
// requires the key to be present. The pointer leads into cfg and lives no longer than it.
const ordered_json* gaps_setting(const ordered_json& cfg, const char* key) {
  if (!cfg.is_object() || !cfg.contains("gaps") || !cfg["gaps"].is_object()) return nullptr;
  const ordered_json& s = cfg["gaps"];
  auto it = s.find(key);
  return it != s.end() ? &*it : nullptr;
}

// A value of another type, such as a number written as text, gives the fallback too.
double number_setting(const ordered_json& cfg, const char* key, double fallback) {
  const ordered_json* v = gaps_setting(cfg, key);
  return v && v->is_number() ? v->get<double>() : fallback;
}

}  // namespace

std::int64_t open_or_refresh(store::Db& con, const util::Clock& clock, const std::string& kind, const std::string& key,
                             const Wanted& wanted, double bar, bool commit) {
  return upsert(con, clock, kind, key, wanted, bar, commit).first;
}

// With a and b open and b and c wanted, c is opened, a is closed, and b is refreshed or left
// alone. Each upsert commits by itself and the closing follows in its own transaction, so a
// failure midway keeps the rows already written.
Reconciled reconcile(store::Db& con, const util::Clock& clock, const std::string& kind,
                     const std::vector<std::pair<std::string, Wanted>>& wanted, double bar) {
  Reconciled out;
  std::set<std::string> keys;
  for (const auto& [key, w] : wanted) {
    keys.insert(key);
    switch (upsert(con, clock, kind, key, w, bar).second) {
      case Did::Opened:
      case Did::Reopened: ++out.opened; break;
      case Did::Refreshed: ++out.refreshed; break;
      case Did::Nothing: break;
    }
  }
  const std::string now = util::iso_utc(clock.now());
  begin_write(con);
  for (const auto& r : con.query("SELECT id, key FROM gaps WHERE kind = ? AND closed_at IS NULL", {kind})) {
    if (keys.count(r.get_text("key"))) continue;
    out.closed += static_cast<int>(con.exec(
        "UPDATE gaps SET closed_at = ?, changed_at = ?, close_reason = 'resolved' WHERE id = ?",
        {now, now, r.get_int("id")}));
  }
  con.commit();
  return out;
}

// The hold is compared as text, which works because both sides are UTC timestamps in one format. A
// row held until exactly now is released.
std::vector<Gap> pending(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  const double bar = number_setting(cfg, "salience_bar", DEFAULT_SALIENCE_BAR);
  std::vector<Gap> out;
  for (const auto& r : con.query(
           "SELECT * FROM gaps WHERE closed_at IS NULL AND dismissed_at IS NULL AND said_at IS NULL "
           "AND salience >= ? AND (deferred_until IS NULL OR deferred_until <= ?) "
           "ORDER BY salience DESC, opened_at, id",
           {bar, util::iso_utc(clock.now())}))
    out.push_back(gap_of(r));
  return out;
}

// Finds closed rows as well, so callers must look at closed_at.
std::optional<Gap> get(store::Db& con, const std::string& kind, const std::string& key) {
  auto r = con.query_one("SELECT * FROM gaps WHERE kind = ? AND key = ?", {kind, key});
  if (!r) return std::nullopt;
  return gap_of(*r);
}

int transition_by_rec(store::Db& con, const util::Clock& clock, std::int64_t rec_id, const std::string& signal,
                      const std::string& reason) {
  std::optional<std::int64_t> only;
  // "gap:12" narrows the tap to row 12. A malformed number such as "gap:1x" changes nothing, where
  // ignoring it would widen the tap to every row of the notice. At most 18 digits are let through,
  // which fit in 64 bits, so stoll cannot overflow.
  if (reason.rfind("gap:", 0) == 0) {
    const std::string n = reason.substr(4);
    if (n.empty() || n.size() > 18 || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return 0;
    only = std::stoll(n);
  }
  const char* column = nullptr;
  if (signal == "dismiss" || signal == "down") column = "dismissed_at";
  if (signal == "up" || signal == "done" || signal == "snooze" || signal == "confirm") column = "acknowledged_at";
  if (!column) return 0;
  const std::string now = util::iso_utc(clock.now());
  // A column name cannot be bound as a parameter, so it is joined in; it is one of the two
  // literals above, never the signal's text.
  const std::string set = std::string("UPDATE gaps SET ") + column + " = ?, changed_at = ? ";
  // Dismissal is final for an occurrence, but an acknowledged row can still be dismissed later.
  const char* live = "WHERE rec_id = ? AND closed_at IS NULL AND dismissed_at IS NULL";
  if (only) return static_cast<int>(con.exec(set + live + " AND id = ?", {now, now, rec_id, *only}));
  return static_cast<int>(con.exec(set + live, {now, now, rec_id}));
}

// A refresh leaves said_at set, so these rows stay out of pending() until they close and reopen.
void mark_said(store::Db& con, const util::Clock& clock, const std::vector<std::int64_t>& ids, std::int64_t rec_id) {
  if (ids.empty()) return;
  const std::string now = util::iso_utc(clock.now());
  for (auto id : ids) con.exec("UPDATE gaps SET said_at = ?, changed_at = ?, rec_id = ? WHERE id = ?", {now, now, rec_id, id});
  con.commit();
}

// Leaves changed_at alone, so that run_lane does not mistake a hold for a salience crossing.
// Without a rec_id the row's link to an earlier notice is cleared.
void mark_deferred(store::Db& con, const util::Clock&, const std::vector<std::int64_t>& ids,
                   std::optional<std::int64_t> rec_id, const std::string& until) {
  if (ids.empty()) return;
  for (auto id : ids) con.exec("UPDATE gaps SET rec_id = ?, deferred_until = ? WHERE id = ?", {rec_id, until, id});
  con.commit();
}

int resolve_ids(store::Db& con, const util::Clock& clock, const std::vector<std::int64_t>& ids,
                const std::string& reason) {
  // Checked before the first update, so a wrong reason closes nothing.
  if (reason != "resolved" && reason != "expired" && reason != "superseded")
    throw util::ValueError("reason must be resolved, expired or superseded");
  const std::string now = util::iso_utc(clock.now());
  int closed = 0;
  for (auto id : ids)
    closed += static_cast<int>(con.exec(
        "UPDATE gaps SET closed_at = ?, changed_at = ?, close_reason = ? WHERE id = ? AND closed_at IS NULL",
        {now, now, reason, id}));
  return closed;
}

// The window's end is in minutes of the day: 450 becomes a daily job at 7:30 in the configured
// zone.
util::Instant quiet_end_after(util::Instant after, const ordered_json& cfg) {
  const intervene::QuietWindow w = intervene::quiet_window(cfg);
  const auto job = scheduler::Job::daily("quiet-hours-end", w.end / 60, w.end % 60);
  return scheduler::next_run(job, after, scheduler::zone_of(cfg));
}

// Uses two lines so that a wavering reading does not open and close a gap each pass. If STATE_HIGH
// were 0.7, a fresh and confident reading would open at 0.7 and, with the default release of 0.15,
// close only below 0.55; at 0.6 an open gap stays and a closed one is not opened.
int produce_state_crossings(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  const double release = number_setting(cfg, "state_release", 0.15);
  const double bar = number_setting(cfg, "salience_bar", DEFAULT_SALIENCE_BAR);
  const util::Instant now = clock.now();
  struct Reading {
    std::string key;
    double value = 0, confidence = 0;
    bool fresh = false;
  };
  std::vector<Reading> readings;
  // NULL or text reads as 0, so it can fail the confidence test but not raise an alarm by itself.
  auto number = [](const store::Value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&v)) return *d;
    return 0.0;
  };
  for (const auto& r : graph::select(con, "state_estimates",
                                     "SELECT state_key, value, confidence, updated_at FROM state_estimates")
                           .fetchall()) {
    const auto key = r.opt_text("state_key");
    if (!key || *key == intervene::REACH_KEY) continue;
    Reading reading{*key, number(r["value"]), number(r["confidence"])};
    // A time that is absent, unreadable or in the future leaves the reading not fresh, just like
    // one that is too old.
    if (const auto updated = r.opt_text("updated_at")) {
      if (const auto t = util::parse_iso_instant(*updated, false))
        reading.fresh = *t <= now && now - *t <= intervene::STATE_MAX_AGE;
    }
    readings.push_back(reading);
  }
  int touched = 0;
  std::set<std::string> seen;
  const std::string now_text = util::iso_utc(now);
  for (const auto& r : readings) {
    seen.insert(r.key);
    const std::string gap_key = "state.high:" + r.key;
    // Finds dismissed rows too. A dismissed state therefore stays quiet while it remains high, and
    // only a fall followed by a new rise tells it again.
    const auto open = con.query_one("SELECT id FROM gaps WHERE kind = 'state.high' AND key = ? AND closed_at IS NULL",
                                    {gap_key});
    const bool high = r.fresh && r.value >= intervene::STATE_HIGH && r.confidence >= intervene::STATE_MIN_CONFIDENCE;
    const bool low = !r.fresh || r.value < intervene::STATE_HIGH - release ||
                     r.confidence < intervene::STATE_MIN_CONFIDENCE;
    if (open) {
      // Between the two lines nothing is written: a reading hovering at the
      // line stays one gap.
      if (low) touched += resolve_ids(con, clock, {open->get_int("id")}, "resolved");
      continue;
    }
    if (!high) continue;
    const std::string v = util::two_decimals(r.value);
    // The salience is the state's value itself. As the row is not refreshed while open, title and
    // evidence keep the value at which it crossed: a reading of 0.82 stays "is high (0.82)".
    open_or_refresh(con, clock, "state.high", gap_key,
                    Wanted{r.key + " is high (" + v + ")", r.value, {"state:" + r.key + "@" + v}, "state", "state:" + r.key},
                    bar);
    ++touched;
  }
  // A state whose reading was withdrawn is no fresh reading either.
  for (const auto& r : con.query("SELECT id, key FROM gaps WHERE kind = 'state.high' AND closed_at IS NULL")) {
    const std::string& key = r.get_text("key");
    const std::string prefix = "state.high:";
    // seen holds every state read above, fresh or not, so what is closed here is a gap whose state
    // gave no reading at all.
    if (key.rfind(prefix, 0) == 0 && !seen.count(key.substr(prefix.size())))
      touched += resolve_ids(con, clock, {r.get_int("id")}, "resolved");
  }
  // resolve_ids does not commit, so closings made after the last opening are settled here.
  con.commit();
  return touched;
}

}  // namespace kavio::gaps
