/*
 * Assembles the graph projection pass and runs it. A table of named steps forwards to the
 * projectors and to neighbouring ledgers; the nightly and hourly wrappers load the configured
 * persona pack, hand both to the pass and sync the store once at the end. The day readings given
 * to init are the shared state here, kept behind a mutex and read when a health or routine step
 * runs. Narrower entry points re-run the owner's relationships or the entities alone with the same
 * neighbours as the full pass, so both judge people and ties alike.
 */
#include "commitments/projection.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "actions/ledger.hpp"
#include "calendar/travel.hpp"
#include "intake/admission.hpp"
#include "commitments/projectors.hpp"
#include "engagement/message_work_candidates.hpp"
#include "gaps/gaps.hpp"
#include "connectors/location/location.hpp"
#include "graph/curiosity.hpp"
#include "graph/identity.hpp"
#include "graph/links.hpp"
#include "memory/memory.hpp"
#include "relationships/relationship_metrics.hpp"
#include "relationships/sender_triage.hpp"
#include "relationships/social.hpp"
#include "persona/registry.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"
#include "store/deferred_sync.hpp"
#include "util/seams.hpp"

namespace kavio::commitments::projection {

using graph::project::Tally;
using nlohmann::ordered_json;

namespace {

// Guards the slot below: init writes it, while sense_days and sense_days_wired read it, possibly
// from other threads.
std::mutex needs_mu;
// A function-local static is built on first use, so the slot does not depend on the initialisation
// order of other translation units. It hands out a plain reference, so a caller that may race with
// init has to hold needs_mu for as long as it uses it.
Needs& needs_slot() {
  static Needs n;
  return n;
}
// Returns a copy made under the lock. The projectors then call the readings with the mutex already
// released, so a slow reading does not block init, and a reading that itself asks sense_days_wired
// does not deadlock.
projectors::SenseDays sense_days() {
  std::lock_guard lock(needs_mu);
  return needs_slot().sense_days;
}

// The ledgers that retire work resting on nodes source admission retired.
graph::CorrectionHooks retire_hooks() {
  // The three hooks adapt other ledgers to the signatures the graph expects, so the graph code
  // needs no knowledge of those ledgers.
  graph::CorrectionHooks h;
  h.record_premise_change = [](store::Db& con, const util::Clock& clock, const std::vector<std::int64_t>& ids,
                               const std::string& change, const std::string& detail) {
    // The responsibility ledger answers in JSON. An absent list counts as empty, and entries that
    // are not integers are dropped, so get never throws on an entry of another type.
    const ordered_json s = responsibility::record_premise_change(con, clock, ids, change, detail);
    graph::PremiseChange pc;
    for (const auto& a : s.value("action_ids", ordered_json::array()))
      if (a.is_number_integer()) pc.action_ids.push_back(a.get<std::int64_t>());
    for (const auto& g : s.value("gap_ids", ordered_json::array()))
      if (g.is_number_integer()) pc.gap_ids.push_back(g.get<std::int64_t>());
    return pc;
  };
  h.reject_action = [](store::Db& con, const util::Clock& clock, std::int64_t id) {
    return actions::ledger::reject_action(con, clock, id);
  };
  h.resolve_gaps = [](store::Db& con, const util::Clock& clock, const std::vector<std::int64_t>& ids,
                      const std::string& reason) { return gaps::resolve_ids(con, clock, ids, reason); };
  return h;
}

}  // namespace

// The sender triage's verdict keeps organisations and automated senders out of the people.
projectors::PeopleNeighbours people_neighbours() {
  projectors::PeopleNeighbours n;
  // The table test comes first and short-circuits: a store without sender_triage answers false for
  // every id instead of running the verdict against a table that is not there. Nobody is then kept
  // out on triage grounds.
  n.not_a_person = [](store::Db& c, std::int64_t id) {
    return c.has_table("sender_triage") && relationships::sender_triage::not_a_person(c, id);
  };
  return n;
}

namespace {

// The role library names the roles; the measured metrics carry the tie.
projectors::RelationshipNeighbours relationship_neighbours() {
  projectors::RelationshipNeighbours n;
  // An unknown role code gives no value rather than an empty label, so the projector can tell "no
  // such role" from a role with a name.
  n.role_words = [](const std::string& code) -> std::optional<std::string> {
    if (const auto* role = relationships::social::library_role(code)) return role->label;
    return std::nullopt;
  };
  n.metrics = [](store::Db& c, const std::vector<std::pair<std::string, std::string>>& handles)
      -> std::optional<projectors::Metrics> {
    // One person may own several handles. Their metrics are merged into a single set, and nothing
    // to merge means no metrics at all, which differs from a measured zero.
    const auto m = relationships::merge(relationships::metrics_for(c, handles));
    if (!m) return std::nullopt;
    projectors::Metrics out;
    out.tie_strength = m->value("tie_strength", 0.0);
    out.msg_count = m->value("msg_count", 0LL);
    out.msgs_from_owner = m->value("msgs_from_owner", 0LL);
    // These two fields are optional in the result, so a null leaves them unset instead of turning
    // into an empty date or a share of 0. The object is const here, and operator[] then requires
    // both keys to be present, if only as null.
    if ((*m)["last_contact_at"].is_string()) out.last_contact_at = (*m)["last_contact_at"].get<std::string>();
    if ((*m)["night_share"].is_number()) out.night_share = (*m)["night_share"].get<double>();
    return out;
  };
  return n;
}

}  // namespace

// Replaces the whole slot, so a second call overwrites the first and does not merge with it. The
// steps fetch the readings when they run, so a table built earlier by projectors() still sees what
// is handed over here; a step already running keeps the copy it took.
void init(Needs needs) {
  std::lock_guard lock(needs_mu);
  needs_slot() = std::move(needs);
}
KAVIO_SEAM("commitments.projection.sense_days.body_days", needs_slot().sense_days.body_days);
KAVIO_SEAM("commitments.projection.sense_days.notable", needs_slot().sense_days.notable);
KAVIO_SEAM("commitments.projection.sense_days.routine_days", needs_slot().sense_days.routine_days);
KAVIO_SEAM("commitments.projection.sense_days.routine_notable", needs_slot().sense_days.routine_notable);

// All four readings must be set. With three of them wired the answer is still false.
bool sense_days_wired() {
  std::lock_guard lock(needs_mu);
  const auto& s = needs_slot().sense_days;
  return s.body_days && s.notable && s.routine_days && s.routine_notable;
}

// The owner is projected first because the relationship step takes the owner's node id as its
// argument. The tally is local and its counts are dropped.
void project_owner_relationships(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  Tally t;
  const auto owner = projectors::project_owner(con, clock, t);
  projectors::project_relationships(con, clock, t, owner, cfg, relationship_neighbours());
}

// Builds a fresh table on each call and projects nothing by itself. The step lambdas share one
// signature and leave the arguments they ignore unnamed. None of them captures anything, so the
// table can outlive this call and cfg, con and clock are always those of the running pass.
graph::project::Projectors projectors() {
  graph::project::Projectors p;
  p.social_learning = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
    return relationships::social::learn_profiles(con, cfg, clock);
  };
  p.owner = [](store::Db& con, const util::Clock& clock, Tally& t) { return projectors::project_owner(con, clock, t); };
  p.steps["entities"] = [](store::Db& con, const ordered_json&, const util::Clock& clock, Tally& t, std::int64_t) {
    projectors::project_entities(con, clock, t, people_neighbours());
  };
  p.steps["messages"] = [](store::Db& con, const ordered_json&, const util::Clock& clock, Tally& t, std::int64_t) {
    projectors::project_messages(con, clock, t);
  };
  p.steps["phone_conversations"] = [](store::Db& con, const ordered_json&, const util::Clock& clock, Tally& t,
                                      std::int64_t) { projectors::project_phone_conversations(con, clock, t); };
  p.steps["relationships"] = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock, Tally& t,
                                std::int64_t owner) {
    projectors::project_relationships(con, clock, t, owner, cfg, relationship_neighbours());
  };
  p.steps["events"] = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock, Tally& t,
                         std::int64_t owner) {
    projectors::EventNeighbours n;
    // Passes the booking mail admission check into the travel vetting and keeps the row ids alone.
    // The set drops duplicates, so an event vetted through two rows of the same id counts once.
    n.vetted_flights = [](store::Db& c) {
      std::set<std::int64_t> ids;
      for (const auto& row : calendar::travel::vetted_events(c, intake::admission::booking_mail_admitted)) ids.insert(row.id);
      return ids;
    };
    projectors::project_events(con, cfg, clock, t, owner, n);
  };
  p.steps["obligations"] = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock, Tally& t,
                              std::int64_t owner) { projectors::project_obligations(con, cfg, clock, t, owner); };
  p.steps["transactions"] = [](store::Db& con, const ordered_json&, const util::Clock& clock, Tally& t, std::int64_t) {
    projectors::project_transactions(con, clock, t);
  };
  p.steps["message_work"] = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock, Tally& t,
                               std::int64_t) { message_work_candidates::project(con, cfg, clock, t); };
  p.steps["claims"] = [](store::Db& con, const ordered_json&, const util::Clock& clock, Tally& t, std::int64_t owner) {
    projectors::project_claims(con, clock, t, owner);
  };
  p.steps["memory"] = [](store::Db& con, const ordered_json&, const util::Clock& clock, Tally& t, std::int64_t owner) {
    projectors::project_memory(con, clock, t, owner);
  };
  p.steps["places"] = [](store::Db& con, const ordered_json&, const util::Clock& clock, Tally& t, std::int64_t owner) {
    projectors::project_places(con, clock, t, owner);
  };
  p.steps["browser_insights"] = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock, Tally& t,
                                   std::int64_t owner) { projectors::project_browser_insights(con, clock, t, owner, cfg); };
  p.steps["health_days"] = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock, Tally& t,
                              std::int64_t owner) {
    // sense_days() is called inside the lambda, at run time. Calling it while the table is built
    // would freeze whatever init had delivered by then.
    projectors::project_health_days(con, cfg, clock, t, owner, sense_days());
  };
  p.steps["routine_days"] = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock, Tally& t,
                               std::int64_t owner) {
    projectors::project_routine_days(con, cfg, clock, t, owner, sense_days());
  };
  p.steps["external_items"] = [](store::Db& con, const ordered_json&, const util::Clock& clock, Tally& t,
                                 std::int64_t owner) { projectors::project_external_items(con, clock, t, owner); };
  p.steps["goals"] = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock, Tally& t,
                        std::int64_t owner) { projectors::project_goals(con, cfg, clock, t, owner); };
  p.steps["recommendations"] = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock, Tally& t,
                                  std::int64_t owner) { projectors::project_recommendations(con, cfg, clock, t, owner); };
  p.steps["states"] = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock, Tally& t,
                         std::int64_t owner) { projectors::project_states(con, cfg, clock, t, owner); };
  p.steps["behavior_changes"] = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock, Tally& t,
                                   std::int64_t owner) { projectors::project_behavior_changes(con, cfg, clock, t, owner); };
  p.steps["sideways_links"] = [](store::Db& con, const ordered_json&, const util::Clock& clock, Tally& t,
                                 std::int64_t owner) { graph::links::project(con, clock, t, owner); };
  p.retire = retire_hooks();
  p.identity_links = [](store::Db& con, const util::Clock& clock) { return graph::identity::propose_links(con, clock); };
  p.curiosity = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
    // The miner answers in JSON; gap_report turns that into the typed form the pass carries.
    return gap_report(graph::gaps::mine(con, cfg, clock));
  };
  return p;
}

// Absent counters read as 0. For example {"minted": 2, "found": {"x": 3}} gives minted 2, resolved
// 0, open 0 and the single rule pair ("x", 3).
graph::project::GapReport gap_report(const ordered_json& mined) {
  graph::project::GapReport r;
  r.minted = mined.value("minted", 0LL);
  r.resolved = mined.value("resolved", 0LL);
  r.open = mined.value("open", 0LL);
  // Without an object under "found" the rule list stays empty. Inside it each value has to be a
  // number, since get throws on other types.
  if (mined.contains("found") && mined["found"].is_object())
    for (const auto& [rule, n] : mined["found"].items()) r.rules.emplace_back(rule, n.get<long long>());
  return r;
}

graph::gaps::Sinks gap_sinks() {
  graph::gaps::Sinks s;
  // An answer to a gap question is stored as a fact the user has confirmed, with source_ref
  // keeping the trail back to where it came from.
  s.remember = [](store::Db& con, const util::Clock& clock, const std::string& key, const std::string& value,
                  const std::string& source_ref) {
    memory::RememberArgs a;
    a.key = key;
    a.value = value;
    a.kind = "fact";
    a.user_confirmed = true;
    a.source_ref = source_ref;
    memory::remember(con, clock, a);
  };
  s.name_place = [](store::Db& con, std::int64_t place_id, const std::string& label, const util::Clock& clock) {
    return connectors::location::name_place(con, place_id, label, clock);
  };
  return s;
}

graph::tidy_night::Model tidy_model() {
  graph::tidy_night::Model m;
  // The persona is loaded from the given configuration on each call, so a changed persona name
  // takes effect at the next call without rebuilding the model.
  m.stance = [](const ordered_json& cfg) {
    return persona::load_persona(persona::configured_name(cfg)).compose_stance();
  };
  return m;
}

graph::project::Pack configured_pack(const ordered_json& cfg) {
  const persona::PersonaPack pack = persona::load_persona(persona::configured_name(cfg));
  return graph::project::Pack{pack.name, pack.ontology_json(), pack.graph_projection};
}

// A pass's projectors commit one after another and act on nothing outside
// the store (a model call away syncs first): one sync before the caller
// reports the pass.
graph::project::NightlyReport nightly(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  // Loaded before the deferred sync begins and before the first write, so a pack that raises ends
  // the call with the store untouched. The local must live through the pass, which receives its
  // address.
  const auto pack = configured_pack(cfg);
  store::DeferredSync one_sync(con);
  auto report = graph::project::nightly(con, cfg, clock, &pack, projectors());
  // Called explicitly so the sync is done before the report reaches the caller. If the pass
  // throws, this line and the report are both skipped.
  one_sync.finish();
  return report;
}

graph::project::Tallies hourly(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  // Same order as in nightly: pack first, then the deferred sync, then the pass, with finish ahead
  // of the return.
  const auto pack = configured_pack(cfg);
  store::DeferredSync one_sync(con);
  auto tallies = graph::project::hourly(con, cfg, clock, &pack, projectors());
  one_sync.finish();
  return tallies;
}

// Uses the same people_neighbours as the "entities" step, so this stage and the full pass exclude
// the same senders. The owner's node is not projected here.
Tally people(store::Db& con, const util::Clock& clock) {
  Tally t;
  projectors::project_entities(con, clock, t, people_neighbours());
  return t;
}

}  // namespace kavio::commitments::projection
