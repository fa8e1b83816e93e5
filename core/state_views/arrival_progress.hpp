// Arrival progress: first-load progress per message source and what the
// assistant is doing now. Both replies only read: no model call, no write,
// no notice. The source permission rule here is shared by the owner
// insights and the arrival profile. One connection, one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::state_views::arrival_progress {

// A source without a permission row, or with `collect` (and, for
// derivation, `derive`) on, that at least one enabled module reads.
bool _allowed(store::Db& con, const std::string& source, bool derive);

struct InterpretationCounts {
  std::int64_t pending = 0, due = 0, held = 0;
};
// Processed messages at or after the processing floor still waiting for
// their interpretation; all 0 without a local model name.
InterpretationCounts _interpretation_counts(store::Db& con, const nlohmann::ordered_json& cfg,
                                            const util::Clock& clock,
                                            const std::optional<std::string>& source = std::nullopt);

// The node ids of up to `limit` graph changes waiting for judgement. The
// judgement queue stands above this room; without it, unconsidered changes
// of active nodes stand in.
using WaitingWork = std::function<std::vector<std::int64_t>(store::Db&, int limit)>;

// The GET /api/arrival-progress reply.
nlohmann::ordered_json snapshot(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                const WaitingWork& queue = {});
// The GET /api/activity reply; `requests` are the running model requests
// (each {purpose, elapsed_seconds}), read from the markers when absent.
nlohmann::ordered_json activity(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                const std::optional<nlohmann::ordered_json>& requests = std::nullopt,
                                const WaitingWork& queue = {});

}  // namespace kavio::state_views::arrival_progress
