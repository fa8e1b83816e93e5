#include "mcp/http_transport.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "mcp/session.hpp"
#include "testing/peers/https_file_server.hpp"

namespace kavio::mcp {
namespace {

namespace kc = platform::keychain;
using testing::peers::HttpsFileServer;

kc::KeychainRunner keychain_with(const std::string& service, const std::string& account, const std::string& value) {
  auto store = std::make_shared<kc::MemoryKeychain>();
  store->store(service, account, value);
  return kc::security_compat_runner(store);
}

std::string code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ConnectionFailure& e) {
    return e.code();
  }
  return "no failure";
}

Json http_manifest(const HttpsFileServer& s, const std::string& path, Json hosts = {"127.0.0.1"}) {
  return Json{{"transport", "http"}, {"url", s.url(path)}, {"upstream_hosts", hosts}, {"timeout_seconds", 20}};
}

std::string event(const Json& message) { return "event: message\ndata: " + message.dump() + "\n\n"; }

TEST(McpHttpTransport, EventStreamPayloads) {
  const struct {
    const char* body;
    std::vector<std::string> messages;
  } cases[] = {
      {"data: {\"a\":1}\n\n", {"{\"a\":1}"}},
      {"event: message\r\nid: 7\r\ndata: one\r\n\r\n: comment\n\ndata:two\n", {"one", "two"}},
      {"data: a\ndata: b\n\n", {"a\nb"}},
      {"event: ping\n\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(event_stream_messages(c.body), c.messages) << c.body;
}

TEST(McpHttpTransport, SessionOverHttpsKeepsTheSessionIdAndBearer) {
  HttpsFileServer s;
  const Json tool = {{"name", "lookup"}, {"inputSchema", {{"type", "object"}}}};
  // Every POST gets the same stream; the client picks the answer by id.
  const std::string stream =
      event({{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", Json::object()}}) +
      event({{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"protocolVersion", "2025-06-18"}, {"capabilities", {{"tools", Json::object()}}}}}}) +
      event({{"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"tools", {tool}}}}}) +
      event({{"jsonrpc", "2.0"}, {"id", 3}, {"result", {{"content", {{{"type", "text"}, {"text", "not json"}}}}}}});
  s.script("/mcp", {{"status", 200}, {"body", stream},
                    {"headers", {{"Content-Type", "text/event-stream"}, {"Mcp-Session-Id", "sess-42"}}}});
  Json manifest = http_manifest(s, "/mcp");
  manifest["secret_refs"] = {{"BEARER_TOKEN", {{"service", "svc"}, {"account", "acct"}}}};
  Json inv;
  Json value = run(
      manifest,
      [&](ClientSession& session) {
        inv = inventory(session);
        return result_value(session.call_tool("lookup", Json::object()));
      },
      keychain_with("svc", "acct", "tok-1\n"), RunOptions{s.ca_file().string()});
  EXPECT_EQ(value, (Json{{"text", "not json"}}));
  EXPECT_EQ(inv["tools"]["lookup"], tool);

  const auto seen = s.requests();
  ASSERT_EQ(seen.size(), 4u);   // initialize, initialized, tools/list, tools/call
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(seen[i].header("accept"), "application/json, text/event-stream");
    EXPECT_EQ(seen[i].header("mcp-session-id"), i == 0 ? "" : "sess-42") << i;
  }
}

TEST(McpHttpTransport, PlainJsonAnswerAndRefusals) {
  HttpsFileServer s;
  const Json answer = {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"capabilities", Json::object()}}}};
  s.script("/json", {{"status", 200}, {"body", answer.dump()}, {"headers", {{"Content-Type", "application/json"}}}});
  s.script("/moved", {{"status", 307}, {"headers", {{"Location", "/json"}}}});
  s.script("/denied", {{"status", 401}, {"body", "server text"}});
  const RunOptions trust{s.ca_file().string()};
  auto noop = [](ClientSession& session) { return session.capabilities(); };
  const kc::KeychainRunner none = keychain_with("x", "y", "z");

  EXPECT_EQ(run(http_manifest(s, "/json"), noop, none, trust), Json::object());

  const struct {
    const char* name;
    Json manifest;
    RunOptions options;
    const char* code;
    std::size_t requests;   // how many reached the server
  } cases[] = {
      {"redirect", http_manifest(s, "/moved"), trust, "connection_failed", 1},
      {"error status", http_manifest(s, "/denied"), trust, "connection_failed", 1},
      {"untrusted certificate", http_manifest(s, "/json"), RunOptions{}, "connection_failed", 0},
      {"host outside upstream_hosts", http_manifest(s, "/json", {"mcp.example.com"}), trust, "unreviewed_destination", 0},
      {"no upstream_hosts", Json{{"transport", "http"}, {"url", s.url("/json")}}, trust, "unreviewed_destination", 0},
      {"plain http", [&] {
         Json m = http_manifest(s, "/json");
         m["url"] = "http://127.0.0.1:" + std::to_string(s.port()) + "/json";
         return m;
       }(), trust, "unreviewed_destination", 0},
  };
  for (const auto& c : cases) {
    const auto before = s.requests().size();
    EXPECT_EQ(code_of([&] { run(c.manifest, noop, none, c.options); }), c.code) << c.name;
    EXPECT_EQ(s.requests().size() - before, c.requests) << c.name;
  }
}

}  // namespace
}  // namespace kavio::mcp
