#include "calendar/caldav_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "calendar/testing/caldav_testing.hpp"
#include "util/errors.hpp"

namespace kavio::calendar::caldav {
namespace {

using kavio::testing::peers::Radicale;

TEST(CaldavClientTest, ListsByDisplayNameAndSearchesARange) {
  Radicale r;
  ASSERT_EQ(testing::make_calendar(r, "work", "Work"), 201);
  ASSERT_EQ(testing::put_event(r, "work", "a.ics",
                               "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\nBEGIN:VEVENT\r\nUID:a\r\n"
                               "DTSTAMP:20260101T000000Z\r\nDTSTART:20260303T100000Z\r\nDTEND:20260303T110000Z\r\n"
                               "SUMMARY:Review\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"),
            201);
  ASSERT_EQ(testing::put_event(r, "work", "b.ics",
                               "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\nBEGIN:VEVENT\r\nUID:b\r\n"
                               "DTSTAMP:20260101T000000Z\r\nDTSTART:20260403T100000Z\r\nSUMMARY:Later\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"),
            201);
  CaldavClient c({r.base_url() + "/", r.login().user, r.login().password, r.ca_file().string(), 30});
  auto cals = c.calendars();
  auto work = std::find_if(cals.begin(), cals.end(), [](const CalendarInfo& i) { return i.display_name == "Work"; });
  ASSERT_NE(work, cals.end());
  EXPECT_EQ(work->url, r.base_url() + "/" + r.login().user + "/work/");
  auto docs = c.search(*work, *util::parse_iso_utc("2026-03-01T00:00:00Z"), *util::parse_iso_utc("2026-03-08T00:00:00Z"));
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_NE(docs[0].find("UID:a"), std::string::npos);

  CaldavClient wrong({r.base_url() + "/", r.login().user, "not-it", r.ca_file().string(), 30});
  try {
    wrong.calendars();
    ADD_FAILURE() << "a wrong password listed calendars";
  } catch (const CaldavError& e) {
    EXPECT_EQ(e.error_class(), "HTTP 401");
    EXPECT_EQ(std::string(e.what()).find("not-it"), std::string::npos);
  }
}

TEST(CaldavClientTest, AddressRulesAndMultistatusReading) {
  const char* refused[] = {"http://example.com/dav/", "ftp://127.0.0.1/", "https://u:p@example.com/", "example.com",
                           // names that only look local
                           "http://127.x.test:5232/", "http://127.0.0.1.example.test/", "http://127.0.0.2:5232/",
                           "http://mcp.test:5232#@127.0.0.1/"};
  for (const char* u : refused) EXPECT_THROW(check_server_url(u), util::ValueError) << u;
  for (const char* u : {"https://dav.example.com/", "http://127.0.0.1:5232/", "http://localhost/"})
    EXPECT_NO_THROW(check_server_url(u)) << u;

  const std::string ms =
      R"(<?xml version="1.0"?><multistatus xmlns="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><response><href> /u/cal/ </href>)"
      R"(<propstat><prop><displayname>Work</displayname><resourcetype><collection/><C:calendar/></resourcetype></prop><status>HTTP/1.1 200 OK</status></propstat>)"
      R"(<propstat><prop><C:calendar-color/></prop><status>HTTP/1.1 404 Not Found</status></propstat></response></multistatus>)";
  auto rs = parse_multistatus(ms);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].href, "/u/cal/");
  ASSERT_NE(rs[0].find("{DAV:}displayname"), nullptr);
  EXPECT_EQ(rs[0].find("{DAV:}displayname")->text, "Work");
  EXPECT_EQ(rs[0].find("{urn:ietf:params:xml:ns:caldav}calendar-color"), nullptr);
  EXPECT_EQ(rs[0].find("{DAV:}resourcetype")->children.back(), "{urn:ietf:params:xml:ns:caldav}calendar");
  EXPECT_FALSE(shared_calendar(*rs[0].find("{DAV:}resourcetype")));
  // The sharing marks count in their own namespace only.
  for (const auto& [mark, shared] : std::vector<std::pair<std::string, bool>>{
           {"<S:shared/>", true}, {"<S:shared-owner/>", true}, {"<C:shared/>", false}, {"<S:subscribed/>", false}}) {
    const auto typed = parse_multistatus(
        R"(<?xml version="1.0"?><multistatus xmlns="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav" )"
        R"(xmlns:S="http://calendarserver.org/ns/"><response><href>/u/team/</href><propstat><prop><resourcetype>)"
        R"(<collection/><C:calendar/>)" + mark + R"(</resourcetype></prop><status>HTTP/1.1 200 OK</status></propstat>)"
        R"(</response></multistatus>)");
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(shared_calendar(*typed[0].find("{DAV:}resourcetype")), shared) << mark;
  }

  const char* bad[] = {
      "not xml",
      R"(<?xml version="1.0"?><multistatus xmlns="urn:other"/>)",   // right name, wrong namespace
      R"(<?xml version="1.0"?><!DOCTYPE m [<!ENTITY x "boom">]><multistatus xmlns="DAV:"><response><href>&x;</href></response></multistatus>)",
      R"(<?xml version="1.0"?><!DOCTYPE m SYSTEM "file:///etc/passwd"><multistatus xmlns="DAV:"/>)",
  };
  for (const char* b : bad) EXPECT_THROW(parse_multistatus(b), util::ValueError) << b;
}

}  // namespace
}  // namespace kavio::calendar::caldav
