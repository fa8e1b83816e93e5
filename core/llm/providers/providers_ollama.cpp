#include <nlohmann/json.hpp>
#include <stdexcept>

#include "llm/api_keys.hpp"
#include "llm/local_engine.hpp"
#include "llm/local_options.hpp"
#include "llm/providers/providers.hpp"
#include "util/json_values.hpp"

namespace kavio::llm::providers {

namespace {
using json = nlohmann::ordered_json;
using util::optional_text;
}  // namespace

std::string ollama_complete(const std::string& system, const std::string& user, const json& cfg) {
  const json& seat = seat_of(cfg);
  const std::string base = local_engine::base_of(api_keys::seat_text(seat, "base_url"));
  const std::string name = required_name(seat);
  const json context = local_options::context_options(seat);
  const json thinking = local_options::thinking_options(seat);
  const double timeout = local_options::timeout_seconds(seat);
  const json payload = local_engine::chat_payload(name, system, user, context["options"],
                                                  thinking.contains("think") ? &thinking["think"] : nullptr);
  const json body = local_engine::chat(base, payload, timeout);
  const json& message = body["message"];
  return local_options::require_content(optional_text(message, "content"), name, optional_text(message, "thinking"));
}

}  // namespace kavio::llm::providers
