// Stored message records (history sync, placeholder re-sends) into Message events.
#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/store/store.h"

#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace tobrin {

namespace {

// An edit travels as a protocol message of this type.
constexpr int32_t WEBMESSAGE_PROTOCOL_MESSAGE_EDIT = 14;

// The sender of a record, first rule that applies; own messages need the
// device's address.
Result<types::JID> webmessage_sender(const store::Device* device, const types::MessageInfo& info,
                                     const WAWebProtobufsWeb::WebMessageInfo& webMsg) {
  const auto& chat = info.Chat;
  // Wraps a parse failure with the message ID, so info.ID must be set before this function is
  // called.
  auto parsed = [&](const std::string& text) -> Result<types::JID> {
    auto jid = types::ParseJID(text);
    if (!jid) return Errorfv("failed to parse sender of message %s: %v", info.ID, jid.error());
    return *jid;
  };
  if (info.IsFromMe) {
    // The record's own statement of its author wins over the device, so such a record can be read
    // without a paired device.
    if (!webMsg.originalselfauthoruserjidstring().empty()) return parsed(webMsg.originalselfauthoruserjidstring());
    types::JID own;
    // In a LID chat the own sender is the device's LID, elsewhere its phone address. A null device
    // or an unset address leaves own empty and ends in ErrNotLoggedIn.
    if (device) own = chat.Server == types::LinkedIdServer() ? device->GetLID() : device->GetJID();
    if (own.IsEmpty()) return ErrNotLoggedIn();
    return own.ToNonAD();
  }
  // In one-to-one chats and channels the chat itself is the sender of what others wrote. Other
  // chats, such as groups, need a participant, first from the record and then from its key.
  if (chat.Server == types::PhoneServer() || chat.Server == types::LinkedIdServer() ||
      chat.Server == types::ChannelServer())
    return chat;
  if (!webMsg.participant().empty()) return parsed(webMsg.participant());
  if (!webMsg.key().participant().empty()) return parsed(webMsg.key().participant());
  return Errorfv("couldn't find sender of message %s", info.ID);
}

}  // namespace

Result<events::Message> Client::ParseWebMessage(const types::JID& chatJID,
                                                std::shared_ptr<const WAWebProtobufsWeb::WebMessageInfo> webMsg) {
  const auto& key = webMsg->key();
  // Filled in place: the event is large, and every move of it costs.
  Result<events::Message> out{events::Message{}};
  events::Message& evt = *out;
  types::MessageInfo& info = evt.Info;
  // A chat given by the caller wins; the key's remote JID is parsed only when chatJID has no
  // server.
  if (!chatJID.Server.empty()) {
    info.Chat = chatJID;
  } else {
    auto remote = types::ParseJID(key.remotejid());
    if (!remote) return Errorfv("no chat JID provided and failed to parse remote JID: %w", remote.error());
    info.Chat = std::move(*remote);
  }
  info.IsFromMe = key.fromme();
  info.IsGroup = info.Chat.Server == types::GroupChatServer();
  info.ID = key.id();
  info.PushName = webMsg->pushname();
  info.Timestamp = types::Time::Unix(static_cast<int64_t>(webMsg->messagetimestamp()));

  // Runs after Chat, IsFromMe and ID are filled, because webmessage_sender decides by them.
  auto sender = webmessage_sender(Store.get(), info, *webMsg);
  if (!sender) return sender.error();
  info.Sender = std::move(*sender);

  if (webMsg->has_commentmetadata() && webMsg->commentmetadata().has_commentparentkey()) {
    const auto& parent = webMsg->commentmetadata().commentparentkey();
    info.MsgMetaInfo_.ThreadMessageID = parent.id();
    // A participant that does not parse keeps what was read of it.
    auto parentSender = types::ParseJID(parent.participant());
    if (parentSender.has_value()) info.MsgMetaInfo_.ThreadMessageSenderJID = std::move(*parentSender);
  }

  // Shares ownership of the whole record while pointing at its inner message, so nothing is
  // copied. It has to come before webMsg is moved from below.
  if (webMsg->has_message())
    evt.RawMessage = std::shared_ptr<const WAWebProtobufsE2E::Message>(webMsg, &webMsg->message());
  evt.SourceWebMsg = std::move(webMsg);
  evt.UnwrapRaw();

  // An edit is presented as the edited message: a record with ID B that edits A yields ID A and
  // the new content, or a null Message when the edit carries none.
  if (evt.Message && evt.Message->has_protocolmessage() &&
      evt.Message->protocolmessage().type() == WEBMESSAGE_PROTOCOL_MESSAGE_EDIT) {
    // pm points into the message that evt.Message owns, so the ID is read before evt.Message is
    // replaced; the new pointer shares the same owner and keeps the edited part alive.
    const auto& pm = evt.Message->protocolmessage();
    evt.Info.ID = pm.key().id();
    evt.Message = pm.has_editedmessage()
                      ? std::shared_ptr<const WAWebProtobufsE2E::Message>(evt.Message, &pm.editedmessage())
                      : nullptr;
  }
  return out;
}

}  // namespace tobrin
