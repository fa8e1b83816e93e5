/*
 * Runs the fixture tool and write_busy_owner for real and judges them by what they leave behind:
 * exit codes, whole SQL dumps, row counts and file modes. Two dumps of equal text stand for equal
 * databases, so the checks on seeds, copies and the kept build all go through the sqlite3 program.
 * The window tests start the tool on a migrated database, take the ids from its JSON output and
 * read the rows back through the store layer. Paths are made under a PeerDir of the test's own.
 */
#include "testing/peers/busy_owner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/peer_process.hpp"

namespace kavio::testing::peers {
namespace {

TEST(BusyOwnerFixture, OneSeedOneContentAndTheScaledCounts) {
  PeerDir dir;
  const std::string a = (dir / "a.db").string(), b = (dir / "b.db").string(), c = (dir / "c.db").string();
  // Two builds share seed 7 and one takes seed 8, so a generator that ignores its seed fails as
  // surely as one that is not repeatable.
  for (const auto& [path, seed] : {std::pair{a, "7"}, std::pair{b, "7"}, std::pair{c, "8"}}) {
    auto r = run_program({KAVIO_FIXTURE_TOOL, "busy-owner", "--db", path, "--seed", seed, "--scale", "0.05"}, "",
                         std::chrono::seconds(300));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // EXPECT and not ASSERT: a failing ASSERT does a bare return, which does not compile in a lambda
  // that returns a string.
  auto dump = [](const std::string& path) {
    auto r = run_program({"sqlite3", path, ".dump"}, "", std::chrono::seconds(300));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };
  // Compared whole, not printed: the dumps run to megabytes.
  const std::string first = dump(a), second = dump(b), other = dump(c);
  // Two empty dumps would also be equal, so a lower bound on the size comes before the comparison.
  EXPECT_GT(first.size(), 1000000u);
  EXPECT_TRUE(first == second) << "dumps of equal seeds differ";
  EXPECT_FALSE(first == other) << "another seed gave the same dump";

  store::Db db = store::Db::open(a);
  // The wanted counts are the base counts times 0.05: 200,000 messages give 10,000, 5,000
  // obligations give 250 and 80,000 edges give 4,000. A change of a base count or of the scale
  // above must be followed here.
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
  // Upper bounds, from 1,500 chats and 3,000 senders at 0.05: 75 and 150, with one more sender
  // allowed.
  EXPECT_LE(db.scalar_int("SELECT count(DISTINCT chat_id) FROM messages WHERE source <> 'mail'"), 75);
  EXPECT_LE(db.scalar_int("SELECT count(DISTINCT sender_raw) FROM messages"), 150 + 1);
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// With the runner's fixture folder named, a seed and scale is built once and
// each caller gets its own copy with the content of a build of its own.
TEST(BusyOwnerFixture, TheRunsFolderBuildsOnceAndEachCallerGetsACopy) {
  PeerDir dir;
  const auto kept = dir / "kept";
  std::filesystem::create_directory(kept);
  const std::string own = (dir / "own.db").string(), a = (dir / "a.db").string(), b = (dir / "b.db").string();
  // Built before the variable is set below, to be the content that the copies are measured
  // against.
  write_busy_owner(own, 7, 0.02);
  ::setenv("KAVIO_FIXTURE_CACHE", kept.c_str(), 1);
  // A failed ASSERT returns from the test early; the destructor still removes the variable, so
  // later tests in this process do not see this folder.
  struct Unset {
    ~Unset() { ::unsetenv("KAVIO_FIXTURE_CACHE"); }
  } unset;
  write_busy_owner(a, 7, 0.02);
  write_busy_owner(b, 7, 0.02);
  // The file from the first call is still there: an existing target is refused also when a kept
  // build could serve it.
  EXPECT_THROW(write_busy_owner(a, 7, 0.02), std::invalid_argument);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(kept)) names.push_back(e.path().filename().string());
  // ASSERT, because names[0] is used below and must exist.
  ASSERT_EQ(names.size(), 1u) << "one build kept, no part left over";
  auto dump = [](const std::string& path) {
    auto r = run_program({"sqlite3", path, ".dump"}, "", std::chrono::seconds(300));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };
  const std::string want = dump(own);
  EXPECT_GT(want.size(), 100000u);
  EXPECT_TRUE(dump(a) == want) << "a copy differs from a build of its own";
  {
    // The inner block ends the handle's life before the dumps are taken.
    store::Db db = store::Db::open(a);
    db.exec("DELETE FROM messages");
  }
  // Equal content alone would also hold for links to one file; changing one copy shows that the
  // files are separate.
  EXPECT_TRUE(dump(b) == want) << "a write to one copy reached another";
  EXPECT_TRUE(dump((kept / names[0]).string()) == want) << "a write to a copy reached the kept build";
  for (const auto& p : {a, b}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
}

TEST(BusyOwnerFixture, ARejectedCommandLineExitsTwo) {
  PeerDir dir;
  const std::string db = (dir / "x.db").string();
  // The first list is spelled out as a vector so that the element type can be deduced for the bare
  // lists after it. In order the cases are: no seed, a seed that is no number, a zero scale, an
  // unknown command, a reply without a body, an unknown option and an option without its value.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"busy-owner", "--db", db}, {"busy-owner", "--db", db, "--seed", "x"},
        {"busy-owner", "--db", db, "--seed", "1", "--scale", "0"}, {"other", "--db", db, "--seed", "1"},
        {"reply-case", "--db", db, "--from", "a@example.org", "--subject", "S"},
        {"current-draft", "--db", db, "--title", "T", "--body", "B", "--next-step", "N", "--extra", "x"},
        {"test-ca", "--dir"}}) {
    std::vector<std::string> argv = {KAVIO_FIXTURE_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(run_program(argv).exit_code, 2) << args.back();
  }
}

// The window fixtures write into a migrated profile database and print
// their ids as one JSON line.
TEST(WindowFixtures, AReplyCaseWaitsWithTwoOptionsAndADraftKeepsItsBasis) {
  PeerDir dir;
  const std::string db = store::testing::fresh_db_copy(dir.path());
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << R"({"actions": {"smtp": {"host": "127.0.0.1", "from_addr": "owner@example.org"}}})";
  const std::vector<std::string> env = {"QUENDO_CONFIG=" + config, "QUENDO_DB=" + db, "HOME=" + dir.path().string(),
                                        "PATH=/usr/bin:/bin"};
  auto r = run_program({KAVIO_FIXTURE_TOOL, "reply-case", "--db", db, "--from", "Sam Reed <sam@example.org>", "--subject",
                        "Friday", "--body", "Are you free on Friday?"},
                       "", std::chrono::seconds(60), env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto reply = nlohmann::json::parse(r.out);
  r = run_program({KAVIO_FIXTURE_TOOL, "current-draft", "--db", db, "--title", "Packing list", "--body", "- Passport",
                   "--next-step", "Print it"},
                  "", std::chrono::seconds(60), env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto draft = nlohmann::json::parse(r.out);

  store::Db con = store::Db::open(db);
  const std::int64_t case_id = reply["case_id"];
  EXPECT_EQ(con.scalar_text("SELECT state FROM responsibilities WHERE id = ?", {case_id}), "waiting_owner");
  EXPECT_EQ(con.scalar_text("SELECT json_extract(result, '$.reply.receipt') FROM responsibilities WHERE id = ?", {case_id}),
            "reply_options_saved");
  // The sender was given with a display name; the stored recipient is the bare address.
  EXPECT_EQ(con.scalar_text("SELECT json_extract(result, '$.reply.recipient') FROM responsibilities WHERE id = ?", {case_id}),
            "sam@example.org");
  EXPECT_EQ(con.scalar_int("SELECT json_array_length(result, '$.reply.options') FROM responsibilities WHERE id = ?", {case_id}),
            2);
  const std::int64_t draft_id = draft["draft_id"];
  // Joining with || checks two columns at once, and a NULL in either makes the whole result NULL,
  // which fails the comparison.
  EXPECT_EQ(con.scalar_text("SELECT disposition || ' ' || next_step FROM prepared_drafts WHERE id = ?", {draft_id}),
            "draft Print it");
  // The link is checked in both directions: the tool printed both ids, and the case's own result
  // must name the same draft.
  EXPECT_EQ(con.scalar_int("SELECT json_extract(result, '$.draft_id') FROM responsibilities WHERE id = ?",
                           {draft["case_id"].get<std::int64_t>()}),
            draft_id);
  // An absent value is read as "{}", so a missing basis fails just like an empty one.
  EXPECT_NE(con.scalar_text("SELECT basis FROM prepared_drafts WHERE id = ?", {draft_id}).value_or("{}"), "{}");
}

}  // namespace
}  // namespace kavio::testing::peers
