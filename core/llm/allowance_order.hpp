// The day's spend receipt of model calls and the gate that holds background
// work while a reserve of useful-work calls is unspent.
//
// Contract:
// - The receipt is one sys_kv row (`allowance.order`) shared by every process
//   of a profile. Each write is one read-change-upsert under BEGIN IMMEDIATE,
//   so counts from several processes never overwrite each other. With commit
//   true the write commits at once (an open transaction of the caller is
//   committed first); with commit false it joins the caller's transaction,
//   opening BEGIN IMMEDIATE when none is open, and the caller commits.
// - An unreadable receipt or cache value reads as empty; a receipt of another
//   UTC day reads as a blank one for today.
// - Every call runs on the caller's connection and thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/checked.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"

namespace kavio::store { class Db; }

namespace kavio::llm::allowance_order {

inline constexpr const char* RECEIPT_KEY = "allowance.order";
inline constexpr const char* LANE_KEY = "work.continuation_lane";
inline constexpr const char* STABLE_PREFIX = "vesk.stable.";
inline constexpr int STABLE_KEEP = 512;
inline constexpr int DEFAULT_RESERVE_CALLS = 40;
inline constexpr int DEFAULT_RELEASE_HOUR = 14;

inline constexpr const char* RESERVED_FOR_USEFUL_WORK = "reserved_for_useful_work";
inline constexpr const char* USEFUL_RESERVE_TAIL = "useful_reserve_tail";

inline constexpr const char* RESERVE_ERROR =
    "processing.useful_work_reserve_calls must be a whole number of calls, 0 or more";
inline constexpr const char* RELEASE_HOUR_ERROR =
    "processing.useful_work_reserve_release_hour_utc must be a whole UTC hour from 0 to 23, or null";

// Call-log purposes that count as spend, as LIKE patterns.
const std::vector<std::string>& WORK_PURPOSES();
// The scheduled model reads check_background_call gates.
const std::vector<std::string>& BACKGROUND_INTAKE_PURPOSES();
// Change reasons that make a judgement-queue row the owner's own.
const std::vector<std::string>& OWNER_REASONS();

// A scheduled model read held by the allowance order; what() is the hold
// reason (reserved_for_useful_work, useful_reserve_tail). Its source stays
// pending and is never marked failed.
class BackgroundDeferred : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// This exact input's summary was rejected before; it waits for a change.
class IdenticalInputRejected : public util::ValueError {
 public:
  using util::ValueError::ValueError;
};

std::string utc_day(const util::Clock& clock);

// The reserve's settings in `processing`, read once; a refused value is
// raised by the read of it that a gate reaches.
struct AllowanceSettings {
  // useful_work_reserve_calls: a whole number >= 0 (absent or null: 40);
  // anything else refused with util::ValueError(RESERVE_ERROR).
  util::Checked<std::int64_t> reserve_calls{DEFAULT_RESERVE_CALLS};
  // useful_work_reserve_release_hour_utc: a whole UTC hour 0..23, none when
  // null (absent: 14); anything else refused with
  // config::ConfigError(RELEASE_HOUR_ERROR).
  util::Checked<std::optional<int>> release_hour{DEFAULT_RELEASE_HOUR};
};
AllowanceSettings read_allowance_settings(const nlohmann::ordered_json& cfg);

// Today's receipt, never null.
nlohmann::ordered_json receipt(store::Db& con, const util::Clock& clock);
// The stored text of a receipt: keys sorted, ", " and ": " separators.
std::string receipt_text(const nlohmann::ordered_json& receipt);

void hold(store::Db& con, const util::Clock& clock, const std::string& reason, bool commit = true);
void defer(store::Db& con, const util::Clock& clock, const std::string& reason, bool commit = true);
void reused(store::Db& con, const util::Clock& clock, const std::string& stage, bool commit = true);
void rejected(store::Db& con, const util::Clock& clock, const std::string& stage, const std::string& reason,
              bool commit = true);
// Digit runs become one N, cut to 80 characters; "" becomes "unknown".
std::string rejection_code(std::string_view reason);

// The highest llm_calls id, 0 when empty.
std::int64_t mark(store::Db& con);
// Work-purpose calls logged after `since`, counted under class `cls` (a
// block without such calls writes nothing). Commits.
std::int64_t spend(store::Db& con, const util::Clock& clock, const std::string& cls, std::int64_t since);

// A hold reason, or none when background work may spend now. Stamps the
// day's release once (committed).
std::optional<std::string> background_gate(store::Db& con, const nlohmann::ordered_json& cfg,
                                           const util::Clock& clock, bool useful_waiting);

// Raises BackgroundDeferred (after counting the hold and the deferral)
// when a gated purpose is held now.
void check_background_call(store::Db& con, const nlohmann::ordered_json& cfg, std::string_view purpose,
                           const util::Clock* clock = nullptr);

// The stable-input cache of the typed-judgement lane.
std::string stable_key(const std::vector<std::string>& refs);
nlohmann::ordered_json stable_get(store::Db& con, const std::string& key);
// Upserts and keeps the newest STABLE_KEEP entries; the caller commits.
void stable_put(store::Db& con, const std::string& key, const nlohmann::ordered_json& value);

}  // namespace kavio::llm::allowance_order
