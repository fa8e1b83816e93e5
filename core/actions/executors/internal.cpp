#include "actions/executors/internal.hpp"

#include <stdexcept>
#include <utility>

#include "actions/ledger.hpp"
#include "actions/memory_policy.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/seams.hpp"

using nlohmann::ordered_json;

namespace kavio::actions::executors::internal {

std::string archive_promises(store::Db& con, const ordered_json& params) {
  const ordered_json& ids = params.contains("promise_ids") ? params["promise_ids"] : ordered_json::array();
  long long changed = 0;
  for (const auto& id : ids)
    if (id.is_number_integer())
      changed += con.exec("UPDATE promises SET status = 'rejected', status_changed_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') "
                          "WHERE id = ? AND status = 'open'",
                          {static_cast<long long>(id.get<std::int64_t>())});
  return "archived " + std::to_string(changed) + " of " + std::to_string(ids.size()) + " promise(s)";
}

namespace {
NoteWriter& note_writer_slot() {
  static NoteWriter writer;
  return writer;
}
}  // namespace

void set_note_writer(NoteWriter writer) { note_writer_slot() = std::move(writer); }
KAVIO_SEAM("actions.executors.internal.note_writer", note_writer_slot());

std::string note_memory(store::Db& con, const util::Clock& clock, const ordered_json& params, std::int64_t action_id) {
  if (const auto& writer = note_writer_slot()) {
    // The writer nests in this write; the outbox commits it with the receipt.
    if (!con.in_transaction()) con.begin_immediate();
    return "memory:" + std::to_string(writer(con, clock, action_id));
  }
  // Without the memory ledger's writer only the owner's own changes can be
  // written; a note whose provenance must be proven down to its messages
  // fails in the open.
  if (!params.is_object() || !params.contains("memory_operation"))
    throw std::runtime_error("memory notes are not wired in this process");
  const bool outer = con.in_transaction();
  if (outer) con.exec("SAVEPOINT memory_action_write");
  else con.begin_immediate();
  try {
    const auto row = ledger::get_action(con, action_id);
    if (!row || row->value("action_type", std::string()) != "memory.note" ||
        row->value("status", std::string()) != "executing")
      throw util::ValueError("memory_executing_action_missing");
    const std::int64_t id = memory_policy::owner_change(con, clock, *row, params);
    // Without a caller's transaction the write stays open for the receipt.
    if (outer) con.exec("RELEASE memory_action_write");
    return "memory:" + std::to_string(id);
  } catch (...) {
    if (outer) {
      con.exec("ROLLBACK TO memory_action_write");
      con.exec("RELEASE memory_action_write");
    } else {
      con.rollback();
    }
    throw;
  }
}

}  // namespace kavio::actions::executors::internal
