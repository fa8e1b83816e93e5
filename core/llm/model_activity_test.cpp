/*
 * Exercises the marker files that make a running model request visible to other connections and
 * processes of the same database. A Running object creates its marker, snapshot merges the markers
 * it finds with the models named in the configuration, and the marker goes when the object does. A
 * marker whose process was killed stays on disk until a later snapshot removes it. A database in
 * memory has no marker directory, so its models read as unknown rather than idle.
 */
#include "llm/model_activity.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "llm/testing/llm_test_db.hpp"

namespace kavio::llm::model_activity {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

class ActivityTest : public LlmDbTest {
 protected:
  json cfg() { return json{{"model", {{"provider", "anthropic"}, {"name", "claude-x"}}}, {"local_model", {{"name", "qwen"}}}}; }
  // Counts the marker directory's entries; a directory that does not exist counts as zero. The
  // connection must belong to a database file, since directory's result is dereferenced unchecked.
  std::size_t files() {
    auto dir = directory(&con);
    std::size_t n = 0;
    std::error_code ec;
    if (fs::exists(*dir, ec))
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(*dir)) ++n;
    return n;
  }
};

TEST_F(ActivityTest, MarkerLivesForTheRequestAndShowsInTheSnapshot) {
  EXPECT_EQ(*directory(&con), path_ + ".model-activity");
  {
    Running marker(con, "claude-x", "anthropic", "day-planning");
    ASSERT_FALSE(marker.path().empty());
    struct stat st{};
    ASSERT_EQ(::stat(marker.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(directory(&con)->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const json snap = snapshot(con, cfg());
    EXPECT_EQ(snap["available"], true);
    ASSERT_EQ(snap["models"].size(), 2u);
    const json& row = snap["models"][0];
    EXPECT_EQ(row["model"], "claude-x");
    EXPECT_EQ(row["roles"], (json{"Conversation", "Current request"}));
    EXPECT_EQ(row["state"], "running");
    ASSERT_EQ(row["requests"].size(), 1u);
    EXPECT_EQ(row["requests"][0]["activity"], "Building a plan");
    EXPECT_GE(row["requests"][0]["elapsed_seconds"].get<int>(), 0);
    EXPECT_FALSE(row["requests"][0].contains("started"));
    EXPECT_EQ(snap["models"][1]["provider"], "ollama");
    EXPECT_EQ(snap["models"][1]["state"], "idle");
  }
  EXPECT_EQ(files(), 0u);
  EXPECT_EQ(snapshot(con, cfg())["models"][0]["state"], "idle");
}

TEST_F(ActivityTest, AMarkerOfAKilledProcessIsRemovedByTheNextSnapshot) {
  // The child writes one byte after its marker exists, and the parent's read blocks until then.
  // Without the pipe the first snapshot could run before there is anything to see.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    // The child opens its own connection, because a SQLite connection must not be used across a
    // fork.
    store::Db own = store::Db::open(path_);
    Running marker(own, "m", "ollama", "x_y-z");
    ::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  json snap = snapshot(con, cfg());
  bool seen = false;
  for (const auto& row : snap["models"])
    if (row["model"] == "m") {
      seen = row["state"] == "running" && row["requests"][0]["activity"] == "x y z";
    }
  EXPECT_TRUE(seen);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // SIGKILL runs no destructors, so the marker is still there, and waitpid has returned, so the
  // process is surely gone before the next snapshot looks.
  EXPECT_EQ(files(), 1u);   // left behind by the dead process
  snap = snapshot(con, cfg());
  for (const auto& row : snap["models"]) EXPECT_NE(row["state"], "running");
  EXPECT_EQ(files(), 0u);
}

TEST(ActivityMemory, NoFileNoMarkersAndUnknownStates) {
  store::Db mem = store::Db::open(":memory:");
  EXPECT_FALSE(directory(&mem));
  Running marker(mem, "m", "p", "chat");
  EXPECT_TRUE(marker.path().empty());
  const json snap = snapshot(mem, json{{"model", {{"name", "a"}}}});
  EXPECT_EQ(snap["available"], false);
  EXPECT_EQ(snap["models"][0]["state"], "unknown");
}

TEST(ActivityLabels, KnownAndUnknownPurposes) {
  EXPECT_EQ(label("chat"), "Answering you");
  EXPECT_EQ(label("morning_brief"), "Preparing your briefing");
  EXPECT_EQ(label("some_new-lane"), "some new lane");
}

}  // namespace
}  // namespace kavio::llm::model_activity
