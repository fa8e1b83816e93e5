/*
 * Checks the chat_turns functions against a test database: what a stored row reads back as, which
 * row wins when a request id repeats, and how limits, cutoffs and paging choose and order rows.
 * Rows go in through one committing helper, and ids follow insertion order.
 */
#include "chat/chat_turns.hpp"

#include <gtest/gtest.h>

#include "chat/verify/testing/chat_testing.hpp"

namespace kavio::chat::chat_turns {
namespace {

class ChatTurnsTest : public testing::ChatDbTest {
 protected:
  // The empty default channel is passed on as it is, so the first test can see insert() turn it
  // into "window".
  std::int64_t add(const std::string& at, const std::string& question, bool replayable,
                   std::optional<std::string> companion = std::nullopt, std::string channel = "") {
    const auto id = insert(con, {0, at, question, "Reply to " + question, replayable, companion, channel});
    con.commit();
    return id;
  }
};

TEST_F(ChatTurnsTest, RowsKeepTheirColumnsAndDefaults) {
  const auto id = add("2026-03-07T14:05:00Z", "How is ENTITY_1?", true, std::string("c-1"));
  const auto row = by_id(con, id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->question, "How is ENTITY_1?");
  EXPECT_EQ(row->reply_aliased, "Reply to How is ENTITY_1?");
  EXPECT_TRUE(row->model_replayable);
  EXPECT_EQ(row->companion_request_id, "c-1");
  EXPECT_EQ(row->channel, "window");
  add("2026-03-07T14:06:00Z", "second", false, std::string("c-1"), "ambient");
  EXPECT_EQ(by_companion_request(con, "c-1")->id, id);   // the first row of the request
  EXPECT_FALSE(by_companion_request(con, "c-2"));
  EXPECT_EQ(newest_created_at(con), "2026-03-07T14:06:00Z");
  // The table refuses a flag other than 0 or 1.
  EXPECT_THROW(con.exec("INSERT INTO chat_turns(created_at, question, reply_aliased, model_replayable) "
                        "VALUES ('2026-03-07T14:06:00Z', 'q', 'r', 2)"),
               store::SqliteError);
  // Ends any transaction the refused insert left open on the connection.
  con.rollback();
}

TEST_F(ChatTurnsTest, ReplayableRowsAndPagesComeInIdOrder) {
  add("2026-03-06T10:00:00Z", "old", true);
  const auto a = add("2026-03-07T09:00:00Z", "a", true);
  add("2026-03-07T09:30:00Z", "not replayable", false);
  const auto b = add("2026-03-07T10:00:00Z", "b", true);
  const auto c = add("2026-03-07T11:00:00Z", "c", true);
  // The cutoff drops "old" and the flag drops the 09:30 row, leaving a, b, c; the limit of 2 then
  // drops a, the oldest, and the result runs b, c.
  auto since = replayable_since(con, "2026-03-06T12:00:00Z", 2);
  ASSERT_EQ(since.size(), 2u);
  EXPECT_EQ(since[0].id, b);
  EXPECT_EQ(since[1].id, c);
  EXPECT_EQ(replayable_since(con, "2026-03-06T12:00:00Z", 30).front().id, a);

  auto page = newest(con, std::nullopt, 2);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].id, c);
  EXPECT_EQ(page[1].id, b);
  // Rows below b are "not replayable", a and "old", newest first: paging ignores the replayable
  // flag, and b itself is left out.
  page = newest(con, b, 10);
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0].question, "not replayable");
  EXPECT_EQ(page[2].question, "old");
}

}  // namespace
}  // namespace kavio::chat::chat_turns
