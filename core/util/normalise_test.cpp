/*
 * Feeds typical model replies to the repair functions and checks the mended value or, on refusal,
 * the exact reason. The table tests print a row's name, value or reason with a failure, so a
 * broken row identifies itself. A refusal has to arrive as PayloadError: a normal return is
 * recorded as a failure, and another exception type escapes the catch and fails the test. Model
 * text is expected in the excerpt and the stderr line, while the message stays free of it.
 */
#include "util/normalise.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "util/json_text.hpp"

namespace kavio::util {
namespace {

using nlohmann::ordered_json;

// Results are compared as compact text, not as values, so the order of the keys counts as well as
// their content.
TEST(Loads, FindsTheJsonInModelText) {
  struct Case {
    const char* name;
    std::string raw;
    const char* want;  // compact form of the result
  };
  // The order of attempts decides several rows. {oops} is fenced but does not read strictly, so
  // the next block supplies {"b":1}; in "see {"a": [1]} and [2]" the balanced object wins over the
  // array. Braces and escaped quotes inside a string must not end the balanced scan: "a } b" stays
  // whole.
  const Case cases[] = {
      {"bare object", R"({"a": 1})", R"({"a":1})"},
      {"padded", " \n\t{\"a\": 1}\r\n ", R"({"a":1})"},
      {"unicode padding", "\xc2\xa0\xe2\x80\x83{\"a\": 1}\xe3\x80\x80", R"({"a":1})"},
      {"sentence before and after",
       "Here is the result: {\"verdict\": \"act\", \"why\": \"x\"} Hope that helps.",
       R"({"verdict":"act","why":"x"})"},
      {"fenced with label", "```json\n{\"a\": [1, 2]}\n```", R"({"a":[1,2]})"},
      {"fenced without label", "```\n[1, 2]\n```", "[1,2]"},
      {"fence with odd label", "```json5+x_1\n{\"a\": 2}\n```", R"({"a":2})"},
      {"prose around a fence", "Sure!\n```json\n{\"a\": 3}\n```\nAnything else?", R"({"a":3})"},
      {"second block when the first is broken", "```\n{oops}\n```\n```json\n{\"b\": 1}\n```", R"({"b":1})"},
      {"closing brace inside a string", R"(note: {"text": "a } b", "n": 1} end)", R"({"text":"a } b","n":1})"},
      {"escaped quote inside a string", R"(x {"t": "say \"}\" now", "n": 2} y)", R"({"t":"say \"}\" now","n":2})"},
      {"first balanced array", "The ids are [1, [2, 3]] as asked.", "[1,[2,3]]"},
      {"object before array", R"(see {"a": [1]} and [2])", R"({"a":[1]})"},
      {"a bare number", "42", "42"},
      {"a bare string", R"("done")", R"("done")"},
      {"unclosed fence falls to the stripped text", "```json\n{\"a\": 1}", R"({"a":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_json(loads(c.raw)), c.want) << c.name;
}

TEST(Loads, RefusesWhatItCannotReadStrictly) {
  struct Case {
    const char* name;
    std::string raw;
    const char* reason;
  };
  // The blank row ends in U+2028, which has to count as white space. An empty fence is not blank
  // text, so it gets the parse reason instead of the empty one. A repeated key is refused rather
  // than letting one of the two values win silently.
  const Case cases[] = {
      {"empty", "", "model returned an empty response"},
      {"blank", " \n\t \xe2\x80\xa8", "model returned an empty response"},
      {"prose", "I cannot help with that.", "model output is not parseable JSON"},
      {"truncated object", R"({"a": {"b": [1, 2)", "model output is not parseable JSON"},
      {"truncated in prose", "Result: {\"a\": 1, \"b\": ", "model output is not parseable JSON"},
      {"repeated key", R"({"a": 1, "a": 2})", "model output is not parseable JSON"},
      {"NaN", R"({"a": NaN})", "model output is not parseable JSON"},
      {"single quotes", "{'a': 1}", "model output is not parseable JSON"},
      {"empty fence", "```json\n```", "model output is not parseable JSON"},
  };
  for (const auto& c : cases) {
    try {
      loads(c.raw);
      // ADD_FAILURE records the row and lets the loop go on, where FAIL would return from the test
      // and hide the rows after it.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const PayloadError& e) {
      EXPECT_EQ(e.reason(), c.reason) << c.name;
      // PayloadError hands the reason to its base class and also keeps its own copy, so both are
      // checked. STREQ compares the characters; EXPECT_EQ on two char pointers would compare
      // addresses.
      EXPECT_STREQ(e.what(), c.reason) << c.name;
    }
  }
}

TEST(Loads, ExcerptTravelsBesideTheMessage) {
  const std::string raw = "The secret plan is\n\nnot JSON at all";
  try {
    loads(raw);
    FAIL() << "accepted prose";
  } catch (const PayloadError& e) {
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
    // The two line breaks in the raw text shrink to one blank, which keeps the excerpt on a single
    // line.
    EXPECT_EQ(e.excerpt(), "The secret plan is not JSON at all");
    EXPECT_EQ(log_reason(e), "model output is not parseable JSON");
  }
}

TEST(Loads, ParsedValuesAndOtherKinds) {
  const ordered_json obj = {{"b", 1}, {"a", 2}};
  // "b" stays ahead of "a": a value that is already parsed must not have its keys sorted.
  EXPECT_EQ(compact_json(loads(obj)), R"({"b":1,"a":2})");
  EXPECT_EQ(loads(ordered_json::array({1, 2})), ordered_json::array({1, 2}));
  // A JSON string goes through the same search as raw text, so the object is found between the x
  // and the y.
  EXPECT_EQ(loads(ordered_json("x {\"k\": true} y")), ordered_json({{"k", true}}));
  struct Case {
    ordered_json value;
    const char* reason;
  };
  // The reasons use Python's type names, and true is reported as bool, not as a kind of int.
  const Case cases[] = {
      {ordered_json(nullptr), "model output is NoneType, not JSON text"},
      {ordered_json(true), "model output is bool, not JSON text"},
      {ordered_json(3), "model output is int, not JSON text"},
      {ordered_json(2.5), "model output is float, not JSON text"},
  };
  for (const auto& c : cases) {
    try {
      loads(c.value);
      ADD_FAILURE() << c.reason;
    } catch (const PayloadError& e) {
      EXPECT_EQ(e.reason(), c.reason);
    }
  }
}

TEST(Excerpt, OneLineAndCut) {
  // The explicit string_view is needed: a bare literal converts equally well to string_view and to
  // ordered_json, and the call would be ambiguous.
  EXPECT_EQ(excerpt(std::string_view("  a\n\n b\t\tc  ")), "a b c");
  EXPECT_EQ(excerpt(std::string_view("x\xc2\xa0\xe2\x80\x83y")), "x y");  // Unicode white space
  EXPECT_EQ(excerpt(std::string_view("")), "");
  // Exactly 200 characters is still within the limit, so no ellipsis is added.
  const std::string exact(200, 'a');
  EXPECT_EQ(excerpt(std::string_view(exact)), exact);
  // The limit counts code points, not bytes: 199 letters and two é make 201 code points in 203
  // bytes. The cut keeps the first é whole and puts the ellipsis in place of the second.
  const std::string longer = std::string(199, 'b') + "\xc3\xa9\xc3\xa9";  // 201 code points
  EXPECT_EQ(excerpt(std::string_view(longer)), std::string(199, 'b') + "\xc3\xa9\xe2\x80\xa6");
  // White space is collapsed before the cut: 200 letters, one blank and the d make 202 code
  // points, of which the first 200 remain.
  const std::string spaced = std::string(200, 'c') + "   d";
  EXPECT_EQ(excerpt(std::string_view(spaced)), std::string(200, 'c') + "\xe2\x80\xa6");
  // Non-text values are shown as readable JSON; unserialisable ones in their printed form.
  EXPECT_EQ(excerpt(ordered_json({{"a", ordered_json::array({1, "\xc3\xa9"})}})), R"({"a": [1, "\u00e9"]})");
  // A JSON string is shown as its text, without the quotes that its JSON form would have.
  EXPECT_EQ(excerpt(ordered_json("text\nvalue")), "text value");
  EXPECT_EQ(excerpt(ordered_json(std::nan(""))), "null");
  // Bytes that are not UTF-8 become U+FFFD rather than breaking the line.
  EXPECT_EQ(excerpt(std::string_view("a\xff" "b")), "a\xef\xbf\xbd" "b");
}

TEST(FailureLine, ContextClassReasonAndExcerpt) {
  EXPECT_EQ(failure_line("extract skipped"), "quendo: extract skipped");
  const PayloadError with("model output is not parseable JSON", "some text");
  EXPECT_EQ(failure_line("extract", &with),
            "quendo: extract: PayloadError: model output is not parseable JSON | payload\xe2\x89\x88some text");
  // With an empty excerpt the payload part disappears together with its separator.
  const PayloadError without("model returned an empty response");
  EXPECT_EQ(failure_line("extract", &without), "quendo: extract: PayloadError: model returned an empty response");
  const std::runtime_error plain("local engine unreachable");
  EXPECT_EQ(failure_line("reason", &plain), "quendo: reason: runtime_error: local engine unreachable");
  // An empty message would leave nothing to store, so the class name stands in for it.
  const std::runtime_error blank("");
  EXPECT_EQ(log_reason(blank), "runtime_error");

  ::testing::internal::CaptureStderr();
  // log_failure ends the line with a newline, which failure_line leaves out.
  log_failure("extract", with);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "quendo: extract: PayloadError: model output is not parseable JSON | payload\xe2\x89\x88some text\n");
}

// The words are lower case, as matching requires, and their order reappears in the "is not one of"
// message.
const std::vector<std::string> HINTS = {"remember", "act", "ask", "ignore"};

TEST(EnumRepair, EchoesMatchesAndMisses) {
  struct Case {
    const char* name;
    ordered_json value;
    bool echo;
    std::optional<std::string> match;
  };
  // An echo needs two allowed words: "act|maybe" has only one, so it is neither an echo nor a
  // match. "actor" must not be split at its inner "or". Stripping works from the outside only,
  // which turns **"ignore"** into ignore but leaves a.c.t unmatched. A list is unwrapped only when
  // it has one element.
  const Case cases[] = {
      {"pipes", "remember|act|ask|ignore", true, std::nullopt},
      {"slash", "act/ask", true, std::nullopt},
      {"the word or", "remember or ignore", true, std::nullopt},
      {"comma with blanks", " Act ,  Ask ", true, std::nullopt},
      {"echo in a list", ordered_json::array({"act|ignore"}), true, std::nullopt},
      {"one allowed part", "act|maybe", false, std::nullopt},
      {"or inside a word", "actor", false, std::nullopt},
      {"capitalised with full stop", "Act.", false, "act"},
      {"alone in a list", ordered_json::array({" ACT "}), false, "act"},
      {"quoted and starred", "**\"ignore\"**", false, "ignore"},
      {"unicode padding", "\xc2\xa0" "ask!\xe3\x80\x80", false, "ask"},
      {"inner punctuation stays", "a.c.t", false, std::nullopt},
      {"unknown word", "later", false, std::nullopt},
      {"two-element list", ordered_json::array({"act", "ask"}), false, std::nullopt},
      {"a number", 3, false, std::nullopt},
      {"null", nullptr, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_spec_echo(c.value, HINTS), c.echo) << c.name;
    EXPECT_EQ(match_enum(c.value, HINTS), c.match) << c.name;
  }
}

TEST(EnumRepair, EnumValueRaisesWithoutModelTextInTheMessage) {
  // The result is the allowed spelling, not the model's: "Remember." comes back as "remember".
  EXPECT_EQ(enum_value(ordered_json("Remember."), HINTS, "decision_hint"), "remember");
  try {
    enum_value(ordered_json("remember|act|ask|ignore"), HINTS, "decision_hint");
    FAIL() << "an echo was accepted";
  } catch (const PayloadError& e) {
    EXPECT_STREQ(e.what(), "decision_hint echoed the list of allowed values instead of choosing one");
    EXPECT_EQ(e.excerpt(), "remember|act|ask|ignore");
    ::testing::internal::CaptureStderr();
    log_failure("intake decision", e);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "quendo: intake decision: PayloadError: decision_hint echoed the list of allowed values instead of "
              "choosing one | payload\xe2\x89\x88remember|act|ask|ignore\n");
  }
  try {
    enum_value(ordered_json("call my sister tomorrow"), HINTS, "decision_hint");
    FAIL() << "prose was accepted";
  } catch (const PayloadError& e) {
    EXPECT_STREQ(e.what(), "decision_hint is not one of: remember, act, ask, ignore");
    // The message may be stored, so the model's words must not leak into it; the excerpt below
    // carries them instead.
    EXPECT_EQ(std::string(e.what()).find("sister"), std::string::npos);
    EXPECT_EQ(e.excerpt(), "call my sister tomorrow");
  }
}

TEST(ConfidenceRepair, NumbersPercentagesAndRefusals) {
  struct Good {
    ordered_json value;
    double want;
  };
  // Only whole numbers above 1 are taken as percentages: 85 gives 0.85 and 100 gives 1.0, but 1
  // stays 1.0 rather than becoming 0.01.
  const Good good[] = {
      {"0,8", 0.8}, {"85%", 0.85}, {" 85 % ", 0.85}, {100, 1.0}, {85, 0.85},
      {0.25, 0.25}, {0, 0.0}, {1, 1.0}, {"0.5", 0.5}, {"1", 1.0},
  };
  for (const auto& g : good) EXPECT_DOUBLE_EQ(confidence(g.value), g.want) << g.value.dump();
  struct Bad {
    ordered_json value;
    const char* reason;
  };
  // 1.5 is not whole, so it is not read as 1.5 percent, and 150 would still be 1.5 after division
  // by 100. "nan" does parse as a number and therefore fails on the range, while "0x1" is not
  // accepted as hexadecimal.
  const Bad bad[] = {
      {true, "confidence is a boolean, not a number"},
      {false, "confidence is a boolean, not a number"},
      {150, "confidence is outside 0..1"},
      {1.5, "confidence is outside 0..1"},
      {-0.1, "confidence is outside 0..1"},
      {"nan", "confidence is outside 0..1"},
      {"high", "confidence is not a number"},
      {"0x1", "confidence is not a number"},
      {"", "confidence is not a number"},
      {nullptr, "confidence is not a number"},
      {ordered_json::array({0.5}), "confidence is not a number"},
  };
  for (const auto& b : bad) {
    try {
      confidence(b.value);
      ADD_FAILURE() << b.value.dump() << " accepted";
    } catch (const PayloadError& e) {
      EXPECT_STREQ(e.what(), b.reason) << b.value.dump();
    }
  }
  try {
    // The field name passed in replaces the default at the start of the reason.
    confidence(ordered_json("lots"), "certainty");
    FAIL();
  } catch (const PayloadError& e) {
    EXPECT_STREQ(e.what(), "certainty is not a number");
  }
}

TEST(ListRepair, StrListCodeListAndTextField) {
  EXPECT_EQ(str_list(nullptr), ordered_json::array());
  EXPECT_EQ(str_list(" a reason "), ordered_json::array({"a reason"}));
  EXPECT_EQ(str_list(" \n"), ordered_json::array());
  // A list passes through untouched: the number stays and " x " keeps its blanks, unlike the
  // single text above.
  EXPECT_EQ(str_list(ordered_json::array({1, " x "})), ordered_json::array({1, " x "}));
  EXPECT_EQ(str_list(ordered_json({{"a", 1}})), ordered_json::array());
  EXPECT_EQ(str_list(3), ordered_json::array());

  // Sixty letters are too many for a code while the 48 used below still pass.
  const std::string sixty(60, 'a');
  EXPECT_EQ(code_list(ordered_json::array({"Follow-Up", "call back", sixty})), std::vector<std::string>{"follow_up"});
  // " Due_Soon " and "due-soon" both become due_soon, so only the first is kept. The others drop
  // out for being a number, starting with a digit or holding punctuation.
  EXPECT_EQ(code_list(ordered_json::array({" Due_Soon ", "due-soon", 7, "9lives", "ok!", std::string(48, 'b')})),
            (std::vector<std::string>{"due_soon", std::string(48, 'b')}));
  EXPECT_EQ(code_list("Needs-Reply"), std::vector<std::string>{"needs_reply"});
  EXPECT_EQ(code_list(nullptr), std::vector<std::string>{});

  EXPECT_EQ(text_field(ordered_json::array({" first ", "", "second"})), "first second");
  // A list with only blank texts still joins, to an empty text, whereas the empty list below stays
  // a list.
  EXPECT_EQ(text_field(ordered_json::array({"  "})), "");
  EXPECT_EQ(text_field(ordered_json::array()), ordered_json::array());
  // One item that is not text leaves the whole list as it was; nothing is joined in part.
  EXPECT_EQ(text_field(ordered_json::array({"a", 1})), ordered_json::array({"a", 1}));
  EXPECT_EQ(text_field("as is "), "as is ");
  EXPECT_EQ(text_field(5), 5);
}

}  // namespace
}  // namespace kavio::util
