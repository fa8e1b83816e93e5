// A window server for the benchmark scripts: no token, a given webui folder
// and database, the bound port printed on the first line. Ends on SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "util/process.hpp"
#include "webserver/window_server.hpp"

int main(int argc, char** argv) {
  kavio::webserver::ServerParams p;
  p.port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") p.port = std::atoi(v.c_str());
    else if (k == "--webui") p.webui_dir = v;
    else if (k == "--db") p.db_path = v;
  }
  kavio::util::ignore_sigpipe();
  auto server = kavio::webserver::make_server(nlohmann::ordered_json::object(), std::move(p));
  std::printf("port %d\n", server->port());
  std::fflush(stdout);
  server->serve_forever();
  return 0;
}
