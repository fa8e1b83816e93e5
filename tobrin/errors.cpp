/*
 * Builds the error values the client hands out and the matching functions behind them. A Make
 * function formats the message, then stores the record as the error's payload together with its
 * causes and, for some types, a function that compares it with a target. The shared coded values
 * are made through the same Make functions, so an error parsed from a response and a shared value
 * are compared by one rule. parseIQError feeds response nodes into that path, and wrappedIQError
 * puts a friendlier message over the result while keeping it as a cause.
 */
#include "tobrin/errors.h"

namespace tobrin {
namespace {

// The static inside the function is built on the first call, which C++ makes thread-safe, so these
// values do not depend on the initialisation order of other files. Returning a reference hands
// callers one shared object.
#define TOBRIN_PLAIN_ERROR(name, text)          \
  const Error& name() {                         \
    static const Error err = Error::New(text);  \
    return err;                                 \
  }

// Looks at the payload of this one error and not at its causes. The pointer form of any_cast gives
// null for a payload of another type, so a plain error or a different record simply doesn't match.
template <class T>
const T* own_payload(const Error& err) {
  const std::any* p = err.payload();
  return p ? std::any_cast<T>(p) : nullptr;
}

}  // namespace

TOBRIN_PLAIN_ERROR(ErrClientIsNil, "client is nil")
TOBRIN_PLAIN_ERROR(ErrNoSession, "can't encrypt message for device: no signal session established")
TOBRIN_PLAIN_ERROR(ErrPlaintextEmpty, "plaintext is empty")
TOBRIN_PLAIN_ERROR(ErrPlaintextBadPadding, "plaintext doesn't have expected padding")
TOBRIN_PLAIN_ERROR(ErrIQTimedOut, "info query timed out")
TOBRIN_PLAIN_ERROR(ErrNotConnected, "websocket not connected")
TOBRIN_PLAIN_ERROR(ErrNotLoggedIn, "the store doesn't contain a device JID")
TOBRIN_PLAIN_ERROR(ErrMessageTimedOut, "timed out waiting for message send response")
TOBRIN_PLAIN_ERROR(ErrAlreadyConnected, "websocket is already connected")
TOBRIN_PLAIN_ERROR(ErrQRAlreadyConnected, "GetQRChannel must be called before connecting")
TOBRIN_PLAIN_ERROR(ErrQRStoreContainsID, "GetQRChannel can only be called when there's no user ID in the client's Store")
TOBRIN_PLAIN_ERROR(ErrPairInvalidDeviceIdentityHMAC, "invalid device identity HMAC in pair success message")
TOBRIN_PLAIN_ERROR(ErrPairInvalidDeviceSignature, "invalid device signature in pair success message")
TOBRIN_PLAIN_ERROR(ErrPairRejectedLocally, "local PrePairCallback rejected pairing")
TOBRIN_PLAIN_ERROR(ErrNotInGroup, "you're not participating in that group")
TOBRIN_PLAIN_ERROR(ErrGroupNotFound, "that group does not exist")
TOBRIN_PLAIN_ERROR(ErrBroadcastListUnsupported, "sending to non-status broadcast lists is not yet supported")
TOBRIN_PLAIN_ERROR(ErrUnknownServer, "can't send message to unknown server")
TOBRIN_PLAIN_ERROR(ErrRecipientADJID, "message recipient must be a user JID with no device part")
TOBRIN_PLAIN_ERROR(ErrServerReturnedError, "server returned error")
TOBRIN_PLAIN_ERROR(ErrInvalidInlineBotID, "invalid inline bot ID")
TOBRIN_PLAIN_ERROR(ErrNoURLPresent, "no url present")
TOBRIN_PLAIN_ERROR(ErrTooShortFile, "file too short")
TOBRIN_PLAIN_ERROR(ErrInvalidMediaHMAC, "invalid media hmac")
TOBRIN_PLAIN_ERROR(ErrInvalidMediaEncSHA256, "hash of media ciphertext doesn't match")
TOBRIN_PLAIN_ERROR(ErrInvalidMediaSHA256, "hash of media plaintext doesn't match")
TOBRIN_PLAIN_ERROR(ErrInvalidUnencryptedMediaSHA256, "hash of unencrypted media doesn't match")
TOBRIN_PLAIN_ERROR(ErrUnknownMediaType, "unknown media type")
TOBRIN_PLAIN_ERROR(ErrEventAlreadyProcessed, "event was already processed")
TOBRIN_PLAIN_ERROR(ErrNoMediaHosts, "no media hosts available")

#undef TOBRIN_PLAIN_ERROR

const Error& ErrIQForbidden() {
  // Going through MakeIQError gives the shared value a payload and a matching function; an error
  // made from text alone would have no code to compare.
  static const Error err = MakeIQError(IQError{403, "forbidden", std::nullopt, std::nullopt});
  return err;
}
const Error& ErrIQNotFound() {
  static const Error err = MakeIQError(IQError{404, "item-not-found", std::nullopt, std::nullopt});
  return err;
}
const Error& ErrIQDisconnected() {
  static const Error err = MakeDisconnectedError(DisconnectedError{"info query", std::nullopt});
  return err;
}
const Error& ErrMediaDownloadFailedWith403() {
  static const Error err = MakeDownloadHTTPError({403, {}});
  return err;
}
const Error& ErrMediaDownloadFailedWith404() {
  static const Error err = MakeDownloadHTTPError({404, {}});
  return err;
}
const Error& ErrMediaDownloadFailedWith410() {
  static const Error err = MakeDownloadHTTPError({410, {}});
  return err;
}

std::string IQError::Message() const {
  // The most specific source wins: a non-zero code, then the error node, then the raw response. A
  // record with none of these still gets a fixed text.
  if (Code != 0) return Format("info query returned status %d: %s", Code, Text);
  if (ErrorNode) return Format("info query returned unknown error: %s", ErrorNode->String());
  if (!RawNode) return "unknown info query error";
  return Format("info query returned unexpected response: %s", RawNode->String());
}

bool IQError::Is(const IQError& other) const {
  // When both sides have codes the answer is final and the nodes aren't looked at: 403
  // "not-allowed" doesn't match 403 "forbidden". If either code is 0, only the error nodes can
  // match, so two records with no code and no node don't match by this rule.
  if (Code != 0 && other.Code != 0) return Code == other.Code && Text == other.Text;
  if (ErrorNode && other.ErrorNode) return ErrorNode->String() == other.ErrorNode->String();
  return false;
}

Error MakeIQError(IQError e) {
  std::string message = e.Message();
  // The matching function needs its own copy, because e is moved in the same call and the order in
  // which arguments are evaluated isn't fixed.
  IQError self = e;
  return Error::WithPayload(std::move(message), std::move(e), {}, [self](const Error& target) {
    const IQError* other = own_payload<IQError>(target);
    return other && self.Is(*other);
  });
}

Error MakeDisconnectedError(DisconnectedError e) {
  std::string message = Format("websocket disconnected before %s returned response", e.Action);
  // Only the action is kept for matching, so the node in the record has no influence on the
  // result.
  std::string action = e.Action;
  return Error::WithPayload(std::move(message), std::move(e), {}, [action](const Error& target) {
    const DisconnectedError* other = own_payload<DisconnectedError>(target);
    return other && other->Action == action;
  });
}

Error MakeElementMissingError(ElementMissingError e) {
  std::string message = Format("missing <%s> element in %s", e.Tag, e.In);
  return Error::WithPayload(std::move(message), std::move(e));
}

Error MakePairProtoError(PairProtoError e) {
  std::string message = Format("%s: %v", e.Message, e.ProtoErr);
  // Copied before e is moved away. An unset ProtoErr gives an empty cause list instead of a list
  // holding an empty error.
  Error cause = e.ProtoErr;
  return Error::WithPayload(std::move(message), std::move(e), cause ? std::vector<Error>{cause} : std::vector<Error>{});
}

Error MakePairDatabaseError(PairDatabaseError e) {
  std::string message = Format("%s: %v", e.Message, e.DBErr);
  // Handled as in MakePairProtoError: the database error is both printed in the message and kept
  // as a cause, so Is still finds it.
  Error cause = e.DBErr;
  return Error::WithPayload(std::move(message), std::move(e), cause ? std::vector<Error>{cause} : std::vector<Error>{});
}

Error MakeDownloadHTTPError(DownloadHTTPError e) {
  std::string message = Format("download failed with status code %d", e.StatusCode);
  int status = e.StatusCode;
  return Error::WithPayload(std::move(message), e, {}, [status](const Error& target) {
    // As, unlike own_payload, also finds a record deeper in the target's chain, so a wrapped 404
    // works as the target too.
    const DownloadHTTPError* other = As<DownloadHTTPError>(target);
    return other && other->StatusCode == status;
  });
}

namespace {
// The type is local to this file, so other files can't ask for it with As; they reach the inner
// error through the cause list.
struct WrappedIQError {
  Error HumanError;
  Error IQError_;
};
}  // namespace

Error wrappedIQError(Error human, Error iqError) {
  std::string message = human.message();
  Error match_human = human;
  // The two arguments do different jobs. The cause list lets Is and As reach iqError, while the
  // function covers the human side: for the target ErrGroupNotFound() it asks whether that target
  // matches the human value.
  return Error::WithPayload(std::move(message), WrappedIQError{human, iqError}, {iqError},
                            [match_human](const Error& target) { return Is(target, match_human); });
}

Error parseIQError(const binary::Node& node) {
  IQError e;
  // Kept even when an error child is found, so the whole response stays available to whoever reads
  // the record.
  e.RawNode = node;
  auto [child, found] = node.GetOptionalChildByTag({"error"});
  if (found) {
    auto ag = child.AttrGetter();
    // A code that is missing or not a number becomes 0 and isn't reported as a parse failure; the
    // message and the matching then fall back to the error node.
    e.Code = static_cast<int>(ag.OptionalInt("code"));
    e.Text = ag.OptionalString("text");
    // Moved last, after the attributes have been read from child.
    e.ErrorNode = std::move(child);
  }
  return MakeIQError(std::move(e));
}

}  // namespace tobrin
