/*
 * Finds things the graph does not know yet and turns them into questions for the owner, then
 * writes the answers back. find_gaps runs six rules over the stored nodes, edges and places; mine
 * compares the result with the questions already stored, closes those whose gap has gone and adds
 * new ones within a budget. next_open hands out the oldest open question, and answer_gap sends its
 * answer to the place the rule calls for. The source_ref, built from the rule number and a key,
 * ties these steps together: it identifies a gap across runs and tells answer_gap what to update.
 */
#include "graph/curiosity.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "graph/utility.hpp"
#include "privacy/scrub.hpp"
#include "privacy/vault.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::graph::gaps {

using nlohmann::ordered_json;

namespace {

// Parties compared with this list must already be stripped and lower-cased. The empty entry makes
// an obligation with an unnamed side raise no question.
const std::set<std::string>& IGNORED_PARTIES() {
  static const std::set<std::string> s{"", "owner", "i", "me", "we", "her", "him", "you", "them"};
  return s;
}

std::optional<Node> owner_node(store::Db& con) { return get_node_by_key(con, "person", "owner"); }

std::string node_ref(std::int64_t id) { return "graph_nodes:" + std::to_string(id); }

// The where text is pasted into the SQL, so it should be a fixed clause, with variable values
// passed through params. The column list and node_from_row have to agree.
std::vector<Node> nodes_where(store::Db& con, const std::string& where, const std::vector<store::Param>& params) {
  std::vector<Node> out;
  for (const auto& r : con.query(std::string("SELECT ") + node_columns() + " FROM graph_nodes " + where, params))
    out.push_back(node_from_row(r));
  return out;
}

// Asks about active children of active persons who have no active attends edge. A child with two
// parent_of edges yields two equal gaps; mine merges them into one question.
void rule_children(store::Db& con, std::vector<Gap>& out) {
  for (const auto& r : con.query(
           "SELECT c.id, c.node_key, c.label FROM graph_edges e JOIN graph_nodes p ON p.id = e.src_id "
           "JOIN graph_nodes c ON c.id = e.dst_id WHERE e.type = 'parent_of' AND e.status = 'active' "
           "AND p.type = 'person' AND p.status = 'active' AND c.status = 'active' AND NOT EXISTS ("
           "SELECT 1 FROM graph_edges a WHERE a.src_id = c.id AND a.type = 'attends' AND a.status = 'active') "
           "ORDER BY c.id, e.id"))
    out.push_back({1, r.get_text("node_key"), "family",
                   "What school or kita does " + r.get_text("label") + " attend?",
                   "so the rhythm school/kita creates around them is known", {node_ref(r.get_int("id"))}});
}

void rule_coparents(store::Db& con, const std::optional<Node>& owner, std::vector<Gap>& out) {
  if (!owner) return;
  const ordered_json props = owner->props();
  // One key of the owner's props containing "custody", in whatever letter case, settles the matter
  // for all co-parents.
  for (const auto& [key, value] : props.items())
    if (privacy::to_lower(key).find("custody") != std::string::npos) return;
  for (const auto& r : con.query(
           "SELECT d.id, d.node_key FROM graph_edges e JOIN graph_nodes d ON d.id = e.dst_id WHERE e.src_id = ? "
           "AND e.type = 'coparent_with' AND e.status = 'active' AND d.status = 'active' ORDER BY d.id, e.id",
           {owner->id}))
    out.push_back({2, r.get_text("node_key"), "family",
                   "What's the custody pattern \u2014 full-time, shared, or something else?",
                   "so kid-days and non-kid-days are read correctly", {node_ref(owner->id), node_ref(r.get_int("id"))}});
}

// Asks once per obligation, even if both debtor and creditor are unknown, and skips those whose
// state is done or dead.
void rule_obligations(store::Db& con, std::vector<Gap>& out) {
  std::set<std::string> people;
  for (const auto& r : con.query("SELECT label FROM graph_nodes WHERE type = 'person' AND status = 'active'"))
    people.insert(r.get_text("label"));
  for (const auto& n : find_nodes(con, std::string("obligation"))) {
    const ordered_json props = n.props();
    const std::string state = util::text_of(props, "state");
    if (state == "done" || state == "dead") continue;
    bool unknown = false;
    for (const char* side : {"debtor", "creditor"}) {
      const std::string party = util::text_of(props, side);
      // The folded form serves only the ignore list, so "Her " is skipped. The search among people
      // uses the party exactly as stored, which must equal the label of an active person.
      const std::string folded = privacy::to_lower(privacy::strip(party));
      if (IGNORED_PARTIES().count(folded)) continue;
      if (!people.count(party)) unknown = true;
    }
    if (!unknown) continue;
    std::string label = privacy::strip(n.label);
    if (label.empty()) label = "an obligation";
    out.push_back({3, n.node_key, "family",
                   "An obligation \u2014 \"" + label + "\" \u2014 names someone with no contact yet. Who is that?",
                   "so it can be connected to the right person", {node_ref(n.id)}});
  }
}

// The places table is optional, so its absence means no gaps. Only places without a label and with
// at least PLACE_MIN_VISITS visits are raised.
void rule_places(store::Db& con, std::vector<Gap>& out) {
  if (!con.has_table("places")) return;
  for (const auto& r : con.query("SELECT id FROM places WHERE label IS NULL AND visit_count >= ? "
                                 "ORDER BY visit_count DESC, id",
                                 {PLACE_MIN_VISITS})) {
    // Place 12 gets the key "place:12", which answer_gap parses to find the row, and the evidence
    // "places:12", which names the table.
    const std::string id = std::to_string(r.get_int("id"));
    out.push_back({4, "place:" + id, "places",
                   "You've visited somewhere often enough that it should have a name \u2014 what should it be called?",
                   "so it can be recognized in your day instead of just a dot on a map", {"places:" + id}});
  }
}

// Integers are compared exactly and other numbers as doubles. A missing or non-numeric count never
// reaches the floor.
bool count_at_least(const ordered_json& props, long long floor) {
  auto it = props.find("message_count");
  if (it == props.end()) return false;
  if (it->is_number_integer()) return it->get<long long>() >= floor;
  if (it->is_number()) return it->get<double>() >= static_cast<double>(floor);
  return false;
}

// Looks at the members of busy threads and asks about persons who have no active edge to the owner
// and whose role is not "contact". Without an owner node there is nothing to compare with, so the
// rule yields nothing.
void rule_correspondents(store::Db& con, const std::optional<Node>& owner, std::vector<Gap>& out) {
  if (!owner) return;
  // A person is judged once: the verdict holds for every later thread of the
  // pass, so the members of a thread are read as ids and only a new one's
  // row is read.
  std::set<std::int64_t> judged;
  // Prepared once and rebound per thread, since the loop below may run over many threads.
  auto members = con.prepare(
      "SELECT id FROM graph_nodes WHERE type = 'person' AND status = 'active' AND id IN (SELECT src_id FROM "
      "graph_edges WHERE dst_id = ? AND type = 'member_of' AND status = 'active') ORDER BY id");
  for (const auto& thread : find_nodes(con, std::string("thread"))) {
    if (!count_at_least(thread.props(), THREAD_MIN_MESSAGES)) continue;
    std::vector<std::int64_t> ids;
    // A statement has to be reset before it can be bound again. The ids are read out completely
    // before the loop below issues further queries.
    members.reset();
    members.bind(1, thread.id);
    while (members.step()) ids.push_back(members.get_int(0));
    for (const auto id : ids) {
      // The insert doubles as the test for a repeat: a person seen in an earlier thread is skipped
      // whether or not a question came of it.
      if (id == owner->id || !judged.insert(id).second) continue;
      const auto person = nodes_where(con, "WHERE id = ?", {id});
      if (person.empty()) continue;
      const Node& p = person.front();
      if (util::text_of(p.props(), "role") == "contact") continue;
      // The numbered parameters let the two ids serve both directions, so an edge of whatever type
      // from or to the owner is enough to drop the question.
      if (con.scalar_int("SELECT 1 FROM graph_edges WHERE status = 'active' AND ((src_id = ?1 AND dst_id = ?2) "
                         "OR (src_id = ?2 AND dst_id = ?1)) LIMIT 1",
                         {owner->id, p.id}))
        continue;
      out.push_back({5, p.node_key, "social", p.label + " messages you a lot \u2014 how do you know them?",
                     "so a message from them is weighed the way it should be", {node_ref(p.id)}});
    }
  }
}

std::string spaced(std::string type) {
  std::replace(type.begin(), type.end(), '_', ' ');
  return type;
}

// State readings are not asked about here: their labels are the model's
// keys with a number ("interruptibility 0.4"), no question a person reads,
// and the State box has the owner's own right/wrong check for them.
void rule_low_confidence(store::Db& con, std::vector<Gap>& out) {
  // A row with a NULL confidence does not satisfy the comparison and is left out.
  for (const auto& n : nodes_where(con, "WHERE status = 'active' AND confidence < 0.5 AND user_confirmed != 1 "
                                        "AND type != 'state' ORDER BY id",
                                   {})) {
    std::string label = privacy::strip(n.label);
    if (label.empty()) label = "something Kavio noted";
    // The key carries the node's type because node keys are looked up per type. sink_review splits
    // it at the first colon after the type, so a node_key may itself contain colons.
    out.push_back({6, "node:" + n.type + ":" + n.node_key, "review",
                   "Is \"" + label + "\" right, or does it need fixing?",
                   "so a low-confidence note doesn't quietly become treated as fact", {node_ref(n.id)}});
  }
  for (const auto& r : con.query(
           "SELECT e.id, e.type, e.src_id, e.dst_id, s.label AS src_label, d.label AS dst_label FROM graph_edges e "
           "JOIN graph_nodes s ON s.id = e.src_id JOIN graph_nodes d ON d.id = e.dst_id WHERE e.status = 'active' "
           "AND e.confidence < 0.5 AND e.user_confirmed != 1 AND e.type != 'in_state' AND s.type != 'state' "
           "AND d.type != 'state' ORDER BY e.id")) {
    const std::string type = r.get_text("type");
    // The key names the edge by type and both ends, not by its row id: a works_with edge from 12
    // to 34 gives "edge:works_with:12:34". The row id appears only in the evidence.
    out.push_back({6, "edge:" + type + ":" + std::to_string(r.get_int("src_id")) + ":" + std::to_string(r.get_int("dst_id")),
                   "review",
                   "Is it right that " + r.get_text("src_label") + " " + spaced(type) + " " + r.get_text("dst_label") + "?",
                   "so a low-confidence link doesn't quietly become treated as fact",
                   {"graph_edges:" + std::to_string(r.get_int("id"))}});
  }
}

// Falls back to DEFAULT_BUDGET when the setting is missing or not an integer. Zero and negative
// values are returned as they are and leave no slots in mine.
int budget(const ordered_json& cfg) {
  if (cfg.is_object()) {
    auto g = cfg.find("graph");
    if (g != cfg.end() && g->is_object()) {
      auto b = g->find("max_open_questions");
      if (b != g->end() && b->is_number_integer()) return b->get<int>();
    }
  }
  return DEFAULT_BUDGET;
}

// The number 10 is the length of the literal "graph:gap:". This condition and SOURCE_PREFIX have
// to describe the same prefix, because Gap::source_ref writes with one and the queries filter with
// the other.
const char* const IS_GAP = "substr(source_ref, 1, 10) = 'graph:gap:'";

// The whole answer must match one listed word, so "Yes" confirms but "yes please" does not.
// Surrounding spaces are not removed here; answer_gap strips the answer before it gets this far.
bool confirming(const std::string& answer) {
  const std::string lower = privacy::to_lower(answer);
  const auto& w = CONFIRMING_WORDS();
  return std::find(w.begin(), w.end(), lower) != w.end();
}

// Keeps the existing string references in order and appends ref only if it is not there yet, so
// repeating an answer does not lengthen the evidence.
std::vector<std::string> with_ref(const ordered_json& evidence, const std::string& ref) {
  std::vector<std::string> out;
  for (const auto& e : evidence)
    if (e.is_string()) out.push_back(e.get<std::string>());
  if (std::find(out.begin(), out.end(), ref) == out.end()) out.push_back(ref);
  return out;
}

// The owner's words about how he knows someone stay in tier0; only a code
// of the relationship library becomes the edge's relationship.
void sink_relationship(store::Db& con, const util::Clock& clock, const std::string& person_key,
                       const std::string& answer, const std::string& ref) {
  // Without both end nodes no edge can be written, and the sink returns quietly; answer_gap still
  // closes the question.
  const auto owner = owner_node(con);
  const auto person = get_node_by_key(con, "person", person_key);
  if (!owner || !person) return;
  const auto before = get_edge(con, owner->id, person->id, "knows");
  ordered_json props = before ? before->props() : ordered_json::object();
  if (!props.is_object()) props = ordered_json::object();
  // operator[] creates a missing tier0 as null, and this check then turns that, or another
  // non-object value, into an object that can take the note.
  if (!props["tier0"].is_object()) props["tier0"] = ordered_json::object();
  props["tier0"]["relationship_note"] = privacy::scrub(con, answer, false);
  // "Old friend" becomes "old_friend" before the lookup. If the code is not in the list, an
  // earlier relationship is erased, so that a stale code does not stand beside the new note.
  std::string code = privacy::casefold(privacy::strip(answer));
  std::replace(code.begin(), code.end(), ' ', '_');
  if (!code.empty() && utility::safe_code_lists().relationship_kinds.count(code))
    props["relationship"] = code;
  else
    props.erase("relationship");
  Fields f;
  f.confidence = 1.0;
  f.user_confirmed = 1;
  f.evidence = before ? with_ref(before->evidence(), ref) : std::vector<std::string>{ref};
  // The earlier validity window is carried over, since the answer says nothing about when the
  // relationship began or ended.
  if (before) {
    f.valid_from = before->valid_from;
    f.valid_until = before->valid_until;
  }
  add_edge(con, clock, owner->id, person->id, "knows", props, f);
}

// For a node key, a confirming or empty answer keeps the label and other text replaces it; either
// way the node becomes confirmed with full confidence. For an edge key, only a confirming answer
// acts, because free text cannot be turned into a different edge. A malformed key or a missing
// target changes nothing.
void sink_review(store::Db& con, const util::Clock& clock, const std::string& key, const std::string& answer,
                 const std::string& ref) {
  if (key.rfind("node:", 0) == 0) {
    const std::string rest = key.substr(5);
    const auto colon = rest.find(':');
    if (colon == std::string::npos) return;
    const auto node = get_node_by_key(con, rest.substr(0, colon), rest.substr(colon + 1));
    if (!node) return;
    Fields f;
    // An empty answer corrects nothing: the node keeps its label.
    if (confirming(answer) || answer.empty()) {
      f.label = node->label;
    } else {
      // The answer is scrubbed before it is cut, so the length limit applies to the text that is
      // actually stored.
      f.label = privacy::cut_chars(privacy::strip(privacy::scrub(con, answer, false)), CORRECTED_LABEL_MAX);
    }
    f.confidence = 1.0;
    f.user_confirmed = 1;
    f.evidence = with_ref(node->evidence(), ref);
    f.valid_from = node->valid_from;
    f.valid_until = node->valid_until;
    upsert_node(con, clock, node->type, node->node_key, node->props(), f);
    return;
  }
  if (key.rfind("edge:", 0) != 0 || !confirming(answer)) return;
  const std::string rest = key.substr(5);
  // The ids are split off from the right: for "works_with:12:34" the last colon precedes 34 and
  // the one before it precedes 12. What remains on the left is the type, which may therefore
  // contain colons.
  const auto last = rest.rfind(':');
  if (last == std::string::npos || last == 0) return;
  const auto middle = rest.rfind(':', last - 1);
  if (middle == std::string::npos) return;
  std::int64_t src = 0, dst = 0;
  // stoll accepts a number followed by other text, so the used count must equal the full length;
  // "12x" is refused. Non-numeric and out-of-range parts throw and end in the same quiet return.
  try {
    std::size_t used = 0;
    const std::string s = rest.substr(middle + 1, last - middle - 1), d = rest.substr(last + 1);
    src = std::stoll(s, &used);
    if (used != s.size()) return;
    dst = std::stoll(d, &used);
    if (used != d.size()) return;
  } catch (const std::exception&) {
    return;
  }
  const auto edge = get_edge(con, src, dst, rest.substr(0, middle));
  if (!edge) return;
  Fields f;
  f.confidence = 1.0;
  f.user_confirmed = 1;
  f.evidence = with_ref(edge->evidence(), ref);
  // The confirmation keeps the edge's window.
  f.valid_from = edge->valid_from;
  f.valid_until = edge->valid_until;
  add_edge(con, clock, edge->src_id, edge->dst_id, edge->type, edge->props(), f);
}

learning::Question question_from(const store::Row& r) {
  learning::Question q;
  q.id = r.get_int("id");
  q.created_at = r.get_text("created_at");
  q.source_ref = r.get_text("source_ref");
  q.domain = r.get_text("domain");
  q.question = r.get_text("question");
  q.why = r.get_text("why");
  // Both columns hold JSON lists as text. Text that does not parse to a list leaves the field
  // empty instead of raising.
  for (const char* col : {"reason_codes", "evidence"}) {
    const ordered_json v = ordered_json::parse(r.get_text(col), nullptr, false);
    auto& list = std::string(col) == "evidence" ? q.evidence : q.reason_codes;
    if (v.is_array())
      for (const auto& e : v)
        if (e.is_string()) list.push_back(e.get<std::string>());
  }
  q.confidence = r.get_double("confidence");
  q.status = r.get_text("status");
  q.answer = r.opt_text("answer");
  return q;
}

}  // namespace

// The entries must stay lower-case, because confirming folds the answer before comparing.
const std::vector<std::string>& CONFIRMING_WORDS() {
  static const std::vector<std::string> v{"y", "ok", "yes", "okay", "true", "right", "confirm", "correct", "confirmed"};
  return v;
}

// The rule number comes before the first colon after the prefix, which lets answer_gap split there
// even when node_key contains colons, as in "4:place:12".
std::string Gap::source_ref() const { return std::string(SOURCE_PREFIX) + std::to_string(rule) + ":" + node_key; }

// The owner is looked up once and passed to the two rules that need it; a missing owner silences
// those rules but not the others.
std::vector<Gap> find_gaps(store::Db& con) {
  std::vector<Gap> out;
  const auto owner = owner_node(con);
  rule_children(con, out);
  rule_coparents(con, owner, out);
  rule_obligations(con, out);
  rule_places(con, out);
  rule_correspondents(con, owner, out);
  rule_low_confidence(con, out);
  return out;
}

ordered_json mine(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  // The today map and the candidates hold pointers into this vector, so it must outlive them and
  // must not be changed after this point.
  const auto found_gaps = find_gaps(con);
  std::map<std::string, const Gap*> today;
  std::map<int, long long> found;
  for (const auto& g : found_gaps) {
    // Equal gaps share one entry here but are counted separately in found: a child reached through
    // two parents adds 2 to the count for rule 1 and leads to one question at most.
    today[g.source_ref()] = &g;
    ++found[g.rule];
  }
  std::set<std::string> asked;
  long long resolved = 0;
  for (const auto& r : con.query(std::string("SELECT id, source_ref, status FROM learning_questions WHERE ") + IS_GAP +
                                 " ORDER BY id")) {
    const std::string ref = r.get_text("source_ref");
    // Refs are collected whatever the question's status, so a gap that was already asked, answered
    // or dismissed is not asked again.
    asked.insert(ref);
    // The system's own note, stored as written (no vault value can be in it).
    if (r.get_text("status") == "open" && !today.count(ref) &&
        con.exec("UPDATE learning_questions SET status = 'answered', answer = ? WHERE id = ? AND status = 'open'",
                 {AUTO_RESOLVED, r.get_int("id")}) == 1)
      ++resolved;
  }
  std::vector<const Gap*> candidates;
  for (const auto& [ref, g] : today)
    if (!asked.count(ref)) candidates.push_back(g);
  // Lower rule numbers come first and node_key breaks ties, so the choice under a tight budget
  // does not depend on the map's text order of refs.
  std::sort(candidates.begin(), candidates.end(), [](const Gap* a, const Gap* b) {
    return a->rule != b->rule ? a->rule < b->rule : a->node_key < b->node_key;
  });
  // Counted after the loop above has closed outdated questions, so the places they free can be
  // filled in this same run.
  const long long open =
      con.scalar_int(std::string("SELECT COUNT(*) FROM learning_questions WHERE status = 'open' AND ") + IS_GAP)
          .value_or(0);
  // With a budget of 3 and 2 questions open, one slot is left. The floor at zero covers a budget
  // that was lowered below the number already open.
  const long long slots = std::max<long long>(0, budget(cfg) - open);
  long long minted = 0;
  // A candidate that add_question declines still uses up its slot and is not counted as minted.
  for (long long i = 0; i < slots && i < static_cast<long long>(candidates.size()); ++i) {
    const Gap& g = *candidates[i];
    if (learning::add_question(con, clock, g.source_ref(), g.domain, g.question, g.why,
                               {"graph_gap", "rule" + std::to_string(g.rule)}, 0.5, g.evidence, false))
      ++minted;
  }
  con.commit();
  ordered_json per_rule = ordered_json::object();
  for (const auto& [rule, n] : found) per_rule[std::to_string(rule)] = n;
  return {{"found", per_rule}, {"resolved", resolved}, {"minted", minted}, {"open", open + minted}};
}

// Ids decide the order, so the gap question stored earliest among the open ones comes first.
std::optional<learning::Question> next_open(store::Db& con) {
  auto row = con.query_one(std::string("SELECT * FROM learning_questions WHERE status = 'open' AND ") + IS_GAP +
                           " ORDER BY id LIMIT 1");
  if (!row) return std::nullopt;
  return question_from(*row);
}

// Checks the question and its rule before doing anything else, so a GapAnswerError leaves the data
// as it was. After that, the rule's sink may do nothing, for example when it was not supplied or
// the answer is empty, and the question is still answered and committed.
std::string answer_gap(store::Db& con, const util::Clock& clock, std::int64_t question_id, const std::string& value,
                       const Sinks& sinks) {
  const auto row = con.query_one("SELECT id, source_ref, status FROM learning_questions WHERE id = ?", {question_id});
  const std::string ref = row ? row->get_text("source_ref") : "";
  if (!row || ref.rfind(SOURCE_PREFIX, 0) != 0)
    throw GapAnswerError("no graph-gap question #" + std::to_string(question_id));
  const std::string answer = privacy::strip(value);
  // For a ref ending in "4:place:12" the rule text is "4" and the key is "place:12". Without a
  // colon the whole rest is the rule text and the key stays empty.
  const std::string rest = ref.substr(std::string(SOURCE_PREFIX).size());
  const auto colon = rest.find(':');
  const std::string rule_text = rest.substr(0, colon);
  const std::string key = colon == std::string::npos ? "" : rest.substr(colon + 1);
  int rule = 0;
  // Only a single digit from 1 to 6 is accepted; a text such as "12" leaves rule at 0 and leads to
  // the exception.
  if (rule_text.size() == 1 && rule_text[0] >= '1' && rule_text[0] <= '6') rule = rule_text[0] - '0';
  if (!rule) throw GapAnswerError("unknown gap rule " + rule_text);
  switch (rule) {
    case 1:
    case 2:
      // Rules 1 and 2 share the sink and differ in the prefix of the remembered key. The vaulted
      // form of the answer is passed on, not the words as typed.
      if (sinks.remember && !answer.empty())
        sinks.remember(con, clock, (rule == 1 ? "school_or_care:" : "custody_pattern:") + key,
                       privacy::vault_owner_text(con, answer), ref);
      break;
    // No sink is called for an obligation: the answer is stored with the question, and the graph
    // is left unchanged.
    case 3:
      break;
    case 4: {
      if (key.rfind("place:", 0) != 0 || answer.empty() || !sinks.name_place || !con.has_table("places")) break;
      std::int64_t place = 0;
      try {
        std::size_t used = 0;
        place = std::stoll(key.substr(6), &used);
        // The digits after "place:" must use up the whole key; for "place:12" two characters are
        // read and two are expected. The break leaves the switch, so the question is still closed
        // below.
        if (used != key.size() - 6) break;
      } catch (const std::exception&) {
        break;
      }
      // Naming vaults the label each time: a place named meanwhile stays as it is.
      if (con.scalar_int("SELECT 1 FROM places WHERE id = ? AND label IS NULL", {place}))
        sinks.name_place(con, place, answer, clock);
      break;
    }
    case 5:
      sink_relationship(con, clock, key, answer, ref);
      break;
    case 6:
      sink_review(con, clock, key, answer, ref);
      break;
  }
  // The answer is kept in its alias form: a person it introduces is vaulted
  // first, and a place just named above is aliased by its new entry.
  learning::answer_question(con, question_id, privacy::vault_owner_text(con, answer), false);
  con.commit();
  // The caller gets the stripped words of the owner, not the alias form that was stored.
  return answer;
}

}  // namespace kavio::graph::gaps
