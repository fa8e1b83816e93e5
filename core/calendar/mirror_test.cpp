/*
 * Tests the path from a raw occurrence to a stored event row: normalize_event fixes instants and
 * payload text, mirror_window reconciles the rows of the named calendars within a window,
 * mirror_arrival reports whether the mirrored content changed, and sync_calendar wraps a fetch
 * with feed status and a heartbeat. The database tests work on a TempDb of their own and mostly
 * commit between calls, so each mirror meets what the one before it left. Fetches are lambdas
 * passed in, so no server is contacted.
 */
#include "calendar/calendar_caldav.hpp"

#include <gtest/gtest.h>

#include <map>

#include "calendar/testing/calendar_test_support.hpp"
#include "calendar/feed_status.hpp"
#include "context/heartbeats.hpp"

namespace kavio::calendar {
namespace {

using nlohmann::ordered_json;
using testing::mirror_rows;
using testing::raw;
using testing::TempDb;

// Dereferences the parse result unchecked; pass only valid UTC literals.
util::Instant mirror_at(const char* iso) { return *util::parse_iso_utc(iso); }

// A bare date means midnight in the given zone, so 3 March in Berlin is stored as 23:00Z on 2
// March. A start with its own offset ignores the zone: 09:00+02:00 becomes 07:00Z. A floating time
// is read in the zone, 09:00 in a London July being 08:00Z. An empty end stays absent and is not
// filled with the start.
TEST(MirrorTest, NormalisedRowsAndTheirPayloadText) {
  struct Case {
    const char* start;
    const char* end;
    const char* zone;
    const char* ts;
    std::optional<std::string> ts_end;
    bool all_day;
  } cases[] = {
      {"2026-03-03", "2026-03-04", "Europe/London", "2026-03-03T00:00:00Z", "2026-03-04T00:00:00Z", true},
      {"2026-03-03", "2026-03-04", "Europe/Berlin", "2026-03-02T23:00:00Z", "2026-03-03T23:00:00Z", true},
      {"2026-03-29T09:00:00+02:00", "", "UTC", "2026-03-29T07:00:00Z", std::nullopt, false},
      {"2026-07-01T09:00:00", "2026-07-01T10:00:00", "Europe/London", "2026-07-01T08:00:00Z", "2026-07-01T09:00:00Z", false},
  };
  for (const auto& c : cases) {
    auto n = normalize_event(raw("u", c.start, c.end, "Work"), c.zone);
    EXPECT_EQ(n.ts, c.ts) << c.start << " " << c.zone;
    EXPECT_EQ(n.ts_end, c.ts_end) << c.start;
    EXPECT_EQ(ordered_json::parse(n.payload_text)["all_day"], c.all_day);
  }
  RawOccurrence g = raw("x", "2026-03-03T10:00:00+00:00", "", "Café");
  g.provenance = "google";
  g.guests = {{"a@example.com", "A"}};
  EXPECT_EQ(normalize_event(g, "UTC", "caldav", "google").payload_text,
            R"({"source_record_id": "x:2026-03-03T10:00:00+00:00", "summary": "Meeting", "location": "", )"
            R"("calendar": "Caf\u00e9", "all_day": false, "sensitivity": 1, "provenance": "google", "confidence": 1.0, )"
            R"("freshness_ttl": "24h", "provider": "google", "guests": [{"email": "a@example.com", "name": "A"}]})");
  // A shared calendar's mark survives the wire form and lands in the payload.
  g.shared = true;
  const RawOccurrence wired = raw_from_json(raw_to_json(g));
  EXPECT_TRUE(wired.shared);
  EXPECT_EQ(ordered_json::parse(normalize_event(wired, "UTC").payload_text)["shared"], true);
  // The mark must not appear by itself either: an occurrence that was not shared comes back from
  // the wire form unshared.
  EXPECT_FALSE(raw_from_json(raw_to_json(raw("y", "2026-03-03", "", "Work"))).shared);
}

// Other data may refer to an event row by its id. An unchanged occurrence therefore keeps its id
// through each new mirror, and an id that was once given is not given to another row, even after
// its first holder is deleted.
TEST(MirrorTest, IdsStayWhileOccurrencesStayAndOnlyGrow) {
  TempDb db;
  auto& con = db.con;
  const auto s = mirror_at("2026-03-01T00:00:00Z"), e = mirror_at("2026-03-31T00:00:00Z");
  std::vector<RawOccurrence> weekly = {raw("w", "2026-03-02T09:00:00+00:00", "2026-03-02T10:00:00+00:00", "Work"),
                                       raw("w", "2026-03-09T09:00:00+00:00", "2026-03-09T10:00:00+00:00", "Work"),
                                       raw("w", "2026-03-16T09:00:00+00:00", "2026-03-16T10:00:00+00:00", "Work"),
                                       raw("twin", "2026-03-16T09:00:00+00:00", "2026-03-16T10:00:00+00:00", "Work")};
  EXPECT_EQ(mirror_window(con, {"Work"}, s, e, weekly, "UTC"), 4);
  con.commit();
  const auto first = mirror_rows(con);
  ASSERT_EQ(first.size(), 4u) << "two UIDs with the same title and times stay two rows";
  // The return value counts the occurrences mirrored, not the rows that changed: a repeat with
  // nothing new gives 4 again.
  EXPECT_EQ(mirror_window(con, {"Work"}, s, e, weekly, "UTC"), 4);
  con.commit();
  const auto again = mirror_rows(con);
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(again[i].id, first[i].id);
  // The stored time separates date and clock with a space and not with a T.
  EXPECT_NE(con.scalar_text("SELECT ingested_at FROM events LIMIT 1").value_or("").find(' '), std::string::npos);

  // Moving one occurrence gives it a new identity and an id above every id given.
  const std::int64_t hw = std::stoll(*store::kv_get(con, HIGH_WATER_KEY));
  // Replaces the occurrence of 9 March by one on 10 March. Identity includes the start, so this is
  // one row deleted and one inserted, with an id above the high-water mark read before the change.
  weekly[1] = raw("w", "2026-03-10T09:00:00+00:00", "2026-03-10T10:00:00+00:00", "Work");
  mirror_window(con, {"Work"}, s, e, weekly, "UTC");
  con.commit();
  auto moved = mirror_rows(con);
  ASSERT_EQ(moved.size(), 4u);
  EXPECT_EQ(moved.back().uid, "w:2026-03-10T09:00:00+00:00");
  EXPECT_GT(moved.back().id, hw);

  // Deleting the newest row does not free its id.
  const std::int64_t newest = moved.back().id;
  // Drops the twin at the end first, then index 1, the moved occurrence. The next mirror thus
  // deletes the row with the highest id, which is the case where an id taken from the largest
  // surviving row would be used twice.
  weekly.pop_back();
  weekly.erase(weekly.begin() + 1);
  mirror_window(con, {"Work"}, s, e, weekly, "UTC");
  con.commit();
  weekly.push_back(raw("n", "2026-03-20T09:00:00+00:00", "", "Work"));
  mirror_window(con, {"Work"}, s, e, weekly, "UTC");
  con.commit();
  EXPECT_GT(mirror_rows(con).back().id, newest);

  // Rows below the window stay as history; no names touches nothing.
  mirror_window(con, {"Work"}, mirror_at("2026-03-15T00:00:00Z"), e, {}, "UTC");
  con.commit();
  // The window began on 15 March and the list was empty, so the rows of 16 and 20 March went. The
  // row of 2 March starts before the window and remains.
  ASSERT_EQ(mirror_rows(con).size(), 1u);
  EXPECT_EQ(mirror_rows(con)[0].uid, "w:2026-03-02T09:00:00+00:00");
  // With no calendar names there is no scope to reconcile, so an empty list deletes nothing.
  EXPECT_EQ(mirror_window(con, {}, s, e, {}, "UTC"), 0);
}

TEST(MirrorTest, ScopesNeverDeleteEachOtherAndPlanEchoesAreDropped) {
  TempDb db;
  auto& con = db.con;
  const auto s = mirror_at("2026-03-01T00:00:00Z"), e = mirror_at("2026-03-08T00:00:00Z");
  // One live and one deleted plan event; the cases at the end need both, because only a live one
  // makes a calendar entry an echo.
  con.exec(
      "INSERT INTO plan_calendar_events(event_id, calendar_id, local_date, origin, summary, start_at, end_at, status, "
      "created_at, updated_at) VALUES ('plan1', 'c', '2026-03-03', 'kavio', 'Focus', '2026-03-03T09:00:00Z', "
      "'2026-03-03T10:00:00Z', 'live', 'x', 'x'), ('gone', 'c', '2026-03-04', 'kavio', 'Old', '2026-03-04T09:00:00Z', "
      "'2026-03-04T10:00:00Z', 'deleted', 'x', 'x')");
  con.commit();
  mirror_window(con, {"Home"}, s, e, {raw("mac1", "2026-03-02T09:00:00+00:00", "", "Home")}, "UTC", "mac");
  con.commit();
  // The CalDAV scope of the same name leaves the Mac rows alone, and the reverse.
  mirror_window(con, {"Home"}, s, e, {raw("dav1", "2026-03-02T09:00:00+00:00", "", "Home")}, "UTC");
  con.commit();
  // An empty Mac read deletes the Mac row just written, yet the CalDAV row with the same calendar
  // name and start has to survive it.
  mirror_window(con, {"Home"}, s, e, {}, "UTC", "mac");
  con.commit();
  auto rows = mirror_rows(con);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].uid, "dav1:2026-03-02T09:00:00+00:00");

  const auto plan_by_ics = raw("plan1@google.com", "2026-03-03T09:00:00+00:00", "2026-03-03T10:00:00+00:00", "Plan", "Focus");
  const auto other_by_ics = raw("other@google.com", "2026-03-03T09:00:00+00:00", "2026-03-03T10:00:00+00:00", "Plan", "Focus");
  const auto plan_by_mac = raw("m1", "2026-03-03T09:00:00+00:00", "2026-03-03T10:00:00+00:00", "Plan", "Focus");
  const auto dead_by_mac = raw("m2", "2026-03-04T09:00:00+00:00", "2026-03-04T10:00:00+00:00", "Plan", "Old");
  struct Case {
    RawOccurrence r;
    std::string provider;
    long long kept;
  } cases[] = {
      {plan_by_ics, "", 0}, {other_by_ics, "", 1}, {plan_by_mac, "mac", 0}, {plan_by_mac, "", 1},
      {dead_by_mac, "mac", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mirror_window(con, {"Plan"}, s, e, {c.r}, "UTC", c.provider), c.kept) << c.r.uid << " " << c.provider;
    // Undoes the mirror, so each case starts from the same committed rows.
    con.rollback();
  }
}

TEST(MirrorTest, ArrivalMarksOnlyRealChange) {
  TempDb db;
  auto& con = db.con;
  const auto anchor = mirror_at("2026-03-03T10:20:00Z");
  // The anchor is cut to its hour, 10:20 to 10:00, and the window runs from one day before it to
  // seven days after. Probes within one hour therefore look at the same rows.
  EXPECT_EQ(_fingerprint_window(anchor), std::make_pair(std::string("2026-03-02T10:00:00Z"), std::string("2026-03-10T10:00:00Z")));
  EXPECT_EQ(mirror_fingerprint(con, "2026-03-02T10:00:00Z", "2026-03-10T10:00:00Z"), "");
  mirror_window(con, {"Work"}, mirror_at("2026-03-02T00:00:00Z"), mirror_at("2026-03-10T00:00:00Z"),
                {raw("a", "2026-03-04T09:00:00+00:00", "2026-03-04T10:00:00+00:00", "Work")}, "UTC");
  con.commit();
  auto [first, state] = mirror_arrival(con, std::nullopt, anchor);
  EXPECT_FALSE(first) << "the first probe seeds";
  // A stored state that cannot be parsed reports no arrival and does not throw.
  EXPECT_EQ(mirror_arrival(con, std::string("{not json"), anchor).first, false);
  // A re-mirror of the same content in the same hour moves nothing.
  mirror_window(con, {"Work"}, mirror_at("2026-03-02T00:00:00Z"), mirror_at("2026-03-10T00:00:00Z"),
                {raw("a", "2026-03-04T09:00:00+00:00", "2026-03-04T10:00:00+00:00", "Work")}, "UTC");
  con.commit();
  // Still in the hour of the first probe, so the window is the same, and the state must come back
  // identical although the row was mirrored again in between.
  auto [same, state2] = mirror_arrival(con, state, mirror_at("2026-03-03T10:55:00Z"));
  EXPECT_FALSE(same);
  EXPECT_EQ(state2, state);
  mirror_window(con, {"Work"}, mirror_at("2026-03-02T00:00:00Z"), mirror_at("2026-03-10T00:00:00Z"),
                {raw("a", "2026-03-04T09:00:00+00:00", "2026-03-04T10:00:00+00:00", "Work"),
                 raw("b", "2026-03-05T09:00:00+00:00", "", "Work")},
                "UTC");
  con.commit();
  // Compared with the state from before row b was added. The probe falls in the next hour, so the
  // new row must be reported even though the window has moved on.
  EXPECT_TRUE(mirror_arrival(con, state, mirror_at("2026-03-03T11:05:00Z")).first);
}

TEST(MirrorTest, CaldavReadFailureKeepsRowsAndRecordsEveryScopedName) {
  TempDb db;
  auto& con = db.con;
  util::FixedClock clock(mirror_at("2026-03-03T10:00:00Z"));
  const ordered_json cfg = {{"timezone", "UTC"},
                            {"calendars", {{"caldav_url", "https://dav.example/"}, {"include", {"Work", "Custody"}},
                                           {"custody_calendar", "Custody"}, {"ics", {"Family"}}}}};
  // Custody is named both in `include` and as the custody calendar, and is listed once.
  EXPECT_EQ(_caldav_calendar_names(read_calendar_settings(cfg)), (std::vector<std::string>{"Work", "Custody"}));
  ordered_json both = cfg;
  both["calendars"]["ics"] = {"Custody"};
  // A name that is also an ICS feed is left to that feed and drops out of the CalDAV names.
  EXPECT_EQ(_caldav_calendar_names(read_calendar_settings(both)), (std::vector<std::string>{"Work"}));

  // The server answers but does not list Custody: that feed alone is marked as failed, while Work
  // is stored and reported ok.
  auto fetch_ok = [](const ordered_json&, util::Instant, util::Instant) {
    CaldavSnapshot s;
    s.rows = {raw("a", "2026-03-03T12:00:00+00:00", "", "Work")};
    s.not_listed = {"Custody"};
    return s;
  };
  EXPECT_EQ(sync_calendar(con, cfg, clock, fetch_ok), 1);
  auto feeds = feed_status::read(con);
  ASSERT_EQ(feeds.size(), 2u);
  EXPECT_EQ(feeds[0].owner_line(), "Custody: has never synced — it could not be reached (calendar_not_listed) — check its secret address in Set up → Calendars");
  EXPECT_TRUE(feeds[1].ok);

  auto fetch_bad = [](const ordered_json&, util::Instant, util::Instant) -> CaldavSnapshot {
    throw util::ValueError("CalDAV password variable QUENDO_CALDAV_PW is not set");
  };
  // Written as try and catch because the message matters: the fetch's own text is kept behind a
  // fixed prefix. ADD_FAILURE catches the case where nothing is thrown.
  try {
    sync_calendar(con, cfg, clock, fetch_bad);
    ADD_FAILURE() << "no ConnectorError";
  } catch (const ConnectorError& e) {
    EXPECT_EQ(std::string(e.what()), "calendar fetch failed: CalDAV password variable QUENDO_CALDAV_PW is not set");
  }
  // A failed read is not an empty calendar. The row from the successful sync stays, where
  // mirroring an empty list would have deleted it.
  EXPECT_EQ(mirror_rows(con).size(), 1u);
  const auto hb = context::heartbeats::get(con, HEARTBEAT);
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->last_ok, "2026-03-03T10:00:00Z");
  EXPECT_EQ(hb->last_error, "CalDAV password variable QUENDO_CALDAV_PW is not set");
  // The whole transport failed, so each name in its scope gets the reason, including Work, which
  // was ok a moment ago.
  for (const auto& f : feed_status::read(con)) EXPECT_EQ(f.reason, "transport_failed") << f.name;

  // A first-ever failure starts the heartbeat at the epoch.
  TempDb fresh;
  EXPECT_THROW(sync_calendar(fresh.con, cfg, clock, fetch_bad), ConnectorError);
  EXPECT_EQ(context::heartbeats::get(fresh.con, HEARTBEAT)->last_ok, context::heartbeats::EPOCH);

  // Collection off: nothing read, nothing written.
  TempDb off(false);
  // fetch_bad throws whenever it is called, so a plain return of 0 shows that the fetch was not
  // reached.
  EXPECT_EQ(sync_calendar(off.con, cfg, clock, fetch_bad), 0);
  EXPECT_FALSE(context::heartbeats::get(off.con, HEARTBEAT));
  EXPECT_TRUE(feed_status::read(off.con).empty());
}

TEST(MirrorTest, PasswordVariableMustBeOurs) {
  const ordered_json cfg = {{"calendars", {{"caldav_url", "https://dav.example/"}, {"app_password_env", "HOME"}}}};
  // The lookup passed in returns a value for any name, so the error comes from the name HOME
  // itself and not from a missing password.
  EXPECT_THROW(fetch_raw(cfg, mirror_at("2026-03-01T00:00:00Z"), mirror_at("2026-03-02T00:00:00Z"),
                         [](const std::string&) { return std::optional<std::string>("x"); }),
               util::ValueError);
  const ordered_json http = {{"calendars", {{"caldav_url", "http://dav.example/"}}}};
  // Here the address is at fault: plain http is refused, again although a password would be
  // available.
  EXPECT_THROW(fetch_raw(http, mirror_at("2026-03-01T00:00:00Z"), mirror_at("2026-03-02T00:00:00Z"),
                         [](const std::string&) { return std::optional<std::string>("x"); }),
               util::ValueError);
}

}  // namespace
}  // namespace kavio::calendar
