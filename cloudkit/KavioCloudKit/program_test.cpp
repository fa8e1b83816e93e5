// KavioCloudKit and kavio_cloud_phone as processes, on a store in a
// temporary home.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/wait.h>

#include "KavioCloudKit/helper.hpp"
#include "Shared/ck.hpp"
#include "testing/fixtures.hpp"
#include "util/process.hpp"

namespace kavio::cloudkit {
namespace {

namespace fs = std::filesystem;

// Runs the helper and the phone simulator as real child processes and checks their exit codes,
// streams and effects on the store. The fixture gives a test its own home directory, and both
// programs find the same store through HOME, so what one writes the other sees. Under KAVIO_CORE,
// a Serve object adds a live core on a port of the system's choosing, CoreDb looks into its
// database from outside, and ServeTest joins them: pair a phone, run a sync pass, then compare
// store, database and log. The order matters there: serve must be up before its database is
// opened, and a pairing needs one pass before the phone writes and another to deliver what it
// wrote.
struct ProgramTest : ::testing::Test {
  fs::path home;
  void SetUp() override {
    // The process id and the test's name make the path its own, so tests running side by side
    // don't share a store.
    home = fs::temp_directory_path() / ("kavio-cloudkit-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left a directory under the same process id and
    // name; its store would upset the zone and call counts.
    fs::remove_all(home);
    fs::create_directories(home);
    fs::permissions(home, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(home); }

  // The program goes in front of the arguments as argv[0]. Empty input leaves stdin at the default
  // mode of ProcessOptions, so a child can't be given an explicitly empty text this way.
  util::ProcessResult run(const std::string& program, std::vector<std::string> args,
                          std::map<std::string, std::string> env, const std::string& input = "") {
    args.insert(args.begin(), program);
    util::ProcessOptions o;
    o.env = std::move(env);
    o.timeout = std::chrono::seconds(60);
    if (!input.empty()) {
      o.stdin_mode = util::StdinMode::Text;
      o.stdin_text = input;
    }
    return util::run_process(args, o);
  }
  util::ProcessResult helper(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // HOME is filled in just for a map that already holds something and lacks it; an empty map is
    // passed on empty, so a launch without any environment stays expressible.
    if (!env.count("HOME") && !env.empty()) env["HOME"] = home.string();
    return run(KAVIO_CLOUDKIT_PROGRAM, std::move(args), std::move(env));
  }
  util::ProcessResult phone(std::vector<std::string> args, const std::string& input = "") {
    return run(KAVIO_CLOUD_PHONE, std::move(args), {{"HOME", home.string()}}, input);
  }
};

// Walks through the ways a launch environment can fall short: nothing at all, token or port
// missing, an empty token, and ports that aren't plain numbers in range ("12a", "-5", twenty
// digits). The refusal goes to stderr and still exits with 0, so callers can't tell it by the exit
// code.
TEST_F(ProgramTest, ALaunchOutsideTheDesktopAppIsRefused) {
  const std::vector<std::map<std::string, std::string>> envs = {
      {},
      {{"HOME", "/nonexistent"}},
      {{"KAVIO_CORE_TOKEN", "t"}, {"KAVIO_CORE_PORT", "12a"}},
      {{"KAVIO_CORE_TOKEN", ""}, {"KAVIO_CORE_PORT", "8080"}},
      {{"KAVIO_CORE_PORT", "8080"}},
      {{"KAVIO_CORE_TOKEN", "t"}},
      {{"KAVIO_CORE_TOKEN", "t"}, {"KAVIO_CORE_PORT", "99999999999999999999"}},
      {{"KAVIO_CORE_TOKEN", "t"}, {"KAVIO_CORE_PORT", "-5"}},
  };
  for (const auto& env : envs) {
    // Calls run_process directly because helper() would add HOME to the non-empty maps and change
    // the case under test.
    util::ProcessOptions o;
    o.env = env;
    o.timeout = std::chrono::seconds(30);
    const auto r = util::run_process({KAVIO_CLOUDKIT_PROGRAM}, o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.error_output, "Kavio connection helper must be launched by the desktop app.\n");
  }
}

TEST_F(ProgramTest, CheckModeReportsTheAccountAndTheZones) {
  auto r = helper({"--check-account"}, {{"HOME", home.string()}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "{\"icloud_available\":true,\"account_status\":1}\n{\"mailbox_zone_count\":0}\n");
  EXPECT_EQ(r.error_output, "");

  auto p = phone({"account", "--status", "3"});
  ASSERT_EQ(p.exit_code, 0) << p.error_output;
  // Check mode wins over --sync-once: this environment has no token or port, yet the account is
  // reported instead of the launch being refused. The zone line is printed even though the account
  // is unavailable.
  r = helper({"--sync-once", "--check-account"}, {{"HOME", home.string()}});
  EXPECT_EQ(r.output, "{\"icloud_available\":false,\"account_status\":3}\n{\"mailbox_zone_count\":0}\n");

  // A pair's mailbox adds one zone; --check-mailbox alone prints two lines.
  phone({"account", "--status", "1"});
  // The test process opens the same store file that the child processes use, so envelopes can be
  // planted without going through the simulator.
  auto store = ck::FileBackend::open(ck::default_store_path(home.string()));
  testing::phone_put(*store, "iCloud.app.kavio.desktop", testing::env("u1", 1, "up", "p1"));
  // An up and a down envelope for the same pair share one zone. The counts below rest on that: one
  // zone, and one pending envelope out of two records.
  testing::phone_put(*store, "iCloud.app.kavio.desktop", testing::env("d1", 1, "down", "p1"));
  r = helper({"--check-mailbox"}, {{"HOME", home.string()}});
  EXPECT_EQ(r.output, "{\"icloud_available\":true,\"account_status\":1}\n{\"mailbox_zone_count\":1}\n");
  // A pair id after --check-mailbox adds no third line while --check-account is also given; the
  // next call drops that flag and gets the pending count.
  r = helper({"--check-account", "--check-mailbox", "p1"}, {{"HOME", home.string()}});
  EXPECT_EQ(r.output, "{\"icloud_available\":true,\"account_status\":1}\n{\"mailbox_zone_count\":1}\n");
  // Naming a pair makes the helper prepare that mailbox, which is why the progress lines appear on
  // stderr while stdout keeps to JSON lines.
  r = helper({"--check-mailbox", "p1"}, {{"HOME", home.string()}});
  EXPECT_EQ(r.output,
            "{\"icloud_available\":true,\"account_status\":1}\n{\"mailbox_zone_count\":1}\n{\"pending_envelopes\":1}\n");
  EXPECT_EQ(r.error_output, "Mailbox: account\nMailbox: zone\nMailbox: subscription\nMailbox: ready\n");

  // The scripted failure hits the zone listing after the account has been read, so the first line
  // stays good and the second carries the error code in place of the count. The exit code remains
  // 0.
  phone({"script", "--op", "list-zones", "--fail", "4"});
  r = helper({"--check-account"}, {{"HOME", home.string()}});
  EXPECT_EQ(r.output, "{\"icloud_available\":true,\"account_status\":1}\n{\"icloud_available\":false,\"error_code\":4}\n");
  EXPECT_EQ(r.error_output, "Mailbox check: The network connection failed.\n");
  EXPECT_EQ(r.exit_code, 0);
}

// HOME is set and the arguments are valid, so the missing container is the one reason left for the
// message. The last check looks at the real bundle and not at the copy.
TEST_F(ProgramTest, CheckModeWithoutTheBundleKeySaysSo) {
  // A copy of the program outside its bundle has no Info.plist beside it.
  const auto dir = home / "Loose.app" / "Contents" / "MacOS";
  fs::create_directories(dir);
  fs::copy_file(KAVIO_CLOUDKIT_PROGRAM, dir / "KavioCloudKit");
  const auto r = run((dir / "KavioCloudKit").string(), {"--check-account"}, {{"HOME", home.string()}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.error_output, "CloudKit container is missing from this build.\n");
  EXPECT_TRUE(fs::exists(fs::path(KAVIO_CLOUDKIT_BUNDLE) / "Contents" / "embedded.provisionprofile"));
}

// Bad usage has one shape for all these argument lists: exit code 2, a message starting with
// "error: " and nothing on stdout, so a script reading the output never mistakes a complaint for
// data.
TEST_F(ProgramTest, TheSimulatorRefusesBadArguments) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"nope"}, {"account"}, {"account", "--status", "x"}, {"account", "--status", "9"},
           {"records"}, {"script", "--op", "modify"}, {"script", "--op", "modify", "--hang", "--clear"},
           {"calls", "--after"}, {"zones", "--extra"}, {"--store"}}) {
    const auto r = phone(args);
    EXPECT_EQ(r.exit_code, 2) << (args.empty() ? "" : args[0]);
    // rfind with position 0 can match at the very start and nowhere else, which makes it a
    // starts-with test.
    EXPECT_EQ(r.error_output.rfind("error: ", 0), 0u) << r.error_output;
    EXPECT_EQ(r.output, "");
  }
}

TEST_F(ProgramTest, TheSimulatorSealsUpEnvelopesAndShowsTheStore) {
  // The key file holds 32 raw bytes here, while pair_phone writes the key as the text found in the
  // QR code plus a newline; the simulator has to take both forms.
  const std::string key(32, 'k');
  const auto keyFile = home / "key";
  {
    std::ofstream(keyFile, std::ios::binary) << key;
  }
  auto r = phone({"put-up", "--zone", "Kavio-p1", "--key-file", keyFile.string(), "--id", "m1", "--revision", "2"},
                 R"({"type":"heartbeat"})");
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_EQ(r.output, "{\"name\":\"up-m1\",\"revision\":2}\n");
  r = phone({"records", "--zone", "Kavio-p1"});
  // Parsing the whole output as one document works because the zone holds a single record; a
  // second JSON line would make parse throw.
  const auto j = nlohmann::json::parse(r.output);
  EXPECT_EQ(j["name"], "up-m1");
  EXPECT_EQ(j["type"], "KavioEnvelope");
  EXPECT_EQ(j["revision"], 2);
  EXPECT_EQ(j["envelope"]["direction"], "up");
  EXPECT_EQ(j["envelope"]["pair_id"], "p1");
  r = phone({"calls"});
  // The simulator's own write shows up in the store's call log as a modify with one save. The
  // batch checks further down count calls in that same log, so they take their mark after the
  // phone has written.
  EXPECT_NE(r.output.find("\"op\":\"modify\",\"zone\":\"Kavio-p1\",\"save\":1,\"delete\":0"), std::string::npos);
}

#ifdef KAVIO_CORE
// `kavio-core serve` in the test's home under a launch token; with
// `own_helper` it starts the bundle's helper itself, else none. Both of its
// streams are drained while it runs; killed at the end.
struct Serve {
  // A pid above 0 means serve was started; the destructor relies on it to know whether there is
  // anything to kill, join and close.
  util::PipedChild child;
  // Stays 0 when serve didn't start or didn't announce its address in time, so tests assert that
  // it is above 0 before using anything else.
  int port = 0;
  // Guards seen, which the drain thread appends to while the test thread searches and copies it.
  std::mutex mu;
  std::string seen;
  std::thread drain;
  // Set when serve was killed: the drain reads what is left and ends, at
  // the latest 30 s later should a child still hold the streams.
  std::atomic<std::int64_t> stop_by{0};
  // A recognisable value, so tests can search the logs for it and fail if the token is ever
  // printed.
  static constexpr const char* TOKEN = "launch-token-of-the-cloudkit-test";
  Serve(const fs::path& home, bool own_helper = false) {
    fs::create_directories(home / "data");
    // The stream is a temporary that closes at the end of the statement, so the configuration is
    // complete on disk before serve is spawned. Without own_helper the path names a file in the
    // home that the fixture doesn't create.
    std::ofstream(home / "data" / "config.yaml")
        << "companion:\n  helper_path: " << (own_helper ? std::string("\"\"") : (home / "no-helper").string()) << "\n";
    util::ProcessOptions o;
    o.env = std::map<std::string, std::string>{
        {"PATH", "/usr/bin:/bin"},
        {"HOME", home.string()},
        {"QUENDO_DB", (home / "data" / "quendo.db").string()},
        {"QUENDO_CONFIG", (home / "data" / "config.yaml").string()},
        {"KAVIO_KEYCHAIN", "file"},
        {"KAVIO_KEYCHAIN_FILE", (home / "keychain.json").string()},
        {"KAVIO_CORE_TOKEN", TOKEN}};
    // Port 0 lets the system pick a free port, so several serves can run at once; the real number
    // is read from the log below. A failed spawn returns with port 0 and no thread running.
    if (!util::spawn_piped({KAVIO_CORE, "serve", "--port", "0"}, o, child)) return;
    // Both pipes must be read for as long as serve lives: a full pipe would block its next write
    // and stall the core in the middle of a test.
    drain = std::thread([this] {
      pollfd p[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
      int open = 2;
      while (open > 0) {
        const auto by = stop_by.load();
        if (by && std::chrono::steady_clock::now().time_since_epoch().count() > by) break;
        // The 200 ms limit brings a quiet loop back to the stop_by check; with an endless wait the
        // thread could miss its deadline when a surviving child holds a stream open.
        if (::poll(p, 2, 200) <= 0) continue;
        for (auto& f : p) {
          // Hang-up and error are accepted beside readable data, so the read below gets to see the
          // end of the stream, returns 0 or less and retires it.
          if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
          char chunk[4096];
          const ssize_t n = ::read(f.fd, chunk, sizeof chunk);
          if (n > 0) {
            std::lock_guard lock(mu);
            seen.append(chunk, static_cast<std::size_t>(n));
          } else {
            // poll skips negative descriptors, so a finished stream drops out while the other is
            // still read; the loop ends when both are done.
            f.fd = -1;
            --open;
          }
        }
      }
    });
    const std::string mark = "Kavio's Window: http://127.0.0.1:";
    testing::wait_for(std::chrono::seconds(60), [&] {
      std::lock_guard lock(mu);
      const auto at = seen.find(mark);
      if (at == std::string::npos || seen.find('/', at + mark.size()) == std::string::npos) return false;
      port = std::atoi(seen.c_str() + at + mark.size());
      return true;
    });
  }
  // The steps depend on their order: serve is killed and reaped, the drain gets its deadline and
  // is joined, and the pipes are closed last, since the thread polls and reads those descriptors
  // until it ends.
  ~Serve() {
    if (child.pid > 0) {
      ::kill(child.pid, SIGKILL);
      int st = 0;
      ::waitpid(child.pid, &st, 0);
      // The helper it started ends with it and closes its copy of the streams.
      stop_by = (std::chrono::steady_clock::now() + std::chrono::seconds(30)).time_since_epoch().count();
      if (drain.joinable()) drain.join();
      ::close(child.out);
      ::close(child.err);
    }
  }
  std::string log() {
    // Returns a copy made under the lock, since the drain may grow the string, and move its
    // storage, at any moment.
    std::lock_guard lock(mu);
    return seen;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Sends the launch token without a body. An answer that isn't JSON makes parse throw, which ends
  // the test as a failure.
  nlohmann::json get(const std::string& path) {
    return nlohmann::json::parse(CloudKitHelper::request(base(), TOKEN, path, std::nullopt));
  }
  nlohmann::json post(const std::string& path, const nlohmann::json& body) {
    return nlohmann::json::parse(CloudKitHelper::request(base(), TOKEN, path, body.dump()));
  }
};

// The core's database beside serve, read and written as another process.
struct CoreDb {
  sqlite3* db = nullptr;
  explicit CoreDb(const fs::path& home) {
    // Opened without the create flag, so the database must already exist: a CoreDb has to be built
    // after a Serve has come up in the same home.
    sqlite3_open_v2((home / "data" / "quendo.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // Serve writes to the same file, so a locked database is waited for up to 30 s instead of
    // failing the statement at once.
    sqlite3_busy_timeout(db, 30000);
  }
  ~CoreDb() { sqlite3_close(db); }
  // Every row's columns as text ("" for null); binds the texts in order.
  std::vector<std::vector<std::string>> rows(const std::string& sql, const std::vector<std::string>& binds = {}) {
    sqlite3_stmt* st = nullptr;
    std::vector<std::vector<std::string>> out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
      return out;
    }
    for (std::size_t i = 0; i < binds.size(); ++i)
      sqlite3_bind_text(st, static_cast<int>(i + 1), binds[i].c_str(), -1, SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const auto* t = sqlite3_column_text(st, c);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
      out.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
    sqlite3_finalize(st);
    return out;
  }
  std::string one(const std::string& sql, const std::vector<std::string>& binds = {}) {
    const auto r = rows(sql, binds);
    return r.empty() || r[0].empty() ? std::string("<none>") : r[0][0];
  }
  // A notification queued as the core's producers queue it; its id.
  std::string queue(const std::string& title) {
    // The counter is shared by all CoreDb objects of the process, so ids don't repeat when a test
    // opens a second one.
    static int n = 0;
    const std::string id = "row-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    // The row is due at once and stays valid through the test: fire_at lies one minute back,
    // expires_at one day ahead. Both are computed by SQLite in UTC.
    rows("INSERT INTO delivery_queue(id, kind, title, body, actions_json, payload_json, fire_at, expires_at, priority,"
         " state, created_at, updated_at) VALUES (?, 'notification', ?, 'Body', '[]', '{}',"
         " strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 minute'), strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '+1 day'), 3,"
         " 'queued', strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))",
         {id, title});
    return id;
  }
};

// The dark modules of the core's QR drawing ("M<x> <y>h<w>v<h>h-<w>z" runs)
// as a grey image, read back by zbarimg: the link the phone scans.
std::string scan_qr(const std::string& svg, const fs::path& dir) {
  // Reads the decimal number at pos and leaves pos on the first character after it, so the caller
  // steps over the separators itself. stoi throws if there is no digit there.
  const auto number = [&](std::size_t& pos) {
    std::size_t end = pos;
    while (end < svg.size() && svg[end] >= '0' && svg[end] <= '9') ++end;
    const int n = std::stoi(svg.substr(pos, end - pos));
    pos = end;
    return n;
  };
  // 7 is the length of width=" and puts pos on the first digit. The side is used for both
  // dimensions, as a QR code is square.
  std::size_t pos = svg.find("width=\"") + 7;
  const int side = number(pos);
  std::string pixels(static_cast<std::size_t>(side) * side, '\xff');
  // The leading blank keeps the search from stopping inside an attribute whose name merely ends in
  // d; 4 is the length of the searched text.
  pos = svg.find(" d=\"") + 4;
  while (pos < svg.size() && svg[pos] == 'M') {
    // Traced on "M4 5h7v1h-7z": skip M, x = 4, skip the blank, y = 5, skip h, w = 7, skip v, h =
    // 1, skip "h-", read the closing 7 and drop it, skip z. That paints columns 4 to 10 of row 5
    // and leaves pos on the next M or the closing quote.
    ++pos;
    const int x = number(pos);
    ++pos;
    const int y = number(pos);
    ++pos;
    const int w = number(pos);
    ++pos;
    const int h = number(pos);
    pos += 2;
    number(pos);
    ++pos;
    for (int yy = y; yy < y + h; ++yy)
      for (int xx = x; xx < x + w; ++xx) pixels[static_cast<std::size_t>(yy) * side + xx] = '\0';
  }
  const fs::path image = dir / "qr.pgm";
  // Binary PGM: the header gives width, height and the highest grey value, then follows one byte
  // per pixel, row by row, 255 for white and 0 for black. The temporary stream closes here, before
  // zbarimg opens the file.
  std::ofstream(image, std::ios::binary) << "P5\n" << side << " " << side << "\n255\n" << pixels;
  util::ProcessOptions o;
  o.timeout = std::chrono::seconds(60);
  // --raw prints the bare content without the symbol type in front, so after trimming the line end
  // the output is the link itself.
  const auto r = util::run_process({"zbarimg", "--raw", "-q", image.string()}, o);
  EXPECT_EQ(r.exit_code, 0) << r.error_output;
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Collects 6 bits per character and emits a byte as soon as 8 are there. "TWE" is padded to
// "TWE=": T and W (19, 22) give 12 bits, of which the top 8 are 77, 'M'; the 4 left over plus E
// (4) make 10, giving 97, 'a'. The last 2 bits are dropped at the padding.
std::string base64url_decode(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int bits = 0, value = 0;
  for (char c : s) {
    if (c == '=') break;
    value = (value << 6) | static_cast<int>(digits.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

// For the simulator's listings, which print one JSON document per line; a line that doesn't parse
// throws instead of being skipped.
std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

struct ServeTest : ProgramTest {
  std::map<std::string, std::string> env(const Serve& serve) const {
    return {{"HOME", home.string()}, {"KAVIO_CORE_TOKEN", Serve::TOKEN}, {"KAVIO_CORE_PORT", std::to_string(serve.port)}};
  }
  // One --sync-once run of the helper. Sync failures don't show in the exit code, which is 0
  // either way, so callers look for "Kavio sync " in the returned stderr.
  util::ProcessResult pass(const Serve& serve, std::map<std::string, std::string> extra = {}) {
    auto e = env(serve);
    // insert keeps entries that exist, so extra can add variables but can't replace HOME, token or
    // port. The wrong-token case therefore changes its own copy of env().
    e.insert(extra.begin(), extra.end());
    auto r = helper({"--sync-once"}, e);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "");
    return r;
  }
  std::vector<nlohmann::json> records(const std::string& pair) {
    const auto r = phone({"records", "--zone", "Kavio-" + pair});
    EXPECT_EQ(r.exit_code, 0) << r.error_output;
    return json_lines(r.output);
  }
  // A set drops the order of the records, so this answers which names are present; the prefix
  // "up-" or "down-" picks the direction.
  std::set<std::string> names(const std::string& pair, const std::string& prefix) {
    std::set<std::string> out;
    for (const auto& r : records(pair))
      if (r["name"].get<std::string>().rfind(prefix, 0) == 0) out.insert(r["name"].get<std::string>());
    return out;
  }
  // The number of the newest call in the store's log, 0 for an empty one. Taken before a pass and
  // handed to calls_after, it limits the check to what that pass did.
  std::int64_t last_call() {
    auto store = ck::FileBackend::open(ck::default_store_path(home.string()));
    const auto calls = store->calls();
    return calls.empty() ? 0 : calls.back().seq;
  }
  std::vector<ck::Call> calls_after(std::int64_t seq) {
    return ck::FileBackend::open(ck::default_store_path(home.string()))->calls(seq);
  }
  // The phone scans the pairing code, seals its `pair` envelope into the
  // pair's zone and the next pass posts it. The pair id; the key file.
  std::string pair_phone(Serve& serve, fs::path& keyFile) {
    const auto offer = serve.post("/api/companion/pair", nlohmann::json::object());
    const std::string pair = offer.at("pair_id").get<std::string>();
    const std::string link = scan_qr(offer.at("qr_svg").get<std::string>(), home);
    const std::string prefix = "kavio://pair?data=";
    EXPECT_EQ(link.rfind(prefix, 0), 0u) << link;
    const auto scanned = nlohmann::json::parse(base64url_decode(link.substr(prefix.size())));
    EXPECT_EQ(scanned["pair_id"], pair);
    keyFile = home / ("key-" + pair);
    std::ofstream(keyFile) << scanned["key"].get<std::string>() << "\n";

    // The first pass prepares the pending pair's mailbox.
    pass(serve);
    // The scanned token ties this message to the offer. On return it is sealed in the zone but not
    // yet posted, so the pair becomes "paired" with the caller's next pass.
    const nlohmann::json hello = {{"kind", "pair"}, {"token", scanned["token"]}, {"device_name", "Sim Phone"}};
    const auto put = phone({"put-up", "--zone", "Kavio-" + pair, "--key-file", keyFile.string(), "--id", "hello"},
                           hello.dump());
    EXPECT_EQ(put.exit_code, 0) << put.error_output;
    return pair;
  }
};

TEST_F(ServeTest, ASyncPassAgainstServePreparesThePendingPairsMailbox) {
  Serve serve(home);
  ASSERT_GT(serve.port, 0) << serve.log();
  const auto offer = serve.post("/api/companion/pair", nlohmann::json::object());
  const std::string pair = offer.at("pair_id").get<std::string>();
  auto r = pass(serve);
  // Each search starts at the previous hit, so the lines must appear in this order, though others
  // may stand between them.
  std::size_t at = 0;
  for (const char* line : {"Sync: core export\n", "Sync: fetch\n", "Mailbox: account\n", "Mailbox: zone\n",
                           "Mailbox: subscription\n", "Mailbox: ready\n", "Sync: finished\n"}) {
    const auto found = r.error_output.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " in\n" << r.error_output;
    at = found;
  }
  EXPECT_EQ(r.error_output.find("Kavio sync "), std::string::npos) << r.error_output;
  auto store = ck::FileBackend::open(ck::default_store_path(home.string()));
  const auto zones = store->zones("iCloud.app.kavio.desktop");
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0].name, "Kavio-" + pair);
  ASSERT_EQ(zones[0].subscriptions.size(), 1u);
  EXPECT_EQ(zones[0].subscriptions[0].id, "kavio-" + pair);
  const auto listed = json_lines(phone({"zones"}).output);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["silent"], true);

  // A wrong token: the export is refused and the store is not touched.
  const auto last = store->calls().back().seq;
  // The mark proves the order of work: the export from the core comes before the store, so a
  // refusal there leaves no call behind.
  auto wrong = env(serve);
  wrong["KAVIO_CORE_TOKEN"] = "not-the-token";
  r = helper({"--sync-once"}, wrong);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.error_output, "Sync: core export\nKavio sync export: KavioCoreHTTP:401\nSync: finished\n");
  EXPECT_TRUE(store->calls(last).empty());
  EXPECT_EQ(r.error_output.find("not-the-token"), std::string::npos);
}

// The whole road through serve: the phone pairs from the QR code, the
// core's rows go down in batches with their receipts, the phone's
// heartbeats come up in id order, and a hanging store is reported and
// recovered from.
TEST_F(ServeTest, ThePhonePairsAndEnvelopesTravelBothWays) {
  Serve serve(home);
  ASSERT_GT(serve.port, 0) << serve.log();
  CoreDb core(home);
  fs::path keyFile;
  const std::string pair = pair_phone(serve, keyFile);
  // pair_phone returns a value and so can't use ASSERT macros, which need a void function; its
  // failed expectations are picked up here before the rest runs on a broken pairing.
  ASSERT_FALSE(HasFailure());

  auto r = helper({"--check-mailbox", pair}, {{"HOME", home.string()}});
  const auto lines = json_lines(r.output);
  ASSERT_EQ(lines.size(), 3u) << r.output;
  EXPECT_EQ(lines[2], nlohmann::json({{"pending_envelopes", 1}}));

  // The pairing envelope is posted: the pair is paired with the phone's name
  // and the record is gone.
  r = pass(serve);
  EXPECT_EQ(r.error_output.find("Kavio sync "), std::string::npos) << r.error_output;
  EXPECT_EQ(core.one("SELECT state || '|' || device_name FROM companion_pairs WHERE id = ?", {pair}), "paired|Sim Phone");
  const auto status = serve.get("/api/companion/status");
  ASSERT_EQ(status["pairs"].size(), 1u);
  EXPECT_EQ(status["pairs"][0]["state"], "paired");
  EXPECT_TRUE(names(pair, "up-").empty());

  // Sixty rows and the pairing's ack go down: one record per envelope at the
  // row's revision, in modify calls of at most 50, the first exactly 50, and
  // an uploaded receipt for each.
  std::vector<std::string> rows;
  // Sixty is above the batch limit of 50, so at least two modify calls are needed: with the ack
  // there are 61 envelopes, 50 in the first call and 11 left.
  for (int i = 0; i < 60; ++i) rows.push_back(core.queue("Row " + std::to_string(i)));
  // The ack's key is built from the id of the phone's envelope, "hello", which pair_phone passed
  // as --id.
  rows.push_back(core.one("SELECT id FROM delivery_queue WHERE dedupe_key = 'ack:hello'"));
  auto before = last_call();
  r = pass(serve);
  EXPECT_NE(r.error_output.find("Sync: upload batch\n"), std::string::npos) << r.error_output;
  EXPECT_EQ(r.error_output.find("Kavio sync "), std::string::npos) << r.error_output;
  // Delivery id to record revision; substr(5) strips "down-". The core may queue rows of its own,
  // so the test asks that its rows are among these and then checks all of them against the
  // database.
  std::map<std::string, std::int64_t> downs;
  for (const auto& rec : records(pair))
    if (const auto name = rec["name"].get<std::string>(); name.rfind("down-", 0) == 0)
      downs[name.substr(5)] = rec["revision"].get<std::int64_t>();
  for (const auto& id : rows) EXPECT_TRUE(downs.count(id)) << id;
  for (const auto& [id, revision] : downs) {
    EXPECT_EQ(core.one("SELECT revision FROM delivery_queue WHERE id = ?", {id}), std::to_string(revision)) << id;
    EXPECT_EQ(core.one("SELECT state FROM companion_delivery_receipts WHERE pair_id = ? AND delivery_id = ?"
                       " AND revision = ?",
                       {pair, id, std::to_string(revision)}),
              "uploaded")
        << id;
  }
  std::vector<std::int64_t> saves;
  for (const auto& c : calls_after(before))
    if (c.op == "modify" && c.save > 0) saves.push_back(c.save);
  ASSERT_FALSE(saves.empty());
  EXPECT_EQ(saves[0], 50);
  // Compared with the number of records and not with 61, so extra rows from the core don't break
  // it, while an envelope saved twice would.
  EXPECT_EQ(std::accumulate(saves.begin(), saves.end(), std::int64_t{0}), static_cast<std::int64_t>(downs.size()));
  for (auto n : saves) EXPECT_LE(n, 50);

  // The phone opens the ack of its pairing message.
  bool acked = false;
  for (const auto& o : json_lines(phone({"open", "--zone", "Kavio-" + pair, "--key-file", keyFile.string()}).output)) {
    ASSERT_FALSE(o.contains("error")) << o.dump();
    const auto& plain = o["plaintext"];
    if (plain.dump().find("\"request_id\":\"hello\"") != std::string::npos) acked = true;
  }
  EXPECT_TRUE(acked);

  // A second pass saves nothing.
  before = last_call();
  pass(serve);
  for (const auto& c : calls_after(before)) EXPECT_FALSE(c.op == "modify" && c.save > 0) << c.seq;

  // Heartbeats written out of order reach the core in id order; their
  // records are removed.
  for (const char* id : {"hb-b", "hb-a", "hb-c"}) {
    const auto put = phone({"put-up", "--zone", "Kavio-" + pair, "--key-file", keyFile.string(), "--id", id},
                           R"({"kind":"heartbeat"})");
    ASSERT_EQ(put.exit_code, 0) << put.error_output;
  }
  r = pass(serve);
  EXPECT_EQ(r.error_output.find("Kavio sync "), std::string::npos) << r.error_output;
  std::vector<std::string> inbox;
  // rowid follows the order of insertion, so a, b, c here means they were posted sorted by id,
  // although the phone wrote b, a, c.
  for (const auto& row : core.rows("SELECT id FROM companion_inbox WHERE id LIKE 'hb-%' ORDER BY rowid"))
    inbox.push_back(row[0]);
  EXPECT_EQ(inbox, (std::vector<std::string>{"hb-a", "hb-b", "hb-c"}));
  EXPECT_TRUE(names(pair, "up-").empty());

  // The store hangs on modify: the pass ends within its scaled bounds,
  // reports the time-out, and the pair carries the unavailable text.
  phone({"script", "--op", "modify", "--hang"});
  const std::string late = core.queue("Late row");
  const auto t0 = std::chrono::steady_clock::now();
  // Shrinks the helper's time limits to a twentieth, so the time-out is reached within the 20 s
  // allowed below.
  r = pass(serve, {{"KAVIO_CLOUDKIT_TEST_TIME_SCALE", "0.05"}});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_NE(r.error_output.find("Kavio sync upload: KavioCloudKit.SyncError:5\n"), std::string::npos) << r.error_output;
  EXPECT_EQ(core.one("SELECT last_error FROM companion_pairs WHERE id = ?", {pair}),
            "Phone connection is unavailable. Check the signed app and account.");
  EXPECT_FALSE(names(pair, "down-").count("down-" + late));

  phone({"script", "--op", "modify", "--clear"});
  r = pass(serve);
  EXPECT_EQ(r.error_output.find("Kavio sync "), std::string::npos) << r.error_output;
  // The row that failed to upload was kept and goes down with the next good pass, without being
  // queued again.
  EXPECT_TRUE(names(pair, "down-").count("down-" + late));
  // rows() turns null into an empty string; coalesce makes a truly null last_error visible as
  // "cleared".
  EXPECT_EQ(core.one("SELECT coalesce(last_error, 'cleared') FROM companion_pairs WHERE id = ?", {pair}), "cleared");
  EXPECT_EQ(r.error_output.find(Serve::TOKEN), std::string::npos);
}

// With the bundle beside it, serve starts the helper itself: a row queued
// while no core ran is in the phone's zone soon after serve starts.
TEST_F(ServeTest, ServeStartsTheHelperBesideIt) {
  fs::path keyFile;
  std::string pair;
  {
    // The inner block ends this serve before the row is queued, so no core is running at that
    // moment. Its second pass below posts the pairing envelope, which the check on "paired" relies
    // on.
    Serve serve(home);
    ASSERT_GT(serve.port, 0) << serve.log();
    pair = pair_phone(serve, keyFile);
    ASSERT_FALSE(HasFailure());
    pass(serve);
  }
  CoreDb core(home);
  ASSERT_EQ(core.one("SELECT state FROM companion_pairs WHERE id = ?", {pair}), "paired");
  const std::string row = core.queue("Queued while no core ran");

  // Same home, so the pair and the queued row are still in the database. No pass() follows:
  // whatever reaches the zone was carried by the helper that serve started.
  Serve serve(home, true);
  ASSERT_GT(serve.port, 0) << serve.log();
  const bool arrived =
      testing::wait_for(std::chrono::seconds(25), [&] { return names(pair, "down-").count("down-" + row) > 0; });
  EXPECT_TRUE(arrived) << serve.log();
  EXPECT_EQ(serve.log().find(Serve::TOKEN), std::string::npos);
}
#endif

}  // namespace
}  // namespace kavio::cloudkit
