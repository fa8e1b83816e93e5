// Acknowledgements of incoming stanzas and the delivery receipts of
// messages, and the policy that decides whether they leave at once on a
// background task or after the stanza's handler, on its thread.
#include <array>
#include <optional>

#include "tobrin/binary/leaf.h"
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

// What ack_put keeps: absent, unset and empty values are left out.
const binary::AttrValue* ack_value(const binary::AttrValue* v) {
  if (!v || std::holds_alternative<std::monostate>(*v)) return nullptr;
  if (const auto* s = std::get_if<std::string>(v); s && s->empty()) return nullptr;
  return v;
}

}  // namespace

void Client::sendAck(const rt::Ctx& ctx, const binary::Node& node, int code) {
  // One pass over the stanza's attributes. The ack is written straight from
  // them, with no node built: one is sent for every incoming stanza.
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
  const binary::AttrValue cls(node.Tag);
  std::optional<binary::AttrValue> error, bot;
  if (code != 0) error.emplace(std::to_string(code));
  recipient = ack_value(recipient);
  if (node.Tag == "message" && recipient)
    if (const auto* j = std::get_if<types::JID>(recipient); j && j->Server == types::BotAccountServer()) {
      const auto& bots = types::BotJIDMap();
      if (auto it = bots.find(*j); it != bots.end()) recipient = &bot.emplace(it->second);
    }
  // In name order, as a node keeps its attributes.
  const std::array<binary::LeafAttr, 7> attrs{{{"class", &cls},
                                               {"error", error ? &*error : nullptr},
                                               {"id", ack_value(id)},
                                               {"participant", ack_value(participant)},
                                               {"recipient", recipient},
                                               {"to", ack_value(from)},
                                               {"type", node.Tag != "message" ? ack_value(type) : nullptr}}};
  Error err;
  std::shared_ptr<socket::NoiseSocket> sock = frameSocket(ctx);
  if (!sock && !FrameSender) {
    err = ErrNotConnected();
  } else if (auto frame = binary::MarshalLeaf("ack", attrs); !frame) {
    err = frame.error();
  } else {
    if (sendLog().Enabled(log::Level::Debug)) {
      binary::Attrs logged;
      for (const auto& [k, v] : attrs)
        if (v) logged.set(std::string(k), binary::AttrValue(*v));
      sendLog().Debugf("%s", dumpNode(binary::Node{"ack", std::move(logged), {}}));
    }
    err = FrameSender ? FrameSender(ctx, *frame) : sock->SendFrame(ctx, *frame);
  }
  if (err) log().Warnf("Failed to send acknowledgement for %s %s: %v", node.Tag, attrText(node, "id"), err);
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
