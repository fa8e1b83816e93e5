// The day close's shared reads: a block's identity digest, the key of its
// reported duration, the references that ground it, and the stored receipts.
// The task-duration estimate reads owner-reported durations back through
// reported_samples. Pure reads; nothing here writes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/task_duration.hpp"
#include "calendar/travel.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::agenda::day_close {

using Json = nlohmann::ordered_json;

// SHA-256 hex of the readable JSON [agenda_id, id, title, kind, source_ref].
std::string _block_identity(const Json& block);
// "day_close.duration:<agenda id>:<block id>".
std::string _duration_key(const Json& block);
// The block's evidence list plus its source_ref; else the accepted agenda's
// source_refs; else "owner:agenda_intention" for an intention. None when the
// evidence list is unreadable or nothing grounds the block. `plan` needs
// `status` and `source_refs` (a JSON list as text or as a list).
std::optional<std::vector<std::string>> _block_refs(const Json& block, const Json& plan);
// A sys_kv value parsed from JSON, or null.
Json _get(store::Db& con, std::string_view key);

// Whether every reference may be used now (the caller's permission check).
using RefsAllowed = std::function<bool(const std::vector<std::string>& refs)>;

inline constexpr const char* BAD_DATE = "Use a local date in YYYY-MM-DD form";
inline constexpr std::size_t MAX_ITEMS = 12;

// The projection of a local date (default yesterday) under the given
// permission check (the chat's source check for `read`). Reads only.
// util::ValueError(BAD_DATE) for a date not written as YYYY-MM-DD.
Json read(store::Db& con, const Json& cfg, const util::Clock& clock, const std::optional<std::string>& local_date,
          const RefsAllowed& allowed);
// The projection under the background check, stored as
// `day_close.record:<date>` only when it has an agenda and changed; one
// BEGIN IMMEDIATE. A failure rolls back and propagates.
Json record(store::Db& con, const Json& cfg, const util::Clock& clock, const std::optional<std::string>& local_date,
            const RefsAllowed& allowed);

inline constexpr const char* DURATION_REQUIRED = "The owner's selected block and reported minutes are required";
inline constexpr const char* DURATION_CONFLICT = "This owner request already recorded a different duration";
inline constexpr const char* BLOCK_UNAVAILABLE = "The selected block is unavailable";
inline constexpr const char* BLOCK_NOT_STARTED = "This block has not started";
inline constexpr const char* SOURCES_UNAVAILABLE = "The selected block's sources are unavailable";

// The chat tool schema of day_close_duration.
Json duration_tool();

// The ground-journey checks as this room reads them: stored event roles,
// the given permission check, the block identity and references.
calendar::travel::GroundChecks ground_checks(const RefsAllowed& allowed);

// Records an owner-reported duration (the request digest makes a retried
// call return its first receipt with `replayed` true). `allowed` is the
// chat's source check. util::ValueError with the fixed texts above (or the
// journey's own) on any refusal; nothing is stored then. BEGIN IMMEDIATE.
Json record_duration(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& block_id,
                     const Json& minutes, const Json& request_key, const Json& owner_request, const Json& selection,
                     const RefsAllowed& allowed);

// Whether a stored day_close_read result may be replayed: the same status,
// data and evidence_refs when read now for its date.
bool replay_permitted(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& previous,
                      const RefsAllowed& allowed);

// The owner-reported durations of blocks with this source reference and
// activity kind on accepted days from 60 days before today to yesterday, one
// per date, newest first, at most 5: a matching title identity (after the
// vault's aliases), a confirmed receipt carrying the block's current
// identity, 10 to 180 minutes, and references the check permits.
std::vector<calendar::task_duration::DurationSample> reported_samples(store::Db& con, const Json& cfg,
                                                                      const util::Clock& clock, std::string_view title,
                                                                      std::string_view source_ref,
                                                                      std::string_view atom_kind,
                                                                      const RefsAllowed& allowed);

}  // namespace kavio::agenda::day_close
