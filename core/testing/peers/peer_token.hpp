// The access tokens the HTTP fakes share: opaque to clients, but each fake
// given the same key file can read them. A token is "kvt." followed by the
// base64url claims and a base64url HMAC-SHA256 over everything before it.
// Claims: account, client, scopes (list), resource, exp (Unix seconds) and
// whatever else the minter adds. Tests mint their own with the same key.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kavio::testing::peers {

std::string base64url(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);
std::string sha256_bytes(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string random_bytes(std::size_t n);

// The key bytes of a token-key file; empty when it cannot be read.
std::string read_token_key(const std::filesystem::path& file);
// Writes a fresh random key (0600) and returns it.
std::string write_token_key(const std::filesystem::path& file);

std::string sign_token(std::string_view key, const nlohmann::ordered_json& claims);
// The claims of a token whose signature holds; expiry is the reader's check.
std::optional<nlohmann::ordered_json> open_token(std::string_view key, std::string_view token);

}  // namespace kavio::testing::peers
