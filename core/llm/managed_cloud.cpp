/*
 * Supplies the seat settings of the managed cloud connection and recognises such a seat again by
 * its provider and address; the model name and key settings play no part in that.
 */
#include "llm/managed_cloud.hpp"

#include <nlohmann/json.hpp>
#include <string>

namespace kavio::llm::managed_cloud {

nlohmann::ordered_json MODELS() {
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  m[DEFAULT_MODEL] = "Kavio cloud";
  return m;
}

nlohmann::ordered_json model_config() {
  return nlohmann::ordered_json{{"provider", "openai_compat"}, {"name", DEFAULT_MODEL},
                                {"max_tokens", 4096},          {"api_key_env", ""},
                                {"api_key_service", KEYCHAIN_SERVICE}, {"base_url", BASE_URL}};
}

bool is_connection(const nlohmann::ordered_json& seat) {
  if (!seat.is_object()) return false;
  auto provider = seat.find("provider");
  auto url = seat.find("base_url");
  if (provider == seat.end() || !provider->is_string() || *provider != "openai_compat") return false;
  if (url == seat.end() || !url->is_string()) return false;
  std::string u = url->get<std::string>();
  // One trailing slash is forgiven, so BASE_URL with "/" added still matches, but with "//" it
  // does not.
  if (!u.empty() && u.back() == '/') u.pop_back();
  return u == BASE_URL;
}

}  // namespace kavio::llm::managed_cloud
