// The strict JSON reader: the one reading of "valid JSON" for model answers,
// tool requests and schemas. Beyond RFC 8259 it refuses what the writer could
// not write back or what would read differently elsewhere:
//   - a key repeated in one object, at any depth;
//   - NaN, Infinity, -Infinity, and numbers too large to be finite (1e999);
//   - integers outside 64 bits (below INT64_MIN or above UINT64_MAX);
//   - nesting deeper than max_depth (arrays and objects, default 512);
//   - anything but white space after the value, a byte order mark;
//   - invalid UTF-8 and lone surrogate escapes.
// 3 reads as an integer, 3.0 and 3e0 as floats; members keep their order.
// A failure carries a fixed reason and the byte offset where reading stopped,
// never the input text. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/errors.hpp"

namespace kavio::util {

inline constexpr std::size_t STRICT_JSON_MAX_DEPTH = 512;

struct StrictJsonFailure {
  std::string reason;       // fixed text, e.g. "repeated key"
  std::size_t offset = 0;   // bytes read when the reader stopped
};

class StrictJsonError : public ValueError {
 public:
  explicit StrictJsonError(StrictJsonFailure f);
  const std::string& reason() const noexcept { return failure_.reason; }
  std::size_t offset() const noexcept { return failure_.offset; }

 private:
  StrictJsonFailure failure_;
};

// Throws StrictJsonError.
nlohmann::ordered_json parse_strict_json(std::string_view text, std::size_t max_depth = STRICT_JSON_MAX_DEPTH);

// No exception: the value, or none with `failure` filled when given.
std::optional<nlohmann::ordered_json> try_parse_strict_json(std::string_view text,
                                                            StrictJsonFailure* failure = nullptr,
                                                            std::size_t max_depth = STRICT_JSON_MAX_DEPTH);

}  // namespace kavio::util
