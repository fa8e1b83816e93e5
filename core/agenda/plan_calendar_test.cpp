// The plan calendar pass in-process: the read-back's decision table with
// the listing handed in, the pairing tiers, and the states a pass stores
// before it writes (the fake-backed road is plan_calendar_e2e_test).
#include "agenda/plan_calendar.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include "calendar/testing/calendar_test_support.hpp"
#include "store/db.hpp"

namespace kavio::agenda::plan_mirror {
namespace {

constexpr const char* OWNER = "owner@example.org";
constexpr const char* PLAN = "plan@group.calendar.google.com";
// The fixed clock is parsed from this instant and the seeded rows carry it too, so a test can
// compare a stored time such as last_ok with it exactly.
constexpr const char* NOW = "2026-03-02T08:00:00Z";
constexpr const char* TODAY = "2026-03-02";

// Builds a confirmed, timed event in the shape the listing returns. The etag is derived from the
// id with its quotes kept, so a test can tell that a row took its etag from the listing. All-day
// and cancelled events need other keys, which the tests set by hand.
Json item(const std::string& id, const std::string& title, const std::string& start, const std::string& end) {
  return {{"id", id}, {"status", "confirmed"}, {"summary", title}, {"etag", "\"e-" + id + "\""},
          {"start", {{"dateTime", start}}}, {"end", {{"dateTime", end}}}};
}

// Gives a test a database with one draft agenda for TODAY, a config that names PLAN as the
// calendar, and a fixed clock. Tests seed rows, hand a listing to back() and then compare what was
// stored through row_status() and edits().
class ReadBackTable : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = {{"timezone", "UTC"},
            {"calendars", {{"kavio_calendar", PLAN}, {"write_provider", "google"}, {"google", {{"accounts", {OWNER}}}}}}};
    db_.con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'UTC', 'draft', ?, ?)",
                 {TODAY, NOW, NOW});
    // Read straight after the insert, because the next insert on this connection would change it;
    // block() needs it as agenda_id.
    agenda_ = db_.con.last_insert_rowid();
    db_.con.commit();
  }
  // Seeds a row as if the app had written the event. Status and owner_held are left to the table's
  // defaults, which row_status() shows as "live/0". Without a block id the row gets a NULL
  // block_id.
  void map_row(const std::string& event_id, const std::string& title, const std::string& start, const std::string& end,
               std::optional<std::int64_t> block = std::nullopt) {
    db_.con.exec("INSERT INTO plan_calendar_events(event_id, calendar_id, local_date, block_id, origin, summary, start_at, "
                 "end_at, created_at, updated_at) VALUES (?, ?, ?, ?, 'kavio', ?, ?, ?, ?, ?)",
                 {event_id, PLAN, TODAY, block ? store::Param(*block) : store::Param(nullptr), title, start, end, NOW, NOW});
    db_.con.commit();
  }
  // Inserts a planned block tied to an event and returns its id, which the caller hands to
  // map_row() so that the row points back at the block.
  std::int64_t block(const std::string& title, const std::string& start, const std::string& end, const std::string& event) {
    db_.con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, status, calendar_event_id) "
                 "VALUES (?, ?, ?, ?, 'suggestion', 'planned', ?)",
                 {agenda_, start, end, title, event});
    const auto id = db_.con.last_insert_rowid();
    db_.con.commit();
    return id;
  }
  // Records an action of the app's own. The event_ref in params, "plan_event:" plus the event id,
  // is what ties the action to a mapped row.
  void outbox(const std::string& type, const std::string& status, const Json& params) {
    db_.con.exec("INSERT INTO action_outbox(created_at, updated_at, action_type, params, status, disposition) "
                 "VALUES (?, ?, ?, ?, ?, 'auto')",
                 {NOW, NOW, type, params.dump(), status});
    db_.con.commit();
  }
  // Runs one read-back over TODAY and the next day with canned reads. The listing gives the same
  // answer whatever it is asked, from its own copy of items. Single fetches are logged in gets_
  // and answered from fetched_; an id missing there yields a null Json, which stands for an event
  // that is gone.
  ReadBack back(const Json& items, bool complete = true, const std::string& calendar = PLAN) {
    Reads r;
    r.list = [&, items, complete](const std::string&, const std::string&, const std::string&, const std::string&) {
      return Json{{"items", items}, {"complete", complete}};
    };
    r.get = [&](const std::string&, const std::string&, const std::string& id) {
      gets_.push_back(id);
      return fetched_.count(id) ? fetched_[id] : Json();
    };
    return read_back(db_.con, cfg_, clock_, OWNER, calendar, {TODAY, "2026-03-03"}, r);
  }
  // Packs three columns into one string so that a single comparison covers them, for example
  // "live/1/Read a book" for a live row held by the owner. "none" means no row has this event id.
  std::string row_status(const std::string& id) {
    return db_.con.scalar_text("SELECT status || '/' || owner_held || '/' || summary FROM plan_calendar_events WHERE event_id = ?", {id})
        .value_or("none");
  }
  // Sorted by id, so an expected list also fixes the sequence in which the edits were logged.
  std::vector<std::string> edits() {
    std::vector<std::string> out;
    for (const auto& r : db_.con.query("SELECT event_id, edit, local_date FROM plan_owner_edits ORDER BY id"))
      out.push_back(r.get_text("event_id") + ":" + r.get_text("edit") + "@" + r.get_text("local_date"));
    return out;
  }

  calendar::testing::TempDb db_;
  util::FixedClock clock_{util::parse_iso_instant(NOW, false).value()};
  Json cfg_;
  std::int64_t agenda_ = 0;
  std::map<std::string, Json> fetched_;
  // Not cleared between calls of back(), so a later check also sees the fetches of earlier passes
  // in the same test.
  std::vector<std::string> gets_;
};

// One listing is read against seven mapped rows, with one event per outcome. A difference between
// event and row counts as the owner's edit unless the app's own outbox explains it.
TEST_F(ReadBackTable, TheDecisionTableInItsOrder) {
  map_row("healme", "Walk", "2026-03-02T09:00:00Z", "2026-03-02T09:30:00Z");
  // The app's cancel is on record as failed, yet the listing shows the event as cancelled. The row
  // is closed as the app's own deletion, so no owner edit is logged.
  outbox("calendar.cancel", "failed", {{"event_ref", "plan_event:healme"}});
  map_row("renamed", "Read", "2026-03-02T10:00:00Z", "2026-03-02T10:30:00Z");
  map_row("resized", "Write", "2026-03-02T11:00:00Z", "2026-03-02T11:30:00Z");
  map_row("allday", "Cook", "2026-03-02T12:00:00Z", "2026-03-02T12:30:00Z");
  map_row("ownupdate", "Call", "2026-03-02T13:00:00Z", "2026-03-02T13:30:00Z");
  // The executed update explains the new content once both sides are normalised: " Call mum "
  // trims to "Call mum" and 15:00+01:00 is 14:00Z, the start in the listing. The row takes the
  // content and owner_held stays 0.
  outbox("calendar.update", "executed",
         {{"event_ref", "plan_event:ownupdate"},
          {"changes", {{"summary", " Call mum "}, {"start", "2026-03-02T15:00:00+01:00"}, {"end", "2026-03-02T15:30:00+01:00"}}}});
  map_row("moved", "Swim", "2026-03-02T16:00:00Z", "2026-03-02T17:00:00Z");
  map_row("same", "Nap", "2026-03-02T18:00:00Z", "2026-03-02T18:30:00Z");
  Json cancelled = item("healme", "Walk", "2026-03-02T09:00:00Z", "2026-03-02T09:30:00Z");
  cancelled["status"] = "cancelled";
  // An all-day event has dates but no times, so there is no timed content to compare and the row
  // stays as it was.
  Json all_day = {{"id", "allday"}, {"summary", "Cook"}, {"start", {{"date", TODAY}}}, {"end", {{"date", "2026-03-03"}}}};
  Json adopted = item("adopt", "Stretch", "2026-03-03T07:00:00Z", "2026-03-03T07:15:00Z");
  // These private properties mark the event as the plan's own although no row maps it. It is
  // adopted with origin kavio under the date in kavio_date, and no edit is logged.
  adopted["extendedProperties"] = {{"private", {{"kavio_plan", "1"}, {"kavio_date", "2026-03-03"}}}};
  const Json items = Json::array({
      cancelled,
      item("renamed", "Read a book", "2026-03-02T10:00:00Z", "2026-03-02T10:30:00Z"),
      item("resized", "Write", "2026-03-02T11:00:00Z", "2026-03-02T12:00:00Z"),
      all_day,
      item("ownupdate", "Call mum", "2026-03-02T14:00:00Z", "2026-03-02T14:30:00Z"),
      item("moved", "Swim", "2026-03-03T16:00:00+00:00", "2026-03-03T17:00:00Z"),
      item("same", "Nap", "2026-03-02T18:00:00Z", "2026-03-02T18:30:00Z"),
      adopted,
      item("added", "Dentist", "2026-03-02T19:00:00Z", "2026-03-02T20:00:00Z"),
      {{"summary", "no id"}},
  });
  const auto r = back(items);
  // Ten entries are listed; the one without an id is not counted.
  EXPECT_EQ(r.seen, 9);
  // Counted per event: renamed, resized, moved and added. The log below has five lines, because a
  // move across days is logged for the day it left and for the day it reached.
  EXPECT_EQ(r.edits, 4);
  EXPECT_EQ(row_status("healme"), "deleted/0/Walk");
  EXPECT_EQ(row_status("renamed"), "live/1/Read a book");
  EXPECT_EQ(row_status("resized"), "live/1/Write");
  EXPECT_EQ(row_status("allday"), "live/0/Cook");
  EXPECT_EQ(row_status("ownupdate"), "live/0/Call mum");
  EXPECT_EQ(row_status("moved"), "live/1/Swim");
  EXPECT_EQ(row_status("same"), "live/0/Nap");
  // map_row() stores no etag, so this one came from the listing even though the content did not
  // change.
  EXPECT_EQ(db_.con.scalar_text("SELECT etag FROM plan_calendar_events WHERE event_id = 'same'").value_or(""), "\"e-same\"");
  EXPECT_EQ(row_status("adopt"), "live/0/Stretch");
  EXPECT_EQ(db_.con.scalar_text("SELECT local_date || origin FROM plan_calendar_events WHERE event_id = 'adopt'").value_or(""),
            "2026-03-03kavio");
  // With neither a row nor the private properties, an event on the plan calendar is the owner's,
  // and it is held from the start.
  EXPECT_EQ(db_.con.scalar_text("SELECT origin || owner_held FROM plan_calendar_events WHERE event_id = 'added'").value_or(""),
            "owner1");
  EXPECT_EQ(edits(), (std::vector<std::string>{"renamed:renamed@2026-03-02", "resized:resized@2026-03-02",
                                               "moved:moved@2026-03-02", "moved:moved@2026-03-03",
                                               "added:added@2026-03-02"}));
  // The listing names every mapped row, so no event had to be fetched on its own.
  EXPECT_TRUE(gets_.empty());
  EXPECT_EQ(pending_replans(db_.con), (std::vector<std::string>{"2026-03-02", "2026-03-03"}));
  // Four of the five log lines are dated 2026-03-02. Marking that day leaves the day the moved
  // event arrived on still waiting.
  EXPECT_EQ(mark_replanned(db_.con, clock_, "2026-03-02"), 4);
  EXPECT_EQ(pending_replans(db_.con), (std::vector<std::string>{"2026-03-03"}));
}

// On a calendar other than PLAN an unmapped event is an ordinary appointment: it is neither logged
// as added nor given a row.
TEST_F(ReadBackTable, TheMainCalendarKeepsTheOwnersAppointments) {
  const auto r = back(Json::array({item("mine", "Lunch", "2026-03-02T12:00:00Z", "2026-03-02T13:00:00Z")}), true, "primary");
  EXPECT_EQ(r.edits, 0);
  EXPECT_EQ(row_status("mine"), "none");
}

// An incomplete listing says nothing about the rows it leaves out. After a complete one, an absent
// row is first fetched by id and then judged by the answer.
TEST_F(ReadBackTable, AbsenceIsConcludedOnlyFromACompleteListing) {
  const auto b = block("Walk", "2026-03-02T09:00:00Z", "2026-03-02T09:30:00Z", "gone");
  map_row("gone", "Walk", "2026-03-02T09:00:00Z", "2026-03-02T09:30:00Z", b);
  map_row("changed", "Read", "2026-03-02T10:00:00Z", "2026-03-02T10:30:00Z");
  EXPECT_EQ(back(Json::array(), false).edits, 0);
  EXPECT_TRUE(gets_.empty());
  EXPECT_EQ(row_status("gone"), "live/0/Walk");

  // "changed" still exists although the listing leaves it out, so its fetch is compared like a
  // listed event. "gone" has no entry here and comes back null.
  fetched_["changed"] = item("changed", "Read more", "2026-03-02T10:00:00Z", "2026-03-02T10:30:00Z");
  EXPECT_EQ(back(Json::array(), true).edits, 2);
  EXPECT_EQ(gets_, (std::vector<std::string>{"gone", "changed"}));
  EXPECT_EQ(row_status("gone"), "deleted/0/Walk");
  EXPECT_EQ(row_status("changed"), "live/1/Read more");
  // The removal reaches past the mapped row: the linked block is skipped and the day gets a
  // plan_removals entry.
  EXPECT_EQ(db_.con.scalar_text("SELECT status FROM agenda_blocks WHERE id = ?", {b}).value_or(""), "skipped");
  EXPECT_EQ(db_.con.scalar_int("SELECT count(*) FROM plan_removals WHERE local_date = ?", {TODAY}), 1);
  // A deleted row is never revived.
  EXPECT_EQ(back(Json::array({item("gone", "Walk", "2026-03-02T09:00:00Z", "2026-03-02T09:30:00Z")})).edits, 0);
  // "changed" was absent from this listing as well, but its fetch now equals the stored row, so it
  // added nothing to the count of edits either.
  EXPECT_EQ(row_status("gone"), "deleted/0/Walk");
}

TEST_F(ReadBackTable, ApplyOwnerEditFromTheWindow) {
  map_row("e1", "Walk", "2026-03-02T09:00:00Z", "2026-03-02T09:30:00Z");
  // An unknown event id and a start that does not parse are both refused; the single logged edit
  // checked below shows that neither left a trace.
  EXPECT_FALSE(apply_owner_edit(db_.con, cfg_, clock_, "nope", std::nullopt));
  EXPECT_FALSE(apply_owner_edit(db_.con, cfg_, clock_, "e1", Content{"Walk", "tomorrow", "2026-03-02T09:30:00Z"}));
  // After trimming and conversion the title is the same and 10:00+01:00 is still 09:00Z. The end
  // went from 09:30Z to 10:00Z, so this is a resize and not a move.
  EXPECT_TRUE(apply_owner_edit(db_.con, cfg_, clock_, "e1", Content{" Walk ", "2026-03-02T10:00:00+01:00", "2026-03-02T10:00:00Z"}));
  EXPECT_EQ(edits(), (std::vector<std::string>{"e1:resized@2026-03-02"}));
  EXPECT_EQ(row_status("e1"), "live/1/Walk");
  // Content equal to the stored row is accepted but logs no second edit.
  EXPECT_TRUE(apply_owner_edit(db_.con, cfg_, clock_, "e1", Content{"Walk", "2026-03-02T09:00:00Z", "2026-03-02T10:00:00Z"}));
  EXPECT_EQ(edits().size(), 1u);
}

TEST_F(ReadBackTable, ARefusedScopeIsAFailedReadAndNothingIsWritten) {
  Reads r;
  r.list = [](const std::string&, const std::string&, const std::string&, const std::string&) {
    // The listing is empty because access was refused, not because the calendar is. The pass has
    // to stop here, before it puts anything in the outbox.
    return Json{{"items", Json::array()}, {"complete", false}, {"scope_refused", true}};
  };
  RunOptions o;
  o.reads = r;
  o.lock_dir = db_.dir.string();
  const auto res = run(db_.con, cfg_, clock_, o);
  EXPECT_EQ(res.state, "read_failed");
  EXPECT_EQ(res.writes, 0);
  const Json st = status(db_.con);
  EXPECT_EQ(st["detail"], std::string(READ_FAILED_PREFIX) + "scope_refused");
  EXPECT_EQ(db_.con.scalar_int("SELECT count(*) FROM action_outbox"), 0);
  // The epoch in last_ok stands for no successful pass so far; the reason for the failure is kept
  // beside it.
  EXPECT_EQ(db_.con.scalar_text("SELECT last_ok || '|' || last_error FROM heartbeats WHERE connector = 'plan_calendar'").value_or(""),
            "1970-01-01T00:00:00Z|scope_refused");
}

TEST_F(ReadBackTable, APassThatCannotTakeTheLockIsBusy) {
  const std::string lock = (db_.dir / LOCK_FILE).string();
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file description, so a lock taken through this descriptor also
  // blocks the pass within the same process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // Plays the state left by an earlier pass. A busy pass must not overwrite it, which the check of
  // status() below confirms.
  store::kv_set(db_.con, STATE_KEY, R"({"state":"ok","detail":"x"})");
  db_.con.commit();
  RunOptions o;
  o.lock_dir = db_.dir.string();
  o.lock_wait = std::chrono::milliseconds(200);
  const auto res = run(db_.con, cfg_, clock_, o);
  EXPECT_EQ(res.state, "busy");
  EXPECT_EQ(status(db_.con)["state"], "ok");
  ::close(fd);
  o.lock_wait = std::chrono::milliseconds(0);
  EXPECT_NE(run(db_.con, cfg_, clock_, o).state, "busy") << "the lock is free again";
}

TEST_F(ReadBackTable, StatesBeforeAnyRead) {
  EXPECT_EQ(status(db_.con), (Json{{"state", "never_run"}, {"detail", ""}}));
  // A copy, so that cfg_ keeps its calendar; an empty id is how "not set" is stored.
  Json off = cfg_;
  off["calendars"]["kavio_calendar"] = "";
  RunOptions o;
  o.lock_dir = db_.dir.string();
  EXPECT_EQ(run(db_.con, off, clock_, o).state, "unconfigured");
  EXPECT_EQ(status(db_.con)["calendar"], "");
  // A window of 0 days is raised to one, which is today.
  EXPECT_EQ(window_dates(Json{{"timezone", "UTC"}, {"plan_calendar", {{"days", 0}}}}, clock_),
            (std::vector<std::string>{TODAY}));
  // Kiritimati is 14 hours ahead of UTC, so 08:00Z is 22:00 there, still 2 March. The window
  // counts from that local date.
  EXPECT_EQ(window_dates(Json{{"timezone", "Pacific/Kiritimati"}, {"plan_calendar", {{"days", 2}}}}, clock_),
            (std::vector<std::string>{"2026-03-02", "2026-03-03"}));
}

// An event id match beats equal content, equal content comes next, then the nearest start under
// the same title: 11:00 is one hour from 12:00, 08:00 is four. What remains is paired in order of
// start, so A at 09:00 takes X at 08:00, B takes Y, and the spare row Z is deleted.
TEST(PlanPairing, FourTiers) {
  // Both helpers use the start as the end too, since these cases differ in ids, titles and starts.
  auto d = [](std::int64_t id, const std::string& ev, const std::string& title, const std::string& start) {
    return Desired{id, ev, Content{title, start, start}};
  };
  auto m = [](std::int64_t id, const std::string& ev, const std::string& title, const std::string& start) {
    return MapRow{id, ev, Content{title, start, start}};
  };
  struct Case {
    const char* name;
    std::vector<Desired> desired;
    std::vector<MapRow> rows;
    // Indexes into desired and rows, in that order, not the ids of blocks or rows.
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    std::vector<std::size_t> creates, deletes;
  } cases[] = {
      {"a re-plan keeps its own event", {d(1, "e1", "Walk", "2026-03-02T11:00:00Z")},
       {m(1, "e0", "Walk", "2026-03-02T11:00:00Z"), m(2, "e1", "Walk", "2026-03-02T09:00:00Z")}, {{0, 1}}, {}, {0}},
      {"a rebuilt block relinks by content", {d(7, "", "Walk", "2026-03-02T09:00:00Z")},
       {m(1, "e1", "Read", "2026-03-02T08:00:00Z"), m(2, "e2", "Walk", "2026-03-02T09:00:00Z")}, {{0, 1}}, {}, {0}},
      {"the nearest row of the same title", {d(7, "", "Walk", "2026-03-02T12:00:00Z")},
       {m(1, "e1", "Walk", "2026-03-02T08:00:00Z"), m(2, "e2", "Walk", "2026-03-02T11:00:00Z")}, {{0, 1}}, {}, {0}},
      {"two blocks over three rows", {d(8, "", "B", "2026-03-02T10:00:00Z"), d(9, "", "A", "2026-03-02T09:00:00Z")},
       {m(1, "e3", "Z", "2026-03-02T12:00:00Z"), m(2, "e1", "X", "2026-03-02T08:00:00Z"), m(3, "e2", "Y", "2026-03-02T09:30:00Z")},
       {{1, 1}, {0, 2}}, {}, {0}},
      {"blocks beyond the rows are creates", {d(1, "", "A", "2026-03-02T09:00:00Z"), d(2, "", "B", "2026-03-02T10:00:00Z")},
       {}, {}, {0, 1}, {}},
  };
  for (const auto& c : cases) {
    const auto p = _pair(c.desired, c.rows);
    EXPECT_EQ(p.pairs, c.pairs) << c.name;
    EXPECT_EQ(p.creates, c.creates) << c.name;
    EXPECT_EQ(p.deletes, c.deletes) << c.name;
  }
}

// Content exists when both ends are valid instants with an offset. It is stored trimmed and in
// UTC, so 09:00+01:00 becomes 08:00Z; a missing offset or a month 13 gives no content at all.
TEST(PlanContent, EventsWithoutBothTimedValuesHaveNone) {
  struct Case {
    const char* name;
    Json item;
    std::optional<Content> content;
  } cases[] = {
      {"timed", item("a", " T ", "2026-03-02T09:00:00+01:00", "2026-03-02T09:30:00Z"),
       Content{"T", "2026-03-02T08:00:00Z", "2026-03-02T09:30:00Z"}},
      {"no offset", item("a", "T", "2026-03-02T09:00:00", "2026-03-02T09:30:00Z"), std::nullopt},
      {"all-day", Json{{"id", "a"}, {"start", {{"date", "2026-03-02"}}}, {"end", {{"date", "2026-03-03"}}}}, std::nullopt},
      {"cancelled", Json{{"id", "a"}, {"status", "cancelled"}}, std::nullopt},
      {"garbled", item("a", "T", "2026-13-02T09:00:00Z", "2026-03-02T09:30:00Z"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(event_content(c.item), c.content) << c.name;
}

}  // namespace
}  // namespace kavio::agenda::plan_mirror

namespace kavio::agenda::plan_mirror {
namespace {

TEST_F(ReadBackTable, TheWriterSkipsWhileBackingOffOrAskedFirst) {
  Reads empty;
  empty.list = [](const std::string&, const std::string&, const std::string&, const std::string&) {
    return Json{{"items", Json::array()}, {"complete", true}};
  };
  RunOptions o;
  o.reads = empty;
  o.lock_dir = db_.dir.string();
  for (const char* scope : {"calendar.create", "calendar.update"})
    db_.con.exec("INSERT OR REPLACE INTO action_policies(scope, mode, updated_at) VALUES (?, 'auto', ?)", {scope, NOW});
  // One scope that is not on auto is enough to stop the writing. The other two are set to auto so
  // that the detail has to name this one.
  db_.con.exec("INSERT OR REPLACE INTO action_policies(scope, mode, updated_at) VALUES ('calendar.cancel', 'notify_confirm', ?)", {NOW});
  db_.con.commit();
  auto r = run(db_.con, cfg_, clock_, o);
  EXPECT_EQ(r.state, "not_writing");
  EXPECT_EQ(status(db_.con)["detail"], "The plan calendar is not written because calendar.cancel is set to notify_confirm.");
  // Ten minutes after the clock's 08:00, so still running. The cancel policy is also still in
  // place, which shows that the backoff is the reason reported first.
  store::kv_set(db_.con, BACKOFF_KEY, "2026-03-02T08:10:00Z");
  db_.con.commit();
  r = run(db_.con, cfg_, clock_, o);
  EXPECT_EQ(r.state, "not_writing");
  EXPECT_EQ(status(db_.con)["detail"], "backing off after a failed write until 2026-03-02T08:10:00Z");
  EXPECT_EQ(db_.con.scalar_int("SELECT count(*) FROM action_outbox"), 0);
  // The read succeeded, so the heartbeat advances even though nothing was written.
  EXPECT_EQ(db_.con.scalar_text("SELECT last_ok FROM heartbeats WHERE connector = 'plan_calendar'").value_or(""), NOW);
}

TEST_F(ReadBackTable, ThePlanCalendarCommand) {
  std::vector<std::string> stored;
  // The command stores through this callback, so the test sees exactly which values got through
  // and that the refused ones did not.
  auto store_setting = [&](const std::string& v) { stored.push_back(v); };
  for (const std::string& bad : {std::string(1025, 'a'), std::string("a\tb"), std::string("a\nb"), std::string("a\rb")}) {
    std::ostringstream out, err;
    EXPECT_EQ(plan_calendar_command(db_.con, cfg_, clock_, bad, store_setting, out, err), 1);
    EXPECT_EQ(err.str(), "quendo: expected a calendar id, or blank for not yet\n");
  }
  EXPECT_TRUE(stored.empty());
  std::ostringstream out, err;
  // Blank is a valid answer and is stored as an empty string. The report follows the value just
  // given, not cfg_, which still names PLAN.
  EXPECT_EQ(plan_calendar_command(db_.con, cfg_, clock_, std::string(""), store_setting, out, err), 0);
  EXPECT_EQ(stored, (std::vector<std::string>{""}));
  EXPECT_EQ(out.str(),
            "plan calendar: (not set)\n  not written: The plan calendar is not set, so the plan stays in the app only.\n"
            "  last pass: never_run\n");
  // An edit that no pass has re-planned yet puts its day in the last line of the report.
  db_.con.exec("INSERT INTO plan_owner_edits(observed_at, local_date, event_id, edit) VALUES (?, '2026-03-03', 'e', 'added')", {NOW});
  db_.con.commit();
  std::ostringstream out2;
  EXPECT_EQ(plan_calendar_command(db_.con, cfg_, clock_, std::string("  ") + PLAN + " ", store_setting, out2, err), 0);
  EXPECT_EQ(stored.back(), PLAN);
  EXPECT_EQ(out2.str(), std::string("plan calendar: ") + PLAN + "\n  writes go to: " + PLAN +
                            "\n  last pass: never_run\n  days waiting to be re-planned after your edits: 2026-03-03\n");
}

}  // namespace
}  // namespace kavio::agenda::plan_mirror
