// Content classifiers, padding and serialization of outgoing messages.
#include "tobrin/message.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "tobrin/errors.h"
#include "tobrin/proto/proto.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace tobrin {

using WAWebProtobufsE2E::Message;

namespace {

// The wrapped content of the first wrapper present among the type and
// media-type wrappers, or null.
const Message* unwrap_media(const Message& m) {
  if (m.has_viewoncemessage()) return &m.viewoncemessage().message();
  if (m.has_viewoncemessagev2()) return &m.viewoncemessagev2().message();
  if (m.has_viewoncemessagev2extension()) return &m.viewoncemessagev2extension().message();
  if (m.has_lottiestickermessage()) return &m.lottiestickermessage().message();
  if (m.has_ephemeralmessage()) return &m.ephemeralmessage().message();
  if (m.has_documentwithcaptionmessage()) return &m.documentwithcaptionmessage().message();
  return nullptr;
}

const Message* unwrap_buttons(const Message& m) {
  if (m.has_viewoncemessage()) return &m.viewoncemessage().message();
  if (m.has_viewoncemessagev2()) return &m.viewoncemessagev2().message();
  if (m.has_ephemeralmessage()) return &m.ephemeralmessage().message();
  return nullptr;
}

constexpr int32_t kProtocolRevoke = 0;
constexpr int32_t kProtocolMessageEdit = 14;
constexpr int32_t kKeepUndoKeepForAll = 2;

}  // namespace

std::string getTypeFromMessage(const Message& msg) {
  if (const Message* inner = unwrap_media(msg)) return getTypeFromMessage(*inner);
  if (msg.has_reactionmessage() || msg.has_encreactionmessage()) return "reaction";
  if (msg.has_pollcreationmessage() || msg.has_pollupdatemessage()) return "poll";
  if (!getMediaTypeFromMessage(msg).empty()) return "media";
  return "text";
}

std::string getMediaTypeFromMessage(const Message& msg) {
  if (const Message* inner = unwrap_media(msg)) return getMediaTypeFromMessage(*inner);
  if (msg.has_extendedtextmessage() && msg.extendedtextmessage().has_title()) return "url";
  if (msg.has_imagemessage()) return "image";
  if (msg.has_stickermessage()) return "sticker";
  if (msg.has_documentmessage()) return "document";
  if (msg.has_audiomessage()) return msg.audiomessage().ptt() ? "ptt" : "audio";
  if (msg.has_videomessage()) return msg.videomessage().gifplayback() ? "gif" : "video";
  if (msg.has_contactmessage()) return "vcard";
  if (msg.has_contactsarraymessage()) return "contact_array";
  if (msg.has_listmessage()) return "list";
  if (msg.has_listresponsemessage()) return "list_response";
  if (msg.has_buttonsresponsemessage()) return "buttons_response";
  if (msg.has_ordermessage()) return "order";
  if (msg.has_productmessage()) return "product";
  if (msg.has_interactiveresponsemessage()) return "native_flow_response";
  return "";
}

std::string getButtonTypeFromMessage(const Message& msg) {
  if (const Message* inner = unwrap_buttons(msg)) return getButtonTypeFromMessage(*inner);
  if (msg.has_buttonsmessage()) return "buttons";
  if (msg.has_buttonsresponsemessage()) return "buttons_response";
  if (msg.has_listmessage()) return "list";
  if (msg.has_listresponsemessage()) return "list_response";
  if (msg.has_interactiveresponsemessage()) return "interactive_response";
  return "";
}

binary::Attrs getButtonAttributes(const Message& msg) {
  if (const Message* inner = unwrap_buttons(msg)) return getButtonAttributes(*inner);
  if (msg.has_templatemessage()) return {};
  if (msg.has_listmessage()) {
    std::string type;
    switch (msg.listmessage().listtype()) {
      case 0: type = "unknown"; break;
      case 1: type = "single_select"; break;
      case 2: type = "product_list"; break;
      default: break;
    }
    return binary::Attrs{{"v", std::string("2")}, {"type", std::move(type)}};
  }
  return {};
}

std::string getEditAttribute(const Message& msg) {
  if (msg.has_editedmessage() && msg.editedmessage().has_message())
    return getEditAttribute(msg.editedmessage().message());
  if (msg.has_protocolmessage() && msg.protocolmessage().has_key()) {
    const auto& pm = msg.protocolmessage();
    switch (pm.type()) {
      case kProtocolRevoke: return pm.key().fromme() ? "7" : "8";
      case kProtocolMessageEdit: return pm.has_editedmessage() ? "1" : "";
      default: return "";
    }
  }
  if (msg.has_reactionmessage() && msg.reactionmessage().text().empty()) return "7";
  if (msg.has_keepinchatmessage() && msg.keepinchatmessage().key().fromme() &&
      msg.keepinchatmessage().keeptype() == kKeepUndoKeepForAll)
    return "7";
  if (msg.has_pininchatmessage()) return "2";
  return "";
}

// ---- padding ------------------------------------------------------------------

binary::Bytes padMessage(binary::Bytes plaintext) {
  std::uint8_t pad = 0;
  if (RAND_bytes(&pad, 1) != 1) {
    std::fprintf(stderr, "tobrin: the random source failed while padding a message\n");
    std::abort();
  }
  pad &= 0x0f;
  if (pad == 0) pad = 0x0f;
  plaintext.insert(plaintext.end(), pad, pad);
  return plaintext;
}

bool isValidPadding(ByteView plaintext) {
  if (plaintext.empty()) return false;
  const std::uint8_t n = plaintext.back();
  if (plaintext.size() < n) return false;
  for (std::size_t k = plaintext.size() - n; k < plaintext.size(); ++k)
    if (plaintext[k] != n) return false;
  return true;
}

Result<binary::Bytes> unpadMessage(binary::Bytes plaintext, int version) {
  if (version == 3) return plaintext;
  if (plaintext.empty()) return ErrPlaintextEmpty();
  if (!isValidPadding(plaintext)) return ErrPlaintextBadPadding();
  plaintext.erase(plaintext.end() - plaintext.back(), plaintext.end());  // the padding, checked above
  return plaintext;
}

// ---- serialization --------------------------------------------------------------

namespace {

Result<binary::Bytes> serialize(const Message& msg) {
  try {
    std::string out;
    proto::encode(msg, out);
    return binary::Bytes(out.begin(), out.end());
  } catch (const proto::ProtoError& e) {
    return Error::New(e.what());
  }
}

}  // namespace

Result<marshaledMessage> marshalMessage(const types::JID& to, const Message* msg) {
  if (!msg && to.Server == types::ChannelServer()) return marshaledMessage{};
  const Message& content = msg ? *msg : Message::default_instance();
  marshaledMessage out;
  auto plain = serialize(content);
  if (!plain) return Errorfv("failed to marshal message: %w", plain.error());
  out.plaintext = std::move(*plain);
  if (to.Server != types::GroupChatServer() && to.Server != types::ChannelServer()) {
    Message dsm;
    auto* sent = dsm.mutable_devicesentmessage();
    sent->set_destinationjid(to.String());
    *sent->mutable_message() = content;
    if (content.has_messagecontextinfo()) *dsm.mutable_messagecontextinfo() = content.messagecontextinfo();
    auto copy = serialize(dsm);
    if (!copy) return Errorfv("failed to marshal message (for own devices): %w", copy.error());
    out.dsmPlaintext = std::move(*copy);
  }
  return out;
}

}  // namespace tobrin
