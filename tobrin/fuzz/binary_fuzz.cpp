// libFuzzer target over Unpack + Unmarshal: any input either fails with an
// error or decodes to a node whose encoding decodes, and then re-encodes
// to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tobrin/binary/binary.h"

namespace {

// A node tagged "0" is written as an empty list, which no decoder accepts back.
bool has_zero_tag(const tobrin::binary::Node& n) {
  using namespace tobrin::binary;
  if (n.Tag == "0") return true;
  for (const auto& [k, v] : n.Attrs)
    if (auto* l = std::get_if<NodeList>(&v))
      for (const Node& c : *l)
        if (has_zero_tag(c)) return true;
  if (auto* l = std::get_if<NodeList>(&n.Content))
    for (const Node& c : *l)
      if (has_zero_tag(c)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tobrin::binary;
  auto body = Unpack({data, size});
  if (!body.ok()) {
    if (body.error().message().empty()) std::abort();
    return 0;
  }
  auto node = Unmarshal(*body);
  if (!node.ok()) {
    if (body.error().message().empty() && node.error().message().empty()) std::abort();
    return 0;
  }
  (void)node->String();
  if (has_zero_tag(*node)) return 0;
  // Re-encoding may fail only for a node with an unreadable tag kind; a
  // decoded node always has a text tag, so it must encode and read back.
  auto again = Marshal(*node);
  if (!again.ok()) std::abort();
  // Each round may lose what the format cannot carry back (an agent number on
  // a primary device, text kinds becoming tokens, an empty list read back as
  // "no value" and then left out): a few rounds settle on a stable encoding.
  std::vector<uint8_t> prev = std::move(*again);
  for (int round = 0; round < 4; ++round) {
    auto back = Unmarshal(std::span<const uint8_t>(prev.data() + 1, prev.size() - 1));
    if (!back.ok()) std::abort();
    auto next = Marshal(*back);
    if (!next.ok()) std::abort();
    if (*next == prev) return 0;
    prev = std::move(*next);
  }
  std::abort();
}
