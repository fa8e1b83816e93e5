#include "state_views/arrival_progress.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/wiring.hpp"
#include "engagement/engagement.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/testing.hpp"

namespace kavio::state_views::arrival_progress {
namespace {

using Json = nlohmann::ordered_json;

class ArrivalProgress : public ::testing::Test {
 protected:
  void SetUp() override {
    kavio::app::wiring::thread_care();   // as the program does at start; the thread count reads through it
    con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
  }
  void message(const std::string& ts, bool processed, const std::string& source = "imessage") {
    con.exec("INSERT INTO messages(source, source_record_id, chat_id, ts, body, is_from_me, processed)"
             " VALUES (?, ?, 'chat-1', ?, 'x', 0, ?)",
             {source, "r" + std::to_string(++seq), ts, processed});
    con.commit();
  }
  void last_ok(const std::string& job, const std::string& at) {
    store::kv_set(con, "job.last_ok." + job, at);
    con.commit();
  }
  kavio::util::testing::TempDir dir;
  store::Db con;
  Json cfg = Json{{"timezone", "Europe/London"}};
  util::FixedClock clock{*util::parse_iso_utc("2026-03-18T10:00:00Z")};
  int seq = 0;
};

TEST_F(ArrivalProgress, PendingWorkReadsAsProgressUntilFiveMinutesPassWithoutOne) {
  message("2026-03-18T09:00:00Z", false);
  message("2026-03-18T08:00:00Z", true);
  message("2026-02-01T08:00:00Z", true);   // imported, before the lookback
  last_ok("messages", "2026-03-18T09:56:00Z");
  Json p = snapshot(con, cfg, clock);
  EXPECT_EQ(p["state"], "interpreting");
  EXPECT_EQ(p["headline"], "Making sense of your recent history");
  EXPECT_EQ(p["imported"], 3);
  EXPECT_EQ(p["recent"], 2);
  EXPECT_EQ(p["processed"], 1);
  EXPECT_EQ(p["pending"], 1);
  EXPECT_EQ(p["lookback_hours"], 72);
  EXPECT_EQ(p["last_progress"], "2026-03-18T09:56:00Z");
  ASSERT_FALSE(p["sources"].empty());
  EXPECT_EQ(p["sources"][0]["id"], "imessage");
  EXPECT_EQ(p["threads"], 0);
  Json a = activity(con, cfg, clock, Json::array());
  EXPECT_EQ(a["state"], "queued");
  EXPECT_EQ(a["label"], "Waiting to read your sources");
  EXPECT_EQ(a["last_check_label"], "09:56");

  last_ok("messages", "2026-03-18T09:54:00Z");
  p = snapshot(con, cfg, clock);
  EXPECT_EQ(p["state"], "blocked");
  EXPECT_EQ(p["headline"], "Processing needs attention");
  a = activity(con, cfg, clock);
  EXPECT_EQ(a["state"], "blocked");
  EXPECT_EQ(a["label"], "Waiting without recent progress");
  EXPECT_EQ(a["detail"], "No successful check or model response for 6 min.");
  // With no live work, the work line carries this reply's own status.
  EXPECT_EQ(a["agenda"], Json::parse(R"({"state": "blocked", "label": "Waiting without recent progress",
      "active": [], "detail": "No successful check or model response for 6 min."})"));
  EXPECT_EQ(a["request_elapsed_seconds"], nullptr);
  EXPECT_EQ(a["estimate_seconds"], nullptr);

  // A running request speaks first.
  a = activity(con, cfg, clock, Json::array({Json{{"purpose", "local"}, {"elapsed_seconds", 3}},
                                             Json{{"purpose", "message-extract"}, {"elapsed_seconds", 75}}}));
  EXPECT_EQ(a["state"], "reading");
  EXPECT_EQ(a["detail"], "Current request: 75s elapsed. No finish estimate yet.");
  EXPECT_EQ(a["agenda"]["state"], "working");
  EXPECT_EQ(a["agenda"]["label"], "message-extract");   // the longest-running request
  EXPECT_EQ(a["request_elapsed_seconds"], 75);
}

TEST_F(ArrivalProgress, CloudWithoutConsentAsksForItAndDeriveOffHoldsNothingPending) {
  message("2026-03-18T09:00:00Z", false);
  const Json cloud = {{"timezone", "UTC"}, {"inference", {{"mode", "cloud_trial"}}}};
  Json p = snapshot(con, cloud, clock);
  EXPECT_EQ(p["state"], "consent");
  EXPECT_EQ(p["headline"], "Connect Kavio cloud to make sense of your sources");
  Json a = activity(con, cloud, clock, Json::array());
  EXPECT_EQ(a["state"], "blocked");
  EXPECT_EQ(a["label"], "Cloud permission needed");

  con.exec("INSERT INTO source_permissions (source, collect, derive, proactive) VALUES ('imessage', 1, 0, 1)");
  con.commit();
  EXPECT_FALSE(_allowed(con, "imessage", true));
  EXPECT_TRUE(_allowed(con, "imessage", false));
  p = snapshot(con, cfg, clock);
  ASSERT_FALSE(p["sources"].empty());
  EXPECT_EQ(p["sources"][0]["imported"], 1);
  EXPECT_EQ(p["sources"][0]["recent"], 1);
  EXPECT_EQ(p["sources"][0]["pending"], 0);
  con.exec("UPDATE source_permissions SET collect = 0");
  con.commit();
  EXPECT_FALSE(_allowed(con, "imessage", false));
}

TEST_F(ArrivalProgress, FiftyOneWaitingChangesCapTheCountAndCalendarObservationsShowTheirTime) {
  for (int i = 0; i < 60; ++i) {
    con.exec("INSERT INTO graph_nodes (type, node_key, label, created_at, updated_at) VALUES ('task', ?, 't', ?, ?)",
             {"t" + std::to_string(i), "2026-03-18T09:00:00Z", "2026-03-18T09:00:00Z"});
    con.exec("INSERT OR REPLACE INTO graph_changes (node_id, at, reason) VALUES (?, '2026-03-18T09:00:00Z', 'node_added')",
             {con.last_insert_rowid()});
  }
  con.exec("INSERT INTO events (ts, ts_end, source, payload) VALUES ('2026-03-19T14:30:00Z', '2026-03-19T15:00:00Z',"
           " 'calendar', '{\"summary\": \"Dentist\"}'), ('2026-03-20T00:00:00Z', '2026-03-21T00:00:00Z', 'calendar',"
           " '{\"summary\": \"Holiday\", \"all_day\": true}')");
  con.commit();
  const Json a = activity(con, cfg, clock, Json::array());
  EXPECT_EQ(a["work_pending"], 51);
  EXPECT_EQ(a["work_pending_capped"], true);
  // The judgement queue, when given, decides what waits.
  const WaitingWork none = [](store::Db&, int) { return std::vector<std::int64_t>(); };
  EXPECT_EQ(activity(con, cfg, clock, Json::array(), none)["work_pending"], 0);
  const Json p = snapshot(con, cfg, clock);
  EXPECT_EQ(p["work_pending"], 51);
  EXPECT_EQ(p["state"], "preparing");
  ASSERT_GE(p["observations"].size(), 2u);
  EXPECT_EQ(p["observations"][0]["text"], "Dentist \u2014 Thu 19 Mar at 14:30");
  EXPECT_EQ(p["observations"][1]["text"], "Holiday \u2014 Fri 20 Mar");
  EXPECT_EQ(p["observations"][0]["kind"], "scheduled");
}

TEST_F(ArrivalProgress, ARecentLivingThreadMeansSomethingWasPickedUp) {
  EXPECT_EQ(snapshot(con, cfg, clock)["state"], "connect");
  con.exec("INSERT INTO graph_nodes (id, type, node_key, label, props, evidence, status, created_at, updated_at)"
           " VALUES (7, 'task', 'task:7', 'Fix the gate', '{}', '[]', 'active', '2026-03-18T08:00:00Z',"
           " '2026-03-18T08:00:00Z')");
  con.exec("INSERT INTO responsibilities (created_at, updated_at, source_node_id, source_changed_at, source_reason,"
           " judgment, operation, state, evidence) VALUES ('2026-03-18T08:00:00Z', '2026-03-18T08:00:00Z', 7, 'c1', 'r',"
           " 'Get the quote ready', 'ask', 'pending', '[]')");
  con.commit();
  const Json p = snapshot(con, cfg, clock);
  EXPECT_EQ(p["threads"], 1);
  EXPECT_EQ(p["state"], "ready");
  EXPECT_EQ(p["headline"], "Here\u2019s what I\u2019ve picked up so far");
}

TEST_F(ArrivalProgress, ReadMessagesWithoutAJudgementCountAsInterpretationPending) {
  message("2026-03-18T09:00:00Z", true);   // read, no intake decision yet
  message("2026-03-18T09:10:00Z", true);   // read and decided
  con.exec("INSERT INTO intake_decisions (source_ref, source, decision) VALUES ('message:2', 'imessage', 'act')");
  con.commit();
  EXPECT_EQ(_interpretation_counts(con, cfg, clock).pending, 0);   // no local model named
  const Json local = {{"timezone", "UTC"}, {"local_model", {{"name", "small-m"}}}};
  const InterpretationCounts c = _interpretation_counts(con, local, clock);
  EXPECT_EQ(c.pending, 1);
  EXPECT_EQ(c.due + c.held, 1);
  const Json p = snapshot(con, local, clock);
  EXPECT_EQ(p["processed"], 1);
  EXPECT_EQ(p["pending"], 1);
  EXPECT_EQ(p["interpretation_pending"], 1);
  EXPECT_EQ(p["sources"][0]["interpretation_pending"], 1);
}

}  // namespace
}  // namespace kavio::state_views::arrival_progress
