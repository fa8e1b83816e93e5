#include "tobrin/util/keys/keys.h"

#include <openssl/rand.h>
#include <signal/curve.h>
#include <sodium.h>
#include <signal/signal_protocol.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tobrin/util/keys/signal_context.h"

namespace tobrin::keys {
namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "tobrin: %s\n", what);
  std::abort();
}

void sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) fatal("the curve library failed to start");
}

}  // namespace

KeyPair NewKeyPairFromPrivateKey(const Key32& priv) {
  sodium_ready();
  KeyPair kp;
  kp.Priv = priv;
  if (crypto_scalarmult_curve25519_base(kp.Pub.data(), priv.data()) != 0)
    fatal("X25519 public key computation failed");
  return kp;
}

bool X25519(const uint8_t* priv, const uint8_t* pub, Key32& out) {
  sodium_ready();
  if (crypto_scalarmult_curve25519(out.data(), priv, pub) == 0) return true;
  out.fill(0);
  return false;
}

KeyPair NewKeyPair() {
  Key32 priv;
  if (RAND_bytes(priv.data(), static_cast<int>(priv.size())) != 1) fatal("the random source failed");
  priv[0] &= 248;
  priv[31] &= 127;
  priv[31] |= 64;
  return NewKeyPairFromPrivateKey(priv);
}

PreKey NewPreKey(uint32_t key_id) {
  PreKey pk;
  static_cast<KeyPair&>(pk) = NewKeyPair();
  pk.KeyID = key_id;
  return pk;
}

Signature SignMessage(const Key32& priv, std::span<const uint8_t> message) {
  signal_context* ctx = SignalContext();
  ec_private_key* key = nullptr;
  if (curve_decode_private_point(&key, priv.data(), priv.size(), ctx) != 0) fatal("cannot load a private key");
  signal_buffer* sig = nullptr;
  int rc = curve_calculate_signature(ctx, &sig, key, message.data(), message.size());
  SIGNAL_UNREF(key);
  if (rc != 0 || !sig || signal_buffer_len(sig) != 64) fatal("XEdDSA signing failed");
  Signature out;
  std::memcpy(out.data(), signal_buffer_data(sig), 64);
  signal_buffer_free(sig);
  return out;
}

bool VerifySignature(const Key32& pub, std::span<const uint8_t> message, const Signature& sig) {
  signal_context* ctx = SignalContext();
  uint8_t serialised[33];
  serialised[0] = DJB_TYPE;
  std::memcpy(serialised + 1, pub.data(), 32);
  ec_public_key* key = nullptr;
  if (curve_decode_point(&key, serialised, sizeof serialised, ctx) != 0) return false;
  int rc = curve_verify_signature(key, message.data(), message.size(), sig.data(), sig.size());
  SIGNAL_UNREF(key);
  return rc == 1;
}

Signature KeyPair::Sign(const KeyPair& other) const {
  uint8_t message[33];
  message[0] = DJB_TYPE;
  std::memcpy(message + 1, other.Pub.data(), 32);
  return SignMessage(Priv, message);
}

PreKey KeyPair::CreateSignedPreKey(uint32_t key_id) const {
  PreKey pk = NewPreKey(key_id);
  pk.Signature_ = Sign(pk);
  return pk;
}

}  // namespace tobrin::keys
