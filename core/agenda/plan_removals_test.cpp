// Plan removals and the owner's notes on them, on a real database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agenda/plan_removals.hpp"
#include "agenda/store.hpp"
#include "calendar/testing/calendar_test_support.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"

namespace kavio::agenda::plan_removals {
namespace {

using nlohmann::ordered_json;

// A temporary database with one accepted agenda for 2026-03-10 and a clock fixed at 09:00 UTC that
// day. Time moves only when a test advances the clock, so remaining seconds can be compared
// exactly.
struct RemovalFixture : ::testing::Test {
  calendar::testing::TempDb db;
  store::Db& con = db.con;
  util::FixedClock clock{*util::parse_iso_utc("2026-03-10T09:00:00Z")};
  std::int64_t agenda = 0;
  // Commits at the end so that no transaction is left open when the tested calls begin their own.
  void SetUp() override {
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) "
             "VALUES ('2026-03-10', 'UTC', 'accepted', 'x', 'x')");
    agenda = con.last_insert_rowid();
    con.commit();
  }
  // Inserts a block, by default from 10:00 to 11:00, which is still ahead of the fixed clock and
  // so can be removed. Passing 0 for `in` means the fixture's own agenda. The source reference is
  // built from the kind, for instance "plan:guess", which the exclusion test relies on.
  std::int64_t block(const std::string& kind, const std::string& atom = "", const std::string& from = "10:00",
                     const std::string& to = "11:00", std::int64_t in = 0) {
    Block b = block_of("2026-03-10T" + from + ":00Z", "2026-03-10T" + to + ":00Z", "Walk", kind, "flexible", 40, "r", "c",
            "plan:" + kind);
    if (!atom.empty()) b.atom_kind = atom;
    const auto id = insert_block(con, in ? in : agenda, b);
    con.commit();
    return id;
  }
  // Reads the block afresh each time, so a token made from it reflects the current revision and
  // status. The id must exist, since the result is dereferenced unchecked.
  ordered_json row(std::int64_t id) {
    return store::row_json(*con.query_one("SELECT * FROM agenda_blocks WHERE id = ?", {id}));
  }
  // Falls back to -1, which no COUNT can return, so a query without a value cannot pass for an
  // expected 0.
  std::int64_t count(const std::string& sql) { return con.scalar_int(sql).value_or(-1); }
};

TEST_F(RemovalFixture, RemovingFreesTheTimeOnceAndRepeatsTheReceipt) {
  const auto id = block("suggestion", "walk");
  // The receipt comes back at the same fixed instant as the removal, so the full 30 seconds
  // remain.
  auto r = remove(con, clock, id, token(row(id)));
  EXPECT_LE(r["feedback_seconds"].get<int>(), 30);
  EXPECT_EQ(r["feedback_seconds"], 30);
  EXPECT_EQ(r["explained"], false);
  EXPECT_EQ(row(id)["status"], "skipped");
  EXPECT_EQ(row(id)["revision"], 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_blocks WHERE kind = 'free' AND start_at = '2026-03-10T10:00:00Z' "
                  "AND end_at = '2026-03-10T11:00:00Z'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_revisions WHERE trigger = 'owner_remove_suggestion'"), 1);
  // The token is nonsense on purpose: a repeat is recognised before the token is checked. The
  // receipts are equal because the clock has not moved.
  auto again = remove(con, clock, id, "whatever");
  EXPECT_EQ(again, r);
  EXPECT_EQ(count("SELECT COUNT(*) FROM plan_removals"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_revisions"), 1);
  // The two blocks are the skipped one and the free one that took its place; the repeat added no
  // second free block.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_blocks"), 2);
}

// Runs each ground for refusal through remove() and checks that the message is the same and that
// no table was changed.
TEST_F(RemovalFixture, RefusalsLeaveNothingBehind) {
  con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) "
           "VALUES ('2026-03-10', 'UTC', 'superseded', 'x', 'x')");
  const auto old_agenda = con.last_insert_rowid();
  con.commit();
  struct Case {
    std::string name;
    std::int64_t id;
    bool stale_token;
  };
  // The token is taken before the revision is raised, so the block itself is still eligible and
  // only the token is out of date.
  const auto changed = block("suggestion");
  const std::string stale = token(row(changed));
  con.exec("UPDATE agenda_blocks SET revision = revision + 1 WHERE id = ?", {changed});
  con.commit();
  // The blocks are inserted while this list is built, before the first removal is tried. The ended
  // block stops at 08:59, one minute before the fixed clock.
  for (const auto& c : std::vector<Case>{{"anchor", block("anchor"), false},
                                         {"intention", block("intention"), false},
                                         {"free", block("free"), false},
                                         {"superseded agenda", block("suggestion", "", "10:00", "11:00", old_agenda), false},
                                         {"ended a minute ago", block("suggestion", "", "08:00", "08:59"), false},
                                         {"stale token", changed, true},
                                         {"missing", 9999, false}}) {
    // There is no row to compute a token from for id 9999, so any text will do; the missing block
    // is refused before the token is looked at.
    const std::string t = c.stale_token ? stale : (c.id == 9999 ? "x" : token(row(c.id)));
    try {
      remove(con, clock, c.id, t);
      ADD_FAILURE() << c.name;
    } catch (const Refused& e) {
      EXPECT_STREQ(e.what(), STALE) << c.name;
    }
    // The refusal is thrown inside remove() while its transaction is open, so this shows that
    // unwinding closed it.
    EXPECT_FALSE(con.in_transaction()) << c.name;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM plan_removals"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_revisions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_blocks WHERE status = 'skipped'"), 0);
}

// The guess has an atom kind going in but is recorded as a suggestion without one, whereas the
// baseline keeps its "meal".
TEST_F(RemovalFixture, GuessAndBaselineRecordTheirKinds) {
  const auto g = block("guess", "errand");
  const auto m = block("baseline", "meal", "12:00", "13:00");
  remove(con, clock, g, token(row(g)));
  remove(con, clock, m, token(row(m)));
  auto rows = con.query("SELECT kind, atom_kind FROM plan_removals ORDER BY id");
  EXPECT_EQ(rows[0].get_text("kind"), "suggestion");
  EXPECT_EQ(rows[0].get_text("atom_kind"), "");
  EXPECT_EQ(rows[1].get_text("kind"), "baseline");
  EXPECT_EQ(rows[1].get_text("atom_kind"), "meal");
  auto ex = excluded(con, "2026-03-10");
  // "errand" is absent because the guess's atom kind was stored empty; both source references are
  // still excluded.
  EXPECT_EQ(ex.atom_kinds, (std::set<std::string>{"meal"}));
  EXPECT_EQ(ex.source_refs, (std::set<std::string>{"plan:guess", "plan:baseline"}));
}

// Follows one removal through its notes: explained, repeated, made a preference, refused,
// withdrawn. Later counts depend on the notes written earlier, so the order of the steps matters.
TEST_F(RemovalFixture, NotesExplainWithdrawAndFeed) {
  const auto id = block("suggestion", "walk");
  const auto rid = remove(con, clock, id, token(row(id)))["removal_id"].get<std::int64_t>();
  // 10 of the 30 seconds pass, leaving the 20 expected below.
  clock.advance({.seconds = 10});
  auto row_of = [&] { return *con.query_one("SELECT * FROM plan_removals WHERE id = ?", {rid}); };
  EXPECT_EQ(receipt(row_of(), clock, &con)["feedback_seconds"], 20);
  EXPECT_EQ(receipt(row_of(), clock)["explained"], false);

  // The outer spaces are trimmed before storing, which is why the next call with the bare words
  // counts as a repeat and adds no note. The window drops from 20 to 0 because the removal is now
  // explained.
  auto r = explain(con, clock, rid, "  Raining today  ");
  EXPECT_EQ(r["feedback_seconds"], 0);
  EXPECT_EQ(r["explained"], true);
  explain(con, clock, rid, "Raining today");
  EXPECT_EQ(count("SELECT COUNT(*) FROM plan_removal_notes"), 1);
  // The words are the same but the kind differs, so this is stored as a second note.
  r = explain(con, clock, rid, "Raining today", "preference");
  EXPECT_EQ(r["preference"], true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM plan_removal_notes"), 2);
  auto fb = feedback(con);
  // One removal supplies both entries, one for each kind, with the preference first.
  ASSERT_EQ(fb.size(), 2u);
  EXPECT_EQ(fb[0]["kind"], "preference");
  EXPECT_EQ(fb[1]["kind"], "occurrence");

  struct Bad {
    ordered_json text;
    std::string kind, error;
  };
  // The first two cases are both 1001 characters, the second only because of its outer spaces,
  // since length is checked before trimming. Three spaces trim to nothing, 42 is not text, and
  // "rule" is refused for its kind although its text is fine.
  for (const auto& c : std::vector<Bad>{
           {std::string(1001, 'a'), "occurrence", "Write a short explanation, up to 1,000 characters."},
           {" " + std::string(999, 'a') + " ", "occurrence", "Write a short explanation, up to 1,000 characters."},
           {"   ", "occurrence", "Write a short explanation, up to 1,000 characters."},
           {42, "occurrence", "Write a short explanation, up to 1,000 characters."},
           {"fine", "rule", "A note is about this occurrence or a standing preference."}}) {
    try {
      explain(con, clock, rid, c.text, c.kind);
      ADD_FAILURE() << c.text.dump().substr(0, 20);
    } catch (const Refused& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // The text is valid here, so the refusal comes from the removal not being found.
  EXPECT_THROW(explain(con, clock, 999, "x"), Refused);

  const auto pref = *con.scalar_int("SELECT id FROM plan_removal_notes WHERE kind = 'preference'");
  r = withdraw(con, clock, pref);
  EXPECT_EQ(r["preference"], false);
  // The first withdrawal is stamped at 10 seconds past nine; the second call comes 5 seconds later
  // and must leave that time as it is.
  const auto first = *con.scalar_text("SELECT withdrawn_at FROM plan_removal_notes WHERE id = ?", {pref});
  clock.advance({.seconds = 5});
  withdraw(con, clock, pref);
  EXPECT_EQ(*con.scalar_text("SELECT withdrawn_at FROM plan_removal_notes WHERE id = ?", {pref}), first);
  // The withdrawn preference leaves the feedback, but notes() and recent() still list it, so both
  // of them show two notes.
  EXPECT_EQ(feedback(con).size(), 1u);
  EXPECT_EQ(notes(con, rid).size(), 2u);
  EXPECT_THROW(withdraw(con, clock, 999), Refused);
  auto rec = recent(con, clock);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["notes"].size(), 2u);
}

// Unlike remove(), this path keeps 'guess' as the kind and gives a window of no length, so the two
// times are equal.
TEST_F(RemovalFixture, CalendarDeletionIsRecordedWithoutAPrompt) {
  const auto id = block("guess", "errand");
  auto b = row(id);
  auto rid = record_calendar_deletion(con, clock, b, "2026-03-10");
  // The recording doesn't commit by itself, so the test does it.
  con.commit();
  ASSERT_TRUE(rid);
  auto r = con.query_one("SELECT kind, created_at, feedback_until FROM plan_removals WHERE id = ?", {*rid});
  EXPECT_EQ(r->get_text("kind"), "guess");
  EXPECT_EQ(r->get_text("created_at"), r->get_text("feedback_until"));
  // An anchor is not eligible, so nullopt comes back.
  EXPECT_FALSE(record_calendar_deletion(con, clock, row(block("anchor")), "2026-03-10"));
}

// The token is the digest of the readable text of the nine fields as one
// array, missing fields null, whatever the values hold.
TEST(PlanRemovalToken, IsTheDigestOfTheNineFieldsAsOneArray) {
  // Spelled out here instead of taken from TOKEN_FIELDS, so that reordering or dropping a field
  // there makes this test fail.
  const char* keys[] = {"id", "agenda_id", "start_at", "end_at", "title", "kind", "source_ref", "revision", "status"};
  // These cover escapes and characters beyond ASCII, an explicit null, missing fields, fractions,
  // nested values, an empty object, and an array in place of a block. The "extra" field must have
  // no effect on the token.
  const std::vector<ordered_json> blocks = {
      ordered_json::parse(R"({"id": 7, "agenda_id": 3, "start_at": "2026-03-10T10:00:00Z", "end_at": "2026-03-10T11:00:00Z",
                              "title": "Walk \"the\" dog \\ caf\u00e9 \ud83d\ude00\n", "kind": "suggestion",
                              "source_ref": null, "revision": 2, "status": "accepted", "extra": [1, 2]})"),
      ordered_json::parse(R"({"status": "removed", "title": "only two", "revision": 0.5})"),
      ordered_json::parse(R"({"id": -1, "title": {"nested": [true, false]}, "revision": 1e-05, "kind": ""})"),
      ordered_json::object(),
      ordered_json::array({1, 2}),
  };
  for (const auto& b : blocks) {
    ordered_json fields = ordered_json::array();
    // An explicit null and a missing field both become null, as they do in token(); the array case
    // gives nine nulls.
    for (const char* k : keys) fields.push_back(b.is_object() && b.contains(k) ? b[k] : ordered_json(nullptr));
    EXPECT_EQ(token(b), util::sha256_hex(util::readable_json(fields))) << b.dump();
  }
  EXPECT_NE(token(blocks[0]), token(blocks[1]));
}

}  // namespace
}  // namespace kavio::agenda::plan_removals
