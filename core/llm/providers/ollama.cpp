#include <nlohmann/json.hpp>
#include <stdexcept>

#include "llm/api_keys.hpp"
#include "llm/http_client.hpp"
#include "llm/local_options.hpp"
#include "llm/providers/providers.hpp"
#include "llm/transport_errors.hpp"
#include "llm/usage.hpp"
#include "util/json_text.hpp"

namespace kavio::llm::providers {

namespace {
using json = nlohmann::ordered_json;
std::optional<std::string> optional_text(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

std::string ollama_complete(const std::string& system, const std::string& user, const json& cfg) {
  const json& seat = seat_of(cfg);
  std::string base = strip_slash(api_keys::seat_text(seat, "base_url"));
  if (base.empty()) base = OLLAMA_BASE_URL;
  const std::string name = required_name(seat);
  const json context = local_options::context_options(seat);
  const json thinking = local_options::thinking_options(seat);
  const double timeout = local_options::timeout_seconds(seat);

  json payload = {{"model", name},
                  {"messages", json::array({json{{"role", "system"}, {"content", system}},
                                            json{{"role", "user"}, {"content", user}}})},
                  {"stream", false},
                  {"options", context["options"]}};
  if (thinking.contains("think")) payload["think"] = thinking["think"];

  HttpRequest req;
  req.url = base + "/api/chat";
  req.headers = {{"content-type", "application/json"}};
  req.body = util::readable_json(payload);
  req.timeout_seconds = timeout;
  const HttpResponse reply = http_request(req);
  raise_for_status(reply);
  const json body = parse_reply(reply.body);
  usage::ollama(body);
  if (!body.is_object() || !body.contains("message") || !body["message"].is_object())
    throw std::runtime_error("model reply lacks message");
  const json& message = body["message"];
  return local_options::require_content(optional_text(message, "content"), name, optional_text(message, "thinking"));
}

}  // namespace kavio::llm::providers
