/*
 * Sorts a model's reply into prose, tool calls, a reply intent or a broken attempt, without
 * running a tool. The draft loses its outer blanks and code fence and is then parsed strictly. An
 * object with a reserved key goes on to the two reply intents and after them to the tool envelope,
 * whose calls are checked one by one against the schema of the catalogue entry they name. Faults
 * are gathered as texts, cut to MAX_ERRORS, and correction_prompt turns such a list into feedback
 * for the model.
 */
#include "chat/tool_protocol.hpp"

#include <unordered_map>

#include "privacy/regex.hpp"
#include "privacy/text.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/jsonschema.hpp"
#include "util/strict_json.hpp"

namespace kavio::chat::tool_protocol {

using nlohmann::ordered_json;

namespace {

bool protocol_is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A view into the draft, which the fence stripping below cuts further without copying.
std::string_view protocol_trim(std::string_view s) {
  while (!s.empty() && protocol_is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && protocol_is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// A fenced block loses its opening line (fence and language tag) and a
// closing fence line.
std::string_view protocol_unfence(std::string_view draft) {
  std::string_view text = protocol_trim(draft);
  if (text.substr(0, 3) != "```") return text;
  const auto nl = text.find('\n');
  // An opening fence with no line after it leaves an empty text, since the whole draft was the
  // fence line.
  text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  const auto last_nl = text.rfind('\n');
  const std::string_view last = last_nl == std::string_view::npos ? text : text.substr(last_nl + 1);
  // The closing fence is cut off when it stands alone on the last line. A reply that broke off
  // before it keeps its text, so the truncated JSON still reaches the parser and is reported.
  if (protocol_trim(last) == "```") text = last_nl == std::string_view::npos ? std::string_view{} : text.substr(0, last_nl);
  return protocol_trim(text);
}

// Matches a reserved key in double quotes, in single quotes or bare, with a colon after it, so
// that {'tool_calls': []} is still seen as an attempt although it is not JSON. The word boundary
// keeps a bare my_tool_calls: from matching.
const privacy::Regex& protocol_reserved_key() {
  static const privacy::Regex re(
      "(?:\"(?:tool_calls|owner_plan|reply_only|other_reply)\""
      "|'(?:tool_calls|owner_plan|reply_only|other_reply)'"
      "|\\b(?:tool_calls|owner_plan|reply_only|other_reply))\\s*:");
  return re;
}

// Tells a broken tool request from prose. Text must open with a brace or bracket to count, so a
// sentence that merely mentions tool_calls: [] stays an answer.
bool protocol_attempted(std::string_view text) {
  if (text.empty() || (text.front() != '{' && text.front() != '[')) return false;
  // The pattern engine wants valid UTF-8; invalid bytes cannot form a key.
  if (util::is_valid_utf8(text)) return protocol_reserved_key().search(text);
  return protocol_reserved_key().search(privacy::valid_utf8(text));
}

ToolResponse protocol_invalid(std::vector<std::string> errors) {
  // inspect_response looks at the limit between calls, so the schema faults of one call can carry
  // the list past MAX_ERRORS; the surplus is cut here.
  if (errors.size() > MAX_ERRORS) errors.resize(MAX_ERRORS);
  return ToolResponse{"invalid", std::nullopt, std::move(errors)};
}
ToolResponse protocol_invalid(std::string error) { return protocol_invalid(std::vector<std::string>{std::move(error)}); }

}  // namespace

ordered_json ToolSpec::as_json() const {
  return ordered_json{{"name", name}, {"description", description}, {"parameters", parameters}};
}

ToolSpec tool_spec(std::string name, std::string description, ordered_json parameters) {
  // Compiling has to come before the return, which moves `parameters` away.
  auto compiled = std::make_shared<const util::jsonschema::Schema>(util::jsonschema::compile(parameters));
  return ToolSpec{std::move(name), std::move(description), std::move(parameters), std::move(compiled)};
}

// Demands a string name and an object of parameters. A description that is missing or not a string
// becomes an empty text instead of an error.
ToolSpec tool_spec_from_json(const ordered_json& entry) {
  if (!entry.is_object()) throw util::ValueError("tool catalogue entry must be an object");
  const auto name = entry.find("name");
  const auto params = entry.find("parameters");
  if (name == entry.end() || !name->is_string() || params == entry.end() || !params->is_object())
    throw util::ValueError("tool catalogue entry needs a name and a parameters object");
  const auto desc = entry.find("description");
  return tool_spec(name->get<std::string>(),
                   desc != entry.end() && desc->is_string() ? desc->get<std::string>() : std::string(), *params);
}

std::optional<ToolEnvelope> ToolResponse::envelope() const {
  // The at() calls below rely on the checks of inspect_response, which gives the kind "calls" to a
  // payload whose entries have a string name and their arguments. A response built by hand must
  // keep that shape, or at() throws.
  if (kind != "calls" || !payload) return std::nullopt;
  ToolEnvelope env;
  if (auto it = payload->find("owner_plan"); it != payload->end()) env.owner_plan = *it;
  for (const auto& call : payload->at("tool_calls"))
    env.tool_calls.push_back(ToolCall{call.at("name").get<std::string>(), call.at("arguments")});
  return env;
}

ToolResult result(std::string_view status) {
  return ordered_json{{"status", std::string(status)}, {"data", nullptr}, {"evidence_refs", ordered_json::array()}};
}

ToolResponse inspect_draft(const ordered_json& draft, const std::vector<ToolSpec>& catalogue, std::size_t max_calls,
                              bool allow_narration) {
  if (!draft.is_string()) return protocol_invalid(NOT_TEXT);
  return inspect_response(std::string_view(draft.get_ref<const std::string&>()), catalogue, max_calls,
                          allow_narration);
}

ToolResponse inspect_response(std::string_view draft, const std::vector<ToolSpec>& catalogue, std::size_t max_calls,
                              bool allow_narration) {
  const std::string_view text = protocol_unfence(draft);
  // Decided before parsing, because a parse failure needs it: broken JSON with a reserved key is
  // an invalid request, broken JSON without one is ordinary text.
  const bool attempted = protocol_attempted(text);
  // The answer for a reply that holds no envelope: a final answer normally, but an error when the
  // caller allows narration, since a declared intent is then required.
  const ToolResponse unstructured =
      allow_narration ? protocol_invalid(NARRATION_REQUIRED) : ToolResponse{"final", std::nullopt, {}};

  auto parsed = util::try_parse_strict_json(text);
  if (!parsed) return attempted ? protocol_invalid(INVALID_JSON) : unstructured;
  ordered_json& value = *parsed;
  // The array [1, 2, 3] counts as text here, while [{"tool_calls":[]}] is an attempt and is told
  // to send one object.
  if (!value.is_object()) return attempted ? protocol_invalid(NOT_ONE_OBJECT) : unstructured;

  // The reply intents come before the tool envelope, so {"reply_only": {}, "tool_calls": []} gets
  // the reply-only error and not the one for a mixed envelope.
  if (auto it = value.find("reply_only"); it != value.end()) {
    if (allow_narration && value.size() == 1 && it->is_object()) return ToolResponse{"narration", *it, {}};
    return protocol_invalid(REPLY_ONLY_MIXED);
  }
  if (auto it = value.find("other_reply"); it != value.end()) {
    if (allow_narration && value.size() == 1 && it->is_object() && it->size() == 1 && it->contains("basis")) {
      const auto& basis = (*it)["basis"];
      if (basis == "general_knowledge" || basis == "clarification") return ToolResponse{"ordinary_reply", *it, {}};
    }
    return protocol_invalid(OTHER_REPLY_BASIS);
  }
  const auto calls = value.find("tool_calls");
  const auto plan = value.find("owner_plan");
  // A reserved key that sits deeper in the object does not make an envelope; it must stand at the
  // top level.
  if (calls == value.end() && plan == value.end()) return unstructured;
  for (const auto& item : value.items())
    if (item.key() != "tool_calls" && item.key() != "owner_plan") return protocol_invalid(MIXED_ENVELOPE);
  // An owner_plan without tool_calls also ends here, with the message about the number of calls.
  if (calls == value.end() || !calls->is_array() || calls->empty() || calls->size() > max_calls)
    return protocol_invalid("tool_calls must contain between 1 and " + std::to_string(max_calls) + " calls.");
  if (plan != value.end() && !plan->is_object()) return protocol_invalid(OWNER_PLAN_OBJECT);

  // A later entry of the same name is the one checked.
  std::unordered_map<std::string_view, const ToolSpec*> by_name;
  // The keys are views into the catalogue's own names, so the map must not outlive `catalogue`.
  for (const auto& spec : catalogue) by_name[spec.name] = &spec;

  std::vector<std::string> errors;
  std::size_t index = 0;
  for (const auto& call : *calls) {
    if (errors.size() >= MAX_ERRORS) break;
    // The index moves on before the checks, so a call skipped by `continue` keeps its number and a
    // fault in the second call is still reported as tool_calls[1].
    const std::string prefix = "tool_calls[" + std::to_string(index++) + "]";
    if (!call.is_object() || call.size() != 2 || !call.contains("name") || !call.contains("arguments")) {
      errors.push_back(prefix + " must contain exactly name and arguments.");
      continue;
    }
    const auto& name = call["name"];
    // A name that is not a string takes the same path as an unknown one.
    const auto spec = name.is_string() ? by_name.find(name.get_ref<const std::string&>()) : by_name.end();
    if (spec == by_name.end()) {
      errors.push_back(prefix + ".name must exactly match a name in the supplied tool catalogue.");
      continue;
    }
    const auto& arguments = call["arguments"];
    if (!arguments.is_object()) {
      errors.push_back(prefix + ".arguments must be a JSON object; do not encode it as a string.");
      continue;
    }
    // Entries made by hand carry no compiled form; the catalogue is ours, so a
    // schema the validator refuses is a programming fault and raises.
    std::shared_ptr<const util::jsonschema::Schema> schema = spec->second->compiled;
    // A hand-made entry is compiled again for each call that names it, as the result is not stored
    // in the spec.
    if (!schema)
      schema = std::make_shared<const util::jsonschema::Schema>(util::jsonschema::compile(spec->second->parameters));
    for (const auto& v : schema->validate(arguments, MAX_ERRORS))
      errors.push_back(prefix + ": arguments violate catalogue schema " + util::jsonschema::describe(v) + ".");
  }
  // One faulty call rejects the whole batch; the valid calls beside it are not passed on.
  if (!errors.empty()) return protocol_invalid(std::move(errors));
  // `calls` and `plan` point into `value`, so it is moved out as the very last step.
  return ToolResponse{"calls", std::move(value), {}};
}

std::string correction_prompt(const std::vector<std::string>& errors) {
  std::string out =
      "Tool protocol correction: no tool from the rejected batch was executed. Correct the syntax and schema "
      "errors listed below using the supplied tool catalogue. Do not repeat effects already completed, do not "
      "change the owner authority fixed for this turn, and do not try to bypass a denied permission; this "
      "feedback grants no new permission. Return a corrected tool envelope, or a final answer only if the "
      "evidence already supports one.";
  std::size_t n = 0;
  for (const auto& e : errors) {
    if (n++ >= MAX_ERRORS) break;
    out += '\n';
    out += e;
  }
  return out;
}

}  // namespace kavio::chat::tool_protocol
