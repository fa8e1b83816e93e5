// Test fixture of the chat room: a migrated database copied from the
// template, a fixed clock, a configuration and small writers for the
// records the reasoning packet and the consistency checks read.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>

#include "capabilities/registry.hpp"
#include "capabilities/snapshot.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"

namespace kavio::chat::testing {

// The text must parse as an ISO time in UTC, because the result is dereferenced without a check.
inline util::Instant at(const std::string& t) { return *util::parse_iso_utc(t); }

// Each test gets its own directory and database copy, so rows that one test commits are never seen
// by another. The writers commit at once, which leaves no transaction open for the test to finish.
class ChatDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = store::testing::make_temp_dir("kavio-chat");
    path_ = store::testing::fresh_db_copy(dir_);
    con = store::Db::open(path_);
    cfg = nlohmann::ordered_json{{"timezone", "UTC"}, {"calendars", {{"custody_calendar", "Custody"}}}};
  }
  void TearDown() override {
    // The connection is closed before its files go, since some platforms refuse to delete an open
    // file.
    con.close();
    std::error_code ec;
    // With an error code passed in, a failed removal is ignored instead of throwing out of the
    // teardown.
    std::filesystem::remove_all(dir_, ec);
  }

  std::int64_t event(const std::string& ts, const std::optional<std::string>& ts_end, const nlohmann::ordered_json& payload,
                     const std::string& ingested_at = "2026-03-10T11:00:00Z", const std::string& source = "calendar") {
    con.exec("INSERT INTO events(ts, ts_end, source, type, payload, ingested_at) VALUES (?, ?, ?, 'appointment', ?, ?)",
             {ts, ts_end, source, util::compact_json(payload), ingested_at});
    // Read right after the insert, before another one on this connection can change it.
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }

  void profile(const std::string& key, const std::string& value, int confirmed = 1, double confidence = 1.0) {
    con.exec("INSERT INTO person_profile(key, value, confidence, user_confirmed) VALUES (?, ?, ?, ?)",
             {key, value, confidence, confirmed});
    con.commit();
  }

  // A snapshot computed `age_minutes` ago with every registry key in `state`.
  void snapshot(const std::string& state = "ready", int age_minutes = 1,
                const std::map<std::string, nlohmann::ordered_json>& rows = {}) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& key : capabilities::known_keys()) {
      auto it = rows.find(key);
      // A given row replaces the whole entry and is not merged, so it must carry its own key and
      // state. Rows under keys the registry does not know are ignored.
      list.push_back(it != rows.end() ? it->second
                                      : nlohmann::ordered_json{{"key", key}, {"state", state}, {"evidence", "checked"}});
    }
    // Age is counted back from the fixed clock: the default of 1 minute gives 11:59, whenever the
    // test runs.
    nlohmann::ordered_json snap = {{"computed_at", util::iso_utc(clock.now() - std::chrono::minutes(age_minutes))},
                                   {"capabilities", list}};
    store::kv_set(con, capabilities::SNAPSHOT_KEY, util::readable_json(snap));
    con.commit();
  }

  util::FixedClock clock{at("2026-03-10T12:00:00Z")};   // a Tuesday
  nlohmann::ordered_json cfg;
  std::filesystem::path dir_;
  std::string path_;
  store::Db con;
};

}  // namespace kavio::chat::testing
