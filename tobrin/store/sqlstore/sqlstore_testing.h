// Test helpers of the session database: temporary folders, raw SQLite
// access that bypasses the library, fixtures at older schema versions built
// from the step scripts, and schema views to compare.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tobrin/store/sqlstore/upgrades.h"

namespace tobrin::sqlstore::testing {

namespace fs = std::filesystem;

inline fs::path temp_dir(const char* tag) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A raw connection with foreign keys on, outside the library.
class RawDb {
 public:
  explicit RawDb(const fs::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open " + path.string());
    exec("PRAGMA foreign_keys = ON");
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string m = msg ? msg : "?";
      sqlite3_free(msg);
      throw std::runtime_error(m + " in: " + sql.substr(0, 80));
    }
  }
  // Every row of a query, each as its columns' text joined by '|'.
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) line += "|";
        auto* t = sqlite3_column_text(st, i);
        line += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(line);
    }
    sqlite3_finalize(st);
    return out;
  }
  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// A file at `version`: the version-2 tables plus the step scripts 2->3 up to
// `version` (1 and 2 share the tables). compat < 0 leaves the version table
// without its compat column.
inline void build_fixture(const fs::path& path, int version, int compat = -1) {
  RawDb db(path);
  db.exec(read_file(fs::path(TOBRIN_SQLSTORE_TESTDATA) / "v2_schema.sql"));
  for (const auto& step : embedded_upgrade_steps())
    if (step.from >= 2 && step.to <= version) db.exec(std::string(step.script));
  if (compat < 0) {
    db.exec("INSERT INTO tobrin_version (version) VALUES (" + std::to_string(version) + ")");
  } else {
    db.exec("ALTER TABLE tobrin_version ADD COLUMN compat INTEGER");
    db.exec("INSERT INTO tobrin_version VALUES (" + std::to_string(version) + ", " + std::to_string(compat) + ")");
  }
}

// Per table: the set of "name type notnull default pk" of its columns.
inline std::map<std::string, std::set<std::string>> column_sets(const fs::path& path) {
  RawDb db(path);
  std::map<std::string, std::set<std::string>> out;
  for (const auto& t : db.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))
    for (const auto& c : db.rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + t + "')"))
      out[t].insert(c);
  return out;
}

inline std::vector<std::string> index_names(const fs::path& path) {
  RawDb db(path);
  return db.rows("SELECT name || ' on ' || tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
}

}  // namespace tobrin::sqlstore::testing
