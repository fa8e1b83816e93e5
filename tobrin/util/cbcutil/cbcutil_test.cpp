/*
 * Each plaintext is padded by hand and encrypted with OpenSSL directly, so the tests choose the
 * exact last byte that Decrypt will read.
 */
#include "tobrin/util/cbcutil/cbcutil.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace tobrin::cbcutil {
namespace {

// With padding off, `padded` must be whole blocks, and the cipher chosen here needs a 32-byte key.
Bytes encrypt_raw(const Bytes& key, const Bytes& iv, const Bytes& padded) {
  Bytes out(padded.size());
  int n = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, out.data(), &n, padded.data(), static_cast<int>(padded.size()));
  EVP_CIPHER_CTX_free(c);
  return out;
}

TEST(CBCDecrypt, OneByteUnpadAndItsFailures) {
  const Bytes key(32, 3), iv(16, 4);
  Bytes text{'h', 'e', 'l', 'l', 'o'};
  Bytes padded = text;
  // Five letters plus eleven bytes of value 11 fill one block.
  padded.resize(16, 11);
  auto r = Decrypt(key, iv, encrypt_raw(key, iv, padded));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, text);
  // The padding bytes are not checked; a last byte of 0 keeps the whole text.
  Bytes loose(16, 0xaa);
  // Only the last byte counts: 16 - 2 leaves 14, although the byte before it is 0xaa.
  loose.back() = 2;
  EXPECT_EQ(Decrypt(key, iv, encrypt_raw(key, iv, loose))->size(), 14u);
  Bytes zero(16, 0x41);
  zero.back() = 0;
  EXPECT_EQ(*Decrypt(key, iv, encrypt_raw(key, iv, zero)), zero);
  Bytes big(16, 1);
  // One more than the 16 bytes available, the smallest value refused here.
  big.back() = 17;
  EXPECT_EQ(Decrypt(key, iv, encrypt_raw(key, iv, big)).error().message(), "padding is greater then the length: 17 / 16");
  EXPECT_EQ(Decrypt(key, iv, Bytes(15, 0)).error().message(), "ciphertext isn't a multiple of block size: 15 / 16");
  EXPECT_EQ(Decrypt(key, iv, Bytes{}).error().message(), "ciphertext isn't a multiple of block size: 0 / 16");
  // The key length is checked first, so the valid ciphertext size does not matter.
  EXPECT_FALSE(Decrypt(Bytes(31, 0), iv, Bytes(16, 0)));
}

}  // namespace
}  // namespace tobrin::cbcutil
