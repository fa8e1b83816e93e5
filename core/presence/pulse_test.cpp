/*
 * Seeds a fresh store database with messages, plans, blocks and model calls, then runs take and
 * run_pulse under a fixed clock and compares the finding keys, their wording and the stored state.
 * The fixture holds the connection, the config and a recording push, and each test gets its own
 * set. Tests of take read the findings it returns and the stored `pulse.report`. The run_pulse
 * test also counts recorded pushes and follows `pulse.said` from first news to recovery. Since a
 * missing plan is itself a finding, several tests add an accepted plan just to keep that key out
 * of the result.
 */
#include "presence/pulse.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/recording_push.hpp"
#include "util/testing.hpp"

namespace kavio::presence::pulse {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::hours;

// Dereferences the parse result unchecked, so pass well-formed UTC literals.
util::Instant at(const char* t) { return *util::parse_iso_utc(t); }

class Pulse : public ::testing::Test {
 protected:
  // With the zone set to UTC the local date equals the date in the clock's instant, which lets the
  // tests write dates and keys as plain literals.
  void SetUp() override {
    con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
    cfg = config::deep_merge(config::DEFAULTS(), Json{{"timezone", "UTC"},
                                                  {"interventions", {{"spontaneous", true}}},
                                                  {"quiet_hours", Json::array({"00:00", "00:00"})},
                                                  {"delivery", {{"channel", "companion"}}}});
  }
  // The running seq gives every message its own record id, so one source can deliver several times
  // in a test.
  void message(const std::string& source, util::Instant ts) {
    con.exec("INSERT INTO messages (source, source_record_id, ts) VALUES (?, ?, ?)",
             {source, std::to_string(++seq), util::iso_utc(ts)});
    con.commit();
  }
  // Remembers the new row id in agenda, and block attaches to that id. Call plan first, and again
  // before adding blocks for another day.
  void plan(const std::string& date, const std::string& status = "draft") {
    con.exec("INSERT INTO agendas (local_date, timezone, status, created_at, updated_at) VALUES (?, 'UTC', ?, ?, ?)",
             {date, status, "2026-03-18T05:00:00Z", "2026-03-18T05:00:00Z"});
    agenda = con.last_insert_rowid();
    con.commit();
  }
  // The satisfies argument is JSON text stored as given, for example ["movement_quota"] for a
  // block that counts towards the movement budget.
  void block(const std::string& start, const std::string& end, const std::string& kind,
             const std::string& status = "planned", const std::string& satisfies = "[]") {
    con.exec("INSERT INTO agenda_blocks (agenda_id, start_at, end_at, title, kind, status, satisfies_json) "
             "VALUES (?, ?, ?, 'x', ?, ?, ?)",
             {agenda, start, end, kind, status, satisfies});
    con.commit();
  }
  std::vector<std::string> keys(const std::vector<Finding>& fs) {
    std::vector<std::string> out;
    for (const auto& f : fs) out.push_back(f.key);
    return out;
  }

  // Declared before con, so the connection is destroyed first and the directory holding its file
  // goes last.
  kavio::util::testing::TempDir dir;
  store::Db con;
  Json cfg;
  util::FixedClock clock{at("2026-03-18T12:00:00Z")};   // a Wednesday
  testing::peers::RecordingPush rec;
  int seq = 0;
  std::int64_t agenda = 0;
};

// At noon on the 18th, 49 hours back is 11:00 on the 16th, past the 48 hour limit and two whole
// days. The mail message at 47 hours stays below it.
TEST_F(Pulse, InputSilenceCountsWholeDaysAndIgnoresSourcesThatNeverDelivered) {
  plan("2026-03-18", "accepted");
  message("signal", clock.now() - hours(49));
  message("mail", clock.now() - hours(47));
  const auto fs = take(con, cfg, clock);
  ASSERT_EQ(keys(fs), std::vector<std::string>{"input:signal"});
  EXPECT_EQ(fs[0].line, "Nothing has reached me from Signal in 2 day(s) (last: 2026-03-16).");
  const Json report = Json::parse(*store::kv_get(con, "pulse.report"));
  EXPECT_EQ(report["taken_at"], "2026-03-18T12:00:00Z");
  // The stored form of an outcome finding has key and line alone; salience and gap do not appear
  // for it.
  EXPECT_EQ(report["findings"], Json::array({{{"key", "input:signal"}, {"line", fs[0].line}}}));
}

TEST_F(Pulse, ExtractionNeedsFiveCallsAndAFailingMajority) {
  plan("2026-03-18", "accepted");
  struct Case {
    int calls, failed;
    bool finding;
  };
  // Four failures out of four stay silent because five calls are needed. With five calls, 3
  // failures are a majority and 2 are not.
  for (const Case& c : {Case{4, 4, false}, Case{5, 3, true}, Case{5, 2, false}}) {
    // Clears the previous case's calls, which would otherwise count in the same 24 hour window.
    con.exec("DELETE FROM llm_calls");
    for (int i = 0; i < c.calls; ++i)
      con.exec("INSERT INTO llm_calls (ts, brain, purpose, ok) VALUES (?, 'local', 'message-extract', ?)",
               {util::iso_utc(clock.now() - hours(1)), i < c.failed ? 0 : 1});
    con.commit();
    const auto fs = take(con, cfg, clock);
    EXPECT_EQ(keys(fs), c.finding ? std::vector<std::string>{"extraction"} : std::vector<std::string>{})
        << c.calls << "/" << c.failed;
    if (c.finding) { EXPECT_EQ(fs[0].line, "My reading is failing: 3 of 5 extraction attempts in the last day."); }
  }
}

TEST_F(Pulse, UnassignedTimeIsMeasuredFromWakeOnTheDraftOnly) {
  plan("2026-03-18");
  block("2026-03-18T09:00:00Z", "2026-03-18T12:00:00Z", "work");
  block("2026-03-18T13:00:00Z", "2026-03-18T20:00:00Z", "free");
  auto fs = take(con, cfg, clock);
  ASSERT_EQ(keys(fs), std::vector<std::string>{"plan.unassigned:2026-03-18"});
  EXPECT_EQ(fs[0].salience, 1.0);
  EXPECT_TRUE(fs[0].gap);
  // Finding the text at position 0 makes this a prefix check, leaving the rest of the sentence
  // free to change.
  EXPECT_EQ(fs[0].line.rfind("Today's plan (2026-03-18) leaves 8h unassigned.", 0), 0u);

  // All blocks skipped: silent. A draft without blocks: the whole waking day.
  con.exec("UPDATE agenda_blocks SET status = 'skipped'");
  con.commit();
  EXPECT_TRUE(take(con, cfg, clock).empty());
  con.exec("DELETE FROM agenda_blocks");
  con.commit();
  fs = take(con, cfg, clock);
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].line.rfind("Today's plan (2026-03-18) leaves 17h unassigned.", 0), 0u);
  // An accepted plan is the owner's.
  con.exec("UPDATE agendas SET status = 'accepted'");
  con.commit();
  EXPECT_TRUE(take(con, cfg, clock).empty());
}

// The two half-hour blocks fall on Monday and Sunday of ISO week 12, so the week holds 60 of the
// 150 budgeted minutes.
TEST_F(Pulse, WeeklyMovementIsAuditedOnSundaysOnly) {
  for (const char* d : {"2026-03-16", "2026-03-22"}) {
    plan(d, "accepted");
    block(std::string(d) + "T17:00:00Z", std::string(d) + "T17:30:00Z", "movement", "planned", "[\"movement_quota\"]");
  }
  // Neither plan is for the 18th, so the missing plan is reported, while the short week is not
  // mentioned before Sunday.
  EXPECT_EQ(keys(take(con, cfg, clock)), std::vector<std::string>{"plan.missing:2026-03-18"});   // Wednesday
  util::FixedClock sunday{at("2026-03-22T20:00:00Z")};
  const auto fs = take(con, cfg, sunday);
  ASSERT_EQ(keys(fs), std::vector<std::string>{"plan.budget:2026-W12"});
  EXPECT_EQ(fs[0].line.rfind("This week the plan came up short on movement 60 of 150 minutes. These are weekly", 0),
            0u);
  // Switching the baseline off silences the weekly audit; the plan for the 22nd keeps plan.missing
  // away, so nothing remains.
  cfg["baseline"]["enabled"] = false;
  EXPECT_TRUE(take(con, cfg, sunday).empty());
}

TEST_F(Pulse, SaysNewsOnceADayAndLeavesPlanGapsToTheLane) {
  message("signal", clock.now() - hours(49));
  // The gaps lane owns the plan audits: the missing plan is reported, not said.
  EXPECT_EQ(run_pulse(con, cfg, clock, deliver::Push::of(rec.push())), 2);
  ASSERT_EQ(rec.calls().size(), 1u);
  EXPECT_EQ(rec.calls()[0].title, "Kavio: I'm not doing my job");
  EXPECT_EQ(rec.calls()[0].body.rfind("I checked my own output and something is wrong:\n- Nothing has reached me from "
                                      "Signal in 2 day(s) (last: 2026-03-16).",
                                      0),
            0u);
  EXPECT_EQ(rec.calls()[0].body.find("plan"), std::string::npos);
  // Only what was said is remembered: the plan finding counts in the return value of 2 but does
  // not enter this list.
  EXPECT_EQ(Json::parse(*store::kv_get(con, "pulse.said"))["keys"], Json::array({"input:signal"}));

  clock.advance({.hours = 1});
  run_pulse(con, cfg, clock, deliver::Push::of(rec.push()));
  EXPECT_EQ(rec.calls().size(), 1u);
  // A silent run leaves said_at at noon. The 24 hours therefore run from the last saying, not from
  // the last check.
  EXPECT_EQ(Json::parse(*store::kv_get(con, "pulse.said"))["said_at"], "2026-03-18T12:00:00Z");

  // A new key is said at once.
  for (int i = 0; i < 5; ++i)
    con.exec("INSERT INTO llm_calls (ts, brain, purpose, ok) VALUES (?, 'local', 'message-extract', 0)",
             {util::iso_utc(clock.now())});
  con.commit();
  run_pulse(con, cfg, clock, deliver::Push::of(rec.push()));
  EXPECT_EQ(rec.calls().size(), 2u);
  // The same set 24 hours after its saying is said again.
  clock.advance({.hours = 24});
  // Moves the failed calls up to the new time, since after the 24 hour jump they would no longer
  // be recent and the set of keys would change.
  con.exec("UPDATE llm_calls SET ts = ?", {util::iso_utc(clock.now())});
  con.commit();
  run_pulse(con, cfg, clock, deliver::Push::of(rec.push()));
  EXPECT_EQ(rec.calls().size(), 3u);

  // Healthy again: the state goes, so a recurrence is news.
  con.exec("DELETE FROM llm_calls");
  // The helper's commit also covers the delete above, as both run on the same connection.
  message("signal", clock.now());
  EXPECT_EQ(run_pulse(con, cfg, clock, deliver::Push::of(rec.push())), 1);   // only the plan finding
  EXPECT_FALSE(store::kv_get(con, "pulse.said"));

  // Without the lane the plan finding is said too.
  cfg["gaps"]["enabled"] = false;
  run_pulse(con, cfg, clock, deliver::Push::of(rec.push()));
  ASSERT_EQ(rec.calls().size(), 4u);
  EXPECT_NE(rec.calls()[3].body.find("- I have no plan at all for today (2026-03-19)."), std::string::npos);
}

TEST_F(Pulse, AFailingCheckBlindsNoOther) {
  message("signal", clock.now() - hours(49));
  // Without its table the extraction check throws, while the checks before and after it must still
  // report.
  con.exec("DROP TABLE llm_calls");
  ::testing::internal::CaptureStderr();
  const auto fs = take(con, cfg, clock);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The extra parentheses stop the preprocessor from splitting the braced list at its comma.
  EXPECT_EQ(keys(fs), (std::vector<std::string>{"input:signal", "plan.missing:2026-03-18"}));
  EXPECT_EQ(err.rfind("quendo: pulse check extraction failed: ", 0), 0u);
  // An empty config has no zone, so there is no local date to audit.
  EXPECT_EQ(local_today(Json::object(), clock), std::nullopt);
}

}  // namespace
}  // namespace kavio::presence::pulse
