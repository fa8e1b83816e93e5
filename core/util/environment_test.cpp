/*
 * Checks the replaceable environment from four sides: the real one by default, nested overrides,
 * child processes and concurrent readers. A last test scans the source tree to keep direct getenv
 * calls confined to a short list. The overrides live on the stack of each test, declared before
 * the scope that puts them in force, so they outlast it.
 */
#include "util/environment.hpp"
#include "util/process.hpp"
#include "util/testing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

namespace kavio::util {
namespace {

namespace fs = std::filesystem;

TEST(Environment, TheProcessDefaultReadsTheRealEnvironmentEmptyApartFromUnset) {
  testing::ScopedEnv env{{"KAVIO_ENV_SEAM_SET", "v=1"}, {"KAVIO_ENV_SEAM_EMPTY", ""}, {"KAVIO_ENV_SEAM_UNSET", std::nullopt}};
  // Compares addresses, so equal contents in some other object would not pass.
  EXPECT_EQ(&environment(), &process_environment());
  EXPECT_EQ(env_get("KAVIO_ENV_SEAM_SET"), "v=1");
  EXPECT_EQ(env_get("KAVIO_ENV_SEAM_EMPTY"), "");
  EXPECT_EQ(env_get("KAVIO_ENV_SEAM_UNSET"), std::nullopt);
  const auto all = environment().all();
  EXPECT_EQ(all.at("KAVIO_ENV_SEAM_SET"), "v=1");
  EXPECT_EQ(all.at("KAVIO_ENV_SEAM_EMPTY"), "");
  EXPECT_FALSE(all.count("KAVIO_ENV_SEAM_UNSET"));
  // The set built for child processes must be the same one that environment() reports.
  EXPECT_EQ(current_environment(), all);
}

TEST(Environment, AnOverrideHoldsForItsScopeAndNestsAndTheRealOneStaysUntouched) {
  testing::ScopedEnv real{{"KAVIO_ENV_SEAM_REAL", "real"}};
  const MapEnvironment outer({{"KAVIO_ENV_SEAM_REAL", "outer"}, {"EMPTY", ""}});
  {
    ScopedEnvironment a(outer);
    EXPECT_EQ(env_get("KAVIO_ENV_SEAM_REAL"), "outer");
    EXPECT_EQ(env_get("EMPTY"), "");
    // A name the override lacks is unset; there is no falling back to the real environment.
    EXPECT_EQ(env_get("HOME"), std::nullopt) << "only the override's variables";
    EXPECT_EQ(process_environment().get("KAVIO_ENV_SEAM_REAL"), "real");
    {
      // An empty map still counts as a replacement and hides the outer one completely.
      const MapEnvironment inner;
      ScopedEnvironment b(inner);
      EXPECT_EQ(env_get("KAVIO_ENV_SEAM_REAL"), std::nullopt);
      EXPECT_TRUE(environment().all().empty());
    }
    EXPECT_EQ(env_get("KAVIO_ENV_SEAM_REAL"), "outer") << "the inner scope gave back the outer one";
  }
  EXPECT_EQ(&environment(), &process_environment());
  EXPECT_EQ(env_get("KAVIO_ENV_SEAM_REAL"), "real");
}

TEST(Environment, AChildAndItsProgramLookupFollowTheOverride) {
  testing::TempDir bin;
  const fs::path tool = bin / "kavio-env-seam-tool";
  { std::ofstream(tool) << "#!/bin/sh\nexit 0\n"; }
  fs::permissions(tool, fs::perms::owner_all);
  // Not found before the override, so finding it afterwards can only come from the override's
  // PATH.
  ASSERT_FALSE(which("kavio-env-seam-tool"));
  // The system folders stay on PATH because run_process still has to find sh.
  const MapEnvironment env({{"PATH", bin.str() + ":/bin:/usr/bin"}, {"KAVIO_ENV_SEAM_CHILD", "from the override"}});
  ScopedEnvironment scope(env);
  EXPECT_EQ(which("kavio-env-seam-tool"), tool.string());
  // "${HOME-unset}" prints "unset" only when HOME is missing, not when it is empty, so it shows
  // that nothing leaked in from the real environment.
  const auto r = run_process({"sh", "-c", "printf '%s|%s' \"$KAVIO_ENV_SEAM_CHILD\" \"${HOME-unset}\""});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "from the override|unset");
}

TEST(Environment, ReadsFromManyThreadsSeeOneWholeEnvironment) {
  const MapEnvironment env({{"A", "1"}, {"B", "2"}});
  ScopedEnvironment scope(env);
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i)
        if (env_get("A") != "1" || env_get("B") != "2" || env_get("C")) ++wrong;
    });
  // Joined before scope and env are destroyed, as every read must end while the override is alive.
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Production code reads the environment through the seam. The files listed
// still call getenv themselves, each with its reason; the list only shrinks.
TEST(Environment, ProductionCodeReadsTheEnvironmentThroughTheSeam) {
  const fs::path root = fs::path(KAVIO_SOURCE_DIR) / "core";
  const std::set<std::string> direct = {
      // The daemon and the window server's programs.
      "app/serve.cpp",
      "webserver/living_preview_server.cpp",
      "webserver/ingest_server.cpp",
  };
  const auto exempt = [](const std::string& rel) {
    // The folder prefixes must stand at the start: "util/files.cpp" is exempt, while
    // "app/util/x.cpp" is not.
    return rel.rfind("util/", 0) == 0 || rel.rfind("config/", 0) == 0 || rel.find("_test.") != std::string::npos ||
           rel.find("testing/") != std::string::npos || rel.find("testserver/") != std::string::npos;
  };
  // A call: "getenv" (or "secure_getenv"), then "(", not inside a longer name.
  const auto calls = [](const std::string& text) {
    for (auto at = text.find("getenv"); at != std::string::npos; at = text.find("getenv", at + 1)) {
      // Skips "mygetenv(", but keeps "secure_getenv(", since an underscore is not alphanumeric.
      // The cast matters because isalnum is undefined for negative values.
      if (at > 0 && std::isalnum(static_cast<unsigned char>(text[at - 1]))) continue;
      // Six is the length of "getenv". In "getenvironment(" the next character is 'i', so it is no
      // call. The text is searched raw, so "getenv(" inside a comment counts too.
      auto next = text.find_first_not_of(" \t", at + 6);
      if (next != std::string::npos && text[next] == '(') return true;
    }
    return false;
  };
  std::set<std::string> found;
  std::size_t scanned = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto ext = e.path().extension();
    if (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".cc") continue;
    const std::string rel = fs::relative(e.path(), root).string();
    if (exempt(rel)) continue;
    ++scanned;
    std::ifstream in(e.path());
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    if (calls(text)) found.insert(rel);
  }
  // A wrong root or a broken filter would shrink the scan and hide callers; this floor makes that
  // a failure.
  EXPECT_GT(scanned, 500u) << "the scan reads the production sources";
  // Compared in both directions: a new caller fails here, and a listed file that has stopped
  // calling getenv fails in the next loop.
  for (const auto& f : found) EXPECT_TRUE(direct.count(f)) << f << " calls getenv; read util::env_get instead";
  for (const auto& f : direct) EXPECT_TRUE(found.count(f)) << f << " no longer calls getenv: strike it from the list";
}

}  // namespace
}  // namespace kavio::util
