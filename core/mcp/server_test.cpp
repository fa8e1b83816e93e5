#include "mcp/server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "mcp/framing.hpp"
#include "util/strict_json.hpp"

namespace kavio::mcp {
namespace {

ServerSpec demo_spec(std::size_t page_size = 0) {
  ServerSpec spec{"demo_server", "1.0", {}, page_size};
  for (const char* name : {"alpha", "beta", "gamma"}) {
    ServerTool t;
    t.name = name;
    t.title = std::string("Title ") + name;
    if (std::string(name) != "gamma") t.description = std::string("Reads ") + name + ".";
    t.annotations = read_only_annotations();
    t.call = [name](const Json& args) -> Json {
      if (args.contains("refuse")) throw ToolRefusal("Invalid demo argument");
      if (args.contains("crash")) throw std::runtime_error("/secret/path leaked");
      if (args.contains("list")) return Json::array({1, 2});
      return Json{{"tool", name}, {"args", args}};
    };
    spec.tools.push_back(std::move(t));
  }
  return spec;
}

// A session past its handshake.
std::optional<std::string> answer(const ServerSpec& spec, const std::string& line) {
  ServerSession session{true};
  return handle_line(spec, line, session);
}

Json reply(const ServerSpec& spec, const std::string& line) {
  auto r = answer(spec, line);
  EXPECT_TRUE(r) << line;
  return r ? util::parse_strict_json(*r) : Json();
}

TEST(McpServer, InitializeNamesTheServerAndEchoesAKnownVersion) {
  auto spec = demo_spec();
  Json r = reply(spec, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
  EXPECT_EQ(r["id"], 1);
  EXPECT_EQ(r["result"]["serverInfo"]["name"], "demo_server");
  EXPECT_EQ(r["result"]["protocolVersion"], "2025-03-26");
  EXPECT_TRUE(r["result"]["capabilities"].contains("tools"));
  Json unknown = reply(spec, R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"1999"}})");
  EXPECT_EQ(unknown["result"]["protocolVersion"], "2025-06-18");
}

TEST(McpServer, NotificationsAndAnswersGetNoReply) {
  auto spec = demo_spec();
  EXPECT_FALSE(answer(spec, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_FALSE(answer(spec, R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"alpha"}})"));
  EXPECT_FALSE(answer(spec, R"({"jsonrpc":"2.0","id":5,"result":{}})"));
}

TEST(McpServer, NothingButInitializeAndPingBeforeTheHandshake) {
  auto spec = demo_spec();
  int calls = 0;
  spec.tools[0].call = [&](const Json&) -> Json {
    ++calls;
    return Json::object();
  };
  ServerSession session;
  for (const char* line : {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"alpha"}})",
                           R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
                           R"({"jsonrpc":"2.0","id":3,"method":"resources/read"})"}) {
    auto r = handle_line(spec, line, session);
    ASSERT_TRUE(r) << line;
    const Json e = util::parse_strict_json(*r);
    EXPECT_EQ(e["error"]["code"], -32002) << line;
    EXPECT_EQ(e["error"]["message"], "server not initialized") << line;
    EXPECT_EQ(e["id"], util::parse_strict_json(line)["id"]) << line;
  }
  // A notification before the handshake is still ignored, and reaches no tool.
  EXPECT_FALSE(handle_line(spec, R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"alpha"}})", session));
  auto ping = handle_line(spec, R"({"jsonrpc":"2.0","id":4,"method":"ping"})", session);
  ASSERT_TRUE(ping);
  EXPECT_EQ(util::parse_strict_json(*ping)["result"], Json::object());
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(session.initialized);
  ASSERT_TRUE(handle_line(spec, R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":{}})", session));
  auto ok = handle_line(spec, R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"alpha"}})", session);
  ASSERT_TRUE(ok);
  EXPECT_EQ(util::parse_strict_json(*ok)["result"]["isError"], false);
  EXPECT_EQ(calls, 1);
}

TEST(McpServer, ListsToolsPageByPage) {
  auto spec = demo_spec(2);
  Json first = reply(spec, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_EQ(first["result"]["tools"].size(), 2u);
  EXPECT_EQ(first["result"]["tools"][0].dump(),
            R"({"name":"alpha","title":"Title alpha","description":"Reads alpha.","inputSchema":{"type":"object"},)"
            R"("annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}})");
  std::string cursor = first["result"]["nextCursor"];
  Json second = reply(spec, R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":")" + cursor + "\"}}");
  ASSERT_EQ(second["result"]["tools"].size(), 1u);
  EXPECT_EQ(second["result"]["tools"][0]["name"], "gamma");
  EXPECT_FALSE(second["result"]["tools"][0].contains("description"));
  EXPECT_FALSE(second["result"].contains("nextCursor"));
  EXPECT_FALSE(reply(demo_spec(), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["result"].contains("nextCursor"));
  for (const char* bad : {R"("x")", R"("9")", R"("")", R"("1x")", "3"}) {
    Json r = reply(spec, std::string(R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":)") + bad + "}}");
    EXPECT_EQ(r["error"]["code"], -32602) << bad;
  }
}

TEST(McpServer, CallsToolsWithStructuredContentAndRefusals) {
  auto spec = demo_spec();
  Json ok = reply(spec, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"beta","arguments":{"k":"v"}}})");
  EXPECT_EQ(ok["result"]["structuredContent"].dump(), R"({"tool":"beta","args":{"k":"v"}})");
  EXPECT_EQ(ok["result"]["content"], Json::array());  // sent once, as structured content
  EXPECT_EQ(ok["result"]["isError"], false);

  Json list = reply(spec, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"beta","arguments":{"list":1}}})");
  EXPECT_FALSE(list["result"].contains("structuredContent"));
  EXPECT_EQ(list["result"]["content"][0]["text"], "[1,2]");

  struct Case {
    const char* args;
    const char* text;
  };
  for (auto [args, text] : {Case{R"({"refuse":1})", "Invalid demo argument"}, Case{R"({"crash":1})", "Tool failed"}}) {
    Json r = reply(spec, std::string(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"alpha","arguments":)") +
                             args + "}}");
    EXPECT_EQ(r["result"]["isError"], true);
    EXPECT_EQ(r["result"]["content"][0]["text"], text);
  }
}

TEST(McpServer, ProtocolFaultsAreJsonRpcErrors) {
  auto spec = demo_spec();
  struct Case {
    const char* line;
    int code;
    const char* id;
  };
  const Case cases[] = {
      {"garbage", -32700, "null"},
      {R"({"jsonrpc":"2.0","id":4})", -32600, "4"},
      {R"({"jsonrpc":"2.0","id":5,"method":"resources/read"})", -32601, "5"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"nope"}})", -32602, "6"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{}})", -32602, "7"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"alpha","arguments":[1]}})", -32602, "8"},
  };
  for (const auto& c : cases) {
    Json r = reply(spec, c.line);
    EXPECT_EQ(r["error"]["code"], c.code) << c.line;
    EXPECT_EQ(r["id"].dump(), c.id) << c.line;
  }
}

TEST(McpServer, ServeAnswersEachLineAndExitsZeroAtEndOfInput) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  auto spec = demo_spec();
  int code = -1;
  std::thread server([&] {
    code = serve(spec, in[0], out[1]);
    ::close(out[1]);
  });
  ASSERT_TRUE(write_line(in[1], R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"));
  ASSERT_TRUE(write_line(in[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  ASSERT_TRUE(write_line(in[1], ""));
  ASSERT_TRUE(write_line(in[1], "nonsense"));
  ASSERT_TRUE(write_line(in[1], R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
  ::close(in[1]);
  server.join();
  EXPECT_EQ(code, 0);
  LineReader r(out[0]);
  std::string line;
  std::vector<Json> replies;
  while (r.next(line) == LineReader::Status::Line) replies.push_back(util::parse_strict_json(line));
  ::close(in[0]);
  ::close(out[0]);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0]["id"], 1);
  EXPECT_EQ(replies[1]["error"]["code"], -32700);
  EXPECT_EQ(replies[2]["result"]["tools"].size(), 3u);
}

}  // namespace
}  // namespace kavio::mcp
