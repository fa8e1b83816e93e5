// An additive hash over a multiset of byte strings: each string is expanded
// with HKDF-SHA256 to a fixed length and the expansions are summed as
// little-endian 16-bit words modulo 65,536, so the order of terms does not
// matter and a term can be taken out again. Pure and safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tobrin::appstate::lthash {

using Bytes = std::vector<std::uint8_t>;

struct LTHash {
  std::string HKDFInfo;
  std::uint8_t HKDFSize = 0;

  // Subtracts the expansion of every item of `subtract`, then adds that of
  // every item of `add`, word by word, in place. `base` holds HKDFSize bytes.
  void SubtractThenAddInPlace(std::span<std::uint8_t> base, const std::vector<Bytes>& subtract,
                              const std::vector<Bytes>& add) const;
  // The same for one term.
  void SubtractOne(std::span<std::uint8_t> base, std::span<const std::uint8_t> item) const;
  void AddOne(std::span<std::uint8_t> base, std::span<const std::uint8_t> item) const;
};

// The integrity hash of app-state collections: "WhatsApp Patch Integrity", 128 bytes.
const LTHash& WAPatchIntegrity();

}  // namespace tobrin::appstate::lthash
