// The model card's checks, and its list and test requests against the fake
// model server on a loopback port.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <utility>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "llm/model_setup.hpp"
#include "testing/peers/fake_model_server.hpp"

namespace {

using json = nlohmann::ordered_json;
namespace ms = kavio::llm::model_setup;
using kavio::testing::peers::FakeModelServer;

// One fake server serves the whole suite and is reset before each test, because tests script their
// own replies and one of them counts the recorded requests exactly.
class ModelSetupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new FakeModelServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override { server->reset(); }

  // Reads a body that must be accepted. A refusal is recorded with its message, and std::get then
  // throws, so the test ends there instead of going on with a made-up setup.
  static ms::Setup setup(const json& body) {
    auto read = ms::read_setup(body);
    if (auto* r = std::get_if<ms::Refusal>(&read)) ADD_FAILURE() << r->message;
    return std::get<ms::Setup>(read);
  }
  static std::string failure(const std::function<void()>& fn, const ms::Setup& s) {
    try {
      fn();
    } catch (const std::exception& e) {
      return ms::failure_words(e, s);
    }
    return "<none>";
  }

  static FakeModelServer* server;
};
FakeModelServer* ModelSetupTest::server = nullptr;

// A loopback socket on a free port, listening (accepting, never answering)
// or closed again (nothing answers there); {fd or -1, port}.
std::pair<int, int> loopback_port(bool keep_listening) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, so bind lets the kernel pick a free one. Once listen has
  // run, the kernel completes connections by itself, so a client connects although accept is never
  // called.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (keep_listening && ::listen(fd, 4) != 0))
    throw std::runtime_error("no loopback port");
  // Reads back the port the kernel chose; it comes in network byte order, hence the ntohs below.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The caller owns this descriptor and must close it; in the other case there is nothing left to
  // close.
  if (keep_listening) return {fd, ntohs(a.sin_port)};
  ::close(fd);
  return {-1, ntohs(a.sin_port)};
}

TEST_F(ModelSetupTest, BadInputIsRefusedWithItsFieldNamed) {
  // One past each limit: 4097 key bytes here and 201 name characters below.
  const std::string long_key(ms::MAX_KEY_BYTES + 1, 'k');
  const std::string long_name(ms::MAX_NAME_CHARS + 1, 'n');
  const struct {
    json body;
    const char* field;
  } cases[] = {
      {{{"provider", "nobody"}, {"name", "m"}}, "provider"},
      {{{"provider", "openai_compat"}, {"base_url", "ftp://host/v1"}, {"name", "m"}}, "base_url"},
      {{{"provider", "openai_compat"}, {"base_url", "http://"}, {"name", "m"}}, "base_url"},
      {{{"provider", "openai_compat"}, {"base_url", "http://user:pw@host/v1"}, {"name", "m"}}, "base_url"},
      {{{"provider", "openai_compat"}, {"base_url", "http://host:99999"}, {"name", "m"}}, "base_url"},
      {{{"provider", "openai_compat"}, {"base_url", "http://host/v1?x=1"}, {"name", "m"}}, "base_url"},
      {{{"provider", "openai_compat"}, {"base_url", ""}, {"name", "m"}}, "base_url"},
      {{{"provider", "ollama"}, {"base_url", "http://192.0.2.7:11434"}, {"name", "m"}}, "base_url"},
      {{{"provider", "openai_compat"}, {"base_url", "https://h/v1"}, {"name", "m"}, {"key", "a\nb"}}, "key"},
      {{{"provider", "openai_compat"}, {"base_url", "https://h/v1"}, {"name", "m"}, {"key", long_key}}, "key"},
      {{{"provider", "ollama"}, {"name", "m"}, {"key", "not-wanted"}}, "key"},
      {{{"provider", "openai_compat"}, {"base_url", "https://h/v1"}, {"name", long_name}}, "name"},
      {{{"provider", "openai_compat"}, {"base_url", "https://h/v1"}, {"name", "  "}}, "name"},
      {{{"provider", "anthropic"}, {"name", 7}}, "name"},
  };
  for (const auto& c : cases) {
    auto read = ms::read_setup(c.body);
    // An assertion that stops the test, because the std::get below would throw on an accepted
    // setup.
    ASSERT_TRUE(std::holds_alternative<ms::Refusal>(read)) << c.body.dump();
    const auto& r = std::get<ms::Refusal>(read);
    EXPECT_EQ(r.field, c.field) << c.body.dump();
    EXPECT_FALSE(r.message.empty());
  }
  // Accepted forms, normalised.
  const auto ok = setup({{"provider", "openai_compat"}, {"base_url", " https://api.example.com:8443/v1/ "},
                         {"name", " m-1 "}, {"key", "sk-abc"}});
  // The outer blanks and the trailing slash are gone, while the port and the path stay.
  EXPECT_EQ(ok.base_url, "https://api.example.com:8443/v1");
  EXPECT_EQ(ok.name, "m-1");
  // Without a typed address the local engine gets its default one, whereas the empty address of
  // openai_compat was refused above.
  EXPECT_EQ(setup({{"provider", "ollama"}, {"name", "q"}}).base_url, "http://localhost:11434");
  // The same body without a name passes when no name is needed, as for a model list.
  EXPECT_TRUE(std::holds_alternative<ms::Setup>(ms::read_setup(json{{"provider", "ollama"}}, false)));
}

TEST_F(ModelSetupTest, TheSavedSectionNamesTheSecretStoreAndNoVariable) {
  // Starts from another provider's section that names an environment variable, to show what a save
  // replaces and what it leaves.
  const json before = {{"provider", "anthropic"}, {"name", "claude-sonnet-5"}, {"api_key_env", "ANTHROPIC_API_KEY"},
                       {"max_tokens", 900}};
  const json after = ms::saved_model(
      before, setup({{"provider", "openai_compat"}, {"base_url", "http://127.0.0.1:9/v1"}, {"name", "m"}, {"key", "k"}}));
  EXPECT_EQ(after["provider"], "openai_compat");
  EXPECT_EQ(after["base_url"], "http://127.0.0.1:9/v1");
  EXPECT_EQ(after["api_key_env"], "");
  EXPECT_EQ(after["api_key_service"], ms::key_service("openai_compat"));
  // A setting the form has no field for survives the save.
  EXPECT_EQ(after["max_tokens"], 900);
  // The search includes the quotes, since a bare k also occurs in field names such as api_key_env;
  // a hit would mean the typed key itself had been written to the section.
  EXPECT_EQ(after.dump().find("\"k\""), std::string::npos);
}

TEST_F(ModelSetupTest, ListAndTestGoToTheTypedAddressWithTheKey) {
  server->script("/v1/models", json::array({{{"status", 200},
                                             {"json", {{"data", json::array({{{"id", "alpha"}}, {{"id", "beta"}}})}}}}}));
  server->script("/v1/chat/completions",
                 json::array({{{"status", 200},
                               {"json", {{"choices", json::array({{{"message", {{"content", "ready\n"}}}}})}}}}}));
  // The typed address ends in /v1, and the requests add /models and /chat/completions to it, which
  // gives the two scripted paths. No key is in the setup, so the header checked below can come
  // only from the key argument.
  const auto s = setup({{"provider", "openai_compat"}, {"base_url", server->base_url() + "/v1"}, {"name", "beta"}});
  EXPECT_EQ(ms::listed_models(s, "sk-typed", json::object()), (std::vector<std::string>{"alpha", "beta"}));
  // The scripted content is "ready" with a newline, so this also shows the reply text is trimmed.
  EXPECT_EQ(ms::test_turn(s, "sk-typed", json::object()), "ready");
  const auto got = server->requests();
  // Must hold before got[0] and got[1] are read; it also shows that each call made a single
  // request.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].path, "/v1/models");
  EXPECT_EQ(got[1].path, "/v1/chat/completions");
  for (const auto& r : got) EXPECT_EQ(r.header("Authorization").value_or(""), "Bearer sk-typed");
  EXPECT_EQ(json::parse(got[1].body)["model"], "beta");
}

TEST_F(ModelSetupTest, TheLocalEngineListsItsTagsOnLoopback) {
  server->script("/api/tags", json::array({{{"status", 200}, {"json", {{"models", json::array({{{"name", "qwen3:1.7b"}}})}}}}}));
  const auto s = setup({{"provider", "ollama"}, {"base_url", server->base_url()}, {"name", "qwen3:1.7b"}});
  EXPECT_EQ(ms::listed_models(s, "", json::object()), (std::vector<std::string>{"qwen3:1.7b"}));
  // No chat reply is scripted in this test, so the text is the fake server's own default.
  EXPECT_EQ(ms::test_turn(s, "", json::object()), "fake reply");
}

TEST_F(ModelSetupTest, FailuresAreWordsWithoutTheKey) {
  server->script("/v1/chat/completions",
                 json::array({{{"status", 401}, {"json", {{"error", {{"message", "Invalid API key"}}}}}}}));
  const auto s = setup({{"provider", "openai_compat"}, {"base_url", server->base_url() + "/v1"}, {"name", "m"}});
  // The key is passed as it would be after typing, so the last check below can tell whether it
  // leaks into the words.
  const std::string refused = failure([&] { ms::test_turn(s, "sk-secret-typed", json::object()); }, s);
  EXPECT_NE(refused.find("401"), std::string::npos) << refused;
  EXPECT_NE(refused.find("key was refused"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("sk-secret-typed"), std::string::npos);

  // A port nobody listens on: the words say so.
  const int port = loopback_port(false).second;
  // The port was bound and closed again, so the connection is refused at once and no time limit
  // comes into play.
  const auto closed = setup({{"provider", "openai_compat"}, {"base_url", "http://127.0.0.1:" + std::to_string(port) + "/v1"},
                             {"name", "m"}});
  EXPECT_NE(failure([&] { ms::test_turn(closed, "", json::object()); }, closed).find("Could not connect"),
            std::string::npos);
}

TEST_F(ModelSetupTest, ASilentServerIsGivenUpOnWithinTenSeconds) {
  // A listener that accepts and never answers.
  const auto [fd, port] = loopback_port(true);
  const auto s = setup({{"provider", "openai_compat"},
                        {"base_url", "http://127.0.0.1:" + std::to_string(port) + "/v1"},
                        {"name", "m"}});
  // A steady clock, so a change of the system time during the wait cannot distort the measurement.
  const auto start = std::chrono::steady_clock::now();
  const std::string words = failure([&] { ms::test_turn(s, "", json::object()); }, s);
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_NE(words.find("within 10 seconds"), std::string::npos) << words;
  // The request gives up after 10 s; the other 5 s are slack for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(15));
}

}  // namespace
