// Standard Base64 (RFC 4648, "+/" alphabet, padded), decoded strictly: the
// length is a multiple of four, padding only at the end, no whitespace, and
// the unused bits of the last group are zero, so every text has one decoding
// and every decoding one text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tobrin::util::base64 {

std::string Encode(const uint8_t* data, size_t size);
// The same text written to `out`, which holds EncodedSize(size) chars.
constexpr size_t EncodedSize(size_t size) { return (size + 2) / 3 * 4; }
void EncodeTo(const uint8_t* data, size_t size, char* out);
inline std::string Encode(const std::vector<uint8_t>& b) { return Encode(b.data(), b.size()); }
// nullopt when the text is not canonical Base64.
std::optional<std::vector<uint8_t>> Decode(std::string_view text);
// Decode() into `out` (replacing its content, reusing its storage); false,
// with `out` unspecified, where Decode() gives nullopt.
bool DecodeTo(std::string_view text, std::string& out);

// The URL-safe alphabet ("-_") without padding, decoded as strictly: no "=",
// no other alphabet, no whitespace, no length of 4k+1, unused bits zero.
std::string EncodeRawURL(const uint8_t* data, size_t size);
inline std::string EncodeRawURL(const std::vector<uint8_t>& b) { return EncodeRawURL(b.data(), b.size()); }
std::optional<std::vector<uint8_t>> DecodeRawURL(std::string_view text);

// The URL-safe alphabet with padding (encoding only).
std::string EncodeURL(const uint8_t* data, size_t size);
inline std::string EncodeURL(const std::vector<uint8_t>& b) { return EncodeURL(b.data(), b.size()); }

// The standard alphabet without padding (encoding only).
std::string EncodeRawStd(const uint8_t* data, size_t size);
inline std::string EncodeRawStd(const std::vector<uint8_t>& b) { return EncodeRawStd(b.data(), b.size()); }

}  // namespace tobrin::util::base64
