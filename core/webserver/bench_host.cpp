// A window server for the benchmark scripts: no token, a given webui folder
// and database, the bound port printed on the first line. Ends on SIGTERM.
// With --wal-writer yes a writer connection stays open beside it with its
// commits still in the write-ahead log, as in a running daemon whose jobs
// write. --cache-window-ms 0 keeps no heavy read's answer (a comparison
// run). SIGUSR1 prints "heavy reads <n>" and "thread index builds <n>": the
// heavy reads made and the thread index pages built so far.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "store/db.hpp"
#include "threads/views/thread_index.hpp"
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
    else if (k == "--cache-window-ms") p.heavy_read_cache_window = std::chrono::milliseconds(std::atoll(v.c_str()));
  }
  kavio::util::ignore_sigpipe();
  // Blocked before any thread starts, so only the reporter below takes it.
  sigset_t report;
  sigemptyset(&report);
  sigaddset(&report, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &report, nullptr);
  const auto db_path = p.db_path;
  auto server = kavio::webserver::make_server(nlohmann::ordered_json::object(), std::move(p));
  std::thread([&server, report] {
    for (int sig = 0;;) {
      if (sigwait(&report, &sig) != 0) continue;
      std::printf("heavy reads %llu\nthread index builds %llu\n",
                  static_cast<unsigned long long>(server->heavy_reads_made()),
                  static_cast<unsigned long long>(kavio::threads::index_builds_made()));
      std::fflush(stdout);
    }
  }).detach();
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
