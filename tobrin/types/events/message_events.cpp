// Unwrapping of a received message's content.
#include "tobrin/types/events/events.h"

#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace tobrin::events {

namespace {

using E2EMessage = WAWebProtobufsE2E::Message;

// The inner message of a present wrapper that holds one, else null.
const E2EMessage* unwrap_inner(bool has_wrapper, const WAWebProtobufsE2E::FutureProofMessage& wrapper) {
  return has_wrapper && wrapper.has_message() ? &wrapper.message() : nullptr;
}

}  // namespace

events::Message& Message::UnwrapRaw() {
  if (!RawMessage) {
    Message = nullptr;
    return *this;
  }
  const E2EMessage* cur = RawMessage.get();
  if (cur->has_devicesentmessage() && cur->devicesentmessage().has_message()) {
    const auto& sent = cur->devicesentmessage();
    Info.DeviceSentMeta_ = types::DeviceSentMeta{sent.destinationjid(), sent.phash()};
    cur = &sent.message();
  }
  if (auto* inner = unwrap_inner(cur->has_botinvokemessage(), cur->botinvokemessage())) {
    cur = inner;
    IsBotInvoke = true;
  }
  if (auto* inner = unwrap_inner(cur->has_ephemeralmessage(), cur->ephemeralmessage())) {
    cur = inner;
    IsEphemeral = true;
  }
  if (auto* inner = unwrap_inner(cur->has_viewoncemessage(), cur->viewoncemessage())) {
    cur = inner;
    IsViewOnce = true;
  }
  if (auto* inner = unwrap_inner(cur->has_viewoncemessagev2(), cur->viewoncemessagev2())) {
    cur = inner;
    IsViewOnce = IsViewOnceV2 = true;
  }
  if (auto* inner = unwrap_inner(cur->has_viewoncemessagev2extension(), cur->viewoncemessagev2extension())) {
    cur = inner;
    IsViewOnce = IsViewOnceV2 = IsViewOnceV2Extension = true;
  }
  if (auto* inner = unwrap_inner(cur->has_lottiestickermessage(), cur->lottiestickermessage())) {
    cur = inner;
    IsLottieSticker = true;
  }
  if (auto* inner = unwrap_inner(cur->has_documentwithcaptionmessage(), cur->documentwithcaptionmessage())) {
    cur = inner;
    IsDocumentWithCaption = true;
  }
  if (auto* inner = unwrap_inner(cur->has_editedmessage(), cur->editedmessage())) {
    cur = inner;
    IsEdit = true;
  }
  if (!cur->has_messagecontextinfo() && RawMessage->has_messagecontextinfo()) {
    // The inner message sits inside RawMessage, which stays as received: the
    // event gets its own copy carrying the outer context info.
    auto own = std::make_shared<E2EMessage>(*cur);
    *own->mutable_messagecontextinfo() = RawMessage->messagecontextinfo();
    Message = std::move(own);
  } else {
    Message = std::shared_ptr<const E2EMessage>(RawMessage, cur);
  }
  return *this;
}

}  // namespace tobrin::events
