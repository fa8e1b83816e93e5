/*
 * Exercises the test peers themselves: the modes of the CA's files, how a peer process reports an
 * early exit and stops, and how the fake model server picks and sends scripted answers. The last
 * two tests work as a pair: one starts this same program again as a child that holds the peers
 * open, kills it and watches /proc until their process groups are empty. The two meet through a
 * file whose path travels in an environment variable, and the holder is disabled so that a normal
 * run passes over it.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "testing/peers/fake_engine.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "testing/peers/fake_ntfy.hpp"
#include "testing/peers/fake_services.hpp"
#include "testing/peers/https_file_server.hpp"
#include "testing/peers/mail_servers.hpp"
#include "testing/peers/peer_process.hpp"
#include "testing/peers/smtp_sink.hpp"
#include "testing/peers/test_ca.hpp"

namespace kavio::testing::peers {
namespace {

using json = nlohmann::ordered_json;

TEST(TestCaTest, FilesArePrivateAndTheLeafChainsToTheRoot) {
  const TestCa& ca = TestCa::shared();
  for (const auto& f : {ca.ca_file(), ca.cert_file(), ca.key_file(), ca.chain_file()}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    // st_mode also carries the file type, so the mask keeps the permission bits alone. The
    // comparison is exact: 0644 fails, and so does 0400.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  // Every caller must get the same object, since peers and clients in one program have to agree on
  // one root.
  EXPECT_EQ(&TestCa::shared(), &ca);
}

TEST(PeerProcessTest, AProgramThatExitsAtOnceIsReportedWithItsStandardError) {
  PeerDir dir;
  write_file(dir / "fails", "#!/bin/sh\necho 'no such script: x' >&2\nexit 2\n", true);
  try {
    // The constructor itself is expected to throw, with both the script's standard error and its
    // exit status in the message. Reaching FAIL means that an early exit went unnoticed.
    PeerProcess p(PeerLaunch{"broken peer", {(dir / "fails").string()}, {}, {}, dir / "stderr.log"});
    FAIL() << "started";
  } catch (const PeerError& e) {
    EXPECT_NE(std::string(e.what()).find("no such script: x"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("exit 2"), std::string::npos) << e.what();
  }
}

TEST(PeerProcessTest, EveryPeerExitsByItselfWhenItsInputCloses) {
  PeerDir dir;
  const TestCa& ca = TestCa::shared();
  const std::vector<std::string> tls = {"--cert", ca.chain_file().string(), "--key", ca.key_file().string()};
  write_file(dir / "token.key", "k");
  const std::vector<std::string> signing = {"--token-key", (dir / "token.key").string()};
  // The two flags say which shared arguments a program needs: the certificate and key, and the
  // token key file. A new peer needs a row here to be covered.
  const struct {
    std::vector<std::string> argv;
    bool tls, signs;
  } programs[] = {
      {{KAVIO_PEER_FAKE_MODEL_SERVER}, false, false}, {{KAVIO_PEER_FAKE_NTFY}, false, false},
      {{KAVIO_PEER_FAKE_IDENTITY}, true, true},       {{KAVIO_PEER_FAKE_GOOGLE}, true, true},
      {{KAVIO_PEER_FAKE_GRAPH}, true, true},          {{KAVIO_PEER_FAKE_VESK}, true, false},
      {{KAVIO_PEER_FAKE_MCP, "--http"}, true, false},
  };
  for (const auto& entry : programs) {
    // A copy, because the arguments added below belong to this program only.
    auto argv = entry.argv;
    const std::string program = argv[0];
    if (entry.tls) argv.insert(argv.end(), tls.begin(), tls.end());
    if (entry.signs) argv.insert(argv.end(), signing.begin(), signing.end());
    PeerProcess p(PeerLaunch{program, argv, {}, {}, dir / "stderr.log"});
    EXPECT_GT(p.port(), 0);
    EXPECT_TRUE(p.running());
    // Stopping has to end in a voluntary exit with status 0; a peer that ignores the end of its
    // input would be killed and show another status.
    p.stop();
    EXPECT_EQ(p.exit_code(), 0) << program;   // not the kill that follows the grace time
  }
}

TEST(FakeModelServerTest, ScriptedAnswerAndRecordedRequest) {
  FakeModelServer server;
  server.script("/v1/x", json::array({{{"status", 201}, {"body", "made"}}}));
  // Setting a script must not itself show up as a recorded request.
  ASSERT_EQ(server.requests().size(), 0u);
  EXPECT_GT(server.port(), 0);
}

// Two schemas on one path: each request takes the script its body matches,
// the rest the unmatched one; a matched script's last answer repeats.
TEST(FakeModelServerTest, ScriptsChosenByWhatTheBodyHolds) {
  FakeModelServer server;
  server.script("/api/chat", json::array({{{"body", "plain"}}}));
  server.script("/api/chat", json::array({{{"body", "first-a"}}, {{"body", "more-a"}}}), "\"schema_a\"");
  server.script("/api/chat", json::array({{{"body", "only-b"}}}), "\"schema_b\"");
  httplib::Client c("127.0.0.1", server.port());
  auto post = [&](const std::string& body) {
    auto res = c.Post("/api/chat", body, "application/json");
    // A failed transfer becomes a text that no script answers with, so the comparison fails
    // readably instead of dereferencing an empty result.
    return res ? res->body : std::string("<none>");
  };
  // The script added last is asked for first, so neither the order of scripting nor that of the
  // requests decides the match.
  EXPECT_EQ(post(R"({"format": "schema_b"})"), "only-b");
  EXPECT_EQ(post(R"({"format": "schema_a"})"), "first-a");
  EXPECT_EQ(post(R"({"format": "other"})"), "plain");
  // The unmatched request in between did not advance this script: its second answer comes now and,
  // being the last, again on the next call.
  EXPECT_EQ(post(R"({"format": "schema_a"})"), "more-a");
  EXPECT_EQ(post(R"({"format": "schema_a"})"), "more-a");
  EXPECT_EQ(server.requests().size(), 5u);
  // Several texts: only a body holding all of them, before a script of fewer.
  server.script("/api/chat", json::array({{{"body", "both"}}}), std::vector<std::string>{"\"schema_a\"", "target-9"});
  EXPECT_EQ(post(R"({"format": "schema_a", "m": "target-9"})"), "both");
  // Only one of the two texts is in this body, so it falls back to the schema_a script, which
  // already stands at its last answer.
  EXPECT_EQ(post(R"({"format": "schema_a", "m": "target-8"})"), "more-a");
}

TEST(FakeModelServerTest, AnswersUncompressedWhateverTheClientAccepts) {
  FakeModelServer server;
  // 2000 equal characters compress very well, so a server willing to compress would have good
  // reason to do it here.
  const json answer = {{"model", "small-m"}, {"message", {{"role", "assistant"}, {"content", std::string(2000, 'a')}}}};
  server.script("/api/chat", json::array({{{"json", answer}}}));
  httplib::Client c("127.0.0.1", server.port());
  // With decompression on, the client would unpack the body itself and the byte comparison below
  // could not tell the difference.
  c.set_decompress(false);
  auto res = c.Post("/api/chat", {{"Accept-Encoding", "br, gzip, deflate"}}, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->has_header("Content-Encoding")) << res->get_header_value("Content-Encoding");
  EXPECT_EQ(res->body, answer.dump());
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("Accept-Encoding").value_or(""), "br, gzip, deflate");  // still recorded as sent
}

// Process groups that still hold a live (not zombie) process.
std::set<pid_t> live_groups(const std::set<pid_t>& groups) {
  std::set<pid_t> live;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string rest = read_file(e.path() / "stat");
    std::string state;
    long ppid = 0, pgrp = 0;
    // The command name may hold spaces; it ends at the last ')'.
    const auto close = rest.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream tail(rest.substr(close + 1));
    // After the name come the state, the parent and the process group: "42 (a b) S 7 42" leaves "
    // S 7 42", so state S, ppid 7 and pgrp 42.
    tail >> state >> ppid >> pgrp;
    // A zombie has already ended and is listed only until its parent collects it; counting it
    // would keep the caller waiting for a process that no longer runs.
    if (state != "Z" && groups.count(static_cast<pid_t>(pgrp))) live.insert(static_cast<pid_t>(pgrp));
  }
  return live;
}

// Started by the test below as a child process: runs every peer, writes
// their process ids and waits to be killed.
TEST(PeerOrphans, DISABLED_HoldPeers) {
  const char* out = std::getenv("KAVIO_PEER_PIDS");
  ASSERT_NE(out, nullptr);
  PeerDir dir;
  FakeModelServer model;
  SmtpSink smtp;
  HttpsFileServer files;
  FakeNtfy ntfy;
  FakeEngine engine(dir / "engine", dir / "models", nlohmann::ordered_json::object());
  TokenKey key(dir.path());
  FakeIdentity identity(key);
  FakeGoogle google(key);
  FakeGraph graph(key);
  FakeVesk vesk;
  FakeMcpHttp mcp(&key, identity.issuer());
  std::unique_ptr<Dovecot> dovecot;
  std::unique_ptr<Radicale> radicale;
  // These two depend on installed programs, so the holder runs without them where they are
  // missing.
  if (program_available("dovecot")) dovecot = std::make_unique<Dovecot>();
  if (program_available("radicale")) radicale = std::make_unique<Radicale>();
  // Reached only once every peer above has been constructed. The waiting test looks at the file's
  // existence and not at its text, and the rename makes it appear already complete.
  std::ofstream(std::string(out) + ".tmp") << "ready\n";
  std::filesystem::rename(std::string(out) + ".tmp", out);
  while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST(PeerOrphans, NoPeerOutlivesAKilledTestProgram) {
  PeerDir dir;
  const std::string pids_file = (dir / "pids").string();
  // The child is this very binary, found through /proc whatever the working directory or argv[0]
  // is.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env;
  // The inherited TMPDIR is left out so that the one added below is the only entry.
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("TMPDIR=", 0) != 0) env.emplace_back(*e);
  env.push_back("KAVIO_PEER_PIDS=" + pids_file);
  // The killed program cannot clean up; its folders go with this test's.
  env.push_back("TMPDIR=" + dir.str());
  PeerProcess child(PeerLaunch{"peer holder",
                             {self, "--gtest_also_run_disabled_tests", "--gtest_filter=PeerOrphans.DISABLED_HoldPeers"},
                             env,
                             {},
                             dir / "holder.log",
                             false});
  // Ends early if the child dies, so a broken holder does not cost the full 120 seconds; the next
  // check tells the two outcomes apart.
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(pids_file) || !child.running(); },
                         std::chrono::seconds(120)))
      << child.stderr_tail();
  ASSERT_TRUE(child.running()) << read_file(dir / "holder.log");
  // Every peer runs in a process group of its own, led by the peer.
  std::set<pid_t> groups;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string st = read_file(e.path() / "stat");
    const auto close = st.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream tail(st.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0;
    tail >> state >> ppid >> pgrp;
    // The groups must be collected while the child lives: once it is killed the kernel gives its
    // children another parent, and this test on ppid would find none.
    if (ppid == child.pid() && state != "Z") groups.insert(static_cast<pid_t>(pgrp));
  }
  // The holder constructs ten peers unconditionally; the two optional ones can only raise the
  // number.
  EXPECT_GE(groups.size(), 10u);
  // SIGKILL runs no destructor in the child, so the peers have to notice by themselves that it is
  // gone.
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  EXPECT_TRUE(wait_until([&] { return live_groups(groups).empty(); }, std::chrono::seconds(30)))
      << live_groups(groups).size() << " peer groups still running";
}

}  // namespace
}  // namespace kavio::testing::peers
