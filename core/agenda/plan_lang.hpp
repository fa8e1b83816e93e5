// The plan language: the closed vocabulary every day plan is written in
// (thirteen atom kinds, phases, day shapes, week budgets) and the integer
// arithmetic that tiles a stretch of a day with typed fills and settles
// items placed on such a strip.
//
// Pure: no database, model or clock. Minutes are whole minutes in the
// caller's day coordinate, the wake time in the same coordinate; the same
// arguments always give the same result. Safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.hpp"

namespace kavio::agenda::plan_lang {

struct KindSpec {
  std::string kind;
  int min_minutes = 0;
  int elastic = 0;   // 0 not at all .. 4 very
  bool movable = false;
  bool splittable = false;
  std::string anchor;
  std::vector<std::string> satisfies;
  int energy = 0;    // -2 spends .. +2 restores
  std::string note;
};

// The thirteen kinds in table order.
const std::vector<std::string>& KINDS();
bool is_kind(std::string_view kind);
const std::map<std::string, KindSpec>& KIND_SPECS();
// KIND_SPECS().at(kind); std::out_of_range for a value that is no kind.
const KindSpec& spec(const std::string& kind);

const std::map<std::string, std::string>& DISPLAY_FORMS();
std::string display_kind(const std::string& kind);

const std::vector<std::string>& ANCHOR_CLASSES();
const std::vector<std::string>& SATISFIES_TAGS();

inline constexpr int GRID_MIN = 15;
inline constexpr int WAKE_REGULARITY_MAX_DRIFT_MIN = 60;
inline constexpr int LEISURE_DAY_MIN_MIN = 120;
inline constexpr int LEISURE_DAY_MAX_MIN = 300;
inline constexpr int MIN_RESIDUE_MIN = 30;
inline constexpr int WIND_DOWN_MAX_MIN = 60;
inline constexpr int NIGHT_OFFSET_MIN = 780;
inline constexpr int SHAPE_END_OFFSET_MIN = 2880;
inline constexpr const char* SLEEP_TITLE = "Sleep";
inline constexpr const char* TRANSITION_TITLE = "Transition";
inline constexpr const char* WIND_DOWN_TITLE = "Wind-down";

struct Phase {
  std::string name;
  int from;
  std::optional<int> to;   // none: open
};
const std::vector<Phase>& PHASES();

// Budget name -> weekly dose, in table order.
const std::vector<std::pair<std::string, int>>& WEEK_BUDGETS();
// Satisfies tag -> the budget charged in minutes.
const std::map<std::string, std::string>& WEEK_MINUTE_TAGS();

// The shortest honest block of a kind: max(min_minutes, MIN_RESIDUE_MIN).
int _min_block(const std::string& kind);

// kind none = unassigned space (empty title). Covers [start, end).
struct Fill {
  std::optional<std::string> kind;
  int start = 0, end = 0;
  std::string title;
  bool operator==(const Fill&) const = default;
};
struct Item {
  std::optional<std::string> kind;
  int start = 0, end = 0;
};

struct Zone {
  int start_off = 0, end_off = 0;
  std::string kind, title;
  std::optional<std::string> lead_kind;
  std::string lead_title;
  int lead_minutes = 0;
  std::optional<int> block_max;
  std::optional<std::string> fallback_kind;
  std::string fallback_title;
};
const std::map<std::string, std::vector<Zone>>& DAY_SHAPES();
// The zones of a shape name (underscores read as hyphens); ValueError
// "unknown day-shape: 'x'" for any other name.
const std::vector<Zone>& shape_zones(const std::string& shape);

std::string phase_of(int offset_minutes);
// mode "floor", "ceil" or "nearest"; ValueError "unknown snap mode: 'x'".
int snap_to_grid(int minutes, std::string_view mode = "nearest");
// Whole minutes from start to end, rounded down; ValueError for a naive value.
long long minutes_between(const util::DateTime& start, const util::DateTime& end);

std::vector<Fill> fill_gap(int gap_start_min, int gap_end_min, int wake_min, const std::string& shape,
                           int leisure_before_min = 0, bool closing = false);

bool placement_space(const std::optional<std::string>& kind);
int piece_floor(const std::string& kind);

std::vector<Fill> _merge_adjacent(std::vector<Fill> fills);

struct Placement {
  std::vector<Fill> fills;
  std::map<std::string, int> displaced, readded, carried, breaches;
  std::map<std::string, int> week_debt() const;
};

Placement place(std::vector<Fill> fills, const std::vector<Item>& items, int wake_min, bool readd = true,
                std::optional<int> not_before = std::nullopt, const std::map<std::string, int>& fixed = {},
                const std::set<std::string>& removed = {});

}  // namespace kavio::agenda::plan_lang
