/*
 * Exercises the projection that turns processed Signal messages into source nodes keyed by
 * message_work and the message id, and the is_current check that tells whether such a node still
 * matches its inputs. road seeds a message with its reading, decision, thread node and receipt,
 * run projects what is stored, and candidate looks the node up. The tests then vary the inputs and
 * check that a node is missing, unchanged or stale. Seeding has to come before run, because the
 * checks read what run left in the database.
 */
#include "engagement/message_work_candidates.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engagement/engagement.hpp"
#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "modules/scope.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/testing.hpp"

namespace kavio::message_work_candidates {
namespace {

using json = nlohmann::ordered_json;

// Starts from a fresh database copy, a fixed clock and an empty configuration; a test reassigns
// cfg to bring in a lookback window.
class engagement_message_work : public ::testing::Test {
 protected:
  void SetUp() override { con = store::Db::open(store::testing::fresh_db_copy(dir.path())); }

  // The defaults describe a message that qualifies, so a test overrides just the field it is
  // about.
  struct Setup {
    std::string decision = "no_actionable_content";
    std::string hint = "act";
    std::string disposition = "quiet_work";   // "" records no receipt
    bool thread = true;
    std::string ts = "2026-06-01T10:00:00Z";
  };

  // A processed Signal message with its reading, decision and receipt.
  std::int64_t road(const Setup& s) {
    // The counter gives each message its own chat and record id, so several calls in one test do
    // not share a thread node.
    const std::string chat = "chat-" + std::to_string(++seq);
    con.exec("INSERT INTO messages (source, source_record_id, chat_id, sender_raw, sender_alias, ts, body, processed)"
             " VALUES ('signal', ?, ?, '+15550100', '[[Contact1]]', ?, 'Can you send the form?', 1)",
             {"r" + std::to_string(seq), chat, s.ts});
    con.commit();
    const std::int64_t id = con.last_insert_rowid();
    const std::string ref = "message:" + std::to_string(id);
    con.exec("INSERT INTO intake_reasoning (source_ref, source, summary, interpretation, decision_hint, confidence)"
             " VALUES (?, 'signal', 'Asks for the form', 'A request', ?, 0.8)",
             {ref, s.hint});
    reading_id = con.last_insert_rowid();
    // Setup.decision is stored as action_type; the decision column holds 'ignore' for each seeded
    // message.
    con.exec("INSERT INTO intake_decisions (source_ref, source, decision, action_type) VALUES (?, 'signal', 'ignore', ?)",
             {ref, s.decision});
    con.commit();
    // Without a thread, thread_id keeps its earlier value, so it may be read only after a call
    // that made the node.
    if (s.thread) thread_id = graph::upsert_node(con, clock, "thread", "thread:signal:" + chat, json::object());
    if (!s.disposition.empty()) {
      json e = {{"classification", "personal"}, {"disposition", s.disposition}, {"benefit_kind", "practical"},
                {"standing_duty", ""},          {"benefit", "Sends the form"},   {"decision", "Send it"},
                {"missing_fact", ""},           {"watch_for", ""},               {"outcome_improvable", true},
                {"worth_cost", true},           {"owner_input_needed", false},   {"confidence", 0.9},
                {"evidence_refs", {ref}}};
      // The receipt is made from the row as stored now. A later edit of the body leaves the
      // receipt behind the message, which the staleness test uses.
      const auto msg = con.query_one("SELECT * FROM messages WHERE id = ?", {id});
      engagement::record_message(con, cfg, clock, *msg, e);
    }
    return id;
  }
  std::optional<graph::Node> candidate(std::int64_t id) {
    return graph::get_node_by_key(con, "source", "message_work:" + std::to_string(id));
  }
  void run() {
    graph::project::Tally t;
    project(con, cfg, clock, t);
  }

  kavio::util::testing::TempDir dir;
  // Declared after dir, so the connection is destroyed before the directory that holds its file.
  store::Db con;
  util::FixedClock clock{*util::parse_iso_utc("2026-06-02T09:00:00Z")};
  json cfg = json::object();
  int seq = 0;
  std::int64_t reading_id = 0, thread_id = 0;
};

TEST_F(engagement_message_work, CurrentReadingBecomesACandidate) {
  const std::int64_t id = road({});
  run();
  const auto node = candidate(id);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->label, "Message requiring consideration");
  const json props = node->props();
  EXPECT_EQ(props["source"], "signal");
  EXPECT_EQ(props["source_ref"], "message:" + std::to_string(id));
  EXPECT_EQ(props["decision_hint"], "act");
  EXPECT_EQ(props["eligible_modules"], json(modules::scope::modules_reading(con, {"signal"})));
  EXPECT_FALSE(props["eligible_modules"].empty());
  // Arrays compare in order: the message reference comes first, then the reading.
  EXPECT_EQ(node->evidence(), json::array({"message:" + std::to_string(id), "intake_reasoning:" + std::to_string(reading_id)}));
  EXPECT_EQ(node->valid_from, "2026-06-01T10:00:00Z");
  const auto edge = graph::get_edge(con, node->id, thread_id, "observed_in");
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->evidence(), json::array({"message:" + std::to_string(id)}));
  EXPECT_TRUE(is_current(con, cfg, clock, node->id));
  // A second run over unchanged inputs must leave the node's change row as it was, both time and
  // revision.
  const auto before = con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {node->id});
  run();
  const auto after = con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {node->id});
  EXPECT_EQ(before->get_text("at"), after->get_text("at"));
  EXPECT_EQ(before->get_int("revision"), after->get_int("revision"));
}

// Each case spoils one field of a qualifying setup. The cases share one database, so messages of
// earlier cases are still there on later runs; the lookup by id keeps the results apart.
TEST_F(engagement_message_work, ReadingsThatDoNotQualify) {
  struct Case {
    const char* name;
    Setup setup;
  };
  Setup remember;
  remember.decision = "remember_thread_context";
  Setup no_receipt;
  no_receipt.disposition = "";
  Setup leave_alone;
  leave_alone.disposition = "leave_alone";
  Setup no_thread;
  no_thread.thread = false;
  Setup ignore_hint;
  ignore_hint.hint = "ignore";
  for (const Case& c : std::vector<Case>{{"remember decision", remember},
                                         {"no receipt", no_receipt},
                                         {"leave_alone receipt", leave_alone},
                                         {"no thread node", no_thread},
                                         {"hint ignore", ignore_hint}}) {
    const std::int64_t id = road(c.setup);
    run();
    EXPECT_FALSE(candidate(id)) << c.name;
  }
}

TEST_F(engagement_message_work, ProcessingWindow) {
  Setup old;
  old.ts = "2026-05-30T08:00:00Z";   // 73 hours before the clock
  const std::int64_t id = road(old);
  cfg = json{{"processing", {{"lookback_hours", 72}}}};
  run();
  EXPECT_FALSE(candidate(id));
  // The same message gets its node once the 72-hour limit is gone, which shows that the window
  // alone held it back.
  cfg = json::object();
  run();
  ASSERT_TRUE(candidate(id));
  // is_current applies the window too: the node exists, yet at 73 hours it no longer counts as
  // current, without another run.
  cfg = json{{"processing", {{"lookback_hours", 72}}}};
  EXPECT_FALSE(is_current(con, cfg, clock, candidate(id)->id));
}

TEST_F(engagement_message_work, CandidateGoesStaleUntilReprojected) {
  const std::int64_t id = road({});
  run();
  // The id is taken once and reused after later runs, so the test also requires that projecting
  // again updates the same node instead of making a new one.
  const std::int64_t node = candidate(id)->id;
  ASSERT_TRUE(is_current(con, cfg, clock, node));
  // A reading edited in place.
  con.exec("UPDATE intake_reasoning SET summary = 'Asks for the signed form' WHERE id = ?", {reading_id});
  con.commit();
  EXPECT_FALSE(is_current(con, cfg, clock, node));
  run();
  EXPECT_TRUE(is_current(con, cfg, clock, node));
  // No module covers the source any more.
  const auto modules = modules::scope::modules_reading(con, {"signal"});
  // The list was read before the loop, so switching modules off does not disturb the iteration.
  for (const auto& m : modules) modules::scope::set_source(con, clock, m, "signal", false);
  EXPECT_FALSE(is_current(con, cfg, clock, node));
  // One module back: the stored list differs until the next projection.
  modules::scope::set_source(con, clock, modules.front(), "signal", true);
  // This needs at least two modules that read signal; with one, the restored list would equal the
  // stored one.
  EXPECT_FALSE(is_current(con, cfg, clock, node));
  run();
  EXPECT_TRUE(is_current(con, cfg, clock, node));
  // A receipt whose marker no longer matches.
  con.exec("UPDATE messages SET body = 'Can you send both forms?' WHERE id = ?", {id});
  con.commit();
  EXPECT_FALSE(is_current(con, cfg, clock, node));
  // An id that belongs to no node is simply not current.
  EXPECT_FALSE(is_current(con, cfg, clock, node + 1000));
}

}  // namespace
}  // namespace kavio::message_work_candidates
