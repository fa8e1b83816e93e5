// The native action server of the built program and its client: the
// listing, the receipt check, the failure codes against stand-in servers,
// the child's environment and the inventory refresh.
#include "actions/executors/native_mcp.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "actions/executors/email.hpp"
#include "actions/executors/unsubscribe.hpp"
#include "actions/microsoft_mcp_server.hpp"
#include "mcp/client.hpp"
#include "net/http_client.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/fake_services.hpp"
#include "testing/peers/peer_process.hpp"
#include "testing/peers/smtp_sink.hpp"
#include "util/clock.hpp"
#include "util/process.hpp"
#include "util/strict_json.hpp"
#include "util/testing.hpp"

using nlohmann::ordered_json;
namespace nm = kavio::actions::executors::native_mcp;
namespace ms = kavio::actions::microsoft_mcp_server;
using kavio::testing::peers::PeerDir;
using kavio::testing::peers::write_file;

namespace {

// Builds the path of the core program from KAVIO_BUILD_DIR and returns an empty string when the
// variable is unset. Tests that start the program assert on this first, so a missing build
// directory fails there and not as an odd process error.
std::string core_program() {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  return build ? std::string(build) + "/core/kavio-core" : std::string();
}

// Both lines go in front of further requests. The first is a request with id 1 and gets a reply;
// the second is a notification without an id and gets none. So replies[0] is the initialize
// answer, and the first request added after INIT is answered in replies[1].
const char* INIT =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

// Runs argv to its end with input as the whole of standard input, so the server sees the end of
// input after the last line and has to exit by itself. Each output line goes through the strict
// parser, which leaves no room for log text between the replies.
std::vector<ordered_json> serve(const std::vector<std::string>& argv, const std::string& input, int& status,
                                std::string& err, const std::map<std::string, std::string>& extra_env = {}) {
  kavio::util::ProcessOptions opts;
  auto env = kavio::util::current_environment();
  // Assignment by key lets an entry in extra_env replace an inherited variable of the same name,
  // so a QUENDO_CONFIG in the developer's shell does not win over the test's own.
  for (const auto& [k, v] : extra_env) env[k] = v;
  opts.env = env;
  opts.stdin_mode = kavio::util::StdinMode::Text;
  opts.stdin_text = input;
  opts.timeout = std::chrono::seconds(60);
  auto r = kavio::util::run_process(argv, opts);
  // Both out parameters are set before the output is parsed, so they hold this run's values even
  // if a line fails to parse.
  status = r.exit_code;
  err = r.error_output;
  std::istringstream lines(r.output);
  std::vector<ordered_json> replies;
  for (std::string line; std::getline(lines, line);) replies.push_back(kavio::util::parse_strict_json(line));
  return replies;
}

// Turns the outcome of f into one comparable string: the code of a ConnectionFailure, an empty
// string when f returns normally, or "other: " and the text for a different exception. The prefix
// keeps a wrong type from passing: a plain exception saying connection_failed becomes "other:
// connection_failed" and does not match the code.
std::string code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const kavio::mcp::ConnectionFailure& e) {
    return e.code();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "";
}

// Three lines go in, the two of INIT and the listing request, and two replies must come out.
// Standard error has to stay empty as well.
TEST(NativeActionServer, ListsTheTenToolsInOrderAndExitsAtTheEndOfInput) {
  ASSERT_FALSE(core_program().empty());
  int status = -1;
  std::string err;
  auto replies = serve({core_program(), "mcp-action-serve"},
                       std::string(INIT) + R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" + "\n", status, err);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "");
  ASSERT_EQ(replies.size(), 2u) << "standard output holds protocol lines only";
  EXPECT_EQ(replies[0]["result"]["serverInfo"]["name"], "kavio_native_actions");
  const ordered_json& tools = replies[1]["result"]["tools"];
  // Name and title in listing order. The loop below also compares each name with the client's own
  // TOOLS() at the same index, so adding, removing or moving a tool has to be done in the server,
  // in the client and here.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"smtp_send", "Send approved email"},
      {"unsubscribe_one_click", "Complete one-click unsubscribe"},
      {"caldav_create", "Create approved CalDAV event"},
      {"caldav_update", "Update approved CalDAV event"},
      {"caldav_cancel", "Cancel approved CalDAV event"},
      {"google_create", "Create approved Google Calendar event"},
      {"google_update", "Update approved Google Calendar event"},
      {"google_cancel", "Cancel approved Google Calendar event"},
      {"whatsapp_send", "Send approved WhatsApp reply"},
      {"whatsapp_status", "Check WhatsApp sender status"},
  };
  // This must stop the test on a mismatch, since the loop indexes a const array, where nlohmann
  // does not check the bounds.
  ASSERT_EQ(tools.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(tools[i]["name"], expected[i].first);
    EXPECT_EQ(tools[i]["title"], expected[i].second);
    EXPECT_EQ(tools[i]["name"], nm::TOOLS()[i]);
    EXPECT_TRUE(tools[i]["description"].is_string());
  }
}

TEST(NativeActionServer, ACallBeforeTheHandshakeIsRefusedAndSendsNothing) {
  ASSERT_FALSE(core_program().empty());
  kavio::testing::peers::SmtpSink sink;
  PeerDir dir;
  // The config points the mail settings at the sink's port and CA file, and names the variable
  // that holds the password. The call below could therefore really send, which makes the empty
  // sink after the refusal meaningful.
  const std::string cfg = (dir.path() / "config.yaml").string();
  write_file(cfg, "actions:\n  smtp:\n    host: 127.0.0.1\n    port: " + std::to_string(sink.port()) +
                      "\n    username: sink-user\n    password_env: KAVIO_TEST_SMTP_PW\n"
                      "    from_addr: owner@example.org\n    ca_file: " + sink.ca_file().string() + "\n");
  const std::string call =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"smtp_send","arguments":)"
      R"({"to":["bob@example.org"],"subject":"Early","body":"b","action_id":3}}})";
  int status = -1;
  std::string err;
  const std::map<std::string, std::string> env{{"QUENDO_CONFIG", cfg}, {"KAVIO_TEST_SMTP_PW", "sink-password"}};
  auto replies = serve({core_program(), "mcp-action-serve"}, call + "\n", status, err, env);
  // The refusal is a protocol reply and not a crash: the server answers, reads on to the end of
  // input and exits with 0.
  EXPECT_EQ(status, 0);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["id"], 7);
  EXPECT_EQ(replies[0]["error"]["code"], -32002);
  EXPECT_EQ(replies[0]["error"]["message"], "server not initialized");
  // The error reply alone would not show that nothing was sent, so the sink itself is checked.
  EXPECT_TRUE(sink.messages().empty());
  // The same call after the handshake is the one that sends.
  replies = serve({core_program(), "mcp-action-serve"}, std::string(INIT) + call + "\n", status, err, env);
  ASSERT_EQ(replies.size(), 2u) << err;
  EXPECT_EQ(replies[1]["result"]["structuredContent"]["accepted"], true) << replies[1].dump();
  // The receipt carries the server's own final line.
  EXPECT_EQ(replies[1]["result"]["structuredContent"]["server_reply"], "250 2.0.0 OK queued as 1") << replies[1].dump();
  // The sink has counted across both runs, so a single message means the early call added none and
  // the later call sent just once.
  EXPECT_EQ(sink.messages().size(), 1u);
  // The sources server keeps the same handshake.
  replies = serve({core_program(), "mcp-serve"},
                  R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n", status, err, env);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["error"]["code"], -32002);
}

// Drives _valid_receipt with a tool, the arguments of the call and the value the server returned.
// A receipt has to be tied to its own call, so an answer for action 13 does not count for a call
// with action_id 12.
TEST(NativeActionClient, ReceiptCheck) {
  const ordered_json wa_args{{"account_id", "a@s"}, {"recipient_jid", "r@s"}, {"body", "hi"},
                             {"request_id", "3EB0AAAAAAAAAAAAAAAAAA"}, {"action_id", 7}};
  // A complete WhatsApp receipt, repeating the identifying fields of wa_args. The two bad WhatsApp
  // rows below alter one field of it each, so a refusal can only come from that field.
  const ordered_json wa_ok{{"accepted", true},         {"action_id", 7},
                           {"request_id", "3EB0AAAAAAAAAAAAAAAAAA"}, {"account_id", "a@s"},
                           {"recipient_jid", "r@s"},    {"provider_message_id", "X"},
                           {"provider_timestamp", 17}};
  // v is taken by value, so wa_ok stays intact for the next row.
  auto changed = [](ordered_json v, const char* key, ordered_json value) {
    v[key] = std::move(value);
    return v;
  };
  // The rules differ by tool. Types count: "12" is not 12 and "true" is not true. A Google create
  // needs an event id, while a cancel passes with an empty event. A status of ready must name the
  // account that was asked for, but unpaired passes even with another account, and a state such as
  // asleep is refused. A tool name outside the list has no valid receipt, however good the value
  // looks.
  struct Case {
    const char* name;
    std::string tool;
    ordered_json args, value;
    bool receipt;
  } cases[] = {
      {"mail", "smtp_send", {{"action_id", 12}}, {{"accepted", true}, {"action_id", 12}}, true},
      {"id as text", "smtp_send", {{"action_id", 12}}, {{"accepted", true}, {"action_id", "12"}}, false},
      {"accepted as text", "smtp_send", {{"action_id", 12}}, {{"accepted", "true"}, {"action_id", 12}}, false},
      {"other action", "smtp_send", {{"action_id", 12}}, {{"accepted", true}, {"action_id", 13}}, false},
      {"not an object", "smtp_send", {{"action_id", 12}}, ordered_json::array(), false},
      {"one-click", "unsubscribe_one_click", {{"action_id", 3}}, {{"result", "one-click POST accepted (200 OK)"}, {"action_id", 3}}, true},
      {"one-click without result", "unsubscribe_one_click", {{"action_id", 3}}, {{"result", ""}, {"action_id", 3}}, false},
      {"google create", "google_create", {{"action_id", 3}}, {{"event", {{"id", "e1"}}}, {"action_id", 3}}, true},
      {"google create without id", "google_create", {{"action_id", 3}}, {{"event", ordered_json::object()}, {"action_id", 3}}, false},
      {"google cancel", "google_cancel", {{"action_id", 3}}, {{"event", ordered_json::object()}, {"action_id", 3}}, true},
      {"whatsapp", "whatsapp_send", wa_args, wa_ok, true},
      {"whatsapp other request", "whatsapp_send", wa_args, changed(wa_ok, "request_id", "3EB0BBBBBBBBBBBBBBBBBB"), false},
      {"whatsapp without message id", "whatsapp_send", wa_args, changed(wa_ok, "provider_message_id", ""), false},
      {"status ready", "whatsapp_status", {{"account_id", "a@s"}}, {{"state", "ready"}, {"account_id", "a@s"}}, true},
      {"status ready elsewhere", "whatsapp_status", {{"account_id", "a@s"}}, {{"state", "ready"}, {"account_id", "b@s"}}, false},
      {"status unpaired", "whatsapp_status", {{"account_id", "a@s"}}, {{"state", "unpaired"}, {"account_id", "b@s"}}, true},
      {"status unknown", "whatsapp_status", {{"account_id", "a@s"}}, {{"state", "asleep"}}, false},
      {"unknown tool", "email_send", {{"action_id", 1}}, {{"accepted", true}, {"action_id", 1}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(nm::_valid_receipt(c.tool, c.args, c.value), c.receipt) << c.name;
}

// A stand-in server: a script that runs the shared fake MCP server with a
// tool script, whatever arguments the client passes.
struct StandIn {
  PeerDir dir{"kavio-native-client-"};
  // Writes the script and a small launcher, then makes the launcher the client's server command.
  // It may be called again within a test: the files are overwritten and later calls meet the new
  // script.
  void install(const ordered_json& script, int timeout_seconds = nm::TIMEOUT_SECONDS) {
    write_file(dir / "script.json", script.dump());
    // The launcher does not pass its own arguments on, so the mcp-action-serve argument is
    // dropped. exec replaces the shell, so the process the client started becomes the fake server
    // itself. The single quotes keep paths with spaces whole, but a path containing a single quote
    // would end them early.
    write_file(dir / "serve", "#!/bin/sh\nexec '" + std::string(KAVIO_PEER_FAKE_MCP) + "' --script '" +
                                  (dir / "script.json").string() + "' --log '" + (dir / "log").string() + "'\n",
               true);
    nm::set_server_command((dir / "serve").string(), timeout_seconds);
  }
  // The command override lives outside this object, so it has to be cleared or the next test would
  // still use this launcher. The destructor body runs before the member dir is destroyed, so the
  // override is gone before the directory object is.
  ~StandIn() { nm::set_server_command(""); }
  // Counts the log lines that hold the quoted method name, so a tools/list request does not count.
  // If there is no log, the stream fails to open and the result is 0.
  int calls() const {
    std::ifstream in(dir / "log");
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find("\"tools/call\"") != std::string::npos) ++n;
    return n;
  }
};

// The least a listing entry needs here: a name and a schema that accepts an object.
ordered_json tool_def(const std::string& name) {
  return {{"name", name}, {"inputSchema", {{"type", "object"}}}};
}

TEST(NativeActionClient, FailureCodesAndTheLastCall) {
  StandIn s;
  const ordered_json cfg = ordered_json::object();
  EXPECT_EQ(code_of([&] { nm::call(cfg, "email_send", ordered_json::object()); }), "action_tool_not_authorised");

  // The listing leaves out whatsapp_send on purpose, and the two scripted answers are fixed: a
  // receipt for action 12 and a ready state for account b@s. The failures below come from asking
  // for something these answers do not match.
  s.install({{"tools", ordered_json::array({tool_def("smtp_send"), tool_def("whatsapp_status")})},
             {"calls",
              {{"smtp_send", ordered_json::array({{{"result", {{"structuredContent", {{"accepted", true}, {"action_id", 12}}},
                                                               {"content", ordered_json::array()}}}}})},
               {"whatsapp_status",
                ordered_json::array({{{"result", {{"structuredContent", {{"state", "ready"}, {"account_id", "b@s"}}},
                                                  {"content", ordered_json::array()}}}}})}}}});
  EXPECT_EQ(nm::call(cfg, "smtp_send", {{"action_id", 12}}), (ordered_json{{"accepted", true}, {"action_id", 12}}));
  // The receipt and the inventory stay readable after the call returns; the failed call further
  // down must clear the receipt again.
  EXPECT_EQ(nm::last_result(), (ordered_json{{"accepted", true}, {"action_id", 12}}));
  EXPECT_TRUE(nm::last_inventory()["tools"].contains("whatsapp_status"));
  EXPECT_EQ(code_of([&] { nm::call(cfg, "whatsapp_send", {{"action_id", 12}}); }), "action_tool_unavailable");
  EXPECT_EQ(nm::last_result(), ordered_json::object()) << "a failed call leaves no last result";
  EXPECT_EQ(code_of([&] { nm::call(cfg, "smtp_send", {{"action_id", 13}}); }), "action_failed_or_uncertain")
      << "a receipt for another action";
  EXPECT_EQ(code_of([&] { nm::call(cfg, "whatsapp_status", {{"account_id", "a@s"}}); }), "action_failed_or_uncertain");
  // smtp_send reached the server twice, for actions 12 and 13, and whatsapp_status once, which
  // makes 3. email_send and whatsapp_send were refused without a tools/call.
  EXPECT_EQ(s.calls(), 3);

  s.install({{"tools", ordered_json::array({tool_def("smtp_send")})},
             {"calls", {{"smtp_send", ordered_json::array({{{"error", {{"code", -32000}, {"message", "boom"}}}}})}}}});
  // The server's error arrives after the call went out, so the client cannot rule out an effect
  // and reports an uncertain outcome. The next two cases fail before a tool call, in the listing
  // and at the start of the program, and there connection_failed is the right code.
  EXPECT_EQ(code_of([&] { nm::call(cfg, "smtp_send", {{"action_id", 12}}); }), "action_failed_or_uncertain");
  s.install({{"methods", {{"tools/list", ordered_json::array({{{"error", {{"code", -32000}, {"message", "no"}}}}})}}}});
  EXPECT_EQ(code_of([&] { nm::call(cfg, "smtp_send", {{"action_id", 12}}); }), "connection_failed");
  nm::set_server_command("/nonexistent/kavio-core");
  EXPECT_EQ(code_of([&] { nm::call(cfg, "smtp_send", {{"action_id", 12}}); }), "connection_failed");
}

// The limit is the manifest's (35 s in production, TheChildsEnvironment);
// a short one proves the same kill without waiting it out.
TEST(NativeActionClient, AStalledServerIsKilledAtItsLimit) {
  constexpr int LIMIT = 5;
  StandIn s;
  s.install({{"tools", ordered_json::array({tool_def("smtp_send")})},
             {"calls", {{"smtp_send", ordered_json::array({{{"hang", true}}})}}}},
            LIMIT);
  // The override's limit shows up in the manifest, so the number under test is the one the client
  // works with.
  EXPECT_EQ(nm::manifest(ordered_json::object())["timeout_seconds"], LIMIT);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of([&] { nm::call(ordered_json::object(), "smtp_send", {{"action_id", 12}}); }),
            "action_failed_or_uncertain");
  const auto took = std::chrono::steady_clock::now() - start;
  // With LIMIT at 5 the call has to take at least 4 seconds and less than 20. The lower bound
  // shows that the client waited and did not fail for another reason; the upper one leaves room
  // for a slow machine.
  EXPECT_GE(took, std::chrono::seconds(LIMIT - 1));
  EXPECT_LT(took, std::chrono::seconds(LIMIT + 15));
  // The child's whole group was killed and reaped: no process runs the script any more.
  auto running = [&] {
    // Looks for the script's path in the command line of every process. Entries of /proc that are
    // not processes have no cmdline file and give an empty string, which does not match. The
    // arguments are separated by zero bytes, but the path lies within one argument, so a plain
    // search finds it.
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::ifstream in(e.path() / "cmdline");
      std::string cmd((std::istreambuf_iterator<char>(in)), {});
      if (cmd.find((s.dir / "script.json").string()) != std::string::npos) return true;
    }
    return false;
  };
  // Polls because a killed process can remain visible in /proc for a moment.
  EXPECT_TRUE(kavio::testing::peers::wait_until([&] { return !running(); }, std::chrono::seconds(60)));
}

TEST(NativeActionClient, TheChildsEnvironment) {
  // std::nullopt removes a variable for the length of the scope. The mix is deliberate: a password
  // that is set, one that is absent, a key that must not be passed on, and test variables that may
  // be.
  kavio::util::testing::ScopedEnv env({{"QUENDO_SMTP_PW", std::nullopt},
                                 {"QUENDO_CALDAV_PW", "cal-secret"},
                                 {"QUENDO_CONFIG", "/tmp/kavio-cfg/config.yaml"},
                                 {"OPENAI_API_KEY", "sk-not-for-children"},
                                 {"TOBRIN_TEST_SERVER_URL", "ws://127.0.0.1:9/ws/chat"},
                                 {"TOBRIN_TEST_ROOT_KEY", std::string(64, 'a')},
                                 {"TOBRIN_TEST_MEDIA_CA", std::nullopt},
                                 {"KAVIO_STORE_TALLY", "/tmp/kavio-tally.txt"}});
  nm::set_server_command("/usr/bin/true");
  ordered_json m = nm::manifest(ordered_json::object());
  nm::set_server_command("");
  EXPECT_EQ(m["args"], ordered_json::array({"mcp-action-serve"}));
  EXPECT_EQ(m["timeout_seconds"], 35);
  // Sets a limit of 5 and clears the override straight away. The manifest must then show 35 again,
  // so clearing resets the limit together with the command.
  nm::set_server_command("/usr/bin/true", 5);
  nm::set_server_command("");
  EXPECT_EQ(nm::manifest(ordered_json::object())["timeout_seconds"], 35) << "a cleared override leaves no limit";
  EXPECT_EQ(m["env"]["QUENDO_CONFIG"], "/tmp/kavio-cfg/config.yaml");
  EXPECT_EQ(m["env"]["QUENDO_CALDAV_PW"], "cal-secret");
  // A password that is not set is left out altogether and not passed as an empty value.
  EXPECT_FALSE(m["env"].contains("QUENDO_SMTP_PW"));
  EXPECT_EQ(m["env"]["TOBRIN_TEST_SERVER_URL"], "ws://127.0.0.1:9/ws/chat");
  EXPECT_EQ(m["env"]["TOBRIN_TEST_ROOT_KEY"], std::string(64, 'a'));
  EXPECT_EQ(m["env"]["KAVIO_STORE_TALLY"], "/tmp/kavio-tally.txt");
  // Walks everything the child would receive and compares it with a closed list, so a variable
  // that starts to leak, OPENAI_API_KEY for one, fails here without a check of its own. A variable
  // newly passed to the child has to be added to this list.
  for (const auto& [k, v] : m["env"].items())
    EXPECT_TRUE(k == "HOME" || k == "PATH" || k == "LANG" || k == "QUENDO_CONFIG" || k == "QUENDO_CALDAV_PW" ||
                k == "XDG_DATA_HOME" || k == "KAVIO_KEYCHAIN" || k == "KAVIO_KEYCHAIN_FILE" ||
                k == "DBUS_SESSION_BUS_ADDRESS" || k == "XDG_RUNTIME_DIR" || k == "TOBRIN_TEST_SERVER_URL" ||
                k == "TOBRIN_TEST_ROOT_KEY" || k == "KAVIO_STORE_TALLY")
        << k;
  {
    // An override naming an outside host never reaches the server.
    kavio::util::testing::ScopedEnv outside({{"TOBRIN_TEST_SERVER_URL", "wss://example.org/ws/chat"}});
    nm::set_server_command("/usr/bin/true");
    const ordered_json o = nm::manifest(ordered_json::object());
    nm::set_server_command("");
    EXPECT_FALSE(o["env"].contains("TOBRIN_TEST_SERVER_URL"));
    // The key is still set by the outer scope, yet it is dropped too: it travels only together
    // with an accepted server address.
    EXPECT_FALSE(o["env"].contains("TOBRIN_TEST_ROOT_KEY"));
  }

  // MY_SMTP_SECRET is not on the fixed list. It reaches the child because password_env in the
  // config names it.
  kavio::util::testing::ScopedEnv named({{"MY_SMTP_SECRET", "s1"}});
  m = nm::manifest(ordered_json{{"actions", {{"smtp", {{"password_env", "MY_SMTP_SECRET"}}}}}});
  EXPECT_EQ(m["env"]["MY_SMTP_SECRET"], "s1");
}

TEST(NativeActionClient, InventoryRefreshAndItsBackOff) {
  ASSERT_FALSE(core_program().empty());
  kavio::util::testing::TempDir dir;
  kavio::store::Db con = kavio::store::Db::open(kavio::store::testing::fresh_db_copy(dir.path()));
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-03-10T12:00:00Z")};
  const ordered_json cfg = ordered_json::object();

  nm::set_server_command("/nonexistent/kavio-core");
  std::vector<std::string> retries;
  // Each round fails once, reads the stored retry time, tries again at the same instant and then
  // moves the clock exactly onto that time. From 12:00:00 the first wait is 15 seconds, to
  // 12:00:15; the second is 30, to 12:00:45. Continued doubling would make the eighth wait 1920
  // seconds, but it is held at 900.
  for (int i = 0; i < 8; ++i) {
    EXPECT_FALSE(nm::refresh_inventory(con, cfg, clock));
    retries.push_back(*con.scalar_text("SELECT retry_at FROM mcp_connections WHERE id = 'native-actions'"));
    EXPECT_FALSE(nm::refresh_inventory(con, cfg, clock)) << "waits for its retry time";
    const auto wait = *kavio::util::parse_iso_utc(retries.back()) - clock.now();
    clock.advance({.seconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(wait).count())});
  }
  EXPECT_EQ(retries[0], "2026-03-10T12:00:15Z");
  EXPECT_EQ(retries[1], "2026-03-10T12:00:45Z");
  EXPECT_EQ(*kavio::util::parse_iso_utc(retries[7]) - *kavio::util::parse_iso_utc(retries[6]), std::chrono::seconds(900));
  auto row = con.query_one("SELECT state, failures, last_error, inventory FROM mcp_connections WHERE id = 'native-actions'");
  EXPECT_EQ(row->get_text("state"), "degraded");
  // refresh_inventory ran sixteen times, yet only 8 failures are stored: an attempt made before
  // its retry time does not count.
  EXPECT_EQ(row->get_int("failures"), 8);
  EXPECT_EQ(row->get_text("last_error"), "discovery_failed");
  EXPECT_EQ(row->get_text("inventory"), "{}");

  nm::set_server_command(core_program());
  // The loop left the clock exactly on the last retry time, so this attempt is due at once. A
  // success must set the failures back to 0 and empty both the last error and the retry time.
  EXPECT_TRUE(nm::refresh_inventory(con, cfg, clock));
  nm::set_server_command("");
  row = con.query_one("SELECT state, failures, last_error, retry_at, inventory FROM mcp_connections WHERE id = 'native-actions'");
  EXPECT_EQ(row->get_text("state"), "connected");
  EXPECT_EQ(row->get_int("failures"), 0);
  EXPECT_FALSE(row->opt_text("last_error"));
  EXPECT_FALSE(row->opt_text("retry_at"));
  const auto inventory = ordered_json::parse(row->get_text("inventory"));
  EXPECT_EQ(inventory["tools"].size(), 10u);
  // All ten tools are listed even with an empty config, but only the one-click unsubscribe counts
  // as configured.
  EXPECT_EQ(inventory["configured_tools"], ordered_json::array({"unsubscribe_one_click"}));
  // One second short of the 300 for which an inventory stays fresh.
  clock.advance({.seconds = 299});
  EXPECT_FALSE(nm::refresh_inventory(con, cfg, clock)) << "fresh for 300 seconds";
}

TEST(MicrosoftActions, InputsAccountAndAnswer) {
  PeerDir dir{"kavio-ms-actions-"};
  kavio::testing::peers::TokenKey key(dir.path());
  kavio::testing::peers::FakeGraph graph(key);
  const std::string cfg_path = (dir / "config.yaml").string();
  // The two account entries differ in letter case on purpose, and the successful send further down
  // uses a third spelling.
  write_file(cfg_path, "microsoft:\n  account: Owner@Example.com\n  actions_account: owner@example.com\n"
                       "  graph_url: " + graph.base_url() + "\n");
  int tokens = 0, posts = 0;
  // Stands in for the token source and the HTTP step of send_email. Both count their uses, so the
  // test can tell whether a refusal came before or after them.
  ms::Calls calls;
  calls.token = [&](const ordered_json&, const std::string& account) {
    ++tokens;
    return key.mint(account, {"Mail.Send"});
  };
  calls.http = [&](const kavio::net::HttpRequest& r) {
    ++posts;
    // The request is const, so a copy takes the fake server's CA file. Apart from that it goes
    // through the real HTTP client unchanged.
    auto copy = r;
    copy.ca_file = graph.ca_file();
    return kavio::net::http_request(copy);
  };
  // Returns the text of the refusal, or an empty string if the mail was accepted, so a case that
  // unexpectedly succeeds does not match its expected text.
  auto refusal = [&](const ordered_json& args, const std::string& account = "owner@example.com") {
    try {
      ms::send_email(cfg_path, account, args, calls);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  ordered_json fifty_one = ordered_json::array();
  for (int i = 0; i < 51; ++i) fifty_one.push_back("r" + std::to_string(i) + "@example.org");
  // Sits exactly on the limits, with 998 characters of subject and 100000 of body, and is sent
  // successfully below. The table tries 999 and 100001, so both sides of each limit are covered.
  const ordered_json ok{{"to", {"bob@example.org"}}, {"subject", std::string(998, 's')}, {"body", std::string(100000, 'b')}};
  auto with = [&](const char* key, ordered_json value) {
    ordered_json a = ok;
    a[key] = std::move(value);
    return a;
  };
  // Each row changes one field of the good message. The long address is 309 letters plus the 12
  // characters of @example.org, which makes 321.
  struct Case {
    const char* name;
    ordered_json args;
    std::string text;
  } cases[] = {
      {"51 recipients", with("to", fifty_one), "Choose between one and fifty recipients"},
      {"none", with("to", ordered_json::array()), "Choose between one and fifty recipients"},
      {"display name", with("to", {"Bob <bob@example.org>"}), "Use plain email addresses"},
      {"321 characters", with("to", {std::string(309, 'a') + "@example.org"}), "Use plain email addresses"},
      {"subject with LF", with("subject", "a\nb"), "Use a subject on one line"},
      {"long subject", with("subject", std::string(999, 's')), "Use a subject on one line"},
      {"long body", with("body", std::string(100001, 'b')), "Use a nonempty email body of at most 100000 characters"},
      {"empty body", with("body", ""), "Use a nonempty email body of at most 100000 characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.args), c.text) << c.name;
  EXPECT_EQ(refusal(ok, "someone@example.com"), "Microsoft account or action consent changed; reconnect actions");
  // The token count matters as well as the posts: neither the bad inputs nor the wrong account may
  // get as far as asking for a token.
  EXPECT_EQ(tokens, 0);
  EXPECT_EQ(posts, 0) << "no request before the checks pass";

  // The account matches regardless of letter case. delivered is null because an accepted request
  // says nothing about delivery.
  EXPECT_EQ(ms::send_email(cfg_path, "OWNER@example.com", ok, calls),
            (ordered_json{{"accepted", true}, {"delivered", nullptr}, {"save_to_sent_items_requested", true}}));
  EXPECT_EQ(posts, 1);
  const auto sent = graph.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"]["saveToSentItems"], true);
  EXPECT_EQ(sent[0]["body"]["message"]["toRecipients"][0]["emailAddress"]["address"], "bob@example.org");
  EXPECT_EQ(sent[0]["body"]["message"]["body"]["contentType"], "Text");

  // Graph confirms sendMail with 202, so a 200 is not taken as acceptance. The mail may still have
  // gone out, hence the advice to look in Sent before trying again.
  graph.fail({{"path", "/v1.0/me/sendMail"}, {"method", "POST"}, {"status", 200}, {"body", "{}"}});
  EXPECT_EQ(refusal(ok), "Microsoft did not confirm acceptance; check Sent before retrying");
}

TEST(MicrosoftActions, TheServerRefusesFiftyOneRecipients) {
  ASSERT_FALSE(core_program().empty());
  PeerDir dir{"kavio-ms-serve-"};
  write_file(dir / "config.yaml", "microsoft:\n  account: owner@example.com\n  actions_account: owner@example.com\n"
                                  "  graph_url: https://127.0.0.1:9\n");
  ordered_json to = ordered_json::array();
  for (int i = 0; i < 51; ++i) to.push_back("r" + std::to_string(i) + "@example.org");
  const ordered_json call{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/call"},
                          {"params", {{"name", "microsoft_send_email"}, {"arguments", {{"to", to}, {"subject", "s"}, {"body", "b"}}}}}};
  int status = -1;
  std::string err;
  auto replies = serve({core_program(), "mcp-microsoft-action-serve", "--config", (dir / "config.yaml").string(),
                        "--account", "owner@example.com"},
                       std::string(INIT) + R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" + "\n" + call.dump() + "\n",
                       status, err);
  EXPECT_EQ(status, 0);
  // Four lines go in and three replies come out, since the notification is not answered.
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0]["result"]["serverInfo"]["name"], "kavio_microsoft_actions");
  ASSERT_EQ(replies[1]["result"]["tools"].size(), 1u);
  EXPECT_EQ(replies[1]["result"]["tools"][0], ms::tool_definition());
  // A refused input is reported as a tool result with isError set, and not as a protocol error
  // like the one for a call before the handshake.
  EXPECT_EQ(replies[2]["result"]["isError"], true);
  EXPECT_EQ(replies[2]["result"]["content"][0]["text"], "Choose between one and fifty recipients");

  // Leaving out --account ends the program with status 2, which sets a wrong command line apart
  // from a normal end of input.
  replies = serve({core_program(), "mcp-microsoft-action-serve", "--config", (dir / "config.yaml").string()}, "", status,
                  err);
  EXPECT_EQ(status, 2);
}

}  // namespace

namespace executors_cases {

namespace email = kavio::actions::executors::email;
namespace unsubscribe = kavio::actions::executors::unsubscribe;

TEST(MessageExecutors, RefusalsBeforeTheServerStarts) {
  StandIn s;
  s.install({{"tools", ordered_json::array({tool_def("smtp_send")})}});
  kavio::util::testing::ScopedEnv env({{"QUENDO_SMTP_PW", std::nullopt}});
  // Three configs for the availability rules. A user name needs its password, which the second
  // check supplies through an explicit environment map. A host alone has no sender address. A host
  // with from_addr is enough without a login.
  const ordered_json with_user{{"actions", {{"smtp", {{"host", "smtp.example.org"}, {"username", "me"}}}}}};
  const ordered_json no_sender{{"actions", {{"smtp", {{"host", "smtp.example.org"}}}}}};
  const ordered_json sender_only{{"actions", {{"smtp", {{"host", "smtp.example.org"}, {"from_addr", "me@example.org"}}}}}};
  EXPECT_FALSE(email::available(kavio::actions::read_smtp_settings(with_user)));
  EXPECT_TRUE(email::available(kavio::actions::read_smtp_settings(with_user), std::map<std::string, std::string>{{"QUENDO_SMTP_PW", "pw"}}));
  EXPECT_FALSE(email::available(kavio::actions::read_smtp_settings(no_sender)));
  EXPECT_TRUE(email::available(kavio::actions::read_smtp_settings(sender_only)));
  EXPECT_FALSE(email::available(kavio::actions::read_smtp_settings(ordered_json::object()))) << "no host and no fallback account";

  const ordered_json mail{{"to", "bob@example.org"}, {"subject", "Friday"}, {"body", "b"}};
  auto failure = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(failure([&] { email::send_email(with_user, mail, {}, 5); }), "Email sending is not configured");
  // This config is available, so what stops the mail is the missing action id, which a receipt has
  // to carry back.
  EXPECT_EQ(failure([&] { email::send_email(sender_only, mail, {}, std::nullopt); }),
            "persisted email action id is required");
  // The line break would start a header of its own and add a hidden recipient, so the subject is
  // refused before it reaches a message.
  ordered_json crlf = mail;
  crlf["subject"] = "Re: x\r\nBcc: eve@example.org";
  EXPECT_EQ(failure([&] { email::send_email(sender_only, crlf, {}, 5); }), "email.send has an unsafe header value");
  // The scheme is right here but the address is loopback; the next case has a public-looking name
  // but plain http. Each reaches a different check.
  EXPECT_EQ(failure([&] {
              unsubscribe::post_one_click(sender_only, {{"endpoint", "https://127.0.0.1/u"}}, {}, 5);
            }),
            "unsubscribe endpoint is not a public https address");
  EXPECT_EQ(failure([&] { unsubscribe::post_one_click(sender_only, {{"endpoint", "http://lists.example.com/u"}}, {}, 5); }),
            "one-click unsubscribe requires an https:// endpoint");
  // Looks for the file itself, because calls() gives 0 both without a log and for a log that holds
  // no tool call.
  EXPECT_FALSE(std::filesystem::exists(s.dir / "log")) << "no server was started";
}

TEST(MessageExecutors, StatusWithoutASenderSessionIsUnpaired) {
  ASSERT_FALSE(core_program().empty());
  PeerDir dir{"kavio-native-status-"};
  // The sender is enabled for the same account that the call asks about, so neither a disabled
  // sender nor a different account explains the answer.
  write_file(dir / "config.yaml", "actions:\n  whatsapp_sender:\n    enabled: true\n    account_id: \"1555@x\"\n");
  const ordered_json call{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                          {"params", {{"name", "whatsapp_status"}, {"arguments", {{"account_id", "1555@x"}}}}}};
  int status = -1;
  std::string err;
  auto replies = serve({core_program(), "mcp-action-serve"}, std::string(INIT) + call.dump() + "\n", status, err,
                       {{"QUENDO_CONFIG", (dir / "config.yaml").string()}, {"QUENDO_DB", ""}});
  EXPECT_EQ(status, 0);
  ASSERT_EQ(replies.size(), 2u);
  // Compares the whole object: an unpaired status names no account. The client's receipt check
  // asks for a matching account only when the state is ready, so it can accept this answer.
  EXPECT_EQ(replies[1]["result"]["structuredContent"], (ordered_json{{"state", "unpaired"}}));
}

}  // namespace executors_cases
