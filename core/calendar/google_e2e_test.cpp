// `kavio-core run calendar-read` against the Google fake with two signed-in
// accounts, every read through the program's native sources server.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include <nlohmann/json.hpp>

#include "actions/executors/calendar.hpp"
#include "actions/executors/calendar_google.hpp"
#include "calendar/calendar_caldav.hpp"
#include "calendar/calendar_google.hpp"
#include "calendar/testing/calendar_test_support.hpp"
#include "calendar/feed_status.hpp"
#include "calendar/testing/google_testing.hpp"
#include "calendar/readback.hpp"
#include "context/heartbeats.hpp"
#include "deliver/push.hpp"

namespace kavio::calendar {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* OWNER = "owner@example.org";
constexpr const char* SECOND = "second@example.org";
constexpr const char* PLAN_ID = "plan@group.calendar.google.com";

// Counts from today's midnight in UTC, so the events stay near the present whatever day the test
// runs: at(1, 9) is tomorrow at 09:00 UTC.
std::string at(int day, int hour) {
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return util::iso_utc(util::Instant(today + std::chrono::days(day) + std::chrono::hours(hour)));
}

Json timed(const std::string& summary, int day, int hour) {
  return {{"summary", summary}, {"start", {{"dateTime", at(day, hour)}}}, {"end", {{"dateTime", at(day, hour + 1)}}}};
}

// Runs the job twice on one home. The first run fills the mirror from both accounts; the second
// meets a failed listing and must leave the same rows behind.
TEST(GoogleCalendarRead, TwoAccountsIntoTheMirrorAndAFailedListing) {
  ASSERT_FALSE(testing::core_program().empty()) << "KAVIO_BUILD_DIR is not set";
  testing::GoogleHome home({OWNER, SECOND});
  // The same name is configured here and given to the calendar below; that pairing lets the run
  // tell the plan calendar from the owner's other ones and keep its events out of the mirror.
  home.cfg()["calendars"]["kavio_calendar"] = "Kavio plan";
  home.write_config();
  home.calendar(PLAN_ID, "Kavio plan", OWNER);

  home.event(OWNER, OWNER, timed("Dentist", 1, 9));
  Json daily = timed("Standup", 1, 8);
  // Tomorrow, the day after and the third day at 08:00: one stored event that must come out as
  // three rows.
  daily["recurrence"] = {"RRULE:FREQ=DAILY;COUNT=3"};
  const std::string series = home.event(OWNER, OWNER, daily)["id"].get<std::string>();
  const std::string gone = home.event(OWNER, OWNER, timed("Cancelled", 2, 14))["id"].get<std::string>();
  // Deleted before the first run, so it must not be among the entries counted below.
  ASSERT_EQ(home.api(OWNER, "DELETE", "/calendars/" + testing::path_segment(OWNER) + "/events/" + gone).first, 204);
  Json declined = timed("Declined", 2, 15);
  // The outer braces make a list holding one attendee. The self mark makes the refusal the owner's
  // own and not another guest's.
  declined["attendees"] = {{{"email", OWNER}, {"self", true}, {"responseStatus", "declined"}}};
  home.event(OWNER, OWNER, declined);
  Json marked = timed("Plan block", 2, 16);
  marked["extendedProperties"] = {{"private", {{"kavio_plan", "1"}}}};
  home.event(OWNER, OWNER, marked);
  home.event(OWNER, PLAN_ID, timed("In the plan calendar", 1, 13));
  home.event(SECOND, SECOND, timed("Second's lunch", 1, 12));

  auto r = home.run({"run", "calendar-read"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Five is Dentist, three Standups and the second account's lunch. The deleted, the declined, the
  // marked and the plan calendar's event are left out.
  EXPECT_EQ(r.out, "calendar-read: 5 entries in the window\n") << r.err;

  store::Db con = store::Db::open(home.db_path());
  std::map<std::string, int> by_calendar;
  int in_series = 0;
  for (const auto& row : testing::mirror_rows(con)) {
    ++by_calendar[row.calendar];
    // rfind with position 0 tests for a prefix. An instance's uid is the series id, "@google.com:"
    // and its start, so the colon keeps the match to uids that carry a start.
    if (row.uid.rfind(series + "@google.com:", 0) == 0) ++in_series;
  }
  EXPECT_EQ(in_series, 3);
  EXPECT_EQ(by_calendar, (std::map<std::string, int>{{OWNER, 4}, {SECOND, 1}}));
  const auto first_uid = con.scalar_text(
      "SELECT json_extract(payload, '$.source_record_id') FROM events WHERE source = 'calendar' "
      "AND json_extract(payload, '$.summary') = 'Standup' ORDER BY ts LIMIT 1");
  EXPECT_EQ(first_uid.value_or(""), series + "@google.com:" + at(1, 8));
  const Json ids = Json::parse(store::kv_get(con, calendar_google::IDS_KEY).value_or("{}"));
  // The plan calendar's id is learned although its events are not mirrored.
  EXPECT_EQ(ids.value("Kavio plan", ""), PLAN_ID) << ids.dump();
  EXPECT_EQ(ids.value(OWNER, ""), OWNER) << ids.dump();
  const auto before = testing::mirror_rows(con);
  con.close();

  // The first account's calendar list answers 500 once. Its back-off is its
  // own: the second account is still read, and the job goes on.
  home.google().fail({{"path", "/calendar/v3/users/me/calendarList"}, {"status", 500}, {"count", 1}});
  r = home.run({"run", "calendar-read"});
  // One account's failure does not fail the job: the exit code stays 0 and the error is found in
  // the heartbeat instead.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  con = store::Db::open(home.db_path());
  const auto hb = context::heartbeats::get(con, HEARTBEAT);
  ASSERT_TRUE(hb);
  const std::string prefix = std::string("google account '") + OWNER + "': calendars could not be listed (";
  EXPECT_EQ(hb->last_error.value_or("").rfind(prefix, 0), 0u) << hb->last_error.value_or("");
  const auto after = testing::mirror_rows(con);
  // Equal sizes must be asserted first, since the loop indexes both lists. Equal ids then show
  // that the failed listing neither removed the owner's rows nor replaced them with new ones.
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].id, before[i].id);
  std::map<std::string, std::string> feeds;
  for (const auto& f : feed_status::read(con)) feeds[f.name] = f.ok ? "ok" : f.reason.value_or("?");
  EXPECT_EQ(feeds[OWNER], "transport_failed");
  EXPECT_EQ(feeds[SECOND], "ok");
  EXPECT_EQ(hb->last_error.value_or("").find("(retry_pending)"), std::string::npos) << hb->last_error.value_or("");
}

}  // namespace
}  // namespace kavio::calendar

namespace kavio::calendar {
namespace {

// Puts three executed actions in the outbox, of which one points at a missing event that deserves
// a notice, then sweeps twice to show that the notice is raised once.
TEST(CalendarReadback, AWriteThatDidNotLandBecomesOneNotice) {
  ASSERT_FALSE(testing::core_program().empty()) << "KAVIO_BUILD_DIR is not set";
  testing::GoogleHome home({OWNER});
  home.cfg()["quiet_hours"] = {"00:00", "00:00"};
  home.write_config();
  const Json landed = home.event(OWNER, OWNER, timed("Haircut", 1, 10));
  store::Db con = store::Db::open(home.db_path());
  const std::string now = util::iso_utc(util::SystemClock().now());
  // Inserts an action as already executed, so nothing is sent to Google; the result text carries
  // the event id the sweep looks up. The returned row id is the key for readback::record. SQLite
  // keeps the last row id per connection, so reading it after the commit is fine.
  auto executed = [&](const Json& params, const std::string& result) {
    con.exec("INSERT INTO action_outbox(created_at, updated_at, action_type, params, status, disposition, executed_at, "
             "result) VALUES (?, ?, 'calendar.create', ?, 'executed', 'auto', ?, ?)",
             {now, now, params.dump(), now, result});
    con.commit();
    return con.last_insert_rowid();
  };
  // The date is fixed, unlike the other events', because the notice's wording is checked below and
  // must read Tue 3 Mar, 14:30.
  const auto missing = executed({{"summary", "Dentist"}, {"start", "2026-03-03T14:30:00Z"}, {"end", "2026-03-03T15:00:00Z"}},
                                "google_event:nosuchevent1");
  // Title, start and end repeat those of the event created above, so this one must match.
  const auto ok = executed({{"summary", "Haircut"}, {"start", at(1, 10)}, {"end", at(1, 11)}},
                           "google_event:" + landed["id"].get<std::string>());
  // This event does not exist in the fake either, yet the sweep returns 1 and not 2: an action
  // with plan_mirror raises no notice.
  executed({{"summary", "Plan"}, {"plan_mirror", "2026-03-03"}}, "google_event:planentry1");
  // The sweep reaches the executors through these functions. The test wires in the real ones, so
  // the lookups go through the home's configuration and not to canned answers.
  readback::Seams seams;
  seams.write_target = [](const Json& cfg) { return actions::executors::calendar_google::write_target(cfg); };
  seams.remote_ref = [](store::Db& c, const Json& cfg, const std::string& ref) {
    return actions::executors::calendar::remote_ref(c, cfg, ref);
  };
  int pushed = 0;
  const auto push = deliver::Push::of([&](const deliver::PushNotice&) { ++pushed; });
  const util::SystemClock clock;
  EXPECT_EQ(readback::sweep(con, home.cfg(), clock, push, seams), 1);
  const auto rec = con.query_one("SELECT id, type, message, reason_codes FROM recommendations ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->get_text("type"), "connector_down");
  EXPECT_NE(rec->get_text("reason_codes").find("calendar_readback_mismatch"), std::string::npos);
  // The stored message keeps the words; its quotes are the store's own.
  EXPECT_NE(rec->get_text("message").find("Dentist"), std::string::npos) << rec->get_text("message");
  EXPECT_NE(rec->get_text("message").find(" (Tue 3 Mar, 14:30) is not in your calendar."), std::string::npos)
      << rec->get_text("message");
  const auto stored = readback::record(con, missing);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["verdict"], "mismatch");
  EXPECT_EQ((*stored)["target_absent"], true);
  // The stored verdict points at the notice it caused, which ties the two rows together.
  EXPECT_EQ((*stored)["recommendation_id"], rec->get_int("id"));
  EXPECT_EQ((*readback::record(con, ok))["verdict"], "matched");
  // Taken before the second sweep, which must return 0 and add no row: a mismatch already reported
  // is not reported again.
  const auto count = con.scalar_int("SELECT count(*) FROM recommendations");
  EXPECT_EQ(readback::sweep(con, home.cfg(), clock, push, seams), 0);
  EXPECT_EQ(con.scalar_int("SELECT count(*) FROM recommendations"), count);
}

}  // namespace
}  // namespace kavio::calendar
