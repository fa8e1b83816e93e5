/*
 * Works out where one thread stands from its stored rows and JSON, without writing any of them
 * here. _resolution runs a fixed ladder of tests and returns the first that fits as one record,
 * while _behaviour and _open_admission collect every reason that applies, in a fixed order. The
 * grounding helpers feed _open_admission and decide whether the evidence behind a node is strong
 * enough to keep it open. _modules has its own ladder, from the owner's choice down to goal
 * metadata. Callers load preferences, instructions, care and engagement beforehand; `reads`, when
 * given, is passed on to the row lookups or replaces the direct queries.
 */
#include "threads/views/resolution.hpp"

#include <algorithm>

#include "modules/catalog.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"
#include "threads/views/anchors.hpp"
#include "threads/care/care_gates.hpp"
#include "threads/views/engagement_view.hpp"
#include "threads/thread_rows.hpp"
#include "threads/threads.hpp"
#include "threads/views/wording.hpp"
#include "util/iso_time.hpp"
#include "util/json_values.hpp"

namespace kavio::threads::resolution {

using nlohmann::ordered_json;
using rows::int_of;
using rows::text_of;
using rows::text_or;
using store::Row;

namespace {

// Absent text becomes JSON null, so a record's `at` can say that no time is known.
ordered_json column(const Row& r, std::string_view name) {
  if (auto t = text_of(r, name)) return *t;
  return nullptr;
}

// The type test must come first: get<std::string> throws on null or a number. Null and the empty
// string both count as no text.
bool has_text(const ordered_json& v) { return v.is_string() && !v.get<std::string>().empty(); }

ordered_json rec(const std::string& state, const std::string& text, const ordered_json& at) {
  return {{"state", state}, {"text", text}, {"at", at}};
}

std::string day_of(const ordered_json& at, const std::string& zone) { return wording::_short_day(at, zone); }

// A deadline is the exclusive end of its day (due on the 19th: the midnight
// that begins the 20th), so its day is that of the second before, the day
// the commitment's own label and the promise ledger show.
util::Instant inside_due_day(util::Instant due) { return due - std::chrono::seconds(1); }

// Blocked cases are added to the open states here, so a stuck case still counts as live in
// _resolution. _grounded_active_case uses open_state alone.
bool live(const Row& c) {
  const std::string s = text_or(c, "state");
  return open_state(s) || s == "blocked";
}

bool pending_instruction(const Row& r) { return !text_of(r, "consumed_at"); }

// The top-level property wins; the copy under `_model` is read only when the first is missing or
// empty. Props of {"_model": {"state": "promised"}} give "promised" for the key "state".
std::string prop_or_model(const NodeRecord& n, const char* key) {
  std::string v = util::text_of(n.props, key);
  if (v.empty() && n.props.is_object() && n.props.contains("_model")) v = util::text_of(n.props["_model"], key);
  return v;
}

bool confirmed(const NodeRecord& n) { return int_of(n.row, "user_confirmed").value_or(0) != 0; }
// A row without a status counts as active.
bool active(const NodeRecord& n) { return text_or(n.row, "status", "active") == "active"; }
// The presence of the key decides, whatever value it holds.
bool adjudicated(const NodeRecord& n) { return n.props.is_object() && n.props.contains("adjudication"); }

}  // namespace

bool open_state(const std::string& state) {
  const auto& open = responsibility::OPEN_STATES();
  return std::find(open.begin(), open.end(), state) != open.end();
}

// Only an integer 0 hides a case. A missing column, a null or a value of another type leaves it
// showable.
bool _showable(const Row& c) {
  const store::Value* v = c.find("showable");
  const auto* i = v ? std::get_if<std::int64_t>(v) : nullptr;
  return !i || *i != 0;
}

// Numbers stay numbers and text stays text; a missing column or any other kind of value gives
// null.
ordered_json _field(const Row& row, const std::string& key) {
  const store::Value* v = row.find(key);
  if (!v) return nullptr;
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
  if (const auto* d = std::get_if<double>(v)) return *d;
  return nullptr;
}

// A row that is not an object also gives null, so callers can pass optional records such as a null
// terminal or receipt without testing them first.
ordered_json _field(const ordered_json& row, const std::string& key) {
  if (!row.is_object() || !row.contains(key)) return nullptr;
  return row[key];
}

// Only a real boolean true counts. A value such as 1 or "true" reads as not current, and the type
// test keeps get<bool> from throwing.
bool _care_is_current(const ordered_json& care) {
  return care.is_object() && care.contains("current") && care["current"].is_boolean() && care["current"].get<bool>();
}

ordered_json _care(store::Db& con, const util::Clock& clock, std::int64_t node) {
  return thread_care::read(con, clock, node);
}

std::map<std::int64_t, ordered_json> _care_many(store::Db& con, const util::Clock& clock,
                                                const std::vector<std::int64_t>& nodes) {
  return thread_care::read_many(con, clock, nodes);
}

// The receipt sits in the key-value table under the STALL_RECEIPT prefix followed by the node id.
// Missing, unreadable, non-object and empty values all come back as null, which _stalled reads as
// no stall.
ordered_json _stall_receipt(store::Db& con, std::int64_t node) {
  auto v = con.scalar_text("SELECT value FROM sys_kv WHERE key = ?", {std::string(STALL_RECEIPT) + std::to_string(node)});
  auto r = parsed_or(v, ordered_json::object());
  if (!r.is_object() || r.empty()) return nullptr;
  return r;
}

// A closed receipt holds until something newer happens. The times are compared as text, which
// follows time order only while both use the same ISO format. With a receipt at 10:00, a last
// development at 09:00 or at exactly 10:00 leaves the thread stalled, and one at 11:00 the same
// day lifts it. With no development at all the receipt stands.
bool _stalled(const ordered_json& receipt, const ordered_json& last) {
  if (!receipt.is_object() || util::text_of(receipt, "outcome") != "closed") return false;
  if (!has_text(last)) return true;
  return last.get<std::string>() <= util::text_of(receipt, "at");
}

// The first matching test wins, so moving a block changes what owners see on threads that match
// several. The owner's own choices come first, then queued instructions, endings, things that wait
// on the owner, commitments, past actions, live cases and at last the quiet fallbacks. Where
// several cases fit, the later one in `cases` is used, so the caller's order matters.
ordered_json _resolution(store::Db& con, const util::Clock& clock, const NodeRecord* source, const std::vector<Row>& cases,
                         const ResolutionInputs& in, IndexReads* reads) {
  const std::string now = util::iso_utc(clock.now());
  const std::string& zone = in.zone;
  const std::string type = source ? rows::node_type(*source) : "";
  if (in.preference) {
    const Row& p = *in.preference;
    // Bin beats closed and closed beats paused: a thread with both trashed_at and closed_at reads
    // "In the bin".
    if (auto t = text_of(p, "trashed_at"); t && !t->empty()) return rec("binned", "In the bin", *t);
    if (auto t = text_of(p, "closed_at"); t && !t->empty()) {
      // A closing on a node adjudicated as "no_commitment" is told as that verdict, not as a plain
      // close.
      if (source && util::text_of(source->props, "adjudication") == "no_commitment")
        return rec("adjudicated", "You said no commitment was made", *t);
      return rec("closed", "Closed by you", *t);
    }
    if (auto t = text_of(p, "paused_until"); t && !t->empty()) {
      const auto until = parse_time(ordered_json(*t));
      // A pause time that cannot be read counts as still running and gives "On ice" when no day
      // can be formed. A pause that has passed matches nothing here, and the later tests decide.
      if (!until || *until > clock.now()) {
        const std::string day = day_of(*t, zone);
        // The record is dated by the preference's last update, since paused_until itself lies
        // ahead.
        return rec("iced", day.empty() ? "On ice" : "On ice until " + day, column(p, "updated_at"));
      }
    }
  }
  if (in.instructions) {
    // The optional separates "nothing pending" from "pending without created_at": the latter still
    // yields a queued record, with an empty time. Consumed instructions are skipped, and the
    // newest pending one gives the time.
    std::optional<std::string> latest;
    for (const auto& r : *in.instructions)
      if (pending_instruction(r)) {
        const std::string t = text_or(r, "created_at");
        if (!latest || t > *latest) latest = t;
      }
    if (latest) return rec("queued", "Your instruction is queued", *latest);
  }
  // Tested after the instructions, so a pending instruction outranks an old stall.
  if (_stalled(in.stall_receipt, in.last_development_at))
    return rec("stalled", "Nothing came of this", _field(in.stall_receipt, "at"));
  if (in.terminal.is_object()) {
    // Any lifecycle other than "completed" is worded as ended.
    const bool done = util::text_of(in.terminal, "lifecycle") == "completed";
    const ordered_json at = _field(in.terminal, "expires_at");
    const std::string day = day_of(at, zone);
    const std::string word = done ? "Done" : "Ended";
    return rec(done ? "done" : "ended", day.empty() ? word : word + " " + day, at);
  }
  if (in.passed_due.is_object()) {
    const ordered_json at = _field(in.passed_due, "due_at");
    // The words name the day before the exclusive deadline, while `at` keeps the stored due_at. If
    // due_at cannot be parsed, the raw value goes to day_of unshifted.
    const auto due = at.is_string() ? util::parse_iso_utc(at.get<std::string>()) : std::nullopt;
    return rec("lapsed", "Due " + day_of(due ? ordered_json(util::iso_utc(inside_due_day(*due))) : at, zone) +
                             " passed; nothing was done", at);
  }
  if (!in.live_action_at.is_null()) return rec("deciding", "Waiting for your decision", in.live_action_at);
  // The time comes from question_at, not from the case, and may be null.
  if (std::any_of(cases.begin(), cases.end(), [](const Row& c) { return text_or(c, "state") == "waiting_owner"; }))
    return rec("asking", "Waiting for your answer", in.question_at);
  if (in.current_drafts > 0) return rec("prepared", "A draft is ready to review", nullptr);
  const ordered_json& e = in.engagement;
  // is_object comes first because value() throws on anything that is not an object, including the
  // null used for no engagement.
  if (e.is_object() && e.value("current", false) == true && util::text_of(e, "disposition") == "watch")
    return rec("watching", anchors::_watch_text(e, &con, in.person), _field(e, "at"));
  if (source && type == "obligation" && confirmed(*source) && text_or(source->row, "status") == "active") {
    // Without a due time the block still returns, as an open commitment, so a confirmed active
    // obligation does not reach the case tests below.
    if (auto due = thread_care::commitment_due(con, *source, reads)) {
      const std::string at = util::iso_utc(inside_due_day(*due));
      // The unshifted deadline is compared, because it is the exclusive end of the day. For
      // something due on the 19th, 23:59 that day still gives "Due" and 00:00 on the 20th gives
      // "Overdue since" the 19th. `at` holds the shifted moment in both records.
      if (*due <= clock.now()) return rec("overdue", "Overdue since " + day_of(at, zone), at);
      return rec("tracking", "Due " + day_of(at, zone), at);
    }
    return rec("tracking", "An open commitment", column(source->row, "valid_from"));
  }
  // A blocked, pending or working case keeps an earlier action from being shown as the outcome;
  // the live-case block below speaks instead. A case in waiting_evidence does not prevent it.
  const bool live_busy = std::any_of(cases.begin(), cases.end(), [](const Row& c) {
    const std::string s = text_or(c, "state");
    return live(c) && (s == "blocked" || s == "pending" || s == "working");
  });
  if (!live_busy) {
    const Row* last = nullptr;
    std::optional<Row> last_action;
    for (const auto& c : cases) {
      const std::string s = text_or(c, "state");
      // A case may still wait after its action ran, so these waiting states qualify next to
      // "done". The action row itself must say "executed"; a missing row is passed over.
      if (s != "done" && s != "waiting_action" && s != "waiting_evidence") continue;
      auto aid = int_of(c, "action_id");
      if (!aid) continue;
      auto a = rows::row(con, "action_outbox", *aid, reads);
      if (!a || text_or(*a, "status") != "executed") continue;
      // `last` points into `cases`, which outlives the loop, but the action row is copied because
      // `a` ends with each pass. A later match replaces both.
      last = &c;
      last_action = a;
    }
    if (last) {
      const std::string at_type = text_or(*last_action, "action_type");
      const auto params = parsed_or(text_of(*last_action, "params"), ordered_json::object());
      std::string text = display_text(con, ordered_json(wording::_action_presentation(
                                          con, at_type, params, "executed", wording::_proposal_title(con, at_type, params))),
                                140);
      if (text.empty()) text = "Done";
      ordered_json at = column(*last_action, "executed_at");
      // An executed action without a time takes the case's last update instead.
      if (!has_text(at)) at = column(*last, "updated_at");
      return rec("acted", text, at);
    }
  }
  std::vector<const Row*> live_cases;
  for (const auto& c : cases)
    if (live(c)) live_cases.push_back(&c);
  if (!live_cases.empty()) {
    // The wait is counted from the last development. Without one it starts at the oldest creation
    // time among the live cases: cases created on the 3rd and the 5th give "Nothing since" the
    // 3rd. If no time is found, `at` stays null and the day is left out.
    ordered_json at = in.last_development_at;
    if (!has_text(at)) {
      std::optional<std::string> earliest;
      for (const Row* c : live_cases)
        if (auto t = text_of(*c, "created_at"); t && (!earliest || *t < *earliest)) earliest = *t;
      at = earliest ? ordered_json(*earliest) : ordered_json();
    }
    const std::string day = day_of(at, zone);
    // Every live case must be blocked. One blocked and one pending case read as waiting, not
    // stuck. The list is known to be non-empty here, which matters because all_of is true for an
    // empty range.
    const bool stuck = std::all_of(live_cases.begin(), live_cases.end(),
                                   [](const Row* c) { return text_or(*c, "state") == "blocked"; });
    if (stuck) return rec("stuck", day.empty() ? "Stuck" : "Stuck since " + day, at);
    return rec("waiting", day.empty() ? "Nothing" : "Nothing since " + day, at);
  }
  // Only background engagements give their own status text. If display_text leaves nothing of it,
  // the tests below go on.
  if (e.is_object() && util::text_of(e, "mode") == "background" && has_text(_field(e, "status"))) {
    const std::string status = display_text(con, e["status"], 140);
    if (!status.empty()) return rec("quiet", status, _field(e, "at"));
  }
  // Reached only when no case is live and no executed action was told above.
  const Row* last_done = nullptr;
  for (const auto& c : cases)
    if (text_or(c, "state") == "done") last_done = &c;
  if (last_done) return rec("done", "Done", column(*last_done, "updated_at"));
  // A non-empty type implies a source, so dereferencing it below needs no further test.
  if (type == "claim") {
    ordered_json at = column(source->row, "valid_from");
    if (!has_text(at)) at = column(source->row, "created_at");
    return rec("remembered", "Remembered; nothing further to do", at);
  }
  // The newest update is found by text comparison. With no cases, or none with an update time,
  // `at` is an empty string and not null.
  std::string latest;
  for (const auto& c : cases) latest = std::max(latest, text_or(c, "updated_at"));
  return rec("quiet", "Nothing further to do", latest);
}

// Unlike _resolution, the tests do not exclude one another: a thread can be an action, a question
// and work at once. The order of the tests is the order of the result.
std::vector<std::string> _behaviour(const NodeRecord* source, const std::vector<Row>& cases, const BehaviourInputs& in) {
  std::vector<std::string> out;
  if (in.reopened) out.push_back("owner");
  // Consumed instructions count too; what matters here is that the owner gave one, not that it is
  // still pending.
  if (in.instructions && !in.instructions->empty()) out.push_back("instruction");
  if (std::any_of(cases.begin(), cases.end(), [](const Row& c) { return int_of(c, "action_id").has_value(); }))
    out.push_back("action");
  if (in.drafts && !in.drafts->empty()) out.push_back("draft");
  if (std::any_of(cases.begin(), cases.end(), [](const Row& c) { return text_or(c, "state") == "waiting_owner"; }))
    out.push_back("question");
  const ordered_json& e = in.engagement;
  // A current watch hides "decided". Otherwise any recorded value other than null or false counts
  // as a decision.
  if (e.is_object() && e.value("current", false) == true && util::text_of(e, "disposition") == "watch") out.push_back("watch");
  else if (e.is_object() && e.contains("recorded") && !e["recorded"].is_null() && e["recorded"] != false)
    out.push_back("decided");
  const std::string type = source ? rows::node_type(*source) : "";
  if (type == "claim") out.push_back("memory");
  if (type == "obligation" && (confirmed(*source) || adjudicated(*source))) out.push_back("commitment");
  // One case that was not cancelled is enough, even if it is finished.
  if (std::any_of(cases.begin(), cases.end(), [](const Row& c) { return text_or(c, "state") != "cancelled"; }))
    out.push_back("work");
  if (in.stalled) out.push_back("ended");
  if (in.preference) {
    // One entry is added however many of the three are set. The pause time is not compared with
    // the clock, so a pause that has run out still shows that the owner acted.
    for (const char* k : {"closed_at", "trashed_at", "paused_until"})
      if (auto t = text_of(*in.preference, k); t && !t->empty()) {
        out.push_back("owner");
        break;
      }
  }
  return out;
}

// One message sent by the owner among the refs is enough. Refs that do not parse, refs of another
// kind and messages whose row is gone are skipped.
bool _owner_authored(store::Db& con, const std::vector<std::string>& refs, IndexReads* reads) {
  for (const auto& r : refs) {
    auto p = rows::pair_of(r);
    if (!p || p->kind != "messages") continue;
    auto m = rows::row(con, "messages", p->id, reads);
    if (m && int_of(*m, "is_from_me").value_or(0) == 1) return true;
  }
  return false;
}

// Any single ref that passes its own kind's test grounds the source; the others do not count
// against it.
bool _source_grounded_read(store::Db& con, const std::vector<std::string>& refs, IndexReads* reads) {
  for (const auto& r : refs) {
    auto p = rows::pair_of(r);
    if (!p) continue;
    if (rows::is_kind(*p, "obligation", "obligations")) {
      auto o = rows::row(con, "obligations", p->id, reads);
      if (!o) continue;
      const std::string state = text_or(*o, "state");
      // An obligation needs a live state and either the owner's confirmation or the owner as
      // debtor. Promises below have no debtor alternative and must be confirmed.
      if ((state == "requested" || state == "promised") &&
          (int_of(*o, "user_confirmed").value_or(0) != 0 || text_or(*o, "debtor") == rows::LEDGER_OWNER))
        return true;
    } else if (rows::is_kind(*p, "promise", "promises")) {
      auto o = rows::row(con, "promises", p->id, reads);
      if (!o) continue;
      const std::string status = text_or(*o, "status");
      if ((status == "open" || status == "renegotiated") && int_of(*o, "user_confirmed").value_or(0) != 0) return true;
    } else if (p->kind == "messages") {
      // Message 17 is matched as "message:17" in the event payload. The CASE swaps malformed
      // payloads for an empty object, because json_extract raises an error on invalid JSON and
      // would fail the whole query.
      const auto events = reads ? reads->message_events(p->id)
                                : con.query("SELECT * FROM events WHERE source = 'message' AND "
                                            "json_extract(CASE WHEN json_valid(payload) THEN payload ELSE '{}' END, "
                                            "'$.source_record_id') = ?",
                                            {"message:" + std::to_string(p->id)});
      // An event whose time cannot be read does not ground the message.
      for (const auto& e : events)
        if (parse_time(column(e, "ts"))) return true;
    }
  }
  return false;
}

// An adjudication overrules even a confirmation, so it is tested first. After that, an obligation
// needs the owner to owe it or to have written its evidence, a claim needs owner-written or
// grounded evidence, and other node types pass.
bool _source_grounded(store::Db& con, const NodeRecord* source, IndexReads* reads) {
  if (!source || adjudicated(*source)) return false;
  if (confirmed(*source)) return true;
  std::vector<std::string> refs = rows::text_list(source->evidence);
  // The node's own source_ref is treated as one more piece of evidence.
  if (auto s = source->props.find("source_ref"); source->props.is_object() && s != source->props.end() && s->is_string())
    refs.push_back(s->get<std::string>());
  const std::string type = rows::node_type(*source);
  if (type == "obligation") {
    auto roles = wording::_commitment_roles(*source);
    return (roles && roles->owner_owes) || _owner_authored(con, refs, reads);
  }
  if (type != "claim") return true;
  return _owner_authored(con, refs, reads) || _source_grounded_read(con, refs, reads);
}

// Looks for an open case with evidence of its own. A message ref is enough as it stands; an event
// ref counts only for an event node and only if the event row exists. Given a revision, cases from
// another revision or without one are skipped; nullopt turns that filter off.
bool _grounded_active_case(store::Db& con, const NodeRecord& source, const std::vector<Row>& cases,
                           std::optional<std::int64_t> revision, IndexReads* reads) {
  const bool event = rows::node_type(source) == "event";
  for (const auto& c : cases) {
    if (!open_state(text_or(c, "state"))) continue;
    if (revision && int_of(c, "source_revision") != revision) continue;
    for (const auto& p : rows::pairs_of(ordered_json(text_or(c, "evidence", "[]")))) {
      if (p.kind == "messages") return true;
      if (event && p.kind == "events" && rows::row(con, "events", p.id, reads)) return true;
    }
  }
  return false;
}

// Confirmation alone is not enough: the recorded state must also be live, so a confirmed promise
// with status "kept" gives false.
bool _confirmed_live_commitment(const NodeRecord& node) {
  if (!active(node) || !confirmed(node) || adjudicated(node)) return false;
  const std::string type = rows::node_type(node);
  if (type == "obligation") {
    const std::string s = prop_or_model(node, "state");
    return s == "promised" || s == "requested";
  }
  if (type == "promise") {
    const std::string s = prop_or_model(node, "status");
    return s == "open" || s == "renegotiated";
  }
  return false;
}

// Each entry is one reason to keep the thread open, and an empty result means none was found.
// Reasons that stem from the owner or a live action come first, because a passed deadline cuts the
// list short after them.
std::vector<std::string> _open_admission(store::Db& con, std::int64_t node, const NodeRecord* source,
                                         const std::vector<Row>& cases, const ordered_json& care,
                                         const ordered_json& engagement, const AdmissionContext& ctx,
                                         const AdmissionInputs& in) {
  std::vector<std::string> out;
  IndexReads* reads = ctx.reads;
  if (in.pending_instruction) out.push_back("owner_instruction");
  if (ctx.reopened.count(node)) out.push_back("owner_reopen");
  if (ctx.owner_inputs.count(node)) out.push_back("owner_input");
  for (const auto& c : cases) {
    if (text_or(c, "state") != "waiting_owner" || text_or(c, "operation") != "reply") continue;
    const auto& s = engagement_view::view_seams();
    // The seam may be unset, in which case no reply question counts as an owner decision. One
    // match is enough, hence the break.
    if (s.published_or_selected && s.published_or_selected(responsibility::as_dict(c))) {
      out.push_back("owner_decision");
      break;
    }
  }
  if (ctx.live_actions.count(node)) out.push_back("pending_action");
  // Past its due date, a thread stays open only for the reasons gathered so far; drafts,
  // commitments and care no longer hold it.
  if (in.passed_due) return out;
  if (in.current_drafts > 0) out.push_back("prepared_work");
  if (source && _confirmed_live_commitment(*source)) out.push_back("confirmed_commitment");
  if (source && active(*source) && wording::_act_case(cases) && _grounded_active_case(con, *source, cases, std::nullopt, reads))
    out.push_back("grounded_act");
  if (source && active(*source)) {
    // Care that needs review, has stale routing or has left the active lifecycle does not count,
    // even when marked current.
    const bool care_current = _care_is_current(care) && care.value("needs_review", false) != true &&
                              care.value("routing_stale", false) != true && util::text_of(care, "lifecycle") == "active";
    bool direct = false, quiet = false;
    auto comparison = ctx.comparisons.find(node);
    auto change = ctx.changes.find(node);
    // Both the comparison and the change row must be in the context. `direct` then asks for a
    // grounded case made at the graph's present revision, so work from an older revision does not
    // qualify.
    if (comparison != ctx.comparisons.end() && change != ctx.changes.end()) {
      direct = _grounded_active_case(con, *source, cases, int_of(change->second, "revision"), reads);
      quiet = engagement.is_object() && engagement.value("current", false) == true &&
              engagement.value("work_admitted", false) == true && util::text_of(engagement, "disposition") == "quiet_work";
    }
    // Grounding is checked only when `direct` fails, since `direct` already satisfies both tests
    // below. Current care with `direct` gives both reasons, current care with a grounded source
    // gives only current_care, and quiet work with a grounded source gives only
    // current_comparison.
    const bool grounded = (care_current || quiet) && !direct && _source_grounded(con, source, reads);
    if (care_current && (grounded || direct)) out.push_back("current_care");
    if (direct || (quiet && grounded)) out.push_back("current_comparison");
  }
  return out;
}

// Keeps the same reasons that survive a passed due date in _open_admission, in their original
// order. A new reason is dropped after a stall unless it is added to this set.
std::vector<std::string> after_stall(const std::vector<std::string>& admission) {
  static const std::set<std::string> KEPT{"owner_input", "owner_reopen", "owner_decision", "pending_action",
                                          "owner_instruction"};
  std::vector<std::string> out;
  for (const auto& a : admission)
    if (KEPT.count(a)) out.push_back(a);
  return out;
}

std::optional<std::string> _born_module(store::Db& con, std::int64_t node, const AdmissionContext* context) {
  return thread_care::born_module(con, node, context ? context->reads : nullptr);
}

// Sources are tried from the owner's choice downwards. The preference and the born module end the
// search whenever they exist, care ends it only if it yields a module, and the comparison and goal
// metadata are merged.
std::vector<std::string> _modules(store::Db& con, std::int64_t node, const ordered_json& goal_metadata,
                                  const ordered_json& care, const std::optional<std::vector<std::string>>& valid_ids,
                                  const AdmissionContext* context) {
  // The catalog is read only when the caller passes no list; an empty list passed in is kept and
  // rejects every id.
  const std::vector<std::string> valid = valid_ids ? *valid_ids : [&con] {
    std::vector<std::string> ids;
    for (const auto& m : modules::catalog(con)) ids.push_back(m.id);
    return ids;
  }();
  auto is_valid = [&valid](const std::string& id) { return std::find(valid.begin(), valid.end(), id) != valid.end(); };
  std::vector<std::string> out;
  // Drops values that are not strings, unknown ids and repeats, so the result keeps first-seen
  // order.
  auto add = [&](const ordered_json& v) {
    if (v.is_string() && is_valid(v.get<std::string>()) &&
        std::find(out.begin(), out.end(), v.get<std::string>()) == out.end())
      out.push_back(v.get<std::string>());
  };
  IndexReads* reads = context ? context->reads : nullptr;
  std::optional<Row> pref = reads ? reads->preference(node)
                                  : con.query_one("SELECT * FROM thread_preferences WHERE source_node_id = ?", {node});
  if (pref) {
    // Once the preference holds a module list it is final, even if empty or unreadable: "[]" gives
    // no modules instead of falling back to care.
    if (auto m = text_of(*pref, "modules")) {
      for (const auto& v : parsed_or(*m, ordered_json::array())) add(v);
      return out;
    }
  }
  if (auto born = _born_module(con, node, context)) {
    // A born module missing from the valid list gives an empty result, not the care modules.
    if (is_valid(*born)) return {*born};
    return {};
  }
  if (care.is_object()) {
    add(_field(care, "primary_module"));
    if (care.contains("related_modules") && care["related_modules"].is_array())
      for (const auto& v : care["related_modules"]) add(v);
    // Care that names only unknown modules adds nothing, and the search goes on.
    if (!out.empty()) return out;
  }
  std::optional<Row> comparison;
  // With a context, a node absent from its map has no comparison and nothing is queried. Without
  // one, only the newest comparison at the node's present revision is used, so an assessment of an
  // older state is ignored.
  if (context) {
    if (auto it = context->comparisons.find(node); it != context->comparisons.end()) comparison = it->second;
  } else {
    const auto revision = con.scalar_int("SELECT revision FROM graph_changes WHERE node_id = ?", {node}).value_or(-1);
    comparison = con.query_one(
        "SELECT * FROM thread_comparisons WHERE source_node_id = ? AND source_revision = ? ORDER BY id DESC LIMIT 1",
        {node, revision});
  }
  if (comparison) {
    const auto assessment = parsed_or(text_of(*comparison, "assessment"), ordered_json::object());
    if (assessment.contains("modules") && assessment["modules"].is_array())
      for (const auto& v : assessment["modules"]) add(v);
  }
  if (goal_metadata.is_object()) {
    const auto cases = reads ? reads->thread_cases(node)
                             : con.query("SELECT id FROM responsibilities WHERE source_node_id = ? ORDER BY id", {node});
    // Metadata is keyed per case and comes in two shapes: an object with a `domains` array, or a
    // bare array of ids.
    for (const auto& c : cases) {
      const std::string key = "responsibility:" + text_or(c, "id");
      if (!goal_metadata.contains(key)) continue;
      const auto& meta = goal_metadata[key];
      if (meta.is_object() && meta.contains("domains") && meta["domains"].is_array())
        for (const auto& v : meta["domains"]) add(v);
      else if (meta.is_array())
        for (const auto& v : meta) add(v);
    }
  }
  return out;
}

}  // namespace kavio::threads::resolution
