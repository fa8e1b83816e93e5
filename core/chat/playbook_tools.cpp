/*
 * Answers for a playbook with nothing stored in it: `save` returns a rejected result carrying
 * `SAVE_REQUIRES`, and `metadata` returns a missing one that echoes the scope and applicability it
 * was given. `replay_permitted` calls `metadata` again to test an earlier receipt, and
 * `render_local` goes through that test first. The database handle is passed along but not read or
 * written here.
 */
#include "chat/playbook_tools.hpp"

namespace kavio::chat::playbook_tools {

tool_protocol::ToolSpec save_tool() {
  // The schema takes no arguments at all, so a tool call cannot bring its own wording for the
  // rule.
  return tool_protocol::tool_spec(
      "playbook_save", "Save the standing rule or correction already bound to the owner's literal wording.",
      {{"type", "object"}, {"properties", Json::object()}, {"required", Json::array()}, {"additionalProperties", false}});
}

// Without a playbook store nothing can be bound: the selection never freezes.
Json authorize(store::Db&, const std::string&, const Json&) { return Json(); }

tool_protocol::ToolResult save(store::Db& con, const util::Clock&, const Json& selection, const std::string&,
                               const std::string& owner_request) {
  const Json frozen = selection.is_object() && selection.contains("playbook")
                          ? authorize(con, owner_request, selection["playbook"])
                          : Json();
  (void)frozen;
  return {{"status", "rejected"}, {"data", Json::object()}, {"evidence_refs", Json::array()}, {"reason", SAVE_REQUIRES}};
}

tool_protocol::ToolResult metadata(store::Db&, const util::Clock&, const Json& scope, const Json& applicability) {
  return {{"status", "missing"},
          {"data",
           {{"scope", scope},
            {"applicability", applicability},
            {"state", "missing"},
            {"memory_id", nullptr},
            {"revision", nullptr},
            {"local_display", false},
            {"action_authority", false}}},
          {"evidence_refs", Json::array()},
          {"untrusted", true}};
}

bool replay_permitted(store::Db& con, const Json&, const util::Clock& clock, const Json& receipt) {
  if (!receipt.is_object() || !receipt.contains("data") || !receipt["data"].is_object()) return false;
  const Json& d = receipt["data"];
  if (!d.contains("scope") || !d.contains("applicability")) return false;
  // Rebuilding from the receipt's own scope and applicability means just the missing form compares
  // equal; one extra key, or `local_display` set to true, makes it false.
  return metadata(con, clock, d["scope"], d["applicability"])["data"] == d;
}

Json render_local(store::Db& con, const util::Clock& clock, const Json& receipt) {
  if (!replay_permitted(con, Json::object(), clock, receipt) || receipt["data"].value("local_display", false) != true)
    return Json();
  return Json();
}

}  // namespace kavio::chat::playbook_tools
