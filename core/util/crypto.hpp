// Digests, random identifiers and comparisons on OpenSSL.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavio::util {

std::string sha256_hex(std::string_view data);     // lower-case hex
std::string sha256_raw(std::string_view data);     // 32 bytes
// sha256_hex's 64 characters written into `out`, no text made: for digests
// taken by the thousand.
void sha256_hex_to(std::string_view data, char* out);
std::string sha1_hex(std::string_view data);       // lower-case hex, 40 digits
std::string random_bytes(std::size_t n);           // from the system's CSPRNG
std::string random_hex(std::size_t n_chars);       // n_chars lower-case hex characters
std::string random_token(std::size_t n_chars, std::string_view alphabet =
                         "abcdefghijklmnopqrstuvwxyz0123456789");
std::string hex_encode(std::string_view bytes);
std::string base64_encode(std::string_view bytes);  // standard alphabet, padded
bool constant_time_equal(std::string_view a, std::string_view b);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);  // lower-case hex

}  // namespace kavio::util
