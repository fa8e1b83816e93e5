/*
 * Tests the settings writers through a real window server and a YAML file in a temporary home.
 * Each test seeds the file and the live copy separately, makes a write, then checks both sides,
 * since a write has to reach the file and the server's snapshot alike.
 */
#include "http/settings_writer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "util/files.hpp"
#include "util/testing.hpp"
#include "util/yaml.hpp"
#include "webserver/window_server.hpp"

namespace ws = kavio::webserver;
namespace http = kavio::http;
using nlohmann::ordered_json;

namespace {

// Members are destroyed in reverse order, so the server goes before the environment is restored
// and the temporary home is removed. An empty file_text leaves the settings file absent, which is
// how a test starts from nothing.
struct Fixture {
  kavio::util::testing::TempDir home;
  kavio::util::testing::ScopedEnv env{{"HOME", std::nullopt}, {"QUENDO_CONFIG", std::nullopt}};
  std::string cfg_path;
  std::unique_ptr<ws::WindowServer> server;
  explicit Fixture(const std::string& file_text, const ordered_json& live) {
    env.set("HOME", home.str());
    cfg_path = (home / "profile" / "config.yaml").string();
    if (!file_text.empty()) {
      std::filesystem::create_directories(home / "profile");
      kavio::util::write_file_atomic(cfg_path, file_text, 0600);
    }
    ws::ServerParams p;
    p.port = 0;
    p.db_path = (home / "q.db").string();
    p.cfg_path = cfg_path;
    server = ws::make_server(live, std::move(p));
  }
  // Reads the file anew at each call, so it shows what is on disk and not the live copy; it needs
  // the file to exist.
  ordered_json file() const { return kavio::util::yaml_load(*kavio::util::read_file(cfg_path)); }
};

// Writes from two request threads at once: every change is in the file and
// in the live copy.
TEST(SettingsWriter, ConcurrentWritesLoseNothingFromTheLiveCopy) {
  Fixture f("", ordered_json::object());
  auto writer = [&](const char* section, bool leaf) {
    for (int i = 0; i < 40; ++i) {
      const std::string key = "k" + std::to_string(i);
      if (leaf)
        http::persist_cfg_path(*f.server, {section, key}, i);
      else
        http::persist_cfg_override(*f.server, ordered_json{{section, {{key, i}}}});
    }
  };
  // The two threads use different writer functions on different sections, so the test also covers
  // the lock shared between them. A live copy built from a stale snapshot would leave a section
  // with fewer than 40 keys.
  std::thread a(writer, "a", true), b(writer, "b", false);
  a.join();
  b.join();
  const auto live = f.server->cfg();
  for (const char* section : {"a", "b"}) {
    EXPECT_EQ(live->at(section).size(), 40u) << section;
    EXPECT_EQ(f.file()[section].size(), 40u) << section;
  }
}

TEST(SettingsWriter, OverrideKeepsSiblingsAndUnknownKeys) {
  // custom_section is in the file but not in the live copy: it survives only because the write
  // starts from the file's own content.
  Fixture f("ntfy:\n  server: https://n\n  topic: old\ncustom_section:\n  x: 1\n",
            ordered_json{{"ntfy", {{"server", "https://n"}, {"topic", "old"}}}});
  auto before = f.server->cfg();
  http::persist_cfg_override(*f.server, ordered_json{{"ntfy", {{"topic", "new"}}}});
  EXPECT_EQ(f.file(), (ordered_json{{"ntfy", {{"server", "https://n"}, {"topic", "new"}}}, {"custom_section", {{"x", 1}}}}));
  EXPECT_EQ(f.server->cfg()->at("ntfy").at("topic"), "new");
  EXPECT_EQ(before->at("ntfy").at("topic"), "old");   // the old snapshot is never changed in place
}

TEST(SettingsWriter, PathReplacesAMappingWholeWhereOverrideWouldKeep) {
  const std::string text = "calendars:\n  google:\n    names:\n      a: A\n      b: B\n  other: 1\n";
  const ordered_json live = ordered_json{{"calendars", {{"google", {{"names", {{"a", "A"}, {"b", "B"}}}}}, {"other", 1}}}};
  Fixture f(text, live);
  http::persist_cfg_path(*f.server, {"calendars", "google", "names"}, ordered_json{{"a", "A"}});
  EXPECT_EQ(f.file(), (ordered_json{{"calendars", {{"google", {{"names", {{"a", "A"}}}}}, {"other", 1}}}}));
  EXPECT_EQ(f.server->cfg()->at("calendars").at("google").at("names"), (ordered_json{{"a", "A"}}));

  // The same input through the merging writer keeps "b", which shows that removing a key takes the
  // path writer.
  Fixture g(text, live);
  http::persist_cfg_override(*g.server, ordered_json{{"calendars", {{"google", {{"names", {{"a", "A"}}}}}}}});
  EXPECT_TRUE(g.file()["calendars"]["google"]["names"].contains("b"));
}

TEST(SettingsWriter, ListFileBecomesAMappingAndMissingStepsAreMade) {
  // The root is a list, which cannot hold the key "a", so it gives way to an empty mapping.
  Fixture f("- 1\n- 2\n", ordered_json::object());
  http::persist_cfg_path(*f.server, {"a", "b", "c"}, 5);
  EXPECT_EQ(f.file(), (ordered_json{{"a", {{"b", {{"c", 5}}}}}}));
  Fixture g("", ordered_json::object());   // no file yet: folder and file made
  http::persist_cfg_override(*g.server, ordered_json{{"voice", {{"enabled", true}}}});
  EXPECT_EQ(g.file(), (ordered_json{{"voice", {{"enabled", true}}}}));
}

TEST(SettingsWriter, UnparsableFileRaisesAndLeavesTheLiveCopy) {
  Fixture f("a: [unclosed\n", ordered_json{{"a", 1}});
  EXPECT_ANY_THROW(http::persist_cfg_path(*f.server, {"a"}, 2));
  EXPECT_ANY_THROW(http::persist_cfg_override(*f.server, ordered_json{{"a", 2}}));
  // Both calls tried to set 2; the 1 shows that each raised before the live copy was replaced.
  EXPECT_EQ(f.server->cfg()->at("a"), 1);
}

}  // namespace
