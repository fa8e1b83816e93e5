#include "consequence/consequence.hpp"
#include "consequence/feedback.hpp"
#include "consequence/local_opportunities.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gaps/gaps.hpp"
#include "graph/graph.hpp"
#include "graph/graph_testing.hpp"
#include "llm/api_keys.hpp"
#include "store/db.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "util/errors.hpp"

namespace kavio::consequence {
namespace {

using nlohmann::ordered_json;
using kavio::testing::peers::FakeModelServer;

ordered_json engagement_object(const std::vector<std::string>& refs, const std::string& disposition = "owner_input",
                               bool useful = true) {
  return ordered_json{{"classification", "personal"},
                      {"disposition", disposition},
                      {"benefit_kind", useful ? "practical" : "none"},
                      {"standing_duty", ""},
                      {"benefit", useful ? "The owner learns the task moved." : ""},
                      {"decision", "Whether to look at the task today."},
                      {"missing_fact", ""},
                      {"watch_for", ""},
                      {"outcome_improvable", useful},
                      {"worth_cost", useful},
                      {"owner_input_needed", useful},
                      {"confidence", 0.8},
                      {"evidence_refs", refs}};
}

ordered_json assessment(const std::string& ref) {
  return ordered_json{{"choice", "Tell the owner the task changed."},
                      {"effects", {"The owner sees the change."}},
                      {"blocked", false},
                      {"modules", ordered_json::array()},
                      {"alternatives",
                       {{{"label", "Leave it"},
                         {"effect", "The owner may miss it."},
                         {"uncertainty", "Whether it matters today."},
                         {"excluded", true},
                         {"reason", "The change concerns the owner."},
                         {"evidence", {ref}}}}},
                      {"alternatives_reason", ""}};
}

ordered_json changed_verdict(const std::string& ref) {
  return ordered_json{{"assessment", assessment(ref)},
                      {"verdict", "changed"},
                      {"headline", "The tax form task now concerns Sam."},
                      {"why", "A new connection links the task to Sam."},
                      {"engagement", engagement_object({ref})}};
}

ordered_json candidates(const std::string& ref, const std::string& disposition = "owner_input", bool useful = true) {
  return ordered_json{{"engagement", engagement_object({ref}, disposition, useful)},
                      {"candidates",
                       {{{"work", "Note the task change"},
                         {"benefit", "Keeps the owner informed"},
                         {"evidence_refs", {ref}},
                         {"unknowns", ordered_json::array()}}}}};
}

ordered_json reply(const ordered_json& answer) {
  return ordered_json{{"json",
                       {{"model", "small-m"},
                        {"message", {{"role", "assistant"}, {"content", answer.dump()}}},
                        {"done", true},
                        {"prompt_eval_count", 30},
                        {"eval_count", 7}}}};
}

class consequence_engine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine = new FakeModelServer(); }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  void SetUp() override {
    engine->reset();
    llm::api_keys::set_keychain_lookup([](const std::string&) { return std::optional<std::string>(); });
  }
  void TearDown() override { llm::api_keys::set_keychain_lookup({}); }

  ordered_json cfg() {
    return ordered_json{
        {"local_model", {{"provider", "ollama"}, {"name", "small-m"}, {"base_url", engine->base_url()}}},
        {"inference", {{"mode", "hybrid"}}},
        {"caretaker", {{"enabled", false}}}};
  }
  // A task node with one `concerns` neighbour (a contact, settled as a container).
  std::int64_t task_with_neighbour(const std::string& key = "tax-form") {
    graph::Fields f;
    f.label = "Send the tax form";
    const auto task = graph::upsert_node(g.con, g.clock, "task", key, f);
    graph::Fields p;
    p.label = "Sam";
    const auto contact = graph::upsert_node(g.con, g.clock, "contact", key + "-sam", p);
    graph::Fields e;
    e.queue = false;
    graph::add_edge(g.con, g.clock, task, contact, "concerns", e);
    return task;
  }
  std::string outcome(std::int64_t node) {
    return g.con.scalar_text("SELECT outcome FROM graph_changes WHERE node_id = ?", {node}).value_or("<waiting>");
  }
  std::vector<std::string> purposes() {
    std::vector<std::string> out;
    for (const auto& r : g.con.query("SELECT purpose FROM llm_calls ORDER BY id")) out.push_back(r.get_text("purpose"));
    return out;
  }
  std::int64_t count(const std::string& sql) { return g.count(sql); }

  static FakeModelServer* engine;
  graph::testing::GraphDb g;
};
FakeModelServer* consequence_engine::engine = nullptr;

TEST_F(consequence_engine, ChangedVerdictWithoutOperationBecomesAGap) {
  const auto task = task_with_neighbour();
  const std::string ref = "graph_node:" + std::to_string(task);
  engine->script("/api/chat", ordered_json::array({reply(candidates(ref)), reply(changed_verdict(ref))}));
  EXPECT_EQ(run(g.con, cfg(), g.clock), 1);
  EXPECT_EQ(outcome(task), "gap:changed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_changes WHERE node_id = " + std::to_string(task) +
                  " AND considered_at IS NOT NULL"),
            1);
  const auto gap = gaps::get(g.con, "graph.consequence", "graph.consequence:" + std::to_string(task));
  ASSERT_TRUE(gap);
  EXPECT_DOUBLE_EQ(gap->salience, 0.35);
  EXPECT_EQ(gap->title, "The tax form task now concerns Sam.");
  EXPECT_EQ(purposes(), (std::vector<std::string>{"consequence_opportunities", "consequence"}));
}

TEST_F(consequence_engine, QuietEngagementStampsNothingAfterOneCall) {
  const auto task = task_with_neighbour();
  const std::string ref = "graph_node:" + std::to_string(task);
  engine->script("/api/chat", ordered_json::array({reply(candidates(ref, "leave_alone", false))}));
  EXPECT_EQ(run(g.con, cfg(), g.clock), 0);
  EXPECT_EQ(outcome(task), "nothing");
  EXPECT_EQ(purposes(), (std::vector<std::string>{"consequence_opportunities"}));
  const auto receipt = store::kv_get(g.con, "consequence.decision." + std::to_string(task));
  ASSERT_TRUE(receipt);
  const ordered_json r = ordered_json::parse(*receipt);
  EXPECT_EQ(r["route"], "local");
  EXPECT_EQ(r["outcome"], "nothing");
  EXPECT_EQ(r["source_revision"], count("SELECT revision FROM graph_changes WHERE node_id = " + std::to_string(task)));
}

TEST_F(consequence_engine, UnofferedReferenceRetriesWithOneOutageNoticeThenCloses) {
  const auto task = task_with_neighbour();
  const std::string ref = "graph_node:" + std::to_string(task);
  engine->script("/api/chat", ordered_json::array({reply(candidates("message:999999"))}));
  EXPECT_EQ(run(g.con, cfg(), g.clock), 0);
  EXPECT_EQ(purposes(), (std::vector<std::string>{"consequence_opportunities", "consequence_opportunities_repair"}));
  const auto row = g.con.query_one("SELECT * FROM graph_changes WHERE node_id = ?", {task});
  EXPECT_TRUE(row->is_null("outcome"));
  EXPECT_TRUE(row->is_null("considered_at"));
  EXPECT_EQ(row->get_int("retry_count"), 1);
  EXPECT_EQ(row->get_text("retry_after"), util::iso_utc(g.clock.now() + std::chrono::minutes(1)));
  EXPECT_EQ(row->get_text("retry_reason"), "initial_judgement_unavailable");
  EXPECT_EQ(count("SELECT COUNT(*) FROM gaps WHERE kind = 'consequence.retry' AND closed_at IS NULL"), 1);
  const auto notice = gaps::get(g.con, consequence_retry::KIND, consequence_retry::LOCAL_KEY);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->title, "Kavio could not complete a local check and will retry.");
  EXPECT_EQ(notice->evidence, (std::vector<std::string>{ref}));

  g.clock.advance(util::Span{.minutes = 2});
  engine->script("/api/chat", ordered_json::array({reply(candidates(ref)), reply(changed_verdict(ref))}));
  EXPECT_EQ(run(g.con, cfg(), g.clock), 1);
  const auto closed = gaps::get(g.con, consequence_retry::KIND, consequence_retry::LOCAL_KEY);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->closed_at.has_value());
  EXPECT_EQ(closed->close_reason.value_or(""), "resolved");
}

TEST_F(consequence_engine, UnreachableEngineLeavesARetryNeverNothing) {
  const auto task = task_with_neighbour();
  ordered_json c = cfg();
  c["local_model"]["base_url"] = "http://127.0.0.1:1";
  EXPECT_EQ(run(g.con, c, g.clock), 0);
  EXPECT_EQ(outcome(task), "<waiting>");
  EXPECT_EQ(count("SELECT retry_count FROM graph_changes WHERE node_id = " + std::to_string(task)), 1);
}

TEST_F(consequence_engine, AChangeDuringTheModelWaitLeavesTheRowWaiting) {
  struct Case {
    std::string name, sql;
  };
  const std::vector<Case> cases = {
      {"label", "UPDATE graph_nodes SET label = 'Send the tax form to Sam' WHERE id = ?"},
      {"node gone", "UPDATE graph_nodes SET status = 'retired' WHERE id = ?"},
      {"props", "UPDATE graph_nodes SET props = '{\"done\":true}' WHERE id = ?"},
      {"confidence", "UPDATE graph_nodes SET confidence = 0.9 WHERE id = ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    graph::testing::GraphDb db;
    graph::Fields f;
    f.label = "Send the tax form";
    const auto task = graph::upsert_node(db.con, db.clock, "task", "t", f);
    graph::Fields p;
    p.label = "Sam";
    graph::Fields e;
    e.queue = false;
    graph::add_edge(db.con, db.clock, task, graph::upsert_node(db.con, db.clock, "contact", "s", p), "concerns", e);
    const std::string ref = "graph_node:" + std::to_string(task);
    RunOptions o;
    o.ask_route = "test";
    o.ask = [&](const ordered_json&, const std::string&, const std::string&, store::Db& con, const std::string&,
                const ordered_json&) {
      con.exec(c.sql, {task});
      con.commit();
      return changed_verdict(ref);
    };
    EXPECT_EQ(run(db.con, cfg(), db.clock, o), 0);
    const auto row = db.con.query_one("SELECT * FROM graph_changes WHERE node_id = ?", {task});
    EXPECT_TRUE(row->is_null("considered_at"));
    EXPECT_EQ(row->get_int("retry_count"), 0);
    EXPECT_FALSE(gaps::get(db.con, "graph.consequence", "graph.consequence:" + std::to_string(task)));
  }
}

TEST_F(consequence_engine, UnreadablePropsLeaveTheRowWaitingWithoutACall) {
  const auto task = task_with_neighbour();
  g.con.exec("UPDATE graph_nodes SET props = '[1, 2]' WHERE id = ?", {task});
  g.con.commit();
  int calls = 0;
  RunOptions o;
  o.ask = [&](const ordered_json&, const std::string&, const std::string&, store::Db&, const std::string&,
              const ordered_json&) {
    ++calls;
    return ordered_json{{"verdict", "nothing"}, {"headline", ""}, {"why", "x"}};
  };
  EXPECT_EQ(run(g.con, cfg(), g.clock, o), 0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(outcome(task), "<waiting>");
  EXPECT_EQ(count("SELECT retry_count FROM graph_changes WHERE node_id = " + std::to_string(task)), 0);
}

TEST_F(consequence_engine, TooFewNeighboursIsSkippedWithoutACallUnlessTheOwnerInstructed) {
  struct Case {
    std::string reason;
    std::string outcome;
    int calls;
  };
  for (const Case& c : std::vector<Case>{{"node_new", "skipped", 0}, {"owner_instruction", "nothing", 1}}) {
    graph::testing::GraphDb db;
    graph::Fields f;
    f.label = "Alone";
    const auto node = graph::upsert_node(db.con, db.clock, "task", "alone", f);
    db.con.exec("UPDATE graph_changes SET reason = ? WHERE node_id = ?", {c.reason, node});
    db.con.commit();
    int calls = 0;
    RunOptions o;
    o.ask = [&](const ordered_json&, const std::string&, const std::string&, store::Db&, const std::string&,
                const ordered_json&) {
      ++calls;
      return ordered_json{{"verdict", "nothing"}, {"headline", ""}, {"why", "Nothing follows."}};
    };
    run(db.con, cfg(), db.clock, o);
    EXPECT_EQ(db.con.scalar_text("SELECT outcome FROM graph_changes WHERE node_id = ?", {node}).value_or(""),
              c.outcome)
        << c.reason;
    EXPECT_EQ(calls, c.calls) << c.reason;
  }
}

TEST_F(consequence_engine, RepairPurposesFollowTheIssue) {
  struct Case {
    std::string name;
    std::function<ordered_json(const std::string&)> first;
    std::string repair;
  };
  const std::vector<Case> cases = {
      {"ask at the top level", [](const std::string&) { return ordered_json{{"verdict", "ask"}}; },
       "consequence_comparison_repair"},
      {"action without params",
       [](const std::string& ref) {
         ordered_json v = changed_verdict(ref);
         v["verdict"] = "act";
         v["next"] = {{"kind", "propose_action"}, {"action_type", "calendar.create"}, {"params", ordered_json::object()}};
         return v;
       },
       "consequence_action_repair"},
      {"ask without choices",
       [](const std::string& ref) {
         ordered_json v = changed_verdict(ref);
         v["verdict"] = "act";
         v["next"] = {{"kind", "ask"}, {"question", "Which day suits you?"}};
         v["engagement"]["missing_fact"] = "The day the owner can post the form.";
         return v;
       },
       "consequence_operation_repair"},
  };
  for (const Case& c : cases) {
    graph::testing::GraphDb db;
    graph::Fields f;
    f.label = "Send the tax form";
    const auto task = graph::upsert_node(db.con, db.clock, "task", "t", f);
    const std::string ref = "graph_node:" + std::to_string(task);
    std::vector<std::string> seen;
    JudgeInput in;
    in.node_type = "task";
    in.label = "Send the tax form";
    in.reason = "node_new";
    in.lines = {"Send the tax form concerns Sam"};
    in.evidence = {ref};
    const Ask ask = [&](const ordered_json&, const std::string&, const std::string&, store::Db&,
                        const std::string& purpose, const ordered_json&) {
      seen.push_back(purpose);
      return c.first(ref);   // the repair repeats the same answer
    };
    const auto verdict = _judge(cfg(), db.con, in, ask, "test");
    EXPECT_EQ(seen, (std::vector<std::string>{"consequence", c.repair})) << c.name;
    if (c.name == "ask at the top level") {
      // The repaired answer still lacks the engagement: no verdict.
      EXPECT_FALSE(verdict) << c.name;
    } else {
      // An operation still failing after the repair keeps the first act.
      ASSERT_TRUE(verdict) << c.name;
      EXPECT_EQ((*verdict)["verdict"], "act") << c.name;
    }
  }
}

TEST_F(consequence_engine, DisplayIssueAfterRepairGivesNoVerdict) {
  const auto task = task_with_neighbour();
  const std::string ref = "graph_node:" + std::to_string(task);
  ordered_json bad = changed_verdict(ref);
  bad["headline"] = "See responsibility:12 for the form";
  int calls = 0;
  JudgeInput in;
  in.node_type = "task";
  in.label = "Send the tax form";
  in.reason = "node_new";
  in.lines = {"line"};
  in.evidence = {ref};
  const auto verdict = _judge(cfg(), g.con, in,
                              [&](const ordered_json&, const std::string&, const std::string&, store::Db&,
                                  const std::string&, const ordered_json&) {
                                ++calls;
                                return bad;
                              },
                              "test");
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(!verdict || !_valid_verdict(*verdict));
}

// ---- the queue ----

TEST_F(consequence_engine, QueueOrderFollowsTiersPersonsFreshnessAndRetries) {
  struct Spec {
    std::string name, type, reason, at;
    int retry_count;
    std::optional<std::string> retry_after;
    std::string props = "{}";
  };
  const std::vector<Spec> specs = {
      {"person", "person", "node_new", "2025-03-01T08:59:00Z", 0, std::nullopt},
      {"old task", "task", "node_new", "2025-03-01T08:00:00Z", 0, std::nullopt},
      {"new task", "task", "node_new", "2025-03-01T08:30:00Z", 0, std::nullopt},
      {"retry late", "task", "node_new", "2025-03-01T08:40:00Z", 2, "2025-03-01T08:55:00Z"},
      {"retry early", "task", "node_new", "2025-03-01T08:41:00Z", 1, "2025-03-01T08:50:00Z"},
      {"owed", "obligation", "node_new", "2025-03-01T08:10:00Z", 0, std::nullopt,
       R"({"_model":{"debtor":"owner","state":"promised"}})"},
      {"owner thread", "thread", "owner_instruction", "2025-03-01T07:00:00Z", 0, std::nullopt},
      {"candidate", "source", "node_new", "2025-03-01T08:05:00Z", 0, std::nullopt},
  };
  std::map<std::int64_t, std::string> names;
  for (const Spec& s : specs) {
    graph::Fields f;
    f.label = s.name;
    const std::string key = s.type == "source" ? "message_work:1" : s.name;
    const auto id = graph::upsert_node(g.con, g.clock, s.type, key, ordered_json::parse(s.props), f);
    g.con.exec("UPDATE graph_changes SET reason = ?, at = ? WHERE node_id = ?", {s.reason, s.at, id});
    g.con.exec("UPDATE graph_changes SET retry_count = ?, retry_after = ? WHERE node_id = ?",
               {s.retry_count, s.retry_after, id});
    g.con.commit();
    names[id] = s.name;
  }
  std::vector<std::string> order;
  for (const auto& r : pending(g.con, 20)) order.push_back(names[r.node_id]);
  EXPECT_EQ(order, (std::vector<std::string>{"owner thread", "owed", "candidate", "new task", "old task",
                                             "retry early", "retry late", "person"}));
  EXPECT_EQ(pending(g.con, 3).size(), 3u);
  EXPECT_TRUE(pending(g.con, 0).empty());
}

TEST_F(consequence_engine, FutureRetryWaitsOnlyWithAClock) {
  graph::Fields f;
  f.label = "Later";
  const auto id = graph::upsert_node(g.con, g.clock, "task", "later", f);
  g.con.exec("UPDATE graph_changes SET retry_count = 1, retry_after = '2025-03-01T10:00:00Z' WHERE node_id = ?", {id});
  g.con.commit();
  PendingOptions with_clock;
  with_clock.clock = &g.clock;
  EXPECT_TRUE(pending(g.con, 5, with_clock).empty());
  EXPECT_EQ(pending(g.con, 5).size(), 1u);
}

TEST_F(consequence_engine, PendingWritesNothingWithoutSettlement) {
  graph::Fields f;
  f.label = "Thread with Sam";
  const auto thread = graph::upsert_node(g.con, g.clock, "thread", "thread-1", f);
  const auto before = g.con.scalar_int("SELECT total_changes()").value_or(0);
  PendingOptions o;
  o.clock = &g.clock;
  EXPECT_EQ(pending(g.con, 5, o).size(), 1u);
  EXPECT_EQ(pending(g.con, 5).size(), 1u);
  EXPECT_EQ(g.con.scalar_int("SELECT total_changes()").value_or(0), before);
  EXPECT_EQ(outcome(thread), "<waiting>");
  o.settle_containers = true;
  EXPECT_TRUE(pending(g.con, 5, o).empty());
  EXPECT_EQ(outcome(thread), "container_source");
}

TEST_F(consequence_engine, SettlementAndPriorityNeedAClock) {
  PendingOptions settle;
  settle.settle_containers = true;
  EXPECT_THROW(
      {
        try {
          pending(g.con, 1, settle);
        } catch (const util::ValueError& e) {
          EXPECT_STREQ(e.what(), "container settlement requires a clock");
          throw;
        }
      },
      util::ValueError);
  PendingOptions priority;
  priority.priority_only = true;
  EXPECT_THROW(pending(g.con, 1, priority), util::ValueError);
}

TEST_F(consequence_engine, DisabledPassReturnsZeroAndLeavesTheQueue) {
  const auto task = task_with_neighbour();
  ordered_json c = cfg();
  c["consequence"] = {{"enabled", false}};
  EXPECT_EQ(run(g.con, c, g.clock), 0);
  EXPECT_EQ(outcome(task), "<waiting>");
  EXPECT_EQ(census(g.con)["waiting"], 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM llm_calls"), 0);
}

TEST_F(consequence_engine, StampConsumesOnlyInstructionsUpToTheRowTime) {
  graph::Fields f;
  f.label = "Thread";
  const auto id = graph::upsert_node(g.con, g.clock, "task", "instructed", f);
  const auto row = pending(g.con, 1).at(0);
  g.con.exec("INSERT INTO thread_instructions(source_node_id, created_at, body) VALUES (?, ?, 'before')",
             {id, row.at});
  g.con.exec("INSERT INTO thread_instructions(source_node_id, created_at, body) VALUES (?, '2099-01-01T00:00:00Z', "
             "'after')",
             {id});
  g.con.commit();
  EXPECT_TRUE(_stamp(g.con, g.clock, row, "nothing", ordered_json{{"reason", "Done."}, {"route", "local"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM thread_instructions WHERE consumed_at IS NOT NULL AND body = 'before'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM thread_instructions WHERE consumed_at IS NULL AND body = 'after'"), 1);
  // A newer queue write makes the old version's stamp a no-op.
  PendingRow stale = row;
  stale.revision -= 1;
  EXPECT_FALSE(_stamp(g.con, g.clock, stale, "skipped"));
  EXPECT_EQ(census(g.con)["nothing"], 1);
  EXPECT_EQ(census(g.con)["waiting"], 0);
}

TEST_F(consequence_engine, LocalCandidatesAdmitOnlyOfferedReferences) {
  const std::vector<std::string> refs = {"graph_node:1"};
  EXPECT_EQ(local_opportunities::validate(candidates("graph_node:1"), refs).size(), 1u);
  EXPECT_THROW(local_opportunities::validate(candidates("graph_node:2"), refs), util::ValueError);
  EXPECT_THROW(local_opportunities::validate(ordered_json::array(), refs), util::ValueError);
}

// ---- feedback ----

TEST_F(consequence_engine, FeedbackChainRequeuesDistinctWorkUntilItStops) {
  graph::Fields f;
  f.label = "Send the tax form";
  const auto node = graph::upsert_node(g.con, g.clock, "task", "fb", f);
  const auto consider = [&] {
    g.con.exec("UPDATE graph_changes SET considered_at = '2025-03-01T09:00:00Z', outcome = 'nothing' WHERE node_id = ?",
               {node});
    g.con.commit();
  };
  consider();
  const auto at = *g.con.scalar_text("SELECT at FROM graph_changes WHERE node_id = ?", {node});
  g.con.exec(
      "INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason, judgment,"
      " operation, operation_payload, state) VALUES (?, ?, ?, ?, 'node_new', 'act', 'prepare', '{}', 'pending')",
      {at, at, node, at});
  g.con.commit();
  const auto state = [&] {
    return ordered_json::parse(*store::kv_get(g.con, "consequence.feedback." + std::to_string(node)))["status"];
  };
  EXPECT_EQ(consequence_feedback::refresh(g.con, cfg(), g.clock), 0);
  EXPECT_EQ(state(), "baseline");
  struct Step {
    std::string payload;
    int requeued;
    std::string status;
  };
  const std::vector<Step> steps = {
      {R"({"v":1})", 1, "queued"}, {R"({"v":2})", 1, "queued"}, {R"({"v":1})", 0, "cycle_stopped"},
      {R"({"v":3})", 1, "queued"}, {R"({"v":4})", 1, "queued"}, {R"({"v":5})", 0, "limit_stopped"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.payload);
    consider();
    g.con.exec("UPDATE responsibilities SET operation_payload = ? WHERE source_node_id = ?", {s.payload, node});
    g.con.commit();
    EXPECT_EQ(consequence_feedback::refresh(g.con, cfg(), g.clock), s.requeued);
    EXPECT_EQ(state(), s.status);
    if (s.requeued) {
      EXPECT_EQ(*g.con.scalar_text("SELECT reason FROM graph_changes WHERE node_id = ?", {node}), "self_adjustment");
      EXPECT_EQ(count("SELECT COUNT(*) FROM graph_changes WHERE considered_at IS NULL AND node_id = " +
                      std::to_string(node)),
                1);
    }
  }
  // A waiting row is not re-queued and its state not rewritten.
  g.con.exec("UPDATE graph_changes SET considered_at = NULL WHERE node_id = ?", {node});
  g.con.exec("UPDATE responsibilities SET operation_payload = '{\"v\":9}' WHERE source_node_id = ?", {node});
  g.con.commit();
  const auto before = store::kv_get(g.con, "consequence.feedback." + std::to_string(node));
  EXPECT_EQ(consequence_feedback::refresh(g.con, cfg(), g.clock), 0);
  EXPECT_EQ(store::kv_get(g.con, "consequence.feedback." + std::to_string(node)), before);
  EXPECT_TRUE(consequence_feedback::repeated_operation(g.con, node, "prepare", ordered_json{{"v", 9}}));
  EXPECT_FALSE(consequence_feedback::repeated_operation(g.con, node, "prepare", ordered_json{{"v", 8}}));
  EXPECT_NE(consequence_feedback::context(g.con, node).find("\"operation\": \"prepare\""), std::string::npos);
}

TEST_F(consequence_engine, CodeClosureSettlesTheChainWithoutARequeue) {
  graph::Fields f;
  f.label = "Send the tax form";
  const auto node = graph::upsert_node(g.con, g.clock, "task", "closure", f);
  g.con.exec("UPDATE graph_changes SET considered_at = '2025-03-01T09:00:00Z', outcome = 'nothing' WHERE node_id = ?",
             {node});
  const auto at = *g.con.scalar_text("SELECT at FROM graph_changes WHERE node_id = ?", {node});
  g.con.exec(
      "INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason, judgment,"
      " operation, operation_payload, state) VALUES (?, ?, ?, ?, 'node_new', 'act', 'propose_action', '{}',"
      " 'waiting_action')",
      {at, at, node, at});
  g.con.commit();
  consequence_feedback::refresh(g.con, cfg(), g.clock);
  g.con.exec("UPDATE responsibilities SET state = 'done', result = ? WHERE source_node_id = ?",
             {R"({"outcome":"saved","evidence_ref":"action_outbox:7"})", node});
  g.con.commit();
  EXPECT_EQ(consequence_feedback::refresh(g.con, cfg(), g.clock), 0);
  EXPECT_EQ(ordered_json::parse(*store::kv_get(g.con, "consequence.feedback." + std::to_string(node)))["status"],
            "settled_finished");
  EXPECT_EQ(*g.con.scalar_text("SELECT outcome FROM graph_changes WHERE node_id = ?", {node}), "nothing");
}

TEST_F(consequence_engine, RepeatedOperationIgnoresCaseAndSpacing) {
  graph::Fields f;
  f.label = "Reply";
  const auto node = graph::upsert_node(g.con, g.clock, "task", "reply", f);
  g.con.exec(
      "INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason, judgment,"
      " operation, operation_payload, state) VALUES ('x', 'x', ?, 'x', 'node_new', 'act', 'ask', ?, 'pending')",
      {node, R"({"question":"Which  Day suits you?","choices":["Monday","Tuesday"]})"});
  g.con.commit();
  EXPECT_TRUE(consequence_feedback::repeated_operation(
      g.con, node, "ask", ordered_json{{"choices", {"monday", "TUESDAY"}}, {"question", "which day suits  you?"}}));
}

TEST_F(consequence_engine, ZonelessValidityReadsAsInvalidTimeMetadata) {
  graph::Fields f;
  f.label = "Dentist";
  f.valid_until = "2025-03-02T10:00:00";
  const auto node = graph::upsert_node(g.con, g.clock, "task", "zoneless", f);
  g.con.exec("UPDATE graph_changes SET reason = 'owner_instruction' WHERE node_id = ?", {node});
  g.con.commit();
  std::string seen;
  RunOptions o;
  o.ask = [&](const ordered_json&, const std::string&, const std::string& user, store::Db&, const std::string&,
              const ordered_json&) {
    seen = user;
    return ordered_json{{"verdict", "nothing"}, {"headline", ""}, {"why", "Nothing follows."}};
  };
  run(g.con, cfg(), g.clock, o);
  EXPECT_NE(seen.find("- valid until: invalid time metadata\n"), std::string::npos);
  EXPECT_EQ(seen.find("2025-03-02T10:00:00"), std::string::npos);
}

TEST_F(consequence_engine, ACaseOfTheExactRevisionLinkedToAnActionStampsItsState) {
  const auto task = task_with_neighbour();
  const auto feed = g.con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {task});
  g.con.exec("INSERT INTO action_outbox(created_at, updated_at, action_type, status, disposition) VALUES ('x', 'x',"
             " 'calendar.create', 'proposed', 'notify_confirm')");
  const auto action = g.con.last_insert_rowid();
  g.con.exec(
      "INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_revision,"
      " source_reason, judgment, operation, state, action_id) VALUES ('x', 'x', ?, ?, ?, 'node_new', 'act',"
      " 'propose_action', 'waiting_action', ?)",
      {task, feed->get_text("at"), feed->get_int("revision"), action});
  g.con.commit();
  int calls = 0;
  RunOptions o;
  o.ask = [&](const ordered_json&, const std::string&, const std::string&, store::Db&, const std::string&,
              const ordered_json&) {
    ++calls;
    return ordered_json::object();
  };
  EXPECT_EQ(run(g.con, cfg(), g.clock, o), 0);
  EXPECT_EQ(outcome(task), "responsibility:waiting_action");
  EXPECT_EQ(calls, 0);
}

TEST_F(consequence_engine, CaretakerWaitStampsNothingOnItsOwnRoute) {
  const auto task = task_with_neighbour();
  const std::string ref = "graph_node:" + std::to_string(task);
  ordered_json c = cfg();
  c["caretaker"] = {{"enabled", true}, {"name", "tiny:1b"}, {"base_url", engine->base_url()}};
  engine->script("/api/show", ordered_json::array({ordered_json{
                                  {"json", {{"model_info", {{"general.parameter_count", 1000000000}}},
                                            {"capabilities", {"completion"}}}}}}));
  const ordered_json wait = {{"disposition", "complete"},
                             {"missing", ""},
                             {"result", {{"next_step", "wait"}, {"reason", "The task waits for Sam."},
                                         {"evidence_refs", {ref}}}}};
  engine->script("/api/chat", ordered_json::array({reply(wait)}));
  EXPECT_EQ(run(g.con, c, g.clock), 0);
  EXPECT_EQ(outcome(task), "nothing");
  const ordered_json r = ordered_json::parse(*store::kv_get(g.con, "consequence.decision." + std::to_string(task)));
  EXPECT_EQ(r["route"], "local:caretaker");
  EXPECT_EQ(r["reason"], "The task waits for Sam.");
}

TEST_F(consequence_engine, UnofferedActionsAndToolsGiveNoVerdict) {
  struct Case {
    std::string name;
    ordered_json next;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"a tool call while no tool is indexed",
       {{"kind", "propose_action"}, {"action_type", "mcp.call"},
        {"params", {{"connection_id", "c1"}, {"tool", "t"}, {"schema_hash", "h"}, {"arguments", ordered_json::object()}}}},
       false},
      {"a read tool while no tool is indexed", {{"kind", "investigate"}, {"params", {{"tool", "t"}}}}, false},
      {"email is never offered",
       {{"kind", "propose_action"}, {"action_type", "email.send"},
        {"params", {{"to", "a"}, {"subject", "b"}, {"body", "c"}}}},
       false},
      {"a planned activity", {{"kind", "plan_owner_activity"}, {"prepared", "Post the tax form"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ref = "graph_node:1";
    ordered_json v = changed_verdict(ref);
    v["verdict"] = "act";
    v["next"] = c.next;
    v["engagement"]["missing_fact"] = "Which form version applies.";
    JudgeInput in;
    in.node_type = "task";
    in.label = "Send the tax form";
    in.reason = "node_new";
    in.lines = {"line"};
    in.evidence = {ref};
    const auto verdict = _judge(cfg(), g.con, in,
                                [&](const ordered_json&, const std::string&, const std::string&, store::Db&,
                                    const std::string&, const ordered_json&) { return v; },
                                "test");
    EXPECT_EQ(verdict.has_value(), c.accepted);
    if (verdict && c.accepted) {
      EXPECT_EQ((*verdict)["next"]["kind"], "prepare");
      EXPECT_EQ((*verdict)["next"]["schedule"], true);
      EXPECT_EQ((*verdict)["_decision_route"], "test");
    }
  }
}

TEST_F(consequence_engine, SettingsAndCalendarLimitsMergeOverTheDefaults) {
  const ordered_json s = settings(ordered_json{{"consequence", {{"min_neighbours", 3}}}});
  EXPECT_EQ(s, (ordered_json{{"enabled", true}, {"max_considered_per_pass", 12}, {"min_neighbours", 3},
                             {"second_look", true}, {"fresh_days", 2}}));
  const auto limits = calendar_limits(ordered_json{{"actions", {{"max_proposed_event_minutes", 90}}}});
  EXPECT_EQ(limits.default_event_minutes, 60);
  EXPECT_EQ(limits.max_event_minutes, 90);
}

}  // namespace
}  // namespace kavio::consequence
