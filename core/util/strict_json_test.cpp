/*
 * Checks the strict JSON reader from both sides: what it must refuse, with which fixed reason, and
 * what it must accept unchanged. Refusals go through the non-throwing entry point for the reason
 * and offset, and through the throwing one for the exception. Accepted values are inspected
 * directly, written back with compact_json, or compared with the library's own parse.
 */
#include "util/strict_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/json_text.hpp"

namespace kavio::util {
namespace {

using nlohmann::ordered_json;

// Nesting is exactly n deep, so 512 and 513 sit on either side of the default limit.
std::string nested_arrays(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }

TEST(StrictJson, RefusesWhatCannotBeWrittenBack) {
  struct Case {
    std::string text;
    const char* reason;
  };
  // Cases with a NUL byte pass an explicit length, since building a std::string from a bare
  // literal would stop at the NUL and test a shorter text.
  const Case cases[] = {
      {R"({"a": {"b": {"c": 1, "c": 2}}})", "repeated key"},  // depth 3
      {R"({"k": 1, "k": 1})", "repeated key"},
      {R"([{"x": [], "y": {}, "x": 0}])", "repeated key"},
      {"NaN", "invalid literal"},
      {"[1, NaN]", "invalid literal"},
      {"Infinity", "invalid literal"},
      {"-Infinity", "invalid number"},
      {"1e999", "number out of range"},
      {"[-1e999]", "number out of range"},
      {"18446744073709551616", "integer outside 64 bits"},  // 2^64
      {"-9223372036854775809", "integer outside 64 bits"},
      {"{\"a\": 1} x", "text after the value"},
      {"[1] [2]", "text after the value"},
      {"", "unexpected end of input"},
      {"   ", "unexpected end of input"},
      {R"({"tool_calls": [)", "unexpected end of input"},
      {"\"\xff\"", "invalid UTF-8"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8"},  // an encoded surrogate
      {R"("\ud83d")", "lone surrogate"},
      {R"("\ude00 x")", "lone surrogate"},
      {"\"a\nb\"", "control character in a string"},
      {R"("\x41")", "invalid escape"},
      {R"("\u12")", "invalid escape"},
      {"\xef\xbb\xbf{}", "byte order mark"},
      {"[1,]", "syntax error"},
      {"{'a': 1}", "invalid literal"},
      {nested_arrays(100000), "nested too deeply"},
      {nested_arrays(513), "nested too deeply"},
      {std::string("{\"a\": 1}\0garbage", 16), "text after the value"},
      {std::string("[1]\0", 4), "text after the value"},
      {std::string("{\"a\": 1} \0 ", 11), "text after the value"},
      {std::string("{\"a\": \0}", 8), "syntax error"},
      {std::string("\0{}", 3), "syntax error"},
      {std::string("\"a\0b\"", 5), "control character in a string"},
  };
  for (const auto& c : cases) {
    StrictJsonFailure why;
    EXPECT_FALSE(try_parse_strict_json(c.text, &why)) << c.text.substr(0, 40);
    EXPECT_EQ(why.reason, c.reason) << c.text.substr(0, 40);
    // The lexer counts the end of input as one character read, so without the reader's clamp a
    // truncated text could report an offset past its size.
    EXPECT_LE(why.offset, c.text.size());
    EXPECT_THROW(parse_strict_json(c.text), StrictJsonError);
  }
}

TEST(StrictJson, FailureNamesOffsetNeverText) {
  const std::string text = R"({"secret-key": 1, "secret-key": 2})";
  try {
    parse_strict_json(text);
    FAIL() << "accepted a repeated key";
  } catch (const StrictJsonError& e) {
    EXPECT_EQ(e.reason(), "repeated key");
    // The offset counts bytes read: 18 come before the second key, and the key with its quotes
    // takes 12, giving 30. The refusal comes before the colon is read.
    EXPECT_EQ(e.offset(), 30u);  // just past the second key
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
  }
  try {
    parse_strict_json("[1, 2, tru]");
    FAIL() << "accepted a broken literal";
  } catch (const StrictJsonError& e) {
    EXPECT_EQ(e.reason(), "invalid literal");
    EXPECT_EQ(std::string(e.what()).find("tru"), std::string::npos);
  }
}

TEST(StrictJson, NumbersKeepTheirKind) {
  // The last two numbers are the extremes that still fit 64 bits. 1e-999 underflows to 0.0, which
  // is finite and therefore accepted, unlike 1e999.
  const auto v = parse_strict_json("[3, 3.0, 3e0, -0, 1e-999, 18446744073709551615, -9223372036854775808]");
  EXPECT_TRUE(v[0].is_number_integer());
  EXPECT_TRUE(v[1].is_number_float());
  EXPECT_TRUE(v[2].is_number_float());
  EXPECT_EQ(compact_json(parse_strict_json("[3, 3.0, 3e0]")), "[3,3.0,3.0]");
  EXPECT_EQ(compact_json(v), "[3,3.0,3.0,0,0.0,18446744073709551615,-9223372036854775808]");
}

TEST(StrictJson, KeepsMemberOrderAndDepthLimit) {
  const auto v = parse_strict_json(R"({"z": 1, "a": {"y": [true, null], "b": "\u00e9\ud83d\ude00"}, "m": {}})");
  EXPECT_EQ(compact_json(v), R"({"z":1,"a":{"y":[true,null],"b":"\u00e9\ud83d\ude00"},"m":{}})");
  EXPECT_TRUE(try_parse_strict_json(nested_arrays(512)));
  // Passing a null failure pointer also checks that a refusal works when the caller does not want
  // the reason.
  EXPECT_FALSE(try_parse_strict_json(nested_arrays(4), nullptr, 3));
  EXPECT_TRUE(try_parse_strict_json(nested_arrays(3), nullptr, 3));
  // The same key in sibling objects is no repetition.
  EXPECT_TRUE(try_parse_strict_json(R"([{"a": 1}, {"a": 2}, {"b": {"a": 3}, "a": 4}])"));
}

TEST(StrictJson, WideObjectsStayLinearAndChecked) {
  std::string text = "{";
  for (int i = 0; i < 100000; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  const std::string ok = text + "\"last\": 0}";
  const auto v = parse_strict_json(ok);
  EXPECT_EQ(v.size(), 100001u);
  EXPECT_EQ(v.begin().key(), "k0");
  EXPECT_EQ(v["k99999"], 99999);
  StrictJsonFailure why;
  // k5 was stored while the object was still small enough to be scanned member by member. It is
  // caught here only because the key index, built once 32 members exist, is first filled with the
  // keys already present.
  EXPECT_FALSE(try_parse_strict_json(text + "\"k5\": 0}", &why));
  EXPECT_EQ(why.reason, "repeated key");
  // The repeat is in a small object inside the wide one, so it must be found by the plain scan
  // while the outer object's index is still open.
  EXPECT_FALSE(try_parse_strict_json(text + "\"n\": {\"a\": 1, \"a\": 2}}", &why));
  // Indexes belong to one object: a sibling may reuse the names.
  EXPECT_TRUE(try_parse_strict_json("[" + ok + ", " + ok + "]"));
}

TEST(StrictJson, AgreesWithTheLibraryOnOrdinaryDocuments) {
  const char* docs[] = {
      R"({"a": [1, 2.5, "x", null, true, false, {"b": []}], "c": "\"\\\/\b\f\n\r\t"})",
      "  [ ]  ",
      "\"caf\xc3\xa9\"",
      "-12.5e+3",
      "0",
  };
  // None of these documents contains anything the strict reader refuses beyond the library's own
  // rules, so the library's result can serve as the expected value.
  for (const char* d : docs) EXPECT_EQ(parse_strict_json(d), ordered_json::parse(d)) << d;
}

}  // namespace
}  // namespace kavio::util
