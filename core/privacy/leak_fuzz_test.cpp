// Randomised: scrub then the leak check on texts built to hide vault values.
// Either the leak check refuses the text, or the independent oracle finds no
// vault value readable in what would be sent. KAVIO_LEAK_SEED repeats a run;
// KAVIO_LEAK_TEXTS changes its length.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "privacy/model_text.hpp"
#include "privacy/scrub.hpp"
#include "privacy/testing/leak_oracle.hpp"

namespace kavio::privacy {
namespace {

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(LeakFuzz, NoVaultValueSurvivesScrubAndLeakCheck) {
  const std::uint64_t seed = env_number("KAVIO_LEAK_SEED", std::random_device{}());
  const std::uint64_t texts = env_number("KAVIO_LEAK_TEXTS", 20000);
  const auto& vault = testing::fuzz_vault();
  const auto& person = testing::fuzz_persons();
  std::vector<std::string> values, persons;
  for (std::size_t i = 0; i < vault.size(); ++i) {
    values.push_back(vault[i].first);
    if (person[i]) persons.push_back(vault[i].first);
  }
  const Scrubber scrub(vault, person);
  const LeakChecker leak_check(values, person);

  testing::Generator gen(seed);
  std::mt19937_64 wrap(seed ^ 0x9E3779B97F4A7C15ull);
  std::uint64_t refused = 0, sent = 0;
  for (std::uint64_t i = 0; i < texts; ++i) {
    std::string text = gen.text();
    // One text in four goes out as a JSON string, as a caller that
    // serialises values writes it (non-ASCII escaped or not): the model reads
    // it decoded, and so does the oracle.
    const bool as_json = wrap() % 4 == 0;
    if (as_json)
      text = nlohmann::ordered_json{{"t", text}}.dump(-1, ' ', wrap() % 2 == 0,
                                                      nlohmann::ordered_json::error_handler_t::replace);
    std::string out;
    try {
      if (as_json) {
        check_model_text(text);
        out = scrub_model_text(scrub, text);
        leak_check_model_text(leak_check, out);
      } else {
        out = scrub(text);
        leak_check(out);
      }
    } catch (const LeakError&) {
      ++refused;
      continue;
    }
    ++sent;
    std::string read = out;
    if (as_json) {
      const auto body = nlohmann::ordered_json::parse(out, nullptr, false);
      ASSERT_FALSE(body.is_discarded()) << "seed " << seed << ", text " << i << ": the scrubbed body is not JSON\n"
                                        << ::testing::PrintToString(out);
      read = body["t"].get<std::string>();
    }
    for (const std::string* seen : {&read, &out})
      if (auto value = testing::readable_value(*seen, values, persons)) {
        FAIL() << "seed " << seed << ", text " << i << ": " << *value << " readable in what would be sent\n"
               << "text: " << ::testing::PrintToString(text) << "\nsent: " << ::testing::PrintToString(out);
      }
  }
  // Both outcomes must be common, or the run proves nothing.
  EXPECT_GT(refused, texts / 50) << "seed " << seed;
  EXPECT_GT(sent, texts / 5) << "seed " << seed;
}

TEST(LeakFuzz, TheOracleSeesEveryDisguise) {
  const std::vector<std::string> values = {"Jo Marsh", "123456", "Strau\u00DF"};
  const char* readable[] = {"call Jo Marsh", "JO MAR\u00ADSH", "Jo\u2060 Marsh", "code 1234\u200B56",
                            "Jo Marsh\u0327", "code \u0345123456", "STRAUSS\u0345 x", "\uFF2A\uFF4F Marsh",
                            "Jo  Marsh", "Jo\t\u200B\u3000Marsh", "jo\u200Bmarsh", "JoMarsh", "Jo\u3164Marsh",
                            "Jo-Marsh", "@Marsh, Jo", "MARSH_JO", "marsh.jo", "MarshJo", "Jo \u00B7 Marsh",
                            "J. Marsh", "J Marsh", "Jo M.", "Mrs Marsh", "dr. marsh", "Marsh: Jo", "Marsh, J.",
                            "Marsh J", "Frau Marsh", "Mevrouw Marsh", "Jo+Marsh", "Jo (Marsh)", "J-o M-a-r-s-h",
                            "Jo\u2022Marsh", "Jo|Marsh", "Jo~Marsh", "Jo\u2010Marsh", "Jo & Marsh"};
  for (const char* t : readable) EXPECT_TRUE(testing::readable_value(t, values, {"Jo Marsh"})) << t;
  // Short forms count for persons only.
  EXPECT_FALSE(testing::readable_value("J. Marsh", values));
  const char* unreadable[] = {"Jo Marshall", "[[Contact1]]", "xJo\u3164Marsh", "1234567", "Strausse", "JoMarshall",
                              "Marsh", "the Marsh trail", "j Marsh", "Jo M", "Mrs Jo", "Jo's marshes",
                              "Marsh j", "Frau Marshall", "J-o M-a-r"};
  for (const char* t : unreadable) EXPECT_FALSE(testing::readable_value(t, values, {"Jo Marsh"})) << t;
  EXPECT_EQ(testing::readable_value("ok \xFF", values), std::string("<invalid UTF-8>"));
}

}  // namespace
}  // namespace kavio::privacy
