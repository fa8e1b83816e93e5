// Selected prepared material in a chat turn (resolver, handover seat, the
// private-local branch), steering lineage, the recovery of interrupted Talk
// turns and the terminal chat loop.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include "agenda/plan_review.hpp"
#include "app/wiring.hpp"
#include "chat/agent/delegated_talk.hpp"
#include "chat/agent/grounded.hpp"
#include "chat/agent/handover_chat.hpp"
#include "chat/agent/operator.hpp"
#include "chat/agent/operator_status.hpp"
#include "chat/agent/operator_store.hpp"
#include "chat/agent/talk_lineage.hpp"
#include "chat/agent_runtime.hpp"
#include "chat/chat_turns.hpp"
#include "chat/talk/local_answers.hpp"
#include "chat/talk/repl.hpp"
#include "chat/talk/talk_continuation.hpp"
#include "chat/talk/turn.hpp"
#include "chat/verify/testing/chat_testing.hpp"
#include "engagement/engagement.hpp"
#include "graph/nodes.hpp"
#include "inbox/inbox.hpp"
#include "preparation/basis.hpp"
#include "preparation/replies.hpp"
#include "privacy/vault.hpp"
#include "responsibility/responsibility.hpp"
#include "scheduler/foreground_lease.hpp"
#include "store/db.hpp"
#include "threads/care/care_seams.hpp"
#include "threads/views/thread_detail.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "work/work_scheme.hpp"

namespace kavio::chat {
namespace {

using nlohmann::ordered_json;

// Builds the reasoning trailer that a scripted model reply must end with. The turn takes its
// decision from this block and cuts it off the visible text: "First answer." plus a block reaches
// the reader as "First answer." alone. The move has to be a candidate action id that the turn
// offers, such as "handover:discuss", and the refs name the evidence behind it.
std::string handover_test_block(const std::string& move, const std::vector<std::string>& refs = {}) {
  return "\n[[kavio-reasoning]]\n" +
         ordered_json{{"candidate_action_id", move}, {"evidence_refs", refs},
                      {"rationale", "fits"}, {"confidence", 0.9}}
             .dump() +
         "\n[[/kavio-reasoning]]";
}

// One recorded model call. The prompts and the configuration are copied, because the references
// the seat receives end with the call while the assertions run after the turn has returned.
struct HandoverCall {
  std::string system, user;
  ordered_json cfg;
  std::optional<std::string> purpose;
};

// The clock stands at 14:05 UTC on 7 March 2026 and moves only when a test advances it. That
// instant decides which day plans count as today's or tomorrow's and what the terminal loop
// answers to a question about the time.
class HandoverTest : public testing::ChatDbTest {
 protected:
  util::FixedClock clock{testing::at("2026-03-07T14:05:00Z")};
  std::vector<HandoverCall> calls;
  // Replies in call order. Once they run out the last one repeats, so a test that cares about the
  // number of calls must check the size of calls as well.
  std::vector<std::string> answers;
  std::int64_t case_nodes = 0;

  // Returns a seat that records into this fixture and reads its script at call time, so answers
  // may be filled in after the seat was made. The lambda holds the fixture's pointer and must not
  // outlive it.
  llm::gateway::AskCall scripted() {
    return [this](store::Db&, const std::string& system, const std::string& user, const ordered_json& c,
                  const std::optional<std::string>& purpose) {
      // The call is recorded before an answer is chosen, so calls.size() is already the one-based
      // number of the current call in the index below.
      calls.push_back({system, user, c, purpose});
      // With no script the index below would be 0 - 1 in unsigned arithmetic, which wraps to a
      // huge value and makes at() throw, so the empty case gets a fixed text first.
      if (answers.empty()) return std::string("no answer scripted");
      // With two answers, calls 1, 2 and 3 read indexes 0, 1 and 1.
      return answers.at(std::min(calls.size(), answers.size()) - 1);
    };
  }
  // Writes the outbox row directly, so a decision can start in whatever status a test needs
  // without passing through the code that proposes actions. The recipient and body go into params
  // as JSON, where the resolved material later shows them.
  std::int64_t proposal(const std::string& status, const std::string& body = "Running late, sorry.") {
    con.exec("INSERT INTO action_outbox(created_at, updated_at, action_type, params, status, disposition, source_refs) "
             "VALUES ('2026-03-07T10:00:00Z', '2026-03-07T10:00:00Z', 'email.send', ?, ?, 'notify_confirm', "
             "'[\"message:4\"]')",
             {ordered_json{{"to", "sam@example.org"}, {"body", body}}.dump(), status});
    // The row id belongs to the last insert on this connection, so it has to be read before
    // anything else is inserted.
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Inserts a case with its state already set, skipping open_case and transition, so that even a
  // finished case takes one statement. The operation is 'prepare', which is what makes such a case
  // unusable as a reply selection.
  std::int64_t case_row(const std::string& state) {
    con.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason, "
             "judgment, rationale, operation, state, evidence) VALUES ('2026-03-07T10:00:00Z', "
             "'2026-03-07T10:00:00Z', ?, '2026-03-07T10:00:00Z', 'changed', 'Answer the landlord', 'rent is due', "
             "'prepare', ?, '[\"message:9\"]')",
             {++case_nodes, state});
    // Each case used a fresh source_node_id, 1 for the first and 2 for the second, so two cases in
    // one test never share a source. No graph node is created for these ids.
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Configures a remote model beside a loopback one, so a test can tell which of the two a
  // handover turn really used. It works on a copy and leaves the fixture's cfg alone. The num_ctx
  // default of 16384 is the window that the length test overruns.
  ordered_json local_cfg(long long num_ctx = 16384) {
    ordered_json c = cfg;
    c["model"] = {{"provider", "openai_compat"}, {"name", "gpt-x"}, {"base_url", "https://models.example.org/v1"}};
    c["local_model"] = {{"name", "qwen-local"}, {"base_url", "http://127.0.0.1:11434"}, {"num_ctx", num_ctx}};
    return c;
  }
};

TEST_F(HandoverTest, ResolveRefusesBadReferencesAndRevisions) {
  struct Case {
    std::string ref;
    std::optional<std::string> revision;
    std::string message;
  };
  // The first four rows fail on the form of the reference: an id of 0, a leading zero, an unknown
  // kind and an id of 19 digits where 18 is the limit. The next two have a valid reference but a
  // revision that is not 64 lowercase hex digits. They report the stale revision although the test
  // stores no decision 1, so the form of the revision is judged before the row is looked up.
  const std::vector<Case> cases = {
      {"document:0", std::nullopt, handover_chat::INVALID_SELECTION},
      {"thread:01", std::nullopt, handover_chat::INVALID_SELECTION},
      {"note:5", std::nullopt, handover_chat::INVALID_SELECTION},
      {"decision:1234567890123456789", std::nullopt, handover_chat::INVALID_SELECTION},
      {"decision:1", std::string(63, 'a'), handover_chat::STALE_REVISION},
      {"decision:1", std::string(64, 'A'), handover_chat::STALE_REVISION},
      {"decision:999", std::nullopt, handover_chat::NOT_READY},
      {"thread:1", std::nullopt, handover_chat::NOT_READY},   // node 1 is no thread
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    try {
      handover_chat::resolve(con, clock, c.ref, c.revision, cfg);
      // ADD_FAILURE records the failure and carries on, so the remaining rows still run. An
      // exception of another type is not caught here and ends the test.
      ADD_FAILURE() << "resolved";
    } catch (const handover_chat::Unavailable& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// A thread is handed over as its detail, under the detail's own revision.
TEST_F(HandoverTest, AThreadResolvesToItsDetailUnderTheDetailsRevision) {
  kavio::app::wiring::thread_care();
  // The hold seam answers false for every thread, so no assistant hold can colour the detail that
  // is compared below.
  threads::thread_care::set_assistant_hold(
      [](store::Db&, const util::Clock&, std::int64_t, const store::Row&, const std::optional<store::Row>&) { return false; });
  // The node gets the explicit id 50 so that the reference "thread:50", the case below and the
  // later UPDATE can all name it literally.
  con.exec("INSERT INTO graph_nodes(id, type, node_key, label, props, evidence, status, user_confirmed, created_at, "
           "updated_at) VALUES (50, 'obligation', 'obligation:50', 'Return the ladder to Dana', ?, '[]', 'active', 1, "
           "'2026-03-07T09:00:00Z', '2026-03-07T09:00:00Z')",
           {ordered_json{{"state", "promised"}, {"debtor", "owner"}, {"creditor", "Dana"}, {"what", "the ladder"}}.dump()});
  con.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason, "
           "judgment, operation, state, evidence) VALUES ('2026-03-07T10:00:00Z', '2026-03-07T10:00:00Z', 50, 'c50', 'r', "
           "'Keep it moving', 'ask', 'pending', '[]')");
  con.commit();
  const auto sel = handover_chat::resolve(con, clock, "thread:50", std::nullopt, cfg);
  // Read with the same clock and configuration as the selection. The two views can then differ
  // only if resolving changed the detail, which the title, records and revision comparisons would
  // show.
  const auto detail = threads::detail(con, cfg, clock, 50);
  const auto material = ordered_json::parse(sel.content);
  EXPECT_EQ(material["kind"], "thread");
  // The keys are collected in iteration order. ordered_json keeps insertion order, so the
  // comparison fixes the sequence of the fields as well as their names; a reordered field would
  // change the content text that the model reads.
  std::vector<std::string> keys;
  for (const auto& [k, v] : material.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "title", "summary", "current_state", "beginning", "developments",
                                            "resolution", "records", "questions", "revision"}));
  EXPECT_EQ(material["title"], detail["title"]);
  EXPECT_EQ(material["records"], detail["records"]);
  EXPECT_EQ(material["records"].size(), 1u);
  EXPECT_EQ(sel.revision, detail["revision"]);
  // A selection's own revision must be accepted when it is handed back unchanged, since this is
  // how a window proves that it still shows the current version.
  EXPECT_EQ(handover_chat::resolve(con, clock, sel.ref, sel.revision, cfg).revision, sel.revision);
  // A new piece of work on the thread moves its revision: the old one is refused.
  con.exec("UPDATE responsibilities SET state = 'waiting_owner', updated_at = '2026-03-07T11:00:00Z' WHERE source_node_id = 50");
  con.commit();
  // Here the case merely moved from 'pending' to 'waiting_owner' and the node row stayed as it
  // was, so the thread's revision has to cover the work on the thread and not just the node.
  EXPECT_THROW(handover_chat::resolve(con, clock, sel.ref, sel.revision, cfg), handover_chat::Unavailable);
}

TEST_F(HandoverTest, ProposedActionsAndOpenCasesResolveWithAStableRevision) {
  const auto id = proposal("proposed");
  const auto first = handover_chat::resolve(con, clock, "decision:" + std::to_string(id), std::nullopt, cfg);
  // Passing the first revision as the expected one makes this call check two things: the unchanged
  // row is accepted, and it yields the same revision again.
  const auto again = handover_chat::resolve(con, clock, first.ref, first.revision, cfg);
  EXPECT_EQ(first.revision, again.revision);
  // A SHA-256 digest has 32 bytes and therefore 64 hex digits.
  EXPECT_EQ(first.revision.size(), 64u);
  const auto material = ordered_json::parse(first.content);
  EXPECT_EQ(material["kind"], "decision");
  // The status text tells the model that the action has not happened. Without it a reply could
  // speak of the message as approved or already sent.
  EXPECT_EQ(material["status"], "proposed; not approved or executed by this chat");
  EXPECT_EQ(material["params"]["body"], "Running late, sorry.");
  // The packet is what limits the model's choice: one piece of evidence, marked tainted, and two
  // moves, to discuss the work or to defer. A reasoning block has to pick from these ids.
  const auto packet = first.packet().as_dict();
  ASSERT_EQ(packet["evidence"].size(), 1u);
  EXPECT_EQ(packet["evidence"][0]["ref"], first.ref);
  EXPECT_EQ(packet["evidence"][0]["tainted"], true);
  ASSERT_EQ(packet["candidate_actions"].size(), 2u);
  EXPECT_EQ(packet["candidate_actions"][0]["id"], "handover:discuss");
  EXPECT_EQ(packet["candidate_actions"][1]["class"], "defer_with_recovery");

  // Approved meanwhile: no longer a current decision.
  con.exec("UPDATE action_outbox SET status = 'approved' WHERE id = ?", {id});
  con.commit();
  // No expected revision is given, so the refusal can come only from the changed status and not
  // from a revision that no longer matches.
  EXPECT_THROW(handover_chat::resolve(con, clock, first.ref, std::nullopt, cfg), handover_chat::Unavailable);

  const auto open = case_row("waiting_owner");
  const auto sel = handover_chat::resolve(con, clock, "responsibility:" + std::to_string(open), std::nullopt, cfg);
  EXPECT_EQ(ordered_json::parse(sel.content)["title"], "Answer the landlord");
  // Another revision than the one the window saw is refused.
  EXPECT_THROW(handover_chat::resolve(con, clock, sel.ref, std::string(64, '0'), cfg), handover_chat::Unavailable);
  const auto done = case_row("done");
  EXPECT_THROW(handover_chat::resolve(con, clock, "responsibility:" + std::to_string(done), std::nullopt, cfg),
               handover_chat::Unavailable);
}

TEST_F(HandoverTest, TheHandoverSeatIsTheLoopbackLocalModel) {
  // The seat is a rewritten configuration: the local model moves into the "model" slot under the
  // ollama provider, and "local_model" is left empty. Code that reads only the main slot therefore
  // reaches the loopback model and not the remote one configured in local_cfg.
  const auto seat = handover_chat::model_config(local_cfg());
  EXPECT_EQ(seat["model"]["name"], "qwen-local");
  EXPECT_EQ(seat["model"]["provider"], "ollama");
  EXPECT_TRUE(seat["local_model"].empty());
  // The first address is on a private network but not on this machine, and the second is on this
  // machine but not over HTTP. Each breaks one half of the rule, and both give the same
  // owner-facing message.
  for (const auto& base : {"http://10.0.0.4:11434", "ftp://127.0.0.1:11434"}) {
    auto c = local_cfg();
    c["local_model"]["base_url"] = base;
    try {
      handover_chat::model_config(c);
      ADD_FAILURE() << base;
    } catch (const handover_chat::Unavailable& e) {
      EXPECT_EQ(std::string(e.what()), handover_chat::LOCAL_UNAVAILABLE);
    }
  }
  auto nameless = local_cfg();
  // Removing the key is a different case from a bad address: without a model name there is nothing
  // to ask for, so the configuration is refused as well.
  nameless["local_model"].erase("name");
  EXPECT_THROW(handover_chat::model_config(nameless), handover_chat::Unavailable);
}

TEST_F(HandoverTest, APrivateLocalTurnDiscussesTheMaterialOnTheLocalModel) {
  const auto id = proposal("proposed");
  const auto sel = handover_chat::resolve(con, clock, "decision:" + std::to_string(id), std::nullopt, cfg);
  // The scripted answer cites sel.ref because the evidence in the turn's packet carries exactly
  // that reference. The accepted decision below depends on the move and the cited evidence both
  // being on offer.
  answers = {"Here is a warmer version, running late and so sorry." + handover_test_block("handover:discuss", {sel.ref})};
  turn::AskOptions o;
  o.ask = scripted();
  o.handover = sel;
  // A notification question about selected work goes to the model.
  const auto result = turn::ask_once(con, local_cfg(), clock, "why #12", {}, o);
  // One call means that the question was not answered by a local shortcut and that the answer was
  // not asked for a second time.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cfg["model"]["name"], "qwen-local");
  EXPECT_NE(calls[0].system.find(handover_chat::INSTRUCTION), std::string::npos);
  // The material has to stand directly under its heading and byte for byte as resolved, because
  // the selection's revision vouches for that text and no other.
  EXPECT_NE(calls[0].user.find(std::string(turn::SELECTION_HEADING) + "\n" + sel.content), std::string::npos);
  EXPECT_NE(calls[0].user.find("\"handover:discuss\""), std::string::npos);
  // The reply is the scripted text without the reasoning block, which served only for the decision
  // checked next.
  EXPECT_EQ(result.reply, "Here is a warmer version, running late and so sorry.");
  ASSERT_TRUE(result.decision);
  EXPECT_TRUE(result.decision->accepted);
  ASSERT_TRUE(result.assessment);
  EXPECT_NE(result.assessment->brain, "cloud");
}

TEST_F(HandoverTest, MaterialTooLongForTheLocalWindowIsRefusedBeforeAnyCall) {
  // The body alone has 20,000 characters, against a window of 16384 in local_cfg. Resolving still
  // succeeds: the length is judged by the turn, which knows the seat, and not by resolve.
  const auto id = proposal("proposed", std::string(20000, 'x'));
  const auto sel = handover_chat::resolve(con, clock, "decision:" + std::to_string(id), std::nullopt, cfg);
  turn::AskOptions o;
  o.ask = scripted();
  o.handover = sel;
  try {
    turn::ask_once(con, local_cfg(), clock, "Make it shorter", {}, o);
    ADD_FAILURE() << "answered";
  } catch (const handover_chat::Unavailable& e) {
    EXPECT_EQ(std::string(e.what()), handover_chat::TOO_LONG);
  }
  // An empty call list shows that the refusal came before the seat was asked, so no shortened
  // version of the material was sent either.
  EXPECT_TRUE(calls.empty());
}

TEST_F(HandoverTest, AnOpenQuestionIsCurrentWhileItsCaseCarriesIt) {
  namespace rs = kavio::responsibility;
  // The case is opened through the responsibility module and not by a raw insert, because this
  // test relies on its transitions and on the link between case and question.
  rs::OpenCase c;
  c.source_node_id = 7;
  c.source_changed_at = "2026-03-01T09:00:00Z";
  c.source_reason = "owner_input";
  c.judgment = "Ask about the trip";
  c.operation = "ask";
  const auto case_id = rs::open_case(con, clock, c);
  // The case already waits for the owner when the question is admitted. The admission names it as
  // its source, "responsibility:<id>", so the case must exist by then.
  rs::transition(con, clock, case_id, "waiting_owner");
  const auto admitted =
      inbox::admit(con, clock, "Is the trip on?", "responsibility:" + std::to_string(case_id),
                   ordered_json::array({"Yes", "No"}), "Assume yes", ordered_json::array({"graph_node:7"}),
                   "consequence.ask", ordered_json::object(), false);
  // The id is dereferenced from here on, so a refused admission has to stop the test; its reason
  // is printed to explain why.
  ASSERT_TRUE(admitted.id) << admitted.reason.value_or("");
  // The state stays the same, but this second transition writes the question's id onto the case.
  // Now the link runs both ways, and the question counts as current as long as the case carries
  // it.
  rs::transition(con, clock, case_id, "waiting_owner", {ordered_json{{"inbox_question_id", *admitted.id}}});
  con.commit();
  const std::string ref = "question:" + std::to_string(*admitted.id);
  const auto sel = handover_chat::resolve(con, clock, ref, std::nullopt, cfg);
  const auto material = ordered_json::parse(sel.content);
  EXPECT_EQ(material["kind"], "question");
  EXPECT_EQ(material["question"], "Is the trip on?");
  EXPECT_EQ(material["choices"], ordered_json::array({"Yes", "No"}));
  EXPECT_EQ(material["default_reading"], "Assume yes");
  // The case moved on: the question no longer supports a conversation.
  rs::transition(con, clock, case_id, "done");
  con.commit();
  // The question's own row was not touched by the test. It is refused because its case is done, so
  // resolving has to follow the link back to the case.
  EXPECT_THROW(handover_chat::resolve(con, clock, ref, std::nullopt, cfg), handover_chat::Unavailable);
}

// ---- steering lineage ---------------------------------------------------

// Prepared work read from its own rooms: reply options, documents, day plans.
class HandoverWorkTest : public HandoverTest {
 protected:
  // Stores an incoming mail that is already processed. Sender, subject and provider identity are
  // the same in each call, so a second mail reads as the same person writing again.
  std::int64_t mail(const std::string& body, const std::string& ts) {
    con.exec("INSERT INTO messages (source, source_record_id, chat_id, sender_raw, sender_name, ts, body, is_from_me,"
             " subject, provider_identity, processed) VALUES ('mail', ?, NULL, ?, ?, ?, ?, 0, 'Friday', 'acct-1', 1)",
             {"r" + std::to_string(++records), sender, sender, ts, body});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // A task node citing `ref` and a working case of `operation` on it.
  std::int64_t work_case(const std::string& ref, const std::string& operation, const std::string& key) {
    graph::Fields f;
    f.label = "Friday plan";
    f.evidence = {ref};
    // Kept in the fixture because tests need the node after the case exists, for instance to
    // archive it. A further call overwrites it with the newest node.
    node = graph::upsert_node(con, clock, "task", key, ordered_json{{"what", key}}, f);
    // The case must carry the instant and revision of the node's latest change, or it would look
    // as if it had been made for an older state of its source. They are read back from
    // graph_changes and not invented, and the pointer is used unchecked, so the upsert has to have
    // recorded a change.
    const auto ch = con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {node});
    con.exec("INSERT INTO responsibilities (created_at, updated_at, source_node_id, source_changed_at, source_revision,"
             " source_reason, judgment, rationale, operation, operation_payload, state, evidence, attempt_count)"
             " VALUES (?, ?, ?, ?, ?, 'node_new', 'Answer Sam about Friday', 'Sam asked', ?, ?, 'working', ?, 1)",
             {ch->get_text("at"), ch->get_text("at"), node, ch->get_text("at"), ch->get_int("revision"), operation,
              ordered_json{{"prepared", "Answer Sam"}, {"reply_anchor_refs", {ref}}}.dump(),
              ordered_json::array({ref}).dump()});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Adds a mail account on a copy of cfg for preparing replies. Resolving is later done with the
  // plain cfg, so reading saved options needs no mail settings.
  ordered_json reply_cfg() {
    ordered_json c = cfg;
    c["actions"] = {{"smtp", {{"host", "127.0.0.1"}, {"port", 465}, {"from_addr", "owner@example.org"}}}};
    return c;
  }
  // Turns the outcome into a string, so that one comparison covers both results and a failure
  // prints the actual message. It reads cfg at the time of the call, which lets a test change the
  // time zone between two calls.
  std::string unavailable(const std::string& ref, const std::optional<std::string>& revision = std::nullopt) {
    try {
      handover_chat::resolve(con, clock, ref, revision, cfg);
      return "resolved";
    } catch (const handover_chat::Unavailable& e) {
      return e.what();
    }
  }
  std::int64_t agenda(const std::string& date, const std::string& status) {
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'UTC', ?, "
             "'2026-03-07T06:00:00Z', '2026-03-07T06:00:00Z')",
             {date, status});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // The block ends at 23:00 on its starting day: the first 11 characters of "2026-03-07T15:00:00Z"
  // are "2026-03-07T", and "23:00:00Z" is appended. A start therefore has to lie before 23:00.
  std::int64_t block(std::int64_t agenda_id, const std::string& start, const std::string& title,
                     const std::string& reason) {
    con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, reason, source_ref) VALUES "
             "(?, ?, ?, ?, 'intention', ?, 'owner:intention:1')",
             {agenda_id, start, start.substr(0, 11) + "23:00:00Z", title, reason});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }

  std::string sender = "Sam Reed <sam@example.org>";
  int records = 0;
  std::int64_t node = 0;
};

TEST_F(HandoverWorkTest, SavedReplyOptionsAreCurrentUntilTheConversationMovesOn) {
  const auto msg = mail("Are you free on Friday?", "2026-03-07T10:00:00Z");
  const auto case_id = work_case("messages:" + std::to_string(msg), "reply", "task:friday");
  // Both model steps of the preparation are replaced, the one that writes the options and the one
  // that judges them. The real code still stores the options and moves the case, so what is
  // resolved below has the shape of production data.
  preparation::replies::PrepareSeams seams;
  seams.generate = [](const ordered_json&) {
    return ordered_json{{"locale", "en"},
                        {"tone", "casual"},
                        {"options",
                         {{{"label", "Confirm Friday"}, {"body", "Friday works for me."}},
                          {{"label", "Ask for a time"}, {"body", "Happy to, what time suits you?"}}}}};
  };
  seams.review = [](const ordered_json&) {
    return ordered_json{{"verdict", "useful"}, {"reason", "Both answer the question about Friday."}};
  };
  // The options are saved only if the preparation reaches this state, so everything after it
  // depends on the assertion.
  ASSERT_EQ(preparation::replies::prepare_reply(con, reply_cfg(), clock, case_id, "Answer Sam", {}, seams),
            "waiting_owner");
  const std::string ref = "reply:" + std::to_string(case_id);
  const auto sel = handover_chat::resolve(con, clock, ref, std::nullopt, cfg);
  const auto material = ordered_json::parse(sel.content);
  EXPECT_EQ(material["kind"], "reply");
  EXPECT_EQ(material["title"], "Answer Sam about Friday");
  ASSERT_EQ(material["options"].size(), 2u);
  // The generator supplied only labels and bodies. The id is added by the preparation, so a
  // conversation can name an option without relying on its wording.
  EXPECT_EQ(material["options"][0]["id"], "direct");
  EXPECT_EQ(material["options"][0]["body"], "Friday works for me.");
  ASSERT_EQ(material["original_conversation"].size(), 1u);
  EXPECT_EQ(material["original_conversation"][0]["body"], "Are you free on Friday?");
  // An age in minutes would grow with the clock and change the content of unchanged work. Leaving
  // it out is what lets the comparison an hour later succeed.
  EXPECT_FALSE(material["original_conversation"][0].contains("age_minutes"));
  EXPECT_EQ(material["source_refs"], ordered_json::array({"messages:" + std::to_string(msg)}));
  const auto record = *responsibility::get(con, case_id);
  // The material's revision must equal the one that the reply module computes for the case. If the
  // two differed, a selection could pass here and still be refused where the reply is used.
  EXPECT_EQ(sel.revision, preparation::replies::reply_revision(con, record));
  EXPECT_EQ(material["revision"], sel.revision);

  // An hour later the same unchanged work gives the same revision.
  clock.advance(util::Span{.hours = 1});
  // The clock now reads 15:05. The whole content is compared, and not just the revision, so that
  // no time-dependent text can slip in unnoticed.
  EXPECT_EQ(handover_chat::resolve(con, clock, ref, sel.revision, cfg).content, sel.content);
  // Sam wrote again: the options answer a conversation that moved on.
  mail("Or Saturday?", "2026-03-07T15:00:00Z");
  EXPECT_EQ(unavailable(ref), handover_chat::NOT_READY);
  // A case that is not a reply case is no reply selection.
  const auto other = case_row("waiting_owner");
  // This case has the operation 'prepare' and waits for the owner. The state alone does not make
  // it a reply.
  EXPECT_EQ(unavailable("reply:" + std::to_string(other)), handover_chat::NOT_READY);
}

TEST_F(HandoverWorkTest, ADraftDocumentIsCurrentWhileItsBasisHoldsAndItReadsAsADocument) {
  const auto msg = mail("Can you compare the two flats?", "2026-03-07T10:00:00Z");
  const auto case_id = work_case("messages:" + std::to_string(msg), "prepare", "task:flats");
  const auto record = *responsibility::get(con, case_id);
  // The basis is computed by the module that will later check it, from the same record. A basis
  // written by hand would fail for its form and hide whether the archived node is what ends the
  // draft.
  const auto basis = preparation::_basis(con, record);
  // Each call inserts another draft for the same case, on the same basis, and varies only the kind
  // and the disposition. A refusal of one of them can therefore be put down to that single
  // difference.
  auto draft = [&](const std::string& kind, const std::string& disposition) {
    con.exec("INSERT INTO prepared_drafts (responsibility_id, version, created_at, title, kind, body, source_refs,"
             " source_node_id, source_changed_at, source_revision, basis, missing, disposition)"
             " VALUES (?, 1, ?, 'Flat comparison', ?, 'Flat A costs less than flat B and is closer to work.', ?,"
             " ?, ?, ?, ?, '[\"the deposit terms\"]', ?)",
             {case_id, record["source_changed_at"].get<std::string>(), kind,
              ordered_json::array({"messages:" + std::to_string(msg)}).dump(), node,
              record["source_changed_at"].get<std::string>(), record["source_revision"].get<std::int64_t>(),
              preparation::basis_text(basis), disposition});
    const auto id = con.last_insert_rowid();
    con.commit();
    return "document:" + std::to_string(id);
  };
  const auto ref = draft("comparison", "draft");
  const auto sel = handover_chat::resolve(con, clock, ref, std::nullopt, cfg);
  const auto material = ordered_json::parse(sel.content);
  // Objects in ordered_json compare as sequences, so this also fixes the order of the fields.
  // There is no "revision" field, which is why the selection falls back to a hash of its content.
  EXPECT_EQ(material, (ordered_json{{"kind", "document"},
                                    {"title", "Flat comparison"},
                                    {"body", "Flat A costs less than flat B and is closer to work."},
                                    {"source_refs", {"messages:" + std::to_string(msg)}},
                                    {"missing", {"the deposit terms"}},
                                    {"version", 1}}));
  EXPECT_EQ(sel.revision, util::sha256_hex(sel.content));
  EXPECT_EQ(handover_chat::resolve(con, clock, ref, sel.revision, cfg).revision, sel.revision);

  // The same draft with its disposition set to used is finished work, so it no longer supports a
  // conversation.
  EXPECT_EQ(unavailable(draft("comparison", "used")), handover_chat::NOT_READY);
  EXPECT_EQ(unavailable(draft("email", "draft")), handover_chat::NOT_READY);   // not a document kind
  // The source node was set aside: the basis no longer holds.
  con.exec("UPDATE graph_nodes SET status = 'archived' WHERE id = ?", {node});
  con.commit();
  // The draft row is unchanged since it resolved above. Only its source node was archived, so the
  // basis must be checked again on each resolve and not trusted from the time it was saved.
  EXPECT_EQ(unavailable(ref), handover_chat::NOT_READY);
}

TEST_F(HandoverWorkTest, OnlyTodaysOrTomorrowsActivePlanIsCurrent) {
  // The plan is stored under an alias in place of the name. The test follows both forms: the
  // owner's material shows the name, while the stored rows and the revision keep the alias.
  const auto alias = privacy::add_entity(con, "Anna Berg", "person", "person");
  con.commit();
  const auto today = agenda("2026-03-07", "accepted");
  // The block for 15:00 is inserted before the one for 09:00, so ordering by row id would give the
  // wrong sequence in the material.
  const auto first = block(today, "2026-03-07T15:00:00Z", "Call " + alias, "Promised " + alias + " a call");
  block(today, "2026-03-07T09:00:00Z", "Deep work", "Owner chose this for today.");
  const std::string ref = "plan:" + std::to_string(today);
  const auto sel = handover_chat::resolve(con, clock, ref, std::nullopt, cfg);
  const auto material = ordered_json::parse(sel.content);
  EXPECT_EQ(material["kind"], "plan");
  EXPECT_EQ(material["id"], today);
  EXPECT_EQ(material["local_date"], "2026-03-07");
  EXPECT_EQ(material["status"], "accepted");
  EXPECT_EQ(material["timezone"], "UTC");
  ASSERT_EQ(material["blocks"].size(), 2u);
  EXPECT_EQ(material["blocks"][0]["title"], "Deep work");   // by start
  EXPECT_EQ(material["blocks"][1]["id"], first);
  EXPECT_EQ(material["blocks"][1]["title"], "Call Anna Berg");
  EXPECT_EQ(material["blocks"][1]["reason"], "Promised Anna Berg a call");
  // The revision is the plan review's: the stored (aliased) material, sorted.
  const auto stored = agenda::plan_review::material(con, today);
  // Here the revision is not a hash of sel.content, because that text has the real names filled
  // in. It is taken over the stored form with canonical key order, so it matches the plan review
  // and does not depend on how names are shown.
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["blocks"][1]["title"], "Call " + alias);
  EXPECT_EQ(sel.revision, util::sha256_hex(util::json_text(*stored, util::JsonForm::Canonical, util::NonAscii::Keep)));
  EXPECT_EQ(material["revision"], sel.revision);
  EXPECT_EQ(handover_chat::resolve(con, clock, ref, sel.revision, cfg).content, sel.content);

  // A draft of a day that also has an accepted plan is not that day's plan.
  const auto shadow = agenda("2026-03-07", "draft");
  // The draft is for today and in an active status; it is refused only because the accepted plan
  // of the same date takes its place.
  EXPECT_EQ(unavailable("plan:" + std::to_string(shadow)), handover_chat::NOT_READY);
  // Tomorrow's draft is current; the day after tomorrow is not.
  const auto tomorrow = agenda("2026-03-08", "draft");
  EXPECT_EQ(ordered_json::parse(handover_chat::resolve(con, clock, "plan:" + std::to_string(tomorrow), std::nullopt, cfg)
                                    .content)["status"],
            "draft");
  EXPECT_EQ(unavailable("plan:" + std::to_string(agenda("2026-03-09", "draft"))), handover_chat::NOT_READY);
  // The date is inside the window, so this refusal comes from the status alone.
  EXPECT_EQ(unavailable("plan:" + std::to_string(agenda("2026-03-08", "superseded"))), handover_chat::NOT_READY);
  // Tomorrow in the configured zone: at 14:05 UTC it is already 08 March in Auckland.
  cfg["timezone"] = "Pacific/Auckland";
  // Auckland is 13 hours ahead of UTC in early March, so the clock reads 03:05 on the 8th there.
  // Today and tomorrow become the 8th and the 9th, and the plan for the 7th, accepted in UTC
  // terms, belongs to yesterday.
  EXPECT_EQ(unavailable(ref), handover_chat::NOT_READY);
  EXPECT_EQ(unavailable("plan:" + std::to_string(agenda("2026-03-09", "accepted"))), "resolved");
  // Put back so that the next refusal is due to the revision and not to the date.
  cfg["timezone"] = "UTC";
  // A moved block changes the revision the window saw.
  con.exec("UPDATE agenda_blocks SET start_at = '2026-03-07T16:00:00Z' WHERE id = ?", {first});
  con.commit();
  // The old revision is well formed, so the message is the one for changed work. STALE_REVISION is
  // kept for a revision that could not have been issued at all, as the first test of this class's
  // base shows.
  EXPECT_EQ(unavailable(ref, sel.revision), handover_chat::NOT_READY);
}

class LineageTest : public testing::ChatDbTest {
 protected:
  util::FixedClock clock{testing::at("2026-03-07T14:05:00Z")};
  // Leaves a run that is complete with a draft and a packet. A turn can be steered from a parent
  // only after that parent has finished, so each test builds its parents with this helper.
  void finished_run(const std::string& key) {
    operator_store::begin(con, clock, key, "question of " + key);
    operator_store::finish(con, clock, key, ordered_json{{"draft", "done"}, {"packet", ordered_json::object()}});
  }
  // Returns the refusal's message, or an empty string when the binding was accepted.
  std::string refusal(const std::string& key, const std::string& parent, const std::string& question) {
    try {
      talk_lineage::bind(con, key, parent, question);
    } catch (const util::ValueError& e) {
      // A refused binding must have closed its transaction. Left open, it would hold the database
      // and carry into whatever this connection does next.
      EXPECT_FALSE(con.in_transaction());
      return e.what();
    }
    return "";
  }
};

TEST_F(LineageTest, OneCurrentDirectionPerOutcome) {
  // No run exists for t-1 at this point. A missing parent gets the same answer as one that is
  // still running, since neither has a finished result to build on.
  EXPECT_EQ(refusal("t-2", "t-1", "Shorter"), "Wait for the previous turn to finish stopping");
  EXPECT_EQ(refusal("t-1", "t-1", "Shorter"), "Invalid steering predecessor");
  finished_run("t-1");
  // An outcome is named after its first turn, and a turn without any binding is the head of its
  // own outcome.
  EXPECT_TRUE(talk_lineage::is_current(con, "t-1", "t-1"));
  const auto b = talk_lineage::bind(con, "t-2", "t-1", "Shorter");
  EXPECT_EQ(b.outcome_id, "t-1");
  // The ancestors run from the first turn of the outcome to the direct parent; t-2 has just the
  // one.
  EXPECT_EQ(b.ancestors, (std::vector<std::string>{"t-1"}));
  EXPECT_FALSE(talk_lineage::is_current(con, "t-1", "t-1"));
  EXPECT_TRUE(talk_lineage::is_current(con, "t-2", "t-1"));
  EXPECT_EQ(talk_lineage::outcome_id(con, "t-2"), "t-1");
  // A turn that was never bound stands for itself, so callers need no separate case for unsteered
  // turns.
  EXPECT_EQ(talk_lineage::outcome_id(con, "t-9"), "t-9");
  // A repeated request changes nothing; another question is another direction.
  EXPECT_EQ(talk_lineage::bind(con, "t-2", "t-1", "Shorter").question_digest, b.question_digest);
  // The binding holds a digest of the question. The same key with the same text is a harmless
  // repeat, while the same key with other text would silently redirect a turn that already has its
  // direction.
  EXPECT_EQ(refusal("t-2", "t-1", "Longer"), "This turn already belongs to another direction");
  // A sibling of the current head is refused.
  EXPECT_EQ(refusal("t-3", "t-1", "Warmer"), "A newer direction already owns this outcome; check the current turn");
  operator_store::begin(con, clock, "t-4", "q");
  // The parent t-2 has no run yet, and would by itself lead to the message about waiting. The
  // turn's own run is therefore checked first: t-4 began as independent work and cannot be steered
  // afterwards.
  EXPECT_EQ(refusal("t-4", "t-2", "Again"), "An existing turn cannot be attached to different work");
  operator_store::begin(con, clock, "t-2", "Shorter");
  // Now t-2 has begun but not finished, so the next direction has to wait for it.
  EXPECT_EQ(refusal("t-5", "t-2", "Again"), "Wait for the previous turn to finish stopping");
}

// Two processes steering from one parent at once: one direction wins, the
// other is refused, and the outcome has exactly one head.
TEST_F(LineageTest, TwoProcessesSteeringFromOneParentLeaveOneHead) {
  finished_run("p-1");
  // An SQLite connection must not be carried across a fork, so it is closed here; each child opens
  // its own, and the parent reopens the file when both have ended.
  con.close();
  int go[2];
  // The pipe serves as a starting gate. Both children block on reading it, so neither can finish
  // binding before the other has even been created.
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (const char* key : {"p-2", "p-3"}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child runs only this branch and leaves through _exit, which skips destructors and exit
    // handlers. A normal return would carry on with the test and tear down the fixture a second
    // time.
    if (pid == 0) {
      ::close(go[1]);
      char c;
      const bool started = ::read(go[0], &c, 1) == 1;
      // The exit status is the child's only report: 0 when its direction was bound, 1 when it was
      // refused with a ValueError and 3 for anything else, such as a database error.
      int code = 2;
      try {
        store::Db own = store::Db::open(path_);
        if (started) talk_lineage::bind(own, key, "p-1", std::string("Instead ") + key);
        code = 0;
      } catch (const util::ValueError&) {
        code = 1;
      } catch (...) {
        code = 3;
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  // Each child reads a single byte, so two bytes release both of them. The read end is already
  // closed in the parent, but the children still hold theirs.
  ASSERT_EQ(::write(go[1], "gg", 2), 2);   // both start together
  ::close(go[1]);
  std::vector<int> codes;
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit code means something only if the child ended by itself, so a crash or a signal has
    // to be ruled out before it is read.
    ASSERT_TRUE(WIFEXITED(status));
    codes.push_back(WEXITSTATUS(status));
  }
  // Which child wins depends on scheduling. Sorting makes 0,1 and 1,0 the same result, while two
  // winners (0,0) or an unexpected error (3) still fail.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{0, 1}));
  con = store::Db::open(path_);
  const bool second = talk_lineage::is_current(con, "p-2", "p-1");
  const bool third = talk_lineage::is_current(con, "p-3", "p-1");
  // Unequal flags mean that precisely one of the two turns is the head. The parent is checked
  // separately below, because it has to give up its place as well.
  EXPECT_NE(second, third) << "exactly one head";
  EXPECT_FALSE(talk_lineage::is_current(con, "p-1", "p-1"));
  EXPECT_EQ(talk_lineage::binding(con, second ? "p-3" : "p-2"), std::nullopt) << "the refused turn keeps no binding";
}

TEST_F(LineageTest, AChainOfThirtyThreeTurnsEndsSteering) {
  finished_run("c-0");
  // Each turn is finished before the next one is bound, as an unfinished parent would be refused
  // for another reason than the limit.
  for (int i = 1; i <= 32; ++i) {
    const auto key = "c-" + std::to_string(i);
    talk_lineage::bind(con, key, "c-" + std::to_string(i - 1), "step " + std::to_string(i));
    finished_run(key);
  }
  // The ancestors of c-32 are c-0 to c-31, which makes 32. Binding c-33 would need a 33rd, and
  // that is what gets refused.
  EXPECT_EQ(talk_lineage::ancestors(con, "c-32").size(), 32u);
  EXPECT_EQ(refusal("c-33", "c-32", "one more"), "This conversation has reached its steering limit");
}

// ---- the terminal loop --------------------------------------------------

TEST_F(HandoverTest, ReplAnswersLocallyThenAsksTheModelWithItsOwnHistory) {
  answers = {"First answer." + handover_test_block("answer:general_knowledge"),
             "Second answer." + handover_test_block("answer:general_knowledge")};
  // The empty and the blank line only bring a new prompt, /help is answered locally, two lines
  // reach the model, and /quit ends the loop before the last line is read.
  std::istringstream in("\n   \n/help\nhello there\nand then?\n/quit\nnever read\n");
  std::ostringstream out;
  repl(con, cfg, clock, in, out, scripted());
  const std::string text = out.str();
  EXPECT_EQ(text.rfind("you> ", 0), 0u);
  EXPECT_NE(text.find("you> commands:\n"), std::string::npos);
  // The loop writes the prompt itself and does not echo the input, so each answer follows directly
  // after "you> ". The final prompt is the one at which /quit was read.
  EXPECT_NE(text.find("you> First answer.\nyou> Second answer.\nyou> "), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 5), "you> ");
  ASSERT_EQ(calls.size(), 2u);
  // The local reply never enters the model history; the first model pair does.
  EXPECT_EQ(calls[0].user.find("You: /help"), std::string::npos);
  EXPECT_NE(calls[1].user.find("You: hello there\nKavio: First answer.\nYou: and then?"), std::string::npos);
  // The history that the second call receives lives in the loop alone; a terminal conversation
  // leaves no stored turns behind.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM chat_turns"), 0);
}

TEST_F(HandoverTest, ReplEndsAtTheEndOfInput) {
  // The input has no final newline. The last line still has to be answered, and only the next read
  // ends the loop.
  std::istringstream in("please, what time is it");
  std::ostringstream out;
  repl(con, cfg, clock, in, out, scripted());
  EXPECT_EQ(out.str(), "you> It's 14:05.\nyou> ");
  EXPECT_TRUE(calls.empty());
}

// Recovery of a Talk turn: the live attempt, its release, and the recovery
// job's receipts, on a real database through the work scheme.
class ContinuationTest : public testing::ChatDbTest {
 protected:
  // The base prepares the database and cfg first, so the mode must be set after it. Without a
  // cloud mode no turn here would get a recovery item: the same configuration in local mode is
  // refused further down.
  void SetUp() override {
    testing::ChatDbTest::SetUp();
    cfg["inference"] = {{"mode", "cloud_trial"}};
  }
  // Stores a finished turn. The replayable flag decides whether the turn may stand in the model's
  // history, and the tests use it to add rows that move the conversation on without changing that
  // history.
  std::int64_t row(const std::string& question, const std::string& reply, bool replayable = true,
                   const std::string& at = "2026-03-10T11:00:00Z") {
    chat_turns::ChatTurn t;
    t.created_at = at;
    t.question = question;
    t.reply_aliased = reply;
    t.model_replayable = replayable;
    const auto id = chat_turns::insert(con, t);
    con.commit();
    return id;
  }
  // The owner plan the agent loop freezes before its tools run.
  void frozen_run(const std::string& key, const std::string& question, const ordered_json& plan_extra = {}) {
    operator_store::begin(con, clock, key, question);
    ordered_json plan = {{"authority_source", "source_free_owner_plan"}};
    // The default argument is a null value, and iterating over null yields nothing, so the plain
    // plan needs no special case. Extra keys are added to the plan, or replace the one already
    // there.
    for (auto it = plan_extra.begin(); it != plan_extra.end(); ++it) plan[it.key()] = it.value();
    // The step is recorded twice under one id: first as started, without a result, and then with
    // the plan as its result. A step with only the first record counts as still open, which the
    // calendar cases below make use of.
    operator_store::record_step(con, clock, key, "plan-1", "owner_plan", ordered_json::object(), false);
    operator_store::record_step(con, clock, key, "plan-1", "owner_plan", ordered_json::object(), false, plan);
  }
  ordered_json item(const std::string& key) {
    const auto r = con.query_one("SELECT state, result, payload, waiting_reason FROM work_items WHERE work_key = ?",
                                 {talk_continuation::work_key(key)});
    // No item gives null, which lets a test assert that an ineligible turn left nothing behind.
    if (!r) return nullptr;
    return {{"state", r->get_text("state")},
            {"result", ordered_json::parse(r->opt_text("result").value_or("null"))},
            {"payload", ordered_json::parse(r->get_text("payload"))},
            {"waiting_reason", r->opt_text("waiting_reason") ? ordered_json(*r->opt_text("waiting_reason")) : nullptr}};
  }
  // A live turn over `history` that failed after its run froze the plan.
  void released(const std::string& key, const std::string& question, const talk_continuation::History& history,
                const ordered_json& plan_extra = {}) {
    // The claim has to come before the run exists, because begin_foreground gives nothing for a
    // key whose run has already begun. Then the plan is frozen and the attempt given up, which
    // makes the item ready for recovery.
    auto attempt = talk_continuation::begin_foreground(con, cfg, clock, key, question, history);
    ASSERT_TRUE(attempt);
    frozen_run(key, question, plan_extra);
    talk_continuation::abort_foreground(con, clock, *attempt);
    ASSERT_EQ(item(key)["state"], "ready");
  }
  std::string in_progress(const std::string& key, const std::string& question,
                          const talk_continuation::History& history) {
    try {
      talk_continuation::begin_foreground(con, cfg, clock, key, question, history);
      return "claimed";
    } catch (const talk_continuation::InProgress& e) {
      return e.what();
    }
  }
};

TEST_F(ContinuationTest, ALiveTurnFreezesWhatItStandsOnAndIsClaimedOnce) {
  const auto first = row("Hi", "Hello");
  // This row is not replayable, so it is missing from the history but still counts as the latest
  // turn. That is why last_turn below is first + 1 while the history holds a single pair.
  row("/agenda", "Your day.", false);
  const talk_continuation::History history = {{"[Tue 11:00] Hi", "Hello"}};
  auto attempt = talk_continuation::begin_foreground(con, cfg, clock, std::string("t-1"), "What now?", history);
  ASSERT_TRUE(attempt);
  const auto stored = item("t-1");
  EXPECT_EQ(stored["state"], "running");
  const auto& payload = stored["payload"];
  EXPECT_EQ(payload["request_key"], "t-1");
  EXPECT_EQ(payload["question_digest"], util::sha256_hex("What now?"));
  EXPECT_EQ(payload["local_date"], "2026-03-10");
  EXPECT_EQ(payload["timezone"], "UTC");
  EXPECT_EQ(payload["last_turn"], first + 1);
  // The permissions are frozen with the turn, so that a recovery can tell whether the sources it
  // may read are still the same ones.
  EXPECT_EQ(payload["permission"], chat_operator::permission_signature(con, cfg));
  ASSERT_EQ(payload["history"].size(), 1u);
  EXPECT_EQ(payload["history"][0]["id"], first);
  EXPECT_EQ(payload["history"][0]["stamped"], true);
  // The digest covers the pair as the model saw it, with the time stamp in front of the question.
  // The pair is still matched to the row that stores a plain "Hi", and "stamped" records the
  // difference.
  EXPECT_EQ(payload["history"][0]["digest"], util::sha256_hex(R"(["[Tue 11:00] Hi", "Hello"])"));
  EXPECT_EQ(con.scalar_int("SELECT max_attempts FROM work_items WHERE kind = 'talk_continuation'"), 2);
  // The same request again, live or saved, is refused while its item exists.
  EXPECT_EQ(in_progress("t-1", "What now?", history), "This Talk request already has a saved work identity");

  // Ineligible turns get nothing and leave no item.
  struct Case {
    std::string name;
    std::optional<std::string> key;
    ordered_json cfg;
    talk_continuation::History history;
  };
  ordered_json off = cfg;
  off["chat"] = {{"operator_enabled", false}};
  ordered_json local = cfg;
  local["inference"] = {{"mode", "local"}};
  // In the last three rows the history does not fit the stored turns: a reply that differs from
  // the saved "Hello", two pairs for one replayable row, and a pair whose row is not replayable.
  // Each case has its own key, so none can be refused because of an item left by another.
  const std::vector<Case> cases = {
      {"no key", std::nullopt, cfg, history},
      {"operator off", std::string("t-2"), off, history},
      {"local mode", std::string("t-3"), local, history},
      {"edited reply", std::string("t-4"), cfg, {{"Hi", "Hello there"}}},
      {"more pairs than rows", std::string("t-5"), cfg, {{"Hi", "Hello"}, {"Hi", "Hello"}}},
      {"a non-replayable pair", std::string("t-6"), cfg, {{"/agenda", "Your day."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(talk_continuation::begin_foreground(con, c.cfg, clock, c.key, "What now?", c.history));
    if (c.key) { EXPECT_TRUE(item(*c.key).is_null()); }
  }
  // An unstamped pair binds as it is; an empty history binds as an empty list.
  auto plain = talk_continuation::begin_foreground(con, cfg, clock, std::string("t-7"), "Next?", {{"Hi", "Hello"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(item("t-7")["payload"]["history"][0]["stamped"], false);
  ASSERT_TRUE(talk_continuation::begin_foreground(con, cfg, clock, std::string("t-8"), "Next?", {}));
  EXPECT_EQ(item("t-8")["payload"]["history"], ordered_json::array());
  // A run the loop already began under the key is not claimed again.
  operator_store::begin(con, clock, "t-9", "Next?");
  // The loop's run already owns the key, so a second claim would put two owners on one request.
  // The result is simply empty; InProgress is kept for a key that has a work item.
  EXPECT_FALSE(talk_continuation::begin_foreground(con, cfg, clock, std::string("t-9"), "Next?", {}));
}

TEST_F(ContinuationTest, AStoredReplyFinishesTheItemAndAFailedTurnIsReleasedOnlyWhenItsRunIsFrozen) {
  const std::string question = "Plan my afternoon";
  // Saved: the binding is written with the row, in its transaction.
  auto attempt = talk_continuation::begin_foreground(con, cfg, clock, std::string("s-1"), question, {});
  ASSERT_TRUE(attempt);
  chat_turns::ChatTurn t;
  t.created_at = "2026-03-10T12:00:00Z";
  t.question = question;
  t.reply_aliased = "Done.";
  const auto id = chat_turns::insert(con, t);
  // Row and binding share one transaction, so the rollback below removes both. If the binding were
  // committed separately, a crash between the two could leave a request pointing to a reply that
  // was never saved. The last argument comes back as the grounded flag.
  talk_continuation::bind_foreground_turn(con, attempt, id, true);
  con.rollback();
  EXPECT_FALSE(talk_continuation::completed_turn(con, "s-1", question));   // nothing without the row's commit
  const auto again = chat_turns::insert(con, t);
  talk_continuation::bind_foreground_turn(con, attempt, again, true);
  con.commit();
  EXPECT_TRUE(talk_continuation::finish_foreground(con, clock, attempt, again));
  EXPECT_EQ(item("s-1")["state"], "done");
  EXPECT_EQ(item("s-1")["result"], (ordered_json{{"status", "saved"}, {"chat_turn_id", again}}));
  const auto done = talk_continuation::completed_turn(con, "s-1", question);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->id, again);
  EXPECT_TRUE(done->grounded);
  // The key alone is not enough: a request that reuses it with another question must not be given
  // this reply.
  EXPECT_FALSE(talk_continuation::completed_turn(con, "s-1", "Another question"));
  // A turn that was not eligible has no attempt, so its caller may still call this and is told
  // that nothing was finished.
  EXPECT_FALSE(talk_continuation::finish_foreground(con, clock, std::nullopt, again));

  struct Case {
    std::string key;
    std::function<void(const std::string&)> run;
    ordered_json result;
    std::string state;
  };
  // Only a turn with a frozen plan can be resumed, so s-2 is released and s-3, which never began a
  // run, is ended. An owner's stop and a plan with a follow-on end it too. The last two differ
  // only in the open step: an unfinished calendar_update rules out recovery, an unfinished
  // calendar_create does not.
  const std::vector<Case> cases = {
      {"s-2", [&](const std::string& k) { frozen_run(k, question); }, {{"status", "recoverable"}}, "ready"},
      {"s-3", [&](const std::string&) {}, {{"status", "interrupted"}}, "cancelled"},
      {"s-4",
       [&](const std::string& k) {
         frozen_run(k, question);
         operator_store::request_cancel(con, clock, k);
       },
       {{"status", "interrupted"}},
       "cancelled"},
      {"s-5", [&](const std::string& k) { frozen_run(k, question, {{"follow_on", "plan_prepare"}}); },
       {{"status", "interrupted"}}, "cancelled"},
      {"s-6",
       [&](const std::string& k) {
         frozen_run(k, question);
         operator_store::record_step(con, clock, k, "cal-1", "calendar_update", ordered_json::object(), true);
       },
       {{"status", "interrupted"}},
       "cancelled"},
      {"s-7",
       [&](const std::string& k) {
         frozen_run(k, question);
         operator_store::record_step(con, clock, k, "cal-1", "calendar_create", ordered_json::object(), true);
       },
       {{"status", "recoverable"}},
       "ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto a = talk_continuation::begin_foreground(con, cfg, clock, c.key, question, {});
    ASSERT_TRUE(a);
    c.run(c.key);
    // Left uncommitted on purpose: it plays the part of a reply that was written but not yet saved
    // when the turn failed.
    con.exec("INSERT INTO chat_turns(created_at, question, reply_aliased) VALUES ('2026-03-10T12:00:00Z', 'x', 'y')");
    talk_continuation::abort_foreground(con, clock, *a);   // rolls the unsaved row back
    EXPECT_EQ(item(c.key)["state"], c.state);
    EXPECT_EQ(item(c.key)["result"], c.result);
  }
  // The one remaining row is the reply saved for s-1. None of the rows inserted in the loop
  // survived its abort.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM chat_turns"), 1);

  // Inference settings changed mid-turn.
  auto changed = talk_continuation::begin_foreground(con, cfg, clock, std::string("s-8"), question, {});
  ASSERT_TRUE(changed);
  EXPECT_TRUE(talk_continuation::interrupt_foreground(con, clock, *changed, "inference_changed"));
  EXPECT_EQ(item("s-8")["result"], (ordered_json{{"status", "interrupted"}, {"reason", "inference_changed"}}));
}

TEST_F(ContinuationTest, RecoveryEndsEveryReleasedTurnWithAReceipt) {
  const auto bound = row("Hi", "Hello");
  const talk_continuation::History history = {{"Hi", "Hello"}};
  const std::string question = "Plan my afternoon";
  // The owner at the machine holds every recovery back.
  released("r-1", question, history);
  // While the owner's lease is held, recovery does not even claim the item. It stays ready, so no
  // attempt is used up.
  scheduler::foreground::claim(con, clock);
  EXPECT_EQ(talk_continuation::run_one(con, cfg, clock), (ordered_json{{"status", "held"}}));
  EXPECT_EQ(item("r-1")["state"], "ready");
  // A minute later the lease has run out, and the next call may take the item.
  clock.advance(util::Span{.minutes = 1});

  // A loop that cannot finish the run leaves no verified reply.
  talk_continuation::RecoveryOptions failing;
  failing.ask = [](store::Db&, const std::string&, const std::string&, const ordered_json&,
                   const std::optional<std::string>&) { return std::string("I cannot follow the protocol."); };
  auto receipt = talk_continuation::run_one(con, cfg, clock, failing);
  EXPECT_EQ(receipt["status"], "blocked");
  EXPECT_EQ(receipt["reason"], "verified_reply_unavailable");
  EXPECT_EQ(item("r-1")["state"], "blocked");
  EXPECT_EQ(item("r-1")["waiting_reason"], "verified_reply_unavailable");
  // A blocked item is not picked up again by itself, so the same failing turn does not repeat on
  // each pass.
  EXPECT_EQ(talk_continuation::run_one(con, cfg, clock), (ordered_json{{"status", "idle"}}));

  // With the turn: the same question over the same history, through the
  // guarded call; the reply is stored unreplayable and bound to the request.
  std::vector<talk_continuation::History> seen;
  int calls = 0;
  talk_continuation::RecoveryOptions options;
  options.ask = [&](store::Db&, const std::string&, const std::string&, const ordered_json&,
                    const std::optional<std::string>&) {
    ++calls;
    return std::string("Two meetings, then free.");
  };
  // This stands in for the agent loop. It has to go through the ask it is handed, which is the
  // guarded one, and finish the run itself, as the loop would. The question and history it gets
  // show what recovery rebuilt from the item.
  options.turn = [&](store::Db& c, const ordered_json& turn_cfg, const util::Clock&, const std::string& q,
                     const talk_continuation::History& h, const std::string& key, const llm::gateway::AskCall& ask) {
    seen.push_back(h);
    EXPECT_EQ(q, question);
    const auto reply = ask(c, "system", "You: " + q, turn_cfg, std::string("chat"));
    operator_store::finish(c, clock, key, ordered_json{{"draft", reply}, {"packet", ordered_json::object()}});
    return reply;
  };
  released("r-2", question, history);
  receipt = talk_continuation::run_one(con, cfg, clock, options);
  ASSERT_EQ(receipt["status"], "saved") << receipt.dump();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], history);
  EXPECT_EQ(calls, 1);
  const auto saved = chat_turns::by_id(con, receipt["chat_turn_id"].get<std::int64_t>());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->question, question);
  EXPECT_EQ(saved->reply_aliased, "Two meetings, then free.");
  // The reply arrives after the conversation may have gone on, so it is stored for the owner but
  // kept out of later model history.
  EXPECT_FALSE(saved->model_replayable);
  EXPECT_EQ(item("r-2")["state"], "done");
  EXPECT_EQ(talk_continuation::completed_turn(con, "r-2", question)->id, saved->id);

  // Each changed circumstance ends the item, and no model is asked.
  struct Case {
    std::string key;
    std::function<void(const std::string&)> change;
    std::string outcome, reason;
  };
  // Each change hits something frozen with the turn. r-3 adds a newer row, r-4 changes the
  // permissions, and r-5 moves the clock from 12:01 to 00:01 on the next day, so the local date
  // differs. r-7 edits the reply that the history pair's digest was taken from, so the original
  // text can no longer be restored.
  const std::vector<Case> cases = {
      {"r-3", [&](const std::string&) { row("Later", "Sure.", false, "2026-03-10T12:30:00Z"); }, "cancelled",
       "turn_context_changed"},
      {"r-4",
       [&](const std::string&) {
         con.exec("INSERT INTO source_permissions(source, collect, derive, proactive) VALUES ('probe-source', 1, 0, 0)");
         con.commit();
       },
       "cancelled", "turn_context_changed"},
      {"r-5", [&](const std::string&) { clock.advance(util::Span{.hours = 12}); }, "cancelled",
       "turn_context_changed"},
      {"r-6", [&](const std::string& k) { operator_store::request_cancel(con, clock, k); }, "cancelled",
       "owner_stopped"},
      {"r-7",
       [&](const std::string&) {
         con.exec("UPDATE chat_turns SET reply_aliased = 'Hello!' WHERE id = ?", {bound});
         con.commit();
       },
       "cancelled", "original_history_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Restores the reply that the last case edits, so that each case can bind its history first.
    // The row added by r-3 is unreplayable for the same reason: the single pair still fits.
    con.exec("UPDATE chat_turns SET reply_aliased = 'Hello' WHERE id = ?", {bound});
    con.commit();
    released(c.key, question, history);
    c.change(c.key);
    receipt = talk_continuation::run_one(con, cfg, clock, options);
    EXPECT_EQ(receipt["status"], c.outcome) << receipt.dump();
    EXPECT_EQ(receipt["reason"], c.reason);
    EXPECT_EQ(item(c.key)["state"], c.outcome);
    EXPECT_EQ(item(c.key)["result"], (ordered_json{{"status", c.outcome}, {"reason", c.reason}}));
  }
  // The only call is the one made for r-2, so every changed turn was ended before the model was
  // asked.
  EXPECT_EQ(calls, 1);
}

TEST_F(ContinuationTest, AnUnrecoverableTaskRequestIsKeptAsOneThreadInstruction) {
  const ordered_json task = {{"owner_intent", "task_request"}, {"authorized_tools", {"task_instruct"}}};
  const std::string question = "Find me a plumber for next week";
  released("d-1", question, {}, task);
  talk_continuation::RecoveryOptions failing;
  failing.ask = [](store::Db&, const std::string&, const std::string&, const ordered_json&,
                   const std::optional<std::string>&) { return std::string("I cannot follow the protocol."); };
  auto receipt = talk_continuation::run_one(con, cfg, clock, failing);
  EXPECT_EQ(receipt["status"], "blocked");
  EXPECT_EQ(receipt["reason"], "verified_reply_unavailable");
  ASSERT_EQ(receipt["delegation"]["status"], "queued") << receipt.dump();
  const auto instruction = receipt["delegation"]["instruction_id"].get<std::int64_t>();
  const auto node = receipt["delegation"]["node_id"].get<std::int64_t>();
  // The instruction's key is derived from the request and from the tool step with the owner's
  // exact words. The same request always arrives at the same key, which is how a repeated handoff
  // finds the existing instruction and does not add a second.
  const std::string key = delegated_talk::instruction_key(
      "d-1", agent_runtime::step_identity("task_instruct", ordered_json{{"owner_quote", question}}));
  EXPECT_EQ(con.scalar_text("SELECT body FROM thread_instructions WHERE id = ? AND request_key = ?", {instruction, key}),
            question);
  EXPECT_EQ(ordered_json::parse(*con.scalar_text("SELECT props FROM graph_nodes WHERE id = ?", {node}))
                .value("deferred_talk_preparation", false),
            true);
  // The item's receipt carries the delegation; a later handoff finds it.
  EXPECT_EQ(item("d-1")["result"]["delegation"], receipt["delegation"]);
  const auto again = delegated_talk::handoff(con, clock, "d-1");
  EXPECT_EQ(again, (ordered_json{{"status", "existing"}, {"instruction_id", instruction}, {"node_id", node}}));
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM thread_instructions"), 1);

  // Not a pure task request, or stopped by the owner: nothing is kept.
  struct Case {
    std::string key;
    ordered_json plan;
    bool stop;
    std::string status;
  };
  // Delegation needs a plan that is a task request and nothing else. d-2 lacks the permission for
  // the tool, d-3 names a node, d-4 has a second intent, and d-5 would qualify but was stopped by
  // the owner.
  const std::vector<Case> cases = {
      {"d-2", {{"owner_intent", "task_request"}}, false, "not_delegated"},   // task_instruct not authorised
      {"d-3", {{"owner_intent", "task_request"}, {"authorized_tools", {"task_instruct"}}, {"node_id", 4}}, false,
       "not_delegated"},
      {"d-4",
       {{"owner_intent", "task_request"}, {"owner_intents", {"task_request", "plan_prepare"}},
        {"authorized_tools", {"task_instruct"}}},
       false, "not_delegated"},
      {"d-5", task, true, "owner_stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    released(c.key, question, {}, c.plan);
    if (c.stop) operator_store::request_cancel(con, clock, c.key);
    EXPECT_EQ(delegated_talk::handoff(con, clock, c.key)["status"], c.status);
  }
  // A handoff under an attempt whose lease is gone changes nothing.
  work::WorkItem stale;
  // The item is real but the attempt id is made up, so the lease check has to fail. Without a
  // lease d-2 answered "not_delegated"; the different status here shows that the lease is checked
  // before the plan.
  stale.id = con.scalar_int("SELECT id FROM work_items WHERE work_key = ?", {talk_continuation::work_key("d-2")}).value();
  stale.attempt_id = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(delegated_talk::handoff(con, clock, "d-2", &stale)["status"], "lease_changed");
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM thread_instructions"), 1);
}

TEST_F(ContinuationTest, AnExhaustedRecoveryItemIsDelegatedOnce) {
  const ordered_json task = {{"owner_intent", "task_request"}, {"authorized_tools", {"task_instruct"}}};
  released("e-1", "Book the car service", {}, task);
  released("e-2", "Book the car service", {}, task);
  // Two attempts died with the process: the work scheme blocks them at their limit.
  con.exec("UPDATE work_items SET state = 'blocked', waiting_reason = 'retry_limit' WHERE kind = 'talk_continuation'");
  // Both items are now blocked at their limit, so no attempt is left to run the turn itself. The
  // only way to keep the request is to hand it over.
  con.commit();
  auto first = talk_continuation::run_one(con, cfg, clock);
  ASSERT_EQ(first["status"], "delegated") << first.dump();
  EXPECT_EQ(first["reason"], "durable_task_handoff");
  EXPECT_EQ(first["delegation"]["status"], "queued");
  // The handover is noted under the item's id. The item stays in its blocked state, so this note
  // is what keeps the next pass from delegating it again.
  const auto e1 = con.scalar_int("SELECT id FROM work_items WHERE work_key = ?", {talk_continuation::work_key("e-1")});
  EXPECT_EQ(ordered_json::parse(*store::kv_get(con, delegated_talk::DELEGATED_PREFIX + std::to_string(*e1))),
            first["delegation"]);
  auto second = talk_continuation::run_one(con, cfg, clock);
  EXPECT_EQ(second["status"], "delegated");
  // Both requests have the same words but different keys, so they remain two instructions. Merging
  // them would lose one of the owner's requests.
  EXPECT_NE(second["delegation"]["instruction_id"], first["delegation"]["instruction_id"]);
  EXPECT_EQ(talk_continuation::run_one(con, cfg, clock), (ordered_json{{"status", "idle"}}));
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM thread_instructions"), 2);
}

}  // namespace
}  // namespace kavio::chat

namespace kavio::chat {
namespace {

using nlohmann::ordered_json;

// A trailer with a fixed move and no evidence, for answers that cite nothing. The empty list is
// spelled out as an array, because bare braces would become null in the JSON.
std::string recovery_block() {
  return "\n[[kavio-reasoning]]\n" +
         ordered_json{{"candidate_action_id", "answer:general_knowledge"}, {"evidence_refs", ordered_json::array()},
                      {"rationale", "fits"}, {"confidence", 0.9}}
             .dump() +
         "\n[[/kavio-reasoning]]";
}

// Recovery through the real agent loop: the live turn dies in its second
// model call; the worker's recovery resumes the same run and stores a reply.
class LoopRecoveryTest : public testing::ChatDbTest {
 protected:
  void SetUp() override {
    testing::ChatDbTest::SetUp();
    cfg["inference"] = {{"mode", "cloud_trial"}};
  }
  // Prompts in call order, shared by each script in the test. Its size also picks the next answer,
  // so a test clears it before it counts calls.
  std::vector<std::string> users;
  // The answers are functions, so a step can throw or write to the database in the middle of a
  // model call. The last step repeats: if two prompts are already recorded, the third call reads
  // index min(3, 1) - 1 = 0 of a one-step script.
  llm::gateway::AskCall scripted(std::vector<std::function<std::string()>> answers) {
    return [this, answers](store::Db&, const std::string&, const std::string& user, const ordered_json&,
                           const std::optional<std::string>&) {
      users.push_back(user);
      return answers.at(std::min(users.size(), answers.size()) - 1)();
    };
  }
  // The first reply of a run: it fixes the plan and asks for one tool. The tool's result has to go
  // back to the model, which forces the second call, the one where the live turn is made to fail.
  static std::string first_batch(const ordered_json& plan) {
    return ordered_json{{"owner_plan", plan},
                        {"tool_calls", ordered_json::array({{{"name", "context_today"}, {"arguments", ordered_json::object()}}})}}
        .dump();
  }
  // A live turn that claimed its recovery item and died in its second call.
  void interrupted(const std::string& key, const std::string& question, const ordered_json& plan) {
    auto attempt = talk_continuation::begin_foreground(con, cfg, clock, key, question, {});
    ASSERT_TRUE(attempt);
    {
      // The work context covers just the turn and ends with the block, so the attempt is given up
      // outside it, after the failed turn has unwound.
      work::WorkContext scope(con, attempt->item);
      turn::AskOptions o;
      o.request_key = key;
      o.ask = scripted({[plan] { return first_batch(plan); },
                        []() -> std::string { throw std::runtime_error("connection lost"); }});
      EXPECT_ANY_THROW(turn::ask_once(con, cfg, clock, question, {}, o));
    }
    // The plan was frozen in the first call, so the item becomes ready. Had the first call failed,
    // there would be nothing to resume.
    talk_continuation::abort_foreground(con, clock, *attempt);
    ASSERT_EQ(talk_continuation::state(con, key), "ready");
  }
  std::string item_result(const std::string& key) {
    return con.scalar_text("SELECT result FROM work_items WHERE work_key = ?", {talk_continuation::work_key(key)})
        .value_or("");
  }
};

TEST_F(LoopRecoveryTest, TheRecoveredTurnResumesTheFrozenRunAndStoresAnUnreplayableReply) {
  const std::string question = "What do I have on tomorrow?";
  interrupted("rec-1", question, {{"intent", "question"}});
  users.clear();
  talk_continuation::RecoveryOptions options;
  // The script has a single final answer and no plan. If the recovery started over and asked for a
  // plan, this reply would not serve as one.
  options.ask = scripted({[] { return "Tomorrow is clear." + recovery_block(); }});
  const auto receipt = talk_continuation::run_one(con, cfg, clock, options);
  ASSERT_EQ(receipt["status"], "saved") << receipt.dump();
  const auto row = chat_turns::by_id(con, receipt["chat_turn_id"].get<std::int64_t>());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->question, question);
  EXPECT_EQ(row->reply_aliased, "Tomorrow is clear.");
  EXPECT_FALSE(row->model_replayable);
  EXPECT_EQ(item_result("rec-1"), util::json_text(ordered_json{{"status", "saved"}, {"chat_turn_id", row->id}}));
  // The frozen authority is reused, never asked for again.
  const auto run = operator_store::load(con, "rec-1");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, "finished");
  int plans = 0;
  // The comparison adds 1 for each plan step. Exactly one means that the plan of the live turn was
  // kept and not recorded anew.
  for (const auto& s : run->steps) plans += s.name == "owner_plan";
  EXPECT_EQ(plans, 1);
  ASSERT_EQ(users.size(), 1u);
  // Asked again, the turn answers the saved reply.
  EXPECT_EQ(talk_continuation::completed_turn(con, "rec-1", question)->id, row->id);
}

// A narration that had started streaming is never told again.
TEST_F(LoopRecoveryTest, ARestartAfterTheNarrationStartedEndsInterrupted) {
  const std::string question = "We can leave early or late. Early beats the queue. Which would you choose?";
  interrupted("nar-1", question, {{"intent", "question"}});
  // The checkpoint is read, changed and written back, so whatever else the run stored in it is
  // kept.
  ordered_json progress = operator_store::checkpoint(con, "nar-1");
  progress["terminal_started"] = true;
  operator_store::save_checkpoint(con, "nar-1", progress);
  talk_continuation::RecoveryOptions options;
  options.ask = scripted({[] { return std::string("never asked"); }});
  users.clear();
  const auto receipt = talk_continuation::run_one(con, cfg, clock, options);
  EXPECT_EQ(receipt["status"], "cancelled") << receipt.dump();
  EXPECT_EQ(receipt["reason"], "terminal_narration_interrupted");
  // The owner may already have heard part of the reply, so the recovery ends the run without
  // asking the model for another version.
  EXPECT_TRUE(users.empty());
  EXPECT_EQ(operator_store::load(con, "nar-1")->status, "cancelled");
  EXPECT_EQ(operator_store::checkpoint(con, "nar-1")["terminal_interrupted"], true);
  EXPECT_FALSE(grounded::interrupt_terminal(con, clock, "other-turn")) << "nothing started, nothing changed";
}

TEST_F(LoopRecoveryTest, ATurnThatChangesDuringInferenceIsNotSaved) {
  const std::string question = "What do I have on tomorrow?";
  interrupted("rec-2", question, {{"intent", "question"}});
  // The turn is still valid when the recovery begins, and the change comes from inside the model
  // call. A check made only before the call would miss it, so the context must be compared again
  // before the reply is saved.
  talk_continuation::RecoveryOptions options;
  // A new conversation row lands while the model answers.
  options.ask = scripted({[this] {
    chat_turns::ChatTurn t;
    t.created_at = "2026-03-10T11:00:00Z";
    t.question = "Meanwhile";
    t.reply_aliased = "Yes.";
    chat_turns::insert(con, t);
    con.commit();
    return "Tomorrow is clear." + recovery_block();
  }});
  const auto before = con.scalar_int("SELECT COUNT(*) FROM chat_turns");
  const auto receipt = talk_continuation::run_one(con, cfg, clock, options);
  EXPECT_EQ(receipt["status"], "cancelled") << receipt.dump();
  EXPECT_EQ(receipt["reason"], "turn_context_changed");
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM chat_turns"), *before + 1) << "only the owner's new row";
}

TEST_F(LoopRecoveryTest, AStaleDatedPlanTurnStillDeliversItsPlan) {
  // A plan for a date can be delivered even when the conversation has moved on, because the result
  // is the day's plan and not a reply in that conversation. The exception needs plan_prepare as
  // the only intent, the permission for it and a date that has not passed.
  const ordered_json plan = {{"intent", "plan_prepare"},
                             {"owner_intents", {"plan_prepare"}},
                             {"authorized_tools", {"plan_prepare"}},
                             {"plan_date", "2026-03-11"}};
  const std::string question = "Plan my Wednesday";
  const auto freeze = [&](const std::string& key, const ordered_json& owner_plan) {
    auto attempt = talk_continuation::begin_foreground(con, cfg, clock, key, question, {});
    ASSERT_TRUE(attempt);
    operator_store::begin(con, clock, key, question);
    ordered_json p = owner_plan;
    p["authority_source"] = "source_free_owner_plan";
    operator_store::record_step(con, clock, key, "plan-1", "owner_plan", ordered_json::object(), false);
    operator_store::record_step(con, clock, key, "plan-1", "owner_plan", ordered_json::object(), false, p);
    // After the item is released, one more turn is stored. This makes every frozen request stale,
    // so whatever is still delivered below comes from the exception for dated plans.
    talk_continuation::abort_foreground(con, clock, *attempt);
    // The conversation moved on since.
    chat_turns::ChatTurn t;
    t.created_at = "2026-03-10T11:00:00Z";
    t.question = "Other";
    t.reply_aliased = "Sure.";
    chat_turns::insert(con, t);
    con.commit();
  };
  con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES "
           "('2026-03-11', 'UTC', 'draft', 'x', 'x')");
  const std::int64_t agenda = con.last_insert_rowid();
  con.commit();
  std::vector<std::string> planned;
  std::optional<std::int64_t> answer = agenda;
  talk_continuation::RecoveryOptions options;
  options.ask = scripted({[] { return std::string("unused"); }});
  // Stands in for the planner. It returns whatever answer holds at that moment, so the test can
  // switch from no plan yet to a finished one. It notes each date, which later shows how often it
  // was asked.
  options.dated = [&](store::Db&, const ordered_json&, const util::Clock&, const std::string& date,
                      const std::function<bool()>& stopped) {
    EXPECT_FALSE(stopped());
    planned.push_back(date);
    return answer;
  };
  // Not yet written: waits and is retried with back-off.
  answer = std::nullopt;
  freeze("dp-1", plan);
  EXPECT_EQ(talk_continuation::run_one(con, cfg, clock, options), (ordered_json{{"status", "held"}}));
  EXPECT_EQ(item_result("dp-1"), util::json_text(ordered_json{{"status", "waiting"}, {"reason", "dated_plan_pending"}}));
  // The live turn used one of the item's two attempts and the recovery the
  // other: the wait is still a timed one, never the retry limit.
  const auto waiting = con.query_one("SELECT state, waiting_reason, wake_condition, wake_at FROM work_items"
                                     " WHERE work_key = ?",
                                     {talk_continuation::work_key("dp-1")});
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->get_text("state"), "blocked");
  EXPECT_EQ(waiting->get_text("waiting_reason"), "dated_plan_pending");
  EXPECT_EQ(waiting->get_text("wake_condition"), "retry_at");
  EXPECT_EQ(waiting->get_text("wake_at"), "2026-03-10T12:10:00Z") << "300 s doubled for the second attempt";
  EXPECT_EQ(talk_continuation::run_one(con, cfg, clock, options)["status"], "idle") << "not before its instant";
  // Written meanwhile: once the wait is over, the item is done with the plan,
  // which the status reports.
  answer = agenda;
  // The wait ends at 12:10, and the clock now reads 12:11.
  clock.advance({.minutes = 11});
  auto receipt = talk_continuation::run_one(con, cfg, clock, options);
  ASSERT_EQ(receipt["status"], "saved") << receipt.dump();
  EXPECT_EQ(receipt["reason"], "saved_dated_plan");
  const ordered_json dated = {{"agenda_id", agenda}, {"local_date", "2026-03-11"}};
  EXPECT_EQ(receipt["dated_plan"], dated);
  EXPECT_EQ(talk_continuation::dated_result(con, "dp-1"), dated);
  EXPECT_EQ(operator_status::public_status(con, "dp-1", cfg, &clock)["day_plan"], dated);
  con.exec("UPDATE agendas SET status = 'superseded' WHERE id = ?", {agenda});
  con.commit();
  // The result is looked up afresh and not copied from the receipt, so a plan that has been
  // replaced is no longer reported as this request's outcome.
  EXPECT_FALSE(talk_continuation::dated_result(con, "dp-1"));
  // Two calls for one request: the first found no plan, the second did. The idle pass between them
  // did not ask.
  EXPECT_EQ(planned, (std::vector<std::string>{"2026-03-11", "2026-03-11"}));

  // Past dates, another intent beside the plan, or a follow-on: the ordinary receipt.
  const std::vector<ordered_json> others = {
      {{"owner_intents", {"plan_prepare"}}, {"authorized_tools", {"plan_prepare"}}, {"plan_date", "2026-03-09"}},
      {{"owner_intents", {"plan_prepare", "question"}}, {"authorized_tools", {"plan_prepare"}}, {"plan_date", "2026-03-11"}},
      {{"owner_intents", {"plan_prepare"}}, {"authorized_tools", ordered_json::array()}, {"plan_date", "2026-03-11"}},
      {{"owner_intents", {"plan_prepare"}}, {"authorized_tools", {"plan_prepare"}}, {"plan_date", "2026-02-30"}},
  };
  int n = 0;
  for (const auto& p : others) {
    // A key of its own for each plan, dp-x0 to dp-x3, since a used key already has a work item and
    // would be refused.
    const std::string key = "dp-x" + std::to_string(n++);
    SCOPED_TRACE(key);
    freeze(key, p);
    receipt = talk_continuation::run_one(con, cfg, clock, options);
    EXPECT_EQ(receipt["status"], "cancelled") << receipt.dump();
    EXPECT_EQ(receipt["reason"], "turn_context_changed");
  }
  // None of the four plans reached the planner. That includes 30 February, which has the form of a
  // date but is not a day in the calendar.
  EXPECT_EQ(planned.size(), 2u);
}

TEST_F(LoopRecoveryTest, TheDelegatedRequestsStatusFollowsItsTaskNode) {
  const std::string question = "Ask the school whether Friday's trip is still on";
  EXPECT_EQ(delegated_talk::status(con, clock, "none"), (ordered_json{{"status", "missing"}}));
  const ordered_json plan = {{"intent", "task_request"},
                             {"owner_intent", "task_request"},
                             {"authorized_tools", {"task_instruct"}}};
  // The attempt is never given up in this test, so the handoff works from the frozen plan alone
  // and does not wait for a recovery pass.
  auto attempt = talk_continuation::begin_foreground(con, cfg, clock, std::string("task-1"), question, {});
  ASSERT_TRUE(attempt);
  operator_store::begin(con, clock, "task-1", question);
  ordered_json p = plan;
  p["authority_source"] = "source_free_owner_plan";
  operator_store::record_step(con, clock, "task-1", "plan-1", "owner_plan", ordered_json::object(), false);
  operator_store::record_step(con, clock, "task-1", "plan-1", "owner_plan", ordered_json::object(), false, p);
  const auto made = delegated_talk::handoff(con, clock, "task-1");
  ASSERT_EQ(made["status"], "queued") << made.dump();
  const ordered_json ids = {{"instruction_id", made["instruction_id"]}, {"node_id", made["node_id"]}};
  // The ids are appended after the status fields. The order matters, because ordered_json objects
  // are equal only when their keys come in the same sequence.
  const auto expect = [&](const ordered_json& extra) {
    ordered_json out = extra;
    out.update(ids);
    return out;
  };
  EXPECT_EQ(delegated_talk::status(con, clock, "task-1"), expect({{"status", "queued"}}));
  EXPECT_EQ(operator_status::public_status(con, "task-1", cfg, &clock)["delegated_work"], expect({{"status", "queued"}}));
  const std::int64_t node = made["node_id"].get<std::int64_t>();
  // The node may already have its change row, and there is one per node, so the outcome is updated
  // on conflict and not inserted a second time.
  con.exec("INSERT INTO graph_changes(node_id, at, reason, outcome) VALUES (?, '2026-03-10T11:00:00Z', 'r',"
           " 'deferred_task_needs_owner') ON CONFLICT(node_id) DO UPDATE SET outcome = excluded.outcome",
           {node});
  con.commit();
  EXPECT_EQ(delegated_talk::status(con, clock, "task-1"), expect({{"status", "needs_owner"}}));
  // A case of the node counts only while background work may use its evidence.
  con.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason,"
           " judgment, operation, state, evidence) VALUES ('x', 'x', ?, 'c', 'r', 'j', 'investigate', 'working',"
           " '[\"graph_node:1\"]')",
           {node});
  const std::int64_t case_id = con.last_insert_rowid();
  con.commit();
  EXPECT_EQ(delegated_talk::status(con, clock, "task-1")["status"], "needs_owner") << "no grant seam: unusable";
  std::vector<std::string> asked;
  // The seam receives the references that the case cites and decides whether background work may
  // use them. It captures a local variable by reference, so it has to be removed before the test
  // returns.
  delegated_talk::set_evidence_usable([&](store::Db&, const std::vector<std::string>& refs, const util::Clock&) {
    asked = refs;
    return true;
  });
  // The open case now takes precedence over the "needs_owner" outcome, which is still stored on
  // the node.
  EXPECT_EQ(delegated_talk::status(con, clock, "task-1"), expect({{"status", "working"}, {"responsibility_id", case_id}}));
  EXPECT_EQ(asked, (std::vector<std::string>{"graph_node:1"}));
  delegated_talk::set_evidence_usable({});
  con.exec("UPDATE graph_nodes SET status = 'archived' WHERE id = ?", {node});
  con.commit();
  // An archived node overrides the rest: the instruction and the stored outcome are still there,
  // but there is no longer a thread on which the work could go on.
  EXPECT_EQ(delegated_talk::status(con, clock, "task-1"), expect({{"status", "unavailable"}}));
}

}  // namespace
}  // namespace kavio::chat
