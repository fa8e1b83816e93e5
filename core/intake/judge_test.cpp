/*
 * Checks the path from raw reply to verdict without calling a real model. Two tests drive the
 * parsing and checking functions directly. The fixture tests go through judge_event with a lambda
 * in place of the gateway, which records what it is sent or returns a chosen reply. Each of them
 * gets its own temporary directory and database copy, removed afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "intake/judge.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/errors.hpp"

namespace kavio::intake {
namespace {

using nlohmann::ordered_json;

TEST(Judge, ValidateReadsTheVerdictByItsRules) {
  // One payload needs several repairs at once: blanks and a capital in kind, importance above the
  // range, uneven whitespace in title and why, and 0 in place of false.
  const auto j = judge::validate(ordered_json::parse(
      R"({"kind": " Appointment ", "calendar_worthy": true, "importance": 1.7,
          "title": "  Dentist\n  visit  ", "time_looks_wrong": 0, "why": "You   have a\tcheck-up."})"));
  EXPECT_EQ(j.kind, "appointment");
  EXPECT_TRUE(j.calendar_worthy);
  EXPECT_EQ(j.importance, 1.0);
  EXPECT_EQ(j.title, "Dentist visit");
  EXPECT_FALSE(j.time_looks_wrong);
  EXPECT_EQ(j.why, "You have a check-up.");
  EXPECT_FALSE(j.is_noise());

  // The kind overrules the flag, so the missing title raises nothing. Importance given as text is
  // not a number and leaves the default 0.5.
  const auto news = judge::validate(ordered_json::parse(R"({"kind": "news", "calendar_worthy": true, "importance": "high"})"));
  EXPECT_FALSE(news.calendar_worthy);
  EXPECT_TRUE(news.is_noise());
  EXPECT_EQ(news.importance, 0.5);
  EXPECT_EQ(judge::validate(ordered_json::parse(R"({"kind": "noise", "importance": -3})")).importance, 0.0);
  const auto long_title = judge::validate(ordered_json{{"kind", "deadline"}, {"calendar_worthy", true},
                                                       {"title", std::string(80, 'x')}, {"why", std::string(300, 'y')}});
  EXPECT_EQ(long_title.title.size(), 60u);
  EXPECT_EQ(long_title.why.size(), 240u);

  struct Bad {
    ordered_json payload;
    const char* message;
  };
  // The last title is two blanks, which must count as empty once cleaned.
  for (const Bad& b : std::vector<Bad>{
           {ordered_json::array(), "judgment payload is not an object"},
           {ordered_json{{"kind", "party"}}, "unknown kind 'party'"},
           {ordered_json{{"kind", "appointment"}, {"calendar_worthy", true}, {"title", "  "}},
            "calendar_worthy judgment carried no title"}}) {
    try {
      judge::validate(b.payload);
      // Reached only when validate did not throw. ADD_FAILURE prints the payload and lets the
      // remaining cases run.
      ADD_FAILURE() << b.payload.dump();
    } catch (const util::ValueError& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
}

TEST(Judge, ExtractJsonAcceptsFencesAndProse) {
  EXPECT_EQ(judge::_extract_json("```json\n{\"kind\": \"news\"}\n```")["kind"], "news");
  EXPECT_EQ(judge::_extract_json("```\n{\"kind\": \"noise\"}```")["kind"], "noise");
  // The nested object shows why the cut runs to the last brace: stopping at the first closing one
  // would leave the outer object unfinished.
  EXPECT_EQ(judge::_extract_json("Here is my verdict:\n{\"kind\": \"deadline\",\n \"x\": {\"y\": 1}}\nThanks.")["x"]["y"], 1);
  EXPECT_THROW(judge::_extract_json("no json here"), std::exception);
}

class JudgeEvent : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = store::testing::make_temp_dir("kavio-judge");
    con = store::Db::open(store::testing::fresh_db_copy(dir_));
  }
  void TearDown() override {
    // Closed first, so that the connection is gone before its directory is deleted.
    con.close();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  store::Db con;
  // judge_event asks only when a model is named, so the fixture names one.
  const ordered_json cfg = {{"model", {{"name", "cloud-model"}}}};
};

TEST_F(JudgeEvent, SendsOnlyTheComputedFactsWithItsPurpose) {
  std::vector<std::string> seen;
  judge::Ask ask = [&](store::Db&, std::string_view system, std::string_view user, const ordered_json&,
                       std::string_view purpose) {
    // Copied into strings because the views may point to text that ends with the call.
    seen = {std::string(system), std::string(user), std::string(purpose)};
    return std::string("```json\n{\"kind\": \"appointment\", \"calendar_worthy\": true, \"importance\": 0.8, "
                       "\"title\": \"Dentist\", \"time_looks_wrong\": false, \"why\": \"A check-up.\"}\n```");
  };
  const auto j = judge::judge_event(con, cfg, "Dentist appointment", "", "signal", "Tue 05 May 2026 14:30", "", ask);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->title, "Dentist");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], judge::JUDGMENT_SYSTEM);
  // The empty sender reads as unknown, and the empty quote leaves out the line of supporting
  // words.
  EXPECT_EQ(seen[1], "Channel: signal\nFrom: unknown\nExtracted item: Dentist appointment\n"
                     "Time computed by code: Tue 05 May 2026 14:30\n\nJudge this item.");
  EXPECT_EQ(seen[2], "message_judgment");
  EXPECT_EQ(judge::user_text("s", "p_1", "mail", "w", "the words"),
            "Channel: mail\nFrom: p_1\nExtracted item: s\nTime computed by code: w\nSupporting words: the words\n"
            "\nJudge this item.");
}

TEST_F(JudgeEvent, NoModelOrAnUnusableAnswerGivesNone) {
  int calls = 0;
  std::string answer;
  judge::Ask ask = [&](store::Db&, std::string_view, std::string_view, const ordered_json&, std::string_view) {
    ++calls;
    // The answer "throw" is a switch that makes the lambda act like a gateway that raises.
    if (answer == "throw") throw std::runtime_error("gateway refused");
    return answer;
  };
  EXPECT_FALSE(judge::judge_event(con, ordered_json::object(), "s", "w", "mail", "t", "", ask));
  EXPECT_FALSE(judge::judge_event(con, {{"model", {{"name", ""}}}}, "s", "w", "mail", "t", "", ask));
  // Neither a missing nor an empty model name may lead to a call.
  EXPECT_EQ(calls, 0);
  struct Case {
    std::string answer;
    std::string logged;
  };
  for (const Case& c : std::vector<Case>{
           {"{\"kind\": \"party\"}", "quendo: message judgment unavailable: unknown kind 'party'\n"},
           {"{\"kind\": \"appointment\", \"calendar_worthy\": true}",
            "quendo: message judgment unavailable: calendar_worthy judgment carried no title\n"},
           {"throw", "quendo: message judgment unavailable: gateway refused\n"}}) {
    // The lambda holds answer by reference, so this sets its next reply.
    answer = c.answer;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(judge::judge_event(con, cfg, "s", "w", "mail", "t", "", ask));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.logged);
  }
  answer = "not json at all";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(judge::judge_event(con, cfg, "s", "w", "mail", "t", "", ask));
  // Only the prefix is compared, because the rest is the JSON library's own wording.
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("quendo: message judgment unavailable: ", 0), 0u);
}

}  // namespace
}  // namespace kavio::intake
