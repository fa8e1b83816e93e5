// The seam through which the outbox asks, right before acting on a
// mail-sourced calendar create, whether the row still refers to the exact
// retained mail. Installed once at start-up by the room that owns those
// sources; unset, such a row counts as changed and fails.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kavio::store { class Db; }

namespace kavio::actions::ledger {

void set_calendar_source_check(std::function<bool(store::Db&, const std::vector<std::string>& source_refs)> check);

}  // namespace kavio::actions::ledger
