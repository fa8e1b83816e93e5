// Versioned sub-protocol payloads: the check that a `WACommon.SubProtocol`
// wrapper carries the version its reader expects, then the decode of its
// bytes; the two application forms of a message transport's payload; and
// the three sub-protocol slots that are kept undecoded, each as a record
// type of its own so that a reader can tell which slot it came from.
//
// Everything here keeps no state and is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "tobrin/util/errors/errors.h"

namespace google::protobuf {
class Message;
}
namespace WACommon {
class SubProtocol;
}
namespace WAMsgTransport {
class MessageTransport_Payload;
}
namespace WAMsgApplication {
class MessageApplication;
}
namespace InstamadilloTransportPayload {
class TransportPayload;
}

namespace tobrin::armadilloutil {

// "unsupported subprotocol version"; every version mismatch wraps it.
const Error& ErrUnsupportedVersion();

// Decodes the wrapper's payload into `target` (cleared first) when the
// wrapper's version (0 when the wrapper or its version is absent) equals
// `expected`; otherwise leaves `target` empty and fails with
// "unsupported subprotocol version <v> in <full type name> (expected <e>)".
// A decoding failure is the decoder's own error, not wrapped.
Error Unmarshal(google::protobuf::Message& target, const WACommon::SubProtocol* wrapper, int32_t expected);

// The application payload of a transport as the FB form (version 2) and the
// IG form (version 3); the record is returned also beside an error.
Result<std::shared_ptr<WAMsgApplication::MessageApplication>> DecodeFB(
    const WAMsgTransport::MessageTransport_Payload* payload);
Result<std::shared_ptr<InstamadilloTransportPayload::TransportPayload>> DecodeIG(
    const WAMsgTransport::MessageTransport_Payload* payload);

// The undecoded slots. Each record has the wrapper's layout (payload = 1,
// version = 2) under its own type name: Unsupported_PaymentApplication,
// Unsupported_BusinessApplication, Unsupported_Voip.
enum class UnsupportedKind { PaymentApplication, BusinessApplication, Voip };
std::shared_ptr<google::protobuf::Message> NewUnsupported(UnsupportedKind kind, const WACommon::SubProtocol& slot);
// The kind of an undecoded-slot record; none for any other message.
std::optional<UnsupportedKind> UnsupportedKindOf(const google::protobuf::Message& msg);
// The wrapper an undecoded-slot record holds; none for any other message.
std::optional<WACommon::SubProtocol> UnsupportedSubProtocol(const google::protobuf::Message& msg);

}  // namespace tobrin::armadilloutil
