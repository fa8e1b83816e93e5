// Nodes without content written from borrowed attribute values: the frames
// sent once per incoming stanza (acknowledgements), with no node built.
#pragma once

#include <span>
#include <string_view>
#include <utility>

#include "tobrin/binary/binary.h"

namespace tobrin::binary {

// One attribute: its name and its value (nullptr, unset and empty values are
// left out, as Marshal leaves them out of a node).
using LeafAttr = std::pair<std::string_view, const AttrValue*>;

// The frame Marshal makes of a node of `tag` with these attributes and no
// content; the attributes come in name order, as a node keeps them.
Result<Bytes> MarshalLeaf(std::string_view tag, std::span<const LeafAttr> attrs);

}  // namespace tobrin::binary
