// plan_tools_internal: shared pieces of the plan tools' files (saved plans,
// views, compose, publish, revisions). Not part of the room's offer; tests read
// it.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agenda/compose/day_composition.hpp"
#include "chat/plan/plan_tools.hpp"
#include "util/clock.hpp"

namespace kavio::store {
class Db;
class ReadSnapshot;
}  // namespace kavio::store

namespace kavio::chat::plan_tools {

ToolResult pt_result(const std::string& status, const Json& data = nullptr,
                     const std::optional<std::string>& reason = std::nullopt);
ToolResult pt_result(const std::string& status, Json&& data, const std::optional<std::string>& reason = std::nullopt);
Json pt_get(const Json& obj, const char* key);
bool pt_whole(const Json& v);
bool pt_authorised(const Json& selection, const std::string& tool);
std::string pt_zone(const Json& cfg);
util::Instant pt_instant(const std::string& text);

// Identities.
std::string plan_id_for(const char* kind, const std::string& request_key);   // owner_plan / owner_compose
std::string destination_revision(const Json& cfg);
std::string owner_request_hash(const std::string& owner_request);

// Saved plans.
std::optional<Json> saved_plan(store::Db& con, const std::string& plan_id);
// The plan with its revision set (the digest of everything but revision).
Json with_revision(Json plan);
// Sets the plan's revision as with_revision does; its canonical text, as saved.
std::string with_revision_text(Json& plan);
// The same for the plan with its member "blocks" given as canonical text
// (the plan itself holds no "blocks"); the plan's revision is set.
std::string with_revision_text(Json& plan, std::string_view blocks_text);
Json plan_reference(const Json& plan);
// A dated whole-day plan's planning status and the standing work's review
// receipt ({status, moved_blocks}, or null).
struct DatedStatus {
  std::string planning_status = "unassessed";
  Json existing_work_review = nullptr;
};
DatedStatus dated_status(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id,
                         const std::string& agenda_status);
// The 12-field block records of an agenda, by start and id.
Json block_records(store::Db& con, std::int64_t agenda_id);
Json _shown(store::Db& con, const Json& plan, const util::Clock* clock = nullptr);
bool _usable(const Json& shown);
bool _current(store::Db& con, const Json& plan, const Json* cfg = nullptr);
bool _ordinary_anchor(store::Db& con, const Json& block);
Json _public(store::Db& con, const Json& plan, const util::Clock& clock);

// Composition: the blocks are checked on the agenda side.
using agenda::day_composition::ComposeSpan;
using agenda::day_composition::FixedEntry;
using agenda::day_composition::Spans;
using agenda::day_composition::Wall;
using agenda::day_composition::compose_spans;
using agenda::day_composition::fixed_entries;
using agenda::day_composition::HmReader;
using agenda::day_composition::hm_text;
using agenda::day_composition::items_problem;
using agenda::day_composition::wall_time;
Json composed_view(const Json& plan);
// A saved block as the composed view reads it.
// Its texts are views of the saved texts, which outlive it.
struct ViewBlock {
  Json id, title;   // as saved; null when absent
  std::string_view status, start_at, end_at, kind;   // empty when not a text
  std::optional<std::string_view> source_ref;        // none when not a text
};
// composed_view of the plan whose saved blocks are `blocks` (its own member
// "blocks", if any, is not read).
Json composed_view(const Json& plan, std::vector<ViewBlock> blocks);
// composed_basis of a block of that kind and source.
std::optional<std::string> composed_basis_of(std::string_view kind, std::optional<std::string_view> source_ref);
// The canonical text of [items, keep, date], whose digest is a composition's compose_args.
std::string compose_args_text(const Json& items, bool keep, const std::string& date);
ToolResult compose_checks(const Json& cfg, const util::Clock& clock, const Json& args, const Json& selection,
                          std::string* date);
// `checked`: the caller ran compose_checks on these same arguments, so the
// blocks' typed checks, which depend on nothing else, are not run again.
// `reads`: the caller's read transaction, which the reads before the write
// join and which ends before it; without one they open their own.
ToolResult _compose(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& args,
                    const std::string& request_key, const std::string& owner_request, const std::string& date,
                    bool checked = false, store::ReadSnapshot* reads = nullptr);

// Publication.
ToolResult publish(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& args,
                   const std::string& owner_request, const Json& selection);
Json entries_line(store::Db& con, const Json& plan, const util::Clock& clock,
                  const std::function<bool(const Json& block)>& on_calendar);

// Revisions.
ToolResult revisions_execute(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& name,
                             const Json& request_key, const std::string& owner_request, const Json& selection,
                             const std::function<bool()>& is_cancelled);
std::optional<ToolResult> recover_revision(store::Db& con, const Json& cfg, const util::Clock& clock,
                                           const std::string& name, const Json& request_key,
                                           const std::string& owner_request, const Json& authority);

// The day the selection names: plan_date, else plan_day, else today.
std::string selected_day(const Json& selection);

}  // namespace kavio::chat::plan_tools
