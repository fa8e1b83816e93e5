#include "tobrin/appstate/lthash/lthash.h"

#include "tobrin/util/hkdfutil/hkdfutil.h"

namespace tobrin::appstate::lthash {

namespace {

void lt_apply(std::span<std::uint8_t> base, const Bytes& expanded, bool subtract) {
  const std::size_t n = std::min(base.size(), expanded.size()) & ~std::size_t{1};
  for (std::size_t i = 0; i < n; i += 2) {
    const std::uint16_t x = static_cast<std::uint16_t>(base[i] | (base[i + 1] << 8));
    const std::uint16_t y = static_cast<std::uint16_t>(expanded[i] | (expanded[i + 1] << 8));
    const std::uint16_t r = subtract ? static_cast<std::uint16_t>(x - y) : static_cast<std::uint16_t>(x + y);
    base[i] = static_cast<std::uint8_t>(r & 0xff);
    base[i + 1] = static_cast<std::uint8_t>(r >> 8);
  }
}

}  // namespace

void LTHash::SubtractOne(std::span<std::uint8_t> base, std::span<const std::uint8_t> item) const {
  lt_apply(base, hkdfutil::SHA256(item, {}, hkdfutil::View(HKDFInfo), HKDFSize), true);
}

void LTHash::AddOne(std::span<std::uint8_t> base, std::span<const std::uint8_t> item) const {
  lt_apply(base, hkdfutil::SHA256(item, {}, hkdfutil::View(HKDFInfo), HKDFSize), false);
}

void LTHash::SubtractThenAddInPlace(std::span<std::uint8_t> base, const std::vector<Bytes>& subtract,
                                    const std::vector<Bytes>& add) const {
  for (const auto& s : subtract) SubtractOne(base, s);
  for (const auto& a : add) AddOne(base, a);
}

const LTHash& WAPatchIntegrity() {
  static const LTHash h{"WhatsApp Patch Integrity", 128};
  return h;
}

}  // namespace tobrin::appstate::lthash
