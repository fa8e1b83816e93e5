// The client's lifecycle, dispatch and connection events: against the
// loopback Noise responder and a real session database file, reconnect
// delays on a FakeClock.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "tobrin/binary/binary.h"
#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/store/memstore/memstore.h"
#include "tobrin/store/sqlstore/container.h"
#include "tobrin/store/store.h"
#include "tobrin/testing/eventually.h"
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

// A responder with a valid chain that sends `after` once each handshake is done.
std::unique_ptr<ts::Server> ct_server(std::vector<CtBytes> after = {}, bool once = false) {
  ts::Responder r;
  ts::Chain c;
  c.root = ct_root();
  r.cert_chain = c.encode(ts::key_bytes(r.static_key.Pub));
  r.send_after_handshake = std::move(after);
  r.send_once = once;
  ts::Options o;
  o.noise = std::move(r);
  return std::make_unique<ts::Server>(std::move(o));
}

// Every event a client dispatched, in order.
struct CtEvents {
  std::mutex mu;
  std::vector<events::Event> list;
  void attach(Client& c) {
    c.AddEventHandler([this](const events::Event& e) {
      std::lock_guard lk(mu);
      list.push_back(e);
    });
  }
  std::size_t count(std::string_view name) {
    std::lock_guard lk(mu);
    std::size_t n = 0;
    for (auto& e : list) n += e.Name() == name;
    return n;
  }
  template <class T>
  std::optional<T> first() {
    std::lock_guard lk(mu);
    for (auto& e : list)
      if (auto* p = e.As<T>()) return *p;
    return std::nullopt;
  }
};

bool ct_logged(const std::shared_ptr<log::RecordingLogger>& log, const std::string& text) {
  for (auto& l : log->Lines())
    if (l.text == text) return true;
  return false;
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
    if (sqlite3_open_v2((dir / "s.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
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
  CtEvents events;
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
  ASSERT_TRUE(eventually([&] { return c.clock->pending() >= 1 && c.client->AutoReconnectErrors == 2; }));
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
  EXPECT_TRUE(ct_logged(c.log, "Cancelling automatic reconnect due to expected disconnect"));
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
  EXPECT_EQ(a->AddEventHandler([](const events::Event&) {}), 1u);
  EXPECT_EQ(b->AddEventHandler([](const events::Event&) {}), 2u);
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
  EXPECT_TRUE(ct_logged(log, "Received stream end frame"));
  auto quiet = log::RecordingLogger::Create();
  auto d = NewClient(store::memstore::NewDevice(1), quiet);
  d->Disconnect();
  d->handleFrame(ctx, ct_frame(ct_node("xmlstreamend")), q);
  EXPECT_FALSE(ct_logged(quiet, "Received stream end frame"));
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
  CtEvents ev;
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
  EXPECT_TRUE(ct_logged(log, "Got 503 stream error, assuming automatic reconnect will handle it"));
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

TEST(Dispatch, SendingWithoutASocketAndTheInfoQuerySeam) {
  auto c = NewClient(store::memstore::NewDevice(1));
  auto ctx = rt::Context::background();
  EXPECT_TRUE(Is(c->sendNode(ctx, ct_node("ib")), ErrNotConnected()));
  Error passive = c->SetPassive(ctx, false);
  EXPECT_EQ(passive.message(), "info queries are not available in this build");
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
    std::lock_guard lk(h.c.events.mu);
    EXPECT_EQ(h.c.events.list.size(), r.event.empty() ? 0u : 1u);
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
    EXPECT_TRUE(ct_logged(c.log, "Received connect success without pairing, ignoring"));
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
  EXPECT_TRUE(ct_logged(h.c.log, "Failed to send post-connect passive IQ: info queries are not available in this build"));
}

// ---- connection events over the responder ----------------------------------------------

TEST(ConnEvents, AFailure503OnlyLogsAndTheCloseReconnects) {
  auto srv = ct_server({ct_frame(ct_node("failure", {{"reason", "503"}}))}, true);
  CtDevice dev;
  CtClient c(dev.device, srv->url());
  ASSERT_FALSE(c.client->Connect());
  ASSERT_TRUE(eventually([&] { return ct_logged(c.log, "Got 503/ connect failure, assuming automatic reconnect will handle it"); }));
  srv->close(1000);
  ASSERT_TRUE(srv->wait_accepted(2));
  ASSERT_TRUE(eventually([&] { return c.client->IsConnected(); }));
  EXPECT_EQ(c.events.count("Disconnected"), 1u);
  EXPECT_FALSE(dev.device->Deleted);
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
  EXPECT_EQ(c.events.count("Connected"), 1u);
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
