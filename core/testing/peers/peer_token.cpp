/*
 * Builds and reads signed tokens on top of small base64url, digest, HMAC and random helpers.
 * sign_token encodes the claims, puts the prefix before them and appends a signature over that
 * text; open_token recomputes the signature over the same characters and parses the claims only
 * once it matches. The key is the text of the key file as it stands, never decoded back to bytes.
 * Nothing here keeps state between calls.
 */
#include "testing/peers/peer_token.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace kavio::testing::peers {

namespace {
constexpr std::string_view PREFIX = "kvt.";
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}  // namespace

std::string base64url(std::string_view bytes) {
  std::string out;
  // An upper bound that counts padding: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters, while the
  // unpadded text takes 6.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += ALPHABET[v >> 18];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  // One leftover byte gives two characters and two give three, without '=' after them: "f" (0x66)
  // makes v = 0x660000, indexes 25 and 32, so "Zg".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += ALPHABET[v >> 18];
    out += ALPHABET[(v >> 12) & 63];
    if (i + 1 < bytes.size()) out += ALPHABET[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    // Padding '=' and line ends match no branch, so they refuse the whole text.
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    // acc is never cleared: old bits shift out at the top and the 0xff mask below picks the eight
    // that count. At most 6 bits wait between characters.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  if (bits >= 6) return std::nullopt;   // a lone trailing character
  return out;
}

std::string sha256_bytes(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("no random bytes");
  return out;
}

std::string read_token_key(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // An unreadable file and an empty one both give the empty string, which open_token refuses as a
  // key.
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string write_token_key(const std::filesystem::path& file) {
  // 32 bytes become 43 characters, all of them plain text in the file.
  const std::string key = base64url(random_bytes(32));
  // The mode passed to open counts only when the file is created, so fchmod sets it on an existing
  // file too, before the key is written.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + file.string());
  ::fchmod(fd, 0600);
  // A short write counts as a failure; the descriptor is closed before the throw.
  const bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + file.string());
  return key;
}

std::string sign_token(std::string_view key, const nlohmann::ordered_json& claims) {
  std::string head = std::string(PREFIX) + base64url(claims.dump());
  return head + "." + base64url(hmac_sha256(key, head));
}

std::optional<nlohmann::ordered_json> open_token(std::string_view key, std::string_view token) {
  if (key.empty() || token.substr(0, PREFIX.size()) != PREFIX) return std::nullopt;
  // The prefix ends in a dot, so one is always found. "kvt.abc" gives index 3, below the prefix
  // length 4, and is refused for having no signature part.
  const auto dot = token.rfind('.');
  if (dot < PREFIX.size()) return std::nullopt;
  const std::string want = base64url(hmac_sha256(key, token.substr(0, dot)));
  const std::string_view got = token.substr(dot + 1);
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must be compared
  // first.
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) return std::nullopt;
  auto payload = base64url_decode(token.substr(PREFIX.size(), dot - PREFIX.size()));
  if (!payload) return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value, which is_object refuses along with
  // lists and plain values.
  auto claims = nlohmann::ordered_json::parse(*payload, nullptr, false);
  if (!claims.is_object()) return std::nullopt;
  return claims;
}

}  // namespace kavio::testing::peers
