// The binary node codec: `Marshal` (a node to an outgoing frame payload),
// `Unpack` (an incoming frame payload to the encoded node, inflating it when
// flagged) and `Unmarshal` (the encoded node to a Node).
//
// The codec keeps no state beyond the read-only token dictionary; any thread
// may encode or decode at any time. Decoded raw content is copied out of the
// input, so the input need not outlive the node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tobrin/binary/node.h"
#include "tobrin/util/errors/errors.h"

namespace tobrin::binary {

// Package errors; errors built from them wrap them.
const tobrin::Error& ErrInvalidType();
const tobrin::Error& ErrInvalidJIDType();
const tobrin::Error& ErrInvalidNode();
const tobrin::Error& ErrInvalidToken();
const tobrin::Error& ErrNonStringKey();
// Running out of input while decoding ("EOF").
const tobrin::Error& ErrEOF();

// Limits against hostile peers.
inline constexpr int MaxNodeDepth = 1000;
inline constexpr size_t MaxInflatedSize = size_t(64) << 20;

// The flag byte 0 followed by the encoding of the node; attributes are
// written in name order. Fails on values of kinds the format has no form for.
Result<Bytes> Marshal(const Node& n);
// Appends the encoding (without the flag byte) to `out`.
tobrin::Error MarshalTo(const Node& n, Bytes& out);

Result<Bytes> Unpack(std::span<const uint8_t> payload);
Result<Node> Unmarshal(std::span<const uint8_t> data);

}  // namespace tobrin::binary
