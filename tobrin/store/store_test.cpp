#include "tobrin/store/store.h"

#include <gtest/gtest.h>

#include "tobrin/store/memstore/memstore.h"

namespace tobrin::store {
namespace {

using types::JID;

rt::Ctx bg() { return rt::Context::background(); }

class CountingContainer : public DeviceContainer {
 public:
  Error PutDevice(const Ctx&, Device&) override {
    ++puts;
    return {};
  }
  Error DeleteDevice(const Ctx&, Device&) override {
    ++deletes;
    return fail_delete;
  }
  int puts = 0;
  int deletes = 0;
  Error fail_delete;
};

struct Paired {
  std::shared_ptr<Device> device;
  std::shared_ptr<CountingContainer> container;
};

Paired paired_device() {
  Paired p{memstore::NewDevice(258), std::make_shared<CountingContainer>()};
  p.device->Container = p.container;
  p.device->ID = types::NewADJID("123", 0, 3);
  p.device->LID = types::NewJID("999", types::LinkedIdServer());
  return p;
}

TEST(DeviceTest, DeleteTurnsStoresIntoDeletedErrorsButKeepsLIDsAndEventBuffer) {
  auto [device, container] = paired_device();
  auto ctx = bg();
  JID pn = types::NewJID("123", types::PhoneServer());
  ASSERT_FALSE(device->LIDs->PutLIDMapping(*ctx, types::NewJID("999", types::LinkedIdServer()), pn));

  ASSERT_FALSE(device->Save(*ctx));
  EXPECT_EQ(container->puts, 1);
  ASSERT_FALSE(device->Delete(*ctx));
  EXPECT_EQ(container->deletes, 1);
  EXPECT_TRUE(device->Deleted);
  EXPECT_FALSE(device->ID.has_value());
  EXPECT_TRUE(device->GetLID().IsEmpty());

  Error saved = device->Save(*ctx);
  EXPECT_EQ(saved, ErrDeviceDeleted());
  EXPECT_EQ(saved.message(), "invalid use of deleted device");
  EXPECT_EQ(container->puts, 1);

  auto lid = device->LIDs->GetLIDForPN(*ctx, pn);
  ASSERT_TRUE(lid.ok());
  EXPECT_EQ(lid->User, "999");

  EXPECT_FALSE(device->Delete(*ctx));
  EXPECT_EQ(container->deletes, 1) << "a second Delete must not reach the container";

  // Every session-specific store answers the deleted error...
  EXPECT_EQ(device->Sessions->PutSession(*ctx, "1:0", {1}), ErrDeviceDeleted());
  EXPECT_EQ(device->Identities->PutIdentity(*ctx, "1:0", {}), ErrDeviceDeleted());
  EXPECT_EQ(device->Contacts->GetContact(*ctx, pn).error(), ErrDeviceDeleted());
  auto secret = device->MsgSecrets->GetMessageSecret(*ctx, pn, pn, "id");
  EXPECT_EQ(secret.error(), ErrDeviceDeleted());
  EXPECT_TRUE(secret.has_value() && secret.value_or({}).Sender.IsEmpty());
  // ...but the event buffer keeps decryption going.
  Hash32 hash{};
  EXPECT_FALSE(device->EventBuffer->PutBufferedEvent(*ctx, hash, {1, 2}, Time::Unix(5)));
  auto buffered = device->EventBuffer->GetBufferedEvent(*ctx, hash);
  ASSERT_TRUE(buffered.ok());
  EXPECT_FALSE(buffered->has_value());
  EXPECT_FALSE(device->EventBuffer->AddOutgoingEvent(*ctx, pn, "id", "f", {1}));
  auto outgoing = device->EventBuffer->GetOutgoingEvent(*ctx, pn, pn, "id");
  ASSERT_TRUE(outgoing.ok());
  EXPECT_TRUE(outgoing->Format.empty());
  int ran = 0;
  Error marker = Error::New("from the function");
  EXPECT_EQ(device->EventBuffer->DoDecryptionTxn(*ctx, [&](const Ctx&) { ++ran; return marker; }), marker);
  EXPECT_EQ(ran, 1);
}

TEST(DeviceTest, FailedDeleteLeavesTheDeviceAsItWas) {
  auto [device, container] = paired_device();
  auto ctx = bg();
  container->fail_delete = Error::New("disk full");
  auto sessions = device->Sessions;
  EXPECT_EQ(device->Delete(*ctx), container->fail_delete);
  EXPECT_FALSE(device->Deleted);
  EXPECT_TRUE(device->ID.has_value());
  EXPECT_EQ(device->GetLID().User, "999");
  EXPECT_EQ(device->Sessions, sessions);
}

TEST(DeviceTest, SaveAndDeleteWithoutContainerAnswerTheError) {
  auto device = memstore::NewDevice(258);
  device->ID = types::NewADJID("123", 0, 3);
  ASSERT_EQ(device->Container, nullptr);
  auto ctx = bg();
  EXPECT_EQ(device->Save(*ctx), ErrNoDeviceContainer());
  EXPECT_EQ(device->Delete(*ctx), ErrNoDeviceContainer());
  EXPECT_FALSE(device->Deleted);
  EXPECT_TRUE(device->ID.has_value());
}

TEST(DeviceTest, GetAltJIDByServer) {
  auto [device, container] = paired_device();
  auto ctx = bg();
  JID pn = types::NewJID("123", types::PhoneServer());
  JID lid = types::NewJID("999", types::LinkedIdServer());
  ASSERT_FALSE(device->LIDs->PutLIDMapping(*ctx, lid, pn));

  struct Case {
    JID in;
    std::string want;
  } cases[] = {
      {pn, lid.String()},
      {lid, pn.String()},
      {types::NewJID("123-456", types::GroupChatServer()), ""},
      {types::NewJID("555", types::PhoneServer()), ""},  // no mapping: empty, no error
  };
  for (const auto& c : cases) {
    auto got = device->GetAltJID(*ctx, c.in);
    ASSERT_TRUE(got.ok()) << c.in.String();
    EXPECT_EQ(got->IsEmpty() ? "" : got->String(), c.want) << c.in.String();
  }
}

TEST(DeviceTest, GetJIDAndMassInsertValues) {
  auto [device, container] = paired_device();
  EXPECT_EQ(device->GetJID().String(), device->ID->String());
  device->ID.reset();
  EXPECT_TRUE(device->GetJID().IsEmpty());

  JID pn = types::NewJID("123", types::PhoneServer());
  ContactEntry c{pn, "Ann", "Ann Lee"};
  EXPECT_EQ(c.GetMassInsertValues(),
            (std::vector<types::SqlValue>{pn.String(), std::string("Ann"), std::string("Ann Lee")}));
  RedactedPhoneEntry r{pn, "+1 ***"};
  EXPECT_EQ(r.GetMassInsertValues(), (std::vector<types::SqlValue>{pn.String(), std::string("+1 ***")}));
}

TEST(NoopStoreTest, AnswersItsErrorWithEmptyResults) {
  Error err = Error::New("closed");
  NoopStore s(err);
  auto ctx = bg();
  JID j = types::NewJID("1", types::PhoneServer());
  EXPECT_EQ(s.GetSession(*ctx, "1:0").error(), err);
  auto version = s.GetAppStateVersion(*ctx, "regular");
  EXPECT_EQ(version.error(), err);
  EXPECT_EQ(version.value_or({}), AppStateVersion{});
  EXPECT_EQ(s.GetLatestAppStateSyncKeyID(*ctx).error(), err);
  EXPECT_EQ(s.GetAllAppStateSyncKeys(*ctx).error(), err);
  EXPECT_EQ(s.GetChatSettings(*ctx, j).error(), err);
  EXPECT_EQ(s.GetContact(*ctx, j).error(), err);
  EXPECT_EQ(s.GetLIDForPN(*ctx, j).error(), err);
  Device d;
  EXPECT_EQ(s.PutDevice(*ctx, d), err);
  EXPECT_FALSE(s.DeleteOldBufferedHashes(*ctx));
  EXPECT_FALSE(s.ClearBufferedEventPlaintext(*ctx, Hash32{}));
  EXPECT_FALSE(s.DeleteOldOutgoingEvents(*ctx));
}

}  // namespace
}  // namespace tobrin::store
