/*
 * Exercises the nugget import end to end, checking the report, the rows written and the refusals.
 * One fixture builds a small SQLite corpus and has the real core program serve it; the other
 * scripts a fake reader's replies, to show that a reply outside the contract stops the import with
 * no row added. Both work on a fresh database copy in a temporary directory, with a fixed clock.
 * The reader's command line and the recogniser factory are state outside the fixtures, so tests
 * set them before calling plan or apply and they are put back afterwards.
 */
#include "onboarding/nugget_import.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "graph/knowledge.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/fake_services.hpp"
#include "util/errors.hpp"
#include "util/process.hpp"
#include "util/testing.hpp"

namespace kavio::onboarding::nugget_import {
namespace {

namespace fs = std::filesystem;

// Finds each listed name as a whole ASCII word: a recogniser whose spans are known.
class ListRecogniser : public privacy::NerEngine {
 public:
  explicit ListRecogniser(std::vector<std::string> names) : names_(std::move(names)) {}
  // Spans come out grouped by name in list order, not by position: in "Quincy said Zelda was
  // right" Zelda's span precedes Quincy's. Ends are exclusive, and a hit inside a longer word is
  // dropped by looking at the character on either side.
  std::vector<privacy::NerSpan> spans(std::string_view text, const std::vector<std::string>&) const override {
    std::vector<privacy::NerSpan> out;
    const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    for (const auto& n : names_)
      for (auto at = text.find(n); at != std::string_view::npos; at = text.find(n, at + 1))
        if ((at == 0 || !word(text[at - 1])) && (at + n.size() == text.size() || !word(text[at + n.size()])))
          out.push_back({at, at + n.size(), "PERSON"});
    return out;
  }

 private:
  std::vector<std::string> names_;
};

// Scope guard for the recogniser. Declare it before the first apply of a test that should import;
// a test without it sees ner_backstop_installed as false.
struct WithRecogniser {
  WithRecogniser() {
    privacy::set_ner_factory([] { return std::make_shared<ListRecogniser>(std::vector<std::string>{"Zelda", "Quincy", "Xavier"}); });
  }
  // An empty factory takes the list recogniser away again, so a later test that expects the
  // refusal does not find it still in place.
  ~WithRecogniser() { privacy::set_ner_factory({}); }
};

// Gives an empty string when the variable is unset, because building a std::string from a null
// getenv result is undefined.
std::string core_program() {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  return build ? std::string(build) + "/core/kavio-core" : std::string();
}

class nugget_import_corpus : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so a missing build shows up as one
  // clear message and not as a string of reader failures.
  void SetUp() override {
    ASSERT_FALSE(core_program().empty()) << "KAVIO_BUILD_DIR names the build with the program";
    // The default reader is the running program itself, which here is the test binary and has no
    // mcp-nugget-serve command, so the core program is named outright.
    set_reader_argv({core_program(), "mcp-nugget-serve"});
    // The temporary directory may itself be reached through a link, so its path is resolved first;
    // the import refuses a corpus path that is a link.
    corpus = (fs::canonical(dir.path()) / "nuggets.db").string();
    con = store::Db::open(store::testing::fresh_db_copy(dir / "profile"));
  }
  void TearDown() override { set_reader_argv({}); }
  // The corpus in the miner's shape, in the rollback-journal mode it is kept in.
  void make_corpus(const std::string& rows) {
    store::Db c = store::Db::open(corpus);
    // SQLite records WAL mode in the file itself, and such a file needs side files next to it when
    // read. Switching to DELETE before the tables are made leaves one self-contained corpus file.
    c.query("PRAGMA journal_mode=DELETE");
    c.execute_script(
        "CREATE TABLE nuggets (id INTEGER PRIMARY KEY, content TEXT, category TEXT, confidence REAL);"
        "CREATE TABLE events (id INTEGER PRIMARY KEY, event_date TEXT, date_precision TEXT);"
        "CREATE TABLE sources (id INTEGER PRIMARY KEY, type TEXT);"
        "CREATE TABLE edits (id INTEGER PRIMARY KEY, field TEXT, value TEXT, target_key TEXT, target_kind TEXT);" +
        rows);
  }
  // One nugget for each state: 1 is untouched, 2 has a content edit and so counts as confirmed by
  // the owner, 3 is deleted by an edit. Hence 3 in total, 2 importable, 1 skipped. Edits name
  // their nugget by a text key ('2'), while nugget ids are integers.
  void three() {
    make_corpus(
        "INSERT INTO nuggets VALUES (1, 'Runs every Friday', 'habit', 0.9), (2, 'Likes tea', 'preference', 0.3),"
        " (3, 'Old flat', 'fact', NULL);"
        "INSERT INTO events (event_date, date_precision) VALUES ('2020-05-01', 'day'), ('sometime', NULL);"
        "INSERT INTO sources (type) VALUES ('chat'), ('notes'), ('notes');"
        "INSERT INTO edits (field, value, target_key, target_kind) VALUES ('content', 'Likes green tea', '2', 'nugget'),"
        " ('deleted', '1', '3', 'nugget');");
  }
  // count(*) yields a row even for an empty table, so the result can be dereferenced without a
  // test.
  std::int64_t memory_rows() { return *con.scalar_int("SELECT count(*) FROM memory_items"); }

  // Declared before con, so it is destroyed after it: the connection is closed before the
  // directory holding its file goes away.
  kavio::util::testing::TempDir dir;
  std::string corpus;
  store::Db con;
  util::FixedClock clock{*util::parse_iso_utc("2026-03-10T12:00:00Z")};
};

TEST_F(nugget_import_corpus, SurveyReportAndRefusedExecute) {
  three();
  const Json report = plan(corpus);
  // Json is the ordered variant, whose objects compare as sequences, so this pins the order of the
  // keys as well as their values. The deleted nugget's category, fact, is absent from by_category,
  // and the event dated 'sometime' counts as undated with precision none.
  EXPECT_EQ(report, Json::parse(R"({"ner_backstop_installed": false, "nuggets_total": 3, "nuggets_importable": 2,
      "nuggets_skipped_deleted": 1, "user_confirmed_1": 1, "user_confirmed_0": 1,
      "by_category": {"habit": 1, "preference": 1}, "owner_descriptive_rows": 0, "rule6_questions_all": 0,
      "rule6_questions_owner_descriptive": 0, "events_total": 2, "events_dated": 1, "events_undated": 1,
      "event_precision": {"day": 1, "none": 1}, "sources": {"chat": 1, "notes": 2}})"));
  const std::string text = format_report(report);
  EXPECT_EQ(text.substr(0, text.find('\n')), "tessary corpus \xE2\x80\x94 what an import WOULD write");
  // The text ends in a newline, so the search starts one character before it and finds the newline
  // that opens the last line.
  EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1),
            "Dry run: nothing was written. Pass --execute to import, with Kavio quit and a backup taken.\n");
  EXPECT_NE(text.find("\n  would import             2  (skipping 1 deleted at source)\n"), std::string::npos);
  EXPECT_NE(text.find("\n  - the NER backstop is not installed ("), std::string::npos);

  const auto before = memory_rows();
  try {
    apply(corpus, con, clock, true);
    FAIL() << "no recogniser: no import";
  } catch (const BackstopMissing& e) {
    // Only the end of the message is compared, which leaves the wording of the recogniser's name
    // free to change.
    const std::string tail = " is not installed; scrub would fall back to dictionary-only and pass unvaulted names "
                             "through to graph labels and spoken questions";
    const std::string what = e.what();
    EXPECT_EQ(what.substr(what.size() - tail.size()), tail);
  }
  EXPECT_EQ(memory_rows(), before);
}

TEST_F(nugget_import_corpus, PathsRefusedBeforeAnyReaderStarts) {
  three();
  // With a reader that cannot start, the type of the exception tells which check came first:
  // ValueError means the path was refused, NuggetSourceUnavailable means the reader was tried.
  // Both carry the same message, so the message alone would prove nothing.
  set_reader_argv({"/nonexistent/reader"});
  fs::create_symlink(corpus, dir / "link.db");
  std::ofstream(dir / "empty.db").close();
  fs::create_directories(dir / "folder.db");
  for (const std::string& p : {(dir / "link.db").string(), (dir / "empty.db").string(), (dir / "folder.db").string(),
                              (dir / "missing.db").string(), std::string()}) {
    try {
      plan(p);
      // ADD_FAILURE, unlike FAIL, does not leave the test, so the remaining paths are still tried.
      ADD_FAILURE() << p;
    } catch (const util::ValueError& e) {
      EXPECT_STREQ(e.what(), "nugget_source_unavailable") << p;
    }
  }
  // A sound path with a reader that cannot start: the reader's failure.
  EXPECT_THROW(plan(corpus), NuggetSourceUnavailable);
}

TEST_F(nugget_import_corpus, ImportCollapsesNamesAndUpdatesInPlace) {
  WithRecogniser ner;
  make_corpus(
      "INSERT INTO nuggets VALUES (1, 'Met Zelda at the market', 'personal', 0.4),"
      " (2, 'Zelda and Quincy cooked', 'memory', NULL), (3, 'Zelda phoned Xavier', 'dream', 0.8),"
      " (4, 'Quincy said Zelda was right', 'fact', 0.6), (5, 'Zelda naps', '', 0.5), (6, '   ', 'fact', 0.5),"
      " (7, 'Zelda deleted', 'fact', 0.5);"
      "INSERT INTO edits (field, value, target_key, target_kind) VALUES ('content', 'x', '2', 'nugget'),"
      " ('deleted', '1', '7', 'nugget');");
  const Json dry = apply(corpus, con, clock, false);
  EXPECT_EQ(dry["executed"], false);
  EXPECT_EQ(dry["ner_backstop_installed"], true);
  // The dry run must leave no row behind, or the counts after the real import below would not show
  // what that run wrote.
  EXPECT_FALSE(con.scalar_int("SELECT 1 FROM memory_items WHERE source_ref LIKE 'tessary:%'"));

  const Json report = apply(corpus, con, clock, true);
  EXPECT_EQ(report["executed"], true);
  // Seven nuggets, less number 7 (deleted) and number 6 (only spaces), leave 5.
  EXPECT_EQ(report["written"], 5) << "blank content is not written, a deleted nugget is skipped";
  // Spans per nugget are 1, 2, 2, 2 and 1, which makes 8; nugget 2 is read with its stored text,
  // not the edit's 'x'. Zelda occurs 5 times and Quincy twice, so both reach RECURRENCE_MIN and
  // are asked about; Xavier occurs once and is dropped.
  EXPECT_EQ(report["quarantine"], Json({{"asked_about", 2}, {"dropped_as_one_off", 1}, {"spans_seen", 8}}));
  const auto quarantine = con.query("SELECT surface_form, seen_count FROM quarantine WHERE resolved = 0 ORDER BY seen_count");
  ASSERT_EQ(quarantine.size(), 2u);
  EXPECT_EQ(quarantine[0].get_text("surface_form"), "Quincy");
  EXPECT_EQ(quarantine[0].get_int("seen_count"), 2);
  EXPECT_EQ(quarantine[1].get_int("seen_count"), 5);
  const std::string text = format_report(report);
  EXPECT_NE(text.find("\n  names to review          2   (1 one-off mentions dropped of 8 spans)\n"), std::string::npos);
  EXPECT_NE(text.find("\nIMPORTED: 5 rows written as memory_items."), std::string::npos);

  // The indexes below depend on this order: rows[1] is nugget 2 and rows[4] is nugget 5. Text
  // order agrees with id order only while the ids are single digits.
  const auto rows = con.query("SELECT id, key, kind, value, confidence, user_confirmed, evidence, source_ref "
                              "FROM memory_items WHERE source_ref LIKE 'tessary:%' ORDER BY source_ref");
  ASSERT_EQ(rows.size(), 5u);
  for (const auto& r : rows) {
    EXPECT_EQ(r.get_text("kind"), "nugget");
    for (const char* name : {"Zelda", "Quincy", "Xavier"})
      EXPECT_EQ(r.get_text("value").find(name), std::string::npos) << "names reach no row: " << r.get_text("value");
    // The evidence is a JSON array whose single entry is the row's own source_ref.
    EXPECT_EQ(r.get_text("evidence"), "[\"" + r.get_text("source_ref") + "\"]");
  }
  EXPECT_EQ(rows[1].get_int("user_confirmed"), 1) << "corrected by the owner at source";
  EXPECT_DOUBLE_EQ(rows[1].get_double("confidence"), 0.7) << "no confidence: 0.7";
  EXPECT_EQ(rows[4].get_text("key"), "nugget") << "an empty category";

  // The owner confirms nugget 1's row; a second import keeps it and
  // rewrites the rest in place.
  graph::update(con, "memory_items", graph::RecordKey(rows[0].get_int("id")),
                Json{{"value", "The owner's own words"}, {"user_confirmed", 1}});
  con.commit();
  const Json again = apply(corpus, con, clock, true);
  // The confirmed row still counts as written although its text is left alone: four rewritten and
  // one kept make 5.
  EXPECT_EQ(again["written"], 5);
  const auto after = con.query("SELECT id, value FROM memory_items WHERE source_ref LIKE 'tessary:%' ORDER BY source_ref");
  ASSERT_EQ(after.size(), 5u);
  // Equal ids show that the second run found the existing rows by their source and did not delete
  // and insert them afresh.
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].get_int("id"), rows[i].get_int("id"));
  EXPECT_EQ(after[0].get_text("value"), "The owner's own words");
  EXPECT_EQ(after[2].get_text("value"), rows[2].get_text("value"));
}

// The command as the owner runs it: the sorted JSON survey, the plain
// report, the refused execute and the refused link, with their exit codes.
TEST_F(nugget_import_corpus, TheCommandLine) {
  three();
  util::ProcessOptions o;
  // HOME and the two QUENDO paths point the child process at the temporary profile. Settings made
  // in this process, such as set_reader_argv, do not reach it, so the command runs with its
  // default reader.
  o.env = std::map<std::string, std::string>{{"HOME", dir.str()},
                                             {"PATH", "/usr/bin:/bin"},
                                             {"QUENDO_DB", (dir / "profile/quendo.db").string()},
                                             {"QUENDO_CONFIG", (dir / "profile/config.yaml").string()}};
  o.timeout = std::chrono::seconds(120);
  // Takes the arguments by value because it puts the program and its subcommand in front of them.
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {core_program(), "nugget-import"});
    return util::run_process(args, o);
  };
  const auto survey = run({"--corpus", corpus, "--json"});
  ASSERT_EQ(survey.exit_code, 0) << survey.error_output;
  // Parsing into the ordered Json keeps the keys as they were printed. A plain nlohmann::json
  // would sort them itself, and the is_sorted check below would pass whatever the command wrote.
  const Json printed = Json::parse(survey.output);
  std::vector<std::string> keys;
  for (auto it = printed.begin(); it != printed.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(printed["nuggets_total"], 3);
  EXPECT_EQ(printed["sources"], Json({{"chat", 1}, {"notes", 2}}));
  // The survey printed without --execute has no executed key, whereas a dry run through apply
  // reports it as false.
  EXPECT_FALSE(printed.contains("executed"));
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(survey.output.rfind("{\n  \"by_category\": {\n    \"habit\": 1,", 0), 0u) << "indent 2";

  const auto plain = run({"--corpus", corpus});
  ASSERT_EQ(plain.exit_code, 0);
  EXPECT_EQ(plain.output.rfind("tessary corpus \xE2\x80\x94 what an import WOULD write\n", 0), 0u);

  const auto before = memory_rows();
  const auto execute = run({"--corpus", corpus, "--execute"});
  EXPECT_NE(execute.exit_code, 0);
  EXPECT_NE(execute.error_output.find(" is not installed; scrub would fall back to dictionary-only and pass unvaulted "
                                      "names through to graph labels and spoken questions"),
            std::string::npos)
      << execute.error_output;
  EXPECT_EQ(memory_rows(), before);

  fs::create_symlink(corpus, dir / "link.db");
  const auto link = run({"--corpus", (dir / "link.db").string(), "--json"});
  EXPECT_NE(link.exit_code, 0);
  EXPECT_NE(link.error_output.find("nugget_source_unavailable"), std::string::npos);
  // A refused command leaves standard output empty, so a caller that parses the JSON never gets
  // half a report.
  EXPECT_TRUE(link.output.empty());
}

// Counts run from c0:9 down to c8:1, so nine categories show eight and then "..."; once c8 is
// erased, the line ends at c7:2 with no dots. The report holds just two keys, so format_report
// must also cope with the others being absent.
TEST(nugget_import_report, CategoryLineShowsEightLargest) {
  Json cats = Json::object();
  for (int i = 0; i < 9; ++i) cats["c" + std::to_string(i)] = 9 - i;
  Json report{{"by_category", cats}, {"ner_backstop_installed", true}};
  const std::string text = format_report(report);
  EXPECT_NE(text.find("\n  categories               c0:9, c1:8, c2:7, c3:6, c4:5, c5:4, c6:3, c7:2, ...\n"),
            std::string::npos)
      << text;
  cats.erase("c8");
  report["by_category"] = cats;
  EXPECT_NE(format_report(report).find("c7:2\n"), std::string::npos);
  // The recogniser is marked as installed here, so its own blocker is gone and one line remains.
  EXPECT_EQ(blockers(report).size(), 1u) << "the owner-attended line always stays";
}

// Hostile or broken readers: every breach is nugget_source_unavailable with
// nothing written, and an opened snapshot is always closed.
class nugget_import_reader : public ::testing::Test {
 protected:
  void SetUp() override {
    corpus = (fs::canonical(dir.path()) / "nuggets.db").string();
    // Some content is needed because an empty file is refused before a reader starts. It need not
    // be SQLite, since the replies come from the script.
    std::ofstream(corpus) << "not read by the fake";
    con = store::Db::open(store::testing::fresh_db_copy(dir / "profile"));
  }
  void TearDown() override { set_reader_argv({}); }
  // Wraps a value as a successful tool result. The payload travels in structuredContent and the
  // content list stays empty.
  static Json answer(const Json& value) {
    return Json{{"result", {{"content", Json::array()}, {"structuredContent", value}, {"isError", false}}}};
  }
  // A reply that keeps the contract, which the breach cases alter one field at a time. Nugget ids
  // are integers in ascending order, while corrected and deleted ids are decimal strings that must
  // name a listed nugget. The confidence may be null.
  static Json metadata() {
    return Json{{"snapshot_id", std::string(32, 's')},
                {"nuggets", Json::array({{{"id", 1}, {"category", "habit"}, {"confidence", 0.5}},
                                         {{"id", 2}, {"category", "fact"}, {"confidence", nullptr}}})},
                {"events", Json::array({{{"event_date", "2020"}, {"date_precision", nullptr}}})},
                {"sources", Json::array({{{"type", "chat"}, {"count", 1}}})},
                {"corrected_ids", Json::array({"2"})},
                {"deleted_ids", Json::array()}};
  }
  // after must repeat the id the request asked to continue from, 0 for the first page. next is the
  // id to continue from, or null on the last page.
  static Json page(std::int64_t after, Json items, Json next) {
    return Json{{"snapshot_id", std::string(32, 's')}, {"after_id", after}, {"items", std::move(items)},
                {"next_after_id", std::move(next)}};
  }
  // Category and confidence must match what the metadata gave for the same id, so a page built
  // from other values counts as a breach.
  static Json item(std::int64_t id, const std::string& cat, Json conf, Json content = "text") {
    return Json{{"id", id}, {"content", std::move(content)}, {"category", cat}, {"confidence", std::move(conf)}};
  }
  // Writes the fake's script and points the import at it. meta_step is a single reply, while
  // page_steps is an array consumed in call order, one entry for each nugget_page call.
  void serve(const Json& meta_step, const Json& page_steps) {
    const fs::path script = dir / "script.json";
    Json tools = Json::array();
    for (const char* name : {"nugget_metadata", "nugget_page", "nugget_close"})
      tools.push_back({{"name", name}, {"description", "reader"}, {"inputSchema", {{"type", "object"}}}});
    std::ofstream(script) << Json{{"tools", tools},
                                  {"calls",
                                   {{"nugget_metadata", Json::array({meta_step})},
                                    {"nugget_page", page_steps},
                                    {"nugget_close", Json::array({answer(Json{{"closed", true}})})}}}}
                                 .dump();
    // Several cases run in one directory. A log left from the previous case could hold its
    // nugget_close and make closed() true for a reader that was never closed.
    std::filesystem::remove(dir / "log.jsonl");
    set_reader_argv({testing::peers::fake_mcp_program(), "--script", script.string(), "--log", (dir / "log.jsonl").string()});
  }
  // Reads one JSON object per line; a log that does not exist gives an empty list.
  std::vector<Json> log() {
    std::vector<Json> out;
    std::ifstream in(dir / "log.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // Looks for the close request as the fake received it, so it shows that the import asked for the
  // close, whatever the reply was.
  bool closed() {
    for (const auto& l : log())
      if (l.contains("request") && l["request"].value("method", "") == "tools/call" &&
          l["request"]["params"]["name"] == "nugget_close")
        return true;
    return false;
  }
  kavio::util::testing::TempDir dir;
  std::string corpus;
  store::Db con;
  util::FixedClock clock{*util::parse_iso_utc("2026-03-10T12:00:00Z")};
};

TEST_F(nugget_import_reader, GoodReplyAndTheReadersEnvironment) {
  WithRecogniser ner;
  // Two pages: the first ends with next id 1, so the second request continues after 1 and gets
  // nugget 2, whose null content is not written. That leaves 1 row.
  serve(answer(metadata()),
        Json::array({answer(page(0, Json::array({item(1, "habit", 0.5)}), 1)),
                     answer(page(1, Json::array({item(2, "fact", nullptr, nullptr)}), nullptr))}));
  // Planted in this process only to show that the reader does not inherit it; the list of names
  // checked below has no room for it.
  kavio::util::testing::ScopedEnv env{{"KAVIO_SECRET_PROBE", "must not pass"}};
  const Json report = apply(corpus, con, clock, true);
  EXPECT_EQ(report["written"], 1) << "a null content reads as empty and is not written";
  EXPECT_TRUE(closed());
  const Json start = log().front()["start"];
  // The reader sees the grant and the three basics only (the fake logs names).
  EXPECT_EQ(start["env"], Json({"HOME", "KAVIO_NUGGET_DB", "LANG", "PATH"}));
}

TEST_F(nugget_import_reader, BreachesReadNothing) {
  WithRecogniser ner;
  // Starts from a fresh valid reply each time, so a changed field cannot carry over into another
  // case.
  const auto with = [](const char* key, Json value) {
    Json m = metadata();
    m[key] = std::move(value);
    return m;
  };
  // Pages that fit the valid metadata. In the cases that break the metadata they would let the
  // import succeed, so the exception must come from the metadata check.
  const Json good_pages = Json::array({answer(page(0, Json::array({item(1, "habit", 0.5), item(2, "fact", nullptr)}), nullptr))});
  Json extra = metadata();
  extra["more"] = 1;
  Json bool_id = metadata();
  // true stands where id 1 was; a check that converted it to a number would read 1 and notice
  // nothing.
  bool_id["nuggets"][0]["id"] = true;
  Json descending = metadata();
  // The ids become 1 and 1, so equal neighbours must be refused as well: the order is strictly
  // ascending.
  descending["nuggets"][1]["id"] = 1;
  Json bool_conf = metadata();
  bool_conf["nuggets"][0]["confidence"] = true;
  // Each case is a name, the metadata reply, the page replies and whether a snapshot was opened
  // and so must be closed. The first three give no usable metadata, hence false; the short
  // snapshot id is refused but still has to be closed. Sizes sit just past the limits: 262'145
  // bytes against 262'144 for a nugget, 8'388'700 against 8'388'608 for a reply. A next id of 0
  // after page 0 would ask for the same page again.
  const std::vector<std::tuple<std::string, Json, Json, bool>> cases = {
      {"error result", Json{{"result", {{"content", Json::array({{{"type", "text"}, {"text", "no"}}})}, {"isError", true}}}},
       good_pages, false},
      {"not json", Json{{"result", {{"content", Json::array({{{"type", "text"}, {"text", "{nope"}}})}, {"isError", false}}}},
       good_pages, false},
      {"oversize", Json{{"oversize_bytes", 8'388'700}}, good_pages, false},
      {"other keys", answer(extra), good_pages, true},
      {"boolean id", answer(bool_id), good_pages, true},
      {"ids not ascending", answer(descending), good_pages, true},
      {"boolean confidence", answer(bool_conf), good_pages, true},
      {"short snapshot id", answer(with("snapshot_id", std::string(23, 's'))), good_pages, true},
      {"corrected id not listed", answer(with("corrected_ids", Json::array({"99"}))), good_pages, true},
      {"deleted id not decimal", answer(with("deleted_ids", Json::array({"01"}))), good_pages, true},
      {"repeated id", answer(with("corrected_ids", Json::array({"2", "2"}))), good_pages, true},
      {"page out of step", answer(metadata()),
       Json::array({answer(page(5, Json::array({item(1, "habit", 0.5), item(2, "fact", nullptr)}), nullptr))}), true},
      {"page item differs", answer(metadata()),
       Json::array({answer(page(0, Json::array({item(1, "other", 0.5), item(2, "fact", nullptr)}), nullptr))}), true},
      {"page misses a nugget", answer(metadata()),
       Json::array({answer(page(0, Json::array({item(1, "habit", 0.5)}), nullptr))}), true},
      {"next id behind", answer(metadata()),
       Json::array({answer(page(0, Json::array({item(1, "habit", 0.5)}), 0))}), true},
      {"nugget too large", answer(metadata()),
       Json::array({answer(page(0, Json::array({item(1, "habit", 0.5, std::string(262'145, 'x')), item(2, "fact", nullptr)}),
                                nullptr))}),
       true},
  };
  const auto before = *con.scalar_int("SELECT count(*) FROM memory_items");
  for (const auto& [name, meta, pages, opened] : cases) {
    serve(meta, pages);
    EXPECT_THROW(apply(corpus, con, clock, true), NuggetSourceUnavailable) << name;
    // This holds for the page breaches too, where the metadata was already accepted: no row may be
    // written before the pages have passed.
    EXPECT_EQ(*con.scalar_int("SELECT count(*) FROM memory_items"), before) << name;
    if (opened) { EXPECT_TRUE(closed()) << name; }
  }
  // The dry run of a corpus whose metadata names a corrected id that is no nugget.
  serve(answer(with("corrected_ids", Json::array({"99"}))), good_pages);
  // The survey reads no pages, so the metadata check alone has to refuse this corpus.
  EXPECT_THROW(plan(corpus), NuggetSourceUnavailable);
}

}  // namespace
}  // namespace kavio::onboarding::nugget_import
