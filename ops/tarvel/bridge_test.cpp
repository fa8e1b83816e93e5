// The bridge's parts in process: the string escapes, the flag table, the
// spool writer's names, links and failures, the handler's answers and the
// markers, stale parts and the history spooler over the committed fixture.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "ops/tarvel/bridge.hpp"
#include "tobrin/proto/proto.h"
#include "tobrin/store/memstore/memstore.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace fs = std::filesystem;

namespace tarvel_bridge_test {

struct TempDir {
  fs::path path;
  explicit TempDir(const fs::path& base = fs::temp_directory_path()) {
    std::string tmpl = (base / "tarvel-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::vector<std::string> names(const fs::path& dir, const std::string& suffix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().size() >= suffix.size() &&
        e.path().filename().string().compare(e.path().filename().string().size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(e.path().filename().string());
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Standard error of the code inside, read back.
struct StderrCapture {
  TempDir dir;
  int saved = ::dup(2);
  StderrCapture() {
    const int fd = ::open((dir.path / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  std::string text() { return slurp(dir.path / "err"); }
  ~StderrCapture() {
    ::dup2(saved, 2);
    ::close(saved);
  }
};

tarvel::spoolRecord sample_record() {
  tarvel::spoolRecord r;
  r.SourceRecordID = "3EB0AA";
  r.ChatID = "111@phone.invalid";
  r.ConversationKind = "direct";
  r.SenderRaw = "111";
  r.TS = "2026-03-01T08:15:00Z";
  r.Body = "hello";
  return r;
}

struct NameSource {
  explicit NameSource(std::function<uint32_t()> f) { tarvel::setNameSourceForTesting(std::move(f)); }
  ~NameSource() { tarvel::setNameSourceForTesting(nullptr); }
};

// ---- the JSON line ------------------------------------------------------------------

TEST(Record, StringsEscapeAsTheCoreReadsThemBack) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("n\0l", 3), R"("n\u0000l")"},
      {"\x01\x08\x0c\x1f\x7f", "\"\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"</script>&", R"("\u003c/script\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
      // Each byte that does not begin a valid sequence becomes one U+FFFD.
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xC0\x80", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\x80\xC3\xA9", "\"\\ufffd\xC3\xA9\""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(tarvel::jsonString(row.in), row.out) << row.out;
    // Every line is JSON that reads back (invalid bytes as U+FFFD).
    EXPECT_NO_THROW({
      const auto parsed = nlohmann::json::parse(tarvel::jsonString(row.in));
      (void)parsed;
    }) << row.out;
  }
}

TEST(Record, TimesAreTruncatedToTheSecond) {
  EXPECT_EQ(tarvel::utcSeconds(1772352303), "2026-03-01T08:05:03Z");
  EXPECT_EQ(tarvel::utcSeconds(0), "1970-01-01T00:00:00Z");
}

TEST(Record, TheLineKeepsItsMemberOrder) {
  auto r = sample_record();
  EXPECT_EQ(tarvel::encodeRecord(r),
            R"({"source":"whatsapp","source_record_id":"3EB0AA","chat_id":"111@phone.invalid","conversation_kind":"direct",)"
            R"("sender_raw":"111","ts":"2026-03-01T08:15:00Z","body":"hello","attachments_meta":[],"is_from_me":false})"
            "\n");
  r.SenderName = "Ann";
  r.IsFromMe = true;
  EXPECT_NE(tarvel::encodeRecord(r).find(R"("sender_raw":"111","sender_name":"Ann","ts")"), std::string::npos);
  EXPECT_NE(tarvel::encodeRecord(r).find(R"("is_from_me":true})"), std::string::npos);
}

// ---- the command line ---------------------------------------------------------------

TEST(CommandLine, TheFlagTable) {
  struct Row {
    std::vector<std::string> args;
    std::optional<int> exit;
    bool pair;
    std::string spool, session;
    std::string err;  // a part of standard error
  };
  const std::string dspool = tarvel::home(".quendo/spool/whatsapp"), dsession = tarvel::home(".quendo/wa-session/session.db");
  const Row rows[] = {
      {{}, std::nullopt, false, dspool, dsession, ""},
      {{"-pair"}, std::nullopt, true, dspool, dsession, ""},
      {{"--pair"}, std::nullopt, true, dspool, dsession, ""},
      {{"-pair=false"}, std::nullopt, false, dspool, dsession, ""},
      {{"-pair", "-pair=0"}, std::nullopt, false, dspool, dsession, ""},
      {{"-spool", "X"}, std::nullopt, false, "X", dsession, ""},
      {{"-spool=X"}, std::nullopt, false, "X", dsession, ""},
      {{"--spool", "X", "--session=S"}, std::nullopt, false, "X", "S", ""},
      {{"-spool", "X", "extra", "-pair"}, std::nullopt, false, "X", dsession, ""},  // flags end at a positional
      {{"--", "-pair"}, std::nullopt, false, dspool, dsession, ""},
      {{"-nosuch"}, 2, false, "", "", "flag provided but not defined: -nosuch\nUsage of tarvel:"},
      {{"-spool"}, 2, false, "", "", "flag needs an argument: -spool"},
      {{"-pair=maybe"}, 2, false, "", "", "invalid boolean value \"maybe\" for -pair"},
      {{"-h"}, 0, false, "", "", "run foreground QR pairing, then exit"},
      {{"-help"}, 0, false, "", "", "spool dir (default \"" + dspool + "\")"},
  };
  for (const auto& row : rows) {
    std::string err;
    auto r = tarvel::parseCommandLine(row.args, [&](const std::string& t) { err += t; });
    const std::string what = row.args.empty() ? "(none)" : row.args[0];
    EXPECT_EQ(r.exit_status, row.exit) << what;
    if (!row.exit) {
      EXPECT_EQ(r.options.pair, row.pair) << what;
      EXPECT_EQ(r.options.spool, row.spool) << what;
      EXPECT_EQ(r.options.session, row.session) << what;
      EXPECT_EQ(err, "") << what;
    } else {
      EXPECT_NE(err.find(row.err), std::string::npos) << what << ": " << err;
    }
  }
}

TEST(CommandLine, DefaultsFollowHomeThenThePasswordEntryThenNone) {
  const char* saved = std::getenv("HOME");
  const std::string keep = saved ? saved : "";
  ::setenv("HOME", "/home/owner", 1);
  EXPECT_EQ(tarvel::home(".quendo/spool/whatsapp"), "/home/owner/.quendo/spool/whatsapp");
  ::unsetenv("HOME");
  const auto entry = tarvel::homeFolder();
  if (entry) EXPECT_EQ(tarvel::home("x"), *entry + "/x");
  else EXPECT_EQ(tarvel::home("x"), "x");
  if (saved) ::setenv("HOME", keep.c_str(), 1);
}

// ---- the spool writer ---------------------------------------------------------------

TEST(SpoolWriter, TenThousandCollisionsThenTheFileExistsError) {
  TempDir t;
  std::ofstream(t.path / "message-7.part") << "taken";
  std::atomic<int> drawn{0};
  {
    NameSource src([&] { return ++drawn, 7u; });
    auto err = tarvel::writeSpool(t.path.string(), sample_record());
    ASSERT_TRUE(err);
    EXPECT_NE(err->text.find("File exists"), std::string::npos) << err->text;
    EXPECT_FALSE(err->published);
    EXPECT_EQ(drawn.load(), 10000);
  }
  // The 10,000th draw may still find a free name.
  drawn = 0;
  NameSource src([&] { return ++drawn < 10000 ? 7u : 8u; });
  std::string written;
  EXPECT_FALSE(tarvel::writeSpool(t.path.string(), sample_record(), &written));
  EXPECT_EQ(written, "message-8.ndjson");
  EXPECT_EQ(slurp(t.path / "message-7.part"), "taken");
}

TEST(SpoolWriter, ALinkAtAPartNameIsNeverFollowed) {
  TempDir t;
  const fs::path target = t.path / "target";
  std::ofstream(target) << "keep";
  fs::create_directory(t.path / "spool");
  fs::create_symlink(target, t.path / "spool" / "message-5.part");
  int n = 0;
  NameSource src([&] { return n++ == 0 ? 5u : 6u; });
  std::string written;
  ASSERT_FALSE(tarvel::writeSpool((t.path / "spool").string(), sample_record(), &written));
  EXPECT_EQ(written, "message-6.ndjson");
  EXPECT_EQ(slurp(target), "keep");
  struct stat st{};
  ASSERT_EQ(::stat((t.path / "spool" / written).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SpoolWriter, ANumberDrawnAgainNeverReplacesAPublishedRecord) {
  TempDir t;
  const std::string dir = (t.path / "spool").string();
  std::vector<uint32_t> numbers{5, 5, 6};
  std::size_t next = 0;
  NameSource src([&] { return numbers[std::min(next++, numbers.size() - 1)]; });
  std::string first, second;
  auto a = sample_record(), b = sample_record();
  a.SourceRecordID = "first";
  b.SourceRecordID = "second";
  ASSERT_FALSE(tarvel::writeSpool(dir, a, &first));
  ASSERT_FALSE(tarvel::writeSpool(dir, b, &second));
  EXPECT_EQ(first, "message-5.ndjson");
  EXPECT_EQ(second, "message-6.ndjson");
  EXPECT_EQ(nlohmann::json::parse(slurp(fs::path(dir) / first))["source_record_id"], "first");
  EXPECT_EQ(nlohmann::json::parse(slurp(fs::path(dir) / second))["source_record_id"], "second");
  EXPECT_TRUE(names(dir, ".part").empty());
}

TEST(SpoolWriter, TwoThreadsWriteTenThousandRecordsWithoutAClash) {
  // On tmpfs where there is one: ten thousand fsyncs of a disk take minutes.
  TempDir t(fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
  const std::string dir = (t.path / "sp").string();
  std::atomic<int> failures{0};
  auto writer = [&](int who) {
    for (int i = 0; i < 5000; ++i) {
      auto r = sample_record();
      r.SourceRecordID = std::to_string(who) + "-" + std::to_string(i);
      if (tarvel::writeSpool(dir, r)) ++failures;
    }
  };
  std::thread a(writer, 0), b(writer, 1);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  const auto files = names(dir, ".ndjson");
  EXPECT_EQ(files.size(), 10000u);
  EXPECT_TRUE(names(dir, ".part").empty());
  std::set<std::string> ids;
  for (const auto& f : files) ids.insert(nlohmann::json::parse(slurp(fs::path(dir) / f))["source_record_id"]);
  EXPECT_EQ(ids.size(), 10000u);
}

TEST(SpoolWriter, HeartbeatAndMarkerRefuseLinksAndPipes) {
  TempDir t;
  const fs::path target = t.path / "target";
  std::ofstream(target) << "keep";
  struct stat before{};
  ::stat(target.c_str(), &before);
  for (const char* name : {".heartbeat", ".needs-pairing"}) {
    const fs::path dir = t.path / (std::string("d") + name);
    fs::create_directory(dir);
    fs::create_symlink(target, dir / name);
    if (std::string(name) == ".heartbeat") {
      EXPECT_TRUE(tarvel::touchHeartbeat(dir.string()));
    } else {
      StderrCapture cap;
      tarvel::writePairingMarker(dir.string());
      EXPECT_EQ(cap.text().rfind("marker write failed: ", 0), 0u) << cap.text();
    }
    EXPECT_EQ(slurp(target), "keep");
  }
  const fs::path pipe_dir = t.path / "pipe";
  fs::create_directory(pipe_dir);
  ASSERT_EQ(::mkfifo((pipe_dir / ".heartbeat").c_str(), 0600), 0);
  EXPECT_TRUE(tarvel::touchHeartbeat(pipe_dir.string()));  // refused at once, never waits for a reader
}

TEST(SpoolWriter, TheHeartbeatIsCreated0600AndOnlyItsTimesMove) {
  TempDir t;
  const fs::path dir = t.path / "a" / "b";
  ASSERT_FALSE(tarvel::touchHeartbeat(dir.string()));
  struct stat st{};
  ASSERT_EQ(::stat((dir / ".heartbeat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ofstream(dir / ".heartbeat") << "x";
  const timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / ".heartbeat").c_str(), old, 0), 0);
  ASSERT_FALSE(tarvel::touchHeartbeat(dir.string()));
  ASSERT_EQ(::stat((dir / ".heartbeat").c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, 1000);
  EXPECT_EQ(st.st_size, 1);  // never truncated
}

TEST(SpoolWriter, StalePartsOlderThanTenMinutesGo) {
  TempDir t;
  const auto now = std::time(nullptr);
  struct Row {
    const char* name;
    int age_minutes;
    bool stays;
  };
  const Row rows[] = {{"message-1.part", 20, false}, {"message-2.part", 1, true},
                      {"message-3.ndjson", 20, true}, {"other.part", 20, true}};
  for (const auto& r : rows) {
    std::ofstream(t.path / r.name) << "{}";
    const timespec ts[2] = {{now - r.age_minutes * 60, 0}, {now - r.age_minutes * 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (t.path / r.name).c_str(), ts, 0), 0);
  }
  tarvel::removeStaleParts(t.path.string(), 600);
  for (const auto& r : rows) EXPECT_EQ(fs::exists(t.path / r.name), r.stays) << r.name;
}

// ---- the handler ---------------------------------------------------------------------

tobrin::events::Message text_message(const std::string& body) {
  tobrin::events::Message m;
  m.Info.ID = "ID1";
  m.Info.Chat = *tobrin::types::ParseJID("111@" + tobrin::types::PhoneServer());
  m.Info.Sender = m.Info.Chat;
  m.Info.Timestamp = tobrin::types::Time::Unix(1772352303);
  auto content = std::make_shared<WAWebProtobufsE2E::Message>();
  content->set_conversation(body);
  m.Message = content;
  m.RawMessage = content;
  return m;
}

TEST(Handler, AnswersFalseExactlyWhenTheRecordWasNotPublished) {
  TempDir t;
  std::ofstream(t.path / "file") << "x";
  fs::create_directories(t.path / "hb" / ".heartbeat");
  struct Row {
    const char* name;
    fs::path spool;
    bool answer;
    bool line;       // "spool write failed:" printed
    size_t records;  // .ndjson files after
  };
  const Row rows[] = {
      {"written", t.path / "ok", true, false, 1},
      {"under a regular file", t.path / "file" / "sp", false, true, 0},
      {"a folder at the heartbeat", t.path / "hb", true, true, 1},
  };
  auto client = tobrin::NewClient(tobrin::store::memstore::NewDevice(1));
  for (const auto& row : rows) {
    auto handler = tarvel::handleBridgeEvent(client, row.spool.string());
    StderrCapture cap;
    EXPECT_EQ(handler(tobrin::events::Event(text_message("hi"))), row.answer) << row.name;
    EXPECT_EQ(cap.text().rfind("spool write failed: ", 0) == 0, row.line) << row.name << ": " << cap.text();
    EXPECT_EQ(names(row.spool, ".ndjson").size(), row.records) << row.name;
    EXPECT_TRUE(names(row.spool, ".part").empty()) << row.name;
  }
  // Events that are not to be spooled answer true and print nothing.
  auto handler = tarvel::handleBridgeEvent(client, (t.path / "file" / "sp").string());
  StderrCapture cap;
  EXPECT_TRUE(handler(tobrin::events::Event(text_message(""))));
  EXPECT_TRUE(handler(tobrin::events::Event(tobrin::events::KeepAliveRestored{})));
  EXPECT_EQ(cap.text(), "");
}

TEST(Handler, TheMarkerLivesFromLoggedOutToConnected) {
  TempDir t;
  const fs::path spool = t.path / "sp";
  auto client = tobrin::NewClient(tobrin::store::memstore::NewDevice(1));
  auto handler = tarvel::handleBridgeEvent(client, spool.string());
  StderrCapture cap;
  tobrin::events::LoggedOut out;
  out.Reason = tobrin::events::ConnectFailureLoggedOut;
  EXPECT_TRUE(handler(tobrin::events::Event(out)));
  struct stat st{};
  ASSERT_EQ(::stat((spool / ".needs-pairing").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string marker = slurp(spool / ".needs-pairing");
  ASSERT_EQ(marker.size(), 21u);
  EXPECT_TRUE(tobrin::types::Time::Parse(marker.substr(0, 20))) << marker;
  EXPECT_EQ(marker.back(), '\n');
  EXPECT_TRUE(handler(tobrin::events::Event(tobrin::events::Disconnected{})));
  EXPECT_TRUE(fs::exists(spool / ".needs-pairing"));
  EXPECT_TRUE(handler(tobrin::events::Event(tobrin::events::Connected{})));
  EXPECT_FALSE(fs::exists(spool / ".needs-pairing"));
  EXPECT_TRUE(handler(tobrin::events::Event(tobrin::events::Connected{})));  // no marker: silent
  EXPECT_EQ(cap.text(),
            "tarvel: LOGGED OUT by WhatsApp (401: logged out from another device) \xE2\x80\x94 run with -pair and scan the QR\n"
            "tarvel: disconnected \xE2\x80\x94 auto-reconnect will retry\n"
            "tarvel: connected and logged in\n"
            "tarvel: connected and logged in\n");
}

// ---- pairing codes --------------------------------------------------------------------

TEST(PairingCode, TheDrawingIsSquareWithAQuietZoneAndFinderPatterns) {
  std::string why;
  auto drawing = tarvel::drawQR("ref,key,identity,secret", &why);
  ASSERT_TRUE(drawing) << why;
  const std::string dark = "\x1b[40m  \x1b[0m", light = "\x1b[47m  \x1b[0m";
  std::vector<std::string> rows;
  std::istringstream in(*drawing);
  for (std::string row; std::getline(in, row);) {
    std::string cells;
    for (size_t i = 0; i < row.size(); i += dark.size()) {
      const std::string cell = row.substr(i, dark.size());
      ASSERT_TRUE(cell == dark || cell == light) << i;
      cells += cell == dark ? '#' : '.';
    }
    rows.push_back(cells);
  }
  ASSERT_GE(rows.size(), 23u);  // version 1: 21 modules and the quiet zone
  for (const auto& r : rows) EXPECT_EQ(r.size(), rows.size());
  EXPECT_EQ(rows.front(), std::string(rows.size(), '.'));
  EXPECT_EQ(rows.back(), std::string(rows.size(), '.'));
  EXPECT_EQ(rows[1].substr(0, 9), ".#######.");  // the top-left finder's first row
  EXPECT_EQ(rows[2].substr(0, 9), ".#.....#.");
}

// ---- history -------------------------------------------------------------------------

std::shared_ptr<WAWebProtobufsHistorySync::HistorySync> fixture_blob() {
  auto blob = std::make_shared<WAWebProtobufsHistorySync::HistorySync>();
  tobrin::proto::decode(slurp(TARVEL_TESTDATA "/history_50.pb"), *blob);
  return blob;
}

std::shared_ptr<tobrin::Client> history_client() {
  auto device = tobrin::store::memstore::NewDevice(1);
  device->ID = *tobrin::types::ParseJID("100:7@" + tobrin::types::PhoneServer());
  device->LID = *tobrin::types::ParseJID("555:2@" + tobrin::types::LinkedIdServer());
  return tobrin::NewClient(device);
}

TEST(History, TheFixtureSpoolsItsTextMessages) {
  TempDir t;
  auto client = history_client();
  auto counts = tarvel::spoolHistory(*client, (t.path / "sp").string(), fixture_blob());
  EXPECT_EQ(tarvel::historyLine(counts), "tarvel: history imported=48 skipped=2 failed=0");
  EXPECT_EQ(names(t.path / "sp", ".ndjson").size(), 48u);
  EXPECT_TRUE(names(t.path / "sp", ".part").empty());
  EXPECT_TRUE(fs::exists(t.path / "sp" / ".heartbeat"));
}

TEST(History, SkipsAndFailuresAreCounted) {
  TempDir t;
  auto client = history_client();
  auto blob = std::make_shared<WAWebProtobufsHistorySync::HistorySync>();
  blob->set_synctype(WAWebProtobufsHistorySync::HistorySync::RECENT);
  auto* bad = blob->add_conversations();
  bad->set_id("1:2:3@" + tobrin::types::PhoneServer());
  for (int i = 0; i < 5; ++i) {
    auto* m = bad->add_messages()->mutable_message();
    m->mutable_key()->set_id("B" + std::to_string(i));
    m->mutable_message()->set_conversation("lost");
    m->set_messagetimestamp(1700000000);
  }
  auto* good = blob->add_conversations();
  good->set_id("111@" + tobrin::types::PhoneServer());
  good->add_messages();  // no stored message
  auto* m = good->add_messages()->mutable_message();
  m->mutable_key()->set_id("G1");
  m->mutable_key()->set_remotejid(good->id());
  m->mutable_message()->set_conversation("kept");
  m->set_messagetimestamp(1700000000);
  auto counts = tarvel::spoolHistory(*client, (t.path / "sp").string(), blob);
  EXPECT_EQ(tarvel::historyLine(counts), "tarvel: history imported=1 skipped=6 failed=0");
  // A folder that cannot be made fails every record, and nothing is written.
  std::ofstream(t.path / "file") << "x";
  counts = tarvel::spoolHistory(*client, (t.path / "file" / "sp").string(), blob);
  EXPECT_EQ(tarvel::historyLine(counts), "tarvel: history imported=0 skipped=6 failed=1");
}

}  // namespace tarvel_bridge_test
