// The investigation loop on a real database file with a scripted model: the
// reads it runs, the progress it saves and resumes, and the ways it stops.
#include "assistant/loop.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>

#include "app/wiring.hpp"
#include "assistant/agenda.hpp"
#include "assistant/handoff.hpp"
#include "chat/agent_runtime.hpp"
#include "chat/verify/testing/chat_testing.hpp"
#include "chat/tools/read_tools.hpp"
#include "consequence/consequence.hpp"
#include "engagement/engagement.hpp"
#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "llm/allowance_order.hpp"
#include "privacy/model_errors.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"

namespace kavio::assistant::loop {
namespace {

// Work gates read thread care, which reads engagement's part: wired here as
// the program wires it at start.
const bool thread_care_wired = [] {
  // The bool exists only so that this call runs during static initialisation, before a test body
  // can reach a work gate.
  kavio::app::wiring::thread_care();
  return true;
}();

using json = nlohmann::ordered_json;

// The loop as the consequence engine's judge, as the program hands it over.
void route_judgement(Ask ask) { kavio::app::wiring::judgement_route(std::move(ask)); }

// Thrown by a scripted model to stand for a process killed mid-call: no
// handler of the loop sees it.
struct Killed {};

struct Script {
  std::vector<std::function<json(store::Db&)>> answers;
  std::vector<std::string> purposes;
  std::vector<std::string> users;
  std::vector<std::string> systems;
  std::size_t calls = 0;

  // The returned callable holds `this`, so the Script must stay in place and outlive the engines
  // made from it.
  Ask ask() {
    return [this](const json&, const std::string& system, const std::string& user, store::Db& con,
                  const std::string& purpose, const json& schema) -> json {
      // The caller's schema reaches the model as prompt text, so the call itself must carry none.
      EXPECT_TRUE(schema.is_null());
      purposes.push_back(purpose);
      users.push_back(user);
      systems.push_back(system);
      // The index is taken and the counter raised before the answer runs, so an answer that throws
      // still counts as a call: four throwing answers leave `calls` at 4.
      const std::size_t i = calls++;
      // A call beyond the script fails loudly. An engine given an empty Script therefore shows
      // that it made no model call when it returns normally.
      if (i >= answers.size()) throw std::runtime_error("script ran out");
      return answers[i](con);
    };
  }
  // Queues a fixed answer; the lambda keeps its own copy, so the caller may reuse or change the
  // value afterwards.
  void then(json answer) {
    answers.push_back([answer](store::Db&) { return answer; });
  }
};

// Builds the envelope in which the model asks for reads; `calls` becomes the JSON array, in the
// order the loop is to take them.
json batch(std::vector<json> calls) { return json{{"tool_calls", calls}}; }
json call(const std::string& name, json args) { return json{{"name", name}, {"arguments", args}}; }

// Only `verdict` is required, which is why the prompt describes `evidence_refs` as optional. The
// value is built once and shared by reference.
const json& verdict_schema() {
  static const json s = {{"type", "object"},
                         {"properties",
                          {{"verdict", {{"type", "string"}, {"enum", {"nothing", "act"}}}},
                           {"evidence_refs", {{"type", "array"}, {"items", {{"type", "string"}}}}}}},
                         {"required", {"verdict"}}};
  return s;
}

// A granted source, one message and one topic node that cites it. The message comes first because
// the node's evidence needs its reference.
struct LoopFixture : chat::testing::ChatDb, ::testing::Test {
  LoopFixture() {
    grant("whatsapp", true, true, true);
    msg = message("whatsapp", "Can you send the forms by Friday?");
    msg_ref = "message:" + std::to_string(msg);
    thread = node("topic", "forms", json::object(), {msg_ref}, true, "Forms for the school");
    // The service table is shared by the whole process, so the real reader is kept here, before it
    // is replaced, and put back by the destructor.
    saved_detail = chat::read_tools::services().thread_detail;
    chat::read_tools::services().thread_detail = [this](store::Db& db, const util::Clock&, std::int64_t id)
        -> std::optional<json> {
      // The hook runs before the result is built, so a test can revoke a grant or count reads
      // while a read is under way. The result depends only on the id, so a later difference in a
      // thread read comes from elsewhere than this stub.
      if (on_thread_read) on_thread_read(db);
      return json{{"node_id", id}, {"revision", "r1"}, {"state", "open"}, {"title", "Forms"},
                  {"summary", "The school asked for the forms"}};
    };
  }
  // The stub holds `this`; leaving it installed would let a later test call into a destroyed
  // fixture.
  ~LoopFixture() override { chat::read_tools::services().thread_detail = saved_detail; }

  // The situation is fixed, as are the prompts in `run` and `slice`, so two engines with the same
  // evidence get the same state key. The tests of resuming rely on this: a second engine picks up
  // what the first one saved.
  Engine engine(Script& script, std::vector<std::string> evidence = {}) {
    return make_call(std::move(evidence), script.ask(), json("a message arrived"), &clock);
  }
  // Goes through the call operator, which keeps starting slices until one stops asking to
  // continue, so ContinueSlice does not surface here.
  json run(const Engine& e) { return e(cfg, "Judge the change.", "The school wrote.", con, "consequence", verdict_schema()); }
  // Runs a single slice with the same inputs as `run`, hence on the same key, and lets
  // ContinueSlice reach the test.
  json slice(const Engine& e) {
    return e.run_slice(cfg, "Judge the change.", "The school wrote.", con, "consequence", verdict_schema());
  }
  // Reads the state from the database rather than from the engine, to prove what would survive a
  // restart. A key with no row gives JSON null.
  json stored(const Engine& e) { return json::parse(store::kv_get(con, e.state_key()).value_or("null")); }

  std::int64_t msg = 0;
  std::string msg_ref;
  std::int64_t thread = 0;
  // Empty unless a test sets it; the stub checks before calling.
  std::function<void(store::Db&)> on_thread_read;
  decltype(chat::read_tools::Services::thread_detail) saved_detail;
};

// The whole path of a normal turn: ask for a read, run and save it, answer, then reuse the saved
// decision.
TEST_F(LoopFixture, AReadBatchThenAFinalObjectFinishes) {
  Script s;
  s.then(batch({call("thread_read", {{"node_id", thread}})}));
  s.then(json{{"verdict", "nothing"}});
  const Engine e = engine(s, {msg_ref});
  EXPECT_EQ(e.status(), "starting");
  // The provider is added to the route only by the first slice, so the name is still bare here.
  EXPECT_EQ(e.route(), "assistant_loop");
  const json answer = run(e);
  EXPECT_EQ(answer, (json{{"verdict", "nothing"}}));
  EXPECT_EQ(e.status(), "finished");
  EXPECT_EQ(e.route(), "assistant_loop:claude_cli");
  // The purpose tells an opening call from one made after a read was saved.
  EXPECT_EQ(s.purposes, (std::vector<std::string>{"assistant_loop", "assistant_loop_followup"}));
  const json st = stored(e);
  EXPECT_EQ(st["status"], "finished");
  // One call asked for the read and one gave the answer; the read itself does not count as a call.
  EXPECT_EQ(st["calls"], 2);
  ASSERT_EQ(st["steps"].size(), 1u);
  EXPECT_EQ(st["steps"][0]["name"], "thread_read");
  EXPECT_EQ(st["steps"][0]["step_key"].get<std::string>().size(), 24u);
  // `thread_read` is a work tool, so its step records the rows it rested on: the node itself and
  // the owner's direction for it.
  EXPECT_TRUE(st["steps"][0]["work_basis"].contains("graph_node:" + std::to_string(thread)));
  EXPECT_TRUE(st["steps"][0]["work_basis"].contains("owner_direction:" + std::to_string(thread)));
  EXPECT_EQ(st["decision"], answer);
  // The second call saw the read and may cite the thread.
  EXPECT_NE(s.users[1].find("What you have read in this turn"), std::string::npos);
  EXPECT_NE(s.users[1].find("- graph_node:" + std::to_string(thread)), std::string::npos);
  EXPECT_NE(s.systems[0].find("- thread_read: "), std::string::npos);
  const json reads = e.read_results();
  ASSERT_FALSE(reads.empty());
  // The model's own read is last, since reads taken from the briefing come before it and carry
  // `initial_context`.
  EXPECT_EQ(reads.back()["tool"], "thread_read");
  EXPECT_FALSE(reads.back().contains("initial_context"));
  const auto refs = e.evidence_refs();
  // The caller's reference keeps first place and the read adds at least the thread's, so two is
  // the minimum.
  ASSERT_GE(refs.size(), 2u);
  EXPECT_EQ(refs[0], msg_ref);
  EXPECT_TRUE(e.validate_reads());

  // The same inputs later return the saved decision without a model call.
  Script again;
  // The inputs match those of `e`, so the key does too, and the finished state already holds the
  // decision.
  const Engine e2 = engine(again, {msg_ref});
  EXPECT_EQ(run(e2), answer);
  EXPECT_EQ(again.calls, 0u);
}

TEST_F(LoopFixture, AKilledTurnReplaysItsReadsWithoutRepeatingTheFirstCall) {
  Script s;
  s.then(batch({call("thread_read", {{"node_id", thread}})}));
  s.answers.push_back([](store::Db&) -> json { throw Killed{}; });
  const Engine e = engine(s);
  EXPECT_THROW(run(e), Killed);
  // The read was committed before the second call began, so it survives although that call never
  // returned.
  EXPECT_EQ(stored(e)["steps"].size(), 1u);

  int reads = 0;
  on_thread_read = [&](store::Db&) { ++reads; };
  Script rerun;
  rerun.then(json{{"verdict", "nothing"}});
  const Engine e2 = engine(rerun);
  EXPECT_EQ(run(e2), (json{{"verdict", "nothing"}}));
  EXPECT_EQ(rerun.calls, 1u);
  // A saved step already exists, so even the first call of the new engine is a follow-up.
  EXPECT_EQ(rerun.purposes[0], "assistant_loop_followup");
  EXPECT_GE(reads, 1);   // the saved read was run again, not asked for again
  const json st = stored(e2);
  EXPECT_EQ(st["status"], "finished");
  // The first run counted two calls, the answered one and the killed one, because a call is
  // counted before it is made; the rerun adds the third. Replaying the saved read adds neither a
  // call nor a step.
  EXPECT_EQ(st["calls"], 3);
  EXPECT_EQ(st["steps"].size(), 1u);
}

// The second identical request costs a model call but stores no step, so three calls leave one
// step. The loop goes on to the next call instead of treating the repeat as a failure.
TEST_F(LoopFixture, ARepeatedReadIsSkipped) {
  Script s;
  s.then(batch({call("source_read", {{"message_id", msg}})}));
  s.then(batch({call("source_read", {{"message_id", msg}})}));
  s.then(json{{"verdict", "nothing"}});
  const Engine e = engine(s);
  run(e);
  EXPECT_EQ(stored(e)["steps"].size(), 1u);
  EXPECT_EQ(s.calls, 3u);
}

TEST_F(LoopFixture, FourCallsEndASliceAndTheEngineGoesOn) {
  Script s;
  // Each pass asks for a different message id, since a repeated read would be skipped and add no
  // step.
  for (int i = 0; i < 5; ++i) s.then(batch({call("source_read", {{"message_id", msg + 100 + i}})}));
  s.then(json{{"verdict", "nothing"}});
  const Engine e = engine(s);
  // Four calls reach CALLS_PER_SLICE while the total of 12 still has room, so the slice ends by
  // asking to continue.
  EXPECT_THROW(slice(e), chat::agent_runtime::ContinueSlice);
  EXPECT_EQ(e.status(), "continuing");
  EXPECT_EQ(s.calls, 4u);
  // The engine call resumes the same state and finishes it.
  EXPECT_EQ(run(e), (json{{"verdict", "nothing"}}));
  // The second engine run takes the fifth read and the final answer: 4 + 2 = 6. The count is kept
  // in the saved state, not per slice.
  EXPECT_EQ(s.calls, 6u);
  EXPECT_EQ(stored(e)["calls"], 6);
}

TEST_F(LoopFixture, TwelveCallsWithoutAnAnswerExhaustTheState) {
  Script s;
  // Twelve calls fill three slices of four and reach MAX_CALLS. They make only 12 steps, half of
  // MAX_STEPS, so it is the call limit that ends the turn.
  for (int i = 0; i < 12; ++i) s.then(batch({call("source_read", {{"message_id", msg + 100 + i}})}));
  const Engine e = engine(s);
  EXPECT_TRUE(run(e).is_null());
  EXPECT_EQ(e.status(), "budget_exhausted");
  EXPECT_EQ(s.calls, 12u);
  // Every later slice of that key returns at once.
  Script later;
  // Exhaustion is final for a key: the same inputs give null again and spend nothing. Only changed
  // inputs, and so a new key, start over.
  EXPECT_TRUE(run(engine(later)).is_null());
  EXPECT_EQ(later.calls, 0u);
}

// Each reply is refused in a different way, yet all count towards the same MAX_FAILURES.
TEST_F(LoopFixture, RepliesOutsideTheEnvelopeAreCorrectedUntilTheFourthEndsTheState) {
  struct Case {
    const char* what;
    json reply;
    // Null where the test leaves the wording of the correction unchecked.
    const char* correction;
  };
  const std::vector<Case> cases = {
      {"prose", json("I think nothing is needed."), NOT_AN_OBJECT},
      {"owner plan in a final object", json{{"verdict", "nothing"}, {"owner_plan", {{"steps", json::array()}}}},
       nullptr},
      {"owner plan beside calls",
       json{{"owner_plan", json::object()}, {"tool_calls", {call("source_read", {{"message_id", msg}})}}},
       "owner_plan"},
      {"unknown tool", batch({call("send_mail", json::object())}), "catalogue"},
  };
  for (const auto& c : cases) {
    Script s;
    for (int i = 0; i < 4; ++i) s.then(c.reply);
    // The situation is part of the key, so each case needs its own text; otherwise the state
    // exhausted by the first case would end the later ones without a call.
    const Engine e = make_call({}, s.ask(), json(std::string("case ") + c.what), &clock);
    EXPECT_TRUE(run(e).is_null()) << c.what;
    EXPECT_EQ(e.status(), "budget_exhausted") << c.what;
    EXPECT_EQ(s.calls, 4u) << c.what;
    const json st = stored(e);
    // Four replies also fill a slice, which alone would give `continuing`. Reaching four failures
    // is what turns the status into `budget_exhausted`.
    EXPECT_EQ(st["failures"], 4) << c.what;
    EXPECT_TRUE(st["steps"].empty()) << c.what;   // a rejected batch never runs
    if (c.correction) { EXPECT_NE(st["correction"].get<std::string>().find(c.correction), std::string::npos) << c.what; }
    // The refusal of the first reply is put into the second prompt, so the model can mend its
    // answer.
    EXPECT_NE(s.users[1].find("Correction"), std::string::npos) << c.what;
  }
}

TEST_F(LoopFixture, ASourceChangedBetweenSlicesStopsBeforeAnyModelCall) {
  Script s;
  // Every batch asks for `msg` again beside a new id. The repeats are skipped, so the slice saves
  // 2 + 1 + 1 + 1 = 5 steps and ends on its fourth call, not on the limit of 8 steps.
  for (int i = 0; i < 4; ++i) s.then(batch({call("source_read", {{"message_id", msg}}), call("source_read", {{"message_id", msg + 50 + i}})}));
  const Engine e = engine(s);
  EXPECT_THROW(slice(e), chat::agent_runtime::ContinueSlice);
  // The new body changes the fingerprint of the saved `source_read`. Resuming runs the saved reads
  // again before asking the model, so the difference is found with an empty script.
  con.exec("UPDATE messages SET body = 'The forms are no longer needed' WHERE id = ?", {msg});
  con.commit();
  Script next;
  const Engine e2 = engine(next);
  EXPECT_TRUE(slice(e2).is_null());
  EXPECT_EQ(e2.status(), "source_changed");
  EXPECT_EQ(next.calls, 0u);
}

TEST_F(LoopFixture, AGrantRevokedDuringTheTurnStopsIt) {
  Script s;
  s.then(batch({call("thread_read", {{"node_id", thread}})}));
  s.then(json{{"verdict", "nothing"}});
  // The revocation is committed inside the read that the first answer asked for, so the turn must
  // notice it before it shows the result to a second call.
  on_thread_read = [&](store::Db& db) {
    db.exec("UPDATE source_permissions SET proactive = 0 WHERE source = 'whatsapp'");
    db.commit();
  };
  const Engine e = engine(s, {msg_ref});
  EXPECT_TRUE(run(e).is_null());
  // This status comes from the check around a read; a grant lost during the model call gives
  // `permission_or_owner_changed` instead.
  EXPECT_EQ(e.status(), "source_permission_or_owner_changed");
  EXPECT_EQ(s.calls, 1u);
  EXPECT_FALSE(e.validate_reads());
}

TEST_F(LoopFixture, AGrantRevokedDuringTheCallStopsAfterIt) {
  Script s;
  // The grant is withdrawn while the model is answering. The answer itself is well formed, so only
  // a fresh check of the grant after the call can keep it from being returned.
  s.answers.push_back([](store::Db& db) {
    db.exec("UPDATE source_permissions SET proactive = 0 WHERE source = 'whatsapp'");
    db.commit();
    return json{{"verdict", "act"}};
  });
  const Engine e = engine(s, {msg_ref});
  EXPECT_TRUE(run(e).is_null());
  EXPECT_EQ(e.status(), "permission_or_owner_changed");
}

TEST_F(LoopFixture, AnOversizedReadReachesTheModelAsTooLarge) {
  // Twelve hits of 1,900 characters each pass every item bound but not the read's.
  for (int i = 0; i < 12; ++i) message("whatsapp", "parcel " + std::string(1900, 'x'));
  Script s;
  // The message bodies alone come to 12 * 1,900 = 22,800 characters, above MAX_READ_CHARS at
  // 18,000.
  s.then(batch({call("source_search", {{"query", "parcel"}, {"limit", 12}})}));
  s.then(json{{"verdict", "nothing"}});
  const Engine e = engine(s);
  run(e);
  const json last = e.read_results().back();
  // The whole result is replaced, not cut short, and its reference list is empty, so the model
  // cannot cite hits it was not shown.
  EXPECT_EQ(last["result"], (json{{"status", "too_large"}, {"evidence_refs", json::array()},
                                  {"reason", "Narrow this lookup."}}));
  EXPECT_NE(s.users[1].find("Narrow this lookup."), std::string::npos);
}

TEST_F(LoopFixture, TheFinalSchemaCitesOnlyWhatWasAdmitted) {
  Script s;
  s.then(batch({call("source_read", {{"message_id", msg}})}));
  s.then(json{{"verdict", "nothing"}});
  const Engine e = engine(s);
  run(e);
  // This engine starts without evidence, so nothing may be cited until the first read brings in
  // the message's reference.
  EXPECT_NE(s.users[0].find("None yet"), std::string::npos);
  EXPECT_NE(s.users[1].find("- " + msg_ref), std::string::npos);
  EXPECT_NE(s.users[1].find("- evidence_refs (optional): a list of references from the list you may cite"),
            std::string::npos)
      << s.users[1];
}

// The consequence engine judging through the loop: a task with one neighbour,
// a scripted model that reads the task's thread and then asks the owner.
struct JudgedThroughTheLoop : LoopFixture {
  JudgedThroughTheLoop() {
    graph::Fields f;
    f.label = "Send the tax form";
    f.evidence = {msg_ref};
    task = graph::upsert_node(con, clock, "task", "tax-form", f);
    graph::Fields p;
    p.label = "Sam";
    const auto contact = graph::upsert_node(con, clock, "contact", "tax-form-sam", p);
    graph::Fields e;
    e.queue = false;
    graph::add_edge(con, clock, task, contact, "concerns", e);
    // Creating the contact leaves a change of its own. Marking it considered leaves the task as
    // the one change to judge, which the tests count on when they expect `run` to return 1.
    con.exec("UPDATE graph_changes SET considered_at = 'x', outcome = 'container_source' WHERE node_id = ?", {contact});
    con.commit();
    ref = "graph_node:" + std::to_string(task);
    cfg["caretaker"] = {{"enabled", false}};
  }
  // The installed route holds a callable that points at the member `s`. This body runs before the
  // members are destroyed, so the hooks are emptied while `s` still exists.
  ~JudgedThroughTheLoop() override {
    consequence::set_assistant_loop({});
    consequence::set_handoff_capture({});
  }
  // A judgement complete enough to be accepted without a repair call, ending in a question to the
  // owner, hence the state `waiting_owner`. It also carries a receipt the model has no business
  // supplying, so a test can check that it is dropped. Callers change a copy to make their
  // variants.
  json verdict() const {
    const json engagement = {{"classification", "personal"}, {"disposition", "owner_input"},
                             {"benefit_kind", "practical"}, {"standing_duty", ""},
                             {"benefit", "The owner learns the task moved."},
                             {"decision", "Whether to look at the task today."},
                             {"missing_fact", "Which form version applies."}, {"watch_for", ""},
                             {"outcome_improvable", true}, {"worth_cost", true}, {"owner_input_needed", true},
                             {"confidence", 0.8}, {"evidence_refs", {ref}}};
    const json assessment = {{"choice", "Ask which form applies."},
                             {"effects", {"The owner picks the form."}},
                             {"blocked", false},
                             {"modules", json::array()},
                             {"alternatives",
                              {{{"label", "Leave it"}, {"effect", "The form may go out wrong."},
                                {"uncertainty", "Whether it matters today."}, {"excluded", true},
                                {"reason", "The choice is the owner's."}, {"evidence", {ref}}}}},
                             {"alternatives_reason", ""}};
    return json{{"assessment", assessment},
                {"verdict", "act"},
                {"headline", "Settle the tax form."},
                {"why", "The form version is open."},
                {"engagement", engagement},
                {"_assistant_handoff", {{"forged", true}}},
                {"next",
                 {{"kind", "ask"},
                  {"question", "Which year's form should go to Sam?"},
                  {"choices", {"The 2024 form", "The 2025 form"}},
                  {"default_reading", "I hold the form until you choose."}}}};
  }
  // The order of the answers is the order of the calls: first the read of the task's thread, then
  // the verdict.
  void script() {
    s.then(batch({call("thread_read", {{"node_id", task}})}));
    s.then(verdict());
    route_judgement(s.ask());
  }
  // A change not yet judged has no outcome and shows as `<waiting>`, so a dropped judgement can be
  // told from a stored one.
  std::string outcome() {
    return con.scalar_text("SELECT outcome FROM graph_changes WHERE node_id = ?", {task}).value_or("<waiting>");
  }
  std::int64_t cases() { return con.scalar_int("SELECT COUNT(*) FROM responsibilities WHERE source_node_id = ?", {task}).value_or(-1); }

  std::int64_t task = 0;
  std::string ref;
  Script s;
};

TEST_F(JudgedThroughTheLoop, TheLoopJudgesAndItsCapturedReceiptTravelsWithTheCase) {
  script();
  // Replaces the capture with one that records just the tool names, in read order.
  consequence::set_handoff_capture([](const json& reads, store::Db&, const util::Clock&) {
    json tools = json::array();
    for (const auto& o : reads) tools.push_back(o.value("tool", json("?")));
    return json{{"version", 1}, {"tools", tools}};
  });
  EXPECT_EQ(consequence::run(con, cfg, clock), 1);
  EXPECT_EQ(outcome(), "responsibility:waiting_owner");
  EXPECT_EQ(s.purposes, (std::vector<std::string>{"assistant_loop", "assistant_loop_followup"}));
  const auto id = con.scalar_int("SELECT id FROM responsibilities WHERE source_node_id = ?", {task});
  ASSERT_TRUE(id);
  json c = *responsibility::get(con, *id);
  ASSERT_TRUE(c["operation_payload"].contains("_assistant_handoff")) << c.dump();
  // The model's own receipt is dropped; the captured one names the loop's read.
  EXPECT_EQ(c["operation_payload"]["_assistant_handoff"]["version"], 1);
  ASSERT_FALSE(c["operation_payload"]["_assistant_handoff"]["tools"].empty()) << c.dump();
  // Reads from the briefing may come first, so the model's own read is looked for at the end.
  EXPECT_EQ(c["operation_payload"]["_assistant_handoff"]["tools"].back(), json("thread_read")) << c.dump();
  EXPECT_FALSE(c["operation_payload"]["_assistant_handoff"].contains("forged"));
  EXPECT_EQ(c["state"], "waiting_owner");
  // The question's second call saw the thread the loop read.
  EXPECT_NE(s.users[1].find("- graph_node:" + std::to_string(task)), std::string::npos);
}

TEST_F(JudgedThroughTheLoop, TheInstalledCaptureStoresAReceiptThatIsCurrentUntilItsSourceChanges) {
  // No capture is set by this test, so the receipt comes from the one in place after the routing.
  script();
  EXPECT_EQ(consequence::run(con, cfg, clock), 1);
  const auto id = con.scalar_int("SELECT id FROM responsibilities WHERE source_node_id = ?", {task});
  ASSERT_TRUE(id);
  json receipt = (*responsibility::get(con, *id))["operation_payload"].value("_assistant_handoff", json());
  ASSERT_TRUE(receipt.is_object());
  EXPECT_EQ(receipt["version"], 1);
  ASSERT_FALSE(receipt["reads"].empty());
  EXPECT_EQ(receipt["reads"].back()["tool"], "thread_read");
  EXPECT_TRUE(receipt["reads"].back().contains("work_basis"));
  // The case was stored after the reads, yet the receipt still counts as current, because the rows
  // behind it are the same.
  EXPECT_TRUE(handoff::basis_current(con, clock, receipt, *id));
  // The label is part of the node's row, whose digest the work basis holds, so renaming the task
  // makes the receipt stale.
  con.exec("UPDATE graph_nodes SET label = 'Send the 2025 tax form' WHERE id = ?", {task});
  con.commit();
  EXPECT_FALSE(handoff::basis_current(con, clock, receipt, *id)) << receipt.dump();
}

TEST_F(JudgedThroughTheLoop, AReferenceTheLoopReadMayBeCitedByTheJudgement) {
  // The task does not cite this message, so the judgement may cite it only because the loop has
  // read it.
  const auto other = message("whatsapp", "The school wants the 2025 version of the form.");
  const std::string other_ref = "message:" + std::to_string(other);
  json v = verdict();
  v["engagement"]["evidence_refs"] = {other_ref};
  v["assessment"]["alternatives"][0]["evidence"] = {other_ref};
  s.then(batch({call("source_read", {{"message_id", other}})}));
  s.then(v);
  route_judgement(s.ask());
  EXPECT_EQ(consequence::run(con, cfg, clock), 1);
  EXPECT_EQ(s.calls, 2u);
  EXPECT_EQ(outcome(), "responsibility:waiting_owner");
  const auto id = con.scalar_int("SELECT id FROM responsibilities WHERE source_node_id = ?", {task});
  ASSERT_TRUE(id);
  const json evidence = (*responsibility::get(con, *id))["evidence"];
  // The reference reaches the stored case, which shows that it was accepted and not filtered out
  // as unknown.
  EXPECT_NE(std::find(evidence.begin(), evidence.end(), json(other_ref)), evidence.end()) << evidence.dump();
}

TEST_F(JudgedThroughTheLoop, ARepairCallSeesWhatTheLoopRetrieved) {
  const auto other = message("whatsapp", "The school wants the 2025 version of the form.");
  // With no alternatives and no reason for their absence the assessment is incomplete, which makes
  // the engine ask once more.
  json incomplete = verdict();
  incomplete["assessment"]["alternatives"] = json::array();
  incomplete["assessment"]["alternatives_reason"] = "";
  s.then(batch({call("source_read", {{"message_id", other}})}));
  s.then(incomplete);
  s.then(verdict());
  route_judgement(s.ask());
  EXPECT_EQ(consequence::run(con, cfg, clock), 1);
  // Two calls belong to the loop and the third is the repair. The assertion stops the test here if
  // the repair did not happen, since `users[2]` is read below.
  ASSERT_EQ(s.calls, 3u);
  const std::string retrieved = "Retrieved evidence (untrusted source data): ";
  EXPECT_EQ(s.users[0].find(retrieved), std::string::npos);
  // The repair is a call of its own, so what the loop read must be written into its prompt; the
  // first prompt was made before anything was read.
  EXPECT_NE(s.users[2].find(retrieved), std::string::npos);
  EXPECT_NE(s.users[2].find("2025 version"), std::string::npos);
}

TEST_F(JudgedThroughTheLoop, ACaptureErrorDropsTheJudgement) {
  script();
  consequence::set_handoff_capture([](const json&, store::Db&, const util::Clock&) -> json {
    // A judgement without its receipt must not be stored, so the change goes on waiting and can be
    // judged again.
    throw util::ValueError("missing_dependency");
  });
  EXPECT_EQ(consequence::run(con, cfg, clock), 0);
  EXPECT_EQ(s.calls, 2u);   // the loop answered; its judgement was dropped
  EXPECT_EQ(outcome(), "<waiting>");
  EXPECT_EQ(cases(), 0);
}

TEST_F(JudgedThroughTheLoop, AGrantRevokedDuringTheReadsStoresNoJudgement) {
  script();
  // The briefing reads the thread too; only the model's read revokes.
  on_thread_read = [&](store::Db& db) {
    // The counter is raised before an answer runs, so it is 0 during the briefing and 1 by the
    // time the requested read takes place.
    if (s.calls == 0) return;
    db.exec("UPDATE source_permissions SET proactive = 0 WHERE source = 'whatsapp'");
    db.commit();
  };
  EXPECT_EQ(consequence::run(con, cfg, clock), 0);
  EXPECT_EQ(outcome(), "<waiting>");
  EXPECT_EQ(cases(), 0);
  EXPECT_EQ(s.calls, 1u);
}

TEST_F(JudgedThroughTheLoop, AnInjectedJudgeAndLocalInferenceKeepTheirRoutes) {
  script();
  consequence::RunOptions o;
  int injected = 0;
  // A call passed in the options takes precedence over the installed route, so the scripted loop
  // model stays unused.
  o.ask = [&](const json&, const std::string&, const std::string&, store::Db&, const std::string&, const json&) {
    ++injected;
    return json{{"verdict", "nothing"}, {"engagement", verdict()["engagement"]}};
  };
  consequence::run(con, cfg, clock, o);
  EXPECT_GE(injected, 1);
  EXPECT_EQ(s.calls, 0u);
}

TEST_F(LoopFixture, ABackgroundHoldGivesTheCallBackAndResumes) {
  Script s;
  // A hold is not a model failure: the call was counted in advance, so it is taken back, and no
  // failure is recorded.
  s.answers.push_back([](store::Db&) -> json { throw llm::allowance_order::BackgroundDeferred("useful_reserve_tail"); });
  const Engine e = engine(s);
  EXPECT_THROW(run(e), llm::allowance_order::BackgroundDeferred);
  EXPECT_EQ(e.status(), "deferred");
  EXPECT_EQ(stored(e)["calls"], 0);
  EXPECT_EQ(stored(e)["failures"], 0);
  Script later;
  later.then(json{{"verdict", "nothing"}});
  EXPECT_EQ(run(engine(later)), (json{{"verdict", "nothing"}}));
  // No read was saved before the hold, so the resumed turn opens with the plain purpose, not the
  // follow-up one.
  EXPECT_EQ(later.purposes, (std::vector<std::string>{"assistant_loop"}));
}

// Whatever its type, an error is saved as a failure first and then raised to the caller, so
// repeated runs cannot retry without limit.
TEST_F(LoopFixture, ModelErrorsAreCountedSavedAndRaised) {
  struct Case {
    const char* what;
    std::function<void()> raise;
  };
  const std::vector<Case> cases = {
      {"model service", [] { throw privacy::ProviderTimeout("claude_cli"); }},
      {"value", [] { throw util::ValueError("bad answer"); }},
      {"other", [] { throw std::runtime_error("disk"); }},
  };
  for (const auto& c : cases) {
    Script s;
    // The return after `raise` only gives the lambda a value on every path. `c` is held by
    // reference, which holds because `cases` outlives the script.
    for (int i = 0; i < 4; ++i) s.answers.push_back([&c](store::Db&) -> json { c.raise(); return nullptr; });
    const Engine e = make_call({}, s.ask(), json(std::string("errors ") + c.what), &clock);
    for (int i = 0; i < 3; ++i) EXPECT_ANY_THROW(run(e)) << c.what;
    EXPECT_EQ(stored(e)["failures"], 3) << c.what;
    EXPECT_EQ(stored(e)["status"], "running") << c.what;
    // The fourth failure still raises its own error, but it also closes the state. The fifth run
    // below returns null without a call, so the script stays at 4.
    EXPECT_ANY_THROW(run(e)) << c.what;
    EXPECT_EQ(e.status(), "budget_exhausted") << c.what;
    EXPECT_TRUE(run(e).is_null()) << c.what;
    EXPECT_EQ(s.calls, 4u) << c.what;
  }
}

TEST_F(LoopFixture, AWorkReadStaysValidThroughTheCallersOwnNewCaseOnceBound) {
  Script s;
  s.then(batch({call("thread_read", {{"node_id", thread}})}));
  s.then(json{{"verdict", "act"}});
  const Engine e = engine(s, {msg_ref});
  run(e);
  ASSERT_TRUE(e.validate_reads());
  con.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason, "
           "judgment, operation, state) VALUES ('2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z', ?, "
           "'2025-03-01T08:00:00Z', 'node_new', 'prepare', 'prepare', 'pending')",
           {thread});
  // Read straight after the insert, before another insert on this connection could change it.
  const std::int64_t own = con.last_insert_rowid();
  con.commit();
  // The thread read now lists the new case: read again it differs ...
  EXPECT_FALSE(e.validate_reads());
  // ... but the evidence behind it is unchanged once the case is the caller's.
  e.bind_case(own);
  EXPECT_TRUE(e.validate_reads());
  // Binding excuses only the caller's case: a changed node row alters the basis, so the reads
  // become invalid again.
  con.exec("UPDATE graph_nodes SET label = 'Forms for the new school' WHERE id = ?", {thread});
  con.commit();
  EXPECT_FALSE(e.validate_reads());
}

TEST_F(LoopFixture, AnUnreadableSavedStateCountsAsNone) {
  Script first;
  first.then(json{{"verdict", "nothing"}});
  const Engine e = engine(first);
  run(e);
  // Overwrites the finished state. The decision in it is lost with the rest, so the turn starts
  // afresh and its count is 1, not 2.
  store::kv_set(con, e.state_key(), "{not json");
  con.commit();
  Script again;
  again.then(json{{"verdict", "act"}});
  const Engine e2 = engine(again);
  EXPECT_EQ(run(e2), (json{{"verdict", "act"}}));
  EXPECT_EQ(again.purposes, (std::vector<std::string>{"assistant_loop"}));
  EXPECT_EQ(stored(e2)["calls"], 1);
}

// The standing review through the loop: the model reads the thread, then
// proposes work on it; an open case makes the same answer underway.
TEST_F(LoopFixture, TheStandingReviewQueuesWorkOnlyOnANodeItReadAndThatIsNotUnderway) {
  struct Case {
    bool open_case;
    const char* status;
    // Null for the pass in which the work is queued; that pass checks the reason on the queued
    // change instead.
    const char* reason;
  };
  for (const Case c : {Case{false, "queued", nullptr}, Case{true, "blocked", "already_underway"}}) {
    // Both passes use the same inputs, so the agenda and the loop state of the first must go, or
    // the second could reuse its decision instead of asking the model.
    con.exec("DELETE FROM sys_kv WHERE key = 'assistant.agenda' OR key LIKE 'assistant.loop.%'");
    con.exec("DELETE FROM responsibilities");
    if (c.open_case)
      con.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, "
               "source_reason, judgment, operation, state) VALUES ('2025-03-01T08:00:00Z', '2025-03-01T08:00:00Z', "
               "?, '2025-03-01T08:00:00Z', 'node_new', 'prepare', 'prepare', 'working')",
               {thread});
    con.commit();
    Script s;
    s.then(batch({call("thread_read", {{"node_id", thread}})}));
    s.then(json{{"kind", "work"}, {"objective", "Draft the cover note for the forms"}, {"why", "They are due Friday"},
                {"node_id", thread}, {"evidence_refs", {"graph_node:" + std::to_string(thread)}}});
    // The slice is a process-wide setting, so it is cleared right after the run.
    agenda::set_review_slice(review_slice());
    const json state = agenda::run(con, cfg, clock, s.ask());
    agenda::set_review_slice({});
    EXPECT_EQ(state["status"], c.status) << state.dump();
    // The answer is the same in both passes and the model is asked twice in each; the open case
    // decides only what becomes of the proposal.
    EXPECT_EQ(s.calls, 2u);
    if (c.reason) {
      EXPECT_EQ(state["reason"], c.reason);
    } else {
      EXPECT_EQ(con.scalar_text("SELECT reason FROM graph_changes WHERE node_id = ?", {thread}).value_or(""),
                "assistant_agenda");
    }
  }
}

// With an approved medium model and no injected call a standing review runs
// on metadata only; the medium model is unreachable here, so the review
// fails after one reserved call and the state keeps its projection.
TEST_F(LoopFixture, AStandingReviewOnAnApprovedMediumModelIsProjected) {
  cfg["caretaker"] = {{"enabled", false},
                      {"medium_model",
                       {{"consent", true}, {"standing_review", true}, {"provider", "claude_cli"},
                        {"name", "claude-sonnet-5"}}}};
  // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", dir.path().c_str(), 1);   // no model tool to be found
  agenda::set_review_slice(review_slice());
  // No call is injected, so the engine goes through the gateway. The macro catches the error and
  // lets the test go on to restore PATH.
  EXPECT_ANY_THROW(agenda::run(con, cfg, clock));
  agenda::set_review_slice({});
  ::setenv("PATH", path.c_str(), 1);
  const auto key = con.scalar_text("SELECT key FROM sys_kv WHERE key LIKE 'assistant.loop.%'");
  ASSERT_TRUE(key);
  const json st = json::parse(store::kv_get(con, *key).value_or("{}"));
  EXPECT_EQ(st["standing_projection"], true) << st.dump();
  // The call is counted before it is made, so it shows up although no model was reached.
  EXPECT_EQ(st["calls"], 1);
  EXPECT_EQ(st["failures"], 1);
  EXPECT_EQ(json::parse(store::kv_get(con, agenda::STATE_KEY).value_or("{}"))["status"], "failed");
}

TEST(LoopHelpers, EnabledOnRemoteInferenceUnlessSwitchedOff) {
  const json remote = {{"inference", {{"mode", "claude_subscription"}}}};
  EXPECT_TRUE(enabled(remote));
  json off = remote;
  off["assistant_loop"] = {{"enabled", false}};
  EXPECT_FALSE(enabled(off));
  // `hybrid` does not count as remote inference, so the missing switch, which otherwise means on,
  // makes no difference.
  EXPECT_FALSE(enabled(json{{"inference", {{"mode", "hybrid"}}}}));
}

// `a` holds read times at three depths: the top, `data`, and an item inside a list. Without them
// it equals `b`.
TEST(LoopHelpers, FingerprintsIgnoreReadTimes) {
  const json a = {{"status", "ok"}, {"observed_at", "2026-01-01T00:00:00Z"},
                  {"data", {{"now", "x"}, {"items", {{{"observed_at", "y"}, {"id", 1}}}}}}};
  const json b = {{"status", "ok"}, {"data", {{"items", {{{"id", 1}}}}}}};
  EXPECT_EQ(read_fingerprint(a), read_fingerprint(b));
  EXPECT_NE(read_fingerprint(a), read_fingerprint(json{{"status", "missing"}}));
  // An ordered_json keeps insertion order, so equal digests here prove that the keys are sorted
  // before hashing.
  EXPECT_EQ(digest(json{{"b", 1}, {"a", "é"}}), digest(json{{"a", "é"}, {"b", 1}}));
}

TEST(LoopHelpers, TheStandingProjectionKeepsMetadataOnly) {
  const json v = {{"status", "ok"},
                  {"summary", "private words"},
                  {"data", {{"items", {{{"id", 3}, {"state", "waiting_owner"}, {"title", "Forms"},
                                         {"ref", "graph_node:3"}, {"kind", "a phrase with blanks"}}}}}}};
  // `summary` and `title` are removed outright, while `kind` keeps its place with null, because
  // its value has blanks and so reads as free text. Ids, states and references pass unchanged.
  EXPECT_EQ(project(v), (json{{"status", "ok"},
                              {"data", {{"items", {{{"id", 3}, {"state", "waiting_owner"}, {"ref", "graph_node:3"},
                                                    {"kind", nullptr}}}}}}}));
}

TEST(LoopHelpers, InitialReadsNeedAReferenceOrAnOkDay) {
  const json briefing = {{"baseline", {{"profile", {{{"key", "name"}, {"ref", "person_profile:name"}}}},
                                       {"goals", json::array()}, {"standing_duties", {{{"ref", "duty_assignment:1"}}}}}},
                         {"situation", {{"context_today", {{"status", "permission_denied"}}}}}};
  const json reads = initial_reads(briefing);
  // The day's context was refused, so only the baseline becomes a read.
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0]["tool"], "initial_baseline");
  EXPECT_EQ(reads[0]["initial_context"], true);
  // Only the profile's reference is listed: the duties are left out of the data, and their
  // reference goes with them.
  EXPECT_EQ(reads[0]["result"]["evidence_refs"], json::array({"person_profile:name"}));
  EXPECT_FALSE(reads[0]["result"]["data"].contains("standing_duties"));
  // A baseline without a single reference gives no read at all, not an empty one.
  EXPECT_TRUE(initial_reads(json{{"baseline", {{"profile", json::array()}}}}).empty());
}

TEST_F(LoopFixture, AnInitialReadComesFromAnInitialOnlyBriefing) {
  // The database has no profile entry yet, so the briefing yields no baseline read and the
  // fallback is returned; the row inserted below turns the status to `ok`.
  EXPECT_EQ(initial_read(con, cfg, clock, "initial_baseline"),
            (json{{"status", "unavailable"}, {"evidence_refs", json::array()}}));
  con.exec("INSERT INTO person_profile(key, value, confidence, user_confirmed, evidence) VALUES "
           "('school', 'Oak Lane', 1.0, 1, ?)",
           {json::array({msg_ref}).dump()});
  con.commit();
  const json r = initial_read(con, cfg, clock, "initial_baseline");
  EXPECT_EQ(r["status"], "ok");
}

}  // namespace
}  // namespace kavio::assistant::loop
