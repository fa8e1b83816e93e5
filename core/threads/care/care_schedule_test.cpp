// Thread care scheduling: lanes, the historical budget, the fair seats, the
// allowance and the work attempt of each review, in-process over a real
// database with the model call replaced by a judge.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

#include "config/managed_cloud.hpp"
#include "app/wiring.hpp"
#include "graph/testing/graph_testing.hpp"
#include "llm/api_keys.hpp"
#include "llm/inference.hpp"
#include "llm/managed_limit.hpp"
#include "threads/care/care_schedule.hpp"
#include "threads/care/care_seams.hpp"
#include "util/errors.hpp"

namespace care_schedule_test {

namespace tc = kavio::threads::thread_care;
using kavio::graph::testing::GraphDb;
using nlohmann::ordered_json;

// Ages and day keys count from this instant. It lies in the middle of the UTC day 2026-10-10, so
// the receipts below belong to that day.
const char* const NOW = "2026-10-10T12:00:00Z";

// A valid care reply citing the thread's own node, read from the prompt.
ordered_json reply_for(const std::string& prompt) {
  // Takes the first node reference in the prompt and copies its digits. When the prompt holds
  // none, the npos test stops the loop before any index is used and the reference stays a bare
  // prefix.
  const auto at = prompt.find("graph_node:");
  std::string ref = "graph_node:";
  for (std::size_t i = at + ref.size(); at != std::string::npos && i < prompt.size() && std::isdigit(prompt[i]); ++i)
    ref += prompt[i];
  // The same reference goes into both evidence lists, because the care reply and its engagement
  // object each carry citations of their own.
  const ordered_json engagement{{"classification", "personal"}, {"disposition", "quiet_work"}, {"benefit_kind", "practical"},
                                {"standing_duty", ""},          {"benefit", "Keep it in view."}, {"decision", "Track it."},
                                {"missing_fact", ""},           {"watch_for", ""},              {"outcome_improvable", true},
                                {"worth_cost", true},           {"owner_input_needed", false},  {"confidence", 0.8},
                                {"evidence_refs", ordered_json::array({ref})}};
  return {{"title", "A matter"},
          {"summary", "Someone asked whether the time suits you and waits for an answer."},
          {"primary_module", "health"},
          {"related_modules", ordered_json::array()},
          {"importance", "normal"},
          {"importance_reason", "A routine matter."},
          {"lifecycle", "active"},
          {"boundary_id", nullptr},
          {"cadence", "daily"},
          {"evidence", ordered_json::array({ref})},
          {"engagement", engagement}};
}

// Each test gets its own database, fixed clock and counter. `run` passes a judge that counts its
// calls, so `judged` shows how many reviews got as far as asking the model.
class Schedule : public ::testing::Test {
 protected:
  // Setting a hold replaces the one before it, so the stub must come after the wiring to stay in
  // force. It answers false, so no case counts as held by the assistant.
  void SetUp() override {
    kavio::app::wiring::thread_care();
    tc::set_assistant_hold([](kavio::store::Db&, const kavio::util::Clock&, std::int64_t, const kavio::store::Row&,
                              const std::optional<kavio::store::Row>&) { return false; });
  }
  // A thread with one case whose message is `age_days` old.
  void thread(std::int64_t id, int age_days) {
    // One time serves as message time, node update and case change, so the whole thread has a
    // single age. With `age_days` 10 it is 2026-09-30T12:00:00Z. The id is shared by message and
    // node, which lets the evidence be built from it.
    const auto ts = kavio::util::iso_utc(clock.now() - std::chrono::days(age_days));
    db.con.exec("INSERT INTO messages(id, source, source_record_id, chat_id, ts, body) VALUES (?, 'mail', ?, ?, ?, 'Hello')",
                {id, "r" + std::to_string(id), "c" + std::to_string(id), ts});
    db.con.exec("INSERT INTO graph_nodes(id, type, node_key, label, evidence, status, created_at, updated_at) VALUES "
                "(?, 'topic', ?, 'Matter', ?, 'active', 'x', ?)",
                {id, "topic:" + std::to_string(id), "[\"messages:" + std::to_string(id) + "\"]", ts});
    db.con.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason,"
                " judgment, operation, state, evidence) VALUES ('x', 'x', ?, ?, 'r', 'j', 'ask', 'pending', '[]')",
                {id, ts});
    db.con.commit();
  }
  // The 72-hour window reaches back to 2026-10-07T12:00:00Z. A thread of age 1 is therefore
  // current, while ages 10 and 20 are historical and subject to the budget.
  ordered_json cfg(int budget) {
    return {{"timezone", "UTC"}, {"processing", {{"lookback_hours", 72}, {"historical_reviews_per_day", budget}}}};
  }
  ordered_json run(const ordered_json& c, const ordered_json& limit = 2) {
    return tc::run(db.con, c, clock, limit, [this](const std::string&, const std::string& prompt, const ordered_json&) {
      ++judged;
      return reply_for(prompt);
    });
  }
  ordered_json receipt() { return ordered_json::parse(*kavio::store::kv_get(db.con, tc::SCHEDULE_KEY)); }

  GraphDb db;
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc(NOW)};
  int judged = 0;
};

TEST_F(Schedule, ABudgetOfZeroHoldsTheHistoricalBacklogOnly) {
  thread(1, 1);    // current, never reviewed
  thread(2, 10);   // evidence ten days old
  const auto first = run(cfg(0));
  EXPECT_EQ(first["reviewed"], 1) << first.dump();
  // The thread that waits is counted under its reason, but no overall reason is given because
  // another thread was selected.
  EXPECT_EQ(first["deferred"], (ordered_json{{"historical_budget", 1}}));
  EXPECT_FALSE(first.contains("deferred_reason"));
  EXPECT_EQ(judged, 1);
  auto r = receipt();
  EXPECT_EQ(r["day"], "2026-10-10");
  EXPECT_EQ(r["historical_sent"], 0);
  EXPECT_EQ(r["historical_budget"], 0);
  EXPECT_EQ(r["deferred"], (ordered_json{{"historical_budget", 1}}));
  // This configuration does not use the managed route, so there is no allowance to measure and the
  // receipt says null.
  EXPECT_TRUE(r["allowance"].is_null());
  // Only the review that ran claimed a work attempt. The thread held back by the budget leaves
  // neither a work item nor a care row.
  const auto items = db.con.query("SELECT * FROM work_items WHERE kind = 'thread_care'");
  ASSERT_EQ(items.size(), 1u);
  const auto key = items[0].get_text("work_key");
  EXPECT_EQ(key.rfind("care:", 0), 0u);
  EXPECT_EQ(key.size(), 5u + 64u);
  EXPECT_EQ(items[0].get_text("state"), "done");
  EXPECT_EQ(items[0].get_text("source_ref"), "graph:1");
  EXPECT_EQ(items[0].get_text("goal"), tc::CARE_GOAL);
  EXPECT_FALSE(db.con.query_one("SELECT 1 FROM thread_care WHERE node_id = 2"));

  // Nothing changed since the first run, so thread 1 is still current and is not asked again. Only
  // the held thread is left, nothing is selected, and the result now names the reason.
  const auto second = run(cfg(0));
  EXPECT_EQ(judged, 1);
  EXPECT_EQ(second["deferred_reason"], "historical_budget") << second.dump();
  EXPECT_EQ(second["reviewed"], 0);
  // The receipt adds up over the runs of a day: one wait from the first run and one from the
  // second make 2, although it is the same thread.
  EXPECT_EQ(receipt()["deferred"], (ordered_json{{"historical_budget", 2}}));
}

// Without `lookback_hours` there is no line between current and historical, so a ten-day-old
// thread is reviewed in spite of a budget of 0. The receipt then stores null for the budget, not
// 0.
TEST_F(Schedule, WithoutAWindowNothingIsBudgeted) {
  thread(1, 10);
  const auto out = run({{"timezone", "UTC"}, {"processing", {{"historical_reviews_per_day", 0}}}});
  EXPECT_EQ(out["reviewed"], 1) << out.dump();
  const auto r = receipt();
  EXPECT_TRUE(r["historical_budget"].is_null());
  EXPECT_TRUE(r["allowance"].is_null());
}

// Four current threads could fill both places of the default limit of 2. One place still goes to
// node 9, so only node 1 of the four is sure of a review in this run.
TEST_F(Schedule, OneSeatGoesToTheHistoricalBacklog) {
  for (int n = 1; n <= 4; ++n) thread(n, 1);
  thread(9, 20);
  const auto out = run(cfg(24));
  EXPECT_EQ(out["reviewed"], 2) << out.dump();
  EXPECT_TRUE(db.con.query_one("SELECT 1 FROM thread_care WHERE node_id = 1"));
  EXPECT_TRUE(db.con.query_one("SELECT 1 FROM thread_care WHERE node_id = 9"));
  EXPECT_EQ(receipt()["historical_sent"], 1);
}

TEST_F(Schedule, ClosedAndPausedThreadsAreNoCandidates) {
  thread(1, 1);
  thread(2, 1);
  db.con.exec("INSERT INTO thread_preferences(source_node_id, closed_at, updated_at) VALUES (1, 'x', 'x'),"
              " (2, NULL, 'x')");
  // The pause ends at midnight, twelve hours after the test clock, so it is still in force during
  // the run.
  db.con.exec("UPDATE thread_preferences SET paused_until = '2026-10-11T00:00:00Z' WHERE source_node_id = 2");
  db.con.commit();
  const auto out = run(cfg(24));
  // Whole-object equality also proves that `deferred` is absent: closed and paused threads are
  // left out, not counted as waiting.
  EXPECT_EQ(out, (ordered_json{{"reviewed", 0}, {"failed", 0}, {"stale", 0}, {"skipped", 0}}));
  EXPECT_EQ(judged, 0);
}

TEST_F(Schedule, ARehomedCaseMakesItsThreadEligible) {
  thread(1, 1);
  db.con.exec("INSERT INTO graph_nodes(id, type, node_key, label, evidence, status, created_at, updated_at) VALUES "
              "(5, 'topic', 'topic:5', 'Home', '[\"messages:1\"]', 'active', 'x', 'x')");
  // The case now names a source node that this test never inserts, and only `thread_node_id` leads
  // to node 5. A review of node 5 shows that candidates are found through that column too.
  db.con.exec("UPDATE responsibilities SET source_node_id = 77, thread_node_id = 5");
  db.con.commit();
  run(cfg(24));
  EXPECT_TRUE(db.con.query_one("SELECT 1 FROM thread_care WHERE node_id = 5"));
}

TEST_F(Schedule, BadLimitsAndCountsAreRefusedBeforeAnythingIsRead) {
  // Covers a negative number, a string, a fraction and a boolean. None may be coerced, so `true`
  // does not pass as 1.
  for (const ordered_json& limit : {ordered_json(-1), ordered_json("2"), ordered_json(1.5), ordered_json(true)}) {
    SCOPED_TRACE(limit.dump());
    try {
      run(cfg(24), limit);
      ADD_FAILURE() << "accepted";
    } catch (const kavio::util::ValueError& e) {
      EXPECT_STREQ(e.what(), "thread care limit must be a non-negative integer");
    }
  }
  for (const ordered_json& bad : {ordered_json(true), ordered_json(-1), ordered_json(2.5), ordered_json("3")}) {
    SCOPED_TRACE(bad.dump());
    ordered_json c = cfg(24);
    // The other settings stay valid, so the refusal must come from this key, and the message has
    // to name it.
    c["processing"]["allowance_reserve_calls"] = bad;
    try {
      run(c);
      ADD_FAILURE() << "accepted";
    } catch (const kavio::util::ValueError& e) {
      EXPECT_STREQ(e.what(), "processing.allowance_reserve_calls must be a whole number of reviews, 0 or more");
    }
  }
  // Eight refused runs left no receipt, which shows that the checks come before any write.
  EXPECT_FALSE(kavio::store::kv_get(db.con, tc::SCHEDULE_KEY));
  // Zero is a valid limit, unlike the values above, and gives plain zero counts.
  EXPECT_EQ(run(cfg(24), 0), (ordered_json{{"reviewed", 0}, {"failed", 0}, {"stale", 0}, {"skipped", 0}}));
}

// ---- the managed route ----

class ManagedSchedule : public Schedule {
 protected:
  // Makes the managed route look configured by giving it a base URL and a key. The lookup answers
  // for one keychain service and reports nothing for others. Reviews still go to the judge.
  void SetUp() override {
    Schedule::SetUp();
    ::setenv(kavio::config::managed_cloud::BASE_URL_ENV, "http://127.0.0.1:9/kavio/v1", 1);
    kavio::llm::api_keys::set_keychain_lookup([](const std::string& service) -> std::optional<std::string> {
      if (service == kavio::config::managed_cloud::KEYCHAIN_SERVICE) return std::string("kc-test-token-0123456789");
      return std::nullopt;
    });
  }
  // The environment variable and the lookup belong to the process, not the fixture, so they must
  // be undone or later tests would run with the managed route configured.
  void TearDown() override {
    kavio::llm::api_keys::set_keychain_lookup({});
    ::unsetenv(kavio::config::managed_cloud::BASE_URL_ENV);
  }
  ordered_json managed(int budget) {
    ordered_json c = cfg(budget);
    c["inference"] = {{"mode", "cloud_trial"}, {"private_text_consent", true}, {"message_body_consent", true}};
    return c;
  }
  // Rows carry the model name that the effective managed configuration resolves to, so that they
  // count as calls of that route. With `ok` false a row holds the refusal text instead.
  void calls(const std::string& day, int n, bool ok = true) {
    const auto eff = kavio::llm::inference::effective(managed(24));
    const std::string model = eff["model"].value("model", std::string());
    for (int i = 0; i < n; ++i)
      db.con.exec("INSERT INTO llm_calls(ts, brain, model, ok, error) VALUES (?, 'cloud', ?, ?, ?)",
                  {day + "T08:00:00Z", model, ok ? 1 : 0, ok ? "" : "This Kavio connection has reached its daily allowance."});
    db.con.commit();
  }
};

TEST_F(ManagedSchedule, AnExhaustedDaySendsNothing) {
  thread(1, 1);
  // The stored day equals the clock's day, so even the current thread waits. The next run reports
  // 2, so the count of such runs carries over between calls.
  kavio::store::kv_set(db.con, kavio::llm::managed_limit::EXHAUSTED_DAY_KEY, "2026-10-10");
  db.con.commit();
  const auto out = run(managed(24));
  EXPECT_EQ(out["deferred_reason"], "allowance_exhausted") << out.dump();
  EXPECT_EQ(out["exhausted_runs"], 1);
  EXPECT_EQ(run(managed(24))["exhausted_runs"], 2);
  EXPECT_EQ(judged, 0);
}

// The last exhausted day had 12 successful calls, which gives the capacity. Today has used 5, so 7
// remain, fewer than the default reserve of 10. The historical thread waits while the current one
// is reviewed.
TEST_F(ManagedSchedule, ATightAllowanceHoldsHistoricalCandidates) {
  thread(1, 20);
  thread(2, 1);
  kavio::store::kv_set(db.con, kavio::llm::managed_limit::EXHAUSTED_DAY_KEY, "2026-10-09");
  db.con.commit();
  calls("2026-10-09", 12);
  calls("2026-10-10", 5);
  const auto out = run(managed(24));
  EXPECT_EQ(out["deferred"], (ordered_json{{"allowance_reserved", 1}})) << out.dump();
  EXPECT_EQ(out["reviewed"], 1);
  const auto allowance = receipt()["allowance"];
  EXPECT_EQ(allowance["capacity"], 12);
  EXPECT_EQ(allowance["used"], 5);
  EXPECT_EQ(allowance["reserve"], 10);
  // Capacity from the last refused day in the call log when no day is stored.
  kavio::store::kv_delete(db.con, kavio::llm::managed_limit::EXHAUSTED_DAY_KEY);
  // The refused day is now 2026-10-08, whose only call failed, so it yields no capacity. The 12
  // successes of 2026-10-09 do not stand in for it.
  calls("2026-10-08", 1, false);
  db.con.commit();
  const auto pressure = tc::_allowance_pressure(db.con, managed(24), clock, 3);
  EXPECT_TRUE(pressure.is_null()) << pressure.dump();   // no successful calls on that day
}

}  // namespace care_schedule_test
