/*
 * Runs run_connections_job over a table of stub steps and compares the exit status, the exact text
 * on both output streams and the arrival keys left in the database. An empty {} in the table is a
 * step that was not built, while a stub returning zero is a built step that brought nothing. The
 * cases share one database, so the arrival keys are cleared before each.
 */
#include "jobs/connections_job.hpp"

#include <gtest/gtest.h>

#include "calendar/calendar_caldav.hpp"
#include "context/arrival.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"

namespace kavio::jobs {
namespace {

TEST(ConnectionsJob, SummaryAndFailureLines) {
  const auto dir = store::testing::make_temp_dir("kavio-connections-job");
  auto con = store::Db::open(store::testing::fresh_db_copy(dir));
  util::FixedClock clock{util::Instant{std::chrono::seconds(1772366400)}};
  auto none = [](store::Db&) { return 0LL; };
  // The arrival field is the expected presence of the "messages" key and calendar_arrival that of
  // the "calendar" key.
  struct Case {
    const char* name;
    PollStep poll, feeds;
    RefreshStep refresh;
    InventoryStep inventory;
    PollStep first_read;
    int status;
    std::string out, err;
    bool arrival;
    bool calendar_arrival = false;
  } cases[] = {
      {"nothing brought", none, none, [] { return true; }, {}, {}, 0,
       "connections: 0 incoming item(s); skipped: not built: calendar first read, action inventory\n", "", false},
      {"the feeds' count", none, [](store::Db&) { return 3LL; }, [] { return true; }, [](store::Db&) { return false; }, {},
       0, "connections: 3 incoming item(s); skipped: not built: calendar first read\n", "", true},
      {"a failed poll", [](store::Db&) -> long long { throw std::runtime_error("graph said no"); }, none, {}, {}, {}, 1, "",
       "connections: retrieval failed; pending cursors retained\n", false},
      {"a failed feed", none,
       [](store::Db&) -> long long { throw std::runtime_error("one_or_more_feeds_failed"); }, {}, {}, {}, 1, "",
       "connections: retrieval failed; pending cursors retained\n", false},
      {"a failed sender refresh", none, none, []() -> bool { throw std::runtime_error("sender_health_invalid"); }, {}, {}, 1,
       "", "connections: retrieval failed; pending cursors retained\n", false},
      {"a calendar first read that failed goes on", none, none, {}, [](store::Db&) { return false; },
       [](store::Db&) -> long long { throw calendar::ConnectorError("google calendar fetch failed"); }, 0,
       "connections: 0 incoming item(s)\n", "connections: Google calendar read failed; will retry\n", false, false},
      {"a calendar first read that read", none, none, {}, [](store::Db&) { return false; },
       [](store::Db&) { return 2LL; }, 0, "connections: 0 incoming item(s)\n", "", false, true},
      {"a calendar first read that broke", none, none, {}, [](store::Db&) { return false; },
       [](store::Db&) -> long long { throw std::runtime_error("disk"); }, 1, "",
       "connections: retrieval failed; pending cursors retained\n", false, false},
  };
  for (const auto& c : cases) {
    // The case "the feeds' count" leaves a "messages" key behind, which the next case expects to
    // be absent.
    con.exec("DELETE FROM sys_kv WHERE key LIKE 'arrival.%'");
    // The failing cases can roll back an open transaction; a delete still pending then would be
    // undone and the old key would return.
    con.commit();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_connections_job(con, clock, c.poll, c.feeds, c.refresh, c.inventory, c.first_read), c.status) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err) << c.name;
    // The summary counts the feeds alone: a calendar first read that returns 2 still prints "0
    // incoming item(s)". A run that ends with 1 prints no summary at all.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out) << c.name;
    // Presence is checked, not the stored value.
    EXPECT_EQ(store::kv_get(con, context::arrival::key("messages")).has_value(), c.arrival) << c.name;
    EXPECT_EQ(store::kv_get(con, context::arrival::key("calendar")).has_value(), c.calendar_arrival) << c.name;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kavio::jobs
