/*
 * Prepared work is tied here to the rows it was built from, and retryable failures while preparing
 * it are counted. _basis hashes the rows a case rests on, basis_text gives the form that is
 * stored, and basis_current later re-reads the case, its feed entry and those rows and hashes them
 * again. CurrentnessBatch runs the same test for many drafts with a cached work gate. On the
 * failure side, each retryable failure adds an agent step, and _availability_receipts counts those
 * steps to choose between a retry and a block. Case writes carry PB_GUARD, so they land only while
 * the captured attempt still holds the case.
 */
#include "preparation/basis.hpp"


#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <typeinfo>

#include "graph/feed.hpp"
#include "graph/nodes.hpp"
#include "graph/validity.hpp"
#include "llm/transport_errors.hpp"
#include "net/http_client.hpp"
#include "responsibility/local_message_context.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/seams.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/normalise.hpp"
#include "work/work_scheme.hpp"

namespace kavio::preparation {

using nlohmann::ordered_json;
using store::Db;
using store::Row;

namespace {

// Built on first use, so a set_default_care call during static initialisation does not depend on
// the order of translation units. It returns a mutable reference because the setter replaces the
// object in place.
CareContext& pb_default_care() {
  static CareContext care;
  return care;
}

HandoffHooks& pb_handoff_hooks() {
  static HandoffHooks hooks;
  return hooks;
}

// A table name cannot be bound as a parameter, hence one fixed statement per table. An unknown
// table gives the same empty result as a missing row. SELECT * puts every column into the
// fingerprint, so adding a column to a table changes the fingerprint of its existing rows and
// makes stored bases that name them not current.
std::optional<Row> pb_row(Db& con, const std::string& table, std::int64_t id) {
  if (table == "graph_nodes") return con.query_one("SELECT * FROM graph_nodes WHERE id = ?", {id});
  if (table == "graph_edges") return con.query_one("SELECT * FROM graph_edges WHERE id = ?", {id});
  if (table == "messages") return con.query_one("SELECT * FROM messages WHERE id = ?", {id});
  return std::nullopt;
}

// The message references of the case evidence's local message context.
std::vector<std::string> pb_context_message_refs(Db& con, const ordered_json& case_record) {
  return local_message_context::message_item_refs(con, util::text_list(case_record.value("evidence", ordered_json())));
}

// No end, or an empty one, counts as still open, while an end that cannot be parsed counts as
// past. The comparison is strict: a window ending at 12:00 is already closed when the clock reads
// exactly 12:00.
bool pb_future(const std::optional<std::string>& until, const util::Clock& clock) {
  if (!until || until->empty()) return true;
  const auto t = graph::parse_window_time(until);
  return t && *t > clock.now();
}

// Rethrowing is how the type behind an exception_ptr is reached, and the catch-all keeps any other
// type from escaping. The pointer must not be null; the caller has already passed it through
// is_retryable_availability, which refuses null.
std::optional<int> pb_status_code(const std::exception_ptr& exc) {
  try {
    std::rethrow_exception(exc);
  } catch (const llm::HttpStatusError& e) {
    return e.status();
  } catch (...) {
  }
  return std::nullopt;
}

std::string pb_live_state(Db& con, std::int64_t case_id) {
  return con.scalar_text("SELECT state FROM responsibilities WHERE id = ?", {case_id}).value_or("waiting_evidence");
}

// The guard on the captured attempt, as SQL and its values.
const char* const PB_GUARD =
    " WHERE id = ? AND state = 'working' AND attempt_count = ? AND action_id IS NULL AND source_node_id = ?"
    " AND source_changed_at = ? AND source_revision = ?";
// The values follow the five placeholders of PB_GUARD in order, so the two must be changed
// together, and callers append them after their own SET values. A missing revision becomes 1, the
// same default the other checks here use for a captured case.
std::vector<store::Param> pb_guard_params(const ordered_json& captured) {
  return {util::optional_int(captured, "id").value_or(0), util::optional_int(captured, "attempt_count").value_or(0),
          util::optional_int(captured, "source_node_id").value_or(0), util::text_of(captured, "source_changed_at"),
          util::optional_int(captured, "source_revision").value_or(1)};
}

std::string pb_result_text(const ordered_json& result) {
  return util::json_text(result, util::JsonForm::Readable, util::NonAscii::Keep);
}

// Step 4 of the failure record: the live case is still the captured attempt.
bool pb_same_attempt(Db& con, const ordered_json& captured, bool check_feed, bool shared) {
  const auto id = util::optional_int(captured, "id").value_or(0);
  const auto live = responsibility::get(con, id);
  if (!live || !live->is_object()) return false;
  const ordered_json& c = *live;
  // The operation is compared here although PB_GUARD leaves it out. A missing revision counts as 1
  // on both sides, so a case without one still matches its own capture.
  if (util::text_of(c, "state") != "working" || util::text_of(c, "operation") != util::text_of(captured, "operation") ||
      util::optional_int(c, "attempt_count") != util::optional_int(captured, "attempt_count") ||
      util::optional_int(c, "source_node_id") != util::optional_int(captured, "source_node_id") ||
      util::text_of(c, "source_changed_at") != util::text_of(captured, "source_changed_at") ||
      util::optional_int(c, "source_revision").value_or(1) != util::optional_int(captured, "source_revision").value_or(1))
    return false;
  if (c.contains("action_id") && !c["action_id"].is_null()) return false;
  // Once a result is saved or a reply chosen, a late failure must not overwrite it with a retry or
  // a block.
  if (has_published_or_selected_receipt(c)) return false;
  const std::int64_t node = util::optional_int(captured, "source_node_id").value_or(0);
  if (con.scalar_text("SELECT status FROM graph_nodes WHERE id = ?", {node}).value_or("") != "active") return false;
  const auto feed = con.query_one("SELECT at, revision, considered_at FROM graph_changes WHERE node_id = ?", {node});
  if (!feed) return false;
  // The case row alone is not enough: the feed can already hold a newer change that the case has
  // not picked up. A feed entry without a revision reads as 0 and so does not match a captured
  // default of 1.
  if (feed->opt_text("at").value_or("") != util::text_of(captured, "source_changed_at") ||
      feed->opt_int("revision").value_or(0) != util::optional_int(captured, "source_revision").value_or(1))
    return false;
  // An entry with considered_at set has already been dealt with, so there is nothing left to retry
  // through the feed. A shared work item carries its own claim and skips this test, as does the
  // exhaustion path, which passes check_feed as false.
  if (check_feed && !shared && feed->opt_text("considered_at")) return false;
  return true;
}

}  // namespace

// The whole context is replaced, so members left unset in the new one become unset for everybody.
// A CurrentnessBatch built earlier keeps the copy it took.
void set_default_care(CareContext care) { pb_default_care() = std::move(care); }
KAVIO_SEAM("preparation.default_care.can_work", pb_default_care().can_work);
KAVIO_SEAM("preparation.default_care.shared_work_gate", pb_default_care().shared_work_gate);
KAVIO_SEAM("preparation.default_care.preserves_source", pb_default_care().preserves_source);
KAVIO_SEAM("preparation.default_care.meeting_brief_current", pb_default_care().meeting_brief_current);
KAVIO_SEAM("preparation.default_care.handoff_current", pb_default_care().handoff_current);

void set_handoff_hooks(HandoffHooks hooks) { pb_handoff_hooks() = std::move(hooks); }
KAVIO_SEAM("preparation.handoff_hooks.current", pb_handoff_hooks().current);
KAVIO_SEAM("preparation.handoff_hooks.hydrate", pb_handoff_hooks().hydrate);

// basis_current does not call this directly; it asks the CareContext member of the same name,
// whose signature this function matches.
bool handoff_current(Db& con, const util::Clock& clock, const ordered_json& receipt, std::int64_t case_id) {
  const HandoffHooks& hooks = pb_handoff_hooks();
  return hooks.current && hooks.current(con, clock, receipt, case_id);
}

std::optional<HandoffEvidence> hydrate_handoff(Db& con, const ordered_json& cfg, const util::Clock& clock,
                                               const ordered_json& receipt, std::int64_t case_id) {
  const HandoffHooks& hooks = pb_handoff_hooks();
  if (!hooks.hydrate) return std::nullopt;
  return hooks.hydrate(con, cfg, clock, receipt, case_id);
}

// ---- fingerprints and the basis ----

std::string _fingerprint(const std::optional<ordered_json>& row, bool semantic) {
  // A missing row is hashed as JSON null, so it still gets a fingerprint, though basis_current
  // refuses any key whose row is absent. The is_object test matters because erase by key throws on
  // a null value.
  ordered_json v = row ? *row : ordered_json();
  if (semantic && v.is_object()) v.erase("updated_at");
  const std::string digest = util::sha256_hex(util::json_text(util::sorted_keys(v)));
  return semantic ? "semantic:" + digest : digest;
}

// The same text as the JSON form above (keys sorted, readable separators,
// non-ASCII escaped), written straight from the row: a basis fingerprints
// every row it names, and the object copies cost more than the digest.
std::string _fingerprint(const std::optional<Row>& row, bool semantic) {
  // The JSON overload handles the empty case, so both overloads give the same digest for a missing
  // row.
  if (!row) return _fingerprint(std::optional<ordered_json>(), semantic);
  const auto& names = row->names();
  // Indexes are sorted instead of the columns, which leaves the row untouched. The sort has to be
  // stable so that repeated names stay in column order.
  std::vector<std::size_t> order(row->size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorted by name; of a repeated name the last value counts, as in row_json.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  std::string text = "{";
  bool first = true;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t i = order[k];
    // Of a run of equal names only the last is written. With columns b, a, a the order is 1, 2, 0:
    // index 1 is skipped because index 2 has the same name, then a is written from index 2 and b
    // from index 0.
    if (k + 1 < order.size() && names[order[k + 1]] == names[i]) continue;
    if (semantic && names[i] == "updated_at") continue;
    // The flag, not k, decides on the comma, because a skipped column at the front would otherwise
    // leave a leading comma and change the digest.
    if (!first) text += ", ";
    first = false;
    util::append_json_string(text, names[i]);
    text += ": ";
    // Each value must come out byte for byte as the JSON form would write it, or the two overloads
    // would disagree on the same row. Whatever is not an integer, a double or text is written as
    // null.
    const store::Value& v = (*row)[i];
    if (const auto* n = std::get_if<std::int64_t>(&v)) text += std::to_string(*n);
    else if (const auto* d = std::get_if<double>(&v)) text += util::float_repr(*d);
    else if (const auto* s = std::get_if<std::string>(&v)) util::append_json_string(text, *s);
    else text += "null";
  }
  text += "}";
  const std::string digest = util::sha256_hex(text);
  return semantic ? "semantic:" + digest : digest;
}

// Sets drop ids that several reads share. A case with source node 7 and one read of nodes 7 and 9
// and edge 3 gives graph_nodes:7, graph_nodes:9 and graph_edges:3. The fingerprints use the
// default semantic form, so a change to updated_at alone does not make the work stale.
ordered_json _basis(Db& con, const ordered_json& case_record, const std::vector<GraphRead>& reads) {
  std::set<std::int64_t> nodes, edges;
  if (auto src = util::optional_int(case_record, "source_node_id")) nodes.insert(*src);
  for (const GraphRead& r : reads) {
    nodes.insert(r.node_ids.begin(), r.node_ids.end());
    edges.insert(r.edge_ids.begin(), r.edge_ids.end());
  }
  ordered_json basis = ordered_json::object();
  for (std::int64_t id : nodes) basis["graph_nodes:" + std::to_string(id)] = _fingerprint(pb_row(con, "graph_nodes", id));
  for (std::int64_t id : edges) basis["graph_edges:" + std::to_string(id)] = _fingerprint(pb_row(con, "graph_edges", id));
  for (const std::string& ref : pb_context_message_refs(con, case_record)) {
    // The key is rebuilt from the parsed number, while basis_current compares stored keys with the
    // raw references. References therefore need the plain messages:N spelling to match. std::stoll
    // throws when no number follows the colon.
    const auto n = std::stoll(ref.substr(ref.find(':') + 1));
    basis["messages:" + std::to_string(n)] = _fingerprint(pb_row(con, "messages", n));
  }
  const ordered_json payload = util::object_field(case_record, "operation_payload");
  // The receipt is stored as it stands, not hashed, because its currentness is decided by the
  // handoff_current member and not by comparing a row.
  if (payload.contains("_assistant_handoff")) basis["assistant_handoff"] = payload["_assistant_handoff"];
  return basis;
}

std::string basis_text(const ordered_json& basis) { return util::json_text(util::sorted_keys(basis)); }

// ---- currentness ----

bool basis_current(Db& con, const Row& draft, const util::Clock& clock, const CareContext* care) {
  return basis_current(con, store::row_json(draft), clock, care);
}

// The checks run from the draft's identity through the work gate, the case and the feed to each
// row in the basis, and the first failure answers false. Nothing is written, so a caller may
// repeat the test just before it acts on the draft.
bool basis_current(Db& con, const ordered_json& draft, const util::Clock& clock, const CareContext* care) {
  const CareContext& cc = care ? *care : pb_default_care();
  const auto node_id = util::optional_int(draft, "source_node_id");
  const auto case_id = util::optional_int(draft, "responsibility_id");
  if (!node_id || !case_id) return false;
  const std::string draft_at = util::text_of(draft, "source_changed_at");
  const std::int64_t draft_rev = util::optional_int(draft, "source_revision").value_or(1);
  // An installed can_work replaces the plain status query, but the node is still required to be
  // active further down.
  if (cc.can_work) {
    if (!cc.can_work(con, clock, *node_id)) return false;
  } else if (con.scalar_text("SELECT status FROM graph_nodes WHERE id = ?", {*node_id}).value_or("") != "active") {
    return false;
  }
  const auto case_record = responsibility::get(con, *case_id);
  if (!case_record || !case_record->is_object()) return false;
  const ordered_json& c = *case_record;
  const ordered_json payload = util::object_field(c, "operation_payload");
  if (payload.contains("meeting_brief") && !(cc.meeting_brief_current && cc.meeting_brief_current(con, clock, c)))
    return false;
  const auto feed = con.query_one("SELECT at, reason, revision FROM graph_changes WHERE node_id = ?", {*node_id});
  // The case has moved to another generation than the draft. The draft survives only an owner
  // instruction whose reconsider step names the draft's own generation. For example, a draft at
  // revision 2 under a case now at revision 3 passes if a step result holds revision 2 and the
  // draft's source_changed_at.
  if (util::text_of(c, "source_changed_at") != draft_at || util::optional_int(c, "source_revision").value_or(1) != draft_rev) {
    if (!feed || feed->opt_text("reason").value_or("") != "owner_instruction") return false;
    bool recorded = false;
    for (const Row& s : con.query("SELECT result FROM agent_steps WHERE responsibility_id = ? AND tool = 'reconsider'"
                                  " ORDER BY seq DESC",
                                  {*case_id})) {
      // Parsing with exceptions off turns bad or empty text into a discarded value, which is not
      // an object, so an unreadable step is passed over.
      const ordered_json r = ordered_json::parse(s.opt_text("result").value_or(""), nullptr, false);
      if (r.is_object() && util::text_of(r, "source_changed_at") == draft_at && util::optional_int(r, "source_revision") == draft_rev) {
        recorded = true;
        break;
      }
    }
    if (!recorded) return false;
  }
  const auto node = graph::get_node(con, *node_id);
  if (!node || node->status != "active") return false;
  if (!feed || feed->opt_text("at").value_or("") != draft_at || feed->opt_int("revision").value_or(0) != draft_rev) {
    const std::string reason = feed ? feed->opt_text("reason").value_or("") : "";
    // These three reasons let the feed generation move without making the draft stale by itself;
    // the row fingerprints below still catch changed content. For other reasons, and when there is
    // no feed entry, preserves_source has to vouch for the draft's exact generation.
    const bool requeue_only =
        reason == "owner_input" || reason == "owner_instruction" || reason == "owner_reopened_thread";
    if (!requeue_only && !(cc.preserves_source && cc.preserves_source(con, *node_id, draft_at, draft_rev)))
      return false;
  }
  const ordered_json basis = ordered_json::parse(util::text_of(draft, "basis"), nullptr, false);
  if (!basis.is_object()) return false;
  // The two sets must be equal, not merely overlap. If the basis holds messages:4 and the context
  // now gives messages:4 and messages:5, the draft is stale even though the row of message 4 is
  // unchanged.
  std::set<std::string> stored_messages, context_messages;
  for (auto it = basis.begin(); it != basis.end(); ++it)
    if (it.key().rfind("messages:", 0) == 0) stored_messages.insert(it.key());
  for (const std::string& ref : pb_context_message_refs(con, c)) context_messages.insert(ref);
  if (stored_messages != context_messages) return false;
  for (auto it = basis.begin(); it != basis.end(); ++it) {
    const std::string& key = it.key();
    // This key has no colon, so it must be handled before the split below, which would reject it.
    if (key == "assistant_handoff") {
      if (!(cc.handoff_current && cc.handoff_current(con, clock, it.value(), *case_id))) return false;
      continue;
    }
    const auto colon = key.find(':');
    if (colon == std::string::npos) return false;
    const std::string table = key.substr(0, colon), number = key.substr(colon + 1);
    if (table != "messages" && table != "graph_edges" && table != "graph_nodes") return false;
    // Eighteen digits always fit in a signed 64-bit integer, whose largest value has nineteen, so
    // std::stoll cannot overflow here. Signs and spaces, which std::stoll would accept, are
    // refused as well.
    if (number.empty() || number.size() > 18 || number.find_first_not_of("0123456789") != std::string::npos)
      return false;
    if (!it.value().is_string()) return false;
    const auto row = pb_row(con, table, std::stoll(number));
    if (!row) return false;
    // A validity window can run out while the row stays the same, which the fingerprint cannot
    // show, so the time is tested separately. Messages are compared by fingerprint only.
    if (table != "messages") {
      if (row->opt_text("status").value_or("") != "active") return false;
      if (!pb_future(row->opt_text("valid_until"), clock)) return false;
    }
    const std::string& stored = it.value().get_ref<const std::string&>();
    // The stored prefix selects the form to recompute, so plain and semantic fingerprints can
    // stand side by side in one basis.
    if (_fingerprint(row, stored.rfind("semantic:", 0) == 0) != stored) return false;
  }
  return true;
}

// The context is copied because current() overwrites its can_work; the caller's object and the
// process default stay as they were. The connection is held by reference and must outlive the
// batch.
CurrentnessBatch::CurrentnessBatch(Db& con, const CareContext* care)
    : con_(con), care_(care ? *care : pb_default_care()) {}

bool CurrentnessBatch::current(const Row& draft, const util::Clock& clock) {
  return current(store::row_json(draft), clock);
}

bool CurrentnessBatch::current(const ordered_json& draft, const util::Clock& clock) {
  if (care_.shared_work_gate) {
    // Another connection's commit moves the data version, this one's writes
    // (rolled back or not) its change count: either makes the gate anew.
    const auto row = con_.query_one("SELECT data_version AS version, total_changes() AS changes FROM pragma_data_version");
    const std::pair<std::int64_t, std::int64_t> generation{row->get_int("version"), row->get_int("changes")};
    // generation_ starts empty, so the first call builds the gate. It is set only after the gate
    // has been built, so if the build throws, the next call tries again instead of keeping an old
    // gate.
    if (!generation_ || *generation_ != generation) {
      care_.can_work = care_.shared_work_gate(con_);
      generation_ = generation;
    }
  }
  // SQLite does not nest BEGIN, and a commit here would end the caller's transaction, so an open
  // one is simply used.
  if (con_.in_transaction()) return basis_current(con_, draft, clock, &care_);
  // A dozen reads per draft: one read transaction, not a lock per statement.
  con_.begin();
  try {
    const bool current = basis_current(con_, draft, clock, &care_);
    con_.commit();
    return current;
  } catch (...) {
    con_.rollback();
    throw;
  }
}

// ---- the availability budget ----

bool is_retryable_availability(const std::exception_ptr& exc) {
  // std::rethrow_exception must not be given a null pointer.
  if (!exc) return false;
  try {
    std::rethrow_exception(exc);
  } catch (const llm::HttpStatusError& e) {
    const int s = e.status();
    // A status outside this list, such as 400 or 401, ends the test here with false, and
    // _record_availability_failure then returns none and writes nothing.
    return s == 408 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504 || s == 529;
  } catch (const privacy::RetryableTransportError&) {
    return true;
  } catch (const net::HttpError& e) {
    const std::string& c = e.error_class();
    return c == "Timeout" || c == "ConnectError" || c == "ResolveError" || c == "TlsError";
  } catch (...) {
  }
  return false;
}

// Only steps of the case's present source generation count, so a new source change starts again
// with a full budget. The attempt number is not compared, which is what lets failures of
// successive attempts add up.
std::vector<ordered_json> _availability_receipts(Db& con, const ordered_json& case_record) {
  std::vector<ordered_json> out;
  const auto id = util::optional_int(case_record, "id");
  if (!id) return out;
  const auto node = util::optional_int(case_record, "source_node_id");
  const std::string at = util::text_of(case_record, "source_changed_at");
  const std::int64_t rev = util::optional_int(case_record, "source_revision").value_or(1);
  for (const Row& s : con.query("SELECT arguments, result FROM agent_steps WHERE responsibility_id = ? AND tool = ?"
                                " ORDER BY seq",
                                {*id, RETRY_STEP})) {
    const ordered_json a = ordered_json::parse(s.opt_text("arguments").value_or(""), nullptr, false);
    const ordered_json r = ordered_json::parse(s.opt_text("result").value_or(""), nullptr, false);
    if (!a.is_object() || !r.is_object()) continue;
    // A step without a revision reads as -1, so it is not taken for revision 1, the default of the
    // case itself.
    if (util::optional_int(a, "source_node_id") != node || util::text_of(a, "source_changed_at") != at ||
        util::optional_int(a, "source_revision").value_or(-1) != rev)
      continue;
    out.push_back(r);
  }
  return out;
}

bool has_published_or_selected_receipt(const ordered_json& case_record) {
  const ordered_json result = util::object_field(case_record, "result");
  if (result.empty()) return false;
  const std::string receipt = util::text_of(result, "receipt");
  if (receipt == "artifact_saved" || receipt == "reply_options_saved") return true;
  auto sel = result.find("reply_selection");
  return sel != result.end() && util::truthy(*sel);
}

// The guard requires the working state, so once the case has been moved out of it, a second call
// with the same capture changes nothing and returns the live state. A returned state equal to the
// one asked for therefore does not prove that this call wrote it.
std::string _transition_captured(Db& con, const util::Clock& clock, const ordered_json& captured,
                                 const std::string& state, const ordered_json& result) {
  const std::int64_t id = util::optional_int(captured, "id").value_or(0);
  con.commit();
  // The immediate form takes SQLite's write lock at once, so no other writer can come between the
  // guard test and the commit.
  con.begin_immediate();
  try {
    std::vector<store::Param> p = {state, util::iso_utc(clock.now()), pb_result_text(result)};
    for (auto& g : pb_guard_params(captured)) p.push_back(g);
    con.exec(std::string("UPDATE responsibilities SET state = ?, updated_at = ?, next_wakeup = NULL, result = ?") +
                 PB_GUARD,
             p);
    if (con.changes() > 0) {
      con.commit();
      return state;
    }
    con.rollback();
  } catch (...) {
    con.rollback();
    throw;
  }
  return pb_live_state(con, id);
}

// With a budget of three, two recorded failures return none and the caller may go on; three block
// the case if the attempt still holds it. The count is read before the transaction, but the
// attempt is checked again inside it. The feed entry is left unchanged.
std::optional<std::string> _exhaust_if_budget_spent(Db& con, const util::Clock& clock, const ordered_json& captured) {
  if (_availability_receipts(con, captured).size() < static_cast<std::size_t>(AVAILABILITY_BUDGET)) return std::nullopt;
  const std::int64_t id = util::optional_int(captured, "id").value_or(0);
  con.commit();
  con.begin_immediate();
  try {
    if (pb_same_attempt(con, captured, false, false)) {
      const ordered_json result = {{"reason", "preparation_retry_exhausted"},
                                   {"phase", "availability_budget"},
                                   {"failure_number", AVAILABILITY_BUDGET},
                                   {"outcome", "preparation_unavailable"}};
      std::vector<store::Param> p = {util::iso_utc(clock.now()), pb_result_text(result)};
      for (auto& g : pb_guard_params(captured)) p.push_back(g);
      con.exec(
          std::string("UPDATE responsibilities SET state = 'blocked', updated_at = ?, next_wakeup = NULL, result = ?") +
              PB_GUARD,
          p);
      if (con.changes() > 0) {
        con.commit();
        return std::string("blocked");
      }
    }
    con.rollback();
  } catch (...) {
    con.rollback();
    throw;
  }
  return pb_live_state(con, id);
}

// The feed retry, the recorded step and the case update belong to one transaction, so nothing
// called between its start and the commit may end it. The validator also runs with the write lock
// held and should be quick.
std::optional<std::string> _record_availability_failure(Db& con, const util::Clock& clock, const ordered_json& captured,
                                                        const std::string& phase, const std::exception_ptr& exc,
                                                        const std::function<bool()>& validator) {
  if (!is_retryable_availability(exc)) return std::nullopt;
  const std::int64_t id = util::optional_int(captured, "id").value_or(0);
  const std::int64_t node = util::optional_int(captured, "source_node_id").value_or(0);
  const std::string at = util::text_of(captured, "source_changed_at");
  const std::int64_t rev = util::optional_int(captured, "source_revision").value_or(1);
  // One reading of the clock serves the case update, the shared retry time and the closing of the
  // feed entry, so they agree.
  const util::Instant now = clock.now();
  con.commit();
  con.begin_immediate();
  // The rollback must come before the read. After the case update, the open transaction would show
  // the new state, such as blocked, although it is about to be undone.
  auto give_up = [&] {
    con.rollback();
    return std::optional<std::string>(pb_live_state(con, id));
  };
  try {
    // 3. A document work item holding this attempt shares the claim.
    bool shared = false;
    if (con.has_table("work_items")) {
      const auto attempt = work::current_attempt_id(con);
      // For case 12 this looks for a running item with the reference responsibility:12 whose lease
      // token is the current attempt, and the work claim must still be valid. When it holds, the
      // item carries the retry and the feed entry is left alone.
      shared = attempt &&
               con.scalar_int("SELECT 1 FROM work_items WHERE kind = 'responsibility_prepare' AND source_ref = ?"
                              " AND state = 'running' AND lease_token = ? LIMIT 1",
                              {"responsibility:" + std::to_string(id), *attempt})
                   .has_value() &&
               work::current_valid(con, clock);
    }
    if (!pb_same_attempt(con, captured, true, shared)) return give_up();
    if (validator && !validator()) return give_up();
    const ordered_json payload = util::object_field(captured, "operation_payload");
    const auto target = util::optional_int(payload, "target_draft_id");
    // Another open draft means the case already has work to show. The target is bound twice: when
    // it is null any open draft counts, otherwise the draft being revised is left out.
    if (con.scalar_int("SELECT 1 FROM prepared_drafts WHERE responsibility_id = ? AND disposition = 'draft'"
                       " AND (? IS NULL OR id <> ?) LIMIT 1",
                       {id, target, target})
            .has_value())
      return give_up();
    // The failure being recorded is included. No earlier receipts gives number 1 and a minimum
    // wait of one minute, one gives number 2 and five minutes, and two give number 3, which
    // blocks. Counting under the write lock keeps two writers from taking the same number.
    const int number = static_cast<int>(_availability_receipts(con, captured).size()) + 1;
    const bool exhausted = number >= AVAILABILITY_BUDGET;
    std::optional<std::string> retry_after;
    if (!exhausted) {
      const int minimum = number == 1 ? 1 : 5;
      if (shared) {
        retry_after = util::iso_utc(now + std::chrono::minutes(minimum));
      } else {
        // The shared path uses the minimum as its exact delay, while here retry_change returns the
        // time. An empty answer means no retry was set, so the failure is not recorded either.
        retry_after = graph::retry_change(con, clock, node, at, rev, RETRY_REASON, minimum, false);
        if (!retry_after) return give_up();
      }
    }
    const ordered_json result_step = {{"classification", "retryable_availability"},
                                      {"failure_number", number},
                                      {"error_type", util::class_name(exc)},
                                      {"status_code", pb_status_code(exc) ? ordered_json(*pb_status_code(exc)) : ordered_json()},
                                      {"retry_after", retry_after ? ordered_json(*retry_after) : ordered_json()},
                                      {"exhausted", exhausted}};
    // These source fields are what _availability_receipts matches on. Without them the count would
    // not grow, and the case would be retried without end.
    responsibility::record_step(con, clock, id, RETRY_STEP,
                                ordered_json{{"phase", phase},
                                             {"source_node_id", node},
                                             {"source_changed_at", at},
                                             {"source_revision", rev},
                                             {"attempt_count", util::optional_int(captured, "attempt_count").value_or(0)}},
                                result_step, false);
    const std::string state = exhausted ? "blocked" : "pending";
    const ordered_json result = {{"reason", exhausted ? "preparation_retry_exhausted" : "preparation_retry_pending"},
                                 {"phase", phase},
                                 {"failure_number", number},
                                 {"outcome", "preparation_unavailable"}};
    // An exhausted case has an empty retry_after, which clears next_wakeup.
    std::vector<store::Param> p = {state, util::iso_utc(now), retry_after, pb_result_text(result)};
    for (auto& g : pb_guard_params(captured)) p.push_back(g);
    con.exec(std::string("UPDATE responsibilities SET state = ?, updated_at = ?, next_wakeup = ?, result = ?") +
                 PB_GUARD,
             p);
    if (con.changes() == 0) return give_up();
    // The final failure also closes the feed entry for this generation. Under a shared claim the
    // entry may already be considered; the update would then match no row, and the give-up below
    // would undo the block.
    if (exhausted && !shared) {
      con.exec(
          "UPDATE graph_changes SET considered_at = ?, outcome = 'responsibility:blocked', retry_count = 0,"
          " retry_after = NULL, retry_reason = NULL WHERE node_id = ? AND at = ? AND revision = ?"
          " AND considered_at IS NULL",
          {util::iso_utc(now), node, at, rev});
      // If the entry moved on or was already considered, the step and the blocked state are rolled
      // back too, so the case and the feed do not disagree.
      if (con.changes() == 0) return give_up();
    }
    con.commit();
    return state;
  } catch (...) {
    con.rollback();
    throw;
  }
}

}  // namespace kavio::preparation
