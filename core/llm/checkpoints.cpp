/*
 * Stores stage results under a key derived from their inputs and returns them while they are
 * fresh. Both key and stored text come from JSON with sorted keys, so equal inputs find the same
 * entry whatever order their fields were added in. Reading treats an absent, damaged or outdated
 * entry alike, as no result.
 */
#include "llm/checkpoints.hpp"

#include <map>
#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"

namespace kavio::llm::checkpoints {

namespace {
using json = nlohmann::ordered_json;

// Object keys are ordered at every depth, but arrays keep their order because it carries meaning.
json sorted(const json& v) {
  if (v.is_object()) {
    std::map<std::string, const json*> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys[it.key()] = &it.value();
    json out = json::object();
    for (const auto& [k, child] : keys) out[k] = sorted(*child);
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& child : v) out.push_back(sorted(child));
    return out;
  }
  return v;
}
}  // namespace

std::string sorted_json(const json& value) { return util::readable_json(sorted(value)); }

std::string key(const std::string& stage, const json& inputs) {
  return std::string(PREFIX) + stage + "." + util::sha256_hex(sorted_json(inputs));
}

std::optional<json> get(store::Db& con, const std::string& k, const util::Clock* clock) {
  auto stored = store::kv_get(con, k);
  if (!stored) return std::nullopt;
  // With exceptions off, bad text gives a discarded value, which the object test below rejects.
  json value = json::parse(*stored, nullptr, false);
  if (!value.is_object() || !value.contains("at") || !value.contains("result") || !value["at"].is_string())
    return std::nullopt;
  auto at = util::parse_iso_utc(value["at"].get<std::string>());
  if (!at) return std::nullopt;
  const auto age = util::clock_or_system(clock).now() - *at;
  // An age of 0 is valid and 86400 seconds is not; a negative age means a time ahead of the clock.
  if (age < std::chrono::microseconds(0) || age >= std::chrono::seconds(VALID_SECONDS)) return std::nullopt;
  return value["result"];
}

void put(store::Db& con, const std::string& k, const json& result, const util::Clock* clock) {
  const std::string text =
      sorted_json(json{{"at", util::iso_utc(util::clock_or_system(clock).now())}, {"result", result}});
  if (text.size() > MAX_VALUE_BYTES) return;
  store::kv_set(con, k, text);
  // The prefix is 17 characters long, so other sys_kv rows are neither counted nor deleted.
  con.exec(
      "DELETE FROM sys_kv WHERE substr(key, 1, 17) = 'model.checkpoint.' AND rowid NOT IN"
      " (SELECT rowid FROM sys_kv WHERE substr(key, 1, 17) = 'model.checkpoint.' ORDER BY rowid DESC LIMIT ?)",
      {KEEP});
  con.commit();
}

}  // namespace kavio::llm::checkpoints
