// Contact names, their cache and chat settings over a real session file,
// with the core's own read of the contact table beside the library's writes.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tobrin/store/sqlstore/device_testing.h"
#include "tobrin/testing/eventually.h"

using namespace tobrin;
using namespace tobrin::sqlstore;
using namespace tobrin::sqlstore::testing;

namespace {

types::JID contacts_pn(const std::string& user) { return types::NewJID(user, types::PhoneServer()); }

class ContactStoreTest : public SqlDeviceTest {
 protected:
  // Reads the table itself, past the cache, so a test can tell what was stored from what is merely
  // remembered. Columns are joined with "|" and a NULL shows as "NULL".
  std::vector<std::string> contact_rows() {
    return rows("SELECT their_jid, first_name, full_name, push_name, business_name, redacted_phone "
                "FROM tobrin_contacts ORDER BY their_jid");
  }
};

TEST_F(ContactStoreTest, PushNameWritesOnlyWhenItChanges) {
  const auto user = contacts_pn("42");
  auto first = s->PutPushName(*bg(), user, "Ann");
  ASSERT_TRUE(first.ok());
  // The user had no row, so the write counts as a change with an empty previous name.
  EXPECT_EQ(*first, (store::NameChange{true, ""}));
  EXPECT_EQ(contact_rows(), std::vector<std::string>{user.String() + "|NULL|NULL|Ann|NULL|NULL"});
  // The lookup before the write found no row; Found must have been turned on when the name was
  // stored.
  EXPECT_TRUE(s->ContactCacheSnapshot().at(user).Found);

  auto n = count_statements();
  EXPECT_EQ(*s->PutPushName(*bg(), user, "Ann"), store::NameChange{});
  // The repeated name is answered from the cache alone, without even opening a transaction.
  EXPECT_EQ(n->load(), 0);
  EXPECT_EQ(*s->PutPushName(*bg(), user, "Anna"), (store::NameChange{true, "Ann"}));
  EXPECT_EQ(*s->PutBusinessName(*bg(), user, "Shop"), (store::NameChange{true, ""}));
  ASSERT_TRUE(s->PutContactName(*bg(), user, "A", "Ann Lee").ok());
  *n = 0;
  // First and full name both equal the cached ones, so this call must not reach the database
  // either.
  ASSERT_TRUE(s->PutContactName(*bg(), user, "A", "Ann Lee").ok());
  EXPECT_EQ(n->load(), 0);
  // Four writes to different columns end up in one row, and none of them wiped another's value.
  // The phone was never written and is still NULL, which GetContact shows as an empty string
  // below.
  EXPECT_EQ(contact_rows(), std::vector<std::string>{user.String() + "|A|Ann Lee|Anna|Shop|NULL"});
  auto got = s->GetContact(*bg(), user);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (types::ContactInfo{true, "A", "Ann Lee", "Anna", "Shop", ""}));
  auto unknown = s->GetContact(*bg(), contacts_pn("43"));
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(unknown->Found);
}

TEST_F(ContactStoreTest, AllContactNamesDropDuplicatesBatchAndEmptyTheCache) {
  auto log = log::RecordingLogger::Create();
  // A second container over the same pool, so that its warnings land in a logger the test can
  // read. The store built on it has a cache of its own, apart from that of `s`.
  auto opened = Container::NewWithDB(c->DB(), "sqlite3", log);
  ASSERT_TRUE(opened.ok());
  SQLStore store(*opened, s->JID);
  ASSERT_TRUE(store.PutPushName(*bg(), contacts_pn("42"), "Ann").ok());
  std::vector<store::ContactEntry> list;
  for (int i = 0; i < 700; ++i) list.push_back({contacts_pn(std::to_string(1000 + i)), "F", "Full"});
  // Places 0 and 500 hold the same user. They are more than 300 apart, so duplicates dropped only
  // within a batch would miss this one.
  list[0] = {contacts_pn("42"), "First", "Kept"};
  list[500] = {contacts_pn("42"), "Second", "Dropped"};
  std::vector<std::string> traced;
  c->DB()->SetTrace([&](std::string_view q) { traced.emplace_back(q); });
  ASSERT_TRUE(store.PutAllContactNames(*bg(), list).ok());
  // Three inserts, with one statement before and one after them for the transaction. That shows
  // the batches are not committed one by one.
  ASSERT_EQ(traced.size(), 5u);
  // Two of the opening brackets belong to the column list and to ON CONFLICT; the others each open
  // one row of values.
  auto groups = [](const std::string& q) { return std::count(q.begin(), q.end(), '(') - 2; };
  EXPECT_EQ(groups(traced[1]), 300);
  EXPECT_EQ(groups(traced[2]), 300);
  // 700 entries less one duplicate leave 699, and 699 - 2 * 300 = 99.
  EXPECT_EQ(groups(traced[3]), 99);
  // $1, the own JID, is repeated in every row while the other numbers go up by three.
  EXPECT_NE(traced[1].find("VALUES ($1, $2, $3, $4), ($1, $5, $6, $7), "), std::string::npos);
  EXPECT_EQ(rows("SELECT count(*) FROM tobrin_contacts"), std::vector<std::string>{"699"});
  // The first of the two entries won, and the push name stored earlier survived the bulk upsert.
  EXPECT_EQ(rows("SELECT first_name, full_name, push_name FROM tobrin_contacts WHERE their_jid='" + contacts_pn("42").String() + "'"),
            std::vector<std::string>{"First|Kept|Ann"});
  EXPECT_TRUE(store.ContactCacheSnapshot().empty());
  bool warned = false;
  for (const auto& l : log->Lines()) warned |= l.text == "1 duplicate contacts found in PutAllContactNames";
  EXPECT_TRUE(warned);
  c->DB()->SetTrace(nullptr);
  auto n = count_statements();
  EXPECT_EQ(*store.PutPushName(*bg(), contacts_pn("42"), "Ann"), store::NameChange{});
  // The cache was emptied, so the name has to be read once to be compared. It is equal, so that
  // one read is the only statement.
  EXPECT_EQ(n->load(), 1);
}

TEST_F(ContactStoreTest, RedactedPhonesKeepOnlyCacheEntriesThatAgree) {
  struct Case {
    const char* user;
    const char* cachedPhone;  // null: not cached
    const char* written;
    bool keptInCache;
  };
  // The three cases are a cached phone that stays the same, a cached phone that changes, and a
  // user who is not cached at all and must not get an entry through the write.
  const std::vector<Case> cases = {
      {"61", "+1 **1", "+1 **1", true}, {"62", "+1 **2", "+1 **9", false}, {"63", nullptr, "+1 **3", false}};
  std::vector<store::RedactedPhoneEntry> entries;
  for (const auto& tc : cases) {
    if (tc.cachedPhone) {
      ASSERT_TRUE(s->PutManyRedactedPhones(*bg(), {{contacts_pn(tc.user), tc.cachedPhone}}).ok());
      // Writing phones does not fill the cache, so this lookup is what puts the user there.
      ASSERT_TRUE(s->GetContact(*bg(), contacts_pn(tc.user)).ok());
    }
    entries.push_back({contacts_pn(tc.user), tc.written});
  }
  // If this repeat were not dropped, user 61 would be stored with another phone and lose the cache
  // entry that the first case expects to stay.
  entries.push_back({contacts_pn("61"), "repeat dropped"});
  ASSERT_TRUE(s->PutManyRedactedPhones(*bg(), entries).ok());
  // Taken before the loop, because each GetContact in it loads the user into the cache again.
  auto cache = s->ContactCacheSnapshot();
  for (const auto& tc : cases) {
    EXPECT_EQ(cache.count(contacts_pn(tc.user)), tc.keptInCache ? 1u : 0u) << tc.user;
    EXPECT_EQ(s->GetContact(*bg(), contacts_pn(tc.user))->RedactedPhone, tc.written) << tc.user;
  }
}

TEST_F(ContactStoreTest, AllContactsReadEveryRowAndFillTheCache) {
  ASSERT_TRUE(s->PutPushName(*bg(), contacts_pn("71"), "P").ok());
  ASSERT_TRUE(s->PutContactName(*bg(), contacts_pn("72"), "F", "Full").ok());
  // A second device in the same file with a contact of its own. Its row must not show up in the
  // result for `s`, which is why two contacts are expected and not three.
  auto other = save_device("556");
  ASSERT_TRUE(other->Contacts->PutPushName(*bg(), contacts_pn("73"), "Other").ok());
  auto all = s->GetAllContacts(*bg());
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at(contacts_pn("71")), (types::ContactInfo{true, "", "", "P", "", ""}));
  EXPECT_EQ(all->at(contacts_pn("72")), (types::ContactInfo{true, "F", "Full", "", "", ""}));
  EXPECT_EQ(s->ContactCacheSnapshot().size(), 2u);
}

// A name written under a caller's transaction that rolls back must not stay
// cached: else the same name would be skipped and never stored.
TEST_F(ContactStoreTest, RolledBackNamesLeaveTheCache) {
  struct Case {
    const char* name;
    std::function<Error(const rt::Context&, const types::JID&)> write;
    // Runs in a transaction of its own. If the rolled-back name were still cached, this call would
    // see no change and write nothing.
    std::function<Error(const types::JID&)> again;  // the same write afterwards
  };
  const std::vector<Case> cases = {
      {"push", [&](const rt::Context& tx, const types::JID& u) { return s->PutPushName(tx, u, "Ann").error(); },
       [&](const types::JID& u) { return s->PutPushName(*bg(), u, "Ann").error(); }},
      {"business", [&](const rt::Context& tx, const types::JID& u) { return s->PutBusinessName(tx, u, "B").error(); },
       [&](const types::JID& u) { return s->PutBusinessName(*bg(), u, "B").error(); }},
      {"contact", [&](const rt::Context& tx, const types::JID& u) { return s->PutContactName(tx, u, "F", "G"); },
       [&](const types::JID& u) { return s->PutContactName(*bg(), u, "F", "G"); }},
  };
  int round = 0;
  for (const auto& tc : cases) {
    // The users are 80, 81 and 82, one for each case, so no case finds a row or cache entry left
    // by another.
    const auto user = contacts_pn("8" + std::to_string(round++));
    Error e = device->EventBuffer->DoDecryptionTxn(*bg(), [&](const rt::Context& tx) -> Error {
      if (Error w = tc.write(tx, user)) return w;
      // The name was written without error; it is the failure of a later step that rolls the
      // caller's transaction back.
      return Error::New("later step failed");
    });
    ASSERT_TRUE(e) << tc.name;
    EXPECT_EQ(s->ContactCacheSnapshot().count(user), 0u) << tc.name;
    ASSERT_FALSE(tc.again(user)) << tc.name;
    // One row proves that the second write really reached the table and was not skipped as
    // unchanged.
    EXPECT_EQ(rows("SELECT count(*) FROM tobrin_contacts WHERE their_jid='" + user.String() + "'"),
              std::vector<std::string>{"1"})
        << tc.name;
  }
}

// A setter waiting for the database holds no lock that lookups need.
TEST_F(ContactStoreTest, CachedLookupsDoNotWaitForAWriterWaitingOnTheDatabase) {
  const auto user = contacts_pn("91");
  // Puts user 91 in the cache, so that the lookup below needs no database at all.
  ASSERT_TRUE(s->PutPushName(*bg(), user, "Ann").ok());
  ASSERT_TRUE(s->PutPushName(*bg(), contacts_pn("92"), "Bo").ok());
  RawDb holder(file);
  sqlite3_busy_timeout(holder.get(), 30000);
  // BEGIN IMMEDIATE takes SQLite's write lock at once, so the writer below has to wait until this
  // connection commits.
  holder.exec("BEGIN IMMEDIATE");
  const uint64_t waits = c->DB()->BusyWaits();
  auto writer = std::async(std::launch::async, [&] { return s->PutPushName(*bg(), contacts_pn("92"), "Bob"); });
  // Without this wait the lookup might run before the writer got as far as the database, and the
  // test would pass without proving anything.
  ASSERT_TRUE(test_wait::eventually([&] { return c->DB()->BusyWaits() > waits; }));
  auto hit = std::async(std::launch::async, [&] { return s->GetContact(*bg(), user); });
  ASSERT_TRUE(test_wait::eventually(
      [&] { return hit.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, std::chrono::seconds(60)))
      << "a cached lookup waited for the writer";
  EXPECT_EQ(hit.get()->PushName, "Ann");
  holder.exec("COMMIT");
  auto w = writer.get();
  ASSERT_TRUE(w.ok());
  // The writer finishes once the lock is free, and still reports the name that was stored before
  // it.
  EXPECT_EQ(*w, (store::NameChange{true, "Bo"}));
}

// The core reads the table from its own connection, read-only, while the
// library writes.
TEST_F(ContactStoreTest, CoreContactsQueryWorksDuringBulkWrites) {
  std::vector<store::ContactEntry> list;
  for (int i = 0; i < 5000; ++i) list.push_back({contacts_pn(std::to_string(200000 + i)), "F", "Full"});
  std::atomic<bool> done{false};
  auto writer = std::async(std::launch::async, [&] {
    // Ten calls of 500 contacts, each a transaction of two statements with 300 and 200 rows. The
    // reader thus meets many commits, not a single one.
    for (size_t from = 0; from < list.size(); from += 500) {
      std::vector<store::ContactEntry> part(list.begin() + from, list.begin() + std::min(list.size(), from + 500));
      if (Error e = s->PutAllContactNames(*bg(), part)) return e;
    }
    done = true;
    return Error{};
  });
  sqlite3* core = nullptr;
  const std::string uri = "file:" + file.string() + "?mode=ro";
  // Opened read-only and apart from the library's pool, so the two share nothing but the file.
  ASSERT_EQ(sqlite3_open_v2(uri.c_str(), &core, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(core, 1000);
  int reads = 0;
  // At least one read is made even if the writer is done before the loop starts.
  while (!done || reads == 0) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(core,
                                 "SELECT their_jid, first_name, full_name, push_name, business_name FROM tobrin_contacts "
                                 "WHERE our_jid = ?1",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, s->JID.c_str(), -1, SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    // SQLITE_DONE means the whole result was stepped through; a read cut short by a busy or failed
    // step would end with another code.
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(core);
    sqlite3_finalize(st);
    ++reads;
    // `done` is set only when all parts were written. A writer that stopped on an error is ready
    // without it, and the loop would never end; the error itself is checked after the loop.
    if (writer.wait_for(std::chrono::seconds(0)) == std::future_status::ready && !done) break;
  }
  sqlite3_close(core);
  ASSERT_FALSE(writer.get());
  EXPECT_EQ(rows("SELECT count(*) FROM tobrin_contacts"), std::vector<std::string>{"5000"});
}

TEST_F(ContactStoreTest, ChatSettingsChangeOneColumnEach) {
  const auto chat = contacts_pn("77");
  struct Case {
    const char* name;
    std::function<Error()> put;
    const char* row;  // muted_until|pinned|archived|wasa_root_secret_id after it
  };
  // The cases build on each other: each expected row repeats what the earlier ones stored and
  // changes a single column. The first one also shows the defaults of a new row.
  const std::vector<Case> cases = {
      {"pinned", [&] { return s->PutPinned(*bg(), chat, true); }, "0|1|0|"},
      {"forever", [&] { return s->PutMutedUntil(*bg(), chat, types::MutedForever()); }, "-1|1|0|"},
      {"secret", [&] { return s->PutWASARootSecretID(*bg(), chat, "sec"); }, "-1|1|0|sec"},
      {"archived", [&] { return s->PutArchived(*bg(), chat, true); }, "-1|1|1|sec"},
      {"until", [&] { return s->PutMutedUntil(*bg(), chat, types::Time::Unix(1700000000, 900000000)); },
       "1700000000|1|1|sec"},
      {"zero", [&] { return s->PutMutedUntil(*bg(), chat, types::Time{}); }, "0|1|1|sec"},
  };
  for (const auto& tc : cases) {
    ASSERT_FALSE(tc.put()) << tc.name;
    EXPECT_EQ(rows("SELECT muted_until, pinned, archived, wasa_root_secret_id FROM tobrin_chat_settings"),
              std::vector<std::string>{tc.row})
        << tc.name;
  }
  // The last case cleared the mute, so it is set again to see that -1 is read back as forever.
  ASSERT_FALSE(s->PutMutedUntil(*bg(), chat, types::MutedForever()));
  auto got = s->GetChatSettings(*bg(), chat);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (types::LocalChatSettings{true, types::MutedForever(), true, true}));
  EXPECT_EQ(*s->GetWASARootSecretID(*bg(), chat), "sec");
  auto n = count_statements();
  auto none = s->GetWASARootSecretID(*bg(), contacts_pn("78"));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  // An unknown chat costs one statement and gives an empty id, not an error.
  EXPECT_EQ(n->load(), 1);
  EXPECT_FALSE(s->GetChatSettings(*bg(), contacts_pn("78"))->Found);
}

}  // namespace
