// Answering retry receipts: a device that could not decrypt a message this
// device sent asks for it again; the message is found again (the ring, its
// alternate chat, then the callback or the retry store), adapted to the
// chat on a copy, encrypted anew for that one device (the session rebuilt
// from the receipt's bundle, or from fetched pre-keys when the rules say so)
// and sent to it alone under the same ID. Only devices that were recipients
// of the message are answered, each at most nine times per message.
#include <execinfo.h>
#include <openssl/hmac.h>
#include <signal/group_session_builder.h>
#include <signal/protocol.h>
#include <signal/signal_protocol.h>

#include <cstdlib>

#include "tobrin/armadillo.h"
#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/message.h"
#include "tobrin/proto/armadilloutil/armadilloutil.h"
#include "tobrin/proto/proto.h"
#include "tobrin/receive.h"
#include "tobrin/store/signal.h"
#include "tobrin/store/store.h"
#include "tobrin/util/keys/signal_context.h"
#include "tobrin/util/rt/errors.hpp"
#include "waCommon/WACommon.pb.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"

namespace tobrin {

namespace {

using types::JID;
using WAWebProtobufsE2E::Message;

constexpr int kRetryMaxAnswers = 9;
constexpr auto kRetryRecreateInterval = std::chrono::hours(1);
// Counters and rebuild times older than this are forgotten at the next insert.
constexpr auto kRetryStateTTL = std::chrono::hours(24);

// Returns one line per frame, up to 48. backtrace_symbols allocates its whole result as one block,
// so the single free is enough. If it returns null, frames print as "?" and free(nullptr) does
// nothing.
std::string rt_stack() {
  void* frames[48];
  int n = backtrace(frames, 48);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int k = 0; k < n; ++k) out += std::string(names ? names[k] : "?") + "\n";
  std::free(names);
  return out;
}

// Lets a unique_ptr drop its reference to a library object on every way out of a scope.
// SIGNAL_UNREF is a macro, so it can't serve as the deleter itself.
struct rt_unref {
  void operator()(void* p) const { SIGNAL_UNREF(p); }
};

// Device numbers are ignored. An empty user matches nothing, so two unset JIDs don't count as the
// same person.
bool rt_same_user(const JID& a, const JID& b) { return !a.User.empty() && a.User == b.User && a.Server == b.Server; }

}  // namespace

std::size_t Client::incomingRetryKeyHash::operator()(const incomingRetryKey& k) const noexcept {
  return types::JIDHash{}(k.jid) * 31 + std::hash<std::string>{}(k.messageID);
}

// Errors and exceptions both stop here, so finish is reached in every case. Its flag is true when
// the context was cancelled or the client was not connected, and false for other failures,
// exceptions and success.
void Client::tryHandleRetryReceipt(const rt::Ctx& ctx, const events::Receipt& receipt, const binary::Node& node) {
  auto finish = maybeDeferredAck(ctx, node);
  bool cancelled = false;
  try {
    if (Error err = handleRetryReceipt(ctx, receipt, node)) {
      const std::string first = receipt.MessageIDs.empty() ? std::string() : receipt.MessageIDs.front();
      log().Errorf("Failed to handle retry receipt for %s/%s from %s: %v", receipt.Chat, first, receipt.Sender, err);
      cancelled = Is(err, rt::ErrCanceled()) || Is(err, ErrNotConnected());
    }
  } catch (const std::exception& e) {
    log().Errorf("Retry receipt handler panicked: %v\n%s", e.what(), rt_stack());
  } catch (...) {
    log().Errorf("Retry receipt handler panicked: %v\n%s", "unknown exception", rt_stack());
  }
  finish(cancelled);
}

// Decides whether the asker's account, whatever the device, was among those the message went to.
// If a member list can't be loaded the answer is false, and the request is dropped instead of
// answered on a guess.
bool Client::isRetryRecipient(const rt::Ctx& ctx, const events::Receipt& receipt) {
  const JID asker = receipt.Sender.ToNonAD();
  // One person can be listed by phone number or by LID, so both forms are tried against the lists.
  // If the lookup fails or finds nothing, the asker is compared under the one form the receipt
  // gave.
  std::vector<JID> askers{asker};
  if (Store->LIDs) {
    if (asker.Server == types::PhoneServer()) {
      if (auto lid = Store->LIDs->GetLIDForPN(*ctx, asker); lid && !lid->IsEmpty()) askers.push_back(lid->ToNonAD());
    } else if (asker.Server == types::LinkedIdServer()) {
      if (auto pn = Store->LIDs->GetPNForLID(*ctx, asker); pn && !pn->IsEmpty()) askers.push_back(pn->ToNonAD());
    }
  }
  auto listed = [&](const JID& j) {
    for (const auto& a : askers)
      if (rt_same_user(a, j.ToNonAD())) return true;
    return false;
  };
  const JID ownJID = Store->GetJID(), ownLID = Store->GetLID();
  // Other devices of this account also receive sent messages, so they pass whatever the chat is.
  if (listed(ownJID) || (!ownLID.IsEmpty() && listed(ownLID))) return true;
  const JID& chat = receipt.Chat;
  if (chat.Server == types::GroupChatServer()) {
    auto group = getCachedGroupData(ctx, chat);
    if (!group) {
      log().Warnf("Failed to get members of %s to check retry request from %s: %v", chat, receipt.Sender, group.error());
      return false;
    }
    for (const auto& m : group->Members)
      if (listed(m)) return true;
    return false;
  }
  if (chat.Server == types::BroadcastListServer()) {
    auto members = getBroadcastListParticipants(ctx, chat);
    if (!members) {
      log().Warnf("Failed to get recipients of %s to check retry request from %s: %v", chat, receipt.Sender,
                  members.error());
      return false;
    }
    for (const auto& m : *members)
      if (listed(m)) return true;
    return false;
  }
  // In the remaining case, a direct chat, the chat partner is the one other recipient.
  return listed(chat);
}

// The order matters: the message is found and the asker checked before the counter rises, and the
// counter is checked before any key work or sending. An empty error means the request was answered
// or deliberately dropped.
Error Client::handleRetryReceipt(const rt::Ctx& ctx, const events::Receipt& receipt, const binary::Node& node) {
  auto [retryChild, hasRetry] = node.GetOptionalChildByTag({"retry"});
  if (!hasRetry) return MakeElementMissingError({"retry", "retry receipt"});
  auto ag = retryChild.AttrGetter();
  const std::string messageID = ag.String("id");
  const types::Time timestamp = ag.UnixTime("t");
  const int retryCount = static_cast<int>(ag.Int("count"));
  // The three reads above are checked together here, so none of the values may be used before this
  // line.
  if (!ag.OK()) return ag.Error();

  auto found = getMessageForRetry(ctx, receipt, messageID);
  if (!found) return found.error();
  if (!found->wa && !found->fb) return Errorfv("couldn't find message %s", messageID);

  // Stays null for a wa message. For an fb one it supplies the type and media type of the outgoing
  // stanza, and decoding it here makes a broken payload fail before the request is counted.
  std::shared_ptr<WAConsumerApplication::ConsumerApplication> consumer;
  if (found->fb && found->fb->payload().has_subprotocol() &&
      found->fb->payload().subprotocol().has_consumermessage()) {
    consumer = std::make_shared<WAConsumerApplication::ConsumerApplication>();
    if (Error err = armadilloutil::Unmarshal(*consumer, &found->fb->payload().subprotocol().consumermessage(), 1))
      return Errorfv("failed to decode consumer message for retry: %w", err);
  }

  // Checked before counting, so askers who aren't recipients add no entries to the counter map.
  if (!isRetryRecipient(ctx, receipt)) {
    log().Warnf("Dropping retry request from %s for %s: not a recipient of the message", receipt.Sender, messageID);
    return {};
  }

  {
    std::lock_guard lk(incomingRetryRequestCounterLock);
    const rt::TimePoint now = Clock->now();
    // The age runs from the first request and isn't renewed by later ones. With requests at hours
    // 0 and 23, the next one at hour 25 drops the entry and starts again at 1.
    std::erase_if(incomingRetryRequestCounter, [&](const auto& e) { return now - e.second.first > kRetryStateTTL; });
    // The key holds the full sender JID with its device, so two devices of one user have separate
    // counts for the same message.
    auto& entry = incomingRetryRequestCounter[incomingRetryKey{receipt.Sender, messageID}];
    if (entry.count == 0) entry.first = now;
    entry.count++;
    // The count was raised just above, so requests 1 to 9 pass and the tenth is dropped. Later
    // steps can still fail, and such attempts count too.
    if (entry.count > kRetryMaxAnswers) {
      log().Warnf("Dropping retry request from %s for %s: internal retry counter is %d", receipt.Sender, messageID,
                  entry.count);
      return {};
    }
  }

  // The ring's message is shared with every other answer: adapt a copy.
  std::shared_ptr<Message> wa;
  if (found->wa) wa = std::make_shared<Message>(*found->wa);
  // Used for fb messages, where these parts travel beside the payload. For wa messages the same
  // data is written into the message itself.
  std::optional<WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage> skdm;
  std::optional<WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage> dsm;
  // A device that couldn't decrypt a group message may lack this device's sender key, so the key
  // is sent along. Failing to build it is logged, and the retry goes out without it.
  if (receipt.IsGroup) {
    const std::string group = receipt.Chat.String();
    const JID ownLID = Store->GetLID();
    // The sender key is stored under this device's own LID user and device number, so the same
    // name must be used here to reach that record.
    const std::string selfName = ownLID.SignalAddressUser();
    const signal_protocol_sender_key_name keyName{
        group.c_str(), group.size(), {selfName.c_str(), selfName.size(), static_cast<int32_t>(ownLID.Device)}};
    store::SignalStore st(Store, *ctx);
    group_session_builder* builder = nullptr;
    int rc = group_session_builder_create(&builder, st.get(), keys::SignalContext());
    sender_key_distribution_message* d = nullptr;
    // Creates a sender key if the group has none, and otherwise describes the current one, so
    // existing group sessions stay valid.
    if (rc >= 0) rc = group_session_builder_create_session(builder, &d, &keyName);
    if (builder) group_session_builder_free(builder);
    if (rc < 0) {
      log().Warnf("Failed to create sender key distribution message to include in retry of %s in %s to %s: %v",
                  messageID, receipt.Chat, receipt.Sender, st.Err(rc));
    } else {
      // The message is a separate object from the builder freed above and needs its own release.
      std::unique_ptr<sender_key_distribution_message, rt_unref> holder(d);
      // The buffer belongs to the message and isn't released here. Its bytes are copied into a
      // string while holder still keeps the message alive.
      signal_buffer* ser = ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(d));
      std::string dist(reinterpret_cast<const char*>(signal_buffer_data(ser)), signal_buffer_len(ser));
      if (wa) {
        wa->mutable_senderkeydistributionmessage()->set_groupid(group);
        wa->mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(dist);
      } else {
        skdm.emplace();
        skdm->set_groupid(group);
        skdm->set_axolotlsenderkeydistributionmessage(std::move(dist));
      }
    }
  } else if (receipt.IsFromMe) {
    // Here the asker is another device of this account. The wrapper names the chat the message was
    // sent to, which that device couldn't tell from the sender, as that is its own account.
    if (wa) {
      auto wrapped = std::make_shared<Message>();
      wrapped->mutable_devicesentmessage()->set_destinationjid(receipt.Chat.String());
      *wrapped->mutable_devicesentmessage()->mutable_message() = *wa;
      wa = std::move(wrapped);
    } else {
      dsm.emplace();
      dsm->set_destinationjid(receipt.Chat.String());
    }
  }

  // Runs after the group key or wrapper was added, and before encoding, so it sees the message as
  // it will be sent. For fb messages wa is null. A refusal ends without an error, though the
  // request has already been counted.
  if (PreRetryCallback && !PreRetryCallback(receipt, messageID, retryCount, wa)) {
    log().Debugf("Cancelled retry receipt in PreRetryCallback");
    return {};
  }

  // frankingTag is filled for fb messages and stays empty for wa ones.
  binary::Bytes plaintext, frankingTag;
  if (wa) {
    // This one recipient takes a different encoding, and its result replaces the plain protobuf
    // bytes. The per-device encryption further down still applies to it.
    if (receipt.Sender.ToNonAD() == types::MuseJID()) {
      auto wasa = encryptWASAMessage(ctx, types::MuseJID(), messageID, *wa);
      if (!wasa) return Errorfv("failed to prepare message for retry: %w", wasa.error());
      plaintext = std::move(*wasa);
    } else {
      try {
        std::string out;
        proto::encode(*wa, out);
        plaintext.assign(out.begin(), out.end());
      } catch (const proto::ProtoError& e) {
        return Errorfv("failed to prepare message for retry: %w", Error::New(e.what()));
      }
    }
  } else {
    try {
      std::string out;
      proto::encode(*found->fb, out);
      plaintext.assign(out.begin(), out.end());
    } catch (const proto::ProtoError& e) {
      return Errorfv("failed to marshal consumer message: %w", Error::New(e.what()));
    }
    const std::string& key = found->fb->metadata().frankingkey();
    // SHA-256 gives 32 bytes, and the buffer must have that size before HMAC writes into it. The
    // tag covers the exact bytes later put in the payload, so plaintext must not change after
    // this.
    frankingTag.resize(32);
    unsigned int len = 32;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), plaintext.data(), plaintext.size(),
         frankingTag.data(), &len);
  }

  // The session to use or rebuild is the one encryption will use: under the
  // device's LID once the phone number has one.
  JID encryptionIdentity = receipt.Sender;
  // Applies to wa messages; the fb path encrypts to receipt.Sender directly. If the lookup fails,
  // the phone number stays in use.
  if (wa && receipt.Sender.Server == types::PhoneServer() && Store->LIDs) {
    auto lid = Store->LIDs->GetLIDForPN(*ctx, receipt.Sender);
    if (!lid) {
      log().Warnf("Failed to get LID for %s: %v", receipt.Sender, lid.error());
    } else if (!lid->IsEmpty()) {
      // Sessions are moved before the identity is switched, so that the checks and the encryption
      // below find them under the LID.
      migrateSessionStore(ctx, receipt.Sender, *lid);
      encryptionIdentity = *lid;
    }
  }

  PreKeyBundle bundle;
  // There are three outcomes: a bundle from the receipt, one fetched from the server, or none. In
  // the last case bundle stays as constructed and the existing session is used. A bundle in the
  // receipt skips the recreate check and leaves its history untouched.
  if (node.GetOptionalChildByTag({"keys"}).second) {
    auto b = nodeToPreKeyBundle(receipt.Sender.Device, node);
    if (!b) return Errorfv("failed to read prekey bundle in retry receipt: %w", b.error());
    bundle = std::move(*b);
  } else if (auto [reason, recreate] = shouldRecreateSession(ctx, retryCount, encryptionIdentity); recreate) {
    log().Debugf("Fetching prekeys for %s for handling retry receipt with no prekey bundle because %s", receipt.Sender,
                 reason);
    // Keys are requested for the JID in the receipt, and the result is looked up under that same
    // JID, even when the session itself is kept under the LID.
    auto keys = fetchPreKeys(ctx, {receipt.Sender});
    if (!keys) return keys.error();
    auto it = keys->find(receipt.Sender);
    // The request as a whole can succeed while this one device has an error or no entry, so each
    // case is checked separately.
    if (it != keys->end() && it->second.err) return Errorfv("failed to fetch prekeys: %w", it->second.err);
    if (it == keys->end() || !it->second.bundle)
      return Errorfv("didn't get prekey bundle for %s (response size: %d)", receipt.Sender, keys->size());
    bundle = it->second.bundle;
  }

  binary::Attrs encAttrs;
  std::string msgType;
  binary::Node enc;
  bool includeIdentity = false;
  if (wa) {
    msgType = getTypeFromMessage(*wa);
    if (std::string mediaType = getMediaTypeFromMessage(*wa); !mediaType.empty()) encAttrs["mediatype"] = mediaType;
    auto r = encryptMessageForDevice(ctx, plaintext, encryptionIdentity, bundle, encAttrs, nullptr);
    if (!r) return Errorfv("failed to encrypt message for retry: %w", r.error());
    enc = std::move(r->first);
    // Reported by the encryption step and needed later, when getMessageContent builds the children
    // of the stanza.
    includeIdentity = r->second;
  } else {
    const messageAttrs attrs = getAttrsFromFBMessage(consumer.get());
    msgType = attrs.Type;
    if (!attrs.MediaType.empty()) encAttrs["mediatype"] = attrs.MediaType;
    WAMsgTransport::MessageTransport_Payload payload;
    payload.mutable_applicationpayload()->set_payload(std::string(plaintext.begin(), plaintext.end()));
    payload.mutable_applicationpayload()->set_version(2);
    payload.set_futureproof(0);  // PLACEHOLDER
    // skdm and dsm are passed as pointers, null when unset. At most one is set, because the group
    // and own-device branches exclude each other.
    auto r = encryptMessageForDeviceV3(ctx, payload, skdm ? &*skdm : nullptr, dsm ? &*dsm : nullptr, receipt.Sender,
                                       bundle, encAttrs);
    if (!r) return Errorfv("failed to encrypt message for retry: %w", r.error());
    enc = std::move(*r);
  }
  // This is the asker's own count from the receipt, not the local counter: a receipt with count 2
  // is answered with "2", even if it is the first one seen here.
  enc.Attrs["count"] = std::to_string(retryCount);

  // The ID and time come from the retry child, so the answer refers to the message already sent
  // and doesn't appear as a new one.
  binary::Attrs attrs{{"type", msgType}, {"id", messageID}, {"t", std::to_string(timestamp.sec)}};
  // The receipt's sender address becomes the destination as it stands. Together with participant,
  // copied below, it directs the stanza to the asker.
  if (const auto* from = node.Attrs.find("from")) attrs["to"] = *from;
  if (!receipt.IsGroup) attrs["device_fanout"] = std::string("false");
  copyAttr(attrs, node.Attrs, "participant", "participant");
  copyAttr(attrs, node.Attrs, "recipient", "recipient");
  copyAttr(attrs, node.Attrs, "edit", "edit");
  binary::NodeList content;
  if (wa) {
    // attrs is passed along here and moved into the stanza afterwards, so this call must stay
    // before the send.
    content = getMessageContent(std::move(enc), *wa, attrs, includeIdentity, nodeExtraParams{});
  } else {
    content.push_back(std::move(enc));
    content.push_back(binary::Node{"franking", {}, binary::NodeList{binary::Node{"franking_tag", {}, frankingTag}}});
  }
  if (auto sent = sendNodeAndGetData(ctx, binary::Node{"message", std::move(attrs), std::move(content)}); !sent)
    return Errorfv("failed to send retry message: %w", sent.error());
  log().Debugf("Sent retry #%d for %s/%s to %s", retryCount, receipt.Chat, messageID, receipt.Sender);
  return {};
}

// Goes from cheapest to most costly, and the first hit ends the search. A result with both
// pointers null means not found, which handleRetryReceipt turns into an error, while a failed
// lookup is returned as an error directly.
Result<Client::RecentMessage> Client::getMessageForRetry(const rt::Ctx& ctx, const events::Receipt& receipt,
                                                         const std::string& messageID) {
  if (RecentMessage msg = getRecentMessage(receipt.Chat, messageID); msg.wa || msg.fb) {
    log().Debugf("Found message in local cache to accept retry receipt for %s/%s from %s", receipt.Chat, messageID,
                 receipt.Sender);
    return msg;
  }
  // The message may have been cached under the chat's other address, phone number or LID. For
  // groups and other servers alt stays empty and the second ring lookup is skipped.
  JID alt;
  if (Store->LIDs && receipt.Chat.Server == types::LinkedIdServer()) {
    auto pn = Store->LIDs->GetPNForLID(*ctx, receipt.Chat);
    // A failed mapping lookup ends the whole search, unlike in isRetryRecipient, where it is
    // ignored. A mapping that is merely absent leaves alt empty and the search goes on.
    if (!pn) return Errorfv("failed to get alternate JID for %s: %w", receipt.Chat, pn.error());
    alt = *pn;
  } else if (Store->LIDs && receipt.Chat.Server == types::PhoneServer()) {
    auto lid = Store->LIDs->GetLIDForPN(*ctx, receipt.Chat);
    if (!lid) return Errorfv("failed to get alternate JID for %s: %w", receipt.Chat, lid.error());
    alt = *lid;
  }
  if (!alt.IsEmpty()) {
    if (RecentMessage msg = getRecentMessage(alt, messageID); msg.wa || msg.fb) {
      log().Debugf("Found message in local cache with alternate chat JID %s to accept retry receipt for %s/%s from %s",
                   alt, receipt.Chat, messageID, receipt.Sender);
      return msg;
    }
  }
  // The callback and the store exclude each other: with the store turned off the callback is the
  // last resort, and with it on the callback isn't asked.
  if (!UseRetryMessageStore) {
    if (!GetMessageForRetry) return RecentMessage{};
    auto msg = GetMessageForRetry(receipt.Sender, receipt.Chat, messageID);
    if (!msg) return RecentMessage{};
    log().Debugf("Found message in GetMessageForRetry to accept retry receipt for %s/%s from %s", receipt.Chat,
                 messageID, receipt.Sender);
    return RecentMessage{std::move(msg), nullptr};
  }
  // Both chat addresses go into the query, as the ring lookups tried both. alt may be empty here.
  auto row = Store->EventBuffer->GetOutgoingEvent(*ctx, receipt.Chat, alt, messageID);
  if (!row) return Errorfv("failed to get message from retry store: %w", row.error());
  auto parsed = parseRecentMessage(row->Format, row->Plaintext);
  if (!parsed) return Errorfv("failed to unmarshal payload in retry store: %w", parsed.error());
  return parsed;
}

// The format picks the message type, and a success sets exactly one of the two pointers. Bytes
// that don't decode and unknown formats give an error, not an empty result, so they aren't
// mistaken for a message that wasn't found.
Result<Client::RecentMessage> Client::parseRecentMessage(const std::string& format, const binary::Bytes& data) {
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  try {
    if (format == "wa") {
      auto msg = std::make_shared<Message>();
      proto::decode(bytes, *msg);
      return RecentMessage{std::move(msg), nullptr};
    }
    if (format == "fb") {
      auto msg = std::make_shared<WAMsgApplication::MessageApplication>();
      proto::decode(bytes, *msg);
      return RecentMessage{nullptr, std::move(msg)};
    }
  } catch (const proto::DecodeError& e) {
    return Error::New(e.what());
  }
  return Errorfv("unknown format in retry store: %s", format);
}

// Returns the reason for the log and whether to rebuild. The lock covers both the check and the
// update, so of two receipts handled at once for a device with a session, the second sees the time
// written by the first.
std::pair<std::string, bool> Client::shouldRecreateSession(const rt::Ctx& ctx, int retryCount, const JID& jid) {
  std::lock_guard lk(sessionRecreateHistoryLock);
  auto has = Store->ContainsSession(*ctx, jid.SignalAddress());
  // When the store can't say whether a session exists, nothing is rebuilt and no time is recorded.
  if (!has) return {"", false};
  const rt::TimePoint now = Clock->now();
  // Records the decision, not its success: the time stands even if fetching the keys fails
  // afterwards. The sweep drops entries older than 24 hours, well past the one-hour limit, so it
  // can't remove one that would still hold back a rebuild.
  auto record = [&] {
    std::erase_if(sessionRecreateHistory, [&](const auto& e) { return now - e.second > kRetryStateTTL; });
    sessionRecreateHistory[jid] = now;
  };
  // Without a session there is nothing to encrypt with, so neither the retry count nor the last
  // rebuild time matters.
  if (!*has) {
    record();
    return {"we don't have a Signal session with them", true};
  }
  // A first retry keeps the existing session, since replacing it costs a key fetch.
  if (retryCount < 2) return {"", false};
  auto it = sessionRecreateHistory.find(jid);
  // At count 2, a rebuild 20 minutes ago keeps the session, while one 61 minutes ago or none on
  // record allows a new one. This limits how often repeated receipts can force a rebuild.
  if (it == sessionRecreateHistory.end() || now - it->second > kRetryRecreateInterval) {
    record();
    return {"retry count > 1 and over an hour since last recreation", true};
  }
  return {"", false};
}

}  // namespace tobrin
