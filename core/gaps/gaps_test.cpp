/*
 * Checks the gaps worklist and its lane at two levels. The Gaps fixture calls the functions
 * in-process over a fresh database copy, with JSON settings, a hand-moved clock and a push that
 * records its calls. The GapsJob fixture starts the built program against a fake ntfy server and a
 * config file on disk. Tests open rows, run a producer, a reconcile or a whole lane pass, and then
 * read back the gaps, recommendations and key-value rows it left. Steps inside a test build on the
 * same database and clock, so their order matters.
 */
#include "gaps/gaps.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/fake_ntfy.hpp"
#include "testing/peers/peer_process.hpp"
#include "testing/peers/recording_push.hpp"
#include "util/errors.hpp"
#include "util/testing.hpp"

namespace kavio::gaps {
namespace {

using json = nlohmann::ordered_json;
using testing::peers::RecordingPush;

// Dereferences the parse result unchecked, so it takes only well-formed timestamps.
util::Instant at(const char* t) { return *util::parse_iso_utc(t); }

class Gaps : public ::testing::Test {
 protected:
  void SetUp() override {
    con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
    // The quiet window has two equal ends, which the tests rely on to mean that no hour is quiet.
    // A test about quiet hours sets its own window.
    cfg = config::deep_merge(config::DEFAULTS(), json{{"timezone", "Europe/Berlin"},
                                                  {"quiet_hours", json::array({"00:00", "00:00"})},
                                                  {"interventions", {{"spontaneous", true}}},
                                                  {"delivery", {{"channel", "companion"}}}});
  }
  // Kind, evidence prefix and cause are fixed here, so a second call with the same key meets the
  // same row and only salience, domain and title can differ. An empty title becomes "Row " plus
  // the key.
  std::int64_t open(const std::string& key, double salience, const std::string& domain = "plan",
                    const std::string& title = "") {
    return open_or_refresh(con, clock, "plan.test", key,
                           Wanted{title.empty() ? "Row " + key : title, salience, {"audit:" + key}, domain, "clock"});
  }
  // Goes from id to kind and key first, because get() looks rows up by that pair. The id must
  // exist, since neither result is checked before it is dereferenced.
  Gap row(std::int64_t id) {
    auto r = con.query_one("SELECT kind, key FROM gaps WHERE id = ?", {id});
    return *get(con, r->get_text("kind"), r->get_text("key"));
  }
  // Parses the JSON text columns so that tests compare arrays by value and order and not by the
  // spacing of stored text.
  json rec(std::int64_t id) {
    auto r = con.query_one("SELECT * FROM recommendations WHERE id = ?", {id});
    return {{"level", r->get_int("intervention_level")},
            {"reason_codes", json::parse(r->get_text("reason_codes"))},
            {"features", json::parse(r->get_text("features_used"))},
            {"goals", json::parse(r->get_text("goal_refs"))},
            {"delivered", r->get_int("delivered")}};
  }
  // The highest id stands for the newest recommendation, so call it right after the pass under
  // test and only once one has been stored.
  std::int64_t last_rec() { return *con.scalar_int("SELECT MAX(id) FROM recommendations"); }
  int lane(RecordingPush& push) { return run_lane(con, cfg, clock, deliver::Push::of(push.push())); }
  // Sets the arrival marker that the lane compares with its own "gaps.seen." entry for the same
  // source. A marker with no seen entry counts as a new arrival.
  void context_marker(const std::string& source, const std::string& value) {
    store::kv_set(con, "arrival." + source, value);
    con.commit();
  }

  // Declared before con, so the connection is destroyed first and the directory holding its
  // database file outlives it.
  kavio::util::testing::TempDir dir;
  store::Db con;
  json cfg;
  util::FixedClock clock{at("2026-03-02T10:00:00Z")};   // 11:00 in Berlin
};

TEST_F(Gaps, RefreshWritesOnlyWhatChangedAndMovesChangedAtOnlyAcrossTheBar) {
  const auto id = open("a", 0.45);
  clock.advance({.minutes = 5});
  // An identical second open five minutes later returns the same id and leaves changed_at at
  // 10:00.
  EXPECT_EQ(open("a", 0.45), id);
  EXPECT_EQ(row(id).changed_at, "2026-03-02T10:00:00Z");
  // Going from 0.45 to 0.55 passes the 0.5 bar, so changed_at takes the current 10:05. The later
  // step to 0.60 starts and ends above the bar: the new salience is stored, but changed_at stays.
  open("a", 0.55);
  EXPECT_EQ(row(id).changed_at, "2026-03-02T10:05:00Z");
  clock.advance({.minutes = 5});
  open("a", 0.60);
  EXPECT_EQ(row(id).changed_at, "2026-03-02T10:05:00Z");
  EXPECT_EQ(row(id).salience, 0.60);
  open("a", 0.60, "plan", "New title");
  EXPECT_EQ(row(id).title, "New title");
  EXPECT_EQ(row(id).changed_at, "2026-03-02T10:05:00Z");
  EXPECT_EQ(row(id).opened_at, "2026-03-02T10:00:00Z");
  EXPECT_EQ(con.scalar_text("SELECT evidence FROM gaps WHERE id = ?", {id}), "[\"audit:a\"]");
}

TEST_F(Gaps, ReconcileClosesWhatIsNoLongerWantedAndAReturnReopensWithCleanLatches) {
  const auto a = open("a", 0.8);
  const auto b = open("b", 0.8);
  // Sets the latches by hand so that the reopening below has something to clear.
  con.exec("UPDATE gaps SET dismissed_at = '2026-03-02T10:01:00Z', said_at = '2026-03-02T10:00:30Z', rec_id = 4 WHERE id = ?", {b});
  con.commit();
  clock.advance({.hours = 1});
  // The map is the full wanted set for the kind. Row b is absent from it and gets closed, while
  // row a matches what is stored and so counts as neither opened nor refreshed.
  auto r = reconcile(con, clock, "plan.test", {{"a", Wanted{"Row a", 0.8, {"audit:a"}, "plan", "clock"}}});
  EXPECT_EQ(r.opened, 0);
  EXPECT_EQ(r.refreshed, 0);
  EXPECT_EQ(r.closed, 1);
  EXPECT_EQ(row(b).close_reason, "resolved");
  EXPECT_EQ(row(b).closed_at, "2026-03-02T11:00:00Z");
  EXPECT_FALSE(row(a).closed_at);

  clock.advance({.hours = 1});
  r = reconcile(con, clock, "plan.test", {{"a", Wanted{"Row a", 0.8, {"audit:a"}, "plan", "clock"}},
                                          {"b", Wanted{"Row b again", 0.7, {"audit:b"}, "admin", "arrival:calendar"}}});
  // The return of b counts as an opening but reuses its old row, which is why row(b) still finds
  // it by the first id. Opening time, domain and cause all come from the new call.
  EXPECT_EQ(r.opened, 1);
  const Gap again = row(b);
  EXPECT_FALSE(again.closed_at || again.close_reason || again.dismissed_at || again.said_at || again.rec_id);
  EXPECT_EQ(again.opened_at, "2026-03-02T12:00:00Z");
  EXPECT_EQ(again.domain, "admin");
  EXPECT_EQ(again.cause, "arrival:calendar");
  EXPECT_EQ(pending(con, cfg, clock).size(), 2u);
}

TEST_F(Gaps, TapsFollowTheirRecommendation) {
  const auto a = open("a", 0.8), b = open("b", 0.8), c = open("c", 0.8);
  // Ties the three rows to recommendation 9. No recommendation row with that id is stored, so the
  // taps are matched through the gaps' own rec_id.
  mark_said(con, clock, {a, b, c}, 9);
  struct Case {
    const char* signal;
    std::string reason;
    int changed;
  };
  // The cases share one database and run a minute apart, so the third lands at 10:03 and the
  // fourth at 10:04. A reason of "gap:" plus an id narrows the tap to that row, while an empty
  // reason reaches the whole recommendation. The first dismiss therefore changes three rows,
  // including the acknowledged one, and the second finds nothing left to change.
  const Case cases[] = {{"mute", "", 0}, {"snooze", "gap:x1", 0}, {"up", "gap:" + std::to_string(a), 1},
                        {"dismiss", "", 3}, {"dismiss", "", 0}, {"confirm", "", 0}};
  for (const auto& t : cases) {
    clock.advance({.minutes = 1});
    EXPECT_EQ(transition_by_rec(con, clock, 9, t.signal, t.reason), t.changed) << t.signal << " " << t.reason;
  }
  con.commit();
  // The later dismiss of the same row leaves its acknowledgement time in place.
  EXPECT_EQ(row(a).acknowledged_at, "2026-03-02T10:03:00Z");
  EXPECT_EQ(row(b).dismissed_at, "2026-03-02T10:04:00Z");
  EXPECT_FALSE(row(b).acknowledged_at);
  EXPECT_EQ(transition_by_rec(con, clock, 10, "up"), 0);
}

TEST_F(Gaps, ResolveIdsTakesOnlyItsThreeReasonsAndClosesEachLiveRowOnce) {
  const auto a = open("a", 0.8), b = open("b", 0.8);
  try {
    resolve_ids(con, clock, {a}, "done");
    // Reached only if the bad reason did not throw, which must fail the test.
    ADD_FAILURE();
  } catch (const util::ValueError& e) {
    EXPECT_STREQ(e.what(), "reason must be resolved, expired or superseded");
  }
  EXPECT_EQ(resolve_ids(con, clock, {}, "resolved"), 0);
  // Row a is listed twice but closes once, so the count is 2 and not 3. Closing it again under
  // another reason changes nothing, and the first reason stands.
  EXPECT_EQ(resolve_ids(con, clock, {a, a, b}, "superseded"), 2);
  EXPECT_EQ(resolve_ids(con, clock, {a}, "expired"), 0);
  con.commit();
  EXPECT_EQ(row(a).close_reason, "superseded");
}

TEST_F(Gaps, AStateCrossingIsOneGapUntilItReleases) {
  // Replaces the strain reading, runs the producer and returns the resulting row. Deleting before
  // inserting keeps a single strain estimate, so each call acts as the next measurement.
  auto reading = [&](double value, double confidence) {
    con.exec("DELETE FROM state_estimates WHERE state_key = 'strain'");
    con.exec("INSERT INTO state_estimates(state_key, value, confidence, updated_at) VALUES ('strain', ?, ?, ?)",
             {value, confidence, util::iso_utc(clock.now())});
    con.commit();
    produce_state_crossings(con, cfg, clock);
    return get(con, "state.high", "state.high:strain");
  };
  auto g = reading(0.70, 0.6);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->title, "strain is high (0.70)");
  EXPECT_EQ(g->evidence, std::vector<std::string>{"state:strain@0.70"});
  EXPECT_EQ(g->domain, "state");
  EXPECT_EQ(g->cause, "state:strain");
  const auto first = g->opened_at;
  clock.advance({.minutes = 10});
  // Opening and releasing use different levels: the gap opened at 0.70 survives a reading of 0.55
  // and closes only at 0.49. Small swings around one value therefore do not open and close it
  // repeatedly.
  EXPECT_FALSE(reading(0.55, 0.6)->closed_at);
  EXPECT_EQ(reading(0.80, 0.9)->title, "strain is high (0.70)");   // not refreshed
  clock.advance({.minutes = 10});
  EXPECT_EQ(reading(0.49, 0.6)->close_reason, "resolved");
  clock.advance({.minutes = 10});
  // The same key crosses again after its release, so it is open once more with a new opening time
  // and not the one saved in first.
  g = reading(0.70, 0.6);
  EXPECT_FALSE(g->closed_at);
  EXPECT_NE(g->opened_at, first);
  // The interruptibility row is reachability, never a gap; a withdrawn reading closes.
  con.exec("INSERT INTO state_estimates(state_key, value, confidence, updated_at) VALUES ('interruptibility', 0.9, 0.9, ?)",
           {util::iso_utc(clock.now())});
  con.exec("DELETE FROM state_estimates WHERE state_key = 'strain'");
  con.commit();
  produce_state_crossings(con, cfg, clock);
  EXPECT_FALSE(get(con, "state.high", "state.high:interruptibility"));
  EXPECT_TRUE(get(con, "state.high", "state.high:strain")->closed_at);
}

TEST_F(Gaps, SevenRowsOfOneDomainMakeOneNoticeNamingSix) {
  std::vector<std::int64_t> ids;
  // Saliences run from 0.90 down to 0.60 in steps of 0.05, so all seven rows are above the 0.5 bar
  // and r6 is the lowest.
  for (int i = 0; i < 7; ++i) ids.push_back(open("r" + std::to_string(i), 0.9 - i * 0.05));
  context_marker("messages", "2026-03-02T09:59:00Z");
  RecordingPush push;
  // The lane returns rows told, not notices sent: one push names six rows, the default line limit.
  EXPECT_EQ(lane(push), 6);
  ASSERT_EQ(push.calls().size(), 1u);
  const auto n = push.calls()[0];
  const auto id = last_rec();
  EXPECT_EQ(n.title, "Kavio: something moved");
  EXPECT_EQ(n.priority, 3);
  EXPECT_EQ(n.body, "- Row r0\n- Row r1\n- Row r2\n- Row r3\n- Row r4\n- Row r5\nand 1 more\n(#" + std::to_string(id) + ")");
  EXPECT_EQ(n.actions.size(), 3u);
  EXPECT_EQ(n.actions[0]["body"], std::to_string(id) + ":up");
  const json r = rec(id);
  // On the first pass there is no last check, so all six rows count as newly opened. They share
  // one code, which appears once ahead of the row keys.
  EXPECT_EQ(r["reason_codes"], json::array({"gap_opened", "gap:r0", "gap:r1", "gap:r2", "gap:r3", "gap:r4", "gap:r5",
                                            "cause:arrival:messages"}));
  EXPECT_EQ(r["features"], json::array({"salience:0.90", "salience:0.85", "salience:0.80", "salience:0.75",
                                        "salience:0.70", "salience:0.65", "salience_bar:0.5"}));
  EXPECT_EQ(r["goals"], json::array({"audit:r0", "audit:r1", "audit:r2", "audit:r3", "audit:r4", "audit:r5"}));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(row(ids[i]).rec_id, id);
  // The seventh row was only counted in "and 1 more", so it is not marked said and the next pass
  // can name it.
  EXPECT_FALSE(row(ids[6]).said_at);
  EXPECT_EQ(store::kv_get(con, "gaps.seen.messages"), "2026-03-02T09:59:00Z");
  EXPECT_EQ(store::kv_get(con, "gaps.last_check"), "2026-03-02T10:00:00Z");

  clock.advance({.minutes = 1});
  EXPECT_EQ(lane(push), 1);
  EXPECT_EQ(push.calls()[1].body, "- Row r6\n(#" + std::to_string(last_rec()) + ")");
  // The previous check was stored as 10:00:00 and r6 was opened at exactly that time. The
  // comparison is strict, so the row is pending and not new. The messages marker now equals its
  // seen entry, which leaves the clock as the only cause.
  EXPECT_EQ(rec(last_rec())["reason_codes"], json::array({"gap_pending", "gap:r6", "cause:clock"}));
  clock.advance({.minutes = 1});
  EXPECT_EQ(lane(push), 0);
  EXPECT_EQ(push.calls().size(), 2u);
}

TEST_F(Gaps, PreparedWorkIsToldOneRowAtATime) {
  open("p1", 0.9, "prepared", "Reply to the school is drafted");
  open("p2", 0.8, "prepared", "Dentist letter is ready");
  open("s", 0.6, "state", "strain is high (0.66)");
  RecordingPush push;
  // The prepared group names one of its two rows and the state group names its single row, so two
  // notices tell two rows.
  EXPECT_EQ(lane(push), 2);
  ASSERT_EQ(push.calls().size(), 2u);
  EXPECT_EQ(push.calls()[0].title, "Kavio: ready for you");
  // Compares only the start, because the recommendation id that follows is not fixed here.
  EXPECT_TRUE(push.calls()[0].body.starts_with("- Reply to the school is drafted\nand 1 more\n(#"));
  EXPECT_EQ(push.calls()[1].title, "Kavio: something moved");
}

TEST_F(Gaps, SuppressionDefersTheGroupUntilItCanHaveEnded) {
  cfg["quiet_hours"] = json::array({"22:30", "06:30"});
  const auto a = open("a", 0.9), b = open("b", 0.8);
  RecordingPush push;
  clock = util::FixedClock(at("2026-03-02T22:00:00Z"));   // 23:00 in Berlin
  EXPECT_EQ(lane(push), 0);
  EXPECT_TRUE(push.calls().empty());
  const json r = rec(last_rec());
  EXPECT_EQ(r["level"], 0);
  EXPECT_EQ(r["reason_codes"].back(), "quiet_hours");   // the gate's code after the lane's
  EXPECT_EQ(row(a).deferred_until, "2026-03-03T05:30:00Z");   // 06:30 local
  // Row b carries the same recommendation as row a, because a notice that is held back defers its
  // whole group.
  EXPECT_EQ(row(b).rec_id, last_rec());
  EXPECT_TRUE(pending(con, cfg, clock).empty());

  cfg["gaps"]["max_hold_hours"] = 4;
  clock = util::FixedClock(at("2026-03-03T05:30:00Z"));
  // Clearing the deferral makes the rows due again without moving the clock, so each stage below
  // starts from the same instant.
  con.exec("UPDATE gaps SET deferred_until = NULL");
  con.commit();
  cfg["quiet_hours"] = json::array({"06:00", "23:59"});
  // It is 06:30 in Berlin and the window ends at 23:59, which is 22:59Z. The four-hour limit from
  // 05:30Z comes first, so 09:30Z is chosen.
  EXPECT_EQ(lane(push), 0);
  EXPECT_EQ(row(a).deferred_until, "2026-03-03T09:30:00Z");   // held at most four hours

  cfg["quiet_hours"] = json::array({"00:00", "00:00"});
  cfg["interventions"]["max_per_day"] = 1;
  // One delivered recommendation dated now uses up the daily limit of 1, so the gate reports the
  // budget and not the quiet hours.
  con.exec("INSERT INTO recommendations(ts, domain, type, intervention_level, delivered) VALUES (?, 'x', 'gap', 2, 1)",
           {util::iso_utc(clock.now())});
  con.exec("UPDATE gaps SET deferred_until = NULL");
  con.commit();
  EXPECT_EQ(lane(push), 0);
  EXPECT_EQ(row(a).deferred_until, "2026-03-03T23:00:00Z");   // the next local midnight

  // A limit of 0 does not hold the notice back even though one was already delivered today. It
  // reaches the push, whose failure is what this stage is about.
  cfg["interventions"]["max_per_day"] = 0;
  con.exec("UPDATE gaps SET deferred_until = NULL");
  con.commit();
  push.fail_next(2);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(lane(push), 0);
  ::testing::internal::GetCapturedStderr();
  // A failed push is stored as not delivered and leaves the rows unsaid. They come back after the
  // default 30 minutes, from 05:30Z to 06:00Z.
  EXPECT_EQ(rec(last_rec())["delivered"], 0);
  EXPECT_EQ(row(a).deferred_until, "2026-03-03T06:00:00Z");   // retry_minutes
  EXPECT_FALSE(row(a).said_at);
}

TEST_F(Gaps, WithSpontaneousOffProducersRunButNothingIsToldAndNoCursorMoves) {
  cfg["interventions"]["spontaneous"] = false;
  open("a", 0.9);
  context_marker("calendar", "2026-03-02T09:00:00Z");
  con.exec("INSERT INTO state_estimates(state_key, value, confidence, updated_at) VALUES ('strain', 0.8, 0.8, ?)",
           {util::iso_utc(clock.now())});
  con.commit();
  RecordingPush push;
  EXPECT_EQ(lane(push), 0);
  EXPECT_TRUE(push.calls().empty());
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM recommendations"), 0);
  // The gap exists although nothing was told, because the producers run before the spontaneous
  // setting is looked at.
  EXPECT_TRUE(get(con, "state.high", "state.high:strain"));
  // With no seen entry written, the calendar arrival still counts as new once telling is switched
  // on.
  EXPECT_FALSE(store::kv_get(con, "gaps.seen.calendar"));
  EXPECT_EQ(store::kv_get(con, "gaps.last_check"), "2026-03-02T10:00:00Z");

  cfg["gaps"]["enabled"] = false;
  clock.advance({.minutes = 1});
  EXPECT_EQ(lane(push), 0);
  // The clock is at 10:01, yet the stored check stays at 10:00: a disabled lane returns before it
  // writes anything.
  EXPECT_EQ(store::kv_get(con, "gaps.last_check"), "2026-03-02T10:00:00Z");
}

// The lane's switch reads YAML's words: "no" and "off" stop it like false,
// "yes" runs it, and a word that is neither is refused with the key named.
TEST_F(Gaps, TheLaneSwitchReadsYamlWordsAndRefusesAnUnknownWord) {
  RecordingPush push;
  for (const char* off : {"no", "Off", "FALSE", "n", "0"}) {
    cfg["gaps"]["enabled"] = off;
    EXPECT_EQ(lane(push), 0) << off;
    // The missing check time shows that the pass stopped early. A result of 0 alone would not,
    // since there is nothing to tell here anyway.
    EXPECT_FALSE(store::kv_get(con, "gaps.last_check")) << off;
  }
  cfg["gaps"]["enabled"] = "maybe";
  try {
    lane(push);
    ADD_FAILURE() << "an unknown word ran the lane";
  } catch (const util::ValueError& e) {
    EXPECT_STREQ(e.what(), "gaps.enabled must be true or false");
  }
  EXPECT_FALSE(store::kv_get(con, "gaps.last_check"));
  cfg["gaps"]["enabled"] = "Yes";
  lane(push);
  EXPECT_EQ(store::kv_get(con, "gaps.last_check"), "2026-03-02T10:00:00Z");
}

TEST_F(Gaps, LawAuditsOpenCloseAndAFailedAuditClosesNothing) {
  std::vector<AuditFinding> found = {{"plan.missing:2026-03-02", "No plan today.", 1.0}};
  bool fail = false;
  // The audits capture found and fail by reference, so changing those variables below changes what
  // the next run sees without registering again.
  set_law_audits({{"plan_exists", [&](store::Db&, const json&, const util::Clock&) { return found; }},
                  {"weekly_budgets", [&](store::Db&, const json&, const util::Clock&) {
                     if (fail) throw std::runtime_error("no week");
                     return std::vector<AuditFinding>{};
                   }}});
  // Records an ingest at 09:00Z, which is after the Berlin midnight of 2 March. Findings keyed to
  // that day are therefore let through.
  store::kv_set(con, "job.last_ok.ingest", "2026-03-02T09:00:00Z");
  con.commit();
  EXPECT_EQ(produce_law_audits(con, cfg, clock, "clock"), 1);
  // The part of the finding's key before the colon becomes the gap's kind and its evidence, while
  // the full key with the date identifies the row.
  const auto g = get(con, "plan.missing", "plan.missing:2026-03-02");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->title, "No plan today.");
  EXPECT_EQ(g->evidence, std::vector<std::string>{"audit:plan.missing"});
  EXPECT_EQ(g->domain, "plan");

  // A failing audit blinds nothing and heals nothing.
  found.clear();
  fail = true;
  ::testing::internal::CaptureStderr();
  // The plan audit succeeds and reports nothing, which alone would close its gap. The other audit
  // throws in the same run, and that is enough to keep the gap open until a run in which both
  // succeed.
  produce_law_audits(con, cfg, clock, "clock");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quendo: gaps audit weekly_budgets failed: no week\n");
  EXPECT_FALSE(get(con, "plan.missing", "plan.missing:2026-03-02")->closed_at);
  fail = false;
  produce_law_audits(con, cfg, clock, "clock");
  EXPECT_TRUE(get(con, "plan.missing", "plan.missing:2026-03-02")->closed_at);

  // Just after the owner's midnight, before the hourly ingest ran, the
  // day-keyed findings wait.
  found = {{"plan.missing:2026-03-03", "No plan today.", 1.0}};
  util::FixedClock night{at("2026-03-02T23:30:00Z")};   // 00:30 in Berlin
  // Berlin midnight was at 23:00Z and the recorded ingest is from 09:00Z, so it belongs to the day
  // before and the finding for 3 March opens no gap yet.
  produce_law_audits(con, cfg, night, "clock");
  EXPECT_FALSE(get(con, "plan.missing", "plan.missing:2026-03-03"));
  // The registered audits refer to local variables of this test, so they must be replaced before
  // those go out of scope.
  set_law_audits({});
}

TEST_F(Gaps, QuietEndAfterIsTheNextLocalEnd) {
  cfg["quiet_hours"] = json::array({"22:30", "06:30"});
  EXPECT_EQ(util::iso_utc(quiet_end_after(at("2026-03-02T22:00:00Z"), cfg)), "2026-03-03T05:30:00Z");
  // An instant exactly on the end of the window gives the end on the following day, so the result
  // is strictly later than the input.
  EXPECT_EQ(util::iso_utc(quiet_end_after(at("2026-03-03T05:30:00Z"), cfg)), "2026-03-04T05:30:00Z");
  // Summer time begins on 2026-03-29: 06:30 local is 04:30Z.
  EXPECT_EQ(util::iso_utc(quiet_end_after(at("2026-03-28T22:00:00Z"), cfg)), "2026-03-29T04:30:00Z");
}

}  // namespace
}  // namespace kavio::gaps

namespace kavio::gaps {
namespace {

// Gives an empty string when the variable is unset, which SetUp turns into a clear failure.
std::string core_program() {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  return build ? std::string(build) + "/core/kavio-core" : std::string();
}

// `kavio-core run gaps` as the scheduler starts it, against a fake ntfy.
class GapsJob : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test tries to
    // start a program with an empty path.
    ASSERT_FALSE(core_program().empty()) << "KAVIO_BUILD_DIR is not set";
    db = store::testing::fresh_db_copy(dir.path());
  }
  void configure(bool spontaneous, bool full_text) {
    // No daily plan is kept here, so the law audit of today's plan (whose
    // finding would join the domain past the owner's midnight grace) is off.
    const json cfg = {{"timezone", "Europe/Berlin"},
                      {"baseline", {{"enabled", false}}},
                      {"quiet_hours", json::array({"00:00", "00:00"})},
                      {"interventions", {{"spontaneous", spontaneous}}},
                      {"ntfy", {{"url", ntfy.base_url()}, {"topic", "kavio-test"}, {"full_text", full_text}}},
                      {"feedback", {{"control_topic", "ctl"}}}};
    // Each call replaces the whole file. The temporary stream is closed at the end of this
    // statement, so the text is complete on disk before run() starts the program.
    std::ofstream((dir / "config.yaml").string()) << cfg.dump();   // JSON is YAML
  }
  // Waits for the program to end, with a limit of two minutes. The database, config and keychain
  // paths all point into this fixture's directory, so a run works on the state the test prepared.
  testing::peers::ProgramResult run() {
    return testing::peers::run_program(
        {core_program(), "run", "gaps"}, "", std::chrono::seconds(120),
        {"HOME=" + dir.str(), "PATH=/usr/bin:/bin", "QUENDO_DB=" + db, "QUENDO_CONFIG=" + (dir / "config.yaml").string(),
         "KAVIO_KEYCHAIN=file", "KAVIO_KEYCHAIN_FILE=" + (dir / "items.json").string()});
  }

  kavio::util::testing::TempDir dir;
  std::string db;
  testing::peers::FakeNtfy ntfy;
};

TEST_F(GapsJob, TellsOneDomainOnceAndOnlyWhenSpontaneousIsOn) {
  // The lane runs in another process with its own clock, so the rows are stamped with real time
  // here and not with a fixed instant.
  util::SystemClock clock;
  {
    // The block closes this connection before the program opens the same database file.
    store::Db con = store::Db::open(db);
    for (int i = 0; i < 7; ++i)
      open_or_refresh(con, clock, "plan.test", "plan.test:" + std::to_string(i),
                      Wanted{"Hole in the plan " + std::to_string(i), 0.9 - i * 0.05, {"audit:plan.test"}, "plan", "clock"});
    store::kv_set(con, "arrival.messages", "2026-03-02T09:59:00Z");
    con.commit();
  }
  configure(false, true);
  auto r = run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "gaps: 0 said\n");
  EXPECT_EQ(ntfy.requests().size(), 0u);
  {
    store::Db con = store::Db::open(db);
    // The run with telling switched off left the arrival unconsumed, so the next run can still
    // report it.
    EXPECT_FALSE(store::kv_get(con, "gaps.seen.messages"));
  }

  configure(true, true);
  r = run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "gaps: 6 said\n");
  ASSERT_EQ(ntfy.requests().size(), 1u);
  const json sent = json::parse(ntfy.requests()[0]["body"].get<std::string>());
  store::Db con = store::Db::open(db);
  const auto id = *con.scalar_int("SELECT MAX(id) FROM recommendations");
  EXPECT_EQ(sent["title"], "Kavio: something moved");
  EXPECT_EQ(sent["priority"], 3);
  std::string want;
  for (int i = 0; i < 6; ++i) want += "- Hole in the plan " + std::to_string(i) + "\n";
  EXPECT_EQ(sent["message"], want + "and 1 more\n(#" + std::to_string(id) + ")");
  ASSERT_EQ(sent["actions"].size(), 3u);
  EXPECT_EQ(sent["actions"][0]["url"], ntfy.base_url() + "/ctl");
  // Only the start is compared, because more text follows the tap word in the action body.
  EXPECT_TRUE(sent["actions"][0]["body"].get<std::string>().starts_with(std::to_string(id) + ":up."));
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM gaps WHERE said_at IS NOT NULL AND rec_id = ?", {id}), 6);
  EXPECT_EQ(store::kv_get(con, "gaps.seen.messages"), "2026-03-02T09:59:00Z");

  configure(true, false);
  r = run();
  EXPECT_EQ(r.out, "gaps: 1 said\n") << r.err;
  ASSERT_EQ(ntfy.requests().size(), 2u);
  // Kept as raw JSON and not parsed, so the line break in the message is searched for below in its
  // escaped form.
  const std::string plain = ntfy.requests()[1]["body"].get<std::string>();
  // With full_text off, the row's title must not appear anywhere in the request, only the general
  // sentence and the id.
  EXPECT_EQ(plain.find("Hole in the plan"), std::string::npos) << plain;
  EXPECT_NE(plain.find("Kavio has something for you in the window.\\n(#"), std::string::npos) << plain;
}

TEST_F(GapsJob, AFailingLaneSaysSoAndExitsOne) {
  configure(true, true);
  {
    store::Db con = store::Db::open(db);
    // Without this table the lane cannot store or read a recommendation, so the pass ends in an
    // error.
    con.execute_script("DROP TABLE recommendations");
    open_or_refresh(con, util::SystemClock(), "plan.test", "k", Wanted{"T", 0.9, {}, "plan", "clock"});
  }
  const auto r = run();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("quendo: gaps lane failed: "), std::string::npos) << r.err;
  // The "said" line belongs to a finished pass, so a failed one must leave standard output empty.
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace kavio::gaps
