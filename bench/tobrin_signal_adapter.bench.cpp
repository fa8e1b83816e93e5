// One message encrypted and decrypted through the device's Signal adapter
// (in-memory stores, one bound store context per call) against the same
// through libsignal-protocol-c over a bare in-memory store of C hooks.
// The run ends with the ratio of the two medians; the goal is at most 1.5.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "tobrin/store/memstore/memstore.h"
#include "tobrin/store/memstore/signal_peer.h"

namespace {

using tobrin::store::Bytes;
namespace keys = tobrin::keys;
namespace mem = tobrin::store::memstore;

// ---- the bare store: the library's own records in maps ------------------------

struct Bare {
  // Declared first because signed_pre is signed with it in the next initializer, and members are
  // initialized in order of declaration.
  keys::KeyPair identity = keys::NewKeyPair();
  keys::PreKey signed_pre = identity.CreateSignedPreKey(1);
  keys::PreKey pre = keys::NewPreKey(1);
  uint32_t reg = 0;
  std::map<std::string, Bytes> sessions;
  std::map<std::string, Bytes> identities;
  // Created by make_store and destroyed by the benchmark, not by this struct. Its hooks keep a
  // pointer to the Bare, which therefore must not be moved or copied once the store exists.
  signal_protocol_store_context* store = nullptr;
};

// Uses the stored length rather than a terminator. Name "bob" with device 1 gives "bob:1".
std::string key_of(const signal_protocol_address* a) {
  return std::string(a->name, a->name_len) + ":" + std::to_string(a->device_id);
}
// Valid only because make_store sets user_data to the Bare in every hook struct.
Bare& B(void* ud) { return *static_cast<Bare*>(ud); }

// Turns raw 32-byte keys into the library's reference-counted pair. The pair takes its own
// references, so the two halves are released here, and the caller has to release the pair.
ec_key_pair* pair_of(const keys::KeyPair& k) {
  ec_private_key* priv = nullptr;
  curve_decode_private_point(&priv, k.Priv.data(), 32, keys::SignalContext());
  ec_public_key* pub = mem::decode_public(k.Pub);
  ec_key_pair* pair = nullptr;
  ec_key_pair_create(&pair, pub, priv);
  SIGNAL_UNREF(pub);
  SIGNAL_UNREF(priv);
  return pair;
}

void make_store(Bare& b) {
  signal_protocol_store_context_create(&b.store, keys::SignalContext());
  signal_protocol_session_store ss{};
  ss.load_session_func = [](signal_buffer** rec, signal_buffer**, const signal_protocol_address* a, void* ud) {
    auto it = B(ud).sessions.find(key_of(a));
    // Returning 0 means no record, not an error: the library then starts an empty one, which is
    // how bob's side begins when the first message reaches him.
    if (it == B(ud).sessions.end()) return 0;
    *rec = signal_buffer_create(it->second.data(), it->second.size());
    return 1;
  };
  ss.store_session_func = [](const signal_protocol_address* a, uint8_t* r, size_t n, uint8_t*, size_t, void* ud) {
    B(ud).sessions[key_of(a)] = Bytes(r, r + n);
    return 0;
  };
  ss.contains_session_func = [](const signal_protocol_address* a, void* ud) {
    return B(ud).sessions.count(key_of(a)) ? 1 : 0;
  };
  ss.user_data = &b;
  signal_protocol_pre_key_store ps{};
  // Holds a single pre-key and rebuilds its serialized record on each call. Another id gets the
  // library's invalid-key error, and the library takes over the returned buffer.
  ps.load_pre_key = [](signal_buffer** rec, uint32_t id, void* ud) {
    if (id != B(ud).pre.KeyID) return SG_ERR_INVALID_KEY_ID;
    ec_key_pair* pair = pair_of(B(ud).pre);
    session_pre_key* k = nullptr;
    session_pre_key_create(&k, id, pair);
    session_pre_key_serialize(rec, k);
    SIGNAL_UNREF(k);
    SIGNAL_UNREF(pair);
    return SG_SUCCESS;
  };
  ps.contains_pre_key = [](uint32_t id, void* ud) { return id == B(ud).pre.KeyID ? 1 : 0; };
  // Reports success but keeps the key. A run needs it just once, for the first message to bob, and
  // the next run makes new keys.
  ps.remove_pre_key = [](uint32_t, void*) { return 0; };
  ps.user_data = &b;
  signal_protocol_signed_pre_key_store sps{};
  sps.load_signed_pre_key = [](signal_buffer** rec, uint32_t id, void* ud) {
    const auto& s = B(ud).signed_pre;
    if (id != s.KeyID) return SG_ERR_INVALID_KEY_ID;
    ec_key_pair* pair = pair_of(s);
    session_signed_pre_key* k = nullptr;
    // The 0 is the record's timestamp, and 64 is the length of the signature made by
    // CreateSignedPreKey.
    session_signed_pre_key_create(&k, id, 0, pair, s.Signature_->data(), 64);
    session_signed_pre_key_serialize(rec, k);
    SIGNAL_UNREF(k);
    SIGNAL_UNREF(pair);
    return SG_SUCCESS;
  };
  sps.contains_signed_pre_key = [](uint32_t id, void* ud) { return id == B(ud).signed_pre.KeyID ? 1 : 0; };
  sps.user_data = &b;
  signal_protocol_identity_key_store is{};
  is.get_identity_key_pair = [](signal_buffer** pub, signal_buffer** priv, void* ud) {
    // The library expects a public key as 33 bytes, a type byte of 5 and then the 32 raw bytes, so
    // the copy starts at p + 1. The private key goes out as its bare 32 bytes.
    uint8_t p[33] = {5};
    std::copy(B(ud).identity.Pub.begin(), B(ud).identity.Pub.end(), p + 1);
    *pub = signal_buffer_create(p, 33);
    *priv = signal_buffer_create(B(ud).identity.Priv.data(), 32);
    return 0;
  };
  is.get_local_registration_id = [](void* ud, uint32_t* id) {
    *id = B(ud).reg;
    return 0;
  };
  is.save_identity = [](const signal_protocol_address* a, uint8_t* k, size_t n, void* ud) {
    B(ud).identities[key_of(a)] = Bytes(k, k + n);
    return 0;
  };
  // Accepts a name that has no identity yet and afterwards only the same key bytes. The || binds
  // tighter than the ?:, so the whole condition picks 1 or 0.
  is.is_trusted_identity = [](const signal_protocol_address* a, uint8_t* k, size_t n, void* ud) {
    auto it = B(ud).identities.find(key_of(a));
    return it == B(ud).identities.end() || it->second == Bytes(k, k + n) ? 1 : 0;
  };
  is.user_data = &b;
  // The hook structs are copied into the context, so they may go out of scope here, but b itself
  // is held by pointer.
  signal_protocol_store_context_set_session_store(b.store, &ss);
  signal_protocol_store_context_set_pre_key_store(b.store, &ps);
  signal_protocol_store_context_set_signed_pre_key_store(b.store, &sps);
  signal_protocol_store_context_set_identity_key_store(b.store, &is);
}

mem::SignalMessage bare_encrypt(Bare& from, const std::string& to) {
  auto addr = mem::signal_address(to, 1);
  session_cipher* c = nullptr;
  session_cipher_create(&c, from.store, &addr, keys::SignalContext());
  ciphertext_message* m = nullptr;
  // The same text as in BM_Adapter. Both have to change together, or the ratio would compare
  // messages of different lengths.
  static const std::string text = "a short text message of an ordinary length";
  if (int rc = session_cipher_encrypt(c, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &m); rc < 0) {
    std::fprintf(stderr, "encrypt: %d\n", rc);
    std::abort();
  }
  signal_buffer* s = ciphertext_message_get_serialized(m);
  // Copies the bytes out, because the serialized buffer belongs to the message released just
  // below.
  mem::SignalMessage out{ciphertext_message_get_type(m),
                         Bytes(signal_buffer_data(s), signal_buffer_data(s) + signal_buffer_len(s))};
  SIGNAL_UNREF(m);
  session_cipher_free(c);
  return out;
}

void bare_decrypt(Bare& to, const std::string& from, const mem::SignalMessage& m) {
  auto addr = mem::signal_address(from, 1);
  session_cipher* c = nullptr;
  session_cipher_create(&c, to.store, &addr, keys::SignalContext());
  signal_buffer* plain = nullptr;
  int rc;
  // The two message kinds need different parsers and decrypt calls. A pre-key message also sets up
  // the receiver's session, while an ordinary one needs a session that exists.
  if (m.Type == CIPHERTEXT_PREKEY_TYPE) {
    pre_key_signal_message* pm = nullptr;
    pre_key_signal_message_deserialize(&pm, m.Data.data(), m.Data.size(), keys::SignalContext());
    rc = session_cipher_decrypt_pre_key_signal_message(c, pm, nullptr, &plain);
    SIGNAL_UNREF(pm);
  } else {
    signal_message* sm = nullptr;
    signal_message_deserialize(&sm, m.Data.data(), m.Data.size(), keys::SignalContext());
    rc = session_cipher_decrypt_signal_message(c, sm, nullptr, &plain);
    SIGNAL_UNREF(sm);
  }
  if (rc < 0) std::abort();
  signal_buffer_free(plain);
  session_cipher_free(c);
}

void BM_BareStore(benchmark::State& state) {
  Bare alice, bob;
  alice.reg = 11;
  bob.reg = 22;
  make_store(alice);
  make_store(bob);
  ec_public_key* pre = mem::decode_public(bob.pre.Pub);
  ec_public_key* spk = mem::decode_public(bob.signed_pre.Pub);
  ec_public_key* idk = mem::decode_public(bob.identity.Pub);
  session_pre_key_bundle* bundle = nullptr;
  // The literal 1s are the device id and the signed pre-key's id. The latter has to match the id
  // in Bare, or bob's hook would refuse to load the key.
  session_pre_key_bundle_create(&bundle, bob.reg, 1, bob.pre.KeyID, pre, 1, spk, bob.signed_pre.Signature_->data(), 64,
                                idk);
  const std::string bob_name = "bob";
  auto addr = mem::signal_address(bob_name, 1);
  session_builder* builder = nullptr;
  session_builder_create(&builder, alice.store, &addr, keys::SignalContext());
  // Checks the signature on the signed pre-key and stores alice's new session under "bob:1"
  // through the hooks.
  if (session_builder_process_pre_key_bundle(builder, bundle) < 0) std::abort();
  session_builder_free(builder);
  SIGNAL_UNREF(bundle);
  SIGNAL_UNREF(pre);
  SIGNAL_UNREF(spk);
  SIGNAL_UNREF(idk);
  // One message each way before timing. Alice's first is a pre-key message, and bob's reply ends
  // that phase, so the loop measures ordinary messages only.
  bare_decrypt(bob, "alice", bare_encrypt(alice, "bob"));
  bare_decrypt(alice, "bob", bare_encrypt(bob, "alice"));
  // Encrypts anew each time because the session would reject a message it has already decrypted.
  // With traffic in one direction, iterations after the first advance the chains without a new
  // ratchet key.
  for (auto _ : state) bare_decrypt(bob, "alice", bare_encrypt(alice, "bob"));
  signal_protocol_store_context_destroy(alice.store);
  signal_protocol_store_context_destroy(bob.store);
}

void BM_Adapter(benchmark::State& state) {
  auto ctx = tobrin::rt::Context::background();
  auto alice = mem::NewDevice(11), bob = mem::NewDevice(22);
  if (mem::BuildSession(alice, *ctx, bob, "bob")) std::abort();
  const std::string text = "a short text message of an ordinary length";
  // The same exchange as in BM_BareStore, so both loops start from a session in the same phase.
  if (!mem::Decrypt(bob, *ctx, "alice", *mem::Encrypt(alice, *ctx, "bob", text)).ok()) std::abort();
  if (!mem::Decrypt(alice, *ctx, "bob", *mem::Encrypt(bob, *ctx, "alice", text)).ok()) std::abort();
  for (auto _ : state) {
    auto m = mem::Encrypt(alice, *ctx, "bob", text);
    if (!mem::Decrypt(bob, *ctx, "alice", *m).ok()) std::abort();
  }
}

// Repeated, and each side's median taken: one run on a busy machine can land
// on a stall of either side.
BENCHMARK(BM_BareStore)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Adapter)->Repetitions(5)->ReportAggregatesOnly(true);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps the median of each benchmark under its plain function name. Both benchmarks use the
  // default time unit, so the two values can be divided directly.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        times[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto bare = reporter.times.find("BM_BareStore");
  auto adapter = reporter.times.find("BM_Adapter");
  // A benchmark left out by the filter, or a zero time that cannot be a divisor, ends the run with
  // success and without a ratio.
  if (bare == reporter.times.end() || adapter == reporter.times.end() || bare->second <= 0) return 0;
  double ratio = adapter->second / bare->second;
  std::printf("adapter/bare: %.2f (goal <= 1.50)\n", ratio);
  // Compares the unrounded ratio: 150 ns against 100 ns gives 1.5 and passes, while 1.504 is
  // printed as 1.50 and still returns 1.
  return ratio <= 1.5 ? 0 : 1;
}
