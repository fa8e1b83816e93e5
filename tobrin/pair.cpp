// Pairing by QR code: the server's pair-device and pair-success queries, the
// QR texts, the check and countersignature of the phone's signed identity,
// and the rotation of the ADV secret.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/proto/proto.h"
#include "tobrin/store/clientpayload.h"
#include "tobrin/store/store.h"
#include "tobrin/types/constants.h"
#include "tobrin/util/base64/base64.h"
#include "waAdv/WAAdv.pb.h"
#include "waCompanionReg/WACompanionReg.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace tobrin {

namespace {

using pair_bytes = std::vector<uint8_t>;

std::string pair_content_type(const binary::NodeContent& c) {
  switch (c.index()) {
    case 0:
      return "<nil>";
    case 1:
      return "[]binary.Node";
    case 2:
      return "[]uint8";
    case 3:
      return "string";
    default:
      return "types.JID";
  }
}

void pair_append(std::string& out, const std::string& part) { out += part; }
void pair_append(std::string& out, const std::array<uint8_t, 2>& part) { out.append(part.begin(), part.end()); }
void pair_append(std::string& out, const keys::Key32& part) { out.append(part.begin(), part.end()); }

keys::Key32 pair_key32(const std::string& s) {
  keys::Key32 k{};
  std::copy_n(s.begin(), std::min<std::size_t>(s.size(), k.size()), k.begin());
  return k;
}

const std::string& pair_attr_string(const binary::Node& node, std::string_view key) {
  static const std::string empty;
  if (const auto* v = node.Attrs.find(key))
    if (const auto* s = std::get_if<std::string>(v)) return *s;
  return empty;
}

types::JID pair_attr_jid(const binary::Node& node, std::string_view key) {
  if (const auto* v = node.Attrs.find(key))
    if (const auto* j = std::get_if<types::JID>(v)) return *j;
  return {};
}

binary::Bytes pair_child_bytes(const binary::Node& parent, std::string_view tag) {
  auto [child, ok] = parent.GetOptionalChildByTag({tag});
  if (!ok) return {};
  if (const auto* b = std::get_if<binary::Bytes>(&child.Content)) return *b;
  return {};
}

}  // namespace

binary::Bytes newADVSecret() {
  pair_bytes b(32);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::fputs("tobrin: the secure random source failed\n", stderr);
    std::abort();
  }
  return b;
}

std::string LinkedDevicesPrefix() {
  return "https://" + types::service_constant(types::ServiceRole::ShortLinkHost) + "/settings/linked_devices#";
}

bool verifyAccountSignature(const WAAdv::ADVSignedDeviceIdentity& deviceIdentity, const keys::KeyPair& ikp,
                            bool isHostedAccount) {
  if (deviceIdentity.accountsignaturekey().size() != 32 || deviceIdentity.accountsignature().size() != 64)
    return false;
  std::string message;
  pair_append(message, isHostedAccount ? AdvHostedAccountSignaturePrefix : AdvAccountSignaturePrefix);
  pair_append(message, deviceIdentity.details());
  pair_append(message, ikp.Pub);
  keys::Signature sig{};
  std::copy(deviceIdentity.accountsignature().begin(), deviceIdentity.accountsignature().end(), sig.begin());
  return keys::VerifySignature(pair_key32(deviceIdentity.accountsignaturekey()),
                               {reinterpret_cast<const uint8_t*>(message.data()), message.size()}, sig);
}

keys::Signature generateDeviceSignature(const WAAdv::ADVSignedDeviceIdentity& deviceIdentity,
                                        const keys::KeyPair& ikp) {
  std::string message;
  pair_append(message, AdvDeviceSignaturePrefix);
  pair_append(message, deviceIdentity.details());
  pair_append(message, ikp.Pub);
  pair_append(message, deviceIdentity.accountsignaturekey());
  return keys::SignMessage(ikp.Priv, {reinterpret_cast<const uint8_t*>(message.data()), message.size()});
}

void Client::handleIQ(const rt::Ctx& ctx, const binary::Node& node) {
  const auto* kids = std::get_if<binary::NodeList>(&node.Content);
  if (!kids || kids->size() != 1) return;
  const auto* from = node.Attrs.find("from");
  const auto* fromJID = from ? std::get_if<types::JID>(from) : nullptr;
  if (!fromJID || *fromJID != types::ServerJID()) return;
  const std::string& tag = (*kids)[0].Tag;
  if (tag == "pair-device") {
    handlePairDevice(ctx, node);
  } else if (tag == "pair-success") {
    handlePairSuccess(ctx, node);
  }
}

void Client::handlePairDevice(const rt::Ctx& ctx, const binary::Node& node) {
  paired = false;
  binary::Node ack{"iq", {}, {}};
  if (const auto* from = node.Attrs.find("from")) ack.Attrs["to"] = *from;
  if (const auto* id = node.Attrs.find("id")) ack.Attrs["id"] = *id;
  ack.Attrs["type"] = std::string("result");
  if (Error err = sendNode(ctx, ack)) log().Warnf("Failed to send acknowledgement for pair-device request: %v", err);

  binary::Node pairDevice = node.GetChildByTag({"pair-device"});
  const binary::NodeList refs = pairDevice.GetChildren();
  events::QR evt;
  evt.Codes.reserve(refs.size());
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const binary::Node& child = refs[i];
    if (child.Tag != "ref") {
      log().Warnf("pair-device node contains unexpected child tag %s at index %d", child.Tag, i);
      continue;
    }
    const auto* ref = std::get_if<binary::Bytes>(&child.Content);
    if (!ref) {
      log().Warnf("pair-device node contains unexpected child content type %T at index %d",
                  FmtArg::other(pair_content_type(child.Content), ""), i);
      continue;
    }
    evt.Codes.push_back(makeQRData(*ref, getQRClientType()));
  }
  dispatchEvent(evt);
}

std::string Client::makeQRData(const binary::Bytes& ref, const PairClientType& clientType) {
  const auto& dev = *Store;
  std::string out = LinkedDevicesPrefix();
  out.append(ref.begin(), ref.end());
  out += ',';
  out += util::base64::Encode(dev.NoiseKey.Pub.data(), dev.NoiseKey.Pub.size());
  out += ',';
  out += util::base64::Encode(dev.IdentityKey.Pub.data(), dev.IdentityKey.Pub.size());
  out += ',';
  out += util::base64::Encode(dev.AdvSecretKey);
  out += ',';
  out += clientType;
  return out;
}

PairClientType Client::getQRClientType() {
  if (!QRClientType.empty()) return QRClientType;
  switch (store::DeviceProps().platformtype()) {
    case 1:
      return "1";  // CHROME
    case 2:
      return "3";  // FIREFOX
    case 3:
      return "4";  // IE
    case 4:
      return "5";  // OPERA
    case 5:
      return "6";  // SAFARI
    case 6:
      return "2";  // EDGE
    case 16:
      return "e";  // ANDROID_PHONE
    case 21:
      return "8";  // UWP
    default:
      break;
  }
  const int uaPlatform = store::BaseClientPayload().useragent().platform();
  if (uaPlatform == 14) return "9";  // WEB
  if (uaPlatform == 24) return "c";  // MACOS
  return "0";
}

void Client::handlePairSuccess(const rt::Ctx& ctx, const binary::Node& node) {
  auto ag = node.AttrGetter();
  const types::Time t = ag.OptionalUnixTime("t");
  const auto [id, hasID] = ag.GetString("id", false);
  if (!hasID) {
    // Every reply of the pairing names the request's id: without one there is nothing to answer.
    log().Warnf("Ignoring pair-success without a text id");
    return;
  }
  if (t.IsZero()) {
    serverTimeOffset = 0;
  } else {
    const auto now = Clock->wall_now().time_since_epoch();
    const int64_t nowRounded = (std::chrono::duration_cast<std::chrono::milliseconds>(now).count() + 500) / 1000;
    serverTimeOffset = (t.UnixSeconds() - nowRounded) * 1000000000LL;
  }

  const binary::Node success = node.GetChildByTag({"pair-success"});
  binary::Bytes deviceIdentityBytes = pair_child_bytes(success, "device-identity");
  const std::string businessName = pair_attr_string(success.GetChildByTag({"biz"}), "name");
  const binary::Node device = success.GetChildByTag({"device"});
  const types::JID jid = pair_attr_jid(device, "jid");
  const types::JID lid = pair_attr_jid(device, "lid");
  const std::string platform = pair_attr_string(success.GetChildByTag({"platform"}), "name");
  const binary::Bytes propsBytes = pair_child_bytes(success, "client-props");
  auto props = std::make_shared<WACompanionReg::ClientPairingProps>();
  if (auto err = proto::decode_partial(std::string_view(reinterpret_cast<const char*>(propsBytes.data()),
                                                        propsBytes.size()),
                                       *props))
    log().Warnf("Failed to parse client pairing props: %v", err->what());

  go("pair", [ctx, deviceIdentityBytes = std::move(deviceIdentityBytes), id = id, businessName, platform, jid, lid,
              props = std::shared_ptr<const WACompanionReg::ClientPairingProps>(props)](Client& c) {
    Error err = c.handlePair(ctx, deviceIdentityBytes, id, businessName, platform, jid, lid);
    if (err) {
      c.log().Errorf("Failed to pair device: %v", err);
      c.Disconnect();
      c.dispatchEvent(events::PairError{jid, lid, businessName, platform, props, err});
      return;
    }
    c.log().Infof("Successfully paired %s", c.Store->GetJID());
    c.go("unisess", [](Client& cc) { cc.sendUnifiedSession(); });
    c.dispatchEvent(events::PairSuccess{jid, lid, businessName, platform, props});
  });
}

Error Client::handlePair(const rt::Ctx& ctx, const binary::Bytes& deviceIdentityBytes, const std::string& reqID,
                         const std::string& businessName, const std::string& platform, const types::JID& jid,
                         const types::JID& lid) {
  auto bytes_view = [](const auto& b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()); };
  auto proto_error = [](const proto::ProtoError& e) { return Error::New(e.what()); };

  WAAdv::ADVSignedDeviceIdentityHMAC container;
  try {
    proto::decode(bytes_view(deviceIdentityBytes), container);
  } catch (const proto::DecodeError& e) {
    sendPairError(ctx, reqID, 500, "internal-error");
    return MakePairProtoError({"failed to parse device identity container in pair success message", proto_error(e)});
  }

  std::string hmacInput;
  if (container.accounttype() == WAAdv::HOSTED) pair_append(hmacInput, AdvHostedAccountSignaturePrefix);
  pair_append(hmacInput, container.details());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  const auto& secret = Store->AdvSecretKey;
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(hmacInput.data()), hmacInput.size(), mac, &macLen))
    macLen = 0;
  const std::string& gotMAC = container.hmac();
  if (macLen == 0 || gotMAC.size() != macLen || CRYPTO_memcmp(gotMAC.data(), mac, macLen) != 0) {
    log().Warnf("Invalid HMAC from pair success message");
    sendPairError(ctx, reqID, 401, "hmac-mismatch");
    return ErrPairInvalidDeviceIdentityHMAC();
  }

  WAAdv::ADVSignedDeviceIdentity deviceIdentity;
  try {
    proto::decode(container.details(), deviceIdentity);
  } catch (const proto::DecodeError& e) {
    sendPairError(ctx, reqID, 500, "internal-error");
    return MakePairProtoError({"failed to parse signed device identity in pair success message", proto_error(e)});
  }

  WAAdv::ADVDeviceIdentity deviceIdentityDetails;
  try {
    proto::decode(deviceIdentity.details(), deviceIdentityDetails);
  } catch (const proto::DecodeError& e) {
    sendPairError(ctx, reqID, 500, "internal-error");
    return MakePairProtoError({"failed to parse device identity details in pair success message", proto_error(e)});
  }

  if (!verifyAccountSignature(deviceIdentity, Store->IdentityKey, deviceIdentityDetails.devicetype() == WAAdv::HOSTED)) {
    sendPairError(ctx, reqID, 401, "signature-mismatch");
    return ErrPairInvalidDeviceSignature();
  }

  const keys::Signature deviceSig = generateDeviceSignature(deviceIdentity, Store->IdentityKey);
  deviceIdentity.set_devicesignature(std::string(deviceSig.begin(), deviceSig.end()));

  if (PrePairCallback && !PrePairCallback(jid, platform, businessName)) {
    sendPairError(ctx, reqID, 500, "internal-error");
    return ErrPairRejectedLocally();
  }

  Store->Account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>(deviceIdentity);

  const keys::Key32 mainDeviceIdentity = pair_key32(deviceIdentity.accountsignaturekey());
  deviceIdentity.clear_accountsignaturekey();
  std::string selfSignedDeviceIdentity;
  try {
    selfSignedDeviceIdentity = proto::encode(deviceIdentity);
  } catch (const proto::EncodeError& e) {
    sendPairError(ctx, reqID, 500, "internal-error");
    return MakePairProtoError({"failed to marshal self-signed device identity", proto_error(e)});
  }

  Store->ID = jid;
  Store->LID = lid;
  Store->BusinessName = businessName;
  Store->Platform = platform;
  if (Error err = Store->Save(*ctx)) {
    sendPairError(ctx, reqID, 500, "internal-error");
    return MakePairDatabaseError({"failed to save device store", err});
  }
  StoreLIDPNMapping(ctx, lid, jid);
  types::JID mainDevice = lid;
  mainDevice.Device = 0;
  const std::string mainAddress = mainDevice.SignalAddressUser() + ":0";
  if (Error err = Store->Identities->PutIdentity(*ctx, mainAddress, mainDeviceIdentity)) {
    (void)Store->Delete(*ctx);
    sendPairError(ctx, reqID, 500, "internal-error");
    return MakePairDatabaseError({"failed to store main device identity", err});
  }

  forceAutoReconnect = false;
  expectedDisconnect.set();
  paired = true;

  binary::Node identityNode{"device-identity",
                            {{"key-index", static_cast<uint32_t>(deviceIdentityDetails.keyindex())}},
                            binary::Bytes(selfSignedDeviceIdentity.begin(), selfSignedDeviceIdentity.end())};
  binary::Node confirmation{"iq",
                            {{"to", types::ServerJID()}, {"type", std::string("result")}, {"id", reqID}},
                            binary::NodeList{binary::Node{"pair-device-sign", {}, binary::NodeList{identityNode}}}};
  if (Error err = sendNode(ctx, confirmation)) {
    (void)Store->Delete(*ctx);
    return Errorfv("failed to send pairing confirmation: %w", err);
  }
  return {};
}

void Client::sendPairError(const rt::Ctx& ctx, const std::string& id, int code, const std::string& text) {
  binary::Node node{"iq",
                    {{"to", types::ServerJID()}, {"type", std::string("error")}, {"id", id}},
                    binary::NodeList{binary::Node{"error", {{"code", static_cast<int32_t>(code)}, {"text", text}}, {}}}};
  if (Error err = sendNode(ctx, node)) log().Errorf("Failed to send pair error node: %v", err);
}

void Client::rotateADVSecret(const rt::Ctx&) {
  const pair_bytes oldSecret = Store->AdvSecretKey;
  Store->AdvSecretKey = newADVSecret();
  dispatchEvent(events::RotateADVSecret{util::base64::Encode(oldSecret), util::base64::Encode(Store->AdvSecretKey)});
}

}  // namespace tobrin
