/*
 * Validates and stores owner outcomes, moves bounded integer weights in response, and turns
 * pending feedback or silence into completed lifecycles. Data runs from record_outcome, which
 * writes an outcome row, to apply_outcome, which reads that row back, derives a signed delta and
 * hands it to trust_append. That helper writes both the event and the weight row, and
 * reverse_change goes through it too. The weight's revision ties the two tables together: it
 * counts the events and gives the next sequence number. outcome_runtime::refresh drives the chain
 * one notice at a time, and the outcome must be recorded before the weight step looks it up.
 */
#include "response/outcome_trust.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "response/blank_strip.hpp"
#include "response/response_lifecycle.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"

namespace kavio::response {
namespace {

using nlohmann::ordered_json;

// Hands back the stripped text, so callers must store the return value and not their argument.
// Blank-only input counts as missing; the label goes into the error text.
std::string trust_required(const std::string& value, const std::string& label) {
  std::string s = strip_blanks(value);
  if (s.empty()) throw OutcomeTrustError(label + " is required");
  return s;
}

// Prefix test: rfind with start position 0 can match only at the beginning, so a name with the
// prefix further inside is not a candidate.
bool trust_is_candidate(const std::string& name) { return name.rfind(CANDIDATE_WEIGHT_PREFIX, 0) == 0; }

// Opens BEGIN IMMEDIATE and owns it; inside a caller's open transaction it
// takes a savepoint instead, so a failure undoes only its own writes and the
// commit stays with the caller.
class TrustTx {
 public:
  // Ownership is fixed here, before anything is opened. BEGIN IMMEDIATE takes SQLite's write lock
  // up front, so state read afterwards cannot be changed by another connection before this
  // transaction writes. Nested instances reuse one savepoint name; SQLite resolves it to the
  // innermost, so an inner rollback leaves outer savepoints alone.
  explicit TrustTx(store::Db& con) : con_(con), own_(!con.in_transaction()) {
    if (own_) con_.begin_immediate();
    else con_.exec("SAVEPOINT trust_tx");
  }
  // Runs on each exit that did not reach commit(), which is how a throw anywhere in a writer
  // undoes its rows. Errors are swallowed because a destructor that throws during unwinding would
  // terminate the process.
  ~TrustTx() {
    if (done_) return;
    try {
      if (own_) {
        con_.rollback();
      } else {
        // ROLLBACK TO undoes the writes but keeps the savepoint on the stack; the RELEASE after it
        // removes it, or the caller's transaction would carry a leftover level.
        con_.exec("ROLLBACK TO trust_tx");
        con_.exec("RELEASE trust_tx");
      }
    } catch (...) {
    }
  }
  void commit() {
    if (own_) con_.commit();
    else con_.exec("RELEASE trust_tx");
    // Set last on purpose of order: if the commit or release throws, done_ is still false and the
    // destructor rolls back.
    done_ = true;
  }

 private:
  store::Db& con_;
  bool own_;
  bool done_ = false;
};

OutcomeRecord trust_outcome_row(const store::Row& r) {
  OutcomeRecord o;
  o.outcome_id = r.get_text("outcome_id");
  o.outcome_kind = r.get_text("outcome_kind");
  // The column holds a JSON array of strings, as record_outcome writes it; array order is kept in
  // the vector.
  for (const auto& v : ordered_json::parse(r.get_text("evidence_refs"))) o.evidence_refs.push_back(v.get<std::string>());
  o.option_ref = r.get_text("option_ref");
  o.lifecycle_ref = r.get_text("lifecycle_ref");
  o.delivery_ref = r.get_text("delivery_ref");
  o.owner_signal_ref = r.get_text("owner_signal_ref");
  o.owner_signal_kind = r.get_text("owner_signal_kind");
  o.supersedes_outcome_id = r.opt_text("supersedes_outcome_id");
  o.recorded_at = r.get_text("recorded_at");
  return o;
}

TrustState trust_state_row(const store::Row& r) {
  TrustState s;
  s.weight_name = r.get_text("weight_name");
  s.initial_units = r.get_int("initial_units");
  s.value_units = r.get_int("value_units");
  s.minimum_units = r.get_int("minimum_units");
  s.maximum_units = r.get_int("maximum_units");
  s.accepted_step_units = r.get_int("accepted_step_units");
  s.corrected_step_units = r.get_int("corrected_step_units");
  s.interrupted_step_units = r.get_int("interrupted_step_units");
  s.revision = r.get_int("revision");
  s.created_at = r.get_text("created_at");
  s.updated_at = r.get_text("updated_at");
  return s;
}

// outcome_ref and reverses_event_id are read as optionals because each event kind fills just one:
// outcome_applied carries the outcome, reversal carries the id of the event it undoes.
TrustChange trust_change_row(const store::Row& r) {
  TrustChange c;
  c.id = r.get_int("id");
  c.weight_name = r.get_text("weight_name");
  c.sequence = r.get_int("sequence");
  c.event_kind = r.get_text("event_kind");
  c.outcome_ref = r.opt_text("outcome_ref");
  c.reverses_event_id = r.opt_int("reverses_event_id");
  c.requested_delta_units = r.get_int("requested_delta_units");
  c.applied_delta_units = r.get_int("applied_delta_units");
  c.from_units = r.get_int("from_units");
  c.to_units = r.get_int("to_units");
  c.reason_code = r.get_text("reason_code");
  c.occurred_at = r.get_text("occurred_at");
  return c;
}

// Bounds are inclusive and come from the stored weight, whose minimum trust_check_spec required to
// be below its maximum. With 800 and 1400, 1450 becomes 1400 and 790 becomes 800.
std::int64_t trust_clamp(std::int64_t v, const TrustState& s) {
  return std::min(std::max(s.minimum_units, v), s.maximum_units);
}

// Chooses the signed step before clamping and refuses pairings of outcome and weight that do not
// belong together. Steps are stored non-negative, so the sign is decided here: a corrected step of
// 30 yields -30. A correction takes its own step and does not undo the event of the outcome it
// supersedes.
std::int64_t trust_requested_delta(const OutcomeRecord& o, const TrustState& s) {
  const bool candidate = trust_is_candidate(s.weight_name);
  if (o.outcome_kind == "accepted") {
    if (!candidate) throw OutcomeTrustError("accepted outcomes may alter only a candidate weight");
    return s.accepted_step_units;
  }
  if (o.outcome_kind == "corrected") {
    if (!candidate) throw OutcomeTrustError("corrected outcomes may alter only a candidate weight");
    return -s.corrected_step_units;
  }
  if (o.outcome_kind == "interrupted") {
    if (s.weight_name != INTERRUPTION_JUDGMENT_WEIGHT)
      throw OutcomeTrustError("interrupted outcomes may alter only judgement.interruption_cost");
    return s.interrupted_step_units;
  }
  // Reached by rejected and ignored. Callers that handle those kinds must skip the weight step,
  // since the throw would otherwise roll back the surrounding work.
  throw OutcomeTrustError(o.outcome_kind + " remains an outcome record and does not alter trust weights");
}

// Runs before the insert in both registration paths. A weight may carry steps only for the
// outcomes trust_requested_delta accepts for it, and at least one must be non-zero so that it can
// move. For the interruption weight, 800 to 1400 starting at 1000 with an interrupted step of 50
// passes; adding an accepted step of 10 fails.
void trust_check_spec(const std::string& name, const WeightSpec& w) {
  if (!trust_is_candidate(name) && name != INTERRUPTION_JUDGMENT_WEIGHT)
    throw OutcomeTrustError("weight_name must be candidate.<name> or judgement.interruption_cost");
  if (!(w.minimum_units < w.maximum_units)) throw OutcomeTrustError("minimum_units must be lower than maximum_units");
  // Starting exactly on a bound is allowed.
  if (w.initial_units < w.minimum_units || w.initial_units > w.maximum_units)
    throw OutcomeTrustError("initial_units must be inside the explicit bounds");
  if (w.accepted_step_units < 0 || w.corrected_step_units < 0 || w.interrupted_step_units < 0)
    throw OutcomeTrustError("weight steps must be non-negative");
  const bool candidate = trust_is_candidate(name);
  if (candidate && w.interrupted_step_units != 0)
    throw OutcomeTrustError("interrupted outcomes may not alter a candidate weight");
  if (!candidate && (w.accepted_step_units != 0 || w.corrected_step_units != 0))
    throw OutcomeTrustError("acceptance and correction may not alter interruption judgement");
  if (candidate && w.accepted_step_units == 0 && w.corrected_step_units == 0)
    throw OutcomeTrustError("a candidate weight needs an acceptance or correction step");
  if (!candidate && w.interrupted_step_units == 0)
    throw OutcomeTrustError("interruption judgement needs an interrupted step");
}

// Begins at INTO so that the caller supplies the verb: plain INSERT reports a duplicate, INSERT OR
// IGNORE lets it pass. Revision starts at literal 0 and has no placeholder, so the eleven columns
// take ten parameters.
constexpr const char* TRUST_WEIGHT_INSERT =
    "INTO trust_weights (weight_name, initial_units, value_units, minimum_units, maximum_units, "
    "accepted_step_units, corrected_step_units, interrupted_step_units, revision, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)";

// Order must follow the placeholders above. initial_units appears twice because value_units starts
// equal to it, and now fills both timestamps.
std::vector<store::Param> trust_weight_params(const std::string& name, const WeightSpec& w, const std::string& now) {
  return {name, w.initial_units, w.initial_units, w.minimum_units, w.maximum_units, w.accepted_step_units,
          w.corrected_step_units, w.interrupted_step_units, now, now};
}

// Writes the event and projects it onto the weight. These are two statements, so the caller must
// hold a TrustTx, and s must have been read inside it. The applied delta is derived as to minus
// the current value: at 1390 with a maximum of 1400, a requested 50 is logged as requested 50,
// applied 10.
TrustChange trust_append(store::Db& con, const TrustState& s, const std::string& kind,
                         const std::optional<std::string>& outcome_ref, std::optional<std::int64_t> reverses,
                         std::int64_t requested, std::int64_t to, const std::string& reason, const std::string& now) {
  // A fresh weight has revision 0, so its first event gets sequence 1, and the revision then takes
  // that same number.
  const std::int64_t sequence = s.revision + 1;
  con.exec(
      "INSERT INTO trust_weight_events (weight_name, sequence, event_kind, outcome_ref, reverses_event_id, "
      "requested_delta_units, applied_delta_units, from_units, to_units, reason_code, occurred_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {s.weight_name, sequence, kind, outcome_ref, reverses, requested, to - s.value_units, s.value_units, to, reason,
       now});
  const std::int64_t id = con.last_insert_rowid();
  // Matching on the old revision makes this a compare-and-set: if the row has moved on since s was
  // read, no row matches, and the throw below lets the caller's TrustTx take back the event as
  // well.
  con.exec("UPDATE trust_weights SET value_units = ?, revision = ?, updated_at = ? WHERE weight_name = ? AND revision = ?",
           {to, sequence, now, s.weight_name, s.revision});
  if (con.changes() != 1) throw OutcomeTrustError("trust weight " + s.weight_name + " changed while it was written");
  return get_change(con, id);
}

}  // namespace

// These names, the signal kinds and the map in signal_kind_for_outcome have to change together. A
// kind added here but absent from the map would be refused by record_outcome whatever signal came
// with it.
const std::vector<std::string>& OUTCOME_KINDS() {
  static const std::vector<std::string> k{"accepted", "rejected", "ignored", "corrected", "interrupted"};
  return k;
}
const std::vector<std::string>& OWNER_SIGNAL_KINDS() {
  static const std::vector<std::string> k{"explicit_acceptance", "explicit_rejection", "no_response_timeout",
                                          "owner_correction", "delivery_interrupted"};
  return k;
}
std::string signal_kind_for_outcome(const std::string& kind) {
  static const std::map<std::string, std::string> m{{"accepted", "explicit_acceptance"},
                                                    {"rejected", "explicit_rejection"},
                                                    {"ignored", "no_response_timeout"},
                                                    {"corrected", "owner_correction"},
                                                    {"interrupted", "delivery_interrupted"}};
  auto it = m.find(kind);
  // An unknown kind gives an empty string instead of an error; record_outcome has already rejected
  // such kinds before it asks.
  return it == m.end() ? "" : it->second;
}

OutcomeRecord record_outcome(store::Db& con, const util::Clock& clock, const std::string& raw_id,
                             const std::string& raw_kind, const std::vector<std::string>& evidence_refs,
                             const std::string& option_ref, const std::string& lifecycle_ref,
                             const std::string& delivery_ref, const std::string& owner_signal_ref,
                             const std::string& raw_signal_kind, const std::optional<std::string>& supersedes) {
  // All argument checks come before the transaction opens, so bad input is refused without taking
  // the write lock.
  const std::string id = trust_required(raw_id, "outcome_id");
  const std::string kind = strip_blanks(raw_kind);
  const auto& kinds = OUTCOME_KINDS();
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
    throw OutcomeTrustError("unsupported outcome_kind '" + kind + "'");
  const std::string signal_kind = strip_blanks(raw_signal_kind);
  const auto& signals = OWNER_SIGNAL_KINDS();
  if (std::find(signals.begin(), signals.end(), signal_kind) == signals.end())
    throw OutcomeTrustError("unsupported owner_signal_kind '" + signal_kind + "'");
  if (signal_kind != signal_kind_for_outcome(kind))
    throw OutcomeTrustError(kind + " requires owner_signal_kind '" + signal_kind_for_outcome(kind) + "'");
  std::vector<std::string> evidence;
  // Duplicates are compared after stripping and the first position wins: "a", " a ", "b" is stored
  // as a, b. A blank entry fails the whole call instead of being dropped.
  for (const auto& e : evidence_refs) {
    std::string s = trust_required(e, "evidence reference");
    if (std::find(evidence.begin(), evidence.end(), s) == evidence.end()) evidence.push_back(std::move(s));
  }
  if (evidence.empty()) throw OutcomeTrustError("at least one evidence reference is required");
  const std::string option = trust_required(option_ref, "option_ref");
  const std::string lifecycle = trust_required(lifecycle_ref, "lifecycle_ref");
  const std::string delivery = trust_required(delivery_ref, "delivery_ref");
  const std::string signal = trust_required(owner_signal_ref, "owner_signal_ref");
  std::optional<std::string> supersedes_id;
  if (supersedes) supersedes_id = strip_blanks(*supersedes);
  // A blank reference counts as absent, so a corrected outcome with only blanks here fails the
  // next check, while other kinds accept it as no reference.
  if (supersedes_id && supersedes_id->empty()) supersedes_id.reset();
  if (kind == "corrected" && !supersedes_id) throw OutcomeTrustError("supersedes_outcome_id is required");
  if (kind != "corrected" && supersedes_id)
    throw OutcomeTrustError("only a corrected outcome may supersede another outcome");
  ordered_json ev = ordered_json::array();
  for (const auto& e : evidence) ev.push_back(e);
  TrustTx tx(con);
  try {
    con.exec(
        "INSERT INTO outcome_records (outcome_id, outcome_kind, evidence_refs, option_ref, lifecycle_ref, "
        "delivery_ref, owner_signal_ref, owner_signal_kind, supersedes_outcome_id, recorded_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, kind, util::compact_json(ev), option, lifecycle, delivery, signal, signal_kind, supersedes_id,
         util::iso_utc(clock.now())});
  } catch (const store::SqliteError& e) {
    // Constraint refusals become OutcomeTrustError so callers can treat them as bad input; other
    // SQLite errors, such as a busy database, pass through unchanged. Either way the TrustTx
    // unwinds.
    if (!e.is_constraint()) throw;
    throw OutcomeTrustError(std::string("outcome record violates its links or uniqueness: ") + e.what());
  }
  // Read back before the commit, so a failure to load the row also undoes the insert.
  auto stored = get_outcome(con, id);
  tx.commit();
  return stored;
}

OutcomeRecord get_outcome(store::Db& con, const std::string& outcome_id) {
  // Strips the id just as record_outcome does before storing it, so the same padded id finds its
  // row. The error carries the id as it was passed.
  auto row = con.query_one("SELECT * FROM outcome_records WHERE outcome_id = ?", {strip_blanks(outcome_id)});
  if (!row) throw OutcomeNotFound(outcome_id);
  return trust_outcome_row(*row);
}

// The filter is matched as given, without stripping, so a padded kind throws instead of returning
// an empty list. outcome_id breaks ties between equal timestamps and keeps the order stable.
std::vector<OutcomeRecord> list_outcomes(store::Db& con, const std::optional<std::string>& kind) {
  std::vector<OutcomeRecord> out;
  std::vector<store::Row> rows;
  if (kind) {
    const auto& kinds = OUTCOME_KINDS();
    if (std::find(kinds.begin(), kinds.end(), *kind) == kinds.end())
      throw OutcomeTrustError("unsupported outcome_kind '" + *kind + "'");
    rows = con.query("SELECT * FROM outcome_records WHERE outcome_kind = ? ORDER BY recorded_at, outcome_id", {*kind});
  } else {
    rows = con.query("SELECT * FROM outcome_records ORDER BY recorded_at, outcome_id");
  }
  for (const auto& r : rows) out.push_back(trust_outcome_row(r));
  return out;
}

// Strict registration: a name that already exists ends in OutcomeTrustError, and the existing row
// is left as it was.
TrustState register_weight(store::Db& con, const util::Clock& clock, const std::string& raw_name,
                           const WeightSpec& spec) {
  const std::string name = trust_required(raw_name, "weight_name");
  trust_check_spec(name, spec);
  const std::string now = util::iso_utc(clock.now());
  TrustTx tx(con);
  try {
    con.exec(std::string("INSERT ") + TRUST_WEIGHT_INSERT, trust_weight_params(name, spec, now));
  } catch (const store::SqliteError& e) {
    if (!e.is_constraint()) throw;
    throw OutcomeTrustError(std::string("weight registration is invalid or duplicate: ") + e.what());
  }
  auto s = get_trust_state(con, name);
  tx.commit();
  return s;
}

TrustState ensure_weight(store::Db& con, const util::Clock& clock, const std::string& raw_name,
                         const WeightSpec& spec) {
  const std::string name = trust_required(raw_name, "weight_name");
  trust_check_spec(name, spec);
  const std::string now = util::iso_utc(clock.now());
  TrustTx tx(con);
  // When the row exists, the insert does nothing and the given spec has no effect; the returned
  // state shows the stored bounds and steps, which may differ from the spec.
  con.exec(std::string("INSERT OR IGNORE ") + TRUST_WEIGHT_INSERT, trust_weight_params(name, spec, now));
  auto s = get_trust_state(con, name);
  tx.commit();
  return s;
}

// Absence is a normal answer here. get_trust_state wraps this and throws WeightNotFound for
// callers that cannot go on without the weight.
std::optional<TrustState> find_trust_state(store::Db& con, const std::string& weight_name) {
  auto row = con.query_one("SELECT * FROM trust_weights WHERE weight_name = ?", {strip_blanks(weight_name)});
  if (!row) return std::nullopt;
  return trust_state_row(*row);
}

TrustState get_trust_state(store::Db& con, const std::string& weight_name) {
  auto s = find_trust_state(con, weight_name);
  if (!s) throw WeightNotFound(weight_name);
  return *s;
}

// The weight and outcome are read inside the transaction, so the delta rests on the same state
// that trust_append updates. A step that is fully clamped still logs an event with applied delta 0
// and raises the revision; reverse_change needs that requested delta for its replay.
TrustChange apply_outcome(store::Db& con, const util::Clock& clock, const std::string& weight_name,
                          const std::string& outcome_id) {
  const std::string now = util::iso_utc(clock.now());
  TrustTx tx(con);
  const TrustState s = get_trust_state(con, weight_name);
  const OutcomeRecord o = get_outcome(con, outcome_id);
  const std::int64_t requested = trust_requested_delta(o, s);
  const std::int64_t target = trust_clamp(s.value_units + requested, s);
  TrustChange c;
  try {
    c = trust_append(con, s, "outcome_applied", o.outcome_id, std::nullopt, requested, target,
                     "owner_outcome:" + o.outcome_kind, now);
  } catch (const store::SqliteError& e) {
    if (!e.is_constraint()) throw;
    throw OutcomeTrustError(std::string("outcome was already applied or audit insert failed: ") + e.what());
  }
  tx.commit();
  return c;
}

TrustChange get_change(store::Db& con, std::int64_t event_id) {
  auto row = con.query_one("SELECT * FROM trust_weight_events WHERE id = ?", {event_id});
  if (!row) throw ChangeNotFound(std::to_string(event_id));
  return trust_change_row(*row);
}

// Sequence order is the order in which changes were made, and the replay in reverse_change depends
// on it. An unknown weight gives an empty list, not an error.
std::vector<TrustChange> trust_history(store::Db& con, const std::string& weight_name) {
  std::vector<TrustChange> out;
  for (const auto& r :
       con.query("SELECT * FROM trust_weight_events WHERE weight_name = ? ORDER BY sequence", {strip_blanks(weight_name)}))
    out.push_back(trust_change_row(r));
  return out;
}

// Recomputes the value without the event instead of subtracting its delta, because clamping makes
// the two differ. Take bounds 800 to 1400, start 1000 and nine steps of 50: the eighth reaches
// 1400 and the ninth applies 0. Reversing the first leaves eight, which replay to 1400, where
// subtraction would give 1350.
TrustChange reverse_change(store::Db& con, const util::Clock& clock, std::int64_t event_id,
                           const std::string& raw_reason) {
  const std::string reason = trust_required(raw_reason, "reason_code");
  const std::string now = util::iso_utc(clock.now());
  TrustTx tx(con);
  const TrustChange ev = get_change(con, event_id);
  if (ev.event_kind != "outcome_applied") throw OutcomeTrustError("only an outcome_applied event can be reversed");
  // The original event is not marked when it is undone; the reversal row pointing at it is the
  // sole record of that, so this lookup is what refuses a second reversal.
  if (con.scalar_int("SELECT 1 FROM trust_weight_events WHERE event_kind = 'reversal' AND reverses_event_id = ?",
                     {event_id}))
    throw OutcomeTrustError("that trust change is already reversed");
  const TrustState s = get_trust_state(con, ev.weight_name);
  const auto events = trust_history(con, s.weight_name);
  // Starts with the event being undone, whose reversal row does not exist yet, then adds those
  // undone earlier. Leaving out the earlier ones would bring their deltas back into the value.
  std::set<std::int64_t> excluded{event_id};
  for (const auto& e : events)
    if (e.event_kind == "reversal" && e.reverses_event_id) excluded.insert(*e.reverses_event_id);
  // Clamps after each step, as apply_outcome did, not once at the end. It uses requested deltas,
  // since applied ones reflect limits met in the old sequence.
  std::int64_t replayed = s.initial_units;
  for (const auto& e : events)
    if (e.event_kind == "outcome_applied" && !excluded.count(e.id))
      replayed = trust_clamp(replayed + e.requested_delta_units, s);
  TrustChange c;
  try {
    // The requested delta is the plain negation, while trust_append derives the applied one from
    // the replayed value; in the nine-step case above these are -50 and 0.
    c = trust_append(con, s, "reversal", std::nullopt, event_id, -ev.requested_delta_units, replayed, reason, now);
  } catch (const store::SqliteError& e) {
    if (!e.is_constraint()) throw;
    throw OutcomeTrustError(std::string("trust reversal audit insert failed: ") + e.what());
  }
  tx.commit();
  return c;
}

namespace outcome_runtime {
namespace {

// The pointers refer to string literals, which live for the whole program, so copies of this
// struct need no ownership.
struct RefreshSignal {
  const char* outcome_kind;
  const char* signal_kind;
};

// Matches exact, case-sensitive words. An unlisted signal yields nullopt and refresh skips that
// row. No signal maps to corrected, which also needs an outcome to supersede.
std::optional<RefreshSignal> refresh_signal(const std::string& signal) {
  if (signal == "up" || signal == "done" || signal == "confirm") return RefreshSignal{"accepted", "explicit_acceptance"};
  if (signal == "down" || signal == "dismiss" || signal == "reject")
    return RefreshSignal{"rejected", "explicit_rejection"};
  if (signal == "snooze" || signal == "mute") return RefreshSignal{"interrupted", "delivery_interrupted"};
  return std::nullopt;
}

// One outcome, its weight change and the lifecycle's completion: one
// transaction, so a crash between them leaves all three or none.
void refresh_one(store::Db& con, const util::Clock& clock, const RefreshHooks& hooks, const std::string& outcome_id,
                 const std::string& kind, const std::string& signal_kind, const std::vector<std::string>& evidence,
                 const LifecycleRecord& lc, const std::string& signal_ref,
                 const std::function<void()>& apply_weight) {
  // Being the outer transaction, this turns the ones inside record_outcome and apply_outcome into
  // savepoints, so their commits stay provisional until this one ends.
  TrustTx tx(con);
  // A missing option or delivery reference is passed as an empty string, which record_outcome
  // refuses with OutcomeTrustError, so the lifecycle is not completed without them.
  record_outcome(con, clock, outcome_id, kind, evidence, lc.option_ref.value_or(""), lc.lifecycle_id,
                 lc.delivery_ref.value_or(""), signal_ref, signal_kind);
  // Must follow record_outcome, because apply_outcome loads the outcome by id. An empty function
  // means this kind moves no weight.
  if (apply_weight) apply_weight();
  if (hooks.before_completion) hooks.before_completion();
  TransitionArgs args;
  args.outcome_ref = outcome_id;
  transition(con, clock, lc.lifecycle_id, "completed", "owner_outcome:" + kind, args, true);
  tx.commit();
  con.commit();   // a caller's open transaction goes with the first outcome
}

}  // namespace

// Each outcome is committed separately, so an exception stops the run but keeps those already
// finished. Feedback goes before silence so that an old notice with a usable signal is completed
// by that signal and not as ignored.
int refresh(store::Db& con, const util::Clock& clock, const RefreshHooks& hooks) {
  int count = 0;
  // First pass: the earliest explicit feedback on each delivered notice.
  const auto feedback = con.query(
      "SELECT f.id AS fid, f.rec_id AS rec_id, f.signal AS signal, l.lifecycle_id AS lifecycle_id "
      "FROM feedback f JOIN response_lifecycles l ON l.delivery_ref = 'recommendation:' || f.rec_id "
      "WHERE l.state = 'delivered' AND f.rec_id IS NOT NULL AND NOT EXISTS "
      "(SELECT 1 FROM outcome_records o WHERE o.owner_signal_ref = 'feedback:' || f.id) ORDER BY f.id");
  std::set<std::string> completed;
  for (const auto& row : feedback) {
    const std::string lifecycle_id = row.get_text("lifecycle_id");
    // The rows were fetched before the loop, so a notice with several signals appears several
    // times. If feedback 7 is "dismiss" and 9 is "up", 7 records a rejection and 9 is skipped
    // here. An unmapped signal does not enter the set, so a later usable one can still count.
    if (completed.count(lifecycle_id)) continue;
    auto mapped = refresh_signal(row.get_text("signal"));
    if (!mapped) continue;
    auto lc = get(con, lifecycle_id);
    // Re-reads the lifecycle because the fetched rows may be out of date after earlier iterations
    // have committed.
    if (!lc || lc->state != "delivered") continue;
    const std::string fid = std::to_string(row.get_int("fid"));
    const std::string rec = "recommendation:" + std::to_string(row.get_int("rec_id"));
    // Built from the feedback id, so the same row gives the same outcome id on each run. The
    // "feedback:" reference passed below must keep the exact form the query compares against, or
    // recorded feedback would be selected again.
    const std::string outcome_id = "outcome:feedback:" + fid;
    const std::string kind = mapped->outcome_kind;
    std::function<void()> weight;
    if (kind == "accepted") {
      const std::string name = std::string(CANDIDATE_WEIGHT_PREFIX) + "response_kind." + lc->subject;
      weight = [&con, &clock, name, outcome_id] {
        // An unregistered candidate weight is passed over; calling apply_outcome without this
        // check would throw WeightNotFound and roll back the acceptance itself.
        if (find_trust_state(con, name)) apply_outcome(con, clock, name, outcome_id);
      };
    } else if (kind == "interrupted") {
      // Unlike a candidate, this weight is created on first use. The first interruption then moves
      // it from 1000 to 1050, and the eighth reaches 1400, where it stays. If it is already
      // registered, its stored steps and bounds apply instead.
      weight = [&con, &clock, outcome_id] {
        WeightSpec spec;
        spec.initial_units = 1000;
        spec.minimum_units = 800;
        spec.maximum_units = 1400;
        spec.interrupted_step_units = 50;
        ensure_weight(con, clock, INTERRUPTION_JUDGMENT_WEIGHT, spec);
        apply_outcome(con, clock, INTERRUPTION_JUDGMENT_WEIGHT, outcome_id);
      };
    }
    refresh_one(con, clock, hooks, outcome_id, kind, mapped->signal_kind, {rec, "feedback:" + fid}, *lc,
                "feedback:" + fid, weight);
    completed.insert(lifecycle_id);
    ++count;
  }
  // Second pass: 24 hours of silence since the lifecycle last changed.
  const std::string cutoff =
      util::iso_utc(clock.now() - std::chrono::seconds(IGNORE_AFTER_SECONDS));
  // updated_at is compared with the cutoff as text, so it must use the same format as iso_utc for
  // the order to follow time. A lifecycle exactly at the cutoff is included, and one that already
  // has an outcome is left out.
  const auto silent = con.query(
      "SELECT lifecycle_id FROM response_lifecycles l WHERE l.state = 'delivered' AND l.updated_at <= ? "
      "AND NOT EXISTS (SELECT 1 FROM outcome_records o WHERE o.lifecycle_ref = l.lifecycle_id) "
      "ORDER BY l.updated_at, l.lifecycle_id",
      {cutoff});
  for (const auto& row : silent) {
    auto lc = get(con, row.get_text("lifecycle_id"));
    if (!lc || lc->state != "delivered") continue;
    const std::string timeout = "timeout:" + lc->lifecycle_id;
    // The timeout reference serves as both evidence and owner signal, since no feedback row exists
    // to cite. The empty function skips the weight step, which ignored outcomes would fail.
    refresh_one(con, clock, hooks, "outcome:ignored:" + lc->lifecycle_id, "ignored", "no_response_timeout",
                {lc->delivery_ref.value_or(""), timeout}, *lc, timeout, {});
    ++count;
  }
  return count;
}

}  // namespace outcome_runtime
}  // namespace kavio::response
