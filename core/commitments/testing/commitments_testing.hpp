// Test fixture of the commitments room: a migrated database, a fixed clock
// and small writers for messages and promise rows.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"

namespace kavio::commitments::testing {

// The parse result is dereferenced without a check, so pass it just literals that are valid ISO
// times.
inline util::Instant at(const std::string& t) { return *util::parse_iso_utc(t); }

// Gives each test its own temporary directory and database copy, so rows and ids do not leak
// between tests. Both writers commit before they return the new row's id.
class CommitmentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = store::testing::make_temp_dir("kavio-commitments");
    path_ = store::testing::fresh_db_copy(dir_);
    con = store::open_db(path_);
  }
  void TearDown() override {
    // The connection is closed before its directory is removed. The error code overload keeps a
    // failed removal from throwing out of the teardown.
    con.close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::int64_t message(const std::string& body, bool from_me = false, const std::string& ts = "2025-07-08T13:05:00Z",
                       const std::string& source = "signal", const std::string& sender = "+44 7700 900 4567") {
    // The counter makes record ids differ within a test, as in rec-1 and rec-2, even when two
    // messages have the same body and time.
    con.exec(
        "INSERT INTO messages(source, source_record_id, sender_raw, ts, body, is_from_me, processed) "
        "VALUES (?, ?, ?, ?, ?, ?, 1)",
        {source, "rec-" + std::to_string(++seq_), sender, ts, body, from_me ? 1 : 0});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }

  // A promise row written directly, as the message intake would.
  std::int64_t candidate(const std::string& what, const std::string& provenance, const std::string& source = "message",
                         double confidence = 0.6, int confirmed = 0, const std::string& made_to = "[[Contact9]]",
                         const std::optional<std::string>& due_by = std::nullopt,
                         const std::string& due_basis = "unresolved") {
    // Neither status nor direction is given, so the table's defaults apply. Tests rely on this for
    // a candidate that is open and waits for review while confirmed is 0.
    con.exec(
        "INSERT INTO promises(made_to, what, made_on, due_by, source, user_confirmed, provenance, due_basis, "
        "confidence) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {made_to, what, "2026-07-08T13:06:00Z", due_by, source, confirmed, provenance, due_basis, confidence});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }

  // Time stands still at this instant, so timestamps written through the clock are the same on
  // each run.
  util::FixedClock clock{at("2026-07-08T14:00:00Z")};
  std::filesystem::path dir_;
  std::string path_;
  store::Db con;
  int seq_ = 0;
};

}  // namespace kavio::commitments::testing
