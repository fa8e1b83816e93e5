// Asking again for a message this device could not decrypt: the retry
// receipt to its sender (counted per message ID, at most four, with this
// device's pre-key material from the second on) and the request to the
// owner's phone, at once or after a delay that a later decryption cancels.
#include <openssl/rand.h>

#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/receive.h"
#include "tobrin/store/store.h"
#include "tobrin/util/rt/context.hpp"
#include "waCommon/WACommon.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace tobrin {

namespace {

using types::JID;

// This is compared with > after the increment, so count 4 still sends a receipt and count 5 is the
// first one refused.
constexpr int kRrMaxRetryReceipts = 4;

// Writes the number as four bytes, highest first, for the registration child: 258 becomes 0, 0, 1,
// 2.
binary::Bytes rr_be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

}  // namespace

void Client::sendRetryReceipt(const rt::Ctx& ctx, const binary::Node& node, const types::MessageInfo& info,
                              bool forceIncludeIdentity) {
  const std::string id = attrText(node, "id");
  // This stays 0 unless the message has exactly one child and that child is an enc, so a node with
  // several children gives no starting count.
  int64_t encCount = 0;
  if (const auto* kids = std::get_if<binary::NodeList>(&node.Content); kids && kids->size() == 1 &&
                                                                        kids->front().Tag == "enc")
    encCount = kids->front().AttrGetter().OptionalInt("count");
  int count;
  {
    // The lock covers just the counter. The value is copied into count so that key generation and
    // sending run without holding it.
    std::lock_guard lk(messageRetriesLock);
    // A day-old count is forgotten, so that a long-lived client does not keep every ID it ever retried.
    const rt::TimePoint now = Clock->now();
    // This runs before the lookup, so an expired entry for this very ID is dropped too and its
    // count restarts. Age is measured from the first request, and later ones do not renew it.
    std::erase_if(messageRetries, [&](const auto& e) { return now - e.second.first > MessageRetryTTL; });
    auto& entry = messageRetries[id];
    if (entry.count == 0) entry.first = now;
    entry.count++;
    // A first request continues from the sender's own count: an enc count of 2 gives 3 here, which
    // leaves one more receipt before the limit. Such a message also skips the phone request below,
    // which needs count 1.
    if (entry.count == 1 && encCount > 0) entry.count = static_cast<int>(encCount) + 1;
    count = entry.count;
  }
  if (count > kRrMaxRetryReceipts) {
    log().Warnf("Not sending any more retry receipts for %s", id);
    return;
  }
  if (count == 1) {
    if (SynchronousAck) immediateRequestMessageFromPhone(ctx, info);
    else go("phreq", [info](Client& c) { c.delayedRequestMessageFromPhone(info); });
  }
  binary::Attrs attrs{{"id", info.ID}, {"type", std::string("retry")}};
  copyAttr(attrs, node.Attrs, "from", "to");
  copyAttr(attrs, node.Attrs, "recipient", "recipient");
  copyAttr(attrs, node.Attrs, "participant", "participant");
  if (info.Type == "peer_msg" && info.IsFromMe) attrs["category"] = std::string("peer");
  binary::Attrs retryAttrs{{"count", std::to_string(count)}, {"v", std::string("1")}};
  copyAttr(retryAttrs, node.Attrs, "id", "id");
  copyAttr(retryAttrs, node.Attrs, "t", "t");
  binary::NodeList content{binary::Node{"retry", std::move(retryAttrs), {}},
                           binary::Node{"registration", {}, rr_be32(Store->RegistrationID)}};
  // With forceIncludeIdentity the keys go out on the first receipt already. If no pre-key can be
  // made, the receipt is still sent without keys, but a failing identity node ends the call with
  // no receipt sent and the count used up.
  if (count > 1 || forceIncludeIdentity) {
    auto key = Store->PreKeys->GenOnePreKey(*ctx);
    if (!key) {
      log().Errorf("Failed to get prekey for retry receipt: %v", key.error());
    } else {
      binary::Node identity;
      try {
        identity = makeDeviceIdentityNode();
      } catch (const std::exception& e) {
        log().Errorf("Failed to marshal account info: %v", e.what());
        return;
      }
      const auto& pub = Store->IdentityKey.Pub;
      content.push_back(binary::Node{"keys",
                                     {},
                                     binary::NodeList{binary::Node{"type", {}, binary::Bytes{5}},
                                                      binary::Node{"identity", {}, binary::Bytes(pub.begin(), pub.end())},
                                                      preKeyToNode(*key), preKeyToNode(Store->SignedPreKey),
                                                      std::move(identity)}});
    }
  }
  if (Error err = sendNodeAndGetData(ctx, binary::Node{"receipt", std::move(attrs), std::move(content)}).error())
    log().Errorf("Failed to send retry receipt for %s: %v", id, err);
}

void Client::delayedRequestMessageFromPhone(const types::MessageInfo& info) {
  if (!AutomaticMessageRerequestFromPhone || MessengerConfig) return;
  rt::Ctx ctx;
  rt::CancelFn cancel;
  {
    // Lookup and insert share one exclusive lock, so two tasks for the same ID cannot both start
    // waiting.
    std::unique_lock lk(pendingPhoneRerequestsLock);
    if (pendingPhoneRerequests.contains(info.ID)) return;
    std::tie(ctx, cancel) = rt::Context::cancellable(BackgroundEventCtx);
    pendingPhoneRerequests[info.ID] = cancel;
  }
  // The wait holds no lock, since a cancelling caller has to take it to reach the stored cancel
  // function.
  if (rt::sleep(ctx, RequestFromPhoneDelay, Clock) == rt::CtxErr::none)
    immediateRequestMessageFromPhone(ctx, info);
  else
    log().Debugf("Cancelled delayed request for message %s from phone", info.ID);
  {
    // The entry stays until the request was tried or cancelled, so repeats for this ID return
    // early in the meantime.
    std::unique_lock lk(pendingPhoneRerequestsLock);
    pendingPhoneRerequests.erase(info.ID);
  }
  cancel();
}

void Client::immediateRequestMessageFromPhone(const rt::Ctx& ctx, const types::MessageInfo& info) {
  auto msg = BuildUnavailableMessageRequest(info.Chat, info.Sender, info.ID);
  if (auto sent = SendPeerMessage(ctx, msg); !sent)
    log().Warnf("Failed to send request for unavailable message %s to phone: %v", info.ID, sent.error());
  else
    log().Debugf("Requested message %s from phone", info.ID);
}

// A shared lock is enough because the map is not changed here: the cancel function ends the wait,
// and the waiting task erases its own entry.
void Client::cancelDelayedRequestFromPhone(const std::string& messageID) {
  if (!AutomaticMessageRerequestFromPhone || MessengerConfig) return;
  std::shared_lock lk(pendingPhoneRerequestsLock);
  if (auto it = pendingPhoneRerequests.find(messageID); it != pendingPhoneRerequests.end()) it->second();
}

// Entries are cancelled but left in the map; each one goes when its waiting task resumes and takes
// the lock.
void Client::clearDelayedMessageRequests() {
  std::unique_lock lk(pendingPhoneRerequestsLock);
  for (auto& [id, cancel] : pendingPhoneRerequests) cancel();
}

}  // namespace tobrin
