// The nugget reader against corpora built here with the sqlite3 library:
// in process through its tools, and as `kavio-core mcp-nugget-serve`.
#include "mcp/nugget_server.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "util/process.hpp"
#include "util/strict_json.hpp"
#include "util/testing.hpp"

namespace kavio::mcp::nugget_server {
namespace {

namespace fs = std::filesystem;

// ASSERT_EQ returns from this helper alone, so a failed statement marks the test as failed while
// its caller carries on with the next line.
void sql(sqlite3* db, const std::string& text) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

// A corpus file in the default rollback-journal mode.
struct Corpus {
  // A constructor cannot use the ASSERT_ macros, which return from the function, so a failed open
  // is recorded with EXPECT_EQ instead.
  explicit Corpus(const fs::path& p, bool with_edits = true) : path(p) {
    EXPECT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
    sql(db, "CREATE TABLE nuggets (id INTEGER PRIMARY KEY, content TEXT, category TEXT, confidence REAL);"
            "CREATE TABLE events (id INTEGER PRIMARY KEY, event_date TEXT, date_precision TEXT);"
            "CREATE TABLE sources (id INTEGER PRIMARY KEY, type TEXT)");
    // Leaving out the edits table gives a corpus that the reader must still accept, with empty
    // corrected and deleted lists.
    if (with_edits)
      sql(db, "CREATE TABLE edits (id INTEGER PRIMARY KEY, field TEXT, value TEXT, target_key TEXT, target_kind TEXT)");
  }
  // The tests build a Corpus inside its own block so that this closes the writing connection
  // before the reader opens the file.
  ~Corpus() { sqlite3_close(db); }
  // Inserts one row through bound parameters, so content may hold quotes or any UTF-8 text without
  // escaping. An empty confidence string stands for SQL NULL, which metadata and pages must return
  // as JSON null.
  void nugget(long long id, const std::string& content, const std::string& category = "fact",
              const std::string& confidence = "0.5") {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO nuggets (id, content, category, confidence) VALUES (?, ?, ?, ?)", -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, id);
    // The byte length is passed instead of -1, so the stored size is exactly content.size(); the
    // size tests below count on that.
    sqlite3_bind_text(st, 2, content.data(), static_cast<int>(content.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, category.c_str(), -1, SQLITE_TRANSIENT);
    if (confidence.empty()) sqlite3_bind_null(st, 4);
    else sqlite3_bind_double(st, 4, std::stod(confidence));
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  fs::path path;
  sqlite3* db = nullptr;
};

// The fixture of the examples: three nuggets, edits deleting and correcting
// nugget 2, deleting 3, correcting an id that is not there and marking 1 manual.
void three_nuggets(Corpus& c) {
  // The three rows cover a confidence with a value, one that is NULL and text outside ASCII, so
  // the expected JSON checks each of these on the way through.
  c.nugget(1, "gym on Fridays", "habit", "0.9");
  c.nugget(2, "Kaffee ☕ at 8", "preference", "");
  c.nugget(3, "old address", "fact", "0.25");
  // Nugget 2 carries both a deletion and a correction and is expected among the corrected ids
  // only; nugget 3 has just a deletion and is expected among the deleted ones. Id 99 has no
  // nugget, a 'manual' edit is neither kind, and the last row deletes event 1, which must not be
  // taken for nugget 1.
  sql(c.db, "INSERT INTO events (event_date, date_precision) VALUES ('2026-03-01', 'day'), ('2026', 'year');"
            "INSERT INTO sources (type) VALUES ('mail'), ('chat'), ('mail'), ('note');"
            "INSERT INTO edits (field, value, target_key, target_kind) VALUES"
            " ('deleted', '1', '2', 'nugget'), ('content', 'Tea at 8', '2', 'nugget'), ('deleted', '1', '3', 'nugget'),"
            " ('content', 'x', '99', 'nugget'), ('manual', '1', '1', 'nugget'), ('deleted', '1', '1', 'event')");
}

// Reads the file in binary mode so that two readings can be compared byte for byte.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the tools in process through a ServerSpec whose clock is the field now_. A test ages the
// snapshot by moving now_ forward instead of sleeping, and sees refusals as ordinary JSON values
// through call.
class nugget_reader : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself be reached through a symbolic link, and the reader refuses a
    // path that is not canonical, so the folder is resolved first.
    corpus_path_ = fs::canonical(dir_.path()) / "corpus.db";
    now_ = std::chrono::steady_clock::now();
    // The lambda reads now_ through this at the time of the call, so a later change to now_ is
    // what the tools see.
    spec_ = spec([this] { return now_; });
  }
  // The open snapshot belongs to the process, not to the fixture, so without this it would outlive
  // the test and reach the next one.
  void TearDown() override { close_snapshot(); }
  void grant(const std::string& path) { env_.set(GRANT_ENV, path); }

  // The tool's reply, or its refusal word as {"refused": word}.
  Json call(const std::string& tool, const Json& args = Json::object()) {
    // Looks the tool up by name as a client would; an unknown name fails the test and gives a null
    // value.
    for (const auto& t : spec_.tools)
      if (t.name == tool) {
        // Only ToolRefusal becomes a reply. Another exception would leave the helper and fail the
        // test, so an unexpected error cannot pass for a refusal.
        try {
          return t.call(args);
        } catch (const ToolRefusal& e) {
          return Json{{"refused", e.what()}};
        }
      }
    ADD_FAILURE() << tool;
    return Json();
  }
  // The extra arguments are taken by value, so adding the snapshot id does not change the caller's
  // object.
  Json page(const Json& snapshot, Json extra = Json::object()) {
    extra["snapshot_id"] = snapshot;
    return call("nugget_page", extra);
  }

  kavio::util::testing::TempDir dir_;
  kavio::util::testing::ScopedEnv env_;
  fs::path corpus_path_;
  std::chrono::steady_clock::time_point now_;
  ServerSpec spec_;
};

TEST_F(nugget_reader, MetadataPagesAndClose) {
  {
    Corpus c(corpus_path_);
    three_nuggets(c);
  }
  grant(corpus_path_.string());
  const Json meta = call("nugget_metadata");
  ASSERT_FALSE(meta.contains("refused")) << meta.dump();
  // The keys are collected in iteration order, so the comparison fixes the order of the fields as
  // well as their names.
  std::vector<std::string> keys;
  for (auto it = meta.begin(); it != meta.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"snapshot_id", "nuggets", "events", "sources", "corrected_ids", "deleted_ids"}));
  const std::string id = meta["snapshot_id"];
  // The id is 32 characters from the URL-safe base64 alphabet, the length that 24 bytes take
  // without padding.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_EQ(meta["nuggets"], Json::parse(R"([{"id":1,"category":"habit","confidence":0.9},)"
                                         R"({"id":2,"category":"preference","confidence":null},)"
                                         R"({"id":3,"category":"fact","confidence":0.25}])"));
  EXPECT_EQ(meta["events"].size(), 2u);
  EXPECT_EQ(meta["events"][0], Json::parse(R"({"event_date":"2026-03-01","date_precision":"day"})"));
  // Sources are grouped by type and sorted: mail, chat, mail, note become chat 1, mail 2, note 1.
  EXPECT_EQ(meta["sources"], Json::parse(R"([{"type":"chat","count":1},{"type":"mail","count":2},{"type":"note","count":1}])"));
  EXPECT_EQ(meta["corrected_ids"], Json::array({"2"}));
  EXPECT_EQ(meta["deleted_ids"], Json::array({"3"}));

  // Three nuggets with a limit of 3 fill the page, so it names 3 as the next id although nothing
  // follows. The caller learns of the end from the next page, which is empty and has a null next
  // id.
  const Json first = page(id, {{"limit", 3}});
  EXPECT_EQ(first["snapshot_id"], id);
  EXPECT_EQ(first["after_id"], 0);
  ASSERT_EQ(first["items"].size(), 3u);
  EXPECT_EQ(first["items"][1], Json::parse(R"({"id":2,"category":"preference","content":"Kaffee ☕ at 8","confidence":null})"));
  EXPECT_EQ(first["next_after_id"], 3);
  const Json rest = page(id, {{"after_id", 3}, {"limit", 3}});
  EXPECT_EQ(rest["items"], Json::array());
  EXPECT_TRUE(rest["next_after_id"].is_null());
  // A short page names no next id.
  const Json short_page = page(id, {{"after_id", 1}});
  // after_id is exclusive: after 1 come nuggets 2 and 3, fewer than the default limit.
  EXPECT_EQ(short_page["items"].size(), 2u);
  EXPECT_TRUE(short_page["next_after_id"].is_null());

  EXPECT_EQ(call("nugget_close", {{"snapshot_id", id}}), (Json{{"closed", true}, {"snapshot_id", id}}));
  // Once closed, the id is dead for pages and for a second close alike.
  EXPECT_EQ(page(id)["refused"], "snapshot_unavailable");
  EXPECT_EQ(call("nugget_close", {{"snapshot_id", id}})["refused"], "snapshot_unavailable");
}

TEST_F(nugget_reader, EditsAreOptionalAndOnlyListedNuggetsCount) {
  {
    Corpus c(corpus_path_, false);
    c.nugget(5, "a");
  }
  grant(corpus_path_.string());
  const Json meta = call("nugget_metadata");
  EXPECT_EQ(meta["corrected_ids"], Json::array());
  EXPECT_EQ(meta["deleted_ids"], Json::array());
  EXPECT_EQ(meta["events"], Json::array());
}

// Several of these paths lead to the real corpus under another spelling, so it is the spelling
// that must be refused. The wrong paths share one word, which tells the caller nothing about which
// check failed.
TEST_F(nugget_reader, OnlyTheExactGrantIsRead) {
  {
    Corpus c(corpus_path_);
    c.nugget(1, "a");
  }
  fs::create_symlink(corpus_path_, dir_ / "link.db");
  fs::create_directories(dir_ / "sub");
  const std::string canonical = corpus_path_.string();
  const std::string folder = corpus_path_.parent_path().string();
  // The second member is a label for SCOPED_TRACE and shows which case failed.
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, "unset"},
      {"", "empty"},
      {"corpus.db", "relative"},
      {(fs::canonical(dir_.path()) / "link.db").string(), "symbolic link"},
      {folder + "/./corpus.db", "not canonical"},
      {folder + "//corpus.db", "doubled slash"},
      {folder + "/sub/../corpus.db", "dot-dot"},
      {folder + "/sub", "a folder"},
      {folder + "/missing.db", "missing"},
  };
  for (const auto& [path, what] : cases) {
    SCOPED_TRACE(what);
    env_.set(GRANT_ENV, path);
    EXPECT_EQ(call("nugget_metadata")["refused"], "source_unavailable");
  }
  // The canonical path is tried last on the same file, which shows that the refusals came from the
  // paths and not from the corpus.
  grant(canonical);
  EXPECT_FALSE(call("nugget_metadata").contains("refused"));
}

TEST_F(nugget_reader, SchemaAndLimits) {
  grant(corpus_path_.string());
  {
    sqlite3* db = nullptr;
    sqlite3_open(corpus_path_.c_str(), &db);
    // The nuggets table here lacks the confidence column, which alone must make the schema
    // invalid; the other two tables have their expected columns.
    sql(db, "CREATE TABLE nuggets (id INTEGER PRIMARY KEY, content TEXT, category TEXT);"
            "CREATE TABLE events (event_date, date_precision); CREATE TABLE sources (type)");
    sqlite3_close(db);
  }
  EXPECT_EQ(call("nugget_metadata")["refused"], "source_schema_invalid");
  fs::remove(corpus_path_);
  {
    Corpus c(corpus_path_);
    sql(c.db, "DROP TABLE events");
  }
  EXPECT_EQ(call("nugget_metadata")["refused"], "source_schema_invalid");
  fs::remove(corpus_path_);
  {
    Corpus c(corpus_path_);
    // The recursive query makes 200,001 rows, one more than MAX_METADATA_ROWS.
    sql(c.db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200001)"
              " INSERT INTO nuggets (id, content, category, confidence) SELECT i, '', 'c', 0.5 FROM n");
  }
  EXPECT_EQ(call("nugget_metadata")["refused"], "source_limit");
  // Changes the corpus through a connection of its own and closes it, so the next metadata call
  // finds the finished file.
  auto change = [&](const char* text) {
    sqlite3* db = nullptr;
    sqlite3_open(corpus_path_.c_str(), &db);
    sql(db, text);
    sqlite3_close(db);
  };
  // 1,000 nuggets whose metadata passes 8,388,608 bytes; then small ones.
  change("DELETE FROM nuggets WHERE id > 1000; UPDATE nuggets SET category = printf('%.9000c', 'x')");
  // 1,000 rows of 9,000 category bytes make 9,000,000, over the byte limit, while the row count is
  // far below its own limit.
  EXPECT_EQ(call("nugget_metadata")["refused"], "source_limit");
  // The same 1,000 rows with a short category pass, so it was their size that was refused.
  change("UPDATE nuggets SET category = 'c'");
  const Json meta = call("nugget_metadata");
  ASSERT_FALSE(meta.contains("refused"));
  EXPECT_EQ(meta["nuggets"].size(), 1000u);
}

TEST_F(nugget_reader, PageArgumentsSnapshotsAndSizes) {
  {
    Corpus c(corpus_path_);
    // Nuggets 1 to 5 are below the row limit of 262,144 bytes and the sixth is above it, so one
    // corpus tests both the page and the row limit.
    for (int i = 1; i <= 5; ++i) c.nugget(i, std::string(250'000, 'a' + i));
    c.nugget(6, std::string(300'000, 'x'));
  }
  grant(corpus_path_.string());
  const std::string id = call("nugget_metadata")["snapshot_id"];
  // Booleans, fractions, strings and even 2.0 are refused, so the arguments must be JSON integers.
  // The JSON library keeps unsigned integers as a separate type; Json(0u) and Json(101u) check
  // that the range holds there too.
  const std::pair<Json, const char*> invalid[] = {
      {{{"limit", 0}}, "page_invalid"},       {{{"limit", true}}, "page_invalid"},
      {{{"limit", 1.5}}, "page_invalid"},     {{{"limit", 101}}, "page_invalid"},
      {{{"limit", "3"}}, "page_invalid"},     {{{"after_id", -1}}, "page_invalid"},
      {{{"after_id", false}}, "page_invalid"}, {{{"after_id", 2.0}}, "page_invalid"},
      {{{"limit", Json(0u)}}, "page_invalid"}, {{{"limit", Json(101u)}}, "page_invalid"},
  };
  for (const auto& [args, word] : invalid) EXPECT_EQ(page(id, args)["refused"], word) << args.dump();
  // A wrong id and one that is not a string get the same word.
  EXPECT_EQ(page("not-the-id")["refused"], "snapshot_unavailable");
  EXPECT_EQ(page(Json(7))["refused"], "snapshot_unavailable");

  // Four rows of 250,000 bytes fit a page of 1,048,576; the fifth does not.
  const Json first = page(id);
  ASSERT_EQ(first["items"].size(), 4u);
  // Four rows make 1,000,000 bytes and a fifth would make 1,250,000. A page cut short by size
  // still names a next id, unlike one that is short because the nuggets ran out.
  EXPECT_EQ(first["next_after_id"], 4);
  const Json second = page(id, {{"after_id", 4}, {"limit", 1}});
  ASSERT_EQ(second["items"].size(), 1u);
  EXPECT_EQ(second["next_after_id"], 5);
  // A nugget over 262,144 bytes fails its page.
  EXPECT_EQ(page(id, {{"after_id", 5}})["refused"], "page_limit");

  // 300 seconds old is still the snapshot; 301 is not.
  now_ += std::chrono::seconds(300);
  // The age limit is inclusive: exactly SNAPSHOT_TTL still answers.
  EXPECT_EQ(page(id, {{"limit", 1}})["items"].size(), 1u);
  now_ += std::chrono::seconds(1);
  EXPECT_EQ(page(id, {{"limit", 1}})["refused"], "snapshot_unavailable");

  // A new metadata call replaces the snapshot.
  const std::string next = call("nugget_metadata")["snapshot_id"];
  // The old id must stay refused after the new snapshot opens, or a caller could mix pages of two
  // snapshots.
  EXPECT_NE(next, id);
  EXPECT_EQ(page(id)["refused"], "snapshot_unavailable");
  EXPECT_EQ(page(next, {{"limit", 1}})["items"].size(), 1u);
}

TEST_F(nugget_reader, ASwappedFileIsRefused) {
  {
    Corpus c(corpus_path_);
    c.nugget(1, "a");
    Corpus other(dir_ / "other.db");
    other.nugget(1, "b");
  }
  grant(corpus_path_.string());
  const std::string id = call("nugget_metadata")["snapshot_id"];
  // The rename puts another file at the granted path, while a file that is already open stays
  // readable under POSIX rules. The reader therefore has to notice the change itself, because its
  // reads would still succeed.
  fs::rename(dir_ / "other.db", corpus_path_);
  EXPECT_EQ(page(id)["refused"], "source_changed");
  // Closing reports the swap too, so an import that has already read its pages still learns of it.
  EXPECT_EQ(call("nugget_close", {{"snapshot_id", id}})["refused"], "source_changed");
}

// Runs the built program as a child process, which also covers the framing, the exit code and the
// error stream that the in-process tests do not reach.
TEST(nugget_serve, AnswersOverItsStandardStreamsAndLeavesTheCorpusAsItWas) {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  kavio::util::testing::TempDir dir;
  const fs::path corpus = fs::canonical(dir.path()) / "corpus.db";
  {
    Corpus c(corpus);
    three_nuggets(c);
  }
  // Taken after the writer has closed the file, so a later difference can only come from the
  // served session.
  const std::string bytes = slurp(corpus);
  util::ProcessOptions opts;
  // The child gets the whole current environment plus the grant, not the grant alone.
  auto env = util::current_environment();
  env[GRANT_ENV] = corpus.string();
  opts.env = env;
  opts.stdin_mode = util::StdinMode::Text;
  // Builds one request as a single line, since the server reads one JSON message per line.
  auto call = [](int id, const std::string& tool, const Json& args) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}}
               .dump() +
           "\n";
  };
  // The snapshot id is not known beforehand: a first session reads the
  // listing and metadata, a second runs a whole import.
  const std::string opening =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      "not json\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n";
  // Call 4 has valid arguments and a wrong id; call 5 has a wrong id and a wrong limit. The second
  // is answered with page_invalid, so arguments are checked before the snapshot.
  opts.stdin_text = opening + call(3, "nugget_metadata", Json::object()) + call(4, "nugget_page", {{"snapshot_id", "x"}}) +
                    call(5, "nugget_page", {{"snapshot_id", "x"}, {"limit", 0}});
  opts.timeout = std::chrono::seconds(60);
  auto r = util::run_process({std::string(build) + "/core/kavio-core", "mcp-nugget-serve"}, opts);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.error_output, "");
  std::istringstream lines(r.output);
  std::vector<Json> replies;
  for (std::string line; std::getline(lines, line);) replies.push_back(util::parse_strict_json(line));
  // Seven lines go in and six replies come out, because the initialized notification gets none.
  // The line that is not JSON gets the JSON-RPC parse error and the session goes on.
  ASSERT_EQ(replies.size(), 6u) << r.output;
  EXPECT_EQ(replies[0]["result"]["serverInfo"]["name"], "kavio_nugget_reader");
  EXPECT_EQ(replies[1]["error"]["code"], -32700);
  const Json& tools = replies[2]["result"]["tools"];
  ASSERT_EQ(tools.size(), 3u);
  const std::pair<const char*, const char*> titles[] = {{"nugget_metadata", "Read nugget import metadata"},
                                                        {"nugget_page", "Read a nugget import page"},
                                                        {"nugget_close", "Close nugget import snapshot"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(tools[i]["name"], titles[i].first);
    EXPECT_EQ(tools[i]["title"], titles[i].second);
    EXPECT_EQ(tools[i]["annotations"]["readOnlyHint"], true);
    EXPECT_EQ(tools[i]["annotations"]["openWorldHint"], false);
  }
  const Json meta = replies[3]["result"]["structuredContent"];
  EXPECT_EQ(meta["corrected_ids"], Json::array({"2"}));
  EXPECT_EQ(meta["deleted_ids"], Json::array({"3"}));
  // Refusals carry the fixed word only.
  EXPECT_EQ(replies[4]["result"]["isError"], true);
  EXPECT_EQ(replies[4]["result"]["content"][0]["text"], "snapshot_unavailable");
  EXPECT_EQ(replies[5]["result"]["content"][0]["text"], "page_invalid");

  // Compares the file itself, then looks for the side files that SQLite would leave beside it
  // after a write or in WAL mode.
  EXPECT_EQ(slurp(corpus), bytes);
  for (const char* suffix : {"-wal", "-journal", "-shm"}) EXPECT_FALSE(fs::exists(corpus.string() + suffix)) << suffix;
}

}  // namespace
}  // namespace kavio::mcp::nugget_server
