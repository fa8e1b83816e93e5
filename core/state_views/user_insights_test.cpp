/*
 * Runs snapshot against a fresh copy of a database and a fixed clock, and checks the reply's
 * figures, labels and freshness. Each test inserts its own rows through the fixture, calls
 * snapshot and picks single figures out of the JSON by section and item id. The rows are chosen in
 * pairs around a rule, one that counts and one that does not, so a total shows which rows were
 * dropped.
 */
#include "state_views/user_insights.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/testing.hpp"

namespace kavio::state_views::user_insights {
namespace {

using Json = nlohmann::ordered_json;

class UserInsights : public ::testing::Test {
 protected:
  // Each test opens its own copy in its own temporary directory, so rows never carry over from one
  // test to the next.
  void SetUp() override { con = store::Db::open(store::testing::fresh_db_copy(dir.path())); }
  // An empty chat is stored as null, while an empty sender stays an empty string. The running
  // number gives each message its own record id.
  void message(const std::string& source, const std::string& ts, bool from_me, const std::string& chat,
               const std::string& sender, bool bulk = false) {
    con.exec("INSERT INTO messages(source, source_record_id, chat_id, sender_raw, ts, body, is_from_me, is_bulk)"
             " VALUES (?, ?, ?, ?, ?, 'x', ?, ?)",
             {source, "r" + std::to_string(++seq), chat.empty() ? store::Param() : store::Param(chat), sender, ts,
              from_me, bulk});
    con.commit();
  }
  // Returns null when the reply has no such section, which lets a test check that a section was
  // left out.
  Json section(const Json& reply, const std::string& id) {
    for (const auto& s : reply["sections"])
      if (s["id"] == id) return s;
    return Json();
  }
  // Use it for a section that is in the reply: the key lookup on a null section throws. An unknown
  // item id gives null.
  Json item(const Json& reply, const std::string& section_id, const std::string& id) {
    const Json s = section(reply, section_id);
    for (const auto& i : s["items"])
      if (i["id"] == id) return i;
    return Json();
  }
  kavio::util::testing::TempDir dir;
  store::Db con;
  Json cfg = Json{{"timezone", "Europe/London"}};
  // London is on GMT on this date, so local midnight is 00:00Z. At 10:00Z the two-hour limit falls
  // at 08:00Z, and the calendar's one-day limit at 10:00Z on 17 March.
  util::FixedClock clock{*util::parse_iso_utc("2026-03-18T10:00:00Z")};
  int seq = 0;
};

TEST_F(UserInsights, EmptyProfileSaysSoWithNullsAndSevenEmptyDays) {
  const Json r = snapshot(con, cfg, clock);
  EXPECT_EQ(r["state"], "empty");
  EXPECT_EQ(r["window"]["start"], "2026-03-12T00:00:00Z");
  EXPECT_EQ(r["window"]["days"], 7);
  ASSERT_EQ(r["sections"][0]["id"], "communication");
  // Asserted before the loop, which would pass without checking anything if the list were empty.
  ASSERT_EQ(r["sections"][0]["items"].size(), 5u);
  for (const auto& i : r["sections"][0]["items"]) {
    EXPECT_TRUE(i["value"].is_null()) << i["id"];
    EXPECT_EQ(i["freshness"], "unknown");
  }
  // The calendar section is present without any rows or heartbeat; its figures are null and not 0,
  // because nothing shows that the calendar was ever read.
  const Json cal = item(r, "calendar_observed", "calendar.timed_entries");
  EXPECT_TRUE(cal["value"].is_null());
  EXPECT_EQ(cal["freshness"], "unknown");
  ASSERT_EQ(r["daily_messages"].size(), 7u);
  EXPECT_EQ(r["daily_messages"][0], (Json{{"day", "2026-03-12"}, {"sent", nullptr}, {"received", nullptr}}));
  EXPECT_EQ(r["daily_messages"][6]["day"], "2026-03-18");
}

TEST_F(UserInsights, MeasuredCorrespondentsAreFreshAllowedAndNotBroadcasts) {
  // Both messages are older than the seven-day window. They are here only to make their sources
  // known, since the list of sources is drawn from all stored messages, and signal gets none.
  message("imessage", "2026-03-01T09:00:00Z", false, "chat-1", "+44 7700 900001");
  message("mail", "2026-03-01T09:00:00Z", false, "", "anna@example.org");
  // The class is stored in lower case while the metric below uses mixed case, so the match depends
  // on lowering the address.
  con.exec("INSERT INTO mail_sender_class (sender, class) VALUES ('news@shop.example', 'broadcast')");
  con.exec("INSERT INTO relationship_metrics (source, sender_raw, computed_at) VALUES"
           " ('imessage', '+44 7700 900001', '2026-03-18T09:00:00Z'),"   // fresh
           " ('imessage', '+44 7700 900002', '2026-03-18T07:00:00Z'),"   // three hours old
           " ('imessage', '+44 7700 900003', '2026-03-18T11:00:00Z'),"   // in the future
           " ('mail', 'anna@example.org', '2026-03-18T09:30:00Z'),"
           " ('mail', 'News@Shop.example', '2026-03-18T09:30:00Z'),"      // a broadcast sender
           " ('signal', '+44 7700 900004', '2026-03-18T09:30:00Z')");    // no messages from that source
  con.commit();
  const Json r = snapshot(con, cfg, clock);
  const Json measured = item(r, "relationships", "relationships.measured");
  ASSERT_TRUE(measured.is_object()) << r["sections"].dump();
  // The fresh imessage row and the anna row remain. The others fall to age, a future time, the
  // broadcast class and a source without messages.
  EXPECT_EQ(measured["value"], 2);
  EXPECT_EQ(measured["evidence_count"], 2);
  EXPECT_EQ(measured["unit"], "correspondents");
  EXPECT_EQ(measured["window"], "existing measurement windows");
  EXPECT_EQ(measured["freshness"], "fresh");
  EXPECT_EQ(r["sections"].back()["label"], "Conversation coverage");

  // Now four hours old, every metric is past the limit, and the section disappears instead of
  // reporting 0.
  con.exec("UPDATE relationship_metrics SET computed_at = '2026-03-18T06:00:00Z'");
  con.commit();
  EXPECT_TRUE(section(snapshot(con, cfg, clock), "relationships").is_null());
}

TEST_F(UserInsights, CountsOwnMailAndDirectMessagesButNotNewslettersOrNaiveTimes) {
  // The same address appears twice: the owner's mail to it counts, the bulk mail from it does not.
  message("mail", "2026-03-17T09:00:00Z", true, "", "news@paper.example");
  message("mail", "2026-03-17T10:00:00Z", false, "", "news@paper.example", true);   // bulk newsletter
  message("imessage", "2026-03-18T08:00:00Z", false, "chat-1", "+447700900123");
  message("imessage", "2026-03-18T08:30:00", true, "chat-1", "");   // no offset: not counted
  message("imessage", "2026-03-10T08:30:00Z", true, "chat-1", "");  // before the window
  const Json r = snapshot(con, cfg, clock);
  EXPECT_EQ(r["state"], "ready");
  EXPECT_EQ(item(r, "communication", "messages.sent")["value"], 1);
  EXPECT_EQ(item(r, "communication", "messages.received")["value"], 1);
  // 17 March through the sent mail and 18 March through the incoming message.
  EXPECT_EQ(item(r, "communication", "messages.active_days")["value"], 2);
  EXPECT_EQ(item(r, "communication", "messages.conversations")["value"], 1);   // mail without sender identity is not one
  // A known 0 and not null: one counted message has a chat id, but only the incoming direction was
  // seen. The two own messages in chat-1 were dropped for their times.
  EXPECT_EQ(item(r, "communication", "messages.reciprocal")["value"], 0);
  EXPECT_EQ(r["coverage"]["records"], 2);
  // Index 5 is five days after 12 March. The day has a message, so received is 0 where an empty
  // day would show null.
  EXPECT_EQ(r["daily_messages"][5], (Json{{"day", "2026-03-17"}, {"sent", 1}, {"received", 0}}));

  // An own message with a valid time inside the window completes the second direction of chat-1.
  message("imessage", "2026-03-18T09:00:00Z", true, "chat-1", "");
  EXPECT_EQ(item(snapshot(con, cfg, clock), "communication", "messages.reciprocal")["value"], 1);
}

TEST_F(UserInsights, FeaturesShowOnlyWhileFreshAndCalendarGoesStaleAfterADay) {
  // At 10:00Z the sleep row is three hours old and the other rows one hour. 'unrelated' is recent
  // too, but its name is not among the known features.
  con.exec("INSERT INTO features (name, \"window\", value, computed_at) VALUES"
           " ('sleep_hours', '7d', 7.25, '2026-03-18T07:00:00Z'), ('movement_volume', '7d', 8123, '2026-03-18T09:00:00Z'),"
           " ('daylight_minutes', '7d', 0.7142857142857143, '2026-03-18T09:00:00Z'),"
           " ('unrelated', '7d', 1, '2026-03-18T09:00:00Z')");
  con.exec("INSERT INTO heartbeats (connector, last_ok) VALUES ('calendar', '2026-03-17T09:00:00Z')");
  con.commit();
  const Json r = snapshot(con, cfg, clock);
  const Json steps = item(r, "recorded_patterns", "movement_volume:7d");
  EXPECT_EQ(steps["label"], "Mean daily steps recorded");
  EXPECT_EQ(steps["unit"], "steps/day");
  EXPECT_EQ(steps["value"], 8123.0);
  EXPECT_EQ(steps["freshness"], "fresh");
  const Json sleep = item(r, "recorded_patterns", "sleep_hours:7d");
  EXPECT_TRUE(sleep["value"].is_null());
  EXPECT_EQ(sleep["freshness"], "stale");
  // Compares the printed text, so it also catches a value that is close to 0.71 but prints with
  // more digits.
  EXPECT_EQ(item(r, "recorded_patterns", "daylight_minutes:7d")["value"].dump(), "0.71");
  // The stale sleep row is still listed, with a null value; only the unknown name is left out.
  EXPECT_EQ(section(r, "recorded_patterns")["items"].size(), 3u);
  const Json cal = item(r, "calendar_observed", "calendar.recorded_hours");
  // The heartbeat is 25 hours old, one past the limit. The time of that sync is still reported, so
  // a reader can see how old it is.
  EXPECT_EQ(cal["freshness"], "stale");
  EXPECT_TRUE(cal["value"].is_null());
  EXPECT_EQ(cal["computed_at"], "2026-03-17T09:00:00Z");
}

TEST_F(UserInsights, CalendarHoursMergeOverlapsAndLeaveOutFreeCancelledAndLongEntries) {
  con.exec("INSERT INTO heartbeats (connector, last_ok) VALUES ('calendar', '2026-03-18T09:00:00Z')");
  // The insert names no type, so these entries count only because the table itself supplies the
  // appointment type that the reader requires.
  const auto ev = [&](const char* s, const char* e, const std::string& payload) {
    con.exec("INSERT INTO events (ts, ts_end, source, payload, ingested_at) VALUES (?, ?, 'calendar', ?, ?)",
             {s, e, payload, "2026-03-18T08:00:00Z"});
  };
  ev("2026-03-19T09:00:00Z", "2026-03-19T10:00:00Z", R"({"source_record_id": "a"})");
  ev("2026-03-19T09:30:00Z", "2026-03-19T11:00:00Z", R"({"source_record_id": "b"})");   // overlaps: 2h in all
  ev("2026-03-19T09:30:00Z", "2026-03-19T11:00:00Z", R"({"source_record_id": "b"})");   // the same entry twice
  // Upper case on purpose, as is the capital in "Cancelled" below: both fields are compared
  // without regard to case.
  ev("2026-03-20T09:00:00Z", "2026-03-20T10:00:00Z", R"({"transparency": "TRANSPARENT"})");
  ev("2026-03-20T09:00:00Z", "2026-03-20T10:00:00Z", R"({"status": "Cancelled"})");
  ev("2026-03-21T00:00:00Z", "2026-03-23T00:00:00Z", R"({"source_record_id": "trip"})");   // multi-day
  ev("2026-03-18T09:00:00Z", "2026-03-18T10:30:00Z", R"({"source_record_id": "now"})");    // clipped to 30 min
  ev("2026-03-30T09:00:00Z", "2026-03-30T10:00:00Z", R"({"source_record_id": "later"})");  // past the horizon
  con.commit();
  const Json r = snapshot(con, cfg, clock);
  const Json entries = item(r, "calendar_observed", "calendar.timed_entries");
  EXPECT_EQ(entries["freshness"], "fresh");
  // a, b, trip and now. The repeated b has the same id and times and is counted once.
  EXPECT_EQ(entries["value"], 4);
  EXPECT_EQ(entries["coverage"]["multi_day_entries"], 1);
  const Json hours = item(r, "calendar_observed", "calendar.recorded_hours");
  // a and b merge into 09:00–11:00 for 2 hours, and "now" adds the half hour from 10:00 to 10:30.
  // The trip adds none, which is why the evidence count is 3.
  EXPECT_EQ(hours["value"], 2.5);
  EXPECT_EQ(hours["evidence_count"], 3);
  EXPECT_EQ(r["state"], "ready");
}

}  // namespace
}  // namespace kavio::state_views::user_insights
