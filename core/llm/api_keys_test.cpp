/*
 * Checks the order of credential sources and how blank or failing lookups are treated. The fixture
 * installs a lookup backed by a map that tests fill, and removes it afterwards because the
 * installed lookup is shared by the whole process. Where Keychain support is built in, a further
 * test runs the platform lookup against a file store in a temporary home.
 */
#include "llm/api_keys.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "util/testing.hpp"
#ifdef KAVIO_HAVE_KEYCHAIN
#include "keychain/keychain.hpp"
#endif

namespace kavio::llm::api_keys {
namespace {

using json = nlohmann::ordered_json;

class ApiKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda captures this, so it must not stay installed once the fixture is gone; TearDown
    // replaces it with an empty function.
    set_keychain_lookup([this](const std::string& service) -> std::optional<std::string> {
      asked.push_back(service);
      auto it = items.find(service);
      if (it == items.end()) return std::nullopt;
      return it->second;
    });
  }
  void TearDown() override { set_keychain_lookup({}); }
  std::map<std::string, std::string> items;
  std::vector<std::string> asked;
  kavio::util::testing::ScopedEnv env;
};

TEST_F(ApiKeysTest, EnvironmentFirstThenKeychain) {
  env.set("KAVIO_TEST_KEY", std::string("  env-key \n"));
  items["quendo-llm"] = "kc-key";
  EXPECT_EQ(resolve(json{{"api_key_env", "KAVIO_TEST_KEY"}}), "env-key");
  // Three spaces strip to nothing, so the variable is passed over and the Keychain answers.
  env.set("KAVIO_TEST_KEY", std::string("   "));
  EXPECT_EQ(resolve(json{{"api_key_env", "KAVIO_TEST_KEY"}}), "kc-key");
  EXPECT_EQ(resolve(json::object()), "kc-key");
  items["own"] = " own-key\n";
  EXPECT_EQ(resolve(json{{"api_key_service", "own"}}), "own-key");
  // An empty setting reads the same as an absent one, so the default service is used.
  EXPECT_EQ(service_for(json{{"api_key_service", ""}}), "quendo-llm");
  EXPECT_EQ(resolve(json{{"api_key_service", "absent"}}), std::nullopt);
}

TEST_F(ApiKeysTest, LookupFailuresAreNoCredential) {
  set_keychain_lookup([](const std::string&) -> std::optional<std::string> { throw std::runtime_error("locked"); });
  EXPECT_EQ(keychain_key("quendo-llm"), std::nullopt);
  // This lookup succeeds, but its value is blank once stripped and so counts as no key.
  set_keychain_lookup([](const std::string&) -> std::optional<std::string> { return std::string("   "); });
  EXPECT_EQ(keychain_key("quendo-llm"), std::nullopt);
}

#ifdef KAVIO_HAVE_KEYCHAIN
// The platform's runner over its file store: a stored item is found by service.
TEST(PlatformKeychain, FindsAStoredItem) {
  kavio::util::testing::TempHome home;
  // platform_lookup_of builds its runner once per process, on the first lookup, so the environment
  // is prepared before that.
  home.env().set("KAVIO_KEYCHAIN_FILE", (home / "items.json").string());
  home.env().set("KAVIO_KEYCHAIN", "file");   // never the developer's real keyring
  set_keychain_lookup(platform_key);   // as the application installs it
  platform::keychain::FileKeychain store((home / "items.json").string());
  store.store("quendo-llm-test", "kavio", "stored-secret");
  EXPECT_EQ(keychain_key("quendo-llm-test"), "stored-secret");
  EXPECT_EQ(keychain_key("quendo-llm-missing"), std::nullopt);
  set_keychain_lookup({});
}
#endif

}  // namespace
}  // namespace kavio::llm::api_keys
