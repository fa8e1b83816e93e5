#include <nlohmann/json.hpp>
#include <stdexcept>

#include "llm/api_keys.hpp"
#include "llm/http_client.hpp"
#include "net/reply_caps.hpp"
#include "llm/local_options.hpp"
#include "llm/providers/providers.hpp"
#include "llm/transport_errors.hpp"
#include "llm/usage.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::llm::providers {

namespace {
using json = nlohmann::ordered_json;
using util::optional_text;

}  // namespace

const json& seat_of(const json& cfg) {
  static const json empty = json::object();
  if (!cfg.is_object()) return empty;
  auto it = cfg.find("model");
  return it != cfg.end() && it->is_object() ? *it : empty;
}

std::string required_name(const json& seat) {
  if (!seat.contains("name") || seat["name"].is_null()) throw util::ValueError("model.name is required");
  return seat["name"].is_string() ? seat["name"].get<std::string>() : seat["name"].dump();
}

json parse_reply(const std::string& body) {
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) throw std::runtime_error("model reply is not JSON");
  return parsed;
}

std::string strip_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string openai_compat_complete(const std::string& system, const std::string& user, const json& cfg) {
  const json& seat = seat_of(cfg);
  const std::string base = strip_slash(api_keys::seat_text(seat, "base_url"));
  if (base.empty()) throw util::ValueError("model.base_url is required for provider=openai_compat");
  const std::string name = required_name(seat);
  const double timeout = local_options::timeout_seconds(seat);
  json max_tokens = seat.contains("max_tokens") && !seat["max_tokens"].is_null() ? seat["max_tokens"] : json(1200);

  HttpRequest req;
  req.url = base + "/chat/completions";
  req.headers = {{"content-type", "application/json"}};
  if (auto key = api_keys::resolve(seat)) req.headers.emplace_back("Authorization", "Bearer " + *key);
  req.body = util::readable_json(json{{"model", name},
                                      {"max_tokens", max_tokens},
                                      {"messages", json::array({json{{"role", "system"}, {"content", system}},
                                                                json{{"role", "user"}, {"content", user}}})}});
  req.timeout_seconds = timeout;
  req.max_body_bytes = net::CLOUD_MODEL_REPLY_MAX_BYTES;
  const HttpResponse reply = http_request(req);
  raise_for_status(reply);
  const json body = parse_reply(reply.body);
  usage::openai(body);
  if (!body.is_object() || !body.contains("choices") || !body["choices"].is_array() || body["choices"].empty() ||
      !body["choices"][0].is_object() || !body["choices"][0].contains("message") ||
      !body["choices"][0]["message"].is_object())
    throw std::runtime_error("model reply lacks choices[0].message");
  const json& message = body["choices"][0]["message"];
  return local_options::require_content(optional_text(message, "content"), name, optional_text(message, "reasoning"));
}

}  // namespace kavio::llm::providers
