/*
 * Runs the ICS sync against a temporary database and reads the stored rows back. Addresses come
 * from an in-memory keychain, feeds from a local HTTPS server or a lambda, and a fixed clock pins
 * the window, which is why exact times and counts can be expected. Each test passes its own runner
 * and getter, so the reading goes through _fetch_one and not through the native sources server.
 */
#include "calendar/calendar_ics.hpp"

#include <gtest/gtest.h>

#include "calendar/testing/calendar_test_support.hpp"
#include "calendar/feed_status.hpp"
#include "context/heartbeats.hpp"
#include "testing/peers/https_file_server.hpp"

namespace kavio::calendar::ics {
namespace {

using nlohmann::ordered_json;
using testing::mirror_rows;
using testing::TempDb;
namespace kc = platform::keychain;

// The parsed value is taken unchecked, so the literal must be a well-formed UTC time.
util::Instant ics_at(const char* iso) { return *util::parse_iso_utc(iso); }

// One hour on Monday 2 March 2026 from 17:00Z, repeated weekly without an end. The uid is what
// tells two such feeds apart in the mirror.
std::string weekly(const std::string& uid) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nSUMMARY:Swim\r\nDTSTART:20260302T170000Z\r\nDTEND:20260302T180000Z\r\nRRULE:FREQ=WEEKLY\r\nEND:VEVENT\r\n"
         "END:VCALENDAR\r\n";
}

// Member order matters: runner is built from keychain, so keychain has to be declared above it.
// The getter waits for the constructor body because it needs the server's CA file.
struct Feeds {
  kavio::testing::peers::HttpsFileServer server;
  std::shared_ptr<kc::MemoryKeychain> keychain = std::make_shared<kc::MemoryKeychain>();
  Runner runner = kc::security_compat_runner(keychain);
  HttpGetter getter;
  Feeds() { getter = default_getter(server.ca_file().string()); }
};

ordered_json config(std::vector<std::string> names) {
  return {{"timezone", "UTC"}, {"calendars", {{"ics", names}, {"custody_calendar", "Custody"}}}};
}

TEST(IcsFeedsTest, OneMissingSecretNeverBlacksOutTheOthers) {
  TempDb db;
  Feeds f;
  // The paths end in "secret.ics" so that the query closing this test has something to search for.
  f.server.put("s/home-secret.ics", weekly("home"));
  f.server.put("s/custody-secret.ics", weekly("custody"));
  f.keychain->store(KEYCHAIN_SERVICE, "Home", f.server.url("/s/home-secret.ics"));
  f.keychain->store(KEYCHAIN_SERVICE, "Custody", f.server.url("/s/custody-secret.ics"));
  util::FixedClock clock(ics_at("2026-03-03T12:00:00Z"));
  // School has no keychain item, so its read fails at the lookup, before a request is made.
  const auto cfg = config({"Home", "Custody", "School"});
  // Window [03-02 12:00, 03-10 12:00): the 03-02 and 03-09 swims of each feed.
  EXPECT_EQ(sync_calendar(db.con, cfg, clock, f.runner, f.getter), 4);
  const auto rows = mirror_rows(db.con);
  ASSERT_EQ(rows.size(), 4u);
  // A mirrored uid is the event's UID, a colon and the occurrence's start, which gives each repeat
  // a row of its own.
  EXPECT_EQ(rows[0].uid, "home:2026-03-02T17:00:00+00:00");
  EXPECT_EQ(rows[1].uid, "home:2026-03-09T17:00:00+00:00");
  const auto feeds = feed_status::read(db.con);
  // Failed feeds are recorded as well, in the configured order, so School is the third of three.
  ASSERT_EQ(feeds.size(), 3u);
  EXPECT_EQ(feeds[2].name, "School");
  EXPECT_EQ(feeds[2].reason, "no_keychain_entry");
  EXPECT_EQ(feeds[2].next_step(), "paste its secret address in Set up → Calendars");
  const auto hb = context::heartbeats::get(db.con, calendar::HEARTBEAT);
  // Two feeds were read, so the run counts as good and still carries School's error text.
  EXPECT_EQ(hb->last_ok, "2026-03-03T12:00:00Z");
#ifdef __APPLE__
  EXPECT_EQ(hb->last_error, "calendar 'School': no Keychain entry (service 'quendo-ics')");
#else
  EXPECT_EQ(hb->last_error, "calendar 'School': no entry in the secret store (service 'quendo-ics')");
#endif
  // Gathers the stored texts an address could leak into: event payloads, key-value entries and
  // heartbeat errors. COALESCE turns a null into an empty text, so each row can be searched.
  for (const auto& r : db.con.query("SELECT payload AS t FROM events UNION ALL SELECT COALESCE(value, '') FROM sys_kv "
                                    "UNION ALL SELECT COALESCE(last_error, '') FROM heartbeats"))
    EXPECT_EQ(r.get_text("t").find("secret.ics"), std::string::npos) << r.get_text("t");
}

// First takes each kind of failure through _fetch_one alone, then shows that a sync in which all
// feeds fail leaves the earlier rows in place.
TEST(IcsFeedsTest, FailuresByReasonAndNothingDeleted) {
  TempDb db;
  Feeds f;
  f.server.put("ok.ics", weekly("k"));
  f.server.put("bad.ics", "<html>sign in</html>");
  f.server.script("/gone.ics", {{"status", 404}, {"body", "no"}});
  // A redirect from https to plain http has to be refused. The .invalid domain is reserved and
  // does not resolve, so the result does not hang on an outside host.
  f.server.script("/hop.ics", {{"status", 302}, {"headers", {{"Location", "http://example.invalid/x.ics"}}}});
  // One byte over the cap, the smallest body that must fail.
  const std::string big(MAX_FEED_BYTES + 1, 'x');
  f.server.put("big.ics", big);
  // An empty message is not compared. "Bad's" holds a single quote and so comes back in double
  // quotes. The name of 101 letters is one over the limit, and the one with a NUL needs its
  // explicit length of 4, or the literal would end at "nu".
  struct Case {
    std::string name, path, reason, klass, message;
  } cases[] = {
      {"Gone", "/gone.ics", "http_status", "HTTP 404", "calendar 'Gone': HTTP 404"},
      {"Bad's", "/bad.ics", "parse_failed", "ParseError", "calendar \"Bad's\": could not be read (ParseError)"},
      {"Hop", "/hop.ics", "fetch_failed", "RedirectRefused", "calendar 'Hop': fetch failed (RedirectRefused)"},
      {"Big", "/big.ics", "fetch_failed", "BodyTooLarge", "calendar 'Big': fetch failed (BodyTooLarge)"},
      {"Down", "", "fetch_failed", "ConnectError", "calendar 'Down': fetch failed (ConnectError)"},
      {std::string(101, 'n'), "/ok.ics", "fetch_failed", "invalid_calendar_name", ""},
      {std::string("nu\0l", 4), "/ok.ics", "fetch_failed", "invalid_calendar_name", ""},
  };
  for (const auto& c : cases) {
    // An empty path means an address on loopback port 1, where the connection is expected to fail.
    f.keychain->store(KEYCHAIN_SERVICE, c.name, c.path.empty() ? "https://127.0.0.1:1/x.ics" : f.server.url(c.path));
    try {
      _fetch_one(c.name, ics_at("2026-03-01T00:00:00Z"), ics_at("2026-03-08T00:00:00Z"), f.runner, f.getter);
      // Reached only when the read did not throw, which is itself the failure.
      ADD_FAILURE() << c.name << " read";
    } catch (const FeedError& e) {
      EXPECT_EQ(e.reason(), c.reason) << c.name;
      EXPECT_EQ(e.error_class(), c.klass) << c.name;
      if (!c.message.empty()) { EXPECT_EQ(std::string(e.what()), c.message); }
      // The server's port is part of the addresses it serves, so finding it in a message would
      // mean the address had leaked.
      EXPECT_EQ(std::string(e.what()).find(std::to_string(f.server.port())), std::string::npos);
    }
  }

  util::FixedClock clock(ics_at("2026-03-03T12:00:00Z"));
  f.keychain->store(KEYCHAIN_SERVICE, "Ok", f.server.url("/ok.ics"));
  sync_calendar(db.con, config({"Ok"}), clock, f.runner, f.getter);
  const auto before = mirror_rows(db.con).size();
  // Without rows at this point the later comparison would be 0 with 0 and prove nothing.
  ASSERT_GT(before, 0u);
  // The same name now leads to the 404 page, so a calendar that has rows is the one that fails.
  f.keychain->store(KEYCHAIN_SERVICE, "Ok", f.server.url("/gone.ics"));
  try {
    sync_calendar(db.con, config({"Ok", "Gone"}), clock, f.runner, f.getter);
    ADD_FAILURE() << "every feed failed but no ConnectorError";
  } catch (const ConnectorError& e) {
    // Gone still has its keychain item from the loop above. The two errors are joined in
    // configured order.
    EXPECT_EQ(std::string(e.what()), "ics calendar fetch failed: calendar 'Ok': HTTP 404; calendar 'Gone': HTTP 404");
  }
  EXPECT_EQ(mirror_rows(db.con).size(), before);
  EXPECT_EQ(context::heartbeats::get(db.con, calendar::HEARTBEAT)->last_ok, "2026-03-03T12:00:00Z");

  try {
    // An empty list is an error too, not a sync of zero rows.
    sync_calendar(db.con, config({}), clock, f.runner, f.getter);
    ADD_FAILURE() << "no names read";
  } catch (const ConnectorError& e) {
    EXPECT_EQ(std::string(e.what()), "ics calendar fetch failed: no ICS calendars configured");
  }
  // The run without names replaced the feed records of the run before it with none.
  EXPECT_TRUE(feed_status::read(db.con).empty());
}

}  // namespace
}  // namespace kavio::calendar::ics

namespace kavio::calendar::ics {
namespace {

// Berlin moves to summer time on 29 March 2026, so 09:00 local is 08:00Z on the 28th and 07:00Z
// from the 29th. The window opens on 27 March at 12:00Z, after that day's training has ended,
// which leaves three of the four.
TEST(IcsFeedsTest, ZonedSeriesAcrossTheChangeDayOnAFixedClock) {
  TempDb db;
  auto keychain = std::make_shared<kc::MemoryKeychain>();
  keychain->store(KEYCHAIN_SERVICE, "Club", "https://feeds.example/club.ics");
  const std::string doc =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\nBEGIN:VEVENT\r\nUID:club\r\nSUMMARY:Training\r\n"
      "DTSTART;TZID=Europe/Berlin:20260327T090000\r\nDTEND;TZID=Europe/Berlin:20260327T100000\r\n"
      "RRULE:FREQ=DAILY;COUNT=4\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  std::vector<std::string> asked;
  // Notes each address asked for, so the test can show there was exactly one request, to the
  // stored address.
  HttpGetter getter = [&](const std::string& url) {
    asked.push_back(url);
    return HttpReply{200, doc};
  };
  util::FixedClock clock(ics_at("2026-03-28T12:00:00Z"));
  EXPECT_EQ(sync_calendar(db.con, config({"Club"}), clock, kc::security_compat_runner(keychain), getter), 3);
  EXPECT_EQ(asked, std::vector<std::string>{"https://feeds.example/club.ics"});
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : db.con.query("SELECT ts, ts_end FROM events WHERE source = 'calendar' ORDER BY ts"))
    got.emplace_back(r.get_text("ts"), r.get_text("ts_end"));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"2026-03-28T08:00:00Z", "2026-03-28T09:00:00Z"},
                                                                   {"2026-03-29T07:00:00Z", "2026-03-29T08:00:00Z"},
                                                                   {"2026-03-30T07:00:00Z", "2026-03-30T08:00:00Z"}}));
  const auto uids = testing::mirror_rows(db.con);
  // The uid keeps the local start with its offset, while the ts column holds the same moment in
  // UTC.
  EXPECT_EQ(uids[1].uid, "club:2026-03-29T09:00:00+02:00");
}

}  // namespace
}  // namespace kavio::calendar::ics

namespace kavio::calendar::ics {
namespace {

// A hundred events that have repeated each second since 2020 stand before one ordinary event. They
// must not use up the sync or take the ordinary one down with them.
TEST(IcsFeedsTest, EventsThatRepeatEverySecondAreLeftOutAndTheRestIsStored) {
  TempDb db;
  Feeds f;
  std::string doc = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\n";
  for (int i = 0; i < 100; ++i)
    doc += "BEGIN:VEVENT\r\nUID:flood" + std::to_string(i) +
           "\r\nSUMMARY:Secret flood\r\nDTSTART:20200101T000000Z\r\nRRULE:FREQ=SECONDLY\r\nEND:VEVENT\r\n";
  doc += "BEGIN:VEVENT\r\nUID:dentist\r\nSUMMARY:Dentist\r\nDTSTART:20260304T090000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  f.server.put("s/home.ics", doc);
  f.keychain->store(KEYCHAIN_SERVICE, "Home", f.server.url("/s/home.ics"));
  util::FixedClock clock(ics_at("2026-03-03T12:00:00Z"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(sync_calendar(db.con, config({"Home"}), clock, f.runner, f.getter), 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto rows = mirror_rows(db.con);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].uid, "dentist:2026-03-04T09:00:00+00:00");
  // One line per event left out, naming the calendar and never the summary.
  std::string line = "quendo: calendar 'Home': an event was left out: it repeats too often for the sync window\n";
  std::string all;
  for (int i = 0; i < 100; ++i) all += line;
  // Compares the whole of stderr, so an extra line, or one that quotes a summary, fails the test.
  EXPECT_EQ(err, all);
  const auto feeds = feed_status::read(db.con);
  ASSERT_EQ(feeds.size(), 1u);
  // Leaving events out does not make the feed a failed one; the count is kept beside its good
  // state.
  EXPECT_TRUE(feeds[0].ok);
  EXPECT_EQ(feeds[0].left_out, 100u);
}

}  // namespace
}  // namespace kavio::calendar::ics

namespace kavio::calendar::ics {
namespace {

// Builds a comma list with both ends included: numbers(0, 3) gives "0,1,2,3".
std::string numbers(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += (out.empty() ? "" : ",") + std::to_string(i);
  return out;
}

// These rules yield one occurrence a day, so a limit on results alone would let them through. It
// is the number of candidates, 24 × 60 × 60 a day, that has to rule them out.
TEST(IcsFeedsTest, EventsWhoseByPartsPickOneOfEverySecondAreLeftOutAndTheRestIsStored) {
  // Each picks the last of a day's 86,400 candidates: left out before its
  // rule is walked, so the feed costs its parse and the ordinary event.
  const std::string rule = "FREQ=DAILY;BYHOUR=" + numbers(0, 23) + ";BYMINUTE=" + numbers(0, 59) +
                           ";BYSECOND=" + numbers(0, 59) + ";BYSETPOS=-1";
  // Both sizes must end alike, with n events left out and one stored. Database, server and
  // keychain are made anew in each round, so no rows or records carry over.
  for (const int n : {300, 1700}) {
    TempDb db;
    Feeds f;
    std::string doc = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\n";
    for (int i = 0; i < n; ++i)
      doc += "BEGIN:VEVENT\r\nUID:set" + std::to_string(i) + "\r\nSUMMARY:Set\r\nDTSTART:20260101T000000Z\r\nRRULE:" +
             rule + "\r\nEND:VEVENT\r\n";
    doc += "BEGIN:VEVENT\r\nUID:dentist\r\nSUMMARY:Dentist\r\nDTSTART:20260304T090000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    f.server.put("s/home.ics", doc);
    f.keychain->store(KEYCHAIN_SERVICE, "Home", f.server.url("/s/home.ics"));
    util::FixedClock clock(ics_at("2026-03-03T12:00:00Z"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(sync_calendar(db.con, config({"Home"}), clock, f.runner, f.getter), 1) << n;
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto rows = mirror_rows(db.con);
    ASSERT_EQ(rows.size(), 1u) << n;
    EXPECT_EQ(rows[0].uid, "dentist:2026-03-04T09:00:00+00:00");
    const std::string line = "quendo: calendar 'Home': an event was left out: it repeats too often for the sync window\n";
    std::size_t lines = 0;
    // Moving on by the line's length after each hit counts every line once.
    for (std::size_t at = 0; (at = err.find(line, at)) != std::string::npos; at += line.size()) ++lines;
    EXPECT_EQ(lines, static_cast<std::size_t>(n));
    const auto feeds = feed_status::read(db.con);
    ASSERT_EQ(feeds.size(), 1u);
    EXPECT_TRUE(feeds[0].ok);
    EXPECT_EQ(feeds[0].left_out, static_cast<std::size_t>(n));
  }
}

}  // namespace
}  // namespace kavio::calendar::ics
