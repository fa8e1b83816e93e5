#include "tobrin/store/clientpayload.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tobrin/store/memstore/memstore.h"
#include "tobrin/store/store.h"
#include "waCompanionReg/WACompanionReg.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace tobrin::store {
namespace {

using WAWebProtobufsWa6::ClientPayload;

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

TEST(ClientPayloadTest, VersionTextAndHash) {
  EXPECT_EQ(waVersion.String(), "2.3000.1049558099");
  std::string text = waVersion.String();
  uint8_t md[16];
  unsigned len = 0;
  ASSERT_EQ(EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr), 1);
  EXPECT_EQ(std::string(waVersionHash().begin(), waVersionHash().end()), std::string(md, md + 16));
  auto v = waVersion.ProtoAppVersion();
  EXPECT_EQ(v->primary(), 2u);
  EXPECT_EQ(v->tertiary(), 1049558099u);
  EXPECT_FALSE(v->has_quaternary());
}

TEST(ClientPayloadTest, LoginPayloadOfAPairedDevice) {
  auto device = memstore::NewDevice(1);
  device->ID = types::NewADJID("123", 0, 3);
  auto p = device->GetClientPayload();
  EXPECT_EQ(p->username(), 123u);
  EXPECT_EQ(p->device(), 3u);
  EXPECT_TRUE(p->passive());
  EXPECT_TRUE(p->pull());
  EXPECT_TRUE(p->liddbmigrated());
  EXPECT_EQ(p->lc(), 1);
  EXPECT_FALSE(p->has_devicepairingdata());
  EXPECT_EQ(p->useragent().platform(), 14);
  EXPECT_TRUE(p->useragent().has_manufacturer());
  EXPECT_EQ(p->useragent().manufacturer(), "");
  EXPECT_TRUE(p->useragent().has_releasechannel());
  EXPECT_TRUE(p->webinfo().has_websubplatform());
  EXPECT_EQ(p->connecttype(), 1);
  EXPECT_EQ(p->connectreason(), 1);
  EXPECT_EQ(p->useragent().appversion().secondary(), 3000u);
}

TEST(ClientPayloadTest, RegistrationPayloadOfAFreshDevice) {
  auto device = memstore::NewDevice(258);
  auto p = device->GetClientPayload();
  ASSERT_TRUE(p->has_devicepairingdata());
  const auto& reg = p->devicepairingdata();
  EXPECT_EQ(reg.eregid(), bytes({0, 0, 1, 2}));
  EXPECT_EQ(reg.eskeyid(), bytes({0, 0, 1}));
  EXPECT_EQ(reg.ekeytype(), bytes({5}));
  EXPECT_EQ(reg.eident(), std::string(device->IdentityKey.Pub.begin(), device->IdentityKey.Pub.end()));
  EXPECT_EQ(reg.eskeyval(), std::string(device->SignedPreKey.Pub.begin(), device->SignedPreKey.Pub.end()));
  ASSERT_EQ(reg.eskeysig().size(), 64u);
  keys::Signature sig;
  std::copy(reg.eskeysig().begin(), reg.eskeysig().end(), sig.begin());
  std::vector<uint8_t> signed_msg{5};
  signed_msg.insert(signed_msg.end(), reg.eskeyval().begin(), reg.eskeyval().end());
  EXPECT_TRUE(keys::VerifySignature(device->IdentityKey.Pub, signed_msg, sig));
  EXPECT_EQ(reg.buildhash(), std::string(waVersionHash().begin(), waVersionHash().end()));
  EXPECT_TRUE(p->has_passive() && !p->passive());
  EXPECT_TRUE(p->has_pull() && !p->pull());
  EXPECT_FALSE(p->has_username());
  EXPECT_FALSE(p->has_device());
  EXPECT_FALSE(p->has_lc());
  EXPECT_FALSE(p->has_liddbmigrated());

  WACompanionReg::DeviceProps props;
  ASSERT_TRUE(props.ParseFromString(reg.deviceprops()));
  EXPECT_EQ(props.os(), "tobrin");
  EXPECT_TRUE(props.version().has_primary() && props.version().has_tertiary());
  EXPECT_EQ(props.version().secondary(), 1u);
  EXPECT_TRUE(props.has_platformtype());
  EXPECT_TRUE(props.has_requirefullsync());
  const auto& h = props.historysyncconfig();
  EXPECT_EQ(h.storagequotamb(), 10240u);
  EXPECT_EQ(h.thumbnailsyncdayslimit(), 60u);
  EXPECT_FALSE(h.has_fullsyncdayslimit());
  EXPECT_FALSE(h.has_ondemandready());
  EXPECT_EQ(h.supportedbotchannelfbids_size(), 0);
  // Twelve flags and two numbers, nothing else.
  const auto* refl = h.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> set;
  refl->ListFields(h, &set);
  EXPECT_EQ(set.size(), 14u);
  for (const auto* f : set) {
    if (f->type() == google::protobuf::FieldDescriptor::TYPE_BOOL) {
      EXPECT_TRUE(refl->GetBool(h, f)) << f->name();
    }
  }
}

TEST(ClientPayloadTest, BaseChangesReachLaterPayloadsAndEditsDoNotReachTheBase) {
  auto device = memstore::NewDevice(1);
  device->ID = types::NewADJID("5", 0, 1);
  std::string saved_device = BaseClientPayload().useragent().device();
  BaseClientPayload().mutable_useragent()->set_device("Kiosk");
  auto changed = device->GetClientPayload();
  BaseClientPayload().mutable_useragent()->set_device(saved_device);
  EXPECT_EQ(changed->useragent().device(), "Kiosk");

  auto p = device->GetClientPayload();
  p->mutable_useragent()->set_mcc("999");
  p->mutable_useragent()->mutable_appversion()->set_primary(7);
  EXPECT_EQ(BaseClientPayload().useragent().mcc(), "000");
  EXPECT_EQ(BaseClientPayload().useragent().appversion().primary(), 2u);
  EXPECT_FALSE(BaseClientPayload().has_username());
}

TEST(ClientPayloadTest, PresentButEmptyIDIsAProgrammingError) {
  auto device = memstore::NewDevice(1);
  device->ID = types::JID{};
  try {
    device->GetClientPayload();
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "GetClientPayload called with empty JID");
  }
}

}  // namespace
}  // namespace tobrin::store
