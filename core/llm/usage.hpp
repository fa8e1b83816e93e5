// Usage receipts: a per-call scope, bound to the current thread, into which a
// transport reports what the provider said about tokens. Scopes nest; closing
// one restores the enclosing one. Without an open scope reports are dropped.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace kavio::llm::usage {

inline constexpr std::int64_t MAX_COUNT = 1000000000000LL;

struct Receipt {
  std::optional<std::int64_t> input_tokens, output_tokens, fresh_input_tokens, cache_read_input_tokens,
      cache_creation_input_tokens;
  bool operator==(const Receipt&) const = default;
};

// A whole number (not a boolean) from 0 to 10^12, else none.
std::optional<std::int64_t> count(const nlohmann::ordered_json& value);
std::optional<std::int64_t> count(std::optional<std::int64_t> value);

// The receipt scope of one provider call. Non-copyable; lives on one thread.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  const Receipt& receipt() const { return receipt_; }

 private:
  Receipt receipt_;
  Receipt* previous_;
};

// The cache split of one report (the three optional counts).
struct Split {
  std::optional<std::int64_t> fresh, cache_read, cache_creation;
};

// Records into the open receipt, if any: input and output always, the split
// when given.
void observe(std::optional<std::int64_t> input, std::optional<std::int64_t> output,
             const std::optional<Split>& split = std::nullopt);
std::optional<Split> _split(std::optional<std::int64_t> total, std::optional<std::int64_t> cached,
                            std::optional<std::int64_t> created);

// Readers of one provider family's usage report in a reply body.
void openai(const nlohmann::ordered_json& body);
void ollama(const nlohmann::ordered_json& body);
void anthropic(const nlohmann::ordered_json& body);

}  // namespace kavio::llm::usage
