// The client's lifecycle, dispatch and connection events: against the
// loopback Noise responder and a real session database file, reconnect
// delays on a FakeClock.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "tobrin/binary/binary.h"
#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/store/memstore/memstore.h"
#include "tobrin/store/memstore/signal_peer.h"
#include "tobrin/store/sqlstore/container.h"
#include "tobrin/store/store.h"
#include "tobrin/testing/event_log.h"
#include "tobrin/testing/eventually.h"
#include "tobrin/testing/iq_answers.h"
#include "tobrin/testserver/testserver.hpp"
#include "tobrin/util/rt/task.hpp"
#include "waAdv/WAAdv.pb.h"

using namespace tobrin;
using namespace std::chrono_literals;
namespace ts = tobrin::testserver;
using tobrin::test_wait::eventually;

namespace {

using CtBytes = std::vector<std::uint8_t>;

keys::KeyPair ct_root() {
  std::ifstream f(TOBRIN_HANDSHAKE_TESTDATA "/handshake_transcript.json");
  std::stringstream ss;
  ss << f.rdbuf();
  std::string h = nlohmann::json::parse(ss.str())["root_private"].get<std::string>();
  keys::Key32 k{};
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
  return keys::NewKeyPairFromPrivateKey(k);
}

CtBytes ct_frame(const binary::Node& n) { return *binary::Marshal(n); }

binary::Node ct_node(const std::string& tag, binary::Attrs attrs = {}, binary::NodeList children = {}) {
  binary::Node n{tag, std::move(attrs), {}};
  if (!children.empty()) n.Content = std::move(children);
  return n;
}

// A responder with a valid chain that sends `after` once each handshake is
// done and answers every info query with its result.
std::unique_ptr<ts::Server> ct_server(std::vector<CtBytes> after = {}, bool once = false) {
  ts::Responder r;
  ts::Chain c;
  c.root = ct_root();
  r.cert_chain = c.encode(ts::key_bytes(r.static_key.Pub));
  r.send_after_handshake = std::move(after);
  r.send_once = once;
  r.answer = test_iq::answer_all();
  ts::Options o;
  o.noise = std::move(r);
  return std::make_unique<ts::Server>(std::move(o));
}

// A paired device saved in a real session database file.
std::filesystem::path ct_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tobrin-client-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

struct CtDevice {
  std::filesystem::path dir = ct_temp_dir();
  std::shared_ptr<sqlstore::Container> container;
  std::shared_ptr<store::Device> device;
  explicit CtDevice(bool paired = true) {
    auto bg = rt::Context::background();
    container = *sqlstore::Container::New(*bg, "sqlite3", sqldb::FileAddress((dir / "s.db").string()));
    device = container->NewDevice();
    if (paired) {
      device->ID = types::NewADJID("123", 0, 3);
      // A filler identity of the right shape: these tests never pair.
      auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
      account->set_details("test");
      account->set_accountsignaturekey(std::string(32, '\0'));
      account->set_accountsignature(std::string(64, '\0'));
      account->set_devicesignature(std::string(64, '\0'));
      device->Account = std::move(account);
      EXPECT_FALSE(container->PutDevice(*bg, *device));
    }
  }
  ~CtDevice() {
    container->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // One text column of every row, read outside the library.
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    // The client's background writes (the login's token pruning) may hold the file for a moment.
    if (sqlite3_open_v2((dir / "s.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_busy_timeout(db, 10000) == SQLITE_OK &&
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

struct CtClient {
  std::shared_ptr<log::RecordingLogger> log = log::RecordingLogger::Create();
  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>();
  std::shared_ptr<Client> client;
  test_events::EventLog events;
  CtClient(std::shared_ptr<store::Device> device, const std::string& url = {}) {
    clock->set_wall(rt::WallTime(std::chrono::seconds(1800000000)));
    client = NewClient(std::move(device), log);
    client->Clock = clock;
    client->WebsocketURL = url;
    events.attach(*client);
  }
  ~CtClient() {
    client->EnableAutoReconnect = false;
    client->Disconnect();
    eventually([&] { return !client->reconnecting; });
  }
};

}  // namespace

// ---- the client object ----------------------------------------------------------------

TEST(Client, NewClientDefaults) {
  auto c = NewClient(store::memstore::NewDevice(1));
  EXPECT_EQ(c->Log, log::Noop());
  EXPECT_TRUE(c->EnableAutoReconnect);
  EXPECT_FALSE(c->InitialAutoReconnect);
  EXPECT_TRUE(c->AutoTrustIdentity);
  EXPECT_FALSE(c->paired);
  EXPECT_EQ(c->nodeHandlers.size(), 13u);
  EXPECT_TRUE(std::regex_match(c->uniqueID, std::regex(R"(\d{1,3}\.\d{1,3}-)"))) << c->uniqueID;
  EXPECT_FALSE(c->GetMessageForRetry({}, {}, "x"));
  auto dev = store::memstore::NewDevice(2);
  dev->ID = types::NewADJID("1", 0, 1);
  EXPECT_TRUE(NewClient(dev)->paired);
}

TEST(Client, RetryableConnectErrors) {
  auto status = [](int code) {
    Error inner = Error::New("bad handshake");
    return Errorfv("%w: %w", socket::ErrDialFailed(),
                   Error::WithPayload("bad handshake", socket::ErrWithStatusCode{inner, code}, {inner}));
  };
  struct Row {
    const char* name;
    Error err;
    bool retryable;
  };
  const Row rows[] = {
      {"503", status(503), true},   {"500", status(500), true}, {"504", status(504), true},
      {"408", status(408), true},   {"403", status(403), false}, {"505", status(505), false},
      {"refused", Errorfv("%w: %w", socket::ErrDialFailed(), Error::New("Connection refused")), true},
      {"handshake", Errorfv("noise handshake failed: %w", Error::New("x")), false},
      {"nil", Error(), false},
  };
  for (const auto& r : rows) EXPECT_EQ(Client::isRetryableConnectError(r.err), r.retryable) << r.name;
}

TEST(Client, ConnectsOnceAndRefusesADeletedDevice) {
  auto srv = ct_server();
  CtDevice dev;
  CtClient c(dev.device, srv->url());
  ASSERT_FALSE(c.client->Connect());
  EXPECT_TRUE(c.client->IsConnected());
  EXPECT_FALSE(c.client->IsLoggedIn());
  Error again = c.client->Connect();
  EXPECT_TRUE(Is(again, ErrAlreadyConnected()));
  EXPECT_EQ(again.message(), "websocket is already connected");
  c.client->Disconnect();
  EXPECT_FALSE(c.client->IsConnected());
  ASSERT_FALSE(dev.device->Delete(*rt::Context::background()));
  EXPECT_TRUE(Is(c.client->Connect(), store::ErrDeviceDeleted()));
}

TEST(Client, ARetryableFirstFailureReconnectsInBackgroundOnlyWhenAskedTo) {
  auto srv = ct_server();
  srv->set_reject_status(503);
  CtDevice dev;
  {
    CtClient c(dev.device, srv->url());
    Error err = c.client->Connect();
    EXPECT_TRUE(err);
    EXPECT_EQ(c.client->reconnectLoopsStarted, 0);
    EXPECT_EQ(c.events.count("Disconnected"), 0u);
  }
  {
    CtClient c(dev.device, srv->url());
    c.client->InitialAutoReconnect = true;
    EXPECT_FALSE(c.client->Connect());
    ASSERT_TRUE(eventually([&] { return c.events.count("Disconnected") == 1 && c.client->reconnectLoopsStarted == 1; }));
  }
}

// ---- reconnecting -------------------------------------------------------------------

TEST(Reconnect, AfterADropAttemptsFollowAfterZeroTwoAndFourSeconds) {
  auto srv = ct_server({ct_frame(ct_node("success", {{"lid", types::NewJID("987654321", types::LinkedIdServer())}, {"t", "1800000000"}}))});
  CtDevice dev;
  CtClient c(dev.device, srv->url());
  ASSERT_FALSE(c.client->Connect());
  ASSERT_TRUE(eventually([&] { return c.events.count("Connected") == 1; }));
  srv->set_reject_status(503);
  srv->drop();
  ASSERT_TRUE(eventually([&] { return c.events.count("Disconnected") == 1; }));
  // The first attempt at once, the next ones each after a longer wait on the client's clock.
  ASSERT_TRUE(srv->wait_accepted(2));
  // The keepalive's timer went with the old connection: the one pending timer is the reconnect wait.
  ASSERT_TRUE(eventually([&] { return c.clock->pending() == 1 && c.client->AutoReconnectErrors == 2; }));
  c.clock->advance(1999ms);
  EXPECT_EQ(srv->accepted(), 2u);
  c.clock->advance(1ms);
  ASSERT_TRUE(srv->wait_accepted(3));
  ASSERT_TRUE(eventually([&] { return c.client->AutoReconnectErrors == 3 && c.clock->pending() >= 1; }));
  c.clock->advance(3999ms);
  EXPECT_EQ(srv->accepted(), 3u);
  c.clock->advance(1ms);
  ASSERT_TRUE(srv->wait_accepted(4));
  EXPECT_EQ(c.events.count("Disconnected"), 1u);
  EXPECT_EQ(c.client->reconnectLoopsStarted, 1);
}

TEST(Reconnect, DisconnectDuringTheWaitEndsTheLoop) {
  CtDevice dev;
  CtClient c(dev.device, "ws://127.0.0.1:9/never");
  c.client->AutoReconnectErrors = 1;
  rt::spawn("test", [cl = c.client] { cl->autoReconnect(rt::Context::background()); });
  ASSERT_TRUE(eventually([&] { return c.clock->pending() >= 1 && c.client->reconnecting; }));
  c.client->Disconnect();
  ASSERT_TRUE(eventually([&] { return !c.client->reconnecting; }));
  EXPECT_TRUE(test_events::logged(c.log, "Cancelling automatic reconnect due to expected disconnect"));
  EXPECT_EQ(c.client->AutoReconnectErrors, 2);
  c.clock->advance(60s);
  EXPECT_EQ(c.client->AutoReconnectErrors, 2);
}

TEST(Reconnect, ADeviceWithoutIDNeverReconnects) {
  CtClient c(store::memstore::NewDevice(7), "ws://127.0.0.1:9/never");
  c.client->autoReconnect(rt::Context::background());
  EXPECT_EQ(c.client->reconnectLoopsStarted, 0);
  EXPECT_EQ(c.client->AutoReconnectErrors, 0);
}

TEST(Reconnect, FiftyClosesNeverRunTwoLoops) {
  CtDevice dev;
  CtClient c(dev.device, "ws://127.0.0.1:9/never");
  c.client->AutoReconnectErrors = 1;  // every loop waits on the fake clock
  std::atomic<int> ended{0};
  for (int k = 0; k < 50; ++k)
    rt::spawn("test", [cl = c.client, &ended] {
      cl->autoReconnect(rt::Context::background());
      ended++;
    });
  ASSERT_TRUE(eventually([&] { return ended == 49; }));
  EXPECT_EQ(c.client->reconnectLoopsStarted, 1);
  c.client->Disconnect();
  ASSERT_TRUE(eventually([&] { return ended == 50; }));
}

// ---- event handlers and dispatch -----------------------------------------------------

TEST(EventHandlers, IdsCountAcrossClientsOfTheProcess) {
  auto a = NewClient(store::memstore::NewDevice(1));
  auto b = NewClient(store::memstore::NewDevice(2));
  // The counter is the process's: earlier tests of this program may have drawn from it.
  const uint32_t first = a->AddEventHandler([](const events::Event&) {});
  EXPECT_GE(first, 1u);
  EXPECT_EQ(b->AddEventHandler([](const events::Event&) {}), first + 1);
  EXPECT_EQ(a->AddEventHandler([](const events::Event&) {}), first + 2);
}

TEST(Dispatch, AFalseStopsAThrowIsContainedRemovalKeepsOrder) {
  auto log = log::RecordingLogger::Create();
  auto c = NewClient(store::memstore::NewDevice(1), log);
  std::vector<std::string> seen;
  uint32_t first = c->AddEventHandler([&](const events::Event& e) { seen.push_back("a " + std::string(e.Name())); });
  c->AddEventHandlerWithSuccessStatus([&](const events::Event& e) {
    seen.push_back("b " + std::string(e.Name()));
    if (e.Is<events::Connected>()) throw std::runtime_error("boom");
    return !e.Is<events::StreamReplaced>();
  });
  c->AddEventHandler([&](const events::Event& e) { seen.push_back("c " + std::string(e.Name())); });

  EXPECT_TRUE(c->dispatchEvent(events::StreamReplaced{}));
  EXPECT_FALSE(c->dispatchEvent(events::Connected{}));
  EXPECT_FALSE(c->dispatchEvent(events::ClientOutdated{}));
  EXPECT_EQ(seen, (std::vector<std::string>{"a StreamReplaced", "b StreamReplaced", "a Connected", "b Connected",
                                            "a ClientOutdated", "b ClientOutdated", "c ClientOutdated"}));
  bool logged = false;
  for (auto& l : log->Lines())
    logged |= l.level == log::Level::Error &&
              l.text.rfind("Event handler panicked while handling a *events.Connected: boom\n", 0) == 0;
  EXPECT_TRUE(logged);

  EXPECT_TRUE(c->RemoveEventHandler(first));
  EXPECT_FALSE(c->RemoveEventHandler(first));
  EXPECT_FALSE(c->RemoveEventHandler(999999));
  seen.clear();
  c->dispatchEvent(events::ClientOutdated{});
  EXPECT_EQ(seen, (std::vector<std::string>{"b ClientOutdated", "c ClientOutdated"}));
}

TEST(Dispatch, AHandlerMayRegisterHandlersFromTheNextEventOn) {
  auto c = NewClient(store::memstore::NewDevice(1));
  int late = 0;
  c->AddEventHandler([&](const events::Event&) {
    if (late == 0) c->AddEventHandler([&](const events::Event&) { late++; });
  });
  c->dispatchEvent(events::Connected{});
  EXPECT_EQ(late, 0);
  c->dispatchEvent(events::Connected{});
  EXPECT_EQ(late, 1);
}

TEST(Dispatch, AcksAreSilentUnknownTagsLoggedAndStreamEndQuietAfterDisconnect) {
  auto log = log::RecordingLogger::Create("", log::Level::Debug);
  auto c = NewClient(store::memstore::NewDevice(1), log);
  NodeQueue q(4);
  auto ctx = rt::Context::background();
  c->handleFrame(ctx, ct_frame(ct_node("ack", {{"id", "1"}})), q);
  c->handleFrame(ctx, ct_frame(ct_node("mystery")), q);
  c->handleFrame(ctx, ct_frame(ct_node("ib")), q);
  std::vector<std::string> texts;
  for (auto& l : log->Lines())
    if (l.module.empty()) texts.push_back(l.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Didn't handle WhatsApp node mystery"}));
  EXPECT_EQ(q.try_recv()->Tag, "ib");
  EXPECT_FALSE(q.try_recv());

  c->handleFrame(ctx, ct_frame(ct_node("xmlstreamend")), q);
  EXPECT_TRUE(test_events::logged(log, "Received stream end frame"));
  auto quiet = log::RecordingLogger::Create();
  auto d = NewClient(store::memstore::NewDevice(1), quiet);
  d->Disconnect();
  d->handleFrame(ctx, ct_frame(ct_node("xmlstreamend")), q);
  EXPECT_FALSE(test_events::logged(quiet, "Received stream end frame"));
  EXPECT_FALSE(q.try_recv());
}

TEST(Dispatch, TheOverflowKeepsTheOrderOfNodes) {
  auto c = NewClient(store::memstore::NewDevice(1));
  NodeQueue q(2);
  auto ctx = rt::Context::background();
  for (int k = 1; k <= 50; ++k)
    c->handleFrame(ctx, ct_frame(ct_node("ib", {{"n", std::to_string(k)}})), q);
  auto bounded = rt::Context::with_timeout(rt::Context::background(), 30s).first;
  for (int k = 1; k <= 50; ++k) {
    auto n = q.recv(bounded);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->AttrGetter().String("n"), std::to_string(k));
  }
}

TEST(Dispatch, NodesQueuedAfterTheConnectionEndedOnlyCountAsStreamErrors) {
  auto log = log::RecordingLogger::Create();
  auto c = NewClient(store::memstore::NewDevice(1), log);
  test_events::EventLog ev;
  ev.attach(*c);
  c->isLoggedIn = true;
  NodeQueue q(4);
  q.try_send(ct_node("ib", {}, {ct_node("offline", {{"count", "3"}})}));
  q.try_send(ct_node("stream:error", {{"code", "503"}}));
  auto [conn, cancel] = rt::Context::cancellable(rt::Context::background());
  cancel();
  auto closeWait = std::make_shared<rt::Event>();
  c->handlerQueueLoop(rt::Context::background(), conn, q, closeWait);
  EXPECT_TRUE(closeWait->is_set());
  EXPECT_EQ(ev.count("OfflineSyncCompleted"), 0u);
  EXPECT_FALSE(c->IsLoggedIn());
  EXPECT_TRUE(test_events::logged(log, "Got 503 stream error, assuming automatic reconnect will handle it"));
}

TEST(Dispatch, StoreLIDPNMappingTakesOnlyALIDAndAPhoneNumber) {
  auto dev = store::memstore::NewDevice(1);
  auto c = NewClient(dev);
  auto ctx = rt::Context::background();
  auto pn = types::NewJID("123", types::PhoneServer());
  auto pn2 = types::NewJID("456", types::PhoneServer());
  auto lid = types::NewJID("987", types::LinkedIdServer());
  c->StoreLIDPNMapping(ctx, pn, pn2);
  EXPECT_TRUE(dev->LIDs->GetLIDForPN(*ctx, pn)->IsEmpty());
  c->StoreLIDPNMapping(ctx, pn, lid);
  EXPECT_EQ(*dev->LIDs->GetLIDForPN(*ctx, pn), lid);
  EXPECT_EQ(*dev->LIDs->GetPNForLID(*ctx, lid), pn);
}

TEST(Dispatch, SendingWithoutASocket) {
  auto c = NewClient(store::memstore::NewDevice(1));
  auto ctx = rt::Context::background();
  EXPECT_TRUE(Is(c->sendNode(ctx, ct_node("ib")), ErrNotConnected()));
  Error passive = c->SetPassive(ctx, false);
  EXPECT_TRUE(Is(passive, ErrNotConnected()));
  EXPECT_EQ(passive.message(), "websocket not connected");
  EXPECT_TRUE(c->responseWaiters.empty());  // the failed send removed its waiter
  EXPECT_TRUE(c->getServerPreKeyCount(ctx).error());
  std::string id = c->getUnifiedSessionID();
  EXPECT_LT(std::stoll(id), 604800000LL);
}

// ---- connection events, handler by handler --------------------------------------------

namespace {

struct CtHandled {
  CtDevice dev;
  CtClient c{dev.device};
  void run(void (Client::*h)(const rt::Ctx&, const binary::Node&), const binary::Node& n) {
    (c.client.get()->*h)(rt::Context::background(), n);
  }
};

}  // namespace

TEST(ConnEvents, FailureReasons) {
  struct Row {
    const char* name;
    binary::Node node;
    std::string event;  // "" for none
    bool expected;
    bool deleted;
  };
  const std::vector<Row> rows = {
      {"401", ct_node("failure", {{"reason", "401"}}), "LoggedOut", true, true},
      {"403", ct_node("failure", {{"reason", "403"}, {"logout_message_header", "h"}}), "LoggedOut", true, true},
      {"503", ct_node("failure", {{"reason", "503"}}), "", false, false},
      {"500", ct_node("failure", {{"reason", "500"}}), "", false, false},
      {"402", ct_node("failure", {{"reason", "402"}, {"code", "101"}, {"expire", "3600"}}), "TemporaryBan", true, false},
      {"405", ct_node("failure", {{"reason", "405"}}), "ClientOutdated", true, false},
      {"413 without a refresh callback", ct_node("failure", {{"reason", "413"}}), "CATRefreshError", true, false},
      {"unknown", ct_node("failure", {{"reason", "499"}, {"message", "m"}}), "ConnectFailure", true, false},
      {"no reason", ct_node("failure"), "ConnectFailure", true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    CtHandled h;
    h.run(&Client::handleConnectFailure, r.node);
    EXPECT_EQ(h.c.client->expectedDisconnect.is_set(), r.expected);
    if (!r.event.empty()) {
      ASSERT_TRUE(eventually([&] { return h.c.events.count(r.event) == 1; }));
    }
    EXPECT_EQ(h.dev.device->Deleted, r.deleted);
    EXPECT_EQ(h.dev.rows("SELECT jid FROM tobrin_device").size(), r.deleted ? 0u : 1u);
    EXPECT_EQ(h.c.events.size(), r.event.empty() ? 0u : 1u);
  }
  CtHandled h;
  h.run(&Client::handleConnectFailure, ct_node("failure", {{"reason", "402"}, {"code", "101"}, {"expire", "3600"}}));
  ASSERT_TRUE(eventually([&] { return h.c.events.count("TemporaryBan") == 1; }));
  std::string text = h.c.events.first<events::TemporaryBan>()->String();
  EXPECT_TRUE(text.ends_with("The ban expires in 1h0m0s")) << text;

  CtHandled out;
  out.run(&Client::handleConnectFailure, ct_node("failure", {{"reason", "401"}}));
  ASSERT_TRUE(eventually([&] { return out.c.events.count("LoggedOut") == 1; }));
  auto lo = out.c.events.first<events::LoggedOut>();
  EXPECT_TRUE(lo->OnConnect);
  EXPECT_EQ(lo->Reason, events::ConnectFailureLoggedOut);

  CtHandled cat;
  cat.run(&Client::handleConnectFailure, ct_node("failure", {{"reason", "414"}}));
  ASSERT_TRUE(eventually([&] { return cat.c.events.count("CATRefreshError") == 1; }));
  EXPECT_EQ(cat.c.events.first<events::CATRefreshError>()->Error.message(), "no CAT refresh callback set");

  CtHandled refreshed;
  int calls = 0;
  refreshed.c.client->RefreshCAT = [&](const rt::Ctx&) {
    calls++;
    return Error();
  };
  refreshed.run(&Client::handleConnectFailure, ct_node("failure", {{"reason", "413"}}));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(refreshed.c.client->expectedDisconnect.is_set());
}

TEST(ConnEvents, StreamErrors) {
  struct Row {
    const char* name;
    binary::Node node;
    std::string event;
    bool expected;
  };
  const std::vector<Row> rows = {
      {"replaced", ct_node("stream:error", {}, {ct_node("conflict", {{"type", "replaced"}})}), "StreamReplaced", true},
      {"device removed", ct_node("stream:error", {{"code", "401"}}, {ct_node("conflict", {{"type", "device_removed"}})}),
       "LoggedOut", true},
      {"503", ct_node("stream:error", {{"code", "503"}}), "", false},
      {"413 without a refresh callback", ct_node("stream:error", {{"code", "413"}}), "StreamError", false},
      {"unknown", ct_node("stream:error", {{"code", "999"}}), "StreamError", false},
      {"type on the node itself", ct_node("stream:error", {{"type", "replaced"}}), "StreamReplaced", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    CtHandled h;
    h.c.client->isLoggedIn = true;
    h.run(&Client::handleStreamError, r.node);
    EXPECT_FALSE(h.c.client->IsLoggedIn());
    EXPECT_EQ(h.c.client->expectedDisconnect.is_set(), r.expected);
    if (!r.event.empty()) {
      ASSERT_TRUE(eventually([&] { return h.c.events.count(r.event) == 1; }));
    }
  }
  CtHandled removed;
  removed.run(&Client::handleStreamError,
              ct_node("stream:error", {{"code", "401"}}, {ct_node("conflict", {{"type", "device_removed"}})}));
  ASSERT_TRUE(eventually([&] { return removed.c.events.count("LoggedOut") == 1; }));
  EXPECT_FALSE(removed.c.events.first<events::LoggedOut>()->OnConnect);
  EXPECT_EQ(removed.c.events.first<events::LoggedOut>()->Reason.value, 401);
  EXPECT_TRUE(removed.dev.device->Deleted);

  CtHandled code413;
  code413.run(&Client::handleStreamError, ct_node("stream:error", {{"code", "413"}}));
  ASSERT_TRUE(eventually([&] { return code413.c.events.count("StreamError") == 1; }));
  EXPECT_EQ(code413.c.events.first<events::StreamError>()->Code, "413");

  CtHandled manual;
  manual.c.client->DisableLoginAutoReconnect = true;
  manual.run(&Client::handleStreamError, ct_node("stream:error", {{"code", "515"}}));
  EXPECT_EQ(manual.c.events.count("ManualLoginReconnect"), 1u);  // before the handler returned
}

TEST(ConnEvents, IBChildren) {
  CtHandled h;
  h.run(&Client::handleIB, ct_node("ib", {}, {ct_node("offline", {{"count", "12"}})}));
  ASSERT_EQ(h.c.events.count("OfflineSyncCompleted"), 1u);  // before the handler returned
  EXPECT_EQ(h.c.events.first<events::OfflineSyncCompleted>()->Count, 12);
  h.run(&Client::handleIB, ct_node("ib", {},
                                   {ct_node("offline_preview", {{"count", "9"},
                                                                {"appdata", "1"},
                                                                {"message", "5"},
                                                                {"notification", "2"},
                                                                {"receipt", "x"}}),
                                    ct_node("unknown_child"), ct_node("downgrade_webclient")}));
  auto p = h.c.events.first<events::OfflineSyncPreview>();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Total, 9);
  EXPECT_EQ(p->Messages, 5);
  EXPECT_EQ(p->Receipts, 0);  // malformed reads as zero
  ASSERT_TRUE(eventually([&] { return h.c.events.count("QRScannedWithoutMultidevice") == 1; }));
}

TEST(ConnEvents, SuccessCompletesTheLoginOnlyWhenPaired) {
  {
    CtDevice dev(false);
    CtClient c(dev.device);
    c.client->handleConnectSuccess(rt::Context::background(), ct_node("success", {{"lid", types::NewJID("9", types::LinkedIdServer())}}));
    EXPECT_FALSE(c.client->IsLoggedIn());
    EXPECT_TRUE(test_events::logged(c.log, "Received connect success without pairing, ignoring"));
  }
  CtHandled h;
  h.c.client->AutoReconnectErrors = 4;
  h.run(&Client::handleConnectSuccess, ct_node("success", {{"lid", types::NewJID("987654321", types::LinkedIdServer())}, {"t", "1800000010"}}));
  EXPECT_TRUE(h.c.client->IsLoggedIn());
  EXPECT_EQ(h.c.client->AutoReconnectErrors, 0);
  EXPECT_EQ(h.c.client->serverTimeOffset, 10LL * 1000000000LL);
  EXPECT_EQ(h.dev.device->LID.String(), "987654321@lid.invalid");
  EXPECT_EQ(h.dev.rows("SELECT lid FROM tobrin_device"), (std::vector<std::string>{"987654321@lid.invalid"}));
  ASSERT_TRUE(eventually([&] { return h.c.events.count("Connected") == 1; }));
  EXPECT_TRUE(test_events::logged(h.c.log, "Failed to send post-connect passive IQ: websocket not connected"));
}

// ---- connection events over the responder ----------------------------------------------

TEST(ConnEvents, AFailure503OnlyLogsAndTheCloseReconnects) {
  auto srv = ct_server({ct_frame(ct_node("failure", {{"reason", "503"}}))}, true);
  CtDevice dev;
  CtClient c(dev.device, srv->url());
  ASSERT_FALSE(c.client->Connect());
  ASSERT_TRUE(eventually([&] { return test_events::logged(c.log, "Got 503/ connect failure, assuming automatic reconnect will handle it"); }));
  srv->close(1000);
  ASSERT_TRUE(srv->wait_accepted(2));
  ASSERT_TRUE(eventually([&] { return c.client->IsConnected(); }));
  EXPECT_EQ(c.events.count("Disconnected"), 1u);
  EXPECT_FALSE(dev.device->Deleted);
}

TEST(ConnEvents, AServersCloseThatHoldsTheConnectionIsOneDisconnectAndAReconnect) {
  auto srv = ct_server({}, true);
  CtDevice dev;
  CtClient c(dev.device, srv->url());
  ASSERT_FALSE(c.client->Connect());
  ASSERT_TRUE(srv->wait_handshake());
  // A close of 1000, after which the server keeps its side of the connection open.
  srv->send_raw({0x88, 0x02, 0x03, 0xe8}, true);
  ASSERT_TRUE(srv->wait_accepted(2));
  ASSERT_TRUE(eventually([&] { return c.client->IsConnected(); }));
  EXPECT_EQ(c.events.count("Disconnected"), 1u);
}

TEST(ConnEvents, StreamError515DisconnectsAndConnectsOnce) {
  auto srv = ct_server({ct_frame(ct_node("stream:error", {{"code", "515"}}))}, true);
  CtDevice dev;
  CtClient c(dev.device, srv->url());
  ASSERT_FALSE(c.client->Connect());
  ASSERT_TRUE(srv->wait_accepted(2));
  ASSERT_TRUE(srv->wait_handshake());
  ASSERT_TRUE(eventually([&] { return c.client->IsConnected(); }));
  EXPECT_EQ(srv->accepted(), 2u);
  EXPECT_EQ(c.events.count("Disconnected"), 0u);
}

TEST(Client, WaitForConnectionWaitsForTheLoginOnTheClientsClock) {
  auto srv = ct_server({ct_frame(ct_node("success", {{"lid", types::NewJID("1", types::LinkedIdServer())}}))}, true);
  CtDevice dev;
  CtClient c(dev.device, srv->url());
  // Not connected: the time-out of the fake clock ends the wait.
  std::atomic<int> result{-1};
  rt::spawn("test", [cl = c.client, &result] { result = cl->WaitForConnection(5s); });
  ASSERT_TRUE(eventually([&] { return c.clock->pending() >= 1; }));
  c.clock->advance(5s);
  ASSERT_TRUE(eventually([&] { return result != -1; }));
  EXPECT_EQ(result, 0);
  // A wait that begins before the login ends with it.
  result = -1;
  rt::spawn("test", [cl = c.client, &result] { result = cl->WaitForConnection(60s); });
  ASSERT_FALSE(c.client->Connect());
  ASSERT_TRUE(eventually([&] { return result != -1; }));
  EXPECT_EQ(result, 1);
  // The wait ends on the login itself; the Connected event follows from the login task.
  ASSERT_TRUE(eventually([&] { return c.events.count("Connected") == 1; }));
  EXPECT_TRUE(c.client->WaitForConnection(1s));
}

TEST(ConnEvents, ARefreshCallbackSendsUnderTheReadLockItWasCalledWith) {
  auto srv = ct_server({ct_frame(ct_node("failure", {{"reason", "413"}}))}, true);
  CtDevice dev;
  CtClient c(dev.device, srv->url());
  std::atomic<bool> sent{false};
  c.client->RefreshCAT = [&](const rt::Ctx& ctx) {
    Error err = c.client->sendNode(ctx, ct_node("iq", {{"id", "cat"}}));
    sent = !err;
    return err;
  };
  ASSERT_FALSE(c.client->Connect());
  ASSERT_TRUE(srv->wait_frames(1));
  EXPECT_TRUE(eventually([&] { return sent.load(); }));
  EXPECT_FALSE(c.client->expectedDisconnect.is_set());
  c.client->Disconnect();  // takes the write lock: the handler has let go of its read lock
  EXPECT_FALSE(c.client->IsConnected());
}

// ---- info queries ------------------------------------------------------------------------

namespace {

binary::Node ct_success() {
  return ct_node("success", {{"lid", types::NewJID("987654321", types::LinkedIdServer())}, {"t", "1800000000"}});
}

// The responder's answers: every query gets its result unless the test's
// rule holds it back; held queries are kept in arrival order.
struct CtHeld {
  std::mutex mu;
  std::function<bool(const binary::Node&)> rule = [](const binary::Node&) { return false; };
  std::vector<binary::Node> held;
  std::function<std::vector<CtBytes>(const CtBytes&)> answer() {
    return [this](const CtBytes& f) -> std::vector<CtBytes> {
      auto q = test_iq::decode(f);
      if (!q || q->Tag != "iq") return {};
      std::lock_guard lk(mu);
      if (rule(*q)) {
        held.push_back(*q);
        return {};
      }
      return {test_iq::encode(test_iq::result_for(*q, 50))};
    };
  }
  void hold(std::function<bool(const binary::Node&)> r) {
    std::lock_guard lk(mu);
    rule = std::move(r);
  }
  std::size_t count(const std::string& xmlns = {}) {
    std::lock_guard lk(mu);
    std::size_t n = 0;
    for (auto& q : held) n += xmlns.empty() || test_iq::attr(q, "xmlns") == xmlns;
    return n;
  }
  binary::Node at(std::size_t k) {
    std::lock_guard lk(mu);
    return held.at(k);
  }
};

bool ct_hold_test_queries(const binary::Node& q) { return test_iq::attr(q, "xmlns") == "test"; }

// A background sendIQ.
struct CtCall {
  std::mutex mu;
  std::optional<Result<binary::Node>> result;
  std::atomic<bool> done{false};
  bool wait() { return eventually([&] { return done.load(); }); }
  Result<binary::Node> get() {
    std::lock_guard lk(mu);
    return *result;
  }
};

std::shared_ptr<CtCall> ct_send_iq(const std::shared_ptr<Client>& c, infoQuery q,
                                   rt::Ctx ctx = rt::Context::background()) {
  auto call = std::make_shared<CtCall>();
  rt::spawn("test", [c, q = std::move(q), ctx, call] {
    auto r = c->sendIQ(ctx, q);
    {
      std::lock_guard lk(call->mu);
      call->result.emplace(std::move(r));
    }
    call->done = true;
  });
  return call;
}

infoQuery ct_test_query(std::string child = "q") {
  infoQuery q;
  q.Namespace = "test";
  q.Type = "get";
  q.To = types::ServerJID();
  q.Content = binary::NodeList{ct_node(child)};
  return q;
}

// A logged-in client whose responder answers every query but the held ones.
struct CtLoggedIn {
  CtHeld held;
  std::unique_ptr<ts::Server> srv = ct_server({ct_frame(ct_success())});
  CtDevice dev;
  CtClient c{dev.device, srv->url()};
  CtLoggedIn() {
    srv->set_answer(held.answer());
    held.hold(ct_hold_test_queries);
    EXPECT_FALSE(c.client->Connect());
    EXPECT_TRUE(eventually([&] { return c.events.count("Connected") == 1; }));
  }
  std::size_t waiters() {
    std::lock_guard lk(c.client->responseWaitersLock);
    return c.client->responseWaiters.size();
  }
};

}  // namespace

TEST(Request, IdsCountUpFromOneAndAFailedSendLeavesNoWaiter) {
  auto c = NewClient(store::memstore::NewDevice(1));
  EXPECT_EQ(c->generateRequestID(), c->uniqueID + "1");
  EXPECT_EQ(c->generateRequestID(), c->uniqueID + "2");
  infoQuery q = ct_test_query();
  auto r = c->sendIQAsyncAndGetData(rt::Context::background(), q);
  EXPECT_TRUE(Is(r.error(), ErrNotConnected()));
  EXPECT_EQ(q.ID, c->uniqueID + "3");
  EXPECT_TRUE(c->responseWaiters.empty());
}

TEST(Request, OnlyIqAndAckWithATextIdAreAnswers) {
  auto c = NewClient(store::memstore::NewDevice(1));
  auto ctx = rt::Context::background();
  responseWaiter w = c->waitResponse("7");
  EXPECT_FALSE(c->receiveResponse(ctx, ct_node("iq")));
  EXPECT_FALSE(c->receiveResponse(ctx, ct_node("message", {{"id", "7"}})));
  EXPECT_FALSE(c->receiveResponse(ctx, ct_node("iq", {{"id", types::ServerJID()}})));
  EXPECT_FALSE(c->receiveResponse(ctx, ct_node("iq", {{"id", "8"}})));
  EXPECT_TRUE(c->receiveResponse(ctx, ct_node("ack", {{"id", "7"}})));
  EXPECT_EQ(w.try_recv()->Tag, "ack");
  EXPECT_FALSE(c->receiveResponse(ctx, ct_node("ack", {{"id", "7"}})));  // the entry is gone

  responseWaiter a = c->waitResponse("a"), b = c->waitResponse("b");
  c->clearResponseWaiters(xmlStreamEndNode());
  EXPECT_EQ(a.try_recv()->Tag, "xmlstreamend");
  EXPECT_EQ(b.try_recv()->Tag, "xmlstreamend");
  EXPECT_TRUE(c->responseWaiters.empty());
}

TEST(Request, AuthErrorDisconnects) {
  struct Row {
    const char* name;
    binary::Node node;
    bool auth;
  };
  const std::vector<Row> rows = {
      {"stream end", xmlStreamEndNode(), false},
      {"code 401", ct_node("stream:error", {{"code", "401"}}), true},
      {"conflict replaced", ct_node("stream:error", {}, {ct_node("conflict", {{"type", "replaced"}})}), true},
      {"the conflict child wins", ct_node("stream:error", {{"type", "replaced"}}, {ct_node("conflict", {{"type", "other"}})}),
       false},
      {"device removed on the node", ct_node("stream:error", {{"type", "device_removed"}}), true},
      {"code 503", ct_node("stream:error", {{"code", "503"}}), false},
      {"another tag", ct_node("failure", {{"code", "401"}}), false},
  };
  for (const auto& r : rows) EXPECT_EQ(Client::isAuthErrorDisconnect(r.node), r.auth) << r.name;
}

TEST(Request, TwoQueriesAnsweredInReverseOrderEachGetTheirOwn) {
  CtLoggedIn h;
  auto first = ct_send_iq(h.c.client, ct_test_query("one"));
  ASSERT_TRUE(eventually([&] { return h.held.count("test") == 1; }));
  auto second = ct_send_iq(h.c.client, ct_test_query("two"));
  ASSERT_TRUE(eventually([&] { return h.held.count("test") == 2; }));
  binary::Node q1 = h.held.at(0), q2 = h.held.at(1);
  const std::string id1 = test_iq::attr(q1, "id"), id2 = test_iq::attr(q2, "id");
  EXPECT_EQ(std::stoull(id2.substr(h.c.client->uniqueID.size())), std::stoull(id1.substr(h.c.client->uniqueID.size())) + 1);
  EXPECT_FALSE(q1.Attrs.contains("smax_id"));
  EXPECT_FALSE(q1.Attrs.contains("target"));
  EXPECT_TRUE(q1.Attrs.contains("to"));
  h.srv->send_frame(ct_frame(ct_node("iq", {{"id", id2}, {"type", "result"}}, {ct_node("two")})));
  h.srv->send_frame(ct_frame(ct_node("iq", {{"id", id1}, {"type", "result"}}, {ct_node("one")})));
  ASSERT_TRUE(first->wait());
  ASSERT_TRUE(second->wait());
  ASSERT_TRUE(first->get()) << first->get().error().message();
  EXPECT_EQ(first->get()->GetChildren().at(0).Tag, "one");
  EXPECT_EQ(second->get()->GetChildren().at(0).Tag, "two");
  EXPECT_EQ(h.waiters(), 0u);
}

TEST(Request, ErrorAndUnexpectedAnswers) {
  CtLoggedIn h;
  struct Row {
    const char* name;
    binary::Node answer;  // the id is filled in
    std::string text;
    bool forbidden;
  };
  const std::vector<Row> rows = {
      {"403", ct_node("iq", {{"type", "error"}}, {ct_node("error", {{"code", "403"}, {"text", "forbidden"}})}),
       "info query returned status 403: forbidden", true},
      {"another type", ct_node("iq", {{"type", "get"}}), "", false},
      {"an ack", ct_node("ack", {{"class", "iq"}}), "", false},
  };
  for (std::size_t k = 0; k < rows.size(); ++k) {
    SCOPED_TRACE(rows[k].name);
    auto call = ct_send_iq(h.c.client, ct_test_query());
    ASSERT_TRUE(eventually([&] { return h.held.count("test") == k + 1; }));
    binary::Node ans = rows[k].answer;
    ans.Attrs.set("id", test_iq::attr(h.held.at(k), "id"));
    h.srv->send_frame(ct_frame(ans));
    ASSERT_TRUE(call->wait());
    auto r = call->get();
    ASSERT_TRUE(r.error());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Tag, ans.Tag);
    EXPECT_EQ(Is(r.error(), ErrIQForbidden()), rows[k].forbidden);
    EXPECT_NE(As<IQError>(r.error()), nullptr);
    const std::string want = rows[k].text.empty() ? "info query returned unexpected response: " + ans.String() : rows[k].text;
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST(Request, ATimedOutQueryConsumesItsLateAnswer) {
  CtLoggedIn h;
  infoQuery q = ct_test_query();
  q.Timeout = 200ms;
  const std::size_t timers = h.c.clock->pending();
  auto call = ct_send_iq(h.c.client, q);
  ASSERT_TRUE(eventually([&] { return h.held.count("test") == 1 && h.c.clock->pending() == timers + 1; }));
  h.c.clock->advance(199ms);
  EXPECT_FALSE(call->done);
  h.c.clock->advance(1ms);
  ASSERT_TRUE(call->wait());
  EXPECT_TRUE(Is(call->get().error(), ErrIQTimedOut()));
  EXPECT_EQ(call->get().error().message(), "info query timed out");
  EXPECT_EQ(h.waiters(), 1u);  // the waiter stays for the late answer
  const std::string id = test_iq::attr(h.held.at(0), "id");
  // Both iqs would make a QR event if they reached the iq handler.
  const binary::NodeList pairDevice{ct_node("pair-device")};
  h.srv->send_frame(
      ct_frame(ct_node("iq", {{"id", id}, {"type", "result"}, {"from", types::ServerJID()}}, pairDevice)));
  ASSERT_TRUE(eventually([&] { return h.waiters() == 0; }));
  // An iq that is no answer goes to its handler; the late one did not.
  h.srv->send_frame(
      ct_frame(ct_node("iq", {{"id", "server-1"}, {"type", "set"}, {"from", types::ServerJID()}}, pairDevice)));
  ASSERT_TRUE(eventually([&] { return h.c.events.count("QR") >= 1; }));
  EXPECT_EQ(h.c.events.count("QR"), 1u);
}

TEST(Request, AStreamErrorWhileWaiting) {
  struct Row {
    const char* name;
    binary::Node node;
    bool noRetry;
    bool waitsForReconnect;
  };
  const std::vector<Row> rows = {
      {"401", ct_node("stream:error", {{"code", "401"}}), false, false},
      {"replaced", ct_node("stream:error", {}, {ct_node("conflict", {{"type", "replaced"}})}), false, false},
      {"503 without retry", ct_node("stream:error", {{"code", "503"}}), true, false},
      {"503", ct_node("stream:error", {{"code", "503"}}), false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    CtLoggedIn h;
    infoQuery q = ct_test_query();
    q.NoRetry = r.noRetry;
    auto call = ct_send_iq(h.c.client, q);
    ASSERT_TRUE(eventually([&] { return h.held.count("test") == 1; }));
    // The keepalive's and the query's; the keepalive loop may arm its timer
    // after the query went out.
    ASSERT_TRUE(eventually([&] { return h.c.clock->pending() == 2; }));
    const std::size_t timers = h.c.clock->pending();
    h.srv->send_frame(ct_frame(r.node));
    if (r.waitsForReconnect) {
      // Logged out by the stream error: the retry waits 5 s on the client's clock, then gives up.
      const std::string id = test_iq::attr(h.held.at(0), "id");
      const std::string waiting = id + " (info query) was interrupted by websocket disconnection (" + r.node.String() +
                                  "), waiting for reconnect to retry...";
      // The query's own timer is gone once this is logged; the wait's takes its place.
      ASSERT_TRUE(eventually([&] { return test_events::logged(h.c.log, waiting) && h.c.clock->pending() == timers; }));
      EXPECT_FALSE(call->done);
      h.c.clock->advance(5s);
      ASSERT_TRUE(call->wait());
      EXPECT_TRUE(test_events::logged(h.c.log, "Websocket didn't reconnect within 5 seconds of failed info query (" + id + ")"));
    }
    ASSERT_TRUE(call->wait());
    auto err = call->get().error();
    EXPECT_EQ(err.message(), "websocket disconnected before info query returned response");
    EXPECT_TRUE(Is(err, ErrIQDisconnected()));
    auto* d = As<DisconnectedError>(err);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Node->Tag, "stream:error");
    EXPECT_EQ(h.held.count("test"), 1u);  // never sent again
  }
}

TEST(Request, ADropWhileWaitingResendsTheSameFrameOnceOnTheNewConnection) {
  CtLoggedIn h;
  auto call = ct_send_iq(h.c.client, ct_test_query());
  ASSERT_TRUE(eventually([&] { return h.held.count("test") == 1; }));
  const std::string id = test_iq::attr(h.held.at(0), "id");
  CtBytes sent;
  for (auto& f : h.srv->frames())
    if (auto n = test_iq::decode(f); n && test_iq::attr(*n, "id") == id) sent = f;
  ASSERT_FALSE(sent.empty());
  h.held.hold([](const binary::Node&) { return false; });
  h.srv->drop();
  ASSERT_TRUE(call->wait());
  ASSERT_TRUE(call->get()) << call->get().error().message();
  EXPECT_EQ(h.srv->accepted(), 2u);
  // The resend may be answered before the new connection's event is dispatched.
  EXPECT_TRUE(eventually([&] { return h.c.events.count("Connected") == 2u; }));
  std::size_t again = 0;
  for (auto& f : h.srv->frames()) again += f == sent;
  EXPECT_EQ(again, 1u);
}

TEST(Request, ARetryInterruptedAgainCarriesRetryInItsAction) {
  CtLoggedIn h;
  auto call = ct_send_iq(h.c.client, ct_test_query());
  ASSERT_TRUE(eventually([&] { return h.held.count("test") == 1; }));
  h.srv->drop();
  ASSERT_TRUE(eventually([&] { return h.held.count("test") == 2; }));  // the resend, on the new connection
  EXPECT_EQ(test_iq::attr(h.held.at(1), "id"), test_iq::attr(h.held.at(0), "id"));
  h.srv->drop();
  ASSERT_TRUE(call->wait());
  auto err = call->get().error();
  EXPECT_EQ(err.message(), "websocket disconnected before info query (retry) returned response");
  auto* d = As<DisconnectedError>(err);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Node->Tag, "xmlstreamend");
}

// ---- keepalive ---------------------------------------------------------------------------

namespace {

// Short keepalive timings for one test, the defaults back afterwards.
struct CtKeepAliveTimings {
  rt::Duration min = KeepAliveIntervalMin, max = KeepAliveIntervalMax, deadline = KeepAliveResponseDeadline,
               maxFail = KeepAliveMaxFailTime;
  CtKeepAliveTimings(rt::Duration mn, rt::Duration mx, rt::Duration dl, rt::Duration mf) {
    KeepAliveIntervalMin = mn;
    KeepAliveIntervalMax = mx;
    KeepAliveResponseDeadline = dl;
    KeepAliveMaxFailTime = mf;
  }
  ~CtKeepAliveTimings() {
    KeepAliveIntervalMin = min;
    KeepAliveIntervalMax = max;
    KeepAliveResponseDeadline = deadline;
    KeepAliveMaxFailTime = maxFail;
  }
};

bool ct_is_ping(const binary::Node& q) { return test_iq::attr(q, "xmlns") == "w:p"; }

enum class CtPing { unanswered, result, error };

// One ping cycle of the 200-300 ms / 1000 ms timings on the fake clock: the
// drawn wait (checked against its bounds), the ping, then its answer or
// the deadline. The keepalive's timer is the only one pending.
::testing::AssertionResult ct_ping_cycle(CtLoggedIn& h, std::size_t pings, CtPing answer) {
  // Each advance ends exactly at the timer it fires, so the next timer is
  // scheduled from the final time.
  rt::Duration wait{};
  auto due = [&](rt::Duration lo, rt::Duration hi) {
    return eventually([&] {
      auto d = h.c.clock->next_due();
      if (h.c.clock->pending() != 1 || !d || *d < lo || *d >= hi) return false;
      wait = *d;
      return true;
    });
  };
  if (!due(200ms, 300ms)) return ::testing::AssertionFailure() << "no wait in [200 ms, 300 ms) before ping " << pings;
  h.c.clock->advance(wait);
  if (!eventually([&] { return h.held.count("w:p") == pings; }))
    return ::testing::AssertionFailure() << "ping " << pings << " not sent";
  if (answer == CtPing::unanswered) {
    if (!due(1000ms, 1001ms)) return ::testing::AssertionFailure() << "no deadline for ping " << pings;
    h.c.clock->advance(1000ms);
  } else {
    binary::Node ping = h.held.at(h.held.count() - 1);
    h.srv->send_frame(ct_frame(ct_node(
        "iq", {{"id", test_iq::attr(ping, "id")}, {"type", answer == CtPing::result ? "result" : "error"}})));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(KeepAlive, ThreeMissedPingsThenAnAnswer) {
  CtKeepAliveTimings t(200ms, 300ms, 1000ms, 60000ms);
  CtLoggedIn h;
  h.held.hold([](const binary::Node& q) { return ct_is_ping(q); });
  ASSERT_TRUE(ct_ping_cycle(h, 1, CtPing::error));  // an error answer is a success
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(ct_ping_cycle(h, 1 + k, CtPing::unanswered));
    ASSERT_TRUE(eventually([&] { return h.c.events.count("KeepAliveTimeout") == static_cast<std::size_t>(k); }));
  }
  ASSERT_TRUE(ct_ping_cycle(h, 5, CtPing::result));
  ASSERT_TRUE(eventually([&] { return h.c.events.count("KeepAliveRestored") == 1; }));
  ASSERT_TRUE(ct_ping_cycle(h, 6, CtPing::result));
  ASSERT_TRUE(eventually([&] { return h.c.clock->pending() == 1; }));
  const auto timeouts = h.c.events.all<events::KeepAliveTimeout>();
  ASSERT_EQ(timeouts.size(), 3u);
  std::vector<int> counts;
  for (auto& e : timeouts) counts.push_back(e.ErrorCount);
  std::sort(counts.begin(), counts.end());  // dispatched on tasks of their own
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 3}));
  for (auto& e : timeouts) {
    EXPECT_TRUE(e.LastSuccess.set);
    EXPECT_EQ(e.LastSuccess.String(), timeouts[0].LastSuccess.String());
  }
  EXPECT_GT(timeouts[0].LastSuccess.UnixMillis(), 1800000000000);  // the answered first ping, not the start
  EXPECT_EQ(h.c.events.count("KeepAliveRestored"), 1u);
  EXPECT_TRUE(test_events::logged(h.c.log, "Keepalive timed out"));
}

TEST(KeepAlive, AStreamErrorWhileAPingWaitsEndsTheLoopWithoutAnEvent) {
  CtKeepAliveTimings t(200ms, 300ms, 1000ms, 60000ms);
  CtLoggedIn h;
  h.c.client->EnableAutoReconnect = false;
  h.held.hold([](const binary::Node& q) { return ct_is_ping(q); });
  ASSERT_TRUE(ct_ping_cycle(h, 1, CtPing::unanswered));
  ASSERT_TRUE(eventually([&] { return h.c.events.count("KeepAliveTimeout") == 1; }));
  // The second ping waits for its answer when the connection goes: the
  // stream end it is handed is no answer.
  rt::Duration wait{};
  ASSERT_TRUE(eventually([&] {
    auto d = h.c.clock->next_due();
    if (h.c.clock->pending() != 1 || !d || *d >= 300ms) return false;
    wait = *d;
    return true;
  }));
  h.c.clock->advance(wait);
  ASSERT_TRUE(eventually([&] { return h.held.count("w:p") == 2 && h.c.clock->pending() == 1; }));
  // A stream error hands its node to every waiter while the socket is still open.
  h.srv->send_frame(ct_frame(ct_node("stream:error", {{"code", "503"}})));
  ASSERT_TRUE(eventually([&] { return test_events::logged(h.c.log, "Got 503 stream error, assuming automatic reconnect will handle it"); }));
  ASSERT_TRUE(eventually([&] { return h.c.clock->pending() == 0; }));  // the loop ended
  h.c.clock->advance(10s);
  EXPECT_EQ(h.c.events.count("KeepAliveTimeout"), 1u);
  EXPECT_EQ(h.c.events.count("KeepAliveRestored"), 0u);
}

TEST(KeepAlive, ALongSilenceForcesAReconnectOnlyWithAutoReconnect) {
  for (bool autoReconnect : {true, false}) {
    SCOPED_TRACE(autoReconnect ? "auto reconnect" : "no auto reconnect");
    CtKeepAliveTimings t(200ms, 300ms, 1000ms, 1500ms);
    CtLoggedIn h;
    h.c.client->EnableAutoReconnect = autoReconnect;
    h.held.hold([](const binary::Node& q) { return ct_is_ping(q); });
    ASSERT_TRUE(ct_ping_cycle(h, 1, CtPing::unanswered));
    ASSERT_TRUE(eventually([&] { return h.c.events.count("KeepAliveTimeout") == 1; }));
    EXPECT_FALSE(test_events::logged(h.c.log, "Forcing reconnect due to keepalive failure"));  // 1.3 s without success
    ASSERT_TRUE(ct_ping_cycle(h, 2, CtPing::unanswered));
    ASSERT_TRUE(eventually([&] { return h.c.events.count("KeepAliveTimeout") == 2; }));
    if (autoReconnect) {
      ASSERT_TRUE(h.srv->wait_accepted(2));
      ASSERT_TRUE(eventually([&] { return h.c.events.count("Connected") == 2; }));
      EXPECT_TRUE(test_events::logged(h.c.log, "Forcing reconnect due to keepalive failure"));
      EXPECT_FALSE(h.c.client->expectedDisconnect.is_set());
    } else {
      ASSERT_TRUE(ct_ping_cycle(h, 3, CtPing::unanswered));
      ASSERT_TRUE(eventually([&] { return h.c.events.count("KeepAliveTimeout") == 3; }));
      EXPECT_EQ(h.srv->accepted(), 1u);
      EXPECT_TRUE(h.c.client->IsConnected());
      EXPECT_FALSE(test_events::logged(h.c.log, "Forcing reconnect due to keepalive failure"));
    }
  }
}

TEST(KeepAlive, TheDefaultWaitIsDrawnFromTwentyToUnderThirtySeconds) {
  CtLoggedIn h;
  h.held.hold([](const binary::Node& q) { return ct_is_ping(q); });
  for (std::size_t k = 1; k <= 5; ++k) {
    ASSERT_TRUE(eventually([&] {
      auto d = h.c.clock->next_due();
      return h.c.clock->pending() == 1 && d && *d >= 20s && *d < 30s;
    }));
    h.c.clock->advance(*h.c.clock->next_due());
    ASSERT_TRUE(eventually([&] { return h.held.count("w:p") == k; }));
    binary::Node ping = h.held.at(h.held.count() - 1);
    EXPECT_EQ(test_iq::attr(ping, "type"), "get");
    EXPECT_TRUE(std::get_if<std::monostate>(&ping.Content) != nullptr);
    h.srv->send_frame(ct_frame(ct_node("iq", {{"id", test_iq::attr(ping, "id")}, {"type", "result"}})));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(h.c.client->responseWaitersLock);
      return h.c.client->responseWaiters.empty();
    }));
  }
  EXPECT_EQ(h.c.events.count("KeepAliveTimeout"), 0u);
}

// ---- pre-keys ----------------------------------------------------------------------------

namespace {

const binary::Bytes& ct_bytes_of(const binary::Node& n) {
  static const binary::Bytes none;
  const auto* b = std::get_if<binary::Bytes>(&n.Content);
  return b ? *b : none;
}

// Counts the responder gives, in order; the last one repeats.
struct CtCounts {
  std::mutex mu;
  std::vector<int> counts;
  std::size_t asked = 0;
  std::vector<binary::Node> queries;  // every query, in arrival order
  std::function<std::vector<CtBytes>(const CtBytes&)> answer() {
    return [this](const CtBytes& f) -> std::vector<CtBytes> {
      auto q = test_iq::decode(f);
      if (!q || q->Tag != "iq") return {};
      std::lock_guard lk(mu);
      queries.push_back(*q);
      int n = 0;
      if (test_iq::is_count_query(*q)) n = counts.at(std::min(asked++, counts.size() - 1));
      return {test_iq::encode(test_iq::result_for(*q, n))};
    };
  }
  std::vector<binary::Node> all() {
    std::lock_guard lk(mu);
    return queries;
  }
};

}  // namespace

TEST(PreKeys, KeyNodesCarryTheLowThreeBytesOfTheID) {
  keys::PreKey k;
  k.KeyID = 70000;
  k.Pub.fill(7);
  binary::Node n = preKeyToNode(k);
  EXPECT_EQ(n.Tag, "key");
  ASSERT_EQ(n.GetChildren().size(), 2u);
  EXPECT_EQ(ct_bytes_of(n.GetChildren()[0]), (binary::Bytes{0x01, 0x11, 0x70}));
  EXPECT_EQ(n.GetChildren()[1].Tag, "value");
  auto back = nodeToPreKey(n);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->KeyID, 70000u);
  EXPECT_EQ(back->Pub, k.Pub);
  EXPECT_FALSE(back->Signature_);

  keys::PreKey s = keys::NewKeyPair().CreateSignedPreKey(3);
  binary::Node sn = preKeyToNode(s);
  EXPECT_EQ(sn.Tag, "skey");
  ASSERT_EQ(sn.GetChildren().size(), 3u);
  EXPECT_EQ(ct_bytes_of(sn.GetChildByTag({"signature"})).size(), 64u);
  EXPECT_EQ(nodeToPreKey(sn)->Signature_, s.Signature_);
  EXPECT_EQ(preKeysToNodes({k, k}).size(), 2u);
}

TEST(PreKeys, BadKeyNodes) {
  auto key = [](binary::NodeList kids, const char* tag = "key") { return binary::Node{tag, {}, std::move(kids)}; };
  auto b = [](const char* tag, std::size_t n) { return binary::Node{tag, {}, binary::Bytes(n, 1)}; };
  struct Row {
    binary::Node node;
    std::string err;
  };
  const std::vector<Row> rows = {
      {key({b("value", 32)}), "prekey node doesn't contain ID tag"},
      {key({binary::Node{"id", {}, std::string("abc")}, b("value", 32)}), "prekey ID has unexpected content (string)"},
      {key({b("id", 2), b("value", 32)}), "prekey ID has unexpected number of bytes (2, expected 3)"},
      {key({b("id", 3)}), "prekey node doesn't contain value tag"},
      {key({b("id", 3), binary::Node{"value", {}, {}}}), "prekey value has unexpected content (<nil>)"},
      {key({b("id", 3), b("value", 31)}), "prekey value has unexpected number of bytes (31, expected 32)"},
      {key({b("id", 3), b("value", 32)}, "skey"), "prekey node doesn't contain signature tag"},
      {key({b("id", 3), b("value", 32), b("signature", 63)}, "skey"),
       "prekey signature has unexpected number of bytes (63, expected 64)"},
  };
  for (const auto& r : rows) EXPECT_EQ(nodeToPreKey(r.node).error().message(), r.err);
}

TEST(PreKeys, CountAnswersWithoutADecimalValueGiveTheReadersErrorsAndZero) {
  CtLoggedIn h;
  h.held.hold([](const binary::Node& q) { return test_iq::is_count_query(q); });
  struct Row {
    binary::NodeList kids;
    binary::Attrs attrs;
    int want;
    bool fails;
  };
  const std::vector<Row> rows = {
      {{ct_node("count", {{"value", "12"}})}, {}, 12, false},
      {{}, {{"value", "9"}}, 9, false},  // no count child: the answer itself
      {{ct_node("count", {{"value", "x"}})}, {}, 0, true},
      {{ct_node("count")}, {}, 0, true},
  };
  for (std::size_t k = 0; k < rows.size(); ++k) {
    SCOPED_TRACE(k);
    std::atomic<bool> done{false};
    std::optional<Result<int>> got;
    rt::spawn("test", [&] {
      got.emplace(h.c.client->getServerPreKeyCount(rt::Context::background()));
      done = true;
    });
    ASSERT_TRUE(eventually([&] { return h.held.count() == k + 1; }));
    binary::Node ans = ct_node("iq", rows[k].attrs, rows[k].kids);
    ans.Attrs.set("id", test_iq::attr(h.held.at(k), "id"));
    ans.Attrs.set("type", "result");
    h.srv->send_frame(ct_frame(ans));
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_EQ(static_cast<bool>(got->error()), rows[k].fails);
    EXPECT_EQ(got->value_or(-1), rows[k].want);
  }
}

TEST(PreKeys, AFreshDeviceUploads812KeysDuringTheLogin) {
  CtCounts counts;
  counts.counts = {0, 812};
  auto srv = ct_server({ct_frame(ct_success())});
  srv->set_answer(counts.answer());
  CtDevice dev;
  CtClient c(dev.device, srv->url());
  ASSERT_FALSE(c.client->Connect());
  ASSERT_TRUE(eventually([&] { return c.events.count("Connected") == 1; }));
  auto qs = counts.all();
  ASSERT_EQ(qs.size(), 4u);
  std::vector<std::string> ids;
  for (auto& q : qs) ids.push_back(test_iq::attr(q, "id"));
  for (std::size_t k = 0; k < ids.size(); ++k) EXPECT_EQ(ids[k], c.client->uniqueID + std::to_string(k + 1));
  EXPECT_TRUE(test_iq::is_count_query(qs[0]));
  EXPECT_TRUE(test_iq::is_count_query(qs[2]));
  EXPECT_EQ(test_iq::attr(qs[3], "xmlns"), "passive");
  EXPECT_EQ(test_iq::attr(qs[3], "type"), "set");
  EXPECT_EQ(qs[3].GetChildren().at(0).Tag, "active");

  const binary::Node& up = qs[1];
  EXPECT_EQ(test_iq::attr(up, "xmlns"), "encrypt");
  EXPECT_EQ(test_iq::attr(up, "type"), "set");
  auto kids = up.GetChildren();
  ASSERT_EQ(kids.size(), 5u);
  std::vector<std::string> tags;
  for (auto& k : kids) tags.push_back(k.Tag);
  EXPECT_EQ(tags, (std::vector<std::string>{"registration", "type", "identity", "list", "skey"}));
  const uint32_t reg = dev.device->RegistrationID;
  EXPECT_EQ(ct_bytes_of(kids[0]), (binary::Bytes{static_cast<uint8_t>(reg >> 24), static_cast<uint8_t>(reg >> 16),
                                                  static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg)}));
  EXPECT_EQ(ct_bytes_of(kids[1]), (binary::Bytes{0x05}));
  EXPECT_EQ(ct_bytes_of(kids[2]),
            binary::Bytes(dev.device->IdentityKey.Pub.begin(), dev.device->IdentityKey.Pub.end()));
  auto list = kids[3].GetChildren();
  ASSERT_EQ(list.size(), 812u);
  for (std::size_t k = 0; k < list.size(); ++k) {
    ASSERT_EQ(list[k].Tag, "key");
    auto key = nodeToPreKey(list[k]);
    ASSERT_TRUE(key) << key.error().message();
    ASSERT_EQ(key->KeyID, k + 1);
  }
  EXPECT_EQ(ct_bytes_of(list.back().GetChildByTag({"id"})), (binary::Bytes{0x00, 0x03, 0x2c}));
  EXPECT_EQ(ct_bytes_of(kids[4].GetChildByTag({"signature"})).size(), 64u);
  EXPECT_EQ(dev.rows("SELECT COUNT(*) FROM tobrin_pre_keys WHERE uploaded"), (std::vector<std::string>{"812"}));
  EXPECT_EQ(dev.rows("SELECT MIN(key_id) || '-' || MAX(key_id) FROM tobrin_pre_keys"),
            (std::vector<std::string>{"1-812"}));
  EXPECT_TRUE(c.client->PreKeysUploaded.is_set());
}

TEST(PreKeys, RefillsOfFiftyAndTheTenMinuteGuard) {
  CtCounts counts;
  counts.counts = {60};
  auto srv = ct_server();
  srv->set_answer(counts.answer());
  CtDevice dev;
  CtClient c(dev.device, srv->url());
  ASSERT_FALSE(c.client->Connect());
  auto ctx = rt::Context::background();
  auto encrypt = [&] {
    std::vector<binary::Node> out;
    for (auto& q : counts.all())
      if (test_iq::attr(q, "xmlns") == "encrypt") out.push_back(q);
    return out;
  };
  auto uploads = [&] {
    std::vector<binary::Node> out;
    for (auto& q : encrypt())
      if (test_iq::attr(q, "type") == "set") out.push_back(q);
    return out;
  };
  c.client->uploadPreKeys(ctx, true);
  ASSERT_EQ(uploads().size(), 1u);
  // Within ten minutes of it, with 60 keys on the server: cancelled.
  c.client->uploadPreKeys(ctx, false);
  EXPECT_EQ(uploads().size(), 1u);
  EXPECT_TRUE(test_events::logged(c.log, "Canceling prekey upload request due to likely race condition"));
  {
    std::lock_guard lk(counts.mu);
    counts.counts = {40};
    counts.asked = 0;
  }
  c.client->uploadPreKeys(ctx, false);
  auto ups = uploads();
  ASSERT_EQ(ups.size(), 2u);
  auto list = ups[1].GetChildByTag({"list"}).GetChildren();
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(nodeToPreKey(list.front())->KeyID, 813u);
  EXPECT_EQ(nodeToPreKey(list.back())->KeyID, 862u);
  EXPECT_EQ(dev.rows("SELECT COUNT(*) FROM tobrin_pre_keys WHERE uploaded"), (std::vector<std::string>{"862"}));
  // Ten minutes later the server is not asked first.
  const std::size_t before = encrypt().size();
  c.clock->advance(10min);
  c.client->uploadPreKeys(ctx, false);
  auto after = encrypt();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(test_iq::attr(after.back(), "type"), "set");
}

TEST(PreKeys, AnErrorAnswerMarksNothing) {
  auto srv = ct_server();
  srv->set_answer([](const CtBytes& f) -> std::vector<CtBytes> {
    auto q = test_iq::decode(f);
    if (!q || q->Tag != "iq") return {};
    binary::Node res = test_iq::result_for(*q, 0);
    if (test_iq::attr(*q, "type") == "set") {
      res.Attrs.set("type", "error");
      res.Content = binary::NodeList{ct_node("error", {{"code", "500"}, {"text", "internal-server-error"}})};
    }
    return {test_iq::encode(res)};
  });
  CtDevice dev;
  CtClient c(dev.device, srv->url());
  ASSERT_FALSE(c.client->Connect());
  c.client->uploadPreKeys(rt::Context::background(), false);
  EXPECT_TRUE(test_events::logged(c.log, "Failed to send request to upload prekeys: info query returned status 500: internal-server-error"));
  EXPECT_EQ(dev.rows("SELECT COUNT(*) FROM tobrin_pre_keys WHERE uploaded"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(dev.rows("SELECT COUNT(*) FROM tobrin_pre_keys"), (std::vector<std::string>{"50"}));
  EXPECT_FALSE(c.client->lastPreKeyUpload);
  EXPECT_FALSE(c.client->PreKeysUploaded.is_set());
}

TEST(Dispatch, TheRecvDumpShowsKeyMaterialOnlyAsItsLength) {
  auto log = log::RecordingLogger::Create();
  auto c = NewClient(store::memstore::NewDevice(1), log);
  NodeQueue q(4);
  auto bytes = [](std::size_t n) { return binary::Bytes(n, 0xab); };
  binary::Node n = ct_node("iq", {{"id", "x"}},
                           {binary::Node{"enc", {}, bytes(3)},
                            ct_node("pair-device-sign", {}, {binary::Node{"device-identity", {}, bytes(2)}}),
                            ct_node("list", {}, {ct_node("key", {}, {binary::Node{"value", {}, bytes(4)}})}),
                            binary::Node{"registration", {}, bytes(4)}, binary::Node{"ref", {}, bytes(5)},
                            binary::Node{"other", {}, bytes(2)}});
  const std::string want =
      "<iq id=\"x\"><enc><!-- 3 bytes --></enc><pair-device-sign><device-identity><!-- 2 bytes --></device-identity>"
      "</pair-device-sign><list><key><value><!-- 4 bytes --></value></key></list><registration><!-- 4 bytes -->"
      "</registration><ref><!-- 5 bytes --></ref><other>abab</other></iq>";
  EXPECT_EQ(dumpNode(n), want);
  EXPECT_NE(n.String().find("<enc>ababab</enc>"), std::string::npos);  // the node's own text stays whole
  c->handleFrame(rt::Context::background(), ct_frame(n), q);
  bool dumped = false;
  for (auto& l : log->Lines()) dumped |= l.module.ends_with("Recv") && l.text == want;
  EXPECT_TRUE(dumped);
}

// ---- pre-key bundles ---------------------------------------------------------------------

namespace {

// The "user" node a server sends for `dev` with one of its one-time pre-keys.
binary::Node ct_user_node(const types::JID& jid, const store::Device& dev, std::optional<keys::PreKey> pre,
                          std::size_t sigSize = 64, std::size_t regSize = 4) {
  const uint32_t r = dev.RegistrationID;
  binary::Bytes reg{static_cast<uint8_t>(r >> 24), static_cast<uint8_t>(r >> 16), static_cast<uint8_t>(r >> 8),
                    static_cast<uint8_t>(r)};
  reg.resize(regSize);
  binary::NodeList kids{binary::Node{"registration", {}, reg}, binary::Node{"type", {}, binary::Bytes{5}},
                        binary::Node{"identity", {}, binary::Bytes(dev.IdentityKey.Pub.begin(), dev.IdentityKey.Pub.end())}};
  if (pre) kids.push_back(preKeyToNode(*pre));
  binary::Node skey = preKeyToNode(dev.SignedPreKey);
  auto* sk = std::get_if<binary::NodeList>(&skey.Content);
  for (auto& k : *sk)
    if (k.Tag == "signature") std::get<binary::Bytes>(k.Content).resize(sigSize);
  kids.push_back(skey);
  return ct_node("user", {{"jid", jid}}, kids);
}

}  // namespace

TEST(PreKeys, BundleAnswersFailPerDevice) {
  auto ctx = rt::Context::background();
  auto peer = store::memstore::NewDevice(4242);
  auto pre = peer->PreKeys->GenOnePreKey(*ctx);
  ASSERT_TRUE(pre);
  const types::JID good = types::NewADJID("555", 0, 1), bad = types::NewADJID("556", 0, 2),
                   shortSig = types::NewADJID("557", 0, 3), noKey = types::NewADJID("558", 0, 4);
  CtLoggedIn h;
  h.held.hold([](const binary::Node& q) {
    auto kids = q.GetChildren();
    return test_iq::attr(q, "xmlns") == "encrypt" && !kids.empty() && kids[0].Tag == "key";
  });
  std::atomic<bool> done{false};
  std::optional<Result<std::unordered_map<types::JID, preKeyResp>>> got;
  rt::spawn("test", [&] {
    got.emplace(h.c.client->fetchPreKeys(ctx, {good, bad, shortSig, noKey}));
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return h.held.count("encrypt") == 1; }));
  binary::Node q = h.held.at(0);
  auto users = q.GetChildren().at(0).GetChildren();
  ASSERT_EQ(users.size(), 4u);
  EXPECT_EQ(users[1].AttrGetter().JID("jid"), bad);
  EXPECT_EQ(test_iq::attr(users[1], "reason"), "identity");
  binary::Node errUser = ct_node("user", {{"jid", bad}}, {ct_node("error", {{"code", "404"}, {"text", "item-not-found"}})});
  binary::Node ans = ct_node("iq", {{"id", test_iq::attr(q, "id")}, {"type", "result"}},
                             {ct_node("list", {}, {ct_user_node(good, *peer, *pre), errUser,
                                                   ct_user_node(shortSig, *peer, *pre, 63),
                                                   ct_user_node(noKey, *peer, std::nullopt)})});
  h.srv->send_frame(ct_frame(ans));
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  ASSERT_TRUE(*got) << got->error().message();
  auto& m = **got;
  ASSERT_EQ(m.size(), 4u);
  EXPECT_TRUE(m[good].bundle);
  EXPECT_FALSE(m[good].err);
  EXPECT_EQ(m[bad].err.message(), "got error getting prekeys: " + errUser.GetChildren()[0].String());
  EXPECT_FALSE(m[bad].bundle);
  EXPECT_EQ(m[shortSig].err.message(),
            "invalid signed prekey in prekey response: prekey signature has unexpected number of bytes (63, expected 64)");
  ASSERT_TRUE(m[noKey].bundle);
  EXPECT_EQ(session_pre_key_bundle_get_pre_key(m[noKey].bundle.get()), nullptr);
  EXPECT_EQ(session_pre_key_bundle_get_device_id(m[good].bundle.get()), 1);
  EXPECT_EQ(session_pre_key_bundle_get_registration_id(m[good].bundle.get()), 4242u);

  // The bundle starts a session that the peer decrypts.
  {
    store::SignalStore st(h.dev.device, *ctx);
    const std::string name = "555";
    signal_protocol_address addr{name.c_str(), name.size(), 1};
    session_builder* builder = nullptr;
    int rc = session_builder_create(&builder, st.get(), &addr, keys::SignalContext());
    if (rc >= 0) rc = session_builder_process_pre_key_bundle(builder, m[good].bundle.get());
    session_builder_free(builder);
    ASSERT_GE(rc, 0) << st.Err(rc).message();
  }
  auto msg = store::memstore::Encrypt(h.dev.device, *ctx, "555", "hello there");
  ASSERT_TRUE(msg) << msg.error().message();
  auto plain = store::memstore::Decrypt(peer, *ctx, "123", *msg);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, "hello there");

  // Without errors: the failing devices are logged and left out; the empty answer fails.
  struct Row {
    binary::Node answer;
    std::size_t bundles;
    std::string logged;
  };
  const std::vector<Row> rows = {
      {ans, 2, "Failed to fetch prekey for 556:2@phone.invalid: got error getting prekeys: " + errUser.GetChildren()[0].String()},
      {ct_node("iq", {{"type", "result"}}), 0,
       "Failed to fetch prekeys for [555:1@phone.invalid] with no existing session: got empty response to prekey request"},
  };
  for (std::size_t k = 0; k < rows.size(); ++k) {
    SCOPED_TRACE(k);
    done = false;
    std::unordered_map<types::JID, PreKeyBundle> bundles;
    std::vector<types::JID> ask = k == 0 ? std::vector<types::JID>{good, bad, shortSig, noKey} : std::vector<types::JID>{good};
    rt::spawn("test", [&] {
      bundles = h.c.client->fetchPreKeysNoError(ctx, ask);
      done = true;
    });
    ASSERT_TRUE(eventually([&] { return h.held.count("encrypt") == k + 2; }));
    binary::Node a = rows[k].answer;
    a.Attrs.set("id", test_iq::attr(h.held.at(k + 1), "id"));
    h.srv->send_frame(ct_frame(a));
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_EQ(bundles.size(), rows[k].bundles);
    EXPECT_TRUE(test_events::logged(h.c.log, rows[k].logged));
  }
  EXPECT_TRUE(h.c.client->fetchPreKeysNoError(ctx, {}).empty());
}

TEST(PreKeys, BadBundleNodes) {
  auto peer = store::memstore::NewDevice(1);
  const types::JID jid = types::NewADJID("1", 0, 1);
  binary::Node shortReg = ct_user_node(jid, *peer, std::nullopt, 64, 3);
  binary::Node shortIdentity = ct_user_node(jid, *peer, std::nullopt);
  std::get<binary::Bytes>(std::get<binary::NodeList>(shortIdentity.Content)[2].Content).resize(31);
  binary::Node noSkey = ct_user_node(jid, *peer, std::nullopt);
  std::get<binary::NodeList>(noSkey.Content).pop_back();
  keys::PreKey twoByteID;
  twoByteID.KeyID = 9;
  binary::Node badKey = ct_user_node(jid, *peer, twoByteID);
  std::get<binary::Bytes>(std::get<binary::NodeList>(std::get<binary::NodeList>(badKey.Content)[3].Content)[0].Content)
      .resize(2);
  struct Row {
    binary::Node node;
    std::string err;
  };
  const std::vector<Row> rows = {
      {shortReg, "invalid registration ID in prekey response"},
      {shortIdentity, "invalid identity key in prekey response"},
      {noSkey, "invalid signed prekey in prekey response: prekey node doesn't contain ID tag"},
      {badKey, "invalid prekey in prekey response: prekey ID has unexpected number of bytes (2, expected 3)"},
  };
  for (const auto& r : rows) EXPECT_EQ(nodeToPreKeyBundle(1, r.node).error().message(), r.err);
}
