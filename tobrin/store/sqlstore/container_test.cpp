// Device rows through the container: save and reload, what an update may
// change, new devices, deletion cascades, bad rows, and writes next to a
// reader holding a transaction.
#include "tobrin/store/sqlstore/container.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tobrin/store/sqlstore/sqlstore.h"
#include "tobrin/store/sqlstore/sqlstore_testing.h"
#include "waAdv/WAAdv.pb.h"
#include "tobrin/testing/eventually.h"

using namespace tobrin;
using namespace tobrin::sqlstore;
using namespace tobrin::sqlstore::testing;

namespace {

using tobrin::test_wait::eventually;

rt::Ctx container_bg() { return rt::Context::background(); }

std::shared_ptr<Container> open_at(const fs::path& file, sqldb::AddressOptions o = {}) {
  auto c = Container::New(*container_bg(), "sqlite3", sqldb::FileAddress(file.string(), o));
  if (!c) throw std::runtime_error(c.error().message());
  return *c;
}

std::shared_ptr<WAAdv::ADVSignedDeviceIdentity> filler_account(char fill) {
  auto a = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  a->set_details(std::string("details-") + fill);
  a->set_accountsignaturekey(std::string(32, fill));
  a->set_accountsignature(std::string(64, fill));
  a->set_devicesignature(std::string(64, static_cast<char>(fill + 1)));
  return a;
}

std::shared_ptr<Device> paired(Container& c, const std::string& user, uint16_t device) {
  auto d = c.NewDevice();
  d->ID = types::NewADJID(user, 0, static_cast<uint8_t>(device));
  d->Account = filler_account('a');
  return d;
}

class SqlstoreDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = temp_dir("sqlstore-devices");
    file = dir / "session.db";
    c = open_at(file);
  }
  void TearDown() override {
    if (c) c->Close();
  }
  void reopen() {
    c->Close();
    c = open_at(file);
  }
  fs::path dir, file;
  std::shared_ptr<Container> c;
};

TEST_F(SqlstoreDevices, SavedDeviceReadsBackAfterAReopen) {
  auto d = paired(*c, "123", 7);
  d->LID = types::NewJID("987", types::LinkedIdServer());
  d->RegistrationID = 4000000000u;
  d->PushName = "Name";
  d->Platform = "android";
  d->LIDMigrationTimestamp = 1700000000;
  d->CompanionMetaNonce = "nonce";
  d->FacebookUUID = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  ASSERT_FALSE(d->Initialized);
  ASSERT_TRUE(c->PutDevice(*container_bg(), *d).ok());
  EXPECT_TRUE(d->Initialized);
  auto* store = dynamic_cast<SQLStore*>(d->Sessions.get());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->JID, "123:7@" + types::PhoneServer());
  // One store serves all four Signal stores.
  EXPECT_EQ(dynamic_cast<SQLStore*>(d->Identities.get()), store);
  EXPECT_EQ(dynamic_cast<SQLStore*>(d->PreKeys.get()), store);
  EXPECT_EQ(dynamic_cast<SQLStore*>(d->SenderKeys.get()), store);
  EXPECT_EQ(d->Container.get(), c.get());

  reopen();
  auto got = c->GetFirstDevice(*container_bg());
  ASSERT_TRUE(got.ok()) << got.error().message();
  const Device& g = **got;
  ASSERT_TRUE(g.ID.has_value());
  EXPECT_EQ(*g.ID, *d->ID);
  EXPECT_EQ(g.LID, d->LID);
  EXPECT_EQ(g.RegistrationID, 4000000000u);
  EXPECT_EQ(g.NoiseKey, d->NoiseKey);  // private kept, public derived again
  EXPECT_EQ(g.IdentityKey, d->IdentityKey);
  EXPECT_EQ(static_cast<const keys::KeyPair&>(g.SignedPreKey), static_cast<const keys::KeyPair&>(d->SignedPreKey));
  EXPECT_EQ(g.SignedPreKey.KeyID, 1u);
  EXPECT_EQ(g.SignedPreKey.Signature_, d->SignedPreKey.Signature_);
  EXPECT_EQ(g.AdvSecretKey, d->AdvSecretKey);
  ASSERT_TRUE(g.Account);
  EXPECT_EQ(g.Account->SerializeAsString(), d->Account->SerializeAsString());
  EXPECT_EQ(g.PushName, "Name");
  EXPECT_EQ(g.Platform, "android");
  EXPECT_EQ(g.LIDMigrationTimestamp, 1700000000);
  EXPECT_EQ(g.CompanionMetaNonce, "nonce");
  EXPECT_EQ(g.FacebookUUID, d->FacebookUUID);
  EXPECT_TRUE(g.Initialized);
  auto* gs = dynamic_cast<SQLStore*>(g.Identities.get());
  ASSERT_TRUE(gs);
  EXPECT_EQ(gs->Container.get(), c.get());

  RawDb db(file);
  EXPECT_EQ(db.rows("SELECT facebook_uuid, lid FROM tobrin_device"),
            std::vector<std::string>{"12345678-9abc-def0-0123-456789abcdef|987@" + types::LinkedIdServer()});
}

TEST_F(SqlstoreDevices, UpdateChangesOnlyTheProfileColumns) {
  auto d = paired(*c, "123", 7);
  ASSERT_TRUE(c->PutDevice(*container_bg(), *d).ok());
  auto other = paired(*c, "123", 7);  // new keys, registration id, secret and account
  other->PushName = "Renamed";
  ASSERT_TRUE(c->PutDevice(*container_bg(), *other).ok());

  auto got = c->GetAllDevices(*container_bg());
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  const Device& g = *(*got)[0];
  EXPECT_EQ(g.PushName, "Renamed");
  EXPECT_EQ(g.NoiseKey, d->NoiseKey);
  EXPECT_EQ(g.IdentityKey, d->IdentityKey);
  EXPECT_EQ(g.RegistrationID, d->RegistrationID);
  EXPECT_EQ(g.AdvSecretKey, d->AdvSecretKey);
  EXPECT_EQ(g.SignedPreKey.Signature_, d->SignedPreKey.Signature_);
}

TEST_F(SqlstoreDevices, EmptyTableGivesAFreshUnsavedDeviceEachTime) {
  std::vector<std::string> traced;
  c->DB()->SetTrace([&](std::string_view sql) { traced.emplace_back(sql); });
  auto a = c->GetFirstDevice(*container_bg());
  auto b = c->GetFirstDevice(*container_bg());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE((*a)->ID.has_value());
  EXPECT_FALSE((*a)->Initialized);
  EXPECT_FALSE((*a)->Sessions);
  EXPECT_EQ((*a)->Container.get(), c.get());
  EXPECT_NE((*a)->NoiseKey, (*b)->NoiseKey);
  EXPECT_NE((*a)->IdentityKey, (*b)->IdentityKey);
  EXPECT_NE((*a)->AdvSecretKey, (*b)->AdvSecretKey);
  EXPECT_EQ((*a)->AdvSecretKey.size(), 32u);
  EXPECT_EQ((*a)->SignedPreKey.KeyID, 1u);
  ASSERT_TRUE((*a)->SignedPreKey.Signature_);
  std::vector<uint8_t> signed_msg{keys::DJB_TYPE};
  signed_msg.insert(signed_msg.end(), (*a)->SignedPreKey.Pub.begin(), (*a)->SignedPreKey.Pub.end());
  EXPECT_TRUE(keys::VerifySignature((*a)->IdentityKey.Pub, signed_msg, *(*a)->SignedPreKey.Signature_));
  for (const auto& s : traced) EXPECT_EQ(s.rfind("SELECT", 0), 0u) << s;
  RawDb db(file);
  EXPECT_EQ(db.rows("SELECT count(*) FROM tobrin_device"), std::vector<std::string>{"0"});
}

TEST_F(SqlstoreDevices, DeleteCascadesExceptTokensAndTheLIDMap) {
  auto d = paired(*c, "123", 7);
  auto keep = paired(*c, "555", 1);
  ASSERT_TRUE(c->PutDevice(*container_bg(), *d).ok());
  ASSERT_TRUE(c->PutDevice(*container_bg(), *keep).ok());
  const std::string jid = d->ID->String(), kept = keep->ID->String();
  {
    RawDb db(file);
    for (const std::string& j : {jid, kept}) {
      db.exec("INSERT INTO tobrin_sessions VALUES ('" + j + "', 'p.1', x'01')");
      db.exec("INSERT INTO tobrin_pre_keys VALUES ('" + j + "', 5, zeroblob(32), false)");
      db.exec("INSERT INTO tobrin_contacts (our_jid, their_jid, first_name) VALUES ('" + j + "', 'x@y', 'X')");
      db.exec("INSERT INTO tobrin_privacy_tokens (our_jid, their_jid, token, timestamp) VALUES ('" + j +
              "', 'x@y', x'02', 1)");
    }
    db.exec("INSERT INTO tobrin_lid_map VALUES ('987', '123')");
  }
  ASSERT_TRUE(c->DeleteDevice(*container_bg(), *d).ok());
  ASSERT_TRUE(c->DeleteDevice(*container_bg(), *d).ok());  // an absent row is no error
  RawDb db(file);
  auto count = [&](const std::string& table, const std::string& col, const std::string& j) {
    return db.rows("SELECT count(*) FROM " + table + " WHERE " + col + " = '" + j + "'")[0];
  };
  EXPECT_EQ(count("tobrin_device", "jid", jid), "0");
  EXPECT_EQ(count("tobrin_sessions", "our_jid", jid), "0");
  EXPECT_EQ(count("tobrin_pre_keys", "jid", jid), "0");
  EXPECT_EQ(count("tobrin_contacts", "our_jid", jid), "0");
  EXPECT_EQ(count("tobrin_privacy_tokens", "our_jid", jid), "1");
  EXPECT_EQ(db.rows("SELECT lid, pn FROM tobrin_lid_map"), std::vector<std::string>{"987|123"});
  for (const char* t : {"tobrin_sessions", "tobrin_contacts"}) EXPECT_EQ(count(t, "our_jid", kept), "1");
  EXPECT_EQ(count("tobrin_pre_keys", "jid", kept), "1");
}

TEST_F(SqlstoreDevices, RefusedWritesAndBadRows) {
  auto d = c->NewDevice();
  Error e = c->PutDevice(*container_bg(), *d);
  EXPECT_EQ(e, ErrDeviceIDMustBeSet());
  EXPECT_EQ(e.message(), "device JID must be known before accessing database");
  EXPECT_EQ(c->DeleteDevice(*container_bg(), *d), ErrDeviceIDMustBeSet());
  EXPECT_FALSE(d->Initialized);

  // A column check refuses the row; the device is wired all the same.
  auto bad = paired(*c, "123", 7);
  bad->Account->set_accountsignature(std::string(63, 'x'));
  e = c->PutDevice(*container_bg(), *bad);
  EXPECT_EQ(e.message(), "CHECK constraint failed: length(adv_account_sig) = 64");
  EXPECT_TRUE(bad->Initialized);
  auto none = paired(*c, "124", 1);
  none->Account.reset();
  EXPECT_EQ(c->PutDevice(*container_bg(), *none).message(), "NOT NULL constraint failed: tobrin_device.adv_details");
  RawDb db(file);
  EXPECT_EQ(db.rows("SELECT count(*) FROM tobrin_device"), std::vector<std::string>{"0"});

  // A stored key of the wrong length (written past the checks).
  db.exec("PRAGMA ignore_check_constraints = ON");
  db.exec("INSERT INTO tobrin_device (jid, registration_id, noise_key, identity_key, signed_pre_key, "
          "signed_pre_key_id, signed_pre_key_sig, adv_key, adv_details, adv_account_sig, adv_account_sig_key, "
          "adv_device_sig) VALUES ('1@x', 7, zeroblob(31), zeroblob(32), zeroblob(32), 1, zeroblob(64), x'01', "
          "x'02', zeroblob(64), zeroblob(32), zeroblob(64))");
  auto got = c->GetFirstDevice(*container_bg());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), ErrInvalidLength());
  EXPECT_EQ(got.error().message(), "database returned byte array with illegal length");
  db.exec("UPDATE tobrin_device SET noise_key = zeroblob(32), facebook_uuid = 'not-a-uuid'");
  auto all = c->GetAllDevices(*container_bg());
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().message(), "failed to scan session: invalid UUID length: 10");
}

TEST_F(SqlstoreDevices, ErrorsCarryNoKeyBytes) {
  auto d = paired(*c, "123", 7);
  ASSERT_TRUE(c->PutDevice(*container_bg(), *d).ok());
  auto dup = paired(*c, "123", 7);
  dup->Account->set_devicesignature("short");
  // An update of an existing row never touches the key columns, so the check
  // on the inserted values still runs and names only the constraint.
  Error e = c->PutDevice(*container_bg(), *dup);
  ASSERT_FALSE(e.ok());
  const std::string m = e.message();
  const std::string priv(d->IdentityKey.Priv.begin(), d->IdentityKey.Priv.end());
  EXPECT_EQ(m.find(priv), std::string::npos);
  EXPECT_EQ(m, "CHECK constraint failed: length(adv_device_sig) = 64");
}

TEST_F(SqlstoreDevices, WriteWaitsForAReaderTransaction) {
  c->Close();
  c = open_at(file, {60000, false});  // outlasts any stall of a loaded machine
  auto d = paired(*c, "123", 7);
  ASSERT_TRUE(c->PutDevice(*container_bg(), *d).ok());
  RawDb reader(file);
  reader.exec("BEGIN");
  EXPECT_EQ(reader.rows("SELECT count(*) FROM tobrin_device"), std::vector<std::string>{"1"});

  const uint64_t waits_before = c->DB()->BusyWaits();
  std::atomic<bool> done{false};
  Error result;
  std::thread writer([&] {
    d->PushName = "While read";
    result = c->PutDevice(*container_bg(), *d);
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return c->DB()->BusyWaits() > waits_before; }));
  EXPECT_FALSE(done.load());
  reader.exec("COMMIT");
  writer.join();
  EXPECT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(reader.rows("SELECT push_name FROM tobrin_device"), std::vector<std::string>{"While read"});
}

TEST(SqlstoreAddress, SpecialPathOpensThroughFileAddress) {
  const fs::path dir = temp_dir("sqlstore-path");
  const fs::path file = dir / "a ?b#c%d.db";
  auto c = open_at(file, {std::nullopt, true});
  auto d = paired(*c, "123", 7);
  ASSERT_TRUE(c->PutDevice(*container_bg(), *d).ok());
  c->Close();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // WAL's side files are gone after the last connection closed.
  EXPECT_EQ(names, std::vector<std::string>{"a ?b#c%d.db"});
  RawDb db(file);
  EXPECT_EQ(db.rows("SELECT jid FROM tobrin_device"), std::vector<std::string>{d->ID->String()});
}

TEST(SqlstoreContacts, BulkInsertStatements) {
  const fs::path dir = temp_dir("sqlstore-contacts");
  auto c = open_at(dir / "s.db");
  auto d = paired(*c, "123", 7);
  ASSERT_TRUE(c->PutDevice(*container_bg(), *d).ok());
  const std::string own = d->ID->String();
  auto names = Container::ContactNameInsert().Build({own}, {{"a@x", "A", "Ann A"}, {"b@x", "B", "Bob B"}});
  ASSERT_TRUE(names.ok());
  ASSERT_TRUE(c->DB()->Exec(*container_bg(), names->query, names->args).ok());
  auto phones = Container::RedactedPhoneInsert().Build({own}, {{"a@x", "+1***"}, {"c@x", "+2***"}});
  ASSERT_TRUE(phones.ok());
  ASSERT_TRUE(c->DB()->Exec(*container_bg(), phones->query, phones->args).ok());
  names = Container::ContactNameInsert().Build({own}, {{"a@x", "A2", "Ann 2"}});
  ASSERT_TRUE(c->DB()->Exec(*container_bg(), names->query, names->args).ok());
  c->Close();
  RawDb db(dir / "s.db");
  EXPECT_EQ(db.rows("SELECT their_jid, first_name, full_name, redacted_phone FROM tobrin_contacts ORDER BY their_jid"),
            (std::vector<std::string>{"a@x|A2|Ann 2|+1***", "b@x|B|Bob B|NULL", "c@x|NULL|NULL|+2***"}));
}

}  // namespace
