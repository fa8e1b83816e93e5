// The wording contract as one table per operation, English and German.
#include <gtest/gtest.h>

#include <date/date.h>
#include <date/tz.h>

#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "threads/style/thread_style.hpp"
#include "util/clock.hpp"

namespace style = kavio::threads::style;
using kavio::util::Instant;

namespace {

// One row pairs a check with a text and the code it must give. std::function lets rows with
// different checks share one table, so the same sentence can be run through two checks side by
// side.
struct StyleCheckCase {
  const char* name;
  std::function<style::Problem(const std::string&)> check;
  std::string text;
  // Compared by content with the returned string, so an expected code has to match letter for
  // letter.
  const char* expected;   // nullptr: no problem
};

// Many rows share a check name, so the text is added to tell them apart in a failure, as in user
// <msg12>.
std::string style_case_label(const StyleCheckCase& c) { return std::string(c.name) + " <" + c.text + ">"; }

// These wrappers give every check the one-argument shape the table needs. A plain function pointer
// would not do for the checks with a read flag, because default arguments are not part of a
// function's type.
const auto USER = [](const std::string& t) { return style::user_text_problem(t); };
const auto ARTIFACT = [](const std::string& t) { return style::artifact_text_problem(t); };
const auto SCREEN = [](const std::string& t) { return style::screen_text_problem(t); };
// The read flag is written out in each pair since the header's defaults differ: true for
// system_phrase_problem, false for heading_problem and summary_problem. Relying on the defaults
// would test different modes under similar names.
const auto SYSTEM_READ = [](const std::string& t) { return style::system_phrase_problem(t, true); };
const auto SYSTEM_RULING = [](const std::string& t) { return style::system_phrase_problem(t, false); };
const auto HEADING = [](const std::string& t) { return style::heading_problem(t, false); };
const auto HEADING_READ = [](const std::string& t) { return style::heading_problem(t, true); };
const auto SUMMARY = [](const std::string& t) { return style::summary_problem(t, false); };
const auto SUMMARY_READ = [](const std::string& t) { return style::summary_problem(t, true); };
const auto MACHINERY = [](const std::string& t) { return style::machinery_problem(t); };

// These four codes recur across checks, so they are named once. Codes that belong to one check,
// such as generic_label_in_heading, stay written out in their rows.
const char* const REF = "internal_reference_in_user_text";
const char* const SYS = "system_phrase_in_user_text";
const char* const MACH = "machinery_phrase_in_user_text";
const char* const PROC = "process_subject_in_user_text";

// Many rows come in pairs that mark a boundary. "message 12" is a reference but "12 messages" is a
// plain count. Inline code with message_id: 7 fails as user text and passes in an artifact. The
// sql fence is skipped too, yet that row still fails because "message 4 went" stands after the
// closing fence. "Needs review of the lease" passes the screen check and fails the system one.
// "Checking you in at 9" passes where "Checking the forms today" is taken as talk about the
// process.
TEST(ThreadStyle, ChecksTable) {
  // The heading and summary rows also show what the read flag adds: "Chat with the landlord" and
  // "History available for the lease" are rejected only when it is true. Other findings do not
  // depend on it, such as the reference in "responsibility:9 lease". The summary rows also find a
  // label at the start of a later line, as in "First line\nPromises: two", and with a space before
  // the colon.
  const std::vector<StyleCheckCase> cases = {
      {"user", USER, "message 12 was sent", REF},
      {"user", USER, "see responsibility:4", REF},
      {"user", USER, "thread_id=[[Person2]]", REF},
      {"user", USER, "msg id 12", REF},
      {"user", USER, "msg.12 arrived", REF},
      {"user", USER, "msg12", REF},
      {"user", USER, "responsibility12 is open", REF},
      {"user", USER, "obligation id: 5", REF},
      {"user", USER, "draft ID #3", REF},
      {"user", USER, "thread: [[Person1]]", REF},
      {"user", USER, "messages:4", REF},
      {"user", USER, "12 messages arrived", nullptr},
      {"user", USER, "A message from Anna", nullptr},
      {"user", USER, "Run `message_id: 7` in the console", REF},
      {"artifact", ARTIFACT, "Run `message_id: 7` in the console", nullptr},
      {"artifact", ARTIFACT, "Intro\n```sql\nSELECT message_id: 7\n```\nmessage 4 went", REF},
      {"artifact", ARTIFACT, "Intro\n~~~\nmessage_id = 7\n~~~\nDone", nullptr},
      {"screen", SCREEN, "Needs review of the lease", nullptr},
      {"system read", SYSTEM_READ, "Needs review of the lease", SYS},
      {"screen", SCREEN, "Subject unclear", SYS},
      {"system read", SYSTEM_READ, "Subject unclear", SYS},
      {"screen", SCREEN, "WhatsApp thread", SYS},
      {"system read", SYSTEM_READ, "The owner asked for it", SYS},
      {"system ruling", SYSTEM_RULING, "The owner asked for it", nullptr},
      {"screen", SCREEN, "message 3 from the landlord", REF},
      {"machinery", MACHINERY, "She will prepare the forms.", PROC},
      {"machinery", MACHINERY, "Checking you in at 9", nullptr},
      {"machinery", MACHINERY, "Checking the forms today", PROC},
      {"machinery", MACHINERY, "Rent is due. The system will check it.", PROC},
      {"machinery", MACHINERY, "Tomorrow needs a plan", PROC},
      {"machinery", MACHINERY, "This needs attention soon", MACH},
      {"machinery", MACHINERY, "Done per Anna's constraints", MACH},
      {"machinery", MACHINERY, "Tasks in hand, not started", MACH},
      {"machinery", MACHINERY, "Call the dentist about the crown", nullptr},
      {"heading", HEADING, "Promised call", "generic_label_in_heading"},
      {"heading", HEADING, "Reply without a named recipient", "generic_label_in_heading"},
      {"heading", HEADING, "Chat with the landlord", nullptr},
      {"heading read", HEADING_READ, "Chat with the landlord", "channel_label_in_heading"},
      {"heading read", HEADING_READ, "A conversation with Anna", "channel_label_in_heading"},
      {"heading read", HEADING_READ, "Plans for Sunday - a casual chat", "channel_label_in_heading"},
      {"heading read", HEADING_READ, "Person reference", "placeholder_label_in_heading"},
      {"heading read", HEADING_READ, "Lease renewal for the flat", nullptr},
      {"heading", HEADING, "responsibility:9 lease", REF},
      {"summary", SUMMARY, "Something promised to Anna", "generic_label_in_summary"},
      {"summary", SUMMARY, "First line\nPromises: two", "generic_label_in_summary"},
      {"summary", SUMMARY, "An open promise to call", "generic_label_in_summary"},
      {"summary read", SUMMARY_READ, "  Promises : call Anna", "generic_label_in_summary"},
      {"summary read", SUMMARY_READ, "Checking the lease today", PROC},
      {"heading read", HEADING_READ, "Lease. The case will wait", PROC},
      {"heading", HEADING, "Lease thread", SYS},
      {"summary", SUMMARY, "You said you would call Anna", nullptr},
      {"summary", SUMMARY, "No current work here", SYS},
      {"summary read", SUMMARY_READ, "History available for the lease", SYS},
      {"summary", SUMMARY, "History available for the lease", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = c.check(c.text);
    if (c.expected) {
      // ASSERT ends the test here because the next line dereferences got, which is undefined for
      // an empty optional. The other checks use EXPECT, so one wrong answer does not hide the rows
      // after it.
      ASSERT_TRUE(got.has_value()) << style_case_label(c);
      EXPECT_EQ(*got, c.expected) << style_case_label(c);
    } else {
      EXPECT_FALSE(got.has_value()) << style_case_label(c) << " gave " << got.value_or("");
    }
  }
}

// Each pattern is compiled on its first use: threads that all start with the
// same checks race for the first compile and must all get the table's answers.
TEST(ThreadStyle, FirstUsesFromManyThreadsAgree) {
  constexpr int THREADS = 8;
  // Sized before any thread starts and not resized afterwards, so the elements stay in place while
  // the threads write to them.
  std::vector<std::string> got(THREADS);
  {
    // A jthread joins in its destructor, so leaving this inner block waits for all eight threads.
    // Reading got before the block closes would be a data race.
    std::vector<std::jthread> threads;
    for (int i = 0; i < THREADS; ++i)
      threads.emplace_back([&got, i] {
        // The five answers are collected in a local string, with "-" standing for no problem and
        // "|" between them, so one comparison covers them all.
        std::string out;
        out += style::user_text_problem("message 12 was sent").value_or("-") + "|";
        out += style::screen_text_problem("Subject unclear").value_or("-") + "|";
        out += style::strip_relative_time("Call Anna, later today") + "|";
        out += style::strip_relative_time("Pay rent asap!") + "|";
        out += style::user_text_problem("A message from Anna").value_or("-");
        // Each thread writes only the element at its own index, which is why no lock is needed.
        // The index i is captured by value because the loop variable changes while earlier threads
        // run.
        got[static_cast<std::size_t>(i)] = out;
      });
  }
  for (const auto& g : got)
    EXPECT_EQ(g, std::string(REF) + "|" + SYS + "|Call Anna|Pay rent!|-");
}

// Covers the two tidying functions first, then the two yes-or-no checks on titles.
TEST(ThreadStyle, TitlesTable) {
  struct Row {
    std::function<std::string(const std::string&)> op;
    std::string in, out;
  };
  const auto strip = [](const std::string& t) { return style::strip_relative_time(t); };
  const auto finish = [](const std::string& t) { return style::finish_title(t); };
  // Removing a time word also removes what it leaves dangling: "Dentist tomorrow at" loses its
  // "at" and "Call Anna, later today" its comma, while the closing mark of "Pay rent asap!" stays.
  // A text made only of time words becomes empty. finish_title strips first and judges afterwards:
  // "Promised call tomorrow" becomes "Promised call", which still holds a banned word, so the
  // result is empty rather than a partly cleaned title.
  const std::vector<Row> rows = {
      {strip, "Dentist tomorrow at", "Dentist"},
      {strip, "in 3 days", ""},
      {strip, "  Lease renewal  ", "Lease renewal"},
      {strip, "Call Anna, later today", "Call Anna"},
      {strip, "Send the form within about 2 hours.", "Send the form."},
      {strip, "Report from 3 weeks ago", "Report"},
      {strip, "Pay rent asap!", "Pay rent!"},
      {strip, "Tomorrow's meeting notes", "meeting notes"},
      {strip, "Zahnarzt morgen früh", "Zahnarzt"},
      {strip, "Termin heute Abend", "Termin"},
      {strip, "Anruf in 2 Stunden", "Anruf"},
      {strip, "Call next week - about the lease", "Call - about the lease"},
      {finish, "Promised call tomorrow", ""},
      {finish, "   ", ""},
      {finish, "Dentist tomorrow at", "Dentist"},
      {finish, "Lease renewal tomorrow", "Lease renewal"},
      {finish, "tomorrow", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(r.op(r.in), r.out) << "<" << r.in << ">";

  struct Flag {
    std::function<bool(const std::string&)> op;
    std::string in;
    bool out;
  };
  const auto thin = [](const std::string& t) { return style::thin_subject(t); };
  const auto imperative = [](const std::string& t) { return style::imperative_heading(t); };
  // A subject is thin when nothing but function words or punctuation is left: "will start" is
  // thin, "will start school" is not. An imperative needs something after the verb, so "Send"
  // alone is false, and leading spaces or a small first letter make no difference.
  const std::vector<Flag> flags = {
      {thin, "will start", true},        {thin, "will start school", false}, {thin, "", true},
      {thin, "  ...  ", true},           {thin, "Is", true},                 {thin, "Lease renewal", false},
      {imperative, "Reply to Anna", true}, {imperative, "  pay the invoice", true},
      {imperative, "Payment of the invoice", false}, {imperative, "Follow up on the quote", true},
      {imperative, "Send", false},
  };
  for (const auto& f : flags) EXPECT_EQ(f.op(f.in), f.out) << "<" << f.in << ">";
}

// Each row gives the name forms of the owner, the text, the rewritten text and whether every
// mention could be rewritten.
TEST(ThreadStyle, OwnerVoiceTable) {
  struct Row {
    std::vector<std::string> surfaces;
    std::string in, out;
    // False goes with a text returned unchanged, as in "Send [[Person1]] the form"; no
    // half-rewritten sentence comes back.
    bool clean;
  };
  const std::vector<std::string> one = {"[[Person1]]"};
  // A bracketed name after "You" is dropped and a possessive becomes "your", with a capital at the
  // start of the sentence. "Dinner with" the owner turns into "Your dinner", but "Lunch with
  // [[Person1]] and Anna" is left alone because a second person is joined on. Both the straight
  // and the curly apostrophe count. Names match whole words, so "Sam" leaves "Samuel" as it is.
  // The surface " x " and an empty list change nothing and still count as clean.
  const std::vector<Row> rows = {
      {one, "You ([[Person1]]) owe [[Person1]]'s sister", "You owe your sister", true},
      {one, "Send [[Person1]] the form", "Send [[Person1]] the form", false},
      {one, "Dinner with [[Person1]]", "Your dinner", true},
      {one, "Book a table with [[Person1]]", "Book your table", true},
      {one, "[[Person1]]’s lease ends. Anna asked.", "Your lease ends. Anna asked.", true},
      {one, "Lunch with [[Person1]] and Anna", "Lunch with [[Person1]] and Anna", false},
      {one, "Anna talked about the rent with [[Person1]]", "Anna talked about your rent", true},
      {{"Sam Lee", "Sam"}, "Sam Lee's flat and Samuel", "Your flat and Samuel", true},
      {{" x "}, "Dinner with x", "Dinner with x", true},
      {{}, "Dinner with Sam", "Dinner with Sam", true},
  };
  for (const auto& r : rows) {
    const auto [text, clean] = style::second_person(r.in, r.surfaces);
    EXPECT_EQ(text, r.out) << r.in;
    EXPECT_EQ(clean, r.clean) << r.in;
    // Ties the two functions together: owner_voice_problem must report a problem for exactly those
    // inputs that second_person could not rewrite. A change to the matching in one has to hold in
    // the other.
    EXPECT_EQ(style::owner_voice_problem(r.in, r.surfaces).has_value(), !r.clean) << r.in;
  }
}

// Turns a wall-clock time in a named zone into an instant, so rows can be written in local time:
// 2025-10-19T23:30 in Berlin, at UTC+2, is 21:30 UTC.
Instant style_at(const std::string& local, const std::string& zone) {
  std::istringstream in(local);
  date::local_seconds wall;
  in >> date::parse("%Y-%m-%dT%H:%M", wall);
  // to_sys without a choice throws for a local time that occurs twice or not at all. Test times
  // must therefore stay out of the hour that Berlin repeats in the early morning of 26 Oct 2025.
  const auto sys = date::locate_zone(zone)->to_sys(wall);
  return std::chrono::time_point_cast<std::chrono::microseconds>(sys);
}

TEST(ThreadStyle, AbsoluteDaysTable) {
  const std::string berlin = "Europe/Berlin";
  // Late on a Sunday is the sharpest case for weeks that start on Monday: "this week" began on 13
  // Oct, while "next week" begins on 20 Oct, which is also tomorrow.
  const Instant late = style_at("2025-10-19T23:30", berlin);   // a Sunday
  struct Row {
    std::string in, out;
  };
  // The replacement has to fit its sentence. "Call tomorrow" gains an "on", but "until", "before"
  // and "Bis" already lead into the date, and "tomorrow's plan" takes none. A capital at the start
  // is kept. "last night" belongs to the day before, 18 Oct. The German noun in "Der Morgen war
  // kalt" and the word "Todays" are not day words and stay.
  const std::vector<Row> rows = {
      {"Call tomorrow morning", "Call on the morning of 20 Oct 2025"},
      {"Tomorrow works", "On 20 Oct 2025 works"},
      {"Wait until tomorrow", "Wait until 20 Oct 2025"},
      {"tomorrow's plan", "20 Oct 2025's plan"},
      {"Done yesterday evening", "Done on the evening of 18 Oct 2025"},
      {"Call this afternoon", "Call on the afternoon of 19 Oct 2025"},
      {"Out tonight", "Out on the night of 19 Oct 2025"},
      {"Slept badly last night", "Slept badly on the night of 18 Oct 2025"},
      {"Due next week", "Due in the week of 20 Oct 2025"},
      {"Busy this week", "Busy in the week of 13 Oct 2025"},
      {"Nothing before next week", "Nothing before the week of 20 Oct 2025"},
      {"Call today", "Call on 19 Oct 2025"},
      {"Anruf morgen früh", "Anruf am Morgen des 20.10.2025"},
      {"Heute Abend essen", "Am Abend des 19.10.2025 essen"},
      {"Bis morgen warten", "Bis 20.10.2025 warten"},
      {"Diese Woche frei", "In der Woche vom 13.10.2025 frei"},
      {"Treffen nächste Woche", "Treffen in der Woche vom 20.10.2025"},
      {"Der Morgen war kalt", "Der Morgen war kalt"},
      {"Todays are fine", "Todays are fine"},
  };
  for (const auto& r : rows) EXPECT_EQ(style::absolute_days(r.in, late, berlin), r.out) << r.in;
  // Without a writing time there is no day to count from, so the text comes back unchanged.
  EXPECT_EQ(style::absolute_days("Call tomorrow", std::nullopt, berlin), "Call tomorrow");
  EXPECT_EQ(style::absolute_days("", late, berlin), "");
  // An unknown zone reads as UTC: 21:30 UTC on the 19th.
  EXPECT_EQ(style::absolute_days("Call tomorrow", late, "Mars/Base"), "Call on 20 Oct 2025");
}

TEST(ThreadStyle, RenderDaysTable) {
  const std::string berlin = "Europe/Berlin";
  struct Row {
    // now is Berlin wall-clock time, turned into an instant by style_at.
    std::string now, in, out;
  };
  // The morning of 20 Oct reads "tomorrow morning" on the 19th, "this morning" on the 20th and
  // "the morning of 20 Oct" on the 21st; a past day gets its date, not "yesterday". The year is
  // shown only when it differs from that of now, as in January 2026. For weeks, a reader on 15 Oct
  // sees "next week" and one on 21 Oct "this week". The impossible 31 Feb and the digits inside
  // "Version 1.20.10.2025" are left as they are.
  const std::vector<Row> rows = {
      {"2025-10-19T09:00", "Call on the morning of 20 Oct 2025", "Call tomorrow morning"},
      {"2025-10-20T09:00", "Call on the morning of 20 Oct 2025", "Call this morning"},
      {"2025-10-21T09:00", "Call on the morning of 20 Oct 2025", "Call on the morning of 20 Oct"},
      {"2026-01-05T09:00", "Call on the morning of 20 Oct 2025", "Call on the morning of 20 Oct 2025"},
      {"2025-10-20T09:00", "Out on the night of 20 Oct 2025", "Out tonight"},
      {"2025-10-19T09:00", "On 20 Oct 2025 works", "Tomorrow works"},
      {"2025-10-20T09:00", "20 Oct 2025's plan", "today's plan"},
      {"2025-10-22T09:00", "Done on 20 Oct 2025", "Done on 20 Oct"},
      {"2025-10-15T09:00", "Due in the week of 20 Oct 2025", "Due next week"},
      {"2025-10-21T09:00", "In the week of 20 Oct 2025 we move", "This week we move"},
      {"2025-11-03T09:00", "Due in the week of 20 Oct 2025", "Due in the week of 20 Oct"},
      {"2025-10-19T09:00", "Due 31 Feb 2025", "Due 31 Feb 2025"},
      {"2025-10-19T09:00", "am 20.10.2025", "morgen"},
      {"2025-10-20T09:00", "Am 20.10.2025 frei", "Heute frei"},
      {"2025-10-19T09:00", "Anruf am Morgen des 20.10.2025", "Anruf morgen früh"},
      {"2025-10-19T09:00", "am Abend des 20.10.2025", "morgen Abend"},
      {"2025-10-22T09:00", "am Abend des 20.10.2025", "am Abend des 20.10."},
      {"2025-10-15T09:00", "In der Woche vom 20.10.2025 frei", "Nächste Woche frei"},
      {"2025-10-19T09:00", "Version 1.20.10.2025", "Version 1.20.10.2025"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(style::render_days(r.in, style_at(r.now, berlin), berlin), r.out) << r.now << " " << r.in;
  // With no reading time even the year stays, because there is nothing to compare the date with.
  EXPECT_EQ(style::render_days("on 20 Oct 2025", std::nullopt, berlin), "on 20 Oct 2025");
}

// Written at one time and read at others, the stored text always says the
// right relative word or the date, across a clock change too.
TEST(ThreadStyle, DaysRoundTrip) {
  const std::string berlin = "Europe/Berlin";
  // The stored form is "Call on the morning of 20 Oct 2025"; every read below starts from it and
  // not from an earlier rendering.
  const std::string stored = style::absolute_days("Call tomorrow morning", style_at("2025-10-19T23:30", berlin), berlin);
  const std::vector<std::pair<std::string, std::string>> reads = {
      {"2025-10-19T23:45", "Call tomorrow morning"},
      {"2025-10-20T08:00", "Call this morning"},
      {"2025-10-21T08:00", "Call on the morning of 20 Oct"},
  };
  for (const auto& [now, want] : reads) EXPECT_EQ(style::render_days(stored, style_at(now, berlin), berlin), want);

  // Made late on 25 Oct; that night the clocks go back an hour.
  const std::string across = style::absolute_days("Call tomorrow morning", style_at("2025-10-25T23:30", berlin), berlin);
  EXPECT_EQ(across, "Call on the morning of 26 Oct 2025");
  // 26 Oct lasts 25 hours in Berlin. At 23:50 that day 24 hours and 50 minutes have passed since
  // its midnight, so counting days as 24 hours would already say the 27th. Comparing calendar
  // dates keeps "this morning" until midnight.
  const std::vector<std::pair<std::string, std::string>> later = {
      {"2025-10-25T23:50", "Call tomorrow morning"},
      {"2025-10-26T00:10", "Call this morning"},
      {"2025-10-26T23:50", "Call this morning"},
      {"2025-10-27T00:10", "Call on the morning of 26 Oct"},
  };
  for (const auto& [now, want] : later) EXPECT_EQ(style::render_days(across, style_at(now, berlin), berlin), want) << now;
}

TEST(ThreadStyle, GuidesAndMonths) {
  // rfind with position 0 can match only at the very start, so this tests for a prefix.
  EXPECT_EQ(std::string(style::STYLE_GUIDE).rfind("User-facing wording contract:\n", 0), 0u);
  EXPECT_NE(std::string(style::STYLE_GUIDE).find("Unknowns stay unknown."), std::string::npos);
  EXPECT_EQ(std::string(style::USEFUL_WORK_GUIDE).rfind("Useful-work contract:\n", 0), 0u);
  EXPECT_EQ(std::string(style::COVERAGE_WORK_GUIDE),
            "A goal or state label alone is not a job. Reject generic chores or rest protocols; require a concrete "
            "current need and a supported contribution beyond restating the goal.");
  // The array counts from 0, so October, month 10, is at index 9; code that starts from a calendar
  // month has to subtract one.
  EXPECT_STREQ(style::_MONTHS[9], "Oct");
}

}  // namespace
