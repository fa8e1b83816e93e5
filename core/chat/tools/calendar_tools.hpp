// calendar_tools: bounded calendar discovery over the retained calendar
// records, code-owned time resolution, and the hand-off of the owner's calendar
// request to the action outbox. Tool text and record titles grant no authority;
// this module never touches a calendar: every create, update or cancel becomes
// one proposed action row, and the outbox decides and acts.
//
// Contract: every outcome is a ToolResult; storage errors are not caught.
// Writes go through the proposal seam and never inside an open transaction.
// A request identity makes a write idempotent: its marker reference is found
// through the outbox's reference index. The selection is caller-owned and
// never filled from model text.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chat/tool_protocol.hpp"
#include "deliver/push.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::chat::calendar_tools {

using tool_protocol::ToolResult;
using Json = nlohmann::ordered_json;

// The typed-time keys, in order.
const std::vector<std::string>& _TYPED_TIME_FIELDS();

std::vector<tool_protocol::ToolSpec> catalogue();

ToolResult execute(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& name, const Json& args,
                   const Json& request_key = nlohmann::ordered_json(), const std::string& owner_request = "",
                   const Json& selection = nlohmann::ordered_json());
// The outcome of an interrupted `calendar_create`, or none when nothing is known.
std::optional<ToolResult> recover_create(store::Db& con, const Json& cfg, const util::Clock& clock,
                                         const Json& request_key, const Json& args, const std::string& owner_request);
// The checked time fields of one mail read; the mail's words never leave.
ToolResult project_source_time(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& args,
                               const Json& result);
// Whether a delayed mail-sourced create still refers to the exact retained mail.
bool source_action_current(store::Db& con, const std::vector<std::string>& refs);

// Shared helpers.
bool calendar_permitted(store::Db& con, const Json& cfg);
bool args_valid(const Json& args, const Json& schema);
ToolResult action_receipt(store::Db& con, const util::Clock& clock, std::int64_t action_id,
                    std::optional<std::int64_t> rec_id = std::nullopt);
std::string provider_binding(const Json& cfg);
// The delivery push handed to proposals.
deliver::Push channels();

// A retained calendar record's view; the revision is the SHA-256 of the
// whole row's canonical JSON.
Json view_of(const Json& row);
std::string revision_of(const Json& row);

// Seams for the provider read-back, filled by the calendar-reading room.
// observe(con, cfg, clock, action row) -> {status verified|not_observed|
// unverified, data, evidence_refs[, reason][, error_type]}. Unset: readback
// is unavailable. Replace at start-up, never while chat runs.
struct Services {
  std::function<Json(store::Db&, const Json& cfg, const util::Clock&, const Json& action_row)> observe;
  // The retained mail read (`source_read` of the read tools) for a mail-sourced entry.
  std::function<Json(store::Db&, const Json& cfg, const util::Clock&, const Json& args)> source_read;
};
Services& services();

}  // namespace kavio::chat::calendar_tools
