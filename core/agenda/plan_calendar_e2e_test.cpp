// `kavio-core run plan-calendar` against the Google fake: the writes of a
// day, a quiet second pass, the owner's move and deletion read back, a
// refused scope that writes nothing, and two passes started together; and
// against radicale, a CalDAV calendar of the owner's as the plan calendar.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "agenda/plan_calendar.hpp"
#include "calendar/caldav_client.hpp"
#include "calendar/testing/caldav_testing.hpp"
#include "calendar/testing/google_testing.hpp"
#include "store/db.hpp"

namespace kavio::agenda {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* OWNER = "owner@example.org";
constexpr const char* PLAN_ID = "plan@group.calendar.google.com";

// Times are compared as exact text further down (an event's new start against start_at and
// after_json), so every expected value must come through this one formatter. base_ is cut to whole
// minutes for the same reason: no fraction of a second can differ after a round trip through the
// calendar.
std::string utc(std::chrono::system_clock::time_point t) {
  return util::iso_utc(std::chrono::time_point_cast<std::chrono::microseconds>(t));
}

// Each case works through separate processes: the fixture fills the database and the config file,
// the program runs one pass, and the checks read the database and the Google fake afterwards.
// Nothing is shared in memory with the program, so rows must be committed and config changes
// written to disk before pass() is called.
class PlanCalendarPass : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(calendar::testing::core_program().empty()) << "KAVIO_BUILD_DIR is not set";
    home_.calendar(PLAN_ID, "Kavio plan", OWNER);
    home_.cfg()["calendars"]["kavio_calendar"] = "Kavio plan";
    // The setting gives the plan calendar by title, and this table ties that title to the id under
    // which plan_events() later lists the entries.
    home_.cfg()["calendars"]["google"]["names"] = {{"Kavio plan", PLAN_ID}};
    // A zone where it is morning now, so the whole test day lies ahead.
    const auto now_tp = std::chrono::system_clock::now();
    // The current hour in UTC, 0 to 23, from which the offset is chosen.
    const int hour = static_cast<int>(std::chrono::duration_cast<std::chrono::hours>(
                                          now_tp - std::chrono::floor<std::chrono::days>(now_tp)).count());
    // Aims at 06:00 local, held at twelve hours behind UTC. At 03:00 UTC the offset is +3 and it
    // is 06:00 there; at 20:00 UTC the wanted -14 is clamped to -12 and it is 08:00. The local
    // hour therefore lies between 6 and 11, and blocks up to three hours ahead stay inside the
    // same day.
    const int off = std::clamp(6 - hour, -12, 14);
    // The sign in Etc/GMT names is inverted: Etc/GMT-3 is three hours ahead of UTC. A positive
    // offset must therefore be written with a minus, or the day would be computed for the wrong
    // side of the globe.
    zone_ = off == 0 ? "Etc/UTC" : off > 0 ? "Etc/GMT-" + std::to_string(off) : "Etc/GMT+" + std::to_string(-off);
    home_.cfg()["timezone"] = zone_;
    home_.write_config();
    // Between nine and ten minutes ahead of now, so the first block has not begun when the pass
    // runs, even after a slow start.
    base_ = std::chrono::floor<std::chrono::minutes>(now_tp) + std::chrono::minutes(10);
    // Shifting the instant by the offset and formatting it as UTC gives the local wall time, whose
    // first ten characters are the local date. This works because the Etc zones have a fixed
    // offset without summer time.
    today_ = utc(now_tp + std::chrono::hours(off)).substr(0, 10);
    store::Db con = store::Db::open(home_.db_path());
    const std::string now = utc(std::chrono::system_clock::now());
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, ?, 'draft', ?, ?)",
             {today_, zone_, now, now});
    // Read before the policy inserts below, since each further insert on this connection changes
    // the last row id.
    agenda_ = con.last_insert_rowid();
    // Every calendar write runs on its own.
    for (const char* scope : {"calendar.create", "calendar.update", "calendar.cancel"})
      con.exec("INSERT OR REPLACE INTO action_policies(scope, mode, updated_at) VALUES (?, 'auto', ?)", {scope, now});
    // block() opens a connection of its own, so the agenda row has to be committed before the
    // first block can refer to it.
    con.commit();
    // Three blocks of 15 minutes with gaps of five: minutes 0 to 15, 20 to 35 and 40 to 55 after
    // base_. None overlap, so each owes exactly one entry.
    for (int i = 0; i < 3; ++i) block("Step " + std::to_string(i + 1), i * 20, 15);
  }
  // Adds a planned block to the day and returns its row id. Offsets count in minutes from base_,
  // not from midnight. The fixed reason text matters: it reappears in the description of the
  // guess's entry.
  std::int64_t block(const std::string& title, int offset_min, int length_min, const std::string& kind = "suggestion") {
    store::Db con = store::Db::open(home_.db_path());
    con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, status, reason) "
             "VALUES (?, ?, ?, ?, ?, 'planned', 'A good moment.')",
             {agenda_, utc(base_ + std::chrono::minutes(offset_min)),
              utc(base_ + std::chrono::minutes(offset_min + length_min)), title, kind});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  kavio::testing::peers::ProgramResult pass() { return home_.run({"run", "plan-calendar"}); }
  // Google can keep a deleted event in a listing with the status cancelled, so those are dropped
  // here and the result holds only what the owner would still see.
  Json plan_events() {
    Json out = Json::array();
    const Json all = home_.events(OWNER, PLAN_ID);
    for (const auto& e : all.value("items", Json::array()))
      if (e.value("status", "") != "cancelled") out.push_back(e);
    return out;
  }
  // Counts requests since the fake started, not since the last pass. Callers take the number
  // before a pass and compare it afterwards, which catches a write that the pass's own printed
  // count would not mention.
  std::size_t writes_sent() {
    std::size_t n = 0;
    for (const auto& r : home_.google().requests())
      if (r["method"] != "GET") ++n;
    return n;
  }

  calendar::testing::GoogleHome home_{{OWNER}};
  std::chrono::system_clock::time_point base_;
  std::string today_, zone_;
  std::int64_t agenda_ = 0;
};

// One continuous story: each step starts from the calendar and the map the previous step left, so
// the steps can't be reordered. The block added for the refused read, for example, is the one the
// two concurrent passes later compete for.
TEST_F(PlanCalendarPass, WritesReadsBackAndNeverWritesWithoutReading) {
  auto r = pass();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.out, "plan-calendar: ok, 0 owner edit(s), 3 write(s)\n") << r.err;
  Json events = plan_events();
  ASSERT_EQ(events.size(), 3u) << events.dump();
  for (const auto& e : events) {
    EXPECT_EQ(e["extendedProperties"]["private"]["kavio_plan"], "1") << e.dump();
    EXPECT_EQ(e["extendedProperties"]["private"]["kavio_date"], today_) << e.dump();
    EXPECT_EQ(e["reminders"]["useDefault"], false) << e.dump();
  }
  {
    store::Db con = store::Db::open(home_.db_path());
    EXPECT_EQ(con.scalar_int("SELECT count(*) FROM plan_calendar_events WHERE status = 'live' AND origin = 'kavio'"), 3);
    // The entries must have gone through the outbox and been executed there, one action per block,
    // not sent to Google directly.
    EXPECT_EQ(con.scalar_int("SELECT count(*) FROM action_outbox WHERE action_type = 'calendar.create' AND "
                             "status = 'executed' AND reason_codes LIKE '%plan_mirror%'"),
              3);
  }
  const std::size_t sent = writes_sent();
  r = pass();
  EXPECT_EQ(r.out, "plan-calendar: ok, 0 owner edit(s), 0 write(s)\n") << r.err;
  EXPECT_EQ(writes_sent(), sent);

  // The owner moves the second entry half an hour later at the same length.
  events = plan_events();
  // Stays null when no entry has the title, which the assertion below turns into a clear stop
  // before the id is read.
  Json moved;
  for (const auto& e : events)
    if (e["summary"] == "Step 2") moved = e;
  ASSERT_FALSE(moved.is_null());
  // Step 2 stood at minutes 20 to 35; it goes to 100 to 115, which keeps its 15 minutes and lies
  // clear of Step 3, which ends at 55.
  const std::string new_start = utc(base_ + std::chrono::minutes(100)), new_end = utc(base_ + std::chrono::minutes(115));
  const std::string path = "/calendars/" + calendar::testing::path_segment(PLAN_ID) + "/events/" + moved["id"].get<std::string>();
  // Only start and end are patched. The title stays as it was, so the pass has to classify the
  // edit as a move.
  ASSERT_EQ(home_.api(OWNER, "PATCH", path, {{"start", {{"dateTime", new_start}}}, {"end", {{"dateTime", new_end}}}}).first, 200);
  r = pass();
  // No write beside the edit: the plan takes over the owner's time instead of pushing its own
  // back.
  EXPECT_EQ(r.out, "plan-calendar: ok, 1 owner edit(s), 0 write(s)\n") << r.err;
  {
    store::Db con = store::Db::open(home_.db_path());
    auto edit = con.query_one("SELECT edit, before_json, after_json FROM plan_owner_edits WHERE event_id = ?",
                              {moved["id"].get<std::string>()});
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->get_text("edit"), "moved");
    EXPECT_EQ(Json::parse(edit->get_text("after_json"))["start"], new_start);
    EXPECT_NE(edit->get_text("before_json"), "{}");
    EXPECT_EQ(con.scalar_int("SELECT owner_held FROM plan_calendar_events WHERE event_id = ?", {moved["id"].get<std::string>()}), 1);
    // Takes the newest planned or active block for the event, so the check holds whether the edit
    // changed the row in place or added another one.
    auto b = con.query_one("SELECT kind, flexibility, start_at, reason FROM agenda_blocks WHERE calendar_event_id = ? "
                           "AND status IN ('planned', 'active') ORDER BY id DESC LIMIT 1",
                           {moved["id"].get<std::string>()});
    ASSERT_TRUE(b);
    // The block began as a suggestion. The owner's move makes it a fixed intention with a new
    // reason, so it now counts as his.
    EXPECT_EQ(b->get_text("kind"), "intention");
    EXPECT_EQ(b->get_text("flexibility"), "fixed");
    EXPECT_EQ(b->get_text("start_at"), new_start);
    EXPECT_EQ(b->get_text("reason"), "You set this in your calendar.");
  }
  // The moved entry still differs from the first plan, so this pass shows that an edit already
  // taken over is neither counted twice nor undone.
  const std::size_t after_move = writes_sent();
  r = pass();
  EXPECT_EQ(r.out, "plan-calendar: ok, 0 owner edit(s), 0 write(s)\n") << r.err;
  EXPECT_EQ(writes_sent(), after_move);

  // The owner deletes the first entry.
  std::string first_id;
  for (const auto& e : plan_events())
    if (e["summary"] == "Step 1") first_id = e["id"].get<std::string>();
  ASSERT_FALSE(first_id.empty());
  ASSERT_EQ(home_.api(OWNER, "DELETE", "/calendars/" + calendar::testing::path_segment(PLAN_ID) + "/events/" + first_id).first, 204);
  r = pass();
  EXPECT_EQ(r.out, "plan-calendar: ok, 1 owner edit(s), 0 write(s)\n") << r.err;
  {
    store::Db con = store::Db::open(home_.db_path());
    // A deletion leaves three traces: the edit itself, a removal recorded for the day, and the
    // block set to skipped. The pass writes nothing, so the entry is not created again.
    EXPECT_EQ(con.scalar_text("SELECT edit FROM plan_owner_edits WHERE event_id = ?", {first_id}).value_or(""), "deleted");
    EXPECT_EQ(con.scalar_int("SELECT count(*) FROM plan_removals WHERE local_date = ?", {today_}), 1);
    EXPECT_EQ(con.scalar_text("SELECT status FROM agenda_blocks WHERE title = 'Step 1'").value_or(""), "skipped");
  }

  // A refused scope on the listing: a read failure, and no write although a
  // new block is owed.
  block("Step 4", 140, 15);
  // With a count of 1 only the first matching GET is refused. The passes after this one read
  // normally, without the fake being reset.
  home_.google().fail({{"path", "/calendar/v3/calendars/*"},
                       {"method", "GET"},
                       {"status", 403},
                       {"count", 1},
                       {"body", {{"error", {{"code", 403}, {"message", "Request had insufficient authentication scopes."}}}}}});
  const std::size_t before_refusal = writes_sent();
  r = pass();
  EXPECT_EQ(r.out, "plan-calendar: read_failed, 0 owner edit(s), 0 write(s)\n") << r.err;
  EXPECT_EQ(writes_sent(), before_refusal);
  {
    store::Db con = store::Db::open(home_.db_path());
    // The state comes from the database, where the finished process left it; this connection is
    // opened after the pass has ended.
    EXPECT_EQ(plan_mirror::status(con)["state"], "read_failed");
  }

  // Two passes started together give the new block one event.
  kavio::testing::peers::ProgramResult a, b;
  // Each thread fills its own result, and both are read only after the joins, so they need no
  // lock. The threads merely start two processes, which have the database and its lock file in
  // common.
  std::thread one([&] { a = pass(); });
  std::thread two([&] { b = pass(); });
  one.join();
  two.join();
  EXPECT_EQ(a.exit_code, 0) << a.err;
  EXPECT_EQ(b.exit_code, 0) << b.err;
  // Which pass gets to write is left open, so the check counts entries titled Step 4 and not the
  // writes each pass printed.
  int step4 = 0;
  for (const auto& e : plan_events())
    if (e["summary"] == "Step 4") ++step4;
  EXPECT_EQ(step4, 1) << a.out << b.out;
}

// A refused write keeps the plan calendar at fault in doctor through the
// back-off after it, and the next pass that writes clears it.
TEST_F(PlanCalendarPass, ARefusedWriteIsReportedByDoctorUntilAWriteGoesThrough) {
  // Returns the one line of doctor about the plan calendar, or the whole output when there is
  // none, so that a failed match shows what doctor said.
  auto doctor_line = [&] {
    const auto d = home_.run({"doctor"});
    std::istringstream lines(d.out);
    for (std::string line; std::getline(lines, line);)
      if (line.find("Connectors: plan_calendar") != std::string::npos) return line;
    return "(no plan calendar line) " + d.out + d.err;
  };
  // Refuses a single POST to the events of the plan calendar. Reads still succeed, so the pass
  // gets through its read-back and fails in the write half.
  home_.google().fail({{"path", std::string("/calendar/v3/calendars/") + PLAN_ID + "/events"},
                       {"method", "POST"},
                       {"status", 403},
                       {"count", 1},
                       {"body", {{"error", {{"code", 403}, {"message", "The calendar is read-only."}}}}}});
  auto r = pass();
  // Searching backwards from position 0 makes this a prefix check: the state is fixed, the counts
  // after it are not.
  EXPECT_EQ(r.out.rfind("plan-calendar: write_failed,", 0), 0u) << r.out << r.err;
  EXPECT_THAT(doctor_line(), ::testing::HasSubstr("reporting a problem: The last write to the plan calendar failed:"));

  // Inside the back-off nothing is written and doctor still says why.
  const std::size_t sent = writes_sent();
  r = pass();
  EXPECT_EQ(r.out.rfind("plan-calendar: not_writing,", 0), 0u) << r.out << r.err;
  EXPECT_EQ(writes_sent(), sent);
  EXPECT_THAT(doctor_line(), ::testing::HasSubstr("reporting a problem: backing off after a failed write until "));

  {
    store::Db con = store::Db::open(home_.db_path());
    // Ends the back-off at once instead of waiting for it to run out. The commit is needed because
    // the next pass runs in another process.
    con.exec("DELETE FROM sys_kv WHERE key = ?", {std::string(plan_mirror::BACKOFF_KEY)});
    con.commit();
  }
  r = pass();
  // All three blocks are still owed, so the refused pass had left none of them recorded as
  // written.
  EXPECT_EQ(r.out, "plan-calendar: ok, 0 owner edit(s), 3 write(s)\n") << r.err;
  EXPECT_THAT(doctor_line(), ::testing::Not(::testing::HasSubstr("reporting a problem")));
}

// A budget smaller than what a day owes: the pass writes up to it, defers
// the rest to the next pass; a guess waits until its day is published and
// then carries the tentative marker first.
TEST_F(PlanCalendarPass, TheBudgetDefersAndAGuessWaitsForPublishing) {
  // Five ordinary blocks against a budget of two give passes of 2, 2 and 1 writes. The guess is
  // not part of that sum.
  home_.cfg()["plan_calendar"] = {{"max_writes_per_pass", 2}};
  home_.write_config();
  block("Step 4", 70, 15);
  block("Step 5", 90, 15);
  block("A guess", 110, 15, "guess");
  auto r = pass();
  EXPECT_EQ(r.out, "plan-calendar: ok, 0 owner edit(s), 2 write(s)\n") << r.err;
  {
    store::Db con = store::Db::open(home_.db_path());
    // Counts days, not blocks: three blocks are still waiting here, but they belong to one day.
    EXPECT_EQ(plan_mirror::status(con)["deferred_days"], 1);
  }
  r = pass();
  EXPECT_EQ(r.out, "plan-calendar: ok, 0 owner edit(s), 2 write(s)\n") << r.err;
  r = pass();
  EXPECT_EQ(r.out, "plan-calendar: ok, 0 owner edit(s), 1 write(s)\n") << r.err;
  EXPECT_EQ(plan_events().size(), 5u);
  {
    store::Db con = store::Db::open(home_.db_path());
    // No commit follows, so publish_day has to commit by itself for the next process to see the
    // accepted day.
    plan_mirror::publish_day(con, util::SystemClock(), agenda_);
    EXPECT_EQ(con.scalar_text("SELECT status FROM agendas WHERE id = ?", {agenda_}).value_or(""), "accepted");
  }
  r = pass();
  EXPECT_EQ(r.out, "plan-calendar: ok, 0 owner edit(s), 1 write(s)\n") << r.err;
  Json guess;
  for (const auto& e : plan_events())
    if (e["summary"] == "A guess") guess = e;
  ASSERT_FALSE(guess.is_null());
  // The marker comes first, then a line break, then the block's own reason.
  EXPECT_EQ(guess["description"], std::string(plan_mirror::TENTATIVE) + "\nA good moment.");
}

// A block whose cited source the owner withdrew is not written; granted
// again it is, and withdrawn once more its entry is left as it stands.
TEST_F(PlanCalendarPass, ABlockWhoseEvidenceWasWithdrawnIsNotWritten) {
  const std::int64_t cited = block("Read the notes", 70, 15);
  // One bound value fills all the flags on the first insert. A later call changes only collect and
  // derive, so proactive keeps its 0 from the first grant(0), and the block is written after
  // grant(1) all the same.
  auto grant = [&](int on) {
    store::Db con = store::Db::open(home_.db_path());
    con.exec("INSERT INTO source_permissions(source, collect, derive, proactive) VALUES ('corpus', ?1, ?1, ?1) "
             "ON CONFLICT(source) DO UPDATE SET collect = ?1, derive = ?1",
             {on});
    con.commit();
  };
  auto summaries = [&] {
    std::vector<std::string> out;
    for (const auto& e : plan_events()) out.push_back(e.value("summary", ""));
    std::sort(out.begin(), out.end());
    return out;
  };
  {
    store::Db con = store::Db::open(home_.db_path());
    // The part before the colon is the source whose permission grant() switches. It is set before
    // the first pass, so the block is never written without its citation.
    con.exec("UPDATE agenda_blocks SET evidence_json = '[\"corpus:notes-1\"]' WHERE id = ?", {cited});
    con.commit();
  }
  grant(0);
  auto r = pass();
  ASSERT_EQ(r.out, "plan-calendar: ok, 0 owner edit(s), 3 write(s)\n") << r.err;
  EXPECT_EQ(summaries(), (std::vector<std::string>{"Step 1", "Step 2", "Step 3"}));
  {
    store::Db con = store::Db::open(home_.db_path());
    // The closing quote in the pattern ends the id: with id 4 it does not match a reference to
    // block 41. A withheld block must not even reach the outbox.
    EXPECT_EQ(con.scalar_int("SELECT count(*) FROM action_outbox WHERE source_refs LIKE ?",
                             {"%agenda_block:" + std::to_string(cited) + "\"%"}),
              0);
  }

  grant(1);
  r = pass();
  EXPECT_EQ(r.out, "plan-calendar: ok, 0 owner edit(s), 1 write(s)\n") << r.err;
  EXPECT_EQ(summaries(), (std::vector<std::string>{"Read the notes", "Step 1", "Step 2", "Step 3"}));

  // Withdrawn again, a re-plan of the block sends no update.
  grant(0);
  {
    store::Db con = store::Db::open(home_.db_path());
    // Moves the block from minutes 70 to 85 to minutes 80 to 95, a difference that would need an
    // update if the evidence were permitted. Without it the pass would have nothing to send anyway
    // and the check would prove nothing.
    con.exec("UPDATE agenda_blocks SET start_at = ?, end_at = ? WHERE id = ?",
             {utc(base_ + std::chrono::minutes(80)), utc(base_ + std::chrono::minutes(95)), cited});
    con.commit();
  }
  const std::size_t sent = writes_sent();
  r = pass();
  EXPECT_EQ(r.out, "plan-calendar: ok, 0 owner edit(s), 0 write(s)\n") << r.err;
  EXPECT_EQ(writes_sent(), sent);
  // Still four entries: withdrawing the source does not remove the one already written.
  EXPECT_EQ(summaries().size(), 4u);
}

// The owner's CalDAV calendar carries an accepted day: each block is
// written once, read back from radicale's own store, and an entry he
// deletes there is his deletion on the next pass.
TEST(CaldavPlanCalendar, AnAcceptedDayIsWrittenOnceAndReadBack) {
  ASSERT_FALSE(calendar::testing::core_program().empty()) << "KAVIO_BUILD_DIR is not set";
  kavio::testing::peers::Radicale radicale;
  ASSERT_LT(calendar::testing::make_calendar(radicale, "plan", "Kavio plan"), 300);
  // A zone where it is morning now, so the whole test day lies ahead.
  const auto now_tp = std::chrono::system_clock::now();
  const int hour = static_cast<int>(
      std::chrono::duration_cast<std::chrono::hours>(now_tp - std::chrono::floor<std::chrono::days>(now_tp)).count());
  const int off = std::clamp(6 - hour, -12, 14);
  const std::string zone =
      off == 0 ? "Etc/UTC" : off > 0 ? "Etc/GMT-" + std::to_string(off) : "Etc/GMT+" + std::to_string(-off);
  const std::string today = utc(now_tp + std::chrono::hours(off)).substr(0, 10);
  calendar::testing::GoogleHome home({});
  // Replaces the whole configuration, so no Google calendar is left in it and the plan calendar's
  // title can only be found on the CalDAV server.
  home.cfg() = {{"timezone", zone},
                {"calendars",
                 {{"caldav_url", radicale.base_url() + "/"},
                  {"username", radicale.login().user},
                  {"ca_file", radicale.ca_file().string()},
                  {"kavio_calendar", "Kavio plan"}}}};
  home.write_config();
  std::vector<std::string> env = home.env();
  // The configuration holds the user name but no password. The program gets that through its
  // environment, which is why pass() here starts it with an extended list.
  env.push_back("QUENDO_CALDAV_PW=" + radicale.login().password);
  auto pass = [&] {
    return kavio::testing::peers::run_program({calendar::testing::core_program(), "run", "plan-calendar"}, "",
                                              std::chrono::seconds(120), env);
  };
  const auto base = std::chrono::floor<std::chrono::minutes>(now_tp) + std::chrono::minutes(10);
  // Starts the listing on the previous UTC day and spans three days, so entries are found even
  // when a run close to midnight UTC puts them on the next date.
  const auto day = std::chrono::floor<std::chrono::days>(now_tp) - std::chrono::days(1);
  std::int64_t agenda = 0;
  {
    store::Db con = store::Db::open(home.db_path());
    const std::string now = utc(now_tp);
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, ?, 'accepted', ?, ?)",
             {today, zone, now, now});
    agenda = con.last_insert_rowid();
    for (const char* scope : {"calendar.create", "calendar.update", "calendar.cancel"})
      con.exec("INSERT OR REPLACE INTO action_policies(scope, mode, updated_at) VALUES (?, 'auto', ?)", {scope, now});
    for (int i = 0; i < 3; ++i)
      con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, status, reason) "
               "VALUES (?, ?, ?, ?, 'suggestion', 'planned', 'A good moment.')",
               {agenda, utc(base + std::chrono::minutes(i * 20)), utc(base + std::chrono::minutes(i * 20 + 15)),
                "Step " + std::to_string(i + 1)});
    con.commit();
  }
  // A client separate from the pass: stored() asks the server itself, so it does not rest on what
  // the pass reports or records in its map.
  calendar::caldav::CaldavClient dav({radicale.base_url() + "/", radicale.login().user, radicale.login().password,
                                      radicale.ca_file().string(), 30.0});
  auto stored = [&] {
    std::vector<calendar::caldav::CaldavClient::Resource> out;
    for (const auto& c : dav.calendars())
      if (c.display_name == "Kavio plan")
        for (auto& r : dav.resources(c, day, day + std::chrono::days(3))) out.push_back(std::move(r));
    return out;
  };

  auto r = pass();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_EQ(r.out, "plan-calendar: ok, 0 owner edit(s), 3 write(s)\n") << r.err;
  auto entries = stored();
  ASSERT_EQ(entries.size(), 3u);
  std::vector<std::string> titles;
  for (const auto& e : entries) {
    EXPECT_NE(e.data.find("UID:kavio-plan-"), std::string::npos) << e.data;
    const auto at = e.data.find("SUMMARY:");
    ASSERT_NE(at, std::string::npos) << e.data;
    // Skips the eight characters of "SUMMARY:" and takes the six of a title such as "Step 1".
    titles.push_back(e.data.substr(at + 8, 6));
  }
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Step 1", "Step 2", "Step 3"}));
  {
    store::Db con = store::Db::open(home.db_path());
    // Here the map's calendar id is the display name, and the event ids begin like the UIDs found
    // in the stored entries.
    EXPECT_EQ(con.scalar_int("SELECT count(*) FROM plan_calendar_events WHERE status = 'live' AND origin = 'kavio' "
                             "AND calendar_id = 'Kavio plan' AND event_id LIKE 'kavio-plan-%'"),
              3);
  }

  // Once: a second pass finds the calendar as the plan has it.
  r = pass();
  EXPECT_EQ(r.out, "plan-calendar: ok, 0 owner edit(s), 0 write(s)\n") << r.err;
  EXPECT_EQ(stored().size(), 3u);

  // The owner deletes one entry in his calendar: his edit, never written back.
  dav.remove(entries[0].href);
  r = pass();
  EXPECT_EQ(r.out, "plan-calendar: ok, 1 owner edit(s), 0 write(s)\n") << r.err;
  EXPECT_EQ(stored().size(), 2u);
  store::Db con = store::Db::open(home.db_path());
  EXPECT_EQ(con.scalar_int("SELECT count(*) FROM plan_owner_edits WHERE edit = 'deleted'"), 1);
  EXPECT_EQ(con.scalar_int("SELECT count(*) FROM agenda_blocks WHERE agenda_id = ? AND status = 'skipped'", {agenda}), 1);
}

}  // namespace
}  // namespace kavio::agenda
