/*
 * Finds nodes and messages that carry an engagement receipt, and turns stored receipts, policy and
 * gate state into the JSON a thread view shows. The candidate scan follows receipts from messages
 * to events to nodes; a caller passes the outcome to the projection as `candidate`, and the
 * projection asks the engagement policy and picks one status sentence. The question and approval
 * projections start instead from a case record and its state or action id. They share one
 * process-wide set of seams, and an unset seam narrows the answer rather than raising. Nothing
 * here writes to the database.
 */
#include "threads/views/engagement_view.hpp"

#include <algorithm>
#include <memory>

#include "privacy/scrub.hpp"
#include "responsibility/local_message_context.hpp"
#include "store/db.hpp"
#include "threads/care/care_markers.hpp"
#include "threads/care/care_review.hpp"
#include "threads/care/care_seams.hpp"
#include "threads/views/wording.hpp"
#include "threads/threads.hpp"
#include "util/json_values.hpp"
#include "util/refs.hpp"
#include "util/seams.hpp"

namespace kavio::threads::engagement_view {

using nlohmann::ordered_json;
using store::Row;
using index_reads::IndexReads;
using index_reads::NodeRecord;

namespace {

// A function-local static is built on first use, so the seams exist even when another file's
// static initialiser asks for them. The setter and the reader both go through this one object.
ViewSeams& ev_seams() {
  static ViewSeams s;
  return s;
}

// Gives text as it stands and an integer as its decimal digits. A missing column, a NULL or
// another stored type gives none, so callers choose their own default with value_or.
std::optional<std::string> ev_text(const Row& r, const char* column) {
  const store::Value* v = r.find(column);
  if (!v) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(v)) return std::to_string(*i);
  return std::nullopt;
}

// The limit of 18 digits keeps a following std::stoll in range: the largest 64-bit signed value
// has 19 digits, so an 18-digit text cannot overflow. Signs and spaces fail the test too.
bool ev_digits(std::string_view s) {
  return !s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only the JSON boolean true counts. A missing key, null, the number 1 or the text "true" all read
// as false, and so does a policy that is not an object.
bool ev_true(const ordered_json& o, const char* key) {
  if (!o.is_object()) return false;
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> ev_kv(store::Db& con, const std::string& key, IndexReads* reads) {
  return reads ? reads->kv(key) : store::kv_get(con, key);
}

std::string ev_placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// Splits a list in order into runs of at most n; 900 entries with n = 400 give runs of 400, 400
// and 100. The size must be above zero, since the loop advances by n and would not end otherwise.
// An empty list gives no runs, so the queries built from them are not issued.
template <typename T>
std::vector<std::vector<T>> ev_chunks(const std::vector<T>& all, std::size_t n) {
  std::vector<std::vector<T>> out;
  for (std::size_t i = 0; i < all.size(); i += n)
    out.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(i),
                     all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), i + n)));
  return out;
}

// Both paths give a NodeRecord with parsed JSON. On the direct path, unreadable props become an
// empty object and unreadable evidence an empty array, so callers can walk them without a check.
std::optional<NodeRecord> ev_node(store::Db& con, std::int64_t node, IndexReads* reads) {
  if (reads) return reads->node(node);
  auto r = con.query_one("SELECT * FROM graph_nodes WHERE id = ?", {node});
  if (!r) return std::nullopt;
  NodeRecord n;
  n.row = *r;
  n.props = parsed_or(ev_text(*r, "props"), ordered_json::object());
  n.evidence = parsed_or(ev_text(*r, "evidence"), ordered_json::array());
  return n;
}

// A duty absent from the seam's list gives an empty label, as does a std::logic_error raised while
// the list is read. The projection checks ev_known_duty first, so its status line does not end in
// a bare separator for an unknown duty.
std::string ev_duty_label(const std::string& duty) {
  try {
    for (const auto& d : thread_care::engagement_seam().duties)
      if (d.value("id", std::string()) == duty) return d.value("label", std::string());
  } catch (const std::logic_error&) {
  }
  return "";
}

// The empty duty is refused before the search because an entry without an id reads as "" and would
// otherwise match it.
bool ev_known_duty(const std::string& duty) {
  if (duty.empty()) return false;
  try {
    for (const auto& d : thread_care::engagement_seam().duties)
      if (d.value("id", std::string()) == duty) return true;
  } catch (const std::logic_error&) {
  }
  return false;
}

// Entries that are not text are dropped one by one and the rest keep their order; a value that is
// not an array gives an empty list.
std::vector<std::string> ev_texts(const ordered_json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace

// Replaces the whole set, so a member left unset in the argument also clears the one installed
// before it.
void set_view_seams(ViewSeams seams) { ev_seams() = std::move(seams); }
KAVIO_SEAM("threads.engagement_view.gate_live", ev_seams().gate_live);
KAVIO_SEAM("threads.engagement_view.carried", ev_seams().carried);
KAVIO_SEAM("threads.engagement_view.action_details", ev_seams().action_details);
KAVIO_SEAM("threads.engagement_view.approve_label", ev_seams().approve_label);
KAVIO_SEAM("threads.engagement_view.waiting_because", ev_seams().waiting_because);
KAVIO_SEAM("threads.engagement_view.taint_explanation", ev_seams().taint_explanation);
KAVIO_SEAM("threads.engagement_view.outcome_words", ev_seams().outcome_words);
KAVIO_SEAM("threads.engagement_view.published_or_selected", ev_seams().published_or_selected);
const ViewSeams& view_seams() { return ev_seams(); }

// ---- candidates and records ----

std::pair<std::set<std::int64_t>, std::set<std::string>> _engagement_candidate_ids(store::Db& con) {
  // Node receipts give node ids directly. Message receipts need two more steps: the events that
  // cite the message, then the nodes whose evidence cites those events. Sets remove the duplicates
  // when several receipts or chains lead to the same node.
  std::set<std::int64_t> nodes;
  std::set<std::string> messages;
  for (const char* prefix : {"engagement.node:", "engagement.correction.node:", "engagement.message:"}) {
    for (const auto& [key, value] : store::kv_prefix(con, prefix)) {
      (void)value;
      // The id is what follows the last colon. Passing it through stoll and back gives one
      // spelling per message, so a tail of 007 and one of 7 both become "7".
      const auto tail = key.substr(key.rfind(':') + 1);
      if (!ev_digits(tail)) continue;
      if (std::string(prefix) == "engagement.message:") messages.insert(std::to_string(std::stoll(tail)));
      else nodes.insert(std::stoll(tail));
    }
  }
  // Stored references may use the singular or the plural prefix, so both spellings are searched
  // for each message; message 7 becomes message:7 and messages:7.
  std::vector<std::string> refs;
  for (const auto& m : messages) {
    refs.push_back("message:" + m);
    refs.push_back("messages:" + m);
  }
  std::sort(refs.begin(), refs.end());
  std::set<std::int64_t> events;
  for (const auto& chunk : ev_chunks(refs, CANDIDATE_CHUNK)) {
    std::vector<store::Param> params(chunk.begin(), chunk.end());
    // The same references are bound twice because the statement has two IN lists, one for the
    // provenance array and one for source_ref. A full chunk of 400 therefore binds 800 values, and
    // both lists must keep the same length as the chunk. The CASE guards matter as well: SQLite's
    // JSON functions raise an error on malformed text, and the guards let such a payload match
    // nothing.
    params.insert(params.end(), chunk.begin(), chunk.end());
    const std::string in = ev_placeholders(chunk.size());
    for (const auto& r : con.query(
             "SELECT DISTINCT e.id AS id FROM events e WHERE EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(e.payload) "
             "AND json_type(e.payload, '$.provenance') = 'array' THEN json_extract(e.payload, '$.provenance') ELSE '[]' END) j "
             "WHERE j.value IN (" + in + ")) OR (CASE WHEN json_valid(e.payload) THEN json_extract(e.payload, '$.source_ref') "
             "END) IN (" + in + ") ORDER BY e.id",
             params))
      if (auto id = r.find_int("id")) events.insert(*id);
  }
  std::vector<std::string> event_refs;
  for (auto e : events) {
    event_refs.push_back("event:" + std::to_string(e));
    event_refs.push_back("events:" + std::to_string(e));
  }
  std::sort(event_refs.begin(), event_refs.end());
  // Evidence is matched against event references in both spellings. The found nodes join the set
  // that already holds the directly receipted ones, and evidence that is not a valid JSON array is
  // read as empty.
  for (const auto& chunk : ev_chunks(event_refs, CANDIDATE_CHUNK)) {
    std::vector<store::Param> params(chunk.begin(), chunk.end());
    for (const auto& r : con.query(
             "SELECT DISTINCT n.id AS id FROM graph_nodes n, json_each(CASE WHEN json_valid(n.evidence) AND "
             "json_type(n.evidence) = 'array' THEN n.evidence ELSE '[]' END) j WHERE j.value IN (" +
                 ev_placeholders(chunk.size()) + ")",
             params))
      if (auto id = r.find_int("id")) nodes.insert(*id);
  }
  return {nodes, messages};
}

// The node's own receipt or correction is looked up first, which avoids walking the evidence.
// Failing that, one receipt on a message cited directly in the evidence is enough.
bool _has_engagement_record(store::Db& con, std::int64_t node, const NodeRecord& source, IndexReads* reads) {
  const auto id = std::to_string(node);
  if (ev_kv(con, "engagement.node:" + id, reads) || ev_kv(con, "engagement.correction.node:" + id, reads)) return true;
  for (const auto& r : ev_texts(source.evidence)) {
    const auto p = util::refs::parse(r);
    if (!p || p->kind != "messages" || !ev_digits(p->id)) continue;
    // The prefix as written is checked on top of the parsed kind, so a reference counts only when
    // it is spelled message: or messages:, the two spellings the candidate scan also uses.
    const auto colon = r.find(':');
    const auto kind = r.substr(0, colon);
    if (kind != "message" && kind != "messages") continue;
    if (ev_kv(con, "engagement.message:" + std::to_string(std::stoll(p->id)), reads)) return true;
  }
  return false;
}

// ---- the projection ----

EngagementView _engagement_projection(store::Db& con, const ordered_json* cfg, const util::Clock& clock, std::int64_t node,
                                      const NodeRecord* source, bool candidate, thread_care::MarkerContext* context) {
  (void)cfg;   // the policy is read without configuration, as the work gate reads it
  IndexReads* reads = context ? context->reads() : nullptr;
  // `own` keeps the record alive for the rest of the function, because `source` points into it
  // when the caller passed none.
  std::optional<NodeRecord> own;
  if (!source) {
    own = ev_node(con, node, reads);
    source = own ? &*own : nullptr;
  }
  // Leaves before the policy is consulted, so a node that is missing or not a candidate costs no
  // policy read.
  if (!source || !candidate) return nullptr;
  const ordered_json policy = thread_care::engagement_seam().source_policy(con, clock, node, reads);
  const bool prot = ev_true(policy, "protected");
  const bool corrected = ev_true(policy, "owner_corrected");
  // Work counts as admitted unless the policy explicitly says false; a policy without the key
  // leaves it admitted.
  const bool work_admitted = !(policy.contains("work_admitted") && policy["work_admitted"] == false);
  // A rejected review decides the whole view, unless the owner has corrected the engagement, in
  // which case the normal path runs. The returned form has no `recorded` or `at` key, so readers
  // must test for `review_rejected` or for the keys themselves.
  if (!corrected && thread_care::review_rejected(con, node, std::nullopt, context)) {
    ordered_json v = ordered_json::object();
    v["mode"] = "contextual";
    v["current"] = false;
    v["protected"] = prot;
    v["work_admitted"] = false;
    v["disposition"] = nullptr;
    v["duty"] = nullptr;
    v["status"] = prot ? PROTECTED_REJECTED_STATUS : REJECTED_STATUS;
    v["watch_for"] = "";
    v["review_rejected"] = true;
    return v;
  }
  const bool background = util::text_of(policy, "mode") == "background";
  const bool recorded = _has_engagement_record(con, node, *source, reads);
  // Background mode counts as current even when the policy's own flag is not set. Disposition and
  // watch text are taken only from a current policy, so an outdated decision is not shown as if it
  // still held.
  const bool current = ev_true(policy, "current") || background;
  const ordered_json disposition = current && policy.contains("disposition") ? policy["disposition"] : ordered_json();
  const std::string duty = util::text_of(policy, "standing_duty");
  const std::string disp = disposition.is_string() ? disposition.get<std::string>() : "";
  std::string watch_for;
  if (current && disp == "watch") watch_for = display_text(con, std::string_view(util::text_of(policy, "watch_for")), WATCH_FOR_LIMIT);
  ordered_json at = nullptr;
  const auto id = std::to_string(node);
  // The correction receipt comes first and the search stops at the first receipt found, even one
  // without a time. Message receipts are not read here, so a thread can be `recorded` while `at`
  // stays null.
  for (const char* key : {"engagement.correction.node:", "engagement.node:"}) {
    if (auto raw = ev_kv(con, key + id, reads)) {
      const auto receipt = parsed_or(*raw, ordered_json::object());
      at = receipt.contains("at") ? receipt["at"] : ordered_json();
      break;
    }
  }
  std::string reason;
  if (reads) {
    if (auto change = reads->change(node)) reason = ev_text(*change, "reason").value_or("");
  } else if (auto change = con.query_one("SELECT reason FROM graph_changes WHERE node_id = ?", {node})) {
    reason = ev_text(*change, "reason").value_or("");
  }
  // The last change reason shows whether the owner prompted this look. It only affects the wording
  // for a protected source; `protected` itself comes from the policy.
  const bool asked = corrected || reason == "owner_input" || reason == "owner_instruction" || reason == "owner_reopened_thread";

  std::string status, mode = "contextual";
  // The order of these branches is the precedence. Background wins over protection, protection
  // over the disposition, and an outdated but recorded decision comes after both. For example, an
  // unprotected source with a receipt, whose policy is neither current nor background, reaches
  // "The situation changed since the last look"; without any receipt the status is empty.
  if (background) {
    mode = "background";
    if (disp == "watch" && !watch_for.empty()) status = "Watching for " + watch_for;
    else if (disp == "watch") status = "Watching for a change";
    else if (ev_known_duty(duty)) status = "Kept out of the way \u00b7 " + ev_duty_label(duty);
    else status = "Nothing to follow up";
  } else if (prot && asked) {
    status = "You asked for a fresh look";
  } else if (prot) {
    status = "A commitment or an approved action keeps this in view";
  } else if (current && (disp == "watch" || disp == "background" || disp == "leave_alone")) {
    // A disposition of "background" can arrive here although the mode is not background; the mode
    // field then stays "contextual" and only the sentence says the thread is left alone.
    status = "Left alone for now";
  } else if (!current && recorded) {
    status = "The situation changed since the last look";
  } else if (!recorded) {
    status = "";
  } else {
    status = "Kept as context";
  }
  ordered_json v = ordered_json::object();
  v["mode"] = mode;
  v["current"] = current;
  v["recorded"] = recorded;
  v["protected"] = prot;
  v["work_admitted"] = work_admitted;
  v["disposition"] = disposition;
  // The duty is null outside background mode, even if the policy names one, so a reader does not
  // show a standing duty that is not in force.
  v["duty"] = current && background && !duty.empty() ? ordered_json(duty) : ordered_json();
  v["status"] = status;
  v["watch_for"] = watch_for;
  v["at"] = at;
  return v;
}

// ---- questions ----

nlohmann::ordered_json _pending_questions(store::Db& con, const util::Clock& clock, const ordered_json& case_record) {
  ordered_json out = ordered_json::array();
  const auto& s = ev_seams();
  if (!case_record.is_object()) return out;
  const std::string state = util::text_of(case_record, "state");
  // A case waiting on the owner can be asked through two gates, one waiting on evidence only
  // through the responsibility gate, and a linked action adds its own gate whatever the state.
  // Case 7 in waiting_owner with action 3 sorts to (action, 3), (planning_case, 7),
  // (responsibility, 7), and the questions come out in that order.
  std::vector<std::pair<std::string, std::int64_t>> gates;
  if (case_record.contains("id") && case_record["id"].is_number_integer()) {
    const auto id = case_record["id"].get<std::int64_t>();
    if (state == "waiting_owner" || state == "waiting_evidence") gates.emplace_back("responsibility", id);
    if (state == "waiting_owner") gates.emplace_back("planning_case", id);
  }
  if (case_record.contains("action_id") && case_record["action_id"].is_number_integer())
    gates.emplace_back("action", case_record["action_id"].get<std::int64_t>());
  std::sort(gates.begin(), gates.end());
  if (!s.gate_live) return out;
  for (const auto& [kind, gate] : gates) {
    if (!s.gate_live(con, clock, kind, gate)) continue;
    for (const auto& q : con.query("SELECT * FROM inbox_questions WHERE gate_kind = ? AND gate_id = ? AND stage = 'open' "
                                   "ORDER BY id",
                                   {kind, gate})) {
      // An unset `carried` lets each open question of a live gate through, whereas an unset
      // `gate_live` has already ended the function with an empty list.
      if (s.carried && !s.carried(con, q, kind)) continue;
      const std::string question = privacy::rehydrate(con, ev_text(q, "question").value_or(""));
      ordered_json choices = ordered_json::array();
      for (const auto& c : ev_texts(parsed_or(ev_text(q, "choices"), ordered_json::array())))
        choices.push_back(privacy::rehydrate(con, c));
      // The query admits only open questions, so the stage is fixed and `answer` and `answered_at`
      // are null by construction. `question` and `text` hold the same string for readers of either
      // key.
      ordered_json p = ordered_json::object();
      p["id"] = q.find_int("id").value_or(0);
      p["question"] = question;
      p["text"] = question;
      p["choices"] = choices;
      p["default_reading"] = privacy::rehydrate(con, ev_text(q, "default_reading").value_or(""));
      p["stage"] = "open";
      p["answer"] = nullptr;
      p["created_at"] = ev_text(q, "created_at").value_or("");
      p["answered_at"] = nullptr;
      p["gate_kind"] = kind;
      p["gate_id"] = gate;
      out.push_back(std::move(p));
    }
  }
  return out;
}

// ---- the pending approval ----

nlohmann::ordered_json _action_fields(const ordered_json& fields) {
  ordered_json out = ordered_json::array();
  if (!fields.is_array()) return out;
  for (const auto& f : fields) {
    if (!f.is_object() || !f.contains("label") || !f["label"].is_string() || !f.contains("value") || !f["value"].is_string())
      continue;
    const std::string value = f["value"].get<std::string>();
    // Tells a full date and time by its shape: 2025-03-04 09:30:00 has 19 characters, a dash at
    // index 4 and a space at index 10, so it is datetime. The date alone has 10 characters and
    // stays text. The length test comes first and keeps both index reads in bounds.
    const bool datetime = value.size() >= 19 && value[4] == '-' && (value[10] == ' ' || value[10] == 'T');
    out.push_back(ordered_json{{"label", f["label"]}, {"value", value}, {"kind", datetime ? "datetime" : "text"}});
  }
  return out;
}

// Running the fields through _action_fields again gives the same entries when they were already
// projected, so raw and projected lists are both accepted. Room = 4, Start = 2025-03-04 09:30:00
// and Note = lunch give "Room: 4 · Note: lunch", because datetime fields are left out.
std::string _action_effect(const ordered_json& fields) {
  std::string out;
  for (const auto& f : _action_fields(fields)) {
    if (f["kind"] != "text" || f["value"].get<std::string>().empty()) continue;
    if (!out.empty()) out += " \u00b7 ";
    out += f["label"].get<std::string>() + ": " + f["value"].get<std::string>();
  }
  return out;
}

nlohmann::ordered_json _pending_action(store::Db& con, const ordered_json& case_record) {
  if (!case_record.is_object() || !case_record.contains("action_id") || !case_record["action_id"].is_number_integer())
    return nullptr;
  const auto id = case_record["action_id"].get<std::int64_t>();
  const auto row = con.query_one("SELECT * FROM action_outbox WHERE id = ?", {id});
  // Only a proposal still awaiting a decision is shown. A row in another status, or without one,
  // gives null just as a missing row does.
  if (!row || ev_text(*row, "status") != std::string("proposed")) return nullptr;
  const auto& s = ev_seams();
  const std::string type = ev_text(*row, "action_type").value_or("");
  const ordered_json params = parsed_or(ev_text(*row, "params"), ordered_json::object());
  std::vector<std::string> reasons = ev_texts(parsed_or(ev_text(*row, "reason_codes"), ordered_json::array()));
  // The two flags have opposite defaults: a missing taint value reads as not tainted, while a
  // missing confirmation value reads as confirmation required.
  const bool tainted = row->find_int("tainted").value_or(0) != 0;
  const bool confirm = row->find_int("requires_confirmation").value_or(1) != 0;
  ordered_json details = s.action_details ? s.action_details(con, type, params) : ordered_json::object();
  const std::string title = wording::_action_presentation(con, type, params, "proposed", util::text_of(details, "title"));
  const ordered_json fields = _action_fields(details.is_object() && details.contains("fields") ? details["fields"] : ordered_json());
  ordered_json preview = ordered_json::object();
  if (type == "email.send") {
    preview["subject"] = privacy::rehydrate(con, util::text_of(params, "subject"));
    preview["body"] = privacy::rehydrate(con, util::text_of(params, "body"));
    const auto source_refs = ev_texts(parsed_or(ev_text(*row, "source_refs"), ordered_json::array()));
    ordered_json originals = ordered_json::array();
    const auto items = local_message_context::for_refs(con, source_refs);
    // Picks one message the owner did not write. Neither loop stops at a match, so the last match
    // wins: for items 4, 5 and 6 from others with only 5 cited, 5 is chosen, and with none cited,
    // 6. `chosen` points into `items`, which must outlive it. If the owner wrote all of them, the
    // list stays empty.
    const ordered_json* chosen = nullptr;
    for (const auto& item : items) {
      if (item.value("is_from_me", false)) continue;
      const std::string ref = util::text_of(item, "ref");
      if (std::find(source_refs.begin(), source_refs.end(), ref) != source_refs.end()) chosen = &item;
    }
    if (!chosen)
      for (const auto& item : items)
        if (!item.value("is_from_me", false)) chosen = &item;
    if (chosen)
      originals.push_back(ordered_json{{"speaker", privacy::rehydrate(con, util::text_of(*chosen, "speaker"))},
                                       {"body", privacy::rehydrate(con, util::text_of(*chosen, "body"))}});
    preview["original_messages"] = originals;
  }
  preview["fields"] = fields;
  ordered_json out = ordered_json::object();
  out["action_id"] = id;
  out["kind"] = type;
  out["action_type"] = type;
  out["summary"] = title;
  out["action_title"] = title;
  out["action_effect"] = _action_effect(fields);
  out["action_fields"] = fields;
  out["action_state"] = "proposed";
  out["status"] = "proposed";
  out["requested_at"] = ev_text(*row, "created_at").value_or("");
  out["waiting_because"] = s.waiting_because ? s.waiting_because(reasons, tainted) : std::string();
  out["from_message"] = tainted;
  // The explanation is given only when the row requires confirmation and the seam supplies a text;
  // otherwise the field is null, which differs from the empty string used for a missing
  // `waiting_because`.
  std::optional<std::string> taint;
  if (confirm && s.taint_explanation) taint = s.taint_explanation(tainted);
  out["cannot_auto_run_because"] = taint ? ordered_json(*taint) : ordered_json();
  out["do_it_label"] = s.approve_label ? s.approve_label(type) : std::string("Do it");
  out["leave_it_label"] = LEAVE_IT_LABEL;
  out["preview"] = preview;
  return out;
}

}  // namespace kavio::threads::engagement_view
