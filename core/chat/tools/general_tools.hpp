// general_tools: three small read-only locators shared by the owner's chat and
// the background assistant's loop: general_search (current records of one kind
// by keywords, with exact references), general_read (one such reference) and
// general_time (minutes added to a local wall-clock reading). The search and
// the read add no data access of their own: they go through the read tools and
// the memory search, and every hit and read is checked again against the
// current grants.
//
// Contract: no writes, no locks; runs on the caller's connection and thread.
// Refusals carry a `reason` code. With `background` every grant lookup of the
// call sees the proactive grant; `module` narrows every source check and is
// chosen by the calling host, never by the model.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/tool_protocol.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::chat::general_tools {

using tool_protocol::ToolResult;
using tool_protocol::ToolSpec;

std::vector<ToolSpec> catalogue();

ToolResult execute(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, std::string_view name,
                   const nlohmann::ordered_json& arguments, bool background = false,
                   const std::optional<std::string>& module = std::nullopt);

// Runs the call again and answers whether the fresh result equals `previous`.
bool replay_permitted(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                      std::string_view name, const nlohmann::ordered_json& arguments,
                      const nlohmann::ordered_json& previous, bool background = false,
                      const std::optional<std::string>& module = std::nullopt);

// Seams of tools whose services live in rooms above chat.
struct Services {
  // calendar_search (query, limit) and calendar_read (event_id) of the chat
  // calendar tools. Unset: unavailable (`calendar_tools_unavailable`).
  std::function<ToolResult(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&, std::string_view name,
                           const nlohmann::ordered_json& arguments, bool background)>
      calendar;
  // memory_search (query, limit, module): {status, data: {items}}. Unset:
  // unavailable.
  std::function<ToolResult(store::Db&, const util::Clock&, const std::string& query, int limit,
                           const std::optional<std::string>& module)>
      memory_search;
};
Services& services();

// The memory search the application fills in: a keyword match over the
// ranked current memories of the module.
ToolResult memory_keyword_search(store::Db& con, const util::Clock& clock, const std::string& query, int limit,
                                 const std::optional<std::string>& module);

}  // namespace kavio::chat::general_tools
