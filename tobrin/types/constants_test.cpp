#include "tobrin/types/constants.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace tobrin::types {
namespace {

// The table freezes on first use and a forked child inherits the parent's:
// while one lives, each child re-runs this program, so it starts from a
// fresh table whatever ran before (the tests pass shuffled).
struct FreshTableChildren {
  FreshTableChildren() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  ~FreshTableChildren() { GTEST_FLAG_SET(death_test_style, "fast"); }
};


TEST(ServiceConstants, PlaceholdersAreUnderInvalidAndDistinct) {
  ServiceConstants c = DefaultServiceConstants();
  std::set<std::string> seen;
  for (size_t r = 0; r < SERVICE_ROLE_COUNT; ++r) {
    auto role = static_cast<ServiceRole>(r);
    const std::string& v = c[role];
    EXPECT_FALSE(v.empty()) << role_name(role);
    EXPECT_TRUE(seen.insert(v).second) << role_name(role);
    EXPECT_EQ(role_by_name(role_name(role)), role);
    if (role != ServiceRole::WACertPubKey && role != ServiceRole::ServiceAPIKey) {
      EXPECT_NE(v.find(".invalid"), std::string::npos) << role_name(role);
    }
  }
  EXPECT_EQ(c[ServiceRole::WACertPubKey].size(), 64u);
  EXPECT_FALSE(role_by_name("Nothing"));
}

// In a child process, so that the table is fresh whatever ran before.
TEST(ServiceConstants, SetterWorksOnlyBeforeFirstUse) {
  FreshTableChildren fresh;
  EXPECT_EXIT(
      {
        ServiceConstants c = DefaultServiceConstants();
        c[ServiceRole::ChannelServer] = "renamed-channel.invalid";
        SetServiceConstants(c);
        bool renamed = service_constant(ServiceRole::ChannelServer) == "renamed-channel.invalid";
        bool refused = false;
        try {
          SetServiceConstants(DefaultServiceConstants());
        } catch (const std::logic_error&) {
          refused = true;
        }
        bool kept = service_constant(ServiceRole::ChannelServer) == "renamed-channel.invalid";
        std::exit(renamed && refused && kept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ServiceTestOverrides, ARefusedValueIsNamedAndNothingIsApplied) {
  FreshTableChildren fresh;
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> refused;
  };
  const std::string key(64, 'a');
  const Row rows[] = {
      {"none", {}, std::nullopt},
      {"server alone", {{"TOBRIN_TEST_SERVER_URL", "ws://127.0.0.1:1/ws/chat"}}, std::nullopt},
      {"server and key and CA",
       {{"TOBRIN_TEST_SERVER_URL", "wss://[::1]:1/ws/chat"}, {"TOBRIN_TEST_ROOT_KEY", key}, {"TOBRIN_TEST_MEDIA_CA", "/ca.pem"}},
       std::nullopt},
      {"outside host", {{"TOBRIN_TEST_SERVER_URL", "ws://192.0.2.1/ws/chat"}}, "TOBRIN_TEST_SERVER_URL"},
      {"http scheme", {{"TOBRIN_TEST_SERVER_URL", "http://127.0.0.1/ws/chat"}}, "TOBRIN_TEST_SERVER_URL"},
      {"key without server", {{"TOBRIN_TEST_ROOT_KEY", key}}, "TOBRIN_TEST_ROOT_KEY"},
      {"short key", {{"TOBRIN_TEST_SERVER_URL", "ws://127.0.0.1:1/"}, {"TOBRIN_TEST_ROOT_KEY", "abc"}}, "TOBRIN_TEST_ROOT_KEY"},
      {"CA without server", {{"TOBRIN_TEST_MEDIA_CA", "/ca.pem"}}, "TOBRIN_TEST_MEDIA_CA"},
      {"other names ignored", {{"TOBRIN_TEST_CHAT_URL", "ws://192.0.2.1/"}}, std::nullopt},
  };
  // The rule under test is the caller's; this one passes 127.0.0.1 and [::1] only.
  auto loopback = [](const std::string& url) {
    return url.find("//127.0.0.1") != std::string::npos || url.find("//[::1]") != std::string::npos;
  };
  for (const auto& row : rows) {
    EXPECT_EXIT(
        {
          auto got = ApplyServiceTestOverrides(loopback, [&](std::string_view n) -> std::optional<std::string> {
            auto it = row.env.find(std::string(n));
            if (it == row.env.end()) return std::nullopt;
            return it->second;
          });
          bool ok = got == row.refused;
          const auto& table = service_constants();
          auto url = row.env.find("TOBRIN_TEST_SERVER_URL");
          auto k = row.env.find("TOBRIN_TEST_ROOT_KEY");
          if (row.refused || url == row.env.end()) {
            ok = ok && table[ServiceRole::ChatEndpoint] == DefaultServiceConstants()[ServiceRole::ChatEndpoint];
            ok = ok && table[ServiceRole::WACertPubKey] == DefaultServiceConstants()[ServiceRole::WACertPubKey];
          } else {
            ok = ok && table[ServiceRole::ChatEndpoint] == url->second;
            if (k != row.env.end()) ok = ok && table[ServiceRole::WACertPubKey] == k->second;
          }
          std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << row.name;
  }
}

// The overrides win over a deployment's loader.
TEST(ServiceTestOverrides, TheOverrideStandsOverTheLoader) {
  FreshTableChildren fresh;
  EXPECT_EXIT(
      {
        SetServiceConstantsLoader([] {
          ServiceConstants c = DefaultServiceConstants();
          c[ServiceRole::ChatEndpoint] = "wss://owner.invalid/ws/chat";
          c[ServiceRole::MediaHost] = "owner-media.invalid";
          SetServiceConstants(c);
        });
        auto got = ApplyServiceTestOverrides([](const std::string&) { return true; },
                                             [](std::string_view n) -> std::optional<std::string> {
                                               if (n == "TOBRIN_TEST_SERVER_URL") return "ws://127.0.0.1:9/ws/chat";
                                               return std::nullopt;
                                             });
        bool ok = !got && service_constant(ServiceRole::ChatEndpoint) == "ws://127.0.0.1:9/ws/chat" &&
                  service_constant(ServiceRole::MediaHost) == "owner-media.invalid";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tobrin::types
