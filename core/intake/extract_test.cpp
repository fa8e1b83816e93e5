// The structured local call end to end: a real database file, the fake
// model server as the local engine (and a second one as the managed cloud),
// the loopback rule with a test resolver, and a stand-in caretaker through
// the seam.
#include "intake/extract.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "llm/api_keys.hpp"
#include "llm/caretaker_seam.hpp"
#include "llm/testing/llm_test_db.hpp"
#include "llm/loopback.hpp"
#include "config/managed_cloud.hpp"
#include "llm/transport_errors.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "util/errors.hpp"
#include "util/normalise.hpp"

namespace kavio::intake::extract {
namespace {

using json = nlohmann::ordered_json;
using kavio::testing::peers::FakeModelServer;
namespace caretaker = llm::caretaker;
namespace loopback = llm::loopback;

// Small enough to break on purpose: "act" satisfies it, while "Act." fails on both the capital and
// the full stop.
const json SCHEMA = {{"type", "object"},
                     {"properties", {{"verdict", {{"type", "string"}, {"enum", {"act", "ignore"}}}}}},
                     {"required", {"verdict"}}};

// Wraps a message in the engine's reply envelope. The default counts of 30 and 7 are the values a
// test should find as input_tokens and output_tokens in the call's row.
json chat_reply(const json& message, int prompt = 30, int eval = 7) {
  return json{{"json", {{"model", "small-m"}, {"message", message}, {"done", true},
                        {"prompt_eval_count", prompt}, {"eval_count", eval}}}};
}
// The content is taken as it is, so a test can pass fenced, cut off or blank text as the model's
// output.
json answer(const std::string& content) { return chat_reply({{"role", "assistant"}, {"content", content}}); }

// ordered_json keeps members in the order they were parsed, so comparing this list checks the
// order on the wire as well as the names.
std::vector<std::string> keys(const json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

// Shares two fake servers across the suite, one as the local engine and one as the managed cloud,
// and resets them for each test. The caretaker hooks, the resolver and the keychain lookup are
// process-wide, so TearDown has to clear them or they would carry over into the next test. The
// connection and the environment guard are inherited from the base class.
class ExtractTest : public llm::LlmDbTest {
 protected:
  static void SetUpTestSuite() {
    engine = new FakeModelServer();
    cloud = new FakeModelServer();
  }
  static void TearDownTestSuite() {
    delete engine;
    delete cloud;
    engine = cloud = nullptr;
  }
  void SetUp() override {
    LlmDbTest::SetUp();
    engine->reset();
    cloud->reset();
    // A lookup that finds nothing keeps the results independent of keys stored on the machine that
    // runs the tests.
    llm::api_keys::set_keychain_lookup([](const std::string&) { return std::optional<std::string>(); });
  }
  void TearDown() override {
    // Empty values take out whatever the test installed. This comes after the test body has ended,
    // so a hook that refers to a local of that body must not be called from here on.
    caretaker::install({});
    loopback::set_resolver_for_testing({});
    llm::api_keys::set_keychain_lookup({});
    LlmDbTest::TearDown();
  }
  // Members of the argument replace or extend the local seat, so cfg({{"num_ctx", 4096}}) changes
  // one setting and keeps the rest. A null is stored as null and not dropped, which one test
  // depends on. The caretaker is switched on here, yet it has no effect until hooks are installed.
  json cfg(json local = json::object()) {
    // The trailing slash is deliberate: the call must still reach /api/chat and not //api/chat.
    json seat = {{"provider", "ollama"}, {"name", "small-m"}, {"base_url", engine->base_url() + "/"}};
    for (const auto& [k, v] : local.items()) seat[k] = v;
    return json{{"local_model", seat}, {"inference", {{"mode", "hybrid"}}}, {"caretaker", {{"enabled", true}}}};
  }
  // Index 0 is the first request since the last reset; at() throws if there were fewer requests
  // than the test assumes.
  json body(std::size_t i = 0) { return json::parse(engine->requests().at(i).body); }
  // Ordered by id, so back() is the row of the latest call.
  std::vector<store::Row> rows() { return con.query("SELECT * FROM llm_calls ORDER BY id"); }

  static FakeModelServer* engine;
  static FakeModelServer* cloud;
};
FakeModelServer* ExtractTest::engine = nullptr;
FakeModelServer* ExtractTest::cloud = nullptr;

TEST_F(ExtractTest, FencedAnswerIsParsedLoggedOnceAndTheBodyIsExact) {
  // An environment proxy must not see the call.
  env_.set("http_proxy", "http://127.0.0.1:9");
  env_.set("ALL_PROXY", "http://127.0.0.1:9");
  // The JSON sits in a code fence with prose on both sides, and just the fenced part may come
  // back.
  engine->script("/api/chat", json::array({answer("Sure:\n```json\n{\"verdict\": \"act\"}\n```\nDone.")}));
  const json got = ollama_json(cfg(), "Judge.", "The text.", &con, "message-extract", SCHEMA);
  EXPECT_EQ(got, json({{"verdict", "act"}}));

  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].get_int("ok"), 1);
  EXPECT_EQ(r[0].get_text("brain"), "local");
  EXPECT_EQ(r[0].get_text("provider"), "ollama");
  EXPECT_EQ(r[0].get_text("model"), "small-m");
  EXPECT_EQ(r[0].get_text("purpose"), "message-extract");
  EXPECT_EQ(r[0].opt_int("input_tokens"), 30);
  EXPECT_EQ(r[0].opt_int("output_tokens"), 7);
  // The row is written through the caller's connection, which must not be left inside an open
  // transaction.
  EXPECT_FALSE(con.in_transaction());

  ASSERT_EQ(engine->requests().size(), 1u);
  EXPECT_EQ(engine->requests()[0].path, "/api/chat");   // the trailing slash was removed
  const json sent = body();
  EXPECT_EQ(keys(sent), (std::vector<std::string>{"model", "messages", "format", "stream", "options"}));
  EXPECT_EQ(sent["model"], "small-m");
  EXPECT_EQ(sent["messages"], json::parse(R"([{"role": "system", "content": "Judge."},
                                              {"role": "user", "content": "The text."}])"));
  // A given schema travels as the format itself; the next test shows the plain "json" sent without
  // one.
  EXPECT_EQ(sent["format"], SCHEMA);
  EXPECT_EQ(sent["stream"], false);
  // The seat sets no num_ctx, so this is the default.
  EXPECT_EQ(sent["options"], json({{"num_ctx", 16384}}));
}

// Settings from the seat show up where the engine expects them: the token and sampling values
// inside options, keep_alive and think beside it.
TEST_F(ExtractTest, ConfiguredOptionsKeepAliveAndThinkJoinTheBodyInOrder) {
  // An array at the top level is a valid result; the answer need not be an object.
  engine->script("/api/chat", json::array({answer("[1, 2]")}));
  const json seat = {{"num_ctx", 4096}, {"num_predict", 300}, {"temperature", 0}, {"seed", 7},
                     {"keep_alive", "5m"}, {"think", false}};
  EXPECT_EQ(ollama_json(cfg(seat), "s", "u"), json::array({1, 2}));
  const json sent = body();
  EXPECT_EQ(keys(sent),
            (std::vector<std::string>{"model", "messages", "format", "stream", "options", "keep_alive", "think"}));
  EXPECT_EQ(sent["format"], "json");
  EXPECT_EQ(keys(sent["options"]), (std::vector<std::string>{"num_ctx", "num_predict", "temperature", "seed"}));
  // A temperature of 0 is sent like the other values. Dropping it as empty would leave the choice
  // to the engine.
  EXPECT_EQ(sent["options"], json({{"num_ctx", 4096}, {"num_predict", 300}, {"temperature", 0}, {"seed", 7}}));
  EXPECT_EQ(sent["keep_alive"], "5m");
  EXPECT_EQ(sent["think"], false);
  EXPECT_EQ(count("llm_calls"), 0) << "no connection, no row";

  // Keys present but null are not configured; a null think is none.
  ollama_json(cfg({{"num_predict", nullptr}, {"think", nullptr}}), "s", "u");
  // This is the second request, answered by the same scripted reply. The two null settings leave
  // no trace in the body, not even as null members.
  EXPECT_EQ(keys(body(1)), (std::vector<std::string>{"model", "messages", "format", "stream", "options"}));
}

TEST_F(ExtractTest, LoopbackRuleRefusesBeforeAnyRequest) {
  const std::string port = std::to_string(engine->port());
  struct Case {
    std::string url;
    // Holds the host as the error message prints it, quotes included; the bare word None is for
    // addresses from which no host could be read.
    std::optional<std::string> refused_host;   // none: accepted
  };
  const Case cases[] = {
      {"http://192.0.2.1:11434", "'192.0.2.1'"},
      {"http://127.0.0.1:" + port + "/", std::nullopt},
      {"http://127.0.0.1:" + port + "///", std::nullopt},
      {"http://127.0.0.1@192.0.2.1:11434", "'192.0.2.1'"},
      {"http://localhost.:" + port, "'localhost.'"},
      {"http://user:pw@127.0.0.1:" + port, "'127.0.0.1'"},
      {"http://127.0.0.1:" + port + "@192.0.2.1", "'192.0.2.1'"},
      {"ftp://127.0.0.1:" + port, "'127.0.0.1'"},
      {"http://127.0.0.2:" + port, "'127.0.0.2'"},
      {"http://engine.example:11434", "'engine.example'"},
      {"http://:11434", "None"},
      {"not a url", "None"},
  };
  std::size_t accepted = 0;
  for (const auto& c : cases) {
    // Cleared for each case, so the request counts below speak about one address only.
    engine->reset();
    engine->script("/api/chat", json::array({answer("{\"a\": 1}")}));
    try {
      const json got = ollama_json(cfg({{"base_url", c.url}}), "s", "u", &con, "local");
      // Reached only when the call returned, so a case that names a refused host fails here.
      EXPECT_FALSE(c.refused_host) << c.url << " was accepted";
      EXPECT_EQ(got, json({{"a", 1}}));
      ASSERT_EQ(engine->requests().size(), 1u) << c.url;
      EXPECT_EQ(engine->requests()[0].path, "/api/chat") << c.url;
      ++accepted;
    } catch (const util::ValueError& e) {
      ASSERT_TRUE(c.refused_host) << c.url << ": " << e.what();
      // The whole message is compared, which pins both the wording and the host that was read from
      // the address.
      EXPECT_EQ(std::string(e.what()),
                "local_model.base_url must be loopback \u2014 private material never leaves this computer (got host " +
                    *c.refused_host + "); a remote model requires a conscious ruling, not a config typo")
          << c.url;
      EXPECT_TRUE(engine->requests().empty()) << c.url;
    }
  }
  // Refused addresses leave no row: nothing was attempted.
  EXPECT_EQ(accepted, 2u);
  EXPECT_EQ(count("llm_calls"), 2);

  // The parser's view, for the hosts a test engine cannot listen on.
  EXPECT_EQ(loopback::check("http://[::1]:11434/", "").host, "::1");
  // Scheme and host are compared without regard to case, and the host comes back in lower case.
  EXPECT_EQ(loopback::check("HTTP://LocalHost:11434", "").host, "localhost");
  // An empty setting falls back to the default address.
  EXPECT_EQ(loopback::check("", DEFAULT_URL).port, 11434);
  // No port in the address, so the one that belongs to https is filled in.
  EXPECT_EQ(loopback::check("https://127.0.0.1", "").port, 443);
  EXPECT_THROW(loopback::url(loopback::check("http://127.0.0.1:1", ""), "@192.0.2.1/api/chat"), util::ValueError);
}

// The name localhost proves nothing by itself, because the resolver decides where it leads. The
// test swaps in its own resolver and looks at what each list of addresses does.
TEST_F(ExtractTest, LocalhostMustResolveToLoopbackOnlyAndIsPinned) {
  const std::string url = "http://localhost:" + std::to_string(engine->port());
  engine->script("/api/chat", json::array({answer("{\"a\": 1}")}));
  struct Case {
    std::vector<std::string> addresses;
    bool refused;
  };
  const Case cases[] = {
      {{"192.0.2.1"}, true},
      {{"127.0.0.1", "192.0.2.1"}, true},
      {{"::ffff:192.0.2.1"}, true},
      {{"127.0.0.1"}, false},
      {{"127.0.0.1", "::1"}, false},
  };
  for (const auto& c : cases) {
    engine->reset();
    engine->script("/api/chat", json::array({answer("{\"a\": 1}")}));
    // The lambda refers to the current case, so a new one is installed on each turn of the loop.
    loopback::set_resolver_for_testing([&](const std::string& host) {
      EXPECT_EQ(host, "localhost");
      return c.addresses;
    });
    if (c.refused) {
      // The same exception type as for a bad address in the config, though here the refusal comes
      // after the name was resolved.
      EXPECT_THROW(ollama_json(cfg({{"base_url", url}}), "s", "u", &con), util::ValueError);
      EXPECT_TRUE(engine->requests().empty());
    } else {
      EXPECT_EQ(ollama_json(cfg({{"base_url", url}}), "s", "u", &con), json({{"a", 1}}));
      EXPECT_EQ(engine->requests().size(), 1u);
    }
  }
  // A refusal at connect time is a failed call and leaves its row.
  auto r = rows();
  // Three refused and two accepted cases make five rows. Compare the test above, where an address
  // refused by its text alone leaves none.
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].get_int("ok"), 0);
  EXPECT_EQ(r[0].get_text("error").rfind("local_model.base_url must be loopback", 0), 0u);
  EXPECT_EQ(r[4].get_int("ok"), 1);

  loopback::set_resolver_for_testing([](const std::string&) { return std::vector<std::string>{}; });
  // A name without addresses is a transport failure and not a breach of the loopback rule, hence
  // the other exception type.
  EXPECT_THROW(ollama_json(cfg({{"base_url", url}}), "s", "u"), llm::HttpError);
  EXPECT_TRUE(loopback::is_loopback_address("127.255.0.1"));
  EXPECT_TRUE(loopback::is_loopback_address("::1"));
  EXPECT_FALSE(loopback::is_loopback_address("128.0.0.1"));
  // The function judges literal addresses and resolves no names.
  EXPECT_FALSE(loopback::is_loopback_address("localhost"));
}

TEST_F(ExtractTest, FailuresRaiseWithOneRowAndNoModelText) {
  // Serves as the user text of each call and as part of several replies, so one search for
  // "secret" finds a leak of the prompt as well as of the model's output.
  const std::string secret = "the secret plan";
  struct Case {
    const char* name;
    json response;
    std::string error_prefix;   // of the row's error and the exception's message
  };
  // The cases run from an empty reply through unreadable text to an HTTP failure. For hidden
  // reasoning the message gives just the length, 4 for "abcd", and not the reasoning itself.
  const Case cases[] = {
      {"blank", answer("  \n "), "small-m returned no text. If this"},
      {"hidden reasoning", chat_reply({{"role", "assistant"}, {"content", ""}, {"thinking", "abcd"}}),
       "small-m returned no text; it produced 4 characters of hidden reasoning instead."},
      {"prose", answer(secret + " is not JSON"), "model output is not parseable JSON"},
      {"truncated", answer("{\"a\": [1, " + secret), "model output is not parseable JSON"},
      {"no message", json{{"json", {{"model", "small-m"}, {"response", secret}}}}, "model reply lacks message"},
      {"failure status", json{{"status", 500}, {"json", {{"error", "engine broke"}}}},
       "HTTP 500 Internal Server Error"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    engine->reset();
    engine->script("/api/chat", json::array({c.response}));
    std::string message;
    try {
      ollama_json(cfg(), "s", secret, &con, "message-reasoning");
      // If the call returns, message stays empty and the prefix check below fails as well.
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const std::exception& e) {
      message = e.what();
    }
    // rfind with position 0 is a test for a prefix; the rest of the message is left open.
    EXPECT_EQ(message.rfind(c.error_prefix, 0), 0u) << c.name << ": " << message;
    EXPECT_EQ(message.find("secret"), std::string::npos) << c.name;
    auto r = rows();
    // The counter rises by one per case, so a failure that wrote no row or two rows would show up
    // at once.
    ASSERT_EQ(r.size(), ++n) << c.name;
    EXPECT_EQ(r.back().get_int("ok"), 0) << c.name;
    EXPECT_EQ(r.back().get_text("brain"), "local");
    EXPECT_EQ(r.back().get_text("provider"), "ollama");
    EXPECT_EQ(r.back().get_text("purpose"), "message-reasoning");
    EXPECT_EQ(r.back().get_text("error").rfind(c.error_prefix, 0), 0u) << c.name;
    EXPECT_EQ(r.back().get_text("error").find("secret"), std::string::npos) << c.name;
  }
  // The typed failures callers tell apart.
  engine->script("/api/chat", json::array({answer("")}));
  // An empty reply, unreadable text and an unreachable engine have three different exception
  // types, so a caller can treat them differently.
  EXPECT_THROW(ollama_json(cfg(), "s", "u", &con), llm::EmptyCompletion);
  engine->script("/api/chat", json::array({answer("nope")}));
  EXPECT_THROW(ollama_json(cfg(), "s", "u", &con), util::PayloadError);
  std::string gone;
  {
    // Lives just long enough to hand out an address; once it is destroyed, nothing answers there.
    FakeModelServer other;
    gone = other.base_url();
  }
  EXPECT_THROW(ollama_json(cfg({{"base_url", gone}, {"timeout_seconds", 5}}), "s", "u", &con), llm::HttpError);
  EXPECT_EQ(rows().back().get_int("ok"), 0);
}

// Settings are checked before the call begins, so a mistake in them costs no request and leaves no
// row, unlike a call that was tried and failed.
TEST_F(ExtractTest, BadSettingsFailBeforeAnyRequest) {
  struct Case {
    json seat;
    const char* message;
  };
  // The type is checked as well as the value: 4096.0 is refused although it is a whole number, and
  // the string "yes" does not pass for true. The smallest context accepted is 2048, so 1024 fails
  // on its size. Each message ends with the value as it was found.
  const Case cases[] = {
      {{{"num_ctx", "big"}}, "model.num_ctx must be an integer number of tokens, got 'big'"},
      {{{"num_ctx", 1024}}, "model.num_ctx must be at least 2048, got 1024"},
      {{{"num_ctx", 4096.0}}, "model.num_ctx must be an integer number of tokens, got 4096.0"},
      {{{"timeout_seconds", 0}}, "model.timeout_seconds must be positive, got 0"},
      {{{"timeout_seconds", "soon"}}, "model.timeout_seconds must be a number, got 'soon'"},
      {{{"think", "yes"}}, "model.think must be true or false, got 'yes'"},
  };
  for (const auto& c : cases) {
    try {
      ollama_json(cfg(c.seat), "s", "u", &con);
      ADD_FAILURE() << c.message;
    } catch (const util::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
  EXPECT_TRUE(engine->requests().empty());
  EXPECT_EQ(count("llm_calls"), 0);
}

// A stand-in caretaker: what ollama_json hands it, and what it answers.
struct StandIn {
  // One entry for each receipt, in the order they were recorded.
  std::vector<std::pair<std::string, std::string>> receipts;   // status, reason
  // One flag per structured call, so its length also tells how many calls reached the caretaker.
  std::vector<bool> structured_local_only;
  bool fits = true;
  bool thinks = false;
  // A test has to set this before a local call; it becomes the base_url of the small model's seat.
  std::string small_url;

  // The lambdas keep a pointer to this object, so it must outlive the calls made through them.
  // Changing fits or thinks after the install still takes effect, because they are read at call
  // time.
  caretaker::Hooks hooks() {
    caretaker::Hooks h;
    h.enabled = [](const json& cfg) { return cfg["caretaker"]["enabled"] == true; };
    // One purpose goes to the caretaker as a whole; others, such as message-extract, stay on the
    // local path and just run on the small model.
    h.handles = [](const json& cfg, std::string_view purpose) {
      return cfg["caretaker"]["enabled"] == true && purpose == "event-detail";
    };
    // The fixed answer could not have come from the fake engine, so a test can tell which side
    // replied.
    h.structured = [this](store::Db*, const json&, std::string_view, std::string_view, std::string_view,
                          const std::optional<json>&, const util::Clock*, bool local_only) {
      structured_local_only.push_back(local_only);
      return json{{"from", "caretaker"}};
    };
    h.local_config = [this](const json& cfg) {
      // Works on a marked copy and leaves the caller's config alone. The seat asks for thinking on
      // purpose, so that the test can show the inspection result overruling it.
      json out = caretaker::mark_call(cfg);
      out["local_model"] = {{"provider", "ollama"}, {"name", "tiny:1b"}, {"base_url", small_url},
                            {"num_ctx", 8192}, {"keep_alive", 0}, {"think", true}};
      out["inference"]["mode"] = "hybrid";
      return out;
    };
    h.inspect = [this](const json&) {
      // Stands for a model that does not fit the machine: the exception ends the call before a
      // request is sent.
      if (!fits) throw caretaker::Unavailable("small_local_model_unavailable");
      return json{{"name", "tiny:1b"}, {"parameters", 1000000000}, {"thinking", thinks}, {"quantization", "q4"}};
    };
    // Marks tiny:1b as the packaged model, which the longer keep_alive for reuse depends on.
    h.bundled_small = [](const std::string& name) { return name == "tiny:1b"; };
    // Status and reason arrive as views and are copied into strings, since the test reads them
    // after the call has ended.
    h.record = [this](store::Db*, const json&, std::string_view, std::string_view status, std::string_view reason,
                      const util::Clock*, bool) { receipts.emplace_back(status, reason); };
    return h;
  }
};

TEST_F(ExtractTest, SwitchedOffSeatLeavesTheLocalEngineRoute) {
  engine->script("/api/chat", json::array({answer("{\"a\": 1}")}));
  // The config says enabled, but without hooks the answer is no, and even the caretaker's own
  // purpose goes to the ordinary engine.
  EXPECT_FALSE(caretaker::enabled(cfg()));
  EXPECT_FALSE(caretaker::handles(cfg(), "event-detail"));
  EXPECT_EQ(ollama_json(cfg(), "s", "u", &con, "event-detail"), json({{"a", 1}}));
  EXPECT_EQ(body()["model"], "small-m");
  // A config file could contain this key, so its mere presence must not pass for the mark that
  // mark_call() sets.
  EXPECT_FALSE(caretaker::is_call(json{{caretaker::CALL_KEY, "forged"}}));
}

TEST_F(ExtractTest, CaretakerPurposesGoToTheCaretakerWithTheLocalOnlyFlag) {
  StandIn stand_in;
  caretaker::install(stand_in.hooks());
  json trial = cfg();
  // Remote mode with consent, the one setup here in which the caretaker may leave the machine.
  trial["inference"] = {{"mode", "cloud_trial"}, {"private_text_consent", true}};
  EXPECT_EQ(ollama_json(cfg(), "s", "u", &con, "event-detail"), json({{"from", "caretaker"}}));
  ollama_json(trial, "s", "u", &con, "event-detail");
  ollama_json(trial, "s", "u", &con, "event-detail", std::nullopt, nullptr, true);
  ollama_json(trial, "s", "u", &con, "event-detail", std::nullopt, nullptr, false, false, true);
  // In order: hybrid mode keeps the call local, the consented trial does not, the explicit
  // local-only argument does, and so does the message-body flag, because the trial holds no
  // consent for bodies.
  EXPECT_EQ(stand_in.structured_local_only, (std::vector<bool>{true, false, true, true}));
  EXPECT_TRUE(engine->requests().empty());
  EXPECT_TRUE(cloud->requests().empty());
}

// Follows the order of the checks on the small model: the size of the input, the inspection, the
// request itself and last the schema. The engine is never reset in between, so the body index
// counts the requests since the start of the test.
TEST_F(ExtractTest, LocalCallsRunOnTheSmallModelWithItsBoundInspectionAndSchema) {
  StandIn stand_in;
  stand_in.small_url = engine->base_url();
  caretaker::install(stand_in.hooks());

  // Over the bound: a receipt, and nothing sent.
  const std::string big(caretaker::MAX_INPUT_BYTES - 10, 'x');
  try {
    // The system text is ten bytes short of the bound and the user text is ten bytes long, so the
    // two fill it exactly. The schema counts too and pushes the input over.
    ollama_json(cfg(), big, "0123456789", &con, "message-extract", SCHEMA);
    FAIL() << "oversized input was sent";
  } catch (const caretaker::Unavailable& e) {
    EXPECT_STREQ(e.what(), "local_task_exceeds_small_context");
  }
  // Exactly at the bound it goes (no schema: ten bytes fewer).
  engine->script("/api/chat", json::array({answer("{\"verdict\": \"act\"}")}));
  EXPECT_NO_THROW(ollama_json(cfg(), big, "0123456789", &con, "message-extract"));

  stand_in.fits = false;
  try {
    ollama_json(cfg(), "s", "u", &con, "message-extract");
    FAIL() << "an unfit model was used";
  } catch (const caretaker::Unavailable& e) {
    EXPECT_STREQ(e.what(), "small_local_model_unavailable");
  }
  // The call that fitted exactly left no receipt, so two refusals make two entries.
  EXPECT_EQ(stand_in.receipts, (std::vector<std::pair<std::string, std::string>>{
                                   {"unavailable", "input_too_large"}, {"unavailable", "model_unavailable"}}));
  EXPECT_EQ(engine->requests().size(), 1u);

  // A model that cannot think gets no think member, whatever its seat says;
  // one that can is told not to.
  stand_in.fits = true;
  // The answer scripted earlier is served again and satisfies the schema.
  ollama_json(cfg(), "s", "u", &con, "message-extract", SCHEMA);
  EXPECT_FALSE(body(1).contains("think"));
  EXPECT_EQ(body(1)["model"], "tiny:1b");
  // The context size comes from the small model's seat; the default of 16384 plays no part.
  EXPECT_EQ(body(1)["options"], json({{"num_ctx", 8192}}));
  EXPECT_EQ(body(1)["keep_alive"], 0);
  stand_in.thinks = true;
  ollama_json(cfg(), "s", "u", &con, "message-extract", SCHEMA);
  // The seat says true, yet false is sent: the local path turns thinking off for a model that has
  // it.
  EXPECT_EQ(body(2)["think"], false);

  // The reuse rule: a local-only reuse of the packaged small model stays 10 s.
  ollama_json(cfg(), "s", "u", &con, "message-extract", SCHEMA, nullptr, true, true);
  EXPECT_EQ(body(3)["keep_alive"], "10s");
  ollama_json(cfg(), "s", "u", &con, "message-extract", SCHEMA, nullptr, false, true);
  // Reuse without the local-only flag keeps the seat's own value, and 0 lets the engine unload the
  // model right away.
  EXPECT_EQ(body(4)["keep_alive"], 0);

  // The schema is checked before any caller-side repair.
  engine->script("/api/chat", json::array({answer("{\"verdict\": \"Act.\"}")}));
  try {
    ollama_json(cfg(), "s", "u", &con, "message-extract", SCHEMA);
    FAIL() << "a mismatching answer passed";
  } catch (const caretaker::Unavailable& e) {
    // "Act." is close enough that a caller might repair it, but the strict check comes first and
    // the answer is turned down.
    EXPECT_STREQ(e.what(), "local_result_failed_schema");
  }
  // The engine did reply, and the call still counts as failed, with the reason in its row.
  EXPECT_EQ(rows().back().get_text("error"), "local_result_failed_schema");
  EXPECT_EQ(rows().back().get_text("model"), "tiny:1b");
  // Without a schema nothing is checked.
  EXPECT_EQ(ollama_json(cfg(), "s", "u", &con, "message-extract"), json({{"verdict", "Act."}}));
}

// Two consents are kept apart: private_text_consent opens the remote route for ordinary texts,
// while message bodies need message_body_consent as well. Each server returns its own route name,
// so the result shows where the text went.
TEST_F(ExtractTest, MessageBodiesStayLocalWithoutTheirOwnConsent) {
  // Points the managed cloud at the second fake server, so a call that leaves the local route is
  // counted there.
  env_.set(config::managed_cloud::BASE_URL_ENV, cloud->base_url() + "/kavio/v1");
  cloud->script("/kavio/v1/chat/completions",
                json::array({json{{"json", {{"choices", json::array({{{"index", 0},
                                                                       {"message", {{"role", "assistant"},
                                                                                    {"content", "{\"route\": \"cloud\"}"}}}}})},
                                            {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}}}}}}}));
  engine->script("/api/chat", json::array({answer("{\"route\": \"local\"}")}));
  json trial = cfg();
  // The general consent is in place from the start, so the first local result below comes from the
  // missing consent for bodies alone.
  trial["inference"] = {{"mode", "cloud_trial"}, {"private_text_consent", true}};

  // The last argument says whether the text contains message bodies; the rest stays the same from
  // call to call.
  const auto call = [&](const json& c, bool bodies) {
    return ollama_json(c, "s", "u", &con, "message-extract", std::nullopt, nullptr, false, false, bodies);
  };
  EXPECT_EQ(call(trial, true), json({{"route", "local"}}));
  EXPECT_EQ(engine->requests().size(), 1u);
  EXPECT_EQ(cloud->requests().size(), 0u);
  EXPECT_EQ(rows().back().get_text("brain"), "local");

  // Not exactly true is no consent.
  trial["inference"]["message_body_consent"] = "true";
  // The string "true" is not the boolean true, so the text stays on the local engine.
  EXPECT_EQ(call(trial, true), json({{"route", "local"}}));
  EXPECT_EQ(cloud->requests().size(), 0u);

  trial["inference"]["message_body_consent"] = true;
  EXPECT_EQ(call(trial, true), json({{"route", "cloud"}}));
  EXPECT_EQ(cloud->requests().size(), 1u);
  EXPECT_EQ(rows().back().get_text("brain"), "cloud");
  // The remote route needs the connection for the privacy gateway.
  try {
    // Consent is complete at this point, so the missing connection is the sole obstacle. The call
    // fails instead of going out around the gateway, and the cloud's count stays at one.
    ollama_json(trial, "s", "u", nullptr, "message-extract", std::nullopt, nullptr, false, false, true);
    FAIL() << "the remote route ran without a connection";
  } catch (const util::ValueError& e) {
    EXPECT_STREQ(e.what(), "Cloud interpretation requires a profile connection for the privacy gateway");
  }
  EXPECT_EQ(cloud->requests().size(), 1u);
  // Texts without bodies take the chosen remote route as before.
  trial["inference"].erase("message_body_consent");
  // The consent for bodies has been removed again, which makes no difference to a text that holds
  // none.
  EXPECT_EQ(call(trial, false), json({{"route", "cloud"}}));
  EXPECT_EQ(cloud->requests().size(), 2u);
  // The two local answers from the start of the test; none of the later calls came here.
  EXPECT_EQ(engine->requests().size(), 2u);

  // No local engine: the local route's error, and still nothing leaves.
  std::string gone;
  {
    FakeModelServer other;
    gone = other.base_url();
  }
  // Copied after the consent for bodies was erased, so this config requires the local route while
  // no engine answers on it.
  json no_engine = trial;
  no_engine["local_model"]["base_url"] = gone;
  EXPECT_THROW(call(no_engine, true), llm::HttpError);
  json remote_engine = trial;
  remote_engine["local_model"]["base_url"] = "http://192.0.2.1:11434";
  // A remote address in the local seat is refused as well. Neither failure is a reason to switch
  // to the cloud, whose count must not move.
  EXPECT_THROW(call(remote_engine, true), util::ValueError);
  EXPECT_EQ(cloud->requests().size(), 2u);
}

}  // namespace
}  // namespace kavio::intake::extract
