// Veto windows: a notify_grace proposal is announced and approved when its
// window elapses unless the owner said no first. Everything is tested again
// when the window closes; a window whose notice never reached the owner, or
// that elapsed while agency was off or the scope forbidden, is disarmed and
// an ordinary confirm-first proposal stays behind.
//
// settle() works on the caller's connection with no transaction open; each
// of its changes is one guarded update of the outbox, so a tap racing the
// sweep ends in exactly one outcome.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::actions::grace {

// The owner's grant lists of the configuration's actions section, by exact
// name: trimmed entries that name a registered scope or action type.
std::vector<std::string> granted_scopes(const nlohmann::ordered_json& cfg);      // windows
std::vector<std::string> taint_auto_scopes(const nlohmann::ordered_json& cfg);   // instant runs

// Approves every row whose window elapsed without a veto; returns how many.
// Settling approves, it never executes.
long long settle(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

}  // namespace kavio::actions::grace
