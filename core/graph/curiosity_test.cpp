// The curiosity miner: the six gap rules, the open-question budget, closing
// vanished gaps, never re-asking, and the sinks of answered gap questions.
#include "graph/curiosity.hpp"

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "graph/testing/graph_testing.hpp"
#include "graph/learning.hpp"
#include "graph/utility.hpp"
#include "privacy/vault.hpp"

namespace kavio::graph::gaps {
namespace {

using nlohmann::ordered_json;
using testing::GraphDb;

struct Graph : GraphDb {
  // Upserts by type and key, so a repeated call changes the existing node: the tests use this to
  // raise claim c05 from 0.2 to 0.9 and to give the owner a custody property. A repeat that omits
  // confidence sends 0.8, not the stored value.
  std::int64_t node(const std::string& type, const std::string& key, const std::string& label,
                    const ordered_json& props = ordered_json::object(), double confidence = 0.8) {
    Fields f;
    f.label = label;
    f.confidence = confidence;
    return upsert_node(con, clock, type, key, props, f);
  }
  // Direction matters: a is the source and b the target, as in parent to child for parent_of and
  // person to thread for member_of.
  std::int64_t edge(std::int64_t a, std::int64_t b, const std::string& type, double confidence = 0.8) {
    Fields f;
    f.confidence = confidence;
    return add_edge(con, clock, a, b, type, f);
  }
  // A null label is bound as SQL NULL, which makes the place unnamed. The returned row id becomes
  // part of the gap key, place:<id>.
  std::int64_t place(int visits, const char* label = nullptr) {
    con.exec("INSERT INTO places(lat, lon, first_seen, visit_count, label) VALUES (52.5, 13.4, '2025-01-01T00:00:00Z', ?, ?)",
             {visits, label ? store::Param(label) : store::Param(nullptr)});
    con.commit();
    return con.last_insert_rowid();
  }
  // Keyed by source_ref, so a gap found twice collapses into one entry and size() counts distinct
  // refs. Tests that care about repeats must read find_gaps directly or look at the found counts
  // of mine.
  std::map<std::string, Gap> gaps() {
    std::map<std::string, Gap> out;
    for (auto& gap : find_gaps(con)) out[gap.source_ref()] = gap;
    return out;
  }
  // Returns 0 when no question has the ref. The query sets no order, so it suits refs that have a
  // single question.
  std::int64_t question_for(const std::string& ref) {
    return con.scalar_int("SELECT id FROM learning_questions WHERE source_ref = ?", {ref}).value_or(0);
  }
};

// Places a gap for each rule beside near misses in one graph, then requires both the presence of
// each expected ref and an equal total, so a missed gap and a surplus one both fail.
TEST(curiosity, EachRuleFindsItsGapAndLeavesWhatIsKnown) {
  Graph g;
  const auto owner = g.node("person", "owner", "You");
  const auto p1 = g.node("person", "p1", "Parent One"), p2 = g.node("person", "p2", "Parent Two");
  const auto kid = g.node("person", "kid1", "Kid"), schooled = g.node("person", "kid2", "Schooled Kid");
  const auto school = g.node("place", "school", "School");
  g.edge(p1, kid, "parent_of");
  // The second parent makes rule 1 reach the same child twice, which is why found["1"] is 2
  // further down while one question is minted.
  g.edge(p2, kid, "parent_of");
  g.edge(p1, schooled, "parent_of");
  g.edge(schooled, school, "attends");
  const auto alex = g.node("person", "alex", "Alex");
  g.edge(owner, alex, "coparent_with");
  // The creditor matches no person in the graph, which opens the gap. The padded label checks that
  // the question quotes it trimmed.
  g.node("obligation", "obligation:1", "  Pay back the loan ", {{"state", "open"}, {"debtor", "owner"}, {"creditor", "Bob"}});
  // With an empty label the question falls back to "an obligation"; an unknown debtor alone, with
  // no creditor property, is enough for a gap.
  g.node("obligation", "obligation:2", "", {{"state", "open"}, {"debtor", "Carol"}});
  g.node("obligation", "obligation:3", "Settled", {{"state", "done"}, {"creditor", "Bob"}});
  // No gap: "Me" stands for the owner, and "Kid" matches the label of node kid1 rather than its
  // key.
  g.node("obligation", "obligation:4", "Known", {{"state", "open"}, {"debtor", "Me"}, {"creditor", "Kid"}});
  // Three visits sit exactly on PLACE_MIN_VISITS. The next two places miss the rule from either
  // side: one has 2 visits, the other has 5 but already a name.
  const auto often = g.place(3);
  g.place(2);
  g.place(5, "Gym");
  // 20 messages meet THREAD_MIN_MESSAGES and 19 fall one short, so the boundary itself is tested.
  const auto busy = g.node("thread", "thread:busy", "busy", {{"message_count", 20}});
  const auto quiet = g.node("thread", "thread:quiet", "quiet", {{"message_count", 19}});
  const auto sam = g.node("person", "sam", "Sam"), known = g.node("person", "known", "Known Friend");
  const auto lurker = g.node("person", "lurker", "Lurker"), contact = g.node("person", "c", "Card", {{"role", "contact"}});
  // Of these three members of the busy thread just sam stays unexplained: known gets a knows edge
  // below, and the card has the role contact.
  for (auto p : {sam, known, contact}) g.edge(p, busy, "member_of");
  g.edge(lurker, quiet, "member_of");
  // Points from the friend to the owner, the reverse of the edge that answer_gap writes for rule
  // 5, so a relation recorded in this direction must count as known too.
  g.edge(known, owner, "knows");
  const auto jazz = g.node("claim", "claim:jazz", "Sam likes jazz", ordered_json::object(), 0.3);
  g.node("claim", "claim:sure", "Sure thing", ordered_json::object(), 0.3);
  // Same confidence of 0.3 as the jazz claim, but the owner's confirmation takes it out of rule 6.
  g.con.exec("UPDATE graph_nodes SET user_confirmed = 1 WHERE node_key = 'claim:sure'");
  g.con.commit();
  const auto weak = g.edge(sam, kid, "works_with", 0.4);
  // A state reading is no question for a person, however unsure.
  const auto state = g.node("state", "state:interruptibility", "interruptibility 0.4", ordered_json::object(), 0.3);
  // The state node is the target of this edge and the source of the next, so a weak edge must be
  // skipped whichever end holds the state.
  g.edge(sam, state, "in_state", 0.4);
  g.edge(state, kid, "related_to", 0.4);

  const auto gaps = g.gaps();
  // Each row is ref, domain, question and evidence; an empty evidence list means it is not
  // compared, not that none is expected. Rule 6 refs name a node by type and key, giving
  // node:claim:claim:jazz since the key has its own colon, but an edge by type and the two node
  // ids.
  const std::vector<std::tuple<std::string, std::string, std::string, std::vector<std::string>>> want = {
      {"graph:gap:1:kid1", "family", "What school or kita does Kid attend?", {"graph_nodes:" + std::to_string(kid)}},
      {"graph:gap:2:alex", "family", "What's the custody pattern \u2014 full-time, shared, or something else?",
       {"graph_nodes:" + std::to_string(owner), "graph_nodes:" + std::to_string(alex)}},
      {"graph:gap:3:obligation:1", "family",
       "An obligation \u2014 \"Pay back the loan\" \u2014 names someone with no contact yet. Who is that?", {}},
      {"graph:gap:3:obligation:2", "family",
       "An obligation \u2014 \"an obligation\" \u2014 names someone with no contact yet. Who is that?", {}},
      {"graph:gap:4:place:" + std::to_string(often), "places",
       "You've visited somewhere often enough that it should have a name \u2014 what should it be called?",
       {"places:" + std::to_string(often)}},
      {"graph:gap:5:sam", "social", "Sam messages you a lot \u2014 how do you know them?",
       {"graph_nodes:" + std::to_string(sam)}},
      {"graph:gap:6:node:claim:claim:jazz", "review", "Is \"Sam likes jazz\" right, or does it need fixing?",
       {"graph_nodes:" + std::to_string(jazz)}},
      {"graph:gap:6:edge:works_with:" + std::to_string(sam) + ":" + std::to_string(kid), "review",
       "Is it right that Sam works with Kid?", {"graph_edges:" + std::to_string(weak)}},
  };
  for (const auto& [ref, domain, question, evidence] : want) {
    auto it = gaps.find(ref);
    // Must stop the test, because the lines below dereference the iterator.
    ASSERT_NE(it, gaps.end()) << ref;
    EXPECT_EQ(it->second.domain, domain) << ref;
    EXPECT_EQ(it->second.question, question) << ref;
    if (!evidence.empty()) { EXPECT_EQ(it->second.evidence, evidence) << ref; }
  }
  EXPECT_EQ(gaps.size(), want.size());   // nothing about the schooled kid, the done or known obligations, ...

  // The child with two parents is found twice and asked once.
  const ordered_json report = mine(g.con, ordered_json::object(), g.clock);
  EXPECT_EQ(report["found"]["1"], 2);
  EXPECT_EQ(report["found"]["6"], 2);
  // One question each for rules 1, 2, 4 and 5 and two each for rules 3 and 6 make 8, which fits
  // the default budget of 10.
  EXPECT_EQ(report["minted"], 8);
  EXPECT_EQ(report["open"], 8);
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM learning_questions WHERE source_ref = 'graph:gap:1:kid1'"), 1);
  const auto row = *g.con.query_one("SELECT * FROM learning_questions WHERE source_ref = 'graph:gap:1:kid1'");
  // Compared as stored text, so even the space after the comma is part of the expectation.
  EXPECT_EQ(row.get_text("reason_codes"), "[\"graph_gap\", \"rule1\"]");
  EXPECT_EQ(row.get_text("why"), "so the rhythm school/kita creates around them is known");

  // A custody property on the owner closes rule 2; without the owner node rules 2 and 5 find nothing.
  g.node("person", "owner", "You", {{"Custody_Days", "alternating"}});
  // The property name is written in mixed case and must still be recognised.
  EXPECT_FALSE(g.gaps().count("graph:gap:2:alex"));
  // Changes the key but keeps the row id, so the edges stay intact and the gap disappears purely
  // because no node is keyed owner.
  g.con.exec("UPDATE graph_nodes SET node_key = 'not-owner' WHERE id = ?", {owner});
  g.con.commit();
  EXPECT_FALSE(g.gaps().count("graph:gap:5:sam"));
}

// Three threads with 20, 21 and 22 messages all qualify, yet a shared member must yield one gap,
// unlike rule 1, which repeats a child per parent.
TEST(curiosity, ACorrespondentInManyBusyThreadsIsAskedAboutOnceAndAKnownOneNever) {
  Graph g;
  const auto owner = g.node("person", "owner", "You");
  const auto sam = g.node("person", "sam", "Sam"), known = g.node("person", "known", "Known Friend");
  const auto card = g.node("person", "c", "Card", {{"role", "contact"}});
  g.edge(known, owner, "knows");
  for (int i = 0; i < 3; ++i) {
    const auto thread =
        g.node("thread", "thread:busy" + std::to_string(i), "busy", {{"message_count", 20 + i}});
    for (auto p : {sam, known, card, owner}) g.edge(p, thread, "member_of");
  }
  // Collects from find_gaps directly, since Graph::gaps would hide a repeated ref.
  std::vector<std::string> asked;
  for (const auto& gap : find_gaps(g.con))
    if (gap.rule == 5) asked.push_back(gap.source_ref());
  EXPECT_EQ(asked, std::vector<std::string>{"graph:gap:5:sam"});
}

TEST(curiosity, TheBudgetLetsAnsweredSlotsInByRuleAndKeyAndClosesVanishedGaps) {
  Graph g;
  // Inserts in descending order so that row order and key order disagree: c12 and c11 are written
  // first yet are the two left out. The zero in c01 to c09 makes text order equal number order.
  for (int i = 12; i >= 1; --i) {
    const std::string key = std::string(i < 10 ? "c0" : "c") + std::to_string(i);
    g.node("claim", key, "Claim " + key, ordered_json::object(), 0.2);
  }
  const ordered_json first = mine(g.con, ordered_json::object(), g.clock);
  EXPECT_EQ(first["minted"], 10);
  EXPECT_EQ(first["open"], 10);
  // The count is taken before the budget applies, 12 found against 10 minted, and rules without
  // hits are absent rather than zero.
  EXPECT_EQ(first["found"], (ordered_json{{"6", 12}}));
  EXPECT_EQ(g.question_for("graph:gap:6:node:claim:c11"), 0);

  // Ten open questions fill the budget of 10, leaving no room for the two waiting claims.
  const ordered_json full = mine(g.con, ordered_json::object(), g.clock);
  EXPECT_EQ(full["minted"], 0);
  EXPECT_EQ(full["open"], 10);

  // Answering and dismissing each free a slot, so 8 stay open and the next run has room for 2.
  // Claims c01 and c02 are still low in confidence, but their existing questions keep them from
  // returning, and c11 and c12 get the room.
  ASSERT_TRUE(learning::answer_question(g.con, g.question_for("graph:gap:6:node:claim:c01"), "fine"));
  ASSERT_TRUE(learning::dismiss_question(g.con, g.question_for("graph:gap:6:node:claim:c02")));
  const ordered_json next = mine(g.con, ordered_json::object(), g.clock);
  EXPECT_EQ(next["minted"], 2);
  EXPECT_NE(g.question_for("graph:gap:6:node:claim:c11"), 0);
  EXPECT_NE(g.question_for("graph:gap:6:node:claim:c12"), 0);
  // The dismissed and answered gaps persist and are never asked again.
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM learning_questions"), 12);

  // A gap that closed by itself is answered with the note, freeing its slot.
  g.node("claim", "c05", "Claim c05", ordered_json::object(), 0.9);
  const ordered_json closed = mine(g.con, ordered_json{{"graph", {{"max_open_questions", 10}}}}, g.clock);
  // Claim c05 now has confidence 0.9 and is no longer a gap. Open drops from 10 to 9 and stays
  // there, as the other claims already have questions.
  EXPECT_EQ(closed["resolved"], 1);
  EXPECT_EQ(closed["open"], 9);
  const auto row = *g.con.query_one("SELECT status, answer FROM learning_questions WHERE source_ref = ?",
                                    {"graph:gap:6:node:claim:c05"});
  EXPECT_EQ(row.get_text("status"), "answered");
  EXPECT_EQ(row.get_text("answer"), AUTO_RESOLVED);
  // With c01 answered and c02 dismissed, c03 holds the lowest open id, because questions were
  // minted in key order.
  EXPECT_EQ(next_open(g.con)->source_ref, "graph:gap:6:node:claim:c03");

  // A smaller budget mints nothing while more are open.
  g.node("claim", "c13", "Claim c13", ordered_json::object(), 0.2);
  // Claim c13 is a fresh gap, so it is the budget of 3 against 9 open questions that holds minted
  // at 0.
  EXPECT_EQ(mine(g.con, ordered_json{{"graph", {{"max_open_questions", 3}}}}, g.clock)["minted"], 0);
}

// Questions are added straight to the ledger instead of through mine, so a ref may name a node
// that does not exist, such as kid1 in the first answers.
TEST(curiosity, AnswersReachTheirSinksAndKeepRawWordsAndWindowsSafe) {
  Graph g;
  const auto owner = g.node("person", "owner", "You");
  std::vector<std::tuple<std::string, std::string, std::string>> remembered;
  std::vector<std::pair<std::int64_t, std::string>> named;
  Sinks sinks;
  sinks.remember = [&](store::Db&, const util::Clock&, const std::string& key, const std::string& value,
                       const std::string& ref) { remembered.emplace_back(key, value, ref); };
  // Unlike the remember stub, which just records its arguments, this one also writes and commits
  // the label, as a real sink would; true reports a known place.
  sinks.name_place = [&](store::Db& con, std::int64_t id, const std::string& label, const util::Clock&) {
    named.emplace_back(id, label);
    con.exec("UPDATE places SET label = ? WHERE id = ?", {label, id});
    con.commit();
    return true;
  };
  // Numbers the texts Q1, Q2 and so on, so that two questions asked under the same ref still
  // differ.
  int asked = 0;
  auto ask = [&](const std::string& ref) {
    return learning::add_question(g.con, g.clock, ref, "d", "Q" + std::to_string(++asked), "why", {});
  };

  EXPECT_EQ(answer_gap(g.con, g.clock, ask("graph:gap:1:kid1"), "  Little Oaks  ", sinks), "Little Oaks");
  answer_gap(g.con, g.clock, ask("graph:gap:2:alex"), "alternate weeks", sinks);
  answer_gap(g.con, g.clock, ask("graph:gap:3:obligation:1"), "Bob", sinks);
  // Three answers but two memories: rule 3 does not reach the remember sink. The assertion also
  // guards the indexing below.
  ASSERT_EQ(remembered.size(), 2u);
  EXPECT_EQ(remembered[0], std::make_tuple(std::string("school_or_care:kid1"), std::string("Little Oaks"),
                                           std::string("graph:gap:1:kid1")));
  EXPECT_EQ(std::get<0>(remembered[1]), "custody_pattern:alex");

  // A person the answer introduces is vaulted before the answer is kept or
  // remembered: both hold the alias.
  const auto q_kid = ask("graph:gap:1:kid2");
  answer_gap(g.con, g.clock, q_kid, "at the nursery with my sister Jo Marsh", sinks);
  const std::string jo = privacy::list_entities(g.con).back().alias;
  EXPECT_EQ(*g.con.scalar_text("SELECT answer FROM learning_questions WHERE id = ?", {q_kid}),
            "at the nursery with my sister " + jo);
  EXPECT_EQ(std::get<1>(remembered.back()), "at the nursery with my sister " + jo);

  // A place named meanwhile is not named again; the question still closes.
  const auto open_place = g.place(4), named_place = g.place(4);
  const auto q_named = ask("graph:gap:4:place:" + std::to_string(named_place));
  // Names the place after its question was asked but before the answer arrives, the order this
  // case depends on.
  g.con.exec("UPDATE places SET label = 'Gym' WHERE id = ?", {named_place});
  g.con.commit();
  answer_gap(g.con, g.clock, q_named, "Climbing hall", sinks);
  answer_gap(g.con, g.clock, ask("graph:gap:4:place:" + std::to_string(open_place)), "Bakery", sinks);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0], std::make_pair(open_place, std::string("Bakery")));
  EXPECT_EQ(*g.con.scalar_text("SELECT status FROM learning_questions WHERE id = ?", {q_named}), "answered");

  // Rule 5 keeps the owner's own words in tier0, scrubbed; only a library code becomes the relationship.
  privacy::add_entity(g.con, "Samuel Reed", "person", "friend");
  const auto sam = g.node("person", "sam", "Sam");
  answer_gap(g.con, g.clock, ask("graph:gap:5:sam"), "climbing with Samuel Reed", sinks);
  // No knows edge existed in this graph, so the answer itself must have created it, from owner to
  // sam.
  auto knows = get_edge(g.con, owner, sam, "knows");
  ASSERT_TRUE(knows);
  EXPECT_EQ(knows->user_confirmed, 1);
  EXPECT_DOUBLE_EQ(knows->confidence, 1.0);
  EXPECT_FALSE(knows->props().contains("relationship"));
  const std::string note = knows->props()["tier0"]["relationship_note"].get<std::string>();
  EXPECT_EQ(note.find("Samuel Reed"), std::string::npos) << note;
  // rfind at position 0 is a prefix test: the scrubbing must replace the name and leave the words
  // before it alone.
  EXPECT_EQ(note.rfind("climbing with ", 0), 0u) << note;
  utility::set_safe_code_lists({{"close_friend"}, {}, {}});
  // The answer is trimmed, lowered and joined with an underscore to match close_friend, while the
  // note keeps the trimmed original wording.
  answer_gap(g.con, g.clock, ask("graph:gap:5:sam"), " Close Friend ", sinks);
  // The lists are set without a connection, so they would outlive this graph and affect later
  // tests if not emptied here.
  utility::set_safe_code_lists({});
  knows = get_edge(g.con, owner, sam, "knows");
  EXPECT_EQ(knows->props()["relationship"], "close_friend");
  EXPECT_EQ(knows->props()["tier0"]["relationship_note"], "Close Friend");

  // Rule 6 on a node: a confirming word in any case keeps the label; a correction is aliased.
  const auto jazz = g.node("claim", "claim:jazz", "Sam likes jazz", ordered_json::object(), 0.3);
  // Gives the node an end date so that the checks below can show a confirmation leaves it
  // untouched.
  g.con.exec("UPDATE graph_nodes SET valid_until = '2030-01-01T00:00:00Z' WHERE id = ?", {jazz});
  g.con.commit();
  const auto q_yes = ask("graph:gap:6:node:claim:claim:jazz");
  answer_gap(g.con, g.clock, q_yes, " YeS ", sinks);
  auto node = *get_node(g.con, jazz);
  EXPECT_EQ(node.label, "Sam likes jazz");
  EXPECT_EQ(node.user_confirmed, 1);
  EXPECT_DOUBLE_EQ(node.confidence, 1.0);
  EXPECT_EQ(node.valid_until, "2030-01-01T00:00:00Z");
  EXPECT_EQ(node.evidence().back(), "graph:gap:6:node:claim:claim:jazz");
  g.clock.advance({.minutes = 1});
  answer_gap(g.con, g.clock, ask("graph:gap:6:node:claim:claim:jazz"), "   ", sinks);   // an empty answer corrects nothing
  EXPECT_EQ(get_node(g.con, jazz)->label, "Sam likes jazz");
  // Another question text under the same reference, as a later writer may mint.
  const auto q_fix = learning::add_question(g.con, g.clock, "graph:gap:6:node:claim:claim:jazz", "review", "Again?", "", {});
  // Not a confirming word, so the text becomes the new label, with the known name replaced by its
  // alias and the rest kept.
  answer_gap(g.con, g.clock, q_fix, "Samuel Reed likes blues", sinks);
  node = *get_node(g.con, jazz);
  EXPECT_EQ(node.label.find("Samuel"), std::string::npos) << node.label;
  EXPECT_NE(node.label.find("likes blues"), std::string::npos) << node.label;

  // Rule 6 on an edge: a confirmation keeps the edge's window.
  const auto kid = g.node("person", "kid1", "Kid");
  Fields f;
  f.confidence = 0.4;
  f.valid_from = "2025-01-01T00:00:00Z";
  f.valid_until = "2026-01-01T00:00:00Z";
  add_edge(g.con, g.clock, sam, kid, "works_with", f);
  const std::string edge_ref = "graph:gap:6:edge:works_with:" + std::to_string(sam) + ":" + std::to_string(kid);
  // For an edge, words that do not confirm change nothing and confidence stays 0.4; a node would
  // have taken them as a corrected label.
  answer_gap(g.con, g.clock, ask(edge_ref), "no idea", sinks);
  EXPECT_DOUBLE_EQ(get_edge(g.con, sam, kid, "works_with")->confidence, 0.4);
  const auto q_edge = learning::add_question(g.con, g.clock, edge_ref, "review", "Really?", "", {});
  answer_gap(g.con, g.clock, q_edge, "Confirmed", sinks);
  const auto e = *get_edge(g.con, sam, kid, "works_with");
  EXPECT_EQ(e.user_confirmed, 1);
  EXPECT_DOUBLE_EQ(e.confidence, 1.0);
  EXPECT_EQ(e.valid_from, "2025-01-01T00:00:00Z");
  EXPECT_EQ(e.valid_until, "2026-01-01T00:00:00Z");

  // Refusals, and a whitespace answer recorded empty.
  const auto other = learning::add_question(g.con, g.clock, "plan:param:x", "plan", "When?", "", {});
  // Covers three refusals: an id with no question, a question whose ref lacks the graph:gap:
  // prefix, and a gap ref whose rule number has no sink.
  for (const auto& [id, message] : std::vector<std::pair<std::int64_t, std::string>>{
           {9999, "no graph-gap question #9999"},
           {other, "no graph-gap question #" + std::to_string(other)},
           {ask("graph:gap:9:x"), "unknown gap rule 9"}}) {
    try {
      answer_gap(g.con, g.clock, id, "x", sinks);
      ADD_FAILURE() << message;
    } catch (const GapAnswerError& err) {
      EXPECT_EQ(std::string(err.what()), message);
    }
  }
  // No obligation node exists in this graph, so answering rule 3 depends on the question alone.
  const auto q_blank = ask("graph:gap:3:obligation:9");
  EXPECT_EQ(answer_gap(g.con, g.clock, q_blank, " \t ", sinks), "");
  EXPECT_EQ(*g.con.scalar_text("SELECT answer FROM learning_questions WHERE id = ?", {q_blank}), "");
}

}  // namespace
}  // namespace kavio::graph::gaps
