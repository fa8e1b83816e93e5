/*
 * Checks the series reply against a fresh database copy, with Berlin as the configured zone. The
 * fixture's helpers insert rows, build reads them, and find picks one series out of the reply by
 * key. Expected times are written as the local clock reading and turned into seconds by wall_of.
 * Other tests call _hourly, _series and _parse directly, or the sensor_history functions behind
 * the sensor part of the reply.
 */
#include "state_views/state_series.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "graph/knowledge.hpp"
#include "state_views/sensor_history.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/testing.hpp"

namespace kavio::state_views::state_series {
namespace {

using Json = nlohmann::ordered_json;

// Dereferences the parse result without a check, so the literals passed in must be valid times.
util::Instant at(const char* t) { return *util::parse_iso_utc(t); }
// Takes a local clock reading written with a Z: 11:00 in Berlin is passed as "11:00:00Z", which is
// how points store it. The division brings the instant's microseconds down to seconds.
std::int64_t wall_of(const char* t) { return at(t).time_since_epoch().count() / 1000000; }

class Series : public ::testing::Test {
 protected:
  void SetUp() override { con = store::Db::open(store::testing::fresh_db_copy(dir.path())); }
  // Returns JSON null when the key is absent, so tests can assert that a series was left out.
  Json find(const Json& reply, const std::string& key) {
    for (const auto& s : reply["series"])
      if (s["key"] == key) return s;
    return nullptr;
  }
  // A null end is stored as SQL NULL, which makes a sample with no end time.
  void health(const std::string& metric, const char* start, const char* end, double value) {
    con.exec("INSERT INTO health_samples (metric, ts_start, ts_end, value, source, ingested_at) VALUES (?, ?, ?, ?, 'x', ?)",
             {metric, start, end ? store::Param(end) : store::Param(nullptr), value, start});
    con.commit();
  }
  // The extra text field "label" sits among the numbers on purpose: it must not turn into a
  // series, which the exact key list in the acoustic test confirms.
  void acoustic(const char* start, double rms, double peak) {
    con.exec("INSERT INTO sensor_measurements (pair_id, source_id, kind, ts_start, ts_end, received_at, values_json, "
             "configuration_json) VALUES ('p', 's', 'acoustic', ?, ?, ?, ?, '{}')",
             {start, start, start, Json{{"rms_dbfs", rms}, {"peak_dbfs", peak}, {"label", "x"}}.dump()});
    con.commit();
  }
  std::int64_t samples(const std::string& key) {
    return *con.scalar_int("SELECT COUNT(*) FROM state_samples WHERE state_key = ?", {key});
  }

  // Declared before con so that it is destroyed after it: members go in reverse order, and the
  // connection closes before its directory is removed.
  kavio::util::testing::TempDir dir;
  store::Db con;
  Json cfg = Json{{"timezone", "Europe/Berlin"}};
};

// The test writes to state_estimates alone and counts what appears in state_samples, both for
// writes through graph::put and for plain SQL.
TEST_F(Series, StateEstimateWritesAppendSamplesOnlyWhenTheValueChanges) {
  graph::put(con, "state_estimates",
             Json{{"state_key", "strain"}, {"value", 0.2}, {"confidence", 0.5}, {"updated_at", "2026-03-01T09:00:00Z"}});
  con.commit();
  EXPECT_EQ(samples("strain"), 1);
  // The same value rewritten, through the adapter and through plain SQL: nothing new.
  graph::put(con, "state_estimates",
             Json{{"state_key", "strain"}, {"value", 0.2}, {"confidence", 0.6}, {"updated_at", "2026-03-01T09:05:00Z"}});
  con.exec("UPDATE state_estimates SET confidence = 0.7 WHERE state_key = 'strain'");
  con.commit();
  EXPECT_EQ(samples("strain"), 1);
  con.exec("UPDATE state_estimates SET value = 0.8, updated_at = '2026-03-01T10:00:00Z' WHERE state_key = 'strain'");
  con.exec("INSERT INTO state_estimates(state_key, value, confidence, updated_at) VALUES ('drift', 0.1, 0.5, "
           "'2026-03-01T10:00:00Z')");
  con.commit();
  EXPECT_EQ(samples("strain"), 2);
  EXPECT_EQ(samples("drift"), 1);
  // Each sample must carry the updated_at of the write that changed the value, so the 09:05
  // rewrite leaves no trace.
  EXPECT_EQ(*con.scalar_text("SELECT group_concat(value || '@' || ts, ' ') FROM state_samples WHERE state_key = 'strain'"),
            "0.2@2026-03-01T09:00:00Z 0.8@2026-03-01T10:00:00Z");

  const Json s = find(build(con, cfg, nullptr), "state:strain");
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["label"], "Strain");
  EXPECT_EQ(s["group"], "Kavio reads");
  ASSERT_EQ(s["points"].size(), 2u);
  // 10:00Z in March is 11:00 in Berlin, one hour ahead of UTC.
  EXPECT_EQ(s["points"][1]["t"], wall_of("2026-03-01T11:00:00Z"));
  EXPECT_EQ(s["points"][1]["v"], 0.8);
}

TEST_F(Series, FreshProfileAnswersNoSeriesAndNowFromTheClock) {
  const Json empty = build(con, cfg, nullptr);
  EXPECT_EQ(empty["series"], Json::array());
  EXPECT_EQ(empty["groups"], Json({"Body", "Activity", "Sound", "Load", "Kavio reads"}));
  EXPECT_EQ(empty["timezone"], "Europe/Berlin");
  // Without a clock and without points there is no latest time, so `now` stays at its starting
  // value.
  EXPECT_EQ(empty["now"], 0);
  EXPECT_EQ(empty["sources"].size(), 5u);
  EXPECT_EQ(empty["sources"][4]["enabled"], false);
  EXPECT_EQ(empty["sources"][0]["enabled"], true);
  EXPECT_EQ(empty["sources"][0]["observed_label"], "none yet");
  util::FixedClock clock{at("2026-07-29T09:00:00Z")};
  // In July Berlin is two hours ahead, so 09:00Z reads 11:00.
  EXPECT_EQ(build(con, cfg, &clock)["now"], wall_of("2026-07-29T11:00:00Z"));
}

TEST_F(Series, HealthBucketsFollowTheLocalWallClock) {
  // Both step samples fall in the UTC hour from 23:00Z on 1 March, which is 00:00 on 2 March in
  // Berlin. They give one point of 100 + 20 = 120 on the later date.
  health("steps", "2026-03-01T23:30:00Z", "2026-03-01T23:40:00Z", 100);
  health("steps", "2026-03-01T23:50:00Z", nullptr, 20);
  health("heart_rate", "2026-03-02T09:10:00Z", nullptr, 60);
  health("heart_rate", "2026-03-02T09:50:00Z", nullptr, 70);
  // Not a metric listed in HEALTH, so it must not appear although it is stored.
  health("step_count", "2026-03-02T09:50:00Z", nullptr, 70);
  health("sleep_asleep", "2026-03-01T22:00:00Z", "2026-03-02T06:00:00Z", 1);   // 23:00-07:00 local
  health("sleep_asleep", "2026-03-02T07:00:00Z", "2026-03-02T06:00:00Z", 1);   // ends before it starts
  // Passes the text comparison with EARLIEST, but strftime gives NULL for it. If it were counted,
  // the steps series would have a second point.
  health("steps", "garbage", nullptr, 5);
  const Json reply = build(con, cfg, nullptr);
  const Json steps = find(reply, "health:steps");
  ASSERT_TRUE(steps.is_object());
  EXPECT_EQ(steps["fill"], "zero");
  EXPECT_EQ(steps["points"], Json::parse(R"([{"t": )" + std::to_string(wall_of("2026-03-02T00:00:00Z")) + R"(, "v": 120.0}])"));
  const Json hr = find(reply, "health:heart_rate");
  EXPECT_EQ(hr["fill"], "gap");
  EXPECT_EQ(hr["points"], Json::parse(R"([{"t": )" + std::to_string(wall_of("2026-03-02T10:00:00Z")) + R"(, "v": 65.0}])"));
  EXPECT_TRUE(find(reply, "health:step_count").is_null());
  const Json sleep = find(reply, "health:sleep_asleep");
  // The value is 8.0, the hours from 22:00Z to 06:00Z, and not the stored 1. It sits at midnight
  // of 2 March, the local date on which the sleep ends.
  EXPECT_EQ(sleep["points"], Json::parse(R"([{"t": )" + std::to_string(wall_of("2026-03-02T00:00:00Z")) + R"(, "v": 8.0}])"));
  EXPECT_EQ(reply["series"][0]["group"], "Body");
}

TEST_F(Series, AutumnClockChangeKeepsTheTwoUtcHoursApart) {
  // 2026-10-25: 00:00 and 01:00 UTC both read 02:00 wall time in Berlin.
  health("steps", "2026-10-25T00:10:00Z", nullptr, 5);
  health("steps", "2026-10-25T01:10:00Z", nullptr, 7);
  const Json pts = find(build(con, cfg, nullptr), "health:steps")["points"];
  // Two points, not one of 12: grouping happens on UTC hours, before wall time is applied.
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_EQ(pts[0]["t"], wall_of("2026-10-25T02:00:00Z"));
  EXPECT_EQ(pts[1]["t"], wall_of("2026-10-25T02:00:01Z"));
  EXPECT_EQ(pts[1]["v"], 7.0);
}

TEST(Hourly, KindsAndTheRepeatedWallHour) {
  const std::vector<std::pair<util::Instant, double>> rows{
      {at("2026-10-25T00:10:00Z"), 2}, {at("2026-10-25T00:50:00Z"), 4}, {at("2026-10-25T01:05:00Z"), 9}};
  // The first two rows share the UTC hour 00:00Z, so its mean is (2 + 4) / 2 = 3. The third is
  // alone in the next hour and keeps 9.
  const auto mean = _hourly(rows, "mean", "Europe/Berlin");
  ASSERT_EQ(mean.size(), 2u);
  EXPECT_EQ(mean[0], std::make_pair(wall_of("2026-10-25T02:00:00Z"), 3.0));
  // Both UTC hours read 02:00 on the wall; _series then keeps them one second apart.
  EXPECT_EQ(mean[1], std::make_pair(wall_of("2026-10-25T02:00:00Z"), 9.0));
  EXPECT_EQ(_hourly(rows, "count", "Europe/Berlin")[0].second, 2.0);
  EXPECT_EQ(_hourly(rows, "sum", "Europe/Berlin")[0].second, 6.0);
  const Json s = _series("k", "l", "u", "Body", "measured", mean, "gap");
  EXPECT_EQ(s["points"][1]["t"], wall_of("2026-10-25T02:00:01Z"));
  // Equal times sort by value, so -1e300 keeps t = 1 and the other moves to 2. The huge value lies
  // beyond 2^53 and passes unrounded, while 0.0005 rounds up to 0.001.
  EXPECT_EQ(_series("k", "l", "u", "Body", "measured", {{1, -1e300}, {1, 0.0005}}, "gap")["points"],
            Json::parse(R"([{"t": 1, "v": -1e300}, {"t": 2, "v": 0.001}])"));
  EXPECT_EQ(_parse("2026-10-25T01:05:00"), at("2026-10-25T01:05:00Z"));
  EXPECT_FALSE(_parse("yesterday").has_value());
}

TEST_F(Series, ActivityCountsAndFeatureDays) {
  // One row for each side of the filters: sent, received directly, received in bulk, received in a
  // group. Just the second counts as received, so each activity series shows 1.
  con.exec("INSERT INTO messages (source, source_record_id, chat_id, ts, is_from_me, conversation_kind, is_bulk) VALUES "
           "('mail', '1', 'c', '2026-03-02T09:10:00Z', 1, 'direct', 0), "
           "('mail', '2', 'c', '2026-03-02T09:20:00Z', 0, 'direct', 0), "
           "('mail', '3', 'c', '2026-03-02T09:30:00Z', 0, 'direct', 1), "
           "('mail', '4', 'g', '2026-03-02T09:40:00Z', 0, 'group', 0)");
  // movement_volume has two windows on one day, and "24h" sorts before "7d" as text, so 3 is
  // expected and not 9. "bad-day" has the wrong length for a date, which leaves admin_backlog
  // without points; gym_sessions is not listed in FEATURES.
  con.exec("INSERT INTO feature_history (name, day, \"window\", value, computed_at) VALUES "
           "('movement_volume', '2026-03-02', '24h', 3, 'x'), ('movement_volume', '2026-03-02', '7d', 9, 'x'), "
           "('admin_backlog', 'bad-day', '24h', 1, 'x'), ('gym_sessions', '2026-03-02', '24h', 1, 'x')");
  con.commit();
  const Json reply = build(con, cfg, nullptr);
  EXPECT_EQ(find(reply, "activity:messages_sent")["points"][0]["v"], 1.0);
  EXPECT_EQ(find(reply, "activity:messages_received")["points"][0]["v"], 1.0);
  const Json move = find(reply, "feature:movement_volume");
  EXPECT_EQ(move["group"], "Body");
  EXPECT_EQ(move["points"], Json::parse(R"([{"t": )" + std::to_string(wall_of("2026-03-02T00:00:00Z")) + R"(, "v": 3.0}])"));
  EXPECT_TRUE(find(reply, "feature:admin_backlog").is_null());
  EXPECT_TRUE(find(reply, "feature:gym_sessions").is_null());
}

TEST_F(Series, AcousticBucketsTakePeakMaximumAndMeanLevel) {
  // The first two samples share a 10-second bucket: the peak keeps the larger of -20 and -10,
  // while the level averages -30 and -40 to -35.
  acoustic("2026-03-02T09:00:01Z", -30, -20);
  acoustic("2026-03-02T09:00:05Z", -40, -10);
  acoustic("2026-03-02T10:00:00Z", -35, -15);   // a 1-hour span: 10-second buckets
  const Json reply = build(con, cfg, nullptr);
  const Json peak = find(reply, "sensor:acoustic:peak_dbfs");
  ASSERT_TRUE(peak.is_object());
  EXPECT_EQ(peak["step"], 10);
  EXPECT_EQ(peak["points"][0]["v"], -10.0);
  EXPECT_EQ(peak["note"], "");
  const Json rms = find(reply, "sensor:acoustic:rms_dbfs");
  EXPECT_EQ(rms["points"][0]["v"], -35.0);
  EXPECT_EQ(rms["note"], "Digital level, not calibrated sound pressure. No audio saved.");
  EXPECT_TRUE(find(reply, "sensor:acoustic:variation_db").is_null());
  // Sound sorts by the metric order, not by label.
  std::vector<std::string> keys;
  for (const auto& s : reply["series"]) keys.push_back(s["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"sensor:acoustic:rms_dbfs", "sensor:acoustic:peak_dbfs"}));
  // The latest sample, 10:00Z, shown in Berlin time.
  EXPECT_EQ(reply["sources"][3]["observed_label"], "02 Mar 11:00:00 CET");
}

TEST_F(Series, StatusKeepsTheTwentyLatestCaptureEventsAndTheGrants) {
  // Writes 25 events one minute apart from 09:00Z. With 20 kept, newest first, the list starts at
  // 09:24 and the five oldest drop out.
  con.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 24) "
           "INSERT INTO sensor_capture_events (pair_id, source_id, sensor, ts, state, received_at) "
           "SELECT 'p', 's', 'microphone', strftime('%Y-%m-%dT%H:%M:%SZ', 1785315600 + i * 60, 'unixepoch'), 'on', 'x' FROM n");
  // Both grants are the reverse of what a fresh profile reports for these two sources, so the
  // stored rows must be what decides.
  con.exec("INSERT INTO source_permissions (source, collect) VALUES ('device', 1), ('health', 0)");
  con.commit();
  const Json st = sensor_history::status(con, "Europe/London");
  ASSERT_EQ(st["capture_events"].size(), 20u);
  EXPECT_EQ(st["capture_events"][0]["ts"], "2026-07-29T09:24:00Z");
  EXPECT_EQ(st["capture_events"][0]["label"], "29 Jul 10:24:00 BST");
  EXPECT_EQ(st["sources"][0]["enabled"], false);
  EXPECT_EQ(st["sources"][4]["enabled"], true);
  EXPECT_EQ(st["sources"][4]["received_label"], "none yet");
}

TEST(SensorStep, SpansChooseTheirBucket) {
  struct Case {
    // The pair around 30000 marks the edge: 30000 s in 10-second buckets is exactly 3000 buckets,
    // and 30010 s is one more, so the step grows to 60. The last case would need 20000 daily
    // buckets and still stays at a day.
    long long span, step;
  } cases[] = {{7200, 10}, {7 * 86400, 300}, {30000, 10}, {30010, 60}, {400 * 86400LL, 86400}, {20000LL * 86400, 86400}};
  for (const auto& c : cases) EXPECT_EQ(sensor_history::step_for_span(c.span), c.step) << c.span;
}

TEST_F(Series, MacSamplesUseHourlyBucketsPastThreeThousandRows) {
  // 5000 rows at 30-second spacing, with idle_seconds alternating 0 and 1. The first hour holds
  // 120 of them, half of each, so its mean is 0.5. screen_locked is NULL throughout and must give
  // no series.
  con.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999) "
           "INSERT INTO device_samples (ts, idle_seconds, screen_locked) "
           "SELECT strftime('%Y-%m-%dT%H:%M:%SZ', '2026-03-01T00:00:00Z', '+' || (i * 30) || ' seconds'), i % 2, NULL FROM n");
  con.commit();
  const Json reply = build(con, cfg, nullptr);
  const Json idle = find(reply, "device:idle_seconds");
  EXPECT_EQ(idle["step"], 3600);
  EXPECT_EQ(idle["points"][0]["v"], 0.5);
  EXPECT_TRUE(find(reply, "device:screen_locked").is_null());
}

}  // namespace
}  // namespace kavio::state_views::state_series
