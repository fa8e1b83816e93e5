#include "util/json_text.hpp"

#include <functional>
#include "util/fingerprint_text.hpp"
#include "util/json_indented.hpp"
#include "util/json_values.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/errors.hpp"

namespace kavio::util {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Decodes one code point at s[i], advancing i; false on malformed input.
bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  }
  std::size_t len;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return false;
  }
  if (i + len > s.size()) return false;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += len;
  return true;
}

// Counts the bytes a text would have, for sizes without building it.
struct SizeCounter {
  std::size_t n = 0;
  SizeCounter& operator+=(char) { ++n; return *this; }
  SizeCounter& operator+=(std::string_view s) { n += s.size(); return *this; }
  void append(const char*, std::size_t len) { n += len; }
};

template <class Out>
void put_u16(Out& out, unsigned unit) {
  const char text[] = {'\\', 'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF], HEX[(unit >> 4) & 0xF], HEX[unit & 0xF]};
  out.append(text, sizeof text);
}

template <class Out>
void put_escaped(Out& out, char32_t cp) {
  switch (cp) {
    case '"': out += std::string_view("\\\""); return;
    case '\\': out += std::string_view("\\\\"); return;
    case '\n': out += std::string_view("\\n"); return;
    case '\r': out += std::string_view("\\r"); return;
    case '\t': out += std::string_view("\\t"); return;
    case '\b': out += std::string_view("\\b"); return;
    case '\f': out += std::string_view("\\f"); return;
    default:
      if (cp < 0x10000) {
        put_u16(out, cp);  // controls, DEL and the rest of the BMP
      } else {
        const char32_t v = cp - 0x10000;
        put_u16(out, 0xD800 + (v >> 10));
        put_u16(out, 0xDC00 + (v & 0x3FF));
      }
  }
}

// The bytes of eight (read little-endian) that need a look of their own, as
// their high bits: from 0x7F up, below ' ', '"' and '\\'. Only bytes above
// a flagged one can be flagged wrongly, so the lowest flag is always right.
static_assert(std::endian::native == std::endian::little, "the first flagged byte is the lowest one");
std::uint64_t looked_at(std::uint64_t w) {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL, HIGH = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t x) { return (x - ONES) & ~x & HIGH; };
  return (w & HIGH) | ((w - ONES * 0x20) & ~w & HIGH) | has_zero(w ^ (ONES * '"')) | has_zero(w ^ (ONES * '\\')) |
         has_zero(w ^ (ONES * 0x7F));
}

// The first byte from `i` on that looked_at() would flag, or s.size():
// sixteen bytes at a time where SSE2 is there, eight otherwise.
std::size_t next_looked_at(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
#if defined(__SSE2__)
  const __m128i below_space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7F), quote = _mm_set1_epi8('"'),
                backslash = _mm_set1_epi8('\\');
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Signed, bytes from 0x80 up are below ' ' too.
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, below_space), _mm_cmpeq_epi8(v, del)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (const int mask = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i + 8 <= n) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    if (const std::uint64_t flags = looked_at(word)) return i + static_cast<std::size_t>(std::countr_zero(flags)) / 8;
    i += 8;
  }
  // The last few bytes (all of a short text) one by one here: handing each
  // back to the caller would cost a call per byte.
  for (; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') return i;
  }
  return n;
}

// Runs of characters that go out as they are are copied whole; only the
// characters to escape (and, in Keep, the validation of multi-byte ones)
// are looked at one by one.
template <class Out>
void write_string(Out& out, std::string_view s, bool keep) {
  out += '"';
  const std::size_t n = s.size();
  std::size_t i = 0, run = 0;  // s[run, i) goes out unchanged
  while (i < n) {
    i = next_looked_at(s, i);
    if (i >= n) break;
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b >= 0x20 && b < 0x7F && b != '"' && b != '\\') || (keep && b == 0x7F)) {
      ++i;
      continue;
    }
    const std::size_t at = i;
    if (b == '"' || b == '\\') {
      // The character itself goes out with the next run, after its backslash.
      out.append(s.data() + run, at - run);
      out += '\\';
      run = at;
      ++i;
      continue;
    }
    if (b < 0x80) {  // a control or DEL: one byte, no decoding
      out.append(s.data() + run, at - run);
      put_escaped(out, b);
      run = ++i;
      continue;
    }
    char32_t cp;
    if (!next_code_point(s, i, cp)) throw ValueError("invalid UTF-8 in a JSON string");
    if (keep && cp >= 0x80) continue;
    out.append(s.data() + run, at - run);
    put_escaped(out, cp);  // '/' goes out as it is; everything outside ' '..'~' is escaped, DEL included
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

template <class Out, class Int>
void write_integer(Out& out, Int n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

template <class Out, class Json>
void write_value(Out& out, const Json& v, JsonForm form, bool keep) {
  const bool compact = form != JsonForm::Readable;
  const std::string_view item_sep = compact ? std::string_view(",") : std::string_view(", ");
  const std::string_view key_sep = compact ? std::string_view(":") : std::string_view(": ");
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; return;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    case nlohmann::json::value_t::number_integer: write_integer(out, v.template get<std::int64_t>()); return;
    case nlohmann::json::value_t::number_unsigned: write_integer(out, v.template get<std::uint64_t>()); return;
    case nlohmann::json::value_t::number_float: out += float_repr(v.template get<double>()); return;
    case nlohmann::json::value_t::string: write_string(out, v.template get_ref<const std::string&>(), keep); return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += item_sep;
        first = false;
        write_value(out, item, form, keep);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      using Item = std::pair<const std::string*, const Json*>;
      // A small object's members are ordered on the stack.
      constexpr std::size_t SMALL = 16;
      std::array<Item, SMALL> small;
      std::vector<Item> large;
      Item* items = small.data();
      if (v.size() > SMALL) {
        large.resize(v.size());
        items = large.data();
      }
      std::size_t count = 0;
      for (auto it = v.begin(); it != v.end(); ++it) items[count++] = {&it.key(), &it.value()};
      // Byte order of UTF-8 is code point order.
      if (form == JsonForm::Canonical)
        std::sort(items, items + count, [](const Item& a, const Item& b) { return *a.first < *b.first; });
      out += '{';
      bool first = true;
      for (const auto& [key, value] : std::span<const Item>(items, count)) {
        if (!first) out += item_sep;
        first = false;
        write_string(out, *key, keep);
        out += key_sep;
        write_value(out, *value, form, keep);
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::binary: throw ValueError("binary values have no JSON text");
    case nlohmann::json::value_t::discarded: throw ValueError("discarded value has no JSON text");
  }
}

template <class Json>
void write_indented(std::string& out, const Json& v, int indent, int depth) {
  const bool array = v.is_array();
  if ((!array && !v.is_object()) || v.empty()) {
    write_value(out, v, JsonForm::Readable, false);
    return;
  }
  const std::string inner = "\n" + std::string(static_cast<std::size_t>(indent * (depth + 1)), ' ');
  out += array ? '[' : '{';
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += ',';
    first = false;
    out += inner;
    if (!array) {
      write_string(out, it.key(), false);
      out += ": ";
    }
    write_indented(out, it.value(), indent, depth + 1);
  }
  out += '\n';
  out.append(static_cast<std::size_t>(indent * depth), ' ');
  out += array ? ']' : '}';
}

template <class Json>
std::string text_of(const Json& value, JsonForm form, NonAscii non_ascii) {
  std::string out;
  write_value(out, value, form, non_ascii == NonAscii::Keep);
  return out;
}

template <class Json>
std::size_t size_of(const Json& value, JsonForm form, NonAscii non_ascii) {
  SizeCounter out;
  write_value(out, value, form, non_ascii == NonAscii::Keep);
  return out.n;
}

}  // namespace

std::string float_repr(double d) {
  if (!std::isfinite(d)) throw ValueError("Out of range float values are not JSON compliant");
  // Whole numbers (epoch minutes, weights of 3.0) are most of the floats
  // written: below 10^15 their shortest text is their own digits and ".0".
  if (d == std::trunc(d) && std::fabs(d) < 1e15) {
    if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
    char whole[24];
    const auto end = std::to_chars(whole, whole + sizeof whole, static_cast<long long>(d)).ptr;
    std::string out(whole, end);
    out += ".0";
    return out;
  }
  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]XX".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mant = sci.substr(0, e_pos);
  int exp10 = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const bool negative = !mant.empty() && mant[0] == '-';
  if (negative) mant.remove_prefix(1);
  if (exp10 < -4 || exp10 >= 16) {
    // Same shape as the scientific text: at least two exponent digits, signed.
    return std::string(sci);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out = negative ? "-" : "";
  if (exp10 < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
  } else {
    const auto int_len = static_cast<std::size_t>(exp10) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  char32_t cp;
  while (i < n) {
    // Most text is ASCII: eight bytes at a time until one has its high bit.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (!next_code_point(s, i, cp)) return false;
  }
  return true;
}

std::string json_text(const nlohmann::ordered_json& value, JsonForm form, NonAscii non_ascii) {
  return text_of(value, form, non_ascii);
}
std::string json_text(const nlohmann::json& value, JsonForm form, NonAscii non_ascii) {
  return text_of(value, form, non_ascii);
}

void append_json_text(std::string& out, const nlohmann::ordered_json& value, JsonForm form, NonAscii non_ascii) {
  write_value(out, value, form, non_ascii == NonAscii::Keep);
}

void append_json_string(std::string& out, std::string_view text, NonAscii non_ascii) {
  write_string(out, text, non_ascii == NonAscii::Keep);
}

std::size_t json_string_size(std::string_view text, NonAscii non_ascii) {
  SizeCounter out;
  write_string(out, text, non_ascii == NonAscii::Keep);
  return out.n;
}

namespace {

// Gathers what write_string makes into pieces of at least `piece` bytes for
// the sink; a run at least that long goes to the sink as it lies in the text.
struct PieceWriter {
  const std::function<void(std::string_view)>& sink;
  std::size_t piece;
  std::string buf;
  PieceWriter& operator+=(char c) {
    buf += c;
    return *this;
  }
  PieceWriter& operator+=(std::string_view s) {
    append(s.data(), s.size());
    return *this;
  }
  void append(const char* p, std::size_t len) {
    if (len < piece) {
      buf.append(p, len);
      if (buf.size() >= piece) flush();
      return;
    }
    flush();
    sink(std::string_view(p, len));
  }
  void flush() {
    if (buf.empty()) return;
    sink(buf);
    buf.clear();
  }
};

}  // namespace

void write_json_string(std::string_view text, const std::function<void(std::string_view)>& sink, std::size_t piece,
                       NonAscii non_ascii) {
  PieceWriter out{sink, piece, {}};
  out.buf.reserve(piece * 2);
  write_string(out, text, non_ascii == NonAscii::Keep);
  out.flush();
}

bool is_plain_json_string(std::string_view text) {
  for (std::size_t i = next_looked_at(text, 0); i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') return false;
  }
  return true;
}

std::size_t json_text_size(const nlohmann::ordered_json& value, JsonForm form, NonAscii non_ascii) {
  return size_of(value, form, non_ascii);
}

std::string json_indented(const nlohmann::ordered_json& value, int indent) {
  std::string out;
  write_indented(out, value, indent < 0 ? 0 : indent, 0);
  return out;
}

std::string canonical_digest(const nlohmann::ordered_json& v) {
  const std::string text = canonical_json(v);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &md_len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("sha256 failed");
  std::string hex;
  hex.reserve(md_len * 2);
  for (unsigned int i = 0; i < md_len; ++i) {
    hex += HEX[md[i] >> 4];
    hex += HEX[md[i] & 0xF];
  }
  return hex;
}

}  // namespace kavio::util

namespace kavio::util {

std::string fingerprint_text(const nlohmann::ordered_json& value, NonAscii non_ascii) {
  return json_text(sorted_keys(value), JsonForm::Readable, non_ascii);
}

}  // namespace kavio::util
