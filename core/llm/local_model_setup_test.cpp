// The setup state as the window reads it, the retry marker, and the status
// file's atomic writes.
#include "llm/local_model_setup.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "config/bundled_local.hpp"
#include "llm/caretaker.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "util/testing.hpp"

namespace kavio::llm::local_model_setup {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using kavio::testing::peers::FakeModelServer;

// A profile folder (through QUENDO_DB) and, when asked, a packaged engine
// folder with a bundle.json.
class SetupFixture : public ::testing::Test {
 protected:
  // The temporary home comes first because the profile path and the environment change both hang
  // on it. Setting QUENDO_DB is what gives these tests a profile root; SetupNoProfile leaves it
  // out and gets none.
  void SetUp() override {
    home_ = std::make_unique<kavio::util::testing::TempHome>();
    profile_ = *home_ / "profile";
    fs::create_directories(profile_);
    home_->env().set("QUENDO_DB", (profile_ / "quendo.db").string());
  }
  // Drops the override that package() sets, which is not tied to the fixture object and would
  // otherwise still be in force when the next test starts.
  void TearDown() override { config::bundled_local::set_resources_for_testing(std::nullopt); }
  // Called only by tests that need a packaged engine; the others run with the unpackaged branch.
  // The bundle is written by a temporary stream, which is closed at the end of its statement, so
  // the file is complete before the folder is announced.
  void package() {
    const fs::path folder = *home_ / "offline-ai";
    fs::create_directories(folder);
    std::ofstream(folder / "bundle.json") << R"({"model": "m:1", "mode": "download", "choices": []})";
    config::bundled_local::set_resources_for_testing(folder.string());
  }
  fs::path status_file() const { return profile_ / "private-ai" / "status.json"; }
  std::unique_ptr<kavio::util::testing::TempHome> home_;
  fs::path profile_;
};

// Built from the catalogue rather than spelled out, so a changed catalogue does not break the
// tests. It pins the renaming instead: the catalogue's `model` is shown to the window as `name`.
ordered_json expected_choices() {
  ordered_json out = ordered_json::array();
  for (const auto& c : caretaker::catalogue()["choices"])
    out.push_back({{"name", c["model"]}, {"download_bytes", c["download_bytes"]}});
  return out;
}

TEST_F(SetupFixture, WriteAndReadJson) {
  // Neither `deep` nor `folder` exists yet, so write_json has to create more than one level.
  const fs::path target = profile_ / "deep" / "folder" / "s.json";
  write_json(target, {{"managed", true}, {"state", "checking"}});
  EXPECT_EQ(read_json(target), ordered_json({{"managed", true}, {"state", "checking"}}));
  // ordered_json keeps insertion order, so the first key read back must be the first one written.
  EXPECT_EQ(read_json(target).begin().key(), "managed");   // order kept
  EXPECT_FALSE(fs::exists(target.parent_path() / ".s.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask removes the file type bits from st_mode and leaves the permission bits alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(target.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  struct Bad { const char* name; const char* bytes; };
  // Two kinds of bad content: text that does not parse (`{nope` and the empty file), and valid
  // JSON that is not an object (a list and a string). Both must read as an empty object, so
  // callers can look up keys without checking first.
  for (const Bad& b : {Bad{"not-json", "{nope"}, Bad{"list", "[1, 2]"}, Bad{"text", "\"x\""}, Bad{"empty", ""}}) {
    std::ofstream(profile_ / b.name) << b.bytes;
    EXPECT_EQ(read_json(profile_ / b.name), ordered_json::object()) << b.name;
  }
  EXPECT_EQ(read_json(profile_ / "missing.json"), ordered_json::object());
  // A path that exists but is a folder must behave like a missing file, not throw.
  fs::create_directories(profile_ / "a-folder.json");
  EXPECT_EQ(read_json(profile_ / "a-folder.json"), ordered_json::object());
}

TEST_F(SetupFixture, WithoutPackagedEngineOnlyTheCaretakerFields) {
  // A stale status file of an earlier packaged run is not read.
  write_json(status_file(), {{"managed", true}, {"state", "ready"}});
  EXPECT_EQ(public_status(), ordered_json({{"managed", false}}));

  // `enabled` is the text "true" here, not a boolean, and the expected `caretaker` is false: only
  // a real boolean switches it on. With the caretaker off there is no inspection either, so the
  // result has no `state`.
  const ordered_json got = public_status(ordered_json{{"caretaker", {{"enabled", "true"}}}});
  EXPECT_EQ(got, ordered_json({{"managed", false},
                               {"caretaker", false},
                               {"selected", caretaker::RECOMMENDED},
                               {"choices", expected_choices()},
                               {"detail", "The local caretaker uses your local model runtime."}}));
}

TEST_F(SetupFixture, PackagedStatusIsPassedThroughWithItsOwnDetail) {
  package();
  // A packaged engine alone is not enough; until the status file has been written, the answer is
  // the same as without one.
  EXPECT_EQ(public_status(), ordered_json({{"managed", false}}));   // no file yet
  const ordered_json stored = {{"managed", true}, {"state", "downloading"},
                               {"detail", "Downloading private AI. You can carry on with setup."},
                               {"model", "qwen3.5:2b-q4_K_M"}, {"download_bytes", 1900000000},
                               {"completed_bytes", 0}, {"architecture", "x86_64"}, {"memory_bytes", 17179869184}};
  write_json(status_file(), stored);
  EXPECT_EQ(public_status(), stored);

  // A managed model is not inspected: the stored state stands.
  const ordered_json got = public_status(ordered_json{{"caretaker", {{"enabled", true}, {"base_url", "http://127.0.0.1:9"}}}});
  // Nothing is expected to answer at port 9, and an inspection there would give `unavailable`, as
  // the last case of AnUnmanagedCaretakerModelIsInspected shows. Reading `downloading` therefore
  // proves that the engine was not asked.
  EXPECT_EQ(got["state"], "downloading");
  // The default `detail` only fills a gap; the sentence stored by setup wins.
  EXPECT_EQ(got["detail"], stored["detail"]);
  EXPECT_EQ(got["caretaker"], true);
  EXPECT_EQ(got["completed_bytes"], 0);
}

// The alias is translated back to its source name only when it equals KAVIO_BUNDLED_MODEL_NAME.
// Another name, such as gemma3:1b, is shown as configured even though both variables are set.
TEST_F(SetupFixture, SelectedShowsTheSourceNameOfTheServedAlias) {
  home_->env().set("KAVIO_BUNDLED_MODEL_NAME", "kavio-private:caretaker-qwen35-2b");
  home_->env().set("KAVIO_BUNDLED_MODEL_SOURCE", "qwen3.5:2b-q4_K_M");
  EXPECT_EQ(public_status(ordered_json{{"caretaker", {{"name", "kavio-private:caretaker-qwen35-2b"}}}})["selected"],
            "qwen3.5:2b-q4_K_M");
  EXPECT_EQ(public_status(ordered_json{{"caretaker", {{"name", "gemma3:1b"}}}})["selected"], "gemma3:1b");
}

TEST_F(SetupFixture, AnUnmanagedCaretakerModelIsInspected) {
  FakeModelServer server;
  const ordered_json cfg = {{"caretaker", {{"enabled", true}, {"base_url", server.base_url()}}}};
  struct Case { std::int64_t parameters; const char* state; const char* detail; };
  // The two cases differ only in the parameter count: 2,000,000,000 counts as small and
  // 4,000,000,000 does not, although the engine has the model in both.
  const Case cases[] = {
      {2000000000, "ready", "The local caretaker model is available on this computer."},
      {4000000000, "unavailable",
       "The small local model is unavailable. Select an installed model, or restart Kavio to download it."},
  };
  for (const auto& c : cases) {
    // Each case starts from a clean server, so the reply scripted for the previous one cannot
    // answer this one.
    server.reset();
    server.script("/api/show", ordered_json::array({ordered_json{{"json",
        {{"model_info", {{"general.parameter_count", c.parameters}}}, {"capabilities", {"completion"}}}}}}));
    const ordered_json got = public_status(cfg);
    EXPECT_EQ(got["managed"], false);
    EXPECT_EQ(got["state"], c.state) << c.parameters;
    EXPECT_EQ(got["detail"], c.detail) << c.parameters;
  }
  // An engine that does not answer at all is unavailable too.
  const ordered_json down = public_status(ordered_json{{"caretaker", {{"enabled", true}, {"base_url", "http://127.0.0.1:9"}}}});
  EXPECT_EQ(down["state"], "unavailable");
}

TEST_F(SetupFixture, RetryOnlyFromAnError) {
  const fs::path marker = profile_ / "private-ai" / "retry";
  EXPECT_EQ(retry_download(), ordered_json({{"ok", false}}));   // no status at all
  // The refused states must run before `error`: the marker stays on disk once it is created, and a
  // later check that it is absent would then fail.
  for (const char* state : {"downloading", "checking", "ready", "starting"}) {
    write_json(status_file(), {{"managed", true}, {"state", state}});
    EXPECT_EQ(retry_download(), ordered_json({{"ok", false}})) << state;
    EXPECT_FALSE(fs::exists(marker)) << state;
  }
  write_json(status_file(), {{"managed", true}, {"state", "error"}});
  EXPECT_EQ(retry_download(), ordered_json({{"ok", true}}));
  EXPECT_TRUE(fs::exists(marker));
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  // The marker is readable and writable by its owner alone, like the status file beside it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Uses plain TEST because SetupFixture would set QUENDO_DB and so supply the very root this case
// must lack.
TEST(SetupNoProfile, RetryNeedsAProfileRoot) {
  kavio::util::testing::TempHome home;   // legacy command-line profile: no root
  EXPECT_FALSE(private_ai_dir().has_value());
  EXPECT_EQ(retry_download(), ordered_json({{"ok", false}}));
  EXPECT_EQ(public_status(), ordered_json({{"managed", false}}));
}

}  // namespace
}  // namespace kavio::llm::local_model_setup
