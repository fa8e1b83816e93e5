// The corpus reader over a temporary notes folder and designated folder,
// listed and read through the native server's own corpus handlers in
// process, with the model's answers scripted per document.
#include "connectors/corpus/reading.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "connectors/corpus/corpus.hpp"
#include "connectors/messages/testing/spool_testing.hpp"
#include "mcp/native/handlers.hpp"
#include "store/db.hpp"

namespace kavio::connectors::corpus {
namespace {

namespace fs = std::filesystem;

const std::string PLEDGE = "- I'll send the report 2026-08-03T17:00:00+01:00";

Json extraction(const std::string& kind, const std::string& what, const std::string& quote,
                const std::string& who = "me") {
  return Json{{"kind", kind}, {"who", who}, {"what", what}, {"when", nullptr}, {"confidence", 0.8}, {"quote", quote}};
}

class corpus_reading : public messages::testing::SpoolFixture {
 protected:
  void SetUp() override {
    SpoolFixture::SetUp();
    con_ = open();
    docs_ = fs::canonical(dir_) / "docs";
    fs::create_directories(docs_);
    reader_.native = [](store::Db&, const Json&, const util::Clock&, const std::string& source,
                        const std::string& tool, const Json& args) -> Json {
      EXPECT_EQ(source, "corpus");
      if (tool == "corpus_index") return mcp::native_server::handlers::corpus_index(args);
      if (tool == "corpus_file") return mcp::native_server::handlers::corpus_file(args);
      if (tool == "corpus_paths") return mcp::native_server::handlers::corpus_paths(args);
      throw std::runtime_error("unexpected tool");
    };
    reader_.ask = [this](const std::string& system, const std::string& user, const Json&) {
      ++asks_;
      system_ = system;
      if (during_ask_) during_ask_();
      for (const auto& [needle, reply] : replies_)
        if (user.find(needle) != std::string::npos) return reply;
      return Json{{"extractions", Json::array()}};
    };
  }
  void TearDown() override {
    con_.close();
    SpoolFixture::TearDown();
  }
  fs::path note(const std::string& text) {
    return fs::path(save_note(con_, text)["path"].get<std::string>());
  }
  void designate(const fs::path& folder) {
    change_roots(con_, read_corpus_settings(cfg_), "add_root", folder.string());
    con_.commit();
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  Json scan() { return scan_report(con_, cfg_, clock_, reader_); }
  long long count(const std::string& sql, const std::vector<store::Param>& params = {}) {
    return *con_.scalar_int(sql, params);
  }

  store::Db con_;
  fs::path docs_;
  Reader reader_;
  std::vector<std::pair<std::string, Json>> replies_;
  std::function<void()> during_ask_;
  int asks_ = 0;
  std::string system_;
};

TEST_F(corpus_reading, TimestampsAndCommitmentPhrases) {
  EXPECT_EQ(offset_instants("due 2026-08-03T17:00:00+01:00."), std::vector<std::string>{"2026-08-03T16:00:00Z"});
  EXPECT_EQ(offset_instants("2026-08-03T17:00Z or 2026-08-03T18:00+01:00"),
            std::vector<std::string>{"2026-08-03T17:00:00Z"});
  EXPECT_EQ(offset_instants("2026-08-03T17:00Z, 2026-08-04T17:00Z").size(), 2u);
  EXPECT_TRUE(offset_instants("12026-08-03T17:00Z").empty());
  EXPECT_TRUE(offset_instants("2026-08-03T17:00:00+01:001").empty());
  EXPECT_TRUE(offset_instants("2026-08-03T17:00:00").empty());
  EXPECT_TRUE(offset_instants("2026-02-30T17:00Z").empty());
  EXPECT_EQ(owner_commitment_rest("  * I'll send it"), " send it");
  EXPECT_EQ(owner_commitment_rest("I PROMISE TO call"), " call");
  EXPECT_EQ(owner_commitment_rest("I'm going to go"), " go");
  EXPECT_FALSE(owner_commitment_rest("I willingly went"));
  EXPECT_FALSE(owner_commitment_rest("Sam will send it"));
}

TEST_F(corpus_reading, GroundingTable) {
  const std::string doc =
      "Plan\n- I'll send the report 2026-08-03T17:00:00+01:00\nSam promised to call.\n"
      "Deadline: filing due 2026-09-01T12:00:00Z and again 2026-09-02T12:00:00Z\nSubmit forms soon\n";
  struct Case {
    const char* name;
    Json item;
    bool kept;
    std::string what, when;
    bool pledge;
  } cases[] = {
      {"owner pledge", extraction("promise", "send the report", PLEDGE), true, "send the report",
       "2026-08-03T16:00:00Z", true},
      {"case differences", extraction("promise", "SEND THE REPORT", "- i'll send the REPORT 2026-08-03T17:00:00+01:00"),
       true, "SEND THE REPORT", "2026-08-03T16:00:00Z", true},
      {"what outside the quote", extraction("promise", "mail it", "I'll send the report"), true, "send the report", "",
       true},
      {"quote not in document", extraction("promise", "send", "I'll send the slides"), false, "", "", false},
      {"another person's promise", extraction("promise", "call", "Sam promised to call", "Sam"), true, "call", "", false},
      {"who absent from the document", extraction("promise", "call", "Sam promised to call", "Alex"), false, "", "",
       false},
      {"two instants", extraction("deadline", "filing", "filing due 2026-09-01T12:00:00Z and again 2026-09-02T12:00:00Z"),
       false, "", "", false},
      {"no offset", extraction("deadline", "Submit forms", "Submit forms soon"), false, "", "", false},
      {"logistics", extraction("logistics_change", "Submit forms soon", "Submit forms soon"), true,
       "Submit forms soon", "", false},
      {"unknown kind", extraction("mood", "Plan", "Plan"), false, "", "", false},
  };
  for (const auto& c : cases) {
    const auto items = ground(Json{{"extractions", Json::array({c.item})}}, doc);
    ASSERT_EQ(items.size(), c.kept ? 1u : 0u) << c.name;
    if (!c.kept) continue;
    EXPECT_EQ(items[0].what, c.what) << c.name;
    EXPECT_EQ(items[0].when.value_or(""), c.when) << c.name;
    EXPECT_EQ(items[0].owner_pledge, c.pledge) << c.name;
  }
  const auto you = ground(Json{{"extractions", Json::array({extraction("promise", "send the report", PLEDGE, "you")})}},
                          doc);
  ASSERT_EQ(you.size(), 1u);
  EXPECT_EQ(you[0].who, "me");
}

TEST_F(corpus_reading, OwnerNoteBecomesAPromiseAndAnEditSupersedesIt) {
  const fs::path path = note(PLEDGE);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  replies_ = {{"send the report", Json{{"extractions", Json::array({extraction("promise", "send the report", PLEDGE)})}}}};
  const Json r = scan();
  EXPECT_EQ(r["processed"], 1);
  EXPECT_EQ(r["owner_promises"], 1);
  const std::string ref = "corpus:" + path.string();
  const auto p = con_.query_one("SELECT * FROM promises WHERE source = 'corpus'");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->get_text("due_by"), "2026-08-03T16:00:00Z");
  EXPECT_EQ(p->get_text("due_basis"), "explicit_date");
  EXPECT_EQ(p->get_text("direction"), "owner_to_other");
  EXPECT_EQ(p->get_int("user_confirmed"), 0);
  EXPECT_EQ(Json::parse(p->get_text("provenance")), Json::array({ref}));
  EXPECT_TRUE(store::kv_get(con_, "corpus.last_report"));
  EXPECT_EQ(count("SELECT last_error IS NULL FROM heartbeats WHERE connector = 'corpus'"), 1);

  // Unchanged: no model call.
  const int asked = asks_;
  EXPECT_EQ(scan()["processed"], 0);
  EXPECT_EQ(asks_, asked);

  // Edited: the old row is superseded, the new one written.
  const std::string edited = "- I'll send the report 2026-08-04T09:00:00Z";
  write(path, edited + "\n");
  replies_ = {{"send the report", Json{{"extractions", Json::array({extraction("promise", "send the report", edited)})}}}};
  store::kv_set(con_, WALK_AFTER_KEY, "");
  con_.commit();
  EXPECT_EQ(scan()["owner_promises"], 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM promises WHERE source = 'corpus' AND status = 'superseded'"), 1);
  EXPECT_EQ(*con_.scalar_text("SELECT due_by FROM promises WHERE source = 'corpus' AND status = 'open'"),
            "2026-08-04T09:00:00Z");

  // An owner-confirmed promise outlives the next edit.
  con_.exec("UPDATE promises SET user_confirmed = 1 WHERE status = 'open' AND source = 'corpus'");
  con_.commit();
  write(path, "nothing here any more\n");
  store::kv_set(con_, WALK_AFTER_KEY, "");
  con_.commit();
  scan();
  EXPECT_EQ(count("SELECT COUNT(*) FROM promises WHERE source = 'corpus' AND status = 'open' AND user_confirmed = 1"), 1);
}

TEST_F(corpus_reading, ADesignatedFolderGivesAFactAndRemovingItWithdrawsIt) {
  const fs::path doc = docs_ / "plan.md";
  write(doc, "Notes\n" + PLEDGE + "\nLaunch deadline 2026-10-01T09:00:00+02:00\n");
  designate(docs_);
  replies_ = {{"Launch",
               Json{{"extractions", Json::array({extraction("promise", "send the report", PLEDGE),
                                                 extraction("deadline", "Launch", "Launch deadline 2026-10-01T09:00:00+02:00")})}}}};
  const Json r = scan();
  EXPECT_EQ(r["processed"], 1);
  EXPECT_EQ(r["owner_promises"], 0);
  EXPECT_EQ(r["references"], 1);
  EXPECT_EQ(r["other_facts"], 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM promises"), 0);
  const std::string ref = "corpus:" + doc.string();
  const auto fact = con_.query_one("SELECT key, value FROM person_profile WHERE key LIKE 'corpus.reference.%'");
  ASSERT_TRUE(fact);
  EXPECT_EQ(fact->get_text("value").rfind("Document mentions: ", 0), 0u);
  const auto ev = con_.query_one("SELECT ts, type, payload FROM events WHERE source = 'corpus'");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->get_text("ts"), "2026-10-01T07:00:00Z");
  EXPECT_EQ(ev->get_text("type"), "deadline");
  EXPECT_EQ(Json::parse(ev->get_text("payload"))["provenance"], Json::array({ref}));
  EXPECT_EQ(*store::kv_get(con_, WALK_AFTER_KEY), doc.string());

  // Removing the folder withdraws the fact and the event and clears the
  // walk position, so the next pass is not refused.
  change_roots(con_, read_corpus_settings(cfg_), "remove_root", docs_.string(),
               [&] { retire_missing(con_, cfg_, clock_, reader_.native); });
  con_.commit();
  EXPECT_EQ(count("SELECT COUNT(*) FROM person_profile WHERE key LIKE 'corpus.%'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE source = 'corpus'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sys_kv WHERE key LIKE 'corpus.file.%'"), 0);
  EXPECT_EQ(*store::kv_get(con_, WALK_AFTER_KEY), "");
  EXPECT_NO_THROW(scan());
}

TEST_F(corpus_reading, AStaleWalkPositionIsClearedBeforeTheIndex) {
  designate(docs_);
  write(docs_ / "a.md", "a");
  store::kv_set(con_, WALK_AFTER_KEY, "/nowhere/else.md");
  con_.commit();
  EXPECT_EQ(scan()["visited"], 1);
  // The tool itself refuses such a position.
  EXPECT_THROW(mcp::native_server::handlers::corpus_index(
                   Json{{"roots", Json::array({docs_.string()})}, {"after", "/nowhere/else.md"}}),
               mcp::ToolRefusal);
}

TEST_F(corpus_reading, ConfirmedEventRoleKeepsItsEventAndDeletedDocumentsRetire) {
  const fs::path doc = docs_ / "dates.txt";
  write(doc, "Dentist 2026-11-02T10:00:00Z\n");
  designate(docs_);
  replies_ = {{"Dentist", Json{{"extractions", Json::array({extraction("date", "Dentist", "Dentist 2026-11-02T10:00:00Z")})}}}};
  scan();
  const auto id = *con_.scalar_int("SELECT id FROM events WHERE source = 'corpus'");
  con_.exec("INSERT INTO agenda_event_roles (event_ref, role, judged_at, user_confirmed) VALUES (?, 'attend', ?, 1)",
            {"event:" + std::to_string(id), util::iso_utc(clock_.now())});
  con_.commit();
  fs::remove(doc);
  const Json r = scan();
  EXPECT_EQ(r["retired"], 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE source = 'corpus'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sys_kv WHERE key LIKE 'corpus.file.%'"), 0);
}

TEST_F(corpus_reading, TwentyChangedDocumentsAreReadEightAPassInOrder) {
  designate(docs_);
  for (int i = 0; i < 20; ++i) write(docs_ / ("d" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".md"), "x");
  Json r = scan();
  EXPECT_EQ(r["processed"], 8);
  EXPECT_EQ(r["visited"], 8);
  EXPECT_EQ(*store::kv_get(con_, WALK_AFTER_KEY), (docs_ / "d07.md").string());
  r = scan();
  EXPECT_EQ(r["processed"], 8);
  EXPECT_EQ(*store::kv_get(con_, WALK_AFTER_KEY), (docs_ / "d15.md").string());
  r = scan();
  EXPECT_EQ(r["processed"], 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sys_kv WHERE key LIKE 'corpus.file.%'"), 20);
  EXPECT_EQ(asks_, 20);
}

TEST_F(corpus_reading, ConsentWithdrawnMidPassEndsWithTheEmptyReport) {
  designate(docs_);
  write(docs_ / "a.md", PLEDGE);
  write(docs_ / "b.md", PLEDGE);
  during_ask_ = [&] {
    store::Db other = open();
    other.exec("INSERT OR REPLACE INTO source_permissions (source, collect, derive, proactive) VALUES ('corpus', 0, 0, 0)");
    other.commit();
  };
  const Json r = scan();
  EXPECT_EQ(r["processed"], 0);
  EXPECT_EQ(r["visited"], 0);
  EXPECT_EQ(asks_, 1);
  EXPECT_FALSE(store::kv_get(con_, "corpus.last_report"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sys_kv WHERE key LIKE 'corpus.file.%'"), 0);
  // Off from the start: the empty report, no call at all.
  EXPECT_EQ(scan()["visited"], 0);
  EXPECT_EQ(asks_, 1);
}

TEST_F(corpus_reading, FailuresCountPerFileAndLargeFilesArePassedOver) {
  designate(docs_);
  write(docs_ / "big.md", std::string(2048, 'x'));
  write(docs_ / "ok.md", "fine");
  write(docs_ / "old.md", "written long ago");
  set_mtime(docs_ / "old.md", 1772366400 - 2 * 86400);   // two days before the clock
  cfg_["corpus"] = Json{{"max_file_kb", 1}};
  cfg_["processing"] = Json{{"lookback_hours", 24}};
  reader_.ask = [](const std::string&, const std::string& user, const Json&) -> Json {
    if (user == "fine") throw std::runtime_error("model down");
    return Json{{"extractions", Json::array()}};
  };
  const Json r = scan();
  EXPECT_EQ(r["processed"], 0);
  EXPECT_EQ(r["failed"], 1);
  EXPECT_EQ(r["visited"], 3);
  EXPECT_EQ(*con_.scalar_text("SELECT last_error FROM heartbeats WHERE connector = 'corpus'"), "1 file(s) failed");
}

TEST_F(corpus_reading, NotesSizesAndNames) {
  EXPECT_NO_THROW(note(std::string(65536, 'a')));
  EXPECT_THROW(note(std::string(65537, 'a')), IntakeError);
  const auto a = note("one"), b = note("two");
  EXPECT_NE(a, b);
  EXPECT_TRUE(is_configured(con_, cfg_));
}

// A file name that is not UTF-8 is counted and passed over; the others are
// read, and the pass does not fail (no index failure, no back-off).
TEST_F(corpus_reading, ANameThatIsNotUtf8IsCountedAndTheOthersAreRead) {
  designate(docs_);
  write(docs_ / "note.md", "plain words");
  write(docs_ / "x\xff.md", "hidden words");
  const Json r = scan();
  EXPECT_EQ(r["processed"], 1);
  EXPECT_EQ(r["failed"], 0);
  EXPECT_EQ(r["visited"], 1);
  EXPECT_EQ(r["unreadable_names"], 1);
  EXPECT_EQ(r["skipped"], Json::array({"1 file name could not be read"}));
  EXPECT_EQ(asks_, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM heartbeats WHERE connector = 'corpus' AND last_error IS NULL"), 1);
  // The index answer travels as JSON text: it must serialise.
  const Json index = mcp::native_server::handlers::corpus_index(Json{{"roots", Json::array({docs_.string()})}});
  EXPECT_NO_THROW((void)index.dump());
  EXPECT_EQ(index["unreadable_names"], 1);
}

// Binary files named .md never reach the model and are counted; text with a
// few stray bytes is still read.
TEST_F(corpus_reading, FilesThatAreNotTextAreSkippedAndCounted) {
  designate(docs_);
  std::string stray = std::string(200, 'a') + "\xe9t\xe9";   // Latin-1 accents in a UTF-8 file
  write(docs_ / "a.md", std::string("PNG\0\0\0binary", 12));
  std::string mostly_invalid;
  for (int i = 0; i < 4000; ++i) mostly_invalid += i % 2 ? "\xff\xfe" : "ab";
  write(docs_ / "b.md", mostly_invalid);
  write(docs_ / "c.md", stray);
  std::vector<std::string> asked;
  reader_.ask = [&](const std::string&, const std::string& user, const Json&) {
    asked.push_back(user);
    return Json{{"extractions", Json::array()}};
  };
  const Json r = scan();
  EXPECT_EQ(r["not_text"], 2);
  EXPECT_EQ(r["processed"], 1);
  EXPECT_EQ(r["failed"], 0);
  EXPECT_EQ(r["skipped"], Json::array({"2 files are not text"}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].substr(0, 200), std::string(200, 'a'));
  // Unchanged, they are passed over on their receipt the next time.
  const Json again = scan();
  EXPECT_EQ(again["not_text"], 0);
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_FALSE(looks_like_text(std::string("a\0b", 3)));
  EXPECT_TRUE(looks_like_text("plain \xc3\xa9 text"));
  EXPECT_TRUE(looks_like_text(""));
}

}  // namespace
}  // namespace kavio::connectors::corpus
