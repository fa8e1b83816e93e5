// Acknowledgements of incoming stanzas and the delivery receipts of
// messages, and the policy that decides whether they leave at once on a
// background task or after the stanza's handler, on its thread.
#include "tobrin/client.h"
#include "tobrin/receive.h"
#include "tobrin/types/jid.h"

namespace tobrin {

void copyAttr(binary::Attrs& out, const binary::Attrs& in, std::string_view from, std::string to) {
  const auto* v = in.find(from);
  if (!v || std::holds_alternative<std::monostate>(*v)) return;
  if (const auto* s = std::get_if<std::string>(v); s && s->empty()) return;
  out.set(std::move(to), binary::AttrValue(*v));
}

std::string attrText(const binary::Node& node, std::string_view key) {
  const auto* v = node.Attrs.find(key);
  const auto* s = v ? std::get_if<std::string>(v) : nullptr;
  return s ? *s : std::string();
}

namespace {

// copyAttr for a value already found: absent, unset and empty values are left out.
void ack_put(binary::Attrs& out, std::string name, const binary::AttrValue* v) {
  if (!v || std::holds_alternative<std::monostate>(*v)) return;
  if (const auto* s = std::get_if<std::string>(v); s && s->empty()) return;
  out.set(std::move(name), binary::AttrValue(*v));
}

}  // namespace

void Client::sendAck(const rt::Ctx& ctx, const binary::Node& node, int code) {
  // One pass over the stanza's attributes; the ack's own are added in name
  // order, so that each lands at the end of its sorted list.
  const binary::AttrValue *from = nullptr, *id = nullptr, *participant = nullptr, *recipient = nullptr,
                          *type = nullptr;
  for (const auto& [k, v] : node.Attrs) {
    const std::string_view name = k;  // compared by length first
    if (name == std::string_view("from")) from = &v;
    else if (name == std::string_view("id")) id = &v;
    else if (name == std::string_view("participant")) participant = &v;
    else if (name == std::string_view("recipient")) recipient = &v;
    else if (name == std::string_view("type")) type = &v;
  }
  binary::Attrs attrs;
  attrs.reserve(7);
  attrs.set("class", binary::AttrValue(node.Tag));
  if (code != 0) attrs.set("error", binary::AttrValue(std::to_string(code)));
  ack_put(attrs, "id", id);
  ack_put(attrs, "participant", participant);
  ack_put(attrs, "recipient", recipient);
  if (node.Tag == "message" && recipient)
    if (const auto* j = std::get_if<types::JID>(recipient); j && j->Server == types::BotAccountServer()) {
      const auto& bots = types::BotJIDMap();
      if (auto it = bots.find(*j); it != bots.end()) attrs["recipient"] = it->second;
    }
  ack_put(attrs, "to", from);
  if (node.Tag != "message") ack_put(attrs, "type", type);
  if (Error err = sendNode(ctx, binary::Node{"ack", std::move(attrs), {}}))
    log().Warnf("Failed to send acknowledgement for %s %s: %v", node.Tag, attrText(node, "id"), err);
}

void Client::sendMessageReceipt(const rt::Ctx& ctx, const types::MessageInfo& info, const binary::Node& node) {
  binary::Attrs attrs{{"id", info.ID}};
  copyAttr(attrs, node.Attrs, "from", "to");
  copyAttr(attrs, node.Attrs, "recipient", "recipient");
  copyAttr(attrs, node.Attrs, "participant", "participant");
  if (info.IsFromMe)
    attrs["type"] = std::string(info.Type == "peer_msg" ? "peer_msg" : "sender");
  else
    attrs["type"] = std::string("inactive");
  if (Error err = sendNode(ctx, binary::Node{"receipt", std::move(attrs), {}}))
    log().Warnf("Failed to send receipt for %s: %v", info.ID, err);
}

std::function<void(bool)> Client::maybeDeferredAck(const rt::Ctx& ctx, const binary::Node& node) {
  if (!SynchronousAck) {
    go("ack", [ctx, node](Client& c) { c.sendAck(ctx, node, 0); });
    return [](bool) {};
  }
  // The finish function is called before the handler returns, while the
  // stanza it acknowledges still lives: it keeps a reference, not a copy.
  return [this, ctx, &node](bool failed) {
    if (ctx->err() != rt::CtxErr::none || failed) {
      ctx->log().debug("Not sending ack for node", {{"ctx_err", std::string(rt::ctx_err_message(ctx->err()))},
                                                     {"cancelled", failed ? "true" : "false"},
                                                     {"node_tag", node.Tag}});
      return;
    }
    sendAck(ctx, node, 0);
  };
}

void Client::backgroundIfAsyncAck(std::function<void()> work) {
  if (SynchronousAck) {
    work();
    return;
  }
  // The work captures the client; the task keeps it alive for its run.
  go("ack", [work = std::move(work)](Client&) { work(); });
}

}  // namespace tobrin
