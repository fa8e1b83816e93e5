#include "responsibility/settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config.hpp"

using kavio::responsibility::BackgroundSettings;
using kavio::responsibility::read_background_settings;
using nlohmann::ordered_json;

namespace {

const ordered_json ABSENT = ordered_json::value_t::discarded;

// Every form of each background key as the case jobs read it where it was
// used: a whole number only as a whole number, the switch only when exactly
// true, anything else the default.
TEST(BackgroundSettings, EveryFormOfEveryKeyReadsAsTheCaseJobsReadIt) {
  const auto field = [](const BackgroundSettings& b, const std::string& key) -> ordered_json {
    if (key == "revisit_base_minutes") return b.revisit_base_minutes;
    if (key == "revisit_max_minutes") return b.revisit_max_minutes;
    if (key == "max_revisits") return b.max_revisits;
    if (key == "ordered_jobs") return b.ordered_jobs;
    if (key == "min_wake_minutes") return b.min_wake_minutes;
    if (key == "max_wait_days") return b.max_wait_days;
    ADD_FAILURE() << key;
    return nullptr;
  };
  struct Form {
    const char* key;
    ordered_json given, read;
  };
  const std::vector<Form> forms = {
      {"revisit_base_minutes", ABSENT, 15},   {"revisit_base_minutes", 30, 30},
      {"revisit_base_minutes", 0, 0},         {"revisit_base_minutes", -5, -5},
      {"revisit_base_minutes", 30.5, 15},     {"revisit_base_minutes", "30", 15},
      {"revisit_base_minutes", true, 15},     {"revisit_base_minutes", nullptr, 15},
      {"revisit_max_minutes", ABSENT, 1440},  {"revisit_max_minutes", 100, 100},
      {"revisit_max_minutes", 100.0, 1440},   {"revisit_max_minutes", false, 1440},
      {"max_revisits", ABSENT, 6},            {"max_revisits", 2, 2},
      {"max_revisits", 0, 0},                 {"max_revisits", "2", 6},
      {"ordered_jobs", ABSENT, false},        {"ordered_jobs", true, true},
      {"ordered_jobs", false, false},         {"ordered_jobs", "true", false},
      {"ordered_jobs", "yes", false},         {"ordered_jobs", 1, false},
      {"min_wake_minutes", ABSENT, 5},        {"min_wake_minutes", 10, 10},
      {"min_wake_minutes", ordered_json::array(), 5},
      {"max_wait_days", ABSENT, 7},           {"max_wait_days", 2, 2},
      {"max_wait_days", 2.5, 7},              {"max_wait_days", ordered_json::object(), 7},
  };
  for (const auto& f : forms) {
    ordered_json cfg{{"background", ordered_json::object()}};
    if (!f.given.is_discarded()) cfg["background"][f.key] = f.given;
    EXPECT_EQ(field(read_background_settings(cfg), f.key), f.read)
        << f.key << " given " << (f.given.is_discarded() ? "nothing" : f.given.dump());
  }
}

TEST(BackgroundSettings, AConfigurationWithoutABackgroundMappingReadsTheDefaults) {
  for (const ordered_json& cfg : {ordered_json(nullptr), ordered_json::object(), ordered_json::array(),
                                  ordered_json{{"background", "on"}}, ordered_json{{"background", {1, 2}}}}) {
    const auto b = read_background_settings(cfg);
    EXPECT_EQ(b.revisit_base_minutes, 15) << cfg.dump();
    EXPECT_EQ(b.revisit_max_minutes, 1440) << cfg.dump();
    EXPECT_EQ(b.max_revisits, 6) << cfg.dump();
    EXPECT_FALSE(b.ordered_jobs) << cfg.dump();
    EXPECT_EQ(b.min_wake_minutes, 5) << cfg.dump();
    EXPECT_EQ(b.max_wait_days, 7) << cfg.dump();
  }
}

TEST(BackgroundSettings, TheShippedDefaultsReadWhole) {
  const auto b = read_background_settings(kavio::config::DEFAULTS());
  EXPECT_EQ(b.revisit_base_minutes, 15);
  EXPECT_EQ(b.revisit_max_minutes, 1440);
  EXPECT_EQ(b.max_revisits, 6);
  EXPECT_FALSE(b.ordered_jobs);
  EXPECT_EQ(b.min_wake_minutes, 5);
  EXPECT_EQ(b.max_wait_days, 7);
}

}  // namespace
