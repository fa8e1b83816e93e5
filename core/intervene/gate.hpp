// The intervention gate: every interruption the assistant starts on its own
// passes here. decide() computes the level a candidate may go out at (pure
// reads); gate_and_deliver() and gate_and_speak() persist the candidate as a
// `recommendations` row, commit it, and only then hand it to delivery. The
// gate keeps nothing between calls: budget and cooldown are recounted from
// rows each time. It runs on the caller's connection and thread and commits
// that connection's open transaction along with its row; it holds no
// transaction across delivery.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "deliver/push.hpp"
#include "util/clock.hpp"

namespace kavio::store {
class Db;
class Row;
struct Param;
}  // namespace kavio::store

namespace kavio::intervene {

// Levels: 0 observe (silence, persisted), 1 passive, 2 suggestion, 3 nudge,
// 4 pushback or warning, 5 hard stop.
const std::set<std::string>& EXEMPT_TYPES();            // brief, nudge, connector_down, triage, product_pulse
inline constexpr const char* ALWAYS_AUDIBLE = "connector_down";
const std::set<std::string>& PROACTIVE_VOICE_TYPES();
inline constexpr double STATE_HIGH = 0.65;
inline constexpr double STATE_MIN_CONFIDENCE = 0.5;
inline constexpr std::chrono::hours STATE_MAX_AGE{2};
inline constexpr const char* REACH_KEY = "interruptibility";
inline constexpr int REACH_FLOOR = 1;
const std::set<std::string>& REACH_BLOCKERS();
inline constexpr std::chrono::minutes REACH_MAX_AGE{10};

// Reason code -> the owner's phrase, in table order.
const std::vector<std::pair<std::string, std::string>>& REASON_LABELS();

// The owner's "let her interrupt me" switch, `interventions.spontaneous`:
// off unless set to a true value. The one reader for every caller.
bool spontaneous_enabled(const nlohmann::ordered_json& cfg);

// The quiet window as minutes after local midnight. A value that is not two
// "HH:MM" texts is used as 22:30-06:30, with one line on standard error.
struct QuietWindow {
  int start = 22 * 60 + 30;
  int end = 6 * 60 + 30;
};
QuietWindow quiet_window(const nlohmann::ordered_json& cfg);
// Whether a local wall time lies in the window (start <= t < end, wrapping
// midnight when start is later than end; equal ends are an empty window).
bool in_quiet_hours(std::chrono::local_time<std::chrono::microseconds> local, const nlohmann::ordered_json& cfg);

struct Decision {
  int level = 0;
  std::vector<std::string> codes;   // the gate's own codes
};

// The level a candidate may go out at, and why. Writes nothing.
Decision decide(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const std::string& domain,
                const std::string& type, int proposed_level);

// The owner-state estimates the gate weighs, read by one SELECT over the
// knowledge view `state_estimates` (so each read leaves its lookup receipt):
// the rows are handed to `take`, in order, until it returns false. Installed
// once by the program; unset, or failing, no state presses and no
// reachability ceiling holds.
using StateRead = std::function<void(store::Db&, const std::string& sql, const std::vector<store::Param>& params,
                                     const std::function<bool(const store::Row&)>& take)>;
void set_state_read(StateRead read);

// (delta 0 or 1, sorted state codes). A read failure is no pressure.
std::pair<int, std::vector<std::string>> state_pressure(store::Db& con, const util::Clock& clock);
// (ceiling or none, codes: reachability_low and the firing blockers). A read
// failure or an absent or stale reading is no ceiling.
std::pair<std::optional<int>, std::vector<std::string>> reach_ceiling(store::Db& con, const nlohmann::ordered_json& cfg,
                                                                      const util::Clock& clock);

bool voice_worthy(const std::string& type, int level);
// Up to four distinct labels in first-seen order, joined by "; ".
std::string human_reasons(const std::vector<std::string>& codes);
// Up to five distinct references joined by ", ", "message:3" as "message #3" and so on.
std::string human_refs(const std::vector<std::string>& refs);

// The buttons of a notice, built once its recommendation id is known.
using ActionsFactory = std::function<nlohmann::ordered_json(std::int64_t recommendation_id)>;
// Speech: (text, kind, level, interaction id) -> whether it was spoken.
using SpeakFn = std::function<bool(const std::string& text, const std::string& kind, int level,
                                   const std::optional<std::string>& interaction_id)>;

struct Candidate {
  std::string domain;
  std::string type;
  int level = 0;                              // proposed
  std::string title;
  std::string body;                           // real names; aliased only for storage
  std::vector<std::string> reason_codes{};
  std::vector<std::string> features_used{};
  std::vector<std::string> goal_refs{};
  std::optional<std::string> delay{};         // passed to the channel unchanged
  ActionsFactory actions{};                   // empty: no buttons
  bool speak = true;                          // false forbids the speech step
  // The pushed body is the stored aliased text: for a body whose real
  // values the owner's window restores but no push channel should carry.
  bool aliased_push = false;
};

// Decides, persists and commits the row, then delivers through try_push.
// Returns the recommendation id, also when suppressed or not delivered.
// Raises only when the row cannot be written (nothing is delivered then).
std::int64_t gate_and_deliver(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                              const deliver::Push& push, const Candidate& candidate);

struct SpokenCandidate {
  std::string domain;
  std::string type;
  int level = 0;
  std::string body;
  std::vector<std::string> reason_codes;
  std::vector<std::string> features_used{};
  std::vector<std::string> goal_refs{};
  SpeakFn speak{};                            // empty: the room check (proactive_speak)
};

// A voice-only interjection: decides, persists (no suffix) and commits; it
// speaks only through a registered conversational hand-off, and only a
// spoken one counts as delivered.
std::int64_t gate_and_speak(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                            const SpokenCandidate& candidate);

// The conversational hand-off the gate's speech stands on, installed once by
// the program. Speech after delivery and every voice-only interjection need
// the interaction registered for the row: while no registrar is installed no
// interaction exists, so nothing is spoken or logged after a delivery and an
// interjection's row stays undelivered.
struct Conversation {
  // The interaction registered for a recommendation row (level above 0), or
  // none when storage fails.
  std::function<std::optional<std::string>(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&,
                                           std::int64_t recommendation_id)>
      register_for_delivery;
  // The hand-off's state once the channel took the notice: "queued" or "notified".
  std::function<void(store::Db&, const std::string& interaction_id, const std::string& state)> mark_delivered;
  // One chat turn on a reply heard in the answer window, its row written and
  // committed (channel ambient); the answer, or "" when the turn gave none.
  std::function<std::string(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&, const std::string& heard,
                            const std::string& interaction_id)>
      answer_turn;
  // Voice out, replaceable: empty means the delivery room's own room check
  // and speech (proactive_speak), answer window and gated utterance (maybe_speak).
  SpeakFn proactive_speak;
  std::function<std::string(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&, int level)> answer_window;
  SpeakFn maybe_speak;
};
void set_conversation(Conversation conversation);
const Conversation& conversation();

}  // namespace kavio::intervene
