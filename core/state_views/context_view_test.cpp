/*
 * Exercises the context view against a real database file: each test inserts rows with plain SQL,
 * calls the view and checks the JSON it returns. The fixture pins the clock to 10:00 UTC on 18
 * March 2026, so ages, night windows and today's plan come out the same on every run, and the
 * dates in the inserted rows only make sense against that moment. The analysis test adds a second
 * thread with its own connection to the same file, so rows it depends on have to be committed
 * first.
 */
#include "state_views/context_view.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "store/db.hpp"
#include "util/errors.hpp"
#include "store/testing/store_testing.hpp"
#include "util/testing.hpp"

namespace kavio::state_views::context_view {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::hours;
using std::chrono::minutes;

// A new fixture is built for each test, so no rows carry over. The connection is declared after
// the directory and is therefore destroyed first, which closes the database before its folder goes
// away.
class ContextView : public ::testing::Test {
 protected:
  void SetUp() override { con = store::Db::open(store::testing::fresh_db_copy(dir.path())); }
  // Stores the two times exactly as given, so a test can also plant an unreadable one. The value
  // is always 1, hence expected minutes can only come from the start and end times. The running
  // number gives each sample of a test a different source.
  void sleep(const char* start, const char* end) {
    con.exec("INSERT INTO health_samples (metric, ts_start, ts_end, value, source, ingested_at) "
             "VALUES ('sleep_asleep', ?, ?, 1, ?, ?)",
             {start, end, std::to_string(++seq), end});
    con.commit();
  }
  kavio::util::testing::TempDir dir;
  store::Db con;
  Json cfg = Json{{"timezone", "Europe/London"}};
  // London is still on winter time here, so local and UTC hours agree. Ten o'clock lies before
  // 15:00, so the night of the 18th is still open and ends at now.
  util::FixedClock clock{*util::parse_iso_utc("2026-03-18T10:00:00Z")};
  int seq = 0;
};

// The night of the 17th runs from 15:00 on the 16th. Its two samples last 480 and 90 minutes but
// share an hour, so the merged cover is 23:00 to 07:30, or 510 minutes, where a plain sum would
// give 570.
TEST_F(ContextView, NightsMergeOverlapsAndShowMissingNightsAsNoSamples) {
  sleep("2026-03-16T23:00:00Z", "2026-03-17T07:00:00Z");
  sleep("2026-03-17T06:00:00Z", "2026-03-17T07:30:00Z");   // a second device, overlapping
  sleep("2026-03-17T16:00:00Z", "2026-03-17T17:00:30Z");   // after 15:00: tomorrow's night
  // The hour falls inside the window of the 18th. Were it read as UTC, that night would show 120
  // minutes or more in place of 60.
  sleep("2026-03-17T22:00:00", "2026-03-17T23:00:00Z");    // no offset: unreadable
  const Json nights = sleep_history(con, cfg, clock);
  ASSERT_EQ(nights.size(), 7u);
  EXPECT_EQ(nights[6]["date"], "2026-03-18");
  EXPECT_EQ(nights[6]["label"], "Wed 18");
  EXPECT_EQ(nights[6]["minutes"], 60);   // 60.5 minutes: the half goes to the even minute
  EXPECT_EQ(nights[6]["display"], "1h 00m");
  EXPECT_EQ(nights[5]["date"], "2026-03-17");
  EXPECT_EQ(nights[5]["minutes"], 510);
  EXPECT_EQ(nights[5]["display"], "8h 30m");
  // The count is of samples before merging, so both overlapping rows appear in it.
  EXPECT_EQ(nights[5]["sample_count"], 2);
  // Null keeps a night without data apart from a night with zero sleep.
  EXPECT_TRUE(nights[4]["minutes"].is_null());
  EXPECT_EQ(nights[4]["display"], "No samples");
  EXPECT_EQ(nights[4]["sample_count"], 0);
}

// At summer time 15:00 in London is 14:00 UTC, so a sample from 14:30 UTC belongs to the next
// night. With the winter offset kept, the window would open at 15:00 UTC and the half hour would
// land on the 29th, which the null check on that night rules out.
TEST_F(ContextView, NightWindowsFollowTheClockChange) {
  // London moves to summer time on 29 March: that night's 15:00 ends an hour earlier in UTC.
  util::FixedClock later{*util::parse_iso_utc("2026-03-30T10:00:00Z")};
  sleep("2026-03-29T14:30:00Z", "2026-03-29T15:00:00Z");   // 15:30 summer time: the 30th's night
  const Json nights = sleep_history(con, cfg, later);
  EXPECT_EQ(nights[6]["date"], "2026-03-30");
  EXPECT_EQ(nights[6]["minutes"], 30);
  EXPECT_TRUE(nights[5]["minutes"].is_null());
}

// Covers one source in each state: browser has no rows, health is current, phone is unknown and
// location is older. Location is already older at 16 minutes while health is still current at 23
// hours, so the limit differs by source.
TEST_F(ContextView, SourcesReadFreshnessAgeAndPermission) {
  const auto iso = [&](util::Instant t) { return util::iso_utc(t); };
  con.exec("INSERT INTO location_pings (ts, lat, lon, ingested_at) VALUES (?, 1, 1, ?)",
           {iso(clock.now() - minutes(16)), iso(clock.now() - minutes(15))});
  // Steps ended 23 hours ago and the heart rate has no end, only a start 48 hours ago. The
  // expected 23 hours shows that a sample's end counts when it has one.
  con.exec("INSERT INTO health_samples (metric, ts_start, ts_end, value, source, ingested_at) VALUES "
           "('steps', ?, ?, 5, 'x', ?), ('resting_heart_rate', ?, NULL, 5, 'x', ?)",
           {iso(clock.now() - hours(24)), iso(clock.now() - hours(23)), iso(clock.now()), iso(clock.now() - hours(48)),
            iso(clock.now())});
  // Five minutes after the fixed clock, which must give a plain statement about the timestamp
  // instead of a negative age.
  con.exec("INSERT INTO phone_events (ts, event, ingested_at) VALUES ('2026-03-18T10:05:00Z', 'motion', 'x')");
  // Only location gets a permission row, so browser's permission must read as null, which is
  // different from a stored refusal.
  con.exec("INSERT INTO source_permissions (source, collect, derive) VALUES ('location', 1, 0)");
  con.commit();
  const Json rows = source_rows(con, cfg, clock);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["state"], "missing");
  EXPECT_EQ(rows[0]["age"], "No observations yet");
  EXPECT_TRUE(rows[0]["permission"]["collect"].is_null());
  EXPECT_EQ(rows[1]["state"], "current");
  EXPECT_EQ(rows[1]["age"], "23 h ago");
  EXPECT_EQ(rows[1]["count"], 2);
  EXPECT_EQ(rows[2]["state"], "unknown");
  EXPECT_EQ(rows[2]["age"], "Observation timestamp is in the future");
  EXPECT_EQ(rows[3]["state"], "older");
  EXPECT_EQ(rows[3]["age"], "16 min ago");
  EXPECT_EQ(rows[3]["observed_label"], "18 Mar, 09:44");
  EXPECT_EQ(rows[3]["received_label"], "18 Mar, 09:45");
  EXPECT_EQ(rows[3]["permission"], Json::parse(R"({"collect": true, "derive": false})"));

  // With steps gone the newest sample has no end, so its start is used: 48 hours, shown as two
  // days.
  con.exec("DELETE FROM health_samples WHERE metric = 'steps'");
  con.commit();
  EXPECT_EQ(source_rows(con, cfg, clock)[1]["age"], "2 d ago");
  const Json metrics = health_metrics(con, cfg);
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0]["label"], "Resting Heart Rate");
}

TEST_F(ContextView, InterestsNeedTheBrowserGrantAndEvidenceShowsOnlyHosts) {
  // The first visit has a mixed-case host, a query string and a 300-character title; the second
  // has no host to extract. Between them they cover host lowering, title cutting and the empty
  // domain.
  con.exec("INSERT INTO browser_visits (id, ts, browser, url, title, ingested_at) VALUES "
           "(1, '2026-03-17T09:00:00Z', 'safari', 'https://Climb.Example.org/gyms?q=secret', ?, 'x'), "
           "(2, '2026-03-17T10:00:00Z', 'safari', 'not a url', 'Short', 'x')",
           {std::string(300, 'a')});
  // Finding 8 is active and was seen later than 7, but its validity ended on 1 March, so only the
  // expiry date can keep it out. The reference x:3 in finding 7 names no browser visit and must be
  // left out of the evidence.
  con.exec("INSERT INTO browser_insights (id, insight_key, kind, label, evidence, source_count, last_seen, valid_until, "
           "confidence, status, created_at, updated_at) VALUES "
           "(7, 'browser:topic:1', 'topic', 'Bouldering', '[\"browser_visits:1\", \"browser_visits:2\", \"x:3\"]', 2, "
           "'2026-03-17T10:00:00Z', '2026-04-01T00:00:00Z', 0.826, 'active', 'x', 'x'), "
           "(8, 'browser:topic:2', 'topic', 'Expired', '[]', 2, '2026-03-17T11:00:00Z', '2026-03-01T00:00:00Z', 0.5, "
           "'active', 'x', 'x')");
  con.commit();
  // A model name is set so that the missing permission is the one thing left to block the
  // analysis.
  const Json cfg_model = Json{{"timezone", "Europe/London"}, {"local_model", {{"name", "small"}}}};
  Json view = build(con, cfg_model, clock);
  EXPECT_EQ(view["interests"], Json::array());
  EXPECT_EQ(view["analysis"]["can_run"], false);
  EXPECT_EQ(view["analysis"]["blocked_reason"], "Enable browser analysis in source permissions first.");
  EXPECT_EQ(view["analysis"]["limit"], 60);
  EXPECT_EQ(view["health"]["sleep"].size(), 7u);
  EXPECT_EQ(view["plan"]["exists"], false);

  con.exec("INSERT INTO source_permissions (source, collect, derive) VALUES ('browser', 1, 1)");
  con.commit();
  view = build(con, cfg_model, clock);
  ASSERT_EQ(view["interests"].size(), 1u);
  EXPECT_EQ(view["interests"][0]["label"], "Bouldering");
  EXPECT_EQ(view["interests"][0]["confidence"], 83);
  EXPECT_EQ(view["interests"][0]["available_to_planner"], false);
  EXPECT_EQ(view["analysis"]["can_run"], true);
  // The browser grant is in place by now, so the empty model name alone has to produce this
  // reason.
  EXPECT_EQ(blocked_reason(con, Json{{"local_model", {{"name", ""}}}}), "Choose a local model in Settings first.");

  // Today's plan cites the interest, and the planner's basis offers it.
  con.exec("INSERT INTO agendas (id, local_date, timezone, status, created_at, updated_at) VALUES"
           " (3, '2026-03-18', 'Europe/London', 'draft', '2026-03-18T06:00:00Z', '2026-03-18T06:00:00Z')");
  con.exec("INSERT INTO agenda_blocks (id, agenda_id, start_at, end_at, title, kind, source_ref, evidence_json) VALUES"
           " (11, 3, '2026-03-18T17:00:00Z', '2026-03-18T18:00:00Z', 'Climbing session', 'task', 'browser_insights:7',"
           " '[\"browser_insights:7\", \"graph_node:1\"]')");
  // The edge from the owner to the topic cites finding 7. Before these rows and the plan exist the
  // same interest reads as unavailable to the planner.
  con.exec("INSERT INTO graph_nodes (id, type, node_key, label, status, created_at, updated_at) VALUES"
           " (1, 'person', 'owner', 'Owner', 'active', 'x', 'x'),"
           " (2, 'topic', 'topic:bouldering', 'Bouldering', 'active', 'x', 'x')");
  con.exec("INSERT INTO graph_edges (src_id, dst_id, type, confidence, evidence, valid_from, created_at, updated_at)"
           " VALUES (1, 2, 'interested_in', 0.8, '[\"browser_insights:7\"]', '2026-03-17T10:00:00Z', 'x', 'x')");
  con.commit();
  view = build(con, cfg_model, clock);
  EXPECT_EQ(view["interests"][0]["available_to_planner"], true) << view["plan"].dump();
  ASSERT_EQ(view["interests"][0]["saved_blocks"].size(), 1u);
  EXPECT_EQ(view["interests"][0]["saved_blocks"][0]["id"], 11);
  EXPECT_EQ(view["plan"]["exists"], true);
  EXPECT_EQ(view["plan"]["available_interest_count"], 1);
  EXPECT_EQ(view["plan"]["cited_interest_count"], 1);
  EXPECT_EQ(view["plan"]["goal_count"], 0);

  const Json ev = evidence(con, cfg, 7);
  ASSERT_EQ(ev["visits"].size(), 2u);
  EXPECT_EQ(ev["visits"][0]["ref"], "browser_visits:2");
  EXPECT_EQ(ev["visits"][0]["domain"], "");
  EXPECT_EQ(ev["visits"][1]["domain"], "climb.example.org");
  EXPECT_EQ(ev["visits"][1]["title"].get<std::string>().size(), 240u);
  // Searches the whole reply, so the query string of the first address may not surface in any
  // field.
  EXPECT_EQ(ev.dump().find("secret"), std::string::npos);
  EXPECT_THROW(evidence(con, cfg, 999999), util::ValueError);
}

TEST_F(ContextView, OneAnalysisAtATimeAndItsRunRecords) {
  con.exec("INSERT INTO source_permissions (source, collect, derive) VALUES ('browser', 1, 1)");
  con.exec("INSERT INTO browser_visits (ts, browser, url, ingested_at) VALUES ('2026-03-17T09:00:00Z', 's', 'u', 'x')");
  con.commit();
  const Json model = Json{{"local_model", {{"name", "small"}}}};
  std::atomic<bool> entered{false}, release{false};
  // Holds the run open inside extraction until the test releases it. The projection is left empty,
  // and the run is still expected to complete.
  AnalysisSteps slow{[&](store::Db&) {
                       entered = true;
                       while (!release) std::this_thread::yield();
                       return 2;
                     },
                     {}};
  Json first;
  const std::string file = con.filename();
  // The runner opens its own connection because a connection belongs to one thread. Its result is
  // read only after the join, which makes the plain variable fine to share.
  std::thread runner([&] {
    auto other = store::Db::open(file);
    first = analyse(other, model, clock, slow);
  });
  while (!entered) std::this_thread::yield();
  EXPECT_EQ(latest_run(con)["status"], "running");   // saved before the work, and held by this process
  // The refusal has to come at once: the first run is released only after this line, so a call
  // that waited would hang the test.
  EXPECT_THROW(analyse(con, model, clock, slow), util::ValueError);
  release = true;
  runner.join();
  EXPECT_EQ(first["status"], "complete");
  EXPECT_EQ(first["message"], "Analysis complete. 2 finding(s) added or refreshed.");
  EXPECT_EQ(first["id"].get<std::string>().size(), 32u);
  // The finished record is stored under its own id and as the latest, with identical text.
  EXPECT_EQ(*store::kv_get(con, "context.analysis:" + first["id"].get<std::string>()), *store::kv_get(con, LATEST_KEY));

  // Starting this run also shows that the finished one gave up its hold. The error must reach the
  // caller and the record must still say failed.
  AnalysisSteps failing{[](store::Db&) -> int { throw std::runtime_error("engine down"); }, {}};
  EXPECT_THROW(analyse(con, model, clock, failing), std::runtime_error);
  EXPECT_EQ(latest_run(con)["status"], "failed");

  // A record left running by an earlier process reads interrupted; the stored text stays.
  store::kv_set(con, LATEST_KEY, R"({"id": "x", "status": "running"})");
  con.commit();
  EXPECT_EQ(latest_run(con)["status"], "interrupted");
  EXPECT_EQ(latest_run(con)["message"], "Analysis was interrupted. Run it again.");
  EXPECT_EQ(*store::kv_get(con, LATEST_KEY), R"({"id": "x", "status": "running"})");
}

}  // namespace
}  // namespace kavio::state_views::context_view
