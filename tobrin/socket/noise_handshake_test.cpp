/*
 * Checks the handshake state against values reached another way: fixed hashes and key bytes, the
 * crypto library's own HKDF, and direct AES-GCM calls with the expected key, nonce and associated
 * data. The round-trip tests start two states with the same pattern and header and drive them in
 * step, so that a decrypt succeeds only while hash, key and counter agree. An Error tests true
 * when it holds a failure, hence ASSERT_FALSE around calls that must succeed.
 */
#include "tobrin/socket/noise_handshake.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <string>

using namespace tobrin::socket;
namespace gcm = tobrin::gcmutil;

namespace {

std::string hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

Bytes unhex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// The name has 28 characters, and four zero bytes bring it to the 32 that Start copies without
// hashing. They are added as a string of their own because one built from a plain literal would
// stop at the first zero byte.
const std::string kPattern = std::string("Noise_XX_25519_AESGCM_SHA256") + std::string(4, '\0');
const Bytes kHeader{0x57, 0x41, 0x06, 0x03};

}  // namespace

TEST(NoiseHandshake, StartHashOfTheHandshakeNameAndHeader) {
  NoiseHandshake hs;
  hs.Start(kPattern, kHeader);
  // Start copies the 32 pattern bytes, then Authenticate hashes them together with the 4 header
  // bytes, so this is SHA-256 over 36 bytes.
  EXPECT_EQ(hex(hs.hash()), "ffff0c9267310966f1311170c04b38c79504285bf5edf763e5c946492a50a755");

  // Any other length is hashed first.
  NoiseHandshake a, b;
  // These 28 bytes are hashed down to 32 first and then hashed again with the empty header, while
  // b goes through the second hash only.
  a.Start("Noise_XX_25519_AESGCM_SHA256", {});
  b.Start(kPattern, {});
  EXPECT_NE(a.hash(), b.hash());
  // A 32-byte pattern is the hash unchanged: with an empty header the hash is
  // SHA-256(pattern) only because Authenticate ran once over it.
  std::array<std::uint8_t, 32> h{};
  unsigned int n = 0;
  EVP_Digest(kPattern.data(), kPattern.size(), h.data(), &n, EVP_sha256(), nullptr);
  EXPECT_EQ(b.hash(), h);
  EXPECT_NE(a.hash(), h);
}

TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    std::string ikm, salt, okm;
  } cases[] = {
      // Test case 3: no salt, no info.
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (auto& c : cases) {
    Bytes out;
    // The expected output has 84 hex digits, so 42 bytes are asked for: one whole 32-byte block
    // and 10 bytes of the next, which also checks the step between blocks.
    ASSERT_FALSE(hkdf_sha256(unhex(c.salt), unhex(c.ikm), c.okm.size() / 2, out));
    EXPECT_EQ(hex(out), c.okm);
  }
  // Empty input keying material still yields two distinct keys.
  std::array<std::uint8_t, 32> w{}, r{};
  Bytes salt(32, 7);
  ASSERT_FALSE(extractAndExpand(salt, {}, w, r));
  EXPECT_NE(w, r);
  EXPECT_NE(w, (std::array<std::uint8_t, 32>{}));
}

// The library's own HKDF as the reference, for salts and inputs empty, of a
// hash's length and longer than an HMAC block, and lengths across blocks.
TEST(Hkdf, SameAsTheCryptoLibrarysOwn) {
  auto reference = [](const Bytes& salt, const Bytes& ikm, std::size_t len) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* c = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    char md[] = "SHA256";
    std::uint8_t none = 0;
    // An empty vector may have a null data(), so an empty salt or key points at a real byte with
    // length 0 instead.
    OSSL_PARAM p[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, md, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.empty() ? &none : const_cast<std::uint8_t*>(ikm.data()),
                                          ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                          salt.empty() ? &none : const_cast<std::uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_end()};
    Bytes out(len);
    EXPECT_EQ(EVP_KDF_derive(c, out.data(), len, p), 1);
    EVP_KDF_CTX_free(c);
    return out;
  };
  auto random = [](std::size_t n) {
    Bytes b(n);
    if (n) {
      EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
    }
    return b;
  };
  // Salts of 64 and 65 bytes lie on either side of the HMAC block size of SHA-256, past which HMAC
  // hashes its key first. Lengths 31, 32 and 33 do the same for one output block.
  for (std::size_t salt_len : {0u, 1u, 32u, 64u, 65u, 100u})
    for (std::size_t ikm_len : {0u, 3u, 32u, 200u})
      for (std::size_t len : {1u, 31u, 32u, 33u, 64u, 100u, 8160u}) {
        Bytes salt = random(salt_len), ikm = random(ikm_len), out;
        ASSERT_FALSE(hkdf_sha256(salt, ikm, len, out));
        EXPECT_EQ(hex(out), hex(reference(salt, ikm, len))) << salt_len << " " << ikm_len << " " << len;
      }
  // One byte past the limit of 255 * 32 = 8160 is refused, and out comes back empty.
  Bytes out;
  EXPECT_TRUE(hkdf_sha256(Bytes(32, 1), Bytes(32, 2), 8161, out));
  EXPECT_TRUE(out.empty());
}

TEST(NoiseHandshake, EncryptUsesCountersFromZeroWithHashAsData) {
  NoiseHandshake hs;
  hs.Start(kPattern, kHeader);
  // The chaining key is the pattern itself: the header entered only the hash.
  Bytes salt(kPattern.begin(), kPattern.end());
  Bytes ikm{1, 2, 3};
  ASSERT_FALSE(hs.MixIntoKey(ikm));
  std::array<std::uint8_t, 32> w{}, r{};
  // The second half, r, is the cipher key after a mix, so the reference below seals with r; w
  // would be the next salt.
  ASSERT_FALSE(extractAndExpand(salt, ikm, w, r));

  Bytes pt{'h', 'i'};
  for (std::uint32_t n : {0u, 1u}) {
    // Copied before Encrypt replaces the hash. In the second round it already covers the first
    // ciphertext.
    auto ad = hs.hash();
    Bytes want, got;
    auto iv = generateIV(n);
    EXPECT_EQ(hex(iv), n == 0 ? "000000000000000000000000" : "000000000000000000000001");
    ASSERT_FALSE(gcm::Encrypt(r, iv, pt, ad, want));
    ASSERT_FALSE(hs.Encrypt(pt, got));
    EXPECT_EQ(hex(got), hex(want)) << n;
    EXPECT_EQ(got.size(), pt.size() + 16);
  }
  EXPECT_EQ(hs.counter(), 2u);
}

TEST(NoiseHandshake, FailedDecryptAdvancesCounterKeepsHash) {
  NoiseHandshake tx, rx;
  tx.Start(kPattern, kHeader);
  rx.Start(kPattern, kHeader);
  Bytes secret(32, 9);
  ASSERT_FALSE(tx.MixIntoKey(secret));
  ASSERT_FALSE(rx.MixIntoKey(secret));
  Bytes c0, c1, out;
  ASSERT_FALSE(tx.Encrypt(Bytes{1}, c0));
  Bytes bad = c0;
  bad[0] ^= 1;
  auto before = rx.hash();
  EXPECT_TRUE(tobrin::Is(rx.Decrypt(bad, out), gcm::ErrAuthFailed()));
  // Authenticate runs only after a successful open, so a refused message leaves the transcript
  // alone although its nonce is spent.
  EXPECT_EQ(rx.hash(), before);
  EXPECT_EQ(rx.counter(), 1u);
  // The receiver has moved past counter 0, so even the genuine frame fails now.
  EXPECT_TRUE(rx.Decrypt(c0, out));

  // In step, both sides agree on plaintext and transcript.
  NoiseHandshake a, b;
  a.Start(kPattern, kHeader);
  b.Start(kPattern, kHeader);
  ASSERT_FALSE(a.MixIntoKey(secret));
  ASSERT_FALSE(b.MixIntoKey(secret));
  ASSERT_FALSE(a.Encrypt(Bytes{4, 5, 6}, c1));
  ASSERT_FALSE(b.Decrypt(c1, out));
  EXPECT_EQ(out, (Bytes{4, 5, 6}));
  EXPECT_EQ(a.hash(), b.hash());
}

TEST(NoiseHandshake, SharedSecretBothWaysAndLowOrderRefused) {
  Bytes pa(32, 0), pb(32, 0);
  // Two fixed, different private keys: pa runs from 1 to 32, pb from 77 down to 46.
  for (int i = 0; i < 32; ++i) pa[i] = i + 1, pb[i] = 77 - i;
  auto pub = [](const Bytes& priv) {
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
    Bytes p(32);
    std::size_t n = 32;
    EVP_PKEY_get_raw_public_key(k, p.data(), &n);
    EVP_PKEY_free(k);
    return p;
  };
  NoiseHandshake a, b;
  a.Start(kPattern, kHeader);
  b.Start(kPattern, kHeader);
  ASSERT_FALSE(a.MixSharedSecretIntoKey(pa, pub(pb)));
  ASSERT_FALSE(b.MixSharedSecretIntoKey(pb, pub(pa)));
  Bytes c, out;
  ASSERT_FALSE(a.Encrypt(Bytes{1, 2}, c));
  ASSERT_FALSE(b.Decrypt(c, out));

  Bytes zero_point(32, 0);
  auto err = a.MixSharedSecretIntoKey(pa, zero_point);
  ASSERT_TRUE(err);
  // A search by rfind from position 0 can match only at the start, so this checks the prefix put
  // before the x25519 error.
  EXPECT_EQ(err.message().rfind("failed to do x25519 scalar multiplication: ", 0), 0u) << err.message();
}

TEST(Gcmutil, KeySizesAndErrors) {
  for (std::size_t n : {16u, 24u, 32u}) {
    Bytes key(n, 3), iv(12, 0), out, back;
    ASSERT_FALSE(gcm::Encrypt(key, iv, Bytes{9, 9}, Bytes{1}, out)) << n;
    ASSERT_FALSE(gcm::Decrypt(key, iv, out, Bytes{1}, back)) << n;
    EXPECT_EQ(back, (Bytes{9, 9}));
    // Same key, nonce and ciphertext, but other associated data: the tag covers that too, so the
    // open must fail.
    EXPECT_TRUE(tobrin::Is(gcm::Decrypt(key, iv, out, Bytes{2}, back), gcm::ErrAuthFailed()));
  }
  Bytes out;
  auto e = gcm::Encrypt(Bytes(15, 0), Bytes(12, 0), {}, {}, out);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("failed to initialize AES cipher: ", 0), 0u);
  EXPECT_TRUE(tobrin::Is(gcm::Encrypt(Bytes(32, 0), Bytes(11, 0), {}, {}, out), gcm::ErrBadNonceSize()));
}
