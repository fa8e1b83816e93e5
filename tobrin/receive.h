// The receive road's pure parts: the small children of a message node, the
// ciphertext hash of the decrypted-event buffer and a view of a device as a
// Signal store that keeps no session. The node handlers, decryption and the
// answers to the server are operations of `Client` (client.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tobrin/binary/node.h"
#include "tobrin/types/message.h"
#include "tobrin/util/errors/errors.h"

namespace tobrin {

namespace store {
class Device;
}

// Copies attribute `from` of `in` to `to` of `out` unless it is absent or empty.
void copyAttr(binary::Attrs& out, const binary::Attrs& in, std::string_view from, std::string to);
// A text attribute of a node; empty when absent or not text.
std::string attrText(const binary::Node& node, std::string_view key);

// The bot and meta children of a message node; the result is filled as far
// as it parsed even beside an error.
Result<types::MsgBotInfo> parseMsgBotInfo(const binary::Node& node);
Result<types::MsgMetaInfo> parseMsgMetaInfo(const binary::Node& node);

// SHA-256 over the ciphertext, then a zero byte and each extra item's bytes
// in order, then two zero bytes.
std::array<std::uint8_t, 32> ciphertextHash(std::span<const std::uint8_t> ciphertext,
                                            const std::vector<std::string>& extra);

// A copy of the device whose session store drops every write (and reports
// success), so that a session set up by a message is not kept.
std::shared_ptr<store::Device> sessionlessSignalStore(const std::shared_ptr<store::Device>& device);

}  // namespace tobrin
