/*
 * Ties calendar actions that came out of messages to responsibilities, the cases that track them.
 * An event passes the eligibility checks, gets a home from the module decision, and only then has
 * a case opened and moved to the state its action calls for. Two sweeps feed this path: one links
 * actions that have no case, the other runs intake decisions again that never produced an action.
 * A separate repair marks graph nodes as changed so that they can be considered again. The
 * process-wide seams must be set first, because without the case-opening one no case is made.
 */
#include "connectors/messages/work.hpp"

#include <algorithm>
#include <chrono>

#include "graph/feed.hpp"
#include "intake/admission.hpp"
#include "intake/decisions.hpp"
#include "intake/settings.hpp"
#include "llm/managed_limit.hpp"
#include "modules/module_birth.hpp"
#include "modules/scope.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "util/refs.hpp"
#include "util/seams.hpp"

namespace kavio::connectors::messages::work {

using nlohmann::ordered_json;
using store::Db;
using store::Row;
namespace mb = modules::module_birth;

namespace {

// One set for the whole process, built on first use. A seam may be unset, so users test it before
// calling it.
Seams& mw_slot() {
  static Seams s;
  return s;
}

std::string mw_now(const util::Clock& clock) { return util::iso_utc(clock.now()); }

// Text that is not a JSON array gives an empty list, and elements that are not strings are
// dropped: ["a", 3, "b"] gives a and b.
std::vector<std::string> mw_list(const std::string& text) {
  std::vector<std::string> out;
  const auto v = ordered_json::parse(text, nullptr, false);
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

bool mw_has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// "executed" is left out on purpose; prepare and link test for it separately. The status list in
// the reconcile_pending query repeats these four, so keep the two in step.
const char* PENDING_ACTION[] = {"draft", "proposed", "approved", "executing"};

bool mw_pending(const std::string& status) {
  return std::any_of(std::begin(PENDING_ACTION), std::end(PENDING_ACTION),
                     [&](const char* s) { return status == s; });
}

// Everything of a row as one comparable text.
std::string mw_row_text(const std::optional<Row>& r) {
  // Empty text can only mean that there is no row, since a row gives at least "[]". prepare relies
  // on this to notice a vanished event. A row of draft, 5 and null becomes ["draft",5,null].
  if (!r) return "";
  ordered_json o = ordered_json::array();
  for (std::size_t i = 0; i < r->size(); ++i) {
    const auto& v = (*r)[i];
    if (std::holds_alternative<std::int64_t>(v)) o.push_back(std::get<std::int64_t>(v));
    else if (std::holds_alternative<double>(v)) o.push_back(std::get<double>(v));
    else if (std::holds_alternative<std::string>(v)) o.push_back(std::get<std::string>(v));
    else o.push_back(nullptr);
  }
  return util::compact_json(o);
}

// The columns chosen here decide what counts as a change to the action while prepare waits for its
// decision.
std::optional<Row> mw_action(Db& con, std::int64_t id) {
  return con.query_one("SELECT status, action_type, params, source_refs, reason_codes FROM action_outbox WHERE id = ?",
                       {id});
}

// These columns are compared as one text before and after the decision, so a change to any of them
// stops the case.
std::optional<Row> mw_event(Db& con, std::int64_t id) {
  return con.query_one("SELECT ts, ts_end, source, type, payload FROM events WHERE id = ?", {id});
}

bool mw_thread_open(Db& con, const util::Clock& clock, std::int64_t node) {
  const auto p = con.query_one("SELECT closed_at, trashed_at, paused_until FROM thread_preferences WHERE source_node_id = ?",
                               {node});
  // A thread without a preferences row has never been closed, trashed or paused here, so it counts
  // as open.
  if (!p) return true;
  if (p->opt_text("closed_at") && !p->opt_text("closed_at")->empty()) return false;
  if (p->opt_text("trashed_at") && !p->opt_text("trashed_at")->empty()) return false;
  if (const auto paused = p->opt_text("paused_until"); paused && !paused->empty()) {
    const auto until = util::parse_iso_instant(*paused, true);
    // A pause ends at its exact instant: paused until 12:00, the thread is still paused at 11:59
    // and open at 12:00.
    if (!until || *until > clock.now()) return false;   // an unreadable pause counts as paused
  }
  return true;
}

// One finished or cancelled case is enough, even when the same node has other cases in other
// states.
bool mw_case_closed(Db& con, std::int64_t node) {
  return con.scalar_int("SELECT 1 FROM responsibilities WHERE source_node_id = ? AND state IN ('done', 'cancelled') LIMIT 1",
                        {node})
      .has_value();
}

}  // namespace

// Replaces the whole set, so a seam left empty in the argument is unset afterwards, even if it was
// set before.
void set_seams(Seams seams) { mw_slot() = std::move(seams); }
KAVIO_SEAM("connectors.messages.work.work_allowed", mw_slot().work_allowed);
KAVIO_SEAM("connectors.messages.work.finished", mw_slot().finished);
KAVIO_SEAM("connectors.messages.work.project_events", mw_slot().project_events);
KAVIO_SEAM("connectors.messages.work.open_case", mw_slot().open_case);
KAVIO_SEAM("connectors.messages.work.transition", mw_slot().transition);
KAVIO_SEAM("connectors.messages.work.watch_versions", mw_slot().watch_versions);
const Seams& seams() { return mw_slot(); }

// A source without a permission row is not blocked here, but a row must have all three flags
// non-zero, and null counts as zero. With collect 1, derive 1 and proactive 0 the message is
// refused.
bool eligible(Db& con, const Row& msg) {
  const std::string source = msg.opt_text("source").value_or("");
  if (const auto p = con.query_one("SELECT collect, derive, proactive FROM source_permissions WHERE source = ?", {source}))
    if (!p->opt_int("collect").value_or(0) || !p->opt_int("derive").value_or(0) || !p->opt_int("proactive").value_or(0))
      return false;
  if (intake::admission::for_message(con, msg).source_only) return false;
  // Some module must read the source, or there is nowhere for the work to go. An empty source name
  // is refused as well.
  return !modules::scope::modules_reading(con, {source}).empty() && !source.empty();
}

// There are two ways to pass. The work_allowed seam can say yes by itself; otherwise a pending
// calendar.create action marked calendar_worthy carries the work, provided the thread is open and
// not finished. Without an action id only the seam counts.
bool can_carry(Db& con, const ordered_json& cfg, const util::Clock& clock, std::int64_t node,
               std::optional<std::int64_t> action_id) {
  const Seams& s = seams();
  if (s.work_allowed && s.work_allowed(con, cfg, clock, node)) return true;
  if (!action_id) return false;
  const auto a = mw_action(con, *action_id);
  if (!a || a->opt_text("action_type") != std::optional<std::string>("calendar.create")) return false;
  // An executed action is not pending, so it cannot carry the work by this way and needs the
  // seam's yes.
  if (!mw_pending(a->opt_text("status").value_or(""))) return false;
  if (!mw_has(mw_list(a->opt_text("reason_codes").value_or("[]")), "calendar_worthy")) return false;
  if (!mw_thread_open(con, clock, node)) return false;
  // With no finished seam set, the thread is taken as not finished.
  return !(s.finished && s.finished(con, cfg, clock, node));
}

// Returns the id of a case for the event, or nothing when a check fails. It records the state it
// relies on, asks for a home, reads everything again and opens the case only if nothing moved in
// between. The case may be an older one that already holds an action, so the caller has to check
// which.
std::optional<std::int64_t> prepare(Db& con, const ordered_json& cfg, const util::Clock& clock, const Row& msg,
                                    std::int64_t event_id, const std::string& title, const std::string& rationale,
                                    bool project, std::optional<std::int64_t> existing_action_id,
                                    const std::optional<ordered_json>& existing_action_snapshot, bool retry_unanswered) {
  const Seams& s = seams();
  if (!s.open_case) return std::nullopt;
  // Ends the caller's transaction so that none is held open during the decision below. Whatever
  // the caller had written is permanent from here, even if no case comes of it.
  if (con.in_transaction()) con.commit();
  if (!eligible(con, msg)) return std::nullopt;
  const std::int64_t message_id = msg.get_int("id");
  const std::string key = "event:" + std::to_string(event_id);
  auto node_id = con.scalar_int("SELECT id FROM graph_nodes WHERE type = 'event' AND node_key = ?", {key});
  // Projection runs only when the caller allows it and the node is missing; the node is then
  // looked up a second time, because projecting may still not have produced it.
  if (!node_id && project && s.project_events) {
    s.project_events(con, cfg, clock);
    if (con.in_transaction()) con.commit();
    node_id = con.scalar_int("SELECT id FROM graph_nodes WHERE type = 'event' AND node_key = ?", {key});
  }
  if (!node_id) return std::nullopt;
  const std::int64_t node = *node_id;
  // Reads the status afresh on each call, since it is used both before and after the decision.
  auto active = [&] {
    return con.scalar_text("SELECT status FROM graph_nodes WHERE id = ?", {node}) == std::optional<std::string>("active");
  };
  if (!active() || !can_carry(con, cfg, clock, node, existing_action_id) || mw_case_closed(con, node))
    return std::nullopt;
  // A case that already holds an action is returned at once, without a new decision. With several,
  // the lowest id wins, so repeated calls give the same one.
  if (const auto held = con.scalar_int(
          "SELECT id FROM responsibilities WHERE source_node_id = ? AND action_id IS NOT NULL ORDER BY id LIMIT 1", {node}))
    return held;
  const auto change = con.query_one("SELECT at, revision, reason FROM graph_changes WHERE node_id = ?", {node});
  if (!change) return std::nullopt;
  const std::vector<std::string> evidence{"message:" + std::to_string(message_id), key};
  std::string action_before;
  bool retry = retry_unanswered;
  if (existing_action_id) {
    const auto a = mw_action(con, *existing_action_id);
    if (!a) return std::nullopt;
    const std::string status = a->opt_text("status").value_or("");
    if (!mw_pending(status) && status != "executed") return std::nullopt;
    action_before = mw_row_text(a);
    // The caller's snapshot must match the row as it is now, which catches a change between the
    // caller's read and this one. A snapshot that is absent or not a string is not compared.
    if (existing_action_snapshot && existing_action_snapshot->is_string() &&
        existing_action_snapshot->get<std::string>() != action_before)
      return std::nullopt;
    // A pending action turns retry on whatever the caller passed; an executed one leaves the
    // caller's choice.
    if (mw_pending(status)) retry = true;
  }
  const std::string event_before = mw_row_text(mw_event(con, event_id));
  if (event_before.empty()) return std::nullopt;
  const auto revision_before = con.scalar_int("SELECT source_revision FROM messages WHERE id = ?", {message_id});

  // The home; this may ask a model.
  mb::Recent recent(con, clock, cfg);
  // Holds the revision and time seen before the decision; both are compared with the stored change
  // afterwards and then copied into the case.
  mb::Change row{node, change->get_int("revision"), change->get_text("at"), change->opt_text("reason").value_or(""), true};
  const auto source = mb::node_record(con, node).value_or(ordered_json::object());
  mb::Home home;
  try {
    // A ScopeChanged from the decision simply means no case this time. Other exceptions go on to
    // the caller.
    home = mb::decide(con, cfg, clock, row, source, evidence, title, recent, retry, false);
  } catch (const mb::ScopeChanged&) {
    return std::nullopt;
  }

  // Everything read again.
  if (existing_action_id && mw_row_text(mw_action(con, *existing_action_id)) != action_before) return std::nullopt;
  // The decision may have taken a while, so an answer based on an event that has since been edited
  // or removed is dropped.
  if (mw_row_text(mw_event(con, event_id)) != event_before) return std::nullopt;
  const auto msg_now = con.query_one("SELECT * FROM messages WHERE id = ?", {message_id});
  if (!msg_now || con.scalar_int("SELECT source_revision FROM messages WHERE id = ?", {message_id}) != revision_before ||
      !eligible(con, *msg_now))
    return std::nullopt;
  const auto change_now = con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {node});
  // If the decision was made for revision 4 and the node now stands at 5, nothing is opened for
  // the older state.
  if (!change_now || change_now->get_text("at") != row.at || change_now->get_int("revision") != row.revision)
    return std::nullopt;
  // The thread may have been closed or paused, or the case finished, during the decision, so the
  // same three checks run again.
  if (!active() || !can_carry(con, cfg, clock, node, existing_action_id) || mw_case_closed(con, node))
    return std::nullopt;
  // A watch-only home, or a module that no longer reads the message's source.
  if (home.watch_only) return std::nullopt;
  // Uses the source of the freshly read message. A home without a module skips this check.
  if (home.module && !modules::scope::is_on(con, *home.module, msg_now->opt_text("source").value_or("")))
    return std::nullopt;

  OpenWork w;
  w.node_id = node;
  w.changed_at = row.at;
  w.revision = row.revision;
  w.reason = "message_calendar_judged";
  w.judgment = title;
  w.rationale = rationale;
  w.payload = {{"action_type", "calendar.create"}, {"event_ref", key}};
  w.evidence = evidence;
  // The case comes first because binding the home needs its id.
  const std::int64_t case_id = s.open_case(con, clock, w);
  mb::bind(con, clock, case_id, home, node);
  return case_id;
}

// Moves the case to the state that fits its action: executed waits for evidence, a pending status
// waits for the action, and any other status blocks it. Does nothing if the action row is gone or
// the transition seam is unset.
void link(Db& con, const util::Clock& clock, std::int64_t case_id, std::int64_t action_id) {
  const auto status = con.scalar_text("SELECT status FROM action_outbox WHERE id = ?", {action_id});
  if (!status || !seams().transition) return;
  std::string state = "blocked";
  std::optional<std::string> wake;
  if (*status == "executed") {
    state = "waiting_evidence";
    // Only an executed action sets a wake time: linked at 12:00, the case wakes at 12:15.
    wake = util::iso_utc(clock.now() + std::chrono::minutes(15));
  } else if (mw_pending(*status)) {
    state = "waiting_action";
  }
  seams().transition(con, clock, case_id, state, action_id,
                     ordered_json{{"action_status", *status}, {"receipt", "action_outbox:" + std::to_string(action_id)}},
                     wake);
}

// Gives a case to calendar.create actions that have none and returns how many were linked. The
// limit is clamped to 0 to 2, so 5 acts as 2 and -1 as 0. It bounds the calls to prepare, not the
// successes, so an action that fails there uses up a place.
int reconcile_pending(Db& con, const ordered_json& cfg, const util::Clock& clock, int limit) {
  limit = std::clamp(limit, 0, 2);
  int linked = 0, attempts = 0;
  if (limit == 0) return 0;
  // Executed actions are included, so one that ran before it was linked can still get a case.
  // Lowest ids go first.
  const auto candidates = con.query(
      "SELECT a.id, a.params, a.source_refs, a.reason_codes FROM action_outbox a WHERE a.action_type = 'calendar.create'"
      " AND a.status IN ('draft', 'proposed', 'approved', 'executing', 'executed')"
      " AND NOT EXISTS (SELECT 1 FROM responsibilities r WHERE r.action_id = a.id) ORDER BY a.id");
  for (const auto& a : candidates) {
    if (attempts >= limit) break;
    if (!mw_has(mw_list(a.opt_text("reason_codes").value_or("[]")), "calendar_worthy")) continue;
    const auto refs = mw_list(a.opt_text("source_refs").value_or("[]"));
    std::vector<std::int64_t> messages, events;
    for (const auto& r : refs) {
      if (const auto m = util::refs::id_of(r, "messages")) messages.push_back(*m);
      if (const auto e = util::refs::id_of(r, "events")) events.push_back(*e);
    }
    std::sort(messages.begin(), messages.end());
    // Two references to the same message count as one: 7 and 7 leave a single message and go on,
    // while 7 and 9 are ambiguous and the action is skipped.
    messages.erase(std::unique(messages.begin(), messages.end()), messages.end());
    if (messages.size() != 1) continue;
    const auto msg = con.query_one("SELECT * FROM messages WHERE id = ?", {messages.front()});
    if (!msg || !eligible(con, *msg)) continue;
    const auto params = ordered_json::parse(a.opt_text("params").value_or("{}"), nullptr, false);
    const std::string start = params.is_object() ? params.value("start", std::string()) : "";
    const std::string mref = "message:" + std::to_string(messages.front());
    std::vector<std::int64_t> matches;
    // The event must start at the action's start, compared as stored text, so two spellings of one
    // instant do not match.
    for (const auto& e : con.query("SELECT id, ts, payload FROM events WHERE source = 'message' AND ts = ? ORDER BY id",
                                   {start})) {
      const auto payload = ordered_json::parse(e.opt_text("payload").value_or("{}"), nullptr, false);
      bool cites = false;
      if (payload.is_object()) {
        // The event has to name the message, either as its source record or in one of its
        // provenance entries.
        cites = payload.value("source_record_id", ordered_json()) == mref;
        if (payload.contains("provenance") && payload["provenance"].is_array())
          for (const auto& p : payload["provenance"])
            if (p == mref) cites = true;
      }
      if (!cites) continue;
      // If the action names events, the match must be among them. If it names none, start time and
      // citation decide alone.
      if (!events.empty() && std::find(events.begin(), events.end(), e.get_int("id")) == events.end()) continue;
      matches.push_back(e.get_int("id"));
    }
    // No match, or more than one, leaves the action alone and costs no attempt.
    if (matches.size() != 1) continue;
    ++attempts;
    const std::int64_t action_id = a.get_int("id");
    // Read through mw_action because prepare compares its text with the same columns; the
    // candidate row has a different set and would never match.
    const std::string snapshot = mw_row_text(mw_action(con, action_id));
    std::string title = params.is_object() ? params.value("summary", std::string()) : "";
    if (title.empty()) title = "Calendar event";
    const auto case_id = prepare(con, cfg, clock, *msg, matches.front(), title, RECONCILE_RATIONALE, false, action_id,
                                 ordered_json(snapshot), false);
    if (!case_id) continue;
    const auto held = con.scalar_int("SELECT action_id FROM responsibilities WHERE id = ?", {*case_id});
    // prepare may hand back a case that another action already holds. Linking would take it away
    // from that action, so it is skipped; a case without an action goes on.
    if (held && *held != action_id) continue;
    link(con, clock, *case_id, action_id);
    ++linked;
  }
  return linked;
}

// Runs intake again for unresolved calendar decisions that have neither a recommendation nor an
// action citing their message. Returns the number of decisions run again, whether or not an action
// came of it.
int retry_orphan_intake(Db& con, const ordered_json& cfg, const util::Clock& clock, const deliver::Push& push, int limit) {
  limit = std::clamp(limit, 0, 2);
  // Comes before the test for a zero limit, so it runs on every call.
  llm::managed_limit::check(con, cfg, &clock);
  int retried = 0;
  if (limit == 0) return 0;
  for (const auto& d : con.query(
           "SELECT id, source_ref FROM intake_decisions WHERE decision = 'act' AND COALESCE(resolved, 0) = 0"
           " AND recommendation_id IS NULL AND action_type IN ('calendar_create_proposed', 'calendar_create_pending')"
           " ORDER BY id")) {
    if (retried >= limit) break;
    const std::string ref = d.opt_text("source_ref").value_or("");
    if (ref.rfind("message:", 0) != 0) continue;
    const std::string digits = ref.substr(8);
    // Digits only, and at most 18 of them, so the value always fits in 64 bits and stoll cannot
    // throw. "message:42" gives 42; "message:" and "message:4x" are skipped.
    if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto msg = con.query_one("SELECT * FROM messages WHERE id = ?", {std::stoll(digits)});
    if (!msg || !eligible(con, *msg) || intake::decisions::is_historical(*msg, intake::read_intake_settings(cfg), clock)) continue;
    // An action that already cites the message means the decision is no orphan. json_valid is
    // there because json_each raises an error on malformed text.
    if (con.scalar_int("SELECT 1 FROM action_outbox a WHERE a.action_type = 'calendar.create' AND json_valid(a.source_refs)"
                       " AND EXISTS (SELECT 1 FROM json_each(a.source_refs) j WHERE j.value = ?) LIMIT 1",
                       {ref}))
      continue;
    const auto events = intake::decisions::message_events(con, ref);
    // With several events it would be unclear which one the decision meant, so exactly one is
    // required, and it must have a precise time.
    if (events.size() != 1 || !intake::decisions::event_is_precisely_timed(events.front())) continue;
    const auto& e = events.front();
    if (const auto node = con.scalar_int("SELECT id FROM graph_nodes WHERE type = 'event' AND node_key = ?",
                                         {"event:" + std::to_string(e.id)})) {
      // No action exists at this point, so only the work_allowed seam can let the event through.
      if (!can_carry(con, cfg, clock, *node, std::nullopt)) continue;
      const auto revision = con.scalar_int("SELECT revision FROM graph_changes WHERE node_id = ?", {*node});
      if (revision) {
        // Only the newest birth for the current revision counts. A watch-only choice made at
        // revision 3 no longer holds the event back once the node is at 4.
        const auto b = con.query_one(
            "SELECT route, watch_only FROM module_births WHERE source_node_id = ? AND source_revision = ?"
            " AND origin = 'birth' ORDER BY id DESC LIMIT 1",
            {*node, *revision});
        // The route "unanswered" means no real choice was made, so such a watch-only row does not
        // stop the retry.
        if (b && b->get_int("watch_only") == 1 && b->opt_text("route") != std::optional<std::string>("unanswered"))
          continue;   // a watch-only choice is never overridden
      }
    }
    ++retried;
    intake::decisions::decide_event(con, cfg, clock, push, *msg, e, ref, std::nullopt, false, false, true);
    // Success is judged by whether an action now cites the message. Only then is the old decision
    // marked as proposed; otherwise it stays as it was and can be picked up by a later run.
    if (con.scalar_int("SELECT 1 FROM action_outbox a WHERE a.action_type = 'calendar.create' AND json_valid(a.source_refs)"
                       " AND EXISTS (SELECT 1 FROM json_each(a.source_refs) j WHERE j.value = ?) LIMIT 1",
                       {ref})) {
      con.exec("UPDATE intake_decisions SET action_type = 'calendar_create_proposed' WHERE id = ?", {d.get_int("id")});
      con.commit();
    }
  }
  return retried;
}

namespace provisional_watch_repair {

// Marks message work nodes as changed again when their last consideration ended in "nothing", once
// for each state of their content. Runs only under one configured judgement provider and returns
// the number of nodes marked. All marks of a run are kept or undone together.
int repair(Db& con, const ordered_json& cfg, const util::Clock& clock, int limit) {
  if (!cfg.is_object() || !cfg.contains("judgement") || !cfg["judgement"].is_object() ||
      cfg["judgement"].value("provider", ordered_json()) != VESK_PROVIDER)
    return 0;
  const bool nested = con.in_transaction();
  if (nested) {
    // Inside a caller's transaction a savepoint lets a failure undo this work alone and leaves the
    // caller's own writes in place.
    con.exec(std::string("SAVEPOINT ") + REPAIR_SAVEPOINT);
    // Takes the write lock at once.
    con.exec("INSERT INTO sys_kv (key, value) VALUES ('message_work.provisional_watch_repair', '') ON CONFLICT(key) DO NOTHING");
    // Removes the placeholder again; the insert was needed only for its lock.
    con.exec("DELETE FROM sys_kv WHERE key = 'message_work.provisional_watch_repair'");
  } else {
    con.begin_immediate();
  }
  try {
    int count = 0;
    // An underscore matches any character in LIKE, so it is escaped to match literally. At most 64
    // nodes are looked at, the most recently considered first.
    const auto candidates = con.query(
        "SELECT c.node_id, c.at, c.revision, c.reason, c.considered_at, c.outcome FROM graph_changes c JOIN graph_nodes n"
        " ON n.id = c.node_id WHERE c.considered_at IS NOT NULL AND c.outcome = 'nothing' AND n.type = 'source'"
        " AND n.status = 'active' AND n.node_key LIKE 'message\\_work:%' ESCAPE '\\' ORDER BY c.considered_at DESC,"
        " c.node_id DESC LIMIT 64");
    for (const auto& c : candidates) {
      if (count >= limit) break;
      if (!seams().watch_versions) break;
      const auto versions = seams().watch_versions(con, cfg, clock, c);
      // Without known message versions there is nothing to fingerprint, so the node is passed over
      // and does not count.
      if (!versions || !versions->is_object() || versions->empty()) continue;
      const std::int64_t node = c.get_int("node_id");
      const auto props_text = con.scalar_text("SELECT props FROM graph_nodes WHERE id = ?", {node}).value_or("{}");
      auto props = ordered_json::parse(props_text, nullptr, false);
      // Unreadable props count as an empty object, so the node can still be fingerprinted.
      if (props.is_discarded()) props = ordered_json::object();
      // Covers both the node's props and its message versions, so a change in either allows one
      // more repair.
      const std::string fingerprint =
          util::sha256_hex(util::canonical_json(ordered_json{{"props", props}, {"message_versions", *versions}}));
      const std::string key = REPAIR_PREFIX + std::to_string(node);
      // The same fingerprint means this state was already marked once. Without this test, a node
      // that ends in "nothing" again would be marked on each run.
      if (const auto stored = store::kv_get(con, key)) {
        const auto memo = ordered_json::parse(*stored, nullptr, false);
        if (memo.is_object() && memo.value("fingerprint", ordered_json()) == fingerprint) continue;
      }
      // The memo and the change below share one transaction, so a node is never remembered as
      // repaired without having been marked.
      store::kv_set(con, key,
                    util::canonical_json(ordered_json{
                        {"fingerprint", fingerprint}, {"previous_revision", c.get_int("revision")}, {"at", mw_now(clock)}}));
      graph::note_change(con, mw_now(clock), node, REPAIR_REASON);
      ++count;
    }
    // Releasing the savepoint does not commit the outer transaction; that stays with the caller.
    if (nested) con.exec(std::string("RELEASE SAVEPOINT ") + REPAIR_SAVEPOINT);
    else con.commit();
    return count;
  } catch (...) {
    if (nested) {
      try {
        con.exec(std::string("ROLLBACK TO SAVEPOINT ") + REPAIR_SAVEPOINT);
        // Rolling back to a savepoint leaves it in place, so it has to be released as well.
        con.exec(std::string("RELEASE SAVEPOINT ") + REPAIR_SAVEPOINT);
      } catch (...) {
      }
    } else if (con.in_transaction()) {
      con.rollback();
    }
    // Passes on the original error; a failure while undoing the savepoint is swallowed above so
    // that it cannot replace it.
    throw;
  }
}

}  // namespace provisional_watch_repair

}  // namespace kavio::connectors::messages::work
