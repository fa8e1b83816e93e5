// Answers the loopback responder gives to the client's info queries: every
// query gets its result, a pre-key count query with a chosen count. Decodes
// the client's frames with the library's node codec.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tobrin/binary/binary.h"

namespace tobrin::test_iq {

using Frame = std::vector<std::uint8_t>;

inline std::optional<binary::Node> decode(const Frame& frame) {
  auto body = binary::Unpack(frame);
  if (!body) return std::nullopt;
  auto node = binary::Unmarshal(*body);
  if (!node) return std::nullopt;
  return std::move(*node);
}

inline Frame encode(const binary::Node& node) { return *binary::Marshal(node); }

inline std::string attr(const binary::Node& node, std::string_view key) {
  if (const auto* v = node.Attrs.find(key))
    if (const auto* s = std::get_if<std::string>(v)) return *s;
  return {};
}

inline bool is_count_query(const binary::Node& q) {
  if (q.Tag != "iq" || attr(q, "xmlns") != "encrypt" || attr(q, "type") != "get") return false;
  const auto* kids = std::get_if<binary::NodeList>(&q.Content);
  return kids && kids->size() == 1 && (*kids)[0].Tag == "count";
}

// The result of one query; the count query's holds <count value=N/>.
inline binary::Node result_for(const binary::Node& q, int preKeyCount) {
  binary::Node res{"iq", {{"id", attr(q, "id")}, {"type", "result"}}, {}};
  if (is_count_query(q))
    res.Content = binary::NodeList{binary::Node{"count", {{"value", std::to_string(preKeyCount)}}, {}}};
  return res;
}

// For Responder::answer: a result for every query.
inline std::function<std::vector<Frame>(const Frame&)> answer_all(int preKeyCount = 50) {
  return [preKeyCount](const Frame& f) -> std::vector<Frame> {
    auto q = decode(f);
    if (!q || q->Tag != "iq" || attr(*q, "id").empty()) return {};
    return {encode(result_for(*q, preKeyCount))};
  };
}

}  // namespace tobrin::test_iq
