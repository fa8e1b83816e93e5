// Google tokens without a network: the client ladder, the refresh grant's
// fields and refusals through a recording transport, the secret store's
// items and the XOAUTH2 response. The token endpoint itself is exercised
// against the identity fake in the mail tests.
#include "accounts/google_auth.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

namespace kavio::accounts::google_auth {
namespace {

namespace kc = platform::keychain;
using nlohmann::ordered_json;

// Each row gets a fresh MemoryKeychain, so a secret stored for one row cannot reach the next. A
// null stored_secret leaves the store empty.
TEST(GoogleClient, TheLadderPicksConfiguredThenPackagedThenNone) {
  struct Case {
    const char* name;
    ordered_json cfg;
    std::optional<std::string> file;
    const char* stored_secret;
    OAuthClient want;
  };
  const ordered_json own{{"calendars", {{"google", {{"client_id", "own-id"}, {"client_secret", "cfg-secret"}}}}}};
  // The first two rows share one configuration: a stored kc-secret beats cfg-secret, and
  // cfg-secret counts only when the store holds none. The first row also offers file-id, which
  // must lose to own-id. A packaged file with only a web block, or one that does not parse, ends
  // at source "none" instead of raising.
  const Case cases[] = {
      {"configured, secret from the store", own, R"({"client_id":"file-id"})", "kc-secret", {"own-id", "kc-secret", "config"}},
      {"configured, secret from the file", own, std::nullopt, nullptr, {"own-id", "cfg-secret", "config"}},
      {"installed block", ordered_json::object(), R"({"installed":{"client_id":"p-id","client_secret":"p-s"}})", nullptr,
       {"p-id", "p-s", "bundled"}},
      {"flat file", ordered_json::object(), R"({"client_id":"f-id"})", nullptr, {"f-id", "", "bundled"}},
      {"web block only", ordered_json::object(), R"({"web":{"client_id":"w-id"}})", nullptr, {"", "", "none"}},
      {"unparsable file", ordered_json::object(), "{not json", nullptr, {"", "", "none"}},
      {"no file", ordered_json::object(), std::nullopt, nullptr, {"", "", "none"}},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<kc::MemoryKeychain>();
    if (c.stored_secret) store->store(CLIENT_SERVICE, "client", c.stored_secret);
    const auto file = c.file;
    const OAuthClient got = resolve_client(c.cfg, kc::security_compat_runner(store), [file] { return file; });
    EXPECT_EQ(got.client_id, c.want.client_id) << c.name;
    EXPECT_EQ(got.client_secret, c.want.client_secret) << c.name;
    EXPECT_EQ(got.source, c.want.source) << c.name;
  }
  try {
    // The runner is an empty std::function. Calling it would throw std::bad_function_call, which
    // the handler below does not catch, so the refusal has to come from the missing client id.
    require_client(ordered_json::object(), {}, no_packaged_client());
    ADD_FAILURE() << "no refusal";
  } catch (const GoogleAuthError& e) {
    EXPECT_EQ(std::string(e.what()), NO_CLIENT_MESSAGE);
  }
}

TEST(GoogleClient, TheRefreshGrantPostsItsFieldsAndNamesItsRefusals) {
  auto store = std::make_shared<kc::MemoryKeychain>();
  const kc::KeychainRunner runner = kc::security_compat_runner(store);
  const ordered_json cfg{
      {"calendars", {{"google", {{"client_id", "own-id"}, {"token_endpoint", "http://127.0.0.1:9/token"}}}}}};
  std::vector<std::pair<std::string, Form>> posts;
  ordered_json answer{{"access_token", "fresh"}};
  // The transport captures by reference, so assigning a new value to `answer` later in the test
  // changes the next reply.
  const TokenTransport transport = [&](const std::string& address, const Form& fields) {
    posts.emplace_back(address, fields);
    return answer;
  };
  try {
    access_token(cfg, "owner@example.org", transport, runner, no_packaged_client());
    ADD_FAILURE() << "no refusal";
  } catch (const GoogleAuthError& e) {
    EXPECT_EQ(std::string(e.what()), "owner@example.org is not connected");
  }
  // A missing refresh token is refused before any request goes out.
  EXPECT_TRUE(posts.empty());

  store_refresh_token("owner@example.org", "rt-1", runner);
  EXPECT_EQ(read_refresh_token("owner@example.org", runner), "rt-1");
  EXPECT_EQ(access_token(cfg, "owner@example.org", transport, runner, no_packaged_client()), "fresh");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].first, "http://127.0.0.1:9/token");
  // Form is a vector of pairs, so this comparison fixes the order of the fields as well as their
  // values. No client_secret field appears, because neither the store nor the configuration holds
  // one.
  const Form want = {{"client_id", "own-id"}, {"refresh_token", "rt-1"}, {"grant_type", "refresh_token"}};
  EXPECT_EQ(posts[0].second, want);

  // With a secret the grant carries it.
  store->store(CLIENT_SERVICE, "client", "s3cret");
  access_token(cfg, "owner@example.org", transport, runner, no_packaged_client());
  ASSERT_EQ(posts.size(), 2u);
  // The count is asserted first because the next line indexes the fourth field.
  ASSERT_EQ(posts[1].second.size(), 4u);
  EXPECT_EQ(posts[1].second[3], (std::pair<std::string, std::string>{"client_secret", "s3cret"}));

  // A well-formed reply that lacks access_token must still be refused, with the account named in
  // the text.
  answer = ordered_json{{"token_type", "Bearer"}};
  try {
    access_token(cfg, "owner@example.org", transport, runner, no_packaged_client());
    ADD_FAILURE() << "no refusal";
  } catch (const GoogleAuthError& e) {
    EXPECT_EQ(std::string(e.what()), "could not refresh access for owner@example.org");
  }

  store->fail_all(true);
  // With the store failing, a write raises but a read answers "", even though rt-1 was stored
  // above. A caller of the read cannot tell a failing store from an account that was never
  // connected.
  EXPECT_THROW(store_refresh_token("owner@example.org", "rt-2", runner), GoogleAuthError);
  EXPECT_EQ(read_refresh_token("owner@example.org", runner), "");
}

TEST(GoogleClient, Xoauth2AndFormText) {
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
  // and the "a" of "auth" is one. The length is 5 + 17 + 1 + 12 + 3 + 2 = 40 bytes.
  EXPECT_EQ(xoauth2("owner@example.org", "tok"), std::string("user=owner@example.org\x01" "auth=Bearer tok\x01\x01", 40));
  // The ü is two bytes in UTF-8, C3 BC, and each is escaped on its own, while the tilde passes
  // through unchanged.
  EXPECT_EQ(form_encode({{"scope", "a b"}, {"redirect_uri", "http://127.0.0.1:5/"}, {"x", "ü~"}}),
            "scope=a+b&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2F&x=%C3%BC~");
  EXPECT_EQ(token_endpoint(ordered_json::object()), DEFAULT_TOKEN_ENDPOINT);
}

}  // namespace
}  // namespace kavio::accounts::google_auth
