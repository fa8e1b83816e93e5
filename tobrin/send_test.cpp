// The send road against the loopback service process: message IDs, the
// direct send through the LID with its one user query, the device-sent copy,
// acknowledgement errors, hash mismatches, time-outs and the resend after a
// drop, a group send's stanza, the recent-message ring (and the retry
// store's clean-up), peer sends, message keys and the refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/message.h"
#include "tobrin/testserver/fake_service.hpp"
#include "tobrin/testserver/linked_device.hpp"
#include "tobrin/types/jid.h"
#include "tobrin/util/rt/context.hpp"
#include "waCommon/WACommon.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace send_test {

using json = nlohmann::json;
using namespace std::chrono_literals;
using tobrin::testserver::count_lines;
using tobrin::testserver::eventually;
using tobrin::testserver::FakeService;
using tobrin::testserver::Linked;
namespace types = tobrin::types;

FakeService& service() { return tobrin::testserver::shared_service(TOBRIN_FAKE_SERVICE_PROGRAM); }
std::string PN() { return types::PhoneServer(); }
std::string LID() { return types::LinkedIdServer(); }
types::JID pn(const std::string& user) { return types::NewJID(user, PN()); }


bool received(FakeService& s, const std::string& user, const std::string& id, const std::string& text) {
  for (const auto& r : json::parse(s.get("/_peer/received?user=" + user).body))
    if (r["id"] == id && r["text"] == text) return true;
  return false;
}

WAWebProtobufsE2E::Message text(const std::string& t) {
  WAWebProtobufsE2E::Message m;
  m.set_conversation(t);
  return m;
}

tobrin::SendRequestExtra withTimeout(tobrin::rt::Duration d, std::string id = "") {
  tobrin::SendRequestExtra e;
  e.Timeout = d;
  e.ID = std::move(id);
  return e;
}

const std::regex ID_PATTERN("^3EB0[0-9A-F]{18}$");

// ---- message IDs ---------------------------------------------------------------------

TEST(SendIDs, MessageIDsAreTheirPatternBeforeAndAfterPairing) {
  auto store = std::make_shared<tobrin::store::Device>();
  auto client = tobrin::NewClient(store);
  std::set<std::string> seen;
  for (int k = 0; k < 200; ++k) {
    const std::string id = client->GenerateMessageID();
    EXPECT_TRUE(std::regex_match(id, ID_PATTERN)) << id;
    seen.insert(id);
  }
  store->ID = types::NewADJID("15550001", 0, 7);
  for (int k = 0; k < 200; ++k) {
    const std::string id = client->GenerateMessageID();
    EXPECT_TRUE(std::regex_match(id, ID_PATTERN)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 400u);

  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t fb = tobrin::GenerateFacebookMessageID();
  const int64_t after = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(fb, 0);
  EXPECT_GE(fb >> 22, before);
  EXPECT_LE(fb >> 22, after);
  client->MessengerConfig = tobrin::MessengerConfig{};
  const std::string decimal = client->GenerateMessageID();
  EXPECT_TRUE(std::regex_match(decimal, std::regex("^[1-9][0-9]{15,19}$"))) << decimal;
}

// ---- refusals before anything is sent -------------------------------------------------

TEST(SendRefusals, EachIsItsErrorAndSendsNothing) {
  FakeService& s = service();
  auto unpaired = tobrin::NewClient(std::make_shared<tobrin::store::Device>());
  auto bg = tobrin::rt::Context::background();
  auto msg = text("hi");
  auto r = unpaired->SendMessage(bg, pn("15550002"), msg);
  EXPECT_TRUE(tobrin::Is(r.error(), tobrin::ErrNotLoggedIn())) << r.error().message();
  EXPECT_EQ(r.error().message(), "the store doesn't contain a device JID");
  EXPECT_TRUE(tobrin::Is(unpaired->SendPeerMessage(bg, msg).error(), tobrin::ErrNotLoggedIn()));
  EXPECT_TRUE(tobrin::Is(tobrin::SendMessage(nullptr, bg, pn("15550002"), msg).error(), tobrin::ErrClientIsNil()));

  auto withDevice = pn("15550002");
  withDevice.Device = 3;
  r = unpaired->SendMessage(bg, withDevice, msg);
  EXPECT_TRUE(tobrin::Is(r.error(), tobrin::ErrRecipientADJID()));
  EXPECT_EQ(r.error().message(), "message recipient must be a user JID with no device part");
  r = unpaired->SendMessage(bg, pn("15550002"), msg, {tobrin::SendRequestExtra{}, tobrin::SendRequestExtra{}});
  EXPECT_EQ(r.error().message(), "only one extra parameter may be provided to SendMessage");

  Linked dev(s);
  tobrin::SendRequestExtra bot;
  bot.InlineBotJID = pn("15550002");
  r = dev.client->SendMessage(bg, pn("15550002"), msg, {bot});
  EXPECT_TRUE(tobrin::Is(r.error(), tobrin::ErrInvalidInlineBotID()));
  r = dev.client->SendMessage(bg, types::NewJID("x", "example.invalid"), msg, {withTimeout(5s, "3EB0AAAAAAAAAAAAAAAAAA")});
  EXPECT_TRUE(tobrin::Is(r.error(), tobrin::ErrUnknownServer()));
  EXPECT_EQ(r.error().message(), "can't send message to unknown server example.invalid");
  EXPECT_EQ(r.has_value() ? r->ID : "", "3EB0AAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(count_lines(s, {" in <message", "3EB0AAAAAAAAAAAAAAAAAA"}), 0u);
}

// ---- direct sends ----------------------------------------------------------------------

TEST(SendDirect, APhoneNumberGoesToItsLIDAfterOneUserQueryAndReachesBothSides) {
  FakeService& s = service();
  Linked dev(s);
  auto bg = tobrin::rt::Context::background();
  const std::string self = dev.user_device();
  auto msg = text("hello");
  auto r = dev.client->SendMessage(bg, pn("15550002"), msg, {withTimeout(10s)});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(std::regex_match(r->ID, ID_PATTERN));
  EXPECT_EQ(r->Chat.String(), "99990002@" + LID());
  EXPECT_EQ(r->Sender.String(), "99990001:" + std::to_string(dev.jid().Device) + "@" + LID());
  EXPECT_FALSE(r->Timestamp.IsZero());
  EXPECT_EQ(count_lines(s, {self + " in <iq", "mode=\"full\"", "<lid/>", "15550002@" + PN()}), 1u);
  auto line = s.wait_log({self + " in <message", "id=\"" + r->ID + "\""});
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("to=\"99990002@" + LID() + "\""), std::string::npos) << *line;
  EXPECT_NE(line->find("peer_recipient_pn=\"15550002@" + PN() + "\""), std::string::npos) << *line;
  EXPECT_NE(line->find("<participants><to jid=\"99990002@" + LID() + "\">"), std::string::npos) << *line;
  EXPECT_NE(line->find("<to jid=\"99990001@" + LID() + "\">"), std::string::npos) << *line;
  EXPECT_TRUE(eventually([&] { return received(s, "15550002", r->ID, "hello"); }));
  EXPECT_TRUE(eventually([&] { return received(s, "15550001", r->ID, "hello"); }));

  // The LID is known now: the next send asks nothing more of the user.
  auto again = text("again");
  auto r2 = dev.client->SendMessage(bg, pn("15550002"), again, {withTimeout(10s)});
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  EXPECT_EQ(count_lines(s, {self + " in <iq", "mode=\"full\"", "15550002@" + PN()}), 1u);
  EXPECT_TRUE(eventually([&] { return received(s, "15550002", r2->ID, "again"); }));
  // Remembered for retries under the destination as sent.
  ASSERT_TRUE(dev.client->getRecentMessage(r2->Chat, r2->ID).wa);
  EXPECT_EQ(dev.client->getRecentMessage(r2->Chat, r2->ID).wa->conversation(), "again");
  EXPECT_FALSE(dev.client->getRecentMessage(pn("15550002"), r2->ID).wa);
}

TEST(SendDirect, ABodyOf16000BytesIsSent) {
  FakeService& s = service();
  Linked dev(s);
  auto msg = text(std::string(16000, 'x'));
  auto r = dev.client->SendMessage(tobrin::rt::Context::background(), pn("15550003"), msg, {withTimeout(10s)});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(eventually([&] { return received(s, "15550003", r->ID, std::string(16000, 'x')); }));
}

// ---- the acknowledgement -----------------------------------------------------------------

TEST(SendAck, RefusalMismatchTimeoutContextAndResend) {
  FakeService& s = service();
  Linked dev(s);
  auto bg = tobrin::rt::Context::background();
  const std::string self = dev.user_device();
  auto msg = text("one");
  ASSERT_TRUE(dev.client->SendMessage(bg, pn("15550002"), msg, {withTimeout(10s)}).ok());
  const std::size_t deviceQueries = count_lines(s, {self + " in <iq", "xmlns=\"usync\"", "mode=\"query\""});

  // Refused: the error carries the code, the response the server's time.
  ASSERT_EQ(s.post("/_peer/ack", R"({"error":479})").status, 200);
  auto refused = dev.client->SendMessage(bg, pn("15550002"), msg, {withTimeout(10s)});
  EXPECT_TRUE(tobrin::Is(refused.error(), tobrin::ErrServerReturnedError()));
  EXPECT_EQ(refused.error().message(), "server returned error 479");
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->Timestamp.IsZero());

  // Another hash than ours: a success whose device list is asked for again.
  ASSERT_EQ(s.post("/_peer/ack", R"({"phash":"2:AAAAAAAA"})").status, 200);
  EXPECT_TRUE(dev.client->SendMessage(bg, pn("15550002"), msg, {withTimeout(10s)}).ok());
  EXPECT_EQ(count_lines(s, {self + " in <iq", "xmlns=\"usync\"", "mode=\"query\""}), deviceQueries);
  EXPECT_TRUE(dev.client->SendMessage(bg, pn("15550002"), msg, {withTimeout(10s)}).ok());
  EXPECT_EQ(count_lines(s, {self + " in <iq", "xmlns=\"usync\"", "mode=\"query\""}), deviceQueries + 1);

  // Withheld: the timer ends the wait and the waiter is gone.
  ASSERT_EQ(s.post("/_peer/ack", R"({"withhold":true})").status, 200);
  auto late = dev.client->SendMessage(bg, pn("15550002"), msg, {withTimeout(300ms)});
  EXPECT_TRUE(tobrin::Is(late.error(), tobrin::ErrMessageTimedOut()));
  EXPECT_EQ(late.error().message(), "timed out waiting for message send response");
  {
    std::lock_guard lk(dev.client->responseWaitersLock);
    EXPECT_FALSE(dev.client->responseWaiters.contains(late->ID));
  }

  // A negative time-out waits for the context alone.
  ASSERT_EQ(s.post("/_peer/ack", R"({"withhold":true})").status, 200);
  auto [ctx, cancel] = tobrin::rt::Context::with_timeout(bg, 400ms);
  const auto start = std::chrono::steady_clock::now();
  auto ended = dev.client->SendMessage(ctx, pn("15550002"), msg, {withTimeout(-1s)});
  cancel();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
  EXPECT_FALSE(tobrin::Is(ended.error(), tobrin::ErrMessageTimedOut()));
  EXPECT_EQ(ended.error().message(), "context deadline exceeded");

  // Dropped behind the message: the same frame again after the reconnect.
  ASSERT_EQ(s.post("/_peer/ack", R"({"drop_after":true})").status, 200);
  auto resent = dev.client->SendMessage(bg, pn("15550002"), msg, {withTimeout(20s)});
  ASSERT_TRUE(resent.ok()) << resent.error().message();
  EXPECT_EQ(count_lines(s, {" in <message", "id=\"" + resent->ID + "\""}), 2u);
  EXPECT_GT(resent->DebugTimings.Retry, 0);
}

// ---- groups ------------------------------------------------------------------------------

// The service's lines about one message, to show where its delivery stopped.
std::string about(const FakeService& s, const std::string& id) {
  std::string out = "\n";
  std::istringstream err(s.stderr_text());
  for (std::string l; std::getline(err, l);)
    if (l.find(id) != std::string::npos) out += l.substr(0, 300) + "\n";
  for (const auto& l : s.log_lines())
    if (l.find(id) != std::string::npos) out += l.substr(0, 300) + "\n";
  return out;
}

TEST(SendGroup, TheStanzaCarriesThePhashPairwiseDistributionsAndTheSenderKeyMessageLast) {
  FakeService& s = service();
  Linked dev(s);
  auto bg = tobrin::rt::Context::background();
  auto g = s.post("/_peer/group", R"({"id":"120363000000000001","subject":"Team","members":["15550001","15550002","15550003"]})");
  ASSERT_EQ(g.status, 200) << g.body;
  const auto group = *types::ParseJID(json::parse(g.body)["jid"].get<std::string>());
  auto msg = text("to the team");
  auto r = dev.client->SendMessage(bg, group, msg, {withTimeout(10s)});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Sender, dev.jid());
  auto line = s.wait_log({dev.user_device() + " in <message", "id=\"" + r->ID + "\""});
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("phash=\"2:"), std::string::npos) << *line;
  // Every member device but this one: the owner's phone and both contacts.
  const std::vector<std::string> members{"15550001@" + PN(), "15550002@" + PN(), "15550003@" + PN()};
  for (const auto& m : members) EXPECT_NE(line->find("<to jid=\"" + m + "\">"), std::string::npos) << m;
  EXPECT_EQ(count_lines(s, {dev.user_device() + " in <message", "id=\"" + r->ID + "\"", "<to jid="}), 1u);
  // Devices linked by earlier tests of this process stay in the shared
  // service's directory, and each is a member device too.
  std::size_t devices = 0;
  for (const auto& a : json::parse(s.get("/_peer/accounts").body))
    if (a["user"] == "15550001" || a["user"] == "15550002" || a["user"] == "15550003") devices += a["devices"].size();
  std::size_t tos = 0;
  for (std::size_t at = line->find("<to jid="); at != std::string::npos; at = line->find("<to jid=", at + 1)) ++tos;
  EXPECT_EQ(tos, devices - 1) << *line;
  const std::string tail = "<enc type=\"skmsg\" v=\"2\">";
  const auto skmsg = line->rfind(tail);
  ASSERT_NE(skmsg, std::string::npos) << *line;
  EXPECT_EQ(line->find("</enc></message>", skmsg) + std::string("</enc></message>").size(), line->size()) << *line;
  for (const auto& u : {"15550002", "15550003", "15550001"})
    EXPECT_TRUE(eventually([&] { return received(s, u, r->ID, "to the team"); })) << u << about(s, r->ID);

  // A mismatched hash drops the group: the next send asks for it again.
  const auto groupQueries = count_lines(s, {dev.user_device() + " in <iq", "xmlns=\"w:g2\""});
  ASSERT_EQ(s.post("/_peer/ack", R"({"phash":"2:AAAAAAAA"})").status, 200);
  ASSERT_TRUE(dev.client->SendMessage(bg, group, msg, {withTimeout(10s)}).ok());
  EXPECT_EQ(count_lines(s, {dev.user_device() + " in <iq", "xmlns=\"w:g2\""}), groupQueries);
  ASSERT_TRUE(dev.client->SendMessage(bg, group, msg, {withTimeout(10s)}).ok());
  EXPECT_EQ(count_lines(s, {dev.user_device() + " in <iq", "xmlns=\"w:g2\""}), groupQueries + 1);
}

// ---- peer sends and the ring ---------------------------------------------------------------

TEST(SendPeer, APeerMessageGoesToTheOwnPhoneAndSkipsTheRing) {
  FakeService& s = service();
  Linked dev(s);
  auto bg = tobrin::rt::Context::background();
  // A peer message rides on an existing session: the first send's copy to the phone makes one.
  auto first = text("first");
  ASSERT_TRUE(dev.client->SendMessage(bg, pn("15550002"), first, {withTimeout(10s)}).ok());
  auto msg = dev.client->BuildUnavailableMessageRequest(pn("15550002"), pn("15550002"), "3EB0000000000000000001");
  auto r = dev.client->SendPeerMessage(bg, msg);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Chat.String(), "15550001@" + PN());
  EXPECT_EQ(r->Sender, dev.jid());
  auto line = s.wait_log({dev.user_device() + " in <message", "category=\"peer\"", "id=\"" + r->ID + "\""});
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("to=\"15550001@" + PN() + "\""), std::string::npos) << *line;
  EXPECT_FALSE(dev.client->getRecentMessage(r->Chat, r->ID).wa);
}

TEST(SendRing, The257thMessageEvictsTheFirstAndTheRetryStoreIsCleanedTwiceADayAtMost) {
  FakeService& s = service();
  auto client = tobrin::NewClient(std::make_shared<tobrin::store::Device>());
  auto bg = tobrin::rt::Context::background();
  const auto to = pn("15550002");
  for (int k = 0; k < 257; ++k) {
    auto m = std::make_shared<WAWebProtobufsE2E::Message>(text("m" + std::to_string(k)));
    ASSERT_FALSE(client->addRecentMessage(bg, to, "id" + std::to_string(k), m, nullptr));
  }
  EXPECT_FALSE(client->getRecentMessage(to, "id0").wa);
  ASSERT_TRUE(client->getRecentMessage(to, "id1").wa);
  EXPECT_EQ(client->getRecentMessage(to, "id256").wa->conversation(), "m256");
  EXPECT_EQ(client->recentMessagesMap.size(), 256u);
  EXPECT_FALSE(client->getRecentMessage(pn("15550003"), "id256").wa);

  Linked dev(s);
  dev.client->EnableAutoReconnect = false;
  dev.client->Disconnect();
  auto clock = std::make_shared<tobrin::rt::FakeClock>();
  dev.client->Clock = clock;
  dev.client->UseRetryMessageStore = true;
  auto m = std::make_shared<WAWebProtobufsE2E::Message>(text("kept"));
  ASSERT_FALSE(dev.client->addRecentMessage(bg, to, "r1", m, nullptr));
  ASSERT_TRUE(dev.client->lastRetryStoreClear);
  const auto first = *dev.client->lastRetryStoreClear;
  clock->advance(11h);
  ASSERT_FALSE(dev.client->addRecentMessage(bg, to, "r2", m, nullptr));
  EXPECT_EQ(*dev.client->lastRetryStoreClear, first);
  clock->advance(1h + 1s);
  ASSERT_FALSE(dev.client->addRecentMessage(bg, to, "r3", m, nullptr));
  EXPECT_EQ(*dev.client->lastRetryStoreClear, first + 12h + 1s);
  auto stored = dev.client->Store->EventBuffer->GetOutgoingEvent(*bg, to, types::JID{}, "r2");
  ASSERT_TRUE(stored.ok()) << stored.error().message();
}

// ---- message keys ---------------------------------------------------------------------------

TEST(SendKeys, BuildMessageKeyRules) {
  auto device = std::make_shared<tobrin::store::Device>();
  device->ID = types::NewADJID("15550001", 0, 7);
  device->LID = types::NewADJID("99990001", types::LIDDomain, 7);
  auto client = tobrin::NewClient(device);
  const auto group = types::NewJID("120363000000000001", types::GroupChatServer());
  auto other = pn("15550002");
  other.Device = 4;
  auto ownLID = device->LID;
  struct Case {
    const char* name;
    types::JID chat, sender;
    bool fromMe;
    std::string participant;
  };
  const std::vector<Case> cases{
      {"group, another user", group, other, false, "15550002@" + PN()},
      {"group, own LID", group, ownLID, true, ""},
      {"group, own number", group, *device->ID, true, ""},
      {"group, no sender", group, types::JID{}, true, ""},
      {"direct, another user", pn("15550002"), other, false, ""},
      {"LID chat, another user", types::NewJID("99990002", LID()), other, false, ""},
  };
  for (const auto& c : cases) {
    auto key = client->BuildMessageKey(c.chat, c.sender, "ID1");
    EXPECT_EQ(key.remotejid(), c.chat.String()) << c.name;
    EXPECT_EQ(key.fromme(), c.fromMe) << c.name;
    EXPECT_EQ(key.id(), "ID1") << c.name;
    EXPECT_EQ(key.has_participant(), !c.participant.empty()) << c.name;
    EXPECT_EQ(key.participant(), c.participant) << c.name;
  }
  auto req = client->BuildUnavailableMessageRequest(group, other, "ID2");
  EXPECT_EQ(req.protocolmessage().type(), 16);
  EXPECT_EQ(req.protocolmessage().peerdataoperationrequestmessage().peerdataoperationrequesttype(), 4);
  ASSERT_EQ(req.protocolmessage().peerdataoperationrequestmessage().placeholdermessageresendrequest_size(), 1);
  EXPECT_EQ(req.protocolmessage().peerdataoperationrequestmessage().placeholdermessageresendrequest(0).messagekey().participant(),
            "15550002@" + PN());
}

}  // namespace send_test
