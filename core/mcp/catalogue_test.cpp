// The curated server list, its ranking and `connections catalogue`.
#include "mcp/catalogue.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "mcp/catalogue_rank.hpp"
#include "mcp/connections.hpp"
#include "util/process.hpp"
#include "util/strict_json.hpp"
#include "util/testing.hpp"

namespace kavio::mcp::catalogue {
namespace {

// Keeps the array's order, so one comparison checks both which entries are there and their
// sequence.
std::vector<std::string> ids(const Json& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e["id"].get<std::string>());
  return out;
}

// Pins the ids, their order and the top-level flags, so adding, removing or moving an entry has to
// be matched here.
TEST(connection_catalogue, EntriesInOrderWithTheirFlags) {
  const Json c = catalogue();
  EXPECT_EQ(c["version"], 1);
  EXPECT_EQ(ids(c["entries"]), (std::vector<std::string>{"kavio-native", "kavio-native-actions", "slack-official",
                                                           "imap-mcp", "google-calendar-mcp", "filesystem", "notion",
                                                           "linear"}));
  EXPECT_EQ(c["custom_servers"], true);
  EXPECT_EQ(c["automatic_downloads"], false);
  EXPECT_EQ(c["discovery_grants_authority"], false);
  // These are the keys base() writes. The trace adds the entry's id to a failure, which would
  // otherwise name only the key.
  for (const auto& e : c["entries"]) {
    SCOPED_TRACE(e["id"].get<std::string>());
    for (const char* key : {"id", "name", "location", "status", "reads", "writes", "authentication", "licence",
                            "publisher", "reference", "change_detection", "data_flow"})
      EXPECT_TRUE(e.contains(key)) << key;
  }
  const Json notion = *entry("notion");
  EXPECT_EQ(notion["oauth"]["redirect_uri"], "http://127.0.0.1:47932/callback");
  EXPECT_EQ(notion["oauth"]["dcr"], true);
  EXPECT_EQ(notion["poll"]["adapter"], "notes_v1");
  EXPECT_EQ(notion["poll"]["arguments"]["filters"]["edited_by_user_ids"], Json::array({"me"}));
  EXPECT_EQ(entry("linear")->at("poll")["owner_only"], true);
  // The missing `oauth` block is what keeps Slack out of the sign-in entries in the next test.
  EXPECT_FALSE(entry("slack-official")->contains("oauth"));
  EXPECT_EQ(entry("kavio-native")->at("data_flow"), "Native source → local MCP process → local core interpretation");
  EXPECT_FALSE(entry("nope").has_value());
}

TEST(connection_catalogue, SignInEntriesAndWhatTheyBring) {
  EXPECT_FALSE(signs_in(*entry("slack-official")));
  EXPECT_TRUE(signs_in(*entry("notion")));
  EXPECT_TRUE(signs_in(*entry("linear")));
  // Hand-made entries separate the two conditions: the first has neither a usable client id nor
  // `dcr`, the second has a client id and no `dcr` at all.
  EXPECT_FALSE(signs_in(Json{{"url", "https://x.example/mcp"}, {"oauth", {{"client_id", ""}, {"dcr", false}}}}));
  EXPECT_TRUE(signs_in(Json{{"url", "https://x.example/mcp"}, {"oauth", {{"client_id", "c"}}}}));
  EXPECT_EQ(ids(remote_entries()), (std::vector<std::string>{"notion", "linear"}));
  // Slack is in the catalogue but does not sign in, so a lookup by provider finds nothing.
  EXPECT_FALSE(for_provider("slack").has_value());
  EXPECT_EQ(for_provider("linear")->at("id"), "linear");

  // Covers the four shapes of `source`: a list, a single text, a list with an unknown kind in the
  // middle whose neighbours keep their order, and no `source` at all.
  const std::pair<Json, std::vector<std::string>> cases[] = {
      {*entry("notion"), {"Notes"}},
      {Json{{"source", "mail"}}, {"Mail"}},
      {Json{{"source", {"tasks", "unknown", "calendar"}}}, {"Tasks", "Calendar"}},
      {Json{{"id", "x"}}, {}},
  };
  for (const auto& [e, words] : cases) EXPECT_EQ(brings(e), words) << e.dump();
}

TEST(connection_catalogue, ManifestIsACopyTheConnectionsAccept) {
  Json m = manifest(*entry("notion"));
  EXPECT_EQ(m["oauth"]["account"], "mcp-notion");
  EXPECT_EQ(m["transport"], "http");
  EXPECT_EQ(m["location"], "provider");
  EXPECT_EQ(m["source"], "notes");
  EXPECT_EQ(m["reviewed"], false);
  EXPECT_EQ(m["read_tools"], Json::object());
  EXPECT_EQ(m["write_tools"], Json::object());
  EXPECT_EQ(m["poll"], entry("notion")->at("poll"));
  // The registration's own check accepts it as it stands.
  EXPECT_NO_THROW(connections::validate(m));
  EXPECT_NO_THROW(connections::validate(manifest(*entry("linear"))));

  // The edits reach into nested members, where storage shared with the catalogue would show. The
  // lookups that follow must still give the original tool, adapter, host count and scope.
  m["poll"]["tool"] = "changed";
  m["upstream_hosts"].push_back("elsewhere.example");
  m["oauth"]["scope"] = "all";
  auto spec = poll_spec("notion");
  ASSERT_TRUE(spec.has_value());
  (*spec)["adapter"] = "changed";
  EXPECT_EQ(entry("notion")->at("poll")["tool"], "notion-search");
  EXPECT_EQ(poll_spec("notion")->at("adapter"), "notes_v1");
  EXPECT_EQ(entry("notion")->at("upstream_hosts").size(), 1u);
  EXPECT_EQ(entry("notion")->at("oauth")["scope"], "default");
  // manifest() adds the account to its own copy, so the entry must not have gained one.
  EXPECT_FALSE(entry("notion")->at("oauth").contains("account"));
  EXPECT_FALSE(poll_spec("slack-official").has_value());
}

TEST(connection_catalogue, RankingScores) {
  using catalogue_rank::scores;
  // N is 3. "ticket" is in two documents and "number" in one, so the first scores ln 2.5 + ln 4,
  // about 2.30, and the second ln 2.5, about 0.92.
  const auto s = scores("Ticket NUMBER", {"ticket number", "ticket", "weather"});
  EXPECT_DOUBLE_EQ(s[0], std::log(1 + 3.0 / 2) + std::log(1 + 3.0 / 1));
  EXPECT_DOUBLE_EQ(s[1], std::log(1 + 3.0 / 2));
  EXPECT_DOUBLE_EQ(s[2], 0);
  // A token in every one of N documents adds ln 2 to each.
  for (const auto& d : scores("the", {"the a", "the b", "the c"})) EXPECT_DOUBLE_EQ(d, std::log(2.0));
  // A query without letters or digits has no tokens, yet each document still gets its score of 0,
  // so positions keep matching the input.
  EXPECT_EQ(scores("?!", {"a", "b"}), (std::vector<double>{0, 0}));
  EXPECT_EQ(scores("", {"a", "b"}), (std::vector<double>{0, 0}));
  EXPECT_TRUE(scores("x", {}).empty());
  // Any script, case folded; the underscore separates; a document's repeats count once.
  EXPECT_EQ(catalogue_rank::tokens("ÄRGER_straße Straße 42x"),
            (std::vector<std::string>{"ärger", "strasse", "42x"}));
  // N is 2 and the word is in one document, giving ln 3, about 1.10; the capital in the query is
  // folded away.
  const auto g = scores("Καλημέρα", {"καλημέρα κόσμε", "hello"});
  EXPECT_DOUBLE_EQ(g[0], std::log(1 + 2.0 / 1));
  EXPECT_DOUBLE_EQ(g[1], 0);
}

// Runs the real program in a child process, with a temporary HOME so that the result does not
// depend on the home of whoever runs the test.
TEST(connection_catalogue, CommandPrintsTheCatalogueWithoutADatabase) {
  kavio::util::testing::TempDir home;
  util::ProcessOptions opts;
  auto env = util::current_environment();
  env["HOME"] = home.str();
  // The parent directory does not exist either, so the checks on "absent" below would notice the
  // command creating even the folder for a database.
  env["QUENDO_DB"] = (home / "absent" / "quendo.db").string();
  // An inherited setting could otherwise point the child at a configuration outside the temporary
  // home.
  env.erase("QUENDO_CONFIG");
  opts.env = env;
  opts.timeout = std::chrono::seconds(60);
  const auto r = util::run_process({KAVIO_CORE, "connections", "catalogue"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.error_output;
  // rfind with position 0 tests for a prefix. It fixes the indentation and the key order, which
  // the parsed comparison below does not show as text.
  ASSERT_EQ(r.output.rfind("{\n  \"version\": 1,\n  \"entries\": [\n    {\n      \"id\": \"kavio-native\",", 0), 0u)
      << r.output.substr(0, 200);
  // The arrow must be printed as an ASCII escape; parsing the output then has to give back the
  // same catalogue.
  EXPECT_NE(r.output.find("\"data_flow\": \"Native source \\u2192 local MCP process"), std::string::npos);
  EXPECT_EQ(util::parse_strict_json(r.output), catalogue());
  EXPECT_FALSE(std::filesystem::exists(home / "absent" / "quendo.db"));
  EXPECT_FALSE(std::filesystem::exists(home / "absent"));

  // A rejected command line names every operation, the catalogue first.
  const auto bad = util::run_process({KAVIO_CORE, "connections", "catalogue", "extra"}, opts);
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.error_output.rfind("usage: quendo connections {catalogue|list|add-slack <id> [--actions]|", 0), 0u)
      << bad.error_output;
  // The leading bar and the trailing " <" make each match a whole operation name: "add" is not
  // satisfied by "add-slack", nor "connect" by "connections".
  for (const char* op : {"propose", "add", "discover", "connect", "disable", "approve-reads", "approve-actions"})
    EXPECT_NE(bad.error_output.find(std::string("|") + op + " <"), std::string::npos) << op;
  // The rejected command must leave the disk untouched as well.
  EXPECT_FALSE(std::filesystem::exists(home / "absent"));
}

}  // namespace
}  // namespace kavio::mcp::catalogue
