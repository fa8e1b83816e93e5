// The device sweep's edge machines, sample and snapshot; the sense command;
// and the device-context job through the program and its native server.
#include "connectors/device/device.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "connectors/messages/testing/spool_testing.hpp"
#include "mcp/native/handlers.hpp"
#include "store/db.hpp"
#include "util/process.hpp"

namespace kavio::connectors::device {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Fixture shared by the tests below: a connection of its own, on top of the spool fixture that
// supplies the clock, the paths and open(). Tests that run the program open a second connection to
// look at what the child process wrote.
class device_context : public messages::testing::SpoolFixture {
 protected:
  void SetUp() override {
    SpoolFixture::SetUp();
    con_ = open();
  }
  void TearDown() override {
    // The reverse of SetUp: the connection goes before the base fixture tears down what lies under
    // it.
    con_.close();
    SpoolFixture::TearDown();
  }
  // Writes the consent row without which sweep returns 0 and writes nothing. The table test
  // deletes this row after each case, so every call there starts from no row.
  void allow() {
    con_.exec("INSERT INTO source_permissions (source, collect, derive, proactive) VALUES ('device', 1, 1, 0)");
    con_.commit();
  }
  // The clock moves 60 seconds before the sweep, so successive polls get different timestamps and
  // a test can find the latest sample by the current clock time. The probe is a lambda that
  // ignores its clock argument and hands back the given reading; the result is the sweep's edge
  // count.
  int poll(const DeviceReading& r) {
    clock_.advance({.seconds = 60});
    return sweep(con_, clock_, [r](const util::Clock&) { return r; });
  }
  // Joins the edge kinds in id order, so two edges written by one poll show their order as well;
  // no rows gives an empty string.
  std::string kinds() {
    std::string out;
    for (const auto& row : con_.query("SELECT kind FROM device_context_events ORDER BY id"))
      out += (out.empty() ? "" : ",") + row.get_text("kind");
    return out;
  }
  // Needs a snapshot to be there already: the optional from kv_get is dereferenced unchecked, so
  // call this after a poll made with consent.
  ordered_json current() { return ordered_json::parse(*store::kv_get(con_, CURRENT_KEY)); }
  // The query has to yield a row with an integer, since the result is dereferenced; COUNT(*) does
  // so even on an empty table.
  long long count(const char* sql) { return *con_.scalar_int(sql); }

  store::Db con_;
};

DeviceReading idle(double s) { return DeviceReading{std::nullopt, s, std::nullopt}; }

// Each case is a run of polls and the edge kinds they must leave. In the readings {} stands for an
// unknown field, which neither closes a state nor opens one: idle 130, unknown, idle 130 is still
// a single idle_start. The first known value writes an edge for idle or locked, but none for
// active.
TEST_F(device_context, EdgeMachinesTable) {
  struct Case {
    const char* name;
    std::vector<DeviceReading> polls;
    std::string kinds;
  } cases[] = {
      {"same app three times", {{"org.a", {}, {}}, {"org.a", {}, {}}, {"org.a", {}, {}}}, "app_foreground"},
      {"app change", {{"org.a", {}, {}}, {"org.b", {}, {}}, {"org.a", {}, {}}},
       "app_foreground,app_foreground,app_foreground"},
      {"idle 130 10 130", {idle(130), idle(10), idle(130)}, "idle_start,idle_end,idle_start"},
      {"idle 130 140", {idle(130), idle(140)}, "idle_start"},
      {"exactly the threshold", {idle(120)}, "idle_start"},
      {"active first writes nothing", {idle(10)}, ""},
      {"lock unlock", {{{}, {}, true}, {{}, {}, true}, {{}, {}, false}}, "screen_lock,screen_unlock"},
      {"a null field leaves its machine", {idle(130), {{}, {}, {}}, idle(130)}, "idle_start"},
      {"only the lock known", {idle(130), {{}, {}, true}}, "idle_start,screen_lock"},
  };
  for (const auto& c : cases) {
    // The edge machines take their state from these rows, so emptying the table puts them back to
    // the start for the next case. Samples and the snapshot are left over from earlier cases and
    // must not influence the edges.
    con_.exec("DELETE FROM device_context_events");
    con_.commit();
    allow();
    int edges = 0;
    for (const auto& r : c.polls) edges += poll(r);
    EXPECT_EQ(kinds(), c.kinds) << c.name;
    // The table was emptied at the start of the case, so the summed return values must equal its
    // row count exactly.
    EXPECT_EQ(edges, static_cast<int>(count("SELECT COUNT(*) FROM device_context_events"))) << c.name;
    con_.exec("DELETE FROM source_permissions");
    con_.commit();
  }
}

TEST_F(device_context, SnapshotSampleAndHeartbeat) {
  allow();
  // Two edges, app_foreground and idle_start: 120.0 just reaches the threshold. The unlocked
  // screen adds none, because no screen_lock came before it.
  EXPECT_EQ(poll({"org.a", 120.0, false}), 2);
  EXPECT_EQ(current()["active"], false);
  EXPECT_EQ(current()["screen_locked"], false);
  EXPECT_EQ(current()["observed_at"], util::iso_utc(clock_.now()));
  // 119.5 is just under the threshold, so the owner counts as active. The lock state is unknown in
  // this poll, and the snapshot shows null instead of keeping the false of the poll before.
  poll(idle(119.5));
  EXPECT_EQ(current()["active"], true);
  EXPECT_TRUE(current()["screen_locked"].is_null());
  EXPECT_EQ(*con_.scalar_text("SELECT detail FROM device_context_events WHERE kind = 'app_foreground'"), "org.a");

  // All unknown: no edge, nulls everywhere, the note naming the missing bindings.
  EXPECT_EQ(poll({}), 0);
  // A sample row is written even when nothing is known, with nulls for its values; it is found by
  // the time that poll just moved the clock to.
  const auto sample = con_.query_one("SELECT idle_seconds, screen_locked FROM device_samples WHERE ts = ?",
                                     {util::iso_utc(clock_.now())});
  ASSERT_TRUE(sample);
  EXPECT_TRUE(sample->is_null("idle_seconds"));
  EXPECT_TRUE(sample->is_null("screen_locked"));
  EXPECT_TRUE(current()["active"].is_null());
  const auto hb = con_.query_one("SELECT last_ok, last_error FROM heartbeats WHERE connector = 'device'");
  ASSERT_TRUE(hb);
  // An empty reading still counts as a completed poll: last_ok moves on while last_error carries
  // the note.
  EXPECT_EQ(hb->get_text("last_ok"), util::iso_utc(clock_.now()));
  EXPECT_EQ(*hb->opt_text("last_error"),
            "device probe returned no data for any field \xE2\x80\x94 this build has no device probe bindings");
  // One known field is enough to clear the note again.
  poll(idle(5));
  EXPECT_FALSE(con_.query_one("SELECT last_error FROM heartbeats WHERE connector = 'device'")->opt_text("last_error"));
  // Four polls, four samples: sampling does not depend on whether an edge was found.
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_samples"), 4);
}

// Covers both forms of missing consent, no row at all and a row with collect 0; derive 1 does not
// stand in for collect. The probe would report 500 idle seconds, enough for an edge, so empty
// tables cannot be put down to an uneventful reading.
TEST_F(device_context, WithoutConsentNothingIsProbedOrWritten) {
  bool probed = false;
  const Probe probe = [&](const util::Clock&) {
    probed = true;
    return idle(500);
  };
  EXPECT_EQ(sweep(con_, clock_, probe), 0);
  con_.exec("INSERT INTO source_permissions (source, collect, derive, proactive) VALUES ('device', 0, 1, 0)");
  con_.commit();
  EXPECT_EQ(sweep(con_, clock_, probe), 0);
  EXPECT_FALSE(probed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_samples"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM heartbeats WHERE connector = 'device'"), 0);
  EXPECT_FALSE(store::kv_get(con_, CURRENT_KEY));
}

TEST_F(device_context, ReadingValuesOfTheWrongKindAreUnknown) {
  // Infinity is put straight into the JSON value, since JSON text has no way to write it.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    ordered_json in;
    DeviceReading want;
  } cases[] = {
      {{{"foreground_app", "org.a"}, {"idle_seconds", 3}, {"screen_locked", true}}, {"org.a", 3.0, true}},
      {{{"foreground_app", 5}, {"idle_seconds", "3"}, {"screen_locked", 1}}, {}},
      {{{"idle_seconds", -1}}, {}},
      {{{"idle_seconds", inf}}, {}},
      {{{"foreground_app", ""}, {"screen_locked", nullptr}}, {}},
      {ordered_json::array({1, 2}), {}},
  };
  // Integer 3 is accepted as 3.0, while the string "3" and the number 1 for a boolean are not
  // converted. An array in place of the object gives a reading with every field unknown.
  for (const auto& c : cases) EXPECT_EQ(reading_from_json(c.in), c.want) << c.in.dump();
  EXPECT_FALSE(bindings_available());
}

TEST_F(device_context, SenseCommandTexts) {
  // Returns exit code, standard output and error text together, so each check also proves that the
  // other stream stayed empty.
  auto run = [&](const std::string& action, const std::string& source) {
    std::ostringstream out, err;
    const int rc = sense_command(con_, action, source, out, err);
    return std::make_tuple(rc, out.str(), err.str());
  };
  EXPECT_EQ(run("list", ""), std::make_tuple(0, std::string("browser: off\ndevice: off\n"), std::string()));
  EXPECT_EQ(run("enable", "device"),
            std::make_tuple(0, std::string("device: on \xE2\x80\x94 readable from the next sweep\n"), std::string()));
  EXPECT_EQ(run("list", ""), std::make_tuple(0, std::string("browser: off\ndevice: on\n"), std::string()));
  EXPECT_EQ(run("enable", "nope"),
            std::make_tuple(1, std::string(), std::string("unknown sense 'nope' \xE2\x80\x94 one of: browser, device\n")));
  // Disabling keeps derive where it was on an existing row.
  run("enable", "browser");
  EXPECT_EQ(run("disable", "browser"),
            std::make_tuple(0, std::string("browser: off \xE2\x80\x94 already-collected rows stay; new reads stop\n"),
                            std::string()));
  EXPECT_EQ(count("SELECT derive FROM source_permissions WHERE source = 'browser'"), 1);
  EXPECT_EQ(count("SELECT collect FROM source_permissions WHERE source = 'browser'"), 0);
  run("disable", "device");
  EXPECT_EQ(run("list", ""), std::make_tuple(0, std::string("browser: off\ndevice: off\n"), std::string()));
}

// Runs the built program as a separate process for every step, so nothing but the database can
// carry the edge state from one run to the next.
TEST_F(device_context, JobRunsThroughTheNativeServer) {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  // Without KAVIO_BUILD_DIR the test fails instead of being skipped.
  ASSERT_NE(build, nullptr);
  const fs::path probe = dir_ / "probe.json";
  util::ProcessOptions opts;
  opts.env = std::map<std::string, std::string>{{"HOME", dir_.string()}, {"PATH", "/usr/bin:/bin"},
                                                {"QUENDO_DB", db_},      {"QUENDO_CONFIG", cfg_path_},
                                                {"LANG", "C.UTF-8"},     {PROBE_FILE_ENV, probe.string()}};
  opts.timeout = std::chrono::seconds(120);
  const std::string core = std::string(build) + "/core/kavio-core";
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), core);
    return util::run_process(args, opts);
  };
  auto probe_idle = [&](int s) {
    std::ofstream(probe) << R"({"foreground_app": "org.example.Editor", "idle_seconds": )" << s
                         << R"(, "screen_locked": false})";
  };
  ASSERT_EQ(run({"sense", "enable", "device"}).exit_code, 0);
  std::vector<std::string> lines;
  // The application stays the same, so it gives one edge in the first run. Idle 130, 10, 130 then
  // adds idle_start, idle_end and idle_start, one per run.
  for (int s : {130, 10, 130}) {
    probe_idle(s);
    auto r = run({"run", "device-context"});
    ASSERT_EQ(r.exit_code, 0) << r.output << r.error_output;
    lines.push_back(r.output);
    if (s == 10) {
      auto c = open();
      const auto cur = ordered_json::parse(*store::kv_get(c, CURRENT_KEY));
      EXPECT_EQ(cur["active"], true);
      EXPECT_EQ(cur["screen_locked"], false);
    }
  }
  // rfind with position 0 tests for a prefix, so text after it may vary. The two edges are
  // app_foreground and idle_start.
  EXPECT_EQ(lines[0].rfind("device-context: 2 edge(s), current state refreshed", 0), 0u) << lines[0];
  auto c = open();
  std::string kinds;
  for (const auto& row : c.query("SELECT kind FROM device_context_events ORDER BY id"))
    kinds += row.get_text("kind") + ",";
  EXPECT_EQ(kinds, "app_foreground,idle_start,idle_end,idle_start,");
  EXPECT_TRUE(store::kv_get(c, "arrival.device"));

  // All null: no edge, a heartbeat note.
  std::ofstream(probe) << "{}";
  auto r = run({"run", "device-context"});
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_EQ(r.output.rfind("device-context: 0 edge(s)", 0), 0u);
  EXPECT_TRUE(c.scalar_text("SELECT last_error FROM heartbeats WHERE connector = 'device'"));

  // Switched off: no new sample.
  r = run({"sense", "disable", "device"});
  EXPECT_EQ(r.output, "device: off \xE2\x80\x94 already-collected rows stay; new reads stop\n");
  // The last idle edge is already idle_start, so a reading of 130 would add no edge even with
  // consent; the unchanged sample count is what shows that nothing was stored.
  const auto samples = *c.scalar_int("SELECT COUNT(*) FROM device_samples");
  probe_idle(130);
  ASSERT_EQ(run({"run", "device-context"}).exit_code, 0);
  EXPECT_EQ(*c.scalar_int("SELECT COUNT(*) FROM device_samples"), samples);
  EXPECT_EQ(run({"sense", "enable", "nope"}).exit_code, 1);

  // A refresh that fails marks the run incomplete; the edges stay.
  ASSERT_EQ(run({"sense", "enable", "device"}).exit_code, 0);
  // Removing this table breaks the state refresh but not the sweep. The reading of 5 seconds still
  // leaves its idle_end row, while the run reports failure through its exit code and error text.
  c.exec("DROP TABLE epistemic_states");
  c.commit();
  probe_idle(5);
  r = run({"run", "device-context"});
  EXPECT_EQ(r.exit_code, 1) << r.output << r.error_output;
  EXPECT_EQ(r.output.rfind("device-context: 1 edge(s), state refresh incomplete", 0), 0u) << r.output;
  EXPECT_NE(r.error_output.find("quendo: device-context situation failed: "), std::string::npos) << r.error_output;
  EXPECT_EQ(*c.scalar_text("SELECT kind FROM device_context_events ORDER BY id DESC LIMIT 1"), "idle_end");
}

TEST_F(device_context, PresenceReadingAnswersBothUnknownThroughMcpServe) {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  util::ProcessOptions opts;
  opts.env = std::map<std::string, std::string>{{"HOME", dir_.string()}, {"PATH", "/usr/bin:/bin"},
                                                {"QUENDO_CONFIG", cfg_path_}, {"LANG", "C.UTF-8"}};
  opts.timeout = std::chrono::seconds(60);
  opts.stdin_mode = util::StdinMode::Text;
  // One JSON message per line: initialize, the initialized notification, which has no id and gets
  // no reply, then the tool call whose answer is looked up by id 2.
  opts.stdin_text = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
               "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
               R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"presence_reading","arguments":{}}})"
               "\n";
  auto r = util::run_process({std::string(build) + "/core/kavio-core", "mcp-serve"}, opts);
  ASSERT_NE(r.output.find("\"id\":2"), std::string::npos) << r.output << r.error_output;
  std::istringstream lines(r.output);
  std::string line;
  ordered_json reply;
  while (std::getline(lines, line)) {
    // Parsing with exceptions off turns a line that is not JSON into a discarded value, which
    // is_object() then passes over.
    const auto j = ordered_json::parse(line, nullptr, false);
    if (j.is_object() && j.value("id", 0) == 2) reply = j;
  }
  ASSERT_TRUE(reply.contains("result")) << r.output;
  EXPECT_EQ(reply["result"]["structuredContent"], (ordered_json{{"screen_locked", nullptr}, {"audio_active", nullptr}}))
      << reply.dump();
}

}  // namespace
}  // namespace kavio::connectors::device
