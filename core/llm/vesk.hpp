// The frame of the typed-judgement branch: the Vesk model's identifier and
// the packet split the gateway applies before any request. The packet rules
// proper (question validation, the wire form) and the transport replace the
// plain split below when they land.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavio::llm::vesk {

inline constexpr const char* VESK_MODEL = "@cf/kavio/vesk-judge-1";
inline constexpr std::size_t MAX_QUESTIONS = 64;
inline constexpr std::size_t MAX_REQUEST_BYTES = 128000;
inline constexpr const char* TOO_LARGE = "Vesk evidence and one question exceed the request size limit";

// Splits {"state", "questions": {name: question}} into packets of at most 64
// questions and 128,000 bytes each, in order, never cutting evidence.
// util::ValueError for a packet of another shape or an oversized question.
using Batcher = std::function<std::vector<nlohmann::ordered_json>(const std::string& system,
                                                                  const nlohmann::ordered_json& packet)>;
std::vector<nlohmann::ordered_json> batches(const std::string& system, const nlohmann::ordered_json& packet);

// The batcher the gateway uses (batches above unless replaced).
const Batcher& batcher();
void set_batcher(Batcher b);

}  // namespace kavio::llm::vesk
