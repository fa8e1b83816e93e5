// Readers of the configuration mapping for the checks: a missing section
// or key reads as null, never as a failure.
#pragma once

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>

#include "util/json_values.hpp"

namespace kavio::capabilities {

inline const nlohmann::ordered_json& cfg_at(const nlohmann::ordered_json& cfg,
                                            std::initializer_list<const char*> path) {
  static const nlohmann::ordered_json null_value;
  const nlohmann::ordered_json* v = &cfg;
  for (const char* key : path) {
    if (!v->is_object()) return null_value;
    auto it = v->find(key);
    if (it == v->end()) return null_value;
    v = &*it;
  }
  return *v;
}

inline std::string cfg_text(const nlohmann::ordered_json& cfg, std::initializer_list<const char*> path) {
  const auto& v = cfg_at(cfg, path);
  return v.is_string() ? v.get<std::string>() : std::string();
}

inline bool cfg_flag(const nlohmann::ordered_json& cfg, std::initializer_list<const char*> path, bool fallback) {
  return util::setting_flag_or(&cfg_at(cfg, path), fallback);
}

inline bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

}  // namespace kavio::capabilities
