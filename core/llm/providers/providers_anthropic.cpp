#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "llm/api_keys.hpp"
#include "llm/http_client.hpp"
#include "net/reply_caps.hpp"
#include "llm/providers/providers.hpp"
#include "llm/transport_errors.hpp"
#include "llm/usage.hpp"
#include "privacy/text.hpp"
#include "util/environment.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"

namespace kavio::llm::providers {

namespace {
using json = nlohmann::ordered_json;

bool plausible(const std::string& key) {
  return key.rfind(ANTHROPIC_KEY_PREFIX, 0) == 0 && privacy::char_count(key) > 40;
}

std::string anthropic_key(const json& seat) {
  std::string var = api_keys::seat_text(seat, "api_key_env");
  if (!seat.is_object() || !seat.contains("api_key_env") || seat["api_key_env"].is_null()) var = "ANTHROPIC_API_KEY";
  std::string service = api_keys::seat_text(seat, "api_key_service");
  if (service.empty()) service = "quendo-anthropic";
  std::string env_value;
  if (!var.empty())
    if (auto v = util::env_get(var)) env_value = privacy::strip(*v);
  if (plausible(env_value)) return env_value;
  if (auto stored = api_keys::keychain_key(service); stored && plausible(*stored)) return *stored;
  if (!env_value.empty()) return env_value;
  throw std::runtime_error(var + " is not set and " + service + " is not in Keychain");
}
}  // namespace

std::string anthropic_complete(const std::string& system, const std::string& user, const json& cfg) {
  const json& seat = seat_of(cfg);
  const std::string name = required_name(seat);
  if (!seat.contains("max_tokens") || seat["max_tokens"].is_null())
    throw util::ValueError("model.max_tokens is required for provider=anthropic");
  const std::string key = anthropic_key(seat);
  std::string base = api_keys::seat_text(seat, "anthropic_base_url");
  base = strip_slash(base.empty() ? ANTHROPIC_BASE_URL : base);

  HttpRequest req;
  req.url = base + "/v1/messages";
  req.headers = {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
  req.body = util::readable_json(json{{"model", name},
                                      {"max_tokens", seat["max_tokens"]},
                                      {"system", system},
                                      {"messages", json::array({json{{"role", "user"}, {"content", user}}})}});
  req.timeout_seconds = ANTHROPIC_TIMEOUT_SECONDS;
  req.max_body_bytes = net::CLOUD_MODEL_REPLY_MAX_BYTES;
  const HttpResponse reply = http_request(req);
  raise_for_status(reply);
  const json body = parse_reply(reply.body);
  usage::anthropic(body);
  if (!body.is_object() || !body.contains("content") || !body["content"].is_array())
    throw std::runtime_error("model reply lacks content");
  std::string out;
  for (const auto& part : body["content"])
    if (part.is_object() && part.contains("text") && part["text"].is_string()) out += part["text"].get<std::string>();
  return out;
}

}  // namespace kavio::llm::providers
