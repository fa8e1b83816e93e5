/*
 * Runs the approval policy against real database copies and compares modes, reason codes, listings
 * and block messages with literal expectations. The disposition table gives every row its own
 * database, so one row's settings cannot affect another. The other two tests work on the fixture's
 * single connection, and their steps build on each other, so moving a write changes what later
 * expectations see. Time comes from fixed clocks, which keeps cooldown and day boundaries
 * reproducible.
 */
#include "actions/policy.hpp"

#include <gtest/gtest.h>

#include "actions/registry.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/errors.hpp"
#include "util/json_values.hpp"
#include "util/testing.hpp"

using nlohmann::ordered_json;
namespace policy = kavio::actions::policy;
namespace store = kavio::store;
using kavio::util::FixedClock;
using kavio::util::parse_iso_utc;

namespace {

// Member order matters: con opens a copy inside dir, so dir must be constructed first, and reverse
// destruction closes the connection before the directory goes.
struct PolicyDb : ::testing::Test {
  kavio::util::testing::TempDir dir;
  store::Db con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
  FixedClock clock{*parse_iso_utc("2026-03-10T12:00:00Z")};
};

using Codes = std::vector<std::string>;

// Each row pairs a starting state and an input with the exact mode and the exact list of reason
// codes.
TEST_F(PolicyDb, DispositionTable) {
  // Rows fill this aggregate by position, so reordering the fields breaks every entry below.
  struct Case {
    const char* what;
    std::function<void(store::Db&)> setup;
    policy::DispositionInput in;
    std::string mode;
    Codes codes;
  };
  // Leaves clock null, params null, and module and grants empty; the loop supplies the clock, and
  // rows that need the rest add it through with().
  auto input = [](std::string type, bool tainted, std::string by = "kavio") {
    policy::DispositionInput in;
    in.action_type = std::move(type);
    in.tainted = tainted;
    in.proposed_by = std::move(by);
    return in;
  };
  // Takes the input by value, so the edit changes a private copy that is then returned, which lets
  // a row stay a single expression.
  auto with = [](policy::DispositionInput in, auto&& edit) {
    edit(in);
    return in;
  };
  auto none = [](store::Db&) {};
  const std::vector<Case> cases = {
      {"unknown type", none, input("calendar.delete", false), "forbidden", {"unknown_action_type"}},
      {"agency off", [](store::Db& c) { policy::set_agency_enabled(c, false); }, input("email.send", false, "user"),
       "forbidden", {"agency_off"}},
      {"tainted create", none, input("calendar.create", true), "notify_confirm", {"taint_requires_confirmation"}},
      {"tainted create granted", none,
       with(input("calendar.create", true), [](auto& i) { i.taint_auto_scopes = {"calendar.create"}; }), "auto",
       {"owner_granted_instant", "owner_granted_calendar_category"}},
      {"tainted cancel", none, input("calendar.cancel", true), "notify_confirm", {"taint_requires_grace_grant"}},
      {"tainted cancel window grant", none,
       with(input("calendar.cancel", true), [](auto& i) { i.grace_granted_scopes = {"calendar.cancel"}; }),
       "notify_grace", {"owner_granted_grace"}},
      {"owner cancel", none, input("calendar.cancel", false, "user"), "auto", {"owner_request_is_consent"}},
      {"owner email stays", none, input("email.send", false, "user"), "conversation_confirm", {}},
      {"merge waits for the tap whatever the mode", [](store::Db& c) {
         // Written past the setter, which refuses it.
         c.exec("INSERT INTO action_policies (scope, mode, reason, updated_at) VALUES ('code.merge', 'auto', '', '')");
         c.commit();
       },
       with(input("code.merge", false, "user"), [](auto& i) { i.taint_auto_scopes = {"code.merge", "code"}; }),
       "conversation_confirm", {"code_merge_requires_tap"}},
      {"own plan entry", none,
       with(input("calendar.cancel", false), [](auto& i) { i.params = {{"event_ref", " plan_event:p1"}}; }), "auto",
       {"own_plan_entry"}},
      {"other event keeps window", none,
       with(input("calendar.cancel", false), [](auto& i) { i.params = {{"event_ref", "event:4"}}; }), "notify_grace", {}},
      {"own plan entry in unmeasured module", none,
       with(input("calendar.cancel", false),
            [](auto& i) {
              // Being the plan's own entry lifts the cancel to auto, but the module gate still
              // runs afterwards and lowers it to notify_confirm. Both codes are reported, in that
              // order.
              i.params = {{"event_ref", "plan_event:p1"}};
              // No error rate is stored for this module in the row's database, which is what makes
              // it unmeasured.
              i.module = "work";
            }),
       "notify_confirm", {"own_plan_entry", "module_routing_unmeasured"}},
      {"mcp auto still asks", [](store::Db& c) { policy::set_policy(c, FixedClock(kavio::util::Instant{}), "mcp.call", "auto"); },
       input("mcp.call", false, "user"), "conversation_confirm", {"reviewed_mcp_effect_requires_confirmation"}},
      {"mcp forbidden", [](store::Db& c) { policy::set_policy(c, FixedClock(kavio::util::Instant{}), "mcp_call", "forbidden"); },
       input("mcp.call", false), "forbidden", {"policy_forbidden"}},
      {"owner code change", none, input("code.change", false, "user"), "auto", {"owner_consent"}},
      {"owner code change in cooldown", [](store::Db& c) { store::kv_set(c, policy::CODE_COOLDOWN_KEY, "2026-03-11T00:00:00Z"); },
       with(input("code.change", false, "user"), [](auto&) {}), "conversation_confirm", {"revert_cooldown"}},
      {"assistant code change with auto scope", [](store::Db& c) { policy::set_policy(c, FixedClock(kavio::util::Instant{}), "code", "auto"); },
       input("code.change", false), "notify_confirm", {"kavio_code_change_requires_tap"}},
      {"unmeasured module holds update", none, with(input("calendar.update", false), [](auto& i) { i.module = "work"; }),
       "notify_confirm", {"module_routing_unmeasured"}},
      {"owner update in module stands", none,
       with(input("calendar.update", false, "user"), [](auto& i) { i.module = "work"; }), "auto", {}},
      {"rate at threshold", [](store::Db& c) { store::kv_set(c, "module_routing.error_rate.work", "0.1"); },
       with(input("calendar.update", false), [](auto& i) { i.module = "work"; }), "notify_confirm",
       {"module_routing_error_above_threshold"}},
      {"rate below threshold", [](store::Db& c) { store::kv_set(c, "module_routing.error_rate.work", "{\"rate\": 0.09}"); },
       with(input("calendar.update", false), [](auto& i) { i.module = "work"; }), "auto", {}},
      {"boolean rate is unmeasured", [](store::Db& c) { store::kv_set(c, "module_routing.error_rate.work", "true"); },
       with(input("calendar.update", false), [](auto& i) { i.module = "work"; }), "notify_confirm",
       {"module_routing_unmeasured"}},
      {"module override then gate",
       [](store::Db& c) {
         // 0.01 lies below the default threshold of 0.1, so the gate leaves the override's auto
         // standing and adds no code of its own.
         store::kv_set(c, "module_routing.error_rate.work", "0.01");
         policy::set_module_policy(c, FixedClock(kavio::util::Instant{}), "work", "email.send", "auto");
       },
       with(input("email.send", false), [](auto& i) { i.module = "work"; }), "auto", {"module_policy_override"}},
      {"module override tainted",
       [](store::Db& c) { policy::set_module_policy(c, FixedClock(kavio::util::Instant{}), "work", "email.send", "auto"); },
       with(input("email.send", true), [](auto& i) { i.module = "work"; }), "notify_confirm",
       {"module_policy_override", "taint_requires_confirmation"}},
      {"memory grant passes the module gate", none,
       with(input("memory.note", true),
            [](auto& i) {
              // The same unmeasured module holds an untainted calendar.update at notify_confirm,
              // yet here the expected codes contain no module entry: the memory grant is not
              // subject to that gate.
              i.module = "work";
              i.taint_auto_scopes = {"memory.note"};
            }),
       "auto", {"owner_granted_instant", "owner_granted_internal_memory"}},
  };
  for (const auto& c : cases) {
    // A fresh copy per row keeps a setup such as switching agency off from leaking into the next
    // row.
    kavio::util::testing::TempDir d;
    store::Db db = store::Db::open(store::testing::fresh_db_copy(d.path()));
    c.setup(db);
    // The policy setters commit for themselves; this covers setups that write keys directly.
    db.commit();
    auto in = c.in;
    // Noon on 10 March is twelve hours before the stored cooldown end of 2026-03-11T00:00:00Z, so
    // the cooldown row finds it active.
    in.clock = &clock;
    auto [mode, codes] = policy::disposition(db, in);
    EXPECT_EQ(mode, c.mode) << c.what;
    // Vector equality compares order as well as content, so the sequence of codes is part of what
    // is checked.
    EXPECT_EQ(codes, c.codes) << c.what;
  }
}

TEST_F(PolicyDb, SettersAndListings) {
  EXPECT_TRUE(policy::agency_enabled(con)) << "no key means on";
  // Scopes are normalised on the way in: spaces trimmed, case lowered and the underscore turned
  // into a dot, so this lands on email.send.
  policy::set_policy(con, clock, " Email_Send ", "notify_confirm", "owner_setting");
  EXPECT_EQ(policy::configured_mode(con, "email.send"), "notify_confirm");
  EXPECT_THROW(policy::set_policy(con, clock, "email.send", "sometimes"), kavio::util::ValueError);
  EXPECT_THROW(policy::set_policy(con, clock, "code.merge", "auto"), kavio::util::ValueError);
  const auto list = policy::list_policies(con);
  // The listing has a fixed order and includes scopes that have no stored row, so a new scope
  // changes this count and possibly the indexes below.
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(list[11].scope, "code.merge");
  EXPECT_EQ(list[1].scope, "email.send");
  EXPECT_EQ(list[1].reason, "owner_setting");
  EXPECT_EQ(list[10].scope, "code");
  EXPECT_EQ(list[10].reason, "(default)");
  EXPECT_EQ(list[10].updated_at, "");

  // Uses try and catch because the message text is checked too; FAIL covers the path where nothing
  // is thrown.
  try {
    policy::set_module_policy(con, clock, "nowhere", "email.send", "auto");
    FAIL();
  } catch (const kavio::util::ValueError& e) {
    EXPECT_STREQ(e.what(), "Choose a recognised module");
  }
  EXPECT_THROW(policy::set_module_policy(con, clock, "work", "email.fax", "auto"),
               kavio::actions::registry::ActionValidationError);
  policy::set_module_policy(con, clock, "work", "EMAIL_SEND", "auto");
  // With the default threshold of 0.1, the rate of 0.3 stored below would count as above it;
  // raising the limit to 0.5 makes the gate report measured.
  policy::set_module_threshold(con, clock, "work", 0.5);
  EXPECT_THROW(policy::set_module_threshold(con, clock, "work", true), kavio::util::ValueError);
  store::kv_set(con, "module_routing.error_rate.work", "0.3");
  con.commit();
  const auto mod = policy::list_module_policies(con, "work");
  EXPECT_EQ(mod[1].mode, "auto");
  EXPECT_EQ(mod[1].origin, "module");
  // The module override does not touch the shared mode, which is still the one set at the start of
  // the test.
  EXPECT_EQ(mod[1].shared_mode, "notify_confirm");
  EXPECT_EQ(mod[1].auto_gate, std::optional<std::string>("measured"));
  EXPECT_EQ(mod[0].auto_gate, std::nullopt) << "mcp.call asks in conversation";
  policy::clear_module_policy(con, clock, "work", "email.send");
  // After clearing, the lookup returns nothing rather than falling back to the shared mode.
  EXPECT_EQ(policy::module_mode(con, "work", "email.send"), std::nullopt);
  auto receipts = con.query("SELECT kind, subject, reason_code, detail FROM module_receipts WHERE module = 'work' ORDER BY id");
  // Only the three accepted changes leave receipts: override, threshold, clear. The refused calls
  // add none. Asserting here stops the test before the indexing below could run past the end.
  ASSERT_EQ(receipts.size(), 3u);
  EXPECT_EQ(receipts[0].get_text("reason_code"), "owner_set_auto");
  EXPECT_EQ(receipts[1].get_text("detail"), "{\"threshold\":0.5}");
  EXPECT_EQ(receipts[2].get_text("reason_code"), "owner_cleared");
}

// Checks which runs count towards the day's budget, then the order in which the execution blocks
// are reported.
TEST_F(PolicyDb, CodeChangeBudgetCountsTheLocalDay) {
  const ordered_json cfg{{"timezone", "Europe/Berlin"}};
  // Local day in Berlin on 2026-03-10 runs from 09T23:00Z to 10T23:00Z.
  auto add = [&](const char* status, const char* at) {
    // The timestamp serves as both created_at and updated_at, and as executed_at only for executed
    // rows; other statuses leave that column null.
    con.exec("INSERT INTO action_outbox (created_at, updated_at, action_type, status, disposition, executed_at)"
             " VALUES (?1, ?1, 'code.change', ?2, 'auto', CASE WHEN ?2 = 'executed' THEN ?1 END)",
             {at, status});
  };
  // 23:30Z is 00:30 on 10 March in Berlin, so this run counts although its UTC date is the day
  // before.
  add("executed", "2026-03-09T23:30:00Z");
  add("executed", "2026-03-10T08:00:00Z");
  // Runs still executing and runs that failed use up budget just as executed ones do.
  add("executing", "2026-03-10T09:00:00Z");
  add("failed", "2026-03-10T10:00:00Z");
  add("executed", "2026-03-10T11:00:00Z");
  add("executed", "2026-03-09T22:30:00Z");   // yesterday local time
  con.exec("INSERT INTO action_outbox (created_at, updated_at, action_type, status, disposition)"
           " VALUES ('2026-03-10T11:30:00Z', '2026-03-10T11:30:00Z', 'code.change', 'approved', 'auto')");
  con.commit();
  // Must be read before any further insert, since it identifies the approved row added last.
  const auto tested = con.last_insert_rowid();
  // The five are 23:30Z on the 9th and 08:00Z, 09:00Z, 10:00Z and 11:00Z on the 10th. The row
  // under test is excluded, so it does not count against itself.
  EXPECT_EQ(policy::code_change_budget_used(con, kavio::util::configured_zone(cfg), clock, tested), 5);
  const ordered_json row{{"id", tested}, {"requires_confirmation", 1}};
  // The configuration holds only a timezone, so the limit of 5 is the settings default. Needing
  // confirmation does not exempt the row from it.
  EXPECT_EQ(policy::code_change_execution_block(con, kavio::actions::read_code_change_settings(cfg), kavio::util::configured_zone(cfg), clock, row),
            std::optional<std::string>("daily_budget_exhausted: 5 of 5 runs used today"));
  // The budget is still used up here, so the changed message shows that an armed canary is
  // reported ahead of it.
  policy::arm_canary(con, {{"merge_commit", "abc"}});
  EXPECT_EQ(policy::code_change_execution_block(con, kavio::actions::read_code_change_settings(cfg), kavio::util::configured_zone(cfg), clock, row),
            std::optional<std::string>("canary_armed: a previous change is still under observation"));
  policy::clear_canary(con);
  // The default cooldown is 24 hours, so noon on the 10th gives noon on the 11th, and the
  // unchanged clock still falls inside it.
  EXPECT_EQ(policy::start_code_change_cooldown(con, clock, kavio::actions::read_code_change_settings(cfg)), "2026-03-11T12:00:00Z");
  EXPECT_TRUE(policy::code_change_cooldown_active(con, clock));
}

}  // namespace
