// The participant hash that summarises a device list in group sends and in
// device notifications; the message stanza, its per-device Signal encryption
// through the session cache, and the stanza to the own primary device; the
// send road itself (SendMessage and its direct, group, channel and peer
// sends, the acknowledgement wait, message IDs and the recent-message ring).
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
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
#include "tobrin/util/rt/errors.hpp"
#include "tobrin/util/rt/select.hpp"
#include "waAdv/WAAdv.pb.h"
#include "waCommon/WACommon.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"

namespace tobrin {

namespace {

// JID::ADString without the formatter: this runs once per device of a send.
void send_ad_string(const types::JID& j, std::string& out) {
  // to_chars writes no terminating zero, so the appends below take their end from the pointer it
  // returns and not from the buffer.
  char num[8];
  // The spare 10 characters cover the three separators and up to seven digits. A zero agent or
  // device is still written out: user 123, agent 0, device 5 on server host gives "123.0:5@host".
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

// Hashes the sorted ADString texts with SHA-256 and keeps the first 6 bytes, which is 8 characters
// of unpadded base64, so the result has 10 characters with its "2:" prefix. Duplicates are not
// removed and therefore change the hash. An empty list hashes the empty string.
std::string participantListHashV2(const std::vector<types::JID>& participants) {
  std::vector<std::string> texts;
  texts.reserve(participants.size());
  std::size_t total = 0;
  for (const auto& j : participants) {
    texts.emplace_back();
    send_ad_string(j, texts.back());
    total += texts.back().size();
  }
  // Sorting makes the hash independent of the order in which devices were listed. The order is by
  // text and not by number, so ":10@" comes before ":2@"; a numeric sort would give a different
  // hash for the same devices.
  std::sort(texts.begin(), texts.end());
  std::string joined;
  // The total was summed while the texts were built, so the concatenation needs a single
  // allocation.
  joined.reserve(total);
  for (const auto& t : texts) joined += t;
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(joined.data()), joined.size(), digest);
  return "2:" + util::base64::EncodeRawStd(digest, 6);
}

// ---- the message stanza -------------------------------------------------------

namespace {

using WAWebProtobufsE2E::Message;

// These two request kinds are the ones that make preparePeerMessageNode add push attributes to the
// stanza.
constexpr int32_t kProtocolAppStateSyncKeyRequest = 7;
constexpr int32_t kPeerDataHistorySyncOnDemand = 3;

// Elapsed nanoseconds for the debug timings. The steady clock cannot jump backwards, so a change
// of the system time does not distort a measurement.
int64_t since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

// This text is the key for the session prefetch, for lookups in existingSessions and for deleting
// identities and sessions. Those places must agree on the form, so build the key here and not by
// hand.
std::string address_text(const types::JID& jid) { return store::SignalAddressString(jid.SignalAddress()); }

// The Signal library's untrusted-identity failure of bundle processing.
const Error& err_untrusted_identity() {
  // One shared object, created on first use, so that encryptMessageForDevice can recognise this
  // failure with Is() and tell it from other bundle errors.
  static const Error err = Error::New("untrusted identity");
  return err;
}

// Deleter for unique_ptr that drops one reference of a Signal library object. The library counts
// references, so plain delete or free would be wrong for these pointers.
struct signalUnref {
  void operator()(void* p) const { SIGNAL_UNREF(p); }
};

// Processes a bundle into a fresh session through a store bound to ctx.
Error process_bundle(const std::shared_ptr<store::Device>& device, const rt::Ctx& ctx,
                     const signal_protocol_address& addr, session_pre_key_bundle* bundle) {
  // The builder works through this store, so the store has to outlive it. That is why it is
  // declared first and the builder is freed before the function returns.
  store::SignalStore st(device, *ctx);
  session_builder* builder = nullptr;
  int rc = session_builder_create(&builder, st.get(), &addr, keys::SignalContext());
  // Runs only if the builder was created. Both steps share rc, so the checks below report
  // whichever failed first.
  if (rc >= 0) rc = session_builder_process_pre_key_bundle(builder, bundle);
  if (builder) session_builder_free(builder);
  // Tested before the general case because this code is negative too and would otherwise come back
  // as an ordinary store error, which the caller does not retry.
  if (rc == SG_ERR_UNTRUSTED_IDENTITY) return err_untrusted_identity();
  return rc < 0 ? st.Err(rc) : Error{};
}

}  // namespace

// Called when encryption reports that the identity must go along with a prekey message. A
// ProtoError leaves here as a thrown std::logic_error and not as a Result, and the callers in this
// code do not catch it.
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

// Encrypts for one device and returns the "enc" node plus a flag saying whether the stanza needs
// the device identity node. With a bundle, a session is set up first; with a null bundle, a
// session must already exist. A null existing map means the store is asked directly.
Result<std::pair<binary::Node, bool>> Client::encryptMessageForDevice(const rt::Ctx& ctx,
                                                                      const binary::Bytes& plaintext,
                                                                      const types::JID& to,
                                                                      const PreKeyBundle& bundle,
                                                                      const binary::Attrs& extraAttrs,
                                                                      const existingSessions* existing) {
  // The address struct below holds a bare pointer into this string, so name must stay alive and
  // unchanged for as long as addr is used.
  const std::string name = to.SignalAddressUser();
  const signal_protocol_address addr{name.c_str(), name.size(), static_cast<int32_t>(to.Device)};
  if (bundle) {
    log().Debugf("Processing prekey bundle for %s", to);
    Error err = process_bundle(Store, ctx, addr, bundle.get());
    // The retry happens once, and only when AutoTrustIdentity is on. Whatever the second attempt
    // returns is final, including another untrusted identity.
    if (Is(err, err_untrusted_identity()) && AutoTrustIdentity) {
      log().Warnf("Got %v error while trying to process prekey bundle for %s, clearing stored identity and retrying",
                  err, to);
      // The stored identity has to go before the retry, since the second attempt would otherwise
      // be compared with the same old key and fail again. This also drops the old session and
      // raises an IdentityChange event.
      if (Error clr = clearUntrustedIdentity(ctx, to)) return Errorfv("failed to clear untrusted identity: %w", clr);
      err = process_bundle(Store, ctx, addr, bundle.get());
    }
    if (err) return Errorfv("failed to process prekey bundle: %w", err);
  } else {
    const std::string text = address_text(to);
    bool found = false;
    // Without a map the iterator is just a default placeholder; the next test checks existing
    // first, so it is not compared or read in that case.
    const auto it = existing ? existing->find(text) : existingSessions::const_iterator{};
    if (existing && it != existing->end()) {
      found = it->second;
    } else {
      // Reached when there is no prefetched map or when the map has no entry for this address. An
      // entry that says false is taken at its word and the store is not asked.
      auto has = Store->ContainsSession(*ctx, to.SignalAddress());
      if (!has) return has.error();
      found = *has;
    }
    // Wraps ErrNoSession so that a caller can tell a missing session from a cipher failure.
    if (!found) return Errorfv("%w with %s", ErrNoSession(), text);
  }

  // The plaintext arrives unpadded and is padded here, per device. Callers must not pad it
  // themselves, or the receiver would find padding inside the message.
  const binary::Bytes padded = padMessage(plaintext);
  store::SignalStore st(Store, *ctx);
  session_cipher* cipher = nullptr;
  int rc = session_cipher_create(&cipher, st.get(), &addr, keys::SignalContext());
  ciphertext_message* raw = nullptr;
  if (rc >= 0) rc = session_cipher_encrypt(cipher, padded.data(), padded.size(), &raw);
  // The cipher is freed before rc is examined, so the error return does not leak it.
  if (cipher) session_cipher_free(cipher);
  if (rc < 0) return Errorfv("cipher encryption failed: %w", st.Err(rc));
  // Takes over the reference from the encrypt call. The serialized buffer fetched next belongs to
  // this object and carries no reference of its own, which is why its bytes are copied into
  // content.
  std::unique_ptr<ciphertext_message, signalUnref> ciphertext(raw);
  signal_buffer* ser = ciphertext_message_get_serialized(ciphertext.get());
  binary::Bytes content(signal_buffer_data(ser), signal_buffer_data(ser) + signal_buffer_len(ser));

  // The Signal library produces prekey messages until the other side has answered in the session,
  // so "pkmsg" can appear even when no bundle was passed in this call.
  binary::Attrs attrs{{"v", std::string("2")},
                      {"type", std::string(ciphertext_message_get_type(ciphertext.get()) == CIPHERTEXT_PREKEY_TYPE
                                               ? "pkmsg"
                                               : "msg")}};
  // Extra attributes are merged last and can replace "v" or "type". The type is read back from the
  // map afterwards, so the identity flag follows the type that is really sent.
  for (const auto& [k, v] : extraAttrs) attrs[k] = v;
  const auto* type = std::get_if<std::string>(attrs.find("type"));
  // With a MessengerConfig the identity node is left out even for a prekey message.
  const bool includeIdentity = type && *type == "pkmsg" && !MessengerConfig;
  return std::pair{binary::Node{"enc", std::move(attrs), std::move(content)}, includeIdentity};
}

// The two identities differ when a phone number device has a LID session: wireIdentity goes into
// the "to" node as the address, while encryptionIdentity picks the Signal session. The identity
// flag is passed through unchanged.
Result<std::pair<binary::Node, bool>> Client::encryptMessageForDeviceAndWrap(
    const rt::Ctx& ctx, const binary::Bytes& plaintext, const types::JID& wireIdentity,
    const types::JID& encryptionIdentity, const PreKeyBundle& bundle, const binary::Attrs& extraAttrs,
    const existingSessions* existing) {
  auto enc = encryptMessageForDevice(ctx, plaintext, encryptionIdentity, bundle, extraAttrs, existing);
  if (!enc) return enc.error();
  return std::pair{binary::Node{"to", {{"jid", wireIdentity}}, binary::NodeList{std::move(enc->first)}},
                   enc->second};
}

// Builds one "to" node per device: map phone numbers to LIDs, prefetch sessions, fetch bundles
// where a session is missing, encrypt, then write the sessions back. A device that fails is logged
// and left out, so success can mean fewer nodes than devices, or none.
Result<std::pair<binary::NodeList, bool>> Client::encryptMessageForDevices(
    const rt::Ctx& ctx, const std::vector<types::JID>& allDevices, const std::string& id,
    const binary::Bytes& msgPlaintext, const std::optional<binary::Bytes>& dsmPlaintext,
    const binary::Attrs& encAttrs) {
  const types::JID ownJID = Store->GetJID();
  const types::JID ownLID = Store->GetLID();

  // Just the phone number JIDs need a mapping. They are collected first so that one batch lookup
  // replaces a query per device.
  std::vector<types::JID> pnDevices;
  for (const auto& jid : allDevices)
    if (jid.Server == types::PhoneServer()) pnDevices.push_back(jid);
  auto lidMappings = Store->LIDs->GetManyLIDsForPNs(*ctx, pnDevices);
  if (!lidMappings) return Errorfv("failed to fetch LID mappings: %w", lidMappings.error());

  // wire is the JID as listed, used in the stanza and as the key for bundles. encryption is the
  // JID whose session is used, and address is its text form, the key into the prefetched sessions.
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
    // The sending device does not encrypt to itself. Other devices of the own account stay in the
    // list and are handled below.
    if (jid == ownJID || jid == ownLID) continue;
    types::JID encryption = jid;
    if (jid.Server == types::PhoneServer()) {
      auto it = lidMappings->find(jid);
      // No entry, or an entry with an empty server, means there is no known LID; the device then
      // keeps its phone number session.
      if (it != lidMappings->end() && !it->second.Server.empty()) {
        // Must run before the prefetch below. The prefetch looks under the LID address, so a
        // session still filed under the phone number would be missed and a bundle fetched for
        // nothing.
        migrateSessionStore(ctx, jid, it->second);
        encryption = it->second;
      }
    }
    devices.push_back({jid, encryption, address_text(encryption)});
    addresses.push_back(devices.back().address);
  }

  // Loads the sessions for the whole list in one go. From here on the returned context has to be
  // used in place of ctx, because PutCachedSessions at the end saves what is held under that
  // context.
  auto cached = Store->WithCachedSessions(*ctx, addresses);
  if (!cached) return Errorfv("failed to prefetch sessions: %w", cached.error());
  const rt::Ctx& cacheCtx = cached->Context;
  const existingSessions& found = cached->Found;

  std::vector<types::JID> retryDevices;
  for (const auto& d : devices) {
    auto it = found.find(d.address);
    // Both a missing entry and one marked false count as no session. The request goes out under
    // the wire JID, so the bundle map is searched by wire JID as well.
    if (it == found.end() || !it->second) retryDevices.push_back(d.wire);
  }
  // A failed fetch is not reported here. The device simply has no bundle, and its encryption below
  // then ends in the no-session error and is skipped.
  auto bundles = fetchPreKeysNoError(cacheCtx, retryDevices);

  binary::NodeList participantNodes;
  participantNodes.reserve(devices.size());
  bool includeIdentity = false;
  for (const auto& d : devices) {
    // Compares the user part alone, so it matches the account's other devices. The test for an
    // empty LID user keeps an account without a LID from matching a JID whose user part is empty.
    const bool own = d.wire.User == ownJID.User || (!ownLID.User.empty() && d.wire.User == ownLID.User);
    // Own devices get the dsm plaintext if the caller supplied one. Group and bot sends pass none,
    // so there every device gets msgPlaintext.
    const binary::Bytes& plaintext = own && dsmPlaintext ? *dsmPlaintext : msgPlaintext;
    // Stays null when nothing was fetched, which tells encryptMessageForDevice to rely on the
    // existing session.
    PreKeyBundle bundle;
    if (auto it = bundles.find(d.wire); it != bundles.end()) bundle = it->second;
    auto wrapped = encryptMessageForDeviceAndWrap(cacheCtx, plaintext, d.wire, d.encryption, bundle, encAttrs, &found);
    if (!wrapped) {
      log().Warnf("Failed to encrypt %s for %s: %v", id, d.wire, wrapped.error());
      // One failing device is no reason to stop, but an ended context would make the remaining
      // ones fail too, so the whole call gives up here.
      if (cacheCtx->err() != rt::CtxErr::none) return wrapped.error();
      continue;
    }
    participantNodes.push_back(std::move(wrapped->first));
    includeIdentity = includeIdentity || wrapped->second;
  }
  // Encryption has moved the ratchets forward. The new state is saved before the nodes are
  // returned and sent, because a session reloaded in its old state would use the same message keys
  // a second time. A failed save therefore fails the send.
  if (Error err = Store->PutCachedSessions(*cacheCtx)) return Errorfv("failed to save cached sessions: %w", err);
  return std::pair{std::move(participantNodes), includeIdentity};
}

// Puts the children of a message stanza in a fixed order: base node, device identity, poll meta,
// bot, caller's meta, additional nodes, "biz". Parts that do not apply are left out, and the base
// node is there in each case.
binary::NodeList Client::getMessageContent(binary::Node baseNode, const Message& message,
                                           const binary::Attrs& msgAttrs, bool includeIdentity,
                                           const nodeExtraParams& extraParams) {
  binary::NodeList content;
  content.push_back(std::move(baseNode));
  if (includeIdentity) content.push_back(makeDeviceIdentityNode());
  // get_if gives null both for a missing attribute and for one that is not a string, so the poll
  // test needs no separate check.
  const auto* type = std::get_if<std::string>(msgAttrs.find("type"));
  // A poll update is a vote; any other message typed "poll" is taken as the creation of one.
  if (type && *type == "poll") {
    content.push_back(binary::Node{
        "meta", {{"polltype", std::string(message.has_pollupdatemessage() ? "vote" : "creation")}}, {}});
  }
  if (extraParams.botNode) content.push_back(*extraParams.botNode);
  if (extraParams.metaNode) content.push_back(*extraParams.metaNode);
  if (extraParams.additionalNodes)
    content.insert(content.end(), extraParams.additionalNodes->begin(), extraParams.additionalNodes->end());
  // An empty button type means the message has no buttons and gets no "biz" node.
  if (std::string buttonType = getButtonTypeFromMessage(message); !buttonType.empty()) {
    content.push_back(binary::Node{
        "biz", {}, binary::NodeList{binary::Node{std::move(buttonType), getButtonAttributes(message), {}}}});
  }
  return content;
}

// Shared by direct and group sends. For a direct send the plaintext is the message itself; for a
// group it is the sender key distribution message. The device list is returned as well, because
// the callers hash it. It still contains the own device and devices whose encryption failed.
Result<std::pair<binary::Node, std::vector<types::JID>>> Client::prepareMessageNode(
    const rt::Ctx& ctx, const types::JID& to, const std::string& id, const Message& message,
    const std::vector<types::JID>& participants, const binary::Bytes& plaintext,
    const std::optional<binary::Bytes>& dsmPlaintext, MessageDebugTimings& timings,
    const nodeExtraParams& extraParams) {
  auto start = std::chrono::steady_clock::now();
  auto devices = GetUserDevices(ctx, participants);
  // Taken before the error check so that a failed lookup leaves its duration in the timings too.
  timings.GetDevices = since(start);
  if (!devices) return Errorfv("failed to get device list: %w", devices.error());
  std::vector<types::JID> allDevices = std::move(*devices);
  if (to.Server == types::GroupChatServer()) {
    // Hosted devices are left out of group sends. Removing them before encryption and before the
    // list is returned keeps the participant hash in step with the devices that were addressed.
    std::erase_if(allDevices, [](const types::JID& j) {
      return j.Server == types::HostedPhoneServer() || j.Server == types::HostedLinkedIdServer();
    });
  }

  const std::string msgType = getTypeFromMessage(message);
  binary::Attrs encAttrs;
  // dsmPlaintext is present for direct sends only. In a group the per-device nodes carry just the
  // key, and sendGroup puts the media type on the node that holds the message.
  if (std::string mediaType = getMediaTypeFromMessage(message); dsmPlaintext && !mediaType.empty())
    encAttrs["mediatype"] = std::move(mediaType);
  const std::string editAttr = getEditAttribute(message);
  // Edits, reactions and poll votes get this attribute on their per-device "enc" nodes.
  if (!editAttr.empty() || msgType == "reaction" || message.has_pollupdatemessage())
    encAttrs["decrypt-fail"] = std::string("hide");

  binary::Attrs attrs{{"id", id}, {"type", msgType}, {"to", to}};
  // An empty server, mode or edit string means unset, and the attribute is then omitted instead of
  // being sent empty.
  if (!extraParams.peerRecipientPN.Server.empty()) attrs["peer_recipient_pn"] = extraParams.peerRecipientPN;
  if (!extraParams.addressingMode.empty()) attrs["addressing_mode"] = extraParams.addressingMode;
  if (!editAttr.empty()) attrs["edit"] = editAttr;

  start = std::chrono::steady_clock::now();
  auto encrypted = encryptMessageForDevices(ctx, allDevices, id, plaintext, dsmPlaintext, encAttrs);
  timings.PeerEncrypt = since(start);
  if (!encrypted) return encrypted.error();

  // attrs is read here for the message type and moved into the stanza only afterwards, so the two
  // statements cannot change places.
  binary::NodeList content =
      getMessageContent(binary::Node{"participants", {}, std::move(encrypted->first)}, message, attrs,
                        encrypted->second, extraParams);
  return std::pair{binary::Node{"message", std::move(attrs), std::move(content)}, std::move(allDevices)};
}

// Builds a stanza for the account's own device with one "enc" node directly under "message" and no
// participant list. No bundle is fetched, so a session must exist already; without one the call
// fails.
Result<binary::Node> Client::preparePeerMessageNode(const rt::Ctx& ctx, const types::JID& to, const std::string& id,
                                                    const Message& message, MessageDebugTimings& timings) {
  binary::Attrs attrs{{"id", id}, {"type", std::string("text")}, {"category", std::string("peer")}, {"to", to}};
  // Protobuf getters return defaults for unset submessages, so this chain can be walked on any
  // message. One that matches neither kind gets no push attributes.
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

  // Only the Signal session moves to the LID. The stanza's "to" attribute was set above and keeps
  // the address the caller gave.
  types::JID encryptionIdentity = to;
  if (to.Server == types::PhoneServer()) {
    auto lid = Store->LIDs->GetLIDForPN(*ctx, to);
    if (!lid) return Errorfv("failed to get LID for PN %s: %w", to, lid.error());
    encryptionIdentity = *lid;
  }
  start = std::chrono::steady_clock::now();
  // Null for the bundle and for the session map: the store is asked directly whether a session
  // exists.
  auto enc = encryptMessageForDevice(ctx, plaintext, encryptionIdentity, nullptr, {}, nullptr);
  timings.PeerEncrypt = since(start);
  if (!enc) return Errorfv("failed to encrypt peer message for %s: %v", to, enc.error());

  binary::NodeList content{binary::Node{"meta", {{"appdata", std::string("default")}}, {}}, std::move(enc->first)};
  if (enc->second) content.push_back(makeDeviceIdentityNode());
  return binary::Node{"message", std::move(attrs), std::move(content)};
}

// Forgets the identity and the session stored for the address, then announces the change. If
// either deletion fails, no event is sent and the caller gives up its retry.
Error Client::clearUntrustedIdentity(const rt::Ctx& ctx, const types::JID& target) {
  const std::string address = address_text(target);
  if (Error err = Store->Identities->DeleteIdentity(*ctx, address)) return Errorfv("failed to delete identity: %w", err);
  if (Error err = Store->Sessions->DeleteSession(*ctx, address)) return Errorfv("failed to delete session: %w", err);
  const int64_t ns = Clock->wall_now().time_since_epoch().count();
  int64_t sec = ns / 1000000000LL, rem = ns % 1000000000LL;
  // C++ division rounds toward zero, so a time before 1970 leaves a negative remainder. For -1 ns
  // this turns 0 s and -1 ns into -1 s and 999999999 ns.
  if (rem < 0) {
    rem += 1000000000LL;
    --sec;
  }
  events::IdentityChange evt;
  evt.JID = target;
  evt.Timestamp = types::Time::Unix(sec, rem);
  // Marks a change inferred from the failed bundle.
  evt.Implicit = true;
  // Handed to the background because this can run in the middle of a send that holds
  // messageSendLock; the send does not wait for the event to be handled.
  dispatchInBackground(std::move(evt));
  return {};
}

// A failure is logged and not passed on. The caller goes on with the LID address, and if no
// session is found there, the device is treated like one without a session and a bundle is
// requested.
void Client::migrateSessionStore(const rt::Ctx& ctx, const types::JID& pn, const types::JID& lid) {
  if (Error err = Store->Sessions->MigratePNToLID(*ctx, pn, lid))
    log().Errorf("Failed to migrate signal store from %s to %s: %v", pn, lid, err);
}

// ---- the send road ------------------------------------------------------------

namespace {

// Zero is also what the getter returns for an unset type, so the code tests has_protocolmessage()
// before comparing with this value.
constexpr int32_t kSendProtocolRevoke = 0;
constexpr int32_t kSendPeerDataOperationRequest = 16;
constexpr int32_t kSendPlaceholderResend = 4;
// Applies when the request leaves its timeout at zero.
constexpr rt::Duration kSendDefaultTimeout = std::chrono::seconds(75);
constexpr auto kSendRetryStoreClearInterval = std::chrono::hours(12);

// A failing random source leaves no safe way to go on.
void send_random(uint8_t* out, int n) {
  // RAND_bytes reports success as exactly 1. Both 0 and -1 are failures, so a test for non-zero
  // would let -1 through.
  if (RAND_bytes(out, n) != 1) {
    std::fputs("tobrin: the random source failed\n", stderr);
    std::abort();
  }
}

int64_t send_wall_ns(const rt::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
}

// These tags mean that the stream ended while a send was waiting, so the node is no answer to the
// message. SendMessage then goes to retryFrame.
bool send_is_disconnect(const binary::Node& node) {
  return node.Tag == "xmlstreamend" || node.Tag == "stream:error";
}

// Decides two things that must agree: whether SendMessage creates a secret for the sake of
// reporting, and whether a reporting token is attached.
bool send_skips_reporting(const Message& m) {
  return m.has_reactionmessage() || m.has_encreactionmessage() || m.has_enceventresponsemessage() ||
         m.has_pollupdatemessage();
}

// The token needs a message secret, so its presence is checked here and not assumed. SendMessage
// adds one beforehand when reporting is enabled for the message.
bool send_wants_reporting(bool enabled, const Message& m) {
  return enabled && !send_skips_reporting(m) && m.has_messagecontextinfo() && m.messagecontextinfo().has_messagesecret();
}

binary::Bytes send_bytes_of(const std::string& s) { return binary::Bytes(s.begin(), s.end()); }

}  // namespace

// Puts the milliseconds above 22 random bits, so IDs from a later millisecond are larger. For ms =
// 1 the result lies between 4194304 and 8388607. Within one millisecond only the random part tells
// two IDs apart.
int64_t GenerateFacebookMessageID() {
  uint8_t b[4];
  send_random(b, 4);
  const uint32_t r = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  return (ms << 22) | int64_t(r & 0x3FFFFF);
}

// Hashes the time, the own JID if there is one, and 16 random bytes, then writes 9 digest bytes as
// hex after "3EB0", 22 characters in all. With a MessengerConfig the ID is a decimal number
// instead.
std::string Client::GenerateMessageID() {
  if (MessengerConfig) return std::to_string(GenerateFacebookMessageID());
  std::string data;
  data.reserve(64);
  const int64_t sec = send_wall_ns(*Clock) / 1000000000LL;
  // Appends the seconds as eight bytes, highest first, whatever the byte order of the machine.
  for (int k = 7; k >= 0; --k) data.push_back(static_cast<char>(uint64_t(sec) >> (8 * k)));
  // An ID can also be made before login; the hash then rests on the time and the random bytes.
  if (Store && Store->ID) {
    data += Store->ID->User;
    data += '@';
    data += types::LegacyPhoneServer();
  }
  // Two IDs made within the same second by the same account differ through these bytes.
  uint8_t rnd[16];
  send_random(rnd, 16);
  data.append(reinterpret_cast<const char*>(rnd), 16);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), digest);
  static const char* hex = "0123456789ABCDEF";
  std::string id = "3EB0";
  for (int k = 0; k < 9; ++k) {
    // High half first: a digest byte of 0x4F becomes "4F".
    id.push_back(hex[digest[k] >> 4]);
    id.push_back(hex[digest[k] & 15]);
  }
  return id;
}

// Fills two versions of a message to an inline bot. rewrapped goes to the chat and keeps the
// caller's whole context, secret included. botCopy goes to the bot with the same inner message,
// but with a derived secret in place of the original. Both outputs are expected to be empty, and
// the caller must have set the message secret already.
void inlineBotRewrap(const Message& message, Message& rewrapped, Message& botCopy) {
  const auto& callerMCI = message.messagecontextinfo();
  Message inner;
  // Copied only when the caller set it: an empty one would still be encoded.
  if (message.has_extendedtextmessage()) *inner.mutable_extendedtextmessage() = message.extendedtextmessage();
  *inner.mutable_messagecontextinfo()->mutable_botmetadata() = callerMCI.botmetadata();
  *rewrapped.mutable_botinvokemessage()->mutable_message() = inner;
  *rewrapped.mutable_messagecontextinfo() = callerMCI;
  *botCopy.mutable_botinvokemessage() = rewrapped.botinvokemessage();
  *botCopy.mutable_messagecontextinfo()->mutable_botmetadata() = callerMCI.botmetadata();
  const auto& secret = callerMCI.messagesecret();
  // The bot receives this derived value; the message secret itself is not copied into botCopy.
  const binary::Bytes botSecret =
      applyBotMessageHKDF(ByteView(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()));
  botCopy.mutable_messagecontextinfo()->set_botmessagesecret(std::string(botSecret.begin(), botSecret.end()));
}

// Adds a null check before the member call, so a missing client gives an error and not a crash.
Result<SendResponse> SendMessage(const std::shared_ptr<Client>& cli, const rt::Ctx& ctx, const types::JID& to,
                                 Message& message, const std::vector<SendRequestExtra>& extra) {
  if (!cli) return ErrClientIsNil();
  return cli->SendMessage(ctx, to, message, extra);
}

// Fills in defaults and secrets, resolves the recipient, stores the message for retries, sends it
// and waits for the server's acknowledgement. The caller's message is modified: it may gain a
// secret and bot metadata. The recipient is taken by value because a phone number may be replaced
// by its LID.
Result<SendResponse> Client::SendMessage(const rt::Ctx& ctx, types::JID to, Message& message,
                                         const std::vector<SendRequestExtra>& extras) {
  SendResponse resp;
  // Failures carry the response as filled so far, so the caller still gets the ID and timings. The
  // capture is by reference: the copy is made when fail runs, not here.
  auto fail = [&resp](Error err) { return Result<SendResponse>(resp, std::move(err)); };
  if (extras.size() > 1) return fail(Error::New("only one extra parameter may be provided to SendMessage"));
  SendRequestExtra req = extras.empty() ? SendRequestExtra{} : extras.front();
  // Messages go to a user and the device list is worked out later, so a JID naming a device is
  // refused unless this is a peer send.
  if (to.Device > 0 && !req.Peer) return fail(ErrRecipientADJID());
  const types::JID ownID = Store->GetJID();
  if (ownID.IsEmpty()) return fail(ErrNotLoggedIn());
  // Zero means the default of 75 seconds. A negative value is left as it is and switches the timer
  // off further down.
  if (req.Timeout.count() == 0) req.Timeout = kSendDefaultTimeout;
  if (req.ID.empty()) req.ID = GenerateMessageID();

  // In a channel an edit or a revoke is sent under the ID of the message it refers to, and this
  // replaces an ID the caller gave. It has to happen before the ID is used for the response, the
  // stores and the waiter.
  if (to.Server == types::ChannelServer()) {
    if (message.has_editedmessage()) {
      req.ID = message.editedmessage().message().protocolmessage().key().id();
    } else if (message.has_protocolmessage() && message.protocolmessage().type() == kSendProtocolRevoke) {
      req.ID = message.protocolmessage().key().id();
    }
  }
  resp.ID = req.ID;

  if (!req.InlineBotJID.IsEmpty() && !req.InlineBotJID.IsBot()) return fail(ErrInvalidInlineBotID());
  const bool botMode = !req.InlineBotJID.IsEmpty() || to.IsBot();
  // Bot messages need the secret to derive the bot's own, others only if a reporting token will be
  // attached.
  const bool needsSecret = botMode || (SendReportingTokens && !send_skips_reporting(message));
  if (needsSecret) {
    auto* mci = message.mutable_messagecontextinfo();
    // A secret set by the caller is kept; otherwise 32 random bytes are used.
    if (!mci->has_messagesecret()) {
      std::string secret(32, '\0');
      send_random(reinterpret_cast<uint8_t*>(secret.data()), 32);
      mci->set_messagesecret(std::move(secret));
    }
  }
  if (botMode && !message.messagecontextinfo().has_botmetadata()) {
    message.mutable_messagecontextinfo()->mutable_botmetadata()->set_personaid(
        to == types::MuseJID() ? "1807055946647697$1" : "867051314767696$760019659443059");
  }

  nodeExtraParams extraParams;
  Message rewrapped;
  // Points to what is really sent: the caller's message or, with an inline bot, the rewrapped one.
  // rewrapped is declared outside the block so that the pointer stays valid.
  Message* content = &message;
  if (!req.InlineBotJID.IsEmpty()) {
    Message botCopy;
    inlineBotRewrap(message, rewrapped, botCopy);
    auto marshaled = marshalMessage(req.InlineBotJID, &botCopy);
    if (!marshaled) return fail(marshaled.error());
    auto encrypted = encryptMessageForDevices(ctx, {req.InlineBotJID}, req.ID, marshaled->plaintext, std::nullopt, {});
    if (!encrypted) return fail(encrypted.error());
    extraParams.botNode = binary::Node{"bot", {}, std::move(encrypted->first)};
    content = &rewrapped;
  }

  types::JID ownSender = ownID;
  std::vector<types::JID> groupParticipants;
  // A reference and not a copy: when a phone number is replaced by its LID below, server changes
  // with it. The branches after that point see the LID server.
  const std::string& server = to.Server;
  if (server == types::GroupChatServer()) {
    auto start = std::chrono::steady_clock::now();
    auto group = getCachedGroupData(ctx, to);
    resp.DebugTimings.GetParticipants = since(start);
    if (!group) return fail(Errorfv("failed to get group members: %w", group.error()));
    groupParticipants = group->Members;
    // A group addressed by LID must be sent to under the own LID, and the stanza names the mode.
    // In a community announcement group with Meta set, the sender is the LID as well, but the mode
    // is "pn".
    if (group->AddressingMode == "lid") {
      ownSender = Store->GetLID();
      extraParams.addressingMode = "lid";
    } else if (group->CommunityAnnouncementGroup && req.Meta) {
      ownSender = Store->GetLID();
      extraParams.addressingMode = "pn";
    }
  } else if (server == types::BroadcastListServer()) {
    auto start = std::chrono::steady_clock::now();
    auto members = getBroadcastListParticipants(ctx, to);
    resp.DebugTimings.GetParticipants = since(start);
    if (!members) return fail(Errorfv("failed to get broadcast list members: %w", members.error()));
    groupParticipants = std::move(*members);
  } else if (server == types::LinkedIdServer()) {
    ownSender = Store->GetLID();
    auto pn = Store->LIDs->GetPNForLID(*ctx, to);
    // The phone number is extra information for the stanza, so a failed lookup is logged and the
    // send goes on without it.
    if (!pn) log().Warnf("Failed to get peer recipient PN for %s: %v", to, pn.error());
    else extraParams.peerRecipientPN = *pn;
  } else if (server == types::PhoneServer() && !req.Peer) {
    auto start = std::chrono::steady_clock::now();
    auto lid = Store->LIDs->GetLIDForPN(*ctx, to);
    if (!lid) return fail(Errorfv("failed to get LID for PN %s: %w", to, lid.error()));
    types::JID found = *lid;
    // An empty JID means that the store knows no LID yet. The user info query may supply it; if
    // that has none either, the send fails.
    if (found.IsEmpty()) {
      log().Debugf("LID for %s not found, fetching user info", to);
      auto info = GetUserInfo(ctx, {to});
      if (!info) return fail(Errorfv("failed to get user info for %s to fill LID cache: %w", to, info.error()));
      if (auto it = info->find(to); it != info->end()) found = it->second.LID;
      if (found.IsEmpty()) return fail(Errorfv("no LID found for %s from server", to));
    }
    resp.DebugTimings.LIDFetch = since(start);
    log().Debugf("Replacing SendMessage destination with LID %s -> %s", to, found);
    extraParams.peerRecipientPN = to;
    // Done before the message and its secret are stored, so both are filed under the LID.
    // resp.Chat reports the LID too, and the caller needs it to find them again.
    to = found;
    ownSender = Store->GetLID();
  }

  if (req.Meta) {
    binary::Attrs attrs;
    if (req.Meta->DeprecatedLIDSession)
      attrs["deprecated_lid_session"] = std::string(*req.Meta->DeprecatedLIDSession ? "true" : "false");
    // The thread's sender is meaningful only together with the thread's message ID, so both are
    // set or neither.
    if (!req.Meta->ThreadMessageID.empty()) {
      attrs["thread_msg_id"] = req.Meta->ThreadMessageID;
      attrs["thread_msg_sender_jid"] = req.Meta->ThreadMessageSenderJID;
    }
    extraParams.metaNode = binary::Node{"meta", std::move(attrs), {}};
  }
  if (req.AdditionalNodes) extraParams.additionalNodes = *req.AdditionalNodes;
  resp.Sender = ownSender;
  resp.Chat = to;

  auto queued = std::chrono::steady_clock::now();
  // Held until the function returns, including the wait for the acknowledgement and a retry. Sends
  // of one client therefore run one after another, and Queue records how long this one waited its
  // turn.
  std::lock_guard sendLock(messageSendLock);
  resp.DebugTimings.Queue = since(queued);

  // Stored before sending, so that a retry request arriving right after the send already finds the
  // message. A copy is kept, as the caller may change its own. Peer messages are not stored.
  if (!req.Peer) {
    if (Error err = addRecentMessage(ctx, to, req.ID, std::make_shared<const Message>(*content), nullptr))
      return fail(err);
  }
  // Losing the secret does not stop delivery, so a failure here is just a warning.
  if (content->messagecontextinfo().has_messagesecret()) {
    const auto& secret = content->messagecontextinfo().messagesecret();
    if (Error err = Store->MsgSecrets->PutMessageSecret(*ctx, to, ownSender, req.ID, send_bytes_of(secret)))
      log().Warnf("Failed to store message secret key for outgoing message %s: %v", req.ID, err);
    else
      log().Debugf("Stored message secret key for outgoing message %s", req.ID);
  }

  // Registered before the send because the answer can arrive before the send call returns. An exit
  // without an answer has to cancel the waiter, as the branches below do.
  responseWaiter waiter = waitResponse(req.ID);
  // Placeholder value; each branch below overwrites it.
  Result<sendResult> sent = Error::New("unsent");
  if (server == types::PhoneServer() || server == types::LinkedIdServer() || server == types::BotAccountServer()) {
    if (req.Peer) {
      auto data = sendPeerMessage(ctx, to, req.ID, *content, resp.DebugTimings);
      // Peer and channel sends have no participant list and so return an empty hash.
      sent = data ? Result<sendResult>(sendResult{{}, std::move(*data)}) : Result<sendResult>(data.error());
    } else {
      sent = sendDM(ctx, ownSender, to, req.ID, *content, resp.DebugTimings, extraParams);
    }
  } else if (server == types::GroupChatServer() || server == types::BroadcastListServer()) {
    sent = sendGroup(ctx, ownSender, to, groupParticipants, req.ID, *content, resp.DebugTimings, extraParams);
  } else if (server == types::ChannelServer()) {
    auto data = sendNewsletter(ctx, to, req.ID, *content, req.MediaHandle, resp.DebugTimings);
    sent = data ? Result<sendResult>(sendResult{{}, std::move(*data)}) : Result<sendResult>(data.error());
  } else {
    sent = Errorfv("%w %s", ErrUnknownServer(), server);
  }
  if (!sent) {
    cancelResponse(req.ID, waiter);
    return fail(sent.error());
  }

  auto waitStart = std::chrono::steady_clock::now();
  std::optional<binary::Node> res;
  {
    auto got = waiter.on_recv(res);
    auto ended = rt::on_done(ctx);
    std::size_t hit;
    // select returns the position of the event that fired: 0 for an answer, 1 for an ended
    // context, 2 for the timer. Without a timer 2 cannot occur.
    if (req.Timeout.count() > 0) {
      rt::Timer timer(Clock, req.Timeout);
      auto late = rt::on_timer(timer);
      hit = rt::select(got, ended, late);
    } else {
      hit = rt::select(got, ended);
    }
    if (hit == 1) {
      cancelResponse(req.ID, waiter);
      return fail(rt::ctx_error(*ctx));
    }
    if (hit == 2) {
      cancelResponse(req.ID, waiter);
      return fail(ErrMessageTimedOut());
    }
  }
  resp.DebugTimings.Resp = since(waitStart);
  // The waiter fired without delivering a node. This is handled like a closed stream and leads
  // into the retry below.
  if (!res) res = xmlStreamEndNode();
  if (send_is_disconnect(*res)) {
    auto retryStart = std::chrono::steady_clock::now();
    // Passes on the frame as already built, with the same ID. Building it anew would encrypt again
    // and move the sessions forward once more.
    auto retried = retryFrame(ctx, "message send", req.ID, sent->data, *res, rt::Duration{0});
    resp.DebugTimings.Retry = since(retryStart);
    if (!retried) return fail(retried.error());
    res = std::move(*retried);
  }

  binary::AttrUtility ag = res->AttrGetter();
  resp.ServerID = ag.OptionalInt("server_id");
  resp.Timestamp = ag.OptionalUnixTime("t");
  // A server error is kept and not returned at once, so that the hash comparison below can still
  // drop a stale cache entry.
  Error result;
  if (const int64_t code = ag.OptionalInt("error"); code != 0)
    result = Errorfv("%w %d", ErrServerReturnedError(), code);
  const std::string expectedPHash = ag.OptionalString("phash");
  // The server worked with a different device list than this client. The send still counts as
  // done; the matching cache entry is dropped so that the next send looks the list up again. If
  // the server sent no hash, there is nothing to compare.
  if (!expectedPHash.empty() && sent->phash != expectedPHash) {
    log().Warnf(
        "Server returned different participant list hash (%s != %s) when sending to %s. Some devices may not have "
        "received the message.",
        sent->phash, expectedPHash, to);
    if (server == types::GroupChatServer()) {
      std::lock_guard lk(groupCacheLock);
      groupCache.erase(to);
    } else if (server == types::PhoneServer() || server == types::LinkedIdServer() ||
               server == types::BotAccountServer() || server == types::HostedPhoneServer() ||
               server == types::HostedLinkedIdServer()) {
      std::lock_guard lk(userDevicesCacheLock);
      userDevicesCache.erase(to);
    }
  }
  if (result) return fail(result);
  return resp;
}

// Sends to the own account without a device part. The Peer flag keeps SendMessage from replacing
// the phone number with the LID and from storing the message for retries.
Result<SendResponse> Client::SendPeerMessage(const rt::Ctx& ctx, Message& message) {
  if (!Store->ID) return Result<SendResponse>(SendResponse{}, ErrNotLoggedIn());
  SendRequestExtra extra;
  extra.Peer = true;
  return SendMessage(ctx, Store->ID->ToNonAD(), message, {extra});
}

// Starts as a key for an own message, which also covers an empty sender. A sender whose user
// matches neither the own phone number nor the own LID turns it into somebody else's message.
WACommon::MessageKey Client::BuildMessageKey(const types::JID& chat, const types::JID& sender, const std::string& id) {
  WACommon::MessageKey key;
  key.set_remotejid(chat.String());
  key.set_fromme(true);
  key.set_id(id);
  const types::JID ownID = Store->GetJID(), ownLID = Store->GetLID();
  if (!sender.Server.empty() && sender.User != ownID.User && sender.User != ownLID.User) {
    key.set_fromme(false);
    // In a one-to-one chat the chat JID already identifies the sender. Elsewhere, such as in a
    // group, the participant is needed to say whose message is meant.
    if (chat.Server != types::PhoneServer() && chat.Server != types::LinkedIdServer() &&
        chat.Server != types::MessengerUserServer())
      key.set_participant(sender.ToNonAD().String());
  }
  return key;
}

// Just builds the request; sending it is up to the caller. As a peer message it gets no push
// attributes, because neither of its two types matches the ones preparePeerMessageNode looks for.
Message Client::BuildUnavailableMessageRequest(const types::JID& chat, const types::JID& sender,
                                               const std::string& id) {
  Message msg;
  auto* pm = msg.mutable_protocolmessage();
  pm->set_type(kSendPeerDataOperationRequest);
  auto* req = pm->mutable_peerdataoperationrequestmessage();
  req->set_peerdataoperationrequesttype(kSendPlaceholderResend);
  *req->add_placeholdermessageresendrequest()->mutable_messagekey() = BuildMessageKey(chat, sender, id);
  return msg;
}

// Sends to one user: encrypt for the devices of both sides, attach the tokens, send. The result
// holds the participant hash, for comparison with the server's, and the sent bytes, for a retry
// after a disconnect.
Result<Client::sendResult> Client::sendDM(const rt::Ctx& ctx, const types::JID& ownID, const types::JID& to,
                                          const std::string& id, Message& message, MessageDebugTimings& timings,
                                          const nodeExtraParams& extraParams) {
  auto start = std::chrono::steady_clock::now();
  auto marshaled = marshalMessage(to, &message);
  timings.Marshal = since(start);
  if (!marshaled) return marshaled.error();
  // A copy, because the reporting token below is computed from the marshaled plaintext even if
  // this one is replaced.
  binary::Bytes plaintext = marshaled->plaintext;
  if (to == types::MuseJID()) {
    auto wasa = encryptWASAMessage(ctx, to, id, message);
    if (!wasa) return wasa.error();
    plaintext = std::move(*wasa);
  }
  // The own account is listed next to the recipient so that its other devices get the message as
  // well.
  auto prepared = prepareMessageNode(ctx, to, id, message, {to, ownID.ToNonAD()}, plaintext, marshaled->dsmPlaintext,
                                     timings, extraParams);
  if (!prepared) return prepared.error();
  binary::Node node = std::move(prepared->first);
  // For a direct send the hash is not put into the stanza; SendMessage compares it with the one in
  // the server's answer.
  const std::string phash = participantListHashV2(prepared->second);
  auto* kids = std::get_if<binary::NodeList>(&node.Content);
  if (!kids) {
    node.Content = binary::NodeList{};
    kids = std::get_if<binary::NodeList>(&node.Content);
  }
  if (send_wants_reporting(SendReportingTokens, message))
    kids->push_back(getMessageReportingToken(marshaled->plaintext, message, ownID, to, id));
  auto token = ensureTCToken(ctx, to);
  binary::Bytes tc;
  // A missing privacy token does not block the message; it then goes out with a cstoken or with
  // neither.
  if (!token) log().Warnf("Failed to get privacy token for %s: %v", to, token.error());
  else tc = std::move(*token);
  // A stored tctoken takes precedence, and the cstoken is generated only if there is none.
  if (!tc.empty()) {
    kids->push_back(binary::Node{"tctoken", {}, std::move(tc)});
  } else if (binary::Bytes cs = generateCsToken(ctx, to); !cs.empty()) {
    kids->push_back(binary::Node{"cstoken", {}, std::move(cs)});
  }
  start = std::chrono::steady_clock::now();
  auto data = sendNodeAndGetData(ctx, node);
  timings.Send = since(start);
  if (!data) return Errorfv("failed to send message node: %w", data.error());
  // Issuing a new token comes after the successful send, so a failed send does not trigger it.
  const types::JID storage = resolveTCTokenStorageLID(ctx, to);
  if (shouldSendTCTokenInChatAction(to) && shouldSendNewTCToken(*Clock, getTCTokenSenderTS(storage)))
    issuePrivacyTokenAndSave(storage, tcTokenNow(*Clock));
  return sendResult{phash, std::move(*data)};
}

// Encrypts the message once with the group's sender key and gives the devices that key through
// their own Signal sessions. The stanza therefore holds a small node per device plus one "skmsg"
// node with the message.
Result<Client::sendResult> Client::sendGroup(const rt::Ctx& ctx, const types::JID& ownID, const types::JID& to,
                                             const std::vector<types::JID>& participants, const std::string& id,
                                             Message& message, MessageDebugTimings& timings,
                                             const nodeExtraParams& extraParams) {
  auto start = std::chrono::steady_clock::now();
  auto marshaled = marshalMessage(to, &message);
  timings.Marshal = since(start);
  if (!marshaled) return marshaled.error();

  start = std::chrono::steady_clock::now();
  const std::string group = to.String();
  const types::JID ownLID = Store->GetLID();
  // The sender key is filed under the own LID, even when ownID is a phone number, so the group
  // keeps one key whichever address it is sent from.
  const std::string selfName = ownLID.SignalAddressUser();
  // Holds pointers into group and selfName, so both strings must outlive the last use of keyName.
  const signal_protocol_sender_key_name keyName{
      group.c_str(), group.size(), {selfName.c_str(), selfName.size(), static_cast<int32_t>(ownLID.Device)}};
  binary::Bytes distribution;
  {
    store::SignalStore st(Store, *ctx);
    group_session_builder* builder = nullptr;
    int rc = group_session_builder_create(&builder, st.get(), keys::SignalContext());
    sender_key_distribution_message* d = nullptr;
    // Creates a sender key if the group has none and otherwise describes the current one. It must
    // come before the group encryption: that step needs a key to exist and moves the chain
    // forward, and a description taken afterwards would start beyond this message, leaving a new
    // device unable to read it.
    if (rc >= 0) rc = group_session_builder_create_session(builder, &d, &keyName);
    if (builder) group_session_builder_free(builder);
    if (rc < 0)
      return Errorfv("failed to create sender key distribution message to send %s to %s: %w", id, to, st.Err(rc));
    std::unique_ptr<sender_key_distribution_message, signalUnref> holder(d);
    signal_buffer* ser = ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(d));
    distribution.assign(signal_buffer_data(ser), signal_buffer_data(ser) + signal_buffer_len(ser));
  }
  Message skd;
  skd.mutable_senderkeydistributionmessage()->set_groupid(group);
  skd.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
      std::string(distribution.begin(), distribution.end()));
  binary::Bytes skdPlaintext;
  try {
    std::string out;
    proto::encode(skd, out);
    skdPlaintext = send_bytes_of(out);
  } catch (const proto::ProtoError& e) {
    return Errorfv("failed to marshal sender key distribution message to send %s to %s: %w", id, to,
                   Error::New(e.what()));
  }
  binary::Bytes groupCiphertext;
  {
    // The group plaintext is padded here. The distribution plaintext is not, since
    // encryptMessageForDevice pads it for each device.
    const binary::Bytes padded = padMessage(marshaled->plaintext);
    store::SignalStore st(Store, *ctx);
    group_cipher* cipher = nullptr;
    int rc = group_cipher_create(&cipher, st.get(), &keyName, keys::SignalContext());
    ciphertext_message* out = nullptr;
    if (rc >= 0) rc = group_cipher_encrypt(cipher, padded.data(), padded.size(), &out);
    if (cipher) group_cipher_free(cipher);
    if (rc < 0) return Errorfv("failed to encrypt group message to send %s to %s: %w", id, to, st.Err(rc));
    std::unique_ptr<ciphertext_message, signalUnref> holder(out);
    signal_buffer* ser = ciphertext_message_get_serialized(out);
    groupCiphertext.assign(signal_buffer_data(ser), signal_buffer_data(ser) + signal_buffer_len(ser));
  }
  timings.GroupEncrypt = since(start);

  // Passing no dsm plaintext means that own devices receive the distribution message like everyone
  // else.
  auto prepared =
      prepareMessageNode(ctx, to, id, message, participants, skdPlaintext, std::nullopt, timings, extraParams);
  if (!prepared) return prepared.error();
  binary::Node node = std::move(prepared->first);
  const std::string phash = participantListHashV2(prepared->second);
  // Unlike in a direct send, the hash goes into the stanza. It is returned too, for the comparison
  // in SendMessage.
  node.Attrs["phash"] = phash;
  binary::Attrs encAttrs{{"v", std::string("2")}, {"type", std::string("skmsg")}};
  // Set here because prepareMessageNode leaves the media type off when there is no dsm plaintext.
  if (std::string mediaType = getMediaTypeFromMessage(message); !mediaType.empty())
    encAttrs["mediatype"] = std::move(mediaType);
  auto* kids = std::get_if<binary::NodeList>(&node.Content);
  if (!kids) {
    node.Content = binary::NodeList{};
    kids = std::get_if<binary::NodeList>(&node.Content);
  }
  kids->push_back(binary::Node{"enc", std::move(encAttrs), std::move(groupCiphertext)});
  if (send_wants_reporting(SendReportingTokens, message))
    kids->push_back(getMessageReportingToken(marshaled->plaintext, message, ownID, to, id));
  start = std::chrono::steady_clock::now();
  auto data = sendNodeAndGetData(ctx, node);
  timings.Send = since(start);
  if (!data) return Errorfv("failed to send message node: %w", data.error());
  return sendResult{phash, std::move(*data)};
}

// Channel messages go out as a "plaintext" node without Signal encryption, and there is no device
// list or participant hash.
Result<binary::Bytes> Client::sendNewsletter(const rt::Ctx& ctx, const types::JID& to, const std::string& id,
                                             const Message& message, const std::string& mediaID,
                                             MessageDebugTimings& timings) {
  binary::Attrs attrs{{"to", to}, {"id", id}, {"type", getTypeFromMessage(message)}};
  if (!mediaID.empty()) attrs["media_id"] = mediaID;
  const Message* serialize = &message;
  if (message.has_editedmessage()) {
    attrs["edit"] = std::string("3");
    const auto& pm = message.editedmessage().message().protocolmessage();
    // For an edit the new content is sent, not the wrapper around it. With no new content, or for
    // a revoke, serialize is null and no media type is added.
    serialize = pm.has_editedmessage() ? &pm.editedmessage() : nullptr;
  } else if (message.has_protocolmessage() && message.protocolmessage().type() == kSendProtocolRevoke) {
    attrs["edit"] = std::string("8");
    serialize = nullptr;
  }
  auto start = std::chrono::steady_clock::now();
  auto marshaled = marshalMessage(to, serialize);
  timings.Marshal = since(start);
  if (!marshaled) return marshaled.error();
  binary::Attrs plainAttrs;
  if (serialize)
    if (std::string mediaType = getMediaTypeFromMessage(*serialize); !mediaType.empty())
      plainAttrs["mediatype"] = std::move(mediaType);
  binary::Node node{"message", std::move(attrs),
                    binary::NodeList{binary::Node{"plaintext", std::move(plainAttrs), std::move(marshaled->plaintext)}}};
  start = std::chrono::steady_clock::now();
  auto data = sendNodeAndGetData(ctx, node);
  timings.Send = since(start);
  if (!data) return Errorfv("failed to send message node: %w", data.error());
  return std::move(*data);
}

// A thin step around preparePeerMessageNode. SendMessage pairs the returned bytes with an empty
// hash, since there is no device list.
Result<binary::Bytes> Client::sendPeerMessage(const rt::Ctx& ctx, const types::JID& to, const std::string& id,
                                              const Message& message, MessageDebugTimings& timings) {
  auto node = preparePeerMessageNode(ctx, to, id, message, timings);
  if (!node) return node.error();
  auto start = std::chrono::steady_clock::now();
  auto data = sendNodeAndGetData(ctx, *node);
  timings.Send = since(start);
  if (!data) return Errorfv("failed to send message node: %w", data.error());
  return std::move(*data);
}

// ---- the recent-message ring ---------------------------------------------------

std::size_t Client::recentMessageKeyHash::operator()(const recentMessageKey& k) const noexcept {
  // The factor keeps the two parts from playing equal roles in the sum. Both fields take part, as
  // the same ID may occur in two chats.
  return types::JIDHash{}(k.To) * 31 + std::hash<std::string>{}(k.ID);
}

// Keeps a sent message for later retries: in the persistent store if that is enabled, and in the
// memory ring in either case. A failure in the persistent part returns before the ring is touched.
// Callers pass one of wa and fb; if both are set, the store takes wa.
Error Client::addRecentMessage(const rt::Ctx& ctx, const types::JID& to, const std::string& id,
                               std::shared_ptr<const Message> wa,
                               std::shared_ptr<const WAMsgApplication::MessageApplication> fb) {
  if (UseRetryMessageStore) {
    std::string format, bytes;
    try {
      if (wa) {
        format = "wa";
        proto::encode(*wa, bytes);
      } else if (fb) {
        format = "fb";
        proto::encode(*fb, bytes);
      }
    } catch (const proto::ProtoError& e) {
      return Errorfv("failed to marshal message for retry store: %w", Error::New(e.what()));
    }
    if (!format.empty()) {
      if (Error err = Store->EventBuffer->AddOutgoingEvent(*ctx, to, id, format, send_bytes_of(bytes)))
        return Errorfv("failed to add message to retry store: %w", err);
    }
    const rt::TimePoint now = Clock->now();
    // Cleans up on the first call and then when more than 12 hours have passed. The time is noted
    // before the deletion, so a failing clean-up is not repeated with the next message.
    if (!lastRetryStoreClear || now - *lastRetryStoreClear > kSendRetryStoreClearInterval) {
      lastRetryStoreClear = now;
      if (Error err = Store->EventBuffer->DeleteOldOutgoingEvents(*ctx))
        return Errorfv("failed to clear old messages from retry store: %w", err);
    }
  }
  std::unique_lock lk(recentMessagesLock);
  // The slot to be reused next, which holds the oldest key once the ring has gone round. It is a
  // reference, so the assignment below writes into the list.
  recentMessageKey& slot = recentMessagesList[recentMessagesPtr];
  // An empty ID marks a slot not used yet. Dropping the old key from the map at this point keeps
  // the map from outgrowing the ring.
  if (!slot.ID.empty()) recentMessagesMap.erase(slot);
  recentMessageKey key{to, id};
  recentMessagesMap.insert_or_assign(key, RecentMessage{std::move(wa), std::move(fb)});
  slot = std::move(key);
  // Wraps to the start: with a size of 4, slot 3 is followed by slot 0.
  recentMessagesPtr = (recentMessagesPtr + 1) % recentMessagesSize;
  return {};
}

// Returns a copy of the entry, or an empty one if the message is unknown or already pushed out.
// Its shared pointers keep the message alive after the ring drops it. The lock is shared, so
// lookups do not block each other.
Client::RecentMessage Client::getRecentMessage(const types::JID& to, const std::string& id) {
  std::shared_lock lk(recentMessagesLock);
  auto it = recentMessagesMap.find(recentMessageKey{to, id});
  return it == recentMessagesMap.end() ? RecentMessage{} : it->second;
}

}  // namespace tobrin
