/*
 * Checks the deterministic functions against fixed expected values and the random ones by
 * properties that hold for every draw, such as length and character set. Two checks rest on
 * probability instead: that two 32-byte draws differ, and that a three-letter alphabet is used
 * evenly. Inputs with embedded NUL bytes recur, because the functions take string views and must
 * go by length, not by terminator.
 */
#include "util/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include "util/errors.hpp"

namespace kavio::util {
namespace {

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string input;
    const char* hex;
  };
  // The third message is 56 bytes: with the padding byte and the 8-byte length it no longer fits
  // one 64-byte block, so padding spills into a second. The million bytes fill exactly 15625
  // blocks.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.hex) << c.input.substr(0, 20);
    EXPECT_EQ(hex_encode(sha256_raw(c.input)), c.hex);
    EXPECT_EQ(sha256_raw(c.input).size(), 32u);
    // Written into a buffer: the same 64 characters and not one past them.
    char out[66];
    // '#' is no hex digit, so a byte left unwritten or written past the end shows.
    std::fill(std::begin(out), std::end(out), '#');
    sha256_hex_to(c.input, out);
    EXPECT_EQ(std::string(out, 64), c.hex);
    EXPECT_EQ(out[64], '#');
  }
  // Embedded NUL bytes are part of the data.
  EXPECT_EQ(sha256_hex(std::string("a\0b", 3)), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
}

TEST(HexEncode, AllByteValues) {
  EXPECT_EQ(hex_encode(""), "");
  // The explicit length is needed because the first byte is NUL. Bytes from 0x80 up would index
  // wrongly if read as signed.
  EXPECT_EQ(hex_encode(std::string("\x00\x0f\xf0\xff\x7f", 5)), "000ff0ff7f");
}

TEST(Random, SizesAndCharacters) {
  EXPECT_EQ(random_bytes(0).size(), 0u);
  EXPECT_EQ(random_bytes(100).size(), 100u);
  EXPECT_NE(random_bytes(32), random_bytes(32));
  // Odd lengths take the rounding path: 7 characters draw 4 bytes, giving 8 digits, cut back to 7.
  for (std::size_t n : {0u, 1u, 7u, 32u}) {
    const std::string h = random_hex(n);
    EXPECT_EQ(h.size(), n);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
  const std::string t = random_token(64);
  EXPECT_EQ(t.size(), 64u);
  EXPECT_EQ(t.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  // With one character the limit is 256, so no byte is rejected and every index is 0.
  EXPECT_EQ(random_token(10, "x"), "xxxxxxxxxx");
  EXPECT_THROW(random_token(4, ""), ValueError);
}

TEST(Random, TokenUsesTheWholeAlphabet) {
  // 3 does not divide 256: every character must still appear, none other.
  const std::string t = random_token(3000, "abc");
  std::map<char, int> counts;
  for (char c : t) counts[c]++;
  ASSERT_EQ(counts.size(), 3u);
  // 256 % 3 is 1, so only byte 255 is rejected and each letter owns 85 of the 255 values left. The
  // standard deviation is about 26, which puts 700 more than eleven of them below the mean.
  for (auto& [c, n] : counts) EXPECT_GT(n, 700) << c;  // expected 1000 each; far outside chance
}

TEST(ConstantTimeEqual, Table) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Covers both paths: unequal lengths return early, equal lengths compare contents. The NUL pairs
  // differ, or match, only beyond the terminator.
  const Case cases[] = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "secreT", false},
      {"secret", "secret ", false},
      {"secret", "", false},
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << "|" << c.b;
}

// RFC 4231 test cases 1 and 2.
TEST(HmacSha256, KnownVectors) {
  EXPECT_EQ(hmac_sha256_hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace kavio::util
