// Request shaping shared by the local-model lanes (the ollama transport, the
// intake's local door, the local window) and the empty-reply guard. Bad
// settings fail with util::ValueError before any request is sent.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kavio::llm::local_options {

inline constexpr long long DEFAULT_NUM_CTX = 16384;
inline constexpr long long MIN_NUM_CTX = 2048;
inline constexpr double DEFAULT_TIMEOUT_SECONDS = 120.0;

// {"think": flag}, or {} when the seat states none.
nlohmann::ordered_json thinking_options(const nlohmann::ordered_json& seat);
// {"options": {"num_ctx": n}}
nlohmann::ordered_json context_options(const nlohmann::ordered_json& seat);
double timeout_seconds(const nlohmann::ordered_json& seat, double fallback = DEFAULT_TIMEOUT_SECONDS);
// The text when non-blank; else EmptyCompletion naming the model and the
// length of any hidden reasoning (never the reasoning itself).
std::string require_content(const std::optional<std::string>& text, const std::string& model,
                            const std::optional<std::string>& reasoning);

// A value in its quoted literal form: 'text', 1024, True, None.
std::string literal(const nlohmann::ordered_json& value);

}  // namespace kavio::llm::local_options
