// Interop-family plaintexts: decoding the transport and its application
// payload into an FBMessage event, the sender-key distribution a transport
// carries, the attributes of an outgoing consumer message, and the
// encryption of a transport for one device.
#include "tobrin/armadillo.h"

#include <signal/protocol.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/signal_protocol.h>

#include "instamadilloTransportPayload/InstamadilloTransportPayload.pb.h"
#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/proto/armadilloutil/armadilloutil.h"
#include "tobrin/proto/proto.h"
#include "tobrin/store/signal.h"
#include "tobrin/store/store.h"
#include "tobrin/util/keys/signal_context.h"
#include "waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "waCommon/WACommon.pb.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"
#include "waMultiDevice/WAMultiDevice.pb.h"

namespace tobrin {

namespace {

using WAMsgApplication::MessageApplication;
using WAMsgTransport::MessageTransport;
using Consumer = WAConsumerApplication::ConsumerApplication;

// Decodes one sub-protocol slot into a new record of type T.
template <class T>
Error ar_sub(const WACommon::SubProtocol& slot, std::shared_ptr<const events::MessageApplicationSub>& out) {
  auto msg = std::make_shared<T>();
  if (Error err = armadilloutil::Unmarshal(*msg, &slot, 1)) return err;
  out = std::move(msg);
  return {};
}

const Error& ar_untrusted_identity() {
  static const Error e = Error::New("untrusted identity");
  return e;
}

struct ar_unref {
  void operator()(void* p) const { SIGNAL_UNREF(p); }
};

Error ar_process_bundle(const std::shared_ptr<store::Device>& device, const rt::Ctx& ctx,
                        const signal_protocol_address& addr, session_pre_key_bundle* bundle) {
  store::SignalStore st(device, *ctx);
  session_builder* builder = nullptr;
  int rc = session_builder_create(&builder, st.get(), &addr, keys::SignalContext());
  if (rc >= 0) rc = session_builder_process_pre_key_bundle(builder, bundle);
  if (builder) session_builder_free(builder);
  if (rc == SG_ERR_UNTRUSTED_IDENTITY) return ar_untrusted_identity();
  return rc < 0 ? st.Err(rc) : Error{};
}


// The payload decoders fill one event in place: the event is large, and a
// plaintext is decoded on every message of the family.
Error ar_decode_fb(const MessageTransport& transport, events::FBMessage& evt) {
  auto app = armadilloutil::DecodeFB(transport.has_payload() ? &transport.payload() : nullptr);
  if (!app) return Errorfv("failed to unmarshal application: %w", app.error());
  evt.FBApplication = *app;
  const MessageApplication& fb = **app;
  if (!fb.has_payload()) return {};
  const auto& payload = fb.payload();
  switch (payload.content_case()) {
    case WAMsgApplication::MessageApplication_Payload::kCoreContent:
      return Error::New("unsupported core content payload");
    case WAMsgApplication::MessageApplication_Payload::kApplicationData:
      return Error::New("unsupported application data payload");
    case WAMsgApplication::MessageApplication_Payload::kSignal:
      return Error::New("unsupported signal payload");
    case WAMsgApplication::MessageApplication_Payload::kSubProtocol:
      break;
    default:
      return Error::New("unsupported application payload content type: <nil>");
  }
  const auto& sub = payload.subprotocol();
  using Slots = WAMsgApplication::MessageApplication_SubProtocolPayload;
  using armadilloutil::NewUnsupported;
  using armadilloutil::UnsupportedKind;
  switch (sub.subProtocol_case()) {
    case Slots::kConsumerMessage:
      return ar_sub<Consumer>(sub.consumermessage(), evt.Message);
    case Slots::kArmadillo:
      return ar_sub<WAArmadilloApplication::Armadillo>(sub.armadillo(), evt.Message);
    case Slots::kMultiDevice:
      return ar_sub<WAMultiDevice::MultiDevice>(sub.multidevice(), evt.Message);
    case Slots::kPaymentMessage:
      evt.Message = NewUnsupported(UnsupportedKind::PaymentApplication, sub.paymentmessage());
      return {};
    case Slots::kBusinessMessage:
      evt.Message = NewUnsupported(UnsupportedKind::BusinessApplication, sub.businessmessage());
      return {};
    case Slots::kVoip:
      evt.Message = NewUnsupported(UnsupportedKind::Voip, sub.voip());
      return {};
    default:
      return Error::New("unsupported subprotocol type: <nil>");
  }
}

Error ar_decode_ig(const MessageTransport& transport, events::FBMessage& evt) {
  auto ig = armadilloutil::DecodeIG(transport.has_payload() ? &transport.payload() : nullptr);
  if (!ig) return Errorfv("failed to unmarshal IG transport: %w", ig.error());
  std::shared_ptr<const InstamadilloTransportPayload::TransportPayload> held = *ig;
  evt.IGTransport = held;
  using TP = InstamadilloTransportPayload::TransportPayload;
  switch (held->transportPayload_case()) {
    case TP::kAdd:
      evt.Message = std::shared_ptr<const events::MessageApplicationSub>(held, &held->add());
      break;
    case TP::kDelete:
      evt.Message = std::shared_ptr<const events::MessageApplicationSub>(held, &held->delete_());
      break;
    case TP::kSupplement:
      evt.Message = std::shared_ptr<const events::MessageApplicationSub>(held, &held->supplement());
      break;
    default:
      break;
  }
  return {};
}

}  // namespace

// The event is built in the result and returned by name: it is never moved
// on success.
Result<events::FBMessage> decodeFBArmadillo(const MessageTransport& transport) {
  Result<events::FBMessage> out(std::in_place);
  if (Error err = ar_decode_fb(transport, out.value())) out = {std::move(out.value()), err};
  return out;
}

Result<events::FBMessage> decodeIGArmadillo(const MessageTransport& transport) {
  Result<events::FBMessage> out(std::in_place);
  if (Error err = ar_decode_ig(transport, out.value())) out = {std::move(out.value()), err};
  return out;
}

Result<events::FBMessage> decodeArmadillo(ByteView data) {
  Result<events::FBMessage> out(std::in_place);
  auto transport = std::make_shared<MessageTransport>();
  try {
    proto::decode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), *transport);
  } catch (const proto::DecodeError& e) {
    out = Errorfv("failed to unmarshal transport: %w", Error::New(e.what()));
    return out;
  }
  events::FBMessage& evt = out.value();
  Error err;
  if (transport->has_payload()) {
    const int32_t version = transport->payload().applicationpayload().version();
    if (version == 2) err = ar_decode_fb(*transport, evt);
    else if (version == 3) err = ar_decode_ig(*transport, evt);
    else err = Errorfv("%w %d in MessageTransport", armadilloutil::ErrUnsupportedVersion(), version);
  }
  evt.Transport = std::move(transport);
  if (err) out = {std::move(evt), err};
  return out;
}

messageAttrs getAttrsFromFBConsumerMessage(const Consumer& msg) {
  messageAttrs a;
  a.Type = "text";
  const auto& payload = msg.payload();
  using P = WAConsumerApplication::ConsumerApplication_Payload;
  using C = WAConsumerApplication::ConsumerApplication_Content;
  if (payload.payload_case() == P::kContent) {
    const auto& c = payload.content();
    auto media = [&a](const char* type) {
      a.Type = "media";
      a.MediaType = type;
    };
    switch (c.content_case()) {
      case C::kImageMessage: media("image"); break;
      case C::kVideoMessage: media("video"); break;
      case C::kAudioMessage: media(c.audiomessage().ptt() ? "ptt" : "audio"); break;
      case C::kDocumentMessage: media("document"); break;
      case C::kStickerMessage: media("sticker"); break;
      case C::kLocationMessage:
      case C::kLiveLocationMessage: media("location"); break;
      case C::kContactMessage: media("vcard"); break;
      case C::kContactsArrayMessage: media("contact_array"); break;
      case C::kViewOnceMessage:
        if (c.viewoncemessage().has_imagemessage()) media("image");
        else if (c.viewoncemessage().has_videomessage()) media("video");
        break;
      case C::kReactionMessage:
        a.Type = "reaction";
        a.DecryptFail = "hide";
        break;
      case C::kEditMessage:
        a.Edit = "1";
        a.DecryptFail = "hide";
        break;
      case C::kPollCreationMessage:
        a.Type = "poll";
        a.PollType = "creation";
        break;
      case C::kPollUpdateMessage:
        a.Type = "poll";
        a.DecryptFail = "hide";
        a.PollType = "vote";
        break;
      default:
        break;
    }
  } else if (payload.payload_case() == P::kApplicationData && payload.applicationdata().has_revoke()) {
    const auto& revoke = payload.applicationdata().revoke();
    a.Edit = revoke.has_key() && revoke.key().fromme() ? "7" : "8";
    a.DecryptFail = "hide";
  }
  return a;
}

messageAttrs getAttrsFromFBMessage(const events::MessageApplicationSub* msg) {
  if (const auto* c = dynamic_cast<const Consumer*>(msg)) return getAttrsFromFBConsumerMessage(*c);
  if (dynamic_cast<const WAArmadilloApplication::Armadillo*>(msg)) return messageAttrs{"media", "document", "", "", ""};
  return messageAttrs{"text", "", "", "", ""};
}

std::pair<bool, bool> Client::handleDecryptedArmadillo(const rt::Ctx& ctx, const types::MessageInfo& info,
                                                       ByteView plaintext, int retryCount) {
  auto decoded = decodeArmadillo(plaintext);
  if (!decoded) {
    log().Warnf("Failed to decode armadillo message from %s: %v", info.SourceString(), decoded.error());
    return {false, true};
  }
  events::FBMessage evt = std::move(*decoded);
  evt.Info = info;
  evt.RetryCount = retryCount;
  const auto& ancillary = evt.Transport->protocol().ancillary();
  if (ancillary.has_skdm()) {
    if (info.IsGroup) {
      types::JID identity = info.Sender;
      if (info.Sender.Server == types::PhoneServer() && info.SenderAlt.Server == types::LinkedIdServer())
        identity = info.SenderAlt;
      handleSenderKeyDistributionMessage(ctx, info.Chat, identity, ancillary.skdm().axolotlsenderkeydistributionmessage());
    } else {
      log().Warnf("Got sender key distribution message in non-group chat from %s", info.Sender);
    }
  }
  if (evt.Message || evt.FBApplication) return {dispatchEvent(evt), false};
  return {false, false};
}

Result<binary::Node> Client::encryptMessageForDeviceV3(
    const rt::Ctx& ctx, const WAMsgTransport::MessageTransport_Payload& payload,
    const WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage* skdm,
    const WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage* dsm, const types::JID& to,
    const PreKeyBundle& bundle, const binary::Attrs& extraAttrs) {
  const std::string name = to.SignalAddressUser();
  const signal_protocol_address addr{name.c_str(), name.size(), static_cast<int32_t>(to.Device)};
  if (bundle) {
    log().Debugf("Processing prekey bundle for %s", to);
    Error err = ar_process_bundle(Store, ctx, addr, bundle.get());
    if (Is(err, ar_untrusted_identity()) && AutoTrustIdentity) {
      log().Warnf("Got %v error while trying to process prekey bundle for %s, clearing stored identity and retrying",
                  err, to);
      if (Error clr = clearUntrustedIdentity(ctx, to)) return Errorfv("failed to clear untrusted identity: %w", clr);
      err = ar_process_bundle(Store, ctx, addr, bundle.get());
    }
    if (err) return Errorfv("failed to process prekey bundle: %w", err);
  } else {
    auto has = Store->ContainsSession(*ctx, to.SignalAddress());
    if (!has) return has.error();
    if (!*has) return ErrNoSession();
  }

  MessageTransport transport;
  *transport.mutable_payload() = payload;
  auto* integral = transport.mutable_protocol()->mutable_integral();
  const binary::Bytes padding = padMessage({});
  integral->set_padding(std::string(padding.begin(), padding.end()));
  if (dsm) *integral->mutable_dsm() = *dsm;
  auto* ancillary = transport.mutable_protocol()->mutable_ancillary();
  if (skdm) *ancillary->mutable_skdm() = *skdm;
  std::string plaintext;
  try {
    proto::encode(transport, plaintext);
  } catch (const proto::ProtoError& e) {
    return Errorfv("failed to marshal message transport: %w", Error::New(e.what()));
  }

  store::SignalStore st(Store, *ctx);
  session_cipher* cipher = nullptr;
  int rc = session_cipher_create(&cipher, st.get(), &addr, keys::SignalContext());
  ciphertext_message* raw = nullptr;
  if (rc >= 0)
    rc = session_cipher_encrypt(cipher, reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(), &raw);
  if (cipher) session_cipher_free(cipher);
  if (rc < 0) return Errorfv("cipher encryption failed: %w", st.Err(rc));
  std::unique_ptr<ciphertext_message, ar_unref> ciphertext(raw);
  signal_buffer* ser = ciphertext_message_get_serialized(ciphertext.get());
  binary::Bytes content(signal_buffer_data(ser), signal_buffer_data(ser) + signal_buffer_len(ser));
  binary::Attrs attrs{{"v", int64_t{3}},
                      {"type", std::string(ciphertext_message_get_type(ciphertext.get()) == CIPHERTEXT_PREKEY_TYPE
                                               ? "pkmsg"
                                               : "msg")}};
  for (const auto& [k, v] : extraAttrs) attrs[k] = v;
  return binary::Node{"enc", std::move(attrs), std::move(content)};
}

}  // namespace tobrin
