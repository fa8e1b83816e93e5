// Frame dispatch: decrypted frames to nodes, nodes to their handlers through
// one ordered queue, events to the registered handlers; the send path and
// the two helpers other code uses (LID/phone-number pairs, unified session).
#include <execinfo.h>

#include <cstdlib>

#include <mutex>
#include <vector>

#include "tobrin/binary/binary.h"
#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/store/store.h"
#include "tobrin/util/rt/select.hpp"
#include "tobrin/util/rt/task.hpp"

namespace tobrin {

namespace {

// Process-wide, so ids are unique across every client of the process.
std::atomic<uint32_t> nextHandlerID{0};

// Marks a context whose task holds socketLock for reading (around RefreshCAT):
// its sends use the socket without taking the lock a second time.
const rt::Key<bool> kSocketReadLockHeld{"socket read lock held"};

// Where the failure was caught; the frames of the throw are gone by then.
std::string dispatch_stack_trace() {
  void* frames[48];
  int n = backtrace(frames, 48);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int k = 0; k < n; ++k) {
    out += names ? names[k] : "?";
    out += "\n";
  }
  std::free(names);
  return out;
}

std::string dispatch_duration(rt::Duration d) { return events::FormatDuration(d); }

// Subtrees whose byte contents are keys, pairing material, privacy tokens or status texts.
bool dispatch_secret_tag(std::string_view tag) {
  return tag == "pair-device-sign" || tag == "enc" || tag == "registration" || tag == "list" || tag == "ref" ||
         tag == "tokens" || tag == "set";
}

void dispatch_redact(binary::Node& node, bool secret) {
  secret = secret || dispatch_secret_tag(node.Tag);
  if (auto* kids = std::get_if<binary::NodeList>(&node.Content)) {
    for (auto& k : *kids) dispatch_redact(k, secret);
  } else if (auto* b = std::get_if<binary::Bytes>(&node.Content); b && secret) {
    node.Content = Format("<!-- %d bytes -->", static_cast<int>(b->size()));
  }
}

}  // namespace

std::string dumpNode(const binary::Node& node) {
  binary::Node copy = node;
  dispatch_redact(copy, false);
  return copy.String();
}

rt::Ctx withSocketReadLockHeld(const rt::Ctx& ctx) { return rt::Context::with_value(ctx, kSocketReadLockHeld, true); }

void Client::handleFrame(const rt::Ctx& ctx, std::span<const std::uint8_t> data, NodeQueue& queue) {
  auto body = binary::Unpack(data);
  if (!body) {
    log().Warnf("Failed to decompress frame: %v", body.error());
    if (log().Enabled(log::Level::Debug))
      log().Debugf("Errored frame hex: %x", std::vector<std::uint8_t>(data.begin(), data.end()));
    return;
  }
  auto node = binary::Unmarshal(*body);
  if (!node) {
    log().Warnf("Failed to decode node in frame: %v", node.error());
    if (log().Enabled(log::Level::Debug)) log().Debugf("Errored frame hex: %x", *body);
    return;
  }
  // Nodes carry pairing references and key material: their text is built only for a debug log.
  if (recvLog().Enabled(log::Level::Debug)) recvLog().Debugf("%s", dumpNode(*node));
  if (node->Tag == "xmlstreamend") {
    if (!expectedDisconnect.is_set()) log().Warnf("Received stream end frame");
    return;
  }
  if (receiveResponse(ctx, *node)) return;
  if (!nodeHandlers.contains(node->Tag)) {
    if (node->Tag != "ack") log().Debugf("Didn't handle WhatsApp node %s", node->Tag);
    return;
  }
  bool startDrain = false;
  {
    std::lock_guard lk(overflowMu);
    // While nodes wait in the overflow, later ones queue behind them.
    if (overflow.empty() && queue.try_send(*node) != rt::SendResult::full) return;
    if (overflow.empty()) log().Warnf("Handler queue is full, message ordering is no longer guaranteed");
    overflow.push_back(overflowItem{queue, ctx, std::move(*node)});
    if (!overflowDraining) overflowDraining = startDrain = true;
  }
  if (startDrain) go("hqfull", [](Client& c) { c.drainOverflow(); });
}

void Client::drainOverflow() {
  for (;;) {
    overflowItem* front;
    {
      std::lock_guard lk(overflowMu);
      if (overflow.empty()) {
        overflowDraining = false;
        return;
      }
      front = &overflow.front();  // stays in place (deque front) until sent
    }
    // Waits for room, or drops the node once its connection has ended.
    front->queue.send(front->ctx, front->node);
    std::lock_guard lk(overflowMu);
    overflow.pop_front();
  }
}

void Client::runNodeHandler(const rt::Ctx& ctx, const binary::Node& node) {
  auto it = nodeHandlers.find(node.Tag);
  if (it == nodeHandlers.end()) return;
  try {
    (this->*(it->second))(ctx, node);
  } catch (const std::exception& e) {
    if (log().Enabled(log::Level::Error))
      log().Errorf("Node handler panicked while handling a %s node: %v\n%s", node.Tag, e.what(),
                   dispatch_stack_trace());
  } catch (...) {
    if (log().Enabled(log::Level::Error))
      log().Errorf("Node handler panicked while handling a %s node: %v\n%s", node.Tag, "unknown exception",
                   dispatch_stack_trace());
  }
}

void Client::handlerQueueLoop(const rt::Ctx& evtCtx, const rt::Ctx& connCtx, NodeQueue queue,
                              std::shared_ptr<rt::Event> closeWait) {
  log().Debugf("Starting handler queue loop");
  for (;;) {
    std::optional<binary::Node> node;
    {
      auto got = queue.on_recv(node);
      auto ended = rt::on_done(connCtx);
      if (rt::select(got, ended) != 0 || !node) {
        log().Debugf("Closing handler queue loop");
        break;
      }
    }
    if (connCtx->done().is_set()) {
      log().Debugf("Closing handler queue loop before node handling");
      break;
    }
    auto done = std::make_shared<rt::Event>();
    const rt::TimePoint start = Clock->now();
    go("node", [evtCtx, n = *node, done, start](Client& c) {
      c.runNodeHandler(evtCtx, n);
      done->set();
      rt::Duration took = c.Clock->now() - start;
      if (took > std::chrono::seconds(5) && c.log().Enabled(log::Level::Warn))
        c.log().Warnf("Node handling took %s for %s", dispatch_duration(took), dumpNode(n));
    });
    bool closing = false, finished = false;
    for (int tick = 0; tick < 10 && !closing && !finished; ++tick) {
      rt::Timer ticker(Clock, std::chrono::seconds(30));
      auto fin = rt::on_event(*done);
      auto ended = rt::on_done(connCtx);
      auto due = rt::on_timer(ticker);
      switch (rt::select(fin, ended, due)) {
        case 0:
          finished = true;
          break;
        case 1:
          closing = true;
          if (log().Enabled(log::Level::Warn))
            log().Warnf("Closing handler queue loop in the middle of handling %s", dumpNode(*node));
          break;
        default:
          if (log().Enabled(log::Level::Warn))
            log().Warnf("Node handling is taking long for %s (started %s ago)", dumpNode(*node),
                        dispatch_duration(Clock->now() - start));
      }
    }
    if (closing) break;
    if (!finished && log().Enabled(log::Level::Warn))
      log().Warnf("Continuing handling of %s in background as it's taking too long", dumpNode(*node));
  }
  // What is still queued: only stream errors matter once the connection is gone.
  while (auto left = queue.try_recv()) {
    if (left->Tag != "stream:error") continue;
    log().Debugf("Handling stream:error node in handler queue loop after context cancellation");
    handleStreamError(evtCtx, *left);
  }
  closeWait->set();
}

std::shared_ptr<socket::NoiseSocket> Client::frameSocket(const rt::Ctx& ctx) {
  // The recording sender takes every frame; the socket is not read.
  if (FrameSender) return nullptr;
  if (ctx->value(kSocketReadLockHeld)) return socket;
  std::shared_lock lk(socketLock);
  return socket;
}

Result<binary::Bytes> Client::sendNodeAndGetData(const rt::Ctx& ctx, const binary::Node& node) {
  std::shared_ptr<socket::NoiseSocket> sock = frameSocket(ctx);
  if (!sock && !FrameSender) return ErrNotConnected();
  auto bytes = binary::Marshal(node);
  if (!bytes) return bytes.error();
  if (sendLog().Enabled(log::Level::Debug)) sendLog().Debugf("%s", dumpNode(node));
  if (Error err = FrameSender ? FrameSender(ctx, *bytes) : sock->SendFrame(ctx, *bytes))
    return Result<binary::Bytes>(std::move(*bytes), err);
  return std::move(*bytes);
}

Error Client::sendNode(const rt::Ctx& ctx, const binary::Node& node) {
  auto r = sendNodeAndGetData(ctx, node);
  return r.error();
}

uint32_t Client::AddEventHandlerWithSuccessStatus(EventHandlerWithSuccessStatus handler) {
  uint32_t id = nextHandlerID.fetch_add(1) + 1;
  std::unique_lock lk(eventHandlersLock);
  eventHandlers.push_back(wrappedEventHandler{std::move(handler), id});
  return id;
}

uint32_t Client::AddEventHandler(EventHandler handler) {
  return AddEventHandlerWithSuccessStatus([h = std::move(handler)](const events::Event& evt) {
    h(evt);
    return true;
  });
}

bool Client::RemoveEventHandler(uint32_t id) {
  std::unique_lock lk(eventHandlersLock);
  for (auto it = eventHandlers.begin(); it != eventHandlers.end(); ++it)
    if (it->id == id) {
      eventHandlers.erase(it);
      return true;
    }
  return false;
}

bool Client::dispatchEvent(const events::Event& evt) {
  // A copy, so that no lock is held while handlers run: a handler may add or
  // remove handlers, which then count from the next event on.
  std::vector<wrappedEventHandler> handlers;
  {
    std::shared_lock lk(eventHandlersLock);
    handlers = eventHandlers;
  }
  // Exceptions are contained here; a crash signal (a bad pointer, an abort)
  // cannot be and still ends the process.
  for (const auto& h : handlers) {
    try {
      if (!h.fn(evt)) return true;
    } catch (const std::exception& e) {
      if (log().Enabled(log::Level::Error))
        log().Errorf("Event handler panicked while handling a %T: %v\n%s", evt, e.what(), dispatch_stack_trace());
      return false;
    } catch (...) {
      if (log().Enabled(log::Level::Error))
        log().Errorf("Event handler panicked while handling a %T: %v\n%s", evt, "unknown exception",
                     dispatch_stack_trace());
      return false;
    }
  }
  return false;
}

void Client::StoreLIDPNMapping(const rt::Ctx& ctx, const types::JID& first, const types::JID& second) {
  types::JID lid, pn;
  if (first.Server == types::LinkedIdServer() && second.Server == types::PhoneServer()) {
    lid = first;
    pn = second;
  } else if (first.Server == types::PhoneServer() && second.Server == types::LinkedIdServer()) {
    lid = second;
    pn = first;
  } else {
    return;
  }
  if (!Store || !Store->LIDs) return;
  if (Error err = Store->LIDs->PutLIDMapping(*ctx, lid, pn))
    log().Errorf("Failed to store LID-PN mapping for %s -> %s: %v", lid, pn, err);
}

std::string Client::getUnifiedSessionID() {
  auto wall = Clock->wall_now().time_since_epoch() + std::chrono::nanoseconds(serverTimeOffset.load());
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall).count() + 259200LL * 1000;
  int64_t week = 604800000LL;
  return std::to_string(((ms % week) + week) % week);
}

void Client::sendUnifiedSession() {
  binary::Node child{"unified_session", {{"id", getUnifiedSessionID()}}, {}};
  binary::Node ib{"ib", {}, binary::NodeList{child}};
  if (Error err = sendNode(BackgroundEventCtx, ib)) log().Debugf("Failed to send unified_session telemetry: %v", err);
}

}  // namespace tobrin
