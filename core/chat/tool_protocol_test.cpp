/*
 * Pins down how a model reply is classified and which error texts come back. Most checks run
 * drafts against the two tools of small_catalogue and compare the kind and the error list. Further
 * tests cover the payload of accepted replies, the cap on errors, duplicate catalogue names,
 * drafts that are not text, the bound on calls and the wording of the correction prompt. The error
 * texts are compared literally, so a change of wording in the classifier has to be made here too.
 */
#include "chat/tool_protocol.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavio::chat::tool_protocol {
namespace {

using nlohmann::ordered_json;

// The limits chosen here are what the drafts below run into: limit ends at 12, so 13 fails;
// node_id starts at 1, so 0 fails; query is required, so empty arguments fail.
std::vector<ToolSpec> small_catalogue() {
  const ordered_json search = {
      {"type", "object"},
      {"properties",
       {{"query", {{"type", "string"}, {"minLength", 1}, {"maxLength", 200}}},
        {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 12}}}}},
      {"required", ordered_json::array({"query"})},
      {"additionalProperties", false}};
  const ordered_json read = {{"type", "object"},
                             {"properties", {{"node_id", {{"type", "integer"}, {"minimum", 1}}}}},
                             {"required", ordered_json::array({"node_id"})},
                             {"additionalProperties", false}};
  return {tool_spec("graph_search", "Finds graph nodes by label.", search),
          tool_spec("thread_read", "Reads one thread.", read)};
}

// One row of the classification table. A row fails on its own and prints its name, so the rest of
// the table is still checked.
struct Case {
  const char* name;
  std::string draft;
  // Passed on as allow_narration; the same draft can be final without it and invalid with it.
  bool narration;
  std::string kind;
  // The complete list in the order the faults are found, not a selection; empty for an accepted
  // reply.
  std::vector<std::string> errors;
};

// Where a draft breaks several rules, the expected error shows which rule is tested first. The row
// with reply_only and an empty tool_calls expects the reply-only text, because that intent is
// looked at before the calls are counted. The row with an answer beside a valid call expects the
// mixed-envelope text, because foreign keys are refused before the calls are checked.
TEST(ToolProtocol, ClassifiesRepliesInRuleOrder) {
  // The rows go from text without an envelope, through broken JSON and wrong envelopes, to faults
  // inside single calls. Rows with two calls show that checking goes on after a fault: an unknown
  // name in call 0 does not hide the limit of 13 in call 1. The value 3.0 is refused for an
  // integer although it equals 3, and so is true. The last two rows hold single-quoted and bare
  // keys, which no JSON parser accepts but which still count as an attempt.
  const std::vector<Case> cases = {
      {"plain prose", "The dinner is at eight.", false, "final", {}},
      {"prose mentioning the key", "Next I would send tool_calls: [] to look.", false, "final", {}},
      {"object without reserved key", R"({"answer": "eight"})", false, "final", {}},
      {"array without reserved key", R"([1, 2, 3])", false, "final", {}},
      {"object without reserved key, narration", R"({"answer": "eight"})", true, "invalid", {NARRATION_REQUIRED}},
      {"array without reserved key, narration", R"([1])", true, "invalid", {NARRATION_REQUIRED}},
      {"prose with narration", "Hello.", true, "invalid", {NARRATION_REQUIRED}},
      {"truncated", R"({"tool_calls": [)", false, "invalid", {INVALID_JSON}},
      {"duplicate key in arguments",
       R"({"tool_calls":[{"name":"graph_search","arguments":{"query":"a","query":"b"}}]})", false, "invalid",
       {INVALID_JSON}},
      {"NaN", R"({"tool_calls":[{"name":"graph_search","arguments":{"query":"a","limit":NaN}}]})", false, "invalid",
       {INVALID_JSON}},
      {"Infinity", R"({"tool_calls":[{"name":"graph_search","arguments":{"limit":Infinity}}]})", false, "invalid",
       {INVALID_JSON}},
      {"huge number", R"({"tool_calls":[{"name":"graph_search","arguments":{"query":"a","limit":1e999}}]})", false,
       "invalid", {INVALID_JSON}},
      {"invalid UTF-8", "{\"tool_calls\":[{\"name\":\"graph_search\",\"arguments\":{\"query\":\"\xff\"}}]}", false,
       "invalid", {INVALID_JSON}},
      {"lone surrogate", R"({"tool_calls":[{"name":"graph_search","arguments":{"query":"\ud800"}}]})", false,
       "invalid", {INVALID_JSON}},
      {"text after the value", R"({"tool_calls":[]} and more)", false, "invalid", {INVALID_JSON}},
      {"array holding an envelope", R"([{"tool_calls":[]}])", false, "invalid", {NOT_ONE_OBJECT}},
      {"owner plan alone", R"({"owner_plan": {"intent": "read"}})", false, "invalid",
       {"tool_calls must contain between 1 and 3 calls."}},
      {"four calls",
       R"({"tool_calls":[{"name":"thread_read","arguments":{"node_id":1}},{"name":"thread_read","arguments":{"node_id":2}},{"name":"thread_read","arguments":{"node_id":3}},{"name":"thread_read","arguments":{"node_id":4}}]})",
       false, "invalid", {"tool_calls must contain between 1 and 3 calls."}},
      {"mixed with answer text", R"({"tool_calls":[{"name":"thread_read","arguments":{"node_id":1}}],"answer":"x"})",
       false, "invalid", {MIXED_ENVELOPE}},
      {"owner plan not an object", R"({"owner_plan": "read", "tool_calls":[{"name":"thread_read","arguments":{"node_id":1}}]})",
       false, "invalid", {OWNER_PLAN_OBJECT}},
      {"reply_only without narration", R"({"reply_only": {"claim": "x"}})", false, "invalid", {REPLY_ONLY_MIXED}},
      {"reply_only with calls", R"({"reply_only": {}, "tool_calls": []})", true, "invalid", {REPLY_ONLY_MIXED}},
      {"other_reply without narration", R"({"other_reply": {"basis": "general_knowledge"}})", false, "invalid",
       {OTHER_REPLY_BASIS}},
      {"other_reply opinion", R"({"other_reply": {"basis": "opinion"}})", true, "invalid", {OTHER_REPLY_BASIS}},
      {"other_reply second key", R"({"other_reply": {"basis": "clarification", "why": "x"}})", true, "invalid",
       {OTHER_REPLY_BASIS}},
      {"arguments as a string",
       R"({"tool_calls":[{"name":"thread_read","arguments":"{\"node_id\":1}"},{"name":"thread_read","arguments":{"node_id":0}}]})",
       false, "invalid",
       {"tool_calls[0].arguments must be a JSON object; do not encode it as a string.",
        "tool_calls[1]: arguments violate catalogue schema properties/node_id/minimum (minimum)."}},
      {"unknown name then maximum",
       R"({"tool_calls":[{"name":"graph_lookup","arguments":{}},{"name":"graph_search","arguments":{"query":"x","limit":13}}]})",
       false, "invalid",
       {"tool_calls[0].name must exactly match a name in the supplied tool catalogue.",
        "tool_calls[1]: arguments violate catalogue schema properties/limit/maximum (maximum)."}},
      {"extra call key", R"({"tool_calls":[{"name":"thread_read","arguments":{"node_id":1},"why":"x"}]})", false,
       "invalid", {"tool_calls[0] must contain exactly name and arguments."}},
      {"float for an integer", R"({"tool_calls":[{"name":"graph_search","arguments":{"query":"x","limit":3.0}}]})",
       false, "invalid", {"tool_calls[0]: arguments violate catalogue schema properties/limit/type (type)."}},
      {"boolean for an integer", R"({"tool_calls":[{"name":"graph_search","arguments":{"query":"x","limit":true}}]})",
       false, "invalid", {"tool_calls[0]: arguments violate catalogue schema properties/limit/type (type)."}},
      {"missing required", R"({"tool_calls":[{"name":"graph_search","arguments":{}}]})", false, "invalid",
       {"tool_calls[0]: arguments violate catalogue schema required (required)."}},
      {"single quoted key in broken JSON", "{'tool_calls': []}", false, "invalid", {INVALID_JSON}},
      {"bare key in broken JSON", "{tool_calls: []}", false, "invalid", {INVALID_JSON}},
  };
  const auto catalogue = small_catalogue();
  for (const auto& c : cases) {
    // The bound of 3 is the number that appears in the expected "between 1 and 3 calls." texts.
    const ToolResponse r = inspect_response(c.draft, catalogue, 3, c.narration);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(r.errors, c.errors) << c.name;
  }
}

// Sends one valid call inside a json code fence, so the opening and closing fence lines must both
// be gone before the parse. The owner plan and the arguments must come through unchanged.
TEST(ToolProtocol, ValidBatchesCarryTheWholeEnvelope) {
  const auto catalogue = small_catalogue();
  const std::string fenced =
      "```json\n{\"owner_plan\": {\"intent\": \"look\"}, \"tool_calls\": [{\"name\": \"graph_search\", "
      "\"arguments\": {\"query\": \"Bea\", \"limit\": 3}}]}\n```";
  // Uses the default arguments: at most DEFAULT_MAX_CALLS calls, and no narration.
  const ToolResponse r = inspect_response(fenced, catalogue);
  // A fatal check, because the lines below read the payload, which an invalid reply does not have.
  ASSERT_EQ(r.kind, "calls");
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ((*r.payload)["owner_plan"]["intent"], "look");
  const auto env = r.envelope();
  ASSERT_TRUE(env);
  ASSERT_EQ(env->tool_calls.size(), 1u);
  EXPECT_EQ(env->tool_calls[0].name, "graph_search");
  EXPECT_EQ(env->tool_calls[0].arguments["limit"], 3);

  // For both reply intents the payload is the inner object, so "claim" and "basis" are found at
  // its top level, without the outer key.
  const ToolResponse narration = inspect_response(R"({"reply_only": {"claim": "x"}})", catalogue, 3, true);
  EXPECT_EQ(narration.kind, "narration");
  EXPECT_EQ((*narration.payload)["claim"], "x");
  const ToolResponse other = inspect_response(R"({"other_reply": {"basis": "clarification"}})", catalogue, 3, true);
  EXPECT_EQ(other.kind, "ordinary_reply");
  EXPECT_EQ((*other.payload)["basis"], "clarification");
  // An accepted reply that is not a tool batch has a payload but no envelope.
  EXPECT_FALSE(other.envelope());
}

TEST(ToolProtocol, BoundsErrorsAndNeverEchoesArguments) {
  // Nine schema faults in one call and three more calls: at most 8 errors leave.
  ordered_json props = ordered_json::object();
  // Ten properties k0 to k9 are declared as integers and sent as strings, so a single call already
  // holds more type faults than MAX_ERRORS.
  ordered_json bad = ordered_json::object();
  std::vector<std::string> required;
  for (int i = 0; i < 10; ++i) {
    const std::string k = "k" + std::to_string(i);
    props[k] = {{"type", "integer"}};
    bad[k] = "secret-value-" + std::to_string(i);
  }
  const auto spec = tool_spec("wide", "Wide.", {{"type", "object"}, {"properties", props}, {"additionalProperties", false}});
  ordered_json env = {{"tool_calls", ordered_json::array()}};
  // Three calls stay within the default bound, so the refusal comes from the schema and not from
  // the count.
  for (int i = 0; i < 3; ++i) env["tool_calls"].push_back({{"name", "wide"}, {"arguments", bad}});
  const ToolResponse r = inspect_response(env.dump(), {spec});
  ASSERT_EQ(r.kind, "invalid");
  // The first call fills the list, so the second and third calls are not looked at; the prefix
  // tool_calls[0] on each error below shows that.
  EXPECT_EQ(r.errors.size(), 8u);
  for (const auto& e : r.errors) {
    EXPECT_EQ(e.rfind("tool_calls[0]: arguments violate catalogue schema properties/", 0), 0u) << e;
    // An error names the place in the schema and not the value sent, so what the model wrote does
    // not return in the feedback.
    EXPECT_EQ(e.find("secret-value"), std::string::npos) << e;
  }
}

// Two entries named "t" differ in whether extra keys are allowed, and the draft sends the extra
// key x. With the loose entry last the call passes, with the strict entry last it fails, so the
// outcome depends on catalogue order.
TEST(ToolProtocol, LaterEntryOfTheSameNameIsChecked) {
  const ordered_json loose = {{"type", "object"}, {"properties", ordered_json::object()}, {"additionalProperties", true}};
  const ordered_json strict = {{"type", "object"}, {"properties", ordered_json::object()}, {"additionalProperties", false}};
  const std::string draft = R"({"tool_calls":[{"name":"t","arguments":{"x":1}}]})";
  EXPECT_EQ(inspect_response(draft, {tool_spec("t", "", strict), tool_spec("t", "", loose)}).kind, "calls");
  EXPECT_EQ(inspect_response(draft, {tool_spec("t", "", loose), tool_spec("t", "", strict)}).kind, "invalid");
  // An entry made by hand, without its compiled form, is checked too.
  ToolSpec by_hand{"t", "", strict, nullptr};
  EXPECT_EQ(inspect_response(draft, {by_hand}).kind, "invalid");
}

TEST(ToolProtocol, NonTextDraftsAndTheCallBound) {
  const auto catalogue = small_catalogue();
  // A JSON object is refused even though it looks like an envelope; inspect_draft wants the
  // envelope as text.
  const ToolResponse r = inspect_draft(ordered_json{{"tool_calls", 1}}, catalogue);
  EXPECT_EQ(r.kind, "invalid");
  EXPECT_EQ(r.errors, std::vector<std::string>{NOT_TEXT});
  EXPECT_EQ(inspect_draft(ordered_json("plain words"), catalogue).kind, "final");
  const std::string two =
      R"({"tool_calls":[{"name":"thread_read","arguments":{"node_id":1}},{"name":"thread_read","arguments":{"node_id":2}}]})";
  // The same two calls are refused at a bound of 1 and accepted at a bound of 2, so the bound
  // itself is still allowed. The message names the bound passed in, not the default.
  EXPECT_EQ(inspect_response(two, catalogue, 1).errors,
            std::vector<std::string>{"tool_calls must contain between 1 and 1 calls."});
  EXPECT_EQ(inspect_response(two, catalogue, 2).kind, "calls");
}

TEST(ToolProtocol, CorrectionPromptListsAtMostEightErrors) {
  std::vector<std::string> errors;
  // Makes e0 to e9. The first eight are listed, so e7 is the last one in and e8 the first one out;
  // the leading line break in the searches also shows that each error starts its own line.
  for (int i = 0; i < 10; ++i) errors.push_back("e" + std::to_string(i));
  const std::string text = correction_prompt(errors);
  EXPECT_EQ(text.rfind("Tool protocol correction:", 0), 0u);
  EXPECT_NE(text.find("no tool from the rejected batch was executed"), std::string::npos);
  EXPECT_NE(text.find("grants no new permission"), std::string::npos);
  EXPECT_NE(text.find("\ne7"), std::string::npos);
  EXPECT_EQ(text.find("\ne8"), std::string::npos);
}

}  // namespace
}  // namespace kavio::chat::tool_protocol
