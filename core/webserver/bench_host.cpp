// A window server for the benchmark scripts: no token, a given webui folder
// and database, the bound port printed on the first line. Ends on SIGTERM.
// With --wal-writer yes a writer connection stays open beside it with its
// commits still in the write-ahead log, as in a running daemon whose jobs
// write.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "store/db.hpp"
#include "util/process.hpp"
#include "webserver/window_server.hpp"

int main(int argc, char** argv) {
  kavio::webserver::ServerParams p;
  p.port = 0;
  bool wal_writer = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") p.port = std::atoi(v.c_str());
    else if (k == "--webui") p.webui_dir = v;
    else if (k == "--db") p.db_path = v;
    else if (k == "--wal-writer") wal_writer = v == "yes";
  }
  kavio::util::ignore_sigpipe();
  const auto db_path = p.db_path;
  auto server = kavio::webserver::make_server(nlohmann::ordered_json::object(), std::move(p));
  std::optional<kavio::store::Db> writer;
  if (wal_writer) {
    writer = kavio::store::open_db(db_path);
    writer->exec("PRAGMA wal_autocheckpoint=0");
    for (int i = 0; i < 64; ++i) {
      kavio::store::kv_set(*writer, "bench.wal." + std::to_string(i), std::string(512, 'w'));
      writer->commit();
    }
  }
  std::printf("port %d\n", server->port());
  std::fflush(stdout);
  server->serve_forever();
  return 0;
}
