// The guess lane of a planner pass: every baseline activity slot nothing real
// claimed is offered to a model in pieces of at most 90 minutes, which may
// put one specific, bounded activity into each; accepted guesses become
// `guess` blocks, shown as guesses and replaced by real work later. No guess
// goes into a composed day, elapsed time or a span kept free.
//
// Contract: the caller's connection (one thread). `_propose_guesses` calls a
// model and must run with no write lock held; `_write_guesses` and
// `keep_free_of_guesses` write inside the caller's transaction and never
// commit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agenda/planner/day_planner.hpp"
#include "agenda/planner/day_planner_material.hpp"
#include "agenda/planner/whole_life_context.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::agenda::guess_lane {

using Json = nlohmann::ordered_json;

inline constexpr const char* GUESS_KIND = "guess";
inline constexpr const char* GUESS_PREFIX = "guess:";
inline constexpr const char* GUESS_PURPOSE = "day-planning-guess";
inline constexpr const char* NO_GUESS_PREFIX = "plan.no_guess:";
inline constexpr int GUESS_MAX_MINUTES = 90;
inline constexpr int GUESS_MIN_MINUTES = 30;
inline constexpr int GUESS_PRIORITY = 35;
inline constexpr const char* GUESS_CONSEQUENCE = "A guess, not something you agreed to; real work replaces it.";
inline constexpr const char* GUESS_REASON = "Best guess for this slot.";
inline constexpr const char* COMPACT_STANCE = "You help the owner plan their life from current local evidence.";
const std::vector<std::string>& GUESS_KINDS();
const std::map<std::string, std::string>& GUESS_KIND_NOTES();

struct _GuessSlot {
  int id = 0;
  std::int64_t block_id = 0;
  std::string key;
  util::Instant start, end;
  std::string kind, placeholder;
  long long minutes() const;
};

// True for a block of kind `guess`; false when the value has no kind.
bool is_guess(const Json& block);

void keep_free_of_guesses(store::Db& con, std::int64_t agenda_id, util::Instant start, util::Instant end);
std::vector<std::pair<util::Instant, util::Instant>> no_guess_spans(store::Db& con, std::int64_t agenda_id);

// kinds empty: every guess kind.
std::vector<_GuessSlot> _guess_slots(store::Db& con, std::int64_t agenda_id, std::optional<util::Instant> not_before,
                                     const std::set<std::int64_t>& exclude_blocks, const Json& cfg, bool refresh,
                                     const std::set<std::string>& kinds = {});

struct GuessInput {
  const day_planner::Material* material = nullptr;
  std::vector<std::string> basis_refs;
  std::optional<util::Instant> not_before;
  std::string scope;                        // "a future day" or "the viable remainder of today"
  std::vector<Json> evidence_proposals;     // their slot ids point into `evidence_slots`
  std::map<int, std::int64_t> evidence_slots;   // evidence slot id -> block id
  day_planner::Ask guess;                   // injected model
  bool whole_day = false;
  std::function<void()> check;              // raises PlanConflict
  std::string stance;
};
struct Proposed {
  std::vector<std::pair<_GuessSlot, Json>> accepted;
  std::map<std::string, std::string> dispositions;   // slot key -> disposition
  std::vector<std::string> codes;
};
Proposed _propose_guesses(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id,
                          const GuessInput& in);

struct Written {
  int count = 0;
  std::map<std::string, std::string> dispositions;
};
Written _write_guesses(store::Db& con, const util::Clock& clock, std::int64_t agenda_id,
                       const std::vector<std::pair<_GuessSlot, Json>>& accepted, std::optional<util::Instant> not_before,
                       bool refresh);

}  // namespace kavio::agenda::guess_lane

namespace kavio::agenda::day_planner {

inline constexpr const char* WHOLE_LIFE_PURPOSE = "whole-life-planning";
inline constexpr const char* WHOLE_LIFE_WHY = "You chose this activity for this date.";

struct WholeLifeChoices {
  std::optional<whole_life_context::WholeLifeContext> context;
  std::vector<Json> proposals;
  std::vector<std::pair<guess_lane::_GuessSlot, Json>> guesses;
};
// The consented cloud arrangement of a future whole day over id-only typed
// context; nothing (silently) without both consents, on any error or reply
// out of shape. A cancellation still raises PlanConflict.
WholeLifeChoices _whole_life_choices(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id,
                                     const std::string& horizon, const std::vector<std::string>& candidate_refs,
                                     const std::vector<OfferedSlot>& slots, const std::function<void()>& check);

}  // namespace kavio::agenda::day_planner
