/*
 * Checks that a reasoning record is either stored whole and committed or refused without a trace.
 * Tests start from one valid record, change what they are about, pass it to record_case and read
 * the columns back through SQL. The last test goes through record_assessment instead, feeding it
 * results from accept_local_reply and enforce_model_reply. The connection, clock and database path
 * come from the fixture's base class.
 */
#include "chat/verify/reasoning_cases.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "chat/verify/testing/chat_testing.hpp"
#include "chat/verify/response_policy.hpp"
#include "privacy/language_policy.hpp"
#include "privacy/vault.hpp"
#include "util/errors.hpp"

namespace kavio::chat {
namespace {

using nlohmann::ordered_json;

class Cases : public testing::ChatDbTest {
 protected:
  // Valid in all its fields, so a test that changes one field can put a refusal down to that
  // change. The blanks around the model name are deliberate: RecordsOneCommittedRow expects them
  // trimmed.
  CaseRecord base() const {
    CaseRecord r;
    r.source_kind = "chat_request";
    r.source_id = "req-12345678";
    r.response_kind = "chat";
    r.response_id = "7";
    r.decision = "answer";
    r.purpose = "reduce_work";
    r.rationale = "The calendar shows the meeting.";
    r.confidence = 0.8;
    r.evidence_refs = {"event:42"};
    r.brain = "cloud";
    r.model = "  model-x  ";
    r.next_move = "Leave at nine.";
    r.next_move_class = "inform";
    return r;
  }
  // COUNT yields one row even for an empty table, so the result can be dereferenced directly.
  std::int64_t rows() { return *con.scalar_int("SELECT COUNT(*) FROM reasoning_cases"); }
  // The name is pasted into the SQL because a column cannot be a bound parameter; pass literals
  // only. The id must belong to a stored row, since the result is dereferenced unchecked.
  std::string column(std::int64_t id, const std::string& name) {
    return *con.scalar_text("SELECT " + name + " FROM reasoning_cases WHERE id = ?", {id});
  }
};

TEST_F(Cases, RecordsOneCommittedRow) {
  const auto id = record_case(con, clock, base());
  EXPECT_FALSE(con.in_transaction());
  // A second connection sees committed data only, so finding the row here proves that record_case
  // committed and did not just write inside its own transaction.
  auto other = store::Db::open(path_);
  const auto row = other.query_one("SELECT * FROM reasoning_cases WHERE id = ?", {id});
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->get_text("created_at"), "2026-03-10T12:00:00Z");
  EXPECT_EQ(row->get_text("evidence_refs"), "[\"event:42\"]");
  // Lists left unset in the record are stored as an empty JSON array, not as null or an empty
  // text.
  EXPECT_EQ(row->get_text("disputed_claims"), "[]");
  EXPECT_EQ(row->get_text("model"), "model-x");
  EXPECT_DOUBLE_EQ(row->get_double("confidence"), 0.8);
  EXPECT_EQ(row->get_text("candidate_action_id"), "");
}

TEST_F(Cases, RefusalsWriteNothing) {
  // One refusal: a label for the failure output, the single change made to a valid record, and the
  // exact error text expected.
  struct Case {
    const char* what;
    std::function<void(CaseRecord&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"decision", [](CaseRecord& r) { r.decision = "shrug"; }, "invalid reasoning decision"},
      {"purpose", [](CaseRecord& r) { r.purpose = "fun"; }, "invalid reasoning purpose"},
      {"brain", [](CaseRecord& r) { r.brain = "gut"; }, "invalid reasoning brain"},
      {"class", [](CaseRecord& r) { r.next_move_class = "dance"; }, "invalid next move class"},
      {"confidence above one", [](CaseRecord& r) { r.confidence = 1.2; }, "invalid reasoning confidence"},
      {"confidence as a boolean", [](CaseRecord& r) { r.confidence = true; }, "invalid reasoning confidence"},
      {"a text for the list", [](CaseRecord& r) { r.evidence_refs = "event:1"; }, "invalid evidence"},
      {"65 references",
       [](CaseRecord& r) {
         // All 65 references are distinct and well formed, so only their number can cause the
         // refusal.
         r.evidence_refs = ordered_json::array();
         for (int i = 0; i < 65; ++i) r.evidence_refs.push_back("event:" + std::to_string(i));
       },
       "invalid evidence"},
      {"an upper-case kind", [](CaseRecord& r) { r.evidence_refs = {"Event:1"}; }, "invalid evidence reference"},
      {"a blank inside", [](CaseRecord& r) { r.evidence_refs = {"event:1 2"}; }, "invalid evidence reference"},
      {"a number", [](CaseRecord& r) { r.evidence_refs = {1}; }, "invalid evidence reference"},
      {"disputed as text", [](CaseRecord& r) { r.disputed_claims = "x"; }, "invalid disputed claim"},
      {"disputed item", [](CaseRecord& r) { r.disputed_claims = {"nope"}; }, "invalid disputed claim reference"},
      {"capabilities as text", [](CaseRecord& r) { r.required_capabilities = "mail"; }, "invalid required_capabilities"},
      {"capability item", [](CaseRecord& r) { r.required_capabilities = {"Mail"}; }, "invalid required capability"},
      {"rationale", [](CaseRecord& r) { r.rationale = "  "; }, "rationale is required"},
      {"next move of an answer", [](CaseRecord& r) { r.next_move = ""; }, "next_move is required"},
      {"source kind", [](CaseRecord& r) { r.source_kind = " "; }, "invalid source_kind"},
      {"source kind too long", [](CaseRecord& r) { r.source_kind = std::string(49, 'a'); }, "invalid source_kind"},
      {"source id with a line feed", [](CaseRecord& r) { r.source_id = "a\nb"; }, "invalid source_id"},
      {"source id too long", [](CaseRecord& r) { r.source_id = std::string(121, 'a'); }, "invalid source_id"},
      {"response kind with a tab", [](CaseRecord& r) { r.response_kind = "a\tb"; }, "invalid response_kind"},
      {"response id", [](CaseRecord& r) { r.response_id = ""; }, "invalid response_id"},
      {"candidate", [](CaseRecord& r) { r.candidate_action_id = "not a ref"; }, "invalid candidate_action_id"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps an earlier change from causing a later refusal.
    CaseRecord r = base();
    c.change(r);
    try {
      record_case(con, clock, r);
      // Reached only when nothing was thrown. An exception of another type is not caught here and
      // fails the whole test.
      ADD_FAILURE() << c.what << ": recorded";
    } catch (const util::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
    // No case may write, so the count stays at zero through the loop; a row left by one case would
    // also fail the cases after it. The transaction check shows that a refusal leaves the
    // connection ready for use.
    EXPECT_EQ(rows(), 0) << c.what;
    EXPECT_FALSE(con.in_transaction()) << c.what;
  }
}

TEST_F(Cases, ListsTextsAndLimits) {
  CaseRecord r = base();
  // The second entry equals the first once trimmed, so two references remain, in their first
  // order.
  r.evidence_refs = {"event:1", " event:1 ", "goal:2"};
  // Trimming has to come before cutting: 1004 characters lose their four blanks and are then cut
  // to 800. Cutting first would keep two leading blanks and leave 798 letters.
  r.rationale = "  " + std::string(1000, 'a') + "  ";
  r.model = std::string(200, 'm');
  // An integer is a valid confidence at the upper bound, whereas the boolean true is refused
  // above.
  r.confidence = 1;
  const auto id = record_case(con, clock, r);
  EXPECT_EQ(column(id, "evidence_refs"), "[\"event:1\",\"goal:2\"]");
  EXPECT_EQ(column(id, "rationale"), std::string(800, 'a'));
  EXPECT_EQ(column(id, "model").size(), 160u);

  CaseRecord silent = base();
  // Silence is the decision that may go without a next move and its class; the same empty next
  // move is refused for an answer. Zero is the lower bound of confidence.
  silent.decision = "silence";
  silent.next_move = "";
  silent.next_move_class = "";
  silent.confidence = 0;
  const auto sid = record_case(con, clock, silent);
  EXPECT_EQ(column(sid, "next_move"), "");
  EXPECT_EQ(column(sid, "decision"), "silence");
  EXPECT_EQ(rows(), 2);
}

TEST_F(Cases, TextsAreAliasedAndHeldToTheWritingPolicy) {
  // The entity has to be known before the record is made, because names are replaced while
  // recording. Both text fields must carry the same alias for the same person.
  privacy::add_entity(con, "Jo Marsh", "person", "contact");
  CaseRecord r = base();
  r.rationale = "Jo Marsh asked for the time.";
  r.next_move = "Reply to Jo Marsh.";
  const auto id = record_case(con, clock, r);
  EXPECT_EQ(column(id, "rationale"), "[[Contact1]] asked for the time.");
  EXPECT_EQ(column(id, "next_move"), "Reply to [[Contact1]].");

  // Saved after the first record, so the phrase affects only the second one.
  privacy::save_custom_phrases(con, ordered_json::array({"circle back"}));
  CaseRecord bad = base();
  bad.rationale = "We should circle back on the meeting.";
  const auto bid = record_case(con, clock, bad);
  // The replacement wording is left open: the phrase must be gone and the stored text must pass
  // the policy that forbids it.
  EXPECT_EQ(column(bid, "rationale").find("circle back"), std::string::npos);
  EXPECT_NO_THROW(privacy::ensure_allowed(con, column(bid, "rationale")));
}

TEST_F(Cases, UpdatesAreRefused) {
  const auto id = record_case(con, clock, base());
  // Rows are append-only, and the database itself refuses the change, as a direct statement
  // bypasses record_case. The rollback then clears any transaction before the fixture is torn
  // down.
  EXPECT_THROW(con.exec("UPDATE reasoning_cases SET rationale = 'x' WHERE id = ?", {id}), store::SqliteError);
  con.rollback();
}

TEST_F(Cases, AssessmentsAreRecordedByTheirMembers) {
  // A local reply carries the brain "deterministic" and the class "inform", both set by
  // accept_local_reply and not by the caller.
  const auto accepted = accept_local_reply("Done.", "answer_locally", {"recommendation:4"});
  const auto id = record_assessment(con, clock, accepted.reasoning, "chat_request", "chat-turn:9", "chat", "9", "m");
  EXPECT_EQ(column(id, "brain"), "deterministic");
  EXPECT_EQ(column(id, "evidence_refs"), "[\"recommendation:4\"]");
  EXPECT_EQ(column(id, "next_move_class"), "inform");

  ChatReasoningPacket packet;
  // The reference in the packet is what makes "event:1" citable; without it the reply below would
  // be refused as untraceable evidence.
  packet.evidence = {{"event:1", "c", 1.0, "fresh", false, std::nullopt, false}};
  ResponseMove m;
  m.id = "answer:supported_evidence";
  m.move_class = "inform";
  m.description = "Answer using only cited structured evidence.";
  packet.moves = {m};
  const auto chosen = enforce_model_reply(
      "Yes.\n[[kavio-reasoning]]{\"candidate_action_id\": \"answer:supported_evidence\", \"evidence_refs\": "
      "[\"event:1\"], \"rationale\": \"It is on the calendar.\", \"confidence\": 0.9}[[/kavio-reasoning]]",
      {}, std::nullopt, &packet, true);
  // Asserted first, because a refused reply also carries an assessment and would be recorded with
  // an empty candidate.
  ASSERT_TRUE(chosen.decision.accepted);
  // With the model argument left out, the column holds an empty text.
  const auto cid = record_assessment(con, clock, chosen.reasoning, "chat_request", "req-1", "chat", "10");
  EXPECT_EQ(column(cid, "candidate_action_id"), "answer:supported_evidence");
  EXPECT_EQ(column(cid, "model"), "");

  // A type without a candidate records an empty one.
  struct Plain {
    // Shares only member names with ReasoningAssessment, which shows that record_assessment reads
    // members by name and needs no common base type. The disposition "abstain" is paired with a
    // recovery class.
    std::string disposition = "abstain", purpose = "reduce_work", rationale = "Nothing to go on.";
    double confidence = 0.2;
    std::vector<std::string> evidence_refs, disputed_claims, required_capabilities;
    std::string brain = "local", next_move = "Ask again later.", next_move_class = "defer_with_recovery";
  };
  const auto pid = record_assessment(con, clock, Plain{}, "chat_request", "req-2", "chat", "11");
  EXPECT_EQ(column(pid, "candidate_action_id"), "");
  EXPECT_EQ(column(pid, "brain"), "local");
}

}  // namespace
}  // namespace kavio::chat
