/*
 * Exercises the connection registry at three levels: manifest validation on plain JSON, registry
 * calls on a test database, and the core command run as a child process against stub servers.
 * Registry adds a stub manifest to the spool fixture, and Capabilities builds on it with an
 * inventory holding approved and unapproved tools. State passes through the mcp_connections and
 * source_permissions rows, which tests read back with SQL even when a child process wrote them.
 * Calls follow a fixed order: register, store or discover an inventory, then approve, because an
 * approval binds a tool's stored definition.
 */
#include "mcp/connections.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "connectors/messages/testing/spool_testing.hpp"
#include "mcp/capabilities.hpp"
#include "mcp/invoke.hpp"
#include "keychain/keychain.hpp"
#include "store/db.hpp"
#include "testing/peers/fake_services.hpp"
#include "testing/peers/peer_process.hpp"
#include "util/json_text.hpp"
#include "util/process.hpp"
#include "util/strict_json.hpp"
#include "util/testing.hpp"

namespace kavio::mcp::connections {
namespace {

// Turns the outcome into a string so cases fit a table: the message when refused, empty when
// accepted. Another exception type is not caught and fails the test.
std::string refusal(const Json& manifest) {
  try {
    validate(manifest);
  } catch (const InvalidRequest& e) {
    return e.what();
  }
  return "";
}

// Merges top-level keys only: a nested object in extra replaces the old one whole. Changing one
// OAuth field therefore takes an inner call, with(oauth, ...), whose result goes under "oauth".
// base is a copy, so the shared constants stay intact.
Json with(Json base, const Json& extra) {
  for (const auto& [k, v] : extra.items()) base[k] = v;
  return base;
}

// Rows with an empty expected text are manifests that must validate. They keep the refusals honest
// by showing that the base manifests are accepted before a field is changed.
TEST(ConnectionManifest, Refusals) {
  const Json stdio = {{"transport", "stdio"}, {"location", "local"}, {"command", "/usr/bin/server"}};
  // The URL's host also appears in upstream_hosts and the location is provider. Breaking either
  // pairing gives the same refusal about the original provider.
  const Json http = {{"transport", "http"}, {"location", "provider"}, {"url", "https://mcp.example.com/mcp"},
                     {"upstream_hosts", {"mcp.example.com"}}};
  const Json oauth = {{"scope", "read"}, {"account", "me"}, {"client_id", "c"}, {"redirect_uri", "http://127.0.0.1:8765/cb"}};
  // Has the length of a fingerprint but belongs to no real tool. validate sees no inventory, so it
  // can check a binding's form but not whether it matches; "abc" fails on form.
  const std::string fp(64, 'a');
  // Limits are tested from just outside: timeouts of 0 and 121 miss the range 1 to 120 by one. One
  // bad variable spoils a whole env, so API_KEY is refused even beside an acceptable HOME.
  const std::pair<Json, std::string> cases[] = {
      {stdio, ""},
      {http, ""},
      {Json::array(), "Unsupported connection fields"},
      {with(stdio, {{"extra", 1}}), "Unsupported connection fields"},
      {with(stdio, {{"transport", "ws"}}), "Choose stdio or http"},
      {with(stdio, {{"location", "cloud"}}), "Private sources require a local server or their original provider"},
      {with(stdio, {{"location", "provider"}}), "A local executable is required"},
      {with(stdio, {{"command", "npx"}}), "Use an installed absolute executable path; no automatic package downloads"},
      {with(stdio, {{"args", {1}}}), "Arguments must be a list of strings"},
      {with(http, {{"url", "http://mcp.example.com/"}}), "Use an HTTPS MCP URL without embedded credentials"},
      {with(http, {{"url", "https://u:p@mcp.example.com/"}}), "Use an HTTPS MCP URL without embedded credentials"},
      {with(http, {{"url", "https://mcp.example.com/?k=1"}}), "Use an HTTPS MCP URL without embedded credentials"},
      {with(http, {{"upstream_hosts", {"other.example.com"}}}),
       "Remote private data must stay with its reviewed original provider"},
      {with(http, {{"location", "local"}}), "Remote private data must stay with its reviewed original provider"},
      {with(http, {{"oauth", oauth}}), ""},
      {with(stdio, {{"oauth", oauth}}), "OAuth needs a fixed public client and a Keychain account"},
      {with(http, {{"oauth", with(oauth, {{"dcr", "yes"}})}}), "OAuth dcr must be true or false"},
      {with(http, {{"oauth", with(oauth, {{"client_id", ""}})}}), "OAuth fields must be non-empty strings"},
      {with(http, {{"oauth", with(oauth, {{"client_id", ""}, {"dcr", true}})}}), ""},
      {with(http, {{"oauth", with(oauth, {{"redirect_uri", "http://localhost:8765/cb"}})}}),
       "OAuth callback must use an explicit loopback port"},
      {with(http, {{"oauth", with(oauth, {{"redirect_uri", "http://127.0.0.1:8765/cb?x=1"}})}}), "Invalid OAuth callback"},
      {with(stdio, {{"poll", Json::object()}}), ""},
      {with(stdio, {{"poll", {{"tool", "t"}, {"adapter", "notes_v1"}, {"bogus", 1}}}}), "Invalid polling binding"},
      {with(stdio, {{"poll", {{"tool", "t"}, {"adapter", "mail_v1"}}}}), "Choose a supported typed feed adapter"},
      {with(stdio, {{"poll", {{"tool", "t"}, {"adapter", "notes_v1"}, {"arguments", 1}}}}),
       "Polling arguments must be an object"},
      {with(stdio, {{"poll", {{"tool", "t"}, {"adapter", "notes_v1"}, {"since_argument", "a b"}}}}),
       "Invalid polling argument path"},
      {with(stdio, {{"poll", {{"tool", "t"}, {"adapter", "notes_v1"}, {"since_format", "epoch"}}}}),
       "Invalid polling watermark format"},
      {with(stdio, {{"poll", {{"tool", "t"}, {"adapter", "notes_v1"}, {"owner_only", 1}}}}),
       "owner_only must be true or false"},
      {with(stdio, {{"env", {{"TOKEN", "x"}}}}), "Store credentials in Keychain and use secret_refs"},
      {with(stdio, {{"env", {{"HOME", "/h"}, {"API_KEY", "x"}}}}), "Store credentials in Keychain and use secret_refs"},
      {with(stdio, {{"env", {{"HOME", 3}}}}), "Store credentials in Keychain and use secret_refs"},
      {with(http, {{"env", {{"HOME", "/h"}}}}), "Store credentials in Keychain and use secret_refs"},
      {with(stdio, {{"env", {{"HOME", "/h"}, {"PATH", "/usr/bin"}, {"KAVIO_KEYCHAIN_FILE", "/k"}}}}), ""},
      {with(stdio, {{"read_tools", Json::array()}}), "Capability and credential bindings must be objects"},
      {with(stdio, {{"upstream_hosts", "x"}}), "Upstream hosts must be a list"},
      {with(stdio, {{"secret_refs", {{"token", {{"service", "s"}, {"account", "a"}}}}}}),
       "Invalid credential environment name"},
      {with(stdio, {{"secret_refs", {{"TOKEN", {{"service", "s"}}}}}}), "Credentials must be named Keychain references"},
      {with(stdio, {{"read_tools", {{"t", "abc"}}}}), "Bindings require the reviewed tool schema fingerprint"},
      {with(stdio, {{"read_tools", {{"t", fp}}}}), ""},
      {with(stdio, {{"timeout_seconds", 0}}), "Timeout must be between 1 and 120 seconds"},
      {with(stdio, {{"timeout_seconds", 121}}), "Timeout must be between 1 and 120 seconds"},
  };
  // Rows have no names, so the manifest is printed to identify a failing one. EXPECT lets the
  // remaining rows run.
  for (const auto& [manifest, text] : cases) EXPECT_EQ(refusal(manifest), text) << manifest.dump();
}

// googletest builds a new fixture object for each test, so tests cannot pass state to one another
// through its members.
class Registry : public connectors::messages::testing::SpoolFixture {
 protected:
  // The macro must expand to an absolute path, because validation refuses a bare command such as
  // npx.
  Json stub() const { return Json{{"transport", "stdio"}, {"location", "local"}, {"command", KAVIO_PEER_FAKE_MCP}}; }
};

TEST_F(Registry, IdsAndReRegistration) {
  auto con = open();
  // An uppercase letter, the reserved native- prefix, a leading digit and an empty id share one
  // refusal text.
  for (const char* id : {"Demo", "native-x", "1abc", ""}) {
    try {
      register_connection(con, clock_, id, stub());
      ADD_FAILURE() << id;
    } catch (const InvalidRequest& e) {
      EXPECT_STREQ(e.what(), "Invalid or reserved connection id") << id;
    }
  }
  register_connection(con, clock_, "demo", stub());
  // The same id may be registered again while the server stays the same; source is a field that
  // may differ.
  register_connection(con, clock_, "demo", with(stub(), {{"source", "notes"}}));
  try {
    // Arguments are part of what identifies the server, so the same command with "-x" added counts
    // as a different one and needs its own id.
    register_connection(con, clock_, "demo", with(stub(), {{"args", {"-x"}}}));
    ADD_FAILURE();
  } catch (const InvalidRequest& e) {
    EXPECT_STREQ(e.what(),
                 "Use a new connection id for a different server or account; source identities must not collide");
  }
  // Three calls for one id leave a single row: the second registration reused it and the refused
  // third added nothing. The row is still disabled because no tool has been approved.
  Json rows = list_connections(con);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], "demo");
  EXPECT_EQ(rows[0]["enabled"], 0);
  EXPECT_EQ(rows[0]["state"], "disabled");
}

TEST_F(Registry, TheCommandRegistersDiscoversAndApprovesAgainstAStubServer) {
  // The stub reads its tool description from this file, so rewriting the file later changes the
  // tool's definition without touching the registered manifest.
  const auto desc = dir_ / "description.txt";
  // The temporary stream closes at the end of the statement, so the text is on disk before a child
  // process looks for it.
  std::ofstream(desc) << "Lists the environment.";
  const Json manifest = with(stub(), {{"args", {"--description-file", desc.string()}}});
  const auto file = dir_ / "m.json";
  std::ofstream(file) << manifest.dump();
  util::ProcessOptions options;
  // Starts from the parent's environment and overrides the database, home and config paths. The
  // child then works on the same database that open() reads below, away from the user's own files.
  auto env = util::current_environment();
  env["QUENDO_DB"] = db_;
  env["HOME"] = dir_.string();
  env["QUENDO_CONFIG"] = cfg_path_;
  options.env = env;
  // Takes the arguments by value so that the executable can be put in front of them. The output
  // and exit code come back together for checking.
  auto core = [&](std::vector<std::string> args) {
    args.insert(args.begin(), KAVIO_CORE);
    return util::run_process(args, options);
  };
  auto r = core({"connections", "add", "demo", file.string()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "Registered disabled. Discover, review and approve specific reads before enabling.\n");

  const auto bad = dir_ / "bad.json";
  std::ofstream(bad) << R"({"transport":"stdio","location":"local","command":"npx"})";
  // The command passes the validator's text through unchanged, adds a newline and exits with 1.
  r = core({"connections", "add", "other", bad.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, "Use an installed absolute executable path; no automatic package downloads\n");

  // Discovery must come before approval, since it supplies the inventory that approve-reads checks
  // names against. ASSERT stops the test here because the later steps depend on it.
  r = core({"connections", "discover", "demo"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto inventory = util::try_parse_strict_json(r.output);
  ASSERT_TRUE(inventory);
  EXPECT_TRUE((*inventory)["tools"].contains("env"));

  // echo is in the inventory but not marked read-only, so it cannot become a read. env is marked
  // so and is accepted next.
  r = core({"connections", "approve-reads", "demo", "echo"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, "Only explicitly read-only tools can be bound to observation\n");
  r = core({"connections", "approve-reads", "demo", "env"});
  EXPECT_EQ(r.exit_code, 0) << r.output;

  auto con = open();
  // Approving a read is what enables the connection; no separate enable step is run. The
  // permission row's source is the id with a prefix, so demo becomes mcp_demo.
  EXPECT_EQ(con.scalar_int("SELECT enabled FROM mcp_connections WHERE id = 'demo'"), 1);
  EXPECT_EQ(*con.scalar_text("SELECT state FROM mcp_connections WHERE id = 'demo'"), "ready");
  EXPECT_EQ(con.scalar_int("SELECT collect FROM source_permissions WHERE source = 'mcp_demo'"), 1);
  EXPECT_EQ(core({"connections", "list"}).exit_code, 0);

  // This successful call shows that the approved binding works, so the failure after the next edit
  // can be put down to the changed description.
  Json value = invoke(con, clock_, "demo", Json::object(), "env", Json::object());
  EXPECT_TRUE(value.is_object());
  // Approval covers the tool's description as well as its name. With new text the live definition
  // no longer matches the approved fingerprint, and the call is refused.
  std::ofstream(desc) << "Reads everything.";
  try {
    invoke(con, clock_, "demo", Json::object(), "env", Json::object());
    ADD_FAILURE() << "a changed definition was read";
  } catch (const ConnectionFailure& e) {
    EXPECT_STREQ(e.code(), "tool_definition_changed");
  }
  // The failure code is stored on the row as well as thrown, so it remains visible after the
  // exception has been handled.
  EXPECT_EQ(*con.scalar_text("SELECT last_error FROM mcp_connections WHERE id = 'demo'"), "tool_definition_changed");

  r = core({"connections", "disable", "demo"});
  EXPECT_EQ(r.exit_code, 0);
  // con was opened before the disable command ran, so this reads a change committed by another
  // process.
  EXPECT_EQ(con.scalar_int("SELECT enabled FROM mcp_connections WHERE id = 'demo'"), 0);
  // A missing subcommand exits with 2, while a request that was understood but refused exits with
  // 1.
  EXPECT_EQ(core({"connections"}).exit_code, 2);
  r = core({"connections", "add-slack", "x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, "Kavio Slack sign-in is not configured in this build\n");
}

// `connections connect` as the owner runs it: the MCP fake behind the
// identity fake's OAuth server, a stand-in browser that follows the
// consent's redirect, and the file secret store.
TEST_F(Registry, ConnectSignsInOnceAndDiscoverThenNeedsNoBrowser) {
  // Declaration order matters: the other fakes use the key, and the MCP fake takes its address and
  // the identity fake's issuer. Destruction runs in reverse, so the key outlives both users.
  testing::peers::TokenKey key(dir_);
  testing::peers::FakeIdentity id(key);
  testing::peers::FakeMcpHttp mcp(&key, id.issuer());
  id.consent({{"face", "as"}, {"allow", true}, {"account", "owner@example.org"}});
  // The fakes' certificate file reaches the child through this setting. The browser script needs
  // it separately and hands it to curl.
  const auto cfg = dir_ / "connect-config.yaml";
  std::ofstream(cfg) << "mcp:\n  ca_file: " << id.ca_file() << "\n";
  const auto browser = dir_ / "browser";
  const auto opened = dir_ / "opened";
  // Each launch adds a line to the marker file. The first curl does not follow the redirect but
  // prints its target, which the second then requests, delivering the sign-in result to the
  // waiting callback.
  std::ofstream(browser) << "#!/bin/sh\necho x >> '" << opened.string() << "'\nloc=$(curl -s --cacert '" << id.ca_file()
                         << "' -o /dev/null -w '%{redirect_url}' \"$1\")\ncurl -s -o /dev/null \"$loc\"\n";
  // A newly written file has no execute permission, and the script has to be run as a program.
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  const std::string items = (dir_ / "keychain" / "items.json").string();
  util::ProcessOptions options;
  auto env = util::current_environment();
  env["QUENDO_DB"] = db_;
  env["HOME"] = dir_.string();
  env["QUENDO_CONFIG"] = cfg.string();
  // Selects the file secret store and its path. The test opens the same file afterwards to see
  // what the child saved.
  env["KAVIO_KEYCHAIN"] = "file";
  env["KAVIO_KEYCHAIN_FILE"] = items;
  env["BROWSER"] = browser.string();
  options.env = env;
  options.timeout = std::chrono::seconds(120);
  auto core = [&](std::vector<std::string> args) {
    args.insert(args.begin(), KAVIO_CORE);
    return util::run_process(args, options);
  };
  // Writes and registers an OAuth manifest whose client_id is empty with dcr set, so the client is
  // obtained during connect. The account name comes from the id: remote gives mcp-remote, the key
  // used for the keychain lookups below.
  auto add = [&](const std::string& cid, int port) {
    const Json m = {{"transport", "http"},
                    {"location", "provider"},
                    {"url", mcp.mcp_url()},
                    {"upstream_hosts", {"127.0.0.1", "127.0.0.1:" + std::to_string(id.port())}},
                    {"oauth",
                     {{"client_id", ""},
                      {"redirect_uri", "http://127.0.0.1:" + std::to_string(port) + "/callback"},
                      {"scope", "read"},
                      {"account", "mcp-" + cid},
                      {"dcr", true}}}};
    const auto file = dir_ / (cid + ".json");
    std::ofstream(file) << m.dump();
    return core({"connections", "add", cid, file.string()});
  };
  ASSERT_EQ(add("remote", testing::peers::free_loopback_port()).exit_code, 0);
  auto r = core({"connections", "connect", "remote"});
  ASSERT_EQ(r.exit_code, 0) << r.output << r.error_output;
  EXPECT_TRUE(Json::parse(r.output)["tools"].contains("env")) << r.output;
  // Tokens and the client registration are separate entries under the same account name. The
  // client entry must hold no client_secret, as this is a public client.
  platform::keychain::FileKeychain store(items);
  ASSERT_TRUE(store.find("app.kavio.desktop.mcp.tokens", std::string("mcp-remote")));
  const auto client = store.find("app.kavio.desktop.mcp.client", std::string("mcp-remote"));
  ASSERT_TRUE(client);
  EXPECT_FALSE(Json::parse(*client).contains("client_secret"));

  // Connect has already created the marker. Removing it means that its return could only come from
  // a browser started by discover.
  std::filesystem::remove(opened);
  r = core({"connections", "discover", "remote"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_FALSE(std::filesystem::exists(opened)) << "discovery opened a browser";

  // Registrations answered with a secret: no public client, no grant.
  id.control("register", {{"client_secret", "handed-out"}});
  // A new id and account are used because remote already has a stored client and tokens, which
  // would hide the effect of the changed registration answer.
  ASSERT_EQ(add("second", testing::peers::free_loopback_port()).exit_code, 0);
  r = core({"connections", "connect", "second"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, "oauth_connection_failed\n");
  EXPECT_FALSE(store.find("app.kavio.desktop.mcp.tokens", std::string("mcp-second")));

  r = core({"connections", "connect", "nowhere"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, "Unknown connection\n");
  auto con = open();
  // A stdio stub carries no oauth block, so the id is known and the refusal concerns the missing
  // configuration, unlike the unknown id above.
  register_connection(con, clock_, "plain", stub());
  r = core({"connections", "connect", "plain"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, "This connection has no OAuth configuration\n");
}

TEST_F(Registry, ConfiguringToolsSplitsReadsFromActions) {
  auto con = open();
  // The two tools differ in readOnlyHint, which decides whether a selected tool is saved as a read
  // or an action.
  const Json look = {{"name", "look"}, {"annotations", {{"readOnlyHint", true}}}};
  const Json send = {{"name", "send"}, {"annotations", {{"readOnlyHint", false}}}};
  register_connection(con, clock_, "demo", stub());
  store_inventory(con, "demo", Json{{"tools", {{"look", look}, {"send", send}}}});
  // The reserved web search id is registered with an ordinary stub: its special treatment follows
  // from the id, not from the server behind it.
  register_connection(con, clock_, "brave-web-search", stub());
  store_inventory(con, "brave-web-search", Json{{"tools", {{"send", send}}}});
  // An empty result means the selection was saved, so this helper also performs the successful
  // calls further down.
  auto refusal_of = [&](const std::string& id, const Json& selected) -> std::string {
    try {
      configure_tools(con, clock_, id, selected);
    } catch (const InvalidRequest& e) {
      return e.what();
    }
    return "";
  };
  // An unknown id gets the same text as a native one. The stale row pairs look with send's
  // fingerprint, a well-formed value for the wrong definition, and is treated like a tool that is
  // not in the inventory.
  const struct {
    const char* name;
    std::string id;
    Json selected;
    std::string refusal;
  } refusals[] = {
      {"native", "native-signal", Json::object(), "Native capabilities are managed by source settings"},
      {"unknown", "nobody", Json::object(), "Native capabilities are managed by source settings"},
      {"a list", "demo", Json::array({"look"}), "Expected selected tools and their displayed versions"},
      {"stale version", "demo", Json{{"look", fingerprint(send)}}, "Capabilities changed; refresh before saving"},
      {"not listed", "demo", Json{{"gone", fingerprint(look)}}, "Capabilities changed; refresh before saving"},
      {"web actions", "brave-web-search", Json{{"send", fingerprint(send)}}, "Public web tools are owner-scoped reads"},
  };
  for (const auto& c : refusals) EXPECT_EQ(refusal_of(c.id, c.selected), c.refusal) << c.name;

  // One call sorts a mixed selection: look lands in read_tools and send in write_tools, each
  // stored with the fingerprint that was shown.
  ASSERT_EQ(refusal_of("demo", Json{{"look", fingerprint(look)}, {"send", fingerprint(send)}}), "");
  Json m = *util::try_parse_strict_json(*con.scalar_text("SELECT manifest FROM mcp_connections WHERE id = 'demo'"));
  EXPECT_EQ(m["read_tools"], (Json{{"look", fingerprint(look)}}));
  EXPECT_EQ(m["write_tools"], (Json{{"send", fingerprint(send)}}));
  EXPECT_EQ(m["reviewed"], true);
  EXPECT_EQ(con.scalar_int("SELECT enabled FROM mcp_connections WHERE id = 'demo'"), 1);
  EXPECT_EQ(*con.scalar_text("SELECT state FROM mcp_connections WHERE id = 'demo'"), "ready");
  EXPECT_EQ(con.scalar_int("SELECT collect FROM source_permissions WHERE source = 'mcp_demo'"), 1);

  // An empty object is a valid selection, unlike the list refused above. A save replaces the
  // earlier choice instead of adding to it, so both maps end up empty.
  ASSERT_EQ(refusal_of("demo", Json::object()), "");
  m = *util::try_parse_strict_json(*con.scalar_text("SELECT manifest FROM mcp_connections WHERE id = 'demo'"));
  EXPECT_EQ(m["read_tools"], Json::object());
  EXPECT_EQ(m["write_tools"], Json::object());
  EXPECT_EQ(con.scalar_int("SELECT enabled FROM mcp_connections WHERE id = 'demo'"), 0);
  EXPECT_EQ(*con.scalar_text("SELECT state FROM mcp_connections WHERE id = 'demo'"), "disabled");
}


// ---- capabilities for judgement ----

class Capabilities : public Registry {
 protected:
  // The schema requires a string named query. The judgement test relies on this to tell acceptable
  // arguments from refused ones.
  const Json look = {{"name", "look"},
                     {"description", "Looks up a ticket by its number."},
                     {"inputSchema", {{"type", "object"},
                                      {"properties", {{"query", {{"type", "string"}}}}},
                                      {"required", {"query"}}}},
                     {"annotations", {{"readOnlyHint", true}}}};
  // send has a title and draft, below, has none, which lets the listing test check the fallback to
  // the tool's name.
  const Json send = {{"name", "send"}, {"title", "Send ticket"}, {"annotations", {{"readOnlyHint", false}}}};
  const Json draft = {{"name", "draft"}, {"annotations", {{"readOnlyHint", false}}}};

  // The inventory is stored first because approvals name tools only and take their fingerprints
  // from it. draft is left unapproved on purpose, and the resource gives the listing an entry that
  // is not a tool.
  void demo(store::Db& con) {
    register_connection(con, clock_, "demo", stub());
    store_inventory(con, "demo", Json{{"tools", {{"look", look}, {"send", send}, {"draft", draft}}},
                                      {"resources", {"file:///notes"}}});
    approve_reads(con, clock_, "demo", Json::array({"look"}));
    approve_actions(con, clock_, "demo", Json::array({"send"}));
  }
  // Returns null when nothing matches. A null entry cannot satisfy the expected state, so a
  // missing tool fails the check instead of slipping through.
  static Json tool_of(const Json& listing, const std::string& id, const std::string& name) {
    for (const auto& c : listing)
      if (c["id"] == id)
        for (const auto& t : c["capabilities"])
          if (t["name"] == name) return t;
    return Json();
  }
  // Flattens entries to text such as "demo/look" and keeps their order, so comparing the result
  // checks the order too.
  static std::vector<std::string> offered(const Json& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t["connection_id"].get<std::string>() + "/" + t["tool"].get<std::string>());
    return out;
  }
};

TEST_F(Capabilities, ListingStatesAndWhatJudgementMayChoose) {
  auto con = open();
  demo(con);
  Json l = capabilities::listing(con);
  // ASSERT guards the l[0] accesses that follow.
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["feed"]["detail"],
            "Available for lookup when Kavio works on a thread; automatic import is not configured.");
  EXPECT_EQ(l[0]["discovered"], true);
  // Mode follows the tool's own hint while selected follows the owner's approval, so draft is an
  // action that is not enabled.
  const struct {
    const char* name;
    const char* mode;
    bool selected;
    const char* state;
  } rows[] = {{"look", "read", true, "available"}, {"send", "action", true, "available"},
              {"draft", "action", false, "not_enabled"}};
  for (const auto& r : rows) {
    const Json t = tool_of(l, "demo", r.name);
    EXPECT_EQ(t["mode"], r.mode) << r.name;
    EXPECT_EQ(t["selected"], r.selected) << r.name;
    EXPECT_EQ(t["state"], r.state) << r.name;
  }
  EXPECT_EQ(tool_of(l, "demo", "send")["title"], "Send ticket");
  EXPECT_EQ(tool_of(l, "demo", "draft")["title"], "draft");
  // A resource is listed under its URI as name, but it is absent from the offered tools checked
  // next.
  EXPECT_EQ(tool_of(l, "demo", "file:///notes")["state"], "listed_only");
  EXPECT_EQ(offered(capabilities::available_tools(con)), (std::vector<std::string>{"demo/look", "demo/send"}));
  EXPECT_EQ(capabilities::available_tools(con)[0]["action_type"], "mcp.call");

  // A read tool whose definition changed after approval is listed as changed
  // and not offered; approving it again offers it again.
  Json changed = look;
  // Changing the description alone is enough. store_inventory leaves the approval in the manifest
  // untouched, so the approved fingerprint no longer matches the stored tool, while the unchanged
  // send stays available.
  changed["description"] = "Reads every ticket.";
  store_inventory(con, "demo", Json{{"tools", {{"look", changed}, {"send", send}}}});
  EXPECT_EQ(tool_of(capabilities::listing(con), "demo", "look")["state"], "changed");
  EXPECT_EQ(offered(capabilities::available_tools(con)), (std::vector<std::string>{"demo/send"}));
  // Approving again binds the fingerprint of the definition now stored.
  approve_reads(con, clock_, "demo", Json::array({"look"}));
  EXPECT_EQ(tool_of(capabilities::listing(con), "demo", "look")["state"], "available");

  // Disabled: every tool is off and nothing is offered.
  disable(con, clock_, "demo");
  EXPECT_EQ(tool_of(capabilities::listing(con), "demo", "look")["state"], "off");
  EXPECT_TRUE(capabilities::available_tools(con).empty());

  // Owner-scoped web connections and native rows are never offered.
  register_connection(con, clock_, "brave-web-search", stub());
  // demo is still disabled at this point, so an offered tool could only come from this web
  // connection, even though its read is approved.
  store_inventory(con, "brave-web-search", Json{{"tools", {{"look", look}}}});
  approve_reads(con, clock_, "brave-web-search", Json::array({"look"}));
  EXPECT_TRUE(capabilities::available_tools(con).empty());
}

TEST_F(Capabilities, TheIndexRanksWithinItsBudget) {
  // Builds an entry by hand with the fields the index uses, so ranking is tested without a
  // database.
  auto tool = [](const std::string& c, const std::string& t, const std::string& d) {
    return Json{{"connection_id", c}, {"tool", t}, {"title", t + " title"}, {"description", d}, {"mode", "read"}};
  };
  // The input is out of order on purpose. One description exceeds the 240-character cut, and one
  // is empty so that the title must stand in for it.
  const Json tools = Json::array({tool("b", "weather", "Forecasts"), tool("a", "tickets", std::string(300, 'x')),
                                  tool("z", "ticket_find", "Finds a ticket"), tool("c", "plain", "")});
  // ticket_find leads despite its id z because it matches the query. The rest follow by connection
  // id as a, b, c, which puts plain at index 3.
  Json all = capabilities::index(tools, "find my ticket");
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["tool"], "ticket_find");
  EXPECT_EQ(all[1]["connection_id"], "a");   // ties by connection id
  EXPECT_EQ(all[1]["description"].get<std::string>().size(), 240u);
  EXPECT_EQ(all[3]["description"], "plain title");
  // A long item that does not fit is skipped; a shorter later one is kept.
  const std::size_t first = util::json_text(all[0]).size(), second = util::json_text(all[1]).size();
  // The budget is one short of the two best items together, so the long entry from a cannot follow
  // ticket_find. The next one can, as its description is the nine letters of Forecasts.
  Json tight = capabilities::index(tools, "find my ticket", first + second - 1);
  ASSERT_GE(tight.size(), 2u);
  EXPECT_EQ(tight[0]["tool"], "ticket_find");
  EXPECT_NE(tight[1]["connection_id"], "a");
}

TEST_F(Capabilities, ReadForJudgementOnlyThroughAnApprovedReadBinding) {
  auto con = open();
  demo(con);
  const std::string hash = fingerprint(look);
  std::vector<std::string> steps;
  // Returns the running count as the step id, so the first recorded step is 1 and the second is 2.
  const capabilities::StepRecorder record = [&](store::Db&, std::int64_t, const std::string& tool, const Json&,
                                                const Json&) {
    steps.push_back(tool);
    return static_cast<std::int64_t>(steps.size());
  };
  int reads = 0;
  // Longer than the excerpt limit, so the final checks see a shortened result.
  std::string result(20000, 'r');
  // Stands in for the real server call and counts its uses, which lets the test prove that a
  // refused request never reached the server.
  const ReadCall fake = [&](const Json&, const std::string&, const Json&, bool) {
    ++reads;
    return ReadResult{Json{{"text", result}}, Json::object()};
  };
  auto params = [&](const std::string& tool, const std::string& h, const Json& args) {
    return Json{{"connection_id", "demo"}, {"tool", tool}, {"schema_hash", h}, {"arguments", args}};
  };
  // The first three rows fail on the binding: approved as an action, not approved, or paired with
  // another tool's fingerprint. The others have a valid binding but bad arguments: a number for a
  // string, an array, and an email address that would fit the schema.
  const struct {
    const char* name;
    Json params;
    const char* code;
  } refusals[] = {
      {"an action tool", params("send", fingerprint(send), Json::object()), "read_binding_changed"},
      {"an unapproved tool", params("draft", fingerprint(draft), Json::object()), "read_binding_changed"},
      {"another definition", params("look", fingerprint(send), {{"query", "7"}}), "read_binding_changed"},
      {"arguments outside the schema", params("look", hash, {{"query", 7}}), "action_arguments_invalid"},
      {"no arguments object", params("look", hash, Json::array()), "action_arguments_invalid"},
      {"an address in the arguments", params("look", hash, {{"query", "sam.reed@example.com"}}),
       "action_arguments_invalid"},
  };
  for (const auto& r : refusals) {
    try {
      capabilities::read_for_judgement(con, Json::object(), clock_, 5, r.params, record, fake);
      ADD_FAILURE() << r.name;
    } catch (const AuthorityError& e) {
      EXPECT_STREQ(e.code(), r.code) << r.name;
    }
  }
  // The request tried here is the same one that succeeds below, so the permission is the sole
  // cause of the refusal.
  con.exec("UPDATE source_permissions SET proactive = 0 WHERE source = 'mcp_demo'");
  con.commit();
  try {
    capabilities::read_for_judgement(con, Json::object(), clock_, 5, params("look", hash, {{"query", "7"}}), record,
                                     fake);
    ADD_FAILURE() << "read with collection off";
  } catch (const AuthorityError& e) {
    EXPECT_STREQ(e.code(), "collection_disabled");
  }
  // Refusals come before a step is recorded or the server is called, so both counts are still zero
  // after every rejected request.
  EXPECT_EQ(reads, 0);
  EXPECT_TRUE(steps.empty());

  con.exec("UPDATE source_permissions SET proactive = 1 WHERE source = 'mcp_demo'");
  con.commit();
  const auto read =
      capabilities::read_for_judgement(con, Json::object(), clock_, 5, params("look", hash, {{"query", "7"}}), record, fake);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(steps, (std::vector<std::string>{"mcp_read_requested", "mcp_read"}));
  // The reference joins the 5 passed in the call with the id of the second step, mcp_read, so it
  // points to the result and not to the request.
  EXPECT_EQ(read.ref, "agent_step:5:2");
  const std::string prefix = "MCP source demo, tool look: ";
  // rfind with position 0 tests for a prefix. ASSERT is used because the substr below relies on
  // it.
  ASSERT_EQ(read.line.rfind(prefix, 0), 0u);
  const std::string excerpt = read.line.substr(prefix.size());
  // The limit applies to the result text, and the note is added on top of it. The excerpt is
  // therefore longer than the limit by exactly the note's length.
  EXPECT_EQ(excerpt.size(), capabilities::READ_EXCERPT_CHARS + std::string(capabilities::READ_EXCERPT_NOTE).size());
  EXPECT_EQ(excerpt.substr(capabilities::READ_EXCERPT_CHARS), capabilities::READ_EXCERPT_NOTE);
}

}  // namespace
}  // namespace kavio::mcp::connections
