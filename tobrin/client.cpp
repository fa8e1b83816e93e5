#include <mutex>
#include <vector>

#include "tobrin/binary/binary.h"
#include "tobrin/client.h"
#include "tobrin/util/rt/task.hpp"

namespace tobrin {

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
  if (queue.try_send(*node) != rt::SendResult::full) return;
  log().Warnf("Handler queue is full, message ordering is no longer guaranteed");
  // Waits for room, or drops the node once the connection has ended.
  rt::spawn("hqfull", [queue, n = std::move(*node), ctx]() mutable { queue.send(ctx, std::move(n)); });
}

void Client::onDisconnect(const rt::Ctx&, const std::shared_ptr<socket::NoiseSocket>& ns, bool) {
  // The frame socket already reported its close: stop without closing again or a second report.
  ns->Stop(false, false);
  std::unique_lock lk(socketLock);
  if (ns != socket) {
    log().Debugf("Ignoring OnDisconnect on different socket");
    return;
  }
  socket = nullptr;
}

}  // namespace tobrin
