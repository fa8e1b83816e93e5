// The companion envelope: readable routing fields and an AES-256-GCM sealed
// body under the pair's key, the routing fields bound as associated data,
// so an envelope cannot move to another pair, message, revision or
// direction and still open. Layout of `ciphertext`: standard base64 of
// nonce (12 bytes) || ciphertext || tag (16 bytes).
//
// Failures are EnvelopeError (a value error) with content-free texts;
// nothing here logs. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/errors.hpp"

namespace kavio::companion {

inline constexpr std::size_t MAX_BYTES = 512000;
inline constexpr std::size_t KEY_BYTES = 32;
inline constexpr std::size_t NONCE_BYTES = 12;
inline constexpr std::size_t TAG_BYTES = 16;
inline constexpr std::int64_t MAX_REVISION = 2147483647;

inline constexpr const char* UNSUPPORTED_ENVELOPE = "unsupported envelope";
inline constexpr const char* INVALID_KEY = "invalid key";
inline constexpr const char* MESSAGE_TOO_LARGE = "message too large";
inline constexpr const char* NOT_AUTHENTICATED = "message could not be authenticated";

class EnvelopeError : public util::ValueError {
 public:
  using util::ValueError::ValueError;
};

// 32 bytes from the system's CSPRNG.
std::string generate_key();

// "kavio:1:<pair>:<id>:<revision>:<direction>" from the envelope's routing
// fields; EnvelopeError(UNSUPPORTED_ENVELOPE) unless version is 1, both ids
// are 1 to 100 letters, digits, "_" or "-", revision is an integer (not a
// flag) from 1 to 2,147,483,647 and direction is "up" or "down".
std::string aad(const nlohmann::ordered_json& envelope);

// Whether an id follows the character rule.
bool valid_wire_id(const nlohmann::ordered_json& id);

// The plaintext's wire bytes: compact, non-ASCII kept, no NaN.
std::string plaintext_bytes(const nlohmann::ordered_json& plaintext);

// The six fields in wire order.
nlohmann::ordered_json seal(std::string_view key, const nlohmann::ordered_json& plaintext, const std::string& pair_id,
                            const std::string& message_id, std::int64_t revision = 1,
                            const std::string& direction = "down");
// The same with the plaintext already encoded (plaintext_bytes).
nlohmann::ordered_json seal_bytes(std::string_view key, std::string_view plaintext, const std::string& pair_id,
                                  const std::string& message_id, std::int64_t revision, const std::string& direction);

// The plaintext object; every failure is EnvelopeError(NOT_AUTHENTICATED).
nlohmann::ordered_json open_envelope(std::string_view key, const nlohmann::ordered_json& envelope,
                                     const std::string& expected_pair_id, const std::string& expected_direction);

// Standard base64 with padding; the strict decoder refuses anything outside
// the alphabet (line breaks included) and wrong padding.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode_strict(std::string_view text);
// URL-safe alphabet, "=" padding kept.
std::string base64url_encode(std::string_view bytes);

}  // namespace kavio::companion
