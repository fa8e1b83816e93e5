// durable_work_tools: the owner's control, through chat, of durable local
// document work: park its preparation until a time or his resume, queue it now,
// release parked work, read its state. Authority comes from the host's
// selection, never from the model; the work itself is the responsibility room's
// parked work.
//
// Contract: every failure is a refusal {status "rejected", reason}; only
// storage errors raise. Runs on the caller's connection with no transaction
// open.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "chat/tool_protocol.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::chat::durable_work_tools {

std::vector<tool_protocol::ToolSpec> catalogue();

tool_protocol::ToolResult execute(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                  const std::string& name, const nlohmann::ordered_json& args,
                                  const nlohmann::ordered_json& request_key, const std::string& owner_request,
                                  const nlohmann::ordered_json& selection = nlohmann::ordered_json());

}  // namespace kavio::chat::durable_work_tools
