/*
 * Checks the custody reading in two ways: `read_day` and `kid_day` on payloads built in memory,
 * and `aliases` and `custody_has_history` on a temporary database. The table test holds the rules
 * for titles, one case for each, and the tests after it cover missing or longer names,
 * confirmation and stored history. Each database test opens its own file, so no rows carry over
 * between them.
 */
#include "calendar/custody_signal.hpp"

#include <gtest/gtest.h>

#include "calendar/testing/calendar_test_support.hpp"

namespace kavio::calendar::custody_signal {
namespace {

using nlohmann::ordered_json;

ordered_json entry(const std::string& summary, const std::string& calendar = "Custody") {
  return ordered_json{{"calendar", calendar}, {"summary", summary}};
}

// Written in normalised form, because `read_day` compares these sets as given and normalises only
// the name from the title.
const std::set<std::string> OWNER = {"ola"};
const std::set<std::string> COPARENT = {"ivo"};

// One day's entries with both expected results: the full reading, and the answer `kid_day` draws
// from it.
struct DayCase {
  const char* what;
  std::vector<ordered_json> entries;
  CustodyDay expected;
  std::optional<bool> kid;
};

// Several rows differ in one detail from a neighbour, so a failure points at one rule. The
// unplaced name and the unrelated title both read unknown, and only `saw_blocks` tells them apart.
TEST(CustodySignal, ReadsTheDayAsTheTableSays) {
  const std::vector<DayCase> cases = {
      {"confirmed with the owner", {entry("Kids with Ola")}, {WITH_OWNER, false, "Kids with Ola", true}, true},
      {"possessive after @", {entry("Kids @ Ivo's")}, {AWAY, false, "Kids @ Ivo's", true}, false},
      {"a proposal alone", {entry("* Kids with Ivo (proposal)")}, {AWAY, true, "* Kids with Ivo (proposal)", true}, false},
      {"confirmed outranks proposal",
       {entry("Kids with Ola"), entry("* Kids with Ivo")},
       {WITH_OWNER, false, "Kids with Ola", true},
       true},
      {"contradicting confirmed entries",
       {entry("Kids with Ola"), entry("Kids with Ivo")},
       {UNKNOWN, false, "Kids with Ola / Kids with Ivo", true},
       std::nullopt},
      {"an unplaced name", {entry("Kids with grandma")}, {UNKNOWN, false, "", true}, std::nullopt},
      {"the first name found is school", {entry("Kids at school with Ola")}, {UNKNOWN, false, "", true}, std::nullopt},
      {"not about the children", {entry("Floor cleaner")}, {UNKNOWN, false, "", false}, std::nullopt},
      {"another calendar", {entry("Kids with Ola", "Family")}, {UNKNOWN, false, "", false}, std::nullopt},
      {"an empty day", {}, {UNKNOWN, false, "", false}, std::nullopt},
      {"proposal in parentheses with blanks", {entry("Children with Ola ( proposal )")},
       {WITH_OWNER, true, "Children with Ola ( proposal )", true}, true},
      {"upper-case words and a curly possessive", {entry("KIDS AT IVO\u2019S")}, {AWAY, false, "KIDS AT IVO\u2019S", true}, false},
      {"kid must be a whole word", {entry("Kidney check with Ola")}, {UNKNOWN, false, "", false}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Every field is compared by itself with the case's label, so a failure names both the case
    // and the field.
    const auto day = read_day(c.entries, "Custody", OWNER, COPARENT);
    EXPECT_EQ(day.value, c.expected.value) << c.what;
    EXPECT_EQ(day.tentative, c.expected.tentative) << c.what;
    EXPECT_EQ(day.summary, c.expected.summary) << c.what;
    EXPECT_EQ(day.saw_blocks, c.expected.saw_blocks) << c.what;
    EXPECT_EQ(kid_day(day), c.kid) << c.what;
  }
}

// With no names to compare, an entry about the children is still seen but not interpreted. The
// second check shows that a two-word alias cannot match, since the title yields only "ola".
TEST(CustodySignal, WithoutConfirmedNamesEveryEntryReadsNothing) {
  const auto day = read_day({entry("Kids with Ola")}, "Custody", {}, {});
  EXPECT_EQ(day.value, UNKNOWN);
  EXPECT_TRUE(day.saw_blocks);
  EXPECT_EQ(read_day({entry("Kids with Ola Nordmann")}, "Custody", {"ola nordmann"}, {}).value, UNKNOWN)
      << "a named parent is a single word";
}

TEST(CustodySignal, AliasesTakeOnlyConfirmedNonBlankNames) {
  testing::TempDb db;
  auto& con = db.con;
  auto put = [&](const char* key, const char* value, int confirmed) {
    con.exec("INSERT INTO person_profile(key, value, confidence, user_confirmed) VALUES (?, ?, 0.9, ?)",
             {key, value, confirmed});
    con.commit();
  };
  put("preferred_name", " Ola ", 1);
  // Stored unconfirmed and with a possessive ending. It must be absent at first and, once
  // confirmed, come out as "ivo", so the one row tests both the filter and the normalising.
  put("family.coparent_name", "Ivo's", 0);
  auto names = aliases(con);
  EXPECT_EQ(names.owner, (std::set<std::string>{"ola"}));
  EXPECT_TRUE(names.coparent.empty()) << "an unconfirmed name is not used";
  con.exec("UPDATE person_profile SET user_confirmed = 1 WHERE key = 'family.coparent_name'");
  con.commit();
  EXPECT_EQ(aliases(con).coparent, (std::set<std::string>{"ivo"}));
}

TEST(CustodySignal, HistoryIsAnyStoredEventOfThatCalendar) {
  testing::TempDb db;
  auto& con = db.con;
  EXPECT_FALSE(custody_has_history(con, "Custody"));
  con.exec("INSERT INTO events(ts, source, payload) VALUES ('2026-01-01T08:00:00Z', 'calendar', ?)",
           {R"({"calendar": "Family", "summary": "x"})"});
  // The right calendar name on an event from another source must not count.
  con.exec("INSERT INTO events(ts, source, payload) VALUES ('2026-01-01T08:00:00Z', 'message', ?)",
           {R"({"calendar": "Custody"})"});
  // A payload that is not JSON must be passed over and not make the query fail.
  con.exec("INSERT INTO events(ts, source, payload) VALUES ('2026-01-01T08:00:00Z', 'calendar', 'not json')");
  con.commit();
  EXPECT_FALSE(custody_has_history(con, "Custody"));
  // An old entry that has nothing to do with the children is enough: the question is whether the
  // calendar was ever stored, not whether it says anything about custody.
  con.exec("INSERT INTO events(ts, source, payload) VALUES ('2020-01-01T08:00:00Z', 'calendar', ?)",
           {R"({"calendar": "Custody", "summary": "Floor cleaner"})"});
  con.commit();
  EXPECT_TRUE(custody_has_history(con, "Custody"));
  // An empty name is refused before the query, even with matching history in the table.
  EXPECT_FALSE(custody_has_history(con, ""));
}

}  // namespace
}  // namespace kavio::calendar::custody_signal
