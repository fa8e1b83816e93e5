// The text a model reads. Callers hand the gateway texts that often hold
// serialised JSON (a reasoning packet, a judgement batch, a quoted owner
// line), and a model reads a JSON string decoded: "hi\nAnna Berg" is a line
// break and a name, not the word "nAnna". So every well-formed JSON string
// literal inside a text (escapes valid, `\uXXXX` surrogates paired, no raw
// control character) is scrubbed and leak-checked in its decoded form, down
// to a few levels of JSON held inside JSON, and written back as a literal
// again; what stands outside the literals is scrubbed as it is. No scrub can
// therefore break a literal's escaping, and the leak check reads the text
// both ways a model may: as written, and with its literals decoded (a name
// split across two literals is still one name to either reading).
//
// check_model_text refuses what cannot be read safely at all (too large,
// nested too deep, invalid UTF-8, a lone surrogate escape) before anything
// is scrubbed, sent or logged. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/errors.hpp"

namespace kavio::privacy {

class Scrubber;
class LeakChecker;

// Bytes of one model-bound text (each of the system and the user text).
inline constexpr std::size_t MODEL_TEXT_MAX_BYTES = 4u * 1024u * 1024u;
// Open brackets and braces outside string literals, at any one place.
inline constexpr std::size_t MODEL_TEXT_MAX_NESTING = 256;

// The reasons a text is refused before it leaves.
inline constexpr const char* PAYLOAD_TOO_LARGE = "payload_too_large";
inline constexpr const char* PAYLOAD_TOO_DEEP = "nesting_too_deep";
inline constexpr const char* PAYLOAD_INVALID_UTF8 = "invalid_utf8";
inline constexpr const char* PAYLOAD_LONE_SURROGATE = "lone_surrogate";
inline constexpr const char* PAYLOAD_UNPARSABLE = "unparsable_json";

inline constexpr const char* PAYLOAD_INVALID_MESSAGE =
    "The model request was refused before it left: its text could not be read safely.";

// A model request refused before anything was sent or logged. what() names
// the reason only; no text of the request is in it.
class PayloadInvalid : public util::DomainError {
 public:
  explicit PayloadInvalid(std::string reason)
      : util::DomainError("gateway_payload_invalid", PAYLOAD_INVALID_MESSAGE, false,
                          "gateway_payload_invalid: " + reason),
        reason_(std::move(reason)) {}
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

// Raises PayloadInvalid when the text is over MODEL_TEXT_MAX_BYTES, is not
// valid UTF-8, nests deeper than MODEL_TEXT_MAX_NESTING outside its string
// literals, or holds a quoted string with a lone surrogate escape.
void check_model_text(std::string_view text);

// The scrubbed text: literals decoded, scrubbed and re-encoded (non-ASCII
// escaped again where the literal escaped it), the rest scrubbed as it is.
std::string scrub_model_text(const Scrubber& scrub, std::string_view text);

// The leak check on the text as written and, when any literal in it holds
// an escape, on the text with its literals decoded.
void leak_check_model_text(const LeakChecker& leak_check, std::string_view text);

// The text with every string literal decoded in place, quotes kept.
std::string decoded_reading(std::string_view text);

// Test and benchmark hook: the literal pass off, so the texts are scrubbed
// and checked as bytes only. Set it before any call.
void set_byte_form_for_testing(bool on);

}  // namespace kavio::privacy
