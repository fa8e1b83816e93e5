/*
 * Encoding packs three bytes into a 24-bit number and looks up its four 6-bit digits in an
 * alphabet; decoding runs the digits back through a 256-entry reverse table where -1 marks a
 * foreign character. The standard decoders work a group at a time and take padding only in the
 * last one, while the raw URL decoder has no padding to rely on and shifts digits through a bit
 * accumulator. The unpadded and padded variants are built on the other encoders by trimming or
 * appending '='. There is no mutable shared state, as the tables are built at compile time.
 */
#include "tobrin/util/base64/base64.h"

#include <array>

namespace tobrin::util::base64 {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The -1 fill comes first because 0 is a real digit ('A'), so a zero-initialised entry could not
// mean "not in the alphabet". '=' stays -1 too, which is how the decoders refuse misplaced
// padding.
constexpr std::array<int8_t, 256> reverse(const char* alphabet) {
  std::array<int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (int k = 0; k < 64; ++k) r[static_cast<uint8_t>(alphabet[k])] = static_cast<int8_t>(k);
  return r;
}
constexpr auto REVERSE = reverse(ALPHABET);
constexpr auto URL_REVERSE = reverse(URL_ALPHABET);

}  // namespace

// No terminating NUL is written, and an empty input writes nothing.
void EncodeTo(const uint8_t* data, size_t size, char* out) {
  size_t k = 0;
  for (; k + 3 <= size; k += 3) {
    uint32_t v = uint32_t(data[k]) << 16 | uint32_t(data[k + 1]) << 8 | data[k + 2];
    *out++ = ALPHABET[v >> 18];
    *out++ = ALPHABET[(v >> 12) & 63];
    *out++ = ALPHABET[(v >> 6) & 63];
    *out++ = ALPHABET[v & 63];
  }
  // One byte left gives two digits, two bytes give three. For fb ff, v is 0xFBFF00 and the digits
  // are 62, 63, 60, so the text is "+/8=".
  if (size - k == 1) {
    uint32_t v = uint32_t(data[k]) << 16;
    *out++ = ALPHABET[v >> 18];
    *out++ = ALPHABET[(v >> 12) & 63];
    *out++ = '=';
    *out++ = '=';
  } else if (size - k == 2) {
    uint32_t v = uint32_t(data[k]) << 16 | uint32_t(data[k + 1]) << 8;
    *out++ = ALPHABET[v >> 18];
    *out++ = ALPHABET[(v >> 12) & 63];
    *out++ = ALPHABET[(v >> 6) & 63];
    *out++ = '=';
  }
}

std::string Encode(const uint8_t* data, size_t size) {
  std::string out(EncodedSize(size), '\0');
  EncodeTo(data, size, out.data());
  return out;
}

bool DecodeTo(std::string_view t, std::string& out) {
  // `t` must not view the storage of `out`, which is changed here before `t` is read.
  out.clear();
  if (t.size() % 4 != 0) return false;
  if (t.empty()) return true;
  // Reading the second-last character needs a non-empty text, which the checks above ensure.
  // "QQ==" gives 2, so one byte is expected: 4 / 4 * 3 - 2.
  const int pad = (t.back() == '=') + (t.back() == '=' && t[t.size() - 2] == '=');
  out.resize(t.size() / 4 * 3 - size_t(pad));
  char* o = out.data();
  const size_t whole = t.size() - 4;  // the last group is read apart
  auto at = [&t](size_t i) { return REVERSE[static_cast<uint8_t>(t[i])]; };
  for (size_t k = 0; k < whole; k += 4) {
    const int a = at(k), b = at(k + 1), c = at(k + 2), d = at(k + 3);
    // A single -1 makes the OR of all four negative, so one test covers the group.
    if ((a | b | c | d) < 0) return false;
    const uint32_t n = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
    *o++ = static_cast<char>(n >> 16);
    *o++ = static_cast<char>(n >> 8);
    *o++ = static_cast<char>(n);
  }
  int v[4] = {0, 0, 0, 0};
  for (int j = 0; j < 4 - pad; ++j) {
    v[j] = at(whole + size_t(j));
    if (v[j] < 0) return false;
  }
  const uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
  *o++ = static_cast<char>(n >> 16);
  // Two digits carry 12 bits, of which 4 must be zero: "QQ==" gives 0x410000 and passes, "QR=="
  // gives 0x411000 and is refused.
  if (pad == 2) return (n & 0xFFFF) == 0;
  *o++ = static_cast<char>(n >> 8);
  if (pad == 1) return (n & 0xFF) == 0;
  *o = static_cast<char>(n);
  return true;
}

std::optional<std::vector<uint8_t>> Decode(std::string_view t) {
  if (t.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(t.size() / 4 * 3);
  for (size_t k = 0; k < t.size(); k += 4) {
    bool last = k + 4 == t.size();
    int pad = 0;
    // Elsewhere pad stays 0, so an '=' in an earlier group is looked up as a digit and refused.
    if (last) pad = (t[k + 3] == '=') + (t[k + 3] == '=' && t[k + 2] == '=');
    int v[4] = {0, 0, 0, 0};
    for (int j = 0; j < 4 - pad; ++j) {
      v[j] = REVERSE[static_cast<uint8_t>(t[k + j])];
      if (v[j] < 0) return std::nullopt;
    }
    uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad == 2) {
      if (n & 0xFFFF) return std::nullopt;
      continue;
    }
    out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad == 1) {
      if (n & 0xFF) return std::nullopt;
      continue;
    }
    out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

std::string EncodeRawURL(const uint8_t* data, size_t size) {
  std::string out;
  out.reserve((size * 4 + 2) / 3);
  size_t k = 0;
  for (; k + 3 <= size; k += 3) {
    uint32_t v = uint32_t(data[k]) << 16 | uint32_t(data[k + 1]) << 8 | data[k + 2];
    out += URL_ALPHABET[v >> 18];
    out += URL_ALPHABET[(v >> 12) & 63];
    out += URL_ALPHABET[(v >> 6) & 63];
    out += URL_ALPHABET[v & 63];
  }
  if (size - k == 1) {
    uint32_t v = uint32_t(data[k]) << 16;
    out += URL_ALPHABET[v >> 18];
    out += URL_ALPHABET[(v >> 12) & 63];
  } else if (size - k == 2) {
    uint32_t v = uint32_t(data[k]) << 16 | uint32_t(data[k + 1]) << 8;
    out += URL_ALPHABET[v >> 18];
    out += URL_ALPHABET[(v >> 12) & 63];
    out += URL_ALPHABET[(v >> 6) & 63];
  }
  return out;
}

std::string EncodeURL(const uint8_t* data, size_t size) {
  std::string out = EncodeRawURL(data, size);
  // The outer modulo turns 4 into 0 when the length is already a multiple of four.
  out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

std::optional<std::vector<uint8_t>> DecodeRawURL(std::string_view t) {
  // A lone trailing digit holds 6 bits, too few for a byte.
  if (t.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(t.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : t) {
    int v = URL_REVERSE[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    // At most 12 bits are pending at once, so the mask drops only bits already written out.
    acc = (acc << 6 | uint32_t(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // The bits left over (2 or 4) must be zero, so each text has one decoding.
  if (bits && (acc & ((1u << bits) - 1))) return std::nullopt;
  return out;
}

std::string EncodeRawStd(const uint8_t* data, size_t size) {
  std::string out = Encode(data, size);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

}  // namespace tobrin::util::base64
