// The maker's managed model service, reached as an OpenAI-compatible seat.
// Holds public connection details only; the credential lives in the Keychain.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kavio::llm::managed_cloud {

inline constexpr const char* CONNECTION = "kavio_cloud";
inline constexpr const char* BASE_URL = "https://cloud.kavio.app/kavio/v1";
inline constexpr const char* KEYCHAIN_SERVICE = "quendo-kavio-cloud";
inline constexpr const char* DEFAULT_MODEL = "@cf/openai/gpt-oss-120b";

// The environment variable that points the connection at another host (a
// staging service, a loopback fake in tests); only http(s) URLs count.
inline constexpr const char* BASE_URL_ENV = "KAVIO_CLOUD_BASE_URL";

// BASE_URL, or the override above with any trailing "/" removed.
std::string base_url();

// {DEFAULT_MODEL: "Kavio cloud"}
nlohmann::ordered_json MODELS();

// A new mapping holding the managed seat.
nlohmann::ordered_json model_config();

// Whether the seat is the managed connection.
bool is_connection(const nlohmann::ordered_json& seat);

}  // namespace kavio::llm::managed_cloud
