#include "tobrin/store/clientpayload.h"

#include <openssl/evp.h>

#include <charconv>
#include <stdexcept>

#include "tobrin/store/store.h"
#include "waCompanionReg/WACompanionReg.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace tobrin::store {
namespace {

using WAWebProtobufsWa6::ClientPayload;

std::string big_endian32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::unique_ptr<ClientPayload> make_base() {
  auto p = std::make_unique<ClientPayload>();
  auto* ua = p->mutable_useragent();
  ua->set_platform(ClientPayload::UserAgent::WEB);
  ua->set_allocated_appversion(waVersion.ProtoAppVersion().release());
  ua->set_mcc("000");
  ua->set_mnc("000");
  ua->set_osversion("0.1");
  ua->set_manufacturer("");
  ua->set_device("Desktop");
  ua->set_osbuildnumber("0.1");
  ua->set_releasechannel(ClientPayload::UserAgent::RELEASE);
  ua->set_localelanguageiso6391("en");
  ua->set_localecountryiso31661alpha2("US");
  p->mutable_webinfo()->set_websubplatform(ClientPayload::WebInfo::WEB_BROWSER);
  p->set_connecttype(ClientPayload::WIFI_UNKNOWN);
  p->set_connectreason(ClientPayload::USER_ACTIVATED);
  return p;
}

std::unique_ptr<WACompanionReg::DeviceProps> make_device_props() {
  auto d = std::make_unique<WACompanionReg::DeviceProps>();
  d->set_os("tobrin");
  auto* v = d->mutable_version();
  v->set_primary(0);
  v->set_secondary(1);
  v->set_tertiary(0);
  d->set_platformtype(WACompanionReg::DeviceProps::UNKNOWN);
  d->set_requirefullsync(false);
  auto* h = d->mutable_historysyncconfig();
  h->set_storagequotamb(10240);
  h->set_inlineinitialpayloadine2eemsg(true);
  h->set_supportcallloghistory(true);
  h->set_supportbotuseragentchathistory(true);
  h->set_supportcagreactionsandpolls(true);
  h->set_supportbizhostedmsg(true);
  h->set_supportrecentsyncchunkmessagecounttuning(true);
  h->set_supporthostedgroupmsg(true);
  h->set_supportfbidbotchathistory(true);
  h->set_supportmessageassociation(true);
  h->set_supportgrouphistory(true);
  h->set_thumbnailsyncdayslimit(60);
  h->set_supportmanushistory(true);
  h->set_supporthatchhistory(true);
  return d;
}

std::unique_ptr<ClientPayload> copy_of_base() {
  auto p = std::make_unique<ClientPayload>();
  p->CopyFrom(BaseClientPayload());
  return p;
}

}  // namespace

std::string WAVersionContainer::String() const {
  return std::to_string(Primary) + "." + std::to_string(Secondary) + "." + std::to_string(Tertiary);
}

std::array<uint8_t, 16> WAVersionContainer::Hash() const {
  std::string s = String();
  std::array<uint8_t, 16> out{};
  unsigned len = 0;
  if (EVP_Digest(s.data(), s.size(), out.data(), &len, EVP_md5(), nullptr) != 1 || len != out.size())
    throw std::runtime_error("MD5 is not available");
  return out;
}

std::unique_ptr<WAWebProtobufsWa6::ClientPayload_UserAgent_AppVersion> WAVersionContainer::ProtoAppVersion() const {
  auto v = std::make_unique<ClientPayload::UserAgent::AppVersion>();
  v->set_primary(Primary);
  v->set_secondary(Secondary);
  v->set_tertiary(Tertiary);
  return v;
}

const std::array<uint8_t, 16>& waVersionHash() {
  static const std::array<uint8_t, 16> hash = waVersion.Hash();
  return hash;
}

ClientPayload& BaseClientPayload() {
  static ClientPayload* base = make_base().release();
  return *base;
}

WACompanionReg::DeviceProps& DeviceProps() {
  static WACompanionReg::DeviceProps* props = make_device_props().release();
  return *props;
}

std::unique_ptr<ClientPayload> getLoginPayload(const Device& device) {
  auto p = copy_of_base();
  const JID& id = *device.ID;
  uint64_t username = 0;
  std::from_chars(id.User.data(), id.User.data() + id.User.size(), username);  // a bad number stays 0
  p->set_username(username);
  p->set_device(id.Device);
  p->set_passive(true);
  p->set_pull(true);
  p->set_liddbmigrated(true);
  if (!p->has_lc()) p->set_lc(1);
  return p;
}

std::unique_ptr<ClientPayload> getRegistrationPayload(const Device& device) {
  auto p = copy_of_base();
  auto* reg = p->mutable_devicepairingdata();
  reg->set_eregid(big_endian32(device.RegistrationID));
  reg->set_ekeytype(std::string(1, '\x05'));
  reg->set_eident(std::string(device.IdentityKey.Pub.begin(), device.IdentityKey.Pub.end()));
  reg->set_eskeyid(big_endian32(device.SignedPreKey.KeyID).substr(1));
  reg->set_eskeyval(std::string(device.SignedPreKey.Pub.begin(), device.SignedPreKey.Pub.end()));
  if (device.SignedPreKey.Signature_)
    reg->set_eskeysig(std::string(device.SignedPreKey.Signature_->begin(), device.SignedPreKey.Signature_->end()));
  const auto& hash = waVersionHash();
  reg->set_buildhash(std::string(hash.begin(), hash.end()));
  std::string props;
  DeviceProps().SerializeToString(&props);  // a filled record always encodes
  reg->set_deviceprops(std::move(props));
  p->set_passive(false);
  p->set_pull(false);
  return p;
}

std::unique_ptr<ClientPayload> Device::GetClientPayload() const {
  if (!ID) return getRegistrationPayload(*this);
  if (ID->IsEmpty()) throw std::logic_error("GetClientPayload called with empty JID");
  return getLoginPayload(*this);
}

}  // namespace tobrin::store
