/*
 * Keeps the obligation ledger in step with promises and answers questions about it. Bulk and
 * single-promise syncs both go through sync_row, which finds the mirrored row by evidence text,
 * then inserts it, updates it or leaves it to the owner's correction. Row reads pass through
 * decoded, while for_context and enqueue_deadline_crossings read the graph nodes behind the view
 * directly. Labels, overdue lists and crossings share one lenient deadline reader, _stored_tau;
 * open uses the strict _parse_tau before it writes. New ids come from the highest id in the nodes,
 * so reading that id and inserting belong in one transaction.
 */
#include "commitments/obligations.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "commitments/projectors.hpp"
#include "promises/promises.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"

namespace kavio::commitments::obligations {

using nlohmann::ordered_json;
using store::Db;

namespace {

// Indexed by month number minus one; the fixed table keeps labels the same whatever the process
// locale is.
constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Quotes each word for error texts: requested and promised become 'requested', 'promised'. An
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? ", " : "") + std::string("'") + words[i] + "'";
  return out;
}

bool one_of(const std::string& v, const std::vector<std::string>& set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// A missing key, a null and a value of another type all read as empty text, so callers test only
// for emptiness.
std::string text_of(const Record& r, const char* key) {
  auto it = r.find(key);
  return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Decides whether a guard mark on a node counts as set. Null, false, zero and empty text do not;
// an object or array does, even when it is empty.
bool truthy(const ordered_json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.is_null();
}

bool view_has(Db& con, const char* column) {
  for (const auto& r : con.query("PRAGMA table_info(obligations)"))
    if (r.get_text("name") == column) return true;
  return false;
}

// The record of a view row, evidence decoded.
Record decoded(const store::Row& row) {
  Record r = promises::record_of(row);
  if (r.contains("evidence")) {
    // Parsing without exceptions yields a discarded value on bad text, which becomes an empty
    // array below. Evidence that is not text, such as null, also becomes an empty array.
    ordered_json ev = r["evidence"].is_string() ? ordered_json::parse(r["evidence"].get<std::string>(), nullptr, false)
                                                : ordered_json::array();
    r["evidence"] = ev.is_discarded() ? ordered_json::array() : ev;
  }
  return r;
}

// One more than the highest id among the obligation nodes, or 1 when there are none. The caller
// must insert before another writer can read the same maximum.
std::int64_t next_id(Db& con) {
  return con
      .scalar_int(
          "SELECT COALESCE(MAX(CAST(json_extract(props, '$._model.id') AS INTEGER)), 0) + 1 FROM graph_nodes "
          "WHERE type = 'obligation' AND json_extract(props, '$._model.collection') = 'obligations'")
      .value_or(1);
}

// A mirrored obligation as its node holds it: model is a copy of the _model object inside props,
// while the guard marks sit in props beside it.
struct Stored {
  std::int64_t id = 0;
  ordered_json model;
  ordered_json props;
};

// Matches the evidence as exact text, so a different spacing or a second entry in the array would
// not be found. If several nodes carry the same text, the one with the lowest node id wins. A node
// whose props do not parse, or whose model id is not an integer, counts as not found.
std::optional<Stored> by_evidence(Db& con, const std::string& evidence) {
  auto row = con.query_one(
      "SELECT props FROM graph_nodes WHERE type = 'obligation' AND json_extract(props, '$._model.evidence') = ? "
      "AND json_extract(props, '$._model.collection') = 'obligations' ORDER BY id LIMIT 1",
      {evidence});
  if (!row) return std::nullopt;
  Stored s;
  s.props = ordered_json::parse(row->get_text("props"), nullptr, false);
  if (s.props.is_discarded() || !s.props.is_object()) return std::nullopt;
  s.model = s.props.value("_model", ordered_json::object());
  if (!s.model.contains("id") || !s.model["id"].is_number_integer()) return std::nullopt;
  s.id = s.model["id"].get<std::int64_t>();
  return s;
}

// Stored and wanted values compare as SQLite would: numbers by value, text
// by bytes, null only to null.
bool same_value(const ordered_json& a, const ordered_json& b) {
  // Comparing as doubles makes a stored integer 1 equal to a wanted 1.0, so the number's JSON type
  // alone does not cause an update.
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  return a == b;
}

// Brings the obligation of one promise into line with it and returns its id, also when nothing had
// to change. A guarded row returns nothing. It does not commit; that is left to the caller. In a
// bulk pass next carries the id counter from row to row, and a null next means a single row.
std::optional<std::int64_t> sync_row(Db& con, const util::Clock& clock, const Record& p,
                                     SyncCounts& counts, std::optional<std::int64_t>* next) {
  const std::int64_t pid = p.at("id").get<std::int64_t>();
  // The direction picks the ends: for other_to_owner the person in made_to is the debtor and the
  // owner the creditor, otherwise the reverse.
  const bool incoming = promises::direction_of(p) == promises::OTHER_TO_OWNER;
  const std::string made_to = text_of(p, "made_to");
  const std::string evidence = "[\"promise:" + std::to_string(pid) + "\"]";

  // The basis is worked out afresh and written back to the promise when it differs, so promise and
  // obligation carry the same value.
  const std::string basis = promises::due_basis(con, p);
  std::string stored_basis = text_of(p, "due_basis");
  if (basis != stored_basis)
    con.exec("UPDATE promises SET due_basis = ? WHERE id = ?", {basis, pid});

  const auto refs = promises::message_refs(promises::provenance_list(p.value("provenance", ordered_json())));
  const bool confirmed = p.value("user_confirmed", ordered_json(0)).is_number() &&
                         p["user_confirmed"].get<double>() != 0;
  // Confirmation by the user outranks any stored confidence and gives 1.0. An unconfirmed promise
  // keeps its own number, or gets 0.6 when it has none.
  const double confidence =
      confirmed ? 1.0 : (p.contains("confidence") && p["confidence"].is_number() ? p["confidence"].get<double>() : 0.6);
  // These are the values the row should hold, and the keys are also the list of columns compared
  // further down. Evidence, closed_by and the timestamps are left out, so a difference there never
  // triggers an update. A column added here must be added to the INSERT and UPDATE statements too.
  ordered_json want = ordered_json::object();
  want["debtor"] = incoming ? made_to : std::string(OWNER);
  want["creditor"] = incoming ? std::string(OWNER) : made_to;
  want["what"] = text_of(p, "what");
  want["source"] = text_of(p, "source");
  want["state"] = _PROMISE_STATE(text_of(p, "status"));
  // The first message reference in the provenance opened the obligation; without one the column is
  // null.
  want["opened_by"] = refs.empty() ? ordered_json() : ordered_json(refs.front());
  want["tau"] = p.contains("due_by") && p["due_by"].is_string() ? p["due_by"] : ordered_json();
  want["tau_basis"] = basis;
  want["confidence"] = confidence;
  want["user_confirmed"] = confirmed ? 1 : 0;
  want["temporal_role"] = promises::temporal_role_of(p);

  auto stored = by_evidence(con, evidence);
  if (!stored) {
    std::int64_t id;
    // In a bulk pass the maximum is read only for the first insert and counted up after that: with
    // 7 as the highest id, the new rows get 8, 9 and so on.
    if (next && *next) {
      id = **next;
    } else {
      id = next_id(con);
    }
    if (next) *next = id + 1;
    // Both timestamps start from the promise's made_on and not from the sync time, so an old
    // promise synced today does not look fresh to planning_staleness.
    const std::string made_on = text_of(p, "made_on");
    con.exec(
        "INSERT INTO obligations(id, debtor, creditor, what, source, state, opened_by, closed_by, tau, tau_basis, "
        "kappa, phi, confidence, evidence, user_confirmed, temporal_role, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, '', '', ?, ?, ?, ?, ?, ?)",
        {id, want["debtor"].get<std::string>(), want["creditor"].get<std::string>(), want["what"].get<std::string>(),
         want["source"].get<std::string>(), want["state"].get<std::string>(),
         refs.empty() ? store::Param() : store::Param(refs.front()),
         want["tau"].is_string() ? store::Param(want["tau"].get<std::string>()) : store::Param(), basis, confidence,
         evidence, confirmed ? 1 : 0, want["temporal_role"].get<std::string>(), made_on, made_on});
    ++counts.created;
    // The row is read back by its evidence, so the returned id is the one the node really holds;
    // if it cannot be found, nothing is returned.
    auto again = by_evidence(con, evidence);
    if (!again) return std::nullopt;
    return again->id;
  }
  const ordered_json& model = stored->model;
  // Either mark means the row is no longer overwritten from the promise: a later change of status,
  // deadline or person stays out of it.
  const bool guarded = truthy(stored->props.value("owner_corrected", ordered_json())) ||
                       truthy(stored->props.value("_admission", ordered_json()));
  const std::string now = util::iso_utc(clock.now());
  if (guarded) {
    const std::string role = promises::normalise_temporal_role(model.value("temporal_role", ordered_json()));
    // The one value still filled in is a role that is unknown so far, and only while what and
    // source match the promise, so the role belongs to the same statement. A known role is never
    // replaced. This write is not counted as an update.
    if (model.value("what", ordered_json()) == want["what"] && model.value("source", ordered_json()) == want["source"] &&
        role == "unknown" && want["temporal_role"] != "unknown")
      con.exec("UPDATE obligations SET temporal_role = ?, updated_at = ? WHERE id = ?",
               {want["temporal_role"].get<std::string>(), now, stored->id});
    return std::nullopt;
  }
  // Writing only on a real difference keeps updated_at still for unchanged promises. Without this
  // check every sync would renew the timestamp and undated obligations would never grow stale.
  bool differs = false;
  for (auto it = want.begin(); it != want.end() && !differs; ++it)
    differs = !same_value(model.value(it.key(), ordered_json()), *it);
  if (differs) {
    con.exec(
        "UPDATE obligations SET debtor = ?, creditor = ?, what = ?, source = ?, state = ?, opened_by = ?, tau = ?, "
        "tau_basis = ?, confidence = ?, user_confirmed = ?, temporal_role = ?, updated_at = ? WHERE id = ?",
        {want["debtor"].get<std::string>(), want["creditor"].get<std::string>(), want["what"].get<std::string>(),
         want["source"].get<std::string>(), want["state"].get<std::string>(),
         refs.empty() ? store::Param() : store::Param(refs.front()),
         want["tau"].is_string() ? store::Param(want["tau"].get<std::string>()) : store::Param(), basis, confidence,
         confirmed ? 1 : 0, want["temporal_role"].get<std::string>(), now, stored->id});
    ++counts.updated;
  }
  return stored->id;
}

}  // namespace

const std::vector<std::string>& STATES() {
  static const std::vector<std::string> v = {"requested", "promised", "done", "dead"};
  return v;
}
const std::vector<std::string>& TAU_BASES() { return promises::DUE_BASES(); }

// Whatever is not open, renegotiated or kept ends as dead, so rejected, broken, superseded, empty
// and unrecognised statuses all close the obligation.
std::string _PROMISE_STATE(const std::string& status) {
  if (status == "open" || status == "renegotiated") return "promised";
  if (status == "kept") return "done";
  return "dead";
}

// The lenient reader for stored values: null, other types and unreadable text give no deadline
// instead of an error, and a time without an offset is accepted.
std::optional<util::Instant> _stored_tau(const ordered_json& value) {
  if (!value.is_string()) return std::nullopt;
  return util::parse_iso_instant(value.get<std::string>(), true);
}

util::Instant _parse_tau(const std::string& value) {
  // The ending is checked before the parse, so 2026-03-01T10:00:00+01:00 is refused although it
  // names an exact instant. The length test comes first because size() - 6 would wrap around on
  // shorter text.
  const bool zero_offset = value.size() > 1 && (value.back() == 'Z' || (value.size() > 6 &&
                                                (value.compare(value.size() - 6, 6, "+00:00") == 0 ||
                                                 value.compare(value.size() - 6, 6, "-00:00") == 0)));
  auto t = zero_offset ? util::parse_iso_instant(value, false) : std::nullopt;
  if (!t) throw util::ValueError("tau must be an aware UTC ISO8601 string");
  return *t;
}

// Adds an obligation by hand and returns its id. State, basis and deadline are checked before the
// transaction begins, so a bad value throws with no row written.
std::int64_t open(Db& con, const util::Clock& clock, const OpenArgs& a) {
  if (!one_of(a.state, STATES())) throw util::ValueError("state must be one of (" + joined(STATES()) + ")");
  if (!one_of(a.tau_basis, TAU_BASES()))
    throw util::ValueError("tau_basis must be one of (" + joined(TAU_BASES()) + ")");
  if (a.tau) _parse_tau(*a.tau);
  const std::string role = promises::normalise_temporal_role(a.temporal_role);
  // The scrubbed text is what gets stored, not the caller's original wording.
  const std::string what = privacy::scrub(con, a.what, false);
  const std::string now = util::iso_utc(clock.now());
  // Without evidence the column gets the text of an empty array, which decoded reads back as an
  // empty list.
  ordered_json ev = ordered_json::array();
  if (a.evidence)
    for (const auto& e : *a.evidence) ev.push_back(e);
  const bool with_role = view_has(con, "temporal_role");
  // The immediate transaction takes the write lock before next_id runs, so two writers cannot both
  // pick the same id. If the caller already has a transaction open, this joins it, and the commit
  // below ends that one as well.
  if (!con.in_transaction()) con.begin_immediate();
  const std::int64_t id = next_id(con);
  // The order must follow the column list in the statement below. The two empty strings for kappa
  // and phi are literals there and have no parameter, and temporal_role comes last because it is
  // appended only when the view has it.
  std::vector<store::Param> params = {id, a.debtor, a.creditor, what, a.source, a.state, a.opened_by, a.tau,
                                      a.tau_basis, a.confidence, util::compact_json(ev), a.user_confirmed ? 1 : 0,
                                      now, now};
  std::string sql =
      "INSERT INTO obligations(id, debtor, creditor, what, source, state, opened_by, tau, tau_basis, kappa, phi, "
      "confidence, evidence, user_confirmed, created_at, updated_at";
  if (with_role) {
    sql += ", temporal_role) VALUES (?,?,?,?,?,?,?,?,?,'','',?,?,?,?,?,?)";
    params.push_back(role);
  } else {
    sql += ") VALUES (?,?,?,?,?,?,?,?,?,'','',?,?,?,?,?)";
  }
  con.exec(sql, params);
  con.commit();
  return id;
}

// Ends an obligation as done or dead; other states throw before anything is written. An omitted
// closed_by overwrites the column with null, and an id that matches no row changes nothing and
// raises no error here. Pass commit as false to make it part of a larger transaction.
void close(Db& con, const util::Clock& clock, std::int64_t id, const std::string& state,
           const std::optional<std::string>& closed_by, bool commit) {
  if (state != "done" && state != "dead") throw util::ValueError("state must be 'done' or 'dead'");
  con.exec("UPDATE obligations SET state = ?, closed_by = ?, updated_at = ? WHERE id = ?",
           {state, closed_by, util::iso_utc(clock.now()), id});
  if (commit) con.commit();
}

Record record_of(const store::Row& row) { return decoded(row); }

std::optional<Record> get(Db& con, std::int64_t id) {
  auto row = con.query_one("SELECT * FROM obligations WHERE id = ?", {id});
  if (!row) return std::nullopt;
  return decoded(*row);
}

// The query narrows by state only; the time test runs on parsed instants because stored texts may
// spell the same moment differently, for example with Z or +00:00. A deadline equal to now is not
// yet overdue here, though enqueue_deadline_crossings already counts it as crossed.
std::vector<Record> overdue(Db& con, util::Instant now) {
  std::vector<std::pair<util::Instant, Record>> found;
  for (const auto& row : con.query("SELECT * FROM obligations WHERE state IN ('requested', 'promised') AND tau IS NOT NULL")) {
    Record r = decoded(row);
    auto t = _stored_tau(r.value("tau", ordered_json()));
    if (t && *t < now) found.emplace_back(*t, std::move(r));
  }
  // Earliest deadline first, with equal deadlines ordered by id so that the result is stable.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.value("id", 0LL) < b.second.value("id", 0LL);
  });
  std::vector<Record> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// Lists both debts and claims of the alias, closed ones included. Live rows come first, and within
// each group dated rows precede undated ones, because tau IS NULL sorts as 0 for a row that has a
// deadline.
std::vector<Record> for_person(Db& con, const std::string& alias) {
  std::vector<Record> out;
  for (const auto& row : con.query(
           "SELECT * FROM obligations WHERE debtor = ? OR creditor = ? ORDER BY "
           "CASE WHEN state IN ('requested', 'promised') THEN 0 ELSE 1 END, tau IS NULL, tau, id",
           {alias, alias}))
    out.push_back(decoded(row));
  return out;
}

ordered_json SyncCounts::json() const { return ordered_json{{"new", created}, {"updated", updated}}; }

SyncCounts sync_from_promises(Db& con, const util::Clock& clock) {
  SyncCounts counts;
  // Starts empty and is shared by all rows of the pass, so sync_row reads the highest id at most
  // once. Going by promise id gives new obligations ascending ids in the same order.
  std::optional<std::int64_t> next;
  for (const auto& row : con.query("SELECT * FROM promises ORDER BY id")) {
    sync_row(con, clock, promises::record_of(row), counts, &next);
  }
  con.commit();
  return counts;
}

std::optional<std::int64_t> sync_promise_row(Db& con, const util::Clock& clock, const Record& promise,
                                             SyncCounts& counts) {
  return sync_row(con, clock, promise, counts, nullptr);
}

std::optional<std::int64_t> obligation_for_promise(Db& con, std::int64_t promise_id) {
  // This text must match, byte for byte, what sync_row writes: promise 12 is looked up as
  // ["promise:12"].
  auto s = by_evidence(con, "[\"promise:" + std::to_string(promise_id) + "\"]");
  if (!s) return std::nullopt;
  return s->id;
}

std::string temporal_role_of(const Record& record) { return promises::temporal_role_of(record); }

// Builds the text in three steps: who is involved, the day it is due, and how it ended. The
// wording of the obligation itself is never read.
std::string label_fold(const Record& r, const std::string& zone) {
  const std::string debtor = text_of(r, "debtor"), creditor = text_of(r, "creditor"), state = text_of(r, "state");
  const bool confirmed = r.contains("user_confirmed") && r["user_confirmed"].is_number() &&
                         r["user_confirmed"].get<double>() != 0;
  const bool owner_debtor = debtor == OWNER;
  // Folding the case lets Me or YOU count as a pronoun. When the owner is the debtor, such a
  // creditor names nobody, and neither does an empty one or the owner.
  const std::string folded = privacy::casefold(creditor);
  bool unknown = owner_debtor && (folded.empty() || folded == "i" || folded == "me" || folded == "you" ||
                                  folded == "owner");
  // A promise to oneself is accepted as meant once the user has confirmed it, and then reads
  // "something promised to owner".
  if (unknown && creditor == OWNER && confirmed) unknown = false;
  std::string label;
  if (state == "requested") {
    // The empty check is needed besides unknown, since unknown is only set when the owner is the
    // debtor.
    label = creditor.empty() || unknown ? "something requested without a named requester"
                                        : "something requested by " + creditor;
  } else if (owner_debtor) {
    label = unknown ? "something promised without a named recipient" : "something promised to " + creditor;
  } else {
    label = "something promised by " + debtor;
  }
  if (auto t = _stored_tau(r.value("tau", ordered_json()))) {
    // A deadline is the exclusive end of its day: a promise due on the 17th
    // is stored as the midnight that begins the 18th. Its day is the local
    // date of one second before, as `promise list` shows it.
    const auto local = util::to_local(*t - std::chrono::seconds(1), zone);
    // Rounding down to whole days turns the local wall time into its calendar date.
    const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(local.wall)};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02u %s", static_cast<unsigned>(ymd.day()),
                  MONTHS[static_cast<unsigned>(ymd.month()) - 1]);
    label += ", due " + std::string(buf);
  }
  if (state == "done") label += ", done";
  if (state == "dead") label += ", dropped";
  return label;
}

// Applies only to obligations without a deadline; a filled tau ends the check, even one that
// cannot be parsed.
std::optional<std::string> planning_staleness(const Record& r, const util::Clock& clock) {
  auto tau = r.find("tau");
  if (tau != r.end() && !tau->is_null() && !(tau->is_string() && tau->get<std::string>().empty())) return std::nullopt;
  std::string changed = text_of(r, "updated_at");
  if (changed.empty()) changed = text_of(r, "created_at");
  auto at = changed.empty() ? std::nullopt : util::parse_iso_instant(changed, true);
  // Exactly 168 hours since the last change still counts as fresh, and one second more is stale. A
  // missing or unreadable timestamp is stale too, as it proves no recent evidence.
  if (!at || clock.now() - *at > std::chrono::hours(24 * UNDATED_PLANNING_FRESHNESS_DAYS)) return STALE_TEXT;
  return std::nullopt;
}

// Lists live obligations around the owner in the shape of promise records. With refresh it first
// projects the owner and the obligations into the graph and commits; without it nothing is
// written, and a graph with no owner node gives an empty list.
std::vector<Record> for_context(Db& con, const ordered_json& cfg, const util::Clock& clock,
                                const ContextOptions& options) {
  std::optional<std::int64_t> owner_id;
  if (options.refresh) {
    projectors::Tally tally;
    owner_id = projectors::project_owner(con, clock, tally);
    projectors::project_obligations(con, cfg, clock, tally, *owner_id);
    con.commit();
  } else {
    owner_id = con.scalar_int("SELECT id FROM graph_nodes WHERE type = 'person' AND node_key = 'owner'");
    if (!owner_id) return {};
  }
  // One hop over owes and owed_to either way from the owner, at most 40 facts.
  const auto rows = con.query(
      "SELECT n.id AS node_id, n.node_key, n.props, n.user_confirmed, n.confidence, n.evidence, n.created_at "
      "FROM graph_edges e JOIN graph_nodes n ON n.id = CASE WHEN e.src_id = ? THEN e.dst_id ELSE e.src_id END "
      "WHERE (e.src_id = ? OR e.dst_id = ?) AND e.type IN ('owes', 'owed_to') AND e.status = 'active' "
      "AND n.type = 'obligation' AND n.status = 'active' ORDER BY e.id LIMIT 40",
      {*owner_id, *owner_id, *owner_id});
  std::vector<Record> out;
  // An obligation can be joined to the owner by more than one edge, for instance as debtor and
  // creditor at once, so each node is taken only once.
  std::vector<std::int64_t> seen;
  for (const auto& row : rows) {
    const std::int64_t nid = row.get_int("node_id");
    if (std::find(seen.begin(), seen.end(), nid) != seen.end()) continue;
    seen.push_back(nid);
    ordered_json props = ordered_json::parse(row.get_text("props"), nullptr, false);
    if (props.is_discarded() || !props.is_object()) continue;
    const ordered_json model = props.value("_model", ordered_json::object());
    // A value at the top level of props takes precedence over the one in _model, even when it is
    // null.
    auto prop = [&](const char* k) {
      if (props.contains(k)) return props[k];
      return model.value(k, ordered_json());
    };
    const std::string state = prop("state").is_string() ? prop("state").get<std::string>() : "";
    if (state != "requested" && state != "promised") continue;
    const int confirmed = static_cast<int>(row.get_int("user_confirmed"));
    if (options.confirmed_only && !confirmed) continue;
    const std::string key = row.get_text("node_key");
    const std::string creditor = prop("creditor").is_string() ? prop("creditor").get<std::string>() : "";
    const std::string debtor = prop("debtor").is_string() ? prop("debtor").get<std::string>() : "";
    Record rec = Record::object();
    const auto colon = key.find(':');
    // The id is the number after the colon, so obligation:12 gives 12; a key without a colon is
    // kept as text.
    rec["id"] = colon == std::string::npos ? ordered_json(key) : ordered_json(std::stoll(key.substr(colon + 1)));
    rec["ref"] = key;
    // The other party, whichever end it is on; the direction field below tells which way the debt
    // runs.
    rec["made_to"] = creditor == OWNER ? debtor : creditor;
    // When tier0 is an object its wording is used, and if it has none the result is null, with no
    // fallback to the model.
    ordered_json what = props.contains("tier0") && props["tier0"].is_object() ? props["tier0"].value("what", ordered_json())
                                                                             : model.value("what", ordered_json());
    rec["what"] = what;
    rec["due_by"] = prop("tau");
    rec["made_on"] = row.get_text("created_at");
    rec["source"] = prop("source");
    rec["user_confirmed"] = confirmed;
    rec["confidence"] = row.get_double("confidence");
    rec["provenance"] = row.get_text("evidence");
    rec["direction"] = creditor == OWNER ? promises::OTHER_TO_OWNER : promises::OWNER_TO_OTHER;
    // Requested and promised both appear as open, since these records use the vocabulary of
    // promises.
    rec["status"] = "open";
    rec["graph_node_id"] = nid;
    out.push_back(std::move(rec));
  }
  // Confirmed rows come first, then dated before undated, then by deadline text and finally by
  // made_on. Trimming happens after this sort, so the limit drops the rows ranked lowest.
  std::stable_sort(out.begin(), out.end(), [](const Record& a, const Record& b) {
    const int ca = a["user_confirmed"].get<int>(), cb = b["user_confirmed"].get<int>();
    if (ca != cb) return ca > cb;
    const bool da = a["due_by"].is_string(), db = b["due_by"].is_string();
    if (da != db) return da;
    if (da && a["due_by"] != b["due_by"]) return a["due_by"].get<std::string>() < b["due_by"].get<std::string>();
    return a["made_on"].get<std::string>() < b["made_on"].get<std::string>();
  });
  // A zero or negative limit gives an empty list.
  if (static_cast<int>(out.size()) > options.limit) out.resize(static_cast<std::size_t>(std::max(0, options.limit)));
  return out;
}

// Records each live, confirmed obligation whose deadline has arrived and returns how many
// crossings are new, so a repeated run returns 0.
long long enqueue_deadline_crossings(Db& con, const util::Clock& clock) {
  const std::string now_text = util::iso_utc(clock.now());
  // Reading the formatted text back gives the comparison the same precision as the crossed_at
  // value that is stored.
  const util::Instant now = *util::parse_iso_utc(now_text);
  store::ImmediateTx tx(con);
  // Confirmation is required both in the model and on the node, the node must be active, and its
  // key must agree with the model's id.
  const auto rows = con.query(
      "SELECT n.id AS node_id, CAST(json_extract(n.props, '$._model.id') AS INTEGER) AS obligation_id, "
      "json_extract(n.props, '$._model.tau') AS tau FROM graph_nodes n "
      "WHERE n.type = 'obligation' AND json_extract(n.props, '$._model.collection') = 'obligations' "
      "AND n.node_key = 'obligation:' || json_extract(n.props, '$._model.id') "
      "AND json_extract(n.props, '$._model.state') IN ('requested', 'promised') "
      "AND json_extract(n.props, '$._model.tau') IS NOT NULL "
      "AND json_extract(n.props, '$._model.user_confirmed') = 1 "
      "AND n.status = 'active' AND n.user_confirmed = 1 ORDER BY obligation_id");
  long long count = 0;
  for (const auto& row : rows) {
    auto tau = _stored_tau(row.opt_text("tau") ? ordered_json(*row.opt_text("tau")) : ordered_json());
    if (!tau || *tau > now) continue;
    // The deadline is rewritten in one format first, so two spellings of the same instant hit the
    // same key. A moved deadline makes a new key and can cross again.
    const auto inserted = con.exec(
        "INSERT INTO obligation_deadline_crossings(obligation_id, tau, node_id, crossed_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(obligation_id, tau) DO NOTHING",
        {row.get_int("obligation_id"), util::iso_utc(*tau), row.get_int("node_id"), now_text});
    // Stopping here on a known crossing keeps later runs from clearing the outcome already noted
    // for that node.
    if (inserted == 0) continue;
    // There is one change row per node, so a new crossing replaces the earlier reason and clears
    // considered_at and outcome.
    con.exec(
        "INSERT INTO graph_changes(node_id, at, reason) VALUES (?, ?, 'obligation_deadline_crossed') "
        "ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, reason = excluded.reason, considered_at = NULL, "
        "outcome = NULL",
        {row.get_int("node_id"), now_text});
    ++count;
  }
  tx.commit();
  return count;
}

}  // namespace kavio::commitments::obligations
