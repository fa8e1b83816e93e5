// The planning refresh on a real SQLite file: anchors follow their
// appointments, clashes move or are displaced, late preparation retires,
// and a pass with nothing to change writes nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agenda/tomorrow/planning_refresh.hpp"
#include "agenda/store.hpp"
#include "agenda/tomorrow/tomorrow_work.hpp"
#include "calendar/testing/calendar_test_support.hpp"
#include "store/db.hpp"

namespace kavio::agenda::planning_refresh {
namespace {

using nlohmann::ordered_json;

// Times share one day, 10 March 2026 in UTC, and the clock stands at 09:00, so "07:00" is past and
// "15:00" is ahead.
std::string hm(const std::string& t) { return "2026-03-10T" + t + ":00Z"; }

struct RefreshFixture : ::testing::Test {
  calendar::testing::TempDb db;
  // Bound to db, which must stay declared before it. The helpers commit what they write, so no
  // transaction is left open when reconcile begins its own; SQLite refuses a BEGIN inside another.
  store::Db& con = db.con;
  util::FixedClock clock{*util::parse_iso_utc("2026-03-10T09:00:00Z")};
  ordered_json cfg = {{"timezone", "UTC"}};
  std::int64_t agenda = 0;

  void plan(const std::string& status = "draft") {
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES ('2026-03-10', 'UTC', ?, "
             "'x', 'x')",
             {status});
    agenda = con.last_insert_rowid();
    con.commit();
  }
  // Anchors are forced to fixed with priority 90, as reconcile lays them; other kinds get 40 and
  // the given flexibility. No past or overlap check is made, so tests can build clashes on
  // purpose.
  std::int64_t block(const std::string& from, const std::string& to, const std::string& kind,
                     const std::string& title = "Unassigned", const std::string& source = "",
                     const std::string& flexibility = "flexible", const std::string& evidence = "[]") {
    Block b = block_of(hm(from), hm(to), title, kind, kind == "anchor" ? "fixed" : flexibility,
                       kind == "anchor" ? 90 : 40, "r", "c", source);
    b.evidence_json = evidence;
    const auto id = insert_block(con, agenda, b);
    con.commit();
    return id;
  }
  // Calling it again with the same id replaces the event, which is how a test moves an
  // appointment. The stored role decides whether it occupies time.
  void event(std::int64_t id, const std::string& from, const std::string& to, const std::string& role = "attend") {
    ordered_json p = {{"source_record_id", "uid-" + std::to_string(id)}, {"summary", "Review"}, {"all_day", false}};
    con.exec("INSERT OR REPLACE INTO events(id, ts, ts_end, source, type, payload) VALUES (?, ?, ?, 'calendar', "
             "'appointment', ?)",
             {id, hm(from), hm(to), p.dump()});
    con.exec("INSERT OR REPLACE INTO agenda_event_roles(event_ref, role, subject, rationale, confidence, judged_at) "
             "VALUES (?, ?, 'owner', 'x', 0.9, 'x')",
             {"event:" + std::to_string(id), role});
    con.commit();
  }
  // A fresh plan in the status, over no calendar.
  void replan(const std::string& status) {
    con.exec("DELETE FROM agendas");
    // Without this, the previous round's event would add an anchor to the new plan of the same
    // date.
    con.exec("DELETE FROM events");
    con.commit();
    plan(status);
  }
  std::string status(std::int64_t id) { return *con.scalar_text("SELECT status FROM agenda_blocks WHERE id = ?", {id}); }
  std::int64_t revisions() {
    return *con.scalar_int("SELECT COUNT(*) FROM agenda_revisions WHERE trigger = 'source_planning_refresh'");
  }
};

TEST_F(RefreshFixture, AMovedAppointmentMovesItsAnchorOnceAndARerunWritesNothing) {
  plan();
  event(5, "15:00", "16:00");
  block("08:00", "15:00", "free");
  const auto old = block("15:00", "16:00", "anchor", "Review", "event:5");
  block("16:00", "22:00", "baseline");
  // The anchor matches its event in start, end and title, so nothing is retired, added or
  // recorded.
  EXPECT_EQ(reconcile(con, cfg, clock), 0);
  EXPECT_EQ(revisions(), 0);

  event(5, "16:00", "17:00");
  // Two entries: the old anchor from 15:00 to 16:00 retires and a new one from 16:00 to 17:00 is
  // added. The baseline from 16:00 to 22:00 lies under it and is cut back to 17:00 to 22:00.
  EXPECT_EQ(reconcile(con, cfg, clock), 2);
  auto rev = con.query_one("SELECT rationale, changes FROM agenda_revisions WHERE trigger = 'source_planning_refresh'");
  ASSERT_TRUE(rev);
  EXPECT_EQ(rev->get_text("rationale"), RATIONALE);
  EXPECT_EQ(ordered_json::parse(rev->get_text("changes")),
            ordered_json::parse(R"([{"retired_anchor": )" + std::to_string(old) + R"(}, {"added_source": "event:5"}])"));
  EXPECT_EQ(status(old), "moved");
  auto now_anchor = con.query_one("SELECT start_at, end_at, reason FROM agenda_blocks WHERE agenda_id = ? AND "
                                  "kind = 'anchor' AND status = 'planned'",
                                  {agenda});
  ASSERT_TRUE(now_anchor);
  EXPECT_EQ(now_anchor->get_text("start_at"), hm("16:00"));
  EXPECT_EQ(now_anchor->get_text("end_at"), hm("17:00"));
  EXPECT_EQ(now_anchor->get_text("reason"), "Current calendar appointment.");
  // The baseline under the new anchor is gone; its outer part is free.
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM agenda_blocks WHERE agenda_id = ? AND status = 'planned' AND "
                            "start_at < ? AND end_at > ? AND kind != 'anchor'",
                            {agenda, hm("17:00"), hm("16:00")}),
            0);
  // The new anchor now satisfies its event, so the second pass finds nothing to do and the
  // revision count stays at 1.
  EXPECT_EQ(reconcile(con, cfg, clock), 0);
  EXPECT_EQ(revisions(), 1);
}

TEST_F(RefreshFixture, PastAnchorsAndNoticeAppointmentsAreLeftAlone) {
  plan();
  // The event now ends at 08:30 while the anchor ends at 08:00. Both are over by 09:00, so the
  // anchor isn't retired, and its source reference keeps even a draft from getting a second one.
  event(5, "07:00", "08:30");
  const auto past = block("07:00", "08:00", "anchor", "Review", "event:5");   // ended, no longer matches
  // Lies ahead and would fit, but the notice role doesn't occupy time, so no anchor is laid.
  event(6, "12:00", "13:00", "notice");
  block("08:00", "22:00", "free");
  EXPECT_EQ(reconcile(con, cfg, clock), 0);
  EXPECT_EQ(status(past), "planned");
  EXPECT_FALSE(con.scalar_int("SELECT 1 FROM agenda_blocks WHERE source_ref = 'event:6'"));
}

// An entry the plan does not hold yet and that is already over is laid on a
// draft, which shows the day as the calendar holds it; an accepted day's
// past stays the owner's record. A second pass adds nothing.
TEST_F(RefreshFixture, AnEndedEntryMissingFromTheDayIsLaidOnADraftOnly) {
  for (const std::string st : {"draft", "accepted"}) {
    SCOPED_TRACE(st);
    replan(st);
    event(7, "07:00", "07:20");
    // The free block covers the ended entry. On the draft it must give way, leaving just the part
    // from 07:20, which the overlap count below checks.
    block("07:00", "22:00", "free");
    const bool draft = st == "draft";
    EXPECT_EQ(reconcile(con, cfg, clock), draft ? 1 : 0);
    const auto anchors = con.query("SELECT start_at, end_at, title, status FROM agenda_blocks WHERE agenda_id = ? "
                                   "AND kind = 'anchor'",
                                   {agenda});
    ASSERT_EQ(anchors.size(), draft ? 1u : 0u);
    if (draft) {
      EXPECT_EQ(anchors[0].get_text("start_at"), hm("07:00"));
      EXPECT_EQ(anchors[0].get_text("end_at"), hm("07:20"));
      EXPECT_EQ(anchors[0].get_text("title"), "Review");
      EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM agenda_blocks WHERE agenda_id = ? AND status = 'planned' AND "
                                "kind != 'anchor' AND start_at < ? AND end_at > ?",
                                {agenda, hm("07:20"), hm("07:00")}),
                0);
    }
    // On the draft the anchor laid by the first pass now matches; on the accepted plan the ended
    // entry is skipped again.
    EXPECT_EQ(reconcile(con, cfg, clock), 0);
  }
}

TEST_F(RefreshFixture, ClashesMoveOrAreDisplacedOnADraftOnly) {
  for (const std::string st : {"draft", "accepted"}) {
    SCOPED_TRACE(st);
    replan(st);
    event(5, "10:00", "11:00");
    block("10:00", "11:00", "anchor", "Review", "event:5");
    // Both suggestions lie under the anchor from 10:00 to 11:00, and the single room is 30 minutes
    // long.
    const auto movable = block("10:30", "11:00", "suggestion", "Draft notes");
    const auto big = block("10:00", "10:30", "suggestion", "Long read");
    block("11:00", "11:30", "free");
    // With 60 against 40 this suggestion is placed first although it starts later, so it takes the
    // room from 11:00 to 11:30.
    con.exec("UPDATE agenda_blocks SET priority = 60 WHERE id = ?", {movable});
    con.exec("UPDATE agenda_blocks SET end_at = ? WHERE id = ?", {hm("10:45"), big});   // 45 minutes: no room
    con.commit();
    // A planning case of the date, as tomorrow's work keeps it.
    std::optional<std::int64_t> case_id;
    if (st == "draft") {
      case_id = tomorrow_work::ensure_case(con, clock, agenda);
      auto row = con.query_one("SELECT operation_payload FROM responsibilities WHERE id = ?", {*case_id});
      auto p = ordered_json::parse(row->get_text("operation_payload"));
      // A visible value is planted so that the null checked after the pass can only come from the
      // pass itself.
      p["planning_basis_digest"] = "seeded";
      con.exec("UPDATE responsibilities SET operation_payload = ? WHERE id = ?", {p.dump(), *case_id});
      con.commit();
    }
    const int n = reconcile(con, cfg, clock);
    if (st == "draft") {
      // One clash moved and one displaced. The anchor already matched its event and adds no entry.
      EXPECT_EQ(n, 2);
      auto p = ordered_json::parse(
          *con.scalar_text("SELECT operation_payload FROM responsibilities WHERE id = ?", {*case_id}));
      // The displaced suggestion makes the change material; a moved clash alone would have kept
      // the digest.
      EXPECT_TRUE(p["planning_basis_digest"].is_null());
      // Equal to a fingerprint taken after the pass, which holds only if the stored one was
      // computed once the block changes were written.
      EXPECT_EQ(p["fingerprint"], tomorrow_work::fingerprint(con, agenda));
      auto changes = ordered_json::parse(*con.scalar_text("SELECT changes FROM agenda_revisions ORDER BY id DESC LIMIT 1"));
      EXPECT_EQ(changes, ordered_json::parse(R"([{"moved_clash": )" + std::to_string(movable) + R"(, "start_at": ")" +
                                             hm("11:00") + R"("}, {"displaced_clash": )" + std::to_string(big) + "}]"));
      EXPECT_EQ(status(big), "moved");
    } else {
      // The clashes are still there, but an accepted day isn't rearranged without the owner's
      // request.
      EXPECT_EQ(n, 0);
      EXPECT_EQ(status(big), "planned");
    }
  }
}

TEST_F(RefreshFixture, PreparationAfterItsFlightsDepartureIsRetiredOnAnAcceptedDay) {
  plan("accepted");
  // Without the explicit itinerary basis the flight would be ignored, and neither suggestion would
  // count as preparation for it.
  ordered_json p = {{"temporal_basis", "explicit_itinerary"}, {"status", "active"}, {"route_key", "r"}};
  con.exec("INSERT INTO events(id, ts, ts_end, source, type, payload) VALUES (40, ?, ?, 'message', 'flight', ?)",
           {hm("12:00"), hm("14:00"), p.dump()});
  con.commit();
  // Ends at 12:30, half an hour after the 12:00 departure, so it must go.
  const auto late = block("11:30", "12:30", "suggestion", "Pack", "event:40");
  // Cites the flight through its evidence list instead of its source and ends well before
  // departure, so it stays.
  const auto fine = block("10:00", "10:30", "suggestion", "Print", "", "flexible", R"(["event:40"])");
  // Just the late suggestion is counted; the flight itself lays no anchor on this day.
  EXPECT_EQ(reconcile(con, cfg, clock), 1);
  EXPECT_EQ(status(late), "moved");
  EXPECT_EQ(status(fine), "planned");
  auto freed = con.query_one("SELECT reason FROM agenda_blocks WHERE agenda_id = ? AND kind = 'free' AND start_at = ?",
                             {agenda, hm("11:30")});
  ASSERT_TRUE(freed);
  EXPECT_EQ(freed->get_text("reason"), "Previous preparation no longer fits the source deadline.");
}

TEST_F(RefreshFixture, AFailureRollsEveryPlanBack) {
  plan();
  event(5, "15:00", "16:00");
  block("08:00", "22:00", "free");
  // The revision is inserted after the plan's anchors, so the failure strikes when block changes
  // have already been made in the transaction.
  con.exec("CREATE TRIGGER refuse BEFORE INSERT ON agenda_revisions BEGIN SELECT RAISE(ABORT, 'no'); END");
  con.commit();
  EXPECT_THROW(reconcile(con, cfg, clock), std::exception);
  // The transaction must be closed by the time the exception reaches the caller, and the anchor
  // laid before the failure must be gone with it.
  EXPECT_FALSE(con.in_transaction());
  EXPECT_FALSE(con.scalar_int("SELECT 1 FROM agenda_blocks WHERE kind = 'anchor'"));
}

}  // namespace
}  // namespace kavio::agenda::planning_refresh
