// The four Signal stores of SQLStore over a real session database file.
#include "tobrin/store/sqlstore/sqlstore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "tobrin/store/memstore/signal_peer.h"
#include "tobrin/store/sqlstore/container.h"
#include "tobrin/store/sqlstore/sqlstore_testing.h"
#include "tobrin/util/base64/base64.h"
#include "waAdv/WAAdv.pb.h"

using namespace tobrin;
using namespace tobrin::sqlstore;
using namespace tobrin::sqlstore::testing;

namespace {

// Most calls pass `*store_bg()` straight in; the temporary handle lives until the end of that full
// expression, so the reference holds for the length of the call. Tests that need the context over
// several statements keep the handle in a local `ctx` instead.
rt::Ctx store_bg() { return rt::Context::background(); }

// Copies the characters with no terminator added. A literal is measured up to its first NUL, while
// a `std::string` argument keeps its full length, embedded NULs included.
store::Bytes bytes(std::string_view s) { return store::Bytes(s.begin(), s.end()); }

// Gives each test a container over a database file, one saved device, and that device's session
// store as `s`. Because the data is in a file, a test can open a second connection beside the
// container to inspect rows, plant triggers or insert rows that the store itself would not write.
class SqlstoreSignal : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = temp_dir("sqlstore-signal");
    file = dir / "session.db";
    sqldb::AddressOptions o;
    // The threaded tests write from eight threads, and `RawDb` opens the same file as well. With
    // this timeout SQLite waits up to 30 seconds for a lock before it reports the database as
    // busy.
    o.busy_timeout_ms = 30000;
    auto opened = Container::New(*store_bg(), "sqlite3", sqldb::FileAddress(file.string(), o));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    c = *opened;
    device = c->NewDevice();
    device->ID = types::NewADJID("555", 0, 1);
    auto a = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
    a->set_details("d");
    a->set_accountsignaturekey(std::string(32, 'a'));
    a->set_accountsignature(std::string(64, 'a'));
    a->set_devicesignature(std::string(64, 'b'));
    device->Account = a;
    ASSERT_TRUE(c->PutDevice(*store_bg(), *device).ok());
    // The cast reaches members of the concrete class, such as `JID`, which the identity test needs
    // to build a row by hand.
    s = dynamic_cast<SQLStore*>(device->Sessions.get());
    ASSERT_TRUE(s);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so `c` is still null when
    // opening the container failed.
    if (c) c->Close();
  }
  // Opens its own connection for the one query, so it sees what the store has committed and not
  // what a cache might hold. Columns of a row come back joined by `|`: a count of 4 and a maximum
  // of 4 read as `4|4`.
  std::vector<std::string> rows(const std::string& sql) {
    RawDb db(file);
    return db.rows(sql);
  }
  // Counts statements run on the pool from now on.
  std::shared_ptr<std::atomic<int>> count_statements() {
    // The trace callback holds its own reference to the counter, so the counter outlives the
    // test's local variable for as long as the callback is installed. Queries made through
    // `rows()` use another connection and are not counted.
    auto n = std::make_shared<std::atomic<int>>(0);
    c->DB()->SetTrace([n](std::string_view) { ++*n; });
    return n;
  }

  fs::path dir, file;
  std::shared_ptr<Container> c;
  std::shared_ptr<Device> device;
  // Borrowed from `device->Sessions`, which owns the store; it must not be deleted and is valid
  // only while `device` keeps that store.
  SQLStore* s = nullptr;
};

TEST_F(SqlstoreSignal, PreKeyIdsContinueFromTheHighestStored) {
  auto first = s->GetOrGenPreKeys(*store_bg(), 812);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first->size(), 812u);
  for (size_t i = 0; i < first->size(); ++i) ASSERT_EQ((*first)[i].KeyID, i + 1);
  EXPECT_EQ(rows("SELECT COUNT(*), MIN(key_id), MAX(key_id), SUM(uploaded) FROM tobrin_pre_keys"),
            std::vector<std::string>{"812|1|812|0"});

  auto one = s->GenOnePreKey(*store_bg());
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(one->KeyID, 813u);
  // A key made singly is stored already marked as uploaded, while the batch of 812 above was
  // stored with the mark at 0. That is why the uploaded count is 1 and not 813.
  EXPECT_EQ(rows("SELECT uploaded FROM tobrin_pre_keys WHERE key_id = 813"), std::vector<std::string>{"1"});
  EXPECT_EQ(*s->UploadedPreKeyCount(*store_bg()), 1);

  // A stored key reads back with its public key derived again.
  auto got = s->GetPreKey(*store_bg(), 5);
  ASSERT_TRUE(got.ok() && got->has_value());
  // Ids start at 1, so the key with id 5 is at index 4 of the batch. The casts narrow the
  // comparison to the key pair part of each pre-key.
  EXPECT_EQ(static_cast<const keys::KeyPair&>(**got), static_cast<const keys::KeyPair&>((*first)[4]));
  // An unknown id is not an error: the call succeeds and the optional inside is empty. Callers
  // have to test both layers.
  auto none = s->GetPreKey(*store_bg(), 9999);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // Removing the highest lets the next new key take its id again.
  ASSERT_TRUE(s->RemovePreKey(*store_bg(), 813).ok());
  // The argument is an upper bound and not a single id: one call with 812 marks ids 1 to 812, and
  // the count goes to 812.
  ASSERT_TRUE(s->MarkPreKeysAsUploaded(*store_bg(), 812).ok());
  EXPECT_EQ(*s->UploadedPreKeyCount(*store_bg()), 812);
  auto again = s->GenOnePreKey(*store_bg());
  ASSERT_TRUE(again.ok());
  // The next id is the highest stored id plus one. With 813 removed the maximum is 812 again, so
  // 813 is given out a second time; no separate counter remembers ids that were used and deleted.
  EXPECT_EQ(again->KeyID, 813u);
}

TEST_F(SqlstoreSignal, StoredUnsentPreKeysAreHandedOutLowestFirstWithoutMakingMore) {
  // Fetching keys does not mark them as uploaded, so these 70 still count as unsent. The request
  // for 50 is met from them, and the table stays at 70 rows.
  ASSERT_TRUE(s->GetOrGenPreKeys(*store_bg(), 70).ok());
  auto got = s->GetOrGenPreKeys(*store_bg(), 50);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 50u);
  EXPECT_EQ(got->front().KeyID, 1u);
  EXPECT_EQ(got->back().KeyID, 50u);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM tobrin_pre_keys"), std::vector<std::string>{"70"});
}

TEST_F(SqlstoreSignal, FailingPreKeyInsertKeepsTheKeysMadeBeforeIt) {
  { RawDb db(file);
    // A trigger is part of the database file, so it stays in force for the container's connections
    // after this one closes at the end of the block. It refuses the fifth key of a batch of ten.
    db.exec("CREATE TRIGGER no_fifth BEFORE INSERT ON tobrin_pre_keys WHEN NEW.key_id = 5 "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END"); }
  auto got = s->GetOrGenPreKeys(*store_bg(), 10);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("failed to generate prekey: ", 0), 0u) << got.error().message();
  // Ids 1 to 4 remain, so outside a caller's transaction a batch is not undone as a whole. A
  // caller that sees the error can find new unsent keys in the table.
  EXPECT_EQ(rows("SELECT COUNT(*), MAX(key_id) FROM tobrin_pre_keys"), std::vector<std::string>{"4|4"});
}

TEST_F(SqlstoreSignal, ConcurrentPreKeyMakersNeverShareAnId) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Even threads ask for 5, 10, up to 50 keys. A fixed number would soon be met by the
        // unsent keys already stored, and nothing new would be made; the growing request keeps
        // forcing new ids while the odd threads add single keys.
        bool ok = (t % 2) ? s->GenOnePreKey(*store_bg()).ok() : s->GetOrGenPreKeys(*store_bg(), 5 * (i + 1)).ok();
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // The first comparison is 1 when no id occurs twice. The second is 1 when the highest id equals
  // the number of rows, which for distinct ids counted from 1 means there are no gaps either.
  auto counts = rows("SELECT COUNT(*) = COUNT(DISTINCT key_id), MAX(key_id) = COUNT(*) FROM tobrin_pre_keys");
  EXPECT_EQ(counts, std::vector<std::string>{"1|1"});
}

TEST_F(SqlstoreSignal, MixedWritersNeitherDeadlockNorLoseWrites) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::mutex mu;
  std::vector<std::string> errors;
  // Called from all the worker threads: the counter is atomic, and the mutex guards the vector of
  // messages. An `Error` converts to true when it holds a failure, so success returns at once. The
  // vector is read without the lock only after the threads are joined.
  auto note = [&](const Error& e) {
    if (!e) return;
    ++failures;
    std::lock_guard l(mu);
    errors.push_back(e.message());
  };
  constexpr int kRounds = 15;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Thread 3 in round 14 gets `3014`. The leading thread digit keeps tags of different
        // threads apart, so no two threads write the same address, and being all digits the tag
        // can also serve as a user in a JID.
        const std::string tag = std::to_string(t) + "0" + std::to_string(i);
        switch (t % 4) {
          case 0:
            // Both store calls get `tx` and not the background context, which is what makes them
            // part of this transaction. Fetching the keys and marking them then commit together,
            // and no other writer comes between them.
            note(c->DB()->Transact(*store_bg(), [&](const rt::Context& tx) -> Error {
              auto got = s->GetOrGenPreKeys(tx, 10);
              if (!got) return got.error();
              // The keys come lowest id first, so the last one carries the highest id, which is
              // the upper bound the marking call expects.
              return s->MarkPreKeysAsUploaded(tx, got->back().KeyID);
            }));
            break;
          case 1: {
            auto got = s->GenOnePreKey(*store_bg());
            note(got ? Error{} : got.error());
            break;
          }
          case 2:
            note(c->DB()->Transact(*store_bg(), [&](const rt::Context& tx) -> Error {
              // The batch write is also used inside a transaction its caller has already opened,
              // so it has to work within that one when `tx` carries it.
              return s->PutManySessions(tx, {{tag + ":0", bytes(tag)}, {tag + ":1", bytes(tag)}});
            }));
            break;
          default:
            // For tag `3014` this stores `3014:2`, and the migration then moves it to `93014_1:2`.
            // Device 2 is used by these threads alone, which lets the counts below tell their rows
            // from those ending in `:0` and `:1`. Each tag is migrated once, so no call is skipped
            // as a repeat.
            note(s->PutSession(*store_bg(), tag + ":2", bytes(tag)));
            note(s->MigratePNToLID(*store_bg(), types::NewJID(tag, types::PhoneServer()),
                                   types::NewJID("9" + tag, types::LinkedIdServer())));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << (errors.empty() ? "" : errors.front());
  EXPECT_EQ(rows("SELECT COUNT(*) = COUNT(DISTINCT key_id), MAX(key_id) = COUNT(*) FROM tobrin_pre_keys"),
            std::vector<std::string>{"1|1"});
  // Two threads each wrote two sessions per round; two more wrote one that
  // moved to its LID address.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM tobrin_sessions WHERE their_id LIKE '%:0' OR their_id LIKE '%:1'"),
            std::vector<std::string>{std::to_string(2 * 2 * kRounds)});
  // In LIKE the underscore stands for any one character, the literal underscore of a LID address
  // included. The ending `1:2` after it is what picks out the moved rows, 2 threads times 15
  // rounds, or 30.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM tobrin_sessions WHERE their_id LIKE '9%_1:2'"),
            std::vector<std::string>{std::to_string(2 * kRounds)});
}

TEST_F(SqlstoreSignal, IdentityTrust) {
  keys::Key32 k{}, other{};
  k.fill(7);
  other.fill(8);
  EXPECT_TRUE(*s->IsTrustedIdentity(*store_bg(), "777:0", k));  // first sight
  ASSERT_TRUE(s->PutIdentity(*store_bg(), "777:0", k).ok());
  EXPECT_TRUE(*s->IsTrustedIdentity(*store_bg(), "777:0", k));
  // Once a key is stored for an address, a different key is refused until `PutIdentity` replaces
  // it. The store does not adopt the new key by itself.
  EXPECT_FALSE(*s->IsTrustedIdentity(*store_bg(), "777:0", other));
  ASSERT_TRUE(s->PutIdentity(*store_bg(), "777:0", other).ok());
  EXPECT_TRUE(*s->IsTrustedIdentity(*store_bg(), "777:0", other));
  ASSERT_TRUE(s->DeleteIdentity(*store_bg(), "777:0").ok());
  EXPECT_EQ(rows("SELECT COUNT(*) FROM tobrin_identity_keys"), std::vector<std::string>{"0"});

  { RawDb db(file);
    db.exec("PRAGMA ignore_check_constraints = ON");
    db.exec("INSERT INTO tobrin_identity_keys VALUES ('" + s->JID + "', '888:0', zeroblob(33))"); }
  auto bad = s->IsTrustedIdentity(*store_bg(), "888:0", k);
  ASSERT_FALSE(bad.ok());
  // Even with true as the fallback the answer is false: a failed lookup does not turn into trust
  // for a caller that overlooks the error.
  EXPECT_FALSE(bad.value_or(true));
  EXPECT_EQ(bad.error().message(), "database returned byte array with illegal length");
}

TEST_F(SqlstoreSignal, DeletingAllOfAUserMatchesItsExactPrefix) {
  struct Case {
    std::string user;
    std::vector<std::string> kept;
  };
  // The users are chosen to go wrong if they were used as raw LIKE patterns: `12_4:%` would also
  // match `1234:0`, and `12%:%` would match all four addresses. User `123` must leave `1234:0`
  // alone, so the colon has to be part of the prefix. The kept lists follow byte order, in which
  // `4` sorts before `:`, so `1234:0` comes before `123:0`.
  const std::vector<Case> cases = {
      {"123", {"1234:0", "12_4:0"}},
      {"12_4", {"1234:0", "123:0", "123:7"}},
      {"12%", {"1234:0", "123:0", "123:7", "12_4:0"}},
  };
  for (const auto& tc : cases) {
    // Each case writes all four addresses again, which restores what the case before deleted and
    // overwrites what it kept.
    for (const char* a : {"123:0", "123:7", "1234:0", "12_4:0"}) {
      ASSERT_TRUE(s->PutSession(*store_bg(), a, bytes("s")).ok());
      ASSERT_TRUE(s->PutIdentity(*store_bg(), a, keys::Key32{}).ok());
    }
    ASSERT_TRUE(s->DeleteAllSessions(*store_bg(), tc.user).ok());
    ASSERT_TRUE(s->DeleteAllIdentities(*store_bg(), tc.user).ok());
    EXPECT_EQ(rows("SELECT their_id FROM tobrin_sessions ORDER BY their_id"), tc.kept) << tc.user;
    EXPECT_EQ(rows("SELECT their_id FROM tobrin_identity_keys ORDER BY their_id"), tc.kept) << tc.user;
  }
}

TEST_F(SqlstoreSignal, SessionsReadOneAndMany) {
  ASSERT_TRUE(s->PutSession(*store_bg(), "1:0", bytes("one")).ok());
  EXPECT_EQ(**s->GetSession(*store_bg(), "1:0"), bytes("one"));
  EXPECT_FALSE(s->GetSession(*store_bg(), "2:0")->has_value());
  EXPECT_TRUE(*s->HasSession(*store_bg(), "1:0"));
  EXPECT_FALSE(*s->HasSession(*store_bg(), "2:0"));

  auto many = s->GetManySessions(*store_bg(), {"1:0", "2:0"});
  ASSERT_TRUE(many.ok());
  // Every address asked for gets an entry, a missing one with an empty optional, so `at()` does
  // not throw for it.
  ASSERT_EQ(many->size(), 2u);
  EXPECT_EQ(many->at("1:0"), bytes("one"));
  EXPECT_FALSE(many->at("2:0").has_value());

  auto n = count_statements();
  auto empty = s->GetManySessions(*store_bg(), {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // An empty request is answered without touching the database, so no statement with an empty list
  // is ever built.
  EXPECT_EQ(n->load(), 0);

  ASSERT_TRUE(s->DeleteSession(*store_bg(), "1:0").ok());
  EXPECT_FALSE(*s->HasSession(*store_bg(), "1:0"));
}

TEST_F(SqlstoreSignal, ManySessionsBindEveryAddressInOrder) {
  std::map<std::string, store::Bytes> stored;
  std::vector<std::string> asked;
  for (int i = 0; i < 1000; ++i) {
    const std::string a = std::to_string(7000 + i) + ":" + std::to_string(i % 3);
    asked.push_back(a);
    // Half of the addresses are stored, alternating with missing ones. A shift by one place in the
    // binding or in matching the answers would give a value to an odd entry.
    if (i % 2 == 0) stored[a] = bytes("s" + std::to_string(i));
  }
  ASSERT_TRUE(s->PutManySessions(*store_bg(), stored).ok());
  // A row outside the request; were it returned, the size check below would fail.
  ASSERT_TRUE(s->PutSession(*store_bg(), "other:0", bytes("x")).ok());
  // Counting starts after the writes, so the 1 expected below is the read alone: a thousand
  // addresses go out in a single statement and are not split into chunks.
  auto n = count_statements();
  auto many = s->GetManySessions(*store_bg(), asked);
  ASSERT_TRUE(many.ok()) << many.error().message();
  EXPECT_EQ(n->load(), 1);
  ASSERT_EQ(many->size(), asked.size());
  for (const auto& a : asked) {
    auto it = stored.find(a);
    if (it == stored.end()) EXPECT_FALSE(many->at(a).has_value()) << a;
    else EXPECT_EQ(many->at(a), it->second) << a;
  }
}

// The batch calls answer as the one-row calls do, whatever the address texts
// hold: quotes and backslashes (escaped in the list the batch sends), LIKE
// wildcards, bytes past ASCII and control bytes (sent one placeholder each).
TEST_F(SqlstoreSignal, ManySessionsMatchOneByOne) {
  // The last address of each list is left unstored to cover the missing case. The third list asks
  // for `1:0` twice, and the answer then has two entries, one for each distinct address.
  const std::vector<std::vector<std::string>> lists = {
      {"1:0", "a\"b:1", "back\\slash:2", "50%_:3", "[\"x\"]:4", "missing:0"},
      {"1:0", "caf\xc3\xa9:1", "tab\there:2", "missing:0"},
      {"1:0", "1:0", "missing:0"},
  };
  for (const auto& asked : lists) {
    std::map<std::string, store::Bytes> batch;
    // The loop stops one short of the end so that `missing:0` gets no row. For the repeated `1:0`
    // the later assignment wins: `v01:0` is replaced by `v11:0`, and that is the value both reads
    // must return.
    for (size_t i = 0; i + 1 < asked.size(); ++i) batch[asked[i]] = bytes("v" + std::to_string(i) + asked[i]);
    ASSERT_TRUE(s->PutManySessions(*store_bg(), batch).ok());
    auto many = s->GetManySessions(*store_bg(), asked);
    ASSERT_TRUE(many.ok()) << many.error().message();
    std::set<std::string> distinct(asked.begin(), asked.end());
    EXPECT_EQ(many->size(), distinct.size());
    for (const auto& a : asked) {
      auto one = s->GetSession(*store_bg(), a);
      ASSERT_TRUE(one.ok()) << a;
      ASSERT_TRUE(many->count(a)) << a;
      EXPECT_EQ(many->at(a), *one) << a;
      EXPECT_EQ(one->has_value(), batch.count(a) != 0) << a;
      if (one->has_value()) {
        EXPECT_EQ(**one, batch.at(a)) << a;
      }
    }
  }
}

TEST_F(SqlstoreSignal, PutManySessionsIsAllOrNothing) {
  ASSERT_TRUE(s->PutManySessions(*store_bg(), {{"1:0", bytes("a")}, {"2:0", bytes("b")}}).ok());
  EXPECT_EQ(rows("SELECT their_id, session FROM tobrin_sessions ORDER BY their_id"),
            (std::vector<std::string>{"1:0|a", "2:0|b"}));
  { RawDb db(file);
    db.exec("CREATE TRIGGER no_bad BEFORE INSERT ON tobrin_sessions WHEN NEW.their_id = '5:0' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END"); }
  // `1:0` sorts before the refused `5:0` and `9:0` after it. Row by row commits would leave `1:0`
  // changed to `x`; the unchanged `a` shows that the whole batch is undone.
  EXPECT_FALSE(s->PutManySessions(*store_bg(), {{"1:0", bytes("x")}, {"5:0", bytes("y")}, {"9:0", bytes("z")}}).ok());
  EXPECT_EQ(rows("SELECT their_id, session FROM tobrin_sessions ORDER BY their_id"),
            (std::vector<std::string>{"1:0|a", "2:0|b"}));
}

TEST_F(SqlstoreSignal, SenderKeysRoundTrip) {
  EXPECT_FALSE(s->GetSenderKey(*store_bg(), "g1", "1:0")->has_value());
  ASSERT_TRUE(s->PutSenderKey(*store_bg(), "g1", "1:0", bytes("k1")).ok());
  ASSERT_TRUE(s->PutSenderKey(*store_bg(), "g1", "1:0", bytes("k2")).ok());
  EXPECT_EQ(**s->GetSenderKey(*store_bg(), "g1", "1:0"), bytes("k2"));
  // The lookup needs both group and sender to match: the same sender in another group has no key.
  EXPECT_FALSE(s->GetSenderKey(*store_bg(), "g2", "1:0")->has_value());
}

TEST_F(SqlstoreSignal, MigratePNToLIDMovesStateOnce) {
  const auto pn = types::NewJID("12", types::PhoneServer());
  const auto lid = types::NewJID("900", types::LinkedIdServer());
  ASSERT_TRUE(s->PutSession(*store_bg(), "12:0", bytes("pn0")).ok());
  // The device number repeats the user's digits on purpose. The move must replace the user part
  // before the colon and nothing else, giving `900_1:12`; replacing each `12` in the text would
  // damage the device number.
  ASSERT_TRUE(s->PutSession(*store_bg(), "12:12", bytes("pn12")).ok());
  // The LID address already has a session. The phone number's session takes its place, so `pn0` is
  // expected there afterwards and `old` is gone.
  ASSERT_TRUE(s->PutSession(*store_bg(), "900_1:0", bytes("old")).ok());
  // Shares the digits `12` with the migrated user but belongs to another one, so it must stay
  // where it is.
  ASSERT_TRUE(s->PutSession(*store_bg(), "123:0", bytes("other")).ok());
  ASSERT_TRUE(s->PutIdentity(*store_bg(), "12:0", keys::Key32{}).ok());
  ASSERT_TRUE(s->PutSenderKey(*store_bg(), "g", "12:0", bytes("sk")).ok());

  ASSERT_TRUE(s->MigratePNToLID(*store_bg(), pn, lid).ok());
  EXPECT_EQ(rows("SELECT their_id, session FROM tobrin_sessions ORDER BY their_id"),
            (std::vector<std::string>{"123:0|other", "900_1:0|pn0", "900_1:12|pn12"}));
  EXPECT_EQ(rows("SELECT their_id FROM tobrin_identity_keys"), std::vector<std::string>{"900_1:0"});
  EXPECT_EQ(rows("SELECT chat_id, sender_id, sender_key FROM tobrin_sender_keys"),
            std::vector<std::string>{"g|900_1:0|sk"});

  // Writing the late session runs statements of its own, hence the reset to zero before the second
  // migration. That call sends none, so the store remembers the pair without asking the database,
  // and `12:3` stays at its phone address.
  auto n = count_statements();
  ASSERT_TRUE(s->PutSession(*store_bg(), "12:3", bytes("late")).ok());
  *n = 0;
  ASSERT_TRUE(s->MigratePNToLID(*store_bg(), pn, lid).ok());
  EXPECT_EQ(n->load(), 0);
  EXPECT_EQ(rows("SELECT session FROM tobrin_sessions WHERE their_id = '12:3'"), std::vector<std::string>{"late"});
}

TEST_F(SqlstoreSignal, FailedMigrationRollsBackAndIsNotTriedAgain) {
  const auto pn = types::NewJID("44", types::PhoneServer());
  const auto lid = types::NewJID("901", types::LinkedIdServer());
  ASSERT_TRUE(s->PutSession(*store_bg(), "44:0", bytes("pn")).ok());
  ASSERT_TRUE(s->PutSenderKey(*store_bg(), "g", "44:0", bytes("sk")).ok());
  { RawDb db(file);
    // Refuses the insert of the sender key under its new address, so the failure comes from the
    // sender key part of the migration, as the message prefix checked below confirms.
    db.exec("CREATE TRIGGER no_move BEFORE INSERT ON tobrin_sender_keys WHEN NEW.sender_id LIKE '901%' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END"); }
  Error e = s->MigratePNToLID(*store_bg(), pn, lid);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("failed to migrate sender keys: ", 0), 0u) << e.message();
  // The session is still at its old address although the failure was in the sender keys: all the
  // moves share one transaction.
  EXPECT_EQ(rows("SELECT their_id FROM tobrin_sessions"), std::vector<std::string>{"44:0"});
  auto n = count_statements();
  // The second call returns no error and runs no statement, though the first one failed. An
  // attempt is remembered whatever its outcome, so success here does not mean that the rows were
  // moved.
  EXPECT_FALSE(s->MigratePNToLID(*store_bg(), pn, lid));
  EXPECT_EQ(n->load(), 0);
}

}  // namespace

namespace {

// Two linked devices, each saved in its own session file, talking through
// the Signal adapter with nothing but stored state between reopenings.
class SqlstoreSignalPeers : public ::testing::Test {
 protected:
  // Keeps the path beside the open container, because `reopen` needs it after closing. The device
  // is filled in last, since the container has to create or load it.
  struct Side {
    fs::path file;
    std::shared_ptr<Container> c;
    std::shared_ptr<Device> d;
  };
  void SetUp() override {
    dir = temp_dir("sqlstore-peers");
    a = make(dir / "a.db", "111");
    b = make(dir / "b.db", "222");
  }
  void TearDown() override {
    // `make` throws on failure, so SetUp can end with one or both sides still without a container.
    for (Side* s : {&a, &b})
      if (s->c) s->c->Close();
  }
  static std::shared_ptr<Container> open(const fs::path& f) {
    auto c = Container::New(*store_bg(), "sqlite3", sqldb::FileAddress(f.string()));
    // GoogleTest's fatal assertions need a function returning void, so the helpers that return a
    // value throw instead, and GoogleTest reports the exception as a failure of the test.
    if (!c) throw std::runtime_error(c.error().message());
    return *c;
  }
  static Side make(const fs::path& f, const std::string& user) {
    Side s{f, open(f), nullptr};
    s.d = s.c->NewDevice();
    s.d->ID = types::NewADJID(user, 0, 1);
    auto acc = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
    acc->set_details("d");
    acc->set_accountsignaturekey(std::string(32, 'a'));
    acc->set_accountsignature(std::string(64, 'a'));
    acc->set_devicesignature(std::string(64, 'b'));
    s.d->Account = acc;
    if (Error e = s.c->PutDevice(*store_bg(), *s.d)) throw std::runtime_error(e.message());
    return s;
  }
  // Replaces both the container and the device, so what follows can rely only on what the file
  // holds. Raw store pointers taken from the former `s.d` belong to the old device and have to be
  // fetched again.
  static void reopen(Side& s) {
    s.c->Close();
    s.c = open(s.file);
    auto d = s.c->GetFirstDevice(*store_bg());
    if (!d) throw std::runtime_error(d.error().message());
    s.d = *d;
  }
  // Stores a record through the adapter, outside any cache.
  static bool s_put(Side& s, const store::SignalRecord& r) {
    // The name and device number become the address `bob:1` in the sessions table. StoreSession
    // returns an `Error`, so the negation makes true mean success.
    return !s.d->StoreSession(*store_bg(), {"bob", 1}, r);
  }
  fs::path dir;
  Side a, b;
};

TEST_F(SqlstoreSignalPeers, SessionsSurviveReopeningBothFiles) {
  auto ctx = store_bg();
  ASSERT_FALSE(store::memstore::BuildSession(a.d, *ctx, b.d, "bob"));
  // Only A sends in this phase; B's session for `alice` comes into being while it decrypts the
  // first message.
  for (int i = 0; i < 3; ++i) {
    auto m = store::memstore::Encrypt(a.d, *ctx, "bob", "first " + std::to_string(i));
    ASSERT_TRUE(m.ok()) << m.error().message();
    auto got = store::memstore::Decrypt(b.d, *ctx, "alice", *m);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, "first " + std::to_string(i));
  }
  reopen(a);
  reopen(b);
  for (int i = 0; i < 10; ++i) {
    // Each round sends one message in each direction, and each change of direction moves the
    // ratchet, so both files have to be rewritten with new keys again and again.
    for (auto [from, to, to_name, from_name] :
         {std::tuple{&a, &b, "bob", "alice"}, std::tuple{&b, &a, "alice", "bob"}}) {
      const std::string text = std::string(from_name) + " " + std::to_string(i);
      auto m = store::memstore::Encrypt(from->d, *ctx, to_name, text);
      ASSERT_TRUE(m.ok()) << m.error().message();
      auto got = store::memstore::Decrypt(to->d, *ctx, from_name, *m);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, text);
    }
    // The first reopening tested state fresh from set-up; this one, after five rounds, tests state
    // that has been through many ratchet steps.
    if (i == 4) {
      reopen(a);
      reopen(b);
    }
  }
}

// ---- the stored record form ---------------------------------------------------

std::string stored_session(const fs::path& file, const std::string& address) {
  RawDb db(file);
  auto got = db.rows("SELECT CAST(session AS TEXT) FROM tobrin_sessions WHERE their_id = '" + address + "'");
  // Anything other than exactly one row gives an empty string, which nlohmann's `parse` rejects
  // with an exception, so a missing record does not pass unnoticed.
  return got.size() == 1 ? got[0] : "";
}

std::string stored_sender_key(const fs::path& file, const std::string& sender) {
  RawDb db(file);
  auto got = db.rows("SELECT CAST(sender_key AS TEXT) FROM tobrin_sender_keys WHERE sender_id = '" + sender + "'");
  return got.size() == 1 ? got[0] : "";
}

// Relies on `ordered_json`, which keeps members in the order of the text. The plain `json` type
// sorts them by name, and the checks on field order would then say nothing about what was stored.
std::vector<std::string> keys_of(const nlohmann::ordered_json& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

TEST_F(SqlstoreSignalPeers, StoredSessionIsCompactJSONThatWritesBackUnchanged) {
  auto ctx = store_bg();
  ASSERT_FALSE(store::memstore::BuildSession(a.d, *ctx, b.d, "bob"));
  for (int i = 0; i < 3; ++i) {
    auto m = store::memstore::Encrypt(a.d, *ctx, "bob", "m" + std::to_string(i));
    ASSERT_TRUE(m.ok()) << m.error().message();
    ASSERT_TRUE(store::memstore::Decrypt(b.d, *ctx, "alice", *m).ok());
  }
  // Three turns: each reply of B's comes on a new ratchet key, which A keeps
  // as a receiver chain, oldest first.
  std::vector<std::string> ratchets;
  // B keeps one ratchet key until a message from A makes it move on. The `again` messages between
  // the turns do that; without them the three replies would share one key and A would gain only
  // one chain. After the last turn A's record is final, so no further message is needed.
  for (int turn = 0; turn < 3; ++turn) {
    auto reply = store::memstore::Encrypt(b.d, *ctx, "alice", "back");
    ASSERT_TRUE(reply.ok());
    ASSERT_TRUE(store::memstore::Decrypt(a.d, *ctx, "bob", *reply).ok());
    auto theirs = nlohmann::ordered_json::parse(stored_session(b.file, "alice:1"));
    ratchets.push_back(theirs["SessionState"]["SenderChain"]["SenderRatchetKeyPublic"]);
    if (turn < 2) {
      auto m = store::memstore::Encrypt(a.d, *ctx, "bob", "again");
      ASSERT_TRUE(m.ok());
      ASSERT_TRUE(store::memstore::Decrypt(b.d, *ctx, "alice", *m).ok());
    }
  }

  const std::string text = stored_session(a.file, "bob:1");
  // Base64 of the type byte 5 starts with "B"; the second character also
  // carries the key's first bits.
  ASSERT_EQ(text.rfind("{\"SessionState\":{\"LocalIdentityPublic\":\"B", 0), 0u) << text.substr(0, 80);
  auto j = nlohmann::ordered_json::parse(text);
  auto identity = util::base64::Decode(j["SessionState"]["LocalIdentityPublic"].get<std::string>());
  // The 33 bytes are one type byte followed by the 32-byte public key, which is why the comparison
  // below starts at offset 1.
  ASSERT_TRUE(identity && identity->size() == 33);
  EXPECT_EQ((*identity)[0], 5);
  EXPECT_TRUE(std::equal(identity->begin() + 1, identity->end(), a.d->IdentityKey.Pub.begin()));
  // Equal text also shows that field order, number form and string escapes survive parsing, since
  // `dump()` writes them out anew.
  EXPECT_EQ(j.dump(), text) << "compact, no whitespace";
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"SessionState", "PreviousStates"}));
  EXPECT_NE(text.find("\"PreviousStates\":[]"), std::string::npos);
  const auto& st = j["SessionState"];
  EXPECT_EQ(keys_of(st), (std::vector<std::string>{"LocalIdentityPublic", "LocalRegistrationID", "NeedsRefresh",
                                                    "PendingKeyExchange", "PendingPreKey", "PreviousCounter",
                                                    "ReceiverChains", "RemoteIdentityPublic",
                                                    "RemoteRegistrationID", "RootKey", "SenderBaseKey",
                                                    "SenderChain", "SessionVersion"}));
  EXPECT_EQ(st["SessionVersion"], 3);
  EXPECT_EQ(st["LocalRegistrationID"], a.d->RegistrationID);
  // The first chain is the set-up's own, on B's signed pre-key.
  ASSERT_EQ(st["ReceiverChains"].size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    if (i) { EXPECT_EQ(st["ReceiverChains"][i]["SenderRatchetKeyPublic"], ratchets[i - 1]) << i; }
    // These chains hold keys of the other side, whose private halves A does not have, so the field
    // is null and not left out.
    EXPECT_TRUE(st["ReceiverChains"][i]["SenderRatchetKeyPrivate"].is_null());
  }
  ASSERT_TRUE(st["SenderChain"]["SenderRatchetKeyPrivate"].is_string());
  // 32 bytes in base64 take 44 characters: 11 groups of four, padding included.
  EXPECT_EQ(st["SenderChain"]["SenderRatchetKeyPrivate"].get<std::string>().size(), 44u);

  // Loaded and stored again through the adapter: the same bytes.
  auto loaded = a.d->LoadSession(*ctx, {"bob", 1});
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  ASSERT_TRUE(s_put(a, *loaded));
  EXPECT_EQ(stored_session(a.file, "bob:1"), text);
}

TEST_F(SqlstoreSignalPeers, FortySecondSetUpKeepsFortyPreviousStates) {
  auto ctx = store_bg();
  std::vector<std::string> base_keys;  // of each set-up, in order
  for (int i = 0; i < 42; ++i) {
    ASSERT_FALSE(store::memstore::BuildSession(a.d, *ctx, b.d, "bob")) << i;
    // Each set-up moves the state before it into the previous ones, so its base key is recorded
    // while it is still the current one.
    auto now = nlohmann::ordered_json::parse(stored_session(a.file, "bob:1"));
    base_keys.push_back(now["SessionState"]["SenderBaseKey"]);
  }
  auto j = nlohmann::ordered_json::parse(stored_session(a.file, "bob:1"));
  ASSERT_EQ(j["PreviousStates"].size(), 40u);
  // Newest first: set-ups 41 down to 2; the first was dropped.
  EXPECT_EQ(j["SessionState"]["SenderBaseKey"], base_keys[41]);
  // Index 0 is `base_keys[40]` and index 39 is `base_keys[1]`. With the current `base_keys[41]`
  // that makes 41 states out of 42 set-ups, and `base_keys[0]` is the one no longer held.
  for (size_t i = 0; i < 40; ++i) EXPECT_EQ(j["PreviousStates"][i]["SenderBaseKey"], base_keys[40 - i]) << i;
  // The newest set-up is current and still talks.
  auto m = store::memstore::Encrypt(a.d, *ctx, "bob", "late");
  ASSERT_TRUE(m.ok());
  auto got = store::memstore::Decrypt(b.d, *ctx, "alice", *m);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "late");
}

TEST_F(SqlstoreSignalPeers, SenderKeyRecordsKeepTheirSigningKeyRules) {
  auto ctx = store_bg();
  const std::string group = "120363@g.us";
  auto dist = store::memstore::CreateGroupSession(a.d, *ctx, group, "alice");
  ASSERT_TRUE(dist.ok()) << dist.error().message();
  ASSERT_FALSE(store::memstore::ProcessGroupSession(b.d, *ctx, group, "alice", *dist));

  const std::string zeros = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  auto own = nlohmann::ordered_json::parse(stored_sender_key(a.file, "alice:1"));
  ASSERT_EQ(own["SenderKeyStates"].size(), 1u);
  const auto& own_state = own["SenderKeyStates"][0];
  EXPECT_EQ(keys_of(own_state),
            (std::vector<std::string>{"Keys", "KeyID", "SenderChainKey", "SigningKeyPrivate", "SigningKeyPublic"}));
  ASSERT_TRUE(own_state["SigningKeyPrivate"].is_string());
  EXPECT_EQ(own_state["SigningKeyPrivate"].get<std::string>().size(), 44u);
  EXPECT_NE(own_state["SigningKeyPrivate"], zeros);

  const std::string first = stored_sender_key(b.file, "alice:1");
  auto theirs = nlohmann::ordered_json::parse(first);
  ASSERT_EQ(theirs["SenderKeyStates"].size(), 1u);
  // B learns of the sender key from the distribution message alone, which carries no private
  // signing key; A's own record above has one.
  EXPECT_TRUE(theirs["SenderKeyStates"][0]["SigningKeyPrivate"].is_null());

  // Messages 2 and 3 before 1: the key of the first is kept, then used.
  std::vector<store::Bytes> sent;
  for (int i = 0; i < 3; ++i) {
    auto m = store::memstore::GroupEncrypt(a.d, *ctx, group, "alice", "g" + std::to_string(i));
    ASSERT_TRUE(m.ok()) << m.error().message();
    sent.push_back(*m);
  }
  // Decrypting `g2` first moves the chain past two skipped messages, so two message keys are kept.
  // Decrypting `g1` uses up one, which leaves the single entry checked below.
  for (int i : {2, 1}) {
    auto got = store::memstore::GroupDecrypt(b.d, *ctx, group, "alice", sent[i]);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, "g" + std::to_string(i));
  }
  auto kept = nlohmann::ordered_json::parse(stored_sender_key(b.file, "alice:1"));
  const auto& state = kept["SenderKeyStates"][0];
  EXPECT_EQ(state["SigningKeyPrivate"], zeros);
  ASSERT_EQ(state["Keys"].size(), 1u);
  const auto& key = state["Keys"][0];
  EXPECT_EQ(keys_of(key), (std::vector<std::string>{"Iteration", "IV", "CipherKey", "Seed"}));
  // In base64 a 16-byte value takes 24 characters and a 32-byte value 44.
  EXPECT_EQ(key["IV"].get<std::string>().size(), 24u);
  EXPECT_EQ(key["CipherKey"].get<std::string>().size(), 44u);
  auto got = store::memstore::GroupDecrypt(b.d, *ctx, group, "alice", sent[0]);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "g0");

  // A new sender key of A's goes in front of the one B already holds.
  { RawDb db(a.file);
    // With its record gone, A makes a new sender key in the next CreateGroupSession. B's file is
    // not touched, so B still holds the old state when the new one arrives.
    db.exec("DELETE FROM tobrin_sender_keys"); }
  auto dist2 = store::memstore::CreateGroupSession(a.d, *ctx, group, "alice");
  ASSERT_TRUE(dist2.ok()) << dist2.error().message();
  ASSERT_FALSE(store::memstore::ProcessGroupSession(b.d, *ctx, group, "alice", *dist2));
  auto own2 = nlohmann::ordered_json::parse(stored_sender_key(a.file, "alice:1"));
  auto both = nlohmann::ordered_json::parse(stored_sender_key(b.file, "alice:1"));
  ASSERT_EQ(both["SenderKeyStates"].size(), 2u);
  EXPECT_EQ(both["SenderKeyStates"][0]["KeyID"], own2["SenderKeyStates"][0]["KeyID"]);
  // `own_state` refers into the parsed copy `own`, which still holds A's first key id although its
  // row has been deleted and written anew.
  EXPECT_EQ(both["SenderKeyStates"][1]["KeyID"], own_state["KeyID"]);
}

TEST_F(SqlstoreSignalPeers, UnreadableSessionFailsOnlyForItsAddress) {
  auto ctx = store_bg();
  ASSERT_FALSE(store::memstore::BuildSession(a.d, *ctx, b.d, "bob"));
  const std::string good = stored_session(a.file, "bob:1");
  auto j = nlohmann::ordered_json::parse(good);
  auto without_type = j;
  std::string ident = without_type["SessionState"]["RemoteIdentityPublic"];
  // The first base64 character gives the top six bits of the byte and the second gives the low
  // two. `B` is 1 and `Q` is 16, so the byte is 1 * 4 + 1 = 5; `A` is 0, which leaves 4. The text
  // stays valid base64 of the same length, so the type byte has to be checked for this record to
  // be refused.
  ident[1] = 'A';  // "BQ..." -> "BA...": first byte 4
  without_type["SessionState"]["RemoteIdentityPublic"] = ident;
  auto short_root = j;
  short_root["SessionState"]["RootKey"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";  // 31 bytes
  // The first text is cut short and no longer parses as JSON. The other two are well-formed JSON
  // with one bad field, so they get as far as the checks on the fields themselves.
  const std::map<std::string, std::string> bad = {
      {"trunc:1", good.substr(0, good.size() - 10)},
      {"notype:1", without_type.dump()},
      {"root:1", short_root.dump()},
  };
  auto* sessions = a.d->Sessions.get();
  // Written through the session store, which takes plain bytes, because the adapter stores records
  // it has serialized itself.
  for (const auto& [addr, text] : bad) ASSERT_FALSE(sessions->PutSession(*ctx, addr, bytes(text)));

  for (const auto& [addr, text] : bad) {
    auto name = addr.substr(0, addr.find(':'));
    auto loaded = a.d->LoadSession(*ctx, {name, 1});
    ASSERT_FALSE(loaded.ok()) << addr;
    // The message names the full address, so one bad record can be told from the others in a log.
    EXPECT_EQ(loaded.error().message().rfind("failed to deserialize session with " + addr + ": ", 0), 0u)
        << loaded.error().message();
  }
  auto fine = store::memstore::Encrypt(a.d, *ctx, "bob", "still");
  ASSERT_TRUE(fine.ok()) << fine.error().message();
  auto got = store::memstore::Decrypt(b.d, *ctx, "alice", *fine);
  ASSERT_TRUE(got.ok()) << got.error().message();

  auto cached = a.d->WithCachedSessions(*ctx, {"bob:1", "trunc:1", "notype:1", "root:1", "none:1"});
  ASSERT_TRUE(cached.ok()) << cached.error().message();
  // The batch load succeeds in spite of the bad records. An unreadable session is left out of
  // `Found` altogether, while an address with no session is listed as false, so callers can tell
  // the two apart.
  EXPECT_EQ(cached->Found, (std::map<std::string, bool>{{"bob:1", true}, {"none:1", false}}));
}

}  // namespace
