// The owner's agency and action commands, through the real program.
#include <gtest/gtest.h>

#include "actions/executors/calendar_google.hpp"
#include "actions/ledger.hpp"
#include "accounts/google_auth.hpp"
#include "accounts/microsoft_auth.hpp"
#include "accounts/microsoft_signin.hpp"
#include "mcp/microsoft_actions.hpp"
#include "mcp/native_sources.hpp"
#include "mcp/session.hpp"
#include "net/http_client.hpp"
#include "testing/peers/fake_services.hpp"
#include "accounts/source_permissions.hpp"
#include "keychain/keychain.hpp"
#include "testing/peers/google_grant.hpp"
#include "util/crypto.hpp"
#include "calendar/testing/caldav_testing.hpp"
#include "config/config.hpp"
#include "connectors/whatsapp/sender.hpp"
#include "store/db.hpp"
#include "testing/peers/fake_tools.hpp"
#include "testing/peers/peer_process.hpp"
#include "testing/peers/smtp_sink.hpp"
#include "tobrin/types/jid.h"
#include "util/clock.hpp"
#include "util/json_text.hpp"
#include "util/process.hpp"
#include "util/testing.hpp"

#include <date/date.h>

#include <fstream>

using nlohmann::ordered_json;
namespace ledger = kavio::actions::ledger;

namespace {

struct Core : ::testing::Test {
  kavio::util::testing::TempHome home;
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


// What the Done-when of the action servers asks, through the real program.
struct Servers : Core {
  void config(const std::string& yaml) { kavio::testing::peers::write_file(home / "config.yaml", yaml); }
  std::string smtp_yaml(const kavio::testing::peers::SmtpSink& sink) {
    return "actions:\n  smtp:\n    host: 127.0.0.1\n    port: " + std::to_string(sink.port()) +
           "\n    username: sink-user\n    from_addr: owner@example.org\n    ca_file: " + sink.ca_file().string() + "\n";
  }
  // Whether an action server of this profile still runs.
  bool server_left() {
    const std::string marker = "QUENDO_CONFIG=" + (home / "config.yaml").string();
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::ifstream cmd(e.path() / "cmdline"), env(e.path() / "environ");
      const std::string c((std::istreambuf_iterator<char>(cmd)), {});
      const std::string v((std::istreambuf_iterator<char>(env)), {});
      if (c.find("mcp-action-serve") != std::string::npos && v.find(marker) != std::string::npos) return true;
    }
    return false;
  }
  std::int64_t propose(const std::string& type, const ordered_json& params) {
    kavio::store::Db con = kavio::store::open_db();
    ledger::Proposal p;
    p.action_type = type;
    p.params = params;
    p.proposed_by = "user";
    kavio::util::SystemClock clock;
    return ledger::propose_action(con, clock, p);
  }
  std::string header(const std::string& eml, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const std::string all = "\r\n" + eml;
    const auto at = all.find(key);
    if (at == std::string::npos) return "";
    const auto start = at + key.size();
    return all.substr(start, all.find("\r\n", start) - start);
  }
};

TEST_F(Servers, AnApprovedMailLeavesThroughTheActionServer) {
  kavio::testing::peers::SmtpSink sink;
  config(smtp_yaml(sink));
  home.env().set("QUENDO_SMTP_PW", "sink-password");
  EXPECT_EQ(run({"action", "draft-email", "bob@example.org", "See you at five", "--subject", "Friday"}).status, 0);
  EXPECT_EQ(run({"action", "approve", "1"}).status, 0);
  auto r = run({"action", "send", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "action #1 executed\n");
  auto got = sink.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rcpt_to, std::vector<std::string>{"bob@example.org"});
  EXPECT_EQ(header(got[0].eml, "From"), "owner@example.org");
  EXPECT_EQ(header(got[0].eml, "To"), "bob@example.org");
  EXPECT_EQ(header(got[0].eml, "Subject"), "Friday");
  EXPECT_EQ(header(got[0].eml, "MIME-Version"), "1.0");
  EXPECT_EQ(header(got[0].eml, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(header(got[0].eml, "Date").empty());
  EXPECT_FALSE(header(got[0].eml, "Message-ID").empty());
  EXPECT_EQ(row(1)["status"], "executed");
  {
    kavio::store::Db con = kavio::store::Db::open((home / "quendo.db").string());
    EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM mcp_receipts WHERE connection_id = 'native-actions'"
                             " AND source = 'action' AND record_id = '1'"),
              std::optional<std::int64_t>(1));
    auto native = con.query_one("SELECT state, inventory FROM mcp_connections WHERE id = 'native-actions'");
    ASSERT_TRUE(native);
    EXPECT_EQ(native->get_text("state"), "connected");
    const auto inventory = ordered_json::parse(native->get_text("inventory"));
    const auto& configured = inventory["configured_tools"];
    EXPECT_NE(std::find(configured.begin(), configured.end(), "smtp_send"), configured.end()) << configured;
    EXPECT_EQ(inventory["tools"].size(), 10u);
  }

  // A subject carried over from an incoming mail cannot add a header.
  run({"action", "draft-email", "bob@example.org", "x", "--subject", "Re: hi\r\nBcc: eve@example.org"});
  run({"action", "approve", "2"});
  r = run({"action", "send", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quendo: action send failed: email.send has an unsafe header value\n");
  EXPECT_EQ(row(2)["status"], "failed");
  EXPECT_EQ(row(2)["failure"], "email.send has an unsafe header value");
  EXPECT_EQ(sink.messages().size(), 1u);
}

TEST_F(Servers, AMailServerStallingAfterTheDataIsUncertain) {
  kavio::testing::peers::SmtpSink sink(
      ordered_json{{"logins", ordered_json::array({{{"user", "sink-user"}, {"password", "sink-password"}}})},
                   {"stall", "EOM"}});
  config(smtp_yaml(sink));
  home.env().set("QUENDO_SMTP_PW", "sink-password");
  run({"action", "draft-email", "bob@example.org", "See you at five", "--subject", "Friday"});
  run({"action", "approve", "1"});
  const auto start = std::chrono::steady_clock::now();
  auto r = run({"action", "send", "1"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(45));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quendo: action send failed: action_failed_or_uncertain\n");
  EXPECT_EQ(row(1)["failure"], "action_failed_or_uncertain");
  EXPECT_TRUE(kavio::testing::peers::wait_until([&] { return !server_left(); }, std::chrono::seconds(60)));
  EXPECT_EQ(run({"action", "approve", "1"}).out, "no approvable action #1\n");
}

TEST_F(Servers, AOneClickEndpointThatIsNotPublicFailsBeforeAnyConnection) {
  config("actions:\n  unsubscribe:\n    http_timeout_seconds: 5\n");
  const auto id = propose("email.unsubscribe", {{"sender", "news@example.com"},
                                                {"method", "one_click"},
                                                {"endpoint", "https://lists.example.com/u"}});
  {
    // As an older row could hold it: the proposal check does not resolve names.
    kavio::store::Db con = kavio::store::Db::open((home / "quendo.db").string());
    con.exec("UPDATE action_outbox SET params = json_set(params, '$.endpoint', 'https://localhost/u') WHERE id = ?", {id});
    con.commit();
  }
  run({"action", "approve", std::to_string(id)});
  auto r = run({"action", "send", std::to_string(id)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quendo: action send failed: unsubscribe endpoint is not a public https address\n");
  EXPECT_EQ(row(id)["failure"], "unsubscribe endpoint is not a public https address");
  EXPECT_EQ(run({"action", "approve", std::to_string(id)}).out, "action #" + std::to_string(id) + " approved\n")
      << "nothing was sent, so the row stays approvable";
}

TEST_F(Servers, AWhatsAppSendRunsTheSenderOnceWithTheActionsRequestId) {
  // A copy of the program with the stand-in sender beside it, where the
  // server looks for its sender.
  const std::filesystem::path bin = home / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::permissions(bin, std::filesystem::perms::owner_all);
  std::error_code ec;
  std::filesystem::create_hard_link(exe, bin / "kavio-core", ec);
  if (ec) std::filesystem::copy_file(exe, bin / "kavio-core");
  auto pellis = kavio::testing::peers::fake_pellis(bin);
  const std::string account = "15550001111@" + tobrin::types::PhoneServer();
  const std::string recipient = "4915550001@" + tobrin::types::PhoneServer();
  config("actions:\n  whatsapp_sender:\n    enabled: true\n    account_id: \"" + account + "\"\n");
  std::filesystem::create_directories(home / "pellis");
  std::filesystem::permissions(home / "pellis", std::filesystem::perms::owner_all);
  kavio::testing::peers::write_file(home / "pellis" / "session.db", "paired\n");
  exe = (bin / "kavio-core").string();

  const ordered_json params{{"account_id", account}, {"recipient_jid", recipient}, {"body", "On my way"},
                            {"source_ref", "message:1"}};
  const auto first = propose("whatsapp.send", params);
  run({"action", "approve", std::to_string(first)});
  auto r = run({"action", "send", std::to_string(first)});
  EXPECT_EQ(r.status, 0) << r.err;
  auto runs = pellis.runs();
  ASSERT_EQ(runs.size(), 1u);
  const std::string rid = runs[0]["request"]["request_id"].get<std::string>();
  EXPECT_EQ(rid.size(), 22u);
  EXPECT_EQ(rid.rfind("3EB0", 0), 0u);
  EXPECT_EQ(rid.find_first_not_of("0123456789ABCDEF", 4), std::string::npos);
  ordered_json cfg = kavio::config::load_config((home / "config.yaml").string());
  namespace sender = kavio::connectors::whatsapp::sender;
  const sender::Profile where{(home / "quendo.db").string(), (home / "config.yaml").string()};
  EXPECT_EQ(sender::request_id(first, where), rid) << "recomputed for the same action";
  EXPECT_EQ(row(first)["status"], "executed");

  pellis.script({{"echo_request_id", "3EB0000000000000000000"}});
  const auto second = propose("whatsapp.send", params);
  run({"action", "approve", std::to_string(second)});
  r = run({"action", "send", std::to_string(second)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(row(second)["failure"], "action_failed_or_uncertain");
  EXPECT_EQ(pellis.runs().size(), 2u) << "one run for each action";
}

TEST_F(Servers, AnOwnerConnectedToolRunsOnceThroughItsReviewedBinding) {
  const ordered_json manifest{{"transport", "stdio"}, {"location", "local"}, {"command", KAVIO_PEER_FAKE_MCP},
                              {"args", ordered_json::array()}, {"timeout_seconds", 30}};
  kavio::testing::peers::write_file(home / "stub.json", manifest.dump());
  EXPECT_EQ(run({"connections", "add", "stub", (home / "stub.json").string()}).status, 0);
  auto r = run({"connections", "discover", "stub"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(run({"connections", "approve-actions", "stub", "echo"}).status, 0);
  std::string hash;
  {
    kavio::store::Db con = kavio::store::Db::open((home / "quendo.db").string());
    const auto inventory = ordered_json::parse(*con.scalar_text("SELECT inventory FROM mcp_connections WHERE id = 'stub'"));
    hash = kavio::util::canonical_digest(inventory["tools"]["echo"]);
  }
  auto params = [&](const std::string& h) {
    return ordered_json{{"connection_id", "stub"}, {"tool", "echo"}, {"schema_hash", h}, {"arguments", {{"text", "hi"}}}};
  };
  kavio::testing::peers::write_file(home / "stale.json", params(std::string(64, 'a')).dump());
  r = run({"connections", "propose", (home / "stale.json").string(), "--reason", "owner_request"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "action_binding_changed\n");
  {
    kavio::store::Db con = kavio::store::Db::open((home / "quendo.db").string());
    EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM action_outbox"), std::optional<std::int64_t>(0));
  }
  kavio::testing::peers::write_file(home / "call.json", params(hash).dump());
  r = run({"connections", "propose", (home / "call.json").string(), "--reason", "owner_request"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Persisted action #1; review through the existing action controls.\n");
  EXPECT_EQ(run({"action", "approve", "1"}).status, 0);
  r = run({"action", "send", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string result = row(1)["result"].get<std::string>();
  const std::string prefix = "MCP tool completed; response digest ";
  ASSERT_EQ(result.rfind(prefix, 0), 0u) << result;
  EXPECT_EQ(result.size(), prefix.size() + 64);
  EXPECT_EQ(result.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos);
  kavio::store::Db con = kavio::store::Db::open((home / "quendo.db").string());
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM mcp_receipts WHERE connection_id = 'stub' AND record_id = '1'"),
            std::optional<std::int64_t>(1));
  EXPECT_EQ(con.scalar_text("SELECT state FROM mcp_connections WHERE id = 'stub'"), std::optional<std::string>("connected"));
}

// A mail proposed through the Microsoft action connection leaves once, its
// access token refreshed silently because the cached one has expired.
TEST_F(Servers, AProposedMicrosoftMailLeavesAfterASilentRefresh) {
  namespace peers = kavio::testing::peers;
  namespace ms = kavio::accounts::microsoft_auth;
  constexpr const char* APP = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  const std::string account = "Owner@Example.org";
  peers::TokenKey key(home.dir().path());
  peers::FakeIdentity identity(key);
  peers::FakeGraph graph(key);
  identity.client("microsoft", APP);
  identity.consent(ordered_json{{"face", "microsoft"}, {"allow", true}, {"account", account}});
  home.env().set("KAVIO_KEYCHAIN", "file");
  home.env().set("KAVIO_KEYCHAIN_FILE", (home / "kc.json").string());
  const ordered_json cfg{{"microsoft",
                          {{"client_id", APP},
                           {"authority", identity.url("/common")},
                           {"ca_file", identity.ca_file()},
                           {"account", account},
                           {"actions_account", account},
                           {"graph_url", graph.base_url()}}}};
  config(kavio::util::readable_json(cfg) + "\n");
  const auto runner = kavio::platform::keychain::default_keychain_runner();

  // The owner's consent, as the accounts page runs it; then the access token expires.
  ms::ConnectCalls calls;
  calls.opener = [&](const std::string& url) {
    kavio::net::HttpRequest consent;
    consent.method = "GET";
    consent.url = url;
    consent.ca_file = identity.ca_file();
    consent.timeout_seconds = 20;
    kavio::net::HttpRequest back;
    back.method = "GET";
    back.url = kavio::net::http_request(consent).header("Location");
    back.timeout_seconds = 20;
    kavio::net::http_request(back);
    return std::string();
  };
  const ms::Connected got = ms::connect(cfg, true, calls);
  ASSERT_EQ(got.username, account);
  ms::Cache cache = *ms::deserialise(got.cache);
  cache.expires_at = 1;
  ms::save(cfg, ms::serialise(cache), runner);

  kavio::mcp::native_sources::set_native_command(exe);
  std::string cid, hash;
  {
    kavio::store::Db con = kavio::store::open_db();
    kavio::util::SystemClock clock;
    cid = kavio::mcp::microsoft_actions::enable(con, clock, (home / "config.yaml").string(), account, runner);
    con.commit();
    const auto inventory = ordered_json::parse(*con.scalar_text("SELECT inventory FROM mcp_connections WHERE id = ?", {cid}));
    hash = kavio::mcp::fingerprint(inventory["tools"]["microsoft_send_email"]);
  }
  kavio::mcp::native_sources::set_native_command("");
  EXPECT_EQ(cid, kavio::accounts::microsoft_actions::connection_id("owner@example.org"));
  kavio::testing::peers::write_file(
      home / "call.json",
      ordered_json{{"connection_id", cid},
                   {"tool", "microsoft_send_email"},
                   {"schema_hash", hash},
                   {"arguments", {{"to", {"bob@example.org"}}, {"subject", "Friday"}, {"body", "See you at five"}}}}
          .dump());
  auto r = run({"connections", "propose", (home / "call.json").string(), "--reason", "owner_request"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Persisted action #1; review through the existing action controls.\n");
  const auto refreshes = [&] {
    int n = 0;
    for (const auto& q : identity.requests())
      if (q["path"] == "/common/oauth2/v2.0/token" &&
          q["body"].get<std::string>().find("grant_type=refresh_token") != std::string::npos)
        ++n;
    return n;
  };
  EXPECT_EQ(refreshes(), 0);
  EXPECT_EQ(run({"action", "approve", "1"}).status, 0);
  r = run({"action", "send", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "action #1 executed\n");
  const ordered_json sent = graph.sent();
  ASSERT_EQ(sent.size(), 1u) << sent.dump();
  EXPECT_EQ(sent[0]["body"]["message"]["toRecipients"][0]["emailAddress"]["address"], "bob@example.org");
  EXPECT_EQ(refreshes(), 1);
  EXPECT_TRUE(std::filesystem::exists(home / "microsoft-auth.lock"));
  const auto saved = ms::deserialise(ms::read_cache(cfg, runner));
  ASSERT_TRUE(saved);
  EXPECT_GT(saved->expires_at, 1) << "the refreshed cache was saved";
  EXPECT_EQ(row(1)["status"], "executed");
}

// The calendar write path end to end: a CalDAV create, a rename and a cancel
// through the private action server against radicale.
TEST_F(Core, CalendarWritesLandInRadicale) {
  kavio::testing::peers::Radicale radicale;
  ASSERT_LT(kavio::calendar::testing::make_calendar(radicale, "custody", "Custody"), 300);
  {
    std::ofstream cfg(home / "config.yaml");
    cfg << "timezone: Europe/Berlin\ncalendars:\n  caldav_url: " << radicale.base_url() << "/\n  username: "
        << radicale.login().user << "\n  ca_file: " << radicale.ca_file().string() << "\n";
  }
  home.env().set("QUENDO_CALDAV_PW", radicale.login().password);
  const auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) + std::chrono::days(2);
  const std::string day_text = date::format("%Y-%m-%d", day);
  auto r = run({"action", "draft-calendar", "Dentist", "--start", day_text + "T09:00:00+01:00", "--end",
                day_text + "T10:00:00+01:00"});
  EXPECT_EQ(r.out, "calendar action #1: approved (auto)\n") << r.err;
  r = run({"action", "run-ready"});
  EXPECT_EQ(r.out, "executed 1 approved action(s)\n") << r.err;
  const std::string uid = std::string("kavio-action-1@") + "kavio.invalid";
  EXPECT_EQ(row(1)["status"], "executed") << row(1).dump();
  EXPECT_EQ(row(1)["result"], "caldav_event:" + uid);
  auto held = kavio::calendar::testing::dav(
      radicale, "REPORT", "/" + radicale.login().user + "/custody/",
      R"(<?xml version="1.0" encoding="utf-8"?><c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><c:calendar-data/></d:prop><c:filter><c:comp-filter name="VCALENDAR"/></c:filter></c:calendar-query>)");
  EXPECT_NE(held.body.find("UID:" + uid), std::string::npos) << held.body;
  EXPECT_NE(held.body.find("SUMMARY:Dentist"), std::string::npos);
  const std::string compact = date::format("%Y%m%d", day);
  EXPECT_NE(held.body.find("DTSTART:" + compact + "T080000Z"), std::string::npos);

  kavio::store::Db con = kavio::store::Db::open((home / "quendo.db").string());
  kavio::accounts::grant_if_undecided(con, "calendar");
  con.commit();
  r = run({"sync", "calendar"});
  auto ev = con.query_one("SELECT id FROM events WHERE source = 'calendar' AND instr(payload, ?1) > 0", {uid});
  ASSERT_TRUE(ev.has_value()) << r.out << r.err;
  const std::string ref = "event:" + std::to_string(ev->get_int("id"));
  kavio::util::FixedClock clock(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
  ledger::Proposal p;
  p.action_type = "calendar.update";
  p.params = {{"event_ref", ref}, {"changes", {{"summary", "Dentist (moved)"}}}, {"reason", "moved"}};
  p.proposed_by = "user";
  p.disposition = "auto";
  const auto update = ledger::propose_action(con, clock, p);
  con.close();
  r = run({"action", "run-ready"});
  EXPECT_EQ(r.out, "executed 1 approved action(s)\n") << r.err;
  EXPECT_EQ(row(update)["status"], "executed");
  EXPECT_TRUE(row(update)["result"].is_null() || row(update)["result"] == "");
  held = kavio::calendar::testing::dav(
      radicale, "REPORT", "/" + radicale.login().user + "/custody/",
      R"(<?xml version="1.0" encoding="utf-8"?><c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><c:calendar-data/></d:prop><c:filter><c:comp-filter name="VCALENDAR"/></c:filter></c:calendar-query>)");
  EXPECT_NE(held.body.find("SUMMARY:Dentist (moved)"), std::string::npos) << held.body;

  con = kavio::store::Db::open((home / "quendo.db").string());
  p.action_type = "calendar.cancel";
  p.params = {{"event_ref", ref}, {"summary", "Dentist (moved)"}, {"reason", "not needed"}};
  const auto cancel = ledger::propose_action(con, clock, p);
  con.close();
  r = run({"action", "run-ready"});
  EXPECT_EQ(r.out, "executed 1 approved action(s)\n") << r.err;
  EXPECT_EQ(row(cancel)["status"], "executed");
  held = kavio::calendar::testing::dav(
      radicale, "REPORT", "/" + radicale.login().user + "/custody/",
      R"(<?xml version="1.0" encoding="utf-8"?><c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><c:calendar-data/></d:prop><c:filter><c:comp-filter name="VCALENDAR"/></c:filter></c:calendar-query>)");
  EXPECT_EQ(held.body.find(uid), std::string::npos) << held.body;
}

// A Google create asks for its deterministic id; a 409 for an event an
// earlier attempt made is read back once and counts as done, while a create
// Google refuses fails without a read-back.
TEST_F(Core, GoogleCreatesLandOnTheirDeterministicId) {
  namespace peers = kavio::testing::peers;
  namespace cg = kavio::actions::executors::calendar_google;
  const std::string owner = "owner@example.org";
  peers::TokenKey key(home.dir().path());
  peers::FakeIdentity identity(key);
  peers::FakeGoogle google(key);
  identity.client("google", "desktop-client", "s3cret");
  home.env().set("KAVIO_KEYCHAIN", "file");
  home.env().set("KAVIO_KEYCHAIN_FILE", (home / "kc.json").string());
  const std::string refresh = peers::google_grant(identity, owner, "desktop-client", "s3cret", peers::GOOGLE_CALENDAR_SCOPES);
  ASSERT_FALSE(refresh.empty());
  kavio::accounts::google_auth::store_refresh_token(owner, refresh, kavio::platform::keychain::default_keychain_runner());
  const ordered_json cfg{{"timezone", "UTC"},
                         {"calendars",
                          {{"write_provider", "google"},
                           {"google",
                            {{"api_root", google.api_root()},
                             {"ca_file", google.ca_file()},
                             {"token_endpoint", identity.url("/token")},
                             {"client_id", "desktop-client"},
                             {"client_secret", "s3cret"},
                             {"accounts", {owner}}}}}}};
  {
    std::ofstream file(home / "config.yaml");
    file << kavio::util::readable_json(cfg) << "\n";
  }
  const auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) + std::chrono::days(2);
  const std::string day_text = date::format("%Y-%m-%d", day);
  // An earlier attempt already made action 1's event, its times in UTC.
  const std::string id = "m" + kavio::util::sha256_hex("action-1");
  cg::create_event(cfg, {{"summary", "Dentist"}, {"start", day_text + "T08:00:00Z"}, {"end", day_text + "T09:00:00Z"},
                         {"action_idempotency_key", "action-1"}});
  const std::size_t mark = google.requests().size();
  auto r = run({"action", "draft-calendar", "Dentist", "--start", day_text + "T09:00:00+01:00", "--end",
                day_text + "T10:00:00+01:00"});
  EXPECT_EQ(r.out, "calendar action #1: approved (auto)\n") << r.err;
  r = run({"action", "run-ready"});
  EXPECT_EQ(r.out, "executed 1 approved action(s)\n") << r.err;
  EXPECT_EQ(row(1)["status"], "executed") << row(1).dump();
  EXPECT_EQ(row(1)["result"], "google_event:" + id);
  auto count = [&](const std::string& method, const std::string& suffix) {
    int n = 0;
    const ordered_json all = google.requests();
    for (std::size_t i = mark; i < all.size(); ++i) {
      const ordered_json& q = all[i];
      const std::string path = q["path"].get<std::string>();
      if (q["method"] == method && path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) ++n;
    }
    return n;
  };
  EXPECT_EQ(count("POST", "/calendars/" + owner + "/events") + count("POST", "/calendars/primary/events"), 1);
  EXPECT_EQ(count("GET", "/events/" + id), 1);

  google.fail({{"path", "/calendar/v3/calendars/primary/events"}, {"method", "POST"}, {"status", 400}, {"count", 1}});
  r = run({"action", "draft-calendar", "Physio", "--start", day_text + "T12:00:00+01:00", "--end",
           day_text + "T13:00:00+01:00"});
  EXPECT_EQ(r.out, "calendar action #2: approved (auto)\n") << r.err;
  run({"action", "run-ready"});
  EXPECT_EQ(row(2)["status"], "failed") << row(2).dump();
  EXPECT_EQ(count("GET", "/events/m" + kavio::util::sha256_hex("action-2")), 0);
}

}  // namespace
