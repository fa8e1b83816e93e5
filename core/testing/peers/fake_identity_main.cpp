// A fake of the sign-in services, with three faces on one port:
//   Google      GET /o/oauth2/v2/auth, POST /token
//   Microsoft   GET /common/oauth2/v2.0/authorize, POST /common/oauth2/v2.0/token,
//               GET /common/discovery/v2.0/keys (the id_token's RS256 key)
//   OAuth server, issuer <base>/as: GET /.well-known/oauth-authorization-server/as,
//               GET /as/authorize, POST /as/token, POST /as/register
//
// Authorisation codes need a registered client, an exact registered or a
// loopback redirect (http on 127.0.0.1 or localhost, any port), S256 with a
// 43-character challenge; they live 60 s, are single-use and at the token
// endpoint need the same client, redirect, verifier and resource. Access
// tokens are signed with --token-key (see peer_token.hpp). Google answers a
// refresh token only to access_type=offline with prompt=consent and keeps
// it; Microsoft answers a new one on every refresh when offline_access was
// asked, and an id_token when openid was; the OAuth server rotates its
// refresh tokens (the old one stops working).
//
// Control (POST /_peer/<route>):
//   client   {face, client_id, client_secret, redirect_uris}
//   consent  {face, allow, account, scopes, error}: how the next consents end
//            (allow with the account, else the login_hint; or the error)
//   revoke   {refresh_token | account, face}: refreshes then fail invalid_grant
//   register {client_secret}: registrations then answer this secret
//   ttl      {access_s}: the lifetime of new access tokens
//
//   kavio_fake_identity --cert F --key F --token-key F
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <mutex>
#include <set>

#include "testing/peers/fake_http.hpp"
#include "testing/peers/peer_main.hpp"
#include "testing/peers/peer_token.hpp"

namespace {

using namespace kavio::testing::peers::fake_http;
namespace peers = kavio::testing::peers;

// The tenant every fake Microsoft account belongs to.
constexpr const char* TENANT = "8f3c2a61-5b7d-4e0a-9c14-2d6e8b0f7a35";
// Written as "kid" both in the id_token header and in the published key set; the two must agree,
// or a client cannot pick the key that checks the signature.
constexpr const char* KEY_ID = "kavio-fake-key-1";

// The face names that control bodies may use. They are also the first half of the key in clients
// and the key in consents, so a new face has to be added here before it can be scripted.
const std::set<std::string> FACES = {"google", "microsoft", "as"};

// An empty secret marks a public client, which must then send no secret at all. Empty redirects
// means any loopback redirect is accepted.
struct Client {
  std::string secret;
  std::vector<std::string> redirects;
};

// A non-empty error makes the consent fail. Scopes is optional because an absent list grants what
// was requested, while a present but empty list grants nothing.
struct Consent {
  std::string account, error;
  std::optional<std::vector<std::string>> scopes;
};

// What was consented to. It is copied from the code into each refresh token, so those tokens keep
// working from their own copy after the code has expired.
struct Grant {
  std::string face, client, account, resource, nonce;
  std::vector<std::string> scopes;
};

// The redirect and challenge are kept exactly as the authorization request sent them, because the
// token endpoint compares them as plain strings.
struct Code {
  Grant grant;
  std::string redirect, challenge;
  long expires = 0;
  bool used = false, offline = false;
};

struct Refresh {
  Grant grant;
  bool revoked = false;
};

// Guards the containers and settings below, since each connection has its own thread. It is not
// recursive: authorize, token, register_client and control take it, and helpers such as
// new_refresh and access_token rely on the caller holding it, so they must not lock it again.
std::mutex mu;
std::map<std::pair<std::string, std::string>, Client> clients;   // (face, id)
std::map<std::string, Consent> consents;                         // face or "*"
std::map<std::string, Code> codes;
std::map<std::string, Refresh> refreshes;
std::optional<std::string> registration_secret;
// In seconds. The reset callback in main repeats this default, so change both together.
long access_ttl = 3599;
// Made once in main before any request is served and only read afterwards, which is why it is used
// without regard to the mutex. A reset keeps it, so a key set a client has already fetched stays
// valid for the life of the process.
EVP_PKEY* signing_key = nullptr;

// Runs of spaces and spaces at either end yield no empty entries: "a  b " gives {"a", "b"}.
std::vector<std::string> split_scopes(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    auto sp = s.find(' ', start);
    if (sp == std::string::npos) sp = s.size();
    if (sp > start) out.push_back(s.substr(start, sp - start));
    start = sp + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

void oauth_error(Response& res, int status, const std::string& error, const std::string& description) {
  res.json(status, {{"error", error}, {"error_description", description}});
}

// The path also holds any query string, and port is -1 when the address names none.
struct Url {
  std::string scheme, host, path;
  int port = -1;
};

// Addresses with a fragment or with user information before an "@" are refused. The scheme and
// host are kept as written, without folding case.
std::optional<Url> parse_url(const std::string& s) {
  const auto colon = s.find("://");
  if (colon == std::string::npos || s.find('#') != std::string::npos) return std::nullopt;
  Url u;
  u.scheme = s.substr(0, colon);
  const auto rest = s.substr(colon + 3);
  const auto slash = rest.find_first_of("/?");
  const std::string authority = rest.substr(0, slash);
  u.path = slash == std::string::npos ? "" : rest.substr(slash);
  if (authority.find('@') != std::string::npos) return std::nullopt;
  const auto pc = authority.rfind(':');
  // A closing bracket at the end means an IPv6 host without a port, so "[::1]" stays whole, while
  // "[::1]:8080" splits at its last colon into "[::1]" and 8080.
  if (pc != std::string::npos && authority.back() != ']') {
    u.host = authority.substr(0, pc);
    const std::string port = authority.substr(pc + 1);
    // At most five digits reach std::stoi, so it can neither throw nor overflow. The value itself
    // may still be as high as 99999.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    u.port = std::stoi(port);
  } else {
    u.host = authority;
  }
  return u;
}

bool loopback(const Url& u) {
  return u.scheme == "http" && (u.host == "127.0.0.1" || u.host == "localhost" || u.host == "[::1]");
}

// An exact registered redirect, or a loopback one (any port) when the client
// registered none or registered the same address on another port.
bool redirect_allowed(const Client& c, const std::string& redirect) {
  if (has(c.redirects, redirect)) return true;
  auto u = parse_url(redirect);
  if (!u || !loopback(*u)) return false;
  if (c.redirects.empty()) return true;
  for (const auto& r : c.redirects) {
    auto ru = parse_url(r);
    if (ru && ru->scheme == u->scheme && ru->host == u->host && ru->path == u->path) return true;
  }
  return false;
}

// The Microsoft issuer contains the tenant, whereas the openid-configuration answer gives a
// literal "{tenantid}" in that place, which a client has to fill in from the token's "tid" before
// comparing.
std::string issuer(const std::string& face) {
  if (face == "as") return base_url() + "/as";
  if (face == "microsoft") return base_url() + "/" + TENANT + "/v2.0";
  return base_url();
}

// Turns a code_verifier into its S256 challenge, to be compared with the one stored at
// authorization.
std::string s256(const std::string& verifier) { return peers::base64url(peers::sha256_bytes(verifier)); }

// A UUID-shaped id that is the same for one account every run.
std::string object_id(const std::string& account) {
  const std::string h = peers::sha256_bytes("oid:" + account);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Only the first 16 bytes of the 32-byte hash are used. Dashes before bytes 4, 6, 8 and 10 give
  // the 8-4-4-4-12 grouping of hex digits.
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    // Without the cast a byte above 127 could be a negative char, and the shifted value would
    // index before the start of the digit table.
    out += hex[static_cast<unsigned char>(h[i]) >> 4];
    out += hex[static_cast<unsigned char>(h[i]) & 15];
  }
  return out;
}

// Returns one number of the signing key as big-endian bytes without leading zeros, the form a JWK
// needs before base64url. OpenSSL allocates the BIGNUM because bn starts as null, so it has to be
// freed here.
std::string big_number(const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(signing_key, name, &bn);
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

// Builds and signs the JWT by hand: header and claims are encoded, joined by a dot, and the RS256
// signature covers exactly that text. The lifetime is a fixed 3600 seconds and does not follow the
// ttl control route.
std::string id_token(const Grant& g) {
  const long t = now();
  const Json header = {{"typ", "JWT"}, {"alg", "RS256"}, {"kid", KEY_ID}};
  Json claims = {{"ver", "2.0"},
                 {"iss", issuer("microsoft")},
                 {"sub", peers::base64url(peers::sha256_bytes("sub:" + g.account + g.client)).substr(0, 43)},
                 {"aud", g.client},
                 {"exp", t + 3600},
                 {"iat", t},
                 {"nbf", t},
                 {"name", g.account.substr(0, g.account.find('@'))},
                 {"preferred_username", g.account},
                 {"oid", object_id(g.account)},
                 {"tid", TENANT}};
  // The nonce comes from the authorization request and is stored in the grant, so id_tokens issued
  // on a later refresh repeat it.
  if (!g.nonce.empty()) claims["nonce"] = g.nonce;
  const std::string signing_input = peers::base64url(header.dump()) + "." + peers::base64url(claims.dump());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  std::string sig;
  // The first EVP_DigestSign call has no output buffer and only reports the largest signature
  // size; the second one signs. The string is then cut to the length really written. If setting up
  // fails, the signature part stays empty.
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, signing_key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) == 1) {
    sig.resize(len);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size());
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  return signing_input + "." + peers::base64url(sig);
}

// Reads access_ttl, so the caller must hold the mutex. The random jti makes two tokens for the
// same grant in the same second differ.
std::string access_token(const Grant& g) {
  return mint_token({{"account", g.account},
                     {"client", g.client},
                     {"scopes", g.scopes},
                     {"resource", g.resource},
                     {"face", g.face},
                     {"iat", now()},
                     {"exp", now() + access_ttl},
                     {"jti", random_id(8)}});
}

std::string with_query(const std::string& redirect, const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out = redirect;
  char sep = redirect.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [k, v] : params) {
    out += sep + k + "=" + url_encode(v);
    sep = '&';
  }
  return out;
}

void redirect_to(Response& res, const std::string& location) {
  res.status = 302;
  res.header("Location", location);
  res.header("Cache-Control", "no-store");
}

// Works in two stages. Until the client and the redirect are accepted, errors are answered
// directly, since there is no proven address to send them to; after that, refuse sends them to the
// redirect. On success a code is stored with everything the token endpoint will compare.
void authorize(const std::string& face, const Request& req, Response& res) {
  if (req.method != "GET") return oauth_error(res, 405, "invalid_request", "the authorization endpoint takes GET");
  const std::string client_id = req.param("client_id").value_or("");
  std::lock_guard lock(mu);
  auto c = clients.find({face, client_id});
  if (c == clients.end()) return oauth_error(res, 401, "invalid_client", "The OAuth client was not found.");
  const std::string redirect = req.param("redirect_uri").value_or("");
  if (!redirect_allowed(c->second, redirect))
    return oauth_error(res, 400, face == "google" ? "redirect_uri_mismatch" : "invalid_request",
                       "The redirect URI is not registered for this client.");
  const auto state = req.param("state");
  // State is repeated only if the request had one, including an empty one. The OAuth server face
  // also names itself in "iss", matching the support its metadata announces.
  auto refuse = [&](const std::string& error, const std::string& description) {
    std::vector<std::pair<std::string, std::string>> params = {{"error", error}, {"error_description", description}};
    if (state) params.emplace_back("state", *state);
    if (face == "as") params.emplace_back("iss", issuer(face));
    redirect_to(res, with_query(redirect, params));
  };
  if (req.param("response_type").value_or("") != "code") return refuse("unsupported_response_type", "response_type must be code");
  if (req.param("code_challenge_method").value_or("") != "S256")
    return refuse("invalid_request", "code_challenge_method must be S256");
  const std::string challenge = req.param("code_challenge").value_or("");
  // A SHA-256 hash is 32 bytes, which is 43 base64url characters without padding, so another
  // length cannot be an S256 challenge.
  if (challenge.size() != 43 || !peers::base64url_decode(challenge))
    return refuse("invalid_request", "code_challenge must be 43 base64url characters");
  // A script for this face wins over the "*" script, and with neither the default Consent allows.
  // Scripts are copied, not used up, so one applies to each later consent until it is replaced or
  // reset.
  Consent consent;
  if (auto it = consents.find(face); it != consents.end()) consent = it->second;
  else if (auto all = consents.find("*"); all != consents.end()) consent = all->second;
  if (!consent.error.empty()) return refuse(consent.error, "The user did not consent.");
  Code code;
  code.grant.face = face;
  code.grant.client = client_id;
  code.grant.account = consent.account.empty() ? req.param("login_hint").value_or("") : consent.account;
  // Answered directly rather than through the redirect, so that a test without a scripted account
  // sees the cause instead of an OAuth error reaching its client.
  if (code.grant.account.empty())
    return oauth_error(res, 400, "no_account", "no login_hint and no account scripted by /_peer/consent");
  code.grant.scopes = consent.scopes ? *consent.scopes : split_scopes(req.param("scope").value_or(""));
  code.grant.resource = req.param("resource").value_or("");
  code.grant.nonce = req.param("nonce").value_or("");
  code.redirect = redirect;
  code.challenge = challenge;
  // The token endpoint refuses when expires <= now(), so a code issued at 1000 works through 1059
  // and fails at 1060. Advancing the fake's clock can expire it without waiting.
  code.expires = now() + 60;
  // Recorded for each face, but only the Google branch of token reads it.
  code.offline = req.param("access_type").value_or("") == "offline" && req.param("prompt").value_or("") == "consent";
  const std::string id = random_id(24);
  codes[id] = code;
  std::vector<std::pair<std::string, std::string>> params = {{"code", id}};
  if (state) params.emplace_back("state", *state);
  if (face == "as") params.emplace_back("iss", issuer(face));
  redirect_to(res, with_query(redirect, params));
}

// Shared by the code and refresh paths. The grant passed in decides the scopes reported and
// signed, so after a narrowing refresh it is the narrowed copy. The form is needed only for the
// client_info request of the Microsoft face.
void token_reply(Response& res, const Grant& g, const std::string& refresh, bool with_id_token,
                 const std::map<std::string, std::string>& form) {
  Json out = {{"access_token", access_token(g)},
              {"token_type", "Bearer"},
              {"expires_in", access_ttl},
              {"scope", join(g.scopes)}};
  if (g.face == "microsoft") out["ext_expires_in"] = access_ttl;
  if (!refresh.empty()) out["refresh_token"] = refresh;
  if (with_id_token) out["id_token"] = id_token(g);
  if (g.face == "microsoft" && form.count("client_info") && form.at("client_info") == "1")
    out["client_info"] = peers::base64url(Json{{"uid", object_id(g.account)}, {"utid", TENANT}}.dump());
  res.json(200, out);
  res.header("Cache-Control", "no-store");
}

// Stores its own copy of the grant under a new id; the caller must hold the mutex. The argument
// may be a reference into refreshes itself, because inserting into a std::map does not move
// existing entries.
std::string new_refresh(const Grant& g) {
  const std::string id = (g.face == "google" ? "1//" : "r.") + random_id(32);
  refreshes[id] = Refresh{g, false};
  return id;
}

// Authenticates the client first, then handles the grant type. The mutex is held from the client
// lookup to the reply, so checking a code and marking it used is one step, and two requests racing
// with the same code cannot both succeed.
void token(const std::string& face, const Request& req, Response& res) {
  if (req.method != "POST") return oauth_error(res, 405, "invalid_request", "the token endpoint takes POST");
  if (req.header("content-type").find("application/x-www-form-urlencoded") == std::string::npos)
    return oauth_error(res, 400, "invalid_request", "the body must be application/x-www-form-urlencoded");
  auto form = req.form();
  // Indexing the form inserts a missing name. The secret is therefore indexed only when present;
  // otherwise the count on the next line would claim that a secret had been sent.
  std::string client_id = form["client_id"], secret = form.count("client_secret") ? form["client_secret"] : "";
  bool secret_sent = form.count("client_secret") > 0;
  const std::string auth = req.header("authorization");
  // Credentials in a Basic header replace those in the body.
  if (auth.rfind("Basic ", 0) == 0) {
    auto decoded = peers::base64url_decode([&] {
      std::string b = auth.substr(6);
      // Basic uses the standard base64 alphabet with padding, so "+" and "/" are mapped to "-" and
      // "_" and the "=" signs dropped before the base64url decoder is used.
      for (auto& ch : b) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
      while (!b.empty() && b.back() == '=') b.pop_back();
      return b;
    }());
    if (!decoded || decoded->find(':') == std::string::npos) return oauth_error(res, 401, "invalid_client", "bad Basic credentials");
    // Split at the first colon, before decoding. OAuth form-encodes both halves, so a colon in the
    // client id arrives as %3A, and "+" stands for a space.
    client_id = url_decode(decoded->substr(0, decoded->find(':')), true);
    secret = url_decode(decoded->substr(decoded->find(':') + 1), true);
    secret_sent = true;
  }
  std::lock_guard lock(mu);
  // The face is part of the key, so a client registered for one face is unknown to the others.
  auto c = clients.find({face, client_id});
  if (c == clients.end()) return oauth_error(res, 401, "invalid_client", "The OAuth client was not found.");
  // A public client must not send a secret, not even an empty one: "client_secret=" sets
  // secret_sent and is refused, although the two empty strings match.
  if (c->second.secret != secret || (c->second.secret.empty() && secret_sent))
    return oauth_error(res, 401, "invalid_client", "Unauthorized");
  const std::string grant_type = form["grant_type"];
  if (grant_type == "authorization_code") {
    for (const char* k : {"code", "redirect_uri", "code_verifier"})
      if (form[k].empty()) return oauth_error(res, 400, "invalid_request", std::string("Missing required parameter: ") + k);
    auto it = codes.find(form["code"]);
    if (it == codes.end() || it->second.used || it->second.expires <= now())
      return oauth_error(res, 400, "invalid_grant", "The authorization code is invalid, used or expired.");
    Code& code = it->second;
    if (code.grant.client != client_id || code.redirect != form["redirect_uri"])
      return oauth_error(res, 400, "invalid_grant", "The code was issued to another client or redirect.");
    if (s256(form["code_verifier"]) != code.challenge)
      return oauth_error(res, 400, "invalid_grant", "The code verifier does not match the challenge.");
    // A missing resource reads as "". If the authorization request named a resource it must be
    // repeated here, and if it named none, none may be added.
    if (form["resource"] != code.grant.resource)
      return oauth_error(res, 400, "invalid_grant", "The resource does not match the authorization request.");
    // Set only once each check has passed, so a request refused for a wrong verifier leaves the
    // code usable until it expires.
    code.used = true;
    std::string refresh;
    if ((face == "google" && code.offline) || (face == "microsoft" && has(code.grant.scopes, "offline_access")) ||
        face == "as")
      refresh = new_refresh(code.grant);
    return token_reply(res, code.grant, refresh, face == "microsoft" && has(code.grant.scopes, "openid"), form);
  }
  if (grant_type == "refresh_token") {
    if (form["refresh_token"].empty()) return oauth_error(res, 400, "invalid_request", "Missing required parameter: refresh_token");
    auto it = refreshes.find(form["refresh_token"]);
    if (it == refreshes.end() || it->second.revoked || it->second.grant.face != face || it->second.grant.client != client_id)
      return oauth_error(res, 400, "invalid_grant", "Token has been expired or revoked.");
    // A copy, so that narrowing the scopes below affects this reply only. The stored grant keeps
    // its full scopes for later refreshes.
    Grant g = it->second.grant;
    // Unlike in the code exchange, leaving the resource out is accepted here and keeps that of the
    // grant; only a different one is refused.
    if (form.count("resource") && form["resource"] != g.resource)
      return oauth_error(res, 400, "invalid_grant", "The resource does not match the grant.");
    if (!form["scope"].empty()) {
      std::vector<std::string> asked = split_scopes(form["scope"]), kept;
      for (const auto& s : asked) {
        // These sign-in scopes are never a reason to refuse, even when they were not granted. For
        // faces other than Google, the loop below puts back the first three if they were both
        // asked for and granted; "email" is not put back.
        if (s == "openid" || s == "profile" || s == "offline_access" || s == "email") continue;
        if (!has(g.scopes, s)) return oauth_error(res, 400, "invalid_scope", "The scope " + s + " was not granted.");
        kept.push_back(s);
      }
      // Google's reply keeps the full scopes of the grant even when fewer are asked for. For the
      // others, a grant of "openid files offline_access" refreshed with "files" gives an access
      // token for "files" alone and no id_token.
      if (face != "google") {
        for (const char* extra : {"openid", "profile", "offline_access"})
          if (has(asked, extra) && has(g.scopes, extra)) kept.push_back(extra);
        g.scopes = kept;
      }
    }
    std::string refresh;
    // Tests the stored grant, not the narrowed copy, so a Microsoft client that leaves
    // offline_access out of a refresh still gets a new refresh token. The old one stays valid.
    // Google matches neither branch, so its reply has no refresh token.
    if (face == "microsoft" && has(it->second.grant.scopes, "offline_access")) {
      refresh = new_refresh(it->second.grant);
    } else if (face == "as") {
      // Reached only after the resource and scope checks, so a refused refresh does not spend the
      // token.
      it->second.revoked = true;   // rotation: the old one is spent
      refresh = new_refresh(it->second.grant);
    }
    return token_reply(res, g, refresh, face == "microsoft" && has(g.scopes, "openid"), form);
  }
  oauth_error(res, 400, "unsupported_grant_type", "grant_type must be authorization_code or refresh_token");
}

// Dynamic registration for the OAuth server face. Everything is validated before the mutex is
// taken, and the client is stored last, so a refused request leaves nothing behind.
void register_client(const Request& req, Response& res) {
  if (req.method != "POST") return oauth_error(res, 405, "invalid_request", "registration takes POST");
  // Parsing without exceptions yields a discarded value for bad JSON, which is not an object and
  // so gets the 400 below.
  const Json body = Json::parse(req.body, nullptr, false);
  if (!body.is_object()) return oauth_error(res, 400, "invalid_client_metadata", "the body must be a JSON object");
  if (!body.contains("redirect_uris") || !body["redirect_uris"].is_array() || body["redirect_uris"].empty())
    return oauth_error(res, 400, "invalid_redirect_uri", "redirect_uris must list at least one address");
  Client c;
  for (const auto& r : body["redirect_uris"]) {
    auto u = r.is_string() ? parse_url(r.get<std::string>()) : std::nullopt;
    if (!u || !loopback(*u)) return oauth_error(res, 400, "invalid_redirect_uri", "only loopback http redirects are accepted");
    c.redirects.push_back(r);
  }
  if (body.contains("token_endpoint_auth_method") && !body["token_endpoint_auth_method"].is_string())
    return oauth_error(res, 400, "invalid_client_metadata", "token_endpoint_auth_method must be text");
  std::lock_guard lock(mu);
  const std::string id = "dcr-" + random_id(12);
  Json out = {{"client_id", id}, {"client_id_issued_at", now()}};
  // Decides the kind of client: with a scripted secret it becomes confidential and must send that
  // secret to the token endpoint, otherwise it is public. The method named in the request does not
  // change this.
  if (registration_secret) {
    c.secret = *registration_secret;
    out["client_secret"] = c.secret;
    // Zero means that the secret does not expire.
    out["client_secret_expires_at"] = 0;
  }
  out["redirect_uris"] = c.redirects;
  out["token_endpoint_auth_method"] = registration_secret ? "client_secret_post" : "none";
  out["grant_types"] = body.value("grant_types", Json::array({"authorization_code", "refresh_token"}));
  out["response_types"] = body.value("response_types", Json::array({"code"}));
  if (body.contains("client_name")) out["client_name"] = body["client_name"];
  if (body.contains("scope")) out["scope"] = body["scope"];
  clients[{"as", id}] = std::move(c);
  res.json(201, out);
}

// Routes by exact path, so a trailing slash gives 404. The method is checked by the endpoints that
// authorize, issue tokens or register; the key set and metadata answer to any method.
void handle(const Request& req, Response& res) {
  const std::string& p = req.path;
  if (p == "/o/oauth2/v2/auth") return authorize("google", req, res);
  if (p == "/token") return token("google", req, res);
  if (p == "/common/oauth2/v2.0/authorize") return authorize("microsoft", req, res);
  if (p == "/common/oauth2/v2.0/token") return token("microsoft", req, res);
  if (p == "/common/discovery/v2.0/keys") {
    return res.json(200, {{"keys", Json::array({{{"kty", "RSA"},
                                                  {"use", "sig"},
                                                  {"kid", KEY_ID},
                                                  {"n", peers::base64url(big_number(OSSL_PKEY_PARAM_RSA_N))},
                                                  {"e", peers::base64url(big_number(OSSL_PKEY_PARAM_RSA_E))}}})}});
  }
  if (p == "/common/v2.0/.well-known/openid-configuration") {
    return res.json(200, {{"issuer", base_url() + "/{tenantid}/v2.0"},
                          {"authorization_endpoint", base_url() + "/common/oauth2/v2.0/authorize"},
                          {"token_endpoint", base_url() + "/common/oauth2/v2.0/token"},
                          {"jwks_uri", base_url() + "/common/discovery/v2.0/keys"},
                          {"response_types_supported", {"code"}},
                          {"id_token_signing_alg_values_supported", {"RS256"}}});
  }
  if (p == "/.well-known/oauth-authorization-server/as") {
    return res.json(200, {{"issuer", issuer("as")},
                          {"authorization_endpoint", base_url() + "/as/authorize"},
                          {"token_endpoint", base_url() + "/as/token"},
                          {"registration_endpoint", base_url() + "/as/register"},
                          {"response_types_supported", {"code"}},
                          {"grant_types_supported", {"authorization_code", "refresh_token"}},
                          {"code_challenge_methods_supported", {"S256"}},
                          {"token_endpoint_auth_methods_supported", {"none", "client_secret_post", "client_secret_basic"}},
                          {"authorization_response_iss_parameter_supported", true}});
  }
  if (p == "/as/authorize") return authorize("as", req, res);
  if (p == "/as/token") return token("as", req, res);
  if (p == "/as/register") return register_client(req, res);
  oauth_error(res, 404, "not_found", "no such endpoint");
}

// Reads the optional or required face of a control body. With star, leaving the field out selects
// "*". A written "*" is refused because it is not in FACES. On false the refusal is already in the
// response, so callers just return.
bool face_field(const Json& body, Response& res, std::string& face, bool star) {
  face = body.value("face", std::string(star ? "*" : ""));
  if (!body.contains("face") && star) return true;
  if (!body["face"].is_string() || !FACES.count(face)) {
    refuse_field("face", res);
    return false;
  }
  return true;
}

// True means the route exists, including when the body was refused, since the response is then
// already written; false means there is no such route. The bodies are checked before shared state
// changes, so a refused call alters nothing.
bool control(const std::string& route, const Json& body, Response& res) {
  std::string face;
  if (route == "client") {
    if (!refuse_unknown_fields(body, {"face", "client_id", "client_secret", "redirect_uris"}, res)) return true;
    if (!face_field(body, res, face, false)) return true;
    if (!body.contains("client_id") || !body["client_id"].is_string() || body["client_id"].get<std::string>().empty())
      return refuse_field("client_id", res), true;
    Client c;
    if (body.contains("client_secret")) {
      if (!body["client_secret"].is_string()) return refuse_field("client_secret", res), true;
      c.secret = body["client_secret"];
    }
    if (body.contains("redirect_uris")) {
      if (!body["redirect_uris"].is_array()) return refuse_field("redirect_uris", res), true;
      for (const auto& r : body["redirect_uris"]) {
        if (!r.is_string()) return refuse_field("redirect_uris", res), true;
        c.redirects.push_back(r);
      }
    }
    std::lock_guard lock(mu);
    // Replaces any client with the same face and id as a whole. Leaving out client_secret on a
    // second call therefore makes the client public again.
    clients[{face, body["client_id"].get<std::string>()}] = c;
    res.json(200, Json::object());
    return true;
  }
  if (route == "consent") {
    if (!refuse_unknown_fields(body, {"face", "allow", "account", "scopes", "error"}, res)) return true;
    if (!face_field(body, res, face, true)) return true;
    Consent c;
    const bool allow = body.contains("allow");
    // Exactly one of allow and error must be present. With both the refusal names "error", with
    // neither it names "allow".
    if (allow == body.contains("error")) return refuse_field(allow ? "error" : "allow", res), true;
    // Only true is accepted; a refusal by the user is scripted with "error" instead.
    if (allow && body["allow"] != true) return refuse_field("allow", res), true;
    if (body.contains("error")) {
      if (!body["error"].is_string() || body["error"].get<std::string>().empty()) return refuse_field("error", res), true;
      c.error = body["error"];
    }
    if (body.contains("account")) {
      if (!body["account"].is_string() || !allow) return refuse_field("account", res), true;
      c.account = body["account"];
    }
    if (body.contains("scopes")) {
      if (!body["scopes"].is_array() || !allow) return refuse_field("scopes", res), true;
      // Makes the list present before filling it, so "scopes": [] grants no scopes instead of
      // falling back to the requested ones.
      c.scopes.emplace();
      for (const auto& s : body["scopes"]) {
        if (!s.is_string()) return refuse_field("scopes", res), true;
        c.scopes->push_back(s);
      }
    }
    std::lock_guard lock(mu);
    // Face scripts take precedence in authorize, so an older one would otherwise hide this script.
    // A face script set afterwards overrides "*" for that face alone.
    if (face == "*") consents.clear();   // one script for every face
    consents[face] = c;
    res.json(200, Json::object());
    return true;
  }
  if (route == "revoke") {
    if (!refuse_unknown_fields(body, {"refresh_token", "account", "face"}, res)) return true;
    if (!face_field(body, res, face, true)) return true;
    // Exactly one of the two selectors must be given; both or neither is refused.
    if (body.contains("refresh_token") == body.contains("account")) return refuse_field("refresh_token", res), true;
    const std::string value = body.value("refresh_token", body.value("account", std::string()));
    int n = 0;
    std::lock_guard lock(mu);
    for (auto& [id, r] : refreshes) {
      if (face != "*" && r.grant.face != face) continue;
      // Matches one token by its id, or each token of an account. Only tokens that exist now are
      // marked, so a later sign-in by the same account gets a working one. The count includes
      // tokens already revoked, and no match answers 200 with 0.
      if (body.contains("refresh_token") ? id == value : r.grant.account == value) {
        r.revoked = true;
        ++n;
      }
    }
    res.json(200, {{"revoked", n}});
    return true;
  }
  if (route == "register") {
    if (!refuse_unknown_fields(body, {"client_secret"}, res)) return true;
    std::lock_guard lock(mu);
    // A missing or null secret returns to public registrations. Clients already registered keep
    // the secret they were given.
    if (!body.contains("client_secret") || body["client_secret"].is_null()) registration_secret.reset();
    else if (!body["client_secret"].is_string()) return refuse_field("client_secret", res), true;
    else registration_secret = body["client_secret"].get<std::string>();
    res.json(200, Json::object());
    return true;
  }
  if (route == "ttl") {
    if (!refuse_unknown_fields(body, {"access_s"}, res)) return true;
    if (!body.contains("access_s") || !body["access_s"].is_number_integer() || body["access_s"] < 1)
      return refuse_field("access_s", res), true;
    std::lock_guard lock(mu);
    // Tokens already issued carry their own "exp" and are not affected.
    access_ttl = body["access_s"];
    res.json(200, Json::object());
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  peers::peer_init();
  auto opts = options(argc, argv, "fake identity", {});
  if (opts["--token-key"].empty()) peers::peer_refuse("fake identity: --token-key is required");
  // A new key for each process, so id_tokens from an earlier run cannot be checked against this
  // run's key set.
  signing_key = EVP_RSA_gen(2048);
  if (!signing_key) peers::peer_refuse("fake identity: cannot make the signing key");
  Service s;
  s.name = "fake identity";
  s.handle = handle;
  s.control = control;
  s.error_body = [](int status) {
    return Json{{"error", status == 400 ? "invalid_request" : "server_error"}, {"error_description", "scripted"}};
  };
  // Takes the mutex because connections may be in the middle of requests. Clients are forgotten
  // too, so a test must register them again after a reset.
  s.reset = [] {
    std::lock_guard lock(mu);
    clients.clear();
    consents.clear();
    codes.clear();
    refreshes.clear();
    registration_secret.reset();
    access_ttl = 3599;
  };
  run(std::move(s), opts);
}
