#include "config/profile_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/testing.hpp"

using nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace paths = kavio::paths;

namespace {

ordered_json cfg_with(const std::string& spool, const std::string& session_db) {
  return {{"messages", {{"spool_dir", spool}, {"whatsapp", {{"session_db", session_db}}}}}};
}

TEST(ProfilePaths, AppProfileKeepsFilesBesideItsDatabase) {
  kavio::util::testing::TempHome home;
  kavio::util::testing::TempDir app;
  const std::string appdir = kavio::util::resolve_path(app.path()).string();
  home.env().set("QUENDO_DB", appdir + "/quendo.db");
  home.env().set("QUENDO_CONFIG", appdir + "/config.yaml");
  const ordered_json cfg = cfg_with("~/.quendo/spool", "");
  EXPECT_EQ(paths::root(), appdir);
  EXPECT_EQ(paths::session(std::nullopt, std::nullopt, &cfg), appdir + "/wa-session/session.db");
  EXPECT_EQ(paths::spool(cfg), appdir + "/spool");
}

TEST(ProfilePaths, LegacyProfileKeepsLegacyLocations) {
  kavio::util::testing::TempHome home;
  const ordered_json cfg = cfg_with("~/.quendo/spool", "");
  EXPECT_EQ(paths::root(), std::nullopt);
  EXPECT_EQ(paths::session(std::nullopt, std::nullopt, &cfg), home.str() + "/.quendo/wa-session/session.db");
  EXPECT_EQ(paths::spool(cfg), home.str() + "/.quendo/spool");
}

TEST(ProfilePaths, Rules) {
  kavio::util::testing::TempHome home;
  kavio::util::testing::TempDir other;
  const std::string od = kavio::util::resolve_path(other.path()).string();
  struct Case {
    const char* name;
    std::optional<std::string> db, cfg_path;
    ordered_json cfg;
    std::optional<std::string> want_root;
    std::string want_spool;
  };
  const std::string legacy = home.str() + "/.quendo/spool";
  const std::vector<Case> cases = {
      {"configured spool used unchanged", od + "/q.db", std::nullopt, cfg_with("/srv/spool", ""), od, "/srv/spool"},
      {"explicit legacy session keeps legacy spool", od + "/q.db", std::nullopt,
       cfg_with("~/.quendo/spool", "~/.quendo/wa-session/session.db"), od, legacy},
      {"memory database has no root", ":memory:", std::nullopt, cfg_with("", ""), std::nullopt, legacy},
      {"default db with default config", home.str() + "/.quendo/quendo.db", std::nullopt, cfg_with("", ""),
       std::nullopt, legacy},
      {"config outside legacy home", std::nullopt, od + "/config.yaml", cfg_with("", ""), od, od + "/spool"},
      {"default config path is the legacy profile", std::nullopt, home.str() + "/.quendo/config.yaml",
       cfg_with("", ""), std::nullopt, legacy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(paths::root(c.db, c.cfg_path), c.want_root);
    EXPECT_EQ(paths::spool(c.cfg, c.db, c.cfg_path), c.want_spool);
  }
}

TEST(ProfilePaths, RootResolvesLinks) {
  kavio::util::testing::TempHome home;
  kavio::util::testing::TempDir d;
  fs::create_directories(d / "real");
  fs::create_directory_symlink(d / "real", d / "link");
  EXPECT_EQ(paths::root((d / "link/quendo.db").string()), kavio::util::resolve_path(d / "real").string());
}

TEST(ProfilePaths, RelativeSessionPathIsRefused) {
  kavio::util::testing::TempHome home;
  const ordered_json cfg = cfg_with("", "wa/session.db");
  EXPECT_THROW(paths::session(std::nullopt, std::nullopt, &cfg), kavio::util::ValueError);
  try {
    paths::spool(cfg);
  } catch (const kavio::util::ValueError& e) {
    EXPECT_STREQ(e.what(), "WhatsApp session path must be absolute");
  }
  const ordered_json abs = cfg_with("", "~/wa/s.db");
  EXPECT_EQ(paths::session(std::nullopt, std::nullopt, &abs), home.str() + "/wa/s.db");
}

// `make run` names the spool folder and the sign-in link file the core uses
// for its profile, whatever the configuration says of the spool.
TEST(ProfilePaths, RunCoreNamesTheFoldersTheCoreUses) {
  kavio::util::testing::TempHome home;
  kavio::util::testing::TempDir prof;
  const std::string pd = kavio::util::resolve_path(prof.path()).string();
  const std::string db = pd + "/quendo.db", cfg_path = pd + "/config.yaml";
  struct Case {
    const char* name;
    std::string config;
  };
  const std::vector<Case> cases = {
      {"no spool setting", "timezone: UTC\n"},
      {"a spool of its own", "timezone: UTC\nmessages:\n  spool_dir: " + pd + "/elsewhere   # apart\n"},
      {"the legacy profile's spool", "messages:\n  spool_dir: ~/.quendo/spool\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(cfg_path) << c.config;
    const ordered_json cfg = kavio::config::load_config(cfg_path);
    kavio::util::ProcessOptions opt;
    opt.env = std::map<std::string, std::string>{
        {"PATH", "/usr/bin:/bin"}, {"HOME", home.str()}, {"QUENDO_DB", db}, {"QUENDO_CONFIG", cfg_path}};
    opt.timeout = std::chrono::seconds(30);
    // A stand-in for the program: it prints the arguments it is started with.
    const auto r = kavio::util::run_process({"bash", std::string(KAVIO_SOURCE_DIR) + "/scripts/run-core", "/bin/echo"}, opt);
    ASSERT_EQ(r.exit_code, 0) << r.error_output;
    EXPECT_NE(r.output.find("kavio: message spool " + paths::spool(cfg, db, cfg_path) + " ("), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("kavio: sign-in link  " + paths::window_link(db, cfg_path) + " "), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("\nserve --with-jobs\n"), std::string::npos) << r.output;
  }
}

}  // namespace
