/*
 * Parses minisign key and signature files and checks Ed25519 signatures with libsodium. A caller
 * turns the key text and the signature text into the two structs, then passes both with the data
 * to minisign_verify. The parsers look only at layout, sizes and algorithm tags, so a parsed
 * signature proves nothing until that call returns without throwing. Lines are handled as views
 * into the caller's text, and binary fields are copied out after base64 decoding.
 */
#include "updates/minisign.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace kavio::desktop {
namespace {

constexpr std::size_t MAX_SIGNATURE_FILE = 16384;  // comments are short; anything bigger is not ours
constexpr std::string_view UNTRUSTED = "untrusted comment: ";
constexpr std::string_view TRUSTED = "trusted comment: ";

// sodium_init may be called again and again: it returns 0 the first time, 1 when already started
// and a negative value on failure. Each function that calls libsodium directly can therefore begin
// with this, and callers need no setup step.
void need_sodium() {
  if (sodium_init() < 0) throw MinisignError("signature library could not start");
}

// Lines split on "\n" with a trailing "\r" dropped; a final empty line is not kept.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, which must outlive them. Inner empty lines are kept, so line
  // numbers stay true: "a\n\n" gives "a" and "".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// A view into the signature file's text; the desktop program does not link the core's util kit.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// substr stops at the end of s, so a line shorter than the prefix compares unequal and does not
// throw.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::string base64_decode(std::string_view text) {
  need_sodium();
  // Three bytes for each full group of four characters, plus three spare for an incomplete group:
  // 152 characters get 117 bytes, of which at most 114 are used.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium may stop at a foreign character and still report success.
  // Comparing end with the end of the text is what refuses "AAAA!". No characters are ignored, so
  // line breaks are refused too.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    throw MinisignError("malformed base64");
  out.resize(len);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  need_sodium();
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

MinisignPublicKey parse_minisign_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  std::size_t i = 0;
  if (!lines.empty() && starts_with(lines[0], UNTRUSTED)) i = 1;
  // i is the index of the key line. A file with just the comment has one line and i = 1, so it
  // counts as missing.
  if (lines.size() <= i) throw MinisignError("public key is missing");
  std::string raw = base64_decode(trim(lines[i]));
  // 42 bytes are the 2-byte algorithm tag, the 8-byte key identifier and the 32-byte key, which
  // gives the copy offsets 2 and 10 below.
  if (raw.size() != 42) throw MinisignError("public key has the wrong size");
  if (raw.compare(0, 2, "Ed") != 0) throw MinisignError("public key algorithm is not supported");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, 8);
  std::memcpy(key.key.data(), raw.data() + 10, 32);
  return key;
}

// There are two layers of base64: the outer one opens to the file text, whose key line is base64
// again. Only spaces and tabs are trimmed, so a line break at the end of the setting makes it
// malformed.
MinisignPublicKey parse_minisign_public_key_setting(std::string_view base64_file) {
  return parse_minisign_public_key(base64_decode(trim(base64_file)));
}

MinisignSignature parse_minisign_signature(std::string_view file_text) {
  if (file_text.size() > MAX_SIGNATURE_FILE) throw MinisignError("signature file is too large");
  auto lines = lines_of(file_text);
  if (lines.size() < 4) throw MinisignError("signature file is incomplete");
  if (!starts_with(lines[0], UNTRUSTED)) throw MinisignError("signature file lacks its untrusted comment");
  if (!starts_with(lines[2], TRUSTED)) throw MinisignError("signature file lacks its trusted comment");
  // Blank lines after the fourth are tolerated, anything else is not.
  for (std::size_t i = 4; i < lines.size(); ++i)
    if (!trim(lines[i]).empty()) throw MinisignError("signature file has extra lines");

  MinisignSignature sig;
  std::string raw = base64_decode(trim(lines[1]));
  // 74 bytes are the 2-byte tag, the 8-byte key identifier and the 64-byte signature.
  if (raw.size() != 74) throw MinisignError("signature has the wrong size");
  if (raw.compare(0, 2, "ED") == 0) sig.prehashed = true;
  else if (raw.compare(0, 2, "Ed") == 0) sig.prehashed = false;
  else throw MinisignError("signature algorithm is not supported");
  std::memcpy(sig.key_id.data(), raw.data() + 2, 8);
  std::memcpy(sig.signature.data(), raw.data() + 10, 64);

  // Kept untrimmed, because the global signature covers these exact bytes; dropping a trailing
  // space would make verification fail.
  sig.trusted_comment = std::string(lines[2].substr(TRUSTED.size()));
  std::string global = base64_decode(trim(lines[3]));
  if (global.size() != 64) throw MinisignError("global signature has the wrong size");
  std::memcpy(sig.global_signature.data(), global.data(), 64);
  return sig;
}

void minisign_verify(const MinisignPublicKey& key, const MinisignSignature& sig, std::string_view data) {
  need_sodium();
  // The identifier only tells keys apart and allows a clearer message. A signature that claims the
  // right one must still verify below.
  if (key.key_id != sig.key_id) throw MinisignError("signature was made with a different key");

  int bad;
  if (sig.prehashed) {
    // The maximum size is 64 bytes, which makes this BLAKE2b-512; the null key selects plain
    // hashing. Another length would give a different digest and no prehashed signature would
    // verify.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    bad = crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data());
  } else {
    bad = crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                      data.size(), key.key.data());
  }
  if (bad != 0) throw MinisignError("signature verification failed");

  // The trusted comment is bound to this signature by the global signature.
  std::string global_msg(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global_msg += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global_msg.data()),
                                  global_msg.size(), key.key.data()) != 0)
    throw MinisignError("trusted comment signature verification failed");
}

std::string minisign_key_id_hex(const std::array<std::uint8_t, 8>& key_id) {
  std::uint64_t v = 0;
  // Goes from the last byte to the first, so byte 0 ends up lowest: 01 02 03 04 05 06 07 AB
  // becomes AB07060504030201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | key_id[i];
  // The tool writes the number without leading zeros.
  char buf[17];
  // Sixteen digits and the NUL fill the buffer exactly when the top digit is not zero.
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace kavio::desktop
