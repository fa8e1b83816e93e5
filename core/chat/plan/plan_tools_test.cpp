// The chat plan tools: composed days, saved plans, publication and Talk
// revisions with their undo, over a real migrated database.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "actions/executors/calendar.hpp"
#include "actions/executors/native_mcp.hpp"
#include "agenda/store.hpp"
#include "agenda/tomorrow/whole_day_review.hpp"
#include "calendar/caldav_client.hpp"
#include "calendar/testing/caldav_testing.hpp"
#include "calendar/testing/google_testing.hpp"
#include "chat/plan/plan_tools.hpp"
#include "chat/plan/plan_tools_internal.hpp"
#include "chat/verify/testing/chat_testing.hpp"
#include "llm/api_keys.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "testing/peers/mail_servers.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/process.hpp"

namespace kavio::chat::plan_tools {
namespace {

using nlohmann::ordered_json;

// Saturday 1 March 2025, 10:00 in Berlin.
struct Plans : testing::ChatDb {
  // plan_publish needs the calendar permission: StatusesOfTheDirectRoad later calls grant with
  // three false flags and gets permission_denied. The grant and the switch therefore stand before
  // anything a test does, and tests of other refusals start from a day that may be published.
  Plans() {
    grant("calendar", true, true, false);
    switch_everywhere("calendar", true);
  }
  // Builds the turn's write selection for one tool, both authorized and named as the owner's
  // intent. The two lists differ in effect: a tool that is authorized but missing from
  // owner_intents may still run, yet its calendar actions wait as proposals. Tests that want that
  // case write their selection by hand instead of calling this.
  ordered_json selection(const std::string& tool, const std::string& day = "today") {
    return {{"authorized_tools", {tool}}, {"owner_intents", {tool}}, {"plan_day", day}};
  }
  // Composes through execute as a chat turn would. owner_quote and the owner request are the same
  // string on purpose, since execute refuses a quote that differs by even one full stop. The key
  // is the identity of the step: composing a second time in one test needs a fresh key, or the
  // call answers the saved plan of the first, or a refusal when the owner's message differs.
  ordered_json compose(const std::vector<ordered_json>& blocks, const std::string& day = "today",
                       const std::string& key = "request-0001", const std::string& owner = "Plan my day") {
    return execute(con, cfg, clock, "plan_compose", {{"owner_quote", owner}, {"blocks", ordered_json(blocks)}}, key, owner,
                   selection("plan_compose", day));
  }
  // A query that yields no value counts as -1, so it cannot pass for an expected count of 0.
  std::int64_t count(const std::string& sql, const std::vector<store::Param>& p = {}) {
    return con.scalar_int(sql, p).value_or(-1);
  }
  // Puts an appointment in the calendar's event table, with start and end in UTC, an hour behind
  // Berlin on the March days used here. It commits at once because execute refuses to run inside
  // an open transaction. The returned row id is what a plan cites as "event:<id>"; the commit does
  // not change SQLite's last insert id.
  std::int64_t calendar_event(const std::string& start, const std::string& end, const std::string& title) {
    con.exec("INSERT INTO events(ts, ts_end, source, type, payload) VALUES (?, ?, 'calendar', 'appointment', ?)",
             {start, end, util::compact_json(ordered_json{{"summary", title}})});
    // The commit has to come before the next execute on this connection, which answers
    // OPEN_TRANSACTION while a transaction stands open.
    con.commit();
    return con.last_insert_rowid();
  }
};

// One entry as the model would send it, closed by end_local. A test that wants duration_minutes
// must write its own object or erase end_local first, since giving both is refused.
ordered_json block(const std::string& title, const std::string& start, const std::string& end,
                   const std::string& basis = "stated") {
  return {{"title", title}, {"start_local", start}, {"end_local", end}, {"basis", basis}};
}

// Pins the wording and the order of the checks on the raw arguments, without a database. The set
// of keys is checked before the values: a missing title brings the message about which keys to
// give, while a blank or numeric title brings the message about its length. A duration of 30.0 is
// refused although it equals a whole number, and 14 falls just below the lower limit.
TEST(PlanCompose, ItemProblemsNameTheirBlock) {
  const ordered_json ok = block("Gym", "07:00", "08:00");
  // Places a good entry before the altered one, so the message has to say block 2 and a check that
  // stops at the first entry would show. A null value erases the key, which means this helper
  // cannot build an entry holding an explicit null.
  auto with = [&](const char* key, const ordered_json& v) {
    ordered_json b = ok;
    if (v.is_null()) b.erase(key);
    else b[key] = v;
    return ordered_json::array({ok, b});
  };
  // The good entry already has end_local, so adding a duration gives two ways to end it. The entry
  // is sent alone, hence "block 1" in the expected message.
  ordered_json both = ok;
  both["duration_minutes"] = 30;
  const std::vector<std::pair<ordered_json, std::string>> cases = {
      {ordered_json::array(), "blocks must be a list of 1 to 40 entries"},
      {ordered_json(std::vector<ordered_json>(41, ok)), "blocks must be a list of 1 to 40 entries"},
      {with("colour", "red"), "block 2: give title, start_local and basis, and nothing else but end_local, duration_minutes, note, with_kids"},
      {with("basis", nullptr), "block 2: give title, start_local and basis, and nothing else but end_local, duration_minutes, note, with_kids"},
      {with("title", "   "), "block 2: title must be 1 to 120 characters"},
      {with("title", std::string(121, 'x')), "block 2: title must be 1 to 120 characters"},
      {with("note", std::string(301, 'x')), "block 2: note must be at most 300 characters"},
      {with("basis", "guessed"), "block 2: basis must be stated, estimated or inferred"},
      {with("start_local", "24:00"), "block 2: start_local must be HH:MM"},
      {with("start_local", "7:00"), "block 2: start_local must be HH:MM"},
      {ordered_json::array({both}), "block 1: give exactly one of end_local or duration_minutes"},
      {with("end_local", nullptr), "block 2: give exactly one of end_local or duration_minutes"},
      {with("end_local", "24:01"), "block 2: end_local must be HH:MM"},
      {ordered_json::array({{{"title", "x"}, {"start_local", "07:00"}, {"duration_minutes", 30.0}, {"basis", "stated"}}}),
       "block 1: duration_minutes must be a whole number from 15 to 720"},
      {ordered_json::array({{{"title", "x"}, {"start_local", "07:00"}, {"duration_minutes", 14}, {"basis", "stated"}}}),
       "block 1: duration_minutes must be a whole number from 15 to 720"},
      {with("with_kids", "yes"), "block 2: with_kids must be true or false"},
      {with("title", nullptr), "block 2: give title, start_local and basis, and nothing else but end_local, duration_minutes, note, with_kids"},
      {ordered_json::array({ok, "Gym"}), "block 2: give title, start_local and basis, and nothing else but end_local, duration_minutes, note, with_kids"},
      {with("title", 5), "block 2: title must be 1 to 120 characters"},
      {with("note", 7), "block 2: note must be at most 300 characters"},
      {with("start_local", 700), "block 2: start_local must be HH:MM"},
      {with("with_kids", true), "none"},
  };
  // A key one letter off a schema key, of the same length, is no schema key.
  const std::string unknown_key =
      "block 2: give title, start_local and basis, and nothing else but end_local, duration_minutes, note, with_kids";
  // Near misses have the length of the real key and differ in one letter or its case, such as
  // "basic" for "basis". A key lookup that went by length and a few letters would let them
  // through. The entry is otherwise complete, so the unknown key alone causes the refusal.
  for (const char* near : {"basic", "Title", "nots", "end_lokal", "with_kidz", "start_locaL", "duration_minuteS"}) {
    EXPECT_EQ(items_problem(with(near, "x")).value_or("none"), unknown_key) << near;
    // The text behind compose_args must carry the unknown key too. If it were dropped or taken for
    // its neighbour, two different sets of arguments would share one digest.
    EXPECT_EQ(compose_args_text(with(near, "x"), false, "2025-03-02"),
              util::json_text(ordered_json::array({with(near, "x"), false, "2025-03-02"}), util::JsonForm::Canonical,
                              util::NonAscii::Keep))
        << near;
  }
  // items_problem answers nothing for good items; "none" stands for that, so one table holds both
  // refused and accepted entries.
  for (const auto& [blocks, problem] : cases) EXPECT_EQ(items_problem(blocks).value_or("none"), problem) << blocks.dump();
  // 24:00 is a valid end but not a valid start, as the table above shows for start_local. The
  // helper returns a list of two entries; index 1 picks the altered one.
  EXPECT_FALSE(items_problem(ordered_json::array({ok, with("end_local", "24:00")[1]})));
}

// On the spring day the wall time 02:30 has no instant, so the whole composition is refused. On
// the autumn day it has two: the first lies in summer time, two hours ahead of UTC, and gives
// 00:30Z; the second would give 01:30Z. The end 24:00 falls after the change, one hour ahead, so
// it is stored as 23:00Z.
TEST(PlanCompose, WallClockAcrossDaylightSaving) {
  Plans t;
  // Spring forward: 02:30 does not exist; nothing is written.
  auto r = t.compose({block("Early run", "02:30", "03:30")}, "2025-03-30");
  // A refusal must leave no trace at all: neither an agenda for the day nor a snapshot, which the
  // two counts below check. A snapshot left behind would tie the request key to a plan that was
  // never made.
  EXPECT_EQ(r["status"], "rejected");
  EXPECT_EQ(r["reason"],
            "block 1 (Early run): start 02:30 does not exist on 2025-03-30 in Europe/Berlin (the clocks go forward)");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM agendas"), 0);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sys_kv WHERE key LIKE 'chat_plan.snapshot:%'"), 0);
  // Fall back: the first 02:30, with a warning; 24:00 closes the day.
  r = t.compose({block("Swim", "02:30", "03:00"), block("Late", "23:00", "24:00")}, "2025-10-26");
  ASSERT_EQ(r["status"], "saved") << r.dump();
  // An ambiguous time is a warning and not a refusal: the plan is saved and the answer tells which
  // of the two instants was taken.
  EXPECT_EQ(r["data"]["warnings"], ordered_json::array({"block 1 (Swim): 02:30 happens twice on 2025-10-26; the first one is used"}));
  EXPECT_EQ(r["data"]["first_local"], "02:30");
  EXPECT_EQ(r["data"]["last_local"], "24:00");
  // Read from the table instead of the answer, since the view shows wall times and 02:30 looks the
  // same for both instants.
  EXPECT_EQ(t.con.scalar_text("SELECT start_at FROM agenda_blocks WHERE title = 'Swim'"), "2025-10-26T00:30:00Z");
  EXPECT_EQ(t.con.scalar_text("SELECT end_at FROM agenda_blocks WHERE title = 'Late'"), "2025-10-26T23:00:00Z");
}

// Each case is well formed and passes the checks on the items; it fails only once its times are
// laid on a real day, with the clock at 10:00. In the first case both B and C fall inside A, 09:00
// to 12:00, yet the expected reason names block 2 alone. The case of the night block shows a
// duration carried past midnight: 23:00 plus 120 minutes ends at 01:00.
TEST(PlanCompose, SpanReasons) {
  Plans t;
  const struct {
    std::vector<ordered_json> blocks;
    std::string day, reason;
  } cases[] = {
      {{block("A", "09:00", "12:00"), block("B", "10:00", "10:30"), block("C", "11:00", "11:30")}, "2025-03-02",
       "block 2 starts at 10:00, before block 1 ends at 12:00; the blocks may not overlap"},
      {{block("Walk", "09:00", "08:00")}, "2025-03-02", "block 1 (Walk): end 08:00 is not after start 09:00"},
      {{{{"title", "Night"}, {"start_local", "23:00"}, {"duration_minutes", 120}, {"basis", "estimated"}}}, "2025-03-02",
       "block 1 (Night): it runs past the end of 2025-03-02; end it by 24:00"},
      {{block("Breakfast", "08:00", "09:00")}, "today", "block 1 (Breakfast): it is over already (it is now 10:00); start it later"},
      {{block("Gym", "07:00", "08:00")}, "2025-02-28", "Choose today or a later day to compose"},
      {{block("Gym", "07:00", "08:00")}, "someday", "Select a valid date"},
  };
  // The cases share one request key. That works because a refused composition saves no snapshot,
  // so the key stays free for the next case.
  for (const auto& c : cases) {
    const auto r = t.compose(c.blocks, c.day);
    EXPECT_EQ(r["status"], "rejected") << c.reason;
    EXPECT_EQ(r["reason"], c.reason);
  }
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM agenda_blocks"), 0) << "no refusal writes";
}

// Covers three ways a composed block can meet a calendar entry it overlaps: refused when it does
// not mention the entry, kept when its note names the entry, and dropped as already held when it
// bears the entry's own title.
TEST(PlanCompose, FixedEntriesHoldCiteOrRefuse) {
  Plans t;
  // 07:30Z to 09:30Z is 08:30 to 10:30 in Berlin, so a block from 09:00 to 10:00 lies wholly
  // inside it.
  const auto dentist = t.calendar_event("2025-03-02T07:30:00Z", "2025-03-02T09:30:00Z", "Dentist");   // 08:30-10:30
  auto r = t.compose({block("Reading", "09:00", "10:00")}, "2025-03-02");
  EXPECT_EQ(r["reason"],
            "block 1 (Reading): 09:00-10:00 overlaps the fixed entry \"Dentist\" 08:30-10:30; move it, or name that "
            "entry in note if it belongs inside it");
  // The note names the entry in another case and with extra blanks, and still matches. Its blanks
  // are collapsed before it is stored as the block's reason, but its letters keep their case.
  ordered_json noted = block("Reading", "09:00", "10:00");
  noted["note"] = "during   the DENTIST wait";
  r = t.compose({noted, block("Dentist", "09:00", "10:00"), block("Lunch", "12:00", "13:00", "estimated")}, "2025-03-02",
                "request-0002");
  ASSERT_EQ(r["status"], "saved") << r.dump();
  // The block titled Dentist is not written again, so three blocks went in and two are counted. It
  // shares 09:00 to 10:00 with Reading, which would be an overlap between composed blocks if it
  // were kept.
  EXPECT_EQ(r["data"]["already_held"], ordered_json::array({"Dentist"}));
  EXPECT_EQ(r["data"]["block_count"], 2);
  const auto plan = saved_plan(t.con, r["data"]["plan_id"].get<std::string>());
  ASSERT_TRUE(plan);
  // The plan remembers the entry that the note named by its event id, not by its title.
  EXPECT_EQ((*plan)["cited_events"], ordered_json::array({"event:" + std::to_string(dentist)}));
  EXPECT_EQ(t.con.scalar_text("SELECT reason FROM agenda_blocks WHERE title = 'Reading'"), "during the DENTIST wait");
  EXPECT_EQ(t.con.scalar_text("SELECT reason FROM agenda_blocks WHERE title = 'Lunch'"), "Estimated.");
}

// Follows one day through the life of its compositions: first save, repeat of the same step,
// misuse of the step's key, then a new composition that replaces the first. The key decides
// whether a call is a repeat, and the owner's message decides whether the repeat is legitimate.
TEST(PlanCompose, WritesAcceptedDayOnceAndReplacesItsEarlierComposition) {
  Plans t;
  const std::string owner = "Plan tomorrow: gym 07:00 to 08:00 and the report 09:00 to 11:00";
  const std::vector<ordered_json> blocks = {block("Gym", "07:00", "08:00"), block("Report", "09:00", "11:00")};
  const auto r = t.compose(blocks, "tomorrow", "request-0001", owner);
  ASSERT_EQ(r["status"], "saved") << r.dump();
  EXPECT_EQ(r["data"]["first_local"], "07:00");
  EXPECT_EQ(r["data"]["last_local"], "11:00");
  EXPECT_EQ(r["data"]["block_count"], 2);
  const auto id = r["data"]["agenda_id"].get<std::int64_t>();
  // Composing accepts the day at once; no separate step turns a draft into the accepted plan.
  EXPECT_EQ(t.con.scalar_text("SELECT status FROM agendas WHERE id = ?", {id}), "accepted");
  // source_ref carries the basis and the request key, so a block can be traced to the step that
  // wrote it. The later query on 'owner:compose:%' finds composed blocks by this prefix.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM agenda_blocks WHERE agenda_id = ? AND kind = 'intention' AND flexibility = 'fixed' "
                    "AND priority = 60 AND source_ref = 'owner:compose:stated:request-0001' AND status = 'planned'",
                    {id}),
            2);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM agenda_revisions WHERE trigger = 'owner composed plan in Talk'"), 1);
  // plan_id is 64 characters long, and the tool calls refuse a shorter one as invalid arguments.
  // The snapshot sits under the prefix followed by this id.
  const std::string key = SNAPSHOT_PREFIX + r["data"]["plan_id"].get<std::string>();
  EXPECT_EQ(r["data"]["plan_id"].get<std::string>().size(), 64u);
  // The stored revision and the one in the answer must agree, because publishing compares the
  // revision it is given with the saved one.
  const auto stored = ordered_json::parse(*store::kv_get(t.con, key));
  EXPECT_EQ(stored["composed"], true);
  EXPECT_EQ(stored["revision"], r["data"]["revision"]);
  // The same step again writes nothing.
  const auto again = t.compose(blocks, "tomorrow", "request-0001", owner);
  // A repeat answers from the saved plan: the data is equal and the number of revisions stays at
  // 1.
  EXPECT_EQ(again["data"], r["data"]);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM agenda_revisions"), 1);
  // Another owner message under the same step key is refused.
  EXPECT_EQ(t.compose(blocks, "tomorrow", "request-0001", "Something else")["reason"],
            "Request identity belongs to a different plan request");
  // A second composition of the day moves the first one's blocks.
  const auto second = t.compose({block("Swim", "08:00", "09:00")}, "tomorrow", "request-0002", "Swim instead");
  // Swim runs from 08:00 to 09:00 and touches neither Gym, which ends at 08:00, nor Report, which
  // starts at 09:00. Both are still marked moved: a new composition replaces the earlier one as a
  // whole, and not just where the two overlap.
  ASSERT_EQ(second["status"], "saved") << second.dump();
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM agenda_blocks WHERE source_ref LIKE 'owner:compose:%' AND status = 'moved'"), 2);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM agenda_revisions"), 2);
  // The first plan is stale now and cannot be published.
  const ordered_json read = execute(t.con, t.cfg, t.clock, "plan_read", {{"plan_id", r["data"]["plan_id"]}});
  // Reading needs no request key, no owner request and no selection. The snapshot of the first
  // plan is unchanged, but the agenda beneath it has moved on.
  EXPECT_EQ(read["status"], "stale_plan");
}

// What a composition stores is what the generic writers give for the rows
// as they now stand: the revision's `changes` (before, after, operations) in
// the compact form, and the snapshot as the canonical plan with its records
// and revision; the answer is the saved plan's composed view. Once on a day
// with nothing to carve, once over guesses, a baseline and a free block of
// unusual values, with notes and titles that need escaping.
TEST(PlanCompose, StoredTextsAreTheGenericWritersOfTheRowsAsTheyStand) {
  // The agenda is made beforehand, so its id is known and the state before each composition can be
  // recorded. Every call below passes through check, which compares the stored bytes with texts
  // built afresh from the tables.
  Plans t;
  const std::string day = "2025-03-02";
  const std::int64_t id = agenda::compose_today(t.con, t.cfg, t.clock, 8, 22, day);
  t.con.commit();
  // Takes the rows as they stood before the composition, because afterwards they can no longer be
  // read. The lists of ids and guesses come from the saved plan itself; what is proved is that the
  // revision row, the snapshot and the answer agree with each other and with the table.
  const auto check = [&](const ordered_json& r, const ordered_json& before) {
    ASSERT_EQ(r["status"], "saved") << r.dump();
    const std::string plan_id = r["data"]["plan_id"].get<std::string>();
    const std::string text = *store::kv_get(t.con, SNAPSHOT_PREFIX + plan_id);
    ordered_json plan = ordered_json::parse(text);
    // The order of members matters: this is an ordered object and the comparison below is of its
    // text, not of parsed values.
    const ordered_json changes = {{"before", before},
                                  {"after", agenda::revision_blocks(t.con, id)},
                                  {"agenda_status", "accepted"},
                                  {"operations",
                                   ordered_json::array({{{"change", "composed"},
                                                         {"block_ids", plan["composed_ids"]},
                                                         {"removed_guesses", plan["removed_guesses"]},
                                                         {"displaced_guesses", plan["displaced_guesses"]}}})},
                                  {"change_receipt", nullptr}};
    EXPECT_EQ(t.con.scalar_text("SELECT changes FROM agenda_revisions WHERE agenda_id = ? ORDER BY id DESC LIMIT 1", {id}),
              util::compact_json(changes));
    // Replaces the blocks by the rows now in the table and works the revision out again. A
    // snapshot whose blocks or revision differ in one byte from what the rows give therefore
    // fails.
    ordered_json expected = plan;
    expected["blocks"] = block_records(t.con, id);
    EXPECT_EQ(text, util::json_text(with_revision(expected), util::JsonForm::Canonical, util::NonAscii::Keep));
    EXPECT_EQ(r["data"], composed_view(*saved_plan(t.con, plan_id)));
    // Comparing values is not enough by itself, because the JSON library holds 2 and 2.0 to be
    // equal. The text tells them apart.
    EXPECT_EQ(util::compact_json(r["data"]), util::compact_json(composed_view(*saved_plan(t.con, plan_id))));
  };
  // Nothing stands to carve: the blocks go in through one statement.
  t.con.exec("DELETE FROM agenda_blocks WHERE agenda_id = ?", {id});
  t.con.commit();
  // The agenda's rows have just been deleted, so this first composition has nothing to move, carve
  // or remove.
  const ordered_json first_before = agenda::revision_blocks(t.con, id);
  const std::string owner = "Plan tomorrow: caf\u00e9 at nine";
  // The title holds an accent and quotation marks, so it passes through both the UTF-8 and the
  // escaping paths of the writers.
  const auto first = t.compose({block("Caf\u00e9 \"Sonne\"", "09:00", "10:00"), block("Emails", "10:00", "11:00", "estimated")},
                               "tomorrow", "request-0001", owner);
  check(first, first_before);
  // Guesses, a baseline and a free block of odd values stand in the way.
  const auto put = [&](const std::string& start, const std::string& end, const std::string& title, const std::string& kind,
                       const store::Param& priority, const store::Param& evidence) {
    // Priority and evidence are passed as parameters of any type, so a row can hold null, a whole
    // number or a fraction. Only a baseline gets an atom_kind; the other kinds leave it null.
    t.con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, priority, atom_kind, evidence_json, status) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'planned')",
               {id, start, end, title, kind, priority, kind == "baseline" ? store::Param("meal") : store::Param(), evidence});
  };
  // In local time this stands from 12:00 to 13:00, and Lunch below, from 12:30 to 13:30, cuts into
  // its second half. The title mixes an umlaut, quotes, a tab and a symbol, which the rewritten
  // rows must keep.
  put("2025-03-02T11:00:00Z", "2025-03-02T12:00:00Z", "Mittagessen \u00fc \"q\"\t\u2603", "baseline", 40, nullptr);
  // A fractional priority must come through the writers as 2.5 and not be rounded. The block
  // stands from 14:00 to 16:00 local time, so the walk at 15:30 cuts off its end.
  put("2025-03-02T13:00:00Z", "2025-03-02T15:00:00Z", "Unassigned", "free", 2.5, std::string("[\"goal:1\"]"));
  put("2025-03-02T15:00:00Z", "2025-03-02T16:00:00Z", "Maybe a walk", "guess", nullptr, nullptr);
  t.con.commit();
  // Must be taken after the three rows are in and before the composition, since it becomes the
  // expected "before" of the next revision.
  const ordered_json second_before = agenda::revision_blocks(t.con, id);
  const std::string owner2 = "Make it lunch and a walk with the kids";
  // 15:30 to 16:30 runs across two standing blocks: the last half hour of the free block and the
  // first half of the guess that starts at 16:00.
  ordered_json walk = block("Walk \"fast\"", "15:30", "16:30", "inferred");
  walk["note"] = "bring\tthe   \u2602 umbrella";
  walk["with_kids"] = true;
  const auto second = t.compose({block("Lunch", "12:30", "13:30", "estimated"), walk}, "tomorrow", "request-0002", owner2);
  check(second, second_before);
  // keep_guesses was not given, so the guess is removed and listed in the answer.
  EXPECT_EQ(second["data"]["removed_guesses"].size(), 1u);
  // Blocks given out of time order are saved and shown by their start, the
  // later one's id first.
  const ordered_json third_before = agenda::revision_blocks(t.con, id);
  const auto third = t.compose({block("Evening", "18:00", "19:00"), block("Afternoon", "17:00", "18:00", "estimated")},
                               "tomorrow", "request-0003", "The evening, then the afternoon");
  check(third, third_before);
  // Evening was given first and so has the lower id, but Afternoon starts earlier and is shown
  // first. The view goes by start time; the ids still tell the order of the input.
  ASSERT_EQ(third["data"]["blocks"].size(), 2u);
  EXPECT_EQ(third["data"]["blocks"][0]["title"], "Afternoon");
  EXPECT_EQ(third["data"]["blocks"][1]["title"], "Evening");
  EXPECT_LT(third["data"]["blocks"][1]["id"].get<std::int64_t>(), third["data"]["blocks"][0]["id"].get<std::int64_t>());
  EXPECT_EQ(third["data"]["first_local"], "17:00");
  EXPECT_EQ(third["data"]["last_local"], "19:00");
  // With blocks standing and nothing to move or carve, the fresh rows follow
  // theirs: `after` is written from the values inserted, which holds only
  // while no trigger changes a block as it is written.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'agenda_blocks'"), 0);
  t.con.exec("UPDATE agenda_blocks SET status = 'done' WHERE agenda_id = ? AND status = 'planned' AND source_ref LIKE "
             "'owner:compose:%'",
             {id});
  // Marking the planned composed blocks as done leaves the next composition none of them to move,
  // so its rows are simply added.
  t.con.commit();
  const ordered_json fourth_before = agenda::revision_blocks(t.con, id);
  // This case needs rows that already stand. With an empty list it would only repeat the first
  // composition of the test.
  ASSERT_FALSE(fourth_before.empty());
  ordered_json night = block("Nacht \u00fc \"still\"", "20:00", "20:45", "inferred");
  night["note"] = "  after\tthe \u2603  ";
  const auto fourth = t.compose({night, block("Read", "20:45", "21:30", "estimated")}, "tomorrow", "request-0004",
                                "The night");
  check(fourth, fourth_before);
  EXPECT_EQ(fourth["data"]["block_count"], 2);
  // The list taken before counts every row of the agenda whatever its status, so the total grows
  // by exactly the two new blocks. A larger number would mean that a standing block was split.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM agenda_blocks WHERE agenda_id = ?", {id}),
            static_cast<std::int64_t>(fourth_before.size()) + 2);
}

// A composed block's reason: "Estimated." or "Inferred." for its basis, its
// note with the whitespace collapsed, "With the kids.", joined by blanks;
// "You asked for this." when all three are empty. The view shows each
// block's own local times.
TEST(PlanCompose, ReasonsJoinBasisNoteAndKids) {
  // Runs the whole table through one composition, so each case needs a slot of its own on the day.
  // The reasons are read back by start time, which puts them in the order of the cases.
  Plans t;
  // An absent note and an empty one are different inputs, and so are an absent with_kids and a
  // false one; the optionals keep them apart. Each pair must lead to the same reason.
  struct Case {
    const char* basis;
    std::optional<std::string> note;
    std::optional<bool> with_kids;
    std::string reason;
  };
  const Case cases[] = {
      {"stated", std::nullopt, std::nullopt, "You asked for this."},
      {"estimated", std::nullopt, std::nullopt, "Estimated."},
      {"inferred", "  bring\tthe   umbrella \n", true, "Inferred. bring the umbrella With the kids."},
      {"stated", "   ", false, "You asked for this."},
      {"stated", "", true, "With the kids."},
      {"estimated", "caf\u00e9  \"Sonne\"\u2603", false, "Estimated. caf\u00e9 \"Sonne\"\u2603"},
      {"inferred", std::nullopt, false, "Inferred."},
      {"estimated", " \t ", true, "Estimated. With the kids."},
  };
  // Each block starts where the one before ended, but for one gap; the last
  // ends at the day's close.
  std::vector<ordered_json> blocks;
  // Keeps the local times sent, to compare with the view after the save. It grows in step with
  // blocks.
  std::vector<std::pair<std::string, std::string>> times;
  int hour = 8;
  for (const auto& c : cases) {
    // Leaves one free hour after the third block: the first three take 08:00 to 11:00, and the
    // fourth starts at 12:00. Without it the day would show only blocks that touch.
    if (blocks.size() == 3) ++hour;
    char start[16], end[16];  // room for any int hour
    std::snprintf(start, sizeof start, "%02d:00", hour);
    // Raises the hour while writing the end, so the next block starts there. The title below uses
    // the raised number: the block from 08:00 to 09:00 is "Block 9".
    std::snprintf(end, sizeof end, "%02d:00", ++hour);
    times.emplace_back(start, end);
    ordered_json b = block("Block " + std::to_string(hour), start, end, c.basis);
    if (c.note) b["note"] = *c.note;
    if (c.with_kids) b["with_kids"] = *c.with_kids;
    blocks.push_back(b);
  }
  // A block that ends at 24:00 must be shown as 24:00 and not as 00:00 of the next day.
  blocks.push_back(block("Night", "23:00", "24:00"));
  times.emplace_back("23:00", "24:00");
  const auto r = t.compose(blocks, "tomorrow", "request-0001", "Plan my day");
  ASSERT_EQ(r["status"], "saved") << r.dump();
  const ordered_json& shown = r["data"]["blocks"];
  ASSERT_EQ(shown.size(), times.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    EXPECT_EQ(shown[i]["start_local"], times[i].first) << i;
    EXPECT_EQ(shown[i]["end_local"], times[i].second) << i;
  }
  EXPECT_EQ(r["data"]["last_local"], "24:00");
  std::vector<std::string> reasons;
  for (const auto& row : t.con.query("SELECT reason FROM agenda_blocks WHERE source_ref LIKE 'owner:compose:%' ORDER BY start_at"))
    reasons.push_back(row.get_text("reason"));
  // Night starts at 23:00 and is therefore the last row. It has no entry in the table of cases, so
  // it goes before the sizes are compared.
  reasons.pop_back();   // the night's
  ASSERT_EQ(reasons.size(), std::size(cases));
  for (std::size_t i = 0; i < reasons.size(); ++i) EXPECT_EQ(reasons[i], cases[i].reason) << i;
}

// The arguments' text behind compose_args is the canonical text of
// [blocks, keep_guesses, day], whatever the blocks hold: members in any order,
// texts that need escaping or keep their UTF-8, numbers of every kind, keys
// outside the schema, items that are no objects, and no list at all.
TEST(PlanCompose, ArgumentsTextIsTheCanonicalTextOfTheArguments) {
  // The members are set in reverse alphabetical order, so a writer that kept the order of input
  // would differ from the canonical text at once.
  ordered_json full = ordered_json::object();
  full["with_kids"] = false;
  // Holds quotes, a backslash, a tab, a bare control character and a symbol outside ASCII: some
  // must be escaped, while the last must stay as UTF-8.
  full["title"] = "Caf\u00e9 \"Sonne\" \\ \u2603\t\x01";
  full["start_local"] = "09:00";
  full["note"] = "bring\nthe \xf0\x9f\x98\x80 umbrella";
  full["end_local"] = "24:00";
  full["duration_minutes"] = 30;
  full["basis"] = "inferred";
  ordered_json floaty = block("Read", "10:00", "11:00", "estimated");
  floaty.erase("end_local");
  // A float stays a float in the canonical text, and 30.0 must not come out as 30. items_problem
  // would refuse this entry, but its text has to be right all the same.
  floaty["duration_minutes"] = 30.0;
  ordered_json unsigned_minutes = block("Walk", "11:00", "12:00");
  // An unsigned number is a separate type inside the JSON library and must be written like any
  // other integer.
  unsigned_minutes["duration_minutes"] = 45u;
  ordered_json extra = block("Swim", "12:00", "13:00");
  extra["colour"] = "blue";
  ordered_json nested = block("Nested", "13:00", "14:00");
  // The nested object has z before a, so sorting must reach below the members of the entry itself.
  nested["note"] = ordered_json{{"z", 1}, {"a", ordered_json::array({2, "\u00fc"})}};
  // Most of these would not pass items_problem. The text must still be exact for them, down to an
  // object or a plain string where a list belongs, since its digest stands for the arguments as
  // given.
  const std::vector<ordered_json> lists = {
      ordered_json::array({full, floaty, unsigned_minutes, extra, nested, ordered_json::object(), "text", 7, nullptr,
                           ordered_json::array({block("In a list", "08:00", "09:00")})}),
      ordered_json::array(),
      ordered_json::array({block("Only", "07:00", "08:00")}),
      ordered_json{{"title", "not a list"}, {"basis", "stated"}},
      "blocks",
  };
  // Both values of the flag are tried with each list, because the flag is the second element of
  // the array that is written.
  for (const auto& items : lists)
    for (const bool keep : {false, true}) {
      const std::string want =
          util::json_text(ordered_json::array({items, keep, "2025-03-02"}), util::JsonForm::Canonical, util::NonAscii::Keep);
      EXPECT_EQ(compose_args_text(items, keep, "2025-03-02"), want) << want;
    }
}

// Every quarter hour of a day is read as wall_time reads it, on ordinary days
// and on days the clocks change (at night, at midnight, by half an hour).
TEST(PlanCompose, SpansReadWallTimesAsTheZoneDoes) {
  Plans t;
  // A clock in 2020 lies before all the days tested, so no block is refused for being over
  // already.
  const util::FixedClock early{*util::parse_iso_utc("2020-01-01T00:00:00Z")};
  const std::vector<std::pair<std::string, std::string>> days = {
      {"Europe/Berlin", "2025-03-30"},      {"Europe/Berlin", "2025-10-26"},    {"Europe/Berlin", "2025-06-10"},
      {"America/New_York", "2025-03-09"},   {"America/New_York", "2025-11-02"}, {"America/Santiago", "2025-04-05"},
      {"America/Santiago", "2025-09-07"},   {"Australia/Lord_Howe", "2025-04-06"}, {"Asia/Kathmandu", "2025-05-01"},
      {"UTC", "2025-05-01"}};
  // For each zone and day, compose_spans is measured against wall_time, one quarter hour at a
  // time. The days cover a missing hour, a doubled hour, a change at midnight and a change of half
  // an hour.
  for (const auto& [zone, date] : days) {
    ordered_json items = ordered_json::array();
    // 96 blocks of 15 minutes fill the day end to end. The last starts at 23:45 and closes it at
    // 24:00.
    for (int m = 0; m < 24 * 60; m += 15) {
      char hm[6];
      std::snprintf(hm, sizeof hm, "%02d:%02d", m / 60, m % 60);
      items.push_back({{"title", "Q"}, {"start_local", hm}, {"duration_minutes", 15}, {"basis", "stated"}});
    }
    // The list of fixed entries is empty, so no calendar entry can refuse a block and reasons
    // about the clocks stand out.
    const Spans spans = compose_spans(t.con, zone, early, items, date, {});
    // Spans carry the number of their block, counted from 1. Refused blocks leave gaps, so the
    // starts are looked up by number and not by position.
    std::map<int, util::Instant> starts;
    for (const auto& s : spans.spans) starts[s.number] = s.start;
    std::size_t missing = 0, twice = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      // The expected result for this quarter hour. It has no instant when the clocks skip it, and
      // is marked ambiguous when they pass it twice.
      const Wall w = wall_time(items[i]["start_local"].get<std::string>(), agenda::parse_local_date(date), zone);
      if (!w.at) {
        ++missing;
        EXPECT_EQ(starts.count(static_cast<int>(i) + 1), 0u) << zone << " " << items[i]["start_local"];
        continue;
      }
      // Adds 1 for a doubled time. In Berlin on 26 October that happens for 02:00, 02:15, 02:30
      // and 02:45, so four warnings are expected.
      twice += w.ambiguous;
      ASSERT_EQ(starts.count(static_cast<int>(i) + 1), 1u) << zone << " " << date << " " << items[i]["start_local"];
      EXPECT_EQ(starts[static_cast<int>(i) + 1], *w.at) << zone << " " << date << " " << items[i]["start_local"];
    }
    std::size_t gaps = 0;
    // Counts just the reasons that speak of the clocks, since a refused block may bring others. In
    // Berlin on 30 March the four quarters from 02:00 to 02:45 make four.
    for (const auto& r : spans.reasons) gaps += r.find("(the clocks go forward)") != std::string::npos;
    EXPECT_EQ(gaps, missing) << zone << " " << date;
    EXPECT_EQ(spans.warnings.size(), twice) << zone << " " << date;
    // Guards the loop against proving nothing: on every day but the three ordinary ones some
    // quarter must be missing or doubled. A zone read as plain UTC would fail here.
    EXPECT_EQ(missing + twice > 0, date != "2025-06-10" && date != "2025-05-01") << zone << " " << date;
  }
}

// Before its write a composition reads in one read transaction, from the
// permission check on: no read runs in autocommit (each would take and drop
// the database's locks again) and one BEGIN opens them all.
TEST(PlanCompose, ReadsBeforeTheWriteShareOneTransaction) {
  Plans t;
  ASSERT_EQ(t.compose({block("Gym", "17:00", "18:00")})["status"], "saved");   // the day has its agenda now
  // alone counts reads made outside any transaction, and begins counts the read transactions
  // opened before the write.
  int alone = 0, begins = 0;
  bool writing = false;
  // The trace sees each statement as text together with the state of the connection. It holds
  // references to the three locals above, so it must be taken off before they go out of scope.
  t.con.set_trace([&](std::string_view sql) {
    // From the write transaction on, nothing is counted: the rule concerns the reads before it.
    if (writing) return;
    // Must be tested before the plain BEGIN below, which is a prefix of it and would count the
    // write as another read transaction.
    if (sql.rfind("BEGIN IMMEDIATE", 0) == 0) writing = true;
    else if (sql.rfind("BEGIN", 0) == 0) ++begins;
    else if ((sql.rfind("SELECT", 0) == 0 || sql.rfind("PRAGMA", 0) == 0 || sql.rfind("WITH", 0) == 0) &&
             !t.con.in_transaction())
      ++alone;
  });
  const auto r = t.compose({block("Read", "19:00", "20:00")}, "today", "request-0002");
  t.con.set_trace({});
  ASSERT_EQ(r["status"], "saved") << r.dump();
  // Proves that the trace saw the write begin. Without it, a trace that caught nothing would also
  // report no lone reads.
  EXPECT_TRUE(writing);
  EXPECT_EQ(alone, 0);
  EXPECT_EQ(begins, 1);
}

// Kept guesses give way only where a composed block lands, and count as
// displaced; a composition that lands on none displaces none.
TEST(PlanCompose, KeptGuessesGiveWayOnlyWhereABlockLands) {
  // Two guesses stand on an otherwise empty day. In Berlin time they run from 10:00 to 10:59 and
  // from 14:00 to 14:59.
  Plans t;
  const std::int64_t id = agenda::compose_today(t.con, t.cfg, t.clock, 8, 22, "2025-03-02");
  t.con.exec("DELETE FROM agenda_blocks WHERE agenda_id = ?", {id});
  for (const char* hour : {"09", "13"})
    t.con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, status) VALUES "
               "(?, ?, ?, 'Maybe', 'guess', 'planned')",
               {id, "2025-03-02T" + std::string(hour) + ":00:00Z", "2025-03-02T" + std::string(hour) + ":59:00Z"});
  t.con.commit();
  // Like Plans::compose but with keep_guesses set, which the shared helper does not offer.
  const auto keep = [&](const ordered_json& b, const std::string& key) {
    const std::string owner = "Keep my other guesses";
    return execute(t.con, t.cfg, t.clock, "plan_compose",
                   {{"owner_quote", owner}, {"blocks", ordered_json::array({b})}, {"keep_guesses", true}}, key, owner,
                   t.selection("plan_compose", "tomorrow"));
  };
  const auto planned_guesses = [&] {
    return t.count("SELECT COUNT(*) FROM agenda_blocks WHERE agenda_id = ? AND kind = 'guess' AND status = 'planned'", {id});
  };
  const auto first = keep(block("Call", "10:30", "11:00"), "request-0001");   // within the first guess
  ASSERT_EQ(first["status"], "saved") << first.dump();
  // The two results are separate: displaced_guesses is the number that gave way to a block, and
  // removed_guesses lists those cleared from the day. With keep_guesses the list stays empty even
  // though one guess has gone.
  EXPECT_EQ(first["data"]["displaced_guesses"], 1);
  EXPECT_EQ(first["data"]["removed_guesses"], ordered_json::array());
  EXPECT_EQ(planned_guesses(), 1);
  const auto second = keep(block("Tea", "17:00", "17:30"), "request-0002");   // clear of the other
  ASSERT_EQ(second["status"], "saved") << second.dump();
  // Tea replaces Call, but the guess that Call displaced does not come back. One planned guess
  // remains, the one at 14:00.
  EXPECT_EQ(second["data"]["displaced_guesses"], 0);
  EXPECT_EQ(planned_guesses(), 1);
}

// Every byte a composition writes, pinned by one digest of the tables after
// three compositions of a full day: anchors and free blocks laid from the
// calendar, guesses, open checks, a composition that accepts the draft and
// carves, one over the accepted day that moves the first, one that keeps
// the guesses and lands on one, each at its own time. The answers are in the
// digest too.
TEST(PlanCompose, TheTablesAfterCompositionsHoldExactlyTheirRows) {
  Plans t;
  const std::string day = "2025-03-02";
  // Comes before compose_today, so the entry is there when the agenda is laid. It stands from
  // 13:00 to 14:00 in Berlin.
  t.calendar_event("2025-03-02T12:00:00Z", "2025-03-02T13:00:00Z", "Dentist");
  const std::int64_t id = agenda::compose_today(t.con, t.cfg, t.clock, 8, 22, day);
  for (const auto& [start, end] : {std::pair{"2025-03-02T09:00:00Z", "2025-03-02T09:45:00Z"},
                                   std::pair{"2025-03-02T15:00:00Z", "2025-03-02T16:00:00Z"},
                                   std::pair{"2025-03-02T18:00:00Z", "2025-03-02T18:30:00Z"}})
    t.con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, flexibility, priority, atom_kind, "
               "status) VALUES (?, ?, ?, 'Maybe \u00fc', 'guess', 'flexible', 30, 'focus', 'planned')",
               {id, std::string(start), std::string(end)});
  // One follow-up in each of three states. After the compositions exactly one scheduled row may
  // stand on the agenda, which is counted below apart from the digest.
  for (const char* status : {"scheduled", "prompted", "done"})
    t.con.exec("INSERT INTO agenda_followups(agenda_id, block_id, kind, due_at, created_at, rationale, status) VALUES "
               "(?, NULL, 'evidence_check', '2025-03-02T07:05:00Z', '2025-03-01T08:00:00Z', 'earlier', ?)",
               {id, std::string(status)});
  t.con.commit();
  std::string answers;
  // The key goes into the owner's message, so each step has its own message and identity.
  // keep_guesses is added only when true, leaving the argument absent otherwise, as a model would.
  const auto run = [&](const std::vector<ordered_json>& blocks, const std::string& key, bool keep) {
    const std::string owner = "Plan tomorrow, " + key;
    ordered_json args = {{"owner_quote", owner}, {"blocks", ordered_json(blocks)}};
    if (keep) args["keep_guesses"] = true;
    const auto r = execute(t.con, t.cfg, t.clock, "plan_compose", args, key, owner, t.selection("plan_compose", "tomorrow"));
    EXPECT_EQ(r["status"], "saved") << r.dump();
    answers += util::compact_json(r) + "\n";
    // Moves the clock on after each composition. With equal stamps, a row wrongly written or
    // touched by a later step would look the same in the digest.
    t.clock.advance(util::Span{.minutes = 7, .seconds = 13});   // each stamp tells its statement
  };
  // 13:15 to 13:45 lies inside the dentist's hour, so the note has to name that entry or the
  // composition is refused. The extra blank and the tab also test how the note is collapsed.
  ordered_json noted = block("Reading", "13:15", "13:45", "inferred");
  noted["note"] = "during the  Dentist\tvisit";
  ordered_json kids = block("Park \"Nord\"", "16:00", "17:00", "estimated");
  kids["with_kids"] = true;
  run({block("Write", "09:30", "11:00"), noted, kids}, "request-0001", false);
  run({block("Swim", "10:00", "11:00", "estimated"), block("Caf\u00e9", "17:30", "18:15")}, "request-0002", false);
  run({block("Call", "19:00", "19:20")}, "request-0003", true);
  // The digest covers the answers first and then the tables, so a change in either one shows.
  std::string tables = answers;
  for (const char* sql : {"SELECT * FROM agendas ORDER BY id", "SELECT * FROM agenda_blocks ORDER BY id",
                          "SELECT * FROM agenda_followups ORDER BY id", "SELECT * FROM agenda_revisions ORDER BY id",
                          "SELECT * FROM sys_kv WHERE key LIKE 'chat_plan.%' ORDER BY key"})
    for (const auto& r : t.con.query(sql)) tables += util::compact_json(store::row_json(r)) + "\n";
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM agenda_followups WHERE agenda_id = ? AND status = 'scheduled'", {id}), 1);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM agenda_revisions WHERE agenda_id = ?", {id}), 3);
  // On a mismatch the whole text is printed, because the digest by itself does not tell which row
  // differs. The two counts above narrow down the commonest places first.
  EXPECT_EQ(util::sha256_hex(tables), "ac0a9aa57a3f6438ae5b113f952e458c236e7bc600374c34359473ab464eee6d") << tables;
}

// with_revision_text must give the text that with_revision followed by the canonical writer would
// give. The plans put "revision" in different places of the sorted order: alone, last, between
// "removed_guesses" and "rework", or first. A stale revision must be replaced and not enter its
// own digest.
TEST(PlanTools, RevisionTextIsTheCanonicalPlanWithItsRevision) {
  const std::vector<ordered_json> plans = {
      ordered_json::object(),
      {{"revision", "stale"}},
      {{"agenda_id", 3}, {"blocks", ordered_json::array({{{"title", "Caf\u00e9 \"run\""}, {"id", 1}}})}},
      {{"warnings", ordered_json::array()}, {"rework", nullptr}, {"plan_id", std::string(64, 'c')}, {"revision", "old"},
       {"removed_guesses", ordered_json::array({4})}, {"z\u00e9ta", 1.5}, {"a", {{"y", 1}, {"b", 2}}}},
      {{"zone", "Europe/Berlin"}, {"rewind", true}}};
  for (const auto& p : plans) {
    // A copy, because with_revision_text sets the revision on the plan it is given. The expected
    // value is built from the untouched original.
    ordered_json plan = p;
    const std::string text = with_revision_text(plan);
    const ordered_json expected = with_revision(p);
    EXPECT_EQ(plan, expected);
    EXPECT_EQ(text, util::json_text(expected, util::JsonForm::Canonical, util::NonAscii::Keep));
  }
}

// Walks through the refusals from the outside in: unknown tool, malformed arguments, missing
// authority, missing identity, open transaction, then consent. Each call differs from a good one
// in a single point, so its answer shows which check spoke.
TEST(PlanTools, ExecuteChecksInOrder) {
  Plans t;
  const std::string owner = "Plan my day";
  const ordered_json args = {{"owner_quote", owner}, {"blocks", ordered_json::array({block("Gym", "17:00", "18:00")})}};
  EXPECT_EQ(execute(t.con, t.cfg, t.clock, "plan_fly", args)["status"], "invalid_arguments");
  EXPECT_EQ(execute(t.con, t.cfg, t.clock, "plan_read", {{"plan_id", "short"}})["status"], "invalid_arguments");
  // The plan id and the revision have the right form, so the repeated block id is what makes the
  // arguments invalid.
  EXPECT_EQ(execute(t.con, t.cfg, t.clock, "plan_publish",
                    {{"owner_quote", owner}, {"plan_id", std::string(64, 'a')}, {"revision", std::string(64, 'b')},
                     {"block_ids", {2, 2}}})["status"],
            "invalid_arguments");
  auto keep = args;
  keep["keep_guesses"] = "yes";
  EXPECT_EQ(execute(t.con, t.cfg, t.clock, "plan_compose", keep, "request-0001", owner, t.selection("plan_compose"))["status"],
            "invalid_arguments");
  // An id of the right form that names no plan answers missing, while the short one above is an
  // invalid argument.
  EXPECT_EQ(execute(t.con, t.cfg, t.clock, "plan_read", {{"plan_id", std::string(64, 'a')}})["status"], "missing");
  EXPECT_EQ(execute(t.con, t.cfg, t.clock, "plan_compose", args, "request-0001", owner, {{"authorized_tools", ordered_json::array()}})["reason"],
            "Explicit owner intent is required");
  // The key is too short to serve as an identity. The message is shared with the next case, where
  // the quote and the owner's request differ by a full stop.
  EXPECT_EQ(execute(t.con, t.cfg, t.clock, "plan_compose", args, "short", owner, t.selection("plan_compose"))["reason"],
            "Exact owner request and request identity are required");
  EXPECT_EQ(execute(t.con, t.cfg, t.clock, "plan_compose", args, "request-0001", owner + ".", t.selection("plan_compose"))["reason"],
            "Exact owner request and request identity are required");
  t.con.begin();
  EXPECT_EQ(execute(t.con, t.cfg, t.clock, "plan_compose", args, "request-0001", owner, t.selection("plan_compose"))["reason"],
            OPEN_TRANSACTION);
  // The calls below run on the same connection, so the transaction must be closed again or they
  // too would be refused for it.
  t.con.rollback();
  auto local = t.cfg;
  // Without consent to send private text to the model, composing is denied, although the blocks
  // themselves are already given in the arguments.
  local["inference"]["private_text_consent"] = false;
  EXPECT_EQ(execute(t.con, local, t.clock, "plan_compose", args, "request-0001", owner, t.selection("plan_compose"))["status"],
            "permission_denied");
  // A dated draft is refused before any planning when it names a commitment.
  const ordered_json dated = {{"owner_quote", owner}, {"commitment_title", "Dentist"}};
  EXPECT_EQ(execute(t.con, t.cfg, t.clock, "plan_prepare", dated, "request-0001", owner, t.selection("plan_prepare", "tomorrow"))["reason"],
            "A whole-day draft reads tomorrow\xe2\x80\x99s saved commitments");
  EXPECT_EQ(execute(t.con, t.cfg, t.clock, "plan_prepare", {{"owner_quote", owner}}, "request-0001", owner,
                    t.selection("plan_prepare", "someday"))["reason"],
            "Select a valid future date");
  // None of the calls above may have left an agenda behind, whichever check refused it.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM agendas"), 0);
}

// Takes one composed day through the other tools: it reads well, turns stale when the agenda
// changes, refuses a replan, and has nothing to undo. A composition is not a replan, so neither
// plan_undo nor plan_change_read finds a change.
TEST(PlanTools, ReadStaleRevisePlanUndoMissing) {
  Plans t;
  const auto r = t.compose({block("Gym", "17:00", "18:00"), block("Dinner", "19:00", "20:00", "estimated")});
  ASSERT_EQ(r["status"], "saved") << r.dump();
  const ordered_json id = {{"plan_id", r["data"]["plan_id"]}};
  auto read = execute(t.con, t.cfg, t.clock, "plan_read", id);
  EXPECT_EQ(read["status"], "ok");
  EXPECT_EQ(read["data"]["plan_reference"], r["data"]["plan_reference"]);
  // Looked up by title, so the test does not depend on the order of the blocks. Both are stored as
  // intentions; the estimated basis is what makes Dinner a guess in the view.
  std::map<std::string, ordered_json> guesses;
  for (const auto& b : read["data"]["blocks"]) guesses[b["title"].get<std::string>()] = b["is_guess"];
  EXPECT_EQ(guesses["Gym"], false);
  EXPECT_EQ(guesses["Dinner"], true);
  // The number of saved blocks, to show below that a stale read still gives the snapshot and does
  // not mix in the new row.
  const auto listed = read["data"]["blocks"].size();
  // The agenda gains a block: the saved blocks come back as stale.
  agenda::insert_block(t.con, r["data"]["agenda_id"].get<std::int64_t>(),
                        agenda::block_of("2025-03-01T20:00:00Z", "2025-03-01T21:00:00Z", "Call", "intention", "flexible", 40,
                                         "", ""));
  t.con.commit();
  read = execute(t.con, t.cfg, t.clock, "plan_read", id);
  EXPECT_EQ(read["status"], "stale_plan");
  EXPECT_EQ(read["data"]["blocks"].size(), listed) << "the saved blocks, not the agenda's";
  // A composed today is the owner's: no replan.
  EXPECT_EQ(execute(t.con, t.cfg, t.clock, "plan_revise", ordered_json::object(), "request-0003", "replan", t.selection("plan_revise"))["reason"],
            "Today was composed in Talk. Ask me to compose it again to change it.");
  // Without authority the answer speaks of the owner's request and not of the composed day, so the
  // permission is checked first.
  EXPECT_EQ(execute(t.con, t.cfg, t.clock, "plan_revise", ordered_json::object(), "request-0003", "replan",
                    {{"authorized_tools", ordered_json::array()}})["reason"],
            "This local plan change needs your own request");
  const auto undo = execute(t.con, t.cfg, t.clock, "plan_undo", ordered_json::object(), "request-0004", "undo", t.selection("plan_undo"));
  EXPECT_EQ(undo["status"], "missing");
  EXPECT_EQ(undo["reason"], "There is no recent saved plan change to reverse");
  EXPECT_EQ(execute(t.con, t.cfg, t.clock, "plan_change_read", ordered_json::object())["status"], "missing");
}

// A block whose evidence the owner has since closed off must not appear. When that hides the whole
// plan, the read is denied; when something is left, the rest is shown with a count of what was
// held back.
TEST(PlanTools, HiddenEvidenceAndEmptyPlans) {
  Plans t;
  t.grant("browser", true, true, false);
  t.switch_everywhere("browser", true);
  t.con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES "
             "('2025-03-01', 'Europe/Berlin', 'accepted', '2025-03-01T08:00:00Z', '2025-03-01T08:00:00Z')");
  const auto agenda_id = t.con.last_insert_rowid();
  // Builds a block ending at 23:00Z on its own day: the first 11 characters of the start keep the
  // date and the T. Evidence is set by hand as raw text, so a value that is no list can be stored
  // too.
  auto add = [&](const std::string& title, const std::string& start, const std::string& evidence) {
    agenda::Block b = agenda::block_of(start, start.substr(0, 11) + "23:00:00Z", title, "suggestion", "flexible", 40, "", "");
    b.evidence_json = evidence;
    return agenda::insert_block(t.con, agenda_id, b);
  };
  add("Read", "2025-03-01T12:00:00Z", "[\"browser:visit-1\"]");
  t.con.commit();
  // A plan saved by hand, without a composition. Its blocks are taken from the table, so it
  // matches the agenda and is not stale.
  Json plan = {{"plan_id", std::string(64, 'c')}, {"agenda_id", agenda_id}, {"local_date", "2025-03-01"},
               {"timezone", "Europe/Berlin"}, {"blocks", block_records(t.con, agenda_id)}, {"created_at", "2025-03-01T08:00:00Z"}};
  // The revision has to be set last, as it is the digest of everything else in the plan.
  plan = with_revision(plan);
  store::kv_set(t.con, std::string(SNAPSHOT_PREFIX) + std::string(64, 'c'), util::canonical_json(plan));
  t.con.commit();
  const ordered_json id = {{"plan_id", std::string(64, 'c')}};
  EXPECT_EQ(execute(t.con, t.cfg, t.clock, "plan_read", id)["status"], "ok");
  t.grant("browser", false, false, false);
  // The single block cites the browser, which was closed off just now, so nothing may be shown.
  EXPECT_EQ(execute(t.con, t.cfg, t.clock, "plan_read", id)["status"], "permission_denied");
  // A block citing nothing stays; the hidden one is counted.
  add("Walk", "2025-03-01T13:00:00Z", "[]");
  add("Broken", "2025-03-01T14:00:00Z", "5");
  t.con.commit();
  // Two rows have been added to the agenda. Without fresh records the snapshot would differ from
  // it, and the read would answer stale_plan before the point of this case.
  plan["blocks"] = block_records(t.con, agenda_id);
  plan = with_revision(plan);
  store::kv_set(t.con, std::string(SNAPSHOT_PREFIX) + std::string(64, 'c'), util::canonical_json(plan));
  t.con.commit();
  const auto read = execute(t.con, t.cfg, t.clock, "plan_read", id);
  EXPECT_EQ(read["status"], "ok");
  ASSERT_EQ(read["data"]["blocks"].size(), 1u);
  EXPECT_EQ(read["data"]["blocks"][0]["title"], "Walk");
  // Read is hidden because of its source, and Broken because its evidence, the number 5, is not a
  // list. Walk cites nothing and stays. Evidence that cannot be read counts as hidden, not as
  // absent.
  EXPECT_EQ(read["data"]["evidence_left_out"], 2);
  // A plan without blocks is usable. It must not be confused with a plan whose blocks are all
  // hidden, which is denied.
  EXPECT_TRUE(_usable(_shown(t.con, Json{{"blocks", Json::array()}})));
}

// A replan that moved one block, recorded as the agenda records it.
struct Replanned : Plans {
  // Writes the rows in the order a replan would: the old block, the state before, the old block
  // marked moved, the new block, the state after, then the revision. The change stays purely
  // local, with no calendar action, which is why it can be undone.
  Replanned() {
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES "
             "('2025-03-01', 'Europe/Berlin', 'accepted', '2025-03-01T08:00:00Z', '2025-03-01T08:00:00Z')");
    agenda_id = con.last_insert_rowid();
    old_id = agenda::insert_block(con, agenda_id,
                                   agenda::block_of("2025-03-01T12:00:00Z", "2025-03-01T13:00:00Z", "Errands", "suggestion",
                                                    "flexible", 40, "", ""));
    // Has to be read before the update below, or "before" would already show the block as moved.
    const Json before = agenda::revision_blocks(con, agenda_id);
    con.exec("UPDATE agenda_blocks SET status = 'moved', revision = revision + 1 WHERE id = ?", {old_id});
    new_id = agenda::insert_block(con, agenda_id,
                                   agenda::block_of("2025-03-02T14:00:00Z", "2025-03-02T15:00:00Z", "Errands", "suggestion",
                                                    "flexible", 40, "", ""));
    // The operation names both ids, and the receipt is the third part of the reference by which
    // the turn selects this change.
    const Json changes = {{"before", before},
                          {"after", agenda::revision_blocks(con, agenda_id)},
                          {"operations", {{{"change", "moved"}, {"block_id", old_id}, {"new_block_id", new_id}}}},
                          {"agenda_status", "accepted"},
                          {"change_receipt", std::string(32, 'e')}};
    con.exec("INSERT INTO agenda_revisions(agenda_id, created_at, trigger, rationale, changes) VALUES (?, ?, ?, ?, ?)",
             {agenda_id, "2025-03-01T09:00:00Z", "owner revised plan in Talk", "Moved errands.", util::compact_json(changes)});
    revision_id = con.last_insert_rowid();
    con.commit();
  }
  // The exact reference a turn carries to select this change: agenda, revision and receipt
  // together. The receipt must be the one stored in the revision.
  ordered_json change() { return {{"agenda_id", agenda_id}, {"revision_id", revision_id}, {"change_receipt", std::string(32, 'e')}}; }
  // The ids are zero until the constructor's body fills them. Initialisers run before the body, so
  // they do not overwrite what it sets, though they are written after it.
  std::int64_t agenda_id = 0, old_id = 0, new_id = 0, revision_id = 0;
};

// The saved times are 12:00Z on 1 March and 14:00Z on 2 March. Shown in Berlin time, the old place
// reads 13:00, while the new one carries its date, "02 Mar 15:00", as it lies outside the agenda's
// own day.
TEST(PlanRevisions, ChangeViewShowsOneMovedBlock) {
  Replanned t;
  const auto view = change_display(t.con, t.revision_id, &t.cfg, &t.clock, false);
  ASSERT_TRUE(view);
  ASSERT_EQ((*view)["changed"].size(), 1u);
  EXPECT_EQ((*view)["changed"][0],
            (ordered_json{{"title", "Errands"}, {"before_start", "13:00"}, {"before_end", "14:00"},
                          {"after_start", "02 Mar 15:00"}, {"after_end", "02 Mar 16:00"}}));
  EXPECT_EQ((*view)["can_undo"], true);
  EXPECT_EQ((*view)["undo_reference"], t.change());
  EXPECT_EQ((*view)["why"], "Moved errands.");
  // The aliased form is the one for the model: the real title and the undo reference must not
  // reach it. plan_change_read gives this same form, as the last lines of the test show.
  const auto aliased = change_display(t.con, t.revision_id, &t.cfg, &t.clock, true);
  EXPECT_EQ((*aliased)["changed"][0]["title"], "Local plan item");
  EXPECT_FALSE(aliased->contains("undo_reference"));
  // With a plan calendar configured the same change can no longer be undone, because the plan does
  // not stay local there. The configuration is copied so that the other checks keep the plain one.
  auto with_plan_calendar = t.cfg;
  with_plan_calendar["calendars"]["kavio_calendar"] = "Plan";
  EXPECT_EQ((*change_display(t.con, t.revision_id, &with_plan_calendar, &t.clock))["can_undo"], false);
  EXPECT_FALSE(change_display(t.con, t.revision_id + 99));
  const auto read = execute(t.con, t.cfg, t.clock, "plan_change_read", ordered_json::object(), nullptr, "",
                            {{"plan_change", t.change()}});
  EXPECT_EQ(read["status"], "ok");
  EXPECT_EQ(read["data"], *aliased);
}

// The second undo carries the same request key and so is the same step. It must answer with the
// first record and leave the agenda alone, and recover_receipt must find that record too.
TEST(PlanRevisions, UndoTwiceAnswersTheSameRecordAndRestoresOnce) {
  Replanned t;
  ordered_json sel = t.selection("plan_undo");
  sel["plan_change"] = t.change();
  const auto first = execute(t.con, t.cfg, t.clock, "plan_undo", ordered_json::object(), "request-0005", "undo that", sel);
  ASSERT_EQ(first["status"], "undone") << first.dump();
  EXPECT_EQ(first["data"]["undone_revision_id"], t.revision_id);
  EXPECT_EQ(t.con.scalar_text("SELECT status FROM agenda_blocks WHERE id = ?", {t.old_id}), "planned");
  // Undo deletes the row that the replan added and returns the old one to planned. It does not
  // leave the new block behind as moved.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM agenda_blocks WHERE id = ?", {t.new_id}), 0);
  // The state after the first undo. The repeat must leave it untouched, down to the revisions of
  // the blocks.
  const auto blocks = agenda::revision_blocks(t.con, t.agenda_id);
  const auto second = execute(t.con, t.cfg, t.clock, "plan_undo", ordered_json::object(), "request-0005", "undo that", sel);
  EXPECT_EQ(second, first);
  EXPECT_EQ(agenda::revision_blocks(t.con, t.agenda_id), blocks);
  EXPECT_EQ((*change_display(t.con, t.revision_id, &t.cfg, &t.clock))["can_undo"], false);
  // The interrupted step recovers the same record.
  const auto recovered = recover_receipt(t.con, t.cfg, t.clock, "plan_undo", "request-0005", "undo that", sel);
  ASSERT_TRUE(recovered);
  EXPECT_EQ((*recovered)["data"], first["data"]);
}

// Undo would overwrite what the owner has done since. It therefore compares the agenda with the
// saved state after the replan, and a changed title is enough to refuse.
TEST(PlanRevisions, UndoRefusedAfterTheOwnerEdited) {
  Replanned t;
  t.con.exec("UPDATE agenda_blocks SET title = 'Shopping' WHERE id = ?", {t.new_id});
  t.con.commit();
  ordered_json sel = t.selection("plan_undo");
  sel["plan_change"] = t.change();
  const auto r = execute(t.con, t.cfg, t.clock, "plan_undo", ordered_json::object(), "request-0006", "undo", sel);
  EXPECT_EQ(r["status"], "rejected");
  EXPECT_EQ(r["reason"], "the agenda has changed since the saved replan");
}

// Publishing reserves a block under a marker before it proposes the action. A marker without an
// action means an earlier attempt stopped part way, and its outcome is unknown, so the block is
// reported as uncertain and not tried again. One such block turns the whole result to partial.
TEST(PlanPublish, ReservationsMarkersAndRepeats) {
  Plans t;
  const std::string owner = "Plan tomorrow and put it in my calendar";
  const auto r = t.compose({block("Gym", "07:00", "08:00"), block("Report", "09:00", "11:00"), block("Walk", "12:00", "13:00")},
                           "tomorrow", "request-0001", owner);
  ASSERT_EQ(r["status"], "saved") << r.dump();
  const ordered_json ref = r["data"]["plan_reference"];
  const ordered_json args = {{"owner_quote", owner}, {"plan_id", ref["plan_id"]}, {"revision", ref["revision"]}};
  // At first the selection lacks the plan reference. The arguments name the right plan and
  // revision, but they come from the model and do not suffice.
  ordered_json sel = t.selection("plan_publish", "tomorrow");
  EXPECT_EQ(execute(t.con, t.cfg, t.clock, "plan_publish", args, "request-0002", owner, sel)["reason"],
            "Select the exact saved plan revision before publishing");
  sel["plan_reference"] = ref;
  // The third block was reserved by an attempt that left no action.
  const auto plan = *saved_plan(t.con, ref["plan_id"].get<std::string>());
  ordered_json third;
  for (const auto& b : plan["blocks"])
    if (b["title"] == "Walk") third = b;
  // The marker is made of the destination and the block's start, end and title, so it follows the
  // entry itself and not the block's id. The order of the four parts matters, as they are hashed
  // as one array.
  const std::string marker =
      BLOCK_MARKER + digest(ordered_json::array({plan["destination_revision"], third["start_at"], third["end_at"], third["title"]}));
  store::kv_set(t.con, EFFECT_PREFIX + marker, "2025-03-01T08:59:00Z");
  t.con.commit();
  const auto first = execute(t.con, t.cfg, t.clock, "plan_publish", args, "request-0002", owner, sel);
  ASSERT_TRUE(first["data"].is_object()) << first.dump();
  EXPECT_EQ(first["status"], "partial");
  const auto& receipts = first["data"]["receipts"];
  ASSERT_EQ(receipts.size(), 3u);
  EXPECT_EQ(receipts[2]["status"], "uncertain");
  EXPECT_EQ(receipts[2]["reason"], "A previous attempt has no canonical result yet; it was not repeated");
  // Three blocks were selected, but the reserved one gets no row in the outbox.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM action_outbox WHERE action_type = 'calendar.create' AND proposed_by = 'user' "
                    "AND reason_codes = '[\"chat_plan_owner_request\"]'"),
            2);
  const auto refs = ordered_json::parse(*t.con.scalar_text("SELECT source_refs FROM action_outbox ORDER BY id LIMIT 1"));
  ASSERT_TRUE(refs.is_array());
  // The action carries its marker as the first source reference: the prefix followed by 64
  // characters of digest. This ties the action to the block it came from.
  EXPECT_EQ(refs[0].get<std::string>().rfind(BLOCK_MARKER, 0), 0u);
  EXPECT_EQ(refs[0].get<std::string>().size(), std::string(BLOCK_MARKER).size() + 64);
  // Again: no new row, the same action ids.
  const auto again = execute(t.con, t.cfg, t.clock, "plan_publish", args, "request-0002", owner, sel);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM action_outbox"), 2);
  // The repeat finds the earlier actions and answers with their ids instead of proposing new ones.
  EXPECT_EQ(again["data"]["receipts"][0]["action_id"], receipts[0]["action_id"]);
  EXPECT_EQ(again["data"]["receipts"][1]["action_id"], receipts[1]["action_id"]);
}

// The owner asked what a day would look like, not for a calendar entry. Publishing is authorized
// here but is not among the owner's intents, so the action is stored as proposed and waits for his
// confirmation.
TEST(PlanPublish, WithoutThePublishIntentItWaitsForHisTap) {
  Plans t;
  const std::string owner = "What would tomorrow look like with gym at 7?";
  const auto r = t.compose({block("Gym", "07:00", "08:00")}, "tomorrow", "request-0001", owner);
  ASSERT_EQ(r["status"], "saved");
  const ordered_json ref = r["data"]["plan_reference"];
  ordered_json sel = {{"authorized_tools", {"plan_publish"}}, {"owner_intents", {"plan_compose"}}, {"plan_reference", ref}};
  const auto p = execute(t.con, t.cfg, t.clock, "plan_publish",
                         {{"owner_quote", owner}, {"plan_id", ref["plan_id"]}, {"revision", ref["revision"]}}, "request-0002",
                         owner, sel);
  ASSERT_TRUE(p["data"].is_object()) << p.dump();
  EXPECT_EQ(t.con.scalar_text("SELECT disposition FROM action_outbox"), "conversation_confirm");
  EXPECT_EQ(t.con.scalar_text("SELECT status FROM action_outbox"), "proposed");
  // A proposal is not an effect: the result must not claim that anything reached the calendar.
  EXPECT_EQ(p["data"]["external_action_executed"], false);
  // A changed destination refuses before any effect.
  auto moved = t.cfg;
  // The plan keeps the destination it was made for. With another provider in the configuration,
  // the saved plan would land in a calendar the owner did not have in view, so it is refused even
  // though the plan and its revision are right.
  moved["calendars"]["write_provider"] = "google";
  EXPECT_EQ(execute(t.con, moved, t.clock, "plan_publish",
                    {{"owner_quote", owner}, {"plan_id", ref["plan_id"]}, {"revision", ref["revision"]}}, "request-0003", owner,
                    sel)["reason"],
            "Calendar destination or timezone changed since preparing the plan");
}

}  // namespace
}  // namespace kavio::chat::plan_tools

namespace kavio::chat::plan_tools {
namespace {

namespace ce = actions::executors::calendar;

// The CalDAV room's client behind the executor's client seam.
class DavAdapter final : public ce::CaldavClient {
 public:
  // Opens its own client from the login it is handed. The factory set in the test below makes a
  // new adapter for each login.
  explicit DavAdapter(const ce::CaldavLogin& l)
      : c_(calendar::caldav::ClientOptions{l.url, l.username, l.password, l.ca_file, 30.0}) {}
  // Translates the client's calendars into the executor's type, keeping address and display name.
  // The address is what the later calls pass back in.
  std::vector<ce::CaldavCalendar> calendars() override {
    std::vector<ce::CaldavCalendar> out;
    for (const auto& c : c_.calendars()) out.push_back({c.url, c.display_name});
    return out;
  }
  // Hands on the window as it is and returns each resource with its address and its raw calendar
  // text. The third member is left empty.
  std::vector<ce::CaldavResource> search(const ce::CaldavCalendar& cal, util::Instant s, util::Instant e) override {
    std::vector<ce::CaldavResource> out;
    for (auto& r : c_.resources({cal.url, cal.display_name}, s, e)) out.push_back({r.href, r.data, {}});
    return out;
  }
  // The executor chooses both the address and the uid; the adapter passes them through unchanged.
  void save(const ce::CaldavCalendar& cal, const std::string& href, const std::string& uid, const std::string& ics) override {
    c_.put({cal.url, cal.display_name}, href, uid, ics);
  }
  void remove(const std::string& href) override { c_.remove(href); }

 private:
  calendar::caldav::CaldavClient c_;
};

// A composed day of three blocks put on a CalDAV calendar without a plan
// calendar; the third block was reserved by an attempt that left no action.
TEST(PlanPublish, DirectRoadLandsInRadicaleOnce) {
  Plans t;
  // A real CalDAV server for this test. It lives until the end of the test, longer than the calls
  // that reach it.
  kavio::testing::peers::Radicale radicale;
  ASSERT_LT(calendar::testing::make_calendar(radicale, "home", "Home"), 300);
  // This setting is global to the process, and so is the server command below. Both are reset at
  // the end, so that later tests do not inherit them.
  ce::set_default_client_factory([](const ce::CaldavLogin& l) { return std::make_unique<DavAdapter>(l); });
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_TRUE(build);
  actions::executors::native_mcp::set_server_command(std::string(build) + "/core/kavio-core");
  // The password is named by its environment variable and not written here. No plan calendar is
  // set, which is what sends each block down the direct road as an action of its own.
  t.cfg["calendars"] = {{"caldav_url", radicale.base_url() + "/"},
                        {"username", radicale.login().user},
                        {"ca_file", radicale.ca_file().string()},
                        {"app_password_env", "QUENDO_CALDAV_PLAN_TEST_PW"},
                        {"custody_calendar", "Home"}};
  {
    // The same settings go into a file that QUENDO_CONFIG will name. JSON strings are valid YAML,
    // so dump() gives values with the right quoting. The enclosing braces close the file before
    // anything reads it.
    std::ofstream file(t.dir.path() / "config.yaml");
    file << "timezone: Europe/Berlin\ncalendars:\n";
    for (const auto& [key, value] : t.cfg["calendars"].items()) file << "  " << key << ": " << value.dump() << "\n";
  }
  const kavio::util::testing::ScopedEnv env({{"QUENDO_CONFIG", (t.dir.path() / "config.yaml").string()},
                                       {"QUENDO_CALDAV_PLAN_TEST_PW", radicale.login().password}});
  const std::string owner = "Plan tomorrow and put it on my calendar";
  const auto r = t.compose({block("Gym", "07:00", "08:00"), block("Report", "09:00", "11:00"), block("Walk", "12:00", "13:00")},
                           "tomorrow", "request-0001", owner);
  ASSERT_EQ(r["status"], "saved") << r.dump();
  const ordered_json ref = r["data"]["plan_reference"];
  const auto plan = *saved_plan(t.con, ref["plan_id"].get<std::string>());
  // Reserves the walk as an attempt that never left an action, so this test also shows that an
  // uncertain block stays off the real calendar.
  for (const auto& b : plan["blocks"])
    if (b["title"] == "Walk")
      store::kv_set(t.con, EFFECT_PREFIX + std::string(BLOCK_MARKER) +
                               digest(ordered_json::array({plan["destination_revision"], b["start_at"], b["end_at"], b["title"]})),
                    "2025-03-01T08:59:00Z");
  t.con.commit();
  ordered_json sel = t.selection("plan_publish", "tomorrow");
  sel["plan_reference"] = ref;
  const ordered_json args = {{"owner_quote", owner}, {"plan_id", ref["plan_id"]}, {"revision", ref["revision"]}};
  const auto first = execute(t.con, t.cfg, t.clock, "plan_publish", args, "request-0002", owner, sel);
  ASSERT_TRUE(first["data"].is_object()) << first.dump();
  EXPECT_EQ(first["status"], "partial");
  const auto& receipts = first["data"]["receipts"];
  ASSERT_EQ(receipts.size(), 3u);
  // With publishing among the owner's intents, the two free blocks are carried out at once and do
  // not wait as proposals.
  EXPECT_EQ(receipts[0]["status"], "executed") << receipts[0].dump();
  EXPECT_EQ(receipts[1]["status"], "executed") << receipts[1].dump();
  EXPECT_EQ(receipts[2]["status"], "uncertain");
  EXPECT_EQ(first["data"]["external_action_executed"], true);
  // The reserved walk does not count: only the two executed blocks are calendar entries.
  EXPECT_EQ(first["data"]["calendar_entries"], 2);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM action_outbox WHERE action_type = 'calendar.create' AND status = 'executed' "
                    "AND proposed_by = 'user' AND reason_codes = '[\"chat_plan_owner_request\"]'"),
            2);
  // Asks the server itself, since receipts alone would not prove what it holds.
  const auto held = calendar::testing::dav(
      radicale, "REPORT", "/" + radicale.login().user + "/home/",
      R"(<?xml version="1.0" encoding="utf-8"?><c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><c:calendar-data/></d:prop><c:filter><c:comp-filter name="VCALENDAR"/></c:filter></c:calendar-query>)");
  EXPECT_NE(held.body.find("SUMMARY:Gym"), std::string::npos) << held.body;
  EXPECT_NE(held.body.find("SUMMARY:Report"), std::string::npos) << held.body;
  // The uncertain block must be absent here. Finding it would mean that the reservation had been
  // ignored.
  EXPECT_EQ(held.body.find("SUMMARY:Walk"), std::string::npos) << held.body;
  // The same call again adds no row and answers the same actions.
  const auto again = execute(t.con, t.cfg, t.clock, "plan_publish", args, "request-0002", owner, sel);
  // A repeat that went wrong would show as a third row, or as new action ids in the receipts
  // below.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM action_outbox"), 2);
  EXPECT_EQ(again["data"]["receipts"][0]["action_id"], receipts[0]["action_id"]);
  EXPECT_EQ(again["data"]["receipts"][1]["action_id"], receipts[1]["action_id"]);
  // Puts the global settings back. An ASSERT that fails earlier leaves the function at once and
  // skips these two lines.
  ce::set_default_client_factory({});
  actions::executors::native_mcp::set_server_command("");
}

}  // namespace
}  // namespace kavio::chat::plan_tools

namespace kavio::chat::plan_tools {
namespace {

// These refusals must be cheap and come first: preparing a day may call the planner, and an agenda
// must not be left behind for a request that could not succeed. The last count proves that none
// was made.
TEST(PlanPrepare, CommitmentAndIdentityRefusalsComeBeforeAnyPlanning) {
  Plans t;
  const std::string owner = "I'll keep the dentist, rework my day";
  // Adds the case's members to an owner quote, so each case states just what is different about
  // it.
  auto prepare = [&](const ordered_json& extra, const std::string& key = "request-0001") {
    ordered_json args = {{"owner_quote", owner}};
    for (const auto& [k, v] : extra.items()) args[k] = v;
    return execute(t.con, t.cfg, t.clock, "plan_prepare", args, key, owner, t.selection("plan_prepare"));
  };
  // 08:55Z is 09:55 in Berlin. The entry began five minutes ago and is still running, so it is not
  // "later today", and neither is tomorrow's.
  const auto started = t.calendar_event("2025-03-01T08:55:00Z", "2025-03-01T10:00:00Z", "Dentist");
  const auto tomorrow = t.calendar_event("2025-03-02T08:00:00Z", "2025-03-02T09:00:00Z", "Dentist");
  EXPECT_EQ(prepare({{"commitment_event_id", started}})["reason"], "That entry is not later today");
  EXPECT_EQ(prepare({{"commitment_event_id", tomorrow}})["reason"], "That entry is not later today");
  // An id that names no entry gets its own reason, apart from an entry that exists but lies at the
  // wrong time.
  EXPECT_EQ(prepare({{"commitment_event_id", 9999}})["reason"], "That entry is not held");
  // An all-day entry has a start in the table, later today even, but no real time of day that the
  // plan could be built around.
  t.con.exec("INSERT INTO events(ts, ts_end, source, type, payload) VALUES ('2025-03-01T15:00:00Z', NULL, 'calendar', "
             "'appointment', '{\"summary\": \"Fair\", \"all_day\": true}')");
  const auto all_day = t.con.last_insert_rowid();
  t.con.commit();
  EXPECT_EQ(prepare({{"commitment_event_id", all_day}})["reason"], "That entry has no time of day");
  // A saved plan under this step's identity for another message is refused.
  const std::string id = plan_id_for("owner_plan", "request-0002");
  // Plants a plan under the id that this request key leads to, made for another message. The id
  // alone must not be enough to get that plan back: the hash of the owner's request is compared as
  // well.
  store::kv_set(t.con, SNAPSHOT_PREFIX + id,
                util::canonical_json(with_revision({{"plan_id", id}, {"agenda_id", 1}, {"blocks", ordered_json::array()},
                                                    {"owner_request_hash", owner_request_hash("another message")}})));
  t.con.commit();
  EXPECT_EQ(prepare(ordered_json::object(), "request-0002")["reason"], "Request identity belongs to a different plan request");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM agendas"), 0) << "nothing was planned";
}

// Half past midnight in Berlin is still the evening before in UTC. "today" must give 2 March;
// taken from the UTC date it would give 1 March, and the owner's plans would land a day early.
TEST(PlanPrepare, PlanDateFollowsTheConfiguredZone) {
  Plans t;
  t.clock = util::FixedClock{testing::at("2025-03-01T23:30:00Z")};   // 00:30 on 2 March in Berlin
  EXPECT_EQ(_plan_date(t.cfg, t.clock, "today"), "2025-03-02");
  EXPECT_EQ(_plan_date(t.cfg, t.clock, "tomorrow"), "2025-03-03");
  EXPECT_EQ(_plan_date(t.cfg, t.clock, "2025-04-01"), "2025-04-01");
  // The text has the form of a date, but February has no 30th. A check of the form alone would
  // accept it.
  EXPECT_THROW(_plan_date(t.cfg, t.clock, "2025-02-30"), util::ValueError);
  EXPECT_THROW(_plan_date(t.cfg, t.clock, "next week"), util::ValueError);
}

}  // namespace
}  // namespace kavio::chat::plan_tools

namespace kavio::chat::plan_tools {
namespace {

// Runs three blocks with different fates through the direct road: one already under way, one free,
// and one that a new appointment has overtaken. The appointment does not make the plan stale, as
// it changes the calendar and not the agenda, so the conflict is found when publishing.
TEST(PlanPublish, StatusesOfTheDirectRoad) {
  Plans t;
  const std::string owner = "Plan the rest of today";
  // Started began at 09:30 and it is now 10:00. It may be composed because it ends later; a block
  // that is over would be refused.
  const auto r = t.compose({block("Started", "09:30", "10:30"), block("Errands", "11:00", "12:00"),
                            block("Piano", "13:00", "14:00")},
                           "today", "request-0001", owner);
  ASSERT_EQ(r["status"], "saved") << r.dump();
  std::map<std::string, std::int64_t> ids;
  for (const auto& b : r["data"]["blocks"]) ids[b["title"].get<std::string>()] = b["id"].get<std::int64_t>();
  t.calendar_event("2025-03-01T12:30:00Z", "2025-03-01T13:30:00Z", "Call with the bank");   // 13:30-14:30, after composing
  const ordered_json ref = r["data"]["plan_reference"];
  // owner_intents is left out, so actions stay proposed and the statuses can be checked without
  // any calendar server.
  ordered_json sel = {{"authorized_tools", {"plan_publish"}}, {"plan_reference", ref}};
  // Sends block_ids only when given. Leaving them out means the blocks still to come; naming them
  // asks for exactly those.
  auto publish = [&](const ordered_json& block_ids) {
    ordered_json args = {{"owner_quote", owner}, {"plan_id", ref["plan_id"]}, {"revision", ref["revision"]}};
    if (!block_ids.is_null()) args["block_ids"] = block_ids;
    return execute(t.con, t.cfg, t.clock, "plan_publish", args, "request-0002", owner, sel);
  };
  auto statuses = [](const ordered_json& result) {
    std::vector<std::string> out;
    for (const auto& rc : result["data"]["receipts"]) out.push_back(rc["status"].get<std::string>());
    return out;
  };
  // Without block ids the started block is left out.
  auto p = publish(nullptr);
  EXPECT_EQ(p["status"], "partial");
  // The two receipts come in order of time: Errands is free, while Piano, 13:00 to 14:00, meets
  // the call from 13:30 to 14:30.
  EXPECT_EQ(statuses(p), (std::vector<std::string>{"proposed", "calendar_conflict"}));
  EXPECT_EQ(p["data"]["plan_calendar"]["state"], "unconfigured");
  EXPECT_EQ(p["data"]["plan_calendar"]["how_to_pick"],
            "To put the whole plan on a calendar, pick one in Settings under Where the plan goes.");
  // A proposal and a conflict both put nothing on the calendar, so the number of entries is 0.
  EXPECT_EQ(p["data"]["calendar_entries"], 0);
  // Picked by id it answers elapsed; the proposed block is found again.
  p = publish({ids["Started"], ids["Errands"]});
  // A block named by id is answered even though it has started, with a status that says why
  // nothing happened. In the call before, it was left out without a word.
  EXPECT_EQ(statuses(p), (std::vector<std::string>{"elapsed", "proposed"}));
  // Errands was proposed in the first call and found again in the second, so there is still a
  // single row.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM action_outbox"), 1);
  EXPECT_EQ(publish({99999})["reason"], "Selected blocks are not publishable members of this plan");
  // A revoked calendar permission refuses before any effect.
  t.grant("calendar", false, false, false);
  EXPECT_EQ(publish(nullptr)["status"], "permission_denied");
}

// The fair begins on Thursday, two days before the block it covers. A search for entries that
// start on the plan's day would miss it. It ends at 14:30 in Berlin: Piano, 13:00 to 14:00, lies
// under it, and Errands at 16:00 does not.
TEST(PlanPublish, AnEntryThatBeganDaysBeforeStillConflicts) {
  Plans t;
  const std::string owner = "Plan the rest of today";
  const auto r = t.compose({block("Piano", "13:00", "14:00"), block("Errands", "16:00", "17:00")}, "today",
                           "request-0001", owner);
  ASSERT_EQ(r["status"], "saved") << r.dump();
  // From Thursday morning to Saturday 14:30 in Berlin: over the piano, before the errands.
  t.calendar_event("2025-02-27T07:00:00Z", "2025-03-01T13:30:00Z", "Trade fair");
  const ordered_json ref = r["data"]["plan_reference"];
  const ordered_json args = {{"owner_quote", owner}, {"plan_id", ref["plan_id"]}, {"revision", ref["revision"]}};
  const ordered_json p = execute(t.con, t.cfg, t.clock, "plan_publish", args, "request-0002", owner,
                                 {{"authorized_tools", {"plan_publish"}}, {"plan_reference", ref}});
  // The receipts name blocks by id, so they are joined with the composed blocks to compare by
  // title.
  std::map<std::string, std::string> got;
  for (const auto& rc : p["data"]["receipts"])
    for (const auto& b : r["data"]["blocks"])
      if (b["id"] == rc["block_id"]) got[b["title"].get<std::string>()] = rc["status"].get<std::string>();
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"Errands", "proposed"}, {"Piano", "calendar_conflict"}})) << p.dump();
}

// The day's one block has already begun and was not asked for by id, so nothing remains.
// all_blocks_executed must then be false: an empty list of work is not the same as work that was
// done.
TEST(PlanPublish, NothingLeftToPublish) {
  Plans t;
  const std::string owner = "Plan now";
  const auto r = t.compose({block("Started", "09:30", "10:30")}, "today", "request-0001", owner);
  ASSERT_EQ(r["status"], "saved") << r.dump();
  const ordered_json ref = r["data"]["plan_reference"];
  const auto p = execute(t.con, t.cfg, t.clock, "plan_publish",
                         {{"owner_quote", owner}, {"plan_id", ref["plan_id"]}, {"revision", ref["revision"]}}, "request-0002",
                         owner, {{"authorized_tools", {"plan_publish"}}, {"plan_reference", ref}});
  EXPECT_EQ(p["status"], "nothing_to_publish");
  EXPECT_EQ(p["data"]["all_blocks_executed"], false);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM action_outbox"), 0);
}

}  // namespace
}  // namespace kavio::chat::plan_tools

namespace kavio::chat::plan_tools {
namespace {

// The harness's plan call runs the same tools on a profile, and reads one
// revision's change view.
TEST(PlanHarness, PlanCallAndChangeView) {
  Replanned t;
  const auto config = (t.dir.path() / "config.yaml").string();
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before the harness reads it.
  std::ofstream(config) << "timezone: Europe/Berlin\ninference:\n  mode: claude_subscription\n  private_text_consent: true\n";
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  const std::string program = std::string(build ? build : ".") + "/core/chat/kavio-harness";
  // Starts the harness as a separate process, with the request on its standard input and one JSON
  // value on its output. The expected exit code is a parameter because the last case is meant to
  // fail.
  auto call = [&](const ordered_json& req, int exit_code = 0) {
    util::ProcessOptions o;
    auto env = util::current_environment();
    // The process opens the same database file. The fixture has committed its rows, so they are
    // visible from there.
    env["QUENDO_DB"] = t.path;
    env["QUENDO_CONFIG"] = config;
    // A home inside the test's directory keeps the process away from the settings of whoever runs
    // the test.
    env["HOME"] = t.dir.str();
    o.env = env;
    o.stdin_mode = util::StdinMode::Text;
    o.stdin_text = req.dump();
    o.timeout = std::chrono::seconds(60);
    const auto r = util::run_process({program, "plan"}, o);
    EXPECT_EQ(r.exit_code, exit_code) << r.error_output;
    // Parsing does not throw here: output that is no JSON becomes a discarded value, so the check
    // of the exit code and its error text are what gets reported.
    return ordered_json::parse(r.output, nullptr, false);
  };
  EXPECT_EQ(call({{"name", "plan_read"}, {"arguments", {{"plan_id", std::string(64, 'f')}}}})["status"], "missing");
  const auto view = call({{"revision_id", t.revision_id}});
  EXPECT_EQ(view["changed_count"], 1);
  EXPECT_EQ(view["changed"][0]["title"], "Errands");
  EXPECT_TRUE(view.contains("undo_reference"));
  const auto aliased = call({{"revision_id", t.revision_id}, {"aliased", true}});
  EXPECT_EQ(aliased["changed"][0]["title"], "Local plan item");
  EXPECT_FALSE(aliased.contains("undo_reference"));
  // A revision that does not exist prints null and exits with 0; it is an answer and not an error.
  EXPECT_TRUE(call({{"revision_id", t.revision_id + 50}}).is_null());
  // The request carries key, owner's words and selection in its own members, apart from the
  // arguments, just as execute takes them.
  const auto undone = call({{"name", "plan_undo"},
                            {"arguments", ordered_json::object()},
                            {"request_key", "request-0009"},
                            {"owner_request", "undo that"},
                            {"selection", {{"authorized_tools", {"plan_undo"}}, {"plan_change", t.change()}}}});
  EXPECT_EQ(undone["status"], "undone") << undone.dump();
  // A revision id that is no number is a malformed request, which ends with exit code 2 and not
  // with a tool result.
  call({{"revision_id", "seven"}}, 2);
}

}  // namespace
}  // namespace kavio::chat::plan_tools

namespace kavio::chat::plan_tools {
namespace {

// Today's plan around what he said he will keep, with no model reachable:
// the commitment is held on the agenda whatever the planner answers.
TEST(PlanPrepare, TodayHoldsTheStatedCommitment) {
  Plans t;
  // The arguments name the commitment only by its title. The hour and the length come from this
  // sentence: 15:00 for an hour in Berlin is stored as 14:00Z to 15:00Z.
  const std::string owner = "I'll go to the gym today at 15:00 for an hour, rework my day";
  const ordered_json args = {{"owner_quote", owner}, {"commitment_title", "Gym"}};
  const auto r = execute(t.con, t.cfg, t.clock, "plan_prepare", args, "request-0001", owner, t.selection("plan_prepare"));
  // Both outcomes are allowed, as they depend on whether the planner can answer without a model.
  // The commitment must be on the agenda in either case, which is checked before the two branches
  // part.
  ASSERT_TRUE(r["status"] == "ok" || r["status"] == "failed") << r.dump();
  // Notes in the test report which branch ran, since a pass alone does not tell.
  RecordProperty("plan_status", r["status"].get<std::string>());
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM agenda_blocks WHERE title = 'Gym' AND start_at = '2025-03-01T14:00:00Z' "
                    "AND end_at = '2025-03-01T15:00:00Z' AND status = 'planned'"),
            1)
      << r.dump();
  if (r["status"] == "ok") {
    EXPECT_EQ(r["data"]["rework"]["commitment"]["source_ref"].get<std::string>().rfind("owner:", 0), 0u);
    // The same step again answers the saved plan and plans nothing.
    const auto again = execute(t.con, t.cfg, t.clock, "plan_prepare", args, "request-0001", owner, t.selection("plan_prepare"));
    EXPECT_EQ(again["data"]["plan_reference"], r["data"]["plan_reference"]);
  } else {
    // A planner that fails leaves no snapshot, so a repeat of the step is not answered with a
    // half-made plan. The held commitment stays.
    EXPECT_EQ(r["reason"], "The planner could not complete this request");
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM sys_kv WHERE key LIKE 'chat_plan.snapshot:%'"), 0);
  }
}


// A dated whole-day plan carries the review of the draft's standing work
// while that review still holds, and a review that moved work makes the day
// planned; an edit of the draft makes it unreviewed again.
TEST(PlanPrepare, DatedPlanCarriesTheStandingWorkReview) {
  Plans t;
  kavio::testing::peers::FakeModelServer engine;
  // Keeps the test away from the machine's real key store by answering that no key is held. The
  // lookup is global and is reset at the end.
  llm::api_keys::set_keychain_lookup([](const std::string&) { return std::optional<std::string>(); });
  t.cfg["local_model"] = {{"provider", "ollama"}, {"name", "fake-local"}, {"base_url", engine.base_url()}};
  t.cfg["caretaker"] = {{"enabled", false}};
  // These functions stand in for the chat side, which the agenda calls for evidence: the
  // references come from the block itself, all of them are allowed, and no thread can be found.
  agenda::whole_day_review::Seams seams;
  seams.block_refs = [](const ordered_json& b) -> std::optional<std::vector<std::string>> {
    std::vector<std::string> refs;
    if (b.contains("evidence_json") && b["evidence_json"].is_string())
      for (const auto& r : ordered_json::parse(b["evidence_json"].get<std::string>())) refs.push_back(r);
    return refs;
  };
  seams.planner_refs_allowed = [](store::Db&, const std::vector<std::string>&, const util::Clock&) { return true; };
  seams.thread_detail = [](store::Db&, const ordered_json&, const util::Clock&, std::int64_t) -> ordered_json {
    throw std::runtime_error("Thread not found");
  };
  agenda::whole_day_review::set_seams(seams);
  // The draft is made by hand: one free block from 08:00 to 10:00 in Berlin and one piece of work
  // from 14:00 to 15:00. That gives the model one item and one slot to choose from.
  t.con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES "
             "('2025-03-02', 'Europe/Berlin', 'draft', '2025-03-01T08:00:00Z', '2025-03-01T08:00:00Z')");
  const auto agenda_id = t.con.last_insert_rowid();
  t.con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, flexibility, priority, reason) "
             "VALUES (?, '2025-03-02T07:00:00Z', '2025-03-02T09:00:00Z', ?, 'free', 'flexible', 40, ?)",
             {agenda_id, std::string(agenda::FREE_TITLE), std::string(agenda::FREE_REASON)});
  t.con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, flexibility, priority, reason, "
             "evidence_json) VALUES (?, '2025-03-02T13:00:00Z', '2025-03-02T14:00:00Z', 'Write the report', "
             "'suggestion', 'flexible', 40, 'Due soon.', '[\"goal:1\"]')",
             {agenda_id});
  const auto work = t.con.last_insert_rowid();
  t.con.commit();

  // Before the model has looked at the day there is no receipt, and the status says nothing of
  // one.
  EXPECT_EQ(dated_status(t.con, t.cfg, t.clock, agenda_id, "draft").existing_work_review, nullptr);
  engine.script("/api/chat", ordered_json::array({{{"json",
                                                    {{"model", "fake-local"},
                                                     {"message", {{"role", "assistant"},
                                                                  {"content", R"({"moves": [{"item": 1, "slot": 1}], "swaps": []})"}}},
                                                     {"done", true}}}}}));
  // The scripted answer moves item 1 into slot 1. The fake server makes the run repeatable, with
  // the answer fixed in advance.
  ASSERT_TRUE(agenda::whole_day_review::run(t.con, t.cfg, t.clock, agenda_id));
  const auto draft = dated_status(t.con, t.cfg, t.clock, agenda_id, "draft");
  EXPECT_EQ(draft.planning_status, "planned");
  EXPECT_EQ(draft.existing_work_review, (ordered_json{{"status", "adjusted"}, {"moved_blocks", 1}}));
  // The status passed in decides first: an accepted agenda reports accepted, whatever the receipt
  // says.
  EXPECT_EQ(dated_status(t.con, t.cfg, t.clock, agenda_id, "accepted").planning_status, "accepted");

  t.con.exec("UPDATE agenda_blocks SET end_at = '2025-03-02T07:30:00Z' WHERE id = ?", {work});
  t.con.commit();
  // The edit shortened the moved work, so the receipt describes a day that no longer stands. It is
  // dropped, and the day falls back from planned to unassessed.
  const auto edited = dated_status(t.con, t.cfg, t.clock, agenda_id, "draft");
  EXPECT_EQ(edited.existing_work_review, nullptr);
  EXPECT_EQ(edited.planning_status, "unassessed");
  // Both settings are global to the process, and the functions set above must not serve other
  // tests.
  agenda::whole_day_review::set_seams({});
  llm::api_keys::set_keychain_lookup({});
}


// The harness is assembled as the core program is: a plan it publishes
// reaches its own action server, which writes the blocks to the calendar.
TEST(PlanHarness, APlanPublishedThroughTheHarnessReachesTheActionServer) {
  Plans t;
  kavio::testing::peers::Radicale radicale;
  ASSERT_LT(calendar::testing::make_calendar(radicale, "home", "Home"), 300);
  const auto config = (t.dir.path() / "config.yaml").string();
  {
    // The stream lives inside these braces, so the file is closed and complete before the first
    // process starts. The values are written as JSON strings, which YAML reads as they are.
    std::ofstream file(config);
    file << "timezone: Europe/Berlin\ninference:\n  mode: claude_subscription\n  private_text_consent: true\n";
    file << "calendars:\n  caldav_url: " << ordered_json(radicale.base_url() + "/").dump() << "\n";
    file << "  username: " << ordered_json(radicale.login().user).dump() << "\n";
    file << "  ca_file: " << ordered_json(radicale.ca_file().string()).dump() << "\n";
    file << "  app_password_env: QUENDO_CALDAV_PLAN_TEST_PW\n";
    file << "  custody_calendar: Home\n";
  }
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  const std::string program = std::string(build ? build : ".") + "/core/chat/kavio-harness";
  // Runs one tool call in a process of its own. Composing and publishing below are therefore
  // separate processes, and the saved plan reaches the second one through the database alone.
  auto call = [&](const ordered_json& req) {
    util::ProcessOptions o;
    auto env = util::current_environment();
    env["QUENDO_DB"] = t.path;
    env["QUENDO_CONFIG"] = config;
    env["HOME"] = t.dir.str();
    // The configuration names this variable, and the password itself passes only through the
    // environment.
    env["QUENDO_CALDAV_PLAN_TEST_PW"] = radicale.login().password;
    o.env = env;
    o.stdin_mode = util::StdinMode::Text;
    o.stdin_text = req.dump();
    o.timeout = std::chrono::seconds(120);
    const auto r = util::run_process({program, "plan"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.error_output;
    return ordered_json::parse(r.output, nullptr, false);
  };
  const std::string owner = "Plan tomorrow and put it on my calendar";
  const auto composed = call({{"name", "plan_compose"},
                              {"arguments", {{"owner_quote", owner}, {"blocks", {block("Gym", "07:00", "08:00")}}}},
                              {"request_key", "request-0001"},
                              {"owner_request", owner},
                              {"selection", t.selection("plan_compose", "tomorrow")}});
  ASSERT_EQ(composed["status"], "saved") << composed.dump();
  const ordered_json ref = composed["data"]["plan_reference"];
  // The reference comes from the first process's answer and goes into the selection of the second,
  // in the way a turn hands on a saved plan.
  ordered_json sel = t.selection("plan_publish", "tomorrow");
  sel["plan_reference"] = ref;
  const auto published =
      call({{"name", "plan_publish"},
            {"arguments", {{"owner_quote", owner}, {"plan_id", ref["plan_id"]}, {"revision", ref["revision"]}}},
            {"request_key", "request-0002"},
            {"owner_request", owner},
            {"selection", sel}});
  ASSERT_TRUE(published["data"].is_object()) << published.dump();
  ASSERT_EQ(published["data"]["receipts"].size(), 1u) << published.dump();
  // "executed" from this road means that the action server was reached from within the harness,
  // with no factory or command set by this test.
  EXPECT_EQ(published["data"]["receipts"][0]["status"], "executed") << published.dump();
  EXPECT_EQ(published["data"]["calendar_entries"], 1) << published.dump();
  // Asks the server directly, so the receipt is checked against what the calendar really holds.
  const auto held = calendar::testing::dav(
      radicale, "REPORT", "/" + radicale.login().user + "/home/",
      R"(<?xml version="1.0" encoding="utf-8"?><c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><c:calendar-data/></d:prop><c:filter><c:comp-filter name="VCALENDAR"/></c:filter></c:calendar-query>)");
  EXPECT_NE(held.body.find("SUMMARY:Gym"), std::string::npos) << held.body;
}

// The plan-calendar road: publishing marks the day and one mirror pass writes
// every block to the owner's Google plan calendar; publishing again writes
// nothing more.
TEST(PlanPublish, ThePlanCalendarRoadWritesTheDayInOnePass) {
  Plans t;
  const std::string owner_account = "owner@example.org", plan_id = "plan@group.calendar.google.com";
  calendar::testing::GoogleHome home({owner_account});
  // Without the built program there is no action server to start, so the test stops here with a
  // reason in place of a later, obscure failure.
  ASSERT_FALSE(calendar::testing::core_program().empty()) << "KAVIO_BUILD_DIR is not set";
  actions::executors::native_mcp::set_server_command(calendar::testing::core_program());
  home.calendar(plan_id, "Kavio plan", owner_account);
  home.cfg()["timezone"] = "Europe/Berlin";
  home.cfg()["calendars"]["kavio_calendar"] = "Kavio plan";
  // The configuration knows the calendar by its display name; this map leads from that name to the
  // id that the Google calendar answers to.
  home.cfg()["calendars"]["google"]["names"] = {{"Kavio plan", plan_id}};
  home.write_config();
  // The plan tools read the test's own configuration, while other processes read the file written
  // above. Both must name the same calendar, so the settings are copied after the last change.
  t.cfg["calendars"] = home.cfg()["calendars"];
  // The mirror may create, change and cancel entries, so the three scopes are set to auto ahead of
  // the pass.
  for (const char* scope : {"calendar.create", "calendar.update", "calendar.cancel"})
    t.con.exec("INSERT OR REPLACE INTO action_policies(scope, mode, updated_at) VALUES (?, 'auto', '2025-03-01T08:00:00Z')",
               {std::string(scope)});
  t.con.commit();

  const std::string owner = "Plan tomorrow and put it in my calendar";
  const auto r = t.compose({block("Gym", "07:00", "08:00"), block("Report", "09:00", "11:00")}, "tomorrow", "request-0001",
                           owner);
  ASSERT_EQ(r["status"], "saved") << r.dump();
  const ordered_json ref = r["data"]["plan_reference"];
  ordered_json sel = t.selection("plan_publish", "tomorrow");
  sel["plan_reference"] = ref;
  const ordered_json args = {{"owner_quote", owner}, {"plan_id", ref["plan_id"]}, {"revision", ref["revision"]}};
  const auto first = execute(t.con, t.cfg, t.clock, "plan_publish", args, "request-0002", owner, sel);
  ASSERT_TRUE(first["data"].is_object()) << first.dump();
  EXPECT_EQ(first["status"], "executed") << first.dump();
  // The numbers belong to the pass as a whole: two blocks written, none left over. On the direct
  // road the test looks at receipts for single blocks instead.
  EXPECT_EQ(first["data"]["plan_writes"], 2);
  EXPECT_EQ(first["data"]["plan_unwritten"], 0);
  EXPECT_EQ(first["data"]["calendar_entries"], 2);
  // Equal as a whole object: with a calendar chosen, the hint on how to pick one must be gone.
  EXPECT_EQ(first["data"]["plan_calendar"], (ordered_json{{"state", "ok"}}));
  std::set<std::string> titles;
  // Google keeps a deleted event in its list with the status cancelled, so such entries are passed
  // over and only standing ones are compared.
  for (const auto& e : home.events(owner_account, plan_id).value("items", ordered_json::array()))
    if (e.value("status", "") != "cancelled") titles.insert(e.value("summary", ""));
  EXPECT_EQ(titles, (std::set<std::string>{"Gym", "Report"}));
  // The mirror records each entry it wrote as live and as its own. The next pass can then tell
  // which blocks are already on the calendar.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM plan_calendar_events WHERE status = 'live' AND origin = 'kavio'"), 2);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM action_outbox WHERE action_type = 'calendar.create' AND status = 'executed'"), 2);

  const auto again = execute(t.con, t.cfg, t.clock, "plan_publish", args, "request-0002", owner, sel);
  // Nothing has changed since the first pass, so the second finds both entries in place. The
  // outbox still holds two actions for creating entries.
  EXPECT_EQ(again["data"]["plan_writes"], 0) << again.dump();
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM action_outbox WHERE action_type = 'calendar.create'"), 2);
  actions::executors::native_mcp::set_server_command("");
}

}  // namespace
}  // namespace kavio::chat::plan_tools
