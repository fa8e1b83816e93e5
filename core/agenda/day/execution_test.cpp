// The day in use on a real SQLite file and a fixed clock: execution state,
// location evidence, drift judgements and their disposal, replans and undo.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "agenda/day/plan_rework.hpp"
#include "agenda/day/refresh.hpp"
#include "agenda/day/replan.hpp"
#include "agenda/day/routes.hpp"
#include "agenda/store.hpp"
#include "calendar/testing/calendar_test_support.hpp"
#include "llm/llm_log.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "store/testing/sync_counter.hpp"
#include "util/errors.hpp"
#include "util/iso_time.hpp"

namespace kavio::agenda {
namespace {

using nlohmann::ordered_json;

// Dereferences the parse result unchecked, so the argument must be a complete ISO timestamp in
// UTC; a text that does not parse has no defined result here.
util::Instant at(const std::string& t) { return *util::parse_iso_utc(t); }
// Builds the text form the time columns are compared with: day("14:30") gives
// 2026-03-10T14:30:00Z. Stored times and JSON values are compared as strings, so the seconds and
// the Z have to match too. The date is fixed; a time on another day is written out in full where a
// case needs one.
std::string day(const std::string& hhmm) { return "2026-03-10T" + hhmm + ":00Z"; }

// GoogleTest builds a new fixture for each test, so the database, the clock and the reply queue
// start afresh every time. Loops over cases inside one test share them, which is why those loops
// first delete the rows of the case before. The row helpers commit what they insert, so a second
// connection sees it and code that opens its own transaction does not meet one already open.
struct DayInUse : ::testing::Test {
  calendar::testing::TempDb db;
  // Bound to the connection inside db, so db has to be declared first: members are initialised in
  // the order of their declaration.
  store::Db& con = db.con;
  // The same zone that agenda() writes into its rows. A different zone makes observe() reconcile
  // the agenda and add a revision, which would upset the tests that count revisions.
  ordered_json cfg = {{"timezone", "UTC"}};
  // 14:30 lies in the middle of the 14:00 to 15:00 block most cases lay out, so that block is the
  // current one and anything that ended by 14:30 is in the past.
  util::FixedClock clock{at(day("14:30"))};
  // The judge's replies, one per call; every call is recorded.
  std::vector<ordered_json> replies;
  // The user message of each call, parsed. Its size is the number of calls to the judge, including
  // those that go on to throw, because the message is stored before the reply queue is looked at.
  std::vector<ordered_json> asked;
  // Takes replies from the front of the queue, one per call, and checks on each call that the
  // purpose and the system text are those of the drift judgement. The user message must be valid
  // JSON, or the parse throws before anything is recorded.
  JudgeAsk judge = [this](const ordered_json&, const std::string& system, const std::string& user, store::Db*,
                          const std::string& purpose, const ordered_json&) {
    EXPECT_EQ(purpose, "agenda-drift-judgment");
    EXPECT_EQ(system, drift_system_text());
    asked.push_back(ordered_json::parse(user));
    // An empty queue acts as a model that cannot be reached. Tests of the fallback leave the queue
    // empty on purpose; a test that expects a model verdict has to queue a reply first, or it gets
    // the deterministic fallback instead.
    if (replies.empty()) throw std::runtime_error("engine down");
    ordered_json r = replies.front();
    replies.erase(replies.begin());
    return r;
  };
  // The planner never adds anything in these cases.
  int plan_calls = 0;
  // Answers with an empty JSON list, so whatever a replan changes in these tests comes from its
  // own moves and not from a proposal of the planner.
  PlanAsk plan_ask = [this](store::Db&, const std::string&, const std::string&, const ordered_json&,
                            const std::string&) {
    ++plan_calls;
    return std::string("[]");
  };

  // accepted_at stays NULL even for an accepted agenda: the tests steer by status alone. The zone
  // is the one in cfg, so an observation does not add a reconciling revision by itself. The id is
  // read before the commit and returned for the blocks that follow.
  std::int64_t agenda(const std::string& status, const std::string& date = "2026-03-10") {
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at, accepted_at) VALUES "
             "(?, 'UTC', ?, '2026-03-10T06:00:00Z', '2026-03-10T06:00:00Z', NULL)",
             {date, status});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Times are HH:MM on the fixed day. The last argument given to block_of, "c", comes back as the
  // consequence in the fallback judgement, where a test looks for it.
  std::int64_t block(std::int64_t agenda_id, const std::string& s, const std::string& e, const std::string& title,
                     const std::string& kind, int priority = 50, const std::string& flex = "flexible",
                     const std::string& place = "", const std::string& reason = "r") {
    Block b = block_of(day(s), day(e), title, kind, flex, priority, reason, "c");
    b.expected_place = place;
    // Free slots carry the shared title whatever the caller passes, which is why callers hand in
    // an empty one.
    if (kind == "free") b.title = FREE_TITLE;
    const auto id = insert_block(con, agenda_id, b);
    con.commit();
    return id;
  }
  // The time of ingestion is set to the time of the ping, so a ping has one age whichever of the
  // two is read.
  void ping(const std::string& ts, double lat, double lon) {
    con.exec("INSERT INTO location_pings(ts, lat, lon, ingested_at) VALUES (?, ?, ?, ?)", {ts, lat, lon, ts});
    con.commit();
  }
  std::int64_t place(double lat, double lon, const std::string& label) {
    con.exec("INSERT INTO places(lat, lon, first_seen, label) VALUES (?, ?, '2026-01-01T00:00:00Z', ?)",
             {lat, lon, label});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  std::int64_t count(const std::string& sql, const std::vector<store::Param>& p = {}) {
    return con.scalar_int(sql, p).value_or(-1);
  }
  // The revision must exist and hold valid JSON: the row is dereferenced unchecked and the parse
  // throws on other text.
  ordered_json revision_changes(std::int64_t id) {
    return ordered_json::parse(con.query_one("SELECT changes FROM agenda_revisions WHERE id = ?", {id})->get_text("changes"));
  }
};

// Metres north of a point, as a latitude offset.
double north(double metres) { return metres / 6371008.8 * 180.0 / M_PI; }

// Pins both limits of the evidence at 14:30. A ping from 13:45 is 45 minutes old and still fresh,
// one from 13:44 is not. A place 150 metres away counts and one at 201 metres does not. The
// offsets come from north(): 150 metres is about 0.00135 degrees of latitude, and since ping and
// places share a longitude, the distance is that offset alone.
TEST_F(DayInUse, LocationEvidenceFreshnessAndNearestPlace) {
  struct Case {
    const char* name;
    std::string ping_at;
    std::vector<std::pair<double, std::string>> places;   // metres north, label
    bool fresh;
    // Does not go below zero: a ping stamped 14:40 would be minus 10 minutes old at 14:30, yet it
    // reads 0. It is not fresh either, so an age of 0 must not be taken as proof of freshness.
    std::int64_t age;
    std::string place;      // label expected, "" for none
    int place_index;        // index of the chosen place, -1 for unknown / none
  } cases[] = {
      {"45 minutes old is fresh", day("13:45"), {{150, "Library"}}, true, 45, "Library", 0},
      {"46 minutes old is stale", day("13:44"), {{150, "Library"}}, false, 46, "", -1},
      {"a ping from the future is stale at age 0", day("14:40"), {{150, "Library"}}, false, 0, "", -1},
      {"the nearer of two places", day("14:20"), {{180, "Far"}, {150, "Near"}}, true, 10, "Near", 1},
      {"201 metres is no place", day("14:20"), {{201, "Out"}}, true, 10, "an unnamed place", -1},
      {"an empty label reads unnamed", day("14:20"), {{10, ""}}, true, 10, "an unnamed place", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its ping to be the latest and its places to be the only ones near it, so
    // both tables are emptied first.
    con.exec("DELETE FROM location_pings");
    con.exec("DELETE FROM places");
    con.commit();
    std::vector<std::int64_t> ids;
    // Ids are collected in the order of the case's list, so place_index can point into them
    // whatever numbers the database hands out.
    for (const auto& [m, label] : c.places) ids.push_back(place(52.0 + north(m), 13.0, label));
    ping(c.ping_at, 52.0, 13.0);
    auto ev = latest_location_evidence(con, clock);
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)["fresh"], c.fresh);
    EXPECT_EQ((*ev)["age_minutes"], c.age);
    EXPECT_EQ((*ev)["observed_at"], c.ping_at);
    EXPECT_EQ((*ev)["place"], c.place);
    // Three forms of reference: empty for a stale ping, "unknown" for a fresh ping with no place
    // in range, and "place:" with the row id otherwise. A place with an empty label still gives
    // its id, although its label reads the same as for no place at all.
    const std::string ref = !c.fresh ? "" : c.place_index < 0 ? "unknown" : "place:" + std::to_string(ids[c.place_index]);
    EXPECT_EQ((*ev)["place_ref"], ref);
    // The evidence names a place and leaves the latitude out, so whatever is built from it does
    // not carry that coordinate along.
    EXPECT_FALSE(ev->contains("lat"));
  }
  // With no ping stored there is no evidence object at all, as opposed to one marked stale.
  con.exec("DELETE FROM location_pings");
  con.commit();
  EXPECT_FALSE(latest_location_evidence(con, clock));
}

// The departure limit is the travel time plus five minutes. At 14:30 a next block at 14:54 leaves
// 24 minutes, less than the 20 of the route plus 5, so the window is missed; a start at 14:55
// leaves 25 and is in time. The words match when the activity is contained in the title after full
// case folding, where "ß" equals "ss", so "STRASSE" matches "Straße". Place names are compared
// without regard to case as well, "office" against "Office".
TEST_F(DayInUse, FeasibilityFromWordsPlaceAndDepartureWindow) {
  struct Case {
    const char* name;
    std::string current_title, current_kind, current_place, next_start, next_place, activity;
    std::optional<std::string> here;   // label of a fresh place, none for no ping
    // Left as JSON null by the empty braces, which means that the case configures no routes. A key
    // is written as "from->to", with the label of the place the ping lies at as "from" and the
    // next block's place as "to".
    ordered_json travel;
    std::string feasibility;
    std::vector<std::string> codes;
  } cases[] = {
      {"contained activity", "Write report", "intention", "", "16:00", "", "report", {}, {}, "on_track", {}},
      {"other activity", "Write report", "intention", "", "16:00", "", "gym", {}, {}, "possible_drift",
       {"direct_activity_mismatch"}},
      {"full case folding", "Straße fegen", "intention", "", "16:00", "", "STRASSE", {}, {}, "on_track", {}},
      {"a free block is no mismatch", "", "free", "", "16:00", "", "gym", {}, {}, "on_track", {}},
      {"at another place", "Write report", "intention", "Office", "16:00", "", "report", "Library", {},
       "possible_drift", {"location_mismatch"}},
      {"at the expected place", "Write report", "intention", "Office", "16:00", "", "report", "office", {},
       "on_track", {}},
      {"24 minutes to leave on a 20-minute route", "Write report", "intention", "", "14:54", "Pool", "report",
       "Library", {{"Library->Pool", 20}}, "possible_drift", {"departure_window_missed"}},
      {"25 minutes is in time", "Write report", "intention", "", "14:55", "Pool", "report", "Library",
       {{"Library->Pool", 20}}, "on_track", {}},
      {"a route that is no integer counts for nothing", "Write report", "intention", "", "14:54", "Pool", "report",
       "Library", {{"Library->Pool", "20"}}, "on_track", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The next case must find neither the agenda nor the ping nor the place of the one before, or
    // its feasibility would rest on old evidence.
    con.exec("DELETE FROM agendas");
    con.exec("DELETE FROM location_pings");
    con.exec("DELETE FROM places");
    con.commit();
    const auto a = agenda("accepted");
    // The current block ends at 14:50, before the earliest start of a next block at 14:54, so at
    // 14:30 it is the sole current block in each case.
    block(a, "14:00", "14:50", c.current_title, c.current_kind, 50, "flexible", c.current_place);
    block(a, c.next_start, "17:00", "Swim", "intention", 50, "flexible", c.next_place);
    observe(con, cfg, clock, c.activity);
    // The ping is ten minutes old, well within the 45 minutes, so the case's label is taken as the
    // place where the owner is now.
    if (c.here) {
      place(52.0, 13.0, *c.here);
      ping(day("14:20"), 52.0, 13.0);
    }
    ordered_json conf = cfg;
    if (!c.travel.is_null()) conf["travel_minutes"] = c.travel;
    auto st = execution_state(con, conf, clock);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->feasibility, c.feasibility);
    // The whole list is compared, so a case also fails when a further reason appears beside the
    // expected one.
    EXPECT_EQ(st->reason_codes, c.codes);
  }
}

// Lays dead blocks where they would win if status were ignored. The moved block covers 14:30 and
// starts before the live one, and the skipped call at 15:30 comes before the swim. Reading the
// call as the next block would give 60 minutes instead of 90.
TEST_F(DayInUse, StateReadsOnlyLiveBlocksAndEmptyDays) {
  const auto a = agenda("accepted");
  const auto gone = block(a, "14:00", "15:00", "Write report", "intention");
  con.exec("UPDATE agenda_blocks SET status = 'moved' WHERE id = ?", {gone});
  const auto live = block(a, "14:15", "15:15", "Write report", "intention");
  const auto removed = block(a, "15:30", "16:00", "Call", "intention");
  con.exec("UPDATE agenda_blocks SET status = 'skipped' WHERE id = ?", {removed});
  const auto next = block(a, "16:00", "17:00", "Swim", "intention");
  con.commit();
  auto st = execution_state(con, cfg, clock);
  ASSERT_TRUE(st);
  EXPECT_EQ((*st->current)["id"], live);
  EXPECT_EQ((*st->next)["id"], next);
  EXPECT_EQ(st->minutes_to_next, 90);
  EXPECT_EQ(st->feasibility, "unknown");
  EXPECT_EQ(st->reason_codes, std::vector<std::string>{"no_execution_observation"});
  // Without an observation, and with no ping that could serve as one, there is nothing to judge:
  // the result is empty and the model is not asked.
  EXPECT_FALSE(judge_execution(con, cfg, clock, judge));

  // At 18:00 the last live block has been over for an hour. The day then reads complete, and even
  // a fresh observation that fits no block does not lead to a judgement.
  util::FixedClock late(at(day("18:00")));
  st = execution_state(con, cfg, late);
  EXPECT_EQ(st->feasibility, "day_complete");
  observe(con, cfg, late, "gym");
  EXPECT_FALSE(judge_execution(con, cfg, late, judge));
  EXPECT_TRUE(asked.empty());
}

// The link depends on the date and on the status together. Tomorrow's agenda is accepted as well
// but gets nothing, and once today's is back to draft the observation is still stored, with no
// agenda. Confidence is clamped to the range 0 to 1, so 1.7 becomes 1.0 and -2.0 becomes 0.0, and
// the activity is trimmed of spaces.
TEST_F(DayInUse, ObservationsGoToTodaysAcceptedAgendaElseToNone) {
  const auto today = agenda("accepted");
  block(today, "14:00", "15:00", "Write report", "intention");
  const auto tomorrow = agenda("accepted", "2026-03-11");
  const auto o1 = observe(con, cfg, clock, "  gym  ", "direct", "", 1.7);
  auto r = con.query_one("SELECT * FROM agenda_observations WHERE id = ?", {o1});
  EXPECT_EQ(r->opt_int("agenda_id"), today);
  EXPECT_EQ(r->get_text("activity"), "gym");
  EXPECT_EQ(r->get_double("confidence"), 1.0);
  EXPECT_EQ(r->get_text("raw_state"), "{}");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_observations WHERE agenda_id = ?", {tomorrow}), 0);

  con.exec("UPDATE agendas SET status = 'draft' WHERE id = ?", {today});
  con.commit();
  const auto o2 = observe(con, cfg, clock, "gym", "direct", "", -2.0);
  r = con.query_one("SELECT * FROM agenda_observations WHERE id = ?", {o2});
  EXPECT_FALSE(r->opt_int("agenda_id"));
  EXPECT_EQ(r->get_double("confidence"), 0.0);
}

TEST_F(DayInUse, AnObservationReconcilesTheAgendasZoneFirst) {
  const auto today = agenda("accepted");
  block(today, "14:00", "15:00", "Write report", "intention");
  // 14:30 UTC is 15:30 in Berlin on that date, so the local day is still 10 March and the same
  // agenda is today's in both zones.
  const ordered_json berlin = {{"timezone", "Europe/Berlin"}};
  const auto o = observe(con, berlin, clock, "report");
  // Reconciling the zone and linking the observation happen in the same call: the observation
  // lands on the agenda although that agenda carried another zone when the call began.
  EXPECT_EQ(con.query_one("SELECT agenda_id FROM agenda_observations WHERE id = ?", {o})->opt_int("agenda_id"), today);
  EXPECT_EQ(con.query_one("SELECT timezone FROM agendas WHERE id = ?", {today})->get_text("timezone"), "Europe/Berlin");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_revisions WHERE agenda_id = ? AND trigger = 'timezone_reconciled'", {today}), 1);
  // observe() finishes its own transaction, so a caller can go straight on to code that opens one.
  EXPECT_FALSE(con.in_transaction());
  // Reconciled once: the next observation finds the zone already set.
  observe(con, berlin, clock, "report");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_revisions"), 1);
  // A draft reconciles too but takes no observation.
  con.exec("UPDATE agendas SET status = 'draft' WHERE id = ?", {today});
  con.commit();
  const auto o2 = observe(con, cfg, clock, "report");
  EXPECT_FALSE(con.query_one("SELECT agenda_id FROM agenda_observations WHERE id = ?", {o2})->opt_int("agenda_id"));
  EXPECT_EQ(con.query_one("SELECT timezone FROM agendas WHERE id = ?", {today})->get_text("timezone"), "UTC");
  // One revision for the change to Berlin and one for the change back to UTC. The second is
  // written even though the draft takes no observation, so reconciling does not depend on
  // acceptance.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_revisions"), 2);
}

// A reply counts as a whole or not at all. A valid class with a confidence of 1.2, true or "0.8"
// is thrown away together with its class, and no number is clamped or converted. The fallback then
// draws on the calculated state: "on_track" when nothing speaks against the block, "uncertain"
// otherwise, with a confidence of 0.35 either way.
TEST_F(DayInUse, UnusableRepliesFallBackAndNeverReplan) {
  struct Case {
    const char* name;
    std::optional<ordered_json> reply;   // none: the call fails
    std::string activity;
    std::string classification, rationale;
  } cases[] = {
      {"the call fails", std::nullopt, "gym", "uncertain",
       "The signals differ from the plan, but local judgment is unavailable."},
      {"not an object", ordered_json::array({1}), "gym", "uncertain",
       "The signals differ from the plan, but local judgment is unavailable."},
      {"an unknown class", ordered_json{{"classification", "drift"}, {"confidence", 0.9}}, "gym", "uncertain",
       "The signals differ from the plan, but local judgment is unavailable."},
      {"confidence above 1", ordered_json{{"classification", "replan"}, {"confidence", 1.2}}, "gym", "uncertain",
       "The signals differ from the plan, but local judgment is unavailable."},
      {"confidence as a boolean", ordered_json{{"classification", "replan"}, {"confidence", true}}, "gym",
       "uncertain", "The signals differ from the plan, but local judgment is unavailable."},
      {"confidence as text", ordered_json{{"classification", "replan"}, {"confidence", "0.8"}}, "gym", "uncertain",
       "The signals differ from the plan, but local judgment is unavailable."},
      {"on track without the model", std::nullopt, "report", "on_track",
       "The available signals remain compatible with the current block."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    con.exec("DELETE FROM agendas");
    con.commit();
    const auto a = agenda("accepted");
    block(a, "14:00", "15:00", "Write report", "intention");
    // Free room from 15:00 to 17:00, so that a replan would have somewhere to move the report.
    // That no revision appears is then due to the verdict and not to a lack of space.
    block(a, "15:00", "17:00", "", "free");
    replies.clear();
    // A case without a reply leaves the queue empty, which makes the judge throw.
    if (c.reply) replies.push_back(*c.reply);
    observe(con, cfg, clock, c.activity);
    auto j = judge_execution(con, cfg, clock, judge);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["brain"], "deterministic_fallback");
    EXPECT_EQ((*j)["classification"], c.classification);
    EXPECT_EQ((*j)["rationale"], c.rationale);
    EXPECT_EQ((*j)["recovery_action"], "Ask what changed before altering the plan.");
    // The consequence is taken from the current block, where block() put "c", and not from the
    // model.
    EXPECT_EQ((*j)["consequence"], "c");
    EXPECT_DOUBLE_EQ((*j)["confidence"].get<double>(), 0.35);
    // Two of the refused replies said "replan". The loop sees the fallback's classification
    // instead, so neither of them can change the plan.
    advance_managerial_loop(con, cfg, clock, j, plan_ask);
    EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_revisions"), 0);
  }
}

// The model is handed a snapshot computed by the code: the time, the feasibility with its reasons,
// the two blocks and what was observed. Its answer is stored against the observation, and a second
// call for the same observation returns the stored row, so repeated calls cost no further model
// call.
TEST_F(DayInUse, AJudgementIsAskedOncePerObservationWithTheSnapshot) {
  const auto a = agenda("accepted");
  block(a, "14:00", "15:00", "Write report", "intention");
  block(a, "15:00", "16:00", "Call the bank", "intention");
  const auto obs = observe(con, cfg, clock, "gym");
  // The rationale is 1200 characters long, more than is kept: the stored text ends at 1000.
  replies = {ordered_json{{"classification", "recoverable"}, {"rationale", std::string(1200, 'x')},
                          {"consequence", "The report slips."}, {"recovery_action", "Go back to it at 15:00."},
                          {"confidence", 0.7}}};
  auto j = judge_execution(con, cfg, clock, judge);
  ASSERT_TRUE(j);
  ASSERT_EQ(asked.size(), 1u);
  const auto& snap = asked[0];
  EXPECT_EQ(snap["now_utc"], day("14:30"));
  EXPECT_EQ(snap["calculated_feasibility"], "possible_drift");
  EXPECT_EQ(snap["current_block"]["title"], "Write report");
  // Compared as a whole object, so a further field of the next block in the snapshot, such as its
  // reason or its place, would fail here.
  EXPECT_EQ(snap["next_block"], (ordered_json{{"title", "Call the bank"}, {"start_at", day("15:00")}, {"end_at", day("16:00")}}));
  EXPECT_EQ(snap["direct_observation"], "gym");
  EXPECT_EQ(snap["code_reason_codes"], ordered_json::array({"direct_activity_mismatch"}));
  EXPECT_EQ((*j)["brain"], "local");
  EXPECT_EQ((*j)["rationale"].get<std::string>().size(), 1000u);
  // Evidence is a JSON list held as text in its column and has to be parsed. The reason codes come
  // first, then a reference to the observation that was judged.
  EXPECT_EQ(ordered_json::parse((*j)["evidence"].get<std::string>()),
            ordered_json::array({"direct_activity_mismatch", "observation:" + std::to_string(obs)}));
  auto again = judge_execution(con, cfg, clock, judge);
  EXPECT_EQ((*again)["id"], (*j)["id"]);
  EXPECT_EQ(asked.size(), 1u);
}

// The log row of a model call is committed at a lower sync level and the judgement at the
// connection's own. Three views prove the order: the level read inside the call, a second
// connection that sees committed rows only, and the trace of statements.
TEST_F(DayInUse, TheCallsLogRowCommitsUnsyncedAndTheJudgementSyncsIt) {
  const auto a = agenda("accepted");
  block(a, "14:00", "15:00", "Write report", "intention");
  observe(con, cfg, clock, "report");
  const auto own = count("PRAGMA synchronous");
  // Without this the test would prove nothing: if the connection already ran at level 1, lowering
  // the level and restoring it could not be told apart.
  ASSERT_GT(own, 1) << "a file connection syncs its commits";
  auto other = store::Db::open(con.filename());
  std::int64_t during = -1, seen_elsewhere = -1;
  std::vector<std::string> seen;
  // Collects the statements in the order they run, which is how the test can tell whether the
  // level was restored before or after an insert.
  con.set_trace([&](std::string_view sql) { seen.emplace_back(sql); });
  // Used in place of the fixture's judge because it has to look at the connection and write a log
  // row while the call is under way. It neither records into asked nor takes from replies.
  const JudgeAsk logging = [&](const ordered_json&, const std::string&, const std::string&, store::Db* c,
                               const std::string& purpose, const ordered_json&) {
    during = c->scalar_int("PRAGMA synchronous").value_or(-1);
    llm::llm_log::CallRecord r;
    r.brain = "local";
    r.model = "m";
    r.purpose = purpose;
    r.ok = true;
    r.provider = "ollama";
    llm::llm_log::record(*c, r, &clock);
    // Read from the other connection while the call is still running. A log row left in an open
    // transaction would count 0 here.
    seen_elsewhere = other.scalar_int("SELECT COUNT(*) FROM llm_calls").value_or(-1);
    return ordered_json{{"classification", "on_track"}, {"rationale", "Fine."}, {"consequence", ""},
                        {"recovery_action", ""}, {"confidence", 0.9}};
  };
  auto j = judge_execution(con, cfg, clock, logging);
  ASSERT_TRUE(j);
  EXPECT_EQ(during, 1);
  EXPECT_EQ(seen_elsewhere, 1) << "the log row is committed when the call returns";
  EXPECT_EQ(count("PRAGMA synchronous"), own);
  // The judgement's insert and commit come after the level is restored.
  auto first = [&](const std::string& text) {
    for (std::size_t i = 0; i < seen.size(); ++i)
      if (seen[i].rfind(text, 0) == 0) return i;
    // The size of the list stands for "not found" and compares as later than any statement that
    // did run. A check that something came early therefore fails when the statement is missing,
    // while a check that it came late would pass and needs a second proof.
    return seen.size();
  };
  // The restoring statement is asserted to exist first, since both comparisons below are measured
  // against its position.
  const std::size_t restored = first("PRAGMA synchronous = " + std::to_string(own));
  ASSERT_LT(restored, seen.size());
  EXPECT_LT(first("INSERT INTO llm_calls"), restored);
  EXPECT_GT(first("INSERT INTO agenda_judgments"), restored);
  // Supplies the second proof for the judgement's insert: the comparison above would also hold if
  // no such insert had been traced.
  EXPECT_EQ(other.scalar_int("SELECT COUNT(*) FROM agenda_judgments").value_or(-1), 1);

  // A call that fails leaves the level restored too, and the fallback is stored.
  con.set_trace({});
  // A judgement already stored is returned for the same observation, so the failing call can be
  // reached only through a new observation, made here a minute later.
  clock.advance({.seconds = 60});
  observe(con, cfg, clock, "report");
  replies.clear();
  auto fallback = judge_execution(con, cfg, clock, judge);
  ASSERT_TRUE(fallback);
  EXPECT_EQ((*fallback)["brain"], "deterministic_fallback");
  EXPECT_EQ(count("PRAGMA synchronous"), own);
}

TEST_F(DayInUse, TheObserveRouteJudgesTheAgendaItReadBeforeTheObservation) {
  const auto a = agenda("accepted");
  block(a, "14:00", "15:00", "Write report", "intention");
  block(a, "15:00", "16:00", "Call the bank", "intention");
  std::vector<std::string> seen;
  // The trace shows what reads alone cannot: which statement touched the agenda, and when. The
  // route's answer would look the same if the judgement had read the agenda a second time.
  con.set_trace([&](std::string_view sql) { seen.emplace_back(sql); });
  replies = {ordered_json{{"classification", "recoverable"}, {"rationale", "Back at 15:00."}, {"consequence", ""},
                          {"recovery_action", ""}, {"confidence", 0.8}}};
  // The seams let the route run its full path with the scripted judge in place of a model.
  routes::LoopSeams seams;
  seams.judge = judge;
  const auto answer = routes::post_observe(con, cfg, clock, R"({"activity": "gym"})", seams);
  // The trace holds a reference to the local list while the connection belongs to the fixture and
  // lives longer, so the trace is taken off before the list goes out of scope. It also keeps the
  // test's own queries out of the list.
  con.set_trace({});
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body["judgment"]["classification"], "recoverable");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["current_block"]["title"], "Write report");
  EXPECT_EQ(asked[0]["next_block"]["title"], "Call the bank");
  EXPECT_EQ(asked[0]["calculated_feasibility"], "possible_drift");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_observations WHERE agenda_id = ? AND activity = 'gym'", {a}), 1);
  auto first = [&](const std::string& text) {
    for (std::size_t i = 0; i < seen.size(); ++i)
      if (seen[i].rfind(text, 0) == 0) return i;
    return seen.size();
  };
  // Both positions must be real before the range between them means anything. The judgement's
  // insert is checked against the end of the list first, and the observation's insert must come
  // before it.
  const std::size_t observed = first("INSERT INTO agenda_observations"), judged = first("INSERT INTO agenda_judgments");
  ASSERT_LT(judged, seen.size());
  ASSERT_LT(observed, judged);
  // The agenda is read once, before the observation: the judgement reads
  // no agenda row of its own.
  EXPECT_LT(first("SELECT * FROM agendas"), observed);
  // Looks for "FROM agendas" anywhere in a statement, not just at its start, so a join or a
  // subquery would be caught as well.
  for (std::size_t i = observed; i < judged; ++i) EXPECT_EQ(seen[i].find("FROM agendas"), std::string::npos) << seen[i];
}

// The route's commits wait for one sync before it answers; a replan, which
// may ask a remote model, starts only once what led to it is on disk.
TEST_F(DayInUse, TheObserveRouteSyncsItsCommitsOnceBeforeItAnswers) {
  struct Case {
    const char* name;
    std::string classification;
    int syncs_before_replan;   // -1: no replan
  } cases[] = {
      {"on track", "on_track", -1},
      {"recoverable", "recoverable", -1},
      {"a confident replan", "replan", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    con.exec("DELETE FROM agendas");
    con.commit();
    const auto a = agenda("accepted");
    block(a, "14:00", "15:00", "Write report", "intention");
    block(a, "15:00", "17:00", "", "free");
    block(a, "17:00", "17:30", "Call the bank", "intention");
    // Puts an open check-back on the agenda, so the route has one to complete when the observation
    // arrives; its completion is looked for at the end of the case.
    schedule_evidence_check(con, clock, a);
    con.commit();
    // Set up before the route's connection is opened, and reset right before the call, so the
    // syncs counted are those made from the start of the route on. The route gets a connection of
    // its own, and con stays behind to see what was committed.
    store::testing::SyncCounter syncs;
    store::Db route = store::Db::open(con.filename());
    int at_replan = -1;
    // Notes the number of syncs at the first write of a replan, the update that marks a block as
    // moved. The test for a negative value keeps the first reading when more blocks move. A value
    // of 1 means the observation and the judgement were synced before the plan was touched;
    // without a replan it stays at -1.
    route.set_trace([&](std::string_view sql) {
      if (at_replan < 0 && sql.rfind("UPDATE agenda_blocks SET status = 'moved'", 0) == 0) at_replan = syncs.log_syncs();
    });
    replies = {ordered_json{{"classification", c.classification}, {"rationale", "Seen at the gym."},
                            {"consequence", ""}, {"recovery_action", ""}, {"confidence", 0.9}}};
    routes::LoopSeams seams;
    seams.judge = judge;
    seams.plan_ask = plan_ask;
    int syncs_seen_after = -1;
    // Runs inside the route. A count of 0 here against 1 after the answer shows that the single
    // sync comes at the very end and that the commits before it did not sync one by one.
    seams.after = [&](store::Db&) { syncs_seen_after = syncs.log_syncs(); };
    syncs.reset();
    const auto answer = routes::post_observe(route, cfg, clock, R"({"activity": "gym"})", seams);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body["judgment"]["classification"], c.classification);
    EXPECT_EQ(at_replan, c.syncs_before_replan);
    if (c.syncs_before_replan < 0) {
      EXPECT_EQ(syncs_seen_after, 0) << "nothing synced before the last step";
      EXPECT_EQ(syncs.log_syncs(), 1);
    } else {
      // One sync before the replan and at least one more for what the replan wrote. The exact
      // number is left open.
      EXPECT_GE(syncs.log_syncs(), 2);
    }
    // The route works at a changed sync level and has to put the connection's own level back; the
    // untouched connection gives the value to compare with.
    EXPECT_EQ(route.scalar_int("PRAGMA synchronous"), con.scalar_int("PRAGMA synchronous"));
    EXPECT_EQ(answer.body, routes::payload(route, cfg, clock)) << "the answer shows the plan as it now stands";
    // What the answer reports is committed for every other connection.
    EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_observations WHERE agenda_id = ? AND activity = 'gym'", {a}), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_judgments WHERE agenda_id = ?", {a}), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_followups WHERE agenda_id = ? AND status = 'completed'", {a}), 1);
    // Locals are destroyed in reverse order, so at_replan goes before the connection whose trace
    // refers to it. Clearing the trace ends that reference while both still exist.
    route.set_trace({});
  }
}

// The answer shows the agenda as it stands when the route answers: a block
// another connection renamed while the route ran shows renamed, and past
// midnight the day is the new one.
TEST_F(DayInUse, TheObserveRouteAnswersTheAgendaAsItStands) {
  struct Case {
    const char* name;
    bool rename, past_midnight;
    std::string title;   // of the first block answered; "" for no agenda
  } cases[] = {
      {"left alone", false, false, "Write report"},
      {"renamed meanwhile", true, false, "Write the report"},
      {"midnight passed meanwhile", false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own clock, since one of them moves it past midnight and the next would
    // otherwise start on the wrong day.
    util::FixedClock now{at(day("14:30"))};
    con.exec("DELETE FROM agendas");
    con.commit();
    const auto a = agenda("accepted");
    const auto report = block(a, "14:00", "15:00", "Write report", "intention");
    block(a, "15:00", "16:00", "Call the bank", "intention");
    store::Db other = store::Db::open(con.filename());
    routes::LoopSeams seams;
    // The judge's call is used as the moment at which the world changes: by then the route has
    // read the agenda and stored the observation, and it has not answered yet. The wrapper then
    // hands on to the fixture's judge, so the reply is still checked and recorded.
    seams.judge = [&](const ordered_json& cf, const std::string& sys, const std::string& user, store::Db* db,
                      const std::string& purpose, const ordered_json& schema) {
      if (c.rename) {
        // This write can succeed only if the route holds no write transaction while it waits for
        // the model, because SQLite lets one connection write at a time.
        other.exec("UPDATE agenda_blocks SET title = 'Write the report' WHERE id = ?", {report});
        other.commit();
      }
      // 14:30 plus 9 hours, 30 minutes and 30 seconds is 00:00:30 on 11 March. No agenda exists
      // for that date, so the answer shows none.
      if (c.past_midnight) now.advance({.hours = 9, .minutes = 30, .seconds = 30});
      return judge(cf, sys, user, db, purpose, schema);
    };
    replies = {ordered_json{{"classification", "on_track"}, {"rationale", "Fine."}, {"consequence", ""},
                            {"recovery_action", ""}, {"confidence", 0.9}}};
    const auto answer = routes::post_observe(con, cfg, now, R"({"activity": "report"})", seams);
    ASSERT_EQ(answer.status, 200);
    if (c.title.empty()) EXPECT_TRUE(answer.body["agenda"].is_null());
    else EXPECT_EQ(answer.body["agenda"]["blocks"][0]["title"], c.title);
    // Whatever happened during the call, the answer has to equal a payload read after it. An
    // answer built from the agenda read at the start would differ in the last two cases.
    EXPECT_EQ(answer.body, routes::payload(con, cfg, now)) << "the answer is the payload read afresh";
  }
}

// No activity is reported here, so the judgement has to make its own observation out of the ping.
// That row has the source "location", no activity and a confidence of 0.8, and its raw state holds
// the label and the time of the ping. The block expects Office and the ping lies at Library, which
// gives the mismatch to judge.
TEST_F(DayInUse, AFreshPlaceBecomesALocationObservation) {
  const auto a = agenda("accepted");
  block(a, "14:00", "15:00", "Write report", "intention", 50, "flexible", "Office");
  const auto lib = place(52.0, 13.0, "Library");
  ping(day("14:25"), 52.0, 13.0);
  replies = {ordered_json{{"classification", "uncertain"}, {"confidence", 0.5}}};
  auto j = judge_execution(con, cfg, clock, judge);
  ASSERT_TRUE(j);
  auto o = con.query_one("SELECT * FROM agenda_observations");
  EXPECT_EQ(o->get_text("source"), "location");
  EXPECT_EQ(o->get_text("activity"), "");
  EXPECT_EQ(o->get_text("place_ref"), "place:" + std::to_string(lib));
  EXPECT_DOUBLE_EQ(o->get_double("confidence"), 0.8);
  EXPECT_EQ(ordered_json::parse(o->get_text("raw_state")),
            (ordered_json{{"place", "Library"}, {"observed_at", day("14:25")}}));
  // With a location behind the verdict the evidence gains a third entry, the place itself, after
  // the reason code and the observation.
  EXPECT_EQ(ordered_json::parse((*j)["evidence"].get<std::string>()),
            ordered_json::array({"location_mismatch", "observation:" + std::to_string(o->get_int("id")),
                                 "place:" + std::to_string(lib)}));
}

// What follows from a verdict depends on the class, the confidence and the agenda's status. A
// replan at 0.64 changes nothing while one at 0.8 does, and 0.9 is still not enough on a draft
// day. The check-back that was open is completed with an outcome in each case, whether or not the
// plan changes, so "replan_needed" as an outcome does not mean that a replan took place.
TEST_F(DayInUse, DisposalOfEachVerdict) {
  struct Case {
    const char* name;
    std::string status;        // the agenda's
    std::string classification;
    double confidence;
    std::string outcome;       // of the accept's check-back
    bool replans;
    std::string next_kind;     // the open check-back afterwards, "" for none
  } cases[] = {
      {"a replan below the bar", "accepted", "replan", 0.64, "replan_needed", false, ""},
      {"a confident replan", "accepted", "replan", 0.8, "replan_needed", true, "replan"},
      {"a confident replan on a draft day", "draft", "replan", 0.9, "replan_needed", false, ""},
      {"on track", "accepted", "on_track", 0.9, "on_track", false, "evidence_check"},
      {"recoverable waits for the owner", "accepted", "recoverable", 0.9, "recoverable_drift", false, ""},
      {"uncertain", "accepted", "uncertain", 0.9, "uncertain", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    con.exec("DELETE FROM agendas");
    con.commit();
    const auto a = agenda(c.status);
    const auto report = block(a, "14:00", "15:00", "Write report", "intention");
    block(a, "15:00", "17:00", "", "free");
    const auto call = block(a, "17:00", "17:30", "Call the bank", "intention");
    const auto first = *schedule_evidence_check(con, clock, a);
    con.commit();
    // The agenda is named explicitly because one case uses a draft, and observe() would store an
    // observation for a draft day without any agenda.
    const auto obs = observe(con, cfg, clock, "gym", "direct", "", 1.0, std::nullopt, a);
    replies = {ordered_json{{"classification", c.classification}, {"rationale", "Seen at the gym."},
                            {"consequence", ""}, {"recovery_action", ""}, {"confidence", c.confidence}}};
    auto j = judge_execution(con, cfg, clock, judge);
    Json out = advance_managerial_loop(con, cfg, clock, j, plan_ask);
    auto f = con.query_one("SELECT * FROM agenda_followups WHERE id = ?", {first});
    EXPECT_EQ(f->get_text("status"), "completed");
    EXPECT_EQ(f->opt_text("outcome"), c.outcome);
    // The completed check names the observation that answered it, so the outcome can be traced
    // back to what was seen.
    EXPECT_EQ(f->opt_int("observation_id"), obs);
    EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_revisions WHERE agenda_id = ?", {a}), c.replans ? 1 : 0);
    auto open = con.query_one("SELECT * FROM agenda_followups WHERE agenda_id = ? AND status = 'scheduled'", {a});
    // At most the new check-back is open now, since the first has been completed. Verdicts that
    // wait for the owner or for clearer signs leave none open.
    EXPECT_EQ(open.has_value(), !c.next_kind.empty());
    if (open) {
      EXPECT_EQ(open->get_text("kind"), c.next_kind);
      EXPECT_EQ(open->opt_int("after_observation_id"), obs);
      EXPECT_EQ(out["followup_id"], open->get_int("id"));
    }
    // The next check skips the free slot at 15:00 and goes to the first real block after the
    // current one, the call at 17:00. It falls due five minutes after that block starts, at 17:05.
    if (c.next_kind == "evidence_check") {
      EXPECT_EQ(open->get_text("rationale"), ON_TRACK_CHECK);
      EXPECT_EQ(open->opt_int("block_id"), call);   // after the current block
      EXPECT_EQ(open->get_text("due_at"), day("17:05"));
    }
    // The report is half over at 14:30 and is moved as a whole. The original row stays with the
    // status "moved", and a planned copy takes the first free hour, 15:00 to 16:00. The new
    // check-back is tied to the revision and takes over the judge's rationale.
    if (c.replans) {
      auto rev = con.query_one("SELECT * FROM agenda_revisions WHERE agenda_id = ?", {a});
      EXPECT_EQ(rev->get_text("trigger"), LOCAL_REPLAN_TRIGGER);
      EXPECT_EQ(rev->opt_int("observation_id"), obs);
      EXPECT_EQ(open->opt_int("revision_id"), rev->get_int("id"));
      EXPECT_EQ(open->get_text("rationale"), "Seen at the gym.");
      auto original = con.query_one("SELECT status, revision FROM agenda_blocks WHERE id = ?", {report});
      EXPECT_EQ(original->get_text("status"), "moved");
      auto copy = con.query_one("SELECT * FROM agenda_blocks WHERE agenda_id = ? AND title = 'Write report' AND "
                                "status = 'planned'",
                                {a});
      EXPECT_EQ(copy->get_text("start_at"), day("15:00"));
      EXPECT_EQ(copy->get_text("end_at"), day("16:00"));
      // The same judgement again waits for new evidence and writes nothing.
      Json again = advance_managerial_loop(con, cfg, clock, j, plan_ask);
      EXPECT_EQ(again["awaiting_new_evidence"], true);
      EXPECT_EQ(again["followup_id"], open->get_int("id"));
      EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_revisions"), 1);
    }
  }
}

// Follows the steps an owner takes with a drift that can be recovered. Accepting the day,
// observing, judging and committing build on each other, and each refusal below is met by
// supplying the one thing that was missing.
TEST_F(DayInUse, CommittingToARecoveryAndPromptingACheck) {
  const auto a = agenda("draft");
  block(a, "14:00", "15:00", "Write report", "intention");
  block(a, "15:00", "16:00", "Call the bank", "intention");
  // Fails the test when nothing is thrown as well as when the text differs. Exceptions of another
  // type are not caught and end the test.
  auto refused = [&](const char* text) {
    try {
      commit_recovery(con, cfg, clock);
      ADD_FAILURE() << "no refusal";
    } catch (const util::DomainError& e) {
      EXPECT_EQ(e.user_message(), text);
    }
  };
  refused(NO_ACCEPTED_AGENDA);
  con.exec("UPDATE agendas SET status = 'accepted'");
  con.commit();
  refused(NO_RECOVERABLE_DRIFT);
  // The two refused calls must not have left a check-back behind; the whole table is still empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_followups"), 0);

  const auto obs = observe(con, cfg, clock, "gym");
  replies = {ordered_json{{"classification", "recoverable"}, {"recovery_action", "Back to the report by 14:45."},
                          {"confidence", 0.7}}};
  judge_execution(con, cfg, clock, judge);
  // commit_recovery is not handed the judgement: it finds the stored one and takes the recovery
  // action from it, and the check-back it creates refers to the same observation.
  Json r = commit_recovery(con, cfg, clock);
  EXPECT_EQ(r["recovery_action"], "Back to the report by 14:45.");
  auto f = con.query_one("SELECT * FROM agenda_followups WHERE id = ?", {r["followup_id"].get<std::int64_t>()});
  EXPECT_EQ(f->get_text("kind"), "recovery");
  EXPECT_EQ(f->get_text("due_at"), day("14:45"));
  EXPECT_EQ(f->opt_int("after_observation_id"), obs);
  EXPECT_EQ(f->get_text("rationale"), "Back to the report by 14:45.");

  // The first prompt claims the check-back and the second is turned away, so the recommendation
  // stored stays 41. This keeps one check from being put to the owner twice.
  EXPECT_TRUE(mark_followup_prompted(con, clock, f->get_int("id"), 41));
  EXPECT_FALSE(mark_followup_prompted(con, clock, f->get_int("id"), 42));
  EXPECT_EQ(con.query_one("SELECT prompt_recommendation_id FROM agenda_followups WHERE id = ?", {f->get_int("id")})
                ->opt_int("prompt_recommendation_id"),
            41);
}

// ---- Replans and undo at 14:30 -------------------------------------------

TEST_F(DayInUse, ReplanMovesMissedBlocksIntoTheFirstRoom) {
  const auto a = agenda("accepted");
  // Over since 14:00 and still planned, hence missed. The free slot began at 14:00 too, but room
  // counts from 14:30: the hour goes to 14:30 to 15:30 and 15:30 to 16:00 is left over.
  const auto missed = block(a, "13:00", "14:00", "Write report", "intention", 60);
  const auto slot = block(a, "14:00", "16:00", "", "free", 20, "flexible", "", "Kept open for the afternoon.");
  block(a, "16:00", "17:00", "Dentist", "anchor", 90, "fixed");
  // Taken in the form the revision stores, so it can be compared with "before" in the revision and
  // with the rows after the undo.
  const auto before = revision_blocks(con, a);
  Json r = replan_remaining(con, cfg, clock, "owner chose adapt", std::nullopt, plan_ask);
  EXPECT_EQ(r["rationale"], REPLAN_RATIONALE);
  ASSERT_EQ(r["changes"].size(), 1u);
  // The change names both rows: the original, which stays, and the new copy, from which the moved
  // times are read.
  const auto& op = r["changes"][0];
  EXPECT_EQ(op["block_id"], missed);
  EXPECT_EQ(op["change"], "moved");
  EXPECT_EQ(op["new_start"], day("14:30"));
  auto copy = con.query_one("SELECT * FROM agenda_blocks WHERE id = ?", {op["new_block_id"].get<std::int64_t>()});
  EXPECT_EQ(copy->get_text("end_at"), day("15:30"));
  EXPECT_EQ(copy->get_text("flexibility"), "flexible");
  EXPECT_EQ(copy->get_int("priority"), 60);
  auto rest = con.query_one("SELECT * FROM agenda_blocks WHERE agenda_id = ? AND kind = 'free' AND status = 'planned'", {a});
  EXPECT_EQ(rest->get_text("start_at"), day("15:30"));
  EXPECT_EQ(rest->get_text("end_at"), day("16:00"));
  // What remains of the slot is a new row that inherits the slot's reason, while the slot's own
  // row is deleted. Undo therefore has to insert that row again and cannot just reset a status.
  EXPECT_EQ(rest->get_text("reason"), "Kept open for the afternoon.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_blocks WHERE id = ?", {slot}), 0);
  auto orig = con.query_one("SELECT status, revision FROM agenda_blocks WHERE id = ?", {missed});
  EXPECT_EQ(orig->get_text("status"), "moved");
  EXPECT_EQ(orig->get_int("revision"), 1);
  // The receipt is 32 lowercase hex digits. The caller gets it and the revision keeps the same
  // text, so a later undo can be tied to exactly this change.
  const std::string receipt = r["change_receipt"].get<std::string>();
  EXPECT_EQ(receipt.size(), 32u);
  EXPECT_EQ(receipt.find_first_not_of("0123456789abcdef"), std::string::npos);
  const auto changes = revision_changes(r["revision_id"].get<std::int64_t>());
  EXPECT_EQ(changes["before"], before);
  EXPECT_EQ(changes["after"], revision_blocks(con, a));
  EXPECT_EQ(changes["agenda_status"], "accepted");
  EXPECT_EQ(changes["change_receipt"], receipt);

  // Undo restores every row exactly; a second undo changes nothing more.
  Json u = undo_last_revision(con, cfg, clock);
  EXPECT_EQ(revision_blocks(con, a), before);
  EXPECT_EQ(u["restored_blocks"], 4);   // the original, the slot, the copy and the rest
  EXPECT_EQ(u["external_action_executed"], false);
  // The undo's answer is stored inside the revision it undid. That record is what a second undo
  // returns, even after the clock has moved on, and the blocks are not touched again.
  EXPECT_EQ(revision_changes(r["revision_id"].get<std::int64_t>())["undo"], u);
  clock.advance(util::Span{0, 0, 0, 5});
  EXPECT_EQ(undo_last_revision(con, cfg, clock), u);
  EXPECT_EQ(revision_blocks(con, a), before);
}

// All cases run at 14:30. Two missed hours compete for the single hour from 14:30 to 15:30, and
// priority 80 gets it although the other block started earlier. A block that ends exactly at 14:30
// counts as missed, and so does a flexible or bounded one that is still running. Fixed blocks stay
// where they are, and sleep does not count as room.
TEST_F(DayInUse, ReplanCases) {
  struct B {
    std::string s, e, title, kind;
    int priority;
    std::string flex = "flexible";
    std::string atom = "";
  };
  struct Case {
    const char* name;
    std::vector<B> blocks;
    std::vector<std::pair<std::string, std::string>> ops;   // (title, change) in order
    std::string rationale;
    bool receipt;
  } cases[] = {
      {"priority 80 before 40 with room for one",
       {{"13:00", "14:00", "Low", "intention", 40}, {"13:30", "14:30", "High", "intention", 80},
        {"14:30", "15:30", "", "free", 20}},
       {{"High", "moved"}, {"Low", "deferred_no_space"}},
       REPLAN_RATIONALE,
       true},
      {"nothing missed", {{"15:00", "16:00", "Later", "intention", 50}, {"16:00", "17:00", "", "free", 20}}, {},
       REPLAN_NOTHING_RATIONALE, false},
      {"a fixed intention stays and sleep is no slot",
       {{"13:00", "14:00", "Fixed", "intention", 50, "fixed"}, {"14:00", "16:00", "Sleep", "baseline", 20, "fixed", "sleep"}},
       {},
       REPLAN_NOTHING_RATIONALE,
       false},
      {"a bounded block is a candidate",
       {{"14:00", "14:45", "Errand", "intention", 50, "bounded"}, {"15:00", "16:00", "", "free", 20}},
       {{"Errand", "moved"}},
       REPLAN_RATIONALE,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    con.exec("DELETE FROM agendas");
    con.commit();
    const auto a = agenda("accepted");
    // Changes refer to blocks by id, and the map turns the ids back into the titles the cases are
    // written with.
    std::map<std::int64_t, std::string> titles;
    for (const auto& b : c.blocks) {
      Block x = block_of(day(b.s), day(b.e), b.title, b.kind, b.flex, b.priority, "r", "c");
      // An empty atom leaves the kind as block_of set it instead of storing an empty string.
      if (!b.atom.empty()) x.atom_kind = b.atom;
      titles[insert_block(con, a, x)] = b.title;
    }
    con.commit();
    Json r = replan_remaining(con, cfg, clock, "owner chose adapt", std::nullopt, plan_ask);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& op : r["changes"]) got.emplace_back(titles[op["block_id"].get<std::int64_t>()], op["change"]);
    EXPECT_EQ(got, c.ops);
    EXPECT_EQ(r["rationale"], c.rationale);
    // There is a receipt only when something changed. A replan that finds nothing to move has
    // nothing to undo and answers null.
    EXPECT_EQ(r["change_receipt"].is_string(), c.receipt);
    // A revision is written even when nothing was missed, so the request leaves a trace either
    // way.
    EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_revisions WHERE agenda_id = ?", {a}), 1);
    // Covers blocks put off for lack of space as well: they are marked as moved just like those
    // that found a new time, but without a copy in the plan.
    for (const auto& op : r["changes"])
      EXPECT_EQ(con.query_one("SELECT status FROM agenda_blocks WHERE id = ?", {op["block_id"].get<std::int64_t>()})->get_text("status"),
                "moved");
  }
}

TEST_F(DayInUse, ReplanRefusals) {
  // cancel is the callback the replan asks at several points whether to stop. By default it is
  // empty, which means that nobody can stop the replan.
  auto refused = [&](const std::string& text, const std::function<bool()>& cancel = {}) {
    try {
      replan_remaining(con, cfg, clock, "owner chose adapt", std::nullopt, plan_ask, false, cancel);
      ADD_FAILURE() << "no refusal";
    } catch (const util::DomainError& e) {
      EXPECT_EQ(e.user_message(), text);
    }
  };
  refused(NO_ACCEPTED_AGENDA);
  const auto a = agenda("draft");
  block(a, "13:00", "14:00", "Write report", "intention");
  block(a, "14:00", "16:00", "", "free");
  refused(NO_ACCEPTED_AGENDA);
  con.exec("UPDATE agendas SET status = 'accepted'");
  con.commit();
  const auto blocks = revision_blocks(con, a);
  // Stopping at the first question and at the second give different texts, as the second comes
  // when moves have been worked out but not saved. In both cases no revision exists afterwards and
  // the blocks are as before.
  refused(REPLAN_STOPPED, [] { return true; });
  int calls = 0;
  refused(REPLAN_STOPPED_UNSAVED, [&] { return ++calls >= 2; });
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_revisions"), 0);
  EXPECT_EQ(revision_blocks(con, a), blocks);
  con.exec("UPDATE agendas SET status = 'draft'");
  con.commit();
  // The flag after the planner lets a draft day be replanned, which is refused without it. The
  // same blocks now give the one expected move.
  EXPECT_EQ(replan_remaining(con, cfg, clock, "case adapts", std::nullopt, plan_ask, true)["changes"].size(), 1u);
}

TEST_F(DayInUse, APlanChangeAtTheBoundaryKeepsTheMoves) {
  const auto a = agenda("accepted");
  const auto missed = block(a, "13:00", "14:00", "Write report", "intention");
  block(a, "14:00", "16:00", "", "free");
  const auto other = block(a, "17:00", "18:00", "Call", "intention");
  // Someone edits the plan after the moves were saved, before the planner writes.
  int calls = 0;
  // Uses the stop callback as a hook into the middle of the replan and answers false each time, so
  // the replan is not stopped. The edit goes through a second connection, which can write only
  // because the replan holds no write transaction at that point.
  auto meddle = [&] {
    if (++calls == 3) {
      store::Db other_con = store::Db::open(db.path);
      other_con.exec("UPDATE agenda_blocks SET title = 'Call mum' WHERE id = ?", {other});
      other_con.commit();
      other_con.close();
    }
    return false;
  };
  Json r = replan_remaining(con, cfg, clock, "owner chose adapt", std::nullopt, plan_ask, false, meddle);
  // The answer reports the conflict while the stored revision keeps its interim rationale. The
  // moves stay saved, but there is no receipt, so this change cannot be presented for an undo by
  // receipt.
  EXPECT_EQ(r["rationale"], REPLAN_BOUNDARY_CONFLICT);
  EXPECT_TRUE(r["change_receipt"].is_null());
  ASSERT_EQ(r["changes"].size(), 1u);
  EXPECT_EQ(con.query_one("SELECT status FROM agenda_blocks WHERE id = ?", {missed})->get_text("status"), "moved");
  auto rev = con.query_one("SELECT rationale FROM agenda_revisions WHERE id = ?", {r["revision_id"].get<std::int64_t>()});
  EXPECT_EQ(rev->get_text("rationale"), REPLAN_INTERIM_RATIONALE);
  EXPECT_FALSE(con.in_transaction());
}

TEST_F(DayInUse, RevisingASavedDay) {
  // Returns the refusal's text, or an empty string when the call went through, so success and
  // refusal can be checked in the same way.
  auto refusal = [&](const std::string& date) -> std::string {
    try {
      replan_date(con, cfg, clock, date, plan_ask);
    } catch (const util::DomainError& e) {
      return e.user_message();
    }
    return "";
  };
  // Three dates and three reasons: the day before the clock's date is past, the 12th has no agenda
  // yet, and today is refused for want of an accepted agenda.
  EXPECT_EQ(refusal("2026-03-09"), REVISE_PAST);
  EXPECT_EQ(refusal("2026-03-12"), REVISE_NO_PLAN);
  EXPECT_EQ(refusal("2026-03-10"), NO_ACCEPTED_AGENDA);   // today goes through the rest-of-today replan
  // A draft is enough for a future day, while the replan of today asks for an accepted agenda.
  const auto a = agenda("draft", "2026-03-12");
  // Inserted directly because block() can only place blocks on 10 March.
  con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, flexibility, priority) VALUES "
           "(?, '2026-03-12T09:00:00Z', '2026-03-12T17:00:00Z', 'Unassigned', 'free', 'flexible', 20)",
           {a});
  con.commit();
  // A value the caller chooses and the revision stores unchanged under "request_binding". It may
  // be an object, as here, or a plain string, as with the digest below.
  const Json binding = {{"turn", 7}};
  Json r = replan_date(con, cfg, clock, "2026-03-12", plan_ask, {}, binding);
  EXPECT_EQ(r["rationale"], REVISE_NOTHING);
  EXPECT_TRUE(r["change_receipt"].is_null());
  ASSERT_GE(r["changes"].size(), 1u);
  EXPECT_EQ(r["changes"][0]["change"], "planned_future");
  auto rev = con.query_one("SELECT * FROM agenda_revisions WHERE id = ?", {r["revision_id"].get<std::int64_t>()});
  EXPECT_EQ(rev->get_text("trigger"), REVISE_TRIGGER);
  EXPECT_EQ(ordered_json::parse(rev->get_text("changes"))["request_binding"], binding);
  EXPECT_FALSE(con.in_transaction());
  // Found again by its binding as a whole value, never inside another one.
  const auto rid = r["revision_id"].get<std::int64_t>();
  EXPECT_EQ(revisions_bound_to(con, binding), std::vector<std::int64_t>{rid});
  EXPECT_TRUE(revisions_bound_to(con, Json{{"turn", 8}}).empty());
  // 7 occurs inside the stored binding but is not the binding itself, so it finds nothing.
  EXPECT_TRUE(revisions_bound_to(con, 7).empty());
  const std::string digest(64, 'a');
  // Three rows the lookup has to pass over without failing: text that is no JSON, JSON that is no
  // object, and a binding that merely contains the text "aaaa" in a member.
  for (const char* changes : {"not json", "[1]", R"({"request_binding": {"inner": "aaaa"}})"})
    con.exec("INSERT INTO agenda_revisions(agenda_id, created_at, trigger, rationale, changes) VALUES (?, 'x', 't', '', ?)",
             {a, std::string(changes)});
  con.commit();
  Json second = replan_date(con, cfg, clock, "2026-03-12", plan_ask, {}, digest);
  EXPECT_EQ(revisions_bound_to(con, digest), std::vector<std::int64_t>{second["revision_id"].get<std::int64_t>()});
  // "aaaa" is both the start of the digest and the inner value of one of the rows above. Neither
  // counts, so a search by substring alone would be wrong here.
  EXPECT_TRUE(revisions_bound_to(con, "aaaa").empty());
  // A repeat under the same binding leaves two, and no caller may pick one.
  replan_date(con, cfg, clock, "2026-03-12", plan_ask, {}, digest);
  replan_date(con, cfg, clock, "2026-03-12", plan_ask, {}, digest);
  // Three calls have been made under this digest by now and the lookup gives two ids, which is
  // enough for a caller to see that the binding does not identify one revision.
  EXPECT_EQ(revisions_bound_to(con, digest).size(), 2u);
  // A date that cannot be parsed is a ValueError and not a refusal meant for the owner, so the
  // refusal helper above would not have caught it.
  EXPECT_THROW(replan_date(con, cfg, clock, "2026-03-1x", plan_ask), util::ValueError);
}

// Each case makes a replan that could be undone and then blocks the undo in one way. The reasons
// fall into effects on a calendar, which restoring rows would not take back, and changes made
// since, which the undo would overwrite. A refused undo leaves the blocks as they are and no
// transaction open.
TEST_F(DayInUse, UndoRefusals) {
  struct Case {
    const char* name;
    // before_replan sets up what the replan's own snapshot will contain; after_replan changes
    // things behind its back. Either may be empty, and an empty std::function is skipped.
    std::function<void(std::int64_t agenda, std::int64_t missed)> before_replan, after_replan;
    ordered_json conf;
    std::string text;
  } cases[] = {
      {"a plan calendar is configured", {}, {}, {{"timezone", "UTC"}, {"calendars", {{"kavio_calendar", " Plan "}}}},
       UNDO_CALENDAR},
      {"a calendar action cites the agenda", {},
       [this](std::int64_t a, std::int64_t) {
         // The action has only been proposed and still blocks the undo. What counts is that its
         // list of sources holds the reference "agenda:" followed by this agenda's id.
         con.exec("INSERT INTO action_outbox(created_at, updated_at, action_type, status, disposition, "
                  "source_refs) VALUES ('x', 'x', 'calendar.create', 'proposed', 'notify_confirm', ?)",
                  {ordered_json::array({"agenda:" + std::to_string(a)}).dump()});
       },
       {}, UNDO_CALENDAR},
      {"a block linked to the plan calendar moved",
       [this](std::int64_t, std::int64_t m) {
         // Set before the replan, so the link is already part of the block that gets moved and of
         // the snapshot the undo would restore.
         con.exec("UPDATE agenda_blocks SET calendar_event_id = 'ev-1' WHERE id = ?", {m});
       },
       {}, {}, UNDO_FIXED},
      {"a mirror link after the replan",
       {},
       [this](std::int64_t a, std::int64_t) {
         // Changes the moved copy after the revision recorded its "after" state, so the rows no
         // longer match what the undo expects to find.
         con.exec("UPDATE agenda_blocks SET calendar_event_id = 'ev-2' WHERE agenda_id = ? AND status = 'planned' "
                  "AND kind = 'intention'",
                  {a});
       },
       {}, UNDO_CHANGED},
      {"another revision on top",
       {},
       [this](std::int64_t a, std::int64_t) {
         // Puts a newer revision on top. The undo looks at the latest one, and that holds no
         // snapshot to go back to.
         con.exec("INSERT INTO agenda_revisions(agenda_id, created_at, trigger, rationale, changes) VALUES "
                  "(?, 'x', 'timezone_reconciled', '', '{}')",
                  {a});
       },
       {}, "latest replan has no verified reversible snapshot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    con.exec("DELETE FROM agendas");
    con.exec("DELETE FROM action_outbox");
    con.commit();
    const auto a = agenda("accepted");
    const auto m = block(a, "13:00", "14:00", "Write report", "intention");
    block(a, "14:00", "16:00", "", "free");
    if (c.before_replan) c.before_replan(a, m);
    con.commit();
    const auto rid = replan_remaining(con, cfg, clock, "owner chose adapt", std::nullopt, plan_ask)["revision_id"];
    if (c.after_replan) c.after_replan(a, m);
    con.commit();
    // Taken after the case's own changes, since those have to survive the refused undo as well.
    const auto blocks = revision_blocks(con, a);
    // What a change view offers follows the same refusals.
    EXPECT_EQ(undo_reference(con, c.conf.is_null() ? cfg : c.conf, rid.get<std::int64_t>()), std::nullopt);
    try {
      undo_last_revision(con, c.conf.is_null() ? cfg : c.conf, clock);
      ADD_FAILURE() << "no refusal";
    } catch (const util::DomainError& e) {
      EXPECT_EQ(e.user_message(), c.text);
    }
    EXPECT_EQ(revision_blocks(con, a), blocks);
    EXPECT_FALSE(con.in_transaction());
  }
  // A citation of another agenda is no whole element match.
  con.exec("DELETE FROM action_outbox");
  // Neither source names agenda 1: "agenda:1234" merely starts with the wanted text and
  // "xagenda:1" merely ends with it. The check has to compare whole list elements.
  con.exec("INSERT INTO action_outbox(created_at, updated_at, action_type, status, disposition, source_refs) "
           "VALUES ('x', 'x', 'calendar.create', 'executed', 'notify_confirm', '[\"agenda:1234\", \"xagenda:1\"]')");
  con.commit();
  EXPECT_FALSE(revision_has_calendar_effect(con, cfg, 1));
  EXPECT_TRUE(revision_has_calendar_effect(con, cfg, 1234));
}

// Undo by receipt asks for three things: a receipt, the right one, and a connection with no
// transaction open. undo_blocker answers the same question without changing anything, and
// undo_reference gives the values an undo would need, or nothing when there is nothing to offer.
TEST_F(DayInUse, UndoNeedsAReceiptAndAFreshTransaction) {
  const auto a = agenda("accepted");
  block(a, "13:00", "14:00", "Write report", "intention");
  block(a, "14:00", "16:00", "", "free");
  Json r = replan_remaining(con, cfg, clock, "owner chose adapt", std::nullopt, plan_ask);
  const auto rid = r["revision_id"].get<std::int64_t>();
  const std::string receipt = r["change_receipt"];
  auto refusal = [&](const std::string& given) -> std::string {
    try {
      undo_revision(con, cfg, clock, a, rid, given);
    } catch (const util::DomainError& e) {
      return e.user_message();
    }
    return "";
  };
  EXPECT_EQ(refusal(""), UNDO_NEEDS_RECEIPT);
  EXPECT_EQ(refusal(std::string(32, '0')), UNDO_RECEIPT_MISMATCH);
  EXPECT_EQ(undo_blocker(con, cfg, a, rid, std::string(32, '0')), std::optional<std::string>(UNDO_RECEIPT_MISMATCH));
  EXPECT_EQ(undo_blocker(con, cfg, a, rid, receipt), std::nullopt);
  EXPECT_EQ(undo_reference(con, cfg, rid), (Json{{"agenda_id", a}, {"revision_id", rid}, {"change_receipt", receipt}}));
  // The receipt is right, but the undo is refused while the caller has a transaction open, with
  // the same text as for a missing receipt. It has to begin its own, so that it reads current rows
  // and commits by itself.
  con.begin();
  EXPECT_EQ(refusal(receipt), UNDO_NEEDS_RECEIPT);
  con.rollback();
  // Once undone, undo answers its record again but there is nothing left to offer.
  const Json undone = undo_revision(con, cfg, clock, a, rid, receipt);
  EXPECT_EQ(undo_revision(con, cfg, clock, a, rid, receipt), undone);
  EXPECT_EQ(undo_reference(con, cfg, rid), std::nullopt);
  // Damaged records are tried in turn: a JSON list, then text that is no JSON. A missing revision
  // follows with the next id. In each case no undo is offered and no exception escapes.
  con.exec("UPDATE agenda_revisions SET changes = '[1]' WHERE id = ?", {rid});
  con.commit();
  EXPECT_EQ(refusal(receipt), UNDO_RECEIPT_MISMATCH);
  EXPECT_EQ(undo_reference(con, cfg, rid), std::nullopt);
  con.exec("UPDATE agenda_revisions SET changes = 'not json' WHERE id = ?", {rid});
  con.commit();
  EXPECT_EQ(undo_reference(con, cfg, rid), std::nullopt);
  EXPECT_EQ(undo_reference(con, cfg, rid + 1), std::nullopt);
}

// However the stored revision is written, undo restores "before" and records
// itself as the whole parse of the text would: the text with "undo" added,
// written by dump().
TEST_F(DayInUse, UndoGivesTheWholeReadsResultForEveryStoredForm) {
  const struct Case {
    const char* name;
    // Takes the text the replan wrote and returns the text to store in its place, with the same
    // content in another spelling or order.
    std::function<std::string(const std::string&)> restore;
  } cases[] = {
      {"as the replan wrote it", [](const std::string& t) { return t; }},
      {"with spaces", [](const std::string& t) { return ordered_json::parse(t).dump(1); }},
      {"lists last and a member more",
       [](const std::string& t) {
         // Moves "before" and "after" to the end in swapped order and puts an unknown member
         // first. An undo that relied on the order of the members, or dropped those it does not
         // know, would fail.
         ordered_json in = ordered_json::parse(t), out = ordered_json::object();
         out["note"] = {{"weight", 1.5}, {"text", "caf\u00e9"}};
         for (const auto& [k, v] : in.items())
           if (k != "before" && k != "after") out[k] = v;
         out["after"] = in["after"];
         out["before"] = in["before"];
         return out.dump();
       }},
      {"ASCII escapes", [](const std::string& t) { return ordered_json::parse(t).dump(-1, ' ', true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    con.exec("DELETE FROM agendas");
    con.commit();
    const auto a = agenda("accepted");
    // The titles carry quotes, a backslash and letters outside ASCII, which are written
    // differently in JSON text than in the database. At 14:30 the first two blocks are missed, and
    // the slot from 16:00 to 18:00 can take them.
    block(a, "09:00", "10:00", "Write report", "intention", 60);
    block(a, "11:00", "12:00", "Call \"the\" bank \\ caf\u00e9", "intention", 40);
    block(a, "15:00", "16:00", "Dentist \u2014 Dr. \u00d8", "anchor", 90, "fixed");
    block(a, "16:00", "18:00", "", "free");
    block(a, "18:00", "19:00", "Dinner", "anchor", 90, "fixed");
    const Json r = replan_remaining(con, cfg, clock, "owner chose adapt", std::nullopt, plan_ask);
    const auto rid = r["revision_id"].get<std::int64_t>();
    const std::string written = con.query_one("SELECT changes FROM agenda_revisions WHERE id = ?", {rid})->get_text("changes");
    const std::string stored = c.restore(written);
    con.exec("UPDATE agenda_revisions SET changes = ? WHERE id = ?", {stored, rid});
    con.commit();
    // The expected result is built the plain way, from a complete parse of the stored text, and
    // the undo is measured against it.
    ordered_json whole = ordered_json::parse(stored);
    std::map<std::int64_t, ordered_json> was, now;
    for (const auto& b : whole["before"]) was[b["id"].get<std::int64_t>()] = b;
    for (const auto& b : revision_blocks(con, a)) now[b["id"].get<std::int64_t>()] = b;
    std::int64_t changed = 0;
    // Counts rows that are gone or differ from their "before" state; the next loop adds rows that
    // did not exist then. Together they are the rows an undo has to touch, and restored_blocks
    // must equal that number.
    for (const auto& [id, b] : was) changed += !now.count(id) || now[id] != b;
    for (const auto& [id, b] : now) changed += !was.count(id);
    ASSERT_GT(changed, 0);

    const Json undone = undo_revision(con, cfg, clock, a, rid, r["change_receipt"].get<std::string>());
    EXPECT_EQ(undone["restored_blocks"], changed);
    EXPECT_EQ(revision_blocks(con, a), whole["before"]);
    // Assigning a new key appends it at the end of an ordered object, so the expected text has
    // "undo" last. The comparison is on the text itself: extra spaces and ASCII escapes are gone
    // after the undo, while unknown members are still there.
    whole["undo"] = undone;
    EXPECT_EQ(con.query_one("SELECT changes FROM agenda_revisions WHERE id = ?", {rid})->get_text("changes"),
              whole.dump());
    EXPECT_EQ(undo_revision(con, cfg, clock, a, rid, r["change_receipt"].get<std::string>()), undone);
  }
}


// ---- The owner's refresh: the lease ---------------------------------------

TEST_F(DayInUse, RefreshLeaseRows) {
  // Read at 14:30:00. A lease marked working blocks a new claim after 5 minutes but not after 11,
  // so a check that died cannot block the refresh for good. A finished lease answers for its own
  // scope after 20 seconds but not after 46. Whatever cannot be read, be it the JSON or a time in
  // it, counts as no lease.
  struct Case {
    const char* name;
    std::optional<std::string> stored;   // the lease text, none for no row
    std::string outcome;                 // "claimed", "busy" or "recent"
    bool ok = false;
    std::string message = "";
  } cases[] = {
      {"no row", std::nullopt, "claimed"},
      {"a lease that does not decode", "{not json", "claimed"},
      {"working for 5 minutes", R"({"state":"working","scope":"probe:m","token":"t","started_at":"2026-03-10T14:25:00Z"})",
       "busy", false, "A model check is already under way."},
      {"working for 11 minutes is taken over",
       R"({"state":"working","scope":"probe:m","token":"t","started_at":"2026-03-10T14:19:00Z"})", "claimed"},
      {"working with an unreadable start", R"({"state":"working","scope":"probe:m","token":"t","started_at":"soon"})",
       "claimed"},
      {"done 20 seconds ago, the same scope",
       R"({"state":"done","scope":"probe:m","started_at":"2026-03-10T14:29:00Z","finished_at":"2026-03-10T14:29:40Z","status":"provider_available","message":"The configured model answered the connectivity check."})",
       "recent", true, "The configured model answered the connectivity check."},
      {"done 20 seconds ago without a message",
       R"({"state":"done","scope":"probe:m","finished_at":"2026-03-10T14:29:40Z","status":"provider_unavailable"})",
       "recent", false, "That check just finished. The current state is shown below."},
      {"done 46 seconds ago", R"({"state":"done","scope":"probe:m","finished_at":"2026-03-10T14:29:14Z","status":"x"})",
       "claimed"},
      {"done with an unreadable finish", R"({"state":"done","scope":"probe:m","finished_at":"","status":"x"})",
       "claimed"},
      {"done for another scope", R"({"state":"done","scope":"retry:4","finished_at":"2026-03-10T14:29:40Z"})",
       "claimed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    con.exec("DELETE FROM sys_kv WHERE key = ?", {refresh::LEASE_KEY});
    if (c.stored) store::kv_set(con, refresh::LEASE_KEY, *c.stored);
    con.commit();
    auto claim = refresh::_claim(con, clock, "probe:m");
    // The claim is committed before it returns, so another connection sees the lease while the
    // slow check is still to come.
    EXPECT_FALSE(con.in_transaction());
    // Parsed without exceptions: text that is no JSON gives a discarded value, which the refused
    // cases do not look at.
    const auto lease = ordered_json::parse(*store::kv_get(con, refresh::LEASE_KEY), nullptr, false);
    if (c.outcome == "claimed") {
      ASSERT_TRUE(claim.token);
      EXPECT_EQ(claim.token->size(), 32u);
      EXPECT_EQ(lease["state"], "working");
      // The token handed out is the one stored. It is how the holder later proves that the lease
      // is still its own.
      EXPECT_EQ(lease["token"], *claim.token);
      EXPECT_EQ(lease["started_at"], day("14:30"));
    } else {
      EXPECT_FALSE(claim.token);
      EXPECT_EQ(claim.refusal["status"], c.outcome);
      EXPECT_EQ(claim.refusal["ok"], c.ok);
      EXPECT_EQ(claim.refusal["message"], c.message);
      // A refusal must not touch the lease, or a mere question would extend someone else's claim
      // or erase the last result.
      EXPECT_EQ(*store::kv_get(con, refresh::LEASE_KEY), *c.stored);
    }
  }
  // A finish whose lease was taken over meanwhile writes nothing.
  auto first = refresh::_claim(con, clock, "probe:n");
  store::kv_set(con, refresh::LEASE_KEY, R"({"state":"working","scope":"probe:n","token":"other","started_at":"x"})");
  con.commit();
  // The finish carries the first token while the row now holds "other". Writing anyway would end
  // the newer holder's lease with the result of an older check.
  refresh::_finish(con, clock, *first.token, "provider_available", "m");
  EXPECT_EQ(ordered_json::parse(*store::kv_get(con, refresh::LEASE_KEY))["token"], "other");
  // The body is compared as text and not parsed: empty or exactly "{}" is accepted, and even "{ }"
  // with a space is not.
  for (const auto& [body, accepted] : std::vector<std::pair<std::string, bool>>{
           {"", true}, {"{}", true}, {"{ }", false}, {R"({"x":1})", false}, {"[]", false}})
    EXPECT_EQ(refresh::body_accepted(body), accepted) << body;
}

TEST_F(DayInUse, RefreshProbesOnlyAfterAFailedCallOfTheConfiguredModel) {
  // Names the configured model. The decision to probe compares the failed calls in the log with
  // this name.
  cfg["model"] = {{"provider", "openai_compat"}, {"name", "gpt-x"}};
  int probes = 0, snapshots = 0;
  refresh::Seams seams;
  seams.snapshot = [&](store::Db&, const ordered_json&, const util::Clock&) {
    ++snapshots;
    return ordered_json{{"computed_at", day("14:30")}};
  };
  seams.ask_probe = [&](store::Db&, const std::string& system, const std::string& user, const ordered_json&) {
    ++probes;
    EXPECT_EQ(system, "This is a connectivity check. Reply briefly.");
    EXPECT_EQ(user, "Reply OK.");
    return std::string("OK");
  };
  auto log = [&](const std::string& model, int ok) {
    con.exec("INSERT INTO llm_calls(ts, brain, model, ok) VALUES ('x', 'cloud', ?, ?)", {model, ok});
    con.commit();
  };
  auto r = refresh::run(con, cfg, clock, seams);
  EXPECT_EQ(r["status"], "checked");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["message"], "Current status and day have been reread.");
  EXPECT_EQ(r["retried"], false);
  EXPECT_TRUE(r["plan_context"].is_null());
  // A failure of another model says nothing about the configured one, so the refresh just rereads
  // the state and sends no probe.
  log("other-model", 0);
  EXPECT_EQ(refresh::run(con, cfg, clock, seams)["status"], "checked");
  EXPECT_EQ(probes, 0);
  log("gpt-x", 0);
  r = refresh::run(con, cfg, clock, seams);
  EXPECT_EQ(r["status"], "provider_available");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(probes, 1);
  // The clock has not moved, so the probe finished zero seconds ago and its lease answers as
  // recent. The failed call is still the last one logged; without the lease this would probe
  // again.
  EXPECT_EQ(refresh::run(con, cfg, clock, seams)["status"], "recent");
  EXPECT_EQ(probes, 1);
  // The four runs take 1, 1, 2 and 1 snapshots, which makes 5. Even the run that was answered from
  // the lease reads the state once.
  EXPECT_EQ(snapshots, 5);   // twice for the probe's press, once for every other
}


// ---- Plan rework around an entry -------------------------------------------

TEST_F(DayInUse, ReworkStacksAndPlacesNeedsAroundAnEntry) {
  const std::string ref = "event:5";
  // Builds a need as the model would return it. Placement and minutes are given only for needs
  // that take time, and "use" marks a journey, which is treated differently when a route is
  // configured.
  auto need = [&](const std::string& role, const std::string& placement, int minutes, const std::string& title,
                  bool journey = false, const std::string& form = "time") {
    ordered_json n = {{"entry", ref}, {"role", role}, {"form", form}, {"kind", "k"}, {"title", title},
                      {"why", "Because."}, {"evidence", {ref}}};
    if (form == "time") {
      n["placement"] = placement;
      n["minutes"] = minutes;
    }
    if (journey) n["use"] = "journey";
    return n;
  };
  // Before an entry, needs are stacked backwards with the last one closest to it: at 10:00, 15
  // minutes of walking take 09:45 to 10:00 and 30 of packing take 09:15 to 09:45. A configured
  // route of 20 minutes replaces the model's 25. Now is the earliest possible start, so a need may
  // be cut short. One that would overlap an intention is left out, while a suggestion yields its
  // place.
  struct Case {
    const char* name;
    std::string now, start, end, place;
    std::vector<ordered_json> needs;        // the model's answer
    std::vector<std::string> blocks;        // extra planned blocks "kind@HH:MM-HH:MM"
    std::vector<std::string> placed;        // "title HH:MM-HH:MM"
    std::vector<std::string> left;
    bool route = false;
  } cases[] = {
      {"a journey with a configured route takes the route's minutes", "12:00", "15:00", "16:00", "School",
       {need("viable", "before", 25, "Drive to school", true)}, {}, {"Drive to school 14:40-15:00"}, {}, true},
      {"without a route the model's minutes stand as an estimate", "12:00", "15:00", "16:00", "School",
       {need("viable", "before", 25, "Drive to school", true)}, {}, {"Drive to school 14:35-15:00"}, {}},
      {"a precondition placed after comes before", "12:00", "15:00", "16:00", "",
       {need("viable", "after", 15, "Print the form")}, {}, {"Print the form 14:45-15:00"}, {}},
      {"two before needs stack back", "08:00", "10:00", "11:00", "",
       {need("help", "before", 30, "Pack"), need("help", "before", 15, "Walk over")}, {},
       {"Pack 09:15-09:45", "Walk over 09:45-10:00"}, {}},
      {"now cuts a need short", "09:50", "10:00", "11:00", "", {need("help", "before", 30, "Pack")}, {},
       {"Pack 09:50-10:00"}, {}},
      {"an intention is never overlapped", "12:00", "15:00", "16:00", "", {need("help", "before", 30, "Pack")},
       {"intention@14:40-14:50"}, {}, {"Pack"}},
      {"a suggestion gives way", "12:00", "15:00", "16:00", "", {need("help", "before", 30, "Pack")},
       {"suggestion@14:40-14:50"}, {"Pack 14:30-15:00"}, {}},
      {"anywhere finds the first gap", "12:00", "15:00", "16:00", "", {need("help", "any", 30, "Call ahead")},
       {"intention@12:00-12:20"}, {"Call ahead 12:20-12:50"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    con.exec("DELETE FROM agendas");
    con.commit();
    clock = util::FixedClock(at(day(c.now)));
    ordered_json conf = cfg;
    // The journey starts from home, so the route is keyed by the home token and the entry's place.
    if (c.route) conf["travel_minutes"] = {{"[[HomeA]]->School", 20}};
    const auto a = agenda("accepted");
    for (const auto& b : c.blocks) {
      // Splits "kind@HH:MM-HH:MM" by position: five characters after the @ are the start, and five
      // more after the dash are the end. The kind also serves as the title.
      const auto atpos = b.find('@');
      block(a, b.substr(atpos + 1, 5), b.substr(atpos + 7, 5), b.substr(0, atpos), b.substr(0, atpos));
    }
    plan_rework::Deduce ask = [&](const std::vector<plan_rework::Entry>&, const std::vector<std::string>&,
                                  const std::vector<std::string>&) {
      return std::optional<std::vector<Json>>(c.needs);
    };
    std::vector<plan_rework::Entry> entries{{ref, "Parents' evening", at(day(c.start)), at(day(c.end)), c.place}};
    // Both steps work inside the caller's transaction and leave the commit to the caller, so what
    // is deduced and what is placed are saved together or not at all.
    con.begin_immediate();
    const auto d = plan_rework::deduce(con, conf, clock, a, std::nullopt, entries, ask);
    const auto [placed, left] = plan_rework::place_around(con, conf, clock, a, d);
    con.commit();
    std::vector<std::string> got, got_left;
    for (const auto& n : placed)
      got.push_back(n["title"].get<std::string>() + " " + n["start_local"].get<std::string>() + "-" +
                    n["end_local"].get<std::string>());
    for (const auto& n : left) got_left.push_back(n["title"]);
    EXPECT_EQ(got, c.placed);
    EXPECT_EQ(got_left, c.left);
    // The estimate is marked on the block's title; the configured route is not.
    if (!c.place.empty()) {
      EXPECT_EQ(con.query_one("SELECT title FROM agenda_blocks WHERE source_ref = 'travel:event:5'")->get_text("title"),
                c.route ? "Drive to school" : "Drive to school (estimate)");
    }
  }
}

TEST_F(DayInUse, ReworkRetiresHoldsAndFallsBack) {
  const std::string ref = "event:5";
  const auto a = agenda("accepted");
  std::vector<plan_rework::Entry> entries{{ref, "Parents' evening", at(day("15:00")), at(day("16:00")), "School"}};
  // An empty list and no list mean different things. An empty list is an answer, that nothing is
  // needed, and it retires earlier blocks. No list means that no usable answer came, and it leads
  // to the fallback. The variable is captured by reference, so each later run sees the value set
  // just before it.
  std::optional<std::vector<Json>> answer = std::vector<Json>{
      {{"entry", ref}, {"role", "viable"}, {"form", "time"}, {"kind", "k"}, {"title", "Drive to school"}, {"why", "Far."},
       {"evidence", {ref}}, {"placement", "before"}, {"minutes", 25}, {"use", "journey"}},
      {{"entry", ref}, {"role", "knock_on"}, {"form", "tell"}, {"kind", "k"}, {"title", "Tell Sam"}, {"why", "He waits."},
       {"evidence", {ref}}}};
  plan_rework::Deduce ask = [&](const std::vector<plan_rework::Entry>&, const std::vector<std::string>&,
                                const std::vector<std::string>&) { return answer; };
  auto run = [&] {
    con.begin_immediate();
    const auto d = plan_rework::deduce(con, cfg, clock, a, std::nullopt, entries, ask);
    const auto placed = plan_rework::place_around(con, cfg, clock, a, d).first;
    con.commit();
    return std::make_pair(d, placed);
  };
  auto [d, placed] = run();
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_blocks WHERE title = 'Drive to school (estimate)' AND status = 'planned'"), 1);
  // A need that is something to tell and not something to do takes no time in the plan; it is held
  // as an open item instead.
  EXPECT_EQ(count("SELECT COUNT(*) FROM gaps WHERE kind = 'plan.deduced' AND title = 'Tell Sam'"), 1);
  EXPECT_EQ(d.held.size(), 1u);
  // An answer with no needs retires the earlier need block and gives its span back.
  answer = std::vector<Json>{};
  run();
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_blocks WHERE source_ref = 'travel:event:5' AND status = 'planned'"), 0);
  // The journey had taken 14:35 to 15:00, 25 minutes before the entry. Once it is retired, the
  // freed time starts as a free block at 14:35 again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_blocks WHERE kind = 'free' AND status = 'planned' AND "
                  "start_at = '2026-03-10T14:35:00Z'"), 1);
  // No usable answer: only a labelled journey for the entry with a place.
  answer = std::nullopt;
  std::tie(d, placed) = run();
  EXPECT_EQ(d.status, "unavailable");
  // The fallback knows no needs, only that the entry has a place. It adds one journey, marks it as
  // a fallback with a fixed reason, and records it as a recommendation so that the guess stays
  // visible.
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0]["title"], "Travel to School");
  EXPECT_EQ(placed[0]["fallback"], true);
  EXPECT_EQ(placed[0]["why"], plan_rework::FALLBACK_WHY);
  EXPECT_EQ(count("SELECT COUNT(*) FROM recommendations WHERE type = 'fallback_need'"), 1);
}

// ---- Making room for a stated commitment ----------------------------------

struct MakingRoom : DayInUse {
  std::int64_t a = 0;
  const std::string ref = "owner:0123456789abcdef";
  // Lays out an afternoon around 16:00 to 17:00: a packing routine that overlaps the commitment, a
  // guess right behind it, and free time elsewhere. Tests call this again after deleting the
  // agendas. It sets the clock back to 12:00, so a case that needs another time has to set it
  // afterwards.
  void SetUp() override {
    clock = util::FixedClock(at(day("12:00")));
    a = agenda("draft");
    block(a, "12:00", "16:15", "", "free");
    // Inserted without block(), which has no way to set the atom kind. That kind is what marks the
    // block as a routine that may be pushed.
    Block prep = block_of(day("16:15"), day("16:45"), "Pack the bags", "baseline", "flexible", 30, "r", "c");
    prep.atom_kind = "prep";
    insert_block(con, a, prep);
    block(a, "16:45", "17:00", "", "free");
    block(a, "17:00", "17:30", "Maybe tidy", "guess", 10);
    block(a, "17:30", "20:00", "", "free");
    con.commit();
  }
  // The caller picks the id, so references such as "event:30" are known in advance. With the
  // default calendar and no location nothing holds an entry in place; the cases give one of the
  // two to make it stay.
  void event(std::int64_t id, const std::string& s, const std::string& e, const std::string& summary,
             const std::string& calendar = "Home", const std::string& location = "") {
    ordered_json p = {{"source_record_id", "uid-" + std::to_string(id)}, {"summary", summary}, {"calendar", calendar},
                      {"location", location}, {"all_day", false}};
    con.exec("INSERT INTO events(id, ts, ts_end, source, type, payload) VALUES (?, ?, ?, 'calendar', 'appointment', ?)",
             {id, day(s), day(e), p.dump()});
    con.commit();
  }
  // A journey of 20 minutes unless stated otherwise, tied to the commitment by its reference and
  // not to a calendar entry.
  ordered_json need(const std::string& placement, const std::string& title, int minutes = 20) {
    return {{"entry", ref},      {"role", "viable"},           {"form", "time"},
            {"kind", "journey"}, {"title", title},             {"why", "It is across town."},
            {"evidence", {ref}}, {"placement", placement},     {"minutes", minutes},
            {"use", "journey"}};
  }
  plan_rework::Stated swimming() {
    plan_rework::Stated c;
    c.title = "Swimming";
    c.start = at(day("16:00"));
    c.end = at(day("17:00"));
    c.source_ref = ref;
    c.place = "the pool";
    return c;
  }
  // make_room leaves the transaction to its caller, so this helper opens and commits it. What it
  // returns describes the result; the rows themselves are checked separately.
  ordered_json room(const std::vector<ordered_json>& needs) {
    con.begin_immediate();
    auto r = plan_rework::make_room(con, cfg, clock, a, swimming(), needs);
    con.commit();
    return r;
  }
};

// The journeys widen the commitment from 16:00 to 17:00 into 15:40 to 17:20. The packing routine
// keeps its 30 minutes and is pushed to 17:20. The plumber's entry is offered 17:20 to 17:40 with
// its 20 minutes kept. Handover stays because of its calendar and the haircut because it has a
// place, and both are reported as clashes left.
TEST_F(MakingRoom, JourneysPushedRoutinesListedMovesAndAClearedSpan) {
  event(30, "16:30", "16:50", "Call the plumber");
  event(31, "16:10", "16:40", "Handover", "Custody");
  event(32, "16:40", "16:55", "Haircut", "Home", "Main Street 4");
  const auto r = room({need("before", "Travel to the pool"), need("after", "Travel back")});
  // The journey there carries "travel:" and the commitment's reference, the journey back the same
  // with ":after". Because each has its own reference, a repeated request finds and replaces the
  // right one.
  auto planned = [&](const std::string& source) {
    return con.query("SELECT * FROM agenda_blocks WHERE agenda_id = ? AND status = 'planned' AND source_ref = ?",
                     {a, source});
  };
  auto to = planned("travel:" + ref);
  ASSERT_EQ(to.size(), 1u);
  EXPECT_EQ(to[0].get_text("start_at"), day("15:40"));
  EXPECT_EQ(to[0].get_text("end_at"), day("16:00"));
  EXPECT_EQ(to[0].get_text("flexibility"), "fixed");
  EXPECT_EQ(to[0].opt_text("atom_kind"), "transition");
  auto back = planned("travel:" + ref + ":after");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].get_text("start_at"), day("17:00"));
  EXPECT_EQ(back[0].get_text("end_at"), day("17:20"));
  auto prep = con.query_one("SELECT * FROM agenda_blocks WHERE agenda_id = ? AND status = 'planned' AND atom_kind = 'prep'", {a});
  EXPECT_EQ(prep->get_text("start_at"), day("17:20"));
  EXPECT_EQ(prep->get_text("end_at"), day("17:50"));
  ASSERT_EQ(r["moves"].size(), 2u);
  EXPECT_EQ(r["moves"][0], (ordered_json{{"title", "Pack the bags"}, {"calendar", false}, {"from_local", "16:15"},
                                         {"to_local", "17:20"}, {"to", day("17:20")}}));
  // A calendar entry comes back with a reference and with its full old and new times, which the
  // routine's entry does not have. It is marked as calendar, so a caller can tell a proposed move
  // from one already made in the plan.
  EXPECT_EQ(r["moves"][1]["event_ref"], "event:30");
  EXPECT_EQ(r["moves"][1]["calendar"], true);
  EXPECT_EQ(r["moves"][1]["from"], day("16:30"));
  EXPECT_EQ(r["moves"][1]["to"], day("17:20"));
  EXPECT_EQ(r["moves"][1]["to_end"], day("17:40"));
  ASSERT_EQ(r["clashes_left"].size(), 2u);
  EXPECT_EQ(r["clashes_left"][0], (ordered_json{{"title", "Handover"}, {"start_local", "16:10"}, {"event_id", 31},
                                                {"reason", "custody"}}));
  EXPECT_EQ(r["clashes_left"][1]["reason"], "has a place");
  EXPECT_EQ(r["needs"].size(), 2u);
  EXPECT_EQ(r["needs_left"], ordered_json::array());
  EXPECT_EQ(r["commitment"]["start_local"], "16:00");
  // The guess at 17:00 lies in the way of the journey back and is dropped without being listed,
  // since nobody committed to it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_blocks WHERE kind = 'guess' AND status = 'planned'"), 0);
  const auto kept = ordered_json::parse(*store::kv_get(con, "plan.no_guess:" + std::to_string(a)));
  // Remembers the cleared span for this agenda, from the start of the journey there at 15:40 to
  // the end of the pushed routine at 17:50.
  EXPECT_EQ(kept, ordered_json::array({ordered_json::array({day("15:40"), day("17:50")})}));

  // The same request again holds nothing twice.
  room({need("before", "Travel to the pool"), need("after", "Travel back")});
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_blocks WHERE status = 'planned' AND kind = 'intention' AND source_ref = ?", {ref}), 1);
  EXPECT_EQ(planned("travel:" + ref).size(), 1u);
  EXPECT_EQ(planned("travel:" + ref + ":after").size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_blocks WHERE status = 'planned' AND atom_kind = 'prep'"), 1);
}

// Needs with no journey mark follow the same stacking. From 16:00 backwards, 15 minutes and then
// 30 give 15:45 to 16:00 and 15:15 to 15:45. At 15:50 only ten of 30 minutes remain and the need
// is cut to them; at 16:00 none remain and it is left. The commitment is held in each case,
// whatever becomes of its needs.
TEST_F(MakingRoom, CasesOfStackingAndStaying) {
  struct Case {
    const char* name;
    std::string now;
    std::vector<ordered_json> needs;
    std::vector<std::pair<std::string, std::string>> spans;   // placed needs, local
    std::size_t left;
  } cases[] = {
      {"no needs is a plain hold", "12:00", {}, {}, 0},
      {"two needs before stack back", "12:00",
       {need("before", "Print the form", 30), need("before", "Travel to the pool", 15)},
       {{"15:15", "15:45"}, {"15:45", "16:00"}}, 0},
      {"now cuts the first need short", "15:50", {need("before", "Travel to the pool", 30)}, {{"15:50", "16:00"}}, 0},
      {"a need with no time before now is left", "16:00", {need("before", "Travel to the pool", 30)}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    con.exec("DELETE FROM agendas");
    con.commit();
    SetUp();
    // Must follow SetUp, which sets the clock to 12:00.
    clock = util::FixedClock(at(day(c.now)));
    auto needs = c.needs;
    for (auto& n : needs) n["use"] = nullptr;   // not journeys: each keeps its own reference
    const auto r = room(needs);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& n : r["needs"]) got.emplace_back(n["start_local"], n["end_local"]);
    EXPECT_EQ(got, c.spans);
    EXPECT_EQ(r["needs_left"].size(), c.left);
    // This count is not limited to one agenda, so it relies on the deletion at the top of the loop
    // taking the blocks of the earlier agenda along.
    EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_blocks WHERE status = 'planned' AND source_ref = ?", {ref}), 1);
  }
  // A title that names a known person stays; an entry past midnight keeps its end.
  con.exec("DELETE FROM agendas");
  con.commit();
  SetUp();
  // Makes the name known as a person. The entry has no place and is in an ordinary calendar, so
  // the name in its title is the one thing that keeps it from being moved.
  privacy::add_entity(con, "Jo Marsh", "person", "contact");
  con.commit();
  event(40, "16:20", "16:40", "Coffee with Jo Marsh");
  ordered_json p = {{"summary", "Night shift"}, {"calendar", "Home"}, {"location", ""}, {"all_day", false}};
  // Written out because event() can only end an entry on the fixed day, and this one runs until
  // 01:00 on the next.
  con.exec("INSERT INTO events(id, ts, ts_end, source, type, payload) VALUES (41, ?, '2026-03-11T01:00:00Z', "
           "'calendar', 'appointment', ?)",
           {day("16:50"), p.dump()});
  con.commit();
  const auto r = room({});
  ASSERT_EQ(r["clashes_left"].size(), 1u);
  EXPECT_EQ(r["clashes_left"][0]["reason"], "another person");
  ASSERT_EQ(r["moves"].size(), 2u);   // the prep block, then the night shift
  // With no journeys the room ends with the commitment, so the shift starts at 17:00 instead of
  // 16:50. Its end stays at 01:00: it is shortened by ten minutes and not pushed later as a whole.
  EXPECT_EQ(r["moves"][1]["to"], day("17:00"));
  EXPECT_EQ(r["moves"][1]["to_end"], "2026-03-11T01:00:00Z");
}

TEST_F(MakingRoom, AFailureAfterAHeldNeedLeavesNothingOfTheRework) {
  // A need that is not time is held as a divergence inside the caller's
  // transaction; a failure later in the pass takes it back with the rest.
  con.begin_immediate();
  try {
    plan_rework::Deduce ask = [&](const std::vector<plan_rework::Entry>&, const std::vector<std::string>&,
                                  const std::vector<std::string>&) {
      return std::optional<std::vector<Json>>(std::vector<Json>{
          {{"entry", ref}, {"role", "help"}, {"form", "tell"}, {"kind", "tell"}, {"title", "Tell Sam about the pool"},
           {"why", "Sam comes along."}, {"evidence", {ref}}}});
    };
    auto d = plan_rework::deduce(con, cfg, clock, a, swimming(), std::vector<plan_rework::Entry>{}, ask);
    EXPECT_EQ(d.held.size(), 1u);
    // Holding the need must not have committed or closed the caller's transaction; otherwise the
    // rollback below could no longer take it back.
    EXPECT_TRUE(con.in_transaction());
    plan_rework::make_room(con, cfg, clock, a, swimming(), d.needs);
    // Thrown after both steps have written, so the rollback has the held item, its recommendation
    // and the commitment's block to undo. The three counts below check one of these each.
    throw std::runtime_error("later failure");
  } catch (const std::runtime_error&) {
    con.rollback();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM gaps WHERE kind = 'plan.deduced'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM recommendations WHERE type = 'deduced_need'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_blocks WHERE source_ref = ?", {ref}), 0);
}

TEST_F(MakingRoom, TheChatsOrderDeducesOnceMakesRoomThenPlacesTheOthersFollowingTheMoves) {
  // Without the packing routine the time after the journey back stays free, and the expected times
  // depend on the journeys and the plumber's move alone.
  con.exec("DELETE FROM agenda_blocks WHERE atom_kind = 'prep'");
  // Marks the entry as one the owner attends, and it is then among the entries the deduction is
  // asked about.
  con.exec("INSERT INTO agenda_event_roles(event_ref, role, subject, rationale, confidence, judged_at) VALUES "
           "('event:30', 'attend', 'owner', 'his', 0.9, 'x')");
  con.commit();
  event(30, "16:30", "16:50", "Call the plumber");
  ordered_json invoice = {{"entry", "event:30"}, {"role", "help"},    {"form", "time"},
                          {"kind", "k"},         {"title", "Find the invoice"}, {"why", "He asks for it."},
                          {"evidence", {"event:30"}}, {"placement", "after"}, {"minutes", 15}};
  ordered_json tell = {{"entry", ref},   {"role", "knock_on"}, {"form", "tell"},          {"kind", "tell"},
                       {"title", "Tell Sam"}, {"why", "He waits."}, {"evidence", {ref}}};
  int asks = 0;
  std::vector<std::string> asked_refs;
  // Returns the needs of both entries in one answer. Each need names its entry, and that is how
  // they are divided between making room and placing the rest.
  plan_rework::Deduce ask = [&](const std::vector<plan_rework::Entry>& entries, const std::vector<std::string>&,
                                const std::vector<std::string>&) {
    ++asks;
    for (const auto& e : entries) asked_refs.push_back(e.ref);
    return std::optional<std::vector<Json>>(
        std::vector<Json>{need("before", "Travel to the pool"), need("after", "Travel back"), invoice, tell});
  };
  auto titles = [&](const Json& list) {
    std::vector<std::string> out;
    for (const auto& n : list)
      out.push_back(n["title"].get<std::string>() + " " + n["start_local"].get<std::string>() + "-" +
                    n["end_local"].get<std::string>());
    return out;
  };

  // A failure in the last placement takes back the held item, the hold and the journeys.
  con.exec("CREATE TEMP TRIGGER fail_need BEFORE INSERT ON agenda_blocks WHEN NEW.title = 'Find the invoice' "
           "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  con.commit();
  const auto blocks = revision_blocks(con, a);
  EXPECT_ANY_THROW(plan_rework::rework_today(con, cfg, clock, a, swimming(), ask));
  // rework_today rolls back its own transaction before it passes the error on, unlike the two
  // steps it is made of, which leave that to their caller.
  EXPECT_FALSE(con.in_transaction());
  EXPECT_EQ(revision_blocks(con, a), blocks);
  EXPECT_EQ(count("SELECT COUNT(*) FROM gaps WHERE kind = 'plan.deduced'"), 0);
  con.exec("DROP TRIGGER fail_need");
  con.commit();

  // The failed run had asked the model too, so the counters start again from zero for the run that
  // is checked.
  asks = 0;
  asked_refs.clear();
  const auto r = plan_rework::rework_today(con, cfg, clock, a, swimming(), ask);
  EXPECT_FALSE(con.in_transaction());
  EXPECT_EQ(asks, 1);
  // The commitment comes first and the calendar entry after it, in one question. Asking once for
  // both is what lets the needs be weighed together.
  EXPECT_EQ(asked_refs, (std::vector<std::string>{ref, "event:30"}));
  EXPECT_EQ(r["deduction"], "ok");
  // Room made with the commitment's own needs only; the plumber is listed as a move.
  EXPECT_EQ(titles(r["rework"]["needs"]),
            (std::vector<std::string>{"Travel to the pool 15:40-16:00", "Travel back 17:00-17:20"}));
  ASSERT_EQ(r["rework"]["moves"].size(), 1u);
  EXPECT_EQ(r["rework"]["moves"][0]["to"], day("17:20"));
  // The plumber's need follows the move: after 17:40, not after 16:50 where the journey back is.
  EXPECT_EQ(titles(r["needs_added"]), (std::vector<std::string>{"Find the invoice 17:40-17:55"}));
  EXPECT_EQ(r["needs_left"], ordered_json::array());
  ASSERT_EQ(r["held"].size(), 1u);
  EXPECT_EQ(r["held"][0]["title"], "Tell Sam");
  // Committed once: another connection sees all of it.
  auto other = store::Db::open(db.path);
  EXPECT_EQ(other.scalar_int("SELECT COUNT(*) FROM agenda_blocks WHERE status = 'planned' AND source_ref = ?", {ref}), 1);
  EXPECT_EQ(other.scalar_int("SELECT COUNT(*) FROM agenda_blocks WHERE status = 'planned' AND title = 'Find the invoice'"), 1);
  EXPECT_EQ(other.scalar_int("SELECT COUNT(*) FROM gaps WHERE kind = 'plan.deduced'"), 1);

  // Without a commitment the plumber stands where he is: his need would end
  // on the journey back, so it is given up and its earlier block retired.
  const auto plain = plan_rework::rework_today(con, cfg, clock, a, std::nullopt, ask);
  EXPECT_TRUE(plain["rework"].is_null());
  EXPECT_EQ(plain["needs_added"], ordered_json::array());
  ASSERT_EQ(plain["needs_left"].size(), 1u);
  EXPECT_EQ(plain["needs_left"][0]["title"], "Find the invoice");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_blocks WHERE status = 'planned' AND title = 'Find the invoice'"), 0);

  // rework_today opens its own transaction and treats one already open as a mistake of the caller:
  // it throws logic_error and not a refusal written for the owner.
  con.begin();
  EXPECT_THROW(plan_rework::rework_today(con, cfg, clock, a, swimming(), ask), std::logic_error);
  con.rollback();
}

}  // namespace
}  // namespace kavio::agenda
