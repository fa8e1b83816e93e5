// The overnight tidy: certain merges, same-name and stale proposals, the
// template labels left alone, the model's batches with their refusals, and
// the owner's accepted proposals applied once.
#include "graph/tidy_night.hpp"

#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "graph/testing/graph_testing.hpp"
#include "testing/peers/fake_model_server.hpp"

namespace kavio::graph::tidy_night {
namespace {

using nlohmann::ordered_json;
using testing::GraphDb;

// Seeds nodes and reads them back through the database, clock and count helper inherited from
// GraphDb. Nodes come out in a known age order, which is what lets a test say which of two
// duplicates must be kept.
struct Tidy : GraphDb {
  std::int64_t node(const std::string& type, const std::string& key, const std::string& label,
                    std::vector<std::string> evidence = {}) {
    // Moves the clock before each insert, so no two nodes share a creation time: sam1 is one
    // minute older than sam2. The merges keep the oldest member, so with equal times the expected
    // keeper would not follow from age.
    clock.advance({.minutes = 1});
    Fields f;
    f.label = label;
    f.evidence = std::move(evidence);
    return upsert_node(con, clock, type, key, f);
  }
  // Dereferences the lookup unchecked, so the id must exist. Merged nodes still pass, since a
  // merge changes the status and keeps the row.
  std::string status(std::int64_t id) { return get_node(con, id)->status; }
  // Empty means the node carries no merge mark, which is different from not being superseded: a
  // node can leave by another route and have a status of superseded with no keeper.
  std::optional<std::int64_t> merged_into(std::int64_t id) {
    const auto p = get_node(con, id)->props();
    if (!p.contains("merged_into")) return std::nullopt;
    return p["merged_into"].get<std::int64_t>();
  }
  // The condition is pasted into the SQL text, so callers build it from literals and integer ids
  // only. The default "1" is true for each row and counts the whole table.
  std::int64_t proposals(const std::string& where = "1") {
    return count("SELECT COUNT(*) FROM graph_tidy_proposals WHERE " + where);
  }
};

TEST(graph_tidy, LabelNormalisationFoldsCaseAndPunctuation) {
  // "Straße" must give "strasse", which takes full case folding; plain lowercasing would leave the
  // ß. The underscore counts as a word character and stays, while the tab, the hyphen and the long
  // dash become blanks. A label of punctuation alone ends up empty. The literal is split before
  // its last "e" because that letter is a hex digit and would be read into the \x9F escape.
  for (const auto& [raw, want] : std::vector<std::pair<std::string, std::string>>{
           {"Rock climbing", "rock climbing"}, {"  rock-climbing! ", "rock climbing"}, {"Stra\xC3\x9F" "e", "strasse"},
           {"snake_case\tname", "snake_case name"}, {"!!!", ""}, {"Caf\xC3\xA9 \xE2\x80\x94 Bar", "caf\xC3\xA9 bar"}})
    EXPECT_EQ(normalize_label(raw), want) << raw;
}

TEST(graph_tidy, ANightWithoutAModelMergesTopicsProposesPeopleAndStaleClaimsAndLeavesTemplates) {
  Tidy g;
  const auto owner = g.node("person", "owner", "You");
  const auto older = g.node("topic", "topic:a", "Rock climbing");
  const auto newer = g.node("topic", "topic:b", "rock-climbing!");
  // The edge hangs on the newer topic, the one due to be superseded, so the merge has an edge to
  // move.
  add_edge(g.con, g.clock, owner, newer, "interested_in");
  Fields record_fields;
  record_fields.label = "ROCK CLIMBING";
  // Normalises to the same "rock climbing" as the two topics above. Only the `_model` property
  // sets it apart, and taking it into the group would make exact_merged 2.
  const auto record = upsert_node(g.con, g.clock, "topic", "topic:record", ordered_json{{"_model", {{"v", 1}}}}, record_fields);
  const auto sam1 = g.node("person", "sam1", "Sam"), sam2 = g.node("person", "sam2", "Sam");
  const auto t1 = g.node("task", "task:1", "Untitled"), t2 = g.node("task", "task:2", "Untitled");
  const auto p1 = g.node("participant", "pa:1", "a group participant"), p2 = g.node("participant", "pa:2", "a group participant");
  const auto c1 = g.node("contact", "co:1", "a sender at gmail.com"), c2 = g.node("contact", "co:2", "a sender at gmail.com");
  // Evidence is written as table:id. No such row was seeded here, so this claim has lost all its
  // evidence and is the plain stale case.
  const auto gone = g.node("claim", "claim:gone", "Gone", {"intake_reasoning:424242"});
  // A table that does not exist proves nothing about a lost row, so this claim must stay out of
  // the stale proposals.
  const auto no_table = g.node("claim", "claim:nt", "No table", {"nosuchtable:1"});
  const auto view = g.node("claim", "claim:view", "View", {"memory_items:1"});
  // The table part holds a double quote and SQL text. It has to be treated as a name that matches
  // no table: the night completes and the claim is not proposed.
  const auto hostile = g.node("claim", "claim:sql", "Hostile", {"graph_nodes\" WHERE 0 --:1"});
  // One row is missing but the owner's node still exists. A single surviving row is enough to keep
  // a claim.
  const auto present = g.node("claim", "claim:present", "Present", {"graph_nodes:" + std::to_string(owner), "intake_reasoning:1"});
  const auto past = g.node("claim", "claim:past", "Past", {"intake_reasoning:424243"});
  // The evidence is as absent as that of `gone`, so it is the valid_until bound alone that keeps
  // this claim from being proposed.
  g.con.exec("UPDATE graph_nodes SET valid_until = '2025-02-01T00:00:00Z' WHERE id = ?", {past});
  const auto unreadable = g.node("claim", "claim:unreadable", "Unreadable bound", {"intake_reasoning:424244"});
  // A bound that cannot be read as a time must not shield the claim: it is proposed as if it had
  // none, which makes the second of the two stale proposals.
  g.con.exec("UPDATE graph_nodes SET valid_until = 'soon-ish' WHERE id = ?", {unreadable});
  g.con.commit();
  // Taken after all seeding, so the later comparison sees only what the night itself adds.
  const auto feed_before = g.count("SELECT COUNT(*) FROM graph_changes");

  std::ostringstream err;
  const ordered_json r = run(g.con, ordered_json::object(), g.clock, {}, err);
  // One topic merged, two stale claims (`gone` and `unreadable`) and one pair of Sams. With no
  // model named in the empty config, the model step is skipped. Comparing the dumped text also
  // fixes the order of the keys.
  EXPECT_EQ(r.dump(), R"({"exact_merged":1,"near_proposed":0,"stale_proposed":2,"same_name_proposed":1,"model_skipped":true,"applied":0})");
  EXPECT_EQ(err.str(), "");

  EXPECT_EQ(g.status(newer), "superseded");
  EXPECT_EQ(g.merged_into(newer), older);
  EXPECT_EQ(g.status(older), "active");
  EXPECT_EQ(g.status(record), "active");   // a knowledge record keeps its own identity
  ASSERT_TRUE(get_edge(g.con, owner, older, "interested_in"));
  EXPECT_EQ(get_edge(g.con, owner, older, "interested_in")->status, "active");
  // The moved edge leaves its old row behind as superseded, so both edges can still be read.
  EXPECT_EQ(get_edge(g.con, owner, newer, "interested_in")->status, "superseded");
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_changes"), feed_before);   // a tidy is not news

  EXPECT_EQ(g.proposals("kind = 'merge' AND keep_id = " + std::to_string(sam1) + " AND drop_id = " +
                        std::to_string(sam2) + " AND reason = 'same_name_person' AND confidence = 0.5"),
            1);
  for (auto id : {t1, t2, p1, p2, c1, c2}) {
    EXPECT_EQ(g.status(id), "active") << id;
    EXPECT_EQ(g.proposals("keep_id = " + std::to_string(id) + " OR drop_id = " + std::to_string(id)), 0) << id;
  }
  EXPECT_EQ(g.proposals("kind = 'stale' AND node_id = " + std::to_string(gone) +
                        " AND reason = 'every evidence row is gone' AND confidence = 1.0"),
            1);
  EXPECT_EQ(g.proposals("kind = 'stale' AND node_id = " + std::to_string(unreadable)), 1);
  for (auto id : {no_table, view, hostile, present, past})
    EXPECT_EQ(g.proposals("node_id = " + std::to_string(id)), 0) << id;

  // A second night repeats nothing, whatever the owner did with the first proposals.
  g.con.exec("UPDATE graph_tidy_proposals SET status = 'rejected' WHERE kind = 'merge'");
  g.con.commit();
  const ordered_json again = run(g.con, ordered_json::object(), g.clock, {}, err);
  EXPECT_EQ(again["exact_merged"], 0);
  EXPECT_EQ(again["same_name_proposed"], 0);
  EXPECT_EQ(again["stale_proposed"], 0);
  // Still the first night's one merge and two stale rows. The rejected merge row counts as already
  // raised, just as the open ones do.
  EXPECT_EQ(g.proposals(), 3);
}

TEST(graph_tidy, ModelBatchesProposeOnlyFromWellFormedAnswersAndKeepTheOlderNode) {
  Tidy g;
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  // Nine pairs against a batch size of 8 give one full batch and one batch of a single pair. The
  // words carry the pair's number ("w1a w1b", "w2a w2b"), so no label resembles one from another
  // pair and exactly nine near pairs come out.
  for (int i = 1; i <= 9; ++i) {
    const std::string words = "w" + std::to_string(i) + "a w" + std::to_string(i) + "b";
    const auto a = g.node("task", "t:" + std::to_string(i) + "a", words);
    const auto b = g.node("task", "t:" + std::to_string(i) + "b", words + "!");
    pairs.emplace_back(a, b);
  }
  const ordered_json c = candidates(g.con, g.clock);
  ASSERT_EQ(c["near"].size(), 9u);
  EXPECT_EQ(c["exact"].size(), 0u);   // tasks are no identity: equal labels meet the model
  EXPECT_EQ(c["near"][0]["a"]["id"], pairs[0].first);
  // The "!" on the second label disappears in normalisation, so the two compare as equal and reach
  // the top score.
  EXPECT_EQ(c["near"][0]["score"], 1.0);

  std::vector<std::string> systems, users;
  int call = 0;
  Model m;
  m.stance = [](const ordered_json&) { return std::string("STANCE"); };
  // Called once per batch. It keeps the prompts for the checks below and picks its answer by the
  // call count, so the test relies on batches being asked in the order of the pairs.
  m.ask = [&](const std::string& system, const std::string& user, const ordered_json& schema) -> ordered_json {
    systems.push_back(system);
    users.push_back(user);
    EXPECT_EQ(schema["required"], ordered_json::array({"merges"}));
    ++call;
    if (call == 1)   // names an id of the other batch: the whole batch proposes nothing
      return {{"merges", {{{"keep", pairs[0].first}, {"drop", pairs[0].second}, {"same", true}, {"reason", "x"}},
                          {{"keep", pairs[1].first}, {"drop", pairs[8].second}, {"same", true}, {"reason", "x"}}}}};
    // The newer is named as the keeper; the older is kept all the same.
    return {{"merges", {{{"keep", pairs[8].second}, {"drop", pairs[8].first}, {"same", true}, {"reason", " same\n  task "}}}}};
  };
  std::ostringstream err;
  // The first batch fails as a whole, its well-formed first merge included; the one proposal comes
  // from the second batch.
  EXPECT_EQ(propose_with_model(g.con, ordered_json::object(), g.clock, c["near"], ordered_json::array(), m, err), 1);
  EXPECT_EQ(err.str(), "quendo: graph tidy model failed for 8 pair(s): PayloadError\n");
  ASSERT_EQ(call, 2);
  EXPECT_EQ(systems[0].rfind("STANCE\n\n", 0), 0u);
  EXPECT_NE(systems[0].find("graph tidy"), std::string::npos);
  // The second prompt holds what is left after the first eight, the ninth pair.
  const ordered_json packet = ordered_json::parse(users[1]);
  ASSERT_EQ(packet["pairs"].size(), 1u);
  // Ten characters is a bare date such as 2025-02-01, with no time of day.
  EXPECT_EQ(packet["pairs"][0]["a"]["created"].get<std::string>().size(), 10u);
  EXPECT_EQ(packet["pairs"][0]["a"].size(), 4u);   // id, type, label, created: nothing else
  const auto row = *g.con.query_one("SELECT keep_id, drop_id, reason, confidence FROM graph_tidy_proposals");
  EXPECT_EQ(row.get_int("keep_id"), pairs[8].first);
  EXPECT_EQ(row.get_int("drop_id"), pairs[8].second);
  // The model's " same\n  task " is stored with its blank runs collapsed and its ends trimmed.
  EXPECT_EQ(row.get_text("reason"), "same task");
  EXPECT_DOUBLE_EQ(row.get_double("confidence"), 1.0);

  // Each malformed answer costs its batch only.
  const std::vector<std::pair<ordered_json, std::string>> bad = {
      {ordered_json{{"merge", ordered_json::array()}}, "PayloadError"},
      {ordered_json{{"merges", {{{"keep", pairs[0].first}, {"drop", pairs[0].first}, {"same", true}, {"reason", ""}}}}},
       "PayloadError"},
      {ordered_json{{"merges", {{{"keep", pairs[0].first}, {"drop", pairs[0].second}, {"same", "yes"}, {"reason", ""}}}}},
       "PayloadError"},
      {ordered_json(), "runtime_error"},
  };
  // This pair sat in the failed batch and has no row yet. A well-formed answer could therefore
  // still propose it, so a result of 0 below comes from the refusal and not from an earlier
  // proposal.
  const ordered_json first_pair = ordered_json::array({c["near"][0]});
  for (const auto& [answer, kind] : bad) {
    Model once;
    once.ask = [&](const std::string&, const std::string&, const ordered_json&) -> ordered_json {
      // A null answer in the table stands for an engine that throws instead of replying. The error
      // line then carries the exception's type name without its namespace.
      if (answer.is_null()) throw std::runtime_error("engine down");
      return answer;
    };
    std::ostringstream e;
    EXPECT_EQ(propose_with_model(g.con, ordered_json::object(), g.clock, first_pair, ordered_json::array(), once, e), 0);
    EXPECT_EQ(e.str(), "quendo: graph tidy model failed for 1 pair(s): " + kind + "\n");
  }
  EXPECT_EQ(g.proposals(), 1);

  // With a local model named, the night asks it and says so.
  Model yes;
  // Agrees to whatever pairs the packet holds and takes the ids from it, so each answer names only
  // nodes of its own batch.
  yes.ask = [&](const std::string&, const std::string& user, const ordered_json&) -> ordered_json {
    ordered_json merges = ordered_json::array();
    const ordered_json packet = ordered_json::parse(user);
    for (const auto& p : packet["pairs"])
      merges.push_back({{"keep", p["a"]["id"]}, {"drop", p["b"]["id"]}, {"same", true}, {"reason", "same"}});
    return {{"merges", merges}};
  };
  std::ostringstream e;
  // Naming a local model in the config switches the model step on; the ask function passed in
  // answers in its place, so no engine is needed.
  const ordered_json r = run(g.con, ordered_json{{"local_model", {{"name", "small"}}}}, g.clock, yes, e);
  EXPECT_EQ(r["model_skipped"], false);
  EXPECT_EQ(r["near_proposed"], 8) << e.str();   // the ninth pair was proposed before
  EXPECT_EQ(g.proposals(), 9);
}

TEST(graph_tidy, EarlierMergesTakeNewEdgesAndAcceptedProposalsApplyOnce) {
  Tidy g;
  const auto owner = g.node("person", "owner", "You");
  const auto keeper = g.node("topic", "topic:a", "Jazz");
  const auto dup = g.node("topic", "topic:b", "jazz");
  const auto friend_node = g.node("person", "f", "Friend");
  Fields both;
  both.evidence = {"messages:1"};
  add_edge(g.con, g.clock, owner, keeper, "interested_in", both);
  both.evidence = {"messages:2"};
  // The same relation from the same owner as the keeper's edge, with other evidence. Moving it
  // cannot simply add an edge; the two must become one that holds both evidence entries.
  add_edge(g.con, g.clock, owner, dup, "interested_in", both);
  add_edge(g.con, g.clock, dup, keeper, "related_to");   // would join the keeper to itself
  std::ostringstream err;
  // Read before the night to have the connection's own settings to compare with afterwards.
  const auto cache = g.con.scalar_int("PRAGMA cache_size");
  const auto temp_store = g.con.scalar_int("PRAGMA temp_store");
  run(g.con, ordered_json::object(), g.clock, {}, err);
  EXPECT_EQ(g.merged_into(dup), keeper);
  // The merges' wider page cache and memory temp storage are given back with their transaction.
  EXPECT_EQ(g.con.scalar_int("PRAGMA cache_size"), cache);
  // Guards the check above it: if the connection already used the merge's cache size, that check
  // would pass even with nothing restored. The temp_store pair below works the same way.
  EXPECT_NE(cache, MERGE_CACHE_SIZE);
  EXPECT_EQ(g.con.scalar_int("PRAGMA temp_store"), temp_store);
  EXPECT_NE(temp_store, MERGE_TEMP_STORE);
  const auto kept = *get_edge(g.con, owner, keeper, "interested_in");
  EXPECT_EQ(kept.evidence(), (ordered_json{"messages:1", "messages:2"}));
  EXPECT_FALSE(get_edge(g.con, keeper, keeper, "related_to"));
  // The old edge is retired without a replacement, since its moved form would run from the keeper
  // to itself.
  EXPECT_EQ(get_edge(g.con, dup, keeper, "related_to")->status, "superseded");

  // Tonight's projection attaches to the node merged last night.
  add_edge(g.con, g.clock, friend_node, dup, "interested_in");
  // With no groups there is nothing to supersede, and the result counts nodes, not edges, so it is
  // 0 although an edge moves.
  EXPECT_EQ(merge_exact(g.con, g.clock, ordered_json::array()), 0);
  EXPECT_EQ(get_edge(g.con, friend_node, keeper, "interested_in")->status, "active");
  EXPECT_EQ(get_edge(g.con, friend_node, dup, "interested_in")->status, "superseded");
  EXPECT_EQ(g.status(dup), "superseded");

  // The owner's review: proposed rows oldest first, then accept or reject once.
  const auto sam1 = g.node("person", "sam1", "Sam"), sam2 = g.node("person", "sam2", "Sam");
  const auto ann1 = g.node("person", "ann1", "Ann"), ann2 = g.node("person", "ann2", "Ann");
  const auto stale = g.node("claim", "claim:gone", "Gone", {"intake_reasoning:424242"});
  run(g.con, ordered_json::object(), g.clock, {}, err);
  const ordered_json pending = pending_proposals(g.con);
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0]["kind"], "merge");
  EXPECT_EQ(pending[0]["keep"], (ordered_json{{"id", sam1}, {"type", "person"}, {"label", "Sam"}}));
  EXPECT_EQ(pending[0]["drop"]["id"], sam2);
  EXPECT_EQ(pending[2]["node"]["id"], stale);
  // A stale row names its one claim under "node"; "keep" and "drop" belong to merges.
  EXPECT_FALSE(pending[2].contains("keep"));

  // Accepting only marks the row. The nodes stay as they are until apply_accepted runs, which
  // leaves time for one of them to change in between.
  for (const auto& p : pending) ASSERT_TRUE(decide(g.con, g.clock, p["id"].get<std::int64_t>(), true));
  EXPECT_FALSE(decide(g.con, g.clock, pending[0]["id"].get<std::int64_t>(), false));   // no longer proposed
  EXPECT_FALSE(decide(g.con, g.clock, 9999, true));
  // Meanwhile the second Ann left by other means: its merge changes nothing.
  set_node_status(g.con, g.clock, ann2, "superseded");
  // Ann's row is counted too. It is marked applied although nothing was left to merge, so it does
  // not come up again on later nights.
  EXPECT_EQ(apply_accepted(g.con, g.clock), 3);
  EXPECT_EQ(g.merged_into(sam2), sam1);
  EXPECT_EQ(g.status(sam2), "superseded");
  // Superseded by the status change alone, so no keeper was recorded; applying the proposal must
  // not add one afterwards.
  EXPECT_EQ(g.merged_into(ann2), std::nullopt);
  EXPECT_EQ(g.status(ann1), "active");
  EXPECT_EQ(g.status(stale), "superseded");
  // A stale claim has no keeper to point to, so this property records why it was superseded.
  EXPECT_EQ(get_node(g.con, stale)->props()["tidy"], "stale");
  EXPECT_EQ(g.proposals("status = 'applied' AND decided_at IS NOT NULL"), 3);
  // Applied rows are no longer accepted ones, so a repeated call finds no work.
  EXPECT_EQ(apply_accepted(g.con, g.clock), 0);
}

}  // namespace
}  // namespace kavio::graph::tidy_night

namespace kavio::graph::tidy_night {
namespace {

// Wraps the model's text as one scripted chat reply. The content is itself JSON held in a string,
// so it is parsed a second time after the reply around it.
nlohmann::ordered_json chat_answer(const std::string& content) {
  return {{"json",
           {{"model", "small-m"},
            {"message", {{"role", "assistant"}, {"content", content}}},
            {"done", true},
            {"prompt_eval_count", 30},
            {"eval_count", 7}}}};
}

// The night's model step through the structured local call, against the
// fake model server: one request a batch, local only, its answer proposed.
TEST(graph_tidy, TheLocalModelIsAskedThroughTheStructuredCall) {
  kavio::testing::peers::FakeModelServer engine;
  Tidy g;
  // The labels normalise to "dentist on friday" and "dentist friday": alike but not equal, so the
  // pair depends on the near comparison.
  const auto a = g.node("note", "n:1", "Dentist on Friday");
  const auto b = g.node("note", "n:2", "dentist friday!");
  // Must be scripted before the night runs. The reply names the newer note as the keeper on
  // purpose, so that finding `a` in keep_id below shows the order is decided by age.
  engine.script("/api/chat", nlohmann::ordered_json::array({chat_answer(
                                 "{\"merges\": [{\"keep\": " + std::to_string(b) + ", \"drop\": " + std::to_string(a) +
                                 ", \"same\": true, \"reason\": \"one appointment\"}]}")}));
  const nlohmann::ordered_json cfg = {
      {"local_model", {{"provider", "ollama"}, {"name", "small-m"}, {"base_url", engine.base_url()}}}};
  std::ostringstream err;
  // The empty Model selects the built-in structured call, which reaches the fake server through
  // the base_url in the config.
  const auto r = run(g.con, cfg, g.clock, {}, err);
  EXPECT_EQ(r["model_skipped"], false);
  EXPECT_EQ(r["near_proposed"], 1) << err.str();
  ASSERT_EQ(engine.requests().size(), 1u);
  const auto body = nlohmann::ordered_json::parse(engine.requests()[0].body);
  EXPECT_NE(body.dump().find("Dentist on Friday"), std::string::npos);
  const auto row = *g.con.query_one("SELECT keep_id, drop_id, reason FROM graph_tidy_proposals");
  EXPECT_EQ(row.get_int("keep_id"), a);   // the older, whatever the model said
  EXPECT_EQ(row.get_text("reason"), "one appointment");
  // The call also leaves a row in llm_calls, filed under its own purpose.
  EXPECT_EQ(*g.con.scalar_text("SELECT purpose FROM llm_calls ORDER BY id DESC LIMIT 1"), "graph-tidy");

  // An engine that fails costs the batch only, and says which kind of failure.
  engine.script("/api/chat", nlohmann::ordered_json::array({{{"status", 500}, {"body", "down"}}}));
  // Shares no word with the dentist notes, so this adds exactly one near pair to the one already
  // there.
  g.node("note", "n:3", "Call the plumber today");
  g.node("note", "n:4", "call plumber today");
  std::ostringstream failed;
  // The failure stays inside the model step: run returns its counts as usual instead of throwing.
  EXPECT_EQ(run(g.con, cfg, g.clock, {}, failed)["near_proposed"], 0);
  // Both pairs ride in one batch: the one proposed last night is asked again and inserts nothing.
  EXPECT_EQ(failed.str(), "quendo: graph tidy model failed for 2 pair(s): HttpStatusError\n");
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_tidy_proposals"), 1);
}

}  // namespace
}  // namespace kavio::graph::tidy_night
