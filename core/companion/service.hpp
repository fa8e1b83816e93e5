// The companion service: the core's half of the private mailbox to the
// owner's phone. Pairing offers, pair status, the export of sealed down
// envelopes, and the receipt of up envelopes: each stored in
// `companion_inbox` before it acts, a repeat answered from the stored result.
//
// Failures are ServiceError (a value error); its texts are for the service's
// own tests and diagnostics, the routes answer with their own. The owner
// learns of problems through the pair's `last_error`. Every call uses the
// connection it is given (one thread); the routes serialise them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"
#include "util/errors.hpp"

namespace kavio::store { class Db; }

namespace kavio::companion {

class KeyStore;

inline constexpr const char* NEEDS_CONTAINER = "The signed app needs its private mailbox container";
inline constexpr const char* NOT_PAIRED = "Phone is not paired";
inline constexpr const char* NOT_VERIFIED = "Companion message could not be verified";
inline constexpr const char* PAIRING_EXPIRED = "Pairing expired. Scan a new code.";
inline constexpr const char* UNKNOWN_OPERATION = "Unknown companion operation";
inline constexpr const char* IDENTITY_CONFLICT = "Message identity conflict";
inline constexpr const char* SAVED_FOR_RETRY = "Kavio could not finish this request. It is saved for retry.";
inline constexpr const char* INVALID_CHAT = "Invalid chat request";
inline constexpr const char* NOT_CURRENT = "This action is no longer current";
inline constexpr const char* UNKNOWN_ACTION = "Unknown action";
inline constexpr const char* OPEN_KAVIO = "Open Kavio to use this action";
inline constexpr const char* ACTION_UNAVAILABLE = "Action is unavailable";
inline constexpr const char* ALREADY_RECEIVED =
    "This response was already received. If no result appeared, open Kavio on your Mac to check it.";
inline constexpr const char* FULL_ANSWER_NOTE = "\n\n(The full answer is in Kavio on your Mac.)";

// Owner-facing texts on the pair.
inline constexpr const char* KEY_UNAVAILABLE = "Key unavailable. Reconnect this phone.";
inline constexpr const char* MESSAGE_UNVERIFIED = "A message could not be verified. Reconnect this phone.";

inline constexpr int PAIRING_MINUTES = 10;
inline constexpr std::size_t MAX_CHAT_CHARS = 8000;
inline constexpr std::size_t MAX_DEVICE_NAME = 80;

class ServiceError : public util::ValueError {
 public:
  using util::ValueError::ValueError;
};

// A buffered batch that could not be landed now; the coordinator's drain
// retries it. The inbound route answers 503.
class IngressUnavailable : public ServiceError {
 public:
  IngressUnavailable() : ServiceError("Phone sensor batch is saved for retry") {}
};

// The message id and the text; an object whose `reply` is the answer.
using ChatCall = std::function<nlohmann::ordered_json(const std::string& message_id, const std::string& text)>;
// The feedback handler: applies a signal to a recommendation; false when
// nothing applied.
using ApplySignal = std::function<bool(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                       std::int64_t recommendation_id, const std::string& signal,
                                       const std::string& reason)>;

// The offer {version, pair_id, container, key, token, expires_at}; the key
// is in `keys` under key_service(pair id) and the row holds the token's
// SHA-256 only. Commits.
nlohmann::ordered_json create_pair(store::Db& con, const util::Clock& clock, KeyStore& keys,
                                   const std::string& container);

// The link a QR code carries: "<https page>#data=<offer>" when
// `companion.pair_page_url` names a page, else "kavio://pair?data=<offer>";
// the offer as JSON in base64url with padding. A fragment, so no server on
// the way to the page sees the key.
std::string pair_link(const nlohmann::ordered_json& offer, const nlohmann::ordered_json& cfg);

// {"pairs": [...], "queued": n, "paired": bool, "as_of": now}.
nlohmann::ordered_json status(store::Db& con, const util::Clock& clock);

// The down envelopes of every paired phone. A key that cannot be read marks
// its pair and skips it; a row that cannot be sealed gets a "failed"
// receipt and the pair's other rows still go.
nlohmann::ordered_json export_envelopes(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                        KeyStore& keys);

// One up envelope; the result object (with `id` and `state` "done"), or
// ServiceError. `apply_signal` empty: the feedback handler.
nlohmann::ordered_json receive(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                               KeyStore& keys, const nlohmann::ordered_json& envelope, const ChatCall& chat,
                               const ApplySignal& apply_signal = {});

// A chat answer cut so that it and FULL_ANSWER_NOTE fit the body bound.
std::string fit_reply(const std::string& answer);

}  // namespace kavio::companion
