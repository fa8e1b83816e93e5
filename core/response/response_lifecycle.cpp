/*
 * Keeps the state of an action or response as one row in response_lifecycles, with an event row in
 * response_lifecycle_events for every change, both written in one transaction. create writes
 * version 1 and its event; later changes, whether a transition, a suppressed delivery or an
 * expiry, pass through lifecycle_write, which checks the values, reads the row, judges the move
 * and writes the next version. state_version serves both as event sequence and as guard of the
 * update. Instants are compared as text, in C++ and in SQL, so they must be in the one form
 * util::iso_utc produces.
 */
#include "response/response_lifecycle.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>

#include "response/blank_strip.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"

namespace kavio::response {
namespace {

using nlohmann::ordered_json;

// Returns the stripped text, and callers store that result, not their raw argument.
std::string lifecycle_required(const std::string& value, const std::string& label) {
  std::string s = strip_blanks(value);
  if (s.empty()) throw LifecycleError(label + " is required");
  return s;
}

// Absent stays absent, but a value that is present and blank is an error rather than being treated
// as absent.
std::optional<std::string> lifecycle_optional_ref(const std::optional<std::string>& value, const std::string& label) {
  if (!value) return std::nullopt;
  return lifecycle_required(*value, label);
}

// Appends refs to into, keeping order and skipping those already there: a, b, a added to a list
// holding b gives b, a. Stripping comes before the comparison, so refs differing only in outer
// blanks count as one.
std::vector<std::string> lifecycle_evidence(const std::vector<std::string>& refs,
                                            std::vector<std::string> into = {}) {
  for (const auto& r : refs) {
    std::string s = lifecycle_required(r, "evidence reference");
    if (std::find(into.begin(), into.end(), s) == into.end()) into.push_back(std::move(s));
  }
  return into;
}

// Reads digits [min, max] long at pos; -1 when absent.
int lifecycle_digits(const std::string& s, std::size_t& pos, std::size_t min, std::size_t max) {
  // On failure pos may already have moved past some digits, so a caller has to give up on -1 and
  // not try another reading from there.
  std::size_t start = pos;
  while (pos < s.size() && pos - start < max && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
  if (pos - start < min) return -1;
  // Callers ask for at least one and at most nine digits, so stoi has something to read and the
  // result fits a 32-bit int.
  return std::stoi(s.substr(start, pos - start));
}

// Advances pos only on a match.
bool lifecycle_expect(const std::string& s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// A UTC instant as written: digit groups of any width the fields allow, an
// optional fraction, and a final Z. None when it is no such instant.
std::optional<util::Instant> lifecycle_parse_z(const std::string& s) {
  std::size_t p = 0;
  int y = lifecycle_digits(s, p, 4, 4);
  if (y < 0 || !lifecycle_expect(s, p, '-')) return std::nullopt;
  int mo = lifecycle_digits(s, p, 1, 2);
  if (mo < 0 || !lifecycle_expect(s, p, '-')) return std::nullopt;
  int d = lifecycle_digits(s, p, 1, 2);
  if (d < 0 || !lifecycle_expect(s, p, 'T')) return std::nullopt;
  int h = lifecycle_digits(s, p, 1, 2);
  if (h < 0 || !lifecycle_expect(s, p, ':')) return std::nullopt;
  int mi = lifecycle_digits(s, p, 1, 2);
  if (mi < 0 || !lifecycle_expect(s, p, ':')) return std::nullopt;
  int se = lifecycle_digits(s, p, 1, 2);
  if (se < 0) return std::nullopt;
  // The fraction is checked but dropped, so the result has whole seconds. An input with a non-zero
  // fraction therefore fails the round trip in lifecycle_instant.
  if (p < s.size() && s[p] == '.') {
    ++p;
    if (lifecycle_digits(s, p, 1, 9) < 0) return std::nullopt;
  }
  // Anything after the Z is refused, and so is a tenth fraction digit, since the reader stops at
  // nine and then finds no Z.
  if (!lifecycle_expect(s, p, 'Z') || p != s.size()) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() rejects dates such as February 30 or month 0. A seconds value of 60 is refused too, so
  // leap seconds cannot be written.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  return util::Instant{sys_days{ymd}} + hours{h} + minutes{mi} + seconds{se};
}

// Validates in two stages with separate messages: first that the text is an instant at all, then
// that formatting it again gives the identical text. An unpadded month passes the first stage and
// fails the second; stored as it stands, it would sort wrongly against now.
std::optional<std::string> lifecycle_instant(const std::optional<std::string>& value, const std::string& label) {
  if (!value) return std::nullopt;
  auto t = lifecycle_parse_z(*value);
  if (!t) throw LifecycleError(label + " must be a UTC ISO8601 instant ending in Z");
  if (util::iso_utc(*t) != *value) throw LifecycleError(label + " must use canonical UTC ISO8601 form");
  return *value;
}

// Checks what a state claims against the values the row will hold after the change, so a
// delivery_ref stored earlier satisfies delivered without being passed again. The states not named
// here carry no condition. Times are compared as text, relying on the canonical form.
void lifecycle_truth(const std::string& state, const std::string& now, const std::optional<std::string>& scheduled_for,
                     const std::optional<std::string>& delivery_ref, const std::optional<std::string>& outcome_ref,
                     const std::optional<std::string>& expires_at, const std::string& failure) {
  if (state == "scheduled") {
    if (!scheduled_for) throw LifecycleError("scheduled requires scheduled_for");
    // Equal to now is refused: a schedule has to lie strictly in the future.
    if (!(*scheduled_for > now)) throw LifecycleError("scheduled_for must be later than now");
  } else if (state == "delivered") {
    if (!delivery_ref) throw LifecycleError("delivered requires delivery_ref");
  } else if (state == "completed" || state == "reversed") {
    if (!outcome_ref) throw LifecycleError(state + " requires outcome_ref");
  } else if (state == "expired") {
    if (!expires_at) throw LifecycleError("expired requires expires_at");
    // Equal to now is allowed, matching the <= in the query of expire_due.
    if (*expires_at > now) throw LifecycleError("a lifecycle cannot expire before expires_at");
  } else if (state == "failed") {
    if (strip_blanks(failure).empty()) throw LifecycleError("failed requires a failure description");
  }
}

std::string lifecycle_json(const std::vector<std::string>& refs) {
  ordered_json a = ordered_json::array();
  for (const auto& r : refs) a.push_back(r);
  return util::compact_json(a);
}

// NULL and empty text both read as an empty list. Text that is not valid JSON makes parse throw
// the library's own exception, not a LifecycleError.
std::vector<std::string> lifecycle_list(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text || text->empty()) return out;
  for (const auto& v : ordered_json::parse(*text)) out.push_back(v.get<std::string>());
  return out;
}

// Reads columns by name, so the queries feeding it select the whole row. A NULL failure becomes an
// empty string.
LifecycleRecord lifecycle_record(const store::Row& r) {
  LifecycleRecord rec;
  rec.lifecycle_id = r.get_text("lifecycle_id");
  rec.lifecycle_kind = r.get_text("lifecycle_kind");
  rec.subject = r.get_text("subject");
  rec.state = r.get_text("state");
  rec.state_version = r.get_int("state_version");
  rec.evidence_refs = lifecycle_list(r.opt_text("evidence_refs"));
  rec.option_ref = r.opt_text("option_ref");
  rec.delivery_ref = r.opt_text("delivery_ref");
  rec.outcome_ref = r.opt_text("outcome_ref");
  rec.scheduled_for = r.opt_text("scheduled_for");
  rec.expires_at = r.opt_text("expires_at");
  rec.failure = r.opt_text("failure").value_or("");
  rec.created_at = r.get_text("created_at");
  rec.updated_at = r.get_text("updated_at");
  return rec;
}

// A reference can be set once and then only repeated. With opt.1 stored, proposing opt.1 or
// nothing keeps opt.1, while opt.2 throws; with nothing stored, the proposal is taken.
std::optional<std::string> lifecycle_stable(const std::optional<std::string>& stored,
                                            const std::optional<std::string>& proposed, const std::string& label) {
  if (proposed && stored && *proposed != *stored)
    throw LifecycleError(label + " is already " + *stored + "; refusing to retarget it");
  return stored ? stored : proposed;
}

// Selects three things in lifecycle_write: which moves are allowed, the event kind, and whether
// delivery_ref reaches the row or only the event.
enum class LifecycleWrite { Transition, Suppressed };

// With join set and a transaction already open, the write becomes part of that transaction and the
// caller has to commit it. Otherwise it opens and commits its own.
LifecycleRecord lifecycle_write(store::Db& con, const util::Clock& clock, const std::string& raw_id,
                                const std::string& to_state, const std::string& raw_reason, const TransitionArgs& args,
                                LifecycleWrite kind, bool join) {
  // 1: values first, no transaction yet.
  const std::string id = lifecycle_required(raw_id, "lifecycle_id");
  const std::string reason = lifecycle_required(raw_reason, "reason_code");
  const std::vector<std::string> added = lifecycle_evidence(args.evidence_refs);
  const auto scheduled_for = lifecycle_instant(args.scheduled_for, "scheduled_for");
  const auto expires_at = lifecycle_instant(args.expires_at, "expires_at");
  const std::string now = util::iso_utc(clock.now());

  std::optional<store::ImmediateTx> own;
  // Opened before the row is read, so the move is judged inside the same transaction that writes
  // it.
  if (!(join && con.in_transaction())) own.emplace(con);
  // 2: the row as it stands inside the transaction.
  auto row = con.query_one("SELECT * FROM response_lifecycles WHERE lifecycle_id = ?", {id});
  if (!row) throw LifecycleNotFound("no lifecycle " + id);
  LifecycleRecord cur = lifecycle_record(*row);
  // 3: the move.
  if (kind == LifecycleWrite::Suppressed) {
    // A suppressed delivery ends in pending even when it starts there. ALLOWED_TRANSITIONS has no
    // pending to pending move, which is why this case has a rule of its own.
    if (!((cur.state == "pending" || cur.state == "scheduled") && to_state == "pending"))
      throw InvalidTransition("delivery suppression cannot move " + cur.state + " to " + to_state);
  } else {
    // at() throws std::out_of_range for a state missing from the table, so every state needs an
    // entry, even an empty one.
    const auto& allowed = ALLOWED_TRANSITIONS().at(cur.state);
    if (!allowed.count(to_state)) throw InvalidTransition("cannot move " + cur.state + " to " + to_state);
  }
  // 4-8: the values after the change.
  LifecycleRecord next = cur;
  // Stored references come first, so evidence only grows and earlier entries keep their place.
  next.evidence_refs = lifecycle_evidence(added, cur.evidence_refs);
  next.option_ref = lifecycle_stable(cur.option_ref, lifecycle_optional_ref(args.option_ref, "option_ref"), "option_ref");
  std::optional<std::string> attempt;
  if (kind == LifecycleWrite::Suppressed) {
    // Goes into the event only. Stored in the row, it would make a later delivery under another
    // reference fail as a retarget.
    attempt = lifecycle_optional_ref(args.delivery_ref, "delivery_ref");
  } else {
    next.delivery_ref =
        lifecycle_stable(cur.delivery_ref, lifecycle_optional_ref(args.delivery_ref, "delivery_ref"), "delivery_ref");
  }
  auto outcome = lifecycle_optional_ref(args.outcome_ref, "outcome_ref");
  // Only a reversal may replace the outcome: a lifecycle completed with o1 can be reversed with
  // o2. If the reversal names none, o1 stays and satisfies the check for reversed.
  if (outcome && cur.outcome_ref && *outcome != *cur.outcome_ref && to_state != "reversed")
    throw LifecycleError("outcome_ref is already " + *cur.outcome_ref + "; refusing to retarget it");
  if (outcome) next.outcome_ref = outcome;
  // Unlike the references, times may be replaced. When omitted, the old value stays, so going from
  // failed back to scheduled without a new time is refused if the old one has passed.
  if (scheduled_for) next.scheduled_for = scheduled_for;
  if (expires_at) next.expires_at = expires_at;
  // Entering a state other than failed clears the earlier description in the row; the event of the
  // failure still holds it.
  next.failure = to_state == "failed" ? strip_blanks(args.failure) : "";
  // 9: the truth of the state entered.
  lifecycle_truth(to_state, now, next.scheduled_for, next.delivery_ref, next.outcome_ref, next.expires_at, next.failure);
  // 10-11: the event, then the guarded row update.
  next.state = to_state;
  // Also the sequence of the event below: create writes 1, so the first change afterwards is
  // number 2 in both tables.
  next.state_version = cur.state_version + 1;
  next.updated_at = now;
  const std::string evidence = lifecycle_json(next.evidence_refs);
  con.exec(
      "INSERT INTO response_lifecycle_events (lifecycle_id, sequence, event_kind, from_state, to_state, reason_code, "
      "evidence_refs, option_ref, delivery_ref, outcome_ref, scheduled_for, expires_at, failure, occurred_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {id, next.state_version, kind == LifecycleWrite::Suppressed ? "delivery_suppressed" : "transition", cur.state,
       to_state, reason, evidence, next.option_ref, kind == LifecycleWrite::Suppressed ? attempt : next.delivery_ref,
       next.outcome_ref, next.scheduled_for, next.expires_at, next.failure, now});
  // Matches only while the row still has the version read above, so a change made in between is
  // not overwritten.
  auto changed = con.exec(
      "UPDATE response_lifecycles SET state = ?, state_version = ?, evidence_refs = ?, option_ref = ?, "
      "delivery_ref = ?, outcome_ref = ?, scheduled_for = ?, expires_at = ?, failure = ?, updated_at = ? "
      "WHERE lifecycle_id = ? AND state_version = ?",
      {to_state, next.state_version, evidence, next.option_ref, next.delivery_ref, next.outcome_ref,
       next.scheduled_for, next.expires_at, next.failure, now, id, cur.state_version});
  // Thrown before the commit but after the event insert. In a joined transaction the caller must
  // therefore roll back, or the event would remain without its row update.
  if (changed != 1) throw LifecycleError("lifecycle " + id + " changed while it was written");
  // After its own commit the row is read back from the table. A joined write returns the values
  // just written, which are final only once the caller commits.
  if (own) {
    own->commit();
    return *get(con, id);
  }
  return next;
}

// Besides zero, this keeps out negative values, which SQLite would take as no limit at all.
void lifecycle_limit(int limit) {
  if (limit < 1) throw LifecycleError("limit must be positive");
}

}  // namespace

const std::set<std::string>& STATES() {
  static const std::set<std::string> s{"awaiting_clarification", "pending", "scheduled", "in_progress", "delivered",
                                       "completed", "expired", "reversed", "failed"};
  return s;
}
// These are the states create accepts; the rest can be entered only through lifecycle_write.
const std::set<std::string>& INITIAL_STATES() {
  static const std::set<std::string> s{"pending", "scheduled", "awaiting_clarification"};
  return s;
}
// failed is left out because it can be retried, while completed is included although it may still
// be reversed. The query in expire_due spells out the same three names, so a change here has to be
// made there too.
const std::set<std::string>& TERMINAL_STATES() {
  static const std::set<std::string> s{"expired", "reversed", "completed"};
  return s;
}
// No state lists itself, so repeating a transition is refused. Rescheduling a scheduled lifecycle
// thus has to pass through another state such as pending. A new state must also be added to
// STATES, which transition consults first.
const std::map<std::string, std::set<std::string>>& ALLOWED_TRANSITIONS() {
  static const std::map<std::string, std::set<std::string>> t{
      {"awaiting_clarification", {"pending", "scheduled", "failed", "expired"}},
      {"pending", {"scheduled", "in_progress", "delivered", "completed", "awaiting_clarification", "failed", "expired"}},
      {"scheduled", {"pending", "in_progress", "delivered", "completed", "awaiting_clarification", "failed", "expired"}},
      {"in_progress", {"pending", "delivered", "completed", "awaiting_clarification", "failed", "expired"}},
      {"delivered", {"completed", "reversed", "failed", "expired"}},
      {"completed", {"reversed"}},
      {"failed", {"pending", "scheduled", "in_progress", "awaiting_clarification", "expired"}},
      {"expired", {}},
      {"reversed", {}},
  };
  return t;
}

// Validates all values before opening the transaction, so bad input never starts one.
LifecycleRecord create(store::Db& con, const util::Clock& clock, const std::string& raw_id,
                       const std::string& lifecycle_kind, const std::string& raw_subject, const CreateArgs& args) {
  const std::string id = lifecycle_required(raw_id, "lifecycle_id");
  const std::string subject = lifecycle_required(raw_subject, "subject");
  if (lifecycle_kind != "action" && lifecycle_kind != "response")
    throw LifecycleError("unknown lifecycle_kind: " + lifecycle_kind);
  if (!INITIAL_STATES().count(args.initial_state)) throw LifecycleError("invalid initial state: " + args.initial_state);
  const auto evidence = lifecycle_evidence(args.evidence_refs);
  const auto option_ref = lifecycle_optional_ref(args.option_ref, "option_ref");
  const auto scheduled_for = lifecycle_instant(args.scheduled_for, "scheduled_for");
  const auto expires_at = lifecycle_instant(args.expires_at, "expires_at");
  const std::string now = util::iso_utc(clock.now());
  // No initial state needs a delivery or outcome reference, hence the empty values. For a
  // scheduled start this demands a scheduled_for later than now.
  lifecycle_truth(args.initial_state, now, scheduled_for, std::nullopt, std::nullopt, expires_at, "");

  const std::string evidence_json = lifecycle_json(evidence);
  store::ImmediateTx tx(con);
  con.exec(
      "INSERT INTO response_lifecycles (lifecycle_id, lifecycle_kind, subject, state, state_version, evidence_refs, "
      "option_ref, scheduled_for, expires_at, failure, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, 1, ?, ?, ?, ?, '', ?, ?)",
      {id, lifecycle_kind, subject, args.initial_state, evidence_json, option_ref, scheduled_for, expires_at, now,
       now});
  // Sequence 1 matches the state_version of 1 inserted above, and from_state is NULL because
  // nothing came before.
  con.exec(
      "INSERT INTO response_lifecycle_events (lifecycle_id, sequence, event_kind, from_state, to_state, reason_code, "
      "evidence_refs, option_ref, scheduled_for, expires_at, failure, occurred_at) "
      "VALUES (?, 1, 'created', NULL, ?, 'created', ?, ?, ?, ?, '', ?)",
      {id, args.initial_state, evidence_json, option_ref, scheduled_for, expires_at, now});
  tx.commit();
  return *get(con, id);
}

// Strips the id as the writers do, so both find the same row. A blank or unknown id gives no value
// instead of an error.
std::optional<LifecycleRecord> get(store::Db& con, const std::string& lifecycle_id) {
  auto row = con.query_one("SELECT * FROM response_lifecycles WHERE lifecycle_id = ?", {strip_blanks(lifecycle_id)});
  if (!row) return std::nullopt;
  return lifecycle_record(*row);
}

// Oldest first, so back() is the latest change. An unknown id gives an empty list, and from_state
// is empty for the created event.
std::vector<LifecycleEvent> history(store::Db& con, const std::string& lifecycle_id) {
  std::vector<LifecycleEvent> out;
  for (const auto& r : con.query("SELECT * FROM response_lifecycle_events WHERE lifecycle_id = ? ORDER BY sequence",
                                 {strip_blanks(lifecycle_id)})) {
    LifecycleEvent e;
    e.id = r.get_int("id");
    e.lifecycle_id = r.get_text("lifecycle_id");
    e.sequence = r.get_int("sequence");
    e.event_kind = r.get_text("event_kind");
    e.from_state = r.opt_text("from_state");
    e.to_state = r.get_text("to_state");
    e.reason_code = r.get_text("reason_code");
    e.evidence_refs = lifecycle_list(r.opt_text("evidence_refs"));
    e.option_ref = r.opt_text("option_ref");
    e.delivery_ref = r.opt_text("delivery_ref");
    e.outcome_ref = r.opt_text("outcome_ref");
    e.scheduled_for = r.opt_text("scheduled_for");
    e.expires_at = r.opt_text("expires_at");
    e.failure = r.opt_text("failure").value_or("");
    e.occurred_at = r.get_text("occurred_at");
    out.push_back(std::move(e));
  }
  return out;
}

LifecycleRecord transition(store::Db& con, const util::Clock& clock, const std::string& lifecycle_id,
                           const std::string& to_state, const std::string& reason_code, const TransitionArgs& args,
                           bool join_transaction) {
  // Checked first, so a misspelled state is reported as unknown, not as a forbidden move, and
  // before the database is touched.
  if (!STATES().count(to_state)) throw InvalidTransition("unknown lifecycle state: " + to_state);
  return lifecycle_write(con, clock, lifecycle_id, to_state, reason_code, args, LifecycleWrite::Transition,
                         join_transaction);
}

// Notes that a delivery was held back: the lifecycle goes to pending, or stays there, and gets an
// event carrying the attempted reference. A scheduled_for already in the row is kept, but list_due
// no longer returns it because the state has changed.
LifecycleRecord record_suppressed_delivery(store::Db& con, const util::Clock& clock, const std::string& lifecycle_id,
                                           const std::string& reason_code, const std::string& delivery_ref,
                                           const std::vector<std::string>& evidence_refs) {
  TransitionArgs args;
  // lifecycle_write treats this reference as optional, so its presence is enforced here.
  args.delivery_ref = lifecycle_required(delivery_ref, "delivery_ref");
  args.evidence_refs = evidence_refs;
  return lifecycle_write(con, clock, lifecycle_id, "pending", reason_code, args, LifecycleWrite::Suppressed, false);
}

// A row is due from scheduled_for onwards and stops being due at expires_at itself. Scheduled for
// 12:00:00 and expiring at 13:00:00, it is listed from 12:00:00 to 12:59:59; at 13:00:00
// expire_due takes it. The id breaks ties, which keeps the order stable under a limit.
std::vector<LifecycleRecord> list_due(store::Db& con, const util::Clock& clock, int limit) {
  lifecycle_limit(limit);
  const std::string now = util::iso_utc(clock.now());
  std::vector<LifecycleRecord> out;
  for (const auto& r : con.query(
           "SELECT * FROM response_lifecycles WHERE state = 'scheduled' AND scheduled_for IS NOT NULL "
           "AND scheduled_for <= ? AND (expires_at IS NULL OR expires_at > ?) "
           "ORDER BY scheduled_for, lifecycle_id LIMIT ?",
           {now, now, limit}))
    out.push_back(lifecycle_record(r));
  return out;
}

std::vector<std::string> expire_due(store::Db& con, const util::Clock& clock, int limit) {
  lifecycle_limit(limit);
  const std::string now = util::iso_utc(clock.now());
  std::vector<std::string> ids;
  // Ids are collected before any write, so the updates do not disturb a running query. Each state
  // not excluded here has expired among its allowed moves, so the table refuses one only if its
  // state changed after this query.
  for (const auto& r : con.query(
           "SELECT lifecycle_id FROM response_lifecycles WHERE state NOT IN ('completed', 'expired', 'reversed') "
           "AND expires_at IS NOT NULL AND expires_at <= ? ORDER BY expires_at, lifecycle_id LIMIT ?",
           {now, limit}))
    ids.push_back(r.get_text("lifecycle_id"));
  std::vector<std::string> expired;
  for (const auto& id : ids) {
    // Each expiry commits by itself. If one throws, those before it stay expired, but the caller
    // gets the exception instead of their ids.
    lifecycle_write(con, clock, id, "expired", "lifecycle_expired", {}, LifecycleWrite::Transition, false);
    expired.push_back(id);
  }
  return expired;
}

}  // namespace kavio::response
