/*
 * Runs the message work functions against a fresh copy of the database, with real responsibility
 * cases and a real action ledger, while a fake model server answers the questions of thread birth.
 * The fixture installs a shared set of seams before each test and clears it afterwards; a test
 * that needs another seam copies seams(), changes the copy and installs that. Its helpers write a
 * message, then the event and graph node that refer to it, then a proposal that cites them. The
 * tests call the work functions on those rows and read the outcome back from the tables.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "actions/ledger.hpp"
#include "connectors/messages/work.hpp"
#include "modules/module_birth.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/fake_model_server.hpp"

namespace kavio::connectors::messages::work {
namespace {

using nlohmann::ordered_json;
namespace mb = modules::module_birth;
// The parse result is dereferenced unchecked, so only a well-formed UTC literal may be passed.
util::Instant at(const char* t) { return *util::parse_iso_utc(t); }

// One scripted chat reply. The content is JSON kept as a string inside the JSON reply, so it is
// parsed separately from the envelope around it.
ordered_json chat_answer(const std::string& content) {
  return {{"json",
           {{"model", "small-m"},
            {"message", {{"role", "assistant"}, {"content", content}}},
            {"done", true},
            {"prompt_eval_count", 30},
            {"eval_count", 7}}}};
}

// Messages with their events and event nodes, real cases, and the fake
// engine answering thread birth.
class MessageWork : public ::testing::Test {
 protected:
  // One server lives for the whole suite. SetUp resets and scripts it again for each test, which
  // the exact request counts from chats() depend on.
  static void SetUpTestSuite() { engine = new kavio::testing::peers::FakeModelServer(); }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  void SetUp() override {
    engine->reset();
    // Names no existing thread and the module "family", the value the first test later finds on
    // both the case and the thread's home.
    engine->script("/api/chat", ordered_json::array({chat_answer(R"({"thread": "none", "module": "family", "confidence": 0.7})")}));
    dir_ = store::testing::make_temp_dir("kavio-message-work");
    path_ = store::testing::fresh_db_copy(dir_);
    con = store::Db::open(path_);
    cfg = {{"local_model", {{"provider", "ollama"}, {"name", "small-m"}, {"base_url", engine->base_url()}}}};
    Seams s;
    // Leaves finished, project_events and watch_versions empty in the shared set; only the repair
    // test fills in watch_versions. With work allowed for every node, a refusal in these tests has
    // to come from another check.
    s.work_allowed = [](store::Db&, const ordered_json&, const util::Clock&, std::int64_t) { return true; };
    // Copies the request field by field into the real case store, so that tests can read the
    // resulting row. OpenWork has no operation field, which is why the operation is fixed here.
    s.open_case = [](store::Db& c, const util::Clock& k, const OpenWork& w) {
      responsibility::OpenCase oc;
      oc.source_node_id = w.node_id;
      oc.source_changed_at = w.changed_at;
      oc.source_revision = w.revision;
      oc.source_reason = w.reason;
      oc.judgment = w.judgment;
      oc.rationale = w.rationale;
      oc.operation = "propose_action";
      oc.operation_payload = w.payload;
      oc.evidence = w.evidence;
      return responsibility::open_case(c, k, oc);
    };
    s.transition = [](store::Db& c, const util::Clock& k, std::int64_t id, const std::string& state, std::int64_t action,
                      const ordered_json& result, const std::optional<std::string>& wake) {
      responsibility::Transition t;
      t.result = result;
      t.next_wakeup = wake;
      t.action_id = action;
      responsibility::transition(c, k, id, state, t);
    };
    set_seams(s);
  }
  // The seams and birth links outlive a fixture, and some hold lambdas that capture the fixture or
  // a test's local variable, so both are emptied here before they could dangle. The connection
  // closes before the folder with its database file is removed.
  void TearDown() override {
    set_seams({});
    mb::install({});
    con.close();
    std::filesystem::remove_all(dir_);
  }
  // All messages share chat, sender, time and body; the running number gives each its own
  // source_record_id (r1, r2 and so on) within a test.
  std::int64_t message(const std::string& source = "whatsapp") {
    con.exec("INSERT INTO messages(source, source_record_id, chat_id, sender_raw, ts, body, is_from_me, conversation_kind,"
             " processed) VALUES (?, ?, 'chat-1', 'anna', '2026-03-10T09:00:00Z', 'Dentist Tuesday 14:30', 0, 'direct', 1)",
             {source, "r" + std::to_string(++seq_)});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // The event of a message and its graph node with a change row.
  std::pair<std::int64_t, std::int64_t> event(std::int64_t msg, const std::string& ts = "2026-03-17T13:30:00Z") {
    // The payload's source_record_id, such as "message:5", is what ties the event to its message.
    // The returned pair is event id first, node id second.
    con.exec("INSERT INTO events (ts, source, type, payload) VALUES (?, 'message', 'appointment', ?)",
             {ts, ordered_json{{"source_record_id", "message:" + std::to_string(msg)}, {"summary", "Dentist"}}.dump()});
    const auto e = con.last_insert_rowid();
    // The node key "event:<id>" has the same form as the event_ref stored in a case's operation
    // payload.
    con.exec("INSERT INTO graph_nodes (type, node_key, label, created_at, updated_at) VALUES ('event', ?, 'Dentist',"
             " '2026-03-10T09:00:00Z', '2026-03-10T09:00:00Z')",
             {"event:" + std::to_string(e)});
    const auto n = con.last_insert_rowid();
    // Gives the node a change with a revision, which a case records as the source state it was
    // opened for.
    con.exec("INSERT INTO graph_changes (node_id, at, reason) VALUES (?, '2026-03-10T09:05:00Z', 'created')", {n});
    con.commit();
    return {e, n};
  }
  store::Row msg_row(std::int64_t id) { return *con.query_one("SELECT * FROM messages WHERE id = ?", {id}); }
  // The default start equals the default time in event(), so a proposal and an event made with
  // defaults agree on the start. Passing other codes removes the calendar_worthy mark.
  std::int64_t proposal(const std::vector<std::string>& refs, const std::string& start = "2026-03-17T13:30:00Z",
                        const std::vector<std::string>& codes = {"calendar_worthy"}) {
    actions::ledger::Proposal p;
    p.action_type = "calendar.create";
    p.params = {{"summary", "Dentist"}, {"start", start}, {"end", "2026-03-17T14:30:00Z"}};
    p.reason_codes = codes;
    p.source_refs = refs;
    p.proposed_by = "user";
    p.disposition = "notify_confirm";
    return actions::ledger::propose_action(con, clock, p);
  }
  // Counts only chat requests, so the number says how often the model was really asked.
  std::size_t chats() {
    std::size_t n = 0;
    for (const auto& r : engine->requests())
      if (r.path == "/api/chat") ++n;
    return n;
  }

  static kavio::testing::peers::FakeModelServer* engine;
  std::filesystem::path dir_;
  std::string path_;
  store::Db con;
  ordered_json cfg;
  int seq_ = 0;
  // Fixed three hours after the messages and a week before the default event, so the appointment
  // is still ahead. The repair test expects this exact time as the new change time.
  util::FixedClock clock{at("2026-03-10T12:00:00Z")};
};
kavio::testing::peers::FakeModelServer* MessageWork::engine = nullptr;
using message_work = MessageWork;

// The module is not passed to prepare: it comes from the model's answer and must reach both the
// case and the thread's home after a single question. The event node exists beforehand, since
// project stays false.
TEST_F(message_work, AJudgedProposalGetsACaseAModuleAndAThread) {
  const auto m = message();
  const auto [e, n] = event(m);
  const auto case_id = prepare(con, cfg, clock, msg_row(m), e, "Dentist", "Worth the calendar");
  ASSERT_TRUE(case_id);
  const auto c = *con.query_one("SELECT * FROM responsibilities WHERE id = ?", {*case_id});
  EXPECT_EQ(c.get_int("source_node_id"), n);
  EXPECT_EQ(c.get_text("operation"), "propose_action");
  EXPECT_EQ(c.get_text("source_reason"), "message_calendar_judged");
  EXPECT_EQ(c.opt_text("module"), std::optional<std::string>("family"));
  EXPECT_EQ(ordered_json::parse(c.get_text("operation_payload")),
            (ordered_json{{"action_type", "calendar.create"}, {"event_ref", "event:" + std::to_string(e)}}));
  EXPECT_EQ(*con.scalar_text("SELECT module FROM thread_homes WHERE node_id = ?", {n}), "family");
  EXPECT_EQ(chats(), 1u);

  // Linked to its action, a second prepare answers the same case and asks nothing.
  const auto a = proposal({"message:" + std::to_string(m), "event:" + std::to_string(e)});
  // The action cites the message and the event; linking it moves the case to waiting_action
  // through the transition seam.
  link(con, clock, *case_id, a);
  EXPECT_EQ(*con.scalar_text("SELECT state FROM responsibilities WHERE id = ?", {*case_id}), "waiting_action");
  EXPECT_EQ(prepare(con, cfg, clock, msg_row(m), e, "Dentist", "Worth the calendar"), case_id);
  EXPECT_EQ(chats(), 1u);
}

// What may not be carried opens nothing.
TEST_F(message_work, WorkThatCannotBeCarriedOpensNothing) {
  // No enabled module reads the source.
  const auto m = message("signal");
  // Inserts one disabled "signal" row for each module, so that no module is left reading that
  // source.
  con.exec("INSERT INTO module_sources (module, source, enabled, changed_at) SELECT id, 'signal', 0, 'x' FROM advocate_modules");
  con.commit();
  const auto [e, n] = event(m);
  EXPECT_FALSE(eligible(con, msg_row(m)));
  EXPECT_FALSE(prepare(con, cfg, clock, msg_row(m), e, "Dentist", "r"));

  // The event is edited while the model is asked.
  const auto m2 = message();
  const auto [e2, n2] = event(m2);
  mb::Links links;
  // Birth calls this hook partway through prepare, which lets the test move the event from 13:30
  // to 15:00 over a second connection. That write can commit only while prepare holds no write
  // lock. The init-capture copies e2, a structured binding, into the lambda.
  links.stance = [this, e2 = e2](const ordered_json&) {
    store::Db other = store::Db::open(path_);
    other.exec("UPDATE events SET ts = '2026-03-17T15:00:00Z' WHERE id = ?", {e2});
    other.commit();
    return std::string();
  };
  mb::install(links);
  EXPECT_FALSE(prepare(con, cfg, clock, msg_row(m2), e2, "Dentist", "r"));
  // Covers both halves of the test: neither the unread source nor the edited event left a case.
  // The single chat request belongs to the second half, so the refused source cost no question.
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM responsibilities"), 0);
  EXPECT_EQ(chats(), 1u);
  (void)n;
  (void)n2;
}

// Older proposals are linked two a run, and only when one message and one event match.
TEST_F(message_work, ReconcileLinksAtMostTwoUnambiguousProposals) {
  // These three cite only their message, so the event has to be found through the message.
  std::vector<std::int64_t> actions;
  for (int i = 0; i < 3; ++i) {
    const auto m = message();
    const auto [e, n] = event(m);
    actions.push_back(proposal({"message:" + std::to_string(m)}));
    (void)e;
    (void)n;
  }
  // Two messages cited, and a message with two events at the same start.
  const auto m1 = message(), m2 = message();
  proposal({"message:" + std::to_string(m1), "message:" + std::to_string(m2)});
  const auto twin = message();
  // Both events carry the same message reference and the same start, so neither can be preferred.
  event(twin);
  event(twin);
  proposal({"message:" + std::to_string(twin)});
  // No calendar-worthy reason code.
  const auto plain = message();
  // Matches one message and one event like the good ones; the reason code is the only difference.
  event(plain);
  proposal({"message:" + std::to_string(plain)}, "2026-03-17T13:30:00Z", {"other"});

  // Three of the six proposals qualify: the first run links two, the second the remaining one, and
  // the third finds nothing. The ambiguous proposals do not use up the limit.
  EXPECT_EQ(reconcile_pending(con, cfg, clock), 2);
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM responsibilities WHERE action_id IS NOT NULL"), 2);
  EXPECT_EQ(reconcile_pending(con, cfg, clock), 1);
  EXPECT_EQ(reconcile_pending(con, cfg, clock), 0);
  for (const auto a : actions)
    EXPECT_TRUE(con.scalar_int("SELECT 1 FROM responsibilities WHERE action_id = ?", {a})) << a;
  // Three good proposals, one citing two messages, one with twin events and one without the code
  // make six.
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM action_outbox"), 6);   // nothing proposed again
}

// An "act" receipt whose proposal never came is decided again, one a pass,
// unless its event's birth chose the watch-only home with an answer.
TEST_F(message_work, OrphanedActReceiptsAreRetriedUnlessAWatchOnlyChoiceWasMade) {
  const auto m = message();
  const std::string ref = "message:" + std::to_string(m);
  // Unlike event(), this payload also carries date_precision "datetime", marking the appointment
  // as precisely timed.
  con.exec("INSERT INTO events (ts, source, type, payload) VALUES ('2026-03-17T13:30:00Z', 'message', 'appointment', ?)",
           {ordered_json{{"source_record_id", ref}, {"summary", "Dentist"}, {"date_precision", "datetime"}}.dump()});
  const auto e = con.last_insert_rowid();
  con.exec("INSERT INTO graph_nodes (type, node_key, label, created_at, updated_at) VALUES ('event', ?, 'Dentist', 'x', 'x')",
           {"event:" + std::to_string(e)});
  const auto n = con.last_insert_rowid();
  con.exec("INSERT INTO graph_changes (node_id, at, reason) VALUES (?, '2026-03-10T09:05:00Z', 'created')", {n});
  // The receipt says "act" but no proposal is made for it. Its reason codes start as an empty
  // list, so any later content shows that it was decided again.
  con.exec("INSERT INTO intake_decisions (source_ref, source, decision, action_type, summary, reason_codes, confidence,"
           " resolved) VALUES (?, 'whatsapp', 'act', 'calendar_create_pending', 'Dentist', '[]', 0.8, 0)",
           {ref});
  // The birth row must name the revision of the node's current change, so it is read back instead
  // of assumed.
  const auto revision = *con.scalar_int("SELECT revision FROM graph_changes WHERE node_id = ?", {n});
  // watch_only together with an answered route stands for a real choice, which holds the retry
  // back.
  con.exec("INSERT INTO module_births (source_node_id, source_revision, origin, route, module_answer, watch_only,"
           " created_at) VALUES (?, ?, 'birth', 'text_model', 'no_thread', 1, 'x')",
           {n, revision});
  con.commit();
  const auto codes = [&] { return *con.scalar_text("SELECT reason_codes FROM intake_decisions WHERE source_ref = ?", {ref}); };
  EXPECT_EQ(retry_orphan_intake(con, cfg, clock, {}, 1), 0);
  EXPECT_EQ(codes(), "[]");
  // An unanswered birth does not hold it back.
  con.exec("UPDATE module_births SET route = 'unanswered', module_answer = NULL WHERE source_node_id = ?", {n});
  con.commit();
  EXPECT_EQ(retry_orphan_intake(con, cfg, clock, {}, 1), 1);
  EXPECT_NE(codes().find("event_lane:"), std::string::npos) << codes();
  EXPECT_EQ(retry_orphan_intake(con, cfg, clock, {}, 0), 0);
}

// A closure is re-entered once per state, only with the typed-judgement provider.
TEST_F(message_work, TheWatchRepairReentersAClosureOncePerState) {
  // A closed message work change: the node key names message 7, and the change is already
  // considered with outcome "nothing".
  con.exec("INSERT INTO graph_nodes (type, node_key, label, props, created_at, updated_at) VALUES ('source',"
           " 'message_work:7', 'Message requiring consideration', '{\"a\": 1}', 'x', 'x')");
  const auto n = con.last_insert_rowid();
  con.exec("INSERT INTO graph_changes (node_id, at, reason, considered_at, outcome) VALUES (?, '2026-03-10T09:00:00Z',"
           " 'created', '2026-03-10T09:01:00Z', 'nothing')",
           {n});
  con.commit();
  ordered_json versions = {{"messages:7", "f1"}};
  Seams s = seams();
  // Captures versions by reference, so assigning a new value later changes what the repair sees
  // without installing the seam again.
  s.watch_versions = [&versions](store::Db&, const ordered_json&, const util::Clock&, const store::Row&) {
    return std::optional<ordered_json>(versions);
  };
  set_seams(s);
  EXPECT_EQ(provisional_watch_repair::repair(con, cfg, clock), 0);   // not the typed-judgement provider
  const ordered_json vesk = {{"judgement", {{"provider", "cloudflare_vesk"}}}};
  EXPECT_EQ(provisional_watch_repair::repair(con, vesk, clock), 1);
  // Re-entry moves the change time from 09:00 to the clock's 12:00 and clears considered_at, which
  // makes the change open again.
  auto row = *con.query_one("SELECT at, considered_at FROM graph_changes WHERE node_id = ?", {n});
  EXPECT_EQ(row.get_text("at"), "2026-03-10T12:00:00Z");
  EXPECT_TRUE(row.is_null("considered_at"));
  // The memo is kept per node and remembers the state already re-entered; the fingerprint is what
  // later runs compare.
  const auto memo = ordered_json::parse(*store::kv_get(con, REPAIR_PREFIX + std::to_string(n)));
  EXPECT_TRUE(memo["previous_revision"].is_number_integer());
  EXPECT_EQ(memo["fingerprint"].get<std::string>().size(), 64u);
  // Closed again in the same state: skipped.
  con.exec("UPDATE graph_changes SET considered_at = 'y', outcome = 'nothing' WHERE node_id = ?", {n});
  con.commit();
  EXPECT_EQ(provisional_watch_repair::repair(con, vesk, clock), 0);
  // A changed message makes it eligible again; inside the caller's transaction
  // the savepoint carries the write.
  versions = {{"messages:7", "f2"}};
  // SQLite cannot nest BEGIN, hence the savepoint. The repair must leave the outer transaction
  // open for the caller to commit, which the in_transaction check confirms.
  con.begin();
  EXPECT_EQ(provisional_watch_repair::repair(con, vesk, clock), 1);
  EXPECT_TRUE(con.in_transaction());
  con.commit();
  // A failure undoes every write of the run.
  con.exec("UPDATE graph_changes SET considered_at = 'z', outcome = 'nothing' WHERE node_id = ?", {n});
  con.commit();
  versions = {{"messages:7", "f3"}};
  // Writes a probe row before throwing, so the test shows that the rollback also covers writes
  // made by a seam on the same connection. The unreachable return gives the lambda its return
  // type; without it the type would be void and would not fit the seam.
  s.watch_versions = [&versions](store::Db& c, const ordered_json&, const util::Clock&, const store::Row&) {
    c.exec("INSERT INTO sys_kv (key, value) VALUES ('probe', '1')");
    throw std::runtime_error("boom");
    return std::optional<ordered_json>(versions);
  };
  set_seams(s);
  EXPECT_THROW(provisional_watch_repair::repair(con, vesk, clock), std::runtime_error);
  EXPECT_FALSE(store::kv_get(con, "probe"));
  EXPECT_EQ(*con.scalar_text("SELECT outcome FROM graph_changes WHERE node_id = ?", {n}), "nothing");
}

}  // namespace
}  // namespace kavio::connectors::messages::work
