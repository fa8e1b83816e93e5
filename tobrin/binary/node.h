// The node model of the binary protocol: `Node`, its attributes and content,
// the child helpers, the typed attribute reader `AttrUtility`, the text
// rendering used in logs, and the JSON reading of a node.
//
// Nodes are plain values owned by the task that builds or decodes them; an
// AttrUtility borrows its node's attributes and must not outlive them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tobrin/types/jid.h"
#include "tobrin/types/time.h"
#include "tobrin/util/errors/errors.h"

namespace tobrin::binary {

struct Node;
using NodeList = std::vector<Node>;
using Bytes = std::vector<uint8_t>;

// A value of a kind the encoder does not take (read from JSON, for example):
// its %T name and plain text, kept so that the encoder can name it.
struct OpaqueValue {
  std::string type;
  std::string text;
  friend bool operator==(const OpaqueValue&, const OpaqueValue&) = default;
};

// Attribute values. std::monostate is "nothing" (absent when encoded).
using AttrValue = std::variant<std::monostate, std::string, types::JID, int32_t, int64_t, uint32_t, uint64_t, bool,
                               Bytes, NodeList, OpaqueValue>;
// The %T name and the plain text (%v) of a value.
std::string_view type_name(const AttrValue& v);
std::string plain_text(const AttrValue& v);

// The attribute map: kept sorted by name, so iteration is in name order.
class Attrs {
 public:
  using value_type = std::pair<std::string, AttrValue>;
  Attrs() = default;
  Attrs(std::initializer_list<value_type> init);

  AttrValue& operator[](std::string_view name);
  // Sets `name`, cheapest when names arrive in order (as Marshal writes them).
  void set(std::string&& name, AttrValue&& value);
  const AttrValue* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  bool erase(std::string_view name);
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void reserve(size_t n);
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  friend bool operator==(const Attrs&, const Attrs&) = default;

 private:
  std::vector<value_type> items_;
};

using NodeContent = std::variant<std::monostate, NodeList, Bytes, std::string, types::JID>;

struct Node {
  std::string Tag;
  binary::Attrs Attrs;
  NodeContent Content;

  NodeList GetChildren() const;
  NodeList GetChildrenByTag(std::string_view tag) const;
  std::pair<Node, bool> GetOptionalChildByTag(std::initializer_list<std::string_view> tags) const;
  Node GetChildByTag(std::initializer_list<std::string_view> tags) const;
  class AttrUtility AttrGetter() const;
  std::string String() const;
  // Fills the node from its JSON form; the node is unchanged on failure.
  tobrin::Error UnmarshalJSON(std::string_view json);
  // The JSON form UnmarshalJSON reads, compact: "Tag", then "Attrs" (JIDs as
  // text) and "Content" (children, or bytes and text as Base64) when present.
  std::string MarshalJSON() const;

  friend bool operator==(const Node&, const Node&) = default;
};

// Rendering settings, process-wide and read-only at run time.
inline bool IndentXML = false;
inline constexpr int MaxBytesToPrintAsHex = 128;

// A list of errors reported as one error: "[first second ...]".
struct ErrorList {
  std::vector<tobrin::Error> errors;
};
tobrin::Error MakeErrorList(std::vector<tobrin::Error> errors);

class AttrUtility {
 public:
  explicit AttrUtility(const binary::Attrs& attrs) : Attrs(attrs) {}

  const binary::Attrs& Attrs;
  std::vector<tobrin::Error> Errors;

  std::pair<types::JID, bool> GetJID(std::string_view key, bool require);
  std::pair<std::string, bool> GetString(std::string_view key, bool require);
  std::pair<int64_t, bool> GetInt64(std::string_view key, bool require);
  std::pair<uint64_t, bool> GetUint64(std::string_view key, bool require);
  std::pair<bool, bool> GetBool(std::string_view key, bool require);
  std::pair<types::Time, bool> GetUnixTime(std::string_view key, bool require);
  std::pair<types::Time, bool> GetUnixMilli(std::string_view key, bool require);

  std::string OptionalString(std::string_view key) { return GetString(key, false).first; }
  std::string String(std::string_view key) { return GetString(key, true).first; }
  int64_t OptionalInt(std::string_view key) { return GetInt64(key, false).first; }
  int64_t Int(std::string_view key) { return GetInt64(key, true).first; }
  uint64_t Uint64(std::string_view key) { return GetUint64(key, true).first; }
  bool OptionalBool(std::string_view key) { return GetBool(key, false).first; }
  bool Bool(std::string_view key) { return GetBool(key, true).first; }
  types::Time OptionalUnixTime(std::string_view key) { return GetUnixTime(key, false).first; }
  types::Time UnixTime(std::string_view key) { return GetUnixTime(key, true).first; }
  types::Time UnixMilli(std::string_view key) { return GetUnixMilli(key, true).first; }
  std::optional<types::JID> OptionalJID(std::string_view key);
  types::JID OptionalJIDOrEmpty(std::string_view key) { return GetJID(key, false).first; }
  types::JID JID(std::string_view key) { return GetJID(key, true).first; }

  bool OK() const { return Errors.empty(); }
  // Nil when OK, else an ErrorList of Errors.
  tobrin::Error Error() const;
};

inline AttrUtility Node::AttrGetter() const { return AttrUtility(Attrs); }
// Defined where Node is complete.
inline void Attrs::reserve(size_t n) { items_.reserve(n); }

}  // namespace tobrin::binary
