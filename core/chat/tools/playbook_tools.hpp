// playbook_tools: standing procedures the owner teaches in chat. The save is
// bound to his literal wording by the owner plan authority and takes no
// arguments; reads give the model metadata only, never the steps. No playbook
// grants authority to act.
//
// Contract: the playbook store (memory/playbooks) holds the procedures;
// metadata raises util::ValueError for a key that is no playbook tag (the
// read tools answer it as invalid arguments); nothing else raises.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "chat/tool_protocol.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::chat::playbook_tools {

using Json = nlohmann::ordered_json;

tool_protocol::ToolSpec save_tool();
// The frozen selection, or null.
Json authorize(store::Db& con, const std::string& owner_request, const Json& selected);
tool_protocol::ToolResult save(store::Db& con, const util::Clock& clock, const Json& selection,
                               const std::string& request_key, const std::string& owner_request);
tool_protocol::ToolResult metadata(store::Db& con, const util::Clock& clock, const Json& scope, const Json& applicability);
bool replay_permitted(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& receipt);
// The owner-only display of a stored playbook_read, or null.
Json render_local(store::Db& con, const util::Clock& clock, const Json& receipt);

inline constexpr const char* SAVE_REQUIRES =
    "The owner's named scope, applicability and exact steps are required";

}  // namespace kavio::chat::playbook_tools
