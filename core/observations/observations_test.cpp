// The observation receiver's envelope rules on a real database, and the
// ingest socket's three sense handlers end to end: a loopback ingest server,
// the spool folders and, for observations, the program's own native server.
#include "observations/observations.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "connectors/messages/testing/spool_testing.hpp"
#include "mcp/native_sources.hpp"
#include "store/db.hpp"
#include "util/testing.hpp"
#include "http/frame.hpp"
#include "app/serve.hpp"
#include "webserver/ingest_server.hpp"
#include "webserver/test_client.hpp"

namespace kavio::observations {
namespace {

namespace fs = std::filesystem;
namespace ws = webserver;

// The smallest envelope that passes: the four required fields, with neither body nor attrs.
Json env(const std::string& source, const Json& id, const std::string& ts = "2026-07-29T10:00:00Z") {
  return Json{{"source", source}, {"source_record_id", id}, {"ts", ts}, {"kind", "reading"}};
}

// Works on its own copy. The result lacks a required field, so it serves as the sure rejection in
// the batches below.
Json drop_kind(Json e) {
  e.erase("kind");
  return e;
}

TEST(observation_receiver, EnvelopeTable) {
  struct Case {
    const char* name;
    Json envelope;
    bool ok;
  };
  // The valid envelope that the table's cases start from. set and drop take it by value, so a
  // change made for one case does not leak into the next.
  Json with = env("s", "1");
  auto set = [](Json e, const char* k, Json v) {
    e[k] = std::move(v);
    return e;
  };
  auto drop = [](Json e, const char* k) {
    e.erase(k);
    return e;
  };
  // Limits are tried on both sides, such as 64 and 65 characters for a source. The attrs case is
  // over its limit because the limit applies to the JSON text: 20000 letters plus the 8 characters
  // of {"k":""} make 20008.
  const Case cases[] = {
      {"plain", with, true},
      {"plus zero", set(with, "ts", "2026-07-29T10:00:00+00:00"), true},
      {"plus one", set(with, "ts", "2026-07-29T10:00:00+01:00"), false},
      {"no offset", set(with, "ts", "2026-07-29T10:00:00"), false},
      {"date alone", set(with, "ts", "2026-07-29"), false},
      {"source dash first", set(with, "source", "-x"), false},
      {"source dot", set(with, "source", "a.b"), false},
      {"source 64", set(with, "source", std::string(64, 'a')), true},
      {"source 65", set(with, "source", std::string(65, 'a')), false},
      {"no kind", drop(with, "kind"), false},
      {"kind number", set(with, "kind", 7), true},
      {"record id 200", set(with, "source_record_id", std::string(200, 'r')), true},
      {"record id 201", set(with, "source_record_id", std::string(201, 'r')), false},
      {"record id blank", set(with, "source_record_id", "  "), false},
      {"body 100000", set(with, "body", std::string(100000, 'b')), true},
      {"body 100001", set(with, "body", std::string(100001, 'b')), false},
      {"body object", set(with, "body", Json::object()), false},
      {"attrs array", set(with, "attrs", Json::array()), false},
      {"attrs over 20000", set(with, "attrs", Json{{"k", std::string(20000, 'a')}}), false},
      {"not an object", Json::array(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.envelope).has_value(), c.ok) << c.name;

  // One envelope that takes each conversion at once: a source to trim and lower, a boolean id, a
  // time with a fraction, a fractional kind and a numeric body.
  const auto row = *normalize(Json{{"source", " Garden-Sensor "},
                                   {"source_record_id", true},
                                   {"ts", "2026-07-29T10:00:00.75+00:00"},
                                   {"kind", 1.5},
                                   {"body", 42},
                                   {"attrs", {{"t", "\u00e9"}, {"n", 2}}}});
  EXPECT_EQ(row.source, "garden-sensor");
  EXPECT_EQ(row.source_record_id, "True");
  EXPECT_EQ(row.ts, "2026-07-29T10:00:00Z");
  EXPECT_EQ(row.kind, "1.5");
  EXPECT_EQ(row.body, "42");
  // The accented letter is escaped to plain ASCII, and t stays before n because Json keeps members
  // in the order they were added.
  EXPECT_EQ(row.attrs, "{\"t\":\"\\u00e9\",\"n\":2}");
}

class observation_receiver_db : public connectors::messages::testing::SpoolFixture {};

TEST_F(observation_receiver_db, observation_receiver_DeduplicatesCountsAndBeats) {
  auto con = open();
  // Collection is switched off for this source, so its well-formed envelope below has to be
  // rejected for consent alone.
  con.exec("INSERT INTO source_permissions (source, collect, derive, proactive) VALUES ('off', 0, 0, 0)");
  con.commit();
  Json first = env("a", "1");
  first["body"] = "first";
  // Ids 1 and 3 of source a land. The envelope without a kind and the one from the switched-off
  // source are the two rejections.
  const Json batch = Json::array({first, drop_kind(env("a", "2")), env("a", "3"), env("off", "1")});
  EXPECT_EQ(receive(con, batch, clock_), (Receipt{2, 0, 2}));
  Json again = first;
  // Same source and id with another body: it counts as a duplicate, and the stored text must still
  // be the first.
  again["body"] = "second";
  EXPECT_EQ(receive(con, again, clock_).as_dict(), (Json{{"accepted", 0}, {"duplicate", 1}, {"rejected", 0}}));
  EXPECT_EQ(*con.scalar_text("SELECT body FROM observations WHERE source_record_id = '1'"), "first");
  EXPECT_EQ(*con.scalar_int("SELECT tainted FROM observations WHERE source_record_id = '1'"), 1);
  EXPECT_TRUE(con.scalar_text("SELECT last_ok FROM heartbeats WHERE connector = 'a'"));
  // A rejected source gets no heartbeat, even though its envelope arrived.
  EXPECT_FALSE(con.scalar_text("SELECT last_ok FROM heartbeats WHERE connector = 'off'"));
  // A bare number is not a batch, so it gives zeros and not a rejection.
  EXPECT_EQ(receive(con, 42, clock_), Receipt{});
}

// ---------------------------------------------------------------- the ingest socket

struct LogCapture {
  // The server's threads append lines while the test's thread searches them, so both sides take
  // this lock.
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    http::set_log_sink_for_testing([this](const std::string& l) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(l);
    });
  }
  // The sink holds a pointer to this object, so it has to be taken out before mu and lines are
  // destroyed.
  ~LogCapture() { http::set_log_sink_for_testing({}); }
  // Compares whole lines; a line that merely contains the text does not count.
  bool has(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

// Runs a real ingest server on a loopback port for each test, with the program's own sense
// handlers behind it and spool folders inside the test's folder.
class ingest_socket : public connectors::messages::testing::SpoolFixture {
 protected:
  void SetUp() override {
    SpoolFixture::SetUp();
    mcp::native_sources::set_native_command(KAVIO_CORE);
    env_.set("QUENDO_CONFIG", cfg_path_);
    env_.set("HOME", dir_.string());
    // The spool folders must be in cfg_ before the handlers are built from it a few lines down.
    cfg_["location"] = {{"spool_dir", (dir_ / "location").string()}};
    cfg_["phone_events"] = {{"spool_dir", (dir_ / "phone").string()}};
    ws::IngestOptions o;
    o.handlers = kavio::app::sense_ingest_handlers(cfg_, db_);
    // Port 0 lets the system choose a free port; post asks the server which one it got.
    server_ = std::make_unique<ws::IngestServer>("127.0.0.1", 0, "tok", std::move(o));
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  void TearDown() override {
    // shutdown has to come before join, which otherwise waits for a serve_forever that does not
    // return.
    server_->shutdown();
    thread_.join();
    server_.reset();   // waits for the connection threads, whose databases close before the folder goes
    SpoolFixture::TearDown();
  }
  // Opens a new connection for each request. With token false the Authorization header is left
  // out, for the 401 case.
  ws::testing::Response post(const std::string& path, const std::string& body, bool token = true) {
    ws::testing::Client c(server_->port());
    std::vector<std::string> h = {"Content-Length: " + std::to_string(body.size())};
    if (token) h.push_back("Authorization: Bearer tok");
    c.send(ws::testing::request("POST", path, h, body));
    return c.read_response();
  }
  std::size_t files(const fs::path& folder) {
    std::size_t n = 0;
    // With an error code, a folder that does not exist yet gives an empty iteration and so a count
    // of 0, where the plain form would throw.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) n += e.is_regular_file() && e.path().extension() == ".json";
    return n;
  }
  kavio::util::testing::ScopedEnv env_{{"KAVIO_NATIVE_SPOOL_ROOT", std::nullopt}};
  std::unique_ptr<ws::IngestServer> server_;
  std::thread thread_;
};

TEST_F(ingest_socket, ObservationsLandThroughTheCoordinator) {
  LogCapture log;
  Json a = env(" Garden-Sensor ", "1", "2026-07-29T10:00:00+00:00");
  a["body"] = "first";
  const Json three = Json::array({a, drop_kind(env("garden-sensor", "2")), env("garden-sensor", "3")});
  // The same batch without the token. The next post finds nothing stored by it: its two valid
  // envelopes are accepted, not duplicates.
  EXPECT_EQ(post("/ingest/observations", three.dump(), false).status, 401);
  auto r = post("/ingest/observations", three.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // The exact text is checked, spaces after colons and commas included.
  EXPECT_EQ(r.body, "{\"accepted\": 2, \"duplicate\": 0, \"rejected\": 1}");
  EXPECT_TRUE(log.has("quendo ingest: observations peer=127.0.0.1 accepted=2 duplicate=0 rejected=1"));
  // The batch again with one changed body. The envelope without a kind was never stored, so it is
  // rejected again and does not become a duplicate.
  Json changed = three;
  changed[0]["body"] = "second";
  EXPECT_EQ(post("/ingest/observations", changed.dump()).body, "{\"accepted\": 0, \"duplicate\": 2, \"rejected\": 1}");
  auto con = open();
  EXPECT_EQ(*con.scalar_text("SELECT body FROM observations WHERE source_record_id = '1'"), "first");
  EXPECT_EQ(*con.scalar_text("SELECT ts FROM observations WHERE source_record_id = '1'"), "2026-07-29T10:00:00Z");
  EXPECT_TRUE(con.scalar_text("SELECT last_ok FROM heartbeats WHERE connector = 'garden-sensor'"));
  // The socket refuses a bare number with an error, although it is valid JSON; an empty list is a
  // valid batch of nothing.
  EXPECT_EQ(post("/ingest/observations", "42").body, "{\"error\": \"malformed json\"}");
  EXPECT_EQ(post("/ingest/observations", "[]").body, "{\"accepted\": 0, \"duplicate\": 0, \"rejected\": 0}");
}

TEST_F(ingest_socket, OwnTracksFixesGoToTheLocationSpoolOnly) {
  LogCapture log;
  // One hour before now, so that the fixes built on it lie in the recent past.
  const long long earlier = std::chrono::duration_cast<std::chrono::seconds>(
                                util::SystemClock().now().time_since_epoch()).count() - 3600;
  auto fix = [](long long tst, double lat) {
    return Json{{"_type", "location"}, {"tst", tst}, {"lat", lat}, {"lon", 13.4}}.dump();
  };
  // Three fixes four minutes apart, at 0, 240 and 480 seconds after the start, which make the
  // three files counted below.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(post("/ingest/owntracks", fix(earlier + i * 240, 52.5)).body, "[]");
  EXPECT_EQ(post("/ingest/owntracks", fix(earlier + 2 * 3600, 52.5)).body, "[]");   // an hour ahead
  // A latitude ends at 90 degrees, so 91 is refused as bad coordinates. The phone still gets its
  // usual empty list.
  EXPECT_EQ(post("/ingest/owntracks", fix(earlier, 91)).body, "[]");
  EXPECT_EQ(post("/ingest/owntracks", R"({"_type": "waypoint"})").body, "[]");
  EXPECT_EQ(files(dir_ / "location"), 3u);
  EXPECT_TRUE(log.has("quendo ingest: accepted peer=127.0.0.1 type='waypoint'"));
  // A refused fix says so, with its reason, in the log and the answer's
  // header; the body stays the phone's, and the source counts it.
  const auto ahead = post("/ingest/owntracks", fix(earlier + 3600 + 2 * 86400, 52.5));
  EXPECT_EQ(ahead.status, 200);
  EXPECT_EQ(ahead.body, "[]");
  EXPECT_EQ(ahead.header("X-Kavio-Refused"), "future_timestamp");
  EXPECT_TRUE(log.has("quendo ingest: refused peer=127.0.0.1 type='location' reason=future_timestamp"));
  EXPECT_FALSE(post("/ingest/owntracks", R"({"_type": "waypoint"})").header("X-Kavio-Refused"));
  EXPECT_EQ(files(dir_ / "location"), 3u);
  auto con = open();
  const auto counted = Json::parse(*con.scalar_text("SELECT value FROM sys_kv WHERE key = 'sense.refused.location'"));
  EXPECT_EQ(counted["total"], 3);   // an hour ahead, lat 91 and two days ahead
  EXPECT_EQ(counted["reasons"], (Json{{"future_timestamp", 2}, {"bad_coordinates", 1}}));
  // With collection off, a good fix is ignored and not refused: no new file, and a log line with
  // another word and reason.
  con.exec("INSERT INTO source_permissions (source, collect, derive, proactive) VALUES ('location', 0, 0, 0)");
  con.commit();
  EXPECT_EQ(post("/ingest/owntracks", fix(earlier + 60, 52.5)).body, "[]");
  EXPECT_EQ(files(dir_ / "location"), 3u);
  EXPECT_TRUE(log.has("quendo ingest: ignored peer=127.0.0.1 reason=collection_disabled"));
}

TEST_F(ingest_socket, PhoneDocumentsAreQueuedOnce) {
  LogCapture log;
  // Three events, one with a battery level of 101, which is over 100 percent and is skipped. The
  // other two make up the accepted count.
  const std::string doc = Json::array({Json{{"event", "wake"}, {"ts", "2026-07-29T07:00:00Z"}},
                                       Json{{"event", "battery_level"}, {"ts", "2026-07-29T07:01:00Z"}, {"detail", "101"}},
                                       Json{{"event", "app_open"}, {"ts", "2026-07-29T07:02:00Z"}}})
                              .dump();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(post("/ingest/phone", doc).body, "{\"accepted\": 2, \"queued\": 1}");
  // The same document again: its events are still counted as accepted, but nothing new is queued.
  EXPECT_EQ(post("/ingest/phone", doc).body, "{\"accepted\": 2, \"queued\": 0}");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("quendo: phone parser skipped invalid battery level: '101'"), std::string::npos);
  EXPECT_TRUE(log.has("quendo ingest: phone peer=127.0.0.1 accepted=2 queued=1"));
  // Two elements, neither of them an event, so the document as a whole is refused with a 400.
  auto bad = post("/ingest/phone", "[1, 2]");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\": \"no valid phone events\"}");
  EXPECT_EQ(files(dir_ / "phone"), 1u);
  // A document refused whole is counted here, with its reason; one that was
  // queued is counted by the sweep that reads it.
  EXPECT_TRUE(log.has("quendo ingest: phone peer=127.0.0.1 refused=2 reason=not_an_event"));
  auto con = open();
  const auto counted = Json::parse(*con.scalar_text("SELECT value FROM sys_kv WHERE key = 'sense.refused.phone'"));
  // Both counts come from the refused document. The skipped battery level of the queued one is not
  // among them.
  EXPECT_EQ(counted["total"], 2);
  EXPECT_EQ(counted["reasons"], (Json{{"not_an_event", 2}}));
}

}  // namespace
}  // namespace kavio::observations
