// `kavio-core run calendar-read` against the Google fake with two signed-in
// accounts, every read through the program's native sources server.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include <nlohmann/json.hpp>

#include "calendar/calendar_caldav.hpp"
#include "calendar/calendar_google.hpp"
#include "calendar/calendar_test_support.hpp"
#include "calendar/feed_status.hpp"
#include "calendar/google_testing.hpp"
#include "context/heartbeats.hpp"

namespace kavio::calendar {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* OWNER = "owner@example.org";
constexpr const char* SECOND = "second@example.org";
constexpr const char* PLAN_ID = "plan@group.calendar.google.com";

std::string at(int day, int hour) {
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return util::iso_utc(util::Instant(today + std::chrono::days(day) + std::chrono::hours(hour)));
}

Json timed(const std::string& summary, int day, int hour) {
  return {{"summary", summary}, {"start", {{"dateTime", at(day, hour)}}}, {"end", {{"dateTime", at(day, hour + 1)}}}};
}

TEST(GoogleCalendarRead, TwoAccountsIntoTheMirrorAndAFailedListing) {
  ASSERT_FALSE(testing::core_program().empty()) << "KAVIO_BUILD_DIR is not set";
  testing::GoogleHome home({OWNER, SECOND});
  home.cfg()["calendars"]["kavio_calendar"] = "Kavio plan";
  home.write_config();
  home.calendar(PLAN_ID, "Kavio plan", OWNER);

  home.event(OWNER, OWNER, timed("Dentist", 1, 9));
  Json daily = timed("Standup", 1, 8);
  daily["recurrence"] = {"RRULE:FREQ=DAILY;COUNT=3"};
  const std::string series = home.event(OWNER, OWNER, daily)["id"].get<std::string>();
  const std::string gone = home.event(OWNER, OWNER, timed("Cancelled", 2, 14))["id"].get<std::string>();
  ASSERT_EQ(home.api(OWNER, "DELETE", "/calendars/" + testing::path_segment(OWNER) + "/events/" + gone).first, 204);
  Json declined = timed("Declined", 2, 15);
  declined["attendees"] = {{{"email", OWNER}, {"self", true}, {"responseStatus", "declined"}}};
  home.event(OWNER, OWNER, declined);
  Json marked = timed("Plan block", 2, 16);
  marked["extendedProperties"] = {{"private", {{"kavio_plan", "1"}}}};
  home.event(OWNER, OWNER, marked);
  home.event(OWNER, PLAN_ID, timed("In the plan calendar", 1, 13));
  home.event(SECOND, SECOND, timed("Second's lunch", 1, 12));

  auto r = home.run({"run", "calendar-read"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "calendar-read: 5 entries in the window\n") << r.err;

  store::Db con = store::Db::open(home.db_path());
  std::map<std::string, int> by_calendar;
  int in_series = 0;
  for (const auto& row : testing::mirror_rows(con)) {
    ++by_calendar[row.calendar];
    if (row.uid.rfind(series + "@google.com:", 0) == 0) ++in_series;
  }
  EXPECT_EQ(in_series, 3);
  EXPECT_EQ(by_calendar, (std::map<std::string, int>{{OWNER, 4}, {SECOND, 1}}));
  const auto first_uid = con.scalar_text(
      "SELECT json_extract(payload, '$.source_record_id') FROM events WHERE source = 'calendar' "
      "AND json_extract(payload, '$.summary') = 'Standup' ORDER BY ts LIMIT 1");
  EXPECT_EQ(first_uid.value_or(""), series + "@google.com:" + at(1, 8));
  const Json ids = Json::parse(store::kv_get(con, calendar_google::IDS_KEY).value_or("{}"));
  EXPECT_EQ(ids.value("Kavio plan", ""), PLAN_ID) << ids.dump();
  EXPECT_EQ(ids.value(OWNER, ""), OWNER) << ids.dump();
  const auto before = testing::mirror_rows(con);
  con.close();

  // The first account's calendar list answers 500 once. The native
  // connection's back-off then holds the second account's read too
  // (retry_pending), so nothing syncs and the job says it will retry.
  home.google().fail({{"path", "/calendar/v3/users/me/calendarList"}, {"status", 500}, {"count", 1}});
  r = home.run({"run", "calendar-read"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err, "calendar-read: Google calendar read failed; will retry\n");
  con = store::Db::open(home.db_path());
  const auto hb = context::heartbeats::get(con, HEARTBEAT);
  ASSERT_TRUE(hb);
  const std::string prefix = std::string("google account '") + OWNER + "': calendars could not be listed (";
  EXPECT_EQ(hb->last_error.value_or("").rfind(prefix, 0), 0u) << hb->last_error.value_or("");
  const auto after = testing::mirror_rows(con);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].id, before[i].id);
  std::map<std::string, std::string> feeds;
  for (const auto& f : feed_status::read(con)) feeds[f.name] = f.ok ? "ok" : f.reason.value_or("?");
  EXPECT_EQ(feeds[OWNER], "transport_failed");
  EXPECT_EQ(feeds[SECOND], "transport_failed");
  EXPECT_NE(hb->last_error.value_or("").find("(retry_pending)"), std::string::npos) << hb->last_error.value_or("");
}

}  // namespace
}  // namespace kavio::calendar
