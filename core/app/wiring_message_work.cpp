// Message work wired to the rooms above it: thread care's gates, the event
// projection, responsibility cases, the event lane of intake decisions and
// the provisional watch repair of message work candidates.
#include "app/wiring.hpp"

#include <nlohmann/json.hpp>

#include "commitments/projectors.hpp"
#include "connectors/messages/work.hpp"
#include "consequence/vesk_judgement.hpp"
#include "engagement/engagement.hpp"
#include "engagement/message_work_candidates.hpp"
#include "intake/decisions.hpp"
#include "llm/allowance_order.hpp"
#include "responsibility/local_message_context.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"
#include "threads/care/care_gates.hpp"

namespace kavio::app::wiring {

using nlohmann::ordered_json;
namespace mw = connectors::messages::work;

namespace {

// Anything but an array, including the discarded value of a failed parse, gives an empty list, and
// entries that are not text are dropped.
std::vector<std::string> mws_texts(const ordered_json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// The current message versions of a closed message work change when every
// re-entry check holds, else none.
std::optional<ordered_json> mws_watch_versions(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                               const store::Row& change) {
  // Each check below returns none on its first failure, so a repair goes ahead only when every
  // record still agrees with the closed change.
  const std::int64_t node = change.get_int("node_id");
  if (!message_work_candidates::is_current(con, cfg, clock, node)) return std::nullopt;
  // The engagement decision the closure rested on: current, the owner's
  // correction absent, of the closed revision and a provisional watch.
  const ordered_json policy = engagement::source_policy(con, cfg, clock, node);
  // The defaults matter: a policy without "current" fails the check, while one without
  // "owner_corrected" counts as not corrected.
  if (policy.value("current", false) != true || policy.value("owner_corrected", false) != false) return std::nullopt;
  const auto engaged = store::kv_get(con, std::string(engagement::PREFIX) + "node:" + std::to_string(node));
  // Parsing runs with exceptions off. A missing or malformed record ends up as something other
  // than an object and is refused before value() is called, which would throw on it.
  const ordered_json engagement_decision =
      engaged ? ordered_json::parse(*engaged, nullptr, false) : ordered_json();
  // The null default never equals a number, so a decision without a revision fails just like one
  // made for another revision.
  if (!engagement_decision.is_object() ||
      engagement_decision.value("revision", ordered_json()) != change.get_int("revision") ||
      !consequence::vesk_judgement::provisional_watch(engagement_decision))
    return std::nullopt;
  if (!threads::thread_care::deterministic_terminal(con, clock, node).is_null()) return std::nullopt;
  if (!threads::thread_care::matter_past(con, clock, node).is_null()) return std::nullopt;
  // One responsibility row for this node is enough to stop here, whatever its state.
  if (con.scalar_int("SELECT 1 FROM responsibilities WHERE source_node_id = ? LIMIT 1", {node})) return std::nullopt;
  if (const auto p = con.query_one(
          "SELECT closed_at, trashed_at, paused_until FROM thread_preferences WHERE source_node_id = ?", {node})) {
    // NULL and the empty string both mean that the thread was neither closed nor trashed.
    if (p->opt_text("closed_at").value_or("") != "" || p->opt_text("trashed_at").value_or("") != "") return std::nullopt;
    // A pause holds until its instant is reached. A time that cannot be parsed counts as still
    // paused, so a damaged value refuses the repair.
    if (const auto paused = p->opt_text("paused_until"); paused && !paused->empty()) {
      const auto until = util::parse_iso_instant(*paused, true);
      if (!until || *until > clock.now()) return std::nullopt;
    }
  }
  const auto stored = store::kv_get(con, "consequence.decision." + std::to_string(node));
  if (!stored) return std::nullopt;
  const auto decision = ordered_json::parse(*stored, nullptr, false);
  // The stored decision must belong to this very change, by revision and by time. For a change at
  // revision 4, a decision with source_revision 3 is refused even if its outcome is "nothing" and
  // its route "local".
  if (!decision.is_object() || decision.value("source_revision", ordered_json()) != change.get_int("revision") ||
      decision.value("source_changed_at", ordered_json()) != change.get_text("at") ||
      decision.value("outcome", ordered_json()) != "nothing" || decision.value("route", ordered_json()) != "local")
    return std::nullopt;
  const std::vector<std::string> evidence = mws_texts(decision.value("evidence", ordered_json::array()));
  // A node without evidence falls back to an empty list. That gives no refs to look up, and an
  // empty version map is refused further down.
  const auto node_evidence = con.scalar_text("SELECT evidence FROM graph_nodes WHERE id = ?", {node}).value_or("[]");
  const auto refs = mws_texts(ordered_json::parse(node_evidence, nullptr, false));
  local_message_context::Options opt;
  // The options hold only a pointer to the clock, which has to outlive the lookup below.
  opt.clock = &clock;
  const auto items = local_message_context::for_refs(con, refs, opt);
  ordered_json versions = ordered_json::object();
  std::vector<std::string> message_refs;
  for (const auto& [ref, fp] : local_message_context::signature(items)) {
    versions[ref] = fp;
    message_refs.push_back(ref);
  }
  // The fingerprints taken now must equal those saved with the decision, so an edited, added or
  // missing message ends the check. ordered_json keeps insertion order, and its comparison takes
  // the order of the keys into account.
  if (versions.empty() || versions != decision.value("message_versions", ordered_json::object())) return std::nullopt;
  // The key is built from the decision's evidence followed by the current message refs. Keep this
  // order and any repeats, as the lookup has to arrive at the key under which the record was
  // stored.
  std::vector<std::string> keyed = evidence;
  keyed.insert(keyed.end(), message_refs.begin(), message_refs.end());
  const ordered_json record = llm::allowance_order::stable_get(con, llm::allowance_order::stable_key(keyed));
  // The shape is tested before the brief is read: it must be an object with a text brief_key
  // beside it, and a record that carries coverage_key or selected is refused.
  if (!record.is_object() || !record.contains("brief") || !record["brief"].is_object() ||
      !record.value("brief_key", ordered_json()).is_string() || record.contains("coverage_key") ||
      record.contains("selected"))
    return std::nullopt;
  // The brief must itself hold a provisional watch, besides the engagement decision checked above.
  if (!consequence::vesk_judgement::provisional_watch(record["brief"].value("engagement", ordered_json())))
    return std::nullopt;
  // Actions may cite a message under either prefix, so both spellings are looked up. The id is
  // what follows the first colon: "message:12" gives "messages:12" and "message:12", and a ref
  // without a colon is used whole.
  std::vector<std::string> cited{"graph_node:" + std::to_string(node)};
  for (const auto& r : message_refs) {
    const auto colon = r.find(':');
    const std::string id = colon == std::string::npos ? r : r.substr(colon + 1);
    cited.push_back("messages:" + id);
    cited.push_back("message:" + id);
  }
  // An outbox action citing one of these refs refuses the repair, whatever the action's state.
  // json_valid is there because json_each raises an error on malformed text.
  for (const auto& ref : cited)
    if (con.scalar_int("SELECT 1 FROM action_outbox a WHERE json_valid(a.source_refs) AND EXISTS (SELECT 1 FROM"
                       " json_each(a.source_refs) j WHERE j.value = ?) LIMIT 1",
                       {ref}))
      return std::nullopt;
  return versions;
}

}  // namespace

// Fills the seams of message work, the watch repair of its candidates and three lanes of the
// intake decisions.
void message_work() {
  mw::Seams s;
  s.work_allowed = [](store::Db& con, const ordered_json&, const util::Clock& clock, std::int64_t node) {
    return threads::thread_care::can_work(con, clock, node);
  };
  s.finished = [](store::Db& con, const ordered_json&, const util::Clock& clock, std::int64_t node) {
    // A terminal state or a past matter finishes the thread before its care is read, so
    // "protected" does not hold it open in those two cases.
    if (!threads::thread_care::deterministic_terminal(con, clock, node).is_null()) return true;
    if (!threads::thread_care::matter_past(con, clock, node).is_null()) return true;
    const ordered_json care = threads::thread_care::read(con, clock, node);
    // Past this point an unreadable care record or a protected thread counts as unfinished, even
    // when its lifecycle says expired or archived.
    if (!care.is_object() || care.value("protected", false) == true) return false;
    // The type is tested first because value() with a text default throws when the stored
    // lifecycle is not text.
    const std::string lifecycle = care.value("lifecycle", ordered_json("")).is_string() ? care.value("lifecycle", std::string()) : "";
    return lifecycle == "expired" || lifecycle == "archived";
  };
  s.project_events = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
    commitments::projectors::Tally tally;
    // The owner is projected first because the event projection takes the resulting id. The tally
    // is shared by both calls and then dropped.
    const std::int64_t owner = commitments::projectors::project_owner(con, clock, tally);
    commitments::projectors::project_events(con, cfg, clock, tally, owner);
  };
  s.open_case = [](store::Db& con, const util::Clock& clock, const mw::OpenWork& w) {
    responsibility::OpenCase c;
    c.source_node_id = w.node_id;
    c.source_changed_at = w.changed_at;
    c.source_revision = w.revision;
    c.source_reason = w.reason;
    c.judgment = w.judgment;
    c.rationale = w.rationale;
    // Each case opened through this seam carries the same operation; what differs between them
    // travels in the payload.
    c.operation = "propose_action";
    c.operation_payload = w.payload;
    c.evidence = w.evidence;
    return responsibility::open_case(con, clock, c);
  };
  s.transition = [](store::Db& con, const util::Clock& clock, std::int64_t case_id, const std::string& state,
                    std::int64_t action_id, const ordered_json& result, const std::optional<std::string>& wake) {
    responsibility::Transition t;
    t.result = result;
    t.next_wakeup = wake;
    t.action_id = action_id;
    responsibility::transition(con, clock, case_id, state, t);
  };
  s.watch_versions = mws_watch_versions;
  mw::set_seams(std::move(s));
  message_work_candidates::set_watch_repair([](store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
    mw::provisional_watch_repair::repair(con, cfg, clock, 2);
  });

  // Starts from the seams already installed and replaces three of them, so that lanes set
  // elsewhere, such as the memory room's form, survive. A fresh Seams value here would clear them.
  intake::decisions::Seams lanes = intake::decisions::seams();
  lanes.prepare = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock, const store::Row& msg,
                     const intake::decisions::MessageEvent& event, const std::string& title, bool retry) {
    return mw::prepare(con, cfg, clock, msg, event.id, title, "A precisely timed event from a message was judged worth the calendar.",
                       true, std::nullopt, std::nullopt, retry);
  };
  lanes.case_action = [](store::Db& con, std::int64_t case_id) {
    // The NULL filter makes a case without an action look the same as a case that does not exist:
    // no value in both.
    return con.scalar_int("SELECT action_id FROM responsibilities WHERE id = ? AND action_id IS NOT NULL", {case_id});
  };
  lanes.link = [](store::Db& con, const util::Clock& clock, std::int64_t case_id, std::int64_t action_id) {
    mw::link(con, clock, case_id, action_id);
  };
  intake::decisions::set_seams(std::move(lanes));
}

}  // namespace kavio::app::wiring
