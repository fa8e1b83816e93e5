// The saved-day briefing: an evidence-linked view of one saved day with its
// measured civil-day coverage. It prepares no work and executes nothing; a
// whole-day strip may still hold guesses and unassigned time, which the
// basis of each block says.
//
// Contract: reads only, on the caller's connection. The citation reads of
// the chat room come through the whole-day review's seams; unset, no block
// is permitted.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::agenda::caretaker_briefing {

using Json = nlohmann::ordered_json;

// The basis of a saved block: unassigned, guess, baseline_personalised,
// baseline_default, calendar_anchor, anchor, owner_intention,
// evidence_linked_proposal or unverified_proposal.
std::string basis(const Json& block, bool has_refs);

// {agenda_id, local_date, timezone, plan_status, blocks, blocks_omitted,
// civil_day_seconds, covered_seconds, unscheduled_seconds,
// unassigned_seconds, grounded_seconds}; null for a missing agenda or one
// that is not draft, accepted or completed.
Json for_plan(store::Db& con, std::int64_t agenda_id, const util::Clock* clock = nullptr);

}  // namespace kavio::agenda::caretaker_briefing
