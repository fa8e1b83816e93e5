/*
 * Drives the gate against a migrated copy of the database, with clocks fixed per test, and reads
 * the result back from the returned level and codes, the `recommendations` row and the recorded
 * pushes. The suppression and state tests call decide() alone, which leaves no row; the delivery
 * tests go through gate_and_deliver() or gate_and_speak() and then look up the returned id. Tests
 * that are about another rule set quiet hours to 00:00-00:00, an empty window, so that the hour
 * cannot decide the outcome. The speech tests also replace process-wide hooks (the conversation
 * and the voice seams), which have to be put back before the next test runs.
 */
#include "intervene/gate.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <tuple>

#include "app/wiring.hpp"
#include "config/config.hpp"
#include "deliver/channels.hpp"
#include "deliver/voice.hpp"
#include "intervene/interactions.hpp"
#include "privacy/text.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/fake_ntfy.hpp"
#include "testing/peers/recording_push.hpp"
#include "util/testing.hpp"

namespace kavio::intervene {
namespace {

using json = nlohmann::ordered_json;
using testing::peers::RecordingPush;

// Dereferences the parse result unchecked, so the argument has to be a valid UTC literal.
util::Instant at(const char* t) { return *util::parse_iso_utc(t); }

// Gives each test its own database, connection and configuration. Rows a test writes are seen by
// the gate because both use the same connection.
class Gate : public ::testing::Test {
 protected:
  // The state reader is installed before anything is decided: without it decide() would see
  // neither pressure nor a ceiling, and the state tests would fail. Spontaneous interruptions are
  // switched on because the gate treats an unset switch as off, which would turn nearly all
  // candidates here into level 0.
  void SetUp() override {
    app::wiring::gate_state_read();
    con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
    cfg = config::deep_merge(config::DEFAULTS(), json{{"timezone", "Europe/Berlin"},
                                                  {"interventions", {{"spontaneous", true}}},
                                                  {"delivery", {{"channel", "companion"}}}});
  }
  // Merges into the current configuration, so overrides pile up within a test. A later call
  // changes the keys it names and leaves earlier ones in force.
  void set(const json& over) { cfg = config::deep_merge(cfg, over); }
  // Writes one estimate directly. The references go in as raw text, not as parsed JSON, which lets
  // a test store a mapping, bare text or something that does not parse at all.
  void state(const std::string& key, double value, double confidence, const std::string& updated,
             const std::string& refs = "[]") {
    con.exec("INSERT INTO state_estimates(state_key, value, confidence, evidence_refs, updated_at) VALUES (?, ?, ?, ?, ?)",
             {key, value, confidence, refs, updated});
    // Ends the transaction here, so that the gate, which commits whatever is open on this
    // connection, has nothing of the test's left to commit.
    con.commit();
  }
  // Reads a stored recommendation back as JSON. The row must exist, since the result is
  // dereferenced without a check.
  json row(std::int64_t id) {
    auto r = con.query_one("SELECT * FROM recommendations WHERE id = ?", {id});
    json out = json::object();
    out["level"] = r->get_int("intervention_level");
    out["message"] = r->get_text("message");
    out["reason_codes"] = json::parse(r->get_text("reason_codes"));
    out["delivered"] = r->get_int("delivered");
    // A NULL outcome becomes JSON null, so tests can tell "no outcome recorded" from an outcome
    // with text.
    out["outcome"] = r->opt_text("outcome") ? json(*r->opt_text("outcome")) : json();
    return out;
  }
  // Asks for the decision only: no row is persisted, so repeated calls in one test do not use up
  // the budget or alter each other's result.
  Decision decide_at(const char* utc, const std::string& type, int level, const std::string& domain = "admin") {
    util::FixedClock clock(at(utc));
    return decide(con, cfg, clock, domain, type, level);
  }

  // Declared before the connection on purpose: members are destroyed in reverse order, so the
  // database is closed before its directory goes away.
  kavio::util::testing::TempDir dir;
  store::Db con;
  json cfg;
};

// With the switch off, two types that both pass quiet hours and the budget part ways: the pulse is
// silenced, the connector alarm is not. Suppression still leaves a row, with the reason and the
// outcome, but makes no request.
TEST_F(Gate, SpontaneousOffSilencesAllButConnectorAlarmsWhichLeaveOnceThroughNtfy) {
  testing::peers::FakeNtfy ntfy;
  set({{"interventions", {{"spontaneous", false}}},
       {"delivery", {{"channel", "auto"}}},
       {"ntfy", {{"url", ntfy.base_url() + "/"}, {"topic", "kavio-test"}, {"full_text", true}}}});
  // The name has to be known to the vault before the alarm is gated, otherwise there would be no
  // alias to put into the stored message further down.
  privacy::add_entity(con, "Marisol Vance", "person", "Contact");
  con.commit();
  util::FixedClock clock(at("2026-03-02T10:00:00Z"));

  Candidate pulse{"admin", "product_pulse", 4, "Kavio: I'm not doing my job", "Nothing reached you today."};
  const auto quiet = gate_and_deliver(con, cfg, clock, deliver::channel_router(), pulse);
  EXPECT_EQ(row(quiet)["level"], 0);
  // The candidate brought no reasons of its own, so the list holds just the code added by the
  // gate.
  EXPECT_EQ(row(quiet)["reason_codes"], json::array({"spontaneous_off"}));
  EXPECT_EQ(row(quiet)["outcome"], "suppressed");
  EXPECT_EQ(row(quiet)["delivered"], 0);
  EXPECT_EQ(ntfy.requests().size(), 0u);

  // The blanks and the newline around the body are deliberate. They are stripped before the id
  // suffix is appended, so the suffix follows the text after exactly one line break.
  Candidate down{"admin", "connector_down", 4, "Connector down", "  Mail for Marisol Vance stopped.\n"};
  down.reason_codes = {"connector_stale"};
  const auto id = gate_and_deliver(con, cfg, clock, deliver::channel_router(), down);
  const auto seen = ntfy.requests();
  // One request, not two: the automatic channel must not send the same alarm again by another
  // route. It is an ASSERT because the next line indexes the first request.
  ASSERT_EQ(seen.size(), 1u);
  const json sent = json::parse(seen[0]["body"].get<std::string>());
  EXPECT_EQ(sent["priority"], 5);
  EXPECT_EQ(sent["topic"], "kavio-test");
  EXPECT_EQ(sent["title"], "Connector down");
  // With full_text on, the channel gets the real name, while the stored row below gets the alias.
  // Delivery therefore uses the candidate's body and not the persisted text.
  EXPECT_EQ(sent["message"], "Mail for Marisol Vance stopped.\n(#" + std::to_string(id) + ")");
  const json stored = row(id);
  EXPECT_EQ(stored["level"], 4);
  EXPECT_EQ(stored["delivered"], 1);
  // A successful push sets `delivered` but no outcome. Among the results checked here, an outcome
  // appears for a suppressed notice ("suppressed") and for a spoken interjection ("delivered").
  EXPECT_TRUE(stored["outcome"].is_null());
  // The candidate's own reason is kept, and no gate code is added for an alarm that passed.
  EXPECT_EQ(stored["reason_codes"], json::array({"connector_stale"}));
  const std::string message = stored["message"];
  EXPECT_EQ(message.find("Marisol"), std::string::npos) << message;
  EXPECT_NE(message.find("[[Contact"), std::string::npos) << message;
  EXPECT_TRUE(message.ends_with("stopped.\n(#" + std::to_string(id) + ")")) << message;
}

// Without full_text both title and body are replaced by fixed wording, and the id is the one
// specific thing that leaves. The name is not added to the vault here, so withholding it does not
// depend on an alias being known.
TEST_F(Gate, NtfyWithoutFullTextLearnsOnlyThatThereIsANotice) {
  testing::peers::FakeNtfy ntfy;
  set({{"delivery", {{"channel", "ntfy"}}}, {"ntfy", {{"url", ntfy.base_url()}, {"topic", "kavio-test"}}}});
  util::FixedClock clock(at("2026-03-02T10:00:00Z"));
  Candidate c{"admin", "connector_down", 4, "Marisol's mail", "Mail for Marisol stopped."};
  const auto id = gate_and_deliver(con, cfg, clock, deliver::channel_router(), c);
  const auto seen = ntfy.requests();
  ASSERT_EQ(seen.size(), 1u);
  const json sent = json::parse(seen[0]["body"].get<std::string>());
  EXPECT_EQ(sent["title"], "Kavio");
  EXPECT_EQ(sent["message"], "Kavio has something for you in the window.\n(#" + std::to_string(id) + ")");
  // Searches the whole raw request and not just title and message, so the name would be caught in
  // whatever field it turned up.
  EXPECT_EQ(seen[0]["body"].get<std::string>().find("Marisol"), std::string::npos);
}

// Checks the window's edges in local time. The level 2 question is neither exempt nor high enough
// to pass, and no state rows exist, so the window alone decides between 2 and 0.
TEST_F(Gate, QuietHoursAreLocalWallTime) {
  struct Case {
    json window;
    const char* utc;   // Berlin is UTC+1 in March
    bool quiet;
  };
  // In local time the first four instants are 22:29, 22:30, 06:29:59 and 06:30: the start belongs
  // to the window, the end does not, and the window wraps midnight. For 09:00-17:00, which does
  // not wrap, 09:00 is inside and 22:30 outside. With both ends at 08:00, even 08:00 itself is
  // outside.
  const Case cases[] = {
      {json::array({"22:30", "06:30"}), "2026-03-02T21:29:00Z", false},
      {json::array({"22:30", "06:30"}), "2026-03-02T21:30:00Z", true},
      {json::array({"22:30", "06:30"}), "2026-03-03T05:29:59Z", true},
      {json::array({"22:30", "06:30"}), "2026-03-03T05:30:00Z", false},
      {json::array({"09:00", "17:00"}), "2026-03-02T08:00:00Z", true},
      {json::array({"09:00", "17:00"}), "2026-03-02T21:30:00Z", false},
      {json::array({"08:00", "08:00"}), "2026-03-02T07:00:00Z", false},
  };
  for (const auto& c : cases) {
    cfg["quiet_hours"] = c.window;
    const Decision d = decide_at(c.utc, "learning_question", 2);
    EXPECT_EQ(d.level, c.quiet ? 0 : 2) << c.window.dump() << " " << c.utc;
    EXPECT_EQ(d.codes, c.quiet ? std::vector<std::string>{"quiet_hours"} : std::vector<std::string>{}) << c.utc;
  }
}

// A malformed window must not switch quiet hours off. The four shapes are a single text, a list
// with one entry, an hour past 23 and a number in place of a text.
TEST_F(Gate, UnreadableQuietHoursFallBackWithOneLine) {
  for (const json& bad : {json("22:30-06:30"), json::array({"22:30"}), json::array({"25:00", "06:30"}),
                          json::array({"22:30", 630})}) {
    cfg["quiet_hours"] = bad;
    ::testing::internal::CaptureStderr();
    // 23:00 lies inside the fallback window of 22:30 to 06:30, so the quiet_hours code proves that
    // the fallback was applied and not merely announced.
    const Decision d = decide_at("2026-03-02T22:00:00Z", "learning_question", 2);   // 23:00 local
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(d.codes, std::vector<std::string>{"quiet_hours"}) << bad.dump();
    // Compares the complete captured output, so a second warning during the same decision would
    // fail the test as well.
    EXPECT_EQ(err, "quendo: quiet_hours unreadable; using 22:30\u201306:30\n") << bad.dump();
  }
}

// Sets up two suppressions at once: 22:45Z is 23:45 in Berlin, inside quiet hours, and the daily
// budget of one is already spent. Whatever passes here has passed both.
TEST_F(Gate, ExemptAndHighLevelsPassEverySuppression) {
  set({{"interventions", {{"max_per_day", 1}}}});
  // 21:30Z is 22:30 local on the same Berlin day as the decision, and the type is not exempt, so
  // this delivered row counts and fills the budget.
  con.exec("INSERT INTO recommendations(ts, domain, type, intervention_level, delivered) "
           "VALUES ('2026-03-02T21:30:00Z', 'admin', 'gap', 2, 1)");
  con.commit();
  for (const char* type : {"brief", "nudge", "connector_down", "triage", "product_pulse"}) {
    const Decision d = decide_at("2026-03-02T22:45:00Z", type, 2);
    EXPECT_EQ(d.level, 2) << type;
    EXPECT_TRUE(d.codes.empty()) << type;
  }
  // A warning is not on the exempt list; it passes because of its level. The gap at level 3 just
  // below is the counterpart that is held back.
  EXPECT_EQ(decide_at("2026-03-02T22:45:00Z", "warning", 4).level, 4);
  // Both codes are expected, in this order: the gate does not stop at the first suppression that
  // applies but collects the reasons.
  EXPECT_EQ(decide_at("2026-03-02T22:45:00Z", "gap", 3).codes,
            (std::vector<std::string>{"quiet_hours", "budget_exhausted"}));
}

// The number of hours in the owner's day must come from the time zone. A day taken as 24 hours
// from 22:00Z would end at 22:00Z and lose the row written at 22:30Z.
TEST_F(Gate, TheBudgetCountsTheOwnersLocalDayAlsoWhenItHas25Hours) {
  // Berlin leaves summer time on 2026-10-25: that local day runs from
  // 2026-10-24T22:00Z to 2026-10-25T23:00Z.
  set({{"interventions", {{"max_per_day", 2}}}, {"quiet_hours", json::array({"00:00", "00:00"})}});
  // Inserts rows without going through the gate, so that timestamp, type and delivered flag can
  // each be chosen to fall on one side of the counting rule.
  auto add = [&](const char* ts, const char* type, int delivered) {
    con.exec("INSERT INTO recommendations(ts, domain, type, intervention_level, delivered) VALUES (?, 'admin', ?, 2, ?)",
             {ts, type, delivered});
    con.commit();
  };
  add("2026-10-24T21:59:59Z", "gap", 1);           // the day before, locally
  add("2026-10-24T22:00:00Z", "gap", 1);           // local midnight
  add("2026-10-25T12:00:00Z", "gap", 0);           // not delivered
  add("2026-10-25T12:00:00Z", "brief", 1);         // exempt
  // Of the four rows so far only the one at local midnight counts, since the others are a day
  // early, undelivered or exempt. That is one of two, so the notice passes.
  EXPECT_EQ(decide_at("2026-10-25T22:45:00Z", "gap", 2).level, 2);
  add("2026-10-25T22:30:00Z", "gap", 1);           // 23:30 local, after 24 hours
  // The second counted row brings the total to two, and a total equal to max_per_day already means
  // exhausted.
  EXPECT_EQ(decide_at("2026-10-25T22:45:00Z", "gap", 2).codes, std::vector<std::string>{"budget_exhausted"});
  // The next local day starts at 23:00Z with a fresh budget.
  EXPECT_EQ(decide_at("2026-10-25T23:00:00Z", "gap", 2).level, 2);
}

// The dismissal carries no domain or type itself; the gate finds them through the recommendation
// the feedback points to.
TEST_F(Gate, TheDismissalCooldownReadsFeedback) {
  set({{"interventions", {{"cooldown_after_dismiss_hours", 6}}}, {"quiet_hours", json::array({"00:00", "00:00"})}});
  // The id is set explicitly so that the feedback row below can refer to it.
  con.exec("INSERT INTO recommendations(id, ts, domain, type, intervention_level, delivered) "
           "VALUES (7, '2026-03-02T08:00:00Z', 'plan', 'gap', 2, 1)");
  con.commit();
  EXPECT_EQ(decide_at("2026-03-02T10:00:00Z", "gap", 2, "plan").level, 2);   // no dismissal yet
  con.exec("INSERT INTO feedback(rec_id, ts, signal, reason) VALUES (7, '2026-03-02T09:00:00Z', 'dismiss', '')");
  con.commit();
  EXPECT_EQ(decide_at("2026-03-02T10:00:00Z", "gap", 2, "plan").codes, std::vector<std::string>{"dismissal_cooldown"});
  // Same type and same time, yet not held: a dismissal under `plan` does not silence `state`.
  EXPECT_EQ(decide_at("2026-03-02T10:00:00Z", "gap", 2, "state").level, 2);          // another domain
  // The dismissal was at 09:00Z, so six hours end at 15:00Z. One second later the cooldown no
  // longer holds.
  EXPECT_EQ(decide_at("2026-03-02T15:00:01Z", "gap", 2, "plan").level, 2);           // past six hours
}

// A state presses when it is high enough, sure enough and fresh enough together. The rows are
// built so that each of the others fails on one of these points or is not a pressing state.
TEST_F(Gate, FreshHighStatesLeanInAndStaleOrUnsureOnesDoNot) {
  set({{"quiet_hours", json::array({"00:00", "00:00"})}});
  // Passes all three tests: 0.7 against 0.65, confidence 0.6 against 0.5, and one hour old against
  // a limit of two.
  state("strain", 0.7, 0.6, "2026-03-02T09:00:00Z");
  state("drift", 0.9, 0.49, "2026-03-02T09:30:00Z");           // unsure
  state("overload_risk", 0.9, 0.9, "2026-03-02T07:59:59Z");    // 2 h 1 s old
  // High, sure and one minute old, yet it must not lift the level: this key is read for the
  // reachability ceiling. Its empty reference list holds no blocker either, so it does not lower
  // the level.
  state("interruptibility", 0.99, 0.99, "2026-03-02T09:59:00Z");
  Decision d = decide_at("2026-03-02T10:00:00Z", "learning_question", 2);
  // One qualifying state adds one step, 2 to 3.
  EXPECT_EQ(d.level, 3);
  EXPECT_EQ(d.codes, std::vector<std::string>{"state_strain_high"});
  // Pressure does not carry a level 3 candidate to 4, the level at which notices pass quiet hours
  // and the budget.
  EXPECT_EQ(decide_at("2026-03-02T10:00:00Z", "learning_question", 3).level, 3);
  // The lift applies to a proposed 0 as well and gives 1, so a silent proposal can become a
  // passive one.
  EXPECT_EQ(decide_at("2026-03-02T10:00:00Z", "learning_question", 0).level, 1);
  // At 11:00:01Z the strain reading is two hours and one second old, just past the limit, so the
  // proposed 2 stands.
  EXPECT_EQ(decide_at("2026-03-02T11:00:01Z", "learning_question", 2).level, 2);   // strain now too old
}

// A ceiling needs a recent reading whose references name a blocker. It lowers levels below 4 and
// leaves level 4 alone.
TEST_F(Gate, AFreshBlockerCapsTheLevelAndAnOldOneDoesNot) {
  set({{"quiet_hours", json::array({"00:00", "00:00"})}});
  // The reading is five minutes old at 10:00Z, within the ten-minute limit. `sensor:moving` is a
  // blocker and `idle:5m` is not, which is why only the first appears among the codes.
  state("interruptibility", 0.2, 0.8, "2026-03-02T09:55:00Z", R"(["sensor:moving", "idle:5m"])");
  Decision d = decide_at("2026-03-02T10:00:00Z", "agenda_drift", 3);
  // The proposed 3 is cut to the default floor of 1.
  EXPECT_EQ(d.level, 1);
  EXPECT_EQ(d.codes, (std::vector<std::string>{"reachability_low", "sensor:moving"}));
  EXPECT_EQ(decide_at("2026-03-02T10:06:00Z", "agenda_drift", 3).level, 3);   // 11 minutes old
  set({{"interventions", {{"reachability_floor", -2}}}});
  // A configured floor of -2 acts as 0; the level never drops below silence.
  EXPECT_EQ(decide_at("2026-03-02T10:00:00Z", "agenda_drift", 3).level, 0);
  // The same blocker and the same floor do not hold back a level 4 notice.
  EXPECT_EQ(decide_at("2026-03-02T10:00:00Z", "agenda_drift", 4).level, 4);
}

// Covers readings that must be ignored and the order in which codes come out when pressure and
// ceiling apply together.
TEST_F(Gate, StateAndReachabilityReadingsTheGateSetsAside) {
  set({{"quiet_hours", json::array({"00:00", "00:00"})}});
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, double, std::string, std::string>> rows;   // key, value, updated, refs
    int level;
    std::vector<std::string> codes;
  };
  // In the second case 2 is lifted to 3 and then cut to 1; the codes are sorted within each kind
  // although the rows and references are stored in another order. In the third, `idle:9m` fires no
  // blocker, so the lifted 3 stands. The last three store the blocker in a form that is not a JSON
  // list, which gives no ceiling and no error.
  const std::vector<Case> cases = {
      {"a high state dated a second ahead counts for nothing",
       {{"strain", 0.9, "2026-03-02T10:00:01Z", "[]"}}, 2, {}},
      {"a high state and a fresh blocker: both kinds of codes, state codes first",
       {{"strain", 0.9, "2026-03-02T09:30:00Z", "[]"},
        {"overload_risk", 0.8, "2026-03-02T09:00:00Z", "[]"},
        {"interruptibility", 0.1, "2026-03-02T09:58:00Z", R"(["sensor:sleeping", "sensor:moving", "idle:9m"])"}},
       1, {"state_overload_risk_high", "state_strain_high", "reachability_low", "sensor:moving", "sensor:sleeping"}},
      {"a high state lifts the level and a blocker below it leaves it",
       {{"strain", 0.9, "2026-03-02T09:30:00Z", "[]"},
        {"interruptibility", 0.1, "2026-03-02T09:58:00Z", R"(["idle:9m"])"}},
       3, {"state_strain_high"}},
      {"blockers in a mapping are no list", {{"interruptibility", 0.1, "2026-03-02T09:58:00Z", R"({"sensor:moving": 1})"}},
       2, {}},
      {"a blocker as bare text is no list", {{"interruptibility", 0.1, "2026-03-02T09:58:00Z", R"("sensor:moving")"}},
       2, {}},
      {"blockers that are no JSON at all", {{"interruptibility", 0.1, "2026-03-02T09:58:00Z", "sensor:moving"}}, 2, {}},
  };
  for (const auto& c : cases) {
    // The gate reads whatever estimates are stored, so rows from the previous case would leak into
    // this one.
    con.exec("DELETE FROM state_estimates");
    con.commit();
    // Confidence is fixed at 0.9, well above the minimum, so no case can be set aside for being
    // unsure.
    for (const auto& [key, value, updated, refs] : c.rows) state(key, value, 0.9, updated, refs);
    const Decision d = decide_at("2026-03-02T10:00:00Z", "agenda_drift", 2);
    EXPECT_EQ(d.level, c.level) << c.name;
    EXPECT_EQ(d.codes, c.codes) << c.name;
  }
}

// Compares the two kinds of transport: one wrapped with Push::of, whose notice carries no id
// field, and in the failure test below a router, whose notice does.
TEST_F(Gate, PriorityFollowsTheLevelAndOnlyTheRouterCarriesTheIdToTheCompanion) {
  set({{"quiet_hours", json::array({"00:00", "00:00"})}});
  util::FixedClock clock(at("2026-03-02T10:00:00Z"));
  RecordingPush rec;
  // Priority is one above the level, with 5 as the top: 1 gives 2, 3 gives 4, and 5 stays at 5.
  for (auto [level, priority] : {std::pair{1, 2}, {3, 4}, {5, 5}}) {
    Candidate c{"admin", "learning_question", level, "Kavio needs context", "Who is Ana?"};
    // Buttons are built by a callback because they need the recommendation id, which exists only
    // after the row has been written.
    c.actions = [](std::int64_t id) { return json::array({{{"body", std::to_string(id) + ":up"}}}); };
    const auto id = gate_and_deliver(con, cfg, clock, deliver::Push::of(rec.push()), c);
    const auto n = rec.calls().back();
    EXPECT_EQ(n.priority, priority);
    EXPECT_EQ(n.body, "Who is Ana?\n(#" + std::to_string(id) + ")");
    EXPECT_EQ(n.actions[0]["body"], std::to_string(id) + ":up");
    // The id still reaches the reader through the "(#id)" suffix; only the separate field is left
    // empty for this transport.
    EXPECT_FALSE(n.recommendation_id);
  }
  ::testing::internal::CaptureStderr();
  // An empty transport does not raise. The row is written first, so the caller still gets an id
  // and the row says undelivered.
  const auto id = gate_and_deliver(con, cfg, clock, deliver::Push(), Candidate{"admin", "learning_question", 2, "T", "B"});
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(row(id)["delivered"], 0);   // no transport at all
}

// A push that fails is tried once more in a plain form. If that fails too, the gate returns
// normally and the row records the miss.
TEST_F(Gate, AFailedPushLeavesAnUndeliveredRowAfterOnePlainRetry) {
  set({{"quiet_hours", json::array({"00:00", "00:00"})}});
  util::FixedClock clock(at("2026-03-02T10:00:00Z"));
  RecordingPush rec;
  // Two failures, because one would be used up by the first attempt and the plain retry would then
  // succeed.
  rec.fail_next(2);
  // The title contains a character outside ASCII and the candidate has buttons, so that what the
  // retry drops can be seen.
  Candidate c{"admin", "learning_question", 2, "Kavio ✨ needs context", "B"};
  c.actions = [](std::int64_t) { return json::array({json::object()}); };
  ::testing::internal::CaptureStderr();
  const auto id = gate_and_deliver(con, cfg, clock, deliver::Push::of(rec.push()), c);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Kavio: push failed; saving a plain reminder.\nKavio: degraded push failed. Open connection settings.\n");
  ASSERT_EQ(rec.calls().size(), 2u);
  // The symbol is removed but the blanks on both sides remain, hence the two spaces.
  EXPECT_EQ(rec.calls()[1].title, "Kavio  needs context");
  EXPECT_TRUE(rec.calls()[1].actions.is_null());
  EXPECT_EQ(row(id)["delivered"], 0);
  // Undelivered is not the same as suppressed: the gate let the notice out, so no outcome is
  // recorded.
  EXPECT_TRUE(row(id)["outcome"].is_null());

  // The router on the companion channel hands over the id; the retry keeps it.
  std::optional<std::int64_t> carried;
  // The `true` marks this transport as the router, which is what makes the gate put the id into
  // the notice.
  deliver::Push router([&](const json&, const deliver::PushNotice& n) { carried = n.recommendation_id; }, true);
  const auto second = gate_and_deliver(con, cfg, clock, router, c);
  EXPECT_EQ(carried, second);
  EXPECT_EQ(row(second)["delivered"], 1);
}

// A voice-only remark has no written notice to refer to, so its stored message goes without the
// "(#id)" suffix.
TEST_F(Gate, SpokenCandidatesArePersistedWithoutTheSuffixAndSpokenUnderTheirInteraction) {
  set({{"quiet_hours", json::array({"00:00", "00:00"})}});
  util::FixedClock clock(at("2026-03-02T10:00:00Z"));
  std::optional<std::string> heard_for;
  bool speaks = false;
  SpokenCandidate c{"admin", "ambient_interjection", 3, "You have a call at noon.", {"ambient"}};
  // Captures `speaks` by reference, so the test can switch from refused to spoken later without
  // building a new candidate.
  c.speak = [&](const std::string&, const std::string&, int, const std::optional<std::string>& interaction) {
    heard_for = interaction;
    return speaks;
  };
  // Not spoken: the row stays undelivered, its interaction registered first.
  auto id = gate_and_speak(con, cfg, clock, c);
  EXPECT_EQ(row(id)["message"], "You have a call at noon.");
  EXPECT_EQ(row(id)["delivered"], 0);
  EXPECT_TRUE(row(id)["outcome"].is_null());
  const auto registered = con.scalar_int("SELECT id FROM interaction_continuity WHERE recommendation_id = ?", {id});
  ASSERT_TRUE(registered);
  // The speech callback received the interaction's row id as decimal text, which shows the
  // interaction was registered before speech was tried.
  EXPECT_EQ(heard_for, std::to_string(*registered));
  // Spoken: a voice-only delivery.
  speaks = true;
  id = gate_and_speak(con, cfg, clock, c);
  EXPECT_EQ(row(id)["delivered"], 1);
  // For a voice-only remark, being spoken is the delivery, so the outcome is filled in here
  // although a push leaves it empty.
  EXPECT_EQ(row(id)["outcome"], "delivered");
}

// Walks one candidate through the endings of a trace: delivered, queued, failed and suppressed,
// then through a trace that cannot be started.
TEST_F(Gate, EveryGatedNoticeIsTracedAndATraceFailureStopsNothing) {
  set({{"quiet_hours", json::array({"00:00", "00:00"})}});
  util::FixedClock clock(at("2026-03-02T10:00:00Z"));
  RecordingPush rec;
  // Ignores its argument and returns the newest lifecycle, so it has to be called before another
  // notice is gated.
  auto lifecycle = [&](std::int64_t) {
    return con.query_one("SELECT state, delivery_ref FROM response_lifecycles ORDER BY rowid DESC LIMIT 1");
  };
  Candidate c{"admin", "learning_question", 2, "Kavio needs context", "Who is Ana?"};
  c.goal_refs = {"goal:3"};
  auto id = gate_and_deliver(con, cfg, clock, deliver::Push::of(rec.push()), c);
  auto l = lifecycle(id);
  EXPECT_EQ(l->get_text("state"), "delivered");
  EXPECT_EQ(*l->opt_text("delivery_ref"), "recommendation:" + std::to_string(id));
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM response_option_sets"), 1);
  // The weight's name is built from the candidate's type, so each type gets a weight of its own.
  EXPECT_EQ(*con.scalar_int("SELECT value_units FROM trust_weights WHERE weight_name = "
                            "'candidate.response_kind.learning_question'"),
            1000);

  // The router on the companion channel queues: work in progress.
  deliver::Push router([](const json&, const deliver::PushNotice&) {}, true);
  id = gate_and_deliver(con, cfg, clock, router, c);
  // Handing a notice to the companion's queue is not yet delivery for the trace, so the lifecycle
  // stays open.
  EXPECT_EQ(lifecycle(id)->get_text("state"), "in_progress");

  rec.fail_next(2);
  ::testing::internal::CaptureStderr();
  id = gate_and_deliver(con, cfg, clock, deliver::Push::of(rec.push()), c);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lifecycle(id)->get_text("state"), "failed");

  set({{"interventions", {{"spontaneous", false}}}});
  id = gate_and_deliver(con, cfg, clock, deliver::Push::of(rec.push()), c);
  l = lifecycle(id);
  // A suppressed notice leaves its lifecycle pending and without a delivery reference. The reason
  // and the reference are found on the event instead.
  EXPECT_EQ(l->get_text("state"), "pending");
  EXPECT_FALSE(l->opt_text("delivery_ref"));
  auto ev = con.query_one("SELECT event_kind, reason_code, delivery_ref FROM response_lifecycle_events "
                          "ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(ev->get_text("event_kind"), "delivery_suppressed");
  EXPECT_EQ(ev->get_text("reason_code"), "spontaneous_off");
  EXPECT_EQ(ev->get_text("delivery_ref"), "recommendation:" + std::to_string(id));
  // Compared as exact text, which also fixes the order of the entries. Recommended and chosen both
  // name the silence option, because the gate decided on silence.
  EXPECT_EQ(*con.scalar_text("SELECT reason_codes FROM response_option_sets ORDER BY rowid DESC LIMIT 1"),
            std::string("[\"recommended:") +
                *con.scalar_text("SELECT silence_option_id FROM response_option_sets ORDER BY rowid DESC LIMIT 1") +
                "\",\"chosen:" +
                *con.scalar_text("SELECT silence_option_id FROM response_option_sets ORDER BY rowid DESC LIMIT 1") +
                "\",\"silence_selected_content_judgment\"]");

  // A kind the trace refuses (it would make a second silence option): the
  // notice still goes out, the failure is one line on standard error.
  set({{"interventions", {{"spontaneous", true}}}});
  // Counted beforehand to show that a refused trace leaves no partly written lifecycle behind.
  const auto before = *con.scalar_int("SELECT COUNT(*) FROM response_lifecycles");
  ::testing::internal::CaptureStderr();
  id = gate_and_deliver(con, cfg, clock, deliver::Push::of(rec.push()),
                        Candidate{"admin", "silence", 2, "T", "B"});
  const auto err = ::testing::internal::GetCapturedStderr();
  // A search from position 0 that returns 0 is a prefix test; the rest of the line is the
  // underlying error text and is left open.
  EXPECT_EQ(err.rfind("response trace begin failed: ", 0), 0u) << err;
  EXPECT_EQ(row(id)["delivered"], 1);
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM response_lifecycles"), before);

  // Spoken notices are traced: a remark not said fails its lifecycle.
  SpokenCandidate s{"admin", "ambient_interjection", 3, "You have a call at noon.", {"ambient"}};
  s.speak = [](const std::string&, const std::string&, int, const std::optional<std::string>&) { return false; };
  gate_and_speak(con, cfg, clock, s);
  l = con.query_one("SELECT state, subject FROM response_lifecycles ORDER BY rowid DESC LIMIT 1");
  EXPECT_EQ(l->get_text("state"), "failed");
  EXPECT_EQ(l->get_text("subject"), "ambient_interjection");
}

// Installs a conversation (the hand-off and voice out doubles) for one test.
struct ScopedConversation {
  explicit ScopedConversation(Conversation c) { set_conversation(std::move(c)); }
  // Resets to an empty conversation when the scope ends, also when an ASSERT leaves the test
  // early. It does not bring back an earlier conversation, so scopes should not be nested.
  ~ScopedConversation() { set_conversation({}); }
};

// Holds copies, because the callbacks get their texts by reference and the calls are examined
// afterwards.
struct SpeechCall {
  std::string text, kind;
  int level;
  std::optional<std::string> interaction;
};

// Adds doubles for the hand-off and for voice to the base fixture, and records what they are asked
// to do. Voice is enabled and quiet hours are empty, so a silent result comes from the speech
// step's own rules.
class GateSpeech : public Gate {
 protected:
  void SetUp() override {
    Gate::SetUp();
    set({{"quiet_hours", json::array({"00:00", "00:00"})}, {"voice", {{"enabled", true}}}});
  }
  // Builds a conversation whose interaction names can be predicted: row 7 gets `interaction-7`.
  // The callbacks write to this fixture, so the conversation must not stay installed after the
  // test.
  Conversation registered() {
    Conversation c;
    c.register_for_delivery = [](store::Db&, const json&, const util::Clock&, std::int64_t id) {
      return std::optional<std::string>("interaction-" + std::to_string(id));
    };
    c.mark_delivered = [this](store::Db&, const std::string& interaction, const std::string& state) {
      marks.push_back(interaction + ":" + state);
    };
    c.proactive_speak = [this](const std::string& text, const std::string& kind, int level,
                               const std::optional<std::string>& interaction) {
      spoken.push_back({text, kind, level, interaction});
      return speak_result;
    };
    return c;
  }
  // Flattens each log row to kind/level/spoke/reason, for example
  // `intervention/3/0/not_voice_worthy`, with "-" for a missing level, so a whole log can be
  // compared at once.
  std::vector<std::string> voice_log() {
    std::vector<std::string> out;
    for (const auto& r : con.query("SELECT kind, level, spoke, reason FROM voice_log ORDER BY id"))
      out.push_back(r.get_text("kind") + "/" + (r.opt_int("level") ? std::to_string(*r.opt_int("level")) : "-") + "/" +
                    std::to_string(r.get_int("spoke")) + "/" + r.get_text("reason"));
    return out;
  }

  std::vector<SpeechCall> spoken;
  std::vector<std::string> marks;
  // False by default: an attempt to speak is recorded but reported as not spoken, so no answer
  // window opens unless a test asks for it.
  bool speak_result = false;
  RecordingPush rec;
  util::FixedClock clock{at("2026-03-02T10:00:00Z")};
};

// A hand-off that cannot be registered gives no interaction: a delivered
// warning is neither spoken nor logged, and an interjection stays unsaid.
TEST_F(GateSpeech, WithoutAHandOffNothingIsSpokenOrLogged) {
  Conversation c;
  c.register_for_delivery = [](store::Db&, const json&, const util::Clock&, std::int64_t) {
    return std::optional<std::string>();
  };
  c.proactive_speak = [this](const std::string& t, const std::string& k, int l, const std::optional<std::string>& i) {
    spoken.push_back({t, k, l, i});
    return true;
  };
  ScopedConversation scope(std::move(c));
  const auto id = gate_and_deliver(con, cfg, clock, deliver::Push::of(rec.push()),
                                   Candidate{"admin", "warning", 4, "Leave now", "Leave now for the dentist."});
  // The push had gone out, and a failed registration does not take that back.
  EXPECT_EQ(row(id)["delivered"], 1);
  bool called = false;
  SpokenCandidate s{"admin", "ambient_interjection", 3, "You have a call at noon.", {"ambient"}};
  // The assignment is also the return value. Were it called, it would report success and the row
  // would count as delivered, so both checks below would notice.
  s.speak = [&](const std::string&, const std::string&, int, const std::optional<std::string>&) { return called = true; };
  const auto sid = gate_and_speak(con, cfg, clock, s);
  EXPECT_EQ(row(sid)["delivered"], 0);
  EXPECT_FALSE(called);
  EXPECT_TRUE(spoken.empty());
  EXPECT_TRUE(voice_log().empty());
}

// Voice follows a successful push and has its own conditions: voice enabled, a type that is not
// exempt, the minimum level, and a type and level worth saying aloud.
TEST_F(GateSpeech, TheSpeechStepSpeaksOnlyVoiceWorthyRegisteredNotices) {
  ScopedConversation scope(registered());
  // The level is tested before worthiness: a question at level 2 is logged as below the minimum of
  // 3, and as not voice-worthy once the minimum is lowered to 2. An unreadable minimum does not
  // silence a level 4 warning. Exempt types, disabled voice and a failed push leave no log row.
  // Spoken cases have an empty log too, because the double stands in for the code that would write
  // it.
  const struct {
    const char* name;
    json over;
    Candidate candidate;
    bool push_fails;
    bool speaks;
    std::vector<std::string> log;
  } cases[] = {
      {"a warning", json::object(), {"admin", "warning", 4, "Leave now", "  Leave now for the dentist.\n"}, false, true, {}},
      {"a voice type at 3", json::object(), {"family", "agenda_drift", 3, "Drift", "The plan slipped."}, false, true, {}},
      {"not voice-worthy", json::object(), {"admin", "learning_question", 3, "Q", "Who is Ana?"}, false, false,
       {"intervention/3/0/not_voice_worthy"}},
      {"below the minimum", json::object(), {"admin", "learning_question", 2, "Q", "Who is Ana?"}, false, false,
       {"intervention/2/0/below_min_level_3"}},
      {"a lower minimum", {{"voice", {{"min_level", 2}}}}, {"admin", "learning_question", 2, "Q", "Who?"}, false, false,
       {"intervention/2/0/not_voice_worthy"}},
      {"a higher minimum", {{"voice", {{"min_level", 5}}}}, {"admin", "warning", 4, "W", "Careful."}, false, false,
       {"intervention/4/0/below_min_level_5"}},
      {"an unreadable minimum", {{"voice", {{"min_level", "high"}}}}, {"admin", "warning", 4, "W", "Careful."}, false,
       true, {}},
      {"an exempt type", json::object(), {"admin", "connector_down", 4, "Down", "Mail stopped."}, false, false, {}},
      {"voice off", {{"voice", {{"enabled", false}}}}, {"admin", "warning", 4, "W", "Careful."}, false, false, {}},
      {"a failed push", json::object(), {"admin", "warning", 4, "W", "Careful."}, true, false, {}},
  };
  for (const auto& c : cases) {
    // set() merges permanently, so the configuration is saved here and restored after the call;
    // otherwise one case's voice settings would carry over into the next.
    const json saved = cfg;
    set(c.over);
    spoken.clear();
    marks.clear();
    con.exec("DELETE FROM voice_log");
    con.commit();
    if (c.push_fails) rec.fail_next(2);
    ::testing::internal::CaptureStderr();
    const auto id = gate_and_deliver(con, cfg, clock, deliver::Push::of(rec.push()), c.candidate);
    ::testing::internal::GetCapturedStderr();
    cfg = saved;
    const std::string interaction = "interaction-" + std::to_string(id);
    EXPECT_EQ(row(id)["delivered"], c.push_fails ? 0 : 1) << c.name;
    // The hand-off is marked `notified` as soon as the push succeeds, whether or not speech
    // follows. A failed push marks nothing.
    EXPECT_EQ(marks, c.push_fails ? std::vector<std::string>{} : std::vector<std::string>{interaction + ":notified"})
        << c.name;
    EXPECT_EQ(voice_log(), c.log) << c.name;
    // An ASSERT, because the checks below read the first recorded call.
    ASSERT_EQ(spoken.size(), c.speaks ? 1u : 0u) << c.name;
    if (c.speaks) {
      EXPECT_EQ(spoken[0].text, privacy::strip(c.candidate.body)) << c.name;   // the plain body, no "(#id)"
      EXPECT_EQ(spoken[0].kind, "intervention");
      EXPECT_EQ(spoken[0].level, c.candidate.level);
      EXPECT_EQ(spoken[0].interaction, interaction);
    }
  }
  // A false speak flag forbids the step.
  Candidate quiet{"admin", "warning", 4, "W", "Careful."};
  // A level 4 warning would be spoken under this configuration, so the flag alone explains the
  // silence.
  quiet.speak = false;
  spoken.clear();
  gate_and_deliver(con, cfg, clock, deliver::Push::of(rec.push()), quiet);
  EXPECT_TRUE(spoken.empty());
}

// Follows the chain after a spoken notice: the window returns what was heard, the turn answers it,
// and the answer is spoken. Each link runs only when the one before it produced something.
TEST_F(GateSpeech, ASpokenInterventionHoldsTheAnswerWindowAndSpeaksTheTurnsAnswer) {
  Conversation c = registered();
  std::vector<std::string> heard_turns;
  std::string heard = "what should I take";
  // Returns `heard` by reference, so the test can change the reply between notices.
  c.answer_window = [&](store::Db&, const json&, const util::Clock&, int level) {
    EXPECT_EQ(level, 4);
    return heard;
  };
  c.answer_turn = [&](store::Db&, const json&, const util::Clock&, const std::string& text, const std::string& id) {
    heard_turns.push_back(id + ":" + text);
    if (text == "boom") throw std::runtime_error("the model is gone");
    return std::string("Take the blue folder.");
  };
  c.maybe_speak = [this](const std::string& t, const std::string& k, int l, const std::optional<std::string>& i) {
    spoken.push_back({t, k, l, i});
    return true;
  };
  // Declared after the variables its callbacks refer to, so it is torn down, and the callbacks
  // removed, while those variables still exist.
  ScopedConversation scope(std::move(c));
  speak_result = true;
  const Candidate warning{"admin", "warning", 4, "Leave now", "Leave now for the dentist."};
  auto id = gate_and_deliver(con, cfg, clock, deliver::Push::of(rec.push()), warning);
  // First the warning itself through proactive_speak, then the answer through maybe_speak; both
  // doubles append to the same list.
  ASSERT_EQ(spoken.size(), 2u);
  EXPECT_EQ(spoken[1].text, "Take the blue folder.");
  EXPECT_EQ(spoken[1].kind, "direct_address");
  EXPECT_EQ(spoken[1].level, 4);
  // The turn receives the interaction of the very notice that was answered, which ties the reply
  // to its row.
  EXPECT_EQ(heard_turns, std::vector<std::string>{"interaction-" + std::to_string(id) + ":what should I take"});

  // Nothing heard: no turn. A failing turn is one line; the notice stands.
  heard = "";
  spoken.clear();
  gate_and_deliver(con, cfg, clock, deliver::Push::of(rec.push()), warning);
  EXPECT_EQ(spoken.size(), 1u);
  // Still one from the first notice: an empty reply does not start a turn.
  EXPECT_EQ(heard_turns.size(), 1u);
  heard = "boom";
  ::testing::internal::CaptureStderr();
  id = gate_and_deliver(con, cfg, clock, deliver::Push::of(rec.push()), warning);
  // The exception from the turn is caught and reported in one line. The row stays delivered, since
  // the push came before the window.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quendo: answer window turn failed: the model is gone\n");
  EXPECT_EQ(row(id)["delivered"], 1);

  // Not spoken: no window at all.
  speak_result = false;
  heard = "what should I take";
  heard_turns.clear();
  gate_and_deliver(con, cfg, clock, deliver::Push::of(rec.push()), warning);
  EXPECT_TRUE(heard_turns.empty());
}

// The default speech is the room check: with a microphone that does not
// open there is no reply channel, nothing unprompted is said (not even the
// room question), and the log says why.
TEST_F(GateSpeech, TheDefaultRoomCheckEndsWithoutAReplyChannel) {
  kavio::util::testing::ScopedEnv no_microphone({{"KAVIO_AUDIO_INPUT", "wav-dir:/nonexistent-kavio-microphone"}});
  Conversation c = registered();
  // An empty callback selects the built-in room check in place of the recording double.
  c.proactive_speak = nullptr;
  ScopedConversation scope(std::move(c));
  deliver::voice::Seams voice_seams;
  // With the owner not known to be present, the room check must ask first, and that needs a
  // microphone for the reply.
  voice_seams.owner_present = [](store::Db&, const util::Clock&) { return false; };
  std::vector<std::string> states;
  voice_seams.mark_interaction = [&](store::Db&, const std::string& id, const std::string& state) {
    states.push_back(id + ":" + state);
  };
  deliver::voice::set_seams(voice_seams);
  const auto id = gate_and_deliver(con, cfg, clock, deliver::Push::of(rec.push()),
                                   Candidate{"admin", "warning", 4, "Leave now", "Leave now for the dentist."});
  SpokenCandidate s{"admin", "ambient_interjection", 3, "You have a call at noon.", {"ambient"}};
  const auto sid = gate_and_speak(con, cfg, clock, s);
  // The seams are process-wide and refer to the local `states`, so they are removed before the
  // test ends.
  deliver::voice::set_seams({});
  EXPECT_EQ(row(id)["delivered"], 1);
  EXPECT_EQ(row(sid)["delivered"], 0);
  EXPECT_TRUE(row(sid)["outcome"].is_null());
  // Two rows for each notice: the room question that could not be asked, then the utterance
  // dropped because presence stayed unconfirmed. Both carry the notice's level, and the second
  // carries its kind.
  EXPECT_EQ(voice_log(), (std::vector<std::string>{"presence_confirmation/4/0/reply_channel_unavailable",
                                                   "intervention/4/0/presence_unconfirmed",
                                                   "presence_confirmation/3/0/reply_channel_unavailable",
                                                   "ambient_interjection/3/0/presence_unconfirmed"}));
  EXPECT_EQ(states, (std::vector<std::string>{"interaction-" + std::to_string(id) + ":unavailable",
                                              "interaction-" + std::to_string(sid) + ":unavailable"}));
}

// Runs one remark through four endings: spoken, refused, failing with an exception, and suppressed
// before any attempt.
TEST_F(GateSpeech, ASpokenInterjectionIsDeliveredAndAFailingOneIsNot) {
  ScopedConversation scope(registered());
  auto lifecycle = [&] { return con.query_one("SELECT state FROM response_lifecycles ORDER BY rowid DESC LIMIT 1"); };
  SpokenCandidate s{"admin", "ambient_interjection", 3, "You have a call at noon.", {"ambient"}};
  std::vector<SpeechCall> calls;
  bool result = true;
  s.speak = [&](const std::string& t, const std::string& k, int l, const std::optional<std::string>& i) {
    calls.push_back({t, k, l, i});
    if (t == "boom") throw std::runtime_error("no player");
    return result;
  };
  auto id = gate_and_speak(con, cfg, clock, s);
  EXPECT_EQ(row(id)["delivered"], 1);
  EXPECT_EQ(row(id)["outcome"], "delivered");
  EXPECT_EQ(lifecycle()->get_text("state"), "delivered");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].text, "You have a call at noon.");
  EXPECT_EQ(calls[0].kind, "ambient_interjection");
  EXPECT_EQ(calls[0].level, 3);
  EXPECT_EQ(calls[0].interaction, "interaction-" + std::to_string(id));

  result = false;
  id = gate_and_speak(con, cfg, clock, s);
  // A speech callback that returns false leaves the row undelivered without an outcome, and the
  // trace records a failure.
  EXPECT_EQ(row(id)["delivered"], 0);
  EXPECT_TRUE(row(id)["outcome"].is_null());
  EXPECT_EQ(lifecycle()->get_text("state"), "failed");

  s.body = "boom";
  ::testing::internal::CaptureStderr();
  id = gate_and_speak(con, cfg, clock, s);
  // The gate catches what the speech callback throws, so the caller still gets the id of the
  // undelivered row.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quendo: ambient intervention voice failed: no player\n");
  EXPECT_EQ(row(id)["delivered"], 0);

  // Level 0 is never handed off or spoken.
  set({{"interventions", {{"spontaneous", false}}}});
  calls.clear();
  // The body is still "boom", so an attempt at speech would both be recorded and throw. The empty
  // call list shows that level 0 stops before that.
  id = gate_and_speak(con, cfg, clock, s);
  EXPECT_EQ(row(id)["outcome"], "suppressed");
  EXPECT_TRUE(calls.empty());
}

// Voice out marks the interaction the gate registered, through the seam the
// program installs: the room check's states, then spoken or deferred.
TEST_F(GateSpeech, VoiceOutMarksTheRegisteredInteraction) {
  deliver::voice::Seams voice_seams;
  voice_seams.owner_present = [](store::Db&, const util::Clock&) { return false; };
  std::vector<std::string> states;
  // Records each state and passes it on to the real marking function, so the test can compare the
  // sequence with what ends up in the table.
  voice_seams.mark_interaction = [&](store::Db& db, const std::string& id, const std::string& state) {
    states.push_back(state);
    interactions::mark_voice(db, clock, id, state);
  };
  deliver::voice::set_seams(voice_seams);
  std::string reply = "yes, go ahead";
  deliver::voice::SpeakOptions o;
  // Stands in for speech synthesis. It writes a small file, so the path it returns names something
  // that exists.
  o.synth = [this](const std::string&) -> std::optional<std::string> {
    const auto p = (dir.path() / "clip.wav").string();
    std::ofstream(p) << "RIFF";
    return p;
  };
  // Reports exit status 0 without starting a player, which counts as successful playback.
  o.run_cmd = [](const std::vector<std::string>&, std::chrono::milliseconds) { return 0; };
  Conversation c;   // the production registrar
  ScopedConversation scope(std::move(c));
  SpokenCandidate s{"admin", "ambient_interjection", 3, "You have a call at noon.", {"ambient"}};
  s.speak = [&](const std::string& text, const std::string& kind, int level, const std::optional<std::string>& i) {
    // Reads `reply` at the time of the call, so changing the variable changes what the owner
    // answers next.
    const deliver::voice::Listener listener = [&](const json&) { return reply; };
    return deliver::voice::proactive_speak(con, cfg, clock, text, kind, level, listener, o.run_cmd, i, &o);
  };
  auto interaction_of = [&](std::int64_t rec) {
    return con.query_one("SELECT state, delivery_state FROM interaction_continuity WHERE recommendation_id = ?", {rec});
  };
  auto id = gate_and_speak(con, cfg, clock, s);
  EXPECT_EQ(row(id)["outcome"], "delivered");
  // The order matters: the room question asks for attention, the listener waits for the reply, and
  // only consent leads to `spoken`.
  EXPECT_EQ(states, (std::vector<std::string>{"attention_requested", "listening", "spoken"}));
  ASSERT_TRUE(interaction_of(id));
  EXPECT_EQ(interaction_of(id)->get_text("delivery_state"), "spoken");
  // Being spoken changes the delivery state only; the interaction itself remains open.
  EXPECT_EQ(interaction_of(id)->get_text("state"), "open");

  reply = "not now";
  states.clear();
  id = gate_and_speak(con, cfg, clock, s);
  EXPECT_EQ(row(id)["delivered"], 0);
  // A refusal ends in `deferred`, and the remark is not counted as delivered.
  EXPECT_EQ(states.back(), "deferred");
  EXPECT_EQ(interaction_of(id)->get_text("delivery_state"), "deferred");
  deliver::voice::set_seams({});

  // A settled interaction keeps its state; texts that name none and unknown
  // states mark nothing and raise nothing.
  const auto iid = *con.scalar_int("SELECT id FROM interaction_continuity WHERE recommendation_id = ?", {id});
  con.exec("UPDATE interaction_continuity SET state = 'dismissed' WHERE id = ?", {iid});
  con.commit();
  // The interaction was just set to dismissed, so this mark must have no effect and the delivery
  // state stays `deferred`.
  interactions::mark_voice(con, clock, std::to_string(iid), "spoken");
  EXPECT_EQ(interaction_of(id)->get_text("delivery_state"), "deferred");
  // Reopened so that the next marks are rejected for their own faults and not because the
  // interaction is settled.
  con.exec("UPDATE interaction_continuity SET state = 'open' WHERE id = ?", {iid});
  con.commit();
  // Ids must be plain decimal numbers. The leading zero matters because a lenient parser would
  // read it as the real id, and nineteen nines exceed the largest signed 64-bit value,
  // 9223372036854775807.
  for (const std::string& bad : {std::string(""), std::string("interaction-1"), std::string("0") + std::to_string(iid),
                                 std::string(19, '9'), std::string("-1")})
    interactions::mark_voice(con, clock, bad, "spoken");
  interactions::mark_voice(con, clock, std::to_string(iid), "shouted");
  EXPECT_EQ(interaction_of(id)->get_text("delivery_state"), "deferred");
  // A valid id with a known state does change the row, so the unchanged results above were
  // refusals and not a row that could no longer be marked.
  interactions::mark_voice(con, clock, std::to_string(iid), "unavailable");
  EXPECT_EQ(interaction_of(id)->get_text("delivery_state"), "unavailable");
}

TEST(GateText, ReasonsReferencesAndVoice) {
  // The repeated quiet_hours is skipped, and a code without a label is shown with its underscores
  // as blanks. The fourth label reaches the limit, so the last two codes add nothing.
  EXPECT_EQ(human_reasons({"quiet_hours", "gap_opened", "quiet_hours", "some_new_code", "sensor:screen_locked",
                           "sensor:device_locked", "gap_pending"}),
            "quiet hours would normally suppress this; something new diverged from the plan; some new code; "
            "your screen was locked");
  // The second `message:3` is dropped. `promise:7` has no friendlier wording and passes unchanged
  // as the fifth entry, which leaves no room for `goal:8`.
  EXPECT_EQ(human_refs({"message:3", "event:4", "action:5", "learning:6", "message:3", "promise:7", "goal:8"}),
            "message #3, calendar event #4, action #5, learning question #6, promise:7");
  // At level 4 a type outside the voice list is worth saying; at 3 only a listed type is, and at 2
  // not even that.
  EXPECT_TRUE(voice_worthy("gap", 4));
  EXPECT_TRUE(voice_worthy("agenda_drift", 3));
  EXPECT_FALSE(voice_worthy("gap", 3));
  EXPECT_FALSE(voice_worthy("agenda_drift", 2));
  // An empty section and a missing section both read as off, without an error.
  EXPECT_FALSE(spontaneous_enabled(json{{"interventions", json::object()}}));
  EXPECT_FALSE(spontaneous_enabled(json::object()));
  EXPECT_TRUE(spontaneous_enabled(json{{"interventions", {{"spontaneous", true}}}}));
}

}  // namespace
}  // namespace kavio::intervene
