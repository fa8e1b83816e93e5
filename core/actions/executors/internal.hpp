// The two internal executors: archiving promises and writing one memory note.
// Both write inside the caller's open transaction and never commit: the
// outbox commits the effect together with the row's receipt.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::actions::executors::internal {

// "archived <changed> of <n> promise(s)": each open promise named becomes
// rejected; kept, rejected and absent ones stay as they are.
std::string archive_promises(store::Db& con, const nlohmann::ordered_json& params);

// "memory:<id>" of the memory item written from the executing row by the
// installed note writer (the memory ledger's, which re-proves the note and
// dispatches owner changes to memory_policy::owner_change). Without one, an
// owner change (`memory_operation` in the parameters) goes straight to
// owner_change inside the savepoint memory_action_write and every other
// note raises "memory notes are not wired in this process". Raises, with
// its own part undone, when the writer refuses.
std::string note_memory(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& params,
                        std::int64_t action_id);

// The memory id of the note written for an executing action; it joins the
// caller's open transaction and does not commit.
using NoteWriter = std::function<std::int64_t(store::Db&, const util::Clock&, std::int64_t action_id)>;
void set_note_writer(NoteWriter writer);

}  // namespace kavio::actions::executors::internal
