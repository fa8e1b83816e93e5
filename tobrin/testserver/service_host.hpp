// The loopback service of the WhatsApp road tests, in process: a directory of
// accounts (the owner's, with the harness phone as device 0, and contacts),
// logins and pairing over a `Server` in service mode, the info queries the
// client makes (usync, pre-keys, groups, pings), a relay of message stanzas
// with a per-device queue that holds each delivery until its device answers
// it, faults set by control, and a log of every node in and out.
//
// Its peers — the harness phone and the contacts — are library clients with
// session files in the state folder, logged in over the socket like any
// device. Deliveries to a peer never reach its client: they are opened in
// process by a decryptor over that peer's Signal stores, recorded, and
// answered with a delivery receipt through the peer's connection. A retry
// receipt for a peer's message reaches the peer's client only while control
// switched its answers on (`/_peer/retries`); the client's resend is relayed
// to the asking device alone, as a delivery of its chat.
//
// Thread-safe: the server's I/O thread, the control handlers and the
// decryptor's worker share one lock, never held while a peer client waits
// for the server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "tobrin/binary/node.h"
#include "tobrin/testserver/testserver.hpp"

namespace tobrin::testserver {

// A control answer: HTTP status and a JSON body.
struct ControlReply {
  int status = 200;
  std::string body;
};

class ServiceHost {
 public:
  struct Options {
    std::filesystem::path dir;  // session files of the peers and nodes.log
    int contacts = 2;
    int refs = 6;
    // The media connection an info query in "w:m" is answered with; none: not served.
    std::function<binary::Node()> media_conn;
  };
  explicit ServiceHost(Options o);
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  std::uint16_t port() const;
  std::string url() const;
  std::string root_hex() const;
  // The test chain the service's certificate hangs from (a benchmark's
  // baseline server signs with it, so that the same clients trust both).
  const Chain& chain() const;
  // Logs every peer in (pre-keys uploaded); false with a reason on failure.
  bool start_peers(std::string* why);

  // The control routes: method, path (no query), the query's `user` and the body.
  ControlReply control(const std::string& method, const std::string& path, const std::string& user,
                       const std::string& body);
  // Ends the library sends under way (cancelled, then joined) and refuses
  // new ones; the destructor stops too.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The queue bound of one device; the oldest delivery is dropped past it.
inline constexpr std::size_t kDeviceQueueLimit = 10000;

}  // namespace tobrin::testserver
