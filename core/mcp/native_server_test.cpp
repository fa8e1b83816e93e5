// The mcp-serve verb of the built program, spoken to over its standard streams.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "util/process.hpp"
#include "util/strict_json.hpp"
#include "util/testing.hpp"

namespace {

using Json = nlohmann::ordered_json;

TEST(McpServe, AnswersInitialiseAndListsTwentyReadOnlyTools) {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  kavio::util::testing::TempDir spool;
  kavio::util::ProcessOptions opts;
  auto env = kavio::util::current_environment();
  env["KAVIO_NATIVE_SPOOL_ROOT"] = spool.str();
  opts.env = env;
  opts.stdin_mode = kavio::util::StdinMode::Text;
  opts.stdin_text =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      "this is not json\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n";
  opts.timeout = std::chrono::seconds(60);
  auto r = kavio::util::run_process({std::string(build) + "/core/kavio-core", "mcp-serve"}, opts);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.error_output, "");
  std::istringstream lines(r.output);
  std::vector<Json> replies;
  for (std::string line; std::getline(lines, line);) replies.push_back(kavio::util::parse_strict_json(line));
  ASSERT_EQ(replies.size(), 3u) << r.output;
  EXPECT_EQ(replies[0]["result"]["serverInfo"]["name"], "kavio_native_sources");
  EXPECT_EQ(replies[1].dump(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  const Json& tools = replies[2]["result"]["tools"];
  ASSERT_EQ(tools.size(), 20u);
  for (const auto& t : tools) EXPECT_EQ(t["annotations"]["readOnlyHint"], true) << t["name"];
  EXPECT_FALSE(replies[2]["result"].contains("nextCursor"));
}

}  // namespace
