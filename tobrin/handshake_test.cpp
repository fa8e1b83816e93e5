// The server handshake against the loopback responder, on a FakeClock: the
// failure table (each step's message, nothing sent after the client hello),
// the payloads, one frame each way, the validity bounds and a transcript made
// by an independent implementation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tobrin/binary/binary.h"
#include "tobrin/client.h"
#include "tobrin/socket/frame_socket.hpp"
#include "tobrin/socket/noise_handshake.hpp"
#include "tobrin/store/memstore/memstore.h"
#include "tobrin/store/store.h"
#include "tobrin/testing/eventually.h"
#include "tobrin/testserver/testserver.hpp"
#include "tobrin/types/constants.h"
#include "tobrin/util/rt/errors.hpp"
#include "waCert/WACert.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

using namespace tobrin;
using namespace std::chrono_literals;
namespace ts = tobrin::testserver;
using tobrin::test_wait::eventually;
using Fault = ts::Responder::Fault;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes unhex(const std::string& h) {
  Bytes out;
  for (std::size_t k = 0; k + 1 < h.size(); k += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(k, 2), nullptr, 16)));
  return out;
}
keys::Key32 key32(const std::string& h) {
  keys::Key32 k{};
  Bytes b = unhex(h);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

const nlohmann::json& transcript() {
  static const nlohmann::json j = [] {
    std::ifstream f(TOBRIN_HANDSHAKE_TESTDATA "/handshake_transcript.json");
    std::stringstream ss;
    ss << f.rdbuf();
    return nlohmann::json::parse(ss.str());
  }();
  return j;
}
Bytes tbytes(const char* field) { return unhex(transcript()[field].get<std::string>()); }

// The root the constants table holds: the transcript's, so that the chains
// made here and the transcript's chain are checked against one table.
keys::KeyPair test_root() { return keys::NewKeyPairFromPrivateKey(key32(transcript()["root_private"])); }

class HandshakeEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    // Certificate times print in the local zone.
    setenv("TZ", "UTC", 1);
    tzset();
    auto c = types::DefaultServiceConstants();
    c[types::ServiceRole::WACertPubKey] = transcript()["root_public"].get<std::string>();
    types::SetServiceConstants(std::move(c));
  }
};
[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new HandshakeEnv);

constexpr std::int64_t kNow = 1800000000;  // inside every default window

ts::Chain default_chain() {
  ts::Chain c;
  c.root = test_root();
  return c;
}

std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// One client against one loopback responder, on a fake clock.
struct Rig {
  ts::Server srv;
  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>();
  std::shared_ptr<Client> client = std::make_shared<Client>();
  std::shared_ptr<socket::FrameSocket> fs = socket::FrameSocket::NewFrameSocket(nullptr);
  std::optional<NodeQueue> queue;

  explicit Rig(ts::Options o, std::shared_ptr<store::Device> device = store::memstore::NewDevice(258))
      : srv(std::move(o)) {
    clock->set_wall(rt::WallTime(std::chrono::seconds(kNow)));
    client->Store = std::move(device);
    client->Clock = clock;
    fs->URL = srv.url();
  }
  // Connects and runs the handshake as the connect code does: a failure
  // drops the frame socket without a close frame.
  Error handshake(const keys::KeyPair& eph = keys::NewKeyPair()) {
    if (Error e = fs->Connect(rt::Context::background())) return e;
    std::unique_lock lk(client->socketLock);
    auto r = client->doHandshake(fs, eph);
    if (!r) {
      fs->Close(0);
      return r.error();
    }
    queue = *r;
    return {};
  }
  ~Rig() {
    std::shared_ptr<socket::NoiseSocket> ns;
    {
      std::unique_lock lk(client->socketLock);
      ns = client->socket;
    }
    if (ns) ns->Stop(true, false);
    fs->Close(0);
  }
};

ts::Options with(ts::Responder r) {
  ts::Options o;
  o.noise = std::move(r);
  return o;
}

// A responder whose chain is made for its own static key, after `edit`.
ts::Responder responder(const std::function<void(ts::Chain&, ts::Responder&)>& edit = {}) {
  ts::Responder r;
  ts::Chain c = default_chain();
  if (edit) edit(c, r);
  if (r.cert_chain.empty()) r.cert_chain = c.encode(ts::key_bytes(r.static_key.Pub));
  return r;
}

std::string node_text(const Bytes& frame) {
  auto body = binary::Unpack(frame);
  if (!body) return "unpack: " + body.error().message();
  auto n = binary::Unmarshal(*body);
  return n ? n->String() : "decode: " + n.error().message();
}

const Bytes kIqH1 = {0x00, 0xf8, 0x03, 0x19, 0x08, 0xfc, 0x02, 0x68, 0x31};  // <iq id="h1"/>

WAWebProtobufsWa6::ClientPayload parse_payload(const Bytes& b) {
  WAWebProtobufsWa6::ClientPayload p;
  EXPECT_TRUE(p.ParseFromArray(b.data(), static_cast<int>(b.size())));
  return p;
}

// ---- the failure table --------------------------------------------------------------

struct FailCase {
  const char* name;
  std::function<void(ts::Chain&, ts::Responder&)> edit;
  std::string want;  // doHandshake's message
};

std::vector<FailCase> fail_cases() {
  auto off_by_one = [](ts::Chain& c, ts::Responder& r) {
    Bytes k = ts::key_bytes(r.static_key.Pub);
    k[5] ^= 1;
    c.leaf_cert.key = k;
  };
  return {
      {"wrong root", [](ts::Chain& c, ts::Responder&) { c.root = keys::NewKeyPair(); },
       "failed to verify server cert: failed to verify intermediate cert signature"},
      {"intermediate issuer serial 1", [](ts::Chain& c, ts::Responder&) { c.intermediate_cert.issuer_serial = 1; },
       "failed to verify server cert: unexpected intermediate issuer serial 1 (expected 0)"},
      {"31-byte server ephemeral", [](ts::Chain&, ts::Responder& r) { r.fault = Fault::short_ephemeral; },
       "missing parts of handshake response"},
      {"no static", [](ts::Chain&, ts::Responder& r) { r.fault = Fault::no_static; },
       "missing parts of handshake response"},
      {"leaf signed by another key",
       [](ts::Chain& c, ts::Responder&) { c.leaf_cert.signer = keys::NewKeyPair(); },
       "failed to verify server cert: failed to verify leaf cert signature"},
      {"leaf key one byte off", off_by_one, "failed to verify server cert: cert key doesn't match decrypted static"},
      {"leaf without notAfter", [](ts::Chain& c, ts::Responder&) { c.leaf_cert.not_after.reset(); },
       "failed to verify server cert: leaf cert cert certificate expired (current time 2027-01-15 08:00:00 +0000 UTC "
       "is after 1970-01-01 00:00:00 +0000 UTC)"},
      {"intermediate not valid yet",
       [](ts::Chain& c, ts::Responder&) { c.intermediate_cert.not_before = kNow + 3600; },
       "failed to verify server cert: intermediate cert certificate not valid yet (current time 2027-01-15 08:00:00 "
       "+0000 UTC is before 2027-01-15 09:00:00 +0000 UTC)"},
      {"hello that does not decode", [](ts::Chain&, ts::Responder& r) { r.fault = Fault::garbage_hello; },
       "failed to unmarshal handshake response: decode WAWebProtobufsWa6.HandshakeMessage: input ends inside field 3 "
       "at byte 0"},
      {"chain that does not decode", [](ts::Chain&, ts::Responder& r) { r.cert_chain = {0x0a, 0xff, 0x01}; },
       "failed to verify server cert: failed to unmarshal noise certificate: decode WACert.CertChain: input ends "
       "inside field 1 at byte 0"},
      {"intermediate details that do not decode",
       [](ts::Chain& c, ts::Responder&) { c.intermediate_cert.raw_details = Bytes{0x1a, 0x40, 0x01}; },
       "failed to verify server cert: failed to unmarshal noise certificate details: decode "
       "WACert.CertChain.NoiseCertificate.Details: input ends inside field 3 at byte 0"},
      {"33-byte static plaintext", [](ts::Chain&, ts::Responder& r) { r.fault = Fault::long_static; },
       "unexpected length of server static plaintext 33 (expected 32)"},
      {"63-byte intermediate signature", [](ts::Chain& c, ts::Responder&) { c.intermediate_cert.signature_size = 63; },
       "failed to verify server cert: unexpected length of intermediate cert signature 63 (expected 64)"},
      {"65-byte intermediate signature", [](ts::Chain& c, ts::Responder&) { c.intermediate_cert.signature_size = 65; },
       "failed to verify server cert: unexpected length of intermediate cert signature 65 (expected 64)"},
      {"63-byte leaf signature", [](ts::Chain& c, ts::Responder&) { c.leaf_cert.signature_size = 63; },
       "failed to verify server cert: unexpected length of leaf cert signature 63 (expected 64)"},
      {"65-byte leaf signature", [](ts::Chain& c, ts::Responder&) { c.leaf_cert.signature_size = 65; },
       "failed to verify server cert: unexpected length of leaf cert signature 65 (expected 64)"},
      {"intermediate without details", [](ts::Chain& c, ts::Responder&) { c.intermediate_cert.no_details = true; },
       "failed to verify server cert: missing parts of noise certificate"},
      {"31-byte intermediate key", [](ts::Chain& c, ts::Responder&) { c.intermediate_cert.key = Bytes(31, 9); },
       "failed to verify server cert: unexpected length of intermediate cert key 31 (expected 32)"},
      {"low-order server ephemeral", [](ts::Chain&, ts::Responder& r) { r.fault = Fault::low_order_ephemeral; },
       "failed to mix server ephemeral key in: failed to do x25519 scalar multiplication: x25519: bad input point: "
       "low order point"},
      {"leaf without signature", [](ts::Chain& c, ts::Responder&) { c.leaf_cert.no_signature = true; },
       "failed to verify server cert: missing parts of noise certificate"},
      {"leaf issuer serial not the intermediate's", [](ts::Chain& c, ts::Responder&) { c.leaf_cert.issuer_serial = 5; },
       "failed to verify server cert: unexpected leaf issuer serial 5 (expected 1)"},
  };
}

TEST(Handshake, EachBrokenServerAnswerEndsWithItsStepsMessageAndNothingAfterTheHello) {
  for (const auto& c : fail_cases()) {
    SCOPED_TRACE(c.name);
    Rig rig(with(responder(c.edit)));
    Error err = rig.handshake();
    ASSERT_TRUE(err) << "handshake passed";
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(Errorfv("noise handshake failed: %w", err).message(), "noise handshake failed: " + err.message());
    EXPECT_FALSE(rig.client->socket);
    ASSERT_TRUE(rig.srv.wait_gone());
    EXPECT_EQ(rig.srv.messages().size(), 1u) << "something was sent after the client hello";
    EXPECT_FALSE(rig.srv.close_code_received()) << "the frame socket is dropped, not closed";
  }
}

// A chain that passed once still meets every check on the next connection:
// its validity window against the clock of the moment, and a signature that
// differs in any byte.
TEST(Handshake, AChainThatPassedIsCheckedAgainOnTheNextConnection) {
  const ts::Responder good = responder();
  {
    Rig rig(with(good));
    ASSERT_FALSE(rig.handshake());
  }
  {
    Rig rig(with(good));
    ASSERT_FALSE(rig.handshake());
  }
  {
    Rig rig(with(good));
    rig.clock->set_wall(rt::WallTime(std::chrono::seconds(4102444801)));
    Error err = rig.handshake();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with("failed to verify server cert: intermediate cert certificate expired"))
        << err.message();
  }
  ts::Responder forged = good;
  ts::Chain c = default_chain();
  c.leaf_cert.signer = keys::NewKeyPair();
  forged.cert_chain = c.encode(ts::key_bytes(forged.static_key.Pub));
  ASSERT_NE(forged.cert_chain, good.cert_chain);
  Rig rig(with(forged));
  Error err = rig.handshake();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "failed to verify server cert: failed to verify leaf cert signature");
}

TEST(Handshake, UnknownExtraCertificateFieldsStillPass) {
  Bytes extra = {0x7a, 0x03, 'n', 'e', 'w'};  // field 15, length-delimited
  Rig rig(with(responder([&](ts::Chain& c, ts::Responder&) {
    c.leaf_cert.extra_fields = extra;
    c.intermediate_cert.extra_fields = extra;
    c.extra_fields = extra;
  })));
  EXPECT_FALSE(rig.handshake());
  EXPECT_TRUE(rig.srv.wait_handshake());
}

TEST(Handshake, NoAnswerTimesOutAfterTwentySecondsOfTheClientsClock) {
  for (Fault f : {Fault::silent, Fault::close_after_hello}) {
    SCOPED_TRACE(static_cast<int>(f));
    ts::Responder r = responder();
    r.fault = f;
    Rig rig(with(r));
    auto done = std::async(std::launch::async, [&] { return rig.handshake(); });
    ASSERT_TRUE(rig.srv.wait_messages(1));
    ASSERT_TRUE(eventually([&] { return rig.clock->pending() == 1; }));
    if (f == Fault::close_after_hello) {
      // The close reaches the frame socket, which the wait does not watch.
      ASSERT_TRUE(eventually([&] { return !rig.fs->IsConnected(); }));
    }
    rig.clock->advance(NoiseHandshakeResponseTimeout - 1ns);
    EXPECT_EQ(rig.clock->pending(), 1u);
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
    rig.clock->advance(1ns);
    EXPECT_EQ(done.get().message(), "timed out waiting for handshake response");
    EXPECT_EQ(rig.srv.messages().size(), 1u);
  }
}

// ---- success --------------------------------------------------------------------------

TEST(Handshake, RegistrationPayloadForADeviceWithoutID) {
  auto device = store::memstore::NewDevice(258);
  Rig rig(with(responder()), device);
  ASSERT_FALSE(rig.handshake());
  ASSERT_TRUE(rig.srv.wait_handshake());
  EXPECT_EQ(rig.srv.client_static(), ts::key_bytes(device->NoiseKey.Pub));
  auto p = parse_payload(rig.srv.client_payload());
  ASSERT_TRUE(p.has_devicepairingdata());
  EXPECT_EQ(p.devicepairingdata().ekeytype(), std::string("\x05", 1));
  EXPECT_EQ(p.devicepairingdata().eregid(), std::string("\x00\x00\x01\x02", 4));
  EXPECT_FALSE(p.has_username());
  EXPECT_TRUE(rig.client->socket);
  EXPECT_TRUE(rig.srv.handshake_error().empty()) << rig.srv.handshake_error();
}

TEST(Handshake, LoginPayloadForAPairedDevice) {
  auto device = store::memstore::NewDevice(1);
  device->ID = types::NewADJID("123", 0, 3);
  Rig rig(with(responder()), device);
  ASSERT_FALSE(rig.handshake());
  ASSERT_TRUE(rig.srv.wait_handshake());
  EXPECT_EQ(rig.srv.client_static(), ts::key_bytes(device->NoiseKey.Pub));
  auto p = parse_payload(rig.srv.client_payload());
  EXPECT_EQ(p.username(), 123u);
  EXPECT_EQ(p.device(), 3u);
  EXPECT_FALSE(p.has_devicepairingdata());
}

TEST(Handshake, TheHooksPayloadGoesForRegistrationAndLoginAlike) {
  for (bool paired : {false, true}) {
    SCOPED_TRACE(paired);
    auto device = store::memstore::NewDevice(7);
    if (paired) device->ID = types::NewADJID("123", 0, 3);
    Rig rig(with(responder()), device);
    rig.client->GetClientPayload = [] {
      auto p = std::make_unique<WAWebProtobufsWa6::ClientPayload>();
      p->set_pushname("from the hook");
      return p;
    };
    ASSERT_FALSE(rig.handshake());
    ASSERT_TRUE(rig.srv.wait_handshake());
    auto p = parse_payload(rig.srv.client_payload());
    EXPECT_EQ(p.pushname(), "from the hook");
    EXPECT_FALSE(p.has_username());
    EXPECT_FALSE(p.has_devicepairingdata());
  }
}

TEST(Handshake, AHookGivingNoPayloadFails) {
  Rig rig(with(responder()));
  rig.client->GetClientPayload = [] { return std::unique_ptr<WAWebProtobufsWa6::ClientPayload>(); };
  EXPECT_EQ(rig.handshake().message(), "got nil client payload");
  ASSERT_TRUE(rig.srv.wait_gone());
  EXPECT_EQ(rig.srv.messages().size(), 1u);
}

TEST(Handshake, OneFrameEachWayAfterTheHandshake) {
  ts::Responder r = responder();
  r.send_after_handshake = {kIqH1};
  Rig rig(with(r));
  ASSERT_FALSE(rig.handshake());
  auto n = rig.queue->recv(rt::Context::with_timeout(rt::Context::background(), 30s).first);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->String(), "<iq id=\"h1\"/>");
  std::shared_ptr<socket::NoiseSocket> ns;
  {
    std::shared_lock lk(rig.client->socketLock);
    ns = rig.client->socket;
  }
  ASSERT_TRUE(ns);
  EXPECT_FALSE(ns->SendFrame(rt::Context::background(), Bytes{0xc0, 0xff, 0xee}));
  ASSERT_TRUE(rig.srv.wait_frames(1));
  EXPECT_EQ(rig.srv.frames()[0], (Bytes{0xc0, 0xff, 0xee}));
}

TEST(Handshake, AServerCloseStopsTheNoiseSocketAndClearsIt) {
  Rig rig(with(responder()));
  ASSERT_FALSE(rig.handshake());
  ASSERT_TRUE(rig.srv.wait_handshake());
  rig.srv.close(1000);
  ASSERT_TRUE(eventually([&] {
    std::shared_lock lk(rig.client->socketLock);
    return rig.client->socket == nullptr;
  }));
}

TEST(Handshake, ADisconnectOfAnOlderSocketChangesNothing) {
  auto log = log::RecordingLogger::Create();
  Rig rig(with(responder()));
  rig.client->Log = log;
  ASSERT_FALSE(rig.handshake());
  std::shared_ptr<socket::NoiseSocket> current = rig.client->socket;
  // A second, stale Noise socket over another frame socket.
  ts::Server other({});
  auto fs2 = socket::FrameSocket::NewFrameSocket(nullptr);
  fs2->URL = other.url();
  ASSERT_FALSE(fs2->Connect(rt::Context::background()));
  socket::NoiseHandshake nh;
  nh.Start(std::string(32, 'x'), {});
  std::shared_ptr<socket::NoiseSocket> stale;
  ASSERT_FALSE(nh.Finish(fs2, nullptr, nullptr, stale));
  rig.client->onDisconnect(rt::Context::background(), stale, true);
  EXPECT_EQ(rig.client->socket, current);
  bool logged = false;
  for (auto& l : log->Lines()) logged |= l.text == "Ignoring OnDisconnect on different socket";
  EXPECT_TRUE(logged);
  fs2->Close(0);
}

// ---- the validity window ---------------------------------------------------------------

TEST(CertValidity, BothBoundsAreInclusiveToTheNanosecond) {
  struct Row {
    std::optional<std::uint64_t> not_before, not_after;
    rt::WallTime now;
    std::string want;
  };
  const rt::WallTime t0{std::chrono::seconds(kNow)};
  const std::vector<Row> rows = {
      {kNow, kNow + 10, t0, ""},
      {kNow - 10, kNow, t0, ""},
      {kNow - 10, kNow, t0 + 1ns,
       "certificate expired (current time 2027-01-15 08:00:00.000000001 +0000 UTC is after 2027-01-15 08:00:00 "
       "+0000 UTC)"},
      {kNow, kNow + 10, t0 - 1ns,
       "certificate not valid yet (current time 2027-01-15 07:59:59.999999999 +0000 UTC is before 2027-01-15 "
       "08:00:00 +0000 UTC)"},
      {std::nullopt, std::nullopt, rt::WallTime{}, ""},
      {std::nullopt, kNow, t0 + 250ms,
       "certificate expired (current time 2027-01-15 08:00:00.25 +0000 UTC is after 2027-01-15 08:00:00 +0000 UTC)"},
      {std::nullopt, std::numeric_limits<std::uint64_t>::max(), t0, ""},
      {std::numeric_limits<std::uint64_t>::max(), std::nullopt, t0,
       "certificate not valid yet (current time 2027-01-15 08:00:00 +0000 UTC is before @18446744073709551615)"},
  };
  for (const auto& r : rows) {
    WACert::CertChain::NoiseCertificate::Details d;
    if (r.not_before) d.set_notbefore(*r.not_before);
    if (r.not_after) d.set_notafter(*r.not_after);
    rt::FakeClock clock;
    clock.set_wall(r.now);
    EXPECT_EQ(checkCertValidity(d, clock).message(), r.want);
  }
}

TEST(CertValidity, TimesPrintInTheLocalZone) {
  const rt::WallTime t{std::chrono::seconds(kNow) + 5ms};
  EXPECT_EQ(formatCertTime(t), "2027-01-15 08:00:00.005 +0000 UTC");
  // A zone east of UTC with half hours; set and restored on this thread only.
  setenv("TZ", "IST-5:30", 1);
  tzset();
  std::string east = formatCertTime(t);
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(east, "2027-01-15 13:30:00.005 +0530 IST");
  EXPECT_EQ(formatCertTime(rt::WallTime{}), "1970-01-01 00:00:00 +0000 UTC");
}

TEST(CertValidity, ExactlyAtNotAfterTheWholeHandshakePasses) {
  for (std::int64_t delta : {0, 1}) {
    SCOPED_TRACE(delta);
    Rig rig(with(responder([](ts::Chain& c, ts::Responder&) { c.leaf_cert.not_after = kNow; })));
    rig.clock->set_wall(rt::WallTime(std::chrono::seconds(kNow)) + std::chrono::nanoseconds(delta));
    Error e = rig.handshake();
    if (delta == 0)
      EXPECT_FALSE(e) << e.message();
    else
      EXPECT_EQ(e.message(), "failed to verify server cert: leaf cert cert certificate expired (current time "
                             "2027-01-15 08:00:00.000000001 +0000 UTC is after 2027-01-15 08:00:00 +0000 UTC)");
  }
}

// ---- the independent transcript --------------------------------------------------------

TEST(HandshakeTranscript, TheClientReproducesItByteForByte) {
  auto device = store::memstore::NewDevice(1);
  device->NoiseKey = keys::NewKeyPairFromPrivateKey(key32(transcript()["client_noise_private"]));
  Rig rig(ts::Options{}, device);  // a plain peer that replays the server's side
  rig.clock->set_wall(rt::WallTime(std::chrono::seconds(1800000000)));
  Bytes payload = tbytes("client_payload");
  rig.client->GetClientPayload = [payload] {
    auto p = std::make_unique<WAWebProtobufsWa6::ClientPayload>();
    p->ParseFromArray(payload.data(), static_cast<int>(payload.size()));
    return p;
  };
  auto eph = keys::NewKeyPairFromPrivateKey(key32(transcript()["client_ephemeral_private"]));
  auto done = std::async(std::launch::async, [&] { return rig.handshake(eph); });
  ASSERT_TRUE(rig.srv.wait_messages(1));
  EXPECT_EQ(hex(rig.srv.messages()[0]), transcript()["client_hello"]);
  rig.srv.send(tbytes("server_hello"));
  Error e = done.get();
  ASSERT_FALSE(e) << e.message();
  ASSERT_TRUE(rig.srv.wait_messages(2));
  EXPECT_EQ(hex(rig.srv.messages()[1]), transcript()["client_finish"]);

  rig.srv.send(tbytes("server_frame"));
  auto n = rig.queue->recv(rt::Context::with_timeout(rt::Context::background(), 30s).first);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->String(), node_text(tbytes("server_frame_plaintext")));
  EXPECT_EQ(n->String(), "<iq id=\"h1\"/>");
  ASSERT_FALSE(rig.client->socket->SendFrame(rt::Context::background(), tbytes("client_frame_plaintext")));
  ASSERT_TRUE(rig.srv.wait_messages(3));
  EXPECT_EQ(hex(rig.srv.messages()[2]), transcript()["client_frame"]);
}

TEST(HandshakeTranscript, TheResponderReproducesTheServersSide) {
  ts::Responder r;
  r.static_key = keys::NewKeyPairFromPrivateKey(key32(transcript()["server_static_private"]));
  r.ephemeral = keys::NewKeyPairFromPrivateKey(key32(transcript()["server_ephemeral_private"]));
  r.cert_chain = tbytes("cert_chain");
  r.send_after_handshake = {tbytes("server_frame_plaintext")};
  auto device = store::memstore::NewDevice(1);
  device->NoiseKey = keys::NewKeyPairFromPrivateKey(key32(transcript()["client_noise_private"]));
  Rig rig(with(r), device);
  Bytes payload = tbytes("client_payload");
  rig.client->GetClientPayload = [payload] {
    auto p = std::make_unique<WAWebProtobufsWa6::ClientPayload>();
    p->ParseFromArray(payload.data(), static_cast<int>(payload.size()));
    return p;
  };
  ASSERT_FALSE(rig.handshake(keys::NewKeyPairFromPrivateKey(key32(transcript()["client_ephemeral_private"]))));
  ASSERT_TRUE(rig.srv.wait_handshake());
  EXPECT_EQ(rig.srv.client_payload(), payload);
  ASSERT_TRUE(eventually([&] { return rig.srv.sent().size() >= 2; }));
  auto sent = rig.srv.sent();
  EXPECT_EQ(hex(sent[0]), transcript()["server_hello"]);
  EXPECT_EQ(hex(sent[1]), transcript()["server_frame"]);
}

// ---- the frame handler -----------------------------------------------------------------

TEST(HandleFrame, QueuesDecodedNodesAndDropsWhatDoesNotDecode) {
  auto log = log::RecordingLogger::Create();
  auto client = std::make_shared<Client>();
  client->Log = log;
  NodeQueue q(handlerQueueSize);
  auto ctx = rt::Context::background();
  client->handleFrame(ctx, kIqH1, q);
  client->handleFrame(ctx, Bytes{0x02, 0xde, 0xad}, q);  // zlib flag, not a zlib stream
  client->handleFrame(ctx, Bytes{0x00, 0xf8, 0x00}, q);  // a list of size 0
  auto n = q.try_recv();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->String(), "<iq id=\"h1\"/>");
  EXPECT_FALSE(q.try_recv());
  std::vector<std::string> lines;
  for (auto& l : log->Lines()) lines.push_back(std::string(log::level_name(l.level)) + " " + l.text);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "DEBUG <iq id=\"h1\"/>");  // the Recv logger's line
  EXPECT_EQ(lines[1].rfind("WARN Failed to decompress frame: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "DEBUG Errored frame hex: 02dead");
  EXPECT_EQ(lines[3], "WARN Failed to decode node in frame: invalid node");
  EXPECT_EQ(lines[4], "DEBUG Errored frame hex: f800");
}

TEST(HandleFrame, AFullQueueWarnsAndDeliversTheNodeLater) {
  auto log = log::RecordingLogger::Create();
  auto client = std::make_shared<Client>();
  client->Log = log;
  NodeQueue q(1);
  auto ctx = rt::Context::background();
  client->handleFrame(ctx, Bytes{0x00, 0xf8, 0x01, 0x19}, q);  // <iq/>
  client->handleFrame(ctx, kIqH1, q);
  bool warned = false;
  for (auto& l : log->Lines()) warned |= l.text == "Handler queue is full, message ordering is no longer guaranteed";
  EXPECT_TRUE(warned);
  auto bounded = rt::Context::with_timeout(rt::Context::background(), 30s).first;
  EXPECT_EQ(q.recv(bounded)->String(), "<iq/>");
  EXPECT_EQ(q.recv(bounded)->String(), "<iq id=\"h1\"/>");
}

}  // namespace
