#include "actions/executors/internal.hpp"

#include <stdexcept>

#include "store/db.hpp"

using nlohmann::ordered_json;

namespace kavio::actions::executors::internal {

std::string archive_promises(store::Db& con, const ordered_json& params) {
  const ordered_json& ids = params.contains("promise_ids") ? params["promise_ids"] : ordered_json::array();
  long long changed = 0;
  // The promise ledger is a later room's table; until it exists every id is absent.
  const bool ledger = con.scalar_int("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'promises'").has_value();
  if (ledger)
    for (const auto& id : ids)
      if (id.is_number_integer())
        changed += con.exec("UPDATE promises SET status = 'rejected', status_changed_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') "
                            "WHERE id = ? AND status = 'open'",
                            {static_cast<long long>(id.get<std::int64_t>())});
  return "archived " + std::to_string(changed) + " of " + std::to_string(ids.size()) + " promise(s)";
}

std::string note_memory(store::Db&, const util::Clock&, const ordered_json&, std::int64_t) {
  // The memory writer that owns a note's provenance is not part of this build.
  throw std::runtime_error("memory notes are not available in this build");
}

}  // namespace kavio::actions::executors::internal
