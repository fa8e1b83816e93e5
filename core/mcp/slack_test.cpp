/*
 * Checks which packaged clients the Slack manifest accepts and what it derives from them. Readers
 * return literal JSON in place of a packaged file, so the cases need neither disk nor network.
 */
#include "mcp/slack.hpp"

#include <gtest/gtest.h>

#include "mcp/connections.hpp"

namespace kavio::mcp::slack {
namespace {

// Turns the outcome into text so that refusals and successes fit in one table; "no refusal" means
// manifest() returned normally.
std::string refusal_of(const ClientReader& reader) {
  try {
    manifest("team", false, reader);
  } catch (const connections::InvalidRequest& e) {
    return e.what();
  }
  return "no refusal";
}

// The first four cases share NOT_CONFIGURED because an absent file, broken JSON and an empty
// client id all mean there is no usable client. The confidential case has a valid client id, so
// its refusal can come only from the client_secret key.
TEST(SlackManifest, OnlyAPublicPackagedClientSignsIn) {
  const struct {
    const char* name;
    ClientReader reader;
    const char* refusal;
  } cases[] = {
      {"this build", packaged_client, NOT_CONFIGURED},
      {"no file", [] { return std::optional<std::string>(); }, NOT_CONFIGURED},
      {"not JSON", [] { return std::optional<std::string>("{"); }, NOT_CONFIGURED},
      {"empty client id", [] { return std::optional<std::string>(R"({"client_id": ""})"); }, NOT_CONFIGURED},
      {"confidential", [] { return std::optional<std::string>(R"({"client_id": "1.2", "client_secret": "s"})"); },
       CONFIDENTIAL},
      {"public", [] { return std::optional<std::string>(R"({"client_id": "1.2"})"); }, "no refusal"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of(c.reader), c.refusal) << c.name;
}

// The scope strings are compared whole, so reordering a scope list fails here too. The own_port
// reader shows that a redirect in the client file replaces the default.
TEST(SlackManifest, ScopesAccountAndRedirect) {
  const ClientReader plain = [] { return std::optional<std::string>(R"({"client_id": "1.2"})"); };
  const ClientReader own_port = [] {
    return std::optional<std::string>(R"({"client_id": "1.2", "redirect_uri": "http://127.0.0.1:50001/cb"})");
  };
  const Json reads = manifest("team", false, plain);
  EXPECT_EQ(reads["oauth"]["scope"],
            "channels:history groups:history im:history mpim:history channels:read groups:read im:read mpim:read files:read");
  EXPECT_EQ(reads["oauth"]["account"], "slack-team");
  EXPECT_EQ(reads["oauth"]["redirect_uri"], DEFAULT_REDIRECT);
  EXPECT_EQ(reads["read_tools"], Json::object());
  EXPECT_EQ(reads["write_tools"], Json::object());
  EXPECT_EQ(manifest("team", true, plain)["oauth"]["scope"], "chat:write reactions:write");
  EXPECT_EQ(manifest("team", true, own_port)["oauth"]["redirect_uri"], "http://127.0.0.1:50001/cb");
  // The registry takes it as it stands.
  EXPECT_NO_THROW(connections::validate(reads));
}

}  // namespace
}  // namespace kavio::mcp::slack
