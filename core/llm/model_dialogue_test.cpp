/*
 * Checks capture and read against a test database with a clock that stands still, so the times and
 * the expiry moment are exact. Each test first adds a call row, because read answers none for an
 * unknown call. The cases cover the cutting of long text, both ways a row expires, refused shapes,
 * and a failed insert that must not harm the surrounding transaction.
 */
#include "llm/model_dialogue.hpp"

#include <nlohmann/json.hpp>

#include "llm/testing/llm_test_db.hpp"

namespace kavio::llm::model_dialogue {
namespace {

using json = nlohmann::ordered_json;
using util::FixedClock;

class DialogueTest : public LlmDbTest {
 protected:
  // Adds a bare call row and returns its id. It does not commit; the tests do that themselves,
  // after their captures.
  std::int64_t call() {
    con.exec("INSERT INTO llm_calls(ts, brain, ok) VALUES('2025-03-01T10:00:00Z', 'cloud', 1)");
    return con.last_insert_rowid();
  }
  FixedClock clock{*util::parse_iso_utc("2025-03-01T10:00:00Z")};
};

TEST_F(DialogueTest, LongFieldIsCutAndReadShowsTheTruncationNote) {
  const auto id = call();
  std::string user;
  // Each round adds two characters in three bytes, so the field has 200,000 characters but 300,000
  // bytes, which tells a character limit from a byte limit.
  for (int i = 0; i < 100000; ++i) user += "\u00e9a";   // 200,000 characters
  ASSERT_TRUE(capture(con, id, Exchange{"sys", user, std::nullopt}, &clock));
  con.commit();
  auto view = *read(con, id, &clock);
  EXPECT_EQ(view["state"], "recorded");
  EXPECT_EQ(view["truncated"]["user"], true);
  EXPECT_EQ(view["original_chars"]["user"], 200000);
  EXPECT_TRUE(view["original_chars"]["response"].is_null());
  // The limit of 131,072 characters keeps 65,536 pairs of three bytes, 196,608 bytes in all.
  EXPECT_EQ(view["user"].get<std::string>().size(), 65536u * 3);
  EXPECT_TRUE(view["response"].is_null());
  const std::string note = view["note"];
  EXPECT_NE(note.find("Long fields are explicitly truncated; original character counts are shown."), std::string::npos);
}

TEST_F(DialogueTest, StorageLimitAndRetention) {
  std::vector<std::int64_t> ids;
  // One more than MAX_RECORDED_CALLS. All rows share the same captured_at, so the call id decides
  // which is oldest, and the first one goes.
  for (int i = 0; i < 501; ++i) {
    ids.push_back(call());
    ASSERT_TRUE(capture(con, ids.back(), Exchange{"s", "u", std::string("r")}, &clock));
  }
  con.commit();
  auto first = *read(con, ids.front(), &clock);
  EXPECT_EQ(first["state"], "expired");
  EXPECT_EQ(first["expired_reason"], "storage_limit");
  EXPECT_EQ(first["note"], "The local exchange expired under the storage limit.");
  EXPECT_EQ(*con.scalar_int("SELECT count(*) FROM model_dialogues WHERE state = 'recorded'"), 500);
  // Seven days later a recorded row reads as expired, and reading writes nothing.
  FixedClock later(*util::parse_iso_utc("2025-03-08T10:00:00Z"));
  // The clock stands exactly on expires_at, which already counts as expired.
  auto last = *read(con, ids.back(), &later);
  EXPECT_EQ(last["state"], "expired");
  EXPECT_EQ(last["expired_reason"], "retention");
  EXPECT_EQ(last["note"], "The local exchange expired after seven days.");
  EXPECT_EQ(*con.scalar_text("SELECT state FROM model_dialogues WHERE call_id = ?", {ids.back()}), "recorded");
  EXPECT_FALSE(con.in_transaction());
}

TEST_F(DialogueTest, NotRecordedMissingAndBadShapes) {
  const auto id = call();
  con.commit();
  auto view = *read(con, id, &clock);
  EXPECT_EQ(view["state"], "not_recorded");
  EXPECT_EQ(view["scope"], "gateway_provider_exchange");
  EXPECT_TRUE(view["error"].is_null());
  EXPECT_FALSE(read(con, 999999, &clock));
  // user is a number here and response is one in the next call; both are refused before any
  // insert, hence the count of zero.
  EXPECT_FALSE(capture(con, id, json{{"system", "s"}, {"user", 5}}, &clock));
  EXPECT_FALSE(capture(con, id, json{{"system", "s"}, {"user", "u"}, {"response", 1}}, &clock));
  EXPECT_EQ(count("model_dialogues"), 0);
}

TEST_F(DialogueTest, FailedInsertKeepsTheCallRow) {
  const auto id = call();
  ASSERT_TRUE(capture(con, id, Exchange{"s", "u", std::nullopt}, &clock));
  // A second capture for the same call violates the key: the copy is lost, the call stays.
  EXPECT_FALSE(capture(con, id, Exchange{"s2", "u2", std::nullopt}, &clock));
  // The failed capture rolled back to its own savepoint, so the open transaction can still commit
  // the call row and the first copy.
  con.commit();
  EXPECT_EQ(count("llm_calls"), 1);
  EXPECT_EQ(*con.scalar_text("SELECT system FROM model_dialogues WHERE call_id = ?", {id}), "s");
}

}  // namespace
}  // namespace kavio::llm::model_dialogue
