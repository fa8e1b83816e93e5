// The Microsoft reads' guards: a continuation or request address that is
// not HTTPS to the Graph host under /v1.0/me/, or carries a fragment, is
// refused before any request reaches the Graph fake.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/native/handlers.hpp"
#include "mcp/server.hpp"
#include "testing/peers/fake_services.hpp"
#include "util/testing.hpp"

namespace kavio::mcp::native_server {
namespace {

using Json = nlohmann::ordered_json;
namespace peers = kavio::testing::peers;

// The marker for no refusal differs from the texts expected below. An exception of another type is
// not caught and fails the test.
std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const ToolRefusal& e) {
    return e.what();
  }
  return "<no refusal>";
}

TEST(MicrosoftReads, AddressesOutsideTheGraphAreRefusedUnsent) {
  kavio::util::testing::TempDir home;
  peers::TokenKey key{home.path()};
  peers::FakeGraph graph{key};
  kavio::util::testing::ScopedEnv env{{"QUENDO_CONFIG", (home.path() / "config.yaml").string()}, {"HOME", home.str()}};
  // JSON is also valid YAML, so the dump can serve as config.yaml. Each call replaces the file,
  // and the handlers have to see the new content within the same process.
  auto config = [&](const Json& ms) { std::ofstream(home.path() / "config.yaml") << Json{{"microsoft", ms}}.dump() << "\n"; };
  config(Json{{"graph_url", graph.base_url()}, {"ca_file", graph.ca_file()}});
  const Json since = {{"since", "2026-03-01T00:00:00Z"}};
  // Without an account both handlers refuse before they look at anything else.
  EXPECT_EQ(refusal([&] { handlers::microsoft_mail_page(since); }), "Microsoft is not connected");
  EXPECT_EQ(refusal([&] { handlers::microsoft_calendar(Json{{"start", "2026-03-01T00:00:00Z"}, {"end", "2026-03-02T00:00:00Z"}}); }),
            "Microsoft is not connected");
  config(Json{{"account", "me@example.org"}, {"graph_url", graph.base_url()}, {"ca_file", graph.ca_file()}});
  const std::string base = graph.base_url();
  // Each address breaks a rule of check_url. substr(5) drops "https", so the fourth is the right
  // host over plain http. In the last one the real base stands before the "@" as user information,
  // and the host is evil.example.
  for (const std::string& bad : std::vector<std::string>{"https://evil.example/v1.0/me/messages", base + "/v1.0/users/x/messages",
                                base + "/v1.0/me/messages#frag", "http" + base.substr(5) + "/v1.0/me/messages",
                                base + "/v1.0/mex/messages", base + "@evil.example/v1.0/me/messages"}) {
    Json args = since;
    args["cursor"] = bad;
    EXPECT_EQ(refusal([&] { handlers::microsoft_mail_page(args); }), "Invalid Microsoft continuation") << bad;
  }
  EXPECT_NE(refusal([&] { handlers::microsoft_mail_page(Json{{"since", "yesterday"}}); }), "<no refusal>");
  // Counts over the whole test, so none of the refusals above came after a request.
  EXPECT_EQ(graph.requests().size(), 0u);
}

}  // namespace
}  // namespace kavio::mcp::native_server
