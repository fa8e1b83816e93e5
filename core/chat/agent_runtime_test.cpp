/*
 * Checks the slice budget, the repeat loop, call identities and answer classification on in-memory
 * values, then the permission signature against a real database. The budget cases use 16 calls and
 * 40 steps per slice, so with three slices the job bounds are 48 calls and 120 steps. The
 * signature cases take their connection and configuration from ChatDbTest, which builds them anew
 * for each test.
 */
#include "chat/agent_runtime.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "chat/agent/operator.hpp"
#include "chat/verify/testing/chat_testing.hpp"
#include "util/errors.hpp"

namespace kavio::chat::agent_runtime {
namespace {

using nlohmann::ordered_json;

TEST(AgentRuntimeSlice, BudgetsCallsPerSliceAndPerJob) {
  struct Case {
    const char* name;
    std::int64_t calls_at_start;
    std::int64_t callable;   // reservations ready() allows in this slice
  };
  // At 40 the slice could take 16 more calls, but the job bound of 48 leaves 8. At 48 and at 60
  // nothing is left, so the loop below never runs.
  const std::vector<Case> cases = {{"fresh job", 0, 16}, {"resumed at 40", 40, 8}, {"resumed at 48", 48, 0},
                                   {"resumed past the bound", 60, 0}};
  for (const auto& c : cases) {
    ordered_json progress = {{"calls", c.calls_at_start}, {"selection", nullptr}};
    Slice slice(progress, 0, 16, 40);
    std::int64_t reserved = 0;
    // The step count stays at 0 on both sides, so only the call limits can end this loop.
    while (slice.ready(0)) {
      slice.reserve_call();
      ++reserved;
      // Stops the test if ready() never turns false, which would otherwise loop for ever.
      ASSERT_LE(reserved, 48) << c.name;
    }
    EXPECT_EQ(reserved, c.callable) << c.name;
    EXPECT_EQ(progress["calls"], c.calls_at_start + c.callable) << c.name;
    // Only the fresh job ends unexhausted, at 16 of 48: it used up its slice, not the job.
    EXPECT_EQ(slice.exhausted(), c.calls_at_start + c.callable >= 48) << c.name;
    EXPECT_EQ(slice.start_calls, c.calls_at_start) << c.name;
    // Members other than calls are the caller's and stay.
    EXPECT_TRUE(progress.contains("selection")) << c.name;
  }
}

TEST(AgentRuntimeSlice, AbsentCallsReadAsZeroAndAreWrittenOnReserve) {
  ordered_json progress = ordered_json::object();
  // The slice opens at step 3, and building it must not write to the record; only the reserve
  // does.
  Slice slice(progress, 3, 16, 40);
  EXPECT_EQ(slice.start_calls, 0);
  EXPECT_EQ(slice.start_tools, 3);
  slice.reserve_call();
  // Comparing the whole record shows that the reserve adds no member besides the count.
  EXPECT_EQ(progress, (ordered_json{{"calls", 1}}));
}

TEST(AgentRuntimeSlice, StepsEndASliceAndTheNextCountsFromThen) {
  ordered_json progress = {{"calls", 0}};
  Slice first(progress, 0, 16, 40);
  EXPECT_TRUE(first.ready(39));
  EXPECT_FALSE(first.ready(40));   // calls remain, steps do not
  EXPECT_FALSE(first.exhausted());
  // Steps count from the slice's own start: 79 - 40 = 39 is still below 40, while 80 - 40 = 40
  // ends it.
  Slice second(progress, 40, 16, 40);
  EXPECT_TRUE(second.ready(40));
  EXPECT_TRUE(second.ready(79));
  EXPECT_FALSE(second.ready(80));
}

TEST(AgentRuntimeSlice, CanAddToolBoundsTheWholeJob) {
  ordered_json progress = {{"calls", 0}};
  // The bound is 40 * 3 = 120 steps. At 119 one more fits, and at 120 none does, wherever the
  // slice began.
  Slice late(progress, 119, 16, 40);
  EXPECT_TRUE(late.can_add_tool(119));
  EXPECT_FALSE(late.can_add_tool(120));
  Slice fresh(progress, 0, 16, 40);
  EXPECT_FALSE(fresh.can_add_tool(120));   // whatever the slice
  EXPECT_TRUE(fresh.can_add_tool(0));
}

TEST(AgentRuntimeDrive, RunsAgainWithTheSameArgumentsUntilASliceReturns) {
  int runs = 0;
  std::vector<std::pair<int, std::string>> seen;
  const auto result = drive(
      [&](int n, const std::string& s) {
        seen.emplace_back(n, s);
        // Runs one and two ask for another slice; the third returns 21 * 2 = 42.
        if (++runs < 3) throw ContinueSlice();
        return n * 2;
      },
      21, std::string("job"));
  EXPECT_EQ(result, 42);
  EXPECT_EQ(runs, 3);
  ASSERT_EQ(seen.size(), 3u);
  // The arguments are handed over as lvalues on each run, not forwarded, so the string is still
  // intact on the third.
  for (const auto& s : seen) EXPECT_EQ(s, (std::pair<int, std::string>{21, "job"}));
}

TEST(AgentRuntimeDrive, OtherFailuresPassUnchanged) {
  int runs = 0;
  EXPECT_THROW(drive([&] {
                 ++runs;
                 // The first run continues and the second fails, so a count of 2 shows that the
                 // failure was not retried.
                 if (runs == 1) throw ContinueSlice();
                 throw std::out_of_range("storage");
               }),
               std::out_of_range);
  EXPECT_EQ(runs, 2);
}

TEST(AgentRuntimeIdentity, IsTheDigestOfTheCanonicalCall) {
  // This pinned value guards the format. A change to the canonical text, the list layout or the
  // cut to 24 digits would give recorded calls new identities, and they would no longer match.
  EXPECT_EQ(step_identity("web_search", {{"query", "abc"}}), "79071e81e938e6ae74675186");
  // Member order does not count, because canonical text is the same for both objects. Array order
  // does, as the ids below show.
  const ordered_json ab = {{"query", "abc"}, {"limit", 3}};
  const ordered_json ba = {{"limit", 3}, {"query", "abc"}};
  EXPECT_EQ(step_identity("graph_search", ab), step_identity("graph_search", ba));
  EXPECT_NE(step_identity("graph_search", {{"ids", {1, 2}}}), step_identity("graph_search", {{"ids", {2, 1}}}));
  const auto with_selection = step_identity("web_search", {{"query", "abc"}}, ordered_json{{"node_id", 4}});
  EXPECT_NE(with_selection, "79071e81e938e6ae74675186");
  EXPECT_EQ(with_selection.size(), 24u);
  // A null selection is still a selection.
  EXPECT_NE(step_identity("web_search", {{"query", "abc"}}, ordered_json(nullptr)), "79071e81e938e6ae74675186");
  // Non-ASCII text is hashed as UTF-8, not as escapes.
  EXPECT_EQ(canonical_text({{"q", "Zoë"}, {"a", 1}}), "{\"a\":1,\"q\":\"Zoë\"}");
  // NaN has no canonical text, so the call gets an error instead of an identity.
  EXPECT_THROW(step_identity("x", {{"v", std::numeric_limits<double>::quiet_NaN()}}), util::ValueError);
}

TEST(AgentRuntimeInspect, StructuredAnswersClassifyAsTheirCanonicalText) {
  const ordered_json schema = {{"type", "object"},
                               {"properties", {{"query", {{"type", "string"}, {"minLength", 1}}}}},
                               {"required", ordered_json::array({"query"})},
                               {"additionalProperties", false}};
  // One tool is enough: web_search is known, and web_delete below is therefore rejected.
  const std::vector<tool_protocol::ToolSpec> catalogue = {
      tool_protocol::tool_spec("web_search", "Searches the web.", schema)};
  const ordered_json structured = {
      {"tool_calls", ordered_json::array({{{"arguments", {{"query", "Zoë"}}}, {"name", "web_search"}}})}};
  const ordered_json invalid = {{"tool_calls", ordered_json::array({{{"name", "web_delete"}, {"arguments", {}}}})}};
  // Each value is inspected twice, once as JSON and once as a string holding its canonical text.
  // Kind, errors and payload must agree, whether the answer is valid or not.
  for (const auto& value : {structured, invalid, ordered_json{{"answer", 8}}}) {
    const auto a = inspect(value, catalogue);
    const auto b = inspect(ordered_json(canonical_text(value)), catalogue);
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.errors, b.errors);
    EXPECT_EQ(a.payload, b.payload);
  }
  EXPECT_EQ(inspect(structured, catalogue).kind, "calls");
  EXPECT_EQ(inspect(invalid, catalogue).kind, "invalid");
  EXPECT_EQ(inspect(ordered_json("It is at eight."), catalogue).kind, "final");
  // The same sentence that is final by default is invalid once the last argument is true.
  EXPECT_EQ(inspect(ordered_json("It is at eight."), catalogue, true).kind, "invalid");
  // All four calls name a known tool with a non-empty query, so the size of the batch is what
  // makes it invalid.
  const auto many = ordered_json{{"tool_calls", ordered_json::array({{{"name", "web_search"}, {"arguments", {{"query", "a"}}}},
                                                                      {{"name", "web_search"}, {"arguments", {{"query", "b"}}}},
                                                                      {{"name", "web_search"}, {"arguments", {{"query", "c"}}}},
                                                                      {{"name", "web_search"}, {"arguments", {{"query", "d"}}}}})}};
  EXPECT_EQ(inspect(many, catalogue).kind, "invalid");   // at most 3 calls per batch
}

class PermissionSignatureTest : public testing::ChatDbTest {};

// Takes a base signature, then applies one change at a time and undoes it. The signature must
// differ after the change and equal the base again after the undo, so it depends on the present
// grants and not on how they came about.
TEST_F(PermissionSignatureTest, ChangesWithEveryGrantItCovers) {
  cfg["inference"] = {{"mode", "hybrid"}, {"private_text_consent", false}, {"message_body_consent", false}};
  // Replacing any row already there fixes derive at 1, so that switching it off below is a real
  // change.
  con.exec("INSERT OR REPLACE INTO source_permissions(source, collect, derive, proactive) VALUES ('mail', 1, 1, 0)");
  con.commit();
  const auto base = chat_operator::permission_signature(con, cfg);
  ASSERT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(chat_operator::permission_signature(con, cfg), base);
  // A key outside the two it reads changes nothing.
  cfg["inference"]["message_body_consent"] = true;
  EXPECT_EQ(chat_operator::permission_signature(con, cfg), base);

  struct Change {
    const char* name;
    const char* apply;
    const char* undo;
  };
  // The module switch flips whatever value the row holds, so the same statement applied twice
  // restores it. The other two need an undo of their own.
  const std::vector<Change> changes = {
      {"derive off", "UPDATE source_permissions SET derive = 0 WHERE source = 'mail'",
       "UPDATE source_permissions SET derive = 1 WHERE source = 'mail'"},
      {"module switch", "UPDATE advocate_modules SET enabled = 1 - enabled WHERE id = 'health'",
       "UPDATE advocate_modules SET enabled = 1 - enabled WHERE id = 'health'"},
      {"binding", "INSERT INTO module_sources(module, source, enabled, changed_at) VALUES ('health', 'mail', 1, 'x')",
       "DELETE FROM module_sources WHERE module = 'health' AND source = 'mail'"},
  };
  for (const auto& c : changes) {
    con.exec(c.apply);
    con.commit();
    EXPECT_NE(chat_operator::permission_signature(con, cfg), base) << c.name;
    con.exec(c.undo);
    con.commit();
    EXPECT_EQ(chat_operator::permission_signature(con, cfg), base) << c.name;
  }
  // Configuration changes are made on a copy, which is taken afresh before the second one, so each
  // is compared with the base alone.
  auto other = cfg;
  other["inference"]["mode"] = "private_local";
  EXPECT_NE(chat_operator::permission_signature(con, other), base);
  other = cfg;
  other["inference"]["private_text_consent"] = true;
  EXPECT_NE(chat_operator::permission_signature(con, other), base);
}

}  // namespace
}  // namespace kavio::chat::agent_runtime
