// Client: one linked-device connection to the service. This record holds
// what the server handshake reads and writes: the device (`Store`), the
// logger, the optional payload hook, the clock every time-out and the
// certificate check run on, and the Noise socket with its lock.
//
// Ownership: a Client lives in a shared_ptr; the Noise socket's handlers
// hold it weakly, so frames and disconnects after the client is gone are
// dropped. `socketLock` guards `socket`: the connecting task holds it for
// writing across `doHandshake`, `onDisconnect` takes it for writing, senders
// for reading. The public fields are set before the first connect.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>

#include "tobrin/binary/node.h"
#include "tobrin/socket/noise_socket.hpp"
#include "tobrin/util/errors/errors.h"
#include "tobrin/util/keys/keys.h"
#include "tobrin/util/log/log.h"
#include "tobrin/util/rt/chan.hpp"
#include "tobrin/util/rt/clock.hpp"

namespace WAWebProtobufsWa6 {
class ClientPayload;
}
namespace WACert {
class CertChain_NoiseCertificate_Details;
}

namespace tobrin {

namespace store {
class Device;
}

// Decoded nodes from the frame handler to the handler-queue task.
using NodeQueue = rt::Chan<binary::Node>;
inline constexpr std::size_t handlerQueueSize = 2048;
inline constexpr rt::Duration NoiseHandshakeResponseTimeout = std::chrono::seconds(20);

class Client : public std::enable_shared_from_this<Client> {
 public:
  std::shared_ptr<store::Device> Store;
  log::LoggerPtr Log;  // null: the discarding logger
  // When set, its payload is sent instead of the device's; null refuses the handshake.
  std::function<std::unique_ptr<WAWebProtobufsWa6::ClientPayload>()> GetClientPayload;
  std::shared_ptr<rt::Clock> Clock = rt::system_clock();

  // ---- connection internals (the connect code and its tests)
  std::shared_ptr<socket::NoiseSocket> socket;
  std::shared_mutex socketLock;

  // The Noise XX handshake on a connected frame socket that has sent
  // nothing yet. On success the new Noise socket is in `socket` and the
  // queue its frame handler fills is returned; on failure nothing after the
  // failing step was sent and the caller drops the frame socket. The caller
  // holds socketLock for writing.
  Result<NodeQueue> doHandshake(const std::shared_ptr<socket::FrameSocket>& fs, const keys::KeyPair& ephemeralKP);
  socket::FrameHandler makeFrameHandler(NodeQueue queue);
  // Unpacks and decodes one decrypted frame and queues the node; a frame
  // that does not decode is logged and dropped.
  void handleFrame(const rt::Ctx& ctx, std::span<const std::uint8_t> data, NodeQueue& queue);
  // The Noise socket's disconnect handler: stops that socket and forgets it.
  void onDisconnect(const rt::Ctx& ctx, const std::shared_ptr<socket::NoiseSocket>& ns, bool remote);

  log::Logger& log() const { return Log ? *Log : *log::Noop(); }
};

// The certificate chain of the server hello against the service's root key
// (WACertPubKey of the constants table), for the decrypted server static key;
// the validity windows against clock.wall_now().
Error verifyServerCert(std::span<const std::uint8_t> certDecrypted, std::span<const std::uint8_t> staticDecrypted,
                       const rt::Clock& clock);
// Both bounds inclusive; an absent bound reads as 0.
Error checkCertValidity(const WACert::CertChain_NoiseCertificate_Details& details, const rt::Clock& clock);
// A civil time in the local zone: "2006-01-02 15:04:05.999999999 -0700 MST",
// the fraction without trailing zeros and without the dot when whole.
std::string formatCertTime(rt::WallTime t);

}  // namespace tobrin
