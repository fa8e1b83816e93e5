// Names, error values, key expansion and lookup, the MAC recipes and the hash update.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <nlohmann/json.hpp>

#include "tobrin/appstate/appstate.h"
#include "tobrin/appstate/lthash/lthash.h"
#include "tobrin/util/hkdfutil/hkdfutil.h"
#include "waServerSync/WAWebProtobufsServerSync.pb.h"

namespace tobrin::appstate {

const std::vector<WAPatchName>& AllPatchNames() {
  static const std::vector<WAPatchName> names{WAPatchCriticalBlock, WAPatchCriticalUnblockLow, WAPatchRegularHigh,
                                              WAPatchRegular, WAPatchRegularLow};
  return names;
}

// One shared instance per error, built on first use. Callers wrap it with %w and recognise it
// through Is, as ad_listText does, so its identity matters more than its text.
const Error& ErrMissingPreviousSetValueOperation() {
  static const Error e = Error::New("missing value MAC of previous SET operation");
  return e;
}
const Error& ErrMismatchingLTHash() {
  static const Error e = Error::New("mismatching LTHash");
  return e;
}
const Error& ErrMismatchingPatchMAC() {
  static const Error e = Error::New("mismatching patch MAC");
  return e;
}
const Error& ErrMismatchingContentMAC() {
  static const Error e = Error::New("mismatching content MAC");
  return e;
}
const Error& ErrMismatchingIndexMAC() {
  static const Error e = Error::New("mismatching index MAC");
  return e;
}
const Error& ErrKeyNotFound() {
  static const Error e = Error::New("didn't find app state key");
  return e;
}

std::string OperationName(std::int32_t op) {
  if (op == OperationSet) return "SET";
  if (op == OperationRemove) return "REMOVE";
  // An operation unknown to this code comes back as its decimal digits, so it can still be logged.
  return std::to_string(op);
}

namespace {

void ak_put_be64(std::uint8_t out[8], std::uint64_t v) {
  // Writes the lowest byte last: 258 becomes six zero bytes, then 1, then 2. The MAC recipes
  // depend on this byte order.
  for (int k = 7; k >= 0; --k) {
    out[k] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
}

ByteView ak_view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// An HMAC through the EVP_MAC interface. A failed step makes finish() throw.
class Hmac {
 public:
  // Does not throw on failure; ok_ records whether setup worked, and update and finish test it.
  Hmac(const char* digest, ByteView key) {
    static const std::uint8_t empty = 0;
    std::string name = digest;  // the parameter takes a writable string
    // The size 0 lets OpenSSL measure the string itself. The parameter points into name, which
    // lives until EVP_MAC_init has read it.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name.data(), 0),
                           OSSL_PARAM_construct_end()};
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx_ = mac_ ? EVP_MAC_CTX_new(mac_) : nullptr;
    // A null key pointer would mean that no key is given, so an empty key is passed as a valid
    // pointer with length 0.
    ok_ = ctx_ && EVP_MAC_init(ctx_, key.empty() ? &empty : key.data(), key.size(), params) == 1;
  }
  ~Hmac() {
    // Both free calls accept null, so this also works when the constructor stopped halfway.
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  // The object owns two raw OpenSSL pointers; a copy would free them twice.
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  void update(ByteView b) {
    // Once a step has failed, later updates are skipped, so ok_ cannot turn true again.
    if (ok_ && !b.empty()) ok_ = EVP_MAC_update(ctx_, b.data(), b.size()) == 1;
  }
  Bytes finish() {
    Bytes out(EVP_MAX_MD_SIZE);
    std::size_t len = 0;
    if (!ok_ || EVP_MAC_final(ctx_, out.data(), &len, out.size()) != 1) throw std::runtime_error("HMAC failed");
    // The buffer starts at the largest digest size and is cut to the real length: 32 bytes for
    // SHA256, 64 for SHA512.
    out.resize(len);
    return out;
  }

 private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
  bool ok_ = false;
};

}  // namespace

// The sizes are compared first, which keeps the read in bounds. CRYPTO_memcmp takes the same time
// wherever the bytes differ, unlike an ordinary compare.
bool equalMAC(ByteView a, ByteView b) { return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

Bytes concatAndHMAC(HashKind kind, ByteView key, std::initializer_list<ByteView> items) {
  Hmac h(kind == HashKind::SHA512 ? "SHA512" : "SHA256", key);
  // Gives the MAC of the items joined in the order listed, without building the joined buffer.
  for (const auto& item : items) h.update(item);
  return h.finish();
}

Bytes generateContentMAC(std::int32_t operation, ByteView data, ByteView keyID, ByteView key) {
  const std::uint8_t op = static_cast<std::uint8_t>(operation + 1);
  std::uint8_t keyLen[8];
  // The length counts the operation byte as well as the key id: a 6-byte id gives 7, written as
  // eight big-endian bytes.
  ak_put_be64(keyLen, keyID.size() + 1);
  Bytes mac = concatAndHMAC(HashKind::SHA512, key, {ByteView(&op, 1), keyID, data, ByteView(keyLen, 8)});
  // The 64-byte SHA512 result is cut to the 32 bytes that a value blob carries at its end.
  mac.resize(32);
  return mac;
}

Bytes generatePatchMAC(const WAWebProtobufsServerSync::SyncdPatch& patch, const WAPatchName& name, ByteView key,
                       std::uint64_t version) {
  Hmac h("SHA256", key);
  auto update = [&](ByteView b) { h.update(b); };
  update(ak_view(patch.snapshotmac()));
  // The value MACs go in by mutation order, between the snapshot MAC and the version. Reordering
  // the list or leaving out downloaded mutations would change the result.
  for (const auto& m : patch.mutations()) {
    const std::string& blob = m.record().value().blob();
    if (blob.size() >= 32) update(ak_view(blob).subspan(blob.size() - 32));
  }
  std::uint8_t v[8];
  ak_put_be64(v, version);
  update(ByteView(v, 8));
  update(ak_view(name));
  return h.finish();
}

Bytes HashState::generateSnapshotMAC(const WAPatchName& name, ByteView key) const {
  std::uint8_t v[8];
  ak_put_be64(v, Version);
  // Covers the hash, the version and the collection name, so a correct hash under another version
  // or name does not verify. Both fields must be updated before the call.
  return concatAndHMAC(HashKind::SHA256, key, {ByteView(Hash.data(), Hash.size()), ByteView(v, 8), ak_view(name)});
}

HashState::updateResult HashState::updateHash(const std::vector<wireMutation>& mutations,
                                              const PrevValueMAC& getPrevSetValueMAC) {
  updateResult res;
  std::vector<Bytes> added, removed;
  added.reserve(mutations.size());
  for (std::size_t i = 0; i < mutations.size(); ++i) {
    const auto& m = mutations[i];
    const std::string& blob = m.Record->value().blob();
    // Only a SET adds its value MAC. A REMOVE takes the previous one away and its own blob is not
    // counted.
    if (m.Operation == OperationSet && blob.size() >= 32)
      added.emplace_back(blob.end() - 32, blob.end());
    const std::string& indexMAC = m.Record->index().blob();
    // The position i lets the callback look at earlier mutations of the same batch, whose effects
    // are not stored yet.
    auto prev = getPrevSetValueMAC(ak_view(indexMAC), i);
    if (!prev) {
      res.err = Errorfv("failed to get value MAC of previous SET operation: %w", prev.error());
      return res;
    }
    if (prev->has_value()) {
      // For a SET that replaces A with B, A goes to removed and B to added, so the hash ends up
      // holding B alone for that index.
      removed.push_back(std::move(**prev));
    } else if (m.Operation == OperationRemove) {
      // A REMOVE with nothing to subtract is a warning, not an error; the MAC check that follows
      // decides whether the hash is right.
      res.warnings.push_back(Errorfv("%w for %X", ErrMissingPreviousSetValueOperation(), Bytes(indexMAC.begin(), indexMAC.end())));
    }
  }
  // The hash changes in this one step, so the error return above leaves it untouched.
  lthash::WAPatchIntegrity().SubtractThenAddInPlace(Hash, removed, added);
  return res;
}

ExpandedAppStateKeys expandAppStateKeys(ByteView keyData) {
  Bytes out = hkdfutil::SHA256(keyData, {}, hkdfutil::View("WhatsApp Mutation Keys"), 160);
  // The 160 bytes are five keys of 32; part(2), for example, is bytes 64 to 95. The order of the
  // parts must match the field order of ExpandedAppStateKeys.
  auto part = [&](int k) { return Bytes(out.begin() + 32 * k, out.begin() + 32 * (k + 1)); };
  return ExpandedAppStateKeys{part(0), part(1), part(2), part(3), part(4)};
}

Processor::Processor(std::shared_ptr<store::Device> store, log::LoggerPtr log)
    : Store(std::move(store)), Log(std::move(log)) {}

std::shared_ptr<Processor> NewProcessor(std::shared_ptr<store::Device> store, log::LoggerPtr log) {
  return std::make_shared<Processor>(std::move(store), std::move(log));
}

Result<ExpandedAppStateKeys> Processor::getAppStateKey(const rt::Ctx& ctx, const Bytes& keyID) {
  // Held during the store read and the expansion too, so two callers asking for the same key do
  // not both derive it.
  std::lock_guard lk(keyCacheLock);
  if (auto it = keyCache.find(keyID); it != keyCache.end()) return it->second;
  auto key = Store->AppStateKeys->GetAppStateSyncKey(*ctx, keyID);
  if (!key) return key.error();
  // A missing key is not cached, so one that arrives later is found on the next call.
  if (!key->has_value()) return ErrKeyNotFound();
  auto expanded = expandAppStateKeys((*key)->Data);
  keyCache.emplace(keyID, expanded);
  return expanded;
}

Result<std::vector<std::string>> parseIndex(std::string_view text) {
  // The last argument turns exceptions off; bad JSON gives a discarded value, tested next.
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Error::New("invalid JSON in index");
  std::vector<std::string> out;
  // JSON null counts as an empty index. Otherwise the text must be an array of strings: ["a","b"]
  // gives two entries, while ["a",1] fails at the number.
  if (j.is_null()) return out;
  if (!j.is_array()) return Errorfv("json: cannot unmarshal %s into a list of texts", std::string(j.type_name()));
  out.reserve(j.size());
  for (const auto& e : j) {
    if (!e.is_string()) return Errorfv("json: cannot unmarshal %s into a text", std::string(e.type_name()));
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace tobrin::appstate
