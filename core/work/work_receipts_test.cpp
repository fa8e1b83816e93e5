/*
 * Checks receipts in two steps: classify against a table of domains and exit codes under a fixed
 * clock, then inspect against a real database holding a three-level chain of attempts. The second
 * test builds its chain through nested WorkContext scopes, so the order in which scopes open and
 * items are claimed decides who is whose parent.
 */
#include "work/work_receipts.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "work/work_scheme.hpp"
#include "work/work_testing.hpp"

namespace kavio::work {
namespace {

using nlohmann::ordered_json;
using store::Db;
using util::FixedClock;

TEST(WorkReceiptsTest, Classification) {
  FixedClock clock(testing::at("2025-03-01T22:30:00Z"));
  // One row of the table. A null in reason, wake_condition or wake_at stands for no value, whether
  // the receipt holds null or lacks the key.
  struct Case {
    const char* name;
    ordered_json domain;
    int exit_code;
    const char* status;
    ordered_json reason;
    const char* next_step;
    ordered_json wake_condition;
    ordered_json wake_at;
  };
  const ordered_json null = nullptr;
  // The first row passes a JSON null as the domain, which classify treats as an empty object. The
  // two budget rows share one clock reading but expect different wake instants, since one follows
  // the local day and the other the UTC day.
  const std::vector<Case> cases = {
      {"failed round", null, 1, "failed", "job_failed", "bounded_retry", "source_or_configuration_changed", null},
      {"work, nothing produced", {{"produced", 0}, {"care", ordered_json::object()}}, 0, "checked_no_change", null,
       "select_next_eligible", null, null},
      {"work held by budget", {{"produced", 0}, {"held", "budget"}}, 0, "deferred", "budget", "wait_for_wake",
       "configured_budget_reset_or_relevant_source_change", "2025-03-01T23:00:00Z"},
      {"historical budget", {{"produced", 0}, {"care", {{"deferred_reason", "historical_budget"}}}}, 0, "deferred",
       "historical_budget", "wait_for_wake", "configured_budget_reset_or_relevant_source_change",
       "2025-03-02T00:00:00Z"},
      {"worker nothing open", {{"worked", nullptr}, {"reason", "nothing_open"}}, 0, "checked_no_change",
       "nothing_open", "select_next_eligible", "source_or_configuration_changed", null},
      {"worker owner present", {{"worked", nullptr}, {"reason", "owner_present"}}, 0, "deferred", "owner_present",
       "wait_for_wake", "owner_turn_finished", null},
      {"worker worked", {{"worked", "x"}, {"reason", "ok"}}, 0, "inspected", null, "select_next_eligible", null, null},
      {"care failed", {{"produced", 3}, {"care", {{"failed", true}}}}, 0, "partial_failure", "care_review_failed",
       "select_next_eligible", "source_or_configuration_changed", null},
  };
  for (const auto& c : cases) {
    // Berlin: 22:30 UTC is 23:30 local, so the local day ends at 23:00 UTC.
    auto got = classify(&c.domain, c.exit_code, &clock, "Europe/Berlin");
    EXPECT_EQ(got["status"], c.status) << c.name;
    EXPECT_EQ(got["waiting_reason"], c.reason) << c.name;
    EXPECT_EQ(got["next_step"], c.next_step) << c.name;
    // The default of null makes an absent key compare equal to a null in the table.
    EXPECT_EQ(got.value("wake_condition", ordered_json()), c.wake_condition) << c.name;
    EXPECT_EQ(got.value("wake_at", ordered_json()), c.wake_at) << c.name;
  }
}

TEST(WorkReceiptsTest, InspectListsGrandchildrenAndCountsOwnCalls) {
  kavio::util::testing::TempDir dir;
  Db db = store::open_db(testing::fresh_db(dir));
  FixedClock clock(testing::at("2025-03-01T10:00:00Z"));
  // Claims by the id just enqueued, so another ready item cannot be taken by mistake. The
  // dereference needs the claim to succeed.
  auto claim_one = [&](const std::string& key, const std::string& kind) {
    EnqueueRequest r;
    r.key = key;
    r.kind = kind;
    const auto id = enqueue(db, clock, r);
    ClaimRequest c;
    c.executor = "code";
    c.work_id = id;
    return *claim(db, clock, c);
  };
  auto round = claim_one("round", "scheduled_job");
  {
    // While this scope is open, link_call ties calls to the round and newly claimed attempts get
    // it as their parent.
    WorkContext scope(db, round);
    db.exec("INSERT INTO llm_calls(id, ts, brain, ok) VALUES(1, '2025-03-01T10:00:00Z', 'local', 1)");
    link_call(db, 1);
    db.exec("INSERT INTO llm_calls(id, ts, brain, ok) VALUES(2, '2025-03-01T10:00:00Z', 'local', 0)");
    link_call(db, 2);
    db.commit();
    auto child = claim_one("child", "source_review");
    // Nested inside the round's scope, so call 3 and the grandchild belong to the child. The
    // round's own counts must stay at 2 calls and 1 failure.
    WorkContext inner(db, child);
    db.exec("INSERT INTO llm_calls(id, ts, brain, ok) VALUES(3, '2025-03-01T10:00:00Z', 'local', 0)");
    link_call(db, 3);
    db.commit();
    auto grandchild = claim_one("grandchild", "responsibility_prepare");
    const ordered_json res{{"ok", true}};
    FinishOptions o;
    o.result = &res;
    // The grandchild alone is finished; the child is left open, which is why its result is
    // expected to be null further down.
    ASSERT_TRUE(finish(db, clock, grandchild, o));
  }
  auto receipt = inspect(db, round, 0, nullptr, &clock);
  EXPECT_EQ(receipt["status"], "inspected");
  // Both levels appear in one flat list. The clock does not move, so start times are equal and the
  // insertion order puts the child first.
  ASSERT_EQ(receipt["children"].size(), 2u);
  EXPECT_EQ(receipt["children"][0]["kind"], "source_review");
  EXPECT_TRUE(receipt["children"][0]["result"].is_null());
  EXPECT_EQ(receipt["children"][1]["kind"], "responsibility_prepare");
  EXPECT_EQ(receipt["children"][1]["result"], (ordered_json{{"ok", true}}));
  EXPECT_EQ(receipt["direct_calls"], 2);
  EXPECT_EQ(receipt["failed_calls"], 1);
  EXPECT_EQ(receipt["effect"], "see_domain_receipts");
  EXPECT_EQ(receipt["domain"], ordered_json::object());

  // Claimed after the scopes have closed, so it has no link to the round. With no children, no
  // calls and no domain, it covers the empty side of effect and of the failure sum.
  auto lone = claim_one("lone", "scheduled_job");
  auto failed = inspect(db, lone, 1, nullptr, &clock);
  EXPECT_EQ(failed["effect"], "no_domain_effect_recorded");
  EXPECT_EQ(failed["failed_calls"], 0);
}

}  // namespace
}  // namespace kavio::work
