// The Google consent round trip against the identity fake's Google face:
// the consent address, the loopback callback and its refusals, the grant in
// the secret store only, and the configuration a grant writes.
#include "accounts/google_connect.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "accounts/loopback_callback.hpp"
#include "browser/browser_opener.hpp"
#include "config/config.hpp"
#include "net/http_client.hpp"
#include "testing/peers/fake_services.hpp"
#include "testing/peers/peer_process.hpp"
#include "util/yaml.hpp"

namespace kavio::accounts {
namespace {

namespace kc = platform::keychain;
namespace ga = google_auth;
namespace gc = google_connect;
namespace peers = testing::peers;
using nlohmann::ordered_json;

// Returns the parameter names in the order they appear, without decoding them. In an address
// without a '?', find gives npos, npos + 1 wraps to 0, and the whole text is read as the query.
std::vector<std::string> query_keys(const std::string& url) {
  std::vector<std::string> keys;
  std::string q = url.substr(url.find('?') + 1);
  std::stringstream in(q);
  for (std::string item; std::getline(in, item, '&');) keys.push_back(item.substr(0, item.find('=')));
  return keys;
}

TEST(GoogleConsent, TheAddressCarriesItsParametersInOrder) {
  const ordered_json cfg{{"calendars", {{"google", {{"client_id", "own-id"}, {"auth_endpoint", "https://a.test/auth"}}}}}};
  // These nine names are expected with or without a hint, and a hint adds login_hint at the end.
  const std::vector<std::string> nine = {"client_id", "redirect_uri", "response_type", "scope", "code_challenge",
                                         "code_challenge_method", "state", "access_type", "prompt"};
  std::vector<std::string> ten = nine;
  ten.push_back("login_hint");
  const std::string with_hint =
      ga::authorization_url(cfg, "http://127.0.0.1:5/", "v", "st", "me@example.org", ga::no_packaged_client(), true);
  EXPECT_EQ(query_keys(with_hint), ten);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(with_hint.rfind("https://a.test/auth?client_id=own-id&", 0), 0u) << with_hint;
  // With mail on, the mail scope follows the last calendar scope. The blank between scopes is
  // encoded as "+" and the colon and slashes as percent escapes.
  EXPECT_NE(with_hint.find("calendar.app.created+https%3A%2F%2Fmail.google.com%2F"), std::string::npos);
  EXPECT_NE(with_hint.find("&login_hint=me%40example.org"), std::string::npos);
  const std::string bare = ga::authorization_url(cfg, "http://127.0.0.1:5/", "v", "st", "", ga::no_packaged_client(), false);
  EXPECT_EQ(query_keys(bare), nine);
  EXPECT_EQ(bare.find("mail.google.com"), std::string::npos);
  EXPECT_NE(bare.find("code_challenge=" + ga::challenge_for("v") + "&"), std::string::npos);
  EXPECT_EQ(ga::auth_endpoint(ordered_json::object()), ga::DEFAULT_AUTH_ENDPOINT);
  // An empty configuration and no packaged client leave no client id, so no address may be built.
  EXPECT_THROW(ga::authorization_url(ordered_json::object(), "x", "v", "s", "", ga::no_packaged_client(), false),
               ga::GoogleAuthError);

  const std::string v1 = ga::new_verifier(), v2 = ga::new_verifier();
  // 64 bytes are 512 bits, and at 6 bits a character that takes 86 characters. The 32-byte SHA-256
  // digest behind the challenge takes 43 in the same way.
  EXPECT_EQ(v1.size(), 86u);
  EXPECT_NE(v1, v2);
  EXPECT_EQ(ga::challenge_for(v1).size(), 43u);
  // A "+", "/" or "=" here would mean plain base64 or padding, neither of which belongs in a PKCE
  // verifier.
  EXPECT_EQ(v1.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // The example verifier of the PKCE specification.
  EXPECT_EQ(ga::challenge_for("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(GoogleConsent, TheRedirectIsReadOrRefused) {
  struct Case {
    const char* query;
    const char* code;
    const char* state;
    const char* error;
  };
  // A null error marks a row that must parse. A redirect without a state is accepted at this level
  // with an empty state, and connect_detailed then refuses it when it compares. An empty code
  // counts as a missing one.
  const Case cases[] = {
      {"code=abc&state=xyz", "abc", "xyz", nullptr},
      {"state=xyz&code=a%2Fb+c", "a/b c", "xyz", nullptr},
      {"code=abc", "abc", "", nullptr},
      {"error=access_denied&state=xyz", nullptr, nullptr, "Google refused the connection: access_denied"},
      {"state=xyz", nullptr, nullptr, "no authorization code in the redirect"},
      {"code=&state=xyz", nullptr, nullptr, "no authorization code in the redirect"},
  };
  for (const auto& c : cases) {
    try {
      const ga::Redirect r = ga::parse_redirect(c.query);
      // Reaching this line means nothing was raised, so a row that expects an error fails here.
      EXPECT_FALSE(c.error) << c.query;
      if (c.code) {
        EXPECT_EQ(r.code, c.code) << c.query;
      }
      if (c.state) {
        EXPECT_EQ(r.state, c.state) << c.query;
      }
    } catch (const ga::GoogleAuthError& e) {
      // This has to be an ASSERT: the next line compares a string with c.error, which must not be
      // a null pointer.
      ASSERT_TRUE(c.error) << c.query << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(GoogleConsent, AQueryIsReadFieldByFieldAndTheFirstOfANameCounts) {
  using Fields = std::map<std::string, std::string>;
  struct Case {
    const char* query;
    Fields want;
  };
  // Names and values are split at "=" before decoding, so "k%3Dy=v%26w" gives the name "k=y" and
  // the value "v&w". The empty item between two "&" is skipped, and "flag" without "=" gets an
  // empty value. A leading "?" is kept as part of the name.
  const Case cases[] = {
      {"", {}},
      {"a=1&b=two+words", {{"a", "1"}, {"b", "two words"}}},
      {"code=first&code=second", {{"code", "first"}}},
      {"k%3Dy=v%26w&&flag", {{"k=y", "v&w"}, {"flag", ""}}},
      {"bad=%zz&cut=%4", {{"bad", "%zz"}, {"cut", "%4"}}},
      {"?code=x", {{"?code", "x"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ga::query_fields(c.query), c.want) << c.query;
  // The redirect drops one leading '?' and keeps the first of a repeated code.
  EXPECT_EQ(ga::parse_redirect("?code=one&code=two&state=s").code, "one");
}

TEST(GoogleConsent, TheOverrideIsTheOrderedUnionOfBothLists) {
  // Wraps an account list in the nesting that a configuration file uses.
  auto base = [](ordered_json list) { return ordered_json{{"calendars", {{"google", {{"accounts", list}}}}}}; };
  struct Case {
    const char* name;
    std::vector<ordered_json> bases;
    const char* account;
    ordered_json want;
  };
  const Case cases[] = {
      {"first grant", {ordered_json::object(), ordered_json::object()}, "a@x.org", {"a@x.org"}},
      {"re-grant keeps the list", {base({"a@x.org", "b@x.org"}), base({"b@x.org"})}, " a@x.org ", {"a@x.org", "b@x.org"}},
      {"second account appends", {base({"a@x.org"}), ordered_json::object()}, "b@x.org", {"a@x.org", "b@x.org"}},
      {"both bases, file first", {base({"a@x.org", " ", 7}), base({"c@x.org", "a@x.org"})}, "b@x.org",
       {"a@x.org", "c@x.org", "b@x.org"}},
  };
  for (const auto& c : cases) {
    const ordered_json o = gc::connection_override(c.account, c.bases, false);
    EXPECT_EQ(o["calendars"]["google"]["accounts"], c.want) << c.name;
    EXPECT_EQ(o["calendars"]["write_provider"], "google") << c.name;
    EXPECT_FALSE(o.contains("messages")) << c.name;
  }
  // With no bases at all, the account list holds just the new account. Comparing the dumped text
  // also fixes the order of the keys.
  const ordered_json mail = gc::connection_override("a@x.org", {}, true);
  EXPECT_EQ(mail["messages"]["imap"].dump(), R"({"host":"imap.gmail.com","username":"a@x.org","auth":"google"})");
}

TEST(GoogleConsent, RecordingKeepsTheFilesOtherKeysAndOrder) {
  peers::PeerDir dir;
  const std::string path = (dir.path() / "config.yaml").string();
  {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before record_connection reads it.
    std::ofstream(path) << "zeta: 1\ncalendars:\n  google:\n    client_id: own-id\n    accounts: [a@x.org]\n  "
                           "custom_key: keep\nalpha: \"06:45\"\n";
  }
  const ordered_json live{{"calendars", {{"google", {{"accounts", {"live@x.org"}}}}}}};
  const ordered_json o = gc::record_connection("b@x.org", live, path, true);
  // The file's own account comes first, then the one from `live`, then the newly connected one.
  EXPECT_EQ(o["calendars"]["google"]["accounts"], (ordered_json{"a@x.org", "live@x.org", "b@x.org"}));
  const ordered_json doc = config::load_config(path);
  // client_id, custom_key and alpha are not in the override, so finding them afterwards shows that
  // the write merged into the file and did not replace it. The quoted time must also come back as
  // text.
  EXPECT_EQ(doc["calendars"]["google"]["client_id"], "own-id");
  EXPECT_EQ(doc["calendars"]["custom_key"], "keep");
  EXPECT_EQ(doc["alpha"], "06:45");
  EXPECT_EQ(doc["calendars"]["write_provider"], "google");
  EXPECT_EQ(doc["messages"]["imap"]["auth"], "google");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // Order is checked on the raw text, by the position of each top-level key in the written file.
  EXPECT_LT(text.str().find("zeta"), text.str().find("calendars"));
  EXPECT_LT(text.str().find("calendars"), text.str().find("alpha"));
  // The comparison is exact: the owner can read and write, and every group, other and execute bit
  // must be clear.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(GoogleConsent, AClientSecretInTheFileMovesIntoTheSecretStore) {
  peers::PeerDir dir;
  const std::string path = (dir.path() / "config.yaml").string();
  { std::ofstream(path) << "calendars:\n  google:\n    client_id: own-id\n    client_secret: from-file\n    other: 1\n"; }
  auto store = std::make_shared<kc::MemoryKeychain>();
  const kc::KeychainRunner runner = kc::security_compat_runner(store);
  std::ostringstream diag;
  // The file holds the secret, but the configuration passed in does not, so the call answers false
  // and moves nothing. The next call passes the loaded file and does the move.
  EXPECT_FALSE(ga::move_client_secret_from_file(ordered_json::object(), path, runner, diag));
  EXPECT_TRUE(ga::move_client_secret_from_file(config::load_config(path), path, runner, diag));
  EXPECT_EQ(diag.str(), "quendo: calendars.google.client_secret moved into the secret store\n");
  EXPECT_EQ(ga::read_client_secret(runner), "from-file");
  const ordered_json doc = config::load_config(path);
  EXPECT_FALSE(doc["calendars"]["google"].contains("client_secret"));
  EXPECT_EQ(doc["calendars"]["google"]["other"], 1);
  std::ostringstream again;
  // The key has left the file by now, so a second run answers false and writes no line.
  EXPECT_FALSE(ga::move_client_secret_from_file(config::load_config(path), path, runner, again));
  EXPECT_EQ(again.str(), "");
  // A stored secret wins over a file's later copy, which still leaves the file.
  { std::ofstream(path) << "calendars:\n  google:\n    client_id: own-id\n    client_secret: newer\n"; }
  EXPECT_TRUE(ga::move_client_secret_from_file(config::load_config(path), path, runner, again));
  // The file's "newer" is discarded: the store already held "from-file", and a stored secret is
  // not overwritten.
  EXPECT_EQ(ga::read_client_secret(runner), "from-file");
}

// One identity fake, a client with a secret in the secret store.
class GoogleRoundTrip : public ::testing::Test {
 protected:
  // The fake is shared by the whole suite, so its consent setting carries over between tests. Each
  // object is built from the one before it, hence the order here and the reverse order in
  // TearDownTestSuite.
  static void SetUpTestSuite() {
    dir_ = new peers::PeerDir();
    key_ = new peers::TokenKey(dir_->path());
    id_ = new peers::FakeIdentity(*key_);
    id_->client("google", "desktop-client", "s3cret");
  }
  static void TearDownTestSuite() {
    delete id_;
    delete key_;
    delete dir_;
  }
  // Resets the shared fake to an allowed consent, since a test may leave it declining. The secret
  // store needs no clearing, because each test has its own fixture object and so its own store_.
  void SetUp() override {
    id_->consent(ordered_json{{"face", "google"}, {"allow", true}});
    store_->store(ga::CLIENT_SERVICE, "client", "s3cret");
  }

  // No client_secret is listed, so the one in store_ is what the token request carries. The
  // ca_file entry is needed for the default transport to accept the fake's certificate.
  ordered_json cfg() const {
    return {{"calendars",
             {{"google",
               {{"client_id", "desktop-client"},
                {"auth_endpoint", id_->url("/o/oauth2/v2/auth")},
                {"token_endpoint", id_->url("/token")},
                {"ca_file", id_->ca_file()}}}}}};
  }

  // An opener that plays the browser: the consent answers with a redirect
  // to the loopback, which is then visited (after `before`, with the query
  // changed by `change`).
  platform::browser::Opener browser(std::function<std::string(std::string)> change = nullptr,
                                    std::function<void(const std::string&)> before = nullptr) {
    // connect_detailed calls the opener before it waits, and this one visits the redirect before
    // it returns. The handler has therefore answered by the time the wait begins, and page_ and
    // page_status_ are already set.
    return [this, change, before](const std::string& url) {
      opened_ = url;
      net::HttpRequest consent;
      consent.method = "GET";
      consent.url = url;
      consent.ca_file = id_->ca_file();
      consent.timeout_seconds = 10;
      std::string location = net::http_request(consent).header("Location");
      if (change) location = change(location);
      const std::string origin = location.substr(0, location.find('/', 8));
      if (before) before(origin);
      net::HttpRequest visit;
      visit.method = "GET";
      visit.url = location;
      visit.timeout_seconds = 10;
      const net::HttpResponse page = net::http_request(visit);
      page_status_ = page.status;
      page_ = page.body;
      // An empty answer tells connect_detailed that a browser was started.
      return std::string();
    };
  }

  // token_transport and client_reader stay empty, so these tests use the default transport with
  // the configuration's ca_file and have no packaged client.
  gc::Calls calls(platform::browser::Opener opener) {
    gc::Calls c;
    c.opener = std::move(opener);
    c.runner = runner_;
    c.diagnostics = &diag_;
    return c;
  }

  void expect_refused(const gc::Calls& c, const std::string& hint, const std::string& line) {
    try {
      gc::connect_detailed(cfg(), hint, false, c);
      ADD_FAILURE() << "connected";
    } catch (const ga::GoogleAuthError& e) {
      EXPECT_EQ(std::string(e.what()), line);
    }
    // An empty hint is checked under "default", the name connect_detailed falls back to, so a
    // token stored there by mistake would be found.
    EXPECT_EQ(ga::read_refresh_token(hint.empty() ? "default" : hint, runner_), "");
  }

  static peers::PeerDir* dir_;
  static peers::TokenKey* key_;
  static peers::FakeIdentity* id_;
  std::shared_ptr<kc::MemoryKeychain> store_ = std::make_shared<kc::MemoryKeychain>();
  // Members are initialised in the order they are declared, so store_ has to stay above runner_,
  // which is built from it.
  kc::KeychainRunner runner_ = kc::security_compat_runner(store_);
  std::ostringstream diag_;
  std::string opened_, page_;
  int page_status_ = 0;
};
peers::PeerDir* GoogleRoundTrip::dir_ = nullptr;
peers::TokenKey* GoogleRoundTrip::key_ = nullptr;
peers::FakeIdentity* GoogleRoundTrip::id_ = nullptr;

TEST_F(GoogleRoundTrip, AConsentStoresTheGrantUnderTheAccountOnly) {
  // The browser's own favicon fetch before the redirect changes nothing.
  int favicon = 0;
  // The favicon request reaches the listener after the consent and before the redirect. It gets a
  // 404 and must not use up the single answer the listener gives, or the connection below would
  // fail.
  const gc::Connected c = gc::connect_detailed(cfg(), "owner@example.org", true, calls(browser(nullptr, [&](const std::string& origin) {
    net::HttpRequest q;
    q.method = "GET";
    q.url = origin + "/favicon.ico";
    q.timeout_seconds = 10;
    favicon = net::http_request(q).status;
  })));
  EXPECT_EQ(favicon, 404);
  EXPECT_EQ(c.account, "owner@example.org");
  EXPECT_EQ(c.refresh_token.rfind("1//", 0), 0u);
  EXPECT_EQ(ga::read_refresh_token("owner@example.org", runner_), c.refresh_token);
  EXPECT_EQ(page_status_, 200);
  EXPECT_NE(page_.find("<h1>Kavio is connected.</h1><p>Your calendar is linked. Nothing was sent anywhere.</p>"),
            std::string::npos);
  EXPECT_NE(page_.find("You can close this tab."), std::string::npos);
  EXPECT_EQ(diag_.str(), "quendo: connected Google Calendar for owner@example.org\n");
  // The mail argument is true, so the address that was opened must ask for the mail scope too.
  EXPECT_NE(opened_.find("mail.google.com"), std::string::npos);
  // The grant works: a fresh access token by the refresh grant.
  EXPECT_FALSE(ga::access_token(cfg(), "owner@example.org", nullptr, runner_, ga::no_packaged_client()).empty());
  // The code exchange sent the client's secret from the store, and the token never reached the page.
  EXPECT_EQ(page_.find(c.refresh_token), std::string::npos);
}

TEST_F(GoogleRoundTrip, RefusalsStoreNothing) {
  // Another state.
  gc::Calls altered = calls(browser([](std::string location) {
    // Everything from "state=" on is replaced while the code ahead of it survives, so the state
    // comparison is what refuses this redirect.
    const auto at = location.find("state=");
    return location.substr(0, at) + "state=forged";
  }));
  expect_refused(altered, "second@example.org", "state did not match");
  EXPECT_EQ(page_status_, 400);
  EXPECT_NE(page_.find("<h1>That didn&#39;t connect.</h1><p>state did not match</p>"), std::string::npos);

  // The owner declines; the error text is escaped on the page.
  gc::Calls hostile = calls(browser([](std::string location) {
    // The state here is wrong as well, yet the `error` text is what gets reported, because
    // parse_redirect raises before any state is compared.
    return location.substr(0, location.find('?')) + "?error=%3Cscript%3Ex&state=s";
  }));
  // The exception carries the text as it was decoded. Escaping happens only where the page is
  // built, as the next two checks show.
  expect_refused(hostile, "second@example.org", "Google refused the connection: <script>x");
  EXPECT_NE(page_.find("Google refused the connection: &lt;script&gt;x"), std::string::npos);
  EXPECT_EQ(page_.find("<script>"), std::string::npos);

  // Here the refusal comes from the fake's own consent answer and the redirect is not altered.
  id_->consent(ordered_json{{"face", "google"}, {"error", "access_denied"}});
  expect_refused(calls(browser()), "second@example.org", "Google refused the connection: access_denied");

  // No answer: the listener closes and nothing waits on.
  gc::Calls silent = calls([](const std::string&) { return std::string(); });
  // Shortens the 300-second default so that the test waits one second for an answer that never
  // comes.
  silent.timeout_seconds = 1;
  expect_refused(silent, "", gc::NO_ANSWER_MESSAGE);

  // No browser.
  expect_refused(calls([](const std::string&) { return std::string(platform::browser::BROWSER_UNAVAILABLE); }), "",
                 "could not open the browser for the consent screen");

  // No client: nothing opens.
  bool opened = false;
  gc::Calls none = calls([&](const std::string&) {
    opened = true;
    return std::string();
  });
  try {
    // The store still holds a client secret, but a secret without a client id is no client, so the
    // call must refuse before it reaches the opener.
    gc::connect_detailed(ordered_json::object(), "x@example.org", false, none);
    ADD_FAILURE() << "connected";
  } catch (const ga::GoogleAuthError& e) {
    EXPECT_EQ(std::string(e.what()), ga::NO_CLIENT_MESSAGE);
  }
  EXPECT_FALSE(opened);

  // A failing secret store: the client secret cannot be read either.
  id_->consent(ordered_json{{"face", "google"}, {"allow", true}});
  store_->fail_all(true);
  try {
    gc::connect_detailed(cfg(), "owner@example.org", false, calls(browser()));
    ADD_FAILURE() << "connected";
  } catch (const ga::GoogleAuthError& e) {
    // The exchange goes without the secret and is refused, or the grant cannot be stored.
    const std::string text = e.what();
    EXPECT_TRUE(text.rfind("google token endpoint returned 401", 0) == 0 ||
                text == "could not store the token for owner@example.org")
        << text;
  }
}

TEST_F(GoogleRoundTrip, ConnectAndRecordWritesTheGrantsConfiguration) {
  peers::PeerDir dir;
  const std::string path = (dir.path() / "config.yaml").string();
  { std::ofstream(path) << "owner_key: kept\ncalendars:\n  google:\n    accounts: [first@example.org]\n"; }
  const gc::Recorded r = gc::connect_and_record(cfg(), path, "owner@example.org", false, calls(browser()));
  EXPECT_EQ(r.account, "owner@example.org");
  const ordered_json doc = config::load_config(path);
  EXPECT_EQ(doc["owner_key"], "kept");
  EXPECT_EQ(doc["calendars"]["write_provider"], "google");
  EXPECT_EQ(doc["calendars"]["google"]["accounts"], (ordered_json{"first@example.org", "owner@example.org"}));
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // The raw text is searched, so the refresh token would be found under any key.
  EXPECT_EQ(text.str().find(r.refresh_token), std::string::npos);
}

TEST(LoopbackCallbackTest, OnlyTheFirstRequestOfThePathCounts) {
  int calls = 0;
  LoopbackCallback cb(0, "/cb", [&](const std::string& q) {
    ++calls;
    return CallbackPage{200, "got " + q};
  });
  auto get = [&](const std::string& target, const std::string& method = "GET") {
    net::HttpRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(cb.port()) + target;
    r.timeout_seconds = 10;
    return net::http_request(r);
  };
  // Before any request arrives the wait runs out and answers false. The listener keeps running and
  // can be waited on again.
  EXPECT_FALSE(cb.wait(std::chrono::milliseconds(10)));
  // A wrong path and a wrong method both get a 404 without calling the handler, and neither counts
  // as the one awaited request.
  EXPECT_EQ(get("/other?code=1").status, 404);
  EXPECT_EQ(get("/cb?code=1", "POST").status, 404);
  const net::HttpResponse first = get("/cb?code=2");
  EXPECT_EQ(first.status, 200);
  // The handler receives the query alone, without the path or the "?".
  EXPECT_EQ(first.body, "got code=2");
  EXPECT_EQ(first.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(cb.wait(std::chrono::seconds(30)));
  // The path has been answered once, so a repeat gets a 404 and the count stays at 1. In the
  // sign-in this keeps a reloaded tab from replacing the first outcome.
  EXPECT_EQ(get("/cb?code=3").status, 404);
  EXPECT_EQ(calls, 1);
  // The port is copied before stop() so that the request below can aim at the same address and
  // show that nothing listens there any more.
  const int port = cb.port();
  cb.stop();
  net::HttpRequest r;
  r.method = "GET";
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/cb";
  r.timeout_seconds = 5;
  EXPECT_THROW(net::http_request(r), net::HttpError);
}

}  // namespace
}  // namespace kavio::accounts
