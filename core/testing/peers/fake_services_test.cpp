/*
 * Runs the fakes as separate processes and checks over TLS connections that they behave like the
 * services they stand for. call() sends one request and returns a Reply; the sign-in helpers build
 * on it, passing one Flow and one Pkce from step to step so that the steps agree. Tests in the
 * FakeServices fixture share a signing key between fakes, which lets a token from the identity
 * fake, or one minted directly with key_, open the others. The stdio server is tested by feeding a
 * whole conversation to the program and reading its output lines and log.
 */
#include "testing/peers/fake_services.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "testing/peers/peer_process.hpp"
#include "testing/peers/peer_token.hpp"
#include "testing/peers/test_ca.hpp"

namespace kavio::testing::peers {
namespace {

using json = nlohmann::ordered_json;

const std::string OWNER = "owner@example.org";
const std::string CAL_EVENTS = "https://www.googleapis.com/auth/calendar.events";
const std::string CAL_LIST = "https://www.googleapis.com/auth/calendar.calendarlist.readonly";
const std::string REDIRECT = "http://127.0.0.1:5931/";

// An answer with transport failure folded in: status stays 0 when no response came, so tests
// compare a number instead of handling an error object.
struct Reply {
  int status = 0;   // 0: no answer
  std::string body;
  httplib::Headers headers;
  json parsed() const { return json::parse(body, nullptr, false); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

Reply call(const HttpsFake& fake, const std::string& method, const std::string& target, const std::string& body = "",
           const std::string& content_type = "application/json", httplib::Headers headers = {}) {
  httplib::SSLClient c("127.0.0.1", fake.port());
  c.set_ca_cert_path(fake.ca_file().c_str());
  c.enable_server_certificate_verification(true);
  c.set_connection_timeout(5);
  c.set_read_timeout(20);
  httplib::Request req;
  req.method = method;
  req.path = target;
  req.headers = std::move(headers);
  // A POST or PATCH names its content type even with an empty body; a GET or DELETE without a body
  // sends none, whatever content_type was passed.
  if (!body.empty() || method == "POST" || method == "PATCH") {
    req.body = body;
    req.headers.emplace("Content-Type", content_type);
  }
  auto res = c.send(req);
  Reply r;
  // Covers a refused connection, a failed certificate check, a timeout and an answer dropped by
  // script, all as status 0.
  if (!res) return r;
  r.status = res->status;
  r.body = res->body;
  r.headers = res->headers;
  return r;
}

httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// Percent-encodes everything outside the unreserved characters. A colon, byte 0x3A, becomes %3A:
// the high four bits pick 3 and the low four pick A. The loop variable is unsigned because a
// negative char would make both isalnum and the shifted index invalid.
std::string enc(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string query(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) out += (out.empty() ? "" : "&") + enc(k) + "=" + enc(v);
  return out;
}

// The value of one parameter of an address's query.
std::string param_of(const std::string& url, const std::string& name) {
  // A missing parameter gives an empty string, the same as an empty value; the refusal table
  // relies on that to say that a redirect carries no error.
  const auto q = url.find('?');
  if (q == std::string::npos) return "";
  std::istringstream parts(url.substr(q + 1));
  std::string part;
  while (std::getline(parts, part, '&')) {
    const auto eq = part.find('=');
    if (part.substr(0, eq) != name) continue;
    std::string v = part.substr(eq + 1), out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Reads the 3A of %3A as base 16, which is 58, a colon, then skips the two digits. An escape
      // cut off at the end is copied as it stands.
      if (v[i] == '%' && i + 2 < v.size()) {
        out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += v[i] == '+' ? ' ' : v[i];
      }
    }
    return out;
  }
  return "";
}

// One proof-key pair. Each object draws its own random verifier, so a second Pkce() serves as a
// wrong verifier for the first one's code. The challenge is the digest of the encoded verifier
// text, not of the 64 raw bytes.
struct Pkce {
  std::string verifier = base64url(random_bytes(64));
  std::string challenge() const { return base64url(sha256_bytes(verifier)); }
};

// What the client claims during one sign-in. The token step repeats the client, redirect and
// resource of the authorisation step, so both read them from here; a test changes a field between
// steps to make them disagree.
struct Flow {
  std::string face = "google", client = "desktop-client", secret, redirect = REDIRECT, scope, state = "st-1";
  std::string login_hint, resource;
  bool offline = true;
};

std::string auth_path(const Flow& f) {
  if (f.face == "google") return "/o/oauth2/v2/auth";
  if (f.face == "microsoft") return "/common/oauth2/v2.0/authorize";
  return "/as/authorize";
}
std::string token_path(const std::string& face) {
  if (face == "google") return "/token";
  if (face == "microsoft") return "/common/oauth2/v2.0/token";
  return "/as/token";
}

// Sends the request a browser would open. The HTTP client does not follow redirects by default, so
// the 302 and its Location header come back for the test to read. An empty challenge is replaced
// by the right one for pkce; passing another method or challenge makes a bad request.
Reply authorize(const FakeIdentity& id, const Flow& f, const Pkce& pkce, const std::string& method = "S256",
                std::string challenge = "") {
  if (challenge.empty()) challenge = pkce.challenge();
  std::vector<std::pair<std::string, std::string>> p = {{"client_id", f.client},   {"redirect_uri", f.redirect},
                                                        {"response_type", "code"}, {"scope", f.scope},
                                                        {"code_challenge", challenge}, {"code_challenge_method", method},
                                                        {"state", f.state}};
  // Google's way of asking for a refresh token. Microsoft clients ask with the offline_access
  // scope instead, so such flows set offline to false.
  if (f.offline) p.insert(p.end(), {{"access_type", "offline"}, {"prompt", "consent"}});
  if (!f.login_hint.empty()) p.emplace_back("login_hint", f.login_hint);
  if (!f.resource.empty()) p.emplace_back("resource", f.resource);
  return call(id, "GET", auth_path(f) + "?" + query(p));
}

// Trades a code for tokens. The verifier is a separate argument so that a test can send one that
// does not match the challenge behind the code. The secret and resource are left out when empty,
// which is how a missing secret is tested.
Reply exchange(const FakeIdentity& id, const Flow& f, const std::string& code, const std::string& verifier) {
  std::vector<std::pair<std::string, std::string>> p = {{"client_id", f.client}, {"code", code}, {"code_verifier", verifier},
                                                        {"grant_type", "authorization_code"}, {"redirect_uri", f.redirect}};
  if (!f.secret.empty()) p.emplace_back("client_secret", f.secret);
  if (!f.resource.empty()) p.emplace_back("resource", f.resource);
  return call(id, "POST", token_path(f.face), query(p), "application/x-www-form-urlencoded");
}

Reply refresh(const FakeIdentity& id, const Flow& f, const std::string& token, const std::string& scope = "") {
  std::vector<std::pair<std::string, std::string>> p = {{"client_id", f.client}, {"refresh_token", token},
                                                        {"grant_type", "refresh_token"}};
  if (!f.secret.empty()) p.emplace_back("client_secret", f.secret);
  if (!scope.empty()) p.emplace_back("scope", scope);
  return call(id, "POST", token_path(f.face), query(p), "application/x-www-form-urlencoded");
}

// A code from a consent that the fake allows.
std::string code_for(const FakeIdentity& id, const Flow& f, const Pkce& pkce) {
  // Uses EXPECT because the ASSERT macros return without a value and so do not compile in a
  // function that returns a string. After a failed check the caller still goes on.
  Reply r = authorize(id, f, pkce);
  EXPECT_EQ(r.status, 302) << r.body;
  const std::string location = r.header("Location");
  EXPECT_EQ(location.rfind(f.redirect + "?", 0), 0u) << location;
  EXPECT_EQ(param_of(location, "state"), f.state);
  return param_of(location, "code");
}

// The newline ends a message on the stdio server's input; over HTTP it is only trailing white
// space in the JSON body. Notifications have no id, so the tests build them by hand.
std::string rpc(int id, const std::string& method, const json& params = json::object()) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
}

class FakeServices : public ::testing::Test {
 protected:
  // dir_ must come before key_: members are initialised in order, and key_ writes its file into
  // the directory. googletest makes a new fixture for each test, so each has its own key file.
  PeerDir dir_;
  TokenKey key_{dir_.path()};
};

TEST_F(FakeServices, AGoogleCodeFlowGivesATokenTheCalendarAccepts) {
  FakeIdentity id(key_);
  FakeGoogle google(key_);
  id.client("google", "desktop-client", "s3cret");
  Flow f;
  f.secret = "s3cret";
  f.scope = CAL_EVENTS + " " + CAL_LIST;
  f.login_hint = OWNER;
  Pkce pkce;
  const std::string code = code_for(id, f, pkce);
  ASSERT_FALSE(code.empty());

  // A failed proof must leave the code usable, since the same code is exchanged with the right
  // verifier next. The success then spends it, and the third try fails.
  Reply wrong = exchange(id, f, code, Pkce().verifier);
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.parsed()["error"], "invalid_grant");
  Reply ok = exchange(id, f, code, pkce.verifier);
  ASSERT_EQ(ok.status, 200) << ok.body;
  const json tokens = ok.parsed();
  EXPECT_EQ(tokens["token_type"], "Bearer");
  EXPECT_EQ(tokens["scope"], f.scope);
  ASSERT_TRUE(tokens.contains("refresh_token"));
  Reply reused = exchange(id, f, code, pkce.verifier);
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(reused.parsed()["error"], "invalid_grant");

  Reply list = call(google, "GET", "/calendar/v3/users/me/calendarList", "", "", bearer(tokens["access_token"]));
  ASSERT_EQ(list.status, 200) << list.body;
  const json items = list.parsed()["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], OWNER);
  EXPECT_EQ(items[0]["primary"], true);
  EXPECT_EQ(items[0]["accessRole"], "owner");

  // Google keeps its refresh token: a refresh answers an access token only.
  Reply again = refresh(id, f, tokens["refresh_token"]);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_FALSE(again.parsed().contains("refresh_token"));
  EXPECT_EQ(call(google, "GET", "/calendar/v3/users/me/calendarList/primary", "", "", bearer(again.parsed()["access_token"]))
                .parsed()["id"],
            OWNER);
  // Without offline access and a consent prompt there is no refresh token.
  f.offline = false;
  Pkce other;
  Reply online = exchange(id, f, code_for(id, f, other), other.verifier);
  ASSERT_EQ(online.status, 200);
  EXPECT_FALSE(online.parsed().contains("refresh_token"));
  // A secret is required of a client that has one.
  f.secret = "";
  Pkce third;
  // The authorisation step sends no secret and so still yields a code; the refusal comes at the
  // token step.
  EXPECT_EQ(exchange(id, f, code_for(id, f, third), third.verifier).parsed()["error"], "invalid_client");
}

TEST_F(FakeServices, AuthorisationRefusals) {
  FakeIdentity id(key_);
  id.client("google", "desktop-client");
  Pkce pkce;
  Flow good;
  good.login_hint = OWNER;
  good.scope = CAL_EVENTS;
  // One authorisation request and its outcome. An error is expected in the redirect when status is
  // 302 and in the JSON body otherwise; an empty error with 302 means the request is accepted.
  struct Case {
    const char* name;
    Flow flow;
    std::string method, challenge;
    int status;
    std::string error;   // in the body (no redirect) or in the redirect
  };
  Flow unknown = good, far = good, other_port = good;
  unknown.client = "nobody";
  far.redirect = "https://example.org/callback";
  other_port.redirect = "http://127.0.0.1:41234/cb";
  // Each row departs from the good flow in one thing. The first sends 43 characters of the
  // verifier, a full-length challenge, so that the method is the only fault. The second cuts the
  // 43-character digest to 42. An empty challenge lets authorize() derive the right one.
  const Case cases[] = {
      {"plain challenge method", good, "plain", pkce.verifier.substr(0, 43), 302, "invalid_request"},
      {"short challenge", good, "S256", pkce.challenge().substr(0, 42), 302, "invalid_request"},
      {"unknown client", unknown, "S256", "", 401, "invalid_client"},
      {"redirect off the machine", far, "S256", "", 400, "redirect_uri_mismatch"},
      {"loopback on any port", other_port, "S256", "", 302, ""},
  };
  for (const auto& c : cases) {
    Reply r = authorize(id, c.flow, pkce, c.method, c.challenge);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    const std::string location = r.header("Location");
    // Faults the client may be told about travel back in the redirect with its state. When the
    // client or the redirect address itself is not accepted, there is no agreed address to send
    // the browser to, so the answer is direct and must carry no Location.
    if (c.status == 302) {
      EXPECT_EQ(param_of(location, "error"), c.error) << c.name << ": " << location;
      EXPECT_EQ(param_of(location, "state"), c.flow.state) << c.name;
    } else {
      EXPECT_EQ(r.parsed()["error"], c.error) << c.name;
      EXPECT_EQ(location, "") << c.name;
    }
  }
  id.consent({{"face", "google"}, {"error", "access_denied"}});
  Reply denied = authorize(id, good, pkce);
  EXPECT_EQ(param_of(denied.header("Location"), "error"), "access_denied");
  id.consent({{"allow", true}});

  // Codes live 60 seconds.
  const std::string code = code_for(id, good, pkce);
  // Moves the fake's clock instead of sleeping; 61 seconds is one past the lifetime of the code.
  id.control("clock", {{"advance_s", 61}});
  EXPECT_EQ(exchange(id, good, code, pkce.verifier).parsed()["error"], "invalid_grant");
  // A malformed control body is refused naming its field.
  try {
    // control() throws for any status but 200 and puts the fake's answer in the exception, so the
    // unknown key acount must show up in what().
    id.control("consent", {{"allow", true}, {"acount", OWNER}});
    FAIL() << "accepted";
  } catch (const PeerError& e) {
    EXPECT_NE(std::string(e.what()).find("acount"), std::string::npos) << e.what();
  }
}

// Verifies an RS256 JSON web token against the fake's published key.
bool verify_rs256(const std::string& jwt, const json& jwk) {
  // The last dot parts the signature from header.payload, which is the exact text that was signed;
  // decoding and re-encoding either piece could change the bytes.
  const auto dot = jwt.rfind('.');
  auto n = base64url_decode(jwk["n"].get<std::string>()), e = base64url_decode(jwk["e"].get<std::string>());
  auto sig = base64url_decode(jwt.substr(dot + 1));
  if (!n || !e || !sig) return false;
  // OpenSSL 3 builds a key from parameters: push the two numbers, turn the builder into an array,
  // import that as a public key. The builder refers to the numbers, so they must live until
  // OSSL_PARAM_BLD_to_param has run; they are freed at the end.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(pctx);
  EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const std::string input = jwt.substr(0, dot);
  // key stays null if the import failed, which ends the check early. EVP_DigestVerify returns 1
  // only on a match and may return a negative number on an error, so the result is compared with 1
  // rather than read as true. RSA keys default to PKCS #1 v1.5 padding here, which RS256 requires.
  const bool ok = key && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  return ok;
}

TEST_F(FakeServices, MicrosoftSignsIdTokensAndRotatesRefreshTokens) {
  FakeIdentity id(key_);
  FakeGraph graph(key_);
  const std::string app = "0f5a2c1e-3b4d-4e6f-8a9b-1c2d3e4f5a6b";
  id.client("microsoft", app);
  id.consent({{"face", "microsoft"}, {"allow", true}, {"account", OWNER}});
  Flow f;
  f.face = "microsoft";
  f.client = app;
  f.redirect = "http://localhost:38211";
  f.scope = "User.Read Mail.Read Calendars.Read openid profile offline_access";
  f.offline = false;
  Pkce pkce;
  Reply r = exchange(id, f, code_for(id, f, pkce), pkce.verifier);
  ASSERT_EQ(r.status, 200) << r.body;
  const json t = r.parsed();
  ASSERT_TRUE(t.contains("refresh_token") && t.contains("id_token")) << r.body;

  const std::string jwt = t["id_token"];
  const auto first = jwt.find('.'), last = jwt.rfind('.');
  // Takes the middle of the three parts: for aa.bbb.cc the dots are at 2 and 6, so the part starts
  // at 3 and is 6 - 2 - 1 = 3 long.
  const json claims = json::parse(*base64url_decode(jwt.substr(first + 1, last - first - 1)));
  EXPECT_EQ(claims["preferred_username"], OWNER);
  EXPECT_EQ(claims["aud"], app);
  EXPECT_EQ(claims["oid"].get<std::string>().size(), 36u);
  EXPECT_EQ(claims["iss"], id.base_url() + "/" + claims["tid"].get<std::string>() + "/v2.0");
  const json keys = call(id, "GET", "/common/discovery/v2.0/keys").parsed()["keys"];
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(verify_rs256(jwt, keys[0]));
  EXPECT_FALSE(verify_rs256(jwt.substr(0, last) + "." + base64url("forged"), keys[0]));

  Reply inbox = call(graph, "GET", "/v1.0/me/mailFolders/inbox/messages", "", "", bearer(t["access_token"]));
  EXPECT_EQ(inbox.status, 200) << inbox.body;

  Reply next = refresh(id, f, t["refresh_token"], "Mail.Read offline_access");
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_NE(next.parsed()["refresh_token"], t["refresh_token"]);
  // The first refresh token has been replaced by now, yet it is refused for Mail.Send, a scope the
  // sign-in did not ask for, and not for being spent. The OAuth server in the next test answers
  // invalid_grant to a spent token.
  EXPECT_EQ(refresh(id, f, t["refresh_token"], "Mail.Send").parsed()["error"], "invalid_scope");
  id.control("revoke", {{"account", OWNER}});
  EXPECT_EQ(refresh(id, f, next.parsed()["refresh_token"]).parsed()["error"], "invalid_grant");
}

TEST_F(FakeServices, AnMcpServerBehindOAuthAnswersOnceATokenForItsResourceComes) {
  FakeIdentity id(key_);
  FakeMcpHttp mcp(&key_, id.issuer());
  const json meta = call(id, "GET", "/.well-known/oauth-authorization-server/as").parsed();
  EXPECT_EQ(meta["issuer"], id.issuer());
  EXPECT_EQ(meta["authorization_endpoint"], id.url("/as/authorize"));
  EXPECT_EQ(meta["token_endpoint"], id.url("/as/token"));
  EXPECT_EQ(meta["registration_endpoint"], id.url("/as/register"));

  const std::string init = json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                                {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                                            {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}}
                               .dump();
  const std::string metadata_url = mcp.url("/.well-known/oauth-protected-resource/mcp");
  // Three ways to be refused: no token, a token for another server's address, and one for this
  // server that expired a second before it was minted. The last two are correctly signed, so the
  // refusals rest on the resource and the expiry.
  for (const std::string& token : {std::string(), key_.mint(OWNER, {"mcp"}, 600, "https://elsewhere.example/mcp"),
                                   key_.mint(OWNER, {"mcp"}, -1, mcp.mcp_url())}) {
    Reply r = call(mcp, "POST", "/mcp", init, "application/json", token.empty() ? httplib::Headers{} : bearer(token));
    EXPECT_EQ(r.status, 401);
    // The challenge names the metadata document, from which a client finds the sign-in server; the
    // document itself is read below without a token.
    EXPECT_NE(r.header("WWW-Authenticate").find("resource_metadata=\"" + metadata_url + "\""), std::string::npos)
        << r.header("WWW-Authenticate");
  }
  const json resource = call(mcp, "GET", "/.well-known/oauth-protected-resource/mcp").parsed();
  EXPECT_EQ(resource["resource"], mcp.mcp_url());
  EXPECT_EQ(resource["authorization_servers"], json::array({id.issuer()}));

  // Dynamic registration: loopback only, and no secret unless scripted.
  Reply far = call(id, "POST", "/as/register", json{{"redirect_uris", {"https://example.org/cb"}}}.dump());
  EXPECT_EQ(far.status, 400);
  EXPECT_EQ(far.parsed()["error"], "invalid_redirect_uri");
  const json metadata = {{"redirect_uris", {"http://127.0.0.1:47932/callback"}},
                         {"token_endpoint_auth_method", "none"},
                         {"grant_types", {"authorization_code", "refresh_token"}},
                         {"response_types", {"code"}},
                         {"client_name", "Kavio"}};
  Reply reg = call(id, "POST", "/as/register", metadata.dump());
  ASSERT_EQ(reg.status, 201) << reg.body;
  EXPECT_EQ(reg.parsed()["token_endpoint_auth_method"], "none");
  EXPECT_FALSE(reg.parsed().contains("client_secret"));
  id.control("register", {{"client_secret", "unexpected"}});
  EXPECT_EQ(call(id, "POST", "/as/register", metadata.dump()).parsed()["client_secret"], "unexpected");

  Flow f;
  f.face = "as";
  f.client = reg.parsed()["client_id"];
  f.redirect = "http://127.0.0.1:47932/callback";
  f.login_hint = OWNER;
  f.scope = "read";
  f.offline = false;
  f.resource = mcp.mcp_url();
  Pkce pkce;
  Reply a = authorize(id, f, pkce);
  ASSERT_EQ(a.status, 302);
  EXPECT_EQ(param_of(a.header("Location"), "iss"), id.issuer());
  const std::string code = param_of(a.header("Location"), "code");
  Flow other_resource = f;
  other_resource.resource = "https://elsewhere.example/mcp";
  // The code is bound to the resource it was authorised for. As with a wrong verifier, the refusal
  // leaves the code usable for the exchange that follows.
  EXPECT_EQ(exchange(id, other_resource, code, pkce.verifier).parsed()["error"], "invalid_grant");
  Reply t = exchange(id, f, code, pkce.verifier);
  ASSERT_EQ(t.status, 200) << t.body;
  const std::string token = t.parsed()["access_token"];
  // The server rotates refresh tokens: the spent one stops working.
  const std::string first_refresh = t.parsed()["refresh_token"];
  ASSERT_EQ(refresh(id, f, first_refresh).status, 200);
  EXPECT_EQ(refresh(id, f, first_refresh).parsed()["error"], "invalid_grant");

  Reply hello = call(mcp, "POST", "/mcp", init, "application/json", bearer(token));
  ASSERT_EQ(hello.status, 200) << hello.body;
  const std::string session = hello.header("Mcp-Session-Id");
  ASSERT_FALSE(session.empty());
  httplib::Headers h = bearer(token);
  h.emplace("Mcp-Session-Id", session);
  // A notification has no id and gets no JSON-RPC answer, only 202; it names its session in the
  // header, as the later requests do.
  EXPECT_EQ(call(mcp, "POST", "/mcp", json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump(),
                 "application/json", h)
                .status,
            202);
  Reply tools = call(mcp, "POST", "/mcp", json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}.dump(),
                     "application/json", h);
  ASSERT_EQ(tools.status, 200) << tools.body;
  const json listed = tools.parsed()["result"]["tools"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["name"], "env");
  // DELETE ends the session, after which its id is unknown and gets 404; a request that names no
  // session gets 400 in the next test.
  EXPECT_EQ(call(mcp, "DELETE", "/mcp", "", "", h).status, 200);
  EXPECT_EQ(call(mcp, "POST", "/mcp", json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "ping"}}.dump(), "application/json", h)
                .status,
            404);
  // The token never reached the records in another place than its header.
  for (const auto& req : mcp.requests())
    EXPECT_EQ(req["body"].get<std::string>().find(token), std::string::npos);
}

TEST_F(FakeServices, TheHttpMcpServerStreamsScriptedMessagesBeforeItsAnswer) {
  const auto script = dir_ / "script.json";
  // Scripts one call of echo: a log notification before the answer, a delay of 100 ms, and the
  // built-in tool's own result.
  write_file(script, json{{"calls",
                           {{"echo",
                             {{{"before", {{{"method", "notifications/message"}, {"params", {{"level", "info"}, {"data", "x"}}}}}},
                               {"builtin", "echo"},
                               {"delay_ms", 100}}}}}}}
                         .dump());
  FakeMcpHttp mcp(nullptr, "", script.string());
  Reply hello = call(mcp, "POST", "/mcp", rpc(1, "initialize"));
  ASSERT_EQ(hello.status, 200) << hello.body;
  EXPECT_EQ(hello.header("Content-Type").rfind("application/json", 0), 0u);
  const httplib::Headers session = {{"Mcp-Session-Id", hello.header("Mcp-Session-Id")}};
  EXPECT_EQ(call(mcp, "POST", "/mcp", rpc(2, "ping")).status, 400);   // no session named
  Reply streamed = call(mcp, "POST", "/mcp", rpc(3, "tools/call", {{"name", "echo"}, {"arguments", {{"q", 7}}}}),
                        "application/json", session);
  ASSERT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.header("Content-Type"), "text/event-stream");
  std::vector<json> events;
  std::istringstream lines(streamed.body);
  // An event stream separates events by blank lines and may hold other fields; only the data lines
  // are parsed, and substr(6) drops their six-character prefix.
  for (std::string l; std::getline(lines, l);)
    if (l.rfind("data: ", 0) == 0) events.push_back(json::parse(l.substr(6)));
  ASSERT_EQ(events.size(), 2u) << streamed.body;
  EXPECT_EQ(events[0]["method"], "notifications/message");
  EXPECT_EQ(events[1]["id"], 3);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(events[1]["result"]["structuredContent"], (json{{"q", 7}}));
  EXPECT_EQ(call(mcp, "GET", "/mcp", "", "", session).status, 405);
}

json event_body(const std::string& id, const std::string& start, const std::string& end) {
  json e = {{"summary", "Dentist"}, {"start", {{"dateTime", start}}}, {"end", {{"dateTime", end}}}};
  if (!id.empty()) e["id"] = id;
  return e;
}

TEST_F(FakeServices, TheCalendarKeepsEventsAsGoogleDoes) {
  FakeGoogle google(key_);
  // Minted directly, without a sign-in, and with the events scope alone; the refusal of the
  // calendar list further down depends on that.
  const auto auth = bearer(key_.mint(OWNER, {CAL_EVENTS}));
  const std::string events = "/calendar/v3/calendars/primary/events";
  auto post = [&](const json& body) { return call(google, "POST", events, body.dump(), "application/json", auth); };

  // An id can be taken once.
  json first = event_body("m0123456789abcdef", "2025-03-03T10:00:00+01:00", "2025-03-03T11:00:00+01:00");
  first["extendedProperties"] = {{"private", {{"kavio_plan", "1"}, {"kavio_date", "2025-03-03"}}}};
  first["eventType"] = "focusTime";
  Reply made = post(first);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.parsed()["extendedProperties"]["private"]["kavio_plan"], "1");
  EXPECT_EQ(made.parsed()["eventType"], "focusTime");
  Reply twice = post(first);
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.parsed()["error"]["code"], 409);

  // Five events read two at a time.
  for (int i = 1; i < 5; ++i)
    ASSERT_EQ(post(event_body("", "2025-03-0" + std::to_string(3 + i) + "T10:00:00Z", "2025-03-0" + std::to_string(3 + i) + "T11:00:00Z")).status,
              200);
  // The loop above put one event on each of 4 to 7 March beside the one on 3 March. Pages of two
  // give 2, 2 and 1; the limit of ten pages stops the loop if the token never runs out.
  std::vector<std::size_t> pages;
  std::string token;
  do {
    std::string target = events + "?" + query({{"timeMin", "2025-03-01T00:00:00Z"}, {"timeMax", "2025-03-31T00:00:00Z"},
                                                {"singleEvents", "true"}, {"maxResults", "2"}});
    if (!token.empty()) target += "&pageToken=" + enc(token);
    const json page = call(google, "GET", target, "", "", auth).parsed();
    pages.push_back(page["items"].size());
    token = page.value("nextPageToken", "");
  } while (!token.empty() && pages.size() < 10);
  EXPECT_EQ(pages, (std::vector<std::size_t>{2, 2, 1}));

  // A daily series of three lists as three instances.
  json series = event_body("series0001", "2025-04-01T09:00:00+02:00", "2025-04-01T09:30:00+02:00");
  // COUNT=3 gives 1, 2 and 3 April, all inside the window asked for below, which starts in April
  // and so misses the March events.
  series["recurrence"] = {"RRULE:FREQ=DAILY;COUNT=3"};
  ASSERT_EQ(post(series).status, 200);
  const json listed = call(google, "GET",
                           events + "?" + query({{"timeMin", "2025-04-01T00:00:00Z"}, {"timeMax", "2025-05-01T00:00:00Z"},
                                                 {"singleEvents", "true"}}),
                           "", "", auth)
                          .parsed()["items"];
  std::vector<std::string> ids;
  for (const auto& e : listed) {
    ids.push_back(e["id"]);
    EXPECT_EQ(e["recurringEventId"], "series0001");
  }
  // An instance id is the series id and the start in UTC: 09:00 at +02:00 is 07:00, hence
  // T070000Z. The start field itself keeps the offset of the series.
  EXPECT_EQ(ids, (std::vector<std::string>{"series0001_20250401T070000Z", "series0001_20250402T070000Z",
                                           "series0001_20250403T070000Z"}));
  EXPECT_EQ(listed[1]["start"]["dateTime"], "2025-04-02T09:00:00+02:00");
  // timeMin passes over the instance of 1 April, which ended at 07:30 UTC that day, and maxResults
  // cuts off the one of 3 April, leaving one.
  const json instances =
      call(google, "GET", events + "/series0001/instances?" + query({{"timeMin", "2025-04-02T07:00:00Z"}, {"maxResults", "1"}}),
           "", "", auth)
          .parsed()["items"];
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0]["id"], "series0001_20250402T070000Z");

  // A patch changes the etag and the update time.
  const std::string one = events + "/m0123456789abcdef";
  const json before = call(google, "GET", one, "", "", auth).parsed();
  Reply patched = call(google, "PATCH", one, json{{"summary", "Dentist, moved"}}.dump(), "application/json", auth);
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_NE(patched.parsed()["etag"], before["etag"]);
  EXPECT_GT(patched.parsed()["updated"].get<std::string>(), before["updated"].get<std::string>());
  // A patch merges: the body named only the summary, so the private properties must survive.
  EXPECT_EQ(patched.parsed()["extendedProperties"], before["extendedProperties"]);

  // A deleted event is gone to a read and cancelled in a listing of deletions.
  EXPECT_EQ(call(google, "DELETE", one, "", "", auth).status, 204);
  // 410 says that the id once existed; an id that was never used gets 404.
  EXPECT_EQ(call(google, "GET", one, "", "", auth).status, 410);
  EXPECT_EQ(call(google, "GET", events + "/unknownevent", "", "", auth).status, 404);
  // This one day holds the deleted event and no other, as the next is on 4 March.
  const auto window = query({{"timeMin", "2025-03-03T00:00:00Z"}, {"timeMax", "2025-03-04T00:00:00Z"}, {"singleEvents", "true"}});
  EXPECT_TRUE(call(google, "GET", events + "?" + window, "", "", auth).parsed()["items"].empty());
  const json shown = call(google, "GET", events + "?" + window + "&showDeleted=true", "", "", auth).parsed()["items"];
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["status"], "cancelled");

  // The page cap holds whatever is asked for.
  google.page_size(1);
  EXPECT_EQ(call(google, "GET", events + "?maxResults=2500", "", "", auth).parsed()["items"].size(), 1u);

  // A grant without a calendar scope, or without the list scope, is refused.
  Reply refused = call(google, "GET", "/calendar/v3/users/me/calendarList", "", "", auth);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.parsed()["error"]["message"], "Request had insufficient authentication scopes.");
  // A valid token with the wrong scope is 403; an expired one and one that does not verify are
  // 401. A client can mend an expired token with a refresh, but not a missing scope.
  EXPECT_EQ(call(google, "GET", events, "", "", bearer(key_.mint(OWNER, {"https://mail.google.com/"}))).status, 403);
  EXPECT_EQ(call(google, "GET", events, "", "", bearer(key_.mint(OWNER, {CAL_EVENTS}, -5))).status, 401);
  EXPECT_EQ(call(google, "GET", events, "", "", bearer("kvt.forged.token")).status, 401);
  // A malformed request gets Google's error shape.
  Reply bad = call(google, "POST", events, "{not json", "application/json", auth);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.parsed()["error"]["code"], 400);
}

TEST_F(FakeServices, GraphSendsMailAndPagesByNextLink) {
  FakeGraph graph(key_);
  const auto auth = bearer(key_.mint(OWNER, {"Mail.Read", "Calendars.Read", "Mail.Send"}));
  // Makes m0 to m4, received on 1 to 5 March at 08:00. The filter from 2 March drops m0, and a
  // $top of 2 spreads the other four over two pages.
  json mail = json::array();
  for (int i = 0; i < 5; ++i)
    mail.push_back({{"id", "m" + std::to_string(i)},
                    {"subject", "Note " + std::to_string(i)},
                    {"receivedDateTime", "2025-03-0" + std::to_string(i + 1) + "T08:00:00Z"}});
  graph.messages(OWNER, mail);
  std::string next = "/v1.0/me/mailFolders/inbox/messages?" +
                     query({{"$select", "id,subject"}, {"$top", "2"}, {"$filter", "receivedDateTime ge 2025-03-02T00:00:00Z"},
                            {"$orderby", "receivedDateTime asc"}});
  std::vector<std::string> ids;
  while (!next.empty() && ids.size() < 10) {
    Reply r = call(graph, "GET", next, "", "", auth);
    ASSERT_EQ(r.status, 200) << r.body;
    const json page = r.parsed();
    for (const auto& m : page["value"]) {
      ids.push_back(m["id"]);
      // $select limits the answer, not the query: the field still filters and sorts but must not
      // be returned.
      EXPECT_FALSE(m.contains("receivedDateTime"));
    }
    const std::string link = page.value("@odata.nextLink", "");
    // The link is an absolute address, while call() wants a path on the same server, so the base
    // is checked and cut off. The link already holds the encoded query and is used as it stands.
    ASSERT_TRUE(link.empty() || link.rfind(graph.base_url() + "/v1.0/me/", 0) == 0) << link;
    next = link.empty() ? "" : link.substr(graph.base_url().size());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m2", "m3", "m4"}));

  graph.events(OWNER, {{{"id", "e1"}, {"subject", "Call"}, {"start", {{"dateTime", "2025-03-02T09:00:00.0000000"}, {"timeZone", "UTC"}}},
                        {"end", {{"dateTime", "2025-03-02T10:00:00.0000000"}, {"timeZone", "UTC"}}}}});
  const json view = call(graph, "GET",
                         "/v1.0/me/calendar/calendarView?" +
                             query({{"startDateTime", "2025-03-01T00:00:00Z"}, {"endDateTime", "2025-03-08T00:00:00Z"}}),
                         "", "", auth)
                        .parsed();
  ASSERT_EQ(view["value"].size(), 1u);
  EXPECT_EQ(view["value"][0]["id"], "e1");

  const json send = {{"message",
                      {{"subject", "Hello"},
                       {"body", {{"contentType", "Text"}, {"content", "Hi."}}},
                       {"toRecipients", {{{"emailAddress", {{"address", "friend@example.org"}}}}}}}},
                     {"saveToSentItems", true}};
  EXPECT_EQ(call(graph, "POST", "/v1.0/me/sendMail", send.dump(), "application/json", auth).status, 202);
  ASSERT_EQ(graph.sent().size(), 1u);
  EXPECT_EQ(graph.sent()[0]["body"], send);
  Reply no_scope = call(graph, "POST", "/v1.0/me/sendMail", send.dump(), "application/json", bearer(key_.mint(OWNER, {"Mail.Read"})));
  EXPECT_EQ(no_scope.status, 403);
  EXPECT_EQ(no_scope.parsed()["error"]["code"], "ErrorAccessDenied");
  Reply bad = call(graph, "POST", "/v1.0/me/sendMail", "[]", "application/json", auth);
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.parsed()["error"].is_object());
}

TEST_F(FakeServices, VeskAnswersEveryQuestionAskedOrMisbehavesByScript) {
  FakeVesk vesk;
  // One question of each type: a choice among named criteria, a score over an ordered list, and a
  // noul with true and false criteria.
  const json packet = {{"state", {{"items", json::array()}}},
                       {"questions",
                        {{"kind", {{"type", "choice"}, {"instructions", "x"}, {"criteria", {{"person", "p"}, {"automated", "a"}}}}},
                         {"level", {{"type", "score"}, {"criteria", {"low", "mid", "high"}}}},
                         {"holds", {{"type", "noul"}, {"criteria", {{"true", "t"}, {"false", "f"}}}}}}}};
  const auto auth = bearer("credential");
  const std::string run = "/client/v4/accounts/0123456789abcdef0123456789abcdef/ai/run";
  Reply managed = call(vesk, "POST", "/kavio/v1/vesk", packet.dump(), "application/json", auth);
  ASSERT_EQ(managed.status, 200) << managed.body;
  // Unscripted answers are fixed: the first criterion for the choice, 0 for the score, 0.5 for the
  // noul.
  EXPECT_EQ(managed.parsed()["answers"],
            (json{{"kind", {{"type", "choice"}, {"choice", "person"}}},
                  {"level", {{"type", "score"}, {"score", 0}}},
                  {"holds", {{"type", "noul"}, {"noul", 0.5}}}}));
  EXPECT_TRUE(managed.parsed()["usage"].contains("prompt_tokens"));
  // The direct route wraps the packet with a model name and returns the answers one level down,
  // under result; the answers themselves must match the managed ones.
  Reply direct = call(vesk, "POST", run, json{{"model", "vesk"}, {"input", packet}}.dump(), "application/json", auth);
  ASSERT_EQ(direct.status, 200);
  EXPECT_EQ(direct.parsed()["success"], true);
  EXPECT_EQ(direct.parsed()["result"]["answers"], managed.parsed()["answers"]);

  vesk.answers({{"kind", "automated"}, {"level", 1.5}});
  // holds gets no answer, level gets one of another type, and a state makes even the managed route
  // put its answers under result.
  vesk.behaviour({{"drop", {"holds"}}, {"mistype", {"level"}}, {"state", "Running"}});
  const json odd = call(vesk, "POST", "/kavio/v1/vesk", packet.dump(), "application/json", auth).parsed();
  EXPECT_EQ(odd["state"], "Running");
  EXPECT_EQ(odd["result"]["answers"]["kind"]["choice"], "automated");
  EXPECT_NE(odd["result"]["answers"]["level"]["type"], "score");
  EXPECT_FALSE(odd["result"]["answers"].contains("holds"));

  vesk.reset();
  vesk.behaviour({{"success", false}});
  EXPECT_EQ(call(vesk, "POST", run, json{{"model", "vesk"}, {"input", packet}}.dump(), "application/json", auth).parsed()["success"],
            false);
  vesk.behaviour({{"success", true}, {"daily_allowance", true}});
  Reply allowance = call(vesk, "POST", "/kavio/v1/vesk", packet.dump(), "application/json", auth);
  EXPECT_EQ(allowance.status, 429);
  EXPECT_EQ(allowance.parsed()["error"]["message"], "This Kavio connection has reached its daily allowance.");
  EXPECT_EQ(call(vesk, "POST", "/kavio/v1/vesk", packet.dump()).status, 401);
  // A chunked body after a 100-continue is read whole.
  vesk.reset();
  write_file(dir_ / "packet.json", packet.dump());
  // curl sends the headers, waits for 100 Continue and then sends the body in chunks without a
  // Content-Length, a shape that call() does not produce.
  auto chunked = run_program({"curl", "-sS", "--max-time", "30", "--cacert", vesk.ca_file(), "-H", "Transfer-Encoding: chunked",
                              "-H", "Expect: 100-continue", "-H", "Authorization: Bearer c", "-H",
                              "Content-Type: application/json", "--data-binary", "@" + (dir_ / "packet.json").string(),
                              vesk.url("/kavio/v1/vesk")});
  ASSERT_EQ(chunked.exit_code, 0) << chunked.err;
  EXPECT_EQ(json::parse(chunked.out, nullptr, false)["answers"].size(), 3u) << chunked.out;
  // reset() emptied the records, so this request is the first.
  EXPECT_EQ(vesk.requests()[0]["body"], packet.dump());
  EXPECT_EQ(call(vesk, "POST", "/client/v4/accounts/notanaccount/ai/run", packet.dump(), "application/json", auth).status, 400);
  try {
    vesk.behaviour({{"drop", "holds"}});
    FAIL() << "accepted";
  } catch (const PeerError& e) {
    EXPECT_NE(std::string(e.what()).find("drop"), std::string::npos);
  }
}

// A line that is not JSON stays in the result as a discarded value, so stray output shows up in
// the counts the tests check instead of ending the test with an exception.
std::vector<json> json_lines_of(const std::string& out) {
  std::vector<json> v;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) v.push_back(json::parse(l, nullptr, false));
  return v;
}

TEST_F(FakeServices, TheStdioMcpServerFollowsItsScript) {
  const auto script = dir_ / "script.json";
  const auto log = dir_ / "mcp.log";
  // lookup has two scripted calls, used in order: the first sends a notification and a request of
  // the server's own, then an error result; the second exits with code 3. big answers with 100,000
  // characters of text.
  write_file(script, json{{"tools", {{{"name", "lookup"}, {"inputSchema", {{"type", "object"}}}}, {{"name", "big"}, {"inputSchema", {{"type", "object"}}}}}},
                          {"calls",
                           {{"lookup",
                             {{{"before", {{{"method", "notifications/progress"}, {"params", {{"progress", 1}}}},
                                           {{"id", "s1"}, {"method", "sampling/createMessage"}, {"params", json::object()}}}},
                               {"result", {{"content", {{{"type", "text"}, {"text", "no"}}}}, {"isError", true}}}},
                              {{"exit", 3}}}},
                            {"big", {{{"oversize_bytes", 100000}, {"delay_ms", 50}}}}}}}
                         .dump());
  // The whole conversation goes in at once, so the reply to s1 is already on its way when the
  // server sends that request. The closing ping comes after the call that ends the process and
  // must get no answer.
  const std::string input = rpc(1, "initialize", {{"protocolVersion", "2025-03-26"}}) +
                            json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump() + "\n" +
                            rpc(2, "tools/list") + rpc(3, "tools/call", {{"name", "big"}}) +
                            rpc(4, "tools/call", {{"name", "lookup"}}) +
                            json{{"jsonrpc", "2.0"}, {"id", "s1"}, {"result", json::object()}}.dump() + "\n" +
                            rpc(5, "tools/call", {{"name", "lookup"}}) + rpc(6, "ping");
  auto r = run_program({fake_mcp_program(), "--script", script.string(), "--log", log.string()}, input,
                       std::chrono::seconds(30), {"ONLY_NAME=secret-value", "PATH=/usr/bin:/bin"});
  EXPECT_EQ(r.exit_code, 3) << r.err;   // the second lookup ends the session
  const auto out = json_lines_of(r.out);
  // Six lines: three answers (initialize, tools/list, big), the two scripted messages and the
  // first lookup's result. The initialized notification and the reply to s1 get no answer, and the
  // second lookup exits before giving one.
  ASSERT_EQ(out.size(), 6u) << r.out.substr(0, 2000);
  EXPECT_EQ(out[0]["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(out[1]["result"]["tools"].size(), 2u);
  EXPECT_EQ(out[2]["result"]["content"][0]["text"].get<std::string>().size(), 100000u);
  EXPECT_EQ(out[3]["method"], "notifications/progress");
  EXPECT_EQ(out[4]["method"], "sampling/createMessage");
  EXPECT_EQ(out[5]["id"], 4);
  EXPECT_EQ(out[5]["result"]["isError"], true);

  const auto records = json_lines_of(read_file(log));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0]["start"]["argv"][1], "--script");
  EXPECT_EQ(records[0]["start"]["env"], (json{"ONLY_NAME", "PATH"}));   // names only, never values
  EXPECT_EQ(read_file(log).find("secret-value"), std::string::npos);
  EXPECT_EQ(records.size(), 8u);   // start and seven messages before the exit

  // Without a script: the environment and echo tools, as the core's tests use them.
  auto plain = run_program({fake_mcp_program()}, rpc(1, "initialize") + rpc(2, "tools/call", {{"name", "env"}}) +
                                                     rpc(3, "tools/call", {{"name", "echo"}, {"arguments", {{"q", 1}}}}),
                           std::chrono::seconds(30), {"PLAIN=p"});
  ASSERT_EQ(plain.exit_code, 0);
  const auto answers = json_lines_of(plain.out);
  ASSERT_EQ(answers.size(), 3u);
  // An exact match: a variable inherited from the test process would appear here and fail it.
  EXPECT_EQ(answers[1]["result"]["structuredContent"], (json{{"PLAIN", "p"}}));
  EXPECT_EQ(answers[2]["result"]["structuredContent"], (json{{"q", 1}}));

  // Unknown scripted behaviour and unknown flags are refused with exit 2.
  write_file(script, json{{"calls", {{"lookup", {{{"explode", true}}}}}}}.dump());
  EXPECT_EQ(run_program({fake_mcp_program(), "--script", script.string()}).exit_code, 2);
  EXPECT_EQ(run_program({fake_mcp_program(), "--bogus"}).exit_code, 2);
}

TEST_F(FakeServices, TheWebSearchPresetAnswersInEachAcceptedShape) {
  const auto script = dir_ / "search.json";
  const auto log = dir_ / "search.log";
  write_file(script, json{{"web_search", {{"shapes", {"list", "results", "text", "object"}}}}}.dump());
  std::string input = rpc(1, "initialize") + rpc(2, "tools/list");
  for (int i = 0; i < 4; ++i)
    input += rpc(3 + i, "tools/call", {{"name", "brave_web_search"}, {"arguments", {{"query", "city museum hours " + std::to_string(i)}, {"count", 5}}}});
  auto r = run_program({fake_mcp_program(), "--preset", "web-search", "--script", script.string(), "--log", log.string()}, input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto out = json_lines_of(r.out);
  ASSERT_EQ(out.size(), 6u);
  const json tool = out[1]["result"]["tools"][0];
  EXPECT_EQ(tool["name"], "brave_web_search");
  EXPECT_EQ(tool["annotations"]["readOnlyHint"], true);
  // The answers to initialize and tools/list come first, so search i is at 2 + i.
  auto text = [&](int i) { return out[static_cast<std::size_t>(2 + i)]["result"]["content"][0]["text"].get<std::string>(); };
  EXPECT_TRUE(json::parse(text(0)).is_array());
  EXPECT_TRUE(json::parse(text(1))["results"].is_array());
  EXPECT_TRUE(json::parse(text(2), nullptr, false).is_discarded());   // JSON values one after another
  // The third shape is one JSON object to a line: the text as a whole does not parse, but the part
  // before the first newline does.
  EXPECT_EQ(json::parse(text(2).substr(0, text(2).find('\n')))["url"].get<std::string>().rfind("https://", 0), 0u);
  EXPECT_TRUE(json::parse(text(3)).contains("title"));
  EXPECT_NE(read_file(log).find("city museum hours 3"), std::string::npos);
}

// Whether the port is bound to 127.0.0.1 and nothing else.
bool listens_on_loopback_only(int port) {
  // The kernel lists sockets one to a line with hex addresses. IPv6 listeners are in the second
  // table and would count against the port. The heading lines drop out because their state column
  // is not 0A.
  std::istringstream table(read_file("/proc/net/tcp") + read_file("/proc/net/tcp6"));
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  bool loopback = false;
  for (std::string line; std::getline(table, line);) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    // 0A is the listening state; connections to or from the same port are in other states and are
    // passed over.
    if (state != "0A" || local.size() < 5 || local.substr(local.size() - 5) != want) continue;
    if (local != std::string("0100007F") + want) return false;
    loopback = true;
  }
  return loopback;
}

// What a plain-HTTP request gets back before the server closes.
std::string plain_http_answer(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Five seconds without data makes read fail, which ends the loop below, so a server that waits
  // for a TLS handshake cannot hang the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET /_peer/requests HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

TEST_F(FakeServices, EveryFakeListensOnLoopbackOverTlsOnlyAndRecordsItsRequests) {
  FakeIdentity id(key_);
  FakeGoogle google(key_);
  FakeGraph graph(key_);
  FakeVesk vesk;
  FakeMcpHttp mcp(&key_);
  const struct {
    HttpsFake* fake;
    std::string path;
  } fakes[] = {{&id, "/token"}, {&google, "/calendar/v3/users/me/calendarList"}, {&graph, "/v1.0/me/sendMail"},
               {&vesk, "/kavio/v1/vesk"}, {&mcp, "/mcp"}};
  for (const auto& f : fakes) {
    const std::string name = f.fake->process().name();
    EXPECT_TRUE(listens_on_loopback_only(f.fake->port())) << name;
    EXPECT_EQ(plain_http_answer(f.fake->port()).find("HTTP/"), std::string::npos) << name;
    // No credential and a meaningless body: the request is refused, but it must be recorded in
    // full all the same.
    Reply r = call(*f.fake, "POST", f.path + "?probe=1", "{\"leak\":\"x\"}", "application/json", {{"X-Probe", "seen"}});
    EXPECT_GE(r.status, 400) << name;
    const json seen = f.fake->requests();
    // Readiness probes and control calls go to /_peer/ and are not recorded, so the probe is the
    // only entry.
    ASSERT_EQ(seen.size(), 1u) << name;
    EXPECT_EQ(seen[0]["method"], "POST");
    EXPECT_EQ(seen[0]["path"], f.path);
    EXPECT_EQ(seen[0]["query"]["probe"], "1");
    EXPECT_EQ(seen[0]["headers"]["X-Probe"], "seen");
    EXPECT_EQ(seen[0]["body"], "{\"leak\":\"x\"}");
    // A scripted status answers in the service's own shape, without acting.
    f.fake->fail({{"path", f.path}, {"status", 503}});
    Reply failed = call(*f.fake, "POST", f.path, "{}");
    EXPECT_EQ(failed.status, 503) << name;
    EXPECT_FALSE(failed.parsed().is_discarded()) << name << ": " << failed.body;
    f.fake->reset();
    EXPECT_TRUE(f.fake->requests().empty()) << name;
  }

  // A dropped answer: the service acts, then the connection closes unanswered.
  const auto auth = bearer(key_.mint(OWNER, {CAL_EVENTS}));
  // Limited to POST, so the GET that looks for the event afterwards is not dropped as well.
  google.fail({{"path", "/calendar/v3/calendars/primary/events"}, {"method", "POST"}, {"drop", true}});
  Reply lost = call(google, "POST", "/calendar/v3/calendars/primary/events",
                    event_body("droppedevent1", "2025-05-01T10:00:00Z", "2025-05-01T11:00:00Z").dump(), "application/json", auth);
  // The client sees no answer, yet the event exists: the case in which a caller that simply
  // retries meets its own earlier write.
  EXPECT_EQ(lost.status, 0);
  EXPECT_EQ(call(google, "GET", "/calendar/v3/calendars/primary/events/droppedevent1", "", "", auth).status, 200);
  try {
    google.fail({{"path", "/x"}, {"status", "soon"}});
    FAIL() << "accepted";
  } catch (const PeerError& e) {
    EXPECT_NE(std::string(e.what()).find("status"), std::string::npos) << e.what();
  }

  // Bad flags, and a missing certificate: exit 2.
  for (const char* program : {KAVIO_PEER_FAKE_IDENTITY, KAVIO_PEER_FAKE_GOOGLE, KAVIO_PEER_FAKE_GRAPH, KAVIO_PEER_FAKE_VESK}) {
    EXPECT_EQ(run_program({program, "--bogus", "1"}).exit_code, 2) << program;
    EXPECT_EQ(run_program({program, "--token-key", key_.file().string()}).exit_code, 2) << program;
  }
}

}  // namespace
}  // namespace kavio::testing::peers
