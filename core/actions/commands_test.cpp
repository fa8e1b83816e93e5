// The owner's agency and action commands, through the real program.
#include <gtest/gtest.h>

#include "actions/ledger.hpp"
#include "store/db.hpp"
#include "util/process.hpp"
#include "util/testing.hpp"

using nlohmann::ordered_json;
namespace ledger = kavio::actions::ledger;

namespace {

struct Core : ::testing::Test {
  kavio::testing::TempHome home;
  std::string exe;
  void SetUp() override {
    const char* build = std::getenv("KAVIO_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    exe = std::string(build) + "/core/kavio-core";
    home.env().set("QUENDO_DB", (home / "quendo.db").string());
    home.env().set("QUENDO_CONFIG", (home / "config.yaml").string());
  }
  struct Run {
    int status;
    std::string out, err;
  };
  Run run(std::vector<std::string> args) {
    args.insert(args.begin(), exe);
    kavio::util::ProcessOptions o;
    o.timeout = std::chrono::milliseconds(120000);
    auto r = kavio::util::run_process(args, o);
    return {r.exit_code, r.output, r.error_output};
  }
  ordered_json row(std::int64_t id) {
    kavio::store::Db con = kavio::store::Db::open((home / "quendo.db").string());
    return *ledger::get_action(con, id);
  }
};

TEST_F(Core, DraftsAndTheirRows) {
  auto r = run({"action", "draft-email", "bob@example.org", "See you at five", "--subject", "Friday"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "email draft/action #1: proposed (conversation_confirm)\n");
  auto a = row(1);
  EXPECT_EQ(a["requires_confirmation"], 1);
  EXPECT_EQ(a["proposed_by"], "user");
  EXPECT_EQ(a["reason_codes"], "[\"manual_email_draft\"]");

  r = run({"action", "draft-calendar", "Dentist", "--start", "2030-05-02T09:00:00+02:00", "--end",
           "2030-05-02T18:30:00+02:00", "--calendar", ""});
  EXPECT_EQ(r.out, "calendar action #2: approved (auto)\n");
  a = row(2);
  EXPECT_EQ(a["approved_by"], "policy");
  EXPECT_TRUE(a["approved_at"].is_null());
  const auto params = ordered_json::parse(a["params"].get<std::string>());
  EXPECT_EQ(params["end"], "2030-05-02T18:30:00+02:00");
  EXPECT_FALSE(params.contains("calendar"));

  r = run({"action", "draft-calendar", "Dentist", "--start", "2030-05-02T09:00:00+02:00", "--end",
           "2030-05-02T18:30:00+02:00", "--tainted", "--source-ref", "message:7"});
  EXPECT_EQ(r.out, "calendar action #3: proposed (notify_confirm)\n");
  EXPECT_EQ(ledger::json_list(row(3)["reason_codes"].get<std::string>()).back(), "taint_requires_confirmation");

  struct Refused {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Refused> refused = {
      {{"action", "draft-calendar", "D", "--start", "2030-05-02T09:00:00", "--end", "2030-05-02T18:30:00+02:00"}, 1,
       "quendo: calendar entry times must carry a timezone offset\n"},
      {{"action", "draft-calendar", "D", "--start", "at nine", "--end", "2030-05-02T18:30:00+02:00"}, 1,
       "quendo: calendar entry needs a readable start and end time\n"},
      {{"action", "draft-email", "", "x", "--subject", "y"}, 1, "quendo: email.send requires to\n"},
  };
  for (const auto& c : refused) {
    r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(run({"action", "list", "--status", "proposed"}).out,
            "#3 calendar.create proposed/notify_confirm target=: Dentist\n"
            "#1 email.send proposed/conversation_confirm target=bob@example.org: Friday\n");
  EXPECT_EQ(run({"action", "approve", "abc"}).status, 2);
}

TEST_F(Core, AgencyOffRefusesDraftsAndRevokesApprovals) {
  run({"action", "draft-email", "bob@example.org", "hello", "--subject", "Hi"});
  EXPECT_EQ(run({"action", "approve", "1"}).out, "action #1 approved\n");
  EXPECT_EQ(run({"agency", "off"}).out, "agency off.\n");
  auto r = run({"action", "draft-email", "bob@example.org", "again", "--subject", "Hi"});
  EXPECT_EQ(r.out, "email draft/action #2: rejected (forbidden)\n");
  EXPECT_EQ(row(2)["reason_codes"], "[\"manual_email_draft\", \"agency_off\"]");
  r = run({"agency", "status"});
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "agency: off");
  EXPECT_NE(r.out.find("\nemail.send       conversation_confirm   (default)\n"), std::string::npos) << r.out;
  r = run({"action", "run-ready"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "executed 0 approved action(s)\n");
  EXPECT_EQ(r.err, "quendo: #1: action policy was revoked before execution\n");
  EXPECT_EQ(row(1)["status"], "failed");
  EXPECT_EQ(row(1)["failure"], "action_policy_revoked");

  r = run({"action", "send", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quendo: action send failed: action #1 is failed; approve it first\n");
  EXPECT_EQ(run({"action", "approve", "9"}).out, "no approvable action #9\n");
  EXPECT_EQ(run({"action", "approve", "9"}).status, 1);
  EXPECT_EQ(run({"agency", "policy", "email.send", "auto"}).out, "email.send: auto\n");
  EXPECT_EQ(run({"agency", "policy", "email.send", "sometimes"}).status, 2);
  EXPECT_EQ(run({"action", "reject", "1"}).out, "action #1 rejected\n");
  EXPECT_EQ(run({"action", "reject", "1"}).status, 1);
}

}  // namespace
