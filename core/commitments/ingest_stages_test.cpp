// The commitment stages inside a real `run ingest` pass.
#include <sstream>

#include "commitments/commands.hpp"
#include "commitments/commitments_testing.hpp"
#include "commitments/obligations.hpp"
#include "jobs/ingest_job.hpp"

namespace kavio::commitments {
namespace {

using nlohmann::ordered_json;
using testing::at;
using testing::CommitmentsTest;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

class IngestStages : public CommitmentsTest {
 protected:
  const ordered_json cfg{{"timezone", "Europe/London"}, {"quiet_hours", ordered_json::array({"07:00", "07:00"})}};
  std::string run() {
    const auto stages = jobs::ingest_stages(cfg, clock);
    CaptureStdout();
    CaptureStderr();
    jobs::run_ingest_job(con, stages, [](const jobs::StagedOutcome&) {});
    GetCapturedStdout();
    return GetCapturedStderr();
  }
  std::int64_t count(const char* sql) { return *con.scalar_int(sql); }
};

TEST_F(IngestStages, DeadlineCrossesOnceAndLedgerSweeps) {
  std::ostringstream out, err;
  clock = util::FixedClock(at("2026-03-20T09:00:00Z"));
  ASSERT_EQ(commands::promise_add(con, cfg, clock, "return the drill", "Sam", "2026-03-29", out, err), 0);
  const auto unconfirmed = candidate("water plants", "[]", "message", 0.6, 0, "x", "2026-03-25T10:00:00Z", "explicit_date");
  obligations::sync_from_promises(con, clock);

  clock = util::FixedClock(at("2026-03-29T23:00:00Z"));
  const std::string errors = run();
  EXPECT_EQ(errors.find("obligation-deadlines' failed"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("ledger' failed"), std::string::npos) << errors;
  EXPECT_EQ(count("SELECT COUNT(*) FROM obligation_deadline_crossings"), 1);
  EXPECT_EQ(*con.scalar_text("SELECT tau FROM obligation_deadline_crossings"), "2026-03-29T23:00:00Z");
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_changes WHERE reason = 'obligation_deadline_crossed'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM unresolved WHERE kind = 'tomorrow_unwritten' AND key = 'tomorrow:2026-03-31' "
                  "AND resolved_at IS NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM unresolved WHERE kind = 'decay' AND key = 'promise:1'"), 1);

  run();
  EXPECT_EQ(count("SELECT COUNT(*) FROM obligation_deadline_crossings"), 1);

  // The promise is moved; the graph stage brings its obligation in step before the deadlines stage.
  con.exec("UPDATE promises SET due_by = '2026-04-01T10:00:00Z' WHERE id = 1");
  con.commit();
  clock = util::FixedClock(at("2026-04-01T10:00:00Z"));
  run();
  EXPECT_EQ(count("SELECT COUNT(*) FROM obligation_deadline_crossings"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM obligation_deadline_crossings WHERE obligation_id != 1"), 0);
  (void)unconfirmed;
}

}  // namespace
}  // namespace kavio::commitments
