/*
 * Keeps requests to the local engine on this machine in three steps: check() vets the configured
 * address and yields an Engine, url() vets each joined address against it, and pin() vets what the
 * host resolves to. Each failed check ends in refuse().
 */
#include "llm/loopback.hpp"

#include <nlohmann/json.hpp>

#include "llm/local_options.hpp"
#include "util/errors.hpp"

namespace kavio::llm::loopback {

namespace {

namespace rule = net::loopback;

[[noreturn]] void refuse(const std::optional<std::string>& host) { throw util::ValueError(refusal(host)); }

bool http_or_https(const rule::Address& a) { return a.scheme && (*a.scheme == "http" || *a.scheme == "https"); }

}  // namespace

std::string refusal(const std::optional<std::string>& host) {
  return "local_model.base_url must be loopback \u2014 private material never leaves this computer (got host " +
         local_options::literal(host ? nlohmann::ordered_json(*host) : nlohmann::ordered_json(nullptr)) +
         "); a remote model requires a conscious ruling, not a config typo";
}

Engine check(const std::string& base_url, const std::string& fallback) {
  std::string base = base_url.empty() ? fallback : base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const rule::Address p = rule::parse(base);
  if (!rule::is_loopback_url(base)) refuse(p.host);
  // Reading `*p.host` relies on the loopback test above having passed.
  return Engine{base, *p.host, p.port};
}

std::string url(const Engine& engine, std::string_view path) {
  std::string joined = engine.base;
  joined.append(path);
  const rule::Address p = rule::parse(joined);
  if (p.userinfo || p.host != engine.host || p.port != engine.port || !http_or_https(p)) refuse(p.host);
  return joined;
}

std::vector<std::string> pin(const Engine& engine) {
  rule::Address a;
  a.scheme = "http";
  a.host = engine.host;
  a.port = engine.port;
  auto pins = rule::pin(a);
  if (!pins) refuse(engine.host);
  return *pins;
}

}  // namespace kavio::llm::loopback
