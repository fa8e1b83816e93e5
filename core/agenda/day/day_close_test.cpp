// The day close's shared reads and the task-duration estimate over them, on
// a real SQLite file: the block identity, the references that ground a block,
// the owner's own estimate deciding alone, and the reported history.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agenda/day/day_close.hpp"
#include "calendar/testing/calendar_test_support.hpp"
#include "calendar/task_duration.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/errors.hpp"
#include "calendar/travel.hpp"

namespace kavio::agenda::day_close {
namespace {

namespace td = calendar::task_duration;
using nlohmann::ordered_json;

// Pins the exact digests and key text. Stored receipts depend on both, so a failure here means
// that saved reports would no longer be found or matched.
TEST(DayCloseReads, BlockIdentityKeyAndReferences) {
  const ordered_json block = {{"agenda_id", 3}, {"id", 7}, {"title", "Draft the intro"}, {"kind", "suggestion"},
                              {"source_ref", "goal:1"}};
  EXPECT_EQ(_block_identity(block), "fd877b057b3301de3ba2f44b6d9b8fff3518cf714128c414bc3496b2ce3bd06e");
  // A title outside ASCII and a missing source_ref must also hash to a fixed value.
  EXPECT_EQ(_block_identity({{"agenda_id", 3}, {"id", 7}, {"title", "Caf\xc3\xa9 plan"}, {"kind", "intention"}}),
            "a932a7b7858922b82e2a21148610c579e0f3b44698e7fb523270ff9b10cf2344");
  EXPECT_EQ(_duration_key(block), "day_close.duration:3:7");

  using Refs = std::optional<std::vector<std::string>>;
  // The two plans differ only in status, which shows that the agenda's references count for an
  // accepted agenda and not for a draft.
  const ordered_json accepted = {{"status", "accepted"}, {"source_refs", R"(["agenda:source"])"}};
  const ordered_json draft = {{"status", "draft"}, {"source_refs", R"(["agenda:source"])"}};
  // Each case stops at a different step of _block_refs. In the unreadable case both a source_ref
  // and an accepted agenda are at hand, and the answer must still be none.
  struct Case {
    const char* name;
    ordered_json block, plan;
    Refs refs;
  } cases[] = {
      {"evidence then source", {{"kind", "suggestion"}, {"evidence_json", R"(["memory:2", {"source": "goal:1"}])"}, {"source_ref", "goal:1"}},
       draft, std::vector<std::string>{"memory:2", "goal:1"}},
      {"unreadable evidence", {{"kind", "suggestion"}, {"evidence_json", "{nope"}, {"source_ref", "goal:1"}}, accepted, std::nullopt},
       {"accepted agenda's refs", {{"kind", "suggestion"}}, accepted, std::vector<std::string>{"agenda:source"}},
      {"an intention of a draft", {{"kind", "intention"}}, draft, std::vector<std::string>{"owner:agenda_intention"}},
      {"nothing grounds it", {{"kind", "suggestion"}}, draft, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_block_refs(c.block, c.plan), c.refs) << c.name;
}

// Runs the task-duration estimate against real tables. The estimate reaches them through the
// functions that SetUp installs, among them the real reported_samples, so the SQL and the receipt
// checks are under test too.
struct DurationFixture : ::testing::Test {
  calendar::testing::TempDb db;
  // Refers into db, so it must be declared after it.
  store::Db& con = db.con;
  ordered_json cfg = {{"timezone", "UTC"}};
  // Noon on 2026-03-20 in UTC makes the history run from 2026-01-19 to 2026-03-19.
  util::FixedClock clock{*util::parse_iso_utc("2026-03-20T12:00:00Z")};
  // Read at each permission check, so a test can change it between two estimates.
  std::set<std::string> denied;

  // The seams are shared by the whole process, and one of the lambdas holds this fixture's
  // address. TearDown has to clear them, or a later test would call into a destroyed fixture.
  void SetUp() override {
    td::Seams s;
    s.refs_allowed = [this](store::Db&, const ordered_json&, const util::Clock&, const std::vector<std::string>& refs) {
      for (const auto& r : refs)
        if (denied.count(r)) return false;
      return true;
    };
    // Newest first, which lets the estimate treat the first permitted entry as the owner's latest
    // word.
    s.owner_estimates = [](store::Db& c, const util::Clock&, const std::string& key) {
      std::vector<td::OwnerEstimate> out;
      for (const auto& row : c.query("SELECT id, value FROM memory_items WHERE key = ? AND kind = 'estimated_duration' "
                                     "AND user_confirmed = 1 AND status = 'active' ORDER BY id DESC",
                                     {key}))
        out.push_back({row.get_int("id"), row.get_text("value")});
      return out;
    };
    s.reported_samples = [](store::Db& c, const ordered_json& g, const util::Clock& k, std::string_view title,
                            std::string_view ref, std::string_view kind,
                            const std::function<bool(const std::vector<std::string>&)>& allowed) {
      return reported_samples(c, g, k, title, ref, kind, allowed);
    };
    td::set_seams(std::move(s));
  }
  void TearDown() override { td::set_seams({}); }

  // Does not commit; the block() call that follows commits both rows.
  std::int64_t agenda(const std::string& date, const std::string& status = "accepted") {
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'UTC', ?, 'x', 'x')",
             {date, status});
    return con.last_insert_rowid();
  }
  // A block of the task with the owner's reported minutes (none: no report).
  std::int64_t block(std::int64_t agenda_id, const std::string& date, std::optional<int> minutes,
                     const std::string& title = "Write the report", const std::string& status = "done",
                     bool stale_identity = false) {
    con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, source_ref, atom_kind, evidence_json, "
             "status) VALUES (?, ?, ?, ?, 'suggestion', 'goal:4', 'work_deep', '[\"goal:4\"]', ?)",
             {agenda_id, date + "T09:00:00Z", date + "T10:00:00Z", title, status});
    const auto id = con.last_insert_rowid();
    if (minutes) {
      // With stale_identity the receipt sits under the right key but carries the digest of another
      // title, the state that a rename leaves behind. The key ignores the title, so the receipt is
      // found and then rejected by its identity.
      const ordered_json b = {{"agenda_id", agenda_id}, {"id", id}, {"title", stale_identity ? "Old title" : title},
                              {"kind", "suggestion"}, {"source_ref", "goal:4"}};
      store::kv_set(con, _duration_key(b),
                    util::compact_json({{"block_id", id},
                                        {"minutes", *minutes},
                                        {"source_ref", "owner:day_close_duration:" + std::to_string(id)},
                                        {"block_identity", _block_identity(b)},
                                        {"user_confirmed", true},
                                        {"atom_kind", "work_deep"}}));
    }
    con.commit();
    return id;
  }
  std::optional<td::DurationEstimate> estimate() {
    // The title differs from the stored one in spacing and case, so each estimate also shows that
    // titles are compared by their normalised identity.
    return td::estimate(con, cfg, clock, "Write  the REPORT", "goal:4", "work_deep");
  }
};

// Only the blocks with 34, 40 and 36 minutes qualify. The rows with 20 minutes each break one
// rule: skipped, renamed, another title, draft agenda, today, too old. One that slipped in would
// add its own receipt to the expected references, so the list catches it even if the minutes
// happened to agree.
TEST_F(DurationFixture, ReportedHistoryGivesTheRoundedMedian) {
  const auto a = block(agenda("2026-03-19"), "2026-03-19", 34);
  const auto day2 = agenda("2026-03-18");
  block(day2, "2026-03-18", 90);                                      // an older block of that date
  // Inserted second, so it has the higher id and is read first. Once it is accepted, the day's 90
  // minutes are passed over.
  const auto b = block(day2, "2026-03-18", 40);
  block(agenda("2026-03-17"), "2026-03-17", 20, "Write the report", "skipped");
  block(agenda("2026-03-16"), "2026-03-16", 20, "Write the report", "done", true);   // renamed since
  block(agenda("2026-03-15"), "2026-03-15", 20, "Another task");
  block(agenda("2026-03-14", "draft"), "2026-03-14", 20);
  block(agenda("2026-03-20"), "2026-03-20", 20);                      // today is not history
  block(agenda("2026-01-10"), "2026-01-10", 20);                      // older than 60 days
  // Inserted last but the oldest by date, so its reference must come last.
  const auto c = block(agenda("2026-03-13"), "2026-03-13", 36);
  const auto got = estimate();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->minutes, 40);   // median 36, rounded up to a multiple of 5
  EXPECT_EQ(got->basis, td::OWNER_REPORTED_HISTORY);
  // Follows the samples from the newest day to the oldest. goal:4 belongs to all three and appears
  // once, right after the first receipt that brings it in.
  EXPECT_EQ(got->refs, (std::vector<std::string>{"owner:day_close_duration:" + std::to_string(a), "goal:4",
                                                 "owner:day_close_duration:" + std::to_string(b),
                                                 "owner:day_close_duration:" + std::to_string(c)}));
  // All the blocks rest on goal:4, so denying it leaves no sample at all.
  denied = {"goal:4"};
  EXPECT_FALSE(estimate().has_value());
}

// First a single sample, then two that lie too far apart: twice 25 is 50, and 60 is above that.
TEST_F(DurationFixture, TooFewOrTooSpreadSamplesGiveNone) {
  block(agenda("2026-03-19"), "2026-03-19", 25);
  EXPECT_FALSE(estimate().has_value());
  block(agenda("2026-03-18"), "2026-03-18", 60);   // more than twice the smallest
  EXPECT_FALSE(estimate().has_value());
}

TEST_F(DurationFixture, TheOwnersEstimateDecidesAlone) {
  // Two equal reports of 30 minutes stand in the history throughout, so a 50 below can come only
  // from the owner's own estimate.
  block(agenda("2026-03-19"), "2026-03-19", 30);
  block(agenda("2026-03-18"), "2026-03-18", 30);
  // Built from the plainly written title, while estimate() passes it with other spacing and case.
  // Both must lead to one key, or the remembered estimate would not be found.
  const std::string key = td::estimate_key("Write the report", "goal:4", "work_deep");
  // Stores an active, confirmed estimate, as the owner_estimates query requires, and returns its
  // id so that the test can name its reference.
  auto remember = [&](const std::string& value) {
    con.exec("INSERT INTO memory_items(key, kind, value, user_confirmed, status) VALUES (?, 'estimated_duration', ?, 1, "
             "'active')",
             {key, value});
    const auto id = *con.scalar_int("SELECT max(id) FROM memory_items");
    con.commit();
    return id;
  };
  const auto first = remember("It takes me 50 minutes");
  auto got = estimate();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->minutes, 50);
  EXPECT_EQ(got->basis, td::OWNER_ESTIMATE);
  EXPECT_EQ(got->refs, (std::vector<std::string>{"memory:" + std::to_string(first)}));
  const auto later = remember("no more than 20 minutes");
  EXPECT_FALSE(estimate().has_value());   // the newest estimate is unreadable: history does not overrule it
  // Denying the newest entry takes it out of the choice, so the older one of 50 minutes decides
  // again. An unreadable entry blocks the older one; a denied entry does not.
  denied = {"memory:" + std::to_string(later)};
  got = estimate();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->minutes, 50);
  // Drops the installed functions in the middle of the test, the permission check among them.
  td::set_seams({});
  EXPECT_FALSE(estimate().has_value());   // without the permission check nothing is permitted
}


// The projection, its record and the owner's reported durations.
struct DayClose : ::testing::Test {
  calendar::testing::TempDb db;
  store::Db& con = db.con;
  // The saved route from home by bicycle matters to the journey tests only.
  ordered_json cfg = {{"timezone", "UTC"},
                      {"travel_routes", {{"[[Dentistry1]]", {{"origin", "[[HomeA]]"}, {"mode", "cycling"}}}}}};
  util::FixedClock clock{*util::parse_iso_utc("2026-03-20T12:00:00Z")};
  std::set<std::string> denied;
  // Looks up denied on each call, so a test can withdraw a source after a block has been created
  // or reported.
  RefsAllowed allowed = [this](const std::vector<std::string>& refs) {
    for (const auto& r : refs)
      if (denied.count(r)) return false;
    return true;
  };

  // Commits at once because record and record_duration begin their own transaction on this
  // connection, and SQLite refuses to begin one inside another.
  std::int64_t agenda(const std::string& date, const std::string& status = "accepted") {
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'UTC', ?, 'x', 'x')",
             {date, status});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  std::int64_t block(std::int64_t agenda_id, const std::string& start, const std::string& title,
                     const std::string& status = "planned", const std::string& kind = "suggestion",
                     const std::string& source_ref = "goal:4", const std::string& place = "") {
    con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, source_ref, status, expected_place) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
             {agenda_id, start, start.substr(0, 11) + "23:00:00Z", title, kind, source_ref, status, place});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Agrees with the arguments of the call. The refusal cases pass one made for another block to
  // break that agreement.
  ordered_json selection(std::int64_t id, int minutes) {
    return {{"authority_source", "source_free_owner_plan"}, {"day_close_block_id", id}, {"day_close_minutes", minutes},
            {"authorized_tools", {"day_close_duration"}}};
  }
  // With the default key and words, a second call for the same block and minutes is the same
  // request and comes back as a replay. Tests that want a new report must pass another key.
  ordered_json report(std::int64_t id, int minutes, const std::string& key = "request-key-1",
                      const std::string& words = "That took 45 minutes") {
    return record_duration(con, cfg, clock, id, minutes, key, words, selection(id, minutes), allowed);
  }
};

// Takes the ways a day can have no projection first, then one day that mixes the kinds of outcome.
TEST_F(DayClose, ProjectionCases) {
  EXPECT_EQ(read(con, cfg, clock, std::string("2026-03-20"), allowed)["status"], "in_progress");
  EXPECT_EQ(read(con, cfg, clock, std::string("2026-03-20"), allowed)["summary"], "This day has not closed.");
  EXPECT_EQ(read(con, cfg, clock, std::string("2026-03-21"), allowed)["status"], "future");
  // A row exists for this date, but its status is neither draft nor accepted, so the day reads
  // like one without an agenda.
  agenda("2026-03-18", "superseded");
  EXPECT_EQ(read(con, cfg, clock, std::string("2026-03-18"), allowed)["status"], "no_agenda");
  // Each text fails a different test in dc_date: the first is too short, the second has the right
  // shape but names no real day, and the third has its separators in the wrong places.
  for (const char* bad : {"2026-3-5", "2026-02-30", "05/03/2026"}) {
    try {
      read(con, cfg, clock, std::string(bad), allowed);
      ADD_FAILURE() << bad;
    } catch (const util::ValueError& e) {
      EXPECT_STREQ(e.what(), BAD_DATE);
    }
  }

  // Yesterday: a suggestion moved by a replan and later done counts as both.
  const auto a = agenda("2026-03-19");
  const auto moved_done = block(a, "2026-03-19T09:00:00Z", "Draft", "done");
  const auto open_one = block(a, "2026-03-19T10:00:00Z", "Call");
  // Rests on message:9, which is denied below. It may show up in withheld_blocks and nowhere else.
  const auto hidden = block(a, "2026-03-19T11:00:00Z", "Secret", "planned", "suggestion", "message:9");
  // A free block must leave no trace, neither in the counts nor among the withheld.
  block(a, "2026-03-19T12:00:00Z", "", "planned", "free", "");
  // The block's own status is "done", so this revision is the sole sign that it was moved.
  con.exec("INSERT INTO agenda_revisions(agenda_id, created_at, trigger, changes) VALUES (?, 'x', 'replan', ?)",
           {a, R"({"operations": [{"change": "moved", "block_id": )" + std::to_string(moved_done) + "}]}"});
  con.commit();
  denied = {"message:9"};
  const auto p = read(con, cfg, clock, std::nullopt, allowed);
  EXPECT_EQ(p["local_date"], "2026-03-19");
  EXPECT_EQ(p["status"], "ok");
  // Three counts for two visible blocks, because the first is both completed and moved.
  EXPECT_EQ(p["counts"], (ordered_json{{"completed", 1}, {"moved", 1}, {"skipped", 0}, {"unverified", 1}}));
  EXPECT_EQ(p["withheld_blocks"], 1);
  EXPECT_EQ(p["summary"], "1 recorded complete, 1 moved, 0 recorded skipped, 1 without completion evidence.");
  // The moved and done block is listed ahead of the open one, as items with a change come first.
  ASSERT_EQ(p["items"].size(), 2u);
  EXPECT_EQ(p["items"][0]["block_id"], moved_done);
  EXPECT_EQ(p["items"][0]["moved"], true);
  EXPECT_EQ(p["items"][1]["block_id"], open_one);
  EXPECT_EQ(p["items"][0]["scheduled_minutes"], 14 * 60);
  (void)hidden;
}

TEST_F(DayClose, FifteenChangedItemsListTwelveAndCountAll) {
  const auto a = agenda("2026-03-19");
  // The open blocks go in first, so listing items in stored order would put them at the top and
  // fail the last check.
  for (int i = 0; i < 3; ++i) block(a, "2026-03-19T0" + std::to_string(i) + ":00:00Z", "Open " + std::to_string(i));
  // The hours run from 10 to 19 and then start again at 10; blocks may share a start.
  for (int i = 0; i < 15; ++i) block(a, "2026-03-19T1" + std::to_string(i % 10) + ":00:00Z", "Done", "done");
  const auto p = read(con, cfg, clock, std::nullopt, allowed);
  EXPECT_EQ(p["items"].size(), 12u);
  EXPECT_EQ(p["counts"]["completed"], 15);
  EXPECT_EQ(p["counts"]["unverified"], 3);
  for (const auto& item : p["items"]) EXPECT_EQ(item["plan_state"], "done");
}

// Follows one block through four states: unreported, recorded again without a change, reported,
// renamed.
TEST_F(DayClose, RecordRewritesOnlyOnChangeAndARenameLosesTheReport) {
  const auto a = agenda("2026-03-19");
  const auto b = block(a, "2026-03-19T09:00:00Z", "Draft", "planned", "suggestion", "goal:4");
  EXPECT_EQ(record(con, cfg, clock, std::nullopt, allowed)["status"], "no_outcome_evidence");
  const auto first = _get(con, "day_close.record:2026-03-19");
  ASSERT_TRUE(first.is_object());
  clock.advance({.minutes = 5});
  record(con, cfg, clock, std::nullopt, allowed);
  // Five minutes have passed, yet the stored time stays the same because the projection is equal
  // and nothing is rewritten.
  EXPECT_EQ(_get(con, "day_close.record:2026-03-19")["recorded_at"], first["recorded_at"]);

  report(b, 45);
  auto p = record(con, cfg, clock, std::nullopt, allowed);
  // The block is still "planned"; the owner's report by itself turns the day from
  // no_outcome_evidence to ok.
  EXPECT_EQ(p["status"], "ok");
  EXPECT_EQ(p["items"][0]["reported_minutes"], 45);
  // The report changed the result, so the record is rewritten with the advanced clock's time.
  EXPECT_EQ(_get(con, "day_close.record:2026-03-19")["recorded_at"], "2026-03-20T12:05:00Z");

  // The receipt stays in the store, but its digest was made with the title "Draft", so the day
  // loses the report and falls back to having no evidence.
  con.exec("UPDATE agenda_blocks SET title = 'Draft v2' WHERE id = ?", {b});
  con.commit();
  p = read(con, cfg, clock, std::nullopt, allowed);
  EXPECT_EQ(p["items"][0]["reported_minutes"], nullptr);
  EXPECT_EQ(p["items"][0]["reported_by_owner"], false);
  EXPECT_EQ(p["status"], "no_outcome_evidence");
}

TEST_F(DayClose, RecordDurationRefusals) {
  // The agenda is today's, with one block before the clock's noon and one after it, so the same
  // day offers a started and an unstarted block.
  const auto a = agenda("2026-03-20");
  const auto done = block(a, "2026-03-20T09:00:00Z", "Draft");
  const auto later = block(a, "2026-03-20T15:00:00Z", "Later");
  const auto first = report(done, 45);
  EXPECT_EQ(first["replayed"], false);
  EXPECT_EQ(first["source_ref"].get<std::string>().size(), std::string("owner:day_close_duration:").size() + 24);
  // Same key, words, block and minutes: the first receipt is returned and nothing new is recorded.
  EXPECT_EQ(report(done, 45)["replayed"], true);

  // Each row differs from a valid call in the point its name gives. The error texts are compared
  // exactly, so a row that fails on another check does not pass. The conflict row repeats the key
  // and words of the successful report above, and it needs that report to exist.
  struct Case {
    const char* name;
    ordered_json block_id, minutes, key, words, sel;
    std::string error;
  } cases[] = {
      {"boolean minutes", done, true, "request-key-2", "x", selection(done, 1), DURATION_REQUIRED},
      {"numeric text", done, "45", "request-key-2", "x", selection(done, 45), DURATION_REQUIRED},
      {"zero", done, 0, "request-key-2", "x", selection(done, 0), DURATION_REQUIRED},
      {"1441", done, 1441, "request-key-2", "x", selection(done, 1441), DURATION_REQUIRED},
      {"short key", done, 45, "1234567", "x", selection(done, 45), DURATION_REQUIRED},
      {"another block selected", done, 45, "request-key-2", "x", selection(later, 45), DURATION_REQUIRED},
      {"blank words", done, 45, "request-key-2", "  ", selection(done, 45), DURATION_REQUIRED},
      {"same request, other minutes", done, 50, "request-key-1", "That took 45 minutes", selection(done, 50),
       DURATION_CONFLICT},
      {"not started", later, 30, "request-key-3", "x", selection(later, 30), BLOCK_NOT_STARTED},
      {"missing block", 999, 30, "request-key-4", "x", selection(999, 30), BLOCK_UNAVAILABLE},
      {"journey without a matching anchor", done, 30, "request-key-5",
       "Journey from [[HomeA]] to [[Dentistry1]] by cycling took 30 minutes.", selection(done, 30),
       calendar::travel::JOURNEY_MISMATCH},
  };
  for (const auto& c : cases) {
    try {
      record_duration(con, cfg, clock, c.block_id, c.minutes, c.key, c.words, c.sel, allowed);
      // Reached only when the call did not throw.
      ADD_FAILURE() << c.name;
    } catch (const util::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
  denied = {"goal:4"};
  try {
    // The new key matters: with the first one the replay lookup would answer before the references
    // are checked.
    report(done, 30, "request-key-6");
    ADD_FAILURE() << "withheld sources";
  } catch (const util::ValueError& e) {
    EXPECT_STREQ(e.what(), SOURCES_UNAVAILABLE);
  }
}

// The learned ground journey: reports of the saved route on past accepted days.
TEST_F(DayClose, GroundDurationFromReportedJourneys) {
  // Returns the reference that a block uses to point at its calendar event. The event's location
  // is the destination of the saved route.
  auto event_at = [&](const std::string& ts) {
    con.exec("INSERT INTO events(ts, ts_end, source, type, payload) VALUES (?, NULL, 'calendar', 'event', ?)",
             {ts, R"({"summary": "Dentist", "location": "[[Dentistry1]]"})"});
    const auto id = con.last_insert_rowid();
    con.commit();
    return "event:" + std::to_string(id);
  };
  auto journey = [&](const std::string& date, int minutes, const std::string& key) {
    const std::string start = date + "T09:00:00Z";
    // Uses the date's agenda again if there is one, which puts the two reports of the "one per
    // date" case on the same day.
    const auto a = con.scalar_int("SELECT id FROM agendas WHERE local_date = ?", {date}).value_or(0);
    const auto ag = a ? a : agenda(date);
    const auto b = block(ag, start, "Dentist", "planned", "anchor", event_at(start), "[[Dentistry1]]");
    con.exec("UPDATE agendas SET status = 'accepted' WHERE id = ?", {ag});
    con.commit();
    // The sentence names the origin, destination and mode of the saved route and the same minutes
    // as the call, so that record_duration recognises a journey.
    const std::string words = "journey from [[HomeA]] to [[Dentistry1]] by cycling took " + std::to_string(minutes) +
                              " minutes";
    const auto r = record_duration(con, cfg, clock, b, minutes, key, words, selection(b, minutes), allowed);
    EXPECT_EQ(r["duration_kind"], "journey");
  };
  // The journey being estimated leads to an event later today, after the clock's noon.
  const std::string target = event_at("2026-03-20T15:00:00Z");
  auto estimate = [&]() {
    return calendar::travel::ground_duration(con, cfg, clock, "[[Dentistry1]]", target, "2026-03-20T15:00:00Z",
                                             ground_checks(allowed));
  };
  // 45 is more than twice 20, so those two are refused. 20, 22 and 25 have the median 22, and the
  // next multiple of 5 is 25; 21 and 23 meet at 22 and give 25 as well. The last two cases leave
  // one usable day each, which is too few.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> reports;
    std::optional<int> want;
  } cases[] = {
      {"20 and 45 are too scattered", {{"2026-03-19", 20}, {"2026-03-18", 45}}, std::nullopt},
      {"20, 25, 22 give 25", {{"2026-03-19", 20}, {"2026-03-18", 25}, {"2026-03-17", 22}}, 25},
      {"21 and 23 give 25", {{"2026-03-19", 21}, {"2026-03-18", 23}}, 25},
      {"one per date", {{"2026-03-19", 20}, {"2026-03-19", 25}}, std::nullopt},
      {"beyond 60 days and today do not count", {{"2026-01-10", 20}, {"2026-03-20", 20}, {"2026-03-19", 20}},
       std::nullopt},
  };
  // Runs on across the cases to give every report its own key. The last case reports 20 minutes
  // three times in the same words; with one key the second report would be taken for the first
  // request and refused, since it names another block.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Agendas and receipts go, so no report carries over into the next case. Events stay, because
    // the target event is shared by all of them.
    con.exec("DELETE FROM agendas");
    con.exec("DELETE FROM sys_kv WHERE key LIKE 'day_close.%'");
    con.commit();
    for (const auto& [date, minutes] : c.reports) journey(date, minutes, "journey-key-" + std::to_string(++n));
    const auto got = estimate();
    // Compared first, so that a missing estimate stops the test with the case's name before the
    // minutes are read.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) { EXPECT_EQ(got->minutes, *c.want); }
  }
}
}  // namespace
}  // namespace kavio::agenda::day_close
