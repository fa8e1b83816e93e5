#include "tobrin/store/signal.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "tobrin/store/memstore/memstore.h"
#include "tobrin/store/memstore/signal_peer.h"

namespace tobrin::store {
namespace {

using memstore::BuildSession;
using memstore::Decrypt;
using memstore::Encrypt;

// Counts and optionally fails the session writes, over the in-memory store.
class WatchedStore : public memstore::MemStore {
 public:
  Error PutSession(const Ctx& ctx, const std::string& a, const Bytes& s) override {
    ++puts;
    return MemStore::PutSession(ctx, a, s);
  }
  Error PutManySessions(const Ctx& ctx, const std::map<std::string, Bytes>& s) override {
    ++put_manys;
    last_many = s;
    if (fail_many) return fail_many;
    return MemStore::PutManySessions(ctx, s);
  }
  Result<std::optional<Bytes>> GetSession(const Ctx& ctx, const std::string& a) override {
    if (fail_get) return fail_get;
    return MemStore::GetSession(ctx, a);
  }
  int puts = 0;
  int put_manys = 0;
  std::map<std::string, Bytes> last_many;
  Error fail_many;
  Error fail_get;
};

class RecordingRtLogger : public rt::Logger {
 public:
  void write(rt::Level level, std::string_view msg, const std::vector<rt::Field>& fields) override {
    std::lock_guard l(mu);
    lines.push_back({level, std::string(msg), fields});
  }
  struct Line {
    rt::Level level;
    std::string msg;
    std::vector<rt::Field> fields;
  };
  std::mutex mu;
  std::vector<Line> lines;
};

struct Pair {
  std::shared_ptr<Device> alice, bob;
  std::shared_ptr<WatchedStore> alice_store, bob_store;
};

Pair two_devices() {
  Pair p{memstore::NewDevice(11), memstore::NewDevice(22), std::make_shared<WatchedStore>(),
         std::make_shared<WatchedStore>()};
  p.alice->SetAllStores(p.alice_store);
  p.bob->SetAllStores(p.bob_store);
  return p;
}

rt::Ctx signal_bg() { return rt::Context::background(); }

TEST(SignalAddressTest, NameColonDevice) {
  EXPECT_EQ(SignalAddressString({"123", 4}), "123:4");
  EXPECT_EQ(SignalAddressString({"123", 0}), "123:0");
  EXPECT_EQ(SignalAddressString(types::NewADJID("123", 0, 7).SignalAddress()), "123:7");
}

TEST(SignalAdapterTest, TwoDevicesExchangeMessagesBothWays) {
  auto p = two_devices();
  auto ctx = signal_bg();
  ASSERT_FALSE(BuildSession(p.alice, *ctx, p.bob, "bob")) << "session from bundle";
  auto has = p.alice->ContainsSession(*ctx, {"bob", 1});
  ASSERT_TRUE(has.ok());
  EXPECT_TRUE(*has);

  auto first = Encrypt(p.alice, *ctx, "bob", "hello bob");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->Type, CIPHERTEXT_PREKEY_TYPE);
  auto pre_keys_before = p.bob_store->UploadedPreKeyCount(*ctx);
  auto got = Decrypt(p.bob, *ctx, "alice", *first);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "hello bob");
  (void)pre_keys_before;
  // The one-time pre-key was used up; the peer's identity is kept bare.
  auto used = p.bob_store->GetPreKey(*ctx, 1);
  ASSERT_TRUE(used.ok());
  EXPECT_FALSE(used->has_value());
  auto trusted = p.bob_store->IsTrustedIdentity(*ctx, "alice:1", p.alice->IdentityKey.Pub);
  EXPECT_TRUE(trusted.ok() && *trusted);
  auto other = p.bob_store->IsTrustedIdentity(*ctx, "alice:1", p.bob->IdentityKey.Pub);
  EXPECT_TRUE(other.ok() && !*other) << "a stored 32-byte identity must be compared";

  for (int round = 0; round < 3; ++round) {
    std::string to_alice = "reply " + std::to_string(round);
    auto reply = Encrypt(p.bob, *ctx, "alice", to_alice);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->Type, CIPHERTEXT_SIGNAL_TYPE);
    auto back = Decrypt(p.alice, *ctx, "bob", *reply);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, to_alice);

    auto next = Encrypt(p.alice, *ctx, "bob", "again " + std::to_string(round));
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->Type, CIPHERTEXT_SIGNAL_TYPE) << "answered session sends plain signal messages";
    auto there = Decrypt(p.bob, *ctx, "alice", *next);
    ASSERT_TRUE(there.ok()) << there.error().message();
    EXPECT_EQ(*there, "again " + std::to_string(round));
  }
}

TEST(SignalAdapterTest, LookupsThatFindNothing) {
  auto p = two_devices();
  auto ctx = signal_bg();
  auto session = p.alice->LoadSession(*ctx, {"nobody", 3});
  ASSERT_TRUE(session.ok());
  EXPECT_TRUE(session->IsFresh());
  auto sender = p.alice->LoadSenderKey(*ctx, {"group", {"nobody", 3}});
  ASSERT_TRUE(sender.ok());
  EXPECT_TRUE(sender->IsFresh());

  auto other = p.alice->LoadSignedPreKey(*ctx, p.alice->SignedPreKey.KeyID + 1);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());
  auto own = p.alice->LoadSignedPreKey(*ctx, p.alice->SignedPreKey.KeyID);
  ASSERT_TRUE(own.ok());
  ASSERT_TRUE(own->has_value());
  session_signed_pre_key* rec = nullptr;
  ASSERT_GE(session_signed_pre_key_deserialize(&rec, (*own)->data(), (*own)->size(), keys::SignalContext()), 0);
  EXPECT_EQ(session_signed_pre_key_get_id(rec), p.alice->SignedPreKey.KeyID);
  EXPECT_EQ(session_signed_pre_key_get_timestamp(rec), 0u);
  EXPECT_EQ(session_signed_pre_key_get_signature_len(rec), 64u);
  SIGNAL_UNREF(rec);

  auto none = p.alice->LoadPreKey(*ctx, 77);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(SignalAdapterTest, SenderKeysRoundTripUnderTheirName) {
  auto p = two_devices();
  auto ctx = signal_bg();
  SenderKeyName name{"123-456@g", {"bob", 2}};
  // A record the library itself made and serialised.
  sender_key_record* rec = nullptr;
  ASSERT_GE(sender_key_record_create(&rec, keys::SignalContext()), 0);
  signal_buffer* buf = nullptr;
  ASSERT_GE(sender_key_record_serialize(&buf, rec), 0);
  SignalRecord record{Bytes(signal_buffer_data(buf), signal_buffer_data(buf) + signal_buffer_len(buf))};
  signal_buffer_free(buf);
  SIGNAL_UNREF(rec);

  ASSERT_FALSE(p.alice->StoreSenderKey(*ctx, name, record));
  auto stored = p.alice_store->GetSenderKey(*ctx, "123-456@g", "bob:2");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  auto loaded = p.alice->LoadSenderKey(*ctx, name);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, record);

  ASSERT_FALSE(p.alice_store->PutSenderKey(*ctx, "123-456@g", "bob:2", {1, 2, 3}));
  auto bad = p.alice->LoadSenderKey(*ctx, name);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("failed to deserialize sender key from bob:2 for 123-456@g: ", 0), 0u)
      << bad.error().message();
}

TEST(SignalAdapterTest, StoreFailureReachesTheCallerAsTheWrappedText) {
  auto p = two_devices();
  auto ctx = signal_bg();
  ASSERT_FALSE(BuildSession(p.alice, *ctx, p.bob, "bob"));
  Error boom = Error::New("disk on fire");
  p.alice_store->fail_get = boom;
  auto sent = Encrypt(p.alice, *ctx, "bob", "x");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), "failed to load session with bob:1: disk on fire");
  EXPECT_TRUE(Is(sent.error(), boom));
}

TEST(SessionCacheTest, EmptyListKeepsTheContext) {
  auto p = two_devices();
  auto ctx = signal_bg();
  auto cached = p.alice->WithCachedSessions(*ctx, {});
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->Context, ctx);
  EXPECT_TRUE(cached->Found.empty());
  EXPECT_FALSE(p.alice->PutCachedSessions(*ctx)) << "no cache: nothing to do";
}

TEST(SessionCacheTest, WritesOnlyDirtySessionsInOneCall) {
  auto p = two_devices();
  auto ctx = signal_bg();
  ASSERT_FALSE(BuildSession(p.alice, *ctx, p.bob, "bob"));
  auto stored_before = p.alice_store->GetSession(*ctx, "bob:1");
  ASSERT_TRUE(stored_before.ok() && stored_before->has_value());
  int puts_before = p.alice_store->puts;

  auto cached = p.alice->WithCachedSessions(*ctx, {"bob:1", "carol:1"});
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->Found, (std::map<std::string, bool>{{"bob:1", true}, {"carol:1", false}}));
  auto sent = Encrypt(p.alice, *cached->Context, "bob", "cached hello");
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_EQ(p.alice_store->puts, puts_before) << "a cached session is not written at once";
  EXPECT_EQ(p.alice_store->put_manys, 0);
  EXPECT_EQ(**p.alice_store->GetSession(*ctx, "bob:1"), **stored_before);

  ASSERT_FALSE(p.alice->PutCachedSessions(*cached->Context));
  EXPECT_EQ(p.alice_store->put_manys, 1);
  EXPECT_EQ(p.alice_store->last_many.size(), 1u) << "only the dirty entry";
  EXPECT_EQ(p.alice_store->last_many.count("bob:1"), 1u);
  EXPECT_NE(**p.alice_store->GetSession(*ctx, "bob:1"), **stored_before);

  auto got = Decrypt(p.bob, *ctx, "alice", *sent);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "cached hello");

  auto clean = p.alice->WithCachedSessions(*ctx, {"bob:1"});
  ASSERT_TRUE(clean.ok());
  ASSERT_FALSE(p.alice->PutCachedSessions(*clean->Context));
  EXPECT_EQ(p.alice_store->put_manys, 1) << "a clean cache makes no call";
}

TEST(SessionCacheTest, FailedWriteBackKeepsTheCacheForARetry) {
  auto p = two_devices();
  auto ctx = signal_bg();
  ASSERT_FALSE(BuildSession(p.alice, *ctx, p.bob, "bob"));
  auto cached = p.alice->WithCachedSessions(*ctx, {"bob:1"});
  ASSERT_TRUE(cached.ok());
  ASSERT_TRUE(Encrypt(p.alice, *cached->Context, "bob", "m").ok());

  p.alice_store->fail_many = Error::New("locked");
  Error err = p.alice->PutCachedSessions(*cached->Context);
  EXPECT_EQ(err.message(), "failed to store cached sessions: locked");
  auto first_try = p.alice_store->last_many;

  p.alice_store->fail_many = Error{};
  ASSERT_FALSE(p.alice->PutCachedSessions(*cached->Context));
  EXPECT_EQ(p.alice_store->put_manys, 2);
  EXPECT_EQ(p.alice_store->last_many, first_try);
  EXPECT_EQ(**p.alice_store->GetSession(*ctx, "bob:1"), first_try.at("bob:1"));
}

TEST(SessionCacheTest, OneFanOutEncryptsOnSeveralThreads) {
  auto alice = memstore::NewDevice(11);
  auto store = std::make_shared<WatchedStore>();
  alice->SetAllStores(store);
  auto ctx = signal_bg();
  std::vector<std::shared_ptr<Device>> peers;
  std::vector<std::string> names, addresses;
  for (int i = 0; i < 6; ++i) {
    peers.push_back(memstore::NewDevice(100 + i));
    names.push_back("peer" + std::to_string(i));
    addresses.push_back(names.back() + ":1");
    ASSERT_FALSE(BuildSession(alice, *ctx, peers.back(), names.back()));
  }
  auto cached = alice->WithCachedSessions(*ctx, addresses);
  ASSERT_TRUE(cached.ok());
  std::vector<Result<memstore::SignalMessage>> sent(peers.size(), Error::New("not run"));
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < peers.size(); ++i)
      threads.emplace_back([&, i] { sent[i] = Encrypt(alice, *cached->Context, names[i], "to " + names[i]); });
  }
  ASSERT_FALSE(alice->PutCachedSessions(*cached->Context));
  EXPECT_EQ(store->put_manys, 1);
  EXPECT_EQ(store->last_many.size(), peers.size());
  for (size_t i = 0; i < peers.size(); ++i) {
    ASSERT_TRUE(sent[i].ok()) << sent[i].error().message();
    auto got = Decrypt(peers[i], *ctx, "alice", *sent[i]);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, "to " + names[i]);
  }
}

TEST(SessionCacheTest, UnreadableSessionIsLoggedAndLeftOut) {
  auto p = two_devices();
  auto log = std::make_shared<RecordingRtLogger>();
  auto ctx = rt::Context::with_logger(signal_bg(), log);
  ASSERT_FALSE(p.alice_store->PutSession(*ctx, "bad:1", {0xff, 0x01, 0x02}));
  ASSERT_FALSE(BuildSession(p.alice, *ctx, p.bob, "bob"));

  auto cached = p.alice->WithCachedSessions(*ctx, {"bad:1", "bob:1"});
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->Found, (std::map<std::string, bool>{{"bob:1", true}}));
  ASSERT_EQ(log->lines.size(), 1u);
  EXPECT_EQ(log->lines[0].level, rt::Level::error);
  EXPECT_EQ(log->lines[0].msg, "Failed to deserialize session");
  ASSERT_EQ(log->lines[0].fields.size(), 1u);
  EXPECT_EQ(log->lines[0].fields[0].key, "address");
  EXPECT_EQ(log->lines[0].fields[0].value, "bad:1");

  // Left out of the cache, the address reads the store again and fails there.
  auto loaded = p.alice->LoadSession(*cached->Context, {"bad", 1});
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message().rfind("failed to deserialize session with bad:1: ", 0), 0u)
      << loaded.error().message();
}

TEST(SessionCacheTest, PrefetchFailureKeepsTheContext) {
  auto p = two_devices();
  auto ctx = signal_bg();
  class FailingMany : public memstore::MemStore {
    Result<SessionMap> GetManySessions(const Ctx&, const std::vector<std::string>&) override {
      return Error::New("no db");
    }
  };
  p.alice->SetAllStores(std::make_shared<FailingMany>());
  auto cached = p.alice->WithCachedSessions(*ctx, {"x:1"});
  ASSERT_FALSE(cached.ok());
  EXPECT_EQ(cached.error().message(), "failed to prefetch sessions: no db");
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached.value_or({}).Context, ctx);
}

}  // namespace
}  // namespace tobrin::store
