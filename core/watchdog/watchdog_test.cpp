/*
 * Drives the connector alarm pass by pass on real database files, with a frozen clock for each
 * pass and a recorder in place of the push channel. A case writes heartbeat rows, runs a pass,
 * then compares the printed line, the recorded pushes and the stored records. What one pass knows
 * of the last travels through the database, so the order of beats and passes inside a case is part
 * of what it checks. Cases of a table start from a fresh file, which also resets the
 * configuration.
 */
#include "watchdog/watchdog.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "config/config.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/recording_push.hpp"
#include "util/testing.hpp"

namespace kavio::watchdog {
namespace {

using json = nlohmann::ordered_json;

// Takes well-formed UTC literals only: the parsed value is dereferenced with no look at whether
// there is one.
util::Instant at(const std::string& t) { return *util::parse_iso_utc(t); }

// Mail and the CalDAV calendar configured; times are UTC and so is the zone
// unless a case sets one.
class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override { fresh("quendo.db"); }
  // A fresh database of its own for each case of a table.
  void fresh(const std::string& name) {
    // On the first call con is still default-constructed, so this relies on close() accepting a
    // connection that was never opened.
    con.close();
    // Kept as a member because the overlap case opens more connections on the same file.
    path = store::testing::fresh_db_copy(dir.path(), name);
    con = store::Db::open(path);
    // Rebuilt here so that a case's edits, such as a timezone or an erased caldav_url, do not leak
    // into the next one.
    cfg = config::deep_merge(config::DEFAULTS(),
                         json{{"messages", {{"imap", {{"host", "imap.example.org"}, {"username", "owner"}}}}},
                              {"calendars", {{"caldav_url", "https://dav.example.org/"}}},
                              {"delivery", {{"channel", "companion"}}}});
  }
  // Replaces the connector's row. Passing nullopt leaves no row at all, which the alarm reads as a
  // source that has not reported once. The commit makes the row visible to the other connections
  // of the overlap case.
  void beat(const std::string& connector, const std::optional<std::string>& last_ok) {
    con.exec("DELETE FROM heartbeats WHERE connector = ?", {connector});
    if (last_ok) con.exec("INSERT INTO heartbeats(connector, last_ok) VALUES (?, ?)", {connector, *last_ok});
    con.commit();
  }
  // The clock lives for this one call, so everything in a pass sees the same instant. Time moves
  // only when the caller names a later one.
  Result pass(const std::string& now) {
    util::FixedClock clock(at(now));
    return check_connectors(con, cfg, clock, deliver::Push::of(rec.push()));
  }
  // nullopt means the row does not exist. A row holding broken JSON makes parse throw, which fails
  // the test instead of looking like an absent record.
  std::optional<json> record(const char* key) {
    const auto v = store::kv_get(con, key);
    if (!v) return std::nullopt;
    return json::parse(*v);
  }

  // Declared before con, so it is destroyed after it and the folder outlasts the connection.
  kavio::util::testing::TempDir dir;
  std::string path;
  store::Db con;
  json cfg;
  testing::peers::RecordingPush rec;
};

struct Step {
  std::string now;
  std::vector<std::pair<std::string, std::optional<std::string>>> beats;   // set before the pass; none: no row
  std::string line;
  std::size_t pushes;   // total so far
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

// In the first scenario the notice goes out at 08:00. At 07:45 the next day it is 23 h 45 min old
// and stays quiet; at 08:00 it is exactly 24 hours old and repeats, so the limit is inclusive. In
// the second, mail joins calendar after 15 minutes and the new member alone is enough for another
// notice.
TEST_F(Watchdog, DosesTheAlarmAndForgivesTheCoresOwnAbsence) {
  // In the sleep scenarios the gap begins at 22:00. Mail last heard at 06:30 was 15.5 hours old
  // then, so its 24.5 hours at 07:00 are forgiven until 09:00, two hours after waking. The passes
  // between are 40 minutes apart, under the 45 that would count as a new absence. Mail last heard
  // at 16:00 the day before was already 30 hours old at 22:00, so waking forgives nothing.
  const std::vector<Scenario> scenarios = {
      {"two silent at 08:00, one recovers silently, the other repeats a day later",
       {{"2026-08-05T08:00:00Z", {{"mail", "2026-08-04T06:00:00Z"}, {"calendar", std::nullopt}},
         "watchdog: 2 connector(s) silent (calendar, mail) \xE2\x80\x94 notified", 1},
        {"2026-08-05T08:15:00Z", {{"mail", "2026-08-05T08:10:00Z"}},
         "watchdog: 1 connector(s) silent (calendar) \xE2\x80\x94 suppressed", 1},
        {"2026-08-05T08:30:00Z", {}, "watchdog: 1 connector(s) silent (calendar) \xE2\x80\x94 suppressed", 1},
        {"2026-08-06T07:45:00Z", {{"mail", "2026-08-06T07:40:00Z"}},
         "watchdog: 1 connector(s) silent (calendar) \xE2\x80\x94 suppressed", 1},
        {"2026-08-06T08:00:00Z", {}, "watchdog: 1 connector(s) silent (calendar) \xE2\x80\x94 notified", 2}}},
      {"a joiner speaks at once, naming all",
       {{"2026-08-05T08:00:00Z", {{"mail", "2026-08-05T07:00:00Z"}, {"calendar", std::nullopt}},
         "watchdog: 1 connector(s) silent (calendar) \xE2\x80\x94 notified", 1},
        {"2026-08-05T08:15:00Z", {{"mail", "2026-08-04T02:00:00Z"}},
         "watchdog: 2 connector(s) silent (calendar, mail) \xE2\x80\x94 notified", 2}}},
      {"slept 22:00 to 07:00 with mail fresh at the gap's start: settled two hours after waking",
       {{"2026-08-04T22:00:00Z", {{"mail", "2026-08-04T06:30:00Z"}, {"calendar", "2026-08-04T21:00:00Z"}},
         "watchdog: all connectors reporting", 0},
        {"2026-08-05T07:00:00Z", {{"calendar", "2026-08-05T06:59:00Z"}}, "watchdog: all connectors reporting", 0},
        {"2026-08-05T07:40:00Z", {}, "watchdog: all connectors reporting", 0},
        {"2026-08-05T08:20:00Z", {}, "watchdog: all connectors reporting", 0},
        {"2026-08-05T09:00:00Z", {}, "watchdog: 1 connector(s) silent (mail) \xE2\x80\x94 notified", 1}}},
      {"silent 30 hours before the sleep: reported at the first pass after waking",
       {{"2026-08-04T22:00:00Z", {{"mail", "2026-08-04T06:30:00Z"}, {"calendar", "2026-08-04T21:00:00Z"}},
         "watchdog: all connectors reporting", 0},
        {"2026-08-05T07:00:00Z", {{"mail", "2026-08-03T16:00:00Z"}, {"calendar", "2026-08-05T06:59:00Z"}},
         "watchdog: 1 connector(s) silent (mail) \xE2\x80\x94 notified", 1}}},
  };
  int n = 0;
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    fresh("case" + std::to_string(++n) + ".db");
    // The recorder is shared by all scenarios, so pushes are counted from this baseline.
    const std::size_t before = rec.calls().size();
    for (const auto& step : sc.steps) {
      SCOPED_TRACE(step.now);
      // A connector that a step does not name keeps its earlier row; an empty list means only time
      // has passed.
      for (const auto& [c, t] : step.beats) beat(c, t);
      EXPECT_EQ(summary_line(pass(step.now)), step.line);
      EXPECT_EQ(rec.calls().size() - before, step.pushes);
    }
  }
}

// The stored records decide a pass on their own: an old notice repeats, a
// long absence of the core is forgiven until it has settled.
TEST_F(Watchdog, StoredRecordsDecideThePass) {
  struct Case {
    const char* name;
    std::string alarm, awake;   // "": no record
    std::string line;
  };
  // Against noon, the stored notices are 25 and 23 hours old, one on each side of the 24-hour
  // limit. The ten-hour gap began at 02:00, when mail was 16 hours old and so still fresh. In the
  // last case the previous pass is 15 minutes old and waking lies 3 hours back, past the 2-hour
  // settling time.
  const std::string now = "2026-08-05T12:00:00Z";
  const std::vector<Case> cases = {
      {"a notice 25 hours old repeats", R"({"names": ["mail"], "said_at": "2026-08-04T11:00:00Z"})", "",
       "watchdog: 1 connector(s) silent (mail) \xE2\x80\x94 notified"},
      {"a notice 23 hours old does not", R"({"names": ["mail"], "said_at": "2026-08-04T13:00:00Z"})", "",
       "watchdog: 1 connector(s) silent (mail) \xE2\x80\x94 suppressed"},
      {"the core away for 10 hours: mail was fresh when it left", "",
       R"({"last_pass": "2026-08-05T02:00:00Z", "began": null, "woke": null})", "watchdog: all connectors reporting"},
      {"woke 3 hours ago: settled, so mail is reported", "",
       R"({"last_pass": "2026-08-05T11:45:00Z", "began": "2026-08-05T02:00:00Z", "woke": "2026-08-05T09:00:00Z"})",
       "watchdog: 1 connector(s) silent (mail) \xE2\x80\x94 notified"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh("stored" + std::to_string(++n) + ".db");
    // Leaves mail as the one configured source; otherwise the calendar, which has no heartbeat
    // here, would be silent too.
    cfg["calendars"].erase("caldav_url");
    beat("mail", "2026-08-04T10:00:00Z");   // 26 hours before the pass
    if (!c.alarm.empty()) store::kv_set(con, ALARM_KEY, c.alarm);
    if (!c.awake.empty()) store::kv_set(con, AWAKE_KEY, c.awake);
    con.commit();
    EXPECT_EQ(summary_line(pass(now)), c.line);
  }
  // Collection switched off: nothing is silent and the alarm record goes.
  con.exec("INSERT INTO source_permissions(source, collect, derive, proactive) VALUES ('mail', 0, 1, 1)");
  // This goes on in the last case's database, where the noon pass has just recorded an alarm for
  // mail. The heartbeat is unchanged, so the permission row is what quiets it.
  con.commit();
  EXPECT_EQ(summary_line(pass("2026-08-05T12:15:00Z")), "watchdog: all connectors reporting");
  EXPECT_FALSE(record(ALARM_KEY));
}

TEST_F(Watchdog, ShrinkingSetKeepsTheFirstNoticeTimeAndAnEmptySetClearsTheRecord) {
  beat("mail", std::nullopt);
  beat("calendar", std::nullopt);
  pass("2026-08-05T08:00:00Z");
  beat("mail", "2026-08-05T08:10:00Z");
  pass("2026-08-05T08:15:00Z");
  // The record loses mail but keeps 08:00, not 08:15: the day until a repeat runs from the notice
  // that was sent, and a shrinking set does not postpone it.
  EXPECT_EQ(*record(ALARM_KEY), (json{{"names", {"calendar"}}, {"said_at", "2026-08-05T08:00:00Z"}}));
  beat("calendar", "2026-08-05T08:20:00Z");
  EXPECT_EQ(pass("2026-08-05T08:30:00Z").reason, "ok");
  EXPECT_FALSE(record(ALARM_KEY));
  EXPECT_FALSE(store::kv_get(con, PASS_KEY));   // the lease is given back
}

TEST_F(Watchdog, NoticeGoesThroughTheGateWithTheOwnersWords) {
  // Berlin is two hours ahead of UTC in August, so 12:03 UTC must read 14:03 in the notice.
  cfg["timezone"] = "Europe/Berlin";
  beat("mail", "2026-08-04T12:03:00Z");
  beat("calendar", std::nullopt);
  pass("2026-08-05T14:00:00Z");
  // An ASSERT, because the next line indexes the first call.
  ASSERT_EQ(rec.calls().size(), 1u);
  EXPECT_EQ(rec.calls()[0].title, "Connector down");
  const auto row = con.query_one("SELECT * FROM recommendations WHERE type = 'connector_down'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get_int("intervention_level"), 4);
  EXPECT_EQ(row->get_text("domain"), "admin");
  // The codes follow the health check's order, calendar first, although mail was written first.
  EXPECT_EQ(json::parse(row->get_text("reason_codes")), (json{"heartbeat_stale", "stale:calendar", "stale:mail"}));
  EXPECT_EQ(notice_body({{"calendar", std::nullopt}, {"mail", "2026-08-04T12:03:00Z"}}, cfg),
            "I haven't heard from Calendar (never once) and Email (silent since Tue 04 Aug 14:03) in over a day "
            "\xE2\x80\x94 I might be missing things there.");
  // Labels without a word of their own are capitalised and lose the underscore. The empty config
  // shows that the body needs no timezone setting when no time is printed.
  EXPECT_EQ(notice_body({{"a", std::nullopt}, {"b", std::nullopt}, {"plan_calendar", std::nullopt}}, json::object()),
            "I haven't heard from A (never once), B (never once) and Plan Calendar (never once) in over a day "
            "\xE2\x80\x94 I might be missing things there.");
}

TEST_F(Watchdog, UnreadableInputsCountAsNothing) {
  beat("mail", "not a time");
  beat("calendar", "2026-08-05T07:00:00Z");
  // One record is not JSON at all, the other is valid JSON of the wrong shape; both must count as
  // no record.
  store::kv_set(con, ALARM_KEY, "{broken");
  store::kv_set(con, AWAKE_KEY, "[1,2]");
  con.commit();
  const auto silent = stale_connectors_since(con, cfg, util::FixedClock(at("2026-08-05T08:00:00Z")));
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_EQ(silent[0].label, "mail");
  EXPECT_FALSE(silent[0].last_ok);
  // With the broken alarm record ignored there is no earlier notice to hold this one back, and the
  // pass replaces the broken awake record with a readable one.
  EXPECT_EQ(pass("2026-08-05T08:00:00Z").reason, "notified");
  EXPECT_EQ(record(AWAKE_KEY)->at("last_pass"), "2026-08-05T08:00:00Z");
}

TEST_F(Watchdog, SourcesIdleByChoiceNeverAlarm) {
  struct Case {
    const char* name;
    std::function<void(store::Db&)> idle;
  };
  const std::vector<Case> cases = {
      {"collection off", [](store::Db& c) {
         c.exec("INSERT INTO source_permissions(source, collect, derive, proactive) VALUES ('mail', 0, 0, 0)");
       }},
      {"gated and read by no enabled module",
       [](store::Db& c) { c.exec("UPDATE advocate_modules SET enabled = 0"); }},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fresh("idle" + std::to_string(++n) + ".db");
    beat("mail", std::nullopt);
    beat("calendar", "2026-08-05T07:00:00Z");
    // Mail has to be silent first; without this check the empty list below could come from a
    // source that was not watched at all.
    ASSERT_EQ(stale_connectors(con, cfg, util::FixedClock(at("2026-08-05T08:00:00Z"))), std::vector<std::string>{"mail"});
    k.idle(con);
    con.commit();
    EXPECT_TRUE(stale_connectors(con, cfg, util::FixedClock(at("2026-08-05T08:00:00Z"))).empty());
  }
}

TEST_F(Watchdog, OverlappingPassesNotifyOnce) {
  beat("mail", std::nullopt);
  // Sized before the threads start, so each one writes its own element and the vector does not
  // move.
  std::vector<std::string> reasons(4);
  {
    // The jthreads join at the end of this scope, so the checks below run after all four passes.
    std::vector<std::jthread> passes;
    for (int i = 0; i < 4; ++i)
      passes.emplace_back([&, i] {
        // Each pass has its own connection, so the passes meet in the database file, as separate
        // processes would.
        store::Db own = store::Db::open(path);
        util::FixedClock clock(at("2026-08-05T08:00:00Z"));
        reasons[i] = check_connectors(own, cfg, clock, deliver::Push::of(rec.push())).reason;
      });
  }
  EXPECT_EQ(rec.calls().size(), 1u);
  // Whether the other three find the lease taken or the notice already recorded depends on timing,
  // so only the single "notified" is fixed.
  EXPECT_EQ(std::count(reasons.begin(), reasons.end(), "notified"), 1);
  // A claim left by a killed pass expires.
  store::kv_set(con, PASS_KEY, R"({"claimed_at":"2026-08-05T08:00:00Z","holder":"gone"})");
  con.commit();
  // The claim from 08:00 holds for five minutes: at 08:04 it still blocks, at 08:06 it has lapsed.
  // That later pass is then suppressed by the notice the threads recorded at 08:00.
  EXPECT_EQ(summary_line(pass("2026-08-05T08:04:00Z")), "watchdog: another pass is running");
  EXPECT_EQ(pass("2026-08-05T08:06:00Z").reason, "suppressed");
}

}  // namespace
}  // namespace kavio::watchdog
