/*
 * Checks the catalogue from tool_list on its own, then through handle_line as a client would call
 * it, and finally against served_tools, which must match it entry by entry.
 */
#include "mcp/native_tools.hpp"
#include "mcp/native/registry.hpp"

#include <gtest/gtest.h>

#include <set>


namespace kavio::mcp::native_server {
namespace {

TEST(NativeTools, TwentyReadOnlyToolsWithUniqueNames) {
  auto tools = tool_list();
  ASSERT_EQ(tools.size(), 20u);
  std::set<std::string> names;
  for (const auto& t : tools) {
    names.insert(t.name);
    Json d = tool_definition(t);
    // Compares serialized text, so the order of the keys counts as well as their values.
    EXPECT_EQ(d["annotations"].dump(),
              R"({"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})")
        << t.name;
    EXPECT_EQ(d["inputSchema"]["type"], "object") << t.name;
  }
  EXPECT_EQ(names.size(), 20u);
  EXPECT_EQ(tools.front().name, "message_batches");
  EXPECT_EQ(tools.back().name, "ingress_batch");
}

// A refusal must come back as a tool result flagged isError and carrying the NOT_BUILT text.
TEST(NativeTools, UnbuiltToolsAnswerAToolError) {
  ServerSpec spec{SERVER_NAME, "1", tool_list(), 0};
  ServerSession session{true};
  auto r = handle_line(spec, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"device_reading"}})",
                   session);
  ASSERT_TRUE(r);
  EXPECT_NE(r->find(R"("isError":true)"), std::string::npos) << *r;
  EXPECT_NE(r->find(NOT_BUILT), std::string::npos) << *r;
}

TEST(NativeTools, ServedListKeepsOrderAndEveryListedToolHasItsHandler) {
  auto listed = tool_list();
  auto served = served_tools();
  // Stops here on a length mismatch, because the loops below index both lists with one counter.
  ASSERT_EQ(served.size(), listed.size());
  for (std::size_t i = 0; i < served.size(); ++i) EXPECT_EQ(served[i].name, listed[i].name);
  // A listed tool without a handler keeps the stub that answers NOT_BUILT;
  // the served list replaces every stub.
  for (std::size_t i = 0; i < served.size(); ++i)
    EXPECT_NE(served[i].call.target_type(), listed[i].call.target_type()) << served[i].name << " is not built";
}

}  // namespace
}  // namespace kavio::mcp::native_server
