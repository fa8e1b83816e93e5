// The participant hash that summarises a device list in group sends and in
// device notifications; the message stanza, its per-device Signal encryption
// through the session cache, and the stanza to the own primary device.
#include <openssl/sha.h>
#include <signal/protocol.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/signal_protocol.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/message.h"
#include "tobrin/proto/proto.h"
#include "tobrin/store/signal.h"
#include "tobrin/util/base64/base64.h"
#include "tobrin/util/keys/signal_context.h"
#include "tobrin/whois.h"
#include "waAdv/WAAdv.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace tobrin {

namespace {

// JID::ADString without the formatter: this runs once per device of a send.
void send_ad_string(const types::JID& j, std::string& out) {
  char num[8];
  out.reserve(j.User.size() + j.Server.size() + 10);
  out.append(j.User);
  out.push_back('.');
  out.append(num, std::to_chars(num, num + sizeof num, unsigned(j.RawAgent)).ptr);
  out.push_back(':');
  out.append(num, std::to_chars(num, num + sizeof num, unsigned(j.Device)).ptr);
  out.push_back('@');
  out.append(j.Server);
}

}  // namespace

std::string participantListHashV2(const std::vector<types::JID>& participants) {
  std::vector<std::string> texts;
  texts.reserve(participants.size());
  std::size_t total = 0;
  for (const auto& j : participants) {
    texts.emplace_back();
    send_ad_string(j, texts.back());
    total += texts.back().size();
  }
  std::sort(texts.begin(), texts.end());
  std::string joined;
  joined.reserve(total);
  for (const auto& t : texts) joined += t;
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(joined.data()), joined.size(), digest);
  return "2:" + util::base64::EncodeRawStd(digest, 6);
}

// ---- the message stanza -------------------------------------------------------

namespace {

using WAWebProtobufsE2E::Message;

constexpr int32_t kProtocolAppStateSyncKeyRequest = 7;
constexpr int32_t kPeerDataHistorySyncOnDemand = 3;

int64_t since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

std::string address_text(const types::JID& jid) { return store::SignalAddressString(jid.SignalAddress()); }

// The Signal library's untrusted-identity failure of bundle processing.
const Error& err_untrusted_identity() {
  static const Error err = Error::New("untrusted identity");
  return err;
}

struct signalUnref {
  void operator()(void* p) const { SIGNAL_UNREF(p); }
};

// Processes a bundle into a fresh session through a store bound to ctx.
Error process_bundle(const std::shared_ptr<store::Device>& device, const rt::Ctx& ctx,
                     const signal_protocol_address& addr, session_pre_key_bundle* bundle) {
  store::SignalStore st(device, *ctx);
  session_builder* builder = nullptr;
  int rc = session_builder_create(&builder, st.get(), &addr, keys::SignalContext());
  if (rc >= 0) rc = session_builder_process_pre_key_bundle(builder, bundle);
  if (builder) session_builder_free(builder);
  if (rc == SG_ERR_UNTRUSTED_IDENTITY) return err_untrusted_identity();
  return rc < 0 ? st.Err(rc) : Error{};
}

}  // namespace

binary::Node Client::makeDeviceIdentityNode() {
  std::string bytes;
  try {
    if (!Store->Account) throw proto::EncodeError("proto_missing_required", "no account record");
    proto::encode(*Store->Account, bytes);
  } catch (const proto::ProtoError& e) {
    throw std::logic_error(Format("failed to marshal device identity: %w", Error::New(e.what())));
  }
  return binary::Node{"device-identity", {}, binary::Bytes(bytes.begin(), bytes.end())};
}

Result<std::pair<binary::Node, bool>> Client::encryptMessageForDevice(const rt::Ctx& ctx,
                                                                      const binary::Bytes& plaintext,
                                                                      const types::JID& to,
                                                                      const PreKeyBundle& bundle,
                                                                      const binary::Attrs& extraAttrs,
                                                                      const existingSessions* existing) {
  const std::string name = to.SignalAddressUser();
  const signal_protocol_address addr{name.c_str(), name.size(), static_cast<int32_t>(to.Device)};
  if (bundle) {
    log().Debugf("Processing prekey bundle for %s", to);
    Error err = process_bundle(Store, ctx, addr, bundle.get());
    if (Is(err, err_untrusted_identity()) && AutoTrustIdentity) {
      log().Warnf("Got %v error while trying to process prekey bundle for %s, clearing stored identity and retrying",
                  err, to);
      if (Error clr = clearUntrustedIdentity(ctx, to)) return Errorfv("failed to clear untrusted identity: %w", clr);
      err = process_bundle(Store, ctx, addr, bundle.get());
    }
    if (err) return Errorfv("failed to process prekey bundle: %w", err);
  } else {
    const std::string text = address_text(to);
    bool found = false;
    const auto it = existing ? existing->find(text) : existingSessions::const_iterator{};
    if (existing && it != existing->end()) {
      found = it->second;
    } else {
      auto has = Store->ContainsSession(*ctx, to.SignalAddress());
      if (!has) return has.error();
      found = *has;
    }
    if (!found) return Errorfv("%w with %s", ErrNoSession(), text);
  }

  const binary::Bytes padded = padMessage(plaintext);
  store::SignalStore st(Store, *ctx);
  session_cipher* cipher = nullptr;
  int rc = session_cipher_create(&cipher, st.get(), &addr, keys::SignalContext());
  ciphertext_message* raw = nullptr;
  if (rc >= 0) rc = session_cipher_encrypt(cipher, padded.data(), padded.size(), &raw);
  if (cipher) session_cipher_free(cipher);
  if (rc < 0) return Errorfv("cipher encryption failed: %w", st.Err(rc));
  std::unique_ptr<ciphertext_message, signalUnref> ciphertext(raw);
  signal_buffer* ser = ciphertext_message_get_serialized(ciphertext.get());
  binary::Bytes content(signal_buffer_data(ser), signal_buffer_data(ser) + signal_buffer_len(ser));

  binary::Attrs attrs{{"v", std::string("2")},
                      {"type", std::string(ciphertext_message_get_type(ciphertext.get()) == CIPHERTEXT_PREKEY_TYPE
                                               ? "pkmsg"
                                               : "msg")}};
  for (const auto& [k, v] : extraAttrs) attrs[k] = v;
  const auto* type = std::get_if<std::string>(attrs.find("type"));
  const bool includeIdentity = type && *type == "pkmsg" && !MessengerConfig;
  return std::pair{binary::Node{"enc", std::move(attrs), std::move(content)}, includeIdentity};
}

Result<std::pair<binary::Node, bool>> Client::encryptMessageForDeviceAndWrap(
    const rt::Ctx& ctx, const binary::Bytes& plaintext, const types::JID& wireIdentity,
    const types::JID& encryptionIdentity, const PreKeyBundle& bundle, const binary::Attrs& extraAttrs,
    const existingSessions* existing) {
  auto enc = encryptMessageForDevice(ctx, plaintext, encryptionIdentity, bundle, extraAttrs, existing);
  if (!enc) return enc.error();
  return std::pair{binary::Node{"to", {{"jid", wireIdentity}}, binary::NodeList{std::move(enc->first)}},
                   enc->second};
}

Result<std::pair<binary::NodeList, bool>> Client::encryptMessageForDevices(
    const rt::Ctx& ctx, const std::vector<types::JID>& allDevices, const std::string& id,
    const binary::Bytes& msgPlaintext, const std::optional<binary::Bytes>& dsmPlaintext,
    const binary::Attrs& encAttrs) {
  const types::JID ownJID = Store->GetJID();
  const types::JID ownLID = Store->GetLID();

  std::vector<types::JID> pnDevices;
  for (const auto& jid : allDevices)
    if (jid.Server == types::PhoneServer()) pnDevices.push_back(jid);
  auto lidMappings = Store->LIDs->GetManyLIDsForPNs(*ctx, pnDevices);
  if (!lidMappings) return Errorfv("failed to fetch LID mappings: %w", lidMappings.error());

  struct prepared {
    types::JID wire;
    types::JID encryption;
    std::string address;
  };
  std::vector<prepared> devices;
  devices.reserve(allDevices.size());
  std::vector<std::string> addresses;
  addresses.reserve(allDevices.size());
  for (const auto& jid : allDevices) {
    if (jid == ownJID || jid == ownLID) continue;
    types::JID encryption = jid;
    if (jid.Server == types::PhoneServer()) {
      auto it = lidMappings->find(jid);
      if (it != lidMappings->end() && !it->second.Server.empty()) {
        migrateSessionStore(ctx, jid, it->second);
        encryption = it->second;
      }
    }
    devices.push_back({jid, encryption, address_text(encryption)});
    addresses.push_back(devices.back().address);
  }

  auto cached = Store->WithCachedSessions(*ctx, addresses);
  if (!cached) return Errorfv("failed to prefetch sessions: %w", cached.error());
  const rt::Ctx& cacheCtx = cached->Context;
  const existingSessions& found = cached->Found;

  std::vector<types::JID> retryDevices;
  for (const auto& d : devices) {
    auto it = found.find(d.address);
    if (it == found.end() || !it->second) retryDevices.push_back(d.wire);
  }
  auto bundles = fetchPreKeysNoError(cacheCtx, retryDevices);

  binary::NodeList participantNodes;
  participantNodes.reserve(devices.size());
  bool includeIdentity = false;
  for (const auto& d : devices) {
    const bool own = d.wire.User == ownJID.User || (!ownLID.User.empty() && d.wire.User == ownLID.User);
    const binary::Bytes& plaintext = own && dsmPlaintext ? *dsmPlaintext : msgPlaintext;
    PreKeyBundle bundle;
    if (auto it = bundles.find(d.wire); it != bundles.end()) bundle = it->second;
    auto wrapped = encryptMessageForDeviceAndWrap(cacheCtx, plaintext, d.wire, d.encryption, bundle, encAttrs, &found);
    if (!wrapped) {
      log().Warnf("Failed to encrypt %s for %s: %v", id, d.wire, wrapped.error());
      if (cacheCtx->err() != rt::CtxErr::none) return wrapped.error();
      continue;
    }
    participantNodes.push_back(std::move(wrapped->first));
    includeIdentity = includeIdentity || wrapped->second;
  }
  if (Error err = Store->PutCachedSessions(*cacheCtx)) return Errorfv("failed to save cached sessions: %w", err);
  return std::pair{std::move(participantNodes), includeIdentity};
}

binary::NodeList Client::getMessageContent(binary::Node baseNode, const Message& message,
                                           const binary::Attrs& msgAttrs, bool includeIdentity,
                                           const nodeExtraParams& extraParams) {
  binary::NodeList content;
  content.push_back(std::move(baseNode));
  if (includeIdentity) content.push_back(makeDeviceIdentityNode());
  const auto* type = std::get_if<std::string>(msgAttrs.find("type"));
  if (type && *type == "poll") {
    content.push_back(binary::Node{
        "meta", {{"polltype", std::string(message.has_pollupdatemessage() ? "vote" : "creation")}}, {}});
  }
  if (extraParams.botNode) content.push_back(*extraParams.botNode);
  if (extraParams.metaNode) content.push_back(*extraParams.metaNode);
  if (extraParams.additionalNodes)
    content.insert(content.end(), extraParams.additionalNodes->begin(), extraParams.additionalNodes->end());
  if (std::string buttonType = getButtonTypeFromMessage(message); !buttonType.empty()) {
    content.push_back(binary::Node{
        "biz", {}, binary::NodeList{binary::Node{std::move(buttonType), getButtonAttributes(message), {}}}});
  }
  return content;
}

Result<std::pair<binary::Node, std::vector<types::JID>>> Client::prepareMessageNode(
    const rt::Ctx& ctx, const types::JID& to, const std::string& id, const Message& message,
    const std::vector<types::JID>& participants, const binary::Bytes& plaintext,
    const std::optional<binary::Bytes>& dsmPlaintext, MessageDebugTimings& timings,
    const nodeExtraParams& extraParams) {
  auto start = std::chrono::steady_clock::now();
  auto devices = GetUserDevices(ctx, participants);
  timings.GetDevices = since(start);
  if (!devices) return Errorfv("failed to get device list: %w", devices.error());
  std::vector<types::JID> allDevices = std::move(*devices);
  if (to.Server == types::GroupChatServer()) {
    std::erase_if(allDevices, [](const types::JID& j) {
      return j.Server == types::HostedPhoneServer() || j.Server == types::HostedLinkedIdServer();
    });
  }

  const std::string msgType = getTypeFromMessage(message);
  binary::Attrs encAttrs;
  if (std::string mediaType = getMediaTypeFromMessage(message); dsmPlaintext && !mediaType.empty())
    encAttrs["mediatype"] = std::move(mediaType);
  const std::string editAttr = getEditAttribute(message);
  if (!editAttr.empty() || msgType == "reaction" || message.has_pollupdatemessage())
    encAttrs["decrypt-fail"] = std::string("hide");

  binary::Attrs attrs{{"id", id}, {"type", msgType}, {"to", to}};
  if (!extraParams.peerRecipientPN.Server.empty()) attrs["peer_recipient_pn"] = extraParams.peerRecipientPN;
  if (!extraParams.addressingMode.empty()) attrs["addressing_mode"] = extraParams.addressingMode;
  if (!editAttr.empty()) attrs["edit"] = editAttr;

  start = std::chrono::steady_clock::now();
  auto encrypted = encryptMessageForDevices(ctx, allDevices, id, plaintext, dsmPlaintext, encAttrs);
  timings.PeerEncrypt = since(start);
  if (!encrypted) return encrypted.error();

  binary::NodeList content =
      getMessageContent(binary::Node{"participants", {}, std::move(encrypted->first)}, message, attrs,
                        encrypted->second, extraParams);
  return std::pair{binary::Node{"message", std::move(attrs), std::move(content)}, std::move(allDevices)};
}

Result<binary::Node> Client::preparePeerMessageNode(const rt::Ctx& ctx, const types::JID& to, const std::string& id,
                                                    const Message& message, MessageDebugTimings& timings) {
  binary::Attrs attrs{{"id", id}, {"type", std::string("text")}, {"category", std::string("peer")}, {"to", to}};
  if (message.protocolmessage().type() == kProtocolAppStateSyncKeyRequest) {
    attrs["push_priority"] = std::string("high");
  } else if (message.protocolmessage().peerdataoperationrequestmessage().peerdataoperationrequesttype() ==
             kPeerDataHistorySyncOnDemand) {
    attrs["push_priority"] = std::string("high_force");
    attrs["privacy_sensitive"] = std::string("1");
  }
  auto start = std::chrono::steady_clock::now();
  binary::Bytes plaintext;
  try {
    std::string out;
    proto::encode(message, out);
    plaintext.assign(out.begin(), out.end());
  } catch (const proto::ProtoError& e) {
    timings.Marshal = since(start);
    return Errorfv("failed to marshal message: %w", Error::New(e.what()));
  }
  timings.Marshal = since(start);

  types::JID encryptionIdentity = to;
  if (to.Server == types::PhoneServer()) {
    auto lid = Store->LIDs->GetLIDForPN(*ctx, to);
    if (!lid) return Errorfv("failed to get LID for PN %s: %w", to, lid.error());
    encryptionIdentity = *lid;
  }
  start = std::chrono::steady_clock::now();
  auto enc = encryptMessageForDevice(ctx, plaintext, encryptionIdentity, nullptr, {}, nullptr);
  timings.PeerEncrypt = since(start);
  if (!enc) return Errorfv("failed to encrypt peer message for %s: %v", to, enc.error());

  binary::NodeList content{binary::Node{"meta", {{"appdata", std::string("default")}}, {}}, std::move(enc->first)};
  if (enc->second) content.push_back(makeDeviceIdentityNode());
  return binary::Node{"message", std::move(attrs), std::move(content)};
}

Error Client::clearUntrustedIdentity(const rt::Ctx& ctx, const types::JID& target) {
  const std::string address = address_text(target);
  if (Error err = Store->Identities->DeleteIdentity(*ctx, address)) return Errorfv("failed to delete identity: %w", err);
  if (Error err = Store->Sessions->DeleteSession(*ctx, address)) return Errorfv("failed to delete session: %w", err);
  const int64_t ns = Clock->wall_now().time_since_epoch().count();
  int64_t sec = ns / 1000000000LL, rem = ns % 1000000000LL;
  if (rem < 0) {
    rem += 1000000000LL;
    --sec;
  }
  events::IdentityChange evt;
  evt.JID = target;
  evt.Timestamp = types::Time::Unix(sec, rem);
  evt.Implicit = true;
  dispatchInBackground(std::move(evt));
  return {};
}

void Client::migrateSessionStore(const rt::Ctx& ctx, const types::JID& pn, const types::JID& lid) {
  if (Error err = Store->Sessions->MigratePNToLID(*ctx, pn, lid))
    log().Errorf("Failed to migrate signal store from %s to %s: %v", pn, lid, err);
}

}  // namespace tobrin
