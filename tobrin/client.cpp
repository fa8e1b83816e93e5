// The client object and its connection lifecycle: making a client, connect,
// disconnect, the disconnect callback and the reconnect loop.
#include <openssl/rand.h>

#include <mutex>
#include <vector>

#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/store/store.h"
#include "tobrin/util/rt/errors.hpp"
#include "tobrin/util/rt/select.hpp"
#include "tobrin/util/rt/task.hpp"

namespace tobrin {

namespace {

std::string client_unique_id() {
  unsigned char b[2] = {0, 0};
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("secure random source failed");
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "-";
}

}  // namespace

const binary::Node& xmlStreamEndNode() {
  static const binary::Node n{"xmlstreamend", {}, {}};
  return n;
}

Client::Client() : uniqueID(client_unique_id()) {
  GetMessageForRetry = [](const types::JID&, const types::JID&, const std::string&) {
    return std::shared_ptr<const WAWebProtobufsE2E::Message>();
  };
  eventHandlers.reserve(1);
  nodeHandlers = {
      {"message", &Client::handleEncryptedMessage},
      {"appdata", &Client::handleEncryptedMessage},
      {"status", &Client::handleUnencryptedMessage},
      {"receipt", &Client::handleReceipt},
      {"call", &Client::handleCallEvent},
      {"chatstate", &Client::handleChatState},
      {"presence", &Client::handlePresence},
      {"notification", &Client::handleNotification},
      {"iq", &Client::handleIQ},
      {"success", &Client::handleConnectSuccess},
      {"failure", &Client::handleConnectFailure},
      {"stream:error", &Client::handleStreamError},
      {"ib", &Client::handleIB},
  };
}

Client::~Client() = default;

std::shared_ptr<Client> NewClient(std::shared_ptr<store::Device> device, log::LoggerPtr logger) {
  auto c = std::make_shared<Client>();
  c->Log = logger ? std::move(logger) : log::Noop();
  c->Store = std::move(device);
  c->paired = c->Store && c->Store->ID.has_value();
  c->appStateProc = appstate::NewProcessor(c->Store, c->Log->Sub("AppState"));
  return c;
}

log::Logger& Client::recvLog() {
  std::lock_guard lk(subLogMu);
  if (!recvLog_) recvLog_ = log().Sub("Recv");
  return *recvLog_;
}

log::Logger& Client::sendLog() {
  std::lock_guard lk(subLogMu);
  if (!sendLog_) sendLog_ = log().Sub("Send");
  return *sendLog_;
}

void Client::go(std::string role, std::function<void(Client&)> fn) {
  rt::spawn(std::move(role), [self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
}

void Client::dispatchInBackground(events::Event evt) {
  go("event", [evt = std::move(evt)](Client& c) { c.dispatchEvent(evt); });
}

bool Client::isRetryableConnectError(const Error& err) {
  if (!err) return false;
  // An upgrade answered with a status is retryable only for time-outs and server trouble.
  if (const auto* st = As<socket::ErrWithStatusCode>(err))
    return st->StatusCode == 408 || (st->StatusCode >= 500 && st->StatusCode <= 504);
  // Every network-level failure of the dial (refused, reset, unreachable,
  // timed out, broken pipe, name resolution) arrives wrapped in the dial failure.
  return Is(err, socket::ErrDialFailed());
}

Error Client::Connect() { return ConnectContext(BackgroundEventCtx); }

Error Client::ConnectContext(const rt::Ctx& ctx) {
  Error err;
  {
    std::unique_lock lk(socketLock);
    err = unlockedConnect(ctx);
  }
  if (err && isRetryableConnectError(err) && InitialAutoReconnect && EnableAutoReconnect) {
    log().Errorf("Initial connection failed but reconnecting in background (%v)", err);
    dispatchInBackground(events::Disconnected{});
    go("reconn", [ctx](Client& c) { c.autoReconnect(ctx); });
    return {};
  }
  return err;
}

Error Client::connect(const rt::Ctx& ctx) {
  std::unique_lock lk(socketLock);
  return unlockedConnect(ctx);
}

Error Client::unlockedConnect(const rt::Ctx& ctx) {
  if (Store && Store->Deleted) return store::ErrDeviceDeleted();
  if (socket) {
    if (socket->IsConnected()) return ErrAlreadyConnected();
    unlockedDisconnect();
  }
  expectedDisconnect.clear();

  auto fs = socket::FrameSocket::NewFrameSocket(log().Sub("Socket"), DialSettings);
  if (!WebsocketURL.empty()) fs->URL = WebsocketURL;
  auto set_header = [&](const std::string& key, const std::vector<std::string>& values) {
    std::erase_if(fs->HTTPHeaders, [&](const auto& h) { return h.first == key; });
    for (const auto& v : values) fs->HTTPHeaders.emplace_back(key, v);
  };
  const std::string& ua = MessengerConfig ? MessengerConfig->UserAgent : UserAgent;
  if (!ua.empty()) set_header("User-Agent", {ua});
  if (MessengerConfig) {
    fs->URL = MessengerConfig->WebsocketURL;
    set_header("Origin", {MessengerConfig->BaseURL});
  }
  for (const auto& [key, values] : WebSocketHeaders) set_header(key, values);

  if (Error err = fs->Connect(ctx)) {
    fs->Close(0);
    return err;
  }
  Result<NodeQueue> queue = doHandshake(fs, keys::NewKeyPair());
  if (!queue) {
    fs->Close(0);
    return Errorfv("noise handshake failed: %w", queue.error());
  }
  auto wait = std::make_shared<rt::Event>();
  handlerQueueWait = wait;
  rt::Ctx connCtx = fs->Context();
  go("keepalive", [ctx, connCtx](Client& c) { c.keepAliveLoop(ctx, connCtx); });
  go("hqueue", [ctx, connCtx, q = *queue, wait](Client& c) { c.handlerQueueLoop(ctx, connCtx, q, wait); });
  return {};
}

bool Client::IsConnected() {
  std::shared_lock lk(socketLock);
  return socket && socket->IsConnected();
}

void Client::onDisconnect(const rt::Ctx& ctx, const std::shared_ptr<socket::NoiseSocket>& ns, bool remote) {
  // The frame socket already reported its close: stop without closing again or a second report.
  ns->Stop(false, false);
  std::unique_lock lk(socketLock);
  if (ns != socket) {
    log().Debugf("Ignoring OnDisconnect on different socket");
    return;
  }
  socket = nullptr;
  clearResponseWaiters(xmlStreamEndNode());
  if (!expectedDisconnect.is_set() && remote) {
    log().Debugf("Emitting Disconnected event");
    dispatchInBackground(events::Disconnected{});
    go("reconn", [ctx](Client& c) { c.autoReconnect(ctx); });
  } else if (remote) {
    log().Debugf("OnDisconnect() called, but it was expected, so not emitting event");
  } else {
    log().Debugf("OnDisconnect() called after manual disconnection");
  }
}

void Client::autoReconnect(const rt::Ctx& ctx) {
  if (!EnableAutoReconnect || !Store || !Store->ID) return;
  // One loop at a time: a drop while a loop runs is already being handled by it.
  if (reconnecting.exchange(true)) {
    log().Debugf("Not starting a second reconnect loop");
    return;
  }
  reconnectLoopsStarted.fetch_add(1);
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{reconnecting};
  for (;;) {
    const int errors = AutoReconnectErrors.fetch_add(1);
    const rt::Duration delay = std::chrono::seconds(2) * errors;
    log().Debugf("Automatically reconnecting after %v", events::FormatDuration(delay));
    std::size_t hit;
    {
      auto expected = rt::on_event(expectedDisconnect);
      auto cancelled = rt::on_done(ctx);
      if (delay.count() == 0) {
        hit = expected.try_fire() ? 0 : cancelled.try_fire() ? 1 : 2;
      } else {
        rt::Timer timer(Clock, delay);
        auto due = rt::on_timer(timer);
        hit = rt::select(expected, cancelled, due);
      }
    }
    if (hit == 0) {
      log().Debugf("Cancelling automatic reconnect due to expected disconnect");
      return;
    }
    if (hit == 1) {
      log().Debugf("Cancelling automatic reconnect due to context cancellation");
      return;
    }
    Error err = connect(ctx);
    if (Is(err, ErrAlreadyConnected())) {
      log().Debugf("Connect() said we're already connected after autoreconnect sleep");
      return;
    }
    if (!err) return;
    if (expectedDisconnect.is_set()) {
      log().Debugf("Autoreconnect failed, but disconnect was expected, not reconnecting");
      return;
    }
    log().Errorf("Error reconnecting after autoreconnect sleep: %v", err);
    if (AutoReconnectHook && !AutoReconnectHook(err)) {
      log().Debugf("AutoReconnectHook returned false, not reconnecting");
      return;
    }
  }
}

bool Client::WaitForConnection(rt::Duration timeout) {
  rt::Timer timer(Clock, timeout);
  std::shared_lock lk(socketLock);
  while (!(socket && socket->IsConnected() && isLoggedIn)) {
    std::shared_ptr<rt::Event> wait = socketWait;
    lk.unlock();
    auto expected = rt::on_event(expectedDisconnect);
    auto late = rt::on_timer(timer);
    auto woke = rt::on_event(*wait);
    std::size_t hit = rt::select(expected, late, woke);
    if (hit != 2) return false;
    lk.lock();
  }
  return true;
}

void Client::closeSocketWaitChan() {
  std::unique_lock lk(socketLock);
  socketWait->set();
  socketWait = std::make_shared<rt::Event>();
}

void Client::Disconnect() {
  std::unique_lock lk(socketLock);
  expectedDisconnect.set();
  unlockedDisconnect();
  lk.unlock();
  clearDelayedMessageRequests();
}

void Client::unlockedDisconnect() {
  if (socket) {
    socket->Stop(true, false);
    socket = nullptr;
    clearResponseWaiters(xmlStreamEndNode());
  }
  if (handlerQueueWait) {
    // A bound in real time: a test's fake clock must not stall a disconnect.
    rt::Timer timer(rt::system_clock(), std::chrono::seconds(5));
    auto closed = rt::on_event(*handlerQueueWait);
    auto late = rt::on_timer(timer);
    if (rt::select(closed, late) == 0) {
      handlerQueueWait = nullptr;
    } else {
      log().Warnf("Handler queue wait channel not closed after 5 seconds");
    }
  }
}

}  // namespace tobrin
