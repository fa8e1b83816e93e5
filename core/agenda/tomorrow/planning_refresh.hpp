// The planning refresh: brings the saved day plans (today through seven
// days ahead) in line with the calendar and vetted bookings, without a
// model and without throwing away the owner's saved day. Retired blocks
// keep their rows with status `moved`; owner intentions are never retired
// and a fixed block never moves to make room.
//
// Contract: `reconcile` syncs bookings first (which commits by itself),
// then runs every plan of the pass in one BEGIN IMMEDIATE; any error rolls
// the whole pass back and is re-raised. The helpers run inside the
// caller's transaction and never commit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::agenda::planning_refresh {

using Json = nlohmann::ordered_json;

inline constexpr const char* TRIGGER = "source_planning_refresh";
inline constexpr const char* RATIONALE =
    "Reconciled current source evidence; retained owner choices and open questions.";

// The number of change entries written. A changed plan's planning case
// (the tomorrow case of its date) takes the draft's new fingerprint, and
// loses its basis digest when anchors or displaced work changed a draft.
int reconcile(store::Db& con, const Json& cfg, const util::Clock& clock,
              const std::optional<std::string>& for_date = std::nullopt);

std::vector<Json> _live_blocks(store::Db& con, std::int64_t agenda_id);
std::optional<util::Instant> _deadline(store::Db& con, const Json& block);
std::optional<util::Instant> _dt(const std::string& text);
// Moves the block into the room (a free or baseline block the caller checked).
void relocate(store::Db& con, const Json& block, const Json& slot, util::Instant start, util::Instant end);
// The new start of the block placed in the first fitting room, or none.
std::optional<std::string> _place(store::Db& con, const util::Clock& clock, const Json& block,
                                  const std::vector<Json>& live);
std::vector<Json> rearrange_clashes(store::Db& con, const util::Clock& clock, const Json& plan,
                                     bool owner_requested = false);

}  // namespace kavio::agenda::planning_refresh
