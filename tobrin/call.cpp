// Calls: every call node is acknowledged and becomes one event by the tag of
// its one child; anything else is an UnknownCallEvent carrying the node.
#include "tobrin/client.h"

namespace tobrin {

void Client::handleCallEvent(const rt::Ctx& ctx, const binary::Node& node) {
  auto finish = maybeDeferredAck(ctx, node);
  struct Done {
    std::function<void(bool)>& fn;
    ~Done() { fn(false); }
  } done{finish};

  const binary::NodeList children = node.GetChildren();
  if (children.size() != 1) {
    dispatchEvent(events::UnknownCallEvent{node});
    return;
  }
  const binary::Node& child = children.front();
  // Attribute errors are not checked: a missing field stays empty.
  auto ag = node.AttrGetter();
  auto cag = child.AttrGetter();
  types::BasicCallMeta meta;
  meta.From = ag.OptionalJIDOrEmpty("from");
  meta.Timestamp = ag.OptionalUnixTime("t");
  meta.CallCreator = cag.OptionalJIDOrEmpty("call-creator");
  meta.CallCreatorAlt = meta.CallCreator.Server == types::LinkedIdServer() ? cag.OptionalJIDOrEmpty("caller_pn")
                                                                           : cag.OptionalJIDOrEmpty("caller_lid");
  meta.CallID = cag.OptionalString("call-id");
  meta.GroupJID = cag.OptionalJIDOrEmpty("group-jid");
  types::CallRemoteMeta remote{ag.OptionalString("platform"), ag.OptionalString("version")};
  const std::string& tag = child.Tag;
  if (tag == "offer") {
    dispatchEvent(events::CallOffer{meta, remote, child});
  } else if (tag == "offer_notice") {
    dispatchEvent(events::CallOfferNotice{meta, cag.OptionalString("media"), cag.OptionalString("type"), child});
  } else if (tag == "preaccept") {
    dispatchEvent(events::CallPreAccept{meta, remote, child});
  } else if (tag == "accept") {
    dispatchEvent(events::CallAccept{meta, remote, child});
  } else if (tag == "transport") {
    dispatchEvent(events::CallTransport{meta, remote, child});
  } else if (tag == "relaylatency") {
    dispatchEvent(events::CallRelayLatency{meta, child});
  } else if (tag == "terminate") {
    dispatchEvent(events::CallTerminate{meta, cag.OptionalString("reason"), child});
  } else if (tag == "reject") {
    dispatchEvent(events::CallReject{meta, child});
  } else {
    dispatchEvent(events::UnknownCallEvent{node});
  }
}

}  // namespace tobrin
