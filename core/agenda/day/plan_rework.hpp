// Plan rework around today's entries: what an entry entails (asked through
// the caller's deduction) becomes today's agenda. Timed needs become fixed
// blocks right before, right after or anywhere around their entry; needs
// that are not time are held for the owner as open divergences. Code
// computes every clock time, never lets a need land on something fixed and
// reports what found no room. A real calendar entry is never changed here.
//
// Runs on the caller's connection and thread; on_arrival commits at its end
// (holding a need commits through the divergence store on its own).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::agenda::plan_rework {

using Json = nlohmann::ordered_json;

inline constexpr const char* DEDUCED_PREFIX = "deduced:";
inline constexpr const char* TRAVEL_PREFIX = "travel:";
inline constexpr const char* FALLBACK_WHY = "An estimate only: I could not work out what this needs.";
inline constexpr const char* HELD_KIND = "plan.deduced";
inline constexpr const char* KNOCK_ON_TEXT = "A knock-on effect of the help.";
inline constexpr std::size_t MAX_ENTRIES = 8;

struct Entry {
  std::string ref;     // event:<id>, or the owner-held block's reference
  std::string title;   // aliased
  util::Instant start, end;
  std::string place;   // aliased, may be empty
};

// The deduction of the entries' needs (the consequence engine's `entails`):
// the checked needs, or none when no usable answer was obtained.
using Deduce = std::function<std::optional<std::vector<Json>>(const std::vector<Entry>& entries,
                                                              const std::vector<std::string>& day_lines,
                                                              const std::vector<std::string>& tomorrow_lines)>;

// The owner's configured journey minutes to an aliased place (home to the
// place in `travel_minutes`), when a whole number above 0.
std::optional<int> travel_minutes(store::Db& con, const Json& cfg, const std::string& place);
// (minutes, estimated): the configured route, else
// chat_plan.travel_estimate_minutes (default 30) as an estimate.
std::pair<int, bool> journey(store::Db& con, const Json& cfg, const std::string& place);

// "travel:<ref>[:after]" for a journey, else "deduced:<ref>:<8 hex of the
// lower-cased title's SHA-256>".
std::string _need_ref(const Json& need);

// (start, end) per need, stacked back from start (not before earliest) or on
// from end (not after latest); none where the span would be empty.
using Span = std::optional<std::pair<util::Instant, util::Instant>>;
std::vector<Span> _stacked_before(const std::vector<int>& minutes, util::Instant start, util::Instant earliest);
std::vector<Span> _stacked_after(const std::vector<int>& minutes, util::Instant end, util::Instant latest);

// A commitment the owner stated for today, as the chat's plan tools build it.
struct Stated {
  std::string title;   // aliased
  util::Instant start, end;
  std::string source_ref;   // event:<id>, action:<id> or owner:<16 hex>
  std::string place;        // aliased, may be empty
  std::string kind = "intention";   // anchor when his calendar holds it
  std::optional<std::string> skip_event;   // the calendar entry that is the commitment itself
};

struct Deduction {
  std::string status;   // ok or unavailable
  std::vector<Entry> entries;
  std::vector<Json> needs;        // timed needs to place
  Json held = Json::array();      // [{kind, role, form, title, why}]
};

// What the entries (given, else the owner's remaining entries of today; the
// stated commitment first; at most MAX_ENTRIES) entail. Holding a need
// writes in the caller's transaction; nothing commits.
Deduction deduce(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id,
                 const std::optional<Stated>& stated, const std::optional<std::vector<Entry>>& entries,
                 const Deduce& ask);
// (placed, left): the deduction's needs placed around their entries; an
// entry named by a calendar move of `moves` is placed at its target. No commit.
std::pair<Json, Json> place_around(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id,
                                   const Deduction& plan, const std::vector<std::string>& skip = {},
                                   const Json& moves = Json::array());

// Makes room for a stated commitment: holds it, places its needs right
// before and after, pushes the kept routines it covers to after it, lists
// the calendar entries that would have to move (and those that stay), and
// keeps the span free of guesses. The result record; no commit.
Json make_room(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id, const Stated& c,
               const std::vector<Json>& needs = {}, const std::string& deduction = "ok");
// The day's rework as the chat's plan tools run it: the entries deduced
// once, room made for the stated commitment with only its own needs, the
// other entries' needs placed around where they now stand (following the
// calendar moves), then one commit. {deduction, rework (make_room's record,
// null without a commitment), needs_added, needs_left, held}. Runs in its
// own BEGIN IMMEDIATE, refused inside an open transaction; a failure
// anywhere leaves nothing of it.
Json rework_today(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id,
                  const std::optional<Stated>& stated, const Deduce& ask);
// The agenda's planned baseline blocks of a kept kind, by start.
std::vector<Json> _kept_blocks(store::Db& con, std::int64_t agenda_id);
// A copy of the block row at [start, end), room carved for it.
std::int64_t _place_block(store::Db& con, std::int64_t agenda_id, const Json& row, util::Instant start,
                          util::Instant end);
// Why a calendar entry may not be moved ("custody", "another person", "has a
// place"), or none.
std::optional<std::string> _stays_put(store::Db& con, const Json& cfg, const Json& payload);

// The arriving event's needs deduced and placed around it:
// {status, placed, left, held}, or none when the entry is not today's to plan.
std::optional<Json> on_arrival(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id,
                               std::int64_t event_id, const Deduce& deduce);

}  // namespace kavio::agenda::plan_rework
