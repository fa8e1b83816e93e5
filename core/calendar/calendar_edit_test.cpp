// The calendar edit form's plan entries on a migrated profile file: the
// standing-in `events` row, its reuse, the id high-water mark and the plan
// map following the owner's executed edit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "calendar/calendar_edit.hpp"
#include "store/db.hpp"
#include "calendar/testing/calendar_test_support.hpp"
#include "util/testing.hpp"

namespace kavio::calendar::calendar_edit {
namespace {

using nlohmann::ordered_json;

// Profile with one plan entry for 11 March, 12:00 to 12:30 UTC, and seams that record calls
// instead of reaching other rooms. The fixed clock stands a day before the entry, so it lies in
// the future in each test.
struct EditFixture : ::testing::Test {
  testing::TempDb db;
  store::Db& con = db.con;
  util::FixedClock clock{*util::parse_iso_utc("2026-03-10T10:00:00Z")};
  ordered_json cfg = {{"timezone", "Europe/Berlin"}, {"calendars", {{"write_provider", "google"}}}};
  std::vector<std::pair<std::string, ordered_json>> proposed;
  std::vector<std::string> applied;
  Seams seams;

  EditFixture() {
    con.exec("INSERT INTO plan_calendar_events(event_id, calendar_id, local_date, origin, summary, start_at, end_at, "
             "created_at, updated_at) VALUES ('plan1', 'plan@group.calendar.google.com', '2026-03-11', 'kavio', 'Walk', "
             "'2026-03-11T12:00:00Z', '2026-03-11T12:30:00Z', '2026-03-10T08:00:00Z', '2026-03-10T08:00:00Z')");
    store::kv_set(con, HIGH_WATER_KEY, "41");
    con.commit();
    seams.writable = [](const ordered_json&) { return true; };
    seams.resolvable_name = [](store::Db&, const ordered_json&, const std::string&) { return true; };
    // Stands in for the proposal room and keeps its contract: the row is written inside the
    // transaction `submit` has open, and the commit here ends both. Writing the status as
    // 'executed' puts the edit on the path where the plan map must follow.
    seams.propose = [this](store::Db& c, const ordered_json&, const util::Clock&, const std::string& type,
                           const ordered_json& params, const std::vector<std::string>&) {
      proposed.emplace_back(type, params);
      c.exec("INSERT INTO action_outbox(created_at, updated_at, action_type, params, status, disposition) VALUES "
             "('2026-03-10T10:00:00Z', '2026-03-10T10:00:00Z', ?, ?, 'executed', 'auto')",
             {type, params.dump()});
      // Read before the commit, while the outbox insert is still the connection's latest one.
      const auto id = c.last_insert_rowid();
      c.commit();
      return id;
    };
    // Logs one line per call, "plan1 <title> <start>" or "plan1 deleted"; the plan row itself is
    // not touched, so a later form still shows the title 'Walk'.
    seams.apply_owner_edit = [this](store::Db&, const ordered_json&, const util::Clock&, const std::string& id,
                                    const std::optional<std::tuple<std::string, std::string, std::string>>& content) {
      applied.push_back(id + (content ? " " + std::get<0>(*content) + " " + std::get<1>(*content) : " deleted"));
    };
  }
  // Opens the form afresh for each edit, because the stale token must match the entry as it is
  // now. Start and end go back exactly as the form gave them, so the title is the one field that
  // differs.
  ordered_json update(const std::string& id, const std::string& title) {
    const auto form = metadata(con, cfg, clock, std::string("plan:plan1"), seams);
    return {{"operation", "update"}, {"request_id", id}, {"event_ref", "plan:plan1"},
            {"stale_token", form["stale_token"]}, {"title", title}, {"start", form["fields"]["start"]},
            {"end", form["fields"]["end"]}};
  }
};

using CalendarEdit = EditFixture;

TEST_F(CalendarEdit, APlanEntryIsEditedThroughOneStandingInRow) {
  const auto form = metadata(con, cfg, clock, std::string("plan:plan1"), seams);
  EXPECT_EQ(form["writable"], true) << form.dump();
  // Berlin is one hour ahead of UTC on 11 March, so the stored 12:00Z shows as 13:00.
  EXPECT_EQ(form["fields"]["start"], "2026-03-11T13:00");
  const auto r = submit(con, cfg, clock, update("3f2a1b0c-1d2e-4f3a-8b4c-5d6e7f809a1b", "Long walk"), seams);
  EXPECT_EQ(r["status"], "executed");
  ASSERT_EQ(proposed.size(), 1u);
  EXPECT_EQ(proposed[0].first, "calendar.update");
  EXPECT_EQ(proposed[0].second["event_ref"], "event:42");   // one above the high-water mark
  // Unchanged times must stay out of the action; a start or end here would mean the local to UTC
  // round trip altered them.
  EXPECT_EQ(proposed[0].second["changes"], (ordered_json{{"summary", "Long walk"}}));
  EXPECT_EQ(store::kv_get(con, HIGH_WATER_KEY), std::optional<std::string>("42"));
  const auto row = con.query_one("SELECT source, type, ts, payload FROM events WHERE id = 42");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get_text("ts"), "2026-03-11T12:00:00Z");
  const auto payload = ordered_json::parse(row->get_text("payload"));
  EXPECT_EQ(payload["plan_event_id"], "plan1");
  // The record id joins the plan event id, the Google suffix and the UTC start.
  EXPECT_EQ(payload["source_record_id"], "plan1@google.com:2026-03-11T12:00:00Z");
  EXPECT_EQ(applied, std::vector<std::string>{"plan1 Long walk 2026-03-11T12:00:00Z"});
  // A second edit of the same entry reuses its row.
  const auto again = submit(con, cfg, clock, update("9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d", "Short walk"), seams);
  EXPECT_EQ(again["status"], "executed");
  EXPECT_EQ(proposed.back().second["event_ref"], "event:42");
  // A second row would give one plan entry two event ids, and its edits would be split between
  // them.
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM events WHERE source = 'calendar'"), 1);
}

TEST_F(CalendarEdit, FormTimesAndZones) {
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"2026-03-11T13:00", "2026-03-11T12:00:00Z"},
      {"2026-07-01T09:30", "2026-07-01T07:30:00Z"},
  };
  for (const auto& [in, out] : ok) EXPECT_EQ(util::iso_utc(parse_local_form_time(in, "Europe/Berlin")), out) << in;
  // In Berlin 02:30 does not exist on 29 March, when clocks jump from 02:00 to 03:00, and happens
  // twice on 25 October. Neither names one instant, so both are refused rather than guessed.
  for (const char* bad : {"2026-03-29T02:30", "2026-10-25T02:30"})
    EXPECT_THROW(parse_local_form_time(bad, "Europe/Berlin"), CalendarEditError) << bad;
  ordered_json no_zone = cfg;
  no_zone.erase("timezone");
  // Caught by hand because the owner sees this text, so the wording is checked as well as the
  // type.
  try {
    metadata(con, no_zone, clock, std::nullopt, seams);
    FAIL() << "no zone accepted";
  } catch (const CalendarEditError& e) {
    EXPECT_STREQ(e.what(), "Your timezone is not configured");
  }
  // The fingerprint leaves the request id out and sorts the members.
  EXPECT_EQ(request_fingerprint({{"b", 1}, {"a", 2}, {"request_id", "x"}}), request_fingerprint({{"a", 2}, {"b", 1}}));
}

}  // namespace
}  // namespace kavio::calendar::calendar_edit
