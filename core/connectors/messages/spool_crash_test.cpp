// Crashes between a file's commit and its move: the process dies (a real
// kill of a forked child) or the move fails; the rerun stores nothing twice.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "connectors/messages/spool.hpp"
#include "connectors/messages/spool_testing.hpp"
#include "store/db.hpp"

namespace kavio::connectors::messages::spool {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

class SpoolCrash : public testing::SpoolFixture {
 protected:
  void fill() {
    for (int f = 0; f < 3; ++f) {
      std::string text;
      for (int i = 0; i < 5; ++i)
        text += ordered_json{{"source", "mail"}, {"source_record_id", std::to_string(f * 10 + i)},
                             {"sender_raw", "a@b.example"}, {"ts", "2026-03-01T10:00:00Z"}, {"body", "x"}}
                    .dump() +
                "\n";
      write(root_ / "mail" / ("f" + std::to_string(f) + ".ndjson"), text);
    }
  }
  long long rows() {
    auto con = open();
    return *con.scalar_int("SELECT COUNT(*) FROM messages");
  }
};

TEST_F(SpoolCrash, AKillAfterTheCommitLeavesTheFileForARerunThatAddsNothing) {
  fill();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto con = store::Db::open(db_);
    SpoolHooks hooks;
    hooks.after_commit = [](const fs::path& file) {
      if (file.filename() == "f1.ndjson") ::_exit(9);
    };
    ingest_spool(con, cfg_, clock_, hooks);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 9);
  EXPECT_EQ(rows(), 10);
  EXPECT_TRUE(fs::exists(root_ / "mail" / "done" / "f0.ndjson"));
  EXPECT_TRUE(fs::exists(root_ / "mail" / "f1.ndjson"));
  EXPECT_TRUE(fs::exists(root_ / "mail" / "f2.ndjson"));

  auto con = open();
  EXPECT_EQ(ingest_spool(con, cfg_, clock_), 5);
  EXPECT_EQ(rows(), 15);
  for (const char* f : {"f0.ndjson", "f1.ndjson", "f2.ndjson"}) EXPECT_TRUE(fs::exists(root_ / "mail" / "done" / f)) << f;
}

TEST_F(SpoolCrash, AFailedMoveStopsThePassWithTheRowsKept) {
  fill();
  auto con = open();
  SpoolHooks hooks;
  hooks.after_commit = [](const fs::path& file) {
    if (file.filename() == "f0.ndjson") throw fs::filesystem_error("move batch", file, std::make_error_code(std::errc::io_error));
  };
  EXPECT_THROW(ingest_spool(con, cfg_, clock_, hooks), fs::filesystem_error);
  EXPECT_EQ(rows(), 5);
  EXPECT_TRUE(fs::exists(root_ / "mail" / "f0.ndjson"));
  EXPECT_EQ(ingest_spool(con, cfg_, clock_), 10);
  EXPECT_EQ(rows(), 15);
}

}  // namespace
}  // namespace kavio::connectors::messages::spool
