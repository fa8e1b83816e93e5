#include "mcp/session.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace kavio::mcp {
namespace {

namespace kc = platform::keychain;

Json stub_manifest(Json extra = Json::object()) {
  Json m = {{"transport", "stdio"}, {"command", KAVIO_PEER_FAKE_MCP}, {"env", Json{{"PLAIN", "p"}, {"TOKEN", "from-env"}}}};
  for (auto& [k, v] : extra.items()) m[k] = v;
  return m;
}

kc::KeychainRunner keychain_with(std::initializer_list<std::tuple<std::string, std::string, std::string>> items) {
  auto store = std::make_shared<kc::MemoryKeychain>();
  for (auto& [s, a, v] : items) store->store(s, a, v);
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

TEST(McpSession, ChildSeesOnlyItsEnvironmentAndCredentials) {
  ::setenv("KAVIO_CORE_TOKEN", "core-secret", 1);
  auto manifest = stub_manifest({{"secret_refs", Json{{"TOKEN", Json{{"service", "svc"}, {"account", "acct"}}}}}});
  Json seen = run(
      manifest,
      [](ClientSession& s) {
        Json inv = inventory(s);
        EXPECT_TRUE(inv["tools"].contains("env"));
        return result_value(s.call_tool("env", Json::object()));
      },
      keychain_with({{"svc", "acct", "  kept-secret\n"}}));
  ::unsetenv("KAVIO_CORE_TOKEN");
  EXPECT_EQ(seen.dump(), R"({"PLAIN":"p","TOKEN":"kept-secret"})");
}

TEST(McpSession, FailuresKeepOnlyAuthorityCodes) {
  struct Case {
    const char* name;
    Json manifest;
    Operation op;
    const char* code;
  };
  auto noop = [](ClientSession&) { return Json(); };
  const Case cases[] = {
      {"missing credential", stub_manifest({{"secret_refs", Json{{"T", Json{{"service", "x"}, {"account", "y"}}}}}}), noop,
       "connection_failed"},
      {"no such program", Json{{"transport", "stdio"}, {"command", "/nonexistent/server"}}, noop, "connection_failed"},
      {"http host that does not resolve",
       Json{{"transport", "http"}, {"url", "https://host.invalid/mcp"}, {"upstream_hosts", {"host.invalid"}},
            {"timeout_seconds", 10}},
       noop, "connection_failed"},
      {"authority passes", stub_manifest(), [](ClientSession&) -> Json { throw AuthorityError("tool_not_authorised"); },
       "tool_not_authorised"},
      {"other failure", stub_manifest(), [](ClientSession&) -> Json { throw ConnectionFailure("result_limit"); },
       "connection_failed"},
      {"foreign exception", stub_manifest(), [](ClientSession&) -> Json { throw std::runtime_error("detail"); },
       "connection_failed"},
      {"deadline", stub_manifest({{"args", Json::array({"--hang"})}, {"timeout_seconds", 1}}),
       [](ClientSession& s) { return inventory(s); }, "connection_failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of([&] { run(c.manifest, c.op, keychain_with({})); }), c.code) << c.name;
}

// The listed definition of the stub's echo tool, as the client stores it.
Json echo_definition() {
  Json inv = run(stub_manifest(), [](ClientSession& s) { return inventory(s); }, keychain_with({}));
  return inv["tools"]["echo"];
}

TEST(McpSession, CallReadChecksApprovalAndTheReviewedDefinition) {
  auto runner = keychain_with({});
  std::string reviewed = fingerprint(echo_definition());
  auto read = call_read(stub_manifest({{"read_tools", Json{{"echo", reviewed}}}}), "echo", Json{{"q", 1}}, runner);
  EXPECT_EQ(read.value.dump(), R"({"q":1})");
  EXPECT_TRUE(read.inventory["tools"].contains("env"));

  Json changed = echo_definition();
  changed["description"] = "A new description.";
  std::string stale = fingerprint(changed);
  struct Case {
    const char* name;
    Json manifest;
    std::string tool;
    bool native;
    const char* code;
  };
  const Case cases[] = {
      {"not approved", stub_manifest({{"read_tools", Json{{"echo", reviewed}}}}), "env", false, "tool_not_authorised"},
      {"no read tools", stub_manifest(), "echo", false, "tool_not_authorised"},
      {"changed definition", stub_manifest({{"read_tools", Json{{"echo", stale}}}}), "echo", false,
       "tool_definition_changed"},
      {"not listed", stub_manifest({{"read_tools", Json{{"gone", reviewed}}}}), "gone", false, "tool_definition_changed"},
      {"not listed native", stub_manifest({{"read_tools", Json{{"gone", ""}}}}), "gone", true, "tool_definition_changed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(code_of([&] { call_read(c.manifest, c.tool, Json::object(), runner, c.native); }), c.code) << c.name;
  // Native servers are not held to a reviewed fingerprint.
  auto native = call_read(stub_manifest({{"read_tools", Json{{"echo", stale}}}}), "echo", Json{{"n", 2}}, runner, true);
  EXPECT_EQ(native.value.dump(), R"({"n":2})");
}

TEST(McpSession, CredentialLookups) {
  auto runner = keychain_with({{"svc", "acct", "v"}, {"blank", "acct", "  \n"}});
  Json one = {{"secret_refs", Json{{"A", Json{{"service", "svc"}, {"account", "acct"}}}}}};
  EXPECT_EQ(read_credentials(one, runner).at("A"), "v");
  EXPECT_TRUE(read_credentials(Json::object(), runner).empty());
  for (const Json& refs : {Json{{"A", Json{{"service", "blank"}, {"account", "acct"}}}},
                           Json{{"A", Json{{"service", "svc"}, {"account", "other"}}}}, Json{{"A", "svc"}}, Json::array()}) {
    EXPECT_EQ(code_of([&] { read_credentials(Json{{"secret_refs", refs}}, runner); }), "credential_unavailable")
        << refs.dump();
  }
}

TEST(McpSession, TimeoutSeconds) {
  struct Case {
    Json value;
    int seconds;
  };
  for (const auto& c : {Case{nullptr, 30}, Case{1, 1}, Case{120, 120}, Case{0, 30}, Case{121, 30}, Case{5.0, 30},
                        Case{"5", 30}, Case{true, 30}}) {
    Json m = Json::object();
    if (!c.value.is_null()) m["timeout_seconds"] = c.value;
    EXPECT_EQ(timeout_seconds(m), c.seconds) << m.dump();
  }
}

}  // namespace
}  // namespace kavio::mcp
