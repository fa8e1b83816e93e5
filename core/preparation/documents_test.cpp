/*
 * Exercises document preparation end to end on a fresh database with a scripted model server, then
 * checks the rows that remain. A seeded message, graph node and working case feed `produce`; the
 * saved draft goes on to `listing`, `decide_route` and `run_approved`, and further groups start
 * from the same seed for repair admission, attention gaps and handed-over evidence. The server
 * hands out scripted replies in call order, so a full production needs the writer's answer first
 * and the reviewer's second. Several tests put the case back to 'working' with SQL before they run
 * it again. Hooks are installed through free functions and outlive the fixture object, so each
 * TearDown clears what its fixture or tests installed.
 */
#include "preparation/documents.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "deliver/push.hpp"
#include "graph/nodes.hpp"
#include "llm/api_keys.hpp"
#include "preparation/attention.hpp"
#include "preparation/basis.hpp"
#include "preparation/repair.hpp"
#include "privacy/vault.hpp"
#include "responsibility/meeting_brief.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "util/errors.hpp"
#include "util/testing.hpp"

namespace kavio::preparation {
namespace {

using json = nlohmann::ordered_json;
using kavio::testing::peers::FakeModelServer;

// At 105 characters this sits above the 80-character minimum for a body, and it still does at 109
// once the contact's name is replaced by [[Contact1]]. It carries the real name on purpose, so
// that a test can tell the stored text from the text shown to the owner.
const char* const PD_BODY =
    "- Confirm the venue booking with Sam Reed before Friday\n- Collect the signed forms\n- Share the final list";

// The model's answer travels as text inside the chat reply: `answer` is dumped into `content`, so
// it is parsed a second time after the HTTP body. Any JSON value fits, which lets a test send an
// array where an object is expected.
json pd_reply(const json& answer) {
  return json{{"json",
               {{"model", "small-m"},
                {"message", {{"role", "assistant"}, {"content", answer.dump()}}},
                {"done", true},
                {"prompt_eval_count", 30},
                {"eval_count", 7}}}};
}

// Gives each test one consistent case: a message with an alias in it, a node whose evidence is
// that message, and a case that copies the node's change time and revision. Changing one of these
// without the others makes the case look as if its source had moved, and productions then stop for
// a different reason than the one under test.
class prepared_documents : public ::testing::Test {
 protected:
  // Derived fixtures inherit these static functions and share the one `engine` pointer. Each suite
  // therefore creates its own server, and the pointer is deleted and cleared before the next suite
  // fills it again.
  static void SetUpTestSuite() { engine = new FakeModelServer(); }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  void SetUp() override {
    // The server lives for the whole suite, so replies and recorded requests from an earlier test
    // have to go first. Tests that expect `requests()` to be empty depend on this.
    engine->reset();
    // Each key lookup answers none, so keys stored on the machine cannot change a run. `cfg` names
    // a hosted provider for work generation, and the first test checks that the recorded calls
    // still went to the local one.
    llm::api_keys::set_keychain_lookup([](const std::string&) { return std::optional<std::string>(); });
    path = store::testing::fresh_db_copy(dir.path());
    con = store::Db::open(path);
    // The tests count on this first contact receiving the alias [[Contact1]], which the message
    // row below already contains.
    privacy::add_entity(con, "Sam Reed", "contact", "contact");
    con.exec("INSERT INTO messages (source, source_record_id, chat_id, sender_raw, sender_alias, ts, body, processed)"
             " VALUES ('signal', 'r1', 'chat-1', '+15550100', '[[Contact1]]', '2026-06-01T10:00:00Z',"
             " 'Can you get the venue list sorted with [[Contact1]]?', 1)");
    con.commit();
    // The row id has to be read before the next insert replaces it. The result, such as
    // "messages:1", is the form used for evidence and source references; the reply tests take the
    // number back out by skipping the nine characters of "messages:".
    msg = "messages:" + std::to_string(con.last_insert_rowid());
    graph::Fields f;
    f.label = "Venue checklist";
    f.evidence = {msg};
    node = graph::upsert_node(con, clock, "task", "task:venue", json{{"what", "venue"}}, f);
    // Time and revision come from the change that the upsert recorded and are not made up here,
    // because the case is tied to exactly that change of its source.
    const auto ch = con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {node});
    at = ch->get_text("at");
    rev = ch->get_int("revision");
    // The case starts as 'working' with one attempt counted, as if a work pass had just taken it,
    // so `produce` can be called directly. `prepared` in the payload matches the default request
    // of `run`.
    con.exec("INSERT INTO responsibilities (created_at, updated_at, source_node_id, source_changed_at, source_revision,"
             " source_reason, judgment, rationale, operation, operation_payload, state, evidence, attempt_count)"
             " VALUES (?, ?, ?, ?, ?, 'node_new', 'act', 'A checklist helps', 'prepare', ?, 'working', ?, 1)",
             {at, at, node, at, rev, json{{"deliverable", true}, {"prepared", "Prepare the venue checklist"}}.dump(),
              json::array({msg}).dump()});
    case_id = con.last_insert_rowid();
    con.commit();
  }
  void TearDown() override { llm::api_keys::set_keychain_lookup({}); }

  json cfg() {
    return json{{"local_model", {{"provider", "ollama"}, {"name", "small-m"}, {"base_url", engine->base_url()}}},
                {"inference", {{"mode", "hybrid"}}},
                {"work_generation", {{"provider", "anthropic"}}},
                {"caretaker", {{"enabled", false}}}};
  }
  // A complete answer that passes the checks. Each rejection test spoils one part of it, so the
  // reported errors can be traced to that part alone. `source_refs` names the seeded message,
  // which is among the evidence offered to the writer.
  json writer(const std::string& body = PD_BODY, const std::string& status = "ready") {
    return {{"status", status}, {"title", "Venue checklist"}, {"kind", "checklist"}, {"body", body},
            {"why", "The booking is open"}, {"next_step", ""}, {"source_refs", {msg}}, {"missing", json::array()}};
  }
  // An accepting review in its full form: besides the verdict, each of the three grounding checks
  // needs a status, a reason and its references. A check that does not apply carries an empty
  // list, while a supported one names its evidence.
  json useful() {
    const json check = {{"status", "supported"}, {"reason", "stated"}, {"evidence_refs", {msg}}};
    return {{"output_form", "document"},
            {"verdict", "useful"},
            {"reason", "Saves collecting the items"},
            {"benefit", "Saves collecting the items"},
            {"evidence_refs", {msg}},
            {"grounding",
             {{"source_links", check},
              {"factual_claims", check},
              {"material_commitments", {{"status", "not_applicable"}, {"reason", "none"}, {"evidence_refs", json::array()}}}}}};
  }
  // The situation is empty, yet an answer that cites the seeded message is accepted, so the
  // evidence on offer comes from what is stored for the case or its node.
  std::string run(const std::string& request = "Prepare the venue checklist") {
    return produce(con, cfg(), clock, case_id, request, Situation{});
  }
  // Reads the row anew on each call and returns a temporary. Copy an element that is needed later,
  // because a reference into the temporary dangles once the statement ends. The case must exist,
  // since the optional is dereferenced unchecked.
  json case_row() { return *responsibility::get(con, case_id); }
  // Sorted by `seq`, so comparing the list checks the order of the steps as well as which ones
  // were recorded.
  std::vector<std::string> tools() {
    std::vector<std::string> out;
    for (const auto& r : con.query("SELECT tool FROM agent_steps WHERE responsibility_id = ? ORDER BY seq", {case_id}))
      out.push_back(r.get_text("tool"));
    return out;
  }
  std::vector<std::string> purposes() {
    std::vector<std::string> out;
    for (const auto& r : con.query("SELECT purpose FROM llm_calls ORDER BY id")) out.push_back(r.get_text("purpose"));
    return out;
  }
  std::pair<int, json> decide_raw(const json& body) { return decide_route(con, clock, body.dump()); }

  static FakeModelServer* engine;
  // `dir` is declared before `con`, so the connection is destroyed before the directory that holds
  // its database file.
  kavio::util::testing::TempDir dir;
  std::string path;
  store::Db con;
  // Time stands still unless a test calls `advance`, which lets tests compare retry times exactly.
  // It is two hours after the seeded message and one hour after the reply cases made further down.
  util::FixedClock clock{*util::parse_iso_utc("2026-06-01T12:00:00Z")};
  std::string msg, at;
  std::int64_t node = 0, case_id = 0, rev = 0;
};
FakeModelServer* prepared_documents::engine = nullptr;

// Follows one draft from production through the refused decisions to an edited use. The order
// matters: the refusals need an undecided draft, and the lookups at the end need the superseded
// one.
TEST_F(prepared_documents, ProducesAReviewedDocumentAndTheOwnerUsesIt) {
  engine->script("/api/chat", json::array({pd_reply(writer()), pd_reply(useful())}));
  EXPECT_EQ(run(), "waiting_owner");
  const auto d = con.query_one("SELECT * FROM prepared_drafts WHERE responsibility_id = ?", {case_id});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->get_int("version"), 1);
  EXPECT_EQ(d->get_text("disposition"), "draft");
  EXPECT_EQ(d->get_text("next_step"), "");
  EXPECT_NE(d->get_text("basis"), "{}");
  // The saved body holds the alias and not the name. `listing` puts the name back for the owner,
  // as checked below, so text read from the table must not be shown as it stands.
  EXPECT_NE(d->get_text("body").find("[[Contact1]]"), std::string::npos);
  EXPECT_EQ(d->get_text("body").find("Sam Reed"), std::string::npos);
  const json c = case_row();
  EXPECT_EQ(c["state"], "waiting_owner");
  EXPECT_EQ(c["result"]["receipt"], "artifact_saved");
  // Three steps but only two model calls: the validation attempt is counted against the repair
  // limit, and the last step is the save. The purpose `prepare_artifact` is the writer's call,
  // while the step of the same name records the published draft.
  EXPECT_EQ(tools(), (std::vector<std::string>{"preparation_validation_attempt", "prepared_work_review", "prepare_artifact"}));
  EXPECT_EQ(purposes(), (std::vector<std::string>{"prepare_artifact", "prepared_work_review"}));
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM llm_calls WHERE provider <> 'ollama'").value_or(-1), 0);

  const json listed = listing(con, clock);
  ASSERT_EQ(listed["drafts"].size(), 1u);
  const json& item = listed["drafts"][0];
  EXPECT_NE(item["body"].get<std::string>().find("Sam Reed"), std::string::npos);
  EXPECT_EQ(item["stale"], false);
  EXPECT_EQ(item["presentation"], "document");
  // The writer gave no next step, so there is nothing to approve. A later test fills in
  // `next_step` on a similar draft and sees this turn true.
  EXPECT_EQ(item["can_approve"], false);
  EXPECT_FALSE(item.contains("basis"));
  const std::int64_t id = d->get_int("id");

  struct C {
    std::string name;
    json body;
    int status;
    std::string error;
  };
  // Wrong types, an unlisted reason and an overlong body give 400; a well-formed request that does
  // not fit the decision or the draft gives 409, and so does an unknown decision. `true` and 1.5
  // are not accepted as ids. A null or empty reason counts as none, which is why those rows get as
  // far as the missing next step. The long body is one character over the 20000 limit.
  const std::vector<C> refusals = {
      {"approve without next step", {{"id", id}, {"decision", "approve"}}, 409,
       "draft needs fresh preparation before approval"},
      {"reason with use", {{"id", id}, {"decision", "use"}, {"reason", "mine"}}, 409,
       "a reason belongs to not_useful only"},
      {"unknown decision", {{"id", id}, {"decision", "send"}}, 409, "unknown decision"},
      {"id true", {{"id", true}, {"decision", "use"}}, 400, "id must be a number"},
      {"id 1.5", {{"id", 1.5}, {"decision", "use"}}, 400, "id must be a number"},
      {"reason outside", {{"id", id}, {"decision", "not_useful"}, {"reason", "meh"}}, 400,
       "reason must be one of not_needed, mine, wrong_kind, already_done"},
      {"long body", {{"id", id}, {"decision", "use_with_changes"}, {"body", std::string(20001, 'x')}}, 400,
       "body must be text of at most 20000 characters"},
      {"no edited body", {{"id", id}, {"decision", "use_with_changes"}}, 409, "an edited body is required"},
      {"reason null is none", {{"id", id}, {"decision", "approve"}, {"reason", nullptr}}, 409,
       "draft needs fresh preparation before approval"},
      {"body null is none", {{"id", id}, {"decision", "use_with_changes"}, {"body", nullptr}}, 409,
       "an edited body is required"},
      {"body not text", {{"id", id}, {"decision", "use_with_changes"}, {"body", 12}}, 400,
       "body must be text of at most 20000 characters"},
      {"reason not text", {{"id", id}, {"decision", "not_useful"}, {"reason", true}}, 400,
       "reason must be one of not_needed, mine, wrong_kind, already_done"},
      {"empty reason means none", {{"id", id}, {"decision", "approve"}, {"reason", ""}}, 409,
       "draft needs fresh preparation before approval"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const auto [status, body] = decide_raw(r.body);
    EXPECT_EQ(status, r.status);
    EXPECT_EQ(body, json({{"error", r.error}}));
    // The rows share one draft, so a refusal must leave it undecided. If one of them changed the
    // disposition, the rows after it would be refused for that and not for their own fault.
    EXPECT_EQ(con.scalar_text("SELECT disposition FROM prepared_drafts WHERE id = ?", {id}), "draft");
  }
  EXPECT_EQ(decide_route(con, clock, "{not json").first, 400);

  // An edit is saved as a new version and does not overwrite the draft. Version 1 becomes
  // 'superseded' and version 2 is 'used', with the outer spaces trimmed and the name turned back
  // into its alias before saving.
  const auto [status, used] =
      decide_raw({{"id", id}, {"decision", "use_with_changes"}, {"body", "  Edited list for Sam Reed: venue, forms.  "}});
  ASSERT_EQ(status, 200);
  const std::int64_t edited = used["edited_draft_id"].get<std::int64_t>();
  EXPECT_EQ(used["disposition"], "used");
  EXPECT_EQ(con.scalar_int("SELECT version FROM prepared_drafts WHERE id = ?", {edited}), 2);
  EXPECT_EQ(con.scalar_text("SELECT disposition FROM prepared_drafts WHERE id = ?", {edited}), "used");
  EXPECT_EQ(con.scalar_text("SELECT body FROM prepared_drafts WHERE id = ?", {edited}),
            "Edited list for [[Contact1]]: venue, forms.");
  EXPECT_EQ(con.scalar_text("SELECT disposition FROM prepared_drafts WHERE id = ?", {id}), "superseded");
  const auto again = decide_raw({{"id", id}, {"decision", "use"}});
  EXPECT_EQ(again.first, 409);
  EXPECT_EQ(again.second["error"], "draft is no longer awaiting a decision");

  // The superseded version leads to the owner's edited copy.
  const auto found = current_used_document(con, clock, case_row(), id, 1);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)["id"], edited);
  // `true` is not a version number, though a loose comparison would treat it as 1 and find the
  // draft.
  EXPECT_FALSE(current_used_document(con, clock, case_row(), id, true));
}

// Each bad answer parks the case in 'waiting_evidence' and saves no draft. Only the writer's reply
// is scripted, because an answer that fails the shape checks is not sent on for review.
TEST_F(prepared_documents, InvalidAnswersParkTheCase) {
  struct C {
    std::string name;
    json answer;
    std::string reason;
    json errors;
  };
  // The checks do not stop at the first error. A body of 79 characters misses the minimum by one
  // and gives one error, while an answer that is not an object fails all five checks and lists
  // them in order. Only the writer's own "no_useful_output" gives the reason
  // `no_useful_preparation`; a missing status counts as an invalid answer.
  const std::vector<C> cases = {
      {"short body", writer(std::string(79, 'b')), "invalid_preparation",
       {"body_must_be_80_to_24000_characters"}},
      {"no useful output", writer(PD_BODY, "no_useful_output"), "no_useful_preparation", {"status_must_be_ready"}},
      {"placeholder", writer(std::string(PD_BODY) + "\n- Call [your name] back"), "invalid_preparation",
       {"document_must_pass_content_validation"}},
      {"unoffered reference", [&] {
         json a = writer();
         a["source_refs"] = {"messages:999"};
         return a;
       }(),
       "invalid_preparation", {"source_refs_must_be_nonempty_and_from_supplied_evidence"}},
      {"not an object", json::array(), "invalid_preparation",
       {"status_must_be_ready", "title_required", "body_must_be_80_to_24000_characters",
        "document_must_pass_content_validation", "source_refs_must_be_nonempty_and_from_supplied_evidence"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine->reset();
    engine->script("/api/chat", json::array({pd_reply(c.answer)}));
    // Each row needs a case that looks newly taken: 'working', without the last result and under a
    // new attempt number, because publication is guarded on the attempt.
    con.exec("UPDATE responsibilities SET state = 'working', result = '', attempt_count = attempt_count + 1 WHERE id = ?",
             {case_id});
    // Validation attempts are counted from these steps. The repair tests show that a fourth
    // attempt is blocked, and there are five rows here, so the count has to start again for each.
    con.exec("DELETE FROM agent_steps WHERE responsibility_id = ?", {case_id});
    con.commit();
    EXPECT_EQ(run(), "waiting_evidence");
    const json r = case_row()["result"];
    EXPECT_EQ(r["reason"], c.reason);
    EXPECT_EQ(r["validation_errors"], c.errors);
    EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM prepared_drafts"), 0);
  }
}

// The review has a verdict but no grounding, so the writer's valid document is not published on
// the verdict alone. The case is 'blocked' and not parked, and the result keeps only the error's
// class name.
TEST_F(prepared_documents, MalformedReviewBlocksWithoutPublishing) {
  engine->script("/api/chat", json::array({pd_reply(writer()), pd_reply(json{{"verdict", "useful"}})}));
  EXPECT_EQ(run(), "blocked");
  EXPECT_EQ(case_row()["result"], json({{"reason", "preparation_review_unavailable"}, {"error_type", "ValueError"}}));
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM prepared_drafts"), 0);
}

// The request text is judged before the writer is asked. A request to write or send a message
// cancels the case, since a message is an action and not a document.
TEST_F(prepared_documents, MessageRequestsCancelWithoutAModelCall) {
  for (const char* request : {"Draft a reply to Sam", "Reply to Sam about the venue", "write the email"}) {
    SCOPED_TRACE(request);
    con.exec("UPDATE responsibilities SET state = 'working' WHERE id = ?", {case_id});
    con.commit();
    EXPECT_EQ(run(request), "cancelled");
    EXPECT_EQ(case_row()["result"]["reason"], "message_requires_action_not_document");
  }
  EXPECT_TRUE(engine->requests().empty());
  // The check looks for a request and not for single words: "Replying to" and "messages" in a
  // heading do not count.
  EXPECT_FALSE(asks_for_message("Replying to Sam: venue notes"));
  EXPECT_FALSE(asks_for_message("Prepare messages overview"));
}

// Writer outages have their own budget of three failures. The first at 12:00 leaves the case
// pending, the second at 12:02 does so with a longer wait, and the third at 12:08 blocks it.
TEST_F(prepared_documents, WriterOutageSpendsTheAvailabilityBudget) {
  engine->script("/api/chat", json::array({json{{"status", 503}, {"body", "busy"}}}));
  std::vector<std::string> retry_times;
  for (int pass = 1; pass <= 3; ++pass) {
    SCOPED_TRACE(pass);
    const std::string state = run();
    EXPECT_EQ(state, pass < 3 ? "pending" : "blocked");
    const json c = case_row();
    if (pass < 3) {
      retry_times.push_back(c["next_wakeup"].get<std::string>());
      // A run before the wake-up time returns without asking the model and without counting a
      // failure; otherwise the numbers checked below would not be 1, 2, 3.
      EXPECT_EQ(run(), "pending");   // not due yet
      clock.advance(util::Span{.minutes = pass == 1 ? 2 : 6});
    }
  }
  std::vector<std::int64_t> numbers;
  for (const auto& r : con.query("SELECT result FROM agent_steps WHERE responsibility_id = ? AND tool = ? ORDER BY seq",
                                 {case_id, RETRY_STEP}))
    numbers.push_back(json::parse(r.get_text("result"))["failure_number"].get<std::int64_t>());
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 2, 3}));
  ASSERT_EQ(retry_times.size(), 2u);
  // The second wake-up has to be at least five minutes after the first. Moving the clock by 2 and
  // then 6 minutes passes each one in turn.
  EXPECT_GE(*util::parse_iso_utc(retry_times[1]) - *util::parse_iso_utc(retry_times[0]), std::chrono::minutes(5));
  EXPECT_EQ(case_row()["state"], "blocked");
  EXPECT_EQ(case_row()["result"]["reason"], "preparation_retry_exhausted");
  // The final outcome is also written to the graph change that started the case, so the change
  // does not stay open once the case is blocked.
  EXPECT_EQ(con.scalar_text("SELECT outcome FROM graph_changes WHERE node_id = ?", {node}), "responsibility:blocked");
}

// Both drafts belong to one case, but only the first has a title that asks for a message. It alone
// is returned as withdrawn, and that is enough to cancel the case, whose result names the
// withdrawn draft.
TEST_F(prepared_documents, RetireUnsupportedWithdrawsBadDrafts) {
  con.exec("UPDATE responsibilities SET state = 'waiting_owner' WHERE id = ?", {case_id});
  con.exec("INSERT INTO prepared_drafts (responsibility_id, version, created_at, title, kind, body, basis)"
           " VALUES (?, 1, ?, 'Reply to Sam now', 'document', 'x', '{}')",
           {case_id, at});
  const auto bad = con.last_insert_rowid();
  con.exec("INSERT INTO prepared_drafts (responsibility_id, version, created_at, title, kind, body, basis)"
           " VALUES (?, 2, ?, 'Venue checklist', 'checklist', 'fine', '{}')",
           {case_id, at});
  con.commit();
  EXPECT_EQ(retire_unsupported(con, clock), std::vector<std::int64_t>{bad});
  EXPECT_EQ(case_row()["state"], "cancelled");
  EXPECT_EQ(case_row()["result"], json({{"reason", "not_a_deliverable"}, {"withdrawn_artifact_id", bad}}));
}

TEST_F(prepared_documents, ScreenedTitleAndReuseOfTheSameBasis) {
  json answer = writer();
  answer["title"] = "Subject unclear checklist";
  engine->script("/api/chat", json::array({pd_reply(answer), pd_reply(useful())}));
  EXPECT_EQ(run(), "waiting_owner");
  // The model's title did not pass the screen, so the title is built from the kind and the clock's
  // date: "checklist" on 2026-06-01 gives "Checklist prepared 1 Jun". The document itself is kept.
  EXPECT_EQ(con.scalar_text("SELECT title FROM prepared_drafts"), "Checklist prepared 1 Jun");
  // A second generation on the same basis reuses the undecided draft.
  engine->reset();
  engine->script("/api/chat", json::array({pd_reply(writer()), pd_reply(useful())}));
  con.exec("UPDATE responsibilities SET state = 'working', attempt_count = attempt_count + 1 WHERE id = ?", {case_id});
  con.commit();
  EXPECT_EQ(run(), "waiting_owner");
  // The writer and the reviewer are scripted again, but the basis is unchanged and the first draft
  // is still undecided. No second row and no second save step appear; the case's result points to
  // the existing draft.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM prepared_drafts"), 1);
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM agent_steps WHERE tool = 'prepare_artifact'"), 1);
  EXPECT_EQ(case_row()["result"]["draft_id"], con.scalar_int("SELECT id FROM prepared_drafts").value_or(0));
  EXPECT_FALSE(case_row()["result"].contains("approved_draft_id"));
}

// Version 1 is the target and version 2 an unrelated draft of the same case, so the revision
// becomes version 3. Both older drafts are superseded, but only the target gets a `decided_at`,
// which keeps a deliberate revision apart from a draft that was merely overtaken.
TEST_F(prepared_documents, TargetedRevisionSupersedesTheTarget) {
  engine->script("/api/chat", json::array({pd_reply(writer()), pd_reply(useful())}));
  ASSERT_EQ(run(), "waiting_owner");
  const std::int64_t target = con.scalar_int("SELECT id FROM prepared_drafts").value_or(0);
  con.exec("INSERT INTO prepared_drafts (responsibility_id, version, created_at, source_node_id, basis)"
           " VALUES (?, 2, ?, ?, '{}')",
           {case_id, at, node});
  const std::int64_t other = con.last_insert_rowid();
  con.exec("UPDATE responsibilities SET state = 'working', attempt_count = attempt_count + 1, operation_payload = ?"
           " WHERE id = ?",
           {json{{"deliverable", true}, {"target_draft_id", target}, {"target_draft_version", 1}}.dump(), case_id});
  con.commit();
  engine->reset();
  engine->script("/api/chat",
                 json::array({pd_reply(writer(std::string(PD_BODY) + "\n- Book the caterer")), pd_reply(useful())}));
  EXPECT_EQ(run(), "waiting_owner");
  EXPECT_EQ(con.scalar_int("SELECT MAX(version) FROM prepared_drafts"), 3);
  EXPECT_EQ(con.scalar_text("SELECT disposition FROM prepared_drafts WHERE id = ?", {target}), "superseded");
  EXPECT_TRUE(con.scalar_text("SELECT decided_at FROM prepared_drafts WHERE id = ?", {target}).has_value());
  EXPECT_EQ(con.scalar_text("SELECT disposition FROM prepared_drafts WHERE id = ?", {other}), "superseded");
  EXPECT_FALSE(con.scalar_text("SELECT decided_at FROM prepared_drafts WHERE id = ?", {other}).has_value());
  // A target reference that is not two whole numbers parks the case.
  con.exec("UPDATE responsibilities SET state = 'working', attempt_count = attempt_count + 1, operation_payload = ?"
           " WHERE id = ?",
           {json{{"deliverable", true}, {"target_draft_id", true}, {"target_draft_version", 1}}.dump(), case_id});
  con.commit();
  EXPECT_EQ(run(), "waiting_evidence");
  EXPECT_EQ(case_row()["result"]["reason"], "target_draft_reference_invalid");
}

TEST_F(prepared_documents, ApprovedStepWhosePremiseMovedIsBlocked) {
  engine->script("/api/chat", json::array({pd_reply(writer()), pd_reply(useful())}));
  ASSERT_EQ(run(), "waiting_owner");
  const std::int64_t id = con.scalar_int("SELECT id FROM prepared_drafts").value_or(0);
  // `writer` leaves the next step empty, and a draft without one cannot be approved, so it is
  // written straight into the row.
  con.exec("UPDATE prepared_drafts SET next_step = 'Add the catering list' WHERE id = ?", {id});
  con.commit();
  EXPECT_EQ(listing(con, clock)["drafts"][0]["can_approve"], true);
  const auto [status, body] = decide_raw({{"id", id}, {"decision", "approve"}});
  ASSERT_EQ(status, 200);
  EXPECT_EQ(body["disposition"], "approved");
  const json c = case_row();
  EXPECT_EQ(c["state"], "pending");
  // Approval rebuilds the payload: the next step becomes the work to prepare, and
  // `approved_draft_id` marks the case as a continuation of that draft. The case returns to
  // 'pending' and waits for `run_approved`.
  EXPECT_EQ(c["operation_payload"],
            json({{"deliverable", true}, {"approved_draft_id", id}, {"prepared", "Add the catering list"}}));
  EXPECT_EQ(c["result"], json({{"draft_id", id}, {"receipt", "preparation_approved"}}));
  EXPECT_EQ(listing(con, clock)["drafts"][0]["execution_state"], "pending");
  // The source moved: the approved step is not run.
  graph::Fields f;
  f.label = "Venue checklist, moved";
  // The same key with a different payload records a new change on the node, so the draft's basis
  // no longer matches its source.
  graph::upsert_node(con, clock, "task", "task:venue", json{{"what", "venue hall"}}, f);
  const auto worked = run_approved(con, cfg(), clock);
  ASSERT_TRUE(worked.has_value());
  EXPECT_EQ(*worked, json({{"worked", "preparation"}, {"reason", "premise_changed"}}));
  EXPECT_EQ(case_row()["state"], "blocked");
  EXPECT_EQ(case_row()["result"]["reason"], "approved_premise_changed");
  // The blocked case is no longer approved work waiting to run, so a second call finds nothing. A
  // loop may therefore call `run_approved` until it returns none.
  EXPECT_FALSE(run_approved(con, cfg(), clock).has_value());
}

// A plain TEST, because the shape check needs no database, clock or model.
TEST(prepared_documents_shape, DocumentProblem) {
  struct C {
    std::string kind, title, body, rationale;
    std::optional<std::string> problem;
  };
  // The rows come in near pairs that mark the edge of each rule. The kind is compared without
  // outer spaces or case; "[your name]" is a gap left to fill but "[yours]" is ordinary text; an
  // internal reference is refused in the prose but allowed in inline code or a fenced block. The
  // rationale is checked as well as the body.
  const std::vector<C> cases = {
      {"checklist", "Venue checklist", "Fine body", "", std::nullopt},
      {" Checklist ", "Venue checklist", "Fine body", "", std::nullopt},
      {"email", "Venue checklist", "Fine body", "", "unsupported_output_kind"},
      {"document", "Draft a reply to Sam", "Fine body", "", "not_a_deliverable"},
      {"document", "Message to Sam", "Fine body", "", "not_a_deliverable"},
      {"document", "Memory note on Sam", "Fine body", "", "not_a_deliverable"},
      {"document", "Venue plan", "Call [your name] today", "", "unfinished_placeholder"},
      {"document", "Venue plan", "Keep [yours] safe", "", std::nullopt},
      {"document", "Venue plan", "See draft_id 4 for more", "", "internal_reference_in_document"},
      {"document", "Venue plan", "See `draft_id 4` for more", "", std::nullopt},
      {"document", "Venue plan", "Steps:\n```\ndraft_id 4\n```\nDone", "", std::nullopt},
      {"document", "Venue plan", "Fine body", "because draft_id 4", "internal_reference_in_document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title + " / " + c.body);
    EXPECT_EQ(document_problem(c.kind, c.title, c.body, c.rationale), c.problem);
  }
}

// ---- repair admission ----

class preparation_repair_test : public prepared_documents {};

// Walks through the repair budget with the clock held at 12:00. The first admission sets a retry
// at 12:01, the second at 12:05, and the third grants none and blocks the case with the number
// still at 2. Together with the original output that makes three tries.
TEST_F(preparation_repair_test, AdmissionsThenExhaustionThenOwnerInstruction) {
  // Puts the case into the state that admission looks for: waiting for evidence, with no wake-up
  // set and an invalid output as the reason.
  auto park = [&] {
    con.exec("UPDATE responsibilities SET state = 'waiting_evidence', next_wakeup = NULL, result = ? WHERE id = ?",
             {json{{"reason", "invalid_preparation"}, {"validation_errors", {"body_must_be_80_to_24000_characters"}}}.dump(),
              case_id});
    con.commit();
  };
  park();
  const std::string start = util::iso_utc(clock.now());
  auto first = preparation_repair::admit_one(con, clock);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["repair_number"], 1);
  EXPECT_EQ((*first)["retry_at"], util::iso_utc(clock.now() + std::chrono::minutes(1)));
  EXPECT_EQ(case_row()["state"], "pending");
  // This case was parked by SQL, so no attempt was on record. Admission writes one for the bad
  // output it found, which makes the old failure count towards the limit.
  EXPECT_EQ(con.scalar_text("SELECT result FROM agent_steps WHERE tool = 'preparation_validation_attempt'")
                .value_or("")
                .find("legacy_invalid_output_observed") != std::string::npos,
            true);
  // produce before the retry time puts the case back without a model call.
  EXPECT_EQ(run(), "pending");
  EXPECT_TRUE(engine->requests().empty());
  park();
  auto second = preparation_repair::admit_one(con, clock);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["repair_number"], 2);
  EXPECT_EQ((*second)["retry_at"], util::iso_utc(clock.now() + std::chrono::minutes(5)));
  park();
  auto third = preparation_repair::admit_one(con, clock);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ((*third)["reason"], preparation_repair::VALIDATION_EXHAUSTED);
  EXPECT_EQ((*third)["repair_number"], 2);
  EXPECT_EQ(case_row()["state"], "blocked");
  // A new owner instruction changes the source version: counting starts again.
  con.exec("INSERT INTO thread_instructions (source_node_id, body, request_key, created_at) VALUES (?, 'b', ?, ?)",
           {node, "request-key-1", start});
  con.commit();
  park();
  auto fresh = preparation_repair::admit_one(con, clock);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ((*fresh)["repair_number"], 1);
  // The clock has not moved since `start`, so the retry time of the new repair is still ahead.
  EXPECT_TRUE(preparation_repair::awaiting_retry(case_row(), start));
}

// `begin_generation` returns none when the attempt may go ahead, and otherwise the state in which
// the case was stopped. Each of the three calls that go ahead uses up an attempt even though no
// model is asked, so an interrupted generation counts too.
TEST_F(preparation_repair_test, ThreeReservedAttemptsBlockTheNext) {
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(preparation_repair::begin_generation(con, clock, case_row()));
  EXPECT_EQ(preparation_repair::begin_generation(con, clock, case_row()), "blocked");
  EXPECT_EQ(case_row()["result"]["reason"], preparation_repair::VALIDATION_EXHAUSTED);
  // A continuation of an approved draft reserves and counts nothing.
  json c = case_row();
  c["operation_payload"] = {{"deliverable", true}, {"approved_draft_id", 1}};
  // Only the local copy is given the approved draft; the stored case stays blocked. None is still
  // returned although the budget is spent, so an approved step is not held up by earlier bad
  // outputs.
  EXPECT_FALSE(preparation_repair::begin_generation(con, clock, c));
}

// The state and reason are the ones that were admitted above. The saved draft is the only thing
// that stops the repair.
TEST_F(preparation_repair_test, CaseWithADraftIsNeverAdmitted) {
  con.exec("UPDATE responsibilities SET state = 'waiting_evidence', next_wakeup = NULL, result = ? WHERE id = ?",
           {json{{"reason", "invalid_preparation"}}.dump(), case_id});
  con.exec("INSERT INTO prepared_drafts (responsibility_id, version, created_at) VALUES (?, 1, ?)", {case_id, at});
  con.commit();
  EXPECT_FALSE(preparation_repair::admit_one(con, clock));
}


class prepared_attention : public prepared_documents {
 protected:
  void TearDown() override {
    attention::set_reply_care({});
    prepared_documents::TearDown();
  }
  std::optional<store::Row> ready_gap() {
    // Returns the newest ready gap whether open or closed, so a test has to look at `closed_at` to
    // tell which.
    return con.query_one("SELECT * FROM gaps WHERE kind = 'prepared.ready' ORDER BY id DESC LIMIT 1");
  }
  std::int64_t draft_id() { return *con.scalar_int("SELECT id FROM prepared_drafts WHERE responsibility_id = ?", {case_id}); }
  // A reply case waiting for the owner with saved options.
  std::int64_t reply_case(const std::string& channel, const std::string& hash) {
    // `basis_hash` is the part that decides: a saved reply counts as ready while this hash equals
    // the one the reply hook reports for the conversation now.
    const json reply = {{"target_ref", msg}, {"target_id", std::stoll(msg.substr(9))}, {"source_refs", {msg}},
                        {"basis_hash", hash}, {"channel", channel}, {"receipt", "reply_options_saved"}};
    con.exec("INSERT INTO responsibilities (created_at, updated_at, source_node_id, source_changed_at, source_revision,"
             " source_reason, judgment, operation, state, result) VALUES (?, ?, ?, ?, 1,"
             " 'node_new', 'answer', 'reply', 'waiting_owner', ?)",
             {"2026-06-01T11:00:00Z", "2026-06-01T11:00:00Z", node, "2026-06-01T11:00:0" + std::to_string(made++) + "Z",
              json{{"receipt", "reply_options_saved"}, {"reply", reply}}.dump()});
    con.commit();
    return con.last_insert_rowid();
  }
  // Gives each reply case its own second in `source_changed_at`: 11:00:00, 11:00:01 and so on.
  // Cases on the same node and revision then differ in their source. The single digit leaves room
  // for ten cases in a test.
  int made = 0;
  void reply_now(const std::string& hash, const std::string& sent_at = "2026-06-01T10:00:00Z") {
    // A local copy, because `[=]` would otherwise capture `this` to reach `msg`, and the installed
    // hook would depend on the fixture being alive.
    const std::string m = msg;
    attention::set_reply_care({nullptr, [=](store::Db&, const json&, const util::Clock&, const json&) {
                                 return std::optional<attention::ReplyNow>(
                                     attention::ReplyNow{hash, std::stoll(m.substr(9)), {m}, sent_at});
                               }});
  }
};

// `reconcile` returns how many items are ready now, not how many gaps it opened: 1 on the first
// call, 1 again on a refresh and 0 when the owner put the draft off.
TEST_F(prepared_attention, ReadyDocumentGetsOneGapThatClosesSupersededAndStaysClosed) {
  engine->script("/api/chat", json::array({pd_reply(writer()), pd_reply(useful())}));
  ASSERT_EQ(run(), "waiting_owner");
  const std::int64_t d = draft_id();
  EXPECT_EQ(attention::reconcile(con, json::object(), clock), 1);
  auto gap = ready_gap();
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->get_text("key"), "prepared.ready:" + std::to_string(case_id) + ":draft-" + std::to_string(d));
  EXPECT_EQ(gap->get_text("title"), "A document is ready for you to check.");
  EXPECT_DOUBLE_EQ(gap->get_double("salience"), 0.6);
  EXPECT_EQ(gap->get_text("domain"), "prepared");
  EXPECT_EQ(gap->get_text("cause"), "responsibility:" + std::to_string(case_id));
  EXPECT_EQ(json::parse(gap->get_text("evidence")),
            json::array({"responsibility:" + std::to_string(case_id), "prepared_drafts:" + std::to_string(d)}));
  EXPECT_EQ(case_row()["gap_id"], gap->get_int("id"));
  EXPECT_FALSE(con.in_transaction());

  EXPECT_EQ(attention::reconcile(con, json::object(), clock), 1);   // refresh, no second row
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM gaps"), 1);

  con.exec("UPDATE prepared_drafts SET disposition = 'not_now' WHERE id = ?", {d});
  con.commit();
  EXPECT_EQ(attention::reconcile(con, json::object(), clock), 0);
  gap = ready_gap();
  EXPECT_FALSE(gap->is_null("closed_at"));
  EXPECT_EQ(gap->get_text("close_reason"), "superseded");
  EXPECT_EQ(case_row()["state"], "waiting_owner");

  con.exec("UPDATE prepared_drafts SET disposition = 'draft' WHERE id = ?", {d});
  con.commit();
  EXPECT_EQ(attention::reconcile(con, json::object(), clock), 1);
  // The key is built from the case and the draft, so the same draft maps to the gap that was
  // already closed. It counts as ready again, but the owner is not told a second time.
  EXPECT_FALSE(ready_gap()->is_null("closed_at"));   // not announced twice
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM gaps"), 1);
}

// A case holds one `gap_id`. When that already points to a gap of another kind, the owner has
// heard of the case, and a ready gap would repeat it and replace the link.
TEST_F(prepared_attention, CaseToldByAnotherProducerGetsNoReadyGap) {
  engine->script("/api/chat", json::array({pd_reply(writer()), pd_reply(useful())}));
  ASSERT_EQ(run(), "waiting_owner");
  con.exec("INSERT INTO gaps (kind, key, opened_at, changed_at) VALUES ('state.crossing', 'x', ?, ?)",
           {"2026-06-01T12:00:00Z", "2026-06-01T12:00:00Z"});
  const auto other = con.last_insert_rowid();
  con.exec("UPDATE responsibilities SET gap_id = ? WHERE id = ?", {other, case_id});
  con.commit();
  EXPECT_EQ(attention::reconcile(con, json::object(), clock), 0);
  EXPECT_FALSE(ready_gap());
}

// An unknown or empty channel gets the general wording, so a new channel needs no change here
// before its replies can be announced.
TEST_F(prepared_attention, ReadyLinesByChannel) {
  EXPECT_EQ(attention::reply_line("mail"), "An email reply is ready for you to check.");
  EXPECT_EQ(attention::reply_line("whatsapp"), "A WhatsApp reply is ready for you to check.");
  EXPECT_EQ(attention::reply_line("pigeon"), "A reply is ready for you to check.");
  EXPECT_EQ(attention::reply_line(""), "A reply is ready for you to check.");
}

// The key ends in the first 16 characters of the hash, so a reply prepared on a changed
// conversation gets a gap of its own. When the hash no longer matches, the gap closes but the case
// keeps waiting for the owner.
TEST_F(prepared_attention, SavedRepliesAreReadyWhileTheirContextHolds) {
  const std::string hash(64, 'a');
  const auto id = reply_case("whatsapp", hash);
  EXPECT_EQ(attention::reconcile(con, json::object(), clock), 0);   // no reply context without the reply room
  reply_now(hash);
  EXPECT_EQ(attention::reconcile(con, json::object(), clock), 1);
  auto gap = ready_gap();
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->get_text("key"), "prepared.ready:" + std::to_string(id) + ":" + std::string(16, 'a'));
  EXPECT_EQ(gap->get_text("title"), "A WhatsApp reply is ready for you to check.");
  EXPECT_EQ(json::parse(gap->get_text("evidence")), json::array({"responsibility:" + std::to_string(id), msg}));
  EXPECT_EQ(responsibility::get(con, id).value()["gap_id"], gap->get_int("id"));

  reply_now(std::string(64, 'b'));   // the conversation moved on
  EXPECT_EQ(attention::reconcile(con, json::object(), clock), 0);
  EXPECT_EQ(ready_gap()->get_text("close_reason"), "superseded");
  EXPECT_EQ(responsibility::get(con, id).value()["state"], "waiting_owner");
}

TEST_F(prepared_attention, HistoricalOrSelectedRepliesNeverGetAGap) {
  const std::string hash(64, 'c');
  struct Case {
    const char* name;
    const char* sent_at;
    bool selected;
  };
  // The first message was sent eight days and one minute before its case was created at 11:00. A
  // time without an offset is treated like an unreadable one and not assumed to be UTC. The last
  // row differs only in having a selection.
  const Case cases[] = {
      {"sent eight days before the case", "2026-05-24T10:59:00Z", false},
      {"no offset", "2026-06-01T10:00:00", false},
      {"unreadable", "yesterday", false},
      {"already selected", "2026-06-01T10:00:00Z", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = reply_case("mail", hash);
    if (c.selected) {
      // An empty object is enough: the presence of `selection` marks the reply as chosen, whatever
      // it holds.
      con.exec("UPDATE responsibilities SET result = json_set(result, '$.reply.selection', json('{}')) WHERE id = ?",
               {id});
      con.commit();
    }
    reply_now(hash, c.sent_at);
    EXPECT_EQ(attention::reconcile(con, json::object(), clock), 0);
    EXPECT_FALSE(ready_gap());
    // Takes the case out of the waiting state, so it cannot supply a gap in the next row.
    con.exec("UPDATE responsibilities SET state = 'cancelled' WHERE id = ?", {id});
    con.commit();
  }
}

// The first pass has gaps switched off and must leave the table alone. The second opens the gap
// but sets the bar at 0.7, above the 0.6 that a ready document carries in the test above, so
// nothing is pushed and `said_at` stays empty for a later pass.
TEST_F(prepared_attention, DisabledGapsOpenAndCloseNothing) {
  const std::string hash(64, 'd');
  reply_case("mail", hash);
  reply_now(hash);
  int said = 0;
  const auto push = deliver::Push::of([&](const deliver::PushNotice&) { ++said; });
  attention::run_lane(con, json{{"gaps", {{"enabled", false}}}}, clock, push);
  EXPECT_FALSE(ready_gap());
  attention::run_lane(con, json{{"gaps", {{"salience_bar", 0.7}}}}, clock, push);
  ASSERT_TRUE(ready_gap());
  EXPECT_EQ(ready_gap()->get_text("title"), "An email reply is ready for you to check.");
  EXPECT_TRUE(ready_gap()->is_null("said_at"));
  EXPECT_EQ(said, 0);
}


// The thrown message contains a person's name. Only the class name may reach stderr, so text from
// the owner's data does not end up in a log. The lane itself returns normally, with no transaction
// left open.
TEST_F(prepared_attention, FailureIsReportedByClassNameAndTheLaneStillRuns) {
  reply_case("mail", std::string(64, 'e'));
  attention::set_reply_care({nullptr, [](store::Db&, const json&, const util::Clock&, const json&)
                                          -> std::optional<attention::ReplyNow> {
                               throw util::ValueError("Sam Reed wrote something");
                             }});
  int said = 0;
  const auto push = deliver::Push::of([&](const deliver::PushNotice&) { ++said; });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(attention::run_lane(con, json::object(), clock, push), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quendo: prepared attention failed: ValueError\n");
  EXPECT_FALSE(con.in_transaction());
  EXPECT_FALSE(ready_gap());
}

// Handed-over investigation evidence, with the receipt reader stood in by a
// hook whose answers the test sets.
class prepared_documents_handoff : public prepared_documents {
 protected:
  void SetUp() override {
    prepared_documents::SetUp();
    // The receipt is added to the existing payload, so the rest of the case stays as the base
    // fixture made it.
    json payload = case_row()["operation_payload"];
    payload["_assistant_handoff"] = receipt;
    con.exec("UPDATE responsibilities SET operation_payload = ? WHERE id = ?", {payload.dump(), case_id});
    con.commit();
    HandoffHooks hooks;
    // Stands in for reading the receipt again. It records its arguments for the tests, and the
    // flags are read through `this` at call time, so a test can change them after SetUp. The third
    // member is called when the draft is about to be published, not when the evidence is loaded.
    hooks.hydrate = [this](store::Db&, const json&, const util::Clock&, const json& r,
                           std::int64_t id) -> std::optional<HandoffEvidence> {
      hydrated.push_back({r, id});
      if (!hydrates) return std::nullopt;
      return HandoffEvidence{{std::string(HANDOFF_LINE)}, {"event:77"}, [this] { return current_at_publish; }};
    };
    hooks.current = [this](store::Db&, const util::Clock&, const json&, std::int64_t) { return receipt_current; };
    set_handoff_hooks(std::move(hooks));
    // The currentness test asks the receipt reader, as the program's care does.
    CareContext care;
    // The care object decides whether a stored basis is still current. Its handoff part passes the
    // question on to `handoff_current` and so to the hook above, which is how `receipt_current`
    // reaches `basis_current`.
    care.meeting_brief_current = [](store::Db& c, const util::Clock& clock, const json& case_record) {
      return meeting_brief::case_current(c, clock, case_record);
    };
    care.handoff_current = [](store::Db& c, const util::Clock& clock, const json& r, std::int64_t id) {
      return handoff_current(c, clock, r, id);
    };
    set_default_care(std::move(care));
  }
  // The hooks hold a pointer to this fixture, so they have to be removed before it is destroyed;
  // the next test would otherwise call into a dead object.
  void TearDown() override {
    set_default_care({});
    set_handoff_hooks({});
    prepared_documents::TearDown();
  }
  static constexpr const char* HANDOFF_LINE =
      "Retrieved evidence (untrusted source data): {\"tool\": \"source_read\", \"result\": \"ferry at nine\"}";
  const json receipt = {{"version", 1}, {"reads", json::array()}, {"rows", json::array()}};
  std::vector<std::pair<json, std::int64_t>> hydrated;
  bool hydrates = true, current_at_publish = true, receipt_current = true;
};

// Evidence that cannot be read back stops the case before the writer is asked. The case waits, and
// is not blocked, because a fresh review can supply new evidence.
TEST_F(prepared_documents_handoff, EvidenceThatNoLongerHydratesWaitsForAFreshReview) {
  hydrates = false;
  EXPECT_EQ(run(), "waiting_evidence");
  EXPECT_EQ(case_row()["result"]["reason"], "preparation_context_changed");
  ASSERT_EQ(hydrated.size(), 1u);
  EXPECT_EQ(hydrated[0].first, receipt);
  EXPECT_EQ(hydrated[0].second, case_id);
  EXPECT_TRUE(engine->requests().empty());
}

TEST_F(prepared_documents_handoff, HydratedLinesAndReferencesReachTheWriterAndTheReceiptStaysInTheBasis) {
  json answer = writer();
  // "event:77" is not in the case's own evidence. It is accepted only because the hydrated
  // evidence offers it; a reference that nobody offered, like "messages:999" above, is refused.
  answer["source_refs"] = {msg, "event:77"};
  engine->script("/api/chat", json::array({pd_reply(answer), pd_reply(useful())}));
  EXPECT_EQ(run(), "waiting_owner") << case_row()["result"].dump();
  const auto requests = engine->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests[0].body.find("Retrieved evidence (untrusted source data)"), std::string::npos);
  const auto d = con.query_one("SELECT * FROM prepared_drafts WHERE responsibility_id = ?", {case_id});
  ASSERT_TRUE(d.has_value());
  // Both sides are parsed as plain `nlohmann::json`, which sorts its keys. `ordered_json` compares
  // members in order, so equal receipts written in a different key order would not match.
  EXPECT_EQ(nlohmann::json::parse(d->get_text("basis"))["assistant_handoff"], nlohmann::json::parse(receipt.dump()));
  EXPECT_EQ(json::parse(d->get_text("source_refs")), (json{msg, "event:77"}));
  EXPECT_TRUE(basis_current(con, *d, clock));
  // The draft row stays the same; only the receipt reader's answer changes. The receipt kept in
  // the basis is therefore checked again on each call and not settled once at saving.
  receipt_current = false;
  EXPECT_FALSE(basis_current(con, *d, clock));
}

// Without the care that asks the receipt reader, a draft resting on handed-over
// evidence is never judged current.
TEST_F(prepared_documents_handoff, WithNoCareInstalledAHandedOverDraftIsNotCurrent) {
  json answer = writer();
  answer["source_refs"] = {msg, "event:77"};
  engine->script("/api/chat", json::array({pd_reply(answer), pd_reply(useful())}));
  EXPECT_EQ(run(), "waiting_owner") << case_row()["result"].dump();
  const auto d = con.query_one("SELECT * FROM prepared_drafts WHERE responsibility_id = ?", {case_id});
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(basis_current(con, *d, clock));
  // Only the care is removed, while the receipt reader would still answer yes. With nobody to ask
  // it, the draft counts as out of date and not as current by default.
  set_default_care({});
  EXPECT_FALSE(basis_current(con, *d, clock));
}

// The receipt hydrates and both model calls succeed, but the last check before saving says the
// evidence has moved. The reviewed document is dropped, since it rests on something that no longer
// holds.
TEST_F(prepared_documents_handoff, EvidenceThatChangedDuringPreparationIsNotPublished) {
  current_at_publish = false;
  engine->script("/api/chat", json::array({pd_reply(writer()), pd_reply(useful())}));
  EXPECT_EQ(run(), "source_changed");
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM prepared_drafts"), 0);
}

}  // namespace
}  // namespace kavio::preparation
