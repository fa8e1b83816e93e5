/*
 * Drives expand_ics with iCalendar text built in memory and compares what comes back for a window
 * of instants. Most tests reduce the result through uids() to an ordered list of identities, each
 * made of the event's UID, a colon and the occurrence's start, so one string comparison covers
 * membership, order, local time and offset. The later tests watch the limits as well:
 * ExpandOptions carries pointers through which expansion reports how many events it left out and
 * how much work it walked. The last test sets expansion from near the window against plain
 * stepping from DTSTART.
 */
#include "calendar/ical_expand.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace kavio::calendar {
namespace {

// The parse result is dereferenced unchecked, so pass only literals that parse_iso_utc accepts.
util::Instant at(const char* iso) { return *util::parse_iso_utc(iso); }

// The closing line is appended straight after the body, so the body has to be whole components
// whose last line already ends in CRLF.
std::string cal(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + body + "END:VCALENDAR\r\n";
}

// Keeps the order of the input, so comparing two of these lists also checks the order of the
// occurrences.
std::vector<std::string> uids(const std::vector<RawOccurrence>& v) {
  std::vector<std::string> out;
  for (const auto& r : v) out.push_back(r.uid);
  return out;
}

// One document, one window and the identities expected from it, in order. `from` and `to` go
// through at(), so they must be full UTC instants.
struct Case {
  const char* name;
  std::string doc;
  const char* from;
  const char* to;
  std::string zone;
  std::vector<std::string> uids;
};

// Stored rows are matched by these strings, so a change in their form is a change of identity and
// not of presentation. The form follows the kind of start: a bare date for a DATE, an offset for
// UTC and zoned times, and neither offset nor Z for a floating time.
TEST(IcalExpandTest, OccurrenceIdentitiesAreFrozen) {
  // COUNT=6 gives 27 March to 1 April. The 28th goes by EXDATE, the 31st by its cancelled
  // override, and 1 April moves to the 20th, past the window. The 30th stays under its new start
  // of 11:00, so 27, 29 and 30 March are left. Berlin changes its clocks on the 29th, hence +01:00
  // before and +02:00 from then on.
  const std::string daily =
      "BEGIN:VEVENT\r\nUID:daily\r\nSUMMARY:Standup\r\nDTSTART;TZID=Europe/Berlin:20260327T090000\r\n"
      "DTEND;TZID=Europe/Berlin:20260327T093000\r\nRRULE:FREQ=DAILY;COUNT=6\r\n"
      "EXDATE;TZID=Europe/Berlin:20260328T090000\r\nEND:VEVENT\r\n"
      // moved within the window
      "BEGIN:VEVENT\r\nUID:daily\r\nSUMMARY:Standup (late)\r\nRECURRENCE-ID;TZID=Europe/Berlin:20260330T090000\r\n"
      "DTSTART;TZID=Europe/Berlin:20260330T110000\r\nDTEND;TZID=Europe/Berlin:20260330T113000\r\nEND:VEVENT\r\n"
      // cancelled
      "BEGIN:VEVENT\r\nUID:daily\r\nRECURRENCE-ID;TZID=Europe/Berlin:20260331T090000\r\nSTATUS:CANCELLED\r\n"
      "DTSTART;TZID=Europe/Berlin:20260331T090000\r\nEND:VEVENT\r\n"
      // moved out of the window
      "BEGIN:VEVENT\r\nUID:daily\r\nRECURRENCE-ID;TZID=Europe/Berlin:20260401T090000\r\n"
      "DTSTART;TZID=Europe/Berlin:20260420T090000\r\nEND:VEVENT\r\n";
  // "Office Time" is no zone of the public database, so the +05:30 in the expected identity can
  // only come from the VTIMEZONE in the document.
  const std::string embedded =
      "BEGIN:VTIMEZONE\r\nTZID:Office Time\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
      "TZOFFSETFROM:+0530\r\nTZOFFSETTO:+0530\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nUID:emb\r\nDTSTART;TZID=Office Time:20260303T100000\r\nDURATION:PT1H\r\nEND:VEVENT\r\n";
  // Window edges: the weekly event of 2 March runs 08:00 to 09:00 and is kept though the window
  // opens at 08:30, while the one starting on 16 March at 08:00, exactly the window's end, is not.
  // UNTIL is inclusive and compared as an instant: 01:00Z on 4 March is 20:00 on 3 March in New
  // York, so that evening still counts. An event with no UID keeps an identity that begins with
  // the colon; one with no DTSTART yields nothing.
  const Case cases[] = {
      {"zoned daily across the change day, exdate, moved, cancelled, moved out", cal(daily),
       "2026-03-26T00:00:00Z", "2026-04-03T00:00:00Z", "Europe/London",
       {"daily:2026-03-27T09:00:00+01:00", "daily:2026-03-29T09:00:00+02:00", "daily:2026-03-30T11:00:00+02:00"}},
      {"date", cal("BEGIN:VEVENT\r\nUID:d\r\nDTSTART;VALUE=DATE:20260303\r\nDTEND;VALUE=DATE:20260304\r\nEND:VEVENT\r\n"),
       "2026-03-01T00:00:00Z", "2026-03-08T00:00:00Z", "UTC", {"d:2026-03-03"}},
      {"utc", cal("BEGIN:VEVENT\r\nUID:u\r\nDTSTART:20260303T100000Z\r\nEND:VEVENT\r\n"), "2026-03-01T00:00:00Z",
       "2026-03-08T00:00:00Z", "UTC", {"u:2026-03-03T10:00:00+00:00"}},
      {"floating", cal("BEGIN:VEVENT\r\nUID:f\r\nDTSTART:20260303T100000\r\nEND:VEVENT\r\n"), "2026-03-01T00:00:00Z",
       "2026-03-08T00:00:00Z", "UTC", {"f:2026-03-03T10:00:00"}},
      {"embedded zone with a duration", cal(embedded), "2026-03-01T00:00:00Z", "2026-03-08T00:00:00Z", "UTC",
       {"emb:2026-03-03T10:00:00+05:30"}},
      {"no uid, no start",
       cal("BEGIN:VEVENT\r\nDTSTART:20260303T100000Z\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:x\r\nEND:VEVENT\r\n"),
       "2026-03-01T00:00:00Z", "2026-03-08T00:00:00Z", "UTC", {":2026-03-03T10:00:00+00:00"}},
      {"weekly with rdate, window edges",
       cal("BEGIN:VEVENT\r\nUID:w\r\nDTSTART:20260302T080000Z\r\nDTEND:20260302T090000Z\r\nRRULE:FREQ=WEEKLY\r\n"
           "RDATE:20260304T080000Z\r\nEND:VEVENT\r\n"),
       "2026-03-02T08:30:00Z", "2026-03-16T08:00:00Z", "UTC",
       {"w:2026-03-02T08:00:00+00:00", "w:2026-03-04T08:00:00+00:00", "w:2026-03-09T08:00:00+00:00"}},
      {"until in utc on a zoned series",
       cal("BEGIN:VEVENT\r\nUID:z\r\nDTSTART;TZID=America/New_York:20260302T200000\r\n"
           "RRULE:FREQ=DAILY;UNTIL=20260304T010000Z\r\nEND:VEVENT\r\n"),
       "2026-03-01T00:00:00Z", "2026-03-08T00:00:00Z", "UTC",
       {"z:2026-03-02T20:00:00-05:00", "z:2026-03-03T20:00:00-05:00"}},
  };
  for (const auto& c : cases) {
    ExpandOptions o;
    // The first case asks for Europe/London and still expects Berlin offsets: an event with its
    // own zone keeps that zone in its identity.
    o.zone = c.zone;
    o.calendar_name = "Work";
    EXPECT_EQ(uids(expand_ics(c.doc, at(c.from), at(c.to), o)), c.uids) << c.name;
  }
}

// A DATE start plus P2D ends on the date two days later, 3 March to 5 March. PT90M from 10:00 ends
// at 11:30 with Paris's winter offset. A missing SUMMARY comes back as an empty string.
TEST(IcalExpandTest, ValuesOfOneOccurrence) {
  ExpandOptions o;
  o.calendar_name = "Home";
  auto v = expand_ics(cal("BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:Dentist\r\nLOCATION:Main St\r\n"
                          "DTSTART;VALUE=DATE:20260303\r\nDURATION:P2D\r\nEND:VEVENT\r\n"
                          "BEGIN:VEVENT\r\nUID:b\r\nDTSTART;TZID=Europe/Paris:20260303T100000\r\nDURATION:PT90M\r\nEND:VEVENT\r\n"),
                      at("2026-03-01T00:00:00Z"), at("2026-03-08T00:00:00Z"), o);
  // An ASSERT, because the lines below index v[0] and v[1] and a shorter result would be read out
  // of bounds.
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].summary, "Dentist");
  EXPECT_EQ(v[0].location, "Main St");
  EXPECT_EQ(v[0].start, "2026-03-03");
  EXPECT_EQ(v[0].end, "2026-03-05");
  EXPECT_EQ(v[0].calendar_name, "Home");
  EXPECT_EQ(v[1].summary, "");
  EXPECT_EQ(v[1].end, "2026-03-03T11:30:00+01:00");
}

TEST(IcalExpandTest, RefusedDocuments) {
  // Returns the error's class, or an empty string when nothing was thrown, so a document that is
  // accepted fails the comparison with "ParseError". An exception of another type is not caught
  // here and fails the test by itself.
  auto klass = [](const std::string& doc) {
    try {
      expand_ics(doc, at("2026-03-01T00:00:00Z"), at("2026-03-08T00:00:00Z"), ExpandOptions{});
    } catch (const IcalError& e) {
      return e.error_class();
    }
    return std::string();
  };
  EXPECT_EQ(klass("<html>not a calendar</html>"), "ParseError");
  // Empty text is refused too, and not read as a calendar without events.
  EXPECT_EQ(klass(""), "ParseError");
}

// The start is written right after "DTSTART:", so it can be a UTC or floating value but cannot
// carry a TZID parameter. An empty rule leaves the RRULE line out and makes a single event.
std::string event(const std::string& uid, const std::string& dtstart, const std::string& rule) {
  return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nSUMMARY:s-" + uid + "\r\nDTSTART:" + dtstart + "\r\n" +
         (rule.empty() ? "" : "RRULE:" + rule + "\r\n") + "END:VEVENT\r\n";
}

// An event past a bound is dropped as a whole, never cut down to its first instances, and its
// neighbours are unaffected. In the last case the daily rule has five instances in the window, 1
// to 5 March, against a limit of 4, and none of the five may appear. The others face a seven-day
// window of 604,800 seconds or 10,080 minutes.
TEST(IcalExpandTest, AnEventThatRepeatsTooOftenIsLeftOutAlone) {
  const std::string ordinary = event("ordinary", "20260303T100000Z", "");
  const struct {
    const char* name;
    std::string hostile;
    std::size_t limit;
  } cases[] = {
      // From a DTSTART years back: costs steps from the window, not from 2020.
      {"every second since 2020", event("h", "20200101T000000Z", "FREQ=SECONDLY"), MAX_WINDOW_OCCURRENCES},
      {"every minute in the window", event("h", "20260301T000000Z", "FREQ=MINUTELY"), MAX_WINDOW_OCCURRENCES},
      // COUNT cannot be resumed near the window: the step budget ends it.
      {"every second with a count", event("h", "20200101T000000Z", "FREQ=SECONDLY;COUNT=900000000"),
       MAX_WINDOW_OCCURRENCES},
      {"more than the room left", event("h", "20260301T000000Z", "FREQ=DAILY;COUNT=5"), 4},
  };
  for (const auto& c : cases) {
    std::size_t left_out = 0;
    ExpandOptions o;
    o.calendar_name = "Work";
    o.max_occurrences = c.limit;
    o.left_out = &left_out;
    // The same hostile event stands on both sides of the ordinary one, so the ordinary one must
    // survive whether it is reached before or after the refusal.
    const auto v = expand_ics(cal(c.hostile + ordinary + c.hostile), at("2026-03-01T00:00:00Z"),
                              at("2026-03-08T00:00:00Z"), o);
    EXPECT_EQ(uids(v), std::vector<std::string>{"ordinary:2026-03-03T10:00:00+00:00"}) << c.name;
    EXPECT_EQ(left_out, 1u) << c.name;   // one UID group, however many components
  }
  // Under the budget and the bound, nothing is left out.
  std::size_t left_out = 0;
  ExpandOptions o;
  o.left_out = &left_out;
  // Seven daily instances, 1 to 7 March at 09:00, and the ordinary event make eight; 8 March at
  // 09:00 lies past the window's end.
  EXPECT_EQ(expand_ics(cal(event("d", "20200101T090000Z", "FREQ=DAILY") + ordinary), at("2026-03-01T00:00:00Z"),
                       at("2026-03-08T00:00:00Z"), o)
                .size(),
            8u);
  EXPECT_EQ(left_out, 0u);
}

// BYSETPOS picks from the set of one period, and COUNT then counts the picks and not the
// candidates. In the daily case each day offers 9, 12 and 17 o'clock, positions 1 and -1 keep 9
// and 17, and COUNT=4 is used up after two days. In the monthly case the October set begins 1, 2,
// 7, so its third is the 7th; the November pick has -05:00 because New York left summer time in
// late October.
TEST(IcalExpandTest, SetPositionsPickWithinEachDayOrWeek) {
  const auto ny = [](const std::string& uid, const std::string& start, const std::string& rule) {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTART;TZID=America/New_York:" + start + "\r\nRRULE:" + rule +
           "\r\nEND:VEVENT\r\n";
  };
  const Case cases[] = {
      // The every-other-week example of RFC 5545, with the first of each
      // week's set picked: the week runs from WKST.
      {"weekly, first of the week from Monday",
       cal(ny("a", "19970805T090000", "FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=MO;BYSETPOS=1")),
       "1997-08-01T00:00:00Z", "1997-10-01T00:00:00Z", "UTC",
       {"a:1997-08-05T09:00:00-04:00", "a:1997-08-19T09:00:00-04:00", "a:1997-09-02T09:00:00-04:00",
        "a:1997-09-16T09:00:00-04:00"}},
      // From Sunday the Sunday before DTSTART is in the set: the last of it is DTSTART.
      {"weekly, last of the week from Sunday",
       cal(ny("b", "19970805T090000", "FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=SU;BYSETPOS=-1")),
       "1997-08-01T00:00:00Z", "1997-10-01T00:00:00Z", "UTC",
       {"b:1997-08-05T09:00:00-04:00", "b:1997-08-19T09:00:00-04:00", "b:1997-09-02T09:00:00-04:00",
        "b:1997-09-16T09:00:00-04:00"}},
      {"the last weekday of each week",
       cal(ny("c", "19970905T090000", "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;COUNT=3")),
       "1997-09-01T00:00:00Z", "1997-10-01T00:00:00Z", "UTC",
       {"c:1997-09-05T09:00:00-04:00", "c:1997-09-12T09:00:00-04:00", "c:1997-09-19T09:00:00-04:00"}},
      {"daily, the first and last hour of the day",
       cal(ny("d", "19970902T090000", "FREQ=DAILY;BYHOUR=9,12,17;BYSETPOS=1,-1;COUNT=4")),
       "1997-09-01T00:00:00Z", "1997-10-01T00:00:00Z", "UTC",
       {"d:1997-09-02T09:00:00-04:00", "d:1997-09-02T17:00:00-04:00", "d:1997-09-03T09:00:00-04:00",
        "d:1997-09-03T17:00:00-04:00"}},
      // The monthly example of RFC 5545, which libical sets itself.
      {"monthly, the third of Tuesday to Thursday",
       cal(ny("e", "19970904T090000", "FREQ=MONTHLY;COUNT=3;BYDAY=TU,WE,TH;BYSETPOS=3")),
       "1997-09-01T00:00:00Z", "1997-12-01T00:00:00Z", "UTC",
       {"e:1997-09-04T09:00:00-04:00", "e:1997-10-07T09:00:00-04:00", "e:1997-11-06T09:00:00-05:00"}},
      // The window ends on Wednesday: that week's last is its Friday, outside.
      {"the week that holds the window's end is picked whole",
       cal(event("f", "19970905T090000Z", "FREQ=WEEKLY;BYDAY=MO,FR;BYSETPOS=-1")), "1997-09-01T00:00:00Z",
       "1997-09-10T00:00:00Z", "UTC", {"f:1997-09-05T09:00:00+00:00"}},
      // UNTIL limits what was picked: Monday is never picked, Friday is past it.
      {"until after the pick",
       cal(event("g", "19970905T090000Z", "FREQ=WEEKLY;BYDAY=MO,FR;BYSETPOS=-1;UNTIL=19970910T000000Z")),
       "1997-09-01T00:00:00Z", "1997-10-01T00:00:00Z", "UTC", {"g:1997-09-05T09:00:00+00:00"}},
      // Started years before the window: expanded from near it.
      {"weekly since 2020, the second of Monday, Wednesday and Friday",
       cal(event("h", "20200106T090000Z", "FREQ=WEEKLY;BYDAY=MO,WE,FR;BYSETPOS=2")), "2026-03-01T00:00:00Z",
       "2026-03-15T00:00:00Z", "UTC", {"h:2026-03-04T09:00:00+00:00", "h:2026-03-11T09:00:00+00:00"}},
  };
  for (const auto& c : cases) {
    // Each case runs both ways, starting near the window and stepping from DTSTART, and the picks
    // have to agree. A start near the window that fell in the middle of a week would count
    // positions from the wrong day.
    for (const bool from_dtstart : {false, true}) {
      ExpandOptions o;
      o.zone = c.zone;
      o.from_dtstart = from_dtstart;
      EXPECT_EQ(uids(expand_ics(c.doc, at(c.from), at(c.to), o)), c.uids) << c.name << (from_dtstart ? " (from DTSTART)" : "");
    }
  }
}

// Two outcomes are told apart. A rule that can be settled as having nothing in the window gives no
// instance and is not counted as left out; one that would have to be walked second by second or
// minute by minute is counted. With BYMONTHDAY=28 and COUNT=5 the instances are 28 February of
// 2020 to 2024, all before the window. March 2026 has five Mondays, so with two hours each a tenth
// position exists, but it is 30 March, after the window.
TEST(IcalExpandTest, RulesWhoseByPartsNeverMatchEndAtTheWindow) {
  // libical would search for their next instance for centuries.
  const struct {
    const char* rule;
    std::size_t left_out;
  } cases[] = {
      {"FREQ=DAILY;BYMONTH=2;BYMONTHDAY=30", 0},
      {"FREQ=DAILY;COUNT=5;BYMONTH=2;BYMONTHDAY=30", 0},
      {"FREQ=DAILY;COUNT=5;BYMONTH=2;BYMONTHDAY=28", 0},
      {"FREQ=MONTHLY;BYMONTH=2;BYMONTHDAY=30", 0},
      {"FREQ=YEARLY;BYMONTH=2,4;BYMONTHDAY=31,-31", 0},
      {"FREQ=MONTHLY;BYSETPOS=6;BYDAY=MO", 0},
      {"FREQ=MONTHLY;BYDAY=MO;BYHOUR=9,17;BYSETPOS=10", 0},
      {"FREQ=MONTHLY;BYSETPOS=-40,32;BYDAY=MO,TU,WE,TH,FR,SA,SU", 0},
      {"FREQ=HOURLY;BYMONTH=2;BYMONTHDAY=30", 0},
      {"FREQ=MINUTELY;INTERVAL=5;BYMONTH=4;BYMONTHDAY=31", 0},
      {"FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30", 0},
      // Walking every second or minute of the window is past the budget.
      {"FREQ=SECONDLY;BYDAY=MO;BYMONTH=2", 1},
      {"FREQ=MINUTELY;BYMONTH=4;BYMONTHDAY=30", 1},
      {"FREQ=SECONDLY;COUNT=3;BYDAY=MO;BYMONTHDAY=13;BYMONTH=2", 1},
  };
  for (const auto& c : cases) {
    std::string doc;
    // Each copy needs its own UID, because components that share a UID are counted as one group.
    for (int i = 0; i < 20; ++i) doc += event("x" + std::to_string(i), "20200101T000000Z", c.rule);
    std::size_t left_out = 0;
    ExpandOptions o;
    o.left_out = &left_out;
    const auto v = expand_ics(cal(doc + event("ordinary", "20260303T100000Z", "")), at("2026-03-01T00:00:00Z"),
                              at("2026-03-08T00:00:00Z"), o);
    EXPECT_EQ(uids(v), std::vector<std::string>{"ordinary:2026-03-03T10:00:00+00:00"}) << c.rule;
    EXPECT_EQ(left_out, 20 * c.left_out) << c.rule;
  }
}

// Both ends are included: list(0, 3) gives "0,1,2,3". It is empty when `from` is greater than
// `to`.
std::string list(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += (out.empty() ? "" : ",") + std::to_string(i);
  return out;
}

// repeated("5", 3) gives "5,5,5".
std::string repeated(const std::string& value, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + value;
  return out;
}

TEST(IcalExpandTest, EveryByPartCandidateCountsAgainstTheEventsBudget) {
  // Each hostile rule on many events beside one ordinary event: only the
  // ordinary one is expanded, and the hostile ones are refused before they
  // are walked (what was walked is the ordinary event's cost alone).
  const std::string every_second = "BYHOUR=" + list(0, 23) + ";BYMINUTE=" + list(0, 59) + ";BYSECOND=" + list(0, 59);
  // The cost lies in the product of the lists, not in the number of instances: 24 x 60 x 60 makes
  // 86,400 candidates for one day and 604,800 for a week, even when BYSETPOS keeps just one of
  // them. Every minute of a 31-day month is 44,640, again for each month since 2000. Rows with 0
  // are rules that have no instances, and these do not count as left out.
  const struct {
    const char* name;
    std::string rule;
    std::size_t left_out;   // per event
  } cases[] = {
      {"a day's every second, the last picked", "FREQ=DAILY;" + every_second + ";BYSETPOS=-1", 1},
      {"a day's every second", "FREQ=DAILY;" + every_second, 1},
      {"a week's every second", "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR,SA,SU;" + every_second + ";BYSETPOS=1", 1},
      {"a month's every minute since 2000",
       "FREQ=MONTHLY;BYMONTHDAY=" + list(1, 31) + ";BYHOUR=" + list(0, 23) + ";BYMINUTE=" + list(0, 59) + ";BYSETPOS=-1",
       1},
      {"a year's every day and hour since 2000",
       "FREQ=YEARLY;BYMONTH=" + list(1, 12) + ";BYMONTHDAY=" + list(1, 31) + ";BYHOUR=" + list(0, 23) + ";BYSETPOS=1",
       1},
      // Malformed rules repeat nothing: the event has no instances.
      {"a list of 10,000 values", "FREQ=DAILY;BYSECOND=" + repeated("5", 10000), 0},
      {"a BYSETPOS of 0", "FREQ=MONTHLY;BYDAY=MO;BYSETPOS=0", 0},
      {"a COUNT of 2^31", "FREQ=DAILY;COUNT=2147483648", 0},
      // No period holds position 367: no instances.
      {"a BYSETPOS of 367", "FREQ=YEARLY;BYDAY=MO;BYSETPOS=367", 0},
      {"a BYSETPOS of -367", "FREQ=YEARLY;BYDAY=MO;BYSETPOS=-367", 0},
      {"an UNTIL before DTSTART", "FREQ=DAILY;" + every_second + ";UNTIL=19990101T000000Z", 0},
  };
  const std::string ordinary = event("ordinary", "20260302T100000Z", "FREQ=WEEKLY");
  long long ordinary_cost = 0;
  {
    // Measures the ordinary event alone, as the yardstick for each run below. Its window holds one
    // instance, Monday 2 March.
    ExpandOptions o;
    o.walked = &ordinary_cost;
    ASSERT_EQ(expand_ics(cal(ordinary), at("2026-03-01T00:00:00Z"), at("2026-03-08T00:00:00Z"), o).size(), 1u);
    // A counter that was never written would still be 0, and the comparison at the end of the loop
    // would prove nothing.
    ASSERT_GT(ordinary_cost, 0);
  }
  for (const auto& c : cases) {
    std::string doc;
    for (int i = 0; i < 100; ++i) doc += event("h" + std::to_string(i), "20000101T000000Z", c.rule);
    std::size_t left_out = 0;
    // Starts at a value the measured cost cannot have, so the check below fails if expansion does
    // not write the counter.
    long long walked = -1;
    ExpandOptions o;
    o.left_out = &left_out;
    o.walked = &walked;
    const auto v = expand_ics(cal(doc + ordinary), at("2026-03-01T00:00:00Z"), at("2026-03-08T00:00:00Z"), o);
    EXPECT_EQ(uids(v), std::vector<std::string>{"ordinary:2026-03-02T10:00:00+00:00"}) << c.name;
    EXPECT_EQ(left_out, 100 * c.left_out) << c.name;
    // Equality, not an upper bound: a hundred hostile events may not add even one candidate to the
    // count, including those whose rules are malformed or have ended before they start.
    EXPECT_EQ(walked, ordinary_cost) << c.name;
  }
}

TEST(IcalExpandTest, EventsAboveTheOrdinaryShareTheDocumentsBudget) {
  // Monthly rules since 1990 cost about 11,000 candidates each: once the
  // document's budget is spent the rest of them are left out, and every
  // ordinary event, before or after them, is still expanded.
  std::string doc;
  const int heavy = 60;
  for (int i = 0; i < heavy; ++i) {
    // Weekly and monthly events alternate, so weekly ones come both before and after the point
    // where the shared budget runs out.
    doc += event("w" + std::to_string(i), "20260302T0900" + std::string(i % 2 ? "00" : "30") + "Z", "FREQ=WEEKLY");
    doc += event("m" + std::to_string(i), "19900131T090000Z", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1");
  }
  std::size_t left_out = 0;
  long long walked = 0;
  ExpandOptions o;
  o.left_out = &left_out;
  o.walked = &walked;
  // Far above the 120 instances possible here, so an event that is missing was dropped for its
  // work and not for lack of room.
  o.max_occurrences = 100000;
  o.max_document_work = 200000;   // a score of the monthly rules
  // The window holds the last weekday of March and one Monday.
  const auto v = expand_ics(cal(doc), at("2026-03-28T00:00:00Z"), at("2026-04-04T00:00:00Z"), o);
  std::size_t weekly = 0, monthly = 0;
  for (const auto& r : v) (r.uid[0] == 'w' ? weekly : monthly) += 1;
  EXPECT_EQ(weekly, static_cast<std::size_t>(heavy));
  EXPECT_GT(monthly, 0u);
  // Every monthly event is either expanded or counted; none disappears unreported. Each has
  // exactly one instance in the window, 31 March 2026, so instances and events can be added up.
  EXPECT_EQ(monthly + left_out, static_cast<std::size_t>(heavy));
  EXPECT_GT(left_out, 0u);
  // The shared budget covers the heavy events, and each of the 60 weekly ones may add at most
  // ORDINARY_WORK on top of it.
  EXPECT_LE(walked, o.max_document_work + heavy * ORDINARY_WORK);
  // Without the document's bound every one of them is expanded.
  left_out = 0;
  o.max_document_work = std::numeric_limits<long long>::max();
  // Only the document's bound was lifted, so each monthly rule also passes the bound for a single
  // event: 60 weekly and 60 monthly instances.
  EXPECT_EQ(expand_ics(cal(doc), at("2026-03-28T00:00:00Z"), at("2026-04-04T00:00:00Z"), o).size(), 2u * heavy);
  EXPECT_EQ(left_out, 0u);
}

TEST(IcalExpandTest, ExpansionFromTheWindowMatchesExpansionFromDtstart) {
  // Rules starting two years before the window: each is stepped from DTSTART
  // with a budget large enough, and from the window with the default one.
  const char* rules[] = {
      "FREQ=SECONDLY;INTERVAL=3600",  "FREQ=SECONDLY;INTERVAL=7200;BYMINUTE=0",
      "FREQ=MINUTELY;INTERVAL=97",    "FREQ=HOURLY;INTERVAL=5",
      "FREQ=HOURLY;INTERVAL=7;BYDAY=MO,WE", "FREQ=DAILY",
      "FREQ=DAILY;INTERVAL=3",        "FREQ=DAILY;BYHOUR=8,20",
      "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE,FR", "FREQ=WEEKLY;INTERVAL=3;WKST=SU;BYDAY=SU,TU",
      "FREQ=MONTHLY",                 "FREQ=MONTHLY;INTERVAL=2",
      "FREQ=MONTHLY;BYDAY=2TU",       "FREQ=MONTHLY;BYMONTHDAY=-1",
      "FREQ=MONTHLY;INTERVAL=5;BYMONTHDAY=31", "FREQ=YEARLY",
      "FREQ=YEARLY;INTERVAL=2;BYMONTH=3,4;BYDAY=-1SU", "FREQ=DAILY;UNTIL=20260305T000000Z",
      "FREQ=DAILY;COUNT=800",         "FREQ=MONTHLY;BYDAY=5FR",
      "FREQ=MONTHLY;BYDAY=5FR;BYMONTH=2,5", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29",
      "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", "FREQ=MONTHLY;BYDAY=MO;BYHOUR=9,17;BYSETPOS=10",
  };
  // Starts on the 31st and on 29 February, days that many months and years lack, where a jump
  // towards the window could land on another day than stepping does. One is in UTC and one in a
  // zone with clock changes.
  const char* starts[] = {"20240131T093000Z", "TZID=Europe/Berlin:20240229T231500"};
  for (const char* rule : rules) {
    for (const char* start : starts) {
      std::string dt = start;
      // rfind("TZID", 0) == 0 tests for a prefix: a value that brings its own parameter is joined
      // with a semicolon, a bare one with a colon. DTEND repeats DTSTART, so the events have no
      // length.
      const std::string doc = cal("BEGIN:VEVENT\r\nUID:r\r\nDTSTART" + std::string(dt.rfind("TZID", 0) == 0 ? ";" : ":") +
                                  dt + "\r\nDTEND" + std::string(dt.rfind("TZID", 0) == 0 ? ";" : ":") + dt +
                                  "\r\nRRULE:" + rule + "\r\nEND:VEVENT\r\n");
      // The second window contains the European clock change of 29 March 2026. The UNTIL rule ends
      // inside the first window, so in the second both expansions must be empty.
      for (const auto& [from, to] : {std::pair{"2026-03-01T00:00:00Z", "2026-03-08T00:00:00Z"},
                                     std::pair{"2026-03-28T00:00:00Z", "2026-04-05T00:00:00Z"}}) {
        ExpandOptions stepped;
        stepped.zone = "Europe/London";
        stepped.max_steps = 100'000'000;
        stepped.max_occurrences = 100'000;
        stepped.max_work = stepped.max_document_work = std::numeric_limits<long long>::max();
        // Copies the zone and the occurrence limit, then puts the three work bounds back to their
        // constants, so the two runs differ only in where they start and how much they may spend.
        ExpandOptions seeking = stepped;
        // The default bounds refuse none of these rules.
        seeking.max_steps = MAX_RECURRENCE_STEPS;
        seeking.max_work = MAX_RECURRENCE_WORK;
        seeking.max_document_work = MAX_DOCUMENT_WORK;
        // Stepping every instance since DTSTART is the reference.
        const auto want = expand_ics(doc, at(from), at(to), [&] {
          ExpandOptions o = stepped;
          o.from_dtstart = true;
          return o;
        }());
        // Compares identities in order, so a skipped, doubled or shifted instance shows up with
        // its rule, start and window.
        EXPECT_EQ(uids(expand_ics(doc, at(from), at(to), seeking)), uids(want)) << rule << " " << start << " " << from;
      }
    }
  }
}

}  // namespace
}  // namespace kavio::calendar
