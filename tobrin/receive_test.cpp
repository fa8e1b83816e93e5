// The receive road in process: a client over a device store whose every
// outgoing node is recorded, fed message and receipt nodes that a contact's
// device encrypted with the Signal library. Parsing by its case table,
// decryption of pairwise, group and stateless elements through the
// decrypted-event buffer (a real session file, a fault injected inside the
// transaction), the answers to the server, incoming receipts, retry receipts
// and the requests to the phone on a fake clock.
#include <gtest/gtest.h>

#include <filesystem>

#include "tobrin/binary/binary.h"
#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/message.h"
#include "tobrin/proto/proto.h"
#include "tobrin/receive.h"
#include "tobrin/store/memstore/memstore.h"
#include "tobrin/store/memstore/signal_peer.h"
#include "tobrin/store/sqlstore/container.h"
#include "tobrin/testing/event_log.h"
#include "tobrin/testing/eventually.h"
#include "tobrin/util/rt/task.hpp"
#include "waAdv/WAAdv.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

using namespace tobrin;
using namespace std::chrono_literals;
using tobrin::test_wait::eventually;
using types::JID;
namespace peer = tobrin::store::memstore;

namespace {

// Feeds hand-built nodes to a Client and checks the nodes it sends, the events it raises and what
// its device store holds afterwards. The Rx fixture ties this together: a second in-memory device
// encrypts with real Signal sessions, the client decrypts, and its outgoing frames are decoded
// back into nodes under a mutex. Steps within a test build on each other, since sessions, used
// pre-keys, retry counts and recorded events carry over; clear() empties the sent nodes alone.
// Answers from background tasks are polled with eventually, the others are read as soon as the
// call returns.
JID rx_jid(const std::string& user, const std::string& server, uint16_t device = 0) {
  JID j = types::NewJID(user, server);
  j.Device = device;
  return j;
}
const std::string& PN() { return types::PhoneServer(); }
const std::string& LID() { return types::LinkedIdServer(); }

// Builds one of two plaintexts: with withSKDM set the message holds the sender key for group and
// text is ignored, otherwise it holds text alone. The result is padded, as the version 2 elements
// built from it need.
binary::Bytes rx_text_plain(const std::string& text, bool withSKDM = false, const binary::Bytes& skdm = {},
                            const std::string& group = {}) {
  WAWebProtobufsE2E::Message m;
  if (withSKDM) {
    m.mutable_senderkeydistributionmessage()->set_groupid(group);
    m.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
        std::string(skdm.begin(), skdm.end()));
  } else {
    m.set_conversation(text);
  }
  std::string out;
  proto::encode(m, out);
  return padMessage(binary::Bytes(out.begin(), out.end()));
}

// A client for the owner's device 7 whose sends are recorded, and a contact's
// device (15550002:1) that encrypts to it.
struct Rx {
  rt::Ctx ctx = rt::Context::background();
  std::shared_ptr<log::RecordingLogger> log = log::RecordingLogger::Create();
  std::filesystem::path dir;
  std::shared_ptr<sqlstore::Container> container;
  std::shared_ptr<store::Device> dev;
  std::shared_ptr<Client> cli;
  std::shared_ptr<store::Device> contact = peer::NewDevice(2);
  JID contactJID = rx_jid("15550002", PN(), 1);
  test_events::EventLog events;
  // Guards sent: frames may be recorded from the client's background tasks while the test thread
  // reads them.
  std::mutex mu;
  std::vector<binary::Node> sent;
  // Tracks the session of contact alone; any other sender gets a new session on each enc call.
  // Setting it back to false makes the next enc start over with a new session for contact.
  bool sessionMade = false;

  // With sql set the device lives in a SQLite file in its own temporary directory, for tests that
  // need real transactions or a saved device. Otherwise the stores are in memory and dir and
  // container stay empty, which the destructor checks.
  explicit Rx(bool sql = false) {
    if (sql) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "tobrin-receive-XXXXXX").string();
      // mkdtemp writes the generated name into the buffer it is given, so tmpl has to be a mutable
      // string, and dir takes the name only once the directory exists.
      if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
      dir = tmpl;
      container = *sqlstore::Container::New(*ctx, "sqlite3", sqldb::FileAddress((dir / "s.db").string()));
      dev = container->NewDevice();
    } else {
      dev = peer::NewDevice(7);
    }
    dev->ID = rx_jid("15550001", PN(), 7);
    dev->LID = rx_jid("99990001", LID(), 7);
    auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
    account->set_details("test");
    account->set_accountsignaturekey(std::string(32, '\0'));
    account->set_accountsignature(std::string(64, '\0'));
    account->set_devicesignature(std::string(64, '\0'));
    dev->Account = std::move(account);
    // Saved after the addresses and the account are set, so that the stored device has them. An
    // Error converts to true when something failed, so EXPECT_FALSE means success here and in the
    // calls below.
    if (container) { EXPECT_FALSE(container->PutDevice(*ctx, *dev)); }
    cli = NewClient(dev, log);
    // Acknowledgements wait for the handler and leave before the call returns, so most tests can
    // look at nodes() without polling. Tests of the asynchronous policy turn this off again.
    cli->SynchronousAck = true;
    // Reverses the client's framing, first Unpack, then Unmarshal, so that tests compare nodes and
    // not bytes. A frame that does not decode goes back to the client as a send error and is not
    // recorded.
    cli->FrameSender = [this](const rt::Ctx&, const binary::Bytes& b) -> Error {
      auto body = binary::Unpack(b);
      if (!body) return body.error();
      auto n = binary::Unmarshal(*body);
      if (!n) return n.error();
      std::lock_guard lk(mu);
      sent.push_back(std::move(*n));
      return {};
    };
    events.attach(*cli);
  }
  ~Rx() {
    // Background tasks (push names, events) reach this fixture's members: let them end first.
    eventually([] { return rt::running_tasks() == 0; });
    // The order matters: tasks end first because they may still use the store, then the container
    // closes its file, and the directory goes last. The error_code overload keeps a failed removal
    // from throwing out of the destructor.
    if (container) container->Close();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  // Returns a copy, so callers can walk the nodes without holding the lock while more frames
  // arrive.
  std::vector<binary::Node> nodes() {
    std::lock_guard lk(mu);
    return sent;
  }
  void clear() {
    std::lock_guard lk(mu);
    sent.clear();
  }
  // Finds the oldest recorded node with this tag. A test that wants the answer to its latest step
  // has to call clear() before that step, or it sees an earlier one.
  std::optional<binary::Node> sent_tag(const std::string& tag) {
    for (auto& n : nodes())
      if (n.Tag == tag) return n;
    return std::nullopt;
  }

  // The contact's pairwise element for the owner's device 7 (pkmsg until a reply, then msg).
  binary::Node enc(const binary::Bytes& plain, std::shared_ptr<store::Device> from = nullptr) {
    if (!from) from = contact;
    // The contact builds its session once and then goes on with it. A different device builds one
    // on every call, which replaces any session it had and gives a pre-key message.
    if (!sessionMade || from != contact) {
      EXPECT_FALSE(peer::BuildSession(from, *ctx, dev, "15550001"));
      if (from == contact) sessionMade = true;
    }
    auto m = peer::Encrypt(from, *ctx, "15550001", std::string(plain.begin(), plain.end()));
    EXPECT_TRUE(m);
    // The type attribute follows what the cipher really produced, so a test cannot mislabel an
    // element by accident; tests that want a wrong label change the attribute afterwards.
    return binary::Node{"enc",
                        {{"type", std::string(m->Type == CIPHERTEXT_PREKEY_TYPE ? "pkmsg" : "msg")}, {"v", std::string("2")}},
                        m->Data};
  }

  // An empty from means the contact's device. The time and the name given here show up again in
  // later checks: 1700000000 as the t of a retry receipt, "Contact 2" as the push name.
  binary::Node message(const std::string& id, binary::NodeList kids, const JID& from = {}) {
    return binary::Node{"message",
                        {{"from", from.IsEmpty() ? contactJID : from},
                         {"id", id},
                         {"t", std::string("1700000000")},
                         {"type", std::string("text")},
                         {"notify", std::string("Contact 2")}},
                        std::move(kids)};
  }

  std::vector<events::Message> messages() { return events.all<events::Message>(); }
};

// Whether some line of the log starts with `prefix`.
bool rx_logged_prefix(const std::shared_ptr<log::RecordingLogger>& log, const std::string& prefix) {
  // rfind with start position 0 can match only at the beginning of the line. Tests use a prefix
  // where the log line ends in an error text they do not want to pin down.
  for (auto& l : log->Lines())
    if (l.text.rfind(prefix, 0) == 0) return true;
  return false;
}

// Gives every attribute a printable form for comparison. The marker for a missing attribute keeps
// it apart from one that is present but empty, which comes back as "".
std::string rx_attr(const binary::Node& n, const std::string& k) {
  const auto* v = n.Attrs.find(k);
  if (!v) return "<absent>";
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* j = std::get_if<types::JID>(v)) return j->String();
  return "<other>";
}

// ---- acknowledgements --------------------------------------------------------------

// The ack leaves byte for byte as the node of the kept attributes would:
// absent, unset and empty values left out, a bot recipient of a message
// replaced by its phone-number address, "type" kept except on messages.
TEST(ReceiveAck, FramesEqualTheMarshalledAckNode) {
  Rx rx;
  std::vector<binary::Bytes> frames;
  // Replaces the fixture's sender to keep the raw bytes, because this test compares encodings.
  // Nothing reaches rx.sent here, so nodes() stays empty.
  rx.cli->FrameSender = [&frames](const rt::Ctx&, const binary::Bytes& b) -> Error {
    frames.push_back(b);
    return {};
  };
  const auto& bots = types::BotJIDMap();
  // Stops the test before begin() is dereferenced on an empty map.
  ASSERT_FALSE(bots.empty());
  const JID bot = bots.begin()->first, botPN = bots.begin()->second;
  const JID group = rx_jid("1203630001", types::GroupChatServer());
  struct Case {
    binary::Node stanza;
    // With 0 the wanted attributes have no error; with 487 they have it as the text "487".
    int code;
    binary::Attrs want;
  };
  // The message row shows most rules at once: type and t are dropped, from becomes to, participant
  // is kept, the bot in recipient turns into its phone-number address and error is added. The
  // receipt row loses its empty id and unset participant but keeps a group as recipient. The call
  // row has no attributes at all, so class is all that remains.
  const std::vector<Case> cases = {
      {{"notification", {{"from", rx.contactJID}, {"id", std::string("N1")}, {"type", std::string("picture")}}, {}},
       0,
       {{"class", std::string("notification")}, {"id", std::string("N1")}, {"to", rx.contactJID},
        {"type", std::string("picture")}}},
      {{"message",
        {{"from", group}, {"id", std::string("M1")}, {"participant", rx.contactJID}, {"type", std::string("text")},
         {"recipient", bot}, {"t", std::string("1700000000")}},
        {}},
       487,
       {{"class", std::string("message")}, {"error", std::string("487")}, {"id", std::string("M1")},
        {"participant", rx.contactJID}, {"recipient", botPN}, {"to", group}}},
      {{"receipt",
        {{"from", rx.contactJID}, {"id", std::string("")}, {"participant", binary::AttrValue{}},
         {"recipient", group}, {"type", std::string("read")}},
        {}},
       0,
       {{"class", std::string("receipt")}, {"recipient", group}, {"to", rx.contactJID},
        {"type", std::string("read")}}},
      {{"call", {}, {}}, 0, {{"class", std::string("call")}}},
  };
  for (const auto& c : cases) {
    frames.clear();
    rx.cli->sendAck(rx.ctx, c.stanza, c.code);
    ASSERT_EQ(frames.size(), 1u) << c.stanza.Tag;
    // The expected frame is made by Marshal itself, so the test shows that sendAck agrees with the
    // general encoder byte for byte; it says nothing about whether that encoder is right.
    auto want = binary::Marshal(binary::Node{"ack", c.want, {}});
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(frames[0], *want) << c.stanza.Tag;
  }
}

TEST(ReceiveAck, AttributesFollowTheTagAndThePolicyWaitsForTheHandler) {
  Rx rx;
  binary::Node receipt{"receipt",
                       {{"id", std::string("R1")}, {"from", rx.contactJID}, {"type", std::string("read")},
                        {"participant", std::string("")}},
                       {}};
  // Code 0 for a receipt, then 487 for a message: the first keeps its type and has no error, the
  // second loses its type and has one. The empty participant of the receipt is left out.
  rx.cli->sendAck(rx.ctx, receipt, 0);
  binary::Node msg{"message", {{"id", std::string("M1")}, {"from", rx.contactJID}, {"type", std::string("text")}}, {}};
  rx.cli->sendAck(rx.ctx, msg, 487);
  auto sent = rx.nodes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Tag, "ack");
  EXPECT_EQ(rx_attr(sent[0], "class"), "receipt");
  EXPECT_EQ(rx_attr(sent[0], "type"), "read");
  EXPECT_EQ(rx_attr(sent[0], "to"), rx.contactJID.String());
  EXPECT_EQ(rx_attr(sent[0], "participant"), "<absent>");
  EXPECT_EQ(rx_attr(sent[0], "error"), "<absent>");
  EXPECT_EQ(rx_attr(sent[1], "type"), "<absent>");
  EXPECT_EQ(rx_attr(sent[1], "error"), "487");

  // Synchronous: a failed handler leaves the stanza unacknowledged.
  rx.clear();
  // maybeDeferredAck returns a closure that takes whether the handler failed. True sends nothing
  // here.
  rx.cli->maybeDeferredAck(rx.ctx, receipt)(true);
  EXPECT_TRUE(rx.nodes().empty());
  // Taking the closure must send nothing by itself; the node leaves only once finish(false)
  // reports success.
  auto finish = rx.cli->maybeDeferredAck(rx.ctx, receipt);
  EXPECT_TRUE(rx.nodes().empty());
  finish(false);
  EXPECT_EQ(rx.nodes().size(), 1u);
  // Asynchronous: acknowledged at once, whatever the handler finds.
  rx.clear();
  rx.cli->SynchronousAck = false;
  // The same argument that held the acknowledgement back above now has no effect. The ack may
  // leave from a background task, hence the polling.
  rx.cli->maybeDeferredAck(rx.ctx, receipt)(true);
  EXPECT_TRUE(eventually([&] { return rx.nodes().size() == 1; }));

  // Receipt types: the owner's own, a peer message, anyone else's.
  rx.clear();
  types::MessageInfo info;
  info.ID = "M2";
  // One info is changed step by step: first a contact's message, then one from the owner, then a
  // peer message. IsFromMe is still set in the last step, so the third receipt also shows that the
  // peer type wins over "sender".
  rx.cli->sendMessageReceipt(rx.ctx, info, msg);
  info.IsFromMe = true;
  rx.cli->sendMessageReceipt(rx.ctx, info, msg);
  info.Type = "peer_msg";
  rx.cli->sendMessageReceipt(rx.ctx, info, msg);
  sent = rx.nodes();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(rx_attr(sent[0], "type"), "inactive");
  EXPECT_EQ(rx_attr(sent[1], "type"), "sender");
  EXPECT_EQ(rx_attr(sent[2], "type"), "peer_msg");
  // The address comes from the node's from attribute; info has no chat or sender set in this test.
  EXPECT_EQ(rx_attr(sent[2], "to"), rx.contactJID.String());
}

// ---- incoming message nodes ----------------------------------------------------------

TEST(ReceiveParse, TheSourceCaseTable) {
  Rx rx;
  const JID group = rx_jid("120363000000000001", types::GroupChatServer());
  struct Case {
    std::string name;
    binary::Attrs attrs;
    // When false, a group node without participant parses with an empty sender, the state that
    // marks a grouped receipt.
    bool requireParticipant;
    bool ok;
    // Expected addresses in text form; an empty string stands for an address that must be empty.
    std::string chat, sender, senderAlt, recipientAlt;
    bool fromMe, isGroup;
  };
  // The owner is 15550001 on the phone server and 99990001 on the LID server, and a match with
  // either makes a row fromMe. A direct chat drops the device that the sender keeps: from
  // 15550002:1 gives chat 15550002 and sender 15550002:1. An alternate without a device takes the
  // sender's, so 99990002 beside 15550002:3 becomes 99990002:3, while sender_lid 99990002:5 beside
  // 15550002:1 keeps its 5.
  const std::vector<Case> cases = {
      {"group without participant", {{"from", group}}, true, false, "", "", "", "", false, true},
      {"group without participant, not required", {{"from", group}}, false, true, group.String(), "", "", "", false, true},
      {"group from the owner on another server",
       {{"from", group}, {"participant", rx_jid("99990001", LID(), 3)}}, true, true, group.String(),
       "99990001:3@" + LID(), "", "", true, true},
      {"group alternate takes the sender's device",
       {{"from", group}, {"participant", rx_jid("15550002", PN(), 3)}, {"participant_lid", rx_jid("99990002", LID())}},
       true, true, group.String(), "15550002:3@" + PN(), "99990002:3@" + LID(), "", false, true},
      {"lid addressing leaves participant_lid unread",
       {{"from", group}, {"participant", rx_jid("99990002", LID(), 3)}, {"participant_lid", rx_jid("99990009", LID())},
        {"addressing_mode", std::string("lid")}},
       true, true, group.String(), "99990002:3@" + LID(), "", "", false, true},
      {"own other device with recipient",
       {{"from", rx_jid("15550001", PN(), 0)}, {"recipient", rx_jid("15550002", PN())},
        {"peer_recipient_lid", rx_jid("99990002", LID())}},
       true, true, "15550002@" + PN(), "15550001@" + PN(), "", "99990002@" + LID(), true, false},
      {"own other device without recipient", {{"from", rx_jid("15550001", PN(), 2)}}, true, true, "15550001@" + PN(),
       "15550001:2@" + PN(), "", "", true, false},
      {"hosted LID folded, alternate from sender_pn",
       {{"from", rx_jid("99990002", types::HostedLinkedIdServer(), 4)}, {"sender_pn", rx_jid("15550002", PN())},
        {"sender_lid", rx_jid("99990008", LID())}},
       true, true, "99990002@" + LID(), "99990002:4@" + LID(), "15550002:4@" + PN(), "", false, false},
      {"contact's direct message", {{"from", rx_jid("15550002", PN(), 1)}, {"sender_lid", rx_jid("99990002", LID(), 5)}},
       true, true, "15550002@" + PN(), "15550002:1@" + PN(), "99990002:5@" + LID(), "", false, false},
  };
  for (const auto& c : cases) {
    binary::Node n{"message", c.attrs, {}};
    auto r = rx.cli->parseMessageSource(n, c.requireParticipant);
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << r.error().message();
    // For a row that must be refused, the result has no value to read, so its other columns are
    // not compared.
    if (!c.ok || !r.ok()) continue;
    EXPECT_EQ(r->Chat.String(), c.chat) << c.name;
    EXPECT_EQ(r->Sender.IsEmpty() ? "" : r->Sender.String(), c.sender) << c.name;
    EXPECT_EQ(r->SenderAlt.IsEmpty() ? "" : r->SenderAlt.String(), c.senderAlt) << c.name;
    EXPECT_EQ(r->RecipientAlt.IsEmpty() ? "" : r->RecipientAlt.String(), c.recipientAlt) << c.name;
    EXPECT_EQ(r->IsFromMe, c.fromMe) << c.name;
    EXPECT_EQ(r->IsGroup, c.isGroup) << c.name;
  }
  // Not logged in: no own address.
  Rx bare;
  bare.dev->ID.reset();
  binary::Node n{"message", {{"from", rx.contactJID}}, {}};
  EXPECT_TRUE(Is(bare.cli->parseMessageSource(n, true).error(), ErrNotLoggedIn()));
}

TEST(ReceiveParse, InformationChildrenTimesAndBadNodes) {
  Rx rx;
  // Two children give a media type and the later one is expected to win. The multicast child has
  // no attributes; its presence alone sets the flag.
  binary::Node n = rx.message("M1", {binary::Node{"image", {{"mediatype", std::string("image")}}, {}},
                                     binary::Node{"video", {{"mediatype", std::string("video")}}, {}},
                                     binary::Node{"multicast", {}, {}}});
  n.Attrs["notify"] = std::string("-");
  // A t of "0" is valid and yields the zero time, while text that is no number makes the whole
  // node fail to parse.
  n.Attrs["t"] = std::string("0");
  auto info = rx.cli->parseMessageInfo(n);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->MediaType, "video");
  EXPECT_TRUE(info->Multicast);
  EXPECT_TRUE(info->Timestamp.IsZero());
  n.Attrs["t"] = std::string("soon");
  EXPECT_FALSE(rx.cli->parseMessageInfo(n));

  // A bot's reply is filed under the meta child's chat, without its device.
  const JID bot = rx_jid("867051314767696", types::BotAccountServer());
  binary::Node b{"message",
                 {{"from", bot}, {"id", std::string("B1")}, {"t", std::string("5")}},
                 binary::NodeList{binary::Node{"meta", {{"target_chat_jid", rx_jid("15550002", PN(), 3)}}, {}}}};
  auto bi = rx.cli->parseMessageInfo(b);
  ASSERT_TRUE(bi) << bi.error().message();
  EXPECT_EQ(bi->Chat.String(), "15550002@" + PN());

  // Without id: 487. Without enc: 488. "-" starts no push-name update; a real name does.
  binary::Node noID = rx.message("X", {});
  // The node without id fails at parsing, so its lack of enc elements is never reached and the
  // code is 487. The two after it parse and are refused with 488 for having nothing to decrypt.
  noID.Attrs.erase("id");
  rx.cli->handleEncryptedMessage(rx.ctx, noID);
  binary::Node dash = rx.message("M2", {});
  dash.Attrs["notify"] = std::string("-");
  rx.cli->handleEncryptedMessage(rx.ctx, dash);
  // Uses another contact, so that the name stored for it cannot be taken for one stored for
  // 15550002.
  binary::Node named = rx.message("M3", {}, rx_jid("15550003", PN(), 0));
  rx.cli->handleEncryptedMessage(rx.ctx, named);
  auto sent = rx.nodes();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(rx_attr(sent[0], "error"), "487");
  EXPECT_EQ(rx_attr(sent[0], "class"), "message");
  EXPECT_EQ(rx_attr(sent[1], "error"), "488");
  EXPECT_EQ(rx_attr(sent[1], "id"), "M2");
  // The name is written by a background task, so the store is polled until it appears.
  EXPECT_TRUE(eventually([&] {
    auto c = rx.dev->Contacts->GetContact(*rx.ctx, rx_jid("15550003", PN()));
    return c && c->PushName == "Contact 2";
  }));
  // The node without id also came from 15550002 and had a real name. The check therefore covers
  // two cases: neither "-" nor a node refused at parsing may store a push name.
  auto c = rx.dev->Contacts->GetContact(*rx.ctx, rx_jid("15550002", PN()));
  EXPECT_TRUE(!c || c->PushName.empty());
}

// ---- decryption ---------------------------------------------------------------------

TEST(ReceiveDecrypt, APairwiseTextIsDispatchedAndReceiptedAndARepeatIsIgnored) {
  Rx rx;
  // The text holds markup characters to show that it arrives unaltered. This is the contact's
  // first element, so it sets up the session on the client's side as well.
  binary::Node first = rx.message("M1", {rx.enc(rx_text_plain("hello <b>&</b>"))});
  rx.cli->handleEncryptedMessage(rx.ctx, first);
  auto msgs = rx.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Message->conversation(), "hello <b>&</b>");
  EXPECT_EQ(msgs[0].Info.Chat.String(), "15550002@" + PN());
  EXPECT_EQ(msgs[0].Info.PushName, "Contact 2");
  auto receipt = rx.sent_tag("receipt");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(rx_attr(*receipt, "type"), "inactive");
  EXPECT_EQ(rx_attr(*receipt, "id"), "M1");
  // The same delivery again: the session has moved on, the old counter is a repeat.
  rx.clear();
  rx.cli->handleEncryptedMessage(rx.ctx, first);
  // Events are not emptied by clear(), so a count that stays at 1 means that the repeat raised
  // none. It is still answered, with an ordinary receipt and not with an error ack.
  EXPECT_EQ(rx.messages().size(), 1u);
  ASSERT_TRUE(rx.sent_tag("receipt"));
  EXPECT_FALSE(rx.sent_tag("ack"));
}

TEST(ReceiveDecrypt, AnswersByElementKindAndVersion) {
  Rx rx;
  struct Case {
    std::string name;
    // A function and not a ready node: each element is encrypted just before its delivery, so the
    // shared session moves on in the same order on both sides.
    std::function<binary::NodeList()> kids;
    std::string tag, error;
    // Counts the message events this row adds, since events from earlier rows stay in the log.
    std::size_t events;
  };
  // Three kinds of answer are told apart. A node without any enc gets ack 488. An element that is
  // passed over, for its missing or unknown type or for version 4, still ends in a plain receipt.
  // An element that decrypts but whose content cannot be read gets ack 491.
  const std::vector<Case> cases = {
      {"no enc", [] { return binary::NodeList{binary::Node{"other", {}, {}}}; }, "ack", "488", 0},
      {"enc without type", [] { return binary::NodeList{binary::Node{"enc", {{"v", std::string("2")}}, binary::Bytes{1}}}; },
       "receipt", "<absent>", 0},
      {"enc of unknown type",
       [] { return binary::NodeList{binary::Node{"enc", {{"type", std::string("zzz")}, {"v", std::string("2")}}, binary::Bytes{1}}}; },
       "receipt", "<absent>", 0},
      // Version 3 is an unpadded transport; this one (an empty protocol part) carries no payload.
      {"version 3", [&] { auto e = rx.enc(binary::Bytes{0x12, 0x00}); e.Attrs["v"] = std::string("3"); return binary::NodeList{e}; },
       "receipt", "<absent>", 0},
      {"version 3 that is no transport",
       [&] { auto e = rx.enc(rx_text_plain("v3")); e.Attrs["v"] = std::string("3"); return binary::NodeList{e}; }, "ack",
       "491", 0},
      {"version 4", [&] { auto e = rx.enc(rx_text_plain("v4")); e.Attrs["v"] = std::string("4"); return binary::NodeList{e}; },
       "receipt", "<absent>", 0},
      {"plaintext that does not decode", [&] { return binary::NodeList{rx.enc(padMessage({0xff, 0xff, 0xff}))}; }, "ack",
       "491", 0},
  };
  // Gives each row its own message id.
  int k = 0;
  for (const auto& c : cases) {
    rx.clear();
    const std::size_t before = rx.messages().size();
    rx.cli->handleEncryptedMessage(rx.ctx, rx.message("C" + std::to_string(k++), c.kids()));
    auto sent = rx.nodes();
    // Exactly one node per row, so a receipt and an error ack for the same message would also fail
    // here.
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].Tag, c.tag) << c.name;
    EXPECT_EQ(rx_attr(sent[0], "error"), c.error) << c.name;
    EXPECT_EQ(rx.messages().size() - before, c.events) << c.name;
  }
}

TEST(ReceiveDecrypt, AGroupKeyIsInstalledBeforeTheGroupElementAndALoneOneIsUnavailable) {
  Rx rx;
  const JID group = rx_jid("120363000000000001", types::GroupChatServer());
  // The contact makes its sender key for the group and gets back the distribution message that
  // lets others read it. The client can decrypt sk1 only after that message has been handled.
  auto skdm = peer::CreateGroupSession(rx.contact, *rx.ctx, group.String(), "15550002");
  ASSERT_TRUE(skdm);
  auto sk1 = peer::GroupEncrypt(rx.contact, *rx.ctx, group.String(), "15550002",
                                [] { auto p = rx_text_plain("to the group"); return std::string(p.begin(), p.end()); }());
  ASSERT_TRUE(sk1);
  // In a group message from is the group, and the sending device moves to participant.
  auto groupMsg = [&](const std::string& id, binary::NodeList kids) {
    binary::Node n = rx.message(id, std::move(kids), group);
    n.Attrs["participant"] = rx.contactJID;
    return n;
  };
  auto skmsg = [](const binary::Bytes& b) {
    return binary::Node{"enc", {{"type", std::string("skmsg")}, {"v", std::string("2")}}, b};
  };
  // Both elements travel in one node: the pairwise one carries the sender key, the skmsg one the
  // text that needs it. If the group element were decrypted first it would find no key.
  rx.cli->handleEncryptedMessage(
      rx.ctx, groupMsg("G1", {rx.enc(rx_text_plain("", true, *skdm, group.String())), skmsg(*sk1)}));
  auto msgs = rx.messages();
  // Each decrypted element raises its own event, in the order of handling: the key first, then the
  // text.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_TRUE(msgs[0].Message->has_senderkeydistributionmessage());
  EXPECT_EQ(msgs[1].Message->conversation(), "to the group");
  EXPECT_EQ(msgs[1].Info.Chat, group);
  // The key is filed by group and by sender user with device, here 15550002:1, not by the user
  // alone.
  auto stored = rx.dev->SenderKeys->GetSenderKey(*rx.ctx, group.String(), "15550002:1");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->has_value());
  ASSERT_TRUE(rx.sent_tag("receipt"));
  EXPECT_EQ(rx_attr(*rx.sent_tag("receipt"), "type"), "inactive");

  // A group element of another sender, whose key never came: unavailable, a retry receipt with keys.
  rx.clear();
  auto other = peer::NewDevice(3);
  // The distribution message returned here is checked for success and then dropped, which is what
  // leaves the client without the key.
  ASSERT_TRUE(peer::CreateGroupSession(other, *rx.ctx, group.String(), "15550003"));
  auto sk2 = peer::GroupEncrypt(other, *rx.ctx, group.String(), "15550003",
                                [] { auto p = rx_text_plain("lost"); return std::string(p.begin(), p.end()); }());
  binary::Node lone = rx.message("G2", {skmsg(*sk2)}, group);
  lone.Attrs["participant"] = rx_jid("15550003", PN(), 1);
  // The sender's key is missing and no pairwise element comes along to bring it. The retry receipt
  // has keys at the first attempt, unlike the plain count of 1 tested further down, and the node
  // gets an ack without error next to it.
  rx.cli->handleEncryptedMessage(rx.ctx, lone);
  auto und = rx.events.first<events::UndecryptableMessage>();
  ASSERT_TRUE(und);
  EXPECT_TRUE(und->IsUnavailable);
  auto retry = rx.sent_tag("receipt");
  ASSERT_TRUE(retry);
  EXPECT_EQ(rx_attr(*retry, "type"), "retry");
  EXPECT_TRUE(retry->GetOptionalChildByTag({"keys"}).second);
  auto ack = rx.sent_tag("ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ(rx_attr(*ack, "error"), "<absent>");
}

TEST(ReceiveDecrypt, AStatelessPreKeyMessageLeavesNoSessionAndAnIdentityChangeIsClearedAndRetried) {
  Rx rx;
  binary::Node e = rx.enc(rx_text_plain("once"));
  // The attribute asks for decryption that keeps no session. The event must arrive as usual while
  // ContainsSession finds nothing afterwards.
  e.Attrs["state"] = std::string("false");
  rx.cli->handleEncryptedMessage(rx.ctx, rx.message("S1", {e}));
  ASSERT_EQ(rx.messages().size(), 1u);
  auto has = rx.dev->ContainsSession(*rx.ctx, rx.contactJID.SignalAddress());
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);

  // A kept session (the stateless message used up its one-time pre-key), then
  // the contact's device comes back with a new identity.
  rx.sessionMade = false;
  // With sessionMade reset, enc builds a new session first, so S2 does not depend on the one the
  // client did not keep. This time the session stays, and with it the identity that the next step
  // changes.
  rx.cli->handleEncryptedMessage(rx.ctx, rx.message("S2", {rx.enc(rx_text_plain("kept"))}));
  ASSERT_EQ(rx.messages().size(), 2u);
  // A new device store has a new identity key, but its messages come from the same user and device
  // number, so the client sees a changed identity for a known address.
  auto reinstalled = peer::NewDevice(2);
  rx.cli->handleEncryptedMessage(rx.ctx, rx.message("S3", {rx.enc(rx_text_plain("new phone"), reinstalled)}));
  // The event appears within the same call: the old identity is cleared and the decryption
  // repeated without the contact sending again.
  ASSERT_EQ(rx.messages().size(), 3u);
  EXPECT_EQ(rx.messages()[2].Message->conversation(), "new phone");
  // With automatic trust off the same change takes the failure road.
  rx.clear();
  rx.cli->AutoTrustIdentity = false;
  auto third = peer::NewDevice(2);
  // Another new identity at the same address. No event may be added, and the contact is asked to
  // resend by a retry receipt.
  rx.cli->handleEncryptedMessage(rx.ctx, rx.message("S4", {rx.enc(rx_text_plain("refused"), third)}));
  EXPECT_EQ(rx.messages().size(), 3u);
  ASSERT_TRUE(rx.sent_tag("receipt"));
  EXPECT_EQ(rx_attr(*rx.sent_tag("receipt"), "type"), "retry");
}

// The event buffer over a real session file; writes of buffered plaintext can be made to fail.
class FailingBuffer final : public store::EventBuffer {
 public:
  explicit FailingBuffer(std::shared_ptr<store::EventBuffer> inner) : inner_(std::move(inner)) {}
  // Atomic so that the test can switch the fault between deliveries whichever thread does the
  // writing.
  std::atomic<bool> failPut{false};
  Result<std::optional<store::BufferedEvent>> GetBufferedEvent(const store::Ctx& c, const store::Hash32& h) override {
    return inner_->GetBufferedEvent(c, h);
  }
  Error PutBufferedEvent(const store::Ctx& c, const store::Hash32& h, const store::Bytes& p,
                         const types::Time& t) override {
    // Fails before the inner buffer is touched. The error comes up inside the open transaction,
    // which then has to undo what the decryption already wrote.
    if (failPut) return Error::New("disk full");
    return inner_->PutBufferedEvent(c, h, p, t);
  }
  // The transaction is the inner store's own; with failPut set, the write of the plaintext is the
  // sole step made to fail, so what the test observes is the real rollback.
  Error DoDecryptionTxn(const store::Ctx& c, const TxnFn& fn) override { return inner_->DoDecryptionTxn(c, fn); }
  Error ClearBufferedEventPlaintext(const store::Ctx& c, const store::Hash32& h) override {
    return inner_->ClearBufferedEventPlaintext(c, h);
  }
  Error DeleteOldBufferedHashes(const store::Ctx& c) override { return inner_->DeleteOldBufferedHashes(c); }
  Result<store::OutgoingEvent> GetOutgoingEvent(const store::Ctx& c, const JID& a, const JID& b,
                                                const std::string& id) override {
    return inner_->GetOutgoingEvent(c, a, b, id);
  }
  Error AddOutgoingEvent(const store::Ctx& c, const JID& a, const std::string& id, const std::string& f,
                         const store::Bytes& p) override {
    return inner_->AddOutgoingEvent(c, a, id, f, p);
  }
  Error DeleteOldOutgoingEvents(const store::Ctx& c) override { return inner_->DeleteOldOutgoingEvents(c); }

 private:
  // Shared ownership keeps the original buffer alive once the device's pointer has been replaced
  // by this wrapper.
  std::shared_ptr<store::EventBuffer> inner_;
};

TEST(ReceiveDecrypt, TheBufferServesARedeliveryAndAFaultLeavesNeitherRowNorSession) {
  Rx rx(true);
  rx.cli->EnableDecryptedEventBuffer = true;
  // The wrapper takes the device's present buffer before it is put in its place. From here on both
  // the client and the test go through it.
  auto buffer = std::make_shared<FailingBuffer>(rx.dev->EventBuffer);
  rx.dev->EventBuffer = buffer;
  binary::Node first = rx.message("B1", {rx.enc(rx_text_plain("buffered"))});
  // The raw ciphertext is needed to work out the key of the buffer row.
  const binary::Bytes content = std::get<binary::Bytes>(first.GetChildByTag({"enc"}).Content);
  // Has to be built from the same parts as the client's own hash: the ciphertext, then the element
  // kind, then the sender with its device. With any difference the lookups below would find no row
  // and the first check would pass for the wrong reason.
  const auto hash = ciphertextHash(content, {"prekey", rx.contactJID.String()});

  // A fault after the decryption, inside its transaction: no row, no session, no event.
  buffer->failPut = true;
  // Decryption succeeds and storing the plaintext then fails, so the client must drop the result
  // and ask for a resend.
  rx.cli->handleEncryptedMessage(rx.ctx, first);
  EXPECT_TRUE(rx.messages().empty());
  auto row = buffer->GetBufferedEvent(*rx.ctx, hash);
  // Two layers are checked apart: the Result says that the query worked, the optional inside says
  // whether a row exists. A broken query thus cannot pass as an absent row.
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->has_value());
  auto has = rx.dev->ContainsSession(*rx.ctx, rx.contactJID.SignalAddress());
  ASSERT_TRUE(has);
  // The session must be undone together with the row. If it stayed, or the one-time pre-key were
  // used up, the same node could not be decrypted in the next step.
  EXPECT_FALSE(*has);
  ASSERT_TRUE(rx.sent_tag("receipt"));
  EXPECT_EQ(rx_attr(*rx.sent_tag("receipt"), "type"), "retry");

  // A handler that fails: the row keeps its plaintext and nothing is answered.
  buffer->failPut = false;
  rx.clear();
  bool fail = true;
  // Reports failure for message events as long as fail is true; the variable is captured by
  // reference, so the test can switch it later. The fixture's own log still records the event,
  // which is why messages() grows although handling fails.
  rx.cli->AddEventHandlerWithSuccessStatus([&](const events::Event& e) { return !(fail && e.Is<events::Message>()); });
  rx.cli->handleEncryptedMessage(rx.ctx, first);
  EXPECT_EQ(rx.messages().size(), 1u);
  // Acknowledgements are synchronous here, so a failed handler leaves the node unanswered and the
  // server may deliver it again.
  EXPECT_TRUE(rx.nodes().empty());
  row = buffer->GetBufferedEvent(*rx.ctx, hash);
  ASSERT_TRUE(row && row->has_value());
  EXPECT_TRUE((*row)->Plaintext.has_value());
  has = rx.dev->ContainsSession(*rx.ctx, rx.contactJID.SignalAddress());
  // Unlike the fault above, this failure comes after the transaction was committed, so the session
  // is kept.
  EXPECT_TRUE(has && *has);

  // Delivered again: served from the buffer (the one-time pre-key is gone), then erased.
  fail = false;
  rx.cli->handleEncryptedMessage(rx.ctx, first);
  // The second event is the redelivery of the same node, raised because the plaintext was still in
  // the row.
  ASSERT_EQ(rx.messages().size(), 2u);
  EXPECT_EQ(rx.messages()[1].Message->conversation(), "buffered");
  ASSERT_TRUE(rx.sent_tag("receipt"));
  EXPECT_EQ(rx_attr(*rx.sent_tag("receipt"), "type"), "inactive");
  row = buffer->GetBufferedEvent(*rx.ctx, hash);
  ASSERT_TRUE(row && row->has_value());
  // The row outlives its plaintext. A row without plaintext marks a ciphertext as already handled,
  // and the next step relies on that.
  EXPECT_FALSE((*row)->Plaintext.has_value());

  // Once more after it was handled: ignored, receipted.
  rx.clear();
  rx.cli->handleEncryptedMessage(rx.ctx, first);
  // The count stays at 2: neither the buffer nor the session can give the text again, and the node
  // is answered as a handled one.
  EXPECT_EQ(rx.messages().size(), 2u);
  ASSERT_TRUE(rx.sent_tag("receipt"));
  EXPECT_EQ(rx_attr(*rx.sent_tag("receipt"), "type"), "inactive");
}

// ---- incoming receipts ----------------------------------------------------------------

TEST(ReceiveReceipt, ListsGroupedReceiptsAndBadNodes) {
  Rx rx;
  // The receipt names A in its attribute and B and C in a list, and all three must end up in one
  // event in that order.
  binary::Node read{"receipt",
                    {{"from", rx.contactJID}, {"id", std::string("A")}, {"t", std::string("1700000001")},
                     {"type", std::string("read")}},
                    binary::NodeList{binary::Node{
                        "list", {}, binary::NodeList{binary::Node{"item", {{"id", std::string("B")}}, {}},
                                                     binary::Node{"item", {{"id", std::string("C")}}, {}}}}}};
  rx.cli->handleReceipt(rx.ctx, read);
  auto r = rx.events.first<events::Receipt>();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->MessageIDs, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(r->Type.value, "read");
  EXPECT_TRUE(r->MessageSender.IsEmpty());
  ASSERT_TRUE(rx.sent_tag("ack"));
  EXPECT_EQ(rx_attr(*rx.sent_tag("ack"), "type"), "read");

  const JID group = rx_jid("120363000000000001", types::GroupChatServer());
  // The outer node has neither id nor t, which is accepted because a group without a participant
  // takes the grouped path. The middle user has no jid and must be skipped without stopping the
  // third.
  binary::Node grouped{
      "receipt",
      {{"from", group}, {"type", std::string("read")}},
      binary::NodeList{binary::Node{
          "participants",
          {{"key", std::string("K")}},
          binary::NodeList{binary::Node{"user", {{"jid", rx_jid("15550002", PN())}, {"t", std::string("11")}}, {}},
                           binary::Node{"user", {{"t", std::string("12")}}, {}},
                           binary::Node{"user", {{"jid", rx_jid("15550003", PN())}, {"t", std::string("13")}}, {}}}}}};
  rx.cli->handleReceipt(rx.ctx, grouped);
  auto all = rx.events.all<events::Receipt>();
  // One event from the read receipt above plus one for each of the two readable users. The id K is
  // shared by the users, while time and sender are each user's own.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].MessageIDs, (std::vector<std::string>{"K"}));
  EXPECT_EQ(all[1].Timestamp.sec, 11);
  EXPECT_EQ(all[2].Sender.User, "15550003");
  EXPECT_TRUE(rx_logged_prefix(rx.log, "Failed to parse user node <user t=\"12\"/> in grouped receipt: "));

  // Without t, not grouped: 487 and no event; a retry receipt is reported and acknowledged.
  rx.clear();
  // Has an id and a sender but no t, so it is not grouped and fails the attribute check. Its ack
  // comes from a background task, so the test waits for it.
  binary::Node noT{"receipt", {{"from", rx.contactJID}, {"id", std::string("D")}}, {}};
  rx.cli->handleReceipt(rx.ctx, noT);
  EXPECT_TRUE(eventually([&] { return rx.sent_tag("ack").has_value(); }));
  EXPECT_EQ(rx_attr(*rx.sent_tag("ack"), "error"), "487");
  EXPECT_EQ(rx.events.all<events::Receipt>().size(), 3u);
  rx.clear();
  binary::Node retry{"receipt",
                     {{"from", rx.contactJID}, {"id", std::string("E")}, {"t", std::string("5")},
                      {"type", std::string("retry")}},
                     {}};
  rx.cli->handleReceipt(rx.ctx, retry);
  EXPECT_EQ(rx.events.all<events::Receipt>().back().Type.value, "retry");
  // Read without waiting: with synchronous acknowledgements the retry handling finishes inside
  // handleReceipt.
  EXPECT_EQ(rx_attr(*rx.sent_tag("ack"), "error"), "<absent>");
}

// ---- retry receipts and the phone ---------------------------------------------------

TEST(ReceiveRetry, CountsKeysAndTheLimit) {
  Rx rx;
  // The element has no count attribute, so the client's own counter starts from nothing.
  binary::Node node = rx.message("R1", {binary::Node{"enc", {{"type", std::string("msg")}, {"v", std::string("2")}}, binary::Bytes{1}}});
  types::MessageInfo info;
  info.ID = "R1";
  std::vector<binary::Node> receipts;
  for (int k = 0; k < 5; ++k) {
    rx.clear();
    rx.cli->sendRetryReceipt(rx.ctx, node, info, false);
    // The recorded nodes are cleared before each attempt, so what is found here belongs to this
    // one; an attempt that sends nothing adds nothing to the list.
    if (auto r = rx.sent_tag("receipt")) receipts.push_back(*r);
  }
  // Five attempts but four receipts: the counts run from 1 to 4 and the fifth attempt ends in the
  // log line checked below.
  ASSERT_EQ(receipts.size(), 4u);
  const auto& first = receipts[0];
  EXPECT_EQ(rx_attr(first, "type"), "retry");
  EXPECT_EQ(rx_attr(first, "to"), rx.contactJID.String());
  auto retry = first.GetChildByTag({"retry"});
  EXPECT_EQ(rx_attr(retry, "count"), "1");
  EXPECT_EQ(rx_attr(retry, "id"), "R1");
  // The time is taken over from the message node's t and is not the time of sending.
  EXPECT_EQ(rx_attr(retry, "t"), "1700000000");
  EXPECT_EQ(rx_attr(retry, "v"), "1");
  // The registration id travels as four raw bytes, not as text.
  EXPECT_EQ(std::get<binary::Bytes>(first.GetChildByTag({"registration"}).Content).size(), 4u);
  // The first receipt asks for a plain resend. From the second on it also carries key material,
  // with which the sender can set up a new session.
  EXPECT_FALSE(first.GetOptionalChildByTag({"keys"}).second);
  auto keys = receipts[1].GetChildByTag({"keys"});
  std::vector<std::string> tags;
  for (const auto& k : keys.GetChildren()) tags.push_back(k.Tag);
  EXPECT_EQ(tags, (std::vector<std::string>{"type", "identity", "key", "skey", "device-identity"}));
  EXPECT_EQ(rx_attr(receipts[3].GetChildByTag({"retry"}), "count"), "4");
  EXPECT_TRUE(test_events::logged(rx.log, "Not sending any more retry receipts for R1"));

  // The sender already resent it twice: the first receipt counts 3.
  rx.clear();
  // The count in the element is where the numbering starts: 2 from the sender plus this attempt
  // gives 3. Being past the first attempt, the receipt has keys although the client sends it for
  // the first time.
  binary::Node again = rx.message("R2", {binary::Node{"enc", {{"type", std::string("msg")}, {"count", std::string("2")}}, binary::Bytes{1}}});
  info.ID = "R2";
  rx.cli->sendRetryReceipt(rx.ctx, again, info, false);
  ASSERT_TRUE(rx.sent_tag("receipt"));
  EXPECT_EQ(rx_attr(rx.sent_tag("receipt")->GetChildByTag({"retry"}), "count"), "3");
  EXPECT_TRUE(rx.sent_tag("receipt")->GetOptionalChildByTag({"keys"}).second);
}

TEST(ReceiveRetry, ADayOldCountStartsAgain) {
  Rx rx;
  auto clock = std::make_shared<rt::FakeClock>();
  // Set before the first receipt, so that the time noted with the count comes from the fake clock.
  rx.cli->Clock = clock;
  binary::Node node = rx.message("D1", {binary::Node{"enc", {{"type", std::string("msg")}}, binary::Bytes{1}}});
  types::MessageInfo info;
  info.ID = "D1";
  // Four receipts bring the message to its limit; without the wait below, a fifth call would send
  // nothing.
  for (int k = 0; k < 4; ++k) rx.cli->sendRetryReceipt(rx.ctx, node, info, false);
  // One hour more than a day, so the remembered count has expired and the next receipt is numbered
  // 1 again.
  clock->advance(25h);
  rx.clear();
  rx.cli->sendRetryReceipt(rx.ctx, node, info, false);
  ASSERT_TRUE(rx.sent_tag("receipt"));
  EXPECT_EQ(rx_attr(rx.sent_tag("receipt")->GetChildByTag({"retry"}), "count"), "1");
}

TEST(ReceiveRetry, ThePhoneIsAskedAfterTheDelayOnlyWhenTurnedOn) {
  for (bool on : {false, true}) {
    // A new fixture per pass, so no timer, count or log line of one setting reaches the other.
    Rx rx;
    auto clock = std::make_shared<rt::FakeClock>();
    rx.cli->Clock = clock;
    // With asynchronous acknowledgements sendRetryReceipt returns while the request to the phone
    // is still waiting, which leaves this thread free to move the clock.
    rx.cli->SynchronousAck = false;
    rx.cli->AutomaticMessageRerequestFromPhone = on;
    types::MessageInfo info;
    info.ID = "P1";
    info.Chat = rx_jid("15550002", PN());
    info.Sender = rx.contactJID;
    rx.cli->sendRetryReceipt(rx.ctx, rx.message("P1", {}), info, false);
    if (!on) {
      EXPECT_TRUE(eventually([&] { return rx.sent_tag("receipt").has_value(); }));
      // The receipt is out and no timer is waiting: with the option off, no request is scheduled.
      EXPECT_EQ(clock->pending(), 0u);
      continue;
    }
    // The clock may only be moved once the task has set its timer; an earlier advance would pass
    // before there was anything to wake.
    ASSERT_TRUE(eventually([&] { return clock->pending() == 1; }));
    // The delay is five seconds: after four the timer still waits and nothing has been tried, and
    // the fifth releases it.
    clock->advance(4s);
    EXPECT_EQ(clock->pending(), 1u);
    EXPECT_FALSE(rx_logged_prefix(rx.log, "Failed to send request for unavailable message P1 to phone"));
    clock->advance(1s);
    // The request goes to the own primary device; without a session with it the send fails and says so.
    EXPECT_TRUE(eventually([&] { return rx_logged_prefix(rx.log, "Failed to send request for unavailable message P1 to phone"); }));
  }
  // A message that decrypts after all cancels the waiting request.
  Rx rx;
  auto clock = std::make_shared<rt::FakeClock>();
  rx.cli->Clock = clock;
  rx.cli->AutomaticMessageRerequestFromPhone = true;
  types::MessageInfo info;
  info.ID = "P2";
  // The call blocks until the delay ends or the request is cancelled, so it needs a thread of its
  // own.
  std::thread t([&] { rx.cli->delayedRequestMessageFromPhone(info); });
  // Waits until the request is registered; a cancellation before that would find nothing to
  // cancel.
  ASSERT_TRUE(eventually([&] { return clock->pending() == 1; }));
  rx.cli->cancelDelayedRequestFromPhone("P2");
  // The clock has not moved, so that join returns at all shows the cancellation ended the wait.
  t.join();
  EXPECT_TRUE(test_events::logged(rx.log, "Cancelled delayed request for message P2 from phone"));
}

TEST(ReceiveDecrypt, UnavailableBotAndChannelNodes) {
  Rx rx;
  // Only <unavailable>: the phone is asked (no session with it here), a plain ack, the event.
  rx.cli->handleEncryptedMessage(
      rx.ctx, rx.message("U1", {binary::Node{"unavailable", {{"type", std::string("view_once")}}, {}}}));
  auto und = rx.events.first<events::UndecryptableMessage>();
  ASSERT_TRUE(und);
  EXPECT_TRUE(und->IsUnavailable);
  EXPECT_EQ(und->UnavailableType, "view_once");
  ASSERT_TRUE(rx.sent_tag("ack"));
  EXPECT_EQ(rx_attr(*rx.sent_tag("ack"), "error"), "<absent>");
  EXPECT_FALSE(rx.sent_tag("receipt"));
  EXPECT_TRUE(rx_logged_prefix(rx.log, "Failed to send request for unavailable message U1"));

  // A bot's reply without its message secret: 495, no retry receipt.
  rx.clear();
  const JID bot = rx_jid("867051314767696", types::BotAccountServer());
  binary::Node reply{"message",
                     {{"from", bot}, {"id", std::string("BOT1")}, {"t", std::string("5")}},
                     binary::NodeList{binary::Node{"enc", {{"type", std::string("msmsg")}, {"v", std::string("2")}}, binary::Bytes{1, 2}}}};
  rx.cli->handleEncryptedMessage(rx.ctx, reply);
  auto sent = rx.nodes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(rx_attr(sent[0], "error"), "495");
  // One from U1 above and one from this reply, because clear() does not remove events.
  EXPECT_EQ(rx.events.all<events::UndecryptableMessage>().size(), 2u);

  // Channels: a status without plaintext is acknowledged and reports nothing; a text is dispatched.
  rx.clear();
  const JID channel = rx_jid("120363999", types::ChannelServer());
  // A status node without a plaintext child has nothing to dispatch and yet must be acknowledged,
  // without error.
  rx.cli->handleUnencryptedMessage(rx.ctx, binary::Node{"status", {{"from", channel}, {"id", std::string("N1")}, {"t", std::string("5")}}, {}});
  WAWebProtobufsE2E::Message text;
  text.set_conversation("news");
  std::string bytes;
  proto::encode(text, bytes);
  // A channel message enters by the same handler as encrypted ones and is told apart there by its
  // sender. Its plaintext is the encoded message without padding, so padMessage is not used.
  rx.cli->handleEncryptedMessage(
      rx.ctx, binary::Node{"message",
                           {{"from", channel}, {"id", std::string("N2")}, {"t", std::string("5")}},
                           binary::NodeList{binary::Node{"plaintext", {}, binary::Bytes(bytes.begin(), bytes.end())},
                                            binary::Node{"meta", {{"msg_edit_t", std::string("5000")}}, {}}}});
  // A node from an ordinary contact given to the handler for channels: acknowledged as well, but
  // it raises no event.
  rx.cli->handleUnencryptedMessage(rx.ctx, rx.message("S1", {}));
  sent = rx.nodes();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& n : sent) {
    EXPECT_EQ(n.Tag, "ack");
    EXPECT_EQ(rx_attr(n, "error"), "<absent>");
  }
  auto msgs = rx.messages();
  // Of the three nodes, N2 is the one that yields a message.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Message->conversation(), "news");
  ASSERT_TRUE(msgs[0].NewsletterMeta);
  // The edit time is given in milliseconds: 5000 becomes 5 seconds.
  EXPECT_EQ(msgs[0].NewsletterMeta->EditTS.sec, 5);
}

// ---- handling decrypted messages -----------------------------------------------------

TEST(ReceiveHandle, ProtocolMessagesActOnlyFromTheOwnAccountAndAnswersOnlyFromThePhone) {
  Rx rx(true);  // the migration timestamp is saved with the device
  // Calls the step after decryption directly, so the tests can choose sender, chat and category
  // freely. It returns whether a handler failed, hence EXPECT_FALSE in the calls below.
  auto handle = [&](types::MessageInfo info, const WAWebProtobufsE2E::Message& m) {
    return rx.cli->handleDecryptedMessage(rx.ctx, info, std::make_shared<WAWebProtobufsE2E::Message>(m), 0);
  };
  // LID mappings: ignored from a contact, stored from the own phone.
  WAWebProtobufLidMigrationSyncPayload::LIDMigrationMappingSyncPayload payload;
  auto* pair = payload.add_pntolidmappings();
  pair->set_pn(15550009);
  pair->set_assignedlid(99990009);
  payload.set_chatdbmigrationtimestamp(1700000000);
  WAWebProtobufsE2E::Message lidSync;
  lidSync.mutable_protocolmessage()->mutable_lidmigrationmappingsyncmessage()->set_encodedmappingpayload(
      payload.SerializeAsString());
  types::MessageInfo contact;
  contact.ID = "P1";
  contact.Chat = rx_jid("15550002", PN());
  contact.Sender = rx.contactJID;
  // No failure is reported: the mapping is passed over, yet the message is dispatched like any
  // other.
  EXPECT_FALSE(handle(contact, lidSync));
  auto lid = rx.dev->LIDs->GetLIDForPN(*rx.ctx, rx_jid("15550009", PN()));
  // An unknown number is no error in this store; it gives an empty address.
  EXPECT_TRUE(lid && lid->IsEmpty());
  types::MessageInfo phone = contact;
  // The phone is device 0 of the owner's user. IsFromMe has to be set as well, since the sender's
  // address alone is not what the handler is given to judge ownership by.
  phone.Sender = rx_jid("15550001", PN(), 0);
  phone.Chat = phone.Sender;
  phone.IsFromMe = true;
  phone.Category = "peer";
  EXPECT_FALSE(handle(phone, lidSync));
  lid = rx.dev->LIDs->GetLIDForPN(*rx.ctx, rx_jid("15550009", PN()));
  ASSERT_TRUE(lid);
  EXPECT_EQ(lid->String(), "99990009@" + LID());
  EXPECT_EQ(rx.dev->LIDMigrationTimestamp, 1700000000);
  // One event for the contact's message and one for the phone's: storing the mappings does not
  // take the place of dispatching.
  EXPECT_EQ(rx.messages().size(), 2u);
  // The peer category is receipted as a peer message to the own account.
  ASSERT_TRUE(eventually([&] { return rx.sent_tag("receipt").has_value(); }));
  EXPECT_EQ(rx_attr(*rx.sent_tag("receipt"), "type"), "peer_msg");
  EXPECT_EQ(rx_attr(*rx.sent_tag("receipt"), "to"), "15550001@" + PN());

  // The phone's answer to a placeholder request: three items, the second unreadable.
  WAWebProtobufsE2E::Message answer;
  auto* resp = answer.mutable_protocolmessage()->mutable_peerdataoperationrequestresponsemessage();
  resp->set_peerdataoperationrequesttype(4);
  resp->set_stanzaid("REQ1");
  // The item at k = 1 holds bytes that do not decode. It has to be skipped with a warning while
  // the items around it are still delivered.
  for (int k = 0; k < 3; ++k) {
    WAWebProtobufsWeb::WebMessageInfo web;
    web.mutable_key()->set_remotejid("15550002@" + PN());
    web.mutable_key()->set_fromme(false);
    web.mutable_key()->set_id("OLD" + std::to_string(k));
    web.set_messagetimestamp(1700000000);
    web.mutable_message()->set_conversation("resent " + std::to_string(k));
    resp->add_peerdataoperationresult()->mutable_placeholdermessageresendresponse()->set_webmessageinfobytes(
        k == 1 ? std::string("\xff\xff\xff") : web.SerializeAsString());
  }
  phone.Category.clear();
  const std::size_t before = rx.messages().size();
  types::MessageInfo companion = phone;
  // The same account but device 3, a companion and not the phone, so its answer must not inject
  // any messages.
  companion.Sender.Device = 3;
  EXPECT_FALSE(handle(companion, answer));
  EXPECT_EQ(rx.messages().size(), before + 1);  // only the protocol message's own event
  EXPECT_FALSE(handle(phone, answer));
  auto msgs = rx.messages();
  // The companion's answer added one event. The phone's adds three more, two resent messages and
  // the answer itself, which makes before + 4.
  ASSERT_EQ(msgs.size(), before + 4);
  // Index before is the companion's event. The resent messages follow at before + 1 and before +
  // 2, ahead of the phone's own answer, and have the id of the request they belong to.
  EXPECT_EQ(msgs[before + 1].UnavailableRequestID, "REQ1");
  EXPECT_EQ(msgs[before + 1].Message->conversation(), "resent 0");
  EXPECT_EQ(msgs[before + 2].Message->conversation(), "resent 2");
  bool item2 = false;
  // The log counts items from 1, so the broken item at k = 1 is reported as #2.
  for (auto& l : rx.log->Lines()) item2 = item2 || l.text.find("item #2 of response to REQ1") != std::string::npos;
  EXPECT_TRUE(item2);
}

TEST(ReceiveHandle, ASenderKeyGoesUnderTheLIDAlternateAndNotIntoDirectChats) {
  Rx rx;
  const JID group = rx_jid("120363000000000002", types::GroupChatServer());
  // The contact makes the key under its LID user, the name under which the client is expected to
  // file it.
  auto skdm = peer::CreateGroupSession(rx.contact, *rx.ctx, group.String(), "99990002");
  ASSERT_TRUE(skdm);
  WAWebProtobufsE2E::Message m;
  m.mutable_senderkeydistributionmessage()->set_groupid(group.String());
  m.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(std::string(skdm->begin(), skdm->end()));
  types::MessageInfo info;
  info.ID = "K1";
  info.Chat = group;
  info.IsGroup = true;
  info.Sender = rx.contactJID;
  // The sender is a phone-number address with this LID as its alternate. The key must go under the
  // alternate, so a lookup by phone number finds none.
  info.SenderAlt = rx_jid("99990002", LID(), 1);
  rx.cli->handleDecryptedMessage(rx.ctx, info, std::make_shared<WAWebProtobufsE2E::Message>(m), 0);
  // The user part is asked from the address and not written out, because the name used by Signal
  // need not be the bare user.
  auto underLID = rx.dev->SenderKeys->GetSenderKey(*rx.ctx, group.String(), info.SenderAlt.SignalAddressUser() + ":1");
  auto underPN = rx.dev->SenderKeys->GetSenderKey(*rx.ctx, group.String(), "15550002:1");
  ASSERT_TRUE(underLID && underPN);
  // The lambda after << runs only if the expectation fails, and then prints the client's log to
  // show why the key was not stored.
  EXPECT_TRUE(underLID->has_value()) << [&] {
    std::string all;
    for (auto& l : rx.log->Lines()) all += l.text + "\n";
    return all;
  }();
  EXPECT_FALSE(underPN->has_value());
  // In a direct chat: a warning, nothing stored, the event all the same.
  info.IsGroup = false;
  // The chat is now direct and the alternate is removed, so a key stored by mistake would go under
  // 15550002:1, the name looked up next.
  info.Chat = rx_jid("15550002", PN());
  info.SenderAlt = {};
  rx.cli->handleDecryptedMessage(rx.ctx, info, std::make_shared<WAWebProtobufsE2E::Message>(m), 0);
  underPN = rx.dev->SenderKeys->GetSenderKey(*rx.ctx, group.String(), "15550002:1");
  EXPECT_TRUE(underPN && !underPN->has_value());
  // One event per call: refusing the key does not suppress the message that carried it.
  EXPECT_EQ(rx.messages().size(), 2u);
  EXPECT_TRUE(test_events::logged(rx.log, "Got sender key distribution message in non-group chat from " +
                                              rx.contactJID.String()));
}

}  // namespace
