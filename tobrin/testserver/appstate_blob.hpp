// Test helpers that build app-state collections the way the phone's side
// does, with bare OpenSSL (never the library's own code): the five keys of a
// sync key by HKDF-SHA256, records encrypted with AES-256-CBC and their value
// MAC (HMAC-SHA512 cut to 32 bytes) and index MAC (HMAC-SHA256), the 128-byte
// integrity hash as 64 little-endian words of HKDF expansions, and snapshot
// and patch MACs (HMAC-SHA256). Header-only.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "waServerSync/WAWebProtobufsServerSync.pb.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"

namespace tobrin::testserver {

// One-shot HKDF-SHA256 that returns n bytes. No salt is set, so HKDF falls back to its default of
// a zero-filled one, and n serves both as the size of the buffer and as the length asked of the
// derivation.
inline std::string as_hkdf(const std::string& key, const std::string& info, std::size_t n) {
  std::string out(n, '\0');
  EVP_PKEY_CTX* k = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  // The checks short-circuit from left to right, which matters because derive_init has to succeed
  // before the digest, key and info can be set on the context.
  if (!k || EVP_PKEY_derive_init(k) <= 0 || EVP_PKEY_CTX_set_hkdf_md(k, EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(k, reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(k, reinterpret_cast<const unsigned char*>(info.data()), static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(k, reinterpret_cast<unsigned char*>(out.data()), &n) <= 0)
    throw std::runtime_error("hkdf failed");
  EVP_PKEY_CTX_free(k);
  return out;
}

// Returns the whole MAC, 32 bytes for SHA-256 and 64 for SHA-512; a caller that needs a shorter
// one cuts it itself, as as_record does.
inline std::string as_hmac(const EVP_MD* md, const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       mac, &n);
  return std::string(reinterpret_cast<const char*>(mac), n);
}

// Fills from the last byte backwards while shifting v down, so 258 (0x0102) becomes six zero bytes
// followed by 01 02.
inline std::string as_be64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int k = 7; k >= 0; --k, v >>= 8) out[k] = static_cast<char>(v & 0xff);
  return out;
}

inline std::string as_random(std::size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

// A sync key: its ID and data, and the five keys cut from the expansion.
struct AsKey {
  std::string id, data;
  std::string index, enc, valueMAC, snapshotMAC, patchMAC;
  // The expansion reads the member data and not the parameter keyData, which has already been
  // moved from at this point.
  AsKey(std::string keyID, std::string keyData) : id(std::move(keyID)), data(std::move(keyData)) {
    const std::string e = as_hkdf(data, "WhatsApp Mutation Keys", 160);
    // The 160 bytes are five 32-byte slices in a fixed order. Moving an offset changes which key
    // encrypts and which ones authenticate, and a reader that cuts the expansion in this order
    // would then reject the records.
    index = e.substr(0, 32), enc = e.substr(32, 32), valueMAC = e.substr(64, 32), snapshotMAC = e.substr(96, 32),
    patchMAC = e.substr(128, 32);
  }
  static AsKey fresh(const std::string& id) { return AsKey(id, as_random(32)); }
};

// The integrity hash: the sum of the expansions of the live value MACs.
inline void as_lthash(std::array<std::uint8_t, 128>& h, const std::string& valueMAC, bool add) {
  // 128 bytes of expansion give one 16-bit word for each of the 64 words of the hash.
  const std::string e = as_hkdf(valueMAC, "WhatsApp Patch Integrity", 128);
  for (int i = 0; i < 128; i += 2) {
    std::uint16_t x = static_cast<std::uint16_t>(h[i] | (h[i + 1] << 8));
    // The bytes of e are char, which may be signed, so they pass through uint8_t first. Otherwise
    // a byte such as 0x80 would be sign-extended and set the upper bits of the word.
    const std::uint16_t y =
        static_cast<std::uint16_t>(static_cast<std::uint8_t>(e[i]) | (static_cast<std::uint8_t>(e[i + 1]) << 8));
    // Each word wraps modulo 65536 and carries nothing into its neighbour: 0xfff0 plus 0x0020
    // gives 0x0010, and subtracting 0x0020 gives 0xfff0 back. That makes removal the exact inverse
    // of addition and the order of the records irrelevant.
    x = add ? static_cast<std::uint16_t>(x + y) : static_cast<std::uint16_t>(x - y);
    h[i] = static_cast<std::uint8_t>(x & 0xff);
    h[i + 1] = static_cast<std::uint8_t>(x >> 8);
  }
}

// Only pointers reach OpenSSL, so key must hold 32 bytes and iv 16. CBC padding is on by default
// and adds 1 to 16 bytes: 20 bytes of plaintext become 32, and 16 also become 32, which is why the
// buffer has 16 bytes to spare.
inline std::string as_encrypt(const std::string& key, const std::string& iv, const std::string& plain) {
  std::string ct(plain.size() + 16, '\0');
  int l1 = 0, l2 = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(ct.data()), &l1,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // The last padded block goes right behind the l1 bytes already written, and the two lengths
  // together give the final size.
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(ct.data()) + l1, &l2);
  EVP_CIPHER_CTX_free(c);
  ct.resize(l1 + l2);
  return ct;
}

// One mutation to encode: the operation (0 SET, 1 REMOVE), the index as its
// JSON text, the action and its version.
struct AsMutation {
  int op = 0;
  // Used twice by as_record: in the clear as input of the index MAC, and inside the encrypted
  // data.
  std::string index;
  WAWebProtobufSyncAction::SyncActionValue value;
  int version = 2;
};

// A record under a key: IV ‖ ciphertext ‖ value MAC, and the index MAC.
inline WAWebProtobufsServerSync::SyncdRecord as_record(const AsKey& key, const AsMutation& m) {
  WAWebProtobufSyncAction::SyncActionData d;
  d.set_index(m.index);
  *d.mutable_value() = m.value;
  d.set_padding(std::string(4, '\0'));
  d.set_version(m.version);
  // A new IV for each call means that encoding the same mutation twice gives different ciphertexts
  // and value MACs. Take the MAC from the record in hand; encoding again does not reproduce it.
  const std::string iv = as_random(16);
  const std::string content = iv + as_encrypt(key.enc, iv, d.SerializeAsString());
  // The MAC input starts with the operation plus one, so SET is byte 1 and REMOVE is byte 2.
  std::string macInput(1, static_cast<char>(m.op + 1));
  // The trailer counts the bytes in front of the content, the operation byte and the key ID. A
  // 6-byte ID such as "K2-key" gives 7, written as eight big-endian bytes.
  macInput += key.id + content + as_be64(key.id.size() + 1);
  const std::string valueMAC = as_hmac(EVP_sha512(), key.valueMAC, macInput).substr(0, 32);
  WAWebProtobufsServerSync::SyncdRecord r;
  // Depends on the index key and the index text alone, with no random part, so a later mutation of
  // the same index under the same key gets the same MAC. AsCollection::patch relies on this to
  // find the record it replaces.
  r.mutable_index()->set_blob(as_hmac(EVP_sha256(), key.index, m.index));
  r.mutable_value()->set_blob(content + valueMAC);
  r.mutable_keyid()->set_id(key.id);
  return r;
}

// Reads the MAC back from the tail of the blob, which must therefore hold at least 32 bytes.
inline std::string as_value_mac(const WAWebProtobufsServerSync::SyncdRecord& r) {
  const std::string& b = r.value().blob();
  return b.substr(b.size() - 32);
}

// A collection as the server keeps it: version, hash and the live records' value MACs.
struct AsCollection {
  std::string name;
  std::uint64_t version = 0;
  std::array<std::uint8_t, 128> hash{};
  std::map<std::string, std::string> live{};  // index MAC → value MAC

  // Covers the current hash, version and name, in that order, so both members must be up to date
  // before the call.
  std::string snapshotMAC(const AsKey& key) const {
    return as_hmac(EVP_sha256(), key.snapshotMAC,
                   std::string(reinterpret_cast<const char*>(hash.data()), 128) + as_be64(version) + name);
  }

  // Adds to the present hash and live map without clearing them, so it expects a collection that
  // is still empty and mutations with distinct indexes.
  WAWebProtobufsServerSync::SyncdSnapshot snapshot(const AsKey& key, std::uint64_t v, const std::vector<AsMutation>& ms) {
    WAWebProtobufsServerSync::SyncdSnapshot s;
    version = v;
    for (const auto& m : ms) {
      auto r = as_record(key, m);
      as_lthash(hash, as_value_mac(r), true);
      live[r.index().blob()] = as_value_mac(r);
      *s.add_records() = r;
    }
    s.mutable_version()->set_version(v);
    s.set_mac(snapshotMAC(key));
    s.mutable_keyid()->set_id(key.id);
    return s;
  }

  // Applies the mutations in order to the state left by earlier calls, so patches must be built in
  // the sequence in which they are to be applied.
  WAWebProtobufsServerSync::SyncdPatch patch(const AsKey& key, std::uint64_t v, const std::vector<AsMutation>& ms) {
    WAWebProtobufsServerSync::SyncdPatch p;
    version = v;
    std::string valueMACs;
    for (const auto& m : ms) {
      auto r = as_record(key, m);
      const std::string& im = r.index().blob();
      // The old value leaves the hash before a new one enters, so that one value per index is
      // counted. An index that is not live has nothing to subtract.
      if (auto it = live.find(im); it != live.end()) {
        as_lthash(hash, it->second, false);
        live.erase(it);
      }
      // A REMOVE stops after the subtraction. With records for mute, pin and archive, a patch that
      // removes the pin leaves two live entries and a hash over those two.
      if (m.op == 0) {
        as_lthash(hash, as_value_mac(r), true);
        live[im] = as_value_mac(r);
      }
      // The value MAC of a REMOVE joins the patch MAC input too, although it never enters the
      // hash.
      valueMACs += as_value_mac(r);
      auto* mu = p.add_mutations();
      mu->set_operation(m.op);
      *mu->mutable_record() = r;
    }
    p.mutable_version()->set_version(v);
    // Has to follow the loop, since it signs the hash after all mutations, and to precede the
    // patch MAC, which takes this MAC as its first input.
    p.set_snapshotmac(snapshotMAC(key));
    p.set_patchmac(as_hmac(EVP_sha256(), key.patchMAC, p.snapshotmac() + valueMACs + as_be64(v) + name));
    p.mutable_keyid()->set_id(key.id);
    return p;
  }
};

// Actions of the mutation table.
inline WAWebProtobufSyncAction::SyncActionValue as_contact(const std::string& first, const std::string& full) {
  WAWebProtobufSyncAction::SyncActionValue v;
  // The same fixed timestamp is used by all the action builders here, so records do not depend on
  // the clock.
  v.set_timestamp(1700000000000);
  v.mutable_contactaction()->set_firstname(first);
  v.mutable_contactaction()->set_fullname(full);
  return v;
}
inline WAWebProtobufSyncAction::SyncActionValue as_mute(bool muted, std::int64_t end) {
  WAWebProtobufSyncAction::SyncActionValue v;
  v.set_timestamp(1700000000000);
  v.mutable_muteaction()->set_muted(muted);
  v.mutable_muteaction()->set_muteendtimestamp(end);
  return v;
}
inline WAWebProtobufSyncAction::SyncActionValue as_pin(bool pinned) {
  WAWebProtobufSyncAction::SyncActionValue v;
  v.set_timestamp(1700000000000);
  v.mutable_pinaction()->set_pinned(pinned);
  return v;
}
inline WAWebProtobufSyncAction::SyncActionValue as_archive(bool archived) {
  WAWebProtobufSyncAction::SyncActionValue v;
  v.set_timestamp(1700000000000);
  v.mutable_archivechataction()->set_archived(archived);
  return v;
}
inline WAWebProtobufSyncAction::SyncActionValue as_push_name(const std::string& name) {
  WAWebProtobufSyncAction::SyncActionValue v;
  v.set_timestamp(1700000000000);
  v.mutable_pushnamesetting()->set_name(name);
  return v;
}
inline WAWebProtobufSyncAction::SyncActionValue as_nct_salt(const std::string& salt) {
  WAWebProtobufSyncAction::SyncActionValue v;
  v.set_timestamp(1700000000000);
  v.mutable_nctsaltsyncaction()->set_salt(salt);
  return v;
}

// A gzip member of the text, as the phone sends a recovery snapshot.
inline std::string gzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The output is sized for the worst case up front, because deflate is called just once with
  // Z_FINISH and must fit everything in that call.
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace tobrin::testserver
