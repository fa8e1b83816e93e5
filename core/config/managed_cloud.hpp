// The maker's managed model service, reached as an OpenAI-compatible seat.
// Holds public connection details only; the credential lives in the Keychain.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kavio::config::managed_cloud {

inline constexpr const char* CONNECTION = "kavio_cloud";
inline constexpr const char* KEYCHAIN_SERVICE = "quendo-kavio-cloud";
inline constexpr const char* DEFAULT_MODEL = "@cf/openai/gpt-oss-120b";

// The setting that names the service's base URL (its path ends in
// /kavio/v1); only http(s) URLs count. There is no default host: until the
// owner sets one, the managed seat has no address and nothing is sent.
inline constexpr const char* BASE_URL_ENV = "KAVIO_CLOUD_BASE_URL";

// The setting above with any trailing "/" removed; "" while it is unset.
std::string base_url();
// Whether the setting names a host.
bool configured();

// {DEFAULT_MODEL: "Kavio cloud"}
nlohmann::ordered_json MODELS();

// A new mapping holding the managed seat.
nlohmann::ordered_json model_config();

// Whether the seat is the managed connection (never while no host is set).
bool is_connection(const nlohmann::ordered_json& seat);

}  // namespace kavio::config::managed_cloud
