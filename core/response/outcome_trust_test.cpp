/*
 * Exercises outcome recording, trust weights and the refresh pass against a private database copy
 * and a fixed clock. The direct tests deliver a lifecycle, register a weight, record an outcome
 * naming that lifecycle and then apply it. The refresh tests insert feedback rows or advance the
 * clock instead, and let one pass record, apply and complete. Results are read back through trust
 * state, trust history, lifecycle history and raw row counts, so a refusal is checked both by its
 * message and by what it left behind.
 */
#include "response/outcome_trust.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "response/response_lifecycle.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/testing.hpp"

namespace kavio::response {
namespace {

class Trust : public ::testing::Test {
 protected:
  // Gives the message of a refusal, or an empty string when f returns normally, so comparing with
  // an expected message also fails if nothing was refused. Exceptions of other types pass through
  // and fail the test.
  std::string refusal(const std::function<void()>& f) {
    try {
      f();
    } catch (const OutcomeTrustError& e) {
      return e.what();
    }
    return "";
  }
  // Steps are given as magnitudes: a correct of 100 moves a weight at 1000 down to 900. The
  // interrupted step keeps its default, so tests that need one set it themselves.
  WeightSpec candidate(std::int64_t initial, std::int64_t lo, std::int64_t hi, std::int64_t accept,
                       std::int64_t correct = 0) {
    WeightSpec w;
    w.initial_units = initial;
    w.minimum_units = lo;
    w.maximum_units = hi;
    w.accepted_step_units = accept;
    w.corrected_step_units = correct;
    return w;
  }
  // A delivered response lifecycle for recommendation rec of kind subject.
  std::string delivered(int rec, const std::string& subject = "nudge") {
    // Rec 7 yields lc7, opt.7 and recommendation:7. The tests spell these strings out later, so
    // the patterns must stay in step with them.
    const std::string id = "lc" + std::to_string(rec);
    CreateArgs a;
    a.option_ref = "opt." + std::to_string(rec);
    create(con, clock, id, "response", subject, a);
    TransitionArgs t;
    // Entering delivered is refused without a delivery_ref, so it has to travel with the
    // transition.
    t.delivery_ref = "recommendation:" + std::to_string(rec);
    transition(con, clock, id, "delivered", "delivered", t);
    return id;
  }
  std::string outcome(const std::string& id, const std::string& kind, const std::string& lifecycle,
                      std::optional<std::string> supersedes = std::nullopt) {
    // Evidence, option and delivery refs are fixed to recommendation 1, so the lifecycle passed in
    // should come from delivered(1). The signal kind is derived from the outcome kind; tests that
    // need a mismatched pair call record_outcome directly.
    return record_outcome(con, clock, id, kind, {"recommendation:1"}, "opt.1", lifecycle, "recommendation:1",
                          "feedback:" + id, signal_kind_for_outcome(kind), supersedes)
        .outcome_id;
  }
  std::int64_t feedback(int rec, const std::string& signal) {
    // Rows added without advancing the clock share one ts, leaving rec_id, signal and insertion
    // order to tell them apart.
    con.exec("INSERT INTO feedback (rec_id, ts, signal) VALUES (?, ?, ?)",
             {rec, util::iso_utc(clock.now()), signal});
    // Committing here means a later refresh starts without a pending transaction; the test about
    // pending writes inserts its extra row by hand for that reason.
    con.commit();
    return con.last_insert_rowid();
  }
  long long count(const std::string& sql) { return *con.scalar_int(sql); }

  // Must be declared before con, whose initializer uses its path. Members are destroyed in reverse
  // order, so the connection goes before the directory.
  kavio::util::testing::TempDir dir;
  store::Db con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
  util::FixedClock clock{*util::parse_iso_utc("2026-03-10T12:00:00Z")};
};

TEST_F(Trust, ApplicationClampsAtTheBound) {
  const auto lc = delivered(1);
  // Starts 20 units below the maximum, so a step of 50 cannot fit.
  register_weight(con, clock, "candidate.x", candidate(1180, 800, 1200, 50));
  auto c = apply_outcome(con, clock, "candidate.x", outcome("o1", "accepted", lc));
  // 1180 + 50 would be 1230; the bound of 1200 cuts the applied part to 20, while the requested 50
  // is still recorded.
  EXPECT_EQ(c.requested_delta_units, 50);
  EXPECT_EQ(c.applied_delta_units, 20);
  EXPECT_EQ(c.from_units, 1180);
  EXPECT_EQ(c.to_units, 1200);
  EXPECT_EQ(c.reason_code, "owner_outcome:accepted");
  EXPECT_EQ(get_trust_state(con, "candidate.x").revision, 1);
  // rfind with position 0 tests for a prefix, which leaves the rest of the message open.
  EXPECT_EQ(refusal([&] { apply_outcome(con, clock, "candidate.x", "o1"); }).rfind(
                "outcome was already applied or audit insert failed: ", 0),
            0u);
  // The refused second application must leave neither another event nor an open transaction.
  EXPECT_EQ(trust_history(con, "candidate.x").size(), 1u);
  EXPECT_FALSE(con.in_transaction());
}

TEST_F(Trust, ReplayIsClampedAndOrderDependent) {
  const auto lc = delivered(1);
  register_weight(con, clock, "candidate.x", candidate(1000, 800, 1200, 50));
  std::vector<std::int64_t> values, ids;
  for (int i = 0; i < 5; ++i) {
    auto c = apply_outcome(con, clock, "candidate.x", outcome("a" + std::to_string(i), "accepted", lc));
    values.push_back(c.to_units);
    ids.push_back(c.id);
  }
  // The fifth acceptance still makes an event, although at the maximum it moves the value by 0.
  EXPECT_EQ(values, (std::vector<std::int64_t>{1050, 1100, 1150, 1200, 1200}));
  auto r = reverse_change(con, clock, ids[0], "owner_undo");
  EXPECT_EQ(r.event_kind, "reversal");
  // Reversal replays the remaining steps instead of subtracting 50. Without the first acceptance,
  // four steps from 1000 still give 1050, 1100, 1150 and 1200, so the value stays at 1200 and the
  // applied delta is 0.
  EXPECT_EQ(r.to_units, 1200);
  EXPECT_EQ(r.requested_delta_units, -50);
  EXPECT_EQ(r.applied_delta_units, 0);
  EXPECT_EQ(r.reverses_event_id, ids[0]);
  // r is itself a reversal event, so it cannot be undone in turn.
  EXPECT_EQ(refusal([&] { reverse_change(con, clock, r.id, "again"); }),
            "only an outcome_applied event can be reversed");
  EXPECT_EQ(refusal([&] { reverse_change(con, clock, ids[0], "again"); }), "that trust change is already reversed");
  EXPECT_EQ(refusal([&] { reverse_change(con, clock, ids[1], " "); }), "reason_code is required");
  EXPECT_THROW(reverse_change(con, clock, 9999, "x"), ChangeNotFound);

  register_weight(con, clock, "candidate.y", candidate(1000, 800, 1200, 50, 100));
  auto corr = apply_outcome(con, clock, "candidate.y", outcome("c1", "corrected", lc, "a0"));
  EXPECT_EQ(corr.to_units, 900);
  // a1 was already applied to candidate.x; the refusal of repeats holds per weight, so candidate.y
  // may still take it.
  EXPECT_EQ(apply_outcome(con, clock, "candidate.y", "a1").to_units, 950);
  auto back = reverse_change(con, clock, corr.id, "owner_undo");
  // Without the correction, the replay is 1000 + 50 = 1050. No bound is touched, so requested and
  // applied are both 100.
  EXPECT_EQ(back.to_units, 1050);
  EXPECT_EQ(back.requested_delta_units, 100);
  EXPECT_EQ(back.applied_delta_units, 100);
  EXPECT_EQ(get_trust_state(con, "candidate.y").value_units, 1050);
}

TEST_F(Trust, RefusalsAndTheirMessages) {
  const auto lc = delivered(1);
  // These two are the only outcomes this test manages to record, which the counts near its end
  // depend on.
  outcome("r1", "rejected", lc);
  outcome("p1", "accepted", lc);
  WeightSpec interruption;
  interruption.initial_units = 1000;
  interruption.minimum_units = 800;
  interruption.maximum_units = 1400;
  interruption.interrupted_step_units = 50;
  register_weight(con, clock, INTERRUPTION_JUDGMENT_WEIGHT, interruption);
  register_weight(con, clock, "candidate.x", candidate(1000, 800, 1200, 50));
  // A rejection is a valid outcome to record, yet applying it is refused whatever steps the weight
  // has.
  EXPECT_EQ(refusal([&] { apply_outcome(con, clock, "candidate.x", "r1"); }),
            "rejected remains an outcome record and does not alter trust weights");
  EXPECT_EQ(refusal([&] { apply_outcome(con, clock, INTERRUPTION_JUDGMENT_WEIGHT, "p1"); }),
            "accepted outcomes may alter only a candidate weight");
  EXPECT_THROW(apply_outcome(con, clock, "candidate.none", "p1"), WeightNotFound);
  EXPECT_THROW(apply_outcome(con, clock, "candidate.x", "nothing"), OutcomeNotFound);
  // None of the refused applications may have left an audit event.
  EXPECT_EQ(count("SELECT COUNT(*) FROM trust_weight_events"), 0);

  // Acceptance and correction steps are both 0, so this spec also lacks a needed step. Expecting
  // the interruption message pins which check comes first.
  WeightSpec only_interrupt = candidate(1000, 800, 1200, 0);
  only_interrupt.interrupted_step_units = 10;
  struct Reg {
    std::string name;
    WeightSpec spec;
    std::string message;
  };
  // Names can repeat because a refused registration stores nothing. The last entry fails only
  // because candidate.x was registered above.
  const std::vector<Reg> regs{
      {"candidate.a", only_interrupt, "interrupted outcomes may not alter a candidate weight"},
      {"candidate.a", candidate(1000, 1000, 1000, 50), "minimum_units must be lower than maximum_units"},
      {"candidate.a", candidate(1300, 800, 1200, 50), "initial_units must be inside the explicit bounds"},
      {"candidate.a", candidate(1000, 800, 1200, -1), "weight steps must be non-negative"},
      {"candidate.a", candidate(1000, 800, 1200, 0), "a candidate weight needs an acceptance or correction step"},
      {"policy.a", candidate(1000, 800, 1200, 50), "weight_name must be candidate.<name> or judgement.interruption_cost"},
      {" ", candidate(1000, 800, 1200, 50), "weight_name is required"},
      {"candidate.x", candidate(1000, 800, 1200, 50), "weight registration is invalid or duplicate: "},
  };
  // Only the leading part is compared, as some messages end in a colon and continue with further
  // detail.
  for (const auto& r : regs)
    EXPECT_EQ(refusal([&] { register_weight(con, clock, r.name, r.spec); }).substr(0, r.message.size()), r.message);

  struct Rec {
    std::string kind, signal_kind;
    std::optional<std::string> supersedes;
    std::string message;
  };
  // All cases reuse the id new, which works only while each of them is refused.
  const std::vector<Rec> recs{
      {"liked", "explicit_acceptance", {}, "unsupported outcome_kind 'liked'"},
      {"accepted", "nod", {}, "unsupported owner_signal_kind 'nod'"},
      {"accepted", "explicit_rejection", {}, "accepted requires owner_signal_kind 'explicit_acceptance'"},
      {"corrected", "owner_correction", {}, "supersedes_outcome_id is required"},
      {"accepted", "explicit_acceptance", "p1", "only a corrected outcome may supersede another outcome"},
      {"corrected", "owner_correction", "missing", "outcome record violates its links or uniqueness: "},
  };
  for (const auto& r : recs)
    EXPECT_EQ(refusal([&] {
                record_outcome(con, clock, "new", r.kind, {"recommendation:1"}, "opt.1", lc, "recommendation:1",
                               "feedback:9", r.signal_kind, r.supersedes);
              }).substr(0, r.message.size()),
              r.message);
  // A blank reference and an empty list are refused with different messages.
  EXPECT_EQ(refusal([&] {
              record_outcome(con, clock, "new", "accepted", {" "}, "opt.1", lc, "recommendation:1", "feedback:9",
                             "explicit_acceptance");
            }),
            "evidence reference is required");
  EXPECT_EQ(refusal([&] {
              record_outcome(con, clock, "new", "accepted", {}, "opt.1", lc, "recommendation:1", "feedback:9",
                             "explicit_acceptance");
            }),
            "at least one evidence reference is required");
  EXPECT_EQ(list_outcomes(con).size(), 2u);
  EXPECT_EQ(list_outcomes(con, std::string("rejected")).size(), 1u);
  // An unknown filter is an error, not an empty result.
  EXPECT_EQ(refusal([&] { list_outcomes(con, std::string("liked")); }), "unsupported outcome_kind 'liked'");
}

TEST_F(Trust, RefreshRecordsTheEarliestFeedbackOnce) {
  const auto lc = delivered(7, "nudge");
  // Refresh finds the weight by the lifecycle's subject, here nudge, as the last part of the name.
  register_weight(con, clock, "candidate.response_kind.nudge", candidate(1000, 800, 1200, 50));
  const auto up = feedback(7, "up");
  // Second signal for the same recommendation; the first one decides, so this row yields no
  // outcome.
  feedback(7, "mute");
  feedback(8, "up");   // no traced notice
  EXPECT_EQ(outcome_runtime::refresh(con, clock), 1);
  const auto o = get_outcome(con, "outcome:feedback:" + std::to_string(up));
  EXPECT_EQ(o.outcome_kind, "accepted");
  EXPECT_EQ(o.option_ref, "opt.7");
  EXPECT_EQ(o.evidence_refs, (std::vector<std::string>{"recommendation:7", "feedback:" + std::to_string(up)}));
  EXPECT_EQ(get_trust_state(con, "candidate.response_kind.nudge").value_units, 1050);
  EXPECT_EQ(trust_history(con, "candidate.response_kind.nudge").size(), 1u);
  auto l = *get(con, lc);
  EXPECT_EQ(l.state, "completed");
  EXPECT_EQ(l.outcome_ref, o.outcome_id);
  EXPECT_EQ(history(con, lc).back().reason_code, "owner_outcome:accepted");
  // The mute row is still in the table, but the completed lifecycle takes no second outcome.
  EXPECT_EQ(outcome_runtime::refresh(con, clock), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outcome_records"), 1);
  EXPECT_FALSE(con.in_transaction());
}

TEST_F(Trust, RefreshSnoozeRegistersInterruptionWeightAndSkipsUnknownSignals) {
  delivered(1);
  delivered(2, "brief");   // no candidate weight: outcome without a change
  // An unknown signal is passed over and does not block the snooze that follows for the same
  // recommendation.
  feedback(1, "wave");
  feedback(1, "snooze");
  feedback(2, "done");
  EXPECT_EQ(outcome_runtime::refresh(con, clock), 2);
  // Nothing here registered this weight; refresh did, starting at 1000, and the snooze raised it
  // by 50.
  auto w = get_trust_state(con, INTERRUPTION_JUDGMENT_WEIGHT);
  EXPECT_EQ(w.initial_units, 1000);
  EXPECT_EQ(w.value_units, 1050);
  EXPECT_EQ(w.maximum_units, 1400);
  EXPECT_EQ(list_outcomes(con, std::string("interrupted")).size(), 1u);
  EXPECT_EQ(get(con, "lc2")->state, "completed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM trust_weights"), 1);
}

TEST_F(Trust, SilenceBecomesIgnoredAfterTwentyFourHours) {
  const auto lc = delivered(3);
  // One second short of the limit; the next step lands on exactly 24 hours, which already counts
  // as silence.
  clock.advance({.hours = 24, .seconds = -1});
  EXPECT_EQ(outcome_runtime::refresh(con, clock), 0);
  EXPECT_EQ(get(con, lc)->state, "delivered");
  clock.advance({.seconds = 1});
  EXPECT_EQ(outcome_runtime::refresh(con, clock), 1);
  auto o = get_outcome(con, "outcome:ignored:" + lc);
  EXPECT_EQ(o.owner_signal_ref, "timeout:" + lc);
  EXPECT_EQ(o.owner_signal_kind, "no_response_timeout");
  EXPECT_EQ(o.evidence_refs, (std::vector<std::string>{"recommendation:3", "timeout:" + lc}));
  EXPECT_EQ(history(con, lc).back().reason_code, "owner_outcome:ignored");
}

TEST_F(Trust, CrashBetweenOutcomeAndLifecycleLeavesAllOrNone) {
  const auto lc = delivered(4, "nudge");
  register_weight(con, clock, "candidate.response_kind.nudge", candidate(1000, 800, 1200, 50));
  feedback(4, "up");
  outcome_runtime::RefreshHooks crash;
  // Throws after the outcome work but before the lifecycle is completed, so the checks below show
  // that one transaction covers both.
  crash.before_completion = [] { throw std::runtime_error("killed"); };
  EXPECT_THROW(outcome_runtime::refresh(con, clock, crash), std::runtime_error);
  EXPECT_FALSE(con.in_transaction());
  EXPECT_EQ(count("SELECT COUNT(*) FROM outcome_records"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM trust_weight_events"), 0);
  EXPECT_EQ(get_trust_state(con, "candidate.response_kind.nudge").value_units, 1000);
  EXPECT_EQ(get(con, lc)->state, "delivered");
  // The next pass picks it up whole.
  EXPECT_EQ(outcome_runtime::refresh(con, clock), 1);
  EXPECT_EQ(get(con, lc)->state, "completed");
  EXPECT_EQ(get_trust_state(con, "candidate.response_kind.nudge").value_units, 1050);
}

TEST_F(Trust, RefreshCommitsACallersPendingWritesWithTheFirstOutcome) {
  delivered(5);
  feedback(5, "down");
  // Left uncommitted on purpose. Recommendation 99 has no lifecycle, so it adds nothing to the
  // refresh count.
  con.exec("INSERT INTO feedback (rec_id, ts, signal) VALUES (99, '2026-03-10T12:00:00Z', 'up')");
  ASSERT_TRUE(con.in_transaction());
  EXPECT_EQ(outcome_runtime::refresh(con, clock), 1);
  EXPECT_FALSE(con.in_transaction());
  // A second connection sees only committed rows, which proves the write was not merely visible to
  // its own connection.
  store::Db other = store::Db::open(con.filename());
  EXPECT_EQ(*other.scalar_int("SELECT COUNT(*) FROM feedback WHERE rec_id = 99"), 1);
}

TEST_F(Trust, ConcurrentFirstRegistrationIsNoFailure) {
  store::Db other = store::Db::open(con.filename());
  WeightSpec w = candidate(1000, 800, 1200, 50);
  auto a = ensure_weight(con, clock, "candidate.response_kind.fresh", w);
  w.initial_units = 900;   // the later registration keeps the first one's row
  auto b = ensure_weight(other, clock, "candidate.response_kind.fresh", w);
  EXPECT_EQ(a.value_units, 1000);
  // ensure_weight returns the stored row, so the proposed 900 is ignored, whereas register_weight
  // refuses the same name.
  EXPECT_EQ(b.value_units, 1000);
  EXPECT_EQ(refusal([&] { register_weight(other, clock, "candidate.response_kind.fresh", w); })
                .rfind("weight registration is invalid or duplicate: ", 0),
            0u);
}

}  // namespace
}  // namespace kavio::response
