/*
 * Exercises the feed status row end to end on a temporary database: results go in through
 * record(), come back through read(), and the owner line, verdict, counts and problems are checked
 * on what was read. The first test is one sequence in which each step builds on the row left
 * before it, so its order matters. The second runs clean_error_class over a table of inputs.
 */
#include "calendar/feed_status.hpp"

#include <gtest/gtest.h>

#include "calendar/testing/calendar_test_support.hpp"

namespace kavio::calendar::feed_status {
namespace {

using testing::TempDb;

TEST(FeedStatusTest, RecordKeepsOtherTransportsAndLastOk) {
  TempDb db;
  auto& con = db.con;
  EXPECT_EQ(verdict(read(con)), "unknown");
  record(con, "caldav", {{"Work", "transport_failed"}}, "2026-03-01T00:00:00Z");
  // Family's success here sets the last_ok that must survive its failure a day later.
  record(con, "ics", {{"Family", std::nullopt}, {" School ", std::nullopt}, {"  ", std::nullopt}}, "2026-03-01T00:00:00Z");
  // Custody first appears here and fails, so it has no last_ok and reads as never synced.
  record(con, "ics", {{"Family", "http_status"}, {"School", std::nullopt}, {"Custody", "no_keychain_entry"}},
         "2026-03-02T00:00:00Z", {{"Family", "HTTP 404"}, {"Custody", "https://secret.example/x.ics"}});
  const auto feeds = read(con);
  ASSERT_EQ(feeds.size(), 4u);
  EXPECT_EQ(feeds[0].name, "Custody");
  EXPECT_EQ(feeds[0].error_class, std::nullopt) << "free text is never kept as a class";
  EXPECT_EQ(feeds[0].owner_line(), "Custody: has never synced — no address saved for it yet — paste its secret address in Set up → Calendars");
  EXPECT_EQ(feeds[1].owner_line(), "Family: its address was refused (HTTP 404)");
  EXPECT_EQ(feeds[1].last_ok, "2026-03-01T00:00:00Z");
  EXPECT_EQ(feeds[2].owner_line(), "School: syncing");
  EXPECT_EQ(feeds[3].transport, "caldav") << "an ics record leaves the caldav entries";
  EXPECT_EQ(verdict(feeds), "partial");
  EXPECT_EQ(counts(feeds), std::make_pair(1, 4));
  EXPECT_EQ(problems(feeds).size(), 3u);
  EXPECT_EQ(store::kv_get(con, KEY)->substr(0, 12), R"({"Custody":{)");

  // Names the transport no longer reads disappear; a stored stray reason reads as none.
  record(con, "ics", {}, "2026-03-03T00:00:00Z");
  // Written straight to the store to get values past record(): X is not an object and is skipped,
  // and the unknown reason falls back to the general wording.
  store::kv_set(con, KEY, R"({"G":{"transport":"google","ok":false,"reason":"odd","last_ok":null,"error_class":null},"X":5})");
  con.commit();
  const auto g = read(con);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].owner_line(), "G: has never synced — its last sync did not work") << "no next step for google";
  EXPECT_EQ(verdict(g), "down");
  store::kv_set(con, KEY, "not json");
  con.commit();
  EXPECT_EQ(verdict(read(con)), "unknown");
}

// The last two rows sit on the length limit: 48 characters are kept whole, 49 give none and are
// not cut short.
TEST(FeedStatusTest, ErrorClassRule) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {{"HTTP 404", "HTTP 404"}, {"  Timeout ", "Timeout"}, {"ssl.Error_1", "ssl.Error_1"},
               {"1abc", std::nullopt}, {"a/b", std::nullopt}, {"", std::nullopt},
               {"A23456789012345678901234567890123456789012345678", "A23456789012345678901234567890123456789012345678"},
               {"A234567890123456789012345678901234567890123456789", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(clean_error_class(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kavio::calendar::feed_status
