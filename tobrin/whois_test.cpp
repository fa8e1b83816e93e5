// Who is who: privacy and CS tokens, the user query and device lists, groups
// and status recipients, over the loopback responder with scripted answers,
// a real session database file and a FakeClock.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tobrin/binary/binary.h"
#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/store/sqlstore/container.h"
#include "tobrin/store/store.h"
#include "tobrin/testing/eventually.h"
#include "tobrin/testing/scripted_peer.h"
#include "tobrin/testserver/testserver.hpp"
#include "tobrin/util/base64/base64.h"
#include "waAdv/WAAdv.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

using namespace tobrin;
using namespace std::chrono_literals;
namespace ts = tobrin::testserver;
using tobrin::test_wait::eventually;
using types::JID;

namespace {

// Reads the root private key from the handshake test data; WtPeer makes it the root of the
// responder's certificate chain.
keys::KeyPair wt_root() {
  std::ifstream f(TOBRIN_HANDSHAKE_TESTDATA "/handshake_transcript.json");
  std::stringstream ss;
  ss << f.rdbuf();
  std::string h = nlohmann::json::parse(ss.str())["root_private"].get<std::string>();
  keys::Key32 k{};
  // Two hex digits make one byte, so "0a" at the start gives k[0] = 10. Text shorter than 64
  // digits makes substr or stoi throw.
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
  return keys::NewKeyPairFromPrivateKey(k);
}

binary::Node wt_node(const std::string& tag, binary::Attrs attrs = {}, binary::NodeList children = {}) {
  binary::Node n{tag, std::move(attrs), {}};
  // Without children the content keeps its default value instead of becoming an empty list.
  if (!children.empty()) n.Content = std::move(children);
  return n;
}

binary::Node wt_bytes_node(const std::string& tag, binary::Attrs attrs, const std::string& content) {
  return binary::Node{tag, std::move(attrs), binary::Bytes(content.begin(), content.end())};
}

JID wt_pn(const std::string& user, uint16_t device = 0) {
  JID j = types::NewJID(user, types::PhoneServer());
  j.Device = device;
  return j;
}
JID wt_lid(const std::string& user, uint16_t device = 0) {
  JID j = types::NewJID(user, types::LinkedIdServer());
  j.Device = device;
  return j;
}
JID wt_group(const std::string& id) { return types::NewJID(id, types::GroupChatServer()); }

// Joins the list into one text, so a single comparison covers members, order and duplicates.
std::string wt_jids(const std::vector<JID>& list) {
  std::string out;
  for (const auto& j : list) out += (out.empty() ? "" : " ") + j.String();
  return out;
}

// Compares the whole line text for equality; a line that merely contains the text does not count.
bool wt_logged(const std::shared_ptr<log::RecordingLogger>& log, const std::string& text) {
  for (auto& l : log->Lines())
    if (l.text == text) return true;
  return false;
}

// A device of user 111 saved in a real session database file.
struct WtDevice {
  std::filesystem::path dir;
  std::shared_ptr<sqlstore::Container> container;
  std::shared_ptr<store::Device> device;
  // With paired false the device keeps no ID and is not saved, which is the state the
  // not-logged-in test needs.
  explicit WtDevice(bool paired = true) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tobrin-whois-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    auto bg = rt::Context::background();
    container = *sqlstore::Container::New(*bg, "sqlite3", sqldb::FileAddress((dir / "s.db").string()));
    device = container->NewDevice();
    if (paired) {
      device->ID = types::NewADJID("111", 0, 1);
      auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
      account->set_details("test");
      account->set_accountsignaturekey(std::string(32, '\0'));
      account->set_accountsignature(std::string(64, '\0'));
      account->set_devicesignature(std::string(64, '\0'));
      device->Account = std::move(account);
      // An Error converts to true when it holds a failure, so EXPECT_FALSE here, and on the other
      // store calls in these tests, means success.
      EXPECT_FALSE(container->PutDevice(*bg, *device));
    }
  }
  ~WtDevice() {
    // The container is closed before its directory is deleted. The error_code overload reports a
    // failed removal without throwing, which a destructor must not do.
    container->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// A client marked logged in (no login runs) over the loopback responder,
// whose answers the test scripts; its clock stands at `now`.
struct WtPeer {
  // Members are destroyed in reverse order: the client's pointer goes first, then the device
  // files, then the server, and last the peer whose answer function the server was given.
  test_iq::ScriptedPeer peer;
  std::unique_ptr<ts::Server> srv;
  WtDevice dev;
  std::shared_ptr<log::RecordingLogger> log = log::RecordingLogger::Create();
  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>();
  std::shared_ptr<Client> client;
  rt::Ctx ctx = rt::Context::background();

  explicit WtPeer(int64_t now = 1700000000, bool paired = true) : dev(paired) {
    ts::Responder r;
    ts::Chain c;
    c.root = wt_root();
    // The chain is encoded over the responder's own static key, so it must be built from the same
    // r that is moved into the options below.
    r.cert_chain = c.encode(ts::key_bytes(r.static_key.Pub));
    r.answer = peer.answer();
    ts::Options o;
    o.noise = std::move(r);
    srv = std::make_unique<ts::Server>(std::move(o));
    clock->set_wall(rt::WallTime(std::chrono::seconds(now)));
    client = NewClient(dev.device, log);
    // Clock, address and the reconnect setting are put in place before Connect, so the connection
    // already runs with them.
    client->Clock = clock;
    client->WebsocketURL = srv->url();
    client->EnableAutoReconnect = false;
    EXPECT_FALSE(client->Connect());
    client->isLoggedIn = true;
  }
  ~WtPeer() {
    client->Disconnect();
    // Background tasks of the client (pruning, issuing) end before the files go.
    eventually([&] { return client.use_count() == 1; });
  }
  store::Device& d() { return *dev.device; }
  // What the client sent, as text, with the request ids taken out.
  std::vector<std::string> sent(const std::string& xmlns = {}) {
    std::vector<std::string> out;
    // Iterates over copies, so replacing the ids leaves the peer's record as it was. An empty
    // xmlns keeps all nodes.
    for (auto n : peer.sent()) {
      if (!xmlns.empty() && test_iq::attr(n, "xmlns") != xmlns) continue;
      // Ids and the sid of a direct child are swapped for fixed words, which lets tests compare
      // whole requests as literal text.
      if (n.Attrs.contains("id")) n.Attrs["id"] = std::string("ID");
      if (auto* kids = std::get_if<binary::NodeList>(&n.Content))
        for (auto& k : *kids)
          if (k.Attrs.contains("sid")) k.Attrs["sid"] = std::string("SID");
      out.push_back(n.String());
    }
    return out;
  }
};

// The error answer the client turns into "info query returned status <code>: <text>"; group and
// status lookups treat some codes specially.
binary::Node wt_iq_error(int code, const std::string& text) {
  return wt_node("iq", {{"type", "error"}}, {wt_node("error", {{"code", std::to_string(code)}, {"text", text}})});
}

binary::Node wt_result(binary::NodeList children = {}) { return wt_node("iq", {{"type", "result"}}, std::move(children)); }

}  // namespace

// ---- privacy and CS tokens ----------------------------------------------------------------

TEST(WhoisTokens, BucketsCutOffAndDueIssues) {
  // Worked numbers: 1700000000 / 604800 is 2810 and a rest, so the current bucket starts at 2810 *
  // 604800 = 1699488000. Three buckets of 604800 earlier is the cut-off, 1697673600.
  rt::FakeClock clock;
  clock.set_wall(rt::WallTime(std::chrono::seconds(1700000000)));
  EXPECT_EQ(currentTCTokenCutoffTimestamp(clock), types::Time::Unix(1697673600));
  struct Row {
    const char* name;
    types::Time t;
    bool expired, dueAgain;
  };
  // The rows sit on both sides of the two limits. A time equal to the cut-off is still valid, and
  // one equal to the bucket's start needs no new token; one second less changes the answer in both
  // cases.
  const std::vector<Row> rows = {
      {"unset", {}, true, true},
      {"at the cut-off", types::Time::Unix(1697673600), false, true},
      {"a second before it", types::Time::Unix(1697673599), true, true},
      {"the bucket's first second", types::Time::Unix(1699488000), false, false},
      {"now", types::Time::Unix(1700000000), false, false},
      {"the previous bucket's last second", types::Time::Unix(1699487999), false, true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(isTCTokenExpired(clock, r.t), r.expired) << r.name;
    EXPECT_EQ(shouldSendNewTCToken(clock, r.t), r.dueAgain) << r.name;
  }
}

TEST(WhoisTokens, WhomTokensConcern) {
  struct Row {
    JID jid;
    bool concerned;
  };
  // The device number plays no part: 4915 and 4915 with device 3 get the same answer. Groups, the
  // status broadcast, channels, bots and the user "0" are refused.
  const std::vector<Row> rows = {
      {wt_pn("4915"), true},
      {wt_pn("4915", 3), true},
      {wt_lid("8800"), true},
      {wt_pn("0"), false},
      {wt_pn("13135550002"), false},
      {types::NewJID("867051314767696", types::BotAccountServer()), false},
      {wt_group("1203"), false},
      {types::StatusBroadcastJID(), false},
      {types::NewJID("77", types::ChannelServer()), false},
  };
  // Both functions must agree on all rows, so one expected value serves for the two.
  for (const auto& r : rows) {
    EXPECT_EQ(shouldSendTCTokenInChatAction(r.jid), r.concerned) << r.jid.String();
    EXPECT_EQ(shouldSendCsToken(r.jid), r.concerned) << r.jid.String();
  }
}

TEST(WhoisTokens, EnsureAnswersValidTokensAndPrunesTheExpiredOnce) {
  WtPeer p;
  auto& s = *p.d().PrivacyTokens;
  // Four cases: fresh stands exactly at the cut-off, old one second before it, empty has a recent
  // time but no bytes, and mapped has its token stored under its LID 904 instead of the phone
  // number.
  const JID fresh = wt_pn("201"), old = wt_pn("202"), empty = wt_pn("203"), mapped = wt_pn("204");
  ASSERT_FALSE(p.d().LIDs->PutLIDMapping(*p.ctx, wt_lid("904"), mapped));
  ASSERT_FALSE(s.PutPrivacyTokens(*p.ctx, {{fresh, {1, 2}, types::Time::Unix(1697673600), {}},
                                           {old, {3}, types::Time::Unix(1697673599), {}},
                                           {empty, {}, types::Time::Unix(1699999999), {}},
                                           {wt_lid("904"), {9}, types::Time::Unix(1699999999), {}}}));
  // The storage key is the LID when a mapping is known and otherwise the phone user itself; device
  // 7 is dropped both times.
  EXPECT_EQ(p.client->resolveTCTokenStorageLID(p.ctx, wt_pn("204", 7)), wt_lid("904"));
  EXPECT_EQ(p.client->resolveTCTokenStorageLID(p.ctx, wt_pn("201", 7)), fresh);
  auto a = p.client->ensureTCToken(p.ctx, fresh);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, (binary::Bytes{1, 2}));
  // An expired token and an empty one both give an empty value and not an error, so a caller has
  // to check for emptiness as well.
  EXPECT_TRUE(p.client->ensureTCToken(p.ctx, old)->empty());
  EXPECT_TRUE(p.client->ensureTCToken(p.ctx, empty)->empty());
  // Asked by phone number, the lookup still reaches the row stored under LID 904.
  EXPECT_EQ(*p.client->ensureTCToken(p.ctx, mapped), binary::Bytes{9});
  // The first call's pruning run removes only the expired row.
  ASSERT_TRUE(eventually([&] { return !s.GetPrivacyToken(*p.ctx, old)->has_value(); }));
  // The flag drops when the run is over, so the checks that follow see the finished result and not
  // a run still deleting rows.
  ASSERT_TRUE(eventually([&] { return !p.client->tcTokenDBPruneLock.load(); }));
  EXPECT_TRUE(s.GetPrivacyToken(*p.ctx, fresh)->has_value());
  EXPECT_TRUE(wt_logged(p.log, "Removed 1 expired tctokens from DB"));

  // Within 24 hours no second run starts; a day later one does.
  ASSERT_FALSE(s.PutPrivacyTokens(*p.ctx, {{old, {3}, types::Time::Unix(1697000000), {}}}));
  // The clock has not moved since the first run, so this call returns without starting another,
  // although an expired row is there again.
  p.client->deleteExpiredPrivacyTokens();
  EXPECT_FALSE(p.client->tcTokenDBPruneLock.load());
  EXPECT_TRUE(s.GetPrivacyToken(*p.ctx, old)->has_value());
  // Exactly 24 hours is enough: the next run is due once the 86400 seconds have passed, not one
  // second later.
  p.clock->advance(std::chrono::hours(24));
  p.client->deleteExpiredPrivacyTokens();
  EXPECT_TRUE(eventually([&] { return !s.GetPrivacyToken(*p.ctx, old)->has_value(); }));
  EXPECT_EQ(p.peer.count(), p.peer.count("w:p"));  // keepalives only: pruning sends nothing
}

TEST(WhoisTokens, NotLoggedInAndAHeldFlag) {
  WtPeer p(1700000000, false);
  // Without a paired device the answer is ErrNotLoggedIn, which differs from the empty token of a
  // contact that has none.
  EXPECT_TRUE(Is(p.client->ensureTCToken(p.ctx, wt_pn("1")).error(), ErrNotLoggedIn()));
  // A run under way: a trigger returns at once and changes nothing.
  p.client->tcTokenDBPruneLock = true;
  p.client->deleteExpiredPrivacyTokens();
  // The last-run time is still unset, so the held flag stopped the call before it could claim a
  // run.
  EXPECT_TRUE(p.client->lastTCTokenDBPrune.IsZero());
  p.client->tcTokenDBPruneLock = false;
}

TEST(WhoisTokens, SenderTimestampMap) {
  WtPeer p;
  auto& c = *p.client;
  const JID k = wt_lid("55");
  // The result tells whether the map holds a valid time for the user after the call. An unset time
  // and one a second before the cut-off are refused, and the map stays empty.
  EXPECT_FALSE(c.validateAndSetTCTokenSenderTS(k, {}));
  EXPECT_FALSE(c.validateAndSetTCTokenSenderTS(k, types::Time::Unix(1697673599)));
  EXPECT_TRUE(c.getTCTokenSenderTS(k).IsZero());
  // Stored with device 4 and read back without a device: the map's key is the user alone.
  EXPECT_TRUE(c.validateAndSetTCTokenSenderTS(wt_lid("55", 4), types::Time::Unix(1698000000)));
  EXPECT_EQ(c.getTCTokenSenderTS(k), types::Time::Unix(1698000000));
  // The map's value wins over whatever the store had.
  EXPECT_TRUE(c.validateAndSetTCTokenSenderTS(k, {}));
  // True again, but because of the entry already there; the newer time passed in does not replace
  // 1698000000.
  EXPECT_TRUE(c.validateAndSetTCTokenSenderTS(k, types::Time::Unix(1699999000)));
  EXPECT_EQ(c.getTCTokenSenderTS(k), types::Time::Unix(1698000000));
  // Seven days later the next set sweeps entries before the new cut-off.
  c.setTCTokenSenderTS(wt_lid("56"), types::Time::Unix(1700000000));
  // The clock now stands at 1701209600, whose bucket starts at 1700697600, so the cut-off is
  // 1698883200. The entry at 1698000000 falls before it and is swept; the one at 1700000000 stays.
  p.clock->advance(std::chrono::hours(24 * 14));
  c.setTCTokenSenderTS(wt_lid("57"), types::Time::Unix(1701209600));
  EXPECT_TRUE(c.getTCTokenSenderTS(k).IsZero());
  EXPECT_EQ(c.getTCTokenSenderTS(wt_lid("56")), types::Time::Unix(1700000000));
}

TEST(WhoisTokens, IssuingRecordsTheSenderTimestampOnlyOnSuccess) {
  WtPeer p;
  const JID contact = wt_lid("66");
  ASSERT_FALSE(p.d().PrivacyTokens->PutPrivacyTokens(*p.ctx, {{contact, {7}, types::Time::Unix(1699999999), {}}}));
  // A single success answer is queued, so the first issue succeeds and the second, for another
  // contact, gets the peer's 500.
  p.peer.add("privacy", wt_result());
  p.client->issuePrivacyTokenAndSave(wt_lid("66", 2), types::Time::Unix(1700000000));
  // Issuing runs in the background, so the stored row is polled for instead of read once.
  ASSERT_TRUE(eventually([&] {
    auto t = p.d().PrivacyTokens->GetPrivacyToken(*p.ctx, contact);
    return t && *t && (*t)->SenderTimestamp == types::Time::Unix(1700000000);
  }));
  EXPECT_EQ(p.client->getTCTokenSenderTS(contact), types::Time::Unix(1700000000));
  // The request names the contact without device 2 and carries the same time that is then recorded
  // as the sender timestamp.
  EXPECT_EQ(p.sent("privacy"),
            std::vector<std::string>{"<iq id=\"ID\" to=\"" + types::PhoneServer() +
                                     "\" type=\"set\" xmlns=\"privacy\"><tokens><token jid=\"66@" +
                                     types::LinkedIdServer() + "\" t=\"1700000000\" type=\"trusted_contact\"/></tokens></iq>"});
  // No answer left: a 500 error, logged; the map stays as it was.
  const JID other = wt_lid("67");
  p.client->issuePrivacyTokenAndSave(other, types::Time::Unix(1700000000));
  ASSERT_TRUE(eventually([&] {
    return wt_logged(p.log, "Failed to issue privacy token for 67@" + types::LinkedIdServer() +
                                ": info query returned status 500: internal-server-error");
  }));
  // The failure leaves no sender timestamp, so a later check still sees this contact as due for a
  // token.
  EXPECT_TRUE(p.client->getTCTokenSenderTS(other).IsZero());
}

TEST(WhoisTokens, CsTokenIsTheHMACOfTheLIDUnderTheSalt) {
  WtPeer p;
  const JID withLID = wt_pn("301"), without = wt_pn("302");
  // One contact gets a known LID and the other does not, because the token is computed over the
  // LID.
  ASSERT_FALSE(p.d().LIDs->PutLIDMapping(*p.ctx, wt_lid("9301"), withLID));
  EXPECT_TRUE(p.client->generateCsToken(p.ctx, withLID).empty());  // no salt yet
  // Storing an empty salt reports no error and leaves the stored salt empty.
  EXPECT_FALSE(p.client->storeNCTSalt(p.ctx, {}));
  EXPECT_TRUE(p.d().NCTSalt->GetNCTSalt(*p.ctx)->empty());
  const binary::Bytes salt{0x73, 0x61, 0x6c, 0x74};
  ASSERT_FALSE(p.client->storeNCTSalt(p.ctx, salt));
  // The HMAC input is the LID as text without a device, "9301@" and the server name, with the salt
  // as key.
  const std::string text = "9301@" + types::LinkedIdServer();
  binary::Bytes want(32);
  unsigned int len = 0;
  // Computes the expected value directly with OpenSSL; SHA-256 gives 32 bytes, the size of the
  // buffer.
  HMAC(EVP_sha256(), salt.data(), 4, reinterpret_cast<const uint8_t*>(text.data()), text.size(), want.data(), &len);
  // Phone device 5 and LID device 2 lead to the same token, since both resolve to the bare LID.
  EXPECT_EQ(p.client->generateCsToken(p.ctx, wt_pn("301", 5)), want);
  EXPECT_EQ(p.client->generateCsToken(p.ctx, wt_lid("9301", 2)), want);
  // An empty token is the answer whenever one can't be made: no known LID, an account that tokens
  // don't concern, or a group.
  EXPECT_TRUE(p.client->generateCsToken(p.ctx, without).empty());
  EXPECT_TRUE(p.client->generateCsToken(p.ctx, wt_pn("0")).empty());
  EXPECT_TRUE(p.client->generateCsToken(p.ctx, wt_group("1")).empty());
  ASSERT_FALSE(p.client->clearNCTSalt(p.ctx));
  // The LID mapping is still stored here, so the empty result comes from the cleared salt alone.
  EXPECT_TRUE(p.client->generateCsToken(p.ctx, withLID).empty());
  // The salt's bytes never reach a log line.
  for (const auto& l : p.log->Lines()) EXPECT_EQ(l.text.find("73616c74"), std::string::npos) << l.text;
}

// ---- users and device lists -----------------------------------------------------------------

TEST(WhoisUsers, BadInputsSendNothing) {
  WtPeer p;
  struct Row {
    JID jid;
    std::string text;
  };
  const std::vector<Row> rows = {
      {wt_group("1203"), "unknown user server '" + types::GroupChatServer() + "'"},
      {types::NewJID("55", types::ChannelServer()), "unknown user server '" + types::ChannelServer() + "'"},
  };
  for (const auto& r : rows) {
    // The list also holds a valid phone user, yet one address from an unknown server fails the
    // whole call before a request goes out.
    auto res = p.client->usync(p.ctx, {wt_pn("1"), r.jid}, "query", "message", {});
    EXPECT_EQ(res.error().message(), r.text);
  }
  // The extras are passed as a list, but a second element is an error instead of being ignored.
  auto two = p.client->usync(p.ctx, {wt_pn("1")}, "query", "message", {}, {UsyncQueryExtras{}, UsyncQueryExtras{}});
  EXPECT_EQ(two.error().message(), "only one extra parameter may be provided to usync()");
  // Answers without their element.
  p.peer.add("usync", wt_result({wt_node("usync")}));
  EXPECT_EQ(p.client->GetUserDevices(p.ctx, {wt_pn("2")}).error().message(),
            "missing <list> element in response to usync query");
  p.peer.add("fbid:devices", wt_result());
  EXPECT_EQ(p.client->GetUserDevices(p.ctx, {types::NewJID("3", types::MessengerUserServer())}).error().message(),
            "missing <users> element in response to fbid devices query");
  // Two requests in all, one from each GetUserDevices call; the three usync calls with bad input
  // added none.
  EXPECT_EQ(p.peer.count(), 2u);
}

TEST(WhoisUsers, UserNodesByServer) {
  WtPeer p;
  p.peer.add("usync", wt_result({wt_node("usync", {}, {wt_node("list")})}));
  UsyncQueryExtras extras;
  // Two entries name the same bot, and the expected request carries the persona of the later one.
  extras.BotListInfo = {{wt_pn("13135550002"), "first"}, {wt_pn("13135550002"), "later"}};
  const JID bot = wt_pn("13135550002"), other_bot = wt_pn("13135550005");
  // The four users show four forms: a legacy phone user goes out as a contact element, a listed
  // bot with its persona, an unlisted bot with an empty profile, and a plain user by JID with its
  // device 4 removed.
  ASSERT_TRUE(p.client->usync(p.ctx, {types::NewJID("77", types::LegacyPhoneServer()), bot, other_bot, wt_pn("88", 4)},
                              "m", "c", {wt_node("devices", {{"version", "2"}})}, {extras}));
  const std::string list = "<list><user><contact>77@" + types::LegacyPhoneServer() + "</contact></user><user jid=\"" +
                           bot.String() + "\"><bot><profile persona_id=\"later\"/></bot></user><user jid=\"" +
                           other_bot.String() + "\"><bot><profile/></bot></user><user jid=\"88@" +
                           types::PhoneServer() + "\"/></list>";
  EXPECT_EQ(p.sent("usync").at(0), "<iq id=\"ID\" to=\"" + types::PhoneServer() +
                                       "\" type=\"get\" xmlns=\"usync\"><usync context=\"c\" index=\"0\" last=\"true\" "
                                       "mode=\"m\" sid=\"SID\"><query><devices version=\"2\"/></query>" +
                                       list + "</usync></iq>");
}

TEST(WhoisUsers, DeviceListsAreQueriedOnceAndServedFromTheCache) {
  WtPeer p;
  const JID a = wt_pn("401"), bot = types::NewJID("867051314767696", types::BotAccountServer()),
            fb = types::NewJID("9001", types::MessengerUserServer());
  // The usync answer gives user 401 the devices 0 and 2.
  p.peer.add("usync", wt_result({wt_node(
                          "usync", {},
                          {wt_node("list", {},
                                   {wt_node("user", {{"jid", a.String()}},
                                            {wt_node("devices", {},
                                                     {wt_node("device-list", {},
                                                              {wt_node("device", {{"id", "0"}}),
                                                               wt_node("device", {{"id", "2"}, {"key-index", "1"}})}),
                                                      wt_node("key-index-list", {{"ts", "1"}})})})})})}));
  // The second device has no id and must not show up in the result.
  p.peer.add("fbid:devices",
             wt_result({wt_node("users", {},
                                {wt_node("user", {{"jid", fb.String()}},
                                         {wt_node("devices", {{"dhash", "fbhash"}},
                                                  {wt_node("device", {{"id", "5"}}), wt_node("device")})})})}));
  // User 401 is passed twice, and the bot is returned as it is without a query of its own.
  auto got = p.client->GetUserDevices(p.ctx, {a, a, bot, fb});
  ASSERT_TRUE(got) << got.error().message();
  // The order is the bot, then the devices from usync, then those of the Messenger user, and not
  // the order of the arguments. Device 0 appears as the plain user JID.
  EXPECT_EQ(wt_jids(*got), bot.String() + " " + a.String() + " " + wt_pn("401", 2).String() + " 9001:5@" +
                               types::MessengerUserServer());
  // The request lists the user twice because duplicates in the input are not merged, while the
  // result has the devices once.
  const std::string user = "<user jid=\"" + a.String() + "\"/>";
  EXPECT_EQ(p.sent("usync"),
            std::vector<std::string>{"<iq id=\"ID\" to=\"" + types::PhoneServer() +
                                     "\" type=\"get\" xmlns=\"usync\"><usync context=\"message\" index=\"0\" "
                                     "last=\"true\" mode=\"query\" sid=\"SID\"><query><devices version=\"2\"/></query>"
                                     "<list>" + user + user + "</list></usync></iq>"});
  EXPECT_EQ(p.sent("fbid:devices"),
            std::vector<std::string>{"<iq id=\"ID\" to=\"" + types::PhoneServer() +
                                     "\" type=\"get\" xmlns=\"fbid:devices\"><users><user jid=\"" + fb.String() +
                                     "\"/></users></iq>"});
  {
    std::lock_guard lk(p.client->userDevicesCacheLock);
    // For a phone user the cached hash is computed from the device list; for a Messenger user it
    // is the dhash sent by the server.
    EXPECT_EQ(p.client->userDevicesCache.at(a).dhash, participantListHashV2({a, wt_pn("401", 2)}));
    EXPECT_EQ(p.client->userDevicesCache.at(fb).dhash, "fbhash");
  }
  auto again = p.client->GetUserDevices(p.ctx, {a, bot, fb});
  ASSERT_TRUE(again);
  // Four devices, the bot, 401, 401:2 and 9001:5, now come without a further request.
  EXPECT_EQ(again->size(), 4u);
  EXPECT_EQ(p.peer.count(), 2u);
  // An entry with an empty list counts as absent.
  {
    std::lock_guard lk(p.client->userDevicesCacheLock);
    p.client->userDevicesCache[a].devices.clear();
  }
  // The emptied entry forces a new query, and with no answer left that query fails; the count of
  // two usync requests proves that it was sent.
  EXPECT_TRUE(p.client->GetUserDevices(p.ctx, {a}).error());
  EXPECT_EQ(p.peer.count("usync"), 2u);
}

TEST(WhoisUsers, SeventeenMessengerUsersGoOutAsFifteenAndTwo) {
  WtPeer p;
  std::vector<JID> users;
  binary::NodeList answer;
  // Seventeen users exceed one batch of fifteen. The scripted answer covers users 5000 to 5014,
  // the first batch.
  for (int k = 0; k < 17; ++k) {
    users.push_back(types::NewJID(std::to_string(5000 + k), types::MessengerUserServer()));
    if (k < 15)
      answer.push_back(wt_node("user", {{"jid", users.back().String()}},
                               {wt_node("devices", {}, {wt_node("device", {{"id", "1"}})})}));
  }
  p.peer.add("fbid:devices", wt_result({wt_node("users", {}, std::move(answer))}));
  // An error in a later batch fails the whole call, even though the first batch was answered.
  auto r = p.client->GetUserDevices(p.ctx, users);  // the second batch gets a 500
  EXPECT_EQ(r.error().message(), "failed to send usync query: info query returned status 500: internal-server-error");
  auto sent = p.peer.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].GetChildByTag({"users"}).GetChildren().size(), 15u);
  EXPECT_EQ(sent[1].GetChildByTag({"users"}).GetChildren().size(), 2u);
  std::lock_guard lk(p.client->userDevicesCacheLock);
  EXPECT_EQ(p.client->userDevicesCache.size(), 15u);  // the first batch's entries stay
}

TEST(WhoisUsers, DeviceListParsing) {
  const JID pn = wt_pn("5"), lid = wt_lid("6");
  // Wraps device nodes in the two outer elements, so a row needs to list just the devices.
  auto list = [](binary::NodeList devs) { return wt_node("devices", {}, {wt_node("device-list", {}, std::move(devs))}); };
  struct Row {
    const char* name;
    JID user;
    binary::Node node;
    std::string want;
  };
  // In the long row a missing id, a foreign tag and the unreadable "x" are skipped. The id 65537
  // is narrowed to 16 bits and comes out as device 1. Hosted devices move to the hosted server
  // that matches the user's kind, LID or phone.
  const std::vector<Row> rows = {
      {"not a devices node", pn, wt_node("user"), ""},
      {"no device-list", pn, wt_node("devices"), ""},
      {"ids, a missing id, another tag", pn,
       list({wt_node("device", {{"id", "0"}}), wt_node("device"), wt_node("other", {{"id", "3"}}),
             wt_node("device", {{"id", "x"}}), wt_node("device", {{"id", "65537"}})}),
       pn.String() + " 5:1@" + types::PhoneServer()},
      {"hosted on a LID user", lid, list({wt_node("device", {{"id", "99"}, {"is_hosted", "true"}})}),
       "6:99@" + types::HostedLinkedIdServer()},
      {"hosted on a phone user", pn, list({wt_node("device", {{"id", "99"}, {"is_hosted", "true"}})}),
       "5:99@" + types::HostedPhoneServer()},
  };
  for (const auto& r : rows) EXPECT_EQ(wt_jids(parseDeviceList(r.user, r.node)), r.want) << r.name;
}

TEST(WhoisUsers, ParticipantHash) {
  // The hash of an empty list is that of empty input. Six bytes make exactly eight Base64
  // characters, so there is no padding to remove.
  EXPECT_EQ(participantListHashV2({}), "2:47DEQpj8");
  const JID a = wt_pn("1"), b = wt_lid("2", 3);
  // The texts are sorted before hashing, so the order of the participants must not change the
  // result.
  EXPECT_EQ(participantListHashV2({a, b}), participantListHashV2({b, a}));
  std::string joined = "1.0:0@" + types::PhoneServer() + "2.0:3@" + types::LinkedIdServer();
  // Puts the smaller text first, as the sort would, so the test does not depend on how the two
  // server names compare.
  if (b.ADString() < a.ADString()) joined = b.ADString() + a.ADString();
  uint8_t digest[32];
  SHA256(reinterpret_cast<const uint8_t*>(joined.data()), joined.size(), digest);
  EXPECT_EQ(participantListHashV2({a, b}), "2:" + util::base64::EncodeRawStd(digest, 6));
}

TEST(WhoisUsers, VerifiedNames) {
  WAWebProtobufsVnameCert::VerifiedNameCertificate::Details details;
  details.set_verifiedname("Shop");
  details.set_serial(7);
  WAWebProtobufsVnameCert::VerifiedNameCertificate cert;
  // The details travel as serialized bytes inside the certificate, so decoding takes two steps.
  cert.set_details(details.SerializeAsString());
  const std::string good = cert.SerializeAsString();
  struct Row {
    const char* name;
    binary::Node node;
    bool some, fails;
  };
  // A missing element, and content that is not bytes, mean "no verified name" without an error.
  // Bytes that do not decode as a certificate are the one failing row.
  const std::vector<Row> rows = {
      {"another tag", wt_node("verified_name"), false, false},
      {"no verified_name", wt_node("business"), false, false},
      {"not bytes", wt_node("business", {}, {wt_node("verified_name", {}, {wt_node("x")})}), false, false},
      {"not a certificate", wt_node("business", {}, {wt_bytes_node("verified_name", {}, "\xff\xff")}), false, true},
      {"a certificate", wt_node("business", {}, {wt_bytes_node("verified_name", {{"v", "2"}, {"verified_level", "high"}}, good)}),
       true, false},
  };
  for (const auto& r : rows) {
    auto vn = parseVerifiedName(r.node);
    EXPECT_EQ(bool(vn.error()), r.fails) << r.name;
    // The Result holds an optional, so both layers are checked: the first for success, the second
    // for a name being there.
    EXPECT_EQ(vn.has_value() && vn->has_value(), r.some) << r.name;
    if (r.some) {
      EXPECT_EQ(verifiedNameText(**vn), "Shop");
      EXPECT_EQ((*vn)->Version, 2u);
      EXPECT_EQ((*vn)->VerifiedLevel, "high");
    }
  }
}

TEST(WhoisUsers, UserInfoStoresTheLIDPairAndTheBusinessName) {
  WtPeer p;
  std::vector<std::string> names;
  // Collects the name events as text. The count matters as well, because the name is stored under
  // two identities but announced once.
  p.client->AddEventHandler([&](const events::Event& e) {
    if (auto* b = e.As<events::BusinessName>()) names.push_back(b->JID.String() + "=" + b->NewBusinessName);
  });
  WAWebProtobufsVnameCert::VerifiedNameCertificate::Details details;
  details.set_verifiedname("Shop");
  WAWebProtobufsVnameCert::VerifiedNameCertificate cert;
  cert.set_details(details.SerializeAsString());
  const JID a = wt_pn("501"), lid = wt_lid("9501");
  // The query carries the user's stored privacy token.
  ASSERT_FALSE(p.d().PrivacyTokens->PutPrivacyTokens(*p.ctx, {{a, {1, 2}, types::Time::Unix(1699999999), {}}}));
  p.peer.add("usync",
             wt_result({wt_node(
                 "usync", {},
                 {wt_node("list", {},
                          {wt_node("user", {{"jid", a.String()}},
                                   {wt_node("business", {}, {wt_bytes_node("verified_name", {}, cert.SerializeAsString())}),
                                    wt_bytes_node("status", {}, "away"), wt_node("picture", {{"id", "p1"}}),
                                    wt_node("devices", {}, {wt_node("device-list", {}, {wt_node("device", {{"id", "0"}})})}),
                                    wt_node("lid", {{"val", lid.String()}})}),
                           wt_node("user", {{"jid", wt_pn("502").String()}})})})}));
  // The second user's answer has no child elements; it must still get an entry, with an empty LID.
  auto info = p.client->GetUserInfo(p.ctx, {a, wt_pn("502")});
  ASSERT_TRUE(info) << info.error().message();
  const auto& ua = info->at(a);
  EXPECT_EQ(ua.Status, "away");
  EXPECT_EQ(ua.PictureID, "p1");
  EXPECT_EQ(ua.LID, lid);
  EXPECT_EQ(wt_jids(ua.Devices), a.String());
  // The name from the certificate goes to the contact store and the event, while the returned
  // record leaves VerifiedName unset.
  EXPECT_FALSE(ua.VerifiedName.has_value());
  EXPECT_TRUE(info->at(wt_pn("502")).LID.IsEmpty());
  // The lid element of the answer becomes a stored mapping, so later lookups can go from phone to
  // LID without asking.
  EXPECT_EQ(*p.d().LIDs->GetLIDForPN(*p.ctx, a), lid);
  // The business name is readable under the phone number and under the LID, whichever identity a
  // later message uses.
  EXPECT_EQ(p.d().Contacts->GetContact(*p.ctx, a)->BusinessName, "Shop");
  EXPECT_EQ(p.d().Contacts->GetContact(*p.ctx, lid)->BusinessName, "Shop");
  EXPECT_EQ(names, std::vector<std::string>{a.String() + "=Shop"});
  const std::string q = p.sent("usync").at(0);
  EXPECT_NE(q.find("mode=\"full\""), std::string::npos) << q;
  // The token bytes {1, 2} print as 0102. User 502 has no stored token and goes out without a
  // tctoken element.
  EXPECT_NE(q.find("<query><business><verified_name/></business><status/><picture/><devices version=\"2\"/><lid/></query>"
                   "<list><user jid=\"" + a.String() + "\"><tctoken>0102</tctoken></user><user jid=\"" +
                   wt_pn("502").String() + "\"/></list>"),
            std::string::npos)
      << q;
}

TEST(WhoisUsers, ABusinessNameWithoutAnotherIdentityStoresOneRowAndIsAnnounced) {
  WtPeer p;
  std::vector<std::string> seen;
  p.client->AddEventHandler([&](const events::Event& e) {
    if (auto* b = e.As<events::BusinessName>()) seen.push_back(b->JID.String() + "," + b->OldBusinessName + "," + b->NewBusinessName);
  });
  // No other identity is passed and no mapping is stored for 701, so one row is written. The
  // second call repeats the name and raises no event.
  p.client->updateBusinessName(p.ctx, wt_pn("701"), std::nullopt, "Shop");
  p.client->updateBusinessName(p.ctx, wt_pn("701"), std::nullopt, "Shop");
  p.client->updateBusinessName(p.ctx, wt_pn("701"), std::nullopt, "Shop Two");
  // The fields are JID, old name and new name: the first event has an empty old name, and the
  // second shows "Shop" replaced.
  EXPECT_EQ(seen, (std::vector<std::string>{wt_pn("701").String() + ",,Shop", wt_pn("701").String() + ",Shop,Shop Two"}));
  auto all = p.d().Contacts->GetAllContacts(*p.ctx);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

TEST(WhoisUsers, PushNamesAndHistory) {
  WtPeer p;
  std::vector<std::string> seen;
  p.client->AddEventHandler([&](const events::Event& e) {
    if (auto* n = e.As<events::PushName>())
      seen.push_back(n->JID.String() + "," + n->JIDAlt.String() + "," + n->OldPushName + "," + n->NewPushName);
  });
  const JID a = wt_pn("601"), lid = wt_lid("9601");
  ASSERT_FALSE(p.d().LIDs->PutLIDMapping(*p.ctx, lid, a));
  // Device 4 is dropped, and although no alternative address is passed, the event carries the LID
  // found through the stored mapping.
  p.client->updatePushName(p.ctx, wt_pn("601", 4), std::nullopt, "Ann");
  p.client->updatePushName(p.ctx, a, std::nullopt, "Ann");  // unchanged: no event
  EXPECT_EQ(seen, std::vector<std::string>{a.String() + "," + lid.String() + ",,Ann"});
  // The name is also saved under the LID, not just under the phone number that was passed.
  EXPECT_EQ(p.d().Contacts->GetContact(*p.ctx, lid)->PushName, "Ann");

  // Three records, one case each: the name "-" is not stored, an ID that does not parse is logged
  // and skipped, and the last one is saved. A bad record must not stop those after it.
  std::vector<WAWebProtobufsHistorySync::Pushname> names(3);
  names[0].set_id(wt_pn("602").String());
  names[0].set_pushname("-");
  names[1].set_id("a.b.c@x");
  names[1].set_pushname("Bad");
  names[2].set_id(wt_pn("603").String());
  names[2].set_pushname("Cy");
  p.client->handleHistoricalPushNames(p.ctx, names);
  EXPECT_FALSE(p.d().Contacts->GetContact(*p.ctx, wt_pn("602"))->Found);
  EXPECT_EQ(p.d().Contacts->GetContact(*p.ctx, wt_pn("603"))->PushName, "Cy");
  // The count in the log line is that of the records received, 3, although a single name ends up
  // in the store.
  EXPECT_TRUE(wt_logged(p.log, "Updating contact store with 3 push names from history sync"));
  EXPECT_TRUE(wt_logged(p.log, "Failed to parse user ID 'a.b.c@x' in push name history sync: unexpected number of dots in JID"));
  // Still the one event from before: names from history are stored without being announced.
  EXPECT_EQ(seen.size(), 1u);
}

// ---- groups ------------------------------------------------------------------------------

namespace {

binary::Node wt_group_answer(const std::string& id, binary::NodeList participants, binary::Attrs extra = {}) {
  binary::Attrs attrs = std::move(extra);
  // Set after extra is taken over, so the id argument wins over an id given there.
  attrs["id"] = id;
  return wt_result({wt_node("group", std::move(attrs), std::move(participants))});
}

}  // namespace

TEST(WhoisGroups, StoreFailuresAreLoggedAndStopNoLookup) {
  WtPeer p;
  const Error down = Error::New("database is down");
  // These stores are created with the error "database is down", the text expected at the end of
  // the log lines below.
  p.d().LIDs = std::make_shared<store::NoopStore>(down);
  p.d().Contacts = std::make_shared<store::NoopStore>(down);
  const JID a = wt_pn("801");
  p.peer.add("usync",
             wt_result({wt_node("usync", {},
                                {wt_node("list", {},
                                         {wt_node("user", {{"jid", a.String()}}, {wt_node("lid", {{"val", wt_lid("9801").String()}})})})})}));
  auto info = p.client->GetUserInfo(p.ctx, {a});
  ASSERT_TRUE(info) << info.error().message();
  // The LID comes from the server's answer, so the caller gets it although the mapping could not
  // be saved.
  EXPECT_EQ(info->at(a).LID, wt_lid("9801"));
  EXPECT_TRUE(wt_logged(p.log, "Failed to place LID mappings from USync call"));
  p.peer.add("w:g2", wt_group_answer("1203", {wt_node("participant", {{"jid", wt_lid("71").String()},
                                                                     {"phone_number", wt_pn("71").String()},
                                                                     {"display_name", "x"}})}));
  auto group = p.client->getCachedGroupData(p.ctx, wt_group("1203"));
  ASSERT_TRUE(group) << group.error().message();
  // The member list is complete although both writes about the members failed.
  EXPECT_EQ(group->Members.size(), 1u);
  EXPECT_TRUE(wt_logged(p.log, "Failed to store LID mappings for members of 1203@" + types::GroupChatServer() +
                                   ": database is down"));
  EXPECT_TRUE(wt_logged(p.log, "Failed to store redacted phones for members of 1203@" + types::GroupChatServer() +
                                   ": database is down"));
  p.client->updatePushName(p.ctx, a, std::nullopt, "Ann");
  EXPECT_TRUE(wt_logged(p.log, "Failed to save push name of " + a.String() + " in device store: database is down"));
}

TEST(WhoisGroups, AnUncachedGroupIsQueriedOnceAndItsMembersStored) {
  WtPeer p;
  const JID g = wt_group("1203"), m1 = wt_lid("71"), m2 = wt_pn("72");
  // The first member comes with a LID, a phone number and a redacted phone; the second has a phone
  // address and no LID. That difference decides what is stored for each.
  p.peer.add("w:g2", wt_group_answer("1203",
                                     {wt_node("participant", {{"jid", m1.String()},
                                                              {"phone_number", wt_pn("71").String()},
                                                              {"display_name", "+49∙∙∙71"},
                                                              {"type", "superadmin"}}),
                                      wt_node("participant", {{"jid", m2.String()}, {"display_name", "Two"}})},
                                     {{"addressing_mode", "lid"}}));
  auto got = p.client->getCachedGroupData(p.ctx, g);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->AddressingMode, "lid");
  EXPECT_FALSE(got->CommunityAnnouncementGroup);
  EXPECT_EQ(wt_jids(got->Members), m1.String() + " " + m2.String());
  EXPECT_EQ(p.sent("w:g2"), std::vector<std::string>{"<iq id=\"ID\" to=\"" + g.String() +
                                                     "\" type=\"get\" xmlns=\"w:g2\"><query request=\"interactive\"/></iq>"});
  // The participant's attributes give the pair, so resolving phone 71 needs no separate user
  // query.
  EXPECT_EQ(*p.d().LIDs->GetLIDForPN(*p.ctx, wt_pn("71")), m1);
  EXPECT_EQ(p.d().Contacts->GetContact(*p.ctx, m1)->RedactedPhone, "+49∙∙∙71");
  EXPECT_FALSE(p.d().Contacts->GetContact(*p.ctx, m2)->Found);  // no LID: no redacted phone
  // Served from the cache: the request count stays at one.
  ASSERT_TRUE(p.client->getCachedGroupData(p.ctx, g));
  EXPECT_EQ(p.peer.count(), 1u);
}

TEST(WhoisGroups, QueryFailures) {
  WtPeer p;
  // The peer gives out its queued answers in order, so these four belong to the four lookups
  // below, one each.
  p.peer.add("w:g2", wt_iq_error(404, "item-not-found"));
  p.peer.add("w:g2", wt_iq_error(403, "forbidden"));
  p.peer.add("w:g2", wt_result());
  p.peer.add("w:g2", wt_result({wt_node("group", {{"size", "many"}, {"id", "9"}})}));
  auto notFound = p.client->getCachedGroupData(p.ctx, wt_group("1"));
  EXPECT_EQ(notFound.error().message(), "that group does not exist");
  // The returned error matches the plain sentinel through Is and still yields the server's error
  // through As, so callers can test for either.
  EXPECT_TRUE(Is(notFound.error(), ErrGroupNotFound()));
  ASSERT_NE(As<IQError>(notFound.error()), nullptr);
  EXPECT_EQ(As<IQError>(notFound.error())->Code, 404);
  auto forbidden = p.client->getGroupInfo(p.ctx, wt_group("2"), true);
  EXPECT_TRUE(Is(forbidden.error(), ErrNotInGroup()));
  EXPECT_EQ(forbidden.error().message(), "you're not participating in that group");
  EXPECT_EQ(p.client->getGroupInfo(p.ctx, wt_group("3"), true).error().message(),
            "missing <group> element in response to group info query");
  auto bad = p.client->getGroupInfo(p.ctx, wt_group("9"), true);
  EXPECT_EQ(bad.error().message(), "[failed to parse int in attribute 'size': strconv.ParseInt: parsing \"many\": invalid syntax]");
  // An attribute error does not discard the group: this Result holds both an error and a value,
  // and a caller that wants complete data has to look at the error too.
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->JID, wt_group("9"));
  // Nothing was cached, not even the group that was parsed with an error.
  std::lock_guard lk(p.client->groupCacheLock);
  EXPECT_TRUE(p.client->groupCache.empty());
}

TEST(WhoisGroups, AnAnswerAboutAnotherGroupIsNotHandedOutAsAnEmptyGroup) {
  WtPeer p;
  // The request asks for group 123 and the answer describes 456. Passing it on would make 123 look
  // like a group without members.
  p.peer.add("w:g2", wt_group_answer("456", {wt_node("participant", {{"jid", wt_pn("1").String()}})}));
  auto got = p.client->getCachedGroupData(p.ctx, wt_group("123"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrGroupNotFound()));
  EXPECT_EQ(got.error().message(), "that group does not exist (the answer described 456@" + types::GroupChatServer() + ")");
  std::lock_guard lk(p.client->groupCacheLock);
  // Nothing is cached under the requested ID, so a later call asks the server again.
  EXPECT_FALSE(p.client->groupCache.contains(wt_group("123")));
}

TEST(WhoisGroups, GroupElements) {
  WtPeer p;
  // Parses a group element directly, without a request; the id is fixed at 5, which the cache
  // lookup further down relies on.
  auto parse = [&](binary::Attrs attrs, binary::NodeList kids) {
    attrs["id"] = std::string("5");
    auto n = wt_node("group", std::move(attrs), std::move(kids));
    test_iq::make_jids(n);
    return p.client->parseGroupNode(n);
  };
  auto bare = parse({{"subject", "S"}, {"s_t", "10"}, {"size", "3"}}, {});
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->Participants.empty());
  EXPECT_EQ(bare->Name, "S");
  EXPECT_EQ(bare->NameSetAt, types::Time::Unix(10));
  // The count comes from the size attribute, so it can be 3 while the participant list is empty.
  EXPECT_EQ(bare->ParticipantCount, 3);

  // Five participants cover the two roles, a second identity, and add requests with and without an
  // error; the other children cover the group's settings. The unknown element at the end must not
  // make parsing fail.
  auto full = parse({}, {wt_node("participant", {{"jid", wt_pn("1").String()}, {"type", "admin"}}),
                         wt_node("participant", {{"jid", wt_pn("2").String()}, {"type", "superadmin"}}),
                         wt_node("participant", {{"jid", wt_pn("3").String()}, {"lid", wt_lid("93").String()}}),
                         wt_node("participant", {{"jid", wt_pn("4").String()}, {"error", "0"}}, {wt_node("add_request", {{"code", "c"}})}),
                         wt_node("participant", {{"jid", wt_pn("5").String()}, {"error", "403"}},
                                 {wt_node("add_request", {{"code", "c"}, {"expiration", "99"}})}),
                         wt_node("ephemeral", {{"expiration", "604800"}}), wt_node("announcement"),
                         wt_node("default_sub_group"), wt_node("description", {{"id", "d1"}, {"t", "20"}},
                                                                {wt_bytes_node("body", {}, "topic")}),
                         wt_node("parent", {{"default_membership_approval_mode", "request_required"}}),
                         wt_bytes_node("member_add_mode", {}, "admin_add"), wt_node("unknown_thing")});
  ASSERT_TRUE(full) << full.error().message();
  ASSERT_EQ(full->Participants.size(), 5u);
  EXPECT_TRUE(full->Participants[0].IsAdmin);
  EXPECT_FALSE(full->Participants[0].IsSuperAdmin);
  // A superadmin is an admin too, so checking IsAdmin is enough for ordinary admin rights.
  EXPECT_TRUE(full->Participants[1].IsAdmin && full->Participants[1].IsSuperAdmin);
  // Given a phone JID and a lid attribute, both identities are filled in.
  EXPECT_EQ(full->Participants[2].LID, wt_lid("93"));
  EXPECT_EQ(full->Participants[2].PhoneNumber, wt_pn("3"));
  // With error 0 the add_request child is not taken over; with 403, as for the next participant,
  // it is.
  EXPECT_FALSE(full->Participants[3].AddRequest.has_value());
  ASSERT_TRUE(full->Participants[4].AddRequest.has_value());
  EXPECT_EQ(full->Participants[4].Error, 403);
  EXPECT_EQ(full->Participants[4].AddRequest->Expiration, types::Time::Unix(99));
  EXPECT_EQ(full->DisappearingTimer, 604800u);
  EXPECT_TRUE(full->IsAnnounce && full->IsDefaultSubGroup && full->IsParent);
  EXPECT_EQ(full->Topic, "topic");
  EXPECT_EQ(full->TopicID, "d1");
  EXPECT_EQ(full->MemberAddMode, "admin_add");
  EXPECT_EQ(full->DefaultMembershipApprovalMode, "request_required");
  auto [lids, phones] = p.client->cacheGroupInfo(*full, true);
  // Only participant 3 has both identities, hence one pair. None has a display name, so there are
  // no redacted phones.
  ASSERT_EQ(lids.size(), 1u);
  EXPECT_TRUE(phones.empty());
  // Read from the entry that cacheGroupInfo has just made; no answer is scripted in this test, so
  // a query would fail.
  EXPECT_TRUE(p.client->getCachedGroupData(p.ctx, wt_group("5"))->CommunityAnnouncementGroup);

  // 4294967297 is 2^32 + 1 and is narrowed to 32 bits, which leaves 1. The first ephemeral element
  // lacks its attribute and is logged, and the second one still takes effect.
  auto wide = parse({}, {wt_node("ephemeral"), wt_node("ephemeral", {{"expiration", "4294967297"}})});
  ASSERT_TRUE(wide);  // a child's errors are only logged
  EXPECT_EQ(wide->DisappearingTimer, 1u);
  EXPECT_TRUE(wt_logged(p.log, "Possibly failed to parse ephemeral element in group node: [didn't find required attribute 'expiration']"));
}

namespace {

// One row of the table of changes that must fail: the children of a notification and the exact
// error text expected for them.
struct WtChange {
  const char* name;
  binary::NodeList children;
  std::string error;  // empty: parses
};

// All notifications come from group 88, at 1700000000, by LID 8. Later expectations such as the
// topic's author and time refer back to these values.
binary::Node wt_notification(binary::NodeList children) {
  auto n = wt_node("notification",
                   {{"from", wt_group("88").String()}, {"t", "1700000000"}, {"participant", wt_lid("8").String()},
                    {"type", "w:gp2"}},
                   std::move(children));
  test_iq::make_jids(n);
  return n;
}

}  // namespace

TEST(WhoisGroups, Creations) {
  WtPeer p;
  auto create = wt_notification({wt_node("create", {{"reason", "invite"}, {"key", "k"}},
                                         {wt_node("group", {{"id", "88"}},
                                                  {wt_node("participant", {{"jid", wt_lid("8").String()},
                                                                           {"phone_number", wt_pn("8").String()},
                                                                           {"display_name", "+1∙∙8"}})})})});
  // The addressing mode is given on the notification itself, not on the group element, and must
  // reach both the event and the cache.
  create.Attrs["addressing_mode"] = std::string("lid");
  auto r = p.client->parseGroupNotification(create);
  ASSERT_TRUE(r) << r.error().message();
  // As gives null for another kind of event, so the pointer is checked before its fields are read.
  const auto* joined = r->Event.As<events::JoinedGroup>();
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(joined->Reason, "invite");
  EXPECT_EQ(joined->CreateKey, "k");
  EXPECT_EQ(joined->AddressingMode, "lid");
  EXPECT_EQ(*joined->Sender, wt_lid("8"));
  // The pair and the redacted phone are handed back to the caller, which stores them; parsing
  // itself does not report them as saved.
  EXPECT_EQ(r->LIDPairs.size(), 1u);
  EXPECT_EQ(r->RedactedPhones.size(), 1u);
  EXPECT_EQ(p.client->getCachedGroupData(p.ctx, wt_group("88"))->AddressingMode, "lid");
  // Creation filled the cache, so reading the group right after it sent no request.
  EXPECT_EQ(p.peer.count(), 0u);

  struct Row {
    const char* name;
    binary::Node node;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"no group", wt_notification({wt_node("create")}), "group create notification didn't contain group info"},
      {"bad group", wt_notification({wt_node("create", {}, {wt_node("group")})}),
       "failed to parse group info in create notification: [didn't find required attribute 'id']"},
  };
  for (const auto& row : rows) EXPECT_EQ(p.client->parseGroupNotification(row.node).error().message(), row.error) << row.name;
}

TEST(WhoisGroups, Changes) {
  // A participant with both identities, so that a change also reveals a LID pair.
  const auto pl = [](const std::string& user) {
    return wt_node("participant", {{"jid", wt_lid(user).String()}, {"phone_number", wt_pn(user).String()}});
  };
  // Each row breaks one required part of a change. In the last one a valid "locked" comes first,
  // and the bad element after it still fails the whole notification instead of giving a partial
  // event.
  const std::vector<WtChange> rows = {
      {"announcement without v_id", {wt_node("announcement")},
       "group change announcement element doesn't contain required attributes: [didn't find required attribute 'v_id']"},
      {"description without body", {wt_node("description", {{"id", "d"}})},
       "group change description has unexpected body: <description id=\"d\"/>"},
      {"link without group", {wt_node("link", {{"link_type", "sub_group"}})}, "missing <group> element in group link"},
      {"unlink with a bad group", {wt_node("unlink", {{"unlink_type", "t"}, {"unlink_reason", "r"}}, {wt_node("group")})},
       "failed to parse group unlink node in group change: [didn't find required attribute 'id']"},
      {"subject without s_t", {wt_node("subject", {{"subject", "S"}})},
       "group change subject element doesn't contain required attributes: [didn't find required attribute 's_t']"},
      {"a good change before a bad one", {wt_node("locked"), wt_node("ephemeral")},
       "group change ephemeral element doesn't contain required attributes: [didn't find required attribute 'expiration']"},
  };
  WtPeer p;
  for (const auto& r : rows)
    EXPECT_EQ(p.client->parseGroupNotification(wt_notification(r.children)).error().message(), r.error) << r.name;
  // The time belongs to the notification and not to a single change, so its absence is reported
  // with a different text.
  auto missing = wt_notification({wt_node("locked")});
  missing.Attrs.erase("t");
  EXPECT_EQ(p.client->parseGroupNotification(missing).error().message(),
            "group change doesn't contain required attributes: [didn't find required attribute 't']");

  // Several changes in one notification are gathered into a single event. The add list also holds
  // a participant without a jid and a foreign tag, both of which are skipped.
  auto ok = p.client->parseGroupNotification(wt_notification(
      {wt_node("add", {{"v_id", "2"}, {"reason", "invite"}}, {pl("1"), wt_node("participant"), wt_node("other")}),
       wt_node("remove", {{"v_id", "3"}, {"prev_v_id", "2"}}, {pl("2")}),
       wt_node("description", {{"id", "d2"}}, {wt_node("delete")}), wt_node("invite", {{"code", "AbC"}}),
       wt_node("link", {{"link_type", "sub_group"}}, {wt_node("group", {{"id", "99"}, {"subject", "Sub"}}, {wt_node("default_sub_group")})}),
       wt_node("not_ephemeral"), wt_node("create"), wt_node("suspended")}));
  ASSERT_TRUE(ok) << ok.error().message();
  const auto* evt = ok->Event.As<events::GroupInfo>();
  ASSERT_NE(evt, nullptr);
  EXPECT_EQ(wt_jids(evt->Join), wt_lid("1").String());
  EXPECT_EQ(wt_jids(evt->Leave), wt_lid("2").String());
  EXPECT_EQ(evt->JoinReason, "invite");
  // The add carries version 2 and the remove version 3 with predecessor 2; the event keeps the
  // values of the later list.
  EXPECT_EQ(evt->ParticipantVersionID, "3");
  EXPECT_EQ(evt->PrevParticipantVersionID, "2");
  ASSERT_EQ(ok->LIDPairs.size(), 1u);  // the last list's pairs
  EXPECT_EQ(ok->LIDPairs[0].PN, wt_pn("2"));
  ASSERT_TRUE(evt->Topic.has_value());
  // A delete child in place of a body marks the topic as removed, and this is accepted where a
  // missing body alone is an error.
  EXPECT_TRUE(evt->Topic->TopicDeleted);
  EXPECT_EQ(evt->Topic->TopicID, "d2");
  // The description names neither author nor time, so both are taken from the notification.
  EXPECT_EQ(evt->Topic->TopicSetBy, wt_lid("8"));
  EXPECT_EQ(evt->Topic->TopicSetAt, types::Time::Unix(1700000000));
  EXPECT_EQ(*evt->NewInviteLink, "https://invite.invalid/AbC");
  ASSERT_TRUE(evt->Link.has_value());
  EXPECT_EQ(evt->Link->Group.JID, wt_group("99"));
  EXPECT_TRUE(evt->Link->Group.IsDefaultSubGroup);
  EXPECT_EQ(evt->Link->Group.Name, "Sub");
  // not_ephemeral gives a present value that says false, which is different from an event that
  // does not mention the timer.
  EXPECT_FALSE(evt->Ephemeral->IsEphemeral);
  EXPECT_TRUE(evt->Suspended);
  ASSERT_EQ(evt->UnknownChanges.size(), 1u);
  // A create that follows other changes is not treated as a new group; it is kept among the
  // unknown changes.
  EXPECT_EQ(evt->UnknownChanges[0].Tag, "create");
}

TEST(WhoisGroups, JoinsAndLeavesEditTheCachedMembers) {
  WtPeer p;
  types::GroupInfo g;
  g.JID = wt_group("88");
  // Seeds the cache with members 1, 2 and 3 in this order; the rows below edit this one entry in
  // turn.
  for (const char* u : {"1", "2", "3"}) {
    types::GroupParticipant m;
    m.JID = wt_lid(u);
    g.Participants.push_back(m);
  }
  p.client->cacheGroupInfo(g, true);
  const auto change = [](binary::NodeList kids) { return wt_notification(std::move(kids)); };
  const auto member = [](const std::string& u) { return wt_node("participant", {{"jid", wt_lid(u).String()}}); };
  struct Row {
    const char* name;
    binary::Node node;
    std::string members;
  };
  // The rows build on each other. Removing the first member moves the last one into its place, so
  // 1 2 3 becomes 3 2 and code must not rely on the order. Adding a present member changes
  // nothing, and a promotion of an unlisted user does not add that user.
  const std::vector<Row> rows = {
      {"remove of a stranger", change({wt_node("remove", {}, {member("9")})}), "1 2 3"},
      {"remove the first", change({wt_node("remove", {}, {member("1")})}), "3 2"},
      {"add a member again", change({wt_node("add", {}, {member("2")})}), "3 2"},
      {"add a new one", change({wt_node("add", {}, {member("4")})}), "3 2 4"},
      {"a promotion", change({wt_node("promote", {}, {member("5")})}), "3 2 4"},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(p.client->parseGroupNotification(r.node)) << r.name;
    std::string users;
    auto cached = p.client->getCachedGroupData(p.ctx, g.JID);
    // No answer is scripted, so a successful read here also shows that the entry stayed in the
    // cache after the change.
    ASSERT_TRUE(cached) << r.name;
    for (const auto& m : cached->Members) users += (users.empty() ? "" : " ") + m.User;
    EXPECT_EQ(users, r.members) << r.name;
  }
  // A group that is not cached stays so.
  auto other = change({wt_node("add", {}, {member("1")})});
  // The same kind of change, now for group 77. An entry made from it would hold one member and
  // pass for the complete list.
  other.Attrs["from"] = wt_group("77");
  ASSERT_TRUE(p.client->parseGroupNotification(other));
  std::lock_guard lk(p.client->groupCacheLock);
  EXPECT_FALSE(p.client->groupCache.contains(wt_group("77")));
}

// ---- status broadcast ----------------------------------------------------------------------

namespace {

binary::Node wt_privacy(binary::NodeList lists) { return wt_result({wt_node("privacy", {}, std::move(lists))}); }
binary::Node wt_list(binary::Attrs attrs, const std::vector<JID>& users) {
  binary::NodeList kids;
  for (const auto& u : users) kids.push_back(wt_node("user", {{"jid", u.String()}}));
  // A user without a jid and an element with another tag are added to all lists, so the rows also
  // check that both are skipped.
  kids.push_back(wt_node("user"));
  kids.push_back(wt_node("other", {{"jid", wt_pn("999").String()}}));
  return wt_node("list", std::move(attrs), std::move(kids));
}

// Writes a list as type, "*" when it is the default, a colon and the users; several are joined
// with "; ". An empty default contacts list becomes "contacts*:".
std::string wt_privacy_text(const std::vector<types::StatusPrivacy>& list) {
  std::string out;
  for (const auto& sp : list) out += (out.empty() ? "" : "; ") + sp.Type + (sp.IsDefault ? "*" : "") + ":" + wt_jids(sp.List);
  return out;
}

}  // namespace

TEST(WhoisBroadcast, StatusPrivacyAnswers) {
  struct Row {
    const char* name;
    binary::Node answer;
    std::string want;  // or the error
  };
  // The default list is moved to the front, because callers take the first as the setting in
  // force. No lists and a 404 both give the built-in default, while a 500 is passed on as an
  // error. One faulty list fails the whole answer.
  const std::vector<Row> rows = {
      {"the default second", wt_privacy({wt_list({{"type", "blacklist"}}, {wt_pn("1")}),
                                         wt_list({{"type", "whitelist"}, {"default", "true"}}, {wt_pn("2")})}),
       "whitelist*:" + wt_pn("2").String() + "; blacklist:" + wt_pn("1").String()},
      {"no lists", wt_privacy({wt_node("other")}), "contacts*:"},
      {"lists without a privacy element", wt_result({wt_list({{"type", "contacts"}}, {})}), "contacts:"},
      {"not found", wt_iq_error(404, "item-not-found"), "contacts*:"},
      {"a list without type", wt_privacy({wt_list({{"type", "contacts"}}, {}), wt_list({}, {})}),
       "[didn't find required attribute 'type']"},
      {"a bad default", wt_privacy({wt_list({{"type", "contacts"}, {"default", "maybe"}}, {})}),
       "[failed to parse bool in attribute 'default': strconv.ParseBool: parsing \"maybe\": invalid syntax]"},
      {"another error", wt_iq_error(500, "internal-server-error"), "info query returned status 500: internal-server-error"},
  };
  WtPeer p;
  // All answers are queued first and used up in the same order by the second loop, so the two
  // loops must go over the same rows.
  for (const auto& r : rows) p.peer.add("status", r.answer);
  for (const auto& r : rows) {
    auto got = p.client->GetStatusPrivacy(p.ctx);
    EXPECT_EQ(got ? wt_privacy_text(*got) : got.error().message(), r.want) << r.name;
  }
  EXPECT_EQ(p.sent("status").at(0), "<iq id=\"ID\" to=\"" + types::PhoneServer() + "\" type=\"get\" xmlns=\"status\"><privacy/></iq>");
}

TEST(WhoisBroadcast, Recipients) {
  WtPeer p;
  auto& contacts = *p.d().Contacts;
  // Contacts 1 and 2 have saved names, while 3 is known by push name alone and must not be among
  // the recipients.
  ASSERT_FALSE(contacts.PutContactName(*p.ctx, wt_pn("1"), "Ann", "Ann"));
  ASSERT_FALSE(contacts.PutContactName(*p.ctx, wt_pn("2"), "Bo", "Bo"));
  ASSERT_FALSE(contacts.PutPushName(*p.ctx, wt_pn("3"), "Pushed only").error());
  // Other broadcast lists are refused before the privacy query, as the request count of zero
  // shows.
  EXPECT_EQ(p.client->getBroadcastListParticipants(p.ctx, types::NewJID("list1", types::BroadcastListServer())).error().message(),
            "sending to non-status broadcast lists is not yet supported");
  EXPECT_EQ(p.peer.count(), 0u);
  // Five answers for the five status calls that follow; the last one is used by the call made
  // without an own ID.
  p.peer.add("status", wt_privacy({wt_list({{"type", "whitelist"}, {"default", "true"}}, {wt_pn("5"), wt_pn("5")})}));
  p.peer.add("status", wt_privacy({wt_list({{"type", "whitelist"}, {"default", "true"}}, {wt_lid("111")})}));
  p.peer.add("status", wt_privacy({wt_list({{"type", "blacklist"}, {"default", "true"}}, {wt_pn("2")})}));
  p.peer.add("status", wt_privacy({wt_list({{"type", "contacts"}, {"default", "true"}}, {wt_pn("2")})}));
  p.peer.add("status", wt_privacy({wt_list({{"type", "blacklist"}}, {})}));
  const JID own = wt_pn("111");
  // Recipients taken from the contact store are compared sorted, so these tests don't fix the
  // order in which contacts are read.
  auto sorted = [](std::vector<JID> l) {
    std::sort(l.begin(), l.end(), [](const JID& a, const JID& b) { return a.String() < b.String(); });
    return wt_jids(l);
  };
  const JID status = types::StatusBroadcastJID();
  // A whitelist is used as it stands, with its duplicate, and the own address is added at the end.
  EXPECT_EQ(wt_jids(*p.client->getBroadcastListParticipants(p.ctx, status)),
            wt_pn("5").String() + " " + wt_pn("5").String() + " " + own.String());
  // The whitelist already holds the own user part 111, though under the LID server, so no second
  // own address is added.
  EXPECT_EQ(wt_jids(*p.client->getBroadcastListParticipants(p.ctx, status)), wt_lid("111").String());
  // A blacklist starts from the saved contacts 1 and 2 and takes out 2; the own address is added
  // here as well.
  EXPECT_EQ(sorted(*p.client->getBroadcastListParticipants(p.ctx, status)), sorted({wt_pn("1"), own}));
  // With type "contacts" the users in the list are ignored, so contact 2 stays in.
  EXPECT_EQ(sorted(*p.client->getBroadcastListParticipants(p.ctx, status)), sorted({wt_pn("1"), wt_pn("2"), own}));
  // Without an own ID the own address can't be added, so the call fails with ErrNotLoggedIn even
  // though an answer is waiting.
  p.d().ID.reset();
  EXPECT_TRUE(Is(p.client->getBroadcastListParticipants(p.ctx, status).error(), ErrNotLoggedIn()));
  // No answer left: the query's error, wrapped.
  EXPECT_EQ(p.client->getStatusBroadcastRecipients(p.ctx).error().message(),
            "failed to get status privacy: info query returned status 500: internal-server-error");
}
