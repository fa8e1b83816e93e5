#include "onboarding/plist.hpp"

#include <cstdint>
#include <fstream>
#include <vector>

#include "util/utf8.hpp"

namespace kavio::onboarding::plist {

namespace {

constexpr std::size_t MAX_FILE = 4u << 20;

// ---- binary form ------------------------------------------------------------

struct Binary {
  std::string_view b;
  unsigned offset_size = 0, ref_size = 0;
  std::uint64_t objects = 0, top = 0, table = 0;

  bool uint_at(std::uint64_t pos, unsigned width, std::uint64_t& out) const {
    if (width == 0 || width > 8 || pos > b.size() || b.size() - pos < width) return false;
    out = 0;
    for (unsigned i = 0; i < width; ++i) out = (out << 8) | static_cast<unsigned char>(b[pos + i]);
    return true;
  }
  bool object_offset(std::uint64_t ref, std::uint64_t& out) const {
    if (ref >= objects) return false;
    return uint_at(table + ref * offset_size, offset_size, out) && out < table;
  }
  // The count of a collection or string marker, and where its body starts.
  bool length(std::uint64_t pos, std::uint64_t& count, std::uint64_t& body) const {
    const unsigned char marker = static_cast<unsigned char>(b[pos]);
    count = marker & 0x0f;
    body = pos + 1;
    if (count != 0x0f) return true;
    if (body >= b.size()) return false;
    const unsigned char int_marker = static_cast<unsigned char>(b[body]);
    if ((int_marker & 0xf0) != 0x10) return false;
    const unsigned width = 1u << (int_marker & 0x0f);
    if (!uint_at(body + 1, width, count)) return false;
    body += 1 + width;
    return true;
  }
  std::optional<std::string> text(std::uint64_t ref) const {
    std::uint64_t pos = 0;
    if (!object_offset(ref, pos)) return std::nullopt;
    const unsigned char kind = static_cast<unsigned char>(b[pos]) & 0xf0;
    std::uint64_t count = 0, body = 0;
    if ((kind != 0x50 && kind != 0x60) || !length(pos, count, body)) return std::nullopt;
    if (kind == 0x50) {
      if (body > table || table - body < count) return std::nullopt;
      return std::string(b.substr(body, count));
    }
    if (count > (table - std::min(body, table)) / 2) return std::nullopt;
    std::string out;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t unit = 0;
      uint_at(body + 2 * i, 2, unit);
      char32_t cp = static_cast<char32_t>(unit);
      if (unit >= 0xd800 && unit < 0xdc00 && i + 1 < count) {
        std::uint64_t low = 0;
        uint_at(body + 2 * (i + 1), 2, low);
        if (low >= 0xdc00 && low < 0xe000) {
          cp = static_cast<char32_t>(0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
          ++i;
        }
      }
      if (cp >= 0xd800 && cp < 0xe000) return std::nullopt;
      util::append_utf8(out, cp);
    }
    return out;
  }
};

std::optional<std::string> binary_text(std::string_view bytes, std::string_view key) {
  if (bytes.size() < 8 + 32) return std::nullopt;
  Binary p{bytes};
  const std::uint64_t t = bytes.size() - 32;
  p.offset_size = static_cast<unsigned char>(bytes[t + 6]);
  p.ref_size = static_cast<unsigned char>(bytes[t + 7]);
  if (!p.uint_at(t + 8, 8, p.objects) || !p.uint_at(t + 16, 8, p.top) || !p.uint_at(t + 24, 8, p.table))
    return std::nullopt;
  if (p.offset_size == 0 || p.offset_size > 8 || p.ref_size == 0 || p.ref_size > 8 || p.table < 8 || p.table > t ||
      p.objects > (t - p.table) / p.offset_size)
    return std::nullopt;
  std::uint64_t pos = 0;
  if (!p.object_offset(p.top, pos)) return std::nullopt;
  if ((static_cast<unsigned char>(bytes[pos]) & 0xf0) != 0xd0) return std::nullopt;
  std::uint64_t count = 0, body = 0;
  if (!p.length(pos, count, body)) return std::nullopt;
  if (count > p.objects || body > p.table || (p.table - body) / p.ref_size < 2 * count) return std::nullopt;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t key_ref = 0, value_ref = 0;
    p.uint_at(body + i * p.ref_size, p.ref_size, key_ref);
    p.uint_at(body + (count + i) * p.ref_size, p.ref_size, value_ref);
    const auto k = p.text(key_ref);
    if (k && *k == key) return p.text(value_ref);
  }
  return std::nullopt;
}

// ---- XML form ----------------------------------------------------------------

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const auto semi = s.find(';', i);
    if (semi == std::string_view::npos) return std::nullopt;
    const std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp") out += '&';
    else if (ent == "lt") out += '<';
    else if (ent == "gt") out += '>';
    else if (ent == "quot") out += '"';
    else if (ent == "apos") out += '\'';
    else if (ent.size() > 1 && ent[0] == '#') {
      unsigned long cp = 0;
      try {
        cp = ent[1] == 'x' ? std::stoul(std::string(ent.substr(2)), nullptr, 16) : std::stoul(std::string(ent.substr(1)));
      } catch (...) {
        return std::nullopt;
      }
      if (cp == 0 || cp > 0x10ffff || (cp >= 0xd800 && cp < 0xe000)) return std::nullopt;
      util::append_utf8(out, static_cast<char32_t>(cp));
    } else {
      return std::nullopt;
    }
    i = semi;
  }
  return out;
}

void skip_space(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

// Skips one element starting at '<' (nested ones included); false when it
// does not close.
bool skip_element(std::string_view s, std::size_t& i) {
  int depth = 0;
  while (i < s.size()) {
    const auto open = s.find('<', i);
    if (open == std::string_view::npos) return false;
    const auto close = s.find('>', open);
    if (close == std::string_view::npos) return false;
    const std::string_view tag = s.substr(open + 1, close - open - 1);
    if (!tag.empty() && tag[0] == '/') --depth;
    else if (!tag.empty() && tag.back() == '/') {
    } else
      ++depth;
    i = close + 1;
    if (depth <= 0) return true;
  }
  return false;
}

std::optional<std::string> xml_text(std::string_view s, std::string_view key) {
  const auto plist = s.find("<plist");
  if (plist == std::string_view::npos) return std::nullopt;
  auto dict = s.find("<dict>", plist);
  if (dict == std::string_view::npos) return std::nullopt;
  std::size_t i = dict + 6;
  // Walk the top-level dictionary's key/value pairs.
  while (true) {
    skip_space(s, i);
    if (s.compare(i, 7, "</dict>") == 0 || i >= s.size()) return std::nullopt;
    if (s.compare(i, 5, "<key>") != 0) return std::nullopt;
    const auto end = s.find("</key>", i);
    if (end == std::string_view::npos) return std::nullopt;
    const auto k = unescape(s.substr(i + 5, end - i - 5));
    i = end + 6;
    skip_space(s, i);
    if (i >= s.size() || s[i] != '<') return std::nullopt;
    if (k && *k == key) {
      if (s.compare(i, 8, "<string>") == 0) {
        const auto close = s.find("</string>", i);
        if (close == std::string_view::npos) return std::nullopt;
        return unescape(s.substr(i + 8, close - i - 8));
      }
      if (s.compare(i, 9, "<string/>") == 0) return std::string();
      return std::nullopt;
    }
    if (!skip_element(s, i)) return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> top_level_text(std::string_view bytes, std::string_view key) {
  try {
    if (bytes.substr(0, 8) == "bplist00") return binary_text(bytes, key);
    return xml_text(bytes, key);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> file_text(const std::string& path, std::string_view key) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(MAX_FILE + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const auto got = static_cast<std::size_t>(in.gcount());
  if (got > MAX_FILE) return std::nullopt;
  bytes.resize(got);
  return top_level_text(bytes, key);
}

}  // namespace kavio::onboarding::plist
