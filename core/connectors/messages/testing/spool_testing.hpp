// Test support for the spool's tests: a private folder holding a migrated
// database copy, a spool root and a configuration file naming it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"

namespace kavio::connectors::messages::testing {

// Every path the fixture makes lies below dir_, so one recursive delete in TearDown clears the
// database, the spool and the configuration together.
class SpoolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = store::testing::make_temp_dir("kavio-spool");
    db_ = store::testing::fresh_db_copy(dir_);
    root_ = dir_ / "spool";
    cfg_path_ = (dir_ / "config.yaml").string();
    // The unnamed stream closes at the end of the statement, so the file is complete before a test
    // reads it. It holds the same two settings as cfg_ below; change both together.
    std::ofstream(cfg_path_) << "timezone: UTC\nmessages:\n  spool_dir: " << root_.string() << "\n";
    cfg_ = {{"timezone", "UTC"}, {"messages", {{"spool_dir", root_.string()}}}};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  store::Db open() { return store::Db::open(db_); }
  static void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Uses lstat, so a symlink reports its own mode and not its target's. The mask keeps the
  // permission, setuid, setgid and sticky bits; a missing path leaves the zeroed struct and gives
  // 0.
  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  // Sets access and modification time alike, to whole seconds.
  static void set_mtime(const std::filesystem::path& p, long long unix_seconds) {
    struct timeval tv[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
    ::utimes(p.c_str(), tv);
  }

  std::filesystem::path dir_, root_;
  std::string db_, cfg_path_;
  nlohmann::ordered_json cfg_;
  util::FixedClock clock_{util::Instant{std::chrono::seconds(1772366400)}};   // 2026-03-01T12:00:00Z
};

}  // namespace kavio::connectors::messages::testing
