// Notifications against the loopback service process: an identity change of
// a contact re-issues the token the contact holds and makes the next send
// start a fresh session from a fetched bundle.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "tobrin/client.h"
#include "tobrin/store/store.h"
#include "tobrin/testserver/fake_service.hpp"
#include "tobrin/testserver/linked_device.hpp"
#include "tobrin/types/jid.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace notification_road_test {

using json = nlohmann::json;
using namespace std::chrono_literals;
using tobrin::testserver::count_lines;
using tobrin::testserver::eventually;
using tobrin::testserver::FakeService;
using tobrin::testserver::Linked;
namespace types = tobrin::types;

FakeService& service() { return tobrin::testserver::shared_service(TOBRIN_FAKE_SERVICE_PROGRAM); }

// Fetches the peer's whole received list on each call, so it can be polled. Both id and text must
// match in the same record; an empty list gives false.
bool delivered(FakeService& s, const std::string& user, const std::string& id, const std::string& text) {
  for (const auto& r : json::parse(s.get("/_peer/received?user=" + user).body))
    if (r["id"] == id && r["text"] == text) return true;
  return false;
}

// The type of the element a message line carries for one recipient.
std::string enc_type_for(const std::string& line, const std::string& jid) {
  // The search is by exact jid text, closing quote included, so 99990002 with a device part would
  // not match the bare contact.
  const auto at = line.find("<to jid=\"" + jid + "\">");
  if (at == std::string::npos) return "";
  const auto end = line.find("</to>", at);
  const auto type = line.find("type=\"", at);
  // The type has to lie before this recipient's closing tag. Without the second test, an element
  // with no type would return the type of the next recipient.
  if (type == std::string::npos || type > end) return "";
  // The marker is six characters long, so the value starts at type + 6 and runs to the next quote:
  // for "pkmsg" the length is 5.
  return line.substr(type + 6, line.find('"', type + 6) - type - 6);
}

TEST(NotificationRoad, AnIdentityChangeReissuesTheTokenAndTheNextSendFetchesABundle) {
  FakeService& s = service();
  Linked dev(s);
  auto bg = tobrin::rt::Context::background();
  const std::string self = dev.user_device();
  const std::string LID = types::LinkedIdServer();
  const std::string contact = "99990002@" + LID;
  std::mutex mu;
  std::vector<tobrin::events::IdentityChange> changes;
  // The vector is filled from the handler and read by the polling below, so both sides take the
  // mutex.
  dev.client->AddEventHandler([&](const tobrin::events::Event& e) {
    if (const auto* c = e.As<tobrin::events::IdentityChange>(); c && c->JID.String() == contact) {
      std::lock_guard lk(mu);
      changes.push_back(*c);
    }
  });
  // Returns the message id once the peer has received the text, or an empty string when sending
  // failed. It uses EXPECT because a fatal ASSERT cannot return from a lambda that yields a value.
  auto send = [&](const std::string& text) {
    WAWebProtobufsE2E::Message m;
    m.set_conversation(text);
    tobrin::SendRequestExtra extra;
    extra.Timeout = 10s;
    auto r = dev.client->SendMessage(bg, types::NewJID("15550002", types::PhoneServer()), m, {extra});
    EXPECT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(eventually([&] { return r.ok() && delivered(s, "15550002", r->ID, text); })) << text;
    return r.ok() ? r->ID : std::string();
  };
  // The send is addressed to the phone number, while the bundle query names the contact's LID.
  // Starting with this device's own address keeps other devices' lines on the shared service out
  // of the count.
  const std::vector<std::string> bundleQuery{self + " in <iq", "xmlns=\"encrypt\"", "<key>", "<user jid=\"" + contact};
  send("before");
  // Kept as a baseline, so the test depends on the difference and not on how many queries the
  // first send makes.
  const std::size_t fetched = count_lines(s, bundleQuery);
  ASSERT_GE(fetched, 1u);
  send("on the session");
  EXPECT_EQ(count_lines(s, bundleQuery), fetched);

  // The sends issued our token to the contact once; the identity change issues it again.
  const std::vector<std::string> issue{self + " in <iq", "xmlns=\"privacy\"", "type=\"set\"",
                                       "<token jid=\"" + contact + "\""};
  // The first issue must be in the log before the notice goes in; one arriving late could pass for
  // the re-issue.
  ASSERT_TRUE(eventually([&] { return count_lines(s, issue) == 1; }));
  auto r = s.post("/_peer/inject",
                  json{{"jid", self},
                       {"node", {{"Tag", "notification"},
                                 {"Attrs", {{"from", contact}, {"id", "idc-road"}, {"t", "1700000100"}, {"type", "encrypt"}}},
                                 {"Content", json::array({json{{"Tag", "identity"}}})}}}}
                      .dump());
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(s.wait_log({self + " in <ack", "id=\"idc-road\"", "type=\"encrypt\""}));
  auto logText = [&] {
    std::string out;
    for (const auto& l : dev.log->Lines()) out += l.text.substr(0, 300) + "\n";
    return out;
  };
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return changes.size() == 1;
  })) << logText();
  EXPECT_EQ(changes[0].JID.String(), contact);
  EXPECT_FALSE(changes[0].Implicit);
  EXPECT_TRUE(eventually([&] { return count_lines(s, issue) == 2; })) << logText();

  // The session is gone: a bundle is fetched and the element starts a new one.
  const std::string id = send("after the change");
  EXPECT_EQ(count_lines(s, bundleQuery), fetched + 1);
  auto line = s.wait_log({self + " in <message", "id=\"" + id + "\""});
  ASSERT_TRUE(line);
  // A "pkmsg" element carries the key material that sets up a session, while an established
  // session sends "msg".
  EXPECT_EQ(enc_type_for(*line, contact), "pkmsg") << *line;
}

}  // namespace notification_road_test
