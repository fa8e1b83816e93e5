// tobrin_fake_service: the loopback WhatsApp service of the road tests.
//   tobrin_fake_service --dir D [--contacts N] [--refs N]
// Prints "PORT <websocket port>", "CONTROL <http port>", "ROOT <64 hex>" and,
// once its peers are logged in, "MEDIA <port 1> <port 2>" (its two HTTPS
// media hosts, trusting D/media-ca.pem) and "READY"; every listener is on 127.0.0.1
// only. At the end of a piped standard input it stops every task it runs
// and exits 0, printing "STOPPED" once they have ended; it also exits with
// its parent.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <httplib.h>
#include <string>
#include <thread>

#include "testing/peers/peer_main.hpp"
#include "testing/peers/whatsapp_media_host.hpp"
#include "tobrin/testserver/service_host.hpp"

namespace peers = kavio::testing::peers;

namespace {

int count_arg(const std::map<std::string, std::string>& o, const char* name, int fallback, int low, int high) {
  auto it = o.find(name);
  if (it == o.end()) return fallback;
  try {
    std::size_t used = 0;
    const int v = std::stoi(it->second, &used);
    if (used == it->second.size() && v >= low && v <= high) return v;
  } catch (const std::exception&) {
  }
  peers::peer_refuse(std::string("tobrin_fake_service: ") + name + " takes a number from " + std::to_string(low) +
                     " to " + std::to_string(high));
}

// Serves until the end of standard input; every task it started has ended
// when it returns.
int serve(tobrin::testserver::ServiceHost::Options opt) {
  tobrin::testserver::MediaHost media(opt.dir);
  opt.media_conn = [&media] { return media.media_conn(); };
  tobrin::testserver::ServiceHost host(opt);

  httplib::Server control;
  auto route = [&host, &media](const httplib::Request& req, httplib::Response& res) {
    int status = 0;
    std::string reply;
    if (req.method == "POST" && media.control(req.path, req.body, &status, &reply)) {
      res.status = status;
      res.set_content(reply, "application/json");
      return;
    }
    auto r = host.control(req.method, req.path, req.get_param_value("user"), req.body);
    res.status = r.status;
    res.set_content(r.body, "application/json");
  };
  control.Get(R"(/_peer/.*)", route);
  control.Post(R"(/_peer/.*)", route);
  control.set_payload_max_length(64 << 20);  // hosted media files arrive in the body
  const int control_port = control.bind_to_any_port("127.0.0.1");
  if (control_port <= 0) peers::peer_refuse("tobrin_fake_service: cannot listen for control");
  std::thread listener([&control] { control.listen_after_bind(); });
  // Every task ends before the exit: the library sends under way, then the
  // control routes (a route waiting on a send returns once it ends), then
  // the service's peers, server and media hosts as they go out of scope.
  const auto stop = [&] {
    host.stop();
    control.stop();
    listener.join();
  };

  peers::announce_port(host.port(), false);
  std::printf("CONTROL %d\nROOT %s\n", control_port, host.root_hex().c_str());
  std::fflush(stdout);
  std::string why;
  if (!host.start_peers(&why)) {
    std::fprintf(stderr, "tobrin_fake_service: %s\n", why.c_str());
    std::fflush(stderr);
    stop();
    return 1;
  }
  std::printf("MEDIA %d %d\nREADY\n", media.port(1), media.port(2));
  std::fflush(stdout);
  peers::wait_for_input_end();
  stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  peers::peer_init();
  auto o = peers::peer_options(argc, argv, "tobrin_fake_service", {"--dir", "--contacts", "--refs"});
  if (!o.count("--dir") || o["--dir"].empty()) peers::peer_refuse("tobrin_fake_service: --dir D is required");
  tobrin::testserver::ServiceHost::Options opt;
  opt.dir = o["--dir"];
  opt.contacts = count_arg(o, "--contacts", 2, 0, 97);
  opt.refs = count_arg(o, "--refs", 6, 1, 64);
  const int status = serve(std::move(opt));
  if (status == 0) {
    std::printf("STOPPED\n");
    std::fflush(stdout);
  }
  return status;
}
