// The duration arithmetic, as tables.
#include "calendar/task_duration.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "store/testing/store_testing.hpp"

namespace kavio::calendar {
namespace {

using namespace std::chrono;
namespace td = task_duration;

// The limits are met from both sides: 180 passes, 200 and 0 do not. A bare "40" fails because no
// unit says it means minutes, while "about" is not among the refused qualifiers.
TEST(temporal_task_duration, OwnerEstimateRule) {
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"about 40 minutes", 40}, {"40 mins", 40},      {"40-50 minutes", std::nullopt},
      {"at least 40 minutes", std::nullopt},          {"200 minutes", std::nullopt},
      {"not 40 minutes", std::nullopt},               {"40", std::nullopt},
      {"up to 30 min", std::nullopt},                 {"0 minutes", std::nullopt},
      {"180 Minutes", 180},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(td::owner_estimate_minutes(text), want);
  }
}

TEST(temporal_task_duration, HistoryMedianRoundsUp) {
  // Each sample gets a reference of its own plus the shared "block:7", which lets the last check
  // see duplicates removed.
  auto samples = [](std::vector<int> minutes) {
    std::vector<td::DurationSample> out;
    for (std::size_t i = 0; i < minutes.size(); ++i)
      out.push_back({minutes[i], {"day_close:" + std::to_string(i), "block:7"}});
    return out;
  };
  struct Case {
    std::vector<int> minutes;
    std::optional<int> want;
  };
  // 21 to 24 has the median 22.5, rounded to 23 and raised to 25. In the last row only the first
  // five values count: their median is 40, whereas including the 90 would refuse the row, as it is
  // more than twice 40.
  const std::vector<Case> cases = {
      {{20, 25}, 25}, {{30, 40, 45}, 40}, {{20, 45}, std::nullopt}, {{30}, std::nullopt},
      {{21, 22, 23, 24}, 25}, {{41, 40, 40, 40, 40, 90}, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.minutes));
    const auto got = td::history_estimate(samples(c.minutes));
    EXPECT_EQ(got ? std::optional<int>(got->minutes) : std::nullopt, c.want);
    if (got) { EXPECT_EQ(got->basis, td::OWNER_REPORTED_HISTORY); }
  }
  const auto two = td::history_estimate(samples({20, 25}));
  ASSERT_TRUE(two);
  // "block:7" stands where the first sample brought it in and is not repeated after "day_close:1".
  EXPECT_EQ(two->refs, (std::vector<std::string>{"day_close:0", "block:7", "day_close:1"}));
}

// The database is fresh and this test installs no seams, so estimate has to refuse each call
// before it reads any evidence.
TEST(temporal_task_duration, KeysAndRefusals) {
  EXPECT_EQ(td::estimate_key("  Water   the PLANTS ", "agenda:4", "upkeep"), "upkeep:agenda:4:water the plants");
  const auto dir = store::testing::make_temp_dir("kavio-duration");
  store::Db con = store::open_db(store::testing::fresh_db_copy(dir));
  const util::FixedClock clock(util::Instant{});
  const nlohmann::ordered_json cfg = {{"timezone", "UTC"}};
  // Leisure and meal are not task kinds. Upkeep is one, and is refused only because no permission
  // check is installed.
  for (const char* kind : {"leisure", "meal", "upkeep"})
    EXPECT_FALSE(td::estimate(con, cfg, clock, "water the plants", "agenda:4", kind)) << kind;
  EXPECT_FALSE(td::estimate(con, cfg, clock, "water the plants", "", "upkeep"));
  // The connection is closed before its directory is removed.
  con.close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kavio::calendar
