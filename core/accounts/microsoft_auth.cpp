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

#include "config/config.hpp"
#include "net/http_client.hpp"

namespace kavio::accounts::microsoft_auth {

using nlohmann::ordered_json;
namespace kc = platform::keychain;
namespace ga = google_auth;
namespace fs = std::filesystem;

namespace {

std::string ms_setting(const ordered_json& cfg, const char* key) {
  if (!cfg.is_object()) return "";
  auto m = cfg.find("microsoft");
  if (m == cfg.end() || !m->is_object()) return "";
  auto it = m->find(key);
  return it != m->end() && it->is_string() ? it->get<std::string>() : "";
}

std::string required_id(const ordered_json& cfg, const ga::ClientReader& packaged) {
  const std::string id = client_id(cfg, packaged);
  if (id.empty()) throw MicrosoftAuthError(NOT_AVAILABLE);
  return id;
}

// The exclusive lock of one access_token call, released on every path.
class AuthLock {
 public:
  explicit AuthLock(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file.parent_path(), ec)) {
      fs::create_directories(file.parent_path(), ec);
      ::chmod(file.parent_path().c_str(), 0700);
    }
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
  AuthLock(const AuthLock&) = delete;
  AuthLock& operator=(const AuthLock&) = delete;

 private:
  int fd_ = -1;
};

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

const std::vector<std::string>& ACTION_SCOPES() {
  static const std::vector<std::string> s = {"Mail.Send"};
  return s;
}

std::string canonical_uuid(const std::string& raw) {
  std::string t = raw;
  const auto b = t.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  t = t.substr(b, t.find_last_not_of(" \t\r\n") - b + 1);
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() > 9 && (t.rfind("urn:uuid:", 0) == 0)) t = t.substr(9);
  std::string hex;
  if (t.size() == 36) {
    for (std::size_t i = 0; i < t.size(); ++i) {
      const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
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
  const std::string configured = ms_setting(cfg, "client_id");
  if (!configured.empty()) return canonical_uuid(configured);
  if (!packaged) return "";
  const std::optional<std::string> text = packaged();
  if (!text) return "";
  const ordered_json doc = ordered_json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("client_id") || !doc["client_id"].is_string()) return "";
  return canonical_uuid(doc["client_id"].get<std::string>());
}

std::string authority(const ordered_json& cfg) {
  std::string a = ms_setting(cfg, "authority");
  while (!a.empty() && a.back() == '/') a.pop_back();
  return a.empty() ? DEFAULT_AUTHORITY : a;
}

std::string serialise(const Cache& c) {
  return ordered_json{{"username", c.username},
                      {"home_account_id", c.home_account_id},
                      {"refresh_token", c.refresh_token},
                      {"access_token", c.access_token},
                      {"expires_at", c.expires_at},
                      {"scopes", c.scopes}}
      .dump();
}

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
  add.argv = {"security", "add-generic-password", "-s", SERVICE, "-a", id, "-U", "-w"};
  add.secret = cache;
  if (!runner || runner(add).exit_code != 0) throw MicrosoftAuthError(SAVE_FAILED);
}

void forget(const ordered_json& cfg, const kc::KeychainRunner& runner, const ga::ClientReader& packaged) {
  const std::string id = required_id(cfg, packaged);
  kc::KeychainCommand del;
  del.argv = {"security", "delete-generic-password", "-s", SERVICE, "-a", id};
  if (runner) runner(del);
}

std::string read_cache(const ordered_json& cfg, const kc::KeychainRunner& runner, const ga::ClientReader& packaged) {
  const std::string id = required_id(cfg, packaged);
  if (!runner) return "";
  kc::KeychainCommand find;
  find.argv = {"security", "find-generic-password", "-s", SERVICE, "-a", id, "-w"};
  const kc::KeychainResult r = runner(find);
  if (r.exit_code != 0) return "";
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string access_token(const ordered_json& cfg, const std::optional<std::string>& cfg_path,
                         const std::vector<std::string>& wanted, const TokenCalls& calls) {
  const kc::KeychainRunner runner = calls.runner ? calls.runner : kc::default_keychain_runner();
  const std::string id = required_id(cfg, calls.packaged);
  AuthLock lock(fs::path(config::config_path(cfg_path)).parent_path() / LOCK_FILE);

  const std::string text = read_cache(cfg, runner, calls.packaged);
  if (text.empty()) throw MicrosoftAuthError(NEEDS_SIGN_IN);
  std::optional<Cache> cache = deserialise(text);
  const std::string expected = ms_setting(cfg, "account");
  if (!cache || expected.empty() || cache->username.empty() || casefold(cache->username) != casefold(expected))
    throw MicrosoftAuthError(NEEDS_SIGN_IN);

  const std::vector<std::string> scopes = wanted.empty() ? SCOPES() : wanted;
  for (const auto& s : scopes)
    if (!has_scope(SCOPES(), s) && !has_scope(ACTION_SCOPES(), s)) throw MicrosoftAuthError(UNSUPPORTED_PERMISSION);

  const std::time_t now = calls.now ? calls.now() : std::time(nullptr);
  const bool covered = std::all_of(scopes.begin(), scopes.end(), [&](const auto& s) { return has_scope(cache->scopes, s); });
  if (!cache->access_token.empty() && covered && cache->expires_at > now + EXPIRY_MARGIN_SECONDS)
    return cache->access_token;
  if (cache->refresh_token.empty()) throw MicrosoftAuthError(NEEDS_SIGN_IN);

  std::string scope;
  for (const auto& s : scopes) scope += s + " ";
  scope += "offline_access";
  const ga::Form fields = {{"client_id", id},
                           {"grant_type", "refresh_token"},
                           {"refresh_token", cache->refresh_token},
                           {"scope", scope}};
  const ga::TokenTransport transport =
      calls.transport ? calls.transport : default_transport(ms_setting(cfg, "ca_file"));
  const ordered_json reply = transport(authority(cfg) + "/oauth2/v2.0/token", fields);
  auto text_of = [&](const char* key) {
    auto it = reply.find(key);
    return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Cache next = *cache;
  if (!text_of("refresh_token").empty()) next.refresh_token = text_of("refresh_token");
  next.access_token = text_of("access_token");
  long long ttl = 0;
  if (auto e = reply.find("expires_in"); e != reply.end() && e->is_number()) ttl = e->get<long long>();
  next.expires_at = static_cast<long long>(now) + ttl;
  next.scopes = text_of("scope").empty() ? scopes : split_words(text_of("scope"));
  // Saved first: a rotated refresh token must never be lost to a later check.
  const std::string changed = serialise(next);
  if (changed != text) save(cfg, changed, runner, calls.packaged);
  if (next.access_token.empty()) throw MicrosoftAuthError(NEEDS_SIGN_IN);
  return next.access_token;
}

}  // namespace kavio::accounts::microsoft_auth
