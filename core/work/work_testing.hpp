// Test support for the work room: a migrated template database copied per
// test, and a clock at a fixed instant.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "store/db.hpp"
#include "work/work_scheme.hpp"
#include "util/clock.hpp"
#include "util/testing.hpp"

namespace kavio::work::testing {

// The migrated template, made once per test program.
inline const std::filesystem::path& template_db() {
  static kavio::util::testing::TempDir dir;   // removed at exit (forked children _exit and leave it)
  static const std::filesystem::path path = [] {
    const auto p = dir.path() / "template.db";
    store::Db db = store::open_db(p.string());
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    db.close();
    return p;
  }();
  return path;
}

// A fresh copy of the template at <dir>/quendo.db.
inline std::string fresh_db(const kavio::util::testing::TempDir& dir) {
  const auto target = dir.path() / "quendo.db";
  std::filesystem::copy_file(template_db(), target, std::filesystem::copy_options::overwrite_existing);
  return target.string();
}

inline util::Instant at(const char* iso) { return *util::parse_iso_utc(iso); }

// Finish options in one call.
inline FinishOptions fo(std::string outcome, const nlohmann::ordered_json* result = nullptr,
                        std::optional<std::string> wake_condition = std::nullopt) {
  FinishOptions o;
  o.outcome = std::move(outcome);
  o.result = result;
  o.wake_condition = std::move(wake_condition);
  return o;
}

}  // namespace kavio::work::testing
