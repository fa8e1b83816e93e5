// The morning brief and its leave-by nudges on a real SQLite file: the day
// plan's arithmetic, the accepted-agenda overlay, the brief's persisted row
// and hand-off, the plain text on a model failure, and the nudges' once-only
// hand-off across runs, switch changes, quiet hours and failing transports.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "briefs/morning.hpp"
#include "chat/verify/continuity.hpp"
#include "config/config.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/recording_push.hpp"

namespace kavio::briefs::morning {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The optional is dereferenced without a check, so the text must be a well-formed UTC timestamp.
util::Instant at(const std::string& t) { return *util::parse_iso_utc(t); }

// Builds the JSON shape plan_day reads, with a null ts_end, so the event counts by its start
// alone. It carries no source_ref, which leaves the id as the only source for a leave-by's
// reference.
Json event(std::int64_t id, const std::string& ts, const std::string& summary, const std::string& location = "",
           bool all_day = false) {
  return {{"id", id}, {"ts", ts}, {"ts_end", nullptr}, {"source", "calendar"}, {"type", "event"},
          {"payload", {{"summary", summary}, {"location", location}, {"all_day", all_day}}}};
}

// Gives the same journey time for any named place. An empty location yields no estimate, and
// passing nullopt plays a place with no known route, which is different from a route of zero
// minutes.
TravelLookup fixed(std::optional<int> minutes) {
  return [minutes](const std::string& loc) { return loc.empty() ? std::nullopt : minutes; };
}

// Leave time is start minus journey minus BUFFER_MIN, and each nudge lies one offset before that.
// For a 09:00 start and 20 minutes: 09:00 - 20 - 5 = 08:35, with nudges at 08:20 and 08:30.
TEST(PlanDay, LeaveByArithmetic) {
  const Json cfg = {{"timezone", "UTC"}, {"brief", {{"nudge_offsets_min", {15, 5}}}}};
  struct Case {
    const char* name;
    std::string now;
    std::optional<int> minutes;
    Json ev;
    // An empty list means that no leave-by may be planned at all.
    std::vector<std::string> want;   // leave time then nudge times
  } cases[] = {
      {"20 minutes", "2026-03-05T07:00:00Z", 20, event(1, "2026-03-05T09:00:00Z", "Dentist", "[[D1]]"),
       {"2026-03-05T08:35:00Z", "2026-03-05T08:20:00Z", "2026-03-05T08:30:00Z"}},
      {"at 08:25 only one nudge left", "2026-03-05T08:25:00Z", 20,
       event(1, "2026-03-05T09:00:00Z", "Dentist", "[[D1]]"), {"2026-03-05T08:35:00Z", "2026-03-05T08:30:00Z"}},
      {"zero minutes is an estimate", "2026-03-05T07:00:00Z", 0, event(1, "2026-03-05T09:00:00Z", "Gym", "[[G1]]"),
       {"2026-03-05T08:55:00Z", "2026-03-05T08:40:00Z", "2026-03-05T08:50:00Z"}},
      {"no route", "2026-03-05T07:00:00Z", std::nullopt, event(1, "2026-03-05T09:00:00Z", "Gym", "[[G1]]"), {}},
      {"all day", "2026-03-05T07:00:00Z", 20, event(1, "2026-03-05T00:00:00Z", "Holiday", "[[G1]]", true), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::FixedClock clock(at(c.now));
    // No date is passed, so the planned day has to come from the clock read in the configured
    // zone.
    const DayPlan plan = plan_day({c.ev}, {}, cfg, clock, fixed(c.minutes), std::nullopt, false);
    EXPECT_EQ(plan.date_local, "2026-03-05");
    if (c.want.empty()) {
      EXPECT_TRUE(plan.leave_bys.empty());
      continue;
    }
    // An assertion that stops the test, because the next line indexes the first element.
    ASSERT_EQ(plan.leave_bys.size(), 1u);
    const LeaveBy& lb = plan.leave_bys[0];
    std::vector<std::string> got = {util::iso_utc(lb.leave_at)};
    // Only nudges still ahead of the clock are listed. At 08:25 the 08:20 one has gone by and
    // 08:30 alone remains.
    for (auto t : lb.nudge_times) got.push_back(util::iso_utc(t));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(lb.source_ref, "event:1");
  }
}

TEST(PlanDay, NudgeOffsetsKeepOnlyWholeMinutesOfADay) {
  // Without any configuration the offsets are 15 and 5 minutes, which the tests below that set
  // none rely on.
  EXPECT_EQ(nudge_offsets(Json::object()), (std::vector<int>{15, 5}));
  // The string, the boolean, -1, 1441 and 2.5 are dropped one by one without spoiling the rest.
  // 30.0 stays because its value is whole, and 1440 because the upper bound is inclusive. The
  // configured order is kept.
  EXPECT_EQ(nudge_offsets({{"brief", {{"nudge_offsets_min", {10, "5", true, -1, 1441, 2.5, 30.0, 1440}}}}}),
            (std::vector<int>{10, 30, 1440}));
}

// Runs the whole brief against a database file of its own, with a recording transport and a
// scripted model. A test adds events, changes cfg or answer if it needs to, calls run, then reads
// the rows, the pushes and the prompts the model was given.
class Brief : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = store::testing::make_temp_dir("kavio-briefs");
    con = store::Db::open(store::testing::fresh_db_copy(dir_));
    con.exec("INSERT OR REPLACE INTO source_permissions(source, collect, derive, proactive) VALUES ('calendar', 1, 1, 1)");
    // SQLite refuses BEGIN IMMEDIATE inside an open transaction, and the nudge code starts one on
    // this same connection, so setup writes are committed first.
    con.commit();
    // Only the journey from [[HomeA]] to [[Dentistry1]] is set here, so the tests use that place
    // when they want a leave-by. London is on UTC in December, which lets the stored UTC times and
    // the shown local times read alike.
    cfg = config::deep_merge(config::DEFAULTS(),
                         {{"timezone", "Europe/London"},
                          {"quiet_hours", {"22:30", "06:30"}},
                          {"interventions", {{"spontaneous", true}}},
                          {"delivery", {{"channel", "ntfy"}}},
                          {"travel_minutes", {{"[[HomeA]]->[[Dentistry1]]", 20}}}});
  }
  // The connection is closed before its directory is deleted. One test also calls this by hand,
  // followed by SetUp, to start each of its cases on a new database.
  void TearDown() override {
    con.close();
    std::filesystem::remove_all(dir_);
  }
  // Returns the row id, from which tests build the "event:<id>" reference they expect. An empty
  // end is stored as NULL, not as an empty string.
  std::int64_t add_event(const std::string& ts, const std::string& summary, const std::string& location,
                         const std::string& end = "") {
    const Json payload = {{"summary", summary}, {"location", location}, {"calendar", "Home"}};
    con.exec("INSERT INTO events(ts, ts_end, source, type, payload) VALUES (?, ?, 'calendar', 'event', ?)",
             {ts, end.empty() ? store::Param(nullptr) : store::Param(end), payload.dump()});
    con.commit();
    return con.last_insert_rowid();
  }
  // Leaves date and delay unset, so the clock decides the day and the brief is pushed without a
  // delay.
  std::string run(const util::Clock& clock, bool fail_model = false) {
    return run_brief(con, cfg, clock, deliver::Push::of(pushes.push()), ask(fail_model), std::nullopt, std::nullopt,
                     false);
  }
  // The returned callable holds this, so it must not outlive the fixture. It reads answer when it
  // is called, so a test may set that any time before run.
  llm::gateway::AskCall ask(bool fail) {
    return [this, fail](store::Db&, const std::string&, const std::string& user, const Json&,
                        const std::optional<std::string>&) -> std::string {
      // Recorded before the failure is thrown, so a failed call leaves its prompt here too.
      users.push_back(user);
      if (fail) throw std::runtime_error("engine unreachable");
      // The default narration cites day:2026-12-17. It passes the evidence check only when the
      // brief is for that date, so a test on another day has to set its own answer.
      return answer.empty() ? "A calm day: the dentist at three.\n" + reasoning("answer", "day:2026-12-17") : answer;
    };
  }
  // The reasoning block of the response contract, citing one reference.
  static std::string reasoning(const std::string& decision, const std::string& ref) {
    // Every field is filled with a plausible value, so that a rejected answer fails on its
    // decision or its reference and not on the block's form. An abstention also needs a different
    // move class from an answer.
    const Json block = {{"decision", decision},
                        {"rationale", "Narrated from the day's context."},
                        {"confidence", 0.9},
                        {"evidence_refs", {ref}},
                        {"disputed_claims", Json::array()},
                        {"required_capabilities", Json::array()},
                        {"next_move", "Read the day."},
                        {"next_move_class", decision == "abstain" ? "defer_with_recovery" : "inform"}};
    return "[[kavio-reasoning]]\n" + block.dump() + "\n[[/kavio-reasoning]]";
  }
  // Ordered by id, which is insertion order, so a nudge recorded again by a later pass comes after
  // its earlier row.
  std::vector<store::Row> rows(const std::string& type) {
    return con.query("SELECT * FROM recommendations WHERE type = ? ORDER BY id", {type});
  }

  std::filesystem::path dir_;
  store::Db con;
  Json cfg;
  // SetUp does not clear this, so a test that repeats SetUp keeps seeing the pushes of its earlier
  // cases.
  testing::peers::RecordingPush pushes;
  // The context text of each model call, in call order.
  std::vector<std::string> users;
  std::string answer;   // the model's answer; empty: a good narration
};

TEST_F(Brief, DeliversTheNarrationAndSchedulesEachNudgeOnce) {
  // 06:45 is just past the end of the quiet hours at 06:30.
  util::FixedClock clock(at("2026-12-17T06:45:00Z"));
  const auto id = add_event("2026-12-17T15:00:00Z", "Dentist", "[[Dentistry1]]", "2026-12-17T16:00:00Z");
  // The reasoning block is stripped from the delivered text, along with the newline before it.
  EXPECT_EQ(run(clock), "A calm day: the dentist at three.");

  ASSERT_EQ(users.size(), 1u);
  EXPECT_NE(users[0].find("Kid day: unknown \xe2\x80\x94 custody calendar not connected yet (say so if asked; never guess)"),
            std::string::npos);
  // 15:00 less 20 minutes of travel and the 5 minute buffer is 14:35.
  EXPECT_NE(users[0].find("- leave by 14:35 for Dentist"), std::string::npos);
  EXPECT_NE(users[0].find("- 15:00 Dentist @ [[Dentistry1]]"), std::string::npos);

  const auto brief = rows("brief");
  ASSERT_EQ(brief.size(), 1u);
  // The row is inserted with delivered 0, so a 1 shows that the hand-off succeeded and was written
  // back.
  EXPECT_EQ(brief[0].get_int("delivered"), 1);
  EXPECT_EQ(brief[0].get_text("reason_codes"), "[\"morning_brief\"]");
  EXPECT_EQ(brief[0].get_text("ts"), "2026-12-17T06:45:00Z");

  const auto nudges = rows("nudge");
  ASSERT_EQ(nudges.size(), 2u);
  const std::string ref = "event:" + std::to_string(id);
  // The row records the source, the leave time and the fire time, which tell one nudge from
  // another: 14:35 less 15 minutes is 14:20, and less 5 is 14:30.
  EXPECT_EQ(nudges[0].get_text("features_used"),
            "[\"" + ref + "\", \"leave_by_at:2026-12-17T14:35:00Z\", \"fire_at:2026-12-17T14:20:00Z\", \"route:ntfy\"]");
  EXPECT_EQ(nudges[1].get_text("features_used"),
            "[\"" + ref + "\", \"leave_by_at:2026-12-17T14:35:00Z\", \"fire_at:2026-12-17T14:30:00Z\", \"route:ntfy\"]");
  // Stored in the vault's scrubbed form, which writes the dash plainly; pushed as written.
  EXPECT_EQ(nudges[0].get_text("message"), "Leave by 14:35 for Dentist ([[Dentistry1]]) - 15 min");
  EXPECT_EQ(nudges[1].get_text("message"), "Leave by 14:35 for Dentist ([[Dentistry1]]) - 5 min");
  for (const auto& n : nudges) {
    EXPECT_EQ(n.get_text("outcome"), "leave_by_scheduled");
    EXPECT_EQ(n.get_int("delivered"), 1);
    EXPECT_EQ(n.get_int("intervention_level"), 3);
    EXPECT_EQ(n.get_text("reason_codes"), "[\"leave_by\"]");
  }

  auto calls = pushes.calls();
  // Two nudges and then the brief. The nudges come first because they are handed over before the
  // model is asked.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].title, "Leave-by");
  EXPECT_EQ(calls[0].body, "Leave by 14:35 for Dentist ([[Dentistry1]]) \xe2\x80\x94 15 min");
  EXPECT_EQ(calls[1].body, "Leave by 14:35 for Dentist ([[Dentistry1]]) \xe2\x80\x94 5 min");
  EXPECT_EQ(calls[0].priority, 4);
  // The delay is the absolute fire time in Unix seconds written as text, not the time left to
  // wait.
  EXPECT_EQ(calls[0].delay.value_or(""), std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                               at("2026-12-17T14:20:00Z").time_since_epoch()).count()));
  EXPECT_EQ(calls[1].delay.value_or(""), std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                               at("2026-12-17T14:30:00Z").time_since_epoch()).count()));
  EXPECT_EQ(calls[2].title, "Morning Brief");
  EXPECT_EQ(calls[2].priority, 3);
  EXPECT_FALSE(calls[2].delay.has_value());
  EXPECT_TRUE(calls[2].actions.is_null());

  // A second run narrates again but hands no nudge over twice.
  clock.advance({.minutes = 10});
  // The model is asked again and one more brief goes out, but both nudges are already recorded as
  // scheduled, so the push count rises by one only.
  run(clock);
  calls = pushes.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].title, "Morning Brief");
  EXPECT_EQ(rows("nudge").size(), 2u);
}

// The owner's chat reply binds to the brief through its interaction.
TEST_F(Brief, RegistersItsConversationalHandOffAndMarksItNotified) {
  util::FixedClock clock(at("2026-12-17T06:45:00Z"));
  // The calendar is empty here, and a brief is still written and handed over.
  run(clock);
  const auto brief = rows("brief");
  ASSERT_EQ(brief.size(), 1u);
  const auto hand_off = con.query_one("SELECT id, state, delivery_state FROM interaction_continuity WHERE recommendation_id = ?",
                                      {brief[0].get_int("id")});
  ASSERT_TRUE(hand_off) << "the brief is registered for a reply in chat";
  EXPECT_EQ(hand_off->get_text("state"), "open");
  // Being open for a reply and being delivered are tracked separately; this one moves to notified
  // once the push has gone out.
  EXPECT_EQ(hand_off->get_text("delivery_state"), "notified");
  // Reads the same hand-off through the chat side, which must offer that one item and name the
  // brief's row.
  const auto open = chat::continuity::snapshot(con, cfg, clock);
  ASSERT_EQ(open["items"].size(), 1u) << open.dump();
  EXPECT_EQ(open["items"][0]["id"], hand_off->get_int("id")) << open.dump();
  EXPECT_EQ(open["items"][0]["recommendation_id"], brief[0].get_int("id")) << open.dump();
}

TEST_F(Brief, ModelFailureDeliversThePlainText) {
  util::FixedClock clock(at("2026-12-17T06:45:00Z"));
  add_event("2026-12-17T15:00:00Z", "Dentist", "[[Dentistry1]]");
  add_event("2026-12-18T10:00:00Z", "Call", "");
  const std::string text = run(clock, true);
  // The plain text is built from the plan alone. The leave-by is the usual 14:35, and tomorrow is
  // given as a count, here the one call on the 18th.
  EXPECT_EQ(text,
            "Your morning, plainly (2026-12-17):\nI don't know \xe2\x80\x94 no custody calendar connected yet.\n"
            "15:00 Dentist \xe2\x80\x94 leave by 14:35\nTomorrow: 1 event(s).");
  const auto brief = rows("brief");
  ASSERT_EQ(brief.size(), 1u);
  EXPECT_EQ(brief[0].get_text("reason_codes"), "[\"morning_brief\", \"fallback\"]");
  EXPECT_EQ(brief[0].get_int("delivered"), 1);
  EXPECT_EQ(rows("nudge").size(), 2u);   // scheduled before the model was asked
}

TEST_F(Brief, FailedHandOffRaisesAndKeepsTheRowUndelivered) {
  util::FixedClock clock(at("2026-12-17T06:45:00Z"));
  // Matches the brief's title and also the title "Kavio"; other pushes would go through.
  pushes.fail_when([](const deliver::PushNotice& n) { return n.title.rfind("Morning", 0) == 0 || n.title == "Kavio"; });
  try {
    run(clock);
    // Reached only if run returned normally; FAIL also leaves the test.
    FAIL() << "no failure raised";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "brief delivery failed \xe2\x80\x94 see recommendations row (delivered=0)");
  }
  // The row was committed before the hand-off, so it outlives the exception and still shows the
  // brief as undelivered.
  const auto brief = rows("brief");
  ASSERT_EQ(brief.size(), 1u);
  EXPECT_EQ(brief[0].get_int("delivered"), 0);
}

TEST_F(Brief, AJourneyValueThatIsNoNumberIsIgnoredAndTheBriefGoesOn) {
  util::FixedClock clock(at("2026-12-17T06:45:00Z"));
  // Replaces the whole table, so no other journey to the dentist is left to fall back on.
  cfg["travel_minutes"] = {{"[[HomeA]]->[[Dentistry1]]", "twenty"}};
  add_event("2026-12-17T15:00:00Z", "Dentist", "[[Dentistry1]]");
  // Capture has to start before run, since the warning is written while the journey table is read.
  CaptureStderr();
  run(clock);
  const std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("quendo: travel_minutes '[[HomeA]]->[[Dentistry1]]' is not a number; ignored\n"),
            std::string::npos);
  // An ignored value counts as no route: the event gets no leave-by, and without one there is
  // nothing to nudge about.
  EXPECT_EQ(users[0].find("leave by"), std::string::npos);
  EXPECT_TRUE(rows("nudge").empty());
  EXPECT_EQ(rows("brief").size(), 1u);
}

TEST_F(Brief, SwitchOffHoldsNudgesBackUntilTheRecoveryPassMayPushThem) {
  util::FixedClock clock(at("2026-12-17T06:45:00Z"));
  cfg["interventions"]["spontaneous"] = false;
  add_event("2026-12-17T15:00:00Z", "Dentist", "[[Dentistry1]]");
  run(clock);
  auto nudges = rows("nudge");
  // Held-back nudges are recorded too. Those rows are what the recovery pass later finds.
  ASSERT_EQ(nudges.size(), 2u);
  for (const auto& n : nudges) {
    EXPECT_EQ(n.get_text("outcome"), "leave_by_suppressed");
    EXPECT_EQ(n.get_text("reason_codes"), "[\"leave_by\", \"spontaneous_off\"]");
    EXPECT_EQ(n.get_int("intervention_level"), 0);
  }
  EXPECT_EQ(pushes.calls().size(), 1u);   // the brief alone

  // The recovery pass does nothing while the switch is off.
  retry_nudges(con, cfg, clock, deliver::Push::of(pushes.push()));
  EXPECT_EQ(pushes.calls().size(), 1u);

  cfg["interventions"]["spontaneous"] = true;
  retry_nudges(con, cfg, clock, deliver::Push::of(pushes.push()));
  // One brief from before plus the two recovered nudges. The clock has not moved from 06:45, so
  // both fire times are still ahead.
  EXPECT_EQ(pushes.calls().size(), 3u);
  nudges = rows("nudge");
  // Recovery inserts new rows and leaves the suppressed ones as they were, hence two and two.
  ASSERT_EQ(nudges.size(), 4u);
  EXPECT_EQ(nudges[2].get_text("outcome"), "leave_by_scheduled");
  EXPECT_EQ(nudges[3].get_text("outcome"), "leave_by_scheduled");
  // The newest row of each nudge now says scheduled, and that is the one that counts, so a further
  // pass neither pushes nor records anything.
  retry_nudges(con, cfg, clock, deliver::Push::of(pushes.push()));
  EXPECT_EQ(pushes.calls().size(), 3u);
  EXPECT_EQ(rows("nudge").size(), 4u);
}

TEST_F(Brief, ANudgeInsideQuietHoursIsHeldBackForGood) {
  // 05:50 for a 06:30 departure (a 06:55 start, 20 minutes and the buffer).
  util::FixedClock clock(at("2026-12-17T05:00:00Z"));
  // The start at 06:55 less 25 minutes gives 06:30, and 40 minutes earlier is 05:50. That falls in
  // the quiet window, which runs across midnight from 22:30 to 06:30.
  cfg["brief"]["nudge_offsets_min"] = {40};
  add_event("2026-12-17T06:55:00Z", "Dentist", "[[Dentistry1]]");
  run(clock);
  auto nudges = rows("nudge");
  ASSERT_EQ(nudges.size(), 1u);
  EXPECT_EQ(nudges[0].get_text("outcome"), "leave_by_suppressed");
  EXPECT_EQ(nudges[0].get_text("reason_codes"), "[\"leave_by\", \"quiet_hours\"]");
  // Unlike a nudge held back by the switch, this one is not taken up again, although its fire time
  // is still ahead of the 05:00 clock.
  retry_nudges(con, cfg, clock, deliver::Push::of(pushes.push()));
  EXPECT_EQ(rows("nudge").size(), 1u);
  // The single push is the brief itself.
  EXPECT_EQ(pushes.calls().size(), 1u);
}

TEST_F(Brief, AHandOffFailingTwiceEndsExhausted) {
  util::FixedClock clock(at("2026-12-17T06:45:00Z"));
  // A single offset gives one nudge, so the rows below are the successive attempts at it.
  cfg["brief"]["nudge_offsets_min"] = {15};
  add_event("2026-12-17T15:00:00Z", "Dentist", "[[Dentistry1]]");
  // Only the nudges fail. The brief still goes through, so run does not throw.
  pushes.fail_when([](const deliver::PushNotice& n) { return n.title == "Leave-by"; });
  run(clock);
  retry_nudges(con, cfg, clock, deliver::Push::of(pushes.push()));
  retry_nudges(con, cfg, clock, deliver::Push::of(pushes.push()));
  const auto nudges = rows("nudge");
  // The first attempt is recorded as failed and the retry as exhausted. The third pass adds no
  // row, because an exhausted nudge is final.
  ASSERT_EQ(nudges.size(), 2u);
  EXPECT_EQ(nudges[0].get_text("outcome"), "leave_by_failed");
  EXPECT_EQ(nudges[1].get_text("outcome"), "leave_by_exhausted");
  for (const auto& n : nudges) EXPECT_EQ(n.get_int("delivered"), 0);
}

TEST_F(Brief, AnAcceptedPlanKeepsOnlyItsAnchorsLeaveBys) {
  util::FixedClock clock(at("2026-12-17T06:45:00Z"));
  const auto dentist = add_event("2026-12-17T15:00:00Z", "Dentist", "[[Dentistry1]]");
  // The coffee is at a place with a known journey, so from the calendar alone it would get a
  // leave-by at 10:35. That makes its missing nudges the plan's doing.
  add_event("2026-12-17T11:00:00Z", "Coffee", "[[Dentistry1]]");
  con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at, source_refs) VALUES "
           "('2026-12-17', 'Europe/London', 'accepted', 'x', 'x', '[\"goal:1\"]')");
  // Read before the next insert, which would replace the connection's last row id.
  const auto agenda = con.last_insert_rowid();
  con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, source_ref, expected_place, goal_ref) "
           "VALUES (?, '2026-12-17T15:00:00Z', '2026-12-17T16:00:00Z', 'Dentist', 'anchor', ?, '[[Dentistry1]]', "
           "'goal:7')",
           {agenda, "event:" + std::to_string(dentist)});
  const auto block = con.last_insert_rowid();
  // Inserted after the dentist but starting earlier, and without a title. The context must order
  // blocks by time and show this one as "open".
  con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind) VALUES (?, '2026-12-17T12:00:00Z', "
           "'2026-12-17T13:00:00Z', '', 'free')",
           {agenda});
  con.commit();
  run(clock);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_NE(users[0].find("Accepted plan (the owner's chosen day):\n- 12:00\xe2\x80\x93" "13:00 open\n"
                          "- 15:00\xe2\x80\x93" "16:00 Dentist \xe2\x80\x94 leave by 14:35"),
            std::string::npos);
  // The accepted plan takes the place of the timeline; the two are not shown together.
  EXPECT_EQ(users[0].find("Timeline:"), std::string::npos);
  // Both of the day's entries are in the packet, the one the plan does not hold too.
  EXPECT_NE(users[0].find("Calendar entries today:\n- 11:00 Coffee @ [[Dentistry1]]\n- 15:00 Dentist @ [[Dentistry1]]"), std::string::npos) << users[0];
  EXPECT_EQ(users[0].find("Catch-up task"), std::string::npos);
  const auto brief = rows("brief");
  EXPECT_EQ(brief[0].get_text("reason_codes"), "[\"morning_brief\", \"accepted_agenda\"]");
  // The agenda's own source references go to features_used, while the goal named on a block goes
  // to goal_refs. The different goal numbers keep the two paths apart.
  EXPECT_EQ(brief[0].get_text("features_used"), "[\"agenda:" + std::to_string(agenda) + "\", \"goal:1\"]");
  EXPECT_EQ(brief[0].get_text("goal_refs"), "[\"goal:7\"]");
  const auto nudges = rows("nudge");
  ASSERT_EQ(nudges.size(), 2u);   // the coffee, no anchor, gets none
  // A position of 0 means the list begins with this reference: the nudge is tied to the agenda
  // block, not to the calendar event behind it.
  EXPECT_EQ(nudges[0].get_text("features_used").find("[\"agenda_block:" + std::to_string(block) + "\""), 0u);
}

// The narration passes the answer check Talk's replies pass before it is
// delivered; one that fails is held back for the plain text, which says so.
TEST_F(Brief, TheNarrationIsCheckedBeforeDeliveryAndAFailingOneIsHeldBack) {
  // Each failing case breaks one rule and is sound otherwise. The false claim, for example, cites
  // a real event, so only its wording can hold it back.
  struct Case {
    const char* name;
    std::string answer;
    std::string held;   // empty: delivered as narrated
  } cases[] = {
      {"checked answer", "Dentist at three; leave by 14:35.\n" + reasoning("answer", "event:{id}"), ""},
      {"no reasoning block", "fake reply", "missing_purpose_marker"},
      {"a reference the brief never gave", "Dentist at three.\n" + reasoning("answer", "event:999"),
       "untraceable_evidence"},
      {"an abstention", "I cannot say.\n" + reasoning("abstain", "day:2026-12-17"), "not_an_answer"},
      {"a claim of something done", "I added the dentist to your calendar.\n" + reasoning("answer", "event:{id}"),
       "unbacked_calendar_claim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case an empty database, so the row counts below belong to that case alone.
    // GoogleTest's own SetUp and TearDown still surround the whole loop.
    TearDown();
    SetUp();
    util::FixedClock clock(at("2026-12-17T06:45:00Z"));
    const auto id = add_event("2026-12-17T15:00:00Z", "Dentist", "[[Dentistry1]]");
    answer = c.answer;
    // The event id is known only after the insert, so the ten characters of "event:{id}" are
    // replaced here. Answers without that text are used as they stand.
    if (const auto pos = answer.find("event:{id}"); pos != std::string::npos)
      answer.replace(pos, 10, "event:" + std::to_string(id));
    const std::string text = run(clock);
    const std::string plain =
        "Your morning, plainly (2026-12-17):\nI don't know \xe2\x80\x94 no custody calendar connected yet.\n"
        "15:00 Dentist \xe2\x80\x94 leave by 14:35\nTomorrow: 0 event(s).";
    const auto brief = rows("brief");
    ASSERT_EQ(brief.size(), 1u);
    // Holding a narration back does not stop the brief: the plain text goes out and counts as
    // delivered.
    EXPECT_EQ(brief[0].get_int("delivered"), 1);
    const auto calls = pushes.calls();
    ASSERT_FALSE(calls.empty());
    // Pushes pile up over the cases, so the last one is this case's brief.
    EXPECT_EQ(calls.back().title, "Morning Brief");
    EXPECT_EQ(calls.back().body, text);
    if (c.held.empty()) {
      EXPECT_EQ(text, "Dentist at three; leave by 14:35.");
      EXPECT_EQ(brief[0].get_text("message"), text);
      EXPECT_EQ(brief[0].get_text("reason_codes"), "[\"morning_brief\"]");
      continue;
    }
    // The reason comes first, on a line of its own, followed by the same plain text that a model
    // failure would give.
    EXPECT_EQ(text, held_back_line(c.held) + "\n" + plain);
    // The first twelve characters are enough to recognise the narration; substr stops at the end
    // of the shorter "fake reply".
    EXPECT_EQ(text.find(c.answer.substr(0, 12)), std::string::npos) << "no unchecked words reach the owner";
    EXPECT_EQ(brief[0].get_text("reason_codes"),
              "[\"morning_brief\", \"fallback\", \"answer_held_back\", \"" + c.held + "\"]");
    EXPECT_EQ(rows("nudge").size(), 2u) << "the nudges never wait on the narration";
  }
}

TEST(Narration, EvidenceIsTheBriefsOwnReferencesEachOnce) {
  DayPlan plan;
  plan.date_local = "2026-12-17";
  // The same event twice, to show that a repeated reference is listed once.
  plan.events = {Json{{"id", 4}, {"ts", "2026-12-17T09:00:00Z"}}, Json{{"id", 4}, {"ts", "2026-12-17T09:00:00Z"}}};
  // An entry with its own source_ref is cited by that and not by its id, so event:5 must not
  // appear.
  plan.tomorrow = {Json{{"id", 5}, {"source_ref", "agenda_block:9"}}};
  plan.accepted_agenda_id = 3;
  // Block 9 has already been named by tomorrow's entry and keeps that earlier place; only block 10
  // is added after the agenda.
  plan.accepted_blocks = {Json{{"id", 9}}, Json{{"id", 10}}};
  LeaveBy lb;
  lb.source_ref = "event:4";
  plan.leave_bys = {lb};
  // The order is that of first appearance: day, today, tomorrow, agenda, blocks, leave-bys,
  // promises. The leave-by adds nothing, since event:4 is already there.
  EXPECT_EQ(_evidence_refs(plan, {Json{{"id", 2}, {"what", "call"}}}),
            (std::vector<std::string>{"day:2026-12-17", "event:4", "agenda_block:9", "agenda:3", "agenda_block:10",
                                      "promise:2"}));
}

}  // namespace
}  // namespace kavio::briefs::morning
