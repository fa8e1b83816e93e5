// Where the model calls go, as the settings page shows and changes it: the
// connection table, the model lists per connection, the connection derived
// from the `model` section, a connection switch computed as one pure step
// over a configuration copy (so the caller writes it in one file write),
// and the Workers AI account id and API token. The token is handed only to
// the Keychain runner on its standard input; nothing here logs, returns or
// raises with it. Pure functions, except the runner calls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "keychain/keychain.hpp"

namespace kavio::llm::model_connection_settings {

inline constexpr const char* TOKEN_SERVICE = "quendo-llm";
inline constexpr const char* DEFAULT_ACCOUNT = "kavio";
inline constexpr const char* DEFAULT_MODEL_NAME = "claude-sonnet-5";
inline constexpr const char* DEFAULT_API_KEY_ENV = "ANTHROPIC_API_KEY";

inline constexpr const char* UNKNOWN_PROVIDER = "unknown planning provider";
inline constexpr const char* ACCOUNT_FIRST = "Enter your Cloudflare account ID first.";
inline constexpr const char* MODEL_NOT_OFFERED = "that model is not offered on this connection";
inline constexpr const char* BAD_ACCOUNT_ID =
    "An account ID is 32 letters and digits (0-9, a-f), from the right side of your Cloudflare dashboard.";
inline constexpr const char* BAD_TOKEN = "That does not look like an API token.";
inline constexpr const char* TOKEN_NOT_SAVED = "Could not save the token in your Keychain.";
inline constexpr const char* UNKNOWN_MODE = "Unknown inference mode";
inline constexpr const char* CONSENT_NEEDED = "Agree to the selected model processing private text before switching";
inline constexpr const char* CLAUDE_MISSING = "Install Claude Code and sign in to your own account, then try again";
inline constexpr const char* UNKNOWN_JUDGEMENT = "Unknown judgement connection";
inline constexpr const char* LOCAL_NAME_NEEDED = "Choose a local model name";
inline constexpr const char* LOCAL_MODEL_UNFIT = "Choose an installed text model with at most 3.5 billion parameters";

// Connection name -> label, in the page's order.
const nlohmann::ordered_json& MODEL_PROVIDERS();
// The model list of every connection other than the managed one and Workers AI.
const nlohmann::ordered_json& MODEL_CHOICES();
const nlohmann::ordered_json& WORKERS_AI_MODELS();
// The nine keys a saved connection keeps.
const std::vector<std::string>& SAVED_KEYS();
// single_model and cloudflare_vesk with their labels (a stored "local" reads as single_model).
const nlohmann::ordered_json& JUDGEMENT_PROVIDERS();

// The connection the page shows for cfg.
std::string model_connection(const nlohmann::ordered_json& cfg);
// The owner's Workers AI endpoint ("" without an account id).
std::string workers_ai_base_url(const nlohmann::ordered_json& cfg);
// The model list (id -> label) of the current connection.
nlohmann::ordered_json model_options(const nlohmann::ordered_json& cfg);

// The `model` and `model_connections` sections after switching cfg to the
// connection `value` (a name of MODEL_PROVIDERS; the caller has checked it).
std::pair<nlohmann::ordered_json, nlohmann::ordered_json> switched_model_section(const nlohmann::ordered_json& cfg,
                                                                                const std::string& value);

// The trimmed, lower-cased account id when acceptable under cfg, else none.
std::optional<std::string> clean_account_id(const nlohmann::ordered_json& cfg, const nlohmann::ordered_json& value);
// The trimmed token when it looks like one, else none.
std::optional<std::string> clean_token(const nlohmann::ordered_json& value);

// The first `"acct"<blob>="..."` attribute that find-generic-password
// (attributes only) prints for the service; none without an item.
std::optional<std::string> _keychain_item_account(const platform::keychain::KeychainRunner& runner,
                                                  const std::string& service);
// Whether the token item exists (attributes only; the secret is never read).
bool token_on_file(const platform::keychain::KeychainRunner& runner);
// Adds or updates the token item under the account already in use (else
// $USER, else "kavio"). False when the runner failed.
bool store_token(const platform::keychain::KeychainRunner& runner, const std::string& token);

// The refusal of an inference-mode change, none when it may go ahead.
// `claude_found` is asked only for claude_subscription.
std::optional<std::string> inference_mode_refusal(const nlohmann::ordered_json& cfg,
                                                  const nlohmann::ordered_json& value,
                                                  const nlohmann::ordered_json& consent,
                                                  const std::function<bool()>& claude_found);

}  // namespace kavio::llm::model_connection_settings
