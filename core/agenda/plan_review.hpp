// plan_review: the reviewable form of one day agenda and its revision, the
// identity a view receipt or a chat about the plan is tied to, and the view
// receipts themselves: a record that the owner saw an exact version of a
// day's plan (neither acceptance nor a guess that he is aware of it).
// Material blocks are in their stored (aliased) form; snapshots are of the
// day as displayed.
//
// Contract: on the caller's connection and thread; only acknowledge writes,
// inside the caller's write transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::agenda::plan_review {

// {id, local_date, status, blocks: [{id, start_at, end_at, title, kind,
// status, reason, source_ref}]}, blocks by start then id; none without the
// agenda.
std::optional<nlohmann::ordered_json> material(store::Db& con, std::int64_t agenda_id);

// SHA-256 hex of the material's canonical JSON, non-ASCII kept.
std::string revision(const nlohmann::ordered_json& material);

// sys_kv family of the receipts: PREFIX + local date.
inline constexpr const char* PREFIX = "handover.plan-review:";
// Receipts kept: the greatest keys, which are the latest dates.
inline constexpr std::size_t KEPT_RECEIPTS = 14;
// The displayed block fields a receipt keeps.
const std::vector<std::string>& FIELDS();

inline constexpr const char* PLAN_CHANGED = "The plan changed. Review the current version first.";
class Refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The FIELDS of every displayed block of `day` ({date, agenda_id, blocks})
// except kind `free`; a missing field is null.
nlohmann::ordered_json snapshot(const nlohmann::ordered_json& day);

// {revision, has_baseline, reviewed_at, changes: [{id, kind, before}]} of the
// day against its receipt (an unreadable receipt counts as none); none when
// the day has no draft or accepted agenda.
std::optional<nlohmann::ordered_json> view(store::Db& con, const nlohmann::ordered_json& day);

// Stores {at, revision, blocks} for the day's date and drops all but the 14
// greatest receipt keys. Refused(PLAN_CHANGED) unless the day's agenda is a
// draft or accepted and `expected` is its current revision. No commit.
void acknowledge(store::Db& con, const nlohmann::ordered_json& day, const std::string& expected,
                 const util::Clock& clock);

}  // namespace kavio::agenda::plan_review
