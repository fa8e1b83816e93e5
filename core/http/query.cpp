/*
 * Decodes and encodes form-style key/value text. parse_query() splits on the raw "&" and "=" first
 * and only then runs percent_decode() on each half, so an escaped "%26" stays inside its value.
 * form_encode() writes the same syntax back, but a pair with an empty value comes out as "k=",
 * which parse_query() drops.
 */
#include "http/query.hpp"

#include <cctype>

namespace kavio::http {

std::string percent_decode(const std::string& text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      // A malformed or cut-off escape is no error: "%41" gives "A", while "%4" and "%zz" pass
      // through unchanged.
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    const std::string item = query.substr(start, amp - start);
    // Stepping past the end is what stops the loop: with no "&" left, start becomes size + 1.
    start = amp + 1;
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string::npos) continue;   // no value: dropped like an empty one
    std::string value = percent_decode(item.substr(eq + 1), true);
    if (value.empty()) continue;
    out.emplace_back(percent_decode(item.substr(0, eq), true), std::move(value));
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto enc = [](const std::string& s) {
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps isalnum() defined and the shift non-negative for bytes above 127:
    // 0xC3 becomes "%C3".
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += HEX[c >> 4];
        out += HEX[c & 15];
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += enc(k) + "=" + enc(v);
  }
  return out;
}

}  // namespace kavio::http
