// The owner's writing policy for model-written prose: 32 fixed rules, the
// owner's blocked phrases (sys_kv `language_policy.custom_phrases`), the
// detection of forms that can be recognised with certainty, the repair that
// removes what it can, and the final gate. Every function here is pure
// except the ones taking a Db, which read or write the phrase list on the
// caller's connection.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.hpp"

namespace kavio::store { class Db; }

namespace kavio::privacy {

struct FixedRule {
  const char* id;
  const char* group;
  const char* text;
};

// The fixed rules, in their order.
const std::vector<FixedRule>& FIXED_RULES();

inline constexpr const char* CUSTOM_RULES_KEY = "language_policy.custom_phrases";
inline constexpr std::size_t MAX_CUSTOM_RULES = 100;
inline constexpr std::size_t MAX_RULE_LENGTH = 240;
inline constexpr const char* REPAIR_FALLBACK = "That didn't come out right. Ask me again.";

// Generated prose that still breaks the policy. Carries the rule ids only.
class LanguagePolicyError : public util::ValueError {
 public:
  explicit LanguagePolicyError(std::vector<std::string> ids);
  const std::vector<std::string>& ids() const noexcept { return ids_; }

 private:
  std::vector<std::string> ids_;
};

// Rule ids found, once per matching form (so an id may repeat).
std::vector<std::string> violations(std::string_view text, const std::vector<std::string>& custom_phrases = {});
// The text unchanged, or LanguagePolicyError.
std::string ensure_allowed(std::string_view text, const std::vector<std::string>& custom_phrases = {});
// The user text of the single rewrite call.
std::string rewrite_prompt(std::string_view draft, const std::vector<std::string>& found);
// Whether a rewrite comments on the rewriting instead of answering.
bool rewrite_leaked(std::string_view text);
// A trailing block in which the model comments on its own answer, removed.
std::string strip_meta_trailer(std::string_view text);
// Repaired prose, or LanguagePolicyError when a form repair cannot fix remains.
std::string repair_generated_prose(std::string_view text, const std::vector<std::string>& custom_phrases = {});

// The whole gate around one draft: detection, one rewrite through the given
// call (it receives rewrite_prompt's text), then repair as needed.
std::string gate_generated_prose(std::string_view draft, const std::vector<std::string>& custom_phrases,
                                 const std::function<std::string(const std::string& user_text)>& rewrite);

// The cleaned phrase list, or util::ValueError with the owner-facing reason.
std::vector<std::string> normalize_custom_phrases(const nlohmann::ordered_json& value);

std::string fixed_prompt_block();
std::string prompt_block(const std::vector<std::string>& custom_phrases);
nlohmann::ordered_json policy_payload(const std::vector<std::string>& custom_phrases);

// ---- Database-backed forms -------------------------------------------------
std::vector<std::string> load_custom_phrases(store::Db& con);
// Cleans, stores with one upsert, commits; returns the clean list.
std::vector<std::string> save_custom_phrases(store::Db& con, const nlohmann::ordered_json& value);
std::string prompt_block(store::Db& con);
nlohmann::ordered_json policy_payload(store::Db& con);
std::vector<std::string> violations(store::Db& con, std::string_view text);
std::string ensure_allowed(store::Db& con, std::string_view text);
std::string repair_generated_prose(store::Db& con, std::string_view text);

}  // namespace kavio::privacy
