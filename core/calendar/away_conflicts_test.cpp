// Calendar consistency on a real SQLite file: detection over the mirror
// (the self-pair, the one-hour default, memories), the judge's validation
// and its "ask" fallback, the stored judgements and the once-per-set
// proposal.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "calendar/testing/calendar_test_support.hpp"
#include "calendar/away_conflicts.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"

namespace kavio::calendar::consistency {
namespace {

// The parse result is dereferenced unchecked, so pass only well-formed UTC literals such as
// 2026-12-17T09:00:00Z.
util::Instant at(const std::string& t) { return *util::parse_iso_utc(t); }

// Each test gets its own temporary database and a clock that never moves. The judge and the
// proposal sink are replaced by lambdas, so a test steers a run through its events and `reply`,
// then reads the effect from the tables and from `proposals`.
struct Consistency : ::testing::Test {
  testing::TempDb db;
  store::Db& con = db.con;
  Json cfg = {{"timezone", "UTC"}};
  util::FixedClock clock{at("2026-12-17T09:00:00Z")};
  std::vector<Proposal> proposals;
  std::optional<Json> reply;   // none: the judge is down
  Seams seams;

  void SetUp() override {
    // Reads `reply` when called, not when set up, so a test can change the answer between runs.
    // With no reply it throws, which drives the run into its fallback.
    seams.judge = [this](store::Db&, const std::string&, const std::string&) -> Json {
      if (!reply) throw std::runtime_error("local model unreachable");
      return *reply;
    };
    seams.propose = [this](store::Db&, const Proposal& p, const deliver::Push&) { proposals.push_back(p); };
  }
  // Returns the row id that later appears in refs as "event:<id>". A nullopt end is stored as NULL
  // and "" as empty text; the two are kept apart because queries treat them differently.
  std::int64_t add(const std::string& ts, const std::optional<std::string>& end, const std::string& summary,
                   const std::string& calendar = "Home") {
    con.exec("INSERT INTO events(ts, ts_end, source, type, payload) VALUES (?, ?, 'calendar', 'event', ?)",
             {ts, end, Json{{"summary", summary}, {"calendar", calendar}}.dump()});
    con.commit();
    return con.last_insert_rowid();
  }
  // Repeated calls share one connection, so stored judgements and the signature carry over from
  // run to run.
  int run() { return run_consistency(con, cfg, clock, deliver::Push(), true, seams); }
};

TEST_F(Consistency, APickupInsideAFlightIsOneProposalMadeOnce) {
  const auto pickup = add("2026-12-18T15:00:00Z", "2026-12-18T16:00:00Z", "School pickup");
  const auto flight = add("2026-12-18T08:00:00Z", "2026-12-18T20:00:00Z", "Flight to Lisbon");
  EXPECT_EQ(run(), 1);
  const std::string p = "event:" + std::to_string(pickup), f = "event:" + std::to_string(flight);
  const auto row = con.query_one("SELECT * FROM intake_reasoning");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get_text("source"), "consistency");
  EXPECT_EQ(row->get_text("source_ref"), "consistency:" + p + ":" + f);
  EXPECT_EQ(row->get_text("decision_hint"), "ask");
  // `reply` was left unset, so the judge threw; the pair is still stored, with the hint "ask" and
  // this one code.
  EXPECT_EQ(row->get_text("reason_codes"), "[\"local_judge_unavailable\"]");
  EXPECT_EQ(row->get_text("summary"), "School pickup conflicts with calendar travel event: Flight to Lisbon");
  ASSERT_EQ(proposals.size(), 1u);
  EXPECT_EQ(proposals[0].action_type, "calendar.cancel");
  EXPECT_EQ(proposals[0].params["event_ref"], p);
  EXPECT_EQ(proposals[0].title, "Kavio: cancel \xe2\x80\x9cSchool pickup\xe2\x80\x9d?");
  // The body joins the reason, the fallback rationale with the thrown exception's text in
  // brackets, and the question.
  EXPECT_EQ(proposals[0].body,
            "School pickup conflicts with calendar travel event: Flight to Lisbon. local judge unavailable (local "
            "model unreachable); defaulting to surfacing Want me to cancel \xe2\x80\x9cSchool pickup\xe2\x80\x9d?");
  EXPECT_EQ(proposals[0].reason_codes,
            (std::vector<std::string>{"calendar_contradiction", "calendar_contradiction", "local_event_during_away_block"}));
  EXPECT_EQ(store::kv_get(con, SIGNATURE_KEY).value_or("").size(), 40u);

  // The events are unchanged, so the conflict is still counted, but neither a second proposal nor
  // a second judgement row may appear.
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(proposals.size(), 1u);
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM intake_reasoning").value(), 1);
}

// Worked spans: a Handover at 10:30 with no end runs to 11:30 and meets the 11:00 airport run,
// while one at 10:00 stops at 11:00 and only touches it. The last case lies 63 days after the
// fixed clock.
TEST_F(Consistency, DetectionCases) {
  struct Ev {
    std::string ts;
    std::optional<std::string> end;
    std::string summary;
  };
  // An empty `whys` means that no conflict is expected at all.
  struct Case {
    const char* name;
    std::vector<Ev> events;
    std::vector<std::string> whys;
  } cases[] = {
      {"local and travel at once is never its own pair", {{"2026-12-18T08:00:00Z", "2026-12-18T20:00:00Z", "School trip"}}, {}},
      {"no end counts one hour",
       {{"2026-12-18T10:30:00Z", std::nullopt, "Handover"}, {"2026-12-18T11:00:00Z", "2026-12-18T12:00:00Z", "Airport run"}},
       {"Handover conflicts with calendar travel event: Airport run"}},
      {"an empty end on the away block counts one hour",
       {{"2026-12-18T11:30:00Z", std::nullopt, "Handover"}, {"2026-12-18T11:00:00Z", "", "Airport run"}},
       {"Handover conflicts with calendar travel event: Airport run"}},
      {"touching spans do not overlap",
       {{"2026-12-18T10:00:00Z", std::nullopt, "Handover"}, {"2026-12-18T11:00:00Z", "2026-12-18T12:00:00Z", "Airport run"}},
       {}},
      {"outside the look-ahead", {{"2027-02-18T10:00:00Z", std::nullopt, "Handover"}, {"2027-02-18T09:00:00Z", "2027-02-18T12:00:00Z", "Trip"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case shares the fixture's database, so rows of the case before must go or they would
    // pair with the new ones.
    con.exec("DELETE FROM events");
    con.commit();
    for (const auto& e : c.events) add(e.ts, e.end, e.summary);
    std::vector<std::string> whys;
    // Reasons are gathered in the order returned, so the comparison checks order and count as well
    // as text.
    for (const auto& k : detect_conflicts(con, cfg, clock, std::nullopt, seams)) whys.push_back(k.why);
    EXPECT_EQ(whys, c.whys);
  }
}

TEST_F(Consistency, MemoriesComeFirstAndTheCustodyCalendarIsLocal) {
  add("2026-12-19T09:00:00Z", "2026-12-19T10:00:00Z", "Kids to Dana", "Custody");
  // Both memories span the whole day around the event, so time cannot tell them apart; the single
  // conflict has to name memory 7, the travel one.
  seams.memories = [](store::Db&) {
    return std::vector<AwayMemory>{{7, "travel", "in Porto", "2026-12-19T00:00:00Z", "2026-12-20T00:00:00Z"},
                                   {8, "preference", "tea", "2026-12-19T00:00:00Z", "2026-12-20T00:00:00Z"}};
  };
  const auto found = detect_conflicts(con, cfg, clock, std::nullopt, seams);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].block_ref, "memory:7");
  EXPECT_EQ(found[0].why, "Kids to Dana conflicts with memory says in Porto");
}

// The windowed read of away blocks, through each edit of a calendar with a
// history, equals the whole calendar's blocks kept by the plain filter of
// the window (ends after it starts less an hour, an empty end by its start).
TEST_F(Consistency, WindowedAwayBlocksEqualTheWholeCalendarFiltered) {
  // Three hundred daily two-hour events, every third one a trip, all end in October 2025, long
  // before the window opens. They give the windowed read a history to leave out.
  for (int i = 0; i < 300; ++i) {
    const auto s = at("2025-01-01T08:00:00Z") + std::chrono::hours(24 * i);
    add(util::iso_utc(s), util::iso_utc(s + std::chrono::hours(2)), i % 3 ? "School pickup" : "Trip to Rome");
  }
  const util::Instant after = at("2026-12-17T00:00:00Z"), until = at("2027-01-08T00:00:00Z");
  auto whole_filtered = [&] {
    std::vector<std::string> refs;
    // The lower bound becomes 2026-12-16T23:00:00Z. The hour is needed because an event without an
    // end counts as one hour: a flight stored only as 23:30 lasts until 00:30, inside the window.
    const auto since = util::iso_utc(after - std::chrono::hours(1));
    std::set<std::int64_t> kept;
    // COALESCE replaces only a NULL end with the start. An empty end is not NULL and sorts below
    // any timestamp, so it needs the second test on `ts`. Comparing as text works because the
    // timestamps share one fixed-width UTC form.
    for (const auto& r : con.query("SELECT id FROM events WHERE source = 'calendar' AND (COALESCE(ts_end, ts) > ? OR "
                                   "(ts_end = '' AND ts > ?)) AND ts < ?",
                                   {since, since, util::iso_utc(until)}))
      kept.insert(r.get_int("id"));
    // "event:" is six characters, so substr(6) leaves the id. The memory test must come first:
    // "memory:7" would leave ":7", on which stoll throws.
    for (const auto& b : _away_blocks(con, cfg, seams))
      if (b.ref.rfind("memory:", 0) == 0 || kept.count(std::stoll(b.ref.substr(6)))) refs.push_back(b.ref);
    return refs;
  };
  auto windowed = [&] {
    std::vector<std::string> refs;
    for (const auto& b : _away_blocks(con, cfg, seams, after, until)) refs.push_back(b.ref);
    return refs;
  };
  auto whole_conflicts = [&] {
    // Every local event of the window against every block of the calendar.
    std::vector<std::string> out;
    const auto blocks = _away_blocks(con, cfg, seams);
    // The bounds are the fixed clock less 12 hours and plus 21 days, written out by hand. The sort
    // by `ts` and `id` matters because the result is compared in order with what detection
    // returns.
    for (const auto& r : con.query("SELECT id, ts, ts_end, payload FROM events WHERE source = 'calendar' AND ts >= ? "
                                   "AND ts < ? ORDER BY ts, id",
                                   {"2026-12-16T21:00:00Z", "2027-01-07T09:00:00Z"})) {
      if (!_is_local_event(Json::parse(r.get_text("payload")), cfg)) continue;
      const auto [s, e] = _event_window(r.get_text("ts"), r.opt_text("ts_end"));
      const std::string ref = "event:" + std::to_string(r.get_int("id"));
      for (const auto& b : blocks)
        if (b.ref != ref && s < b.end && b.start < e) {
          out.push_back(ref + ":" + b.ref);
          break;
        }
    }
    return out;
  };
  auto detected = [&] {
    std::vector<std::string> out;
    for (const auto& c : detect_conflicts(con, cfg, clock, std::nullopt, seams)) out.push_back(c.source_ref + ":" + c.block_ref);
    return out;
  };
  // Edits build on one another, and `conflicts` is the total expected after the edit, not the
  // change it makes.
  struct Edit {
    const char* name;
    std::function<void()> apply;
    std::size_t conflicts;
  };
  // Filled in when the adding edits run and read by later ones through reference captures, so the
  // array's order must be kept.
  std::int64_t long_trip = 0, open_trip = 0;
  const Edit edits[] = {
      {"history only", [] {}, 0},
      {"a long trip from the past into the window",
       [&] { long_trip = add("2026-12-01T00:00:00Z", "2026-12-18T20:00:00Z", "Travel abroad"); }, 0},
      {"pickups inside it and after it", [&] {
         // The pickup falls inside the long trip, which lasts until 20:00 that day: one conflict.
         // The Handover two days later meets nothing yet.
         add("2026-12-18T15:00:00Z", "2026-12-18T16:00:00Z", "School pickup");
         add("2026-12-20T15:00:00Z", std::nullopt, "Handover");
       }, 1},
      {"a trip with an empty end and one without", [&] {
         // The empty end makes this run last from 14:30 to 15:30, overlapping the Handover at
         // 15:00 and raising the total to two.
         open_trip = add("2026-12-20T14:30:00Z", "", "Airport run");
         add("2026-12-16T23:30:00Z", std::nullopt, "Flight home");
       }, 2},
      {"a trip ending just before the window's hour", [&] { add("2026-12-10T00:00:00Z", "2026-12-16T23:10:00Z", "Trip"); }, 2},
      {"a trip after the window", [&] { add("2027-01-09T00:00:00Z", "2027-01-12T00:00:00Z", "Trip to Oslo"); }, 2},
      {"the long trip shortened to end in the past", [&] {
         // With its end moved back to 2 December, the trip no longer covers the pickup, so only
         // the Handover conflict remains.
         con.exec("UPDATE events SET ts_end = '2026-12-02T00:00:00Z' WHERE id = ?", {long_trip});
         con.commit();
       }, 1},
      {"the open trip removed", [&] {
         con.exec("DELETE FROM events WHERE id = ?", {open_trip});
         con.commit();
       }, 0},
  };
  for (const auto& edit : edits) {
    SCOPED_TRACE(edit.name);
    edit.apply();
    EXPECT_EQ(windowed(), whole_filtered());
    EXPECT_EQ(detected(), whole_conflicts());
    // A fixed count guards against both sides agreeing on the same wrong answer, such as two empty
    // lists.
    EXPECT_EQ(detected().size(), edit.conflicts);
  }
}

TEST_F(Consistency, TwoSurfacedThenOneGoneProposesAgain) {
  add("2026-12-18T15:00:00Z", "2026-12-18T16:00:00Z", "School pickup");
  const auto second = add("2026-12-18T17:00:00Z", "2026-12-18T18:00:00Z", "Handover");
  add("2026-12-18T08:00:00Z", "2026-12-18T20:00:00Z", "Flight to Lisbon");
  // The spaces around the rationale are deliberate: the body below must show it trimmed.
  reply = Json{{"decision_hint", "ask"}, {"rationale", " Both cannot happen. "}, {"confidence", 0.8},
               {"reason_codes", {"one_off"}}};
  // Two conflicts are surfaced in one proposal, which names one and counts the other as "(+1
  // more)".
  EXPECT_EQ(run(), 2);
  ASSERT_EQ(proposals.size(), 1u);
  EXPECT_NE(proposals[0].body.find("Flight to Lisbon (+1 more). Both cannot happen. Want me"), std::string::npos);
  EXPECT_EQ(run(), 2);
  EXPECT_EQ(proposals.size(), 1u);
  // The remaining conflict was already part of the first proposal, but the set has changed from
  // two to one, so it is proposed afresh and without the "(+" suffix.
  con.exec("DELETE FROM events WHERE id = ?", {second});
  con.commit();
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(proposals.size(), 2u);
  EXPECT_EQ(proposals[1].body.find("(+"), std::string::npos);
}

TEST_F(Consistency, AnIgnoreIsStoredAndNeverSurfaced) {
  add("2026-12-18T15:00:00Z", "2026-12-18T16:00:00Z", "School pickup");
  add("2026-12-18T08:00:00Z", "2026-12-18T20:00:00Z", "Flight to Lisbon");
  // This reply leaves out `reason_codes` and is still accepted; had it been rejected, the stored
  // hint would be the fallback "ask".
  reply = Json{{"decision_hint", "ignore"}, {"rationale", "Routine."}, {"confidence", 0.9}};
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(proposals.empty());
  EXPECT_EQ(con.scalar_text("SELECT decision_hint FROM intake_reasoning").value_or(""), "ignore");
}

TEST(ConsistencyJudgment, Validation) {
  // Each payload breaks one rule. The boolean confidence checks that `true` is not taken for a
  // number, and the rationale of two spaces that blank text counts as missing.
  struct Case {
    Json payload;
    std::string error;
  } cases[] = {
      {Json::array(), "judgment payload has wrong shape"},
      {{{"decision_hint", "cancel"}, {"rationale", "x"}, {"confidence", 0.5}}, "judgment payload has invalid decision_hint"},
      {{{"decision_hint", "ask"}, {"rationale", "x"}, {"confidence", true}}, "judgment payload has invalid confidence"},
      {{{"decision_hint", "ask"}, {"rationale", "x"}, {"confidence", 1.5}}, "judgment payload has invalid confidence"},
      {{{"decision_hint", "ask"}, {"rationale", "  "}, {"confidence", 0.5}}, "judgment payload missing rationale"},
  };
  for (const auto& c : cases) {
    try {
      validate_judgment(c.payload);
      // Reached only when nothing was thrown; it prints the error that was expected.
      ADD_FAILURE() << c.error;
    } catch (const util::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // Ten codes of 70 characters exceed both limits: the first eight are kept, each cut to 60. The
  // 500-character rationale is likewise cut to 400, and an integer 0 passes as the lowest
  // confidence.
  Json codes = Json::array();
  for (int i = 0; i < 10; ++i) codes.push_back(std::string(70, 'a' + i));
  const auto j = validate_judgment({{"decision_hint", "ignore"}, {"rationale", std::string(500, 'r')},
                                    {"confidence", 0}, {"reason_codes", codes}});
  EXPECT_EQ(j.reason_codes.size(), 8u);
  EXPECT_EQ(j.reason_codes[0], std::string(60, 'a'));
  EXPECT_EQ(j.rationale.size(), 400u);
}

}  // namespace
}  // namespace kavio::calendar::consistency
