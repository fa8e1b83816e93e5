// Curve25519 key pairs of the device (noise key, identity key, pre-keys) and
// the signed pre-key, whose public key the identity key signs with XEdDSA.
//
// The functions keep no state and are safe from any thread. A failing random
// source ends the program: no key may come from a broken generator.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace tobrin::keys {

using Key32 = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

// The type byte of a Curve25519 public key in its serialised Signal form.
inline constexpr uint8_t DJB_TYPE = 0x05;

struct PreKey;

struct KeyPair {
  Key32 Pub{};
  Key32 Priv{};

  // The new pre-key `key_id`, signed by this (identity) pair.
  PreKey CreateSignedPreKey(uint32_t key_id) const;
  // XEdDSA signature by this pair over 0x05 followed by `other.Pub`.
  Signature Sign(const KeyPair& other) const;

  friend bool operator==(const KeyPair&, const KeyPair&) = default;
};

struct PreKey : KeyPair {
  uint32_t KeyID = 0;
  std::optional<Signature> Signature_;
};

// 32 random bytes, clamped, and their public key.
KeyPair NewKeyPair();
// `priv` as given (no clamping) and its X25519 public key.
KeyPair NewKeyPairFromPrivateKey(const Key32& priv);
// X25519 agreement of `priv` (clamped as the function does) with `pub`. False,
// with `out` zeroed, for a low-order `pub`: the shared secret would be zero.
bool X25519(const uint8_t* priv, const uint8_t* pub, Key32& out);
PreKey NewPreKey(uint32_t key_id);

// XEdDSA signature by `priv` over `message`.
Signature SignMessage(const Key32& priv, std::span<const uint8_t> message);
// True when `sig` is a valid XEdDSA signature of `message` by `pub`.
bool VerifySignature(const Key32& pub, std::span<const uint8_t> message, const Signature& sig);

}  // namespace tobrin::keys
