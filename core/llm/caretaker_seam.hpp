// The seam through which the structured local call reaches the local
// small-model caretaker. Until a caretaker installs its operations, the
// seam answers as a caretaker that is switched off: enabled and handles are
// false, and nothing else is reached. The caretaker's own attempts are
// structured local calls themselves; they carry the caretaker-call mark
// (mark_call), which the routing reads so that they do not come back here.
//
// install() is meant for start-up; the operations may then be used from
// several threads at once (each call works on a copy of the installed set).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::llm::caretaker {

// UTF-8 bytes of system text, user text and schema text together.
inline constexpr std::size_t MAX_INPUT_BYTES = 14000;
inline constexpr const char* CALL_KEY = "_caretaker_call";

// The small model cannot take the call. The message is a fixed metadata
// code (local_task_exceeds_small_context, small_local_model_unavailable,
// local_result_failed_schema, ...), never source text.
class Unavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using json = nlohmann::ordered_json;

struct Hooks {
  std::function<bool(const json& cfg)> enabled;
  std::function<bool(const json& cfg, std::string_view purpose)> handles;
  std::function<json(store::Db* con, const json& cfg, std::string_view system, std::string_view user,
                     std::string_view purpose, const std::optional<json>& schema, const util::Clock* clock,
                     bool local_only)>
      structured;
  // Must return a copy marked with mark_call and inference mode "hybrid".
  std::function<json(const json& cfg)> local_config;
  // {name, parameters, thinking, quantization}; throws when the model is unfit.
  std::function<json(const json& cfg)> inspect;
  std::function<bool(const std::string& name)> bundled_small;
  std::function<void(store::Db* con, const json& cfg, std::string_view purpose, std::string_view status,
                     std::string_view reason, const util::Clock* clock, bool protected_)>
      record;
};

// Empty members keep the switched-off answers.
void install(Hooks hooks);

bool enabled(const json& cfg);
bool handles(const json& cfg, std::string_view purpose);
json structured(store::Db* con, const json& cfg, std::string_view system, std::string_view user,
                std::string_view purpose, const std::optional<json>& schema, const util::Clock* clock,
                bool local_only);
json local_config(const json& cfg);
json inspect(const json& cfg);
bool bundled_small(const std::string& name);
// Does nothing without a connection.
void record(store::Db* con, const json& cfg, std::string_view purpose, std::string_view status,
            std::string_view reason, const util::Clock* clock = nullptr, bool protected_ = false);

// The caretaker-call mark carries a per-process token, so a configuration
// file can never forge it.
json mark_call(json cfg);
bool is_call(const json& cfg);

}  // namespace kavio::llm::caretaker
