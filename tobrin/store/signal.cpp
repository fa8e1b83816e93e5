/*
 * Connects the Signal library's C store hooks to the device's own stores. A hook finds its Binding
 * through the user-data pointer, converts the C arguments, calls a Device operation and turns the
 * result into a library code, while the full error stays in the Binding for SignalStore::Err. The
 * Device operations convert records between the library's serialised form and the stored JSON. If
 * the context carries a session cache made by WithCachedSessions, sessions are looked up there
 * first and stored only there, until PutCachedSessions writes the changed ones to the store.
 */
#include "tobrin/store/signal.h"

#include <signal/curve.h>
#include <signal/sender_key_record.h>
#include <signal/session_pre_key.h>
#include <signal/session_record.h>
#include <signal/signal_protocol.h>

#include <mutex>
#include <new>
#include <shared_mutex>

#include "tobrin/store/records/records.h"
#include "tobrin/util/keys/signal_context.h"

namespace tobrin::store {
namespace {

using types::SignalProtocolAddress;

// ---- the session cache --------------------------------------------------------

struct sessionCacheEntry {
  // Set by StoreSession and left false by the prefetch. PutCachedSessions writes only entries with
  // this flag.
  bool Dirty = false;
  // False records that the prefetch found no stored session. Such an entry still answers a lookup,
  // with an empty record.
  bool Found = false;
  SignalRecord Record;
};

// Shared by everyone holding the context it is attached to, so access to the entries needs the
// mutex: shared for lookups, exclusive for changes. WithCachedSessions fills the map without
// locking because no one else can reach it yet.
struct SessionCache {
  std::shared_mutex mu;
  std::map<std::string, sessionCacheEntry> entries;
};

using contextKey = rt::Key<std::shared_ptr<SessionCache>>;
const contextKey session_cache_key{"tobrin.store.session-cache"};

// Returns null when the context has no cache, and callers then work on the store directly. The
// returned pointer shares ownership, so the cache outlives the call even if the context goes away.
std::shared_ptr<SessionCache> cache_of(const Ctx& ctx) {
  const auto* c = ctx.value(session_cache_key);
  return c ? *c : nullptr;
}

// ---- keys as the library reads them -------------------------------------------

struct Unref {
  // Gives up one reference and does not necessarily destroy the object. Library objects are
  // reference-counted, so a key that a key pair also holds lives on.
  void operator()(void* p) const { SIGNAL_UNREF(p); }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

// Takes over the buffer: the content is copied out, then the memory is wiped and freed, since it
// can hold private keys. The caller must not touch the buffer afterwards.
Bytes buffer_bytes(signal_buffer* buf) {
  Bytes out(signal_buffer_data(buf), signal_buffer_data(buf) + signal_buffer_len(buf));
  signal_buffer_bzero_free(buf);
  return out;
}

// The library's key pair rebuilt from a stored private key.
Result<Ref<ec_key_pair>> key_pair_of(const keys::Key32& priv) {
  ec_private_key* pk = nullptr;
  int rc = curve_decode_private_point(&pk, priv.data(), priv.size(), keys::SignalContext());
  if (rc < 0) return Errorfv("signal library error %d", rc);
  // Each raw pointer goes into a Ref as soon as its call has succeeded, so the early returns below
  // release what was already made.
  Ref<ec_private_key> private_key(pk);
  ec_public_key* pub = nullptr;
  // The public half is computed from the private one, so callers need to pass only the private
  // key.
  rc = curve_generate_public_key(&pub, private_key.get());
  if (rc < 0) return Errorfv("signal library error %d", rc);
  Ref<ec_public_key> public_key(pub);
  ec_key_pair* pair = nullptr;
  rc = ec_key_pair_create(&pair, public_key.get(), private_key.get());
  if (rc < 0) return Errorfv("signal library error %d", rc);
  // The pair holds its own references to both keys, so the two local Refs can release theirs on
  // return.
  return Ref<ec_key_pair>(pair);
}

// Builds the library's serialised pre-key record from the ID and private key alone. The hooks hand
// the library these bytes, which it parses again.
Result<Bytes> pre_key_record(uint32_t id, const keys::Key32& priv) {
  auto pair = key_pair_of(priv);
  if (!pair) return pair.error();
  session_pre_key* rec = nullptr;
  int rc = session_pre_key_create(&rec, id, pair->get());
  if (rc < 0) return Errorfv("signal library error %d", rc);
  Ref<session_pre_key> record(rec);
  signal_buffer* buf = nullptr;
  rc = session_pre_key_serialize(&buf, record.get());
  if (rc < 0) return Errorfv("signal library error %d", rc);
  return buffer_bytes(buf);
}

Result<Bytes> signed_pre_key_record(const keys::PreKey& key) {
  auto pair = key_pair_of(key.Priv);
  if (!pair) return pair.error();
  // A key without a signature gets a value-initialised one, so the create call below has data and
  // a size to work with in either case.
  keys::Signature sig = key.Signature_.value_or(keys::Signature{});
  session_signed_pre_key* rec = nullptr;
  // The third argument is the record's timestamp, which is set to 0 here.
  int rc = session_signed_pre_key_create(&rec, key.KeyID, 0, pair->get(), sig.data(), sig.size());
  if (rc < 0) return Errorfv("signal library error %d", rc);
  Ref<session_signed_pre_key> record(rec);
  signal_buffer* buf = nullptr;
  rc = session_signed_pre_key_serialize(&buf, record.get());
  if (rc < 0) return Errorfv("signal library error %d", rc);
  return buffer_bytes(buf);
}

const Error& err_bad_identity_key() {
  static const Error err = Error::New("identity key is not a Curve25519 public key");
  return err;
}

// 33 bytes with the type byte, as the library passes it, to the bare 32.
std::optional<keys::Key32> bare_identity_key(const Bytes& key) {
  // Both conditions are needed: a bare key of 32 bytes is refused, and so is one of 33 bytes with
  // another type byte. The size is tested first, so an empty key is never indexed.
  if (key.size() != 33 || key[0] != keys::DJB_TYPE) return std::nullopt;
  keys::Key32 out;
  std::copy(key.begin() + 1, key.end(), out.begin());
  return out;
}

}  // namespace

// Each pair lists the reader of stored JSON first and the writer second. Both functions have the
// same signature, so a swap would compile and fail only when records are converted.
const SignalSerializer& SignalProtobufSerializer() {
  static const SignalSerializer serializer{{records::SessionFromJSON, records::SessionToJSON},
                                           {records::SenderKeyFromJSON, records::SenderKeyToJSON}};
  return serializer;
}

// ---- the device's Signal operations -------------------------------------------

SignalIdentityKeyPair Device::GetIdentityKeyPair() const {
  SignalIdentityKeyPair pair;
  // The library expects public keys with the type byte in front, so 1 and 32 bytes give 33. The
  // private key goes out as its bare 32 bytes. bare_identity_key undoes the public half.
  pair.Public.reserve(33);
  pair.Public.push_back(keys::DJB_TYPE);
  pair.Public.insert(pair.Public.end(), IdentityKey.Pub.begin(), IdentityKey.Pub.end());
  pair.Private = IdentityKey.Priv;
  return pair;
}

Error Device::SaveIdentity(const Ctx& ctx, const SignalProtocolAddress& address, const Bytes& identityKey) {
  std::string addr = SignalAddressString(address);
  auto key = bare_identity_key(identityKey);
  // A malformed key is refused before the identity store is called, so nothing is written for it.
  if (!key) return Errorfv("failed to save identity of %s: %w", addr, err_bad_identity_key());
  if (Error err = Identities->PutIdentity(ctx, addr, *key))
    return Errorfv("failed to save identity of %s: %w", addr, err);
  return {};
}

Result<bool> Device::IsTrustedIdentity(const Ctx& ctx, const SignalProtocolAddress& address,
                                       const Bytes& identityKey) {
  std::string addr = SignalAddressString(address);
  auto key = bare_identity_key(identityKey);
  // A malformed key is an error and not an answer of false. The caller can thus tell a key that
  // could not be checked from one the store does not trust.
  if (!key) return Errorfv("failed to check if %s's identity is trusted: %w", addr, err_bad_identity_key());
  auto trusted = Identities->IsTrustedIdentity(ctx, addr, *key);
  if (!trusted) return Errorfv("failed to check if %s's identity is trusted: %w", addr, trusted.error());
  return *trusted;
}

// Has three outcomes: an error when the store or the conversion fails, an empty optional when
// there is no such pre-key, and otherwise the serialised record. The hook load_pre_key turns each
// into a different library code.
Result<std::optional<Bytes>> Device::LoadPreKey(const Ctx& ctx, uint32_t id) {
  auto key = PreKeys->GetPreKey(ctx, id);
  if (!key) return Errorfv("failed to load prekey %d: %w", id, key.error());
  if (!key->has_value()) return std::optional<Bytes>{};
  auto rec = pre_key_record((*key)->KeyID, (*key)->Priv);
  if (!rec) return Errorfv("failed to load prekey %d: %w", id, rec.error());
  return std::optional<Bytes>(std::move(*rec));
}

Error Device::RemovePreKey(const Ctx& ctx, uint32_t id) {
  if (Error err = PreKeys->RemovePreKey(ctx, id)) return Errorfv("failed to remove prekey %d: %w", id, err);
  return {};
}

Result<SignalRecord> Device::LoadSession(const Ctx& ctx, const SignalProtocolAddress& address) {
  std::string addr = SignalAddressString(address);
  if (auto cache = cache_of(ctx)) {
    // The lock is held until the record has been copied into the return value, so a concurrent
    // StoreSession cannot change it halfway.
    std::shared_lock lock(cache->mu);
    auto it = cache->entries.find(addr);
    // A hit is final, even for an address that the prefetch found without a session. It then
    // yields the empty record and saves a query.
    if (it != cache->entries.end()) return it->second.Record;
  }
  // Reached without a cache, or when the address is not in it. What is loaded here is not added to
  // the cache.
  auto got = Sessions->GetSession(ctx, addr);
  if (!got) return Errorfv("failed to load session with %s: %w", addr, got.error());
  // No stored session is not an error. The empty record returned here is what load_session reports
  // to the library as not found.
  if (!got->has_value()) return SignalRecord{};
  auto parsed = SignalProtobufSerializer().Session.Parse(**got);
  if (!parsed) return Errorfv("failed to deserialize session with %s: %w", addr, parsed.error());
  return SignalRecord{std::move(*parsed)};
}

Error Device::StoreSession(const Ctx& ctx, const SignalProtocolAddress& address, const SignalRecord& record) {
  std::string addr = SignalAddressString(address);
  if (auto cache = cache_of(ctx)) {
    std::unique_lock lock(cache->mu);
    // Marks the entry as changed and found, replacing the prefetched one or adding an address that
    // was not prefetched. The record stays in the library's form, so a failure to convert it shows
    // up only in PutCachedSessions.
    cache->entries[addr] = sessionCacheEntry{true, true, record};
    return {};
  }
  auto stored = SignalProtobufSerializer().Session.Write(record.Data);
  if (!stored) return Errorfv("failed to store session with %s: %w", addr, stored.error());
  if (Error err = Sessions->PutSession(ctx, addr, *stored))
    return Errorfv("failed to store session with %s: %w", addr, err);
  return {};
}

Result<bool> Device::ContainsSession(const Ctx& ctx, const SignalProtocolAddress& address) {
  std::string addr = SignalAddressString(address);
  auto has = Sessions->HasSession(ctx, addr);
  if (!has) return Errorfv("failed to check if store has session for %s: %w", addr, has.error());
  return *has;
}

Result<std::optional<Bytes>> Device::LoadSignedPreKey(const Ctx&, uint32_t id) {
  // The device has a single signed pre-key. Any other ID gives an empty optional, which the hook
  // reports as an invalid key ID.
  if (id != SignedPreKey.KeyID) return std::optional<Bytes>{};
  auto rec = signed_pre_key_record(SignedPreKey);
  if (!rec) return Errorfv("failed to load signed prekey %d: %w", id, rec.error());
  return std::optional<Bytes>(std::move(*rec));
}

// Sender keys bypass the session cache. The record is converted first, so one that cannot be
// converted leaves the stored key as it was.
Error Device::StoreSenderKey(const Ctx& ctx, const SenderKeyName& name, const SignalRecord& record) {
  std::string sender = SignalAddressString(name.Sender);
  auto stored = SignalProtobufSerializer().SenderKey.Write(record.Data);
  if (!stored)
    return Errorfv("failed to store sender key from %s for %s: %w", sender, name.GroupID, stored.error());
  if (Error err = SenderKeys->PutSenderKey(ctx, name.GroupID, sender, *stored))
    return Errorfv("failed to store sender key from %s for %s: %w", sender, name.GroupID, err);
  return {};
}

Result<SignalRecord> Device::LoadSenderKey(const Ctx& ctx, const SenderKeyName& name) {
  std::string sender = SignalAddressString(name.Sender);
  auto got = SenderKeys->GetSenderKey(ctx, name.GroupID, sender);
  if (!got) return Errorfv("failed to load sender key from %s for %s: %w", sender, name.GroupID, got.error());
  // As with sessions, a missing sender key comes back as an empty record and not as an error.
  if (!got->has_value()) return SignalRecord{};
  auto parsed = SignalProtobufSerializer().SenderKey.Parse(**got);
  if (!parsed)
    return Errorfv("failed to deserialize sender key from %s for %s: %w", sender, name.GroupID, parsed.error());
  return SignalRecord{std::move(*parsed)};
}

// Loads many sessions in one query and returns a derived context carrying them. Only calls made
// with that context see the cache; the one passed in is unchanged. If the store reports a session
// for A and none for B, Found holds true for A and false for B, and loading B later needs no
// query.
Result<Device::CachedSessions> Device::WithCachedSessions(const Ctx& ctx, const std::vector<std::string>& addresses) {
  rt::Ctx self = ctx.shared_from_this();
  // With nothing to prefetch, the caller gets its own context back and no cache is attached by
  // this call.
  if (addresses.empty()) return CachedSessions{{}, self};
  auto got = Sessions->GetManySessions(ctx, addresses);
  // The error comes together with a usable value, so a caller may carry on with the original
  // context and load sessions one by one.
  if (!got) return {CachedSessions{{}, self}, Errorfv("failed to prefetch sessions: %w", got.error())};
  auto cache = std::make_shared<SessionCache>();
  CachedSessions out;
  for (const auto& [addr, bytes] : *got) {
    SignalRecord record;
    if (bytes) {
      auto parsed = SignalProtobufSerializer().Session.Parse(*bytes);
      if (!parsed) {
        ctx.log().error("Failed to deserialize session", {{"address", addr}});
        // One unreadable session does not spoil the batch. The address is left out of both the
        // cache and Found, so a later LoadSession asks the store again and returns the parse error
        // to its caller.
        continue;
      }
      record.Data = std::move(*parsed);
    }
    // The entry starts unchanged, so a session that is only read is not written back.
    cache->entries.emplace(addr, sessionCacheEntry{false, bytes.has_value(), std::move(record)});
    out.Found[addr] = bytes.has_value();
  }
  out.Context = rt::Context::with_value(self, session_cache_key, std::move(cache));
  return out;
}

// Writes the changed sessions back in one call. It must be given the context returned by
// WithCachedSessions, or one derived from it; without a cache there is nothing to do and it
// succeeds.
Error Device::PutCachedSessions(const Ctx& ctx) {
  auto cache = cache_of(ctx);
  if (!cache) return {};
  std::map<std::string, Bytes> dirty;
  {
    std::shared_lock lock(cache->mu);
    for (const auto& [addr, entry] : cache->entries) {
      if (!entry.Dirty) continue;
      auto stored = SignalProtobufSerializer().Session.Write(entry.Record.Data);
      // All changed records are converted before the first write, so a single failure here returns
      // with the store untouched and the entries still marked.
      if (!stored) return Errorfv("failed to store cached sessions: %w", stored.error());
      dirty.emplace(addr, std::move(*stored));
    }
  }
  if (!dirty.empty()) {
    // When the write fails, the cache is not cleared and its entries keep their marks, so the call
    // can be repeated.
    if (Error err = Sessions->PutManySessions(ctx, dirty)) return Errorfv("failed to store cached sessions: %w", err);
  }
  std::unique_lock lock(cache->mu);
  // The emptied cache stays attached to the context. Later loads under it go to the store, and
  // sessions stored after this gather in the cache again until the next call.
  cache->entries.clear();
  return {};
}

// ---- the C store hooks --------------------------------------------------------

struct SignalStore::Binding {
  // Shared ownership keeps the device alive for as long as the library can call the hooks.
  std::shared_ptr<Device> device;
  // Used for every hook call. For the hooks to use a session cache, the SignalStore must be built
  // with the context that carries it.
  rt::Ctx ctx;
  // Filled by fail() and read by SignalStore::Err, because a hook can return only a number to the
  // library.
  Error last;
};

namespace {

using Binding = SignalStore::Binding;

// Valid only for the pointer that the SignalStore constructor registers with the hooks.
Binding& bound(void* user_data) { return *static_cast<Binding*>(user_data); }

int fail(Binding& b, Error err) {
  b.last = std::move(err);
  return SG_ERR_UNKNOWN;
}

// The name comes with an explicit length, so it is copied by that length and not up to a
// terminating zero.
SignalProtocolAddress address_of(const signal_protocol_address* a) {
  return {std::string(a->name, a->name_len), static_cast<uint32_t>(a->device_id)};
}

SenderKeyName sender_key_name_of(const signal_protocol_sender_key_name* n) {
  return {std::string(n->group_id, n->group_id_len), address_of(&n->sender)};
}

// Copies the data into a new buffer that passes to the library, which frees it. A failed
// allocation is the only error and leaves the output null.
int give(signal_buffer** out, const Bytes& data) {
  *out = signal_buffer_create(data.data(), data.size());
  return *out ? SG_SUCCESS : SG_ERR_NOMEM;
}

const Error& err_unsupported() {
  static const Error err = Error::New("signal store operation not supported");
  return err;
}

// Identity keys.
int get_identity_key_pair(signal_buffer** public_data, signal_buffer** private_data, void* ud) {
  auto pair = bound(ud).device->GetIdentityKeyPair();
  if (int rc = give(public_data, pair.Public); rc < 0) return rc;
  *private_data = signal_buffer_create(pair.Private.data(), pair.Private.size());
  return *private_data ? SG_SUCCESS : SG_ERR_NOMEM;
}

int get_local_registration_id(void* ud, uint32_t* registration_id) {
  *registration_id = bound(ud).device->GetLocalRegistrationID();
  return SG_SUCCESS;
}

int save_identity(const signal_protocol_address* address, uint8_t* key_data, size_t key_len, void* ud) {
  Binding& b = bound(ud);
  // Tested before the key bytes are copied, since the pointer is used for that copy. A null key is
  // answered as an unsupported operation.
  if (!key_data) return fail(b, err_unsupported());
  if (Error err = b.device->SaveIdentity(*b.ctx, address_of(address), Bytes(key_data, key_data + key_len)))
    return fail(b, err);
  return SG_SUCCESS;
}

int is_trusted_identity(const signal_protocol_address* address, uint8_t* key_data, size_t key_len, void* ud) {
  Binding& b = bound(ud);
  auto trusted = b.device->IsTrustedIdentity(*b.ctx, address_of(address), Bytes(key_data, key_data + key_len));
  if (!trusted) return fail(b, trusted.error());
  // The library reads 1 as trusted, 0 as untrusted and a negative value as a failure of the check
  // itself.
  return *trusted ? 1 : 0;
}

// One-time pre-keys.
int load_pre_key(signal_buffer** record, uint32_t id, void* ud) {
  Binding& b = bound(ud);
  auto rec = b.device->LoadPreKey(*b.ctx, id);
  if (!rec) return fail(b, rec.error());
  // An unknown ID has its own library code and does not go through fail(), so no error text is
  // recorded for it.
  if (!rec->has_value()) return SG_ERR_INVALID_KEY_ID;
  return give(record, **rec);
}

// The library does not write pre-keys through these hooks; the call is refused and the reason is
// recorded in the Binding.
int store_pre_key(uint32_t, uint8_t*, size_t, void* ud) { return fail(bound(ud), err_unsupported()); }

int contains_pre_key(uint32_t id, void* ud) {
  Binding& b = bound(ud);
  // Asks the pre-key store directly, because an existence check does not need the serialised
  // record that LoadPreKey would build.
  auto key = b.device->PreKeys->GetPreKey(*b.ctx, id);
  if (!key) return fail(b, Errorfv("failed to load prekey %d: %w", id, key.error()));
  return key->has_value() ? 1 : 0;
}

int remove_pre_key(uint32_t id, void* ud) {
  Binding& b = bound(ud);
  if (Error err = b.device->RemovePreKey(*b.ctx, id)) return fail(b, err);
  return SG_SUCCESS;
}

// The signed pre-key.
int load_signed_pre_key(signal_buffer** record, uint32_t id, void* ud) {
  Binding& b = bound(ud);
  auto rec = b.device->LoadSignedPreKey(*b.ctx, id);
  if (!rec) return fail(b, rec.error());
  if (!rec->has_value()) return SG_ERR_INVALID_KEY_ID;
  return give(record, **rec);
}

int store_signed_pre_key(uint32_t, uint8_t*, size_t, void* ud) { return fail(bound(ud), err_unsupported()); }

// Compares with the one signed pre-key the device holds, so no store is called and no error is
// possible.
int contains_signed_pre_key(uint32_t id, void* ud) { return bound(ud).device->SignedPreKey.KeyID == id ? 1 : 0; }

int remove_signed_pre_key(uint32_t, void* ud) { return fail(bound(ud), err_unsupported()); }

// Sessions. A fresh record is "not found": the library then makes its own.
int load_session(signal_buffer** record, signal_buffer**, const signal_protocol_address* address, void* ud) {
  Binding& b = bound(ud);
  auto rec = b.device->LoadSession(*b.ctx, address_of(address));
  if (!rec) return fail(b, rec.error());
  if (rec->IsFresh()) return 0;
  // Some bytes were found, so the answer is 1 unless the buffer cannot be allocated. The second
  // output, for user data, is left unset.
  if (int rc = give(record, rec->Data); rc < 0) return rc;
  return 1;
}

int get_sub_device_sessions(signal_int_list**, const char*, size_t, void* ud) {
  return fail(bound(ud), err_unsupported());
}

int store_session(const signal_protocol_address* address, uint8_t* record, size_t record_len, uint8_t*, size_t,
                  void* ud) {
  Binding& b = bound(ud);
  // The record is copied because its memory belongs to the library. The user data that the library
  // passes along is ignored.
  if (Error err = b.device->StoreSession(*b.ctx, address_of(address), SignalRecord{Bytes(record, record + record_len)}))
    return fail(b, err);
  return SG_SUCCESS;
}

int contains_session(const signal_protocol_address* address, void* ud) {
  Binding& b = bound(ud);
  auto has = b.device->ContainsSession(*b.ctx, address_of(address));
  if (!has) return fail(b, has.error());
  return *has ? 1 : 0;
}

int delete_session(const signal_protocol_address*, void* ud) { return fail(bound(ud), err_unsupported()); }

int delete_all_sessions(const char*, size_t, void* ud) { return fail(bound(ud), err_unsupported()); }

// Sender keys.
int store_sender_key(const signal_protocol_sender_key_name* name, uint8_t* record, size_t record_len, uint8_t*,
                     size_t, void* ud) {
  Binding& b = bound(ud);
  if (Error err = b.device->StoreSenderKey(*b.ctx, sender_key_name_of(name),
                                           SignalRecord{Bytes(record, record + record_len)}))
    return fail(b, err);
  return SG_SUCCESS;
}

int load_sender_key(signal_buffer** record, signal_buffer**, const signal_protocol_sender_key_name* name, void* ud) {
  Binding& b = bound(ud);
  auto rec = b.device->LoadSenderKey(*b.ctx, sender_key_name_of(name));
  if (!rec) return fail(b, rec.error());
  // On 0 the library starts with an empty sender-key record of its own.
  if (rec->IsFresh()) return 0;
  if (int rc = give(record, rec->Data); rc < 0) return rc;
  return 1;
}

// The library calls this for each registered store when its context is destroyed. There is nothing
// to free, because binding_ owns the user data and all the stores share it.
void destroy(void*) {}

}  // namespace

SignalStore::SignalStore(std::shared_ptr<Device> device, const rt::Context& ctx)
    : binding_(std::make_unique<Binding>(Binding{std::move(device), ctx.shared_from_this(), {}})) {
  // If this throws, the destructor does not run, but binding_ is already a complete member and is
  // released.
  if (signal_protocol_store_context_create(&store_, keys::SignalContext()) < 0) throw std::bad_alloc();
  // The Binding lives on the heap, so this address stays the same for as long as binding_ owns it.
  void* ud = binding_.get();
  // These tables are filled by position, so the functions must stand in the order of the library's
  // struct members.
  signal_protocol_session_store sessions{load_session,   get_sub_device_sessions, store_session, contains_session,
                                         delete_session, delete_all_sessions,     destroy,       ud};
  signal_protocol_pre_key_store pre_keys{load_pre_key, store_pre_key, contains_pre_key, remove_pre_key, destroy, ud};
  signal_protocol_signed_pre_key_store signed_pre_keys{load_signed_pre_key, store_signed_pre_key,
                                                       contains_signed_pre_key, remove_signed_pre_key, destroy, ud};
  signal_protocol_identity_key_store identities{get_identity_key_pair, get_local_registration_id, save_identity,
                                                is_trusted_identity, destroy, ud};
  signal_protocol_sender_key_store sender_keys{store_sender_key, load_sender_key, destroy, ud};
  // The library copies each table, so the local variables may go out of scope when the constructor
  // ends.
  signal_protocol_store_context_set_session_store(store_, &sessions);
  signal_protocol_store_context_set_pre_key_store(store_, &pre_keys);
  signal_protocol_store_context_set_signed_pre_key_store(store_, &signed_pre_keys);
  signal_protocol_store_context_set_identity_key_store(store_, &identities);
  signal_protocol_store_context_set_sender_key_store(store_, &sender_keys);
}

SignalStore::~SignalStore() {
  // The context is destroyed in the body, before the members are, so the destroy hooks still
  // receive a live Binding.
  if (store_) signal_protocol_store_context_destroy(store_);
}

// Prefers the error recorded by a hook, because it names the operation and its cause. With none
// recorded, only the number is left to report, as when load_pre_key answers an unknown ID with
// SG_ERR_INVALID_KEY_ID.
Error SignalStore::Err(int code) const {
  if (binding_->last) return binding_->last;
  return Errorfv("signal library error %d", code);
}

}  // namespace tobrin::store
