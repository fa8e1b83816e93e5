// Notifications, chat states, presence, privacy settings and calls over the
// loopback responder with scripted answers, a real session database file and
// a FakeClock: the router and its acknowledgement policies, pre-key counts,
// identity changes, device lists, pictures, the blocklist, status texts,
// privacy tokens, channel updates, mex documents, app-state notices, and the
// four live signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tobrin/binary/binary.h"
#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/store/sqlstore/container.h"
#include "tobrin/store/store.h"
#include "tobrin/testing/eventually.h"
#include "tobrin/testing/scripted_peer.h"
#include "tobrin/testserver/testserver.hpp"
#include "waAdv/WAAdv.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace notification_test {

using namespace tobrin;
using namespace std::chrono_literals;
namespace ts = tobrin::testserver;
using tobrin::test_wait::eventually;
using types::JID;

namespace {

// Builds the root key that NtPeer uses for the responder's certificate chain. The transcript
// stores it as hex, two digits a byte, so byte i comes from position 2 * i: byte 3 is read from
// digits 6 and 7. Text that runs out early or is not hex throws from substr or stoi, which fails
// the test before any connection is tried.
keys::KeyPair nt_root() {
  std::ifstream f(TOBRIN_HANDSHAKE_TESTDATA "/handshake_transcript.json");
  std::stringstream ss;
  ss << f.rdbuf();
  std::string h = nlohmann::json::parse(ss.str())["root_private"].get<std::string>();
  keys::Key32 k{};
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
  return keys::NewKeyPairFromPrivateKey(k);
}

binary::Node nt_node(const std::string& tag, binary::Attrs attrs = {}, binary::NodeList children = {}) {
  binary::Node n{tag, std::move(attrs), {}};
  // With no children the content stays unset, so a leaf such as <count/> differs from a node that
  // holds an empty list.
  if (!children.empty()) n.Content = std::move(children);
  test_iq::make_jids(n);
  return n;
}

// The content is a byte string here, where nt_node gives a child list. The handlers under test
// tell the two apart: a token or a status text counts only when it arrives as bytes. Empty text
// still gives byte content, not an unset one.
binary::Node nt_bytes(const std::string& tag, binary::Attrs attrs, const std::string& content) {
  binary::Node n{tag, std::move(attrs), binary::Bytes(content.begin(), content.end())};
  test_iq::make_jids(n);
  return n;
}

// Device 0 is the bare user address, the form the device cache is keyed by in these tests; any
// other number names one device of that user.
JID nt_pn(const std::string& user, uint16_t device = 0) {
  JID j = types::NewJID(user, types::PhoneServer());
  j.Device = device;
  return j;
}
JID nt_lid(const std::string& user, uint16_t device = 0) {
  JID j = types::NewJID(user, types::LinkedIdServer());
  j.Device = device;
  return j;
}
std::string PN() { return types::PhoneServer(); }
std::string LID() { return types::LinkedIdServer(); }

// A device of user 111 (LID 777) saved in a real session database file.
struct NtDevice {
  // Each instance has a directory of its own, so two peers in one test, or test processes running
  // side by side, never open the same database.
  std::filesystem::path dir;
  std::shared_ptr<sqlstore::Container> container;
  std::shared_ptr<store::Device> device;
  NtDevice() {
    // mkdtemp writes the chosen name over the six X characters in place, which is why the template
    // is a mutable string and is assigned to dir only after the call succeeds.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tobrin-notification-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    auto bg = rt::Context::background();
    container = *sqlstore::Container::New(*bg, "sqlite3", sqldb::FileAddress((dir / "s.db").string()));
    device = container->NewDevice();
    // This client is device 1 of the account under both addresses, 111 and 777. The own-device
    // tests rely on this pair: a list given for 111 must also appear under 777.
    device->ID = types::NewADJID("111", 0, 1);
    device->LID = nt_lid("777", 1);
    auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
    account->set_details("test");
    account->set_accountsignaturekey(std::string(32, '\0'));
    account->set_accountsignature(std::string(64, '\0'));
    account->set_devicesignature(std::string(64, '\0'));
    // The account has to be attached before PutDevice, as the device is saved once and the tests
    // don't save it again.
    device->Account = std::move(account);
    // PutDevice returns an error value that tests false on success. The many EXPECT_FALSE and
    // ASSERT_FALSE checks around store calls and Connect read the same way: false means no error.
    EXPECT_FALSE(container->PutDevice(*bg, *device));
  }
  ~NtDevice() {
    // The database is closed before its directory goes. The error_code form of remove_all keeps a
    // failed removal from throwing out of the destructor.
    container->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// A client marked logged in over the loopback responder, whose answers the
// test scripts; its events are recorded.
struct NtPeer {
  // Member order matters because destruction runs backwards. The server holds the answer function
  // obtained from this peer, so the peer comes first and goes last; the client comes after the
  // device, log and clock it was given.
  test_iq::ScriptedPeer peer;
  std::unique_ptr<ts::Server> srv;
  NtDevice dev;
  std::shared_ptr<log::RecordingLogger> log = log::RecordingLogger::Create();
  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>();
  std::shared_ptr<Client> client;
  rt::Ctx ctx = rt::Context::background();
  // This lock and the event list are declared after the client and so are destroyed before it. The
  // destructor body must therefore stop the client first, as its event handler writes to both.
  mutable std::mutex evMu;
  std::vector<events::Event> evs;

  // Prepares a responder whose certificate chain covers its own static key, points the client at
  // it and connects. With connect set to false everything is set up the same way but no socket is
  // opened, which the app-state test needs.
  explicit NtPeer(bool connect = true) {
    ts::Responder r;
    ts::Chain c;
    c.root = nt_root();
    r.cert_chain = c.encode(ts::key_bytes(r.static_key.Pub));
    r.answer = peer.answer();
    ts::Options o;
    o.noise = std::move(r);
    srv = std::make_unique<ts::Server>(std::move(o));
    // Wall time is fixed at 1700000000. Notices carry t = 1700000100, so an expected 1700000100 in
    // an event shows that the time was taken from the notice and not from the clock.
    clock->set_wall(rt::WallTime(std::chrono::seconds(1700000000)));
    client = NewClient(dev.device, log);
    // Clock, address and reconnect policy are set before Connect, so the connection is made with
    // them in place.
    client->Clock = clock;
    client->WebsocketURL = srv->url();
    client->EnableAutoReconnect = false;
    // Records events of every type in dispatch order. It is registered first, so a handler that a
    // test adds later and that reports failure does not keep the event out of this list.
    client->AddEventHandler([this](const events::Event& e) {
      std::lock_guard lk(evMu);
      evs.push_back(e);
    });
    if (connect) {
      EXPECT_FALSE(client->Connect());
      // The responder performs no login exchange, so the flag is set by hand for the code that
      // asks for a logged-in client.
      client->isLoggedIn = true;
    }
  }
  ~NtPeer() {
    client->Disconnect();
    // Background tasks may still hold the client after Disconnect. The wait ends when this shared
    // pointer is the last one, so no task is left to touch the event list or the database while
    // they are torn down.
    eventually([&] { return client.use_count() == 1; });
  }
  store::Device& d() { return *dev.device; }
  // Returns copies of the events of one type, in dispatch order, taken under the lock. Tests can
  // index the result while further events arrive, but must call again to see those.
  template <class T>
  std::vector<T> events() const {
    std::lock_guard lk(evMu);
    std::vector<T> out;
    for (const auto& e : evs)
      if (const T* t = e.As<T>()) out.push_back(*t);
    return out;
  }
  std::size_t eventCount() const {
    std::lock_guard lk(evMu);
    return evs.size();
  }
  // Compares the whole text of a line, so a test using it has to spell out every variable part.
  // loggedCount is for lines whose tail is not fixed, such as dumps and error texts.
  bool logged(const std::string& text) const {
    for (const auto& l : log->Lines())
      if (l.text == text) return true;
    return false;
  }
  std::size_t loggedCount(const std::string& prefix) const {
    std::size_t n = 0;
    // rfind with position 0 tests only the start of the text, and the bool adds 0 or 1 to the
    // count.
    for (const auto& l : log->Lines()) n += l.text.rfind(prefix, 0) == 0;
    return n;
  }
  // An empty xmlns accepts any namespace, as needed for acks, which tests look up by tag alone.
  // The result is what the peer has received so far, so frames sent from another task need an
  // eventually around the call.
  std::vector<binary::Node> sent(const std::string& tag, const std::string& xmlns = {}) const {
    std::vector<binary::Node> out;
    for (const auto& n : peer.sent())
      if (n.Tag == tag && (xmlns.empty() || test_iq::attr(n, "xmlns") == xmlns)) out.push_back(n);
    return out;
  }
  std::vector<JID> cached(const JID& j) {
    std::lock_guard lk(client->userDevicesCacheLock);
    auto it = client->userDevicesCache.find(j);
    // An absent entry and an entry with no devices both come back as an empty list; isCached tells
    // them apart.
    return it == client->userDevicesCache.end() ? std::vector<JID>{} : it->second.devices;
  }
  bool isCached(const JID& j) {
    std::lock_guard lk(client->userDevicesCacheLock);
    return client->userDevicesCache.contains(j);
  }
  // Replaces any earlier entry. The default hash is not one that participantListHashV2 computed
  // for the list, so a test can see whether a change kept the stored value or wrote a new one.
  void cache(const JID& j, std::vector<JID> devices, std::string dhash = "server-hash") {
    std::lock_guard lk(client->userDevicesCacheLock);
    client->userDevicesCache[j] = deviceCache{std::move(devices), std::move(dhash)};
  }
  std::string dhash(const JID& j) {
    std::lock_guard lk(client->userDevicesCacheLock);
    // at() throws for an address that is not cached, so call this only after the entry is known to
    // exist.
    return client->userDevicesCache.at(j).dhash;
  }
};

binary::Node nt_result(binary::NodeList children = {}) { return nt_node("iq", {{"type", "result"}}, std::move(children)); }

binary::Node nt_notice(const std::string& type, const std::string& from, binary::NodeList children = {},
                       binary::Attrs extra = {}) {
  binary::Attrs attrs{{"from", from}, {"id", "n-" + type}, {"t", "1700000100"}, {"type", type}};
  // Extra attributes are written last and win over the defaults, so a caller can replace even the
  // id or the time. The default id follows the type: "picture" gives "n-picture", which is the id
  // the ack must repeat.
  for (const auto& [k, v] : extra) attrs[k] = v;
  binary::Node n = nt_node("notification", std::move(attrs), std::move(children));
  // PN() alone is a server name with no user part. The sender is set to the server's JID value
  // after the node is built, so a notice from the server has the same kind of attribute as one
  // from a contact.
  if (from == PN()) n.Attrs["from"] = types::ServerJID();
  return n;
}

// A device-list change child: tag, device_hash, the device and its LID.
binary::Node nt_change(const std::string& tag, const std::string& hash, const JID& device,
                       const std::optional<JID>& lid = std::nullopt, const std::string& lidHash = "") {
  // The device address goes in as a JID value, so its device number is kept without passing
  // through text.
  binary::Attrs dattrs{{"jid", device}};
  if (lid) dattrs["lid"] = *lid;
  binary::Attrs cattrs{{"device_hash", hash}};
  // The LID hash is left out when empty, so a change can name only the phone device. The LID
  // device and its hash are two separate arguments and are normally given together.
  if (!lidHash.empty()) cattrs["device_lid_hash"] = lidHash;
  return nt_node(tag, std::move(cattrs), {nt_node("device", std::move(dattrs))});
}

}  // namespace

// ---- the router and its acknowledgements ---------------------------------------------------

TEST(NotificationRouter, EveryNoticeIsAcknowledgedUnderBothPolicies) {
  NtPeer p;
  // Asynchronous: the ack leaves on its own task, whatever the notice holds.
  binary::Node noType = nt_node("notification", {{"from", types::ServerJID()}, {"id", "a-1"}});
  p.client->handleNotification(p.ctx, noType);
  p.client->handleNotification(p.ctx, nt_notice("novel_kind", PN()));
  ASSERT_TRUE(eventually([&] { return p.sent("ack").size() == 2; }));
  EXPECT_TRUE(p.logged("Unhandled notification with type novel_kind"));
  EXPECT_EQ(p.loggedCount("Unhandled notification"), 1u);
  std::vector<std::string> acks;
  for (auto n : p.sent("ack")) acks.push_back(n.String());
  // The two acks come from separate tasks and may arrive in either order. Sorting their text puts
  // "a-1" before "n-novel_kind", so the comparisons below are stable.
  std::sort(acks.begin(), acks.end());
  // The ack turns the notice's from into to and repeats the id. The type is copied only if the
  // notice had one, hence no type attribute here.
  EXPECT_EQ(acks[0], "<ack class=\"notification\" id=\"a-1\" to=\"" + PN() + "\"/>");
  EXPECT_EQ(acks[1], "<ack class=\"notification\" id=\"n-novel_kind\" to=\"" + PN() + "\" type=\"novel_kind\"/>");

  // Synchronous: sent when the router returns, withheld when a group event's handler fails.
  p.client->SynchronousAck = true;
  p.client->handleNotification(p.ctx, nt_notice("picture", "5550@" + PN()));
  ASSERT_TRUE(eventually([&] { return p.sent("ack").size() == 3; }));
  // The handler reports failure for group events and success for everything else, so only the
  // group notice loses its ack. The recorder still sees the event, as the count of one shows.
  const uint32_t failing = p.client->AddEventHandlerWithSuccessStatus(
      [](const events::Event& e) { return !e.Is<events::GroupInfo>(); });
  binary::Node group = nt_notice("w:gp2", "120363000000000009@" + types::GroupChatServer(),
                                 {nt_node("locked")},
                                 {{"participant", "5550@" + PN()}});
  p.client->handleNotification(p.ctx, group);
  ASSERT_EQ(p.events<events::GroupInfo>().size(), 1u);
  p.client->RemoveEventHandler(failing);
  // The same notice again, now with no failing handler. It is dispatched a second time and brings
  // the acks from three to four; had the failed attempt been acknowledged too, there would be
  // five.
  p.client->handleNotification(p.ctx, group);
  ASSERT_EQ(p.events<events::GroupInfo>().size(), 2u);
  ASSERT_TRUE(eventually([&] { return p.sent("ack").size() == 4; }));
  EXPECT_EQ(p.sent("ack").back().String(), "<ack class=\"notification\" id=\"n-w:gp2\" participant=\"5550@" + PN() +
                                               "\" to=\"120363000000000009@" + types::GroupChatServer() +
                                               "\" type=\"w:gp2\"/>");
  // The sync ack of an unknown type happens too.
  p.client->handleNotification(p.ctx, nt_notice("other", PN()));
  ASSERT_TRUE(eventually([&] { return p.sent("ack").size() == 5; }));
}

TEST(NotificationRouter, CompanionRegRefreshRotatesOnlyForTheServer) {
  NtPeer p;
  p.client->SynchronousAck = true;
  const auto before = p.d().AdvSecretKey;
  p.client->handleNotification(p.ctx, nt_notice("companion_reg_refresh", PN(), {nt_node("pair-device-rotate-qr")}));
  EXPECT_EQ(p.events<events::RotateADVSecret>().size(), 1u);
  EXPECT_NE(p.d().AdvSecretKey, before);
  // Neither of these two may rotate the secret: the first comes from a contact, the second from
  // the server but with an unfamiliar child. One warning is logged for the pair, and all three
  // notices are acknowledged in the end.
  p.client->handleNotification(p.ctx, nt_notice("companion_reg_refresh", "5550@" + PN(), {nt_node("companion_reg_refresh")}));
  p.client->handleNotification(p.ctx, nt_notice("companion_reg_refresh", PN(), {nt_node("other")}));
  EXPECT_EQ(p.events<events::RotateADVSecret>().size(), 1u);
  EXPECT_EQ(p.loggedCount("Unrecognized companion reg refresh notification: "), 1u);
  EXPECT_TRUE(eventually([&] { return p.sent("ack").size() == 3; }));
}

// ---- pre-keys and identities -----------------------------------------------------------------

TEST(NotificationEncrypt, ALowServerCountUploadsAndOthersDoNot) {
  NtPeer p;
  p.peer.add("encrypt", nt_result());
  const std::string server = PN();
  // Five remaining keys are still enough, while the four below start an upload, so this pair of
  // numbers pins the limit from both sides. A change of the limit in the client must move both.
  p.client->handleEncryptNotification(p.ctx, nt_notice("encrypt", server, {nt_node("count", {{"value", "5"}})}));
  // A count child with no value must not be read as zero, since that would look like an empty key
  // store and start an upload. It is logged instead.
  p.client->handleEncryptNotification(p.ctx, nt_notice("encrypt", server, {nt_node("count")}));
  EXPECT_EQ(p.sent("iq", "encrypt").size(), 0u);
  EXPECT_EQ(p.loggedCount("Didn't get number of OTKs left in encryption notification <notification"), 1u);
  EXPECT_EQ(p.loggedCount("Got prekey count from server: "), 1u);
  p.client->handleEncryptNotification(p.ctx, nt_notice("encrypt", server, {nt_node("count", {{"value", "4"}})}));
  // No wait is needed: the handler uploads on the calling thread and returns after the scripted
  // answer.
  auto uploads = p.sent("iq", "encrypt");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(test_iq::attr(uploads[0], "type"), "set");
  // One upload carries 50 one-time keys, however few the server had left.
  EXPECT_EQ(uploads[0].GetChildByTag({"list"}).GetChildren().size(), 50u);
  EXPECT_TRUE(p.logged("Didn't get number of OTKs left in encryption notification <notification from=\"" + PN() +
                       "\" id=\"n-encrypt\" t=\"1700000100\" type=\"encrypt\"><count/></notification>"));
  // Anything else from the server is only logged.
  p.client->handleEncryptNotification(p.ctx, nt_notice("encrypt", "5550@" + PN(), {nt_node("digest")}));
  EXPECT_EQ(p.loggedCount("Got unknown encryption notification from server: "), 1u);
}

TEST(NotificationEncrypt, AnIdentityChangeDropsTheLIDContactsRecordsAndReissuesItsToken) {
  NtPeer p;
  auto& s = p.d();
  const keys::Key32 key{};
  // The first two records are the contact's LID sessions, on devices 0 and 3. The others are near
  // misses: the same digits as a phone address, a longer user that begins with the same digits,
  // and another contact. A delete that matched on the bare prefix "99990009" would take the first
  // two of those as well.
  for (const char* a : {"99990009_1:0", "99990009_1:3", "99990009:0", "999900091_1:0", "99990010_1:0"}) {
    ASSERT_FALSE(s.Sessions->PutSession(*p.ctx, a, binary::Bytes{1, 2, 3}));
    ASSERT_FALSE(s.Identities->PutIdentity(*p.ctx, a, key));
  }
  // The contact granted a token whose sender time is still in its bucket.
  const JID contact = nt_lid("99990009");
  // The two times differ on purpose: 1699999000 belongs to the token received and 1699999500 to
  // the one sent. The re-issued element must carry the second, so a mix-up shows in the text
  // compared below.
  ASSERT_FALSE(s.PrivacyTokens->PutPrivacyTokens(
      *p.ctx, {store::PrivacyToken{contact, binary::Bytes{9, 9}, types::Time::Unix(1699999000), types::Time::Unix(1699999500)}}));
  p.peer.add("privacy", nt_result());
  p.client->handleEncryptNotification(p.ctx, nt_notice("encrypt", "99990009@" + LID(), {nt_node("identity")}));

  for (const char* gone : {"99990009_1:0", "99990009_1:3"}) {
    EXPECT_FALSE(s.Sessions->HasSession(*p.ctx, gone).value()) << gone;
    // A key that differs from the stored one probes the store: the check passes when no identity
    // is stored and fails when another one is. The same call therefore gives true for the deleted
    // records and false for the kept ones.
    EXPECT_TRUE(s.Identities->IsTrustedIdentity(*p.ctx, gone, keys::Key32{7}).value()) << gone;  // none stored
  }
  for (const char* kept : {"99990009:0", "999900091_1:0", "99990010_1:0"}) {
    EXPECT_TRUE(s.Sessions->HasSession(*p.ctx, kept).value()) << kept;
    EXPECT_FALSE(s.Identities->IsTrustedIdentity(*p.ctx, kept, keys::Key32{7}).value()) << kept;
  }
  // The event is there as soon as the handler returns, so it is read without waiting. The token
  // request is awaited below, as it need not have reached the peer by then.
  auto changes = p.events<events::IdentityChange>();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].JID, contact);
  EXPECT_EQ(changes[0].Timestamp, types::Time::Unix(1700000100));
  EXPECT_FALSE(changes[0].Implicit);
  ASSERT_TRUE(eventually([&] { return p.sent("iq", "privacy").size() == 1; }));
  // The request repeats the stored sender time 1699999500 and does not use the current 1700000000,
  // so the token stays the one the contact already holds.
  EXPECT_EQ(p.sent("iq", "privacy")[0].GetChildByTag({"tokens"}).String(),
            "<tokens><token jid=\"99990009@" + LID() + "\" t=\"1699999500\" type=\"trusted_contact\"/></tokens>");
  EXPECT_TRUE(p.logged("Identity changed for 99990009@" + LID() + ", re-issuing tctoken"));

  // Without a stored token: the same reset and event, no token issued.
  p.client->handleEncryptNotification(p.ctx, nt_notice("encrypt", "99990010@" + LID(), {nt_node("identity")}));
  EXPECT_FALSE(s.Sessions->HasSession(*p.ctx, "99990010_1:0").value());
  EXPECT_EQ(p.events<events::IdentityChange>().size(), 2u);
  // The second contact has an event but no re-issue line, so the count stays at one.
  EXPECT_EQ(p.loggedCount("Identity changed for "), 1u);
}

// ---- device lists ------------------------------------------------------------------------------

TEST(NotificationDevices, ChangesApplyOnlyOnMatchingHashes) {
  NtPeer p;
  const JID a = nt_pn("5550"), aLID = nt_lid("8880");
  // Not cached: ignored, while the LID pair is still stored.
  p.client->handleDeviceNotification(
      p.ctx, nt_notice("devices", a.String(), {nt_change("add", "2:x", nt_pn("5550", 2))}, {{"lid", aLID.String()}}));
  EXPECT_FALSE(p.isCached(a));
  // The pairing comes from the notice's own lid attribute, and is learned even though the device
  // change itself is dropped.
  EXPECT_EQ(p.d().LIDs->GetPNForLID(*p.ctx, aLID).value(), a);
  EXPECT_TRUE(p.logged("No device list cached for 5550@" + PN() + ", ignoring device list notification"));

  // A matching hash extends the list (the server's dhash kept); the next send asks no usync.
  p.cache(a, {nt_pn("5550")});
  const std::vector<JID> two{nt_pn("5550"), nt_pn("5550", 2)};
  // The hash covers the list as it should be after the change. The client adds device 2 to its
  // cached {0}, hashes {0, 2} and keeps the result only if that equals the notice's value.
  p.client->handleDeviceNotification(p.ctx, nt_notice("devices", a.String(),
                                                      {nt_change("add", participantListHashV2(two), nt_pn("5550", 2))}));
  EXPECT_EQ(p.cached(a), two);
  EXPECT_EQ(p.dhash(a), "server-hash");
  // A usync query would mean that the changed entry was not usable. The lookup has to return both
  // devices from the cache alone.
  auto got = p.client->GetUserDevices(p.ctx, {a});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, two);
  EXPECT_EQ(p.sent("iq", "usync").size(), 0u);

  // A mismatch drops the entry.
  p.client->handleDeviceNotification(p.ctx, nt_notice("devices", a.String(), {nt_change("remove", "2:wrong", nt_pn("5550", 2))}));
  EXPECT_FALSE(p.isCached(a));
  EXPECT_EQ(p.loggedCount("5550@" + PN() + "'s device list hash changed from " + participantListHashV2(two) +
                          " to 2:wrong (remove). New hash doesn't match (" + participantListHashV2({nt_pn("5550")}) + ")"),
            1u);

  // Two children on one working list: add 3, then remove 2.
  p.cache(a, two);
  const std::vector<JID> three{nt_pn("5550"), nt_pn("5550", 2), nt_pn("5550", 3)};
  const std::vector<JID> after{nt_pn("5550"), nt_pn("5550", 3)};
  // The children are applied in order to one list: {0, 2} becomes {0, 2, 3}, then {0, 3}. If the
  // second child started again from the cached {0, 2}, removing device 2 would leave {0}, its hash
  // would not match and the entry would be lost.
  p.client->handleDeviceNotification(
      p.ctx, nt_notice("devices", a.String(),
                       {nt_change("add", participantListHashV2(three), nt_pn("5550", 3)),
                        nt_change("remove", participantListHashV2(after), nt_pn("5550", 2))}));
  EXPECT_EQ(p.cached(a), after);

  // The LID list follows its own hash; "update" drops the phone entry and keeps the LID's.
  p.cache(aLID, {nt_lid("8880")}, "lid-hash");
  const std::vector<JID> lidTwo{nt_lid("8880"), nt_lid("8880", 4)};
  const std::vector<JID> withFour{nt_pn("5550"), nt_pn("5550", 3), nt_pn("5550", 4)};
  // One change carries a device for each address, with a hash for each list. The phone list goes
  // from {0, 3} to {0, 3, 4} and the LID list from {0} to {0, 4}, and each is checked against its
  // own hash.
  p.client->handleDeviceNotification(
      p.ctx, nt_notice("devices", a.String(),
                       {nt_change("add", participantListHashV2(withFour), nt_pn("5550", 4), nt_lid("8880", 4),
                                  participantListHashV2(lidTwo))},
                       {{"lid", aLID.String()}}));
  EXPECT_EQ(p.cached(a), withFour);
  EXPECT_EQ(p.cached(aLID), lidTwo);
  EXPECT_EQ(p.dhash(aLID), "lid-hash");
  // An update child names no device, so there is nothing to apply and the phone entry can only be
  // dropped. The unknown tag after it is logged and changes neither list.
  p.client->handleDeviceNotification(
      p.ctx, nt_notice("devices", a.String(), {nt_node("update", {{"device_hash", "2:x"}}), nt_change("bogus", "2:x", nt_pn("5550", 9))},
                       {{"lid", aLID.String()}}));
  EXPECT_FALSE(p.isCached(a));
  EXPECT_EQ(p.cached(aLID), lidTwo);
  EXPECT_TRUE(p.logged("5550@" + PN() + "'s device list updated, dropping cached devices"));
  EXPECT_TRUE(p.logged("Unknown device list change tag bogus"));
  // A LID hash that does not match drops only the LID entry.
  p.cache(a, after);
  const std::vector<JID> withFive{nt_pn("5550"), nt_pn("5550", 3), nt_pn("5550", 5)};
  // The phone hash is right and the LID hash is wrong. The two entries are judged apart: the phone
  // list gains device 5, while the LID list is dropped.
  p.client->handleDeviceNotification(
      p.ctx, nt_notice("devices", a.String(),
                       {nt_change("add", participantListHashV2(withFive), nt_pn("5550", 5), nt_lid("8880", 5), "2:nope")},
                       {{"lid", aLID.String()}}));
  EXPECT_EQ(p.cached(a), withFive);
  EXPECT_FALSE(p.isCached(aLID));
}

TEST(NotificationDevices, OwnDevicesSetBothEntriesOrDropBoth) {
  NtPeer p;
  const JID own = nt_pn("111"), ownLID = nt_lid("777");
  auto devicesChild = [](const std::string& dhash, std::vector<JID> list) {
    binary::NodeList kids;
    for (const auto& j : list) kids.push_back(nt_node("device", {{"jid", j}}));
    // The list ends with a child that is not a device. It has to be skipped; counted as a device,
    // it would spoil the hash.
    kids.push_back(nt_node("key-index-list", {{"ts", "1"}}));
    return nt_node("devices", {{"dhash", dhash}}, std::move(kids));
  };
  const std::vector<JID> mine{nt_pn("111"), nt_pn("111", 1), nt_pn("111", 4)};
  // The notice comes from device 1 of the account, yet the cache entry is stored under the bare
  // address without a device.
  p.client->handleAccountSyncNotification(p.ctx, nt_notice("account_sync", "111:1@" + PN(),
                                                           {devicesChild(participantListHashV2(mine), mine)}));
  EXPECT_EQ(p.cached(own), mine);
  EXPECT_EQ(p.dhash(own), participantListHashV2(mine));
  // The notice lists phone addresses only. The LID entry is derived from it by keeping the device
  // numbers 0, 1 and 4 and changing the user to 777, so its hash has to be computed locally over
  // the derived list.
  const std::vector<JID> mineLID{nt_lid("777"), nt_lid("777", 1), nt_lid("777", 4)};
  EXPECT_EQ(p.cached(ownLID), mineLID);
  EXPECT_EQ(p.dhash(ownLID), participantListHashV2(mineLID));

  // Another sender is ignored with the warning.
  p.client->handleOwnDevicesNotification(p.ctx, nt_pn("5550"), devicesChild("2:x", {}));
  EXPECT_TRUE(p.logged("Unexpected own device notification sender 5550@" + PN()));
  EXPECT_EQ(p.cached(own), mine);

  // A mismatch (from the LID side) drops both.
  p.client->handleOwnDevicesNotification(p.ctx, ownLID, devicesChild("2:wrong", {nt_lid("777")}));
  EXPECT_FALSE(p.isCached(own));
  EXPECT_FALSE(p.isCached(ownLID));
}

TEST(NotificationDevices, ANoticeDuringASlowDeviceQueryWaitsAndBothFinish) {
  NtPeer p;
  const JID a = nt_pn("5551");
  std::mutex mu;
  std::condition_variable cv;
  bool querySeen = false, release = false;
  // Holds back the peer's answer to the device query until the test releases it; other requests
  // pass straight through. This keeps the lookup in the middle of its work while the notice
  // arrives.
  p.peer.observe([&](const binary::Node& q) {
    if (test_iq::attr(q, "xmlns") != "usync") return;
    std::unique_lock lk(mu);
    querySeen = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  // The server's answer knows only device 0. Device 6 can reach the cache only through the notice.
  p.peer.add("usync", nt_node("iq", {{"type", "result"}},
                              {nt_node("usync", {}, {nt_node("list", {}, {nt_node("user", {{"jid", a.String()}},
                                                                                  {nt_node("devices", {}, {nt_node("device-list", {}, {nt_node("device", {{"id", "0"}})})})})})})}));
  std::atomic<bool> lookupDone{false}, noticeDone{false};
  std::thread lookup([&] {
    auto got = p.client->GetUserDevices(p.ctx, {a});
    EXPECT_TRUE(got.ok());
    lookupDone = true;
  });
  {
    std::unique_lock lk(mu);
    // Waits until the query has reached the peer, so the lookup is already under way when the
    // notice thread starts. The limit of 30 seconds makes a lost query a failure and not a hang.
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return querySeen; }));
  }
  const std::vector<JID> two{nt_pn("5551"), nt_pn("5551", 6)};
  std::thread notice([&] {
    p.client->handleDeviceNotification(p.ctx, nt_notice("devices", a.String(),
                                                        {nt_change("add", participantListHashV2(two), nt_pn("5551", 6))}));
    noticeDone = true;
  });
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  lookup.join();
  notice.join();
  EXPECT_TRUE(lookupDone && noticeDone);
  // The notice ran after the lookup had filled the cache.
  EXPECT_EQ(p.cached(a), two);
}

// ---- pictures, blocklist, status -----------------------------------------------------------------

TEST(NotificationProfile, PicturesBlocklistAndStatus) {
  NtPeer p;
  // Five children give three events. The add, the set with an id and the delete are dispatched;
  // the set for 5554 lacks its id and is only logged, and the request gives no event. One bad
  // child does not stop the others.
  p.client->handlePictureNotification(
      p.ctx, nt_notice("picture", "5550@" + PN(),
                       {nt_node("add", {{"jid", "5550@" + PN()}, {"id", "p1"}, {"author", "5551@" + PN()}}),
                        nt_node("set", {{"jid", "5552@" + PN()}, {"id", "p2"}}),
                        nt_node("delete", {{"jid", "5553@" + PN()}}),
                        nt_node("set", {{"jid", "5554@" + PN()}}),
                        nt_node("request", {{"jid", "5555@" + PN()}})}));
  auto pics = p.events<events::Picture>();
  ASSERT_EQ(pics.size(), 3u);
  EXPECT_EQ(pics[0].JID, nt_pn("5550"));
  EXPECT_EQ(pics[0].Author, nt_pn("5551"));
  EXPECT_EQ(pics[0].PictureID, "p1");
  EXPECT_EQ(pics[0].Timestamp, types::Time::Unix(1700000100));
  EXPECT_EQ(pics[1].PictureID, "p2");
  EXPECT_TRUE(pics[1].Author.IsEmpty());
  // A delete needs no id: the flag marks the removal and the picture id stays empty.
  EXPECT_TRUE(pics[2].Remove);
  EXPECT_EQ(pics[2].PictureID, "");
  EXPECT_TRUE(p.logged("Ignoring picture change notification with unexpected attributes: [didn't find required attribute 'id']"));

  // Own picture through account sync, a blocklist with no changes and one with a bad child.
  p.client->handleAccountSyncNotification(
      p.ctx, nt_notice("account_sync", "111@" + PN(),
                       {nt_node("picture"), nt_node("blocklist", {{"dhash", "d1"}}),
                        nt_node("blocklist", {{"action", "modify"}, {"dhash", "d2"}, {"prev_dhash", "d1"}},
                                {nt_node("item", {{"jid", "5556@" + PN()}, {"action", "block"}}),
                                 nt_node("item", {{"jid", "5557@" + PN()}})}),
                        nt_node("mystery")}));
  pics = p.events<events::Picture>();
  ASSERT_EQ(pics.size(), 4u);
  // The picture child has no attributes, so the address of the event comes from the account
  // itself, without a device number.
  EXPECT_EQ(pics[3].JID, nt_pn("111"));
  auto blocks = p.events<events::Blocklist>();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].DHash, "d1");
  EXPECT_TRUE(blocks[0].Changes.empty());
  EXPECT_EQ(blocks[1].Action, "modify");
  EXPECT_EQ(blocks[1].PrevDHash, "d1");
  // The second item has no action and is left out with a log line. The event itself is still
  // dispatched with the one good change, so a handler cannot take the list as proof that nothing
  // was skipped.
  ASSERT_EQ(blocks[1].Changes.size(), 1u);
  EXPECT_EQ(blocks[1].Changes[0].JID, nt_pn("5556"));
  EXPECT_EQ(blocks[1].Changes[0].Action, "block");
  EXPECT_TRUE(p.logged("Unexpected data in blocklist event child <item jid=\"5557@" + PN() +
                       "\"/>: [didn't find required attribute 'action']"));
  EXPECT_TRUE(p.logged("Unhandled account sync item mystery"));

  // Status: bytes give UserAbout; a `set` holding nodes gives the warning; no `set` the debug line.
  p.client->handleStatusNotification(p.ctx, nt_notice("status", "5550@" + PN(), {nt_bytes("set", {}, "away for lunch")}));
  // Here the set element holds a child node where text is expected. No event follows, and the
  // warning names the type of the content and not the content itself.
  p.client->handleStatusNotification(p.ctx, nt_notice("status", "5550@" + PN(), {nt_node("set", {}, {nt_node("x")})}));
  p.client->handleStatusNotification(p.ctx, nt_notice("status", "5550@" + PN()));
  auto about = p.events<events::UserAbout>();
  ASSERT_EQ(about.size(), 1u);
  EXPECT_EQ(about[0].Status, "away for lunch");
  EXPECT_EQ(about[0].JID, nt_pn("5550"));
  EXPECT_TRUE(p.logged("Set status notification has unexpected content ([]binary.Node)"));
  // A dump shows bytes as a length only: "away for lunch" is 14 characters. This keeps the status
  // text out of logged nodes, which the loop below checks over every line.
  EXPECT_EQ(dumpNode(nt_bytes("set", {}, "away for lunch")), "<set><!-- 14 bytes --></set>");
  EXPECT_TRUE(p.logged("Status notifcation did not contain child with tag 'set'"));
  for (const auto& l : p.log->Lines()) EXPECT_EQ(l.text.find("lunch"), std::string::npos) << l.text;
}

// ---- privacy tokens ------------------------------------------------------------------------------

TEST(NotificationPrivacyTokens, StoredUnderTheSenderLIDNewerWins) {
  NtPeer p;
  auto token = [](const std::string& t, const std::string& type, const std::string& bytes) {
    binary::Attrs attrs{{"type", type}};
    // An empty time leaves the attribute out, which is different from sending an empty one; the
    // case without a time below depends on this.
    if (!t.empty()) attrs["t"] = t;
    return nt_bytes("token", std::move(attrs), bytes);
  };
  auto notice = [&](binary::NodeList tokens) {
    // The notice comes from a phone address but names the sender's LID, and the token is stored
    // under that LID.
    return nt_notice("privacy_token", "5560@" + PN(), {nt_node("tokens", {}, std::move(tokens))},
                     {{"sender_lid", "8860@" + LID()}});
  };
  const JID key = nt_lid("8860");
  // Reads the database anew on each call, so every check sees what the last notice left there.
  auto stored = [&] { return p.d().PrivacyTokens->GetPrivacyToken(*p.ctx, key).value(); };
  p.client->handlePrivacyTokenNotification(p.ctx, notice({token("1700000000", "trusted_contact", "tok-1")}));
  // The node dumps of the Recv log show a token only as its length.
  EXPECT_NE(dumpNode(notice({token("1700000000", "trusted_contact", "tok-1")})).find("<token t=\"1700000000\" type=\"trusted_contact\"><!-- 5 bytes --></token>"),
            std::string::npos);
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->Token, binary::Bytes({'t', 'o', 'k', '-', '1'}));
  EXPECT_EQ(stored()->Timestamp, types::Time::Unix(1700000000));
  // Older: unchanged. Another type, a non-byte token, another tag: nothing. Newer: replaces.
  p.client->handlePrivacyTokenNotification(p.ctx, notice({token("1690000000", "trusted_contact", "tok-0")}));
  EXPECT_EQ(stored()->Token, binary::Bytes({'t', 'o', 'k', '-', '1'}));
  // Both tokens are newer than the stored one, 1700000500 against 1700000000, so age alone would
  // let them replace it. It is the wrong type of the first and the missing bytes of the second
  // that keep them out.
  p.client->handlePrivacyTokenNotification(
      p.ctx, notice({token("1700000500", "other_kind", "tok-x"), nt_node("token", {{"type", "trusted_contact"}, {"t", "1700000500"}}),
                     nt_node("gift")}));
  EXPECT_EQ(stored()->Token, binary::Bytes({'t', 'o', 'k', '-', '1'}));
  EXPECT_TRUE(p.logged("privacy_token notification contained unexpected token type other_kind"));
  EXPECT_TRUE(p.logged("privacy_token notification contained non-binary token"));
  EXPECT_TRUE(p.logged("privacy_token notification contained unexpected <gift> tag"));
  p.client->handlePrivacyTokenNotification(p.ctx, notice({token("1700000900", "trusted_contact", "tok-2")}));
  EXPECT_EQ(stored()->Token, binary::Bytes({'t', 'o', 'k', '-', '2'}));
  EXPECT_EQ(stored()->Timestamp, types::Time::Unix(1700000900));

  // Without sender_lid the key is the resolved LID; a token without `t` is still stored.
  ASSERT_FALSE(p.d().LIDs->PutLIDMapping(*p.ctx, nt_lid("8861"), nt_pn("5561")));
  p.client->handlePrivacyTokenNotification(
      p.ctx, nt_notice("privacy_token", "5561@" + PN(), {nt_node("tokens", {}, {token("", "trusted_contact", "tok-3")})}));
  auto resolved = p.d().PrivacyTokens->GetPrivacyToken(*p.ctx, nt_lid("8861")).value();
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->Token, binary::Bytes({'t', 'o', 'k', '-', '3'}));
  EXPECT_EQ(p.loggedCount("privacy_token notification is missing some fields: "), 1u);
  // No <tokens>: the warning only.
  p.client->handlePrivacyTokenNotification(p.ctx, nt_notice("privacy_token", "5561@" + PN()));
  EXPECT_TRUE(p.logged("privacy_token notification didn't contain <tokens> tag"));
  // Every token in this test begins with "tok-", so one search over all lines shows whether any
  // token's bytes reached the log, also from the notices that were refused.
  for (const auto& l : p.log->Lines()) EXPECT_EQ(l.text.find("tok-"), std::string::npos) << l.text;
}

// ---- channels and mex ----------------------------------------------------------------------------

TEST(NotificationChannels, LiveUpdatesWithReactionsAndViews) {
  NtPeer p;
  WAWebProtobufsE2E::Message m;
  m.set_conversation("news");
  // The channel message is carried as the plain serialized protobuf, with no encryption around it.
  const std::string plain = m.SerializeAsString();
  const std::string channel = "1203630000000001@" + types::ChannelServer();
  p.client->handleNewsletterNotification(
      p.ctx,
      nt_notice("newsletter", channel,
                {nt_node("live_updates", {},
                         {nt_node("message", {{"server_id", "101"}, {"id", "m1"}, {"type", "text"}, {"t", "1700000050"}},
                                  {nt_bytes("plaintext", {}, plain),
                                   nt_node("reactions", {}, {nt_node("reaction", {{"code", "👍"}, {"count", "3"}}),
                                                             nt_node("reaction", {{"code", "❤"}, {"count", "1"}}),
                                                             nt_node("reaction", {{"code", "👍"}, {"count", "5"}})}),
                                   nt_node("views_count", {{"count", "9000000000"}})}),
                          nt_node("message", {{"server_id", "102"}, {"id", "m2"}, {"type", "text"}, {"t", "1700000060"}},
                                  {nt_bytes("plaintext", {}, "\xff\xff\xff")}),
                          nt_node("other")})}));
  auto ups = p.events<events::NewsletterLiveUpdate>();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].JID.String(), channel);
  EXPECT_EQ(ups[0].Time, types::Time::Unix(1700000100));
  ASSERT_EQ(ups[0].Messages.size(), 2u);
  const auto& first = ups[0].Messages[0];
  EXPECT_EQ(first.MessageServerID, 101);
  EXPECT_EQ(first.MessageID, "m1");
  EXPECT_EQ(first.Timestamp, types::Time::Unix(1700000050));
  // Nine billion does not fit in 32 bits, so this fails if the count is narrowed anywhere on the
  // way.
  EXPECT_EQ(first.ViewsCount, 9000000000LL);
  ASSERT_TRUE(first.ReactionCounts);
  // The thumbs-up appears twice, with 3 and then 5. The later count replaces the earlier one: the
  // result is 5, not 8.
  EXPECT_EQ(*first.ReactionCounts, (std::map<std::string, int64_t>{{"👍", 5}, {"❤", 1}}));
  ASSERT_TRUE(first.Message);
  EXPECT_EQ(first.Message->conversation(), "news");
  // Without a reactions element the map is absent and not merely empty, so a handler can tell "not
  // reported" from "no reactions".
  EXPECT_FALSE(ups[0].Messages[1].ReactionCounts);
  EXPECT_FALSE(ups[0].Messages[1].Message);
  EXPECT_EQ(p.loggedCount("Failed to unmarshal newsletter message: "), 1u);
  // A notice without live_updates: the node itself, no messages.
  p.client->handleNewsletterNotification(p.ctx, nt_notice("newsletter", channel));
  // The event is dispatched even without live_updates, so handlers must accept an empty message
  // list.
  ASSERT_EQ(p.events<events::NewsletterLiveUpdate>().size(), 2u);
  EXPECT_TRUE(p.events<events::NewsletterLiveUpdate>()[1].Messages.empty());
}

TEST(NotificationMex, BadJSONIsSkippedAndTheFirstEventObjectWins) {
  NtPeer p;
  const std::string channel = "1203630000000002@" + types::ChannelServer();
  const std::string join = R"({"id":")" + channel + R"(","state":{"type":"active"}})";
  const std::string leave = R"({"id":")" + channel + R"(","role":"subscriber"})";
  // The brackets balance, so this is well-formed JSON; what is unusual is the nesting, 70 arrays
  // inside two objects, in a place where an event object belongs.
  std::string deep = R"({"data":{"xwa2_notify_newsletter_on_leave":)";
  for (int i = 0; i < 70; ++i) deep += "[";
  for (int i = 0; i < 70; ++i) deep += "]";
  deep += "}}";
  p.client->handleMexNotification(
      p.ctx, nt_notice("mex", PN(),
                       {nt_bytes("update", {{"op_name", "A"}}, "{not json"),
                        nt_bytes("update", {{"op_name", "B"}}, R"({"data":{"xwa2_notify_newsletter_on_join":)" + join + "}}"),
                        nt_bytes("update", {{"op_name", "C"}},
                                 R"({"data":{"xwa2_notify_newsletter_on_leave":)" + leave +
                                     R"(,"xwa2_notify_newsletter_on_join":)" + join + "}}"),
                        nt_bytes("update", {{"op_name", "D"}},
                                 R"({"data":{"xwa2_notify_newsletter_on_join":null,"xwa2_notify_account_reachout_timelock":{"is_active":true,"time_enforcement_ends":"1700003600","enforcement_type":"x"}}})"),
                        nt_bytes("update", {{"op_name", "E"}}, deep),
                        nt_bytes("update", {{"op_name", "F"}}, R"({"data":{}})"),
                        nt_node("update", {{"op_name", "G"}})}));
  // Of the seven updates, B, C and D give one event each. The other four give none, and two of
  // them are logged as JSON that could not be read.
  EXPECT_EQ(p.loggedCount("Failed to unmarshal JSON in mex event: "), 2u);
  auto joins = p.events<events::NewsletterJoin>();
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_EQ(joins[0].Mex.OpName, "B");
  EXPECT_EQ(joins[0].Mex.Timestamp, types::Time::Unix(1700000100));
  EXPECT_EQ(joins[0].ID.String(), channel);
  EXPECT_EQ(joins[1].Mex.OpName, "C");
  EXPECT_TRUE(p.events<events::NewsletterLeave>().empty());
  auto locks = p.events<events::NotifyAccountReachoutTimelock>();
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_TRUE(locks[0].IsActive);
  EXPECT_EQ(locks[0].TimeEnforcementEnds, types::Time::Unix(1700003600));
  EXPECT_EQ(locks[0].Mex.OpName, "D");
  // Counts events of all types: two joins and one timelock. This also shows that the skipped
  // updates dispatched nothing under some other type.
  EXPECT_EQ(p.eventCount(), 3u);
}

// ---- app state -----------------------------------------------------------------------------------

TEST(NotificationAppState, ADisconnectedClientFetchesNothingMore) {
  NtPeer p(false);
  p.client->handleAppStateNotification(
      p.ctx, nt_notice("server_sync", PN(),
                       {nt_node("collection", {{"name", "regular"}, {"version", "3"}}),
                        nt_node("collection", {{"name", "regular_low"}, {"version", "4"}}),
                        nt_node("collection", {{"name", "critical_block"}, {"version", "5"}})}));
  EXPECT_TRUE(p.logged("Got server sync notification that app state regular has updated to version 3"));
  // The line is logged as each collection is taken up, so one line for three collections shows
  // that the loop stopped after the first failure. Without a connection the other two would fail
  // in the same way.
  EXPECT_EQ(p.loggedCount("Got server sync notification"), 1u);
  EXPECT_EQ(p.loggedCount("Failed to sync app state after notification: "), 1u);
  const std::string last = p.log->Lines().back().text;
  EXPECT_NE(last.find("websocket not connected, not trying to sync other states"), std::string::npos) << last;
}

// ---- chat states and presence --------------------------------------------------------------------

TEST(NotificationLive, ChatStatesAndPresence) {
  NtPeer p;
  p.client->handleChatState(p.ctx, nt_node("chatstate", {{"from", "5550@" + PN()}}, {nt_node("composing", {{"media", "audio"}})}));
  p.client->handleChatState(p.ctx, nt_node("chatstate", {{"from", "5550@" + PN()}}, {nt_node("paused")}));
  // An unfamiliar state is logged and still dispatched as it came, so handlers may receive a state
  // other than composing or paused.
  p.client->handleChatState(p.ctx, nt_node("chatstate", {{"from", "5550@" + PN()}}, {nt_node("recording")}));
  p.client->handleChatState(p.ctx, nt_node("chatstate", {{"from", "5550@" + PN()}}, {nt_node("paused"), nt_node("composing")}));
  // A group without participant: the source does not read.
  p.client->handleChatState(p.ctx, nt_node("chatstate", {{"from", "1203@" + types::GroupChatServer()}}, {nt_node("paused")}));
  auto states = p.events<events::ChatPresenceEvent>();
  // Three of the five nodes become events. The one with two children and the group without a
  // participant are the two parse failures.
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].State, "composing");
  EXPECT_EQ(states[0].Media, "audio");
  EXPECT_EQ(states[0].Chat, nt_pn("5550"));
  EXPECT_EQ(states[1].State, "paused");
  EXPECT_EQ(states[1].Media, "");
  EXPECT_EQ(states[2].State, "recording");
  EXPECT_TRUE(p.logged("Unrecognized chat presence state recording"));
  EXPECT_TRUE(p.logged("Failed to parse chat state update: unexpected number of children in element (2)"));
  EXPECT_EQ(p.loggedCount("Failed to parse chat state update: "), 2u);

  // "deny" means that the contact hides the time. It is not an error: the event is dispatched with
  // a zero last-seen time.
  p.client->handlePresence(p.ctx, nt_node("presence", {{"from", "5550@" + PN()}, {"type", "unavailable"}, {"last", "deny"}}));
  p.client->handlePresence(p.ctx, nt_node("presence", {{"from", "5551@" + PN()}, {"last", "1699990000"}}));
  // A last value of 0 also gives a zero time and not 1970. The unfamiliar type is logged, and
  // since only "unavailable" marks a contact as away, the event counts as available.
  p.client->handlePresence(p.ctx, nt_node("presence", {{"from", "5552@" + PN()}, {"last", "0"}, {"type", "weird"}}));
  p.client->handlePresence(p.ctx, nt_node("presence", {{"from", "5553@" + PN()}, {"last", "soon"}}));
  p.client->handlePresence(p.ctx, nt_node("presence", {{"type", "unavailable"}}));
  auto pres = p.events<events::Presence>();
  ASSERT_EQ(pres.size(), 3u);
  EXPECT_TRUE(pres[0].Unavailable);
  EXPECT_TRUE(pres[0].LastSeen.IsZero());
  EXPECT_FALSE(pres[1].Unavailable);
  EXPECT_EQ(pres[1].LastSeen, types::Time::Unix(1699990000));
  EXPECT_TRUE(pres[2].LastSeen.IsZero());
  EXPECT_FALSE(pres[2].Unavailable);
  EXPECT_TRUE(p.logged("Unrecognized presence type 'weird' in presence event from 5552@" + PN()));
  // The two failures are the time "soon", which is not a number, and the node with no sender.
  // Neither gives an event.
  EXPECT_EQ(p.loggedCount("Error parsing presence event: "), 2u);
  // Neither signal is acknowledged.
  EXPECT_TRUE(p.sent("ack").empty());
}

// ---- privacy settings ----------------------------------------------------------------------------

TEST(NotificationPrivacySettings, FetchCacheAndChanges) {
  NtPeer p;
  auto answer = [](binary::NodeList cats) { return nt_result({nt_node("privacy", {}, std::move(cats))}); };
  auto cat = [](const std::string& name, const std::string& value) {
    return nt_node("category", {{"name", name}, {"value", value}});
  };
  EXPECT_TRUE(Is(TryFetchPrivacySettings(nullptr, p.ctx, false).error(), ErrClientIsNil()));

  // A change while nothing is cached: a query first, then the change on top.
  p.peer.add("privacy", answer({cat("groupadd", "contacts"), cat("last", "all"), cat("readreceipts", "all"),
                                cat("last", "none"), cat("unknown", "x"), nt_node("other", {{"name", "status"}})}));
  p.client->handleAccountSyncNotification(
      p.ctx, nt_notice("account_sync", PN(), {nt_node("privacy", {}, {cat("readreceipts", "none"), cat("mystery", "y")})}));
  auto q = p.sent("iq", "privacy");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(test_iq::attr(q[0], "type"), "get");
  ASSERT_TRUE(q[0].Attrs.contains("to"));
  EXPECT_EQ(binary::plain_text(*q[0].Attrs.find("to")), types::ServerJID().String());
  EXPECT_EQ(q[0].GetChildByTag({"privacy"}).String(), "<privacy/>");
  auto changes = p.events<events::PrivacySettings>();
  ASSERT_EQ(changes.size(), 1u);
  // Only the category named in the notice is flagged. The values that came with the fetch, such as
  // the group setting, do not count as changes.
  EXPECT_TRUE(changes[0].ReadReceiptsChanged);
  EXPECT_FALSE(changes[0].GroupAddChanged || changes[0].LastSeenChanged || changes[0].StatusChanged ||
               changes[0].ProfileChanged || changes[0].OnlineChanged || changes[0].CallAddChanged ||
               changes[0].MessagesChanged || changes[0].DefenseChanged || changes[0].StickersChanged);
  auto cached = p.client->TryFetchPrivacySettings(p.ctx, false);
  ASSERT_TRUE(cached.ok());
  types::PrivacySettings want;
  want.GroupAdd = "contacts";
  want.LastSeen = "none";  // the later of the two
  want.ReadReceipts = "none";
  EXPECT_EQ(**cached, want);
  EXPECT_EQ(p.sent("iq", "privacy").size(), 1u);  // the cache answered

  // A second change on the cached record; an earlier holder's record never moves.
  const auto earlier = *cached;
  p.client->handlePrivacySettingsNotification(p.ctx, nt_node("privacy", {}, {cat("stickers", "none")}));
  EXPECT_EQ(earlier->Stickers, "");
  EXPECT_EQ((*p.client->TryFetchPrivacySettings(p.ctx, false))->Stickers, "none");
  EXPECT_EQ(p.sent("iq", "privacy").size(), 1u);

  // ignoreCache always asks; a missing element is its error and the cache keeps its record.
  p.peer.add("privacy", nt_result());
  auto missing = p.client->TryFetchPrivacySettings(p.ctx, true);
  EXPECT_EQ(missing.error().message(), "missing <privacy> element in response to privacy settings query");
  EXPECT_EQ(p.sent("iq", "privacy").size(), 2u);
  // The failed query must not clear or replace the cache. The value from the last change is still
  // there, and no further request is made.
  EXPECT_EQ((*p.client->TryFetchPrivacySettings(p.ctx, false))->Stickers, "none");
  p.peer.add("privacy", answer({cat("online", "match_last_seen")}));
  auto fresh = p.client->TryFetchPrivacySettings(p.ctx, true);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ((*fresh)->Online, "match_last_seen");
  // A fresh reply replaces the record as a whole and is not merged with it: stickers are missing
  // from this reply, so the earlier "none" is gone.
  EXPECT_EQ((*fresh)->Stickers, "");
  // A failed fetch on a change: logged, nothing applied or dispatched.
  NtPeer q2;
  q2.client->handlePrivacySettingsNotification(q2.ctx, nt_node("privacy", {}, {cat("last", "none")}));
  EXPECT_EQ(q2.loggedCount("Failed to fetch privacy settings when handling change: "), 1u);
  EXPECT_TRUE(q2.events<events::PrivacySettings>().empty());
}

TEST(NotificationPrivacySettings, TwoConcurrentChangesBothLand) {
  NtPeer p;
  p.peer.add("privacy", nt_result({nt_node("privacy")}));
  // Fills the cache with an empty record first. The threads below then all change the cached
  // record, and none of them has to query.
  ASSERT_TRUE(p.client->TryFetchPrivacySettings(p.ctx, true).ok());
  const std::vector<std::string> names = {"groupadd", "last", "status", "profile", "readreceipts",
                                          "online", "calladd", "messages", "defense", "stickers"};
  std::vector<std::thread> ts;
  for (const auto& n : names)
    ts.emplace_back([&, n] {
      // Each thread sets a different field of the same record. If two read the same old record and
      // each wrote back its own copy, one field would be lost and stay empty, so the check over
      // all ten fields finds any lost change.
      p.client->handlePrivacySettingsNotification(p.ctx, nt_node("privacy", {}, {nt_node("category", {{"name", n}, {"value", "none"}})}));
    });
  for (auto& t : ts) t.join();
  auto s = *p.client->TryFetchPrivacySettings(p.ctx, false);
  for (const std::string* v : {&s->GroupAdd, &s->LastSeen, &s->Status, &s->Profile, &s->ReadReceipts, &s->Online,
                               &s->CallAdd, &s->Messages, &s->Defense, &s->Stickers})
    EXPECT_EQ(*v, "none");
  // Each change is dispatched as an event of its own; concurrent ones are not merged.
  EXPECT_EQ(p.events<events::PrivacySettings>().size(), names.size());
}

// ---- calls ---------------------------------------------------------------------------------------

TEST(NotificationCalls, EachShapeIsAcknowledgedAndBecomesItsEvent) {
  NtPeer p;
  const std::string caller = "5570@" + PN();
  auto call = [&](binary::NodeList kids, binary::Attrs extra = {}) {
    // The number in the id is the count of acks received when the node is built. The test never
    // matches on it, so it need not be unique.
    binary::Attrs attrs{{"from", caller}, {"id", "c-" + std::to_string(p.sent("ack").size())}, {"t", "1700000200"}};
    for (const auto& [k, v] : extra) attrs[k] = v;
    return nt_node("call", std::move(attrs), std::move(kids));
  };
  p.client->handleCallEvent(
      p.ctx, call({nt_node("offer", {{"call-creator", "8870@" + LID()}, {"caller_pn", caller}, {"caller_lid", "9@" + LID()},
                                     {"call-id", "CID1"}})},
                  {{"platform", "android"}, {"version", "2.24"}}));
  p.client->handleCallEvent(
      p.ctx, call({nt_node("offer", {{"call-creator", caller}, {"caller_lid", "8870@" + LID()}, {"call-id", "CID2"},
                                     {"group-jid", "1203@" + types::GroupChatServer()}})}));
  p.client->handleCallEvent(p.ctx, call({nt_node("terminate", {{"call-creator", caller}, {"call-id", "CID3"}, {"reason", "timeout"}})}));
  p.client->handleCallEvent(p.ctx, call({nt_node("offer_notice", {{"media", "video"}, {"type", "group"}})}));
  // A call must hold exactly one child to be recognized. Two children, none, and one with an
  // unfamiliar tag all become unknown events, which makes three.
  p.client->handleCallEvent(p.ctx, call({nt_node("accept"), nt_node("reject")}));
  p.client->handleCallEvent(p.ctx, call({}));
  p.client->handleCallEvent(p.ctx, call({nt_node("hologram")}));
  p.client->handleCallEvent(p.ctx, call({nt_node("relaylatency")}));
  p.client->handleCallEvent(p.ctx, call({nt_node("reject")}));
  p.client->handleCallEvent(p.ctx, call({nt_node("preaccept")}, {{"platform", "ios"}}));
  p.client->handleCallEvent(p.ctx, call({nt_node("transport")}));
  p.client->handleCallEvent(p.ctx, call({nt_node("accept")}));

  auto offers = p.events<events::CallOffer>();
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers[0].CallCreator, nt_lid("8870"));
  EXPECT_EQ(offers[0].CallCreatorAlt, nt_pn("5570"));
  EXPECT_EQ(offers[0].RemotePlatform, "android");
  EXPECT_EQ(offers[0].RemoteVersion, "2.24");
  EXPECT_EQ(offers[0].CallID, "CID1");
  EXPECT_EQ(offers[0].From, nt_pn("5570"));
  EXPECT_EQ(offers[0].Timestamp, types::Time::Unix(1700000200));
  EXPECT_EQ(offers[0].Data.Tag, "offer");
  EXPECT_EQ(offers[1].CallCreatorAlt, nt_lid("8870"));
  EXPECT_EQ(offers[1].RemotePlatform, "");
  EXPECT_EQ(offers[1].GroupJID.String(), "1203@" + types::GroupChatServer());
  auto ends = p.events<events::CallTerminate>();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].Reason, "timeout");
  auto notices = p.events<events::CallOfferNotice>();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Media, "video");
  EXPECT_EQ(notices[0].Type, "group");
  auto unknown = p.events<events::UnknownCallEvent>();
  ASSERT_EQ(unknown.size(), 3u);
  EXPECT_EQ(unknown[0].Node.GetChildren().size(), 2u);
  EXPECT_EQ(unknown[2].Node.GetChildren()[0].Tag, "hologram");
  EXPECT_EQ(p.events<events::CallRelayLatency>().size(), 1u);
  // One reject event, although two calls contained a reject element: the call with two children
  // was not taken apart. The same holds for accept below.
  EXPECT_EQ(p.events<events::CallReject>().size(), 1u);
  ASSERT_EQ(p.events<events::CallPreAccept>().size(), 1u);
  EXPECT_EQ(p.events<events::CallPreAccept>()[0].RemotePlatform, "ios");
  EXPECT_EQ(p.events<events::CallTransport>().size(), 1u);
  EXPECT_EQ(p.events<events::CallAccept>().size(), 1u);
  // Twelve calls were handled and twelve acks are expected, so the three unknown shapes are
  // acknowledged like the rest.
  ASSERT_TRUE(eventually([&] { return p.sent("ack").size() == 12; }));
  for (const auto& a : p.sent("ack")) {
    EXPECT_EQ(test_iq::attr(a, "class"), "call");
    // A call ack has no type attribute, unlike the ack of a typed notification.
    EXPECT_FALSE(a.Attrs.contains("type"));
  }
  // Synchronous: the ack follows the dispatch on the handler's thread.
  p.client->SynchronousAck = true;
  p.client->handleCallEvent(p.ctx, call({nt_node("accept")}));
  EXPECT_TRUE(eventually([&] { return p.sent("ack").size() == 13; }));
}

}  // namespace notification_test
