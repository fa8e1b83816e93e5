// Owner-text times, the chat calendar tools and the durable work tools.
#include <gtest/gtest.h>

#include "actions/calendar_source_check.hpp"
#include "actions/ledger.hpp"
#include "actions/memory_policy.hpp"
#include "chat/chat_turns.hpp"
#include "chat/verify/testing/chat_testing.hpp"
#include "chat/tools/calendar_time.hpp"
#include "chat/tools/calendar_tools.hpp"
#include "chat/tools/durable_work_tools.hpp"
#include "chat/tools/memory_tools.hpp"
#include "chat/tools/owner_words.hpp"
#include "memory/memory.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/process.hpp"

#include <cstdlib>
#include <fstream>

namespace kavio::chat {
namespace {

using nlohmann::ordered_json;
namespace ct = calendar_time;

// Tuesday 10 March 2026, 12:00 in London (GMT).
struct Times : ::testing::Test {
  // Relative days count from this instant unless a test builds its own clock, so "tomorrow" is 11
  // March. London stays on GMT until 29 March 2026, which is why an expected local 3pm reads
  // 15:00Z, with no hour of shift.
  util::FixedClock clock{testing::at("2026-03-10T12:00:00Z")};
  ordered_json cfg = {{"timezone", "Europe/London"}};
};

// spoken only rewrites text: it takes neither the clock nor the configuration, so it cannot tell a
// past time from a future one. Phrases it does not take for a clock must come back word for word.
TEST_F(Times, SpokenRewrites) {
  // German "halb vier" counts towards the coming hour, 3:30, and "fünf vor" steps back from that
  // to 3:25, while English "half eight" is 8:30. A prefix changes the meaning: "ten to four" is
  // 3:50, but "from ten to four" is a range. Four digits become a clock after "at" but stay as
  // they are after "from", and a number followed by a counted thing or a currency is left alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"quarter to one", "12:45"},          {"halb vier", "3:30"},
      {"fünf vor halb vier", "3:25"},       {"fünf nach halb vier", "3:35"},
      {"dreiviertel acht", "7:45"},         {"viertel vor acht", "7:45"},
      {"zehn vor acht", "7:50"},            {"viertel nach 14", "14:15"},
      {"half eight", "8:30"},               {"twenty-five past four", "4:25"},
      {"ten to four", "3:50"},              {"from ten to four", "from 10 to 4"},
      {"um 20 Uhr", "at 20:00"},            {"at 1545", "at 15:45"},
      {"at 2020", "at 20:20"},              {"from 2020", "from 2020"},
      {"Yes, 5", "at 5"},                   {"ok 3 45", "at 3:45"},
      {"around 5", "at 5"},                 {"around 5 people", "around 5 people"},
      {"about 5 € each", "about 5 € each"}, {"at three euros", "at three euros"},
      {"seven forty five", "7:45"},         {"nine oh five", "9:05"},
      {"at three pm", "at 3pm"},            {"14h30", "14:30"},
      {"morgen um acht", "tomorrow at 8"},  {"von 9 bis 11", "from 9 to 11"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ct::spoken(in), out) << in;
}

// Each phrase must be refused with one exact reason code. The codes matter beyond this test,
// because missing turns a code into the one thing the owner is then asked for.
TEST_F(Times, StrictReadingReasons) {
  // Several rows turn on small details. "10-11:30" without spaces is read as a clock with an
  // offset, not as a range. "from 11pm to 1am" is refused, not rolled over midnight. In London
  // 01:30 on 25 October 2026 happens twice, as clocks go back from 02:00 to 01:00, and 01:30 on 29
  // March is skipped, as they jump from 01:00 to 02:00. "1 March" has already passed on 10 March,
  // so it needs a year.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "owner_request_required"},
      {"tomorrow at 3 for an hour", "ambiguous_am_pm"},
      {"tomorrow 3pm", "explicit_duration_required"},
      {"tomorrow from 3pm to 5pm for 1 hour", "conflicting_duration"},
      {"tomorrow from 11pm to 1am", "invalid_duration_or_end"},
      {"tomorrow from 10-11:30", "explicit_timezone_not_supported"},
      {"tomorrow at 3pm UTC for an hour", "explicit_timezone_not_supported"},
      {"tomorrow at 3pm and at 5pm for an hour", "ambiguous_clock"},
      {"tomorrow at 3pm for 1 hour 30 minutes", "unsupported_duration_expression"},
      {"tomorrow at 3pm for 2 days", "unsupported_duration_expression"},
      {"tomorrow at 3pm for an hour and for 2 hours", "ambiguous_duration"},
      {"next week at 3pm for an hour", "explicit_supported_date_required"},
      {"tomorrow 12/05 at 3pm for an hour", "unsupported_date_expression"},
      {"tomorrow and friday at 3pm for an hour", "ambiguous_date"},
      {"1 March at 3pm for an hour", "explicit_year_required"},
      {"31 April at 3pm for an hour", "nonexistent_date"},
      {"today at 9am for an hour", "start_is_not_future"},
      {"2026-10-25 at 01:30 for 1 hour", "ambiguous_dst_fold"},
      {"2026-03-29 at 01:30 for 1 hour", "nonexistent_dst_time"},
      {"tomorrow at 25:00 for an hour", "invalid_clock"},
  };
  for (const auto& [words, reason] : cases) {
    const auto r = ct::resolve(cfg, clock, words);
    EXPECT_EQ(r["status"], "needs_clarification") << words;
    EXPECT_EQ(r["reason"], reason) << words << " " << r.dump();
    // A refusal carries its basis as well, so a reading of the owner's words can be told from a
    // typed proposal whether or not it succeeded.
    EXPECT_EQ(r["basis"], "owner_text");
  }
  // An open half of the day also hands back the clock as the owner wrote it, as text, so a
  // follow-up question can repeat it.
  EXPECT_EQ(ct::resolve(cfg, clock, "tomorrow at 3 for an hour")["clock"], "3");
  // A request that is not a string gets the same answer as an empty one; no type error escapes.
  EXPECT_EQ(ct::resolve(cfg, clock, ordered_json(5))["reason"], "owner_request_required");
  // An unknown zone name is reported as a reason too and does not raise.
  EXPECT_EQ(ct::resolve({{"timezone", "Nowhere/City"}}, clock, "tomorrow at 3pm for an hour")["reason"],
            "invalid_date_time_context");
  // missing folds the many reason codes into day, length or time. A code it does not know falls
  // back to "time", so a new code still yields something to ask.
  EXPECT_EQ(ct::missing("nonexistent_date"), "day");
  EXPECT_EQ(ct::missing("conflicting_duration"), "length");
  EXPECT_EQ(ct::missing("whatever"), "time");
}

TEST_F(Times, StrictReadingSuccesses) {
  // Comparing the whole object pins the set of keys and, because ordered_json keeps its members in
  // a sequence, their order too. Adding a field to a successful reading breaks this check.
  auto r = ct::resolve(cfg, clock, "tomorrow at 3pm for an hour");
  EXPECT_EQ(r, (ordered_json{{"status", "ok"},
                             {"start", "2026-03-11T15:00:00Z"},
                             {"end", "2026-03-11T16:00:00Z"},
                             {"timezone", "Europe/London"},
                             {"basis", "owner_text"},
                             {"duration_basis", "owner_text"}}));
  // The last argument is the event being moved. The words give no length, so its own is kept:
  // 10:00 to 10:45 is 45 minutes, and 15:00 plus 45 minutes is 15:45. "Z" and "+00:00" both count
  // as an offset.
  r = ct::resolve(cfg, clock, "tomorrow 3pm", {{"start", "2026-03-01T10:00:00Z"}, {"end", "2026-03-01T10:45:00+00:00"}});
  EXPECT_EQ(r["end"], "2026-03-11T15:45:00Z");
  EXPECT_EQ(r["duration_basis"], "current_event");
  // Here the event's start has no offset, so its length cannot be worked out. The reading is
  // refused and does not assume a zone.
  EXPECT_EQ(ct::resolve(cfg, clock, "tomorrow 3pm", {{"start", "2026-03-01T10:00:00"}, {"end", "2026-03-01T10:45:00Z"}})["reason"],
            "invalid_current_duration");
  // A range and a spoken length may stand together when they agree: 3pm to 5pm is 2 hours. The
  // same range "for 1 hour" is the conflicting_duration case above.
  EXPECT_EQ(ct::resolve(cfg, clock, "tomorrow from 3pm to 5pm for 2 hours")["end"], "2026-03-11T17:00:00Z");
  // With spaces around the hyphen this is a range and no longer an offset. The start "10" still
  // lacks a half of the day, so the answer holds the open clock.
  EXPECT_EQ(ct::resolve(cfg, clock, "tomorrow from 10 - 11:30")["clock"], "10") << "a range, its start open";
  // The German sentence passes through the same rewriting as above, "um 20 Uhr" to "at 20:00",
  // before day and length are read. 20:00 leaves no half of the day to choose.
  EXPECT_EQ(ct::resolve(cfg, clock, "um 20 Uhr morgen für eine halbe Stunde")["start"], "2026-03-11T20:00:00Z");
  // Monday 9 March: "monday" is today, "next monday" a week ahead.
  util::FixedClock monday{testing::at("2026-03-09T08:00:00Z")};
  // At 08:00 on that Monday 14:00 is still ahead, so the bare weekday may mean today; "next" moves
  // it by seven days, from 9 to 16 March.
  EXPECT_EQ(ct::resolve(cfg, monday, "monday at 14:00 for an hour")["start"], "2026-03-09T14:00:00Z");
  EXPECT_EQ(ct::resolve(cfg, monday, "next monday at 14:00 for an hour")["start"], "2026-03-16T14:00:00Z");
}

// resolve_proposed takes separate typed fields where resolve takes a sentence. Its clock is strict
// 24-hour text, so the question of am or pm does not arise.
TEST_F(Times, TypedProposals) {
  // A successful result has no reason, so the helper answers "ok" for it. A value that should be
  // refused but passes then fails its row with a readable difference.
  auto reason = [&](const ordered_json& day, const ordered_json& at, const ordered_json& mins, const ordered_json& basis) {
    return ct::resolve_proposed(cfg, clock, day, at, mins, basis).value("reason", std::string("ok"));
  };
  // "2026-02-30" has the right shape but names no real day. It gets the same code as a word that
  // is no day at all.
  EXPECT_EQ(reason("2026-02-30", "09:00", 30, "stated"), "invalid_proposed_day");
  EXPECT_EQ(reason("someday", "09:00", 30, "stated"), "invalid_proposed_day");
  // The hour needs two digits, and 24:00 is not accepted as another way to write midnight.
  EXPECT_EQ(reason("tomorrow", "9:00", 30, "stated"), "invalid_clock");
  EXPECT_EQ(reason("tomorrow", "24:00", 30, "stated"), "invalid_clock");
  // A length of zero is refused, and so is 1441, one minute more than a day (24 × 60 = 1440).
  EXPECT_EQ(reason("tomorrow", "09:00", 0, "stated"), "explicit_duration_required");
  EXPECT_EQ(reason("tomorrow", "09:00", 1441, "stated"), "explicit_duration_required");
  // The JSON library would convert true to the number 1, so the type has to be checked before the
  // value is read; otherwise this would pass as a one-minute event.
  EXPECT_EQ(reason("tomorrow", "09:00", true, "stated"), "explicit_duration_required");
  // The length must say where it came from. "stated" and "estimated" are accepted in this file;
  // another word counts as giving no length.
  EXPECT_EQ(reason("tomorrow", "09:00", 30, "guessed"), "explicit_duration_required");
  EXPECT_EQ(reason("2026-03-01", "09:00", 30, "stated"), "start_is_not_future");
  EXPECT_EQ(reason("2026-03-29", "01:30", 30, "stated"), "nonexistent_dst_time");
  // 09:30 plus 45 minutes ends at 10:15. The word "estimated" comes back as duration_basis, so a
  // guessed length stays visible as a guess in the result.
  const auto r = ct::resolve_proposed(cfg, clock, "tomorrow", "09:30", 45, "estimated");
  EXPECT_EQ(r, (ordered_json{{"status", "ok"},
                             {"start", "2026-03-11T09:30:00Z"},
                             {"end", "2026-03-11T10:15:00Z"},
                             {"start_local", "09:30"},
                             {"timezone", "Europe/London"},
                             {"basis", "typed_proposal"},
                             {"duration_basis", "estimated"}}));
}

// resolve_stated may choose a half of the day where resolve refuses a bare hour with
// ambiguous_am_pm. It still asks when the choice is not clear.
TEST_F(Times, ForgivingReadingChoosesTheSensibleHalf) {
  // An empty start marks a row in which even the forgiving reading must refuse; clock_basis is not
  // looked at then.
  struct Case {
    std::string now, words, start, clock_basis;
  };
  // Tomorrow's bare 3 becomes 15:00 and a bare 7 becomes 07:00, but "in the morning" forces 03:00.
  // Without a day the current time counts. At 10:00 "at 3" means today's 15:00. At 16:00 both
  // 03:00 and 15:00 have passed, so it asks. At 02:00 a 9 settles on 09:00, while a 5, with 05:00
  // and 17:00 both ahead, stays open.
  const std::vector<Case> cases = {
      {"2026-03-10T12:00:00Z", "tomorrow at 3 for an hour", "2026-03-11T15:00:00Z", "next_sensible"},
      {"2026-03-10T12:00:00Z", "tomorrow at 7 for an hour", "2026-03-11T07:00:00Z", "next_sensible"},
      {"2026-03-10T12:00:00Z", "tomorrow at 12 for an hour", "2026-03-11T12:00:00Z", "next_sensible"},
      {"2026-03-10T12:00:00Z", "tomorrow at 3 in the morning for an hour", "2026-03-11T03:00:00Z", "next_sensible"},
      {"2026-03-10T10:00:00Z", "at 3 for an hour", "2026-03-10T15:00:00Z", "next_sensible"},
      {"2026-03-10T02:00:00Z", "at 9 for an hour", "2026-03-10T09:00:00Z", "next_sensible"},
      {"2026-03-10T12:00:00Z", "tomorrow at 3pm for an hour", "2026-03-11T15:00:00Z", "owner_text"},
      {"2026-03-10T16:00:00Z", "at 3 for an hour", "", ""},
      {"2026-03-10T02:00:00Z", "at 5 for an hour", "", ""},
  };
  for (const auto& c : cases) {
    // Each row brings its own current time, because the same words "at 3" succeed at 10:00 and are
    // refused at 16:00.
    util::FixedClock then{testing::at(c.now)};
    const auto r = ct::resolve_stated(cfg, then, c.words);
    if (c.start.empty()) {
      EXPECT_EQ(r["reason"], "ambiguous_am_pm") << c.words << " " << r.dump();
      continue;
    }
    EXPECT_EQ(r["start"], c.start) << c.words << " " << r.dump();
    // "next_sensible" marks a half of the day chosen by code and "owner_text" one the owner gave,
    // such as 3pm. Callers can therefore tell a choice from a statement.
    EXPECT_EQ(r["clock_basis"], c.clock_basis) << c.words;
  }
  // The fourth argument is the default length in minutes, used because the words give none: 10:00
  // plus 120 minutes is 12:00. The basis then says "configured_default", so the default is not
  // taken for the owner's own words.
  const auto two = ct::resolve_stated(cfg, clock, "tomorrow at 10am", 120);
  EXPECT_EQ(two["end"], "2026-03-11T12:00:00Z");
  EXPECT_EQ(two["duration_basis"], "configured_default");
  EXPECT_EQ(two["start_local"], "10:00");
  // A question is skipped; the clock and day come from the message before it.
  const std::vector<std::pair<std::string, util::Instant>> earlier = {
      {"at 5?", testing::at("2026-03-10T11:58:00Z")}, {"tomorrow at 4pm", testing::at("2026-03-10T11:55:00Z")}};
  // Earlier messages are passed newest first, the order owner_recent returns them in. The length
  // comes from the current words, and 4pm tomorrow from the older message, which gives 16:00 on 11
  // March.
  const auto gathered = ct::resolve_stated(cfg, clock, "for an hour", nullptr, earlier);
  EXPECT_EQ(gathered["start"], "2026-03-11T16:00:00Z") << gathered.dump();
  // The same words without the earlier messages lack a clock, which shows that the result above
  // really drew on them.
  EXPECT_EQ(ct::resolve_stated(cfg, clock, "for an hour")["reason"], "explicit_clock_required");
}

TEST_F(Times, SourceFieldsAndTheInstant) {
  // The mail gives a start but no length. duration_minutes and end are present and null, and no
  // default length is filled in.
  const auto f = ct::source_time_fields(cfg, clock, "See you on 12 March 2026 at 14:30 at the office.");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (ordered_json{{"day", "2026-03-12"},
                              {"local_time", "14:30"},
                              {"duration_minutes", nullptr},
                              {"start", "2026-03-12T14:30:00Z"},
                              {"end", nullptr}}));
  // When the mail gives a range, the length follows from it: 14:00 to 15:30 is 90 minutes.
  EXPECT_EQ((*ct::source_time_fields(cfg, clock, "12 March 2026 from 14:00 to 15:30"))["duration_minutes"], 90);
  // Text without a usable day and clock yields no value at all, not an object full of nulls.
  EXPECT_FALSE(ct::source_time_fields(cfg, clock, "sometime next week"));
  using std::chrono::year_month_day;
  const year_month_day fold{std::chrono::year(2026), std::chrono::October, std::chrono::day(25)};
  // 01:30 happens twice on this day, first in summer time and an hour later in GMT. _instant
  // raises and picks neither.
  EXPECT_THROW(ct::_instant(fold, 1, 30, "Europe/London"), util::ValueError);
  // By 02:30 the change is over and the time happens once, in GMT, so local time and UTC agree.
  EXPECT_EQ(util::iso_utc(ct::_instant(fold, 2, 30, "Europe/London")), "2026-10-25T02:30:00Z");
  // The longer words come first because a regular expression takes the first alternative that
  // fits: with "a" in front, "abc" would match only its first letter. The dot is escaped so that
  // it stands for itself. Length is counted before escaping, or "x\.y" with four characters would
  // come ahead of "abc".
  EXPECT_EQ(ct::_alternatives({"a", "abc", "ab", "x.y"}), "abc|x\\.y|ab|a");
}

// ---------------------------------------------------------------- tools

struct Tools : testing::ChatDb {
  // The fixture brings the database and the configuration to a fixed time, a London zone and a
  // granted calendar before a test adds its records.
  Tools() {
    clock = util::FixedClock{testing::at("2026-03-10T12:00:00Z")};
    cfg["timezone"] = "Europe/London";
    // The calendar source is off until the owner grants it.
    grant("calendar", true, true, false);
    switch_everywhere("calendar", true);
  }
  // Inserts a calendar row directly, without the tools, and returns its id. Start and end are the
  // same instant, so these records have no length of their own.
  std::int64_t record(const std::string& summary, const std::string& ts, const std::string& location = "") {
    // The counter gives each record of a fixture its own source_record_id, even when two share
    // summary and time.
    ordered_json payload = {{"summary", summary}, {"source_record_id", "caldav:rec-" + std::to_string(++records)}};
    if (!location.empty()) payload["location"] = location;
    con.exec("INSERT INTO events(ts, ts_end, source, type, payload) VALUES (?, ?, 'calendar', 'appointment', ?)",
             {ts, ts, payload.dump()});
    // The calendar tools must not write inside an open transaction, so the insert is closed before
    // a tool runs.
    con.commit();
    // SQLite keeps the last row id per connection, and a commit does not reset it, so reading it
    // here still gives the row just inserted.
    return con.last_insert_rowid();
  }
  // With the defaults a call has no request identity, no owner words and no selection, which is
  // enough for the search and read calls below. The selection is a parameter apart from args
  // because it comes from the caller and not from the model's arguments.
  ordered_json run(const std::string& name, const ordered_json& args, const ordered_json& key = nullptr,
                   const std::string& request = "", const ordered_json& sel = nullptr) {
    return calendar_tools::execute(con, cfg, clock, name, args, key, request, sel);
  }
  int records = 0;
};

TEST(CalendarTools, CatalogueShapes) {
  std::vector<std::string> names;
  for (const auto& s : calendar_tools::catalogue()) {
    names.push_back(s.name);
    // Together with args_valid this refuses an argument the schema does not list, so a misspelt
    // name is reported and not silently ignored.
    EXPECT_EQ(s.parameters["additionalProperties"], false);
  }
  // The order is pinned as well as the names; the next step relies on it when it takes entry 2 as
  // calendar_search.
  EXPECT_EQ(names, (std::vector<std::string>{"calendar_resolve_time", "calendar_verify", "calendar_search",
                                             "calendar_read", "calendar_create", "calendar_update", "calendar_cancel"}));
  // The schema must be copied: catalogue returns a temporary vector, and a reference into it would
  // dangle after this statement.
  const auto schema = calendar_tools::catalogue()[2].parameters;
  EXPECT_TRUE(calendar_tools::args_valid({{"query", "x"}, {"limit", 3}}, schema));
  EXPECT_FALSE(calendar_tools::args_valid({{"query", "x"}, {"limit", true}}, schema)) << "a boolean is no integer";
  // A query of blanks is refused like a missing one, although it is a string of nonzero length.
  EXPECT_FALSE(calendar_tools::args_valid({{"query", "  "}}, schema));
  EXPECT_FALSE(calendar_tools::args_valid({{"query", "x"}, {"other", 1}}, schema));
  EXPECT_FALSE(calendar_tools::args_valid({{"limit", 3}}, schema));
  // A schema read in place: without properties no key passes, without required none is needed.
  EXPECT_TRUE(calendar_tools::args_valid(ordered_json::object(), {{"type", "object"}}));
  EXPECT_FALSE(calendar_tools::args_valid({{"query", "x"}}, {{"type", "object"}}));
  EXPECT_TRUE(calendar_tools::args_valid({{"query", "x"}}, {{"properties", schema["properties"]}}));
  // The keyword changes the answer: the same arguments and properties passed a moment ago, and now
  // fail because "limit" is required and absent.
  EXPECT_FALSE(calendar_tools::args_valid({{"query", "x"}}, {{"properties", schema["properties"]}, {"required", {"limit"}}}));
  EXPECT_FALSE(calendar_tools::args_valid({{"query", "x"}}, {{"properties", schema["properties"]}, {"minProperties", 2}}));
  // A schema that is not an object raises, while bad arguments only return false. The one is a
  // mistake in the code, the other an ordinary answer to the model.
  EXPECT_THROW(calendar_tools::args_valid({{"query", "x"}}, ordered_json::array()), ordered_json::type_error);
}

TEST(CalendarTools, SearchReadAndRevision) {
  Tools t;
  for (int i = 0; i < 5; ++i) t.record("Dentist visit " + std::to_string(i), "2026-03-1" + std::to_string(i) + "T09:00:00Z");
  t.record("Gym", "2026-03-12T09:00:00Z");
  // Five records match, yet with a limit of 3 the answer holds three rows and a count of 4 marked
  // as not exact. Read the count as "more than the limit" and not as a total whenever
  // match_count_exact is false.
  auto r = t.run("calendar_search", {{"query", "dentist"}, {"limit", 3}});
  EXPECT_EQ(r["status"], "ok");
  EXPECT_EQ(r["data"].size(), 3u);
  EXPECT_EQ(r["ambiguous"], true);
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["match_count"], 4);
  EXPECT_EQ(r["match_count_exact"], false);
  // Percent sign, underscore, quote and backslash mean something in SQL patterns or strings. They
  // must be searched as plain characters: the percent sign may not match everything, and the quote
  // may not break the statement.
  EXPECT_EQ(t.run("calendar_search", {{"query", "50% 'x_\\"}})["status"], "no_matches");
  // Escaped payload text and a type standing in for the summary match as read.
  t.con.exec(R"(INSERT INTO events(ts, source, type, payload) VALUES ('2026-03-21T09:00:00Z', 'calendar', 'x',
             '{"summary":"Caf\u00e9 \"Ω\" chat"}'))");
  t.con.exec("INSERT INTO events(ts, source, type, payload) VALUES ('2026-03-22T09:00:00Z', 'calendar', 'Standup', '{}')");
  t.con.commit();
  EXPECT_EQ(t.run("calendar_search", {{"query", "CAFÉ \"ω\""}})["match_count"], 1);
  EXPECT_EQ(t.run("calendar_search", {{"query", "standup"}})["match_count"], 1);
  // A limit of zero is an argument error and is kept apart from "no_matches", which would say that
  // the calendar had been searched.
  EXPECT_EQ(t.run("calendar_search", {{"query", "dentist"}, {"limit", 0}})["status"], "invalid_arguments");
  // An unreadable payload shows its type; any column change moves the revision.
  t.con.exec("INSERT INTO events(ts, source, type, payload) VALUES ('2026-03-20T09:00:00Z', 'calendar', 'meeting', 'not json')");
  const auto id = t.con.last_insert_rowid();
  t.con.commit();
  r = t.run("calendar_read", {{"event_id", id}});
  EXPECT_EQ(r["data"]["summary"], "meeting");
  EXPECT_EQ(r["data"]["calendar"], "");
  const std::string before = r["data"]["revision"];
  // SHA-256 is 32 bytes, so its hex form has 64 characters.
  EXPECT_EQ(before.size(), 64u);
  t.con.exec("UPDATE events SET ts_end = '2026-03-20T10:00:00Z' WHERE id = ?", {id});
  t.con.commit();
  EXPECT_NE(t.run("calendar_read", {{"event_id", id}})["data"]["revision"], before);
  // The revision taken before the update is now stale. Resolving against it is refused, so a time
  // is not worked out from an event that changed after it was read.
  EXPECT_EQ(t.run("calendar_resolve_time", {{"event_id", id}, {"revision", before}})["reason"],
            "Read the exact current event revision before resolving its time");
  // Without this consent even reading one retained record by its id is denied, although the
  // calendar grant is still in place.
  t.cfg["inference"]["private_text_consent"] = false;
  EXPECT_EQ(t.run("calendar_read", {{"event_id", id}})["status"], "permission_denied");
}

// One record holds the person's name and another the vault's alias for it. Whichever form is
// searched must find both; the third record is there to show that unrelated entries stay out.
TEST(CalendarTools, SearchMatchesAVaultedPersonInEitherForm) {
  Tools t;
  const std::string alias = privacy::add_entity(t.con, "Anna Berg", "person", "contact");
  t.record("Coffee with Anna Berg", "2026-03-12T09:00:00Z");
  t.record("Call " + alias, "2026-03-13T09:00:00Z");
  t.record("Coffee alone", "2026-03-14T09:00:00Z");
  EXPECT_EQ(t.run("calendar_search", {{"query", "Anna Berg"}})["match_count"], 2);
  EXPECT_EQ(t.run("calendar_search", {{"query", alias}})["match_count"], 2);
}

TEST(CalendarTools, ResolveTimeAsksOneThing) {
  Tools t;
  // Day and clock are given but no length. The strict reading answers explicit_duration_required,
  // missing turns that into "length", and ASK supplies the sentence for the owner.
  auto r = t.run("calendar_resolve_time", ordered_json::object(), nullptr, "tomorrow at 3pm");
  EXPECT_EQ(r["status"], "needs_clarification");
  // The data names only what to ask for. The internal reason code does not appear in it.
  EXPECT_EQ(r["data"], (ordered_json{{"status", "needs_clarification"}, {"ask", "length"}}));
  EXPECT_EQ(r["reason"], ct::ASK().at("length"));
  // Typed fields are refused until the caller's selection allows them, and this is decided before
  // the absent length is reported.
  r = t.run("calendar_resolve_time", {{"day", "tomorrow"}, {"local_time", "09:00"}}, nullptr, "x");
  EXPECT_EQ(r["reason"], "Typed time proposals require an owner planning request");
  // With the flag set the same kind of fields are accepted. The owner's words, "x", contain no
  // time, so the result can only come from the typed fields.
  r = t.run("calendar_resolve_time", {{"day", "tomorrow"}, {"local_time", "09:00"}, {"duration_minutes", 30},
                                      {"duration_basis", "stated"}},
            nullptr, "x", {{"typed_calendar_time", true}});
  EXPECT_EQ(r["status"], "ok");
  EXPECT_EQ(r["data"]["start_local"], "09:00");
  // A day length in the selection brings in the forgiving reading: the bare 3 becomes 15:00, and
  // the 60 minutes stand in for the length the owner did not give.
  r = t.run("calendar_resolve_time", ordered_json::object(), nullptr, "tomorrow at 3", {{"stated_day_minutes", 60}});
  EXPECT_EQ(r["data"]["start"], "2026-03-11T15:00:00Z");
}

// Builds a selection that passes the write checks for the create below: the tool is authorized,
// the action is bound and the times are already resolved. The refusals that follow each spoil one
// part of it or of the arguments.
ordered_json create_selection() {
  return {{"authorized_tools", {"calendar_create"}},
          {"calendar_action", "calendar.create"},
          {"calendar_times", {{"status", "ok"}, {"start", "2026-03-11T15:00:00Z"}, {"end", "2026-03-11T16:00:00Z"}}}};
}

TEST(CalendarTools, CreateIsIdempotentPerRequestIdentity) {
  Tools t;
  const std::string request = "put lunch with Sam in tomorrow at 3pm for an hour";
  // The quote is the complete request, and start and end equal the selection's calendar_times. The
  // create depends on both matches.
  const ordered_json args = {{"owner_quote", request},
                             {"summary", "Lunch with Sam"},
                             {"start", "2026-03-11T15:00:00Z"},
                             {"end", "2026-03-11T16:00:00Z"}};
  const auto first = t.run("calendar_create", args, "request-0001", request, create_selection());
  ASSERT_TRUE(first["data"].is_object()) << first.dump();
  const auto id = first["data"]["action_id"];
  // Reads the references back from the stored row and not from the tool's answer, since later
  // lookups depend on what the outbox holds.
  const auto refs = actions::ledger::json_list(*t.con.scalar_text("SELECT source_refs FROM action_outbox WHERE id = ?", {id.get<std::int64_t>()}));
  ASSERT_GE(refs.size(), 3u);
  // rfind with position 0 is a test for a prefix. The order is pinned: first the marker of the
  // request identity, then the intent, then the provider.
  EXPECT_EQ(refs[0].rfind("chat_calendar:", 0), 0u);
  EXPECT_EQ(refs[1].rfind("chat_calendar_intent:", 0), 0u);
  EXPECT_EQ(refs[2].rfind("chat_calendar_provider:", 0), 0u);
  // The repeated call finds the marker and answers with the action already there, in the same
  // status. The row count of 1 proves that it did not propose a second entry.
  const auto second = t.run("calendar_create", args, "request-0001", request, create_selection());
  EXPECT_EQ(second["data"]["action_id"], id);
  EXPECT_EQ(second["status"], first["status"]);
  EXPECT_EQ(t.con.scalar_int("SELECT COUNT(*) FROM action_outbox"), 1);
  // The same identity with another summary is refused. Answering with the first action would tell
  // the owner that "Dinner" was handled when the stored row says lunch.
  auto other = args;
  other["summary"] = "Dinner";
  EXPECT_EQ(t.run("calendar_create", other, "request-0001", request, create_selection())["reason"],
            "Request identity belongs to different calendar work");
  // The write checks, in order.
  auto sel = create_selection();
  EXPECT_EQ(t.run("calendar_create", args, "request-0002", request, {{"authorized_tools", ordered_json::array()}})["reason"],
            "Explicit owner intent is required");
  // One added full stop in the request is enough to fail, so the quote has to match it exactly and
  // not just be contained in it.
  EXPECT_EQ(t.run("calendar_create", args, "request-0002", request + ".", sel)["reason"],
            "The complete exact owner request is required");
  EXPECT_EQ(t.run("calendar_create", args, "short", request, sel)["reason"], "A request identity is required");
  sel["calendar_action"] = "calendar.update";
  EXPECT_EQ(t.run("calendar_create", args, "request-0002", request, sel)["reason"],
            "Bind the exact owner calendar action before reading source data");
  sel = create_selection();
  // The selection now says 14:00 while the arguments still say 15:00. A time that differs from the
  // one resolved in code cannot be proposed.
  sel["calendar_times"]["start"] = "2026-03-11T14:00:00Z";
  EXPECT_EQ(t.run("calendar_create", args, "request-0002", request, sel)["reason"],
            "Resolve owner calendar times in code before proposing a time change");
  sel = create_selection();
  sel["commitment_held"] = true;
  EXPECT_EQ(t.run("calendar_create", args, "request-0002", request, sel)["reason"],
            "The plan already holds this; plan_publish adds it to the calendar");
  // The request does not mention a calendar called "Work", so naming one counts as a choice the
  // owner did not make.
  auto on = args;
  on["calendar"] = "Work";
  EXPECT_EQ(t.run("calendar_create", on, "request-0002", request, create_selection())["reason"],
            "Which calendar it goes on must be their choice");
  // Still the one row from the first create: the refusals above are reached before anything is
  // written.
  EXPECT_EQ(t.con.scalar_int("SELECT COUNT(*) FROM action_outbox"), 1);
}

TEST(CalendarTools, ChangesNeedTheOwnerNamedTarget) {
  Tools t;
  const auto id = t.record("Dentist", "2026-03-12T09:00:00Z");
  const std::string rev = t.run("calendar_read", {{"event_id", id}})["data"]["revision"];
  const std::string request = "cancel the dentist";
  // Everything in this selection fits except calendar_query. "dental appointment" occurs neither
  // in "cancel the dentist" nor in the record's title, and the flag calendar_owner_target_verified
  // does not make up for that.
  ordered_json sel = {{"authorized_tools", {"calendar_cancel"}},
                      {"calendar_action", "calendar.cancel"},
                      {"calendar_target_id", id},
                      {"calendar_owner_target_verified", true},
                      {"calendar_query", "dental appointment"},
                      {"event_id", id},
                      {"revision", rev}};
  const ordered_json args = {{"owner_quote", request}, {"event_id", id}, {"revision", rev}};
  EXPECT_EQ(t.run("calendar_cancel", args, "request-0003", request, sel)["reason"],
            "Resolve the exact owner-named calendar target before proposing a change");
  // "dentist" stands in the owner's request and in the title. The same call with the same identity
  // now goes through, so the refusal before it left nothing behind that blocks a retry.
  sel["calendar_query"] = "dentist";
  const auto r = t.run("calendar_cancel", args, "request-0003", request, sel);
  EXPECT_TRUE(r["data"].is_object() && r["data"]["action_type"] == "calendar.cancel") << r.dump();
  // Verify answers only this conversation's actions.
  const auto action = r["data"]["action_id"];
  // The action exists, but it was made under request-0003. Another request identity gets a refusal
  // and learns nothing about its state.
  EXPECT_EQ(t.run("calendar_verify", {{"action_id", action}}, "request-9999")["reason"],
            "Only this conversation calendar action can be verified");
  // Only the ownership check is of interest here, so any status other than "rejected" will do;
  // what a read-back would say is left open.
  EXPECT_NE(t.run("calendar_verify", {{"action_id", action}}, "request-0003")["status"], "rejected");
}

TEST(CalendarTools, MarkerLookupsReadTheIndex) {
  Tools t;
  actions::ledger::Proposal p;
  p.action_type = "memory.note";
  p.params = {{"body", "x"}};
  p.source_refs = {"ref:a", "ref:b"};
  const auto id = actions::ledger::propose_action(t.con, t.clock, p);
  // A proposal's references are also stored one per row with the action's id, so the second
  // reference leads back to the action as well as the first.
  EXPECT_EQ(t.con.scalar_int("SELECT action_id FROM action_source_refs WHERE ref = 'ref:b'"), id);
  const auto plan = t.con.query("EXPLAIN QUERY PLAN SELECT action_id FROM action_source_refs WHERE ref = 'ref:b'");
  // Calling back on an empty vector is undefined, so the test has to stop here if no plan comes
  // back.
  ASSERT_FALSE(plan.empty());
  // SQLite describes a walk over the whole table as SCAN and a lookup through an index or key as
  // SEARCH. Finding SCAN here would mean that each idempotency check grows slower with the outbox.
  EXPECT_EQ(plan.back().get_text("detail").find("SCAN"), std::string::npos) << plan.back().get_text("detail");
}

TEST(CalendarTools, DelayedMailSourceMustStillMatch) {
  Tools t;
  // References without a mail marker do not concern this check, so they pass; an ordinary chat
  // action is not held up.
  EXPECT_TRUE(calendar_tools::source_action_current(t.con, {"chat"}));
  // A marker without a message reference beside it names no mail to compare with, so it counts as
  // no longer current.
  EXPECT_FALSE(calendar_tools::source_action_current(t.con, {"chat_calendar_source:1:" + std::string(64, 'a')}));
  EXPECT_FALSE(calendar_tools::source_action_current(
      t.con, {"chat_calendar_source:1:" + std::string(64, 'a'), "message:007"}));
  // A marker formed from the mail as read holds until the stored mail changes.
  t.grant("mail", true, true, false);
  const std::string body = "Your appointment is on 12 March 2026 at 14:30.";
  const auto mail = t.message("mail", body, "2026-03-09T08:00:00+00:00");
  // Has the shape of a finished mail read: status, evidence reference and one data row with its
  // revision. project_source_time works on this result and on the arguments that asked for it.
  const ordered_json read = {{"status", "ok"},
                             {"evidence_refs", {"message:" + std::to_string(mail)}},
                             {"data", {{{"id", mail}, {"source", "mail"}, {"source_revision", 1}, {"body", body}}}}};
  const auto projected = calendar_tools::project_source_time(t.con, t.cfg, t.clock, {{"message_id", mail}}, read);
  ASSERT_EQ(projected["status"], "ok") << projected.dump();
  EXPECT_EQ(projected["data"]["start"], "2026-03-12T14:30:00Z");
  // The two references belong together. The first says which mail to load; the second carries
  // revision 1 and the digest from the projection, which is what the stored mail is held against
  // later.
  const std::vector<std::string> refs = {"message:" + std::to_string(mail),
                                         "chat_calendar_source:1:" + projected["data"]["digest"].get<std::string>()};
  EXPECT_TRUE(calendar_tools::source_action_current(t.con, refs));
  // The outbox asks right before acting and fails a row whose mail changed.
  actions::ledger::set_calendar_source_check(calendar_tools::source_action_current);
  actions::ledger::Proposal p;
  p.action_type = "calendar.create";
  p.params = {{"summary", "Appointment"}, {"start", "2026-03-12T14:30:00Z"}, {"end", "2026-03-12T15:00:00Z"}};
  p.source_refs = refs;
  p.proposed_by = "user";
  p.disposition = "auto";
  const auto id = actions::ledger::propose_action(t.con, t.clock, p);
  // The mail changes after the proposal is stored, which is the delay being tested. Its id stays
  // the same, so only a check of the content can notice.
  t.con.exec("UPDATE messages SET body = ? WHERE id = ?", {body + " Moved to 15:00.", mail});
  t.con.commit();
  EXPECT_FALSE(calendar_tools::source_action_current(t.con, refs));
  // The exception stops the caller and the failure code stays on the row, so the reason can still
  // be read after the exception is gone.
  EXPECT_THROW(actions::ledger::execute_action(t.con, t.cfg, t.clock, id), actions::ledger::ActionError);
  EXPECT_EQ(t.con.scalar_text("SELECT failure FROM action_outbox WHERE id = ?", {id}), "calendar_source_changed");
  // Clears the hook again. It was installed through a free function and does not belong to the
  // fixture, so it would otherwise stay in force for later tests in this process.
  actions::ledger::set_calendar_source_check({});
}

// ---------------------------------------------------------------- durable work

TEST(DurableWork, RefusalsBeforeAnyWrite) {
  Tools t;
  // The selection fixes responsibility 4 and work 9. No such rows are stored, so a call that
  // passes the argument checks ends at the lookup and cannot write.
  const ordered_json sel = {{"durable_work_responsibility_id", 4},
                            {"durable_work_responsibility_version", "2026-03-01T00:00:00Z#1"},
                            {"durable_work_id", 9},
                            {"authority_source", "source_free_owner_plan"},
                            {"authorized_tools", {"work_park", "work_prepare", "work_resume"}}};
  auto run = [&](const std::string& name, const ordered_json& args, const ordered_json& s) {
    return durable_work_tools::execute(t.con, t.cfg, t.clock, name, args, "request-0001", "park it", s)["reason"];
  };
  // The deadline, 1 March, lies before the fixed clock of 10 March.
  EXPECT_EQ(run("work_park", {{"responsibility_id", 4}, {"deadline", "2026-03-01T09:00:00Z"}}, sel),
            "Wake and deadline must be future times, in that order");
  // Both times are in the future, but the wake on 13 March would come after the deadline on 12
  // March.
  EXPECT_EQ(run("work_park",
                {{"responsibility_id", 4}, {"deadline", "2026-03-12T09:00:00Z"}, {"wake_at", "2026-03-13T09:00:00Z"}}, sel),
            "Wake and deadline must be future times, in that order");
  // The time has no offset, so it names no single instant. It is refused and not read in the
  // configured zone.
  EXPECT_EQ(run("work_park", {{"responsibility_id", 4}, {"deadline", "2026-05-01T09:00"}}, sel),
            "Supply a typed timestamp with its UTC offset");
  // The selection chose work 9, so asking for 10 is refused before the question of whether 10
  // exists.
  EXPECT_EQ(run("work_status", {{"work_id", 10}}, sel), "Select the intended work");
  EXPECT_EQ(run("work_status", {{"work_id", true}}, sel), "Select the intended work");
  // The id matches the selection, but this selection lists no authorized tools. Resuming changes
  // state and needs that authority.
  EXPECT_EQ(run("work_resume", {{"work_id", 9}}, {{"durable_work_id", 9}}), "Explicit owner intent is required");
  // work_status is not among the authorized tools either, yet it gets as far as the lookup:
  // reading a status does not need the listing. It fails because work 9 is not stored.
  EXPECT_EQ(run("work_status", {{"work_id", 9}}, sel), "That parked work is unavailable");
  // The times are valid this time, so the check moves on to the responsibility, whose version
  // cannot be current since none is stored.
  EXPECT_EQ(run("work_park", {{"responsibility_id", 4}, {"deadline", "2026-03-12T09:00:00Z"}}, sel),
            "Select the current revision of the intended responsibility");
  EXPECT_EQ(t.con.scalar_int("SELECT COUNT(*) FROM work_items"), 0);
}

TEST(OwnerWords, WordedAndRecent) {
  Tools t;
  const std::string alias = privacy::add_entity(t.con, "Anna Berg", "person", "contact");
  EXPECT_TRUE(owner_words::owner_worded(&t.con, std::string("Anna"), std::string("lunch with Anna")));
  // The proposed text holds the alias and the owner typed the real name. They match only once the
  // vault has translated the alias, and for that the database is needed.
  EXPECT_TRUE(owner_words::owner_worded(&t.con, "lunch with " + alias, std::string("lunch with Anna Berg today")));
  // Without a database the alias stays opaque, and the answer is no. An alias that cannot be
  // resolved does not count as the owner's wording.
  EXPECT_FALSE(owner_words::owner_worded(nullptr, "lunch with " + alias, std::string("lunch with Anna Berg today")));
  EXPECT_FALSE(owner_words::owner_worded(&t.con, std::string("  "), std::string("x")));
  // The three turns are 60, 10 and 5 minutes old at the fixed noon. The first falls outside the
  // conversation window, and the other two come back newest first.
  for (const auto& [q, at] : std::vector<std::pair<std::string, std::string>>{
           {"old words", "2026-03-10T11:00:00Z"}, {"tomorrow at 4pm", "2026-03-10T11:50:00Z"},
           {"for an hour", "2026-03-10T11:55:00Z"}})
    t.con.exec("INSERT INTO chat_turns(created_at, question, reply_aliased) VALUES (?, ?, '')", {at, q});
  t.con.commit();
  auto recent = owner_words::owner_recent(t.con, t.cfg, t.clock);
  ASSERT_EQ(recent.size(), 2u) << "older than the conversation window";
  EXPECT_EQ(recent[0].first, "for an hour");
  // An executed owner calendar write spends the turns up to it.
  t.con.exec("INSERT INTO action_outbox(created_at, updated_at, action_type, target, params, status, disposition,"
             " proposed_by) VALUES ('2026-03-10T11:52:00Z', '2026-03-10T11:52:00Z', 'calendar.create', '', '{}',"
             " 'executed', 'auto', 'user')");
  t.con.commit();
  recent = owner_words::owner_recent(t.con, t.cfg, t.clock);
  EXPECT_TRUE(recent.empty());
}

// ---------------------------------------------------------------- memory

TEST(MemoryTools, SearchAndTheOwnersOwnWording) {
  Tools t;
  memory::RememberArgs a;
  a.key = "where I park";
  a.value = "Level 3 of the station garage";
  a.user_confirmed = true;
  a.source_ref = "owner:chat-memory:" + std::string(64, 'a');
  memory::remember(t.con, t.clock, a);
  // The query shares no word with the stored fact. The answer is "missing", a normal result and
  // not an argument error.
  EXPECT_EQ(memory_tools::execute(t.con, t.cfg, t.clock, "memory_search", {{"query", "what about my"}})["status"], "missing");
  EXPECT_EQ(memory_tools::execute(t.con, t.cfg, t.clock, "memory_search", {{"query", "x"}, {"limit", true}})["status"],
            "invalid_arguments");
  // The consent is withdrawn in a copy, so the calls further down still run with the fixture's own
  // configuration.
  auto no_remote = t.cfg;
  no_remote["inference"]["private_text_consent"] = false;
  EXPECT_EQ(memory_tools::execute(t.con, no_remote, t.clock, "memory_search", {{"query", "park"}})["status"],
            "permission_denied");

  const std::string turn = "My dentist is Dr Lee on Hill Street.";
  memory_tools::Call call;
  call.owner_request = turn;
  call.request_key = "request-0001";
  // The body differs from the owner's sentence only in white space, a double space and a line
  // break. That is close enough to be accepted, but what gets stored is the sentence as the owner
  // typed it.
  const ordered_json write = {{"operation", "write"}, {"key", "dentist"}, {"body", "My  dentist is Dr Lee\non Hill Street."}};
  const auto first = memory_tools::execute(t.con, t.cfg, t.clock, "memory_remember", write, call);
  ASSERT_TRUE(first.contains("action_id")) << first.dump();
  const auto params = ordered_json::parse(*t.con.scalar_text("SELECT params FROM action_outbox WHERE id = ?",
                                                              {first["action_id"].get<std::int64_t>()}));
  EXPECT_EQ(params["body"], turn) << "his wording is stored, not the model's spacing";
  EXPECT_EQ(params["memory_operation"], "write");
  // Repeating the write under the same request key returns the first action and adds none.
  EXPECT_EQ(memory_tools::execute(t.con, t.cfg, t.clock, "memory_remember", write, call)["action_id"], first["action_id"]);
  // "my dentist" also occurs in the owner's turn, so the key itself would be acceptable. It is
  // refused because request-0001 already stands for a write with another key.
  auto other = write;
  other["key"] = "my dentist";
  EXPECT_EQ(memory_tools::execute(t.con, t.cfg, t.clock, "memory_remember", other, call)["error"],
            "saved_memory_intent_differs");
  // A fresh request key is needed from here on. Under the old one these calls would be compared
  // with the saved write, and their own faults would not be reached.
  call.request_key = "request-0002";
  auto changed = write;
  // One changed letter in a name is a different statement, unlike the changed spacing above, and
  // is refused.
  changed["body"] = "My dentist is Dr Lim on Hill Street.";
  EXPECT_EQ(memory_tools::execute(t.con, t.cfg, t.clock, "memory_remember", changed, call)["error"],
            "use_the_complete_selected_owner_assertion");
  auto stranger = write;
  // "physician" may mean the same, but the owner did not use the word. The key has to come from
  // his own turn.
  stranger["key"] = "physician";
  EXPECT_EQ(memory_tools::execute(t.con, t.cfg, t.clock, "memory_remember", stranger, call)["error"],
            "use_the_owner_words_for_the_fact_key");
  // The write itself is the one accepted before; only the taint differs. Words that may stem from
  // outside content cannot change the memory.
  call.tainted = true;
  EXPECT_EQ(memory_tools::execute(t.con, t.cfg, t.clock, "memory_remember", write, call)["error"],
            "current_untainted_owner_turn_required");
  EXPECT_EQ(t.con.scalar_int("SELECT COUNT(*) FROM action_outbox"), 1);
  // The owner's untainted note runs at once and writes his wording.
  ASSERT_EQ(first["status"], "executed") << first.dump();
  const auto written = first["data"]["memory_id"].get<std::int64_t>();
  // The outbox row stores its result as a reference, "memory:" followed by the item's id, so the
  // action leads to the item it wrote.
  EXPECT_EQ(*t.con.scalar_text("SELECT result FROM action_outbox WHERE id = ?", {first["action_id"].get<std::int64_t>()}),
            "memory:" + std::to_string(written));
  const auto stored = t.con.query_one("SELECT * FROM memory_items WHERE id = ?", {written});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->get_text("value"), turn);
  EXPECT_EQ(stored->get_text("key"), "dentist");
  EXPECT_EQ(stored->get_int("user_confirmed"), 1);
  // The item's source reference contains the hash of the request key. It can be traced to its
  // request by anyone who holds the key, while the key itself is not stored in it.
  EXPECT_EQ(stored->get_text("source_ref"), "owner:chat-memory:" + util::sha256_hex("request-0001"));
  // The receipt is rebuilt from the request key alone, as after an interruption when the first
  // answer was lost. A key that was not used gives no value.
  const auto receipt = memory_tools::recover_receipt(t.con, "request-0001");
  ASSERT_TRUE(receipt);
  EXPECT_EQ((*receipt)["data"]["memory_id"], written);
  EXPECT_EQ((*receipt)["data"]["operation"], "write");
  EXPECT_FALSE(memory_tools::recover_receipt(t.con, "request-0404"));
}

// Memory tools over the executing policy: each owner change is proven again
// when it runs, and a refusal leaves the row failed with its code and the
// memory as it was.
struct OwnerChanges : Tools, ::testing::Test {
  // Stores an ordinary fact, already confirmed unless told otherwise, under an owner reference.
  // The kind matters because a change of category is one of the refusals below.
  std::int64_t fact(const std::string& key, const std::string& value, const std::string& kind = "fact",
                    bool confirmed = true) {
    memory::RememberArgs a;
    a.key = key;
    a.value = value;
    a.kind = kind;
    a.user_confirmed = confirmed;
    a.source_ref = "owner:chat-memory:" + std::string(64, 'a');
    a.evidence = {a.source_ref};
    return memory::remember(con, clock, a);
  }
  // Works out the revision from the row as it is stored now. A value kept from an earlier call is
  // therefore stale as soon as the item changes.
  std::string revision(std::int64_t id) {
    return memory::revision(memory::row_from(*con.query_one("SELECT * FROM memory_items WHERE id = ?", {id})));
  }
  // An owner note with the given parameters, approved and executed.
  ordered_json run(ordered_json params, bool tainted = false, const std::string& by = "user",
                   std::vector<std::string> refs = {"owner:chat-memory:" + std::string(64, 'b')}) {
    actions::ledger::Proposal p;
    p.action_type = "memory.note";
    p.params = std::move(params);
    p.reason_codes = {"owner_chat_memory_change"};
    p.source_refs = std::move(refs);
    p.tainted = tainted;
    p.proposed_by = by;
    // "auto" lets the row run without a confirmation step, so each refusal seen here comes from
    // the checks made at execution.
    p.disposition = "auto";
    const auto id = actions::ledger::propose_action(con, clock, p);
    // A refused change raises, but its code is also written to the row. The exception is dropped
    // because the tests judge the row that is read back next.
    try {
      actions::ledger::execute_action(con, cfg, clock, id);
    } catch (const std::exception&) {
    }
    return *actions::ledger::get_action(con, id);
  }
  std::int64_t count(const std::string& where) {
    return *con.scalar_int("SELECT COUNT(*) FROM memory_items WHERE " + where);
  }
};

TEST_F(OwnerChanges, RefusalsWriteNothing) {
  const auto park = fact("where I park", "Level 3");
  const auto took = fact("report took", "two hours", "reported_duration");
  // A correction that would be valid: right id, current revision, same key and kind. Most cases
  // below change one detail of it, so the code they get can be traced to that detail.
  const ordered_json correct = {{"body", "Level 4"}, {"key", "where I park"}, {"kind", "fact"},
                                {"memory_operation", "correct"}, {"memory_id", park},
                                {"memory_revision", revision(park)}};
  // The base is taken by value, so altering one case leaves the valid parameters intact for the
  // next.
  auto with = [&](ordered_json base, const std::string& k, const ordered_json& v) {
    base[k] = v;
    return base;
  };
  const ordered_json write = {{"body", "where I park is Level 3"}, {"key", "where I park"}, {"kind", "fact"},
                              {"memory_operation", "write"}};
  struct Case {
    std::string name;
    ordered_json params;
    bool tainted;
    std::string by;
    std::vector<std::string> refs;
    std::string code;
  };
  const std::vector<std::string> owner = {"owner:chat-memory:" + std::string(64, 'b')};
  // The first four rows spoil the proof of who asked: taint, another proposer, a second reference
  // beside a good one, and a digest that is too short. The others keep that proof and spoil the
  // change itself. An outdated revision, another key and an unknown id share one code, as in each
  // the selected item is no longer what the owner saw.
  const std::vector<Case> cases = {
      {"tainted", correct, true, "user", owner, "owner_memory_authority_unproven"},
      {"not the owner", correct, false, "kavio", owner, "owner_memory_authority_unproven"},
      {"two references", correct, false, "user", {owner[0], "message:1"}, "owner_memory_authority_unproven"},
      {"short digest", correct, false, "user", {"owner:chat-memory:abc"}, "owner_memory_authority_unproven"},
      {"operation", with(correct, "memory_operation", "merge"), false, "user", owner, "invalid_memory_operation"},
      {"stale revision", with(correct, "memory_revision", std::string(64, 'c')), false, "user", owner,
       "owner_memory_basis_changed"},
      {"other key", with(correct, "key", "where I work"), false, "user", owner, "owner_memory_basis_changed"},
      {"missing item", with(correct, "memory_id", 999), false, "user", owner, "owner_memory_basis_changed"},
      {"category", with(correct, "kind", "reported_duration"), false, "user", owner, "memory_category_changed"},
      {"duplicate owner fact", write, false, "user", owner, "correct_the_existing_memory"},
      {"protected write", with(write, "protected_owner_turn", "owner:chat-local:1@x#y"), false, "user", owner,
       "protected_memory_selection_missing"},
  };
  for (const auto& c : cases) {
    // Counting active items before and after catches a change that is reported as failed but was
    // partly applied, such as a new value added beside the old one.
    const auto before = count("status = 'active'");
    const auto row = run(c.params, c.tainted, c.by, c.refs);
    EXPECT_EQ(row["status"], "failed") << c.name;
    EXPECT_EQ(row["failure"], c.code) << c.name;
    EXPECT_EQ(count("status = 'active'"), before) << c.name;
  }
  // The count alone would miss a value edited in place; the unchanged revision rules that out.
  EXPECT_EQ(revision(park), correct["memory_revision"]) << "the refused changes left the fact as it was";
  // The owner's policy is read again when the change runs.
  con.exec("INSERT INTO action_policies(scope, mode, reason, updated_at) VALUES ('memory.note', 'forbidden', 'x', ?)",
           {util::iso_utc(clock.now())});
  con.commit();
  const auto revoked = run({{"body", "where I eat is home"}, {"key", "where I eat"}, {"kind", "fact"},
                            {"memory_operation", "write"}});
  // The write is sound and its key is new. It fails only because the policy is read when the
  // action runs and not just when it is proposed.
  EXPECT_EQ(revoked["failure"], "memory_policy_revoked");
  // The policy is lifted again, or the next write would fail for this reason and prove nothing
  // about categories.
  con.exec("DELETE FROM action_policies WHERE scope = 'memory.note'");
  con.commit();
  // A reported duration beside the claim of the same topic is its own category.
  const auto beside = run({{"body", "where I park took ten minutes"}, {"key", "where I park"},
                           {"kind", "reported_duration"}, {"memory_operation", "write"}});
  // The same key with kind "fact" was refused above with correct_the_existing_memory, so the
  // category takes part in deciding what is a duplicate.
  EXPECT_EQ(beside["status"], "executed") << beside.dump();
  (void)took;
}

TEST_F(OwnerChanges, ForgetWithdrawsWhatRestedOnTheFact) {
  const auto park = fact("where I park", "Level 3");
  const auto keep = fact("where I work", "the studio");
  // Proposes a note that waits for confirmation, so it is still open when the forget runs. It is
  // tied to a memory only through its reference.
  auto pending = [&](const std::string& ref) {
    actions::ledger::Proposal p;
    p.action_type = "memory.note";
    p.params = {{"body", "remind me"}};
    p.source_refs = {ref};
    p.disposition = "conversation_confirm";
    return actions::ledger::propose_action(con, clock, p);
  };
  // A memory can be referred to by its id or by its key. Both forms must be found, and the third
  // proposal, on another fact, must be left alone.
  const auto by_id = pending("memory:" + std::to_string(park));
  const auto by_key = pending("memory:where I park");
  const auto other = pending("memory:" + std::to_string(keep));
  // ?1 is the reference to the forgotten fact and ?3 the one to the kept fact, while ?2 serves
  // both time columns of both rows. No state is given, so the rows start with the table's default.
  con.exec("INSERT INTO work_items(work_key, kind, source_ref, ready_at, created_at) VALUES"
           " ('w1', 'document', ?1, ?2, ?2), ('w2', 'document', ?3, ?2, ?2)",
           {"memory:" + std::to_string(park), util::iso_utc(clock.now()), "memory:" + std::to_string(keep)});
  con.commit();

  memory_tools::Call call;
  call.owner_request = "Where do I park?";
  call.request_key = "request-forget-1";
  call.selected_memory_id = park;
  const ordered_json args = {{"operation", "forget"}, {"memory_id", park}};
  // The id is selected and the operation is well formed, but the owner only asked a question. The
  // forget has to be in his own words.
  EXPECT_EQ(memory_tools::execute(con, cfg, clock, "memory_remember", args, call)["error"],
            "explicit_owner_correction_or_forget_required");
  // The request key is the same as in the refused call. That call saved nothing under it, so the
  // owner's clear request can still use it.
  call.owner_request = "Forget where I park";
  const auto done = memory_tools::execute(con, cfg, clock, "memory_remember", args, call);
  ASSERT_EQ(done["status"], "executed") << done.dump();
  EXPECT_EQ(done["data"]["memory_id"], park) << "a forget answers the forgotten item";
  const auto row = con.query_one("SELECT status, evidence FROM memory_items WHERE id = ?", {park});
  // The row is kept and marked rejected, not deleted, and the hash of the request is added to its
  // evidence, so it stays known who had it forgotten.
  EXPECT_EQ(row->get_text("status"), "rejected");
  EXPECT_NE(row->get_text("evidence").find("owner:chat-memory-forgotten:" + util::sha256_hex("request-forget-1")),
            std::string::npos);
  auto status = [&](std::int64_t id) { return (*actions::ledger::get_action(con, id))["status"].get<std::string>(); };
  EXPECT_EQ(status(by_id), "rejected");
  EXPECT_EQ(status(by_key), "rejected");
  EXPECT_EQ(status(other), "proposed");
  // Open work resting on the forgotten fact is cancelled too, while work on the other fact stays
  // ready.
  EXPECT_EQ(con.scalar_text("SELECT state FROM work_items WHERE work_key = 'w1'"), std::optional<std::string>("cancelled"));
  EXPECT_EQ(con.scalar_text("SELECT state FROM work_items WHERE work_key = 'w2'"), std::optional<std::string>("ready"));
  EXPECT_EQ(count("status = 'active' AND key = 'where I work'"), 1);
}

// A protected memory: one taken from a local chat turn.
struct ProtectedMemory : OwnerChanges {
  ProtectedMemory() { cfg["memory"]["local_chat_catch_up_consent"] = true; }
  // Turns get the same time unless told otherwise, so two of them can be told apart only by id,
  // that is by the order of insertion.
  std::int64_t turn(const std::string& question, const std::string& at = "2026-03-10T11:00:00Z") {
    chat_turns::ChatTurn t;
    t.created_at = at;
    t.question = question;
    const auto id = chat_turns::insert(con, t);
    con.commit();
    return id;
  }
  // Stores a memory whose source is a real chat turn. The reference is built from the turn's id,
  // time and question, so the time given here has to equal the default of turn.
  std::int64_t local(const std::string& key, const std::string& question) {
    const auto t = turn(question);
    memory::RememberArgs a;
    a.key = key;
    a.value = question;
    a.source_ref = memory::chat_source_ref(t, "2026-03-10T11:00:00Z", question);
    a.evidence = {a.source_ref};
    return memory::remember(con, clock, a);
  }
  // The revision is read when the command is built. Build it after the memory exists and before it
  // changes, or it will be refused as stale.
  ordered_json command(std::int64_t id, const std::string& op, const std::string& key,
                       const std::optional<std::string>& text = std::nullopt) {
    ordered_json c = {{"id", id}, {"revision", revision(id)}, {"operation", op}, {"request_key", key}};
    if (text) c["text"] = *text;
    return c;
  }
};

TEST_F(ProtectedMemory, OwnerTurnMustAskForTheChange) {
  struct Case {
    std::string question;
    std::string op;
    bool before;   // the owner's turn is older than the memory's own
    std::string status;
  };
  // A request must open with the order itself; leading blanks and "please" are tolerated. A
  // question mark turns it into a question, and "Forgetful" merely begins with the same letters. A
  // correction needs its "Correction:" opening, so a plain statement of the new fact is not
  // enough. The last row repeats the first one's words but says them before the memory existed.
  const std::vector<Case> cases = {
      {"Forget that I park on level 3.", "forget", false, "executed"},
      {"  please stop remembering where I park", "forget", false, "executed"},
      {"Forget that I park on level 3?", "forget", false, "protected_owner_turn_not_a_current_change"},
      {"Forgetful me, level 3", "forget", false, "protected_owner_turn_not_a_current_change"},
      {"Correction: level 4", "correct", false, "executed"},
      {"I park on level 4 now", "correct", false, "protected_owner_turn_not_a_current_change"},
      {"Forget that I park on level 3.", "forget", true, "protected_owner_turn_not_a_current_change"},
  };
  // The number gives each round its own memory key, value and request key, so an item left active
  // by one round does not disturb the next.
  int n = 0;
  for (const auto& c : cases) {
    // The owner's turn is inserted ahead of the memory's turn here. Both carry the same time, so
    // the refusal of this case depends on the turn ids.
    const auto older = c.before ? turn(c.question) : 0;
    const auto id = local("where I park " + std::to_string(n), "I park on level 3 spot " + std::to_string(n));
    const auto owner = c.before ? older : turn(c.question);
    std::string raised;
    try {
      actions::memory_policy::protected_owner_change(con, cfg, clock, c.op, id, owner, "key-" + std::to_string(n++));
    } catch (const std::exception& e) {
      raised = e.what();
    }
    // A refused change leaves a row as well, so the newest outbox row belongs to this round in
    // either case.
    const auto row = *actions::ledger::get_action(con, *con.scalar_int("SELECT MAX(id) FROM action_outbox"));
    EXPECT_EQ(c.status == "executed" ? row["status"] : row["failure"], c.status) << c.question << row.dump();
    EXPECT_EQ(raised, c.status == "executed" ? "" : c.status) << "a refused change is raised on";
    const auto left = *con.scalar_text("SELECT status FROM memory_items WHERE id = ?", {id});
    // A refusal keeps the item active, a forget marks it rejected, and a correction marks it
    // superseded because a new item takes its place.
    EXPECT_EQ(left, c.status != "executed" ? "active" : c.op == "forget" ? "rejected" : "superseded") << c.question;
  }
  // Only changes to an existing protected memory go this way, so "write" raises.
  EXPECT_THROW(actions::memory_policy::protected_owner_change(con, cfg, clock, "write", 1, 1, "key"), util::ValueError);
  // This fact came through the ordinary path and not from a local chat turn, so it cannot be
  // selected here even though the owner's words are clear.
  const auto shared = fact("tea", "green");
  try {
    actions::memory_policy::protected_owner_change(con, cfg, clock, "forget", shared, turn("Forget tea."), "key-x");
    ADD_FAILURE() << "an ordinary memory is no protected selection";
  } catch (const util::ValueError& e) {
    EXPECT_STREQ(e.what(), "protected_memory_selection_missing");
  }
}

TEST_F(ProtectedMemory, WindowChangeAndMatches) {
  const auto id = local("where I park", "I park on level 3");
  const ordered_json forget = command(id, "forget", "window-req-1");
  auto no_consent = cfg;
  no_consent["memory"]["local_chat_catch_up_consent"] = false;
  EXPECT_EQ(memory_tools::protected_window_change(con, no_consent, clock, forget), (ordered_json{{"status", "permission_denied"}}));
  // Without consent the lookup returns nothing at all, so it does not reveal that a matching
  // memory exists.
  EXPECT_TRUE(memory_tools::protected_matches(con, no_consent, clock, "park", "where do I park").empty());
  const auto matches = memory_tools::protected_matches(con, cfg, clock, "park", "where do I park");
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].id, id);
  EXPECT_TRUE(memory_tools::protected_matches(con, cfg, clock, "park", "the car park").size() == 1u);
  // "park" has to appear as a whole word in the owner's quote: "the car park" qualifies and
  // "parking" does not.
  EXPECT_TRUE(memory_tools::protected_matches(con, cfg, clock, "park", "parking").empty()) << "a whole phrase only";

  // Malformed commands raise; nothing is recorded.
  auto bad = [&](ordered_json c) {
    // Returns the error text, or "accepted" if nothing is raised, so a malformed command that
    // slips through shows up as a plain mismatch.
    try {
      memory_tools::protected_window_change(con, cfg, clock, c);
    } catch (const util::ValueError& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  auto with = [](ordered_json c, const std::string& k, const ordered_json& v) {
    c[k] = v;
    return c;
  };
  // A correction has to be a statement. The blanks after the question mark do not hide it.
  EXPECT_EQ(bad(command(id, "correct", "window-req-2", "Is that right?  ")), "invalid_local_memory_command");
  // The key has seven characters, which is too short.
  EXPECT_EQ(bad(with(forget, "request_key", "1234567")), "invalid_local_memory_command");
  // The length is right but the letters are capitals; a revision is accepted in lower-case hex
  // only.
  EXPECT_EQ(bad(with(forget, "revision", std::string(64, 'A'))), "invalid_local_memory_command");
  EXPECT_EQ(bad(with(forget, "extra", 1)), "invalid_local_memory_command");
  EXPECT_EQ(bad(with(forget, "id", true)), "invalid_local_memory_command");
  // A forget carries no new text, so having one makes the command contradictory.
  EXPECT_EQ(bad(with(forget, "text", "x")), "invalid_local_memory_command");
  // This command is well formed and merely outdated, so it answers with a status and does not
  // raise. The caller can show the memory again and ask anew.
  EXPECT_EQ(memory_tools::protected_window_change(con, cfg, clock, with(forget, "revision", std::string(64, 'a'))),
            (ordered_json{{"status", "stale_selection"}}));
  // The single turn is the one the memory came from. A chat turn for the change is written only
  // once the command has passed its checks.
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM chat_turns"), 1);

  const auto done = memory_tools::protected_window_change(con, cfg, clock, forget);
  ASSERT_EQ(done["status"], "executed") << done.dump();
  EXPECT_EQ(done["memory_id"], id);
  const auto turn_row = chat_turns::by_id(con, done["turn_id"].get<std::int64_t>());
  ASSERT_TRUE(turn_row);
  // The recorded turn is a fixed sentence. It does not repeat the text of the protected memory,
  // and model_replayable is false to match.
  EXPECT_EQ(turn_row->question, "Forget the selected local memory.");
  EXPECT_EQ(turn_row->reply_aliased, "I forgot the selected local memory.");
  EXPECT_FALSE(turn_row->model_replayable);
  // The marker is filed under the hash of the request key and holds the id of the turn. With it a
  // repeated command can find its first outcome.
  const auto marker = store::kv_get(con, std::string("memory.protected-window:") + util::sha256_hex("window-req-1"));
  ASSERT_TRUE(marker);
  EXPECT_EQ(ordered_json::parse(*marker)["turn_id"], done["turn_id"]);
  const auto item = con.query_one("SELECT status, evidence FROM memory_items WHERE id = ?", {id});
  EXPECT_EQ(item->get_text("status"), "rejected");
  EXPECT_NE(item->get_text("evidence").find("owner:chat-local-forgotten:"), std::string::npos);
  EXPECT_TRUE(memory_tools::protected_matches(con, cfg, clock, "park", "where do I park").empty());

  // The same command again answers the same turn and action; another one
  // under that key is refused.
  const auto again = memory_tools::protected_window_change(con, cfg, clock, forget);
  // By now the memory is rejected and the revision in the command is old. The repeat still
  // succeeds because it is answered from the marker and not checked afresh.
  EXPECT_EQ(again["action_id"], done["action_id"]);
  EXPECT_EQ(again["turn_id"], done["turn_id"]);
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM action_outbox"), 1);
  // The key belongs to a forget, so a correction under it raises and is not answered with the
  // forget's result.
  EXPECT_EQ(bad(command(id, "correct", "window-req-1", "level 4")), "local_memory_request_changed");

  // A correction stores the owner's own turn as the new value.
  const auto other = local("where I sit", "I sit by the window");
  // The blanks around the text are trimmed and "Correction: " is put in front, and that whole
  // sentence becomes the new value. The old item remains as superseded.
  const auto fixed = memory_tools::protected_window_change(con, cfg, clock, command(other, "correct", "window-req-3", " by the door "));
  ASSERT_EQ(fixed["status"], "executed") << fixed.dump();
  EXPECT_EQ(con.scalar_text("SELECT value FROM memory_items WHERE id = ?", {fixed["memory_id"].get<std::int64_t>()}),
            std::optional<std::string>("Correction: by the door"));
  EXPECT_EQ(con.scalar_text("SELECT status FROM memory_items WHERE id = ?", {other}), std::optional<std::string>("superseded"));
  EXPECT_EQ(chat_turns::by_id(con, fixed["turn_id"].get<std::int64_t>())->reply_aliased, "I corrected the selected local memory.");
}

// The harness answers the owner-text time calls on a fixed clock.
TEST(CalendarTimeHarness, FixedClockTable) {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  // Falls back to the working directory when the variable is not set; building a string from a
  // null pointer would be undefined.
  const std::string program = std::string(build ? build : ".") + "/core/chat/kavio-harness";
  auto call = [&](ordered_json req) {
    // Sends the current time with the request, so the separate process reads "tomorrow" as 11
    // March, just as the direct calls above do.
    req["now"] = "2026-03-10T12:00:00Z";
    util::ProcessOptions o;
    o.stdin_mode = util::StdinMode::Text;
    o.stdin_text = req.dump();
    o.timeout = std::chrono::seconds(10);
    const auto r = util::run_process({program, "calendar_time"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.error_output;
    // With exceptions off, unreadable output becomes a discarded JSON value, so it does not raise
    // from inside the helper.
    return ordered_json::parse(r.output, nullptr, false);
  };
  EXPECT_EQ(call({{"fn", "spoken"}, {"text", "quarter to one"}}), (ordered_json{{"text", "12:45"}}));
  EXPECT_EQ(call({{"fn", "resolve"}, {"owner_request", "tomorrow at 3 for an hour"}})["clock"], "3");
  const auto stated = call({{"fn", "resolve_stated"}, {"owner_request", "tomorrow at 3 for an hour"}});
  EXPECT_EQ(stated["start"], "2026-03-11T15:00:00Z");
  EXPECT_EQ(stated["clock_basis"], "next_sensible");
  // The request gives no length either, but the impossible day is what gets reported.
  EXPECT_EQ(call({{"fn", "resolve_proposed"}, {"day", "2026-02-30"}, {"local_time", "09:00"}})["reason"],
            "invalid_proposed_day");
  EXPECT_EQ(call({{"fn", "missing"}, {"reason", "nonexistent_date"}}), (ordered_json{{"text", "day"}}));
}

// The harness answers the tool calls against the profile it is pointed at.
TEST(CalendarTimeHarness, ToolCallsOnTheProfile) {
  Tools t;
  for (int i = 0; i < 5; ++i) t.record("Dentist " + std::to_string(i), "2026-03-1" + std::to_string(i) + "T09:00:00Z");
  const auto config = (t.dir.path() / "config.yaml").string();
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before the program reads it.
  std::ofstream(config) << "timezone: Europe/London\ninference:\n  mode: claude_subscription\n  private_text_consent: true\n"
                            "memory:\n  local_chat_catch_up_consent: true\n";
  chat_turns::ChatTurn said;
  said.created_at = "2026-03-10T11:00:00Z";
  said.question = "I park on level 3";
  const auto said_id = chat_turns::insert(t.con, said);
  // The program opens the database over its own connection and would not see rows that are still
  // uncommitted here.
  t.con.commit();
  memory::RememberArgs local;
  local.key = "where I park";
  local.value = said.question;
  local.source_ref = memory::chat_source_ref(said_id, said.created_at, said.question);
  const auto local_id = memory::remember(t.con, t.clock, local);
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  const std::string program = std::string(build ? build : ".") + "/core/chat/kavio-harness";
  auto call = [&](const std::string& verb, const ordered_json& req) {
    util::ProcessOptions o;
    // Starts from the current environment and replaces three entries, so the program works on the
    // test's database, configuration and home directory and not on those of the person running the
    // test.
    auto env = util::current_environment();
    env["QUENDO_DB"] = t.path;
    env["QUENDO_CONFIG"] = config;
    env["HOME"] = t.dir.str();
    o.env = env;
    o.stdin_mode = util::StdinMode::Text;
    o.stdin_text = req.dump();
    o.timeout = std::chrono::seconds(60);
    const auto r = util::run_process({program, verb}, o);
    EXPECT_EQ(r.exit_code, 0) << r.error_output;
    return ordered_json::parse(r.output, nullptr, false);
  };
  const auto found = call("calendar", {{"name", "calendar_search"}, {"arguments", {{"query", "dentist"}, {"limit", 3}}}});
  // Same five-record setup and limit as the direct search above, and the same answer: three rows
  // and an inexact count of 4.
  EXPECT_EQ(found["data"].size(), 3u) << found.dump();
  EXPECT_EQ(found["match_count"], 4);
  EXPECT_EQ(found["match_count_exact"], false);
  const ordered_json sel = {{"durable_work_responsibility_id", 4},
                            {"durable_work_responsibility_version", "2026-03-01T00:00:00Z#1"},
                            {"authority_source", "source_free_owner_plan"},
                            {"authorized_tools", {"work_park"}}};
  EXPECT_EQ(call("durable_work", {{"name", "work_park"},
                                  {"arguments", {{"responsibility_id", 4}, {"deadline", "2026-05-01T09:00"}}},
                                  {"request_key", "request-0001"},
                                  {"owner_request", "park it"},
                                  {"selection", sel}})["reason"],
            "Supply a typed timestamp with its UTC offset");
  EXPECT_EQ(call("memory", {{"name", "memory_search"}, {"arguments", {{"query", "x"}, {"limit", true}}}})["status"],
            "invalid_arguments");
  // The program installs the memory policy's seam: the owner's note runs.
  const auto noted = call("memory", {{"name", "memory_remember"},
                                     {"arguments", {{"operation", "write"}, {"key", "dentist"}, {"body", "My dentist is Dr  Lee."}}},
                                     {"owner_request", "My dentist is Dr Lee."},
                                     {"request_key", "harness-0001"}});
  ASSERT_EQ(noted["status"], "executed") << noted.dump();
  // The row was written by the other process and is read here through the test's own connection,
  // which shows that the change was committed before the program ended.
  EXPECT_EQ(*t.con.scalar_text("SELECT result FROM action_outbox WHERE id = ?", {noted["action_id"].get<std::int64_t>()}),
            "memory:" + std::to_string(noted["data"]["memory_id"].get<std::int64_t>()));
  const auto matches = call("memory", {{"name", "protected_matches"}, {"query", "park"}, {"owner_quote", "where do I park"}});
  ASSERT_EQ(matches.size(), 1u) << matches.dump();
  // The match is the memory stored by this test, found under the consent given in the
  // configuration file.
  EXPECT_EQ(matches[0]["id"], local_id);
  EXPECT_EQ(matches[0]["value"], "I park on level 3");
  // No match is an empty array, not null and not an error.
  EXPECT_EQ(call("memory", {{"name", "protected_matches"}, {"query", "park"}, {"owner_quote", "parking"}}), ordered_json::array());
}

}  // namespace
}  // namespace kavio::chat
