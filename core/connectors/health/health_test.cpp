// The health export parser's dialect, and the sweep over export folders
// through the native server's own sensor_files handler, in process.
#include "connectors/health/health.hpp"

#include <gtest/gtest.h>

#include "connectors/messages/spool_testing.hpp"
#include "mcp/native/handlers.hpp"
#include "store/db.hpp"

namespace kavio::connectors::health {
namespace {

namespace fs = std::filesystem;

std::vector<Sample> parse(const std::string& text) {
  ::testing::internal::CaptureStderr();
  auto rows = parse_hae(Json::parse(text));
  ::testing::internal::GetCapturedStderr();
  return rows;
}

std::string skipped_line(const std::string& text) {
  ::testing::internal::CaptureStderr();
  parse_hae(Json::parse(text));
  return ::testing::internal::GetCapturedStderr();
}

Json metrics(const Json& blocks) { return Json{{"data", {{"metrics", blocks}}}}; }

class health_sweep : public messages::testing::SpoolFixture {};

TEST_F(health_sweep, ParseHaeCases) {
  using S = Sample;
  const std::optional<std::string> none;
  struct Case {
    const char* name;
    Json payload;
    std::vector<Sample> want;
    long long skipped;
  } cases[] = {
      {"qty", metrics({{{"name", "step_count"}, {"units", "count"},
                        {"data", {{{"date", "2026-07-29 07:00:00 +0100"}, {"qty", 8000}}}}}}),
       {S{"step_count", "2026-07-29T06:00:00Z", none, 8000, "count"}}, 0},
      {"naive date", metrics({{{"name", "step_count"}, {"data", {{{"date", "2026-07-29 07:00:00"}, {"qty", 8000}}}}}}),
       {}, 1},
      {"heart rate min avg max",
       metrics({{{"name", "heart_rate"}, {"units", "bpm"},
                 {"data", {{{"date", "2026-07-29T07:00:00Z"}, {"Min", 50}, {"Avg", "61.5"}, {"Max", 90}}}}}}),
       {S{"heart_rate_min", "2026-07-29T07:00:00Z", none, 50, "bpm"},
        S{"heart_rate_avg", "2026-07-29T07:00:00Z", none, 61.5, "bpm"},
        S{"heart_rate_max", "2026-07-29T07:00:00Z", none, 90, "bpm"}},
       0},
      {"sleep unaggregated",
       metrics({{{"name", "sleep_analysis"}, {"units", "hr"},
                 {"data",
                  {{{"startDate", "2026-07-28 23:00:00 +0000"}, {"endDate", "2026-07-29 06:30:00 +0000"},
                    {"qty", 7.5}, {"value", " In Bed "}},
                   {{"startDate", "2026-07-28 23:10:00 +0000"}, {"qty", 1}, {"value", "Unspecified"}}}}}}),
       {S{"sleep_inBed", "2026-07-28T23:00:00Z", std::string("2026-07-29T06:30:00Z"), 7.5, "hr"},
        S{"sleep_asleep", "2026-07-28T23:10:00Z", none, 1, "hr"}},
       0},
      {"sleep aggregated",
       metrics({{{"name", "sleep_analysis"},
                 {"data",
                  {{{"sleepStart", "2026-07-28T23:00:00+00:00"}, {"sleepEnd", "2026-07-29T06:00:00+00:00"},
                    {"deep", 1.5}, {"rem", 2}, {"core", "3.5"}, {"awake", "x"}}}}}}),
       {S{"sleep_deep", "2026-07-28T23:00:00Z", std::string("2026-07-29T06:00:00Z"), 1.5, ""},
        S{"sleep_rem", "2026-07-28T23:00:00Z", std::string("2026-07-29T06:00:00Z"), 2, ""},
        S{"sleep_core", "2026-07-28T23:00:00Z", std::string("2026-07-29T06:00:00Z"), 3.5, ""}},
       1},
      {"workout",
       Json{{"data",
             {{"workouts",
               {{{"name", "Run"}, {"start", "2026-07-29 07:00:00 +0000"}, {"end", "2026-07-29 07:45:00 +0000"},
                 {"distance", {{"qty", 8.2}, {"units", "km"}}},
                 {"heartRateData",
                  {{{"date", "2026-07-29 07:10:00 +0000"}, {"Min", 100}, {"Max", 160}, {"units", "bpm"}}, 7}}},
                {{"name", "Backwards"}, {"start", "2026-07-29 09:00:00 +0000"}, {"end", "2026-07-29 08:00:00 +0000"}}}}}}},
       {S{"workout", "2026-07-29T07:00:00Z", std::string("2026-07-29T07:45:00Z"), 45, "Run"},
        S{"workout_distance", "2026-07-29T07:00:00Z", none, 8.2, "km"},
        S{"workout_heart_rate_min", "2026-07-29T07:10:00Z", none, 100, "bpm"},
        S{"workout_heart_rate_max", "2026-07-29T07:10:00Z", none, 160, "bpm"}},
       2},
      {"not an object", Json::array({1}), {}, 0},
      {"block without name", metrics({{{"data", {1, 2, 3}}}, 5}), {}, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.payload.dump()), c.want) << c.name;
    const std::string line = skipped_line(c.payload.dump());
    EXPECT_EQ(line, c.skipped ? "quendo: health parser skipped " + std::to_string(c.skipped) + " point(s)\n" : "")
        << c.name;
  }
}

messages::NativeCall in_process() {
  return [](store::Db&, const Json&, const util::Clock&, const std::string&, const std::string&, const Json& args) {
    return mcp::native_server::handlers::sensor_files(args);
  };
}



TEST_F(health_sweep, ReadsKavioFoldersOnceAndMovesEveryFile) {
  const fs::path auto_export = dir_ / "AutoExport";
  cfg_["health"] = {{"spool_dir", (auto_export / "Kavio Health").string()}};
  const std::string steps = metrics({{{"name", "step_count"}, {"units", "count"},
                                      {"data", {{{"date", "2026-07-29 07:00:00 +0000"}, {"qty", 8000}}}}}})
                                .dump();
  write(auto_export / "Kavio Health" / "day" / "export.json", steps);
  write(auto_export / "Kavio Sleep" / "sleep.json",
        metrics({{{"name", "sleep_analysis"},
                  {"data", {{{"sleepStart", "2026-07-28 23:00:00 +0000"}, {"sleepEnd", "2026-07-29 06:00:00 +0000"},
                             {"deep", 1.5}}}}}})
            .dump());
  write(auto_export / "Other Health" / "other.json", steps);
  write(auto_export / "Kavio Health" / "broken.json", "{oops");
  auto con = open();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(sweep_health(con, cfg_, clock_, in_process()), 2);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("quendo: health parse failed for broken.json: JSONDecodeError"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(auto_export / "Kavio Health" / "ingested" / "day" / "export.json"));
  EXPECT_TRUE(fs::exists(auto_export / "Kavio Sleep" / "ingested" / "sleep.json"));
  EXPECT_TRUE(fs::exists(auto_export / "Other Health" / "other.json"));
  EXPECT_TRUE(fs::exists(auto_export / "Kavio Health" / "broken.json"));
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM health_samples WHERE source = 'hae'"), 2);
  EXPECT_TRUE(fs::exists(auto_export / "Kavio Health" / ".heartbeat"));
  EXPECT_TRUE(con.scalar_text("SELECT last_ok FROM heartbeats WHERE connector = 'health'"));

  // The same export again: nothing new, still moved.
  write(auto_export / "Kavio Health" / "again.json", steps);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(sweep_health(con, cfg_, clock_, in_process()), 0);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::exists(auto_export / "Kavio Health" / "ingested" / "again.json"));

  // Switched off: nothing is read.
  write(auto_export / "Kavio Health" / "later.json", steps);
  con.exec("INSERT INTO source_permissions (source, collect, derive, proactive) VALUES ('health', 0, 0, 0)");
  con.commit();
  EXPECT_EQ(sweep_health(con, cfg_, clock_, in_process()), 0);
  EXPECT_TRUE(fs::exists(auto_export / "Kavio Health" / "later.json"));
}

}  // namespace
}  // namespace kavio::connectors::health
