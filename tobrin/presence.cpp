// Chat states and presence: two live signals that become events as they
// arrive. Neither is acknowledged and neither keeps state.
#include "tobrin/client.h"

namespace tobrin {

void Client::handleChatState(const rt::Ctx&, const binary::Node& node) {
  auto source = parseMessageSource(node, true);
  if (!source) {
    log().Warnf("Failed to parse chat state update: %v", source.error());
    return;
  }
  const binary::NodeList children = node.GetChildren();
  if (children.size() != 1) {
    log().Warnf("Failed to parse chat state update: unexpected number of children in element (%d)",
                static_cast<int>(children.size()));
    return;
  }
  const binary::Node& child = children.front();
  events::ChatPresenceEvent evt;
  static_cast<types::MessageSource&>(evt) = std::move(*source);
  evt.State = child.Tag;
  if (evt.State != "composing" && evt.State != "paused") log().Warnf("Unrecognized chat presence state %s", child.Tag);
  evt.Media = child.AttrGetter().OptionalString("media");
  dispatchEvent(evt);
}

void Client::handlePresence(const rt::Ctx&, const binary::Node& node) {
  auto ag = node.AttrGetter();
  events::Presence evt;
  evt.From = ag.JID("from");
  const std::string type = ag.OptionalString("type");
  if (type == "unavailable") evt.Unavailable = true;
  else if (!type.empty()) log().Debugf("Unrecognized presence type '%s' in presence event from %s", type, evt.From);
  const auto [last, hasLast] = ag.GetString("last", false);
  if (hasLast && last != "deny") {
    const int64_t seconds = ag.Int("last");
    if (seconds != 0) evt.LastSeen = types::Time::Unix(seconds);
  }
  if (!ag.OK()) {
    log().Warnf("Error parsing presence event: %+v", ag.Error());
    return;
  }
  dispatchEvent(evt);
}

}  // namespace tobrin
