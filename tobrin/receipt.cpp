// Incoming receipts: what became of messages at their recipients and on the
// owner's other devices, as Receipt events (one per user for a grouped
// receipt), each node acknowledged.
#include "tobrin/client.h"
#include "tobrin/receive.h"

namespace tobrin {

// Turns a receipt node into Receipt events and settles how the node is acknowledged. parseReceipt
// returns the event together with a list of participants nodes; a non-empty list is what sends
// handleReceipt down the grouped path, where handleGroupedReceipt completes one copy of the
// partial event per user. The closure from maybeDeferredAck is taken before the dispatch and
// called after it with the outcome, so the acknowledgement can depend on the handlers.
Result<std::pair<events::Receipt, binary::NodeList>> Client::parseReceipt(const binary::Node& node) {
  auto source = parseMessageSource(node, false);
  if (!source) return source.error();
  events::Receipt receipt;
  static_cast<types::MessageSource&>(receipt) = std::move(*source);
  auto ag = node.AttrGetter();
  receipt.Timestamp = ag.UnixTime("t");
  receipt.Type = types::ReceiptType{ag.OptionalString("type")};
  receipt.MessageSender = ag.OptionalJIDOrEmpty("recipient");
  // A grouped receipt returns before the id is read and before ag.OK() is asked, so a missing id
  // or t on the outer node is no error here: the ids come from the participants' key, the times
  // from each user.
  if (receipt.IsGroup && receipt.Sender.IsEmpty()) {
    binary::NodeList participants = node.GetChildrenByTag("participants");
    if (participants.empty()) return Error::New("missing <participants> element in grouped receipt");
    return std::pair{std::move(receipt), std::move(participants)};
  }
  const std::string id = ag.String("id");
  if (!ag.OK()) return Errorfv("failed to parse read receipt attrs: %+v", ag.Error());
  receipt.MessageIDs.push_back(id);
  // Further ids count only when "list" is the sole child. An id attribute A with items B and C
  // gives A, B, C.
  if (const auto* kids = std::get_if<binary::NodeList>(&node.Content); kids && kids->size() == 1 &&
                                                                        kids->front().Tag == "list")
    for (const auto& item : kids->front().GetChildren()) {
      if (item.Tag != "item") continue;
      const auto* v = item.Attrs.find("id");
      if (const auto* s = v ? std::get_if<std::string>(v) : nullptr) receipt.MessageIDs.push_back(*s);
    }
  return std::pair{std::move(receipt), binary::NodeList{}};
}

bool Client::handleGroupedReceipt(const binary::Node& participants, events::Receipt partial) {
  partial.MessageIDs = {attrText(participants, "key")};
  bool failed = false;
  for (const auto& child : participants.GetChildren()) {
    if (child.Tag != "user") {
      log().Warnf("Unexpected node in grouped receipt participants: %s", child.String());
      continue;
    }
    auto ag = child.AttrGetter();
    // A fresh copy per user keeps one user's time and sender out of the next event.
    events::Receipt r = partial;
    r.Timestamp = ag.UnixTime("t");
    r.Sender = ag.JID("jid");
    if (!ag.OK()) {
      log().Warnf("Failed to parse user node %s in grouped receipt: %v", child.String(), ag.Error());
      // An unreadable user is skipped without counting as a failure, so it does not hold back the
      // acknowledgement.
      continue;
    }
    if (dispatchEvent(r)) failed = true;
  }
  return failed;
}

void Client::handleReceipt(const rt::Ctx& ctx, const binary::Node& node) {
  auto parsed = parseReceipt(node);
  if (!parsed) {
    log().Warnf("Failed to parse receipt: %v", parsed.error());
    // The context and node are captured by value because the task may run after this call has
    // returned.
    go("ack", [ctx, node](Client& c) { c.sendAck(ctx, node, 487); });
    return;
  }
  auto& [receipt, participants] = *parsed;
  if (!participants.empty()) {
    auto finish = maybeDeferredAck(ctx, node);
    bool failed = false;
    for (const auto& p : participants) failed = handleGroupedReceipt(p, receipt);
    finish(failed);
    return;
  }
  if (receipt.Type.value == "retry") {
    // The retry handling acknowledges the node itself.
    backgroundIfAsyncAck([this, ctx, receipt, node] { tryHandleRetryReceipt(ctx, receipt, node); });
    dispatchEvent(receipt);
    return;
  }
  auto finish = maybeDeferredAck(ctx, node);
  finish(dispatchEvent(receipt));
}

}  // namespace tobrin
