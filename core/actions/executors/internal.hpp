// The two internal executors: archiving promises and writing one memory note.
// Both write inside the caller's open transaction and never commit: the
// outbox commits the effect together with the row's receipt.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::actions::executors::internal {

// "archived <changed> of <n> promise(s)": each open promise named becomes
// rejected; kept, rejected and absent ones stay as they are.
std::string archive_promises(store::Db& con, const nlohmann::ordered_json& params);

// "memory:<id>" of the memory item written from the executing row: an
// owner change (`memory_operation` in the parameters) goes through
// memory_policy::owner_change inside the savepoint memory_action_write.
// Raises, with its own part undone, when the writer refuses; every other
// note raises "memory notes are not available in this build".
std::string note_memory(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& params,
                        std::int64_t action_id);

}  // namespace kavio::actions::executors::internal
