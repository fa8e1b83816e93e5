// AES-CBC decryption with the one-byte unpad the service's blobs use: only
// the last byte is read as the padding length and the padding bytes are not
// checked. Pure and safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tobrin/util/errors/errors.h"

namespace tobrin::cbcutil {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Decrypts `ciphertext` in place (the buffer becomes the plaintext) with a
// 16-, 24- or 32-byte key and a 16-byte IV, then cuts the padding.
Result<Bytes> Decrypt(ByteView key, ByteView iv, Bytes ciphertext);

}  // namespace tobrin::cbcutil
