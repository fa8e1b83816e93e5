#include "tobrin/types/constants.h"

#include <gtest/gtest.h>

#include <set>

namespace tobrin::types {
namespace {

TEST(ServiceConstants, PlaceholdersAreUnderInvalidAndDistinct) {
  ServiceConstants c = DefaultServiceConstants();
  std::set<std::string> seen;
  for (size_t r = 0; r < SERVICE_ROLE_COUNT; ++r) {
    auto role = static_cast<ServiceRole>(r);
    const std::string& v = c[role];
    EXPECT_FALSE(v.empty()) << role_name(role);
    EXPECT_TRUE(seen.insert(v).second) << role_name(role);
    EXPECT_EQ(role_by_name(role_name(role)), role);
    if (role != ServiceRole::WACertPubKey && role != ServiceRole::ServiceAPIKey)
      EXPECT_NE(v.find(".invalid"), std::string::npos) << role_name(role);
  }
  EXPECT_EQ(c[ServiceRole::WACertPubKey].size(), 64u);
  EXPECT_FALSE(role_by_name("Nothing"));
}

// In a child process, so that the table is fresh whatever ran before.
TEST(ServiceConstants, SetterWorksOnlyBeforeFirstUse) {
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

}  // namespace
}  // namespace tobrin::types
