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
