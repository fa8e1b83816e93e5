// Credentials of the model transports: from the environment variable the
// seat names, else from the owner's Keychain through the Keychain runner
// (a `security`-compatible command; secrets never travel in an argv here,
// and none is ever logged, stored or echoed). Lookups never throw.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#ifdef KAVIO_HAVE_KEYCHAIN
#include "keychain/keychain.hpp"
#endif

namespace kavio::llm::api_keys {

inline constexpr const char* DEFAULT_SERVICE = "quendo-llm";
inline constexpr int KEYCHAIN_TIMEOUT_SECONDS = 5;

// Finds the password of a Keychain service, or none.
using KeychainLookup = std::function<std::optional<std::string>(const std::string& service)>;

// The process's lookup (set_keychain_lookup), the key stripped; none when
// none is installed, the key is absent or empty, or the lookup failed.
std::optional<std::string> keychain_key(const std::string& service);
// The platform's: `security find-generic-password -s <service> -w` on the
// platform's Keychain runner with a 5-second deadline; none where this
// machine has no Keychain.
std::optional<std::string> platform_key(const std::string& service);
#ifdef KAVIO_HAVE_KEYCHAIN
// `security find-generic-password -s <service> -w` on `runner`: the secret
// stripped, or none when absent, empty or the runner failed.
std::optional<std::string> runner_key(const platform::keychain::KeychainRunner& runner, const std::string& service);
#endif
// Installs the lookup (the application installs platform_key; tests their
// own); an empty function leaves none.
void set_keychain_lookup(KeychainLookup lookup);

std::string service_for(const nlohmann::ordered_json& seat, const std::string& default_service = DEFAULT_SERVICE);
std::optional<std::string> resolve(const nlohmann::ordered_json& seat,
                                   const std::string& default_service = DEFAULT_SERVICE);

// The seat's text setting, "" when absent or not a text.
std::string seat_text(const nlohmann::ordered_json& seat, const char* key);

}  // namespace kavio::llm::api_keys
