/*
 * Checks the foreground lease, quiet hours, boot grace, rest line and lease renewal, mostly
 * against real SQLite databases. Each fixture test gets its own database copy, so stored keys
 * never carry over from one test to another. Time comes from a FixedClock that moves only when a
 * test advances it, which makes expiry exact to the second. Locking is observed by tracing the
 * statements a connection runs and by letting a second connection on the same file compete for the
 * lease.
 */
#include "scheduler/foreground_lease.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/errors.hpp"

namespace kavio::scheduler::foreground {
namespace {

using namespace std::chrono;
using nlohmann::ordered_json;
using util::FixedClock;

// The text must be a valid UTC instant, because the parse result is dereferenced without a check.
util::Instant at(const std::string& t) { return *util::parse_iso_utc(t); }

class Lease : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = store::testing::make_temp_dir("kavio-lease");
    path_ = store::testing::fresh_db_copy(dir_);
    con_ = store::Db::open(path_);
  }
  void TearDown() override {
    con_.close();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::string path_;
  store::Db con_;
};

// First word of each statement the connection runs during fn.
std::vector<std::string> statements_of(store::Db& con, const std::function<void()>& fn) {
  std::vector<std::string> words;
  con.set_trace([&](std::string_view sql) {
    // The cut falls at the first space or parenthesis: "INSERT OR REPLACE INTO sys_kv" gives
    // "INSERT", while a bare "COMMIT" has neither and is kept whole.
    std::string w(sql.substr(0, sql.find_first_of(" (")));
    // The immediate form stays distinct because it takes the write lock at BEGIN, which is what
    // the claim tests look for.
    if (w == "BEGIN" && sql.find("IMMEDIATE") != std::string_view::npos) w = "BEGIN IMMEDIATE";
    words.push_back(w);
  });
  fn();
  // The trace must go before the return, since its lambda refers to the local words.
  con.set_trace({});
  return words;
}

TEST_F(Lease, PoliteClaimReadsAndWritesInsideOneImmediateTransaction) {
  FixedClock clock(at("2024-05-01T10:00:00Z"));
  const auto polite = statements_of(con_, [&] { EXPECT_TRUE(claim(con_, clock, 45, "ambient", HolderList{{"ambient"}})); });
  ASSERT_FALSE(polite.empty());
  // A deferred BEGIN would let another connection write between the look at the holder and the new
  // lease.
  EXPECT_EQ(polite.front(), "BEGIN IMMEDIATE");
  EXPECT_EQ(polite.back(), "COMMIT");
  EXPECT_GE(std::count(polite.begin(), polite.end(), "SELECT"), 1) << "the live holder is read inside";
  EXPECT_FALSE(con_.in_transaction());
  // Refused: the transaction is rolled back, nothing written.
  EXPECT_TRUE(claim(con_, clock));
  const auto refused = statements_of(con_, [&] { EXPECT_FALSE(claim(con_, clock, 45, "ambient", HolderList{{"ambient"}})); });
  EXPECT_EQ(refused.front(), "BEGIN IMMEDIATE");
  EXPECT_EQ(std::count(refused.begin(), refused.end(), "INSERT"), 0);
  EXPECT_FALSE(con_.in_transaction());
  EXPECT_EQ(holder(con_, clock), "interactive");
  // A plain claim reads nothing.
  const auto plain = statements_of(con_, [&] { EXPECT_TRUE(claim(con_, clock)); });
  // Without a holder list there is no condition to test, so the lease is overwritten unseen.
  EXPECT_EQ(std::count(plain.begin(), plain.end(), "SELECT"), 0);
}

TEST_F(Lease, PoliteClaimInsideAnOpenTransactionHoldsTheWriteLockFromItsRead) {
  FixedClock clock(at("2024-05-01T10:00:00Z"));
  auto other = store::Db::open(path_);
  // Both connections share this thread, so waiting can never free the lock; the short timeout
  // makes the blocked claim fail quickly as busy.
  sqlite3_busy_timeout(other.handle(), 50);
  // Another surface tries its claim between this claim's look and its write.
  std::optional<bool> other_landed;
  // Fires on the first lease write and then stays quiet, because other_landed is set whether the
  // rival claim succeeds or fails.
  con_.set_trace([&](std::string_view sql) {
    if (other_landed || sql.find("INSERT OR REPLACE INTO sys_kv") != 0) return;
    try {
      other_landed = claim(other, clock, 45, "voice");
    } catch (const store::SqliteError& e) {
      other_landed = false;
      EXPECT_TRUE(e.is_busy());
    }
  });
  // SQLite does not nest BEGIN, so here claim() cannot open its own immediate transaction and must
  // get the write lock in another way before it reads the holder.
  con_.begin();
  EXPECT_TRUE(claim(con_, clock, 45, "ambient", HolderList{{"ambient"}}));
  con_.set_trace({});
  EXPECT_EQ(other_landed, false) << "the other claim waits for the write lock";
  EXPECT_FALSE(con_.in_transaction());
  EXPECT_EQ(holder(other, clock), "ambient");
  // Refused inside the caller's transaction: nothing written, the caller's
  // own pending write stays pending and its transaction open.
  ASSERT_TRUE(claim(other, clock, 45, "voice"));
  // kv_set leaves its write uncommitted, so this opens the pending transaction that the refused
  // claim must neither commit nor roll back.
  store::kv_set(con_, "test.pending", "1");
  EXPECT_FALSE(claim(con_, clock, 45, "ambient", HolderList{{"ambient"}}));
  EXPECT_TRUE(con_.in_transaction());
  EXPECT_EQ(store::kv_get(con_, "test.pending"), "1");
  EXPECT_EQ(holder(con_, clock), "voice");
  con_.rollback();
  EXPECT_EQ(store::kv_get(con_, "test.pending"), std::nullopt);
}

TEST_F(Lease, ClaimLivesFortyFiveSeconds) {
  FixedClock clock(at("2024-05-01T10:00:00Z"));
  EXPECT_TRUE(claim(con_, clock));
  EXPECT_FALSE(con_.in_transaction());
  EXPECT_EQ(store::kv_get(con_, LEASE_KEY), "2024-05-01T10:00:45Z");
  EXPECT_EQ(store::kv_get(con_, HOLDER_KEY), "interactive");
  clock.advance({.seconds = 44});
  EXPECT_TRUE(owner_present(con_, clock));
  // The end is exclusive: a lease until 10:00:45 still stands at 10:00:44 and is gone at 10:00:45
  // itself.
  clock.advance({.seconds = 1});
  EXPECT_FALSE(owner_present(con_, clock));
  EXPECT_EQ(holder(con_, clock), std::nullopt);
}

TEST_F(Lease, PoliteClaimRespectsAnotherLiveHolder) {
  FixedClock clock(at("2024-05-01T10:00:00Z"));
  ASSERT_TRUE(claim(con_, clock));
  EXPECT_FALSE(claim(con_, clock, 45, "ambient", std::vector<std::string>{"ambient"}));
  EXPECT_EQ(store::kv_get(con_, HOLDER_KEY), "interactive");
  clock.advance({.seconds = 45});
  EXPECT_TRUE(claim(con_, clock, 45, "ambient", std::vector<std::string>{"ambient"}));
  EXPECT_EQ(holder(con_, clock), "ambient");
  release(con_);
  EXPECT_FALSE(owner_present(con_, clock));
}

TEST_F(Lease, UnreadableOrHolderlessLeases) {
  FixedClock clock(at("2024-05-01T10:00:00Z"));
  struct Case {
    std::string until;
    std::optional<std::string> holder;
    bool present;
    std::optional<std::string> expect_holder;
  };
  // A missing or blank holder reads as "interactive". An explicit +00:00 is as good as Z, but a
  // time without an offset is refused, and then the stored holder does not count either.
  for (const auto& c : std::vector<Case>{{"2024-05-01T10:00:30Z", std::nullopt, true, "interactive"},
                                         {"2024-05-01T10:00:30Z", "  ", true, "interactive"},
                                         {"2024-05-01T10:00:30+00:00", "ambient", true, "ambient"},
                                         {"2024-05-01T10:00:30", "ambient", false, std::nullopt},
                                         {"soon", "ambient", false, std::nullopt}}) {
    release(con_);
    store::kv_set(con_, LEASE_KEY, c.until);
    if (c.holder) store::kv_set(con_, HOLDER_KEY, *c.holder);
    con_.commit();
    EXPECT_EQ(owner_present(con_, clock), c.present) << c.until;
    EXPECT_EQ(holder(con_, clock), c.expect_holder) << c.until;
  }
}

TEST(QuietHours, Window) {
  struct Case {
    ordered_json hours;
    std::string now;
    bool quiet;
  };
  // The default window wraps past midnight, with its start included and its end excluded: 06:29 is
  // quiet, 06:30 is not. Equal ends make an empty window, and a missing end or an impossible hour
  // such as 25:00 means no quiet hours at all.
  const ordered_json def = ordered_json::array({"22:30", "06:30"});
  for (const auto& c : std::vector<Case>{{def, "2024-05-01T23:00:00Z", true},
                                         {def, "2024-05-01T06:29:00Z", true},
                                         {def, "2024-05-01T06:30:00Z", false},
                                         {def, "2024-05-01T22:29:00Z", false},
                                         {ordered_json::array({"07:00", "07:00"}), "2024-05-01T07:00:00Z", false},
                                         {ordered_json::array({"09:00", "17:00"}), "2024-05-01T12:00:00Z", true},
                                         {ordered_json::array({"22:30"}), "2024-05-01T23:00:00Z", false},
                                         {ordered_json::array({"25:00", "06:30"}), "2024-05-01T01:00:00Z", false}}) {
    FixedClock clock(at(c.now));
    ordered_json cfg = {{"quiet_hours", c.hours}, {"timezone", ""}};
    EXPECT_EQ(quiet_compute(cfg, clock), c.quiet) << c.hours.dump() << " " << c.now;
  }
  // Local wall time of the owner's zone: 21:00 UTC is 23:00 in Berlin in May.
  FixedClock clock(at("2024-05-01T21:00:00Z"));
  EXPECT_TRUE(quiet_compute({{"quiet_hours", def}, {"timezone", "Europe/Berlin"}}, clock));
  // An unknown zone must not throw. This case cannot tell a fallback to UTC from a refusal, since
  // 21:00 lies outside the window in UTC too.
  EXPECT_FALSE(quiet_compute({{"quiet_hours", def}, {"timezone", "Nowhere/Land"}}, clock));
}

TEST_F(Lease, BootGrace) {
  FixedClock clock(at("2024-05-01T10:00:00Z"));
  EXPECT_FALSE(boot_grace(con_, clock));
  // Grace covers ages from 0 up to but not including 300 seconds; -5 is a boot stamp in the
  // future, which earns none.
  for (const auto& [ago, grace] : std::vector<std::pair<int, bool>>{{299, true}, {300, false}, {-5, false}}) {
    store::kv_set(con_, BOOT_KEY, util::iso_utc(clock.now() - seconds(ago)));
    con_.commit();
    EXPECT_EQ(boot_grace(con_, clock), grace) << ago;
  }
}

// The rest line names its reason and its end in the owner's zone, the later
// end when both hold, rounded up to the minute; nothing outside a rest.
TEST_F(Lease, RestLineSaysWhyAndUntilWhen) {
  struct Case {
    const char* name;
    std::string now, boot, zone;
    std::optional<std::string> line;
  };
  // The grace ends 300 seconds after boot. A boot at 10:53:30 gives 10:58:30, shown as 10:59; a
  // boot at 06:27 gives 06:32, which beats the 06:30 end of the quiet hours. In Berlin 10:58 UTC
  // reads 12:58.
  const std::vector<Case> cases = {
      {"quiet hours", "2024-05-01T23:10:00Z", "", "UTC", "model work rests until 06:30 (quiet hours)"},
      {"quiet hours before dawn", "2024-05-01T05:00:00Z", "", "UTC", "model work rests until 06:30 (quiet hours)"},
      // At night the quiet hours end later than the grace.
      {"just started at night", "2024-05-01T00:55:00Z", "2024-05-01T00:53:00Z", "UTC",
       "model work rests until 06:30 (quiet hours)"},
      {"just started, daytime", "2024-05-01T10:55:00Z", "2024-05-01T10:53:00Z", "UTC",
       "model work rests until 10:58 (just started)"},
      {"grace end rounded up", "2024-05-01T10:55:00Z", "2024-05-01T10:53:30Z", "UTC",
       "model work rests until 10:59 (just started)"},
      {"grace outlasts quiet hours", "2024-05-01T06:28:00Z", "2024-05-01T06:27:00Z", "UTC",
       "model work rests until 06:32 (just started)"},
      {"owner's zone", "2024-05-01T21:00:00Z", "", "Europe/Berlin", "model work rests until 06:30 (quiet hours)"},
      {"grace in the owner's zone", "2024-05-01T10:55:00Z", "2024-05-01T10:53:00Z", "Europe/Berlin",
       "model work rests until 12:58 (just started)"},
      {"awake", "2024-05-01T12:00:00Z", "", "UTC", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    con_.exec("DELETE FROM sys_kv WHERE key = ?", {BOOT_KEY});
    if (!c.boot.empty()) store::kv_set(con_, BOOT_KEY, c.boot);
    con_.commit();
    FixedClock clock(at(c.now));
    // No quiet_hours key is set, so these cases also rely on the default window.
    const ordered_json cfg = {{"timezone", c.zone}};
    EXPECT_EQ(rest_line(con_, cfg, clock), c.line);
    // Ties the two functions together: a line exists exactly when rest_text says to rest.
    EXPECT_EQ(rest_line(con_, cfg, clock).has_value(), rest_text(con_, cfg, clock));
  }
  // Outside the quiet hours and the grace, and in a remote mode, nothing rests.
  FixedClock night(at("2024-05-01T23:10:00Z"));
  EXPECT_EQ(rest_line(con_, {{"inference", {{"mode", "cloud_trial"}, {"private_text_consent", true}}}}, night),
            std::nullopt);
  // Boot at 00:53 puts the end of the grace at 00:58, one minute before this window closes, so the
  // quiet hours give the line. With the window moved to 01:00 only the grace is left.
  const ordered_json daytime_quiet = {{"quiet_hours", ordered_json::array({"00:00", "00:59"})}, {"timezone", "UTC"}};
  FixedClock just_after(at("2024-05-01T00:53:00Z"));
  store::kv_set(con_, BOOT_KEY, "2024-05-01T00:53:00Z");
  con_.commit();
  EXPECT_EQ(rest_line(con_, daytime_quiet, just_after), "model work rests until 00:59 (quiet hours)");
  EXPECT_EQ(rest_line(con_, {{"quiet_hours", ordered_json::array({"01:00", "02:00"})}, {"timezone", "UTC"}}, just_after),
            "model work rests until 00:58 (just started)");
}

TEST_F(Lease, RemoteModeAnswersByConsent) {
  // A live lease and the quiet hours both hold here, so a false answer can only come from the
  // remote mode.
  FixedClock clock(at("2024-05-01T23:00:00Z"));
  ASSERT_TRUE(claim(con_, clock));
  ordered_json remote_ok = {{"inference", {{"mode", "cloud_trial"}, {"private_text_consent", true}}}};
  // Consent left out counts as refused, so background text yields.
  ordered_json remote_no = {{"inference", {{"mode", "cloud_trial"}}}};
  ordered_json local = {{"inference", {{"mode", "hybrid"}}}};
  EXPECT_FALSE(yield_text(con_, remote_ok, clock));
  EXPECT_FALSE(rest_text(con_, remote_ok, clock));
  EXPECT_TRUE(yield_text(con_, remote_no, clock));
  EXPECT_TRUE(yield_text(con_, local, clock));
  EXPECT_TRUE(rest_text(con_, local, clock));   // 23:00 UTC is inside the default quiet hours
}

TEST_F(Lease, HeldTurnRenewsUntilAnotherSurfaceTakesOver) {
  FixedClock clock(at("2024-05-01T10:00:00Z"));
  // Atomic because the factory runs on the renewal thread while the test thread polls the count.
  std::atomic<int> opened{0};
  const std::string path = path_;
  {
    KeepAlive turn(con_, clock, "ambient", std::vector<std::string>{"ambient"}, 0.005, [&, path]() {
      ++opened;
      return std::make_unique<store::Db>(store::Db::open(path));
    });
    // The loop below waits for three opened connections, proof that renewal repeats and opens a
    // new connection for each pulse.
    EXPECT_TRUE(turn.claimed());
    while (opened < 3) std::this_thread::sleep_for(milliseconds(1));
    EXPECT_FALSE(turn.finished());
    // A window turn takes the lease; the next pulse sees it and stops.
    auto other = store::Db::open(path);
    // This claim has no holder list, so it takes over at once; the turn renews only over "ambient"
    // and is refused at its next pulse.
    claim(other, clock, 45, "interactive");
    EXPECT_TRUE(turn.wait_finished(seconds(20)));
    EXPECT_EQ(store::kv_get(other, HOLDER_KEY), "interactive");
  }
  EXPECT_THROW(KeepAlive(con_, clock, "interactive", std::nullopt, 0), util::ValueError);
}

// Another connection to ":memory:" would open a separate, empty database, so a renewal from a
// second thread could never reach this lease. The turn therefore claims once and reports itself
// finished straight away.
TEST(LeaseMemory, InMemoryDatabaseClaimsOnceAndNeverRenews) {
  auto mem = store::Db::open(":memory:");
  mem.execute_script("CREATE TABLE sys_kv (key TEXT PRIMARY KEY, value TEXT)");
  FixedClock clock(at("2024-05-01T10:00:00Z"));
  KeepAlive turn(mem, clock);
  EXPECT_TRUE(turn.claimed());
  EXPECT_TRUE(turn.finished());
  EXPECT_TRUE(owner_present(mem, clock));
}

}  // namespace
}  // namespace kavio::scheduler::foreground
