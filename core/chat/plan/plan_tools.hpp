// plan_tools: the day plan in Talk. A plan tool saves what the planner (or the
// model's own composition, checked here) produced as a code-owned snapshot in
// sys_kv, `chat_plan.snapshot:<plan id>`, and answers with its plan_reference
// {plan_id, revision}. Model arguments only select a saved plan; every time and
// interval comes from the snapshot or the agenda. Publication proposes
// canonical calendar actions through the outbox, one per block, never twice;
// replans made in Talk can be undone while they are still purely local.
//
// Contract: every outcome is a plan tool result {status, data,
// evidence_refs: [], untrusted: true[, reason]}; storage errors propagate.
// execute runs on the chat turn's connection and refuses to start inside an
// open transaction (the planner and the action writers commit on their own).
// The snapshot is written once per step key; later agenda changes make it
// stale, never different.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agenda/compose/day_composition.hpp"
#include "chat/tool_protocol.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::chat::plan_tools {

using Json = nlohmann::ordered_json;
using tool_protocol::ToolResult;

inline constexpr const char* SNAPSHOT_PREFIX = "chat_plan.snapshot:";
inline constexpr const char* EFFECT_PREFIX = "chat_plan.effect:";
inline constexpr const char* BLOCK_MARKER = "chat_plan_block:";
inline constexpr const char* MOVE_MARKER = "chat_plan_move:";
inline constexpr const char* COMPOSE_TRIGGER = "owner composed plan in Talk";
inline constexpr const char* COMPOSE_RATIONALE = "Kavio composed the day at the owner's request.";
inline constexpr const char* COMPOSE_CONSEQUENCE = "Kavio composed this for your day.";
inline constexpr const char* OPEN_TRANSACTION = "Finish local changes before planning or calendar execution";
inline constexpr std::size_t MAX_BLOCKS = agenda::day_composition::MAX_BLOCKS;

// The seven plan tools, in catalogue order.
std::vector<tool_protocol::ToolSpec> catalogue();

// Runs one plan tool. `selection` is the turn's write selection (authorized
// tools, plan day or date, plan reference, plan change, commitment entry,
// tainted); nothing in it comes from model text.
ToolResult execute(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& name, const Json& args,
                   const Json& request_key = Json(), const std::string& owner_request = "",
                   const Json& selection = Json(), const std::function<bool()>& is_cancelled = {});

// The canonical receipt of an interrupted write step, or none when nothing
// can be proven. `authority` is the turn's stored owner plan authority.
std::optional<ToolResult> recover_receipt(store::Db& con, const Json& cfg, const util::Clock& clock,
                                          const std::string& name, const Json& request_key,
                                          const std::string& owner_request, const Json& authority);

// The before/after view of one agenda revision in local time, or none when
// the revision is missing or its payload lacks before or after. `aliased`
// gives the model-facing form: alias titles and no undo reference.
std::optional<Json> change_display(store::Db& con, std::int64_t revision_id, const Json* cfg = nullptr,
                                   const util::Clock* clock = nullptr, bool aliased = false);

// stated, estimated or inferred for a block composed in Talk, else none.
std::optional<std::string> composed_basis(const Json& block);

// today, tomorrow (in the configured zone) or an ISO date; util::ValueError
// for anything else.
std::string _plan_date(const Json& cfg, const util::Clock& clock, const std::string& day);

// SHA-256 hex of the canonical JSON (sorted keys, "," and ":", non-ASCII kept).
std::string digest(const Json& value);

// The owner's window form of one plan step's result: a composed or prepared
// plan as its entries (real titles, estimates marked) on its day, or a saved
// plan change as its changed blocks with their reason. None otherwise.
std::optional<Json> window_receipt(store::Db& con, const Json& cfg, const std::string& name, const Json& result);

// Wires the plan tools into the write tools and the planner's evidence seams.
void install();

}  // namespace kavio::chat::plan_tools
