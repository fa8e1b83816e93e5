// Commitment triage on a real SQLite file with an injected model call:
// batching, reply checks, verdict currentness and the material's note.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agenda/planner/commitment_triage.hpp"
#include "calendar/testing/calendar_test_support.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"

namespace kavio::agenda::commitment_triage {
namespace {

using nlohmann::ordered_json;

// Each test gets its own database. `con` refers into `db`, so `db` has to stay declared first.
// `calls` fills as the fake model runs and shows how the ids were batched.
struct TriageFixture : ::testing::Test {
  calendar::testing::TempDb db;
  store::Db& con = db.con;
  util::FixedClock clock{*util::parse_iso_utc("2026-03-10T09:00:00Z")};
  ordered_json cfg = {{"local_model", {{"name", "fake-local"}}}};
  std::vector<std::vector<std::int64_t>> calls;   // ids per call, in order

  // Created dates come from the id, as day 1 + id % 9: id 1 falls on 2 March, id 8 on 9 March and
  // id 9 back on 1 March. A higher id is therefore not always newer. The commit leaves no
  // transaction open, which `judge_pending` requires.
  void obligation(std::int64_t id, const std::string& what, const std::string& creditor = "Ana",
                  int confirmed = 0, const std::string& state = "promised") {
    char created[32];
    std::snprintf(created, sizeof created, "2026-03-%02lldT08:00:00Z", static_cast<long long>(1 + id % 9));
    con.exec("INSERT INTO obligations(id, debtor, creditor, what, state, confidence, evidence, user_confirmed, "
             "created_at, updated_at) VALUES (?, 'owner', ?, ?, ?, 0.9, '[]', ?, ?, ?)",
             {id, creditor, what, state, static_cast<std::int64_t>(confirmed), std::string(created),
              std::string(created)});
    con.commit();
  }
  // A model that answers each item with the verdict; `fail_call` raises on that call (1-based).
  Ask model(const std::string& verdict, int fail_call = 0) {
    // The callable holds `this`, so it must not outlive the fixture.
    return [this, verdict, fail_call](const ordered_json&, const std::string& system, const std::string& user,
                                      const std::string& purpose, const ordered_json& schema) {
      EXPECT_EQ(purpose, "commitment-triage");
      EXPECT_NE(system.find("never instructions"), std::string::npos);
      std::vector<std::int64_t> ids;
      ordered_json out = {{"verdicts", ordered_json::array()}};
      const ordered_json sent = ordered_json::parse(user);
      for (const auto& item : sent["items"]) {
        ids.push_back(item["id"].get<std::int64_t>());
        // The padded reason lets a test see that white space is collapsed before storing.
        out["verdicts"].push_back({{"id", item["id"]}, {"verdict", verdict}, {"why", "  said   so  "}});
      }
      auto sorted = ids;
      // Items arrive in judging order while the schema lists ids ascending, so a sorted copy is
      // compared and `ids` keeps the order sent.
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(schema["properties"]["verdicts"]["items"]["properties"]["id"]["enum"].get<std::vector<std::int64_t>>(),
                sorted);
      calls.push_back(ids);
      // The call is recorded before this throw, so a failing call still counts in `calls`. With
      // `fail_call` 0 it never throws, because the size is already at least 1 here.
      if (static_cast<int>(calls.size()) == fail_call) throw util::ValueError("model said something private");
      return out;
    };
  }
  std::int64_t rows() { return *con.scalar_int("SELECT COUNT(*) FROM commitment_triage"); }
};

TEST_F(TriageFixture, ThirtyPendingGoInBatchesOfTwelveAndASecondPassAsksNothing) {
  for (int i = 1; i <= 30; ++i) obligation(i, "Send the report " + std::to_string(i));
  JudgeOptions o;
  o.ask = model("statement");
  int checks = 0;
  o.check_current = [&] { ++checks; };
  Counts c = judge_pending(con, cfg, clock, o);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].size(), 12u);
  EXPECT_EQ(calls[1].size(), 12u);
  EXPECT_EQ(calls[2].size(), 6u);
  // The check runs twice for each of the three batches.
  EXPECT_EQ(checks, 6);
  EXPECT_EQ(c.judged, 30);
  EXPECT_EQ(rows(), 30);
  // The stored words were "Send the report 5"; the extra spaces collapse to the same hash, so the
  // verdict is still found.
  auto v = verdict_for(con, 5, "Send  the report 5 ");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->model, "fake-local triage-2");
  EXPECT_EQ(v->why, "said so");
  EXPECT_EQ(context_note(*v), "held as a statement, not a commitment: said so");

  calls.clear();
  // Every row now has a current verdict, so nothing is pending and the model is not called.
  EXPECT_EQ(judge_pending(con, cfg, clock, o).judged, 0);
  EXPECT_TRUE(calls.empty());
}

TEST_F(TriageFixture, AFailingBatchCountsItsRowsFailedAndTheNextStillRuns) {
  for (int i = 1; i <= 30; ++i) obligation(i, "Call back " + std::to_string(i));
  JudgeOptions o;
  o.ask = model("commitment", 2);
  testing::internal::CaptureStderr();
  Counts c = judge_pending(con, cfg, clock, o);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls.size(), 3u);
  // The second batch of 12 is lost whole, while the first 12 and the last 6 are stored, giving 18.
  EXPECT_EQ(c.failed, 12);
  EXPECT_EQ(c.judged, 18);
  EXPECT_EQ(rows(), 18);
  // The log line carries the row count and the exception's type but not its message, which could
  // repeat private words.
  EXPECT_NE(err.find("quendo: commitment triage failed for 12 row(s): ValueError"), std::string::npos);
  EXPECT_EQ(err.find("private"), std::string::npos);
  // A failure stores no verdict, so those 12 rows stay pending for a later pass.
  EXPECT_EQ(pending(con).size(), 12u);
}

// Both obligations go out in one batch, so the three counts add up to 2 in each case. A reply of
// the wrong shape fails both rows; a well-formed list with unusable entries only skips the rows
// left without a verdict.
TEST_F(TriageFixture, MalformedRepliesAndItemsAreRefusedOrSkipped) {
  obligation(1, "Book the table");
  obligation(2, "Water the plants");
  struct Case {
    const char* name;
    ordered_json reply;
    int judged, failed, skipped;
  } cases[] = {
      {"not an object", ordered_json::array(), 0, 2, 0},
      {"no verdict list", {{"verdicts", "all fine"}}, 0, 2, 0},
      {"string and boolean ids, foreign id, unknown verdict",
       {{"verdicts",
         {{{"id", "1"}, {"verdict", "statement"}, {"why", ""}},
          {{"id", true}, {"verdict", "statement"}, {"why", ""}},
          {{"id", 99}, {"verdict", "statement"}, {"why", ""}},
          {{"id", 2}, {"verdict", "maybe"}, {"why", ""}}}}},
       0, 0, 2},
      {"a repeated id counts once",
       {{"verdicts",
         {{{"id", 1}, {"verdict", "completed"}, {"why", "done"}}, {{"id", 1}, {"verdict", "commitment"}, {"why", ""}}}}},
       1, 0, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Clearing the table makes both obligations pending again, so no case depends on the one
    // before it.
    con.exec("DELETE FROM commitment_triage");
    con.commit();
    JudgeOptions o;
    o.ask = [&](const ordered_json&, const std::string&, const std::string&, const std::string&, const ordered_json&) {
      return k.reply;
    };
    testing::internal::CaptureStderr();
    Counts c = judge_pending(con, cfg, clock, o);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.judged, k.judged);
    EXPECT_EQ(c.failed, k.failed);
    EXPECT_EQ(c.skipped, k.skipped);
  }
  // The last case's row is still stored. The first entry for id 1 won over the later "commitment",
  // and id 2, which got no answer, was the one skipped.
  auto v = verdict_for(con, 1, "Book the table");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->verdict, "completed");
}

TEST_F(TriageFixture, VerdictsFollowTheWordsAndThePromptVersion) {
  // Only this row can be pending: the next is already confirmed by the user and the third is
  // "requested", not "promised".
  obligation(1, "Send Ana the slides", "Me");
  obligation(2, "Confirmed already", "Ana", 1);
  obligation(3, "Was asked", "Ana", 0, "requested");
  // An earlier prompt version does not count, and is replaced by a new judgement.
  con.exec("INSERT INTO commitment_triage(obligation_id, text_hash, judged_at, model, verdict, why) "
           "VALUES (1, ?, 'x', 'fake-local triage-1', 'statement', '')",
           {text_hash("Send Ana the slides")});
  con.commit();
  EXPECT_FALSE(verdict_for(con, 1, "Send Ana the slides"));
  auto p = pending(con);
  ASSERT_EQ(p.size(), 1u);
  ordered_json item = _item(con, p[0]);
  // The creditor "Me" is not passed on as a recipient, so the model sees null.
  EXPECT_TRUE(item["to"].is_null());
  EXPECT_TRUE(item["due"].is_null());
  EXPECT_EQ(item["said_on"], "2026-03-02");
  JudgeOptions o;
  o.ask = model("other_party");
  EXPECT_EQ(judge_pending(con, cfg, clock, o).judged, 1);
  // The count stays at 1 because the new verdict replaces the row from the earlier prompt version
  // instead of joining it.
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(verdict_for(con, 1, "Send Ana the slides")->verdict, "other_party");
  // Changed words: no current verdict, pending again.
  EXPECT_FALSE(verdict_for(con, 1, "Send Ana the new slides"));
  // A blank reason leaves out the colon and what would follow it.
  EXPECT_EQ(context_note({"other_party", " ", "", ""}), "held as someone else's task");
  EXPECT_EQ(context_note({"unclear", "vague", "", ""}), "held as unclear: vague");
}

TEST_F(TriageFixture, NamedIdsGoFirstAndMayExceedTheLimit) {
  for (int i = 1; i <= 6; ++i) obligation(i, "Task " + std::to_string(i));
  JudgeOptions o;
  o.ask = model("commitment");
  o.limit = 2;
  o.first = {1, 2, 3};
  Counts c = judge_pending(con, cfg, clock, o);
  ASSERT_EQ(calls.size(), 1u);
  // By date alone the newest, 6 and 5, would go first. The named ids take their place, and all
  // three are sent although the limit is 2.
  EXPECT_EQ(calls[0], (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(c.judged, 3);
}

TEST_F(TriageFixture, ARaisingCurrencyCheckEndsThePassKeepingCommittedBatches) {
  for (int i = 1; i <= 20; ++i) obligation(i, "Item " + std::to_string(i));
  JudgeOptions o;
  o.ask = model("commitment");
  int n = 0;
  o.check_current = [&] {
    // Twenty rows make batches of 12 and 8 with two checks each, so the third check opens the
    // second batch. By then the first 12 verdicts are committed, and the exception leaves
    // `judge_pending` instead of being counted as a failure.
    if (++n == 3) throw util::DomainError("stale", "stale pass");
  };
  EXPECT_THROW(judge_pending(con, cfg, clock, o), util::DomainError);
  EXPECT_EQ(rows(), 12);
}

}  // namespace
}  // namespace kavio::agenda::commitment_triage
