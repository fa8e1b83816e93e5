/*
 * Drives run_presence pass by pass against a fresh database, with a fixed clock and a push whose
 * calls are recorded. A test seeds rows or edits cfg, runs passes through the fixture, then reads
 * back the return value, the recorded pushes and the newest presence_ticks row. Passes within one
 * test share the database and the clock, so an expectation depends on the passes before it, and
 * time moves only where the test advances it. The last test calls the text builders directly.
 */
#include "presence/presence.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/recording_push.hpp"
#include "util/testing.hpp"

namespace kavio::presence {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::minutes;

// Pass only text that parses: the optional is dereferenced untested, so a mistyped literal is
// undefined behaviour rather than a failed expectation.
util::Instant at(const char* t) { return *util::parse_iso_utc(t); }

class Presence : public ::testing::Test {
 protected:
  void SetUp() override {
    con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
    // The gate's max_per_day of 50 lies far above the presence cap of 3, so the daily cap met in
    // these tests is presence's own. Spontaneous messages are on unless a test turns them off.
    cfg = config::deep_merge(config::DEFAULTS(), Json{{"timezone", "Europe/Berlin"},
                                                  {"interventions", {{"spontaneous", true}, {"max_per_day", 50}}},
                                                  {"delivery", {{"channel", "companion"}}}});
  }
  // cfg and clock are handed over at each call, so a test may change either between passes. The
  // judge stays at its empty default, so drift raised here can only come from stored observations.
  int pass() { return run_presence(con, cfg, clock, deliver::Push::of(rec.push())); }
  // Yields JSON null before the first tick. Ordered JSON objects compare equal only when their
  // keys stand in the same order, so an expected object must list trigger, outcome, codes exactly
  // like this one.
  Json last_tick() {
    auto r = con.query_one("SELECT * FROM presence_ticks ORDER BY id DESC LIMIT 1");
    if (!r) return nullptr;
    return Json{{"trigger", r->get_text("trigger_type")},
                {"outcome", r->get_text("outcome")},
                {"codes", Json::parse(r->get_text("reason_codes"))}};
  }
  // The payload is stored as given, so the caller supplies whole JSON text. The commit keeps the
  // seed row out of the transactions that the next pass opens on the same connection.
  void event(util::Instant ts, const std::string& payload) {
    con.exec("INSERT INTO events (ts, ts_end, source, payload) VALUES (?, ?, 'calendar', ?)",
             {util::iso_utc(ts), util::iso_utc(ts + minutes(30)), payload});
    con.commit();
  }
  // Source and summary are the same in each row, so tests tell rows apart by ref or by the
  // returned id.
  std::int64_t decision(const std::string& created, const std::string& decision, const std::string& action,
                        const std::string& codes, const std::string& ref) {
    con.exec("INSERT INTO intake_decisions (created_at, source_ref, source, decision, action_type, summary, "
             "reason_codes) VALUES (?, ?, 'mail', ?, ?, 'Dentist moved to Friday', ?)",
             {created, ref, decision, action, codes});
    con.commit();
    return con.last_insert_rowid();
  }

  // Declared before con on purpose: members are destroyed in reverse order, so the connection
  // closes while the directory still exists.
  kavio::util::testing::TempDir dir;
  store::Db con;
  Json cfg;
  // One minute short of the default active_start of 08:30. The date lies before Berlin's change to
  // summer time, so local time is UTC plus one hour.
  util::FixedClock clock{at("2026-03-18T07:29:00Z")};   // 08:29 in Berlin
  testing::peers::RecordingPush rec;
};

TEST_F(Presence, CheckInsArePacedByHoursContextIntervalAndDailyCap) {
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(last_tick(), (Json{{"trigger", "baseline_checkin"}, {"outcome", "skipped"},
                               {"codes", Json::array({"outside_presence_hours"})}}));

  clock.advance({.minutes = 31});   // 09:00
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(last_tick()["codes"], Json::array({"no_upcoming_schedule_context"}));
  // A skipped pass must leave the key unset; otherwise the 180-minute interval would start
  // although nothing was said.
  EXPECT_FALSE(store::kv_get(con, LAST_CHECKIN_KEY));

  event(clock.now() + minutes(60), R"({"summary": "Standup"})");
  // Starts 50 minutes before Standup, yet the message must name Standup: an all-day entry does not
  // count as the next step.
  event(clock.now() + minutes(10), R"({"summary": "Holiday", "all_day": true})");
  EXPECT_EQ(pass(), 1);
  ASSERT_EQ(rec.calls().size(), 1u);
  EXPECT_EQ(rec.calls()[0].title, "Kavio check-in");
  const auto rec_row = con.query_one("SELECT id, message, type, reason_codes FROM recommendations ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(rec_row->get_text("type"), "baseline_checkin");
  EXPECT_EQ(rec_row->get_text("message"),
            "Next up: 10:00 - Standup.\nQuick check-in: are you set up for it, or should I protect the next "
            "step?\n(#" + std::to_string(rec_row->get_int("id")) + ")");
  EXPECT_EQ(Json::parse(rec_row->get_text("reason_codes"))[0], "first_presence_checkin");
  EXPECT_EQ(store::kv_get(con, LAST_CHECKIN_KEY), "2026-03-18T08:00:00Z");

  // Inside the interval: not due.
  EXPECT_EQ(pass(), 0);
  // The clock still stands at the check-in's 08:00Z, so 0 of the 180 minutes have passed.
  EXPECT_EQ(last_tick()["codes"], Json::array({"presence_interval_not_due"}));

  // With no interval, only the daily cap can stop a check-in. One is already counted, so two more
  // reach the cap of 3 and the next is refused, all at the same instant.
  cfg["presence"]["checkin_interval_minutes"] = 0;
  EXPECT_EQ(pass(), 1);
  EXPECT_EQ(pass(), 1);
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(last_tick(), (Json{{"trigger", "baseline_checkin"}, {"outcome", "skipped"},
                               {"codes", Json::array({"presence_daily_cap"})}}));
  // A setting that does not read is used at its default, with one line.
  cfg["presence"]["active_hours"] = "all day";
  ::testing::internal::CaptureStderr();
  const Settings s = settings(cfg);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quendo: presence.active_hours unreadable; using the default\n");
  EXPECT_EQ(s.active_start, 8 * 60 + 30);
}

TEST_F(Presence, AnEligibleDecisionBehindAFullBatchIsNotedAndThePileSaidOnce) {
  clock.advance({.hours = 2});
  // 250 rows exceed INTAKE_BATCH (200) and were inserted before the wanted row, so a pass that
  // looked at the first batch alone would not reach it.
  for (int i = 0; i < 250; ++i)
    decision("2026-03-17T08:00:00Z", "act", "calendar_notice", R"(["calendar_change"])", "event:" + std::to_string(i));
  // confirm_promise is a surfacing action, so it is the reason codes that must keep this row out.
  const auto noisy = decision("2026-03-17T08:00:00Z", "ask", "confirm_promise",
                              R"(["message_promise_candidate", "not_a_promise"])", "event:noisy");
  const auto wanted = decision("2026-03-17T09:00:00Z", "act", "calendar_notice", R"(["time_sensitive"])", "event:900");
  EXPECT_EQ(pass(), 1);
  const auto member = con.scalar_int("SELECT recommendation_id FROM intake_decisions WHERE id = ?", {wanted});
  ASSERT_TRUE(member);
  EXPECT_FALSE(con.scalar_int("SELECT recommendation_id FROM intake_decisions WHERE id = ?", {noisy}));
  const auto member_row = con.query_one("SELECT message, delivered FROM recommendations WHERE id = ?", {*member});
  // The member gets its own recommendation row, marked undelivered, because the push carries just
  // the summary.
  EXPECT_EQ(member_row->get_int("delivered"), 0);
  EXPECT_EQ(member_row->get_text("message"),
            "This looks actionable from incoming data.\nSource: event:900.\nWhat I understood: Dentist moved to "
            "Friday\nWhat I need: approve, edit, or dismiss the action.");
  ASSERT_EQ(rec.calls().size(), 1u);
  EXPECT_EQ(rec.calls()[0].title, "Kavio: decisions waiting");
  // rfind with position 0 tests the prefix and leaves the tail of the body open. The singular
  // wording shows that the other 251 decisions were not counted.
  EXPECT_EQ(rec.calls()[0].body.rfind("There's one thing from your incoming data I need a decision about.", 0), 0u);
  EXPECT_EQ(last_tick()["outcome"], "surfaced");

  // The summary still holds the floor while its member waits: the pass goes
  // on to the check-in instead.
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(rec.calls().size(), 1u);
  EXPECT_EQ(last_tick()["trigger"], "baseline_checkin");
}

TEST_F(Presence, ASuppressedLearningQuestionWaitsAnHourAndThePassGoesOn) {
  clock.advance({.hours = 2});
  cfg["presence"]["surface_learning_questions"] = true;
  // Makes the gate hold the question back, which must not end the pass.
  cfg["interventions"]["spontaneous"] = false;
  con.exec("INSERT INTO learning_questions (created_at, source_ref, domain, question, why) VALUES "
           "('2026-03-17T08:00:00Z', 'message:4', 'people', 'Who is the second dentist?', 'Two appear in mail.')");
  con.commit();
  EXPECT_EQ(pass(), 0);
  const auto q = con.query_one("SELECT last_surfaced, recommendation_id FROM learning_questions");
  // The attempt is stamped although nothing was delivered, and this stamp starts the wait of
  // QUESTION_RETRY_AFTER. The question is not linked to the suppressed recommendation.
  EXPECT_EQ(q->opt_text("last_surfaced"), "2026-03-18T09:29:00Z");
  EXPECT_FALSE(q->opt_int("recommendation_id"));
  const auto r = con.query_one("SELECT type, message, intervention_level FROM recommendations WHERE type = 'learning_question'");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_text("message").rfind("Who is the second dentist? - Two appear in mail. Tell me, or say to drop it.", 0), 0u);
  EXPECT_EQ(last_tick()["trigger"], "baseline_checkin");   // the pass went on

  clock.advance({.minutes = 30});
  pass();
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM recommendations WHERE type = 'learning_question'"), 1);
  // Now 61 minutes after the stamp of 09:29Z, so the question is tried again and a second row
  // appears; at 30 minutes it was still waiting.
  clock.advance({.minutes = 31});
  pass();
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM recommendations WHERE type = 'learning_question'"), 2);
}

TEST_F(Presence, AnAcceptedPlanIsCheckedAndADriftRaisedOnce) {
  clock.advance({.hours = 2});   // 10:29 in Berlin
  con.exec("INSERT INTO agendas (id, local_date, timezone, status, created_at, updated_at) "
           "VALUES (1, '2026-03-18', 'Europe/Berlin', 'draft', '2026-03-18T05:00:00Z', '2026-03-18T05:00:00Z')");
  // The block runs from 09:00Z to 11:00Z and so contains the clock's 09:29Z: it is the current
  // step once the plan is accepted.
  con.exec("INSERT INTO agenda_blocks (agenda_id, start_at, end_at, title, kind, consequence) VALUES "
           "(1, '2026-03-18T09:00:00Z', '2026-03-18T11:00:00Z', 'Write report', 'work', 'The report slips to Friday.')");
  con.commit();
  // A draft is not supervised: the pass reaches the baseline check-in.
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(last_tick()["codes"], Json::array({"no_upcoming_schedule_context"}));

  con.exec("UPDATE agendas SET status = 'accepted', accepted_at = '2026-03-18T06:00:00Z'");
  con.commit();
  EXPECT_EQ(pass(), 1);
  ASSERT_EQ(rec.calls().size(), 1u);
  EXPECT_EQ(rec.calls()[0].title, "Quick reality check");
  EXPECT_EQ(rec.calls()[0].body.rfind("The plan has Write report now.\nI don't have enough evidence to know whether the "
                                      "day still matches the plan. What are you doing right now?",
                                      0),
            0u);
  // The reality check is booked under the baseline trigger and sets LAST_CHECKIN_KEY, so it shares
  // its pacing with the calendar check-in.
  EXPECT_EQ(last_tick()["trigger"], "baseline_checkin");
  EXPECT_TRUE(store::kv_get(con, LAST_CHECKIN_KEY));

  // The clock has not moved since the reality check, so raising this drift also shows that the
  // check-in interval does not hold drift back.
  con.exec("INSERT INTO agenda_observations (agenda_id, observed_at, source, activity, confidence) "
           "VALUES (1, ?, 'direct', 'watching videos', 1.0)",
           {util::iso_utc(clock.now())});
  con.commit();
  const auto obs = *con.scalar_int("SELECT MAX(id) FROM agenda_observations");
  EXPECT_EQ(pass(), 1);
  ASSERT_EQ(rec.calls().size(), 2u);
  EXPECT_EQ(rec.calls()[1].title, "The plan may be drifting");
  // The stored consequence is fitted into a running sentence: "The report slips to Friday." loses
  // its capital.
  EXPECT_EQ(rec.calls()[1].body.rfind("You appear to be watching videos. The plan has Write report now.\nI may be "
                                      "reading a deviation; if it continues, the report slips to Friday.\nDo you "
                                      "want to return to the plan, or should I adapt it around what you're doing?",
                                      0),
            0u);
  EXPECT_EQ(last_tick(), (Json{{"trigger", "agenda_drift"}, {"outcome", "surfaced"},
                               {"codes", Json::array({"possible_agenda_drift", "direct_activity_mismatch"})}}));
  // The key names the observation rather than a time, which is how the next pass recognises the
  // same drift.
  EXPECT_EQ(store::kv_get(con, LAST_DRIFT_KEY), "observation:" + std::to_string(obs));
  // The same drift is raised once.
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(rec.calls().size(), 2u);
}

TEST_F(Presence, TextsOfThePileAndTheStamp) {
  EXPECT_EQ(intake_pile_body(3),
            "There are 3 things from your incoming data I need decisions about. I've lined them up in the Window "
            "\xE2\x80\x94 one tap each, and nothing happens on its own. I won't interrupt you once per item.");
  EXPECT_EQ(local_stamp(at("2025-03-03T13:05:00Z"), cfg), "Mon 03 Mar 14:05");
  con.exec("INSERT INTO messages (id, source, source_record_id, ts, is_from_me) VALUES (7, 'signal', 'a', "
           "'2025-03-03T13:05:00Z', 1)");
  // Four missing items are stored and the body must show the first three, so "x" proves the limit.
  con.exec("INSERT INTO intake_reasoning (source_ref, summary, interpretation, decision_hint, missing_context) VALUES "
           "('message:7', 'A lunch offer.', 'Wants Friday', 'ask', '[\"which Friday\", \"where\", \"who pays\", \"x\"]')");
  con.commit();
  EXPECT_EQ(decision_body(con, cfg, Json{{"source_ref", "message:7"}, {"decision", "ask"}, {"summary", "Lunch"}}),
            "I need a decision about incoming data.\nSource: Signal from you at Mon 03 Mar 14:05. What I understood: "
            "A lunch offer. My interpretation: Wants Friday. Missing context: which Friday; where; who pays.\nWhat I "
            "understood: Lunch\nWhat I need: answer the question, approve the action, or tell me to dismiss it.");
  // Without a message row the reference itself stands in as the source, and "act" selects a
  // different opening and closing sentence than "ask".
  EXPECT_EQ(decision_body(con, cfg, Json{{"source_ref", "message:99"}, {"decision", "act"}, {"summary", "S"}}),
            "This looks actionable from incoming data.\nSource: message:99 (message row not found).\nWhat I "
            "understood: S\nWhat I need: approve, edit, or dismiss the action.");
}

}  // namespace
}  // namespace kavio::presence
