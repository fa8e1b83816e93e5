// Owner corrections of the assistant's calendar entries on a migrated
// profile file: which creates are watched, the outcomes of a check, and the
// one pattern question per shape.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "calendar/corrections.hpp"
#include "store/db.hpp"
#include "calendar/testing/calendar_test_support.hpp"
#include "util/testing.hpp"

namespace kavio::calendar::corrections {
namespace {

using nlohmann::ordered_json;

// A migrated temporary database, a clock that a test can move, and helpers that write the rows
// `check` reads. Each writing helper commits before it returns, because `check` must start with no
// transaction open. `con` refers into `db`, so `db` has to stay declared before it.
struct CorrectionsFixture : ::testing::Test {
  testing::TempDb db;
  store::Db& con = db.con;
  util::FixedClock clock{*util::parse_iso_utc("2026-03-10T10:00:00Z")};
  ordered_json cfg = ordered_json::object();
  // The running serial keeps the record ids apart when one test stores several messages of the
  // same source, such as "whatsapp1" and "whatsapp2". The returned id is what an action names in a
  // "message:<id>" reference.
  std::int64_t message(const std::string& source) {
    con.exec("INSERT INTO messages(source, source_record_id, ts, body) VALUES (?, ?, '2026-03-09T08:00:00Z', 'x')",
             {source, source + std::to_string(++serial)});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Writes the outbox row directly in its final status, so no approval or calendar write runs. The
  // defaults give the watched case: executed and proposed by the assistant. A test overrides one
  // of them to leave that case.
  std::int64_t action(const std::string& type, const ordered_json& params, const std::vector<std::string>& refs,
                      const std::string& proposed_by = "kavio", const std::string& status = "executed") {
    con.exec("INSERT INTO action_outbox(created_at, updated_at, action_type, params, status, disposition, source_refs, "
             "proposed_by) VALUES ('2026-03-09T08:00:00Z', '2026-03-09T08:00:00Z', ?, ?, ?, 'auto', ?, ?)",
             {type, params.dump(), status, ordered_json(refs).dump(), proposed_by});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Stands for an entry a calendar sync brought in. Start and end are the same instant, and a test
  // matches the entry to an action by giving both the same title and start.
  std::int64_t mirror(const std::string& ts, const std::string& summary) {
    con.exec("INSERT INTO events(ts, ts_end, source, type, payload) VALUES (?, ?, 'calendar', 'appointment', ?)",
             {ts, ts, ordered_json{{"summary", summary}}.dump()});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Moves the one 'calendar' heartbeat instead of adding a row. Its time is what decides whether a
  // missing entry counts as evidence, so a test sets it against the clock of the earlier check.
  void synced(const std::string& at) {
    con.exec("INSERT INTO heartbeats(connector, last_ok) VALUES ('calendar', ?) "
             "ON CONFLICT(connector) DO UPDATE SET last_ok = excluded.last_ok",
             {at});
    con.commit();
  }
  // Tells three states apart: no watch row gives "unwatched", a row with a NULL outcome gives
  // "open", and a closed row gives its stored outcome.
  std::string outcome(std::int64_t action_id) {
    return con.scalar_text("SELECT COALESCE(outcome, 'open') FROM calendar_write_watch WHERE action_id = ?", {action_id})
        .value_or("unwatched");
  }
  void at(const std::string& t) { clock = util::FixedClock{*util::parse_iso_utc(t)}; }
  int serial = 0;
};

using CalendarCorrections = CorrectionsFixture;

// 18:30 at +02:00 becomes 16:30Z. The same text without an offset comes back unchanged, since no
// zone may be assumed for it.
TEST_F(CalendarCorrections, StartsAreNormalisedOrKeptAsWritten) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2026-03-11T18:30:00+02:00", "2026-03-11T16:30:00Z"},
      {"2026-03-11T16:30:00Z", "2026-03-11T16:30:00Z"},
      {"2026-03-11T18:30:00", "2026-03-11T18:30:00"},
      {"tomorrow evening", "tomorrow evening"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalised_start(in), out) << in;
}

TEST_F(CalendarCorrections, OnlyTheAssistantsOwnCreatesAreWatched) {
  const auto wa = message("whatsapp");
  const auto own = action("calendar.create", {{"summary", "Mine"}, {"start", "2026-03-11T09:00:00Z"}}, {}, "user");
  // Same proposer and status as a watched create; the `plan_mirror` flag alone keeps it out.
  const auto plan = action("calendar.create", {{"summary", "Plan"}, {"start", "2026-03-11T09:00:00Z"}, {"plan_mirror", true}}, {});
  const auto bad = action("calendar.create", {{"summary", "No start"}}, {});
  const auto pending = action("calendar.create", {{"summary", "Later"}, {"start", "2026-03-11T09:00:00Z"}}, {}, "kavio", "proposed");
  // The reference names a message that does not exist. The create is still watched, under the
  // channel "unknown", so a lost source does not hide a later removal.
  const auto mail_less = action("calendar.create", {{"summary", "Unknown"}, {"start", "2026-03-11T09:00:00Z"}},
                                {"message:999999"});
  // The message reference comes second on purpose: the channel must be found past a leading
  // "thread:" reference. The offset start also has to be stored as 16:30Z.
  const auto from_wa = action("calendar.create", {{"summary", "Tea"}, {"start", "2026-03-11T18:30:00+02:00"}},
                              {"thread:1", "message:" + std::to_string(wa)});
  EXPECT_EQ(check(con, cfg, clock), 0);
  for (auto id : {own, plan, bad, pending}) EXPECT_EQ(outcome(id), "unwatched") << id;
  EXPECT_EQ(outcome(mail_less), "open");
  EXPECT_EQ(*con.scalar_text("SELECT shape FROM calendar_write_watch WHERE action_id = ?", {mail_less}),
            "calendar.create:unknown");
  const auto row = con.query_one("SELECT shape, start_ts FROM calendar_write_watch WHERE action_id = ?", {from_wa});
  EXPECT_EQ(row->get_text("shape"), "calendar.create:whatsapp");
  EXPECT_EQ(row->get_text("start_ts"), "2026-03-11T16:30:00Z");
  EXPECT_EQ(check(con, cfg, clock), 0);   // a second run adds no second row
  // The two rows are `mail_less` and `from_wa`.
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM calendar_write_watch"), 2);
}

// Runs one set of entries through four checks, moving clock, sync time and mirror between them.
// The order matters: an entry must first be sighted, then be missing after a newer sync, before
// its absence counts.
TEST_F(CalendarCorrections, OutcomesOfOneCheck) {
  const auto wa = message("whatsapp");
  const std::vector<std::string> refs{"message:" + std::to_string(wa)};
  // Seen at 10:00 (the clock), then gone.
  const auto lunch = action("calendar.create", {{"summary", "Lunch"}, {"start", "2026-03-11T12:00:00+01:00"}}, refs);
  // 12:00 at +01:00 is 11:00Z, so this row matches the Lunch action only if the starts are
  // compared in UTC.
  const auto lunch_row = mirror("2026-03-11T11:00:00Z", "Lunch");
  // Ten days ahead of the clock, beyond WINDOW_DAYS_AHEAD, so its absence from the mirror says
  // nothing and it stays open throughout.
  const auto far = action("calendar.create", {{"summary", "Far"}, {"start", "2026-03-20T09:00:00Z"}}, refs);
  // Two days before the clock, outside WINDOW_DAYS_BACK, so the first check already closes it as
  // past.
  const auto old = action("calendar.create", {{"summary", "Old"}, {"start", "2026-03-08T09:00:00Z"}}, refs);
  const auto unseen = action("calendar.create", {{"summary", "Unseen"}, {"start", "2026-03-12T09:00:00Z"}}, refs);
  const auto gone = action("calendar.create", {{"summary", "Dentist"}, {"start", "2026-03-12T15:00:00Z"}}, refs);
  const auto dentist_row = mirror("2026-03-12T15:00:00Z", "Dentist");
  // The assistant's own cancel of a look-alike entry: "Lunch" inside "Lunch with the team", or a LIKE wildcard.
  action("calendar.cancel", {{"summary", "Lunch with the team"}, {"event_ref", "event:1"}}, {});
  action("calendar.cancel", {{"summary", "Dent%"}}, {});
  synced("2026-03-10T09:55:00Z");
  EXPECT_EQ(check(con, cfg, clock), 0);
  EXPECT_EQ(outcome(old), "past");
  for (auto id : {lunch, far, unseen, gone}) EXPECT_EQ(outcome(id), "open") << id;

  // Both entries vanish from the mirror; the last sync is older than the sighting: nothing is decided.
  con.exec("DELETE FROM events WHERE id IN (?, ?)", {lunch_row, dentist_row});
  con.commit();
  at("2026-03-10T11:00:00Z");
  // The sighting was at 10:00 and the last sync at 09:55. That sync cannot show a removal made
  // after the sighting, so both missing entries stay open.
  EXPECT_EQ(check(con, cfg, clock), 0);
  EXPECT_EQ(outcome(lunch), "open");
  // A fresher sync: two corrections. A cancel of the assistant's own for "Dentist" closes it instead.
  action("calendar.cancel", {{"summary", "Dentist"}}, {});
  synced("2026-03-10T11:05:00Z");
  at("2026-03-10T11:10:00Z");
  // Only Lunch counts. The cancel of "Lunch with the team" must not excuse it, while the exact
  // "Dentist" cancel closes that entry without a correction.
  EXPECT_EQ(check(con, cfg, clock), 1);
  EXPECT_EQ(outcome(lunch), "removed_by_owner");
  EXPECT_EQ(outcome(gone), "past");
  EXPECT_EQ(outcome(far), "open");
  // Three days after watching began, an entry never seen gives up with one line and no correction.
  at("2026-03-12T12:00:00Z");
  ::testing::internal::CaptureStderr();
  // The clock stands 50 hours after the first check, past NEVER_SEEN_DAYS. "Unseen" started three
  // hours earlier, still inside the one day looked back, so it ends as never_appeared and not as
  // past.
  EXPECT_EQ(check(con, cfg, clock), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome(unseen), "never_appeared");
  EXPECT_EQ(err,
            "quendo: calendar entry 'Unseen' (action #" + std::to_string(unseen) +
                ") never appeared in any synced calendar — the write target may not be covered by the subscribed "
                "feeds\n");
}

// Four removals in one run go one beyond PATTERN_THRESHOLD, which shows that passing the threshold
// adds no second question.
TEST_F(CalendarCorrections, ThreeRemovalsOfOneShapeAskOnce) {
  const auto wa = message("whatsapp");
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> rows;
  for (int i = 0; i < 4; ++i) {
    const std::string start = "2026-03-11T0" + std::to_string(i + 1) + ":00:00Z";
    ids.push_back(action("calendar.create", {{"summary", "Entry " + std::to_string(i)}, {"start", start}},
                         {"message:" + std::to_string(wa)}));
    rows.push_back(mirror(start, "Entry " + std::to_string(i)));
  }
  synced("2026-03-10T09:00:00Z");
  // This first check only records the sightings at 10:00. Without it the later absence would not
  // be a removal, as the entries would never have been seen.
  EXPECT_EQ(check(con, cfg, clock), 0);
  for (auto r : rows) con.exec("DELETE FROM events WHERE id = ?", {r});
  con.commit();
  // 10:30 lies after the sighting at 10:00 and before the next check at 10:40, so the absence is
  // decided in that run.
  synced("2026-03-10T10:30:00Z");
  at("2026-03-10T10:40:00Z");
  EXPECT_EQ(check(con, cfg, clock), 4);
  const auto q = con.query("SELECT question, why, reason_codes, domain FROM learning_questions WHERE source_ref = ?",
                           {std::string("correction:calendar.create:whatsapp")});
  // A fatal assertion, since the lines below index `q[0]`. The expected text says 3 although four
  // entries were removed.
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].get_text("question"),
            "You've removed 3 calendar entries I made from whatsapp messages. Should I go back to asking you first for "
            "those?");
  EXPECT_EQ(q[0].get_text("domain"), "admin");
  EXPECT_EQ(ordered_json::parse(q[0].get_text("reason_codes")),
            ordered_json::array({"owner_correction_pattern", "calendar.create:whatsapp"}));
}

}  // namespace
}  // namespace kavio::calendar::corrections
