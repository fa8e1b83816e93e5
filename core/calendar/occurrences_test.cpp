/*
 * Exercises the occurrence reads, the anchor matching and the source lookups against temporary
 * databases filled with hand-made calendar rows. The tests insert rows, read them back through
 * planning_events, planning_events_overlapping or visible_blocks, and compare the results mostly
 * as lists of event refs, so grouping, order and membership are checked together. Changes are
 * committed before the next read. The payload tests compare shared pointers rather than JSON
 * values, because equal trees would not show whether a text was parsed twice.
 */
#include "calendar/occurrences.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "privacy/scrub.hpp"
#include "util/iso_time.hpp"
#include "util/json_values.hpp"

#include "calendar/testing/calendar_test_support.hpp"

namespace kavio::calendar::occurrences {
namespace {

using nlohmann::ordered_json;
using testing::TempDb;

// Inserts and commits one timed calendar row and returns its row id. The record id joins uid and
// start, so uid "a" gives "a:2026-03-03T10:00:00Z"; two rows can therefore differ in it while
// title, calendar and times agree. ts_end is bound as text even when empty, so this helper cannot
// make a row whose end is NULL.
std::int64_t add(store::Db& con, const std::string& calendar, const std::string& summary, const std::string& ts,
                 const std::string& ts_end, const std::string& uid = "u", bool with_summary = true) {
  ordered_json p = ordered_json::object();
  p["source_record_id"] = uid + ":" + ts;
  // Leaving the key out differs from storing an empty title: the grouping test needs rows with no
  // summary at all.
  if (with_summary) p["summary"] = summary;
  p["location"] = "";
  p["calendar"] = calendar;
  p["all_day"] = false;
  con.exec("INSERT INTO events(ts, ts_end, source, type, payload) VALUES (?, ?, 'calendar', 'appointment', ?)",
           {ts, ts_end, p.dump()});
  con.commit();
  // SQLite keeps the last insert id per connection, so the commit above does not disturb it.
  return con.last_insert_rowid();
}

// Keeps the order of the occurrences outside and of their members inside, so one comparison checks
// both.
std::vector<std::vector<std::string>> refs(const std::vector<Occurrence>& v) {
  std::vector<std::vector<std::string>> out;
  for (const auto& o : v) out.push_back(o.source_refs);
  return out;
}

std::string r(std::int64_t id) { return "event:" + std::to_string(id); }

TEST(OccurrencesTest, GroupingByCalendarAndAuthority) {
  TempDb db;
  auto& con = db.con;
  // Rows a and b differ in their record id alone and should merge; c has the same title and times
  // but another calendar, so it must stand apart.
  const auto a = add(con, "Work", "Review", "2026-03-03T10:00:00Z", "2026-03-03T11:00:00Z", "a");
  const auto b = add(con, "Work", "Review", "2026-03-03T10:00:00Z", "2026-03-03T11:00:00Z", "b");
  const auto c = add(con, "Home", "Review", "2026-03-03T10:00:00Z", "2026-03-03T11:00:00Z", "c");
  // These two agree in calendar and times but carry no summary, which must keep them from merging.
  const auto d = add(con, "Work", "", "2026-03-03T12:00:00Z", "2026-03-03T13:00:00Z", "d", false);
  const auto e = add(con, "Work", "", "2026-03-03T12:00:00Z", "2026-03-03T13:00:00Z", "e", false);
  const auto plan = add(con, "Plan", "Focus", "2026-03-03T14:00:00Z", "2026-03-03T15:00:00Z", "series1@google.com");
  con.exec("INSERT INTO plan_calendar_events(event_id, calendar_id, local_date, origin, start_at, end_at, created_at, "
           "updated_at) VALUES ('series1_20260303T140000Z', 'c', '2026-03-03', 'owner', 'x', 'y', 'x', 'x')");
  con.commit();
  EXPECT_EQ(refs(planning_events(con)),
            (std::vector<std::vector<std::string>>{{r(a), r(b)}, {r(c)}, {r(d)}, {r(e)}}))
      << "duplicates merge within a calendar only; rows without a summary never merge; plan echoes leave";
  (void)plan;

  // The map is captured by copy because the hook outlives the call that builds it. It returns the
  // same roles whatever refs it is asked for.
  auto roles = [&](std::map<std::string, StoredRole> m) {
    Hooks h;
    h.stored_roles = [m](store::Db&, const std::vector<std::string>&) { return m; };
    return h;
  };
  // Differing claims and subjects split a pair that would otherwise merge as exact duplicates.
  const auto split = planning_events(con, roles({{r(a), {"attend", "owner", 0.9, true}}, {r(b), {"notice", "child", 0.9, true}}}));
  EXPECT_EQ(split[0].source_refs, std::vector<std::string>{r(a)});
  EXPECT_EQ(split[1].source_refs, std::vector<std::string>{r(b)});
  // Equal claim and subject keep the pair together. Confirmation has to outrank confidence here: b
  // leads with 0.2 against 0.99 for a. The refs still follow input order, so the representative
  // need not be the first ref.
  const auto lead = planning_events(con, roles({{r(a), {"notice", "owner", 0.99, false}}, {r(b), {"notice", "owner", 0.2, true}}}));
  EXPECT_EQ(lead[0].row.id, b) << "the owner-confirmed member represents the pair";
  EXPECT_EQ(lead[0].source_refs, (std::vector<std::string>{r(a), r(b)}));

  Hooks rejecting;
  rejecting.event_node_key = [](const std::string&, const std::string&, std::int64_t id, const std::string&) {
    return std::optional<std::string>("event-" + std::to_string(id));
  };
  // Both nodes are rejected and differ only in user_confirmed: c has 1 and must disappear, d has 0
  // and must stay. The keys have to be spelled exactly as the hook above spells them.
  con.exec("INSERT INTO graph_nodes(type, node_key, status, user_confirmed, created_at, updated_at) VALUES "
           "('event', ?, 'rejected', 1, 'x', 'x'), ('event', ?, 'rejected', 0, 'x', 'x')",
           {"event-" + std::to_string(c), "event-" + std::to_string(d)});
  con.commit();
  const auto kept = refs(planning_events(con, rejecting));
  EXPECT_EQ(kept, (std::vector<std::vector<std::string>>{{r(a), r(b)}, {r(d)}, {r(e)}}))
      << "only an owner-confirmed rejection removes a row";
}

// The window read gives what the whole read gives for the entries meeting
// the day, however long ago they began, and leaves the calendar's history.
TEST(OccurrencesTest, TheOverlappingReadFindsEveryEntryMeetingTheDay) {
  // Compares the window read with the whole read over entries chosen around one day, 10 March 2026
  // in UTC. The whole read serves as the reference, so a difference in grouping or order fails as
  // well as a missing entry. The meets flag of each case is then checked on its own, which would
  // catch both reads being wrong in the same way.
  TempDb db;
  auto& con = db.con;
  struct Case {
    const char* what;
    std::string ts, ts_end;
    bool meets;
  };
  // Some cases sit on an edge. The offset entry ends at 07:00+05:00, which is 02:00 UTC on the
  // day, so it meets. An end exactly at midnight meets because the bound is inclusive. Rows
  // without a readable end count by their start alone, so "soon" on the day meets and "later" from
  // February does not. Later code picks cases by position, so reordering the list means changing
  // those indexes.
  const std::vector<Case> cases = {
      {"a three-week trip that began weeks before", "2026-02-15T08:00:00Z", "2026-03-12T18:00:00Z", true},
      {"a whole-year entry", "2026-01-01", "2027-01-01", true},
      {"a long entry whose end carries an offset", "2026-02-01T09:00:00+05:00", "2026-03-10T07:00:00+05:00", true},
      {"the day's instance of a weekly series begun a year ago", "2026-03-10T07:00:00Z", "2026-03-10T08:00:00Z", true},
      {"an old instance of that series", "2025-03-11T07:00:00Z", "2025-03-11T08:00:00Z", false},
      {"an overnight entry from the evening before", "2026-03-09T22:00:00Z", "2026-03-10T01:00:00Z", true},
      {"an entry ending exactly at the day's start", "2026-03-09T23:00:00Z", "2026-03-10T00:00:00Z", true},
      {"an entry without an end, on the day", "2026-03-10T12:00:00Z", "", true},
      {"an entry whose end does not read, on the day", "2026-03-10T13:00:00Z", "soon", true},
      {"a long entry whose end does not read, weeks before", "2026-02-01T09:00:00Z", "later", false},
      {"a long entry that ended the week before", "2026-01-05T09:00:00Z", "2026-03-03T09:00:00Z", false},
      {"an entry of the month after", "2026-04-10T09:00:00Z", "2026-04-10T10:00:00Z", false},
  };
  std::map<std::string, const char*> what_of;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    if (c.ts_end.empty()) {
      // Written out here rather than through add so that ts_end stays NULL, which is the case of
      // an entry without an end.
      con.exec("INSERT INTO events(ts, source, type, payload) VALUES (?, 'calendar', 'appointment', ?)",
               {c.ts, ordered_json{{"summary", c.what}, {"calendar", "Home"}}.dump()});
      con.commit();
      what_of[r(con.last_insert_rowid())] = c.what;
    } else {
      what_of[r(add(con, "Home", c.what, c.ts, c.ts_end, "u" + std::to_string(i)))] = c.what;
    }
  }
  // The day's instance has a duplicate from a second account: it stays one occurrence.
  const auto twin = add(con, "Home", cases[3].what, cases[3].ts, cases[3].ts_end, "twin");
  // Both refs map to the same description, so the set of found descriptions cannot reveal a split
  // pair; the comparison of windowed with whole does that.
  what_of[r(twin)] = cases[3].what;

  const auto from = *util::parse_iso_utc("2026-03-10T00:00:00Z"), to = *util::parse_iso_utc("2026-03-11T00:00:00Z");
  // The window read may return a few rows from outside the window, so both results pass through
  // this exact test before they are compared. A missing or unreadable end falls back to requiring
  // the start at or after the window's beginning.
  auto meets = [&](const Occurrence& o) {
    const auto s = util::read_iso_instant(o.row.ts);
    const auto e = o.row.ts_end ? util::read_iso_instant(*o.row.ts_end) : std::nullopt;
    return s && *s <= to && (e ? *e >= from : *s >= from);
  };
  std::vector<std::vector<std::string>> whole;
  for (const auto& o : planning_events(con))
    if (meets(o)) whole.push_back(o.source_refs);
  std::vector<std::vector<std::string>> windowed;
  for (const auto& o : planning_events_overlapping(con, {}, from, to))
    if (meets(o)) windowed.push_back(o.source_refs);
  EXPECT_EQ(windowed, whole);
  std::set<std::string> found;
  for (const auto& refs : windowed)
    for (const auto& ref : refs) found.insert(what_of[ref]);
  for (const auto& c : cases) EXPECT_EQ(found.count(c.what), c.meets ? 1u : 0u) << c.what;

  // History far from the day is not read at all.
  std::set<std::string> read;
  // Taken without the meets filter, since the point is which rows come back at all. The first ref
  // suffices because the cases checked below have no duplicates.
  for (const auto& o : planning_events_overlapping(con, {}, from, to)) read.insert(o.source_refs.front());
  // The February entry with an unreadable end is left out of this check: rows whose times SQLite
  // does not read may be returned besides.
  for (const auto& c : {cases[4], cases[10], cases[11]})
    for (const auto& [ref, what] : what_of)
      if (what == std::string(c.what)) { EXPECT_FALSE(read.count(ref)) << c.what; }
}

TEST(OccurrencesTest, StaleAnchorsAndOwnCreateEchoes) {
  TempDb db;
  auto& con = db.con;
  const auto swim = add(con, "Home", "Swim", "2026-03-03T17:00:00Z", "2026-03-03T18:00:00Z", "s");
  // Two calendars hold a Gym entry with the same title and start but ends at 18:00 and 18:30. The
  // Gym block ends at 18:00 like the first, yet the test expects it to be omitted, so the end does
  // not settle which entry is meant.
  add(con, "Home", "Gym", "2026-03-04T17:00:00Z", "2026-03-04T18:00:00Z", "g1");
  add(con, "Work", "Gym", "2026-03-04T17:00:00Z", "2026-03-04T18:30:00Z", "g2");
  auto block = [](const std::string& title, const std::string& s, const std::string& e, const std::string& ref,
                  const std::string& status = "planned") {
    return ordered_json{{"agenda_id", 1}, {"kind", "anchor"}, {"status", status}, {"title", title},
                        {"start_at", s},  {"end_at", e},      {"source_ref", ref}};
  };
  // The refs 997 to 999 name no stored row, so these anchors have to be matched by content. Both
  // Swim blocks match the same entry and may show it once only. The moved block goes by its
  // status, and the task passes without citing any event.
  const std::vector<ordered_json> blocks = {
      block("Swim", "2026-03-03T17:00:00Z", "2026-03-03T18:00:00Z", "event:999"),
      block("Swim", "2026-03-03T17:00:00Z", "2026-03-03T18:00:00Z", "event:998"),
      block("Gym", "2026-03-04T17:00:00Z", "2026-03-04T18:00:00Z", "event:997"),
      block("Swim", "2026-03-03T17:00:00Z", "2026-03-03T18:00:00Z", "event:1", "moved"),
      ordered_json{{"agenda_id", 1}, {"kind", "task"}, {"status", "planned"}, {"title", "Post"}, {"source_ref", ""}},
  };
  const auto shown = visible_blocks(con, blocks);
  ASSERT_EQ(shown.size(), 2u) << "one swim (once), no ambiguous gym, no moved block, the task";
  EXPECT_EQ(shown[0]["source_ref"], r(swim));
  EXPECT_EQ(shown[0]["source_refs"], ordered_json({r(swim)}));
  EXPECT_EQ(shown[1]["kind"], "task");

  // The receipt names uid "s", the prefix of the swim row's record id. The start is written with
  // "+00:00" where the row has "Z", so a match requires comparing instants and not text.
  con.exec("INSERT INTO action_outbox(created_at, updated_at, action_type, params, status, disposition, result) VALUES "
           "('x', 'x', 'calendar.create', ?, 'executed', 'auto', 'caldav_event:s')",
           {R"({"summary": "Swim", "start": "2026-03-03T17:00:00+00:00", "end": "2026-03-03T18:00:00Z"})"});
  con.commit();
  const auto action = con.last_insert_rowid();
  // The evidence list mixes a ref of another kind, an id that is not a number, and the plural
  // "events:" spelling. The first two must be passed over and the third accepted.
  auto row = source_event(con, ordered_json{{"evidence", {"note:1", "event:x1", "events:" + std::to_string(swim)}}});
  ASSERT_TRUE(row);
  EXPECT_EQ(generated_action(con, *row), action);
  // Changes the title alone; uid and times still agree with the action, so the receipt by itself
  // must not be enough for a match.
  con.exec("UPDATE events SET payload = json_set(payload, '$.summary', 'Swim lesson') WHERE id = ?", {swim});
  con.commit();
  EXPECT_EQ(generated_action(con, *source_event(con, ordered_json{{"evidence", {r(swim)}}})), std::nullopt)
      << "a retitled entry is fresh evidence";
  EXPECT_FALSE(source_event(con, ordered_json{{"evidence", {"event:424242"}}}));
}

TEST(OccurrencesTest, AnchorsAreMatchedByRehydratedTitleWithOneReadOfTheVault) {
  TempDb db;
  auto& con = db.con;
  // The calendar row holds the real name and the anchor's title holds the alias, so the two are
  // equal only after rehydration.
  con.exec("INSERT INTO entities(id, alias, real_value, kind) VALUES (3, '[[Contact3]]', 'Jo Marsh', 'contact')");
  con.commit();
  const auto lunch = add(con, "Home", "Lunch with Jo Marsh", "2026-03-05T12:00:00Z", "2026-03-05T13:00:00Z", "l");
  for (int d = 10; d < 20; ++d) {
    const std::string day = "2026-03-" + std::to_string(d);
    add(con, "Home", "Walk " + std::to_string(d), day + "T07:00:00Z", day + "T08:00:00Z", "w");
  }
  // The cited ids, 910 to 919 and 999, are far above the eleven rows inserted, so every anchor
  // needs the title comparison. Lunch is the earliest entry but the last block, and finding it at
  // the back of the result shows that block order is kept.
  std::vector<ordered_json> blocks;
  for (int d = 10; d < 20; ++d) {
    const std::string day = "2026-03-" + std::to_string(d);
    blocks.push_back(ordered_json{{"agenda_id", d}, {"kind", "anchor"}, {"status", "planned"},
                                  {"title", "Walk " + std::to_string(d)}, {"start_at", day + "T07:00:00Z"},
                                  {"end_at", day + "T08:00:00Z"}, {"source_ref", "event:9" + std::to_string(d)}});
  }
  blocks.push_back(ordered_json{{"agenda_id", 1}, {"kind", "anchor"}, {"status", "planned"},
                                {"title", "Lunch with [[Contact3]]"}, {"start_at", "2026-03-05T12:00:00Z"},
                                {"end_at", "2026-03-05T13:00:00Z"}, {"source_ref", "event:999"}});
  int vault_reads = 0;
  // Counts the statements that read the entities table. A read per compared pair would give far
  // more than the bound of two.
  con.set_trace([&](std::string_view sql) {
    if (sql.find("FROM entities") != std::string_view::npos) ++vault_reads;
  });
  const auto shown = visible_blocks(con, blocks);
  // The trace holds a reference to vault_reads, which is destroyed before db, so it is taken off
  // before an assertion can leave the test.
  con.set_trace(nullptr);
  ASSERT_EQ(shown.size(), 11u) << "every anchor finds its entry by title, the alias rehydrated";
  EXPECT_EQ(shown.back()["source_ref"], r(lunch));
  // One read for the occurrences' own grouping, one for every title compared.
  EXPECT_LE(vault_reads, 2) << "the titles of every pair are rehydrated from one read of the vault";
}

// Inside one display scope a payload is parsed once however often the rows
// are read, and a row whose payload changed is parsed again.
TEST(OccurrencesTest, AScopeParsesEachPayloadOnceAndAChangedOneAgain) {
  TempDb db;
  auto& con = db.con;
  const auto a = add(con, "Work", "Review", "2026-03-03T10:00:00Z", "2026-03-03T11:00:00Z", "a");
  const auto b = add(con, "Home", "Walk", "2026-03-04T10:00:00Z", "2026-03-04T11:00:00Z", "b");
  const auto from = *util::read_iso_instant("2026-03-03T00:00:00Z");
  const auto to = *util::read_iso_instant("2026-03-05T00:00:00Z");
  // Keyed by the representative's row id. Keeping the shared pointers alive also means that a new
  // tree cannot reuse an old one's address, which the pointer comparisons depend on.
  auto by_id = [](const std::vector<Occurrence>& v) {
    std::map<std::int64_t, std::shared_ptr<const ordered_json>> out;
    for (const auto& o : v) out[o.row.id] = o.payload;
    return out;
  };
  privacy::DisplayBatch scope;
  const auto first = by_id(planning_events(con));
  ASSERT_EQ(first.size(), 2u);
  {
    privacy::DisplayBatch nested;
    // A different read function inside a nested scope must still give the same trees, so the
    // sharing belongs neither to one query nor to the inner scope.
    const auto again = by_id(planning_events_overlapping(con, {}, from, to));
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again.at(a).get(), first.at(a).get()) << "the same text is not parsed again";
    EXPECT_EQ(again.at(b).get(), first.at(b).get());
  }
  // The row keeps its id while its text changes, so a parse looked up by id alone would return the
  // old title here.
  con.exec("UPDATE events SET payload = json_set(payload, '$.summary', 'Review, moved') WHERE id = ?", {a});
  con.commit();
  const auto changed = by_id(planning_events(con, {}, from, to));
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(util::text_of(*changed.at(a), "summary"), "Review, moved");
  EXPECT_EQ(util::text_of(*first.at(a), "summary"), "Review") << "a kept parse is never changed in place";
  EXPECT_EQ(changed.at(b).get(), first.at(b).get());
}

// Reads with no scope between them, as two requests make them, share the
// parse of an unchanged text; a changed text is parsed again, and the tree
// the first read holds stays as it was.
TEST(OccurrencesTest, ReadsWithoutAScopeShareTheParseOfAnUnchangedPayload) {
  TempDb db;
  auto& con = db.con;
  const auto a = add(con, "Work", "Kept across reads", "2026-03-03T10:00:00Z", "2026-03-03T11:00:00Z", "kept-a");
  const auto b = add(con, "Home", "Walk", "2026-03-04T10:00:00Z", "2026-03-04T11:00:00Z", "kept-b");
  auto by_id = [](const std::vector<Occurrence>& v) {
    std::map<std::int64_t, std::shared_ptr<const ordered_json>> out;
    for (const auto& o : v) out[o.row.id] = o.payload;
    return out;
  };
  const auto first = by_id(planning_events(con));
  const auto second = by_id(planning_events(con));
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second.at(a).get(), first.at(a).get());
  EXPECT_EQ(second.at(b).get(), first.at(b).get());
  // From here first still owns the old tree, so the unequal pointers below prove a new parse and
  // the old title can still be read.
  con.exec("UPDATE events SET payload = json_set(payload, '$.summary', 'Kept, then moved') WHERE id = ?", {a});
  con.commit();
  const auto changed = by_id(planning_events(con));
  EXPECT_NE(changed.at(a).get(), first.at(a).get());
  EXPECT_EQ(util::text_of(*changed.at(a), "summary"), "Kept, then moved");
  EXPECT_EQ(util::text_of(*first.at(a), "summary"), "Kept across reads");
  EXPECT_EQ(changed.at(b).get(), first.at(b).get());
  // A payload that does not read is an empty object, kept or not.
  con.exec("UPDATE events SET payload = 'not json {' WHERE id = ?", {b});
  con.commit();
  // The second pass covers a text that has already been met once. The pointer is checked before it
  // is used, as the payload must be an empty object and not null.
  for (int i = 0; i < 2; ++i) {
    const auto bad = by_id(planning_events(con));
    ASSERT_TRUE(bad.at(b));
    EXPECT_TRUE(bad.at(b)->is_object());
    EXPECT_TRUE(bad.at(b)->empty());
  }
}

}  // namespace
}  // namespace kavio::calendar::occurrences
