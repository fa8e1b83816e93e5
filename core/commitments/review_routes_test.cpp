/*
 * Exercises the two review routes against a real database copy: what a pending card shows, how
 * promises are phrased in either direction, which bodies are refused, and what each verdict leaves
 * in the tables. Rows are written straight into the tables by the fixture's writers, then pending
 * or decide is called as a plain function with no server involved. Assertions check both the
 * returned Answer and the stored rows, since a correct reply alone would not prove the write.
 */
#include "commitments/review_routes.hpp"

#include <map>

#include "commitments/testing/commitments_testing.hpp"
#include "commitments/obligations.hpp"
#include "promises/promises.hpp"
#include "privacy/vault.hpp"

namespace kavio::commitments::review {
namespace {

using nlohmann::ordered_json;
using testing::CommitmentsTest;

class Review : public CommitmentsTest {
 protected:
  // London is one hour ahead of UTC in July, so a wrongly applied zone shows up in the expected
  // local time.
  const ordered_json cfg{{"timezone", "Europe/London"}};
  // Gives the provenance column's JSON text for one message, so 5 becomes ["message:5"].
  std::string prov(std::int64_t m) { return "[\"message:" + std::to_string(m) + "\"]"; }
};

TEST_F(Review, PendingCardsCarryTheSourceMessage) {
  privacy::add_entity(con, "Dana", "person", "contact");
  con.commit();
  const auto m = message("Can you send the form?");
  // Of the three references, the first is no message and the second names a row that does not
  // exist. The card must pass over both and use the third.
  const auto with = candidate("send the form", "[\"corpus:x\", \"message:77\", \"message:" + std::to_string(m) + "\"]",
                              "message", 0.6, 0, "[[Contact1]]");
  const auto without = candidate("call", "[]", "message", 0.6, 0, "me");
  // Already confirmed, so it must be absent from the two cards expected below.
  candidate("confirmed", "[]", "manual", 1.0, 1);
  const auto a = pending(con, cfg, "model work rests until 06:30 (quiet hours)");
  ASSERT_EQ(a.status, 200);
  const auto& cards = a.body["pending"];
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(a.body["resting"], "model work rests until 06:30 (quiet hours)");
  EXPECT_TRUE(pending(con, cfg).body["resting"].is_null());
  const auto& c = cards[0];
  EXPECT_EQ(c["id"], with);
  EXPECT_EQ(c["phrase"], "send the form to Dana");
  EXPECT_EQ(c["body"], "Can you send the form?");
  // The fixture's default sender is a phone number without an alias, so the display shows its last
  // four digits and not the whole number.
  EXPECT_EQ(c["sender_display"], "a number ending 4567");
  // The message is stored at 13:05 UTC; British summer time makes it 14:05.
  EXPECT_EQ(c["when_local"], "Tue 08 Jul 14:05");
  EXPECT_EQ(c["is_from_me"], false);
  EXPECT_TRUE(c["source"].is_string());
  EXPECT_EQ(cards[1]["id"], without);
  EXPECT_EQ(cards[1]["phrase"], "call");
  // Without a source message the keys must be present and null, not missing.
  for (const char* k : {"body", "sender_display", "when_local", "source", "is_from_me"})
    EXPECT_TRUE(cards[1][k].is_null()) << k;
}

// A promise owed to the owner is phrased in its maker's voice, never as one
// the owner owes; a pronoun for its maker leaves the task alone.
TEST_F(Review, APromiseOwedToTheOwnerIsPhrasedFromItsMaker) {
  privacy::add_entity(con, "Jo Marsh", "person", "contact");
  con.commit();
  const auto jo = candidate("bring the tent back", "[]", "message", 0.6, 0, "[[Contact1]]");
  const auto they = candidate("call back", "[]", "message", 0.6, 0, "them");
  // There is no WHERE clause, so this turns round both rows inserted so far. The third candidate
  // is added afterwards to keep the default direction; moving it above this line would change its
  // expected phrase.
  con.exec("UPDATE promises SET direction = 'other_to_owner'");
  const auto mine = candidate("bring the tent back", "[]", "message", 0.6, 0, "[[Contact1]]");
  con.commit();
  const auto cards = pending(con, cfg).body["pending"];
  ASSERT_EQ(cards.size(), 3u);
  // Phrases are looked up by promise id, so the test does not depend on the order of the cards.
  std::map<std::int64_t, std::string> phrase;
  for (const auto& c : cards) phrase[c["id"].get<std::int64_t>()] = c["phrase"].get<std::string>();
  EXPECT_EQ(phrase[jo], "Jo Marsh will bring the tent back");
  EXPECT_EQ(phrase[they], "call back");
  EXPECT_EQ(phrase[mine], "bring the tent back to Jo Marsh");
}

TEST_F(Review, DecideRefusesBadBodies) {
  const auto id = candidate("a", "[]");
  // A confirmed promise exists but is not waiting, which the last case needs: its id is real and
  // must still be refused.
  const auto kept = candidate("b", "[]", "manual", 1.0, 1);
  struct Case {
    std::string body;
    const char* error;
  };
  // The order of checks in decide matters here. The cases with a bad or missing action carry a
  // valid number as id and must fail on the action; the cases with a bad id use a valid action so
  // that they get as far as the id check.
  const Case cases[] = {
      {"[1]", "expected JSON {id, action}"},
      {"not json", "expected JSON {id, action}"},
      {R"({"id": 1, "action": "maybe"})", "action must be keep, ignore, or ignore_all"},
      {R"({"id": 1})", "action must be keep, ignore, or ignore_all"},
      {R"({"id": true, "action": "keep"})", "id must be a number"},
      {R"({"id": "1", "action": "keep"})", "id must be a number"},
      {R"({"id": 1.5, "action": "keep"})", "id must be a number"},
      {R"({"id": 99, "action": "keep"})", "nothing is waiting under that number"},
      {R"({"id": )" + std::to_string(kept) + R"(, "action": "ignore"})", "nothing is waiting under that number"},
  };
  for (const auto& c : cases) {
    const auto a = decide(con, cfg, clock, c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.error, c.error) << c.body;
  }
  // After nine refusals the one waiting promise is still counted and still open, so a refused
  // request changed nothing.
  EXPECT_EQ(promises::pending_promise_count(con), 1);
  EXPECT_EQ(*con.scalar_text("SELECT status FROM promises WHERE id = ?", {id}), "open");
}

// Four promises start out waiting. The remaining count goes 3 after the keep, stays 3 after the
// repudiated keep, drops to 2 after the ignore and to 0 after ignore_all.
TEST_F(Review, KeepIgnoreAndRepudiation) {
  const auto m = message("I'll fix it");
  const auto keep = candidate("fix it", prov(m), "message", 0.6, 0, "[[Contact2]]");
  const auto ignore = candidate("b", "[]");
  const auto refused = candidate("fix it", prov(m), "message", 0.6, 0, "[[Contact3]]");
  candidate("d", "[]");
  // The repudiation is stored under the message's id and names one counterparty. Two candidates
  // share that message, and just the one made to [[Contact3]] may be blocked; the other must still
  // be confirmable.
  store::kv_set(con, promises::REPUDIATION_KEY + std::to_string(m), R"({"counterparties": ["[[Contact3]]"]})");
  con.commit();

  auto a = decide(con, cfg, clock, R"({"id": )" + std::to_string(keep) + R"(, "action": "keep"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, (ordered_json{{"ok", true}, {"remaining", 3}}));
  EXPECT_EQ(*con.scalar_int("SELECT user_confirmed FROM promises WHERE id = ?", {keep}), 1);
  // Finding an obligation linked to the promise shows that decide also ran the projection, not
  // merely the update of the promise row.
  const auto oid = obligations::obligation_for_promise(con, keep);
  ASSERT_TRUE(oid);
  EXPECT_EQ(obligations::get(con, *oid)->at("user_confirmed"), 1);

  a = decide(con, cfg, clock, R"({"id": )" + std::to_string(refused) + R"(, "action": "keep"})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, (ordered_json{{"ok", false}, {"reason", "repudiated"}, {"remaining", 3}}));
  // The 409 must leave the promise unconfirmed and still waiting, which is why ignore_all can
  // reject it at the end.
  EXPECT_EQ(*con.scalar_int("SELECT user_confirmed FROM promises WHERE id = ?", {refused}), 0);

  a = decide(con, cfg, clock, R"({"id": )" + std::to_string(ignore) + R"(, "action": "ignore"})");
  EXPECT_EQ(a.body, (ordered_json{{"ok", true}, {"remaining", 2}}));
  EXPECT_EQ(*con.scalar_text("SELECT status FROM promises WHERE id = ?", {ignore}), "rejected");

  a = decide(con, cfg, clock, R"({"action": "ignore_all"})");
  EXPECT_EQ(a.body, (ordered_json{{"ok", true}, {"remaining", 0}}));
  EXPECT_EQ(*con.scalar_text("SELECT status FROM promises WHERE id = ?", {refused}), "rejected");
}

}  // namespace
}  // namespace kavio::commitments::review
