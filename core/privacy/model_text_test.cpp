/*
 * Runs the JSON-aware scrub, leak check and refusal rules on small texts against a fixed two-entry
 * vault. The inputs are C++ literals holding JSON, so a JSON escape has its backslash doubled in
 * the source; that difference between written and decoded text is what most cases turn on. The
 * expectations need the process-wide byte form left off, as it is by default, since it disables
 * the literal pass.
 */
#include "privacy/model_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "privacy/scrub.hpp"

namespace kavio::privacy {
namespace {

const ReplacementTable kModelVault = {{"Anna Berg", "[[Contact1]]"}, {"anna.berg@example.org", "[[Contact1]]"}};
// Flags match the vault rows and kModelSecrets by index (name true, address false), so the three
// lists must keep the same order and length.
const std::vector<bool> kModelPerson = {true, false};
const std::vector<std::string> kModelSecrets = {"Anna Berg", "anna.berg@example.org"};

struct TextCase {
  const char* text;
  const char* want;
};

TEST(ModelText, LiteralsAreScrubbedAsTheModelReadsThem) {
  const Scrubber scrub(kModelVault, kModelPerson);
  // In the JSON-in-JSON case the outer literal decodes to text that still has quotes, so it is
  // scrubbed one level deeper and both levels are escaped again on the way out. In the C:\q case
  // the unknown escape makes the first quote plain text, and the second quote never closes, so the
  // whole text is scrubbed as plain.
  const TextCase cases[] = {
      {"\"hi\\nAnna Berg\"", "\"hi\\n[[Contact1]]\""},
      {"\"x\\tAnna Berg\"", "\"x\\t[[Contact1]]\""},
      {"Current owner message:\n\"hi\\nAnna Berg\"\nnext", "Current owner message:\n\"hi\\n[[Contact1]]\"\nnext"},
      {"\"\\u0041nna Berg\"", "\"[[Contact1]]\""},
      {"\"Anna\\u0020Berg\"", "\"[[Contact1]]\""},
      {"\"mail \\tanna.berg@example.org\"", "\"mail \\t[[Contact1]]\""},
      {"\"mail \\tjo@x.org\"", "\"mail \\t[[Email]]\""},
      // Non-ASCII escaped where the literal escaped it, surrogate pairs kept paired.
      {"\"\\ud83d\\ude00 \\u00c9l\\u00e9a\\nAnna Berg\"",
       "\"\\ud83d\\ude00 \\u00c9l\\u00e9a\\n[[Contact1]]\""},
      {"\"\u00C9l\u00E9a\\nAnna Berg\"", "\"\u00C9l\u00E9a\\n[[Contact1]]\""},
      // Curly quotes fold to straight ones and are escaped inside a literal.
      {"{\"q\":\"he said \u201Chi\u201D\"}", "{\"q\":\"he said \\\"hi\\\"\"}"},
      // JSON held in a JSON string.
      {"\"{\\\"a\\\":\\\"hi\\\\nAnna Berg\\\"}\"", "\"{\\\"a\\\":\\\"hi\\\\n[[Contact1]]\\\"}\""},
      // Ill-formed literals are plain text.
      {"a 6'2\" man, Anna Berg", "a 6'2\" man, [[Contact1]]"},
      {"\"C:\\q\" Anna Berg", "\"C:\\q\" [[Contact1]]"},
      {"no quotes: Anna Berg", "no quotes: [[Contact1]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_model_text(scrub, c.text), c.want) << c.text;
}

TEST(ModelText, WhatComesOutOfAValidBodyStaysAValidBody) {
  const Scrubber scrub(kModelVault, kModelPerson);
  const nlohmann::ordered_json body = {
      {"question", "hi\nAnna Berg"},
      {"list", {"\tanna.berg@example.org", "\\jo@x.org", "x\"Anna Berg\"", "\u201CAnna\u201D"}},
      {"nested", nlohmann::ordered_json{{"k", "a\rAnna Berg"}}.dump()}};
  for (const bool ascii : {false, true}) {
    const std::string text = body.dump(-1, ' ', ascii);
    const std::string out = scrub_model_text(scrub, text);
    // With exceptions off, parse returns a discarded value on bad JSON, and the ASSERT stops
    // before the lookups that need an object.
    const auto parsed = nlohmann::ordered_json::parse(out, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << out;
    EXPECT_EQ(parsed["question"], "hi\n[[Contact1]]");
    EXPECT_EQ(parsed["list"][0], "\t[[Contact1]]");
    // This address is not in the vault; the general mask replaces it and leaves the single decoded
    // backslash in front.
    EXPECT_EQ(parsed["list"][1], "\\[[Email]]");
    // Covers the entries not looked up by key: the quoted name in the list and the nested body.
    EXPECT_EQ(out.find("Berg"), std::string::npos) << out;
    EXPECT_NO_THROW(leak_check_model_text(LeakChecker(kModelSecrets, kModelPerson), out)) << out;
  }
}

TEST(ModelText, TheLeakCheckReadsLiteralsDecoded) {
  const LeakChecker check(kModelSecrets, kModelPerson);
  const char* leaking[] = {"\"hi\\nAnna Berg\"", "x \"\\u0041nna Berg\"", "\"{\\\"a\\\":\\\"\\\\tAnna Berg\\\"}\""};
  for (const char* t : leaking) {
    // As bytes the name is hidden: in the last case the t of \t joins onto Anna. Passing here
    // shows that the throw below comes from the decoded reading.
    EXPECT_NO_THROW(check(t)) << "the byte form misses " << t;
    EXPECT_THROW(leak_check_model_text(check, t), LeakError) << t;
  }
  EXPECT_NO_THROW(leak_check_model_text(check, "\"hi\\nAnna Bergmann\""));
  EXPECT_THROW(leak_check_model_text(check, "plain Anna Berg"), LeakError);
}

TEST(ModelText, UnreadableTextIsRefusedWithItsReason) {
  struct Bad {
    std::string text;
    const char* reason;
  };
  const Bad cases[] = {
      {std::string(5u * 1024u * 1024u, 'a'), PAYLOAD_TOO_LARGE},
      {std::string(10000, '[') + std::string(10000, ']'), PAYLOAD_TOO_DEEP},
      {"{\"a\":" + std::string(10000, '{'), PAYLOAD_TOO_DEEP},
      {"{\"q\":\"a\xFF" "b\"}", PAYLOAD_INVALID_UTF8},
      {"plain \xC3", PAYLOAD_INVALID_UTF8},
      {"{\"q\":\"\\ud800\"}", PAYLOAD_LONE_SURROGATE},
      {"\"\\udc00x\"", PAYLOAD_LONE_SURROGATE},
      {"\"\\ud800\\u0041\"", PAYLOAD_LONE_SURROGATE},
  };
  for (const auto& c : cases) {
    try {
      check_model_text(c.text);
      ADD_FAILURE() << c.reason;
    } catch (const PayloadInvalid& e) {
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_EQ(e.code(), "gateway_payload_invalid");
      EXPECT_EQ(std::string(e.what()), std::string("gateway_payload_invalid: ") + c.reason);
    }
  }
  // A real U+FFFD is three bytes long, which tells it from a decoding failure, and closing
  // brackets at depth zero are ignored, so the count cannot wrap.
  for (const char* ok : {"\"\\ud83d\\ude00\"", "[[Contact1]] met [[Contact2]]", "\uFFFD fine", "]]]] {{ ok"})
    EXPECT_NO_THROW(check_model_text(ok)) << ok;
  // 400 brackets open in total, but at most 200 at once, under the limit of 256.
  EXPECT_NO_THROW(check_model_text(std::string(200, '[') + "\"x\"" + std::string(200, ']') +
                                   std::string(200, '{')))
      << "closed brackets no longer count";
}

TEST(ModelText, TheReadingDecodesLiteralsInPlace) {
  // The decoded line break sits raw between the quotes, so a reading is for matching and need not
  // parse as JSON.
  EXPECT_EQ(decoded_reading("a \"x\\ny\" b \"\\u00e9\""), "a \"x\ny\" b \"\u00E9\"");
  EXPECT_EQ(decoded_reading("no literal \\n"), "no literal \\n");
}

}  // namespace
}  // namespace kavio::privacy
