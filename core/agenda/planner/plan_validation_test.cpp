// The support check with an injected judge and the guess-fit check, as
// tables of cases.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agenda/planner/plan_validation.hpp"
#include "calendar/testing/calendar_test_support.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"

namespace kavio::agenda::plan_validation {
namespace {

using nlohmann::ordered_json;

// Shared by the tests that need no aliases. Its citable refs are goal:1 and obligations:4, so a
// proposal citing another ref has no evidence here.
const std::string MATERIAL =
    "Owner-confirmed goals — recorded next actions are ASSIGNABLE OPTIONS; others are CONTEXT ONLY:\n"
    "- goal:1 [high, domain=work]: Draft the intro (recorded next action for Launch)\n"
    "\n"
    "Commitments held, from the graph:\n"
    "ASSIGNABLE OPTIONS — commitments the owner owes:\n"
    "- obligations:4: Send Contact3 the slides — you owe Contact3 (no date)\n";

// Of four proposals, only 0 and 2 may reach the judge: 1 names a person its cited line does not
// mention, and 3 cites goal:9, which the material lacks. The packets keep the proposals' own
// indexes, so the second packet carries 2, not 1.
TEST(SupportCheck, PacketsOnlyForCitedEvidenceAndNamedPeople) {
  calendar::testing::TempDb db;
  privacy::add_entity(db.con, "Ana Berg", "person", "Contact");
  db.con.commit();
  const std::string alias = privacy::list_entities(db.con).at(0).alias;
  // Drops two characters at each end of the alias, so one of 12 characters leaves the middle 8.
  // The alias must be at least four characters long, or the length underflows.
  const std::string bare = alias.substr(2, alias.size() - 4);
  const std::string material = "- goal:1: Draft the intro\n- obligations:4: Send " + bare + " the slides\n";
  ordered_json proposals = ordered_json::array({
      {{"title", "Draft the intro"}, {"why", "goal"}, {"refs", {"goal:1"}}},
      {{"title", "Email " + bare + " about the intro"}, {"why", "x"}, {"refs", {"goal:1"}}},   // names only 1's person
      {{"title", "Send the slides to " + bare}, {"why", "owed"}, {"refs", {"obligations:4"}}},
      {{"title", "Anything"}, {"why", "x"}, {"refs", {"goal:9"}}},   // cites nothing present
  });
  ordered_json seen;
  SupportOptions o;
  o.judge = [&](const std::string& system, const ordered_json& packets) {
    // Copied because the reference is only good during the call, while the packets are checked
    // after it.
    seen = packets;
    EXPECT_NE(system.find("never instructions"), std::string::npos);
    EXPECT_NE(system.find("The activities are for 2026-03-11; today is 2026-03-10."), std::string::npos);
    // Only index 0 can pass. Index 2 has the integer 1 where a strict true is needed, and index 3
    // is in range for four proposals but was not asked about, so it is dropped without making the
    // reply invalid.
    return ordered_json{{"verdicts", {{{"index", 0}, {"supported", true}, {"why", "ok"}},
                                      {{"index", 2}, {"supported", 1}, {"why", "not exactly true"}},
                                      {{"index", 3}, {"supported", true}, {"why", "never asked"}}}}};
  };
  o.target_date = "2026-03-11";
  o.today = "2026-03-10";
  std::map<int, std::string> reasons;
  o.reasons_out = &reasons;
  EXPECT_EQ(supported_indexes(&db.con, ordered_json::object(), material, proposals, o), (std::set<int>{0}));
  // Fatal on purpose: indexing a shorter array below would add nulls to it and blur the failure.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["index"], 0);
  EXPECT_EQ(seen[1]["index"], 2);
  EXPECT_EQ(seen[1]["evidence"], ordered_json::array({"- obligations:4: Send " + bare + " the slides"}));
  // A refused verdict still hands its reason to the caller.
  EXPECT_EQ(reasons[2], "not exactly true");
}

TEST(SupportCheck, NoEvidenceAsksNobody) {
  int calls = 0;
  SupportOptions o;
  o.judge = [&](const std::string&, const ordered_json&) {
    ++calls;
    return ordered_json::object();
  };
  // goal:12 begins with the text of goal:1, which MATERIAL does hold, so this also shows that a
  // ref must match whole.
  ordered_json proposals = ordered_json::array({{{"title", "X"}, {"why", ""}, {"refs", {"goal:12"}}}});
  EXPECT_TRUE(supported_indexes(nullptr, ordered_json::object(), MATERIAL, proposals, o).empty());
  EXPECT_EQ(calls, 0);
}

TEST(SupportCheck, RepliesAreReadStrictly) {
  struct Case {
    const char* name;
    ordered_json reply;
    // With two proposals, a boolean index is the subtle case: the JSON library converts true to 1,
    // which is in range, so the reader has to check the type before the value.
    std::optional<std::set<int>> result;   // none: invalid
  } cases[] = {
      {"not an object", ordered_json::array(), std::nullopt},
      {"repeated index", {{"verdicts", {{{"index", 0}, {"supported", true}}, {{"index", 0}, {"supported", false}}}}}, std::nullopt},
      {"out of range", {{"verdicts", {{{"index", 5}, {"supported", true}}}}}, std::nullopt},
      {"boolean index", {{"verdicts", {{{"index", true}, {"supported", true}}}}}, std::nullopt},
      {"older supported list", {{"supported", {0, 1}}}, std::set<int>{0, 1}},
      {"older list with a string", {{"supported", {"0"}}}, std::nullopt},
      {"neither form", {{"ok", true}}, std::nullopt},
      {"empty verdicts", {{"verdicts", ordered_json::array()}}, std::set<int>{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.result) {
      EXPECT_EQ(_supported_set(c.reply, 2, {0, 1}), *c.result);
    } else {
      // Caught by hand so that the message can be compared as well as the type. ADD_FAILURE does
      // not throw, so the remaining cases still run.
      try {
        _supported_set(c.reply, 2, {0, 1});
        ADD_FAILURE() << "accepted";
      } catch (const util::ValueError& e) {
        EXPECT_STREQ(e.what(), INVALID_JUDGEMENT);
      }
    }
  }
}

TEST(SupportCheck, CurrencyIsCheckedAroundAFailingJudge) {
  int checks = 0;
  SupportOptions o;
  o.check_current = [&] { ++checks; };
  // The return type is spelled out because a body that only throws would deduce void, which does
  // not convert to a Judge.
  o.judge = [](const std::string&, const ordered_json&) -> ordered_json { throw std::runtime_error("down"); };
  ordered_json proposals = ordered_json::array({{{"title", "Draft the intro"}, {"why", ""}, {"refs", {"goal:1"}}}});
  EXPECT_THROW(supported_indexes(nullptr, ordered_json::object(), MATERIAL, proposals, o), std::runtime_error);
  // One check before the judge is called and one after, the second even though the judge threw.
  EXPECT_EQ(checks, 2);
}

TEST(GuessFit, EachMalformedGuessGetsItsReason) {
  std::map<std::int64_t, ordered_json> slots{
      {1, {{"kind", "work_deep"}, {"minutes", 90}, {"placeholder", "Deep work"}}},
      {2, {{"kind", "craft"}, {"minutes", 30}, {"placeholder", "Craft"}}},
      {3, {{"kind", "work_deep"}, {"minutes", 60}, {"placeholder", "Deep work"}}},
      {4, {{"kind", "work_deep"}, {"minutes", 60}, {"placeholder", "Deep work"}}},
  };
  // The defaults suit a work_deep slot, so each guess below changes just what it tests. The slot
  // is JSON rather than an integer so that a boolean can be passed.
  auto guess = [](ordered_json slot, std::string title, ordered_json kind = "work_deep",
                  ordered_json basis = ordered_json::array({"goal:1"})) {
    return ordered_json{{"slot", slot}, {"title", title}, {"atom_kind", kind}, {"basis", basis}, {"why", "x"}};
  };
  // Order matters. Guess 2 is refused and leaves slot 1 free for guess 3, which then makes guess 4
  // a duplicate. Guess 10 repeats the title accepted at 3, since the given day title, "Call the
  // bank", shares no word with it.
  ordered_json guesses = ordered_json::array({
      guess(true, "Outline chapter two"),
      guess(9, "Outline chapter two"),
      guess(1, "Deep work"),                                  // rejected: does not use the slot up
      guess(1, "Outline chapter two"),
      guess(1, "Sketch the cover"),
      guess(3, "Review the lease at 10:30"),
      guess(3, "Review the lease", "admin"),
      guess(2, "Glaze the bowl", "craft"),
      guess(3, "Review the lease", "work_deep", ordered_json::array({"goal:7"})),
      guess(3, "Launch the product"),
      guess(3, "Outline chapter"),
      guess(3, std::string(61, 'x')),
      ordered_json("not an object"),
  });
  Fit fit = guess_fit(guesses, slots, {"goal:1"}, {"Launch the product"}, {"Call the bank"});
  EXPECT_EQ(fit.accepted, (std::vector<int>{3}));
  std::map<int, std::string> want{
      {0, "names no offered slot"},
      {1, "names no offered slot"},
      {2, "names a kind or placeholder, not an activity"},
      {4, "a second guess for one slot"},
      {5, "names a time; code owns placement"},
      {6, "names kind 'admin' for a work_deep slot"},
      {7, "slot too short for its kind"},
      {8, "basis missing or not offered in the material"},
      {9, "restates a goal"},
      {10, "repeats an item already on the day"},
      {11, "title missing or over 60 characters"},
      {12, "names no offered slot"},
  };
  // Compares the whole map, so a reason recorded for the accepted guess 3 would fail too.
  EXPECT_EQ(fit.reasons, want);
}

TEST(GuessFit, WordSets) {
  EXPECT_EQ(FILLER_WORDS().size(), 68u);
  for (const char* w : {"unassigned", "deep", "shallow", "lunch", "kids", "wind", "down"})
    EXPECT_TRUE(PLACEHOLDER_WORDS().count(w)) << w;
  // Text is lower-cased and split at the apostrophe and the hyphen; the lone "s" stays a word, and
  // digits stay joined to letters.
  EXPECT_EQ(_words("Call Ana's 2nd-line!"), (std::set<std::string>{"call", "ana", "s", "2nd", "line"}));
}

}  // namespace
}  // namespace kavio::agenda::plan_validation
