// Thread care scheduling: which threads get a care review and when. The work
// pass runs `run` with a limit of 2; due reviews go first, then threads whose
// sources are current, then the historical backlog (a per-UTC-day budget,
// the first to stop when the managed allowance runs low), then failed
// same-input retries. Every thread that waits is counted under a reason
// code in the day's schedule receipt (`thread_care.schedule`).
//
// Contract:
// - Runs on the caller's connection, one review after another, never inside
//   an open transaction. Each review runs inside its own claimed work
//   attempt of kind thread_care, so one state is never reviewed twice.
// - Only the work pass writes the receipt; it is stored before every
//   budgeted review and at the end of the run.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "threads/care/care_review.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::threads::thread_care {

class MarkerContext;

inline constexpr const char* SCHEDULE_KEY = "thread_care.schedule";
inline constexpr int DEFAULT_HISTORICAL_REVIEWS_PER_DAY = 24;
inline constexpr int DEFAULT_ALLOWANCE_RESERVE_CALLS = 10;
inline constexpr const char* CARE_GOAL = "Keep this matter grounded in current evidence";
inline constexpr const char* LIMIT_MESSAGE = "thread care limit must be a non-negative integer";

// {reviewed, failed, stale, skipped} and, when anything waited, deferred and
// (nothing selected) deferred_reason. `limit` is a JSON value so that a
// caller's bad input is refused here: util::ValueError LIMIT_MESSAGE, or
// "processing.<key> must be a whole number of reviews, 0 or more", before
// anything is read.
nlohmann::ordered_json run(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                           const nlohmann::ordered_json& limit = 2, const Judge& judge = {});

// Today's receipt (a fresh one when none is stored for today).
nlohmann::ordered_json schedule_receipt(store::Db& con, const util::Clock& clock);

// One review inside its own work attempt: skipped, stale, failed, exhausted
// or reviewed. An interruption finishes the attempt blocked and re-raises.
std::string _review_due(store::Db& con, const util::Clock& clock, std::int64_t node,
                        const nlohmann::ordered_json& snapshot, const nlohmann::ordered_json& cfg, const Judge& judge,
                        MarkerContext* context);

// {capacity, used, reserve, tight} from the call log, or null when the
// managed allowance does not apply or no capacity is known.
nlohmann::ordered_json _allowance_pressure(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                           std::int64_t reserve);

// Whether a care row (none: never reviewed) needs a review now, given the
// thread's care marker and, when given, the pass's routing marker. Times
// are compared as UTC text.
bool _needs_review(const std::optional<store::Row>& row, const std::string& marker, const std::string& now,
                   const std::optional<std::string>& routing_marker = std::nullopt);

// Whether the assistant's own current work holds the thread: one of its open
// cases carries a current handoff (the installed assistant hold), no
// standing choice of the owner closed, trashed or paused it, its matter is
// not over (no elapsed terminal boundary, no lapsed matter), and no owner
// correction of its source refuses work. Reads fresh rows every time;
// excludes an independent review only.
bool _assistant_admitted(store::Db& con, const util::Clock& clock, std::int64_t node);

}  // namespace kavio::threads::thread_care
