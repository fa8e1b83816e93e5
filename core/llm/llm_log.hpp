// The model-call log: exactly one metadata row in llm_calls per model call
// (never prompt or reply text, credentials or the endpoint's address), the
// exchange handed to the dialogue store in the same transaction, and the
// usage and egress summaries. Depends on nothing of the gateway, so the gate
// itself can call it.
//
// record() writes on the caller's connection. With no transaction open it
// opens one and commits it, row, link and exchange together. Inside a
// transaction the caller (or the gateway, for the writes it made itself)
// opened, it writes there and commits nothing: the row becomes visible with
// that transaction and is rolled back with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "llm/model_dialogue.hpp"
#include "llm/usage.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::llm::llm_log {

inline constexpr std::size_t ERROR_CHARS = 200;
inline constexpr const char* CLAUDE_LAST_CALL_KEY = "llm.claude_cli.last_call_id";

struct CallRecord {
  std::string brain;   // "cloud" through the gateway, "local" for the intake's door
  std::string model;
  std::string purpose;
  std::int64_t duration_ms = 0;
  bool ok = false;
  std::string error;
  std::string provider;
  usage::Receipt tokens;
  std::optional<model_dialogue::Exchange> exchange;
  std::optional<std::string> endpoint_scope;
  // The owner stopped the call: logged with ok false and stopped 1.
  bool stopped = false;
};

// Inserts the row, links it to the current work attempt, keeps the exchange,
// commits when it opened the transaction, then updates the sign-in circuit.
// Returns the new id.
std::int64_t record(store::Db& con, const CallRecord& call, const util::Clock* clock = nullptr);

// "loopback", "non_loopback" or "unknown"; the address itself is never kept.
std::string endpoint_scope(const std::string& provider, const nlohmann::ordered_json& seat);

nlohmann::ordered_json usage_summary(store::Db& con, const util::Clock* clock = nullptr);
nlohmann::ordered_json egress_summary(store::Db& con, const util::Clock* clock = nullptr);

}  // namespace kavio::llm::llm_log
