// Calendar occurrences: the read-only planning view of calendar rows. One
// occurrence stands for one or more exact duplicates within one calendar,
// with every underlying row listed as `event:<id>`; nothing is deleted.
// Plan-calendar echoes are left out. Stored event roles, vetted travel and
// graph event nodes come from other rooms through the hooks below; until
// those are given they read as none.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::calendar::occurrences {

struct EventRow {
  std::int64_t id = 0;
  std::string ts;
  std::optional<std::string> ts_end;
  std::string source;
  std::string type;
  std::string payload;   // JSON text as stored
  std::int64_t tier = 1;
  std::string ingested_at;
};

struct Occurrence {
  EventRow row;                          // the representative
  std::vector<std::string> source_refs;  // "event:<id>" of every member, in input order
  // The representative's payload as parsed: an object, {} when it does not read.
  std::shared_ptr<const nlohmann::ordered_json> payload;
};

struct StoredRole {
  std::string claim, subject;
  double confidence = 0;
  bool user_confirmed = false;
};

struct Hooks {
  // Stored roles by "event:<id>" for the given refs.
  std::function<std::map<std::string, StoredRole>(store::Db&, const std::vector<std::string>& refs)> stored_roles;
  // The graph node key of a row (source, payload, id, ts); none: no node.
  std::function<std::optional<std::string>(const std::string& source, const std::string& payload, std::int64_t id,
                                           const std::string& ts)>
      event_node_key;
  // Structurally vetted travel rows.
  std::function<std::vector<EventRow>(store::Db&)> vetted_travel;
};

std::set<std::string> plan_event_ids(store::Db& con);
bool is_plan_echo(const EventRow& row, const std::set<std::string>& echo_ids);

std::vector<Occurrence> planning_events(store::Db& con, const Hooks& hooks = {});
// The same, over the calendar rows that start in [from, to) only (the vetted
// travel rows all come, as above): a reader of a few dates need not parse
// the whole mirror.
std::vector<Occurrence> planning_events(store::Db& con, const Hooks& hooks, util::Instant from, util::Instant to);
// Every occurrence of the whole read whose span meets [from, to]: it starts
// at or before `to` and ends at or after `from` (a row without a readable
// end: starts in the window), however long ago it began; and perhaps a few
// rows within days of the window besides, so callers keep their own test.
// Duplicates share their times, so each comes whole, and the order is that
// of the whole read. Short entries are found by their start, long ones (and
// times SQLite does not read) through the mirror's index over their end.
std::vector<Occurrence> planning_events_overlapping(store::Db& con, const Hooks& hooks, util::Instant from,
                                                    util::Instant to);
std::vector<Occurrence> occurrences(store::Db& con, const std::vector<EventRow>& rows, const Hooks& hooks = {});

// What the rule for showing a block reads of it: texts (empty when the
// column is no text) and the agenda id's JSON text (read of anchors only).
struct BlockFacts {
  std::string_view kind, status, title, start_at, end_at, source_ref;
  std::string_view agenda;
};
// A block to show: its position, and for an anchor citing an event the
// occurrence it is attached to (the representative's id, and the refs of
// every member).
struct ShownBlock {
  std::size_t index = 0;
  bool attached = false;
  std::int64_t event_id = 0;
  std::vector<std::string> source_refs;
};
// The rule of visible_blocks over facts the caller keeps, in block order.
std::vector<ShownBlock> shown_blocks(store::Db& con, const std::vector<BlockFacts>& blocks,
                                     const std::vector<Occurrence>* calendar_occurrences = nullptr,
                                     const Hooks& hooks = {});

// Agenda blocks (agenda_id, kind, status, title, start_at, end_at,
// source_ref) to show: moved and skipped ones dropped, anchors citing a
// replaced row re-attached to the one matching occurrence or omitted.
std::vector<nlohmann::ordered_json> visible_blocks(store::Db& con, const std::vector<nlohmann::ordered_json>& blocks,
                                                   const std::vector<Occurrence>* calendar_occurrences = nullptr,
                                                   const Hooks& hooks = {});
// The same, the blocks shown moved out of `blocks` instead of copied.
std::vector<nlohmann::ordered_json> visible_blocks(store::Db& con, std::vector<nlohmann::ordered_json>&& blocks,
                                                   const std::vector<Occurrence>* calendar_occurrences = nullptr,
                                                   const Hooks& hooks = {});

std::optional<EventRow> source_event(store::Db& con, const nlohmann::ordered_json& node);
bool owner_rejected(store::Db& con, const EventRow& row, const nlohmann::ordered_json& payload, const Hooks& hooks = {});
std::optional<std::int64_t> generated_action(store::Db& con, const EventRow& row);

}  // namespace kavio::calendar::occurrences
