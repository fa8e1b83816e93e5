// The outgoing message stanza's plain parts: the content classifiers that
// give the stanza's routing attributes, the padding of pairwise plaintexts,
// the serialization with the own-devices copy, the records the send path
// fills, and the keys derived from a message's secret (reporting tokens,
// bot messages). The Client operations that encrypt and assemble stanzas
// are in client.h.
//
// Everything here is pure and safe from any thread; the reporting-field table
// is parsed once, on first use, and read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tobrin/binary/node.h"
#include "tobrin/types/jid.h"
#include "tobrin/types/message.h"
#include "tobrin/types/time.h"
#include "tobrin/util/errors/errors.h"
#include "tobrin/util/rt/clock.hpp"

namespace WAWebProtobufsE2E {
class Message;
}

namespace tobrin {

using ByteView = std::span<const std::uint8_t>;

// What the send path adds to a message stanza.
struct nodeExtraParams {
  std::optional<binary::Node> botNode;
  std::optional<binary::Node> metaNode;
  std::optional<binary::NodeList> additionalNodes;
  std::string addressingMode;  // empty: none
  types::JID peerRecipientPN;  // empty: none
};

// Durations of the stages of one send, in nanoseconds.
struct MessageDebugTimings {
  int64_t LIDFetch = 0;
  int64_t Queue = 0;
  int64_t Marshal = 0;
  int64_t GetParticipants = 0;
  int64_t GetDevices = 0;
  int64_t GroupEncrypt = 0;
  int64_t PeerEncrypt = 0;
  int64_t Send = 0;
  int64_t Resp = 0;
  int64_t Retry = 0;
};

// The optional last argument of SendMessage; the pointed-to Meta and nodes
// outlive the call.
struct SendRequestExtra {
  std::string ID;               // empty: generated
  types::JID InlineBotJID;      // empty: none
  bool Peer = false;            // to the own devices (SendPeerMessage only)
  rt::Duration Timeout{0};      // the acknowledgement wait: 0 is 75 s, negative no limit
  std::string MediaHandle;      // channel messages: `media_id`
  const types::MsgMetaInfo* Meta = nullptr;
  const binary::NodeList* AdditionalNodes = nullptr;
};

// What SendMessage knew when it ended (also beside an error).
struct SendResponse {
  types::Time Timestamp;  // the acknowledgement's `t`; unset when absent
  std::string ID;
  int64_t ServerID = 0;
  MessageDebugTimings DebugTimings;
  types::JID Sender;
  types::JID Chat;
};

// ---- classifiers (wrappers unwrapped first) ---------------------------------

std::string getTypeFromMessage(const WAWebProtobufsE2E::Message& msg);
std::string getMediaTypeFromMessage(const WAWebProtobufsE2E::Message& msg);
std::string getButtonTypeFromMessage(const WAWebProtobufsE2E::Message& msg);
binary::Attrs getButtonAttributes(const WAWebProtobufsE2E::Message& msg);
std::string getEditAttribute(const WAWebProtobufsE2E::Message& msg);

// ---- padding ------------------------------------------------------------------

// The plaintext followed by n bytes of value n, 1 ≤ n ≤ 15, n drawn from the
// system's random source (a failing source aborts).
binary::Bytes padMessage(binary::Bytes plaintext);
// Valid when the last byte n is matched by the last n bytes (0: nothing to remove).
bool isValidPadding(ByteView plaintext);
// Version 3 carries no padding and is returned as given; failures are
// ErrPlaintextEmpty and ErrPlaintextBadPadding (errors.h).
Result<binary::Bytes> unpadMessage(binary::Bytes plaintext, int version);

// ---- serialization --------------------------------------------------------------

struct marshaledMessage {
  binary::Bytes plaintext;
  std::optional<binary::Bytes> dsmPlaintext;  // the own devices' copy, for sends to a user
};
// A null content to a channel is a deletion: empty plaintext, no copy.
Result<marshaledMessage> marshalMessage(const types::JID& to, const WAWebProtobufsE2E::Message* msg);

// ---- message secrets and reporting tokens ----------------------------------------

struct reportingField {
  uint64_t FieldNumber = 0;
  bool IsMessage = false;
  std::vector<reportingField> Subfields;
};

// The reporting-field table, parsed once from its compact JSON text.
const std::vector<reportingField>& getReportingFields();
// The kept fields of a serialized message, by ascending field number. Input
// that runs past its end ends the walk at that field, keeping what came before.
binary::Bytes extractReportingTokenContent(ByteView data, const std::vector<reportingField>& config);
binary::Bytes getReportingToken(ByteView messageProtobuf);
// The `reporting` node with the 16-byte token of the message's secret.
binary::Node getMessageReportingToken(ByteView msgProtobuf, const WAWebProtobufsE2E::Message& msg,
                                      const types::JID& senderJID, const types::JID& remoteJID,
                                      const std::string& messageID);

struct msgSecretKey {
  binary::Bytes key;             // 32 bytes
  binary::Bytes additionalData;  // empty when none
};
msgSecretKey generateMsgSecretKey(const std::string& modificationType, const types::JID& modificationSender,
                                  const std::string& origMsgID, const types::JID& origMsgSender,
                                  ByteView origMsgSecret);
binary::Bytes applyBotMessageHKDF(ByteView messageSecret);
// The inline-bot send: the chat's copy (`rewrapped`: the caller's extended
// text and bot metadata inside a bot invocation, beside the caller's context)
// and the bot's copy (the same invocation, the bot metadata and the secret
// derived from the caller's message secret).
void inlineBotRewrap(const WAWebProtobufsE2E::Message& message, WAWebProtobufsE2E::Message& rewrapped,
                     WAWebProtobufsE2E::Message& botCopy);

}  // namespace tobrin
