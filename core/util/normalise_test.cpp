#include "util/normalise.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "util/json_text.hpp"

namespace kavio::util {
namespace {

using nlohmann::ordered_json;

TEST(Loads, FindsTheJsonInModelText) {
  struct Case {
    const char* name;
    std::string raw;
    const char* want;  // compact form of the result
  };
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
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const PayloadError& e) {
      EXPECT_EQ(e.reason(), c.reason) << c.name;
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
    EXPECT_EQ(e.excerpt(), "The secret plan is not JSON at all");
    EXPECT_EQ(log_reason(e), "model output is not parseable JSON");
  }
}

TEST(Loads, ParsedValuesAndOtherKinds) {
  const ordered_json obj = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(compact_json(loads(obj)), R"({"b":1,"a":2})");
  EXPECT_EQ(loads(ordered_json::array({1, 2})), ordered_json::array({1, 2}));
  EXPECT_EQ(loads(ordered_json("x {\"k\": true} y")), ordered_json({{"k", true}}));
  struct Case {
    ordered_json value;
    const char* reason;
  };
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
  EXPECT_EQ(excerpt(std::string_view("  a\n\n b\t\tc  ")), "a b c");
  EXPECT_EQ(excerpt(std::string_view("x\xc2\xa0\xe2\x80\x83y")), "x y");  // Unicode white space
  EXPECT_EQ(excerpt(std::string_view("")), "");
  const std::string exact(200, 'a');
  EXPECT_EQ(excerpt(std::string_view(exact)), exact);
  const std::string longer = std::string(199, 'b') + "\xc3\xa9\xc3\xa9";  // 201 code points
  EXPECT_EQ(excerpt(std::string_view(longer)), std::string(199, 'b') + "\xc3\xa9\xe2\x80\xa6");
  const std::string spaced = std::string(200, 'c') + "   d";
  EXPECT_EQ(excerpt(std::string_view(spaced)), std::string(200, 'c') + "\xe2\x80\xa6");
  // Non-text values are shown as readable JSON; unserialisable ones in their printed form.
  EXPECT_EQ(excerpt(ordered_json({{"a", ordered_json::array({1, "\xc3\xa9"})}})), R"({"a": [1, "\u00e9"]})");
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
  const PayloadError without("model returned an empty response");
  EXPECT_EQ(failure_line("extract", &without), "quendo: extract: PayloadError: model returned an empty response");
  const std::runtime_error plain("local engine unreachable");
  EXPECT_EQ(failure_line("reason", &plain), "quendo: reason: runtime_error: local engine unreachable");
  const std::runtime_error blank("");
  EXPECT_EQ(log_reason(blank), "runtime_error");

  testing::internal::CaptureStderr();
  log_failure("extract", with);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quendo: extract: PayloadError: model output is not parseable JSON | payload\xe2\x89\x88some text\n");
}

}  // namespace
}  // namespace kavio::util
