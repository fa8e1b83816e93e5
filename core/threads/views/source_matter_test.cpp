// Source matter over a real database: the anchors, the message checks and
// the message matter node; the reads of the rooms above are callables.
#include "threads/views/source_matter.hpp"

#include <gtest/gtest.h>

#include "graph/nodes.hpp"
#include "graph/testing/graph_testing.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"

namespace source_matter_test {

namespace sm = kavio::threads::source_matter;
using kavio::graph::testing::GraphDb;
using nlohmann::ordered_json;

// Gives each test its own database, a clock that starts at 09:00 UTC on 1 March 2025, and a
// 72-hour window. Counting back from that start lands on 26 February, so messages of 1 March are
// inside the window and one of 20 February is outside.
class SourceMatter : public ::testing::Test {
 protected:
  // Returns the new message's row id. The messages share chat, sender and body and differ in time,
  // source and record id, so a test that tells them apart does it by those or by the id.
  std::int64_t message(const std::string& ts, const std::string& source = "whatsapp") {
    db.con.exec("INSERT INTO messages(source, source_record_id, chat_id, sender_raw, sender_alias, ts, body, "
                "conversation_kind) VALUES (?, ?, 'chat-1', '+15550100', 'Sam', ?, 'Can you bring the drill?', 'direct')",
                {source, "r" + std::to_string(++seq), ts});
    db.con.commit();
    return db.con.last_insert_rowid();
  }
  std::int64_t node(const std::string& type, const std::string& key) {
    kavio::graph::Fields f;
    f.label = key;
    // 0.55 differs from the 0.7 default, so a matter node with 0.55 must have taken it from its
    // source node.
    f.confidence = 0.55;
    return kavio::graph::upsert_node(db.con, db.clock, type, key, ordered_json::object(), f);
  }
  static ordered_json cites(const std::vector<std::string>& refs) { return {{"evidence_refs", refs}}; }
  // The default placement is present but names neither thread nor module. It passes the placement
  // check and accepts any module that reads the source, unlike nullopt, which is refused.
  std::int64_t resolve(std::int64_t source, const std::vector<std::string>& evidence, const ordered_json& engagement,
                       const std::vector<std::string>& context,
                       const std::optional<sm::Placement>& placement = sm::Placement{}) {
    return sm::resolve(db.con, cfg, db.clock, source, evidence, engagement, context, placement, reads);
  }
  // The code of the failure, or "" when it resolved.
  std::string failure(std::int64_t source, const std::vector<std::string>& evidence, const ordered_json& engagement,
                      const std::vector<std::string>& context,
                      const std::optional<sm::Placement>& placement = sm::Placement{}) {
    // Only MissingMatter becomes a code; another exception escapes and fails the test instead of
    // passing as a wrong code.
    try {
      resolve(source, evidence, engagement, context, placement);
      return "";
    } catch (const sm::MissingMatter& e) {
      return e.what();
    }
  }

  GraphDb db;
  const ordered_json cfg{{"timezone", "UTC"}, {"processing", {{"lookback_hours", 72}}}};
  // The callable below reads this member at each call, so a test can switch the answer between two
  // resolves.
  bool work_current = false;
  // The marker follows the revision, so raising source_revision from 1 to 2 changes the
  // fingerprint from marker-1 to marker-2 as well.
  sm::Reads reads{[this](kavio::store::Db&, const ordered_json&, const kavio::util::Clock&, std::int64_t) {
                    return work_current;
                  },
                  [](const kavio::store::Row& msg) { return "marker-" + std::to_string(msg.get_int("source_revision")); }};
  int seq = 0;
};

// None of these calls cites a message, so they succeed only because an anchor is found first. With
// both an obligation as source and a thread in the placement, the thread wins.
TEST_F(SourceMatter, AMatterNodeResolvesToItselfOrToTheThreadItWasAttachedTo) {
  const auto obligation = node("obligation", "obligation:7");
  const auto thread = node("event", "event:9");
  EXPECT_EQ(resolve(obligation, {}, ordered_json::object(), {}), obligation);
  EXPECT_EQ(resolve(obligation, {}, ordered_json::object(), {}, sm::Placement{thread, "work"}), thread);
  // A person whose evidence names a commitment node belongs to it.
  const auto person = node("person", "sam");
  EXPECT_EQ(resolve(person, {"graph_node:" + std::to_string(obligation)}, ordered_json::object(), {}), obligation);
}

TEST_F(SourceMatter, EveryFailureHasItsCodeAndWritesNothing) {
  const auto person = node("person", "sam");
  const auto m5 = message("2025-03-01T08:00:00Z");
  const auto m6 = message("2025-03-01T08:10:00Z");
  const auto old = message("2025-02-20T08:00:00Z");
  const auto mail = message("2025-03-01T08:20:00Z", "mail");
  const auto sig = message("2025-03-01T08:30:00Z", "signal");
  // Only mail gets a permission row here; the other sources have none and so count as permitted.
  db.con.exec("INSERT INTO source_permissions(source, collect, derive, proactive) VALUES ('mail', 1, 1, 0)");
  // Leaving work as the sole enabled module, and then turning signal off for it, gives signal no
  // reader. Messages from whatsapp are still read by work, as the last check of this test needs.
  db.con.exec("UPDATE advocate_modules SET enabled = 0 WHERE id != 'work'");
  db.con.exec("INSERT INTO module_sources(module, source, enabled, changed_at) VALUES ('work', 'signal', 0, 'x')");
  db.con.commit();
  auto r = [](std::int64_t id, const char* kind = "message:") { return kind + std::to_string(id); };
  // One failing call: the refs in evidence, those cited by the engagement and those in the context
  // are kept apart, because the code thrown depends on which list a ref is missing from.
  struct Case {
    std::string name;
    std::int64_t source;
    std::vector<std::string> evidence, cited, context;
    std::optional<sm::Placement> placement;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"an empty source record", 999999, {}, {}, {}, sm::Placement{}, sm::MISSING_ANCHOR},
      {"two different messages", person, {}, {r(m5), r(m6)}, {r(m5), r(m6)}, sm::Placement{}, sm::AMBIGUOUS},
      {"no message at all", person, {}, {"graph_node:1"}, {r(m5)}, sm::Placement{}, sm::AMBIGUOUS},
      {"in the evidence, not in the context", person, {r(m6)}, {r(m6)}, {r(m5)}, sm::Placement{}, sm::UNSUPPLIED},
      {"cited but never offered", person, {}, {r(m5)}, {}, sm::Placement{}, sm::UNSUPPLIED},
      {"older than the window", person, {}, {r(old)}, {r(old)}, sm::Placement{}, sm::UNAVAILABLE},
      {"a permission off", person, {}, {r(mail)}, {r(mail)}, sm::Placement{}, sm::UNAVAILABLE},
      {"a source no module reads", person, {}, {r(sig)}, {r(sig)}, sm::Placement{}, sm::UNAVAILABLE},
      {"a module that does not read it", person, {}, {r(m5)}, {r(m5)}, sm::Placement{std::nullopt, "family"},
       sm::UNAVAILABLE},
      {"no placement", person, {}, {r(m5)}, {r(m5)}, std::nullopt, sm::UNAVAILABLE},
      {"a message that is gone", person, {}, {r(424242)}, {r(424242)}, sm::Placement{}, sm::UNAVAILABLE},
  };
  // Counted after the setup nodes exist, so a difference can only come from the failing calls.
  const auto before = db.count("SELECT COUNT(*) FROM graph_nodes");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(c.source, c.evidence, cites(c.cited), c.context, c.placement), c.code);
  }
  // This must stay ahead of the successful resolve below, which does write a node.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM graph_nodes"), before);
  // Both spellings of one supplied message are one citation.
  EXPECT_EQ(failure(person, {}, cites({r(m5), r(m5, "messages:")}), {r(m5), r(m5, "messages:")},
                    sm::Placement{std::nullopt, "work"}),
            "");
}

// Follows one message through its states: first resolve, repeat without change, new revision, and
// a work node that is current and then is not. The id stays the same as long as the matter node is
// the answer, because its key holds only the message id.
TEST_F(SourceMatter, OneCitedMessageGetsItsMatterNodeOnceAndANewRevisionRefreshesIt) {
  const auto thread = node("thread", "thread:whatsapp:chat-1");
  const auto m = message("2025-03-01T08:00:00Z");
  const std::string ref = "message:" + std::to_string(m);
  // Taken after the thread node is made, so whatever the setup put in the feed is already counted.
  const auto feed = db.count("SELECT COUNT(*) FROM graph_changes");
  const auto id = resolve(thread, {ref}, cites({ref}), {ref});
  const auto n = kavio::graph::get_node(db.con, id);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->type, "source");
  EXPECT_EQ(n->node_key, "source_matter:message:" + std::to_string(m));
  EXPECT_EQ(n->label, "A matter from a message");
  EXPECT_EQ(n->props(), (ordered_json{{"source", "whatsapp"}, {"source_ref", ref}, {"source_revision", 1},
                                      {"source_fingerprint", "marker-1"}}));
  EXPECT_DOUBLE_EQ(n->confidence, 0.55);
  EXPECT_EQ(n->evidence(), ordered_json::array({"messages:" + std::to_string(m)}));
  EXPECT_EQ(n->valid_from, "2025-03-01T08:00:00Z");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM graph_changes"), feed);   // evidence, never a stimulus

  // With the clock moved on, a needless rewrite would show as a later updated_at.
  db.clock.advance({.minutes = 5});
  EXPECT_EQ(resolve(thread, {ref}, cites({ref}), {ref}), id);
  EXPECT_EQ(kavio::graph::get_node(db.con, id)->updated_at, n->updated_at);
  db.con.exec("UPDATE messages SET source_revision = 2 WHERE id = ?", {m});
  db.con.commit();
  EXPECT_EQ(resolve(thread, {ref}, cites({ref}), {ref}), id);
  EXPECT_EQ(kavio::graph::get_node(db.con, id)->props()["source_revision"], 2);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM graph_changes"), feed);

  // A current message work candidate of the message is the matter itself.
  const auto work = node("source", "message_work:" + std::to_string(m));
  // The work node exists in both of the next calls; only this flag decides whether it is taken
  // before the matter node.
  work_current = true;
  EXPECT_EQ(resolve(thread, {ref}, cites({ref}), {ref}), work);
  work_current = false;
  EXPECT_EQ(resolve(thread, {ref}, cites({ref}), {ref}), id);
}

// Two cases on the same person differ only in their evidence: one names a message that was never
// stored, the other an obligation node. Only the first may be moved.
TEST_F(SourceMatter, AWaitingCaseThatNoLongerAnchorsHasItsQuestionWithdrawn) {
  const auto person = node("person", "sam");
  const auto obligation = node("obligation", "obligation:3");
  // Builds a case with its gap and its open question. The case goes in as pending first, because
  // the gap's key and the question's gate are made from its id; the update then links the gap and
  // sets waiting_owner.
  auto waiting = [&](const ordered_json& evidence, std::optional<std::int64_t> action = std::nullopt) {
    db.con.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason,"
                " judgment, rationale, operation, state, evidence) VALUES ('x', 'x', ?, ?, 'node_new', 'Ask about the"
                " drill', 'r', 'ask', 'pending', ?)",
                {person, "at" + std::to_string(++seq), evidence.dump()});
    const auto id = db.con.last_insert_rowid();
    db.con.exec("INSERT INTO gaps(kind, key, title, salience, opened_at, changed_at) VALUES ('graph.consequence', ?, "
                "'t', 0.5, 'x', 'x')",
                {"k" + std::to_string(id)});
    const auto gap = db.con.last_insert_rowid();
    db.con.exec("UPDATE responsibilities SET state = 'waiting_owner', gap_id = ?, action_id = ? WHERE id = ?",
                {gap, action, id});
    db.con.exec("INSERT INTO inbox_questions(gate_kind, gate_id, question, question_key, choices, default_reading, stage,"
                " created_at) VALUES ('responsibility', ?, 'Bring the drill?', ?, '[\"Yes\",\"No\"]', 'Not yet', 'open',"
                " 'x')",
                {id, "q" + std::to_string(id)});
    db.con.commit();
    return id;
  };
  const auto lost = waiting(ordered_json::array({"message:1"}));
  const auto anchored = waiting(ordered_json::array({"graph_node:" + std::to_string(obligation)}));
  // One minute after the 09:00 start gives the 09:01:00Z expected in withdrawn_at, which shows
  // that the time comes from the clock passed in.
  db.clock.advance({.minutes = 1});
  sm::withdraw_invisible_questions(db.con, db.clock, person);

  const auto q = db.con.query_one("SELECT stage, withdrawn_at, withdraw_reason FROM inbox_questions WHERE gate_id = ?",
                                  {lost});
  EXPECT_EQ(q->get_text("stage"), "withdrawn");
  EXPECT_EQ(q->get_text("withdraw_reason"), "missing_matter_anchor");
  EXPECT_EQ(q->get_text("withdrawn_at"), "2025-03-01T09:01:00Z");
  const auto c = *kavio::responsibility::get(db.con, lost);
  EXPECT_EQ(c["state"], "waiting_evidence");
  EXPECT_EQ(c["result"], (ordered_json{{"reason", "missing_matter_anchor"}}));
  EXPECT_TRUE(c["next_wakeup"].is_null());
  EXPECT_EQ(db.con.scalar_text("SELECT close_reason FROM gaps WHERE id = ?", {c["gap_id"].get<std::int64_t>()}), "superseded");

  EXPECT_EQ((*kavio::responsibility::get(db.con, anchored))["state"], "waiting_owner");
  EXPECT_EQ(db.con.scalar_text("SELECT stage FROM inbox_questions WHERE gate_id = ?", {anchored}), "open");
  // Each moved case opens its own transaction, and none may be left open on the caller's
  // connection.
  EXPECT_FALSE(db.con.in_transaction());
}

}  // namespace source_matter_test
