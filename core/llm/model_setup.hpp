// A model connection typed in the window: the fields each provider needs,
// their checks (each refusal names its field), the `model` section they
// make, the key's place in the secret store, and the two small requests the
// card makes before saving: the provider's model list and one short test
// turn. Those requests go only to the address typed (the local engine's
// through the loopback rule), give up within 10 s and read a bounded reply;
// no key ever appears in a result or an error text. Pure functions, except
// the two requests.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "keychain/keychain.hpp"

namespace kavio::llm::model_setup {

inline constexpr double REQUEST_TIMEOUT_SECONDS = 10.0;
inline constexpr std::size_t MAX_KEY_BYTES = 4096;
inline constexpr std::size_t MAX_NAME_CHARS = 200;
inline constexpr std::size_t MAX_BASE_URL_BYTES = 2048;
inline constexpr std::size_t MAX_REPLY_BYTES = 1024 * 1024;
inline constexpr const char* TEST_PROMPT = "Reply with the single word: ready";

inline constexpr const char* BAD_PROVIDER = "Connection: choose a provider from the list.";
inline constexpr const char* BAD_BASE_URL = "Base address: write it as http(s)://host[:port][/path].";
inline constexpr const char* BAD_KEY = "Key: one line of at most 4096 bytes.";
inline constexpr const char* BAD_NAME = "Model name: 1 to 200 characters.";
inline constexpr const char* KEY_NOT_SAVED = "Key: could not be saved in the secret store; nothing was changed.";

// The providers this form sets up, name -> {label, base_url, key, lists_models, default_base_url}.
const nlohmann::ordered_json& PROVIDER_FIELDS();

struct Setup {
  std::string provider;
  std::string base_url;   // without trailing '/'; empty for a provider without one
  std::string name;
  std::string key;        // empty: keep the key on file
};

struct Refusal {
  std::string field;      // "provider", "base_url", "name" or "key"
  std::string message;
};

// The checked fields of a request body {provider, base_url, name, key};
// `need_name` is false for a model list, which needs no name yet.
std::variant<Setup, Refusal> read_setup(const nlohmann::ordered_json& body, bool need_name = true);

// The secret-store service that holds the provider's key ("" for none).
std::string key_service(const std::string& provider);

// The `model` section after saving `setup` over `model` (the section the
// provider switch left): provider, name, address and key service set, no
// environment variable consulted.
nlohmann::ordered_json saved_model(const nlohmann::ordered_json& model, const Setup& setup);

// The model names the provider lists (GET <base>/models of a compatible
// endpoint, the local engine's tags); empty for a provider that lists none.
// Failures throw with words for the owner (see failure_words).
std::vector<std::string> listed_models(const Setup& setup, const std::string& key,
                                       const nlohmann::ordered_json& cfg);

// One short turn; the reply's text, at most 300 characters. Failures throw.
std::string test_turn(const Setup& setup, const std::string& key, const nlohmann::ordered_json& cfg);

// The key on file for the provider, through the secret store's runner.
std::optional<std::string> stored_key(const platform::keychain::KeychainRunner& runner, const std::string& provider);
// Adds or replaces the provider's key; false when the store failed.
bool store_key(const platform::keychain::KeychainRunner& runner, const std::string& provider, const std::string& key);

// A failure of listed_models or test_turn, in words naming the address.
std::string failure_words(const std::exception& e, const Setup& setup);

}  // namespace kavio::llm::model_setup
