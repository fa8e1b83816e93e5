// Proposed priorities and the matter pile on a real SQLite file, with the
// open-thread index and the proactive-use check injected.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agenda/planner/day_planner_material.hpp"
#include "agenda/planner/priorities.hpp"
#include "calendar/testing/calendar_test_support.hpp"
#include "graph/knowledge.hpp"
#include "ledger/ledger.hpp"
#include "store/db.hpp"

namespace kavio::agenda::priorities {
namespace {

using nlohmann::ordered_json;

// One open thread as a test states it; add_threads turns it into the JSON record the injected
// index returns. A thread with eligible false stays in the index but must not count towards its
// area.
struct Thread {
  std::string module;
  std::string importance = "normal";
  bool eligible = true;
};

// The thread list and the withheld refs live in the fixture, and the injected callbacks read them
// at call time. A test therefore changes what derive sees by editing these two members, without
// installing the seams again.
struct PriorityFixture : ::testing::Test {
  calendar::testing::TempDb db;
  // Bound to db's connection, so db has to be declared first: members are initialised in
  // declaration order.
  store::Db& con = db.con;
  util::FixedClock clock{*util::parse_iso_utc("2026-03-10T09:00:00Z")};
  const ordered_json cfg = {{"timezone", "UTC"}};
  std::vector<ordered_json> threads;
  std::set<std::string> withheld;

  void SetUp() override { install(); }
  // The callbacks capture this, so they have to be replaced before the fixture is destroyed. The
  // hooks that the sweep test gives the ledger are dropped here too.
  void TearDown() override {
    day_planner::set_material_seams({});
    ledger::init({});
  }
  void install() {
    day_planner::MaterialSeams s;
    s.open_threads = [this](store::Db&, const util::Clock&, const std::string&) { return threads; };
    // One withheld ref refuses the whole list, whatever the other refs are.
    s.proactive_refs_allowed = [this](store::Db&, const std::vector<std::string>& refs) {
      for (const auto& r : refs)
        if (withheld.count(r)) return false;
      return true;
    };
    day_planner::set_material_seams(s);
  }
  void add_threads(const std::vector<Thread>& ts) {
    for (const auto& t : ts) {
      // Numbering follows the current size, so refs run graph_node:100, graph_node:101 and on
      // across calls, and start at 100 again after threads.clear(). The expected evidence below
      // depends on this.
      const auto n = static_cast<std::int64_t>(threads.size()) + 100;
      threads.push_back({{"ref", "graph_node:" + std::to_string(n)},
                         {"node_id", n},
                         {"group", "ready"},
                         {"primary_module", t.module},
                         {"work_eligible", t.eligible},
                         {"importance", t.importance}});
    }
  }
  // The value is JSON text, which is why strings arrive with their own quotes, as in "\"design\"".
  // A second call with the same key replaces the value instead of adding a row.
  void fact(const std::string& key, const std::string& value) {
    con.exec("INSERT INTO owner_facts(key, value, updated_at) VALUES (?, ?, '2026-03-01T00:00:00Z') "
             "ON CONFLICT(key) DO UPDATE SET value = excluded.value", {key, value});
    con.commit();
  }
  // Passes no theme_links, so proposal() does not pick these rows up and a test can tell them from
  // inferred ones. std::get throws if the new key is not an integer.
  std::int64_t goal(const std::string& domain, const std::string& priority, int confirmed,
                    const std::string& status = "active") {
    auto key = graph::insert(con, "goals",
                             {{"title", domain + " goal"}, {"domain", domain}, {"priority", priority}, {"status", status},
                              {"user_confirmed", confirmed}, {"confidence", 1.0}, {"created_at", "2026-03-01T00:00:00Z"}});
    con.commit();
    return std::get<std::int64_t>(key);
  }
  // Commits after the refresh so that the next step starts from stored rows. The result counts
  // changed proposals: 1 for one written or expired, 0 when nothing moved.
  int run_refresh() {
    const int n = refresh(con, cfg, clock);
    con.commit();
    return n;
  }
  // Finds the inferred goal by its link. The quotes inside the pattern make the area match as a
  // whole list entry, and the newest row wins if there are several.
  std::optional<store::Row> proposal(const std::string& area) {
    return con.query_one("SELECT * FROM goals WHERE theme_links LIKE ? ORDER BY id DESC",
                         {"%\"priority:" + area + "\"%"});
  }
};

// The expected confidences fit 0.20 plus 0.08 per matter plus 0.05 per standing fact, held at
// 0.60. Two threads give 0.36, three with two facts 0.20 + 0.24 + 0.10 = 0.54, and five with two
// facts would reach 0.70 but stop at 0.60. Weights fit 2 per normal thread and 4 per urgent one.
TEST_F(PriorityFixture, DeriveWeighsOpenWorkByArea) {
  struct Case {
    const char* name;
    std::vector<Thread> threads;
    std::vector<std::pair<std::string, std::string>> facts;
    std::string confirmed_goal_area;
    std::vector<std::tuple<std::string, double, int, std::vector<std::string>>> want;   // area, confidence, weight, signals
  };
  // An empty want list means that nothing may be proposed. In the last row four areas have two
  // threads each but three come back: family leads with 8, admin and work tie at 4 and appear in
  // alphabetical order, and the quiet finance pair drops off the end.
  const std::vector<Case> cases = {
      {"two work threads", {{"work"}, {"work"}}, {}, "", {{"work", 0.36, 4, {}}}},
      {"three threads and both work facts",
       {{"work"}, {"work"}, {"work"}},
       {{"work.domain", "\"design\""}, {"work.recurring_meetings", "[\"standup\"]"}},
       "",
       {{"work", 0.54, 6, {"work.domain", "work.recurring_meetings"}}}},
      {"five threads reach the ceiling",
       {{"work"}, {"work"}, {"work"}, {"work"}, {"work"}},
       {{"work.domain", "\"design\""}, {"work.recurring_meetings", "true"}},
       "",
       {{"work", 0.6, 10, {"work.domain", "work.recurring_meetings"}}}},
      {"removed, empty and false facts do not stand",
       {{"work"}, {"work"}},
       {{"work.domain", "null"}, {"work.recurring_meetings", "[]"}, {"household.children_signals", "false"}},
       "",
       {{"work", 0.36, 4, {}}}},
      {"health is never proposed", {{"health"}, {"health"}, {"health"}, {"health"}}, {}, "", {}},
      {"one matter is too few", {{"work"}}, {}, "", {}},
      {"ineligible threads do not count", {{"work"}, {"work", "normal", false}}, {}, "", {}},
      {"an area outside the catalogue", {{"astrology"}, {"astrology"}}, {}, "", {}},
      {"a confirmed goal holds the area", {{"social"}, {"social"}}, {}, "social", {}},
      {"heaviest first, at most three",
       {{"work"}, {"work"}, {"family", "urgent"}, {"family", "urgent"}, {"finance", "quiet"}, {"finance", "quiet"},
        {"admin"}, {"admin"}},
       {},
       "",
       {{"family", 0.36, 8, {}}, {"admin", 0.36, 4, {}}, {"work", 0.36, 4, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Threads and facts are reset for each case, but goals are not. The confirmed social goal
    // therefore still holds its area in the row after it, which has no social threads; a row
    // expecting a social proposal would have to come earlier.
    threads.clear();
    con.exec("DELETE FROM owner_facts");
    con.commit();
    add_threads(c.threads);
    for (const auto& [k, v] : c.facts) fact(k, v);
    if (!c.confirmed_goal_area.empty()) goal(c.confirmed_goal_area, "high", 1);
    const auto got = derive(con, cfg, clock);
    // Stops the test here on a size mismatch, since the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].area, std::get<0>(c.want[i]));
      EXPECT_DOUBLE_EQ(got[i].confidence, std::get<1>(c.want[i]));
      EXPECT_EQ(got[i].weight, std::get<2>(c.want[i]));
      EXPECT_EQ(got[i].signals, std::get<3>(c.want[i]));
      // Counts the area's threads without looking at eligible, so it equals the evidence size only
      // because the row with an ineligible thread expects no proposal.
      const auto matters = std::count_if(c.threads.begin(), c.threads.end(),
                                         [&](const Thread& t) { return t.module == got[i].area; });
      EXPECT_EQ(got[i].evidence.size(), static_cast<std::size_t>(matters));
    }
  }
  // Clearing restarts the refs at 100, and the last case stored no facts, so the evidence can be
  // named exactly.
  threads.clear();
  add_threads({{"work"}, {"work"}});
  const auto p = derive(con, cfg, clock);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].title, "Work: open matters");
  EXPECT_EQ(p[0].evidence, (std::vector<std::string>{"graph_node:100", "graph_node:101"}));
  withheld = {"graph_node:100"};
  EXPECT_TRUE(derive(con, cfg, clock).empty());   // one permitted matter is too few
}

// Follows one inferred row through insert, update in place, expiry, return and rejection. The
// steps build on each other: the threads, the fact and the row id carry over, so moving a step
// changes the expected numbers.
TEST_F(PriorityFixture, RefreshWritesSettlesAndRespectsTheOwnersWord) {
  add_threads({{"work"}, {"work"}});
  EXPECT_EQ(run_refresh(), 1);
  auto row = proposal("work");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get_text("title"), "Work: open matters");
  EXPECT_EQ(row->get_text("status"), "active");
  EXPECT_DOUBLE_EQ(row->get_double("confidence"), 0.36);
  EXPECT_EQ(ordered_json::parse(row->get_text("evidence")), ordered_json::array({"graph_node:100", "graph_node:101"}));
  EXPECT_EQ(ordered_json::parse(row->get_text("theme_links")), ordered_json::array({"priority:work"}));
  EXPECT_EQ(row->get_text("domain"), "work");
  EXPECT_EQ(row->get_text("purpose"), PURPOSE);
  EXPECT_EQ(row->get_int("user_confirmed"), 0);
  EXPECT_EQ(row->get_text("created_at"), "2026-03-10T09:00:00Z");
  const std::int64_t id = row->get_int("id");
  // Counts change-feed entries for the goal's graph node; an inferred proposal must leave none.
  // The fallback of -1 keeps an absent result from passing as the expected 0.
  const auto feed = [&] {
    return con
        .scalar_int("SELECT COUNT(*) FROM graph_changes WHERE node_id IN (SELECT id FROM graph_nodes WHERE node_key = ?)",
                    {"goal:" + std::to_string(id)})
        .value_or(-1);
  };
  EXPECT_EQ(feed(), 0);
  EXPECT_EQ(run_refresh(), 0);   // nothing changed

  // Three matters and one standing fact: 0.20 + 0.24 + 0.05 = 0.49. The id stays the same, so
  // stronger evidence updates the row, and the fact is added to its links.
  add_threads({{"work"}});
  fact("work.domain", "\"design\"");
  EXPECT_EQ(run_refresh(), 1);
  row = proposal("work");
  EXPECT_EQ(row->get_int("id"), id);
  EXPECT_DOUBLE_EQ(row->get_double("confidence"), 0.49);
  EXPECT_EQ(ordered_json::parse(row->get_text("theme_links")),
            ordered_json::array({"priority:work", "owner_fact:work.domain"}));
  EXPECT_EQ(feed(), 0);

  // The open work goes away: expired, and back again when it returns.
  auto saved = threads;
  // The work.domain fact is still stored at this point, so a fact without open threads does not
  // keep a proposal standing.
  threads.clear();
  EXPECT_EQ(run_refresh(), 1);
  EXPECT_EQ(proposal("work")->get_text("status"), "expired");
  // The row is already expired, so a second run has nothing left to write.
  EXPECT_EQ(run_refresh(), 0);
  threads = saved;
  EXPECT_EQ(run_refresh(), 1);
  EXPECT_EQ(proposal("work")->get_text("status"), "active");

  // The owner rejects it: never rewritten while the evidence keeps supporting it.
  graph::update(con, "goals", id, {{"status", "rejected"}});
  con.commit();
  // A fourth thread would move the confidence to 0.57 if the row were still being rewritten. The 0
  // below thus shows the rejection holding, not merely unchanged input.
  add_threads({{"work"}});
  EXPECT_EQ(run_refresh(), 0);
  EXPECT_EQ(proposal("work")->get_text("status"), "rejected");
  // A single row for the area shows that the return from expiry reused it and that the rejection
  // did not lead to a second proposal.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM goals WHERE domain = 'work'").value_or(0), 1);
}

TEST_F(PriorityFixture, AConfirmedGoalEndsTheAreasProposalAndAFailedReadChangesNothing) {
  add_threads({{"family"}, {"family"}});
  EXPECT_EQ(run_refresh(), 1);
  // Both family threads stay open, so the change counted by the next refresh comes from the
  // confirmed goal alone: the inferred row is expired although its evidence still stands.
  goal("family", "high", 1);
  EXPECT_EQ(run_refresh(), 1);
  EXPECT_EQ(proposal("family")->get_text("status"), "expired");

  // Starts from the installed seams and replaces the index alone, so the proactive-use check stays
  // in place.
  day_planner::MaterialSeams s = day_planner::material_seams();
  s.open_threads = [](store::Db&, const util::Clock&, const std::string&) -> std::vector<ordered_json> {
    throw std::runtime_error("index unavailable");
  };
  day_planner::set_material_seams(s);
  ::testing::internal::CaptureStderr();
  // A failed read is not taken for an empty index. An empty list expires a standing proposal, as
  // the test above shows, while a throw is logged and reported as no change.
  EXPECT_EQ(run_refresh(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quendo: priority read failed: index unavailable\n");
  EXPECT_EQ(proposal("family")->get_text("status"), "expired");
}

TEST_F(PriorityFixture, ProposedListsStandingProposalsWithPermittedSources) {
  // By position, work gets refs 100 to 102 and family 103 and 104. Work has three matters and no
  // facts, hence the confidence of 0.20 + 0.24 = 0.44.
  add_threads({{"work"}, {"work"}, {"work"}, {"family"}, {"family"}});
  run_refresh();
  auto got = proposed(con);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["title"], "Work: open matters");
  EXPECT_EQ(got[0]["confidence"], 0.44);
  EXPECT_EQ(got[0]["open_matters"], 3);
  EXPECT_EQ(got[0]["user_confirmed"], false);
  EXPECT_EQ(got[0]["domain"], "work");
  EXPECT_TRUE(got[0]["node_id"].is_number_integer());
  EXPECT_EQ(got[1]["title"], "Family: open matters");

  // A withheld source hides the proposal; the planning material shows the rest, without refs.
  withheld = {"graph_node:103"};
  // Ref 103 is one of family's two sources. Ref 104 is still permitted, yet the proposal
  // disappears as a whole.
  got = proposed(con);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["title"], "Work: open matters");
  con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) "
           "VALUES ('2026-03-10', 'UTC', 'draft', 'x', 'x')");
  // Has to be read before another insert on this connection replaces the value.
  const auto agenda = con.last_insert_rowid();
  con.commit();
  const auto m = day_planner::_material(con, clock, agenda, "future");
  // rfind with position 0 is a starts-with test. The blank line straight after the work entry
  // shows that family is not listed and that no refs follow.
  EXPECT_EQ(m.text.rfind("Proposed priorities, inferred from open work and NOT confirmed by the owner. Context only: "
                         "they add no option and carry no weight in placement:\n- Work: open matters (confidence 0.44)\n\n",
                         0),
            0u)
      << m.text;
}

TEST_F(PriorityFixture, TheLedgerSweepRunsTheRefreshAndCommitsIt) {
  add_threads({{"work"}, {"work"}});
  // The sweep is called directly, without run_refresh and its commit, so the closed transaction
  // checked below must be the sweep's own doing.
  ledger::init({[](store::Db& c, const ordered_json& g, const util::Clock& k) { return static_cast<long long>(refresh(c, g, k)); },
                {}});
  ledger::sweep(con, cfg, clock);
  EXPECT_FALSE(con.in_transaction());
  EXPECT_TRUE(proposal("work"));
}

TEST_F(PriorityFixture, PileEntriesLendTheirCasesGoalPriority) {
  const auto high = goal("work", "high", 1);
  const auto low = goal("family", "low", 1);
  // Case 2 links this goal through goal_refs, but as it is unconfirmed, finance must not appear in
  // the case's domains.
  const auto unconfirmed = goal("finance", "high", 0);
  const std::string hi = "goal:" + std::to_string(high), lo = "goal:" + std::to_string(low),
                    un = "goal:" + std::to_string(unconfirmed);
  auto add_case = [&](std::int64_t id, const ordered_json& evidence, const ordered_json& goal_refs,
                      std::optional<std::int64_t> action) {
    con.exec("INSERT INTO responsibilities(id, created_at, updated_at, source_node_id, source_changed_at, source_reason, "
             "judgment, operation, state, evidence, goal_refs, action_id) VALUES (?, 'x', 'x', ?, 'x', 'r', 'j', "
             "'investigate', 'pending', ?, ?, ?)",
             {id, id, evidence.dump(), goal_refs.dump(), action});
  };
  auto add_action = [&](std::int64_t id, const std::string& status, const ordered_json& goal_refs) {
    con.exec("INSERT INTO action_outbox(id, created_at, updated_at, action_type, params, status, disposition, goal_refs) "
             "VALUES (?, 'x', 'x', 'email.send', '{}', ?, 'notify_confirm', ?)",
             {id, status, goal_refs.dump()});
  };
  // Action 1 belongs to case 1 and action 3 to case 2. Action 2 has no case, so its entry rests on
  // its own goal_refs, which name the low-priority goal.
  add_action(1, "executed", ordered_json::array());
  add_action(2, "proposed", ordered_json::array({lo}));
  add_action(3, "proposed", ordered_json::array({hi}));
  add_case(1, ordered_json::array(), ordered_json::array({hi}), 1);                 // not reached, not cited
  add_case(2, ordered_json::array({hi, "message:4"}), ordered_json::array({hi, un}), 3);   // cited
  // Draft 2 is already used, so no document:2 entry is expected.
  con.exec("INSERT INTO prepared_drafts(id, responsibility_id, version, created_at, disposition) VALUES "
           "(1, 2, 1, 'x', 'draft'), (2, 1, 1, 'x', 'used')");
  // The gate decides which matter a question belongs to: question 1 follows case 2 and question 3
  // follows action 2. Question 2 names action 9, which does not exist, so it stands for itself
  // with priority 0. Question 4 is answered and gets no entry.
  con.exec("INSERT INTO inbox_questions(id, created_at, question, question_key, gate_kind, gate_id, stage) VALUES "
           "(1, 'x', 'q', 'k1', 'responsibility', 2, 'open'), (2, 'x', 'q', 'k2', 'action', 9, 'open'), "
           "(3, 'x', 'q', 'k3', 'action', 2, 'open'), (4, 'x', 'q', 'k4', 'responsibility', 1, 'answered')");
  con.commit();

  const auto pile = pile_view::metadata(con);
  // Case 1 names the high goal in goal_refs but does not cite it in its evidence, so the link
  // lends no priority.
  const ordered_json none = {{"matter", "responsibility:1"},
                             {"priority", 0},
                             {"domains", ordered_json::array()},
                             {"reason", "No confirmed goal priority recorded."}};
  const ordered_json cited = {{"matter", "responsibility:2"},
                              {"priority", 3},
                              {"domains", ordered_json::array({"work"})},
                              {"reason", "Linked to your high-priority goal."}};
  struct Want {
    const char* key;
    ordered_json entry;
  };
  // A case's reply, decision, document and question entries carry the case as their matter, so
  // they share one priority and reason instead of being ranked apart.
  const std::vector<Want> want = {
      {"responsibility:1", none},
      {"reply:1", none},
      {"decision:1", none},
      {"responsibility:2", cited},
      {"reply:2", cited},
      {"decision:3", cited},   // the case's action, taken before the outbox row
      {"decision:2",
       {{"matter", "decision:2"}, {"priority", 1}, {"domains", {"family"}}, {"reason", "Linked to your low-priority goal."}}},
      {"document:1", cited},
      {"question:1", cited},
      {"question:2",
       {{"matter", "question:2"}, {"priority", 0}, {"domains", ordered_json::array()},
        {"reason", "No confirmed goal priority recorded."}}},
      {"question:3",
       {{"matter", "decision:2"}, {"priority", 1}, {"domains", {"family"}}, {"reason", "Linked to your low-priority goal."}}},
  };
  std::vector<std::string> keys;
  for (auto it = pile.begin(); it != pile.end(); ++it) keys.push_back(it.key());
  // Equal size together with the lookup of each wanted key makes the comparison exact, so an extra
  // document:2 or question:4 would fail here.
  ASSERT_EQ(keys.size(), want.size()) << pile.dump();
  for (const auto& w : want) {
    SCOPED_TRACE(w.key);
    ASSERT_TRUE(pile.contains(w.key));
    EXPECT_EQ(pile[w.key], w.entry);
  }

  // The confirmed goals alone are listed, high before low; finance is left out.
  const auto mods = pile_view::modules(con);
  ASSERT_EQ(mods.size(), 2u);
  EXPECT_EQ(mods[0]["id"], high);
  EXPECT_EQ(mods[0]["priority"], "high");
  EXPECT_EQ(mods[1]["domain"], "family");
}

}  // namespace
}  // namespace kavio::agenda::priorities
