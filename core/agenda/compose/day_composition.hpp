// day_composition: the owner's own day plan, checked before anything is written.
// The blocks are typed wall-clock items ({title, start_local, end_local or
// duration_minutes, basis, note, with_kids}); they are read in the owner's
// zone on one civil day, against his fixed entries of that day (calendar
// planning events that occupy time, his plan-calendar entries, the live
// agenda's anchors and fixed intentions) and against each other.
//
// Contract: reads only, on the caller's connection and thread; never writes
// or commits. A block that cannot stand is answered as a reason text, never
// raised; an unknown zone's error reaches the caller.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::agenda::day_composition {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t MAX_BLOCKS = 40;

// Local wall time.
struct Wall {
  std::optional<util::Instant> at;   // none: the time does not exist that day
  bool ambiguous = false;
  std::string problem;
};
Wall wall_time(const std::string& hm, std::chrono::year_month_day day, const std::string& zone);
// "HH:MM" in the zone; with `day`, the midnight that ends it reads "24:00".
std::string hm_text(util::Instant t, const std::string& zone, const std::optional<std::string>& day = std::nullopt);
// hm_text of many instants in one zone and civil day: the zone's offset and
// the day's closing midnight are looked up once, not per instant.
class HmReader {
 public:
  HmReader(std::string zone, std::string day) : reader_(std::move(zone)), day_(std::move(day)) {}
  std::string text(util::Instant t);          // hm_text(t, zone)
  std::string closing_text(util::Instant t);  // hm_text(t, zone, day)

 private:
  util::ZoneReader reader_;
  std::string day_;
  std::optional<util::Instant> day_end_;
};

// The members of a block item (an object), found in one pass over it;
// `others` counts its keys outside the seven of the block schema.
struct ItemMembers {
  const Json* title = nullptr;
  const Json* start_local = nullptr;
  const Json* end_local = nullptr;
  const Json* duration_minutes = nullptr;
  const Json* basis = nullptr;
  const Json* note = nullptr;
  const Json* with_kids = nullptr;
  std::size_t others = 0;
};
ItemMembers item_members(const Json& item);

// The first shape problem of the blocks as the owner reads it, or none.
std::optional<std::string> items_problem(const Json& blocks);

struct FixedEntry {
  std::string ref, title;
  util::Instant start, end;
  // The title's folded forms (as given, alias, real) of 3 characters or more.
  std::vector<std::string> forms;
};
// The day's fixed entries, each met once.
std::vector<FixedEntry> fixed_entries(store::Db& con, const std::string& local_date, const std::string& zone);
// The same with the day's live agenda already read (plan_mirror::live_agenda's id, none without one).
std::vector<FixedEntry> fixed_entries(store::Db& con, const std::string& local_date, const std::string& zone,
                                      std::optional<std::int64_t> live_agenda_id);
// The text names the entry: its reference or one of its title's forms.
bool cites(store::Db& con, const std::string& text, const FixedEntry& entry);

struct ComposeSpan {
  int number = 0;
  const Json* item = nullptr;   // the call's block item; the blocks outlive the spans
  util::Instant start, end;
  std::vector<std::string> cited;
  bool held = false;
};
struct Spans {
  std::vector<ComposeSpan> spans;
  std::vector<std::string> reasons, warnings;
};
// The blocks as instants of `local_date` in `zone`, with every reason one
// cannot stand (past the day, over already, over an uncited fixed entry,
// over another block) and the warnings of a wall time met twice.
Spans compose_spans(store::Db& con, const std::string& zone, const util::Clock& clock, const Json& blocks,
                    const std::string& local_date, const std::vector<FixedEntry>& entries);

}  // namespace kavio::agenda::day_composition
