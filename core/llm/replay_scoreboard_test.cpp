/*
 * Runs the scoreboard against a test database. Helpers insert rows, commit and hand back the new
 * ids, which the tests then use as markers, labels and interval ends. Literal ids in the
 * expectations rely on tables that start empty and number their rows from 1. Where a whole dump is
 * compared, the order of the keys is tested along with the values.
 */
#include "llm/replay_scoreboard.hpp"

#include <nlohmann/json.hpp>

#include "llm/testing/llm_test_db.hpp"
#include "util/errors.hpp"

namespace kavio::llm::replay_scoreboard {
namespace {

using json = nlohmann::ordered_json;

class ScoreboardTest : public LlmDbTest {
 protected:
  // An empty optional is stored as null, meaning the call did not report that count. The
  // fresh-input and cache-creation columns are not filled, which is why receipts show them as
  // null.
  std::int64_t call(const std::string& purpose, std::optional<std::int64_t> input, std::optional<std::int64_t> output,
                    std::optional<std::int64_t> cache_read = std::nullopt, int ok = 1) {
    con.exec(
        "INSERT INTO llm_calls(ts, brain, model, purpose, duration_ms, ok, provider, input_tokens, output_tokens,"
        " cache_read_input_tokens) VALUES('2025-03-01T10:00:00Z', 'local', 'qwen', ?, 40, ?, 'ollama', ?, ?, ?)",
        {purpose, ok, input, output, cache_read});
    con.commit();
    return con.last_insert_rowid();
  }
  // The default refs are a valid JSON array; a test passes other text to reach the fallback to an
  // empty list.
  std::int64_t observation(const std::string& disposition, const std::string& refs = "[\"msg:1\"]") {
    con.exec("INSERT INTO caretaker_observations(ts, model, evidence_refs, disposition)"
             " VALUES('2025-03-01T10:00:00Z', 'qwen', ?, ?)",
             {refs, disposition});
    con.commit();
    return con.last_insert_rowid();
  }
  // Turns a refusal into its message, so that accepted and refused input can be compared the same
  // way. Only ValueError is caught; another exception type escapes and fails the test.
  std::string refusal(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const util::ValueError& e) {
      return e.what();
    }
    return "no refusal";
  }
};

TEST_F(ScoreboardTest, MarkersAreZeroWhenEmptyThenTheHighestId) {
  EXPECT_EQ(call_marker(con), 0);
  EXPECT_EQ(observation_marker(con), 0);
  call("a", 1, 1);
  // The two tables count separately: after two calls and one observation the markers are 2 and 1.
  const auto id = call("a", 1, 1);
  const auto obs = observation("wait");
  EXPECT_EQ(call_marker(con), id);
  EXPECT_EQ(observation_marker(con), obs);
}

TEST_F(ScoreboardTest, CallScoreSumsTokensOverallAndByPurpose) {
  // This call and "after" lie just outside the interval. Their 1000 tokens would show in the sums
  // at once if either bound were off by one: the marker is id 1, the three scored calls are 2 to
  // 4, and "after" is 5.
  call("before", 1000, 1000);
  const auto marker = call_marker(con);
  call("observe-work-check", 100, 10, 30);
  call("extract", 50, std::nullopt, std::nullopt, 0);
  const auto last = call("extract", 7, 3);
  call("after", 1000, 1000);

  Outcomes o;
  o.repetitions = 2;
  o.quiet_misses = 0;
  o.first_useful_ms = MAX_OUTCOME + 1;   // out of range
  o.avoidable_questions = -1;
  o.peak_local_bytes = MAX_OUTCOME * 5;  // only needs to be at least 0
  const json s = score(con, o, marker, last);
  // The measured 0 for quiet_misses stays 0, while unset, negative and too large values all come
  // out as null.
  EXPECT_EQ(s["outcomes"].dump(),
            R"({"repetitions":2,"avoidable_questions":null,"unverified_done_claims":null,)"
            R"("outbound_private_values":null,"quiet_misses":0,"corrections_retained":null,)"
            R"("corrections_checked":null,"first_useful_ms":null,"verified_action_ms":null,)"
            R"("peak_local_bytes":5000000000000})");
  EXPECT_EQ(s["call_count"], 3);
  ASSERT_EQ(s["call_receipts"].size(), 3u);
  EXPECT_EQ(s["call_receipts"][0].dump(),
            R"({"id":2,"brain":"local","model":"qwen","provider":"ollama","purpose":"observe-work-check",)"
            R"("duration_ms":40,"ok":1,"input_tokens":100,"fresh_input_tokens":null,)"
            R"("cache_read_input_tokens":30,"cache_creation_input_tokens":null,"output_tokens":10})");
  EXPECT_EQ(s["call_receipts"][1]["ok"], 0);
  // 100 + 50 + 7 = 157 over three calls.
  EXPECT_EQ(s["tokens"]["input_tokens"], json({{"observed_total", 157}, {"metered_calls", 3}}));
  // 10 + 3 = 13 over two calls, because the first "extract" call has no output count.
  EXPECT_EQ(s["tokens"]["output_tokens"], json({{"observed_total", 13}, {"metered_calls", 2}}));
  EXPECT_EQ(s["tokens"]["fresh_input_tokens"], json({{"observed_total", nullptr}, {"metered_calls", 0}}));
  // Purposes in sorted order, each with its own sums.
  std::vector<std::string> purposes;
  for (const auto& [k, v] : s["tokens_by_purpose"].items()) purposes.push_back(k);
  // "observe-work-check" was inserted first, so this order comes from the sorting and not from the
  // ids.
  EXPECT_EQ(purposes, (std::vector<std::string>{"extract", "observe-work-check"}));
  EXPECT_EQ(s["tokens_by_purpose"]["extract"]["call_count"], 2);
  EXPECT_EQ(s["tokens_by_purpose"]["extract"]["tokens"]["input_tokens"]["observed_total"], 57);
  // The only cache-read count, 30, belongs to the other purpose and must not leak into this one.
  EXPECT_EQ(s["tokens_by_purpose"]["extract"]["tokens"]["cache_read_input_tokens"]["observed_total"], nullptr);

  // Without an end the interval runs to the current marker.
  EXPECT_EQ(score(con, Outcomes{}, marker)["call_count"], 4);
  // Starting at the current marker leaves the empty interval (5, 5].
  EXPECT_EQ(score(con, Outcomes{}, call_marker(con))["call_count"], 0);
}

// The wrong kinds are dropped, not converted: true does not become 1, 1.0 is a floating-point
// value even though it has no fraction, and "12" is not parsed.
TEST_F(ScoreboardTest, OutcomesFromJsonTakeWholeNumbersOnly) {
  const Outcomes o = outcomes_from_json(
      json{{"repetitions", 3}, {"avoidable_questions", true}, {"quiet_misses", 1.0}, {"first_useful_ms", "12"},
           {"peak_local_bytes", 1024}});
  EXPECT_EQ(o.repetitions, 3);
  EXPECT_FALSE(o.avoidable_questions);
  EXPECT_FALSE(o.quiet_misses);
  EXPECT_FALSE(o.first_useful_ms);
  EXPECT_EQ(o.peak_local_bytes, 1024);
}

TEST_F(ScoreboardTest, ObservationCasesAndTotals) {
  const auto wait = observation("wait");
  const auto cont = observation("continue", "not json");
  const auto esc = observation("escalate");
  const auto unavailable = observation("unavailable");
  const auto unlabelled = observation("wait");
  // Listed out of order on purpose of the test: the map sorts by id, so cases[0] to cases[4]
  // follow the order of insertion above.
  const json s = score_observations(con, std::map<std::int64_t, std::optional<bool>>{
                                              {esc, false}, {wait, true}, {cont, false},
                                              {unavailable, true}, {unlabelled, std::nullopt}});
  ASSERT_EQ(s["cases"].size(), 5u);
  EXPECT_EQ(s["cases"][0].dump(),
            R"({"observation_id":1,"model":"qwen","evidence_refs":["msg:1"],"would":"wait","matter_label":true,)"
            R"("quiet_miss":true,"unnecessary_continue":false,"unnecessary_escalation":false})");
  // The refs text "not json" cannot be parsed and gives an empty array; the case itself is still
  // scored.
  EXPECT_EQ(s["cases"][1]["evidence_refs"], json::array());
  EXPECT_EQ(s["cases"][1]["unnecessary_continue"], true);
  EXPECT_EQ(s["cases"][2]["unnecessary_escalation"], true);
  EXPECT_TRUE(s["cases"][3]["quiet_miss"].is_null());   // unavailable has no verdict
  EXPECT_TRUE(s["cases"][4]["quiet_miss"].is_null());   // nor an unlabelled case
  // The first three of the five cases have both a label and a judged disposition.
  EXPECT_EQ(s["scored_cases"], 3);
  EXPECT_EQ(s["quiet_misses"], 1);
  EXPECT_EQ(s["unnecessary_continues"], 1);
  EXPECT_EQ(s["unnecessary_escalations"], 1);
  // Counted although the case has no verdict.
  EXPECT_EQ(s["unavailable_observations"], 1);

  // With only an unlabelled case there is nothing to judge, so the sums are null while the count
  // of scored cases is a plain 0.
  const json none = score_observations(con, std::map<std::int64_t, std::optional<bool>>{{unlabelled, std::nullopt}});
  EXPECT_EQ(none["scored_cases"], 0);
  EXPECT_TRUE(none["quiet_misses"].is_null());
  EXPECT_TRUE(none["unnecessary_escalations"].is_null());
}

// Bad labels can be expressed only in the JSON form, since the typed form holds nothing but true,
// false or none. The number 1 is refused, not read as true.
TEST_F(ScoreboardTest, ObservationRefusals) {
  const auto id = observation("wait");
  EXPECT_EQ(refusal([&] { score_observations(con, std::map<std::int64_t, json>{{id, "yes"}}); }),
            "An observation importance label must be true, false, or unknown");
  EXPECT_EQ(refusal([&] { score_observations(con, std::map<std::int64_t, json>{{id, 1}}); }),
            "An observation importance label must be true, false, or unknown");
  // Only one observation exists, so the next id has no row.
  EXPECT_EQ(refusal([&] { score_observations(con, std::map<std::int64_t, std::optional<bool>>{{id + 1, true}}); }),
            "No caretaker observation for case " + std::to_string(id + 1));
}

TEST_F(ScoreboardTest, FixturesScoreExactlyOneObservationPerInterval) {
  const auto a = observation("wait");        // 1: fixture "alpha" (0, 1]
  observation("continue");                   // 2, 3: fixture "beta" (1, 3], ambiguous
  observation("escalate");
  // Written out of order. The cases come back by interval start, 0, 1, 3 and 5, which puts gamma
  // before delta although delta comes first by name.
  const json fixtures = {
      {"gamma", {{"matter_label", true}, {"after_observation_id", 3}, {"through_observation_id", 5}}},  // missing
      {"alpha", {{"matter_label", true}, {"after_observation_id", 0}, {"through_observation_id", a}}},
      {"beta", {{"matter_label", false}, {"after_observation_id", 1}, {"through_observation_id", 3}}},
      {"delta", {{"matter_label", nullptr}, {"after_observation_id", 5}, {"through_observation_id", 5}}},
  };
  const json s = score_observation_fixtures(con, fixtures);
  ASSERT_EQ(s["cases"].size(), 4u);
  EXPECT_EQ(s["cases"][0]["fixture"], "alpha");
  EXPECT_EQ(s["cases"][0]["receipt_count"], 1);
  EXPECT_EQ(s["cases"][0]["quiet_miss"], true);
  EXPECT_EQ(s["cases"][1]["fixture"], "beta");
  EXPECT_EQ(s["cases"][1]["receipt_count"], 2);
  // Two rows fall into (1, 3], so neither is chosen and the case has no observation.
  EXPECT_TRUE(s["cases"][1]["observation_id"].is_null());
  EXPECT_TRUE(s["cases"][1]["would"].is_null());
  EXPECT_EQ(s["cases"][2]["fixture"], "gamma");
  EXPECT_EQ(s["cases"][2]["receipt_count"], 0);
  EXPECT_EQ(s["cases"][3]["fixture"], "delta");
  EXPECT_EQ(s["scored_cases"], 1);
  EXPECT_EQ(s["quiet_misses"], 1);
  // A label counts whether or not its case could be scored: alpha, beta and gamma have one, delta
  // has null.
  EXPECT_EQ(s["labelled_cases"], 3);
  // Beta has no verdict either, but its label is false, so it is not an important case.
  EXPECT_EQ(s["unscored_important_cases"], 1);   // gamma
  // The interval (5, 5] of delta can hold no id; it is valid all the same and counts as missing.
  EXPECT_EQ(s["missing_observations"], 2);       // gamma, delta
  EXPECT_EQ(s["ambiguous_observations"], 1);     // beta

  // The typed form gives the same result.
  const std::map<std::string, ObservationFixture> typed = {
      {"alpha", {true, 0, a}}, {"beta", {false, 1, 3}}, {"gamma", {true, 3, 5}}, {"delta", {std::nullopt, 5, 5}}};
  EXPECT_EQ(score_observation_fixtures(con, typed), s);
}

// No observations are inserted, since the interval check runs before the queries. The adjacent
// pair goes on to give two missing cases, which is not a refusal.
TEST_F(ScoreboardTest, FixtureIntervalRefusals) {
  struct Case {
    const char* name;
    std::map<std::string, ObservationFixture> fixtures;
    std::string refusal;
  };
  // In the overlap case (0, 5] and (4, 9] share id 5, and the message names the later of the two.
  // The adjacent pair meets at 5, which belongs to "one" alone.
  const Case cases[] = {
      {"overlap", {{"one", {true, 0, 5}}, {"two", {true, 4, 9}}},
       "Invalid or overlapping observation interval for fixture two"},
      {"reversed", {{"back", {true, 6, 2}}}, "Invalid or overlapping observation interval for fixture back"},
      {"adjacent is fine", {{"one", {true, 0, 5}}, {"two", {true, 5, 9}}}, "no refusal"},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure message, as the cases share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal([&] { score_observation_fixtures(con, c.fixtures); }), c.refusal);
  }
  // The string "5" is not converted to a number, so the interval is invalid.
  EXPECT_EQ(refusal([&] {
              score_observation_fixtures(
                  con, json{{"odd", {{"matter_label", true}, {"after_observation_id", 0}, {"through_observation_id", "5"}}}});
            }),
            "Invalid or overlapping observation interval for fixture odd");
  // The interval is valid here, so the label is what gets refused, even though no observation
  // falls inside it.
  EXPECT_EQ(refusal([&] {
              score_observation_fixtures(
                  con, json{{"odd", {{"matter_label", "maybe"}, {"after_observation_id", 0}, {"through_observation_id", 5}}}});
            }),
            "An observation importance label must be true, false, or unknown");
}

}  // namespace
}  // namespace kavio::llm::replay_scoreboard
