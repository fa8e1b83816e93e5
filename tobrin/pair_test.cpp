// Pairing by QR code, the QR channel and the passkey notices: against the
// loopback Noise responder with the fake phone and a real session database
// file; code time-outs on a FakeClock.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tobrin/binary/binary.h"
#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/proto/proto.h"
#include "tobrin/store/clientpayload.h"
#include "tobrin/store/sqlstore/container.h"
#include "tobrin/store/store.h"
#include "tobrin/testing/event_log.h"
#include "tobrin/testing/eventually.h"
#include "tobrin/testserver/fake_phone.hpp"
#include "tobrin/testserver/testserver.hpp"
#include "tobrin/types/constants.h"
#include "tobrin/util/base64/base64.h"
#include "tobrin/util/rt/task.hpp"
#include "waAdv/WAAdv.pb.h"
#include "waCompanionReg/WACompanionReg.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

using namespace tobrin;
using namespace std::chrono_literals;
namespace ts = tobrin::testserver;
using tobrin::test_wait::eventually;

namespace {

keys::KeyPair pt_root() {
  std::ifstream f(TOBRIN_HANDSHAKE_TESTDATA "/handshake_transcript.json");
  std::stringstream ss;
  ss << f.rdbuf();
  std::string h = nlohmann::json::parse(ss.str())["root_private"].get<std::string>();
  keys::Key32 k{};
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
  return keys::NewKeyPairFromPrivateKey(k);
}

std::filesystem::path pt_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tobrin-pair-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

// An unpaired device of a real session database file.
struct PtDevice {
  std::filesystem::path dir = pt_temp_dir();
  std::shared_ptr<sqlstore::Container> container;
  std::shared_ptr<store::Device> device;
  PtDevice() {
    auto bg = rt::Context::background();
    container = *sqlstore::Container::New(*bg, "sqlite3", sqldb::FileAddress((dir / "s.db").string()));
    device = container->NewDevice();
  }
  ~PtDevice() {
    container->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Every row, each column as its raw bytes; read outside the library.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_open_v2((dir / "s.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int k = 0; k < sqlite3_column_count(st); ++k) {
          const auto* p = static_cast<const char*>(sqlite3_column_blob(st, k));
          row.emplace_back(p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, k))) : "");
        }
        out.push_back(std::move(row));
      }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  std::size_t device_rows() { return rows("SELECT jid FROM tobrin_device").size(); }
};

// The next item within 30 s; nullopt once the stream is closed (or nothing came).
std::optional<QRChannelItem> pt_next(rt::Chan<QRChannelItem>& ch) {
  auto [ctx, cancel] = rt::Context::with_timeout(rt::Context::background(), 30s);
  auto item = ch.recv(ctx);
  cancel();
  return item;
}

std::size_t pt_count(const std::shared_ptr<log::RecordingLogger>& log, const std::string& text) {
  std::size_t n = 0;
  for (auto& l : log->Lines()) n += l.text == text;
  return n;
}

binary::Node pt_decode(const std::vector<std::uint8_t>& frame) {
  return *binary::Unmarshal(*binary::Unpack(frame));
}

std::string pt_attr(const binary::Node& n, std::string_view key) {
  if (const auto* v = n.Attrs.find(key))
    if (const auto* s = std::get_if<std::string>(v)) return *s;
  return {};
}

// A client of an unpaired device, its QR channel taken, against the responder
// with the fake phone (not connected until connect()).
struct PtRig {
  ts::FakePhone phone;
  std::unique_ptr<ts::Server> srv;
  PtDevice dev;
  std::shared_ptr<log::RecordingLogger> log = log::RecordingLogger::Create();
  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>();
  std::shared_ptr<Client> client;
  test_events::EventLog events;
  std::optional<rt::Chan<QRChannelItem>> ch;
  rt::Duration keepMin = KeepAliveIntervalMin, keepMax = KeepAliveIntervalMax;

  explicit PtRig(std::vector<std::string> refs) : phone(std::move(refs)) {
    ts::Responder r;
    ts::Chain c;
    c.root = pt_root();
    r.cert_chain = c.encode(ts::key_bytes(r.static_key.Pub));
    r.send_after_handshake = {phone.pair_device_frame()};
    r.answer = phone.answer();
    ts::Options o;
    o.noise = std::move(r);
    srv = std::make_unique<ts::Server>(std::move(o));
    // No keepalive while the fake clock runs through the codes.
    KeepAliveIntervalMin = KeepAliveIntervalMax = 24h;
    clock->set_wall(rt::WallTime(std::chrono::seconds(1800000000)));
    client = NewClient(dev.device, log);
    client->Clock = clock;
    client->WebsocketURL = srv->url();
    client->EnableAutoReconnect = false;
    events.attach(*client);
    auto got = client->GetQRChannel(rt::Context::background());
    EXPECT_TRUE(got.ok());
    if (got) ch = *got;
  }
  ~PtRig() {
    client->Disconnect();
    KeepAliveIntervalMin = keepMin;
    KeepAliveIntervalMax = keepMax;
  }
  std::optional<QRChannelItem> next() { return pt_next(*ch); }
  // The iqs the phone got, as text.
  std::vector<std::string> iqs() {
    std::vector<std::string> out;
    for (auto& n : phone.iqs()) out.push_back(n.String());
    return out;
  }
};

// The pair-success query the fake phone makes for this client's first code.
binary::Node pt_pair_success(Client& c, ts::FakePhone& phone, ts::FakePhone::Tamper tamper = ts::FakePhone::Tamper::none) {
  auto frame = phone.scan(c.makeQRData(binary::Bytes{'r', '1'}, "9"), tamper);
  return pt_decode(*frame);
}

binary::Bytes pt_identity_bytes(const binary::Node& success) {
  auto n = success.GetChildByTag({"pair-success", "device-identity"});
  return std::get<binary::Bytes>(n.Content);
}

std::string pt_hmac(const binary::Bytes& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &n);
  return std::string(reinterpret_cast<const char*>(mac), n);
}

binary::Bytes pt_container(const std::string& signedIdentity, const binary::Bytes& secret, bool hosted) {
  WAAdv::ADVSignedDeviceIdentityHMAC c;
  c.set_details(signedIdentity);
  c.set_hmac(pt_hmac(secret, (hosted ? std::string("\x06\x05", 2) : std::string()) + signedIdentity));
  c.set_accounttype(hosted ? WAAdv::HOSTED : WAAdv::E2EE);
  std::string b = c.SerializeAsString();
  return binary::Bytes(b.begin(), b.end());
}

class PtFailingIdentities : public store::IdentityStore {
 public:
  Error err = Error::New("identity store is full");
  Error PutIdentity(const store::Ctx&, const std::string&, const keys::Key32&) override { return err; }
  Error DeleteAllIdentities(const store::Ctx&, const std::string&) override { return {}; }
  Error DeleteIdentity(const store::Ctx&, const std::string&) override { return {}; }
  Result<bool> IsTrustedIdentity(const store::Ctx&, const std::string&, const keys::Key32&) override { return true; }
};

const std::vector<std::string> kSixRefs{"r1", "r2", "r3", "r4", "r5", "r6"};

}  // namespace

// ---- the QR text and the server's queries -----------------------------------------

TEST(Pair, QRTextIsThePrefixTheRefAndFourFields) {
  auto c = NewClient(PtDevice().device);
  const std::string code = c->makeQRData(binary::Bytes{'a', 'b', 'c'}, "9");
  const std::string prefix = "https://" + types::service_constant(types::ServiceRole::ShortLinkHost) +
                             "/settings/linked_devices#";
  ASSERT_EQ(code.rfind(prefix, 0), 0u) << code;
  const std::string rest = code.substr(prefix.size());
  std::vector<std::string> fields(1);
  for (char ch : rest) {
    if (ch == ',') fields.emplace_back();
    else fields.back().push_back(ch);
  }
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[0], "abc");
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(fields[k].size(), 44u) << k;
  EXPECT_EQ(fields[1], util::base64::Encode(c->Store->NoiseKey.Pub.data(), 32));
  EXPECT_EQ(fields[2], util::base64::Encode(c->Store->IdentityKey.Pub.data(), 32));
  EXPECT_EQ(fields[3], util::base64::Encode(c->Store->AdvSecretKey));
  EXPECT_EQ(fields[4], "9");
  EXPECT_EQ(code.back(), '9');
}

TEST(Pair, ClientTypeBySettingPlatformTypeAndUserAgent) {
  auto c = NewClient(PtDevice().device);
  auto& props = store::DeviceProps();
  auto& payload = store::BaseClientPayload();
  const int savedType = props.platformtype(), savedUA = payload.useragent().platform();
  struct Row {
    int type, ua;
    std::string setting, want;
  };
  const Row rows[] = {{0, 14, "", "9"},  {1, 14, "", "1"},  {2, 14, "", "3"},  {3, 14, "", "4"}, {4, 14, "", "5"},
                      {5, 14, "", "6"},  {6, 14, "", "2"},  {16, 14, "", "e"}, {21, 14, "", "8"}, {7, 14, "", "9"},
                      {0, 24, "", "c"},  {0, 1, "", "0"},   {1, 24, "x", "x"}};
  for (const auto& r : rows) {
    props.set_platformtype(r.type);
    payload.mutable_useragent()->set_platform(r.ua);
    c->QRClientType = r.setting;
    EXPECT_EQ(c->getQRClientType(), r.want) << r.type << "/" << r.ua;
  }
  props.set_platformtype(savedType);
  payload.mutable_useragent()->set_platform(savedUA);
}

TEST(Pair, PairDeviceGivesCodesInRefOrderAndSkipsStrayChildren) {
  auto log = log::RecordingLogger::Create();
  PtDevice dev;
  auto c = NewClient(dev.device, log);
  test_events::EventLog evts;
  evts.attach(*c);
  c->paired = true;
  binary::NodeList kids;
  for (int k = 1; k <= 5; ++k) {
    if (k == 3) kids.push_back(binary::Node{"stray", {}, {}});
    kids.push_back(binary::Node{"ref", {}, binary::Bytes{'r', static_cast<uint8_t>('0' + k)}});
  }
  kids.push_back(binary::Node{"ref", {}, binary::NodeList{}});
  binary::Node iq{"iq", {{"from", types::ServerJID()}, {"id", std::string("p1")}, {"type", std::string("set")}},
                  binary::NodeList{binary::Node{"pair-device", {}, kids}}};
  c->handleIQ(rt::Context::background(), iq);
  EXPECT_FALSE(c->paired);
  auto qrs = evts.all<events::QR>();
  ASSERT_EQ(qrs.size(), 1u);
  ASSERT_EQ(qrs[0].Codes.size(), 5u);
  for (int k = 0; k < 5; ++k)
    EXPECT_EQ(qrs[0].Codes[k], c->makeQRData(binary::Bytes{'r', static_cast<uint8_t>('1' + k)}, "9"));
  EXPECT_TRUE(test_events::logged(log, "pair-device node contains unexpected child tag stray at index 2"));
  EXPECT_TRUE(test_events::logged(log, "pair-device node contains unexpected child content type []binary.Node at index 6"));
  EXPECT_TRUE(test_events::logged(log, "Failed to send acknowledgement for pair-device request: websocket not connected"));

  binary::Node empty{"iq", {{"from", types::ServerJID()}, {"id", std::string("p2")}},
                     binary::NodeList{binary::Node{"pair-device", {}, {}}}};
  c->handleIQ(rt::Context::background(), empty);
  qrs = evts.all<events::QR>();
  ASSERT_EQ(qrs.size(), 2u);
  EXPECT_TRUE(qrs[1].Codes.empty());
}

TEST(Pair, IQsWithTwoChildrenOrNotFromTheServerAreIgnored) {
  PtDevice dev;
  auto c = NewClient(dev.device);
  test_events::EventLog evts;
  evts.attach(*c);
  const binary::Node pd{"pair-device", {}, binary::NodeList{binary::Node{"ref", {}, binary::Bytes{'x'}}}};
  const binary::Node cases[] = {
      {"iq", {{"from", types::ServerJID()}}, binary::NodeList{pd, pd}},
      {"iq", {{"from", types::ServerJID().String()}}, binary::NodeList{pd}},
      {"iq", {{"from", types::NewJID("123", types::PhoneServer())}}, binary::NodeList{pd}},
      {"iq", {}, binary::NodeList{pd}},
      {"iq", {{"from", types::ServerJID()}}, binary::NodeList{binary::Node{"other", {}, {}}}},
  };
  for (const auto& n : cases) {
    c->paired = true;
    c->handleIQ(rt::Context::background(), n);
    EXPECT_TRUE(c->paired) << n.String();
  }
  EXPECT_EQ(evts.count("QR"), 0u);
}

TEST(Pair, PairSuccessSetsTheServerTimeOffsetAndNeedsATextID) {
  struct Row {
    binary::Attrs attrs;
    std::optional<int64_t> offset;  // seconds; none: ignored
  };
  const Row rows[] = {
      {{{"from", types::ServerJID()}, {"id", std::string("a")}, {"t", std::string("1800000100")}}, 100},
      {{{"from", types::ServerJID()}, {"id", std::string("b")}, {"t", std::string("1799999990")}}, -10},
      {{{"from", types::ServerJID()}, {"id", std::string("c")}}, 0},
      {{{"from", types::ServerJID()}, {"t", std::string("1800000100")}}, std::nullopt},
  };
  for (const auto& r : rows) {
    PtDevice dev;
    auto log = log::RecordingLogger::Create();
    auto c = NewClient(dev.device, log);
    auto clock = std::make_shared<rt::FakeClock>();
    clock->set_wall(rt::WallTime(std::chrono::milliseconds(1800000000400)));
    c->Clock = clock;
    test_events::EventLog evts;
    evts.attach(*c);
    c->serverTimeOffset = 7;
    binary::Node n{"iq", r.attrs, binary::NodeList{binary::Node{"pair-success", {}, {}}}};
    c->handleIQ(rt::Context::background(), n);
    if (!r.offset) {
      EXPECT_EQ(c->serverTimeOffset, 7);
      EXPECT_TRUE(test_events::logged(log, "Ignoring pair-success without a text id"));
      continue;
    }
    EXPECT_EQ(c->serverTimeOffset, *r.offset * 1000000000LL) << *r.offset;
    // Nothing to check against: the empty identity fails its HMAC, then the pairing ends.
    ASSERT_TRUE(eventually([&] { return evts.count("PairError") == 1; }));
    EXPECT_EQ(evts.all<events::PairError>()[0].Error, ErrPairInvalidDeviceIdentityHMAC());
  }
}

// ---- pairing over the loopback server -----------------------------------------------

TEST(Pair, SixRefsShowForSixtyThenTwentySecondsAndEndInTimeout) {
  PtRig rig(kSixRefs);
  ASSERT_FALSE(rig.client->Connect());
  const int want[] = {60, 20, 20, 20, 20, 20};
  for (int k = 0; k < 6; ++k) {
    auto item = rig.next();
    ASSERT_TRUE(item);
    ASSERT_EQ(item->Event, "code");
    EXPECT_EQ(item->Timeout, std::chrono::seconds(want[k])) << k;
    EXPECT_EQ(item->Code.substr(item->Code.find('#') + 1, 2), "r" + std::to_string(k + 1));
    rig.clock->advance(item->Timeout);
  }
  auto last = rig.next();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Event, "timeout");
  EXPECT_FALSE(rig.next());
  ASSERT_TRUE(rig.srv->wait_gone());
  ASSERT_EQ(rig.iqs().size(), 1u);
  EXPECT_EQ(rig.iqs()[0], "<iq id=\"pair-device-1\" to=\"" + types::PhoneServer() + "\" type=\"result\"/>");
  EXPECT_EQ(rig.dev.device_rows(), 0u);
}

TEST(Pair, AScannedCodeIsCheckedCountersignedAndStored) {
  PtRig rig({"r1", "r2"});
  ASSERT_FALSE(rig.client->Connect());
  auto first = rig.next();
  ASSERT_TRUE(first && first->Event == "code");
  EXPECT_EQ(first->Timeout, 20s);
  rig.srv->send_frame(*rig.phone.scan(first->Code, ts::FakePhone::Tamper::none));
  auto outcome = rig.next();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->Event, "success");
  EXPECT_FALSE(rig.next());
  ASSERT_TRUE(eventually([&] { return rig.phone.confirmation().has_value(); }));
  auto conf = *rig.phone.confirmation();
  EXPECT_EQ(conf.key_index, rig.phone.key_index);
  EXPECT_FALSE(conf.account_key_present);
  EXPECT_TRUE(conf.device_signature_valid);
  EXPECT_TRUE(rig.client->paired);
  EXPECT_TRUE(rig.client->expectedDisconnect.is_set());

  const std::string pn = "15550001:7@" + types::PhoneServer(), lid = "99990001:7@" + types::LinkedIdServer();
  auto devs = rig.dev.rows(
      "SELECT jid, lid, identity_key, adv_details, adv_account_sig_key, adv_account_sig, adv_device_sig, platform "
      "FROM tobrin_device");
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(devs[0][0], pn);
  EXPECT_EQ(devs[0][1], lid);
  EXPECT_EQ(devs[0][7], "android");
  const auto& ik = rig.dev.device->IdentityKey;
  EXPECT_EQ(devs[0][2], std::string(ik.Priv.begin(), ik.Priv.end()));
  const std::string accountKey(rig.phone.account_key.Pub.begin(), rig.phone.account_key.Pub.end());
  EXPECT_EQ(devs[0][4], accountKey);
  WAAdv::ADVSignedDeviceIdentity stored;
  stored.set_details(devs[0][3]);
  stored.set_accountsignaturekey(devs[0][4]);
  stored.set_accountsignature(devs[0][5]);
  stored.set_devicesignature(devs[0][6]);
  EXPECT_TRUE(verifyAccountSignature(stored, ik, false));
  const std::string msg = std::string("\x06\x01", 2) + devs[0][3] + std::string(ik.Pub.begin(), ik.Pub.end()) + accountKey;
  keys::Signature sig{};
  ASSERT_EQ(devs[0][6].size(), 64u);
  std::copy(devs[0][6].begin(), devs[0][6].end(), sig.begin());
  EXPECT_TRUE(keys::VerifySignature(ik.Pub, {reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}, sig));

  auto ids = rig.dev.rows("SELECT our_jid, their_id, identity FROM tobrin_identity_keys");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0][0], pn);
  EXPECT_EQ(ids[0][1], "99990001_1:0");
  EXPECT_EQ(ids[0][2], accountKey);
  auto map = rig.dev.rows("SELECT lid, pn FROM tobrin_lid_map");
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map[0][0], "99990001");
  EXPECT_EQ(map[0][1], "15550001");
  EXPECT_EQ(rig.events.count("PairSuccess"), 1u);
  // Paired now: a second channel is refused.
  rig.client->Disconnect();
  auto again = rig.client->GetQRChannel(rt::Context::background());
  EXPECT_TRUE(Is(again.error(), ErrQRStoreContainsID()));
}

TEST(Pair, ATamperedIdentityIsRefusedWithItsPairError) {
  struct Row {
    ts::FakePhone::Tamper tamper;
    const Error& want;
    std::string code, text;
  };
  const Row rows[] = {
      {ts::FakePhone::Tamper::hmac, ErrPairInvalidDeviceIdentityHMAC(), "401", "hmac-mismatch"},
      {ts::FakePhone::Tamper::signature, ErrPairInvalidDeviceSignature(), "401", "signature-mismatch"},
  };
  for (const auto& r : rows) {
    PtRig rig({"r1"});
    ASSERT_FALSE(rig.client->Connect());
    auto first = rig.next();
    ASSERT_TRUE(first && first->Event == "code");
    rig.srv->send_frame(*rig.phone.scan(first->Code, r.tamper));
    auto outcome = rig.next();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->Event, "error");
    EXPECT_EQ(outcome->Error, r.want);
    EXPECT_FALSE(rig.next());
    ASSERT_TRUE(rig.srv->wait_gone());
    auto iqs = rig.phone.iqs();
    ASSERT_EQ(iqs.size(), 2u);
    auto err = iqs[1].GetChildByTag({"error"});
    EXPECT_EQ(pt_attr(iqs[1], "type"), "error");
    EXPECT_EQ(pt_attr(iqs[1], "id"), rig.phone.pair_success_id());
    EXPECT_EQ(pt_attr(err, "code"), r.code);
    EXPECT_EQ(pt_attr(err, "text"), r.text);
    EXPECT_FALSE(rig.phone.confirmation());
    EXPECT_EQ(rig.dev.device_rows(), 0u);
    auto pe = rig.events.all<events::PairError>();
    ASSERT_EQ(pe.size(), 1u);
    EXPECT_EQ(pe[0].Error, r.want);
    EXPECT_EQ(pe[0].ID.String(), "15550001:7@" + types::PhoneServer());
    EXPECT_TRUE(rig.client->expectedDisconnect.is_set());
  }
}

// handlePair alone, not connected: every failure's error value, and what stays stored.
TEST(Pair, HandlePairFailuresGiveTheirErrorsAndLeaveNoDevice) {
  ts::FakePhone phone({});
  auto good = [&](Client& c) { return pt_identity_bytes(pt_pair_success(c, phone)); };
  auto signed_identity = [&](Client& c) {
    WAAdv::ADVSignedDeviceIdentityHMAC container;
    auto b = good(c);
    container.ParseFromArray(b.data(), static_cast<int>(b.size()));
    WAAdv::ADVSignedDeviceIdentity si;
    si.ParseFromString(container.details());
    return si;
  };
  struct Row {
    std::string name;
    std::function<binary::Bytes(Client&)> input;
    std::function<void(Client&)> prepare;
    std::string message;
    std::string pairError;  // the error text sent, empty for none
  };
  const std::vector<Row> rows = {
      {"container", [](Client&) { return binary::Bytes{0xff, 0xff}; }, nullptr,
       "failed to parse device identity container in pair success message", "500 internal-error"},
      {"hmac", [&](Client& c) { c.Store->AdvSecretKey[0] ^= 1; auto b = good(c); c.Store->AdvSecretKey[0] ^= 1; return b; },
       nullptr, "invalid device identity HMAC in pair success message", "401 hmac-mismatch"},
      {"signed identity",
       [](Client& c) { return pt_container("\xff\xff", c.Store->AdvSecretKey, false); }, nullptr,
       "failed to parse signed device identity in pair success message", "500 internal-error"},
      {"details",
       [](Client& c) {
         WAAdv::ADVSignedDeviceIdentity si;
         si.set_details("\xff\xff");
         return pt_container(si.SerializeAsString(), c.Store->AdvSecretKey, false);
       },
       nullptr, "failed to parse device identity details in pair success message", "500 internal-error"},
      {"33-byte key",
       [&](Client& c) {
         auto si = signed_identity(c);
         si.set_accountsignaturekey(si.accountsignaturekey() + "x");
         return pt_container(si.SerializeAsString(), c.Store->AdvSecretKey, false);
       },
       nullptr, "invalid device signature in pair success message", "401 signature-mismatch"},
      {"hosted container", [&](Client& c) {
         // The container's account type picks the HMAC prefix only: the signature stays non-hosted.
         return pt_container(signed_identity(c).SerializeAsString(), c.Store->AdvSecretKey, true);
       },
       [](Client& c) { c.PrePairCallback = [](const types::JID&, const std::string&, const std::string&) { return false; }; },
       "local PrePairCallback rejected pairing", "500 internal-error"},
      {"deleted", good, [](Client& c) { c.Store->Deleted = true; }, "failed to save device store: invalid use of deleted device",
       "500 internal-error"},
      {"identity store", good,
       [](Client& c) {
         // Stored once first: the first save attaches the container's stores, replacing any set before.
         c.Store->ID = types::NewADJID("15550001", 0, 7);
         auto filler = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
         filler->set_details("x");
         filler->set_accountsignaturekey(std::string(32, '\0'));
         filler->set_accountsignature(std::string(64, '\0'));
         filler->set_devicesignature(std::string(64, '\0'));
         c.Store->Account = filler;
         ASSERT_FALSE(c.Store->Save(*rt::Context::background()));
         c.Store->Identities = std::make_shared<PtFailingIdentities>();
       },
       "failed to store main device identity: identity store is full", "500 internal-error"},
      {"confirmation", good, nullptr, "failed to send pairing confirmation: websocket not connected", ""},
  };
  for (const auto& r : rows) {
    PtDevice dev;
    auto log = log::RecordingLogger::Create();
    auto c = NewClient(dev.device, log);
    auto input = r.input(*c);
    if (r.prepare) r.prepare(*c);
    auto jid = types::NewADJID("15550001", 0, 7);
    types::JID lid = types::NewJID("99990001", types::LinkedIdServer());
    lid.Device = 7;
    Error err = c->handlePair(rt::Context::background(), input, "ps-1", "", "android", jid, lid);
    ASSERT_TRUE(err) << r.name;
    EXPECT_EQ(err.message().rfind(r.message, 0), 0u) << r.name << ": " << err.message();
    // Not connected: the pair error's send fails and is logged.
    EXPECT_EQ(test_events::logged(log, "Failed to send pair error node: websocket not connected"), !r.pairError.empty()) << r.name;
    EXPECT_EQ(dev.device_rows(), 0u) << r.name;
    if (r.name == "identity store") {
      const auto* dbe = As<PairDatabaseError>(err);
      ASSERT_TRUE(dbe);
      EXPECT_EQ(dbe->DBErr.message(), "identity store is full");
      EXPECT_TRUE(c->Store->Deleted);
    }
    if (r.name == "deleted") {
      EXPECT_TRUE(Is(err, store::ErrDeviceDeleted()));
    }
    if (r.name == "confirmation") {
      EXPECT_TRUE(c->Store->Deleted && !c->Store->ID);
    }
    if (r.name == "container" || r.name == "details") {
      EXPECT_TRUE(As<PairProtoError>(err)) << r.name;
    }
  }
}

TEST(Pair, ARecordingSenderTakesTheConfirmationInsteadOfTheSocket) {
  ts::FakePhone phone({});
  PtDevice dev;
  auto c = NewClient(dev.device);
  std::vector<binary::Bytes> sent;
  c->FrameSender = [&](const rt::Ctx&, const binary::Bytes& frame) {
    sent.push_back(frame);
    return Error();
  };
  auto input = pt_identity_bytes(pt_pair_success(*c, phone));
  types::JID lid = types::NewJID("99990001", types::LinkedIdServer());
  lid.Device = 7;
  ASSERT_FALSE(c->handlePair(rt::Context::background(), input, "ps-1", "", "android", types::NewADJID("15550001", 0, 7), lid));
  ASSERT_EQ(sent.size(), 1u);
  auto conf = pt_decode(sent[0]);
  EXPECT_EQ(pt_attr(conf, "id"), "ps-1");
  EXPECT_TRUE(conf.GetOptionalChildByTag({"pair-device-sign", "device-identity"}).second);
  EXPECT_EQ(dev.device_rows(), 1u);
}

TEST(Pair, AHostedContainerVerifiesOnlyWithTheHostedPrefix) {
  ts::FakePhone phone({});
  PtDevice dev;
  auto c = NewClient(dev.device);
  auto b = pt_identity_bytes(pt_pair_success(*c, phone));
  WAAdv::ADVSignedDeviceIdentityHMAC container;
  container.ParseFromArray(b.data(), static_cast<int>(b.size()));
  // The same HMAC without the prefix, but marked hosted: refused.
  container.set_accounttype(WAAdv::HOSTED);
  std::string bad = container.SerializeAsString();
  Error err = c->handlePair(rt::Context::background(), binary::Bytes(bad.begin(), bad.end()), "ps-1", "", "",
                            types::NewADJID("15550001", 0, 7), types::NewJID("99990001", types::LinkedIdServer()));
  EXPECT_EQ(err, ErrPairInvalidDeviceIdentityHMAC());
}

TEST(Pair, RotateADVSecretDispatchesBothSecretsAndSavesNothing) {
  PtDevice dev;
  auto c = NewClient(dev.device);
  test_events::EventLog evts;
  evts.attach(*c);
  const auto before = dev.device->AdvSecretKey;
  c->rotateADVSecret(rt::Context::background());
  auto rot = evts.all<events::RotateADVSecret>();
  ASSERT_EQ(rot.size(), 1u);
  EXPECT_EQ(rot[0].OldSecret, util::base64::Encode(before));
  EXPECT_EQ(rot[0].NewSecret, util::base64::Encode(dev.device->AdvSecretKey));
  EXPECT_NE(before, dev.device->AdvSecretKey);
  EXPECT_EQ(dev.device->AdvSecretKey.size(), 32u);
  EXPECT_EQ(dev.device_rows(), 0u);
}

// ---- the QR channel on its own --------------------------------------------------------

TEST(QRChannel, RefusedWhenConnectedOrPaired) {
  PtRig rig({"r1"});
  ASSERT_FALSE(rig.client->Connect());
  ASSERT_TRUE(rig.next());
  EXPECT_EQ(rig.client->GetQRChannel(rt::Context::background()).error(), ErrQRAlreadyConnected());
  EXPECT_EQ(GetQRChannel(nullptr, rt::Context::background()).error(), ErrClientIsNil());
  PtDevice dev;
  dev.device->ID = types::NewADJID("1", 0, 2);
  auto c = NewClient(dev.device);
  auto r = c->GetQRChannel(rt::Context::background());
  EXPECT_EQ(r.error().message(), "GetQRChannel can only be called when there's no user ID in the client's Store");
  // Nothing was registered: the handler added next is the only one (ids count process-wide).
  const uint32_t id = c->AddEventHandler([](const events::Event&) {});
  EXPECT_FALSE(c->RemoveEventHandler(id - 1));
}

TEST(QRChannel, NoRefsEndInTimeoutAtOnce) {
  PtRig rig({});
  ASSERT_FALSE(rig.client->Connect());
  auto item = rig.next();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Event, "timeout");
  EXPECT_FALSE(rig.next());
  EXPECT_TRUE(eventually([&] { return rig.client->expectedDisconnect.is_set(); }));
  ASSERT_TRUE(rig.srv->wait_gone());
}

namespace {

// A client that never connects, its QR channel taken; events are dispatched by hand.
struct PtChannel {
  std::shared_ptr<log::RecordingLogger> log = log::RecordingLogger::Create();
  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>();
  PtDevice dev;
  std::shared_ptr<Client> client;
  rt::Chan<QRChannelItem> ch;
  PtChannel() {
    client = NewClient(dev.device, log);
    client->Clock = clock;
    ch = *client->GetQRChannel(rt::Context::background());
  }
  std::optional<QRChannelItem> next() { return pt_next(ch); }
};

}  // namespace

TEST(QRChannel, OutcomesCloseTheStreamAndLaterEventsAreDropped) {
  struct Row {
    events::Event evt;
    std::string want;
  };
  const Row rows[] = {
      {events::PairSuccess{}, "success"},
      {events::PairError{{}, {}, "", "", nullptr, Error::New("bad")}, "error"},
      {events::Disconnected{}, "timeout"},
      {events::Connected{}, "err-unexpected-state"},
      {events::LoggedOut{}, "err-unexpected-state"},
      {events::TemporaryBan{}, "err-unexpected-state"},
      {events::ConnectFailure{}, "err-unexpected-state"},
      {events::ClientOutdated{}, "err-client-outdated"},
  };
  for (const auto& r : rows) {
    PtChannel pc;
    pc.client->dispatchEvent(events::QRScannedWithoutMultidevice{});
    pc.client->dispatchEvent(events::PairPasskeyError{Error::New("no passkey"), false});
    pc.client->dispatchEvent(r.evt);
    pc.client->dispatchEvent(events::Connected{});
    auto a = pc.next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Event, "err-scanned-without-multidevice");
    auto b = pc.next();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Event, "error");
    EXPECT_EQ(b->Error.message(), "no passkey");
    auto end = pc.next();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->Event, r.want) << r.want;
    if (r.want == "error") {
      EXPECT_EQ(end->Error.message(), "bad");
    }
    EXPECT_FALSE(pc.next());
    // Dropped while the handler is still registered (logged), then not even seen.
    const std::string dropped = "Dropping event of type *events.Connected, channel is closed";
    // The handler goes away on a task of its own: then an event no longer reaches it.
    EXPECT_TRUE(eventually([&] {
      const auto before = pt_count(pc.log, dropped);
      pc.client->dispatchEvent(events::Connected{});
      return pt_count(pc.log, dropped) == before;
    }));
  }
}

TEST(QRChannel, ARotationRewritesTheShownCodeAndTheRestWithAFreshTimeout) {
  PtChannel pc;
  const std::string oldS = "OLDSECRET", newS = "NEWSECRET";
  std::vector<std::string> codes;
  for (int k = 1; k <= 6; ++k) codes.push_back("c" + std::to_string(k) + "," + oldS + ",9");
  pc.client->dispatchEvent(events::QR{codes});
  for (int k = 1; k <= 2; ++k) {
    auto item = pc.next();
    ASSERT_TRUE(item);
    pc.clock->advance(item->Timeout);
  }
  auto third = pc.next();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Code, codes[2]);
  pc.client->dispatchEvent(events::RotateADVSecret{oldS, newS});
  auto again = pc.next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Code, "c3," + newS + ",9");
  EXPECT_EQ(again->Timeout, 20s);
  for (int k = 4; k <= 6; ++k) {
    pc.clock->advance(20s);
    auto item = pc.next();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Code, "c" + std::to_string(k) + "," + newS + ",9");
  }
  pc.clock->advance(20s);
  auto end = pc.next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Event, "timeout");
}

TEST(QRChannel, ACodeTheFullQueueRefusesClosesTheStreamAndDisconnects) {
  PtChannel pc;
  for (int k = 0; k < 8; ++k) pc.client->dispatchEvent(events::PairPasskeyError{Error::New("e"), false});
  pc.client->dispatchEvent(events::QR{{"c1"}});
  ASSERT_TRUE(eventually([&] { return pc.client->expectedDisconnect.is_set(); }));
  int items = 0;
  while (auto item = pc.next()) {
    EXPECT_EQ(item->Event, "error");
    ++items;
  }
  EXPECT_EQ(items, 8);
  EXPECT_TRUE(test_events::logged(pc.log, "Output channel didn't accept code, exiting QR emitter"));
}

TEST(QRChannel, AnExpectedDisconnectEndsTheEmitterAndLeavesTheStreamOpen) {
  PtChannel pc;
  pc.client->dispatchEvent(events::QR{{"c1", "c2"}});
  ASSERT_TRUE(pc.next());
  pc.client->Disconnect();
  ASSERT_TRUE(eventually([&] { return test_events::logged(pc.log, "Client is expected to disconnect, stopping QR emitter"); }));
  pc.clock->advance(60s);
  pc.client->dispatchEvent(events::PairPasskeyError{Error::New("still open"), false});
  auto item = pc.next();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Event, "error");
}

// Emitters of empty batches (each closes with "timeout"), rotations and late
// puts against the handler's own close: exactly one closing item, and it is the last.
TEST(QRChannel, EventsRacingACloseGiveExactlyOneClosingItem) {
  for (int round = 0; round < 5; ++round) {
    PtChannel pc;
    std::atomic<bool> start{false};
    std::atomic<int> done{0};
    for (int k = 0; k < 100; ++k)
      rt::spawn("test", [&, k] {
        while (!start) std::this_thread::yield();
        if (k % 2) pc.client->dispatchEvent(events::QR{});
        else pc.client->dispatchEvent(events::RotateADVSecret{"a", "z"});
        pc.client->dispatchEvent(events::PairPasskeyError{Error::New("e"), false});
        ++done;
      });
    rt::spawn("test", [&] {
      while (!start) std::this_thread::yield();
      pc.client->dispatchEvent(events::PairSuccess{});
      ++done;
    });
    start = true;
    int closing = 0;
    std::string last;
    while (auto item = pc.next()) {
      closing += item->Event == "success" || item->Event == "timeout";
      last = item->Event;
    }
    EXPECT_EQ(closing, 1) << round;
    EXPECT_TRUE(last == "success" || last == "timeout") << last;
    ASSERT_TRUE(eventually([&] { return done == 101; }));
  }
}

TEST(QRChannel, TheItemsTextFormShowsNoCode) {
  QRChannelItem item;
  item.Event = "code";
  item.Code = "https://x/#ref,secret";
  item.Timeout = 20s;
  const std::string plus = Format("%+v", item), plain = Format("%v", item);
  EXPECT_EQ(plus.find("secret"), std::string::npos) << plus;
  EXPECT_EQ(plain.find("secret"), std::string::npos) << plain;
  EXPECT_NE(plus.find("Event:code"), std::string::npos) << plus;
  EXPECT_EQ(Format("%+v", QRChannelSuccess()),
            "{Event:success Error:<nil> Code: Timeout:0s PasskeyRequest:<nil> PasskeyConfirmation:<nil>}");
}

// ---- notices ------------------------------------------------------------------------

TEST(Passkey, APaddedChallengeFallsBackToTheOptionsQueryAndRewritesTheCodes) {
  PtRig rig({"r1", "r2"});
  ASSERT_FALSE(rig.client->Connect());
  auto first = rig.next();
  ASSERT_TRUE(first && first->Event == "code");
  const std::string oldSecret = util::base64::Encode(rig.dev.device->AdvSecretKey);
  rig.srv->send_frame(rig.phone.passkey_frame(true));
  auto req = rig.next();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Event, "passkey-request");
  ASSERT_TRUE(req->PasskeyRequest && req->PasskeyRequest->PublicKey);
  EXPECT_EQ(req->PasskeyRequest->PublicKey->Challenge, binary::Bytes(32, 0x2a));
  auto again = rig.next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Event, "code");
  const std::string newSecret = util::base64::Encode(rig.dev.device->AdvSecretKey);
  EXPECT_NE(newSecret, oldSecret);
  EXPECT_EQ(again->Code, rig.client->makeQRData(binary::Bytes{'r', '1'}, "9"));
  rig.clock->advance(again->Timeout);
  auto second = rig.next();
  ASSERT_TRUE(second);
  EXPECT_NE(second->Code.find(newSecret), std::string::npos);
  EXPECT_TRUE(rig.client->IsConnected());
  auto iqs = rig.phone.iqs();
  ASSERT_EQ(iqs.size(), 2u);
  EXPECT_EQ(pt_attr(iqs[1], "xmlns"), "md");
  EXPECT_EQ(pt_attr(iqs[1], "type"), "get");
  EXPECT_TRUE(iqs[1].GetOptionalChildByTag({"passkey_request_options"}).second);
  EXPECT_TRUE(test_events::logged(rig.log, "Successfully fetched passkey options after failing to parse notification"));
}

TEST(Passkey, ANodeListChildIsReportedThenBothFailuresGiveOneError) {
  PtDevice dev;
  auto log = log::RecordingLogger::Create();
  auto c = NewClient(dev.device, log);
  // Acknowledged on this thread: no task outlives the test's logger and device.
  c->SynchronousAck = true;
  test_events::EventLog evts;
  evts.attach(*c);
  const auto secret = dev.device->AdvSecretKey;
  binary::Node n{"notification", {{"from", types::ServerJID()}, {"type", std::string("passkey_prologue_request")}},
                 binary::NodeList{binary::Node{"passkey_request_options", {}, binary::NodeList{}}}};
  c->handleNotification(rt::Context::background(), n);
  EXPECT_TRUE(test_events::logged(log, "Failed to parse passkey notification: unexpected content type []binary.Node for "
                             "<passkey_request_options> node"));
  auto errs = evts.all<events::PairPasskeyError>();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_FALSE(errs[0].Continuation);
  EXPECT_EQ(errs[0].Error.message(),
            "failed to parse passkey notification: unexpected content type []binary.Node for "
            "<passkey_request_options> node (fetching key also failed: websocket not connected)");
  EXPECT_TRUE(Is(errs[0].Error, ErrNotConnected()));
  EXPECT_EQ(dev.device->AdvSecretKey, secret);
  EXPECT_EQ(evts.count("RotateADVSecret"), 0u);
  EXPECT_EQ(evts.count("PairPasskeyRequest"), 0u);
}

TEST(Passkey, NoticesFromOtherSendersOnlyWarn) {
  PtDevice dev;
  auto log = log::RecordingLogger::Create();
  auto c = NewClient(dev.device, log);
  // Acknowledged on this thread: no task outlives the test's logger and device.
  c->SynchronousAck = true;
  test_events::EventLog evts;
  evts.attach(*c);
  const auto secret = dev.device->AdvSecretKey;
  const auto other = types::NewJID("123", types::PhoneServer());
  const std::string json = R"({"challenge":"KioqKioqKioqKioqKioqKioqKioqKioqKioqKioqKio"})";
  c->handleNotification(rt::Context::background(),
                        {"notification", {{"from", other}, {"type", std::string("passkey_prologue_request")}},
                         binary::NodeList{binary::Node{"passkey_request_options", {}, binary::Bytes(json.begin(), json.end())}}});
  c->handleNotification(rt::Context::background(),
                        {"notification", {{"from", other}, {"type", std::string("companion_reg_refresh")}},
                         binary::NodeList{binary::Node{"companion_reg_refresh", {}, {}}}});
  c->tryHandlePasskeyContinuationNotification(rt::Context::background(),
                                              {"notification", {{"from", other}, {"type", std::string("crsc_continuation")}}, {}});
  EXPECT_TRUE(test_events::logged(log, "Ignoring passkey notification from non-server JID " + other.String()));
  EXPECT_TRUE(test_events::logged(log, "Ignoring companion reg refresh notification from non-server JID " + other.String()));
  EXPECT_TRUE(test_events::logged(log, "Ignoring passkey continuation notification from non-server JID " + other.String()));
  EXPECT_EQ(dev.device->AdvSecretKey, secret);
  EXPECT_EQ(evts.size(), 0u);

  // From the server: the refresh rotates, the request is taken, the continuation fails once.
  c->handleNotification(rt::Context::background(),
                        {"notification", {{"from", types::ServerJID()}, {"type", std::string("companion_reg_refresh")}},
                         binary::NodeList{binary::Node{"companion_reg_refresh", {}, {}}}});
  EXPECT_EQ(evts.count("RotateADVSecret"), 1u);
  c->handleNotification(rt::Context::background(),
                        {"notification", {{"from", types::ServerJID()}, {"type", std::string("passkey_prologue_request")}},
                         binary::NodeList{binary::Node{"passkey_request_options", {}, binary::Bytes(json.begin(), json.end())}}});
  EXPECT_EQ(evts.count("PairPasskeyRequest"), 1u);
  EXPECT_EQ(evts.count("RotateADVSecret"), 2u);
  c->tryHandlePasskeyContinuationNotification(
      rt::Context::background(), {"notification", {{"from", types::ServerJID()}, {"type", std::string("crsc_continuation")}}, {}});
  auto errs = evts.all<events::PairPasskeyError>();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(errs[0].Continuation);
  EXPECT_EQ(errs[0].Error.message(), "received passkey continuation notification without a linking cache");
  c->handleNotification(rt::Context::background(),
                        {"notification", {{"from", types::ServerJID()}, {"type", std::string("companion_reg_refresh")}}, {}});
  EXPECT_EQ(evts.count("RotateADVSecret"), 2u);
}

TEST(Passkey, LinkCodeStepsEndInTheirErrors) {
  PtDevice dev;
  auto log = log::RecordingLogger::Create();
  auto c = NewClient(dev.device, log);
  // Acknowledged on this thread: no task outlives the test's logger and device.
  c->SynchronousAck = true;
  test_events::EventLog evts;
  evts.attach(*c);
  c->handleNotification(rt::Context::background(),
                        {"notification", {{"type", std::string("link_code_companion_reg")}}, {}});
  c->handleNotification(rt::Context::background(),
                        {"notification", {{"type", std::string("link_code_companion_reg")}},
                         binary::NodeList{binary::Node{"link_code_companion_reg", {}, {}}}});
  ASSERT_TRUE(eventually([&] {
    return test_events::logged(log, "Failed to handle code pair notification: missing <link_code_companion_reg> element in notification") &&
           test_events::logged(log, "Failed to handle code pair notification: received code pair notification without a pending pairing");
  }));
  EXPECT_EQ(evts.size(), 0u);
  c->handleNotification(rt::Context::background(),
                        {"notification", {{"from", types::ServerJID()}, {"type", std::string("crsc_continuation")}}, {}});
  ASSERT_TRUE(eventually([&] { return evts.count("PairPasskeyError") == 1; }));
}

// A debug log of a whole pairing, a rotation included, carries no code, ref, secret or private key.
TEST(Pair, ADebugLogOfAPairingHoldsNoSecrets) {
  PtRig rig({"secretref1", "secretref2"});
  ASSERT_FALSE(rig.client->Connect());
  auto first = rig.next();
  ASSERT_TRUE(first);
  std::vector<std::string> secrets{first->Code, "secretref1", "secretref2",
                                   util::base64::Encode(rig.dev.device->AdvSecretKey)};
  rig.srv->send_frame(rig.phone.companion_reg_refresh_frame());
  auto again = rig.next();
  ASSERT_TRUE(again);
  secrets.push_back(again->Code);
  secrets.push_back(util::base64::Encode(rig.dev.device->AdvSecretKey));
  rig.srv->send_frame(*rig.phone.scan(again->Code, ts::FakePhone::Tamper::none));
  auto outcome = rig.next();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->Event, "success");
  const auto& dev = *rig.dev.device;
  for (const auto* k : {&dev.IdentityKey.Priv, &dev.NoiseKey.Priv, &dev.SignedPreKey.Priv}) {
    secrets.push_back(util::base64::Encode(k->data(), 32));
    secrets.push_back(Format("%x", std::vector<uint8_t>(k->begin(), k->end())));
  }
  secrets.push_back(Format("%x", dev.AdvSecretKey));
  ASSERT_TRUE(eventually([&] { return rig.phone.confirmation().has_value(); }));
  const auto lines = rig.log->Lines();
  EXPECT_GT(lines.size(), 5u);
  for (const auto& l : lines)
    for (const auto& s : secrets) EXPECT_EQ(l.text.find(s), std::string::npos) << l.module << ": " << l.text;
}
