// Newsletter unsubscribe proposals: a bulk sender that keeps arriving is
// offered as one action in the outbox, routed by what its headers support
// (an RFC 8058 one-click endpoint becomes email.unsubscribe, a mailto:
// endpoint alone a drafted email.send). Waiting offers share one pile
// summary. A sender the owner listed in `actions.unsubscribe.auto_senders`
// gets a countdown instead, approved by `grace` once its window elapses and
// every condition still holds; the window is a veto, not an undo.
//
// Nothing here performs an unsubscribe: the outbox's executor does, after
// approval. Every function works on the caller's connection with no
// transaction open.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "actions/agency.hpp"
#include "actions/settings.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::actions::unsubscribe {

inline constexpr const char* DOMAIN = "admin";
inline constexpr const char* TYPE = "unsubscribe_confirm";

inline constexpr const char* CODE_VOLUME = "bulk_sender_volume";
inline constexpr const char* CODE_SENDER_PREFIX = "unsubscribe_sender:";
inline constexpr const char* CODE_METHOD_PREFIX = "unsubscribe_method:";
inline constexpr const char* CODE_CONSENT = "owner_standing_consent";
inline constexpr const char* CODE_SEND_NEEDS_TAP = "standing_consent_needs_tap_for_send";
inline constexpr const char* CODE_ELAPSED = "grace_window_elapsed";
inline constexpr const char* CODE_AGENCY_OFF = "grace_cancelled_agency_off";
inline constexpr const char* CODE_SCOPE_FORBIDDEN = "grace_cancelled_scope_forbidden";
inline constexpr const char* CODE_CONSENT_WITHDRAWN = "grace_cancelled_consent_withdrawn";
inline constexpr const char* CODE_NEVER_DELIVERED = "grace_cancelled_never_delivered";

inline constexpr const char* CLOSING =
    "Unsubscribing can't be undone \u2014 I can't put you back on the list if you change your mind.";


// Whether the whole text is an address of the accepted shape: a local part
// and a host of characters that are not blanks, quotes, angle brackets,
// comma, semicolon or backslash, one "@", and a dot after it.
bool accepted_address(const std::string& text);

struct Candidate {
  std::string sender;     // lower-cased
  long long count = 0;    // bulk mail with a usable endpoint in the lookback
  std::string last_ts;    // the newest of them
  std::string method;     // "one_click" or "mailto"
  std::string endpoint;   // of the newest message
  std::int64_t message_id = 0;
};

// Loudest first, then by address.
std::vector<Candidate> candidates(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

// The texts the owner sees.
std::string evidence_text(const Candidate& c, long long days);
std::string ask_text(const Candidate& c, long long days, bool standing_consent);
std::string countdown_text(const Candidate& c, long long days, util::Instant window_end, const std::string& zone);
std::string pile_text(std::size_t members);
std::string ask_title(const std::string& sender);
std::string countdown_title(const std::string& sender);
inline constexpr const char* PILE_TITLE = "Kavio: newsletters you could drop";
// "14:05 on Tue 3 Mar" in the zone.
std::string window_words(util::Instant at, const std::string& zone);

// Proposes the first `max_per_run` candidates and delivers the pile summary;
// returns how many were proposed.
long long propose_unsubscribes(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                               const agency::Push& push, bool speak = true);

// Approves (by `grace`) every email.unsubscribe countdown whose window has
// passed and whose conditions all still hold; a failed condition disarms the
// window and leaves an ordinary proposal. Returns how many were approved.
long long run_grace(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

}  // namespace kavio::actions::unsubscribe
