// The day planner's time arithmetic: the usable free time of an agenda
// (slots), a slot's place in the day's strip, the floor check of a
// placement, and the writes of a placed item into its slot with the
// remainders on either side. Models only ever choose a slot; every instant
// is decided here.
//
// Everything runs on the caller's connection inside the caller's
// transaction (the planner's savepoint); nothing here locks or commits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agenda/plan_lang.hpp"
#include "agenda/store.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::agenda::day_planner {

using Json = nlohmann::ordered_json;

inline constexpr int MIN_SLOT_MINUTES = 45;
inline constexpr int MAX_SUGGESTION_MINUTES = 90;
inline constexpr int MIN_REMAINDER_MINUTES = 15;
inline constexpr int SUGGESTION_PRIORITY = 40;
inline constexpr const char* _FREE_TITLE = FREE_TITLE;
inline constexpr const char* _FREE_REASON = FREE_REASON;
inline constexpr const char* _FREE_CONSEQUENCE = FREE_CONSEQUENCE;
inline constexpr const char* _LIVE_FACT_LAYER = "layer1";
inline constexpr const char* SUGGESTION_CONSEQUENCE = "A grounded proposal; use Adapt or Undo to correct it.";

// A copy of the block (every column) with `available_end_at` added, and the
// offered start.
struct Slot {
  Json block;
  util::Instant start;
};

struct Terrain {
  util::Instant day_start;
  long long wake_min = 0;   // elapsed minutes from day_start
};

// Free and baseline slots in time order, then guess slots in time order.
std::vector<Slot> _slots(store::Db& con, std::int64_t agenda_id, std::optional<util::Instant> not_before = std::nullopt,
                         int smallest = MIN_SLOT_MINUTES, const Json* cfg = nullptr, bool include_guesses = true);

Terrain _terrain(store::Db& con, const Json* cfg, std::int64_t agenda_id);

std::string _slot_meaning(const Json& block, util::Instant offered, util::Instant day_start, long long wake_min);
std::string _debt_line(store::Db& con, const std::string& date);

// The end of an item placed at the offered start; minutes none: 90.
util::Instant _cut(const Json& block, util::Instant offered, std::optional<int> minutes, bool exact);

// The slot with its available end cut back to the earliest deadline; none
// when less than minimum minutes remain. No deadlines: the slot unchanged.
std::optional<Slot> _bounded(const Slot& slot, const std::vector<util::Instant>& deadlines, int minimum);

// The strip after placing that one item; non-empty breaches refuse it.
plan_lang::Placement _strip_after(store::Db& con, std::int64_t agenda_id, const Terrain& terrain, const Slot& slot,
                                  const std::optional<std::string>& kind, std::optional<int> minutes, bool readd = true,
                                  std::optional<int> not_before_min = std::nullopt, bool exact = false);

// Replaces the slot's block by the suggestion and its remainders; the
// suggestion's id.
std::int64_t _write_suggestion(store::Db& con, std::int64_t agenda_id, const Slot& slot, const std::string& title,
                               const std::string& why, const std::vector<std::string>& refs,
                               const std::optional<std::string>& kind = std::nullopt,
                               std::optional<int> minutes = std::nullopt, const std::string& source_ref = "",
                               bool exact = false);
std::int64_t _insert_remainder(store::Db& con, std::int64_t agenda_id, const Json& slot_block, util::Instant start,
                               util::Instant end);
std::int64_t _insert_free(store::Db& con, std::int64_t agenda_id, util::Instant start, util::Instant end,
                          const std::string& reason, const std::string& consequence);

}  // namespace kavio::agenda::day_planner
