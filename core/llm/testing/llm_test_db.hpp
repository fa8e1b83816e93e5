// Test fixture of the model rooms: a migrated database file in a private
// temporary folder, with HOME pointed inside it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/testing.hpp"

namespace kavio::llm {

class LlmDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = store::testing::make_temp_dir("kavio-llm");
    env_.set("HOME", dir_.string());
    path_ = store::testing::fresh_db_copy(dir_);
    con = store::open_db(path_);
  }
  void TearDown() override {
    con.close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::int64_t count(const std::string& table) { return *con.scalar_int("SELECT count(*) FROM " + table); }

  kavio::util::testing::ScopedEnv env_;
  std::filesystem::path dir_;
  std::string path_;
  store::Db con;
};

}  // namespace kavio::llm
