#include "config/managed_cloud.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "util/files.hpp"

namespace kavio::config::managed_cloud {

std::string base_url() {
  if (auto v = util::env_nonempty(BASE_URL_ENV)) {
    std::string u = *v;
    while (!u.empty() && u.back() == '/') u.pop_back();
    if (u.rfind("http://", 0) == 0 || u.rfind("https://", 0) == 0) return u;
  }
  return "";
}

bool configured() { return !base_url().empty(); }

nlohmann::ordered_json MODELS() {
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  m[DEFAULT_MODEL] = "Kavio cloud";
  return m;
}

nlohmann::ordered_json model_config() {
  return nlohmann::ordered_json{{"provider", "openai_compat"}, {"name", DEFAULT_MODEL},
                                {"max_tokens", 4096},          {"api_key_env", ""},
                                {"api_key_service", KEYCHAIN_SERVICE}, {"base_url", base_url()}};
}

bool is_connection(const nlohmann::ordered_json& seat) {
  if (!seat.is_object()) return false;
  auto provider = seat.find("provider");
  auto url = seat.find("base_url");
  if (provider == seat.end() || !provider->is_string() || *provider != "openai_compat") return false;
  if (url == seat.end() || !url->is_string()) return false;
  std::string u = url->get<std::string>();
  if (!u.empty() && u.back() == '/') u.pop_back();
  const std::string base = base_url();
  return !base.empty() && u == base;
}

}  // namespace kavio::config::managed_cloud
