// Test helpers over the Signal library for devices of this package: a
// pre-key bundle of a device, session set-up from it, one encrypt and one
// decrypt, group sender-key sessions and messages, each through a
// `SignalStore` bound to the given context.
#pragma once

#include <signal/curve.h>
#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/protocol.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/session_pre_key.h>
#include <signal/signal_protocol.h>

#include <string>

#include "tobrin/store/signal.h"
#include "tobrin/util/keys/signal_context.h"

namespace tobrin::store::memstore {

// A serialized message with the type needed to parse it again, as the bytes go to a different
// parser for each type. `Decrypt` compares `Type` only with the pre-key type, so any other value,
// the default 0 included, is parsed as an ordinary signal message.
struct SignalMessage {
  int Type = 0;  // CIPHERTEXT_PREKEY_TYPE or CIPHERTEXT_SIGNAL_TYPE
  Bytes Data;
};

// The caller owns the returned key and must release it with `SIGNAL_UNREF`.
inline ec_public_key* decode_public(const keys::Key32& pub) {
  uint8_t buf[33];
  // The library expects a type byte before the 32 key bytes, hence 33 in all; the bare 32 bytes
  // would be refused.
  buf[0] = keys::DJB_TYPE;
  std::copy(pub.begin(), pub.end(), buf + 1);
  ec_public_key* key = nullptr;
  curve_decode_point(&key, buf, sizeof buf, keys::SignalContext());
  return key;
}

// The address points into `name`, which must outlive it.
inline signal_protocol_address signal_address(const std::string& name, int32_t device) {
  // Only the pointer and length are kept, so a temporary string passed as `name` would leave the
  // address dangling after the statement.
  return {name.c_str(), name.size(), device};
}

// Sets up a session of `from` with `to` (named `to_name`:1) from a bundle of
// `to`'s keys and one of its fresh one-time pre-keys.
inline Error BuildSession(const std::shared_ptr<Device>& from, const rt::Context& ctx,
                          const std::shared_ptr<Device>& to, const std::string& to_name) {
  // Drawn from the store of `to`, which must still find this key by its id when it decrypts the
  // first pre-key message. A new key for each call keeps two sessions from using the same one.
  auto pre = to->PreKeys->GenOnePreKey(ctx);
  if (!pre) return pre.error();
  ec_public_key* pre_pub = decode_public(pre->Pub);
  ec_public_key* signed_pub = decode_public(to->SignedPreKey.Pub);
  ec_public_key* identity = decode_public(to->IdentityKey.Pub);
  session_pre_key_bundle* bundle = nullptr;
  // Device 1 here must agree with the address built below. The signature is dereferenced and read
  // as 64 bytes, so `to` must already have a signed pre-key with its signature.
  int rc = session_pre_key_bundle_create(&bundle, to->RegistrationID, 1, pre->KeyID, pre_pub, to->SignedPreKey.KeyID,
                                         signed_pub, to->SignedPreKey.Signature_->data(), 64, identity);
  // The bundle takes references of its own, so these are dropped whether or not it was created.
  SIGNAL_UNREF(pre_pub);
  SIGNAL_UNREF(signed_pub);
  SIGNAL_UNREF(identity);
  // No `SignalStore` exists yet to turn the code into an error, so the number is reported
  // directly.
  if (rc < 0) return Errorfv("bundle: %d", rc);
  SignalStore store(from, ctx);
  auto addr = signal_address(to_name, 1);
  session_builder* builder = nullptr;
  rc = session_builder_create(&builder, store.get(), &addr, keys::SignalContext());
  // Checks the signature on the signed pre-key and stores the new session through `store`. Nothing
  // is sent: `to` learns of the session from the first message `Encrypt` makes.
  if (rc >= 0) rc = session_builder_process_pre_key_bundle(builder, bundle);
  session_builder_free(builder);
  SIGNAL_UNREF(bundle);
  return rc < 0 ? store.Err(rc) : Error{};
}

// Needs a session with `to_name`, from `BuildSession` or from an earlier decrypted pre-key
// message. Each call advances the stored session, so encrypting the same text twice gives
// different messages. Until a reply has been decrypted, the side that built the session produces
// pre-key messages.
inline Result<SignalMessage> Encrypt(const std::shared_ptr<Device>& from, const rt::Context& ctx,
                                     const std::string& to_name, const std::string& plaintext) {
  SignalStore store(from, ctx);
  // The cipher keeps a pointer to this address, so it must live until the cipher is freed.
  auto addr = signal_address(to_name, 1);
  session_cipher* cipher = nullptr;
  int rc = session_cipher_create(&cipher, store.get(), &addr, keys::SignalContext());
  if (rc < 0) return store.Err(rc);
  ciphertext_message* msg = nullptr;
  rc = session_cipher_encrypt(cipher, reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(), &msg);
  session_cipher_free(cipher);
  if (rc < 0) return store.Err(rc);
  // The buffer belongs to `msg`, so its bytes are copied out before the message is released and it
  // is not freed separately.
  signal_buffer* ser = ciphertext_message_get_serialized(msg);
  SignalMessage out{ciphertext_message_get_type(msg),
                    Bytes(signal_buffer_data(ser), signal_buffer_data(ser) + signal_buffer_len(ser))};
  SIGNAL_UNREF(msg);
  return out;
}

// Reads a message made by `Encrypt` on the other side. A pre-key message also sets up the
// receiver's session, so `to` needs no `BuildSession` first; an ordinary message needs the session
// to exist. Success advances the stored session, so decrypting the same message again fails.
inline Result<std::string> Decrypt(const std::shared_ptr<Device>& to, const rt::Context& ctx,
                                   const std::string& from_name, const SignalMessage& m) {
  SignalStore store(to, ctx);
  auto addr = signal_address(from_name, 1);
  session_cipher* cipher = nullptr;
  int rc = session_cipher_create(&cipher, store.get(), &addr, keys::SignalContext());
  if (rc < 0) return store.Err(rc);
  signal_buffer* plain = nullptr;
  if (m.Type == CIPHERTEXT_PREKEY_TYPE) {
    pre_key_signal_message* pm = nullptr;
    rc = pre_key_signal_message_deserialize(&pm, m.Data.data(), m.Data.size(), keys::SignalContext());
    // Runs only if parsing succeeded. On a parse failure `pm` is still null, which `SIGNAL_UNREF`
    // accepts, and `rc` carries the error past the clean-up.
    if (rc >= 0) rc = session_cipher_decrypt_pre_key_signal_message(cipher, pm, nullptr, &plain);
    SIGNAL_UNREF(pm);
  } else {
    signal_message* sm = nullptr;
    rc = signal_message_deserialize(&sm, m.Data.data(), m.Data.size(), keys::SignalContext());
    if (rc >= 0) rc = session_cipher_decrypt_signal_message(cipher, sm, nullptr, &plain);
    SIGNAL_UNREF(sm);
  }
  session_cipher_free(cipher);
  if (rc < 0) return store.Err(rc);
  // Built from pointer and length, so zero bytes in the text survive. Unlike a serialized message
  // buffer, `plain` belongs to this function and is freed after the copy.
  std::string out(reinterpret_cast<const char*>(signal_buffer_data(plain)), signal_buffer_len(plain));
  signal_buffer_free(plain);
  return out;
}

// Group sender keys, the group named `group` and each sender by `name`:1.
inline signal_protocol_sender_key_name sender_key_name(const std::string& group, const std::string& name) {
  // Holds pointers into both strings, so `group` and `name` must outlive the result.
  return {group.c_str(), group.size(), signal_address(name, 1)};
}

// The sender's own group session; returns its distribution message.
inline Result<Bytes> CreateGroupSession(const std::shared_ptr<Device>& self, const rt::Context& ctx,
                                        const std::string& group, const std::string& self_name) {
  SignalStore store(self, ctx);
  auto name = sender_key_name(group, self_name);
  group_session_builder* builder = nullptr;
  int rc = group_session_builder_create(&builder, store.get(), keys::SignalContext());
  sender_key_distribution_message* dist = nullptr;
  // Creates a sender key only if none is stored for this name; otherwise it describes the existing
  // one at its current position. A member who gets the message after two group messages were
  // encrypted can therefore read from the third on.
  if (rc >= 0) rc = group_session_builder_create_session(builder, &dist, &name);
  group_session_builder_free(builder);
  if (rc < 0) return store.Err(rc);
  // The cast is valid because a distribution message begins with the common ciphertext message
  // structure.
  signal_buffer* ser = ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(dist));
  Bytes out(signal_buffer_data(ser), signal_buffer_data(ser) + signal_buffer_len(ser));
  SIGNAL_UNREF(dist);
  return out;
}

// Files the sender's key under group and sender, and must run before `GroupDecrypt` with the same
// two names. `sender_name` has to name the device that made `dist`, as the receiver's record is
// found by that name alone.
inline Error ProcessGroupSession(const std::shared_ptr<Device>& self, const rt::Context& ctx,
                                 const std::string& group, const std::string& sender_name, const Bytes& dist) {
  sender_key_distribution_message* msg = nullptr;
  int rc = sender_key_distribution_message_deserialize(&msg, dist.data(), dist.size(), keys::SignalContext());
  if (rc < 0) return Errorfv("distribution message: %d", rc);
  SignalStore store(self, ctx);
  auto name = sender_key_name(group, sender_name);
  group_session_builder* builder = nullptr;
  rc = group_session_builder_create(&builder, store.get(), keys::SignalContext());
  if (rc >= 0) rc = group_session_builder_process_session(builder, &name, msg);
  group_session_builder_free(builder);
  SIGNAL_UNREF(msg);
  return rc < 0 ? store.Err(rc) : Error{};
}

// Needs `CreateGroupSession` first with the same `group` and `self_name`; without a stored sender
// key it fails. One ciphertext serves all members who processed the distribution message, and each
// call moves the sender's chain one step on.
inline Result<Bytes> GroupEncrypt(const std::shared_ptr<Device>& self, const rt::Context& ctx,
                                  const std::string& group, const std::string& self_name,
                                  const std::string& plaintext) {
  SignalStore store(self, ctx);
  auto name = sender_key_name(group, self_name);
  group_cipher* cipher = nullptr;
  int rc = group_cipher_create(&cipher, store.get(), &name, keys::SignalContext());
  if (rc < 0) return store.Err(rc);
  ciphertext_message* msg = nullptr;
  rc = group_cipher_encrypt(cipher, reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(), &msg);
  group_cipher_free(cipher);
  if (rc < 0) return store.Err(rc);
  signal_buffer* ser = ciphertext_message_get_serialized(msg);
  Bytes out(signal_buffer_data(ser), signal_buffer_data(ser) + signal_buffer_len(ser));
  SIGNAL_UNREF(msg);
  return out;
}

// Parses before opening the store, so malformed bytes leave the stored keys untouched. The library
// checks the sender's signature and steps the stored chain to the message's position, so a
// repeated message is an error.
inline Result<std::string> GroupDecrypt(const std::shared_ptr<Device>& self, const rt::Context& ctx,
                                        const std::string& group, const std::string& sender_name,
                                        const Bytes& data) {
  sender_key_message* msg = nullptr;
  int rc = sender_key_message_deserialize(&msg, data.data(), data.size(), keys::SignalContext());
  if (rc < 0) return Errorfv("sender key message: %d", rc);
  SignalStore store(self, ctx);
  auto name = sender_key_name(group, sender_name);
  group_cipher* cipher = nullptr;
  rc = group_cipher_create(&cipher, store.get(), &name, keys::SignalContext());
  signal_buffer* plain = nullptr;
  if (rc >= 0) rc = group_cipher_decrypt(cipher, msg, nullptr, &plain);
  // The cipher and the message are released before `rc` is examined, so the failure path leaks
  // neither.
  group_cipher_free(cipher);
  SIGNAL_UNREF(msg);
  if (rc < 0) return store.Err(rc);
  std::string out(reinterpret_cast<const char*>(signal_buffer_data(plain)), signal_buffer_len(plain));
  signal_buffer_free(plain);
  return out;
}

}  // namespace tobrin::store::memstore
