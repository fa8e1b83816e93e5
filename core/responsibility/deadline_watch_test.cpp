/*
 * Runs check against a fresh database copy with the clock fixed at noon UTC on 2026-06-01, then
 * reads the cases, drafts and placement rows it leaves behind. The fixture inserts event rows and
 * their graph nodes, and commits each time because check expects no open transaction. Tests that
 * need a change edit the rows or advance the clock and call check again, so the order of calls
 * within a test is part of what it proves.
 */
#include "responsibility/deadline_watch.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "graph/nodes.hpp"
#include "modules/scope.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/testing.hpp"

namespace kavio::deadline_watch {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono;

// The admission callback lives outside the fixture and would leak from one test into the next, so
// it is cleared both before and after each test.
class deadline_watch_test : public ::testing::Test {
 protected:
  void SetUp() override {
    path = store::testing::fresh_db_copy(dir.path());
    con = store::Db::open(path);
    set_work_admitted({});
  }
  void TearDown() override { set_work_admitted({}); }

  // Counts from noon: in_days(3) is 2026-06-04T12:00:00Z, and a date with day precision there
  // closes at 2026-06-05T00:00:00Z.
  std::string in_days(int d, int h = 0) { return util::iso_utc(clock.now() + days(d) + hours(h)); }
  // A held date and, unless told otherwise, its active event node.
  std::int64_t date(const std::string& summary, const std::string& ts, const std::string& type = "date",
                    bool node = true, const std::string& precision = "date") {
    // The source is 'mail' because calendar rows are not watched. The payload has no
    // source_record_id, so rows with equal summaries would not hide one another.
    con.exec("INSERT INTO events(ts, source, type, payload) VALUES (?, 'mail', ?, ?)",
             {ts, type, json{{"summary", summary}, {"date_precision", precision}, {"provenance", {"messages:7"}}}.dump()});
    const std::int64_t id = con.last_insert_rowid();
    con.commit();
    if (node) node_for(id, ts);
    return id;
  }
  // Calling this again for the same event with a new ts updates the node and moves its change pair
  // on, which is what lets a moved date get a case row of its own.
  std::int64_t node_for(std::int64_t id, const std::string& ts) {
    graph::Fields f;
    f.label = "event " + std::to_string(id);
    const std::int64_t n = graph::upsert_node(con, clock, "event", "event:" + std::to_string(id), json{{"ts", ts}}, f);
    con.commit();
    return n;
  }
  // Expects the id to exist, since the row is dereferenced unchecked. An empty result column reads
  // as {} so that tests can index into it.
  json case_of(std::int64_t id) {
    const auto r = con.query_one("SELECT * FROM responsibilities WHERE id = ?", {id});
    json out = json::object();
    for (const char* c : {"state", "judgment", "source_reason", "operation"}) out[c] = r->get_text(c);
    out["payload"] = json::parse(r->get_text("operation_payload"));
    out["result"] = json::parse(r->get_text("result").empty() ? "{}" : r->get_text("result"));
    return out;
  }
  // Relies on the order check writes into source_refs: the event at 0, the case at 1.
  // "responsibility:12" yields 12.
  std::int64_t case_id(const json& receipt, std::size_t i) {
    const std::string ref = receipt["findings"][i]["source_refs"][1].get<std::string>();
    return std::stoll(ref.substr(std::string("responsibility:").size()));
  }

  // Declared before `con`: members are destroyed in reverse order, so the connection goes before
  // the directory that holds its file.
  kavio::util::testing::TempDir dir;
  std::string path;
  store::Db con;
  json cfg = {{"timezone", "UTC"}};
  util::FixedClock clock{*util::parse_iso_utc("2026-06-01T12:00:00Z")};
};

TEST_F(deadline_watch_test, KindsAndLeads) {
  struct Kind {
    const char* summary;
    const char* type;
    const char* kind;
  };
  // Besides the plain matches, the table holds the edges: a summary that overrides the `deadline`
  // type, capitals, a hyphen in "Money-back", "unrefundable" stopped by the word boundary, and a
  // "Läuft ... ab" with 39 characters in between where 20 are allowed.
  for (const Kind& k : std::vector<Kind>{{"Free trial ends Friday", "date", "renewal"},
                                         {"Dentist", "date", ""},
                                         {"Return the library books by Monday", "deadline", "return_window"},
                                         {"Submit the report", "deadline", "deadline"},
                                         {"Ihr Abo läuft am Freitag ab", "date", "renewal"},
                                         {"Rückgabe bis 3. Juli", "date", "return_window"},
                                         {"Money-back guarantee ends", "date", "return_window"},
                                         {"Passport EXPIRES in June", "date", "renewal"},
                                         {"An unrefundable deposit", "date", ""},
                                         {"Läuft der Vertrag wirklich noch lange nicht ab", "date", ""}})
    EXPECT_EQ(kind_of(k.summary, k.type), k.kind) << k.summary;
  // Numbers such as 0 and 91, a boolean, a string and a fraction all fall back to the default of 7
  // rather than being clamped or converted.
  for (const json& bad : {json(0), json(91), json(true), json("10"), json(10.5)})
    EXPECT_EQ(responsibility::read_deadline_watch_settings({{"deadline_watch", {{"lead_days", bad}}}}).lead_days, 7)
        << bad;
  EXPECT_EQ(responsibility::read_deadline_watch_settings({{"deadline_watch", {{"lead_days", 30}}}}).lead_days, 30);
  EXPECT_EQ(responsibility::read_deadline_watch_settings(json::object()).lead_days, 7);
  // Local midnights on either side of the spring change.
  EXPECT_EQ(util::iso_utc(prepare_at(year(2026) / 3 / 20, 7, "Europe/Berlin")), "2026-03-12T23:00:00Z");
  EXPECT_EQ(util::iso_utc(day_ends(year(2026) / 3 / 20, "Europe/Berlin")), "2026-03-20T23:00:00Z");
  // The seven days cross the change to summer time on 29 March: the start, midnight on 26 March,
  // is one hour ahead of UTC, the end two hours. Subtracting 168 hours from midnight on 2 April
  // would miss the start by an hour.
  EXPECT_EQ(util::iso_utc(prepare_at(year(2026) / 4 / 2, 7, "Europe/Berlin")), "2026-03-25T23:00:00Z");
  EXPECT_EQ(util::iso_utc(day_ends(year(2026) / 4 / 2, "Europe/Berlin")), "2026-04-02T22:00:00Z");
}

TEST_F(deadline_watch_test, OpensOneCasePerDateAndWithdrawsAMovedOne) {
  const std::int64_t ev = date("Free trial ends Friday", in_days(3));
  // A `date` row whose summary names no kind; it must not add a third finding.
  date("Dentist", in_days(2));
  // Falls at 2026-06-02T15:00:00Z and closes at that moment, so it precedes the trial although it
  // was inserted later.
  const std::int64_t timed = date("Renew the parking permit", in_days(1, 3), "date", true, "datetime");
  const json r = check(con, cfg, clock);
  EXPECT_EQ(r["title"], "Dates coming due");
  ASSERT_EQ(r["findings"].size(), 2u);
  EXPECT_EQ(r["findings"][0]["due_at"], in_days(1, 3));   // a timed date closes at its time
  EXPECT_EQ(r["findings"][1]["due_at"], "2026-06-05T00:00:00Z");
  EXPECT_EQ(r["next_step"], "responsibility_lane_prepares_the_action");
  const json c = case_of(case_id(r, 1));
  EXPECT_EQ(c["judgment"], "Renewal: Free trial ends Friday");
  EXPECT_EQ(c["source_reason"], "deadline_due");
  EXPECT_EQ(c["operation"], "prepare");
  EXPECT_EQ(c["payload"]["deliverable"], true);
  EXPECT_EQ(c["payload"]["tier0_local_only"], true);
  // The guard points at the event row, not at the graph node; the next check uses this id to find
  // the due item.
  EXPECT_EQ(c["payload"]["deadline_watch"]["id"], ev);
  EXPECT_EQ(c["payload"]["deadline_watch"]["when"], "Thu 04 Jun");
  EXPECT_NE(c["payload"]["prepared"].get<std::string>().find("\n\nRenewal: Thu 04 Jun"), std::string::npos);
  (void)timed;
  // Unchanged: nothing new is opened, the marker holds.
  const std::string version = source_version(con, cfg, clock);
  // The open case carries the current fingerprint, so it is neither retired nor opened a second
  // time.
  const json again = check(con, cfg, clock, &r);
  EXPECT_EQ(again["findings"].size(), 0u);
  EXPECT_EQ(source_version(con, cfg, clock), version);
  // The date moves a day (and its node with it): the case is withdrawn, its
  // draft superseded, and the new date opened afresh.
  const std::int64_t old_case = case_id(r, 1);
  const std::int64_t node = *con.scalar_int("SELECT source_node_id FROM responsibilities WHERE id = ?", {old_case});
  // Gives the old case an undecided draft; only drafts with the disposition 'draft' are superseded
  // by a withdrawal.
  con.exec("INSERT INTO prepared_drafts(responsibility_id, version, source_node_id, kind, title, body, disposition, created_at)"
           " VALUES (?, 1, ?, 'document', 'Trial', 'x', 'draft', '2026-06-01T12:00:00Z')",
           {old_case, node});
  // The id and summary stay the same, so the new ts alone has to change the fingerprint.
  con.exec("UPDATE events SET ts = ? WHERE id = ?", {in_days(4), ev});
  con.commit();
  // Projects the node again. Without this the change pair would stay, and the moved date would
  // revive the old row instead of getting a new one.
  node_for(ev, in_days(4));
  EXPECT_NE(source_version(con, cfg, clock), version);
  const json moved = check(con, cfg, clock, &again);
  // Braces around a single string build a one-element JSON array, which is the shape of `retired`.
  EXPECT_EQ(moved["retired"], json{"responsibility:" + std::to_string(old_case)});
  EXPECT_EQ(case_of(old_case)["state"], "cancelled");
  EXPECT_EQ(case_of(old_case)["result"]["reason"], "deadline_changed");
  EXPECT_EQ(*con.scalar_text("SELECT disposition FROM prepared_drafts WHERE responsibility_id = ?", {old_case}),
            "superseded");
  ASSERT_EQ(moved["findings"].size(), 1u);
  EXPECT_NE(case_id(moved, 0), old_case);
}

// The case a code duty opens is placed without a model: a module the
// matter already has wins, else the first preferred module that reads its
// source, else the first that does; a source no module reads places nothing.
TEST_F(deadline_watch_test, ItsCaseIsPlacedByCodeInAModuleThatReadsTheSource) {
  struct Case {
    const char* name;
    std::vector<std::string> off;   // modules with mail switched off
    bool model_receipt;             // an earlier judgement placed the node in `home`
    std::optional<std::string> module;
  };
  // Read before the loop switches any source off, so it is the full list to restore from.
  const std::vector<std::string> all = modules::scope::modules_reading(con, {"mail"});
  // The two rows with no module mean different things: with admin and finance off, the first
  // remaining reader is expected; with every reader off, no placement at all.
  for (const Case& c : std::vector<Case>{{"first preferred", {}, false, "admin"},
                                         {"next preferred", {"admin"}, false, "finance"},
                                         {"first reading module", {"admin", "finance"}, false, std::nullopt},
                                         {"earlier judgement", {}, true, "home"},
                                         {"nothing reads the source", all, false, std::nullopt}}) {
    // Each case afresh, with every module reading mail again.
    con.exec("DELETE FROM responsibilities");
    // An event left from the previous round would be due again once its case is deleted, and the
    // single finding asserted below would become two.
    con.exec("DELETE FROM events");
    con.exec("DELETE FROM module_births");
    // A remembered home would win over the preferred modules and hide the rule under test.
    con.exec("DELETE FROM thread_homes");
    con.commit();
    // Everything is switched on before the exceptions are switched off, because the settings
    // persist between rounds.
    for (const auto& m : all) modules::scope::set_source(con, clock, m, "mail", true);
    for (const auto& m : c.off) modules::scope::set_source(con, clock, m, "mail", false);
    const std::int64_t ev = date("Free trial ends Friday", in_days(3));
    const std::int64_t node = *con.scalar_int("SELECT id FROM graph_nodes WHERE node_key = ?", {"event:" + std::to_string(ev)});
    // The earlier judgement has to name the node's current revision, so it is read after the node
    // has been created.
    const std::int64_t revision = *con.scalar_int("SELECT revision FROM graph_changes WHERE node_id = ?", {node});
    if (c.model_receipt) {
      // Inserted without a responsibility_id; check is expected to link this row to the case it
      // opens.
      con.exec("INSERT INTO module_births (source_node_id, source_revision, origin, route, module_answer, module, watch_only,"
               " created_at) VALUES (?, ?, 'birth', 'text_model', 'home', 'home', 0, 'x')",
               {node, revision});
      con.commit();
    }
    const json r = check(con, cfg, clock);
    ASSERT_EQ(r["findings"].size(), 1u) << c.name;
    const std::int64_t id = case_id(r, 0);
    const auto module = con.scalar_text("SELECT module FROM responsibilities WHERE id = ?", {id});
    // Tells the two rows without a module apart by the number of sources switched off: exactly 2
    // means the first module that still reads mail. Another table row with two modules off would
    // be judged by the same rule.
    const auto placed = c.module ? c.module
                        : c.off.size() == 2 ? std::optional<std::string>(modules::scope::modules_reading(con, {"mail"}).front())
                                            : std::nullopt;
    EXPECT_EQ(module, placed) << c.name;
    const auto receipt = con.query_one(
        "SELECT route, guard, confidence, responsibility_id FROM module_births WHERE source_node_id = ? ORDER BY id DESC"
        " LIMIT 1",
        {node});
    // Nothing placed must leave no trace: neither a receipt nor a home for the thread.
    if (!placed) {
      EXPECT_FALSE(receipt) << c.name;
      EXPECT_FALSE(con.query_one("SELECT 1 FROM thread_homes WHERE node_id = ?", {node})) << c.name;
      continue;
    }
    ASSERT_TRUE(receipt) << c.name;
    // Holds for both origins: a receipt written by check carries the case id, and the one inserted
    // above has it filled in.
    EXPECT_EQ(receipt->opt_int("responsibility_id"), std::optional<std::int64_t>(id)) << c.name;
    if (c.model_receipt) {
      // The earlier receipt is still the newest for this node, so the code fallback did not write
      // one over it.
      EXPECT_EQ(receipt->get_text("route"), "text_model") << c.name;
    } else {
      // A placement made by code is recorded as such, with its own guard and a low confidence, so
      // it can be told from a model's answer.
      EXPECT_EQ(receipt->get_text("route"), "unanswered") << c.name;
      EXPECT_EQ(receipt->opt_text("guard"), std::optional<std::string>("code_fallback")) << c.name;
      EXPECT_DOUBLE_EQ(receipt->get_double("confidence"), 0.3) << c.name;
    }
    EXPECT_EQ(con.scalar_text("SELECT module FROM thread_homes WHERE node_id = ?", {node}), placed) << c.name;
  }
}

// A withdrawal supersedes the drafts and cancels the case in one commit: a
// cancel that fails leaves the draft as it was. A date that moves while its
// node's change pair stays revives the same, now cancelled, case row.
TEST_F(deadline_watch_test, AWithdrawalIsOneCommitAndAnUnchangedPairRevivesTheCase) {
  const std::int64_t ev = date("Free trial ends Friday", in_days(3));
  const json r = check(con, cfg, clock);
  ASSERT_EQ(r["findings"].size(), 1u);
  const std::int64_t old_case = case_id(r, 0);
  const std::int64_t node = *con.scalar_int("SELECT source_node_id FROM responsibilities WHERE id = ?", {old_case});
  con.exec("INSERT INTO prepared_drafts(responsibility_id, version, source_node_id, kind, title, body, disposition, created_at)"
           " VALUES (?, 1, ?, 'document', 'Trial', 'x', 'draft', '2026-06-01T12:00:00Z')",
           {old_case, node});
  // node_for is deliberately not called here, so the event moves while the node's change pair
  // stays as it was.
  con.exec("UPDATE events SET ts = ? WHERE id = ?", {in_days(4), ev});
  // Refuses only the cancelling update. The draft update runs before it, so the draft can stay
  // 'draft' only if both are rolled back together.
  con.exec("CREATE TEMP TRIGGER no_cancel BEFORE UPDATE OF state ON responsibilities WHEN NEW.state = 'cancelled'"
           " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  con.commit();
  EXPECT_ANY_THROW(check(con, cfg, clock, &r));
  // The failed transaction must be closed by the time the exception leaves check; otherwise the
  // next call would join it.
  EXPECT_FALSE(con.in_transaction());
  EXPECT_EQ(*con.scalar_text("SELECT disposition FROM prepared_drafts WHERE responsibility_id = ?", {old_case}), "draft");
  EXPECT_EQ(case_of(old_case)["state"], "pending");

  // The retry starts from the same moved date and must now complete the withdrawal that failed.
  con.exec("DROP TRIGGER no_cancel");
  con.commit();
  const json moved = check(con, cfg, clock, &r);
  EXPECT_EQ(moved["retired"], json{"responsibility:" + std::to_string(old_case)});
  EXPECT_EQ(*con.scalar_text("SELECT disposition FROM prepared_drafts WHERE responsibility_id = ?", {old_case}),
            "superseded");
  // The node was not projected again: its change pair is the old case's, so
  // opening the moved date takes that row back up with the new guard.
  ASSERT_EQ(moved["findings"].size(), 1u);
  EXPECT_EQ(case_id(moved, 0), old_case);
  const json revived = case_of(old_case);
  EXPECT_EQ(revived["state"], "pending");
  // The date moved to 5 June, so the revived row must carry the new closing midnight and not the
  // old 2026-06-05T00:00:00Z.
  EXPECT_EQ(revived["payload"]["deadline_watch"]["closes_at"], "2026-06-06T00:00:00Z");
  EXPECT_EQ(*con.scalar_int("SELECT attempt_count FROM responsibilities WHERE id = ?", {old_case}), 1);
}

// Every event node carries the custody mark; only a custody event is left out.
TEST_F(deadline_watch_test, OnlyADateMarkedCustodyIsLeftOut) {
  const std::int64_t plain = date("Free trial ends Friday", in_days(3));
  // Closes a day earlier than the plain date and has a kind, so without its mark it would be
  // opened first.
  const std::int64_t handover = date("Return the library books by Monday", in_days(2), "deadline");
  for (const auto& [id, mark] : std::vector<std::pair<std::int64_t, const char*>>{{plain, "false"}, {handover, "true"}})
    con.exec("UPDATE graph_nodes SET props = json_set(props, '$.custody', json(?)) WHERE node_key = ?",
             {std::string(mark), "event:" + std::to_string(id)});
  con.commit();
  const json r = check(con, cfg, clock);
  ASSERT_EQ(r["findings"].size(), 1u);
  EXPECT_EQ(case_of(case_id(r, 0))["payload"]["deadline_watch"]["id"], plain);
  EXPECT_EQ(*con.scalar_int("SELECT count(*) FROM responsibilities"), 1);
}

TEST_F(deadline_watch_test, FiveCasesARoundAndPassedDates) {
  // Spreads six items over one, two and three days ahead, two on each day, all inside the default
  // lead of 7.
  for (int i = 0; i < 6; ++i) date("Deadline number " + std::to_string(i), in_days(1 + i % 3), "deadline");
  EXPECT_EQ(check(con, cfg, clock)["findings"].size(), 5u);
  // The five open cases hold their fingerprints and do not count towards the limit, so the sixth
  // gets its turn.
  EXPECT_EQ(check(con, cfg, clock)["findings"].size(), 1u);
  // Two dates pass: the one with a saved document closes done, the other cancelled.
  const auto open = con.query("SELECT id FROM responsibilities ORDER BY id LIMIT 2");
  const std::int64_t saved = open[0].get_int("id"), unsaved = open[1].get_int("id");
  // Stands in for a finished preparation: this receipt value is what makes a passed date end as
  // done.
  con.exec("UPDATE responsibilities SET result = ? WHERE id = ?", {json{{"receipt", "artifact_saved"}}.dump(), saved});
  con.commit();
  // It is now 11 June, and the rows from 2 to 4 June lie outside the 48-hour margin, so they are
  // no longer read. The cases must close from the closes_at stored in their own guard.
  clock.advance({.days = 10});
  check(con, cfg, clock);
  EXPECT_EQ(case_of(saved)["state"], "done");
  // The reason is added to the stored result; the receipt must survive.
  EXPECT_EQ(case_of(saved)["result"], (json{{"receipt", "artifact_saved"}, {"reason", "deadline_passed"}}));
  EXPECT_EQ(case_of(unsaved)["state"], "cancelled");
  EXPECT_EQ(case_of(unsaved)["result"]["reason"], "deadline_passed");
}

TEST_F(deadline_watch_test, UnresolvedUngraphedAndClosedThreads) {
  // "Renewal" gives it a kind, so it is watched and reported as unresolved instead of being
  // ignored.
  const std::int64_t vague = date("Renewal sometime soon", in_days(2), "date", true, "relative_vague");
  const std::int64_t bare = date("Renewal of the lease", in_days(2), "date", false);
  date("Deadline for the forms", in_days(2), "deadline");
  // Refuses every node. The first two items are reported before the callback would be asked, so
  // only the forms deadline is turned away by it.
  set_work_admitted([](store::Db&, const json&, const util::Clock&, std::int64_t) { return false; });
  const json r = check(con, cfg, clock);
  EXPECT_EQ(r["findings"], json::array());
  // The refused item appears in neither list. All three close at the same midnight, so the order
  // here is by event id.
  EXPECT_EQ(r["missing"], (json{{{"source_ref", "event:" + std::to_string(vague)}, {"reason", "date_unresolved"}},
                                {{"source_ref", "event:" + std::to_string(bare)}, {"reason", "not_in_graph"}}}));
  EXPECT_EQ(*con.scalar_int("SELECT count(*) FROM responsibilities"), 0);
}

}  // namespace
}  // namespace kavio::deadline_watch
