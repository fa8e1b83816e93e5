// What a decrypted message means for the library before the application
// sees it: its message secret, a group sender key it distributes, protocol
// messages from the account's own devices (history-sync notices for the
// history loop, LID mappings, the phone's answers to placeholder requests,
// protocol receipts), then the Message event.
#include <signal/group_session_builder.h>
#include <signal/protocol.h>
#include <signal/signal_protocol.h>

#include "tobrin/client.h"
#include "tobrin/store/signal.h"
#include "tobrin/store/store.h"
#include "tobrin/util/keys/signal_context.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace tobrin {

namespace {

using types::JID;
using WAWebProtobufsE2E::Message;

// Both values are compared with the request type as plain ints in handleProtocolMessage; any other
// type is passed over there without a log line.
constexpr int kMhPlaceholderMessageResend = 4;
constexpr int kMhCompanionSyncdSnapshotFatalRecovery = 8;

}  // namespace

// The two results have opposite senses: processProtocolParts returns true when all went well,
// while this method, like dispatchEvent, returns true when a handler failed. That is why a false
// from the parts becomes true here, and why the Message event is then not dispatched at all.
bool Client::handleDecryptedMessage(const rt::Ctx& ctx, const types::MessageInfo& info,
                                    std::shared_ptr<const Message> msg, int retryCount) {
  // Not ok only when a handler of a phone's answer failed: the message is
  // then left for redelivery like one whose own handler failed.
  if (!processProtocolParts(ctx, info, *msg)) return true;
  // The event is built after the protocol parts have run, since they still read *msg and msg is
  // moved into RawMessage below.
  events::Message evt;
  evt.Info = info;
  evt.RawMessage = std::move(msg);
  evt.RetryCount = retryCount;
  // UnwrapRaw takes no argument, so RawMessage has to be in place before it is called.
  evt.UnwrapRaw();
  return dispatchEvent(evt);
}

// Runs secret, sender key and protocol message in that order. Trouble with the first two is logged
// and does not change the result; the protocol message alone decides it.
bool Client::processProtocolParts(const rt::Ctx& ctx, const types::MessageInfo& info, const Message& msg) {
  storeMessageSecret(ctx, info, msg);
  // A message from another of the account's devices arrives wrapped, with the real content one
  // level down. storeMessageSecret still gets the outer message, because the message context with
  // the secret is read at the outer level.
  const Message& m = msg.has_devicesentmessage() ? msg.devicesentmessage().message() : msg;
  if (m.has_senderkeydistributionmessage()) {
    if (info.IsGroup) {
      // The key is filed under the LID when both identities are known. With Sender 222:1 on the
      // phone server and SenderAlt 9222:1 on the LID server, the key goes under 9222:1; with no
      // LID alternative it stays under 222:1.
      JID identity = info.Sender;
      if (info.Sender.Server == types::PhoneServer() && info.SenderAlt.Server == types::LinkedIdServer())
        identity = info.SenderAlt;
      handleSenderKeyDistributionMessage(ctx, info.Chat, identity,
                                         m.senderkeydistributionmessage().axolotlsenderkeydistributionmessage());
    } else {
      log().Warnf("Got sender key distribution message in non-group chat from %s", info.Sender);
    }
  }
  if (m.has_protocolmessage()) return handleProtocolMessage(ctx, info, m);
  return true;
}

// Files the secret under chat, sender and message ID, so a later lookup must use the same three
// values. A message without a secret, or a device without a secret store, is passed over silently.
void Client::storeMessageSecret(const rt::Ctx& ctx, const types::MessageInfo& info, const Message& msg) {
  const std::string& secret = msg.messagecontextinfo().messagesecret();
  if (secret.empty() || !Store->MsgSecrets) return;
  JID chat = info.Chat;
  const Message& m = msg.has_devicesentmessage() ? msg.devicesentmessage().message() : msg;
  // Only a message from the own account may name another chat for its secret; for anybody else's
  // the secret stays with info.Chat.
  if (m.has_rootsecretdistributemessage() && !m.rootsecretdistributemessage().chatjid().empty() && info.IsFromMe) {
    auto parsed = types::ParseJID(m.rootsecretdistributemessage().chatjid());
    if (!parsed) {
      log().Warnf("Failed to parse chat JID %s from root secret distribute message: %v",
                  m.rootsecretdistributemessage().chatjid(), parsed.error());
      // Storing under info.Chat instead would file the secret where its real chat cannot find it,
      // so it is dropped.
      return;
    }
    chat = *parsed;
  }
  if (Error err = Store->MsgSecrets->PutMessageSecret(*ctx, chat, info.Sender, info.ID,
                                                      binary::Bytes(secret.begin(), secret.end())))
    log().Errorf("Failed to store message secret key for %s: %v", info.ID, err);
  else
    log().Debugf("Stored message secret key for %s/%s/%s", info.Chat, info.Sender, info.ID);
}

void Client::handleSenderKeyDistributionMessage(const rt::Ctx& ctx, const JID& chat, const JID& from,
                                                const std::string& axolotlSKDM) {
  // The key name below holds bare pointers into group and name, so both strings must live until
  // the builder has processed the message.
  const std::string group = chat.String();
  const std::string name = from.SignalAddressUser();
  const signal_protocol_sender_key_name key{group.c_str(), group.size(),
                                            {name.c_str(), name.size(), static_cast<int32_t>(from.Device)}};
  sender_key_distribution_message* dist = nullptr;
  int rc = sender_key_distribution_message_deserialize(
      &dist, reinterpret_cast<const uint8_t*>(axolotlSKDM.data()), axolotlSKDM.size(), keys::SignalContext());
  // The library reports failure as a negative code. No builder exists yet at this point, so there
  // is nothing to free on this return.
  if (rc < 0) {
    log().Errorf("Failed to parse sender key distribution message from %s for %s: %v", from, chat,
                 Error::New(Format("signal library error %d", rc)));
    return;
  }
  // The builder works through the store context inside st, so st must outlive it. st is also asked
  // for the error text after the builder is gone.
  store::SignalStore st(Store, *ctx);
  group_session_builder* builder = nullptr;
  rc = group_session_builder_create(&builder, st.get(), keys::SignalContext());
  if (rc >= 0) rc = group_session_builder_process_session(builder, &key, dist);
  // Both objects are released before rc is looked at, so the failing and the successful path share
  // one cleanup. If the create call failed, builder is still null and is skipped.
  if (builder) group_session_builder_free(builder);
  SIGNAL_UNREF(dist);
  if (rc < 0) {
    log().Errorf("Failed to process sender key distribution message from %s for %s: %v", from, chat, st.Err(rc));
    return;
  }
  log().Debugf("Processed sender key distribution message from %s in %s", Format("%s:%d", name, from.Device), group);
}

// Only messages from the own account count; anything else is ignored and reported as fine. The
// parts are independent, so one message may run several of these branches. The result turns false
// only through the placeholder or the recovery handler, as the rest is logged or runs in tasks of
// its own.
bool Client::handleProtocolMessage(const rt::Ctx& ctx, const types::MessageInfo& info, const Message& msg) {
  bool ok = true;
  if (!info.IsFromMe) return ok;
  const auto& pm = msg.protocolmessage();
  if (pm.has_historysyncnotification()) {
    if (!ManualHistorySyncDownload) {
      // Waits while the queue is full: the loop drains it in order.
      historySyncNotifications.send(
          ctx, std::make_shared<const WAWebProtobufsE2E::HistorySyncNotification>(pm.historysyncnotification()));
      // The exchange succeeds for one caller while the flag stays set, so notices arriving
      // together start a single loop. The notice is already queued by then, and the loop finds it
      // when it starts.
      bool expected = false;
      if (historySyncHandlerStarted.compare_exchange_strong(expected, true)) startHistorySyncLoop();
    }
    // The receipt is withheld only when both flags are set; disabling it has no effect while
    // downloads are automatic.
    if (!(ManualHistorySyncDownload && DisableManualHistorySyncReceipt)) {
      // The task may run after info is gone, so it gets its own copy of the ID.
      const std::string id = info.ID;
      go("hreceipt", [ctx, id](Client& c) {
        if (Error err = c.SendProtocolMessageReceipt(ctx, id, "hist_sync"))
          c.log().Warnf("Failed to send acknowledgement for protocol message %s: %v", id, err);
      });
    }
  }
  if (pm.has_lidmigrationmappingsyncmessage())
    storeLIDSyncMessage(ctx, pm.lidmigrationmappingsyncmessage().encodedmappingpayload());
  // Device 0 is the phone itself. Answers from the account's other companion devices are not acted
  // on.
  if (info.Sender.Device == 0) {
    const auto& resp = pm.peerdataoperationrequestresponsemessage();
    const int type = resp.peerdataoperationrequesttype();
    if (type == kMhPlaceholderMessageResend) {
      ok = handlePlaceholderResendResponse(resp);
    } else if (type == kMhCompanionSyncdSnapshotFatalRecovery) {
      // The pointers refer into msg, so the list is good only while msg lives.
      std::vector<const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage_PeerDataOperationResult*> results;
      for (const auto& r : resp.peerdataoperationresult()) results.push_back(&r);
      ok = handleAppStateRecovery(ctx, resp.stanzaid(), results);
    }
  }
  if (pm.has_appstatesynckeyshare()) {
    // The task needs a share of its own, as msg belongs to the caller. It also gets a context
    // without cancellation, so ending ctx does not break off the handling of the keys.
    auto share = std::make_shared<const WAWebProtobufsE2E::AppStateSyncKeyShare>(pm.appstatesynckeyshare());
    auto keep = rt::Context::without_cancel(ctx);
    go("appstatekeys", [keep, share](Client& c) { c.handleAppStateSyncKeyShare(keep, *share); });
  }
  // This receipt is independent of the history one above: a history notice in the peer category
  // gets both, "hist_sync" and "peer_msg".
  if (info.Category == "peer") {
    const std::string id = info.ID;
    go("preceipt", [ctx, id](Client& c) {
      if (Error err = c.SendProtocolMessageReceipt(ctx, id, "peer_msg"))
        c.log().Warnf("Failed to send acknowledgement for protocol message %s: %v", id, err);
    });
  }
  return ok;
}

// Takes the items one by one. An item that is missing, unreadable or unparsable is logged and
// skipped without changing the result, which turns false only when an event handler failed.
bool Client::handlePlaceholderResendResponse(const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& msg) {
  const std::string& reqID = msg.stanzaid();
  log().Debugf("Handling response to placeholder resend request %s with %d items", reqID,
               msg.peerdataoperationresult_size());
  bool ok = true;
  for (int i = 0; i < msg.peerdataoperationresult_size(); ++i) {
    const auto& item = msg.peerdataoperationresult(i);
    const int n = i + 1;
    if (!item.has_placeholdermessageresendresponse()) {
      log().Warnf("Missing response in item #%d of response to %s", n, reqID);
      continue;
    }
    auto web = std::make_shared<WAWebProtobufsWeb::WebMessageInfo>();
    const auto& bytes = item.placeholdermessageresendresponse().webmessageinfobytes();
    if (!web->ParseFromString(bytes)) {
      log().Warnf("Failed to unmarshal protobuf web message in item #%d of response to %s: %v", n, reqID,
                  Error::New("proto: cannot parse invalid wire-format data"));
      continue;
    }
    auto evt = ParseWebMessage(JID{}, web);
    if (!evt) {
      log().Warnf("Failed to parse web message info in item #%d of response to %s: %v", n, reqID, evt.error());
      continue;
    }
    // Ties the event to the request that was sent for it, so the application can match the two.
    evt->UnavailableRequestID = reqID;
    // The loop goes on after a failure so that later items still reach the application. A
    // redelivery brings the whole answer again, so a handler may see an item twice.
    if (dispatchEvent(*evt)) ok = false;
  }
  return ok;
}

// Takes two things from the payload: the migration time and the number pairs. An unreadable
// payload changes neither, and a failure to save the time does not keep the pairs from being
// stored.
void Client::storeLIDSyncMessage(const rt::Ctx& ctx, const std::string& payload) {
  WAWebProtobufLidMigrationSyncPayload::LIDMigrationMappingSyncPayload parsed;
  if (!parsed.ParseFromString(payload)) {
    ctx->log().error("Failed to unmarshal LID migration mapping sync payload");
    return;
  }
  // The first nonzero time stays; once one is set, later payloads cannot replace it.
  if (Store->LIDMigrationTimestamp == 0 && parsed.chatdbmigrationtimestamp() != 0) {
    Store->LIDMigrationTimestamp = static_cast<int64_t>(parsed.chatdbmigrationtimestamp());
    const std::string ts = std::to_string(Store->LIDMigrationTimestamp);
    if (Error err = Store->Save(*ctx))
      ctx->log().error("Failed to save chat DB LID migration timestamp",
                       {{"lid_migration_timestamp", ts}, {"error", err.message()}});
    else
      ctx->log().debug("Saved chat DB LID migration timestamp", {{"lid_migration_timestamp", ts}});
  }
  std::vector<store::LIDMapping> pairs;
  pairs.reserve(parsed.pntolidmappings_size());
  // The payload carries bare numbers, which become user names in decimal. The LID comes first in
  // the pair: assigned LID 9222 for number 222 gives 9222 on the LID server, then 222 on the phone
  // server.
  for (const auto& m : parsed.pntolidmappings())
    pairs.push_back(store::LIDMapping{types::NewJID(std::to_string(m.assignedlid()), types::LinkedIdServer()),
                                      types::NewJID(std::to_string(m.pn()), types::PhoneServer())});
  const std::string count = std::to_string(pairs.size());
  if (Error err = Store->LIDs->PutManyLIDMappings(*ctx, pairs))
    ctx->log().error("Failed to store phone number to LID mappings from sync message",
                     {{"pair_count", count}, {"error", err.message()}});
  else
    ctx->log().debug("Stored PN-LID mappings from sync message", {{"pair_count", count}});
}

// The receipt goes to the own account without a device part. An empty ID sends nothing and counts
// as success; otherwise the answer's data is dropped and its error returned.
Error Client::SendProtocolMessageReceipt(const rt::Ctx& ctx, const std::string& id, const std::string& msgType) {
  if (id.empty()) return {};
  binary::Node receipt{"receipt", {{"id", id}, {"type", msgType}, {"to", Store->GetJID().ToNonAD()}}, {}};
  return sendNodeAndGetData(ctx, receipt).error();
}

}  // namespace tobrin
