/*
 * Seals JSON messages into envelopes with AES-256-GCM and opens them again. The header fields stay
 * readable, but aad joins them into one text that is authenticated with the message, so a changed
 * header makes opening fail just as changed content does. The ciphertext field is the base64 of
 * nonce, encrypted bytes and tag in that order, and both directions rely on this layout. seal
 * serialises and passes on to seal_bytes; open_envelope rebuilds the same header text, verifies,
 * and then parses.
 */
#include "companion/envelope.hpp"

#include <memory>

#include <openssl/evp.h>

#include "util/crypto.hpp"
#include "util/json_text.hpp"

namespace kavio::companion {

using nlohmann::ordered_json;

namespace {


// Maps a character to its six-bit value, so 'a' gives 26 and '0' gives 52. The padding sign is not
// in the alphabet and gives -1; the decoder deals with it beforehand.
int envelope_b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Lets the unique pointer free the OpenSSL context on each way out, including a throw. The free
// function accepts null.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // OpenSSL's block encoder: the standard alphabet with padding, no line breaks.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  // The encoder also writes a closing zero byte, hence the one extra byte in the buffer. Five
  // bytes give eight characters in a buffer of nine, and the returned length of 8 trims the zero
  // away.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Accepts just one spelling for given bytes: full groups of four, the standard alphabet, correct
// padding, no white space. Empty text decodes to an empty string; a refusal is nullopt.
std::optional<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding is accepted just at the very end of the last group. In "QQ=A" the text does not
      // end in '=', so pad is 0 and the sign is looked up as an ordinary character and refused.
      if (last && c == '=' && k >= 4 - static_cast<int>(pad)) {
        v[k] = 0;
        continue;
      }
      v[k] = envelope_b64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four six-bit values make 24 bits. "QUI=" gives 16, 20, 8 and 0, which is 0x414200; with one
    // padding sign the last byte is dropped and "AB" remains.
    const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xff);
    if (!(last && pad == 2)) out += static_cast<char>((n >> 8) & 0xff);
    if (!(last && pad >= 1)) out += static_cast<char>(n & 0xff);
    // Padding bits must be zero, so every text has one decoding.
    if (last && pad == 2 && (v[1] & 15)) return std::nullopt;
    // "QUJ=" would also yield "AB", but its third value is 9 and 9 & 3 is 1, so it is refused.
    if (last && pad == 1 && (v[2] & 3)) return std::nullopt;
  }
  return out;
}

// Replaces the two characters that have a meaning in URLs; the '=' padding is kept.
std::string base64url_encode(std::string_view bytes) {
  std::string s = base64_encode(bytes);
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

// The key is raw bytes and not text, so encode it before it goes into JSON or a URL.
std::string generate_key() { return util::random_bytes(KEY_BYTES); }

// Ids have 1 to 100 ASCII letters, digits, underscores or hyphens. This excludes the colon, which
// aad uses as a separator, so two different headers cannot join into the same text.
bool valid_wire_id(const ordered_json& id) {
  if (!id.is_string()) return false;
  const std::string& s = id.get_ref<const std::string&>();
  if (s.empty() || s.size() > 100) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Checks the header and returns the text bound to the message, for example "kavio:1:p1:m1:3:up".
// Sender and receiver must build identical bytes, so a change in order or format makes existing
// envelopes impossible to open.
std::string aad(const ordered_json& env) {
  if (!env.is_object()) throw EnvelopeError(UNSUPPORTED_ENVELOPE);
  auto version = env.find("version"), pair = env.find("pair_id"), id = env.find("id"), rev = env.find("revision"),
       dir = env.find("direction");
  if (version == env.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1)
    throw EnvelopeError(UNSUPPORTED_ENVELOPE);
  if (pair == env.end() || !valid_wire_id(*pair) || id == env.end() || !valid_wire_id(*id))
    throw EnvelopeError(UNSUPPORTED_ENVELOPE);
  if (rev == env.end() || !rev->is_number_integer()) throw EnvelopeError(UNSUPPORTED_ENVELOPE);
  // Parsed positive numbers are stored as unsigned, while seal_bytes puts in a signed value, so
  // both forms occur. The unsigned one is compared as such because a value above the signed range
  // would turn negative when converted.
  if (rev->is_number_unsigned()) {
    const std::uint64_t v = rev->get<std::uint64_t>();
    if (v < 1 || v > static_cast<std::uint64_t>(MAX_REVISION)) throw EnvelopeError(UNSUPPORTED_ENVELOPE);
  } else if (rev->get<std::int64_t>() < 1 || rev->get<std::int64_t>() > MAX_REVISION) {
    throw EnvelopeError(UNSUPPORTED_ENVELOPE);
  }
  if (dir == env.end() || !dir->is_string() || (*dir != "up" && *dir != "down")) throw EnvelopeError(UNSUPPORTED_ENVELOPE);
  return "kavio:1:" + pair->get<std::string>() + ":" + id->get<std::string>() + ":" +
         std::to_string(rev->get<std::int64_t>()) + ":" + dir->get<std::string>();
}

// Turns a serialisation failure into the envelope's own error type, so callers of seal have one
// type to handle.
std::string plaintext_bytes(const ordered_json& plaintext) {
  try {
    return util::json_text(plaintext, util::JsonForm::Compact, util::NonAscii::Keep);
  } catch (const util::ValueError&) {
    throw EnvelopeError(UNSUPPORTED_ENVELOPE);
  }
}

ordered_json seal(std::string_view key, const ordered_json& plaintext, const std::string& pair_id,
                  const std::string& message_id, std::int64_t revision, const std::string& direction) {
  if (key.size() != KEY_BYTES) throw EnvelopeError(INVALID_KEY);
  return seal_bytes(key, plaintext_bytes(plaintext), pair_id, message_id, revision, direction);
}

ordered_json seal_bytes(std::string_view key, std::string_view plaintext, const std::string& pair_id,
                        const std::string& message_id, std::int64_t revision, const std::string& direction) {
  if (key.size() != KEY_BYTES) throw EnvelopeError(INVALID_KEY);
  ordered_json env = ordered_json::object();
  env["version"] = 1;
  env["pair_id"] = pair_id;
  env["id"] = message_id;
  env["revision"] = revision;
  env["direction"] = direction;
  if (plaintext.size() > MAX_BYTES) throw EnvelopeError(MESSAGE_TOO_LARGE);
  // Building the header text also validates it, so a bad id, revision or direction throws before
  // anything is encrypted.
  const std::string ad = aad(env);
  // GCM needs a fresh nonce for each message under a key; repeating one would expose relations
  // between plaintexts and allow forged tags.
  const std::string nonce = util::random_bytes(NONCE_BYTES);
  std::string blob(NONCE_BYTES + plaintext.size() + TAG_BYTES, '\0');
  blob.replace(0, NONCE_BYTES, nonce);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  // The order is fixed: choose the cipher, set the nonce length, then give key and nonce. The
  // header text goes in with a null output pointer, which marks it as authenticated but not
  // encrypted, and must precede the plaintext.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                              static_cast<int>(ad.size())) == 1;
  if (ok && !plaintext.empty())
    ok = EVP_EncryptUpdate(ctx.get(), out + NONCE_BYTES, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                           static_cast<int>(plaintext.size())) == 1;
  // The tag exists just after the final call. GCM adds no padding, so the ciphertext is as long as
  // the plaintext and the tag follows directly behind it.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out + NONCE_BYTES + plaintext.size(), &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_BYTES, out + NONCE_BYTES + plaintext.size()) == 1;
  if (!ok) throw EnvelopeError(INVALID_KEY);
  env["ciphertext"] = base64_encode(blob);
  return env;
}

// Failures here carry the same error, whether header, pair, encoding, key or tag was wrong, so the
// caller learns just that the envelope was not accepted.
ordered_json open_envelope(std::string_view key, const ordered_json& env, const std::string& expected_pair_id,
                           const std::string& expected_direction) {
  std::string ad;
  try {
    ad = aad(env);
  } catch (const EnvelopeError&) {
    throw EnvelopeError(NOT_AUTHENTICATED);
  }
  // Comes after aad, which has proved that both fields exist. The direction check keeps a message
  // from being accepted when it is sent back the way it came.
  if (env["pair_id"] != expected_pair_id || env["direction"] != expected_direction) throw EnvelopeError(NOT_AUTHENTICATED);
  auto ct = env.find("ciphertext");
  if (ct == env.end() || !ct->is_string()) throw EnvelopeError(NOT_AUTHENTICATED);
  const auto blob = base64_decode_strict(ct->get_ref<const std::string&>());
  // The lower bound allows an empty message and keeps the subtraction below from wrapping round;
  // the upper bound applies the sender's size limit before anything is decrypted.
  if (!blob || key.size() != KEY_BYTES || blob->size() < NONCE_BYTES + TAG_BYTES ||
      blob->size() > MAX_BYTES + NONCE_BYTES + TAG_BYTES)
    throw EnvelopeError(NOT_AUTHENTICATED);
  const std::size_t n = blob->size() - NONCE_BYTES - TAG_BYTES;
  const auto* in = reinterpret_cast<const unsigned char*>(blob->data());
  std::string plain(n, '\0');
  std::string tag = blob->substr(NONCE_BYTES + n);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), in) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                              static_cast<int>(ad.size())) == 1;
  if (ok && n)
    ok = EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, in + NONCE_BYTES,
                           static_cast<int>(n)) == 1;
  // The expected tag must be set before the final call, which does the comparison. Until that
  // succeeds the decrypted bytes are unverified and must not be used.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &len) == 1;
  if (!ok) throw EnvelopeError(NOT_AUTHENTICATED);
  // Parsing waits until the tag has been verified. Content that is authentic but not a JSON
  // object, such as an array, is still refused.
  ordered_json parsed = ordered_json::parse(plain, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) throw EnvelopeError(NOT_AUTHENTICATED);
  return parsed;
}

}  // namespace kavio::companion
