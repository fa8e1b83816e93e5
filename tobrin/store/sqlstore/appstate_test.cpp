// App-state sync keys, versions and MACs over a real session file.
#include <gtest/gtest.h>

#include <mutex>

#include "tobrin/store/sqlstore/device_testing.h"

using namespace tobrin;
using namespace tobrin::sqlstore;
using namespace tobrin::sqlstore::testing;

namespace {

store::Bytes appstate_mac(uint32_t n, uint8_t tag = 0) {
  store::Bytes b(32, tag);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(n >> (8 * i));
  return b;
}

store::Hash128 appstate_hash(uint8_t v) {
  store::Hash128 h;
  h.fill(v);
  return h;
}

class AppStateStoreTest : public SqlDeviceTest {
 protected:
  std::vector<std::string> traced;
  std::mutex tracedMu;
  void trace() {
    c->DB()->SetTrace([this](std::string_view sql) {
      std::lock_guard l(tracedMu);
      traced.emplace_back(sql);
    });
  }
  std::vector<store::AppStateMutationMAC> macs(size_t n, uint8_t tag) {
    std::vector<store::AppStateMutationMAC> out;
    for (size_t i = 0; i < n; ++i) out.push_back({appstate_mac(i), appstate_mac(i, tag)});
    return out;
  }
};

TEST_F(AppStateStoreTest, SyncKeyIsReplacedOnlyByAGreaterTimestamp) {
  struct Case {
    const char* name;
    int64_t timestamp;
    bool replaces;
  };
  const std::vector<Case> cases = {{"same", 10, false}, {"older", 9, false}, {"greater", 11, true}};
  for (const auto& tc : cases) {
    const store::Bytes id{1, 2, uint8_t(tc.timestamp)};
    const store::AppStateSyncKey first{{0xd1}, {0xf1}, 10}, second{{0xd2}, {0xf2}, tc.timestamp};
    ASSERT_TRUE(s->PutAppStateSyncKey(*bg(), id, first).ok());
    ASSERT_TRUE(s->PutAppStateSyncKey(*bg(), id, second).ok()) << tc.name;
    auto got = s->GetAppStateSyncKey(*bg(), id);
    ASSERT_TRUE(got.ok() && got->has_value()) << tc.name;
    EXPECT_EQ(**got, tc.replaces ? second : first) << tc.name;
  }
  auto none = s->GetAppStateSyncKey(*bg(), {9, 9});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(AppStateStoreTest, AllKeysComeByTimestampAndTheLatestIDIsTheGreatest) {
  auto empty = s->GetLatestAppStateSyncKeyID(*bg());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(s->PutAppStateSyncKey(*bg(), {3}, {{3}, {3}, 30}).ok());
  ASSERT_TRUE(s->PutAppStateSyncKey(*bg(), {1}, {{1}, {1}, 50}).ok());
  ASSERT_TRUE(s->PutAppStateSyncKey(*bg(), {2}, {{2}, {2}, 40}).ok());
  auto all = s->GetAllAppStateSyncKeys(*bg());
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Timestamp, 30);
  EXPECT_EQ((*all)[1].Timestamp, 40);
  EXPECT_EQ((*all)[2].Timestamp, 50);
  EXPECT_EQ(*s->GetLatestAppStateSyncKeyID(*bg()), store::Bytes{1});
}

TEST_F(AppStateStoreTest, VersionReadCases) {
  struct Case {
    const char* name;
    const char* raw;  // the stored row, written past the library; null for none
    uint64_t version;
    std::string error;  // empty: no error
  };
  const std::string zeros(256, '0');
  const std::vector<Case> cases = {
      {"never stored", nullptr, 0, ""},
      {"short hash", "INSERT INTO tobrin_app_state_version VALUES ('%s', 'short', 7, randomblob(127))", 7,
       "database returned byte array with illegal length"},
      {"version zero", "INSERT INTO tobrin_app_state_version VALUES ('%s', 'zero', 0, zeroblob(127) || x'ab')", 0,
       "invalid saved app state version 0 for name zero (hash " + std::string(254, '0') + "ab)"},
  };
  const std::vector<std::string> names = {"nope", "short", "zero"};
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& tc = cases[i];
    if (tc.raw) {
      RawDb db(file);
      // The length check is dropped so that a bad row can be stored at all.
      db.exec("PRAGMA ignore_check_constraints = ON");
      std::string sql = tc.raw;
      sql.replace(sql.find("%s"), 2, s->JID);
      db.exec(sql);
    }
    auto n = count_statements();
    auto got = s->GetAppStateVersion(*bg(), names[i]);
    EXPECT_EQ(n->load(), 1) << tc.name;
    EXPECT_EQ(got.value().Version, tc.version) << tc.name;
    EXPECT_EQ(got.value().Hash, store::Hash128{}) << tc.name;
    if (tc.error.empty()) EXPECT_TRUE(got.ok()) << tc.name;
    else EXPECT_EQ(got.error().message(), tc.error) << tc.name;
  }
  auto invalid = s->GetAppStateVersion(*bg(), "short");
  EXPECT_TRUE(Is(invalid.error(), ErrInvalidLength()));
}

TEST_F(AppStateStoreTest, VersionsKeepAllSixtyFourBits) {
  for (uint64_t v : {uint64_t(1), uint64_t(1) << 63, ~uint64_t(0)}) {
    ASSERT_TRUE(s->PutAppStateVersion(*bg(), "regular", v, appstate_hash(uint8_t(v))).ok());
    auto got = s->GetAppStateVersion(*bg(), "regular");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->Version, v);
    EXPECT_EQ(got->Hash, appstate_hash(uint8_t(v)));
  }
}

TEST_F(AppStateStoreTest, MACsGoInBatchesOf400InOneTransaction) {
  ASSERT_TRUE(s->PutAppStateVersion(*bg(), "regular", 5, appstate_hash(1)).ok());
  trace();
  ASSERT_TRUE(s->PutAppStateMutationMACs(*bg(), "regular", 5, macs(1000, 0xaa)).ok());
  ASSERT_EQ(traced.size(), 5u);
  EXPECT_EQ(traced[0], "BEGIN IMMEDIATE");
  EXPECT_EQ(traced[4], "COMMIT");
  const std::string head =
      "INSERT INTO tobrin_app_state_mutation_macs (jid, name, version, index_mac, value_mac) VALUES ($1, $2, $3, $4, $5),($1, $2, $3, $6, $7),";
  for (int i : {1, 2, 3}) EXPECT_EQ(traced[i].substr(0, head.size()), head);
  auto groups = [](const std::string& q) { return std::count(q.begin(), q.end(), '(') - 1; };
  EXPECT_EQ(groups(traced[1]), 400);
  EXPECT_EQ(groups(traced[2]), 400);
  EXPECT_EQ(groups(traced[3]), 200);
  EXPECT_TRUE(traced[3].ends_with("($1, $2, $3, $402, $403)"));
  EXPECT_EQ(rows("SELECT count(*) FROM tobrin_app_state_mutation_macs WHERE version=5"),
            std::vector<std::string>{"1000"});
}

TEST_F(AppStateStoreTest, BadMACListsRollBackWhole) {
  struct Case {
    const char* name;
    const char* collection;
    std::function<void(std::vector<store::AppStateMutationMAC>&)> spoil;
  };
  const std::vector<Case> cases = {
      {"repeated index in the third batch", "regular",
       [](auto& m) { m[899].IndexMAC = m[849].IndexMAC; }},
      {"short MAC in the third batch", "regular", [](auto& m) { m[950].ValueMAC.resize(31); }},
      {"collection without a version", "unknown", [](auto&) {}},
  };
  ASSERT_TRUE(s->PutAppStateVersion(*bg(), "regular", 6, appstate_hash(1)).ok());
  for (const auto& tc : cases) {
    auto list = macs(1000, 0xbb);
    tc.spoil(list);
    Error e = s->PutAppStateMutationMACs(*bg(), tc.collection, 6, list);
    EXPECT_TRUE(e) << tc.name;
    EXPECT_EQ(rows("SELECT count(*) FROM tobrin_app_state_mutation_macs"), std::vector<std::string>{"0"}) << tc.name;
  }
  EXPECT_TRUE(s->PutAppStateMutationMACs(*bg(), "regular", 6, {}).ok());
}

TEST_F(AppStateStoreTest, HigherVersionWinsAndDeletesReachEveryVersion) {
  ASSERT_TRUE(s->PutAppStateVersion(*bg(), "regular", 6, appstate_hash(1)).ok());
  const auto index = appstate_mac(7);
  ASSERT_TRUE(s->PutAppStateMutationMACs(*bg(), "regular", 5, {{index, appstate_mac(5, 5)}}).ok());
  ASSERT_TRUE(s->PutAppStateMutationMACs(*bg(), "regular", 6, {{index, appstate_mac(6, 6)}, {appstate_mac(8), appstate_mac(8, 8)}}).ok());
  EXPECT_EQ(*s->GetAppStateMutationMAC(*bg(), "regular", index), appstate_mac(6, 6));
  auto absent = s->GetAppStateMutationMAC(*bg(), "regular", appstate_mac(99));
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());

  auto n = count_statements();
  ASSERT_TRUE(s->DeleteAppStateMutationMACs(*bg(), "regular", {}).ok());
  EXPECT_EQ(n->load(), 0);
  ASSERT_TRUE(s->DeleteAppStateMutationMACs(*bg(), "regular", {index}).ok());
  EXPECT_EQ(n->load(), 1);
  EXPECT_FALSE(s->GetAppStateMutationMAC(*bg(), "regular", index)->has_value());
  EXPECT_EQ(rows("SELECT count(*) FROM tobrin_app_state_mutation_macs"), std::vector<std::string>{"1"});

  ASSERT_TRUE(s->DeleteAppStateVersion(*bg(), "regular").ok());
  EXPECT_EQ(rows("SELECT count(*) FROM tobrin_app_state_mutation_macs"), std::vector<std::string>{"0"});
  EXPECT_EQ(s->GetAppStateVersion(*bg(), "regular")->Version, 0u);
}

}  // namespace
