// `run ingest` as the scheduler starts it, on the planning road: booking
// mail becomes one vetted flight the planning material offers, and a moved
// appointment moves its saved anchor once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "accounts/source_permissions.hpp"
#include "agenda/planner/day_planner_material.hpp"
#include "agenda/store.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/peer_process.hpp"
#include "util/clock.hpp"

namespace kavio::jobs {
namespace {

using nlohmann::ordered_json;
namespace chr = std::chrono;

// Gives each test its own temporary directory and database copy, then runs the real program on
// them. The order of the fields matters: db is initialised from dir. The tests and the program
// meet only in the database file, so a test must commit its rows before it calls run().
struct IngestRoad : ::testing::Test {
  std::filesystem::path dir = store::testing::make_temp_dir("kavio-planning-road");
  std::string db = store::testing::fresh_db_copy(dir);

  void SetUp() override {
    {
      // The owner let both sources be used; planning checks it for every ref.
      auto con = store::Db::open(db);
      accounts::grant_if_undecided(con, "calendar");
      accounts::grant_if_undecided(con, "mail");
      // The program opens the database in its own process and would not see uncommitted grants.
      con.commit();
    }
    // JSON text is also valid YAML, so a JSON dump can serve as the config file. The UTC timezone
    // keeps the owner's local date equal to the UTC dates the tests compute.
    std::ofstream((dir / "config.yaml").string())
        << ordered_json{{"timezone", "UTC"}, {"quiet_hours", ordered_json::array({"00:00", "00:00"})}}.dump();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Runs one whole ingest as a child process and waits for it, with a limit of 120 seconds. The
  // ASSERT checks leave only this helper, not the calling test, and last_output is updated only
  // after an exit status of 0.
  void run() {
    const char* build = std::getenv("KAVIO_BUILD_DIR");
    ASSERT_TRUE(build) << "KAVIO_BUILD_DIR is not set";
    auto r = testing::peers::run_program(
        {std::string(build) + "/core/kavio-core", "run", "ingest"}, "", chr::seconds(120),
        {"HOME=" + dir.string(), "PATH=/usr/bin:/bin", "QUENDO_DB=" + db,
         "QUENDO_CONFIG=" + (dir / "config.yaml").string(), "KAVIO_KEYCHAIN=file",
         "KAVIO_KEYCHAIN_FILE=" + (dir / "items.json").string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    last_output = r.out + r.err;
  }
  // Both streams of the last successful run, shown when a later check on its result fails.
  std::string last_output;
};

// "Sunday, 20 December" for the UTC date of the instant.
std::string spoken_date(util::Instant at) {
  static const char* DAYS[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  static const char* MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                                 "July",    "August",   "September", "October", "November", "December"};
  const auto day = chr::floor<chr::days>(at);
  const chr::year_month_day ymd{day};
  // The weekday encoding counts from Sunday as 0 and matches DAYS directly. Months count from 1,
  // so December, month 12, is read from index 11.
  return std::string(DAYS[chr::weekday{day}.c_encoding()]) + ", " + std::to_string(static_cast<unsigned>(ymd.day())) +
         " " + MONTHS[static_cast<unsigned>(ymd.month()) - 1];
}

// Three runs in a row: the first must make one flight out of three mails, the second must change
// that same flight after a reschedule mail, and the third, with no new mail, must leave it as it
// was.
TEST_F(IngestRoad, BookingMailBecomesOneVettedFlightThatFollowsItsReschedule) {
  // Taken once, so the flight date and the message times all count from the same instant.
  const auto now = util::SystemClock().now();
  const std::string when = spoken_date(now + chr::hours(72));
  // Only the subject and the two times vary. The booking reference, airports and date stay the
  // same, so the later reschedule mail speaks of the same booking.
  auto mail = [&](const std::string& subject, const std::string& dep, const std::string& arr) {
    return subject + "\nBooking reference: KV7QX2\nDepart: London Heathrow (LHR) on " + when + " at " + dep +
           "\nArrive: Berlin Brandenburg (BER) on " + when + " at " + arr + "\n";
  };
  std::int64_t first = 0, agenda = 0;
  auto message = [&](store::Db& con, const std::string& body, int minutes_ago, int bulk) {
    // The counter is static so that it runs on across calls, giving "road1", "road2" and so on;
    // each message gets its own source_record_id.
    static int n = 0;
    con.exec("INSERT INTO messages(source, source_record_id, sender_raw, ts, body, processed, is_bulk, bulk_reason) "
             "VALUES ('mail', ?, 'no-reply@airline.example', ?, ?, 1, ?, '')",
             {"road" + std::to_string(++n), util::iso_utc(now - chr::minutes(minutes_ago)), body,
              static_cast<std::int64_t>(bulk)});
    return con.last_insert_rowid();
  };
  {
    auto con = store::Db::open(db);
    first = message(con, mail("Your flight to Berlin", "10:00", "13:40"), 60, 0);
    // A forwarded copy of the same booking, which must not become a second flight.
    message(con, mail("Fwd: Your flight to Berlin", "10:00", "13:40"), 50, 0);
    message(con, mail("Your flight to Berlin", "10:00", "13:40"), 40, 1);   // the same booking as bulk mail
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'UTC', 'draft', "
             "'x', 'x')",
             {util::iso_utc(now).substr(0, 10)});
    // Kept for inspect_basis, which is asked below about this draft for today.
    agenda = con.last_insert_rowid();
    con.commit();
  }
  // Opens a new connection for each call, so it reads what the child process has committed.
  auto flights = [&] {
    auto con = store::Db::open(db);
    return con.query("SELECT * FROM events WHERE source = 'message' AND type = 'flight' ORDER BY id");
  };
  run();
  auto rows = flights();
  ASSERT_EQ(rows.size(), 1u);
  auto p = ordered_json::parse(rows[0].get_text("payload"));
  EXPECT_EQ(p["summary"], "Flight LHR → BER");
  EXPECT_EQ(p["travel_display"], "10:00 London Heathrow → 13:40 Berlin Brandenburg (local times)");
  EXPECT_EQ(p["status"], "active");
  // The flight names the first mail alone as its source, not the forward or the bulk copy.
  EXPECT_EQ(p["provenance"], ordered_json::array({"message:" + std::to_string(first)}));
  EXPECT_EQ(p["confidence"], 0.96);
  const std::int64_t flight = rows[0].get_int("id");
  // The start time and route key are kept to compare with the row after the reschedule.
  const std::string first_ts = rows[0].get_text("ts");
  const std::string old_key = p["route_key"];
  {
    auto con = store::Db::open(db);
    const auto basis = agenda::day_planner::inspect_basis(con, util::SystemClock(), agenda, "remaining");
    const auto& refs = basis["candidate_refs"];
    // The flight must be among the candidates although it leaves 72 hours from now and the agenda
    // is today's.
    EXPECT_NE(std::find(refs.begin(), refs.end(), "event:" + std::to_string(flight)), refs.end()) << basis.dump();
  }

  std::int64_t second = 0;
  {
    auto con = store::Db::open(db);
    // Sent 30 minutes ago, this mail is newer than the earlier three at 60, 50 and 40 minutes, and
    // it moves the departure from 10:00 to 11:30.
    second = message(con, mail("Your flight to Berlin has been rescheduled", "11:30", "15:10"), 30, 0);
    con.commit();
  }
  run();
  rows = flights();
  ASSERT_EQ(rows.size(), 1u);
  // The same id shows that the row was updated in place, so references such as "event:<id>" still
  // hold.
  EXPECT_EQ(rows[0].get_int("id"), flight);
  EXPECT_NE(rows[0].get_text("ts"), first_ts);
  p = ordered_json::parse(rows[0].get_text("payload"));
  EXPECT_EQ(p["travel_display"], "11:30 London Heathrow → 15:10 Berlin Brandenburg (local times)");
  EXPECT_EQ(p["provenance"], ordered_json::array({"message:" + std::to_string(second)}));
  // The new mail replaces the old one as provenance, and the earlier source and route key move
  // into the history.
  EXPECT_EQ(p["itinerary_history"],
            ordered_json::array({{{"provenance", {"message:" + std::to_string(first)}}, {"route_key", old_key}}}));
  // Payload and start time joined into one string, so that a change to either shows in a single
  // comparison.
  const std::string settled = rows[0].get_text("payload") + rows[0].get_text("ts");

  run();
  rows = flights();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get_text("payload") + rows[0].get_text("ts"), settled);
}

// Saves an agenda around an event, moves the event by one hour and runs ingest twice. The first
// run must retire the old anchor and plan a new one in a single revision; the second must add no
// revision.
TEST_F(IngestRoad, AMovedAppointmentMovesItsSavedAnchorOnce) {
  // Two hours ahead on the hour, on a day with room for the move.
  auto base = chr::floor<chr::hours>(util::SystemClock().now()) + chr::hours(2);
  // The blocks reach to base plus three hours and must stay on one date. At 18:20 base is 20:00
  // and the end is 23:00, so it stands. At 19:20 base is 21:00 and the end falls on midnight, so
  // base becomes 10:00 the next day.
  if (chr::floor<chr::days>(base + chr::hours(3)) != chr::floor<chr::days>(base))
    base = chr::floor<chr::days>(base) + chr::days(1) + chr::hours(10);
  const auto at = [&](int hours) { return util::iso_utc(base + chr::hours(hours)); };
  // Taken from base and not from now, because base may already lie on the next day.
  const std::string date = at(0).substr(0, 10);
  std::int64_t agenda = 0, old_anchor = 0;
  auto event = [&](store::Db& con, int from, int to) {
    const ordered_json payload = {{"source_record_id", "uid-5"}, {"summary", "Review"}, {"all_day", false}};
    // The fixed id 5 with OR REPLACE makes a second call move the same event, so the ref "event:5"
    // stays valid.
    con.exec("INSERT OR REPLACE INTO events(id, ts, ts_end, source, type, payload) VALUES (5, ?, ?, 'calendar', "
             "'appointment', ?)",
             {at(from), at(to), payload.dump()});
  };
  {
    auto con = store::Db::open(db);
    event(con, 0, 1);
    con.exec("INSERT OR REPLACE INTO agenda_event_roles(event_ref, role, subject, rationale, confidence, judged_at) "
             "VALUES ('event:5', 'attend', 'owner', 'x', 0.9, 'x')");
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'UTC', 'draft', "
             "'x', 'x')",
             {date});
    agenda = con.last_insert_rowid();
    // The three blocks join without gaps from midnight to at(3): free time, the anchor from at(0)
    // to at(1), then free time again. The event's new slot, at(1) to at(2), lies inside the last
    // free block.
    agenda::insert_block(con, agenda,
                          agenda::block_of(date + "T00:00:00Z", at(0), "Unassigned", "free", "flexible", 40, "r", "c", ""));
    old_anchor = agenda::insert_block(con, agenda,
                                       agenda::block_of(at(0), at(1), "Review", "anchor", "fixed", 90, "r", "c", "event:5"));
    agenda::insert_block(con, agenda, agenda::block_of(at(1), at(3), "Unassigned", "free", "flexible", 40, "r", "c", ""));
    // Moved only after the anchor was saved, which leaves the block at the old time for the run to
    // reconcile.
    event(con, 1, 2);
    con.commit();
  }
  run();
  auto con = store::Db::open(db);
  // Captures con by reference, so after con is reopened below it queries through the new
  // connection.
  auto revisions = [&] {
    return con.query("SELECT rationale, changes FROM agenda_revisions WHERE agenda_id = ? AND "
                     "trigger = 'source_planning_refresh'",
                     {agenda});
  };
  auto revs = revisions();
  ASSERT_EQ(revs.size(), 1u) << last_output;
  EXPECT_EQ(revs[0].get_text("rationale"),
            "Reconciled current source evidence; retained owner choices and open questions.");
  // Both sides are parsed, so spacing does not matter, but the order in the array does: the
  // retired anchor comes before the added source.
  EXPECT_EQ(ordered_json::parse(revs[0].get_text("changes")),
            ordered_json::parse(R"([{"retired_anchor": )" + std::to_string(old_anchor) +
                                R"(}, {"added_source": "event:5"}])"));
  // The old block stays in the table with a new status, so the next query must ask for the planned
  // anchor.
  EXPECT_EQ(con.scalar_text("SELECT status FROM agenda_blocks WHERE id = ?", {old_anchor}), "moved");
  auto anchor = con.query_one("SELECT start_at, end_at FROM agenda_blocks WHERE agenda_id = ? AND kind = 'anchor' AND "
                              "status = 'planned'",
                              {agenda});
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->get_text("start_at"), at(1));
  EXPECT_EQ(anchor->get_text("end_at"), at(2));
  con.close();

  run();
  con = store::Db::open(db);
  // Still one revision: with the event unchanged since the first run, the second had nothing to
  // reconcile.
  EXPECT_EQ(revisions().size(), 1u);
}

}  // namespace
}  // namespace kavio::jobs
