// HKDF-SHA256 against RFC 5869's test cases 1 to 3 (case 3: no salt, no info).
#include "tobrin/util/hkdfutil/hkdfutil.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tobrin::hkdfutil::Bytes;

Bytes hx(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes range(int from, int to) {
  Bytes out;
  for (int k = from; k <= to; ++k) out.push_back(static_cast<uint8_t>(k));
  return out;
}

TEST(HKDF, Rfc5869Cases) {
  struct Case {
    const char* name;
    Bytes ikm, salt, info;
    std::size_t length;
    const char* okm;
  };
  const Case cases[] = {
      {"basic", Bytes(22, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"longer inputs and outputs", range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8"
       "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"no salt and no info", Bytes(22, 0x0b), {}, {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) EXPECT_EQ(tobrin::hkdfutil::SHA256(c.ikm, c.salt, c.info, c.length), hx(c.okm)) << c.name;
}

TEST(HKDF, ShortOutputIsAPrefixOfTheLongOne) {
  const Bytes key(32, 7);
  const Bytes info = {'B', 'o', 't'};
  const Bytes longer = tobrin::hkdfutil::SHA256(key, {}, info, 64);
  const Bytes shorter = tobrin::hkdfutil::SHA256(key, {}, info, 20);
  EXPECT_EQ(shorter, Bytes(longer.begin(), longer.begin() + 20));
  EXPECT_TRUE(tobrin::hkdfutil::SHA256(key, {}, info, 0).empty());
}

}  // namespace
