// The writing policy's phrase list in sys_kv, and the forms that read it.
#include <nlohmann/json.hpp>

#include "privacy/language_policy.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"

namespace kavio::privacy {

std::vector<std::string> load_custom_phrases(store::Db& con) {
  // A missing key, text that fails to parse and a value that isn't an array all read as an empty
  // list. The false argument makes a parse failure come back as a discarded value instead of an
  // exception.
  auto stored = store::kv_get(con, CUSTOM_RULES_KEY);
  if (!stored) return {};
  auto value = nlohmann::ordered_json::parse(*stored, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return {};
  // Stored arrays get the same checks as new input, so one holding a number or an over-long phrase
  // throws util::ValueError through each Db form below.
  return normalize_custom_phrases(value);
}

std::vector<std::string> save_custom_phrases(store::Db& con, const nlohmann::ordered_json& value) {
  // Normalising comes first, so a rejected list throws before the stored one is touched.
  auto clean = normalize_custom_phrases(value);
  nlohmann::ordered_json arr = clean;
  store::kv_set(con, CUSTOM_RULES_KEY, util::readable_json(arr));
  con.commit();
  return clean;
}

std::string prompt_block(store::Db& con) { return prompt_block(load_custom_phrases(con)); }
nlohmann::ordered_json policy_payload(store::Db& con) { return policy_payload(load_custom_phrases(con)); }
std::vector<std::string> violations(store::Db& con, std::string_view text) {
  return violations(text, load_custom_phrases(con));
}
std::string ensure_allowed(store::Db& con, std::string_view text) { return ensure_allowed(text, load_custom_phrases(con)); }
std::string repair_generated_prose(store::Db& con, std::string_view text) {
  return repair_generated_prose(text, load_custom_phrases(con));
}

}  // namespace kavio::privacy
