// Test fixture: a migrated database file in a private temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "store/db.hpp"
#include "store/testing/store_testing.hpp"

namespace kavio::privacy {

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = store::testing::make_temp_dir("kavio-privacy");
    path_ = store::testing::fresh_db_copy(dir_);
    con = store::open_db(path_);
  }
  void TearDown() override {
    con.close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A second connection to the same file, as another process would hold.
  store::Db other() { return store::open_db(path_); }

  // The neighbouring subsystems' tables the brand set reads.
  void create_triage_tables() {
    con.execute_script(
        "CREATE TABLE IF NOT EXISTS sender_triage (entity_id INTEGER, key_hash TEXT, verdict TEXT, model TEXT);"
        "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY, source TEXT, sender_raw TEXT, sender_alias TEXT);"
        "CREATE TABLE IF NOT EXISTS mail_sender_class (sender TEXT PRIMARY KEY, owner_class TEXT);");
  }

  std::filesystem::path dir_;
  std::string path_;
  store::Db con;
};

}  // namespace kavio::privacy
