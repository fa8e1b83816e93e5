/*
 * Checks the lab's statistics on small inputs worked by hand, then whole runs against a temporary
 * database. In the Lab fixture, history and put write daily rows, run_lab reads them back through
 * build_series, and a recording push shows what would have reached the owner. The clock is fixed
 * and the zone is UTC, so day counts and stored times can be compared exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "features/features.hpp"
#include "features/lab.hpp"
#include "feedback/signals.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/recording_push.hpp"
#include "util/errors.hpp"

namespace kavio::features::lab {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::sys_days;
using std::chrono::year_month_day;

TEST(LabStatistics, RanksAndSpearman) {
  EXPECT_EQ(_ranks({1, 1, 2}), (std::vector<double>{1.5, 1.5, 3}));
  // Centred ranks are -0.5, -0.5, 1 and -1, 0, 1. The products sum to 1.5 and the squares to 1.5
  // and 2, so rho is 1.5 / sqrt(3) = 0.866.
  EXPECT_NEAR(spearman({1, 1, 2}, {1, 2, 3}), 0.866, 0.0005);
  EXPECT_DOUBLE_EQ(spearman({1, 2, 3, 4}, {4, 3, 2, 1}), -1.0);
  EXPECT_DOUBLE_EQ(spearman({5, 5, 5, 5}, {1, 2, 3, 4}), 0.0);
  EXPECT_DOUBLE_EQ(spearman({1}, {2}), 0.0);
  // The inner catch checks the message and rethrows, so that the outer macro can still check the
  // type.
  EXPECT_THROW(
      {
        try {
          spearman({1, 2}, {1});
        } catch (const util::ValueError& e) {
          EXPECT_STREQ(e.what(), "spearman: xs and ys must be the same length");
          throw;
        }
      },
      util::ValueError);
}

TEST(LabStatistics, PermutationPValueIsReproducibleAndNeverZero) {
  std::vector<double> xs, ys;
  for (int i = 0; i < 30; ++i) {
    xs.push_back(i);
    ys.push_back(100 - i);
  }
  // The two series run exactly opposite. None of the 500 shuffles reaches an absolute correlation
  // of 1, which leaves (1 + 0) / 501.
  EXPECT_DOUBLE_EQ(perm_pvalue(xs, ys), 1.0 / 501);
  // A constant series correlates with nothing: every shuffle ties it.
  EXPECT_DOUBLE_EQ(perm_pvalue(std::vector<double>(20, 3.0), ys.size() > 20 ? std::vector<double>(ys.begin(), ys.begin() + 20) : ys), 1.0);
  std::vector<double> noisy = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4};
  std::vector<double> other = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5, 2, 3, 5, 3};
  const double p = perm_pvalue(noisy, other);
  // Exact equality is intended: each call seeds its own generator, so nothing carries over from
  // the call before.
  EXPECT_EQ(p, perm_pvalue(noisy, other));
  EXPECT_GT(p, 1.0 / 501);
  EXPECT_LE(p, 1.0);
  // The draw is uniform and inside its bound on every platform.
  std::mt19937 gen(0);
  auto next = [](void* s) { return static_cast<std::uint32_t>((*static_cast<std::mt19937*>(s))()); };
  std::vector<int> seen(5, 0);
  // Bound 4 allows five values, about 1000 draws each. at() throws on a draw above the bound, and
  // the limit of 850 is more than five standard deviations below the mean.
  for (int i = 0; i < 5000; ++i) ++seen.at(_bounded(4, next, &gen));
  for (int n : seen) EXPECT_GT(n, 850);
}

TEST(LabStatistics, BenjaminiHochbergStepUp) {
  const auto adj = _bh_adjusted({0.01, 0.04, 0.03, 0.20});
  ASSERT_EQ(adj.size(), 4u);
  EXPECT_NEAR(adj[0], 0.04, 1e-12);
  // Results follow input order, so this belongs to 0.04, third in sorted order: 0.04 * 4 / 3. The
  // 0.03 after it would give 0.06 but is held down to the same value.
  EXPECT_NEAR(adj[1], 0.0533, 0.0001);
  EXPECT_NEAR(adj[2], 0.0533, 0.0001);
  EXPECT_NEAR(adj[3], 0.20, 1e-12);
  EXPECT_TRUE(_bh_adjusted({}).empty());
}

TEST(LabStatistics, StatementsAndAlignment) {
  EXPECT_EQ(_statement("doomscroll_opens:24h", "sleep_hours:24h", 1, -0.5, 21),
            "On days with higher screen time, next-day sleep tends to be lower (n=21).");
  EXPECT_EQ(_statement("app_opens:Mail", "sleep_hours:24h", 0, 0.5, 14),
            "On days with higher Mail opens, sleep tends to be higher (n=14).");
  // The alias goes into the text with its brackets, because no real name is filled in at this
  // stage.
  EXPECT_EQ(_statement("evening_at_place:[[Gym1]]", "sleep_hours:24h", 0, 0.5, 14),
            "On days with higher [[Gym1]], sleep tends to be higher (n=14).");
  Series x = {{"2026-02-27", 1}, {"2026-02-28", 2}, {"2026-03-01", 3}};
  Series y = {{"2026-02-28", 20}, {"2026-03-01", 30}, {"2026-03-02", 40}};
  // Without a lag only the two days present in both series remain. With lag 1 all three x days
  // find a partner, one of them across the end of February.
  EXPECT_EQ(_aligned(x, y, 0).first, (std::vector<double>{2, 3}));
  const auto lag = _aligned(x, y, 1);
  EXPECT_EQ(lag.first, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(lag.second, (std::vector<double>{20, 30, 40}));
}

// Gives each test its own database copy, so rows and key-value entries from one test cannot affect
// another.
class Lab : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = store::testing::make_temp_dir("kavio-lab");
    con = store::Db::open(store::testing::fresh_db_copy(dir_));
    // With UTC a local day equals the UTC day. Spontaneous interventions are switched on because
    // the gate would otherwise hold back the lab's notice.
    cfg = config::deep_merge(config::DEFAULTS(), Json{{"timezone", "UTC"},
                                                  {"interventions", {{"spontaneous", true}}},
                                                  {"quiet_hours", Json::array({"00:00", "00:00"})},
                                                  {"delivery", {{"channel", "companion"}}}});
  }
  void TearDown() override {
    // Closed first, so the database file is no longer open when its directory is removed.
    con.close();
    std::filesystem::remove_all(dir_);
  }
  // `days` days ending yesterday; y falls as x rises (with a little wobble).
  void history(const std::string& x, const std::string& y, int n, bool related = true) {
    const sys_days today{features::local_date(clock.now(), "UTC")};
    for (int i = 0; i < n; ++i) {
      const year_month_day d{today - days{n - i}};
      char day[16];
      std::snprintf(day, sizeof day, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                    static_cast<unsigned>(d.day()));
      // For n = 21 the step of 8 shares no factor with n, so x takes each value from 0 to 20 once,
      // in a scrambled order. A steady rise would make the lag-1 correlation strong as well.
      const double xv = (i * 8) % n;
      // The wobble of 0.5 is smaller than the step of 1 between x values, so y keeps the exact
      // reverse order and rho is -1 at lag 0. The unrelated form just repeats a cycle of five
      // values.
      const double yv = related ? 100 - xv + (i % 2) * 0.5 : (i * 11) % 5;
      put(x, day, xv);
      put(y, day, yv);
    }
    con.commit();
  }
  void put(const std::string& series, const std::string& day, double v) {
    // Splits "name:window" at the colon, the reverse of how build_series joins the two columns.
    const auto colon = series.find(':');
    con.exec("INSERT OR REPLACE INTO feature_history (name, day, \"window\", value, computed_at) VALUES (?, ?, ?, ?, ?)",
             {series.substr(0, colon), day, series.substr(colon + 1), v, "2026-03-01T00:00:00Z"});
  }
  std::vector<store::Row> hypotheses() { return con.query("SELECT * FROM hypotheses ORDER BY id"); }

  std::filesystem::path dir_;
  store::Db con;
  Json cfg;
  util::FixedClock clock{*util::parse_iso_utc("2026-03-20T12:00:00Z")};
  testing::peers::RecordingPush rec;
};

TEST_F(Lab, AStrongPairBecomesOneProposalSurfacedOnceAndDecidedForGood) {
  history("doomscroll_opens:24h", "sleep_hours:24h", 21);
  const int tests = run_lab(con, cfg, clock, deliver::Push::of(rec.push()));
  // Lag 0 has 21 shared days and lag 1 has 20, since the last x day has no y on the day after.
  EXPECT_EQ(tests, 2);   // lag 0 and lag 1 both have at least 14 days
  auto rows = hypotheses();
  ASSERT_EQ(rows.size(), 1u);   // the lag-1 correlation is weak
  EXPECT_EQ(rows[0].get_text("statement"), "On days with higher screen time, sleep tends to be lower (n=21).");
  EXPECT_EQ(Json::parse(rows[0].get_text("evidence")),
            Json::array({"doomscroll_opens:24h", "sleep_hours:24h", "lag:0"}));
  EXPECT_EQ(rows[0].get_int("lag"), 0);
  // Already surfaced, because run_lab offers a proposal in the same call that stores it.
  EXPECT_EQ(rows[0].get_text("status"), "surfaced");
  ASSERT_EQ(rec.calls().size(), 1u);
  EXPECT_EQ(rec.calls()[0].title, "Kavio noticed a pattern");
  EXPECT_EQ(rec.calls()[0].body.rfind("On days with higher screen time", 0), 0u);
  EXPECT_EQ(store::kv_get(con, "lab.last_surfaced_at"), "2026-03-20T12:00:00Z");

  const std::int64_t id = rows[0].get_int("id");
  std::ostringstream out, err;
  EXPECT_EQ(hypothesis_verdict(con, clock, id, true, out, err), 0);
  EXPECT_EQ(out.str(), "hypothesis #" + std::to_string(id) + ": confirmed\n");
  out.str("");
  // The opposite verdict on a settled hypothesis is reported as unchanged and still exits with 0.
  EXPECT_EQ(hypothesis_verdict(con, clock, id, false, out, err), 0);
  EXPECT_EQ(out.str(), "hypothesis #" + std::to_string(id) + " already confirmed \u2014 unchanged\n");
  EXPECT_EQ(con.scalar_text("SELECT status FROM hypotheses WHERE id = ?", {id}), "confirmed");
  EXPECT_EQ(hypothesis_verdict(con, clock, 999, false, out, err), 1);
  EXPECT_EQ(err.str(), "quendo: no hypothesis #999\n");
  EXPECT_THROW(decide(con, id, "maybe", clock), util::ValueError);

  // The same pair and lag is never proposed again.
  clock.advance({.days = 8});
  // Eight days later the weekly limit no longer applies, so only the existing row for this pair
  // and lag keeps a second one from being written.
  run_lab(con, cfg, clock, deliver::Push::of(rec.push()));
  EXPECT_EQ(hypotheses().size(), 1u);
}

TEST_F(Lab, ARejectedPairIsATombstoneAndASuppressedSurfacingKeepsTheProposal) {
  history("doomscroll_opens:24h", "sleep_hours:24h", 21);
  // The finding is still recorded, but the gate does not deliver it. The status must stay proposed
  // and no delivery time may be stored, or the proposal would lose its turn.
  cfg["interventions"]["spontaneous"] = false;
  run_lab(con, cfg, clock, deliver::Push::of(rec.push()));
  auto rows = hypotheses();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get_text("status"), "proposed");
  EXPECT_TRUE(rec.calls().empty());
  EXPECT_FALSE(store::kv_get(con, "lab.last_surfaced_at"));

  EXPECT_TRUE(decide(con, rows[0].get_int("id"), "rejected", clock));
  EXPECT_FALSE(decide(con, rows[0].get_int("id"), "confirmed", clock));
  con.exec("DELETE FROM feature_history");
  con.commit();
  // 25 days instead of 21 give the test new numbers for the same pair and lag. The rejected row
  // must block it all the same.
  history("doomscroll_opens:24h", "sleep_hours:24h", 25);
  run_lab(con, cfg, clock, deliver::Push::of(rec.push()));
  rows = hypotheses();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get_text("status"), "rejected");
}

TEST_F(Lab, ATapOnTheNoticeDecidesTheHypothesisOnce) {
  // Connects the feedback signals to decide. The result is dropped, so a tap on a settled
  // hypothesis changes nothing and raises no error.
  feedback::set_hypothesis_verdict([](store::Db& c, std::int64_t id, const std::string& verdict,
                                      const util::Clock& clk) { decide(c, id, verdict, clk); });
  history("doomscroll_opens:24h", "sleep_hours:24h", 21);
  run_lab(con, cfg, clock, deliver::Push::of(rec.push()));
  const auto rec_id = con.scalar_int("SELECT id FROM recommendations WHERE type = 'hypothesis_check'");
  ASSERT_TRUE(rec_id);
  // The tap names only the recommendation, so this also checks that the notice leads back to its
  // hypothesis.
  EXPECT_TRUE(feedback::apply_signal(con, cfg, clock, *rec_id, "reject", "", false));
  con.commit();
  EXPECT_EQ(con.scalar_text("SELECT status FROM hypotheses"), "rejected");
  // A later confirm on the same notice cannot overturn the verdict.
  feedback::apply_signal(con, cfg, clock, *rec_id, "confirm", "", false);
  con.commit();
  EXPECT_EQ(con.scalar_text("SELECT status FROM hypotheses"), "rejected");
  // The hook is not part of the fixture and would outlive this test, so it is cleared by hand.
  feedback::set_hypothesis_verdict({});
}

TEST_F(Lab, TooFewDaysAreNotTestedAndUnrelatedSeriesProposeNothing) {
  // 13 days is one short of the default min_n, so neither lag is tested.
  history("doomscroll_opens:24h", "sleep_hours:24h", 13);
  EXPECT_EQ(run_lab(con, cfg, clock, deliver::Push::of(rec.push())), 0);
  con.exec("DELETE FROM feature_history");
  con.commit();
  history("admin_backlog:24h", "sleep_hours:24h", 30, false);
  // Both lags have enough days and count as tests, yet neither passes the thresholds. The return
  // value counts tests, not findings.
  EXPECT_EQ(run_lab(con, cfg, clock, deliver::Push::of(rec.push())), 2);
  EXPECT_TRUE(hypotheses().empty());
  // Settings that do not read fall back to their defaults.
  cfg["lab"] = Json{{"min_n", 1}, {"fdr_alpha", "high"}, {"min_rho", true}};
  // Covers three kinds of bad value: a whole number below the minimum, a text and a boolean.
  const Settings s = settings(cfg);
  EXPECT_EQ(s.min_n, 14);
  EXPECT_DOUBLE_EQ(s.fdr_alpha, 0.1);
  EXPECT_DOUBLE_EQ(s.min_rho, 0.4);
}

TEST_F(Lab, PlaceSeriesNameOnlyTheAliasAndCoverEveryDaySinceTheFirstVisit) {
  const std::string alias = privacy::add_entity(con, "Bjorn's Gym", "place", "gym");
  con.commit();
  const auto entity = con.scalar_int("SELECT id FROM entities WHERE alias = ?", {alias});
  con.exec("INSERT INTO places (id, lat, lon, first_seen, entity_id) VALUES (1, 0, 0, '2026-02-28T00:00:00Z', ?)",
           {entity});
  // This place has no entity. Its evening visit below must therefore produce no series, which the
  // size check confirms.
  con.exec("INSERT INTO places (id, lat, lon, first_seen) VALUES (2, 0, 0, '2026-02-28T00:00:00Z')");
  // 20 days ago in the evening, and a visit over midnight touching two evenings.
  con.exec("INSERT INTO visits (place_id, ts_start, ts_end, lat, lon) VALUES "
           "(1, '2026-02-28T19:00:00Z', '2026-02-28T20:00:00Z', 0, 0), "
           "(1, '2026-03-05T22:30:00Z', '2026-03-06T18:30:00Z', 0, 0), "
           "(1, '2026-03-10T08:00:00Z', '2026-03-10T09:00:00Z', 0, 0), "
           "(2, '2026-03-01T19:00:00Z', '2026-03-01T20:00:00Z', 0, 0)");
  con.commit();
  const auto series = build_series(con, cfg, clock);
  ASSERT_EQ(series.size(), 1u);
  const auto& [name, s] = *series.begin();
  EXPECT_EQ(name, "evening_at_place:" + alias);
  EXPECT_EQ(name.find("Bjorn"), std::string::npos);
  // 28 February to 20 March, both included: 1 day in February and 20 in March.
  EXPECT_EQ(s.size(), 21u);
  double evenings = 0;
  for (const auto& [d, v] : s) evenings += v;
  // 28 February counts once and the visit over midnight twice. The morning visit on 10 March adds
  // nothing, so that day keeps its zero.
  EXPECT_EQ(evenings, 3);
  EXPECT_EQ(s.at("2026-03-05"), 1.0);
  EXPECT_EQ(s.at("2026-03-06"), 1.0);
  EXPECT_EQ(s.at("2026-03-10"), 0.0);
}

}  // namespace
}  // namespace kavio::features::lab
