// Unwrapping of a received message's content.
#include "tobrin/types/events/events.h"

#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace tobrin::events {

namespace {

using E2EMessage = WAWebProtobufsE2E::Message;

// The wrapper's inner message, else null. Callers test the wrapper's presence
// first: reading an absent sub-message field touches another cache line of a
// large record for nothing.
const E2EMessage* unwrap_inner(const WAWebProtobufsE2E::FutureProofMessage& wrapper) {
  return wrapper.has_message() ? &wrapper.message() : nullptr;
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
  if (const E2EMessage* inner = cur->has_botinvokemessage() ? unwrap_inner(cur->botinvokemessage()) : nullptr) {
    cur = inner;
    IsBotInvoke = true;
  }
  if (const E2EMessage* inner = cur->has_ephemeralmessage() ? unwrap_inner(cur->ephemeralmessage()) : nullptr) {
    cur = inner;
    IsEphemeral = true;
  }
  if (const E2EMessage* inner = cur->has_viewoncemessage() ? unwrap_inner(cur->viewoncemessage()) : nullptr) {
    cur = inner;
    IsViewOnce = true;
  }
  if (const E2EMessage* inner = cur->has_viewoncemessagev2() ? unwrap_inner(cur->viewoncemessagev2()) : nullptr) {
    cur = inner;
    IsViewOnce = IsViewOnceV2 = true;
  }
  if (const E2EMessage* inner =
          cur->has_viewoncemessagev2extension() ? unwrap_inner(cur->viewoncemessagev2extension()) : nullptr) {
    cur = inner;
    IsViewOnce = IsViewOnceV2 = IsViewOnceV2Extension = true;
  }
  if (const E2EMessage* inner = cur->has_lottiestickermessage() ? unwrap_inner(cur->lottiestickermessage()) : nullptr) {
    cur = inner;
    IsLottieSticker = true;
  }
  if (const E2EMessage* inner =
          cur->has_documentwithcaptionmessage() ? unwrap_inner(cur->documentwithcaptionmessage()) : nullptr) {
    cur = inner;
    IsDocumentWithCaption = true;
  }
  if (const E2EMessage* inner = cur->has_editedmessage() ? unwrap_inner(cur->editedmessage()) : nullptr) {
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
