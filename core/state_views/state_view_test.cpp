/*
 * Checks the State snapshot against a temporary database and a clock that stands still, so ages,
 * stamps and fractions can be compared exactly. The fixture supplies the database and helpers that
 * insert health rows and pick one channel out of a full build(). The tests built on it insert
 * rows, commit and read the result back. A last test without a database feeds the text helpers
 * directly.
 */
#include "state_views/state_view.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/testing.hpp"

namespace kavio::state_views::state_view {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::minutes;

// Members are destroyed in reverse order, so con goes before dir, the directory its file lies in;
// dir has to stay declared first.
class StateView : public ::testing::Test {
 protected:
  void SetUp() override { con = store::Db::open(store::testing::fresh_db_copy(dir.path())); }
  // A negative argument gives a time in the future, which the clock mismatch case uses.
  std::string ago(minutes m) { return util::iso_utc(clock.now() - m); }
  // Runs the whole build() on each call, so it reflects rows changed since the last one. An id
  // that is not found gives JSON null.
  Json channel(const std::string& id) {
    const Json v = build(con, cfg, clock);
    for (const auto& c : v["channels"])
      if (c["id"] == id) return c;
    return nullptr;
  }
  // The end time is also written as the time of receipt, and the row is committed at once.
  void health(const std::string& metric, const std::string& start, const std::string& end, double value,
              const std::string& unit) {
    con.exec("INSERT INTO health_samples (metric, ts_start, ts_end, value, unit, source, ingested_at) "
             "VALUES (?, ?, ?, ?, ?, 'x', ?)",
             {metric, start, end, value, unit, end});
    con.commit();
  }

  kavio::util::testing::TempDir dir;
  store::Db con;
  Json cfg = Json{{"timezone", "Europe/London"}};
  // In November London is on GMT, so the expected labels show the same hour as the UTC text.
  util::FixedClock clock{*util::parse_iso_utc("2026-11-05T14:03:22Z")};
};

// An empty profile has no permission rows, which leaves the two Mac channels off and the others on
// but without a reading.
TEST_F(StateView, FreshProfileMacOffAndTheFixedParts) {
  const Json v = build(con, cfg, clock);
  EXPECT_EQ(v["as_of"], "2026-11-05T14:03:22Z");
  EXPECT_EQ(v["as_of_label"], "14:03:22 GMT");
  ASSERT_EQ(v["channels"].size(), 10u);
  for (int i : {0, 1}) {
    const Json& mac = v["channels"][i];
    EXPECT_EQ(mac["status"], "off");
    EXPECT_EQ(mac["value"], "Collection off");
    EXPECT_EQ(mac["connection_label"], "Collection off");
    EXPECT_EQ(mac["connection_error"], false);
    EXPECT_TRUE(mac["observed_at"].is_null());
    EXPECT_TRUE(mac["history"].is_null());
  }
  // Index 2 is phone_motion, the first channel that collects by default. Its lifetime of 900
  // seconds gives the 15 minutes in the rule text.
  EXPECT_EQ(v["channels"][2]["status"], "unknown");
  EXPECT_EQ(v["channels"][2]["value"], "Unknown");
  EXPECT_EQ(v["channels"][2]["age"], "No reading");
  EXPECT_EQ(v["channels"][2]["freshness_rule"], "Current-state window: 15 minutes from measurement.");
  EXPECT_EQ(v["interruptions_enabled"], false);
  ASSERT_EQ(v["fields"].size(), 7u);
  std::vector<std::string> labels;
  for (const auto& f : v["fields"]) labels.push_back(f["label"]);
  // This order comes from the situation itself; the label map, sorted by predicate, would give
  // another one.
  EXPECT_EQ(labels, (std::vector<std::string>{"Availability", "Activity", "Task phase", "Setting", "Movement",
                                              "Privacy", "Until next constraint"}));
  EXPECT_EQ(v["catalogue"].size(), 15u);
  EXPECT_EQ(v["recent_count"], 0);
  EXPECT_TRUE(v["awareness"].is_object());
}

// Covers the unit shown against the unit stored, the age taken from the end of an interval, and
// the two filters on history points.
TEST_F(StateView, HealthSamplesAreHistoricalAndCarryTheirHistory) {
  health("steps", ago(minutes(60)), ago(minutes(50)), 1234.0, "count");
  const std::string week = util::iso_utc(clock.now() - std::chrono::hours(24 * 7));
  // The window of the newest heart rate runs from eight to seven days ago. This sample lies one
  // hour before it; the next lies inside it but has the unit "count" instead of "bpm".
  health("heart_rate", util::iso_utc(clock.now() - std::chrono::hours(24 * 8 + 1)), util::iso_utc(clock.now() - std::chrono::hours(24 * 8 + 1)), 60, "bpm");
  health("heart_rate", util::iso_utc(clock.now() - std::chrono::hours(24 * 7) - minutes(30)), util::iso_utc(clock.now() - std::chrono::hours(24 * 7) - minutes(30)), 61, "count");
  health("heart_rate", week, week, 58, "bpm");
  // A negative count is no valid reading, so the channel must end up unknown and without history,
  // although the row itself is only ten minutes old.
  health("flights_climbed", ago(minutes(20)), ago(minutes(10)), -2, "count");
  const Json steps = channel("steps");
  EXPECT_EQ(steps["value"], "1,234 steps");
  EXPECT_EQ(steps["status"], "historical");
  EXPECT_EQ(steps["status_label"], "Historical sample");
  EXPECT_EQ(steps["age"], "50 min ago");
  EXPECT_EQ(steps["unit"], "count");
  EXPECT_EQ(steps["interval_label"], "05 Nov · 13:03:22 GMT → 05 Nov · 13:13:22 GMT");
  const Json hr = channel("heart_rate");
  EXPECT_EQ(hr["value"], "58 bpm");
  EXPECT_EQ(hr["status"], "historical");
  EXPECT_EQ(hr["age"], "7 d ago");
  EXPECT_EQ(hr["evidence_ref"], "heart_rate:" + week);
  ASSERT_TRUE(hr["history"].is_object());
  EXPECT_EQ(hr["history"]["caption"], "Recorded samples");
  // The sample in another unit and the one outside the 24-hour window are left out.
  ASSERT_EQ(hr["history"]["points"].size(), 1u);
  // The only point left is the reading itself, which sits at the right edge of its own window.
  EXPECT_EQ(hr["history"]["points"][0]["x"], 1.0);
  EXPECT_EQ(hr["history"]["points"][0]["value"], 58.0);
  const Json stairs = channel("flights_climbed");
  EXPECT_EQ(stairs["value"], "Unknown");
  EXPECT_EQ(stairs["status"], "unknown");
  EXPECT_TRUE(stairs["history"].is_null());
}

TEST_F(StateView, PhoneLocationAndClockMismatch) {
  // "driving" is 960 seconds old, just past the 900 of its channel. "flying" lies within the
  // two-hour window, so only the check of motion classes can remove it. The app_open event is five
  // minutes ahead of the clock.
  con.exec("INSERT INTO phone_events (ts, event, detail, ingested_at) VALUES (?, 'motion', 'driving', ?), "
           "(?, 'motion', 'flying', ?), (?, 'app_open', '', ?)",
           {ago(minutes(16)), ago(minutes(16)), ago(minutes(40)), ago(minutes(40)), ago(minutes(-5)), ago(minutes(0))});
  // Latitude 91 is out of range: the ping still counts as recent, but must not yield a position.
  con.exec("INSERT INTO location_pings (ts, lat, lon, acc, ingested_at) VALUES (?, 91, 10, 5, ?)",
           {ago(minutes(1)), ago(minutes(1))});
  con.exec("INSERT INTO heartbeats (connector, last_ok, last_error) VALUES ('phone', ?, 'timeout')", {ago(minutes(2))});
  con.commit();
  const Json motion = channel("phone_motion");
  EXPECT_EQ(motion["status"], "stale");
  EXPECT_EQ(motion["value"], "Driving");
  // 1 - 960 / 900 is below zero, so this also checks the lower bound of the fraction.
  EXPECT_EQ(motion["freshness_fraction"], 0.0);
  EXPECT_EQ(motion["connection_label"], "05 Nov · 14:01:22 GMT");
  EXPECT_EQ(motion["connection_error"], true);
  ASSERT_TRUE(motion["history"].is_object());
  EXPECT_EQ(motion["history"]["caption"], "Recorded changes");
  EXPECT_EQ(motion["history"]["points"].size(), 1u);   // "flying" is no motion class
  const Json app = channel("phone_activity");
  EXPECT_EQ(app["age"], "Clock mismatch");
  EXPECT_EQ(app["status"], "unknown");
  EXPECT_EQ(app["value"], "Unknown");
  const Json place = channel("location");
  EXPECT_EQ(place["status"], "recent");
  EXPECT_FALSE(place.contains("position"));
  // With a valid latitude the same ping now gives a position, longitude first.
  con.exec("UPDATE location_pings SET lat = 51.5");
  con.commit();
  EXPECT_EQ(channel("location")["position"], Json::parse(R"({"coordinates": [10.0, 51.5], "accuracy": 5})"));
}

// Both Mac channels share one stored object and one time, so the difference between them comes
// from the field alone: true is a reading, null is not.
TEST_F(StateView, MacSampleWithCollectionOn) {
  con.exec("INSERT INTO source_permissions (source, collect) VALUES ('device', 1)");
  con.exec("INSERT OR REPLACE INTO sys_kv (key, value) VALUES ('device.current', ?)",
           {Json{{"observed_at", util::iso_utc(clock.now() - std::chrono::seconds(90))}, {"active", true}, {"screen_locked", nullptr}}.dump()});
  con.commit();
  const Json v = build(con, cfg, clock);
  EXPECT_EQ(v["channels"][0]["value"], "Active");
  EXPECT_EQ(v["channels"][0]["status"], "recent");
  // 90 of 120 seconds have passed, and 0.25 is exact in binary, so plain equality is enough.
  EXPECT_EQ(v["channels"][0]["freshness_fraction"], 0.25);
  // Collection is on but no heartbeat row exists, which must read differently from "Collection
  // off".
  EXPECT_EQ(v["channels"][0]["connection_label"], "Not received");
  EXPECT_EQ(v["channels"][1]["value"], "Unknown");
  EXPECT_EQ(v["recent_count"], 1);
  // Valid JSON that is not an object has to count as no reading instead of raising an error.
  con.exec("UPDATE sys_kv SET value = '[1]' WHERE key = 'device.current'");
  con.commit();
  EXPECT_EQ(channel("mac_activity")["status"], "unknown");
}

TEST(StateViewText, NumbersAgesAndStamps) {
  struct N {
    Json v;
    const char* unit;
    const char* want;
  } numbers[] = {{1234.0, "steps", "1,234 steps"}, {62.5, "bpm", "62.5 bpm"}, {1234567.25, "", "1,234,567.2"},
                 {0.05, "", "0.1"},             {-1, "bpm", "Unknown"},    {true, "", "Unknown"},
                 {"58", "bpm", "Unknown"},      {999.96, "m", "1,000 m"},    {1e300, "", ""}};
  // An empty want marks 1e300, whose digits are not spelled out here; its length is checked below
  // as 301 digits and 100 commas.
  for (const auto& n : numbers)
    if (*n.want) { EXPECT_EQ(_number(n.v, n.unit), n.want) << n.v.dump(); }
  // The largest numbers keep every digit.
  EXPECT_EQ(_number(1e300, "").size(), 301u + 100u);
  struct A {
    std::optional<double> s;
    const char* want;
  } ages[] = {{std::nullopt, "No reading"}, {-1, "Clock mismatch"}, {59.9, "Just now"},
              {60, "1 min ago"},            {3599, "59 min ago"},   {7200, "2 h ago"}, {86400 * 3 + 5, "3 d ago"}};
  // The ages sit on or next to the limits between units, where a wrong comparison or rounding
  // instead of truncation would show.
  for (const auto& a : ages) EXPECT_EQ(_ago(a.s), a.want);
  // In July London is one hour ahead of UTC, so this checks the offset and the abbreviation
  // together. The same time without a zone must be refused, not read as UTC or local time.
  EXPECT_EQ(_stamp("2026-07-29T09:00:00Z", "Europe/London"), "29 Jul · 10:00:00 BST");
  EXPECT_EQ(_stamp("2026-07-29T09:00:00", "Europe/London"), "Not received");
  EXPECT_EQ(_stamp(std::nullopt, "Europe/London"), "Not received");
}

}  // namespace
}  // namespace kavio::state_views::state_view
