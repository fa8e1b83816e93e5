// The local engine's client face against the fake model server.
#include "llm/local_engine.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/peers/fake_model_server.hpp"
#include "llm/transport_errors.hpp"
#include "llm/usage.hpp"

namespace kavio::llm::local_engine {
namespace {

using json = nlohmann::ordered_json;
using kavio::testing::peers::FakeModelServer;

// One fake server serves the whole suite, and SetUp resets it before each test so that scripts and
// recorded requests do not carry over. Tests may therefore count requests from zero.
class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new FakeModelServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override { server->reset(); }
  std::string base() { return server->base_url() + "/"; }   // the trailing slash is dropped
  // Call it only after a request with a JSON body; the GET of tags() sends none, and with no
  // request at all back() has nothing to return.
  json last_body() { return json::parse(server->requests().back().body); }
  static FakeModelServer* server;
};
FakeModelServer* EngineTest::server = nullptr;

TEST_F(EngineTest, TagsAndAnyAnswerMeansUp) {
  EXPECT_TRUE(engine_up(base()));
  EXPECT_EQ(tags(base()), json({{"models", json::array()}}));
  auto reqs = server->requests();
  // Fatal, because the next lines index into the list.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/tags");
  // A failing engine is still up, but its tags are a failure of the call.
  server->script("/api/tags", json::array({json{{"status", 500}, {"body", "boom"}}}));
  EXPECT_TRUE(engine_up(base()));
  EXPECT_THROW(tags(base()), HttpStatusError);
}

TEST_F(EngineTest, NothingListeningIsDownAndAConnectionFailure) {
  std::string gone;
  {
    // Borrowed only for its address. The server is gone at the closing brace, which leaves a URL
    // where nothing listens any more.
    FakeModelServer other;
    gone = other.base_url();
  }
  EXPECT_FALSE(engine_up(gone, 1.0));
  EXPECT_THROW(tags(gone, 1.0), HttpError);
  // show() sends a POST where tags() sends a GET; both must report the dead address in the same
  // way.
  EXPECT_THROW(show(gone, "m", 1.0), HttpError);
}

TEST_F(EngineTest, PullReadsLinesAcrossChunkBoundaries) {
  // The first chunk breaks off inside the key "digest", so that line is whole only with the second
  // chunk. The second ends in CRLF plus an empty line, which must not reach the callback. The last
  // line has no newline and is delivered only by finish(). Four objects remain.
  server->script("/api/pull",
                 json::array({json{{"content_type", "application/x-ndjson"},
                                   {"chunks",
                                    {"{\"status\":\"pulling manifest\"}\n{\"status\":\"pulling\",\"dig",
                                     "est\":\"sha256:ab\",\"total\":10,\"completed\":4}\r\n\n",
                                     "{\"status\":\"pulling\",\"digest\":\"sha256:ab\",\"completed\":10}\n",
                                     "{\"status\":\"success\"}"}}}}));
  std::vector<json> lines;
  EXPECT_TRUE(pull(base(), "qwen3:1.7b", [&](const json& line) {
    lines.push_back(line);
    return true;
  }));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1]["digest"], "sha256:ab");
  EXPECT_EQ(lines[1]["completed"], 4);
  EXPECT_EQ(lines[2]["completed"], 10);
  EXPECT_EQ(lines[3]["status"], "success");
  const auto req = server->requests().back();
  EXPECT_EQ(req.path, "/api/pull");
  EXPECT_EQ(json::parse(req.body), json({{"model", "qwen3:1.7b"}, {"stream", true}}));
  EXPECT_EQ(req.header("content-type"), "application/json");
}

TEST_F(EngineTest, PullStopsWhenAsked) {
  int seen = 0;
  // `++seen < 1` is already false on the first line, so the callback stops the pull at once.
  // `seen` staying at 1 shows that neither a later line nor the final flush calls it again.
  EXPECT_FALSE(pull(base(), "m", [&](const json&) { return ++seen < 1; }));
  EXPECT_EQ(seen, 1);
}

TEST_F(EngineTest, PullFailures) {
  struct Case {
    const char* name;
    json response;
    // A std::string, so that comparing it with what() compares the text and not two pointers.
    std::string expect;   // the error text, or "" for the class only
    // Progress lines the callback gets before the failure. The failing line itself is not counted.
    int lines_before;
  };
  // 100 characters over the 300 that pull() keeps, so the cut is visible in the expected text.
  const std::string long_error(400, 'x');
  const Case cases[] = {
      {"error line",
       json{{"chunks", {"{\"status\":\"pulling\",\"digest\":\"sha256:ab\",\"completed\":1}\n",
                        "{\"error\":\"max retries exceeded\"}\n"}}},
       "max retries exceeded", 1},
      {"long error line", json{{"chunks", {"{\"error\":\"" + long_error + "\"}\n"}}}, std::string(300, 'x'), 0},
      {"empty error", json{{"chunks", {"{\"error\":\"\"}\n"}}}, "model pull failed", 0},
      {"status", json{{"status", 500}, {"json", {{"error", "pull model manifest: file does not exist"}}}},
       // A text `error` is no provider explanation object: the body itself is the detail.
       "HTTP 500 Internal Server Error \u2014 {\"error\":\"pull model manifest: file does not exist\"}", 0},
      {"unreadable", json{{"chunks", {"{\"status\":\"ok\"}\n", "not json\n"}}}, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->script("/api/pull", json::array({c.response}));
    int lines = 0;
    // Handlers are tried in order, so the status error stands ahead of the general HttpError. Only
    // the unreadable line should reach the last one, and its expected text is empty for that
    // reason.
    try {
      pull(base(), "m", [&](const json&) {
        ++lines;
        return true;
      });
      // Reached only when pull() returned normally. It records the failure and lets the loop go on
      // to the next case.
      ADD_FAILURE() << "no failure";
    } catch (const PullFailed& e) {
      EXPECT_EQ(e.what(), c.expect);
    } catch (const HttpStatusError& e) {
      EXPECT_EQ(e.status(), 500);
      EXPECT_EQ(e.what(), c.expect);
    } catch (const HttpError& e) {
      EXPECT_TRUE(c.expect.empty()) << e.what();
    }
    EXPECT_EQ(lines, c.lines_before);
  }
}

TEST_F(EngineTest, PullTimesOut) {
  server->script("/api/pull", json::array({json{{"delay_ms", 3000}}}));
  // The reply is held back for 3 s against a limit of 0.3 s, so the time-out comes first by a wide
  // margin.
  EXPECT_THROW(pull(base(), "m", [](const json&) { return true; }, 0.3), HttpTimeout);
}

TEST_F(EngineTest, ShowParameterCountAndCapabilities) {
  // Two entries qualify and the larger, 1720000000, must win over the vision part's 400000000. The
  // boolean is no number. The `_note` entry holds the largest value of all, but its key does not
  // end in ".parameter_count", so a looser key test would change the result.
  server->script("/api/show",
                 json::array({json{{"json",
                                    {{"model_info",
                                      {{"general.architecture", "qwen3"},
                                       {"general.parameter_count", 1720000000},
                                       {"qwen3.vision.parameter_count", 400000000},
                                       {"odd.parameter_count", true},
                                       {"general.parameter_count_note", 9000000000}}},
                                     {"capabilities", {"completion", "thinking", 5}},
                                     {"details", {{"quantization_level", "Q4_K_M"}}}}}}}));
  const json reply = show(base(), "qwen3:1.7b");
  EXPECT_EQ(last_body(), json({{"model", "qwen3:1.7b"}}));
  EXPECT_EQ(server->requests().back().path, "/api/show");
  EXPECT_EQ(parameter_count(reply), 1720000000);
  // The 5 is dropped because it is not a text; the order of the others stays.
  EXPECT_EQ(capabilities(reply), (std::vector<std::string>{"completion", "thinking"}));
  EXPECT_EQ(reply["details"]["quantization_level"], "Q4_K_M");
  // Replies of the wrong shape give 0 or an empty list and do not throw: no `model_info`, a
  // fractional count, and a text where a list belongs.
  EXPECT_EQ(parameter_count(json::object()), 0);
  EXPECT_EQ(parameter_count(json{{"model_info", {{"a.parameter_count", 2.5}}}}), 0);
  EXPECT_TRUE(capabilities(json{{"capabilities", "completion"}}).empty());

  server->script("/api/show", json::array({json{{"status", 404}, {"json", {{"error", "model 'x' not found"}}}}}));
  try {
    show(base(), "x");
    ADD_FAILURE() << "no failure";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 404);
  }

  // A description past the bound is refused, not read.
  server->script("/api/show", json::array({json{{"json", {{"license", std::string(SHOW_MAX_BYTES, 'x')}}}}}));
  // The licence text alone is SHOW_MAX_BYTES long, so the JSON around it pushes the body over the
  // limit. The kind of exception is left open.
  EXPECT_ANY_THROW(show(base(), "big"));
}

TEST_F(EngineTest, ChatSendsThePayloadAndReportsUsage) {
  const json think = true;
  const json format = {{"type", "object"}, {"properties", {{"ready", {{"type", "boolean"}}}}}};
  json payload = chat_payload("qwen", "sys", "usr", json{{"num_ctx", 8192}}, &think, &format);
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(payload.dump(),
            json({{"model", "qwen"},
                  {"messages", {{{"role", "system"}, {"content", "sys"}}, {{"role", "user"}, {"content", "usr"}}}},
                  {"stream", false},
                  {"options", {{"num_ctx", 8192}}},
                  {"think", true},
                  {"format", format}})
                .dump());
  // Without a pointer the key is absent altogether, which is not the same as sending null.
  EXPECT_FALSE(chat_payload("m", "s", "u", json::object()).contains("think"));
  EXPECT_FALSE(chat_payload("m", "s", "u", json::object()).contains("format"));

  payload["stream"] = true;   // never streamed, whatever the caller wrote
  // Has to be open while chat() runs, since it collects the counts that chat() reports.
  usage::Capture receipt;
  const json reply = chat(base(), payload, 5.0);
  EXPECT_EQ(reply["message"]["content"], "fake reply");
  // 12 and 5 are the counts in the fake server's unscripted chat reply.
  EXPECT_EQ(receipt.receipt().input_tokens, 12);
  EXPECT_EQ(receipt.receipt().output_tokens, 5);
  // Looks at what the server received, not at `payload`, which chat() takes by const reference and
  // leaves with `stream` true.
  const json sent = last_body();
  EXPECT_EQ(sent["stream"], false);
  EXPECT_EQ(sent["format"], format);
  EXPECT_EQ(server->requests().back().path, "/api/chat");

  // A success status is not enough: a reply without a `message` object is refused as well.
  server->script("/api/chat", json::array({json{{"json", {{"done", true}}}}}));
  EXPECT_THROW(chat(base(), payload, 5.0), std::runtime_error);
  server->script("/api/chat", json::array({json{{"status", 503}, {"body", "busy"}}}));
  EXPECT_THROW(chat(base(), payload, 5.0), HttpStatusError);
}

TEST(EngineBase, DefaultAddressAndTrailingSlashes) {
  EXPECT_EQ(base_of(""), "http://localhost:11434");
  EXPECT_EQ(base_of("http://127.0.0.1:9/"), "http://127.0.0.1:9");
  // All trailing slashes go, not just one; otherwise appending "/api/tags" would leave a double
  // slash in the path.
  EXPECT_EQ(base_of("http://127.0.0.1:9//"), "http://127.0.0.1:9");
}

}  // namespace
}  // namespace kavio::llm::local_engine
