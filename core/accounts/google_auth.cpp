/*
 * Runs the OAuth code flow with PKCE against Google and turns stored refresh tokens into access
 * tokens. authorization_url builds the consent address, parse_redirect takes the code out of the
 * redirect, exchange_code trades it for tokens, and store_refresh_token puts the refresh token in
 * the keychain, where access_token later reads it. No state is kept between calls: configuration,
 * keychain runner, packaged client reader and transport are all passed in. The verifier and
 * redirect_uri given to authorization_url must reach exchange_code unchanged.
 */
#include "accounts/google_auth.hpp"

#include <nlohmann/json.hpp>

#include <ostream>

#include "config/config.hpp"
#include "net/http_client.hpp"
#include "util/crypto.hpp"
#include "util/json_values.hpp"
#include "util/text.hpp"

namespace kavio::accounts::google_auth {

using nlohmann::ordered_json;
namespace kc = platform::keychain;

// The result points into cfg, so it is valid only while cfg lives and is not modified. Null covers
// a missing calendars or google key as well as a value there that is not an object.
const ordered_json* settings_section(const ordered_json& cfg) {
  if (!cfg.is_object()) return nullptr;
  auto c = cfg.find("calendars");
  if (c == cfg.end() || !c->is_object()) return nullptr;
  auto g = c->find("google");
  return g != c->end() && g->is_object() ? &*g : nullptr;
}

std::string setting(const ordered_json& cfg, const char* key) {
  return util::text_at(cfg, {"calendars", "google", key});
}

namespace {

// An empty result means no runner, a failed command or an empty item; callers cannot tell these
// apart and treat them all as nothing stored. With -w the tool prints just the password, and trim
// drops the newline after it.
std::string google_find(const char* service, const std::string& account, const kc::KeychainRunner& runner) {
  if (!runner) return "";
  kc::KeychainCommand find;
  find.argv = {"security", "find-generic-password", "-s", service, "-a", account, "-w"};
  const kc::KeychainResult r = runner(find);
  return r.exit_code == 0 ? util::trim(r.output) : "";
}

// The packaged file: a flat {client_id, client_secret} or the console's
// {"installed": {...}}; a web client's file is no client.
std::optional<std::pair<std::string, std::string>> google_packaged(const ClientReader& reader) {
  // The returned id may still be empty, since a key that is missing or not a string becomes "".
  // Callers therefore test first.empty() as well as the optional.
  if (!reader) return std::nullopt;
  const std::optional<std::string> text = reader();
  if (!text || text->empty()) return std::nullopt;
  // With exceptions turned off, malformed text gives a discarded value instead of a throw, so a
  // broken file counts as no packaged client.
  const ordered_json doc = ordered_json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const ordered_json* body = &doc;
  // An "installed" object wins even if "web" is present too; "web" rules the file out only when
  // "installed" is absent.
  if (auto installed = doc.find("installed"); installed != doc.end()) {
    if (!installed->is_object()) return std::nullopt;
    body = &*installed;
  } else if (doc.contains("web")) {
    return std::nullopt;
  }
  auto text_of = [&](const char* key) {
    auto it = body->find(key);
    return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return std::make_pair(text_of("client_id"), text_of("client_secret"));
}

char google_hex(unsigned v) { return "0123456789ABCDEF"[v & 15]; }

// Works byte by byte, so a UTF-8 character becomes one escape for each of its bytes: "a b/é" gives
// "a+b%2F%C3%A9". The loop variable is unsigned because bytes from 0x80 up would be negative in a
// signed char and fail to shift into a plain high digit.
std::string google_form_part(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else {
      out += '%';
      out += google_hex(c >> 4);
      out += google_hex(c);
    }
  }
  return out;
}

// Shortens an error reply for an exception message. A JSON object gives its two error fields, so
// error "invalid_grant" with description "Bad" reads "invalid_grant Bad"; trim removes the joining
// space when either is missing. Any other body is quoted from its start.
std::string google_detail(const std::string& body) {
  const ordered_json doc = ordered_json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    // The first 200 characters, cut on a character boundary.
    std::size_t n = 0, chars = 0;
    while (n < body.size() && chars < 200) {
      // Takes the lead byte, then every continuation byte (10xxxxxx) after it, so n always rests
      // on the start of a character or the end of the body.
      ++n;
      while (n < body.size() && (static_cast<unsigned char>(body[n]) & 0xC0) == 0x80) ++n;
      ++chars;
    }
    return body.substr(0, n);
  }
  auto text_of = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return util::trim(text_of("error") + " " + text_of("error_description"));
}

}  // namespace

ClientReader no_packaged_client() {
  return [] { return std::optional<std::string>(); };
}

std::string form_encode(const Form& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += google_form_part(k) + "=" + google_form_part(v);
  }
  return out;
}

// The returned function holds its own copy of ca_file and so can outlive this call. An HttpError
// or a status of 400 and up becomes GoogleAuthError.
TokenTransport token_transport(std::string ca_file) {
  return [ca_file](const std::string& address, const Form& fields) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = address;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    req.body = form_encode(fields);
    req.timeout_seconds = 30.0;
    req.max_body_bytes = MAX_TOKEN_REPLY_BYTES;
    req.ca_file = ca_file;
    net::HttpResponse res;
    try {
      res = net::http_request(req);
    } catch (const net::HttpError& e) {
      throw GoogleAuthError("google token endpoint unreachable: " + e.error_class());
    }
    if (res.status >= 400)
      throw GoogleAuthError("google token endpoint returned " + std::to_string(res.status) + ": " + google_detail(res.body));
    const ordered_json doc = ordered_json::parse(res.body, nullptr, false);
    // A reply that is not a JSON object becomes an empty one, so callers find their token missing
    // and raise their own error.
    return doc.is_object() ? doc : ordered_json::object();
  };
}

std::string token_endpoint(const ordered_json& cfg) {
  const std::string configured = util::trim(setting(cfg, "token_endpoint"));
  return configured.empty() ? DEFAULT_TOKEN_ENDPOINT : configured;
}

// A configured id wins over the packaged client, and the packaged secret is never paired with it.
// The secret may be empty. This can write to the keychain, unlike client_id and client_source.
OAuthClient resolve_client(const ordered_json& cfg, const kc::KeychainRunner& runner, const ClientReader& reader) {
  const std::string id = setting(cfg, "client_id");
  if (!id.empty()) {
    std::string secret;
    try {
      // A lookup that throws counts as no stored secret, so the configuration's copy can still
      // serve.
      secret = google_find(CLIENT_SERVICE, "client", runner);
    } catch (const std::exception&) {
      secret.clear();
    }
    // A secret still in the configuration moves into the secret store; the
    // file's key is removed by move_client_secret_from_file.
    if (secret.empty()) {
      const std::string legacy = util::trim(setting(cfg, "client_secret"));
      if (!legacy.empty()) {
        try {
          // Failure to store is ignored because the secret in hand is enough for this call; the
          // next call finds the store empty and tries again.
          store_client_secret(legacy, runner);
        } catch (const std::exception&) {
        }
        secret = legacy;
      }
    }
    return {id, secret, "config"};
  }
  if (auto packaged = google_packaged(reader); packaged && !packaged->first.empty())
    return {packaged->first, packaged->second, "bundled"};
  return {"", "", "none"};
}

// Follows the same precedence as resolve_client without touching the keychain. The two must agree,
// because a code issued for one client id cannot be exchanged under another.
std::string client_id(const ordered_json& cfg, const ClientReader& reader) {
  const std::string id = setting(cfg, "client_id");
  if (!id.empty()) return id;
  if (auto packaged = google_packaged(reader); packaged && !packaged->first.empty()) return packaged->first;
  return "";
}

std::string client_source(const ordered_json& cfg, const ClientReader& reader) {
  if (!setting(cfg, "client_id").empty()) return "config";
  if (auto packaged = google_packaged(reader); packaged && !packaged->first.empty()) return "bundled";
  return "none";
}

// Keeps the configured order and any duplicates, with one keychain lookup for each entry that is
// not blank. For ["work", " ", 7, "home"] with a token only under "home", it looks up two names
// and returns ["home"].
std::vector<std::string> connected_accounts(const ordered_json& cfg, const kc::KeychainRunner& runner) {
  std::vector<std::string> out;
  const ordered_json* g = settings_section(cfg);
  if (!g) return out;
  auto list = g->find("accounts");
  if (list == g->end() || !list->is_array()) return out;
  for (const auto& a : *list) {
    if (!a.is_string() || util::trim(a.get<std::string>()).empty()) continue;
    const std::string account = a.get<std::string>();
    if (!read_refresh_token(account, runner).empty()) out.push_back(account);
  }
  return out;
}

std::string google_ca_file(const ordered_json& cfg) { return util::trim(setting(cfg, "ca_file")); }

OAuthClient require_client(const ordered_json& cfg, const kc::KeychainRunner& runner, const ClientReader& reader) {
  OAuthClient c = resolve_client(cfg, runner, reader);
  if (c.client_id.empty()) throw GoogleAuthError(NO_CLIENT_MESSAGE);
  return c;
}

void store_refresh_token(const std::string& account, const std::string& token, const kc::KeychainRunner& runner) {
  kc::KeychainCommand add;
  // A trailing -w without a value reads the secret from standard input.
  add.argv = {"security", "add-generic-password", "-U", "-s", TOKEN_SERVICE, "-a", account, "-w"};
  add.secret = token;
  if (!runner || runner(add).exit_code != 0) throw GoogleAuthError("could not store the token for " + account);
}

std::string read_refresh_token(const std::string& account, const kc::KeychainRunner& runner) {
  return google_find(TOKEN_SERVICE, account, runner);
}

// Nothing is cached, so each successful call costs one request to the token endpoint.
std::string access_token(const ordered_json& cfg, const std::string& account, const TokenTransport& transport,
                         const kc::KeychainRunner& runner, const ClientReader& reader) {
  const std::string refresh = read_refresh_token(account, runner);
  // Checked before the client is resolved, so an account without a token fails with no request
  // sent and no client secret written.
  if (refresh.empty()) throw GoogleAuthError(account + " is not connected");
  const OAuthClient client = require_client(cfg, runner, reader);
  Form fields = {{"client_id", client.client_id}, {"refresh_token", refresh}, {"grant_type", "refresh_token"}};
  // Google's desktop clients want their secret even with PKCE; one without sends none.
  if (!client.client_secret.empty()) fields.emplace_back("client_secret", client.client_secret);
  // An empty transport selects the built-in HTTP one, set up with the configured CA file.
  const ordered_json reply = (transport ? transport : token_transport(google_ca_file(cfg)))(token_endpoint(cfg), fields);
  auto token = reply.find("access_token");
  if (token == reply.end() || !token->is_string() || token->get<std::string>().empty())
    throw GoogleAuthError("could not refresh access for " + account);
  return token->get<std::string>();
}

std::string xoauth2(const std::string& username, const std::string& token) {
  // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
  // the "a" of "auth" would become part of it. The result is the raw SASL string, not yet base64.
  return "user=" + username + "\x01" + "auth=Bearer " + token + "\x01\x01";
}

namespace {

int google_unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reverses google_form_part. A percent sign without two hex digits after it is kept as it stands,
// so "100%" comes back unchanged.
std::string google_unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && google_unhex(s[i + 1]) >= 0 && google_unhex(s[i + 2]) >= 0) {
      out += static_cast<char>(google_unhex(s[i + 1]) * 16 + google_unhex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string auth_endpoint(const ordered_json& cfg) {
  const std::string configured = util::trim(setting(cfg, "auth_endpoint"));
  return configured.empty() ? DEFAULT_AUTH_ENDPOINT : configured;
}

void store_client_secret(const std::string& secret, const kc::KeychainRunner& runner) {
  kc::KeychainCommand add;
  add.argv = {"security", "add-generic-password", "-U", "-s", CLIENT_SERVICE, "-a", "client", "-w"};
  add.secret = secret;
  if (!runner || runner(add).exit_code != 0) throw GoogleAuthError("could not store the Google client secret");
}

std::string read_client_secret(const kc::KeychainRunner& runner) { return google_find(CLIENT_SERVICE, "client", runner); }

// Returns true only when the key was erased from the document. The check on cfg avoids opening the
// file for an update when the loaded configuration has no such key.
bool move_client_secret_from_file(const ordered_json& cfg, const std::optional<std::string>& cfg_path,
                                  const kc::KeychainRunner& runner, std::ostream& diagnostics) {
  bool moved = false;
  const ordered_json* section = settings_section(cfg);
  if (!section || !section->contains("client_secret")) return false;
  config::update_file(cfg_path, [&](ordered_json doc) {
    // The document passed in is checked again from the top, since it may differ from the cfg
    // loaded earlier.
    auto cal = doc.find("calendars");
    if (cal == doc.end() || !cal->is_object()) return doc;
    auto g = cal->find("google");
    if (g == cal->end() || !g->is_object() || !g->contains("client_secret")) return doc;
    const ordered_json& value = (*g)["client_secret"];
    const std::string secret = value.is_string() ? util::trim(value.get<std::string>()) : "";
    // The secret store keeps a value it already holds; the file's copy goes either way.
    if (!secret.empty() && read_client_secret(runner).empty()) store_client_secret(secret, runner);
    g->erase("client_secret");
    moved = true;
    return doc;
  });
  if (moved) diagnostics << "quendo: calendars.google.client_secret moved into the secret store\n";
  return moved;
}

// Base64 in the URL alphabet without padding, the form PKCE requires.
std::string base64url(const std::string& bytes) {
  std::string out = util::base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

// 64 random bytes encode to 88 characters, two of them padding, leaving 86, within the 43 to 128
// that PKCE allows.
std::string new_verifier() { return base64url(util::random_bytes(64)); }

std::string challenge_for(const std::string& verifier) { return base64url(util::sha256_raw(verifier)); }

// Only the challenge goes into the address; the caller must keep the verifier for exchange_code.
std::string authorization_url(const ordered_json& cfg, const std::string& redirect_uri, const std::string& verifier,
                              const std::string& state, const std::string& login_hint, const ClientReader& reader,
                              bool mail) {
  const std::string id = client_id(cfg, reader);
  if (id.empty()) throw GoogleAuthError(NO_CLIENT_MESSAGE);
  std::string scope = CALENDAR_SCOPES;
  if (mail) scope += std::string(" ") + MAIL_SCOPE;
  Form q = {{"client_id", id},
            {"redirect_uri", redirect_uri},
            {"response_type", "code"},
            {"scope", scope},
            {"code_challenge", challenge_for(verifier)},
            {"code_challenge_method", "S256"},
            {"state", state},
            {"access_type", "offline"},
            {"prompt", "consent"}};
  if (!login_hint.empty()) q.emplace_back("login_hint", login_hint);
  const std::string endpoint = auth_endpoint(cfg);
  // A configured endpoint may already carry a query, in which case the fields are appended with
  // "&".
  return endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") + form_encode(q);
}

// Returns the whole reply and stores nothing; saving the refresh token is left to the caller. The
// redirect_uri must match the one in the authorization request, or the exchange is refused.
ordered_json exchange_code(const ordered_json& cfg, const std::string& code, const std::string& verifier,
                           const std::string& redirect_uri, const TokenTransport& transport,
                           const kc::KeychainRunner& runner, const ClientReader& reader) {
  const OAuthClient client = require_client(cfg, runner, reader);
  Form fields = {{"client_id", client.client_id},
                 {"code", code},
                 {"code_verifier", verifier},
                 {"grant_type", "authorization_code"},
                 {"redirect_uri", redirect_uri}};
  if (!client.client_secret.empty()) fields.emplace_back("client_secret", client.client_secret);
  const ordered_json reply = (transport ? transport : token_transport(google_ca_file(cfg)))(token_endpoint(cfg), fields);
  auto refresh = reply.find("refresh_token");
  if (refresh == reply.end() || !refresh->is_string() || refresh->get<std::string>().empty())
    throw GoogleAuthError(NO_REFRESH_TOKEN_MESSAGE);
  return reply;
}

// Deletes only the keychain item: no request goes to Google and the configured account list stays
// as it is. A failed delete is reported as a line of text, not thrown.
void forget(const std::string& account, const kc::KeychainRunner& runner, std::ostream& diagnostics) {
  kc::KeychainCommand del;
  del.argv = {"security", "delete-generic-password", "-s", TOKEN_SERVICE, "-a", account};
  if (!runner || runner(del).exit_code != 0) diagnostics << "quendo: no stored Google grant for " << account << "\n";
}

std::map<std::string, std::string> query_fields(const std::string& query) {
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  // The bound includes size() so that an empty query or a trailing "&" ends after one empty item,
  // which is skipped.
  while (at <= query.size()) {
    std::size_t amp = query.find('&', at);
    if (amp == std::string::npos) amp = query.size();
    const std::string item = query.substr(at, amp - at);
    const auto eq = item.find('=');
    // Splitting happens before unescaping, so an escaped "&" or "=" stays inside its value:
    // "code=a%3Db&flag" gives code "a=b" and flag "". emplace keeps the first of repeated names.
    if (!item.empty()) out.emplace(google_unescape(item.substr(0, eq)), eq == std::string::npos ? "" : google_unescape(item.substr(eq + 1)));
    at = amp + 1;
  }
  return out;
}

Redirect parse_redirect(const std::string& query) {
  const auto fields = query_fields(!query.empty() && query.front() == '?' ? query.substr(1) : query);
  const auto field = [&](const char* name) -> std::optional<std::string> {
    auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return it->second;
  };
  const std::optional<std::string> code = field("code"), state = field("state"), error = field("error");
  // The error is tested first, so a refusal is reported with Google's reason and not as a missing
  // code.
  if (error && !error->empty()) throw GoogleAuthError("Google refused the connection: " + *error);
  if (!code || code->empty()) throw GoogleAuthError("no authorization code in the redirect");
  // A missing state comes back as an empty string; no comparison with the one sent is made here.
  return {*code, state.value_or("")};
}

}  // namespace kavio::accounts::google_auth
