// Vetted travel facts on a real SQLite file: the own-booking test, the date
// search, booking sync over processed mail and the vetting of its rows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "accounts/source_permissions.hpp"
#include "calendar/testing/calendar_test_support.hpp"
#include "calendar/travel.hpp"
#include "intake/admission.hpp"
#include "store/db.hpp"

namespace kavio::calendar::travel {
namespace {

using nlohmann::ordered_json;

// The sync tests use the intake's real admission check, so sender class and the bulk mark are
// tested along with the booking code.
const Admit admit = intake::admission::booking_mail_admitted;

// The lines state local times without a year. In 2026 this Friday has London on UTC and Berlin one
// hour ahead, so 10:00 to 13:40 lasts 2 hours 40 minutes.
const std::string DEPART = "Depart: London Heathrow (LHR) on Friday, 13 March at 10:00";
const std::string ARRIVE = "Arrive: Berlin Brandenburg (BER) on Friday, 13 March at 13:40";

// Builds a stored body with the subject first. `extra` lands before the departure line, so a case
// can slip in another line there, and every mail built here carries the same booking reference.
std::string mail(const std::string& subject, const std::string& extra = "", const std::string& dep = DEPART,
                 const std::string& arr = ARRIVE) {
  return subject + "\nBooking reference: KV7QX2\n" + extra + dep + "\n" + arr + "\n";
}

// Each case gives a subject, a text and the confirmed name. The name is passed case-folded, so
// "ana" must match "Ana Berg", and a second traveller with another name defeats the match.
TEST(TravelParse, OwnBookingTest) {
  struct Case {
    const char* subject;
    std::string text;
    std::string owner;
    bool own;
  } cases[] = {
      {"Your flight to Berlin", "", "", true},
      {"Fwd: Your flight to Berlin", "", "", false},
      {"Your flight to Berlin", "---------- Forwarded message ----------", "", false},
      {"Your flight deals for June", "", "", false},
      {"Flight reminder: your trip", "", "", true},
      {"Booking confirmed", "", "", false},
      {"Your booking for Ben Ross", "", "ana", false},
      {"Your booking", "Passenger: Ana Berg\n", "", false},   // a name, and none confirmed
      {"Your booking", "Passenger: Ana Berg\n", "ana", true},
      {"Your booking", "Passenger: Ana Berg\nTraveller: Ben Ross\n", "ana", false},
  };
  for (const auto& c : cases) EXPECT_EQ(_own_booking(c.subject, c.text, c.owner), c.own) << c.subject;
  EXPECT_EQ(match_airport("London Heathrow (LHR)")->code, "LHR");
  // An alias matches without its code and in lower case.
  EXPECT_EQ(match_airport("gatwick")->code, "LGW");
  EXPECT_EQ(match_airport("Paris CDG"), nullptr);
}

TEST(TravelParse, DatesTimesAndLines) {
  // The sending time supplies the year missing from the lines, which places 13 March in 2026.
  const std::string sent = "2026-03-10T09:00:00Z";   // a Tuesday
  auto ok = _parse(1, sent, mail("Your flight to Berlin"), "");
  ASSERT_TRUE(ok);
  EXPECT_EQ(util::iso_utc(ok->departure), "2026-03-13T10:00:00Z");
  // 13:40 in Berlin is 12:40 UTC, so each end is converted with its own airport's zone.
  EXPECT_EQ(util::iso_utc(ok->arrival), "2026-03-13T12:40:00Z");
  EXPECT_TRUE(ok->booking_key);
  EXPECT_FALSE(ok->revised);
  // Each body breaks one rule and must give no itinerary. In the clock change case 01:30 on 29
  // March 2026 does not exist in London, where clocks jump from 01:00 to 02:00. In the early
  // arrival case 09:00 in Berlin is 08:00 UTC, two hours before departure.
  struct Bad {
    const char* name;
    std::string body;
  } bad[] = {
      {"wrong weekday", mail("Your flight", "", "Depart: LHR on Monday, 13 March at 10:00")},
      {"clock change", mail("Your flight", "", "Depart: London Heathrow (LHR) on Sunday, 29 March at 01:30",
                            "Arrive: Berlin Brandenburg (BER) on Sunday, 29 March at 05:40")},
      {"two departures", mail("Your flight", "Depart: LHR on Friday, 13 March at 08:00\n")},
      {"airport outside the table", mail("Your flight", "", "Depart: Paris CDG on Friday, 13 March at 10:00")},
      {"arrival before departure", mail("Your flight", "", DEPART, "Arrive: BER on Friday, 13 March at 09:00")},
      {"hour out of range", mail("Your flight", "", "Depart: LHR on Friday, 13 March at 24:00")},
      {"marketing", mail("Your flight offers")},
  };
  for (const auto& b : bad) EXPECT_FALSE(_parse(1, sent, b.body, "")) << b.name;
  // HTML breaks count as line ends, and a mail without a booking reference still parses.
  EXPECT_TRUE(_parse(1, sent, "Your flight<br/>" + DEPART + "<br >" + ARRIVE + "</p>", ""));
  EXPECT_FALSE(_parse(1, "not a time", mail("Your flight"), ""));
}

// Every test gets a new fixture and so its own database. `con` refers into `db` and must be
// declared after it. The fixed clock stands at 09:00, later than the mails the tests store.
struct SyncFixture : ::testing::Test {
  testing::TempDb db;
  store::Db& con = db.con;
  util::FixedClock clock{*util::parse_iso_utc("2026-03-10T09:00:00Z")};
  ordered_json cfg = ordered_json::object();

  // Stores a mail as already processed and returns its id. The static counter gives each one a
  // distinct record id, and the commit matters because sync_bookings must start outside a
  // transaction.
  std::int64_t message(const std::string& body, const std::string& ts = "2026-03-10T08:00:00Z", int bulk = 0,
                       const std::string& sender = "no-reply@airline.example") {
    static int n = 0;
    con.exec("INSERT INTO messages(source, source_record_id, sender_raw, ts, body, processed, is_bulk, bulk_reason) "
             "VALUES ('mail', ?, ?, ?, ?, 1, ?, '')",
             {"m" + std::to_string(++n), sender, ts, body, static_cast<std::int64_t>(bulk)});
    con.commit();
    return con.last_insert_rowid();
  }
  // Reads booking rows of any status, so a test can inspect those that vetted_events leaves out;
  // id order puts the oldest first.
  std::vector<store::Row> flights() {
    return con.query("SELECT * FROM events WHERE source = 'message' AND type = 'flight' ORDER BY id");
  }
  ordered_json payload(const store::Row& r) { return ordered_json::parse(r.get_text("payload")); }
};

TEST_F(SyncFixture, ABookingBecomesOneVettedFlightThatFollowsItsReschedule) {
  const auto first = message(mail("Your flight to Berlin"));
  message(mail("Fwd: Your flight to Berlin"), "2026-03-10T08:10:00Z");
  message(mail("Your flight to Berlin"), "2026-03-10T08:20:00Z", 1);   // the same booking as bulk mail
  // Three mails are stored but one row results: the forwarded copy and the bulk copy are both left
  // out, as the provenance below confirms by naming only the first.
  EXPECT_EQ(sync_bookings(con, cfg, clock, admit), 1);
  auto rows = flights();
  ASSERT_EQ(rows.size(), 1u);
  auto p = payload(rows[0]);
  EXPECT_EQ(p["summary"], "Flight LHR → BER");
  EXPECT_EQ(p["travel_display"], "10:00 London Heathrow → 13:40 Berlin Brandenburg (local times)");
  EXPECT_EQ(p["status"], "active");
  EXPECT_EQ(p["provenance"], ordered_json::array({"message:" + std::to_string(first)}));
  EXPECT_EQ(p["confidence"], 0.96);
  EXPECT_EQ(p["user_confirmed"], false);
  EXPECT_EQ(rows[0].get_text("ts"), "2026-03-13T10:00:00Z");
  EXPECT_EQ(rows[0].get_text("ts_end"), "2026-03-13T12:40:00Z");
  // Position 1 is directly after the opening brace, so this key comes first.
  EXPECT_EQ(rows[0].get_text("payload").find("\"arrival_airport\""), 1u);   // sorted keys
  ASSERT_EQ(vetted_events(con, admit).size(), 1u);
  // A second run over the same mail changes nothing and reports 0.
  EXPECT_EQ(sync_bookings(con, cfg, clock, admit), 0);

  // Kept now because `p` is overwritten after the reschedule, while the history entry must still
  // show the earlier key.
  const std::string old_key = p["route_key"];
  const auto second = message(mail("Your flight to Berlin has been rescheduled", "",
                                   "Depart: London Heathrow (LHR) on Friday, 13 March at 11:30",
                                   "Arrive: Berlin Brandenburg (BER) on Friday, 13 March at 15:10"),
                              "2026-03-10T08:30:00Z");
  EXPECT_EQ(sync_bookings(con, cfg, clock, admit), 1);
  rows = flights();
  // The reschedule rewrites the existing row instead of adding a second flight.
  ASSERT_EQ(rows.size(), 1u);
  p = payload(rows[0]);
  EXPECT_EQ(rows[0].get_text("ts"), "2026-03-13T11:30:00Z");
  EXPECT_EQ(p["travel_display"], "11:30 London Heathrow → 15:10 Berlin Brandenburg (local times)");
  // Provenance moves to the new mail alone; the first one survives only in the history checked
  // below.
  EXPECT_EQ(p["provenance"], ordered_json::array({"message:" + std::to_string(second)}));
  EXPECT_EQ(p["status"], "active");
  EXPECT_EQ(p["itinerary_history"],
            ordered_json::array({{{"provenance", {"message:" + std::to_string(first)}}, {"route_key", old_key}}}));   // stored with sorted keys
  EXPECT_EQ(sync_bookings(con, cfg, clock, admit), 0);
  ASSERT_EQ(vetted_events(con, admit).size(), 1u);

  // Its mail no longer processed: the row stays, its vetting goes.
  con.exec("UPDATE messages SET processed = 0 WHERE id = ?", {second});
  con.commit();
  EXPECT_TRUE(vetted_events(con, admit).empty());
}

TEST_F(SyncFixture, OnlyAdmittedMailBecomesABooking) {
  // A broadcast sender's "Your flight" mail, not marked bulk, is still no booking.
  con.exec("INSERT INTO mail_sender_class(sender, class) VALUES ('deals@airline.example', 'broadcast')");
  con.commit();
  // The bulk argument is 0, so the sender's broadcast class is the only thing that can refuse this
  // mail.
  message(mail("Your flight to Berlin"), "2026-03-10T08:00:00Z", 0, "deals@airline.example");
  EXPECT_EQ(sync_bookings(con, cfg, clock, admit), 0);
  // Without an admission check no mail is read at all.
  message(mail("Your flight to Berlin"));
  // An acceptable mail is waiting at this point, as the next call proves by returning 1, so the 0
  // comes from the empty check.
  EXPECT_EQ(sync_bookings(con, cfg, clock, Admit{}), 0);
  EXPECT_EQ(sync_bookings(con, cfg, clock, admit), 1);
  // The row exists by now, yet without a check no row is offered.
  EXPECT_TRUE(vetted_events(con, Admit{}).empty());
}

TEST_F(SyncFixture, ConflictCancellationAndPermissions) {
  message(mail("Your flight to Berlin"));
  // Same booking reference, other times and no word of a change: neither mail can be preferred, so
  // the single row is marked conflicting and is not offered.
  message(mail("Your flight to Berlin", "", "Depart: London Heathrow (LHR) on Friday, 13 March at 12:00",
               "Arrive: Berlin Brandenburg (BER) on Friday, 13 March at 15:40"),
          "2026-03-10T08:30:00Z");
  EXPECT_EQ(sync_bookings(con, cfg, clock, admit), 1);
  EXPECT_EQ(payload(flights()[0])["status"], "conflicting");
  EXPECT_TRUE(vetted_events(con, admit).empty());

  // The cancellation repeats the later mail's times, and it settles the conflict by turning the
  // row to withdrawn.
  message(mail("Your flight to Berlin has been cancelled", "", "Depart: London Heathrow (LHR) on Friday, 13 March at 12:00",
               "Arrive: Berlin Brandenburg (BER) on Friday, 13 March at 15:40"),
          "2026-03-10T08:40:00Z");
  sync_bookings(con, cfg, clock, admit);
  EXPECT_EQ(payload(flights()[0])["status"], "withdrawn");
  EXPECT_TRUE(vetted_events(con, admit).empty());

  // Proactive use off: rows are still written, none is offered.
  testing::TempDb other;
  accounts::switch_on(other.con, "mail");
  other.con.exec("INSERT INTO messages(source, source_record_id, sender_raw, ts, body, processed) "
                 "VALUES ('mail', 'x', 'no-reply@airline.example', '2026-03-10T08:00:00Z', ?, 1)",
                 {mail("Your flight to Berlin")});
  other.con.commit();
  EXPECT_EQ(sync_bookings(other.con, cfg, clock, admit), 1);
  EXPECT_TRUE(vetted_events(other.con, admit).empty());
  accounts::switch_off(other.con, "mail");
  // The derive grant is removed directly in the table, which is a different switch from the
  // proactive use tested above.
  other.con.exec("UPDATE source_permissions SET derive = 0 WHERE source = 'mail'");
  other.con.commit();
  // A flight to another city is used so that the 0 below cannot be explained by an unchanged
  // earlier booking: the new mail is simply not read.
  other.con.exec("INSERT INTO messages(source, source_record_id, sender_raw, ts, body, processed) "
                 "VALUES ('mail', 'y', 'no-reply@airline.example', '2026-03-10T08:00:00Z', ?, 1)",
                 {mail("Your flight to Munich", "", "Depart: LHR on Friday, 13 March at 18:00",
                       "Arrive: MUC on Friday, 13 March at 21:00")});
  other.con.commit();
  EXPECT_EQ(sync_bookings(other.con, cfg, clock, admit), 0);
}

}  // namespace
}  // namespace kavio::calendar::travel
