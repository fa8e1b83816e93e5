// The knowledge routes at size, as p50/p95 of alternating timed runs in one
// process:
// - the graph map's overview over 20,000 nodes and 60,000 edges (what
//   GET /api/graph/map?scope=all builds), beside bare prepared statements
//   reading the same active nodes and edges in one read transaction plus one
//   rehydration batch of the labels. Goal: at most 2x.
// - GET /api/corpus/file of a 1 MiB text on a real window server, beside
//   nginx serving the same file, each over a fresh loopback connection with
//   the same client. Goal: at most 2x. (The route's floor is a server doing
//   the same walk to the bytes and sending them, not a bare read: a floor
//   with no socket left the route's own transfer out of it.) Without nginx
//   the measure is not taken and the program says so.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "privacy/scrub.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"
#include "util/process.hpp"
#include "views/graph_map.hpp"
#include "webserver/test_client.hpp"
#include "routes/corpus_file.hpp"
#include "webserver/window_server.hpp"

using nlohmann::ordered_json;
namespace store = kavio::store;
namespace ws = kavio::webserver;

namespace {

// Measures two routes, each against a floor doing comparable work, and prints p50, p95 and the
// ratio of the medians. The graph map runs in process on a generated database, beside bare
// statements on the same file; the corpus file goes over loopback from a real server thread,
// beside an nginx child serving the same folder. Both pairs pass through time_alternating, which
// interleaves the two sides. A reply of the wrong shape aborts the program, so a broken route
// cannot yield a fast figure.
struct Stats {
  double p50, p95;
};

// The list must not be empty. Twelve runs give index 6 for p50 and index 11, the slowest, for p95;
// thirty runs give 15 and 28.
Stats stats_of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, static_cast<std::size_t>(ms.size() * 0.95))]};
}

// Each side runs once untimed, so first-use costs such as cold caches stay out of the samples.
// Taking turns afterwards spreads a change in machine load over both.
std::pair<Stats, Stats> time_alternating(int runs, const std::function<void()>& a, const std::function<void()>& b) {
  std::vector<double> ms_a, ms_b;
  a();
  b();
  const auto timed = [](const std::function<void()>& fn, std::vector<double>& into) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  };
  for (int i = 0; i < runs; ++i) {
    timed(a, ms_a);
    timed(b, ms_b);
  }
  return {stats_of(std::move(ms_a)), stats_of(std::move(ms_b))};
}

// a is the route and b the floor. A missed goal is only printed; it does not change the exit code.
void report(const char* what, const char* floor, const Stats& a, const Stats& b) {
  const double ratio = a.p50 / b.p50;
  std::printf("%-52s p50 %9.3f ms  p95 %9.3f ms\n", what, a.p50, a.p95);
  std::printf("%-52s p50 %9.3f ms  p95 %9.3f ms\n", floor, b.p50, b.p95);
  std::printf("%-52s %.2fx  goal <= 2x  %s\n", "ratio (p50)", ratio, ratio <= 2.0 ? "met" : "MISSED");
}

constexpr int NODES = 20000;
constexpr int EDGES = 60000;

// Builds a graph whose labels and properties hold real aliases, so restoring names has work to do
// in both the route and the floor.
void fill_graph(store::Db& con) {
  std::vector<std::string> aliases;
  for (int i = 0; i < 50; ++i)
    aliases.push_back(kavio::privacy::add_entity(con, "Person Number " + std::to_string(i), "person", "friend"));
  // SQLite rejects BEGIN inside an open transaction, so whatever add_entity left open is closed
  // before the bulk insert starts.
  con.commit();
  con.begin();
  const char* types[] = {"person", "place", "event", "claim", "goal", "obligation", "promise", "topic"};
  auto ns = con.prepare(
      "INSERT INTO graph_nodes (id, type, node_key, label, props, confidence, evidence, user_confirmed, status, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 0.7, '[]', ?6, 'active', '2026-01-01T00:00:00Z', "
      "'2026-01-01T00:00:00Z')");
  for (int i = 1; i <= NODES; ++i) {
    // Types cycle by i % 8, so node 3 is a claim and node 4 a goal. Node 1 would be a place by
    // that rule, but it is forced to a person and gets the key "owner".
    const std::string type = i == 1 ? "person" : types[i % 8];
    std::string props = "{}";
    if (type == "claim") props = R"({"_model": {"value": "likes tea with )" + aliases[i % 50] + R"("}})";
    if (type == "goal") props = R"({"_model": {"title": "run a race"}})";
    // Every fifth label begins with an alias, and every seventh node is confirmed by the user.
    ns.bind_all({i, type, i == 1 ? std::string("owner") : "k" + std::to_string(i),
                 (i % 5 == 0 ? aliases[i % 50] + " " : std::string()) + "node " + std::to_string(i), props, i % 7 == 0});
    ns.run();
    ns.reset();
  }
  auto es = con.prepare(
      "INSERT INTO graph_edges (src_id, dst_id, type, props, confidence, evidence, user_confirmed, status, created_at, "
      "updated_at) VALUES (?1, ?2, 'related_to', '{}', 0.6, '[]', 0, 'active', '2026-01-01T00:00:00Z', "
      "'2026-01-01T00:00:00Z')");
  // Three edges out of every node, to three distinct others.
  for (int i = 0; i < EDGES; ++i) {
    // The round shifts the target by 1, 5000 or 9999 places, so node 1 points at 2, 5001 and
    // 10000. No shift is a multiple of NODES, so no edge points back at its own source; a change
    // to NODES or 4999 has to keep that true.
    const int from = i % NODES, round = i / NODES;
    es.bind_all({1 + from, 1 + (from + 1 + round * 4999) % NODES});
    es.run();
    es.reset();
  }
  con.commit();
}

void map_bench(const std::filesystem::path& dir) {
  const std::string path = store::testing::fresh_db_copy(dir, "map.db");
  {
    store::Db con = store::Db::open(path);
    // The filling connection ends with this block, before the timed runs open their own.
    fill_graph(con);
  }
  const auto now = *kavio::util::parse_iso_utc("2026-03-10T12:00:00Z");
  std::size_t edges_seen = 0;
  const auto route = [&] {
    // Opening the database is part of the sample here and in the floor, so it weighs on both
    // sides.
    store::Db con = store::Db::open(path);
    const auto reply = kavio::views::graph_map(con, {{"scope", "all"}}, now);
    // The reply is its written text; the counts close it.
    const std::string tail = "\"total_nodes\": " + std::to_string(NODES) + ", \"total_edges\": ";
    // The search string includes the spaces after the colons, so a change in how the reply is
    // written would abort here. Searching from the end finds the closing counts, and stoul then
    // stops at the first character that is not a digit.
    const auto at = reply.text.rfind(tail);
    if (reply.status != 200 || at == std::string::npos) std::abort();
    edges_seen = std::stoul(reply.text.substr(at + tail.size()));
  };
  const auto bare = [&] {
    store::Db con = store::Db::open(path);
    // One transaction gives both SELECTs the same snapshot.
    con.begin();
    std::vector<std::string> labels;
    std::size_t n = 0;
    auto ns = con.prepare(
        "SELECT id, type, label, props, confidence, user_confirmed FROM graph_nodes WHERE status = 'active' ORDER BY id");
    while (ns.step()) {
      labels.push_back(ns.get_text(2));
      // Folding a bit of each row into n makes the loop read a column; n is checked below, which
      // keeps the sum in use.
      n += static_cast<std::size_t>(ns.get_int(0) & 1);
    }
    const auto restored = kavio::privacy::rehydrate_many(con, labels);
    // The joins drop an edge when either of its ends is inactive, even if the edge itself is
    // active.
    auto es = con.prepare(
        "SELECT e.id, e.src_id, e.dst_id, e.type, e.confidence, e.user_confirmed FROM graph_edges e "
        "JOIN graph_nodes a ON a.id = e.src_id JOIN graph_nodes b ON b.id = e.dst_id "
        "WHERE e.status = 'active' AND a.status = 'active' AND b.status = 'active' ORDER BY e.id");
    while (es.step()) n += static_cast<std::size_t>(es.get_int(1) & 1);
    con.rollback();
    if (restored.size() != NODES || n == 0) std::abort();
  };
  const auto [r, b] = time_alternating(12, route, bare);
  std::printf("map overview: %d nodes, %zu edges\n", NODES, edges_seen);
  report("GET /api/graph/map?scope=all", "bare reads in one transaction + one rehydration", r, b);
}

// A free loopback port (the kernel's pick, released for nginx to bind).
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // The zeroed address leaves the port at 0, which asks the kernel to choose one; getsockname then
  // reads the choice back. If either call fails the result is 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// nginx in the foreground of a child of ours, one worker, serving `root`.
class Nginx {
 public:
  // A missing binary, a failed start or no answer in time all leave up_ false without throwing, so
  // the caller has to ask up() before using the port.
  Nginx(const std::filesystem::path& dir, const std::filesystem::path& root) {
    const auto bin = kavio::util::which("nginx", "/usr/sbin:/usr/bin:/sbin:/bin");
    if (!bin) return;
    std::filesystem::create_directories(dir);
    port_ = free_port();
    {
      std::ofstream conf(dir / "nginx.conf");
      // Run as root, its worker would drop to an unprivileged user that
      // cannot reach this run's private folders.
      if (::geteuid() == 0) conf << "user root root;\n";
      conf << "worker_processes 1;\nmaster_process on;\npid " << (dir / "nginx.pid").string() << ";\n"
           << "error_log " << (dir / "error.log").string() << ";\nevents { worker_connections 64; }\nhttp {\n"
           << "  access_log off;\n  sendfile on;\n  types { text/plain md; }\n";
      // The built-in temp paths are often writable only by root, so each one is moved into this
      // run's folder.
      for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        conf << "  " << t << "_temp_path " << (dir / t).string() << ";\n";
      conf << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << root.string() << ";\n"
           << "    add_header Cache-Control no-store;\n  }\n}\n";
    }
    kavio::util::ProcessOptions o;
    // "daemon off;" keeps the master as our direct child. Otherwise nginx would fork and exit, and
    // the destructor would signal a process that is no longer the server.
    if (!kavio::util::spawn_piped({*bin, "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                                   (dir / "error.log").string(), "-g", "daemon off;"},
                                  o, child_))
      return;
    // Up when it answers; a generous bound for a busy machine.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      try {
        ws::testing::Client c(port_);
        c.send(ws::testing::request("GET", "/", {"Host: 127.0.0.1"}));
        // Any status counts as up. The root folder has no index page, so even a refusal of "/"
        // shows that nginx is answering.
        if (c.read_response().status != 0) {
          up_ = true;
          return;
        }
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Nginx() {
    // Without a child there is nothing to stop, and kill() with 0 or a negative pid would reach
    // whole groups of processes.
    if (child_.pid <= 0) return;
    ::kill(child_.pid, SIGQUIT);
    int status = 0;
    // SIGQUIT lets nginx finish gracefully. The wait is repeated when a signal interrupts it, so
    // the child is reaped before the pipes close and the folder is removed.
    while (::waitpid(child_.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (child_.out >= 0) ::close(child_.out);
    if (child_.err >= 0) ::close(child_.err);
  }
  // A copy would stop and reap the same child twice.
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  bool up() const { return up_; }
  int port() const { return port_; }

 private:
  kavio::util::PipedChild child_;
  int port_ = 0;
  bool up_ = false;
};

void corpus_bench(const std::filesystem::path& dir) {
  // Resolved once, so the configured root and the path in the request are spelled the same way.
  const auto folder = std::filesystem::canonical(dir) / "texts";
  std::filesystem::create_directories(folder / "notes");
  const auto file = folder / "notes" / "big.md";
  {
    std::ofstream out(file, std::ios::binary);
    std::string line = "A line of the owner's notes about the boiler, the garden and the school run.\n";
    std::string body;
    while (body.size() + line.size() <= 1024 * 1024) body += line;
    // The loop stops before a line would pass 1 MiB, and the rest is padded with "x" to exactly
    // 1,048,576 bytes, which is the max_file_kb of 1024 set below.
    body.resize(1024 * 1024, 'x');
    out << body;
  }
  Nginx nginx(dir / "nginx", folder);
  if (!nginx.up()) {
    std::printf("GET /api/corpus/file (1 MiB): not measured: nginx is not installed or did not start\n");
    return;
  }
  const std::string db = store::testing::fresh_db_copy(dir, "corpus.db");
  ws::ServerParams p;
  // Port 0 lets the system choose; the real number is read from the server once it is made.
  p.port = 0;
  p.db_path = db;
  p.cfg_path = (dir / "config.yaml").string();
  p.token = "bench-token";
  kavio::routes::corpus_routes::register_corpus_routes();
  auto server = ws::make_server(
      ordered_json{{"corpus", {{"roots", {folder.string()}}, {"max_file_kb", 1024}}}}, std::move(p));
  const int port = server->port();
  // The thread uses the server by reference, so it must be joined before the server is destroyed.
  std::thread serving([&] { server->serve_forever(); });
  const std::string target = "/api/corpus/file?ref=corpus:" + file.string();
  const auto route = [&] {
    ws::testing::Client c(port);
    c.send(ws::testing::request("GET", target,
                                {"Host: 127.0.0.1:" + std::to_string(port), "Cookie: kavio_session=bench-token"}));
    const auto r = c.read_response();
    // The route's body may be larger than the file but not smaller, while nginx must return
    // exactly the file's bytes.
    if (r.status != 200 || r.body.size() < 1024 * 1024) std::abort();
  };
  const std::string floor_host = "Host: 127.0.0.1:" + std::to_string(nginx.port());
  const auto floor = [&] {
    ws::testing::Client c(nginx.port());
    c.send(ws::testing::request("GET", "/notes/big.md", {floor_host}));
    const auto r = c.read_response();
    if (r.status != 200 || r.body.size() != 1024 * 1024) std::abort();
  };
  const auto [r, b] = time_alternating(30, route, floor);
  report("GET /api/corpus/file (1 MiB)", "nginx serving the same file", r, b);
  // Shutdown comes first, because join waits for serve_forever to return.
  server->shutdown();
  serving.join();
}

}  // namespace

int main() {
  const auto dir = store::testing::make_temp_dir("kavio-knowledge-routes-bench");
  map_bench(dir);
  corpus_bench(dir);
  // Reached only on a normal end: the aborts above leave the folder behind. By now corpus_bench
  // has returned, so its server and nginx no longer use the folder.
  std::filesystem::remove_all(dir);
  return 0;
}
