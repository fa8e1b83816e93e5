/*
 * Exercises the promise ledger's writers, status changes, readers and display helpers against a
 * test database that the fixture supplies. Tests write rows through add_promise, through the
 * fixture's candidate and message helpers or by raw insert, then check both the returned values
 * and the stored columns. Refusal cases also check that nothing changed, and the pure text helpers
 * are driven from small tables of inputs and expected words.
 */
#include "promises/promises.hpp"

#include "commitments/testing/commitments_testing.hpp"
#include "privacy/vault.hpp"
#include "util/errors.hpp"

namespace kavio::promises {
namespace {

using nlohmann::ordered_json;
using commitments::testing::CommitmentsTest;

class Promises : public CommitmentsTest {
 protected:
  // Has no due date and keeps the struct's default of user_confirmed = true, so tests that need a
  // candidate or a dated promise must set those fields themselves.
  NewPromise base() {
    NewPromise p;
    p.made_to = "Sam";
    p.what = "send the form";
    p.made_on_utc = "2026-07-08T13:00:00Z";
    return p;
  }
  // A count with no result reads as -1, so it can't be mistaken for an empty table's 0.
  std::int64_t count() { return con.scalar_int("SELECT COUNT(*) FROM promises").value_or(-1); }
  // The result is dereferenced unchecked, so the id must belong to a row whose due_basis is not
  // null.
  std::string basis(std::int64_t id) { return *con.scalar_text("SELECT due_basis FROM promises WHERE id = ?", {id}); }
  // The key depends only on the message id, so a second call for the same message replaces the
  // earlier receipt. The repudiation test relies on this to try several receipts in turn.
  void repudiate(std::int64_t message_id, const std::string& receipt) {
    store::kv_set(con, REPUDIATION_KEY + std::to_string(message_id), receipt);
    con.commit();
  }
};

TEST_F(Promises, DueBasisDefaultsAndRefusalsWriteNothing) {
  NewPromise dated = base();
  dated.due_by_utc = "2026-07-09T23:00:00Z";
  EXPECT_EQ(basis(add_promise(con, dated)), "explicit_date");
  // With no basis given, the due date decides: a dated promise is stored as explicit_date, an
  // undated one as unresolved.
  EXPECT_EQ(basis(add_promise(con, base())), "unresolved");

  struct Bad {
    std::optional<std::string> basis;
    double confidence;
    const char* message;
  };
  // No row here has a due date, yet "someday" is refused for its wording, so the list of allowed
  // words is checked before the need for a date. The confidence rows leave the basis unset so that
  // only the range can fail. They are also user-confirmed, which shows that the range applies to
  // the value passed in even for a confirmed promise.
  const Bad bad[] = {
      {"explicit_date", 0.6, "a due_basis requires due_by"},
      {"someday", 0.6,
       "due_basis must be one of ('explicit_date', 'date_resolved_time_defaulted', 'relative_resolved', "
       "'owner_stated', 'unresolved')"},
      {std::nullopt, 1.5, "confidence must be between zero and one"},
      {std::nullopt, -0.1, "confidence must be between zero and one"},
  };
  for (const auto& b : bad) {
    NewPromise p = base();
    p.due_basis = b.basis;
    p.confidence = b.confidence;
    try {
      add_promise(con, p);
      ADD_FAILURE() << b.message;
    } catch (const util::ValueError& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
  // Two rows come from the valid calls above, so the four refusals have added none.
  EXPECT_EQ(count(), 2);
}

TEST_F(Promises, ConfidenceAndTextAreStoredAliased) {
  privacy::add_entity(con, "Sam Reed", "person", "contact");
  con.commit();
  NewPromise p = base();
  p.made_to = "Sam Reed";
  // The same promise is written twice, first as a candidate and then as confirmed. The candidate
  // keeps its 0.6, while the confirmed one is stored as 1.0 although 0.2 was passed.
  p.user_confirmed = false;
  const auto candidate = add_promise(con, p);
  p.user_confirmed = true;
  p.confidence = 0.2;
  const auto typed = add_promise(con, p);
  auto a = *get_promise(con, candidate), b = *get_promise(con, typed);
  EXPECT_DOUBLE_EQ(a["confidence"].get<double>(), 0.6);
  EXPECT_DOUBLE_EQ(b["confidence"].get<double>(), 1.0);
  EXPECT_EQ(a["made_to"], "[[Contact1]]");
  EXPECT_EQ(a["status"], "open");
  EXPECT_EQ(a["provenance"], "[]");
  EXPECT_EQ(a["temporal_role"], "unknown");
}

TEST_F(Promises, RepudiationRefusesConfirmationByCounterparty) {
  const auto m = message("I'll call you");
  const std::string prov = "[\"message:" + std::to_string(m) + "\"]";
  // All three candidates cite the same message, so one receipt governs them and only the
  // counterparty tells them apart.
  const auto any = candidate("call", prov, "message", 0.6, 0, "[[Contact5]]");
  const auto c3 = candidate("call", prov, "message", 0.6, 0, "contact3");
  const auto c4 = candidate("call", prov, "message", 0.6, 0, "[[Contact4]]");

  // An empty counterparties list bars everyone, so even a candidate the receipt doesn't name is
  // refused.
  repudiate(m, R"({"counterparties": []})");
  EXPECT_FALSE(confirm_promise(con, any));
  // The receipt names [[Contact3]] and the row holds contact3, so the match has to ignore brackets
  // and case. Contact4 isn't listed and can still be confirmed.
  repudiate(m, R"({"counterparties": ["[[Contact3]]"]})");
  EXPECT_FALSE(confirm_promise(con, c3));
  EXPECT_TRUE(confirm_promise(con, c4));
  EXPECT_EQ(con.scalar_int("SELECT user_confirmed FROM promises WHERE id = ?", {c3}), 0);
  // An unreadable receipt is skipped.
  repudiate(m, "{not json");
  // This succeeds only because the earlier refusal left the row an unconfirmed, open candidate.
  EXPECT_TRUE(confirm_promise(con, any));
}

TEST_F(Promises, ConfirmOnlyOpenCandidates) {
  const auto rejected = candidate("a", "[]");
  set_status(con, rejected, "rejected");
  const auto confirmed = candidate("b", "[]", "message", 0.6, 1);
  const auto broken_prov = candidate("c", "not json");
  EXPECT_FALSE(confirm_promise(con, rejected));
  EXPECT_FALSE(confirm_promise(con, confirmed));
  EXPECT_FALSE(confirm_promise(con, 999));
  // Provenance that can't be parsed yields no message to look up, so it doesn't block the
  // confirmation, and confirming leaves the confidence at 0.6.
  EXPECT_TRUE(confirm_promise(con, broken_prov));
  EXPECT_DOUBLE_EQ(*get_promise(con, broken_prov)->find("confidence"), 0.6);
}

TEST_F(Promises, SetStatusRefusesOpenAndUnknownWords) {
  const auto id = candidate("a", "[]");
  // Neither "open" nor "superseded" can be set by this route, so a closed promise can't be
  // reopened with set_status.
  for (const char* s : {"open", "superseded", "done"}) EXPECT_THROW(set_status(con, id, s), util::ValueError) << s;
  set_status(con, id, "kept");
  // A closed status may still be changed to another closed one.
  set_status(con, id, "broken");
  EXPECT_EQ(*con.scalar_text("SELECT status FROM promises WHERE id = ?", {id}), "broken");
}

TEST_F(Promises, ReadsOrderAndLimit) {
  // The dates run backwards: p0 is made on 5 July and p4 on 1 July, so insertion order and made_on
  // order disagree and the test can tell which one the reader uses.
  for (int i = 0; i < 5; ++i) {
    con.exec("INSERT INTO promises(made_to, what, made_on, user_confirmed) VALUES ('x', ?, ?, 1)",
             {"p" + std::to_string(i), "2026-07-0" + std::to_string(5 - i) + "T00:00:00Z"});
  }
  con.exec("INSERT INTO promises(made_to, what, made_on, due_by, user_confirmed) VALUES ('x', 'late', "
           "'2026-07-01T00:00:00Z', '2026-08-01T00:00:00Z', 1)");
  con.commit();
  // The row due on 1 August falls after the cut-off and is left out. The undated rows qualify and
  // come oldest first, p4, p3, p2, where the default limit of 3 stops.
  const auto due = due_promises(con, "2026-07-10T00:00:00Z");
  ASSERT_EQ(due.size(), 3u);
  EXPECT_EQ(due[0]["what"], "p4");
  EXPECT_EQ(due[2]["what"], "p2");
  EXPECT_EQ(due[0].size(), 5u);
  const auto open = open_promises(con);
  ASSERT_EQ(open.size(), 6u);
  EXPECT_EQ(open[0]["what"], "late");   // dated before undated
  // The rows were inserted with user_confirmed = 1, so none is waiting for confirmation.
  EXPECT_EQ(pending_promise_count(con), 0);
}

TEST_F(Promises, SenderDisplayTable) {
  struct Case {
    std::optional<std::string> alias, raw;
    const char* want;
  };
  // A number is shown by its last four digits once punctuation is dropped. Text with no digits is
  // an unsaved number, and a letter among the digits means the text isn't treated as a number and
  // appears unchanged. An alias wins over the raw sender, and empty strings count as absent.
  const Case cases[] = {
      {std::nullopt, "+44 (7700) 900-123 4567", "a number ending 4567"},
      {std::nullopt, "-------", "an unsaved number"},
      {"", "", "an unknown sender"},
      {std::nullopt, std::nullopt, "an unknown sender"},
      {std::nullopt, "+4477009a01234", "+4477009a01234"},
      {"[[Contact2]]", "+447700900123", "[[Contact2]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(sender_display(c.alias, c.raw), c.want);
}

TEST_F(Promises, DisplayHelpers) {
  EXPECT_EQ(made_to_phrase("me"), "");
  EXPECT_EQ(made_to_phrase(" Them "), "");
  EXPECT_EQ(made_to_phrase("[[Contact1]]"), " to [[Contact1]]");
  EXPECT_EQ(promise_sentence({{"direction", "other_to_owner"}, {"what", "pay"}}), "someone said they'd pay");
  EXPECT_EQ(promise_sentence({{"direction", "other_to_owner"}, {"made_to", "Ann"}, {"what", "pay"}}),
            "Ann said they'd pay");
  EXPECT_EQ(promise_sentence({{"what", "pay"}}), "you said you'd pay");
  // A missing or empty direction counts as the owner's own promise, so ids 1 and 3 land in the
  // first list.
  const auto [mine, theirs] =
      split_by_direction({{{"id", 1}}, {{"id", 2}, {"direction", "other_to_owner"}}, {{"id", 3}, {"direction", ""}}});
  ASSERT_EQ(mine.size(), 2u);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0]["id"], 2);
  EXPECT_EQ(direction_of({{"direction", ""}}), "owner_to_other");
  EXPECT_EQ(normalise_temporal_role(" Deadline "), "deadline");
  EXPECT_EQ(normalise_temporal_role(3), "unknown");
  EXPECT_EQ(temporal_role_of(ordered_json::object()), "unknown");

  const auto m = message("see you");
  // The corpus reference is not a message and 999 has no row, so the context comes from the third
  // reference. When no reference resolves, the result is empty.
  const auto p = *get_promise(con, candidate("x", "[\"corpus:a\", \"message:999\", \"message:" + std::to_string(m) + "\"]"));
  EXPECT_EQ(*source_context(con, p, "Europe/London"), "from a number ending 4567 on Tue 08 Jul in signal");
  EXPECT_FALSE(source_context(con, *get_promise(con, candidate("y", "[\"message:999\"]")), "UTC"));
}

TEST_F(Promises, DueBasisRederivation) {
  const auto plain = message("I'll send it on Friday");
  const auto timed = message("I'll send it on Friday at 3pm");
  const std::string due = "2026-07-10T16:00:00Z";
  auto row = [&](std::int64_t id) { return *get_promise(con, id); };
  // The stored basis claims an explicit date, but the cited message has no clock time, so the
  // reading is lowered to a defaulted time. Row g cites a message that says 3pm and keeps
  // explicit_date.
  const auto a = candidate("send it", "[\"message:" + std::to_string(plain) + "\"]", "message", 0.6, 0, "x", due,
                           "explicit_date");
  const auto b = candidate("send it", "[\"message:" + std::to_string(timed) + "\"]", "message", 0.6, 0, "x", due,
                           "date_resolved_time_defaulted");
  // With no message row to check the words against, the stored explicit_date stands.
  const auto c = candidate("send it", "[\"message:4242\"]", "message", 0.6, 0, "x", due, "explicit_date");
  // A due date contradicts unresolved, so it reads as explicit_date. The opposite case is f, where
  // no due date makes the basis unresolved whatever is stored.
  const auto d = candidate("send it", "[]", "manual", 1.0, 1, "x", due, "unresolved");
  const auto e = candidate("send it", "[]", "manual", 1.0, 1, "x", due, "owner_stated");
  const auto f = candidate("send it", "[]", "manual", 1.0, 1, "x", std::nullopt, "explicit_date");
  EXPECT_EQ(due_basis(con, row(a)), "date_resolved_time_defaulted");
  EXPECT_EQ(due_basis(con, row(b)), "date_resolved_time_defaulted");   // stored basis other than the two stays
  EXPECT_EQ(due_basis(con, row(c)), "explicit_date");
  EXPECT_EQ(due_basis(con, row(d)), "explicit_date");
  EXPECT_EQ(due_basis(con, row(e)), "owner_stated");
  EXPECT_EQ(due_basis(con, row(f)), "unresolved");
  const auto g = candidate("send it", "[\"message:" + std::to_string(timed) + "\"]", "message", 0.6, 0, "x", due,
                           "explicit_date");
  EXPECT_EQ(due_basis(con, row(g)), "explicit_date");
}

TEST_F(Promises, ClockWords) {
  for (const char* yes : {"at 3pm", "by 10:30", "at 7 o'clock", "um 8 Uhr", "at noon", "around midnight", "9:30am"})
    EXPECT_TRUE(has_time_in_words(yes)) << yes;
  // Parts of the day, durations, bare numbers and ISO dates are not clock times, and neither is a
  // time written with a dot.
  for (const char* no : {"on Friday", "tomorrow morning", "in 3 days", "call 555", "2026-07-10", "9.30am"})
    EXPECT_FALSE(has_time_in_words(no)) << no;
}

}  // namespace
}  // namespace kavio::promises
