// Typed judgements: the packet rules (question validation, the wire form,
// its size and the split into requests) and the cloudflare_vesk transport.
// Every packet failure is a util::ValueError raised before any request.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavio::llm::vesk {

inline constexpr const char* VESK_MODEL = "@cf/kavio/vesk-judge-1";
inline constexpr std::size_t MAX_QUESTIONS = 64;
inline constexpr std::size_t MAX_REQUEST_BYTES = 128000;
inline constexpr const char* TOO_LARGE = "Vesk evidence and one question exceed the request size limit";
inline constexpr std::size_t MAX_NAME_CHARS = 160;
inline constexpr std::size_t MAX_INSTRUCTION_CHARS = 12000;
inline constexpr const char* DEFAULT_SERVICE = "quendo-kavio-cloud";
inline constexpr const char* OWN_ACCOUNT_SERVICE = "quendo-cloudflare";
inline constexpr const char* WORKERS_AI_BASE_URL = "https://api.cloudflare.com";
// Points the own-account endpoint at another host (a loopback fake in tests).
inline constexpr const char* WORKERS_AI_BASE_URL_ENV = "KAVIO_WORKERS_AI_BASE_URL";
// The certificate authority of that other host; read only while it is set.
inline constexpr const char* WORKERS_AI_CA_FILE_ENV = "KAVIO_WORKERS_AI_CA_FILE";
inline constexpr double TIMEOUT_SECONDS = 45.0;
inline constexpr double CONNECT_TIMEOUT_SECONDS = 10.0;

// The validated packet with each question's instructions prefixed by the
// system text and a blank line.
nlohmann::ordered_json wire_packet(const std::string& system, const nlohmann::ordered_json& packet);
// Bytes of the compact UTF-8 JSON text; util::ValueError for NaN or infinity.
std::size_t byte_size(const nlohmann::ordered_json& packet);

// The transport: one packet (JSON text) to the managed service's /vesk or
// the owner's own Workers AI account; the validated result as JSON text.
std::string complete(const std::string& system, const std::string& user, const nlohmann::ordered_json& cfg);

// Splits a valid packet into packets of at most 64 questions whose wire
// packets are at most 128,000 bytes each, in order, never cutting evidence;
// the questions stay as asked (not in wire form). The gateway sends these.
std::vector<nlohmann::ordered_json> batches(const std::string& system, const nlohmann::ordered_json& packet);

}  // namespace kavio::llm::vesk
