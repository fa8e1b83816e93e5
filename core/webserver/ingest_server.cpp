/*
 * Runs the token-guarded HTTP socket that takes JSON payloads from other machines and hands them
 * to injected handlers. start_ingest_server reads the configuration, applies the bind and key
 * rules, finds the token and builds an IngestServer, or logs why not and returns null. From then
 * on the HTTP server calls handle() for its requests, which checks method, path, token, size and
 * JSON shape in that order before a handler sees anything. The token and handlers are set at
 * construction and only read afterwards.
 */
#include "webserver/ingest_server.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "net/loopback.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"
#include "http/frame.hpp"
#include "http/tls_server.hpp"

namespace kavio::webserver {

using http::exception_type_name;
using http::log_line;
using http::Request;
using nlohmann::ordered_json;

std::optional<std::string> strict_base64_decode(const std::string& text) {
  static const std::string ALPHA = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two closing '=' count as padding. One anywhere else is not in the alphabet and fails
  // the whole text.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    const auto v = ALPHA.find(text[i]);
    if (v == std::string::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    // Each character adds 6 bits and a byte leaves as soon as 8 are held. "dXNlcjp0b2s=" has 11
    // digits, 66 bits: 8 bytes, "user:tok", and 2 spare bits that are dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Counts in one pass without recursion, so the depth of the text costs no stack. It does not check
// that brackets match, which is left to the parser; a closing bracket at depth 0 is ignored so
// that the unsigned count cannot wrap.
std::size_t json_depth(const std::string& text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return deepest;
}

IngestServer::IngestServer(std::string bind_ip, int port, std::string token, IngestOptions options)
    : token_(std::move(token)), options_(std::move(options)) {
  HttpServer::Options o;
  o.bind_ip = std::move(bind_ip);
  o.port = port;
  o.read_timeout = options_.read_timeout;
  o.max_connections = options_.max_connections;
  o.head_timeout = options_.head_timeout;
  o.idle_timeout = options_.idle_timeout;
  o.tls = options_.tls;
  // Built last, because the callback reads token_ and options_ through this. The start function
  // relies on a failed bind leaving here as std::system_error.
  http_ = std::make_unique<HttpServer>(o, [this](Exchange& ex) { handle(ex); });
}

// The HTTP server goes first, while the token and handlers its callback uses still exist.
IngestServer::~IngestServer() { http_.reset(); }
int IngestServer::port() const { return http_->port(); }
const std::string& IngestServer::bind_ip() const { return http_->bind_ip(); }
void IngestServer::serve_forever() { http_->serve_forever(); }
void IngestServer::shutdown() { http_->shutdown(); }
bool IngestServer::drain(std::chrono::milliseconds grace) { return http_->drain(grace); }
std::size_t IngestServer::live_connections() const { return http_->live_connections(); }

// An absent or unknown scheme leaves the presented token empty, which fails because
// start_ingest_server never passes an empty token_. Scheme names are matched with their exact
// case.
bool IngestServer::token_ok(const std::string& auth) const {
  std::string presented;
  if (auth.rfind("Bearer ", 0) == 0) {
    presented = auth.substr(7);
  } else if (auth.rfind("Basic ", 0) == 0) {
    auto decoded = strict_base64_decode(auth.substr(6));
    if (!decoded || !util::is_valid_utf8(*decoded)) return false;
    const auto colon = decoded->find(':');
    // Splits at the first colon, so the password may contain more of them: "user:tok" presents
    // "tok". Without a colon nothing is presented.
    presented = colon == std::string::npos ? std::string() : decoded->substr(colon + 1);
  }
  return util::constant_time_equal(presented, token_);
}

void IngestServer::handle(Exchange& ex) {
  const Request& req = ex.request();
  const std::string& peer = req.peer_ip;
  if (req.method != "POST") {
    // Each early refusal first reads away the request's body, up to the cap; otherwise its bytes
    // would be taken for the head of the next request on a kept-alive connection.
    ex.drain_for_keepalive(MAX_INGEST_BODY);
    ex.deny(405, "method not allowed");
    return;
  }
  const std::string& target = req.target;
  if (target != INGEST_PATH && target != OBSERVATIONS_PATH && target != PHONE_INGEST_PATH) {
    ex.drain_for_keepalive(MAX_INGEST_BODY);
    log_line("quendo ingest: rejected peer=" + peer + " reason=wrong_path");
    ex.deny(404, "not found");
    return;
  }
  if (!token_ok(req.header("Authorization").value_or(""))) {
    ex.drain_for_keepalive(MAX_INGEST_BODY);
    log_line("quendo ingest: rejected peer=" + peer + " reason=unauthorized");
    ex.deny(401, "unauthorized");
    return;
  }
  try {
    auto body = ex.read_body(MAX_INGEST_BODY, 400, "body too large", true);
    // No body means that read_body has already answered, for example for a missing or oversized
    // Content-Length.
    if (!body) return;
    ordered_json payload;
    if (json_depth(*body) <= MAX_INGEST_JSON_DEPTH) {
      // With exceptions off, a parse error yields a discarded value, so bad JSON and JSON nested
      // too deeply share the one 400 below.
      payload = ordered_json::parse(*body, nullptr, false);
    } else {
      payload = ordered_json::value_t::discarded;
    }
    // OwnTracks payloads must be an object; the other two targets also take an array.
    const bool object_only = target == INGEST_PATH;
    if (payload.is_discarded() || !(payload.is_object() || (!object_only && payload.is_array()))) {
      ex.deny(400, "malformed json");
      return;
    }
    const IngestPayloadHandler& h = target == INGEST_PATH         ? options_.handlers.owntracks
                                    : target == OBSERVATIONS_PATH ? options_.handlers.observations
                                                                  : options_.handlers.phone;
    if (target == OBSERVATIONS_PATH) ex.mark_close();
    // Checked after the JSON, so a malformed body gets 400 even on a path that has no handler.
    if (!h) {
      ex.deny(503, "source temporarily unavailable");
      return;
    }
    h(ex, payload, peer);
  } catch (const std::exception& e) {
    std::string code = "internal_error";
    if (auto* d = dynamic_cast<const util::DomainError*>(&e)) code = d->code();
    log_line("quendo ingest: " + req.path + " failed: " + exception_type_name(e) + " (" + code + ")");
    // A handler may throw after it has answered; a second answer would break the connection's
    // framing.
    if (!ex.answered()) ex.deny(500, "internal error");
    ex.mark_close();
  }
}

std::vector<InterfaceAddress> system_interfaces() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty, so no address counts as a tunnel and plain HTTP stays limited to
  // loopback.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, and other families have no IP text to
    // compare.
    if (!a->ifa_addr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)) continue;
    char host[NI_MAXHOST];
    const socklen_t len = a->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::getnameinfo(a->ifa_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string ip = host;
    if (auto pct = ip.find('%'); pct != std::string::npos) ip.erase(pct);   // the zone of a link-local address
    out.push_back({ip, (a->ifa_flags & IFF_POINTOPOINT) != 0});
  }
  ::freeifaddrs(list);
  return out;
}

std::unique_ptr<IngestServer> start_ingest_server(const ordered_json& cfg, IngestOptions options) {
  ordered_json section = ordered_json::object();
  if (auto it = cfg.find("ingest"); it != cfg.end() && it->is_object()) section = *it;
  const std::string bind_ip = section.contains("bind_ip") && section["bind_ip"].is_string()
                                  ? section["bind_ip"].get<std::string>()
                                  : std::string();
  if (bind_ip.empty()) return nullptr;
  if (bind_ip == "0.0.0.0" || bind_ip == "::") {
    log_line("quendo ingest: refusing wildcard bind_ip '" + bind_ip +
             "' \u2014 set ingest.bind_ip to a specific loopback/Tailscale address");
    return nullptr;
  }
  // Plain HTTP carries the token and the owner's coordinates: only on this
  // machine, or inside a private tunnel. TLS may serve any address.
  auto text_setting = [&](const char* key) {
    auto it = section.find(key);
    return it != section.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string cert = text_setting("tls_cert"), key = text_setting("tls_key");
  // TLS needs both settings; with only one of them the plain HTTP rule below decides.
  if (!cert.empty() && !key.empty()) {
    const std::string key_path = util::expand_user(key);
    struct stat st{};
    // Any group or other permission bit refuses the key: 0600 & 077 is 0, but 0644 & 077 is 044.
    if (::stat(key_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
      log_line("quendo ingest: refusing " + bind_ip + " \u2014 ingest.tls_key must be a file only its owner can read (0600)");
      return nullptr;
    }
    try {
      options.tls = TlsServerContext::load(util::expand_user(cert), key_path);
    } catch (const std::exception& e) {
      log_line("quendo ingest: refusing " + bind_ip + " \u2014 " + e.what());
      return nullptr;
    }
  } else if (!net::loopback::is_loopback_address(bind_ip)) {
    const auto interfaces = options.interfaces ? options.interfaces() : system_interfaces();
    bool tunnel = false;
    // The configured text must equal an interface's address exactly, and that interface must be
    // point-to-point.
    for (const auto& a : interfaces) tunnel = tunnel || (a.ip == bind_ip && a.point_to_point);
    if (!tunnel) {
      log_line("quendo ingest: refusing plain HTTP on " + bind_ip +
               " \u2014 set ingest.tls_cert and ingest.tls_key, or bind a loopback or tunnel address");
      return nullptr;
    }
    log_line("quendo ingest: serving plain HTTP on " + bind_ip + " \u2014 only over a private tunnel");
  }
  const int port = section.contains("port") && section["port"].is_number_integer() ? section["port"].get<int>() : 8477;
  if (auto m = section.find("max_connections"); m != section.end() && m->is_number_integer() && m->get<long long>() > 0)
    options.max_connections = m->get<std::size_t>();
  // An empty token_env turns off both the environment lookup and the export below, leaving the
  // Keychain as the only source.
  const std::string token_env = section.contains("token_env") && section["token_env"].is_string()
                                    ? section["token_env"].get<std::string>()
                                    : std::string("QUENDO_INGEST_TOKEN");
  const char* raw = token_env.empty() ? nullptr : std::getenv(token_env.c_str());
  std::string token = raw ? raw : "";
  const char* launch = std::getenv("KAVIO_CORE_TOKEN");
  const bool under_shell = options.under_shell ? *options.under_shell : (launch && *launch);
  if (token.empty() && under_shell) {
    // The time-out wraps the default runner only; an injected runner is used as it is.
    auto runner = options.keychain_runner
                      ? options.keychain_runner
                      : platform::keychain::with_timeout(platform::keychain::default_keychain_runner(),
                                                         std::chrono::seconds(3));
    const auto r = runner({{"/usr/bin/security", "find-generic-password", "-s", "quendo-ingest", "-w"}, std::nullopt});
    // The command's output ends with a newline, which would make each comparison with a sender's
    // token fail, so both ends are trimmed.
    if (r.exit_code == 0) {
      std::size_t b = 0, e = r.output.size();
      while (b < e && std::isspace(static_cast<unsigned char>(r.output[b]))) ++b;
      while (e > b && std::isspace(static_cast<unsigned char>(r.output[e - 1]))) --e;
      token = r.output.substr(b, e - b);
      // Children started later (jobs, helpers) inherit it.
      if (!token.empty() && !token_env.empty()) ::setenv(token_env.c_str(), token.c_str(), 1);
    }
  }
  if (token.empty()) {
    log_line("quendo ingest: " + token_env + " is not set \u2014 refusing to start the ingest socket");
    return nullptr;
  }
  try {
    return std::make_unique<IngestServer>(bind_ip, port, token, std::move(options));
  } catch (const std::system_error& e) {
    log_line("quendo ingest: cannot bind " + bind_ip + ":" + std::to_string(port) + " (" + e.code().message() +
             ") \u2014 continuing without the ingest socket");
    return nullptr;
  }
}

}  // namespace kavio::webserver
