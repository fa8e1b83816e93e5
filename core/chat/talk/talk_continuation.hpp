// talk_continuation: an ordinary Talk turn answered by the agent loop can be
// finished later, exactly as it was asked, while nothing around it changed.
// The live turn freezes what it depends on into a recovery work item
// ("talk.recovery:<digest>", kind talk_continuation) and claims it; a stored
// reply finishes the item as saved, a failed turn releases it as
// recoverable only when its run can be resumed safely. run_one, called by
// the background worker, recovers at most one released turn and always ends
// the item with a receipt, never with a raised error.
//
// Contract:
// - Every function runs on the caller's connection and thread.
//   bind_turn and bind_foreground_turn write inside the caller's transaction and never
//   commits; begin_foreground, finish_foreground, interrupt_foreground,
//   abort_foreground and run_one commit their own work through the work
//   scheme and must be called without an open transaction.
// - The live turn and the recovery never hold the same request at once: both
//   go through the work scheme's single claim.
// - Attempts are claimed only while the chat operator (the agent loop) is
//   enabled; the chat route asks for one only for turns the loop answers.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat/agent/continuation_record.hpp"
#include "llm/user_facing.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"
#include "work/work_scheme.hpp"

namespace kavio::store { class Db; }
namespace kavio::chat::operator_store { struct OperatorRun; }

namespace kavio::chat::talk_continuation {

inline constexpr const char* GROUNDED_PREFIX = "talk.grounded_turn:";
inline constexpr const char* GOAL = "Continue the current Talk request";
inline constexpr const char* FOREGROUND_EXECUTOR = "talk_foreground";
inline constexpr const char* RECOVERY_EXECUTOR = "talk_recovery";
inline constexpr int LEASE_SECONDS = 3600;
inline constexpr int MAX_ATTEMPTS = 2;
inline constexpr std::size_t BOUND_PAIRS = 12;
inline constexpr const char* CHANGED_BEFORE = "The recovered Talk turn changed before inference.";
inline constexpr const char* CHANGED_DURING = "The recovered Talk turn changed during inference.";

// (question, aliased reply) pairs, oldest first.
using History = std::vector<std::pair<std::string, std::string>>;

// Another attempt owns this request, or its work identity already exists;
// the chat route answers 409 "Check the saved turn’s status in Talk before
// trying again."
class InProgress : public util::ValueError {
 public:
  using util::ValueError::ValueError;
};

// The recovery item's state (ready, running, blocked, done, cancelled), or none.
std::optional<std::string> state(store::Db& con, const std::string& request_key);

struct CompletedTurn {
  std::int64_t id = 0;
  std::string question;
  std::string reply_aliased;
  bool grounded = false;
};

// The chat_turns row bound to the request whose question is exactly `question`.
std::optional<CompletedTurn> completed_turn(store::Db& con, const std::string& request_key, const std::string& question);
// The row bound to the request, whatever its question.
std::optional<CompletedTurn> linked_turn(store::Db& con, const std::string& request_key);

// The history binding: the last 12 pairs matched one for one, oldest first,
// against as many newest replayable rows, each as the row rendered with its
// "[Ddd HH:MM] " stamp or without; [{id, stamped, digest}], digest the
// SHA-256 of the JSON array [question, reply]. None when any pair differs or
// rows are missing.
std::optional<nlohmann::ordered_json> bind_history(store::Db& con, const nlohmann::ordered_json& cfg,
                                                   const History& history);

// SHA-256 of [highest run row id, the 20 newest runs without a
// memory_remember step as [row id, updated_at, status], the newest finished
// run's triple or null], all over runs other than `request_key`'s.
std::string operator_boundary(store::Db& con, const std::string& request_key);

// The run exists, is not cancelled, has no uncertain step outside the
// canonical recovery tools, and has an owner_plan step whose result has
// authority_source source_free_owner_plan and no follow_on.
bool frozen(const std::optional<operator_store::OperatorRun>& run);

// A claimed live attempt.
struct Attempt {
  work::WorkItem item;   // the claimed record (with its attempt id)
  std::string request_key;
  std::string question;
};

// None for an ineligible turn (no request key, the operator disabled, an
// unbindable history, or an operator run already under the key); raises
// InProgress when the key already has a work identity, its stored payload
// differs, or the claim fails.
std::optional<Attempt> begin_foreground(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                        const std::optional<std::string>& request_key, const std::string& question,
                                        const History& history);

// Inside the caller's transaction: links the stored row of a plain typed
// turn to its request key, so that the same question sent again under that
// key is answered from the row (completed_turn) instead of asked anew.
void bind_turn(store::Db& con, const std::string& request_key, std::int64_t chat_turn_id);

// Inside the caller's transaction: binds the stored row to the request and,
// when the reply rests on a grounded step, marks it. Nothing without an attempt.
void bind_foreground_turn(store::Db& con, const std::optional<Attempt>& attempt, std::int64_t chat_turn_id,
                          bool grounded = false);

// Finishes the item as saved; false without an attempt or a held lease.
bool finish_foreground(store::Db& con, const util::Clock& clock, const std::optional<Attempt>& attempt,
                       std::int64_t chat_turn_id);

// Finishes the item cancelled with {status: interrupted, reason}.
bool interrupt_foreground(store::Db& con, const util::Clock& clock, const Attempt& attempt,
                          const std::string& reason);

// Releases a failed live attempt, after rolling back the caller's open
// transaction: saved when a reply was bound meanwhile,
// ready {status: recoverable} when the run is frozen and not being stopped,
// else cancelled {status: interrupted}.
void abort_foreground(store::Db& con, const util::Clock& clock, const Attempt& attempt);

// The recovered turn (the chat turn over the run's question and the rebuilt
// history, through the guarded `ask`); returns the aliased reply.
using RecoveryTurn =
    std::function<std::string(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                              const std::string& question, const History& history, const std::string& request_key,
                              const llm::gateway::AskCall& ask)>;

// The chat turn through the agent loop, resuming the run under the request
// key; the aliased reply of the turn.
std::string loop_turn(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                      const std::string& question, const History& history, const std::string& request_key,
                      const llm::gateway::AskCall& ask);

// The whole-day preparation of a dated plan: the agenda id for `local_date`,
// or none when the planner refused or `stopped` held. Empty: the day
// planner's retry under the plan tools' citation gate.
using DatedPlanner = std::function<std::optional<std::int64_t>(
    store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const std::string& local_date,
    const std::function<bool()>& stopped)>;

struct RecoveryOptions {
  llm::gateway::AskCall ask;   // empty: the gateway's ask
  RecoveryTurn turn;           // empty: loop_turn
  DatedPlanner dated;          // empty: the day planner
  int dated_retry_seconds = 300;
};

// Recovers at most one interrupted turn: {status: held}, {status: idle},
// {status: delegated, reason: durable_task_handoff, delegation} (an exhausted
// item's task request kept), {status: saved, chat_turn_id, work_id}, a dated
// plan {status: saved, reason: saved_dated_plan, dated_plan, work_id} or a
// receipt {status, reason, delegation?, work_id}.
nlohmann::ordered_json run_one(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                               const RecoveryOptions& options = {});

}  // namespace kavio::chat::talk_continuation
