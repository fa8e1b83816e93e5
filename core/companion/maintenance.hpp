// Upkeep of the delivery queue: withdrawing stray notices that old lab
// fixtures left queued. Nothing is deleted; a retired notice is cancelled,
// so the phone withdraws it and its buttons.
#pragma once

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::companion {

// The control topic the old lab fixtures pointed their buttons at.
inline constexpr const char* FIXTURE_CONTROL_URL = "https://ntfy.sh/kavio-lab-control";

// {"matched": n, "retired": n when apply, else 0}.
nlohmann::ordered_json retire_test_notifications(store::Db& con, const util::Clock& clock, bool apply = false);

}  // namespace kavio::companion
