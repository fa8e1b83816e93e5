// chat_testing: test fixtures of the chat room: a migrated database copied from
// the template, a fixed clock, a configuration and small writers for the
// records the reasoning packet, the consistency checks and the tools read. Test
// programs only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>
#include "capabilities/registry.hpp"
#include "capabilities/snapshot.hpp"
#include "chat/verify/grants.hpp"
#include "graph/nodes.hpp"
#include "memory/owner_changes.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"
#include "util/testing.hpp"

namespace kavio::chat::testing {

inline util::Instant at(const std::string& t) { return *util::parse_iso_utc(t); }

class ChatDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = store::testing::make_temp_dir("kavio-chat");
    path_ = store::testing::fresh_db_copy(dir_);
    con = store::Db::open(path_);
    cfg = nlohmann::ordered_json{{"timezone", "UTC"}, {"calendars", {{"custody_calendar", "Custody"}}}};
  }
  void TearDown() override {
    con.close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::int64_t event(const std::string& ts, const std::optional<std::string>& ts_end, const nlohmann::ordered_json& payload,
                     const std::string& ingested_at = "2026-03-10T11:00:00Z", const std::string& source = "calendar") {
    con.exec("INSERT INTO events(ts, ts_end, source, type, payload, ingested_at) VALUES (?, ?, ?, 'appointment', ?, ?)",
             {ts, ts_end, source, util::compact_json(payload), ingested_at});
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
      list.push_back(it != rows.end() ? it->second
                                      : nlohmann::ordered_json{{"key", key}, {"state", state}, {"evidence", "checked"}});
    }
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


inline util::Instant at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0) {
  using namespace std::chrono;
  return util::Instant(sys_days(year{y} / month{mo} / day{d}) + hours(h) + minutes(mi));
}

// A contacts packet as the WhatsApp contacts tool answers it (`server` the
// phone JIDs' server, `groups` the group chats'): the reader account, contacts with the labels the
// reader keeps (two Sams, a contact whose JID is too short to be a phone, a
// group, a row of nulls and an entry that is no object) and the LID map of
// one direct conversation known only by its LID.
inline nlohmann::ordered_json whatsapp_contacts_packet(const std::string& server, const std::string& groups) {
  using nlohmann::ordered_json;
  const auto contact = [](ordered_json jid, ordered_json first, ordered_json full, ordered_json push) {
    return ordered_json{{"their_jid", std::move(jid)}, {"first_name", std::move(first)}, {"full_name", std::move(full)},
                        {"push_name", std::move(push)}, {"business_name", nullptr}};
  };
  return ordered_json{
      {"contacts",
       ordered_json::array({contact("4915550001@" + server, "Sam", "Sam Berg", "Sammy"),
                            contact("4915550002@" + server, nullptr, nullptr, "Sam Okafor"),
                            contact("4915550001@" + server, "Samuel", "Samuel Berg", nullptr),   // the first label stays
                            contact("1234@" + server, "Pat", "Pat Short", nullptr),
                            contact("120363000000000001@" + groups, nullptr, "Book club", nullptr),
                            contact(nullptr, nullptr, nullptr, nullptr), "not a contact"})},
      {"lid_to_pn", {{"98765432101234", "4915550003"}}},
      {"account_id", "15550001111@" + server}};
}

// The memory room's offers and the chat's memory checks, wired as the program
// wires them (testing/wired_rooms.cpp).
void wire_memory_rooms();
// The read tools' and the agent loop's services as the application fills
// them; prepared work stays unwired (unavailable) unless a test fills it.
void wire_chat_services();

struct ChatDb {
  ChatDb() {
    wire_memory_rooms();
    wire_chat_services();
  }
  kavio::util::testing::TempDir dir;
  std::string path = store::testing::fresh_db_copy(dir.path());
  store::Db con = store::Db::open(path);
  util::FixedClock clock{at(2025, 3, 1, 9, 0)};
  // Remote inference with the owner's consent.
  nlohmann::ordered_json cfg = {
      {"timezone", "Europe/Berlin"},
      {"inference", {{"mode", "claude_subscription"}, {"private_text_consent", true}}}};

  std::int64_t message(const std::string& source, const std::string& body, const std::string& ts = "2025-02-28T18:00:00Z",
                       const std::string& sender = "Bea") {
    con.exec("INSERT INTO messages(source, source_record_id, ts, body, sender_raw, sender_alias) VALUES (?, ?, ?, ?, ?, ?)",
             {source, source + "-" + std::to_string(++seq), ts, body, sender, "[[Contact1]]"});
    con.commit();
    return con.last_insert_rowid();
  }
  void grant(const std::string& source, bool collect, bool derive, bool proactive) {
    con.exec("INSERT OR REPLACE INTO source_permissions(source, collect, derive, proactive) VALUES (?, ?, ?, ?)",
             {source, collect, derive, proactive});
    con.commit();
  }
  void switch_module(const std::string& module, const std::string& source, bool on) {
    con.exec("INSERT OR REPLACE INTO module_sources(module, source, enabled, changed_at) VALUES (?, ?, ?, ?)",
             {module, source, on, util::iso_utc(clock.now())});
    con.commit();
  }
  void switch_everywhere(const std::string& source, bool on) {
    for (const auto& r : con.query("SELECT id FROM advocate_modules")) switch_module(r.get_text("id"), source, on);
  }
  std::int64_t event(const std::string& source, const nlohmann::ordered_json& payload,
                     const std::string& ts = "2025-03-01T15:00:00Z") {
    con.exec("INSERT INTO events(ts, source, payload) VALUES (?, ?, ?)", {ts, source, payload.dump()});
    con.commit();
    return con.last_insert_rowid();
  }
  std::int64_t node(const std::string& type, const std::string& key, const nlohmann::ordered_json& props,
                    std::vector<std::string> evidence = {}, bool confirmed = false, const std::string& label = "") {
    graph::Fields f;
    f.label = label.empty() ? key : label;
    f.evidence = std::move(evidence);
    f.user_confirmed = confirmed ? 1 : 0;
    f.queue = false;
    return graph::upsert_node(con, clock, type, key, props, f);
  }
  std::int64_t count(const std::string& sql) { return con.scalar_int(sql).value_or(-1); }

 private:
  int seq = 0;
};

}  // namespace kavio::chat::testing
