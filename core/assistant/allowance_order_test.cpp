// One pass of the spend order on a real database file, with the queue, the
// judge and the later blocks injected so that the order can be read back.
#include "assistant/work_pass.hpp"

#include <gtest/gtest.h>

#include <map>

#include <cstdlib>

#include "assistant/background_turn.hpp"
#include "config/config.hpp"
#include "config/managed_cloud.hpp"
#include "llm/managed_limit.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "responsibility/responsibility.hpp"
#include "util/testing.hpp"

namespace kavio::assistant::allowance_order {
namespace {

using json = nlohmann::ordered_json;
namespace receipt = llm::allowance_order;

// Builds a queue row with just the fields the spend order looks at. `node_props` is text, so the
// properties are dumped and the code under test has to parse them again.
consequence::PendingRow order_row(std::int64_t id, const std::string& reason, const std::string& type = "topic",
                                  const json& props = json::object()) {
  consequence::PendingRow r;
  r.node_id = id;
  r.reason = reason;
  r.node_type = type;
  r.node_props = props.dump();
  return r;
}

json order_obligation(const std::string& debtor, const std::string& state) {
  return json{{"_model", {{"debtor", debtor}, {"state", state}}}};
}

// The managed service's address for these tests (it has no default); nothing
// here sends to it.
const bool MANAGED_HOST_SET = [] { return ::setenv("KAVIO_CLOUD_BASE_URL", "https://cloud.test/kavio/v1", 0) == 0; }();

// Runs the pass with fakes that record what they were asked. The queue fake never drops a judged
// row, so a row is kept from a second judgement only by the exclusions the pass hands over.
class WorkPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
    // The managed model makes the pass apply its holds on background work. Tests that need the
    // later blocks to run in spite of waiting useful work swap in another provider.
    cfg = json{{"model", config::managed_cloud::model_config()},
               {"consequence", {{"max_considered_per_pass", 2}}}};
    // Honours the limit, the exclusions and `priority_only`, since the pass uses all three to look
    // ahead in the queue. Rows come back in the order the test listed them.
    calls.pending = [this](store::Db&, int limit, const consequence::PendingOptions& o) {
      std::vector<consequence::PendingRow> out;
      for (const auto& r : queue) {
        if (static_cast<int>(out.size()) >= limit) break;
        if (o.exclude_node_ids.count(r.node_id)) continue;
        if (o.priority_only && !receipt_owner(r.reason)) continue;
        out.push_back(r);
      }
      return out;
    };
    calls.judge = [this](store::Db& c, const json& limited_cfg, const util::Clock&, const consequence::RunOptions& o) {
      // The pass hands each judgement its share of the slots by rewriting this setting in the
      // config, so reading it back shows how many rows that step was allowed.
      const int n = limited_cfg["consequence"]["max_considered_per_pass"].get<int>();
      judged.push_back(json{{"limit", n}, {"priority", o.priority_only},
                            {"excluded", json(std::vector<std::int64_t>(o.exclude_node_ids.begin(),
                                                                        o.exclude_node_ids.end()))}});
      // One call is logged per judgement, however many rows it covers. The spending expected in
      // the tests therefore counts judgements, not rows.
      log_call(c, "consequence");
      return produce_per_judgement;
    };
    calls.care = [this](store::Db& c, const json&, const util::Clock&, int limit) {
      order.push_back("care");
      log_call(c, "thread_care");
      return json{{"reviewed", 0}, {"limit", limit}};
    };
    // Logs no call, so re-homing shows up in `order` but never in the receipt's spending.
    calls.rehome = [this](store::Db&, const json&, const util::Clock&) {
      order.push_back("rehome");
      return json{{"moved", 0}};
    };
  }
  static bool receipt_owner(const std::string& reason) {
    const auto& o = receipt::OWNER_REASONS();
    return std::find(o.begin(), o.end(), reason) != o.end();
  }
  static void log_call(store::Db& c, const std::string& purpose) {
    // The timestamp equals the fixture's clock, which places the call on the day whose receipt the
    // pass updates.
    c.exec("INSERT INTO llm_calls(ts, brain, model, purpose, ok) VALUES('2026-03-01T09:00:00Z', 'cloud', 'm', ?, 1)",
           {purpose});
    c.commit();
  }
  json stored() { return json::parse(store::kv_get(con, receipt::RECEIPT_KEY).value_or("{}")); }

  kavio::util::testing::TempDir dir;
  store::Db con;
  util::FixedClock clock{*util::parse_iso_utc("2026-03-01T09:00:00Z")};
  json cfg;
  WorkCalls calls;
  std::vector<consequence::PendingRow> queue;
  std::vector<json> judged;
  std::vector<std::string> order;
  int produce_per_judgement = 0;
};

TEST_F(WorkPassTest, AUsefulRowBeyondTheSlotsHoldsEveryBackgroundBlock) {
  // Three useful rows meet two slots. Rows 1 and 2 are judged, row 3 is still waiting, and that
  // leftover reserves the remaining calls for useful work.
  queue = {order_row(1, "owner_input"), order_row(2, "owner_instruction"), order_row(3, "owner_input")};
  const json r = run_work(con, cfg, clock, {}, calls);
  EXPECT_EQ(r["held"], receipt::RESERVED_FOR_USEFUL_WORK);
  EXPECT_EQ(r["care"], (json{{"held", receipt::RESERVED_FOR_USEFUL_WORK}}));
  EXPECT_FALSE(r.contains("rehome"));
  EXPECT_FALSE(r.contains("assistant_agenda"));
  EXPECT_TRUE(order.empty());
  // Step 2 takes the owner's row in priority mode, step 4 the next useful one.
  ASSERT_EQ(judged.size(), 2u);
  EXPECT_EQ(judged[0], (json{{"limit", 1}, {"priority", true}, {"excluded", json::array()}}));
  EXPECT_EQ(judged[1], (json{{"limit", 1}, {"priority", false}, {"excluded", {1}}}));
  const json day = stored();
  // The receipt counts held passes by reason, here one pass, even though care and re-homing were
  // both kept back by it.
  EXPECT_EQ(day["held"], (json{{receipt::RESERVED_FOR_USEFUL_WORK, 1}}));
  EXPECT_EQ(day["spent"], (json{{"useful", 2}}));
  EXPECT_EQ(day["by_purpose"], (json{{"useful", {{"consequence", 2}}}}));
}

TEST_F(WorkPassTest, OnlyTheLeadingUsefulRowsAreJudgedFirst) {
  cfg = json{{"model", {{"provider", "anthropic"}}}, {"consequence", {{"max_considered_per_pass", 3}}}};
  // The useful row 2 stands behind a row that is not useful. Only an unbroken run of useful rows
  // at the head of the queue is judged early, so all three wait for the background step with the
  // full limit of 3.
  queue = {order_row(1, "created"), order_row(2, "created", "obligation", order_obligation("owner", "promised")),
           order_row(3, "created")};
  // The first row is not useful: step 4 judges none, step 10 the rest.
  json r = run_work(con, cfg, clock, {}, calls);
  ASSERT_EQ(judged.size(), 1u);
  EXPECT_EQ(judged[0]["limit"], 3);
  // One call from the single judgement and one from thread care. They are booked under separate
  // classes.
  EXPECT_EQ(stored()["spent"], (json{{"background", 1}, {"care", 1}}));
  EXPECT_EQ(order, (std::vector<std::string>{"care", "rehome"}));
  EXPECT_EQ(r["held"], nullptr);

  judged.clear();
  // The useful row now leads: it takes one slot alone, and the background judgement gets the 3 - 1
  // = 2 slots left, with node 2 excluded because the queue still lists it.
  queue = {order_row(2, "created", "obligation", order_obligation("owner", "requested")), order_row(3, "created")};
  r = run_work(con, cfg, clock, {}, calls);
  ASSERT_EQ(judged.size(), 2u);
  EXPECT_EQ(judged[0], (json{{"limit", 1}, {"priority", false}, {"excluded", json::array()}}));
  EXPECT_EQ(judged[1], (json{{"limit", 2}, {"priority", false}, {"excluded", {2}}}));
}

TEST_F(WorkPassTest, NoSlotsRunsNoJudgementButCareAndRehoming) {
  // Zero slots with ordered jobs switched on: the setting must stop not only the judgements but
  // also the continuation, although an owner's row is waiting.
  cfg = json{{"model", {{"provider", "anthropic"}}}, {"consequence", {{"max_considered_per_pass", 0}}},
             {"background", {{"ordered_jobs", true}}}};
  queue = {order_row(1, "owner_input")};
  int continued = 0;
  calls.continue_work = [&](store::Db&, const json&, const util::Clock&, const std::set<std::int64_t>&) {
    ++continued;
    return std::optional<json>();
  };
  const json r = run_work(con, cfg, clock, {}, calls);
  EXPECT_TRUE(judged.empty());
  EXPECT_EQ(continued, 0);
  EXPECT_EQ(order, (std::vector<std::string>{"care", "rehome"}));
  // The limit of 2 is the pass's own figure for thread care; it does not shrink with the slot
  // count of 0.
  EXPECT_EQ(r["care"], (json{{"reviewed", 0}, {"limit", 2}}));
  EXPECT_EQ(r["rehome"], (json{{"moved", 0}}));
}

TEST_F(WorkPassTest, AVerifiedContinuationStepCountsAsProduced) {
  cfg = json{{"model", {{"provider", "anthropic"}}}};
  struct Case {
    json step;
    std::int64_t produced;
  };
  // Only a newly verified artifact counts as produced. One marked `reused` was made earlier, and a
  // waiting step made nothing.
  for (const Case& c : {Case{json{{"status", "artifact_verified"}}, 1},
                        Case{json{{"status", "artifact_verified"}, {"reused", true}}, 0},
                        Case{json{{"status", "waiting"}}, 0}}) {
    calls.continue_work = [&](store::Db& db, const json&, const util::Clock&, const std::set<std::int64_t>&) {
      log_call(db, "prepare_document");
      return std::optional<json>(c.step);
    };
    const json r = run_work(con, cfg, clock, {}, calls);
    EXPECT_EQ(r["produced"], c.produced) << c.step.dump();
    EXPECT_EQ(r["continuation"], c.step);
  }
  // Three passes on one day add up in the same receipt. Each step's call is booked as useful, also
  // for the two that produced nothing.
  EXPECT_EQ(stored()["spent"]["useful"], 3);
}

// One rule for both lanes: the lane that did not produce last goes first,
// the second runs only when the first had nothing, the key names the lane
// that returned a step.
TEST_F(WorkPassTest, ContinuationLanesAlternate) {
  std::vector<std::string> ran;
  // Each lane uses up its script from the front, one entry per call, and an empty script means no
  // step. Over the five passes the goal lane is called four times and the other three times, which
  // uses up both lists exactly.
  std::map<std::string, std::vector<bool>> has_step = {{"goal", {true, false, true, false}},
                                                       {"responsibility", {true, true, false}}};
  auto lane = [&](const std::string& name) {
    // `name` is captured by value because the lane outlives this factory call; `ran` and the
    // scripts are shared by reference so that both lanes write to one record.
    return ContinuationLane([&, name](store::Db&, const json&, const util::Clock&) -> std::optional<json> {
      ran.push_back(name);
      auto& steps = has_step[name];
      const bool step = !steps.empty() && steps.front();
      if (!steps.empty()) steps.erase(steps.begin());
      if (!step) return std::nullopt;
      return json{{"lane", name}};
    });
  };
  const ContinuationLane goal = lane("goal"), responsibility = lane("responsibility");
  struct Pass {
    std::vector<std::string> ran;
    std::optional<std::string> key;
  };
  const std::vector<Pass> passes = {
      {{"goal"}, "goal"},                                // the key is absent: the goal lane first
      {{"responsibility"}, "responsibility"},            // the other lane first
      {{"goal", "responsibility"}, "responsibility"},    // the goal lane had nothing
      {{"goal"}, "goal"},                                // "responsibility" read: the goal lane first
      {{"responsibility", "goal"}, "goal"},              // neither had a step: the key stays
  };
  for (std::size_t i = 0; i < passes.size(); ++i) {
    ran.clear();
    continuation(con, cfg, clock, goal, responsibility);
    EXPECT_EQ(ran, passes[i].ran) << i;
    // The key is compared after every pass, since it is the only memory between passes: it decides
    // which lane goes first next time.
    EXPECT_EQ(store::kv_get(con, llm::allowance_order::LANE_KEY), passes[i].key) << i;
  }
  // An absent lane is passed over.
  ran.clear();
  // The script ran out in the fifth pass, so it is refilled to give this lane a step.
  has_step["responsibility"] = {true};
  EXPECT_EQ(continuation(con, cfg, clock, ContinuationLane(), responsibility), (json{{"lane", "responsibility"}}));
}

TEST_F(WorkPassTest, TheTailHoldsWithNoUsefulRowWaiting) {
  // The status is for the clock's own day: 65 of 100 requests used, 35 remaining. The queue stays
  // empty, so this hold comes from the remaining allowance and not from a useful row waiting.
  store::kv_set(con, llm::managed_limit::STATUS_KEY,
                json{{"active", true}, {"day", "2026-03-01"}, {"daily_limit", 100}, {"daily_used", 65},
                     {"daily_remaining", 35}, {"initial_remaining", 0}, {"requests_today", 65}}
                    .dump());
  // Logs as many calls as the status reports used, one hour before the clock and on the same day.
  for (int i = 0; i < 65; ++i)
    con.exec("INSERT INTO llm_calls(ts, brain, model, purpose, ok) VALUES('2026-03-01T08:00:00Z', 'cloud', 'm', 'chat', 1)");
  con.commit();
  const json r = run_work(con, cfg, clock, {}, calls);
  EXPECT_EQ(r["held"], receipt::USEFUL_RESERVE_TAIL);
  EXPECT_EQ(stored()["held"], (json{{receipt::USEFUL_RESERVE_TAIL, 1}}));
  // The 65 chat calls were there before the pass and must not be booked as its spending. An absent
  // and an empty `spent` both count as nothing spent.
  EXPECT_FALSE(stored().contains("spent") && !stored()["spent"].empty());
  // `rfind` with position 0 can match only at the start, so this checks a prefix and leaves the
  // line free to continue.
  EXPECT_EQ(work_line(r).rfind("work: 0 change(s) produced work; thread care: {\"held\": \"useful_reserve_tail\"}", 0),
            0u)
      << work_line(r);
}

TEST_F(WorkPassTest, AnInvalidReleaseHourStopsThePass) {
  cfg["processing"] = json{{"useful_work_reserve_release_hour_utc", "noon"}};
  EXPECT_THROW(run_work(con, cfg, clock, {}, calls), config::ConfigError);
  // The setting is read before thread care and re-homing, so the error leaves neither half done.
  EXPECT_TRUE(order.empty());
}

TEST_F(WorkPassTest, APassPrunesOldTerminalLoopStatesOnly) {
  cfg = json{{"model", {{"provider", "anthropic"}}}};
  const std::vector<std::pair<std::string, std::string>> states = {
      {"finished", "2026-02-10T09:00:00Z"},           // 19 days: pruned
      {"source_changed", "2026-02-14T08:59:59Z"},     // just over 14 days: pruned
      {"budget_exhausted", "2026-02-20T09:00:00Z"},   // 9 days: kept
      {"continuing", "2026-01-01T09:00:00Z"},         // not terminal: kept
      {"deferred", "2026-01-01T09:00:00Z"},
  };
  for (std::size_t i = 0; i < states.size(); ++i)
    store::kv_set(con, "assistant.loop.d" + std::to_string(i),
                  json{{"status", states[i].first}, {"updated_at", states[i].second}}.dump());
  // A value that cannot be parsed has no status or age to judge by, so pruning leaves it in place.
  store::kv_set(con, "assistant.loop.unreadable", "{not json");
  // Old and finished, but its key lacks the dot after `loop`. It must survive, which shows that
  // pruning matches the prefix with the dot.
  store::kv_set(con, "assistant.loopx", json{{"status", "finished"}, {"updated_at", "2020-01-01T00:00:00Z"}}.dump());
  con.commit();
  run_work(con, cfg, clock, {}, calls);
  std::vector<std::string> left;
  // Lists with the shorter prefix on purpose, so that the neighbouring `assistant.loopx` shows up
  // too. Only d0 and d1 should be gone.
  for (const auto& [key, value] : store::kv_prefix(con, "assistant.loop")) left.push_back(key);
  EXPECT_EQ(left, (std::vector<std::string>{"assistant.loop.d2", "assistant.loop.d3", "assistant.loop.d4",
                                            "assistant.loop.unreadable", "assistant.loopx"}));
}

TEST_F(WorkPassTest, PruningIsBounded) {
  // Seventy states, all finished and more than a year old, so the limit per call is the only thing
  // that can keep any of them.
  for (int i = 0; i < 70; ++i)
    store::kv_set(con, "assistant.loop.k" + std::to_string(100 + i),
                  json{{"status", "finished"}, {"updated_at", "2025-01-01T00:00:00Z"}}.dump());
  con.commit();
  EXPECT_EQ(prune_loop_states(con, clock), LOOP_STATE_PRUNE_LIMIT);
  EXPECT_EQ(store::kv_prefix(con, "assistant.loop.").size(), 70u - LOOP_STATE_PRUNE_LIMIT);
  // Pruning finishes its own transaction, so the caller's connection is free for work that must
  // run outside one.
  EXPECT_FALSE(con.in_transaction());
}

TEST(WorkPassUsefulRow, Cases) {
  struct Case {
    consequence::PendingRow row;
    bool useful;
  };
  // The type is `obligation` so that the properties are really looked at; text that does not parse
  // must give false, not an exception.
  consequence::PendingRow unreadable = order_row(9, "created", "obligation");
  unreadable.node_props = "{not json";
  const std::vector<Case> cases = {
      {order_row(1, "owner_input"), true},
      {order_row(1, "owner_reopened_thread", "source"), true},
      {order_row(1, "created", "obligation", order_obligation("owner", "promised")), true},
      {order_row(1, "created", "obligation", order_obligation("owner", "requested")), true},
      {order_row(1, "created", "obligation", order_obligation("owner", "fulfilled")), false},
      {order_row(1, "created", "obligation", order_obligation("Bea", "promised")), false},
      {order_row(1, "created", "obligation", json{{"_model", "owner"}}), false},
      {unreadable, false},
      {order_row(1, "created", "source"), false},   // no connection: never useful
      {order_row(1, "created"), false},
  };
  // An owner's reason is enough for any node type, as the `source` row shows. Otherwise the row
  // must be an obligation whose debtor is the owner and whose state is still open; `fulfilled`,
  // another debtor or a `_model` that is no object all give false.
  for (const auto& c : cases) EXPECT_EQ(useful_row(c.row), c.useful) << c.row.reason << " " << c.row.node_props;
}

TEST(WorkPassLine, NamesWhatIsNotBuilt) {
  // A null `care` prints as "not run", and the `skipped` suffix appears only when the result names
  // something. The second line below has no such list and ends after the care result.
  EXPECT_EQ(work_line(json{{"produced", 2}, {"care", nullptr}, {"skipped", {"thread care", "re-homing"}}}),
            "work: 2 change(s) produced work; thread care: not run; skipped: not built: thread care, re-homing");
  EXPECT_EQ(work_line(json{{"produced", 0}, {"care", {{"reviewed", 1}}}}),
            "work: 0 change(s) produced work; thread care: {\"reviewed\": 1}");
}

TEST(WorkPassBackgroundTurn, OffByDefaultAndBackoffDoubles) {
  EXPECT_FALSE(background_turn::enabled(json::object()));
  // The text "true" does not switch the feature on; only the JSON boolean does.
  EXPECT_FALSE(background_turn::enabled(json{{"background", {{"ordered_jobs", "true"}}}}));
  EXPECT_TRUE(background_turn::enabled(json{{"background", {{"ordered_jobs", true}}}}));
  // The wait is 15 minutes doubled per revisit: 3 gives 15 * 8 = 120. A negative count is treated
  // as 0. Seven would give 1920 and is capped at a day, 1440; 40 hits the same cap, although 15 *
  // 2^40 would not fit an int.
  const std::vector<std::pair<int, int>> waits = {{-2, 15}, {0, 15}, {1, 30}, {2, 60}, {3, 120}, {7, 1440}, {40, 1440}};
  for (const auto& [n, minutes] : waits) EXPECT_EQ(background_turn::backoff_minutes(json::object(), n), minutes) << n;
}

class OrderedTurnTest : public ::testing::Test {
 protected:
  void SetUp() override { con = store::Db::open(store::testing::fresh_db_copy(dir.path())); }
  // Creates the node with a change already considered at 08:30, so a job's release has something
  // to put back in the queue.
  std::int64_t node(const std::string& key, const std::string& status = "active") {
    con.exec("INSERT INTO graph_nodes(type, node_key, props, confidence, user_confirmed, status, created_at, updated_at)"
             " VALUES('task', ?, '{}', 1.0, 0, ?, '2026-03-01T08:00:00Z', '2026-03-01T08:00:00Z')",
             {key, status});
    // Read before the next insert, which would replace the connection's last row id with its own.
    const auto id = con.last_insert_rowid();
    con.exec("INSERT INTO graph_changes(node_id, at, reason, considered_at, outcome, revision)"
             " VALUES(?, '2026-03-01T08:00:00Z', 'node_new', '2026-03-01T08:30:00Z', 'responsibility:pending', 1)",
             {id});
    con.commit();
    return id;
  }
  // A due job on the node's queued revision: waiting_evidence, woken an hour ago.
  std::int64_t job(std::int64_t source, int priority) {
    responsibility::OpenCase c;
    c.source_node_id = source;
    c.source_changed_at = "2026-03-01T08:00:00Z";
    c.source_reason = "node_new";
    // Copies the revision the queue holds at this moment. A later bump of the queue row then makes
    // the job's source look newer than the job.
    c.source_revision = con.scalar_int("SELECT revision FROM graph_changes WHERE node_id = ?", {source}).value_or(1);
    c.judgment = "Check the form";
    c.rationale = "It is due";
    c.operation = "investigate";
    c.evidence = {"graph_node:" + std::to_string(source)};
    const auto id = responsibility::open_case(con, clock, c);
    // Opened through the normal call, then moved by hand to the waiting state with a wake-up in
    // the past, because a job is picked only once it is due at 09:00.
    con.exec("UPDATE responsibilities SET state = 'waiting_evidence', next_wakeup = '2026-03-01T08:00:00Z',"
             " updated_at = '2026-02-01T00:00:00Z', priority = ? WHERE id = ?",
             {priority, id});
    con.commit();
    return id;
  }
  json record(std::int64_t id) { return *responsibility::get(con, id); }
  background_turn::Judge judge() {
    return [this](store::Db&, const json& c, const util::Clock&, const consequence::RunOptions& o) {
      // `only_node_ids` is an optional that the turn has to set; it confines the judgement to the
      // job's own node. Returning 0 means nothing was produced, which leads to parking.
      judged.push_back(json{{"limit", c["consequence"]["max_considered_per_pass"]},
                            {"only", json(std::vector<std::int64_t>(o.only_node_ids->begin(), o.only_node_ids->end()))}});
      return 0;
    };
  }

  kavio::util::testing::TempDir dir;
  store::Db con;
  util::FixedClock clock{*util::parse_iso_utc("2026-03-01T09:00:00Z")};
  json cfg{{"background", {{"ordered_jobs", true}}}};
  std::vector<json> judged;
};

TEST_F(OrderedTurnTest, FlagOffChangesNothing) {
  const auto n = node("a");
  const auto id = job(n, 1);
  // The job is due, so the missing flag is the only reason for the empty result, and the job keeps
  // its state.
  EXPECT_EQ(background_turn::run_one(con, json::object(), clock, {}, judge()), std::nullopt);
  EXPECT_EQ(record(id)["state"], "waiting_evidence");
  EXPECT_TRUE(judged.empty());
}

TEST_F(OrderedTurnTest, TheTopJobIsReleasedToTheJudgeAndParkedWhenNothingChanged) {
  const auto excluded = node("a");
  const auto n = node("b");
  job(excluded, 0);
  const auto id = job(n, 1);
  // Both jobs are due. The exclusion keeps the first node's job from being taken, so the second is
  // released.
  const auto r = background_turn::run_one(con, cfg, clock, {}, judge(), {excluded});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (json{{"job_id", id}, {"node_id", n}, {"produced", 0}, {"status", "parked"}}));
  ASSERT_EQ(judged.size(), 1u);
  EXPECT_EQ(judged[0], (json{{"limit", 1}, {"only", {n}}}));
  const json after = record(id);
  EXPECT_EQ(after["state"], "waiting_evidence");
  // The first revisit makes the count 1, and the backoff for 1 is 30 minutes: 09:00 becomes 09:30.
  EXPECT_EQ(after["next_wakeup"], "2026-03-01T09:30:00Z");
  EXPECT_EQ(after["revisits"], 1);
  EXPECT_EQ(after["result"], (json{{"reason", "no_further_change"}}));
  // The release cleared the 08:30 `considered_at`, and the fake judge consumed nothing, so the
  // column is still null and reads as queued.
  EXPECT_EQ(con.scalar_text("SELECT coalesce(considered_at, 'queued') FROM graph_changes WHERE node_id = ?", {n}),
            "queued");
}

TEST_F(OrderedTurnTest, AGoneOrNewerSourceIsNotJudged) {
  struct Case {
    const char* name;
    const char* node_status;
    int queue_revision;
    const char* status;
    const char* state;
    const char* reason;
  };
  for (const Case& c : {Case{"inactive source", "archived", 1, "blocked", "blocked", "source_inactive_or_missing"},
                        Case{"newer revision queued", "active", 2, "superseded", "pending", "source_changed"}}) {
    const auto n = node(std::string("n-") + c.name, c.node_status);
    // The job must be opened before the queue row is bumped, since it copies the current revision.
    // In the second case it holds 1 while the queue moves to 1 + (2 - 1) = 2.
    const auto id = job(n, 0);
    con.exec("UPDATE graph_changes SET revision = revision + ? WHERE node_id = ?", {c.queue_revision - 1, n});
    con.commit();
    const auto r = background_turn::run_one(con, cfg, clock, {}, judge());
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ((*r)["status"], c.status) << c.name;
    const json after = record(id);
    EXPECT_EQ(after["state"], c.state) << c.name;
    EXPECT_EQ(after["result"]["reason"], c.reason) << c.name;
    // A superseded job is due again at once, at the clock's own time, instead of waiting out a
    // backoff.
    if (std::string(c.state) == "pending") { EXPECT_EQ(after["next_wakeup"], "2026-03-01T09:00:00Z"); }
  }
  // Both outcomes are decided from the stored node and revision before any judgement, so neither
  // costs a model call.
  EXPECT_TRUE(judged.empty());
}

}  // namespace
}  // namespace kavio::assistant::allowance_order
