/*
 * Decides which graph nodes lose their standing because of the mail behind them, and applies that
 * decision. plan loads the mail verdicts and reference maps once, asks reason_for about each
 * selected node, and turns the answer into a retirement or a restoration. reconcile runs plan,
 * writes the new statuses and markers in one transaction, then calls the hooks for the retired
 * nodes. The _admission marker links one run to the next: a retirement writes it, and a later run
 * reads it to learn which status to give back.
 */
#include "graph/admission.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "graph/rows.hpp"
#include "graph/project.hpp"
#include "intake/admission.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/refs.hpp"
#include "util/json_values.hpp"

namespace kavio::graph::admission {

using nlohmann::ordered_json;
using store::Db;
namespace source_admission = kavio::intake::admission;

namespace {

// Only a JSON true or a nonzero number counts as set; a string such as "yes", a null or a missing
// key reads as false.
bool truthy_flag(const ordered_json& props, const char* key) {
  auto it = props.find(key);
  if (it == props.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  return false;
}

// Elements of a list that are not strings are skipped, and a value that is neither a string nor a
// list adds nothing.
void add_refs(const ordered_json& value, std::vector<std::string>& refs) {
  if (value.is_string()) {
    refs.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const auto& v : value)
      if (v.is_string()) refs.push_back(v.get<std::string>());
  }
}

// A provenance value (list, JSON text of a list, or one reference) as references.
void add_provenance(const ordered_json& value, std::vector<std::string>& refs) {
  if (value.is_string()) {
    const std::string& t = value.get_ref<const std::string&>();
    // The text is parsed without exceptions, so a plain reference such as "message:4", which is
    // not JSON, falls through and is kept whole, while a text holding a JSON list is spread into
    // its elements.
    auto parsed = ordered_json::parse(t, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_array()) {
      add_refs(parsed, refs);
      return;
    }
  }
  add_refs(value, refs);
}

// "events:42" with the prefix "events:" gives 42; "events:-1" and "events:" give nothing. The
// limit of 18 digits keeps the number below the 64-bit maximum, so stoll cannot overflow.
std::optional<std::int64_t> digits_after(const std::string& ref, std::string_view prefix) {
  if (ref.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const std::string n = ref.substr(prefix.size());
  if (n.empty() || n.size() > 18 || n.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoll(n);
}

// Accepts the id as an integer or as a string of digits. The contains check must come first,
// because operator[] on a const JSON object requires the key to exist.
std::optional<std::int64_t> opened_by(const ordered_json& obj) {
  if (!obj.is_object() || !obj.contains("opened_by")) return std::nullopt;
  const auto& v = obj["opened_by"];
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) return digits_after(v.get<std::string>(), "");
  return std::nullopt;
}

struct Sources {
  std::shared_ptr<const project::MailVerdicts> verdicts;
  std::unordered_map<std::int64_t, std::string> reasoning_refs;            // intake_reasoning id -> source_ref
  std::unordered_map<std::int64_t, std::vector<std::string>> provenance;   // message event id -> refs
};

// Loaded once per plan so that reason_for resolves references from memory instead of querying per
// node. Payloads that do not parse to an object with a provenance key get no entry.
Sources read_sources(Db& con) {
  Sources s;
  s.verdicts = project::mail_verdicts(con);
  if (con.has_table("intake_reasoning"))
    for (const auto& r : con.query("SELECT id, source_ref FROM intake_reasoning"))
      if (auto ref = r.opt_text("source_ref")) s.reasoning_refs.emplace(r.get_int("id"), *ref);
  for (const auto& r : con.query("SELECT id, payload FROM events WHERE source = 'message'")) {
    const auto payload = ordered_json::parse(r.opt_text("payload").value_or(""), nullptr, false);
    if (!payload.is_object() || !payload.contains("provenance")) continue;
    std::vector<std::string> refs;
    add_provenance(payload["provenance"], refs);
    s.provenance.emplace(r.get_int("id"), std::move(refs));
  }
  return s;
}

// Gathers the node's references, reduces them to message ids and tests those ids against the
// verdicts. It also fills message_ids, even when no reason is returned, so that a restoration can
// report them too.
std::optional<std::string> reason_for(const Node& node, const ordered_json& props, const Sources& s,
                                      std::vector<std::int64_t>& message_ids) {
  std::vector<std::string> refs;
  const ordered_json model = props.contains("_model") && props["_model"].is_object() ? props["_model"] : ordered_json();
  if (props.contains("source_ref")) add_refs(props["source_ref"], refs);
  if (model.is_object() && model.contains("source_ref")) add_refs(model["source_ref"], refs);
  const ordered_json evidence = node.evidence();
  std::vector<std::string> listed;
  add_refs(evidence, listed);
  for (const auto& ref : listed) {
    refs.push_back(ref);
    // References are followed one step: with evidence "events:42" and a provenance of "message:7"
    // stored for event 42, both strings end up in refs. The looked-up references are not resolved
    // again, so a chain cannot loop.
    if (auto id = digits_after(ref, "intake_reasoning:")) {
      if (auto it = s.reasoning_refs.find(*id); it != s.reasoning_refs.end()) refs.push_back(it->second);
    } else if (auto eid = digits_after(ref, "events:")) {
      if (auto it = s.provenance.find(*eid); it != s.provenance.end())
        refs.insert(refs.end(), it->second.begin(), it->second.end());
    }
  }
  // An opener named in _model takes precedence over one in the node's own props.
  if (auto opener = opened_by(model) ? opened_by(model) : opened_by(props))
    refs.push_back("message:" + std::to_string(*opener));

  // The set removes duplicate messages and yields the ids in ascending order, which the sorted
  // message_ids of a Transition relies on.
  std::set<std::int64_t> ids;
  for (const auto& ref : refs)
    if (auto id = source_admission::message_id(ref)) ids.insert(*id);
  message_ids.assign(ids.begin(), ids.end());

  // all_source_only starts false when there are no ids; otherwise a node without any message
  // support would pass the "all" test and be retired.
  bool any_personal_memory = false, all_source_only = !ids.empty();
  for (auto id : ids) {
    auto it = s.verdicts->mail.find(id);
    // A message without a stored verdict is judged by a default-constructed Admission, so the
    // defaults of that type decide its effect here.
    const source_admission::Admission a = it == s.verdicts->mail.end() ? source_admission::Admission{} : it->second;
    any_personal_memory = any_personal_memory || a.personal_memory;
    all_source_only = all_source_only && a.source_only;
  }

  // A claim survives if one of its messages counts as personal memory: with messages 7 and 9, a
  // positive verdict on 9 is enough. An event or obligation is retired only when all of its
  // messages are source_only. The checks after these look at sender and thread identity and need
  // no message ids.
  if (node.type == "claim" && !ids.empty() && !any_personal_memory) return SOURCE_NOT_PERSONAL_MEMORY;
  if ((node.type == "event" || node.type == "obligation") && all_source_only) return BROADCAST_NOT_A_COMMITMENT;
  if (node.type == "person" && props.contains("vault_id") && s.verdicts->machine.aliases.count(node.label))
    return MACHINE_SENDER_NOT_A_PERSON;
  if (node.type == "contact") {
    const std::string raw = util::text_of(props.contains("tier0") ? props["tier0"] : ordered_json(), "sender_raw");
    if (s.verdicts->machine.handles.count({util::text_of(props, "source"), raw})) return MACHINE_SENDER_NOT_A_PERSON;
  }
  if (node.type == "thread" && s.verdicts->machine.threads.count({util::text_of(props, "source"), util::text_of(props, "chat_key")}))
    return MACHINE_MAIL_NOT_A_CONVERSATION;
  return std::nullopt;
}

}  // namespace

// Selects active nodes of the six judged types, plus nodes of whatever type or status that carry
// an _admission object, since those may be due for restoration.
std::vector<Transition> plan(Db& con) {
  const Sources s = read_sources(con);
  std::vector<Transition> out;
  for (const auto& row : con.query(
           "SELECT id, type, node_key, label, props, confidence, evidence, user_confirmed, valid_from, valid_until, "
           "status, created_at, updated_at FROM graph_nodes "
           "WHERE (status = 'active' AND type IN ('claim', 'event', 'obligation', 'person', 'contact', 'thread')) "
           "OR json_type(props, '$._admission') = 'object' ORDER BY id")) {
    Node n;
    n.id = row.get_int("id");
    n.type = row.get_text("type");
    n.node_key = row.get_text("node_key");
    n.label = row.opt_text("label").value_or("");
    n.props_text = row.opt_text("props").value_or("{}");
    n.evidence_text = row.opt_text("evidence").value_or("[]");
    n.user_confirmed = static_cast<int>(row.opt_int("user_confirmed").value_or(0));
    n.status = row.opt_text("status").value_or("");
    const ordered_json props = n.props();
    if (truthy_flag(props, "owner_corrected")) continue;
    // Owner confirmation normally exempts a node, but an "entity:" node with a vault_id is still
    // judged when confirmed.
    const bool vault_entity = n.node_key.rfind("entity:", 0) == 0 && props.contains("vault_id");
    if (n.user_confirmed == 1 && !vault_entity) continue;

    std::vector<std::int64_t> ids;
    const auto reason = reason_for(n, props, s, ids);
    const ordered_json marker =
        props.contains("_admission") && props["_admission"].is_object() ? props["_admission"] : ordered_json();
    // Requiring the active status makes repeated runs settle: a node already retired for a reason
    // that still holds produces no further transition.
    if (reason && n.status == "active") {
      out.push_back({n.id, n.type, n.type == "obligation" ? "rejected" : "superseded", *reason, ids, "active"});
    } else if (!reason && marker.is_object() && util::text_of(marker, "status") == n.status) {
      // Reached only if the node still has the status the marker recorded, so a status changed by
      // something else since then is not overwritten. The empty previous_status in the transition
      // is what tells reconcile to restore.
      std::string previous = util::text_of(marker, "previous_status");
      if (previous.empty()) previous = "active";
      out.push_back({n.id, n.type, previous, SOURCE_ADMISSION_RESTORED, ids, std::nullopt});
    }
  }
  return out;
}

Counts reconcile(Db& con, const util::Clock& clock, const CorrectionHooks& hooks) {
  const auto transitions = plan(con);
  Counts counts;
  // With nothing to change, no transaction is opened, nothing is committed and no hook runs.
  if (transitions.empty()) return counts;
  const std::string now = util::iso_utc(clock.now());
  std::vector<std::int64_t> retired;
  // An already open transaction is joined, so the commit or rollback below also settles whatever
  // that transaction held before.
  if (!con.in_transaction()) con.begin_immediate();
  try {
    for (const auto& t : transitions) {
      // The props are read again inside the transaction because a Transition does not carry them;
      // the marker is then the only key added or removed.
      auto current = con.scalar_text("SELECT props FROM graph_nodes WHERE id = ?", {t.id});
      auto props = ordered_json::parse(current.value_or("{}"), nullptr, false);
      if (!props.is_object()) props = ordered_json::object();
      if (t.previous_status) {
        ordered_json ids = ordered_json::array();
        for (auto id : t.message_ids) ids.push_back(id);
        props["_admission"] = ordered_json{{"id", t.id},
                                           {"type", t.type},
                                           {"status", t.status},
                                           {"reason", t.reason},
                                           {"message_ids", ids},
                                           {"previous_status", *t.previous_status},
                                           {"at", now}};
        retired.push_back(t.id);
        ++counts.retired;
      } else {
        // Without the marker, a restored node is selected again only as an active node of a judged
        // type.
        props.erase("_admission");
        ++counts.restored;
      }
      con.exec("UPDATE graph_nodes SET status = ?, props = ?, updated_at = ? WHERE id = ?",
               {t.status, util::compact_json(props), now, t.id});
    }
    con.commit();
  } catch (...) {
    con.rollback();
    throw;
  }
  if (!retired.empty() && hooks.record_premise_change) {
    // The hook is told "rejected" for all retired nodes, including those whose own status became
    // "superseded". The commit after the hooks covers the work they leave pending.
    const PremiseChange change = hooks.record_premise_change(con, clock, retired, "rejected", RETIRED_DETAIL);
    if (hooks.reject_action)
      for (auto id : change.action_ids) hooks.reject_action(con, clock, id);
    if (hooks.resolve_gaps && !change.gap_ids.empty()) hooks.resolve_gaps(con, clock, change.gap_ids, "superseded");
    con.commit();
  }
  return counts;
}

}  // namespace kavio::graph::admission
