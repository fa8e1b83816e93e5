/*
 * Signs a user in to Microsoft and later supplies access tokens from a cache kept as one Keychain
 * item. connect() sends the browser to the authority, receives the code on a loopback listener,
 * trades it for tokens, checks the id token and returns the cache as text; storing that text is
 * left to save(). access_token() reads the item back under a file lock, returns the cached token
 * while it is fresh and covers the wanted scopes, and otherwise refreshes it and writes the result
 * back. The client id doubles as the item's account name, so changing it points to a different
 * item.
 */
#include "accounts/microsoft_auth.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <mutex>

#include "accounts/loopback_callback.hpp"
#include "browser/browser_opener.hpp"
#include "config/config.hpp"
#include "net/http_client.hpp"
#include "util/crypto.hpp"
#include "util/json_values.hpp"

namespace kavio::accounts::microsoft_auth {

using nlohmann::ordered_json;
namespace kc = platform::keychain;
namespace ga = google_auth;
namespace fs = std::filesystem;

namespace {

// An unset id and a malformed one both come back from client_id as an empty string, so both end in
// NOT_AVAILABLE.
std::string required_id(const ordered_json& cfg, const ga::ClientReader& packaged) {
  const std::string id = client_id(cfg, packaged);
  if (id.empty()) throw MicrosoftAuthError(NOT_AVAILABLE);
  return id;
}

// The exclusive lock of one access_token call, released on every path.
class AuthLock {
 public:
  // Blocks until any other holder lets go. Each call opens the file anew, and flock belongs to
  // that open, so threads of one process exclude each other as well as other processes do.
  // Directory errors are not reported here; they show up when the open fails.
  explicit AuthLock(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file.parent_path(), ec)) {
      // The mode is tightened just for a directory created here; an existing one keeps its
      // permissions.
      fs::create_directories(file.parent_path(), ec);
      ::chmod(file.parent_path().c_str(), 0700);
    }
    // O_CLOEXEC keeps programs started meanwhile from inheriting the descriptor, which would hold
    // the lock beyond this object's life.
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw MicrosoftAuthError(NEEDS_SIGN_IN);
    }
  }
  ~AuthLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  // A copy would unlock and close the same descriptor a second time.
  AuthLock(const AuthLock&) = delete;
  AuthLock& operator=(const AuthLock&) = delete;

 private:
  int fd_ = -1;
};

// Runs of spaces give no empty words. The clear() after the move puts the moved-from string back
// into a known state.
std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if (c == ' ') {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

bool has_scope(const std::vector<std::string>& scopes, const std::string& scope) {
  const std::string want = casefold(scope);
  return std::any_of(scopes.begin(), scopes.end(), [&](const std::string& s) { return casefold(s) == want; });
}

// Captures ca_file by value because the returned function outlives the argument. A reply that is
// not a JSON object becomes an empty one, so callers can look up fields without checking the type
// and treat them as missing.
ga::TokenTransport default_transport(const std::string& ca_file) {
  return [ca_file](const std::string& address, const ga::Form& fields) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = address;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    req.body = ga::form_encode(fields);
    req.timeout_seconds = 30.0;
    req.max_body_bytes = ga::MAX_TOKEN_REPLY_BYTES;
    req.ca_file = ca_file;
    net::HttpResponse res;
    try {
      res = net::http_request(req);
    } catch (const net::HttpError&) {
      throw MicrosoftAuthError(NEEDS_SIGN_IN);
    }
    // A refused refresh (expired or revoked grant) needs the owner again.
    if (res.status >= 400) throw MicrosoftAuthError(NEEDS_SIGN_IN);
    const ordered_json doc = ordered_json::parse(res.body, nullptr, false);
    return doc.is_object() ? doc : ordered_json::object();
  };
}

}  // namespace

const std::vector<std::string>& SCOPES() {
  static const std::vector<std::string> s = {"User.Read", "Mail.Read", "Calendars.Read"};
  return s;
}

// Requested by connect() when actions are wanted. access_token() accepts scopes from this list as
// well as from SCOPES().
const std::vector<std::string>& ACTION_SCOPES() {
  static const std::vector<std::string> s = {"Mail.Send"};
  return s;
}

// Accepts a UUID with surrounding whitespace, in braces, with a "urn:uuid:" prefix, dashed or as
// 32 bare hex digits, and returns it in lower case with dashes. Anything else gives an empty
// string.
std::string canonical_uuid(const std::string& raw) {
  std::string t = raw;
  const auto b = t.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  t = t.substr(b, t.find_last_not_of(" \t\r\n") - b + 1);
  // Two braces around the 36-character dashed form make 38; the urn prefix removed next is 9
  // characters long.
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() > 9 && (t.rfind("urn:uuid:", 0) == 0)) t = t.substr(9);
  std::string hex;
  if (t.size() == 36) {
    for (std::size_t i = 0; i < t.size(); ++i) {
      const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      // One comparison rejects both a missing dash at 8, 13, 18 or 23 and a dash anywhere else,
      // which leaves 36 - 4 = 32 characters in hex.
      if (dash_place != (t[i] == '-')) return "";
      if (!dash_place) hex += t[i];
    }
  } else if (t.size() == 32) {
    hex = t;
  } else {
    return "";
  }
  for (char& c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string client_id(const ordered_json& cfg, const ga::ClientReader& packaged) {
  const std::string configured = util::text_at(cfg, {"microsoft", "client_id"});
  // A configured value wins even when it is malformed: the result is then empty, with no fall back
  // to the packaged id.
  if (!configured.empty()) return canonical_uuid(configured);
  if (!packaged) return "";
  const std::optional<std::string> text = packaged();
  if (!text) return "";
  const ordered_json doc = ordered_json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("client_id") || !doc["client_id"].is_string()) return "";
  return canonical_uuid(doc["client_id"].get<std::string>());
}

// Trailing slashes go because callers append paths starting with one, and because verified_claims
// compares the text after the host with the tenant exactly: "common/" would not match "common".
std::string authority(const ordered_json& cfg) {
  std::string a = util::text_at(cfg, {"microsoft", "authority"});
  while (!a.empty() && a.back() == '/') a.pop_back();
  return a.empty() ? DEFAULT_AUTHORITY : a;
}

// ordered_json keeps the keys in this order, so equal caches give equal text. access_token()
// relies on that to skip a needless write.
std::string serialise(const Cache& c) {
  return ordered_json{{"username", c.username},
                      {"home_account_id", c.home_account_id},
                      {"refresh_token", c.refresh_token},
                      {"access_token", c.access_token},
                      {"expires_at", c.expires_at},
                      {"scopes", c.scopes}}
      .dump();
}

// A missing or wrongly typed field keeps its default, so an incomplete cache still loads and the
// caller must check what it needs. Text that is not a JSON object gives no cache at all; the parse
// is told not to throw.
std::optional<Cache> deserialise(const std::string& text) {
  const ordered_json doc = ordered_json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto text_of = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Cache c;
  c.username = text_of("username");
  c.home_account_id = text_of("home_account_id");
  c.refresh_token = text_of("refresh_token");
  c.access_token = text_of("access_token");
  if (auto e = doc.find("expires_at"); e != doc.end() && e->is_number_integer()) c.expires_at = e->get<long long>();
  if (auto s = doc.find("scopes"); s != doc.end() && s->is_array())
    for (const auto& v : *s)
      if (v.is_string()) c.scopes.push_back(v.get<std::string>());
  return c;
}

// Folds case and composes characters, so an accented letter matches whether it is stored as one
// code point or as letter plus accent. Invalid UTF-8 is returned unchanged. utf8proc allocates the
// result with malloc, hence the free().
std::string casefold(const std::string& text) {
  utf8proc_uint8_t* out = nullptr;
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                              static_cast<utf8proc_ssize_t>(text.size()), &out,
                              static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD));
  if (n < 0) return text;
  std::string folded(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  std::free(out);
  return folded;
}

void save(const ordered_json& cfg, const std::string& cache, const kc::KeychainRunner& runner,
          const ga::ClientReader& packaged) {
  const std::string id = required_id(cfg, packaged);
  kc::KeychainCommand add;
  // -U replaces an existing item instead of failing on a duplicate. -w stands last without a
  // value, and the text travels in secret, because arguments can be seen in process listings.
  add.argv = {"security", "add-generic-password", "-s", SERVICE, "-a", id, "-U", "-w"};
  add.secret = cache;
  if (!runner || runner(add).exit_code != 0) throw MicrosoftAuthError(SAVE_FAILED);
}

void forget(const ordered_json& cfg, const kc::KeychainRunner& runner, const ga::ClientReader& packaged) {
  const std::string id = required_id(cfg, packaged);
  kc::KeychainCommand del;
  del.argv = {"security", "delete-generic-password", "-s", SERVICE, "-a", id};
  // The exit code is ignored, so forgetting an item that does not exist is no error.
  if (runner) runner(del);
}

// An empty result stands for no runner, a failed lookup or an empty item alike.
std::string read_cache(const ordered_json& cfg, const kc::KeychainRunner& runner, const ga::ClientReader& packaged) {
  const std::string id = required_id(cfg, packaged);
  if (!runner) return "";
  kc::KeychainCommand find;
  find.argv = {"security", "find-generic-password", "-s", SERVICE, "-a", id, "-w"};
  const kc::KeychainResult r = runner(find);
  if (r.exit_code != 0) return "";
  // The tool ends its output with a newline. It has to go, since access_token() compares this text
  // with a fresh serialisation; JSON escapes line breaks inside strings, so no content is lost.
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string access_token(const ordered_json& cfg, const std::optional<std::string>& cfg_path,
                         const std::vector<std::string>& wanted, const TokenCalls& calls) {
  const kc::KeychainRunner runner = calls.runner ? calls.runner : kc::default_keychain_runner();
  const std::string id = required_id(cfg, calls.packaged);
  // Held until return, so reading, refreshing and saving form one step. Otherwise two callers
  // could refresh from the same token and the later save could overwrite the newer one.
  AuthLock lock(fs::path(config::config_path(cfg_path)).parent_path() / LOCK_FILE);

  const std::string text = read_cache(cfg, runner, calls.packaged);
  if (text.empty()) throw MicrosoftAuthError(NEEDS_SIGN_IN);
  std::optional<Cache> cache = deserialise(text);
  // The cached user must be the configured account, compared without regard to case. An unset
  // account or a cache for someone else counts as not signed in.
  const std::string expected = util::text_at(cfg, {"microsoft", "account"});
  if (!cache || expected.empty() || cache->username.empty() || casefold(cache->username) != casefold(expected))
    throw MicrosoftAuthError(NEEDS_SIGN_IN);

  const std::vector<std::string> scopes = wanted.empty() ? SCOPES() : wanted;
  for (const auto& s : scopes)
    if (!has_scope(SCOPES(), s) && !has_scope(ACTION_SCOPES(), s)) throw MicrosoftAuthError(UNSUPPORTED_PERMISSION);

  const std::time_t now = calls.now ? calls.now() : std::time(nullptr);
  const bool covered = std::all_of(scopes.begin(), scopes.end(), [&](const auto& s) { return has_scope(cache->scopes, s); });
  // A token that expires exactly at now plus the margin is already refreshed, and so is a fresh
  // one that lacks any wanted scope.
  if (!cache->access_token.empty() && covered && cache->expires_at > now + EXPIRY_MARGIN_SECONDS)
    return cache->access_token;
  if (cache->refresh_token.empty()) throw MicrosoftAuthError(NEEDS_SIGN_IN);

  std::string scope;
  for (const auto& s : scopes) scope += s + " ";
  // offline_access asks the server for a refresh token along with the access token.
  scope += "offline_access";
  const ga::Form fields = {{"client_id", id},
                           {"grant_type", "refresh_token"},
                           {"refresh_token", cache->refresh_token},
                           {"scope", scope}};
  const ga::TokenTransport transport =
      calls.transport ? calls.transport : default_transport(util::text_at(cfg, {"microsoft", "ca_file"}));
  const ordered_json reply = transport(authority(cfg) + "/oauth2/v2.0/token", fields);
  auto text_of = [&](const char* key) {
    auto it = reply.find(key);
    return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Starts from the old cache, so the user name and account id survive, as does the refresh token
  // when the reply brings no new one. The access token is overwritten even by an empty one, which
  // is rejected after the save.
  Cache next = *cache;
  if (!text_of("refresh_token").empty()) next.refresh_token = text_of("refresh_token");
  next.access_token = text_of("access_token");
  long long ttl = 0;
  // With now at 1000 and expires_in at 3600, expires_at becomes 4600. A missing or non-numeric
  // value leaves ttl at 0.
  if (auto e = reply.find("expires_in"); e != reply.end() && e->is_number()) ttl = e->get<long long>();
  next.expires_at = static_cast<long long>(now) + ttl;
  // A reply that names no scopes is taken to have granted those requested.
  next.scopes = text_of("scope").empty() ? scopes : split_words(text_of("scope"));
  // Saved first: a rotated refresh token must never be lost to a later check.
  const std::string changed = serialise(next);
  if (changed != text) save(cfg, changed, runner, calls.packaged);
  if (next.access_token.empty()) throw MicrosoftAuthError(NEEDS_SIGN_IN);
  return next.access_token;
}

namespace {

// Collects 6 bits per character and emits a byte whenever 8 are ready; leftover bits are dropped.
// "TWE" gives 19, 22 and 4: after W there are 12 bits, so "M" goes out and 4 stay; after E there
// are 10, so "a" goes out and 2 are dropped. Padding ends the input, and a character outside the
// URL alphabet, including "+" and "/", fails it.
std::optional<std::string> base64url_decode(const std::string& in) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else if (c == '=') break;
    else return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

// Builds an RSA public key from the big-endian modulus n and exponent e, then checks a SHA-256
// signature over signed_part.
bool rs256_valid(const std::string& signed_part, const std::string& signature, const std::string& n,
                 const std::string& e) {
  BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Each step runs just when those before it succeeded. The comparison with 1 matters because
  // OpenSSL may report errors with negative values, which would otherwise read as true. The free
  // functions below accept null, so one cleanup serves a chain broken at any point.
  bool ok = bn_n && bn_e && bld && pctx && md && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1 &&
            (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(pctx) == 1 &&
            EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1 &&
            EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  return ok;
}

// The claims of an id token whose signature, issuer, audience, tenant,
// nonce and lifetime check; none otherwise.
std::optional<ordered_json> verified_claims(const std::string& jwt, const std::string& keys_text,
                                            const std::string& authority_url, const std::string& client,
                                            const std::string& nonce, std::time_t now) {
  // Needs at least two dots. With more than two, the extra ones land in the claims part, where
  // base64url_decode rejects them.
  const auto first = jwt.find('.'), last = jwt.rfind('.');
  if (first == std::string::npos || first == last) return std::nullopt;
  const auto header_text = base64url_decode(jwt.substr(0, first));
  const auto claims_text = base64url_decode(jwt.substr(first + 1, last - first - 1));
  const auto signature = base64url_decode(jwt.substr(last + 1));
  if (!header_text || !claims_text || !signature) return std::nullopt;
  const ordered_json header = ordered_json::parse(*header_text, nullptr, false);
  const ordered_json claims = ordered_json::parse(*claims_text, nullptr, false);
  const ordered_json keys = ordered_json::parse(keys_text, nullptr, false);
  // The algorithm is fixed here instead of being taken from the token, so a header naming "none"
  // or an HMAC method is refused before any key is tried.
  if (!header.is_object() || !claims.is_object() || util::text_of(header, "alg") != "RS256") return std::nullopt;
  bool signed_ok = false;
  if (keys.is_object() && keys.contains("keys") && keys["keys"].is_array())
    for (const auto& k : keys["keys"]) {
      if (util::text_of(k, "kty") != "RSA" || util::text_of(k, "kid") != util::text_of(header, "kid")) continue;
      const auto n = base64url_decode(util::text_of(k, "n")), e = base64url_decode(util::text_of(k, "e"));
      // The signature covers the encoded header and claims with the dot between them, so the
      // original text is passed on, not the decoded JSON.
      if (n && e && !n->empty() && !e->empty() && rs256_valid(jwt.substr(0, last), *signature, *n, *e)) signed_ok = true;
    }
  if (!signed_ok) return std::nullopt;
  const std::string tid = util::text_of(claims, "tid");
  const auto scheme_end = authority_url.find("://");
  const auto path_at = scheme_end == std::string::npos ? std::string::npos : authority_url.find('/', scheme_end + 3);
  if (tid.empty() || path_at == std::string::npos) return std::nullopt;
  // Splits the authority after its host: one whose path is "/common" gives the tenant "common".
  // The three general names accept whichever tenant the token states; any other value must equal
  // tid. The issuer is then expected to be the origin, that tid and "/v2.0".
  const std::string origin = authority_url.substr(0, path_at);
  const std::string tenant = authority_url.substr(path_at + 1);
  if (tenant != "common" && tenant != "organizations" && tenant != "consumers" && tenant != tid) return std::nullopt;
  if (util::text_of(claims, "iss") != origin + "/" + tid + "/v2.0") return std::nullopt;
  const ordered_json aud = claims.value("aud", ordered_json());
  // Just a single string is accepted; an audience given as an array is refused even if it contains
  // the client.
  if (!(aud.is_string() && aud == client)) return std::nullopt;
  if (util::text_of(claims, "nonce") != nonce) return std::nullopt;
  const ordered_json exp = claims.value("exp", ordered_json());
  // No leeway is given: with now at 1000, an exp of 1000 is refused and 1001 passes.
  if (!exp.is_number() || exp.get<long long>() <= static_cast<long long>(now)) return std::nullopt;
  // connect() builds the user name and account id from these claims, so a token without them is of
  // no use.
  if (util::text_of(claims, "preferred_username").empty() || util::text_of(claims, "oid").empty()) return std::nullopt;
  return claims;
}

// Network failures and unsuccessful statuses both give no keys, which connect() reports as
// NOT_IDENTIFIED.
std::optional<std::string> fetch_keys(const std::string& address, const std::string& ca_file) {
  net::HttpRequest req;
  req.method = "GET";
  req.url = address;
  req.timeout_seconds = 30.0;
  req.max_body_bytes = ga::MAX_TOKEN_REPLY_BYTES;
  req.ca_file = ca_file;
  try {
    const net::HttpResponse res = net::http_request(req);
    if (!res.ok()) return std::nullopt;
    return res.body;
  } catch (const net::HttpError&) {
    return std::nullopt;
  }
}

}  // namespace

// The listener has to exist before the URL is built, since the redirect address contains its port.
// Tokens are put into the result after the id token has been verified.
Connected connect(const ordered_json& cfg, bool actions, const ConnectCalls& calls) {
  const std::string id = required_id(cfg, calls.packaged);
  const std::string base = authority(cfg);
  std::vector<std::string> scopes = SCOPES();
  if (actions) scopes.insert(scopes.end(), ACTION_SCOPES().begin(), ACTION_SCOPES().end());
  std::string scope;
  for (const auto& s : scopes) scope += s + " ";
  scope += "openid profile offline_access";

  struct Arrival {
    std::string code, state;
    bool refused = false;
  };
  // Declared before the listener, whose handler refers to both. Destruction runs in reverse order,
  // so the listener joins its thread before these go, also when an exception leaves the function.
  std::mutex mu;
  Arrival got;
  LoopbackCallback listener(0, "/", [&](const std::string& query) {
    const auto q = ga::query_fields(query);
    std::lock_guard lock(mu);
    // A refusal is recorded and still counts as the arrival, so wait() returns at once instead of
    // running to its timeout.
    if (auto e = q.find("error"); e != q.end() && !e->second.empty()) {
      got.refused = true;
      return CallbackPage{200, callback_page("That didn't connect.", "Microsoft did not grant access.")};
    }
    auto c = q.find("code"), st = q.find("state");
    if (c == q.end() || c->second.empty()) {
      got.refused = true;
      return CallbackPage{400, callback_page("That didn't connect.", "The sign-in could not be read.")};
    }
    got.code = c->second;
    got.state = st == q.end() ? "" : st->second;
    return CallbackPage{200, callback_page("Signed in to Microsoft.", "You can return to Kavio.")};
  });
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
  // The URL carries just a hash of the verifier; the verifier itself goes out with the token
  // request, which proves that both come from the same client. state must return in the redirect
  // and nonce inside the id token, tying each to this attempt.
  const std::string verifier = ga::new_verifier();
  const std::string state = util::random_hex(32);
  const std::string nonce = util::random_hex(32);
  const std::string url = base + "/oauth2/v2.0/authorize?" +
                          ga::form_encode({{"client_id", id},
                                           {"response_type", "code"},
                                           {"redirect_uri", redirect_uri},
                                           {"response_mode", "query"},
                                           {"scope", scope},
                                           {"state", state},
                                           {"nonce", nonce},
                                           {"code_challenge", ga::challenge_for(verifier)},
                                           {"code_challenge_method", "S256"},
                                           {"prompt", "select_account"}});
  // An empty string means the browser was opened; any other text is a failure.
  const std::string opened = calls.opener ? calls.opener(url) : platform::browser::open_url(url);
  if (!opened.empty()) throw MicrosoftAuthError(DID_NOT_FINISH);
  if (!listener.wait(std::chrono::seconds(calls.seconds))) throw MicrosoftAuthError(DID_NOT_FINISH);
  // Joins the listener thread, so got can no longer change when it is copied below.
  listener.stop();
  Arrival arrival;
  {
    std::lock_guard lock(mu);
    arrival = got;
  }
  if (arrival.refused || arrival.state != state) throw MicrosoftAuthError(DID_NOT_FINISH);

  const std::string ca_file = util::text_at(cfg, {"microsoft", "ca_file"});
  const ga::TokenTransport transport = calls.transport ? calls.transport : default_transport(ca_file);
  ordered_json reply;
  try {
    // OAuth requires the same redirect_uri here as in the authorization request.
    reply = transport(base + "/oauth2/v2.0/token", {{"client_id", id},
                                                    {"grant_type", "authorization_code"},
                                                    {"code", arrival.code},
                                                    {"redirect_uri", redirect_uri},
                                                    {"code_verifier", verifier},
                                                    {"scope", scope}});
  } catch (const std::exception&) {
    // Replaces the transport's own error: NEEDS_SIGN_IN would make little sense in the middle of a
    // sign-in.
    throw MicrosoftAuthError(DID_NOT_FINISH);
  }
  if (util::text_of(reply, "access_token").empty()) throw MicrosoftAuthError(DID_NOT_FINISH);
  const std::time_t now = calls.now ? calls.now() : std::time(nullptr);
  const std::optional<std::string> keys = calls.keys ? calls.keys() : fetch_keys(base + "/discovery/v2.0/keys", ca_file);
  const auto claims =
      keys ? verified_claims(util::text_of(reply, "id_token"), *keys, base, id, nonce, now) : std::nullopt;
  if (!claims) throw MicrosoftAuthError(NOT_IDENTIFIED);
  Cache cache;
  cache.username = util::text_of(*claims, "preferred_username");
  cache.home_account_id = util::text_of(*claims, "oid") + "." + util::text_of(*claims, "tid");
  cache.refresh_token = util::text_of(reply, "refresh_token");
  cache.access_token = util::text_of(reply, "access_token");
  long long ttl = 0;
  if (auto e = reply.find("expires_in"); e != reply.end() && e->is_number()) ttl = e->get<long long>();
  cache.expires_at = static_cast<long long>(now) + ttl;
  cache.scopes = util::text_of(reply, "scope").empty() ? scopes : split_words(util::text_of(reply, "scope"));
  // Without a refresh token access_token() could not renew the sign-in once the first token
  // expired, so such a reply is refused.
  if (cache.refresh_token.empty()) throw MicrosoftAuthError(DID_NOT_FINISH);
  return {cache.username, serialise(cache)};
}

}  // namespace kavio::accounts::microsoft_auth
