// The health export parser's dialect, and the sweep over export folders
// through the native server's own sensor_files handler, in process.
#include "connectors/health/health.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "connectors/messages/testing/spool_testing.hpp"
#include "mcp/native/handlers.hpp"
#include "store/db.hpp"

namespace kavio::connectors::health {
namespace {

namespace fs = std::filesystem;

// Takes text so that every case also passes through Json::parse. Stderr is captured and dropped,
// because parse_hae may log a skipped line there.
std::vector<Sample> parse(const std::string& text) {
  ::testing::internal::CaptureStderr();
  auto rows = parse_hae(Json::parse(text));
  ::testing::internal::GetCapturedStderr();
  return rows;
}

// The reverse of parse: the rows are dropped and whatever the parser wrote to stderr is returned,
// which is an empty string when it wrote nothing.
std::string skipped_line(const std::string& text) {
  ::testing::internal::CaptureStderr();
  parse_hae(Json::parse(text));
  return ::testing::internal::GetCapturedStderr();
}

// Wraps a list of metric blocks in the envelope the parser reads, {"data": {"metrics": [...]}}.
// Workout cases build their own envelope, since workouts sit beside metrics under data.
Json metrics(const Json& blocks) { return Json{{"data", {{"metrics", blocks}}}}; }

// The base fixture supplies dir_, cfg_, clock_, open() and write(), which the sweep tests below
// use; the parser cases need none of them.
class health_sweep : public messages::testing::SpoolFixture {};

// Each case is parsed three times: from text for its rows, from the Json value for its refusals,
// and from text again for its log line. All must agree with the same expectations, so a change to
// one overload alone shows up here.
TEST_F(health_sweep, ParseHaeCases) {
  using S = Sample;
  // The ts_end of a sample that is a single moment, or whose end was not given.
  const std::optional<std::string> none;
  struct Case {
    const char* name;
    // In nested braces, a list made up only of pairs that start with a string becomes an object
    // and other lists become arrays. A point with a single pair therefore still needs its own pair
    // of braces, or it turns into an array.
    Json payload;
    // Order matters, since the vectors are compared element by element. Times are expected in UTC:
    // 07:00:00 +0100 in the first case becomes 06:00:00Z.
    std::vector<Sample> want;
    // Counts refusals, not points that gave no row. In the aggregated sleep case one point yields
    // three rows and still counts one, for its unreadable awake value.
    long long skipped;
    // Places count accepted points too, which is why the workout case begins at 3: the run and its
    // first heart-rate point were accepted as 1 and 2.
    std::vector<std::pair<std::size_t, std::string>> refused;   // place and reason code
  } cases[] = {
      {"qty", metrics({{{"name", "step_count"}, {"units", "count"},
                        {"data", {{{"date", "2026-07-29 07:00:00 +0100"}, {"qty", 8000}}}}}}),
       {S{"step_count", "2026-07-29T06:00:00Z", none, 8000, "count"}}, 0, {}},
      {"naive date", metrics({{{"name", "step_count"}, {"data", {{{"date", "2026-07-29 07:00:00"}, {"qty", 8000}}}}}}),
       {}, 1, {{1, "bad_timestamp"}}},
      {"bad qty", metrics({{{"name", "step_count"}, {"data", {{{"date", "2026-07-29T07:00:00Z"}, {"qty", "many"}}}}}}),
       {}, 1, {{1, "bad_value"}}},
      {"no value at all", metrics({{{"name", "step_count"}, {"data", {{{"date", "2026-07-29T07:00:00Z"}}, 7}}}}),
       {}, 2, {{1, "missing_fields"}, {2, "malformed"}}},
      {"stages without a start",
       metrics({{{"name", "sleep_analysis"}, {"data", {{{"deep", 1}, {"date", "2026-07-29 07:00:00"}}}}}}),
       {}, 1, {{1, "bad_timestamp"}}},
      {"heart rate min avg max",
       metrics({{{"name", "heart_rate"}, {"units", "bpm"},
                 {"data", {{{"date", "2026-07-29T07:00:00Z"}, {"Min", 50}, {"Avg", "61.5"}, {"Max", 90}}}}}}),
       {S{"heart_rate_min", "2026-07-29T07:00:00Z", none, 50, "bpm"},
        S{"heart_rate_avg", "2026-07-29T07:00:00Z", none, 61.5, "bpm"},
        S{"heart_rate_max", "2026-07-29T07:00:00Z", none, 90, "bpm"}},
       0, {}},
      {"sleep unaggregated",
       metrics({{{"name", "sleep_analysis"}, {"units", "hr"},
                 {"data",
                  {{{"startDate", "2026-07-28 23:00:00 +0000"}, {"endDate", "2026-07-29 06:30:00 +0000"},
                    {"qty", 7.5}, {"value", " In Bed "}},
                   {{"startDate", "2026-07-28 23:10:00 +0000"}, {"qty", 1}, {"value", "Unspecified"}}}}}}),
       {S{"sleep_inBed", "2026-07-28T23:00:00Z", std::string("2026-07-29T06:30:00Z"), 7.5, "hr"},
        S{"sleep_asleep", "2026-07-28T23:10:00Z", none, 1, "hr"}},
       0, {}},
      {"sleep aggregated",
       metrics({{{"name", "sleep_analysis"},
                 {"data",
                  {{{"sleepStart", "2026-07-28T23:00:00+00:00"}, {"sleepEnd", "2026-07-29T06:00:00+00:00"},
                    {"deep", 1.5}, {"rem", 2}, {"core", "3.5"}, {"awake", "x"}}}}}}),
       {S{"sleep_deep", "2026-07-28T23:00:00Z", std::string("2026-07-29T06:00:00Z"), 1.5, ""},
        S{"sleep_rem", "2026-07-28T23:00:00Z", std::string("2026-07-29T06:00:00Z"), 2, ""},
        S{"sleep_core", "2026-07-28T23:00:00Z", std::string("2026-07-29T06:00:00Z"), 3.5, ""}},
       1, {{1, "bad_value"}}},
      {"workout",
       Json{{"data",
             {{"workouts",
               {{{"name", "Run"}, {"start", "2026-07-29 07:00:00 +0000"}, {"end", "2026-07-29 07:45:00 +0000"},
                 {"distance", {{"qty", 8.2}, {"units", "km"}}},
                 {"heartRateData",
                  {{{"date", "2026-07-29 07:10:00 +0000"}, {"Min", 100}, {"Max", 160}, {"units", "bpm"}}, 7}}},
                {{"name", "Backwards"}, {"start", "2026-07-29 09:00:00 +0000"}, {"end", "2026-07-29 08:00:00 +0000"}},
                {{"name", "Undated"}, {"start", "2026-07-29 09:00:00"}, {"end", "2026-07-29 10:00:00 +0000"}},
                {{"name", "Walk"}, {"start", "2026-07-29 11:00:00 +0000"}, {"end", "2026-07-29 11:30:00 +0000"},
                 {"stepCount", {{{"date", "2026-07-29 11:10:00 +0000"}, {"qty", "lots"}},
                                {{"date", "2026-07-29 11:20:00 +0000"}, {"units", "count"}}}},
                 {"heartRateData", {{{"date", "2026-07-29 11:10:00 +0000"}, {"units", "bpm"}}}}}}}}}},
       {S{"workout", "2026-07-29T07:00:00Z", std::string("2026-07-29T07:45:00Z"), 45, "Run"},
        S{"workout_distance", "2026-07-29T07:00:00Z", none, 8.2, "km"},
        S{"workout_heart_rate_min", "2026-07-29T07:10:00Z", none, 100, "bpm"},
        S{"workout_heart_rate_max", "2026-07-29T07:10:00Z", none, 160, "bpm"},
        S{"workout", "2026-07-29T11:00:00Z", std::string("2026-07-29T11:30:00Z"), 30, "Walk"}},
       6,
       // Places: Run 1, its series points 2 and 3, Backwards 4, Undated 5,
       // Walk 6, its heart-rate point 7, its step points 8 and 9.
       {{3, "malformed"}, {4, "end_before_start"}, {5, "bad_timestamp"}, {7, "missing_fields"},
        {8, "bad_value"}, {9, "missing_fields"}}},
      {"not an object", Json::array({1}), {}, 0, {}},
      {"block without name", metrics({{{"data", {1, 2, 3}}}, 5}), {}, 4,
       {{1, "missing_name"}, {2, "missing_name"}, {3, "missing_name"}, {4, "malformed"}}},
  };
  // The case name is added to each check, as it is the only thing that tells which row of the
  // table failed.
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.payload.dump()), c.want) << c.name;
    // Must be new for every case, because parse_hae adds to the vector it is given.
    std::vector<Refused> refused;
    ::testing::internal::CaptureStderr();
    // The second overload has to return the same rows as the first; asking for the refusals must
    // not change what is accepted.
    EXPECT_EQ(parse_hae(c.payload, &refused), c.want) << c.name;
    ::testing::internal::GetCapturedStderr();
    std::vector<std::pair<std::size_t, std::string>> got;
    // Keeps only place and reason for the comparison; the text of each refused point is checked on
    // its own below.
    for (const auto& r : refused) got.emplace_back(r.number, r.reason);
    EXPECT_EQ(got, c.refused) << c.name;
    // Each refusal is one skipped point, and keeps the point's own text.
    EXPECT_EQ(static_cast<long long>(refused.size()), c.skipped) << c.name;
    // The kept text must be valid JSON even for a point that is no object, such as the bare 7.
    for (const auto& r : refused) EXPECT_NO_THROW(Json::parse(r.line)) << c.name;
    const std::string line = skipped_line(c.payload.dump());
    // Compared as a whole, so a second log line would fail as well. The workout case expects one
    // line ending in "skipped 6 point(s)", and a case without refusals expects nothing at all.
    EXPECT_EQ(line, c.skipped ? "quendo: health parser skipped " + std::to_string(c.skipped) + " point(s)\n" : "")
        << c.name;
  }
}

// Stands in for a call to the native server: the arguments go straight to the handler and the
// database, config, clock and both strings are ignored. The sweep thus works on real files in the
// test folder without another process.
messages::NativeCall in_process() {
  return [](store::Db&, const Json&, const util::Clock&, const std::string&, const std::string&, const Json& args) {
    return mcp::native_server::handlers::sensor_files(args);
  };
}



// Runs three sweeps over one database, so each step depends on what the earlier ones stored and
// moved.
TEST_F(health_sweep, ReadsKavioFoldersOnceAndMovesEveryFile) {
  // The folder has to be called AutoExport and the primary one has to start with "Kavio ", or the
  // siblings would not be swept.
  const fs::path auto_export = dir_ / "AutoExport";
  cfg_["health"] = {{"spool_dir", (auto_export / "Kavio Health").string()}};
  // Kept in a variable because the same sample is exported again later, to show that a repeat adds
  // no row.
  const std::string steps = metrics({{{"name", "step_count"}, {"units", "count"},
                                      {"data", {{{"date", "2026-07-29 07:00:00 +0000"}, {"qty", 8000}}}}}})
                                .dump();
  // Placed one level down, to show that subfolders are read and that the relative path
  // day/export.json is kept under ingested.
  write(auto_export / "Kavio Health" / "day" / "export.json", steps);
  write(auto_export / "Kavio Sleep" / "sleep.json",
        metrics({{{"name", "sleep_analysis"},
                  {"data", {{{"sleepStart", "2026-07-28 23:00:00 +0000"}, {"sleepEnd", "2026-07-29 06:00:00 +0000"},
                             {"deep", 1.5}}}}}})
            .dump());
  // Holds a readable export, so only the missing "Kavio " prefix can keep it from being swept.
  write(auto_export / "Other Health" / "other.json", steps);
  write(auto_export / "Kavio Health" / "broken.json", "{oops");
  auto con = open();
  ::testing::internal::CaptureStderr();
  // One step row and one deep sleep row. The broken file adds nothing and does not stop the
  // others.
  EXPECT_EQ(sweep_health(con, cfg_, clock_, in_process()), 2);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The log names the file alone, without its folder.
  EXPECT_NE(err.find("quendo: health parse failed for broken.json: JSONDecodeError"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(auto_export / "Kavio Health" / "ingested" / "day" / "export.json"));
  EXPECT_TRUE(fs::exists(auto_export / "Kavio Sleep" / "ingested" / "sleep.json"));
  EXPECT_TRUE(fs::exists(auto_export / "Other Health" / "other.json"));
  // An unreadable export is not moved, so the next sweep meets it again.
  EXPECT_TRUE(fs::exists(auto_export / "Kavio Health" / "broken.json"));
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM health_samples WHERE source = 'hae'"), 2);
  // A finished sweep leaves two signs of life, a file in the primary folder and a row in the
  // database. Only their presence is checked, not the times in them.
  EXPECT_TRUE(fs::exists(auto_export / "Kavio Health" / ".heartbeat"));
  EXPECT_TRUE(con.scalar_text("SELECT last_ok FROM heartbeats WHERE connector = 'health'"));

  // The same export again: nothing new, still moved.
  write(auto_export / "Kavio Health" / "again.json", steps);
  ::testing::internal::CaptureStderr();
  // The return value counts new rows, not files: the sample is already stored, so it is 0 although
  // one file was handled.
  EXPECT_EQ(sweep_health(con, cfg_, clock_, in_process()), 0);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::exists(auto_export / "Kavio Health" / "ingested" / "again.json"));

  // Switched off: nothing is read.
  write(auto_export / "Kavio Health" / "later.json", steps);
  // A row with collect = 0 is what switches the source off.
  con.exec("INSERT INTO source_permissions (source, collect, derive, proactive) VALUES ('health', 0, 0, 0)");
  con.commit();
  EXPECT_EQ(sweep_health(con, cfg_, clock_, in_process()), 0);
  // This is the check that matters here. The export repeats a stored sample, so a sweep that did
  // read it would also return 0, but it would have moved the file.
  EXPECT_TRUE(fs::exists(auto_export / "Kavio Health" / "later.json"));
}

// Refused points are counted for the source with their reasons, kept in
// rejected/<file>.lines beside the export, and the export itself is done.
TEST_F(health_sweep, RefusedPointsAreCountedAndKeptWithTheirReasons) {
  // The only export folder in this test, so each count below comes from the two files written
  // next.
  const fs::path primary = dir_ / "AutoExport" / "Kavio Health";
  cfg_["health"] = {{"spool_dir", primary.string()}};
  // Three points in one block: the first is good, the second has no offset and the third has a
  // value that is no number. Their places 2 and 3 are expected back below.
  write(primary / "day" / "export.json",
        metrics({{{"name", "step_count"},
                  {"data",
                   {{{"date", "2026-07-29 07:00:00 +0000"}, {"qty", 8000}},
                    {{"date", "2026-07-29 08:00:00"}, {"qty", 10}},
                    {{"date", "2026-07-29 09:00:00 +0000"}, {"qty", "many"}}}}}})
            .dump());
  write(primary / "clean.json", metrics({{{"name", "step_count"},
                                          {"data", {{{"date", "2026-07-29 10:00:00 +0000"}, {"qty", 5}}}}}})
                                    .dump());
  auto con = open();
  ::testing::internal::CaptureStderr();
  // The good point of export.json and the single point of clean.json; refused points do not hold
  // back the rest of their file.
  EXPECT_EQ(sweep_health(con, cfg_, clock_, in_process()), 2);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("quendo: health parser skipped 2 point(s)"), std::string::npos) << err;
  // The reasons are totalled per file, as code=count pairs after the file name.
  EXPECT_NE(err.find("quendo: health points refused in export.json: bad_timestamp=1 bad_value=1"), std::string::npos)
      << err;
  // The rejected folder is made inside day, next to the export, while ingested sits at the top of
  // the primary folder and repeats day beneath it.
  const fs::path lines = primary / "day" / "rejected" / "export.json.lines";
  ASSERT_TRUE(fs::exists(lines));
  // The kept lines contain health data, so the file must be readable and writable by its owner
  // only. The mask limits the comparison to the nine ordinary permission bits.
  EXPECT_EQ(fs::status(lines).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(lines);
  std::vector<Json> rows;
  // The file holds one JSON object per line, so each line has to parse alone.
  for (std::string line; std::getline(in, line);) rows.push_back(Json::parse(line));
  // Stops the test here if the count is wrong, as the checks below index both rows.
  ASSERT_EQ(rows.size(), 2u);
  // The place in the export, not in this file: the first kept line is point 2.
  EXPECT_EQ(rows[0]["number"], 2);
  EXPECT_EQ(rows[0]["reason"], "bad_timestamp");
  // The line field is a string that itself contains JSON, hence the second parse to reach the
  // point's date.
  EXPECT_EQ(Json::parse(rows[0]["line"].get<std::string>())["date"], "2026-07-29 08:00:00");
  EXPECT_EQ(rows[1]["number"], 3);
  EXPECT_EQ(rows[1]["reason"], "bad_value");
  EXPECT_EQ(Json::parse(rows[1]["line"].get<std::string>())["qty"], "many");
  // A file without refusals must not leave an empty lines file behind.
  EXPECT_FALSE(fs::exists(primary / "rejected" / "clean.json.lines"));
  // An export with refused points counts as done and is moved, unlike one that cannot be parsed at
  // all.
  EXPECT_TRUE(fs::exists(primary / "ingested" / "day" / "export.json"));
  EXPECT_TRUE(fs::exists(primary / "ingested" / "clean.json"));
  // All refusal counts of the source share one JSON value under a single key. The dereference
  // needs the row to exist, so it relies on the sweep above.
  const auto counted = Json::parse(*con.scalar_text("SELECT value FROM sys_kv WHERE key = 'sense.refused.health'"));
  EXPECT_EQ(counted["total"], 2);
  EXPECT_EQ(counted["reasons"], (Json{{"bad_timestamp", 1}, {"bad_value", 1}}));
  // The last one in reading order, point 3.
  EXPECT_EQ(counted["last_reason"], "bad_value");

  // Switched off before the rows land: nothing is counted or kept.
  write(primary / "later.json", metrics({{{"name", "step_count"}, {"data", {{{"qty", 1}}}}}}).dump());
  con.exec("INSERT INTO source_permissions (source, collect, derive, proactive) VALUES ('health', 0, 0, 0)");
  con.commit();
  EXPECT_EQ(sweep_health(con, cfg_, clock_, in_process()), 0);
  EXPECT_FALSE(fs::exists(primary / "rejected" / "later.json.lines"));
  // The new export's only point has no date, so reading it would have raised the total above 2.
  EXPECT_EQ(Json::parse(*con.scalar_text("SELECT value FROM sys_kv WHERE key = 'sense.refused.health'"))["total"], 2);
}

}  // namespace
}  // namespace kavio::connectors::health
