/*
 * Runs an HTTPS server on a loopback port and steers the page read to it through a process-wide
 * table of host names. The constructor signs a certificate for the hosts, starts the server thread
 * and enters the hosts in the table last; test_route looks them up there, and the destructor takes
 * them out before it stops the server. Two locks are in play: one guards the table, the other each
 * peer's answers and record.
 */
#include "testing/peers/public_page_peer.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "net/public_page.hpp"
#include "testing/peers/peer_process.hpp"
#include "testing/peers/test_ca.hpp"

namespace kavio::testing::peers {

namespace {

struct Routes {
  std::mutex mu;
  std::map<std::string, net::public_page::TestRoute> by_host;
};

bool same_name(const std::string& a, const std::string& b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

Routes& routes() {
  // Built at first use and shared by all peers in the program, so two living peers must not claim
  // the same host: the later one would replace the entry, and either destructor would erase it.
  static Routes r;
  return r;
}

}  // namespace

struct PublicPagePeer::Impl {
  std::vector<std::string> hosts;
  // Members are destroyed in reverse order, so the folder goes after the server and the CA whose
  // files lie in it.
  PeerDir dir{"kavio-public-page-"};
  std::unique_ptr<TestCa> ca;
  std::unique_ptr<httplib::SSLServer> svr;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::map<std::string, PageAnswer> answers;
  std::vector<PageRequest> seen;
};

PublicPagePeer::PublicPagePeer(std::vector<std::string> hosts) : impl_(std::make_unique<Impl>()) {
  impl_->hosts = std::move(hosts);
  std::string names;
  // Two hosts a.test and b.test give "DNS:a.test,DNS:b.test".
  for (const auto& h : impl_->hosts) names += (names.empty() ? "DNS:" : ",DNS:") + h;
  impl_->ca = std::make_unique<TestCa>(impl_->dir.path(), names);
  impl_->svr = std::make_unique<httplib::SSLServer>(impl_->ca->chain_file().c_str(), impl_->ca->key_file().c_str());
  // The handler and the thread keep this plain pointer; it stays valid because the destructor
  // joins the thread before impl_ is freed.
  Impl* impl = impl_.get();
  impl_->svr->Get(".*", [impl](const httplib::Request& req, httplib::Response& res) {
    PageAnswer a;
    bool found = false;
    {
      // The request is recorded even when no answer exists. The answer is copied out so that the
      // delay below runs without the lock and does not hold up other requests or answer().
      std::lock_guard lock(impl->mu);
      impl->seen.push_back({req.get_header_value("Host"), req.path, req.get_header_value("Accept-Encoding"),
                            req.get_header_value("Accept")});
      if (auto it = impl->answers.find(req.path); it != impl->answers.end()) {
        a = it->second;
        found = true;
      }
    }
    if (!found) {
      res.status = 404;
      return;
    }
    if (a.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
    res.status = a.status;
    std::string type = "text/plain";
    for (const auto& [k, v] : a.headers) {
      // set_content sets the content type itself, so that header is passed to it and not added
      // twice.
      if (same_name(k, "Content-Type")) type = v;
      else res.set_header(k, v);
    }
    res.set_content(a.body, type);
  });
  impl_->port = impl_->svr->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw PeerError("public page peer: could not listen");
  impl_->thread = std::thread([impl] { impl->svr->listen_after_bind(); });
  if (!wait_until([&] { return impl->svr->is_running(); })) throw PeerError("public page peer: did not start");
  // Entered only once the server runs, so a routed read never meets a port that is not yet served.
  std::lock_guard lock(routes().mu);
  for (const auto& h : impl_->hosts) routes().by_host[h] = {impl_->port, impl_->ca->ca_file().string()};
}

PublicPagePeer::~PublicPagePeer() {
  {
    // No new read is routed here once the hosts are gone; only then does the server stop.
    std::lock_guard lock(routes().mu);
    for (const auto& h : impl_->hosts) routes().by_host.erase(h);
  }
  impl_->svr->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int PublicPagePeer::port() const { return impl_->port; }
std::string PublicPagePeer::ca_file() const { return impl_->ca->ca_file().string(); }

void PublicPagePeer::answer(const std::string& path, PageAnswer a) {
  std::lock_guard lock(impl_->mu);
  impl_->answers[path] = std::move(a);
}

std::vector<PageRequest> PublicPagePeer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::vector<std::string> resolve_all_to(const std::vector<std::string>& addresses, const std::string&) {
  return addresses;
}

}  // namespace kavio::testing::peers

// The test programs' definition of the page read's route: this peer's hosts
// go to its loopback port.
namespace kavio::net::public_page {
// The lookup is exact, case included. The route is returned as a copy because the entry may be
// erased once the lock is released.
std::optional<TestRoute> test_route(const std::string& host) {
  auto& r = kavio::testing::peers::routes();
  std::lock_guard lock(r.mu);
  if (auto it = r.by_host.find(host); it != r.by_host.end()) return it->second;
  return std::nullopt;
}
}  // namespace kavio::net::public_page
