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

void Client::sendAck(const rt::Ctx& ctx, const binary::Node& node, int code) {
  binary::Attrs attrs{{"class", node.Tag}};
  copyAttr(attrs, node.Attrs, "id", "id");
  copyAttr(attrs, node.Attrs, "from", "to");
  copyAttr(attrs, node.Attrs, "participant", "participant");
  copyAttr(attrs, node.Attrs, "recipient", "recipient");
  if (node.Tag == "message")
    if (const auto* v = node.Attrs.find("recipient"))
      if (const auto* j = std::get_if<types::JID>(v); j && j->Server == types::BotAccountServer()) {
        const auto& bots = types::BotJIDMap();
        if (auto it = bots.find(*j); it != bots.end()) attrs["recipient"] = it->second;
      }
  if (node.Tag != "message") copyAttr(attrs, node.Attrs, "type", "type");
  if (code != 0) attrs["error"] = std::to_string(code);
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
  return [this, ctx, node](bool failed) {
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
