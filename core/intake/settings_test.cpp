#include "intake/settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "intake/decisions.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"

using kavio::intake::IntakeSettings;
using kavio::intake::read_intake_settings;
using nlohmann::ordered_json;

namespace {

const ordered_json ABSENT = ordered_json::value_t::discarded;

ordered_json field(const IntakeSettings& s, const std::string& key) {
  if (key == "fresh_days") return s.fresh_days;
  if (key == "digest_from") return s.digest_from;
  if (key == "default_event_minutes") return s.default_event_minutes;
  if (key == "local_model") return s.local_model;
  if (key == "model") return s.model_named;
  ADD_FAILURE() << "no field for " << key;
  return nullptr;
}

// Every form of each key as the passes read it where it was used: the
// fresh window from any number, the digest floor and the local seat's name
// only as text, the event length only as a whole number above zero, the
// cloud model named by any truthy value.
TEST(IntakeSettings, EveryFormOfEveryKeyReadsAsThePassesReadIt) {
  struct Form {
    const char* section;
    const char* key;
    ordered_json given;
    const char* field;
    ordered_json read;
  };
  const std::vector<Form> forms = {
      {"messages", "fresh_days", ABSENT, "fresh_days", 7.0},
      {"messages", "fresh_days", 7, "fresh_days", 7.0},
      {"messages", "fresh_days", 2.5, "fresh_days", 2.5},
      {"messages", "fresh_days", 0, "fresh_days", 0.0},
      {"messages", "fresh_days", -1, "fresh_days", -1.0},
      {"messages", "fresh_days", "3", "fresh_days", 7.0},
      {"messages", "fresh_days", true, "fresh_days", 7.0},
      {"messages", "fresh_days", nullptr, "fresh_days", 7.0},
      {"messages", "digest_from", ABSENT, "digest_from", ""},
      {"messages", "digest_from", "2026-02-01T00:00:00Z", "digest_from", "2026-02-01T00:00:00Z"},
      {"messages", "digest_from", " x ", "digest_from", " x "},
      {"messages", "digest_from", 20260201, "digest_from", ""},
      {"actions", "default_event_minutes", ABSENT, "default_event_minutes", 60},
      {"actions", "default_event_minutes", 60, "default_event_minutes", 60},
      {"actions", "default_event_minutes", 90, "default_event_minutes", 90},
      {"actions", "default_event_minutes", 1, "default_event_minutes", 1},
      {"actions", "default_event_minutes", 0, "default_event_minutes", 60},
      {"actions", "default_event_minutes", -30, "default_event_minutes", 60},
      {"actions", "default_event_minutes", 45.0, "default_event_minutes", 60},
      {"actions", "default_event_minutes", "45", "default_event_minutes", 60},
      {"local_model", "name", ABSENT, "local_model", ""},
      {"local_model", "name", "qwen3.5:2b-q4_K_M", "local_model", "qwen3.5:2b-q4_K_M"},
      {"local_model", "name", "", "local_model", ""},
      {"local_model", "name", 1, "local_model", ""},
      {"local_model", "name", true, "local_model", ""},
      {"model", "name", ABSENT, "model", false},
      {"model", "name", "claude-sonnet-5", "model", true},
      {"model", "name", "", "model", false},
      {"model", "name", 1, "model", true},
      {"model", "name", 0, "model", false},
      {"model", "name", false, "model", false},
      {"model", "name", nullptr, "model", false},
      {"model", "name", ordered_json::array(), "model", false},
      {"model", "name", {"x"}, "model", true},
  };
  for (const auto& f : forms) {
    ordered_json cfg{{f.section, ordered_json::object()}};
    if (!f.given.is_discarded()) cfg[f.section][f.key] = f.given;
    EXPECT_EQ(field(read_intake_settings(cfg), f.field), f.read)
        << f.section << "." << f.key << " given " << (f.given.is_discarded() ? "nothing" : f.given.dump());
  }
}

TEST(IntakeSettings, ASectionThatIsNoMappingReadsAsTheDefaults) {
  const IntakeSettings defaults;
  for (const ordered_json& cfg :
       {ordered_json(nullptr), ordered_json::array(),
        ordered_json{{"messages", "x"}, {"actions", 5}, {"local_model", "qwen"}, {"model", "claude"}},
        ordered_json{{"fresh_days", 1}, {"digest_from", "2026"}, {"default_event_minutes", 30}, {"name", "m"}}}) {
    const auto s = read_intake_settings(cfg);
    for (const char* key : {"fresh_days", "digest_from", "default_event_minutes", "local_model", "model"})
      EXPECT_EQ(field(s, key), field(defaults, key)) << cfg.dump() << " " << key;
  }
}

// A message older than the fresh window is historical; the window is the
// setting's days, fractions included.
TEST(IntakeSettings, TheFreshWindowDecidesWhatIsHistorical) {
  auto con = kavio::store::Db::open(":memory:");
  con.exec("CREATE TABLE m (ts TEXT)");
  const kavio::util::FixedClock clock(kavio::util::parse_iso_utc("2026-03-10T12:00:00Z").value());
  auto historical = [&](const std::string& ts, const ordered_json& cfg) {
    con.exec("DELETE FROM m");
    con.exec("INSERT INTO m (ts) VALUES (?)", {ts});
    const auto row = con.query_one("SELECT ts FROM m");
    return kavio::intake::decisions::is_historical(*row, read_intake_settings(cfg), clock);
  };
  EXPECT_FALSE(historical("2026-03-04T12:00:00Z", ordered_json::object()));   // six days: fresh by default
  EXPECT_TRUE(historical("2026-03-02T12:00:00Z", ordered_json::object()));
  EXPECT_TRUE(historical("2026-03-09T00:00:00Z", {{"messages", {{"fresh_days", 1}}}}));
  EXPECT_FALSE(historical("2026-03-09T00:00:00Z", {{"messages", {{"fresh_days", 1.5}}}}));
  // A text reads as the default: four days old stays fresh.
  EXPECT_FALSE(historical("2026-03-06T12:00:00Z", {{"messages", {{"fresh_days", "1"}}}}));
  EXPECT_FALSE(historical("not a time", ordered_json::object()));
}

// config.yaml's documented sections, as the built-in defaults hold them.
TEST(IntakeSettings, TheShippedDefaultsReadWhole) {
  const auto s = read_intake_settings(kavio::config::DEFAULTS());
  EXPECT_EQ(s.fresh_days, 7.0);
  EXPECT_EQ(s.digest_from, "");
  EXPECT_EQ(s.default_event_minutes, 60);
  EXPECT_EQ(s.local_model, "qwen3.5:2b-q4_K_M");
  EXPECT_TRUE(s.model_named);
}

}  // namespace
