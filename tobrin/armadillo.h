// Messages of the interop family (encryption version 3): the layered
// plaintext (transport, application payload, sub-protocol) decoded into an
// FBMessage event, and the attributes an outgoing message node of the family
// carries. Pure and safe from any thread; the Client operations that handle
// a decrypted plaintext and encrypt a transport for one device are in client.h.
#pragma once

#include <string>

#include "tobrin/message.h"
#include "tobrin/types/events/events.h"
#include "tobrin/util/errors/errors.h"

namespace WAConsumerApplication {
class ConsumerApplication;
}

namespace tobrin {

// What describes an outgoing message for the server; empty means absent.
struct messageAttrs {
  std::string Type;
  std::string MediaType;
  std::string Edit;
  std::string DecryptFail;
  std::string PollType;
};

// The event for a plaintext, without its info; Transport is set whenever the
// transport itself decoded, also beside an error.
Result<events::FBMessage> decodeArmadillo(ByteView data);
Result<events::FBMessage> decodeFBArmadillo(const WAMsgTransport::MessageTransport& transport);
Result<events::FBMessage> decodeIGArmadillo(const WAMsgTransport::MessageTransport& transport);

// A consumer application is described by its content; an armadillo message
// is a document; anything else (also none) is text.
messageAttrs getAttrsFromFBMessage(const events::MessageApplicationSub* msg);
messageAttrs getAttrsFromFBConsumerMessage(const WAConsumerApplication::ConsumerApplication& msg);

}  // namespace tobrin
