// Microsoft tokens against the identity fake's Microsoft face: the
// application id's forms, the cache in the secret store, and silent
// refreshes under the lock beside the configuration.
#include "accounts/microsoft_auth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "testing/peers/fake_services.hpp"
#include "testing/peers/peer_process.hpp"

namespace kavio::accounts::microsoft_auth {
namespace {

namespace kc = platform::keychain;
namespace ga = google_auth;
namespace peers = testing::peers;
using nlohmann::ordered_json;

constexpr const char* APP = "3f2b8c1e-9d4a-4b7e-8a61-0c5d2e7f9b13";

// Upper case, surrounding braces and missing hyphens are all accepted and normalised to APP. A
// value one digit short or holding a non-hex letter yields "" rather than a partial id.
TEST(MicrosoftAuth, TheApplicationIdIsACanonicalUuidOrNothing) {
  const std::pair<const char*, const char*> forms[] = {
      {APP, APP},
      {"3F2B8C1E-9D4A-4B7E-8A61-0C5D2E7F9B13", APP},
      {"{3f2b8c1e-9d4a-4b7e-8a61-0c5d2e7f9b13}", APP},
      {"3f2b8c1e9d4a4b7e8a610c5d2e7f9b13", APP},
      {"3f2b8c1e-9d4a-4b7e-8a61-0c5d2e7f9b1", ""},
      {"3f2b8c1e-9d4a-4b7e-8a61-0c5d2e7f9bzz", ""},
      {"not-a-uuid", ""},
      {"", ""},
  };
  for (const auto& [raw, want] : forms) EXPECT_EQ(canonical_uuid(raw), want) << raw;
  const ordered_json none = ordered_json::object();
  EXPECT_EQ(client_id(none), "");
  // A configured value that is no UUID gives "" even though the packaged reader offers a valid
  // one. The packaged id counts when the configuration names none, as the next check shows.
  EXPECT_EQ(client_id({{"microsoft", {{"client_id", "nope"}}}}, [] { return std::optional<std::string>(R"({"client_id":")" + std::string(APP) + "\"}"); }), "");
  EXPECT_EQ(client_id(none, [] { return std::optional<std::string>(R"({"client_id":")" + std::string(APP) + "\"}"); }), APP);
  // Packaged text that does not parse as JSON also ends as "", not as an exception out of
  // client_id.
  EXPECT_EQ(client_id(none, [] { return std::optional<std::string>("{broken"); }), "");
  auto store = std::make_shared<kc::MemoryKeychain>();
  try {
    // The empty configuration has no application id, so there is no item to save under. The
    // ADD_FAILURE after it is reached only if save returns, which keeps a silent success from
    // passing.
    save(none, "{}", kc::security_compat_runner(store));
    ADD_FAILURE() << "saved";
  } catch (const MicrosoftAuthError& e) {
    EXPECT_STREQ(e.what(), NOT_AVAILABLE);
  }
  EXPECT_EQ(casefold("Owner@Example.ORG"), casefold("owner@example.org"));
  EXPECT_EQ(casefold("STRASSE@x.org"), casefold("straße@x.org"));
}

// The fake identity service is shared by the whole suite, while home_, store_ and runner_ are new
// for each test. Consents and the request log therefore outlive a test: a test sets the consent it
// needs and compares request counts with an earlier reading instead of expecting absolute numbers.
class MicrosoftTokens : public ::testing::Test {
 protected:
  // The order matters: the key is created in the directory's path, and the fake is built on the
  // key. The teardown deletes them in reverse for the same reason.
  static void SetUpTestSuite() {
    dir_ = new peers::PeerDir();
    key_ = new peers::TokenKey(dir_->path());
    id_ = new peers::FakeIdentity(*key_);
    id_->client("microsoft", APP);
  }
  static void TearDownTestSuite() {
    delete id_;
    delete key_;
    delete dir_;
  }

  // Authority and CA file both point at the fake, so token calls stay local. Only the account
  // varies, which lets a test ask for a different user than the one in the cache.
  ordered_json cfg(const std::string& account = "owner@example.org") const {
    return {{"microsoft",
             {{"client_id", APP}, {"authority", id_->url("/common")}, {"ca_file", id_->ca_file()}, {"account", account}}}};
  }

  // One consent at the fake, as the sign-in makes it; the cache it gives.
  Cache signed_in(const std::string& account) {
    id_->consent(ordered_json{{"face", "microsoft"}, {"allow", true}, {"account", account}});
    // The verifier stays here until the token request; the authorize request carries only its
    // challenge. The fake can then match the two halves of the exchange.
    const std::string verifier = ga::new_verifier();
    net::HttpRequest auth;
    auth.method = "GET";
    auth.ca_file = id_->ca_file();
    auth.timeout_seconds = 10;
    auth.url = id_->url("/common/oauth2/v2.0/authorize?" +
                        ga::form_encode({{"client_id", APP},
                                         {"redirect_uri", "http://127.0.0.1:9/"},
                                         {"response_type", "code"},
                                         {"scope", "User.Read Mail.Read Calendars.Read Mail.Send offline_access openid profile"},
                                         {"code_challenge", ga::challenge_for(verifier)},
                                         {"code_challenge_method", "S256"},
                                         {"state", "s"},
                                         {"prompt", "select_account"}}));
    // The redirect is read from the header and not followed, so nothing has to listen on the
    // redirect address.
    const std::string location = net::http_request(auth).header("Location");
    const auto at = location.find("code=");
    // With "?code=abc&state=s", at is the position of "code=", the value starts at at + 5, and its
    // length is (at + 8) - at - 5 = 3. If the code came last, find would return npos and substr
    // would stop at the end of the string.
    const std::string code = location.substr(at + 5, location.find('&', at) - at - 5);
    const ordered_json reply = ga::token_transport(id_->ca_file())(
        id_->url("/common/oauth2/v2.0/token"), {{"client_id", APP},
                                                {"code", code},
                                                {"code_verifier", verifier},
                                                {"grant_type", "authorization_code"},
                                                {"redirect_uri", "http://127.0.0.1:9/"}});
    Cache c;
    c.username = account;
    // A fixed value in the "<oid>.<tid>" shape; no id token is read on this path.
    c.home_account_id = "oid.tid";
    c.refresh_token = reply.value("refresh_token", "");
    c.access_token = reply.value("access_token", "");
    c.expires_at = 1;   // long expired: the next call refreshes
    // Mail.Send was consented above but is left out here, so a test asking for it starts from a
    // cache that is both expired and short of that scope.
    c.scopes = {"User.Read", "Mail.Read", "Calendars.Read"};
    return c;
  }

  // Code exchanges from signed_in post to the same path, so the path alone would count them too;
  // the grant type in the body tells them apart. The total covers the whole suite, so callers take
  // a reading before the step they measure.
  int refresh_grants() const {
    int n = 0;
    for (const auto& r : id_->requests())
      if (r["path"] == "/common/oauth2/v2.0/token" && r["body"].get<std::string>().find("grant_type=refresh_token") != std::string::npos)
        ++n;
    return n;
  }

  static peers::PeerDir* dir_;
  static peers::TokenKey* key_;
  static peers::FakeIdentity* id_;
  peers::PeerDir home_;
  // Must stay declared before runner_: members are initialised in declaration order, and runner_
  // is built from this pointer.
  std::shared_ptr<kc::MemoryKeychain> store_ = std::make_shared<kc::MemoryKeychain>();
  kc::KeychainRunner runner_ = kc::security_compat_runner(store_);
};
peers::PeerDir* MicrosoftTokens::dir_ = nullptr;
peers::TokenKey* MicrosoftTokens::key_ = nullptr;
peers::FakeIdentity* MicrosoftTokens::id_ = nullptr;

TEST_F(MicrosoftTokens, AnExpiredTokenIsRefreshedOnceAndTheCacheSaved) {
  const Cache first = signed_in("Owner@Example.org");
  ASSERT_FALSE(first.refresh_token.empty());
  save(cfg(), serialise(first), runner_);
  // The test never creates the "profile" directory itself. The lock file found there later shows
  // that access_token makes the place it needs.
  const std::string cfg_path = (home_.path() / "profile" / "config.yaml").string();
  TokenCalls calls;
  calls.runner = runner_;
  const int before = refresh_grants();
  const std::string token = access_token(cfg(), cfg_path, {"Mail.Send"}, calls);
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(refresh_grants(), before + 1);
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "profile" / LOCK_FILE));
  // Reads back through the secret store, because the returned token alone would not prove that the
  // refreshed cache was saved.
  const std::optional<Cache> saved = deserialise(read_cache(cfg(), runner_));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->access_token, token);
  EXPECT_NE(saved->refresh_token, first.refresh_token) << "the rotated refresh token is kept";
  // More than 600 seconds left is well beyond the 300 of EXPIRY_MARGIN_SECONDS, so the second call
  // below can be answered from the cache without another grant.
  EXPECT_GT(saved->expires_at, std::time(nullptr) + 600);
  // Fresh and covering the scope: no second request.
  EXPECT_EQ(access_token(cfg(), cfg_path, {"Mail.Send"}, calls), token);
  EXPECT_EQ(refresh_grants(), before + 1);
}

TEST_F(MicrosoftTokens, RefusalsNeedTheOwnerAgain) {
  const std::string cfg_path = (home_.path() / "config.yaml").string();
  TokenCalls calls;
  calls.runner = runner_;
  // Checks the exact owner line and not just the exception type, since the cases below differ
  // mainly in which line they must give.
  auto refused = [&](const ordered_json& c, const std::vector<std::string>& scopes, const char* line) {
    try {
      access_token(c, cfg_path, scopes, calls);
      ADD_FAILURE() << "a token for " << c.dump();
    } catch (const MicrosoftAuthError& e) {
      EXPECT_STREQ(e.what(), line);
    }
  };
  refused(cfg(), {}, NEEDS_SIGN_IN);   // no cache
  Cache c = signed_in("owner@example.org");
  save(cfg(), serialise(c), runner_);
  refused(cfg("someone@example.org"), {}, NEEDS_SIGN_IN);
  refused(cfg(""), {}, NEEDS_SIGN_IN);
  // This scope is in neither SCOPES nor ACTION_SCOPES. It gets its own line because signing in
  // again would not help.
  refused(cfg(), {"Files.ReadWrite"}, UNSUPPORTED_PERMISSION);
  refused(ordered_json::object(), {}, NOT_AVAILABLE);
  // The stored access token has expires_at 1, so the next call has to use the refresh token and
  // meets the revocation. A fresh access token would have been returned without asking the fake.
  id_->control("revoke", ordered_json{{"face", "microsoft"}, {"refresh_token", c.refresh_token}});
  refused(cfg(), {}, NEEDS_SIGN_IN);
  // Reading after forget gives "", the same as a store that never held a cache, not an error.
  forget(cfg(), runner_);
  EXPECT_EQ(read_cache(cfg(), runner_), "");
}

// A browser that follows the consent's redirect back to the listener.
std::string follow(const std::string& url, const std::string& ca_file, std::string* seen = nullptr) {
  if (seen) *seen = url;
  net::HttpRequest consent;
  consent.method = "GET";
  consent.url = url;
  consent.ca_file = ca_file;
  consent.timeout_seconds = 20;
  net::HttpRequest back;
  back.method = "GET";
  // The consent answers with a redirect, and its Location is the loopback address that connect put
  // in the request.
  back.url = net::http_request(consent).header("Location");
  back.timeout_seconds = 20;
  // This request is sent from inside the opener, so connect must have its listener bound before it
  // calls the opener.
  net::http_request(back);
  // The empty string is the opener's way of saying that a browser was started; other text counts
  // as a failure to open one.
  return "";
}

TEST_F(MicrosoftTokens, ConnectReturnsTheConsentedAccountAndItsCache) {
  id_->consent(ordered_json{{"face", "microsoft"}, {"allow", true}, {"account", "Chosen@Example.org"}});
  std::string consent;
  ConnectCalls calls;
  calls.opener = [&](const std::string& url) { return follow(url, id_->ca_file(), &consent); };
  calls.seconds = 60;
  // Passing true asks for the action scopes as well, which is why Mail.Send is expected both in
  // the cache and in the consent address.
  const Connected c = connect(cfg(), true, calls);
  EXPECT_EQ(c.username, "Chosen@Example.org");
  const std::optional<Cache> cache = deserialise(c.cache);
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->username, "Chosen@Example.org");
  EXPECT_FALSE(cache->refresh_token.empty());
  EXPECT_NE(cache->home_account_id.find('.'), std::string::npos);
  EXPECT_TRUE(std::any_of(cache->scopes.begin(), cache->scopes.end(), [](const auto& s) { return s == "Mail.Send"; }));
  for (const char* p : {"prompt=select_account", "code_challenge_method=S256", "state=", "nonce=", "Mail.Send"})
    EXPECT_NE(consent.find(p), std::string::npos) << p;
  EXPECT_EQ(read_cache(cfg(), runner_), "") << "nothing is saved by the sign-in itself";
  // The cache serves silent tokens for that account, whatever its case.
  save(cfg("chosen@example.org"), c.cache, runner_);
  TokenCalls tc;
  tc.runner = runner_;
  EXPECT_FALSE(access_token(cfg("chosen@example.org"), (home_.path() / "config.yaml").string(), {}, tc).empty());
}

TEST_F(MicrosoftTokens, ConnectRefusesWhatItCannotVerify) {
  // Takes calls by value, so the shortened limit stays local. The default of 180 seconds becomes
  // 30 while an explicit value, such as the 1 second used below, is kept. "connected" equals none
  // of the error lines, so an unexpected success fails the comparison.
  auto refusal = [&](const ordered_json& c, ConnectCalls calls) -> std::string {
    calls.seconds = calls.seconds == CONNECT_SECONDS ? 30 : calls.seconds;
    try {
      connect(c, false, calls);
    } catch (const MicrosoftAuthError& e) {
      return e.what();
    }
    return "connected";
  };
  auto following = [&] {
    ConnectCalls calls;
    calls.opener = [&](const std::string& url) { return follow(url, id_->ca_file()); };
    return calls;
  };
  // This consent stays in force until access_denied replaces it, so the forged key and wrong
  // tenant cases complete the exchange and fail only when the id token is checked.
  id_->consent(ordered_json{{"face", "microsoft"}, {"allow", true}, {"account", "owner@example.org"}});
  ordered_json not_uuid = cfg();
  not_uuid["microsoft"]["client_id"] = "kavio-app";
  EXPECT_EQ(refusal(not_uuid, following()), NOT_AVAILABLE);

  ConnectCalls forged = following();
  const std::string keys = *[&] {
    net::HttpRequest r;
    r.method = "GET";
    r.url = id_->url("/common/discovery/v2.0/keys");
    r.ca_file = id_->ca_file();
    return std::optional<std::string>(net::http_request(r).body);
  }();
  ordered_json other = ordered_json::parse(keys);
  // Only the modulus changes, to 256 bytes of 0x7f; the rest of the key entry stays as served. The
  // document still parses, and the refusal comes from the signature.
  other["keys"][0]["n"] = ga::base64url(std::string(256, '\x7f'));
  forged.keys = [&] { return std::optional<std::string>(other.dump()); };
  EXPECT_EQ(refusal(cfg(), forged), NOT_IDENTIFIED) << "a signature of another key";
  ordered_json wrong_tenant = cfg();
  // An authority naming one tenant accepts only that tenant's issuer. Keys, token exchange and
  // consent are all steered back to /common below, so the signature is genuine and the tenant is
  // the one thing wrong.
  wrong_tenant["microsoft"]["authority"] = id_->url("/11111111-2222-3333-4444-555555555555");
  ConnectCalls same_keys = following();
  same_keys.keys = [&] { return std::optional<std::string>(keys); };
  same_keys.transport = [&](const std::string&, const ga::Form& fields) {
    return ga::token_transport(id_->ca_file())(id_->url("/common/oauth2/v2.0/token"), fields);
  };
  // The fake's consent lives under /common; a stand-in opener turns the address there.
  same_keys.opener = [&](const std::string& url) {
    // Everything from "/oauth2/" on is kept, query included, so state, nonce and challenge still
    // match what connect generated.
    const std::string moved = id_->url("/common") + url.substr(url.find("/oauth2/"));
    return follow(moved, id_->ca_file());
  };
  EXPECT_EQ(refusal(wrong_tenant, same_keys), NOT_IDENTIFIED) << "a token of another tenant";

  // The redirect now carries an error in place of a code, and the listener must treat that as an
  // ended sign-in.
  id_->consent(ordered_json{{"face", "microsoft"}, {"error", "access_denied"}});
  EXPECT_EQ(refusal(cfg(), following()), DID_NOT_FINISH);
  ConnectCalls no_browser;
  no_browser.opener = [](const std::string&) { return std::string("browser_unavailable"); };
  EXPECT_EQ(refusal(cfg(), no_browser), DID_NOT_FINISH);
  ConnectCalls silent;
  silent.opener = [](const std::string&) { return std::string(); };
  // The opener reports success but nobody visits the listener, so only the time limit can end the
  // wait.
  silent.seconds = 1;
  EXPECT_EQ(refusal(cfg(), silent), DID_NOT_FINISH);
  EXPECT_EQ(read_cache(cfg(), runner_), "");
}

}  // namespace
}  // namespace kavio::accounts::microsoft_auth

#include "accounts/microsoft_signin.hpp"
#include "util/crypto.hpp"

namespace kavio::accounts::microsoft_signin {
namespace {

// The rows follow the order in which status tests its inputs. "pending first" fills in the other
// inputs too, proving that pending outranks them, and "reader failing" shows that the raw error
// text is replaced by a fixed line.
TEST(MicrosoftSignin, TheStatusTable) {
  struct Case {
    const char* name;
    Inputs in;
    const char* state;
    std::optional<std::string> account, detail;
  };
  const Case cases[] = {
      {"pending first", {true, "x", "a@x.org", true, std::nullopt, true}, "pending", std::nullopt,
       "Finish signing in in your browser"},
      {"error", {false, "Microsoft sign-in did not finish. Try again", "a@x.org", false, std::nullopt, false}, "error", "a@x.org",
       "Microsoft sign-in did not finish. Try again"},
      {"no read yet", {false, std::nullopt, "a@x.org", false, std::nullopt, false}, "on", "a@x.org",
       "Signed in; waiting for the first mail and calendar read"},
      {"reader failing", {false, std::nullopt, "a@x.org", true, "refresh failed", true}, "on", "a@x.org",
       "Microsoft could not refresh. Try signing in again"},
      {"actions on", {false, std::nullopt, "a@x.org", true, std::nullopt, true}, "on", "a@x.org",
       "Recent inbox and default calendar; email actions require your approval"},
      {"actions off", {false, std::nullopt, "a@x.org", true, std::nullopt, false}, "on", "a@x.org",
       "Recent inbox and default calendar; email actions are off"},
      {"off", Inputs{}, "off", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const Status s = status(c.in);
    EXPECT_EQ(s.state, c.state) << c.name;
    EXPECT_EQ(s.account, c.account) << c.name;
    EXPECT_EQ(s.detail, c.detail) << c.name;
  }
  const std::string id = microsoft_actions::connection_id("Owner@Example.org");
  EXPECT_EQ(id, microsoft_actions::connection_id("owner@example.ORG"));
  EXPECT_EQ(id, "microsoft-actions-" + util::sha256_hex("owner@example.org").substr(0, 16));
}

}  // namespace
}  // namespace kavio::accounts::microsoft_signin
