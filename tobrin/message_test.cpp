// Outgoing message stanzas: the classifier table, padding, serialization,
// the fan-out over a real session database file with scripted device-list
// and pre-key answers from the loopback responder, the identity reset, a
// cancelled fan-out, the phone-number-to-LID migration, the peer stanza,
// reporting tokens and the bot account's secret-encrypted messages.
#include <gtest/gtest.h>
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
#include "tobrin/message.h"
#include "tobrin/proto/proto.h"
#include "tobrin/store/memstore/memstore.h"
#include "tobrin/store/memstore/signal_peer.h"
#include "tobrin/store/sqlstore/container.h"
#include "tobrin/testing/eventually.h"
#include "tobrin/testing/scripted_peer.h"
#include "tobrin/testserver/testserver.hpp"
#include "tobrin/util/gcmutil/gcmutil.hpp"
#include "tobrin/util/hkdfutil/hkdfutil.h"
#include "waAdv/WAAdv.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

using namespace tobrin;
using namespace std::chrono_literals;
namespace ts = tobrin::testserver;
using tobrin::test_wait::eventually;
using types::JID;
using WAWebProtobufsE2E::Message;

namespace {

// Reads the private root key that signs the test server's certificate chain in OutgoingPeer.
keys::KeyPair om_root() {
  std::ifstream f(TOBRIN_HANDSHAKE_TESTDATA "/handshake_transcript.json");
  std::stringstream ss;
  ss << f.rdbuf();
  std::string h = nlohmann::json::parse(ss.str())["root_private"].get<std::string>();
  keys::Key32 k{};
  // Two hex digits make one byte, so "ff" becomes 255. The text must hold at least 64 digits, or
  // substr throws or stoi finds no number.
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
  return keys::NewKeyPairFromPrivateKey(k);
}

// Device 0, the default, means the primary device, and such an address prints without a device
// part.
JID om_pn(const std::string& user, uint16_t device = 0) {
  JID j = types::NewJID(user, types::PhoneServer());
  j.Device = device;
  return j;
}
JID om_lid(const std::string& user, uint16_t device = 0) {
  JID j = types::NewJID(user, types::LinkedIdServer());
  j.Device = device;
  return j;
}

binary::Bytes om_bytes(std::string_view s) { return binary::Bytes(s.begin(), s.end()); }
// Gives the bytes the tests compare with a plaintext, so expected and actual values come from the
// same encoder.
binary::Bytes om_ser(const Message& m) { return om_bytes(proto::encode(m)); }

binary::Node om_bytes_node(const std::string& tag, binary::Bytes content) {
  return binary::Node{tag, {}, std::move(content)};
}

// Writes the low n bytes of v, highest first: 258 in three bytes is 0, 1, 2. Higher bytes that do
// not fit are dropped.
binary::Bytes om_be(uint32_t v, int n) {
  binary::Bytes out;
  for (int k = n - 1; k >= 0; --k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
  return out;
}

// The `user` node of a pre-key answer for `wire`, built from `peer`'s keys
// and one fresh one-time pre-key of it.
binary::Node om_bundle_user(const JID& wire, store::Device& peer) {
  auto bg = rt::Context::background();
  // The new pre-key is generated through the peer's own store, so the peer can later open a
  // message that was built from this bundle.
  auto pre = *peer.PreKeys->GenOnePreKey(*bg);
  // The signed pre-key stays the same across bundles, while every call adds a new one-time key.
  // The registration number takes four bytes on the wire, the key IDs three.
  const auto& spk = peer.SignedPreKey;
  return binary::Node{
      "user",
      {{"jid", wire}},
      binary::NodeList{
          om_bytes_node("registration", om_be(peer.RegistrationID, 4)),
          om_bytes_node("type", {5}),
          om_bytes_node("identity", binary::Bytes(peer.IdentityKey.Pub.begin(), peer.IdentityKey.Pub.end())),
          binary::Node{"key", {}, binary::NodeList{om_bytes_node("id", om_be(pre.KeyID, 3)),
                                                  om_bytes_node("value", binary::Bytes(pre.Pub.begin(), pre.Pub.end()))}},
          binary::Node{"skey", {}, binary::NodeList{om_bytes_node("id", om_be(spk.KeyID, 3)),
                                                   om_bytes_node("value", binary::Bytes(spk.Pub.begin(), spk.Pub.end())),
                                                   om_bytes_node("signature", binary::Bytes(spk.Signature_->begin(),
                                                                                            spk.Signature_->end()))}}}};
}

// A user left out of the list is a device without a bundle; several tests below depend on that.
binary::Node om_encrypt_answer(binary::NodeList users) {
  return binary::Node{"iq", {{"type", std::string("result")}}, binary::NodeList{binary::Node{"list", {}, std::move(users)}}};
}

// Builds the device-list answer from pairs of user and device numbers. The number 0 has to be
// listed like any other if the primary device should be found.
binary::Node om_usync_answer(const std::vector<std::pair<JID, std::vector<int>>>& users) {
  binary::NodeList list;
  for (const auto& [user, ids] : users) {
    binary::NodeList devices;
    for (int id : ids) devices.push_back(binary::Node{"device", {{"id", std::to_string(id)}}, {}});
    list.push_back(binary::Node{
        "user",
        {{"jid", user}},
        binary::NodeList{binary::Node{"devices", {}, binary::NodeList{binary::Node{"device-list", {}, std::move(devices)}}}}});
  }
  return binary::Node{"iq",
                      {{"type", std::string("result")}},
                      binary::NodeList{binary::Node{"usync", {}, binary::NodeList{binary::Node{"list", {}, std::move(list)}}}}};
}

// The plaintext `peer` reads from the `enc` node A sent it.
Result<std::string> om_open(const std::shared_ptr<store::Device>& peer, const binary::Node& enc,
                            const std::string& from = "111") {
  // The type attribute picks the libsignal message type: "pkmsg" is a pre-key message and anything
  // else, a missing type included, is read as an ordinary one. Opening a message changes the
  // peer's stored session, so the order of calls matters.
  store::memstore::SignalMessage m;
  const auto* type = std::get_if<std::string>(enc.Attrs.find("type"));
  m.Type = type && *type == "pkmsg" ? CIPHERTEXT_PREKEY_TYPE : CIPHERTEXT_SIGNAL_TYPE;
  m.Data = std::get<binary::Bytes>(enc.Content);
  return store::memstore::Decrypt(peer, *rt::Context::background(), from, m);
}

std::string om_unpad(const std::string& padded) {
  // Version 2 is the padded format. A failure is recorded and an empty string returned, so the
  // caller's own comparison still runs.
  auto r = unpadMessage(om_bytes(padded), 2);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r ? std::string(r->begin(), r->end()) : std::string();
}

// A missing attribute reads as an empty string, which lets the tables use "" for "not there".
// Where absence itself matters, the tests ask Attrs.contains.
std::string om_attr(const binary::Node& n, std::string_view k) {
  const auto* v = n.Attrs.find(k);
  return v ? binary::plain_text(*v) : std::string();
}

// The probe's device A (111:1, own LID 9111) in a real session file, a
// client over the loopback responder and two peers with stored keys: B
// (222:1) and C (the owner's device 111:7).
struct OutgoingPeer {
  // Holds the database file; the destructor removes it with everything inside.
  std::filesystem::path dir;
  std::shared_ptr<sqlstore::Container> container;
  std::shared_ptr<store::Device> device;
  // Members are destroyed in reverse order, so the client goes first, then the server, then this
  // peer, whose answer function the server was given.
  test_iq::ScriptedPeer peer;
  std::unique_ptr<ts::Server> srv;
  // Used when the constructor gets no logger; tests read the recorded lines back from it.
  std::shared_ptr<log::RecordingLogger> log = log::RecordingLogger::Create();
  std::shared_ptr<Client> client;
  std::shared_ptr<store::Device> b = store::memstore::NewDevice(2);
  std::shared_ptr<store::Device> c = store::memstore::NewDevice(3);
  rt::Ctx ctx = rt::Context::background();
  // Filled by the trace callback and read by the test, possibly from different threads, so every
  // access takes sqlMu.
  std::vector<std::string> sql;
  std::mutex sqlMu;

  // Builds the parts in the order they depend on each other: database, device, server, client,
  // connection. A test that needs its own logger has to pass it here, because the client takes it
  // when it is created.
  explicit OutgoingPeer(log::LoggerPtr logger = nullptr) {
    // mkdtemp replaces the X characters in place, so it needs a writable string and not a
    // constant.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tobrin-outgoing-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    container = *sqlstore::Container::New(*ctx, "sqlite3", sqldb::FileAddress((dir / "a.db").string()));
    device = container->NewDevice();
    // The second and third arguments are agent and device, so A is 111:1.
    device->ID = types::NewADJID("111", 0, 1);
    device->LID = om_lid("9111", 1);
    // A first message to a device carries this account in its device-identity node, so the device
    // needs one. The fan-out test compares the serialized form.
    auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
    account->set_details("test");
    account->set_accountsignaturekey(std::string(32, '\0'));
    account->set_accountsignature(std::string(64, '\0'));
    account->set_devicesignature(std::string(64, '\0'));
    device->Account = std::move(account);
    // An Error converts to true when it is set, so EXPECT_FALSE around such a call, here and
    // below, asserts success.
    EXPECT_FALSE(container->PutDevice(*ctx, *device));
    // Installed after the device was saved, so that write is not among the recorded statements.
    // The callback captures this, so it must be removed before the fixture goes away.
    container->DB()->SetTrace([this](std::string_view s) {
      std::lock_guard lk(sqlMu);
      sql.emplace_back(s);
    });

    ts::Responder r;
    ts::Chain ch;
    // The chain is signed with the key from om_root and covers the responder's static key, so both
    // must be set before the server starts.
    ch.root = om_root();
    r.cert_chain = ch.encode(ts::key_bytes(r.static_key.Pub));
    r.answer = peer.answer();
    ts::Options o;
    o.noise = std::move(r);
    srv = std::make_unique<ts::Server>(std::move(o));
    client = NewClient(device, logger ? logger : log);
    client->WebsocketURL = srv->url();
    // Keeps a closed connection closed, so no reconnect runs while a test ends.
    client->EnableAutoReconnect = false;
    EXPECT_FALSE(client->Connect());
    // Set by hand, so the sends below do not depend on a login exchange.
    client->isLoggedIn = true;
  }
  // The order counts: the client stops before the database closes, and the database closes before
  // its directory is removed. The trace goes first of the database steps, as it writes into this
  // object.
  ~OutgoingPeer() {
    client->Disconnect();
    container->DB()->SetTrace(nullptr);
    container->Close();
    // With an error code remove_all reports trouble through it and does not throw out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Returns a copy, so the caller can walk the list while the client goes on writing.
  std::vector<std::string> statements() {
    std::lock_guard lk(sqlMu);
    return sql;
  }
  void clear_statements() {
    std::lock_guard lk(sqlMu);
    sql.clear();
  }
  // A read error and a missing session both come back as nullopt.
  std::optional<binary::Bytes> stored_session(const std::string& address) {
    auto s = device->Sessions->GetSession(*ctx, address);
    return s.ok() ? *s : std::nullopt;
  }
};

const std::string& P() { return types::PhoneServer(); }

// ---- classifiers ------------------------------------------------------------------------

TEST(OutgoingClassify, Table) {
  // One row gives a message and the answers expected from five classifiers. In attrs the button
  // attributes are joined as "name=value" with semicolons, in the order the client returns them.
  struct Case {
    const char* name;
    std::function<void(Message&)> build;
    std::string type, media, edit, button, attrs;
  };
  const Case cases[] = {
      {"empty", [](Message&) {}, "text", "", "", "", ""},
      {"conversation", [](Message& m) { m.set_conversation("hi"); }, "text", "", "", "", ""},
      {"voice note in ephemeral",
       [](Message& m) { m.mutable_ephemeralmessage()->mutable_message()->mutable_audiomessage()->set_ptt(true); },
       "media", "ptt", "", "", ""},
      {"audio", [](Message& m) { m.mutable_audiomessage(); }, "media", "audio", "", "", ""},
      {"gif", [](Message& m) { m.mutable_videomessage()->set_gifplayback(true); }, "media", "gif", "", "", ""},
      {"extended text with empty title",
       [](Message& m) { m.mutable_extendedtextmessage()->set_title(""); }, "media", "url", "", "", ""},
      {"extended text without title",
       [](Message& m) { m.mutable_extendedtextmessage()->set_text("x"); }, "text", "", "", "", ""},
      {"image in view once v2",
       [](Message& m) { m.mutable_viewoncemessagev2()->mutable_message()->mutable_imagemessage(); }, "media", "image",
       "", "", ""},
      {"empty wrapper", [](Message& m) { m.mutable_viewoncemessage(); }, "text", "", "", "", ""},
      {"reaction", [](Message& m) { m.mutable_reactionmessage()->set_text("+"); }, "reaction", "", "", "", ""},
      {"reaction removed", [](Message& m) { m.mutable_reactionmessage()->set_text(""); }, "reaction", "", "7", "", ""},
      {"poll vote", [](Message& m) { m.mutable_pollupdatemessage(); }, "poll", "", "", "", ""},
      {"revoke own",
       [](Message& m) { m.mutable_protocolmessage()->mutable_key()->set_fromme(true); }, "text", "", "7", "", ""},
      {"revoke other",
       [](Message& m) { m.mutable_protocolmessage()->mutable_key()->set_fromme(false); }, "text", "", "8", "", ""},
      {"edit",
       [](Message& m) {
         // An edit needs three things together: a key, type 14 and the edited content. The next
         // row leaves out the content and gets no edit attribute.
         auto* pm = m.mutable_protocolmessage();
         pm->mutable_key();
         pm->set_type(14);
         pm->mutable_editedmessage()->set_conversation("new");
       },
       "text", "", "1", "", ""},
      {"edit without content",
       [](Message& m) {
         // The key is there and its fromme is unset. The revoke rows differ in leaving the type
         // unset, so it is the type that keeps this row from becoming a revoke.
         m.mutable_protocolmessage()->mutable_key();
         m.mutable_protocolmessage()->set_type(14);
       },
       "text", "", "", "", ""},
      {"other protocol type stops the rules",
       [](Message& m) {
         // The message also holds a pin, which alone would give "2". The empty result shows that a
         // protocol message of another type ends the search before the pin rule.
         m.mutable_protocolmessage()->mutable_key();
         m.mutable_protocolmessage()->set_type(3);
         m.mutable_pininchatmessage();
       },
       "text", "", "", "", ""},
      {"edited wrapper", [](Message& m) { m.mutable_editedmessage()->mutable_message()->mutable_pininchatmessage(); },
       "text", "", "2", "", ""},
      {"pin", [](Message& m) { m.mutable_pininchatmessage(); }, "text", "", "2", "", ""},
      {"undo keep for all",
       [](Message& m) {
         // Both conditions matter: the keep type must be the undo and the key must be the sender's
         // own.
         m.mutable_keepinchatmessage()->mutable_key()->set_fromme(true);
         m.mutable_keepinchatmessage()->set_keeptype(2);
       },
       "text", "", "7", "", ""},
      {"list single select", [](Message& m) { m.mutable_listmessage()->set_listtype(1); }, "media", "list", "", "list",
       "type=single_select;v=2"},
      {"list product", [](Message& m) { m.mutable_listmessage()->set_listtype(2); }, "media", "list", "", "list",
       "type=product_list;v=2"},
      {"list unknown", [](Message& m) { m.mutable_listmessage(); }, "media", "list", "", "list", "type=unknown;v=2"},
      {"list unnamed type", [](Message& m) { m.mutable_listmessage()->set_listtype(9); }, "media", "list", "", "list",
       "type=;v=2"},
      {"list with template",
       [](Message& m) {
         // The template beside the list suppresses the attributes, while the button type remains
         // "list".
         m.mutable_listmessage();
         m.mutable_templatemessage();
       },
       "media", "list", "", "list", ""},
      {"interactive response", [](Message& m) { m.mutable_interactiveresponsemessage(); }, "media",
       "native_flow_response", "", "interactive_response", ""},
      {"buttons in ephemeral",
       [](Message& m) { m.mutable_ephemeralmessage()->mutable_message()->mutable_buttonsmessage(); }, "text", "", "",
       "buttons", ""},
      {"buttons inside document wrapper are not unwrapped",
       [](Message& m) { m.mutable_documentwithcaptionmessage()->mutable_message()->mutable_buttonsmessage(); }, "text",
       "", "", "", ""},
  };
  // Every row runs through all five classifiers, so a change to one rule also shows where it leaks
  // into the others. The row name is printed with a failure.
  for (const auto& c : cases) {
    Message m;
    c.build(m);
    std::string attrs;
    // The separator is added only before the second and later pairs, so no attributes give an
    // empty string that matches "".
    for (const auto& [k, v] : getButtonAttributes(m)) attrs += (attrs.empty() ? "" : ";") + k + "=" + binary::plain_text(v);
    EXPECT_EQ(getTypeFromMessage(m), c.type) << c.name;
    EXPECT_EQ(getMediaTypeFromMessage(m), c.media) << c.name;
    EXPECT_EQ(getEditAttribute(m), c.edit) << c.name;
    EXPECT_EQ(getButtonTypeFromMessage(m), c.button) << c.name;
    EXPECT_EQ(attrs, c.attrs) << c.name;
  }
}

// ---- padding --------------------------------------------------------------------------------

TEST(OutgoingPadding, UnpadCases) {
  // A row without want expects a failure, and err then names the error; otherwise err is null and
  // is not read.
  struct Case {
    binary::Bytes in;
    int version;
    std::optional<binary::Bytes> want;
    const Error* err;
  };
  // The last byte says how many to remove: 3 after "abc" leaves "abc", while 0 removes nothing.
  // Two bytes claiming a padding of 5 are refused. Version 3 returns its input untouched, even
  // when empty, whereas empty input in version 2 is an error. Padding that fills the whole input,
  // as in the row {1}, leaves an empty text.
  const Case cases[] = {
      {{'a', 'b', 'c', 3, 3, 3}, 2, binary::Bytes{'a', 'b', 'c'}, nullptr},
      {{'a', 'b', 0}, 2, binary::Bytes{'a', 'b', 0}, nullptr},
      {{5, 5}, 2, std::nullopt, &ErrPlaintextBadPadding()},
      {{'a', 'b', 'c', 3}, 3, binary::Bytes{'a', 'b', 'c', 3}, nullptr},
      {{}, 2, std::nullopt, &ErrPlaintextEmpty()},
      {{}, 3, binary::Bytes{}, nullptr},
      {{1}, 1, binary::Bytes{}, nullptr},
  };
  for (const auto& c : cases) {
    auto got = unpadMessage(c.in, c.version);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      // Is compares error identity, not text; the texts are checked once after the loop.
      EXPECT_TRUE(Is(got.error(), *c.err)) << got.error().message();
    }
  }
  EXPECT_EQ(ErrPlaintextEmpty().message(), "plaintext is empty");
  EXPECT_EQ(ErrPlaintextBadPadding().message(), "plaintext doesn't have expected padding");
}

TEST(OutgoingPadding, PadDrawsEveryLengthAndFifteenTwiceAsOften) {
  // Indexed by padding length, which runs from 1 to 15, so slot 0 stays at zero.
  std::array<int, 16> seen{};
  for (int k = 0; k < 4000; ++k) {
    auto p = padMessage({'a', 'b', 'c'});
    // Three bytes of text and at least one of padding: a message is never sent without padding.
    ASSERT_GE(p.size(), 4u);
    const uint8_t n = p.back();
    ASSERT_GE(n, 1);
    ASSERT_LE(n, 15);
    ASSERT_EQ(p.size(), 3u + n);
    EXPECT_TRUE(isValidPadding(p));
    // Each drawn length must also come off again, so the two functions are checked against each
    // other.
    EXPECT_EQ(*unpadMessage(p, 2), (binary::Bytes{'a', 'b', 'c'}));
    ++seen[n];
  }
  // Holds the highest count among the lengths 1 to 14, which the last check uses as its measure.
  int most = 0;
  for (int n = 1; n < 15; ++n) {
    EXPECT_GT(seen[n], 0) << n;
    most = std::max(most, seen[n]);
  }
  // With sixteen equal draws, two of them giving 15, about 500 of 4000 fall on 15 and about 250 on
  // any other length. Even if chance lifts one of those to 290, the bound is 377, so the factor of
  // 1.3 leaves room for a random test.
  EXPECT_GE(seen[15], most * 13 / 10);
}

// ---- serialization -----------------------------------------------------------------------------

TEST(OutgoingMarshal, UserGroupAndChannelDeletion) {
  // The secret is set so that the test can see where the context ends up in the copy for the own
  // devices.
  Message m;
  m.set_conversation("hello");
  m.mutable_messagecontextinfo()->set_messagesecret(std::string(32, 's'));
  auto user = marshalMessage(om_pn("222"), &m);
  ASSERT_TRUE(user.ok());
  // For a user there are two plaintexts: the message as it is for the recipient, and a wrapped one
  // for the sender's other devices that also names the destination.
  EXPECT_EQ(user->plaintext, om_ser(m));
  ASSERT_TRUE(user->dsmPlaintext);
  Message dsm;
  proto::decode(std::string(user->dsmPlaintext->begin(), user->dsmPlaintext->end()), dsm);
  EXPECT_EQ(dsm.devicesentmessage().destinationjid(), "222@" + P());
  EXPECT_EQ(dsm.devicesentmessage().message().conversation(), "hello");
  // The context stands at the outer level of the wrapped copy, where storeMessageSecret reads it
  // when such a copy arrives.
  EXPECT_EQ(dsm.messagecontextinfo().messagesecret(), std::string(32, 's'));

  // A group message has no wrapped copy, as the own devices read the same group text.
  auto group = marshalMessage(types::NewJID("1203", types::GroupChatServer()), &m);
  ASSERT_TRUE(group.ok());
  EXPECT_EQ(group->plaintext, om_ser(m));
  EXPECT_FALSE(group->dsmPlaintext);

  // A null message is valid for a channel and stands for a deletion, which has an empty plaintext.
  auto deletion = marshalMessage(types::NewJID("1", types::ChannelServer()), nullptr);
  ASSERT_TRUE(deletion.ok());
  EXPECT_TRUE(deletion->plaintext.empty());
  EXPECT_FALSE(deletion->dsmPlaintext);

  // Without a context in the message the wrapped copy must not gain an empty one.
  Message plain;
  plain.set_conversation("x");
  auto noContext = marshalMessage(om_pn("222"), &plain);
  Message dsm2;
  proto::decode(std::string(noContext->dsmPlaintext->begin(), noContext->dsmPlaintext->end()), dsm2);
  EXPECT_FALSE(dsm2.has_messagecontextinfo());
}

// ---- fan-out ------------------------------------------------------------------------------------

TEST(OutgoingFanOut, SkipsOwnDeviceGivesOwnDevicesTheirCopyAndUsesOneReadAndOneWrite) {
  // The device list names 222:0, 222:1, 111:0, 111:1 and 111:7. A is 111:1 and must be left out,
  // and of the remaining four only 222:1 and 111:7 have a bundle.
  OutgoingPeer t;
  t.peer.add("usync", om_usync_answer({{om_pn("222"), {0, 1}}, {om_pn("111"), {0, 1, 7}}}));
  t.peer.add("encrypt", om_encrypt_answer({om_bundle_user(om_pn("222", 1), *t.b), om_bundle_user(om_pn("111", 7), *t.c)}));
  Message m;
  m.set_conversation("hello");
  auto marshaled = *marshalMessage(om_pn("222"), &m);
  MessageDebugTimings timings;
  // Clears the statements of the setup, so the counts at the end cover this send alone.
  t.clear_statements();
  auto r = t.client->prepareMessageNode(t.ctx, om_pn("222"), "M1", m, {om_pn("222"), om_pn("111")},
                                        marshaled.plaintext, marshaled.dsmPlaintext, timings, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  const binary::Node& node = r->first;
  EXPECT_EQ(om_attr(node, "type"), "text");
  EXPECT_EQ(om_attr(node, "to"), "222@" + P());
  EXPECT_EQ(om_attr(node, "id"), "M1");
  // om_attr could not tell an empty attribute from a missing one, so the absence is checked
  // directly.
  EXPECT_FALSE(node.Attrs.contains("edit"));

  // The pre-key query names every device but A's own exact one.
  binary::Node query;
  // The peer records everything the client sent; the loop picks the pre-key query out of it.
  for (const auto& q : t.peer.sent())
    if (test_iq::attr(q, "xmlns") == "encrypt") query = q;
  std::vector<std::string> asked;
  for (const auto& u : query.GetChildByTag({"key"}).GetChildren()) asked.push_back(om_attr(u, "jid"));
  // All four devices are asked for, including the two that get no bundle. Device 0 is written
  // without a device part.
  EXPECT_EQ(asked, (std::vector<std::string>{"222@" + P(), "222:1@" + P(), "111@" + P(), "111:7@" + P()}));

  auto children = node.GetChildren();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].Tag, "participants");
  auto tos = children[0].GetChildren();
  // Four devices were asked for and two remain, since a device without a session cannot be
  // encrypted to and is left out.
  ASSERT_EQ(tos.size(), 2u);
  EXPECT_EQ(om_attr(tos[0], "jid"), "222:1@" + P());
  EXPECT_EQ(om_attr(tos[1], "jid"), "111:7@" + P());
  for (const auto& to : tos) {
    ASSERT_EQ(to.GetChildren().size(), 1u);
    EXPECT_EQ(om_attr(to.GetChildren()[0], "v"), "2");
    // Both sessions are new, so both messages carry the pre-key part.
    EXPECT_EQ(om_attr(to.GetChildren()[0], "type"), "pkmsg");
  }
  EXPECT_EQ(children[1].Tag, "device-identity");
  // The identity is attached because at least one of the messages is a pre-key message.
  EXPECT_EQ(std::get<binary::Bytes>(children[1].Content), om_bytes(proto::encode(*t.device->Account)));

  auto atB = om_open(t.b, tos[0].GetChildren()[0]);
  ASSERT_TRUE(atB.ok()) << atB.error().message();
  // B reads the message as it was serialized. C belongs to the sender's account and gets the
  // wrapped copy, checked below.
  EXPECT_EQ(om_unpad(*atB), proto::encode(m));
  auto atC = om_open(t.c, tos[1].GetChildren()[0]);
  ASSERT_TRUE(atC.ok()) << atC.error().message();
  Message dsm;
  proto::decode(om_unpad(*atC), dsm);
  EXPECT_EQ(dsm.devicesentmessage().destinationjid(), "222@" + P());
  EXPECT_EQ(dsm.devicesentmessage().message().conversation(), "hello");

  // Devices without a bundle were only logged.
  bool warned = false;
  // rfind with position 0 is a test for the beginning of the line.
  for (const auto& l : t.log->Lines())
    warned |= l.text.rfind("Failed to encrypt M1 for 222@" + P() + ": can't encrypt message for device: no signal "
                           "session established with 222:0", 0) == 0;
  EXPECT_TRUE(warned);

  // Replays the recorded statements in order and tracks whether a transaction is open, to see how
  // the sessions were read and written.
  int reads = 0, begins = 0, sessionWrites = 0;
  bool inTx = false, writeOutsideTx = false;
  for (const auto& s : t.statements()) {
    if (s.find("tobrin_sessions") != std::string::npos && s.rfind("SELECT", 0) == 0) ++reads;
    if (s.rfind("BEGIN", 0) == 0) {
      inTx = true;
      ++begins;
    }
    if (s.rfind("COMMIT", 0) == 0 || s.rfind("ROLLBACK", 0) == 0) inTx = false;
    if (s.find("tobrin_sessions") != std::string::npos && s.rfind("INSERT", 0) == 0) {
      ++sessionWrites;
      // Stays true once a session was written outside a transaction.
      writeOutsideTx |= !inTx;
    }
  }
  // One read must serve all four devices. The number of write statements is left open, but all of
  // them have to lie inside a transaction.
  EXPECT_EQ(reads, 1);
  EXPECT_GE(sessionWrites, 1);
  EXPECT_FALSE(writeOutsideTx);

  // The second message to B, before any answer: a pre-key message again, from
  // the stored session, with no pre-key query.
  const std::size_t queries = t.peer.count("encrypt");
  auto again = t.client->encryptMessageForDevices(t.ctx, {om_pn("222", 1)}, "M2", om_bytes("x"), std::nullopt, {});
  ASSERT_TRUE(again.ok()) << again.error().message();
  // The type is still "pkmsg" because A has not yet opened anything from B, so it cannot know that
  // B has the session. The second part of the result says that the device identity has to go
  // along.
  ASSERT_EQ(again->first.size(), 1u);
  EXPECT_EQ(om_attr(again->first[0].GetChildren()[0], "type"), "pkmsg");
  EXPECT_TRUE(again->second);
  // Compared with the count from before, as the first send already made one query.
  EXPECT_EQ(t.peer.count("encrypt"), queries);
  // Opening it moves B's session on, so that B can answer next.
  ASSERT_TRUE(om_open(t.b, again->first[0].GetChildren()[0]).ok());

  // B answers; once A opened it, A's next message is a plain one without identity.
  auto answer = store::memstore::Encrypt(t.b, *t.ctx, "111", "reply");
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->Type, CIPHERTEXT_SIGNAL_TYPE);
  // A opens the answer directly on its stored device. This confirms the session, and the next
  // message can leave out the pre-key part.
  auto got = store::memstore::Decrypt(t.device, *t.ctx, "222", *answer);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "reply");
  auto third = t.client->encryptMessageForDevices(t.ctx, {om_pn("222", 1)}, "M3", om_bytes("y"), std::nullopt, {});
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(om_attr(third->first[0].GetChildren()[0], "type"), "msg");
  // An ordinary message needs no device identity, so the flag is false.
  EXPECT_FALSE(third->second);
}

TEST(OutgoingFanOut, GroupDropsHostedDevicesAndMarksEditsHidden) {
  OutgoingPeer t;
  // Stands for a member's device on the hosted server, which a group message must not include.
  JID hosted = types::NewJID("333", types::HostedPhoneServer());
  hosted.Device = 99;
  // The answer covers 222 alone, because the devices of 333 are put into the cache below.
  t.peer.add("usync", om_usync_answer({{om_pn("222"), {1}}}));
  t.peer.add("encrypt", om_encrypt_answer({om_bundle_user(om_pn("222", 1), *t.b)}));
  Message m;
  // A pin is an edit of type "2", which the node and the enc element have to show.
  m.mutable_pininchatmessage();
  auto marshaled = *marshalMessage(types::NewJID("1203", types::GroupChatServer()), &m);
  MessageDebugTimings timings;
  // A hosted device arrives through the cache as a group member's device.
  t.client->userDevicesCache[om_pn("333")] = deviceCache{{hosted}, "h"};
  auto r = t.client->prepareMessageNode(t.ctx, types::NewJID("1203", types::GroupChatServer()), "G1", m,
                                        {om_pn("222"), om_pn("333")}, marshaled.plaintext, std::nullopt, timings, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The second part of the result lists the devices the group message counts as its participants:
  // the hosted one is gone and 222:1 remains.
  EXPECT_EQ(r->second, (std::vector<JID>{om_pn("222", 1)}));
  EXPECT_EQ(om_attr(r->first, "edit"), "2");
  // Goes down from the participants through the first device to its enc element.
  auto enc = r->first.GetChildren()[0].GetChildren()[0].GetChildren()[0];
  // Devices that cannot decrypt an edit should not show a placeholder for it, which this attribute
  // tells them.
  EXPECT_EQ(om_attr(enc, "decrypt-fail"), "hide");
  EXPECT_FALSE(enc.Attrs.contains("mediatype"));
}

// Cancels the send's context when the first bundle is processed.
class CancelOnBundle : public log::Logger {
 public:
  // The logger is used as a hook: a log line marks the exact moment inside the loop at which the
  // context has to end.
  explicit CancelOnBundle(rt::CancelFn cancel) : cancel_(std::move(cancel)) {}
  // Every level is enabled, or the line that triggers the cancel might not be written.
  bool Enabled(log::Level) const override { return true; }
  void Write(log::Level, std::string line) override {
    if (line.rfind("Processing prekey bundle", 0) == 0) cancel_();
  }
  // Returns the logger itself, so lines written through a sub-logger trigger the cancel too.
  log::LoggerPtr Sub(std::string_view) override { return shared_from_this_(); }
  // Set by the test after the object is created, because Sub needs a shared pointer to it.
  std::function<log::LoggerPtr()> shared_from_this_;

 private:
  rt::CancelFn cancel_;
};

TEST(OutgoingFanOut, CancelledInsideTheLoopStopsWithoutWritingBack) {
  // The cancelled context is used for the send alone; the fixture keeps its own, so the store can
  // still be read afterwards.
  auto [ctx, cancel] = rt::Context::cancellable(rt::Context::background());
  auto logger = std::make_shared<CancelOnBundle>(cancel);
  // A strong pointer in the function would make the logger own itself and keep it alive for good.
  std::weak_ptr<CancelOnBundle> weak = logger;
  logger->shared_from_this_ = [weak] { return log::LoggerPtr(weak.lock()); };
  OutgoingPeer t(logger);
  // B has a stored session; C gets a bundle (which cancels); 444:1 has neither.
  ASSERT_FALSE(store::memstore::BuildSession(t.device, *t.ctx, t.b, "222"));
  // A copy of the session before the send, compared with the stored one after it.
  const auto before = t.stored_session("222:1");
  ASSERT_TRUE(before);
  // The answer has a bundle for 555:1 only, so processing it writes the log line that cancels the
  // context.
  t.peer.add("encrypt", om_encrypt_answer({om_bundle_user(om_pn("555", 1), *t.c)}));
  auto r = t.client->encryptMessageForDevices(ctx, {om_pn("222", 1), om_pn("555", 1), om_pn("444", 1)}, "C1",
                                              om_bytes("x"), std::nullopt, {});
  // The device that failed once the context ended stops the call with its error.
  ASSERT_FALSE(r.ok());
  // The whole text is compared, since it shows where the call ended: at the trust check for 555:1,
  // after the cancel.
  EXPECT_EQ(r.error().message(),
            "failed to process prekey bundle: failed to check if 555:1's identity is trusted: context canceled");
  // 222:1 comes first in the list and already had a session, yet what is stored for it must not
  // have changed: sessions are written back together at the end, which a cancelled call does not
  // reach.
  EXPECT_EQ(t.stored_session("222:1"), before);
  EXPECT_FALSE(t.stored_session("555:1"));
}

TEST(OutgoingFanOut, PhoneNumberDeviceWithKnownLIDUsesTheMigratedSession) {
  OutgoingPeer t;
  ASSERT_FALSE(store::memstore::BuildSession(t.device, *t.ctx, t.b, "222"));
  // The mapping joins the users without a device; the client has to carry device 1 over to the LID
  // address itself.
  ASSERT_FALSE(t.device->LIDs->PutLIDMapping(*t.ctx, om_lid("9222"), om_pn("222")));
  // The address under which the session must be found once it has moved.
  const std::string lidAddress = store::SignalAddressString(om_lid("9222", 1).SignalAddress());
  // The first round moves the session from the phone number to the LID, the second must find it
  // there.
  for (int round = 0; round < 2; ++round) {
    auto r = t.client->encryptMessageForDevices(t.ctx, {om_pn("222", 1)}, "L1", om_bytes("x"), std::nullopt, {});
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->first.size(), 1u);
    // The node still names the phone number, as the LID is used for the session lookup alone.
    EXPECT_EQ(om_attr(r->first[0], "jid"), "222:1@" + P());
    auto opened = om_open(t.b, r->first[0].GetChildren()[0]);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(om_unpad(*opened), "x");
  }
  // A pre-key query would mean that the existing session was not found under either address.
  EXPECT_EQ(t.peer.count("encrypt"), 0u);
  EXPECT_TRUE(t.stored_session(lidAddress));
  // The session has moved and was not copied: nothing is left under the phone number.
  EXPECT_FALSE(t.stored_session("222:1"));
}

// ---- identity reset -----------------------------------------------------------------------------

// Trusts no identity at all, so that a reset cannot help.
class DistrustingStore : public store::memstore::MemStore {
 public:
  // Overrides the trust check alone, so storing and deleting identities still work and a reset
  // succeeds without helping.
  Result<bool> IsTrustedIdentity(const store::Ctx&, const std::string&, const keys::Key32&) override { return false; }
};

TEST(OutgoingIdentity, ResetOnceThenRetryAndSecondFailureReturned) {
  OutgoingPeer t;
  std::vector<events::IdentityChange> changes;
  std::mutex mu;
  // Events may come from another thread, so the list is guarded by mu here and in the check below.
  t.client->AddEventHandler([&](const events::Event& e) {
    if (const auto* ic = e.As<events::IdentityChange>()) {
      std::lock_guard lk(mu);
      changes.push_back(*ic);
    }
  });
  // A stored a different identity for B's address earlier.
  keys::Key32 other{};
  // Any key other than B's own does; it makes the bundle's identity look changed.
  other.fill(9);
  ASSERT_FALSE(t.device->Identities->PutIdentity(*t.ctx, "222:1", other));
  binary::Node user = om_bundle_user(om_pn("222", 1), *t.b);
  // The first argument is the device number the bundle belongs to, 1 for 222:1.
  auto bundle = nodeToPreKeyBundle(1, user);
  ASSERT_TRUE(bundle.ok()) << bundle.error().message();
  // The first try fails on the stored identity, which is then cleared, and the second try succeeds
  // inside the same call.
  auto r = t.client->encryptMessageForDevice(t.ctx, om_bytes("x"), om_pn("222", 1), *bundle, {}, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(om_attr(r->first, "type"), "pkmsg");
  ASSERT_TRUE(om_open(t.b, r->first).ok());
  // The event is delivered apart from the call, so the test waits for it.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return changes.size() == 1;
  }));
  EXPECT_EQ(changes[0].JID, om_pn("222", 1));
  // Implicit marks a change found while sending, not one the server announced.
  EXPECT_TRUE(changes[0].Implicit);
  int warnings = 0;
  for (const auto& l : t.log->Lines())
    if (l.level == log::Level::Warn && l.text.find("clearing stored identity and retrying") != std::string::npos) {
      ++warnings;
      EXPECT_EQ(l.text, "Got untrusted identity error while trying to process prekey bundle for 222:1@" + P() +
                            ", clearing stored identity and retrying");
    }
  // One warning means one reset; a loop that kept on trying would write more.
  EXPECT_EQ(warnings, 1);

  // A store that never trusts: one reset, one retry, the failure returned.
  auto lone = store::memstore::NewDevice(5);
  lone->ID = types::NewADJID("111", 0, 1);
  // Replaces all stores of the device at once, so the trust check goes through the distrusting
  // one.
  lone->SetAllStores(std::make_shared<DistrustingStore>());
  auto cli = NewClient(lone, log::RecordingLogger::Create());
  auto failed = cli->encryptMessageForDevice(t.ctx, om_bytes("x"), om_pn("222", 1), *bundle, {}, nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "failed to process prekey bundle: untrusted identity");

  // With AutoTrustIdentity off a changed identity is kept and the bundle refused.
  ASSERT_FALSE(t.device->Identities->PutIdentity(*t.ctx, "222:1", other));
  // The identity was made to differ again just above, as the first part had replaced it with B's.
  t.client->AutoTrustIdentity = false;
  auto kept = t.client->encryptMessageForDevice(t.ctx, om_bytes("x"), om_pn("222", 1), *bundle, {}, nullptr);
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error().message(), "failed to process prekey bundle: untrusted identity");
  // The stored identity must still be the trusted one, so refusing the bundle has not cleared it.
  EXPECT_TRUE(*t.device->Identities->IsTrustedIdentity(*t.ctx, "222:1", other));
}

// ---- the peer stanza --------------------------------------------------------------------------

TEST(OutgoingPeerStanza, PushPriorityCasesWithoutPreKeyQuery) {
  OutgoingPeer t;
  // Plays the own primary device, which is the recipient of peer messages.
  auto primary = store::memstore::NewDevice(7);
  // The mapping lets a send to the own phone number find the session kept under the LID.
  ASSERT_FALSE(t.device->LIDs->PutLIDMapping(*t.ctx, om_lid("9111"), om_pn("111")));
  // The session with the own primary device exists under the own LID's address.
  auto bundle = nodeToPreKeyBundle(0, om_bundle_user(om_lid("9111"), *primary));
  ASSERT_TRUE(bundle.ok());
  // Encrypting one message is the shortest way to set up the session; its result is not opened by
  // the primary device.
  ASSERT_TRUE(t.client->encryptMessageForDevice(t.ctx, om_bytes("setup"), om_lid("9111"), *bundle, {}, nullptr).ok());

  // One row gives a message and the priority and privacy attributes its stanza must have; an empty
  // string means the attribute is missing.
  struct Case {
    const char* name;
    std::function<void(Message&)> build;
    std::string priority, sensitive;
  };
  const Case cases[] = {
      {"key request", [](Message& m) { m.mutable_protocolmessage()->set_type(7); }, "high", ""},
      {"history on demand",
       [](Message& m) {
         // The message type alone is not enough: the last row has the same type without this
         // request type and gets no priority.
         m.mutable_protocolmessage()->set_type(16);
         m.mutable_protocolmessage()->mutable_peerdataoperationrequestmessage()->set_peerdataoperationrequesttype(3);
       },
       "high_force", "1"},
      {"other", [](Message& m) { m.mutable_protocolmessage()->set_type(16); }, "", ""},
  };
  for (const auto& c : cases) {
    Message m;
    c.build(m);
    MessageDebugTimings timings;
    // Addressed to the phone number although the session is under the LID, so every row also
    // exercises the mapping.
    auto r = t.client->preparePeerMessageNode(t.ctx, om_pn("111"), "P1", m, timings);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(om_attr(*r, "category"), "peer") << c.name;
    EXPECT_EQ(om_attr(*r, "type"), "text") << c.name;
    EXPECT_EQ(om_attr(*r, "push_priority"), c.priority) << c.name;
    EXPECT_EQ(om_attr(*r, "privacy_sensitive"), c.sensitive) << c.name;
    auto kids = r->GetChildren();
    ASSERT_GE(kids.size(), 2u);
    EXPECT_EQ(kids[0].Tag, "meta");
    EXPECT_EQ(om_attr(kids[0], "appdata"), "default");
    EXPECT_EQ(kids[1].Tag, "enc");
    // The third child, the device identity, may be there exactly when the message is a pre-key
    // one.
    EXPECT_EQ(kids.size() == 3, om_attr(kids[1], "type") == "pkmsg") << c.name;
    // The sender name is "9111_1" and not "9111", since a name on the LID server carries a suffix
    // in the session address.
    auto opened = om_open(primary, kids[1], "9111_1");
    ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error().message();
    EXPECT_EQ(om_unpad(*opened), proto::encode(m));
  }
  // A peer message uses existing sessions only and does not ask the server for bundles.
  EXPECT_EQ(t.peer.count("encrypt"), 0u);

  // Without a session the peer message fails; still no pre-key query.
  MessageDebugTimings timings;
  // 333 has neither a mapping nor a session. The call has to fail and must not fall back to a
  // pre-key query.
  auto none = t.client->preparePeerMessageNode(t.ctx, om_pn("333"), "P2", Message(), timings);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "failed to encrypt peer message for 333@" + P() +
                                        ": can't encrypt message for device: no signal session established with :0");
  EXPECT_EQ(t.peer.count("encrypt"), 0u);
}

// ---- reporting tokens ---------------------------------------------------------------------------

binary::Bytes om_hmac16(const binary::Bytes& key, const binary::Bytes& data) {
  // A reporting token is the first 16 of the 32 bytes of an HMAC-SHA256, recomputed here without
  // the client's own code.
  uint8_t d[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), d, &n);
  return binary::Bytes(d, d + 16);
}

TEST(OutgoingReporting, ConversationTokenRecomputed) {
  Message m;
  m.set_conversation("hi");
  // The token key is derived from the message secret, so the message must have one.
  m.mutable_messagecontextinfo()->set_messagesecret(std::string(32, '\x42'));
  const binary::Bytes bytes = om_ser(m);
  // The sender has a device number on purpose: the derivation below must work without it.
  const JID sender = om_pn("111", 3), remote = om_pn("222");
  binary::Node node = getMessageReportingToken(bytes, m, sender, remote, "ID1");
  EXPECT_EQ(node.Tag, "reporting");
  auto tok = node.GetChildByTag({"reporting_token"});
  EXPECT_EQ(om_attr(tok, "v"), "2");
  // The key's info text is the message ID, the sender and the remote side, both without device,
  // and a label, joined without separators: "ID1", then 111, then 222, then "Report Token".
  const std::string info = "ID1111@" + P() + "222@" + P() + "Report Token";
  const binary::Bytes key = hkdfutil::SHA256(om_bytes(std::string(32, '\x42')), {}, om_bytes(info), 32);
  // The signed content is the conversation field alone. The context with the secret is part of the
  // message but not of the token.
  EXPECT_EQ(std::get<binary::Bytes>(tok.Content), om_hmac16(key, {0x0a, 0x02, 'h', 'i'}));
  // Agent and device do not change the key; the ID does.
  EXPECT_EQ(getMessageReportingToken(bytes, m, om_pn("111"), om_pn("222", 5), "ID1"), node);
  EXPECT_NE(getMessageReportingToken(bytes, m, sender, remote, "ID2"), node);
}

TEST(OutgoingReporting, ExtendedTextKeepsOnlySelectedFields) {
  Message m;
  auto* et = m.mutable_extendedtextmessage();
  et->set_text("see");
  // The matched text and the quoted message are there to be dropped; the text and the two
  // forwarding fields have to stay.
  et->set_matchedtext("https://x");
  auto* ci = et->mutable_contextinfo();
  ci->mutable_quotedmessage()->set_conversation("q");
  ci->set_forwardingscore(3);
  ci->set_isforwarded(true);
  const binary::Bytes got = getReportingToken(om_ser(m));
  // The expected message holds only the kept fields, so the comparison also proves that nested
  // lengths were written anew after fields were dropped.
  Message want;
  auto* wet = want.mutable_extendedtextmessage();
  wet->set_text("see");
  wet->mutable_contextinfo()->set_forwardingscore(3);
  wet->mutable_contextinfo()->set_isforwarded(true);
  EXPECT_EQ(got, om_ser(want));
}

TEST(OutgoingReporting, WalkEdgeCases) {
  // Taken by reference, so the last check can see whether a second call returns the same object.
  const auto& cfg = getReportingFields();
  struct Case {
    const char* name;
    binary::Bytes in, want;
  };
  // Broken input is not an error: the walk stops and keeps the complete fields before the break.
  // Wire type 3 at the top level is the exception and empties the result. Inside a nested field an
  // unexpected end shortens that field, and its length is written to match what is left.
  const Case cases[] = {
      {"fields sorted by number", {0x32, 0x03, 0x0a, 0x01, 'b', 0x0a, 0x01, 'a'}, {0x0a, 0x01, 'a', 0x32, 0x03, 0x0a, 0x01, 'b'}},
      {"unknown fields skipped", {0x10, 0x05, 0x0a, 0x01, 'a', 0x15, 1, 2, 3, 4}, {0x0a, 0x01, 'a'}},
      {"view once wrapper contributes nothing", {0xaa, 0x02, 0x04, 0x0a, 0x02, 0x0a, 0x00}, {}},
      {"wire type 3 empties the top level", {0x0a, 0x01, 'a', 0x13}, {}},
      {"wire type 4 inside a nested field drops it",
       {0x0a, 0x01, 'a', 0x32, 0x03, 0x0a, 0x00, 0x14}, {0x0a, 0x01, 'a'}},
      {"truncated tag keeps what came before", {0x0a, 0x01, 'a', 0x80}, {0x0a, 0x01, 'a'}},
      {"over-long varint tag", {0x0a, 0x01, 'a', 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, {0x0a, 0x01, 'a'}},
      {"length past the end", {0x0a, 0x01, 'a', 0x0a, 0x7f, 'b'}, {0x0a, 0x01, 'a'}},
      {"unknown length past the end", {0x0a, 0x01, 'a', 0x12, 0x7f}, {0x0a, 0x01, 'a'}},
      {"fixed value past the end", {0x0a, 0x01, 'a', 0x19, 1, 2}, {0x0a, 0x01, 'a'}},
      {"kept varint past the end", {0x32, 0x05, 0x0a, 0x01, 'a', 0xf0, 0x01}, {0x32, 0x03, 0x0a, 0x01, 'a'}},
      {"nested tag past the end", {0x32, 0x04, 0x0a, 0x01, 'a', 0xa8}, {0x32, 0x03, 0x0a, 0x01, 'a'}},
      {"empty input", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extractReportingTokenContent(c.in, cfg), c.want) << c.name;
  // The field table is built once and shared, so its address must not change between calls.
  EXPECT_EQ(&getReportingFields(), &cfg);
}

// ---- bot messages -------------------------------------------------------------------------------

TEST(OutgoingBot, WASARoundTripFreshNonceAndFailures) {
  // The device begins without a LID, a root secret ID and a root secret. The test adds them one at
  // a time and checks which error is reported while something is still missing.
  auto dev = store::memstore::NewDevice(4);
  dev->ID = types::NewADJID("111", 0, 1);
  auto cli = NewClient(dev, log::RecordingLogger::Create());
  auto ctx = rt::Context::background();
  const JID bot = types::MuseJID();
  Message m;
  m.set_conversation("hello bot");

  auto noRoot = cli->encryptWASAMessage(ctx, bot, "W1", m);
  ASSERT_FALSE(noRoot.ok());
  EXPECT_EQ(noRoot.error().message(), "no active WASA root secret for " + bot.String());
  Message welcome;
  // A message of this protocol type goes out as plain serialized bytes, so it works before any
  // root secret exists.
  welcome.mutable_protocolmessage()->set_type(18);
  auto plainWelcome = cli->encryptWASAMessage(ctx, bot, "W0", welcome);
  ASSERT_TRUE(plainWelcome.ok());
  EXPECT_EQ(*plainWelcome, om_ser(welcome));

  ASSERT_FALSE(dev->ChatSettings->PutWASARootSecretID(*ctx, bot, "R1"));
  auto noLID = cli->encryptWASAMessage(ctx, bot, "W1", m);
  ASSERT_FALSE(noLID.ok());
  EXPECT_EQ(noLID.error().message(), "own LID not available for WASA message");

  dev->LID = om_lid("9111", 2);
  auto noSecret = cli->encryptWASAMessage(ctx, bot, "W1", m);
  ASSERT_FALSE(noSecret.ok());
  EXPECT_EQ(noSecret.error().message(), "invalid WASA root secret for " + bot.String());
  // The secret is filed under the bot, the own LID without its device, and the root ID. With 16
  // bytes it is found but refused, with the same error as a missing one.
  ASSERT_FALSE(dev->MsgSecrets->PutMessageSecret(*ctx, bot, om_lid("9111"), "R1", binary::Bytes(16, 1)));
  EXPECT_EQ(cli->encryptWASAMessage(ctx, bot, "W1", m).error().message(), "invalid WASA root secret for " + bot.String());
  const binary::Bytes root(32, 0x5a);
  // Makes R2 the active root secret ID in place of R1, whose stored secret is too short.
  ASSERT_FALSE(dev->ChatSettings->PutWASARootSecretID(*ctx, bot, "R2"));
  ASSERT_FALSE(dev->MsgSecrets->PutMessageSecret(*ctx, bot, om_lid("9111"), "R2", root));

  Message doc;
  doc.mutable_documentwithcaptionmessage()->mutable_message()->mutable_documentmessage()->set_caption("c");
  // The same message is sealed twice under the same ID, so any difference between the results
  // comes from the nonce.
  auto one = cli->encryptWASAMessage(ctx, bot, "W1", doc);
  auto two = cli->encryptWASAMessage(ctx, bot, "W1", doc);
  ASSERT_TRUE(one.ok()) << one.error().message();
  ASSERT_TRUE(two.ok());
  // The wrapper is taken off in a copy; the caller's message must stay as it was.
  EXPECT_TRUE(doc.has_documentwithcaptionmessage());
  Message a, b;
  proto::decode(std::string(one->begin(), one->end()), a);
  proto::decode(std::string(two->begin(), two->end()), b);
  EXPECT_EQ(a.secretencryptedmessage().targetmessagekey().remotejid(), bot.String());
  EXPECT_TRUE(a.secretencryptedmessage().targetmessagekey().fromme());
  // The target key names the message that brought the root secret, not the one being sent, which
  // is W1.
  EXPECT_EQ(a.secretencryptedmessage().targetmessagekey().id(), "R2");
  EXPECT_FALSE(a.secretencryptedmessage().has_secretenctype());
  // The key is the same for both, so a repeated nonce would break the protection AES-GCM gives.
  EXPECT_NE(a.secretencryptedmessage().enciv(), b.secretencryptedmessage().enciv());
  EXPECT_NE(a.secretencryptedmessage().encpayload(), b.secretencryptedmessage().encpayload());

  // The key is derived in two steps: first the bot secret from the root, then the message key from
  // that, with the message ID, the own LID without device and the bot as info text.
  const binary::Bytes k1 = applyBotMessageHKDF(root);
  const binary::Bytes key =
      hkdfutil::SHA256(k1, {}, om_bytes("W1" + om_lid("9111").String() + bot.String()), 32);
  // The zero byte is added as a character, because a string literal would end at it. Message ID
  // and LID are thereby separated.
  const binary::Bytes ad = om_bytes(std::string("W1") + '\0' + om_lid("9111").String());
  for (const Message* sealed : {&a, &b}) {
    const auto& sem = sealed->secretencryptedmessage();
    binary::Bytes plain;
    ASSERT_FALSE(gcmutil::Decrypt(key, om_bytes(sem.enciv()), om_bytes(sem.encpayload()), ad, plain));
    Message inner;
    proto::decode(std::string(plain.begin(), plain.end()), inner);
    // The caption sits directly in the document message: the caption wrapper was removed before
    // sealing.
    EXPECT_EQ(inner.documentmessage().caption(), "c");
    EXPECT_FALSE(inner.has_documentwithcaptionmessage());
    // The capability data was not in the caller's message; the client adds it before sealing.
    EXPECT_TRUE(inner.messagecontextinfo().botmetadata().has_capabilitymetadata());
  }
}

TEST(OutgoingBot, InlineRewrapCopiesExtendedTextOnlyWhenPresent) {
  // Writes two lowercase digits a byte, the form of the golden values below. The loop variable is
  // unsigned, since a negative char would give an index outside the digits.
  auto hex = [](const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
    return out;
  };
  // Caller's context: secret 01020304 (field 3), bot metadata with persona "p" (field 7).
  const std::string callerMCI = "9a020b1a04010203043a03120170";
  // The context inside the bot's message keeps the persona but not the secret.
  const std::string innerMCI = "9a02053a03120170";
  struct Case {
    const char* name;
    bool extended;
    // Both goldens begin with the caller's whole context, followed by the wrapped bot message. The
    // second differs only by the extended text and the lengths that grow with it.
    std::string golden;
  } cases[] = {
      {"conversation only", false, callerMCI + "9a040a0a08" + innerMCI},
      {"extended text", true, callerMCI + "9a04100a0e" + "32040a026869" + innerMCI},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    m.set_conversation("hi");
    if (c.extended) m.mutable_extendedtextmessage()->set_text("hi");
    // The length is given explicitly, so the four bytes are taken as they are.
    m.mutable_messagecontextinfo()->set_messagesecret(std::string("\x01\x02\x03\x04", 4));
    m.mutable_messagecontextinfo()->mutable_botmetadata()->set_personaid("p");
    Message rewrapped, botCopy;
    // One call fills both results: the message for the normal recipients and the copy for the bot.
    inlineBotRewrap(m, rewrapped, botCopy);
    EXPECT_EQ(hex(proto::encode(rewrapped)), c.golden);
    EXPECT_EQ(rewrapped.botinvokemessage().message().has_extendedtextmessage(), c.extended);
    // The bot and the other recipients must get the same invoke message; the two copies differ in
    // their contexts.
    EXPECT_EQ(proto::encode(botCopy.botinvokemessage()), proto::encode(rewrapped.botinvokemessage()));
    // The bot receives a secret derived from the caller's, and the caller's own must not be in its
    // copy, as the last check shows.
    const binary::Bytes botSecret = applyBotMessageHKDF(om_bytes(std::string("\x01\x02\x03\x04", 4)));
    EXPECT_EQ(botCopy.messagecontextinfo().botmessagesecret(), std::string(botSecret.begin(), botSecret.end()));
    EXPECT_EQ(botCopy.messagecontextinfo().botmetadata().personaid(), "p");
    EXPECT_FALSE(botCopy.messagecontextinfo().has_messagesecret());
  }
}

TEST(OutgoingBot, ReplyOpensOnlyWithItsAdditionalData) {
  auto cli = NewClient(store::memstore::NewDevice(6), log::RecordingLogger::Create());
  auto ctx = rt::Context::background();
  const binary::Bytes secret(32, 0x11);
  types::MessageInfo info;
  // The sender has device 4, while the additional data below names it without a device.
  info.Sender = om_pn("867", 4);
  const JID target = om_pn("111", 1);
  // Builds the key a bot would use for its reply, from the derived bot secret; decryptBotMessage
  // gets the original secret and has to do that derivation itself.
  auto key = generateMsgSecretKey("", info.Sender, "ORIG", target, applyBotMessageHKDF(secret));
  EXPECT_EQ(key.additionalData, om_bytes(std::string("ORIG") + '\0' + "867@" + P()));
  // A fixed nonce is enough here, as the test itself does the sealing and passes the same nonce
  // along.
  const binary::Bytes nonce(12, 3);
  binary::Bytes sealed;
  ASSERT_FALSE(gcmutil::Encrypt(key.key, nonce, om_bytes("reply"), key.additionalData, sealed));
  WAWebProtobufsE2E::MessageSecretMessage ms;
  ms.set_enciv(std::string(nonce.begin(), nonce.end()));
  ms.set_encpayload(std::string(sealed.begin(), sealed.end()));
  auto opened = cli->decryptBotMessage(ctx, secret, ms, "ORIG", info, target);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, om_bytes("reply"));

  binary::Bytes wrongSealed;
  // Same key, nonce and text, but the additional data lacks the separator and the sender. The GCM
  // tag then does not match, and opening must fail.
  ASSERT_FALSE(gcmutil::Encrypt(key.key, nonce, om_bytes("reply"), om_bytes("ORIG"), wrongSealed));
  ms.set_encpayload(std::string(wrongSealed.begin(), wrongSealed.end()));
  auto wrong = cli->decryptBotMessage(ctx, secret, ms, "ORIG", info, target);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message().rfind("failed to decrypt secret message: ", 0), 0u);
  // The additional data belongs to certain uses of the key; for a reporting token it is empty.
  EXPECT_TRUE(generateMsgSecretKey("Report Token", info.Sender, "ORIG", target, secret).additionalData.empty());
}

}  // namespace
