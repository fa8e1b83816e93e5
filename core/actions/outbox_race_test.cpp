// Two processes execute one approved row at once: exactly one claims it and
// calls the executor; the other is refused without touching the transport.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "actions/ledger.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/peer_process.hpp"
#include "util/testing.hpp"

using nlohmann::ordered_json;
namespace ledger = kavio::actions::ledger;
namespace fs = std::filesystem;

namespace {

// Gives up after 60 s and returns false, so a process whose partner died does not hang for good.
bool wait_for(const fs::path& p) {
  return kavio::testing::peers::wait_until([&] { return fs::exists(p); }, std::chrono::seconds(60));
}

// Writes under another name and renames, so that whoever sees the file sees its whole text. The
// stream is a temporary, so it is flushed and closed before the rename.
void touch(const fs::path& p, const std::string& text = "") {
  const fs::path tmp = p.string() + ".tmp";
  std::ofstream(tmp) << text;
  fs::rename(tmp, p);
}

// The first reading of the time (the claim's) waits until the other process
// has read its row too, so both arrive at the guarded update with the row
// still approved.
class BarrierClock final : public kavio::util::Clock {
 public:
  BarrierClock(fs::path mine, fs::path theirs) : mine_(std::move(mine)), theirs_(std::move(theirs)) {}
  kavio::util::Instant now() const override {
    // exchange lets only the first call through to the barrier; later calls return at once. The
    // member is mutable because now() is const.
    if (!passed_.exchange(true)) {
      touch(mine_);
      wait_for(theirs_);
    }
    return *kavio::util::parse_iso_utc("2026-03-10T12:00:00Z");
  }

 private:
  fs::path mine_, theirs_;
  mutable std::atomic<bool> passed_{false};
};

TEST(OutboxRace, TwoProcessesMakeOneExecutorCall) {
  kavio::util::testing::TempDir dir;
  const std::string path = kavio::store::testing::fresh_db_copy(dir.path());
  std::int64_t id = 0;
  {
    // This connection is closed at the end of the block, before the fork; each child opens its
    // own, since an open database connection must not be shared across a fork.
    kavio::store::Db con = kavio::store::Db::open(path);
    kavio::util::FixedClock clock(*kavio::util::parse_iso_utc("2026-03-10T12:00:00Z"));
    ledger::Proposal p;
    p.action_type = "email.send";
    p.params = {{"to", "bob@example.org"}, {"subject", "Friday"}, {"body", "See you"}};
    p.proposed_by = "user";
    id = ledger::propose_action(con, clock, p);
    ASSERT_TRUE(ledger::approve_action(con, clock, id));
  }
  const fs::path calls = dir / "calls";
  pid_t children[2];
  for (int i = 0; i < 2; ++i) {
    children[i] = ::fork();
    ASSERT_GE(children[i], 0);
    if (children[i] == 0) {
      std::string outcome = "ok";
      try {
        kavio::store::Db con = kavio::store::Db::open(path);
        // The names cross over: child 0 creates ready0 and waits for ready1, child 1 the reverse.
        BarrierClock clock(dir / ("ready" + std::to_string(i)), dir / ("ready" + std::to_string(1 - i)));
        ledger::Transports t;
        t.smtp = [&](const std::vector<std::string>&, const std::string&, const std::string&, std::int64_t) {
          // Opened for appending, so a second call would add a second line instead of overwriting
          // the first.
          const int fd = ::open(calls.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
          (void)!::write(fd, "call\n", 5);
          ::close(fd);
          // The delaying transport: hold the effect until the other process
          // has finished its attempt.
          wait_for(dir / ("outcome" + std::to_string(1 - i)));
        };
        ledger::execute_action(con, ordered_json::object(), clock, id, t);
      } catch (const std::exception& e) {
        outcome = e.what();
      }
      // Written on success and on refusal alike, because the other child's transport may be
      // waiting for it. The _exit that follows runs no destructors, so the child's copy of the
      // temporary directory object does not act on files still in use.
      touch(dir / ("outcome" + std::to_string(i)), outcome);
      ::_exit(0);
    }
  }
  for (pid_t c : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(c, &status, 0), c);
    EXPECT_TRUE(WIFEXITED(status));
  }
  std::vector<std::string> outcomes;
  for (int i = 0; i < 2; ++i) {
    std::ifstream in(dir / ("outcome" + std::to_string(i)));
    outcomes.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Either child may win, so the texts are sorted: "action ..." comes before "ok".
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes[0], "action #" + std::to_string(id) + " was already claimed or changed");
  EXPECT_EQ(outcomes[1], "ok");
  std::ifstream in(calls);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "call\n") << "exactly one executor call";
  kavio::store::Db con = kavio::store::Db::open(path);
  // Read through a fresh connection, so it is the state the children left in the database.
  EXPECT_EQ((*ledger::get_action(con, id))["status"], "executed");
}

}  // namespace
