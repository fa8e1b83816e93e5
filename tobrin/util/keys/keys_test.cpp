#include "tobrin/util/keys/keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal/signal_protocol.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "tobrin/util/keys/signal_context.h"

namespace tobrin::keys {
namespace {

Key32 from_hex(const char* h) {
  Key32 k{};
  for (size_t i = 0; i < 32; ++i) {
    unsigned v;
    std::sscanf(h + 2 * i, "%2x", &v);
    k[i] = static_cast<uint8_t>(v);
  }
  return k;
}

TEST(Keys, NewKeyPairIsClampedAndFresh) {
  std::set<Key32> seen;
  for (int i = 0; i < 200; ++i) {
    KeyPair kp = NewKeyPair();
    EXPECT_EQ(kp.Priv[0] % 8, 0);
    EXPECT_GE(kp.Priv[31], 64);
    EXPECT_LE(kp.Priv[31], 127);
    EXPECT_EQ(NewKeyPairFromPrivateKey(kp.Priv).Pub, kp.Pub);
    seen.insert(kp.Priv);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Keys, PublicKeyIsX25519OfTheBasePoint) {
  // The published X25519 test vector; the private key is used as given.
  Key32 priv = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  KeyPair a = NewKeyPairFromPrivateKey(priv);
  KeyPair b = NewKeyPairFromPrivateKey(priv);
  EXPECT_EQ(a.Priv, priv);
  EXPECT_EQ(a.Pub, from_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(a.Pub, b.Pub);
}

TEST(Keys, SignedPreKeyVerifiesOverTypeByteAndKeyOnly) {
  KeyPair identity = NewKeyPair();
  PreKey spk = identity.CreateSignedPreKey(7);
  EXPECT_EQ(spk.KeyID, 7u);
  ASSERT_TRUE(spk.Signature_.has_value());
  std::vector<uint8_t> msg{DJB_TYPE};
  msg.insert(msg.end(), spk.Pub.begin(), spk.Pub.end());
  EXPECT_TRUE(VerifySignature(identity.Pub, msg, *spk.Signature_));
  EXPECT_FALSE(VerifySignature(identity.Pub, std::vector<uint8_t>(spk.Pub.begin(), spk.Pub.end()), *spk.Signature_));
  EXPECT_FALSE(VerifySignature(spk.Pub, msg, *spk.Signature_));
  Signature flipped = *spk.Signature_;
  flipped[10] ^= 1;
  EXPECT_FALSE(VerifySignature(identity.Pub, msg, flipped));
  EXPECT_FALSE(NewPreKey(3).Signature_.has_value());
}

TEST(Keys, OneContextSignsFromManyThreads) {
  signal_context* ctx = SignalContext();
  EXPECT_EQ(ctx, SignalContext());
  KeyPair identity = NewKeyPair();
  std::vector<std::jthread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        PreKey p = identity.CreateSignedPreKey(static_cast<uint32_t>(i));
        std::vector<uint8_t> msg{DJB_TYPE};
        msg.insert(msg.end(), p.Pub.begin(), p.Pub.end());
        if (VerifySignature(identity.Pub, msg, *p.Signature_)) ++good;
      }
    });
  threads.clear();
  EXPECT_EQ(good.load(), 80);
}

}  // namespace
}  // namespace tobrin::keys
