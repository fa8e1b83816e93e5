// Pairing by QR code: the pieces of the QR text, the ADV signatures the
// pairing checks and makes, the passkey notice's reader, and the items of
// the QR channel (`Client::GetQRChannel`).
//
// The functions keep no state and are safe from any thread. A QR channel
// item may carry a code, which holds the device's ADV secret: its text form
// (fmt_arg) never shows the code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "tobrin/binary/node.h"
#include "tobrin/types/events/events.h"
#include "tobrin/types/pair.h"
#include "tobrin/util/errors/errors.h"
#include "tobrin/util/keys/keys.h"
#include "tobrin/util/rt/clock.hpp"

namespace WAAdv {
class ADVSignedDeviceIdentity;
}

namespace tobrin {

// The kind of companion, one character of the QR text.
using PairClientType = std::string;

inline constexpr std::array<uint8_t, 2> AdvAccountSignaturePrefix{0x06, 0x00};
inline constexpr std::array<uint8_t, 2> AdvDeviceSignaturePrefix{0x06, 0x01};
inline constexpr std::array<uint8_t, 2> AdvHostedAccountSignaturePrefix{0x06, 0x05};

// "https://<ShortLinkHost>/settings/linked_devices#": the QR text's five fields form the fragment.
std::string LinkedDevicesPrefix();

// The account's signature over the identity details and this device's
// identity public key; false unless the key is 32 and the signature 64 bytes.
bool verifyAccountSignature(const WAAdv::ADVSignedDeviceIdentity& deviceIdentity, const keys::KeyPair& ikp,
                            bool isHostedAccount);
// This device's countersignature; the identity must still carry its account signature key.
keys::Signature generateDeviceSignature(const WAAdv::ADVSignedDeviceIdentity& deviceIdentity,
                                        const keys::KeyPair& ikp);

// 32 fresh bytes of the secure random source; a failing source ends the process.
binary::Bytes newADVSecret();

// The WebAuthn request options carried by a passkey notice (or by the
// answer to the options query).
Result<types::WebAuthnPublicKey> parsePasskeyNotification(const binary::Node& node);

// ---- the QR channel's items ----------------------------------------------------------

inline constexpr std::string_view QRChannelEventCode = "code";
inline constexpr std::string_view QRChannelEventError = "error";
inline constexpr std::string_view QRChannelEventPasskeyRequest = "passkey-request";
inline constexpr std::string_view QRChannelEventPasskeyConfirmation = "passkey-confirmation";

struct QRChannelItem {
  std::string Event;
  tobrin::Error Error;
  std::string Code;
  rt::Duration Timeout{0};
  std::optional<events::PairPasskeyRequest> PasskeyRequest;
  std::optional<events::PairPasskeyConfirmation> PasskeyConfirmation;
};

// The five items with a kind alone.
const QRChannelItem& QRChannelSuccess();                    // "success"
const QRChannelItem& QRChannelTimeout();                    // "timeout"
const QRChannelItem& QRChannelErrUnexpectedEvent();         // "err-unexpected-state"
const QRChannelItem& QRChannelClientOutdated();             // "err-client-outdated"
const QRChannelItem& QRChannelScannedWithoutMultidevice();  // "err-scanned-without-multidevice"

// %v and %+v forms; a code shows only its length.
FmtArg fmt_arg(const QRChannelItem& item);

}  // namespace tobrin
