/*
 * Answers bounded graph lookups from a fixed registry: query() finds a spec by id, validates it,
 * walks from the given anchors and returns facts with their paths, confidence and evidence. Edges
 * come from SQLite or from an installed path finder, and both routes go through the same row
 * policy before they count. After the facts are made a receipt is written; when the database is
 * busy the receipt is dropped and counted instead. That count lives in memory and, once a database
 * path is known, in a file beside it that processes add to under a lock file. Shared state sits
 * behind mutexes or an atomic, and the specs are constant after first use.
 */
#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "graph/utility_receipts.hpp"
#include "graph/utility.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <tuple>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "graph/knowledge.hpp"
#include "graph/trace.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"
#include "util/seams.hpp"
#include "util/text.hpp"

namespace kavio::graph::utility {

using nlohmann::ordered_json;
using store::Db;

// The order matters as well as the content: the SQLite walk tries edge types in list order until
// the hop's fanout is used up, so earlier types win when a node has many edges. The consequence
// list is built from this one, so a type added here widens those queries too.
const std::vector<std::string>& CHAT_CONNECTED_EDGE_TYPES() {
  static const std::vector<std::string> v{
      "concerns", "attends",  "frequents", "located_at", "member_of", "parent_of",  "coparent_with", "partner_of",
      "owes",     "owed_to",  "knows",     "related_to", "works_at",  "pursues",    "serves",        "in_state",
      "working_on", "told_to", "interested_in", "mentioned_in", "topic_of", "part_of"};
  return v;
}

const std::vector<std::string>& CONSEQUENCE_EDGE_TYPES() {
  static const std::vector<std::string> v = [] {
    // Copies the chat list and puts "about" last, so about edges get just the fanout slots the
    // chat types leave free.
    auto l = CHAT_CONNECTED_EDGE_TYPES();
    l.push_back("about");
    return l;
  }();
  return v;
}

// Kept much narrower than the chat list: the consistency query walks these types alone, so an edge
// type missing here cannot influence which calendar overlaps are treated as conflicts.
const std::vector<std::string>& CONSISTENCY_CONNECTED_EDGE_TYPES() {
  static const std::vector<std::string> v{"attends", "frequents", "located_at", "member_of", "parent_of",
                                          "coparent_with"};
  return v;
}

// Works on its own copy of the spec, so the shared registry entry stays as it is. Note that "any"
// switches off both validity bounds: rows that have already ended come back as well as rows that
// have not begun.
GraphQuerySpec with_valid_at_query_time(GraphQuerySpec spec, bool valid_at_query_time) {
  spec.temporal = valid_at_query_time ? "current" : "any";
  return spec;
}

namespace {

// The star is matched by utility_type_allowed, for node types alone; edge types are compared
// literally, so a star in a hop's edge list would match nothing.
const std::vector<std::string> UTILITY_ANY{"*"};

// Fills the parts the registry entries share. The fields set here must pass validate_query_spec,
// which runs again on each query, so a bad entry shows up as a ValueError at lookup time.
GraphQuerySpec utility_spec(std::string id, std::string consumer, std::string goal, std::string outcome,
                            std::vector<GraphHop> hops, int max, std::vector<std::string> anchors,
                            std::string temporal, double min_conf, bool safe = false) {
  GraphQuerySpec s;
  s.id = std::move(id);
  s.consumer = std::move(consumer);
  s.user_goal = std::move(goal);
  s.outcome_class = std::move(outcome);
  s.hops = std::move(hops);
  s.max_results = max;
  // Uses s.id because the id parameter has been moved from by now. Validation refuses a spec whose
  // list of acceptance tests is empty, so each entry gets one derived from its id, such as
  // "graph_utility_test:chat.commitments".
  s.acceptance_tests = {"graph_utility_test:" + s.id};
  s.anchor_node_types = std::move(anchors);
  s.temporal = std::move(temporal);
  s.min_confidence = min_conf;
  // A minimum of 0.0 is labelled "any". In utility_policy both labels lead to the same comparison
  // with min_confidence, and just "confirmed_only" takes another branch.
  s.confirmation_policy = min_conf == 0.0 ? "any" : "confirmed_or_confident";
  // Without this flag the helper names no edge properties, and the facts then carry none for those
  // queries. The names are matched one by one in safe_props, so a new name needs a branch there.
  if (safe) s.safe_edge_props = {"relationship", "roles", "purposes", "use_value"};
  return s;
}

GraphHop utility_hop(std::vector<std::string> types, std::string dir, std::vector<std::string> nodes, int fanout) {
  return GraphHop{std::move(types), std::move(dir), std::move(nodes), fanout};
}

std::map<std::string, GraphQuerySpec> utility_registry() {
  std::map<std::string, GraphQuerySpec> m;
  // The key is copied from s.id before the spec is moved, because the pair builds its first member
  // first. emplace keeps the earlier entry when an id is repeated, so a second spec with the same
  // id would be dropped without an error.
  auto add = [&](GraphQuerySpec s) { m.emplace(s.id, std::move(s)); };
  const auto owes = std::vector<std::string>{"owes", "owed_to"};
  add(utility_spec("chat.commitments", "quendo.chat", "The owner sees what they owe and are owed while talking.",
                   "context", {utility_hop(owes, "both", {"obligation"}, 64)}, 40, {"person"}, "any", 0.5));
  add(utility_spec("calendar.agreements", "quendo.calendar_from_obligations",
                   "Timed agreements with a source can reach the owner's calendar.", "filter",
                   {utility_hop(owes, "both", {"obligation"}, 64)}, 100, {"person"}, "scheduled", 0.5));
  add(utility_spec("day_planner.material", "quendo.day_planner", "The day plan knows what is owed either way.",
                   "context", {utility_hop(owes, "both", {"obligation"}, 48)}, 40, {"person"}, "scheduled", 0.75));
  // Walks the other way round from the planner query above: it starts at an obligation and looks
  // for people, and the small bounds of 4 fit that narrower question.
  add(utility_spec("day_planner.source_priority", "quendo.day_planner",
                   "Only obligations tied to the owner compete for the day plan.", "context",
                   {utility_hop(owes, "both", {"person"}, 4)}, 4, {"obligation"}, "scheduled", 0.75));
  add(utility_spec("day_planner.interests", "quendo.day_planner", "The day plan can follow repeated interests.",
                   "context", {utility_hop({"interested_in"}, "out", {"topic", "place"}, 12)}, 8, {"person"},
                   "current", 0.58));
  add(utility_spec("day_planner.goal_context", "quendo.day_planner",
                   "Goal activities rest on current claims about the owner.", "support",
                   {utility_hop({"about"}, "in", {"claim"}, 16)}, 12, {"person"}, "current", 0.7));
  const auto chat = CHAT_CONNECTED_EDGE_TYPES();
  add(utility_spec("chat.connected_context", "quendo.chat", "Answers know who a named person is connected to.",
                   "context", {utility_hop(chat, "both", UTILITY_ANY, 32)}, 12, UTILITY_ANY, "scheduled", 0.5, true));
  add(utility_spec("chat.directed_walk", "quendo.chat", "Answers can look further where the model chose to.",
                   "context", {utility_hop(chat, "both", UTILITY_ANY, 32)}, 12, UTILITY_ANY, "scheduled", 0.5, true));
  add(utility_spec("event_detail.subjects", "quendo.event_detail",
                   "A calendar detail names who a conversation is about.", "context",
                   {utility_hop(chat, "both", UTILITY_ANY, 32)}, 12, UTILITY_ANY, "scheduled", 0.5, true));
  add(utility_spec("consequence.neighbourhood", "quendo.consequence",
                   "A new fact is judged with what it now connects to.", "context",
                   {utility_hop(CONSEQUENCE_EDGE_TYPES(), "both", UTILITY_ANY, 32)}, 12, UTILITY_ANY, "scheduled",
                   0.5, true));
  add(utility_spec("consequence.second_look", "quendo.consequence",
                   "The consequence judge can ask for a wider neighbourhood.", "context",
                   {utility_hop(chat, "both", UTILITY_ANY, 32)}, 12, UTILITY_ANY, "scheduled", 0.5, true));
  add(utility_spec("consistency.connected_context", "quendo.consistency",
                   "Real calendar conflicts are told from routine overlaps.", "filter",
                   {utility_hop(CONSISTENCY_CONNECTED_EDGE_TYPES(), "both", UTILITY_ANY, 32)}, 8, UTILITY_ANY,
                   "scheduled", 0.5));
  add(utility_spec("curiosity.gap_inputs", "quendo.graph_gaps", "Questions go where the graph is thin.", "question",
                   {}, 10, UTILITY_ANY, "current", 0.5));
  // With no hops the anchors themselves become the results. The "display" outcome also matters: it
  // is the one class for which utility_policy lets record node types through.
  auto mind = utility_spec("mind.explore", "quendo.serve:/api/mind", "The owner can see what the assistant knows.",
                           "display", {}, 40, UTILITY_ANY, "current", 0.0);
  mind.privacy_projection = "owner_local_bounded";
  add(mind);
  add(utility_spec("goal_progress.sources", "quendo.goal_work", "Goal progress rests on permitted sources.",
                   "support", {}, 100, {"goal", "claim", "obligation", "event", "source"}, "current", 0.5));
  auto health = utility_spec("system.graph_health", "quendo.capabilities",
                             "The capability report can tell whether the graph answers.", "support", {}, 1,
                             UTILITY_ANY, "current", 0.0);
  health.privacy_projection = "owner_local_bounded";
  add(health);
  // Adds one spec without hops per collection, so a new collection gets its query id, "knowledge."
  // plus its view name, without a change here. "any" and 0.0 together turn off the time and
  // confidence limits for these views.
  for (const auto& c : COLLECTIONS())
    add(utility_spec("knowledge." + c.view, "quendo.graph_knowledge",
                     "The owner's knowledge views read their own records.", "context", {}, 100, UTILITY_ANY, "any",
                     0.0));
  return m;
}

}  // namespace

// Built once on first call and never changed afterwards, so references to its entries can be kept
// for the life of the program and read from several threads.
const std::map<std::string, GraphQuerySpec>& QUERY_SPECS() {
  static const auto m = utility_registry();
  return m;
}

// Ties each projection to the queries that use its output. The columns are id, producer, node
// types, edge types, query ids, display reason and support reason. validate_registry checks the
// rows: ids are unique, query ids must exist in QUERY_SPECS, and a row without queries must give
// one of the two reasons.
const std::vector<GraphProjectionSpec>& PROJECTION_SPECS() {
  static const std::vector<GraphProjectionSpec> v{
      {"transactions", "project_transactions", {"transaction"}, {"concerns"}, {"chat.directed_walk"}, "", ""},
      {"entities", "project_entities", {"person", "place", "org", "entity:*"}, {},
       {"chat.connected_context", "consistency.connected_context", "curiosity.gap_inputs", "mind.explore"}, "", ""},
      {"owner", "project_owner", {"person"}, {}, {"curiosity.gap_inputs", "mind.explore"}, "", ""},
      {"messages", "project_messages", {"contact", "participant", "thread"}, {"member_of"},
       {"chat.connected_context", "curiosity.gap_inputs", "mind.explore"}, "",
       "Threads and participants support answers without being shown as facts."},
      {"relationships", "project_relationships", {}, {"knows", "related_to"},
       {"chat.connected_context", "curiosity.gap_inputs", "mind.explore"}, "", ""},
      {"obligations", "project_obligations", {"obligation"}, {"owes", "owed_to", "about"},
       {"chat.connected_context", "curiosity.gap_inputs", "mind.explore"},
       "The owner sees obligations in the mind view.", ""},
      {"events", "project_events", {"event"}, {"attends"}, {"mind.explore"},
       "Events are shown to the owner in the mind view.", ""},
      {"reasoning_claims", "project_claims", {"claim"}, {"about"},
       {"curiosity.gap_inputs", "mind.explore", "day_planner.goal_context"}, "",
       "Claims support goal activities and questions."},
      {"durable_memory_claims", "project_memory", {"claim"}, {"about", "contradicts"},
       {"curiosity.gap_inputs", "mind.explore"}, "", "Memory claims support answers and questions."},
      {"places", "project_places", {"place", "entity:*"}, {"frequents"},
       {"chat.connected_context", "consistency.connected_context", "mind.explore"}, "", ""},
      {"goals", "project_goals", {"goal"}, {"pursues"},
       {"consequence.neighbourhood", "chat.connected_context", "mind.explore"}, "", ""},
      {"recommendations", "project_recommendations", {"recommendation"}, {"told_to", "serves"}, {"mind.explore"},
       "Recommendations are records the owner may inspect.", ""},
      {"states", "project_states", {"state"}, {"in_state"},
       {"consequence.neighbourhood", "chat.connected_context", "mind.explore"}, "", ""},
      {"health_days", "project_health_days", {"reading"}, {"in_state"}, {"consequence.neighbourhood", "mind.explore"},
       "", ""},
      {"routine_days", "project_routine_days", {"reading"}, {"in_state"},
       {"consequence.neighbourhood", "mind.explore"}, "", ""},
      {"behavior_changes", "project_behavior_changes", {"intention"}, {"working_on"},
       {"consequence.neighbourhood", "chat.connected_context", "mind.explore"}, "", ""},
      {"persona_relationships", "persona_graph_projection", {}, {"coparent_with", "custody_of", "in_custody_of"},
       {"chat.connected_context", "consistency.connected_context", "curiosity.gap_inputs", "mind.explore"}, "",
       "Custody and co-parenting links support scheduling answers."},
  };
  return v;
}

// Throws a ValueError for an unknown id instead of returning an empty spec. The reference points
// into the static registry; callers that want other hops or bounds copy it first, as query() does.
const GraphQuerySpec& query_spec(std::string_view query_id) {
  const auto& m = QUERY_SPECS();
  auto it = m.find(std::string(query_id));
  if (it == m.end()) throw util::ValueError("unknown graph utility query '" + std::string(query_id) + "'");
  return it->second;
}

// ---------------------------------------------------------------- safe edge properties

namespace {

// Each mutex here guards the one variable declared after it. Holders copy or insert and let go at
// once, so no parsing, database work or output happens under these locks.
std::mutex g_safe_lists_mutex;
SafeCodeLists g_safe_lists;

std::mutex g_path_finder_mutex;
PathFinder g_path_finder;

// Texts of validity bounds already reported. It is keyed by the text and not by the row, so many
// rows with the same broken value give one line in total.
std::mutex g_bad_bounds_mutex;
std::unordered_set<std::string> g_bad_bounds;

bool utility_contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Keeps the allowed strings in their first order, without repeats. The limit counts the items
// looked at, not those kept: with a limit of 3, the list [5, "a", "a", "b"] stops before "b" and
// gives ["a"]. This bounds the work on a long list of unusable items.
std::vector<std::string> utility_codes(const ordered_json& list, const std::set<std::string>& allowed) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  int n = 0;
  for (const auto& item : list) {
    if (n++ >= MAX_SAFE_LIST_ITEMS) break;
    if (!item.is_string()) continue;
    const auto s = item.get<std::string>();
    if (allowed.count(s) && !utility_contains(out, s)) out.push_back(s);
  }
  return out;
}

}  // namespace

void set_safe_code_lists(SafeCodeLists lists) {
  std::lock_guard lock(g_safe_lists_mutex);
  g_safe_lists = std::move(lists);
}

// Hands out a copy, so a caller works with one consistent set of lists even if another thread
// replaces them meanwhile.
SafeCodeLists safe_code_lists() {
  std::lock_guard lock(g_safe_lists_mutex);
  return g_safe_lists;
}

// Reduces an edge's stored JSON to the named properties, and within those to known codes. Values
// are rebuilt from checked pieces, so free text in the stored properties does not reach a fact.
// The result follows the order of `names`, and a property with nothing usable left is omitted.
std::vector<std::pair<std::string, std::string>> safe_props(std::string_view props_text,
                                                            const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> out;
  if (names.empty()) return out;
  // Parsing with exceptions off turns malformed text into a discarded value, which is not an
  // object, so broken properties give an empty result and the walk goes on.
  const ordered_json props = ordered_json::parse(props_text, nullptr, false);
  if (!props.is_object()) return out;
  const SafeCodeLists lists = safe_code_lists();
  for (const auto& name : names) {
    auto it = props.find(name);
    if (it == props.end()) continue;
    std::string text;
    if (name == "relationship") {
      // An unknown kind leaves the text empty, and the check at the end of the loop then drops the
      // property instead of passing on an empty string.
      if (it->is_string() && lists.relationship_kinds.count(it->get<std::string>())) text = it->get<std::string>();
    } else if (name == "purposes" || name == "use_value") {
      const auto codes = utility_codes(*it, lists.purpose_codes);
      if (!codes.empty()) text = util::compact_json(ordered_json(codes));
    } else if (name == "roles" && it->is_array()) {
      ordered_json roles = ordered_json::array();
      int n = 0;
      for (const auto& role : *it) {
        // Counts every array element, including the ones skipped below, so the limit bounds the
        // work as well as the output.
        if (n++ >= MAX_SAFE_ROLES) break;
        if (!role.is_object()) continue;
        auto code = role.find("code");
        auto dir = role.find("direction");
        if (code == role.end() || !code->is_string() || dir == role.end() || !dir->is_string()) continue;
        const auto c = code->get<std::string>();
        const auto d = dir->get<std::string>();
        // "owner_defined" is accepted even when the configured role codes do not list it. Any
        // other unlisted code drops the whole role, not just the code.
        if (!(lists.role_codes.count(c) || c == "owner_defined")) continue;
        if (d != "mutual" && d != "toward_owner" && d != "from_owner") continue;
        // Copies field by field into a new object, so further keys a stored role may have are left
        // behind.
        ordered_json r = ordered_json::object();
        r["code"] = c;
        r["direction"] = d;
        auto p = role.find("purposes");
        // The key is written even when there are no purposes, so readers of the text find the same
        // four keys in each role.
        r["purposes"] = p == role.end() ? std::vector<std::string>{} : utility_codes(*p, lists.purpose_codes);
        auto conf = role.find("confirmed");
        // Just a JSON true counts as confirmed; a missing value, 1 or "true" is written as false.
        r["confirmed"] = conf != role.end() && conf->is_boolean() && conf->get<bool>();
        roles.push_back(std::move(r));
      }
      if (!roles.empty()) text = util::canonical_json(roles);
    }
    if (!text.empty()) out.emplace_back(name, std::move(text));
  }
  return out;
}

// ---------------------------------------------------------------- row policy

namespace {

// Common view of a node or an edge, so that one function can judge both. It borrows the row's
// strings by pointer and must not outlive the row; the two passes_policy overloads build it on the
// stack for a single call.
struct PolicyRow {
  bool is_node = false;
  std::int64_t id = 0;
  const std::string* type = nullptr;
  const std::string* node_key = nullptr;
  const std::string* props_text = nullptr;
  const std::string* status = nullptr;
  const std::optional<std::string>* valid_from = nullptr;
  const std::optional<std::string>* valid_until = nullptr;
  double confidence = 0;
  int user_confirmed = 0;
};

// Reads one bound; unreadable bounds are reported once per text and refuse.
bool utility_read_bound(std::int64_t id, const std::optional<std::string>& raw, std::optional<util::Instant>& out) {
  out.reset();
  // A missing or empty bound means open on that side: `out` stays empty and the read counts as a
  // success, unlike text that cannot be parsed.
  if (!raw || raw->empty()) return true;
  auto t = util::parse_iso_instant(*raw, true);
  if (!t) {
    bool first = false;
    {
      std::lock_guard lock(g_bad_bounds_mutex);
      // The insert tells whether the text is new, and both happen under one lock, so two threads
      // that meet the same text at once still print it once. The printing itself is done after the
      // lock is released.
      first = g_bad_bounds.insert(*raw).second;
    }
    if (first)
      std::cerr << "quendo: graph row " << id << " has an unreadable validity bound '" << *raw
                << "'; excluded from every query until repaired\n";
    return false;
  }
  out = t;
  return true;
}

// The one gate for nodes and edges, on the SQLite route and the path finder route alike. Kind,
// status and time are tested before confirmation, so a row the owner confirmed is still refused
// when it is of an excluded kind, inactive under an active_only spec, or expired.
bool utility_policy(const PolicyRow& row, const GraphQuerySpec& spec, util::Instant at) {
  if (row.is_node) {
    // Record types are meant for inspection: they pass for a "display" query and are hidden from
    // queries that feed answers, filters or plans.
    if (spec.outcome_class != "display" && utility_contains(RECORD_NODE_TYPES(), *row.type)) return false;
    // Memory claims that hold playbook entries or come from a chat-local source are kept out of
    // every query here, display included. The key prefix is tested first, so the JSON is parsed
    // just for memory claims.
    if (row.node_key->rfind("claim:memory:", 0) == 0) {
      const ordered_json props = ordered_json::parse(*row.props_text, nullptr, false);
      if (props.is_object()) {
        auto m = props.find("_model");
        if (m != props.end() && m->is_object()) {
          auto kind = m->find("kind");
          if (kind != m->end() && kind->is_string() &&
              (*kind == "playbook_owner" || *kind == "playbook_suggestion"))
            return false;
          auto src = m->find("source_ref");
          if (src != m->end() && src->is_string() && src->get<std::string>().rfind("owner:chat-local:", 0) == 0)
            return false;
        }
      }
    }
  }
  if (spec.active_only && *row.status != "active") return false;
  if (spec.temporal != "any") {
    std::optional<util::Instant> from, until;
    // Both bounds are read before either result is tested, so a row with two unreadable bounds has
    // both reported in one pass.
    const bool ok_from = utility_read_bound(row.id, *row.valid_from, from);
    const bool ok_until = utility_read_bound(row.id, *row.valid_until, until);
    if (!ok_from || !ok_until) return false;
    // This is where "scheduled" and "current" differ. For a row valid from 10:00 until 12:00, a
    // query at 09:00 passes under "scheduled" and fails under "current"; at 12:00 both fail,
    // because the end is exclusive.
    if (spec.temporal == "current" && from && *from > at) return false;
    if (until && *until <= at) return false;
  }
  // Confirmation outweighs the score: a confirmed row with confidence 0.4 passes a spec with a
  // minimum of 0.5, an unconfirmed one does not.
  if (row.user_confirmed) return true;
  if (spec.confirmation_policy == "confirmed_only") return false;
  return row.confidence >= spec.min_confidence;
}

}  // namespace

bool passes_policy(const Node& n, const GraphQuerySpec& spec, util::Instant at) {
  PolicyRow r{true, n.id, &n.type, &n.node_key, &n.props_text, &n.status, &n.valid_from, &n.valid_until,
              n.confidence, n.user_confirmed};
  return utility_policy(r, spec, at);
}

bool passes_policy(const Edge& e, const GraphQuerySpec& spec, util::Instant at) {
  // Edges have no node key, so the view points to an empty string. It is static merely to avoid
  // building one per call; the node checks are skipped for edges anyway.
  static const std::string none;
  PolicyRow r{false, e.id, &e.type, &none, &e.props_text, &e.status, &e.valid_from, &e.valid_until,
              e.confidence, e.user_confirmed};
  return utility_policy(r, spec, at);
}

// ---------------------------------------------------------------- validation

void validate_query_spec(const GraphQuerySpec& s) {
  using util::ValueError;
  // The checks stop at the first broken rule and report it as a ValueError. They run on each query
  // and not just at startup, because query() accepts hops from its caller.
  if (s.id.empty() || s.consumer.empty() || s.user_goal.empty())
    throw ValueError("graph query metadata is incomplete");
  static const std::vector<std::string> outcomes{"display",  "context",    "question",    "filter",
                                                 "priority", "constraint", "explanation", "support"};
  if (!utility_contains(outcomes, s.outcome_class))
    throw ValueError("invalid graph outcome class '" + s.outcome_class + "'");
  if (s.privacy_projection != "alias_labels_and_evidence_only" && s.privacy_projection != "owner_local_bounded")
    throw ValueError("invalid graph privacy projection '" + s.privacy_projection + "'");
  if (s.confirmation_policy != "confirmed_only" && s.confirmation_policy != "confirmed_or_confident" &&
      s.confirmation_policy != "any")
    throw ValueError("invalid graph confirmation policy '" + s.confirmation_policy + "'");
  if (s.temporal != "current" && s.temporal != "scheduled" && s.temporal != "any")
    throw ValueError("invalid graph temporal mode '" + s.temporal + "'");
  // Written as a negated range so that NaN fails too: its comparisons are false, and the negation
  // then throws. Testing for below 0 or above 1 would let it through.
  if (!(s.min_confidence >= 0.0 && s.min_confidence <= 1.0))
    throw ValueError("graph query minimum confidence is outside 0..1");
  if (s.max_results < 1 || s.max_results > MAX_QUERY_RESULTS) throw ValueError("graph query result bound is invalid");
  // Zero hops is valid and makes the anchors the answer; there is no lower bound to test.
  if (s.hops.size() > static_cast<std::size_t>(MAX_QUERY_HOPS)) throw ValueError("graph query hop bound is invalid");
  if (s.acceptance_tests.empty() ||
      std::any_of(s.acceptance_tests.begin(), s.acceptance_tests.end(), [](const auto& t) { return t.empty(); }))
    throw ValueError("graph query has no acceptance evidence");
  for (const auto& h : s.hops) {
    if (h.edge_types.empty()) throw ValueError("graph hop has no edge types");
    if (h.direction != "out" && h.direction != "in" && h.direction != "both")
      throw ValueError("graph hop direction is invalid");
    if (h.max_fanout < 1 || h.max_fanout > MAX_HOP_FANOUT) throw ValueError("graph hop fanout bound is invalid");
  }
  // Refuses by prefix, so a new property whose name begins this way is stopped without being
  // listed here.
  for (const auto& p : s.safe_edge_props)
    if (p.rfind("tier0", 0) == 0) throw ValueError("Tier-0 graph props cannot enter utility results");
}

// Checks what a single spec cannot show: that map keys agree with spec ids and that the projection
// table and the query registry fit together. Throws at the first projection that breaks a rule.
void validate_registry() {
  using util::ValueError;
  const auto& m = QUERY_SPECS();
  for (const auto& [key, spec] : m) {
    if (key != spec.id) throw ValueError("graph query registry key mismatch: " + key);
    validate_query_spec(spec);
  }
  std::set<std::string> seen;
  for (const auto& p : PROJECTION_SPECS()) {
    if (!seen.insert(p.id).second) throw ValueError("duplicate graph projection " + p.id);
    if (p.producer.empty() || (p.node_types.empty() && p.edge_types.empty()))
      throw ValueError("graph projection " + p.id + " has no declared output");
    // Gathers all the unknown ids of one projection and sorts them, so the message names them
    // together and reads the same whatever their order in the table.
    std::vector<std::string> unknown;
    for (const auto& q : p.utility_query_ids)
      if (!m.count(q)) unknown.push_back(q);
    if (!unknown.empty()) {
      std::sort(unknown.begin(), unknown.end());
      throw ValueError("graph projection " + p.id + " names unknown queries " +
                       util::compact_json(ordered_json(unknown)));
    }
    // A projection that feeds no query must say why it exists, either for display or as support.
    // One reason is enough.
    if (p.utility_query_ids.empty() && p.display_only_reason.empty() && p.support_only_reason.empty())
      throw ValueError("graph projection " + p.id + " has no utility declaration");
  }
}

// ---------------------------------------------------------------- traversal

namespace {

bool utility_type_allowed(const std::vector<std::string>& allowed, const std::string& type) {
  return utility_contains(allowed, "*") || utility_contains(allowed, type);
}

// A reference cut to at most `max` code points.
std::string utility_cut(const std::string& s, std::size_t max) {
  // Steps from lead byte to lead byte, so a cut does not split a well-formed UTF-8 character. For
  // "aéb" and a maximum of 2, i goes 0, 1, 3 and the result is "aé", three bytes long.
  std::size_t cps = 0, i = 0;
  while (i < s.size()) {
    if (cps == max) return s.substr(0, i);
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // A byte that cannot start a sequence counts as one character, so the loop moves on for any
    // input. A sequence broken off at the end may carry i past the size, and then the string is
    // returned whole.
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    ++cps;
  }
  return s;
}

// Adds the references of one JSON list to those gathered so far, keeping first-seen order.
// Duplicates are looked for after the cut, so two long references that differ just beyond the
// limit become one.
void utility_add_evidence(std::vector<std::string>& out, const std::string& text) {
  const ordered_json list = ordered_json::parse(text, nullptr, false);
  if (!list.is_array()) return;
  for (const auto& item : list) {
    if (!item.is_string()) continue;
    auto ref = utility_cut(item.get<std::string>(), MAX_EVIDENCE_REF_CHARS);
    if (ref.empty() || utility_contains(out, ref)) continue;
    out.push_back(std::move(ref));
  }
}

// One partial walk: the node reached, the edges taken to it and what they add up to. Each branch
// gets its own copies of path, evidence and visited, so siblings do not affect one another.
// `anchor` points into the anchors vector of execute_query, which must outlive the state and not
// be resized.
struct WalkState {
  const Node* anchor = nullptr;
  Node node;
  std::vector<GraphPathStep> path;
  double confidence = 0;
  bool confirmed = false;
  std::vector<std::string> evidence;
  std::vector<std::int64_t> visited;
};

// Loads each node at most once per query, which also means the whole walk judges the same copy of
// it. Returned pointers stay valid while later nodes are added, because unordered_map does not
// move its elements when it rehashes.
class NodeCache {
 public:
  explicit NodeCache(Db& con) : con_(con) {}
  const Node* get(std::int64_t id) {
    auto it = nodes_.find(id);
    // A missing node is stored as an empty optional, so an edge that leads nowhere costs one
    // lookup however often its target comes up.
    if (it == nodes_.end()) it = nodes_.emplace(id, get_node(con_, id)).first;
    return it->second ? &*it->second : nullptr;
  }

 private:
  Db& con_;
  std::unordered_map<std::int64_t, std::optional<Node>> nodes_;
};

// An edge with the way it is being followed: walking_out is true from its source to its
// destination, so the far end is dst_id, otherwise src_id.
struct Candidate {
  Edge edge;
  bool walking_out = true;
};

// Judges the node at the other end before the edge takes a fanout slot. The id filter comes first
// because it needs no database read.
bool utility_far_ok(NodeCache& cache, const Edge& e, bool out, const GraphHop& hop, const GraphQuerySpec& spec,
                    util::Instant at, const std::optional<std::set<std::int64_t>>& candidate_ids) {
  const std::int64_t far = out ? e.dst_id : e.src_id;
  if (candidate_ids && !candidate_ids->count(far)) return false;
  const Node* n = cache.get(far);
  return n && utility_type_allowed(hop.node_types, n->type) && passes_policy(*n, spec, at);
}

// Lists the edges to follow from a state, read straight from SQLite. Edges whose own row or far
// node is refused are skipped here, before counting; if that were left to the caller, a few
// expired edges could use up the fanout and hide good ones behind them.
std::vector<Candidate> utility_walker_candidates(Db& con, NodeCache& cache, const WalkState& state,
                                                 const GraphHop& hop, const GraphQuerySpec& spec, util::Instant at,
                                                 const std::optional<std::set<std::int64_t>>& candidate_ids) {
  std::vector<Candidate> out;
  // Best edges first, since the fanout cuts the tail: confirmed before unconfirmed, then higher
  // confidence, then dated before undated, then newest. The id settles ties, so equal edges keep a
  // fixed order.
  static const char* SQL_OUT =
      "SELECT id FROM graph_edges WHERE type = ? AND src_id = ? ORDER BY user_confirmed DESC, confidence DESC, "
      "valid_from IS NULL, valid_from DESC, id DESC";
  static const char* SQL_IN =
      "SELECT id FROM graph_edges WHERE type = ? AND dst_id = ? ORDER BY user_confirmed DESC, confidence DESC, "
      "valid_from IS NULL, valid_from DESC, id DESC";
  for (const auto& type : hop.edge_types) {
    // For "both", each type is read outward first and then inward, before the next type begins.
    for (const bool walking_out : {true, false}) {
      if (walking_out && hop.direction == "in") continue;
      if (!walking_out && hop.direction == "out") continue;
      auto st = con.prepare(walking_out ? SQL_OUT : SQL_IN);
      st.bind(1, type).bind(2, state.node.id);
      while (st.step()) {
        auto e = get_edge_by_id(con, st.get_int(0));
        if (!e || !passes_policy(*e, spec, at)) continue;
        if (!utility_far_ok(cache, *e, walking_out, hop, spec, at, candidate_ids)) continue;
        out.push_back({std::move(*e), walking_out});
        // The bound is shared by all types and both directions of the hop. With a fanout of 4,
        // three outgoing and two incoming "owes" edges give the three outgoing and the better
        // incoming one, and "owed_to" is not read at all.
        if (static_cast<int>(out.size()) >= hop.max_fanout) return out;
      }
    }
  }
  return out;
}

// Takes the next edges from paths a finder has already produced, each a list of edge ids. A path
// counts for a state when it starts with exactly the edges the state has walked. With [7] walked
// and the paths [7,9], [7,9,4] and [8,5], the one next edge is 9. Paths keep the finder's order.
std::vector<Candidate> utility_index_candidates(Db& con, const WalkState& state, const GraphHop& hop,
                                                const EdgePaths& paths) {
  std::vector<Candidate> out;
  std::vector<std::int64_t> seen;
  const std::size_t depth = state.path.size();
  for (const auto& p : paths) {
    // A path no longer than the walk has no next edge to offer, and this test also keeps p[i] and
    // p[depth] below within range.
    if (p.size() <= depth) continue;
    bool prefix = true;
    for (std::size_t i = 0; i < depth; ++i)
      if (p[i] != state.path[i].edge_id) prefix = false;
    if (!prefix || std::find(seen.begin(), seen.end(), p[depth]) != seen.end())
      continue;
    seen.push_back(p[depth]);
  }
  for (const auto id : seen) {
    // The finder supplies ids alone; the row is fetched here, and an id without a row or with a
    // type outside the hop is dropped. The row policy is not applied at this point, which is why
    // execute_query tests each edge again.
    auto e = get_edge_by_id(con, id);
    if (!e || !utility_contains(hop.edge_types, e->type)) continue;
    // The edge must touch the node the state stands on, and its direction follows from which end
    // that is. An edge that touches neither end, or is walked against the hop's direction, is
    // skipped.
    if (e->src_id == state.node.id && hop.direction != "in")
      out.push_back({*e, true});
    else if (e->dst_id == state.node.id && hop.direction != "out")
      out.push_back({*e, false});
    else
      continue;
    if (static_cast<int>(out.size()) >= hop.max_fanout) break;
  }
  return out;
}

// Copies everything out of the state, so facts outlive the walk. The validity dates are those of
// the reached node, not of the edges that led there.
GraphFact utility_fact(const GraphQuerySpec& spec, const WalkState& s) {
  GraphFact f;
  f.query_id = spec.id;
  f.anchor_id = s.anchor->id;
  f.anchor_type = s.anchor->type;
  f.anchor_label = s.anchor->label;
  f.node_id = s.node.id;
  f.node_type = s.node.type;
  f.node_label = s.node.label;
  f.path = s.path;
  f.confidence = s.confidence;
  f.user_confirmed = s.confirmed;
  f.evidence = s.evidence;
  f.valid_from = s.node.valid_from;
  f.valid_until = s.node.valid_until;
  return f;
}

}  // namespace

// Walks the hops breadth first and returns at most max_results facts, one per reached node.
// Anchors that are missing, of the wrong type or refused by the policy are passed over silently; a
// bad spec or combination of arguments throws a ValueError. Writes no receipt: that is left to
// query().
std::vector<GraphFact> execute_query(Db& con, const GraphQuerySpec& spec, const std::vector<std::int64_t>& anchor_ids,
                                     std::optional<util::Instant> at_in, const std::optional<EdgePaths>& edge_paths,
                                     const std::optional<std::set<std::int64_t>>& candidate_ids) {
  validate_query_spec(spec);
  // The filter names the nodes a hop may end on. Over several hops it would also cut the nodes in
  // between, and the index route does not look at it, so both combinations are refused instead of
  // giving a misleading answer.
  if (candidate_ids && (spec.hops.size() != 1 || edge_paths))
    throw util::ValueError("candidate filtering requires a single SQLite hop");
  // Fixed once for the whole walk, so a row that expires while the query runs is judged the same
  // way at each step.
  const util::Instant at = at_in ? *at_in : util::SystemClock().now();

  NodeCache cache(con);
  std::vector<Node> anchors;
  std::vector<std::int64_t> seen;
  // Repeated ids are dropped and the caller's order is kept; that order decides which anchors are
  // served first when max_results runs short.
  for (const auto id : anchor_ids) {
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    const Node* n = cache.get(id);
    if (!n || !utility_type_allowed(spec.anchor_node_types, n->type) || !passes_policy(*n, spec, at)) continue;
    anchors.push_back(*n);
  }

  // Started after the anchors vector is complete, because each state keeps a pointer to an
  // element, and growing the vector later would leave those pointers dangling.
  std::vector<WalkState> states;
  for (const auto& a : anchors) {
    WalkState s;
    s.anchor = &a;
    s.node = a;
    s.confidence = a.confidence;
    s.confirmed = a.user_confirmed != 0;
    utility_add_evidence(s.evidence, a.evidence_text);
    // The anchor counts as visited, so a walk cannot come back to it and report it as a find.
    s.visited = {a.id};
    states.push_back(std::move(s));
  }

  std::vector<WalkState> results;
  if (spec.hops.empty()) {
    for (auto& s : states) {
      if (static_cast<int>(results.size()) >= spec.max_results) break;
      results.push_back(std::move(s));
    }
  } else {
    for (const auto& hop : spec.hops) {
      std::vector<WalkState> next;
      for (const auto& s : states) {
        // The bound applies to each hop as well as to the end result. Since states are taken in
        // order, the first ones can fill it: with a maximum of 12 and 12 finds from the first
        // anchor, the second adds nothing in that hop.
        if (static_cast<int>(next.size()) >= spec.max_results) break;
        auto cands = edge_paths ? utility_index_candidates(con, s, hop, *edge_paths)
                                : utility_walker_candidates(con, cache, s, hop, spec, at, candidate_ids);
        for (auto& c : cands) {
          if (static_cast<int>(next.size()) >= spec.max_results) break;
          // Edges from the SQLite walk have passed this already, those from the path finder have
          // not. The same goes for the node test below, so neither may be dropped as a repeat.
          if (!passes_policy(c.edge, spec, at)) continue;
          const std::int64_t far_id = c.walking_out ? c.edge.dst_id : c.edge.src_id;
          // No node occurs twice on a path. This ends cycles and keeps a "both" hop from stepping
          // straight back over the edge it came by.
          if (std::find(s.visited.begin(), s.visited.end(), far_id) != s.visited.end()) continue;
          const Node* far = cache.get(far_id);
          if (!far || !utility_type_allowed(hop.node_types, far->type) || !passes_policy(*far, spec, at)) continue;
          // Source and destination are put back in the edge's stored direction, whichever way it
          // was walked, so that "A owes B" does not turn into "B owes A" in the fact. The way
          // walked is kept in step.direction.
          const Node* src = c.walking_out ? &s.node : far;
          const Node* dst = c.walking_out ? far : &s.node;
          GraphPathStep step;
          step.edge_id = c.edge.id;
          step.edge_type = c.edge.type;
          step.direction = c.walking_out ? "out" : "in";
          step.src_id = src->id;
          step.src_type = src->type;
          step.src_label = src->label;
          step.dst_id = dst->id;
          step.dst_type = dst->type;
          step.dst_label = dst->label;
          step.confidence = c.edge.confidence;
          step.user_confirmed = c.edge.user_confirmed != 0;
          utility_add_evidence(step.evidence, c.edge.evidence_text);
          step.safe_props = safe_props(c.edge.props_text, spec.safe_edge_props);
          WalkState n;
          n.anchor = s.anchor;
          n.node = *far;
          n.path = s.path;
          n.path.push_back(std::move(step));
          // A chain is as strong as its weakest part: an anchor at 0.9, an edge at 0.6 and a node
          // at 0.8 give 0.6, and later hops can lower that but not raise it. Confirmation works
          // alike and needs every part confirmed.
          n.confidence = std::min({s.confidence, c.edge.confidence, far->confidence});
          n.confirmed = s.confirmed && c.edge.user_confirmed && far->user_confirmed;
          n.evidence = s.evidence;
          utility_add_evidence(n.evidence, c.edge.evidence_text);
          utility_add_evidence(n.evidence, far->evidence_text);
          n.visited = s.visited;
          n.visited.push_back(far_id);
          next.push_back(std::move(n));
        }
      }
      // With accumulate the finds of each hop are kept. Without it just the last hop counts, so
      // when a later hop finds nothing the result is empty, even though earlier hops reached
      // nodes.
      if (spec.accumulate)
        results.insert(results.end(), next.begin(), next.end());
      else
        results = next;
      states = std::move(next);
      if (states.empty()) break;
    }
  }

  // One state per reached node; a strictly more confident one takes its place.
  std::vector<WalkState> unique;
  // Maps a node id to its place in `unique`. Replacing happens in that place, so a better path to
  // a node does not change the node's position in the order; with equal confidence the first path
  // stays.
  std::unordered_map<std::int64_t, std::size_t> where;
  for (auto& s : results) {
    auto it = where.find(s.node.id);
    if (it == where.end()) {
      where.emplace(s.node.id, unique.size());
      unique.push_back(std::move(s));
    } else if (s.confidence > unique[it->second].confidence) {
      unique[it->second] = std::move(s);
    }
  }

  // Depth-fair cut.
  std::map<std::size_t, std::vector<const WalkState*>> groups;
  // Groups by path length. The pointers stay good because `unique` no longer changes from here on.
  for (const auto& s : unique) groups[s.path.size()].push_back(&s);
  std::vector<GraphFact> facts;
  const auto limit = static_cast<std::size_t>(spec.max_results);
  // With a single depth there is nothing to balance, so the order of discovery is simply cut at
  // the limit.
  if (groups.size() <= 1) {
    for (const auto& s : unique) {
      if (facts.size() >= limit) break;
      facts.push_back(utility_fact(spec, s));
    }
    return facts;
  }
  // Takes one fact from each depth in turn, shortest first. With A, B and C at depth 1, D at depth
  // 2 and a limit of 3, the result is A, D, B; a plain cut would give A, B, C and lose the deeper
  // find.
  std::map<std::size_t, std::size_t> taken;
  bool any = true;
  while (facts.size() < limit && any) {
    // Set again when some depth still has a fact to give; a round without one ends the loop before
    // the limit is reached.
    any = false;
    for (auto& [depth, list] : groups) {
      auto& i = taken[depth];
      if (i >= list.size()) continue;
      any = true;
      facts.push_back(utility_fact(spec, *list[i++]));
      if (facts.size() >= limit) break;
    }
  }
  return facts;
}

// Turns labels into anchor ids for a query. Labels must match exactly and may each stand for
// several nodes; the ids follow the order of the labels, then rise within one, without repeats.
std::vector<std::int64_t> anchor_ids_for_labels(Db& con, std::string_view query_id,
                                                const std::vector<std::string>& labels,
                                                std::optional<util::Instant> at_in) {
  const GraphQuerySpec& spec = query_spec(query_id);
  const util::Instant at = at_in ? *at_in : util::SystemClock().now();
  std::vector<std::int64_t> ids;
  for (const auto& label : labels) {
    for (const auto& r : con.query("SELECT id FROM graph_nodes WHERE label = ? ORDER BY id", {label})) {
      const auto id = r.get_int("id");
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
      auto n = get_node(con, id);
      // The same type and policy tests that execute_query applies to anchors, so an id returned
      // here is not refused there as long as the rows and the time stay the same.
      if (n && utility_type_allowed(spec.anchor_node_types, n->type) && passes_policy(*n, spec, at))
        ids.push_back(id);
    }
  }
  return ids;
}

// Replaces the finder for later queries; one already under way keeps the copy it took. An empty
// function turns the index route off, and queries then read SQLite.
void set_path_finder(PathFinder finder) {
  std::lock_guard lock(g_path_finder_mutex);
  g_path_finder = std::move(finder);
}
KAVIO_SEAM("graph.utility.path_finder", g_path_finder);

// The usual way in: looks up the spec, picks the route, runs the walk and records it. Given hops
// replace the registered ones entirely, while the other bounds of the spec stay in force. An
// unknown id or invalid hops throw before any row is read.
std::vector<GraphFact> query(Db& con, std::string_view query_id, const std::vector<std::int64_t>& anchor_ids,
                             std::optional<util::Instant> at, const std::optional<std::vector<GraphHop>>& hops,
                             const ordered_json* cfg, const std::optional<std::set<std::int64_t>>& candidate_ids) {
  GraphQuerySpec spec = query_spec(query_id);
  if (hops) spec.hops = *hops;
  const auto started = std::chrono::steady_clock::now();
  validate_query_spec(spec);
  const auto scope = trace::current();
  // The caller's configuration comes first, then the one of the surrounding trace scope, then an
  // empty object. The scope is read once here and also supplies the turn id for the receipt.
  ordered_json index_cfg = cfg ? *cfg : scope.cfg ? *scope.cfg : ordered_json::object();

  std::optional<EdgePaths> paths;
  // The finder is given one set of edge types, one direction and a depth, so it can stand in just
  // for hops that are all equal. Others, and queries with a candidate filter, go through SQLite.
  const bool alike = !spec.hops.empty() && std::all_of(spec.hops.begin(), spec.hops.end(),
                                                        [&](const GraphHop& h) { return h == spec.hops.front(); });
  if (!candidate_ids && alike) {
    PathFinder finder;
    {
      std::lock_guard lock(g_path_finder_mutex);
      finder = g_path_finder;
    }
    // Asks for four times the wanted results, 48 for a maximum of 12, because paths can still be
    // refused by the policy or merge into one node. While `paths` stays unset the walk falls back
    // to SQLite; a set but empty list does not, and gives no finds beyond the anchors.
    if (finder)
      paths = finder(con, index_cfg, anchor_ids, spec.hops.front().edge_types, static_cast<int>(spec.hops.size()),
                     spec.hops.front().direction, 4 * spec.max_results);
  }
  auto facts = execute_query(con, spec, anchor_ids, at, paths, candidate_ids);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  // The facts are complete before this point, so a receipt that cannot be written costs the caller
  // no answer; the failure is counted or printed instead.
  try {
    _record_lookup(con, spec, anchor_ids, facts, util::SystemClock().now(), ms, paths ? "ladybug" : "sqlite",
                   scope.turn_id);
  } catch (const std::exception& e) {
    // The cast gives null for any other kind of exception, so just a busy SQLite error counts as a
    // lost receipt; the rest are printed each time with their own message.
    const auto* sql = dynamic_cast<const store::SqliteError*>(&e);
    if (sql && sql->is_busy()) {
      // The count beside the database is brought up to date with each line
      // printed, so the command's doctor sees it too.
      if (auto line = _note_lost_receipt(spec.id, e.what(), std::chrono::steady_clock::now())) {
        std::cerr << *line;
        save_lost_receipts(con.filename());
      }
    } else {
      std::cerr << "graph_utility: failed to record lookup '" << spec.id << "': " << e.what() << "\n";
    }
  }
  return facts;
}

// ---------------------------------------------------------------- lost receipts

namespace {

constexpr auto LOST_RECEIPT_LINE_EVERY = std::chrono::minutes(1);

// Losses of this process since it began, whether or not they are in the file yet. Relaxed ordering
// is enough, as no other data depends on seeing this number.
std::atomic<std::uint64_t> g_lost_since_start{0};

struct LostReceiptLines {
  std::mutex mutex;
  bool printed = false;
  std::chrono::steady_clock::time_point last_line;
  // Losses not yet mentioned in a printed line. A line that reports them sets this back to zero,
  // so no loss is announced twice.
  std::uint64_t since_line = 0;
};

LostReceiptLines& lost_lines() {
  static auto* lines = new LostReceiptLines();   // never destroyed: readers may run while the process exits
  return *lines;
}

}  // namespace

// Counts one loss and returns the line to print, or nothing while the last line is under a minute
// old. The time is passed in, so the spacing can be checked without waiting.
std::optional<std::string> _note_lost_receipt(std::string_view query_id, std::string_view error,
                                              std::chrono::steady_clock::time_point now) {
  g_lost_since_start.fetch_add(1, std::memory_order_relaxed);
  auto& l = lost_lines();
  std::lock_guard lock(l.mutex);
  ++l.since_line;
  // The first loss says which read and why; later ones are only counted, a
  // busy window would otherwise print a line per read.
  if (!l.printed) {
    l.printed = true;
    l.last_line = now;
    l.since_line = 0;
    return "graph_utility: failed to record lookup '" + std::string(query_id) + "': " + std::string(error) + "\n";
  }
  if (now - l.last_line < LOST_RECEIPT_LINE_EVERY) return std::nullopt;
  // With losses at 0, 10, 20 and 60 seconds, the first gets its own line, the next two are counted
  // silently and the last one returns a line that says 3. No timer is involved: a line appears
  // just when another loss occurs.
  const std::uint64_t n = l.since_line;
  l.last_line = now;
  l.since_line = 0;
  return "graph_utility: " + util::grouped_thousands(n) + (n == 1 ? " lookup receipt" : " lookup receipts") +
         " lost to a busy database in the last minute; the reads were answered\n";
}

// Reports what the spacing above held back, such as a single loss ten seconds after the last line.
// Returns nothing when all losses have been told, and a second call does not repeat them.
std::optional<std::string> _lost_receipts_exit_line() {
  auto& l = lost_lines();
  std::lock_guard lock(l.mutex);
  if (!l.printed || l.since_line == 0) return std::nullopt;
  const std::uint64_t n = l.since_line;
  l.since_line = 0;
  return "graph_utility: " + util::grouped_thousands(n) + (n == 1 ? " lookup receipt" : " lookup receipts") +
         " lost to a busy database since the last line; the reads were answered\n";
}

std::uint64_t lost_receipts_since_start() { return g_lost_since_start.load(std::memory_order_relaxed); }

// The count kept beside the database: {"lost": <n>, "since": <when serve
// started it>}. Every process adds what it lost since its last write under
// the lock file, so a job process and the serving one never undo each other.
namespace {

struct LostReceiptsFile {
  std::mutex mutex;                 // one writer of this process at a time
  std::string db;                   // where this process's count goes, once known
  // The difference between the process total and this is what still has to be added to the file.
  std::uint64_t written = 0;        // of g_lost_since_start, the part already in the file
};

LostReceiptsFile& lost_file() {
  static auto* file = new LostReceiptsFile();   // never destroyed, as the lines above
  return *file;
}

// The lock every writer of the count takes; held by this object's lifetime.
// Never waits when `wait` is false: a reader that lost a receipt must not
// wait for another process's write.
class CountLock {
 public:
  CountLock(const std::string& path, bool wait) {
    // O_CLOEXEC keeps the descriptor out of programs this process starts; an inherited copy would
    // hold the lock on after this object is gone.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    // A holder keeps it for one small write; at exit it is worth a short wait.
    for (int tries = wait ? 200 : 1; tries > 0; --tries) {
      // Asks without blocking, so that the number of tries and not the other process sets the
      // longest wait.
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      // 200 tries with 199 pauses of 5 milliseconds come to about one second. There is no pause
      // after the last try, nor for a caller that does not wait.
      if (tries > 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Closing the descriptor releases the lock. The lock file stays on disk on purpose of the
  // scheme: if it were unlinked, one process could lock the old file and another a new one of the
  // same name, both at once.
  ~CountLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  CountLock(const CountLock&) = delete;
  CountLock& operator=(const CountLock&) = delete;
  // Must be asked after construction, since neither a failed open nor a lost race throws.
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// A missing, negative, fractional or textual value counts as 0, so a damaged file starts the count
// again instead of raising an error.
std::uint64_t count_in(const ordered_json& doc) {
  const auto it = doc.find("lost");
  return it != doc.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// Returns an object in every case, empty when the file is missing, unreadable or holds something
// else, so callers can look up keys without a test of their own.
ordered_json read_count(const std::string& file) {
  try {
    if (auto text = util::read_file(file)) {
      auto doc = ordered_json::parse(*text, nullptr, false);
      if (doc.is_object()) return doc;
    }
  } catch (const std::exception&) {
    // unreadable: counted afresh
  }
  return ordered_json::object();
}

// Adds the losses not yet written to the count file. True means nothing is left to do, which
// includes the case that no database is known; false means the losses stay owed and a later call
// picks them up.
bool add_to_file(const std::string& db, bool wait) {
  auto& f = lost_file();
  std::unique_lock lock(f.mutex, std::defer_lock);
  // A reader must not queue behind another thread of this process either, so without `wait` even
  // the mutex is merely tried.
  if (wait) lock.lock();
  else if (!lock.try_lock()) return false;
  const std::uint64_t total = g_lost_since_start.load(std::memory_order_relaxed);
  // The first path given stays in use until start_lost_receipts_count sets another. The call at
  // exit passes an empty path and relies on this.
  if (f.db.empty()) f.db = db;
  if (f.db.empty() || total <= f.written) return true;
  const std::string file = lost_receipts_file(f.db);
  if (file.empty()) return false;
  try {
    // Held over the read and the write together; otherwise two processes could read the same
    // number and one addition would be lost.
    CountLock held(file + ".lock", wait);
    if (!held.held()) return false;
    auto doc = read_count(file);
    // Adds the difference, not the total: with 10 in the file, a total of 7 and 4 already written,
    // the new count is 13. "since" is carried over unchanged, as adding does not begin a new
    // period.
    ordered_json out{{"lost", count_in(doc) + (total - f.written)},
                     {"since", doc.contains("since") ? doc["since"] : ordered_json(nullptr)}};
    util::write_file_atomic(file, util::readable_json(out) + "\n", 0600);
    // Moved forward after the write has succeeded, so when something throws before this the same
    // losses are added next time.
    f.written = total;
    return true;
  } catch (const std::exception&) {
    return false;   // kept for the next line or the exit
  }
}

}  // namespace

std::string lost_receipts_file(const std::string& db_path) {
  // An empty answer means there is nowhere to keep a file, and callers treat it so: a database in
  // memory is counted in this process alone.
  if (db_path.empty() || db_path == ":memory:") return "";
  return db_path + ".lookup-receipts";
}

// Begins a new period: the file is set to zero with the given time, and this process adds to it
// from now on.
void start_lost_receipts_count(const std::string& db_path, util::Instant now) {
  auto& f = lost_file();
  std::lock_guard lock(f.mutex);
  f.db = db_path;
  // Losses from before the start are marked as written, so they do not enter the new period's
  // count.
  f.written = g_lost_since_start.load(std::memory_order_relaxed);
  const std::string file = lost_receipts_file(db_path);
  if (file.empty()) return;
  try {
    CountLock held(file + ".lock", true);
    // Without the lock the old file is left alone and its count simply goes on, since overwriting
    // could undo another process's addition.
    if (!held.held()) return;
    // Done under the lock, when no other writer that keeps to it can be halfway through a
    // temporary file of its own.
    util::remove_stale_temporaries(file);
    util::write_file_atomic(file, util::readable_json(ordered_json{{"lost", 0}, {"since", util::iso_utc(now)}}) + "\n",
                            0600);
  } catch (const std::exception&) {
    // best effort: doctor then shows the count of earlier runs as well
  }
}

// Does not wait, because it runs on the path of a read that is being answered. A false result
// needs no handling: the losses remain owed.
bool save_lost_receipts(const std::string& db_path) { return add_to_file(db_path, false); }

void report_lost_receipts_at_exit() {
  if (auto line = _lost_receipts_exit_line()) std::cerr << *line << std::flush;
  // The path is empty because the file's place is known from an earlier call; if none was made
  // nothing is written. Waiting is acceptable here, as this is the last chance to save the count.
  add_to_file("", true);
}

// Adds the file's count, which holds the losses of other processes too, to this process's losses
// that are not in it yet. With 13 in the file, 9 lost here and 7 of them written, the answer is
// 15.
std::uint64_t lost_receipts_since_start(const store::Db& con) {
  const std::uint64_t own = g_lost_since_start.load(std::memory_order_relaxed);
  std::uint64_t unwritten = own;
  {
    auto& f = lost_file();
    std::lock_guard lock(f.mutex);
    // `own` was read before the lock, so another thread may have lost and saved more since; the
    // min keeps the unsigned subtraction from wrapping round. Before a database is known nothing
    // has been written, and all own losses count.
    if (!f.db.empty()) unwritten = own - std::min(own, f.written);
  }
  const std::string file = lost_receipts_file(con.filename());
  return (file.empty() ? 0 : count_in(read_count(file))) + unwritten;
}

// Clears the state in memory and leaves any count file alone. last_line needs no reset, since it
// is not read while `printed` is false.
void _reset_lost_receipts_for_testing() {
  g_lost_since_start.store(0, std::memory_order_relaxed);
  {
    auto& l = lost_lines();
    std::lock_guard lock(l.mutex);
    l.printed = false;
    l.since_line = 0;
  }
  auto& f = lost_file();
  std::lock_guard lock(f.mutex);
  f.db.clear();
  f.written = 0;
}

// ---------------------------------------------------------------- rendering

namespace {

std::string utility_spaced(std::string s) {
  std::replace(s.begin(), s.end(), '_', ' ');
  return s;
}

// A separator goes in once there is text before it, so empty parts at the front leave no stray
// separator.
std::string utility_joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

// Writes a fact as one line of text, its steps joined by "; ". A knows edge from A to B with the
// relationship close_friend and a mutual helper role reads "A knows B (close friend; roles helper:
// mutual)". Labels stand in stored direction, so the sentence holds even for an edge that was
// walked backwards.
std::string render_path(const GraphFact& fact) {
  // A query without hops has no step to tell, so the node's label stands for the fact.
  if (fact.path.empty()) return utility_cut(fact.node_label, MAX_RENDERED_FACT_CHARS);
  std::vector<std::string> steps;
  for (const auto& step : fact.path) {
    std::string line = step.src_label + " " + utility_spaced(step.edge_type) + " " + step.dst_label;
    std::vector<std::string> details;
    std::string relationship, roles, serves;
    // Turns the texts made by safe_props back into words. Three names are handled; any other, such
    // as a top-level "purposes", is left out of the line.
    for (const auto& [name, text] : step.safe_props) {
      if (name == "relationship") {
        relationship = utility_spaced(text);
      } else if (name == "roles") {
        const ordered_json list = ordered_json::parse(text, nullptr, false);
        std::vector<std::string> rendered;
        if (list.is_array())
          for (const auto& r : list) {
            if (!r.is_object() || !r.contains("code") || !r["code"].is_string()) continue;
            std::vector<std::string> detail;
            if (r.contains("direction") && r["direction"].is_string())
              detail.push_back(utility_spaced(r["direction"].get<std::string>()));
            if (r.contains("purposes") && r["purposes"].is_array())
              for (const auto& p : r["purposes"])
                if (p.is_string()) detail.push_back(utility_spaced(p.get<std::string>()));
            const std::string code = utility_spaced(r["code"].get<std::string>());
            // Direction comes first, then the purposes, after a colon; a role with neither is just
            // its code. Roles are parted by " | " because commas already part the details.
            rendered.push_back(detail.empty() ? code : code + ": " + utility_joined(detail, ", "));
          }
        if (!rendered.empty()) roles = "roles " + utility_joined(rendered, " | ");
      } else if (name == "use_value") {
        const ordered_json list = ordered_json::parse(text, nullptr, false);
        std::vector<std::string> codes;
        if (list.is_array())
          for (const auto& c : list)
            if (c.is_string()) codes.push_back(utility_spaced(c.get<std::string>()));
        if (!codes.empty()) serves = "serves " + utility_joined(codes, ", ");
      }
    }
    // Sets a fixed order for the details, whatever the order of the properties, and leaves out
    // those that stayed empty.
    for (auto* d : {&relationship, &roles, &serves})
      if (!d->empty()) details.push_back(*d);
    if (!details.empty()) line += " (" + utility_joined(details, "; ") + ")";
    steps.push_back(std::move(line));
  }
  // The limit covers the whole line, so a long path loses its last steps first and may end in the
  // middle of a word.
  return utility_cut(utility_joined(steps, "; "), MAX_RENDERED_FACT_CHARS);
}

// ---------------------------------------------------------------- receipts

void _record_lookup(Db& con, const GraphQuerySpec& spec, const std::vector<std::int64_t>& anchor_ids,
                    const std::vector<GraphFact>& facts, util::Instant logged_at, double duration_ms,
                    std::string_view engine, const std::optional<std::string>& turn_id) {
  ordered_json anchors = ordered_json::array();
  for (const auto id : anchor_ids) anchors.push_back(id);
  ordered_json path = ordered_json::array();
  // Facts that share the beginning of a path repeat its steps; this set lets each be stored once.
  // Two facts that both pass over edge 7 add one entry for it, at the place where it was first
  // met.
  std::set<std::tuple<std::int64_t, std::string, std::int64_t, std::int64_t>> met;
  for (const auto& f : facts)
    for (const auto& s : f.path)
      if (met.emplace(s.src_id, s.edge_type, s.dst_id, s.edge_id).second) {
        ordered_json step = ordered_json::object();
        step["src_id"] = s.src_id;
        step["edge_type"] = s.edge_type;
        step["dst_id"] = s.dst_id;
        step["edge_id"] = s.edge_id;
        path.push_back(std::move(step));
      }
  const auto saved = con.scalar_int("PRAGMA busy_timeout").value_or(store::BUSY_TIMEOUT_MS);
  // A receipt is not worth a wait: with no timeout a locked database fails at once, and query()
  // counts the loss while the reader gets its answer.
  con.exec("PRAGMA busy_timeout = 0");
  struct Restore {
    Db& con;
    std::int64_t ms;
    // Puts the connection's own timeout back on every way out, also when an exception passes
    // through. Errors are swallowed because a destructor that throws during unwinding would end
    // the process.
    ~Restore() {
      try {
        con.exec("PRAGMA busy_timeout = " + std::to_string(ms));
      } catch (...) {
      }
    }
  } restore{con, saved};
  // A savepoint works inside a transaction the caller may have open as well as outside one, and it
  // keeps the insert and the trimming together. It stands before the try block, so if it fails
  // there is nothing to roll back.
  con.exec("SAVEPOINT graph_lookup_receipt");
  try {
    // Inserts first, so the new row counts among those kept. With a retention of 3 the offset is
    // 2, which picks the third newest row, and all older ones go. While there are fewer rows the
    // subquery is empty, the comparison is null and nothing is deleted.
    con.exec(
        "INSERT INTO graph_lookups(at, query_id, consumer, anchor_ids, path, result_count, duration_ms, engine, "
        "turn_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {util::iso_utc(logged_at), spec.id, spec.consumer, util::compact_json(anchors), util::compact_json(path),
         static_cast<long long>(facts.size()), duration_ms, std::string(engine), turn_id});
    // Everything older than the oldest receipt kept goes; both reads walk
    // the (at, id) index, with no set of the kept ids built per insert.
    con.exec(
        "DELETE FROM graph_lookups WHERE (at, id) < "
        "(SELECT at, id FROM graph_lookups ORDER BY at DESC, id DESC LIMIT 1 OFFSET ?)",
        {GRAPH_LOOKUP_RETENTION - 1});
  } catch (...) {
    try {
      // Rolling back to a savepoint leaves it open, so it has to be released as well; otherwise
      // the connection would stay inside it. A failure in this cleanup is swallowed so that the
      // first error is the one reported.
      con.exec("ROLLBACK TO graph_lookup_receipt");
      con.exec("RELEASE graph_lookup_receipt");
    } catch (...) {
    }
    // Passed on so that query() can tell a busy database from other errors.
    throw;
  }
  con.exec("RELEASE graph_lookup_receipt");
}

}  // namespace kavio::graph::utility
