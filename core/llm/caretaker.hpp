// The small-model caretaker: closed judgements on a small instruction model
// at the local loopback engine. This file holds its switches, its model
// settings and inspection, the status receipts and the checks of a result
// beyond its schema. It keeps no state in memory; receipts are written on
// the caller's connection and committed at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "llm/caretaker_seam.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::llm::caretaker {

inline constexpr const char* RECOMMENDED = "qwen3.5:2b-q4_K_M";
inline constexpr const char* DEFAULT_ENGINE = "http://localhost:11434";
inline constexpr std::int64_t MAX_PARAMETERS = 3500000000;
inline constexpr const char* PURPOSES[] = {"event-detail", "sender-triage", "standing-duty-mail-triage"};

// The shipped model catalogue: {"choices": [{model, alias, download_bytes}]}.
const json& catalogue();

// The recommended model, or the alias of a catalogue choice serving it.
bool is_bundled_small(const std::string& name);

// Only an exact boolean true switches these on.
bool is_enabled(const json& cfg);
bool is_handled(const json& cfg, std::string_view purpose);
bool observation_enabled(const json& cfg);

// The caretaker's model name: the section's text or the recommended one.
std::string model_name(const json& cfg);

// A marked copy of cfg with the caretaker's local_model section and the
// inference mode forced to hybrid.
json make_local_config(const json& cfg);

// {name, parameters, thinking, quantization} from the engine's description
// of the model; Unavailable when the engine is not on loopback or the model
// is too large or cannot complete text.
json inspect_model(const json& cfg);

// Replaces the receipt caretaker.status.<purpose> and commits. `extra` keys
// (an object) follow the fixed ones. Does nothing without a connection.
void write_receipt(store::Db* con, const json& cfg, std::string_view purpose, std::string_view status,
                   std::string_view reason = "", const util::Clock* clock = nullptr,
                   const json& extra = json::object());

// Checks a schema-valid result against its evidence (util::ValueError
// incomplete_sender_identities or invalid_source_references).
void validate_result(std::string_view purpose, const json& result, std::string_view user);

// The seam's hooks for the operations above (enabled, handles and
// structured left at their switched-off answers).
Hooks base_hooks();

}  // namespace kavio::llm::caretaker

namespace kavio::llm::caretaker {

// A job the caretaker could not complete locally and did not hand on; what()
// is caretaker_local_job_unavailable:<reason>.
class LocalJobUnavailable : public Unavailable {
 public:
  explicit LocalJobUnavailable(std::string reason)
      : Unavailable("caretaker_local_job_unavailable:" + reason), local_reason(std::move(reason)) {}
  std::string local_reason;
};

// The caretaker's system text.
const std::string& system_text();

}  // namespace kavio::llm::caretaker
