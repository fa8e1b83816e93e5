// First-run acquisition against the fake engine (its own resumable pull from
// a fixture registry), and the rules it stands on: the choice, the space
// needed, the part records and the verification.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "llm/local_model_setup.hpp"
#include "testing/peers/fake_engine.hpp"
#include "testing/peers/peer_process.hpp"
#include "util/testing.hpp"

namespace kavio::llm::local_model_setup {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using kavio::testing::peers::add_registry_model;
using kavio::testing::peers::FakeEngine;
using kavio::testing::peers::RegistryModel;

// These texts are compared word for word, so a new wording in the setup code has to be repeated
// here.
const char* const DAMAGED = "A downloaded file was damaged. Press Retry to download it again.";
const char* const CHANGED = "The model catalogue has changed. A Kavio update is needed before using it.";

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened reads
// as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds the catalogue entry that pins a registry model. entries[0] is the config and the rest are
// the layers, each with digest and size; manifest_sha256 pins the manifest's own bytes.
ordered_json choice_of(const RegistryModel& m, const std::string& alias) {
  ordered_json layers = ordered_json::array();
  for (std::size_t i = 1; i < m.entries.size(); ++i)
    layers.push_back({{"digest", m.entries[i].digest}, {"size", m.entries[i].size}});
  return {{"model", m.name},
          {"alias", alias},
          {"download_bytes", m.total_bytes},
          {"manifest", {{"config", {{"digest", m.entries[0].digest}, {"size", m.entries[0].size}}}, {"layers", layers}}},
          {"manifest_sha256", m.manifest_sha256}};
}

// Every status acquire() writes, in order.
class Recorder {
 public:
  Recorder() {
    // The observer captures `this`, so the destructor must unregister it before the members go
    // away.
    set_status_observer_for_testing([this](const ordered_json& s) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(s);
      // Runs with mu_ held. A callback that calls seen() or states() would lock the same mutex
      // again and hang.
      if (on_status) on_status(s);
    });
  }
  ~Recorder() { set_status_observer_for_testing(nullptr); }
  std::vector<ordered_json> seen() {
    // Hands out a copy made under the lock, so a test can look at it while acquire() keeps adding
    // from another thread.
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  // The states with repeats folded.
  std::vector<std::string> states() {
    // Folds neighbours only: checking, downloading, downloading, checking becomes checking,
    // downloading, checking, so a return to an earlier state stays visible.
    std::vector<std::string> out;
    for (const auto& s : seen())
      if (out.empty() || out.back() != s["state"]) out.push_back(s["state"]);
    return out;
  }
  // Set it before acquire() starts, since the assignment itself takes no lock.
  std::function<void(const ordered_json&)> on_status;

 private:
  std::mutex mu_;
  std::vector<ordered_json> seen_;
};

// Each test gets a temporary home with a fixture registry holding "tiny:1b" and an empty private
// model store under profile/private-ai. `choice_` pins exactly what the registry serves, so a test
// causes a failure by changing one side only.
class Acquire : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = add_registry_model(home_ / "registry", "tiny:1b",
                                {std::string(300000, 'w'), std::string(70000, 'x')});
    choice_ = choice_of(model_, "kavio-private:tiny");
    root_ = home_ / "profile" / "private-ai";
    models_ = root_ / "models";
    fs::create_directories(models_);
  }
  // Describes the fake engine's behaviour. `pull` carries what a test wants to vary, such as chunk
  // size or a corrupted digest; the chat answer is the JSON that acquire()'s test prompt asks for.
  ordered_json script(ordered_json pull = ordered_json::object()) {
    return {{"registry", (home_ / "registry").string()}, {"registry_folder", REGISTRY_FOLDER},
            {"pull", std::move(pull)}, {"chat", {{"content", R"({"ready": true})"}}}};
  }
  std::vector<std::string> paths_requested() {
    std::vector<std::string> out;
    // The log also holds lines that are not requests, and those have no place in the list.
    for (const auto& line : kavio::testing::peers::engine_log(home_ / "engine"))
      if (line.contains("request")) out.push_back(line["path"]);
    return out;
  }
  // 17179869184 is 16 GiB. Both fields are expected again in the final status.
  const ordered_json hw_ = {{"architecture", "arm64"}, {"memory_bytes", 17179869184ULL}};
  kavio::util::testing::TempHome home_;
  RegistryModel model_;
  ordered_json choice_;
  fs::path root_, models_;
};

TEST_F(Acquire, DownloadsVerifiesTestsAndOnlyThenNamesTheAlias) {
  // 65536 is smaller than either layer (300000 and 70000 bytes), so neither arrives in a single
  // chunk.
  FakeEngine engine(home_ / "engine", models_, script({{"chunk_bytes", 65536}}));
  Recorder rec;
  const fs::path alias = manifest_path(models_, "kavio-private:tiny");
  std::vector<bool> alias_at;
  // Samples the alias once per status. Entry i therefore belongs to seen[i], which the loop
  // further down relies on.
  rec.on_status = [&](const ordered_json&) { alias_at.push_back(fs::exists(alias)); };
  std::atomic<bool> stop{false};
  acquire(root_, choice_, hw_, engine.base_url(), stop);

  EXPECT_EQ(rec.states(), (std::vector<std::string>{"checking", "downloading", "checking", "testing", "ready"}));
  const auto seen = rec.seen();
  // Fatal, because fixed positions are read next.
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen.front()["detail"], "Checking your private AI files…");
  EXPECT_EQ(seen[1]["detail"], "Downloading private AI. You can carry on with setup.");
  // The wording changes after the first downloading status: from then on it speaks of pausing and
  // resuming.
  EXPECT_EQ(seen[2]["detail"], "Downloading private AI. Closing Kavio pauses it; reopening resumes it.");
  std::uint64_t last = 0;
  for (const auto& s : seen) {
    EXPECT_LE(s["completed_bytes"].get<std::uint64_t>(), model_.total_bytes);
    // Progress may not go backwards while downloading. Other states are held only to the upper
    // bound.
    if (s["state"] == "downloading") {
      EXPECT_GE(s["completed_bytes"].get<std::uint64_t>(), last);
      last = s["completed_bytes"];
    }
  }
  EXPECT_EQ(seen.back(), ordered_json({{"managed", true}, {"state", "ready"},
                                       {"detail", "The local caretaker is ready. Routine local checks run on this Mac."},
                                       {"model", "tiny:1b"}, {"download_bytes", model_.total_bytes},
                                       {"completed_bytes", model_.total_bytes}, {"architecture", "arm64"},
                                       {"memory_bytes", 17179869184ULL}}));
  // The file on disk must match the last status the observer saw, field for field.
  EXPECT_EQ(read_json(root_ / "status.json"), seen.back());
  // The alias is there for the test call and after it, never before the files were proven.
  ASSERT_EQ(alias_at.size(), seen.size());
  for (std::size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(alias_at[i], seen[i]["state"] == "testing" || seen[i]["state"] == "ready") << i;
  // The alias is the pinned manifest under another name, byte for byte and not written out anew.
  EXPECT_EQ(slurp(alias), model_.manifest);
  const auto paths = paths_requested();
  ASSERT_FALSE(paths.empty());
  // The test call is the last thing asked of the engine, which is why log.back() below is the chat
  // request.
  EXPECT_EQ(paths.back(), "/api/chat");
  const auto log = kavio::testing::peers::engine_log(home_ / "engine");
  const ordered_json chat = ordered_json::parse(log.back()["body"].get<std::string>());
  EXPECT_EQ(chat["model"], "kavio-private:tiny");
  // A keep_alive of 0 makes the engine unload the model right after the answer, so the test does
  // not leave it in memory.
  EXPECT_EQ(chat["keep_alive"], 0);
  EXPECT_EQ(chat["messages"][0]["content"], "Return JSON with ready set to true.");

  // A second start finds every file proven and goes straight to the test.
  Recorder again;
  // Runs on the store the first call filled. With no "downloading" among the states, nothing was
  // fetched again.
  acquire(root_, choice_, hw_, engine.base_url(), stop);
  EXPECT_EQ(again.states(), (std::vector<std::string>{"checking", "testing", "ready"}));
}

TEST_F(Acquire, ACorruptBlobIsDeletedAndRetryStartsOver) {
  // entries[1] is the first layer, as entries[0] is the config.
  const std::string bad = model_.entries[1].digest;
  FakeEngine engine(home_ / "engine", models_, script({{"corrupt_digest", bad}}));
  Recorder rec;
  std::atomic<bool> stop{false};
  // After an error acquire() does not return but waits for a retry, so it needs its own thread
  // while the test polls.
  std::thread worker([&] { acquire(root_, choice_, hw_, engine.base_url(), stop); });
  ASSERT_TRUE(kavio::testing::peers::wait_until([&] {
    const auto seen = rec.seen();
    return !seen.empty() && seen.back()["state"] == "error";
  }, std::chrono::seconds(60)));
  EXPECT_EQ(read_json(root_ / "status.json")["detail"], DAMAGED);
  // The damaged blob has to go, or the next attempt would find it in place. The alias must not
  // exist either, as nothing was proven.
  EXPECT_FALSE(fs::exists(blob_path(models_, bad)));
  EXPECT_FALSE(fs::exists(manifest_path(models_, "kavio-private:tiny")));
  // Also the index of the first status written after the retry, which is read below.
  const std::size_t before = rec.seen().size();

  // The marker leads back to checking (and the engine pulls again).
  std::ofstream(root_ / "retry").close();
  ASSERT_TRUE(kavio::testing::peers::wait_until([&] { return rec.seen().size() > before; }, std::chrono::seconds(60)));
  EXPECT_EQ(rec.seen()[before]["state"], "checking");
  // acquire() removes the marker itself. Waiting for that shows the retry was taken up before the
  // test stops it.
  ASSERT_TRUE(kavio::testing::peers::wait_until([&] { return !fs::exists(root_ / "retry"); }, std::chrono::seconds(60)));
  // Setting the flag is what lets the waiting acquire() return; without it join() would block
  // forever.
  stop = true;
  worker.join();
  // Once stopping, nothing more is written.
  const auto final_status = read_json(root_ / "status.json");
  // Compared after the join, when no thread can write a status any more.
  EXPECT_EQ(rec.seen().back(), final_status);
}

TEST_F(Acquire, APinnedModelInTheOwnersStoreIsCopiedNotPulled) {
  // The owner's own engine store holds the model exactly as pinned.
  const fs::path owner = owner_store();
  // Fatal on purpose of order: the lines below write into this folder, so the test must end here
  // if it is not inside the temporary home.
  ASSERT_EQ(owner, home_ / ".ollama" / "models");
  fs::create_directories(owner / "blobs");
  for (const auto& e : model_.entries) {
    std::string name = e.digest;
    // Position 6 is the colon after "sha256". Blob files use a dash there: digest sha256:ab is
    // stored as sha256-ab.
    name[6] = '-';
    fs::copy_file(home_ / "registry" / "blobs" / name, blob_path(owner, e.digest));
  }
  fs::create_directories(manifest_path(owner, "tiny:1b").parent_path());
  std::ofstream(manifest_path(owner, "tiny:1b"), std::ios::binary) << model_.manifest;
  // A snapshot of every file's path and content. It is sorted because directory iteration has no
  // fixed order. Equal snapshots before and after show that nothing in the owner's store was
  // added, removed or altered.
  auto listing = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : fs::recursive_directory_iterator(owner))
      if (f.is_regular_file()) out.emplace_back(f.path().string(), slurp(f.path()));
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto owner_before = listing();

  FakeEngine engine(home_ / "engine", models_, script());
  Recorder rec;
  std::atomic<bool> stop{false};
  acquire(root_, choice_, hw_, engine.base_url(), stop);
  EXPECT_EQ(rec.states().back(), "ready");
  const auto paths = paths_requested();
  // The files come from the owner's store, so the engine must not get a single pull request.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/api/pull"), 0);
  EXPECT_EQ(slurp(manifest_path(models_, "tiny:1b")), model_.manifest);
  for (const auto& e : model_.entries) EXPECT_TRUE(fs::exists(blob_path(models_, e.digest)));
  EXPECT_EQ(listing(), owner_before);
}

TEST_F(Acquire, VerifyRefusesAChangedManifestAndReportsMissingFiles) {
  std::atomic<bool> stop{false};
  // With an empty store the manifest itself is missing. The next check has the manifest but no
  // blobs; both count as missing files, not as a refusal.
  EXPECT_THROW(verify(choice_, models_, stop), MissingFile);
  fs::create_directories(manifest_path(models_, "tiny:1b").parent_path());
  std::ofstream(manifest_path(models_, "tiny:1b"), std::ios::binary) << model_.manifest;
  EXPECT_THROW(verify(choice_, models_, stop), MissingFile);   // no blobs yet
  // One added space leaves the JSON's meaning alone but changes its bytes. It must be refused, so
  // the check has to work on the raw bytes and not on the parsed content.
  std::ofstream(manifest_path(models_, "tiny:1b"), std::ios::binary) << model_.manifest << " ";
  try {
    verify(choice_, models_, stop);
    ADD_FAILURE() << "a changed manifest passed";
  } catch (const Refusal& r) {
    EXPECT_STREQ(r.what(), CHANGED);
  }
  // A stop between chunks interrupts.
  std::ofstream(manifest_path(models_, "tiny:1b"), std::ios::binary) << model_.manifest;
  fs::create_directories(models_ / "blobs");
  // The content is wrong too, but with the stop flag set the interruption has to win over any
  // complaint about the file.
  std::ofstream(blob_path(models_, model_.entries[0].digest), std::ios::binary) << "x";
  stop = true;
  EXPECT_THROW(verify(choice_, models_, stop), Interrupted);
}

TEST(AcquireRules, ChoiceByMachineMemoryAndSpace) {
  kavio::util::testing::TempDir dir;
  auto choice = [](const char* model, std::uint64_t bytes) {
    return ordered_json{{"model", model}, {"alias", std::string("a-") + model}, {"download_bytes", bytes},
                        {"manifest", {{"config", {{"digest", "sha256:" + std::string(64, 'a')}, {"size", 10}}},
                                      {"layers", {{{"digest", "sha256:" + std::string(64, 'b')}, {"size", bytes}}}}}},
                        {"manifest_sha256", std::string(64, 'c')}};
  };
  const ordered_json two = {{"model", "light:1"}, {"choices", {choice("light:1", 1000), choice("standard:1", 5 * GIB)}}};
  // A null `want` means that choose() must refuse; `memory` and `free` are in bytes.
  struct Case { const char* arch; std::uint64_t memory; std::uint64_t free; const char* want; };
  // The limits are inclusive and tried one byte below as well: 8 GiB is the floor, and 16 GiB on
  // arm64 or aarch64 earns the standard model. The x86_64 machine gets the light one even with 32
  // GiB. The standard model downloads 5 GiB and needs 1 GiB on top, so 5 GiB free falls back to
  // light.
  const Case cases[] = {
      {"arm64", 8 * GIB - 1, 100 * GIB, nullptr},
      {"ppc64le", 64 * GIB, 100 * GIB, nullptr},
      {"x86_64", 32 * GIB, 100 * GIB, "light:1"},
      {"arm64", 16 * GIB, 100 * GIB, "standard:1"},
      {"aarch64", 16 * GIB, 100 * GIB, "standard:1"},
      {"arm64", 16 * GIB, 5 * GIB, "light:1"},   // less than the standard model needs (+1 GiB)
      {"arm64", 16 * GIB - 1, 100 * GIB, "light:1"},
      {"arm64", 8 * GIB, 100 * GIB, "light:1"},
  };
  for (const auto& c : cases) {
    const ordered_json hw = {{"architecture", c.arch}, {"memory_bytes", c.memory}};
    if (!c.want) {
      try {
        choose(two, hw, c.free, dir.path());
        ADD_FAILURE() << c.arch << " " << c.memory;
      } catch (const Refusal& r) {
        EXPECT_STREQ(r.what(), "This preview needs a computer with at least 8 GB of memory.");
      }
      continue;
    }
    EXPECT_EQ(choose(two, hw, c.free, dir.path())["model"], c.want) << c.arch << " " << c.memory << " " << c.free;
  }
  // With a recommended model the selected one wins, else the recommended one.
  ordered_json rec = two;
  rec["recommended"] = "standard:1";
  const ordered_json hw = {{"architecture", "x86_64"}, {"memory_bytes", 8 * GIB}};
  // By the rules above this machine, with 8 GiB and no free space, would not get the standard
  // model; the recommendation overrides them.
  EXPECT_EQ(choose(rec, hw, 0, dir.path())["model"], "standard:1");
  EXPECT_EQ(choose(rec, hw, 0, dir.path(), std::string("light:1"))["model"], "light:1");
  // A selection that is not among the choices is ignored and the recommended model is used.
  EXPECT_EQ(choose(rec, hw, 0, dir.path(), std::string("other:1"))["model"], "standard:1");
  rec["recommended"] = "gone:1";
  // A recommendation missing from the choices is refused, with no fallback to the machine rules.
  EXPECT_THROW(choose(rec, hw, 0, dir.path()), Refusal);
}

TEST(AcquireRules, RequiredSpaceCountsAllocatedBytes) {
  kavio::util::testing::TempDir dir;
  const std::string a = "sha256:" + std::string(64, 'a'), b = "sha256:" + std::string(64, 'b');
  const ordered_json choice = {{"manifest", {{"config", {{"digest", a}, {"size", 100000}}},
                                             {"layers", {{{"digest", b}, {"size", 4000000}}}}}}};
  // Nothing is on disk yet, not even the blobs folder: 100000 + 4000000 bytes to fetch plus a 1
  // GiB reserve.
  EXPECT_EQ(required_space(choice, dir.path()), 4100000 + GIB);
  fs::create_directories(dir / "blobs");
  { std::ofstream(blob_path(dir.path(), a), std::ios::binary) << std::string(100000, 'x'); }
  // A finished blob is credited with exactly its 100000 bytes, although the file system may
  // allocate whole blocks beyond that.
  EXPECT_EQ(required_space(choice, dir.path()), 4000000 + GIB);
  // A sparse partial file counts only the blocks it holds.
  const fs::path partial = blob_path(dir.path(), b).string() + "-partial";
  { std::ofstream(partial).close(); }
  // Sets the length without writing data. Counting by length would call the file complete and ask
  // for the reserve only. The 100000 bytes of slack allow for the few blocks a file system may
  // still allocate.
  fs::resize_file(partial, 4000000);
  EXPECT_GT(required_space(choice, dir.path()), 3900000 + GIB);
}

TEST(AcquireRules, PartRecordsAreRepaired) {
  kavio::util::testing::TempDir dir;
  struct Size { std::uint64_t size, part; };
  // The part size is a sixteenth of the file, held between 100000000 and 1000000000. 3000000000 /
  // 16 gives 187500000 as it is; 800000000 / 16 is 50000000 and is raised to the minimum;
  // 20000000000 / 16 is 1250000000 and is cut to the maximum.
  for (const Size& s : {Size{3000000000ULL, 187500000}, Size{800000000, 100000000}, Size{20000000000ULL, 1000000000}}) {
    // 63 letters and one digit make the 64 hex digits of a SHA-256 digest.
    const std::string d = "sha256:" + std::string(63, 'a') + std::to_string(s.size % 10);
    const ordered_json choice = {{"manifest", {{"config", {{"digest", d}, {"size", s.size}}}, {"layers", ordered_json::array()}}}};
    fs::create_directories(dir / "blobs");
    const fs::path partial = blob_path(dir.path(), d).string() + "-partial";
    { std::ofstream(partial).close(); }
    fs::resize_file(partial, s.part + 10);   // sparse: holds the first part and a little
    const std::string rec0 = partial.string() + "-0", rec1 = partial.string() + "-1";
    std::ofstream(rec0) << ordered_json{{"N", 0}, {"Offset", 0}, {"Size", s.part}, {"Completed", s.part}}.dump();
    // `true` stands where a byte count belongs. The repair sets it to 0 and keeps the other
    // fields, so only this part starts over.
    std::ofstream(rec1) << ordered_json{{"N", 1}, {"Offset", s.part}, {"Size", s.part}, {"Completed", true}}.dump();
    // 999 lies beyond the last part of every size here, so that record must go. "-x" carries no
    // part number and is left alone.
    std::ofstream(partial.string() + "-999") << "{}";
    std::ofstream(partial.string() + "-x") << "{}";
    repair_partial_records(choice, dir.path());
    EXPECT_EQ(read_json(rec0)["Completed"], s.part) << s.size;   // a sound record stays
    EXPECT_EQ(read_json(rec1), ordered_json({{"N", 1}, {"Offset", s.part}, {"Size", s.part}, {"Completed", 0}})) << s.size;
    EXPECT_FALSE(fs::exists(partial.string() + "-999"));
    EXPECT_TRUE(fs::exists(partial.string() + "-x"));   // not a part record
    // Rounds up, giving 16, 8 and 20 parts for the three sizes. The test wrote records 0 and 1
    // only, so the last one, such as "-15", exists because the repair created it, and none may
    // follow it.
    const std::uint64_t parts = (s.size + s.part - 1) / s.part;
    EXPECT_TRUE(fs::exists(partial.string() + "-" + std::to_string(parts - 1))) << s.size;
    EXPECT_FALSE(fs::exists(partial.string() + "-" + std::to_string(parts))) << s.size;
    // All three sizes end in 0, so the rounds share one digest and file name; leftovers would
    // spoil the next round.
    fs::remove_all(dir / "blobs");
  }
}

}  // namespace
}  // namespace kavio::llm::local_model_setup
