// The phone event parser's value and detail rules, and the sweep through the
// native server's own sensor_files handler, in process.
#include "connectors/phone_events/phone_events.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "connectors/ingress/sensor_spool.hpp"
#include "connectors/messages/testing/spool_testing.hpp"
#include "mcp/native/handlers.hpp"
#include "store/db.hpp"

namespace kavio::connectors::phone_events {
namespace {

namespace fs = std::filesystem;

class phone_events : public messages::testing::SpoolFixture {
 protected:
  static std::pair<std::optional<Event>, std::string> one(const Json& payload) {
    ::testing::internal::CaptureStderr();
    auto e = parse_phone_event(payload);
    return {e, ::testing::internal::GetCapturedStderr()};
  }
};

TEST_F(phone_events, ParserValueAndDetailCases) {
  const std::string ts = "2026-07-29T10:00:00+02:00";
  struct Case {
    const char* name;
    Json payload;
    std::optional<std::string> detail;   // none: skipped
    std::string line;
  } cases[] = {
      {"value true", {{"event", "wake"}, {"ts", ts}, {"value", true}}, "true", ""},
      {"detail number", {{"event", "wake"}, {"ts", ts}, {"detail", 5}}, "", ""},
      {"value number", {{"event", "wake"}, {"ts", ts}, {"value", 5}}, "5", ""},
      {"battery text 85.0", {{"event", "battery_level"}, {"ts", ts}, {"detail", "85.0"}}, "85", ""},
      {"battery value 85.0", {{"event", "battery_level"}, {"ts", ts}, {"value", 85.0}}, "85", ""},
      {"battery 85.5", {{"event", "battery_level"}, {"ts", ts}, {"detail", "85.5"}}, "85.5", ""},
      {"battery 101", {{"event", "battery_level"}, {"ts", ts}, {"detail", "101"}}, std::nullopt,
       "quendo: phone parser skipped invalid battery level: '101'\n"},
      {"battery empty", {{"event", "battery_level"}, {"ts", ts}}, std::nullopt,
       "quendo: phone parser skipped invalid battery level: ''\n"},
      {"battery detail number", {{"event", "battery_level"}, {"ts", ts}, {"detail", 80}}, std::nullopt,
       "quendo: phone parser skipped invalid battery level: ''\n"},
      {"unknown event", {{"event", "teleport"}, {"ts", ts}}, std::nullopt,
       "quendo: phone parser skipped unknown event: teleport\n"},
      {"no event", {{"ts", ts}}, std::nullopt, "quendo: phone parser skipped record with missing/invalid event: None\n"},
      {"no ts", {{"event", "wake"}}, std::nullopt, "quendo: phone parser skipped record with missing/invalid ts: None\n"},
      {"bad ts", {{"event", "wake"}, {"ts", "yesterday"}}, std::nullopt,
       "quendo: phone parser failed to parse ts: yesterday\n"},
      {"naive ts", {{"event", "wake"}, {"ts", "2026-07-29T10:00:00"}}, std::nullopt,
       "quendo: phone parser skipped naive (offset-less) ts: 2026-07-29T10:00:00\n"},
  };
  // The reason code of each refusal, in table order of the skipped cases.
  const std::vector<std::string> reasons = {"bad_battery_level", "bad_battery_level", "bad_battery_level",
                                            "unknown_event",     "missing_event",     "missing_timestamp",
                                            "bad_timestamp",     "naive_timestamp"};
  std::size_t skipped = 0;
  for (const auto& c : cases) {
    std::string reason = "unset";
    ::testing::internal::CaptureStderr();
    const bool parsed = parse_phone_event(c.payload, false, reason).has_value();
    ::testing::internal::GetCapturedStderr();
    if (!parsed) {
      ASSERT_LT(skipped, reasons.size()) << c.name;
      EXPECT_EQ(reason, reasons[skipped++]) << c.name;
    } else {
      EXPECT_EQ(reason, "") << c.name;
    }
  }
  EXPECT_EQ(skipped, reasons.size());
  for (const auto& c : cases) {
    const auto [e, line] = one(c.payload);
    EXPECT_EQ(line, c.line) << c.name;
    ASSERT_EQ(e.has_value(), c.detail.has_value()) << c.name;
    if (e) {
      EXPECT_EQ(e->detail, *c.detail) << c.name;
      EXPECT_EQ(e->ts, "2026-07-29T08:00:00Z") << c.name;
    }
  }
}

TEST_F(phone_events, BatchesAreCutAt256AndNonObjectsSkipped) {
  Json events = Json::array();
  for (int i = 0; i < 300; ++i)
    events.push_back({{"event", "app_open"}, {"ts", "2026-07-29T10:00:00Z"}, {"detail", std::to_string(i)}});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(parse_phone_events(Json{{"events", events}}).size(), 256u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quendo: phone parser truncated batch from 300 to 256 events\n");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(parse_phone_events(Json::array({1, 2})).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "quendo: phone parser skipped non-object batch member\nquendo: phone parser skipped non-object batch member\n");
}

TEST_F(phone_events, SweepLandsEachEventOnceAndMovesTheFiles) {
  const fs::path folder = dir_ / "phone";
  cfg_["phone_events"] = {{"spool_dir", folder.string()}};
  const Json doc = Json::array({Json{{"event", "wake"}, {"ts", "2026-07-29T07:00:00Z"}},
                                Json{{"event", "battery_level"}, {"ts", "2026-07-29T07:01:00Z"}, {"detail", "101"}},
                                Json{{"event", "app_open"}, {"ts", "2026-07-29T07:02:00Z"}, {"detail", "Mail"}}});
  EXPECT_TRUE(sensor_spool::enqueue(folder, doc).second);
  write(folder / "copy.json", doc.dump());
  write(folder / "nothing.json", "[1, 2]");
  write(folder / "broken.json", "[");
  auto con = open();
  const messages::NativeCall native = [](store::Db&, const Json&, const util::Clock&, const std::string&,
                                         const std::string&, const Json& args) {
    return mcp::native_server::handlers::sensor_files(args);
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(sweep_phone(con, cfg_, clock_, native), 2);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("quendo: phone parse failed for broken.json: JSONDecodeError"), std::string::npos) << err;
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM phone_events"), 2);
  EXPECT_TRUE(fs::exists(folder / "broken.json"));
  EXPECT_TRUE(fs::exists(folder / "ingested" / "copy.json"));
  EXPECT_TRUE(fs::exists(folder / "ingested" / "nothing.json"));
  EXPECT_TRUE(fs::exists(folder / ".heartbeat"));
  EXPECT_TRUE(con.scalar_text("SELECT last_ok FROM heartbeats WHERE connector = 'phone'"));
  // The refused records are kept with their place and reason, and counted.
  {
    std::ifstream in(folder / "rejected" / "copy.json.lines");
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    const Json row = Json::parse(line);
    EXPECT_EQ(row["number"], 2);
    EXPECT_EQ(row["reason"], "bad_battery_level");
    EXPECT_EQ(Json::parse(row["line"].get<std::string>())["detail"], "101");
    EXPECT_FALSE(std::getline(in, line));
  }
  std::ifstream nothing(folder / "rejected" / "nothing.json.lines");
  std::string first, second;
  ASSERT_TRUE(std::getline(nothing, first));
  ASSERT_TRUE(std::getline(nothing, second));
  EXPECT_EQ(Json::parse(first)["reason"], "not_an_event");
  EXPECT_EQ(Json::parse(second)["number"], 2);
  const auto counted = Json::parse(*con.scalar_text("SELECT value FROM sys_kv WHERE key = 'sense.refused.phone'"));
  EXPECT_EQ(counted["reasons"]["not_an_event"], 2);
  EXPECT_GE(counted["reasons"]["bad_battery_level"], 1);
  EXPECT_EQ(counted["total"], counted["reasons"]["not_an_event"].get<int>() + counted["reasons"]["bad_battery_level"].get<int>());

  // An event already stored inserts nothing but still refreshes the heartbeat.
  con.exec("UPDATE heartbeats SET last_ok = '2000-01-01T00:00:00Z' WHERE connector = 'phone'");
  con.commit();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ingest_payload(con, doc, clock_), 0);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(*con.scalar_text("SELECT last_ok FROM heartbeats WHERE connector = 'phone'"), "2026-03-01T12:00:00Z");
}

}  // namespace
}  // namespace kavio::connectors::phone_events
