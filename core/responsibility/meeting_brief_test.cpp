/*
 * Runs the brief round against a fresh database copy under a clock fixed on a Monday at 08:00 UTC.
 * Each test books calendar rows with the roles, graph nodes and claims a brief depends on, calls
 * `check`, and then reads the receipt together with the rows it left behind. The receipt's source
 * references lead back to the case, which is how later steps find what was queued. Rows are
 * committed before a round starts, because the round expects no open transaction. Times are
 * offsets from the fixed clock, so whether a meeting is due follows from the 12-hour default lead.
 */
#include "responsibility/meeting_brief.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "graph/project.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/testing.hpp"

namespace kavio::meeting_brief {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono;

class meeting_brief_test : public ::testing::Test {
 protected:
  // The permission seam reads `permitted` when it is called, so a test can flip the flag after
  // set-up. The action echo is left empty, which means no node counts as this program's own
  // action.
  void SetUp() override {
    path = store::testing::fresh_db_copy(dir.path());
    con = store::Db::open(path);
    init({[this](store::Db&, const std::vector<std::string>&, const util::Clock&) { return permitted; }, {}});
  }
  // The installed seam holds `this`; replacing it here keeps a process-wide function from pointing
  // at a destroyed fixture.
  void TearDown() override { init({}); }

  // Counted from the clock's present time, so the same offset gives a later text once a test has
  // advanced the clock.
  std::string in_hours(int h, int m = 0) { return util::iso_utc(clock.now() + hours(h) + minutes(m)); }
  // Row id in `events` and row id in `graph_nodes`; the two are separate numbers and go into
  // different queries.
  struct Meeting {
    std::int64_t event = 0, node = 0;
  };
  // A calendar entry judged `attend`, its event node and, when `held`, a
  // claim about it.
  Meeting meeting(const std::string& title, int start_hours, bool held = true, const json& extra = json::object(),
                  const std::string& claim = "attend") {
    json payload = {{"title", title}};
    // Keys in `extra` win over the default payload, so a test can add `all_day` or even replace
    // the title.
    for (auto it = extra.begin(); it != extra.end(); ++it) payload[it.key()] = it.value();
    con.exec("INSERT INTO events(ts, ts_end, source, payload) VALUES (?, ?, 'calendar', ?)",
             {in_hours(start_hours), in_hours(start_hours + 1), payload.dump()});
    Meeting m;
    // Read before the next insert, which would replace the connection's last row id.
    m.event = con.last_insert_rowid();
    con.exec("INSERT INTO agenda_event_roles(event_ref, role, judged_at) VALUES (?, ?, '2026-06-01T00:00:00Z')",
             {"event:" + std::to_string(m.event), claim});
    con.commit();
    graph::Fields f;
    f.label = title;
    // The node key is computed from the stored row by the projection's own function, so the round
    // can match the calendar entry to this node.
    m.node = graph::upsert_node(con, clock, "event", key(m.event), json{{"title", title}}, f);
    if (held) {
      graph::Fields c;
      c.label = "The budget for " + title + " needs a decision";
      const std::int64_t fact = graph::upsert_node(con, clock, "claim", "claim:" + std::to_string(m.event), json::object(), c);
      // The edge from the claim to the meeting node is what makes something held about the
      // meeting; without it no brief is due.
      graph::add_edge(con, clock, fact, m.node, "about");
    }
    con.commit();
    return m;
  }
  // The event must exist, as the row is used without a test for absence.
  std::string key(std::int64_t event) {
    const auto r = con.query_one("SELECT ts, payload FROM events WHERE id = ?", {event});
    return graph::project::event_node_key_text("calendar", r->get_text("payload"), event, r->get_text("ts"));
  }
  // Changes the calendar row alone and keeps the one-hour length. The graph node, its claim and
  // any open case stay as they were, so the next round has to notice the move itself.
  void move(std::int64_t event, int start_hours) {
    con.exec("UPDATE events SET ts = ?, ts_end = ? WHERE id = ?", {in_hours(start_hours), in_hours(start_hours + 1), event});
    con.commit();
  }
  json case_row(std::int64_t id) {
    const auto r = con.query_one("SELECT state, judgment, source_reason, operation_payload, result, attempt_count"
                                 " FROM responsibilities WHERE id = ?",
                                 {id});
    // An empty result column becomes an empty object, so a test can look up `reason` on a case
    // that has no result yet.
    return json{{"state", r->get_text("state")},
                {"judgment", r->get_text("judgment")},
                {"source_reason", r->get_text("source_reason")},
                {"payload", json::parse(r->get_text("operation_payload"))},
                {"result", r->get_text("result").empty() ? json::object() : json::parse(r->get_text("result"))},
                {"attempt_count", r->get_int("attempt_count")}};
  }
  // The second source reference of the first finding names the case: "responsibility:7" gives 7.
  // The receipt must hold at least one finding.
  std::int64_t queued_case(const json& receipt) {
    const std::string ref = receipt["findings"][0]["source_refs"][1].get<std::string>();
    return std::stoll(ref.substr(std::string("responsibility:").size()));
  }

  // Declared ahead of `con`: members are destroyed in reverse order, so the connection goes before
  // its directory.
  kavio::util::testing::TempDir dir;
  std::string path;
  store::Db con;
  // No `meeting_brief` section, so the lead is the default 720 minutes; UTC keeps the expected
  // "When" texts equal to the stored times.
  json cfg = {{"timezone", "UTC"}};
  bool permitted = true;
  util::FixedClock clock{*util::parse_iso_utc("2026-06-01T08:00:00Z")};
};

TEST_F(meeting_brief_test, LeadAndNamedPeople) {
  // Zero, one minute more than 48 hours, a boolean, a string and a fraction all fall back to the
  // default instead of being clamped or converted.
  for (const json& bad : {json(0), json(2881), json(true), json("60"), json(90.5)})
    EXPECT_EQ(responsibility::read_meeting_brief_settings({{"meeting_brief", {{"lead_minutes", bad}}}}).lead_minutes,
              720)
        << bad;
  EXPECT_EQ(responsibility::read_meeting_brief_settings({{"meeting_brief", {{"lead_minutes", 30}}}}).lead_minutes, 30);
  EXPECT_EQ(responsibility::read_meeting_brief_settings(json::object()).lead_minutes, 720);
  // The lead is elapsed time: 12:00 UTC less 720 minutes is 00:00 UTC, although European clocks
  // change during that span.
  EXPECT_EQ(util::iso_utc(prepare_at(*util::parse_iso_utc("2026-03-29T12:00:00Z"), 720)), "2026-03-29T00:00:00Z");
  std::map<std::string, std::int64_t> people;
  for (const char* name : {"Al", "Sam Reed", "Ann", "Jürgen"}) {
    graph::Fields f;
    f.label = name;
    people[name] = graph::upsert_node(con, clock, "person", std::string("person:") + name, f);
  }
  con.commit();
  // "Al" is under three characters and "Ann" occurs only inside "Annual", so Sam Reed alone is
  // found, in spite of the lower case.
  EXPECT_EQ(named_people(con, "Call with Al and sam reed about the Annual plan"), std::vector<std::int64_t>{people["Sam Reed"]});
  EXPECT_EQ(named_people(con, "Lunch: Ann, JÜRGEN"), (std::vector<std::int64_t>{people["Ann"], people["Jürgen"]}));
}

// Whoever is named is found, however many people come before them.
TEST_F(meeting_brief_test, NamedPeopleAreFoundByNameAmongMany) {
  // The ë sends these names down the path for non-ASCII labels, and their lower node ids put them
  // ahead of the people searched for.
  for (int i = 0; i < 150; ++i) {
    graph::Fields f;
    f.label = "Zoë Nummer " + std::to_string(i);
    graph::upsert_node(con, clock, "person", "person:z" + std::to_string(i), f);
  }
  std::map<std::string, std::int64_t> people;
  for (const char* name : {"Ann", "Jürgen", "Sam Reed"}) {
    graph::Fields f;
    f.label = name;
    people[name] = graph::upsert_node(con, clock, "person", std::string("person:") + name, f);
  }
  con.commit();
  EXPECT_EQ(named_people(con, "Lunch with ANN"), std::vector<std::int64_t>{people["Ann"]});
  // "Zoë Nummer 1" and "Zoë Nummer 14" also begin this text's last name but end inside a number,
  // so only 149 matches. It comes first because results are ordered by node id.
  EXPECT_EQ(named_people(con, "Call: jürgen, Sam Reed and zoë nummer 149"),
            (std::vector<std::int64_t>{*con.scalar_int("SELECT id FROM graph_nodes WHERE node_key = 'person:z149'"),
                                       people["Jürgen"], people["Sam Reed"]}));
  EXPECT_EQ(named_people(con, "Annual plan"), std::vector<std::int64_t>{});
}

TEST_F(meeting_brief_test, BriefQueuedThenWithdrawnWhenMoved) {
  // Starts at 19:00, so preparation was due at 07:00, an hour ago. The next meeting starts at
  // 21:00 and is due only at 09:00, so it yields no finding.
  const Meeting m = meeting("Budget review", 11);
  meeting("Too far", 13);
  // Taken before any case exists and compared again after queuing, to show that the round's own
  // case does not count as a change of source.
  const std::string before = source_version(con, cfg, clock);
  const json r = check(con, cfg, clock);
  EXPECT_EQ(r["title"], "Meeting briefs");
  ASSERT_EQ(r["findings"].size(), 1u);
  EXPECT_EQ(r["findings"][0]["kind"], "brief_queued");
  EXPECT_EQ(r["findings"][0]["title"], "Budget review");
  EXPECT_EQ(r["next_step"], "responsibility_lane_writes_the_brief");
  const std::int64_t id = queued_case(r);
  const json c = case_row(id);
  EXPECT_EQ(c["judgment"], "Meeting brief: Budget review");
  EXPECT_EQ(c["source_reason"], "meeting_brief_due");
  EXPECT_EQ(c["payload"]["deliverable"], true);
  EXPECT_EQ(c["payload"]["meeting_brief"]["node_key"], key(m.event));
  EXPECT_EQ(c["payload"]["meeting_brief"]["when"], "Mon 01 Jun 19:00");
  // Placed by code, without a model: the calendar's meeting goes to work.
  EXPECT_EQ(con.scalar_text("SELECT module FROM responsibilities WHERE id = ?", {id}), "work");
  EXPECT_EQ(con.scalar_text("SELECT guard FROM module_births WHERE responsibility_id = ?", {id}), "code_fallback");
  json record = {{"operation_payload", c["payload"]}, {"evidence", json::array()}};
  EXPECT_TRUE(case_current(con, clock, record));
  // A payload without `meeting_brief` belongs to some other kind of case, which this check must
  // let through.
  EXPECT_TRUE(case_current(con, clock, json{{"operation_payload", {{"deliverable", true}}}}));
  const auto sit = situation(con, cfg, clock, record);
  ASSERT_TRUE(sit.has_value());
  EXPECT_EQ((*sit)["lines"], (json{"Meeting: Budget review", "When: Mon 01 Jun 19:00"}));
  // Nothing new on an unchanged run.
  EXPECT_EQ(check(con, cfg, clock, &r)["findings"].size(), 0u);
  EXPECT_EQ(source_version(con, cfg, clock), before);
  // Moved beyond the lead: withdrawn, its draft superseded.
  con.exec("INSERT INTO prepared_drafts(responsibility_id, version, source_node_id, kind, title, body, created_at)"
           " VALUES (?, 1, ?, 'document', 'Brief', 'x', '2026-06-01T08:00:00Z')",
           {id, m.node});
  con.commit();
  // The new start is 04:00 the next day, due at 16:00, so the old case is withdrawn and no
  // replacement is queued. `case_current` already refuses the case before the round cancels it.
  move(m.event, 20);
  EXPECT_FALSE(case_current(con, clock, record));
  const json moved = check(con, cfg, clock, &r);
  EXPECT_EQ(moved["retired"], json{"responsibility:" + std::to_string(id)});
  EXPECT_EQ(case_row(id)["state"], "cancelled");
  EXPECT_EQ(case_row(id)["result"]["reason"], "meeting_changed");
  EXPECT_EQ(*con.scalar_text("SELECT disposition FROM prepared_drafts WHERE responsibility_id = ?", {id}), "superseded");
}

// Each booking fails on one condition: all day, the wrong role, nothing held, or a child's event.
TEST_F(meeting_brief_test, OnlyEligibleHeldAndPermittedMeetings) {
  meeting("All day planning", 5, true, {{"all_day", true}});
  meeting("Parcel arrives", 5, true, json::object(), "notice");
  meeting("Pay the bill", 5, true, json::object(), "do");
  meeting("Nothing held", 5, false);
  const std::int64_t kid = meeting("School play", 5).event;
  con.exec("UPDATE agenda_event_roles SET subject = 'child' WHERE event_ref = ?", {"event:" + std::to_string(kid)});
  // Inserted without the helper, so it has neither role nor node; it is reported as missing
  // instead of being dropped silently.
  con.exec("INSERT INTO events(ts, ts_end, source, payload) VALUES (?, ?, 'calendar', '{\"title\": \"New booking\"}')",
           {in_hours(3), in_hours(4)});
  const std::int64_t bare = con.last_insert_rowid();
  con.commit();
  const json r = check(con, cfg, clock);
  EXPECT_EQ(r["findings"], json::array());
  EXPECT_EQ(r["missing"], (json{{{"source_ref", "event:" + std::to_string(bare)}, {"reason", "meeting_not_in_graph_yet"}}}));
  EXPECT_EQ(*con.scalar_int("SELECT count(*) FROM responsibilities"), 0);
  // Without permission the entries disappear from the list itself, before eligibility is
  // considered.
  permitted = false;
  EXPECT_TRUE(meetings(con, clock).empty());
}

// Every event node carries the custody mark; only a custody event is left out.
TEST_F(meeting_brief_test, OnlyAMeetingMarkedCustodyIsLeftOut) {
  const Meeting plain = meeting("Budget review", 5);
  const Meeting handover = meeting("Handover", 6);
  // A mark that is present but false must not exclude the meeting, so testing for the key alone
  // would fail here.
  con.exec("UPDATE graph_nodes SET props = json_set(props, '$.custody', json('false')) WHERE id = ?", {plain.node});
  con.exec("UPDATE graph_nodes SET props = json_set(props, '$.custody', json('true')) WHERE id = ?", {handover.node});
  con.commit();
  const json r = check(con, cfg, clock);
  ASSERT_EQ(r["findings"].size(), 1u);
  EXPECT_EQ(r["findings"][0]["title"], "Budget review");
  EXPECT_EQ(*con.scalar_int("SELECT count(*) FROM responsibilities"), 1);
}

TEST_F(meeting_brief_test, RevisionLimitAndPassedMeetings) {
  const Meeting m = meeting("Board call", 6);
  const std::int64_t id = queued_case(check(con, cfg, clock));
  // The brief has been opened three more times: a fourth re-opening is refused.
  con.exec("UPDATE responsibilities SET attempt_count = 3 WHERE id = ?", {id});
  con.commit();
  // Moving from 14:00 to 15:00 keeps the meeting within the lead but changes its fingerprint, so
  // only the revision limit can stop the brief from reopening.
  move(m.event, 7);
  const json again = check(con, cfg, clock);
  EXPECT_EQ(again["findings"], json::array());
  EXPECT_EQ(case_row(id)["state"], "cancelled");
  EXPECT_EQ(*con.scalar_int("SELECT count(*) FROM responsibilities"), 1);
  // A brief whose document was saved closes done once the meeting is over.
  const Meeting n = meeting("Team sync", 2);
  // The refused board call adds no finding, so the first finding is the team sync's.
  const std::int64_t saved = queued_case(check(con, cfg, clock));
  con.exec("UPDATE responsibilities SET result = ? WHERE id = ?", {json{{"receipt", "artifact_saved"}}.dump(), saved});
  con.commit();
  (void)n;
  // The time is now 12:00: the team sync ran from 10:00 to 11:00 and is over, while the board call
  // is still ahead.
  clock.advance({.hours = 4});
  check(con, cfg, clock);
  EXPECT_EQ(case_row(saved)["state"], "done");
  EXPECT_EQ(case_row(saved)["result"]["reason"], "meeting_passed");
}

}  // namespace
}  // namespace kavio::meeting_brief
