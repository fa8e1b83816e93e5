#include "intervene/coalesce.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/recording_push.hpp"
#include "util/testing.hpp"

namespace kavio::intervene::coalesce {
namespace {

using json = nlohmann::ordered_json;

class Coalesce : public ::testing::Test {
 protected:
  std::int64_t member_action(const std::string& type = "unsubscribe_confirm", const std::string& status = "proposed") {
    con.exec("INSERT INTO action_outbox (created_at, updated_at, action_type, status, disposition, reason_codes)"
             " VALUES ('2026-03-10T11:00:00Z', '2026-03-10T11:00:00Z', 'email.unsubscribe', ?, 'notify_confirm', ?)",
             {status, json::array({"newsletter", group_marker("admin", type)}).dump()});
    con.commit();
    return con.last_insert_rowid();
  }
  void settle(std::int64_t id) {
    con.exec("UPDATE action_outbox SET status = 'rejected' WHERE id = ?", {id});
    con.commit();
  }
  SummaryRequest request() {
    SummaryRequest r;
    r.domain = "admin";
    r.type = "unsubscribe_confirm";
    r.title = "Kavio: newsletters";
    r.body = [](std::size_t n) { return std::to_string(n) + " newsletters to stop"; };
    r.reason_codes = {"mail_backfill"};
    return r;
  }
  std::optional<std::int64_t> summary(const util::Clock& at, const SummaryRequest& r) {
    return deliver_summary(con, cfg, at, deliver::Push::of(pushes.push()), r);
  }
  std::optional<std::int64_t> summary() { return summary(clock, request()); }
  json row(std::int64_t id) {
    auto r = con.query_one("SELECT reason_codes, features_used, goal_refs, delivered, intervention_level, outcome, message"
                           " FROM recommendations WHERE id = ?", {id});
    return {{"reason_codes", json::parse(r->get_text("reason_codes"))},
            {"features_used", json::parse(r->get_text("features_used"))},
            {"goal_refs", json::parse(r->get_text("goal_refs"))},
            {"delivered", r->get_int("delivered")},
            {"level", r->get_int("intervention_level")},
            {"outcome", r->opt_text("outcome") ? json(*r->opt_text("outcome")) : json()},
            {"message", r->get_text("message")}};
  }
  static std::string ref(std::int64_t id) { return "action:" + std::to_string(id); }

  kavio::util::testing::TempDir dir;
  store::Db con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
  util::FixedClock clock{*util::parse_iso_utc("2026-03-10T12:00:00Z")};
  json cfg{{"timezone", "UTC"}, {"quiet_hours", json::array({"00:00", "00:00"})},
           {"interventions", {{"spontaneous", true}}}, {"delivery", {{"channel", "companion"}}}};
  kavio::testing::peers::RecordingPush pushes;
};

TEST(CoalesceKey, TheProbeMatchesOnlyTheWholeKey) {
  kavio::util::testing::TempDir dir;
  auto con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
  EXPECT_EQ(group_marker("admin", "unsubscribe_confirm"), "coalesce_group:admin/unsubscribe_confirm");
  struct Case {
    std::string codes;
    bool match;
  };
  for (const auto& c : std::vector<Case>{{R"(["x", "coalesce_group:admin/unsubscribe_confirm"])", true},
                                         {R"(["coalesce_group:admin/unsubscribeXconfirm"])", false},
                                         {R"(["coalesce_group:admin/unsubscribe_confirm_more"])", false},
                                         {R"(["coalesce_group:admin/unsubscribe"])", false}}) {
    EXPECT_EQ(con.scalar_int("SELECT ? LIKE ? ESCAPE '\\'", {c.codes, group_probe("admin", "unsubscribe_confirm")}),
              c.match ? 1 : 0)
        << c.codes;
  }
}

TEST_F(Coalesce, PendingMembersAreTheGroupsProposedRowsOldestFirst) {
  const auto a = member_action();
  member_action("unsubscribeXconfirm");   // differs only where the key has '_'
  member_action("unsubscribe_confirm", "executed");
  const auto d = member_action();
  EXPECT_EQ(pending_members(con, "admin", "unsubscribe_confirm"), (std::vector<std::int64_t>{a, d}));
  EXPECT_EQ(action_members(con, "admin", "unsubscribe_confirm"), (std::vector<std::string>{ref(a), ref(d)}));
  const MemberSource mine = [](store::Db&, const std::string& domain, const std::string& type) {
    return std::vector<std::string>{domain + "/" + type};
  };
  EXPECT_EQ(pending_refs(con, "admin", "unsubscribe_confirm", mine), (std::vector<std::string>{"admin/unsubscribe_confirm"}));
  EXPECT_EQ(pending_refs(con, "admin", "unsubscribe_confirm"), action_members(con, "admin", "unsubscribe_confirm"));
}

TEST_F(Coalesce, MembersAreNotedSilently) {
  const auto with = note_member(con, clock, {"admin", "unsubscribe_confirm", "Stop News?", {"newsletter"}, 7, {"f:1"}, {"goal:2"}});
  const auto without = note_member(con, clock, {"admin", "unsubscribe_confirm", "Stop Other?", {}, std::nullopt, {}, {}});
  EXPECT_EQ(row(with), (json{{"reason_codes", {"newsletter", "coalesce_group:admin/unsubscribe_confirm", "coalesced_member"}},
                             {"features_used", {"f:1"}},
                             {"goal_refs", {"goal:2", "action:7"}},
                             {"delivered", 0},
                             {"level", 0},
                             {"outcome", "suppressed"},
                             {"message", "Stop News?"}}));
  EXPECT_EQ(row(without)["goal_refs"], json::array());
  EXPECT_FALSE(con.in_transaction());
  EXPECT_TRUE(pushes.calls().empty());
}

TEST_F(Coalesce, OneSummaryPerPileUntilEveryCoveredMemberIsSettled) {
  const auto a = member_action(), b = member_action(), c = member_action();
  EXPECT_FALSE(last_summary(con, "admin", "unsubscribe_confirm"));
  const auto first = summary();
  ASSERT_TRUE(first);
  ASSERT_EQ(pushes.calls().size(), 1u);
  EXPECT_EQ(pushes.calls()[0].body.substr(0, pushes.calls()[0].body.find('\n')), "3 newsletters to stop");
  const json r = row(*first);
  EXPECT_EQ(r["reason_codes"], (json{"coalesce_group:admin/unsubscribe_confirm", "coalesced_summary", "coalesced_count:3",
                                     "mail_backfill"}));
  EXPECT_EQ(r["features_used"], (json{ref(a), ref(b), ref(c)}));
  EXPECT_EQ(r["goal_refs"], json::array());
  EXPECT_EQ(r["delivered"], 1);
  EXPECT_EQ(last_summary(con, "admin", "unsubscribe_confirm")->covered, (std::vector<std::string>{ref(a), ref(b), ref(c)}));

  const auto d = member_action(), e = member_action();
  EXPECT_TRUE(summary_outstanding(con, "admin", "unsubscribe_confirm"));
  EXPECT_FALSE(summary());
  settle(a);
  settle(b);
  EXPECT_FALSE(summary());   // c is still waiting
  settle(c);
  EXPECT_FALSE(summary_outstanding(con, "admin", "unsubscribe_confirm"));
  const auto second = summary();
  ASSERT_TRUE(second);
  ASSERT_EQ(pushes.calls().size(), 2u);
  EXPECT_EQ(row(*second)["reason_codes"][2], "coalesced_count:2");
  EXPECT_EQ(row(*second)["features_used"], (json{ref(d), ref(e)}));
  settle(d);
  settle(e);
  EXPECT_FALSE(summary());   // nothing pending
  EXPECT_EQ(pushes.calls().size(), 2u);
}

TEST_F(Coalesce, ASuppressedSummarySilencesNothing) {
  member_action();
  cfg["interventions"]["spontaneous"] = false;
  const auto quiet = summary();
  ASSERT_TRUE(quiet);
  EXPECT_EQ(row(*quiet)["delivered"], 0);
  EXPECT_FALSE(last_summary(con, "admin", "unsubscribe_confirm"));
  cfg["interventions"]["spontaneous"] = true;
  EXPECT_TRUE(summary());
  EXPECT_EQ(pushes.calls().size(), 1u);
}

TEST_F(Coalesce, HoldsForDaysEndsTheSilence) {
  member_action();
  auto r = request();
  r.holds_for_days = 3;
  ASSERT_TRUE(summary(clock, r));
  util::FixedClock later{*util::parse_iso_utc("2026-03-13T11:59:59Z")};
  EXPECT_FALSE(summary(later, r));
  util::FixedClock three_days{*util::parse_iso_utc("2026-03-13T12:00:00Z")};
  EXPECT_FALSE(summary_outstanding(con, "admin", "unsubscribe_confirm", {}, &three_days, 3));
  EXPECT_TRUE(summary_outstanding(con, "admin", "unsubscribe_confirm", {}, nullptr, 3));   // no clock: no age
  EXPECT_TRUE(summary(three_days, r));
  EXPECT_EQ(pushes.calls().size(), 2u);
}

TEST_F(Coalesce, ACallersOwnSourceDecidesWhatIsPending) {
  std::vector<std::string> waiting{"intake:1", "intake:2"};
  auto r = request();
  r.source = [&](store::Db&, const std::string&, const std::string&) { return waiting; };
  const auto first = summary(clock, r);
  ASSERT_TRUE(first);
  EXPECT_EQ(row(*first)["features_used"], (json{"intake:1", "intake:2"}));
  waiting = {"intake:2", "intake:3"};
  EXPECT_FALSE(summary(clock, r));
  waiting = {"intake:3"};
  EXPECT_TRUE(summary(clock, r));
  // An unreadable covered list holds nothing.
  con.exec("UPDATE recommendations SET features_used = 'not json'");
  con.commit();
  EXPECT_FALSE(summary_outstanding(con, "admin", "unsubscribe_confirm", r.source));
}

}  // namespace
}  // namespace kavio::intervene::coalesce
