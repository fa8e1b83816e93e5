#include "llm/usage.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavio::llm::usage {
namespace {

using json = nlohmann::ordered_json;
using O = std::optional<std::int64_t>;

TEST(Usage, CountKeepsOnlyWholeNumbersInRange) {
  EXPECT_EQ(count(json(5)), O(5));
  EXPECT_EQ(count(json(0)), O(0));
  EXPECT_EQ(count(json(1000000000000LL)), O(1000000000000LL));
  for (const json& bad : {json(-1), json(2.5), json(true), json(10000000000000LL), json("7"), json(nullptr)})
    EXPECT_EQ(count(bad), std::nullopt) << bad.dump();
}

TEST(Usage, ObserveWithoutScopeIsDropped) {
  observe(1, 2);   // no scope: nothing to crash on
  Capture outer;
  observe(10, 20);
  {
    Capture inner;
    observe(1, 2);
    EXPECT_EQ(inner.receipt().input_tokens, O(1));
  }
  observe(11, 21);
  EXPECT_EQ(outer.receipt().input_tokens, O(11));
  EXPECT_EQ(outer.receipt().output_tokens, O(21));
}

struct ReaderCase {
  const char* name;
  void (*reader)(const json&);
  const char* body;
  Receipt want;
};

TEST(Usage, ProviderReaders) {
  const ReaderCase cases[] = {
      {"openai cached only", &openai,
       R"({"usage": {"prompt_tokens": 100, "completion_tokens": 7, "prompt_tokens_details": {"cached_tokens": 30}}})",
       {100, 7, std::nullopt, 30, std::nullopt}},
      {"openai full split", &openai,
       R"({"usage": {"prompt_tokens": 100, "completion_tokens": 7,
           "prompt_tokens_details": {"cached_tokens": 30, "cache_write_tokens": 10}}})",
       {100, 7, 60, 30, 10}},
      {"openai input_tokens form", &openai,
       R"({"usage": {"input_tokens": 50, "output_tokens": 4, "input_tokens_details": {"cached_tokens": 5}}})",
       {50, 4, std::nullopt, 5, std::nullopt}},
      {"openai inconsistent split", &openai,
       R"({"usage": {"prompt_tokens": 10, "completion_tokens": 1, "prompt_tokens_details": {"cached_tokens": 30}}})",
       {10, 1, std::nullopt, std::nullopt, std::nullopt}},
      {"anthropic", &anthropic,
       R"({"usage": {"input_tokens": 10, "cache_read_input_tokens": 80, "cache_creation_input_tokens": 5,
           "output_tokens": 3}})",
       {95, 3, 10, 80, 5}},
      {"anthropic plain", &anthropic, R"({"usage": {"input_tokens": 12, "output_tokens": 5}})",
       {12, 5, 12, std::nullopt, std::nullopt}},
      {"ollama", &ollama, R"({"prompt_eval_count": 40, "eval_count": 9, "prompt_eval_cached_count": 8})",
       {40, 9, std::nullopt, 8, std::nullopt}},
      {"no usage", &openai, R"({"choices": []})", {}},
  };
  for (const auto& c : cases) {
    Capture scope;
    c.reader(json::parse(c.body));
    EXPECT_EQ(scope.receipt(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kavio::llm::usage
