#include "jobs/connections_job.hpp"

#include <gtest/gtest.h>

#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"

namespace kavio::jobs {
namespace {

TEST(ConnectionsJob, SummaryAndFailureLines) {
  const auto dir = store::testing::make_temp_dir("kavio-connections-job");
  auto con = store::Db::open(store::testing::fresh_db_copy(dir));
  util::FixedClock clock{util::Instant{std::chrono::seconds(1772366400)}};
  struct Case {
    const char* name;
    PollStep poll;
    RefreshStep refresh;
    InventoryStep inventory;
    int status;
    std::string line;
  } cases[] = {
      {"nothing brought", [](store::Db&) { return 0LL; }, [] { return true; }, {}, 0,
       "connections: 0 incoming item(s); skipped: not built: calendar first read, mcp feeds, action inventory\n"},
      {"with the action inventory", [](store::Db&) { return 0LL; }, [] { return true; },
       [](store::Db&) { return false; }, 0,
       "connections: 0 incoming item(s); skipped: not built: calendar first read, mcp feeds\n"},
      {"a failed poll", [](store::Db&) -> long long { throw std::runtime_error("graph said no"); }, {}, {}, 1,
       "connections: retrieval failed; pending cursors retained\n"},
      {"a failed sender refresh", [](store::Db&) { return 0LL; },
       []() -> bool { throw std::runtime_error("sender_health_invalid"); }, {}, 1,
       "connections: retrieval failed; pending cursors retained\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run_connections_job(con, clock, c.poll, c.refresh, c.inventory), c.status) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line) << c.name;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kavio::jobs
