// The owner's signals on a notice: one tap (or window decision, or control
// topic event) is one `feedback` row and, for a notice that proposed
// actions, the owner's decision on them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "deliver/push.hpp"
#include "util/clock.hpp"

namespace kavio::store {
class Db;
}

namespace kavio::feedback {

// up, down, snooze, dismiss, done, mute, confirm, reject.
const std::vector<std::string>& VALID_SIGNALS();
bool valid_signal(const std::string& signal);
// ^[a-z0-9_:-]{0,64}$
bool valid_reason(const std::string& reason);

inline constexpr const char* RECEIPT_TITLE = "Kavio: done";

// The receipt line for one settled action row (as ledger::get_action gives it).
std::string receipt_line(const nlohmann::ordered_json& action);

// Applies one signal to recommendation rec_id; false (nothing written) for
// an unknown signal, a reason outside the pattern or an id without a row.
// A control-topic event's id is kept on its `feedback` row (unique), so the
// event cannot be applied twice.
// Approvals commit on their own before the execution pass; the receipt goes
// straight through `push` (the channel router when none is given), never
// through the gate.
bool apply_signal(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, std::int64_t rec_id,
                  const std::string& signal, const std::string& reason = "", bool execute = true, bool commit = true,
                  const std::optional<deliver::Push>& push = std::nullopt,
                  const std::optional<std::string>& event_id = std::nullopt);

// The owner's verdict on a hypothesis (the statistics lab, a room above this
// one): (connection, id, "confirmed" or "rejected", clock), in the signal's
// own transaction. Installed once by the program; until then a hypothesis
// reference only takes the verdict slot.
using HypothesisVerdict =
    std::function<void(store::Db&, std::int64_t hypothesis_id, const std::string& verdict, const util::Clock&)>;
void set_hypothesis_verdict(HypothesisVerdict decide);

// Turns feedback on delivered, traced notices into outcomes; a failure is
// reported on standard error and swallowed (the ingest job retries hourly).
void refresh_outcomes(store::Db& con, const util::Clock& clock);

}  // namespace kavio::feedback
