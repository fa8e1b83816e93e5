// The native sources server's Google Calendar reads against the Google fake:
// the paged calendar list, bounded event listings, one event and the id of
// one occurrence, with the tools' argument checks.
#include "mcp/native/google_calendar.hpp"

#include <gtest/gtest.h>

#include "mcp/server.hpp"
#include "net/http_client.hpp"
#include "testing/peers/fake_services.hpp"
#include "util/testing.hpp"

namespace kavio::mcp::native_server::google_calendar {
namespace {

namespace peers = kavio::testing::peers;

constexpr const char* OWNER = "owner@example.org";

// Runs the reads against a local fake of Google. The member order matters, since members are
// initialised as declared: the key needs the directory, the fake needs the key, and cfg reads the
// fake's address and CA file.
struct GoogleReads : ::testing::Test {
  kavio::util::testing::TempDir dir;
  peers::TokenKey key{dir.path()};
  peers::FakeGoogle google{key};
  std::vector<std::string> scopes{"calendar.events", "calendar.calendarlist.readonly"};
  Json cfg{{"calendars",
            {{"google", {{"api_root", google.api_root()}, {"ca_file", google.ca_file()}, {"accounts", {OWNER}}}}}}};
  // Replaces the token source alone. get stays empty, so the requests go through the default
  // transport to the fake.
  Calls calls() {
    Calls c;
    // scopes is read when a token is minted, so a test narrows the rights of later calls by
    // assigning to it.
    c.token = [this](const std::string& account) { return key.mint(account, scopes); };
    return c;
  }
  std::size_t requests_to(const std::string& needle) {
    // Counts recorded requests whose path contains the text; tests take the difference between two
    // counts to measure a single call.
    std::size_t n = 0;
    for (const auto& r : google.requests())
      if (r["path"].get<std::string>().find(needle) != std::string::npos) ++n;
    return n;
  }
  void calendar(const std::string& id, const std::string& summary, const std::string& role) {
    google.control("calendar", {{"id", id}, {"summary", summary}, {"roles", {{OWNER, role}}}});
  }
  // An event made through the fake's own API.
  Json event(const std::string& calendar_id, const std::string& summary, const std::string& start,
             const std::string& end, const Json& recurrence = nullptr) {
    // Without a recurrence the key is left out, which makes a single event.
    Json body = {{"summary", summary}, {"start", {{"dateTime", start}}}, {"end", {{"dateTime", end}}}};
    if (!recurrence.is_null()) body["recurrence"] = recurrence;
    net::HttpRequest q;
    q.url = google.api_root() + "/calendars/" + calendar_segment(calendar_id) + "/events";
    // Mints its own token with the events scope, so events can be created whatever the test has
    // put in scopes.
    q.headers = {{"Authorization", "Bearer " + key.mint(OWNER, {"calendar.events"})},
                 {"Content-Type", "application/json"}};
    q.body = body.dump();
    q.ca_file = google.ca_file();
    const auto r = net::http_request(q);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. The body is
    // printed to show why the fake refused.
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body);
  }
};

// Gives the refusal text, or a marker that equals no expected text when the call returns normally.
// Other exception types pass through and fail the test.
std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const ToolRefusal& e) {
    return e.what();
  }
  return "<no refusal>";
}

// The list keeps only writable calendars, follows nextPageToken and says
// whether it read the whole list.
TEST_F(GoogleReads, CalendarListPagesAndSaysWhetherItIsComplete) {
  calendar("work@group.calendar.google.com", "Work", "writer");
  calendar("ro@group.calendar.google.com", "Read only", "reader");
  for (int i = 0; i < 3; ++i) calendar("c" + std::to_string(i) + "@group.calendar.google.com", "C" + std::to_string(i), "owner");
  const Json whole = list_calendars(cfg, OWNER, calls());
  EXPECT_EQ(whole["scope_refused"], false);
  EXPECT_EQ(whole["complete"], true);
  // Five are the writer calendar, the three owned ones and the account's primary calendar, which
  // the fake supplies by itself.
  ASSERT_EQ(whole["calendars"].size(), 5u) << whole.dump();
  int primaries = 0;
  for (const auto& c : whole["calendars"]) {
    EXPECT_NE(c["id"], "ro@group.calendar.google.com");
    // value() reads a missing shared as false, so this demands the mark on the writer calendar and
    // its absence on the owned ones.
    EXPECT_EQ(c.value("shared", false), c["id"] == "work@group.calendar.google.com") << c.dump();
    if (c["id"] == OWNER) {
      // Compares the whole object, so an unexpected extra key such as shared would fail as well.
      EXPECT_EQ(c, (Json{{"id", OWNER}, {"name", OWNER}, {"summary", OWNER}, {"primary", true}}));
      ++primaries;
    }
  }
  EXPECT_EQ(primaries, 1);

  google.page_size(2);   // six entries with the read-only one: three pages of two
  // Earlier calls are already in the log, so the count is taken as a difference.
  const std::size_t before = requests_to("/calendarList");
  EXPECT_EQ(list_calendars(cfg, OWNER, calls())["calendars"].size(), 5u);
  EXPECT_EQ(requests_to("/calendarList") - before, 3u);
  google.page_size(1);   // six pages: the fourth still has a token
  const Json partial = list_calendars(cfg, OWNER, calls());
  EXPECT_EQ(partial["complete"], false);
  EXPECT_EQ(partial["calendars"].size(), 3u);   // four entries read, one of them read-only

  // Without the calendar list scope the fake refuses the read; the result is a reply with a flag,
  // not an exception.
  scopes = {"calendar.events"};
  EXPECT_EQ(list_calendars(cfg, OWNER, calls()),
            (Json{{"scope_refused", true}, {"calendars", Json::array()}, {"complete", false}}));
}

TEST_F(GoogleReads, ArgumentChecksRefuseBeforeAnyRequest) {
  const std::string cal = OWNER;
  // 2026 has 365 days, so 6 January 2027 lies 370 days after 1 January 2026, and one second more
  // crosses the limit. The ids of 513 characters are one over theirs.
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* text;
  } cases[] = {
      {"unlisted account", [&] { list_calendars(cfg, "other@example.org", calls()); }, "Unconfigured Google account"},
      {"no offset", [&] { list_events(cfg, OWNER, cal, "2026-03-01T00:00:00", "2026-03-02T00:00:00Z", calls()); },
       "Invalid calendar window"},
      {"reversed", [&] { list_events(cfg, OWNER, cal, "2026-03-02T00:00:00Z", "2026-03-01T00:00:00Z", calls()); },
       "Invalid calendar window"},
      {"370 days and a second",
       [&] { list_events(cfg, OWNER, cal, "2026-01-01T00:00:00Z", "2027-01-06T00:00:01Z", calls()); },
       "Calendar window exceeds limit"},
      {"empty calendar", [&] { list_events(cfg, OWNER, "", "2026-03-01T00:00:00Z", "2026-03-02T00:00:00Z", calls()); },
       "Invalid calendar id"},
      {"long calendar",
       [&] { list_events(cfg, OWNER, std::string(513, 'c'), "2026-03-01T00:00:00Z", "2026-03-02T00:00:00Z", calls()); },
       "Invalid calendar id"},
      {"empty event", [&] { get_event(cfg, OWNER, cal, "", calls()); }, "Invalid calendar or event id"},
      {"long event", [&] { instance_id(cfg, OWNER, cal, std::string(513, 'e'), std::nullopt, calls()); },
       "Invalid calendar or event id"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.call), c.text) << c.name;
  // Tokens are minted by the key and not requested from the fake, so an empty log shows that the
  // checks came before any calendar read.
  EXPECT_TRUE(google.requests().empty());
  // Exactly 370 days is a window.
  EXPECT_EQ(list_events(cfg, OWNER, cal, "2026-01-01T00:00:00Z", "2027-01-06T00:00:00Z", calls())["complete"], true);
}

TEST_F(GoogleReads, EventListingsAreBoundedToFourPages) {
  // One event a day from 1 to 5 March, all inside the window below.
  for (int i = 0; i < 5; ++i)
    event(OWNER, "E" + std::to_string(i), "2026-03-0" + std::to_string(i + 1) + "T09:00:00Z",
          "2026-03-0" + std::to_string(i + 1) + "T10:00:00Z");
  const std::string lo = "2026-03-01T00:00:00Z", hi = "2026-03-31T00:00:00Z";
  const Json all = list_events(cfg, OWNER, OWNER, lo, hi, calls());
  EXPECT_EQ(all["complete"], true);
  EXPECT_EQ(all["items"].size(), 5u);
  // The last request is the listing just made; its target includes the query, which must carry the
  // filters and the page size.
  const Json first = google.requests().back();
  for (const char* q : {"singleEvents=true", "showDeleted=true", "maxResults=2500"})
    EXPECT_NE(first["target"].get<std::string>().find(q), std::string::npos) << q;
  // With one event per page, five events need five pages. The fourth page still names a next one,
  // so four items come back and complete is false.
  google.page_size(1);
  const Json cut = list_events(cfg, OWNER, OWNER, lo, hi, calls());
  EXPECT_EQ(cut["complete"], false);
  EXPECT_EQ(cut["items"].size(), 4u);
  // A calendar that is gone lists nothing, completely.
  EXPECT_EQ(list_events(cfg, OWNER, "gone@group.calendar.google.com", lo, hi, calls()),
            (Json{{"items", Json::array()}, {"complete", true}}));
  // A token without an events scope must not look like an empty calendar, hence complete is false
  // here where the gone calendar above gave true.
  scopes = {"calendar.calendarlist.readonly"};
  EXPECT_EQ(list_events(cfg, OWNER, OWNER, lo, hi, calls())["complete"], false);
}

TEST_F(GoogleReads, OneEventAndTheIdOfOneOccurrence) {
  const Json single = event(OWNER, "Dentist", "2026-03-12T10:00:00Z", "2026-03-12T11:00:00Z");
  const std::string id = single["id"];
  EXPECT_EQ(get_event(cfg, OWNER, OWNER, id, calls())["event"]["summary"], "Dentist");
  EXPECT_EQ(get_event(cfg, OWNER, OWNER, "nosuchevent", calls()), (Json{{"event", nullptr}}));
  // Clears the request log, so the count below covers the instance_id call alone.
  google.reset();
  EXPECT_EQ(instance_id(cfg, OWNER, OWNER, id, std::nullopt, calls()), (Json{{"event_id", id}}));
  EXPECT_EQ(google.requests().size(), 1u);   // a single event needs no second request

  // Five daily occurrences, from 9 to 13 March at 09:00 UTC.
  const Json series = event(OWNER, "Stand-up", "2026-03-09T09:00:00Z", "2026-03-09T09:15:00Z",
                            Json::array({"RRULE:FREQ=DAILY;COUNT=5"}));
  const std::string sid = series["id"];
  // The refusal comes after the event has been read, since its recurrence is what makes a start
  // time necessary.
  EXPECT_EQ(refusal([&] { instance_id(cfg, OWNER, OWNER, sid, std::nullopt, calls()); }),
            "Recurring event has no original occurrence time");
  // The third occurrence: its id is the series id, an underscore and the start in UTC.
  EXPECT_EQ(instance_id(cfg, OWNER, OWNER, sid, "2026-03-11T09:00:00Z", calls()),
            (Json{{"event_id", sid + "_20260311T090000Z"}}));
  // 1 April lies after the last occurrence on 13 March, so the list of instances is empty.
  EXPECT_EQ(refusal([&] { instance_id(cfg, OWNER, OWNER, sid, "2026-04-01T09:00:00Z", calls()); }),
            "Recurring event occurrence is unavailable");
}

}  // namespace
}  // namespace kavio::mcp::native_server::google_calendar
