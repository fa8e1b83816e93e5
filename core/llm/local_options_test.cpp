/*
 * Checks the settings readers and the empty-reply guard of local_options against exact results and
 * complete error messages, so a change of wording, quoting or number format shows up here as well
 * as a change of rule.
 */
#include "llm/local_options.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "privacy/model_errors.hpp"
#include "util/errors.hpp"

namespace kavio::llm::local_options {
namespace {

using json = nlohmann::ordered_json;

std::string failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const util::ValueError& e) {
    return e.what();
  }
  return "<none>";
}

TEST(LocalOptions, ThinkingAndContext) {
  EXPECT_EQ(thinking_options(json::object()), json::object());
  EXPECT_EQ(thinking_options(json{{"think", nullptr}}), json::object());
  // The extra parentheses around the expected value are needed: the preprocessor does not treat
  // braces as grouping and would split the macro arguments at the comma.
  EXPECT_EQ(thinking_options(json{{"think", false}}), (json{{"think", false}}));
  EXPECT_EQ(context_options(json::object()), (json{{"options", {{"num_ctx", 16384}}}}));
  EXPECT_EQ(context_options(json{{"num_ctx", 8192}}), (json{{"options", {{"num_ctx", 8192}}}}));
}

TEST(LocalOptions, BadSettingsFailWithTheirMessages) {
  struct Case {
    std::function<void()> fn;
    const char* want;
  };
  // The values are chosen for how they are printed as well as for being wrong: true must appear as
  // True, and 4096.0 must keep its fraction, or the message would seem to refuse a valid integer.
  const Case cases[] = {
      {[] { thinking_options(json{{"think", "yes"}}); },
       "model.think must be true or false, got 'yes' \u2014 it selects whether a reasoning model may spend its "
       "budget thinking"},
      {[] { context_options(json{{"num_ctx", 1024}}); },
       "model.num_ctx must be at least 2048, got 1024; a local call needs room for its instructions and material"},
      {[] { context_options(json{{"num_ctx", true}}); }, "model.num_ctx must be an integer number of tokens, got True"},
      {[] { context_options(json{{"num_ctx", 4096.0}}); },
       "model.num_ctx must be an integer number of tokens, got 4096.0"},
      {[] { timeout_seconds(json{{"timeout_seconds", 0}}); }, "model.timeout_seconds must be positive, got 0"},
      {[] { timeout_seconds(json{{"timeout_seconds", -2.5}}); }, "model.timeout_seconds must be positive, got -2.5"},
      {[] { timeout_seconds(json{{"timeout_seconds", "soon"}}); },
       "model.timeout_seconds must be a number, got 'soon'"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.fn), c.want);
  EXPECT_DOUBLE_EQ(timeout_seconds(json::object()), 120.0);
  EXPECT_DOUBLE_EQ(timeout_seconds(json{{"timeout_seconds", 2}}), 2.0);
}

TEST(LocalOptions, RequireContentNamesLengthsOnly) {
  EXPECT_EQ(require_content(std::string("hi"), "m", std::nullopt), "hi");
  try {
    // Whitespace alone counts as no text. The reasoning is 11230 characters long, and that number,
    // not its content, must appear in the message.
    require_content(std::string("  \n"), "qwen", std::string(11230, 'r'));
    FAIL();
  } catch (const privacy::EmptyCompletion& e) {
    EXPECT_STREQ(e.what(),
                 "qwen returned no text; it produced 11230 characters of hidden reasoning instead. If this is a "
                 "reasoning model, set think: false for this lane, or raise max_tokens so it can finish thinking and "
                 "still answer.");
  }
  try {
    require_content(std::nullopt, "", std::string());
    FAIL();
  } catch (const privacy::EmptyCompletion& e) {
    // An empty model name falls back to "local model", and empty reasoning adds no clause, so ".
    // If" follows "no text" directly. Comparing rfind(..., 0) with 0 tests for a prefix.
    EXPECT_EQ(std::string(e.what()).rfind("local model returned no text. If", 0), 0u);
  }
}

}  // namespace
}  // namespace kavio::llm::local_options
