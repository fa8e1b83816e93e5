/*
 * Checks the response trace from end to end: begin writes to a real database, and the tests read
 * back the stored option set, the lifecycle and its journal. The normalising helpers are tested
 * alone, without a database. The other tests follow a notice through choice, suppression, delivery
 * and phone receipts, comparing states and reason codes after the steps. The last one runs begin
 * on two connections at once to show that both can register the same new kind.
 */
#include "response/response_trace.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "response/option_set.hpp"
#include "response/outcome_trust.hpp"
#include "response/response_lifecycle.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/testing.hpp"

namespace kavio::response::response_trace {
namespace {

// Gives each test its own database and a fixed clock. The connection is declared after the
// directory so that it closes before the directory is removed.
class Trace : public ::testing::Test {
 protected:
  std::string state(const ResponseTrace& t) { return get(con, t.lifecycle_id)->state; }
  void set_weight(const std::string& kind, std::int64_t units) {
    // The trace is thrown away; this call only registers the weight, so that the update below has
    // a row to change.
    begin(con, clock, kind, true);
    con.exec("UPDATE trust_weights SET value_units = ? WHERE weight_name = ?",
             {units, "candidate.response_kind." + kind});
    // begin needs a connection with no open transaction, so the direct update must be committed
    // before the test calls it again.
    con.commit();
  }
  kavio::util::testing::TempDir dir;
  store::Db con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
  util::FixedClock clock{*util::parse_iso_utc("2026-03-10T12:00:00Z")};
};

TEST(TraceForms, CodesRefsAndTokens) {
  struct Case {
    std::string in, out;
  };
  // The cases cover a trailing "_" being trimmed, a leading digit, blanks only, inner underscores
  // and dashes being kept, two spaces becoming one "_", and the cut from 200 to 160 characters.
  for (const auto& c : std::vector<Case>{{"Quiet Hours!", "quiet_hours"},
                                         {"9lives", "policy:other"},
                                         {"  ", "policy:other"},
                                         {"__a--b__", "a--b"},
                                         {"state:High  Load", "state:high_load"},
                                         {std::string(200, 'a'), std::string(160, 'a')}})
    EXPECT_EQ(_code(c.in), c.out) << c.in;
  EXPECT_EQ(_code("!!", "response"), "response");
  // "A b" and "a_b" are the same code once normalised, and "1x" and "2y" both fall back, so four
  // values leave two.
  EXPECT_EQ(_codes({"A b", "a_b", "1x", "2y"}), (std::vector<std::string>{"a_b", "policy:other"}));
  // "nocolon" and "Goal:3" do not have the reference form and are dropped. " goal:12 " is stripped
  // first, which makes the later "goal:12" a duplicate.
  EXPECT_EQ(_refs({" goal:12 ", "nocolon", "Goal:3", "goal:12", "feature:x/y"}),
            (std::vector<std::string>{"goal:12", "feature:x/y"}));
  const auto t = _token("optionset");
  ASSERT_EQ(t.size(), std::string("optionset:").size() + 32);
  EXPECT_EQ(t.rfind("optionset:", 0), 0u);
  // The offset of 10 skips "optionset:", leaving the 32 hex digits.
  EXPECT_TRUE(std::all_of(t.begin() + 10, t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  EXPECT_NE(_token("option"), _token("option"));
}

TEST_F(Trace, AppropriateProposalIsChosenAndDelivered) {
  // The mixed-case kind must come back as "nudge" in the set, the weight and the subject, and
  // "bad" must be missing from the evidence.
  auto t = begin(con, clock, "Nudge", true, {"Quiet Hours!"}, {"goal:12", "bad"});
  EXPECT_EQ(t.chosen_option_id, t.proposed_option_id);
  auto set = *read_option_set(con, t.option_set_id);
  EXPECT_EQ(set["recommended_option_id"], t.proposed_option_id);
  ASSERT_EQ(set["options"].size(), 2u);
  // begin passes silence first and the proposal second, so index 1 is the proposal.
  const auto& proposal = set["options"][1];
  EXPECT_EQ(proposal["response_kind"], "nudge");
  EXPECT_EQ(proposal["expected_benefit"], "meaningful");
  EXPECT_EQ(proposal["evidence_refs"], nlohmann::ordered_json::array({"goal:12"}));
  const auto codes = proposal["reason_codes"].get<std::vector<std::string>>();
  // The first two codes come from begin: the caller's and the weight with its units. The state
  // codes are added after begin hands the option over.
  EXPECT_EQ(codes, (std::vector<std::string>{"quiet_hours", "trust:candidate.response_kind.nudge:1000",
                                             "state:possible", "state:permitted", "state:appropriate",
                                             "state:recommended", "state:chosen"}));
  EXPECT_EQ(get_trust_state(con, "candidate.response_kind.nudge").value_units, 1000);
  auto lc = *get(con, t.lifecycle_id);
  EXPECT_EQ(lc.state, "pending");
  EXPECT_EQ(lc.subject, "nudge");
  EXPECT_EQ(lc.option_ref, t.chosen_option_id);
  // Goes straight from pending to delivered, without a queued step.
  delivered(con, clock, t, 42);
  lc = *get(con, t.lifecycle_id);
  EXPECT_EQ(lc.state, "delivered");
  EXPECT_EQ(lc.delivery_ref, "recommendation:42");
  auto h = history(con, t.lifecycle_id);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[1].reason_code, "delivery:succeeded");
}

TEST_F(Trace, SuppressedNoticeChoosesSilenceAndStaysPending) {
  auto t = begin(con, clock, "nudge", false, {"spontaneous_off"});
  auto set = *read_option_set(con, t.option_set_id);
  // Choosing silence still stores the proposal's option set and a lifecycle, whose option_ref is
  // the silence option.
  EXPECT_EQ(set["chosen_option_id"], set["silence_option_id"]);
  EXPECT_EQ(set["recommended_option_id"], set["silence_option_id"]);
  EXPECT_EQ(set["reason_codes"].back(), "silence_selected_content_judgment");
  suppressed(con, clock, t, 7, {"Spontaneous Off", "quiet_hours"});
  auto lc = *get(con, t.lifecycle_id);
  EXPECT_EQ(lc.state, "pending");
  // The row stays free of a delivery reference; recommendation:7 appears only in the journal
  // entry.
  EXPECT_FALSE(lc.delivery_ref);
  EXPECT_EQ(lc.option_ref, set["silence_option_id"].get<std::string>());
  auto h = history(con, t.lifecycle_id);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[1].event_kind, "delivery_suppressed");
  EXPECT_EQ(h[1].delivery_ref, "recommendation:7");
  // Two codes were passed and only the first is journalled, in its normalised form.
  EXPECT_EQ(h[1].reason_code, "spontaneous_off");
  auto u = begin(con, clock, "nudge", false);
  // Without reason codes the journal gets the default "delivery:suppressed".
  suppressed(con, clock, u, 8);
  EXPECT_EQ(history(con, u.lifecycle_id).back().reason_code, "delivery:suppressed");
}

TEST_F(Trace, BenefitFollowsTheWeight) {
  struct Case {
    std::int64_t units;
    std::string benefit;
  };
  // Both limits are strict: 900 and 1100 are still "meaningful", and the benefit changes only at
  // 899 and 1101. Each value uses a kind of its own, and so its own weight.
  for (const auto& c : std::vector<Case>{
           {1000, "meaningful"}, {899, "minor"}, {900, "meaningful"}, {1100, "meaningful"}, {1101, "substantial"}}) {
    const std::string kind = "k" + std::to_string(c.units);
    set_weight(kind, c.units);
    auto t = begin(con, clock, kind, true);
    auto set = *read_option_set(con, t.option_set_id);
    EXPECT_EQ(set["options"][1]["expected_benefit"], c.benefit) << c.units;
  }
}

TEST_F(Trace, RefusedBeginsRaise) {
  EXPECT_THROW(begin(con, clock, "Silence", true), util::ValueError);   // two silence options
  std::vector<std::string> many;
  // These 64 distinct codes become 65 on the proposal once the trust code is added.
  for (int i = 0; i < 64; ++i) many.push_back("c" + std::to_string(i));
  EXPECT_THROW(begin(con, clock, "nudge", true, many), util::ValueError);
  // Both refusals happen before the lifecycle is created, so the table must still be empty.
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM response_lifecycles"), 0);
}

TEST_F(Trace, PhoneReceipts) {
  auto t = begin(con, clock, "nudge", true);
  queued(con, clock, t, 5);
  EXPECT_EQ(state(t), "in_progress");
  // The notice is already in progress, so this report changes nothing.
  phone_receipt(con, clock, 5, "uploaded");
  EXPECT_EQ(state(t), "in_progress");
  phone_receipt(con, clock, 5, "installed");
  EXPECT_EQ(state(t), "delivered");
  EXPECT_EQ(history(con, t.lifecycle_id).back().reason_code, "delivery:phone_installed");
  phone_receipt(con, clock, 5, "failed");   // delivered stays
  EXPECT_EQ(state(t), "delivered");

  auto u = begin(con, clock, "nudge", true);
  queued(con, clock, u, 6);
  struct Step {
    std::string receipt, state, reason;
  };
  // A phone failure is not final: a new upload returns the notice to in_progress, and the install
  // then delivers it.
  for (const auto& s : std::vector<Step>{{"failed", "failed", "delivery:phone_install_failed"},
                                         {"uploaded", "in_progress", "delivery:retry_uploaded"},
                                         {"installed", "delivered", "delivery:phone_installed"}}) {
    phone_receipt(con, clock, 6, s.receipt);
    EXPECT_EQ(state(u), s.state);
    EXPECT_EQ(history(con, u.lifecycle_id).back().reason_code, s.reason);
  }
  auto w = begin(con, clock, "nudge", true);
  failed(con, clock, w, 9);
  EXPECT_EQ(get(con, w.lifecycle_id)->failure, "The configured local delivery channel did not accept the response.");
  // A notice that failed locally can still be reported as installed. That writes two events, so
  // the retry is the second last entry and the delivery the last.
  phone_receipt(con, clock, 9, "installed");
  auto h = history(con, w.lifecycle_id);
  EXPECT_EQ(h[h.size() - 2].reason_code, "delivery:retry_installed");
  EXPECT_EQ(state(w), "delivered");
  auto r = begin(con, clock, "nudge", true);
  queued(con, clock, r, 10);
  phone_receipt(con, clock, 10, "responded");
  EXPECT_EQ(history(con, r.lifecycle_id).back().reason_code, "delivery:owner_responded");
  // No lifecycle carries this reference, and the report must be ignored without an exception.
  EXPECT_NO_THROW(phone_receipt(con, clock, 999, "installed"));
}

TEST_F(Trace, TwoProcessesTraceANewKindsFirstNoticeAtOnce) {
  // Each thread opens its own connection to the same file, so the two meet in the database as
  // separate processes would.
  const std::string path = con.filename();
  std::vector<std::string> errors(2);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      // An exception that leaves a thread function ends the program, so the text is kept for the
      // main thread. Each thread writes only its own element, so no lock is needed.
      try {
        store::Db own = store::Db::open(path);
        begin(own, clock, "brand_new", true);
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  // Destroying a jthread joins it, so both threads have finished before their results are read.
  threads.clear();
  EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM response_lifecycles WHERE subject = 'brand_new'"), 2);
  // Both begins succeed and each has its lifecycle, but they share one weight row.
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM trust_weights"), 1);
}

}  // namespace
}  // namespace kavio::response::response_trace
