/*
 * Obtains, stores and renews the OAuth tokens for an MCP server, with the macOS `security` tool as
 * the store. connect runs the interactive sign-in: it listens on a loopback port, then runs a
 * session whose handlers open the browser and wait for the callback. Within a session,
 * Provider::bearer offers the stored token and Provider::unauthorized replaces it, by discovery,
 * then refresh, then a browser sign-in if handlers were given. Discovery has to come first,
 * because the later steps use the endpoints it stores in server_. Provider's own requests go
 * through fetch, which checks the destination and the time left, and new tokens are saved through
 * keep.
 */
#include "mcp/oauth.hpp"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <mutex>

#include "accounts/google_auth.hpp"
#include "accounts/loopback_callback.hpp"
#include "browser/browser_opener.hpp"
#include "mcp/session.hpp"
#include "net/http_client.hpp"
#include "util/crypto.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"

namespace kavio::mcp::oauth {

namespace kc = platform::keychain;
namespace ga = accounts::google_auth;

namespace {

constexpr auto KEYCHAIN_WAIT = std::chrono::seconds(10);
// Tokens this close to their end are refreshed before use.
constexpr long long EXPIRY_MARGIN_SECONDS = 60;

// Uses the system clock and not the steady one, because expires_at is stored and compared again in
// a later process.
long long now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The pair reads fields of untrusted JSON without throwing: a missing key, a wrong type or a value
// that is not an object all read as an empty string.
bool text_at(const Json& j, const char* key) { return j.is_object() && j.contains(key) && j[key].is_string(); }
std::string text_of(const Json& j, const char* key) { return text_at(j, key) ? j[key].get<std::string>() : ""; }

// A missing item, a failed command and an absent runner all give nullopt, so callers treat an
// unreadable keychain like an empty one. The output is trimmed because `security` ends the secret
// with a line break.
std::optional<std::string> find_item(const char* service, const std::string& account, const kc::KeychainRunner& runner) {
  if (!runner) return std::nullopt;
  auto r = kc::with_timeout(runner, KEYCHAIN_WAIT)({{"security", "find-generic-password", "-s", service, "-a", account, "-w"},
                                                     std::nullopt});
  if (r.exit_code != 0) return std::nullopt;
  return util::trim(r.output, util::kLineBlanks);
}

// The value is passed beside the argument list and not in it, which keeps the secret out of the
// process's visible arguments; -w comes last, without a value, so that the tool asks for it. -U
// replaces an existing item instead of failing on it. Unlike a failed read, a failed write throws.
void store_item(const char* service, const std::string& account, const std::string& value,
                const kc::KeychainRunner& runner) {
  kc::KeychainCommand add{{"security", "add-generic-password", "-U", "-s", service, "-a", account, "-w"}, value};
  if (!runner || kc::with_timeout(runner, KEYCHAIN_WAIT)(add).exit_code != 0)
    throw ConnectionFailure("credential_storage_failed");
}

// Parses without exceptions; text that is not a JSON object counts as no item, so a damaged entry
// leads to a new sign-in and not to an error.
std::optional<Json> json_item(const char* service, const std::string& account, const kc::KeychainRunner& runner) {
  auto text = find_item(service, account, runner);
  if (!text || text->empty()) return std::nullopt;
  Json v = Json::parse(*text, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  return v;
}

// The parts of a URL as parse found them. The fields mean something only when ok is true, because
// parse can return early with some of them filled.
struct Url {
  std::string scheme, authority, host, path;
  bool ok = false;
};

// Splits at "://" and then at the first '/', '?' or '#'. The scheme and host are lowered, while
// the authority keeps its case and port. An authority with '@' leaves ok false, since text before
// the '@' could pass for the host.
Url parse(const std::string& url) {
  Url u;
  const auto sep = url.find("://");
  if (sep == std::string::npos) return u;
  u.scheme = util::ascii_lower(url.substr(0, sep));
  std::string rest = url.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  u.authority = rest.substr(0, end);
  // The path stops before a query or fragment, and is empty when the authority is followed
  // directly by '?' or '#'.
  u.path = end == std::string::npos || rest[end] != '/' ? "" : rest.substr(end, rest.find_first_of("?#", end) - end);
  if (u.authority.find('@') != std::string::npos || u.authority.empty()) return u;
  u.host = util::ascii_lower(u.authority.substr(0, u.authority.rfind(':') == std::string::npos || u.authority[0] == '['
                                           ? u.authority.size()
                                           : u.authority.rfind(':')));
  u.ok = true;
  return u;
}

// Lets issuers and resources that differ only in trailing slashes compare as equal.
std::string without_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Decodes form encoding: '+' is a space and %41 is 'A'. A '%' without two hex digits after it is
// copied as it stands, so malformed input cannot make stoi throw.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of each parameter.
std::map<std::string, std::string> query_params(const std::string& query) {
  // emplace does not overwrite, so with a=1&a=2 the value stays 1.
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at <= query.size()) {
    std::size_t amp = query.find('&', at);
    if (amp == std::string::npos) amp = query.size();
    const std::string item = query.substr(at, amp - at);
    const auto eq = item.find('=');
    // Names and values are decoded after the split, so an encoded '&' or '=' stays part of the
    // value. A parameter without '=' gets an empty value.
    if (!item.empty()) out.emplace(unescape(item.substr(0, eq)), eq == std::string::npos ? "" : unescape(item.substr(eq + 1)));
    at = amp + 1;
  }
  return out;
}

// Entries that are not strings are skipped, and a missing list gives an empty one.
std::vector<std::string> hosts_of(const Json& manifest) {
  std::vector<std::string> out;
  if (auto h = manifest.find("upstream_hosts"); h != manifest.end() && h->is_array())
    for (const auto& v : *h)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

// The account name the manifest gives wins; otherwise it is derived from the connection id, so
// connections without one do not share an entry.
std::string account_of(const Json& oauth, const std::string& connection_id) {
  const std::string a = text_of(oauth, "account");
  return a.empty() ? "mcp-" + connection_id : a;
}

// Asks without -w, so the exit code answers and the secret itself is not printed. An empty runner
// means the default one here, whereas find_item treats it as no keychain.
bool has_tokens(const std::string& account, const kc::KeychainRunner& runner) {
  const kc::KeychainRunner r = runner ? runner : kc::default_keychain_runner();
  return kc::with_timeout(r, KEYCHAIN_WAIT)({{"security", "find-generic-password", "-s", TOKENS_SERVICE, "-a", account},
                                              std::nullopt})
             .exit_code == 0;
}

// The exit code is not looked at, so forgetting tokens that were not stored is no error, and a
// failed deletion is not reported.
void forget(const std::string& account, const kc::KeychainRunner& runner) {
  const kc::KeychainRunner r = runner ? runner : kc::default_keychain_runner();
  kc::with_timeout(r, KEYCHAIN_WAIT)({{"security", "delete-generic-password", "-s", TOKENS_SERVICE, "-a", account},
                                      std::nullopt});
}

// Describes a public client: the method "none" means no client secret, so PKCE has to tie the code
// to this client. It serves both as the registration request and as the base of a fixed client's
// record.
Json client_metadata(const Json& oauth) {
  return Json{{"redirect_uris", Json::array({text_of(oauth, "redirect_uri")})},
              {"token_endpoint_auth_method", "none"},
              {"grant_types", Json::array({"authorization_code", "refresh_token"})},
              {"response_types", Json::array({"code"})},
              {"client_name", "Kavio"},
              {"scope", text_of(oauth, "scope")}};
}

KeychainStorage::KeychainStorage(std::string account, Json client_info, bool dcr, kc::KeychainRunner runner)
    : account_(std::move(account)), client_info_(std::move(client_info)), dcr_(dcr), runner_(std::move(runner)) {}

std::optional<Json> KeychainStorage::get_tokens() const { return json_item(TOKENS_SERVICE, account_, runner_); }

void KeychainStorage::set_tokens(const Json& tokens) const { store_item(TOKENS_SERVICE, account_, tokens.dump(), runner_); }

// A fixed client is returned as configured, even with an empty client_id, so callers check the id
// themselves. A registered client is read from the keychain, and an entry without an id counts as
// not registered.
std::optional<Json> KeychainStorage::get_client_info() const {
  if (!dcr_) return client_info_;
  auto info = json_item(CLIENT_SERVICE, account_, runner_);
  if (!info || text_of(*info, "client_id").empty()) return std::nullopt;
  return info;
}

// Refuses a registration that brings a client_secret, since this client works without one. With a
// fixed client nothing is stored; the call merely checks that the id is the configured one.
void KeychainStorage::set_client_info(const Json& info) const {
  if (!info.is_object() || info.contains("client_secret") || text_of(info, "client_id").empty())
    throw ConnectionFailure("unexpected_client_registration");
  if (!dcr_) {
    if (info["client_id"] != client_info_.value("client_id", Json())) throw ConnectionFailure("unexpected_client_registration");
    return;
  }
  store_item(CLIENT_SERVICE, account_, info.dump(), runner_);
}

// Finds the metadata URL in a WWW-Authenticate challenge, quoted or bare, and gives an empty
// string when there is none or the closing quote is missing. In `Bearer resource_metadata="u"` the
// name starts at 7, its 18 characters end at 25, where the quote is, and the result is u.
std::string resource_metadata_of(const std::string& challenge) {
  const std::string key = "resource_metadata=";
  std::size_t at = 0;
  // The search runs on a lowered copy, but values are cut from the original. ASCII lowering keeps
  // the length, so the positions match and the URL keeps its case.
  while ((at = util::ascii_lower(challenge).find(key, at)) != std::string::npos) {
    // A whole parameter name, not the tail of another.
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(challenge[at - 1])) || challenge[at - 1] == '_')) {
      at += key.size();
      continue;
    }
    std::size_t v = at + key.size();
    if (v < challenge.size() && challenge[v] == '"') {
      const auto close = challenge.find('"', v + 1);
      return close == std::string::npos ? "" : challenge.substr(v + 1, close - v - 1);
    }
    return util::trim(challenge.substr(v, challenge.find_first_of(", ", v) - v), util::kLineBlanks);
  }
  return "";
}

namespace {

// Dynamic registration applies when the manifest asks for it and names no client_id; a configured
// id takes precedence over the dcr flag.
KeychainStorage storage_for(const Json& oauth, kc::KeychainRunner runner) {
  const std::string fixed_id = text_of(oauth, "client_id");
  const bool dcr = oauth.value("dcr", false) == true && fixed_id.empty();
  Json fixed = client_metadata(oauth);
  fixed["client_id"] = fixed_id;
  return KeychainStorage(account_of(oauth), std::move(fixed), dcr, std::move(runner));
}

// Gives an empty object when the block is missing or has the wrong type, so later lookups find
// nothing instead of failing.
Json oauth_block(const Json& manifest) {
  auto o = manifest.is_object() ? manifest.find("oauth") : manifest.end();
  return o != manifest.end() && o->is_object() ? *o : Json::object();
}

}  // namespace

// Nothing is read from the keychain or the network here; tokens load on first use. resource_
// starts as the server URL, and discover may replace it with the spelling the server publishes.
Provider::Provider(const Json& manifest, kc::KeychainRunner runner, Handlers handlers, ProviderOptions options)
    : manifest_(manifest),
      oauth_(oauth_block(manifest)),
      url_(manifest.value("url", std::string())),
      resource_(url_),
      hosts_(hosts_of(manifest)),
      storage_(storage_for(oauth_block(manifest), std::move(runner))),
      handlers_(std::move(handlers)),
      options_(std::move(options)) {}

// Gives the token to send, or nullopt when there is none worth sending. The keychain is read once
// per Provider; loaded_ also remembers that nothing was found.
std::optional<std::string> Provider::bearer() {
  if (!loaded_) {
    tokens_ = storage_.get_tokens();
    loaded_ = true;
  }
  if (!tokens_ || text_of(*tokens_, "access_token").empty()) return std::nullopt;
  // A stored token near its end would only earn a 401; without one the
  // refresh comes sooner. One obtained in this session is used as it is.
  const Json& at = (*tokens_)["expires_at"];
  // With the clock at 1000, a stored token ending at 1060 is held back and one ending at 1061 is
  // used. Without a numeric expires_at the token is used until the server refuses it. The fresh_
  // exception keeps a token with a very short life from being refreshed again before its first
  // use.
  if (!fresh_ && at.is_number() && at.get<long long>() <= now_seconds() + EXPIRY_MARGIN_SECONDS) return std::nullopt;
  return text_of(*tokens_, "access_token");
}

// Sends one request and returns the reply as a JSON object, empty if the body is not one. With a
// status pointer the caller judges the code itself; with null a reply that is not ok throws.
Json Provider::fetch(const std::string& method, const std::string& url, const std::string& body,
                     const std::string& content_type, int* status) {
  // Comes before anything is sent, because many of these URLs come from server replies.
  check_destination(url, hosts_, url_);
  const double left = std::chrono::duration<double>(options_.deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) throw ConnectionFailure("connection_failed");
  net::HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  // A single request may not outlast the deadline of the whole session: with 30 seconds allowed
  // and 5 left, it gets 5.
  req.timeout_seconds = std::min(options_.request_seconds, left);
  // A redirect could lead to a host that check_destination has not seen, so it is not followed.
  req.follow_redirects = false;
  req.max_body_bytes = MAX_REPLY_BYTES;
  req.ca_file = options_.ca_file;
  req.headers = {{"Accept", "application/json"}};
  if (!content_type.empty()) req.headers.emplace_back("Content-Type", content_type);
  net::HttpResponse reply;
  try {
    reply = net::http_request(req);
  } catch (const net::HttpError&) {
    throw ConnectionFailure("connection_failed");
  }
  if (status) *status = reply.status;
  else if (!reply.ok()) throw ConnectionFailure("connection_failed");
  auto parsed = util::try_parse_strict_json(reply.body);
  return parsed && parsed->is_object() ? Json(*parsed) : Json::object();
}

// Goes from the resource metadata to the issuer and from there to the issuer's endpoints. server_
// is set in the last step, so a failed attempt leaves it empty and a later call starts again.
void Provider::discover(const std::string& challenge) {
  if (server_) return;
  const Url mcp = parse(url_);
  if (!mcp.ok) throw ConnectionFailure("connection_failed");
  std::string prm_url = resource_metadata_of(challenge);
  // Without a URL in the challenge, the well-known name goes between host and path: a server path
  // of /v1/ gives /.well-known/oauth-protected-resource/v1.
  if (prm_url.empty())
    prm_url = "https://" + mcp.authority + "/.well-known/oauth-protected-resource" + without_slash(mcp.path);
  const Json prm = fetch("GET", prm_url, "", "", nullptr);
  // The metadata must speak for this server, not another one.
  if (text_at(prm, "resource") && without_slash(text_of(prm, "resource")) != without_slash(url_))
    throw ConnectionFailure("connection_failed");
  // The published spelling is kept, because the token requests send it back as the resource
  // parameter.
  if (text_at(prm, "resource")) resource_ = text_of(prm, "resource");
  const Json servers = prm.value("authorization_servers", Json());
  if (!servers.is_array() || servers.empty() || !servers[0].is_string()) throw ConnectionFailure("connection_failed");
  // Only the first listed authorization server is tried.
  const std::string issuer = servers[0];
  const Url iss = parse(issuer);
  if (!iss.ok || iss.scheme != "https") throw ConnectionFailure("connection_failed");
  const std::string path = without_slash(iss.path);
  const std::string origin = "https://" + iss.authority;
  Json meta;
  // Servers place this document differently. For an issuer path of /t the tries are
  // oauth-authorization-server/t, openid-configuration/t, and /t followed by the well-known name.
  for (const std::string& candidate : {origin + "/.well-known/oauth-authorization-server" + path,
                                       origin + "/.well-known/openid-configuration" + path,
                                       without_slash(issuer) + "/.well-known/openid-configuration"}) {
    int status = 0;
    meta = fetch("GET", candidate, "", "", &status);
    if (status >= 200 && status < 300) break;
    // Only a 404 moves on to the next address; another failure ends discovery. After three 404s
    // meta is null and the check below refuses it.
    if (status != 404) throw ConnectionFailure("connection_failed");
    meta = Json();
  }
  // The document must name the issuer it was fetched for, otherwise one server could supply
  // endpoints in the name of another.
  if (!meta.is_object() || without_slash(text_of(meta, "issuer")) != without_slash(issuer) ||
      text_of(meta, "authorization_endpoint").empty() || text_of(meta, "token_endpoint").empty())
    throw ConnectionFailure("connection_failed");
  // A missing list is accepted, but a list without S256 is refused, since sign_in uses no other
  // challenge method.
  if (auto m = meta.find("code_challenge_methods_supported"); m != meta.end()) {
    if (!m->is_array() || std::find(m->begin(), m->end(), Json("S256")) == m->end())
      throw ConnectionFailure("connection_failed");
  }
  server_ = Server{text_of(meta, "issuer"), text_of(meta, "authorization_endpoint"), text_of(meta, "token_endpoint"),
                   text_of(meta, "registration_endpoint")};
}

// Checks a token reply, turns it into the stored form and makes it current. A missing token_type
// counts as bearer.
void Provider::keep(const Json& reply, const std::string& previous_refresh) {
  if (text_of(reply, "access_token").empty() || util::ascii_lower(reply.value("token_type", std::string("bearer"))) != "bearer")
    throw ConnectionFailure("connection_failed");
  Json t = {{"access_token", reply["access_token"]}, {"token_type", "Bearer"}};
  // The lifetime is turned into a point in time, as a later process cannot know when the reply
  // came: 3600 received at 1000 is stored as 4600. A missing or non-positive lifetime stores no
  // expiry.
  if (auto e = reply.find("expires_in"); e != reply.end() && e->is_number() && e->get<double>() > 0)
    t["expires_at"] = now_seconds() + static_cast<long long>(e->get<double>());
  // A server may leave the refresh token out when it has not changed, so the previous one is
  // carried over; dropping it would force a new sign-in.
  const std::string refresh = text_at(reply, "refresh_token") ? text_of(reply, "refresh_token") : previous_refresh;
  if (!refresh.empty()) t["refresh_token"] = refresh;
  if (text_at(reply, "scope")) t["scope"] = reply["scope"];
  // Stored first, so if the keychain write throws, the tokens in memory stay as they were.
  storage_.set_tokens(t);
  tokens_ = std::move(t);
  loaded_ = true;
  fresh_ = true;
}

// Returns the fixed or already registered id, or else registers a client. server_ must be set. The
// registration is saved before the id is returned, so later sessions reuse it instead of
// registering again.
std::string Provider::client_id() {
  if (auto info = storage_.get_client_info(); info && !text_of(*info, "client_id").empty())
    return text_of(*info, "client_id");
  if (!storage_.dcr() || server_->registration_endpoint.empty()) throw ConnectionFailure("connection_failed");
  int status = 0;
  const Json reg = fetch("POST", server_->registration_endpoint, client_metadata(oauth_).dump(), "application/json", &status);
  if (status != 200 && status != 201) throw ConnectionFailure("connection_failed");
  storage_.set_client_info(reg);
  return text_of(reg, "client_id");
}

// Returns false when a new sign-in is the way forward: no refresh token, no client id, or a
// refused grant. Other failures throw, so a passing server error does not open the browser.
bool Provider::refresh() {
  if (!tokens_ || text_of(*tokens_, "refresh_token").empty()) return false;
  const std::string previous = text_of(*tokens_, "refresh_token");
  auto info = storage_.get_client_info();
  if (!info || text_of(*info, "client_id").empty()) return false;
  int status = 0;
  const Json reply = fetch("POST", server_->token_endpoint,
                           ga::form_encode({{"grant_type", "refresh_token"},
                                            {"refresh_token", previous},
                                            {"client_id", text_of(*info, "client_id")},
                                            {"resource", resource_}}),
                           "application/x-www-form-urlencoded", &status);
  // A refused grant is spent: only a new sign-in helps.
  if (status == 400 || status == 401) return false;
  if (status != 200) throw ConnectionFailure("connection_failed");
  // Passes the old refresh token along in case the reply has no new one.
  keep(reply, previous);
  return true;
}

// Runs the authorization code flow with PKCE. The verifier stays in this process until the token
// request and only its hash goes through the browser, so a code caught on the way back is useless
// alone. The client id is settled first, so a failed registration ends things before a browser
// opens.
void Provider::sign_in() {
  const std::string client = client_id();
  const std::string verifier = ga::new_verifier();
  const std::string state = util::random_hex(32);
  const std::string redirect_uri = text_of(oauth_, "redirect_uri");
  ga::Form query = {{"response_type", "code"},
                    {"client_id", client},
                    {"redirect_uri", redirect_uri},
                    {"scope", text_of(oauth_, "scope")},
                    {"state", state},
                    {"code_challenge", ga::challenge_for(verifier)},
                    {"code_challenge_method", "S256"},
                    {"resource", resource_}};
  const std::string& endpoint = server_->authorization_endpoint;
  // The endpoint may already have a query of its own, in which case the parameters are added with
  // '&'.
  const std::string consent = endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") + ga::form_encode(query);
  // The browser opens this address, so it does not pass through fetch and its check. It is checked
  // here, before the redirect, and gets its own error word.
  try {
    check_destination(endpoint, hosts_, url_);
  } catch (const AuthorityError&) {
    throw AuthorityError("unreviewed_authorization_server");
  }
  handlers_.redirect(consent);
  const Callback cb = handlers_.callback();
  // A callback with another state does not belong to this sign-in, so its code is not exchanged.
  if (cb.state != state) throw ConnectionFailure("state_mismatch");
  // Not every server sends iss; when present it must match, which catches a reply from a different
  // authorization server.
  if (!cb.iss.empty() && without_slash(cb.iss) != without_slash(server_->issuer)) throw ConnectionFailure("issuer_mismatch");
  int status = 0;
  // The redirect_uri and client_id repeat those of the consent request, because the server
  // compares them with what the code was issued for.
  const Json reply = fetch("POST", server_->token_endpoint,
                           ga::form_encode({{"grant_type", "authorization_code"},
                                            {"code", cb.code},
                                            {"redirect_uri", redirect_uri},
                                            {"client_id", client},
                                            {"code_verifier", verifier},
                                            {"resource", resource_}}),
                           "application/x-www-form-urlencoded", &status);
  if (status != 200) throw ConnectionFailure("connection_failed");
  // The empty second argument means that no earlier refresh token is carried into the new sign-in.
  keep(reply, "");
}

// Replaces the token after the server has refused a request. On return a new token is in tokens_,
// and failure is always an exception.
void Provider::unauthorized(const std::string& challenge) {
  discover(challenge);
  // Tokens are loaded here too, in case bearer has not run yet; refresh reads tokens_ and does not
  // load it.
  if (!loaded_) {
    tokens_ = storage_.get_tokens();
    loaded_ = true;
  }
  if (refresh()) return;
  // Background sessions never open a browser.
  if (!handlers_.redirect || !handlers_.callback) throw ConnectionFailure("credential_unavailable");
  sign_in();
}

// Signs in and returns the server's inventory, which also shows that the new token works.
Json connect(const Json& manifest, const Opener& opener, const ConnectOptions& options) {
  try {
    const Json oauth = oauth_block(manifest);
    if (oauth.empty()) throw ConnectionFailure("connection_failed");
    const Url redirect = parse(text_of(oauth, "redirect_uri"));
    const auto colon = redirect.authority.rfind(':');
    if (!redirect.ok || redirect.scheme != "http" || redirect.host != "127.0.0.1" || colon == std::string::npos)
      throw ConnectionFailure("connection_failed");
    const int port = std::stoi(redirect.authority.substr(colon + 1));
    std::mutex mu;
    Callback got;
    // The listener exists before the session starts, so the port is ready when the browser comes
    // back. The last field of each page tells whether the wait is over: a stray request without
    // code or state gets the error page and the wait goes on.
    accounts::LoopbackCallback listener(
        port, redirect.path.empty() ? "/" : redirect.path,
        [&](const std::string& query) {
          const auto params = query_params(query);
          const auto code = params.find("code"), state = params.find("state");
          // A refused consent ends the wait at once; nothing is recorded.
          if (params.count("error") && state != params.end()) return accounts::CallbackPage{400, CALLBACK_INVALID, true};
          if (code == params.end() || state == params.end() || code->second.empty())
            return accounts::CallbackPage{400, CALLBACK_INVALID, false};
          // The same lock is taken where the result is read, so code, state and iss are seen
          // together.
          std::lock_guard lock(mu);
          got.code = code->second;
          got.state = state->second;
          if (auto iss = params.find("iss"); iss != params.end()) got.iss = iss->second;
          return accounts::CallbackPage{200, CALLBACK_DONE, true};
        },
        std::chrono::seconds(1), accounts::CallbackPage{400, CALLBACK_INVALID, false});
    // Bounds the wait for the browser; run gets the same number of seconds for the session.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
    Handlers handlers;
    handlers.redirect = [&](const std::string& url) {
      // A non-empty string is the opener's failure. It is replaced by a fixed word, so details of
      // the opener do not travel on.
      const std::string failure = opener ? opener(url) : platform::browser::open_url(url);
      if (!failure.empty()) throw ConnectionFailure(platform::browser::BROWSER_UNAVAILABLE);
    };
    handlers.callback = [&] {
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw ConnectionFailure("connection_failed");
        // Waits in slices of at most 200 milliseconds, so a cancellation is noticed soon instead
        // of at the deadline.
        if (listener.wait(std::min(left, std::chrono::milliseconds(200)))) break;
        if (options.cancelled && options.cancelled()) throw ConnectionFailure("connection_failed");
      }
      std::lock_guard lock(mu);
      // The wait also ends on a refused consent, which records no code, so an empty code here
      // means that the user or the server said no.
      if (got.code.empty()) throw ConnectionFailure("connection_failed");
      return got;
    };
    RunOptions run_options;
    run_options.ca_file = options.ca_file;
    run_options.seconds = options.seconds;
    run_options.handlers = &handlers;
    // The handlers refer to local variables of this function by address, so they must not be used
    // after run returns.
    Json inventory = run(manifest, [](ClientSession& s) { return mcp::inventory(s); }, options.runner, run_options);
    listener.stop();
    return inventory;
  } catch (...) {
    // Callers see one fixed word whatever went wrong, including a port that is not a number, where
    // stoi throws. The more exact words thrown above do not leave this function.
    throw ConnectionFailure("oauth_connection_failed");
  }
}

}  // namespace kavio::mcp::oauth
