// Mail message identifiers (the Message-ID a reply's In-Reply-To and
// References name): one <left@right> of printable ASCII without blanks,
// brackets, quotes or separators, so it can stand in a header as it is.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavio::util {

inline bool plain_msg_id(std::string_view id) {
  if (id.size() < 5 || id.size() > 998 || id.front() != '<' || id.back() != '>') return false;
  const std::string_view inner = id.substr(1, id.size() - 2);
  const auto at = inner.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == inner.size() ||
      inner.find('@', at + 1) != std::string_view::npos)
    return false;
  for (unsigned char c : inner)
    if (c <= 0x20 || c >= 0x7f || c == '<' || c == '>' || c == '"' || c == '\\' || c == ',' || c == ';') return false;
  return true;
}

// The identifier in its bracketed form (brackets added when left out,
// surrounding blanks dropped), or none when it is not a plain one.
inline std::optional<std::string> msg_id(std::string_view raw) {
  const auto b = raw.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return std::nullopt;
  raw = raw.substr(b, raw.find_last_not_of(" \t\r\n") - b + 1);
  std::string id(raw);
  if (id.front() != '<') id = "<" + id + ">";
  if (!plain_msg_id(id)) return std::nullopt;
  return id;
}

// The most identifiers a stored References chain keeps (the latest), and
// the longest one it keeps: a reply's References header stays bounded.
inline constexpr std::size_t MAX_REFERENCES = 20;
inline constexpr std::size_t MAX_REFERENCE_CHARS = 250;

// The plain identifiers of a References (or In-Reply-To) value in their
// order, one blank between, duplicates and anything else left out; none
// when it names none.
inline std::optional<std::string> msg_id_chain(std::string_view raw) {
  std::vector<std::string> ids;
  std::size_t at = 0;
  while ((at = raw.find('<', at)) != std::string_view::npos) {
    const auto close = raw.find('>', at);
    if (close == std::string_view::npos) break;
    const std::string_view one = raw.substr(at, close - at + 1);
    at = close + 1;
    if (one.size() > MAX_REFERENCE_CHARS || !plain_msg_id(one)) continue;
    if (std::find(ids.begin(), ids.end(), one) == ids.end()) ids.emplace_back(one);
  }
  if (ids.empty()) return std::nullopt;
  const std::size_t skip = ids.size() > MAX_REFERENCES ? ids.size() - MAX_REFERENCES : 0;
  std::string out;
  for (std::size_t i = skip; i < ids.size(); ++i) out += (out.empty() ? "" : " ") + ids[i];
  return out;
}

}  // namespace kavio::util
