// The Mac readers against fixture stores the tests build under a home
// folder: attributed bodies and store times, the Messages reader's cursor,
// stamp and bounds, Full Disk Access and the framework access states, the
// Calendar mirror and its times, Contacts naming senders and vault people,
// the frame's isolation of a failing reader, and `run mac-readers` through
// to `messages` rows.
#include "connectors/mac/mac.hpp"

// Fixture rows name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "accounts/source_permissions.hpp"
#include "calendar/mac_mirror.hpp"
#include "connectors/mac/access.hpp"
#include "connectors/mac/calendar.hpp"
#include "connectors/mac/contacts.hpp"
#include "connectors/mac/imessage.hpp"
#include "connectors/mac/mac_testing.hpp"
#include "connectors/mac/snapshot.hpp"
#include "connectors/messages/spool.hpp"
#include "connectors/messages/testing/spool_testing.hpp"
#include "context/heartbeats.hpp"
#include "privacy/vault.hpp"
#include "util/process.hpp"

namespace kavio::connectors::mac {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace testing;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// UTF-8 for U+FFFC, the object replacement character that stands in a message's text for an
// attachment. Text made up of it and spaces counts as empty.
const std::string FFFC = "\xEF\xBF\xBC";

// Adds a fixture home folder to the spool fixture. Stores are built under home_, batches appear
// under root_, and clock_ stands still at 2026-03-01T12:00:00Z, which the literal dates in the
// expectations rely on.
class mac_readers : public messages::testing::SpoolFixture {
 protected:
  void SetUp() override {
    SpoolFixture::SetUp();
    home_ = dir_ / "home";
    fs::create_directories(home_);
    // calendar::sync writes through an installed mirror, so it has to be in place before a test
    // syncs.
    calendar::set_mirror(::kavio::calendar::mac_mirror());
  }
  void TearDown() override {
    calendar::set_eventkit_bridge(std::nullopt);
    contacts::set_framework_bridge(std::nullopt);
    SpoolFixture::TearDown();
  }
  util::Instant now() const { return clock_.now(); }
  util::Instant ago(std::chrono::hours h) const { return now() - h; }

  // Lists batch files directly in the source's folder, so those moved to a subfolder are not
  // counted. The error code makes a folder that does not exist yet give an empty list. Sorting is
  // needed because directory order is unspecified.
  std::vector<fs::path> batches() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ / "imessage", ec))
      if (e.path().extension() == ".ndjson") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Parses one record per line and skips blank lines, so the result's size is the number of
  // records in the batch.
  static std::vector<ordered_json> lines_of(const fs::path& p) {
    std::vector<ordered_json> out;
    std::istringstream in(slurp(p));
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) out.push_back(ordered_json::parse(l));
    return out;
  }
  // Writes a row straight into the table, past the spool, with sender_name left null. The contacts
  // tests depend on that null to see which rows a pass has named.
  void insert_message(store::Db& con, const std::string& source, const std::string& id, const std::string& sender,
                      bool from_me = false) {
    con.exec("INSERT INTO messages (source, source_record_id, chat_id, sender_raw, ts, body, is_from_me)"
             " VALUES (?, ?, 'c', ?, '2026-03-01T10:00:00Z', 'hi', ?)",
             {source, id, sender, from_me});
    con.commit();
  }

  fs::path home_;
};

// ---- attributed bodies and times -------------------------------------------

TEST_F(mac_readers, DecodeAttributedBodyFitsTheShapeOrGivesNothing) {
  const std::string t300(300, 'x');
  // Head 0x81 is followed by a two-byte length, low byte first: 2C 01 is 0x2C + 0x01 * 256 = 44 +
  // 256 = 300.
  const std::string head81 = std::string("\x81\x2C\x01", 3);
  // Everything up to the plus sign that comes before the length head; each case appends its own
  // head and text. The plus is the fifth byte after the class name, well inside the 16 bytes
  // searched.
  const std::string prefix = "\x04\x0bstreamtypedNSString\x01\x94\x84\x01+";
  struct Case {
    const char* name;
    std::string blob, expected;
  };
  // Heads with zero bytes are built with an explicit size, because a string made from a plain
  // literal ends at the first zero. The length counts stored bytes, not decoded ones: the invalid
  // UTF-8 case declares 3 and yields 5, as the bad byte becomes a three-byte U+FFFD. Its literal
  // is split so that the b is not read as part of the hex escape.
  const std::vector<Case> cases = {
      {"empty blob", "", ""},
      {"short text", attributed_body("Here is the photo"), "Here is the photo"},
      {"mutable string", attributed_body("hej", "NSMutableString"), "hej"},
      {"head 0x81 with 300 bytes", prefix + head81 + t300 + "\x86", t300},
      {"head 0x81 with 299 bytes", prefix + head81 + std::string(299, 'x'), ""},
      {"head 0x82 three bytes", prefix + std::string("\x82\x05\x00\x00", 4) + "hello", "hello"},
      {"head 0x83 four bytes", prefix + std::string("\x83\x02\x00\x00\x00", 5) + "ok", "ok"},
      {"unknown head", prefix + std::string("\x84\x05") + "hello", ""},
      {"head cut short", prefix + std::string("\x81\x05"), ""},
      {"no class name", std::string("\x04\x0bstreamtypedNSObject\x01+\x05hello"), ""},
      {"no plus within 16 bytes", std::string("NSString") + std::string(16, '\x01') + "+\x02hi", ""},
      {"plus at the end", std::string("NSString\x01+"), ""},
      {"length zero", prefix + std::string(1, '\0') + "x", ""},
      {"length past the end", prefix + "\x10" + "short", ""},
      {"invalid utf-8", prefix + "\x03" + "a\xff" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(imessage::decode_attributed_body(c.blob), c.expected) << c.name;
}

TEST_F(mac_readers, AppleTimeReadsSecondsAndNanosecondsAsOneInstant) {
  const util::Instant at = util::Instant{std::chrono::seconds(1772366400)};   // 2026-03-01T12:00:00Z
  // 1772366400 - 978307200 = 794059200. That is below NANOSECOND_THRESHOLD and is read as seconds;
  // multiplied by 1000000000 it is far above the threshold and is read as nanoseconds.
  const std::int64_t secs = apple_seconds(at);
  EXPECT_EQ(imessage::apple_time(store::Value(secs)), at);
  EXPECT_EQ(imessage::apple_time(store::Value(secs * 1000000000LL)), at);
  EXPECT_EQ(imessage::apple_time(store::Value(static_cast<double>(secs))), at);
  // The smallest value that is accepted: one second after the store's epoch.
  EXPECT_EQ(imessage::apple_time(store::Value(std::int64_t{1})), util::Instant{std::chrono::seconds(imessage::APPLE_EPOCH + 1)});
  // Zero, a negative number, null and text are refused. The text is not converted, although its
  // digits would make a plausible time.
  for (const store::Value& v : {store::Value(std::int64_t{0}), store::Value(std::int64_t{-5}), store::Value(nullptr),
                                store::Value(std::string("800000000"))})
    EXPECT_FALSE(imessage::apple_time(v).has_value());
}

// Ten rows go in and four records come out: g-text, g-photo, g-mine and g-room. The other six each
// have one reason to be dropped, so a failure points at a single rule of to_record.
TEST_F(mac_readers, RowsThatAreNoMessageGiveNoRecord) {
  const auto ns = apple_nanoseconds(ago(std::chrono::hours(1)));
  MessagesStore store(home_);
  // Row ids follow the order of this list from 1 to 10, which the join row and the cursor checks
  // below rely on. The two numbers after the account field mark the reaction (2000) and the group
  // rename (2).
  store.add({
      {"g-text", "hello", {}, "+4915123456789", ns, false, {}, 0, 0, "iMessage;-;+4915123456789"},
      {"g-reaction", "Loved \"hello\"", {}, "+4915123456789", ns, false, {}, 2000, 0},
      {"g-rename", "", {}, "+4915123456789", ns, false, {}, 0, 2},
      {"g-attachment", FFFC, {}, "+4915123456789", ns, false},
      {"g-no-time", "hello", {}, "+4915123456789", nullptr, false},
      {"", "hello", {}, "+4915123456789", ns, false},
      {"g-no-sender", "hello", {}, "", ns, false},
      {"g-photo", " " + FFFC + " ", attributed_body("Here is the photo"), "anna@example.org", ns, false},
      {"g-mine", "on my way", {}, "", ns, true, "E:robin@example.org"},
      {"g-room", "all of you", {}, "+4917000000001", ns, false, {}, 0, 0, "", "chat4711"},
  });
  {
    // A message of two chats is read once, with the first chat.
    auto db = store::Db::open(store.path().string());
    db.exec("INSERT INTO chat (guid) VALUES ('iMessage;+;group-2')");
    // last_insert_rowid is read while the arguments are built, so it still gives the id of the
    // chat inserted just before. Message 1 is g-text, which already has a chat.
    db.exec("INSERT INTO chat_message_join (chat_id, message_id) VALUES (?, 1)", {db.last_insert_rowid()});
    db.commit();
  }
  auto copy = snapshot::opened_copy(store.path());
  const auto rows = imessage::read_rows(copy->db(), 0, std::nullopt);
  // Ten rather than eleven shows that the second chat did not double g-text. read_rows returns the
  // unusable rows too; to_record is what drops them.
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(imessage::read_rows(copy->db(), 0, std::nullopt, 3).size(), 3u);
  // The cursor bound is exclusive: after row id 9 just row 10 remains.
  EXPECT_EQ(imessage::read_rows(copy->db(), 9, std::nullopt).size(), 1u);
  // Keyed by record id, so that the checks below do not depend on row order.
  std::map<std::string, ordered_json> records;
  for (const auto& r : rows)
    if (auto rec = imessage::to_record(r)) records[(*rec)["source_record_id"].get<std::string>()] = *rec;
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records["g-text"]["chat_id"], "iMessage;-;+4915123456789");
  EXPECT_EQ(records["g-text"]["is_from_me"], false);
  EXPECT_EQ(records["g-text"]["attachments_meta"], ordered_json::array());
  // The plain text is a placeholder between spaces, so the body comes from the attributed string
  // instead.
  EXPECT_EQ(records["g-photo"]["body"], "Here is the photo");
  // Without a chat row the id is built: "any;-;" with the sender for a direct message, "any;+;"
  // with the room name for a group, as g-room shows below.
  EXPECT_EQ(records["g-photo"]["chat_id"], "any;-;anna@example.org");
  // A message from the owner has no handle, so its sender is the account with the "E:" prefix
  // removed.
  EXPECT_EQ(records["g-mine"]["sender_raw"], "robin@example.org");
  EXPECT_EQ(records["g-mine"]["is_from_me"], true);
  EXPECT_EQ(records["g-room"]["chat_id"], "any;+;chat4711");
  EXPECT_EQ(records["g-text"]["ts"], util::iso_utc(ago(std::chrono::hours(1))));
  // The record is an ordered_json, so the order in which to_record adds its keys is the order
  // written to the batch. Comparing lists checks both the set of keys and that order.
  const std::vector<std::string> keys = {"source", "source_record_id", "chat_id", "sender_raw",
                                         "ts", "body", "is_from_me", "attachments_meta"};
  std::vector<std::string> got;
  for (const auto& [k, v] : records["g-text"].items()) got.push_back(k);
  EXPECT_EQ(got, keys);
}

TEST_F(mac_readers, AStoreWithoutTheOptionalColumnsIsRead) {
  // The second argument builds the message table without the optional columns; the reader must
  // leave those out of its query instead of failing on them.
  MessagesStore store(home_, false);
  store.add({{"g1", "plain", {}, "+4915123456789", apple_seconds(ago(std::chrono::hours(2))), false},
             {"g2", "mine", {}, "", apple_seconds(ago(std::chrono::hours(1))), true}});
  auto con = open();
  EXPECT_EQ(imessage::collect(con, cfg_, clock_, home_), 2);
  const auto lines = lines_of(batches().at(0));
  // With neither a handle nor an account to name the owner, the sender falls back to "me".
  EXPECT_EQ(lines[1]["sender_raw"], "me");
  auto copy = snapshot::opened_copy(store.path());
  // The table is dropped in the private copy. A store without it is an error, not an empty result,
  // so a changed schema is not mistaken for a quiet day.
  copy->db().execute_script("DROP TABLE message");
  EXPECT_THROW(imessage::read_rows(copy->db(), 0, std::nullopt), DatabaseFailure);
}

// ---- the Messages reader's cursor, stamp and bounds --------------------------

TEST_F(mac_readers, AFirstReadOfAWeekOldStoreWritesNothingAndSetsTheCursor) {
  MessagesStore store(home_);
  // Eight and seven days old, both outside the first read's 3 days. One time is in nanoseconds and
  // the other in seconds, so the age limit has to work for either unit.
  const auto ids = store.add({{"old1", "a", {}, "+4915123456789", apple_nanoseconds(ago(std::chrono::hours(24 * 8))), false},
                              {"old2", "b", {}, "+4915123456789", apple_seconds(ago(std::chrono::hours(24 * 7))), false}});
  auto con = open();
  EXPECT_EQ(imessage::collect(con, cfg_, clock_, home_), 0);
  EXPECT_TRUE(batches().empty());
  // The cursor moves past rows that were too old to take. Were it left unset, each later run would
  // count as a first read again.
  EXPECT_EQ(store::kv_get(con, imessage::CURSOR_KEY), std::to_string(ids.back()));
  // The heartbeat is touched even when no record was found, which tells a quiet source from one
  // that has stopped.
  EXPECT_TRUE(fs::exists(root_ / "imessage" / ".heartbeat"));
  // The next read takes only what comes after.
  store.add({{"new", "c", {}, "+4915123456789", apple_nanoseconds(ago(std::chrono::hours(24 * 9))), false}});
  // This message is nine days old by its time, yet it is taken: once a cursor exists, the row id
  // decides and the age limit no longer applies.
  EXPECT_EQ(imessage::collect(con, cfg_, clock_, home_), 1);
}

// A run stops at 20000 rows, and the 30 left over must come with the next one. The stamp is what
// could lose them: saved after a partial read, it would make the next run see an unchanged store
// and skip it.
TEST_F(mac_readers, ARunAtTheBoundKeepsTheOldStampAndTheNextContinues) {
  MessagesStore store(home_);
  std::vector<MessageRow> rows;
  const auto ns = apple_nanoseconds(ago(std::chrono::hours(1)));
  for (int i = 0; i < imessage::MAX_ROWS + 30; ++i)
    rows.push_back({"g" + std::to_string(i), "m" + std::to_string(i), {}, "+4915123456789", ns, false});
  const auto ids = store.add(rows);
  auto con = open();
  store::kv_set(con, imessage::CURSOR_KEY, "0");
  // A real stamp has the form time:size, so "older" matches none. The store is therefore read, and
  // the word shows whether the stamp was overwritten.
  store::kv_set(con, imessage::STAMP_KEY, "older");
  con.commit();
  EXPECT_EQ(imessage::collect(con, cfg_, clock_, home_), imessage::MAX_ROWS);
  EXPECT_EQ(store::kv_get(con, imessage::STAMP_KEY), "older");
  // ids counts from 0, so the last row read within the bound is at MAX_ROWS - 1.
  EXPECT_EQ(store::kv_get(con, imessage::CURSOR_KEY), std::to_string(ids[imessage::MAX_ROWS - 1]));
  EXPECT_EQ(imessage::collect(con, cfg_, clock_, home_), 30);
  EXPECT_EQ(store::kv_get(con, imessage::STAMP_KEY), imessage::store_stamp(store.path()));
  EXPECT_EQ(store::kv_get(con, imessage::CURSOR_KEY), std::to_string(ids.back()));
  long long lines = 0;
  // The sum over the files is checked, not how many files there are: 20000 + 30 lines mean that
  // the two runs together neither lost nor repeated a row.
  for (const auto& b : batches()) lines += static_cast<long long>(lines_of(b).size());
  EXPECT_EQ(lines, imessage::MAX_ROWS + 30);
}

TEST_F(mac_readers, AnUnchangedStoreIsNotCopiedAndOneNewRowIsOneRecord) {
  MessagesStore store(home_);
  store.add({{"g1", "one", {}, "+4915123456789", apple_nanoseconds(ago(std::chrono::hours(3))), false}});
  auto con = open();
  EXPECT_EQ(imessage::collect(con, cfg_, clock_, home_), 1);
  // Kept to compare after the second run, which must leave the stamp as it is.
  const auto stamp = store::kv_get(con, imessage::STAMP_KEY);
  ASSERT_TRUE(stamp);
  // Unreadable now: a copy would fail, so an answer of 0 shows none was made.
  ::chmod(store.path().c_str(), 0);
  const fs::path tmp = fs::temp_directory_path();
  // The stamp needs just the file's time and size, which can be had without permission to read the
  // content. It matches, so collect returns before it would open the store.
  EXPECT_EQ(imessage::collect(con, cfg_, clock_, home_), 0);
  EXPECT_EQ(store::kv_get(con, imessage::STAMP_KEY), stamp);
  ::chmod(store.path().c_str(), 0600);
  EXPECT_EQ(batches().size(), 1u);
  // Adding a row changes the store's time or size, so the stamp differs and the store is copied
  // again.
  store.add({{"g2", "two", {}, "+4915123456789", apple_nanoseconds(ago(std::chrono::hours(1))), false}});
  EXPECT_EQ(imessage::collect(con, cfg_, clock_, home_), 1);
  ASSERT_EQ(batches().size(), 2u);
  // Counts the batches that hold exactly one line. Two of two means the second batch carries the
  // new row alone and not g1 once more.
  int ones = 0;
  for (const auto& b : batches()) ones += lines_of(b).size() == 1;
  EXPECT_EQ(ones, 2);
}

TEST_F(mac_readers, AFailedReadSavesNeitherCursorNorStamp) {
  MessagesStore store(home_);
  store.add({{"g1", "one", {}, "+4915123456789", apple_nanoseconds(ago(std::chrono::hours(3))), false}});
  {
    // A separate connection in its own scope, closed before collect looks at the store.
    auto db = store::Db::open(store.path().string());
    db.execute_script("DROP TABLE message");
  }
  auto con = open();
  EXPECT_THROW(imessage::collect(con, cfg_, clock_, home_), DatabaseFailure);
  // collect leaves its transaction to the caller on failure; run does this same rollback when a
  // reader throws.
  con.rollback();
  // With no cursor and no stamp, the next run starts as if this one had not happened. A stamp
  // saved here would hide the unread rows until the store changed again.
  EXPECT_FALSE(store::kv_get(con, imessage::CURSOR_KEY));
  EXPECT_FALSE(store::kv_get(con, imessage::STAMP_KEY));
  EXPECT_TRUE(batches().empty());
}

// ---- store copies -------------------------------------------------------------

TEST_F(mac_readers, ACopyCarriesTheWriteAheadLogAndIsRemovedAfterwards) {
  const fs::path path = home_ / "store.db";
  // This connection stays open through the test: when the last one closes, SQLite moves the log
  // into the main file and deletes it, and there would be no log left to copy.
  auto live = store::Db::open(path.string());
  // Turning automatic checkpoints off keeps the new table and row in the -wal file, so a copy of
  // the main file alone would lack them.
  live.execute_script("PRAGMA wal_autocheckpoint=0; CREATE TABLE t (a INTEGER, b_2 TEXT); INSERT INTO t VALUES (1, 'x');");
  ASSERT_TRUE(fs::exists(path.string() + "-wal"));
  fs::path folder;
  {
    auto copy = snapshot::opened_copy(path);
    folder = copy->folder();
    // rfind with position 0 is a prefix test: it gives 0 exactly when the name begins with
    // FOLDER_PREFIX.
    EXPECT_EQ(folder.filename().string().rfind(snapshot::FOLDER_PREFIX, 0), 0u);
    // The copy holds private data, so the folder and the file in it are open to the owner alone,
    // whatever the mode of the source.
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "store.db"), 0600u);
    // The row lives only in the log, which came along.
    EXPECT_EQ(copy->db().scalar_int("SELECT a FROM t"), 1);
    // Columns come in table order. An unknown table, an empty name and a name that is no plain
    // identifier each give an empty list, so callers can probe for optional columns without
    // catching errors.
    EXPECT_EQ(snapshot::columns(copy->db(), "t"), (std::vector<std::string>{"a", "b_2"}));
    EXPECT_TRUE(snapshot::columns(copy->db(), "absent").empty());
    EXPECT_TRUE(snapshot::columns(copy->db(), "t) ; DROP TABLE t; --").empty());
    EXPECT_TRUE(snapshot::columns(copy->db(), "").empty());
  }
  // The folder lives as long as the copy object, so leaving the scope above is what removes it.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(live.scalar_int("SELECT COUNT(*) FROM t"), 1);
  // NotFound, not DatabaseFailure: run leaves a reader without a store out of its result, but
  // records a failure for other errors.
  EXPECT_THROW(snapshot::opened_copy(home_ / "nothing.db"), NotFound);
}

// ---- access -------------------------------------------------------------------

TEST_F(mac_readers, FullDiskAccessIsTriedOnTheProtectedFilesInOrder) {
  // chat.db is tried before History.db, and the first one that exists decides. The checks below
  // depend on this order.
  const fs::path chat = home_ / "Library/Messages/chat.db";
  const fs::path history = home_ / "Library/Safari/History.db";
  // Neither file exists yet, so nothing shows whether access was given.
  EXPECT_EQ(access::status(home_), access::Status::Absent);
  fs::create_directories(chat);   // a folder where the store belongs proves nothing
  EXPECT_EQ(access::status(home_), access::Status::Absent);
  // The empty folder has to go, because a real chat.db is written at this path further down.
  fs::remove(chat);
  fs::create_directories(history.parent_path());
  std::ofstream(history) << "x";
  EXPECT_EQ(access::status(home_), access::Status::Granted);
  EXPECT_TRUE(access::full_disk_access(home_));
  // Stands in for the system's refusal, which a test cannot provoke on ordinary files. The opener
  // returns a descriptor, or the negative error number; paths other than the chosen one are really
  // opened.
  const auto refuse = [&](const fs::path& which, int err) {
    return [which, err](const fs::path& p) -> int {
      if (p == which) return -err;
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      return fd >= 0 ? fd : -errno;
    };
  };
  // chat.db does not exist at this point, so the refusal of History.db decides. An I/O error
  // counts as missing access just as a permission error does.
  EXPECT_EQ(access::status(home_, refuse(history, EACCES)), access::Status::Missing);
  EXPECT_EQ(access::status(home_, refuse(history, EIO)), access::Status::Missing);
  std::ofstream(chat) << "y";
  // History.db can still be read here, but the refused chat.db comes first and settles the answer.
  EXPECT_EQ(access::status(home_, refuse(chat, EPERM)), access::Status::Missing);
  // ENOENT means the file is not there, so the check moves on to History.db and finds access.
  EXPECT_EQ(access::status(home_, refuse(chat, ENOENT)), access::Status::Granted);
  EXPECT_EQ(access::status_text(access::Status::Missing), "missing");
  // With no runner installed, the settings pane cannot be opened and the caller is told so.
  EXPECT_EQ(access::open_full_disk_access_settings(), "not available");
  std::vector<std::string> ran;
  // Records the command instead of running it, so the test opens no settings window.
  access::set_settings_runner([&](const std::vector<std::string>& argv, std::chrono::seconds t) {
    ran = argv;
    EXPECT_EQ(t, std::chrono::seconds(10));
  });
  EXPECT_EQ(access::open_full_disk_access_settings(), "opened");
  // The runner captures ran by reference and would outlive this test, so it is cleared before ran
  // goes out of scope.
  access::set_settings_runner({});
  EXPECT_EQ(ran, (std::vector<std::string>{"open", access::FULL_DISK_ACCESS_PANE}));
}

// Covers statuses 0 to 4 as authorize sees them. The owner is asked for status 0, and for status 4
// when write_only_asks is set; the other statuses are answered without a request.
TEST_F(mac_readers, TheFrameworkAccessStates) {
  struct Case {
    const char* name;
    int status;
    std::optional<bool> answer;   // none: never answers
    // Write-only access is of use to neither reader, but for events more can be asked for, while
    // for contacts the status counts as a refusal.
    bool write_only_asks;
    std::string expected;
    bool asks;
  };
  // The restricted and denied rows carry an answer of true, so a request made by mistake would
  // turn the result into "granted" and fail the case.
  const std::vector<Case> cases = {
      {"undetermined, granted", 0, true, true, "granted", true},
      {"undetermined, denied", 0, false, true, "denied", true},
      {"undetermined, no answer", 0, std::nullopt, true, "timeout", true},
      {"authorised", 3, std::nullopt, true, "granted", false},
      {"write-only asks for events", 4, true, true, "granted", true},
      {"write-only is denied for contacts", 4, true, false, "denied", false},
      {"restricted", 1, true, true, "denied", false},
      {"denied", 2, true, true, "denied", false},
  };
  for (const auto& c : cases) {
    // A new clock per case, so time spent in the timeout case does not carry over.
    util::FixedClock clock(now());
    bool asked = false;
    access::FrameworkBridge bridge;
    bridge.authorization_status = [&] { return c.status; };
    bridge.request_access = [&](std::function<void(bool)> answer) {
      asked = true;
      // The answer comes from another thread, as the framework's does.
      if (c.answer) std::thread([answer, g = *c.answer] { answer(g); }).join();
    };
    // Waiting moves the fixed clock forward instead of sleeping, so the 30-second limit passes at
    // once in real time.
    bridge.pause = [&](std::chrono::milliseconds step) { clock.advance({.milliseconds = step.count()}); };
    EXPECT_EQ(access::authorize(bridge, clock, c.write_only_asks), c.expected) << c.name;
    EXPECT_EQ(asked, c.asks) << c.name;
    if (c.expected == "timeout") {
      // The wait lasts at least 30 seconds and overshoots by less than one, which also bounds the
      // length of a polling step.
      EXPECT_GE(clock.now() - now(), std::chrono::seconds(30)) << c.name;
      EXPECT_LT(clock.now() - now(), std::chrono::seconds(31)) << c.name;
    }
  }
}

// ---- calendar -------------------------------------------------------------------

TEST_F(mac_readers, TheCalendarStoreIsMirroredAsProviderMac) {
  CalendarStore store(home_);
  // Store times are seconds after 2001-01-01, so dates are built by adding days of 86400 seconds
  // to the current time in that scale.
  const double base = static_cast<double>(apple_seconds(now()));
  const double day = 86400;
  // Five occurrences: 60 and 3 days ago, and 4, 11 and 90 days ahead. The outer two lie beyond the
  // synced window, which leaves three.
  store.add({"Weekly sync", base - 3 * day, base - 3 * day + 3600, false, "Work", "Room 4", "weekly-1", "UTC",
             {base - 60 * day, base - 3 * day, base + 4 * day, base + 11 * day, base + 90 * day}});
  const auto one_off = store.add({"Piano", base + 2 * day, base + 2 * day + 1800, false, "Family", "", "piano-1"});
  // A single event 100 days ago, outside the window; the expected total is 3 + 1 = 4.
  store.add({"Long ago", base - 100 * day, base - 100 * day + 60, false, "Family", "", "old-1"});
  auto con = open();
  // A CalDAV calendar of the same title stays as it is.
  con.exec("INSERT INTO events (id, ts, ts_end, source, type, payload, tier, ingested_at) VALUES (900, ?, NULL, 'calendar',"
           " 'appointment', ?, 1, '2026-03-01 00:00:00')",
           {util::iso_utc(now() + std::chrono::hours(30)),
            "{\"source_record_id\": \"dav-1\", \"summary\": \"Family\", \"calendar\": \"Family\", \"provider\": \"caldav\"}"});
  con.commit();
  EXPECT_EQ(calendar::sync(con, cfg_, clock_, home_), 4);
  EXPECT_EQ(calendar::count(con), 4);
  const auto rows = con.query(
      "SELECT ts, payload FROM events WHERE json_extract(payload, '$.provider') = 'mac' ORDER BY ts");
  ASSERT_EQ(rows.size(), 4u);
  std::set<std::string> uids;
  // Occurrences of a series share one identity. Collecting the record ids in a set shows that all
  // four still differ, because the start time is part of each id.
  for (const auto& r : rows) uids.insert(ordered_json::parse(r.get_text("payload"))["source_record_id"].get<std::string>());
  EXPECT_EQ(uids.size(), 4u);
  int work = 0;
  for (const auto& r : rows) {
    const auto p = ordered_json::parse(r.get_text("payload"));
    EXPECT_EQ(p["provenance"], "mac");
    if (p["calendar"] == "Work") {
      ++work;
      EXPECT_EQ(p["location"], "Room 4");
      EXPECT_EQ(p["summary"], "Weekly sync");
    } else {
      EXPECT_EQ(p["calendar"], "Family");
      // The id is the event's identity, an @ and the start in store seconds. An event moved to
      // another time therefore counts as a new record.
      EXPECT_EQ(p["source_record_id"], "piano-1@" + std::to_string(static_cast<long long>(base + 2 * day)));
    }
  }
  EXPECT_EQ(work, 3);
  // The earliest row is the occurrence 3 days back: 3 * 24 = 72 hours.
  EXPECT_EQ(rows[0].get_text("ts"), util::iso_utc(now() - std::chrono::hours(72)));
  // Deleting from the store and syncing again must remove the mirrored row as well: 4 - 1 = 3.
  store.remove(one_off);
  EXPECT_EQ(calendar::sync(con, cfg_, clock_, home_), 3);
  // Both calendars are titled Family, so a clean-up that went by title would also have removed the
  // CalDAV row. Row 900 is the one left.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM events WHERE json_extract(payload, '$.calendar') = 'Family'"), 1);
  EXPECT_EQ(con.scalar_int("SELECT id FROM events WHERE json_extract(payload, '$.calendar') = 'Family'"), 900);
}

TEST_F(mac_readers, StoreTimesAllDayFloatingAndUnreadable) {
  CalendarStore store(home_);
  const double base = static_cast<double>(apple_seconds(now()));
  // From noon on March 1, one and two days later give the dates March 2 and 3. All-day events
  // carry a date without a time.
  store.add({"Birthday", base + 86400, base + 2 * 86400, true, "Family", "", "bday"});
  // A floating time belongs to no zone, so the result has no offset: noon plus 3600 seconds is
  // 13:00.
  store.add({"Yoga", base + 3600, base + 7200, false, "Home", "", "yoga", calendar::FLOATING_ZONE});
  // The start is text, not a number; this event is left out and the others are still read.
  store.add({"Broken", std::string("soon"), nullptr, false, "Home", "", "broken"});
  // Has no end, calendar title or identity, so each fallback shows: no end value, the title
  // "Calendar", and the row id 4 in place of the identity.
  store.add({"Untitled", base + 60, nullptr, false, "", "", ""});
  auto copy = snapshot::opened_copy(store.path());
  // The window runs from one day back to three days ahead and includes the four starts that can be
  // read as times or would be, so the missing fourth event is down to its unreadable start.
  const auto events = calendar::_store_events(copy->db(), now() - std::chrono::hours(24), now() + std::chrono::hours(72));
  ASSERT_EQ(events.size(), 3u);
  std::map<std::string, calendar::RawEvent> by;
  for (const auto& e : events) by[e.summary] = e;
  EXPECT_EQ(by["Birthday"].start, "2026-03-02");
  EXPECT_EQ(by["Birthday"].end, "2026-03-03");
  EXPECT_EQ(by["Yoga"].start, "2026-03-01T13:00:00");
  EXPECT_EQ(by["Yoga"].end, "2026-03-01T14:00:00");
  const calendar::RawEvent& untitled = by["Untitled"];
  EXPECT_EQ(untitled.calendar_name, "Calendar");
  EXPECT_EQ(untitled.start, "2026-03-01T12:01:00+00:00");
  EXPECT_FALSE(untitled.end.has_value());
  EXPECT_EQ(untitled.uid, "4@" + std::to_string(static_cast<long long>(base + 60)));   // no identity: the row id
  // Dropped in the copy, so the store at home_ stays intact for the path checks that follow.
  copy->db().execute_script("DROP TABLE CalendarItem");
  EXPECT_THROW(calendar::_store_events(copy->db(), now(), now()), DatabaseFailure);
  // The group container's store comes first.
  EXPECT_EQ(calendar::store_path(home_), store.path());
  const fs::path group = home_ / "Library/Group Containers/group.com.apple.calendar/Calendar.sqlitedb";
  fs::create_directories(group);   // a folder is no store
  EXPECT_EQ(calendar::store_path(home_), store.path());
  fs::remove(group);
  std::ofstream(group) << "";
  // An empty file is enough: the path is chosen by whether a regular file exists, not by what it
  // contains.
  EXPECT_EQ(calendar::store_path(home_), group);
  fs::remove(group);
  fs::remove(store.path());
  EXPECT_EQ(calendar::store_path(home_), std::nullopt);
  // With no EventKit bridge installed and no store file, there is nothing to read from.
  EXPECT_THROW(calendar::read_events(now(), now(), "UTC", home_), NotFound);
}

TEST_F(mac_readers, EventKitAllDayGivesTheOwnersLocalDateAndAccessIsRecorded) {
  // With a bridge installed, events come from it and not from a store file; none is built in this
  // test.
  calendar::EventKitBridge kit;
  kit.access.authorization_status = [] { return access::STATUS_AUTHORISED; };
  // In Berlin this is midnight at the start of March 2, since winter time is one hour ahead of
  // UTC. Taking the date from UTC would put the holiday on March 1.
  const util::Instant eve = util::Instant{std::chrono::seconds(1772406000)};   // 2026-03-01T23:00:00Z
  // The second event falls back to its second identifier; the third has neither, so no stable
  // record id can be formed and it is dropped.
  kit.events = [&](util::Instant, util::Instant) {
    return std::vector<calendar::KitEvent>{
        {"ext-1", "", "Family", "Holiday", "", eve, eve + std::chrono::hours(24), true},
        {"", "ev-2", "Work", "Call", "Desk", eve, std::nullopt, false},
        {"", "", "Work", "No identity", "", eve, std::nullopt, false}};
  };
  calendar::set_eventkit_bridge(kit);
  EXPECT_TRUE(calendar::eventkit_available());
  std::vector<std::string> recorded;
  const auto events = calendar::read_events(now(), now() + std::chrono::hours(48), "Europe/Berlin", home_,
                                            [&](const std::string& o) { recorded.push_back(o); });
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].start, "2026-03-02");
  // The end is 24 hours later, midnight on March 3 in Berlin, again given as a local date.
  EXPECT_EQ(events[0].end, "2026-03-03");
  // EventKit ids use the start as UTC text after the @, unlike the store seconds used for events
  // read from the file.
  EXPECT_EQ(events[0].uid, "ext-1@2026-03-01T23:00:00Z");
  EXPECT_EQ(events[1].start, "2026-03-01T23:00:00+00:00");
  EXPECT_EQ(events[1].uid, "ev-2@2026-03-01T23:00:00Z");
  EXPECT_EQ(recorded, std::vector<std::string>{"granted"});
  auto con = open();
  EXPECT_EQ(calendar::sync(con, cfg_, clock_, home_), 2);
  // sync saves the access outcome together with the clock's time.
  EXPECT_EQ(store::kv_get(con, calendar::ACCESS_KEY), "granted 2026-03-01T12:00:00Z");
  kit.access.authorization_status = [] { return 2; };
  // Installed again so that the changed status takes effect.
  calendar::set_eventkit_bridge(kit);
  // Caught by hand rather than with EXPECT_THROW because the message is checked too; the line
  // after the call reports a failure if nothing is thrown.
  try {
    calendar::sync(con, cfg_, clock_, home_);
    ADD_FAILURE() << "denied access read events";
  } catch (const PermissionFailure& e) {
    EXPECT_STREQ(e.what(), "calendar access denied");
  }
}

// The reader fails on a refusal and its work rolls back; the refusal itself
// is kept, with its time, for the settings and the doctor to show.
TEST_F(mac_readers, ARefusedCalendarAccessIsRecordedThoughTheReaderFails) {
  calendar::EventKitBridge kit;
  kit.access.authorization_status = [] { return 2; };   // denied
  // Fails the test when called: a refusal has to stop the reader before it asks for events.
  kit.events = [](util::Instant, util::Instant) {
    ADD_FAILURE() << "events read without access";
    return std::vector<calendar::KitEvent>{};
  };
  calendar::set_eventkit_bridge(kit);
  auto con = open();
  set_enabled(con, true);
  // One grant alone, so the other two readers are skipped and the whole result can be compared
  // with a single entry.
  accounts::switch_on(con, calendar::SOURCE);
  con.commit();
  CaptureStderr();
  const auto result = run(con, cfg_, clock_, home_);
  EXPECT_NE(GetCapturedStderr().find("quendo: mac calendar failed: PermissionError: calendar access denied"),
            std::string::npos);
  EXPECT_EQ(result, (ordered_json{{"calendar", {{"ok", false}, {"count", 0}, {"error", "PermissionError"}}}}));
  // run ends with a commit, so no transaction is left open on the caller's connection.
  EXPECT_FALSE(con.in_transaction());
  // A second connection sees committed data alone. Finding the refusal here proves that it
  // outlived the reader's rollback.
  auto fresh = open();
  EXPECT_EQ(store::kv_get(fresh, calendar::ACCESS_KEY), "denied 2026-03-01T12:00:00Z");
}

// ---- contacts -------------------------------------------------------------------

TEST_F(mac_readers, ContactsAreReadByTheNameRulesAcrossStores) {
  ContactsStore top(home_);
  // Names and handles are trimmed and addresses lowered in case before duplicates are dropped, so
  // two phones and two addresses become one of each.
  top.add({"  Anna ", "Berg", {}, {}, {"+49 151 23456789", "+49 151 23456789 "}, {" Anna@Example.org", "anna@example.org"}});
  // Without a personal name the company name in the third field is used, with each run of spaces
  // and tabs reduced to one space.
  top.add({{}, {}, "Acme   Tools\tLtd", {}, {"0301234567"}, {}});
  // The nickname in the fourth field serves when nothing else names the contact. The entry without
  // an @ is dropped, and the contact keeps its other address.
  top.add({{}, {}, {}, "Bee", {}, {"bee@example.org", "not-an-address"}});
  top.add({{}, {}, {}, {}, {"+4917600000000"}, {}});                 // no name
  top.add({"No", "Handles", {}, {}, {}, {"no-at-sign"}});            // neither phone nor address
  // Names are cut at 160 characters.
  top.add({std::string(200, 'z'), {}, {}, {}, {"+4917600000001"}, {}});
  // An account keeps its own store below Sources; it is read after the top one.
  ContactsStore account(home_, "Sources/ACC-1/AddressBook-v22.abcddb");
  account.add({"Anna", "Berg", {}, {}, {"+49 151 23456789"}, {"anna@example.org"}});   // the same person again
  account.add({"Carl", "Dahl", {}, {}, {}, {"carl@example.org"}});
  EXPECT_EQ(contacts::store_paths(home_), (std::vector<fs::path>{top.path(), account.path()}));
  const auto read = contacts::read_contacts(home_);
  // Four usable contacts from the top store and Carl from the account store; the second Anna is
  // identical after clean-up and is merged.
  ASSERT_EQ(read.size(), 5u);
  EXPECT_EQ(read[0], (contacts::Contact{"Anna Berg", {"+49 151 23456789"}, {"anna@example.org"}}));
  EXPECT_EQ(read[1].name, "Acme Tools Ltd");
  EXPECT_EQ(read[2], (contacts::Contact{"Bee", {}, {"bee@example.org"}}));
  EXPECT_EQ(read[3].name, std::string(160, 'z'));
  EXPECT_EQ(read[4].name, "Carl Dahl");
  // The key is the last nine digits: 4915123456789 becomes 123456789. Spaces and the country code
  // thus do not keep two spellings apart, while a number of eight digits gives no key.
  EXPECT_EQ(contacts::phone_key("+49 151 23456789"), "123456789");
  EXPECT_FALSE(contacts::phone_key("12345678"));
  fs::remove_all(home_ / "Library/Application Support/AddressBook");
  EXPECT_THROW(contacts::read_contacts(home_), NotFound);
}

// One book against messages from several sources. Each row and contact covers one rule: which
// sources are named, how handles match, and which people enter the vault.
TEST_F(mac_readers, ContactsNameSendersAndVaultPeopleWhoWrote) {
  auto con = open();
  insert_message(con, "imessage", "m1", "+4915123456789");
  insert_message(con, "imessage", "m2", "anna@example.org");
  // The address is in capitals, so it matches Anna only if case is ignored.
  insert_message(con, "mail", "m3", "ANNA@example.org");
  insert_message(con, "imessage", "m4", "+4917011112222");
  insert_message(con, "whatsapp", "m5", "+4915123456789");   // not a named source
  insert_message(con, "imessage", "m6", "12345678");         // too short to match
  // Sent by the owner, so it must stay unnamed although the handle is Anna's.
  insert_message(con, "imessage", "m7", "+4915123456789", true);
  // Carl's handle is vaulted still shown as the number; Dora already by a name.
  const std::string carl = privacy::add_entity(con, "+4917011112222", "person", "contact", {});
  const std::string dora = privacy::add_entity(con, "Dora D.", "person", "contact", {"dora@example.org"});
  insert_message(con, "signal", "m8", "dora@example.org");
  const std::vector<contacts::Contact> book = {
      {"Anna Berg", {"+49 151 23456789"}, {"anna@example.org"}},
      {"Carl Dahl", {"+49 170 11112222"}, {"carl@example.org"}},
      {"Dora Ek", {}, {"dora@example.org", "dora@work.example"}},
      {"Erik Fors", {"+4916099998888"}, {"erik@example.org"}},   // never wrote
      {"Short", {"12345678"}, {}},
  };
  const auto applied = contacts::apply(con, book);
  // m1, m2 and m3: a phone number, an address, and the same address in capitals from mail.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM messages WHERE sender_name = 'Anna Berg'"), 3);
  EXPECT_EQ(con.scalar_text("SELECT sender_name FROM messages WHERE source_record_id = 'm5'"), std::nullopt);
  EXPECT_EQ(con.scalar_text("SELECT sender_name FROM messages WHERE source_record_id = 'm6'"), std::nullopt);
  EXPECT_EQ(con.scalar_text("SELECT sender_name FROM messages WHERE source_record_id = 'm7'"), std::nullopt);
  EXPECT_EQ(applied.named, 5);   // Anna's three, Carl's one, Dora's one
  EXPECT_EQ(applied.people, 2);  // Anna vaulted, Carl renamed
  const auto anna = con.query_one("SELECT kind, role, variants FROM entities WHERE real_value = 'Anna Berg'");
  ASSERT_TRUE(anna);
  EXPECT_EQ(anna->get_text("kind"), "person");
  // A new person enters the vault with the role contact.
  EXPECT_EQ(anna->get_text("role"), "contact");
  // Variants hold the handles as they were written in messages and as the book writes them, so
  // either spelling can be recognised later.
  EXPECT_EQ(privacy::parse_variants(anna->get_text("variants")),
            (std::vector<std::string>{"ANNA@example.org", "anna@example.org", "+4915123456789", "+49 151 23456789"}));
  // Looked up by alias: a rename changes the real value but keeps the alias, so text that already
  // uses it still points to Carl.
  const auto c = con.query_one("SELECT real_value, variants FROM entities WHERE alias = ?", {carl});
  EXPECT_EQ(c->get_text("real_value"), "Carl Dahl");
  const auto cv = privacy::parse_variants(c->get_text("variants"));
  // The number that used to be the real value stays on as a variant.
  EXPECT_NE(std::find(cv.begin(), cv.end(), "+4917011112222"), cv.end());
  EXPECT_NE(std::find(cv.begin(), cv.end(), "carl@example.org"), cv.end());
  const auto d = con.query_one("SELECT real_value, variants FROM entities WHERE alias = ?", {dora});
  EXPECT_EQ(d->get_text("real_value"), "Dora D.");
  // Dora gains her second address, but that is not counted in people, which covers new and renamed
  // entries.
  EXPECT_EQ(privacy::parse_variants(d->get_text("variants")),
            (std::vector<std::string>{"dora@example.org", "dora@work.example"}));
  // Erik has not written, and Short's number is too short for a key, so neither is added.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM entities WHERE real_value IN ('Erik Fors', 'Short')"), 0);
  // Applied again, nothing more changes.
  const auto again = contacts::apply(con, book);
  EXPECT_EQ(again.named, 0);
  EXPECT_EQ(again.people, 0);
}

// The address book writing a vaulted person's name in the other order, at
// a handle her entry holds, keeps one entry: the form joins its variants.
TEST_F(mac_readers, ContactsNameInAnotherOrderJoinsTheVaultedPerson) {
  auto con = open();
  // A message from her is needed, because contacts who have not written are passed over.
  insert_message(con, "mail", "m1", "anna@example.org");
  const std::string anna = privacy::add_entity(con, "Anna Berg", "person", "contact", {"anna@example.org"});
  const std::vector<contacts::Contact> book = {{"Berg, Anna", {}, {"anna@example.org"}}};
  // Joining a spelling to an existing entry neither adds nor renames a person, so the count is 0.
  EXPECT_EQ(contacts::apply(con, book).people, 0);
  const auto entities = privacy::list_entities(con);
  ASSERT_EQ(entities.size(), 1u);
  EXPECT_EQ(entities[0].real_value, "Anna Berg");
  EXPECT_EQ(entities[0].variants, (std::vector<std::string>{"anna@example.org", "Berg, Anna"}));
  // A second pass must not add the same form again: the entry keeps two variants.
  contacts::apply(con, book);
  EXPECT_EQ(privacy::list_entities(con)[0].variants.size(), 2u);
}

TEST_F(mac_readers, TheContactsFrameworkIsAskedAndItsRefusalRecorded) {
  contacts::ContactsBridge bridge;
  // Captured by reference, so changing this variable later changes what the installed bridge
  // reports.
  int status = access::STATUS_AUTHORISED;
  bridge.access.authorization_status = [&] { return status; };
  bridge.people = [] {
    // The second person has a number but no name, and is dropped by the same rule as in the store
    // files.
    return std::vector<contacts::Person>{{"Anna", "Berg", {}, {}, {"+49 151 23456789"}, {}},
                                         {{}, {}, {}, {}, {"+4917600000000"}, {}}};
  };
  contacts::set_framework_bridge(bridge);
  std::vector<std::string> recorded;
  const auto read = contacts::read_contacts(home_, [&](const std::string& o) { recorded.push_back(o); });
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].name, "Anna Berg");
  EXPECT_EQ(recorded, std::vector<std::string>{"granted"});
  // Write-only means nothing for contacts: denied without asking.
  status = access::STATUS_WRITE_ONLY;
  auto con = open();
  set_enabled(con, true);
  accounts::switch_on(con, contacts::SOURCE);
  con.commit();
  CaptureStderr();
  // Contacts alone is granted, so the result has one entry. PermissionFailure shows up under the
  // class name PermissionError.
  const auto result = run(con, cfg_, clock_, home_);
  EXPECT_NE(GetCapturedStderr().find("quendo: mac contacts failed: PermissionError: contacts access denied"),
            std::string::npos);
  EXPECT_EQ(result, (ordered_json{{"contacts", {{"ok", false}, {"count", 0}, {"error", "PermissionError"}}}}));
}

// The pass writes several people in one transaction, so a failure at the second must also undo the
// first. Otherwise a half-applied book would remain in the vault.
TEST_F(mac_readers, AFailedContactsPassUndoesItsVaultWritesAndNames) {
  contacts::ContactsBridge bridge;
  bridge.access.authorization_status = [] { return access::STATUS_AUTHORISED; };
  bridge.people = [] {
    return std::vector<contacts::Person>{{"Anna", "Berg", {}, {}, {"+49 151 23456789"}, {}},
                                         {"Bo", "Lind", {}, {}, {}, {"bo@example.org"}}};
  };
  contacts::set_framework_bridge(bridge);
  auto con = open();
  // Both contacts need a message; without one, no vault write would be tried for them and the
  // trigger would not fire.
  insert_message(con, "imessage", "m1", "+4915123456789");
  insert_message(con, "mail", "m2", "bo@example.org");
  // An entry that neither contact touches, to show that the rollback leaves earlier data alone.
  const std::string carl = privacy::add_entity(con, "+4917011112222", "person", "contact", {});
  set_enabled(con, true);
  accounts::switch_on(con, contacts::SOURCE);
  // The second contact's vault write fails after the first one's were made.
  con.execute_script(
      "CREATE TRIGGER refuse_bo BEFORE INSERT ON entities WHEN NEW.real_value = 'Bo Lind' "
      "BEGIN SELECT RAISE(ABORT, 'vault refused'); END;");
  // Alias numbers are handed out from this table. The same sum afterwards means the rolled-back
  // people used up no numbers.
  const auto seq_before = con.scalar_int("SELECT SUM(last_n) FROM alias_seq");
  CaptureStderr();
  const auto result = run(con, cfg_, clock_, home_);
  GetCapturedStderr();
  EXPECT_EQ(result["contacts"]["ok"], false);
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM entities WHERE real_value IN ('Anna Berg', 'Bo Lind')"), 0);
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM messages WHERE sender_name IS NOT NULL"), 0);
  EXPECT_EQ(con.scalar_int("SELECT SUM(last_n) FROM alias_seq"), seq_before);
  EXPECT_EQ(con.scalar_text("SELECT real_value FROM entities WHERE alias = ?", {carl}), "+4917011112222");
  // Once the vault takes it, the same pass writes everything.
  con.execute_script("DROP TRIGGER refuse_bo;");
  // Two contacts read, both written this time, on the connection that failed before.
  EXPECT_EQ(run(con, cfg_, clock_, home_)["contacts"], (ordered_json{{"ok", true}, {"count", 2}}));
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM entities WHERE real_value IN ('Anna Berg', 'Bo Lind')"), 2);
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM messages WHERE sender_name IS NOT NULL"), 2);
}

// ---- the frame -------------------------------------------------------------------

TEST_F(mac_readers, SwitchGrantsAndRevoke) {
  auto con = open();
  // Nothing is stored yet, and a missing key reads as off.
  EXPECT_FALSE(enabled(con));
  set_enabled(con, true);
  EXPECT_TRUE(enabled(con));
  // Leaves collect off with proactive on, so the grant below meets a row that already exists.
  accounts::set_collect(con, "mac_contacts", false);   // (0, 1, 1): proactive on
  con.commit();
  grant(con);
  for (const char* s : {"imessage", "mac_calendar", "mac_contacts"}) {
    const auto p = accounts::read(con, s);
    ASSERT_TRUE(p) << s;
    EXPECT_TRUE(p->collect && p->derive) << s;
    // The grant turns on collect and derive but does not touch proactive, which stays as each
    // source had it.
    EXPECT_EQ(p->proactive, std::string(s) == "mac_contacts") << s;
  }
  // All three are granted and no store exists, so each reader ends in NotFound and leaves no
  // entry.
  EXPECT_EQ(run(con, cfg_, clock_, home_), ordered_json::object());   // nothing on this Mac
  // A run without entries is still stored with its time, so summary returns an empty list and a
  // null detail instead of none.
  ASSERT_TRUE(last_result(con));
  EXPECT_TRUE(last_result(con)->contains("ran_at"));
  EXPECT_EQ(summary(con), (ordered_json{{"brings", ordered_json::array()}, {"detail", nullptr}}));
  // Creates both the heartbeat file and its database row, so that revoke has something to remove
  // in each place.
  messages::spool::touch_heartbeat(messages::read_spool_settings(cfg_), "imessage");
  context::heartbeats::success(con, clock_, "imessage");
  con.commit();
  revoke(con, root_);
  for (const char* s : {"imessage", "mac_calendar", "mac_contacts"}) EXPECT_FALSE(accounts::read(con, s)->collect) << s;
  EXPECT_TRUE(accounts::read(con, "mac_contacts")->proactive);
  EXPECT_FALSE(context::heartbeats::get(con, "imessage"));
  EXPECT_FALSE(fs::exists(root_ / "imessage" / ".heartbeat"));
  // Access is checked before grants, so this answer comes first even though the grants are gone.
  // Files that do not exist count as no access here.
  EXPECT_EQ(scheduled(con, cfg_, clock_, home_), "waiting for Full Disk Access");
  fs::create_directories(home_ / "Library/Safari");
  // One readable protected file is enough to pass the access check; now the missing grants decide.
  std::ofstream(home_ / "Library/Safari/History.db") << "x";
  EXPECT_EQ(scheduled(con, cfg_, clock_, home_), "nothing granted");
  set_enabled(con, false);
  // Switching off deletes the stored result, so the summary has nothing to show either.
  EXPECT_FALSE(last_result(con));
  EXPECT_EQ(summary(con), std::nullopt);
  EXPECT_EQ(scheduled(con, cfg_, clock_, home_), "off");
}

TEST_F(mac_readers, AFailingContactsReaderLeavesTheOtherEntries) {
  MessagesStore messages(home_);
  messages.add({{"g1", "hello", {}, "+4915123456789", apple_nanoseconds(ago(std::chrono::hours(1))), false}});
  CalendarStore cal(home_);
  const double base = static_cast<double>(apple_seconds(now()));
  cal.add({"Piano", base + 3600, base + 7200, false, "Family", "", "piano-1"});
  // The third argument builds an address book without its record table, which makes the last
  // reader fail after two have succeeded.
  ContactsStore broken(home_, "AddressBook-v22.abcddb", false);
  auto con = open();
  set_enabled(con, true);
  grant(con);
  CaptureStderr();
  EXPECT_EQ(scheduled(con, cfg_, clock_, home_), "messages ok, calendar ok, contacts failed");
  const std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("quendo: mac contacts failed: DatabaseError: no ZABCDRECORD table"), std::string::npos) << err;
  const auto last = last_result(con);
  ASSERT_TRUE(last);
  // The count is 0 although one message was read: it counts table rows, and the record is still
  // waiting in its batch.
  EXPECT_EQ((*last)["messages"], (ordered_json{{"count", 0}, {"ok", true}}));
  EXPECT_EQ((*last)["calendar"], (ordered_json{{"count", 1}, {"ok", true}}));
  EXPECT_EQ((*last)["contacts"], (ordered_json{{"count", 0}, {"error", "DatabaseError"}, {"ok", false}}));
  const std::string stored = *store::kv_get(con, LAST_KEY);
  // The stored text has its keys sorted, so calendar comes first although messages ran first.
  // Position 0 pins the start of the text, spacing included.
  EXPECT_EQ(stored.find("{\"calendar\": {\"count\": 1, \"ok\": true}, \"contacts\": {"), 0u) << stored;
  EXPECT_EQ(batches().size(), 1u);
  EXPECT_EQ(calendar::count(con), 1);
  // The first run of the accounts row inserts at once.
  messages.add({{"g2", "again", {}, "+4915123456789", apple_nanoseconds(now() - std::chrono::minutes(5)), false}});
  CaptureStderr();
  // With ingest, the records found in this run go straight into the table. That is g2 alone; g1
  // was read earlier, so the count is 1 and not 2.
  const auto result = run(con, cfg_, clock_, home_, true);
  GetCapturedStderr();
  EXPECT_EQ(result["messages"], (ordered_json{{"ok", true}, {"count", 1}}));
  EXPECT_EQ(message_count(con), 1);
  // Contacts failed, so it appears in neither list. The other two have one row each, which also
  // checks the singular forms.
  EXPECT_EQ(summary(con), (ordered_json{{"brings", {"Messages", "Calendar"}}, {"detail", "1 message, 1 event"}}));
}

// ---- the job, through to `messages` --------------------------------------------

class mac_readers_job : public mac_readers {
 protected:
  // Runs the built program as a child with an environment of its own. HOME leads it to the fixture
  // stores, and TMPDIR puts its private copies where the test can look for leftovers. It uses the
  // system clock, not clock_.
  util::ProcessResult run_job(const std::string& job) {
    const char* build = std::getenv("KAVIO_BUILD_DIR");
    // EXPECT_NE reports a missing variable but carries on, so the path below falls back to empty
    // text; a string built from a null pointer would be undefined.
    EXPECT_NE(build, nullptr);
    util::ProcessOptions opts;
    opts.env = std::map<std::string, std::string>{{"HOME", home_.string()}, {"PATH", "/usr/bin:/bin"},
                                                  {"QUENDO_DB", db_}, {"QUENDO_CONFIG", cfg_path_},
                                                  {"TMPDIR", dir_.string()}};
    opts.timeout = std::chrono::seconds(120);
    return util::run_process({std::string(build ? build : "") + "/core/kavio-core", "run", job}, opts);
  }
};

TEST_F(mac_readers_job, OffAndWaitingForFullDiskAccess) {
  {
    // Each block closes its connection before the child opens the same database.
    auto con = open();
    set_enabled(con, false);
  }
  auto r = run_job("mac-readers");
  EXPECT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_EQ(r.output, "mac-readers: off\n");
  {
    auto con = open();
    set_enabled(con, true);
    grant(con);
  }
  r = run_job("mac-readers");
  EXPECT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_EQ(r.output, "mac-readers: waiting for Full Disk Access\n");
  // A failure outside the readers fails the job.
  std::ofstream(db_, std::ios::binary | std::ios::trunc) << std::string(4096, 'x');
  // 4096 bytes of x are no SQLite file, so the job fails before a reader starts. That must give
  // exit code 1 and an empty output, while a failing reader alone is reported in the job line.
  r = run_job("mac-readers");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.error_output.rfind("quendo: mac-readers failed: ", 0), 0u) << r.error_output;
}

TEST_F(mac_readers_job, FixtureStoresThroughTheJobToMessagesRows) {
  // The child process goes by real time, so rows dated by the fixed clock could fall outside its
  // first-read window.
  const util::Instant real_now = util::SystemClock().now();
  const auto at = [&](int minutes_ago) { return apple_nanoseconds(real_now - std::chrono::minutes(minutes_ago)); };
  MessagesStore messages(home_);
  // Ten rows, of which g5 is a reaction and g6 an attachment without text: 10 - 2 = 8 records. g7
  // has its time in seconds, the others in nanoseconds.
  const auto ids = messages.add({
      {"g1", "Hi Robin", {}, "+4915123456789", at(300), false, {}, 0, 0, "iMessage;-;+4915123456789"},
      {"g2", "Lunch tomorrow?", {}, "+4915123456789", at(290), false, {}, 0, 0, "iMessage;-;+4915123456789"},
      {"g3", "Sure, at noon", {}, "", at(280), true, "e:robin@example.org", 0, 0, "iMessage;-;+4915123456789"},
      {"g4", FFFC, attributed_body("Here is the photo"), "+4915123456789", at(270), false, {}, 0, 0, "iMessage;-;+4915123456789"},
      {"g5", "Loved \"Sure, at noon\"", {}, "+4915123456789", at(260), false, {}, 2000, 0, "iMessage;-;+4915123456789"},
      {"g6", FFFC, {}, "+4915123456789", at(250), false, {}, 0, 0, "iMessage;-;+4915123456789"},
      {"g7", "Ticket booked", {}, "carl@example.org", apple_seconds(real_now - std::chrono::minutes(240)), false, {}, 0, 0, "iMessage;-;carl@example.org"},
      {"g8", "Thanks!", {}, "carl@example.org", at(230), false, {}, 0, 0, "iMessage;-;carl@example.org"},
      {"g9", "See you", {}, "+4917011112222", at(220), false, {}, 0, 0, "iMessage;-;+4917011112222"},
      {"g10", "Bye", {}, "+4917011112222", at(210), false, {}, 0, 0, "iMessage;-;+4917011112222"},
  });
  CalendarStore cal(home_);
  const double base = static_cast<double>(apple_seconds(real_now));
  // One day back, then 6 and 13 days ahead; all three are inside the synced window.
  cal.add({"Weekly sync", base - 86400, base - 86400 + 3600, false, "Work", "", "weekly-1", "UTC",
           {base - 86400, base + 6 * 86400, base + 13 * 86400}});
  ContactsStore book(home_);
  book.add({"Anna", "Berg", {}, {}, {"+49 151 23456789"}, {"anna@example.org"}});
  book.add({"Erik", "Fors", {}, {}, {"+4916099998888"}, {}});
  {
    auto con = open();
    set_enabled(con, true);
    grant(con);
  }
  auto r = run_job("mac-readers");
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_EQ(r.output, "mac-readers: messages ok, calendar ok, contacts ok\n") << r.error_output;
  ASSERT_EQ(batches().size(), 1u);
  const auto lines = lines_of(batches()[0]);
  ASSERT_EQ(lines.size(), 8u);
  // g3 is from the owner; the account prefix is removed in lower case as well.
  EXPECT_EQ(lines[2]["sender_raw"], "robin@example.org");
  EXPECT_EQ(lines[3]["body"], "Here is the photo");
  // g7 follows g4 directly, since g5 and g6 gave no record.
  EXPECT_EQ(lines[4]["source_record_id"], "g7");
  std::string stamp;
  {
    auto con = open();
    // The cursor is the highest row id read, whether or not that row gave a record.
    EXPECT_EQ(store::kv_get(con, imessage::CURSOR_KEY), std::to_string(ids.back()));
    const auto last = last_result(con);
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->contains("messages") && last->contains("calendar") && last->contains("contacts")) << last->dump();
    EXPECT_EQ(calendar::count(con), 3);
    stamp = store::kv_get(con, imessage::STAMP_KEY).value_or("");
    EXPECT_FALSE(stamp.empty());
  }
  // The spool stage takes the Mac's records in.
  r = run_job("messages");
  ASSERT_EQ(r.exit_code, 0) << r.output << r.error_output;
  {
    auto con = open();
    EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM messages WHERE source = 'imessage'"), 8) << r.output;
  }
  // Unchanged: no new batch, the stamp kept; the contacts pass now names Anna.
  r = run_job("mac-readers");
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_EQ(r.output, "mac-readers: messages ok, calendar ok, contacts ok\n");
  EXPECT_TRUE(batches().empty()) << "the consumed batch moved to done/, no new one came";
  {
    auto con = open();
    EXPECT_EQ(store::kv_get(con, imessage::STAMP_KEY), stamp);
    // g1, g2 and g4. The first contacts pass ran before these rows were in the table, so their
    // names come with this second one.
    EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM messages WHERE sender_raw = '+4915123456789' AND sender_name = 'Anna Berg'"), 3);
    const auto anna = con.query_one("SELECT kind, role, variants FROM entities WHERE real_value = 'Anna Berg'");
    ASSERT_TRUE(anna);
    EXPECT_EQ(anna->get_text("role"), "contact");
    // The spelling found in messages comes first, followed by the number and address as the book
    // has them.
    EXPECT_EQ(privacy::parse_variants(anna->get_text("variants")),
              (std::vector<std::string>{"+4915123456789", "+49 151 23456789", "anna@example.org"}));
    // Erik is in the book but sent nothing, so he stays out of the vault.
    EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM entities WHERE real_value = 'Erik Fors'"), 0);
  }
  messages.add({{"g11", "One more", {}, "+4915123456789", at(1), false, {}, 0, 0, "iMessage;-;+4915123456789"}});
  r = run_job("mac-readers");
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  ASSERT_EQ(batches().size(), 1u);
  // One line: the cursor kept the ten earlier rows from being read again.
  EXPECT_EQ(lines_of(batches()[0]).size(), 1u);
  // Every private copy was removed.
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_NE(e.path().filename().string().rfind(snapshot::FOLDER_PREFIX, 0), 0u) << e.path();
}

}  // namespace
}  // namespace kavio::connectors::mac
