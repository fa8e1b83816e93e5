// The HTTP model transports. Each receives text the gateway already scrubbed
// and leak-checked, sends one request, reports token usage to the open
// receipt and returns the raw model text. They hold no policy and never log
// text; no module but the gateway calls them.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kavio::llm::providers {

inline constexpr const char* ANTHROPIC_BASE_URL = "https://api.anthropic.com";
inline constexpr const char* ANTHROPIC_KEY_PREFIX = "sk-ant-";
inline constexpr double ANTHROPIC_TIMEOUT_SECONDS = 60.0;
inline constexpr const char* OLLAMA_BASE_URL = "http://localhost:11434";

// model.anthropic_base_url overrides the Messages API host (a proxy, or a
// loopback fake in tests); it is its own setting so that a base_url left
// from another provider never receives the Anthropic key.
std::string anthropic_complete(const std::string& system, const std::string& user, const nlohmann::ordered_json& cfg);
std::string openai_compat_complete(const std::string& system, const std::string& user,
                                   const nlohmann::ordered_json& cfg);
std::string ollama_complete(const std::string& system, const std::string& user, const nlohmann::ordered_json& cfg);

// Shared by the transports: the seat of cfg, a required model name, and a
// reply body parsed without letting reply text into an error.
const nlohmann::ordered_json& seat_of(const nlohmann::ordered_json& cfg);
std::string required_name(const nlohmann::ordered_json& seat);
nlohmann::ordered_json parse_reply(const std::string& body);
std::string strip_slash(std::string url);

}  // namespace kavio::llm::providers
