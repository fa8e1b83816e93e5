// The cached LID map over a real session file: lookups, writes, the caches
// after rollbacks, and the lock order under load.
#include "tobrin/store/sqlstore/lidmap.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "tobrin/store/sqlstore/device_testing.h"
#include "tobrin/testing/eventually.h"

using namespace tobrin;
using namespace tobrin::sqlstore;
using namespace tobrin::sqlstore::testing;

namespace {

types::JID lidmap_pn(const std::string& user, uint16_t device = 0) {
  auto j = types::NewJID(user, types::PhoneServer());
  j.Device = device;
  return j;
}

types::JID lidmap_lid(const std::string& user, uint16_t device = 0) {
  auto j = types::NewJID(user, types::LinkedIdServer());
  j.Device = device;
  return j;
}

class LidmapStore : public SqlDeviceTest {
 protected:
  void SetUp() override {
    SqlDeviceTest::SetUp();
    lids = c->LIDMap.get();
  }
  std::vector<std::string> table() { return rows("SELECT lid, pn FROM tobrin_lid_map ORDER BY lid"); }
  // Every cache entry against the table: a mapped entry names the stored
  // pair, an empty one a number without a row.
  void expect_cache_agrees() {
    std::map<std::string, std::string> byPN, byLID;
    for (const auto& r : table()) {
      auto bar = r.find('|');
      byLID[r.substr(0, bar)] = r.substr(bar + 1);
      byPN[r.substr(bar + 1)] = r.substr(0, bar);
    }
    auto view = lids->Snapshot();
    for (const auto& [pn, lid] : view.pnToLID) {
      auto it = byPN.find(pn);
      if (lid.empty()) EXPECT_TRUE(it == byPN.end()) << "cache says no LID for " << pn;
      else EXPECT_TRUE(it != byPN.end() && it->second == lid) << "cache maps " << pn << " to " << lid;
    }
    for (const auto& [lid, pn] : view.lidToPN) {
      auto it = byLID.find(lid);
      if (pn.empty()) EXPECT_TRUE(it == byLID.end()) << "cache says no number for " << lid;
      else EXPECT_TRUE(it != byLID.end() && it->second == pn) << "cache maps " << lid << " to " << pn;
    }
  }
  CachedLIDMap* lids = nullptr;
};

TEST_F(LidmapStore, DevicesShareTheContainersMap) {
  auto other = save_device("556");
  EXPECT_EQ(device->LIDs.get(), lids);
  EXPECT_EQ(other->LIDs.get(), lids);
  EXPECT_EQ(c->NewDevice()->LIDs.get(), lids);
  auto loaded = c->GetAllDevices(*bg());
  ASSERT_TRUE(loaded.ok());
  for (const auto& d : *loaded) EXPECT_EQ(d->LIDs.get(), lids);
  ASSERT_TRUE(lids->PutLIDMapping(*bg(), lidmap_lid("901"), lidmap_pn("12")).ok());
  auto alt = device->GetAltJID(*bg(), lidmap_pn("12", 3));
  ASSERT_TRUE(alt.ok()) << alt.error().message();
  EXPECT_EQ(*alt, lidmap_lid("901", 3));
}

TEST_F(LidmapStore, WrongServersAreRefusedWithoutAStatement) {
  const auto group = types::NewJID("120363", types::GroupChatServer());
  struct Case {
    std::function<Error()> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[&] { return lids->GetLIDForPN(*bg(), lidmap_lid("9")).error(); },
       "invalid GetLIDForPN call with non-PN JID 9@" + types::LinkedIdServer()},
      {[&] { return lids->GetPNForLID(*bg(), lidmap_pn("9")).error(); },
       "invalid GetPNForLID call with non-LID JID 9@" + types::PhoneServer()},
      {[&] { return lids->PutLIDMapping(*bg(), lidmap_pn("9"), lidmap_pn("8")); },
       "invalid PutLIDMapping call 9@" + types::PhoneServer() + "/8@" + types::PhoneServer()},
      {[&] { return lids->PutLIDMapping(*bg(), lidmap_lid("9"), group); },
       "invalid PutLIDMapping call 9@" + types::LinkedIdServer() + "/120363@" + types::GroupChatServer()},
  };
  auto n = count_statements();
  for (const auto& tc : cases) {
    Error e = tc.call();
    ASSERT_TRUE(e) << tc.want;
    EXPECT_EQ(e.message(), tc.want);
  }
  EXPECT_EQ(n->load(), 0);
  EXPECT_TRUE(table().empty());
}

TEST_F(LidmapStore, UnknownNumberIsRememberedUntilItsPairIsWritten) {
  auto n = count_statements();
  for (int want : {1, 0}) {
    *n = 0;
    auto got = lids->GetLIDForPN(*bg(), lidmap_pn("777"));
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->IsEmpty());
    EXPECT_EQ(n->load(), want);
  }
  ASSERT_TRUE(lids->PutLIDMapping(*bg(), lidmap_lid("9077"), lidmap_pn("777")).ok());
  *n = 0;
  EXPECT_EQ(*lids->GetLIDForPN(*bg(), lidmap_pn("777", 5)), lidmap_lid("9077", 5));
  EXPECT_EQ(*lids->GetPNForLID(*bg(), lidmap_lid("9077", 2)), lidmap_pn("777", 2));
  EXPECT_EQ(n->load(), 0);
  // A known pair costs no statement to write again.
  ASSERT_TRUE(lids->PutLIDMapping(*bg(), lidmap_lid("9077"), lidmap_pn("777")).ok());
  EXPECT_EQ(n->load(), 0);
}

TEST_F(LidmapStore, ManyLookupAsksOnceForEveryDeviceOfAMissingNumber) {
  { RawDb db(file);
    db.exec("INSERT INTO tobrin_lid_map VALUES ('902', '555'), ('903', '556')"); }
  ASSERT_TRUE(lids->GetLIDForPN(*bg(), lidmap_pn("556")).ok());  // cached
  auto n = count_statements();
  auto got = lids->GetManyLIDsForPNs(
      *bg(), {lidmap_pn("555", 0), lidmap_pn("555", 5), lidmap_pn("556", 7), lidmap_pn("557"),
              types::NewJID("120363", types::GroupChatServer())});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(n->load(), 1);
  EXPECT_EQ(*got, (types::JIDMap{{lidmap_pn("555", 0), lidmap_lid("902", 0)},
                                 {lidmap_pn("555", 5), lidmap_lid("902", 5)},
                                 {lidmap_pn("556", 7), lidmap_lid("903", 7)}}));
  // Found rows are cached both ways; a number without a row is not.
  *n = 0;
  EXPECT_EQ(*lids->GetPNForLID(*bg(), lidmap_lid("902")), lidmap_pn("555"));
  EXPECT_EQ(n->load(), 0);
  EXPECT_EQ(lids->Snapshot().pnToLID.count("557"), 0u);
  EXPECT_TRUE(lids->GetManyLIDsForPNs(*bg(), {})->empty());
}

TEST_F(LidmapStore, WritesReplaceEitherSideOfAPair) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> puts;  // (lid, pn) in order
    std::vector<std::string> table;
    std::string lidOfFirstPN;  // GetLIDForPN of the first put's number
    std::string pnOfFirstLID;  // GetPNForLID of the first put's LID
  };
  const std::vector<Case> cases = {
      {{{"901", "555"}, {"902", "555"}}, {"902|555"}, "902", ""},
      {{{"901", "555"}, {"901", "556"}}, {"901|556"}, "", "556"},
      {{{"901", "555"}, {"902", "556"}, {"901", "556"}}, {"901|556"}, "", "556"},
  };
  for (const auto& tc : cases) {
    { RawDb db(file);
      db.exec("DELETE FROM tobrin_lid_map"); }
    auto fresh = std::make_shared<CachedLIDMap>(c->DB());
    for (const auto& [lid, pn] : tc.puts) {
      // Each lookup fills the cache first, so the write must clean it up.
      ASSERT_TRUE(fresh->GetLIDForPN(*bg(), lidmap_pn(pn)).ok());
      ASSERT_TRUE(fresh->GetPNForLID(*bg(), lidmap_lid(lid)).ok());
      ASSERT_TRUE(fresh->PutLIDMapping(*bg(), lidmap_lid(lid), lidmap_pn(pn)).ok());
    }
    EXPECT_EQ(table(), tc.table);
    const auto& [lid0, pn0] = tc.puts.front();
    EXPECT_EQ(fresh->GetLIDForPN(*bg(), lidmap_pn(pn0))->User, tc.lidOfFirstPN);
    EXPECT_EQ(fresh->GetPNForLID(*bg(), lidmap_lid(lid0))->User, tc.pnOfFirstLID);
    auto view = fresh->Snapshot();
    for (const auto& [p, l] : view.pnToLID)
      if (!l.empty()) { EXPECT_EQ(view.lidToPN[l], p) << "pn " << p; }
  }
}

// Every line a context's logger is given, as "message field=value ...".
struct LidmapLines : rt::Logger {
  std::mutex mu;
  std::vector<std::string> lines;
  void write(rt::Level, std::string_view msg, const std::vector<rt::Field>& fields) override {
    std::string line(msg);
    for (const auto& f : fields) line += " " + f.key + "=" + f.value;
    std::lock_guard l(mu);
    lines.push_back(line);
  }
};

TEST_F(LidmapStore, ManyWritesSkipInvalidKnownAndRepeatedEntries) {
  ASSERT_TRUE(lids->PutLIDMapping(*bg(), lidmap_lid("901"), lidmap_pn("555")).ok());
  auto n = count_statements();
  auto log = std::make_shared<LidmapLines>();
  auto logged = rt::Context::with_logger(bg(), log);
  ASSERT_TRUE(lids->PutManyLIDMappings(*logged, {{lidmap_pn("1"), lidmap_pn("2")},
                                               {lidmap_lid("901"), lidmap_pn("555")},
                                               {lidmap_lid("904"), lidmap_pn("558")},
                                               {lidmap_lid("904"), lidmap_pn("558")}})
                  .ok());
  // BEGIN, one pair's two statements, COMMIT.
  EXPECT_EQ(n->load(), 4);
  EXPECT_EQ(log->lines, std::vector<std::string>{"Ignoring invalid entry in PutManyLIDMappings entry_lid=1@" +
                                                 types::PhoneServer() + " entry_pn=2@" + types::PhoneServer()});
  EXPECT_EQ(table(), (std::vector<std::string>{"901|555", "904|558"}));
  *n = 0;
  ASSERT_TRUE(lids->PutManyLIDMappings(*bg(), {{lidmap_lid("901"), lidmap_pn("555")}}).ok());
  EXPECT_EQ(n->load(), 0);

  // A failing pair rolls back the whole call and leaves the caches as they were.
  { RawDb db(file);
    db.exec("CREATE TRIGGER no_pair BEFORE INSERT ON tobrin_lid_map WHEN NEW.lid = '906' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END"); }
  EXPECT_TRUE(lids->PutManyLIDMappings(*bg(), {{lidmap_lid("905"), lidmap_pn("559")},
                                               {lidmap_lid("906"), lidmap_pn("560")}}));
  EXPECT_EQ(table(), (std::vector<std::string>{"901|555", "904|558"}));
  expect_cache_agrees();
}

TEST_F(LidmapStore, RolledBackWritesLeaveNoCacheEntries) {
  struct Case {
    const char* name;
    bool throws;  // else the caller's body returns an error after the writes
  };
  const std::vector<Case> cases = {{"body fails", false}, {"body throws", true}};
  ASSERT_TRUE(lids->PutLIDMapping(*bg(), lidmap_lid("901"), lidmap_pn("555")).ok());
  int round = 0;
  for (const auto& tc : cases) {
    const std::string pn = "57" + std::to_string(round), lid = "93" + std::to_string(round++);
    bool failed = false;
    try {
      failed = static_cast<bool>(device->EventBuffer->DoDecryptionTxn(*bg(), [&](const rt::Context& tx) -> Error {
        if (Error w = lids->PutLIDMapping(tx, lidmap_lid(lid), lidmap_pn(pn))) return w;
        // Moves 555 to a new LID: the old pair's entries are touched too.
        if (Error w = lids->PutManyLIDMappings(tx, {{lidmap_lid("9" + lid), lidmap_pn("555")}})) return w;
        EXPECT_EQ(*lids->GetLIDForPN(tx, lidmap_pn(pn)), lidmap_lid(lid));
        EXPECT_EQ(*lids->GetLIDForPN(tx, lidmap_pn("555")), lidmap_lid("9" + lid));
        if (tc.throws) throw std::runtime_error("later step threw");
        return Error::New("later step failed");
      }));
    } catch (const std::runtime_error&) {
      failed = tc.throws;
    }
    ASSERT_TRUE(failed) << tc.name;
    auto n = count_statements();
    auto got = lids->GetLIDForPN(*bg(), lidmap_pn(pn));
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->IsEmpty()) << tc.name;
    EXPECT_EQ(n->load(), 1) << tc.name;
    EXPECT_EQ(*lids->GetLIDForPN(*bg(), lidmap_pn("555")), lidmap_lid("901")) << tc.name;
    EXPECT_EQ(*lids->GetPNForLID(*bg(), lidmap_lid("901")), lidmap_pn("555")) << tc.name;
    EXPECT_EQ(table(), std::vector<std::string>{"901|555"});
    expect_cache_agrees();
  }
}

TEST_F(LidmapStore, AWriteBetweenARollbackAndItsCacheCleanupLeavesNoStaleEntry) {
  ASSERT_TRUE(lids->PutLIDMapping(*bg(), lidmap_lid("900"), lidmap_pn("500")).ok());
  // The rolled-back write's cleanup runs after the writer's turn is given up:
  // another write may land in between, and it saw the rolled-back pair.
  Error e = c->DB()->Transact(*bg(), [&](const rt::Context& tx) -> Error {
    EXPECT_TRUE(c->DB()->AfterTransaction(tx, [&](bool committed) {
      EXPECT_FALSE(committed);
      EXPECT_TRUE(lids->PutLIDMapping(*bg(), lidmap_lid("901"), lidmap_pn("505")).ok());
    }));
    if (Error w = lids->PutLIDMapping(tx, lidmap_lid("901"), lidmap_pn("500"))) return w;
    return Error::New("later step failed");
  });
  ASSERT_TRUE(e);
  EXPECT_EQ(table(), (std::vector<std::string>{"900|500", "901|505"}));
  expect_cache_agrees();
  // Moving 901 on must not leave 505 pointing at it.
  ASSERT_TRUE(lids->PutLIDMapping(*bg(), lidmap_lid("901"), lidmap_pn("506")).ok());
  EXPECT_EQ(table(), (std::vector<std::string>{"900|500", "901|506"}));
  expect_cache_agrees();
  EXPECT_TRUE(lids->GetLIDForPN(*bg(), lidmap_pn("505"))->IsEmpty());
  EXPECT_EQ(*lids->GetLIDForPN(*bg(), lidmap_pn("506")), lidmap_lid("901"));
}

TEST_F(LidmapStore, AMissDuringAnOpenWriteDoesNotOverwriteIt) {
  { RawDb db(file);
    db.exec("INSERT INTO tobrin_lid_map VALUES ('901', '555')"); }
  std::promise<void> written, release;
  auto writer = std::async(std::launch::async, [&] {
    return c->DB()->Transact(*bg(), [&](const rt::Context& tx) -> Error {
      if (Error e = lids->PutLIDMapping(tx, lidmap_lid("902"), lidmap_pn("555"))) return e;
      written.set_value();
      release.get_future().wait();
      return {};
    });
  });
  written.get_future().wait();
  // The committed table still pairs 901 with 555; the open write does not.
  auto old = lids->GetPNForLID(*bg(), lidmap_lid("901"));
  ASSERT_TRUE(old.ok()) << old.error().message();
  EXPECT_EQ(*old, lidmap_pn("555"));
  release.set_value();
  ASSERT_TRUE(writer.get().ok());
  EXPECT_EQ(*lids->GetLIDForPN(*bg(), lidmap_pn("555")), lidmap_lid("902"));
  EXPECT_TRUE(lids->GetPNForLID(*bg(), lidmap_lid("901"))->IsEmpty());
  expect_cache_agrees();
}

TEST_F(LidmapStore, HitsDoNotWaitForAWriterWaitingOnTheDatabase) {
  ASSERT_TRUE(lids->PutLIDMapping(*bg(), lidmap_lid("901"), lidmap_pn("555")).ok());
  RawDb holder(file);
  // Its COMMIT waits out the writer's retries, which take a shared lock for
  // a moment each.
  sqlite3_busy_timeout(holder.get(), 30000);
  holder.exec("BEGIN IMMEDIATE");
  const uint64_t waits = c->DB()->BusyWaits();
  auto writer = std::async(std::launch::async,
                           [&] { return lids->PutLIDMapping(*bg(), lidmap_lid("902"), lidmap_pn("556")); });
  ASSERT_TRUE(test_wait::eventually([&] { return c->DB()->BusyWaits() > waits; }));
  auto hit = std::async(std::launch::async, [&] { return lids->GetLIDForPN(*bg(), lidmap_pn("555")); });
  ASSERT_TRUE(test_wait::eventually(
      [&] { return hit.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, std::chrono::seconds(60)))
      << "a cached lookup waited for the writer";
  EXPECT_EQ(*hit.get(), lidmap_lid("901"));
  EXPECT_EQ(writer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  holder.exec("COMMIT");
  ASSERT_TRUE(writer.get().ok());
  EXPECT_EQ(*lids->GetLIDForPN(*bg(), lidmap_pn("556")), lidmap_lid("902"));
}

// The session file keeps a rollback journal, so a read waits while a commit
// holds the file. The time-out is short enough for a lock that is never given
// up to fail the run, and long enough for a commit on a loaded machine.
class LidmapBusy : public LidmapStore {
 protected:
  int busy_timeout_ms() const override { return 5000; }
};

TEST_F(LidmapBusy, MixedWorkNeitherDeadlocksNorLeaksBusyAndTheCacheAgrees) {
  std::atomic<int> failures{0};
  std::mutex mu;
  std::vector<std::string> errors;
  thread_local int kind = 0;
  auto note = [&](const Error& e) {
    if (!e) return;
    ++failures;
    std::lock_guard l(mu);
    errors.push_back(std::to_string(kind) + ": " + e.message());
  };
  const Error planned = Error::New("planned failure");
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<uint32_t>(t) * 7919u + 1);
      auto num = [&](int base) { return std::to_string(base + static_cast<int>(rng() % 12)); };
      for (int i = 0; i < kRounds; ++i) {
        kind = (t + i) % 4;
        switch (kind) {
          case 0:
            note(lids->PutLIDMapping(*bg(), lidmap_lid(num(900)), lidmap_pn(num(500))));
            break;
          case 1: {
            auto a = lids->GetLIDForPN(*bg(), lidmap_pn(num(500), static_cast<uint16_t>(i % 3)));
            note(a ? Error{} : a.error());
            auto b = lids->GetPNForLID(*bg(), lidmap_lid(num(900)));
            note(b ? Error{} : b.error());
            auto m = lids->GetManyLIDsForPNs(*bg(), {lidmap_pn(num(500)), lidmap_pn(num(500)), lidmap_pn(num(500))});
            note(m ? Error{} : m.error());
            break;
          }
          case 2: {
            Error e = device->EventBuffer->DoDecryptionTxn(*bg(), [&](const rt::Context& tx) -> Error {
              if (Error w = lids->PutManyLIDMappings(tx, {{lidmap_lid(num(900)), lidmap_pn(num(500))},
                                                          {lidmap_lid(num(900)), lidmap_pn(num(500))}}))
                return w;
              if (Error w = s->PutSession(tx, num(100) + ":0", store::Bytes{1, 2})) return w;
              auto got = lids->GetLIDForPN(tx, lidmap_pn(num(500)));
              if (!got) return got.error();
              return planned;
            });
            if (e != planned) note(e);
            break;
          }
          default: {
            auto k = s->GetOrGenPreKeys(*bg(), 3);
            note(k ? Error{} : k.error());
            auto one = s->GenOnePreKey(*bg());
            note(one ? Error{} : one.error());
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> distinct(errors.begin(), errors.end());
  EXPECT_EQ(failures.load(), 0) << ::testing::PrintToString(distinct);
  expect_cache_agrees();
  EXPECT_EQ(rows("SELECT COUNT(*) FROM tobrin_sessions"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows("SELECT COUNT(*) = COUNT(DISTINCT key_id) FROM tobrin_pre_keys"), std::vector<std::string>{"1"});
}

}  // namespace
