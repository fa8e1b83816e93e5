/*
 * Builds the complete JSON view of one thread for display, and holds the process-wide slot of
 * seams through which other parts plug in. detail loads an index context for the node, refuses
 * nodes that are not threads, then derives care, engagement and facts in that order, since each
 * feeds the next. Every case passes through one shared entries object, which gathers records and
 * replies while its events join those of the source and the instructions; the events are sorted by
 * time only once all are in. The remaining flags, titles and lists are then computed and written
 * key by key into the result. The reply history and the current revision can also be asked for on
 * their own.
 */
#include "threads/views/thread_detail.hpp"

#include "threads/read_statements.hpp"
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "agenda/planner/priorities.hpp"
#include "privacy/scrub.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"
#include "threads/views/anchors.hpp"
#include "threads/care/care_gates.hpp"
#include "threads/care/care_markers.hpp"
#include "threads/views/engagement_view.hpp"
#include "threads/views/resolution.hpp"
#include "threads/views/revision.hpp"
#include "threads/views/thread_index.hpp"
#include "threads/thread_inputs.hpp"
#include "threads/thread_rows.hpp"
#include "threads/thread_seams.hpp"
#include "threads/threads.hpp"
#include "threads/threadspace.hpp"
#include "threads/views/timeline.hpp"
#include "threads/views/wording.hpp"
#include "util/errors.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"

namespace kavio::threads {

using nlohmann::ordered_json;
using rows::int_of;
using rows::text_of;
using rows::text_or;
using store::Row;
namespace an = anchors;
namespace ev = engagement_view;
namespace rs = resolution;
namespace tc = thread_care;
namespace wd = wording;

// The function-local static is built on first use, so a seam set during start-up of another
// translation unit still finds a constructed slot.
ThreadSeams& td_seams_slot() {
  static ThreadSeams s;
  return s;
}
// Replaces the whole set: a member left empty in the argument becomes empty in the slot, even if
// it was filled before.
void set_thread_seams(ThreadSeams seams) { td_seams_slot() = std::move(seams); }
KAVIO_SEAM("threads.thread_seams.case_item", td_seams_slot().case_item);
KAVIO_SEAM("threads.thread_seams.draft_listing", td_seams_slot().draft_listing);
KAVIO_SEAM("threads.thread_seams.reply_view", td_seams_slot().reply_view);
KAVIO_SEAM("threads.thread_seams.admit_question", td_seams_slot().admit_question);
KAVIO_SEAM("threads.thread_seams.sync_promise", td_seams_slot().sync_promise);
KAVIO_SEAM("threads.thread_seams.close_obligation", td_seams_slot().close_obligation);
KAVIO_SEAM("threads.thread_seams.promise_status", td_seams_slot().promise_status);
KAVIO_SEAM("threads.thread_seams.confirm_promise", td_seams_slot().confirm_promise);
KAVIO_SEAM("threads.thread_seams.insert_promise", td_seams_slot().insert_promise);
// Hands out a reference to the live slot, not a copy, so a held reference sees a later
// set_thread_seams. Members may be empty; the callers below test each one before calling it.
const ThreadSeams& thread_seams() { return td_seams_slot(); }

namespace {

// An absent text becomes JSON null, which keeps it distinct from an empty string and lets
// td_sort_by_time recognise an event without a time.
ordered_json td_opt_json(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(); }

// Accepts an object as it is or as JSON text. Parsing runs with exceptions off, so malformed text
// gives a discarded value that fails is_object and ends as an empty object; so does valid text of
// another kind, such as "[1]".
ordered_json td_parse_object(const ordered_json& v) {
  if (v.is_object()) return v;
  if (v.is_string()) {
    auto p = ordered_json::parse(v.get<std::string>(), nullptr, false);
    if (p.is_object()) return p;
  }
  return ordered_json::object();
}

// Copies only the id, body and label that are strings, with names put back. Entries that are not
// objects are dropped, so the result can be shorter than the stored list.
ordered_json td_reply_options(store::Db& con, const ordered_json& reply) {
  ordered_json out = ordered_json::array();
  if (!reply.contains("options") || !reply["options"].is_array()) return out;
  for (const auto& o : reply["options"]) {
    if (!o.is_object()) continue;
    ordered_json one = ordered_json::object();
    for (const char* k : {"id", "body", "label"})
      if (o.contains(k) && o[k].is_string()) one[k] = privacy::rehydrate(con, o[k].get<std::string>());
    out.push_back(std::move(one));
  }
  return out;
}

// Every text inside a value, at any depth, with names put back.
ordered_json td_rehydrate_tree(store::Db& con, const ordered_json& v) {
  // Only values are rehydrated; object keys are kept as stored, and numbers, booleans and null
  // fall through to the last return unchanged.
  if (v.is_string()) return privacy::rehydrate(con, v.get<std::string>());
  if (v.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& e : v) out.push_back(td_rehydrate_tree(con, e));
    return out;
  }
  if (v.is_object()) {
    ordered_json out = ordered_json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = td_rehydrate_tree(con, it.value());
    return out;
  }
  return v;
}

// Gives each event the same four base keys. The "at" key must be present, if only as null, because
// td_sort_by_time reads it from const events without checking that it exists.
ordered_json td_event(const char* kind, const std::string& title, const std::string& detail, const ordered_json& at) {
  return ordered_json{{"kind", kind}, {"title", title}, {"detail", detail}, {"at", at}};
}

// Adds the two action fields on top of the plain case dictionary, so later readers of the raw
// record find them without going back to the row.
ordered_json td_case_record(const Row& c) {
  ordered_json r = responsibility::as_dict(c);
  r["action_status"] = rs::_field(c, "action_status");
  r["action_failure"] = rs::_field(c, "action_failure");
  return r;
}

}  // namespace

// Collects earlier reply candidates from the case's steps, then adds the reply now selected on the
// record itself unless an entry already shows it. A record without an integer id yields an empty
// list.
ordered_json _reply_history(store::Db& con, const ordered_json& record) {
  ordered_json out = ordered_json::array();
  if (!record.is_object() || !record.contains("id") || !record["id"].is_number_integer()) return out;
  const std::int64_t id = record["id"].get<std::int64_t>();
  for (const auto& step : con.query(read_statements::CASE_STEPS, {id})) {
    const std::string tool = text_or(step, "tool");
    // Only these three tools leave reply candidates in their results; other steps are passed over.
    if (tool != "reply_feedback" && tool != "reply_choices_retired" && tool != "reply_duplicate_retired") continue;
    const ordered_json result = td_parse_object(td_opt_json(text_of(step, "result")));
    const ordered_json args = td_parse_object(td_opt_json(text_of(step, "arguments")));
    // One step can give two entries with the same time and tool: the candidate it replaced first,
    // then the one it produced. A step holding only one of them gives one entry.
    for (const char* k : {"previous_result", "result"}) {
      if (!result.contains(k) || !result[k].is_object()) continue;
      const auto& cand = result[k];
      if (!cand.contains("reply") || !cand["reply"].is_object()) continue;
      const auto& reply = cand["reply"];
      ordered_json s = ordered_json::object();
      s["at"] = text_or(step, "created_at");
      s["tool"] = tool;
      s["decision"] = args.contains("decision") ? args["decision"] : ordered_json();
      s["option_id"] = args.contains("option_id") ? args["option_id"] : ordered_json();
      // The candidate's own reason wins; the reason on the enclosing step result is used only when
      // the candidate has none, and null when neither has one.
      s["reason"] = cand.contains("reason") ? cand["reason"] : result.contains("reason") ? result["reason"] : ordered_json();
      s["channel"] = reply.contains("channel") ? reply["channel"] : ordered_json();
      s["options"] = td_reply_options(con, reply);
      out.push_back(std::move(s));
    }
  }
  // The record may carry its result as an object or as JSON text; both forms are accepted here.
  const ordered_json result = td_parse_object(record.contains("result") ? record["result"] : ordered_json());
  if (result.contains("reply") && result["reply"].is_object()) {
    const auto& reply = result["reply"];
    // The present reply counts as history only once a selection exists on it; an unanswered set of
    // options adds nothing.
    if (reply.contains("selection") && reply["selection"].is_object() && reply.contains("options") &&
        reply["options"].is_array()) {
      const auto& sel = reply["selection"];
      ordered_json s = ordered_json::object();
      s["at"] = record.contains("updated_at") && record["updated_at"].is_string() ? record["updated_at"] : ordered_json("");
      s["tool"] = "reply_selected";
      s["decision"] = "selected";
      s["option_id"] = sel.contains("option_id") ? sel["option_id"] : ordered_json();
      s["reason"] = result.contains("reason") ? result["reason"] : ordered_json();
      s["channel"] = reply.contains("channel") ? reply["channel"] : ordered_json();
      s["options"] = td_reply_options(con, reply);
      // Reduces an entry to its ordered id and body pairs. Labels are left out, so a changed label
      // alone does not make two option sets differ, while a changed order does.
      const auto pairs = [](const ordered_json& snap) {
        std::vector<std::pair<std::string, std::string>> p;
        for (const auto& o : snap["options"]) p.emplace_back(util::text_of(o, "id"), util::text_of(o, "body"));
        return p;
      };
      bool repeated = false;
      // The selection is a repeat only if both the chosen option and the option set match. With
      // "b" chosen from (a, Yes), (b, No), an earlier entry with the same choice and pairs
      // suppresses it; if b's body had been "Later", the selection would be added.
      for (const auto& e : out) repeated = repeated || (e["option_id"] == s["option_id"] && pairs(e) == pairs(s));
      if (!repeated) out.push_back(std::move(s));
    }
  }
  return out;
}

std::string current_revision(store::Db& con, const util::Clock& clock, std::int64_t node) {
  tc::MarkerContext ctx(con);
  const auto care = tc::read(con, clock, node, &ctx);
  const auto source = rows::node(con, node, nullptr);
  // Without a source there is no engagement, and the revision then receives a null pointer rather
  // than a pointer to JSON null. detail follows the same convention. One marker context serves all
  // three steps.
  const ordered_json engagement =
      source ? ev::_engagement_projection(con, nullptr, clock, node, &*source, true, &ctx) : ordered_json();
  return revision::_revision(con, clock, node, care, engagement.is_null() ? nullptr : &engagement, nullptr, &ctx);
}

namespace {

// A case's action, shown once per thread with its receipt and fields.
ordered_json td_action_event(store::Db& con, const Row& c, const ordered_json& rec, std::int64_t aid) {
  // The outbox row may be missing. Every value taken from it then stays empty, the title falls
  // back to the case's execution text and then to a fixed phrase, the receipt is null and the
  // state is "unknown".
  const auto a = con.query_one("SELECT * FROM action_outbox WHERE id = ?", {aid});
  const std::string atype = a ? text_or(*a, "action_type") : "";
  const ordered_json params = a ? parsed_or(text_of(*a, "params"), ordered_json::object()) : ordered_json::object();
  const std::string status = a ? text_or(*a, "status") : "";
  const std::string proposal = a ? wd::_proposal_title(con, atype, params) : "";
  std::string title = a ? wd::_action_presentation(con, atype, params, status, proposal) : "";
  if (title.empty()) title = util::text_of(rec, "execution");
  if (title.empty()) title = "Action status unknown";
  // Uses the execution time if there is one, otherwise the time the action was created; without an
  // outbox row the case's last update stands in.
  ordered_json at = a ? (text_of(*a, "executed_at") ? td_opt_json(text_of(*a, "executed_at"))
                                                    : td_opt_json(text_of(*a, "created_at")))
                      : td_opt_json(text_of(c, "updated_at"));
  ordered_json e = td_event("action", title, "", at);
  e["executed_at"] = a ? td_opt_json(text_of(*a, "executed_at")) : ordered_json();
  e["action_id"] = aid;
  if (a) {
    ordered_json receipt = ordered_json::object();
    receipt["id"] = aid;
    receipt["status"] = status;
    receipt["action_type"] = atype;
    receipt["summary"] = proposal;
    receipt["failure"] = privacy::rehydrate(con, text_or(*a, "failure"));
    receipt["result"] = td_rehydrate_tree(con, parsed_or(text_of(*a, "result"), ordered_json::object()));
    e["receipt"] = receipt;
  } else {
    e["receipt"] = nullptr;
  }
  ordered_json fields = ordered_json::array();
  // The details seam is optional. Without it, or without the outbox row, the fields stay an empty
  // array and the effect is worked out from that.
  if (a && ev::view_seams().action_details) {
    const auto d = ev::view_seams().action_details(con, atype, params);
    fields = ev::_action_fields(d.is_object() && d.contains("fields") ? d["fields"] : ordered_json());
  }
  e["action_type"] = atype.empty() ? ordered_json() : ordered_json(atype);
  e["action_title"] = proposal.empty() ? ordered_json() : ordered_json(proposal);
  const std::string effect = ev::_action_effect(fields);
  e["action_effect"] = effect.empty() ? ordered_json() : ordered_json(effect);
  e["action_fields"] = fields;
  e["action_state"] = a ? status : std::string("unknown");
  // Marks these two kinds of action so a consumer can tell them apart from the rest. With no
  // outbox row the type is empty and the flag is false.
  e["internal"] = atype == "memory.note" || atype == "promise.archive";
  return e;
}

// What the detail gathers case by case: their records, the replies they
// prepared, and their events on the thread's timeline.
struct td_CaseEntries {
  ordered_json records = ordered_json::array();
  ordered_json replies = ordered_json::array();
  // Action ids already on the timeline, shared across all cases of the thread, so a second case
  // pointing at the same action does not add another receipt event.
  std::set<std::int64_t> shown_actions;
};

// Keeps two versions of the case: raw is the stored record and is what the lookups receive, while
// rec is the display copy that gets reshaped and ends up in the records list.
void td_add_case(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& zone,
                 const index_reads::NodeRecord* source, const Row& c, ordered_json& events, td_CaseEntries& out) {
  const ThreadSeams& seams = thread_seams();
  const ordered_json raw = td_case_record(c);
  ordered_json rec = seams.case_item ? seams.case_item(con, clock, zone, raw) : raw;
  // A case that may not be shown in its own words gets a neutral label and an empty reason. This
  // must follow the case_item seam, which could otherwise put the wording back.
  if (!rs::_showable(c)) {
    rec["title"] = wd::_case_label(c, source, zone);
    rec["why"] = "";
  }
  rec["doing"] = "";
  rec["state_word"] = "";
  const ordered_json questions = ev::_pending_questions(con, clock, raw);
  rec["questions"] = questions;
  // The first pending question is also given singly, and is null when there are none.
  rec["question"] = questions.empty() ? ordered_json() : questions[0];
  const ordered_json pending = ev::_pending_action(con, raw);
  rec["pending_action"] = pending;
  rec["reply_history"] = _reply_history(con, raw);

  for (const auto& q : questions) {
    ordered_json e = td_event("question", util::text_of(q, "question"), util::text_of(q, "default_reading"), q["created_at"]);
    e["status"] = q["stage"];
    e["choices"] = q["choices"];
    e["gate_kind"] = q["gate_kind"];
    e["gate_id"] = q["gate_id"];
    events.push_back(std::move(e));
  }
  // Handled before the case's own action so that its id is already marked as shown. If a case has
  // action 7 and 7 is still pending, the timeline gets the pending event and the block below adds
  // no receipt event for it.
  if (pending.is_object()) {
    ordered_json e = td_event("pending_action", util::text_of(pending, "summary"), util::text_of(pending, "waiting_because"),
                              pending.value("requested_at", ordered_json("")));
    // Absent keys are written as null so the event always has the same shape. The action id is the
    // exception: it must be an integer, since it is read as one just below.
    for (const char* k : {"action_id", "action_type", "action_title", "action_effect", "action_fields", "action_state"})
      e[k] = pending.contains(k) ? pending[k] : ordered_json();
    events.push_back(std::move(e));
    out.shown_actions.insert(pending["action_id"].get<std::int64_t>());
  }
  if (auto aid = int_of(c, "action_id"); aid && !out.shown_actions.count(*aid)) {
    out.shown_actions.insert(*aid);
    events.push_back(td_action_event(con, c, rec, *aid));
  }
  // The time is when the outcome was observed; if that is not recorded it is null, and the event
  // sorts among the untimed ones at the front.
  if (rec.contains("outcome") && rec["outcome"].is_string() && !rec["outcome"].get<std::string>().empty())
    events.push_back(td_event("outcome", rec["outcome"].get<std::string>(), "", td_opt_json(text_of(c, "observed_at"))));
  for (const auto& s : rec["reply_history"]) {
    ordered_json e = td_event("reply_history", "Prepared reply", s["decision"].is_string() ? s["decision"].get<std::string>() : "",
                              s["at"]);
    e["options"] = s["options"];
    events.push_back(std::move(e));
  }
  // The reply copy takes all of rec plus the reply view, while the entry in records stays without
  // the "reply" key. The copy has to be made before rec is moved away at the end.
  if (seams.reply_view)
    if (auto view = seams.reply_view(con, cfg, clock, raw)) {
      ordered_json with = rec;
      with["reply"] = *view;
      out.replies.push_back(std::move(with));
    }
  out.records.push_back(std::move(rec));
}

// The node's recorded comparisons; current while made at the node's latest change.
ordered_json td_comparisons(store::Db& con, const IndexContext& ctx, std::int64_t node_id) {
  ordered_json comparisons = ordered_json::array();
  // A node without a change entry, or whose entry has no revision, counts as -1.
  const auto change_revision = [&]() -> std::int64_t {
    auto it = ctx.changes.find(node_id);
    return it == ctx.changes.end() ? -1 : int_of(it->second, "revision").value_or(-1);
  }();
  for (const auto& r : con.query(read_statements::COMPARISONS_OF_NODE, {node_id})) {
    const ordered_json assessment = td_rehydrate_tree(con, parsed_or(text_of(r, "assessment"), ordered_json::object()));
    ordered_json c = ordered_json::object();
    c["id"] = r.get_int("id");
    c["at"] = td_opt_json(text_of(r, "created_at"));
    // The assessment's own keys are spread over the entry, after id and time. The keys set below
    // come later and so win over an assessment key of the same name.
    for (auto it = assessment.begin(); it != assessment.end(); ++it) c[it.key()] = it.value();
    c["responsibility_id"] = rs::_field(r, "responsibility_id");
    const bool has_alternatives = assessment.contains("alternatives") && assessment["alternatives"].is_array() &&
                                  !assessment["alternatives"].empty();
    // A stored status is kept as it is. Without one it is inferred: a non-empty alternatives array
    // reads as "recorded", anything else as "not_supplied", and legacy_status tells that the value
    // was inferred.
    c["comparison_status"] = assessment.contains("comparison_status") ? assessment["comparison_status"]
                             : has_alternatives                       ? ordered_json("recorded")
                                                                      : ordered_json("not_supplied");
    c["legacy_status"] = !assessment.contains("comparison_status");
    c["rejected_alternatives"] = assessment.contains("rejected_alternatives") ? assessment["rejected_alternatives"] : ordered_json(0);
    c["alternative_diagnostics"] =
        assessment.contains("alternative_diagnostics") ? assessment["alternative_diagnostics"] : ordered_json::array();
    // The two fallbacks differ on purpose: a comparison without a source revision reads as -2 and
    // a node without a change as -1, so two unknowns do not match. Revision 4 against 4 is
    // current, 4 against 5 is not.
    c["current"] = int_of(r, "source_revision").value_or(-2) == change_revision;
    comparisons.push_back(std::move(c));
  }
  return comparisons;
}

// The records' questions, pending actions and reply history, each list in record order.
void td_put_record_lists(const ordered_json& records, ordered_json& d) {
  ordered_json questions = ordered_json::array(), pendings = ordered_json::array(), history = ordered_json::array();
  // Relies on td_add_case having set all three keys on every record; a null pending action means
  // none and is skipped.
  for (const auto& r : records) {
    for (const auto& q : r["questions"]) questions.push_back(q);
    if (!r["pending_action"].is_null()) pendings.push_back(r["pending_action"]);
    for (const auto& h : r["reply_history"]) history.push_back(h);
  }
  d["questions"] = questions;
  d["pending_actions"] = pendings;
  d["reply_history"] = history;
}

// With a beginning the event takes its text and time; otherwise it shows the source context and
// has no time, which places it among the untimed events at the front.
ordered_json td_source_event(store::Db& con, const index_reads::NodeRecord& source, std::int64_t node_id,
                             const std::string& type, const std::string& zone, const ordered_json& beginning,
                             const ordered_json& origin) {
  ordered_json e = td_event("source", wd::_source_title(con, &source, zone),
                            beginning.is_object() ? util::text_of(beginning, "text") : wd::_source_context(source),
                            beginning.is_object() && beginning.contains("at") ? beginning["at"] : ordered_json());
  e["source_ref"] = source_ref(node_id);
  e["source_id"] = node_id;
  e["source_type"] = type;
  e["origin"] = origin;
  return e;
}

ordered_json td_instruction_event(store::Db& con, const Row& i) {
  ordered_json e = td_event("instruction", "Your instruction", privacy::rehydrate(con, text_or(i, "body")),
                            td_opt_json(text_of(i, "created_at")));
  e["status"] = text_of(i, "consumed_at") ? "Considered" : "Queued for consideration";
  return e;
}

// Timed events in time order; events without a time first.
void td_sort_by_time(ordered_json& events) {
  // Two untimed events compare as equal, so the stable sort keeps them in the order they were
  // added. Timed ones are compared as text, which gives time order only while all timestamps share
  // one sortable format.
  std::stable_sort(events.begin(), events.end(), [](const ordered_json& a, const ordered_json& b) {
    const bool ma = !a["at"].is_string(), mb = !b["at"].is_string();
    if (ma || mb) return ma && !mb;
    return a["at"].get<std::string>() < b["at"].get<std::string>();
  });
}

// Cases created at the same moment are ordered by id, so the order does not depend on how the rows
// were loaded.
void td_sort_by_creation(std::vector<Row>& cases) {
  std::stable_sort(cases.begin(), cases.end(), [](const Row& a, const Row& b) {
    const auto ca = text_or(a, "created_at"), cb = text_or(b, "created_at");
    if (ca != cb) return ca < cb;
    return a.get_int("id") < b.get_int("id");
  });
}

ordered_json td_list(const std::vector<std::string>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& i : items) out.push_back(i);
  return out;
}

}  // namespace

// Throws ValueError when the node is not a thread for the owner; that can happen at the first
// checks or later, once the behaviour is known. All the work runs inside one display batch.
ordered_json detail(store::Db& con, const ordered_json& cfg, const util::Clock& clock, std::int64_t node_id) {
  const std::string zone = util::configured_zone(cfg);
  return privacy::display_batch([&]() -> ordered_json {
    const IndexContext ctx = _index_context(con, clock, nullptr);
    // A copy, because it is sorted below; _thread_facts is still given the context's own list in
    // its loaded order.
    std::vector<Row> cases = ctx.cases_of(node_id);
    const auto& instructions = ctx.instructions_of(node_id);
    if (cases.empty() && instructions.empty()) {
      // Internal work alone is named as such; a node with other work is a thread.
      if (con.scalar_int(read_statements::STANDING_DUTY_OF_NODE, {node_id}))
        throw util::ValueError(INTERNAL_HISTORY);
      throw util::ValueError(THREAD_NOT_FOUND);
    }
    const auto node = rows::node(con, node_id, nullptr);
    const auto* source = node ? &*node : nullptr;
    const std::string type = source ? rows::node_type(*source) : "";
    // A container node counts as a thread only if it holds at least one instruction; cases alone
    // are not enough.
    if (source && is_container_type(type) && instructions.empty()) throw util::ValueError(THREAD_NOT_FOUND);
    td_sort_by_creation(cases);

    const ThreadSeams& seams = thread_seams();
    // Shared by the care read, the engagement, the facts and the revision below, so they all work
    // from the same marker context.
    tc::MarkerContext care_ctx(con, cfg);
    const ordered_json origin = an::_thread_origin(con, source, cases, clock, zone);
    ordered_json events = ordered_json::array();

    const ordered_json care = tc::read(con, clock, node_id, &care_ctx);
    const ordered_json engagement =
        source ? ev::_engagement_projection(con, &cfg, clock, node_id, source, true, &care_ctx) : ordered_json();
    ThreadFacts f = _thread_facts(con, clock, node_id, source, ctx.cases_of(node_id), ctx, &care_ctx, care, engagement,
                                  zone, true);
    // Refers into f, so f has to stay alive until the result is built.
    const ordered_json& beginning = f.beginning;

    if (source) events.push_back(td_source_event(con, *source, node_id, type, zone, beginning, origin));

    td_CaseEntries entries;
    // Cases go in creation order with one entries object, so when several share an action, the
    // receipt event comes from the earliest one, unless the action was already shown as pending.
    for (const auto& c : cases) td_add_case(con, cfg, clock, zone, source, c, events, entries);
    const ordered_json& records = entries.records;
    const ordered_json& replies = entries.replies;
    for (const auto& i : instructions) events.push_back(td_instruction_event(con, i));

    const ordered_json comparisons = td_comparisons(con, ctx, node_id);
    // Must come after the last event is added, since nothing sorts them again before they are
    // copied into the result.
    td_sort_by_time(events);

    const auto pref = ctx.preference(node_id);
    const bool current = rs::_care_is_current(care);
    const ordered_json goal = agenda::pile_view::metadata(con);
    const auto actx_modules = rs::_modules(con, node_id, goal, care, std::nullopt, &ctx.admission());
    const auto& drafts = ctx.drafts_of(node_id);
    const auto pin = wd::presentation_inputs(instructions, drafts, f.current_drafts, clock, zone, type);
    auto presentation = wd::_presentation(con, source, cases, care, pin, nullptr);
    // A claim gets its own title only while no instruction is pending, and an empty claim title
    // leaves the general one in place.
    if (type == "claim" && !f.pending_instruction && source) {
      const std::string t = wd::_claim_title(con, *source, beginning, zone, nullptr);
      if (!t.empty()) presentation.title = t;
    }
    rs::BehaviourInputs bin;
    bin.instructions = &instructions;
    bin.drafts = &drafts;
    bin.engagement = engagement;
    bin.preference = pref;
    bin.reopened = ctx.reopened.count(node_id) > 0;
    bin.stalled = !f.stalled.is_null();
    const auto behaviour = rs::_behaviour(source, cases, bin);
    // Having cases is not sufficient: a node for which no behaviour is found is reported as not
    // found, just like one without any work.
    if (behaviour.empty()) throw util::ValueError(THREAD_NOT_FOUND);

    const std::string now = util::iso_utc(clock.now());
    const bool stalled = !f.stalled.is_null();
    const bool trashed = pref && text_of(*pref, "trashed_at").value_or("") != "";
    const bool closed_at = pref && text_of(*pref, "closed_at").value_or("") != "";
    const auto paused = pref ? text_of(*pref, "paused_until") : std::nullopt;
    // Compares timestamps as text, so paused_until must have the same form as iso_utc gives. A
    // pause ending exactly now no longer counts as iced.
    const bool iced = paused && !paused->empty() && *paused > now;
    const bool closed = closed_at || stalled;
    std::string current_state;
    // The live status is used only for a thread that has not ended, lapsed, closed or been
    // trashed. In those cases, or when the status comes out empty, the resolution's text is used.
    if (!f.terminal.is_object() && !f.past.is_object() && !stalled && !closed && !trashed)
      current_state = wd::_act_status(cases, zone);
    if (current_state.empty()) current_state = util::text_of(f.resolution, "text");
    std::string lifecycle;
    // The order is the precedence: a terminal fact beats a lapsed one, and both beat the care
    // reading, which is trusted only while it is current.
    if (f.terminal.is_object()) lifecycle = util::text_of(f.terminal, "lifecycle");
    else if (f.past.is_object()) lifecycle = "lapsed";
    else if (current) lifecycle = util::text_of(care, "lifecycle");
    else lifecycle = "needs_review";
    ordered_json care_out;
    // Care stays null when the reading is out of date or the node is a container. The importance
    // reason is then overwritten with its short display form, made from the stored text rather
    // than from the rehydrated copy.
    if (current && !is_container_type(type)) {
      care_out = td_rehydrate_tree(con, care);
      care_out["importance_reason"] = privacy::display_short_value(con, care.value("importance_reason", ordered_json("")));
    }
    ordered_json mods = ordered_json::array();
    for (const auto& m : actx_modules) mods.push_back(m);
    ordered_json processes = timeline::_processes(con, node_id, source, cases, beginning, zone);
    const ordered_json* eng = engagement.is_null() ? nullptr : &engagement;

    ordered_json d = ordered_json::object();
    d["id"] = thread_id(node_id);
    d["node_id"] = node_id;
    d["revision"] = revision::_revision(con, clock, node_id, care, eng, nullptr, &care_ctx);
    d["title"] = presentation.title;
    d["summary"] = presentation.summary;
    d["current_state"] = current_state;
    d["resolution"] = f.resolution;
    d["beginning"] = beginning;
    d["developments"] = f.developments;
    d["timeline"] = timeline::_timeline(beginning, f.developments, f.resolution, true, processes);
    d["behaviour"] = td_list(behaviour);
    d["admission"] = td_list(f.admission);
    d["timezone"] = zone;
    d["origin"] = origin;
    d["source_context"] = source ? wd::_source_context(*source) : std::string();
    d["source_title"] = wd::_source_title(con, source, zone);
    d["source_type"] = source ? ordered_json(type) : ordered_json();
    d["care"] = care_out;
    d["reader_current"] = current;
    d["lifecycle"] = lifecycle;
    d["primary_module"] = mods.empty() ? ordered_json() : mods[0];
    ordered_json related = ordered_json::array();
    // The first module is the primary one and the rest are related: [a, b, c] gives a as primary
    // and [b, c] as related. With no modules the primary is null and this loop does not run.
    for (std::size_t i = 1; i < mods.size(); ++i) related.push_back(mods[i]);
    d["related_modules"] = related;
    d["modules"] = mods;
    // An ended thread does not ask for review, even if its care is out of date or it has no
    // modules.
    d["needs_review"] = (!current || mods.empty()) && !f.terminal.is_object();
    d["engagement"] = engagement;
    d["engagement_status"] = engagement.is_object() && engagement.contains("status") ? engagement["status"] : ordered_json();
    d["closed"] = closed;
    d["stalled"] = stalled;
    d["trashed"] = trashed;
    d["trashed_at"] = pref ? td_opt_json(text_of(*pref, "trashed_at")) : ordered_json();
    d["ice_level"] = pref && int_of(*pref, "ice_level") ? ordered_json(*int_of(*pref, "ice_level")) : ordered_json();
    d["paused_until"] = td_opt_json(paused);
    d["seen_revision"] = pref ? td_opt_json(text_of(*pref, "seen_revision")) : ordered_json();
    d["seen_at"] = pref ? td_opt_json(text_of(*pref, "seen_at")) : ordered_json();
    d["iced"] = iced;
    // One word for overlapping flags, strongest first: a thread both trashed and closed reads
    // "trash", and one closed while paused reads "closed". The separate flags above still show
    // each condition. A stalled thread reads as closed too.
    d["state"] = trashed ? "trash" : closed ? "closed" : iced ? "iced" : "open";
    d["events"] = events;
    d["records"] = records;
    d["replies"] = replies;
    td_put_record_lists(records, d);
    d["drafts"] = seams.draft_listing ? seams.draft_listing(con, clock, node_id) : ordered_json::array();
    d["comparisons"] = comparisons;
    d["inputs"] = inputs::listing(con, clock, ctx.inputs_of(node_id), zone);
    // Reads primary_module back from the result, so it must stay after the line that sets that
    // key.
    d["threadspace"] = threadspace::for_thread(con, cfg, d["primary_module"]);
    return d;
  });
}

}  // namespace kavio::threads
