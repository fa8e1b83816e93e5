// The loopback service as a process: its start lines and directory, the
// relay between its peers both ways, pairing a library client of this test
// through the harness phone, the queue across reconnects, the scripted
// acknowledgements, replay and inject, a group send, bad control input, the
// loopback-only listeners and the exit with its parent.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "tobrin/client.h"
#include "tobrin/message.h"
#include "tobrin/store/sqlstore/container.h"
#include "tobrin/store/store.h"
#include "tobrin/testserver/fake_service.hpp"
#include "tobrin/testserver/linked_device.hpp"
#include "tobrin/types/constants.h"
#include "tobrin/types/jid.h"
#include "tobrin/util/rt/task.hpp"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace fst {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tobrin::testserver::FakeService;

using tobrin::testserver::count_lines;
using tobrin::testserver::eventually;
using tobrin::testserver::Linked;
using tobrin::testserver::TempDir;

FakeService& service() { return tobrin::testserver::shared_service(TOBRIN_FAKE_SERVICE_PROGRAM); }

// The service sets the constants table, which the first client made reads
// and freezes; a test of a bare client may run first in a shuffled order.
class ServiceFirst : public ::testing::Environment {
 public:
  void SetUp() override { service(); }
  // A client's last tasks (an ack, an event) may outlive its test: the
  // process ends once they have run, not under its static teardown. Each
  // ends within seconds; a task that runs on is named, not waited out.
  void TearDown() override {
    if (!eventually([] { return tobrin::rt::running_tasks() == 0; }, 10s))
      std::fprintf(stderr, "note: %zu library tasks still run at the end\n", tobrin::rt::running_tasks());
  }
};
[[maybe_unused]] auto* const service_first = ::testing::AddGlobalTestEnvironment(new ServiceFirst);

std::string PN() { return tobrin::types::PhoneServer(); }

json accounts(FakeService& s) { return json::parse(s.get("/_peer/accounts").body); }
json device_entry(FakeService& s, const std::string& user, int device) {
  for (const auto& a : accounts(s))
    if (a["user"] == user)
      for (const auto& d : a["devices"])
        if (d["device"] == device) return d;
  return nullptr;
}
json received(FakeService& s, const std::string& user) {
  return json::parse(s.get("/_peer/received?user=" + user).body);
}
std::string send(FakeService& s, const json& body) {
  auto r = s.post("/_peer/send", body.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  return r.status == 200 ? json::parse(r.body)["id"].get<std::string>() : "";
}
bool received_id(FakeService& s, const std::string& user, const std::string& id, json* out = nullptr) {
  for (const auto& r : received(s, user))
    if (r["id"] == id) {
      if (out) *out = r;
      return true;
    }
  return false;
}

// ---- start and directory -----------------------------------------------------------

TEST(FakeService, StartsWithItsDirectoryOnLoopbackOnly) {
  FakeService& s = service();
  EXPECT_EQ(s.root_hex().size(), 64u);
  const json a = accounts(s);
  ASSERT_EQ(a.size(), 3u) << a.dump();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"15550001", "99990001"}, {"15550002", "99990002"}, {"15550003", "99990003"}};
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(a[k]["user"], want[k].first);
    EXPECT_EQ(a[k]["lid"], want[k].second);
    ASSERT_FALSE(a[k]["devices"].empty());
    const json d = a[k]["devices"][0];
    EXPECT_EQ(d["device"], 0);
    EXPECT_EQ(d["online"], true);
    EXPECT_EQ(d["uploaded"], 812);
  }
  EXPECT_EQ(a[1]["name"], "Contact 2");
  EXPECT_EQ(s.get("/_peer/accounts").body.rfind("[{\"user\":\"15550001\",\"lid\":\"99990001\",\"name\":", 0), 0u);

  // Both listeners answer on 127.0.0.1 and nowhere else.
  std::vector<in_addr> others;
  ifaddrs* ifs = nullptr;
  if (::getifaddrs(&ifs) == 0) {
    for (ifaddrs* i = ifs; i; i = i->ifa_next)
      if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
        auto a4 = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
        if ((ntohl(a4.s_addr) >> 24) != 127) others.push_back(a4);
      }
    ::freeifaddrs(ifs);
  }
  auto connects = [](in_addr addr, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr = addr;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  };
  in_addr lo{};
  lo.s_addr = htonl(INADDR_LOOPBACK);
  for (int port : {s.port(), s.control_port()}) {
    EXPECT_TRUE(connects(lo, port));
    for (auto o : others) EXPECT_FALSE(connects(o, port)) << inet_ntoa(o) << ":" << port;
  }
}

// ---- the relay between peers --------------------------------------------------------

TEST(FakeService, TwoPeersExchangeMessagesBothWaysThroughTheRelay) {
  // A service of its own: the first message must set up the pair's session,
  // which the shared service's peers may hold from an earlier test.
  TempDir d;
  FakeService s({TOBRIN_FAKE_SERVICE_PROGRAM, d.path / "state"});
  const std::string id = send(s, {{"from", "15550002"}, {"to", "15550003@" + PN()}, {"text", "hello"}});
  json got;
  ASSERT_TRUE(eventually([&] { return received_id(s, "15550003", id, &got); })) << received(s, "15550003").dump();
  EXPECT_EQ(got["text"], "hello");
  EXPECT_EQ(got["type"], "pkmsg");
  // Sent through the library: addressed by LID, delivered from the sender's LID.
  const std::string LID = tobrin::types::LinkedIdServer();
  EXPECT_EQ(got["from"], "99990002@" + LID);
  EXPECT_EQ(got["chat"], "99990002@" + LID);
  // The sender asked who the devices are and fetched a bundle, then the relay
  // delivered and the receiver's receipt came back to the service.
  EXPECT_TRUE(s.wait_log({"15550002@" + PN() + " in <iq", "xmlns=\"usync\""}));
  EXPECT_TRUE(s.wait_log({"15550002@" + PN() + " in <iq", "xmlns=\"encrypt\"", "<key><user jid=\"99990003@"}));
  EXPECT_TRUE(s.wait_log({"15550003@" + PN() + " out <message", "id=\"" + id + "\"", "type=\"pkmsg\"",
                          "sender_pn=\"15550002@" + PN() + "\""}));
  EXPECT_TRUE(s.wait_log({"15550003@" + PN() + " in <receipt", "id=\"" + id + "\""}));
  EXPECT_TRUE(s.wait_log({"15550002@" + PN() + " out <ack", "class=\"message\"", "id=\"" + id + "\""}));

  const std::string back = send(s, {{"from", "15550003"}, {"to", "15550002@" + PN()}, {"text", "and back"}});
  ASSERT_TRUE(eventually([&] { return received_id(s, "15550002", back, &got); }));
  EXPECT_EQ(got["text"], "and back");
  EXPECT_EQ(got["type"], "msg") << "the reply rides the session the first message set up";

  // Two sends of one peer at once: both arrive, in either order.
  std::string first, second;
  std::thread other([&] { second = send(s, {{"from", "15550002"}, {"to", "15550003@" + PN()}, {"text", "two"}}); });
  first = send(s, {{"from", "15550002"}, {"to", "15550003@" + PN()}, {"text", "one"}});
  other.join();
  EXPECT_TRUE(eventually([&] { return received_id(s, "15550003", first) && received_id(s, "15550003", second); }))
      << received(s, "15550003").dump() << s.stderr_text();

  // A corrupted ciphertext is not opened and so never receipted.
  const std::string bad =
      send(s, {{"from", "15550002"}, {"to", "15550003@" + PN()}, {"text", "x"}, {"corrupt", true}});
  ASSERT_TRUE(s.wait_log({"15550003@" + PN() + " out <message", "id=\"" + bad + "\""}));
  EXPECT_TRUE(eventually([&] { return s.stderr_text().find("could not open " + bad) != std::string::npos; }));
  EXPECT_FALSE(received_id(s, "15550003", bad));
  EXPECT_EQ(count_lines(s, {" in <receipt", "id=\"" + bad + "\""}), 0u);
}

// ---- pairing and the queue -------------------------------------------------------------

TEST(FakeService, PairingLinksADeviceWhoseQueueSurvivesReconnectsUntilItsReceipt) {
  FakeService& s = service();
  Linked dev(s);
  // The device leaves its deliveries unanswered: its handler refuses every
  // message, which the buffer then serves again on each delivery.
  dev.client->EnableDecryptedEventBuffer = true;
  // Disconnecting before the handler has refused a delivery could cut its
  // decryption short, and a failed decryption is acked, which ends the queue.
  std::atomic<std::size_t> refused{0};
  dev.client->AddEventHandlerWithSuccessStatus([&refused](const tobrin::events::Event& e) {
    if (!e.Is<tobrin::events::Message>()) return true;
    ++refused;
    return false;
  });
  EXPECT_EQ(dev.jid().User, "15550001");
  EXPECT_GE(dev.jid().Device, 7);
  EXPECT_EQ(dev.client->Store->LID.User, "99990001");
  ASSERT_TRUE(s.wait_log({"- out <stream:error", "code=\"515\""}));
  ASSERT_TRUE(eventually([&] {
    const json d = device_entry(s, "15550001", dev.jid().Device);
    return !d.is_null() && d["online"] == true && d["uploaded"] == 812;
  })) << accounts(s).dump();

  // A bundle of a device the directory does not hold is a 404; an unserved query a 501.
  const auto bg = tobrin::rt::Context::background();
  auto unknown = tobrin::types::NewJID("15550002", PN());
  unknown.Device = 5;
  auto bundles = dev.client->fetchPreKeys(bg, {unknown});
  ASSERT_TRUE(bundles.ok()) << bundles.error().message();
  ASSERT_EQ(bundles->count(unknown), 1u);
  EXPECT_NE((*bundles)[unknown].err.message().find("code=\"404\""), std::string::npos) << (*bundles)[unknown].err.message();
  tobrin::infoQuery odd;
  odd.Namespace = "no:such";
  odd.Type = "get";
  odd.To = tobrin::types::ServerJID();
  EXPECT_FALSE(dev.client->sendIQ(bg, odd).ok());
  EXPECT_TRUE(s.wait_log({dev.user_device() + " out <iq", "type=\"error\"", "code=\"501\""}));

  // Offline: the contact's message waits for the device.
  dev.client->EnableAutoReconnect = false;
  dev.client->Disconnect();
  ASSERT_TRUE(eventually([&] { return device_entry(s, "15550001", dev.jid().Device)["online"] == false; }));
  const std::string id = send(s, {{"from", "15550002"}, {"to", "15550001@" + PN()}, {"text", "while away"}});
  json phone;
  ASSERT_TRUE(eventually([&] { return received_id(s, "15550001", id, &phone); }));
  EXPECT_EQ(phone["text"], "while away");
  EXPECT_TRUE(s.wait_log({"15550002@" + PN() + " in <iq", "xmlns=\"encrypt\"",
                          "99990001:" + std::to_string(dev.jid().Device) + "@" + tobrin::types::LinkedIdServer()}));
  const std::vector<std::string> out = {dev.user_device() + " out <message", "id=\"" + id + "\""};
  EXPECT_EQ(count_lines(s, out), 0u);
  const auto device_lines = [&] {
    std::string lines = "\n";
    for (const auto& l : s.log_lines())
      if (l.find(dev.user_device()) != std::string::npos) lines += l.substr(0, 240) + "\n";
    return lines;
  };

  // Each login sends it again, until the device answers it.
  for (std::size_t round = 1; round <= 2; ++round) {
    const int before = dev.connected;
    ASSERT_FALSE(dev.client->Connect());
    ASSERT_TRUE(eventually([&] { return dev.connected > before; }));
    ASSERT_TRUE(eventually([&] { return count_lines(s, out) == round; })) << round << device_lines();
    auto line = s.wait_log(out);
    EXPECT_NE(line->find("type=\"pkmsg\""), std::string::npos) << *line;
    EXPECT_NE(line->find("<device-identity>"), std::string::npos) << *line;
    ASSERT_TRUE(eventually([&] { return refused.load() >= round; })) << round << device_lines();
    dev.client->Disconnect();
    ASSERT_TRUE(eventually([&] { return device_entry(s, "15550001", dev.jid().Device)["online"] == false; }));
  }
  ASSERT_FALSE(dev.client->Connect());
  ASSERT_TRUE(eventually([&] { return count_lines(s, out) == 3u; })) << device_lines();
  ASSERT_TRUE(eventually([&] { return refused.load() >= 3u; })) << device_lines();
  tobrin::binary::Node receipt{"receipt", {{"id", id}, {"to", tobrin::types::NewJID("15550002", PN())}}, {}};
  ASSERT_FALSE(dev.client->sendNode(tobrin::rt::Context::background(), receipt));
  ASSERT_TRUE(s.wait_log({dev.user_device() + " in <receipt", "id=\"" + id + "\""}));
  dev.client->Disconnect();
  ASSERT_TRUE(eventually([&] { return device_entry(s, "15550001", dev.jid().Device)["online"] == false; }));
  const int before = dev.connected;
  ASSERT_FALSE(dev.client->Connect());
  ASSERT_TRUE(eventually([&] { return dev.connected > before; }));
  ASSERT_TRUE(s.wait_log({dev.user_device() + " in <iq", "xmlns=\"passive\""}));
  EXPECT_EQ(count_lines(s, out), 3u) << "an answered delivery stays answered";

  // Replay delivers the answered one once more; inject any node.
  ASSERT_EQ(s.post("/_peer/replay", json{{"jid", dev.user_device()}, {"id", id}}.dump()).status, 200);
  EXPECT_TRUE(eventually([&] { return count_lines(s, out) == 4u; }));
  const std::string node = R"({"Tag":"notification","Attrs":{"id":"inj-1","type":"test"}})";
  auto inj = s.post("/_peer/inject", json{{"jid", dev.user_device()}, {"node", json::parse(node)}}.dump());
  ASSERT_EQ(inj.status, 200) << inj.body;
  EXPECT_TRUE(s.wait_log({dev.user_device() + " out <notification id=\"inj-1\" type=\"test\"/>"}));

  // A logout drops the device and its next login is refused.
  ASSERT_EQ(s.post("/_peer/logout", json{{"jid", dev.user_device()}}.dump()).status, 200);
  EXPECT_TRUE(eventually([&] { return device_entry(s, "15550001", dev.jid().Device).is_null(); }));
  EXPECT_TRUE(eventually([&] { return !dev.client->IsConnected(); }));
  (void)dev.client->Connect();
  EXPECT_TRUE(s.wait_log({dev.user_device() + " out <failure reason=\"401\"/>"}));
}

TEST(FakeService, HostileFramesAndAFullQueue) {
  FakeService& s = service();
  Linked sender(s), away(s);
  const std::string away_jid = away.user_device();
  away.client->EnableAutoReconnect = false;
  away.client->Disconnect();
  ASSERT_TRUE(eventually([&] { return device_entry(s, "15550001", away.jid().Device)["online"] == false; }));

  // The queue of a device holds 10,000 deliveries: the oldest goes first.
  const auto bg = tobrin::rt::Context::background();
  auto to = *tobrin::types::ParseJID(away_jid);
  for (int k = 0; k <= 10000; ++k) {
    tobrin::binary::Node enc{"enc", {{"type", std::string("msg")}, {"v", std::string("2")}}, tobrin::binary::Bytes(8, 1)};
    tobrin::binary::Node msg{"message",
                             {{"id", "Q" + std::to_string(k)}, {"to", to.ToNonAD()}, {"type", std::string("text")}},
                             tobrin::binary::NodeList{tobrin::binary::Node{
                                 "participants", {}, tobrin::binary::NodeList{tobrin::binary::Node{"to", {{"jid", to}}, tobrin::binary::NodeList{enc}}}}}};
    ASSERT_FALSE(sender.client->sendNode(bg, msg)) << k;
  }
  tobrin::infoQuery ping;
  ping.Namespace = "w:p";
  ping.Type = "get";
  ping.To = tobrin::types::ServerJID();
  ping.Content = tobrin::binary::NodeList{tobrin::binary::Node{"ping", {}, {}}};
  ASSERT_TRUE(sender.client->sendIQ(bg, ping));  // answered after every stanza before it
  const std::string err = s.stderr_text();
  EXPECT_NE(err.find("queue of " + away_jid + " full: dropped delivery Q0\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("queue of " + away_jid + " full: dropped delivery Q1\n"), std::string::npos) << err;

  // A frame that does not decode ends its connection.
  const int gone = sender.disconnected;
  sender.client->EnableAutoReconnect = false;
  std::shared_ptr<tobrin::socket::NoiseSocket> ns;
  {
    std::shared_lock lk(sender.client->socketLock);
    ns = sender.client->socket;
  }
  ASSERT_TRUE(ns);
  ASSERT_FALSE(ns->SendFrame(bg, tobrin::binary::Bytes{0x00, 0xf8, 0xff, 0xff}));
  EXPECT_TRUE(eventually([&] { return sender.disconnected > gone; }));
  EXPECT_NE(s.stderr_text().find("connection " + sender.user_device() + ": a frame that does not decode; dropped"),
            std::string::npos)
      << s.stderr_text();
}

// ---- acknowledgements, groups ---------------------------------------------------------

TEST(FakeService, AckScriptsActOnceOnTheNextMessage) {
  FakeService& s = service();
  struct Row {
    json script;
    std::string want;  // in the ack line; empty: no ack at all
  };
  const Row rows[] = {
      {{{"error", 479}}, "error=\"479\""},
      {{{"withhold", true}}, ""},
      {{{"phash", "2:abc"}}, "phash=\"2:abc\""},
      {{{"drop_after", true}}, "class=\"message\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script.dump());
    const std::size_t logins = count_lines(s, {"15550003@" + PN() + " out <success"});
    ASSERT_EQ(s.post("/_peer/ack", row.script.dump()).status, 200);
    const std::string id = send(s, {{"from", "15550003"}, {"to", "15550002@" + PN()}, {"text", "scripted"}});
    const std::vector<std::string> ack = {"15550003@" + PN() + " out <ack", "id=\"" + id + "\""};
    ASSERT_TRUE(s.wait_log({"15550003@" + PN() + " in <message", "id=\"" + id + "\""}));
    if (row.want.empty()) {
      // The relay still runs: the receiver's receipt marks the end of the stanza's handling.
      ASSERT_TRUE(s.wait_log({"15550002@" + PN() + " in <receipt", "id=\"" + id + "\""}));
      EXPECT_EQ(count_lines(s, ack), 0u);
    } else {
      auto line = s.wait_log(ack);
      ASSERT_TRUE(line);
      EXPECT_NE(line->find(row.want), std::string::npos) << *line;
    }
    if (row.script.contains("error")) {
      EXPECT_EQ(count_lines(s, {"15550002@" + PN() + " out <message", "id=\"" + id + "\""}), 0u);
    }
    if (row.script.contains("drop_after")) {  // the sender's client logs in again on its own
      EXPECT_TRUE(eventually([&] { return count_lines(s, {"15550003@" + PN() + " out <success"}) > logins; }));
    }
    // The next message gets a plain ack again.
    const std::string next = send(s, {{"from", "15550003"}, {"to", "15550002@" + PN()}, {"text", "plain"}});
    auto plain = s.wait_log({"15550003@" + PN() + " out <ack", "id=\"" + next + "\""});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->find("error="), std::string::npos);
    EXPECT_EQ(plain->find("phash="), std::string::npos);
  }
}

TEST(FakeService, AGroupDeliveryCarriesTheParticipantAndTheSenderKeyMessage) {
  FakeService& s = service();
  auto g = s.post("/_peer/group", json{{"id", "120363001"}, {"subject", "Road"},
                                      {"members", {"15550001", "15550002", "15550003"}}}.dump());
  ASSERT_EQ(g.status, 200) << g.body;
  const std::string gid = "120363001@" + tobrin::types::GroupChatServer();
  // A direct message first: it sets up the pair's session by LID, which the
  // group's sender key distribution then rides under the sender's number.
  const std::string direct = send(s, {{"from", "15550002"}, {"to", "15550003@" + PN()}, {"text", "before the group"}});
  ASSERT_TRUE(eventually([&] { return received_id(s, "15550003", direct); })) << s.stderr_text();
  const std::string id = send(s, {{"from", "15550002"}, {"to", gid}, {"text", "to all"}});
  json got;
  ASSERT_TRUE(eventually([&] { return received_id(s, "15550003", id, &got); })) << s.stderr_text();
  EXPECT_EQ(got["text"], "to all");
  EXPECT_EQ(got["type"], "skmsg");
  EXPECT_EQ(got["chat"], gid);
  EXPECT_EQ(got["from"], "15550002@" + PN());
  auto line = s.wait_log({"15550003@" + PN() + " out <message", "id=\"" + id + "\""});
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("from=\"" + gid + "\""), std::string::npos) << *line;
  EXPECT_NE(line->find("participant=\"15550002@" + PN() + "\""), std::string::npos) << *line;
  EXPECT_NE(line->find("type=\"skmsg\""), std::string::npos) << *line;
  auto ack = s.wait_log({"15550002@" + PN() + " out <ack", "id=\"" + id + "\""});
  ASSERT_TRUE(ack);
  EXPECT_NE(ack->find("phash=\"2:"), std::string::npos) << *ack;
}

// ---- bad input ------------------------------------------------------------------------------

TEST(FakeService, BadControlInputIsRefusedAndChangesNothing) {
  FakeService& s = service();
  const std::string before = accounts(s).dump();
  struct Row {
    std::string path, body;
    int status;
  };
  const Row rows[] = {
      {"/_peer/send", "not json", 400},
      {"/_peer/send", R"({"from":"15559999","to":"15550002@)" + PN() + R"(","text":"x"})", 400},
      {"/_peer/send", R"({"from":"15550002","to":"15559999@)" + PN() + R"(","text":"x"})", 400},
      {"/_peer/drop", R"({"jid":"15550002:9@)" + PN() + R"("})", 400},
      {"/_peer/logout", R"({"jid":"nobody"})", 400},
      {"/_peer/replay", R"({"jid":"15550002@)" + PN() + R"(","id":"no-such-delivery"})", 400},
      {"/_peer/inject", R"({"jid":"15550002@)" + PN() + R"(","node":{"Attrs":3}})", 400},
      {"/_peer/ack", "{}", 400},
      {"/_peer/group", R"({"id":"1","members":["15559999"]})", 400},
      {"/_peer/scan", R"({"code":"https://x.invalid/settings/linked_devices#nope,a,b,c,d"})", 409},
      {"/_peer/scan", R"({"code":"not a code"})", 409},
      {"/_peer/prekeys", R"({"jid":"15550002@)" + PN() + R"("})", 400},
      {"/_peer/prekeys", R"({"jid":"15550002@)" + PN() + R"(","unused":-1})", 400},
      {"/_peer/prekeys", R"({"jid":"15550002@)" + PN() + R"(","unused":100000})", 409},
      {"/_peer/privacy", R"({"categories":[]})", 400},
      {"/_peer/privacy", R"({"categories":{"last":"none","nosuch":"all"}})", 400},
      {"/_peer/privacy", R"({"categories":{"last":1}})", 400},
  };
  for (const auto& r : rows) {
    auto got = s.post(r.path, r.body);
    EXPECT_EQ(got.status, r.status) << r.path << " " << r.body << " -> " << got.body;
    EXPECT_NE(got.body.find("\"error\""), std::string::npos) << got.body;
  }
  EXPECT_EQ(s.get("/_peer/received?user=nobody").status, 400);
  EXPECT_EQ(accounts(s).dump(), before);
}

// Running and not a zombie (a reaper may be slow to collect it).
bool alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// ---- process ---------------------------------------------------------------------------------

// At the end of its input the service ends what it runs before it exits: a
// library send still waiting for the acknowledgement the service withholds
// (its own bound is 5 s) is cancelled, and "STOPPED" follows once every task
// has ended.
TEST(FakeService, StopsASendUnderWayAndEveryTaskBeforeItExits) {
  TempDir d;
  FakeService own({TOBRIN_FAKE_SERVICE_PROGRAM, d.path / "a", 1, 1});
  ASSERT_EQ(own.post("/_peer/ack", json{{"withhold", true}}.dump()).status, 200);
  const std::string id = send(own, {{"from", "15550002"}, {"to", "15550001@" + PN()}, {"text", "held"}});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(own.wait_log({"15550002@" + PN() + " in <message", "id=\"" + id + "\""}));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(own.stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the send was waited out, not stopped";
  std::ifstream out(d.path / "a" / "service.out");
  std::string line, last;
  while (std::getline(out, line)) last = line;
  EXPECT_EQ(last, "STOPPED") << own.stderr_text();
}

TEST(FakeService, ExitsAtTheEndOfItsInputAndWithItsParent) {
  TempDir d;
  {
    FakeService own({TOBRIN_FAKE_SERVICE_PROGRAM, d.path / "a", 0, 1});
    EXPECT_EQ(own.stop(), 0);
  }
  // A parent that dies: a middle process starts the service and is killed.
  int pids[2];
  ASSERT_EQ(::pipe(pids), 0);
  const std::string dir = (d.path / "b").string();
  const std::string program = TOBRIN_FAKE_SERVICE_PROGRAM;
  const pid_t middle = ::fork();
  if (middle == 0) {
    const pid_t svc = ::fork();
    if (svc == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(program.c_str(), program.c_str(), "--dir", dir.c_str(), "--contacts", "0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    (void)!::write(pids[1], &svc, sizeof svc);
    for (;;) ::pause();
  }
  ::close(pids[1]);
  pid_t svc = -1;
  ASSERT_EQ(::read(pids[0], &svc, sizeof svc), static_cast<ssize_t>(sizeof svc));
  ::close(pids[0]);
  ASSERT_TRUE(eventually([&] { return fs::exists(fs::path(dir) / "nodes.log"); }));
  ASSERT_TRUE(alive(svc));
  ::kill(middle, SIGKILL);
  ::waitpid(middle, nullptr, 0);
  EXPECT_TRUE(eventually([&] { return !alive(svc); }, 60s)) << "the service outlived its parent";
}

}  // namespace fst
