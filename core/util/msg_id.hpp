// Mail message identifiers (the Message-ID a reply's In-Reply-To and
// References name): one <left@right> of printable ASCII without blanks,
// brackets, quotes or separators, so it can stand in a header as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace kavio::util
