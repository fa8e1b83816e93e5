// The reader's session choice and its supervisor against the stand-in
// bridge: which store, and exactly one child while everything allows it.
#include "connectors/whatsapp/reader.hpp"
#include "connectors/whatsapp/programs.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "config/profile_paths.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/fake_tools.hpp"
#include "testing/peers/peer_process.hpp"
#include "util/errors.hpp"

namespace wa_reader_test {

namespace fs = std::filesystem;
namespace reader = kavio::connectors::whatsapp::reader;
using kavio::testing::peers::FakeTool;
using kavio::testing::peers::PeerDir;
using kavio::testing::peers::wait_until;
using nlohmann::ordered_json;

// Builds a store that counts as paired by giving it one device row. Both statements tolerate
// repetition, so a test can call this again to pair a store whose row it deleted.
void linked_store(const fs::path& file) {
  fs::create_directories(file.parent_path());
  auto db = kavio::store::Db::open(file.string());
  db.exec("CREATE TABLE IF NOT EXISTS tobrin_device (jid TEXT PRIMARY KEY, registration_id BIGINT NOT NULL)");
  db.exec("INSERT OR IGNORE INTO tobrin_device VALUES ('15550001111.0:1@x', 1)");
  db.commit();
}

// Signal 0 delivers nothing and only tests that the process exists. An exited child that nobody
// has waited for still exists, so a false result also shows that it was reaped.
bool alive(int pid) { return ::kill(pid, 0) == 0; }

// Gives each test its own HOME and a separate app folder, both inside one temporary directory. The
// home-folder session therefore resolves inside that directory, and the two candidate stores are
// distinct.
class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    saved_home_ = home ? home : "";
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "app");
    db_ = kavio::store::testing::fresh_db_copy(dir_ / "app");
    cfg_path_ = (dir_ / "app" / "config.yaml").string();
    tool_ = std::make_unique<FakeTool>(kavio::testing::peers::fake_tarvel(dir_ / "bin"));
    tool_->script({{"heartbeat_ms", 100000}});
    // Starts from the defaults with reading switched on, so each test only has to supply the
    // pairing or take one condition away.
    cfg_ = kavio::config::DEFAULTS();
    cfg_["messages"]["whatsapp"]["enabled"] = true;
  }
  void TearDown() override { ::setenv("HOME", saved_home_.c_str(), 1); }

  std::string app_store() const { return (dir_ / "app" / "wa-session" / "session.db").string(); }
  std::unique_ptr<reader::Reader> make(std::optional<std::string> db = std::nullopt) {
    reader::Reader::Params p;
    // The getter copies cfg_ at each call, so a test that edits cfg_ changes what the reader sees
    // at its next tick. The reader must not outlive the fixture that the lambda points to.
    p.cfg = [this] { return std::make_shared<const ordered_json>(cfg_); };
    p.db_path = db ? db : std::optional<std::string>(db_);
    p.cfg_path = cfg_path_;
    p.bridge = tool_->path().string();
    p.err = [this](const std::string& line) { errors_.push_back(line); };
    return std::make_unique<reader::Reader>(std::move(p));
  }

  PeerDir dir_{"kavio-wa-reader-"};
  std::string saved_home_, db_, cfg_path_;
  std::unique_ptr<FakeTool> tool_;
  ordered_json cfg_;
  std::vector<std::string> errors_;
};

TEST_F(ReaderTest, CandidatesCurrentAndChoice) {
  const auto all = reader::candidates(cfg_, db_, cfg_path_);
  // The app root differs from the home folder here, so neither entry is dropped as a duplicate.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["use"], "app");
  EXPECT_EQ(all[0]["label"], "this app's own session");
  EXPECT_EQ(all[1]["use"], "existing");
  EXPECT_EQ(all[1]["label"], "the session already on this Mac");

  const auto state = reader::current(cfg_, db_, cfg_path_);
  EXPECT_EQ(state["use"], "app");
  // No store is named in this configuration; enabled alone makes it count as chosen.
  EXPECT_EQ(state["chosen"], true);
  EXPECT_EQ(state["exists"], false);
  EXPECT_EQ(state.dump().find(dir_.str()), std::string::npos) << "no path is shown";

  ordered_json custom = cfg_;
  custom["messages"]["whatsapp"]["session_db"] = (dir_ / "elsewhere.db").string();
  EXPECT_EQ(reader::current(custom, db_, cfg_path_)["use"], "custom");
  ordered_json relative = cfg_;
  relative["messages"]["whatsapp"]["session_db"] = "relative/session.db";
  // A relative session_db is refused with an exception, not reported as "custom", so callers of
  // current() must be ready for a throw.
  EXPECT_THROW(reader::current(relative, db_, cfg_path_), kavio::util::ValueError);

  EXPECT_EQ(*reader::choose("off", cfg_, db_, cfg_path_), ordered_json::parse(R"({"messages":{"whatsapp":{"enabled":false}}})"));
  EXPECT_EQ((*reader::choose("app", cfg_, db_, cfg_path_))["messages"]["whatsapp"]["session_db"], app_store());
  EXPECT_EQ((*reader::choose("existing", cfg_, db_, cfg_path_))["messages"]["whatsapp"]["session_db"],
            kavio::paths::LEGACY_SESSION());
  // An unknown word yields no override at all, unlike "off", which yields one that disables
  // reading.
  EXPECT_FALSE(reader::choose("bogus", cfg_, db_, cfg_path_));
}

TEST_F(ReaderTest, AdoptionTakesTheHomeSessionOnlyWhenNothingIsDecided) {
  // Each row sets the text of the configuration file and which of the two session stores exist,
  // then says whether adoption is expected.
  struct Case {
    const char* name;
    std::string file;
    bool home, app;
    bool adopted;
  } cases[] = {
      {"home session, nothing decided", "", true, false, true},
      {"said enabled: false", "messages:\n  whatsapp:\n    enabled: false\n", true, false, false},
      {"named a store", "messages:\n  whatsapp:\n    session_db: /x/session.db\n", true, false, false},
      {"both sessions", "", true, true, false},
      {"no session at all", "", false, false, false},
  };
  for (const auto& c : cases) {
    // Stores made by an earlier row would change the answer for a later one, so both places are
    // emptied before each round.
    fs::remove_all(dir_ / "home" / ".quendo");
    fs::remove_all(dir_ / "app" / "wa-session");
    kavio::testing::peers::write_file(cfg_path_, c.file);
    if (c.home) linked_store(kavio::paths::LEGACY_SESSION());
    if (c.app) linked_store(app_store());
    // cfg_ has enabled set to true, yet the first row still expects adoption, because the decision
    // is taken from the file on disk and not from this argument.
    const auto adopted = reader::adopt_existing(cfg_, db_, cfg_path_);
    EXPECT_EQ(adopted.has_value(), c.adopted) << c.name;
    if (adopted) {
      EXPECT_EQ((*adopted)["messages"]["whatsapp"],
                ordered_json({{"enabled", true}, {"session_db", kavio::paths::LEGACY_SESSION()}}))
          << c.name;
    }
  }
}

TEST_F(ReaderTest, OneChildWhileEligibleRestartedWhenItDiesStoppedWhenNot) {
  auto r = make();
  r->tick();
  EXPECT_FALSE(r->child_pid()) << "an unpaired store starts nothing";
  linked_store(app_store());
  r->tick();
  ASSERT_TRUE(r->child_pid());
  const int first = *r->child_pid();
  // The pid is known as soon as the process starts, but the tool records its run a little later,
  // so the arguments can only be read after waiting.
  ASSERT_TRUE(wait_until([&] { return tool_->runs().size() == 1u; }));
  const auto argv = tool_->runs()[0]["argv"];
  EXPECT_EQ(argv, ordered_json({"-session", app_store(), "-spool", (dir_ / "app" / "spool" / "whatsapp").string()}));
  r->tick();
  // The same pid after a second tick shows that the child was neither restarted nor doubled.
  EXPECT_EQ(r->child_pid(), first) << "a running child is left alone";

  ::kill(first, SIGKILL);
  // The kill may not be noticed at the first tick, in which case that tick still sees a running
  // child. Ticking inside the wait lets whichever tick first notices the death start the
  // replacement.
  ASSERT_TRUE(wait_until([&] {
    r->tick();
    return r->child_pid() && *r->child_pid() != first;
  }));

  // Each withdrawal stops the child.
  struct Case {
    // Each row takes away one condition and then puts it back, so that the next row begins with
    // everything allowed again.
    const char* name;
    std::function<void()> withdraw, restore;
  } cases[] = {
      {"reading switched off", [&] { cfg_["messages"]["whatsapp"]["enabled"] = false; },
       [&] { cfg_["messages"]["whatsapp"]["enabled"] = true; }},
      {"the home-folder session chosen",
       [&] { cfg_["messages"]["whatsapp"]["session_db"] = kavio::paths::LEGACY_SESSION(); },
       [&] { cfg_["messages"]["whatsapp"]["session_db"] = ""; }},
      {"collection withdrawn",
       [&] {
         auto db = kavio::store::Db::open(db_);
         db.exec("INSERT OR REPLACE INTO source_permissions (source, collect, derive, proactive) VALUES ('whatsapp', 0, 1, 1)");
         db.commit();
       },
       [&] {
         auto db = kavio::store::Db::open(db_);
         db.exec("DELETE FROM source_permissions WHERE source = 'whatsapp'");
         db.commit();
       }},
      {"no module reads it",
       [&] {
         auto db = kavio::store::Db::open(db_);
         db.exec("UPDATE advocate_modules SET enabled = 0");
         db.commit();
       },
       [&] {
         auto db = kavio::store::Db::open(db_);
         db.exec("UPDATE advocate_modules SET enabled = 1");
         db.commit();
       }},
      {"the store unpaired",
       [&] {
         auto db = kavio::store::Db::open(app_store());
         db.exec("DELETE FROM tobrin_device");
         db.commit();
       },
       [&] { linked_store(app_store()); }},
  };
  for (const auto& c : cases) {
    // Starts a child again after the previous row's restore; in the first round it finds the
    // replacement from above still running.
    r->tick();
    ASSERT_TRUE(r->child_pid()) << c.name;
    // The pid is saved first because child_pid() is empty after the stop, and the process itself
    // still has to be checked.
    const int pid = *r->child_pid();
    c.withdraw();
    r->tick();
    EXPECT_FALSE(r->child_pid()) << c.name;
    EXPECT_FALSE(alive(pid)) << c.name;
    c.restore();
  }
}

TEST_F(ReaderTest, AFailedDatabaseReadKeepsWhatIsRunning) {
  linked_store(app_store());
  const std::string broken = (dir_ / "app" / "broken.db").string();
  // A file of 4096 letters has no SQLite header, so it exists but cannot be read as a database.
  // That gives Unknown, where a readable refusal would give No.
  kavio::testing::peers::write_file(broken, std::string(4096, 'x'));
  auto good = make();
  // Both readers share the same configuration and paired store and differ only in the database
  // path, so the different outcome comes from the failed read.
  auto bad = make(broken);
  EXPECT_EQ(bad->eligibility(), reader::Eligibility::Unknown);
  bad->tick();
  EXPECT_FALSE(bad->child_pid()) << "nothing starts on a failed read";
  good->tick();
  ASSERT_TRUE(good->child_pid());
  // Destroying the reader stops its child, so the next supervisor starts with none running.
  good.reset();
  // A supervisor whose database turns unreadable leaves its child running.
  auto flip = make();
  flip->tick();
  ASSERT_TRUE(flip->child_pid());
  const int pid = *flip->child_pid();
  // The real database is moved aside and unreadable bytes take its place under the same path,
  // which is what the supervisor opens again at its next tick.
  fs::rename(db_, db_ + ".away");
  kavio::testing::peers::write_file(db_, std::string(4096, 'x'));
  flip->tick();
  EXPECT_EQ(flip->child_pid(), pid);
  EXPECT_TRUE(alive(pid));
  fs::remove(db_);
  fs::rename(db_ + ".away", db_);
}

TEST_F(ReaderTest, TheCommandLineProfileIsNeverSupervised) {
  // The store is paired, so a missing pairing cannot be what refuses it.
  linked_store(kavio::paths::LEGACY_SESSION());
  reader::Reader::Params p;
  p.cfg = [this] { return std::make_shared<const ordered_json>(cfg_); };
  p.db_path = (dir_ / "home" / ".quendo" / "quendo.db").string();
  p.cfg_path = (dir_ / "home" / ".quendo" / "config.yaml").string();
  p.bridge = tool_->path().string();
  reader::Reader r(std::move(p));
  // The test creates no database at this path, and a failed open would give Unknown. The No
  // therefore comes from one of the checks made before the database is opened.
  EXPECT_EQ(r.eligibility(), reader::Eligibility::No);
}

TEST_F(ReaderTest, AStartFailureNamesOnlyItsKind) {
  linked_store(app_store());
  reader::Reader::Params p;
  p.cfg = [this] { return std::make_shared<const ordered_json>(cfg_); };
  p.db_path = db_;
  p.cfg_path = cfg_path_;
  // Nothing exists at this path, so the start fails. The message expected below gives the kind of
  // failure without repeating the path.
  p.bridge = (dir_ / "bin" / "no-such-tarvel").string();
  p.err = [this](const std::string& line) { errors_.push_back(line); };
  reader::Reader r(std::move(p));
  r.tick();
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], "quendo: WhatsApp reader could not start (missing file)");
}

TEST_F(ReaderTest, TheChildGetsOnlyTheAllowListedEnvironment) {
  linked_store(app_store());
  ::setenv("QUENDO_IMAP_PW", "hunter2", 1);
  ::setenv("KAVIO_CORE_TOKEN", "launch-token", 1);
  ::setenv("TOBRIN_TEST_CHAT_URL", "ws://127.0.0.1:4000/chat", 1);
  ::setenv("TOBRIN_TEST_MEDIA_URL", "https://media.example.org/", 1);
  auto r = make();
  r->tick();
  ASSERT_TRUE(wait_until([&] { return tool_->runs().size() == 1u; }));
  const auto env = tool_->runs()[0]["env"];
  // The recorded environment is a list of variable names, so the test compares names and not
  // values.
  auto has = [&](const char* name) { return std::find(env.begin(), env.end(), name) != env.end(); };
  EXPECT_TRUE(has("HOME"));
  EXPECT_TRUE(has("PATH"));
  EXPECT_TRUE(has("TOBRIN_TEST_CHAT_URL"));
  EXPECT_FALSE(has("TOBRIN_TEST_MEDIA_URL"));
  EXPECT_FALSE(has("QUENDO_IMAP_PW"));
  EXPECT_FALSE(has("KAVIO_CORE_TOKEN"));
  // The variables belong to the whole test process, so they are removed to keep later tests from
  // inheriting them.
  for (const char* v : {"QUENDO_IMAP_PW", "KAVIO_CORE_TOKEN", "TOBRIN_TEST_CHAT_URL", "TOBRIN_TEST_MEDIA_URL"})
    ::unsetenv(v);
}

TEST_F(ReaderTest, TheTestRootKeyAndCAGoOnlyBesideALoopbackTestServer) {
  using kavio::connectors::whatsapp::child_environment;
  const char* names[] = {"TOBRIN_TEST_SERVER_URL", "TOBRIN_TEST_ROOT_KEY", "TOBRIN_TEST_MEDIA_CA"};
  ::setenv("TOBRIN_TEST_ROOT_KEY", std::string(64, 'a').c_str(), 1);
  ::setenv("TOBRIN_TEST_MEDIA_CA", "/tmp/ca.pem", 1);
  struct Row {
    const char* server;  // none: unset
    bool passed;
  };
  // Three servers are tried: none, one at a non-loopback address, and one at 127.0.0.1. Only the
  // last lets the key and the CA through.
  for (const Row& row : {Row{nullptr, false}, Row{"ws://192.0.2.1/ws/chat", false}, Row{"ws://127.0.0.1:4000/ws/chat", true}}) {
    if (row.server) ::setenv("TOBRIN_TEST_SERVER_URL", row.server, 1);
    else ::unsetenv("TOBRIN_TEST_SERVER_URL");
    const auto env = child_environment();
    // The server variable is in the list too, so a non-loopback address must itself be withheld,
    // not just the two values beside it.
    for (const char* n : names) EXPECT_EQ(env.count(n), row.passed ? 1u : 0u) << n << " beside " << (row.server ? row.server : "none");
  }
  for (const char* n : names) ::unsetenv(n);
}

}  // namespace wa_reader_test
