// Incoming message nodes: who sent what in which chat (the message source
// and information), the identity pairs and names a node reveals, and the
// hand-over to decryption or, for channels, the plaintext's own event.
#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/receive.h"
#include "tobrin/store/store.h"
#include "tobrin/whois.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace tobrin {

namespace {

using types::JID;

// Hosted servers are filed under the plain ones.
JID mp_fold_hosted(JID j) {
  // User and device stay as they are: 333:99 on the hosted phone server becomes 333:99 on the
  // plain one. Without this, one person would show up under two chat and sender addresses.
  if (j.Server == types::HostedPhoneServer()) j.Server = types::PhoneServer();
  else if (j.Server == types::HostedLinkedIdServer()) j.Server = types::LinkedIdServer();
  return j;
}

// The nested element of the same tag when there is one (the lookup descends by tag).
const binary::Node& mp_descend(const binary::Node& node) {
  // Goes down one level at most and falls back to the node itself. The result is a reference into
  // node, so node must outlive it.
  if (const auto* kids = std::get_if<binary::NodeList>(&node.Content))
    for (const auto& k : *kids)
      if (k.Tag == node.Tag) return k;
  return node;
}

// Zero stands for no time, so it gives an empty Time and not the start of 1970.
types::Time mp_time(int64_t sec) { return sec == 0 ? types::Time{} : types::Time::Unix(sec); }

}  // namespace

// On a bad attribute the result carries both the error and what was read so far. Callers therefore
// test the value and the error separately.
Result<types::MsgBotInfo> parseMsgBotInfo(const binary::Node& node) {
  types::MsgBotInfo info;
  auto ag = mp_descend(node).AttrGetter();
  info.EditType = ag.OptionalString("edit");
  // The target ID and the sender's time are read for these three edit types alone, so with any
  // other type they stay empty and cannot cause an error.
  if (info.EditType == "inner" || info.EditType == "last" || info.EditType == "full") {
    info.EditTargetID = ag.OptionalString("edit_target_id");
    info.EditSenderTimestampMS = ag.UnixMilli("sender_timestamp_ms");
  }
  info.ClientThreadID = ag.OptionalString("client_thread_id");
  if (!ag.OK()) return Result<types::MsgBotInfo>(std::move(info), ag.Error());
  return info;
}

// Returns a partly filled value together with the error, as parseMsgBotInfo does.
Result<types::MsgMetaInfo> parseMsgMetaInfo(const binary::Node& node) {
  types::MsgMetaInfo info;
  auto ag = mp_descend(node).AttrGetter();
  info.TargetID = ag.OptionalString("target_id");
  info.TargetSender = ag.OptionalJIDOrEmpty("target_sender_jid");
  info.TargetChat = ag.OptionalJIDOrEmpty("target_chat_jid");
  // The field is set only if the attribute could be read, so a missing attribute leaves it at its
  // default.
  if (auto [v, ok] = ag.GetBool("deprecated_lid_session", false); ok) info.DeprecatedLIDSession = v;
  info.ThreadMessageID = ag.OptionalString("thread_msg_id");
  info.ThreadMessageSenderJID = ag.OptionalJIDOrEmpty("thread_msg_sender_jid");
  if (!ag.OK()) return Result<types::MsgMetaInfo>(std::move(info), ag.Error());
  return info;
}

// The server of "from" picks the branch: group or broadcast, channel, own account, bot, anybody
// else. The order matters, since the own-account test compares user names alone and must come
// after groups and channels. Attribute errors gather in ag and are checked once at the end.
Result<types::MessageSource> Client::parseMessageSource(const binary::Node& node, bool requireParticipant) {
  types::MessageSource source;
  const JID ownID = Store ? Store->GetJID() : JID{};
  const JID ownLID = Store ? Store->GetLID() : JID{};
  // Without an own ID nobody can be told apart as "me", so the parse stops here.
  if (ownID.IsEmpty()) return Result<types::MessageSource>(std::move(source), ErrNotLoggedIn());
  auto ag = node.AttrGetter();
  JID from = ag.JID("from");
  source.AddressingMode_ = ag.OptionalString("addressing_mode");
  // Compares users and ignores device and server: with own number 111 and own LID 9111, both 111:7
  // and 9111:2 are own. The LID test is guarded because an empty own LID would match every empty
  // user.
  auto own_user = [&](const JID& j) { return j.User == ownID.User || (!ownLID.User.empty() && j.User == ownLID.User); };
  if (from.Server == types::GroupChatServer() || from.Server == types::BroadcastListServer()) {
    source.IsGroup = true;
    source.Chat = from;
    // With requireParticipant the attribute is read as a mandatory one. Otherwise a missing
    // participant leaves Sender empty, and the next line keeps an empty sender from counting as
    // own.
    source.Sender = requireParticipant ? ag.JID("participant") : ag.OptionalJIDOrEmpty("participant");
    source.IsFromMe = !source.Sender.User.empty() && own_user(source.Sender);
    // A phone number alternative takes precedence. In "lid" mode the sender is already a LID, so
    // another LID would be no alternative.
    if (auto pn = ag.OptionalJID("participant_pn")) {
      source.SenderAlt = *pn;
    } else if (source.AddressingMode_ != "lid") {
      source.SenderAlt = ag.OptionalJIDOrEmpty("participant_lid");
    }
    if (from.Server == types::BroadcastListServer()) {
      source.BroadcastListOwner = ag.OptionalJIDOrEmpty("recipient");
      if (source.IsFromMe) {
        auto [parts, found] = node.GetOptionalChildByTag({"participants"});
        if (found)
          for (const auto& to : parts.GetChildren()) {
            if (to.Tag != "to") continue;
            auto tag = to.AttrGetter();
            JID jid = tag.JID("jid");
            types::BroadcastRecipient r;
            // The pair is LID first, phone number second, whichever of the two the entry names as
            // its jid.
            if (jid.Server == types::LinkedIdServer()) r = {jid, tag.OptionalJIDOrEmpty("peer_recipient_pn")};
            else r = {tag.OptionalJIDOrEmpty("peer_recipient_lid"), jid};
            // An entry with a bad attribute becomes an empty pair and keeps its place in the list;
            // its errors sit in tag and do not fail the message.
            if (!tag.OK()) r = {};
            source.BroadcastRecipients.push_back(std::move(r));
          }
      }
    }
  } else if (from.Server == types::ChannelServer()) {
    source.Chat = from;
    source.Sender = from;
  } else if (!from.User.empty() && own_user(from)) {
    // A direct message sent from one of the own devices. The chat is the recipient: from 111:7 to
    // 222 gives Sender 111:7 and Chat 222. Without a recipient the chat is the own account,
    // without its device part.
    from = mp_fold_hosted(from);
    source.IsFromMe = true;
    source.Sender = from;
    JID recipient = ag.OptionalJIDOrEmpty("recipient");
    source.Chat = recipient.IsEmpty() ? from.ToNonAD() : recipient;
    if (source.Chat.Server == types::LinkedIdServer() || source.Chat.Server == types::HostedLinkedIdServer())
      source.RecipientAlt = ag.OptionalJIDOrEmpty("peer_recipient_pn");
    else
      source.RecipientAlt = ag.OptionalJIDOrEmpty("peer_recipient_lid");
  } else if (from.IsBot()) {
    source.Sender = from;
    source.Chat = from;
    // A bot may answer inside another chat, which the meta child then names; without it the bot's
    // own chat stands.
    auto [meta, found] = node.GetOptionalChildByTag({"meta"});
    if (found) {
      auto mag = mp_descend(meta).AttrGetter();
      if (auto chat = mag.OptionalJID("target_chat_jid")) source.Chat = chat->ToNonAD();
    }
  } else {
    from = mp_fold_hosted(from);
    source.Chat = from.ToNonAD();
    source.Sender = from;
    if (from.Server == types::LinkedIdServer()) source.SenderAlt = ag.OptionalJIDOrEmpty("sender_pn");
    else source.SenderAlt = ag.OptionalJIDOrEmpty("sender_lid");
  }
  // Both identities belong to one device, so an alternative without a device number takes the
  // sender's. Sender 222:1 with alternative 9222 gives 9222:1.
  if (!source.SenderAlt.IsEmpty() && source.SenderAlt.Device == 0) source.SenderAlt.Device = source.Sender.Device;
  if (!ag.OK()) return Result<types::MessageSource>(std::move(source), ag.Error());
  return source;
}

// Errors in the source or in the node's own attributes reject the message. Trouble in a child node
// is only logged, since the children add detail the message can do without.
Result<types::MessageInfo> Client::parseMessageInfo(const binary::Node& node) {
  types::MessageInfo info;
  auto source = parseMessageSource(node, true);
  if (!source) return source.error();
  // Assigns just the source part of info, which MessageInfo inherits.
  static_cast<types::MessageSource&>(info) = std::move(*source);
  auto ag = node.AttrGetter();
  info.ID = ag.String("id");
  info.ServerID = ag.OptionalInt("server_id");
  info.Timestamp = mp_time(ag.Int("t"));
  info.PushName = ag.OptionalString("notify");
  info.Category = ag.OptionalString("category");
  info.Type = ag.OptionalString("type");
  info.Edit = ag.OptionalString("edit");
  if (!ag.OK()) return ag.Error();
  for (const auto& child : node.GetChildren()) {
    if (child.Tag == "bot") {
      auto r = parseMsgBotInfo(child);
      // The value is taken even when an error comes with it, so the readable attributes are kept.
      if (r.has_value()) info.MsgBotInfo_ = *r;
      if (r.error()) log().Warnf("Failed to parse <bot> node in %s: %v", info.ID, r.error());
    } else if (child.Tag == "meta") {
      auto r = parseMsgMetaInfo(child);
      if (r.has_value()) info.MsgMetaInfo_ = *r;
      if (r.error()) log().Warnf("Failed to parse <meta> node in %s: %v", info.ID, r.error());
    } else if (child.Tag == "trace" || child.Tag == "franking") {
    } else if (child.Tag == "multicast") {
      info.Multicast = true;
    } else if (child.Tag == "verified_name") {
      auto r = parseVerifiedNameContent(child);
      if (r.has_value()) info.VerifiedName_ = *r;
      if (r.error()) log().Warnf("Failed to parse verified_name node in %s: %v", info.ID, r.error());
    } else if (const auto* mt = child.Attrs.find("mediatype")) {
      // Reached by any child not named above; if several carry a media type, the last one stands.
      if (const auto* s = std::get_if<std::string>(mt)) info.MediaType = *s;
    }
  }
  return info;
}

// Acknowledges an unparsable message with code 487, otherwise records identities and names, then
// decrypts. The order matters: the identity pair is stored before decryption starts, and the name
// tasks copy info before it is moved away at the end.
void Client::handleEncryptedMessage(const rt::Ctx& ctx, const binary::Node& node) {
  auto parsed = parseMessageInfo(node);
  if (!parsed) {
    log().Warnf("Failed to parse message: %v", parsed.error());
    sendAck(ctx, node, 487);
    return;
  }
  types::MessageInfo info = std::move(*parsed);
  // One pair is stored per message, and the sender's takes precedence over the recipient's. Either
  // kind can come first, since the alternative may be a LID or a phone number.
  if (!info.SenderAlt.IsEmpty())
    StoreLIDPNMapping(ctx, info.SenderAlt, info.Sender);
  else if (!info.RecipientAlt.IsEmpty())
    StoreLIDPNMapping(ctx, info.RecipientAlt, info.Chat);
  if (info.VerifiedName_) {
    std::string name = verifiedNameText(*info.VerifiedName_);
    if (!name.empty())
      go("bname", [ctx, info, name](Client& c) { c.updateBusinessName(ctx, info.Sender, info, name, info.SenderAlt); });
  }
  if (!info.PushName.empty() && info.PushName != "-" && !(MessengerConfig && info.PushName == "username"))
    go("pname", [ctx, info](Client& c) { c.updatePushName(ctx, info.Sender, info, info.PushName, info.SenderAlt); });
  if (info.Sender.Server == types::ChannelServer()) {
    // The finish function takes the handler's result, so it has to be called after the plaintext
    // was handled.
    auto finish = maybeDeferredAck(ctx, node);
    finish(handlePlaintextMessage(ctx, info, node));
    return;
  }
  decryptMessages(ctx, std::move(info), node);
}

// Only channel posts are handled here. Any other sender's message is acknowledged with 0 and
// produces no event.
void Client::handleUnencryptedMessage(const rt::Ctx& ctx, const binary::Node& node) {
  auto parsed = parseMessageInfo(node);
  if (!parsed) {
    log().Warnf("Failed to parse message: %v", parsed.error());
    sendAck(ctx, node, 487);
    return;
  }
  types::MessageInfo info = std::move(*parsed);
  if (info.Sender.Server == types::ChannelServer()) {
    info.IsNewsletterStatus = true;
    auto finish = maybeDeferredAck(ctx, node);
    finish(handlePlaintextMessage(ctx, info, node));
    return;
  }
  sendAck(ctx, node, 0);
}

// Returns true only when an event handler failed. A missing, non-binary or unparsable plaintext
// gives false, so it counts as handled.
bool Client::handlePlaintextMessage(const rt::Ctx& ctx, const types::MessageInfo& info, const binary::Node& node) {
  auto [plain, found] = node.GetOptionalChildByTag({"plaintext"});
  if (!found) return false;
  const auto* bytes = std::get_if<binary::Bytes>(&plain.Content);
  if (!bytes) {
    log().Warnf("Plaintext message from %s doesn't have byte content", info.SourceString());
    return false;
  }
  auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
  if (!msg->ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
    log().Warnf("Error unmarshaling plaintext message from %s: %v", info.SourceString(),
                Error::New("proto: cannot parse invalid wire-format data"));
    return false;
  }
  // Stored before the event goes out, so a handler can already look the secret up.
  storeMessageSecret(ctx, info, *msg);
  events::Message evt;
  evt.Info = info;
  evt.RawMessage = msg;
  if (auto [meta, hasMeta] = node.GetOptionalChildByTag({"meta"}); hasMeta) {
    auto ag = meta.AttrGetter();
    events::NewsletterMessageMeta nm;
    if (auto [ms, ok] = ag.GetInt64("msg_edit_t", false); ok && ag.OK()) nm.EditTS = types::Time::UnixMilli(ms);
    // Errors stay in ag, so without clearing them a bad edit time would also discard the original
    // time. The two use different units: milliseconds for the edit, seconds for the original.
    ag.Errors.clear();
    if (auto [s, ok] = ag.GetInt64("original_msg_t", false); ok && ag.OK()) nm.OriginalTS = types::Time::Unix(s);
    // Set whenever there is a meta child, even if neither time could be read.
    evt.NewsletterMeta = nm;
  }
  evt.UnwrapRaw();
  return dispatchEvent(evt);
}

}  // namespace tobrin
