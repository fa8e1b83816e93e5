/*
 * Drives the web tools end to end against a local page server and a fake search server, checking
 * the status, reason and data that come back. The fixture holds the state the tests share: a page
 * peer, the address list its resolver hands out, and a temporary directory for scripts. Calls
 * mostly go through run, which fills in a fixed owner request, request key and authorised plan, so
 * a test states only what differs. Search results feed later page reads as a receipt, and replay
 * is then judged on the stored results. The last test repeats the main paths through the harness
 * program as a separate process.
 */
#include "chat/tools/web_tools.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "chat/verify/testing/chat_testing.hpp"
#include "chat/tools/work_tools.hpp"
#include "mcp/client.hpp"
#include "mcp/connections.hpp"
#include "mcp/session.hpp"
#include "testing/peers/fake_services.hpp"
#include "testing/peers/peer_process.hpp"
#include "testing/peers/public_page_peer.hpp"
#include "util/crypto.hpp"
#include "util/process.hpp"
#include "util/strict_json.hpp"

namespace kavio::chat {
namespace {

using nlohmann::ordered_json;
namespace wb = web_tools;
namespace conn = mcp::connections;
using kavio::testing::peers::PageAnswer;
using kavio::testing::peers::PublicPagePeer;

// The default plan's query, "opening hours of the city museum", and its subject, "city museum",
// both occur here word for word. Changing this sentence breaks their authorisation, and with it
// nearly every test below.
const std::string OWNER = "What are the opening hours of the city museum?";
// Long enough to pass as a request key, unlike the "short" used in the refusal cases.
const std::string KEY = "request-web-1";

// Adds web peers and connection helpers to the chat database fixture, whose con, cfg and clock
// every run uses.
class WebTools : public testing::ChatDbTest {
 protected:
  PublicPagePeer peer{{"museum.example.org", "www.example.org"}};
  // A public address, so page reads pass the address check. Tests overwrite it to make the same
  // host resolve elsewhere.
  std::vector<std::string> addresses = {"93.184.216.34"};
  kavio::testing::peers::PeerDir files{"kavio-web-tools-"};

  // The lambda reads addresses when it is called, not when it is made, so a test can change the
  // answer by assigning the member.
  net::public_page::Resolver resolver() {
    return [this](const std::string&) { return addresses; };
  }
  // Passes the raw plan through the same authorisation against OWNER that the tools rely on, so a
  // query or subject missing from the request is not simply taken as given.
  ordered_json selection(ordered_json plan = {{"intent", "web_lookup"},
                                              {"web_query", "opening hours of the city museum"},
                                              {"web_subject", "city museum"}}) {
    return work_tools::authorize_owner_plan(plan, OWNER);
  }
  // A null sel means the default plan, so a null selection cannot be tested through this helper. A
  // null receipt means that no search came before.
  ordered_json run(const std::string& name, const ordered_json& args, const ordered_json& receipt = nullptr,
                   const ordered_json& sel = nullptr) {
    return wb::execute(con, cfg, clock, name, args, KEY, OWNER, sel.is_null() ? selection() : sel, receipt, resolver());
  }
  // The owner's reviewed search connection: the fake web-search server,
  // discovered, its read approved.
  void connect_search(const ordered_json& results) {
    // The stream is a temporary that closes at the end of the statement, so the script is complete
    // on disk before the server that reads it starts.
    const auto script = files.path() / "search.json";
    std::ofstream(script) << ordered_json{{"web_search", {{"results", results}}}}.dump();
    const ordered_json manifest = {{"transport", "stdio"},
                                   {"location", "local"},
                                   {"command", kavio::testing::peers::fake_mcp_program()},
                                   {"args", {"--preset", "web-search", "--script", script.string()}}};
    // The order matters: discovery reads the manifest back from the stored row, and approval names
    // a tool that the inventory must already list.
    conn::register_connection(con, clock, conn::WEB_SEARCH_ID, manifest);
    const auto inventory = mcp::run(conn::stored_manifest(con, conn::WEB_SEARCH_ID),
                                    [](mcp::ClientSession& s) { return mcp::inventory(s); },
                                    platform::keychain::default_keychain_runner());
    conn::store_inventory(con, conn::WEB_SEARCH_ID, inventory);
    conn::approve_reads(con, clock, conn::WEB_SEARCH_ID, ordered_json::array({conn::WEB_SEARCH_TOOL}));
  }
  // The page-fetch permission: a reviewed read-only `fetch` of the adapter.
  void connect_fetch() {
    const ordered_json manifest = {{"transport", "stdio"},
                                   {"location", "local"},
                                   {"command", kavio::testing::peers::fake_mcp_program()},
                                   {"adapter", conn::WEB_FETCH_ADAPTER}};
    conn::register_connection(con, clock, conn::WEB_FETCH_ID, manifest);
    // The inventory is written by hand rather than discovered, so no server is started here. The
    // read-only hint marks fetch as a read that can be approved.
    conn::store_inventory(con, conn::WEB_FETCH_ID,
                          {{"tools", {{"fetch", {{"name", "fetch"}, {"annotations", {{"readOnlyHint", true}}}}}}}});
    conn::approve_reads(con, clock, conn::WEB_FETCH_ID, ordered_json::array({"fetch"}));
  }
  // The description carries an HTML reference on purpose: the search test expects it decoded to a
  // plain ampersand in the snippet.
  static ordered_json entry(const std::string& url, const std::string& title = "Museum") {
    return {{"title", title}, {"url", url}, {"description", "Opening &amp; closing times"}};
  }
};

TEST_F(WebTools, RefusalsComeBeforeAnyOutsideCall) {
  // The page would answer if a refused call slipped through, and the request count at the end
  // would then show it.
  peer.answer("/hours", {200, {{"Content-Type", "text/plain"}}, "Open 10-18"});
  const ordered_json url = {{"url", "https://museum.example.org/hours"}};
  // Written out directly instead of through selection(): a plan that authorises some other tool
  // and no web tool.
  const ordered_json no_web = {{"authority_source", "source_free_owner_plan"}, {"authorized_tools", {"matter_close"}}};
  // "museum of the city" does not occur in OWNER and no query is given. A search without arguments
  // therefore has no owner clause to send, while reading a named address stays possible.
  const ordered_json model_subject = selection({{"intent", "web_lookup"}, {"web_subject", "museum of the city"}});
  // Most rows spoil one part of a call that would otherwise pass, so the expected reason points at
  // one rule. The last two are well formed and fail only because no connection exists; their id is
  // 24 lowercase hex digits for that reason.
  const struct {
    const char* what;
    std::string name;
    ordered_json args, sel, key;
    const char* status;
    const char* reason;
  } cases[] = {
      {"not a web tool", "web_fetch", url, selection(), KEY, "permission_denied", "explicit_public_research_request_required"},
      {"not authorised", "web_read", url, no_web, KEY, "permission_denied", "explicit_public_research_request_required"},
      {"short request key", "web_read", url, selection(), "short", "permission_denied", "explicit_public_research_request_required"},
      {"arguments not an object", "web_search", "x", selection(), KEY, "permission_denied", "explicit_public_research_request_required"},
      {"no subject", "web_read", url, selection({{"intent", "web_lookup"}, {"web_query", "opening hours of the city museum"}}),
       KEY, "permission_denied", "public_subject_required"},
      {"a protected segment", "web_read", {{"url", "https://museum.example.org/login"}}, selection(), KEY,
       "permission_denied", "public_url_required"},
      {"a query string", "web_read", {{"url", "https://museum.example.org/hours?a=1"}}, selection(), KEY,
       "permission_denied", "public_url_required"},
      {"two arguments", "web_read", {{"url", "https://museum.example.org/hours"}, {"result_id", "x"}}, selection(), KEY,
       "permission_denied", "public_url_required"},
      {"no owner clause", "web_search", ordered_json::object(), model_subject, KEY, "permission_denied",
       "public_query_clause_required"},
      {"no search connection", "web_search", ordered_json::object(), selection(), KEY, "not_configured",
       "review_and_enable_brave_web_search"},
      {"no search connection for a result", "web_read", {{"result_id", std::string(24, 'a')}}, selection(), KEY,
       "not_configured", "review_and_enable_brave_web_search"},
  };
  for (const auto& c : cases) {
    const auto r = wb::execute(con, cfg, clock, c.name, c.args, c.key, OWNER, c.sel, nullptr, resolver());
    EXPECT_EQ(r["status"], c.status) << c.what;
    EXPECT_EQ(r["reason"], c.reason) << c.what;
    EXPECT_EQ(r["untrusted"], true) << c.what;
    // The settings path is present exactly when the owner can mend the refusal by setting up a
    // connection, and absent from the permission refusals.
    EXPECT_EQ(r.contains("settings_path"), std::string(c.status) == "not_configured") << c.what;
  }
  EXPECT_EQ(run("web_search", ordered_json::object())["settings_path"], "Settings \u2192 Accounts \u2192 Connections");
  // A model-chosen subject still lets a named address be read.
  EXPECT_EQ(run("web_read", url, nullptr, model_subject)["status"], "ok");
  // The one request is the allowed read just above; none of the refused calls reached the peer.
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(WebTools, NamedAddressReadsArePublicPinnedAndBounded) {
  // One page covers three clean-up steps: the style block is dropped, the reference is decoded and
  // the key-shaped token is redacted. The two paragraphs end up joined by a single blank.
  peer.answer("/hours", {200, {{"Content-Type", "text/html; charset=utf-8"}},
                         "<html><head><style>p{}</style></head><body><p>Open 10 &amp; 18</p>"
                         "<p>key sk_live_abcdefghijklmnopqrstuv</p></body></html>"});
  auto r = run("web_read", {{"url", "https://museum.example.org/hours"}});
  ASSERT_EQ(r["status"], "ok") << r.dump();
  EXPECT_EQ(r["data"]["text"], "Open 10 & 18 key [[Redacted]]");
  EXPECT_EQ(r["data"]["subject"], "city museum");
  EXPECT_EQ(r["data"]["fetch_mode"], "direct_url_v1");
  EXPECT_EQ(r["data"]["result_id"], wb::result_id("https://museum.example.org/hours"));
  EXPECT_EQ(r["evidence_refs"], ordered_json::array({"web_result:" + wb::result_id("https://museum.example.org/hours")}));
  // A named address rests on the configuration switch rather than on a connection row, so the
  // switch is what the receipt records.
  EXPECT_EQ(r["binding_receipt"], (ordered_json{{"public_page_reads", "direct_url_v1"}}));
  // The key is hashed as a JSON string, quotes included. KEY has nothing to escape, so adding the
  // quotes by hand gives the same bytes.
  EXPECT_EQ(r["request_scope"], util::sha256_hex("\"" + KEY + "\""));
  EXPECT_TRUE(wb::replay_permitted(con, cfg, clock, "web_read", r));

  // Only scripts and styles: nothing left to read.
  peer.answer("/scripts", {200, {{"Content-Type", "text/html"}}, "<script>x()</script><style>p{}</style>"});
  EXPECT_EQ(run("web_read", {{"url", "https://museum.example.org/scripts"}})["status"], "empty");
  // A long page keeps 5,500 characters.
  peer.answer("/long", {200, {{"Content-Type", "text/plain"}}, std::string(9000, 'x')});
  // The body is 9,000 one-byte characters, so the byte size compared here equals the character
  // count, PAGE_CHARS.
  EXPECT_EQ(run("web_read", {{"url", "https://museum.example.org/long"}})["data"]["text"].get<std::string>().size(), 5500u);

  // The host resolving to this machine: refused before a connection.
  const auto before = peer.requests().size();
  // The address check must look at what the name resolves to: the URL is the same one that was
  // read successfully above.
  addresses = {"127.0.0.1"};
  r = run("web_read", {{"url", "https://museum.example.org/hours"}});
  EXPECT_EQ(r["status"], "unavailable");
  EXPECT_EQ(r["reason"], "public_page_unavailable");
  EXPECT_EQ(peer.requests().size(), before);
  // Restored because the in-flight case below hands out this list and has to get past the address
  // check.
  addresses = {"93.184.216.34"};

  // Page reads switched off, before or in flight.
  cfg["web_lookup"] = {{"public_page_reads", "yes"}};
  EXPECT_EQ(run("web_read", {{"url", "https://museum.example.org/hours"}})["reason"], "direct_public_page_reads_disabled");
  EXPECT_FALSE(wb::replay_permitted(con, cfg, clock, "web_read", r));
  cfg["web_lookup"] = {{"public_page_reads", true}};
  // This resolver runs in the middle of execute, after the first permission check, and turns the
  // switch off there. It works because execute holds cfg by reference and so sees the change.
  const auto switching = [this](const std::string& host) {
    cfg["web_lookup"]["public_page_reads"] = false;
    return host.empty() ? std::vector<std::string>{} : addresses;
  };
  const auto off = wb::execute(con, cfg, clock, "web_read", {{"url", "https://museum.example.org/hours"}}, KEY, OWNER,
                               selection(), nullptr, switching);
  // The switch was on at the start, so the refusal comes from the comparison after the outside
  // call and has its own reason, not the one for reads disabled beforehand.
  EXPECT_EQ(off["status"], "permission_denied");
  EXPECT_EQ(off["reason"], "web_connection_grant_changed");
}

TEST_F(WebTools, SearchKeepsFiveDistinctPublicResultsAndReadsOneOfThem) {
  // Of nine entries the second /a, the plain http address and the login page drop out, which
  // leaves a, b, c, d, e and f. The cap of five then cuts f, so index 3 is /d.
  connect_search({entry("https://museum.example.org/a", "A"), entry("https://museum.example.org/a", "A again"),
                  entry("https://museum.example.org/b"), entry("http://museum.example.org/plain"),
                  entry("https://museum.example.org/login"), entry("https://museum.example.org/c"),
                  entry("https://www.example.org/d"), entry("https://museum.example.org/e"),
                  entry("https://museum.example.org/f")});
  // Checked first so that a broken set-up fails here and not as a puzzling search refusal.
  ASSERT_TRUE(wb::grant(con, conn::WEB_SEARCH_ID, conn::WEB_SEARCH_TOOL));
  // The owner's exact clause, then a tactical query about the subject.
  auto r = run("web_search", ordered_json::object());
  ASSERT_EQ(r["status"], "ok") << r.dump();
  // A reference into r, so r must not be reassigned while results is in use; later calls put their
  // answers elsewhere.
  const auto& results = r["data"]["results"];
  ASSERT_EQ(results.size(), 5u);
  std::set<std::string> ids;
  for (const auto& x : results) ids.insert(x["result_id"].get<std::string>());
  EXPECT_EQ(ids.size(), 5u);
  // Of two entries with the same address the first is kept, hence "A" and not "A again".
  EXPECT_EQ(results[0]["title"], "A");
  EXPECT_EQ(results[0]["snippet"], "Opening & closing times");
  EXPECT_EQ(results[3]["url"], "https://www.example.org/d");
  EXPECT_EQ(r["evidence_refs"].size(), 5u);
  EXPECT_EQ(r["binding_receipt"].begin().key(), "brave-web-search");
  EXPECT_TRUE(wb::replay_permitted(con, cfg, clock, "web_search", r));
  // "tickets" is not in the owner's request, so a tactical query may add some words of its own.
  EXPECT_EQ(run("web_search", {{"query", "city museum opening hours tickets"}})["status"], "ok");
  // Containing the subject is not enough: "city museum parking" holds it in full and is still
  // refused.
  EXPECT_EQ(run("web_search", {{"query", "city museum parking"}})["reason"], "query_outside_public_subject");
  EXPECT_EQ(run("web_search", {{"query", "my city museum hours"}})["reason"], "query_outside_public_subject");
  // A wrong argument name is reported as invalid arguments, apart from the permission refusals
  // above.
  EXPECT_EQ(run("web_search", {{"q", "city museum"}})["status"], "invalid_arguments");

  // Reading a result needs the page-fetch permission and this request's search.
  peer.answer("/b", {200, {{"Content-Type", "text/plain"}}, "Tickets at the door"});
  const ordered_json pick = {{"result_id", results[1]["result_id"]}};
  // The search receipt is valid here, so the missing page-fetch connection alone causes the
  // refusal.
  EXPECT_EQ(run("web_read", pick, r)["reason"], "review_and_enable_public_page_fetch");
  connect_fetch();
  auto page = run("web_read", pick, r);
  ASSERT_EQ(page["status"], "ok") << page.dump();
  EXPECT_EQ(page["data"]["text"], "Tickets at the door");
  EXPECT_EQ(page["data"]["fetch_mode"], "direct_https_pinned_v1");
  // A page read from a result depends on more than one grant, unlike a named address with its
  // single entry.
  EXPECT_EQ(page["binding_receipt"].size(), 2u);
  EXPECT_TRUE(wb::replay_permitted(con, cfg, clock, "web_read", page));
  // A well-formed id is still refused when the receipt's results do not contain it.
  EXPECT_EQ(run("web_read", {{"result_id", std::string(24, 'a')}}, r)["reason"], "public_search_result_required");
  // The receipt was made under KEY, so its request scope does not match "request-web-2" and the
  // search does not count as current.
  EXPECT_EQ(wb::execute(con, cfg, clock, "web_read", pick, "request-web-2", OWNER, selection(), r,
                        resolver())["reason"],
            "current_search_result_required");
  EXPECT_EQ(run("web_read", pick, nullptr)["reason"], "current_search_result_required");

  // An edited search manifest changes the grant: nothing stored is replayed.
  auto edited = *util::try_parse_strict_json(
      *con.scalar_text("SELECT manifest FROM mcp_connections WHERE id = ?", {conn::WEB_SEARCH_ID}));
  // An added argument is enough to alter the stored manifest, and with it the fingerprint that
  // receipts are compared with.
  edited["args"].push_back("--log");
  edited["args"].push_back((files.path() / "log.jsonl").string());
  con.exec("UPDATE mcp_connections SET manifest = ? WHERE id = ?", {edited.dump(), conn::WEB_SEARCH_ID});
  con.commit();
  // The grant still exists after the edit, so the refusals below come from its changed value and
  // not from a lost permission.
  ASSERT_TRUE(wb::grant(con, conn::WEB_SEARCH_ID, conn::WEB_SEARCH_TOOL));
  EXPECT_FALSE(wb::replay_permitted(con, cfg, clock, "web_search", r));
  // The fetch connection is untouched, yet the page falls too, because it was reached through the
  // search.
  EXPECT_FALSE(wb::replay_permitted(con, cfg, clock, "web_read", page));
}

TEST_F(WebTools, SearchReplyShapes) {
  const ordered_json three = {entry("https://museum.example.org/1"), entry("https://museum.example.org/2"),
                              entry("https://museum.example.org/3")};
  // The fake server sends its reply in each named shape. The first three carry the whole list;
  // "object" carries one entry, so a single result is expected.
  const struct {
    const char* shape;
    std::size_t results;
  } shapes[] = {{"results", 3}, {"list", 3}, {"text", 3}, {"object", 1}};
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.shape);
    const auto script = files.path() / (std::string(s.shape) + ".json");
    // Written out here because connect_search has no way to put a shape in its script.
    std::ofstream(script) << ordered_json{{"web_search", {{"shapes", {s.shape}}, {"results", three}}}}.dump();
    // One search connection at a time; the shape is the script's.
    con.exec("DELETE FROM mcp_connections");
    con.commit();
    const ordered_json manifest = {{"transport", "stdio"},
                                   {"location", "local"},
                                   {"command", kavio::testing::peers::fake_mcp_program()},
                                   {"args", {"--preset", "web-search", "--script", script.string()}}};
    conn::register_connection(con, clock, conn::WEB_SEARCH_ID, manifest);
    conn::store_inventory(con, conn::WEB_SEARCH_ID,
                          mcp::run(conn::stored_manifest(con, conn::WEB_SEARCH_ID),
                                   [](mcp::ClientSession& c) { return mcp::inventory(c); },
                                   platform::keychain::default_keychain_runner()));
    conn::approve_reads(con, clock, conn::WEB_SEARCH_ID, ordered_json::array({conn::WEB_SEARCH_TOOL}));
    const auto r = run("web_search", ordered_json::object());
    ASSERT_EQ(r["status"], "ok") << r.dump();
    EXPECT_EQ(r["data"]["results"].size(), s.results);
  }
}

TEST(WebCatalogue, TwoToolsWithTheirArgumentRules) {
  const auto specs = wb::catalogue();
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].name, "web_search");
  EXPECT_EQ(specs[1].name, "web_read");
  // These rules are judged from the call's text and the specs alone, with no database. The last
  // two rows show that web_read takes exactly one of url and result_id, and the uppercase row that
  // ids must be lowercase hex.
  const struct {
    const char* arguments;
    const char* kind;
  } cases[] = {
      {R"({"name":"web_search","arguments":{}})", "calls"},
      {R"({"name":"web_search","arguments":{"query":"ab"}})", "invalid"},
      {R"({"name":"web_search","arguments":{"query":"city museum","count":9}})", "invalid"},
      {R"({"name":"web_read","arguments":{"url":"https://museum.example.org/hours"}})", "calls"},
      {R"({"name":"web_read","arguments":{"result_id":"0123456789abcdef01234567"}})", "calls"},
      {R"({"name":"web_read","arguments":{"result_id":"0123456789ABCDEF01234567"}})", "invalid"},
      {R"({"name":"web_read","arguments":{"url":"http://museum.example.org/"}})", "invalid"},
      {R"({"name":"web_read","arguments":{}})", "invalid"},
      {R"({"name":"web_read","arguments":{"url":"https://a.example.org/","result_id":"0123456789abcdef01234567"}})",
       "invalid"},
  };
  // Each call is wrapped in a tool_calls array, the reply form that the inspector takes.
  for (const auto& c : cases)
    EXPECT_EQ(tool_protocol::inspect_response(std::string(R"({"tool_calls":[)") + c.arguments + "]}", specs).kind,
              c.kind)
        << c.arguments;
}

// The harness's web call, its resolver standing in for the system's.
TEST_F(WebTools, HarnessWebCall) {
  const auto config = (files.path() / "config.yaml").string();
  // There is no web_lookup section, so page reads are on by default and the first call gets as far
  // as resolving the host.
  std::ofstream(config) << "timezone: Europe/London\n";
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  const std::string program = std::string(build ? build : ".") + "/core/chat/kavio-harness";
  // Runs the harness once: the request goes in as JSON on standard input and the answer is read
  // from standard output. Output that does not parse gives a discarded value instead of an
  // exception, so the checks on its fields fail.
  auto call = [&](const ordered_json& req) {
    util::ProcessOptions o;
    auto env = util::current_environment();
    // The child works on this test's database and configuration, and HOME points into the
    // temporary directory to keep it away from the user's own files.
    env["QUENDO_DB"] = path_;
    env["QUENDO_CONFIG"] = config;
    env["HOME"] = files.path().string();
    o.env = env;
    o.stdin_mode = util::StdinMode::Text;
    o.stdin_text = req.dump();
    o.timeout = std::chrono::seconds(60);
    const auto r = util::run_process({program, "web"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.error_output;
    return ordered_json::parse(r.output, nullptr, false);
  };
  // Closed so that the child process opens the database file without this one holding it.
  con.close();
  peer.answer("/hours", {200, {{"Content-Type", "text/plain"}}, "Open"});
  const ordered_json base = {{"request_key", KEY}, {"owner_request", OWNER}, {"selection", selection()}};
  auto req = base;
  req["name"] = "web_read";
  req["arguments"] = {{"url", "https://museum.example.org/hours"}};
  // Stands in for the resolver argument of execute: a host name mapped to its address list, here a
  // loopback address.
  req["resolve"] = {{"museum.example.org", {"127.0.0.1"}}};
  auto r = call(req);
  EXPECT_EQ(r["status"], "unavailable");
  EXPECT_EQ(r["reason"], "public_page_unavailable");
  req["arguments"] = {{"url", "https://museum.example.org/login"}};
  r = call(req);
  EXPECT_EQ(r["status"], "permission_denied");
  EXPECT_EQ(r["reason"], "public_url_required");
  // Starting again from base drops the earlier resolve map along with the name and arguments.
  req = base;
  req["name"] = "web_search";
  req["arguments"] = ordered_json::object();
  r = call(req);
  EXPECT_EQ(r["status"], "not_configured");
  EXPECT_EQ(r["reason"], "review_and_enable_brave_web_search");
  EXPECT_EQ(r["settings_path"], "Settings \u2192 Accounts \u2192 Connections");
  EXPECT_TRUE(peer.requests().empty());
  // With the reviewed search connection: the model's tactical query, then one
  // that leaves the owner's subject.
  con = store::Db::open(path_);
  connect_search({entry("https://museum.example.org/a"), entry("https://museum.example.org/b")});
  // The connection rows have to be in the file before the next child starts, so they are stored
  // through a reopened database that is closed again here.
  con.close();
  req["arguments"] = {{"query", "city museum opening hours tickets"}};
  r = call(req);
  EXPECT_EQ(r["status"], "ok") << r.dump();
  // Both entries are distinct public pages, so neither is filtered out.
  EXPECT_EQ(r["data"]["results"].size(), 2u);
  req["arguments"] = {{"query", "city museum parking"}};
  r = call(req);
  EXPECT_EQ(r["status"], "permission_denied");
  EXPECT_EQ(r["reason"], "query_outside_public_subject");
  // Reopened so that the fixture ends with an open database, as it began.
  con = store::Db::open(path_);
}

}  // namespace
}  // namespace kavio::chat
