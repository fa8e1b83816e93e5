// The baseline strip on a real SQLite file: the ingest stage over a draft
// with one anchor, layers and evidence, the custody reading, the learning
// questions, clock changes, the savepoint and the debt ledger.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "agenda/baseline.hpp"
#include "agenda/store.hpp"
#include "calendar/testing/calendar_test_support.hpp"
#include "store/db.hpp"

namespace kavio::agenda::baseline {
namespace {

using nlohmann::ordered_json;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The parse result is dereferenced without a check, so pass valid UTC literals such as
// 2026-03-10T06:30:00Z.
util::Instant at(const std::string& t) { return *util::parse_iso_utc(t); }

// Each test gets its own database file, a config and a fixed clock. The helpers write rows
// straight into the tables and commit at once, so the code under test, or a second connection,
// sees them as settled data.
struct BaselineFixture : ::testing::Test {
  calendar::testing::TempDb db;
  // A reference into db, so db has to stay declared above it: members are initialised in the order
  // of declaration.
  store::Db& con = db.con;
  // Every weekday is a work day here, so a date reads as work-day unless custody says otherwise.
  // Tests that need a rest-day narrow the list to 0 to 4, Monday to Friday.
  ordered_json cfg = {{"timezone", "Europe/Berlin"},
                      {"baseline", {{"enabled", true}, {"wake_time", "07:00"}, {"work_days", {0, 1, 2, 3, 4, 5, 6}}}}};
  util::FixedClock clock{at("2026-03-10T06:30:00Z")};   // Tuesday 07:30 in Berlin

  // The id is chosen by the caller because attend refers to it as event:<id>. An end of nullopt is
  // stored as NULL. The calendar goes into the payload, where the custody cases need it to tell
  // one calendar from another.
  void event(std::int64_t id, const std::string& ts, const std::optional<std::string>& end, const std::string& summary,
             const std::string& calendar = "Home", bool all_day = false) {
    ordered_json p = {{"source_record_id", "uid-" + std::to_string(id)}, {"summary", summary},
                      {"calendar", calendar}, {"all_day", all_day}};
    con.exec("INSERT INTO events(id, ts, ts_end, source, type, payload) VALUES (?, ?, ?, 'calendar', 'appointment', ?)",
             {id, ts, end, p.dump()});
    con.commit();
  }
  // Marks the event as one the owner attends, confirmed by him. This is what lets the lunch
  // meeting stand in the strip as an anchor and count as owner minutes.
  void attend(const std::string& ref) {
    con.exec("INSERT OR REPLACE INTO agenda_event_roles(event_ref, role, subject, rationale, confidence, judged_at, "
             "brain, user_confirmed) VALUES (?, 'attend', 'owner', 'x', 1.0, '2026-03-10T00:00:00Z', 'local', 1)",
             {ref});
    con.commit();
  }
  // The value column is text, so a list of days is passed as JSON text such as [3, 1, 3].
  // Confirmed is the default; pass false to test that a mere guess is ignored.
  void belief(const std::string& key, const std::string& value, bool confirmed = true) {
    con.exec("INSERT OR REPLACE INTO person_profile(key, value, confidence, user_confirmed) VALUES (?, ?, 0.9, ?)",
             {key, value, confirmed});
    con.commit();
  }
  // Works on wall time, not on minutes elapsed since midnight, so after a clock change it still
  // prints what a Berlin clock shows: 2026-03-29T05:00:00Z gives 07:00. The end of a day prints as
  // 00:00, not 24:00.
  static std::string local(const std::string& utc) {
    const auto lt = util::to_local(at(utc), "Europe/Berlin");
    const auto tod = lt.wall - std::chrono::floor<std::chrono::days>(lt.wall);
    const auto m = std::chrono::duration_cast<std::chrono::minutes>(tod).count();
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(m / 60), static_cast<int>(m % 60));
    return buf;
  }
  // "Title HH:MM-HH:MM" (Berlin time) of the date's planned blocks.
  std::vector<std::string> strip(const std::string& date = "2026-03-10") {
    std::vector<std::string> out;
    // The stored UTC strings share one format, so sorting them as text sorts them by time. The
    // agenda's status is not checked: a date with two agendas would list the planned blocks of
    // both.
    for (const auto& r : con.query("SELECT b.title, b.start_at, b.end_at FROM agenda_blocks b JOIN agendas a "
                                   "ON a.id = b.agenda_id WHERE a.local_date = ? AND b.status = 'planned' "
                                   "ORDER BY b.start_at, b.id",
                                   {date}))
      out.push_back(r.get_text("title") + " " + local(r.get_text("start_at")) + "-" + local(r.get_text("end_at")));
    return out;
  }
  // A NULL or absent result becomes -1, which no expected count can equal, so a query that finds
  // nothing fails the test rather than passing as zero.
  std::int64_t count(const std::string& sql) { return con.scalar_int(sql).value_or(-1); }
  // The stage reports a failure on stderr instead of raising, so the text is kept for assertions
  // and for the message of a failed count.
  long long run_stage() {
    CaptureStderr();
    const auto n = run(con, cfg, clock);
    stderr_text = GetCapturedStderr();
    return n;
  }
  std::string stderr_text;
};

// Covers 08:00 to 22:00 without a gap, 840 minutes: nine baseline blocks of 750 minutes together,
// the 60-minute meeting, and two 15-minute stretches that no kind claimed.
const std::vector<std::string> ROAD_STRIP = {
    "Upkeep 08:00-08:30",  "Deep work 08:30-10:00", "Transition 10:00-10:15", "Deep work 10:15-11:45",
    "Unassigned 11:45-12:00", "Lunch meeting 12:00-13:00", "Admin 13:00-17:00", "Movement 17:00-17:45",
    "Unassigned 17:45-18:00", "Dinner 18:00-19:00", "Leisure 19:00-21:00", "Wind-down 21:00-22:00"};

// One day taken through four states on the same database: defaults, an hourly repeat, confirmed
// beliefs, then custody. Each step builds on the rows of the one before, so their order matters.
TEST_F(BaselineFixture, TheIngestStageLaysTheDayAndAsksOnce) {
  event(1, "2026-03-10T11:00:00Z", "2026-03-10T12:00:00Z", "Lunch meeting");
  attend("event:1");
  // The stage counts baseline blocks alone: of the twelve entries in the strip, the meeting and
  // the two Unassigned stretches are left out.
  EXPECT_EQ(run_stage(), 9) << stderr_text;
  EXPECT_EQ(strip(), ROAD_STRIP);

  const auto movement = *con.query_one("SELECT * FROM agenda_blocks WHERE title = 'Movement'");
  EXPECT_EQ(movement.get_text("kind"), "baseline");
  EXPECT_EQ(movement.get_int("priority"), 30);
  EXPECT_EQ(movement.get_text("flexibility"), "flexible");
  EXPECT_EQ(movement.get_text("atom_kind"), "movement");
  EXPECT_EQ(movement.get_text("layer"), "layer0");
  EXPECT_EQ(movement.get_text("satisfies_json"), "[\"movement_quota\"]");
  EXPECT_EQ(movement.get_text("reason"), REASON);
  EXPECT_EQ(movement.get_text("consequence"), CONSEQUENCE);
  // Compared as exact text, so key order and the spaces after colons and commas are part of what
  // is stored. The wake value is in minutes: 7 * 60 = 420.
  EXPECT_EQ(movement.get_text("evidence_json"),
            "[{\"param\": \"wake_time\", \"value\": 420, \"source\": \"config:baseline.wake_time\"}, "
            "{\"param\": \"day_shape\", \"value\": \"work-day\", \"source\": \"config:baseline.work_days\"}]");
  EXPECT_EQ(*con.scalar_text("SELECT satisfies_json FROM agenda_blocks WHERE title = 'Admin'"), "[]");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_blocks WHERE kind = 'free' AND priority = 20 AND title = 'Unassigned' "
                  "AND reason = 'I had nothing specific to put here.' AND atom_kind IS NULL AND layer IS NULL "
                  "AND evidence_json IS NULL AND satisfies_json IS NULL"),
            2);
  // The ratio is the share of the day that rests on the owner's own word, layer1 plus owner over
  // total: (0 + 60) / 840 = 0.071. Layer-0 minutes do not raise it.
  EXPECT_EQ(*store::kv_get(con, "plan.specificity.2026-03-10"),
            "{\"local_date\": \"2026-03-10\", \"layer0\": 750, \"layer1\": 0, \"owner\": 60, \"unassigned\": 30, "
            "\"total\": 840, \"ratio\": 0.071}");
  // The ledger is written with all its parts even when they are empty. The meeting over the lunch
  // hour charges no debt.
  EXPECT_EQ(*store::kv_get(con, "plan.debt.2026-03-10"),
            "{\"local_date\": \"2026-03-10\", \"displaced\": {}, \"readded\": {}, \"carried\": {}, \"week\": {}, "
            "\"breaches\": {}}");

  // Sorting by id shows the order of asking: the wake time comes before the work days. That order
  // decides which one is asked when there is room for a single question.
  const auto questions = con.query("SELECT * FROM learning_questions ORDER BY id");
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0].get_text("source_ref"), "plan:param:wake_time");
  EXPECT_EQ(questions[0].get_text("question"), "When do you actually wake up, on work days and on rest days?");
  EXPECT_EQ(questions[0].get_text("evidence"), "[\"config:baseline.wake_time\"]");
  EXPECT_EQ(questions[1].get_text("source_ref"), "plan:param:work_days");
  EXPECT_EQ(questions[1].get_text("question"), "Which days of the week are work days for you?");
  for (const auto& q : questions) {
    EXPECT_EQ(q.get_text("domain"), "plan");
    EXPECT_EQ(q.get_text("reason_codes"), "[\"plan_param\", \"layer0_default\"]");
    EXPECT_DOUBLE_EQ(q.get_double("confidence"), 0.6);
    EXPECT_EQ(q.get_text("status"), "open");
  }

  // Hourly again: the same strip, no new question.
  clock.advance({.hours = 1});
  // It is now 08:30 in Berlin, when Upkeep has just ended, yet the strip is laid from 08:00 again
  // and not cut at the current time.
  EXPECT_EQ(run_stage(), 9);
  EXPECT_EQ(strip(), ROAD_STRIP);
  EXPECT_EQ(count("SELECT COUNT(*) FROM learning_questions"), 2);

  // Confirmed beliefs: layer 1, the questions dismissed.
  belief("plan.wake_time", "07:00");
  belief("plan.work_days", "[0,1,2,3,4,5,6]");
  EXPECT_EQ(run_stage(), 9);
  EXPECT_EQ(strip(), ROAD_STRIP);
  EXPECT_EQ(*con.scalar_text("SELECT evidence_json FROM agenda_blocks WHERE title = 'Movement' AND status = 'planned'"),
            "[{\"param\": \"wake_time\", \"value\": 420, \"source\": \"person_profile:plan.wake_time\"}, "
            "{\"param\": \"day_shape\", \"value\": \"work-day\", \"source\": \"person_profile:plan.work_days\"}]");
  // With both parameters confirmed, all nine blocks move to layer1. No status filter is used, so
  // leftover layer1 rows from another pass would show up here as a higher count.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_blocks WHERE kind = 'baseline' AND layer = 'layer1'"), 9);
  // The same 750 minutes now count as the owner's: (750 + 60) / 840 = 0.964.
  EXPECT_NE(store::kv_get(con, "plan.specificity.2026-03-10")->find("\"layer1\": 750, \"owner\": 60, "
                                                                    "\"unassigned\": 30, \"total\": 840, \"ratio\": 0.964}"),
            std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM learning_questions WHERE status = 'dismissed'"), 2);

  // The children with the owner today: the care-day.
  belief("preferred_name", "Ola");
  // An all-day entry from 23:00Z to 23:00Z is exactly the Berlin day of 10 March. Its title names
  // the preferred_name belief, which is how the reading knows that the children are with the
  // owner.
  event(2, "2026-03-09T23:00:00Z", "2026-03-10T23:00:00Z", "Kids with Ola", "Custody", true);
  // Eleven blocks and the meeting fill all 840 minutes, so nothing stays Unassigned. The custody
  // entry shapes the day but takes no block of its own.
  EXPECT_EQ(run_stage(), 11);
  EXPECT_EQ(strip(), (std::vector<std::string>{
                         "Upkeep 08:00-08:30", "Deep work 08:30-10:00", "Transition 10:00-10:15",
                         "Deep work 10:15-11:00", "Admin 11:00-12:00", "Lunch meeting 12:00-13:00",
                         "Movement 13:00-13:45", "Admin 13:45-15:00", "Kids 15:00-18:00", "Dinner 18:00-19:00",
                         "Kids 19:00-21:00", "Wind-down 21:00-22:00"}));
  EXPECT_EQ(*con.scalar_text("SELECT evidence_json FROM agenda_blocks WHERE title = 'Kids' AND status = 'planned' "
                             "LIMIT 1"),
            "[{\"param\": \"wake_time\", \"value\": 420, \"source\": \"person_profile:plan.wake_time\"}, "
            "{\"param\": \"day_shape\", \"value\": \"care-day\", \"source\": \"custody_signal\", "
            "\"custody\": {\"value\": \"with_owner\", \"tentative\": false}}]");
  EXPECT_EQ(*con.scalar_text("SELECT atom_kind FROM agenda_blocks WHERE title = 'Kids' LIMIT 1"), "care");
}

TEST_F(BaselineFixture, CustodyOutranksTheWeekPattern) {
  cfg["baseline"]["work_days"] = ordered_json::array({0, 1, 2, 3, 4});
  belief("preferred_name", "Ola");
  belief("family.coparent_name", "Ivo");
  // The tentative flag is checked for care-day rows alone, since the other shapes carry no custody
  // evidence.
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;   // (title, calendar)
    std::string shape;
    bool tentative;
  };
  // A leading asterisk makes an entry tentative. Alone it still gives a care-day, marked as
  // tentative; next to a firm entry it loses. Two firm entries that disagree cancel out, and a
  // title that does not fit or another calendar gives no reading, so the week pattern decides and
  // Saturday is a rest-day.
  const std::vector<Case> cases = {
      {{{"Kids with Ola", "Custody"}}, "care-day", false},
      {{{"Kids @ Ivo's", "Custody"}}, "rest-day", false},
      {{{"* Kids with Ivo (proposal)", "Custody"}}, "rest-day", false},
      {{{"* Kids with Ola", "Custody"}}, "care-day", true},
      {{{"Kids with Ola", "Custody"}, {"* Kids with Ivo", "Custody"}}, "care-day", false},
      {{{"Kids with Ola", "Custody"}, {"Kids with Ivo", "Custody"}}, "rest-day", false},
      {{{"Kids with grandma", "Custody"}}, "rest-day", false},
      {{{"Kids at school with Ola", "Custody"}}, "rest-day", false},
      {{{"Kids with Ola", "Home"}}, "rest-day", false},
      {{{"Floor cleaner", "Custody"}}, "rest-day", false},
  };
  // Resolved once, because the cases change events and nothing that the parameters are read from.
  const Params p = resolve_params(con, cfg);
  std::int64_t id = 100;
  for (const auto& c : cases) {
    // Clears the previous case, whose entries lie on the same Saturday and would otherwise join in
    // the reading.
    con.exec("DELETE FROM events");
    for (const auto& [title, cal] : c.entries) event(++id, "2026-03-14T09:00:00Z", "2026-03-14T17:00:00Z", title, cal);
    const Shape s = select_shape(con, cfg, "2026-03-14", p);   // a Saturday
    EXPECT_EQ(s.name, c.shape) << c.entries[0].first;
    if (c.shape == "care-day") {
      EXPECT_EQ(s.evidence["source"], "custody_signal");
      EXPECT_EQ(s.evidence["custody"]["tentative"], c.tentative) << c.entries[0].first;
    } else {
      EXPECT_EQ(s.evidence["source"], "config:baseline.work_days");
      EXPECT_FALSE(s.evidence.contains("custody"));
    }
  }
  // No custody calendar configured: no reading at all.
  con.exec("DELETE FROM events");
  event(1, "2026-03-14T09:00:00Z", "2026-03-14T17:00:00Z", "Kids with Ola", "Custody");
  cfg["calendars"] = {{"custody_calendar", ""}};
  EXPECT_EQ(select_shape(con, cfg, "2026-03-14", p).name, "rest-day");
  EXPECT_EQ(select_shape(con, cfg, "2026-03-13", p).name, "work-day");
  // A payload that does not parse, or is no object, is skipped.
  cfg.erase("calendars");
  // Written by hand because the event helper can only store valid objects. The first payload is
  // broken JSON, the second is valid JSON but an array; neither may hide the good entry that is
  // still on this day.
  con.exec("INSERT INTO events(ts, ts_end, source, payload) VALUES ('2026-03-14T10:00:00Z', NULL, 'calendar', '{x')");
  con.exec("INSERT INTO events(ts, ts_end, source, payload) VALUES ('2026-03-14T10:00:00Z', NULL, 'calendar', '[1]')");
  con.commit();
  EXPECT_EQ(select_shape(con, cfg, "2026-03-14", p).name, "care-day");
}

// Checks the cost of the custody read as well as its answer: the statement it really runs is
// caught by a trace and then explained, so a change to the query that loses the index fails here.
TEST_F(BaselineFixture, TheCustodyReadWalksTheEntriesEndingAfterTheDayStarts) {
  cfg["baseline"]["work_days"] = ordered_json::array({0, 1, 2, 3, 4});
  belief("preferred_name", "Ola");
  belief("family.coparent_name", "Ivo");
  // A year of entries before the day, and the day's own.
  std::int64_t id = 0;
  // One entry for each day of February 2026, padded to two digits. All have ended before 13 March,
  // so they must affect neither date asked about below.
  for (int d = 1; d <= 28; ++d) {
    const std::string day = "2026-02-" + std::string(d < 10 ? "0" : "") + std::to_string(d);
    event(++id, day + "T09:00:00Z", day + "T17:00:00Z", "Kids with Ola", "Custody");
  }
  event(++id, "2026-03-14T09:00:00Z", "2026-03-14T17:00:00Z", "Kids with Ola", "Custody");
  con.commit();
  std::string read;
  con.set_trace([&](std::string_view sql) {
    if (sql.find("SELECT payload FROM events") != std::string_view::npos) read = std::string(sql);
  });
  const Params p = resolve_params(con, cfg);
  EXPECT_EQ(select_shape(con, cfg, "2026-03-14", p).name, "care-day");
  EXPECT_EQ(select_shape(con, cfg, "2026-03-13", p).name, "work-day") << "the day before holds no entry";
  // Detach before explaining: the EXPLAIN statement contains the same text, so the callback would
  // match it and overwrite the string it was built from.
  con.set_trace(nullptr);
  ASSERT_FALSE(read.empty());
  std::string plan;
  for (const auto& r : con.query("EXPLAIN QUERY PLAN " + read)) plan += r.get_text("detail") + "\n";
  EXPECT_NE(plan.find("idx_events_source_end"), std::string::npos) << plan;
}

TEST_F(BaselineFixture, ParametersThatDoNotReadFallBack) {
  struct Case {
    ordered_json wake, days;
    int want_wake;
    std::vector<int> want_days;
  };
  // The two settings of a row are judged apart. One bad member rejects a whole list: 1 with true
  // gives Monday to Friday, not Tuesday alone. A single-digit hour is fine, 6:05 being 6 * 60 + 5
  // = 365, while 24:00, 07:60 and a plain number fall back to 420.
  const std::vector<Case> cases = {
      {"06:30", {5, 6, 5}, 390, {5, 6}},  {"7am", ordered_json::array(), 420, {0, 1, 2, 3, 4}},
      {"24:00", {1, true}, 420, {0, 1, 2, 3, 4}}, {"07:60", {7}, 420, {0, 1, 2, 3, 4}},
      {700, {2.5}, 420, {0, 1, 2, 3, 4}},  {"6:05", "Mon", 365, {0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    cfg["baseline"]["wake_time"] = c.wake;
    cfg["baseline"]["work_days"] = c.days;
    const Params p = resolve_params(con, cfg);
    EXPECT_EQ(p.wake_min, c.want_wake) << c.wake.dump();
    EXPECT_EQ(p.work_days, c.want_days) << c.days.dump();
    // A fallback keeps the config source even when the configured value was unreadable, and it
    // never counts as confirmed.
    EXPECT_FALSE(p.wake_confirmed);
    EXPECT_EQ(p.work_source, "config:baseline.work_days");
  }
  // Beliefs: unconfirmed or unreadable ones count as absent.
  cfg["baseline"] = {{"enabled", true}};
  // If this guess were used, the wake would be 300; the expected 420 shows that it was passed
  // over.
  belief("plan.wake_time", "05:00", false);
  belief("plan.work_days", "[1, true]");
  Params p = resolve_params(con, cfg);
  EXPECT_EQ(p.wake_min, 420);
  EXPECT_EQ(p.work_days, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(p.work_confirmed);
  for (const char* bad : {"7am", "24:00"}) {
    belief("plan.wake_time", bad);
    EXPECT_FALSE(resolve_params(con, cfg).wake_confirmed) << bad;
  }
  // An empty list does not mean that the owner never works; it counts as no belief, even though it
  // is confirmed.
  belief("plan.work_days", "[]");
  EXPECT_FALSE(resolve_params(con, cfg).work_confirmed);
  // 6 * 60 + 45 = 405. The days below come back sorted and without the repeated 3.
  belief("plan.wake_time", "06:45");
  belief("plan.work_days", "[3, 1, 3]");
  p = resolve_params(con, cfg);
  EXPECT_EQ(p.wake_min, 405);
  EXPECT_EQ(p.wake_source, "person_profile:plan.wake_time");
  EXPECT_EQ(p.work_days, (std::vector<int>{1, 3}));
  EXPECT_EQ(p.work_source, "person_profile:plan.work_days");
}

TEST_F(BaselineFixture, ClockChangesKeepTheWakeOnTheWall) {
  // Spring forward in Berlin at 02:00: 07:00 is 360 minutes after midnight.
  const auto spring = util::local_day_bounds(std::chrono::year{2026} / 3 / 29, "Europe/Berlin").first;
  EXPECT_EQ(_wake_coordinate(420, "2026-03-29", "Europe/Berlin", spring), 360);
  // Without a match on the wall clock the minutes are counted straight from midnight, and 150 of
  // them end at 03:30 summer time.
  EXPECT_EQ(_wake_coordinate(150, "2026-03-29", "Europe/Berlin", spring), 150);   // 02:30 does not exist
  const auto fall = util::local_day_bounds(std::chrono::year{2026} / 10 / 25, "Europe/Berlin").first;
  EXPECT_EQ(_wake_coordinate(150, "2026-10-25", "Europe/Berlin", fall), 150);   // first 02:30
  // The repeated hour lies before 07:00, so eight hours pass from midnight: 420 + 60 = 480.
  EXPECT_EQ(_wake_coordinate(420, "2026-10-25", "Europe/Berlin", fall), 480);
  const auto a = wake_anchor(con, nullptr, "2026-03-29", "Europe/Berlin");
  EXPECT_EQ(util::iso_utc(a.day_start), "2026-03-28T23:00:00Z");
  EXPECT_EQ(a.wake_min, 360);

  // The whole strip moves with it: a draft that is all open time.
  con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) "
           "VALUES ('2026-03-29', 'Europe/Berlin', 'draft', 'x', 'x')");
  const auto id = con.last_insert_rowid();
  // The open time spans the whole civil day, 23 hours on this date, which leaves room for Sleep
  // before the wake. It reads 00:00-07:00 but lasts six hours.
  insert_block(con, id, block_of("2026-03-28T23:00:00Z", "2026-03-29T22:00:00Z", "Unassigned", "free", "flexible", 20,
                                  FREE_REASON, FREE_CONSEQUENCE));
  con.commit();
  // The evening before in Berlin, so no part of the day has passed yet.
  util::FixedClock early(at("2026-03-28T20:00:00Z"));
  EXPECT_EQ(materialize(con, cfg, early, "2026-03-29"), 11);
  const auto s = strip("2026-03-29");
  ASSERT_GE(s.size(), 3u);
  EXPECT_EQ(s[0], "Sleep 00:00-07:00");
  EXPECT_EQ(s[1], "Upkeep 07:00-08:30");
  EXPECT_EQ(s.back(), "Wind-down 23:00-00:00");
  EXPECT_EQ(*con.scalar_text("SELECT start_at FROM agenda_blocks WHERE title = 'Upkeep'"), "2026-03-29T05:00:00Z");
}

// The waking day runs from the owner's wake (his confirmed belief over the
// setting) for the hours a shortest night leaves, within the civil day; a
// draft composed over it lays open time from his wake, not from 08:00.
TEST_F(BaselineFixture, TheWakingWindowFollowsTheOwnersWake) {
  struct Case {
    const char* date;
    const char* wake;   // the setting
    const char* belief;
    const char* start;
    const char* end;
  };
  // The window is 17 hours of elapsed time from the wake, cut at local midnight. 05:30 gives
  // 22:30; 09:00 would reach 02:00 and is cut to 24:00; on the short day 01:00 ends at 19:00 on
  // the wall.
  const std::vector<Case> cases = {
      {"2026-03-10", "07:00", nullptr, "2026-03-10T06:00:00Z", "2026-03-10T23:00:00Z"},     // 07:00-24:00
      {"2026-03-10", "05:30", nullptr, "2026-03-10T04:30:00Z", "2026-03-10T21:30:00Z"},     // 05:30-22:30
      {"2026-03-10", "07:00", "06:15", "2026-03-10T05:15:00Z", "2026-03-10T22:15:00Z"},     // the belief wins
      {"2026-03-29", "01:00", nullptr, "2026-03-29T00:00:00Z", "2026-03-29T17:00:00Z"},     // 01:00-19:00, 17 h
      {"2026-03-10", "09:00", nullptr, "2026-03-10T08:00:00Z", "2026-03-10T23:00:00Z"},     // cut at midnight
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.date) + " " + c.wake);
    // A belief outranks the setting, so the one left by the third case would decide the cases
    // after it.
    con.exec("DELETE FROM person_profile");
    con.commit();
    if (c.belief) belief("plan.wake_time", c.belief);
    cfg["baseline"]["wake_time"] = c.wake;
    const DayWindow w = waking_window(con, cfg, c.date, "Europe/Berlin");
    EXPECT_EQ(util::iso_utc(w.start), c.start);
    EXPECT_EQ(util::iso_utc(w.end), c.end);
  }
  con.exec("DELETE FROM person_profile");
  con.commit();
  cfg["baseline"]["wake_time"] = "06:00";
  // The window is still worked out while the baseline is switched off. 06:00 in Berlin is 05:00Z,
  // and 17 hours later is 22:00Z.
  cfg["baseline"]["enabled"] = false;
  const auto id = compose_day(con, cfg, clock, "2026-03-11", waking_window(con, cfg, "2026-03-11", "Europe/Berlin"));
  EXPECT_EQ(con.scalar_text("SELECT MIN(start_at) FROM agenda_blocks WHERE agenda_id = ?", {id}), "2026-03-11T05:00:00Z");
  EXPECT_EQ(con.scalar_text("SELECT MAX(end_at) FROM agenda_blocks WHERE agenda_id = ?", {id}), "2026-03-11T22:00:00Z");
}

TEST_F(BaselineFixture, AcceptedDaysAndFailuresLeaveTheBlocks) {
  con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) "
           "VALUES ('2026-03-11', 'Europe/Berlin', 'accepted', 'x', 'x')");
  const auto accepted = con.last_insert_rowid();
  insert_block(con, accepted, block_of("2026-03-11T07:00:00Z", "2026-03-11T21:00:00Z", "Unassigned", "free",
                                        "flexible", 20, FREE_REASON, FREE_CONSEQUENCE));
  con.commit();
  EXPECT_EQ(materialize(con, cfg, clock, "2026-03-11"), 0);
  EXPECT_EQ(strip("2026-03-11"), std::vector<std::string>{"Unassigned 08:00-22:00"});
  EXPECT_FALSE(store::kv_get(con, "plan.specificity.2026-03-11"));

  // A failure inside the re-tile: the composed draft keeps its blocks.
  con.exec("CREATE TEMP TRIGGER fail_dinner BEFORE INSERT ON agenda_blocks WHEN NEW.title = 'Dinner' "
           "BEGIN SELECT RAISE(ABORT, 'injected fault'); END");
  con.commit();
  // The stage composes today's draft, then fails on Dinner. RAISE(ABORT) undoes just its own
  // insert, so it takes the rollback to the savepoint to remove any blocks already laid and bring
  // back the single open stretch.
  EXPECT_EQ(run_stage(), 0);
  EXPECT_EQ(stderr_text.rfind("quendo: baseline materializer failed: ", 0), 0u) << stderr_text;
  EXPECT_NE(stderr_text.find("injected fault"), std::string::npos) << stderr_text;
  EXPECT_EQ(strip(), std::vector<std::string>{"Unassigned 08:00-22:00"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_blocks WHERE kind = 'baseline'"), 0);
  // A transaction left open would keep its lock and draw later writes on this connection into the
  // failed pass.
  EXPECT_FALSE(con.in_transaction());
  con.exec("DROP TRIGGER fail_dinner");
  con.commit();
  EXPECT_EQ(run_stage(), 10);   // with no anchor the lunch band is laid too
  EXPECT_EQ(strip().front(), "Upkeep 08:00-08:30");

  // Only a declined agenda: a fresh draft is composed and tiled.
  con.exec("UPDATE agendas SET status = 'superseded' WHERE local_date = '2026-03-10'");
  con.commit();
  EXPECT_EQ(run_stage(), 10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agendas WHERE local_date = '2026-03-10' AND status = 'draft'"), 1);

  // Switched off, or no zone: nothing is written.
  cfg["baseline"]["enabled"] = "yes";
  // The switch has to be a real boolean; the text yes counts as off.
  EXPECT_EQ(run_stage(), 0);
  // Switched on again so that the next zero can come from the absent timezone alone. Agendas with
  // their own zone exist by then, and the stage still does nothing.
  cfg["baseline"]["enabled"] = true;
  cfg.erase("timezone");
  EXPECT_EQ(run_stage(), 0);
}

TEST_F(BaselineFixture, ItemsChargeTheLedger) {
  cfg["baseline"]["work_days"] = ordered_json::array({0, 1, 2, 3, 4});
  con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) "
           "VALUES ('2026-03-10', 'Europe/Berlin', 'draft', 'x', 'x')");
  const auto id = con.last_insert_rowid();
  insert_block(con, id, block_of("2026-03-10T07:00:00Z", "2026-03-10T21:00:00Z", "Unassigned", "free", "flexible", 20,
                                  FREE_REASON, FREE_CONSEQUENCE));
  Block s = block_of("2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z", "Invoices", "suggestion", "flexible", 40, "r", "c",
                     "task:1");
  // A different kind from the Deep work that the strip would lay from 08:30 to 10:00, so this item
  // displaces it instead of fulfilling it.
  s.atom_kind = "work_shallow";
  insert_block(con, id, s);
  con.commit();
  util::FixedClock early(at("2026-03-10T05:00:00Z"));
  materialize(con, cfg, early, "2026-03-10");
  const auto ledger = debt(con, "2026-03-10");
  // Invoices overlaps that block by 60 minutes, but the debt is the full 90: the half hour left
  // over does not count as deep work done. Nothing was added back elsewhere, so all 90 are
  // carried.
  EXPECT_EQ(ledger["displaced"], (ordered_json{{"work_deep", 90}}));
  EXPECT_EQ(ledger["carried"], (ordered_json{{"work_deep", 90}}));
  EXPECT_EQ(ledger["week"], ordered_json::object());
  EXPECT_EQ(*con.scalar_text("SELECT title FROM agenda_blocks WHERE start_at = '2026-03-10T08:00:00Z' AND "
                             "status = 'planned'"),
            "Invoices");

  // An accepted day only adds to the ledger; no displacement writes nothing.
  plan_lang::Placement p;
  p.displaced = {{"movement", 45}};
  p.carried = {{"movement", 45}};
  // The same placement twice adds up, 45 + 45 = 90, on top of the deep work debt already stored.
  record_debt(con, "2026-03-10", {p, p});
  const auto added = debt(con, "2026-03-10");
  // ordered_json compares keys in order, so this also fixes that the ledger is sorted by name:
  // movement comes first although it was added last.
  EXPECT_EQ(added["displaced"], (ordered_json{{"movement", 90}, {"work_deep", 90}}));
  EXPECT_EQ(added["week"], (ordered_json{{"movement_minutes", 90}}));
  record_debt(con, "2026-03-12", {plan_lang::Placement{}});
  EXPECT_FALSE(store::kv_get(con, "plan.debt.2026-03-12"));
  // Valid JSON but no object, which reads as an empty ledger rather than an error.
  store::kv_set(con, "plan.debt.2026-03-12", "[1]");
  EXPECT_EQ(debt(con, "2026-03-12"), ordered_json::object());
}

TEST_F(BaselineFixture, NoMoreThanThreeOpenPlanQuestions) {
  // These refs are not parameters, but they share the plan: prefix and so use up the limit of
  // three open questions.
  for (int i = 0; i < 3; ++i)
    con.exec("INSERT INTO learning_questions(created_at, source_ref, question) VALUES ('x', ?, 'q')",
             {"plan:other:" + std::to_string(i)});
  con.commit();
  _elicit(con, clock, resolve_params(con, cfg));
  EXPECT_EQ(count("SELECT COUNT(*) FROM learning_questions"), 3);
  // An answered question frees one place. Both parameters are still defaults, but only the wake
  // time gets in and the work days have to wait.
  con.exec("UPDATE learning_questions SET status = 'answered' WHERE source_ref = 'plan:other:0'");
  con.commit();
  _elicit(con, clock, resolve_params(con, cfg));
  EXPECT_EQ(count("SELECT COUNT(*) FROM learning_questions WHERE source_ref LIKE 'plan:param:%'"), 1);
  EXPECT_EQ(*con.scalar_text("SELECT source_ref FROM learning_questions WHERE source_ref LIKE 'plan:param:%'"),
            "plan:param:wake_time");
}

TEST_F(BaselineFixture, TwoReTilesAtOnceLayOneStrip) {
  // The draft has to exist before the threads start, since materialize returns 0 without one.
  compose_today(con, cfg, clock);
  std::vector<int> counts(2, -1);
  std::vector<std::string> errors(2);
  {
    // The inner scope joins both threads when this vector is destroyed, so counts and errors are
    // complete when they are read. Each thread writes its own index and needs no lock.
    std::vector<std::jthread> writers;
    for (int w = 0; w < 2; ++w)
      writers.emplace_back([&, w] {
        // An exception that leaves a thread function ends the whole process, so it is kept as text
        // and checked after the join. Opening the connection is inside for the same reason.
        try {
          store::Db own = store::Db::open(db.path);
          for (int i = 0; i < 5; ++i) counts[w] = materialize(own, cfg, clock, "2026-03-10");
        } catch (const std::exception& e) {
          errors[w] = e.what();
        }
      });
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(counts, (std::vector<int>{10, 10}));
  // Ten re-tiles in all leave ten blocks: each one replaces the strip before it. The other two
  // entries of the strip are open time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_blocks WHERE kind = 'baseline'"), 10);
  EXPECT_EQ(strip().size(), 12u);
}

TEST(BaselineCoalesce, SortsJoinsAndDrops) {
  // Spans that touch are joined, 0-30 and 30-45 to 0-45, and so are those that overlap, 60-90 and
  // 85-120 to 60-120. The empty 50-50 and the reversed 80-70 are dropped.
  EXPECT_EQ(_coalesce({{60, 90}, {0, 30}, {30, 45}, {50, 50}, {80, 70}, {85, 120}}),
            (std::vector<std::pair<int, int>>{{0, 45}, {60, 120}}));
  EXPECT_TRUE(_coalesce({}).empty());
}

}  // namespace
}  // namespace kavio::agenda::baseline
