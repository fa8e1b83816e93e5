// chat_reasoning: the chat reasoning packet: the structured evidence a model
// may cite, the deterministic issues it must not talk past, a short list of
// reply-only candidate moves and the last persisted state of every capability.
// The model names one move; the response policy checks that choice against the
// packet. Building a packet reads promoted structured records only: no message
// bodies, probes, model calls, writes or actions. Every stored text is cut and
// aliased here, so a packet is safe to hand to the gateway.
//
// Packets are immutable values; a caller extends one by building a new one.
// build_packet uses the caller's connection on the caller's thread.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat/verify/claim_logic.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::chat {

inline constexpr std::size_t MAX_EVIDENCE = 32;
inline constexpr std::size_t MAX_ISSUES = 3;
inline constexpr std::size_t MAX_MOVES = 3;
inline constexpr std::size_t SAFE_TEXT_LIMIT = 420;
inline constexpr std::size_t MAX_REFERENCE_LENGTH = 180;
inline constexpr int CALENDAR_WINDOW_DAYS = 7;
inline constexpr int CAPABILITY_SNAPSHOT_STALE_MINUTES = 30;

inline constexpr const char* FRESH = "fresh";
inline constexpr const char* STALE = "stale";
inline constexpr const char* FRESHNESS_UNKNOWN = "unknown";

// The seven move classes, in their listed order.
const std::vector<std::string>& MOVE_CLASSES();

struct EvidenceItem {
  std::string ref;
  std::string claim;
  double confidence = 0;
  std::string freshness = FRESHNESS_UNKNOWN;
  bool user_confirmed = false;
  std::optional<std::string> capability_state;
  bool tainted = false;   // rests on outside text (a message, a file, a tool result)
  nlohmann::ordered_json as_dict() const;
};

struct IssueCandidate {
  std::string id, code;
  std::vector<std::string> claim_refs;
  bool blocking = true;
  std::string correction;
  nlohmann::ordered_json as_dict() const;
  bool operator==(const IssueCandidate&) const = default;
};

// A bounded conversational move, never an executable action.
struct ResponseMove {
  std::string id, move_class, description;
  std::vector<std::string> support_refs, issue_refs, required_capabilities;
  bool reversible = true;
  bool requires_confirmation = false;
  std::string effect = "reply_only";
  nlohmann::ordered_json as_dict() const;
};

struct ChatReasoningPacket {
  std::vector<EvidenceItem> evidence;
  std::vector<IssueCandidate> issues;
  std::vector<ResponseMove> moves;
  std::vector<std::pair<std::string, std::string>> capability_states;   // registry order

  std::map<std::string, std::string> capability_state_map() const;
  // The form sent to the model and stored with a finished turn.
  nlohmann::ordered_json as_dict() const;
};

// `<kind>:<id>`: a kind of 1-48 lower-case letters, digits, "_", "." or "-"
// starting with a letter; an id of 1-160 letters, digits, "_", ".", ":",
// "/" or "-"; 180 characters at most.
bool valid_reference(const std::string& ref);

// White space collapsed, the fallback when empty, cut to 420 characters,
// vault values aliased (no recogniser).
std::string safe_text(store::Db& con, const std::string& text, const std::string& fallback);

// "fresh", "stale" or "unknown" from a time-to-live ("90m", "2h", "1d") and
// an ingestion time.
std::string freshness_of(const nlohmann::ordered_json& ttl, const std::optional<std::string>& ingested_at,
                         util::Instant now);

// The first registry key the question names, if any.
std::optional<std::string> mentioned_capability(const std::string& question);

// (key, state word) for every registry key: `deferred` without a snapshot row
// for it or when the snapshot is older than 30 minutes or undatable.
std::vector<std::pair<std::string, std::string>> capability_state_snapshot(store::Db& con, const util::Clock& clock);

ChatReasoningPacket build_packet(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                 const std::string& question = "",
                                 const std::optional<std::vector<ClaimIssue>>& claim_issues = std::nullopt);

}  // namespace kavio::chat
