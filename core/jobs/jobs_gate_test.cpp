// The staged jobs over the modules, intake and context layers: the module
// gate of the ingest reads, the sender classes and arrival marker of the
// message lane, and the processing window in its idle test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "jobs/runner.hpp"
#include "modules/catalog.hpp"
#include "modules/scope.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"

namespace kavio::jobs {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Gives each test its own temp directory with a database copy and a config, and points both the
// process environment and env_ at them. The tests run on the system clock, so message times are
// built relative to now through days_ago.
class JobsGate : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = store::testing::make_temp_dir("kavio-jobs-gate");
    db_ = store::testing::fresh_db_copy(dir_);
    cfg_path_ = (dir_ / "config.yaml").string();
    // Both ends of the window are equal, which leaves no quiet time in the day. Otherwise a run at
    // the wrong wall-clock hour could rest its model stages.
    std::ofstream(cfg_path_) << "timezone: UTC\nquiet_hours: ['07:00', '07:00']\n";
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("QUENDO_CONFIG", cfg_path_.c_str(), 1);
    ::setenv("QUENDO_DB", db_.c_str(), 1);
    env_.db_path = db_;
  }
  void TearDown() override {
    ::unsetenv("QUENDO_CONFIG");
    ::unsetenv("QUENDO_DB");
    std::filesystem::remove_all(dir_);
  }
  store::Db open() { return store::Db::open(db_); }
  std::string days_ago(int n) {
    return util::iso_utc(util::SystemClock().now() - std::chrono::hours(24 * n));
  }
  // Adds one mail row and leaves the commit to the caller, so several rows land together. n_ keeps
  // source_record_id distinct from call to call, and without unsub the unsubscribe address is
  // null.
  void mail(store::Db& con, const std::string& sender, const std::string& ts, bool unsub, int processed = 1) {
    con.exec("INSERT INTO messages (source, source_record_id, sender_raw, ts, unsubscribe_http, processed)"
             " VALUES ('mail', ?1, ?2, ?3, ?4, ?5)",
             {std::to_string(++n_), sender, ts, unsub ? store::Param("https://x.example/u") : store::Param(nullptr),
              processed});
  }
  int n_ = 0;
  std::filesystem::path dir_;
  std::string db_, cfg_path_;
  RunEnv env_;
  util::SystemClock system_clock_;
};

TEST_F(JobsGate, IngestSkipsASourceNoModuleReads) {
  util::SystemClock clock;
  {
    auto con = open();
    // Turning mail off for each enabled module leaves the source without a reader, which is the
    // state that closes the gate.
    for (const auto& id : modules::enabled_ids(con)) modules::scope::set_source(con, clock, id, "mail", false);
  }
  // Two runs tell counting from adding: the receipt must end as one row with count 2, not as two
  // rows.
  for (int run = 0; run < 2; ++run) {
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(run_command("ingest", false, env_), 0);
    const std::string out = GetCapturedStdout(), err = GetCapturedStderr();
    EXPECT_NE(err.find("quendo: mail not read: no module reads it\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("calendar not read"), std::string::npos);
    EXPECT_NE(out.find(", 0 mailed,"), std::string::npos);
    // A closed gate is no skip, and every stage is built.
    EXPECT_EQ(out.find("not built"), std::string::npos) << out;
  }
  auto con = open();
  auto rows = con.query("SELECT module, count FROM module_receipts WHERE kind = 'source_skipped'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].is_null("module"));
  EXPECT_EQ(rows[0].get_int("count"), 2);
}

TEST_F(JobsGate, MessagesClassifiesSendersAndMarksArrival) {
  {
    auto con = open();
    // One sender on four different days, each time with an unsubscribe address: that yields the
    // reasons unsub_endpoint and recurs_4d and a confidence of 0.7. The other two senders write
    // once and offer no such address.
    for (int d = 1; d <= 4; ++d) mail(con, "news@shop.example", days_ago(d), true);
    mail(con, "noreply-billing@bank.example", days_ago(1), false);
    mail(con, "anna@home.example", days_ago(1), false);
    con.commit();
    con.exec("INSERT INTO mail_sender_class (sender, class, reasons, confidence, computed_at, user_confirmed, owner_class)"
             " VALUES ('anna@home.example', 'broadcast', 'owner', 1.0, '2026-01-01T00:00:00Z', 1, 'correspondence')");
    con.commit();
  }
  MessagesLane lane = built_messages_lane(config::load_config(), system_clock_);
  // Only the spool stage is replaced. It reports one item, so the lane has work in hand although
  // the mails above are stored as processed.
  lane.spool = [](store::Db&) -> long long { return 1; };
  env_.messages = lane;
  CaptureStdout();
  CaptureStderr();
  EXPECT_EQ(run_command("messages", false, env_), 0);
  const std::string out = GetCapturedStdout();
  GetCapturedStderr();
  EXPECT_EQ(out.find("classify"), std::string::npos) << out;   // built now

  auto con = open();
  auto news = con.query_one("SELECT class, reasons, confidence FROM mail_sender_class WHERE sender = 'news@shop.example'");
  ASSERT_TRUE(news);
  EXPECT_EQ(news->get_text("class"), "broadcast");
  EXPECT_EQ(news->get_text("reasons"), "unsub_endpoint,recurs_4d");
  EXPECT_DOUBLE_EQ(news->get_double("confidence"), 0.7);
  EXPECT_EQ(con.scalar_text("SELECT class FROM mail_sender_class WHERE sender = 'noreply-billing@bank.example'"),
            "triggered");
  EXPECT_EQ(con.scalar_text("SELECT owner_class FROM mail_sender_class WHERE sender = 'anna@home.example'"),
            "correspondence");
  // The row began with class broadcast and owner_class correspondence. After the run class follows
  // the owner's value.
  EXPECT_EQ(con.scalar_text("SELECT class FROM mail_sender_class WHERE sender = 'anna@home.example'"), "correspondence");
  auto marker = store::kv_get(con, "arrival.messages");
  ASSERT_TRUE(marker);
  EXPECT_TRUE(util::parse_iso_utc(*marker));
}

TEST_F(JobsGate, AnOldUnprocessedMessageKeepsTheLaneIdle) {
  {
    auto con = open();
    // Ten days back falls outside the processing window and one day back falls inside it, so only
    // the second message can wake the lane.
    mail(con, "old@x.example", days_ago(10), false, /*processed=*/0);
    con.commit();
  }
  env_.messages = built_messages_lane(config::load_config(), system_clock_);
  CaptureStdout();
  EXPECT_EQ(run_command("messages", false, env_), 0);
  // rfind with position 0 matches only at the start of the text, so this is a prefix test.
  EXPECT_EQ(GetCapturedStdout().rfind("messages: idle", 0), 0u);
  auto con = open();
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM mail_sender_class"), 0);
  EXPECT_FALSE(store::kv_get(con, "arrival.messages"));

  mail(con, "new@x.example", days_ago(1), false, /*processed=*/0);
  con.commit();
  CaptureStdout();
  EXPECT_EQ(run_command("messages", false, env_), 0);
  EXPECT_EQ(GetCapturedStdout().rfind("messages: 0 spooled-in", 0), 0u);
  // Two rows: once the new message wakes the lane, the old message's sender is classified as well.
  // The window decides whether the lane runs, not which senders it classifies.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM mail_sender_class"), 2);
}

}  // namespace
}  // namespace kavio::jobs
