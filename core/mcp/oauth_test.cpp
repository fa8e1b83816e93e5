#include "mcp/oauth.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "mcp/session.hpp"
#include "net/http_client.hpp"
#include "testing/peers/fake_services.hpp"
#include "testing/peers/peer_process.hpp"

namespace kavio::mcp::oauth {
namespace {

namespace kc = platform::keychain;
namespace peers = testing::peers;

constexpr const char* OWNER = "owner@example.org";

std::string code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ConnectionFailure& e) {
    return e.code();
  }
  return "no failure";
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Every secret-store command, with the store behind it.
struct RecordingStore {
  std::shared_ptr<kc::MemoryKeychain> store = std::make_shared<kc::MemoryKeychain>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<kc::KeychainCommand>> seen = std::make_shared<std::vector<kc::KeychainCommand>>();
  kc::KeychainRunner runner() const {
    auto inner = kc::security_compat_runner(store);
    return [inner, mu = mu, seen = seen](const kc::KeychainCommand& c) {
      {
        std::lock_guard lock(*mu);
        seen->push_back(c);
      }
      return inner(c);
    };
  }
};

TEST(McpOAuth, StorageKeepsTokensAndOnlyAPublicRegistration) {
  RecordingStore rs;
  const Json fixed = {{"client_id", "fixed-client"}};
  KeychainStorage dcr("mcp-notion", fixed, true, rs.runner());
  KeychainStorage plain("mcp-linear", fixed, false, rs.runner());

  EXPECT_FALSE(dcr.get_tokens());
  EXPECT_FALSE(dcr.get_client_info()) << "a dynamic client has nothing until it registers";
  EXPECT_EQ(plain.get_client_info()->dump(), fixed.dump());

  dcr.set_tokens({{"access_token", "at-1"}, {"refresh_token", "rt-1"}});
  EXPECT_EQ((*dcr.get_tokens())["refresh_token"], "rt-1");
  EXPECT_TRUE(has_tokens("mcp-notion", rs.runner()));
  EXPECT_FALSE(has_tokens("mcp-linear", rs.runner()));

  const struct {
    const char* name;
    const KeychainStorage& storage;
    Json info;
    const char* code;
  } cases[] = {
      {"registration with a secret", dcr, {{"client_id", "dcr-1"}, {"client_secret", "s"}}, "unexpected_client_registration"},
      {"registration without an id", dcr, {{"client_name", "Kavio"}}, "unexpected_client_registration"},
      {"public registration", dcr, {{"client_id", "dcr-1"}}, "no failure"},
      {"fixed client, another id", plain, {{"client_id", "other"}}, "unexpected_client_registration"},
      {"fixed client with a secret", plain, {{"client_id", "fixed-client"}, {"client_secret", "s"}},
       "unexpected_client_registration"},
      {"fixed client as it is", plain, {{"client_id", "fixed-client"}}, "no failure"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of([&] { c.storage.set_client_info(c.info); }), c.code) << c.name;
  EXPECT_EQ((*dcr.get_client_info())["client_id"], "dcr-1");
  EXPECT_FALSE(rs.store->find(CLIENT_SERVICE, std::string("mcp-linear"))) << "a fixed client stores nothing";

  // Forgetting drops the grant and keeps this installation's registration.
  forget("mcp-notion", rs.runner());
  EXPECT_FALSE(has_tokens("mcp-notion", rs.runner()));
  EXPECT_TRUE(dcr.get_client_info());

  // Values travel on standard input; the existence check never asks for one.
  for (const auto& c : *rs.seen) {
    for (const auto& a : c.argv) EXPECT_EQ(a.find("rt-1"), std::string::npos) << a;
    if (c.argv.size() == 6 && c.argv[1] == "find-generic-password") {
      EXPECT_EQ(c.argv[2], "-s");
    }
  }
  const bool existence_without_w = std::any_of(rs.seen->begin(), rs.seen->end(), [](const kc::KeychainCommand& c) {
    return c.argv.size() == 6 && c.argv[1] == "find-generic-password" && c.argv[3] == TOKENS_SERVICE;
  });
  EXPECT_TRUE(existence_without_w);

  rs.store->fail_all(true);
  EXPECT_EQ(code_of([&] { dcr.set_tokens({{"access_token", "x"}}); }), "credential_storage_failed");
  EXPECT_EQ(code_of([&] { dcr.set_client_info({{"client_id", "dcr-2"}}); }), "credential_storage_failed");
}

TEST(McpOAuth, ResourceMetadataOfAChallenge) {
  const struct {
    const char* challenge;
    const char* url;
  } cases[] = {
      {R"(Bearer resource_metadata="https://h/.well-known/oauth-protected-resource/mcp")",
       "https://h/.well-known/oauth-protected-resource/mcp"},
      {R"(Bearer error="invalid_token", resource_metadata="https://h/m")", "https://h/m"},
      {"Bearer resource_metadata=https://h/m, error=x", "https://h/m"},
      {R"(Bearer other_resource_metadata="https://evil/m")", ""},
      {"Bearer realm=\"x\"", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resource_metadata_of(c.challenge), c.url) << c.challenge;
}

class McpOAuthFlow : public ::testing::Test {
 protected:
  McpOAuthFlow() : key_(dir_.path()), id_(key_), mcp_(&key_, id_.issuer()) {
    id_.consent({{"face", "as"}, {"allow", true}, {"account", OWNER}});
  }

  Json manifest(const std::string& account, int port) const {
    return Json{{"transport", "http"},
                {"location", "provider"},
                {"url", mcp_.mcp_url()},
                {"upstream_hosts", {"127.0.0.1", "127.0.0.1:" + std::to_string(id_.port())}},
                {"timeout_seconds", 30},
                {"oauth",
                 {{"client_id", ""},
                  {"redirect_uri", "http://127.0.0.1:" + std::to_string(port) + "/callback"},
                  {"scope", "read"},
                  {"account", account},
                  {"dcr", true}}}};
  }

  // A browser that follows the consent page's redirect back to us, after a
  // stray fetch of its own on the listener and a redirect without state.
  Opener browser(std::atomic<int>& opened, std::vector<int>* strays = nullptr) const {
    return [this, &opened, strays](const std::string& url) -> std::string {
      ++opened;
      net::HttpRequest consent;
      consent.method = "GET";
      consent.url = url;
      consent.ca_file = id_.ca_file();
      consent.timeout_seconds = 20;
      const auto r = net::http_request(consent);
      const std::string location = r.header("Location");
      if (location.empty()) return "";
      const std::string origin = location.substr(0, location.find('/', std::string("http://").size()));
      net::HttpRequest back;
      back.method = "GET";
      back.timeout_seconds = 20;
      if (strays) {
        for (const std::string& stray : {origin + "/favicon.ico", origin + "/callback?code=only-a-code"}) {
          back.url = stray;
          strays->push_back(net::http_request(back).status);
        }
      }
      back.url = location;
      if (strays) strays->push_back(net::http_request(back).status);
      else net::http_request(back);
      return "";
    };
  }

  ConnectOptions options(const RecordingStore& rs) const {
    ConnectOptions o;
    o.runner = rs.runner();
    o.ca_file = id_.ca_file();
    o.seconds = 60;
    return o;
  }

  int count_grants(const std::string& grant) const {
    int n = 0;
    for (const auto& r : id_.requests())
      if (r["path"] == "/as/token" && r["body"].get<std::string>().find("grant_type=" + grant) != std::string::npos) ++n;
    return n;
  }

  peers::PeerDir dir_{"kavio-mcp-oauth-"};
  peers::TokenKey key_;
  peers::FakeIdentity id_;
  peers::FakeMcpHttp mcp_;
};

TEST_F(McpOAuthFlow, ConnectRegistersSignsInAndLaterSessionsRefreshWithoutABrowser) {
  RecordingStore rs;
  std::atomic<int> opened{0};
  std::vector<int> strays;
  const Json m = manifest("mcp-notion", free_port());
  const Json inventory = connect(m, browser(opened, &strays), options(rs));
  EXPECT_EQ(opened, 1);
  EXPECT_TRUE(inventory["tools"].contains("env"));
  EXPECT_EQ(strays, (std::vector<int>{400, 400, 200})) << "strays are refused and the redirect still counts";

  const auto tokens = rs.store->find(TOKENS_SERVICE, std::string("mcp-notion"));
  ASSERT_TRUE(tokens);
  EXPECT_FALSE(Json::parse(*tokens).value("refresh_token", std::string()).empty());
  const auto client = rs.store->find(CLIENT_SERVICE, std::string("mcp-notion"));
  ASSERT_TRUE(client);
  EXPECT_FALSE(Json::parse(*client).contains("client_secret"));
  EXPECT_EQ(Json::parse(*client)["client_id"].get<std::string>().rfind("dcr-", 0), 0u);

  // The consent carried PKCE, state and the resource, and the registration was public.
  bool saw_authorize = false;
  for (const auto& r : id_.requests()) {
    if (r["path"] == "/as/register") {
      const Json body = Json::parse(r["body"].get<std::string>());
      EXPECT_EQ(body["token_endpoint_auth_method"], "none");
      EXPECT_EQ(body["client_name"], "Kavio");
      EXPECT_EQ(body["redirect_uris"], Json::array({m["oauth"]["redirect_uri"]}));
    }
    if (r["path"] == "/as/authorize") {
      saw_authorize = true;
      const std::string target = r["target"];
      for (const char* p : {"code_challenge_method=S256", "state=", "resource=", "response_type=code"})
        EXPECT_NE(target.find(p), std::string::npos) << p;
    }
  }
  EXPECT_TRUE(saw_authorize);

  // A background session uses the stored grant and opens nothing.
  auto discover = [&] { return run(m, [](ClientSession& s) { return mcp::inventory(s); }, rs.runner(), RunOptions::trusting(id_.ca_file())); };
  EXPECT_TRUE(discover()["tools"].contains("echo"));
  EXPECT_EQ(count_grants("refresh_token"), 0);

  // An expired token: the next session refreshes, and the rotated refresh token is kept.
  const std::string first_refresh = Json::parse(*tokens)["refresh_token"];
  Json expired = Json::parse(*rs.store->find(TOKENS_SERVICE, std::string("mcp-notion")));
  expired["expires_at"] = 0;
  rs.store->store(TOKENS_SERVICE, "mcp-notion", expired.dump());
  EXPECT_TRUE(discover()["tools"].contains("env"));
  EXPECT_EQ(count_grants("refresh_token"), 1);
  const Json after = Json::parse(*rs.store->find(TOKENS_SERVICE, std::string("mcp-notion")));
  EXPECT_NE(after["refresh_token"], first_refresh);

  // A revoked grant fails the background session and never opens a browser.
  id_.control("revoke", {{"account", OWNER}, {"face", "as"}});
  Json stale = after;
  stale["expires_at"] = 0;
  rs.store->store(TOKENS_SERVICE, "mcp-notion", stale.dump());
  EXPECT_EQ(code_of([&] { discover(); }), "connection_failed");
  EXPECT_EQ(opened, 1);

  // No token, code or verifier reached an argument of the secret store.
  for (const auto& c : *rs.seen)
    for (const auto& a : c.argv) EXPECT_EQ(a.find(first_refresh), std::string::npos);
}

TEST_F(McpOAuthFlow, AFixedPublicClientSignsInWithoutRegistering) {
  RecordingStore rs;
  std::atomic<int> opened{0};
  Json m = manifest("mcp-fixed", free_port());
  m["oauth"]["client_id"] = "fixed-client";
  m["oauth"].erase("dcr");
  id_.client("as", "fixed-client");
  EXPECT_TRUE(connect(m, browser(opened), options(rs))["tools"].contains("env"));
  EXPECT_TRUE(has_tokens("mcp-fixed", rs.runner()));
  EXPECT_FALSE(rs.store->find(CLIENT_SERVICE, std::string("mcp-fixed"))) << "a fixed client stores no registration";
  for (const auto& r : id_.requests()) EXPECT_NE(r["path"], "/as/register");
}

TEST_F(McpOAuthFlow, ConnectFailuresStoreNoGrant) {
  RecordingStore rs;
  std::atomic<int> opened{0};

  // A registration answered with a secret is no public client.
  id_.control("register", {{"client_secret", "handed-out"}});
  EXPECT_EQ(code_of([&] { connect(manifest("mcp-one", free_port()), browser(opened), options(rs)); }),
            "oauth_connection_failed");
  EXPECT_EQ(opened, 0) << "refused before any browser opens";
  id_.control("register", {{"client_secret", nullptr}});

  // A refused consent, a browser that cannot open, and no answer in time.
  id_.consent({{"face", "as"}, {"error", "access_denied"}});
  EXPECT_EQ(code_of([&] { connect(manifest("mcp-two", free_port()), browser(opened), options(rs)); }),
            "oauth_connection_failed");
  EXPECT_EQ(code_of([&] {
              connect(manifest("mcp-three", free_port()), [](const std::string&) { return std::string("browser_unavailable"); },
                      options(rs));
            }),
            "oauth_connection_failed");
  ConnectOptions quick = options(rs);
  quick.seconds = 2;
  EXPECT_EQ(code_of([&] { connect(manifest("mcp-four", free_port()), [](const std::string&) { return std::string(); }, quick); }),
            "oauth_connection_failed");

  // A consent address on a host the manifest did not review: refused before any browser opens.
  id_.consent({{"face", "as"}, {"allow", true}, {"account", "owner@example.org"}});
  const int shown = opened;
  id_.fail({{"path", "/.well-known/oauth-authorization-server/as"},
            {"method", "GET"},
            {"status", 200},
            {"count", 1},
            {"body", Json{{"issuer", id_.issuer()},
                          {"authorization_endpoint", "https://elsewhere.example/authorize"},
                          {"token_endpoint", id_.url("/as/token")},
                          {"registration_endpoint", id_.url("/as/register")},
                          {"code_challenge_methods_supported", {"S256"}}}
                         .dump()}});
  EXPECT_EQ(code_of([&] { connect(manifest("mcp-five", free_port()), browser(opened), options(rs)); }),
            "oauth_connection_failed");
  EXPECT_EQ(opened, shown);

  // A token reply past the bound is refused, not read.
  id_.fail({{"path", "/as/token"}, {"method", "POST"}, {"status", 200}, {"count", 1},
            {"body", "{\"pad\": \"" + std::string(MAX_REPLY_BYTES + 1, 'x') + "\"}"}});
  EXPECT_EQ(code_of([&] { connect(manifest("mcp-six", free_port()), browser(opened), options(rs)); }),
            "oauth_connection_failed");
  EXPECT_GT(opened, shown) << "the consent ran; its token reply was the fault";

  for (const char* account : {"mcp-one", "mcp-two", "mcp-three", "mcp-four", "mcp-five", "mcp-six"})
    EXPECT_FALSE(has_tokens(account, rs.runner())) << account;

  // A background session without a grant fails and opens nothing.
  const int before = opened;
  EXPECT_EQ(code_of([&] {
              run(manifest("mcp-none", free_port()), [](ClientSession& s) { return mcp::inventory(s); }, rs.runner(),
                  RunOptions::trusting(id_.ca_file()));
            }),
            "connection_failed");
  EXPECT_EQ(opened, before);
}

}  // namespace
}  // namespace kavio::mcp::oauth
