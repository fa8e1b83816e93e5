// The commitment stages inside a real `run ingest` pass.
#include <sstream>

#include "commitments/commands.hpp"
#include "commitments/testing/commitments_testing.hpp"
#include "commitments/obligations.hpp"
#include "engagement/engagement.hpp"
#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "jobs/ingest_job.hpp"

namespace kavio::commitments {
namespace {

using nlohmann::ordered_json;
using testing::at;
using testing::CommitmentsTest;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Runs whole ingest passes over the fixture's database and checks what the commitment stages leave
// in it. A test seeds rows, sets the clock, calls run() and then reads tables or graph nodes back
// through the same connection. run() hands back the captured stderr, because a failed stage is
// looked for there as text. Further passes over the same data show that the stages do not repeat
// or rewrite earlier results.
class IngestStages : public CommitmentsTest {
 protected:
  const ordered_json cfg{{"timezone", "Europe/London"}, {"quiet_hours", ordered_json::array({"07:00", "07:00"})}};
  std::string run() {
    // The stages are built anew on each call, so a test moves time by assigning clock before it
    // calls run().
    const auto stages = jobs::ingest_stages(cfg, clock);
    CaptureStdout();
    CaptureStderr();
    jobs::run_ingest_job(con, stages, [](const jobs::StagedOutcome&) {});
    // The stdout text is dropped, but the capture must still be ended: GoogleTest allows one open
    // capture per stream, and the next run() starts another.
    GetCapturedStdout();
    return GetCapturedStderr();
  }
  // Dereferences without a check, so the query has to yield a value; COUNT(*) does so even when no
  // row matches.
  std::int64_t count(const char* sql) { return *con.scalar_int(sql); }
};

TEST_F(IngestStages, DeadlineCrossesOnceAndLedgerSweeps) {
  std::ostringstream out, err;
  clock = util::FixedClock(at("2026-03-20T09:00:00Z"));
  ASSERT_EQ(commands::promise_add(con, cfg, clock, "return the drill", "Sam", "2026-03-29", out, err), 0);
  // This candidate's due time passes before the first ingest run, yet it must add no crossing,
  // since only obligation 1 is expected to have any.
  const auto unconfirmed = candidate("water plants", "[]", "message", 0.6, 0, "x", "2026-03-25T10:00:00Z", "explicit_date");
  obligations::sync_from_promises(con, clock);

  // The promise names a day, not a time, so it falls due when 29 March ends in London. Summer time
  // begins that morning, which puts local midnight at 23:00 UTC, exactly the instant set here.
  clock = util::FixedClock(at("2026-03-29T23:00:00Z"));
  const std::string errors = run();
  EXPECT_EQ(errors.find("obligation-deadlines' failed"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("ledger' failed"), std::string::npos) << errors;
  EXPECT_EQ(count("SELECT COUNT(*) FROM obligation_deadline_crossings"), 1);
  EXPECT_EQ(*con.scalar_text("SELECT tau FROM obligation_deadline_crossings"), "2026-03-29T23:00:00Z");
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_changes WHERE reason = 'obligation_deadline_crossed'"), 1);
  // Local time is already 00:00 on 30 March, so tomorrow is the 31st, although the UTC date is
  // still the 29th.
  EXPECT_EQ(count("SELECT COUNT(*) FROM unresolved WHERE kind = 'tomorrow_unwritten' AND key = 'tomorrow:2026-03-31' "
                  "AND resolved_at IS NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM unresolved WHERE kind = 'decay' AND key = 'promise:1'"), 1);

  run();
  // The clock has not moved and the deadline is still past, so this shows that a recorded crossing
  // is not recorded again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM obligation_deadline_crossings"), 1);

  // The promise is moved; the graph stage brings its obligation in step before the deadlines stage.
  con.exec("UPDATE promises SET due_by = '2026-04-01T10:00:00Z' WHERE id = 1");
  con.commit();
  // The clock equals the new due time to the second, so a deadline counts as crossed at its
  // instant and not only after it.
  clock = util::FixedClock(at("2026-04-01T10:00:00Z"));
  run();
  // The moved deadline adds a second row beside the first, which stays.
  EXPECT_EQ(count("SELECT COUNT(*) FROM obligation_deadline_crossings"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM obligation_deadline_crossings WHERE obligation_id != 1"), 0);
  (void)unconfirmed;
}


TEST_F(IngestStages, CurrentMessageReadingBecomesAMessageWorkCandidate) {
  clock = util::FixedClock(at("2025-07-08T14:00:00Z"));
  // Stores a message with its intake reading and decision, then records an engagement judgement
  // against the message row as it stands at that moment. Returns the message id and the reading
  // id.
  auto read = [&](const std::string& body) {
    const std::int64_t id = message(body);
    const std::string ref = "message:" + std::to_string(id);
    con.exec("INSERT INTO intake_reasoning (source_ref, source, summary, interpretation, decision_hint, confidence)"
             " VALUES (?, 'signal', 'Asks for the form', 'A request', 'act', 0.8)",
             {ref});
    const std::int64_t reading = con.last_insert_rowid();
    // The decision is a resolved ignore, yet the first message still becomes a candidate, so this
    // row alone does not hold it back.
    con.exec("INSERT INTO intake_decisions (source_ref, source, decision, action_type, resolved)"
             " VALUES (?, 'signal', 'ignore', 'no_actionable_content', 1)",
             {ref});
    con.commit();
    const ordered_json e = {{"classification", "personal"}, {"disposition", "quiet_work"}, {"benefit_kind", "practical"},
                            {"standing_duty", ""}, {"benefit", "Sends the form"}, {"decision", "Send it"},
                            {"missing_fact", ""}, {"watch_for", ""}, {"outcome_improvable", true},
                            {"worth_cost", true}, {"owner_input_needed", false}, {"confidence", 0.9},
                            {"evidence_refs", {ref}}};
    engagement::record_message(con, cfg, clock, *con.query_one("SELECT * FROM messages WHERE id = ?", {id}), e);
    return std::pair{id, reading};
  };
  const auto [id, reading] = read("Can you send the form?");
  const auto [stale, stale_reading] = read("Can you call me?");
  // The body and revision change after the judgement was recorded, so that judgement describes
  // text the message no longer has. No candidate node may come from it.
  con.exec("UPDATE messages SET body = 'Call me tomorrow', source_revision = 2 WHERE id = ?", {stale});
  con.commit();
  (void)stale_reading;

  const std::string errors = run();
  EXPECT_EQ(errors.find("failed"), std::string::npos) << errors;
  const auto node = graph::get_node_by_key(con, "source", "message_work:" + std::to_string(id));
  ASSERT_TRUE(node);
  EXPECT_EQ(node->label, "Message requiring consideration");
  const ordered_json props = node->props();
  EXPECT_EQ(props["source"], "signal");
  EXPECT_EQ(props["decision_hint"], "act");
  EXPECT_EQ(props["source_revision"], 1);
  EXPECT_EQ(props["eligible_modules"].size(), 7u) << props.dump();
  // Arrays compare in order, so the message reference has to come before the reading.
  EXPECT_EQ(node->evidence(), ordered_json::array({"message:" + std::to_string(id), "intake_reasoning:" + std::to_string(reading)}));
  const auto thread = graph::get_node_by_key(con, "thread", "thread:signal:+44 7700 900 4567");
  ASSERT_TRUE(thread);
  EXPECT_TRUE(graph::get_edge(con, node->id, thread->id, "observed_in"));
  EXPECT_FALSE(graph::get_node_by_key(con, "source", "message_work:" + std::to_string(stale)));

  const auto before = con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {node->id});
  ASSERT_TRUE(before);
  run();
  const auto after = con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {node->id});
  // The clock stands still between the two passes, so an equal time proves little alone; the equal
  // revision is the stronger sign that the feed row was left untouched.
  EXPECT_EQ(after->get_text("at"), before->get_text("at"));
  EXPECT_EQ(after->get_int("revision"), before->get_int("revision"));
}

}  // namespace
}  // namespace kavio::commitments
