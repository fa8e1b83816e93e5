// The client's error values and error types. Callers recognise them by
// identity (`Is(err, ErrIQTimedOut())`) or by the matching rules below, never
// by text; each value is created once, on first use, and shared.
//
// The typed errors are `Error` values carrying a record (read it back with
// `As<IQError>(err)`): an `IQError` matches another with the same code and
// text, or, without codes, the same error node; a `DisconnectedError`
// matches any other of the same action; a `DownloadHTTPError` matches an
// error whose chain holds one of the same status; a wrapped IQ error prints
// and matches as its human value and unwraps to its `IQError`.
#pragma once

#include <optional>
#include <string>

#include "tobrin/binary/node.h"
#include "tobrin/util/errors/errors.h"

namespace tobrin {

const Error& ErrClientIsNil();
const Error& ErrNoSession();
// The padding check of a decrypted plaintext.
const Error& ErrPlaintextEmpty();
const Error& ErrPlaintextBadPadding();
const Error& ErrIQTimedOut();
const Error& ErrNotConnected();
const Error& ErrNotLoggedIn();
const Error& ErrMessageTimedOut();
const Error& ErrAlreadyConnected();
const Error& ErrQRAlreadyConnected();
const Error& ErrQRStoreContainsID();
const Error& ErrPairInvalidDeviceIdentityHMAC();
const Error& ErrPairInvalidDeviceSignature();
const Error& ErrPairRejectedLocally();
const Error& ErrNotInGroup();
const Error& ErrGroupNotFound();
const Error& ErrBroadcastListUnsupported();
const Error& ErrUnknownServer();
const Error& ErrRecipientADJID();
const Error& ErrServerReturnedError();
const Error& ErrInvalidInlineBotID();
const Error& ErrNoURLPresent();
const Error& ErrTooShortFile();
const Error& ErrInvalidMediaHMAC();
const Error& ErrInvalidMediaEncSHA256();
const Error& ErrInvalidMediaSHA256();
const Error& ErrInvalidUnencryptedMediaSHA256();
const Error& ErrUnknownMediaType();
const Error& ErrEventAlreadyProcessed();
// A media connection that lists no host.
const Error& ErrNoMediaHosts();

const Error& ErrIQForbidden();   // IQError 403 "forbidden"
const Error& ErrIQNotFound();    // IQError 404 "item-not-found"
const Error& ErrIQDisconnected();  // DisconnectedError "info query"
const Error& ErrMediaDownloadFailedWith403();
const Error& ErrMediaDownloadFailedWith404();
const Error& ErrMediaDownloadFailedWith410();

struct IQError {
  int Code = 0;
  std::string Text;
  std::optional<binary::Node> ErrorNode;
  std::optional<binary::Node> RawNode;
  std::string Message() const;
  // The matching rule against another IQError.
  bool Is(const IQError& other) const;
};

struct DisconnectedError {
  std::string Action;
  std::optional<binary::Node> Node;
};

struct ElementMissingError {
  std::string Tag;
  std::string In;
};

struct PairProtoError {
  std::string Message;
  Error ProtoErr;
};

struct PairDatabaseError {
  std::string Message;
  Error DBErr;
};

// The response's status code, and its Retry-After header for the retry wait;
// errors compare by status only.
struct DownloadHTTPError {
  int StatusCode = 0;
  std::string RetryAfter{};
  friend bool operator==(const DownloadHTTPError& a, const DownloadHTTPError& b) {
    return a.StatusCode == b.StatusCode;
  }
};

Error MakeIQError(IQError e);
Error MakeDisconnectedError(DisconnectedError e);
Error MakeElementMissingError(ElementMissingError e);
Error MakePairProtoError(PairProtoError e);
Error MakePairDatabaseError(PairDatabaseError e);
Error MakeDownloadHTTPError(DownloadHTTPError e);
// Prints as `human`, matches what `human` matches, unwraps to `iqError`.
Error wrappedIQError(Error human, Error iqError);

// The IQError of an info-query response of type "error".
Error parseIQError(const binary::Node& node);

}  // namespace tobrin
