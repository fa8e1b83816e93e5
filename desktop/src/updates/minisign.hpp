// Minisign signatures on libsodium's Ed25519: the public-key file, the
// signature file (untrusted comment, signature line, trusted comment, global
// signature) and verification of both the prehashed "ED" form (Ed25519 over
// the BLAKE2b-512 of the data) and the legacy "Ed" form (over the data
// itself). A signature counts only when the key identifiers match, the data
// signature verifies and the global signature over signature and trusted
// comment verifies too. Pure functions, safe from any thread; they throw
// MinisignError with a fixed, data-free text.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kavio::desktop {

class MinisignError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard base64 with padding; throws MinisignError on anything else.
std::string base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

// The public-key file's text: "untrusted comment: ..." then the key line.
// A bare key line (no comment) is accepted too.
MinisignPublicKey parse_minisign_public_key(std::string_view file_text);
// The setting form: the whole public-key file as base64.
MinisignPublicKey parse_minisign_public_key_setting(std::string_view base64_file);

MinisignSignature parse_minisign_signature(std::string_view file_text);

// Throws MinisignError unless the signature verifies over data.
void minisign_verify(const MinisignPublicKey& key, const MinisignSignature& sig, std::string_view data);

// The key identifier as minisign prints it: 16 upper-case hex digits of the
// little-endian number.
std::string minisign_key_id_hex(const std::array<std::uint8_t, 8>& key_id);

}  // namespace kavio::desktop
