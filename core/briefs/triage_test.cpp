// The evening triage on a real SQLite file: the narration context's lists
// and cuts, the plain text, the gate's suppression as a recorded outcome and
// individual items delivered by level.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "briefs/triage.hpp"
#include "config/config.hpp"
#include "promises/promises.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/recording_push.hpp"

namespace kavio::briefs::triage {
namespace {

// The optional is dereferenced at once, so the text must parse as an ISO UTC time.
util::Instant at(const std::string& t) { return *util::parse_iso_utc(t); }

// Each test gets its own database copy, a fixed clock, a push that records its calls and a
// scripted model. After run(), users holds what the model was asked and pushes holds what was
// handed off.
class Triage : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = store::testing::make_temp_dir("kavio-triage");
    con = store::Db::open(store::testing::fresh_db_copy(dir_));
    // Spontaneous messages are on here, so a test that wants the gate to hold the triage back
    // switches that one key off. Quiet hours start and end at the same time, and the tests expect
    // delivery at 21:15 under that setting.
    cfg = config::deep_merge(config::DEFAULTS(), {{"timezone", "UTC"},
                                              {"quiet_hours", {"07:00", "07:00"}},
                                              {"interventions", {{"spontaneous", true}}},
                                              {"delivery", {{"channel", "ntfy"}}}});
  }
  void TearDown() override {
    // The connection is closed first, because the database file lies in the directory about to be
    // removed and some platforms refuse to delete an open file.
    con.close();
    std::filesystem::remove_all(dir_);
  }
  // Adds n unconfirmed promises dated 1 to n December, so a higher number in the text means a
  // newer promise. n must stay at 31 or below for the dates to exist.
  void pending(int n, const std::string& made_to = "Sam") {
    for (int i = 0; i < n; ++i) {
      promises::NewPromise p;
      p.made_to = made_to;
      p.what = "send the form " + std::to_string(i + 1);
      char day[32];
      std::snprintf(day, sizeof day, "2026-12-%02dT10:00:00Z", i + 1);
      p.made_on_utc = day;
      p.user_confirmed = false;
      p.source = "message";
      promises::add_promise(con, p);
    }
  }
  // Builds the scripted model. The callable captures this, so it must not outlive the fixture.
  llm::gateway::AskCall ask(bool fail = false) {
    return [this, fail](store::Db&, const std::string&, const std::string& user, const Json&,
                        const std::optional<std::string>&) -> std::string {
      // The prompt is stored before the throw, so a failing call still counts in users.
      users.push_back(user);
      if (fail) throw std::runtime_error("engine unreachable");
      return "Tomorrow is light.";
    };
  }
  TriageResult run(bool fail = false) {
    return run_triage(con, cfg, clock, deliver::Push::of(pushes.push()), ask(fail));
  }

  std::filesystem::path dir_;
  store::Db con;
  Json cfg;
  // Fixed in the evening of 17 December; with the timezone set to UTC, tomorrow is the 18th.
  util::FixedClock clock{at("2026-12-17T21:15:00Z")};
  testing::peers::RecordingPush pushes;
  std::vector<std::string> users;
};

TEST_F(Triage, TwentyPendingPromisesListTheNewestTwelve) {
  pending(20);
  const auto r = run();
  EXPECT_FALSE(r.suppressed);
  EXPECT_EQ(r.text, "Tomorrow is light.");
  ASSERT_EQ(users.size(), 1u);
  const std::string& u = users[0];
  EXPECT_NE(u.find(": send the form 20 (source unknown; confirm with: quendo promise confirm "), std::string::npos);
  // Twenty promises cut to twelve leave numbers 20 down to 9, so 9 is the last one listed and 8
  // the first one dropped. The remaining 20 - 12 = 8 appear only as a count.
  EXPECT_NE(u.find(": send the form 9 ("), std::string::npos);
  EXPECT_EQ(u.find(": send the form 8 ("), std::string::npos);
  EXPECT_NE(u.find("- and 8 older one(s) not listed tonight"), std::string::npos);
  const auto row = con.query_one("SELECT * FROM recommendations WHERE type = 'triage'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get_int("delivered"), 1);
  // The suffix carries the row's own id, so it can only be built after the row is read. The stored
  // message and the pushed body must both end with it.
  const std::string suffix = "(#" + std::to_string(row->get_int("id")) + ")";
  EXPECT_EQ(row->get_text("message"), "Tomorrow is light.\n" + suffix);
  const auto calls = pushes.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].title, "Evening Triage");
  EXPECT_EQ(calls[0].body, "Tomorrow is light.\n" + suffix);
  EXPECT_TRUE(calls[0].actions.is_null());
}

TEST_F(Triage, SuppressionIsARecordedOutcome) {
  cfg["interventions"]["spontaneous"] = false;
  const auto r = run();
  EXPECT_TRUE(r.suppressed);
  // The gate's reason comes back to the caller, and the row keeps the outcome, so a held triage
  // leaves a trace although nothing was pushed.
  EXPECT_EQ(r.gate_codes, std::vector<std::string>{"spontaneous_off"});
  const auto row = con.query_one("SELECT * FROM recommendations WHERE id = ?", {r.recommendation_id});
  EXPECT_EQ(row->get_text("outcome"), "suppressed");
  EXPECT_TRUE(pushes.calls().empty());
}

TEST_F(Triage, HeldBackTriageAsksNoModelAndRecordsThePlainText) {
  cfg["interventions"]["spontaneous"] = false;
  pending(2);
  const auto r = run();
  // An empty users list proves that the gate was consulted before the model: a triage that will
  // not be sent costs no model call.
  EXPECT_TRUE(users.empty());
  EXPECT_TRUE(r.suppressed);
  EXPECT_EQ(r.gate_codes, std::vector<std::string>{"spontaneous_off"});
  // With no model answer, the text is the plain fallback: a count of tomorrow's items, then the
  // two promises from pending(2).
  EXPECT_EQ(r.text, "Tonight: 0 things tomorrow.\n2 thing(s) you may have said you'd do await your confirmation.");
  const auto row = con.query_one("SELECT * FROM recommendations WHERE id = ?", {r.recommendation_id});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get_text("type"), "triage");
  EXPECT_EQ(row->get_text("outcome"), "suppressed");
  EXPECT_EQ(row->get_int("delivered"), 0);
  // The row lists the triage's own reason first and the gate's code after it, as JSON text with a
  // space after the comma.
  EXPECT_EQ(row->get_text("reason_codes"), "[\"evening_triage\", \"spontaneous_off\"]");
  // rfind(x, 0) == 0 is a prefix test. The stored message may go on after the plain text.
  EXPECT_EQ(row->get_text("message").rfind(r.text, 0), 0u) << row->get_text("message");
  EXPECT_TRUE(pushes.calls().empty());
}

TEST_F(Triage, EmptyDayAndPronounRecipientsAndThePlainText) {
  pending(1, "we");
  // The model throws, yet the triage must still be delivered, with the fallback text as its body.
  run(true);
  ASSERT_FALSE(users.empty());   // the local retry may ask once more
  EXPECT_EQ(users[0].rfind("Tomorrow's timeline:\n- (empty)\n", 0), 0u);
  const auto id = con.scalar_int("SELECT id FROM promises").value();
  // The recipient "we" names nobody, so the entry runs straight from the id to the text and shows
  // no recipient.
  EXPECT_NE(users[0].find("- #" + std::to_string(id) + ": send the form 1 ("), std::string::npos);
  const auto calls = pushes.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body.rfind("Tonight: 0 things tomorrow.\n1 thing(s) you may have said you'd do await your "
                                "confirmation.\n(#",
                                0),
            0u);
}

TEST_F(Triage, FailedHandOffRaises) {
  // Two failures are queued, so a second attempt within the same run would fail as well.
  pushes.fail_next(2);
  try {
    run();
    FAIL() << "no failure raised";
  } catch (const std::runtime_error& e) {
    // The escaped bytes are the UTF-8 form of an em dash; the message must match byte for byte.
    EXPECT_STREQ(e.what(), "triage delivery failed \xe2\x80\x94 see recommendations row");
  }
}

TEST_F(Triage, IndividualItemsGoHighestLevelFirst) {
  // The lower level comes first in the input, so the expected order can only come from sorting by
  // level, not from keeping the input order.
  const std::vector<Json> items = {
      {{"message", "low"}, {"reason_codes", {"a"}}, {"deliver", "individual"}, {"domain", "family"},
       {"type", "custody_handover"}, {"level", 1}},
      {{"message", "high"}, {"reason_codes", {"b"}}, {"deliver", "individual"}, {"domain", "admin"},
       {"type", "deadline"}, {"level", 3}},
  };
  _deliver_state_nudges(con, cfg, clock, deliver::Push::of(pushes.push()), items, {});
  const auto calls = pushes.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].title, "Decision Nudge");
  EXPECT_EQ(calls[0].body.rfind("high", 0), 0u);
  EXPECT_EQ(calls[1].body.rfind("low", 0), 0u);
}

TEST_F(Triage, AsksTheInterviewsQuestionOfTheDayOnceWhenQuestionsMayBeRaised) {
  // Called directly before the setting is switched on, to show that the default configuration
  // surfaces no question.
  EXPECT_EQ(_maybe_surface_proactive_question(con, cfg, clock, deliver::Push::of(pushes.push()), {}), 0)
      << "questions are held by default";
  cfg["presence"]["surface_learning_questions"] = true;
  run();
  const auto rec = con.query_one("SELECT id, delivered FROM recommendations WHERE type = 'proactive_question'");
  ASSERT_TRUE(rec) << "the triage put the question of the day to the gate";
  // The gate may deliver or hold the question, and the test accepts both; the checks that depend
  // on delivery sit behind this condition.
  if (rec->get_int("delivered") == 1) {
    const auto calls = pushes.calls();
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const auto& c) { return c.title == "Kavio has a question"; }));
  }
  const auto q = con.query_one("SELECT recommendation_id, last_surfaced FROM learning_questions "
                               "WHERE last_surfaced IS NOT NULL");
  ASSERT_TRUE(q);
  // The surfacing time is stamped in either case, while the link to the recommendation is set only
  // when the question was delivered.
  EXPECT_EQ(q->opt_text("last_surfaced"), std::optional<std::string>("2026-12-17T21:15:00Z"));
  if (rec->get_int("delivered") == 1) {
    EXPECT_EQ(q->opt_int("recommendation_id"), std::optional<std::int64_t>(rec->get_int("id")));
    // Same clock, same day: after a delivered question, a second call must return 0.
    EXPECT_EQ(_maybe_surface_proactive_question(con, cfg, clock, deliver::Push::of(pushes.push()), {}), 0)
        << "one question a day";
  } else {
    EXPECT_FALSE(q->opt_int("recommendation_id"));
  }
}

// Calls the two text builders directly with hand-made input, so it needs neither the fixture nor a
// database.
TEST(TriageContext, DigestItemsAndQuarantine) {
  const std::vector<Json> digest = {{{"message", "Handover at 17:00"}, {"reason_codes", {"custody"}}}};
  const std::string ctx = _build_context({}, "UTC", {}, {}, digest, 2, std::string("State: calm"));
  // The whole string is compared, which pins the order of the sections and the blank line between
  // them.
  EXPECT_EQ(ctx,
            "Tomorrow's timeline:\n- (empty)\n\nAttention items (decided by code, restate faithfully):\n"
            "- Handover at 17:00\n\n2 unknown name(s) waiting in quarantine (`quendo quarantine review`).\n\n"
            "State: calm");
  // The fallback repeats the attention item word for word, and with nothing awaiting confirmation
  // that sentence is left out.
  EXPECT_EQ(_fallback({}, {}, {}, digest), "Tonight: 0 things tomorrow.\nHandover at 17:00");
}

}  // namespace
}  // namespace kavio::briefs::triage
