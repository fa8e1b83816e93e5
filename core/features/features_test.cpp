/*
 * Exercises the feature layer and what is built on it (composite states, interruptibility, product
 * and situation rows, awareness windows) against a database copy in a temporary directory. Tests
 * insert source rows through the fixture's helpers, call the compute functions with a hand-moved
 * clock and read the tables back. Rows feed forward: features lead to states, and states to the
 * situation refresh, so the calls inside a test must keep that order. Expected values are small
 * enough to work out by hand from the inserted rows.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>

#include "features/awareness.hpp"
#include "features/features.hpp"
#include "features/interruptibility.hpp"
#include "features/product_states.hpp"
#include "features/situation_runtime.hpp"
#include "features/states.hpp"
#include "graph/commands.hpp"
#include "graph/knowledge.hpp"
#include "scheduler/foreground_lease.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/errors.hpp"

namespace kavio::features {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Dereferences the parse result without a check, so the literal has to be a valid UTC time.
util::Instant at(const char* t) { return *util::parse_iso_utc(t); }
std::string iso(util::Instant t) { return util::iso_utc(t); }
// Brings results to four decimals so they can be compared with short literals.
double epistemic_round(double v) { return context::epistemic::round_to(v, 4); }

// Each test gets its own directory, database copy and clock, so rows and clock moves in one test
// cannot reach another.
class Owner : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = store::testing::make_temp_dir("kavio-features");
    con = store::Db::open(store::testing::fresh_db_copy(dir_));
  }
  void TearDown() override {
    // Closed before the directory is removed, so the database file is not deleted under an open
    // connection.
    con.close();
    std::filesystem::remove_all(dir_);
  }
  // A missing end is stored as NULL, and ingestion defaults to the start time. Tests about
  // freshness must pass `ingested` themselves, because a sample can cover now and still have
  // arrived too long ago. Nothing is committed here.
  void sample(const std::string& metric, util::Instant start, double value,
              std::optional<util::Instant> end = std::nullopt, std::optional<util::Instant> ingested = std::nullopt) {
    con.exec("INSERT INTO health_samples (metric, ts_start, ts_end, value, source, ingested_at) VALUES (?, ?, ?, ?, 'export', ?)",
             {metric, iso(start), end ? store::Param(iso(*end)) : store::Param(nullptr), value,
              iso(ingested.value_or(start))});
  }
  // Writes a feature row directly, so a state test can choose both the value and its age without
  // building the samples behind it.
  void feature(const std::string& name, const std::string& window, double value, util::Instant computed) {
    con.exec("INSERT OR REPLACE INTO features (name, \"window\", value, computed_at) VALUES (?, ?, ?, ?)",
             {name, window, value, iso(computed)});
  }
  std::optional<store::Row> state(const std::string& key) {
    return con.query_one("SELECT * FROM state_estimates WHERE state_key = ?", {key});
  }
  // Reads through read_feature, the same function that goal_list is given below, and is empty once
  // a feature has been retired.
  std::optional<double> current(const std::string& name, const std::string& window) {
    return read_feature(con, name, window);
  }
  // Ingestion defaults to two hours before the start. The returned id lets a test match the
  // event's source_ref or delete the event later.
  std::int64_t event(util::Instant start, util::Instant end, std::optional<util::Instant> ingested = std::nullopt) {
    con.exec("INSERT INTO events (ts, ts_end, source, payload, ingested_at) VALUES (?, ?, 'calendar', '{}', ?)",
             {iso(start), iso(end), iso(ingested.value_or(start - hours(2)))});
    return con.last_insert_rowid();
  }
  // Goals are marked done, not deleted, so their ids stay taken while compute_states no longer
  // counts them.
  void retire_goals() {
    for (const auto& r : con.query("SELECT id FROM goals WHERE status = 'active'"))
      graph::update(con, "goals", r.get_int("id"), Json{{"status", "done"}});
    con.commit();
  }
  // The metric is written as feature:window:op:target. A failed ASSERT here leaves only this
  // helper, not the test that called it.
  void goal(const std::string& metric) {
    std::ostringstream out, err;
    ASSERT_EQ(graph::goal_add(con, clock, "Move more", "health", "medium", {metric}, out, err), 0) << err.str();
  }

  std::filesystem::path dir_;
  store::Db con;
  // 12:00 local in Oslo (summer time, +02:00).
  util::FixedClock clock{at("2026-06-15T10:00:00Z")};
  Json cfg = Json{{"timezone", "Europe/Oslo"}};
};

// ---- the feature layer ----

TEST_F(Owner, AMonthOfSleepAndTodaysStepsGiveTheFeaturesAndStates) {
  // The night ending on local day d holds one sample at 23:00 local on d - 1.
  const auto today = local_date(clock.now(), "Europe/Oslo");
  // i = 0 is 23:00 yesterday, which lies in the night ending today. The seven newest nights get
  // 7.0 hours and the other 23 get 7.5.
  for (int i = 0; i < 30; ++i) {
    const auto d = std::chrono::year_month_day{std::chrono::sys_days{today} - std::chrono::days{i + 1}};
    sample("sleep_asleep", local_to_utc(d, hours(23), "Europe/Oslo"), i < 7 ? 7.0 : 7.5);
  }
  // 08:00Z is 10:00 in Oslo, so the steps belong to today.
  sample("step_count", at("2026-06-15T08:00:00Z"), 4000);
  goal("movement_volume:24h:>=:10000");

  // Six feature rows (sleep_hours, sleep_debt, two movement_volume windows, admin_backlog,
  // promise_pressure) and three states (strain, overload_risk, drift) make 9.
  EXPECT_EQ(compute_features(con, cfg, clock) + compute_states(con, cfg, clock), 9);
  EXPECT_EQ(current("sleep_hours", "24h"), 7.0);
  // The median of the 30 nights is 7.5 and the mean of the last seven is 7.0, so the debt is 0.5 *
  // 7.
  EXPECT_EQ(current("sleep_debt", "7d"), 3.5);
  EXPECT_EQ(current("movement_volume", "24h"), 4000.0);
  // Only today holds steps, and days without samples are left out of the mean, so the weekly
  // figure equals today's.
  EXPECT_EQ(current("movement_volume", "7d"), 4000.0);
  EXPECT_EQ(current("admin_backlog", "24h"), 0.0);
  EXPECT_EQ(current("promise_pressure", "24h"), 0.0);
  for (const char* none : {"hrv_trend", "gym_sessions", "doomscroll_opens", "calendar_density"})
    EXPECT_FALSE(con.query_one("SELECT 1 FROM features WHERE name = ?", {none})) << none;

  auto strain = state("strain");
  ASSERT_TRUE(strain);
  // Only sleep_debt is present: 3.5 on a scale of 0 to 7 gives 0.5. The two absent inputs lower
  // the confidence to 1/3 and leave the value alone.
  EXPECT_DOUBLE_EQ(strain->get_double("value"), 0.5);
  EXPECT_NEAR(strain->get_double("confidence"), 1.0 / 3, 1e-12);
  EXPECT_EQ(strain->get_text("evidence_refs"), "[\"sleep_debt:7d\"]");
  EXPECT_EQ(state("overload_risk")->get_double("value"), 0.0);
  EXPECT_EQ(state("overload_risk")->get_text("evidence_refs"), "[\"promise_pressure:24h\"]");
  // The goal wants 10000 steps and 4000 are there, so the shortfall is 6000 / 10000. Its one
  // metric could be read, hence full confidence.
  EXPECT_DOUBLE_EQ(state("drift")->get_double("value"), 0.6);
  EXPECT_EQ(state("drift")->get_double("confidence"), 1.0);
  EXPECT_EQ(state("drift")->get_text("evidence_refs"), "[\"goal:1:movement_volume\"]");

  std::ostringstream listing;
  graph::goal_list(con, listing, read_feature);
  EXPECT_NE(listing.str().find("movement_volume:24h>=10000 (now=4000.00)"), std::string::npos) << listing.str();

  // A second run the same day keeps one history row per feature and window.
  clock.advance({.hours = 1});
  // An hour later it is still the same local day, so the six history rows are replaced, not
  // doubled, and carry the new computed_at.
  EXPECT_EQ(compute_features(con, cfg, clock), 6);
  EXPECT_EQ(con.scalar_int("SELECT count(*) FROM feature_history"), 6);
  EXPECT_EQ(con.scalar_text("SELECT computed_at FROM feature_history WHERE name = 'sleep_hours'"),
            "2026-06-15T11:00:00Z");

  // Without sleep samples the next day retires sleep_hours and strain; history stays.
  con.exec("DELETE FROM health_samples WHERE metric = 'sleep_asleep'");
  con.commit();
  // With the samples gone the 48-hour check fails and the sleep features retire. Strain then has
  // no input left, so its row goes as well.
  clock.advance({.days = 1});
  compute_features(con, cfg, clock);
  compute_states(con, cfg, clock);
  EXPECT_FALSE(current("sleep_hours", "24h"));
  EXPECT_FALSE(state("strain"));
  EXPECT_EQ(con.scalar_int("SELECT count(*) FROM feature_history WHERE name = 'sleep_hours'"), 1);
}

// Checks that a malformed goal metric aborts compute_states as a whole, leaving even the unrelated
// strain row as it was.
TEST_F(Owner, ABadGoalMetricFailsTheRunAndKeepsTheRows) {
  feature("sleep_debt", "7d", 3.5, clock.now());
  con.commit();
  ASSERT_EQ(compute_states(con, cfg, clock), 1);
  const auto before = state("strain")->get_text("updated_at");
  // A debt of 7 would raise strain to 1, so a value still at 0.5 below shows that the failed run
  // wrote nothing.
  feature("sleep_debt", "7d", 7, clock.now());
  con.commit();
  // Moves the clock so that a rewritten row would show a new updated_at, while the feature stays
  // recent enough to be used.
  clock.advance({.minutes = 5});
  struct Case {
    std::string metrics, error;
  };
  // The goal row is written without goal_add, so malformed metric text can be put in its column
  // and reach compute_states.
  graph::insert(con, "goals", Json{{"title", "g"}, {"domain", "health"}, {"success_metrics", "[]"},
                                   {"created_at", "2026-06-01T00:00:00Z"}});
  con.commit();
  const auto gid = *con.scalar_int("SELECT id FROM goals");
  // An unknown operator, a missing operator and an object in place of a list each raise their own
  // message.
  for (const Case& c : std::vector<Case>{
           {R"([{"feature":"sleep_debt","window":"7d","op":"==","target":1}])", "unsupported goal metric op: '=='"},
           {R"([{"feature":"sleep_debt","window":"7d","target":1}])", "goal metric needs feature, window, op and target"},
           {R"({"feature":"sleep_debt"})", "goal success_metrics must be a JSON list"}}) {
    graph::update(con, "goals", gid, Json{{"success_metrics", c.metrics}});
    con.commit();
    try {
      compute_states(con, cfg, clock);
      ADD_FAILURE() << c.metrics;
    } catch (const util::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // Time and value are checked separately: either one could change without the other if the run
    // were only partly undone.
    EXPECT_EQ(state("strain")->get_text("updated_at"), before);
    EXPECT_DOUBLE_EQ(state("strain")->get_double("value"), 0.5);
  }
  // An empty or null list is no metric.
  for (const char* empty : {"[]", "null"}) {
    graph::update(con, "goals", gid, Json{{"success_metrics", empty}});
    con.commit();
    // The one row is strain. A goal without metrics gives no drift row at all, not a drift of 0.
    EXPECT_EQ(compute_states(con, cfg, clock), 1) << empty;
    EXPECT_FALSE(state("drift"));
  }
}

TEST_F(Owner, NightWindowsFollowEachBoundsOwnOffset) {
  struct Case {
    int y, m, d;
    const char *lo, *hi;
  };
  // Summer time starts on 29 March, so that window runs from 15:00 at +01:00 to 15:00 at +02:00
  // and lasts 23 hours. The October window lasts 25 hours and the June one 24. A single offset for
  // both bounds would shift one of them by an hour.
  for (const Case& c : std::vector<Case>{{2026, 3, 29, "2026-03-28T14:00:00Z", "2026-03-29T13:00:00Z"},
                                         {2026, 10, 25, "2026-10-24T13:00:00Z", "2026-10-25T14:00:00Z"},
                                         {2026, 6, 15, "2026-06-14T13:00:00Z", "2026-06-15T13:00:00Z"}}) {
    const auto [lo, hi] = _night_window(
        std::chrono::year_month_day{std::chrono::year{c.y}, std::chrono::month{unsigned(c.m)}, std::chrono::day{unsigned(c.d)}},
        "Europe/Oslo");
    EXPECT_EQ(iso(lo), c.lo);
    EXPECT_EQ(iso(hi), c.hi);
  }
}

TEST_F(Owner, SleepZeroVersusRetired) {
  // A nap two days ago at noon lies before last night's window but within 48 hours.
  sample("sleep_asleep", at("2026-06-14T10:30:00Z"), 1.0);
  compute_features(con, cfg, clock);
  // The nap is 23.5 hours old and passes the 48-hour check, but last night's window opens only at
  // 13:00Z on the 14th. The sum is therefore empty and the feature is a real 0.
  EXPECT_EQ(current("sleep_hours", "24h"), 0.0);
  con.exec("DELETE FROM health_samples");
  // At the advanced time of 11:00Z on the 15th this sample is 61 hours old, so the feature retires
  // instead of reading 0.
  sample("sleep_asleep", at("2026-06-12T22:00:00Z"), 7.0);
  con.commit();
  clock.advance({.hours = 1});
  compute_features(con, cfg, clock);
  EXPECT_FALSE(current("sleep_hours", "24h"));
  // The history row from the first run survives, because retiring removes only the current value.
  EXPECT_EQ(con.scalar_int("SELECT count(*) FROM feature_history WHERE name = 'sleep_hours'"), 1);
}

TEST_F(Owner, WorkoutsTrendsAndPhoneOpens) {
  compute_features(con, cfg, clock);
  EXPECT_FALSE(current("gym_sessions", "7d"));
  EXPECT_FALSE(current("doomscroll_opens", "24h"));
  // Far outside the 30-day window, yet it proves that workouts are recorded. gym_sessions
  // therefore becomes 0, while routine_break_gym stays empty with fewer than three workouts in its
  // baseline.
  sample("workout", at("2026-05-01T08:00:00Z"), 1);
  con.exec("INSERT INTO phone_events (ts, event, detail, ingested_at) VALUES ('2026-06-14T08:00:00Z', 'app_open', 'x', '2026-06-14T08:00:00Z')");
  con.commit();
  compute_features(con, cfg, clock);
  EXPECT_EQ(current("gym_sessions", "7d"), 0.0);
  EXPECT_FALSE(current("routine_break_gym", "7d"));
  EXPECT_EQ(current("doomscroll_opens", "24h"), 0.0);   // yesterday's open is not today's

  con.exec("DELETE FROM health_samples");
  // 30 workouts in the last 30 days, 3 of them this week.
  for (int i = 0; i < 30; ++i) sample("workout", at("2026-06-15T06:00:00Z") - hours(24) * (i < 3 ? i : 7 + i % 20) - minutes(i), 1);
  // HRV: 30 days of daily means 50 with the last 7 at 45; a resting rate 3 above.
  for (int i = 0; i < 30; ++i) {
    sample("heart_rate_variability", at("2026-06-15T05:00:00Z") - hours(24) * i, i < 7 ? 45 : 50);
    sample("resting_heart_rate", at("2026-06-15T05:00:00Z") - hours(24) * i, i < 7 ? 63 : 60);
  }
  con.commit();
  compute_features(con, cfg, clock);
  // Workouts with i of 3 or more lie 7 to 26 days back: inside the 30-day window but outside the
  // last seven days, leaving 3 for the week.
  EXPECT_EQ(current("gym_sessions", "7d"), 3.0);
  // 30 workouts in 30 days predict 7 a week; 3 were done, so 4 are missing.
  EXPECT_EQ(current("routine_break_gym", "7d"), 4.0);
  // The baseline includes the recent week, which pulls it towards the recent values: 48.83 instead
  // of 50, and 60.7 instead of 60. The resting deviation is thus 2.3, not 3.
  const double m30_hrv = (7 * 45.0 + 23 * 50.0) / 30, m30_rhr = (7 * 63.0 + 23 * 60.0) / 30;
  EXPECT_NEAR(*current("hrv_trend", "7d"), (45 - m30_hrv) / m30_hrv * 100, 1e-9);
  EXPECT_NEAR(*current("resting_hr_dev", "7d"), 63 - m30_rhr, 1e-9);

  // A 30-day HRV mean of exactly 0 retires the trend.
  con.exec("UPDATE health_samples SET value = 0 WHERE metric = 'heart_rate_variability'");
  con.commit();
  compute_features(con, cfg, clock);
  // Samples exist on enough days here, so it is the zero divisor that retires the trend and not a
  // lack of data.
  EXPECT_FALSE(current("hrv_trend", "7d"));
}

TEST_F(Owner, CalendarLoadAndPromises) {
  compute_features(con, cfg, clock);
  // Neither a heartbeat nor a calendar event exists yet, so the load is unknown and no row is
  // written.
  EXPECT_FALSE(current("calendar_density", "7d"));
  EXPECT_FALSE(current("evening_load", "7d"));
  con.exec("INSERT INTO heartbeats (connector, last_ok, last_error) VALUES ('calendar', '2026-06-15T09:00:00Z', NULL)");
  con.commit();
  compute_features(con, cfg, clock);
  // The heartbeat alone turns unknown into 0: the calendar has synced and is empty.
  EXPECT_EQ(current("calendar_density", "7d"), 0.0);
  EXPECT_EQ(current("evening_load", "7d"), 0.0);

  // 18:00 local counts, 23:00 does not; two on one evening count once.
  event(at("2026-06-16T16:00:00Z"), at("2026-06-16T17:00:00Z"));   // 18:00 local
  event(at("2026-06-16T19:00:00Z"), at("2026-06-16T20:00:00Z"));   // 21:00 local, same evening
  event(at("2026-06-17T21:00:00Z"), at("2026-06-17T22:00:00Z"));   // 23:00 local
  event(at("2026-06-15T09:00:00Z"), at("2026-06-15T09:30:00Z"));   // already begun: not counted
  // Open promises: overdue (3), due tomorrow (2), in five days (1), undated (0.5);
  // a due time without an offset is read as UTC.
  for (const char* due : std::vector<const char*>{"2026-06-15T09:00:00", "2026-06-16T09:00:00Z", "2026-06-20T09:00:00Z", nullptr})
    con.exec("INSERT INTO promises (made_on, made_to, what, due_by, status, user_confirmed) VALUES "
             "('2026-06-01', 'Ann', 'x', ?, 'open', 1)",
             {due ? store::Param(due) : store::Param(nullptr)});
  con.commit();
  compute_features(con, cfg, clock);
  // The 23:00 event counts here although it is no evening event; only the one that began an hour
  // ago is left out.
  EXPECT_DOUBLE_EQ(*current("calendar_density", "7d"), 3.0 / 7);
  EXPECT_EQ(current("evening_load", "7d"), 1.0);
  // 3 + 2 + 1 + 0.5. The third promise is due in 4 days and 23 hours, inside the week but beyond
  // 48 hours.
  EXPECT_EQ(current("promise_pressure", "24h"), 6.5);
  // Only the overdue promise counts, and there are no messages waiting.
  EXPECT_EQ(current("admin_backlog", "24h"), 1.0);
}

// ---- composite states ----

TEST_F(Owner, NormAndTheStateExamples) {
  struct N {
    double v, lo, hi, want;
  };
  // Values outside the range are clamped to 0 or 1. When both bounds are 0 there is no width to
  // divide by: a value above the bound gives 1, and one at or below it gives 0.
  for (const N& n : std::vector<N>{{3.5, 0, 7, 0.5}, {-1, 0, 7, 0}, {9, 0, 7, 1}, {0, 0, 0, 0}, {-1, 0, 0, 0}, {0.1, 0, 0, 1}})
    EXPECT_DOUBLE_EQ(norm(n.v, n.lo, n.hi), n.want) << n.v << " " << n.lo << " " << n.hi;

  const auto now = clock.now();
  feature("sleep_debt", "7d", 7, now);
  feature("hrv_trend", "7d", -7.5, now - hours(2));   // exactly two hours old: still current
  feature("resting_hr_dev", "7d", 0, now);
  feature("evening_load", "7d", 3, now);
  feature("calendar_density", "7d", 5, now);
  feature("promise_pressure", "24h", 12, now);
  con.commit();
  // Strain and overload_risk. There is no goal, so drift gets no row.
  EXPECT_EQ(compute_states(con, cfg, clock), 2);
  EXPECT_DOUBLE_EQ(state("strain")->get_double("value"), 0.65);
  EXPECT_EQ(state("strain")->get_double("confidence"), 1.0);
  EXPECT_DOUBLE_EQ(state("overload_risk")->get_double("value"), 0.8);

  // A positive trend counts as present and adds 0; stale and future inputs are ignored.
  feature("hrv_trend", "7d", 4, now);
  // One second past the two-hour limit. Together with the case above, where exactly two hours
  // still counts, this pins the limit as inclusive.
  feature("sleep_debt", "7d", 7, now - hours(2) - seconds(1));
  feature("resting_hr_dev", "7d", 8, now + seconds(1));
  con.commit();
  compute_states(con, cfg, clock);
  // Only the heart-rate trend is left of the three inputs. It is positive and adds no strain, but
  // it still counts as evidence, so the result is 0 with confidence 1/3 and not a missing row.
  EXPECT_EQ(state("strain")->get_double("value"), 0.0);
  EXPECT_NEAR(state("strain")->get_double("confidence"), 1.0 / 3, 1e-12);
  EXPECT_EQ(state("strain")->get_text("evidence_refs"), "[\"hrv_trend:7d\"]");
}

TEST_F(Owner, DriftShortfallsAndTheOwnersMarks) {
  const auto now = clock.now();
  feature("gym_sessions", "7d", 1, now);
  feature("doomscroll_opens", "24h", 30, now);
  feature("daylight_minutes", "7d", 5, now);
  con.commit();
  struct Case {
    std::vector<std::string> metrics;
    double value, confidence;
  };
  // The shortfall is relative to the target: 1 of 3 sessions misses by 2/3, and 30 opens against
  // at most 20 overshoot by 10/20. A target of 0 must not be divided by and is met here. In the
  // last case two of three metrics have no feature row, so confidence falls to 1/3 while the value
  // rests on the readable one.
  for (const Case& c : std::vector<Case>{{{"gym_sessions:7d:>=:3"}, 2.0 / 3, 1},
                                         {{"doomscroll_opens:24h:<=:20"}, 0.5, 1},
                                         {{"daylight_minutes:7d:>=:0"}, 0, 1},
                                         {{"gym_sessions:7d:>=:3", "sleep_debt:7d:<=:2", "hrv_trend:7d:>=:1"}, 2.0 / 3, 1.0 / 3}}) {
    // A goal left over from the previous case would be mixed into this one's drift.
    retire_goals();
    goal(c.metrics[0]);
    // The other metrics go to a second goal, which shows that drift pools the metrics of several
    // active goals.
    if (c.metrics.size() > 1) {
      std::ostringstream out, err;
      graph::goal_add(con, clock, "Rest", "health", "low", {c.metrics[1], c.metrics[2]}, out, err);
    }
    compute_states(con, cfg, clock);
    ASSERT_TRUE(state("drift")) << c.metrics[0];
    EXPECT_NEAR(state("drift")->get_double("value"), c.value, 1e-12) << c.metrics[0];
    EXPECT_NEAR(state("drift")->get_double("confidence"), c.confidence, 1e-12) << c.metrics[0];
  }
  // No active goal retires drift.
  retire_goals();
  compute_states(con, cfg, clock);
  EXPECT_FALSE(state("drift"));

  // A recompute leaves the owner's confirmation alone.
  feature("sleep_debt", "7d", 3.5, now);
  con.commit();
  compute_states(con, cfg, clock);
  // The mark is set by hand between two recomputes. The second one changes the value, so an update
  // that replaced the whole row would lose the mark.
  con.exec("UPDATE state_estimates SET user_confirmed = 1 WHERE state_key = 'strain'");
  con.commit();
  feature("sleep_debt", "7d", 7, now);
  con.commit();
  compute_states(con, cfg, clock);
  EXPECT_EQ(state("strain")->get_int("user_confirmed"), 1);
}

// ---- interruptibility ----

Probes probes(std::optional<bool> locked, std::optional<bool> audio) {
  // Each probe returns a fixed reading, and an empty optional stands for a reading that could not
  // be taken.
  return {[locked] { return locked; }, [audio] { return audio; }};
}

TEST_F(Owner, InterruptibilityExamples) {
  const auto now = clock.now();
  // Nothing readable: no row.
  EXPECT_EQ(compute_interruptibility(con, cfg, clock, nullptr), 0);
  EXPECT_FALSE(state("interruptibility"));

  // In a meeting, screen unlocked, phone stationary, no audio.
  event(now - minutes(10), now + minutes(30));
  con.exec("INSERT INTO phone_events (ts, event, detail, ingested_at) VALUES (?, 'motion', 'stationary', ?)",
           {iso(now - minutes(2)), iso(now)});
  con.commit();
  auto p = probes(false, false);
  // Writes the row and returns the number of rows written, while estimate(), used further down,
  // hands its result straight back.
  EXPECT_EQ(compute_interruptibility(con, cfg, clock, &p), 1);
  auto row = state("interruptibility");
  // The value is a weighted mean over the readings present, so a missing reading drops out of both
  // the sum and the divisor.
  EXPECT_NEAR(row->get_double("value"), 0.55 / 3.4, 1e-12);
  EXPECT_EQ(epistemic_round(row->get_double("value")), 0.1618);
  // Four readings give 0.4 here, and the three in the next case give 0.3.
  EXPECT_DOUBLE_EQ(row->get_double("confidence"), 0.4);
  EXPECT_EQ(row->get_text("evidence_refs"),
            "[\"sensor:screen_unlocked\", \"sensor:stationary\", \"sensor:in_calendar_event\", \"sensor:audio_idle\"]");

  // The same with a live lease and unknown probes.
  scheduler::foreground::claim(con, clock, 120);
  con.commit();
  // Without probes the screen and audio readings disappear from the evidence, and the lease takes
  // its place in the list.
  EXPECT_EQ(compute_interruptibility(con, cfg, clock, nullptr), 1);
  row = state("interruptibility");
  EXPECT_EQ(epistemic_round(row->get_double("value")), 0.2192);
  EXPECT_DOUBLE_EQ(row->get_double("confidence"), 0.3);
  EXPECT_EQ(row->get_text("evidence_refs"),
            "[\"sensor:stationary\", \"sensor:in_calendar_event\", \"sensor:foreground_lease\"]");

  // Driving with the screen unlocked only.
  con.exec("DELETE FROM events");
  con.exec("DELETE FROM phone_events");
  // The events, the motion row and the lease all have to go, or they would still count as evidence
  // in the driving case.
  scheduler::foreground::release(con);
  con.exec("INSERT INTO phone_events (ts, event, detail, ingested_at) VALUES (?, 'motion', 'driving', ?)",
           {iso(now - minutes(1)), iso(now)});
  con.commit();
  const auto w = estimate(con, clock, probes(false, std::nullopt));
  ASSERT_TRUE(w);
  EXPECT_EQ(epistemic_round(w->value), 0.0244);

  // A raising probe drops its reading.
  Probes broken{[]() -> std::optional<bool> { throw std::runtime_error("ioreg gone"); }, {}};
  EXPECT_EQ(estimate(con, clock, broken)->evidence_refs, std::vector<std::string>{"sensor:moving"});
}

TEST_F(Owner, MovementFromPhoneClassAndPings) {
  const auto now = clock.now();
  // Commits after each insert. Without an accuracy the column is NULL, and `raw` carries the JSON
  // from which a reported speed can be read.
  auto ping = [&](util::Instant ts, double lat, double lon, std::optional<double> acc, const std::string& raw = "") {
    con.exec("INSERT INTO location_pings (ts, tid, lat, lon, acc, raw, ingested_at) VALUES (?, 'ph', ?, ?, ?, ?, ?)",
             {iso(ts), lat, lon, acc ? store::Param(*acc) : store::Param(nullptr), raw, iso(ts)});
    con.commit();
  };
  auto cls = [&] { return mobility_class(con, clock); };
  // A walking event 16 minutes old is ignored: the pings decide.
  con.exec("INSERT INTO phone_events (ts, event, detail, ingested_at) VALUES (?, 'motion', 'walking', ?)",
           {iso(now - minutes(16)), iso(now)});
  con.commit();
  // The walking event is too old and there are no pings yet, so there is no class at all instead
  // of a default.
  EXPECT_FALSE(cls());
  // 500 m in 10 minutes with 50 m accuracies: 0.83 m/s, moving.
  const double north = 500.0 / 111194.93;   // degrees of latitude for 500 m on the mean sphere
  // The two pings are 600 seconds apart, so 500 m is well beyond what two 50 m accuracies could
  // explain.
  ping(now - minutes(11), 59.9, 10.7, 50);
  ping(now - minutes(1), 59.9 + north, 10.7, 50);
  EXPECT_EQ(cls(), "moving");
  // OwnTracks vel -1 is ignored; 36 km/h is 10 m/s, driving.
  con.exec("DELETE FROM location_pings");
  con.commit();
  ping(now - minutes(11), 59.9, 10.7, 50);
  ping(now - minutes(1), 59.9 + north, 10.7, 50, R"({"vel":-1})");
  EXPECT_EQ(cls(), "moving");
  // This ping adds no distance to the one before it, so the driving class can only come from its
  // reported speed.
  ping(now - seconds(20), 59.9 + north, 10.7, 50, R"({"vel":36})");
  EXPECT_EQ(cls(), "driving");
  // Two pings 20 s apart give no speed.
  con.exec("DELETE FROM location_pings");
  con.commit();
  // 500 m in 20 seconds would be 25 m/s, but over so short an interval the positions are not
  // turned into a speed.
  ping(now - seconds(40), 59.9, 10.7, 50);
  ping(now - seconds(20), 59.9 + north, 10.7, 50);
  EXPECT_FALSE(cls());
  // 250 m in 10 minutes without accuracy: within the noise floor, stationary.
  con.exec("DELETE FROM location_pings");
  con.commit();
  ping(now - minutes(11), 59.9, 10.7, std::nullopt);
  // Half the earlier distance in the same ten minutes, and with no accuracy given the movement is
  // not trusted as real.
  ping(now - minutes(1), 59.9 + north / 2, 10.7, std::nullopt);
  EXPECT_EQ(cls(), "stationary");
}

TEST_F(Owner, SleepDeviceAndEdges) {
  const auto now = clock.now();
  // A sleep sample covering now but ingested 20 minutes ago gives nothing.
  sample("sleep_core", now - hours(1), 1, now + hours(1), now - minutes(20));
  con.commit();
  // No estimate and an estimate without evidence both read as an empty list, which keeps the
  // checks below to one comparison.
  auto refs = [&] {
    auto w = estimate(con, clock);
    return w ? w->evidence_refs : std::vector<std::string>{};
  };
  EXPECT_TRUE(refs().empty());
  // Also covers now, but arrived two minutes ago. The older arrival above is still in the table,
  // so freshness of ingestion is what makes the difference.
  sample("sleep_rem", now - minutes(30), 1, now + minutes(5), now - minutes(2));
  con.commit();
  EXPECT_EQ(refs(), std::vector<std::string>{"sensor:sleeping"});
  con.exec("DELETE FROM health_samples");

  // The device sample: 119 s counts, 120 s is unknown and the edges are not read.
  con.exec("INSERT INTO source_permissions (source, collect, derive, proactive) VALUES ('device', 1, 1, 0)");
  con.exec("CREATE TABLE IF NOT EXISTS device_context_events (id INTEGER PRIMARY KEY, ts TEXT, kind TEXT, detail TEXT)");
  // This lock edge stays in the table throughout. A wrongly consulted edge would therefore show up
  // as device_locked in the cases below.
  con.exec("INSERT INTO device_context_events (ts, kind, detail) VALUES (?, 'screen_lock', '')", {iso(now - minutes(1))});
  // `locked` and `active` are pasted in as JSON literals, and `age` is how many seconds ago the
  // sample was observed.
  auto device = [&](int age, const char* locked, const char* active) {
    con.exec("INSERT OR REPLACE INTO sys_kv (key, value) VALUES ('device.current', ?)",
             {std::string("{\"observed_at\":\"") + iso(now - seconds(age)) + "\",\"screen_locked\":" + locked +
              ",\"active\":" + active + "}"});
    con.commit();
  };
  device(119, "false", "true");
  // The fresh sample says unlocked and active, and it wins over the stored lock edge.
  EXPECT_EQ(refs(), std::vector<std::string>{"sensor:device_active"});
  device(120, "true", "true");
  // The sample has just become stale, but its key still exists. That blocks the fallback to edges,
  // so the result is unknown and not device_locked.
  EXPECT_TRUE(refs().empty());
  device(10, "true", "true");
  EXPECT_EQ(refs(), std::vector<std::string>{"sensor:device_locked"});
  // Collection switched off: both Mac readings absent.
  con.exec("UPDATE source_permissions SET collect = 0 WHERE source = 'device'");
  con.commit();
  EXPECT_TRUE(refs().empty());
  // No sample key: the latest edge decides.
  con.exec("DELETE FROM sys_kv WHERE key = 'device.current'");
  con.commit();
  EXPECT_EQ(refs(), std::vector<std::string>{"sensor:device_locked"});
}

TEST(ProbeParsers, ScreenAndAudio) {
  // Wraps `users` as the value of IOConsoleUsers in an otherwise valid plist, so a case varies
  // that one value.
  auto plist = [](const std::string& users) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><dict><key>IOKitBuildVersion</key>"
           "<string>x</string><key>IOConsoleUsers</key>" + users + "</dict></plist>";
  };
  const std::string off = "<dict><key>kCGSSessionOnConsoleKey</key><false/></dict>";
  const std::string on = "<dict><key>kCGSSessionOnConsoleKey</key><true/><key>kCGSSessionUserNameKey</key><string>o</string></dict>";
  const std::string on_locked =
      "<dict><key>CGSSessionScreenIsLocked</key><true/><key>kCGSSessionOnConsoleKey</key><true/></dict>";
  struct Case {
    std::string output;
    std::optional<bool> want;
  };
  // With no session on the console the screen reads as locked. A console session reads as unlocked
  // unless it carries the lock flag, wherever it stands in the array. An empty array, a value of
  // the wrong type, a missing key or text that is not a plist gives unknown, not a guess.
  for (const Case& c : std::vector<Case>{{plist("<array>" + off + "</array>"), true},
                                         {plist("<array>" + on + "</array>"), false},
                                         {plist("<array>" + off + on_locked + "</array>"), true},
                                         {plist("<array></array>"), std::nullopt},
                                         {plist("<string>x</string>"), std::nullopt},
                                         {"<plist><array/></plist>", std::nullopt},
                                         {"not xml", std::nullopt},
                                         {"", std::nullopt}})
    EXPECT_EQ(parse_screen_locked(c.output), c.want) << c.output;
  // Entity declarations are refused, never expanded.
  EXPECT_EQ(parse_screen_locked("<!DOCTYPE plist [<!ENTITY x \"y\">]><plist><dict/></plist>"), std::nullopt);

  const std::string head = "Assertion status system-wide:\n   PreventUserIdleSystemSleep    1\nListed by owning process:\n";
  EXPECT_EQ(parse_audio_active(head + "   pid 321(coreaudiod): [0x1] 00:01:00 PreventUserIdleSystemSleep named: \"audio\"\n"), true);
  // Another process holding the same assertion is not audio, so only the coreaudiod line makes the
  // answer true.
  EXPECT_EQ(parse_audio_active(head + "   pid 99(Music): [0x1] PreventUserIdleSystemSleep\n"), false);
  // Without the listing header the output is not recognised. Unknown is returned even though the
  // line itself would match.
  EXPECT_EQ(parse_audio_active("pid 321(coreaudiod): PreventUserIdleSystemSleep\n"), std::nullopt);
  EXPECT_EQ(parse_audio_active(""), std::nullopt);
}

// ---- knowledge fields, the current situation and awareness ----

TEST_F(Owner, AnIngestRoundWritesTheProductAndSituationRows) {
  const auto now = clock.now();
  event(now - minutes(10), now + minutes(20));
  // Known for 30 minutes already. That ingestion time reappears in the awareness source_ref
  // checked below.
  const auto next = event(now + minutes(40), now + minutes(70), now - minutes(30));
  con.exec("INSERT INTO phone_events (ts, event, detail, ingested_at) VALUES (?, 'motion', 'stationary', ?)",
           {iso(now - minutes(2)), iso(now)});
  con.exec("INSERT INTO heartbeats (connector, last_ok, last_error) VALUES ('calendar', ?, NULL)", {iso(now - hours(1))});
  scheduler::foreground::claim(con, clock, 120);
  con.commit();
  feature("sleep_debt", "7d", 3.5, now);
  con.commit();
  // Only strain has an input, so one row is written. It and the interruptibility row must exist
  // before the product refresh reads them.
  ASSERT_EQ(compute_states(con, cfg, clock), 1);
  ASSERT_EQ(compute_interruptibility(con, cfg, clock, nullptr), 1);
  EXPECT_EQ(epistemic_round(state("interruptibility")->get_double("value")), 0.2192);

  EXPECT_EQ(refresh_product_states(con, cfg, clock), 3);
  // The repeat returns the same count, and the list below still holds three keys, so rows are
  // updated in place.
  EXPECT_EQ(refresh_product_states(con, cfg, clock), 3);
  std::vector<std::string> product;
  for (const auto& r : con.query("SELECT state_key FROM epistemic_states WHERE state_key LIKE 'product.%' ORDER BY state_key"))
    product.push_back(r.get_text("state_key"));
  EXPECT_EQ(product, (std::vector<std::string>{"product.calendar.read", "product.state.interruptibility",
                                               "product.state.strain"}));
  EXPECT_EQ(con.scalar_text("SELECT value_json FROM epistemic_states WHERE state_key = 'product.calendar.read'"),
            "\"working\"");

  // All seven situation rows are written even where evidence is lacking; setting_type below is
  // stored as null with status unknown.
  EXPECT_EQ(refresh(con, cfg, clock), 7);
  EXPECT_EQ(refresh(con, cfg, clock), 7);
  EXPECT_EQ(con.scalar_int("SELECT count(*) FROM epistemic_states WHERE state_key LIKE 'situation.%'"), 7);
  auto value = [&](const char* key) {
    return con.query_one("SELECT value_json, status FROM epistemic_states WHERE state_key = ?", {key});
  };
  EXPECT_EQ(value("situation.availability")->get_text("value_json"), "\"low\"");
  EXPECT_EQ(value("situation.mobility")->get_text("value_json"), "\"stationary\"");
  EXPECT_EQ(value("situation.task_phase")->get_text("value_json"), "\"doing\"");
  EXPECT_TRUE(value("situation.setting_type")->is_null("value_json"));
  EXPECT_EQ(value("situation.setting_type")->get_text("status"), "unknown");
  // 2400 seconds until the next entry starts. The current event ends sooner, after 20 minutes, but
  // does not set the limit; the lower bound is 60 seconds less.
  const long long upper = std::chrono::duration_cast<seconds>(minutes(40)).count();
  EXPECT_EQ(value("situation.time_remaining")->get_text("value_json"),
            "{\"lower_seconds\":" + std::to_string(upper - 60) + ",\"upper_seconds\":" + std::to_string(upper) + "}");

  // The next attended entry gives one upcoming window, once.
  EXPECT_EQ(con.scalar_text("SELECT source_ref FROM awareness_windows WHERE dimension = 'upcoming'"),
            "event:" + std::to_string(next) + ":" + iso(now - minutes(30)));
  // Two refreshes ran at the same instant with the same evidence, and the second added no further
  // window.
  EXPECT_EQ(con.scalar_int("SELECT count(*) FROM awareness_windows"), 1);

  const auto [lines, keys] = context_lines(con, cfg, clock);
  EXPECT_EQ(lines.front(), "Current sensor evidence (context only, not tasks or proof of completion):");
  EXPECT_EQ(lines.back(), "Do not infer a task, mood, motive, or future availability from these categories.");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "- situation.mobility: stationary (confidence=0.80)"), lines.end());
  // Of the seven situation rows only mobility is reported as a key that went into the context
  // text.
  EXPECT_EQ(keys, std::vector<std::string>{"situation.mobility"});

  // Nothing readable: the next round retires the interruptibility row.
  con.exec("DELETE FROM events");
  con.exec("DELETE FROM phone_events");
  con.exec("DELETE FROM heartbeats");
  scheduler::foreground::release(con);
  con.commit();
  // Returning 0 also means the earlier row is removed, so an old estimate does not outlive its
  // evidence.
  EXPECT_EQ(compute_interruptibility(con, cfg, clock, nullptr), 0);
  EXPECT_FALSE(state("interruptibility"));
}

TEST_F(Owner, AStoredEstimateThatNoLongerReadsFailsTheRefresh) {
  // Before the first refresh there is nothing to report, and the text says so outright instead of
  // returning no lines.
  EXPECT_EQ(context_lines(con, cfg, clock).first,
            std::vector<std::string>{"Current sensor evidence: UNKNOWN; do not infer what the owner is doing."});
  // One of the two numbers is 1.5, above the allowed 1. The next case swaps them, so both
  // positions are checked.
  _upsert(con, "interruptibility", 0.5, 1.5, {"sensor:stationary"}, iso(clock.now()));
  con.commit();
  EXPECT_THROW(refresh(con, cfg, clock), util::ValueError);
  // The refresh fails before leaving a row, so no partly updated situation remains.
  EXPECT_EQ(con.scalar_int("SELECT count(*) FROM epistemic_states"), 0);
  _upsert(con, "interruptibility", 1.5, 0.5, {"sensor:stationary"}, iso(clock.now()));
  con.commit();
  EXPECT_THROW(refresh(con, cfg, clock), util::ValueError);
  // An unreadable time leaves the estimate out.
  _upsert(con, "interruptibility", 1.5, 0.5, {"sensor:stationary"}, "yesterday");
  con.commit();
  // An unreadable time is handled differently from a bad number: the estimate is ignored, 1.5
  // included, and all seven rows are still written.
  EXPECT_EQ(refresh(con, cfg, clock), 7);
}

TEST_F(Owner, AwarenessWindowsMergeAndRevocation) {
  const auto now = clock.now();
  con.exec("INSERT INTO location_pings (ts, tid, lat, lon, ingested_at) VALUES (?, 'ph', 59.9, 10.7, ?)",
           {iso(now - minutes(10)), iso(now - minutes(1))});
  // A latitude of 95 does not exist, and the ping is three hours old; it yields no window.
  con.exec("INSERT INTO location_pings (ts, tid, lat, lon, ingested_at) VALUES (?, 'ph', 95, 10.7, ?)",
           {iso(now - hours(3)), iso(now - hours(3))});
  con.commit();
  EXPECT_EQ(awareness::record(con, cfg, clock), 1);
  // The same ping at the same instant adds nothing, so repeated recording does not pile up
  // windows.
  EXPECT_EQ(awareness::record(con, cfg, clock), 0);
  con.commit();
  auto w = con.query_one("SELECT * FROM awareness_windows WHERE dimension = 'where'");
  // The window starts when it was recorded, not at the ping ten minutes earlier. It ends 15
  // minutes after the ping, which leaves 5 minutes from now.
  EXPECT_EQ(w->get_text("start_at"), iso(now));
  EXPECT_EQ(w->get_text("end_at"), iso(now + minutes(5)));
  EXPECT_EQ(w->get_text("source_ref"), "location:" + iso(now - minutes(10)) + ":ph");

  // An upcoming entry, then revoked by withdrawing calendar derivation.
  const auto id = event(now + hours(1), now + hours(2), now - minutes(5));
  con.commit();
  // Only the upcoming window is new; the location window recorded before is not inserted again.
  EXPECT_EQ(awareness::record(con, cfg, clock), 1);
  con.commit();
  clock.advance({.minutes = 3});
  auto reply = awareness::read(con, cfg, clock);
  // Both windows opened at the old time and are still running, so three minutes of advance give
  // 180 seconds each.
  EXPECT_EQ(reply["dimensions"][0]["covered_seconds"], 180);
  EXPECT_EQ(reply["dimensions"][5]["covered_seconds"], 180);
  EXPECT_EQ(reply["dimensions"][5]["current"], true);
  EXPECT_EQ(reply["complete_seconds"], 0);   // the epistemic questions stay uncovered
  EXPECT_EQ(reply["complete_fraction"], 0.0);
  EXPECT_EQ(reply["day_start"], "2026-06-14T22:00:00Z");
  con.exec("INSERT INTO source_permissions (source, collect, derive, proactive) VALUES ('calendar', 1, 0, 0)");
  con.commit();
  reply = awareness::read(con, cfg, clock);
  // The window row is still stored. Withdrawing derivation makes the read ignore it, including the
  // time already covered.
  EXPECT_EQ(reply["dimensions"][5]["covered_seconds"], 0);
  EXPECT_EQ(reply["dimensions"][5]["current"], false);
  con.exec("DELETE FROM source_permissions WHERE source = 'calendar'");
  con.exec("DELETE FROM events WHERE id = ?", {id});
  con.commit();
  // Permission is restored but the event itself is gone, so the window still does not count.
  EXPECT_EQ(awareness::read(con, cfg, clock)["dimensions"][5]["covered_seconds"], 0);

  // At local midnight nothing has elapsed.
  util::FixedClock midnight(at("2026-06-14T22:00:00Z"));
  reply = awareness::read(con, cfg, midnight);
  // The day has just begun, so the fraction would divide by 0 seconds; it is reported as 0.
  EXPECT_EQ(reply["elapsed_seconds"], 0);
  EXPECT_EQ(reply["complete_fraction"], 0.0);

  using awareness::Span;
  const auto t0 = at("2026-06-15T00:00:00Z");
  auto span = [&](int a, int b) { return Span{t0 + minutes(a), t0 + minutes(b)}; };
  // Input may be unsorted. Spans that merely touch, such as 0-5 and 5-8, are joined, overlaps are
  // joined to the later end, and the empty span at 40 disappears.
  EXPECT_EQ(awareness::merge({span(10, 20), span(0, 5), span(5, 8), span(15, 30), span(40, 40)}),
            (std::vector<Span>{span(0, 8), span(10, 30)}));
  // One span can meet several on the other side: 10-30 is cut by all three, giving 10-12, 20-25
  // and 29-30. The results stay in time order.
  EXPECT_EQ(awareness::intersect({span(0, 8), span(10, 30)}, {span(5, 12), span(20, 25), span(29, 40)}),
            (std::vector<Span>{span(5, 8), span(10, 12), span(20, 25), span(29, 30)}));
}

}  // namespace
}  // namespace kavio::features
