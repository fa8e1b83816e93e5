// The planner's small records (`plan.*` in sys_kv), stale suggestions, live
// placements across the planning window, withdrawal of draft blocks resting
// on withdrawn memory, and whether the owner had a day composed. Nothing
// here commits: the caller owns the transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::agenda::plan_records {

inline constexpr const char* PLANNER_VERSION = "2026-11-05.2";
inline constexpr const char* VERSION_KEY = "plan.version.";
inline constexpr const char* TEACHING_KEY = "plan.teaching.";
inline constexpr const char* SUPERSEDED_STATUS = "moved";
inline constexpr const char* COMPOSED_PREFIX = "owner:compose:";

// The stored JSON object of a sys_kv key; an empty object when there is
// none or it does not read as an object.
nlohmann::ordered_json kv_object(store::Db& con, const std::string& key);

// The owner's current teaching signature (empty without teaching), read
// through the seam the memory room installs at start; unset reads as empty.
void set_teaching_signature(std::function<std::string(store::Db&)> reader);
std::string teaching_signature(store::Db& con);
// Whether the teaching moved since the draft agenda was last planned.
bool teaching_moved(store::Db& con, std::int64_t agenda_id);

std::optional<std::string> planned_version(store::Db& con, std::int64_t agenda_id);
nlohmann::ordered_json planned_teaching(store::Db& con, std::int64_t agenda_id);
void record_version(store::Db& con, std::int64_t agenda_id);
void record_teaching(store::Db& con, std::int64_t agenda_id, const std::string& signature,
                      const std::vector<std::string>& refs, const std::string& at);

std::vector<std::int64_t> stale_suggestions(store::Db& con, std::int64_t agenda_id,
                                            const nlohmann::ordered_json* cfg = nullptr);
std::set<std::string> live_placements(store::Db& con, const util::Clock& clock, std::int64_t agenda_id,
                                      const std::string& zone, const nlohmann::ordered_json* cfg = nullptr);
int supersede_stale(store::Db& con, std::int64_t agenda_id, const std::vector<std::int64_t>& block_ids);
void invalidate_memory_draft_blocks(store::Db& con, const util::Clock& clock, const std::vector<std::string>& refs);
bool composed_day(store::Db& con, std::int64_t agenda_id);

}  // namespace kavio::agenda::plan_records
