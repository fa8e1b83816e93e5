/*
 * Bounds how many model calls and tool steps a slice and a whole job may spend, and turns model
 * answers and tool calls into canonical text for classifying and hashing. The count lives in the
 * caller's record: a Slice notes it at construction, reads it again at each check and raises it on
 * reserve, so a later Slice over the same record carries on from there.
 */
#include "chat/agent_runtime.hpp"

#include "util/crypto.hpp"
#include "util/json_text.hpp"

namespace kavio::chat::agent_runtime {

namespace {

std::int64_t runtime_calls_of(const nlohmann::ordered_json& progress) {
  if (!progress.is_object()) return 0;
  auto it = progress.find("calls");
  if (it == progress.end() || !it->is_number_integer()) return 0;
  return it->get<std::int64_t>();
}

}  // namespace

Slice::Slice(nlohmann::ordered_json& progress_record, std::int64_t tools, std::int64_t calls_limit,
             std::int64_t tools_limit)
    : progress(progress_record),
      start_calls(runtime_calls_of(progress_record)),
      start_tools(tools),
      calls_per_slice(calls_limit),
      tools_per_slice(tools_limit) {}

std::int64_t Slice::calls() const { return runtime_calls_of(progress); }

bool Slice::exhausted() const { return calls() >= calls_per_slice * MAX_SLICES; }

bool Slice::ready(std::int64_t tools) const {
  // The job bound is tested first, so a late slice can get less than its share: with 16 calls per
  // slice, one that starts at 40 stops after 8, at 48.
  return !exhausted() && calls() - start_calls < calls_per_slice && tools - start_tools < tools_per_slice;
}

bool Slice::can_add_tool(std::int64_t tools) const { return tools < tools_per_slice * MAX_SLICES; }

void Slice::reserve_call() {
  const auto next = calls() + 1;
  // A record that is not an object is replaced, as a keyed write into a string or number would
  // throw.
  if (!progress.is_object()) progress = nlohmann::ordered_json::object();
  progress["calls"] = next;
}

std::string canonical_text(const nlohmann::ordered_json& value) {
  return util::json_text(value, util::JsonForm::Canonical, util::NonAscii::Keep);
}

tool_protocol::ToolResponse inspect(const nlohmann::ordered_json& response,
                                    const std::vector<tool_protocol::ToolSpec>& catalogue, bool allow_narration) {
  // Canonical text of a string would add quotes and escapes, so strings skip it.
  const std::string text = response.is_string() ? response.get<std::string>() : canonical_text(response);
  return tool_protocol::inspect_response(text, catalogue, tool_protocol::DEFAULT_MAX_CALLS, allow_narration);
}

std::string step_identity(const std::string& name, const nlohmann::ordered_json& arguments,
                          const std::optional<nlohmann::ordered_json>& selection) {
  auto list = nlohmann::ordered_json::array({name, arguments});
  if (selection) {
    // The marker gives a null selection a list of four, distinct from the two of no selection.
    list.push_back("selection");
    list.push_back(*selection);
  }
  return util::sha256_hex(canonical_text(list)).substr(0, 24);
}

}  // namespace kavio::chat::agent_runtime
