// Small readers of dynamic JSON values shared by the rooms.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.hpp"
#include "util/json_text.hpp"

namespace kavio::util {

// The truth value a dynamic language gives the value: null, false, zero, ""
// and empty collections are false; everything else is true.
inline bool truthy(const nlohmann::ordered_json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  // json::empty() is false for every scalar, the empty string included.
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// A switch setting given as text reads by YAML 1.1's words, in any case and
// blanks aside: yes, y, true, on and 1 are true; no, n, false, off, 0 and the
// empty text are false. None for any other text.
inline std::optional<bool> yes_no_word(std::string_view text) {
  const auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return false;
  text = text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
  if (text.size() > 5) return std::nullopt;
  std::string w(text);
  for (char& c : w)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (w == "yes" || w == "y" || w == "true" || w == "on" || w == "1") return true;
  if (w == "no" || w == "n" || w == "false" || w == "off" || w == "0") return false;
  return std::nullopt;
}

// The yes or no of a switch setting: a boolean, a number (zero is no) or a
// word of yes_no_word. None for other text, lists and mappings. Every reader
// of a switch setting decides through this one function.
inline std::optional<bool> yes_no(const nlohmann::ordered_json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return yes_no_word(v.get_ref<const std::string&>());
  return std::nullopt;
}

// A switch setting that holds neither a yes nor a no; the message names the
// key, never the value.
class SettingError : public ValueError {
 public:
  explicit SettingError(std::string_view key) : ValueError(std::string(key) + " must be true or false") {}
};

// The switch at key (v null when absent): the fallback when absent or null;
// SettingError for a value that is neither yes nor no. For readers whose
// failure is reported, such as a job.
inline bool setting_flag(const nlohmann::ordered_json* v, std::string_view key, bool fallback) {
  if (!v || v->is_null()) return fallback;
  if (auto b = yes_no(*v)) return *b;
  throw SettingError(key);
}

// As setting_flag, for readers that must answer anyway (views, checks, the
// delivery gates): a value that is neither yes nor no reads as the fallback.
inline bool setting_flag_or(const nlohmann::ordered_json* v, bool fallback) {
  if (!v || v->is_null()) return fallback;
  return yes_no(*v).value_or(fallback);
}

// An empty object with room for n members. An ordered object keeps its
// members in a vector of pairs whose keys are const, so each growth of that
// vector copies every value already in it, nested lists and all: an object
// that gathers large values is made with its size known.
inline nlohmann::ordered_json object_with_room(std::size_t n) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o.get_ref<nlohmann::ordered_json::object_t&>().reserve(n);
  return o;
}

// The text under key of an object; none when v is no object or the value is
// missing or not text.
inline std::optional<std::string> optional_text(const nlohmann::ordered_json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The whole number under key of an object; none when v is no object or the
// value is missing or not a whole number.
inline std::optional<std::int64_t> optional_int(const nlohmann::ordered_json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// The text under key of an object, or `fallback` when v is no object or the
// value is missing or not text.
inline std::string text_of(const nlohmann::ordered_json& v, const char* key, std::string fallback = {}) {
  if (!v.is_object()) return fallback;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// The text at a path of keys, each level an object (a settings section's
// member: {"microsoft", "graph_url"}), or `fallback` when a level is missing
// or no object or the value is not text.
inline std::string text_at(const nlohmann::ordered_json& v, std::initializer_list<const char*> path,
                           std::string fallback = {}) {
  const nlohmann::ordered_json* at = &v;
  for (const char* key : path) {
    if (!at->is_object()) return fallback;
    auto it = at->find(key);
    if (it == at->end()) return fallback;
    at = &*it;
  }
  return at->is_string() ? at->get<std::string>() : fallback;
}

// The text under key of an object, a value of another kind shown as its JSON
// text as dump() writes it; `fallback` when v is no object or the value is
// missing or null.
inline std::string text_or_json(const nlohmann::ordered_json& v, const char* key, std::string fallback = {}) {
  if (!v.is_object()) return fallback;
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return fallback;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// As text_or_json, a value of another kind written in a json_text form; ""
// when v is no object or the value is missing or null.
inline std::string text_or_json(const nlohmann::ordered_json& v, const char* key, JsonForm form) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : json_text(*it, form);
}

// The text under key of an object; none when v is no object or the value is
// missing or null. A value of another kind calls `refuse`, which throws the
// caller's own refusal (a ValueError should it return).
template <class Refuse>
std::optional<std::string> text_or_refused(const nlohmann::ordered_json& v, const char* key, Refuse&& refuse) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    refuse();
    throw ValueError(std::string(key) + " must be text");
  }
  return it->get<std::string>();
}

// The text under key of an object, the stored text itself; `refuse` (which
// throws the caller's own refusal, a ValueError should it return) when v is
// no object or the value is missing, null or of another kind.
template <class Refuse>
const std::string& required_text(const nlohmann::ordered_json& v, const char* key, Refuse&& refuse) {
  if (v.is_object()) {
    auto it = v.find(key);
    if (it != v.end() && it->is_string()) return it->get_ref<const std::string&>();
  }
  refuse();
  throw ValueError(std::string(key) + " must be text");
}

// The whole number under key of an object, or `fallback` when v is no object
// or the value is missing or not a whole number.
inline std::int64_t int_of(const nlohmann::ordered_json& v, const char* key, std::int64_t fallback = 0) {
  return optional_int(v, key).value_or(fallback);
}

// The number under key of an object (whole or not), or `fallback`.
inline double number_of(const nlohmann::ordered_json& v, const char* key, double fallback = 0.0) {
  if (!v.is_object()) return fallback;
  auto it = v.find(key);
  if (it == v.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

// The truth value under key of an object when it is a JSON boolean, or
// `fallback`.
inline bool bool_of(const nlohmann::ordered_json& v, const char* key, bool fallback = false) {
  if (!v.is_object()) return fallback;
  auto it = v.find(key);
  if (it == v.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

// The object under key, also when it is stored as JSON text; an empty object
// for anything else.
inline nlohmann::ordered_json object_field(const nlohmann::ordered_json& v, const char* key) {
  if (!v.is_object()) return nlohmann::ordered_json::object();
  auto it = v.find(key);
  if (it == v.end()) return nlohmann::ordered_json::object();
  if (it->is_object()) return *it;
  if (it->is_string()) {
    nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(it->get<std::string>(), nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) return parsed;
  }
  return nlohmann::ordered_json::object();
}

// The texts of a list, also when the list is stored as JSON text; other items
// are skipped.
inline std::vector<std::string> text_list(const nlohmann::ordered_json& v) {
  std::vector<std::string> out;
  nlohmann::ordered_json list = v.is_string() ? nlohmann::ordered_json::parse(v.get<std::string>(), nullptr, false) : v;
  if (!list.is_array()) return out;
  for (const auto& s : list)
    if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

// The configured zone name (`timezone`), "UTC" when it is empty or not text.
inline std::string configured_zone(const nlohmann::ordered_json& cfg) {
  auto zone = optional_text(cfg, "timezone");
  return zone && !zone->empty() ? *zone : "UTC";
}

// A copy with every object's keys in code-point order, at every level: the
// readable form of it is the sorted-key text that row digests are made of.
inline nlohmann::ordered_json sorted_keys(const nlohmann::ordered_json& v) {
  if (v.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : v) out.push_back(sorted_keys(item));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& k : keys) out[k] = sorted_keys(v.at(k));
  return out;
}

}  // namespace kavio::util
