// The HTTP transports against the fake model server on a loopback port.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "llm/api_keys.hpp"
#include "llm/http_client.hpp"
#include "llm/providers/providers.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "llm/transport_errors.hpp"
#include "llm/usage.hpp"
#include "net/reply_caps.hpp"
#include "util/testing.hpp"

namespace kavio::llm::providers {
namespace {

using json = nlohmann::ordered_json;
using kavio::testing::peers::FakeModelServer;

const std::string KEY_A = "sk-ant-" + std::string(40, 'a');
const std::string KEY_B = "sk-ant-" + std::string(40, 'b');

class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new FakeModelServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    server->reset();
    env.set("ANTHROPIC_API_KEY", std::nullopt);
    api_keys::set_keychain_lookup([this](const std::string& service) -> std::optional<std::string> {
      auto it = keychain.find(service);
      if (it == keychain.end()) return std::nullopt;
      return it->second;
    });
  }
  void TearDown() override { api_keys::set_keychain_lookup({}); }

  json anthropic_cfg() {
    return json{{"model", {{"provider", "anthropic"}, {"name", "claude-x"}, {"max_tokens", 100},
                           {"anthropic_base_url", server->base_url()}}}};
  }
  json openai_cfg(json extra = json::object()) {
    json seat = {{"provider", "openai_compat"}, {"name", "gpt-x"}, {"base_url", server->base_url() + "/v1/"}};
    seat.update(extra);
    return json{{"model", seat}};
  }
  json ollama_cfg(json extra = json::object()) {
    json seat = {{"provider", "ollama"}, {"name", "qwen"}, {"base_url", server->base_url()}};
    seat.update(extra);
    return json{{"model", seat}};
  }
  std::string fails(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<none>";
  }

  static FakeModelServer* server;
  std::map<std::string, std::string> keychain;
  kavio::util::testing::ScopedEnv env;
};
FakeModelServer* TransportTest::server = nullptr;

TEST_F(TransportTest, AnthropicSendsTheMessagesShapeAndReadsUsage) {
  env.set("ANTHROPIC_API_KEY", KEY_A);
  keychain["quendo-anthropic"] = KEY_B;
  server->script("/v1/messages",
                 json::array({json{{"status", 200},
                                   {"json",
                                    {{"content", json::array({{{"type", "text"}, {"text", "Hel"}},
                                                              {{"type", "tool_use"}},
                                                              {{"type", "text"}, {"text", "lo"}}})},
                                     {"usage", {{"input_tokens", 10}, {"output_tokens", 2}}}}}}}));
  usage::Capture receipt;
  EXPECT_EQ(anthropic_complete("sys \u00e9", "user", anthropic_cfg()), "Hello");
  EXPECT_EQ(receipt.receipt().input_tokens, 10);
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  EXPECT_EQ(reqs[0].header("x-api-key"), KEY_A);   // a plausible environment key wins
  EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].body,
            "{\"model\": \"claude-x\", \"max_tokens\": 100, \"system\": \"sys \\u00e9\", \"messages\": "
            "[{\"role\": \"user\", \"content\": \"user\"}]}");
}

TEST_F(TransportTest, ACloudReplyOverItsCapIsNeverRead) {
  env.set("ANTHROPIC_API_KEY", KEY_A);
  const std::string pad(net::CLOUD_MODEL_REPLY_MAX_BYTES, 'x');
  server->script("/v1/messages",
                 json::array({json{{"status", 200},
                                   {"json", {{"content", json::array({{{"type", "text"}, {"text", "Hi"}}})}, {"pad", pad}}}}}));
  server->script("/v1/chat/completions",
                 json::array({json{{"status", 200},
                                   {"json", {{"choices", json::array({{{"message", {{"content", "Hi"}}}}})}, {"pad", pad}}}}}));
  const struct {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"anthropic", [&] { anthropic_complete("s", "u", anthropic_cfg()); }},
      {"openai-compatible", [&] { openai_compat_complete("s", "u", openai_cfg()); }},
  };
  for (const auto& c : cases) EXPECT_EQ(fails(c.call), "HTTP request failed: reply body too large") << c.name;
}

TEST_F(TransportTest, AnthropicKeyChoice) {
  env.set("ANTHROPIC_API_KEY", std::string("short"));
  keychain["quendo-anthropic"] = KEY_B;
  anthropic_complete("s", "u", anthropic_cfg());
  EXPECT_EQ(server->requests().back().header("x-api-key"), KEY_B);   // plausible stored key beats a short one
  keychain.clear();
  anthropic_complete("s", "u", anthropic_cfg());
  EXPECT_EQ(server->requests().back().header("x-api-key"), "short");   // sent anyway
  env.set("ANTHROPIC_API_KEY", std::nullopt);
  server->reset();
  EXPECT_EQ(fails([&] { anthropic_complete("s", "u", anthropic_cfg()); }),
            "ANTHROPIC_API_KEY is not set and quendo-anthropic is not in Keychain");
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(TransportTest, OpenAiCompatCredentialsAndContent) {
  openai_compat_complete("s", "u", openai_cfg());
  auto req = server->requests().back();
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_FALSE(req.header("Authorization"));   // no credential, no header at all
  EXPECT_EQ(json::parse(req.body)["max_tokens"], 1200);
  env.set("KAVIO_TEST_OPENAI", std::string("   "));
  keychain["quendo-llm"] = "kc-token";
  usage::Capture receipt;
  EXPECT_EQ(openai_compat_complete("s", "u", openai_cfg(json{{"api_key_env", "KAVIO_TEST_OPENAI"}})), "fake reply");
  EXPECT_EQ(server->requests().back().header("Authorization"), "Bearer kc-token");
  EXPECT_EQ(receipt.receipt().input_tokens, 12);
  EXPECT_EQ(fails([&] { openai_compat_complete("s", "u", json{{"model", {{"name", "x"}}}}); }),
            "model.base_url is required for provider=openai_compat");
}

TEST_F(TransportTest, FailureTextsKeepABoundedProviderDetail) {
  struct Case {
    json response;
    std::string want;
  };
  const Case cases[] = {
      {json{{"status", 400}, {"json", {{"error", {{"type", "invalid_request_error"}, {"message", "bad thing"}}}}}},
       "HTTP 400 Bad Request \u2014 invalid_request_error: bad thing"},
      {json{{"status", 500}, {"body", std::string(1000, 'z')}, {"content_type", "text/plain"}},
       "HTTP 500 Internal Server Error \u2014 " + std::string(300, 'z')},
      {json{{"status", 503}, {"body", ""}}, "HTTP 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    server->script("/v1/chat/completions", json::array({c.response}));
    EXPECT_EQ(fails([&] { openai_compat_complete("s", "u", openai_cfg()); }), c.want);
  }
  server->script("/v1/chat/completions", json::array({json{{"status", 200}, {"body", "<html>secret echo</html>"}}}));
  const std::string text = fails([&] { openai_compat_complete("s", "u", openai_cfg()); });
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST_F(TransportTest, ARedirectIsAStatusFailureAndIsNotFollowed) {
  const json moved = {{"status", 302}, {"body", ""}, {"headers", {{"Location", server->base_url() + "/elsewhere"}}}};
  env.set("ANTHROPIC_API_KEY", KEY_A);
  const std::vector<std::function<void()>> calls = {
      [&] { openai_compat_complete("s", "u", openai_cfg()); },
      [&] { ollama_complete("s", "u", ollama_cfg()); },
      [&] { anthropic_complete("s", "u", anthropic_cfg()); },
  };
  for (const auto& call : calls) {
    server->reset();
    server->script("/v1/chat/completions", json::array({moved}));
    server->script("/api/chat", json::array({moved}));
    server->script("/v1/messages", json::array({moved}));
    try {
      call();
      ADD_FAILURE() << "a redirect passed as a reply";
    } catch (const HttpStatusError& e) {
      EXPECT_EQ(e.status(), 302);
      EXPECT_STREQ(e.what(), "HTTP 302 Found");
    }
    const auto seen = server->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].path, "/elsewhere");
  }
}

TEST_F(TransportTest, OllamaShapesTheRequestAndGuardsEmptyReplies) {
  ollama_complete("s", "u", ollama_cfg());
  json body = json::parse(server->requests().back().body);
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["options"], (json{{"num_ctx", 16384}}));
  EXPECT_FALSE(body.contains("think"));
  ollama_complete("s", "u", ollama_cfg(json{{"think", false}, {"num_ctx", 8192}}));
  body = json::parse(server->requests().back().body);
  EXPECT_EQ(body["think"], false);
  EXPECT_EQ(body["options"]["num_ctx"], 8192);
  server->script("/api/chat", json::array({json{
                                  {"json", {{"message", {{"content", ""}, {"thinking", std::string(11230, 't')}}}}}}}));
  try {
    ollama_complete("s", "u", ollama_cfg());
    FAIL();
  } catch (const EmptyCompletion& e) {
    EXPECT_NE(std::string(e.what()).find("it produced 11230 characters of hidden reasoning"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("ttt"), std::string::npos);
  }
  server->reset();
  EXPECT_THROW(ollama_complete("s", "u", ollama_cfg(json{{"num_ctx", 1024}})), std::invalid_argument);
  EXPECT_THROW(ollama_complete("s", "u", ollama_cfg(json{{"timeout_seconds", 0}})), std::invalid_argument);
  EXPECT_TRUE(server->requests().empty());   // bad settings fail before any request
}

TEST_F(TransportTest, AHangingProviderTimesOut) {
  server->script("/api/chat", json::array({json{{"delay_ms", 3000}}}));
  EXPECT_THROW(ollama_complete("s", "u", ollama_cfg(json{{"timeout_seconds", 0.3}})), HttpTimeout);
}

TEST_F(TransportTest, StreamedRepliesArriveInChunks) {
  server->script("/api/pull", json::array({json{{"chunks", {"{\"a\":1}\n", "{\"b\":2}\n"}}, {"chunk_delay_ms", 20}}}));
  HttpRequest req;
  req.url = server->base_url() + "/api/pull";
  req.body = "{\"model\": \"qwen\"}";
  std::string got;
  const auto reply = http_request_stream(req, [&](std::string_view chunk) {
    got += chunk;
    return true;
  });
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(got, "{\"a\":1}\n{\"b\":2}\n");
}

TEST_F(TransportTest, AStreamedFailureIsCollectedAndACallbackFailureComesBack) {
  HttpRequest req;
  req.url = server->base_url() + "/api/pull";
  req.body = "{}";
  int calls = 0;
  server->script("/api/pull", json::array({json{{"status", 500}, {"body", "engine broke"}}}));
  auto reply = http_request_stream(req, [&](std::string_view) { return ++calls > 0; });
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "engine broke");
  EXPECT_EQ(calls, 0);
  server->script("/api/pull", json::array({json{{"chunks", {"a\n", "b\n"}}, {"chunk_delay_ms", 20}}}));
  EXPECT_THROW(http_request_stream(req, [&](std::string_view) -> bool { throw std::logic_error("stop"); }),
               std::logic_error);
}

}  // namespace
}  // namespace kavio::llm::providers
