#include "testing/peers/busy_owner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "store/db.hpp"
#include "testing/peers/peer_process.hpp"

namespace kavio::testing::peers {
namespace {

TEST(BusyOwnerFixture, OneSeedOneContentAndTheScaledCounts) {
  PeerDir dir;
  const std::string a = (dir / "a.db").string(), b = (dir / "b.db").string(), c = (dir / "c.db").string();
  for (const auto& [path, seed] : {std::pair{a, "7"}, std::pair{b, "7"}, std::pair{c, "8"}}) {
    auto r = run_program({KAVIO_FIXTURE_TOOL, "busy-owner", "--db", path, "--seed", seed, "--scale", "0.05"}, "",
                         std::chrono::seconds(300));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  auto dump = [](const std::string& path) {
    auto r = run_program({"sqlite3", path, ".dump"}, "", std::chrono::seconds(300));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };
  // Compared whole, not printed: the dumps run to megabytes.
  const std::string first = dump(a), second = dump(b), other = dump(c);
  EXPECT_GT(first.size(), 1000000u);
  EXPECT_TRUE(first == second) << "dumps of equal seeds differ";
  EXPECT_FALSE(first == other) << "another seed gave the same dump";

  store::Db db = store::Db::open(a);
  struct Case {
    const char* sql;
    std::int64_t want;
  } cases[] = {
      {"SELECT count(*) FROM messages", 10000},
      {"SELECT count(DISTINCT source) FROM messages", 4},
      {"SELECT count(*) FROM events", 500},
      {"SELECT count(*) FROM obligations", 250},
      {"SELECT count(*) FROM memory_items", 500},
      {"SELECT count(*) FROM graph_edges", 4000},
      {"SELECT count(*) FROM llm_calls", 10000},
  };
  for (const auto& k : cases) EXPECT_EQ(db.scalar_int(k.sql), k.want) << k.sql;
  EXPECT_LE(db.scalar_int("SELECT count(DISTINCT chat_id) FROM messages WHERE source <> 'mail'"), 75);
  EXPECT_LE(db.scalar_int("SELECT count(DISTINCT sender_raw) FROM messages"), 150 + 1);
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(BusyOwnerFixture, ARejectedCommandLineExitsTwo) {
  PeerDir dir;
  const std::string db = (dir / "x.db").string();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"busy-owner", "--db", db}, {"busy-owner", "--db", db, "--seed", "x"},
        {"busy-owner", "--db", db, "--seed", "1", "--scale", "0"}, {"other", "--db", db, "--seed", "1"}}) {
    std::vector<std::string> argv = {KAVIO_FIXTURE_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(run_program(argv).exit_code, 2) << args.back();
  }
}

}  // namespace
}  // namespace kavio::testing::peers
