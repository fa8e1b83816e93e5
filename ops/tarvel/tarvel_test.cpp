// The programs as processes: tarvel's command line, overrides, unpaired
// wait and reader mode against the loopback Noise responder over a real
// session database; tarvel_probe's records against lines built here from the
// record table, and its history counts.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tobrin/binary/binary.h"
#include "tobrin/store/sqlstore/container.h"
#include "tobrin/testserver/appstate_road.hpp"
#include "tobrin/testserver/fake_phone.hpp"
#include "tobrin/testserver/fake_service.hpp"
#include "tobrin/testserver/media_blob.hpp"
#include "tobrin/util/base64/base64.h"
#include "tobrin/testserver/testserver.hpp"
#include "tobrin/testing/iq_answers.h"
#include "tobrin/types/constants.h"
#include "tobrin/types/jid.h"
#include "waAdv/WAAdv.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "store/testing/store_testing.hpp"
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tarvel_process_test {

// A private scratch folder that lives as long as the object. Tests declare it before the processes
// and services that work inside it, and C++ destroys locals in reverse order, so the children are
// gone before the folder is deleted. Copying a Dir would have two destructors remove the same
// tree, so pass the path on instead.
struct Dir {
  fs::path path;
  Dir() {
    std::string tmpl = (fs::temp_directory_path() / "tarvel-proc-XXXXXX").string();
    // mkdtemp replaces the six X characters in the buffer it is given, which is why the template
    // sits in a mutable string and is assigned to path only afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~Dir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor, which
    // would end the whole test run.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Returns an empty string when the file cannot be opened, so the polling helpers can read an
// output or a marker before it exists. Binary mode and a whole-buffer copy keep the bytes exact
// for the byte-for-byte comparisons.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Tests the condition about every 20 ms and once more after the deadline, so it runs at least once
// even with a zero limit. The condition may run many times and must tolerate that: one that fills
// captured variables has to reset them first. The limit is looked at between calls and does not
// interrupt a slow condition.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// One program run with standard input from a file and both outputs in files.
class Proc {
 public:
  // The work folder must exist, since the three standard streams are files in it. `argv[0]` must
  // be a path, because posix_spawn does not search PATH. The environment is exactly `env`, with
  // nothing inherited from the test runner. Starting another process in the same folder truncates
  // the earlier one's output, so runs whose output is still needed get folders of their own.
  Proc(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& work,
       const std::string& input = "")
      : out_(work / "stdout"), err_(work / "stderr") {
    const fs::path in = work / "stdin";
    // The temporary stream is destroyed at the end of this statement, so the input is flushed and
    // closed before the child opens the file.
    std::ofstream(in, std::ios::binary) << input;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    // These vectors hold raw pointers into the strings of `args` and `envs`. Both string vectors
    // are complete before the first pointer is taken; adding a string later could reallocate them
    // and leave the pointers dangling. The null entry at the end is how exec-style calls find the
    // end of each list.
    std::vector<char*> a, e;
    std::vector<std::string> args = argv;
    for (auto& s : args) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    if (posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Proc() {
    // A filled `status_` means the child was already reaped, and its process number may since
    // belong to another process, so nothing is signalled then. Otherwise the child is killed and
    // reaped, so that a failed assertion leaves neither a running program nor a zombie behind.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int s = 0;
      ::waitpid(pid_, &s, 0);
    }
  }
  // The exit status, or 128 + signal; none while it runs past the limit.
  std::optional<int> wait(std::chrono::milliseconds limit = 30s) {
    // The result of the polling is dropped because `status_` carries the answer. On a timeout it
    // stays empty, and an empty optional equals no integer, so `EXPECT_EQ(p.wait(), 0)` fails for
    // a program that hangs.
    eventually([&] { return poll(); }, limit);
    return status_;
  }
  // Asks without blocking whether the child has ended and remembers the answer. A child can be
  // reaped once, so the stored status must be looked at before waitpid is called again. While the
  // child runs, waitpid gives 0 and the status stays empty. An exit with 2 is stored as 2, a death
  // by SIGTERM (15) as 143.
  bool poll() {
    if (status_) return true;
    int s = 0;
    if (::waitpid(pid_, &s, WNOHANG) == pid_) status_ = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
    return status_.has_value();
  }
  // Asks the program to stop and waits for it. The tests expect 128 + SIGTERM, so an ordinary exit
  // with status 0 on this signal would fail them. Call it while the child is still unreaped, since
  // the signal goes to a bare process number.
  std::optional<int> terminate() {
    ::kill(pid_, SIGTERM);
    return wait();
  }
  std::optional<int> kill_hard() {
    ::kill(pid_, SIGKILL);
    return wait();
  }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }
  // Reads the file afresh on each call, as the child may still be writing. Callers search for text
  // that includes the closing newline where a half-written line must not count as a match.
  bool err_has(const std::string& text) const { return err().find(text) != std::string::npos; }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  // Empty until the child has been reaped, then fixed. It is both the result and the guard against
  // a second waitpid or a late kill.
  std::optional<int> status_;
};

// The program paths are compiled in through macros. The tests run the built programs as separate
// processes, so they see just what a user sees: files, output, exit status and network traffic.
const std::string TARVEL = TARVEL_PROGRAM;
const std::string PROBE = TARVEL_PROBE_PROGRAM;

// Built from nothing, so variables set in the developer's shell cannot reach the program under
// test. HOME points into the scratch folder, which keeps default paths away from the real home.
std::map<std::string, std::string> base_env(const fs::path& home) { return {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}}; }

// A plain TCP listener counting the connections it is offered.
struct Listener {
  // The socket never accepts. The kernel completes handshakes into the backlog and the socket
  // turns readable, which is enough to notice a client. Close-on-exec keeps spawned programs from
  // inheriting it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    // No port was chosen before bind, so the kernel assigned a free one. getsockname reports it in
    // network byte order, and tests can run side by side without a fixed port.
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  // Returns as soon as a connection is pending, or false after the full time. As nothing accepts
  // the connection, it is not used up by asking. A quiet result therefore costs the whole wait.
  bool offered(std::chrono::milliseconds within) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(within.count())) > 0;
  }
};

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  // Gives 0 for a path that cannot be read, so a comparison with 0600 or 0700 also fails when the
  // file was never made. The mask drops the file-type bits and leaves the nine permission bits.
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// The marker's full content: one UTC time to the second and a newline. It is used with
// regex_match, which must cover the whole text, so an extra byte before or after fails.
const std::regex MARKER_TEXT(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n)");

// ---- command line and overrides --------------------------------------------------

TEST(TarvelProgram, UsageAndExitStatuses) {
  // The second run gets its own folder so that its output files do not overwrite the first one's.
  // Both runs print usage to standard error in the form of Go's flag package. What tells them
  // apart is the status: 2 for an unknown flag, 0 for asked-for help.
  Dir d;
  Proc bad({TARVEL, "-nosuch"}, base_env(d.path), d.path);
  EXPECT_EQ(bad.wait(), 2);
  EXPECT_NE(bad.err().find("flag provided but not defined: -nosuch\nUsage of tarvel:\n"), std::string::npos) << bad.err();
  Dir h;
  Proc help({TARVEL, "-h"}, base_env(h.path), h.path);
  EXPECT_EQ(help.wait(), 0);
  EXPECT_NE(help.err().find("-pair\n    \trun foreground QR pairing, then exit\n"), std::string::npos) << help.err();
}

TEST(TarvelProgram, ARefusedOverrideExitsTwoNamingTheVariableOnly) {
  struct Row {
    // `env` is added to the base environment. `variable` must appear in the message and `value`, a
    // piece of what was set, must not, so that the output names the setting without echoing its
    // content.
    std::map<std::string, std::string> env;
    std::string variable, value;
  };
  // The rows cover a host that is not loopback, a user name in the address, a scheme other than
  // ws, a 64-digit key given without a server address, a key of two characters beside an
  // acceptable address, and a media certificate path given alone. `value` is a fragment of the
  // setting, so even a partial echo is caught.
  const Row rows[] = {
      {{{"TOBRIN_TEST_SERVER_URL", "ws://192.0.2.1/ws/chat"}}, "TOBRIN_TEST_SERVER_URL", "192.0.2.1"},
      {{{"TOBRIN_TEST_SERVER_URL", "ws://user@127.0.0.1:9/ws/chat"}}, "TOBRIN_TEST_SERVER_URL", "user@"},
      {{{"TOBRIN_TEST_SERVER_URL", "http://127.0.0.1:9/ws/chat"}}, "TOBRIN_TEST_SERVER_URL", "http:"},
      {{{"TOBRIN_TEST_ROOT_KEY", std::string(64, 'a')}}, "TOBRIN_TEST_ROOT_KEY", "aaaaaaaa"},
      {{{"TOBRIN_TEST_SERVER_URL", "ws://127.0.0.1:9/ws/chat"}, {"TOBRIN_TEST_ROOT_KEY", "zz"}}, "TOBRIN_TEST_ROOT_KEY", "zz"},
      {{{"TOBRIN_TEST_MEDIA_CA", "/etc/ca.pem"}}, "TOBRIN_TEST_MEDIA_CA", "/etc/ca.pem"},
  };
  for (const auto& row : rows) {
    Dir d;
    auto env = base_env(d.path);
    // insert leaves existing keys as they are. That is fine here, because the rows use names that
    // the base environment does not hold.
    env.insert(row.env.begin(), row.env.end());
    Proc p({TARVEL, "-session", (d.path / "s" / "session.db").string(), "-spool", (d.path / "sp").string()}, env, d.path);
    EXPECT_EQ(p.wait(), 2) << row.variable;
    const std::string err = p.err();
    // Exactly one newline means exactly one line: neither a usage text nor a second error follows
    // the refusal.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(row.variable), std::string::npos) << err;
    EXPECT_EQ(err.find(row.value), std::string::npos) << err;
    // The session's parent folder does not exist beforehand, and a normal start creates it, as the
    // next test shows. Its absence proves that the override was refused before the session store
    // was touched.
    EXPECT_FALSE(fs::exists(d.path / "s")) << "start-up went on: " << err;
  }
}

// ---- waiting unpaired --------------------------------------------------------------

TEST(TarvelProgram, AnEmptyStoreWritesTheMarkerAndNeverConnects) {
  Dir d;
  Listener l;
  auto env = base_env(d.path);
  env["TOBRIN_TEST_SERVER_URL"] = "ws://127.0.0.1:" + std::to_string(l.port) + "/ws/chat";
  const fs::path session = d.path / "s" / "session.db";
  struct Run {
    std::vector<std::string> args;
    fs::path marker_dir;
  };
  // Three spellings of the same flags: value as the next word, value after an equals sign, and two
  // dashes with a stray word at the end. The runs share one session path but have separate spool
  // folders, so that a marker left by an earlier run cannot satisfy a later one.
  const Run runs[] = {
      {{"-session", session.string(), "-spool", (d.path / "sp").string()}, d.path / "sp"},
      {{"-session=" + session.string(), "-spool=" + (d.path / "eq").string()}, d.path / "eq"},
      {{"--session", session.string(), "--spool", (d.path / "dd").string(), "ignored"}, d.path / "dd"},
  };
  bool first = true;
  for (const auto& run : runs) {
    std::vector<std::string> argv{TARVEL};
    argv.insert(argv.end(), run.args.begin(), run.args.end());
    fs::create_directories(d.path / "w");
    Proc p(argv, env, d.path / "w");
    ASSERT_TRUE(eventually([&] { return fs::exists(run.marker_dir / ".needs-pairing"); })) << p.err();
    EXPECT_TRUE(std::regex_match(slurp(run.marker_dir / ".needs-pairing"), MARKER_TEXT));
    EXPECT_EQ(mode_of(run.marker_dir / ".needs-pairing"), 0600u);
    EXPECT_EQ(mode_of(d.path / "s"), 0700u);
    // A check that nothing happens has to sit out its full three seconds, so it is made in the
    // first run alone.
    if (first) { EXPECT_FALSE(l.offered(3s)); }  // no connection is made
    first = false;
    EXPECT_FALSE(p.poll());
    // The whole of standard error is compared, so any further line fails. The three hex escapes
    // are the UTF-8 bytes of a long dash. The space after them matters when editing, because a hex
    // escape would swallow a following letter from a to f.
    EXPECT_EQ(p.err(), "tarvel: no WhatsApp session \xE2\x80\x94 run with -pair and scan the QR\n");
    EXPECT_EQ(p.terminate(), 128 + SIGTERM);
  }
}

// ---- reading -----------------------------------------------------------------------

std::vector<std::uint8_t> frame(const tobrin::binary::Node& n) { return *tobrin::binary::Marshal(n); }

std::vector<std::uint8_t> success_frame() {
  return frame(tobrin::binary::Node{
      "success", {{"lid", tobrin::types::NewJID("987654321", tobrin::types::LinkedIdServer())}, {"t", "1800000000"}}, {}});
}

// An in-process server that completes the handshake and at once reports a login. The certificate
// chain is made here and signs the server's own static key. A client accepts it only when told the
// chain's root, which is why tests hand `chain.root_hex()` to the program. `chain` outlives the
// constructor for that purpose.
struct Responder {
  tobrin::testserver::Chain chain;
  std::unique_ptr<tobrin::testserver::Server> server;
  Responder() {
    // Inside this struct the unqualified name means the struct itself, so the library's type of
    // the same name is written in full. It must be filled in completely before it is moved into
    // the options below.
    tobrin::testserver::Responder r;
    r.cert_chain = chain.encode(tobrin::testserver::key_bytes(r.static_key.Pub));
    r.send_after_handshake = {success_frame()};
    r.answer = tobrin::test_iq::answer_all();
    tobrin::testserver::Options o;
    o.noise = std::move(r);
    server = std::make_unique<tobrin::testserver::Server>(std::move(o));
  }
};

// A paired device in a session database made here, as the library writes it.
void paired_store(const fs::path& session) {
  // SQLite creates a database file but not its folders, so the parent has to exist before the
  // container is opened.
  fs::create_directories(session.parent_path());
  auto bg = tobrin::rt::Context::background();
  auto container = *tobrin::sqlstore::Container::New(*bg, "sqlite3", tobrin::sqldb::FileAddress(session.string()));
  auto device = container->NewDevice();
  device->ID = tobrin::types::NewADJID("123", 0, 3);
  auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  account->set_details("test");
  account->set_accountsignaturekey(std::string(32, '\0'));
  account->set_accountsignature(std::string(64, '\0'));
  account->set_devicesignature(std::string(64, '\0'));
  device->Account = std::move(account);
  // An ASSERT leaves just the function it stands in, and for that the function must return void.
  // After a failure here the calling test still goes on, and its first wait for a login is what
  // would fail.
  ASSERT_FALSE(container->PutDevice(*bg, *device));
  // Closed before the program under test opens the same file, so the two do not compete for it and
  // what was written is on disk.
  container->Close();
}

std::string sql_text(const fs::path& db, const std::string& sql) {
  // Gives the first column of the first row as text. Failure to open, a bad statement, no row and
  // a NULL value all give an empty string. Queries that expect nothing therefore use COUNT, where
  // "0" is an answer and "" is a failure. The connection is read-only and waits up to ten seconds
  // for a lock, so it can look into a database that a running program is writing.
  sqlite3* h = nullptr;
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK && sqlite3_busy_timeout(h, 10000) == SQLITE_OK &&
      sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    if (auto* t = sqlite3_column_text(st, 0)) out = reinterpret_cast<const char*>(t);
  // Both calls accept null, so the clean-up is the same wherever the chain of conditions stopped.
  // A handle can exist even when opening failed, and it has to be closed as well.
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

TEST(TarvelProgram, ReaderModeFollowsTheConnectionThroughADropAndALogout) {
  Dir d;
  Responder srv;
  const fs::path session = d.path / "s" / "session.db", spool = d.path / "sp";
  paired_store(session);
  fs::create_directories(spool);
  // A marker left from an earlier time, with text that is not a date. The login has to remove it,
  // and the later logout has to write a new one in the proper form.
  std::ofstream(spool / ".needs-pairing") << "old\n";
  const auto now = std::time(nullptr);
  // Two half-written files that differ in age: twenty minutes and one minute. Start-up must delete
  // the first and keep the second, so the cut-off lies somewhere between. The ages are made by
  // setting the file times back, which spares the test from waiting.
  for (auto [name, age] : {std::pair{"message-1.part", 20 * 60}, std::pair{"message-2.part", 60}}) {
    std::ofstream(spool / name) << "{}";
    const timespec ts[2] = {{now - age, 0}, {now - age, 0}};
    ::utimensat(AT_FDCWD, (spool / name).c_str(), ts, 0);
  }
  auto env = base_env(d.path);
  env["TOBRIN_TEST_SERVER_URL"] = srv.server->url();
  env["TOBRIN_TEST_ROOT_KEY"] = srv.chain.root_hex();
  fs::create_directories(d.path / "w");
  // -pair on a paired store reads like reader mode and never draws a code.
  Proc p({TARVEL, "-pair", "-session", session.string(), "-spool", spool.string()}, env, d.path / "w");
  ASSERT_TRUE(eventually([&] { return p.err_has("tarvel: connected and logged in\n"); })) << p.err();
  // There is no waiting here, so the clean-up has to be finished by the time the program prints
  // that it is logged in.
  EXPECT_FALSE(fs::exists(spool / ".needs-pairing"));
  EXPECT_FALSE(fs::exists(spool / "message-1.part"));
  EXPECT_TRUE(fs::exists(spool / "message-2.part"));
  // Write-ahead logging is recorded in the database file itself, so a separate read-only
  // connection can see which mode is in force.
  EXPECT_EQ(sql_text(session, "PRAGMA journal_mode"), "wal");

  // A drop: the library reconnects, and this time the service logs the device out.
  srv.server->set_after_handshake({frame(tobrin::binary::Node{"failure", {{"reason", "401"}}, {}})});
  // The new answer is put in place before the connection is cut, because the client may come back
  // at once and must then meet the logout and not another success.
  srv.server->drop();
  ASSERT_TRUE(eventually([&] { return p.err_has("tarvel: disconnected \xE2\x80\x94 auto-reconnect will retry\n"); })) << p.err();
  // Counts connections since the server started: the first login is one, the reconnect after the
  // drop is two.
  ASSERT_TRUE(srv.server->wait_accepted(2));
  const std::string logged_out =
      "tarvel: LOGGED OUT by WhatsApp (401: logged out from another device) \xE2\x80\x94 run with -pair and scan the QR\n";
  ASSERT_TRUE(eventually([&] { return p.err_has(logged_out); })) << p.err();
  ASSERT_TRUE(eventually([&] { return fs::exists(spool / ".needs-pairing"); }));
  EXPECT_TRUE(std::regex_match(slurp(spool / ".needs-pairing"), MARKER_TEXT));
  // Polled on its own, since the message, the marker and the removal of the device row are
  // separate effects that need not become visible at the same moment.
  EXPECT_TRUE(eventually([&] { return sql_text(session, "SELECT count(*) FROM tobrin_device") == "0"; }))
      << sql_text(session, "SELECT count(*) FROM tobrin_device");
  // Taken after the logout has been dealt with. If the count is the same five seconds later, the
  // program has stopped dialling although the process is still running.
  const auto accepted = srv.server->accepted();
  std::this_thread::sleep_for(5s);  // the absence of a reconnect: nothing to wait for
  EXPECT_EQ(srv.server->accepted(), accepted);
  EXPECT_FALSE(p.poll());
  // The program was started with `-pair`, yet standard output is empty: with a device in the store
  // no code was printed or drawn.
  EXPECT_EQ(p.out(), "");
  EXPECT_EQ(p.terminate(), 128 + SIGTERM);
}

TEST(TarvelProgram, PairingPrintsTheCodeAndASuccessClearsTheMarker) {
  Dir d;
  tobrin::testserver::FakePhone phone({"ref-1", "ref-2"});
  tobrin::testserver::Chain chain;
  tobrin::testserver::Responder r;
  r.cert_chain = chain.encode(tobrin::testserver::key_bytes(r.static_key.Pub));
  // In place of a success, the server's first frame offers the phone's references for pairing.
  // That is what leads the program to show a code.
  r.send_after_handshake = {phone.pair_device_frame()};
  r.answer = phone.answer();
  tobrin::testserver::Options o;
  o.noise = std::move(r);
  tobrin::testserver::Server srv(std::move(o));
  const fs::path session = d.path / "s" / "session.db", spool = d.path / "sp";
  fs::create_directories(spool);
  std::ofstream(spool / ".needs-pairing") << "2026-03-01T08:15:00Z\n";
  auto env = base_env(d.path);
  env["TOBRIN_TEST_SERVER_URL"] = srv.url();
  env["TOBRIN_TEST_ROOT_KEY"] = chain.root_hex();
  fs::create_directories(d.path / "w");
  Proc p({TARVEL, "-pair", "-session", session.string(), "-spool", spool.string()}, env, d.path / "w");
  const std::string intro = "Scan with WhatsApp > Linked Devices:\n";
  // `rfind(text, 0) == 0` is a test for a prefix. Waiting for a colour reset followed by a newline
  // makes sure that the code line and at least one full row of the drawing have arrived, so the
  // cutting below works on whole lines.
  ASSERT_TRUE(eventually([&] {
    const std::string out = p.out();
    return out.rfind(intro, 0) == 0 && out.find("\x1b[0m\n", intro.size()) != std::string::npos;
  })) << p.out() << p.err();
  const std::string out = p.out();
  // The code is the line after the introduction: it starts where the introduction ends and runs up
  // to the next newline.
  const std::string code = out.substr(intro.size(), out.find('\n', intro.size()) - intro.size());
  EXPECT_NE(code.find("ref-1,"), std::string::npos) << code;
  // The drawing: rows of two-blank modules, the first row all quiet zone.
  const std::string first_row = out.substr(intro.size() + code.size() + 1, out.find('\n', intro.size() + code.size() + 1) - intro.size() - code.size() - 1);
  const std::string light = "\x1b[47m  \x1b[0m";
  // One light module is 11 bytes: five to set the background, two blanks and four to reset it. The
  // row must divide evenly into such cells, or the comparison in the loop would run out of step.
  ASSERT_EQ(first_row.size() % light.size(), 0u);
  for (size_t i = 0; i < first_row.size(); i += light.size()) EXPECT_EQ(first_row.substr(i, light.size()), light);
  // Showing a code is not yet a pairing, so the old marker has to be there still. It may go only
  // after the success below.
  EXPECT_TRUE(fs::exists(spool / ".needs-pairing"));
  // The harness phone reads the printed code and gives back the frame with which the server would
  // confirm the pairing. An empty result would mean that the code could not be used.
  auto success = phone.scan(code, tobrin::testserver::FakePhone::Tamper::none);
  ASSERT_TRUE(success);
  srv.send_frame(*success);
  // The program ends by itself here; no signal is sent. The output is read afterwards, so the
  // closing lines are complete.
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_NE(p.out().find("pairing: success\npaired \xE2\x80\x94 the background bridge will pick this up\n"), std::string::npos)
      << p.out();
  EXPECT_FALSE(fs::exists(spool / ".needs-pairing"));
  EXPECT_EQ(sql_text(session, "SELECT count(*) FROM tobrin_device"), "1");
}

// ---- the probe ---------------------------------------------------------------------

// The record line as the record table gives it, built field by field here.
std::string table_line(const std::string& id, const std::string& chat, const std::string& kind, const std::string& sender,
                       const std::string& name, const std::string& ts, const std::string& body_json, bool mine) {
  // The order of the keys is part of what is tested, so the line is put together as text and not
  // by a JSON library. Nothing is escaped here: arguments have to be JSON-ready, and `body_json`
  // brings its own quotes. An empty name leaves the whole `sender_name` key out instead of writing
  // an empty string.
  std::string s = "{\"source\":\"whatsapp\",\"source_record_id\":\"" + id + "\",\"chat_id\":\"" + chat +
                  "\",\"conversation_kind\":\"" + kind + "\",\"sender_raw\":\"" + sender + "\"";
  if (!name.empty()) s += ",\"sender_name\":\"" + name + "\"";
  s += ",\"ts\":\"" + ts + "\",\"body\":" + body_json + ",\"attachments_meta\":[],\"is_from_me\":" + (mine ? "true" : "false") + "}\n";
  return s;
}

TEST(TarvelProbe, SpoolWritesTheRecordTableByteForByte) {
  const std::string PN = tobrin::types::PhoneServer(), LID = tobrin::types::LinkedIdServer(),
                    G = tobrin::types::GroupChatServer(), B = tobrin::types::BroadcastListServer();
  struct Row {
    std::string event;  // the probe's input line
    std::string want;   // the file's content; empty: "skipped"
  };
  const std::string T = "\"t\":1772355903";  // 2026-03-01T09:05:03Z
  const std::string TS = "2026-03-01T09:05:03Z";
  // The A rows and B1, B2 must be written. They show that the device part of a sender is dropped
  // (777:3 becomes 777), that the plain text wins when both texts are present, that an empty name
  // is left out, how the chat's server decides the kind, and that a time of 1772355903.7 is cut
  // down to the second. The C rows and the one with an empty ID must be skipped: no ID, no chat,
  // time zero, a picture caption alone, an edit.
  const Row rows[] = {
      {R"({"id":"A1","chat":"111@)" + PN + R"(","sender":"111@)" + PN + R"(","push_name":"Ann",)" + T + R"(,"conversation":"hi"})",
       table_line("A1", "111@" + PN, "direct", "111", "Ann", TS, "\"hi\"", false)},
      {R"({"id":"A2","chat":"777@)" + LID + R"(","sender":"777:3@)" + LID + R"(","push_name":"Ann",)" + T + R"(,"conversation":"hi"})",
       table_line("A2", "777@" + LID, "direct", "777", "Ann", TS, "\"hi\"", false)},
      {R"({"id":"A3","chat":"111@)" + PN + R"(","sender":"111@)" + PN + R"(","push_name":"Ann",)" + T + R"(,"extended_text":"ext"})",
       table_line("A3", "111@" + PN, "direct", "111", "Ann", TS, "\"ext\"", false)},
      {R"({"id":"A4","chat":"111@)" + PN + R"(","sender":"111@)" + PN + R"(","push_name":"Ann",)" + T +
           R"(,"conversation":"plain","extended_text":"ext"})",
       table_line("A4", "111@" + PN, "direct", "111", "Ann", TS, "\"plain\"", false)},
      {R"({"id":"A5","chat":"111@)" + PN + R"(","sender":"111@)" + PN + R"(","push_name":"",)" + T + R"(,"conversation":"x"})",
       table_line("A5", "111@" + PN, "direct", "111", "", TS, "\"x\"", false)},
      {R"({"id":"A6","chat":"120363-77@)" + G + R"(","sender":"222:4@)" + PN + R"(","push_name":"Bo",)" + T + R"(,"conversation":"g"})",
       table_line("A6", "120363-77@" + G, "group", "222", "Bo", TS, "\"g\"", false)},
      {R"({"id":"A7","chat":"status@)" + B + R"(","sender":"111@)" + PN + R"(","push_name":"Ann",)" + T + R"(,"conversation":"s"})",
       table_line("A7", "status@" + B, "broadcast", "111", "Ann", TS, "\"s\"", false)},
      {R"({"id":"A8","chat":"5@elsewhere.invalid","sender":"5@elsewhere.invalid","push_name":"",)" + T + R"(,"conversation":"u"})",
       table_line("A8", "5@elsewhere.invalid", "unknown", "5", "", TS, "\"u\"", false)},
      {R"({"id":"A9","chat":"111@)" + PN + R"(","sender":"111@)" + PN + R"(","push_name":"Ann","t":1772355903.7,"conversation":"f"})",
       table_line("A9", "111@" + PN, "direct", "111", "Ann", TS, "\"f\"", false)},
      // <b>&</b>, U+2028, a quote, a newline and one invalid byte
      {R"({"id":"B1","chat":"111@)" + PN + R"(","sender":"111@)" + PN + R"(","push_name":"Ann",)" + T +
           R"(,"conversation_hex":"3c623e263c2f623ee280a8220aff"})",
       table_line("B1", "111@" + PN, "direct", "111", "Ann", TS, R"("\u003cb\u003e\u0026\u003c/b\u003e\u2028\"\n\ufffd")", false)},
      {R"({"id":"B2","chat":"111@)" + PN + R"(","sender":"100@)" + PN + R"(","push_name":"Me",)" + T + R"(,"from_me":true,"conversation":"mine"})",
       table_line("B2", "111@" + PN, "direct", "100", "Me", TS, "\"mine\"", true)},
      {R"({"id":"","chat":"111@)" + PN + R"(","sender":"111@)" + PN + R"(",)" + T + R"(,"conversation":"x"})", ""},
      {R"({"id":"C2","chat":"","sender":"111@)" + PN + R"(",)" + T + R"(,"conversation":"x"})", ""},
      {R"({"id":"C3","chat":"111@)" + PN + R"(","sender":"111@)" + PN + R"(","t":0,"conversation":"x"})", ""},
      {R"({"id":"C4","chat":"111@)" + PN + R"(","sender":"111@)" + PN + R"(",)" + T + R"(,"image_caption":"look"})", ""},
      {R"({"id":"C5","chat":"111@)" + PN + R"(","sender":"111@)" + PN + R"(",)" + T + R"(,"protocol_edit":"new"})", ""},
  };
  Dir d;
  const fs::path spool = d.path / "sp";
  fs::create_directories(spool);
  std::ofstream(spool / ".heartbeat") << "";
  // The heartbeat file is dated to the first minutes of 1970, so the check at the end can tell an
  // updated time from an untouched file without waiting for the clock to move on.
  const timespec old[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, (spool / ".heartbeat").c_str(), old, 0);
  std::string input;
  // All events go through one run, one per line. The probe answers with one line for each event in
  // the same order, which is how the loop below pairs answers with rows.
  for (const auto& r : rows) input += r.event + "\n";
  fs::create_directories(d.path / "w");
  Proc p({PROBE, "spool", spool.string()}, base_env(d.path), d.path / "w", input);
  ASSERT_EQ(p.wait(), 0) << p.err();
  std::istringstream lines(p.out());
  std::string line;
  // A name has to be `message-`, a number of one to ten digits that does not begin with zero, and
  // the final extension.
  const std::regex WROTE(R"(wrote (message-[1-9][0-9]{0,9}\.ndjson))");
  std::set<std::string> seen;
  for (const auto& r : rows) {
    // One answer is read for every row, before it is known whether the row was to be skipped.
    // Moving this below the branch would shift later answers against their rows.
    ASSERT_TRUE(std::getline(lines, line)) << r.event;
    if (r.want.empty()) {
      EXPECT_EQ(line, "skipped") << r.event;
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, WROTE)) << line;
    EXPECT_EQ(slurp(spool / m[1].str()), r.want) << r.event;
    seen.insert(m[1].str());
  }
  size_t ndjson = 0;
  // The heartbeat file does not disturb this loop: for a name that merely starts with a dot,
  // std::filesystem reports no extension.
  for (const auto& e : fs::directory_iterator(spool)) {
    EXPECT_NE(e.path().extension(), ".part");
    ndjson += e.path().extension() == ".ndjson";
  }
  // The set holds distinct names, so equality means that no file was written beyond those
  // reported. A name used twice would already have failed above, since the files are read after
  // the run and the earlier row would find the later text.
  EXPECT_EQ(ndjson, seen.size());
  struct stat st{};
  ::stat((spool / ".heartbeat").c_str(), &st);
  EXPECT_GT(st.st_mtime, 1000);
}

TEST(TarvelProbe, SpoolFailuresPrintErrors) {
  Dir d;
  // A plain file where a parent folder is needed, so the spool folder below it cannot be created
  // and the write fails before any record exists.
  std::ofstream(d.path / "file") << "x";
  // A folder under the heartbeat's own name. The record itself can be written there, and the
  // failure comes from the heartbeat. That is why one finished record is expected further down
  // together with an error.
  fs::create_directories(d.path / "hb" / ".heartbeat");
  const std::string line = R"({"id":"E1","chat":"1@)" + tobrin::types::PhoneServer() + R"(","sender":"1@)" +
                           tobrin::types::PhoneServer() + R"(","t":5,"conversation":"x"})" + "\n";
  fs::create_directories(d.path / "w");
  Proc under({PROBE, "spool", (d.path / "file" / "sp").string()}, base_env(d.path), d.path / "w", line);
  // A failed write is reported on the output line for that event and does not change the exit
  // status. Status 2 is kept for input that is not JSON and for a missing argument, as the last
  // two runs show.
  EXPECT_EQ(under.wait(), 0);
  EXPECT_EQ(under.out().rfind("error: ", 0), 0u) << under.out();
  // Uses the same work folder as the run before. That run has ended and its output has been read,
  // so overwriting its files does no harm.
  Proc hb({PROBE, "spool", (d.path / "hb").string()}, base_env(d.path), d.path / "w", line);
  EXPECT_EQ(hb.wait(), 0);
  EXPECT_EQ(hb.out().rfind("error: ", 0), 0u) << hb.out();
  size_t ndjson = 0, part = 0;
  for (const auto& e : fs::directory_iterator(d.path / "hb")) {
    ndjson += e.path().extension() == ".ndjson";
    part += e.path().extension() == ".part";
  }
  EXPECT_EQ(ndjson, 1u);
  EXPECT_EQ(part, 0u);
  Proc bad({PROBE, "spool", (d.path / "x").string()}, base_env(d.path), d.path / "w", "not json\n");
  EXPECT_EQ(bad.wait(), 2);
  Proc args({PROBE, "spool"}, base_env(d.path), d.path / "w");
  EXPECT_EQ(args.wait(), 2);
}

TEST(TarvelProbe, HistoryCounts) {
  Dir d;
  fs::create_directories(d.path / "w");
  Proc p({PROBE, "history", (d.path / "sp").string(), TARVEL_TESTDATA "/history_50.pb", "--jid",
          "100:7@" + tobrin::types::PhoneServer(), "--lid", "555:2@" + tobrin::types::LinkedIdServer()},
         base_env(d.path), d.path / "w");
  ASSERT_EQ(p.wait(), 0) << p.err();
  // The sample holds 50 messages: 48 are imported and 2 skipped. The number of files counted below
  // must agree with the 48 that the program reports.
  EXPECT_EQ(p.out(), "tarvel: history imported=48 skipped=2 failed=0\n");
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(d.path / "sp")) n += e.path().extension() == ".ndjson";
  EXPECT_EQ(n, 48u);

  WAWebProtobufsHistorySync::HistorySync blob;
  blob.set_synctype(0);
  auto* conv = blob.add_conversations();
  // This chat ID has one colon part too many to be parsed. The five messages beneath it have an
  // ID, a text and a time, so the chat alone is the reason that all of them are skipped, and they
  // count as skipped, not as failed.
  conv->set_id("1:2:3@" + tobrin::types::PhoneServer());
  for (int i = 0; i < 5; ++i) {
    auto* m = conv->add_messages()->mutable_message();
    m->mutable_key()->set_id("K" + std::to_string(i));
    m->mutable_message()->set_conversation("x");
    m->set_messagetimestamp(1700000000);
  }
  std::ofstream(d.path / "bad.pb", std::ios::binary) << blob.SerializeAsString();
  // A second spool folder keeps these results apart from the 48 files above. The two address
  // options are left out here, so the command has to work without them.
  Proc q({PROBE, "history", (d.path / "sp2").string(), (d.path / "bad.pb").string()}, base_env(d.path), d.path / "w");
  ASSERT_EQ(q.wait(), 0) << q.err();
  EXPECT_EQ(q.out(), "tarvel: history imported=0 skipped=5 failed=0\n");
}

// ---- against the loopback service ---------------------------------------------------

// The drawing's cells as a grey image, eight pixels a module, for zbarimg.
std::string drawing_to_pgm(const std::vector<std::string>& rows) {
  // Both cells are 11 bytes long, so the loop can step through a row in fixed strides. Anything
  // that is neither of the two makes the function give up with an empty string, which the caller
  // checks for.
  const std::string dark = "\x1b[40m  \x1b[0m", light = "\x1b[47m  \x1b[0m";
  std::vector<std::vector<bool>> cells;
  for (const auto& row : rows) {
    std::vector<bool> line;
    for (std::size_t i = 0; i + dark.size() <= row.size(); i += dark.size()) {
      const std::string cell = row.substr(i, dark.size());
      if (cell != dark && cell != light) return {};
      line.push_back(cell == dark);
    }
    cells.push_back(std::move(line));
  }
  if (cells.empty()) return {};
  // The width is taken from the first row, and the other rows must be at least as wide, since the
  // loops index each row up to that width. With eight pixels to a module, a drawing 57 cells wide
  // becomes 456 pixels.
  const std::size_t w = cells[0].size() * 8, h = cells.size() * 8;
  std::string px;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) px += cells[y / 8][x / 8] ? '\0' : '\xff';
  // P5 is the binary greyscale form of the format: a text header with width, height and the
  // largest value, then one byte per pixel. Dark cells are zero bytes, which a std::string holds
  // like any others, but the file has to be written in binary mode.
  return "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" + px;
}

// A consistent copy of a live session database.
bool backup_db(const fs::path& from, const fs::path& to) {
  // Uses SQLite's backup interface and not a file copy. In write-ahead mode recent changes may
  // still be in the side file, and a copy of the main file alone would lack them. The step count
  // of -1 copies all pages in one go.
  sqlite3 *src = nullptr, *dst = nullptr;
  bool ok = sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_busy_timeout(src, 10000) == SQLITE_OK && sqlite3_open(to.c_str(), &dst) == SQLITE_OK;
  if (ok) {
    sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
    ok = b && sqlite3_backup_step(b, -1) == SQLITE_DONE;
    // The backup object belongs to the target connection and has to be finished before either
    // connection is closed.
    if (b) sqlite3_backup_finish(b);
  }
  sqlite3_close(src);
  sqlite3_close(dst);
  return ok;
}

std::size_t log_count(const tobrin::testserver::FakeService& svc, const std::vector<std::string>& parts) {
  // Counts the lines that contain every one of the parts, in whatever order they stand. The parts
  // are plain substrings, so callers include the quotes around a value, as in `id="..."`, to keep
  // one ID from matching a longer one.
  std::size_t n = 0;
  for (const auto& l : svc.log_lines()) {
    bool all = true;
    for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
    n += all;
  }
  return n;
}

TEST(TarvelProgram, PairsAndReadsAgainstTheLoopbackService) {
  Dir d;
  // The service runs as its own program and stands in for the server and for the other people's
  // phones. Paths under `/_peer/` steer it; its node log records the stanzas, `in` for those
  // received from a device and `out` for those sent to it.
  tobrin::testserver::FakeService svc({TOBRIN_FAKE_SERVICE_PROGRAM, d.path / "svc"});
  const std::string PN = tobrin::types::PhoneServer(), LID = tobrin::types::LinkedIdServer();
  const fs::path session = d.path / "s" / "session.db", spool = d.path / "sp";
  fs::create_directories(spool);
  std::ofstream(spool / ".needs-pairing") << "2026-03-01T08:15:00Z\n";
  auto env = base_env(d.path);
  env["TOBRIN_TEST_SERVER_URL"] = svc.url();
  env["TOBRIN_TEST_ROOT_KEY"] = svc.root_hex();
  fs::create_directories(d.path / "w");

  // Pairing: the code line, its drawing, a scan by the harness phone.
  Proc pair({TARVEL, "-pair", "-session", session.string(), "-spool", spool.string()}, env, d.path / "w");
  const std::string intro = "Scan with WhatsApp > Linked Devices:\n";
  // The drawing is square: complete once it has as many rows as cells in a row.
  std::string code;
  std::vector<std::string> rows;
  // The condition fills `code` and `rows` anew on each attempt, so they hold the complete drawing
  // once it succeeds. A last line without its newline sets end-of-file and is left out as
  // unfinished. With cells of 11 bytes, a drawing of 57 rows is complete when its first row is 627
  // bytes long.
  ASSERT_TRUE(eventually([&] {
    const std::string out = pair.out();
    if (out.rfind(intro, 0) != 0) return false;
    std::istringstream lines(out.substr(intro.size()));
    std::string row;
    rows.clear();
    if (!std::getline(lines, code)) return false;
    while (std::getline(lines, row) && !lines.eof()) rows.push_back(row);
    return !rows.empty() && rows.size() * std::string("\x1b[47m  \x1b[0m").size() == rows[0].size();
  })) << pair.out() << pair.err();
  const std::string prefix = "https://" + tobrin::types::service_constant(tobrin::types::ServiceRole::ShortLinkHost) +
                             "/settings/linked_devices#";
  EXPECT_EQ(code.rfind(prefix, 0), 0u) << code;
  EXPECT_GE(code.size(), 20u);
  EXPECT_NE(code.find(','), std::string::npos);
  EXPECT_EQ(code.find_first_of(" \t"), std::string::npos);
  const std::string pgm = drawing_to_pgm(rows);
  ASSERT_FALSE(pgm.empty());
  std::ofstream(d.path / "w" / "qr.pgm", std::ios::binary) << pgm;
  fs::create_directories(d.path / "z");
  // An independent reader decodes the drawn picture, which proves that the drawing and the printed
  // code line say the same. It runs in a folder of its own, because the pairing program is still
  // writing its output files in the other one. The test needs this tool to be installed at that
  // path.
  Proc zbar({"/usr/bin/zbarimg", "--raw", "-q", (d.path / "w" / "qr.pgm").string()}, base_env(d.path), d.path / "z");
  ASSERT_EQ(zbar.wait(), 0) << zbar.err();
  EXPECT_EQ(zbar.out(), code + "\n");
  // Taken before the scan is posted, so the ten-second limit covers the request, the pairing and
  // the program's exit together.
  const auto scanned = std::chrono::steady_clock::now();
  auto scan = svc.post("/_peer/scan", "{\"code\":\"" + code + "\"}");
  ASSERT_EQ(scan.status, 200) << scan.body;
  EXPECT_EQ(pair.wait(10s), 0) << pair.err();
  EXPECT_LT(std::chrono::steady_clock::now() - scanned, 10s);
  EXPECT_NE(pair.out().find("pairing: success\npaired \xE2\x80\x94 the background bridge will pick this up\n"),
            std::string::npos) << pair.out();
  EXPECT_FALSE(fs::exists(spool / ".needs-pairing"));
  EXPECT_EQ(sql_text(session, "SELECT jid FROM tobrin_device"), "15550001:7@" + PN);
  EXPECT_EQ(sql_text(session, "SELECT lid FROM tobrin_device"), "99990001:7@" + LID);

  // Reader mode: logged in, its keys uploaded.
  fs::create_directories(d.path / "r1");
  // Held by pointer, so that the same variable can later take the process started after the stop.
  auto reader = std::make_unique<Proc>(std::vector<std::string>{TARVEL, "-session", session.string(), "-spool", spool.string()},
                                       env, d.path / "r1");
  const std::string connected = "tarvel: connected and logged in\n";
  ASSERT_TRUE(eventually([&] { return reader->err_has(connected); })) << reader->err();
  // Matched as a piece of raw JSON text, so the order of the fields counts. The wait for the
  // upload comes before the first message, because a sender needs the device's published keys to
  // open a session with it.
  const std::string accounts_want = R"({"device":7,"online":true,"uploaded":812)";
  ASSERT_TRUE(eventually([&] { return svc.get("/_peer/accounts").body.find(accounts_want) != std::string::npos; }))
      << svc.get("/_peer/accounts").body;

  // A contact's message: who the devices are, a bundle for device 7, the delivery.
  ASSERT_TRUE(backup_db(session, d.path / "before-send.db"));
  auto sent = svc.post("/_peer/send", "{\"from\":\"15550002\",\"to\":\"15550001@" + PN + "\",\"text\":\"hello\"}");
  ASSERT_EQ(sent.status, 200) << sent.body;
  // The answer is `{"id":"..."}`: seven characters before the ID and two after it. For
  // `{"id":"ABC"}`, which is 12 long, this takes three characters from position 7.
  const std::string id = sent.body.substr(7, sent.body.size() - 9);
  const std::string dev7 = "15550001:7@" + PN;
  EXPECT_TRUE(svc.wait_log({"15550002@" + PN + " in <iq", "xmlns=\"usync\""}));
  // The contact's library addresses the owner by LID: the bundle asked for is device 7's LID.
  EXPECT_TRUE(svc.wait_log({"15550002@" + PN + " in <iq", "xmlns=\"encrypt\"", "jid=\"99990001:7@" + LID + "\""}));
  auto delivery = svc.wait_log({dev7 + " out <message", "id=\"" + id + "\""});
  ASSERT_TRUE(delivery) << id;
  EXPECT_NE(delivery->find("<device-identity>"), std::string::npos);
  const std::string enc_open = "<enc type=\"pkmsg\" v=\"2\">";
  const auto at = delivery->find(enc_open);
  ASSERT_NE(at, std::string::npos) << *delivery;
  // The log writes binary content as hex digits, so the ciphertext can be cut out between the tags
  // and handed over as an argument.
  const std::string hex = delivery->substr(at + enc_open.size(), delivery->find("</enc>", at) - at - enc_open.size());
  fs::create_directories(d.path / "p");
  Proc open({TOBRIN_PROBE_PROGRAM, "signal", "decrypt", (d.path / "before-send.db").string(), "15550002@" + PN, "pkmsg", hex},
            base_env(d.path), d.path / "p");
  ASSERT_EQ(open.wait(), 0) << open.err();
  const std::string plain = open.out();
  ASSERT_EQ(plain.rfind("ok ", 0), 0u) << plain;
  // The conversation field (1, "hello"), then the padding.
  EXPECT_EQ(plain.substr(3, 14), "0a0568656c6c6f") << plain;
  // The last byte gives the length of the padding. It stands in the two hex digits before the
  // newline. With a pad of 05 the line is 3 characters of `ok `, 14 of text field, 10 of padding
  // and the newline, 28 in all.
  const int pad = std::stoi(plain.substr(plain.size() - 3, 2), nullptr, 16);
  EXPECT_EQ(plain.size(), 3 + 14 + 2 * static_cast<std::size_t>(pad) + 1) << plain;
  EXPECT_TRUE(eventually([&] { return svc.get("/_peer/received?user=15550001").body.find("\"text\":\"hello\"") != std::string::npos; }));

  // A drop: the bridge says so and logs in again.
  ASSERT_EQ(svc.post("/_peer/drop", "{\"jid\":\"" + dev7 + "\"}").status, 200);
  ASSERT_TRUE(eventually([&] { return reader->err_has("tarvel: disconnected \xE2\x80\x94 auto-reconnect will retry\n"); }))
      << reader->err();
  // The output keeps the message of the first login, so finding it once would prove nothing. The
  // first and the last place differ only when it has been printed at least twice.
  ASSERT_TRUE(eventually([&] {
    const std::string e = reader->err();
    return e.find(connected) != e.rfind(connected);
  })) << reader->err();

  // While the bridge is stopped a message waits, and goes out after its next login.
  EXPECT_EQ(reader->terminate(), 128 + SIGTERM);
  // The service must have noticed that the device is gone before the next message is sent.
  // Otherwise it could still send it down the old connection, and the message would not be
  // waiting.
  ASSERT_TRUE(eventually([&] { return svc.get("/_peer/accounts").body.find(R"({"device":7,"online":false)") != std::string::npos; }));
  auto later = svc.post("/_peer/send", "{\"from\":\"15550003\",\"to\":\"15550001@" + PN + "\",\"text\":\"later\"}");
  ASSERT_EQ(later.status, 200);
  const std::string later_id = later.body.substr(7, later.body.size() - 9);
  // The phone having the message shows that the service has handled it. Only then does the zero
  // count for device 7 on the next line mean something.
  ASSERT_TRUE(eventually([&] { return svc.get("/_peer/received?user=15550001").body.find(later_id) != std::string::npos; }));
  EXPECT_EQ(log_count(svc, {dev7 + " out <message", later_id}), 0u);
  // Counted before the restart, so the check afterwards can ask for exactly one more login, and
  // the one after the logout for none beyond that.
  const std::size_t logins = log_count(svc, {dev7 + " out <success"});
  fs::create_directories(d.path / "r2");
  reader = std::make_unique<Proc>(std::vector<std::string>{TARVEL, "-session", session.string(), "-spool", spool.string()},
                                  env, d.path / "r2");
  // The message goes out to device 7 once the new run is logged in; it was sent while no reader
  // was running.
  ASSERT_TRUE(svc.wait_log({dev7 + " out <message", later_id}));
  EXPECT_EQ(log_count(svc, {dev7 + " out <success"}), logins + 1);
  ASSERT_TRUE(eventually([&] { return reader->err_has(connected); })) << reader->err();

  // A logout: the bridge stops for good and asks for pairing.
  ASSERT_EQ(svc.post("/_peer/logout", "{\"jid\":\"" + dev7 + "\"}").status, 200);
  const std::string logged_out =
      "tarvel: LOGGED OUT by WhatsApp (401: logged out from another device) \xE2\x80\x94 run with -pair and scan the QR\n";
  ASSERT_TRUE(eventually([&] { return reader->err_has(logged_out); })) << reader->err();
  ASSERT_TRUE(eventually([&] { return fs::exists(spool / ".needs-pairing"); }));
  std::this_thread::sleep_for(5s);  // the absence of a login: nothing to wait for
  EXPECT_EQ(log_count(svc, {dev7 + " out <failure reason=\"401\"/>"}), 1u);
  EXPECT_EQ(log_count(svc, {dev7 + " out <success"}), logins + 1);
  EXPECT_EQ(reader->terminate(), 128 + SIGTERM);
}

// ---- the receive road ----------------------------------------------------------------

// The node log's lines that name `part`, for failure messages.
std::string lines_with(const tobrin::testserver::FakeService& svc, const std::string& part) {
  // Each line is cut to 600 characters, because stanzas with keys or ciphertext can be very long
  // and would bury the failure message.
  std::string out;
  for (const auto& l : svc.log_lines())
    if (l.find(part) != std::string::npos) out += l.substr(0, 600) + "\n";
  return out;
}

// A tarvel session paired with the service as the owner's next device.
bool pair_tarvel(const tobrin::testserver::FakeService& svc, const fs::path& session, const fs::path& spool,
                 const std::map<std::string, std::string>& env, const fs::path& work) {
  // Runs the whole pairing and leaves no process behind: the child is a local and has ended, or is
  // killed, on return. False can mean that no code appeared within 30 seconds, that the scan was
  // refused, or that the program did not exit with 0 within 20 seconds. The test's own assertion
  // does not tell these apart.
  fs::create_directories(work);
  Proc pair({TARVEL, "-pair", "-session", session.string(), "-spool", spool.string()}, env, work);
  const std::string intro = "Scan with WhatsApp > Linked Devices:\n";
  std::string code;
  if (!eventually([&] {
        const std::string out = pair.out();
        // When the output is still shorter than the introduction, the search starts beyond its end
        // and finds nothing, so the condition waits for a later attempt.
        const auto nl = out.find('\n', intro.size());
        if (out.rfind(intro, 0) != 0 || nl == std::string::npos) return false;
        code = out.substr(intro.size(), nl - intro.size());
        return true;
      }))
    return false;
  return svc.post("/_peer/scan", nlohmann::json{{"code", code}}.dump()).status == 200 && pair.wait(20s) == 0;
}

// Every spooled record under `root` (the core's done/ folder included), by record ID.
std::multimap<std::string, nlohmann::json> spooled(const fs::path& root) {
  // A multimap keeps records that share an ID, so `count(id)` tells a message spooled twice from
  // one spooled once. A plain map would hide the duplicate.
  std::multimap<std::string, nlohmann::json> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("message-", 0) != 0 || it->path().extension() != ".ndjson") continue;
    // With the last argument false, a file that is not valid JSON gives a discarded value instead
    // of an exception. It is not an object, so it is passed over.
    auto j = nlohmann::json::parse(slurp(it->path()), nullptr, false);
    if (j.is_object()) out.emplace(j.value("source_record_id", ""), j);
  }
  return out;
}

// The core's `run messages` over a spool root, on a fresh database.
struct CoreRun {
  fs::path db, config;
  // Stays at -1 when the build folder is not named in the environment or when the program runs
  // past its limit, so the caller's check for 0 fails in both cases.
  int exit_code = -1;
  std::string output;
};
CoreRun run_core_messages(const fs::path& dir, const fs::path& spoolRoot) {
  CoreRun r;
  r.db = kavio::store::testing::fresh_db_copy(dir);
  r.config = dir / "config.yaml";
  // The folder configured here is the root above the `whatsapp` folder that the bridge writes to.
  // The stream is a temporary, so the file is complete before the program starts.
  std::ofstream(r.config) << "timezone: UTC\nmessages:\n  spool_dir: " << spoolRoot.string() << "\n";
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  if (!build) return r;
  auto env = base_env(dir);
  env["QUENDO_DB"] = r.db.string();
  env["QUENDO_CONFIG"] = r.config.string();
  fs::create_directories(dir / "core-run");
  Proc core({std::string(build) + "/core/kavio-core", "run", "messages"}, env, dir / "core-run");
  r.exit_code = core.wait(120s).value_or(-1);
  r.output = core.out() + core.err();
  return r;
}

// A contact's text, the owner's phone's text and a group's, each spooled once
// and receipted; a replay, a corrupted ciphertext, nodes without `enc` or
// `id`; a failed spool write that a restart after a hard kill delivers once.
TEST(TarvelProgram, TheReceiveRoadSpoolsEachMessageOnceAndAnswersTheServer) {
  Dir d;
  tobrin::testserver::FakeService svc({TOBRIN_FAKE_SERVICE_PROGRAM, d.path / "svc"});
  const std::string PN = tobrin::types::PhoneServer(), LID = tobrin::types::LinkedIdServer();
  // The senders' libraries address the owner by LID, so a direct chat is filed under the contact's LID.
  const std::string contactLID = "99990002@" + LID;
  const fs::path session = d.path / "s" / "session.db", root = d.path / "spool", spool = root / "whatsapp";
  auto env = base_env(d.path);
  env["TOBRIN_TEST_SERVER_URL"] = svc.url();
  env["TOBRIN_TEST_ROOT_KEY"] = svc.root_hex();
  ASSERT_TRUE(pair_tarvel(svc, session, spool, env, d.path / "w"));
  fs::create_directories(d.path / "r1");
  auto reader = std::make_unique<Proc>(
      std::vector<std::string>{TARVEL, "-session", session.string(), "-spool", spool.string()}, env, d.path / "r1");
  const std::string connected = "tarvel: connected and logged in\n";
  ASSERT_TRUE(eventually([&] { return reader->err_has(connected); })) << reader->err();
  ASSERT_TRUE(eventually([&] {
    return svc.get("/_peer/accounts").body.find(R"({"device":7,"online":true,"uploaded":812)") != std::string::npos;
  }));
  const std::string dev7 = "15550001:7@" + PN;
  // Sends as one of the harness's people and returns the new message's ID. The flag asks the
  // service to damage the ciphertext, which leads the receiver to answer with a retry receipt.
  auto send = [&](const std::string& from, const std::string& to, const std::string& text, bool corrupt = false) {
    auto r = svc.post("/_peer/send", nlohmann::json{{"from", from}, {"to", to}, {"text", text}, {"corrupt", corrupt}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body, nullptr, false).value("id", "");
  };
  // Gives the record when exactly one file carries the ID. None and several both give nothing, so
  // waiting on this also fails for a message that was spooled twice.
  auto one = [&](const std::string& id) -> std::optional<nlohmann::json> {
    auto all = spooled(root);
    if (all.count(id) != 1) return std::nullopt;
    return all.find(id)->second;
  };
  // A log line starts with its time in milliseconds, up to the first space.
  auto log_time = [](const std::string& line) { return std::stoll(line.substr(0, line.find(' '))); };

  // A contact's text: one file within 3 s of its delivery, the receipt, one messages row.
  const std::string id1 = send("15550002", "15550001@" + PN, "hello <b>&</b>");
  auto delivery = svc.wait_log({dev7 + " out <message", "id=\"" + id1 + "\""});
  ASSERT_TRUE(delivery);
  ASSERT_TRUE(eventually([&] { return one(id1).has_value(); })) << reader->err();
  // Taken after the record was seen, so it is at or after the moment of writing. The difference to
  // the delivery's log time can therefore only overstate the delay, and staying under 3000 ms is a
  // sound bound.
  const auto spooledAt = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(spooledAt - log_time(*delivery), 3000);
  auto rec = *one(id1);
  EXPECT_EQ(rec["chat_id"], contactLID);
  EXPECT_EQ(rec["sender_raw"], "99990002");
  EXPECT_EQ(rec["sender_name"], "Contact 2");
  EXPECT_EQ(rec["conversation_kind"], "direct");
  EXPECT_EQ(rec["is_from_me"], false);
  EXPECT_EQ(rec["body"], "hello <b>&</b>");
  // The record was parsed above, which hides how the text was escaped. The raw file is searched as
  // well, because the escaped form is part of the format.
  bool escaped = false;
  for (auto it = fs::directory_iterator(spool); it != fs::directory_iterator(); ++it)
    escaped = escaped || slurp(it->path()).find(R"("body":"hello \u003cb\u003e\u0026\u003c/b\u003e")") != std::string::npos;
  EXPECT_TRUE(escaped);
  ASSERT_TRUE(svc.wait_log({dev7 + " in <receipt id=\"" + id1 + "\" to=\"" + contactLID + "\" type=\"inactive\"/>"}));
  // The core's run may move files into its done folder. Later counts still find them, since
  // `spooled` walks the whole tree below the root.
  const CoreRun core = run_core_messages(d.path / "core", root);
  ASSERT_EQ(core.exit_code, 0) << core.output;
  EXPECT_EQ(sql_text(core.db, "SELECT COUNT(*) FROM messages WHERE source = 'whatsapp'"), "1") << core.output;
  // One joined string checks five columns with one query. In SQL a NULL in any of them would make
  // the whole result NULL, which comes back as an empty string and fails.
  EXPECT_EQ(sql_text(core.db, "SELECT body || '|' || ts || '|' || chat_id || '|' || sender_raw || '|' || is_from_me "
                              "FROM messages WHERE source = 'whatsapp'"),
            "hello <b>&</b>|" + rec["ts"].get<std::string>() + "|" + contactLID + "|99990002|0");

  // The owner's phone to a contact: its own message, receipted as the sender's.
  const std::string id2 = send("15550001", "15550002@" + PN, "from my phone");
  ASSERT_TRUE(eventually([&] { return one(id2).has_value(); })) << reader->err();
  rec = *one(id2);
  EXPECT_EQ(rec["is_from_me"], true);
  EXPECT_EQ(rec["chat_id"], contactLID);
  EXPECT_EQ(rec["sender_raw"], "99990001");
  EXPECT_TRUE(svc.wait_log({dev7 + " in <receipt", "id=\"" + id2 + "\"", "type=\"sender\""}));

  // A group made by control: the key comes pairwise with the first message, the texts under it.
  ASSERT_EQ(svc.post("/_peer/group", R"({"id":"120363000000000001","members":["15550002","15550001"]})").status, 200);
  const std::string group = "120363000000000001@" + tobrin::types::GroupChatServer();
  const std::string g1 = send("15550002", group, "to the group");
  const std::string g2 = send("15550002", group, "and again");
  for (const auto& id : {g1, g2}) {
    ASSERT_TRUE(eventually([&] { return one(id).has_value(); })) << id << reader->err();
    rec = *one(id);
    EXPECT_EQ(rec["conversation_kind"], "group");
    EXPECT_EQ(rec["chat_id"], group);
    EXPECT_EQ(rec["sender_raw"], "15550002");
  }
  // The sender's number has a known LID, so its sender key is kept under the LID's address.
  EXPECT_EQ(sql_text(session, "SELECT COUNT(*) FROM tobrin_sender_keys WHERE chat_id = '" + group +
                                  "' AND sender_id LIKE '99990002%'"),
            "1");

  // A replay of a receipted delivery: a second receipt, no second file.
  ASSERT_EQ(svc.post("/_peer/replay", nlohmann::json{{"jid", dev7}, {"id", id1}}.dump()).status, 200);
  ASSERT_TRUE(eventually([&] { return log_count(svc, {dev7 + " in <receipt id=\"" + id1 + "\""}) == 2; }));
  // Looked at after the second receipt has been logged, so the repeated delivery has been handled
  // by then and a second file would be there.
  EXPECT_EQ(spooled(root).count(id1), 1u);

  // A corrupted ciphertext: a retry receipt with its registration, no file.
  const std::string bad = send("15550002", "15550001@" + PN, "garbled", true);
  auto badDelivery = svc.wait_log({dev7 + " out <message", "id=\"" + bad + "\""});
  ASSERT_TRUE(badDelivery);
  // The leading blank keeps the search from stopping at another attribute whose name ends in t.
  // The four characters of the pattern are then skipped to reach the value, which the retry
  // receipt has to repeat.
  const auto tAt = badDelivery->find(" t=\"");
  const std::string t = badDelivery->substr(tAt + 4, badDelivery->find('"', tAt + 4) - tAt - 4);
  auto retry = svc.wait_log({dev7 + " in <receipt", "id=\"" + bad + "\"", "type=\"retry\""});
  ASSERT_TRUE(retry) << lines_with(svc, bad) << reader->err();
  EXPECT_NE(retry->find("<retry count=\"1\" id=\"" + bad + "\" t=\"" + t + "\" v=\"1\"/>"), std::string::npos) << *retry;
  const auto reg = retry->find("<registration>");
  ASSERT_NE(reg, std::string::npos) << *retry;
  // The registration is four bytes, shown in the log as eight hex digits.
  EXPECT_EQ(retry->find("</registration>") - reg - std::string("<registration>").size(), 8u) << *retry;
  EXPECT_EQ(spooled(root).count(bad), 0u);

  // Message nodes without enc and without id.
  auto inject = [&](const nlohmann::json& attrs) {
    return svc.post("/_peer/inject", nlohmann::json{{"jid", dev7}, {"node", {{"Tag", "message"}, {"Attrs", attrs}}}}.dump()).status;
  };
  ASSERT_EQ(inject({{"id", "noenc-1"}, {"from", "15550002@" + PN}, {"t", "1700000000"}, {"type", "text"}}), 200);
  EXPECT_TRUE(svc.wait_log({dev7 + " in <ack class=\"message\"", "error=\"488\"", "id=\"noenc-1\""}));
  ASSERT_EQ(inject({{"from", "15550002@" + PN}, {"t", "1700000000"}}), 200);
  EXPECT_TRUE(svc.wait_log({dev7 + " in <ack class=\"message\"", "error=\"487\""}));

  // The spool folder replaced by a file: the write fails, nothing is receipted.
  fs::rename(spool, root / "aside");
  // With a plain file at the folder's path no record can be written there. The real folder waits
  // under `aside`, still below the root, so its records stay visible to `spooled`.
  std::ofstream(spool) << "not a folder\n";
  const std::string lost = send("15550003", "15550001@" + PN, "kept for later");
  // The error line is printed once the write has failed. Only after it do the two zero counts
  // below show that the message was left unanswered, which is what makes the server keep it for a
  // new delivery.
  ASSERT_TRUE(eventually([&] { return reader->err_has("spool write failed: "); })) << reader->err();
  EXPECT_EQ(log_count(svc, {dev7 + " in <receipt", "id=\"" + lost + "\""}), 0u);
  EXPECT_EQ(log_count(svc, {dev7 + " in <ack", "id=\"" + lost + "\""}), 0u);
  // A hard kill, the folder back, a new run: delivered again, spooled once, receipted.
  EXPECT_EQ(reader->kill_hard(), 128 + SIGKILL);
  // The file has to go first, since a folder cannot be renamed over a plain file.
  fs::remove(spool);
  fs::rename(root / "aside", spool);
  fs::create_directories(d.path / "r2");
  reader = std::make_unique<Proc>(
      std::vector<std::string>{TARVEL, "-session", session.string(), "-spool", spool.string()}, env, d.path / "r2");
  ASSERT_TRUE(svc.wait_log({dev7 + " in <receipt", "id=\"" + lost + "\"", "type=\"inactive\""})) << reader->err();
  EXPECT_EQ(spooled(root).count(lost), 1u);
  EXPECT_EQ(one(lost).value_or(nlohmann::json::object()).value("body", ""), "kept for later");
  // Two deliveries, one to the run that failed to write and one to the next run, against one
  // record on disk.
  EXPECT_EQ(log_count(svc, {dev7 + " out <message", "id=\"" + lost + "\""}), 2u);
  EXPECT_EQ(reader->terminate(), 128 + SIGTERM);
}

// One statement on a session file that a running reader also holds.
bool sql_exec(const fs::path& db, const std::string& sql) {
  // Opens without the create flag, so a wrong path fails instead of making a new empty database.
  // The ten-second wait lets it get its turn beside a running reader. The result must be checked,
  // as a failure is reported in no other way.
  sqlite3* h = nullptr;
  bool ok = sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_busy_timeout(h, 10000) == SQLITE_OK && sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(h);
  return ok;
}

// The value of `attr="..."` in a node-log line, searched from `from` on.
std::string log_attr(const std::string& line, const std::string& attr, std::size_t from = 0) {
  // The blank before the name makes the match exact: asking for `t` does not find the end of
  // `count`. The word for an absent attribute differs from an empty string, so a test can tell an
  // attribute that is not there from one without a value. Passing the position of a child tag as
  // `from` reads the child's attribute, not an earlier one.
  const std::string key = " " + attr + "=\"";
  const auto at = line.find(key, from);
  if (at == std::string::npos) return "<absent>";
  const auto start = at + key.size();
  return line.substr(start, line.find('"', start) - start);
}

// Broken sessions repaired by the senders: a corrupted text answered by one
// resend to device 7 alone; a session lost by the bridge rebuilt from the
// bundle of the second retry receipt; a group text resent with the group's
// sender key, and a retry receipt from outside the group left unanswered.
TEST(TarvelProgram, RetryReceiptsAreAnsweredByTheSendersResend) {
  Dir d;
  tobrin::testserver::FakeService svc({TOBRIN_FAKE_SERVICE_PROGRAM, d.path / "svc"});
  const std::string PN = tobrin::types::PhoneServer(), LID = tobrin::types::LinkedIdServer();
  const fs::path session = d.path / "s" / "session.db", root = d.path / "spool", spool = root / "whatsapp";
  auto env = base_env(d.path);
  env["TOBRIN_TEST_SERVER_URL"] = svc.url();
  env["TOBRIN_TEST_ROOT_KEY"] = svc.root_hex();
  ASSERT_TRUE(pair_tarvel(svc, session, spool, env, d.path / "w"));
  // Each start gets a fresh folder name, so the error output of an earlier run cannot be mistaken
  // for that of the new one.
  auto start_reader = [&](const std::string& work) {
    fs::create_directories(d.path / work);
    return std::make_unique<Proc>(std::vector<std::string>{TARVEL, "-session", session.string(), "-spool", spool.string()},
                                  env, d.path / work);
  };
  auto reader = start_reader("r1");
  const std::string connected = "tarvel: connected and logged in\n";
  ASSERT_TRUE(eventually([&] { return reader->err_has(connected); })) << reader->err();
  ASSERT_TRUE(eventually([&] {
    return svc.get("/_peer/accounts").body.find(R"({"device":7,"online":true,"uploaded":812)") != std::string::npos;
  }));
  // Both senders are told to answer retry receipts. The request after the loop leaves out the
  // `answer` field and has to be refused with 400.
  for (const char* user : {"15550002", "15550003"})
    ASSERT_EQ(svc.post("/_peer/retries", nlohmann::json{{"user", user}, {"answer", true}}.dump()).status, 200);
  EXPECT_EQ(svc.post("/_peer/retries", R"({"user":"15550002"})").status, 400);
  const std::string dev7 = "15550001:7@" + PN;
  auto send = [&](const std::string& from, const std::string& to, const std::string& text, bool corrupt = false) {
    auto r = svc.post("/_peer/send", nlohmann::json{{"from", from}, {"to", to}, {"text", text}, {"corrupt", corrupt}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body, nullptr, false).value("id", "");
  };
  auto count_spooled = [&](const std::string& id) { return spooled(root).count(id); };
  // Collects just the repeated deliveries of a message: the first one carries no `count`
  // attribute, a resend does.
  auto deliveries = [&](const std::string& id) {
    std::vector<std::string> out;
    for (const auto& l : svc.log_lines())
      if (l.find(" out <message") != std::string::npos && l.find("id=\"" + id + "\"") != std::string::npos &&
          l.find(" count=\"") != std::string::npos)
        out.push_back(l);
    return out;
  };

  // 1. A corrupted text: retry count 1, one resend to device 7 under the same ID and the receipt's t.
  const std::string c1 = send("15550002", "15550001@" + PN, "repaired", true);
  auto first = svc.wait_log({dev7 + " out <message", "id=\"" + c1 + "\""});
  ASSERT_TRUE(first);
  const std::string t1 = log_attr(*first, "t");
  auto retry1 = svc.wait_log({dev7 + " in <receipt", "id=\"" + c1 + "\"", "type=\"retry\""});
  ASSERT_TRUE(retry1) << lines_with(svc, c1) << reader->err();
  EXPECT_NE(retry1->find("<retry count=\"1\" id=\"" + c1 + "\" t=\"" + t1 + "\""), std::string::npos) << *retry1;
  // Seen from the service, `in` is what the sender's device handed over. The resend must be
  // addressed to device 7 itself, not to the account, and must keep the original ID and time.
  auto resend1 = svc.wait_log({"15550002@" + PN + " in <message", "device_fanout", "id=\"" + c1 + "\""});
  ASSERT_TRUE(resend1) << lines_with(svc, c1) << svc.stderr_text();
  EXPECT_EQ(log_attr(*resend1, "to"), dev7);
  EXPECT_EQ(log_attr(*resend1, "t"), t1);
  EXPECT_EQ(log_attr(*resend1, "device_fanout"), "false");
  EXPECT_EQ(log_attr(*resend1, "count", resend1->find("<enc")), "1");
  ASSERT_TRUE(eventually([&] { return count_spooled(c1) == 1; })) << lines_with(svc, c1) << reader->err();
  auto all1 = deliveries(c1);
  ASSERT_EQ(all1.size(), 1u) << lines_with(svc, c1);
  // The device's name must follow directly on the first blank, the one after the time. Comparing
  // the two positions proves that device 7 is the addressee of the line and is not just mentioned
  // somewhere in it.
  EXPECT_EQ(all1[0].find(" " + dev7 + " out "), all1[0].find(' ')) << all1[0];
  ASSERT_TRUE(svc.wait_log({dev7 + " in <receipt id=\"" + c1 + "\"", "type=\"inactive\""}));

  // 2. The bridge loses its session with 15550003: the first resend still fails, the second
  // receipt brings the bundle, and the resend built from it opens.
  const std::string warm = send("15550003", "15550001@" + PN, "before the loss");
  // This first message sets up a session with the contact on both sides. Without it, deleting the
  // bridge's half below would have nothing to break.
  ASSERT_TRUE(eventually([&] { return count_spooled(warm) == 1; })) << reader->err();
  EXPECT_EQ(reader->terminate(), 128 + SIGTERM);
  // Done while no reader is running, so no copy held in memory can put the rows back. The contact
  // may be filed under either of its two numbers, and both are cleared.
  ASSERT_TRUE(sql_exec(session, "DELETE FROM tobrin_sessions WHERE their_id LIKE '99990003%' OR their_id LIKE '15550003%'"));
  ASSERT_EQ(sql_text(session, "SELECT COUNT(*) FROM tobrin_sessions WHERE their_id LIKE '99990003%'"), "0");
  reader = start_reader("r2");
  ASSERT_TRUE(eventually([&] { return reader->err_has(connected); })) << reader->err();
  // The sender still has its half of the session and goes on using it, so the bridge cannot open
  // the message. The first retry receipt carries no keys, and the resend made from it fails the
  // same way. The second receipt carries them, and the sender can start a new session.
  const std::string c2 = send("15550003", "15550001@" + PN, "after the loss");
  auto r1 = svc.wait_log({dev7 + " in <receipt", "id=\"" + c2 + "\"", "<retry count=\"1\""});
  ASSERT_TRUE(r1) << lines_with(svc, c2) << reader->err();
  EXPECT_EQ(r1->find("<keys>"), std::string::npos);
  auto s1 = svc.wait_log({"15550003@" + PN + " in <message", "id=\"" + c2 + "\"", "count=\"1\""});
  ASSERT_TRUE(s1) << lines_with(svc, c2) << svc.stderr_text();
  auto r2 = svc.wait_log({dev7 + " in <receipt", "id=\"" + c2 + "\"", "<retry count=\"2\""});
  ASSERT_TRUE(r2) << lines_with(svc, c2) << reader->err();
  std::size_t at = r2->find("<keys>");
  ASSERT_NE(at, std::string::npos) << *r2;
  // Each search starts at the place of the one before, so the tags must appear in this order. When
  // one is not found the position stays where it was, and the remaining tags are still checked.
  for (const char* tag : {"<type>", "<identity>", "<key>", "<skey>", "<device-identity>"}) {
    const auto next = r2->find(tag, at);
    EXPECT_NE(next, std::string::npos) << tag << " " << *r2;
    at = next == std::string::npos ? at : next;
  }
  auto s2 = svc.wait_log({"15550003@" + PN + " in <message", "id=\"" + c2 + "\"", "<enc count=\"2\" type=\"pkmsg\""});
  ASSERT_TRUE(s2) << lines_with(svc, c2) << svc.stderr_text();
  ASSERT_TRUE(eventually([&] { return count_spooled(c2) == 1; })) << lines_with(svc, c2) << reader->err();
  EXPECT_EQ(log_count(svc, {dev7 + " in <message", "category=\"peer\""}), 0u);

  // 3. A corrupted group text: resent pairwise with the group's sender key, spooled once as group.
  ASSERT_EQ(svc.post("/_peer/group", R"({"id":"120363000000000002","members":["15550002","15550001"]})").status, 200);
  const std::string group = "120363000000000002@" + tobrin::types::GroupChatServer();
  const std::string g = send("15550002", group, "group repaired", true);
  ASSERT_TRUE(svc.wait_log({dev7 + " in <receipt", "id=\"" + g + "\"", "type=\"retry\""})) << lines_with(svc, g);
  auto gs = svc.wait_log({"15550002@" + PN + " in <message", "id=\"" + g + "\"", " count=\""});
  ASSERT_TRUE(gs) << lines_with(svc, g) << svc.stderr_text();
  // The resend for a group goes to the group's address with device 7 named as the participant,
  // whereas the direct resend above was addressed to the device itself.
  EXPECT_EQ(log_attr(*gs, "to"), group);
  EXPECT_EQ(log_attr(*gs, "participant"), dev7);
  EXPECT_EQ(log_attr(*gs, "device_fanout"), "<absent>");
  ASSERT_TRUE(eventually([&] { return count_spooled(g) == 1; })) << lines_with(svc, g) << reader->err();
  EXPECT_EQ(spooled(root).find(g)->second.value("conversation_kind", ""), "group");
  auto relayed = deliveries(g);
  ASSERT_EQ(relayed.size(), 1u) << lines_with(svc, g);
  EXPECT_EQ(relayed[0].find(" " + dev7 + " out "), relayed[0].find(' ')) << relayed[0];
  EXPECT_EQ(log_attr(relayed[0], "from"), group);
  EXPECT_EQ(log_attr(relayed[0], "participant"), "15550002@" + PN);
  EXPECT_EQ(sql_text(session, "SELECT COUNT(*) FROM tobrin_sender_keys WHERE chat_id = '" + group + "'"), "1");

  // A retry receipt for it from a device outside the group: acknowledged, never answered.
  const std::string outsider = "15550003:1@" + PN;
  nlohmann::json receipt{
      {"Tag", "receipt"},
      {"Attrs", {{"from", group}, {"participant", outsider}, {"id", g}, {"t", "1700000000"}, {"type", "retry"}}},
      {"Content",
       nlohmann::json::array({{{"Tag", "retry"}, {"Attrs", {{"count", "1"}, {"id", g}, {"t", "1700000000"}, {"v", "1"}}}},
                              {{"Tag", "registration"}, {"Content", "AAAAAQ=="}}})}};
  ASSERT_EQ(svc.post("/_peer/inject", nlohmann::json{{"jid", "15550002@" + PN}, {"node", receipt}}.dump()).status, 200);
  ASSERT_TRUE(svc.wait_log({"15550002@" + PN + " in <ack class=\"receipt\"", "id=\"" + g + "\"",
                            "participant=\"" + outsider + "\""}))
      << lines_with(svc, g);
  // The senders' library runs inside the service, so its notice appears on the service's error
  // output. Waiting for it shows that the receipt has been judged, which gives the count of
  // resends after it its meaning.
  ASSERT_TRUE(eventually([&] {
    return svc.stderr_text().find("Dropping retry request from " + outsider + " for " + g +
                                  ": not a recipient of the message") != std::string::npos;
  })) << svc.stderr_text();
  EXPECT_EQ(log_count(svc, {"15550002@" + PN + " in <message", "id=\"" + g + "\"", " count=\""}), 1u)
      << lines_with(svc, g);
  EXPECT_EQ(count_spooled(c1) + count_spooled(c2) + count_spooled(g), 3u);
  EXPECT_EQ(reader->terminate(), 128 + SIGTERM);
}

// ---- notifications and live signals ----------------------------------------------------

// Pre-key refills, an identity change of a LID contact, calls, chat states and
// presence, privacy tokens, app-state and privacy-settings notices, each
// answered as the server expects.
TEST(TarvelProgram, NotificationsAndLiveSignalsAreAnsweredAsTheServerExpects) {
  Dir d;
  tobrin::testserver::FakeService svc({TOBRIN_FAKE_SERVICE_PROGRAM, d.path / "svc"});
  const std::string PN = tobrin::types::PhoneServer(), LID = tobrin::types::LinkedIdServer();
  const fs::path session = d.path / "s" / "session.db", spool = d.path / "spool" / "whatsapp";
  auto env = base_env(d.path);
  env["TOBRIN_TEST_SERVER_URL"] = svc.url();
  env["TOBRIN_TEST_ROOT_KEY"] = svc.root_hex();
  ASSERT_TRUE(pair_tarvel(svc, session, spool, env, d.path / "w"));
  fs::create_directories(d.path / "r1");
  Proc reader({TARVEL, "-session", session.string(), "-spool", spool.string()}, env, d.path / "r1");
  ASSERT_TRUE(eventually([&] { return reader.err_has("tarvel: connected and logged in\n"); })) << reader.err();
  ASSERT_TRUE(eventually([&] {
    return svc.get("/_peer/accounts").body.find(R"({"device":7,"online":true,"uploaded":812)") != std::string::npos;
  }));
  const std::string dev7 = "15550001:7@" + PN;
  using J = nlohmann::json;
  // Wraps one node in an array by name. With nlohmann's JSON a pair of braces around a single
  // value can be read as a copy and not as a list, so the call makes the intent plain.
  auto one = [](J n) { return J::array({std::move(n)}); };
  auto inject = [&](const nlohmann::json& node) {
    auto r = svc.post("/_peer/inject", nlohmann::json{{"jid", dev7}, {"node", node}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
  };
  // Builds a notification in the log's own terms. An empty type or empty content leaves that part
  // out altogether instead of sending it blank, which the cases without a type depend on. `extra`
  // is merged last and so wins over the standard attributes.
  auto notice = [](const std::string& id, const std::string& from, const std::string& type, nlohmann::json content,
                   nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json attrs{{"from", from}, {"id", id}, {"t", "1700000100"}};
    if (!type.empty()) attrs["type"] = type;
    attrs.update(extra);
    nlohmann::json n{{"Tag", "notification"}, {"Attrs", attrs}};
    if (!content.empty()) n["Content"] = std::move(content);
    return n;
  };
  auto acked = [&](const std::string& id) { return svc.wait_log({dev7 + " in <ack", "id=\"" + id + "\""}); };
  // Three parts that together mark an upload of keys: from device 7, a set request, in the encrypt
  // namespace. The loop further down uses them one by one.
  const std::vector<std::string> uploadLine{dev7 + " in <iq", "type=\"set\"", "xmlns=\"encrypt\""};

  // Pre-keys: three left on the server start one refill of 50; five, or a count without value, nothing.
  ASSERT_EQ(svc.post("/_peer/prekeys", nlohmann::json{{"jid", dev7}, {"unused", 3}}.dump()).status, 200);
  ASSERT_EQ(log_count(svc, uploadLine), 1u);
  inject(notice("enc-3", PN, "encrypt", one({{"Tag", "count"}, {"Attrs", {{"value", "3"}}}})));
  auto ack = acked("enc-3");
  ASSERT_TRUE(ack);
  EXPECT_NE(ack->find("<ack class=\"notification\" id=\"enc-3\" to=\"" + PN + "\" type=\"encrypt\"/>"), std::string::npos) << *ack;
  // One upload was logged before the notice, so the refill has to make it two.
  ASSERT_TRUE(eventually([&] { return log_count(svc, uploadLine) == 2; })) << lines_with(svc, "xmlns=\"encrypt\"");
  std::string refill;
  // Keeps overwriting, so the last match remains: the refill and not the first large upload.
  for (const auto& l : svc.log_lines())
    if (l.find(uploadLine[0]) != std::string::npos && l.find(uploadLine[2]) != std::string::npos &&
        l.find(uploadLine[1]) != std::string::npos)
      refill = l;
  std::size_t keys = 0;
  // Counts one-time keys by their opening tag. The signed key's tag is written `<skey>` and does
  // not contain this text, so it is not counted.
  for (auto at = refill.find("<key>"); at != std::string::npos; at = refill.find("<key>", at + 1)) ++keys;
  EXPECT_EQ(keys, 50u);
  inject(notice("enc-5", PN, "encrypt", one({{"Tag", "count"}, {"Attrs", {{"value", "5"}}}})));
  inject(notice("enc-x", PN, "encrypt", one({{"Tag", "count"}})));
  ASSERT_TRUE(acked("enc-5"));
  ASSERT_TRUE(acked("enc-x"));

  // An identity change of a LID contact takes its records and leaves the neighbours'.
  const std::string own = sql_text(session, "SELECT jid FROM tobrin_device");
  ASSERT_FALSE(own.empty());
  // Two addresses belong to the contact, devices 0 and 3 under `99990009_1`. The other two only
  // look alike: the same number without the suffix, and a longer number that begins with the same
  // digits. A deletion by bare prefix would wrongly take all four.
  for (const char* addr : {"99990009_1:0", "99990009_1:3", "99990009:0", "999900091_1:0"}) {
    ASSERT_TRUE(sql_exec(session, "INSERT INTO tobrin_sessions (our_jid, their_id, session) VALUES ('" + own + "', '" +
                                      addr + "', X'01')"));
    ASSERT_TRUE(sql_exec(session, "INSERT INTO tobrin_identity_keys (our_jid, their_id, identity) VALUES ('" + own +
                                      "', '" + addr + "', zeroblob(32))"));
  }
  inject(notice("idc-1", "99990009@" + LID, "encrypt", one({{"Tag", "identity"}})));
  ASSERT_TRUE(acked("idc-1"));
  // The pattern matches all four addresses on purpose, so rows that should have gone would show up
  // in the result. The inner ORDER BY fixes the text: `999900091_1:0` comes before `99990009:0`,
  // because the digit 1 sorts before a colon.
  const std::string left = "SELECT group_concat(their_id, ' ') FROM (SELECT their_id FROM %s WHERE their_id LIKE '99990009%' ORDER BY their_id)";
  auto rows = [&](const std::string& table) {
    std::string q = left;
    q.replace(q.find("%s"), 2, table);
    return sql_text(session, q);
  };
  EXPECT_TRUE(eventually([&] { return rows("tobrin_sessions") == "999900091_1:0 99990009:0"; })) << rows("tobrin_sessions");
  EXPECT_TRUE(eventually([&] { return rows("tobrin_identity_keys") == "999900091_1:0 99990009:0"; }))
      << rows("tobrin_identity_keys");

  // Calls: acknowledged as calls, without a type, whatever their shape.
  J offer{{"Tag", "offer"}, {"Attrs", {{"call-creator", "15550002@" + PN}, {"call-id", "C1"}}}};
  // The first call holds one child and the second holds two. Both must get the same answer,
  // compared as a whole element, so an added type attribute would fail.
  inject({{"Tag", "call"}, {"Attrs", {{"from", "15550002@" + PN}, {"id", "call-1"}, {"t", "1700000200"}}}, {"Content", one(offer)}});
  inject({{"Tag", "call"},
          {"Attrs", {{"from", "15550002@" + PN}, {"id", "call-2"}, {"t", "1700000200"}}},
          {"Content", J::array({offer, J{{"Tag", "terminate"}}})}});
  for (const char* id : {"call-1", "call-2"}) {
    auto a = acked(id);
    ASSERT_TRUE(a) << id;
    EXPECT_NE(a->find("<ack class=\"call\" id=\"" + std::string(id) + "\" to=\"15550002@" + PN + "\"/>"), std::string::npos) << *a;
  }

  // Chat states and presence get no answer; a notice without type after them does, and nothing else.
  const std::size_t acksBefore = log_count(svc, {dev7 + " in <ack"}), receiptsBefore = log_count(svc, {dev7 + " in <receipt"});
  inject({{"Tag", "chatstate"}, {"Attrs", {{"from", "15550002@" + PN}}}, {"Content", one({{"Tag", "composing"}})}});
  inject({{"Tag", "presence"}, {"Attrs", {{"from", "15550002@" + PN}, {"type", "unavailable"}, {"last", "deny"}}}});
  inject(notice("untyped-1", PN, "", J::array()));
  // This notice was sent after the chat state and the presence. Its answer serves as a fence: with
  // exactly one more acknowledgement and no more receipts, the two before it went unanswered.
  ASSERT_TRUE(acked("untyped-1"));
  EXPECT_EQ(log_count(svc, {dev7 + " in <ack"}), acksBefore + 1);
  EXPECT_EQ(log_count(svc, {dev7 + " in <receipt"}), receiptsBefore);

  // Privacy tokens under the sender's LID: older kept, newer replaces, another type stores nothing.
  auto token = [&](const std::string& id, const std::string& t, const std::string& type, const std::string& bytes) {
    // The bytes travel as base64, since JSON cannot carry arbitrary bytes in a string.
    J tok{{"Tag", "token"}, {"Attrs", {{"t", t}, {"type", type}}}, {"Content", tobrin::util::base64::Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())}};
    inject(notice(id, "15550002@" + PN, "privacy_token", one({{"Tag", "tokens"}, {"Content", one(tok)}}),
                  {{"sender_lid", "99990002@" + LID}}));
    ASSERT_TRUE(acked(id));
  };
  const std::string tokenRow =
      "SELECT hex(token) || ' ' || timestamp FROM tobrin_privacy_tokens WHERE their_jid = '99990002@" + LID + "'";
  // The stored bytes are read back in hex: `AB` is 4142 and the later `GH` is 4748.
  token("tok-1", "1700000000", "trusted_contact", "AB");
  EXPECT_TRUE(eventually([&] { return sql_text(session, tokenRow) == "4142 1700000000"; })) << sql_text(session, tokenRow);
  token("tok-2", "1690000000", "trusted_contact", "CD");
  // This one has the newest time of the four but another type. Had it been stored, the token after
  // it would count as older and be refused, so the last check covers this case as well.
  token("tok-3", "1700000900", "other_kind", "EF");
  token("tok-4", "1700000500", "trusted_contact", "GH");
  EXPECT_TRUE(eventually([&] { return sql_text(session, tokenRow) == "4748 1700000500"; })) << sql_text(session, tokenRow);

  // App state: one query for the named collection.
  const std::vector<std::string> regular{dev7 + " in <iq", "xmlns=\"w:sync:app:state\"", "name=\"regular\""};
  const std::size_t regularBefore = log_count(svc, regular);
  inject(notice("sync-1", PN, "server_sync", one({{"Tag", "collection"}, {"Attrs", {{"name", "regular"}, {"version", "4"}}}})));
  ASSERT_TRUE(acked("sync-1"));
  EXPECT_TRUE(eventually([&] { return log_count(svc, regular) == regularBefore + 1; })) << lines_with(svc, "app:state");

  // Privacy settings: the first change notice asks the server, the second finds the cache.
  ASSERT_EQ(svc.post("/_peer/privacy", R"({"categories":{"last":"contacts"}})").status, 200);
  const std::vector<std::string> privacyGet{dev7 + " in <iq", "type=\"get\"", "xmlns=\"privacy\""};
  J change{{"Tag", "privacy"}, {"Content", one({{"Tag", "category"}, {"Attrs", {{"name", "online"}, {"value", "match_last_seen"}}}})}};
  // The first notice finds no cached settings and causes one query. The answer must show the value
  // set through the control path and, for a category that was not set, the service's default.
  inject(notice("acc-1", PN, "account_sync", one(change)));
  ASSERT_TRUE(acked("acc-1"));
  ASSERT_TRUE(eventually([&] { return log_count(svc, privacyGet) == 1; }));
  auto answer = svc.wait_log({dev7 + " out <iq", "<privacy>"});
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("<category name=\"last\" value=\"contacts\"/>"), std::string::npos) << *answer;
  EXPECT_NE(answer->find("<category name=\"stickers\" value=\"all\"/>"), std::string::npos) << *answer;
  inject(notice("acc-2", PN, "account_sync", one(change)));
  ASSERT_TRUE(acked("acc-2"));
  // A later fetch's answer shows the second notice's task has had its turn.
  inject(notice("sync-2", PN, "server_sync", one({{"Tag", "collection"}, {"Attrs", {{"name", "regular"}, {"version", "5"}}}})));
  EXPECT_TRUE(eventually([&] { return log_count(svc, regular) == regularBefore + 2; }));
  // Still one query after two notices. The app-state fetch was requested after the second one, so
  // its appearance in the log shows that the earlier task had its chance to ask.
  EXPECT_EQ(log_count(svc, privacyGet), 1u);
  EXPECT_EQ(reader.terminate(), 128 + SIGTERM);
}

// ---- history sync --------------------------------------------------------------------

std::string b64(const std::string& s) {
  // The standard alphabet, for values inside JSON. The variant below is for paths and queries,
  // where plus signs and slashes have meanings of their own.
  return tobrin::util::base64::Encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
std::string b64url(const std::string& s) {
  return tobrin::util::base64::EncodeURL(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Three direct and one group text, a conversation whose ID does not parse
// holding two, two LID pairs (one on the legacy phone server), a privacy
// token, message secrets, the NCT salt, global settings and the nonce.
WAWebProtobufsHistorySync::HistorySync history_blob(const std::string& tag) {
  // The tag is put in front of every message ID, so records from different blobs can be told apart
  // in one spool: tag `A` gives `AD1`, `AD2`, `AD3`, `AG1` and the two that must be skipped, `AB1`
  // and `AB2`.
  const std::string PN = tobrin::types::PhoneServer();
  WAWebProtobufsHistorySync::HistorySync h;
  h.set_synctype(WAWebProtobufsHistorySync::HistorySync::RECENT);
  auto* m1 = h.add_phonenumbertolidmappings();
  m1->set_pnjid("15550002@" + PN);
  m1->set_lidjid("99990002@" + tobrin::types::LinkedIdServer());
  auto* m2 = h.add_phonenumbertolidmappings();
  m2->set_pnjid("15550003@" + tobrin::types::LegacyPhoneServer());
  m2->set_lidjid("99990003@" + tobrin::types::LinkedIdServer());
  auto add = [&](WAWebProtobufsHistorySync::Conversation* c, const std::string& id, const std::string& text,
                 const std::string& secret = "", const std::string& participant = "") {
    // The message key copies the conversation's ID, so the ID has to be set before the first
    // message is added. An empty secret or participant is left unset and not stored as an empty
    // field.
    auto* w = c->add_messages()->mutable_message();
    w->mutable_key()->set_remotejid(c->id());
    w->mutable_key()->set_id(id);
    if (!participant.empty()) w->mutable_key()->set_participant(participant);
    w->mutable_message()->set_conversation(text);
    w->set_messagetimestamp(1700000000);
    if (!secret.empty()) w->set_messagesecret(secret);
  };
  auto* direct = h.add_conversations();
  direct->set_id("15550002@" + PN);
  direct->set_tctoken("token-of-2");
  direct->set_tctokentimestamp(1700000100);
  direct->set_tctokensendertimestamp(1700000200);
  add(direct, tag + "D1", "first direct", std::string(32, 'd'));
  add(direct, tag + "D2", "second direct");
  auto* other = h.add_conversations();
  other->set_id("15550003@" + PN);
  add(other, tag + "D3", "third direct");
  auto* group = h.add_conversations();
  group->set_id("120363000000000009@" + tobrin::types::GroupChatServer());
  add(group, tag + "G1", "in the group", std::string(32, 'g'), "15550002@" + PN);
  auto* bad = h.add_conversations();
  // An ID that cannot be parsed. Its two messages make up the `skipped=2` beside the four imported
  // ones.
  bad->set_id("1:2:3@" + PN);
  add(bad, tag + "B1", "lost");
  add(bad, tag + "B2", "lost too");
  h.set_nctsalt("nct-salt-bytes");
  h.mutable_globalsettings()->set_chatdblidmigrationtimestamp(1700000300);
  h.set_companionmetanonce("nonce-A");
  return h;
}

// Hosted on the listed hosts under a fresh path, announced by the phone; the path.
struct Announced {
  // `id` is the ID of the message that announced the blob, by which its receipt is found. The blob
  // keeps the keys and hashes needed to recognise its downloads and its deletion in the media log.
  std::string path, id;
  tobrin::testserver::MediaBlob blob;
};

TEST(TarvelProgram, HistoryBlobsFromTheMediaHostsAreSpooledStoredAndDeleted) {
  Dir d;
  tobrin::testserver::FakeService svc({TOBRIN_FAKE_SERVICE_PROGRAM, d.path / "svc"});
  const std::string PN = tobrin::types::PhoneServer();
  const fs::path session = d.path / "s" / "session.db", root = d.path / "spool", spool = root / "whatsapp";
  auto env = base_env(d.path);
  env["TOBRIN_TEST_SERVER_URL"] = svc.url();
  env["TOBRIN_TEST_ROOT_KEY"] = svc.root_hex();
  env["TOBRIN_TEST_MEDIA_CA"] = svc.media_ca().string();
  ASSERT_TRUE(pair_tarvel(svc, session, spool, env, d.path / "w"));
  fs::create_directories(d.path / "r1");
  Proc reader({TARVEL, "-session", session.string(), "-spool", spool.string()}, env, d.path / "r1");
  ASSERT_TRUE(eventually([&] { return reader.err_has("tarvel: connected and logged in\n"); })) << reader.err();
  ASSERT_TRUE(eventually([&] {
    return svc.get("/_peer/accounts").body.find(R"({"device":7,"online":true)") != std::string::npos;
  }));
  const std::string dev7 = "15550001:7@" + PN;
  // Every use asks for the media connection again, so host lists take effect at once.
  ASSERT_EQ(svc.post("/_peer/media", R"({"ttl":0})").status, 200);

  int seq = 0;
  auto announce = [&](const std::string& plain, const std::vector<int>& hosts, bool tamper = false,
                      const std::string& handle = "handle-1") {
    Announced a;
    // The running number gives every blob its own path, so downloads can be counted per blob. The
    // path already carries a query, as the check of the requested address relies on.
    a.path = "/v/t62.7119-24/hist-" + std::to_string(++seq) + ".enc?ccb=9-4&oh=01&oe=02";
    a.blob = tobrin::testserver::encrypt_media(tobrin::testserver::zlib_compress(plain), "WhatsApp History Keys");
    std::string file = a.blob.file;
    // Flips one bit in the hosted copy alone. The announcement still carries the hash of the
    // intact file, so the download succeeds and the check of its content must not.
    if (tamper) file[5] ^= 1;
    EXPECT_EQ(svc.post("/_peer/host", nlohmann::json{{"path", a.path}, {"bytes", b64(file)}, {"hosts", hosts}}.dump()).status,
              200);
    nlohmann::json n{{"directPath", a.path},     {"mediaKey", b64(a.blob.key)},
                     {"fileEncSHA256", b64(a.blob.encSHA256)}, {"fileSHA256", b64(a.blob.sha256)},
                     {"fileLength", a.blob.file.size()}, {"syncType", 3}};
    if (!handle.empty()) n["encHandle"] = handle;
    auto r = svc.post("/_peer/history", nlohmann::json{{"jid", dev7}, {"notification", n}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    a.id = nlohmann::json::parse(r.body, nullptr, false).value("id", "");
    return a;
  };
  auto media = [&](const std::string& part) {
    std::vector<std::string> out;
    for (const auto& l : svc.media_log_lines())
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  };
  // Returns the n-th part of a log line, counted from zero: time, host number, method, requested
  // address. The line must have at least that many blanks; the headers follow as JSON from the
  // first brace on.
  auto field = [](const std::string& line, int n) {
    std::size_t at = 0;
    for (int k = 0; k < n; ++k) at = line.find(' ', at) + 1;
    return line.substr(at, line.find(' ', at) - at);
  };
  // Counts the summary lines printed so far. A blob that fails prints none, which is how the steps
  // below tell when a later blob has gone through.
  auto history_lines = [&] {
    const std::string err = reader.err();
    std::size_t n = 0;
    for (auto at = err.find("tarvel: history "); at != std::string::npos; at = err.find("tarvel: history ", at + 1)) ++n;
    return n;
  };
  auto gets = [&](const Announced& a, const std::string& hostNo) {
    std::size_t n = 0;
    // The path is cut at its question mark, because the program adds parameters of its own to the
    // query.
    for (const auto& l : media(a.path.substr(0, a.path.find('?'))))
      n += field(l, 1) == hostNo && field(l, 2) == "GET";
    return n;
  };
  auto deletes = [&](const Announced& a) { return media("/mms/md-msg-hist/" + b64url(a.blob.encSHA256)).size(); };

  // The whole blob: spooled, receipted, stored and deleted from host 1.
  auto main = announce(history_blob("A").SerializeAsString(), {1, 2});
  ASSERT_TRUE(eventually([&] { return reader.err_has("tarvel: history imported=4 skipped=2 failed=0\n"); }))
      << reader.err();
  auto all = spooled(root);
  for (const auto& id : {"AD1", "AD2", "AD3", "AG1"}) EXPECT_EQ(all.count(id), 1u) << id;
  EXPECT_EQ(all.count("AB1"), 0u);
  const auto getLines = media(main.path.substr(0, main.path.find('?')));
  ASSERT_FALSE(getLines.empty());
  EXPECT_EQ(field(getLines[0], 1), "1");
  EXPECT_EQ(field(getLines[0], 2), "GET");
  // The announced path has a query already, so the hash and the type are joined on with an
  // ampersand and not a second question mark.
  EXPECT_EQ(field(getLines[0], 3),
            main.path + "&hash=" + b64url(main.blob.encSHA256) + "&mms-type=md-msg-hist&__wa-mms=");
  auto headers = nlohmann::json::parse(getLines[0].substr(getLines[0].find('{')));
  EXPECT_EQ(headers["Origin"], tobrin::types::DefaultServiceConstants()[tobrin::types::ServiceRole::Origin]);
  EXPECT_EQ(headers["Referer"], headers["Origin"].get<std::string>() + "/");
  // Waited for separately, as the summary line may be printed before the deletion has been sent.
  ASSERT_TRUE(eventually([&] { return deletes(main) == 1; })) << reader.err();
  const std::string del = media("/mms/md-msg-hist/")[0];
  EXPECT_EQ(field(del, 1), "1");
  EXPECT_EQ(field(del, 2), "DELETE");
  // The four parameters must all have a value and stand in alphabetical order, with nothing after
  // the last one.
  EXPECT_TRUE(std::regex_match(field(del, 3), std::regex("^/mms/md-msg-hist/[^?]+\\?auth=[^&]+&d_md=[^&]+&e_handle=[^&]+&token=[^&]+$")))
      << del;
  ASSERT_TRUE(svc.wait_log({dev7 + " in <receipt", "id=\"" + main.id + "\"", "to=\"15550001@" + PN + "\"",
                            "type=\"hist_sync\""}))
      << lines_with(svc, main.id);
  // What the library kept of it.
  ASSERT_TRUE(eventually([&] { return sql_text(session, "SELECT companion_meta_nonce FROM tobrin_device") == "nonce-A"; }));
  EXPECT_EQ(sql_text(session, "SELECT pn FROM tobrin_lid_map WHERE lid = '99990002'"), "15550002");
  // The blob gave this number under the legacy server name. The table must hold it just like the
  // other, by number alone.
  EXPECT_EQ(sql_text(session, "SELECT pn FROM tobrin_lid_map WHERE lid = '99990003'"), "15550003");
  EXPECT_EQ(sql_text(session, "SELECT COUNT(*) FROM tobrin_message_secrets WHERE chat_jid = '15550002@" + PN +
                                  "' AND sender_jid = '15550002@" + PN + "' AND message_id = 'AD1'"),
            "1");
  EXPECT_EQ(sql_text(session, "SELECT COUNT(*) FROM tobrin_message_secrets WHERE chat_jid = '120363000000000009@" +
                                  tobrin::types::GroupChatServer() + "' AND sender_jid = '15550002@" + PN +
                                  "' AND message_id = 'AG1'"),
            "1");
  // Of the six messages in the blob, two carry a secret. The direct one is filed with the chat as
  // its sender, the group one with the participant named in its key.
  EXPECT_EQ(sql_text(session, "SELECT COUNT(*) FROM tobrin_message_secrets"), "2");
  // The blob gives the token with the phone number, yet the row is under the contact's LID, so the
  // pairs from the same blob were already in use when it was stored.
  EXPECT_EQ(sql_text(session, "SELECT their_jid || '|' || timestamp || '|' || sender_timestamp FROM tobrin_privacy_tokens"),
            "99990002@" + tobrin::types::LinkedIdServer() + "|1700000100|1700000200");
  EXPECT_EQ(sql_text(session, "SELECT salt FROM tobrin_nct_salt"), "nct-salt-bytes");
  EXPECT_EQ(sql_text(session, "SELECT lid_migration_ts FROM tobrin_device"), "1700000300");

  // The host scripts; each failure is followed by a blob that succeeds, so
  // the loop (one blob at a time, in order) has finished with it.
  auto expect_lines = [&](std::size_t n) {
    EXPECT_TRUE(eventually([&] { return history_lines() == n; })) << reader.err();
  };
  // 500 on host 1: host 2 serves it.
  ASSERT_EQ(svc.post("/_peer/media", R"({"script":[{"host":1,"status":500}]})").status, 200);
  auto a500 = announce(history_blob("C").SerializeAsString(), {1, 2});
  expect_lines(2);
  EXPECT_EQ(gets(a500, "1"), 1u);
  EXPECT_EQ(gets(a500, "2"), 1u);
  EXPECT_EQ(spooled(root).count("CD1"), 1u);
  // 404 on host 1: nothing more is tried, imported or deleted.
  ASSERT_EQ(svc.post("/_peer/media", R"({"script":[{"host":1,"status":404}]})").status, 200);
  auto a404 = announce(history_blob("E").SerializeAsString(), {1, 2});
  // 503 with Retry-After: 1 on host 1: a second GET there a second later.
  ASSERT_EQ(svc.post("/_peer/media", R"({"script":[{"host":1,"status":503,"retry_after":"1"}]})").status, 200);
  auto a503 = announce(history_blob("F").SerializeAsString(), {1, 2});
  // Three and not four: the first blob, the one served by host 2, and this one. The refused blob
  // adds no line. As blobs are handled in order, it is also certain that the refused one is
  // finished when its counts are checked.
  expect_lines(3);
  EXPECT_EQ(gets(a404, "1"), 1u);
  EXPECT_EQ(gets(a404, "2"), 0u);
  EXPECT_EQ(deletes(a404), 0u);
  EXPECT_EQ(spooled(root).count("ED1"), 0u);
  const auto f = media(a503.path.substr(0, a503.path.find('?')));
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(field(f[1], 1), "1");
  // The first field is a time in milliseconds, so the second request must come at least a full
  // second after the first, as the server asked.
  EXPECT_GE(std::stoll(field(f[1], 0)) - std::stoll(field(f[0], 0)), 1000);
  EXPECT_EQ(spooled(root).count("FD1"), 1u);
  // One changed byte: one GET on each host, nothing imported or deleted.
  auto tampered = announce(history_blob("H").SerializeAsString(), {1, 2}, true);
  // An empty host list: the connection is asked for, nothing fetched or deleted.
  // Answers of the media connection query, counted once sent (the host list is read before).
  auto queries = [&] { return log_count(svc, {dev7 + " out <iq", "<media_conn "}); };
  // The damaged blob must have reached its last host before the host list is emptied, or the list
  // would change under its feet.
  ASSERT_TRUE(eventually([&] { return gets(tampered, "2") == 1; }));
  ASSERT_EQ(svc.post("/_peer/media", R"({"hosts":[]})").status, 200);
  const std::size_t before = queries();
  auto nohost = announce(history_blob("J").SerializeAsString(), {1, 2});
  // Wait until the query for this blob has been answered with the empty list. Putting the hosts
  // back sooner could let the blob be fetched after all.
  ASSERT_TRUE(eventually([&] { return queries() == before + 1; }));
  ASSERT_EQ(svc.post("/_peer/media", R"({"hosts":[1,2]})").status, 200);
  // An inline payload without a direct path: imported, nothing fetched or deleted.
  const std::size_t mediaLines = svc.media_log_lines().size();
  auto inlineRsp = svc.post("/_peer/history",
                            nlohmann::json{{"jid", dev7},
                                           {"notification",
                                            {{"initialHistBootstrapInlinePayload",
                                              b64(tobrin::testserver::zlib_compress(history_blob("K").SerializeAsString()))},
                                             {"syncType", 0}}}}
                                .dump());
  ASSERT_EQ(inlineRsp.status, 200) << inlineRsp.body;
  // The fourth summary comes from the inline payload. It was announced last, so the damaged blob
  // and the one without hosts are finished too, and the zero counts below are final.
  expect_lines(4);
  EXPECT_EQ(spooled(root).count("KD1"), 1u);
  EXPECT_EQ(svc.media_log_lines().size(), mediaLines);
  EXPECT_EQ(gets(tampered, "1"), 1u);
  EXPECT_EQ(gets(tampered, "2"), 1u);
  EXPECT_EQ(deletes(tampered), 0u);
  EXPECT_EQ(spooled(root).count("HD1"), 0u);
  EXPECT_EQ(gets(nohost, "1") + gets(nohost, "2"), 0u);
  EXPECT_EQ(deletes(nohost), 0u);
  EXPECT_EQ(spooled(root).count("JD1"), 0u);

  // A PUSH_NAME blob: push names ("-" skipped), no message secret, and the
  // deletion carries the nonce stored before.
  WAWebProtobufsHistorySync::HistorySync names;
  names.set_synctype(WAWebProtobufsHistorySync::HistorySync::PUSH_NAME);
  auto* p1 = names.add_pushnames();
  p1->set_id("15550002@" + PN);
  p1->set_pushname("Contact Two");
  auto* p2 = names.add_pushnames();
  p2->set_id("15550004@" + PN);
  p2->set_pushname("-");
  auto* c = names.add_conversations();
  c->set_id("15550004@" + PN);
  auto* w = c->add_messages()->mutable_message();
  w->mutable_key()->set_remotejid(c->id());
  w->mutable_key()->set_id("PN1");
  w->set_messagesecret(std::string(32, 'p'));
  auto pushBlob = announce(names.SerializeAsString(), {1, 2}, false, "handle-2");
  // A blob of names prints no figure to wait for here, so its deletion serves as the sign that it
  // has been worked through.
  ASSERT_TRUE(eventually([&] { return deletes(pushBlob) == 1; })) << reader.err();
  ASSERT_TRUE(eventually([&] {
    return sql_text(session, "SELECT push_name FROM tobrin_contacts WHERE their_jid = '15550002@" + PN + "'") ==
           "Contact Two";
  }));
  EXPECT_EQ(sql_text(session, "SELECT COUNT(*) FROM tobrin_contacts WHERE their_jid = '15550004@" + PN +
                                  "' AND push_name != ''"),
            "0");
  EXPECT_EQ(sql_text(session, "SELECT COUNT(*) FROM tobrin_message_secrets WHERE message_id = 'PN1'"), "0");
  const std::string pushDel = media("/mms/md-msg-hist/" + b64url(pushBlob.blob.encSHA256))[0];
  // The nonce came with the very first blob and was read back from the database above. Seeing it
  // in this header shows that the stored value is used later on.
  EXPECT_EQ(nlohmann::json::parse(pushDel.substr(pushDel.find('{'))).value("Companion_User_Secret", ""), "nonce-A");
  EXPECT_EQ(reader.err().find("nct-salt-bytes"), std::string::npos);
  EXPECT_EQ(reader.terminate(), 128 + SIGTERM);
}

// ---- app state -----------------------------------------------------------------------

// The phone's key share starts the five fetches; collections built by the
// test-side encoder (snapshots on the media hosts) land in the session
// database; a patch with a changed MAC stops its collection after the good
// ones; a missing key is asked of the phone once a day; the phone's
// recoveries are checked against their records.
TEST(TarvelProgram, TheKeyShareSyncsAppStateIntoTheSessionDatabase) {
  namespace ts = tobrin::testserver;
  Dir d;
  ts::FakeService svc({TOBRIN_FAKE_SERVICE_PROGRAM, d.path / "svc"});
  const std::string PN = tobrin::types::PhoneServer();
  const fs::path session = d.path / "s" / "session.db", spool = d.path / "spool" / "whatsapp";
  auto env = base_env(d.path);
  env["TOBRIN_TEST_SERVER_URL"] = svc.url();
  env["TOBRIN_TEST_ROOT_KEY"] = svc.root_hex();
  env["TOBRIN_TEST_MEDIA_CA"] = svc.media_ca().string();
  ASSERT_TRUE(pair_tarvel(svc, session, spool, env, d.path / "w"));
  fs::create_directories(d.path / "r1");
  Proc reader({TARVEL, "-session", session.string(), "-spool", spool.string()}, env, d.path / "r1");
  ASSERT_TRUE(eventually([&] { return reader.err_has("tarvel: connected and logged in\n"); })) << reader.err();
  ASSERT_TRUE(eventually([&] {
    return svc.get("/_peer/accounts").body.find(R"({"device":7,"online":true,"uploaded":812)") != std::string::npos;
  }));
  const std::string dev7 = "15550001:7@" + PN;
  // The fixture holds the keys, the collections and the values they must produce, computed by the
  // test's own encoder. The checks compare the program's database with these and not with a second
  // result of the program.
  const ts::AsSyncFixture fx(PN);
  fx.install(svc);
  auto queries = [&] { return ts::appstate_queries(svc, dev7); };
  auto requests = [&] { return ts::key_requests(svc, "15550001"); };
  auto sql = [&](const std::string& q) { return sql_text(session, q); };
  auto quoted = [](const std::string& s) { return "'" + s + "'"; };
  // A chat's row as "muted_until pinned archived"; empty when there is none.
  auto chat = [&](const std::string& jid) {
    // Joins three columns, so a pinned chat reads `0 1 0` and an archived one `0 0 1`. A chat
    // without a row gives an empty string, which differs from a row of zeros.
    return sql("SELECT muted_until || ' ' || pinned || ' ' || archived FROM tobrin_chat_settings WHERE chat_jid = " +
               quoted(jid));
  };
  auto archived = [&](const std::string& jid) {
    return sql("SELECT archived FROM tobrin_chat_settings WHERE chat_jid = " + quoted(jid)) == "1";
  };
  auto version = [&](const std::string& name) {
    return sql("SELECT version || ' ' || lower(hex(hash)) FROM tobrin_app_state_version WHERE name = " + quoted(name));
  };
  auto macRows = [&](const std::string& name, const std::string& where) {
    return sql("SELECT COUNT(*) FROM tobrin_app_state_mutation_macs WHERE name = " + quoted(name) + where);
  };
  // A receipt shows that the program has dealt with the phone's message. The checks that something
  // was refused wait for it first, or they would pass simply by looking too early.
  auto peerReceipt = [&](const std::string& id) {
    return svc.wait_log({dev7 + " in <receipt", "id=\"" + id + "\"", "type=\"peer_msg\""}, 60s).has_value();
  };

  // The share of K1: five snapshot queries in their order, then one request naming K2.
  ts::share_keys(svc, dev7, {&fx.k1});
  // The request for the second key is awaited first, since it depends on having met a collection
  // that needs that key. The order of the five queries is compared after it.
  ASSERT_TRUE(eventually([&] { return requests().size() == 1; }, 60s)) << lines_with(svc, "app:state") << reader.err();
  EXPECT_EQ(queries(), (std::vector<std::string>{"critical_block snapshot", "critical_unblock_low snapshot",
                                                 "regular_high snapshot", "regular snapshot", "regular_low snapshot"}));
  EXPECT_EQ(requests()[0], nlohmann::json::array({ts::as_hex(fx.k2.id)}));
  const auto received = nlohmann::json::parse(svc.get("/_peer/received?user=15550001").body, nullptr, false);
  std::vector<std::string> requestSenders;
  for (const auto& r : received)
    if (r.value("protocol", -1) == 7) requestSenders.push_back(r.value("from", ""));
  EXPECT_EQ(requestSenders.size(), 1u);
  for (const auto& from : requestSenders) EXPECT_NE(from.find(":7@"), std::string::npos) << from;

  // critical_block and critical_unblock_low: the push name with the device, the three contacts.
  EXPECT_EQ(sql("SELECT push_name FROM tobrin_device"), fx.pushName);
  // Both names of every contact are compared in one string. The count that follows makes sure that
  // no other contact was given a full name.
  for (const auto& c : fx.contacts)
    EXPECT_EQ(sql("SELECT first_name || '|' || full_name FROM tobrin_contacts WHERE their_jid = " + quoted(c.jid)),
              c.first + "|" + c.full);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM tobrin_contacts WHERE full_name != ''"), "3");
  // regular_high at version 3 with the hash computed here; the removed index has no MAC row, B stays pinned.
  EXPECT_EQ(version("regular_high"), "3 " + ts::as_hex(ts::AsSyncFixture::hash_text(fx.high.hash)));
  EXPECT_EQ(macRows("regular_high", " AND index_mac = X'" + ts::as_hex(fx.index_mac(fx.high3)) + "'"), "0");
  // Pairs are kept with the version that added them: each live index's latest is the encoder's value MAC.
  EXPECT_EQ(sql("SELECT COUNT(DISTINCT index_mac) FROM tobrin_app_state_mutation_macs WHERE name = 'regular_high'"),
            std::to_string(fx.high.live.size()));
  // An index may have several rows, one for each version that touched it. The newest is the one in
  // force, so the query sorts by version downwards and takes the first.
  for (const auto& [indexMAC, valueMAC] : fx.high.live)
    EXPECT_EQ(sql("SELECT lower(hex(value_mac)) FROM tobrin_app_state_mutation_macs WHERE name = 'regular_high' AND "
                  "index_mac = X'" + ts::as_hex(indexMAC) + "' ORDER BY version DESC LIMIT 1"),
              ts::as_hex(valueMAC));
  EXPECT_EQ(chat(fx.A), "-1 0 0");
  EXPECT_EQ(chat(fx.B), "0 1 0");
  EXPECT_EQ(chat(fx.C), "0 0 1");
  // regular: the snapshot and patch 2 applied, patch 3 (one changed byte of its MAC) refused whole.
  EXPECT_EQ(version("regular").substr(0, 2), "2 ");
  EXPECT_EQ(sql("SELECT salt FROM tobrin_nct_salt"), fx.salt);
  EXPECT_EQ(chat(fx.D), "0 1 0");
  EXPECT_FALSE(archived(fx.E));
  // A patch is taken whole or not at all. No row may carry version 3, even though the patch's
  // other contents were intact.
  EXPECT_EQ(macRows("regular", " AND version = 3"), "0");
  // This collection needs the second key, so no version may be recorded as reached yet.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM tobrin_app_state_version WHERE name = 'regular_low' AND version > 0"), "0");

  // K1 again within the day: regular_low is fetched again and K2 not asked for again.
  ts::share_keys(svc, dev7, {&fx.k1});
  ASSERT_TRUE(eventually([&] { return ts::count_queries(svc, dev7, "regular_low snapshot") == 2; }, 60s))
      << lines_with(svc, "app:state");
  // K2: every collection is fetched again and regular_low syncs.
  ts::share_keys(svc, dev7, {&fx.k2});
  ASSERT_TRUE(eventually([&] { return archived(fx.F); }, 60s)) << lines_with(svc, "app:state");
  // The second share's fetch may already meet K2 and sync from the snapshot; the third then asks from
  // version 1. Either way regular_low is queried a third time.
  EXPECT_TRUE(eventually([&] { return ts::count_queries(svc, dev7, "regular_low ") == 3; }, 60s))
      << lines_with(svc, "app:state");
  EXPECT_EQ(version("regular_low").substr(0, 2), "1 ");
  const auto q = queries();
  // Once the second key has come, the collection that was already synced is asked for from its
  // version 3 on and not as a new snapshot.
  EXPECT_NE(std::find(q.begin(), q.end(), "regular_high v3"), q.end());

  // Recoveries of regular_low: a good one at v5 is applied.
  ts::send_recovery(svc, dev7, "rec-5", fx.rec5, true);
  ASSERT_TRUE(eventually([&] { return archived(fx.G); }, 60s)) << reader.err();
  const std::string at5 = "5 " + ts::as_hex(fx.rec5.collectionlthash());
  EXPECT_EQ(version("regular_low"), at5);
  // One at v6 whose hash differs in one byte is refused; v5 again is ignored.
  const std::string bad = ts::send_recovery(svc, dev7, "rec-6", fx.rec6, false);
  ASSERT_TRUE(peerReceipt(bad)) << lines_with(svc, bad);
  // Neither the version nor the hash may move for the refused recovery, and the chat it would have
  // archived must stay as it was.
  EXPECT_EQ(version("regular_low"), at5);
  EXPECT_FALSE(archived(fx.H));
  const std::string again = ts::send_recovery(svc, dev7, "rec-5b", fx.rec5, false);
  ASSERT_TRUE(peerReceipt(again)) << lines_with(svc, again);
  EXPECT_EQ(version("regular_low"), at5);
  // Several rounds needed or offered keys, yet the second key was requested just once. The count
  // of peer messages below confirms that nothing else was sent to the phone either.
  EXPECT_EQ(requests().size(), 1u);
  const std::vector<std::string> peerOut{dev7 + " in <message", "category=\"peer\"", "to=\"15550001@" + PN + "\""};
  EXPECT_EQ(log_count(svc, peerOut), 1u) << lines_with(svc, dev7 + " in <message");
  // Nothing decrypted or secret reaches the program's output.
  const std::string err = reader.err() + reader.out();
  // Searches both outputs for a contact's name, the salt and the two keys in hex.
  for (const std::string& secret : {fx.contacts[0].full, fx.salt, ts::as_hex(fx.k1.data), ts::as_hex(fx.k2.data)})
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
  EXPECT_EQ(reader.terminate(), 128 + SIGTERM);
}

// ---- the owner's service constants ----------------------------------------------------

// The constants file alone points tarvel at the service: no test variable is
// set. Without it tarvel says why and dials nothing.
TEST(TarvelProgram, TheOwnersConstantsFileAloneReachesTheService) {
  Dir d;
  tobrin::testserver::FakeService svc({TOBRIN_FAKE_SERVICE_PROGRAM, d.path / "svc"});
  const std::string PN = tobrin::types::PhoneServer();
  const fs::path session = d.path / "s" / "session.db", spool = d.path / "sp", file = d.path / "wa.json";
  // The stream closes at the end of the statement, so the file is complete before its mode is set
  // and the program reads it.
  std::ofstream(file) << nlohmann::json{{"ChatEndpoint", svc.url()}, {"WACertPubKey", svc.root_hex()}}.dump();
  ::chmod(file.c_str(), 0600);
  // None of the test variables are set here, so the address and the root key can come from nowhere
  // but the file.
  auto env = base_env(d.path);
  env["TOBRIN_CONSTANTS_FILE"] = file.string();
  ASSERT_TRUE(pair_tarvel(svc, session, spool, env, d.path / "w"));
  fs::create_directories(d.path / "r1");
  auto reader = std::make_unique<Proc>(
      std::vector<std::string>{TARVEL, "-session", session.string(), "-spool", spool.string()}, env, d.path / "r1");
  ASSERT_TRUE(eventually([&] { return reader->err_has("tarvel: connected and logged in\n"); })) << reader->err();
  auto sent = svc.post("/_peer/send", nlohmann::json{{"from", "15550002"}, {"to", "15550001@" + PN}, {"text", "hello"}}.dump());
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string id = nlohmann::json::parse(sent.body).value("id", "");
  ASSERT_TRUE(eventually([&] { return spooled(spool).count(id) == 1; })) << reader->err();
  EXPECT_EQ(spooled(spool).find(id)->second["body"], "hello");
  // The reader is stopped before the refused cases, so any later login in the service's log would
  // have to come from one of those runs.
  EXPECT_EQ(reader->terminate(), 128 + SIGTERM);

  // Removed, refused: the reason on standard error, exit 2, and no new node at the service.
  struct Case {
    const char* name;
    // Empty means that the file does not exist at all, as opposed to a file with unacceptable
    // content. The two differ in the output: the extra line that tells of a refusal is expected
    // only when there was a file.
    std::optional<std::string> text;
  } cases[] = {
      {"removed", std::nullopt},
      {"plain ws elsewhere", nlohmann::json{{"ChatEndpoint", "ws://192.0.2.1/ws/chat"}}.dump()},
      {"short root key", nlohmann::json{{"ChatEndpoint", svc.url()}, {"WACertPubKey", "abcd"}}.dump()},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's file is removed first, so the case without a file really runs without
    // one and the others write a new file.
    fs::remove(file);
    if (c.text) {
      std::ofstream(file) << *c.text;
      ::chmod(file.c_str(), 0600);
    }
    // The terminated reader's last stanzas may still reach the log; a dial
    // would show as a login answered with success or failure.
    const auto logins = [&] { return log_count(svc, {" out <success"}) + log_count(svc, {" out <failure"}); };
    const std::size_t seen = logins();
    // The number is used before it is raised, so the folders are r2, r3 and r4; r1 belongs to the
    // reader above.
    const fs::path work = d.path / ("r" + std::to_string(2 + n++));
    fs::create_directories(work);
    Proc again({TARVEL, "-session", session.string(), "-spool", spool.string()}, env, work);
    EXPECT_EQ(again.wait(), 2);
    EXPECT_TRUE(again.err_has("tarvel: unavailable: service constants not provided\n")) << again.err();
    if (c.text) { EXPECT_TRUE(again.err_has("tarvel: service constants refused: ")) << again.err(); }
    // The refused address must not be repeated in the output.
    EXPECT_EQ(again.err().find("192.0.2.1"), std::string::npos);
    // Logins are compared and not log lines in general. An unchanged count after the program has
    // exited shows that it stopped before it dialled the service.
    EXPECT_EQ(logins(), seen);
  }
}

}  // namespace tarvel_process_test
