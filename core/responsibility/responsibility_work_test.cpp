/*
 * Drives the document step, the evidence wait, parked requests, source reviews, goal steps and
 * duty due times against a fresh database copy, a fixed clock and a scripted model server. The
 * base fixture seeds one message, one task node and one admitted case; derived fixtures add
 * withdrawable references or goal nodes on top. Tests move state with direct SQL, commit it, call
 * one step, then compare the receipt with the stored rows. Hooks, guards and check callbacks are
 * set through free functions and outlive a fixture, so a test that replaces them has to restore or
 * clear them.
 */
#include "responsibility/responsibility_work.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <set>

#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "llm/api_keys.hpp"
#include "llm/caretaker_judgement.hpp"
#include "preparation/basis.hpp"
#include "preparation/documents.hpp"
#include "privacy/vault.hpp"
#include "responsibility/goal_relevance.hpp"
#include "responsibility/duty_roster.hpp"
#include "responsibility/goal_work.hpp"
#include "responsibility/parked_work.hpp"
#include "responsibility/responsibility.hpp"
#include "responsibility/source_review.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "util/errors.hpp"
#include "util/testing.hpp"
#include "work/work_scheme.hpp"

namespace kavio::responsibility_work {
namespace {

using json = nlohmann::ordered_json;
using kavio::testing::peers::FakeModelServer;

// The text is 105 characters long, so it clears the 80 of `MIN_ARTIFACT_CHARS`. Shorten it below
// that and the document step no longer ends in a verified artifact.
const char* const RW_BODY =
    "- Confirm the venue booking with Sam Reed before Friday\n- Collect the signed forms\n- Share the final list";

// The answer is dumped to a string and placed in `content`, so the step has to parse JSON text out
// of the JSON reply.
json rw_reply(const json& answer) {
  return json{{"json",
               {{"model", "small-m"},
                {"message", {{"role", "assistant"}, {"content", answer.dump()}}},
                {"done", true},
                {"prompt_eval_count", 30},
                {"eval_count", 7}}}};
}

// One task node with its change row and one admitted document case on it.
class responsibility_work : public ::testing::Test {
 protected:
  // Derived fixtures inherit this pair, so each suite starts its own server in the same static
  // pointer; the teardown frees it and sets it to null before the next suite assigns it.
  static void SetUpTestSuite() { engine = new FakeModelServer(); }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  // Builds the smallest state in which a document step can run. The order matters: the message
  // must exist before the node can cite it, and the node must exist before its change row and the
  // case that copies it.
  void SetUp() override {
    engine->reset();
    set_hooks(preparation::responsibility_work_hooks());
    // The lookup answers with no key, so results do not depend on what the machine's keychain
    // holds.
    llm::api_keys::set_keychain_lookup([](const std::string&) { return std::optional<std::string>(); });
    path = store::testing::fresh_db_copy(dir.path());
    con = store::Db::open(path);
    privacy::add_entity(con, "Sam Reed", "contact", "contact");
    con.exec("INSERT INTO messages (source, source_record_id, chat_id, sender_raw, sender_alias, ts, body, processed)"
             " VALUES ('signal', 'r1', 'chat-1', '+15550100', '[[Contact1]]', '2026-06-01T10:00:00Z',"
             " 'Can you get the venue list sorted with [[Contact1]]?', 1)");
    con.commit();
    // The insert id belongs to the connection and survives the commit, so it can still be read
    // here. The result is a reference such as `messages:1`, the form that evidence and
    // `source_refs` use.
    msg = "messages:" + std::to_string(con.last_insert_rowid());
    graph::Fields f;
    f.label = "Venue checklist";
    f.evidence = {msg};
    node = graph::upsert_node(con, clock, "task", "task:venue", json{{"what", "venue"}}, f);
    // The change row comes from `upsert_node`, not from SQL in the fixture. Its time and revision
    // are read back because a case counts as current only while it carries this exact pair.
    const auto ch = con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {node});
    at = ch->get_text("at");
    rev = ch->get_int("revision");
    // `deliverable` is the boolean true and the operation is `prepare`, the combination
    // `_admitted` asks for. A text "true" would not do.
    case_id = add_case("pending", json{{"deliverable", true}, {"prepared", "Prepare the venue checklist"}});
  }
  void TearDown() override { llm::api_keys::set_keychain_lookup({}); }

  // Writes a case directly, without going through judgement. It copies the time and revision of
  // the node's present change row, so the case starts out current and a test makes it stale by
  // changing either side. The commit matters because the operations under test expect no open
  // transaction.
  std::int64_t add_case(const std::string& state, const json& payload, const std::string& operation = "prepare",
                        std::int64_t on = 0) {
    // Zero stands for the fixture's own node.
    if (!on) on = node;
    const auto ch = con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {on});
    con.exec("INSERT INTO responsibilities (created_at, updated_at, source_node_id, source_changed_at, source_revision,"
             " source_reason, judgment, rationale, operation, operation_payload, state, evidence, attempt_count)"
             " VALUES (?, ?, ?, ?, ?, 'node_new', 'act', 'A checklist helps', ?, ?, ?, ?, 0)",
             {at, at, on, ch->get_text("at"), ch->get_int("revision"), operation, payload.dump(), state,
              json::array({msg}).dump()});
    const std::int64_t id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Points the local model at the fake server, whose address is known only once it runs; hence a
  // function and not a constant.
  json cfg(const json& extra = json::object()) {
    json c = {{"local_model", {{"provider", "ollama"}, {"name", "small-m"}, {"base_url", engine->base_url()}}},
              {"inference", {{"mode", "hybrid"}}},
              {"work_generation", {{"provider", "anthropic"}}},
              {"caretaker", {{"enabled", false}}}};
    // Each extra key replaces the whole top-level value; nothing is merged below it. Passing
    // `inference` with one field would drop `mode`.
    for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
    return c;
  }
  // The first scripted answer of a document step: a finished draft that cites the seeded message
  // and reports nothing missing.
  json writer() {
    return {{"status", "ready"}, {"title", "Venue checklist"}, {"kind", "checklist"}, {"body", RW_BODY},
            {"why", "The booking is open"}, {"next_step", ""}, {"source_refs", {msg}}, {"missing", json::array()}};
  }
  // The second scripted answer, a verdict on the draft. The two supported checks cite the seeded
  // message, while the check that does not apply carries an empty evidence list.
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
  // Reads the case afresh on each call, so a test sees what a step has just stored. The id must
  // exist, since the optional is dereferenced unchecked.
  json case_row(std::int64_t id = 0) { return *responsibility::get(con, id ? id : case_id); }
  // Gives the newest item of the kind. Where a test creates a second item of one kind, this is the
  // later one.
  std::optional<store::Row> item(const char* kind) {
    return con.query_one("SELECT * FROM work_items WHERE kind = ? ORDER BY id DESC LIMIT 1", {kind});
  }
  // Counts the drafts of the fixture's case only; -1 marks a count that returned nothing, so it
  // cannot pass for zero drafts.
  std::int64_t drafts() {
    return con.scalar_int("SELECT COUNT(*) FROM prepared_drafts WHERE responsibility_id = ?", {case_id}).value_or(-1);
  }

  static FakeModelServer* engine;
  // Declared before `con`, so it is destroyed after it: the connection goes first, then the
  // directory that holds the database file.
  kavio::util::testing::TempDir dir;
  std::string path;
  store::Db con;
  // Time stands still at noon. Stamps of 11:00 on the same day are therefore past and due, and
  // those of 13:00 are still ahead.
  util::FixedClock clock{*util::parse_iso_utc("2026-06-01T12:00:00Z")};
  // `at` and `rev` keep the change row's pair as it was at setup; they do not follow later
  // updates.
  std::string msg, at;
  std::int64_t node = 0, case_id = 0, rev = 0;
};
FakeModelServer* responsibility_work::engine = nullptr;

// Follows one document from pending case to verified artifact, then replays a process lost between
// saving the draft and finishing the item. The second pass must finish the same item with the same
// draft.
TEST_F(responsibility_work, DocumentStepVerifiesOnceAndALostAttemptIsReused) {
  // Exactly two replies, draft then verdict. The later passes in this test get no replies of their
  // own, so they have to manage without the model.
  engine->script("/api/chat", json::array({rw_reply(writer()), rw_reply(useful())}));
  // Before any work item exists, the pending case alone is enough to reserve its source node.
  EXPECT_EQ(reserved_sources(con, clock), std::vector<std::int64_t>{node});
  EXPECT_TRUE(only_pending_documents(con, clock, {case_id}));
  const auto receipt = run_one(con, cfg(), clock);
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ((*receipt)["worked"], "preparation");
  EXPECT_EQ((*receipt)["status"], "artifact_verified");
  EXPECT_EQ((*receipt)["reused"], false);
  EXPECT_EQ((*receipt)["responsibility_id"], case_id);
  EXPECT_EQ((*receipt)["verification"], "persisted_immutable_document_with_current_source_basis");
  const auto done = item(PREPARE);
  ASSERT_TRUE(done.has_value());
  // For case 1 the key reads `prepare:1:` followed by 64 hex digits, the length of a SHA-256
  // digest.
  EXPECT_TRUE(std::regex_match(done->get_text("work_key"),
                               std::regex("prepare:" + std::to_string(case_id) + ":[0-9a-f]{64}")));
  EXPECT_EQ(done->get_text("state"), "done");
  EXPECT_EQ(done->get_text("resource_key"), "responsibility:" + std::to_string(case_id));
  EXPECT_EQ(json::parse(done->get_text("result"))["worked"], "preparation");
  // The case now waits for the owner and its result names the saved draft, which is how
  // `current_artifact` can find it again.
  EXPECT_EQ(case_row()["state"], "waiting_owner");
  EXPECT_EQ(case_row()["result"]["receipt"], "artifact_saved");
  EXPECT_EQ(drafts(), 1);
  // A waiting document has nothing left to reserve.
  EXPECT_TRUE(reserved_sources(con, clock).empty());
  // With the case out of `pending` and its item done, a further pass has nothing to report.
  EXPECT_FALSE(run_one(con, cfg(), clock).has_value());

  // The same item left running by a lost process after the draft was saved.
  con.exec("UPDATE work_items SET state = 'running', lease_token = 'lost', lease_until = '2026-06-01T11:00:00Z'"
           " WHERE id = ?",
           {done->get_int("id")});
  // The attempt id equals the item's lease token, which ties the two rows together. The lease
  // ended at 11:00, an hour before the fixed noon, so the next pass may take the item over and
  // close this attempt.
  con.exec("INSERT INTO work_attempts(id, work_id, executor, started_at) VALUES('lost', ?, 'responsibility', ?)",
           {done->get_int("id"), at});
  con.commit();
  const auto again = run_one(con, cfg(), clock);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["status"], "artifact_verified");
  EXPECT_EQ((*again)["reused"], true);
  EXPECT_EQ(item(PREPARE)->get_text("state"), "done");
  // Same id as before: the lost item was taken up again, not replaced by a new one.
  EXPECT_EQ(item(PREPARE)->get_int("id"), done->get_int("id"));
  EXPECT_EQ(con.scalar_text("SELECT outcome FROM work_attempts WHERE id = 'lost'").value_or(""), "lease_expired");
  // Still one draft, which shows that the artifact was found and reused and not written a second
  // time.
  EXPECT_EQ(drafts(), 1);
}

// A failing playbook offer undoes its own writes and nothing of its caller's,
// whether or not the caller holds a transaction open; a working one keeps them.
TEST_F(responsibility_work, AFailedPlaybookOfferUndoesOnlyItsOwnWrites) {
  // Copies the guards on construction and puts them back on destruction, so they are restored even
  // when a fatal assertion returns from the test early.
  struct Restore {
    Guards saved = installed_guards();
    ~Restore() { set_guards(saved); }
  } restore;
  const auto count = [this](const char* source) {
    return con.scalar_int("SELECT COUNT(*) FROM events WHERE source = ?", {source}).value_or(-1);
  };
  // Inserts without committing. On a connection with no open transaction this opens one, which the
  // test uses to play a caller with unfinished work.
  const auto write = [](store::Db& db, const char* source) {
    db.exec("INSERT INTO events(ts, source, type, payload) VALUES ('2026-06-01T12:00:00Z', ?, 'date', '{}')", {source});
  };
  for (const bool fails : {true, false})
    for (const bool caller_open : {true, false}) {
      SCOPED_TRACE(std::string(fails ? "failing" : "working") + (caller_open ? ", caller open" : ", caller closed"));
      // The committed delete gives each of the four combinations an empty table and a closed
      // transaction to start from.
      con.exec("DELETE FROM events");
      con.commit();
      // Starts from the saved guards, so only the playbook offer differs and the other guards stay
      // as installed.
      Guards g = restore.saved;
      g.offer_playbook = [&write, fails](store::Db& db, const util::Clock&, const json&) {
        write(db, "offer");
        if (fails) throw std::runtime_error("offer failed");
      };
      set_guards(g);
      if (caller_open) write(con, "caller");
      _offer_playbook(con, clock, json{{"artifact_id", 1}, {"responsibility_id", case_id}});
      // Three of the four combinations leave a transaction open. Only a failing offer with no open
      // caller ends closed, because its single write was undone; a working offer leaves its write
      // for the caller to commit.
      EXPECT_EQ(con.in_transaction(), caller_open || !fails);
      // Makes permanent whatever survived the offer, so the counts below show what the caller
      // would really keep.
      con.commit();
      EXPECT_EQ(count("caller"), caller_open ? 1 : 0);
      EXPECT_EQ(count("offer"), fails ? 0 : 1);
    }
  // Through a document step: the failure leaves the verified document done.
  con.exec("DELETE FROM events");
  con.commit();
  Guards g = restore.saved;
  // Needed because a count of zero offers would also hold if the offer had not been called at all.
  bool offered = false;
  g.offer_playbook = [&offered, &write](store::Db& db, const util::Clock&, const json& receipt) {
    // Recorded before the throw; anything after it would be skipped.
    offered = receipt.contains("artifact_id");
    write(db, "offer");
    throw std::runtime_error("offer failed");
  };
  set_guards(g);
  engine->script("/api/chat", json::array({rw_reply(writer()), rw_reply(useful())}));
  const auto receipt = run_one(con, cfg(), clock);
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ((*receipt)["status"], "artifact_verified");
  EXPECT_TRUE(offered);
  EXPECT_EQ(count("offer"), 0);
  // The item is done and the case waits for the owner despite the exception, so the offer cannot
  // cost the document its verification.
  EXPECT_EQ(item(PREPARE)->get_text("state"), "done");
  EXPECT_EQ(case_row()["state"], "waiting_owner");
}

// Tries both sides of the limit with blank space around the body. The 79-character body is stored
// as 83 characters and is still refused, which shows that the length is taken after trimming.
TEST_F(responsibility_work, ArtifactNeedsEightyCharactersAfterTrimming) {
  for (const std::size_t length : {79u, 80u}) {
    // The sentence has 72 characters, so it gains seven or eight full stops. The resize only
    // matters if someone lengthens the sentence beyond the target.
    std::string body = "Collect the signed forms from each family and share the final venue list";
    while (body.size() < length) body += ".";
    body.resize(length);
    con.exec("UPDATE responsibilities SET state = 'waiting_owner' WHERE id = ?", {case_id});
    con.commit();
    const json c = case_row();
    // The basis is built by preparation's own functions from the case as it stands, so the stored
    // draft is current and the length is what decides.
    const std::string basis = preparation::basis_text(preparation::_basis(con, c));
    con.exec("INSERT INTO prepared_drafts (responsibility_id, version, created_at, title, kind, body, rationale,"
             " source_refs, source_node_id, source_changed_at, source_revision, basis)"
             " VALUES (?, ?, ?, 'Venue checklist', 'checklist', ?, 'The booking is open', ?, ?, ?, ?, ?)",
             {case_id, static_cast<std::int64_t>(length), at, "  " + body + "\n\n", json::array({msg}).dump(), node,
              at, rev, basis});
    // Taken straight after the insert, because the case's result has to name this draft by id.
    const std::int64_t draft = con.last_insert_rowid();
    con.exec("UPDATE responsibilities SET result = ? WHERE id = ?",
             {json{{"receipt", "artifact_saved"}, {"draft_id", draft}}.dump(), case_id});
    con.commit();
    const auto artifact = current_artifact(con, clock, case_row());
    // False for 79 and true for 80: the limit itself is enough.
    EXPECT_EQ(artifact.has_value(), length == 80u) << length;
    if (artifact) {
      EXPECT_EQ((*artifact)["artifact_ref"], "prepared_draft:" + std::to_string(draft));
      EXPECT_EQ((*artifact)["responsibility_state"], "waiting_owner");
    }
  }
}

// Takes a due evidence wait through three outcomes: left alone when ordered jobs own it, handed
// back to judgement, and blocked once its revisits are used up.
TEST_F(responsibility_work, WaitsAreQueuedBlockedAtTheLimitOrLeftToTheJobTurn) {
  // A different key gives a different node with its own change row, so the two waits in this test
  // do not share a source.
  auto wait_node = [&](const std::string& key) {
    graph::Fields f;
    f.label = key;
    const std::int64_t n = graph::upsert_node(con, clock, "task", key, json{{"what", key}}, f);
    con.commit();
    return n;
  };
  std::int64_t waiting_node = wait_node("task:wait");
  std::int64_t wait = add_case("waiting_evidence", json::object(), "investigate", waiting_node);
  // Makes the current wait due. The node and case ids are captured by reference, so after both
  // variables are reassigned the same helper acts on the second wait.
  auto due = [&](int revisits) {
    con.exec("UPDATE responsibilities SET state = 'waiting_evidence', next_wakeup = '2026-06-01T11:00:00Z',"
             " updated_at = '2026-05-01T00:00:00Z', revisits = ? WHERE id = ?",
             {revisits, wait});
    // Takes the fixture's document case out of the running, so a pass can only pick the wait.
    con.exec("UPDATE responsibilities SET state = 'done' WHERE id = ?", {case_id});
    // Marks the change as already judged. Without this, the later check that `considered_at` is
    // empty would prove nothing.
    con.exec("UPDATE graph_changes SET considered_at = ?, outcome = 'judged' WHERE node_id = ?", {at, waiting_node});
    con.commit();
  };
  // background.ordered_jobs: action-free waits belong to the job turn.
  due(0);
  EXPECT_FALSE(run_one(con, cfg({{"background", {{"ordered_jobs", true}}}}), clock).has_value());
  EXPECT_FALSE(item(WAIT).has_value());

  // The same wait as above, now without the ordered-jobs setting; the setting alone decides who
  // handles it.
  const auto queued = run_one(con, cfg(), clock);
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ((*queued)["worked"], "waiting_review");
  EXPECT_EQ((*queued)["source_ref"], "graph_node:" + std::to_string(waiting_node));
  // Handing back takes two writes: the case returns to `pending`, and its change row loses
  // `considered_at` so that judgement sees it again.
  EXPECT_EQ(case_row(wait)["state"], "pending");
  EXPECT_TRUE(con.query_one("SELECT considered_at FROM graph_changes WHERE node_id = ?", {waiting_node})
                  ->is_null("considered_at"));
  EXPECT_EQ(item(WAIT)->get_text("state"), "done");

  // At the revisit limit the finish is refused and the case is blocked.
  // A second wait on the node, its own item key.
  const json gate_cfg = cfg({{"background", {{"max_revisits", 2}}}});
  waiting_node = wait_node("task:wait-2");
  wait = add_case("waiting_evidence", json::object(), "investigate", waiting_node);
  // Two revisits against a maximum of two: reaching the limit is enough, it need not be passed.
  due(2);
  const json c = case_row(wait);
  // Calls the step directly with a chosen case, bypassing the choice of candidates in `run_one`.
  const auto refused = wait_step(con, gate_cfg, clock, c);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, (json{{"worked", nullptr}, {"reason", "source_or_wait_changed"}, {"verification", "not_queued"}}));
  // The receipt speaks only of a changed source or wait; the actual reason, `revisit_limit`, is
  // kept in the case's result.
  EXPECT_EQ(case_row(wait)["state"], "blocked");
  EXPECT_EQ(case_row(wait)["result"]["reason"], "revisit_limit");
  EXPECT_EQ(item(WAIT)->get_text("state"), "cancelled");   // the refused finish
}

// Raises the change row's revision under an unchanged case. The case's copied pair no longer
// matches, so it reserves nothing and its old item is cancelled.
TEST_F(responsibility_work, NewerChangeRowCancelsTheStaleItemAndSkipsTheCase) {
  // Production refuses without a model answer; the item waits blocked.
  con.exec("INSERT INTO work_items(work_key, kind, ready_at, created_at, source_ref, source_version, state)"
           " VALUES('prepare:x', ?, ?, ?, ?, 'old', 'ready')",
           {PREPARE, at, at, "responsibility:" + std::to_string(case_id)});
  con.exec("UPDATE graph_changes SET revision = revision + 1 WHERE node_id = ?", {node});
  con.commit();
  EXPECT_FALSE(source_current(con, clock, case_row()));
  EXPECT_TRUE(reserved_sources(con, clock).empty());
  EXPECT_FALSE(only_pending_documents(con, clock, {case_id}));
  // The receipt is ignored on purpose; the rows read afterwards carry the result.
  run_one(con, cfg(), clock);
  const auto stale = con.query_one("SELECT state, result FROM work_items WHERE work_key = 'prepare:x'");
  EXPECT_EQ(stale->get_text("state"), "cancelled");
  EXPECT_EQ(json::parse(stale->get_text("result"))["reason"], "responsibility_or_source_changed");
  // The count stays at one, so no fresh item was written for the case whose source has moved.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM work_items WHERE kind = ?", {PREPARE}).value_or(-1), 1);
}

// ---- parked work

// The proactive grants as a table of withdrawn references.
class parked_work_test : public responsibility_work {
 protected:
  // The base setup runs first, then the check is installed. Its callback holds `this`, so it must
  // be cleared before the fixture goes away.
  void SetUp() override {
    responsibility_work::SetUp();
    llm::caretaker::set_proactive_reads_check(
        [this](store::Db&, const std::vector<std::string>& refs, const util::Clock*) {
          // One withdrawn reference is enough to refuse the whole list, while an empty list
          // passes.
          return std::none_of(refs.begin(), refs.end(), [&](const std::string& r) { return withdrawn.count(r) > 0; });
        });
  }
  void TearDown() override {
    llm::caretaker::set_proactive_reads_check({});
    responsibility_work::TearDown();
  }
  // Empty at the start of each test, so all evidence is allowed until a test withdraws some.
  std::set<std::string> withdrawn;
};

// Covers the life of one parked request: refused input, admission, repeated admission, the
// deadline, and the hold it keeps on the case's revision until that revision changes.
TEST_F(parked_work_test, ParkedRequestsHoldTheRevisionUntilReleased) {
  namespace pw = kavio::parked_work;
  // This copy keeps the original revision for the whole test, which lets the later hold checks ask
  // about exactly that revision.
  const json c = case_row();
  const std::string v = pw::version(c);
  // The version is the change time and the revision joined by `#`, for example `<time>#1`.
  EXPECT_EQ(v, at + "#" + std::to_string(rev));
  // Refusals, raised before anything is written.
  const std::vector<std::pair<std::function<void()>, std::string>> refusals = {
      {[&] { pw::admit(con, clock, case_id, "other#1", "k", std::nullopt, "2026-06-02T12:00:00Z", true); },
       pw::NOT_CURRENT_REVISION},
      {[&] { pw::admit(con, clock, case_id, v, "k", std::nullopt, "tomorrow", true); }, pw::NOT_CURRENT_REVISION},
      {[&] { pw::resume(con, clock, 999); }, pw::UNAVAILABLE}};
  // The refusals cover a foreign version, a deadline that is not a timestamp, and an unknown item
  // id. Each must raise `ValueError` with exactly the expected text.
  for (const auto& [call, text] : refusals) {
    try {
      call();
      ADD_FAILURE() << "no refusal: " << text;
    } catch (const util::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
  // A refusal leaves neither an open transaction nor a row behind.
  EXPECT_FALSE(con.in_transaction());
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM work_items").value_or(-1), 0);

  // Without a retry time and with the last argument true, the item is stored blocked and waits for
  // the owner to resume it.
  const json row = pw::admit(con, clock, case_id, v, "k", std::nullopt, "2026-06-01T13:00:00Z", true);
  EXPECT_EQ(row["state"], "blocked");
  EXPECT_EQ(row["waiting_reason"], "parked_by_owner");
  EXPECT_EQ(row["wake_condition"], "owner_resume");
  // Repeating the call with the same key and the same values returns the existing row, so a
  // request sent twice does no harm.
  EXPECT_EQ(pw::admit(con, clock, case_id, v, "k", std::nullopt, "2026-06-01T13:00:00Z", true)["id"], row["id"]);
  try {
    // The same key with a different last argument counts as other work and is refused, not
    // answered with the stored row.
    pw::admit(con, clock, case_id, v, "k", std::nullopt, "2026-06-01T13:00:00Z", false);
    ADD_FAILURE();
  } catch (const util::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), pw::OTHER_WORK);
  }
  try {
    // A new key does not help either, because the revision already has an active request.
    pw::admit(con, clock, case_id, v, "k2", std::nullopt, "2026-06-01T13:00:00Z", false);
    ADD_FAILURE();
  } catch (const util::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), pw::ALREADY_ACTIVE);
  }
  // Parked: ordinary document work does not start it; its source is reserved.
  EXPECT_TRUE(pw::holds(con, c));
  EXPECT_EQ(reserved_sources(con, clock), std::vector<std::int64_t>{node});
  EXPECT_FALSE(run_one(con, cfg(), clock).has_value());
  EXPECT_FALSE(item(PREPARE).has_value());

  // After the deadline: resume is refused, the item lapses, the hold stays.
  util::FixedClock late{*util::parse_iso_utc("2026-06-01T13:30:00Z")};
  // The late clock reads 13:30, half an hour past the 13:00 deadline given at admission.
  const std::int64_t id = row["id"].get<std::int64_t>();
  try {
    pw::resume(con, late, id);
    ADD_FAILURE();
  } catch (const util::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), pw::SOURCE_OR_DEADLINE_CHANGED);
  }
  EXPECT_FALSE(run_one(con, cfg(), late).has_value());
  // The row comes back with `result` as stored text, hence the separate parse.
  const json lapsed = *pw::get(con, id);
  EXPECT_EQ(lapsed["state"], "cancelled");
  EXPECT_EQ(json::parse(lapsed["result"].get<std::string>())["reason"], "deadline_passed");
  // The cancelled item still holds the revision by default; with the third argument true it no
  // longer counts.
  EXPECT_TRUE(pw::holds(con, c));
  EXPECT_FALSE(pw::holds(con, c, true));
  EXPECT_FALSE(item(PREPARE).has_value());
  // A new revision lifts the hold.
  con.exec("UPDATE responsibilities SET source_revision = source_revision + 1 WHERE id = ?", {case_id});
  con.commit();
  // Reads the case afresh, since `c` still carries the old revision and would still be held.
  EXPECT_FALSE(pw::holds(con, case_row()));
}

// Changes the payload but not the revision. The version text stays the same, so the parked item
// has to notice the change by another part of its basis.
TEST_F(parked_work_test, ChangedPayloadCancelsTheParkAsSourceUnavailable) {
  namespace pw = kavio::parked_work;
  // The retry time of 12:30 lies ahead of the fixed noon, so the item waits for the clock and not
  // for the owner.
  const json row = pw::admit(con, clock, case_id, pw::version(case_row()), "k", std::string("2026-06-01T12:30:00Z"),
                             "2026-06-01T14:00:00Z", true);
  EXPECT_EQ(row["wake_condition"], "retry_at");
  const std::int64_t id = row["id"].get<std::int64_t>();
  // Resuming makes the item ready at once, without waiting for its retry time.
  const json resumed = pw::resume(con, clock, id);
  EXPECT_EQ(resumed["state"], "ready");
  con.exec("UPDATE responsibilities SET operation_payload = ? WHERE id = ?",
           {json{{"deliverable", true}, {"prepared", "Something else"}}.dump(), case_id});
  con.commit();
  EXPECT_FALSE(pw::run_one(con, cfg(), clock).has_value());
  const json gone = *pw::get(con, id);
  EXPECT_EQ(gone["state"], "cancelled");
  EXPECT_EQ(json::parse(gone["result"].get<std::string>())["reason"], "source_unavailable");
  // An unknown id gives an empty result here, whereas `resume` raises for one.
  EXPECT_FALSE(pw::get(con, 999).has_value());
}

// Checks the grants at both points: at admission, where nothing may be written, and again before
// work, where an item admitted earlier is cancelled.
TEST_F(parked_work_test, EvidenceOutsideTheProactiveGrantsIsNeverScheduled) {
  namespace pw = kavio::parked_work;
  const std::string v = pw::version(case_row());
  withdrawn = {msg};
  try {
    pw::admit(con, clock, case_id, v, "k", std::nullopt, "2026-06-01T14:00:00Z", false);
    ADD_FAILURE() << "admitted";
  } catch (const util::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), pw::NOT_ADMITTED);
  }
  // The refusal came before any write.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM work_items").value_or(-1), 0);
  // Admitted while allowed; the grant withdrawn afterwards makes it stale.
  withdrawn.clear();
  const json row = pw::admit(con, clock, case_id, v, "k", std::nullopt, "2026-06-01T14:00:00Z", false);
  EXPECT_EQ(row["state"], "ready");
  // The same row and the same case are checked twice around the withdrawal, so only the grant can
  // explain the different answers.
  EXPECT_TRUE(pw::basis_current(con, clock, row, case_row()));
  withdrawn = {msg};
  EXPECT_FALSE(pw::basis_current(con, clock, row, case_row()));
  EXPECT_FALSE(pw::selected_retry(con, clock, case_row()).has_value());
  EXPECT_FALSE(pw::run_one(con, cfg(), clock).has_value());
  const json gone = *pw::get(con, row["id"].get<std::int64_t>());
  EXPECT_EQ(gone["state"], "cancelled");
  EXPECT_EQ(json::parse(gone["result"].get<std::string>())["reason"], "source_unavailable");
  // Cancelling stops the work but does not free the revision, as with a passed deadline.
  EXPECT_TRUE(pw::holds(con, case_row()));   // the revision stays held
}

// ---- the situation

TEST_F(responsibility_work, SituationReadsTheNeighbourhoodOfTheNodesLabel) {
  // Gives the case's node one neighbour, so the bounded read has something to find besides its
  // anchor.
  graph::Fields f;
  f.label = "Riverside hall";
  const std::int64_t venue = graph::upsert_node(con, clock, "place", "place:hall", json{{"what", "hall"}}, f);
  graph::add_edge(con, clock, node, venue, "located_at");
  con.commit();
  const json sit = situation(con, cfg(), clock, case_row());
  // The graph reads must leave no transaction open, because the write that follows in a step opens
  // its own.
  EXPECT_FALSE(con.in_transaction());
  ASSERT_EQ(sit["preparation_context"].size(), 1u);
  const json& read = sit["preparation_context"][0];
  EXPECT_EQ(read["query"], "consequence.neighbourhood");
  EXPECT_EQ(read["anchor_ids"], json::array({node}));
  EXPECT_EQ(read["at"], "2026-06-01T12:00:00Z");
  // The arrays are compared in order: the anchor comes first, then the neighbour.
  EXPECT_EQ(read["node_ids"], json::array({node, venue}));
  EXPECT_EQ(read["edge_ids"].size(), 1u);
  EXPECT_EQ(sit["lines"], json::array({"Venue checklist"}));
  EXPECT_EQ(sit["evidence"], json::array({msg}));
  // The read's rows are part of the document version: an edit of the hall moves it.
  const std::string before = document_version(con, case_row(), sit);
  // A second, fresh situation over an unchanged graph gives the same version. Without this, the
  // inequality below could come from mere rereading.
  EXPECT_EQ(document_version(con, case_row(), situation(con, cfg(), clock, case_row())), before);
  // The same key updates the existing hall node. The test leaves the case and its own node alone,
  // so the version moves through the neighbour.
  graph::upsert_node(con, clock, "place", "place:hall", json{{"what", "hall, second floor"}}, f);
  con.commit();
  EXPECT_NE(document_version(con, case_row(), situation(con, cfg(), clock, case_row())), before);
  // An unregistered query reads nothing; a label without nodes anchors nothing.
  EXPECT_EQ(bounded_read(con, "no.such.query", {node}, clock.now())["node_ids"], json::array());
  // A registered query without anchors reads nothing, and does not fall back to the whole graph.
  EXPECT_EQ(bounded_read(con, "consequence.neighbourhood", {}, clock.now())["node_ids"], json::array());
}

// ---- source reviews

class source_review_test : public responsibility_work {};

// Shows first that an attempt does not see itself as a rival, then that another attempt's claim
// blocks the case only while its revision is the present one.
TEST_F(source_review_test, ReviewOfAMovedRevisionIsCancelledAndNeverHoldsItsOwnAttempt) {
  namespace sr = kavio::source_review;
  EXPECT_TRUE(sr::selected_nodes(con).empty());
  // The queue row carries the node with its change time and revision, which ties the review to
  // that exact change.
  const sr::QueueRow row{node, at, rev, "node_new"};
  int calls = 0;
  // Both start with the opposite of the expected value, so a callback that does not run makes the
  // test fail.
  bool busy_inside = true, valid_inside = false;
  // The callback runs inside the attempt, and its return value comes back as the number produced.
  const int produced = sr::execute(con, clock, row, [&] {
    ++calls;
    busy_inside = sr::busy(con, clock, node);
    valid_inside = sr::current_valid(con, clock, node);
    return 1;
  });
  EXPECT_EQ(produced, 1);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(busy_inside);
  EXPECT_TRUE(valid_inside);
  // The change was left unconsidered: the item waits ready under its key.
  const auto first = item(sr::KIND);
  EXPECT_EQ(first->get_text("state"), "ready");

  // Claimed for this revision by another attempt, then the change moves on.
  work::ClaimRequest claim;
  // Another executor claims the same item by id; the claim is still open during the checks that
  // follow.
  claim.executor = "consequence";
  claim.work_id = first->get_int("id");
  const auto held = work::claim(con, clock, claim);
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(sr::busy(con, clock, node));
  EXPECT_FALSE(run_one(con, cfg(), clock).has_value());   // the case steps aside
  con.exec("UPDATE graph_changes SET revision = revision + 1 WHERE node_id = ?", {node});
  con.commit();
  // The claim has not been released, but it concerns the former revision and so no longer makes
  // the node busy.
  EXPECT_FALSE(sr::busy(con, clock, node));
  // Being no longer busy does not change the stored item; reconciling is what cancels it and
  // records why.
  sr::reconcile(con, clock);
  const auto cancelled = item(sr::KIND);
  EXPECT_EQ(cancelled->get_text("state"), "cancelled");
  EXPECT_EQ(json::parse(cancelled->get_text("result"))["reason"], "source_revision_changed");
}

// ---- goal work and goal relevance

class goal_work_test : public responsibility_work {
 protected:
  // The goal's own id sits in the key and in `_model`, and differs from the returned graph node
  // id. Tests pass one or the other depending on the call.
  std::int64_t goal_node(std::int64_t id, int confirmed = 1) {
    graph::Fields f;
    f.label = "Goal " + std::to_string(id);
    const json props = {{"_model",
                         {{"collection", "goals"}, {"id", id}, {"title", "Run a half marathon " + std::to_string(id)},
                          {"status", "active"}, {"user_confirmed", confirmed}, {"domain", "health"},
                          {"purpose", "fitness"}}}};
    const std::int64_t n = graph::upsert_node(con, clock, "goal", "goal:" + std::to_string(id), props, f);
    con.commit();
    return n;
  }
  // Creates any non-goal node. Evidence and confirmation are open to the caller because they
  // decide whether the node may support a goal.
  std::int64_t matter(const std::string& type, const std::string& key, std::vector<std::string> evidence = {},
                      int confirmed = 1) {
    graph::Fields f;
    f.label = key;
    f.evidence = std::move(evidence);
    f.user_confirmed = confirmed;
    const std::int64_t n = graph::upsert_node(con, clock, type, key, json{{"what", key}}, f);
    con.commit();
    return n;
  }
  void link(std::int64_t a, std::int64_t b) {
    graph::add_edge(con, clock, a, b, "related_to");
    con.commit();
  }
  // Adds a daily goal duty. The scope is stored as JSON text, which lets a test give the goal id a
  // wrong type.
  void duty(const std::string& id, const json& scope, const std::string& next_due) {
    con.exec("INSERT INTO duty_assignments(id, template, title, scope, cadence, created_at, next_due)"
             " VALUES(?, 'goal_progress', 'Goal progress', ?, 'daily', ?, ?)",
             {id, scope.dump(), at, next_due});
    con.commit();
  }
  // Fixes the zone to UTC, so a duty due at 09:00 local time is stored as 09:00Z.
  json cfg_utc() { return cfg({{"timezone", "UTC"}}); }
};

// Builds two matching chains to goal 1, one through a person and one through an event. Only the
// event chain may reach the goal.
TEST_F(goal_work_test, RelevanceNeverPassesThroughAPerson) {
  namespace gr = kavio::goal_relevance;
  const std::int64_t goal = goal_node(1), other = goal_node(2);
  const std::int64_t person = matter("person", "person:ana");
  const std::int64_t about_person = matter("claim", "claim:ana-runs");
  const std::int64_t event = matter("event", "event:race");
  const std::int64_t about_event = matter("claim", "claim:race-entry");
  link(person, goal);
  link(about_person, person);
  link(event, goal);
  link(about_event, event);
  // Links the two goals, to show that relevance does not run on from one goal to the next.
  link(goal, other);
  // The empty entry in the list is dropped, so five inputs give four keys.
  const auto reach = gr::affected_goal_ids(con, {about_person, about_event, person, goal, std::nullopt});
  // Each id asked for keeps a key even when it reaches nothing. The person is empty despite a
  // direct link to the goal, and the goal reaches only itself.
  const std::map<std::int64_t, std::set<std::int64_t>> expected = {
      {about_person, {}}, {about_event, {1}}, {person, {}}, {goal, {1}}};
  EXPECT_EQ(reach, expected);
  const auto rows = gr::affected_goals(con, about_event);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], 1);
  EXPECT_EQ(rows[0]["title"], "Run a half marathon 1");
}

// Every candidate is linked to the goal in the same way, so only evidence and confirmation can
// decide which ones enter the basis.
TEST_F(goal_work_test, OwnOutputNeverMakesAGoalSource) {
  const std::int64_t goal = goal_node(1);
  struct Case {
    std::string key;
    std::vector<std::string> evidence;
    int confirmed;
    bool source;
  };
  // A draft or a recommendation as evidence excludes a claim even when confirmed. Without
  // evidence, confirmation decides; with the goal itself as evidence, the unconfirmed claim is
  // accepted.
  const std::vector<Case> cases = {{"claim:draft", {"prepared_draft:4"}, 1, false},
                                   {"claim:advice", {"recommendation:2"}, 1, false},
                                   {"claim:unconfirmed", {}, 0, false},
                                   {"claim:confirmed", {}, 1, true},
                                   {"claim:goal-evidence", {"goals:1"}, 0, true}};
  for (const auto& c : cases) link(matter("claim", c.key, c.evidence, c.confirmed), goal);
  // Looks up by the goal's own id and returns a record that also carries its graph node id.
  const auto g = kavio::goal_work::goal(con, 1);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ((*g)["node_id"], goal);
  const auto b = kavio::goal_work::basis(con, *g);
  for (const auto& c : cases) {
    // The basis lists nodes under their id as text, so the number has to be converted before the
    // lookup.
    const auto id = con.scalar_int("SELECT id FROM graph_nodes WHERE node_key = ?", {c.key});
    EXPECT_EQ(b.value["nodes"].contains(std::to_string(*id)), c.source) << c.key;
  }
  EXPECT_TRUE(b.value["nodes"].contains(std::to_string(goal)));
  EXPECT_EQ(b.version.size(), 64u);
}

// A goal with nothing linked to it. Before its due time the duty does nothing; once due it records
// a wait and moves on to the next day.
TEST_F(goal_work_test, LoneGoalWaitsForEvidenceOnlyWhenDue) {
  namespace gw = kavio::goal_work;
  goal_node(1);
  duty("d1", json{{"goal_id", 1}}, "2026-06-02T09:00:00Z");
  // Due the next morning, so there is nothing to do at noon. No judge is passed in this test, and
  // each pass is settled without one.
  EXPECT_FALSE(gw::run_one(con, cfg_utc(), clock, {}).has_value());
  con.exec("UPDATE duty_assignments SET next_due = '2026-06-01T11:00:00Z' WHERE id = 'd1'");
  con.commit();
  const auto r = gw::run_one(con, cfg_utc(), clock, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["status"], "waiting");
  EXPECT_EQ((*r)["reason"], "no_current_supporting_evidence");
  // `worked` is null because the pass only recorded a wait, although it still returns a receipt.
  EXPECT_EQ((*r)["worked"], nullptr);
  EXPECT_EQ((*r)["next_wake_at"], "2026-06-02T09:00:00Z");
  const auto d = con.query_one("SELECT last_outcome, next_due FROM duty_assignments WHERE id = 'd1'");
  EXPECT_EQ(json::parse(d->get_text("last_outcome"))["reason"], "no_current_supporting_evidence");
  // The new due time is stored on the duty, so the next pass does not repeat the wait at once.
  EXPECT_EQ(d->get_text("next_due"), "2026-06-02T09:00:00Z");
  // A scope id that is text or a boolean names no goal.
  con.exec("UPDATE duty_assignments SET scope = '{\"goal_id\": \"1\"}', next_due = '2026-06-01T11:00:00Z'");
  con.commit();
  EXPECT_EQ((*gw::run_one(con, cfg_utc(), clock, {}))["reason"], "selected_goal_not_adopted");
}

// Takes one goal step through waiting, the retry limit, waking by a changed configuration and a
// verified document. The item is reset by SQL between the stages.
TEST_F(goal_work_test, StepVerifiesAGoalDocumentAndBlocksAtTheRetryLimit) {
  namespace gw = kavio::goal_work;
  const std::int64_t goal = goal_node(1);
  // Gives the goal a confirmed supporting claim; without it the step would stop for lack of
  // evidence before asking the judge.
  link(matter("claim", "claim:entry"), goal);
  duty("d1", json{{"goal_id", 1}}, "2026-06-01T11:00:00Z");
  con.exec("UPDATE responsibilities SET state = 'done' WHERE id = ?", {case_id});
  con.commit();
  // A judge that finds nothing to do: the step waits without a document.
  int judged = 0;
  bool guarded = false;
  const gw::Judge idle = [&](store::Db& c, const json&, const util::Clock& k, std::int64_t n, const std::string&) {
    ++judged;
    EXPECT_EQ(n, goal);
    // During the judge's call the goal's node is the selected source, and payloads bound then
    // receive the goal step's guard. The selection is gone once the step returns.
    EXPECT_EQ(gw::selected_source(c, k), goal);
    guarded = gw::bind_payload(c, json::object()).contains("selected_goal_step");
    // Zero means that the judge opened no case.
    return 0;
  };
  const auto waiting = gw::run_one(con, cfg_utc(), clock, idle);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ((*waiting)["reason"], "no_supported_document");
  EXPECT_EQ(judged, 1);
  EXPECT_TRUE(guarded);
  EXPECT_FALSE(gw::selected_source(con, clock).has_value());
  const auto step = item(gw::KIND);
  EXPECT_TRUE(std::regex_match(step->get_text("work_key"), std::regex("goal:1:[0-9a-f]{64}")));
  EXPECT_EQ(step->get_text("state"), "blocked");

  // Three attempts in the generation block the step; a changed configuration wakes it.
  con.exec("UPDATE work_items SET state = 'ready', waiting_reason = NULL WHERE id = ?", {step->get_int("id")});
  // Together with the attempt already made, these two finished ones bring the count to three.
  for (const char* a : {"a2", "a3"})
    con.exec("INSERT INTO work_attempts(id, work_id, executor, started_at, finished_at, outcome)"
             " VALUES(?, ?, 'goal_progress', ?, ?, 'blocked')",
             {a, step->get_int("id"), at, at});
  con.commit();
  EXPECT_FALSE(gw::run_one(con, cfg_utc(), clock, idle).has_value());
  EXPECT_EQ(item(gw::KIND)->get_text("waiting_reason"), "retry_limit");
  // The judge was not asked again, so the limit takes effect before any judging.
  EXPECT_EQ(judged, 1);
  const auto woken = gw::run_one(con, cfg({{"timezone", "UTC"}, {"note", "changed"}}), clock, idle);
  ASSERT_TRUE(woken.has_value());
  EXPECT_EQ((*woken)["reason"], "no_supported_document");
  EXPECT_EQ(judged, 2);

  // A judge that opens a goal case with a saved document: the step is verified.
  const gw::Judge writer_judge = [&](store::Db& c, const json&, const util::Clock&, std::int64_t n, const std::string&) {
    // Binding adds the guard that ties the case to the selected goal step, and works here because
    // the judge runs while that selection holds.
    const json payload = gw::bind_payload(c, json{{"deliverable", true}});
    const auto ch = c.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {n});
    c.exec("INSERT INTO responsibilities (created_at, updated_at, source_node_id, source_changed_at, source_revision,"
           " source_reason, judgment, operation, operation_payload, state, evidence, goal_refs)"
           " VALUES (?, ?, ?, ?, ?, 'node_new', 'plan', 'prepare', ?, 'waiting_owner', '[]', '[\"goal:1\"]')",
           {at, at, n, ch->get_text("at"), ch->get_int("revision"), payload.dump()});
    const std::int64_t id = c.last_insert_rowid();
    c.commit();
    const json rec = *responsibility::get(c, id);
    // The case is read back before its basis is computed, so the draft's basis matches the stored
    // record.
    const std::string basis = preparation::basis_text(preparation::_basis(c, rec));
    c.exec("INSERT INTO prepared_drafts (responsibility_id, version, created_at, title, kind, body, rationale,"
           " source_refs, source_node_id, source_changed_at, source_revision, basis)"
           " VALUES (?, 1, ?, 'Training plan', 'plan', ?, 'Race in spring', '[]', ?, ?, ?, ?)",
           {id, at, std::string("Week one: three easy runs of thirty minutes, one long run of an hour, and a rest day between each."),
            n, ch->get_text("at"), ch->get_int("revision"), basis});
    // The insert id is read while the arguments are built, so it is still the draft's id. The
    // 98-character body written above clears the minimum for an artifact.
    c.exec("UPDATE responsibilities SET result = ? WHERE id = ?",
           {json{{"receipt", "artifact_saved"}, {"draft_id", c.last_insert_rowid()}}.dump(), id});
    c.commit();
    return 1;
  };
  con.exec("UPDATE work_items SET state = 'ready', waiting_reason = NULL WHERE kind = ?", {gw::KIND});
  // The earlier passes may have moved the due time ahead, so the duty is made due again.
  con.exec("UPDATE duty_assignments SET next_due = '2026-06-01T11:00:00Z'");
  con.commit();
  const auto verified = gw::run_one(con, cfg({{"timezone", "UTC"}, {"note", "changed"}}), clock, writer_judge);
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ((*verified)["status"], "artifact_verified");
  EXPECT_EQ((*verified)["worked"], "goal_progress");
  EXPECT_EQ((*verified)["reused"], false);
  EXPECT_EQ(item(gw::KIND)->get_text("state"), "done");
  const auto d = con.query_one("SELECT last_outcome, next_due FROM duty_assignments WHERE id = 'd1'");
  EXPECT_EQ(json::parse(d->get_text("last_outcome"))["status"], "artifact_verified");
  EXPECT_EQ(d->get_text("next_due"), "2026-06-02T09:00:00Z");
  // The guarded case is current while its goal, duty and basis hold.
  const json guarded_case = *responsibility::get(con, *con.scalar_int("SELECT MAX(id) FROM responsibilities"));
  // Current while the duty is enabled; switching the duty off is enough to make the case stale
  // without touching the case itself.
  EXPECT_TRUE(gw::case_current(con, clock, guarded_case));
  con.exec("UPDATE duty_assignments SET enabled = 0");
  con.commit();
  EXPECT_FALSE(gw::case_current(con, clock, guarded_case));
}

TEST(duty_roster, NextDueByCadence) {
  struct Case {
    const char* cadence;
    const char* now;
    const char* zone;
    const char* due;
  };
  // Daily means 09:00 local on the next local day, weekly seven local days on. Noon UTC on the 1st
  // in Berlin gives 09:00 on the 2nd, which is 07:00Z at two hours' offset. The offset is that of
  // the due day: after the autumn change it is one hour, so the result is 08:00Z.
  const Case cases[] = {
      {"frequent", "2026-06-01T12:00:00Z", "UTC", "2026-06-01T12:05:00Z"},
      {"hourly", "2026-06-01T12:00:00Z", "UTC", "2026-06-01T13:00:00Z"},
      {"daily", "2026-06-01T12:00:00Z", "UTC", "2026-06-02T09:00:00Z"},
      {"weekly", "2026-06-01T12:00:00Z", "UTC", "2026-06-08T09:00:00Z"},
      {"daily", "2026-06-01T12:00:00Z", "Europe/Berlin", "2026-06-02T07:00:00Z"},
      // Before 09:00 local the next local day still counts, not one hour on.
      {"daily", "2026-06-01T06:00:00Z", "Europe/Berlin", "2026-06-02T07:00:00Z"},
      {"daily", "2026-06-01T08:00:00Z", "UTC", "2026-06-02T09:00:00Z"},
      // After 09:00 the day is the local one: 01:30 in Berlin on the 2nd.
      {"daily", "2026-06-01T23:30:00Z", "Europe/Berlin", "2026-06-03T07:00:00Z"},
      {"daily", "2026-06-02T03:00:00Z", "America/New_York", "2026-06-02T13:00:00Z"},
      {"weekly", "2026-06-01T23:30:00Z", "Europe/Berlin", "2026-06-09T07:00:00Z"},
      // Across the spring change the offset of the due day holds.
      {"daily", "2026-03-28T12:00:00Z", "Europe/Berlin", "2026-03-29T07:00:00Z"},
      {"weekly", "2026-03-25T12:00:00Z", "Europe/Berlin", "2026-04-01T07:00:00Z"},
      {"daily", "2026-10-24T12:00:00Z", "Europe/Berlin", "2026-10-25T08:00:00Z"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(duty_roster::next_due(c.cadence, *util::parse_iso_utc(c.now), c.zone), c.due)
        << c.cadence << " " << c.now << " " << c.zone;
  // Names must match exactly: an empty text, an unknown cadence and a capitalised `Daily` are all
  // refused with the same message.
  for (const char* bad : {"", "monthly", "Daily"}) {
    try {
      duty_roster::next_due(bad, *util::parse_iso_utc("2026-06-01T12:00:00Z"), "UTC");
      ADD_FAILURE() << bad;
    } catch (const util::ValueError& e) {
      EXPECT_STREQ(e.what(), duty_roster::CADENCE_REFUSAL);
    }
  }
}

}  // namespace
}  // namespace kavio::responsibility_work
