// Runs tobrin_probe's socket commands as a child process against the loopback peer.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tobrin/binary/binary.h"
#include "tobrin/testing/iq_answers.h"
#include "tobrin/testserver/testserver.hpp"
#include "tobrin/util/keys/keys.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

extern char** environ;

namespace ts = tobrin::testserver;
namespace keys = tobrin::keys;

namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;
};

// Starts the probe with argv and the extra environment entries; its stdout
// is read by finish().
Child start(std::vector<std::string> args, std::vector<std::string> env_extra = {}) {
  args.insert(args.begin(), TOBRIN_PROBE);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  Child r;
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  for (auto& e : env_extra) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&r.pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) r.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  r.out = fds[0];
  return r;
}

// Reads the output until it holds `text` or 60 s passed; what was read stays in `got`.
bool read_until(const Child& r, const std::string& text, std::string& got) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (got.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{r.out, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = read(r.out, buf, sizeof buf);
    if (n <= 0) return got.find(text) != std::string::npos;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Reads to the end of the output (the probe's own time-out bounds it) and reaps it.
std::pair<int, std::string> finish(Child r, std::string out = {}) {
  char buf[4096];
  for (ssize_t n; (n = read(r.out, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(r.out);
  int status = 0;
  if (r.pid < 0 || waitpid(r.pid, &status, 0) != r.pid || !WIFEXITED(status)) return {-1, out};
  return {WEXITSTATUS(status), out};
}

}  // namespace

TEST(ProbeFrames, SendsPrintsAndReportsWhoClosed) {
  {
    ts::Server srv({});
    Child r = start({"frames", srv.url(), "--send", "0102", "--send", "", "--timeout", "30"});
    ASSERT_GT(r.pid, 0);
    ASSERT_TRUE(srv.wait_messages(2));
    auto m = srv.messages();
    EXPECT_EQ(m[0], (ts::Bytes{0x57, 0x41, 0x06, 0x03, 0, 0, 2, 1, 2}));
    EXPECT_EQ(m[1], (ts::Bytes{0, 0, 0}));
    // Two frames and the first byte of a third's prefix, then the rest of it.
    srv.send(ts::Bytes{0, 0, 2, 0xab, 0xcd, 0, 0, 0, 0});
    srv.send(ts::Bytes{0, 1, 0xef});
    srv.close(1000);
    auto [rc, out] = finish(r);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "abcd\n\nef\nclosed remote=true\n");
  }
  {
    // Nothing arrives: the time-out closes from this side.
    ts::Server srv({});
    Child r = start({"frames", srv.url(), "--timeout", "1"});
    ASSERT_GT(r.pid, 0);
    auto [rc, out] = finish(r);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "closed remote=false\n");
    // The server records the close code when its read ends, which may be after the probe exits.
    ASSERT_TRUE(srv.wait_gone());
    EXPECT_EQ(srv.close_code_received().value_or(0), 1000);
  }
}

TEST(ProbeFrames, DialFailuresPrintErrorAndStatus) {
  {
    ts::Server srv({.reject_status = 503});
    auto [rc, out] = finish(start({"frames", srv.url(), "--timeout", "30"}));
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out.rfind("error: failed to dial whatsapp web websocket: ", 0), 0u) << out;
    EXPECT_NE(out.find("\nstatus=503\n"), std::string::npos) << out;
  }
  {
    std::string url;
    {
      ts::Server gone({});
      url = gone.url();
    }
    auto [rc, out] = finish(start({"frames", url, "--timeout", "30"}));
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out.rfind("error: failed to dial whatsapp web websocket: ", 0), 0u) << out;
    EXPECT_EQ(out.find("status="), std::string::npos) << out;
  }
}

// ---- handshake: the probe against the loopback Noise responder --------------------------

namespace {

using Fault = ts::Responder::Fault;

// A folder of this test's own, emptied first.
std::filesystem::path work_dir(const std::string& name) {
  auto d = std::filesystem::path(TOBRIN_PROBE_WORK) / name;
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

std::string write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p) << text;
  return p.string();
}

// A responder with a valid chain for its own static key, after `edit`; the
// constants file names the chain's root unless `root_hex` says otherwise.
struct Peer {
  ts::Chain chain;
  ts::Responder responder;
  std::unique_ptr<ts::Server> srv;
  std::string constants;

  Peer(const std::filesystem::path& dir, const std::function<void(ts::Chain&, ts::Responder&)>& edit = {},
       std::optional<std::string> root_hex = std::nullopt) {
    keys::KeyPair table_root = chain.root;
    if (edit) edit(chain, responder);
    if (responder.cert_chain.empty()) responder.cert_chain = chain.encode(ts::key_bytes(responder.static_key.Pub));
    ts::Options o;
    o.noise = responder;
    srv = std::make_unique<ts::Server>(std::move(o));
    ts::Chain named;
    named.root = table_root;
    std::string hex = root_hex.value_or(named.root_hex());
    constants = write_file(dir / "constants.json", "{\"WACertPubKey\": \"" + hex + "\"}");
  }
};

const std::vector<std::string> kUTC = {"TZ=UTC"};

std::string probe_out(std::vector<std::string> args) {
  auto [rc, out] = finish(start(std::move(args), kUTC));
  return std::to_string(rc) + " " + out;
}

keys::Key32 file_noise_key(const std::string& path) {
  keys::Key32 k{};
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT noise_key FROM tobrin_device", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW && sqlite3_column_bytes(st, 0) == 32)
    std::memcpy(k.data(), sqlite3_column_blob(st, 0), 32);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return k;
}

WAWebProtobufsWa6::ClientPayload payload_of(const ts::Server& srv) {
  auto b = srv.client_payload();
  WAWebProtobufsWa6::ClientPayload p;
  EXPECT_TRUE(p.ParseFromArray(b.data(), static_cast<int>(b.size())));
  return p;
}

}  // namespace

TEST(ProbeHandshake, RegistersWithoutADeviceAndLogsInWithASavedOne) {
  auto dir = work_dir("probe-handshake-ok");
  const std::string file = (dir / "session.db").string();
  {
    // A file without a device: a registration payload, and one frame each way.
    Peer peer(dir, [](ts::Chain&, ts::Responder& r) {
      r.send_after_handshake = {{0x00, 0xf8, 0x03, 0x19, 0x08, 0xfc, 0x02, 0x68, 0x31}};  // <iq id="h1"/>
    });
    Child c = start({"--constants", peer.constants, "handshake", peer.srv->url(), "--session", file, "--send", "c0ffee",
                     "--timeout", "60"},
                    kUTC);
    ASSERT_GT(c.pid, 0);
    std::string out;
    ASSERT_TRUE(read_until(c, "<iq id=\"h1\"/>\n", out)) << out;
    ASSERT_TRUE(peer.srv->wait_frames(1));
    EXPECT_EQ(peer.srv->frames()[0], (ts::Bytes{0xc0, 0xff, 0xee}));
    peer.srv->close(1000);
    auto [rc, all] = finish(c, out);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(all, "handshake ok\n<iq id=\"h1\"/>\n");
    auto p = payload_of(*peer.srv);
    ASSERT_TRUE(p.has_devicepairingdata());
    EXPECT_EQ(p.devicepairingdata().ekeytype(), std::string("\x05", 1));
    EXPECT_FALSE(p.has_username());
  }
  auto [rc, address] = finish(start({"sqlstore", "file-address", file}));
  ASSERT_EQ(rc, 0);
  address.pop_back();
  EXPECT_EQ(probe_out({"sqlstore", "put-device", address, "--jid", "123:3@phone.invalid"}),
            "0 saved 123:3@phone.invalid\n");
  {
    Peer peer(dir);
    Child c = start({"--constants", peer.constants, "handshake", peer.srv->url(), "--session", file, "--timeout", "60"},
                    kUTC);
    ASSERT_TRUE(peer.srv->wait_handshake());
    peer.srv->close(1000);
    auto [rc, out] = finish(c);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "handshake ok\n");
    EXPECT_EQ(peer.srv->client_static(), ts::key_bytes(keys::NewKeyPairFromPrivateKey(file_noise_key(file)).Pub));
    auto p = payload_of(*peer.srv);
    EXPECT_EQ(p.username(), 123u);
    EXPECT_EQ(p.device(), 3u);
    EXPECT_FALSE(p.has_devicepairingdata());
  }
}

TEST(ProbeHandshake, AServersCloseAfterOneFrameEachWayEndsTheRunAtOnce) {
  auto dir = work_dir("probe-handshake-close");
  Peer peer(dir, [](ts::Chain&, ts::Responder& r) {
    r.send_after_handshake = {{0x00, 0xf8, 0x03, 0x19, 0x08, 0xfc, 0x02, 0x68, 0x31}};  // <iq id="h1"/>
  });
  Child c = start({"--constants", peer.constants, "handshake", peer.srv->url(), "--send", "c0ffee", "--timeout", "60"},
                  kUTC);
  ASSERT_GT(c.pid, 0);
  std::string out;
  ASSERT_TRUE(read_until(c, "<iq id=\"h1\"/>\n", out)) << out;
  ASSERT_TRUE(peer.srv->wait_frames(1));
  // A close of 1000, after which the server keeps its side of the connection open.
  const auto t0 = std::chrono::steady_clock::now();
  peer.srv->send_raw({0x88, 0x02, 0x03, 0xe8}, true);
  auto [rc, all] = finish(c, out);
  // The run's own limit is 60 s; ending at once leaves room for two loaded cores.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(all, "handshake ok\n<iq id=\"h1\"/>\n");
  ASSERT_TRUE(peer.srv->wait_gone());
  EXPECT_EQ(peer.srv->close_code_received().value_or(0), 1000);
}

TEST(ProbeHandshake, AFreshInMemoryDeviceWithoutASessionFile) {
  auto dir = work_dir("probe-handshake-memory");
  Peer peer(dir);
  Child c = start({"--constants", peer.constants, "handshake", peer.srv->url(), "--timeout", "60"}, kUTC);
  ASSERT_TRUE(peer.srv->wait_handshake());
  peer.srv->close(1000);
  EXPECT_EQ(finish(c), std::make_pair(0, std::string("handshake ok\n")));
  EXPECT_TRUE(payload_of(*peer.srv).has_devicepairingdata());
}

TEST(ProbeHandshake, FailuresPrintTheCauseExitOneAndSendNothingAfterTheHello) {
  struct Row {
    const char* name;
    std::function<void(ts::Chain&, ts::Responder&)> edit;
    std::optional<std::string> root_hex;
    std::string want;  // a regular expression over the whole output
  };
  auto off_by_one = [](ts::Chain& c, ts::Responder& r) {
    auto k = ts::key_bytes(r.static_key.Pub);
    k[31] ^= 0x01;
    c.leaf_cert.key = k;
  };
  const std::string prefix = "error: noise handshake failed: ";
  const std::vector<Row> rows = {
      {"wrong root", [](ts::Chain& c, ts::Responder&) { c.root = keys::NewKeyPair(); }, std::nullopt,
       prefix + "failed to verify server cert: failed to verify intermediate cert signature\n"},
      {"intermediate issuer serial 1", [](ts::Chain& c, ts::Responder&) { c.intermediate_cert.issuer_serial = 1; },
       std::nullopt,
       prefix + "failed to verify server cert: unexpected intermediate issuer serial 1 \\(expected 0\\)\n"},
      {"31-byte server ephemeral", [](ts::Chain&, ts::Responder& r) { r.fault = Fault::short_ephemeral; }, std::nullopt,
       prefix + "missing parts of handshake response\n"},
      {"no static", [](ts::Chain&, ts::Responder& r) { r.fault = Fault::no_static; }, std::nullopt,
       prefix + "missing parts of handshake response\n"},
      {"leaf signed by another key", [](ts::Chain& c, ts::Responder&) { c.leaf_cert.signer = keys::NewKeyPair(); },
       std::nullopt, prefix + "failed to verify server cert: failed to verify leaf cert signature\n"},
      {"leaf key one byte off", off_by_one, std::nullopt,
       prefix + "failed to verify server cert: cert key doesn't match decrypted static\n"},
      {"leaf without notAfter", [](ts::Chain& c, ts::Responder&) { c.leaf_cert.not_after.reset(); }, std::nullopt,
       prefix + "failed to verify server cert: leaf cert cert certificate expired \\(current time "
                "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d(\\.\\d*[1-9])? \\+0000 UTC is after 1970-01-01 00:00:00 "
                "\\+0000 UTC\\)\n"},
      {"root key of 63 digits", {}, std::string(63, 'a'),
       prefix + "failed to verify server cert: failed to verify intermediate cert signature\n"},
      {"root key that is not hex", {}, std::string(64, 'g'),
       prefix + "failed to verify server cert: failed to verify intermediate cert signature\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto dir = work_dir("probe-handshake-fail");
    Peer peer(dir, row.edit, row.root_hex);
    auto [rc, out] =
        finish(start({"--constants", peer.constants, "handshake", peer.srv->url(), "--timeout", "30"}, kUTC));
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(std::regex_match(out, std::regex(row.want))) << out;
    ASSERT_TRUE(peer.srv->wait_gone());
    EXPECT_EQ(peer.srv->messages().size(), 1u);
    EXPECT_FALSE(peer.srv->close_code_received()) << "the frame socket is dropped without a close frame";
  }
}

TEST(ProbeHandshake, AServerThatClosesAfterTheHelloTimesOutAfterTwentySeconds) {
  auto dir = work_dir("probe-handshake-timeout");
  Peer peer(dir, [](ts::Chain&, ts::Responder& r) { r.fault = Fault::close_after_hello; });
  auto t0 = std::chrono::steady_clock::now();
  auto [rc, out] = finish(start({"--constants", peer.constants, "handshake", peer.srv->url()}, kUTC));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out, "error: noise handshake failed: timed out waiting for handshake response\n");
  EXPECT_GE(took, std::chrono::seconds(20));
  EXPECT_EQ(peer.srv->messages().size(), 1u);
}

// ---- client: the probe's Client against the responder's scripted nodes ---------------------

namespace {

ts::Bytes probe_node(const std::string& tag, tobrin::binary::Attrs attrs = {},
                     tobrin::binary::NodeList children = {}) {
  tobrin::binary::Node n{tag, std::move(attrs), {}};
  if (!children.empty()) n.Content = std::move(children);
  return *tobrin::binary::Marshal(n);
}

// A session file with a paired device, a responder sending `script` after
// the first handshake, and a constants file naming both.
struct ClientPeer {
  std::filesystem::path dir;
  std::string file;
  std::unique_ptr<Peer> peer;
  std::string constants;

  ClientPeer(const std::string& name, std::vector<ts::Bytes> script,
             std::function<std::vector<ts::Bytes>(const ts::Bytes&)> answer = tobrin::test_iq::answer_all())
      : dir(work_dir(name)) {
    file = (dir / "session.db").string();
    auto [rc, address] = finish(start({"sqlstore", "file-address", file}));
    EXPECT_EQ(rc, 0);
    address.pop_back();
    EXPECT_EQ(probe_out({"sqlstore", "put-device", address, "--jid", "123:3@phone.invalid"}),
              "0 saved 123:3@phone.invalid\n");
    peer = std::make_unique<Peer>(dir, [&](ts::Chain&, ts::Responder& r) {
      r.send_after_handshake = std::move(script);
      r.send_once = true;
      r.answer = std::move(answer);
    });
    constants = write_file(dir / "client.json", "{\"WACertPubKey\": \"" + peer->chain.root_hex() +
                                                    "\", \"ChatEndpoint\": \"" + peer->srv->url() + "\"}");
  }
  std::vector<std::string> device_rows(const char* column) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    std::string sql = std::string("SELECT ") + column + " FROM tobrin_device";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW) {
        auto* t = sqlite3_column_text(st, 0);
        out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
};

std::size_t count_of(const std::string& out, const std::string& line) {
  std::size_t n = 0;
  for (std::size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1))
    n += (at == 0 || out[at - 1] == '\n');
  return n;
}

std::string now_text() {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

}  // namespace

TEST(ProbeClient, LogsInStoresTheLIDAndReportsTheOfflineSync) {
  ClientPeer cp("probe-client-login",
                {probe_node("success", {{"lid", tobrin::types::NewJID("987654321", "lid.invalid")}, {"t", now_text()}}),
                 probe_node("ib", {}, {tobrin::binary::Node{"offline", {{"count", "12"}}, {}}})});
  auto [rc, out] = finish(start({"--constants", cp.constants, "client", cp.file, "--for", "5"}, kUTC));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(count_of(out, "event Connected\n"), 1u) << out;
  EXPECT_EQ(count_of(out, "event OfflineSyncCompleted Count=12\n"), 1u) << out;
  EXPECT_EQ(count_of(out, "event "), 2u) << out;
  EXPECT_TRUE(out.ends_with("\nlogged_in=true\n")) << out;
  EXPECT_EQ(cp.device_rows("lid"), (std::vector<std::string>{"987654321@lid.invalid"}));
}

TEST(ProbeClient, AFailure401LogsOutForGood) {
  ClientPeer cp("probe-client-401", {probe_node("failure", {{"reason", "401"}})});
  Child c = start({"--constants", cp.constants, "client", cp.file, "--for", "7"}, kUTC);
  ASSERT_GT(c.pid, 0);
  std::string out;
  ASSERT_TRUE(read_until(c, "event LoggedOut OnConnect=true Reason=401\n", out)) << out;
  cp.peer->srv->close(1000);
  auto [rc, all] = finish(c, out);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(all, "event LoggedOut OnConnect=true Reason=401\nlogged_in=false\n");
  EXPECT_EQ(cp.peer->srv->accepted(), 1u);
  EXPECT_TRUE(cp.device_rows("jid").empty());
}

TEST(ProbeClient, ADropAfterLoginReconnectsAfterZeroTwoAndFourSeconds) {
  ClientPeer cp("probe-client-drop", {probe_node("success", {{"lid", tobrin::types::NewJID("5", "lid.invalid")}, {"t", now_text()}})});
  Child c = start({"--constants", cp.constants, "client", cp.file, "--for", "12"}, kUTC);
  ASSERT_GT(c.pid, 0);
  std::string out;
  ASSERT_TRUE(read_until(c, "event Connected\n", out)) << out;
  cp.peer->srv->set_reject_status(503);
  cp.peer->srv->drop();
  auto [rc, all] = finish(c, out);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(count_of(all, "event Disconnected\n"), 1u) << all;
  auto at = cp.peer->srv->accept_times();
  ASSERT_GE(at.size(), 4u);
  EXPECT_GE(at[2] - at[1], std::chrono::milliseconds(1900));
  EXPECT_GE(at[3] - at[2], std::chrono::milliseconds(3900));
  // Only a stream error clears the login flag; a drop leaves it as it was.
  EXPECT_EQ(all, "event Connected\nevent Disconnected\nlogged_in=true\n");
}

TEST(ProbeClient, ThreeUnansweredPingsThenOneAnsweredReport) {
  namespace iq = tobrin::test_iq;
  auto pings = std::make_shared<std::atomic<int>>(0);
  ClientPeer cp("probe-client-keepalive",
                {probe_node("success", {{"lid", tobrin::types::NewJID("5", "lid.invalid")}, {"t", now_text()}})},
                [pings](const ts::Bytes& f) -> std::vector<ts::Bytes> {
                  auto q = iq::decode(f);
                  if (!q || q->Tag != "iq") return {};
                  if (iq::attr(*q, "xmlns") == "w:p" && ++*pings <= 3) return {};
                  return {iq::encode(iq::result_for(*q, 50))};
                });
  Child c = start({"--constants", cp.constants, "client", cp.file, "--for", "8", "--keepalive-ms", "200", "300",
                   "1000", "60000"},
                  kUTC);
  ASSERT_GT(c.pid, 0);
  std::string out;
  ASSERT_TRUE(read_until(c, "event KeepAliveRestored\n", out)) << out;
  auto [rc, all] = finish(c, out);
  EXPECT_EQ(rc, 0);
  // The login's own steps (the pre-key check and upload, the passive IQ) run
  // beside the keepalive loop, so on a loaded machine Connected may come after
  // the first timeouts: its place is not part of what this test holds.
  EXPECT_EQ(count_of(all, "event Connected\n"), 1u) << all;
  std::string pings_seen = all;
  if (const auto at = pings_seen.find("event Connected\n"); at != std::string::npos)
    pings_seen.erase(at, std::string("event Connected\n").size());
  std::smatch m;
  const std::regex want(
      "event KeepAliveTimeout ErrorCount=1 LastSuccess=(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?Z)\n"
      "event KeepAliveTimeout ErrorCount=2 LastSuccess=\\1\n"
      "event KeepAliveTimeout ErrorCount=3 LastSuccess=\\1\n"
      "event KeepAliveRestored\n"
      "logged_in=true\n");
  EXPECT_TRUE(std::regex_match(pings_seen, m, want)) << all;
}

TEST(ProbeClient, ThreeThousandOfflineNodesArriveInOrderPastTheQueue) {
  std::vector<ts::Bytes> script;
  for (int k = 1; k <= 3000; ++k)
    script.push_back(probe_node("ib", {}, {tobrin::binary::Node{"offline", {{"count", std::to_string(k)}}, {}}}));
  ClientPeer cp("probe-client-3000", std::move(script));
  auto [rc, out] =
      finish(start({"--constants", cp.constants, "client", cp.file, "--for", "20", "--event-delay", "1"}, kUTC));
  EXPECT_EQ(rc, 0);
  std::string want;
  for (int k = 1; k <= 3000; ++k) want += "event OfflineSyncCompleted Count=" + std::to_string(k) + "\n";
  want += "logged_in=false\n";
  EXPECT_EQ(out, want);
}

TEST(ProbeClient, AConnectErrorPrintsItAndExitsOne) {
  ClientPeer cp("probe-client-refused", {});
  std::string url;
  {
    ts::Server gone({});
    url = gone.url();
  }
  std::string constants = write_file(cp.dir / "refused.json", "{\"ChatEndpoint\": \"" + url + "\"}");
  auto [rc, out] = finish(start({"--constants", constants, "client", cp.file, "--for", "1"}, kUTC));
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out.rfind("error: failed to dial whatsapp web websocket: ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

// ---- pair: the QR channel against the probe's own server and fake phone ----------------

namespace {

struct PairRun {
  int rc = -1;
  std::vector<std::string> lines;
};

PairRun pair_run(const std::string& file, std::vector<std::string> opts = {}) {
  std::vector<std::string> args{"pair", file};
  args.insert(args.end(), opts.begin(), opts.end());
  auto [rc, out] = finish(start(std::move(args), kUTC));
  PairRun r;
  r.rc = rc;
  std::string line;
  for (char c : out) {
    if (c == '\n') {
      r.lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) r.lines.push_back(line);
  return r;
}

// Every row of one query, its columns joined by "|".
std::vector<std::string> pair_rows(const std::string& file, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int k = 0; k < sqlite3_column_count(st); ++k) {
        const auto* t = sqlite3_column_text(st, k);
        row += (k ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "");
      }
      out.push_back(row);
    }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

struct PairCode {
  int seconds = 0;
  std::string ref, noise, identity, secret;
};

// A "code" line in the layout of the QR text, else nullopt.
std::optional<PairCode> pair_code(const std::string& line) {
  static const std::regex re(
      R"(^code (\d+) https://link\.invalid/settings/linked_devices#([^,]+),([A-Za-z0-9+/]{43}=),([A-Za-z0-9+/]{43}=),([A-Za-z0-9+/]{43}=),9$)");
  std::smatch m;
  if (!std::regex_match(line, m, re)) return std::nullopt;
  return PairCode{std::stoi(m[1]), m[2], m[3], m[4], m[5]};
}

const std::string kAck = "server got <iq id=\"pair-device-1\" to=\"phone.invalid\" type=\"result\"/>";

}  // namespace

TEST(ProbePair, SixCodesTimeOutWithoutADeviceAndNoRefsAtOnce) {
  auto dir = work_dir("probe-pair-six");
  const std::string file = (dir / "s.db").string();
  auto r = pair_run(file, {"--refs", "r1,r2,r3,r4,r5,r6"});
  EXPECT_EQ(r.rc, 0);
  ASSERT_EQ(r.lines.size(), 8u) << ::testing::PrintToString(r.lines);
  const int want[] = {60, 20, 20, 20, 20, 20};
  for (int k = 0; k < 6; ++k) {
    auto code = pair_code(r.lines[k]);
    ASSERT_TRUE(code) << r.lines[k];
    EXPECT_EQ(code->seconds, want[k]);
    EXPECT_EQ(code->ref, "r" + std::to_string(k + 1));
  }
  EXPECT_EQ(r.lines[6], "timeout");
  EXPECT_EQ(r.lines[7], kAck);
  EXPECT_TRUE(pair_rows(file, "SELECT jid FROM tobrin_device").empty());

  auto none = pair_run(file);
  EXPECT_EQ(none.rc, 0);
  EXPECT_EQ(none.lines, (std::vector<std::string>{"timeout", kAck}));
}

TEST(ProbePair, AScanPairsStoresTheDeviceAndRefusesASecondChannel) {
  auto dir = work_dir("probe-pair-scan");
  const std::string file = (dir / "s.db").string();
  auto r = pair_run(file, {"--refs", "r1,r2,r3,r4,r5,r6", "--scan", "2"});
  EXPECT_EQ(r.rc, 0);
  ASSERT_EQ(r.lines.size(), 6u) << ::testing::PrintToString(r.lines);
  EXPECT_TRUE(pair_code(r.lines[0]));
  EXPECT_TRUE(pair_code(r.lines[1]));
  EXPECT_EQ(r.lines[2], "success");
  EXPECT_EQ(r.lines[3], "phone: confirmation key-index=3 account-key=absent device-signature=valid");
  EXPECT_EQ(r.lines[4], kAck);
  EXPECT_EQ(r.lines[5].rfind("server got <iq id=\"pair-success-1\" to=\"phone.invalid\" type=\"result\"><pair-device-sign>"
                             "<device-identity key-index=\"3\">",
                             0),
            0u)
      << r.lines[5];
  EXPECT_EQ(pair_rows(file, "SELECT jid, lid FROM tobrin_device"),
            (std::vector<std::string>{"15550001:7@phone.invalid|99990001:7@lid.invalid"}));
  EXPECT_EQ(pair_rows(file, "SELECT their_id FROM tobrin_identity_keys"), (std::vector<std::string>{"99990001_1:0"}));
  EXPECT_EQ(pair_rows(file, "SELECT lid, pn FROM tobrin_lid_map"), (std::vector<std::string>{"99990001|15550001"}));

  auto again = pair_run(file, {"--refs", "r1"});
  EXPECT_EQ(again.rc, 1);
  EXPECT_EQ(again.lines,
            (std::vector<std::string>{"error: GetQRChannel can only be called when there's no user ID in the client's Store"}));
}

TEST(ProbePair, ATamperedScanEndsInItsErrorAndItsPairErrorQuery) {
  struct Row {
    std::string tamper, message, text;
  };
  const Row rows[] = {
      {"hmac", "invalid device identity HMAC in pair success message", "hmac-mismatch"},
      {"signature", "invalid device signature in pair success message", "signature-mismatch"},
  };
  for (const auto& row : rows) {
    auto dir = work_dir("probe-pair-tamper-" + row.tamper);
    const std::string file = (dir / "s.db").string();
    auto r = pair_run(file, {"--refs", "r1,r2", "--scan", "1", "--tamper", row.tamper});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.lines.size(), 4u) << ::testing::PrintToString(r.lines);
    if (r.lines.size() != 4) continue;
    EXPECT_TRUE(pair_code(r.lines[0]));
    EXPECT_EQ(r.lines[1], "error " + row.message);
    EXPECT_EQ(r.lines[2], kAck);
    EXPECT_EQ(r.lines[3], "server got <iq id=\"pair-success-1\" to=\"phone.invalid\" type=\"error\"><error code=\"401\" text=\"" +
                              row.text + "\"/></iq>");
    EXPECT_TRUE(pair_rows(file, "SELECT jid FROM tobrin_device").empty());
  }
}

TEST(ProbePair, ARotationAtTheThirdCodeRewritesItAndTheRest) {
  auto dir = work_dir("probe-pair-rotate");
  const std::string file = (dir / "s.db").string();
  auto r = pair_run(file, {"--refs", "r1,r2,r3,r4,r5,r6", "--rotate-at", "3"});
  EXPECT_EQ(r.rc, 0);
  ASSERT_EQ(r.lines.size(), 9u) << ::testing::PrintToString(r.lines);
  std::vector<PairCode> codes;
  for (int k = 0; k < 7; ++k) {
    auto c = pair_code(r.lines[k]);
    ASSERT_TRUE(c) << r.lines[k];
    codes.push_back(*c);
  }
  const std::string oldSecret = codes[0].secret;
  EXPECT_EQ(codes[1].secret, oldSecret);
  EXPECT_EQ(codes[2].secret, oldSecret);
  EXPECT_EQ(codes[3].ref, "r3");
  EXPECT_EQ(codes[3].seconds, 20);
  EXPECT_NE(codes[3].secret, oldSecret);
  for (int k = 4; k < 7; ++k) {
    EXPECT_EQ(codes[k].ref, "r" + std::to_string(k));
    EXPECT_EQ(codes[k].secret, codes[3].secret);
  }
  EXPECT_EQ(r.lines[7], "timeout");
  EXPECT_EQ(r.lines[8], kAck);
}

TEST(ProbePair, APaddedPasskeyChallengeAsksForTheOptionsAndRotatesTheSecret) {
  auto dir = work_dir("probe-pair-passkey");
  const std::string file = (dir / "s.db").string();
  auto r = pair_run(file, {"--refs", "r1,r2,r3", "--passkey", "padded"});
  EXPECT_EQ(r.rc, 0);
  ASSERT_EQ(r.lines.size(), 8u) << ::testing::PrintToString(r.lines);
  auto first = pair_code(r.lines[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(r.lines[1], "passkey-request");
  std::vector<PairCode> later;
  for (int k = 2; k < 5; ++k) {
    auto c = pair_code(r.lines[k]);
    ASSERT_TRUE(c) << r.lines[k];
    EXPECT_NE(c->secret, first->secret);
    later.push_back(*c);
  }
  EXPECT_EQ(later[0].ref, "r1");
  EXPECT_EQ(later[2].ref, "r3");
  EXPECT_EQ(r.lines[5], "timeout");
  EXPECT_EQ(r.lines[6], kAck);
  EXPECT_EQ(r.lines[7].rfind("server got <iq id=\"", 0), 0u);
  EXPECT_NE(r.lines[7].find("type=\"get\" xmlns=\"md\"><passkey_request_options/></iq>"), std::string::npos) << r.lines[7];
}
