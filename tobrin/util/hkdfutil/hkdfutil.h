// HKDF (RFC 5869) over HMAC-SHA256, written over HMAC so that an empty salt is
// RFC 5869's: HashLen zero bytes. Pure and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tobrin::hkdfutil {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// `length` bytes of output keying material; a length above 255 × 32 cannot be
// derived and aborts the process.
Bytes SHA256(ByteView key, ByteView salt, ByteView info, std::size_t length);

inline ByteView View(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace tobrin::hkdfutil
