// operator_store: the durable ledger of the chat agent loop. Before a tool runs
// its intent is committed; after it returns its observed result is committed. A
// mutation with an intent and no result is uncertain and is never run again
// from here; success is never inferred from an intent.
//
// Besides chat_operator_runs and chat_operator_steps it keeps three sys_kv
// records: the progress record per run, the cancellation fence per run and
// the one resume pointer of the window.
//
// Contract: every operation takes an open connection (used on its thread),
// commits its own writes before it returns (so another process sees intents
// and results at once) and takes no locks; the callers serialise one run.
// Refusals raise util::ValueError with a fixed message and change nothing.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavio::store { class Db; }
namespace kavio::util { class Clock; }

namespace kavio::chat::operator_store {

inline constexpr const char* CHECKPOINT_PREFIX = "chat.operator_checkpoint:";
inline constexpr const char* CANCEL_PREFIX = "chat.operator_cancel:";
inline constexpr const char* PENDING_KEY = "chat.operator_pending";

struct OperatorStep {
  std::int64_t id = 0;   // the row's stable key: insertion order
  std::string request_key;
  std::string step_key;
  std::string name;
  nlohmann::ordered_json args;
  bool mutation = false;
  std::string status;                             // intent, completed
  std::optional<nlohmann::ordered_json> result;   // none while intent
  std::string created_at;
  std::string updated_at;
  // Not a mutation, or completed: an interrupted step may be recovered.
  bool replay_safe() const { return !mutation || status == "completed"; }
  // A mutation still at intent.
  bool uncertain() const { return mutation && status == "intent"; }
};

struct OperatorRun {
  std::int64_t id = 0;
  std::string request_key;
  std::string question;
  std::string status;   // running, waiting, cancelled, interrupted, failed, finished
  std::optional<nlohmann::ordered_json> result;   // {"draft", "packet"} once finished
  std::string created_at;
  std::string updated_at;
  std::vector<OperatorStep> steps;   // insertion order
};

// A request identity or step key: text, non-empty after trimming, at most 200
// characters.
bool valid_key(const nlohmann::ordered_json& key);
bool valid_key(const std::string& key);

std::optional<OperatorRun> load(store::Db& con, const std::string& request_key);

OperatorRun begin(store::Db& con, const util::Clock& clock, const std::string& request_key,
                  const nlohmann::ordered_json& question);

// `result` absent: no result given (a JSON null is a result).
OperatorStep record_step(store::Db& con, const util::Clock& clock, const std::string& request_key,
                         const std::string& step_key, const std::optional<std::string>& name = std::nullopt,
                         const std::optional<nlohmann::ordered_json>& args = std::nullopt,
                         const nlohmann::ordered_json& mutation = false,
                         const std::optional<nlohmann::ordered_json>& result = std::nullopt);

OperatorRun finish(store::Db& con, const util::Clock& clock, const std::string& request_key,
                   const nlohmann::ordered_json& result);

OperatorRun set_status(store::Db& con, const util::Clock& clock, const std::string& request_key,
                       const std::string& status);

// The progress record, {"calls": 0} when never saved.
nlohmann::ordered_json checkpoint(store::Db& con, const std::string& request_key);
void save_checkpoint(store::Db& con, const std::string& request_key, const nlohmann::ordered_json& value);

bool cancellation_requested(store::Db& con, const std::string& request_key);
// False for an unknown or finished run; otherwise the fence holds the first
// request's instant.
bool request_cancel(store::Db& con, const util::Clock& clock, const std::string& request_key);

// The saved PendingConversation {id, question, context}.
std::optional<nlohmann::ordered_json> pending(store::Db& con);
// Absent value: clears the pointer when it belongs to request_key. Returns the
// pointer as saved afterwards.
std::optional<nlohmann::ordered_json> save_pending(store::Db& con, const std::optional<nlohmann::ordered_json>& value,
                                                   const std::optional<std::string>& request_key = std::nullopt);

// Whether a step carried an outside effect out: a completed mutation whose
// status is not one that leaves nothing done.
bool executed_effect_step(const OperatorStep& step);
bool has_executed_effect(const OperatorRun& run);

}  // namespace kavio::chat::operator_store
