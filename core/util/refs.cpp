/*
 * Splits a reference at its first colon, maps the kind to its table name and adds a number where
 * the id is numeric, so that lookups can compare kinds in one spelling.
 */
#include "util/refs.hpp"

namespace kavio::util::refs {

std::string canonical_kind(std::string_view kind) {
  if (kind == "message" || kind == "messages") return "messages";
  if (kind == "event" || kind == "events") return "events";
  if (kind == "graph" || kind == "graph_node") return "graph_nodes";
  if (kind == "memory" || kind == "memory_items") return "memory_items";
  return std::string(kind);
}

std::optional<Ref> parse(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  Ref r{canonical_kind(text.substr(0, colon)), std::string(text.substr(colon + 1)), std::nullopt};
  // Any 18 digits fit in 64 bits, so stoll cannot overflow; a longer id, or one with a sign, keeps
  // its text but gets no number.
  bool all_digits = r.id.size() <= 18;
  for (char c : r.id) all_digits = all_digits && c >= '0' && c <= '9';
  if (all_digits) r.number = std::stoll(r.id);
  return r;
}

std::optional<std::int64_t> id_of(std::string_view text, std::string_view canonical) {
  auto r = parse(text);
  // The kind is already canonical here: "message:42" matches "messages" and gives 42, but never
  // matches "message".
  if (!r || r->kind != canonical) return std::nullopt;
  return r->number;
}

}  // namespace kavio::util::refs
