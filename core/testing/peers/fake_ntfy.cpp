/*
 * Runs the fake push server as a child process and turns each method into an HTTP call to it. The
 * constructor launches the process and waits until it answers; after that the control methods post
 * JSON to the server's /_peer routes through a client built afresh for the call. No script or
 * message is kept on this side: the server holds them, and requests() reads its record back.
 */
#include "testing/peers/fake_ntfy.hpp"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "testing/peers/peer_process.hpp"
#include "testing/peers/test_ca.hpp"

namespace kavio::testing::peers {

using json = nlohmann::ordered_json;

namespace {

// Returns the base client type so that callers use one interface for both schemes. Over TLS the
// server's certificate is verified against the test CA, so a wrong chain fails the call.
std::unique_ptr<httplib::ClientImpl> control(int port, bool tls) {
  std::unique_ptr<httplib::ClientImpl> c;
  if (tls) {
    auto s = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    s->set_ca_cert_path(TestCa::shared().ca_file().c_str());
    s->enable_server_certificate_verification(true);
    c = std::move(s);
  } else {
    c = std::make_unique<httplib::ClientImpl>("127.0.0.1", port);
  }
  c->set_connection_timeout(5);
  c->set_read_timeout(10);
  return c;
}

}  // namespace

FakeNtfy::FakeNtfy(bool tls) : tls_(tls), dir_(std::make_unique<PeerDir>("kavio-ntfy-")) {
  std::vector<std::string> argv = {KAVIO_PEER_FAKE_NTFY};
  if (tls) {
    const TestCa& ca = TestCa::shared();
    argv.insert(argv.end(), {"--cert", ca.chain_file().string(), "--key", ca.key_file().string()});
  }
  // The launch must come before wait_ready, whose probe reads the port through proc_. The probe
  // counts any HTTP answer as ready.
  proc_ = std::make_unique<PeerProcess>(PeerLaunch{"fake ntfy", argv, {}, {}, dir_->path() / "stderr.log"});
  proc_->wait_ready([this] { return static_cast<bool>(control(port(), tls_)->Get("/_peer/requests")); });
}

// Defined here because the header only forward-declares PeerDir and PeerProcess, and unique_ptr
// needs the complete types to delete them. Members go in reverse order, so the process is
// destroyed before the directory holding its stderr.log.
FakeNtfy::~FakeNtfy() = default;

int FakeNtfy::port() const { return proc_->port(); }
std::string FakeNtfy::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}
std::string FakeNtfy::ca_file() const { return tls_ ? TestCa::shared().ca_file().string() : std::string(); }

std::string FakeNtfy::queue(const std::string& topic, const std::string& message) {
  auto res = control(port(), tls_)->Post("/_peer/queue", json{{"topic", topic}, {"message", message}}.dump(),
                                         "application/json");
  if (!res || res->status != 200) throw PeerError("fake ntfy refused the queued message");
  return json::parse(res->body)["id"];
}

void FakeNtfy::fail(const std::string& path, int status, int count, const std::string& body) {
  json script{{"path", path}, {"status", status}, {"count", count}};
  // Left out when empty, so that the server builds its own error object.
  if (!body.empty()) script["body"] = body;
  auto res = control(port(), tls_)->Post("/_peer/fail", script.dump(), "application/json");
  if (!res || res->status != 200) throw PeerError("fake ntfy refused the failure script");
}

void FakeNtfy::replay_every_poll(const std::string& topic) {
  auto res = control(port(), tls_)->Post("/_peer/replay", json{{"topic", topic}}.dump(), "application/json");
  if (!res || res->status != 200) throw PeerError("fake ntfy refused the replay script");
}

void FakeNtfy::reset() { control(port(), tls_)->Post("/_peer/reset", "", "application/json"); }

json FakeNtfy::requests() const {
  auto res = control(port(), tls_)->Get("/_peer/requests");
  if (!res) throw PeerError("fake ntfy did not answer");
  return json::parse(res->body);
}

}  // namespace kavio::testing::peers
