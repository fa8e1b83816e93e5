// Row references such as "message:42" or "graph_node:7". Readers accept
// both spellings of each kind; writers keep the spelling their stored
// digests were made with, so nothing here rewrites a reference.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavio::util::refs {

struct Ref {
  std::string kind;    // the canonical table: messages, events, graph_nodes, memory_items, or the text as written
  std::string id;      // the text after the first ':'
  std::optional<std::int64_t> number;   // id when it is all digits
};

// The canonical table of a kind ("message" and "messages" give "messages";
// "event"/"events" give "events"; "graph"/"graph_node" give "graph_nodes";
// "memory"/"memory_items" give "memory_items"); any other kind unchanged.
std::string canonical_kind(std::string_view kind);

// None when the text has no ':' or an empty kind or id.
std::optional<Ref> parse(std::string_view text);

// The number of a reference of the given canonical kind, else none.
std::optional<std::int64_t> id_of(std::string_view text, std::string_view canonical);

}  // namespace kavio::util::refs
