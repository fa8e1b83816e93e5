// The location pipeline on a real database and spool folder; the sweep reads
// through the native server's own sensor_files handler, in process.
#include "connectors/location/location.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "connectors/messages/testing/spool_testing.hpp"
#include "mcp/native/handlers.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/process.hpp"

namespace kavio::connectors::location {
namespace {

namespace fs = std::filesystem;
using util::Instant;

Instant at(const std::string& iso) { return *util::parse_iso_utc(iso); }
long long unix_of(const std::string& iso) {
  return std::chrono::duration_cast<std::chrono::seconds>(at(iso).time_since_epoch()).count();
}

// Metres north of a latitude, as degrees.
double north(double metres) { return metres / (EARTH_RADIUS_M * M_PI / 180.0); }

messages::NativeCall in_process() {
  return [](store::Db&, const Json&, const util::Clock&, const std::string&, const std::string& tool,
            const Json& args) {
    EXPECT_EQ(tool, "sensor_files");
    return mcp::native_server::handlers::sensor_files(args);
  };
}

class location_pipeline : public messages::testing::SpoolFixture {
 protected:
  void SetUp() override {
    SpoolFixture::SetUp();
    cfg_["location"] = {{"spool_dir", (dir_ / "location").string()}};
    con_ = open();
  }
  Json fix(const std::string& iso, double lat = 52.5, double lon = 13.4) {
    return Json{{"_type", "location"}, {"tst", unix_of(iso)}, {"lat", lat}, {"lon", lon}, {"tid", "ph"}, {"t", "u"}};
  }
  long long count(const std::string& sql) { return *con_.scalar_int(sql); }
  store::Db con_;
};

TEST_F(location_pipeline, ParseOwntracksTakesLocationsAndRefusesTheRest) {
  util::FixedClock clock(at("2026-07-29T12:00:00Z"));
  const auto p = parse_owntracks(fix("2026-07-29T10:00:00Z"), clock);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ts, "2026-07-29T10:00:00Z");
  EXPECT_EQ(p->trigger, "u");
  EXPECT_EQ(p->raw.front(), '{');
  EXPECT_NE(p->raw.find("\"_type\":\"location\""), std::string::npos);
  Json transition = fix("2026-07-29T10:00:00Z");
  transition["_type"] = "transition";
  EXPECT_EQ(parse_owntracks(transition, clock)->trigger, "transition");
  struct Case {
    const char* name;
    Json payload;
    const char* reason;   // empty: dropped without being a fix
  } refused[] = {
      {"waypoint", Json{{"_type", "waypoint"}, {"tst", unix_of("2026-07-29T10:00:00Z")}, {"lat", 1}, {"lon", 1}}, ""},
      {"lat 91", fix("2026-07-29T10:00:00Z", 91), "bad_coordinates"},
      {"lon -181", fix("2026-07-29T10:00:00Z", 1, -181), "bad_coordinates"},
      {"an hour ahead", fix("2026-07-29T13:00:00Z"), "future_timestamp"},
      {"two days ahead", fix("2026-07-31T12:00:00Z"), "future_timestamp"},
      {"no tst", Json{{"_type", "location"}, {"lat", 1}, {"lon", 1}}, "missing_fields"},
      {"tst text", Json{{"_type", "location"}, {"tst", "soon"}, {"lat", 1}, {"lon", 1}}, "bad_timestamp"},
      {"year 10000", Json{{"_type", "location"}, {"tst", 253402300800.0}, {"lat", 1}, {"lon", 1}}, "bad_timestamp"},
      {"lat text", Json{{"_type", "location"}, {"tst", 1}, {"lat", "north"}, {"lon", 1}}, "bad_coordinates"},
      {"no type", Json{{"tst", 1}, {"lat", 1}, {"lon", 1}}, "malformed"},
      {"not an object", Json::array({1, 2}), "malformed"},
  };
  for (const auto& c : refused) {
    std::string reason = "unset";
    EXPECT_FALSE(parse_owntracks(c.payload, clock, reason)) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
    EXPECT_FALSE(parse_owntracks(c.payload, clock)) << c.name;
  }
  std::string none = "unset";
  EXPECT_TRUE(parse_owntracks(fix("2026-07-29T10:00:00Z"), clock, none));
  EXPECT_EQ(none, "");
  // Five minutes ahead is still the phone's own clock.
  EXPECT_TRUE(parse_owntracks(fix("2026-07-29T12:05:00Z"), clock));
}

// A spooled fix dated two days ahead is refused with its reason: counted for
// the source, its text kept in rejected/<file>.lines, the file itself done.
TEST_F(location_pipeline, ARefusedSpoolFixIsCountedAndKeptWithItsReason) {
  util::FixedClock clock(at("2026-07-29T12:00:00Z"));
  const auto [ahead, made] = enqueue_owntracks(cfg_, fix("2026-07-31T12:00:00Z"));
  ASSERT_TRUE(made);
  EXPECT_TRUE(enqueue_owntracks(cfg_, fix("2026-07-29T10:00:00Z")).second);
  EXPECT_EQ(process_location(con_, cfg_, clock, in_process()), 0);   // no visit from one ping
  EXPECT_EQ(count("SELECT COUNT(*) FROM location_pings"), 1);
  const fs::path lines = dir_ / "location" / "rejected" / (ahead.filename().string() + ".lines");
  ASSERT_TRUE(fs::exists(lines));
  std::ifstream in(lines);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  const Json row = Json::parse(line);
  EXPECT_EQ(row["number"], 1);
  EXPECT_EQ(row["reason"], "future_timestamp");
  EXPECT_EQ(Json::parse(row["line"].get<std::string>())["tst"], unix_of("2026-07-31T12:00:00Z"));
  EXPECT_FALSE(std::getline(in, line));
  EXPECT_EQ(fs::status(lines).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(ahead));
  EXPECT_TRUE(fs::exists(dir_ / "location" / "ingested" / ahead.filename()));
  const auto counted = Json::parse(*con_.scalar_text("SELECT value FROM sys_kv WHERE key = 'sense.refused.location'"));
  EXPECT_EQ(counted["total"], 1);
  EXPECT_EQ(counted["reasons"], (Json{{"future_timestamp", 1}}));
  EXPECT_EQ(counted["last_reason"], "future_timestamp");
}

TEST_F(location_pipeline, PingsToVisitsDwellDistanceAndGapEdges) {
  auto spot = [](const char* t, double dlat = 0) { return Fix{t, 52.5 + dlat, 13.4}; };
  EXPECT_TRUE(pings_to_visits({spot("2026-07-29T10:00:00Z"), spot("2026-07-29T10:04:00Z"), spot("2026-07-29T10:07:00Z")})
                  .empty());
  auto v = pings_to_visits({spot("2026-07-29T10:04:00Z"), spot("2026-07-29T10:00:00Z"), spot("2026-07-29T10:08:00Z")});
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].ts_start, "2026-07-29T10:00:00Z");
  EXPECT_EQ(v[0].ts_end, "2026-07-29T10:08:00Z");
  // 150 m joins, 151 m closes (one ping: the centroid is the first ping).
  for (auto [metres, clusters] : {std::pair{150.0 - 1e-6, 1u}, std::pair{151.0, 0u}}) {
    auto r = pings_to_visits({spot("2026-07-29T10:00:00Z"), spot("2026-07-29T10:08:00Z", north(metres))});
    EXPECT_EQ(r.size(), clusters) << metres;
  }
  // A 30-minute silence keeps the dwell, 31 splits it.
  EXPECT_EQ(pings_to_visits({spot("2026-07-29T10:00:00Z"), spot("2026-07-29T10:30:00Z")}).size(), 1u);
  EXPECT_EQ(pings_to_visits({spot("2026-07-29T10:00:00Z"), spot("2026-07-29T10:31:00Z")}).size(), 0u);
  EXPECT_NEAR(haversine_m(52.5, 13.4, 52.5 + north(1000), 13.4), 1000.0, 1e-6);
}

TEST_F(location_pipeline, SweepSegmentsPlacesAndNamesThem) {
  util::FixedClock clock(at("2026-07-29T12:00:00Z"));
  for (const char* t : {"2026-07-29T10:00:00Z", "2026-07-29T10:04:00Z", "2026-07-29T10:08:00Z"})
    EXPECT_TRUE(enqueue_owntracks(cfg_, fix(t)).second);
  EXPECT_FALSE(enqueue_owntracks(cfg_, fix("2026-07-29T10:08:00Z")).second);   // content-addressed
  // A file that does not parse stays for the next sweep; the others go on.
  write(dir_ / "location" / "broken.json", "{not json");
  EXPECT_EQ(process_location(con_, cfg_, clock, in_process()), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM location_pings"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM visits"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM places"), 1);
  EXPECT_TRUE(fs::exists(dir_ / "location" / "broken.json"));
  std::size_t ingested = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "location" / "ingested")) ingested += e.is_regular_file();
  EXPECT_EQ(ingested, 3u);
  EXPECT_EQ(*con_.scalar_text("SELECT last_ok FROM heartbeats WHERE connector = 'location'"), "2026-07-29T10:08:00Z");
  EXPECT_EQ(*con_.scalar_text("SELECT ts_end FROM visits"), "2026-07-29T10:08:00Z");

  // The dwell goes on into the next run: one stored visit grows.
  for (const char* t : {"2026-07-29T10:20:00Z", "2026-07-29T10:30:00Z"}) EXPECT_TRUE(ingest_owntracks(con_, fix(t), clock));
  EXPECT_EQ(process_location(con_, cfg_, clock, in_process()), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM visits"), 1);
  EXPECT_EQ(*con_.scalar_text("SELECT ts_end FROM visits"), "2026-07-29T10:30:00Z");
  EXPECT_EQ(count("SELECT visit_count FROM places"), 1);

  // Companion pings never segment but count for the heartbeat.
  con_.exec("INSERT INTO location_pings (ts, tid, lat, lon, \"trigger\", raw, ingested_at) "
            "VALUES ('2026-07-29T11:50:00Z', 'companion:p', 52.5, 13.4, 'companion', '', 'x')");
  con_.commit();
  EXPECT_EQ(process_location(con_, cfg_, clock, in_process()), 0);
  EXPECT_EQ(*con_.scalar_text("SELECT last_ok FROM heartbeats WHERE connector = 'location'"), "2026-07-29T11:50:00Z");

  std::ostringstream out, err;
  EXPECT_EQ(place_list(con_, out), 0);
  EXPECT_EQ(out.str(), "no places awaiting a name (need 3+ visits, unlabeled).\n");
  EXPECT_EQ(count("SELECT visit_count FROM places"), 1);
  con_.exec("UPDATE places SET visit_count = 3");
  con_.commit();
  const auto id = *con_.scalar_int("SELECT id FROM places");
  out.str("");
  place_list(con_, out);
  EXPECT_EQ(out.str(), "#" + std::to_string(id) + "  visits=3    (52.500, 13.400)  unnamed  \u2014 quendo place name " +
                           std::to_string(id) + " \"label\"\n");

  out.str("");
  EXPECT_EQ(place_name(con_, id, "Gym", clock, out, err), 0);
  EXPECT_EQ(out.str(), "place #" + std::to_string(id) + " named 'Gym' \u2014 vaulted + aliased\n");
  const auto entity = *con_.query_one("SELECT e.real_value, e.kind, e.alias FROM entities e JOIN places p ON p.entity_id = e.id");
  EXPECT_EQ(entity.get_text("real_value"), "Gym");
  EXPECT_EQ(entity.get_text("kind"), "place");
  EXPECT_EQ(entity.get_text("alias").find("Gym"), std::string::npos) << entity.get_text("alias");
  EXPECT_TRUE(pending_places(con_).empty());

  const auto entities = count("SELECT COUNT(*) FROM entities");
  out.str("");
  EXPECT_EQ(place_name(con_, 999, "Gym", clock, out, err), 1);
  EXPECT_EQ(err.str(), "no place #999\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities"), entities);
}

TEST_F(location_pipeline, VisitsFoldIntoPlacesWithin200Metres) {
  util::FixedClock clock(at("2026-07-29T12:00:00Z"));
  con_.exec("INSERT INTO places (lat, lon, first_seen, visit_count) VALUES (52.5, 13.4, 'x', 1)");
  con_.commit();
  auto dwell = [&](const char* a, const char* b, double lat) {
    ingest_owntracks(con_, fix(a, lat), clock);
    ingest_owntracks(con_, fix(b, lat), clock);
    return process_location(con_, cfg_, clock, in_process());
  };
  EXPECT_EQ(dwell("2026-07-29T10:00:00Z", "2026-07-29T10:09:00Z", 52.5 + north(199)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM places"), 1);
  EXPECT_EQ(count("SELECT visit_count FROM places"), 2);
  EXPECT_EQ(dwell("2026-07-29T10:15:00Z", "2026-07-29T10:24:00Z", 52.5 - north(201)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM places"), 2);
  const auto founded = *con_.query_one("SELECT lat, visit_count FROM places ORDER BY id DESC LIMIT 1");
  EXPECT_DOUBLE_EQ(founded.get_double("lat"), 52.5 - north(201));
  EXPECT_EQ(founded.get_int("visit_count"), 1);
}

TEST_F(location_pipeline, SwitchedOffCollectionAndDerivationStopTheirSteps) {
  util::FixedClock clock(at("2026-07-29T12:00:00Z"));
  con_.exec("INSERT INTO source_permissions (source, collect, derive, proactive) VALUES ('location', 1, 0, 0)");
  con_.commit();
  enqueue_owntracks(cfg_, fix("2026-07-29T10:00:00Z"));
  enqueue_owntracks(cfg_, fix("2026-07-29T10:09:00Z"));
  EXPECT_EQ(process_location(con_, cfg_, clock, in_process()), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM location_pings"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM visits"), 0);
  con_.exec("UPDATE source_permissions SET collect = 0 WHERE source = 'location'");
  con_.commit();
  EXPECT_FALSE(ingest_owntracks(con_, fix("2026-07-29T11:00:00Z"), clock));
  EXPECT_EQ(count("SELECT COUNT(*) FROM location_pings"), 2);
}

TEST_F(location_pipeline, AnOversizedSpoolFileIsSetAsideWhileItsNeighboursAreRead) {
  util::FixedClock clock(at("2026-07-29T12:00:00Z"));
  enqueue_owntracks(cfg_, fix("2026-07-29T10:00:00Z"));
  const fs::path big = dir_ / "location" / "big.json";
  write(big, std::string(5u << 20, ' '));
  EXPECT_EQ(ingest_owntracks_spool(con_, cfg_, clock, in_process()), 1);
  EXPECT_FALSE(fs::exists(big));
  EXPECT_EQ(fs::file_size(dir_ / "location" / "rejected" / "big.json"), 5u << 20);
  EXPECT_EQ(*con_.scalar_text("SELECT last_error FROM heartbeats WHERE connector = 'location'"),
            "sensor file over 4 MiB set aside");
}

TEST_F(location_pipeline, RunIngestSweepsTheSpoolThroughTheNativeServer) {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  std::ofstream(cfg_path_) << "timezone: UTC\nmessages:\n  spool_dir: " << root_.string()
                           << "\nlocation:\n  spool_dir: " << (dir_ / "location").string() << "\n";
  const auto now = std::chrono::floor<std::chrono::minutes>(util::SystemClock().now());
  const auto start = now - std::chrono::hours(2);
  for (int i = 0; i < 3; ++i)
    enqueue_owntracks(cfg_, fix(util::iso_utc(start + std::chrono::minutes(4 * i))));
  util::ProcessOptions opts;
  opts.env = std::map<std::string, std::string>{{"HOME", dir_.string()}, {"PATH", "/usr/bin:/bin"},
                                                {"QUENDO_DB", db_},      {"QUENDO_CONFIG", cfg_path_},
                                                {"LANG", "C.UTF-8"}};
  opts.timeout = std::chrono::seconds(120);
  auto r = util::run_process({std::string(build) + "/core/kavio-core", "run", "ingest"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.output << r.error_output;
  EXPECT_NE(r.output.find(", 1 location visit(s),"), std::string::npos) << r.output << r.error_output;
  EXPECT_EQ(count("SELECT COUNT(*) FROM location_pings"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM visits"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM places"), 1);
  EXPECT_EQ(*con_.scalar_text("SELECT last_ok FROM heartbeats WHERE connector = 'location'"),
            util::iso_utc(start + std::chrono::minutes(8)));
  std::size_t ingested = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "location" / "ingested")) ingested += e.is_regular_file();
  EXPECT_EQ(ingested, 3u);
}

}  // namespace
}  // namespace kavio::connectors::location
