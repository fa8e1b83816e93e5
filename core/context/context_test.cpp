/*
 * Checks the heartbeat table, the arrival markers and the connector labels against a temporary
 * database and a fixed clock. The fixture gives each database test its own copy, so rows written
 * by one test can't reach another. Inside a test the steps build on each other: later expectations
 * depend on rows that earlier calls left behind. The label test needs no database, but it does
 * depend on the process-wide record of ids already logged.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "context/arrival.hpp"
#include "context/heartbeats.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/errors.hpp"

namespace kavio::context {
namespace {

// Dereferences the parse result unchecked, so pass only literals that parse.
util::Instant at(const char* t) { return *util::parse_iso_utc(t); }

class Context : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = store::testing::make_temp_dir("kavio-context");
    con = store::Db::open(store::testing::fresh_db_copy(dir_));
  }
  void TearDown() override {
    // Closed before the directory goes, so the database isn't open while its files are deleted.
    con.close();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  store::Db con;
  // Expected times for success and mark equal this instant, because both take their time from the
  // clock they are given.
  util::FixedClock clock{at("2026-03-01T12:00:00Z")};
};

TEST_F(Context, HeartbeatForms) {
  namespace hb = heartbeats;
  hb::failure(con, "health", "no export");
  auto r = hb::get(con, "health");
  EXPECT_EQ(r->last_ok, "1970-01-01T00:00:00Z");
  EXPECT_EQ(r->last_error, "no export");
  hb::success(con, clock, "health");
  r = hb::get(con, "health");
  EXPECT_EQ(r->last_ok, "2026-03-01T12:00:00Z");
  EXPECT_FALSE(r->last_error);
  hb::failure(con, "health", "later");
  EXPECT_EQ(hb::get(con, "health")->last_ok, "2026-03-01T12:00:00Z");
  EXPECT_EQ(hb::get(con, "health")->last_error, "later");

  hb::failure(con, "spool", "marker", /*empty_first_ok=*/true);
  EXPECT_EQ(hb::get(con, "spool")->last_ok, "");
  // An empty last_ok is stale before any time is parsed.
  EXPECT_TRUE(hb::stale(hb::get(con, "spool"), clock));

  hb::run(con, "companion", "2026-03-01T11:00:00Z", std::string("partial"));
  hb::touch(con, "companion", "2026-03-01T11:30:00Z");
  EXPECT_EQ(hb::get(con, "companion")->last_ok, "2026-03-01T11:30:00Z");
  EXPECT_EQ(hb::get(con, "companion")->last_error, "partial");   // a touch keeps the note
  hb::run(con, "companion", "2026-03-01T11:40:00Z", std::nullopt);
  EXPECT_FALSE(hb::get(con, "companion")->last_error);

  hb::reset(con, "health");
  EXPECT_FALSE(hb::get(con, "health"));
  EXPECT_TRUE(hb::stale(hb::get(con, "health"), clock));
  con.commit();
  // health was reset above, which leaves companion and spool, in name order.
  ASSERT_EQ(hb::all(con).size(), 2u);
  EXPECT_EQ(hb::all(con)[0].connector, "companion");
}

TEST_F(Context, StaleRule) {
  // With the clock at noon UTC, a last_ok exactly 24 hours old still passes and one second older
  // is stale. The last case carries an offset: 12:00 at +02:00 is 10:00 UTC, two hours old.
  const std::vector<std::pair<std::string, bool>> cases = {{"2026-03-01T11:59:00Z", false},
                                                           {"2026-02-28T12:00:00Z", false},
                                                           {"2026-02-28T11:59:59Z", true},
                                                           {"not a time", true},
                                                           {"2026-03-01T12:00:00+02:00", false}};
  for (const auto& [ok, stale] : cases)
    EXPECT_EQ(heartbeats::stale(heartbeats::Heartbeat{"x", ok, std::nullopt}, clock), stale) << ok;
}

TEST_F(Context, MarkRefusesUnknownSourceAndWritesNothing) {
  try {
    arrival::mark(con, clock, "mail");
    FAIL() << "mail is no arrival source";
  } catch (const util::ValueError& e) {
    EXPECT_STREQ(e.what(), "unknown arrival source 'mail'; one of ('messages', 'calendar', 'device', 'feedback')");
  }
  // The refusal must come before any write. The pattern matches the arrival_state keys as well as
  // the markers.
  EXPECT_FALSE(con.scalar_int("SELECT 1 FROM sys_kv WHERE key LIKE 'arrival%'"));
  arrival::mark(con, clock, "messages");
  // No transaction stays open after mark, unlike the heartbeat writers, which leave the commit to
  // their caller.
  EXPECT_FALSE(con.in_transaction());
  EXPECT_EQ(store::kv_get(con, "arrival.messages"), "2026-03-01T12:00:00Z");
}

TEST_F(Context, MarkIfChangedProbeAnswers) {
  using Probe = arrival::Probe;
  std::optional<std::string> seen;
  // First observation seeds the state without a marker.
  EXPECT_FALSE(arrival::mark_if_changed(con, clock, "calendar", [&](const auto& s) {
    seen = s;
    return std::make_pair(false, std::string("v1"));
  }));
  // The probe is handed the stored state, and at the first observation there is none.
  EXPECT_FALSE(seen);
  EXPECT_EQ(store::kv_get(con, "arrival_state.calendar"), "v1");
  EXPECT_FALSE(store::kv_get(con, "arrival.calendar"));

  struct Case {
    bool arrived;
    std::string state;
    std::optional<std::string> marker, stored;
  };
  // The cases run in order on one database. The second moves the state from v1 to v2; the third
  // reports an arrival with v2 unchanged, so only the marker is new. Reordering them changes what
  // each one should find.
  const std::vector<Case> cases = {
      {false, "v1", std::nullopt, "v1"},                        // nothing: no write
      {false, "v2", std::nullopt, "v2"},                        // state only
      {true, "v2", std::string("2026-03-01T12:00:00Z"), "v2"},   // marker only
  };
  for (const auto& c : cases) {
    const Probe p = [&](const std::optional<std::string>&) { return std::make_pair(c.arrived, c.state); };
    EXPECT_EQ(arrival::mark_if_changed(con, clock, "calendar", p), c.arrived);
    EXPECT_FALSE(con.in_transaction());
    EXPECT_EQ(store::kv_get(con, "arrival.calendar"), c.marker);
    EXPECT_EQ(store::kv_get(con, "arrival_state.calendar"), c.stored);
  }
}

TEST(ConnectorLabels, OwnerWordsForEveryConnectorAndOneFallback) {
  const std::pair<const char*, const char*> cases[] = {
      {"mail", "Mail"},
      {"whatsapp", "WhatsApp"},
      {"mcp:native-whatsapp", "WhatsApp tools"},
      {"device", "Computer activity"},
      {"phone", "Phone"},
      {"mcp:native-nothing", heartbeats::UNLABELLED},
      {"mcp:stub", heartbeats::UNLABELLED},
      {"", heartbeats::UNLABELLED},
  };
  for (const auto& [id, words] : cases) EXPECT_EQ(heartbeats::label(id), words) << id;
  // The missing label is logged once, however often it is asked for.
  ::testing::internal::CaptureStderr();
  // This id must be one that no earlier call in the process has asked for; otherwise its line is
  // already spent and the captured log is empty.
  heartbeats::label("never_seen_connector");
  heartbeats::label("never_seen_connector");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "kavio: no owner-facing label for connector never_seen_connector\n");
}

}  // namespace
}  // namespace kavio::context
