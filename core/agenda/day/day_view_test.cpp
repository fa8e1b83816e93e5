// The day view's pieces over a real database: ages, regions, the source
// gate's masking, the evidence walk and the view receipts.
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "agenda/planner/day_planner_material.hpp"
#include "agenda/day/day_view.hpp"
#include "agenda/plan_review.hpp"
#include "agenda/day/routes.hpp"
#include "agenda/tomorrow/whole_day_review.hpp"
#include "calendar/testing/calendar_test_support.hpp"
#include "util/crypto.hpp"

namespace kavio::agenda::day_view {
namespace {

using nlohmann::ordered_json;

// The parse result is dereferenced unchecked, so only well-formed ISO text may be passed in.
util::Instant at(const std::string& t) { return *util::parse_iso_utc(t); }

// Each test gets its own instance, and so its own database. `con` is a reference into `db`, which
// must therefore stay declared before it. The insert helpers commit at once, so the code under
// test starts with no transaction left open by them.
struct DayView : ::testing::Test {
  calendar::testing::TempDb db;
  store::Db& con = db.con;
  // Two entries are there to be overruled: "Kids" is both the custody calendar and mapped to work,
  // and "Gym" names a region that does not exist. The Regions test reads both.
  ordered_json cfg = {{"timezone", "Europe/Berlin"},
                      {"calendars", {{"custody_calendar", "Kids"}, {"regions", {{"Work", "work"}, {"Kids", "work"},
                                                                               {"Gym", "mars"}}}}}};
  // 09:00 UTC is 10:00 in Berlin on this date, as summer time has not begun. The default block
  // hours below, 10:00 to 11:00 UTC, are thus 11:00 to 12:00 local.
  util::FixedClock clock{at("2026-03-10T09:00:00Z")};

  // A gate that reads citations from evidence_json and source_ref and
  // permits everything but `blocked:` references.
  Gate gate() {
    Gate g;
    g.refs = [](const ordered_json& b) -> std::optional<std::vector<std::string>> {
      std::vector<std::string> out;
      if (b.contains("evidence_json") && b["evidence_json"].is_string()) {
        // With exceptions off, unparseable text gives a discarded value, which is not an array.
        // "not json" therefore ends as no citations at all, which differs from the empty list of a
        // block that cites nothing.
        const auto e = ordered_json::parse(b["evidence_json"].get<std::string>(), nullptr, false);
        if (!e.is_array()) return std::nullopt;
        for (const auto& r : e) out.push_back(r.get<std::string>());
      }
      const std::string s = b.value("source_ref", "");
      if (!s.empty()) out.push_back(s);
      return out;
    };
    // One `blocked:` reference refuses the whole list, and an empty list passes. The optional
    // refs_check stays unset in this gate.
    g.planner_refs_allowed = [](store::Db&, const std::vector<std::string>& refs, const util::Clock&) {
      for (const auto& r : refs)
        if (r.rfind("blocked:", 0) == 0) return false;
      return true;
    };
    g.refs_allowed = [](store::Db&, const std::vector<std::string>&, const std::optional<std::string>&) { return true; };
    return g;
  }
  // The caller picks the id, so that a test can write the reference "event:<id>" itself. A
  // non-empty payload_text replaces the whole payload, which is how a test stores text that is not
  // JSON.
  void event(std::int64_t id, const std::string& ts, const std::string& end, const std::string& calendar,
             const std::string& payload_text = "") {
    const ordered_json p = {{"source_record_id", "uid-" + std::to_string(id)}, {"summary", "Entry"}, {"calendar", calendar}};
    con.exec("INSERT INTO events(id, ts, ts_end, source, type, payload) VALUES (?, ?, ?, 'calendar', 'appointment', ?)",
             {id, ts, end, payload_text.empty() ? p.dump() : payload_text});
    con.commit();
  }
  std::int64_t agenda(const std::string& date) {
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'Europe/Berlin', "
             "'draft', 't', 't')",
             {date});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Without `evidence` the column is NULL, not an empty list. Blocks that take the default times
  // share one hour, so tests that need them apart pass their own.
  std::int64_t block(std::int64_t agenda_id, const std::string& kind, const std::string& source_ref,
                     const std::optional<std::string>& evidence = std::nullopt,
                     const std::string& start = "2026-03-10T10:00:00Z", const std::string& end = "2026-03-10T11:00:00Z") {
    con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, source_ref, evidence_json) "
             "VALUES (?, ?, ?, 'Block', ?, ?, ?)",
             {agenda_id, start, end, kind, source_ref, evidence});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // The claim goes into the column `role`. OR REPLACE lets a test call this again for the same
  // event and so move it from one judgement to the next.
  void role(const std::string& ref, const std::string& claim, const std::string& subject, bool confirmed) {
    con.exec("INSERT OR REPLACE INTO agenda_event_roles(event_ref, role, subject, confidence, judged_at, user_confirmed) "
             "VALUES (?, ?, ?, 1.0, 't', ?)",
             {ref, claim, subject, confirmed ? 1 : 0});
    con.commit();
  }
};

TEST_F(DayView, LedgerItemAge) {
  const util::Instant now = at("2026-03-10T12:00:00Z");
  struct Case {
    const char* opened;
    const char* shown;
  };
  // Hours and days both round halves to even: 1.5 hours gives "2h", and 60 hours is 2.5 days and
  // gives "2d". 30 hours is 1.25 days and gives "1d". The entry with "+00:00" proves that a
  // numeric offset is read as well as "Z".
  for (const Case c : {Case{"2026-03-10T11:40:00Z", "just now"}, Case{"2026-03-10T10:30:00Z", "2h"},
                       Case{"2026-03-10T09:30:00Z", "2h"},  // 2.5 hours: halves to even
                       Case{"2026-03-09T06:00:00Z", "1d"}, Case{"2026-03-08T00:00:00Z", "2d"},
                       Case{"2026-03-06T12:00:00+00:00", "4d"}, Case{"soon", ""}})
    EXPECT_EQ(_ledger_item_age(c.opened, now), c.shown) << c.opened;
}

TEST_F(DayView, Regions) {
  event(1, "2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z", "Work");
  event(2, "2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z", "Kids");
  event(3, "2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z", "Gym");
  event(4, "2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z", "Elsewhere");
  event(5, "2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z", "", "not json");
  struct Case {
    std::optional<std::string> ref;
    std::optional<std::string> region;
  };
  // Past the first two, every case must give no region rather than an error: a region name that is
  // not known, a calendar without an entry, a payload that is not JSON, a missing row, an id that
  // is no number, another kind of reference, and no reference.
  const std::vector<Case> cases = {
      {"event:1", "work"}, {"event:2", "family"},  // the custody calendar wins over its regions entry
      {"event:3", std::nullopt}, {"event:4", std::nullopt}, {"event:5", std::nullopt}, {"event:99", std::nullopt},
      {"event:x", std::nullopt}, {"plan:3", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_anchor_region(con, &cfg, c.ref), c.region) << c.ref.value_or("none");
  // The same event gives "work" above, so the missing region here comes from the null
  // configuration alone.
  EXPECT_EQ(_anchor_region(con, nullptr, std::string("event:1")), std::nullopt);
  EXPECT_EQ(_block_region(std::string("care")), "family");
  EXPECT_EQ(_block_region(std::string("transition")), std::nullopt);
  EXPECT_EQ(_block_region(std::nullopt), std::nullopt);
}

// Both exempt kinds get evidence that would mask a suggestion: the free block cites a blocked
// source and the intention holds malformed text. They keep their titles, while the withdrawn
// suggestion loses its title and its removal token.
TEST_F(DayView, GateMasksWithdrawnSourcesButNeverFreeOrIntention) {
  const auto id = agenda("2026-03-10");
  const auto ok = block(id, "suggestion", "", R"(["memory:1"])");
  const auto withdrawn = block(id, "suggestion", "", R"(["blocked:1"])");
  const auto free = block(id, "free", "", R"(["blocked:1"])", "2026-03-10T12:00:00Z", "2026-03-10T13:00:00Z");
  const auto intention = block(id, "intention", "", "not json", "2026-03-10T13:00:00Z", "2026-03-10T14:00:00Z");
  const auto blocks = _day_view_blocks(con, "Europe/Berlin", id, &cfg, clock, gate());
  ASSERT_EQ(blocks.size(), 4u);
  // Keyed by id, so the checks do not depend on the order of blocks that share a start.
  std::map<std::int64_t, ordered_json> by;
  for (const auto& b : blocks) by[b["id"].get<std::int64_t>()] = b;
  EXPECT_EQ(by[ok]["title"], "Block");
  EXPECT_EQ(by[withdrawn]["title"], "Source unavailable");
  EXPECT_EQ(by[withdrawn]["source_available"], false);
  EXPECT_EQ(by[withdrawn]["removal_token"], nullptr);
  EXPECT_EQ(by[free]["title"], "Block");
  EXPECT_EQ(by[intention]["title"], "Block");
  // Without an installed gate every cited block is masked.
  const auto ungated = _day_view_blocks(con, "Europe/Berlin", id, &cfg, clock, Gate{});
  // Both suggestions cite a source and come first by start as well as by id, so entry 0 is a cited
  // block whichever of the two leads.
  EXPECT_EQ(ungated[0]["title"], "Source unavailable");
  EXPECT_EQ(_day_view_blocks(con, "Europe/Berlin", std::nullopt, &cfg, clock, gate()), ordered_json::array());
}

// The seams are replaced for the whole process and put back in the last line. The checks in
// between are EXPECT, which carries on after a failure; a failing ASSERT would return early and
// leave the replacement in place for later tests.
TEST_F(DayView, GuessCitingAnEventNeedsTheOwnersConfirmedDo) {
  auto seams = day_planner::material_seams();
  day_planner::MaterialSeams mine = seams;
  // This check allows everything, so that only the event's role can decide whether the guess is
  // shown.
  mine.proactive_refs_allowed = [](store::Db&, const std::vector<std::string>&) { return true; };
  day_planner::set_material_seams(mine);
  const auto id = agenda("2026-03-10");
  event(7, "2026-03-10T15:00:00Z", "2026-03-10T16:00:00Z", "Home");
  const auto guess = block(id, "guess", "", R"(["event:7"])");
  // The blocks are built anew on each call, so each role change is seen. The plain return type
  // copies the element out of the temporary array. Index 0 is enough because the agenda holds a
  // single block.
  auto shown = [&] { return _day_view_blocks(con, "Europe/Berlin", id, &cfg, clock, gate())[0]; };
  // Three states in turn: the right claim but unconfirmed, confirmed but the wrong claim, then
  // both right. Only the last may show the block, so neither condition can be dropped unnoticed.
  role("event:7", "do", "owner", false);
  EXPECT_EQ(shown()["title"], "Source unavailable");
  role("event:7", "attend", "owner", true);
  EXPECT_EQ(shown()["title"], "Source unavailable");
  role("event:7", "do", "owner", true);
  const auto b = shown();
  EXPECT_EQ(b["id"], guess);
  EXPECT_EQ(b["title"], "Block");
  EXPECT_EQ(b["evidence_refs"], ordered_json::array({"event:7"}));
  day_planner::set_material_seams(seams);
}

// An anchor shows through its entry however long ago the entry or its
// series began.
TEST_F(DayView, AnchorsOfEntriesThatBeganLongAgoAreShown) {
  const auto id = agenda("2026-03-10");
  // The summary is "Block", the title that block() writes, instead of the fixture's usual "Entry".
  auto entry = [&](std::int64_t eid, const std::string& ts, const std::string& end) {
    event(eid, ts, end, "Work",
          ordered_json{{"source_record_id", "uid-" + std::to_string(eid)}, {"summary", "Block"}, {"calendar", "Work"}}.dump());
  };
  entry(7, "2026-01-20T08:00:00Z", "2026-03-20T18:00:00Z");   // began seven weeks before
  // One entry a week at 17:00 UTC, from 52 weeks back up to last week, under ids 101 to 152, clear
  // of entries 7 and 8. The anchor cites only this week's instance, so a long past of like entries
  // must not hide it.
  for (int week = 52; week >= 1; --week) {
    const auto t = std::chrono::sys_days{std::chrono::year{2026} / 3 / 10} - std::chrono::weeks{week} + std::chrono::hours{17};
    entry(100 + week, util::iso_utc(t), util::iso_utc(t + std::chrono::hours{1}));
  }
  entry(8, "2026-03-10T17:00:00Z", "2026-03-10T18:00:00Z");   // this week's instance of the series
  // The trip's block covers just a part of its entry, which runs for weeks around this day, while
  // the swim block has exactly the hours of its entry.
  const auto trip = block(id, "anchor", "event:7", std::nullopt, "2026-03-10T08:00:00Z", "2026-03-10T16:00:00Z");
  const auto swim = block(id, "anchor", "event:8", std::nullopt, "2026-03-10T17:00:00Z", "2026-03-10T18:00:00Z");
  std::map<std::int64_t, std::string> shown;
  for (const auto& b : _day_view_blocks(con, "Europe/Berlin", id, &cfg, clock, gate()))
    shown[b["id"].get<std::int64_t>()] = b["source_ref"].get<std::string>();
  EXPECT_EQ(shown, (std::map<std::int64_t, std::string>{{trip, "event:7"}, {swim, "event:8"}}));
}

TEST_F(DayView, EvidenceVersionsWalk) {
  // The row count makes each node_key distinct. The return value is a ready reference,
  // "graph_node:<id>"; its prefix has 11 characters, so substr(11) further down yields the bare
  // id.
  auto node = [&](const std::string& status, const std::string& evidence, const std::optional<std::string>& until) {
    con.exec("INSERT INTO graph_nodes(type, node_key, label, evidence, status, valid_until, created_at, updated_at) "
             "VALUES ('claim', ?, 'n', ?, ?, ?, 't', 'u')",
             {"k" + std::to_string(con.scalar_int("SELECT count(*) FROM graph_nodes").value_or(0)), evidence, status,
              until});
    const auto id = con.last_insert_rowid();
    con.commit();
    return "graph_node:" + std::to_string(id);
  };
  const std::string leaf = node("active", "[]", std::nullopt);
  // The evidence mixes a reference with an object. The walk has to follow the first and must not
  // fail on the second.
  const std::string parent = node("active", "[\"" + leaf + "\", {\"x\": 1}]", std::nullopt);
  const auto versions = whole_day_review::evidence_versions(con, {parent, "memory:3"}, clock);
  ASSERT_TRUE(versions);
  // Parent, its leaf and memory:3 are all in play, yet the count is two and not three.
  EXPECT_EQ(versions->size(), 2u);
  const std::string change = "graph_change:" + leaf.substr(11) + "@2026-03-01";
  EXPECT_EQ(whole_day_review::evidence_versions(con, {change}, clock)->size(), 1u);
  // Each of these gives no result at all, not a shorter one: a rejected node, one whose validity
  // ended before the clock's 10 March, one whose end date cannot be read, and an id without a row.
  EXPECT_FALSE(whole_day_review::evidence_versions(con, {node("rejected", "[]", std::nullopt)}, clock));
  EXPECT_FALSE(whole_day_review::evidence_versions(con, {node("active", "[]", "2026-03-01T00:00:00Z")}, clock));
  EXPECT_FALSE(whole_day_review::evidence_versions(con, {node("active", "[]", "tomorrow")}, clock));
  EXPECT_FALSE(whole_day_review::evidence_versions(con, {"graph_node:999"}, clock));

  // Pins the limit from both sides: 64 references pass and the 65th makes the whole result empty.
  std::vector<std::string> many;
  for (int i = 0; i < 64; ++i) many.push_back("memory:" + std::to_string(i));
  EXPECT_TRUE(whole_day_review::evidence_versions(con, many, clock));
  many.push_back("memory:64");
  EXPECT_FALSE(whole_day_review::evidence_versions(con, many, clock));

  const std::string homed = node("active", "[]", std::nullopt);
  con.exec("INSERT INTO thread_homes(node_id, module, watch_only, origin, updated_at) "
           "VALUES (?, 'family', 1, 'birth', '2026-03-01T00:00:00Z')",
           {std::stoll(homed.substr(11))});
  con.commit();
  // This check permits everything, so the refusal that follows can only come from the watch-only
  // flag.
  whole_day_review::RefsAllowed yes = [](store::Db&, const std::vector<std::string>&, const std::optional<std::string>&) {
    return true;
  };
  EXPECT_FALSE(whole_day_review::evidence_versions(con, {homed}, clock, &yes));  // watch-only home
  con.exec("UPDATE thread_homes SET watch_only = 0");
  con.commit();
  std::optional<std::string> asked;
  // Records the module it is asked about. That shows the node's home module reaches the check, and
  // that a refusal there ends the walk even when the home is no longer watch-only.
  whole_day_review::RefsAllowed no = [&](store::Db&, const std::vector<std::string>&,
                                         const std::optional<std::string>& module) {
    asked = module;
    return false;
  };
  EXPECT_FALSE(whole_day_review::evidence_versions(con, {homed}, clock, &no));
  EXPECT_EQ(asked, "family");
  EXPECT_TRUE(whole_day_review::evidence_versions(con, {homed}, clock, &yes));
}

TEST_F(DayView, ViewReportsNewChangedAndRemoved) {
  const auto id = agenda("2026-03-10");
  block(id, "suggestion", "");
  auto day = [&](ordered_json blocks) {
    return ordered_json{{"date", "2026-03-10"}, {"agenda_id", id}, {"blocks", std::move(blocks)}};
  };
  // The minutes match the clock texts: 11:00 is 660 and 12:00 is 720. Blocks are built by hand
  // here, so titles and masking can change without touching the database.
  auto shown = [](int id, const char* kind, const char* title) {
    return ordered_json{{"id", id}, {"title", title}, {"start", "11:00"}, {"end", "12:00"}, {"start_min", 660},
                        {"end_min", 720}, {"kind", kind}, {"status", "planned"}, {"reason", ""}};
  };
  const auto first = day({shown(1, "anchor", "Standup"), shown(2, "suggestion", "Read"), shown(3, "free", "")});
  auto v = plan_review::view(con, first);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["has_baseline"], false);
  ASSERT_EQ((*v)["changes"].size(), 1u);  // no anchor without a receipt, never a free block
  EXPECT_EQ((*v)["changes"][0]["id"], 2);
  // An acknowledgement must carry the revision that view() gave for this same day. Any other text
  // is refused, so a plan the owner has not seen cannot become the baseline.
  EXPECT_THROW(plan_review::acknowledge(con, first, "stale", clock), plan_review::Refused);
  plan_review::acknowledge(con, first, (*v)["revision"].get<std::string>(), clock);
  con.commit();

  // Block 2 keeps its id but is now masked. Its new title must not count as a change, and the free
  // block that has gone must not count as removed. That leaves two changes: the new anchor 4 and
  // the removed anchor 1.
  auto masked = shown(2, "suggestion", "Source unavailable");
  masked["source_available"] = false;
  v = plan_review::view(con, day({shown(4, "anchor", "Lunch"), masked}));
  ASSERT_EQ((*v)["changes"].size(), 2u) << v->dump();
  EXPECT_EQ((*v)["changes"][0], (ordered_json{{"id", 4}, {"kind", "new"}, {"before", nullptr}}));
  EXPECT_EQ((*v)["changes"][1]["kind"], "removed");
  EXPECT_EQ((*v)["changes"][1]["before"]["title"], "Standup");

  // A receipt that cannot be parsed counts as no receipt, so the view still answers and reports no
  // baseline.
  con.exec("UPDATE sys_kv SET value = 'not json' WHERE key = 'handover.plan-review:2026-03-10'");
  con.commit();
  EXPECT_EQ(plan_review::view(con, first)->at("has_baseline"), false);
  EXPECT_FALSE(plan_review::view(con, ordered_json{{"date", "2026-03-10"}, {"agenda_id", nullptr}}));
}

// The stored text form of a revision: compact canonical JSON with non-ASCII
// kept, which the chat's handover selections already hold.
TEST_F(DayView, RevisionTextFormIsPinned) {
  // The keys are out of order on purpose, both at the top and inside the block. The expected text
  // has them sorted, without spaces and with "é" as it is; a change in any of these would alter
  // every revision already stored.
  const ordered_json m = {{"id", 1}, {"local_date", "2026-03-10"}, {"status", "draft"},
                          {"blocks", ordered_json::array({{{"title", "Café"}, {"id", 2}}})}};
  EXPECT_EQ(plan_review::revision(m), util::sha256_hex(R"({"blocks":[{"id":2,"title":"Café"}],"id":1,)"
                                                      R"("local_date":"2026-03-10","status":"draft"})"));
}

TEST_F(DayView, RemovalDisplayRestoresTitleAndNotes) {
  // Null texts come back as empty strings, while other fields such as `kind` pass through
  // unchanged. The last check shows that an absent title is not added.
  const ordered_json r = {{"removal_id", 3}, {"title", nullptr},
                          {"notes", ordered_json::array({{{"id", 1}, {"text", nullptr}, {"kind", "occurrence"}},
                                                         {{"id", 2}, {"text", "Too tired"}}})}};
  const auto d = routes::removal_display(con, r);
  EXPECT_EQ(d["title"], "");
  EXPECT_EQ(d["removal_id"], 3);
  EXPECT_EQ(d["notes"][0], (ordered_json{{"id", 1}, {"text", ""}, {"kind", "occurrence"}}));
  EXPECT_EQ(d["notes"][1]["text"], "Too tired");
  EXPECT_FALSE(routes::removal_display(con, ordered_json{{"block_id", 1}}).contains("title"));
}

}  // namespace
}  // namespace kavio::agenda::day_view
