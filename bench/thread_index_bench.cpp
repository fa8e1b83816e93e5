// Goals of the threads page, each against its own floor in the same run, on
// the busy-owner fixture with a pending case on its commitments:
// - an uncached GET /api/threads over 1,000 candidate threads costs at most
//   12 times the same request over 100, and the statements one index build
//   runs grow only by the 500-id chunks of the bulk reads, never per row;
// - a cached GET /api/threads costs at most 2 times GET /api/product on the
//   same server, one request at a time and at 64 connections at once, where
//   it also serves at least half of /api/product's requests per second;
// - with one thread's chat at 5,000 messages among 200 threads, the uncached
//   index and that thread's detail cost at most 1.2 times the same with the
//   chat at 500 (a page costs what it shows, not the chat's history).
// A run over its goal is reported as an error with the figures.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "engagement/engagement.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/busy_owner.hpp"
#include "threads/views/thread_index.hpp"
#include "util/clock.hpp"
#include "webserver/test_client.hpp"
#include "routes/threads.hpp"
#include "webserver/window_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = kavio::webserver;
using nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;

constexpr const char* TOKEN = "bench-threads";

double ms_since(Steady::time_point t0) { return std::chrono::duration<double, std::milli>(Steady::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// One database: the busy owner (written once, copied) with a pending case on
// each of its first `threads` commitments, served by its own window server.
struct Served {
  std::string db;
  std::unique_ptr<ws::WindowServer> server;
  std::thread serving;

  // With `chat` above 0 every case's obligation cites a message of a chat of
  // its own, and the first one's chat holds `chat` messages from five people.
  std::int64_t big_node = 0;
  Served(const fs::path& home, const std::string& base, int threads, int chat = 0) {
    db = (home / ("threads-" + std::to_string(threads) + "-" + std::to_string(chat) + ".db")).string();
    fs::copy_file(base, db);
    {
      auto con = kavio::store::Db::open(db);
      con.exec("PRAGMA synchronous = OFF");
      con.begin();
      auto rc = con.prepare(
          "INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason, judgment,"
          " operation, state, evidence) VALUES (?, ?, ?, 'at', 'r', 'Keep it moving', 'ask', 'pending', '[]')");
      int i = 0;
      for (const auto& r : con.query("SELECT id FROM graph_nodes WHERE type = 'obligation' AND status = 'active' ORDER BY id "
                                     "LIMIT ?",
                                     {std::int64_t{threads}})) {
        const std::string at = "2026-12-2" + std::to_string(1 + i++ % 5) + "T09:00:00Z";
        rc.bind_all({at, at, r.get_int("id")});
        rc.run();
        rc.reset();
        if (chat > 0) cite_chat(con, r.get_int("id"), i - 1, i == 1 ? chat : 3);
      }
      con.commit();
    }
    ws::ServerParams p;
    p.port = 0;
    p.db_path = db;
    p.cfg_path = (home / "config.yaml").string();
    p.token = std::string(TOKEN);
    kavio::routes::thread_routes::register_thread_routes();
    server = ws::make_server(ordered_json{{"timezone", "UTC"}}, std::move(p));
    serving = std::thread([this] { server->serve_forever(); });
  }
  void cite_chat(kavio::store::Db& con, std::int64_t node, int k, int messages) {
    auto ins = con.prepare(
        "INSERT INTO messages(source, source_record_id, chat_id, sender_raw, sender_name, ts, body, is_from_me,"
        " attachments_meta, conversation_kind, ingested_at) VALUES ('whatsapp', ?, ?, ?, ?, ?, 'See you at the station',"
        " ?, '[]', 'group', ?)");
    const std::string chat_id = "scale-chat-" + std::to_string(k);
    std::int64_t cited = 0;
    for (int m = 0; m < messages; ++m) {
      const bool mine = m % 7 == 0;
      const std::string ts = "2026-11-" + std::string(m * 28 / messages < 9 ? "0" : "") +
                             std::to_string(1 + m * 28 / messages) + "T10:00:00Z";
      const std::string who = "+491555000" + std::to_string(m % 5);
      ins.bind_all({chat_id + "-" + std::to_string(m), chat_id, mine ? std::string("me") : who,
                    mine ? kavio::store::Param() : kavio::store::Param("Person " + std::to_string(m % 5)), ts, mine, ts});
      ins.run();
      ins.reset();
      if (m == messages / 2) cited = con.last_insert_rowid();
    }
    con.exec("UPDATE graph_nodes SET evidence = ? WHERE id = ?",
            {nlohmann::json::array({"messages:" + std::to_string(cited)}).dump(), node});
    if (k == 0) big_node = node;
  }

  ~Served() {
    server->shutdown();
    serving.join();
  }

  // One GET, timed; -1 when it is not answered 200.
  double get(const std::string& target) {
    const auto t0 = Steady::now();
    ws::testing::Client cl(server->port());
    cl.send(ws::testing::request(
        "GET", target, {"Host: 127.0.0.1:" + std::to_string(server->port()), std::string("Cookie: kavio_session=") + TOKEN}));
    const auto r = cl.read_response();
    const double ms = ms_since(t0);
    return r.status == 200 ? ms : -1;
  }

  // The statements of one uncached index build (every state, so that the
  // page's revisions are read too) on a connection of its own.
  std::size_t items = 0;
  std::size_t statements() {
    auto con = kavio::store::Db::open(db);
    kavio::util::SystemClock clock;
    std::size_t n = 0;
    con.set_trace([&n](std::string_view) { ++n; });
    kavio::threads::IndexRequest all;
    all.state = "all";
    const auto page = kavio::threads::_index(con, clock, all);
    con.set_trace(nullptr);
    items = page["items"].size();
    benchmark::DoNotOptimize(page);
    return n;
  }
};

struct World {
  fs::path home;
  std::unique_ptr<Served> small, large, chat500, chat5000;
  World() {
    home = kavio::store::testing::make_temp_dir("kavio-thread-index-bench");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("KAVIO_KEYCHAIN", "file", 1);
    ::setenv("KAVIO_KEYCHAIN_FILE", (home / "kc.json").c_str(), 1);
    kavio::threads::thread_care::set_engagement_seam(kavio::engagement::thread_care_part());
    const std::string base = (home / "busy-owner.db").string();
    // A quarter of the busy owner still holds more than 1,000 commitments.
    kavio::testing::peers::write_busy_owner(base, 7, 0.25);
    small = std::make_unique<Served>(home, base, 100);
    large = std::make_unique<Served>(home, base, 1000);
    chat500 = std::make_unique<Served>(home, base, 200, 500);
    chat5000 = std::make_unique<Served>(home, base, 200, 5000);
  }
  ~World() {
    small.reset();
    large.reset();
    chat500.reset();
    chat5000.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

World& world() {
  static World w;
  return w;
}

void BM_UncachedIndexThousandAgainstHundred(benchmark::State& state) {
  auto& w = world();
  std::vector<double> big, floor;
  for (auto _ : state) {
    kavio::threads::clear_index_cache();
    const double f = w.small->get("/api/threads?state=all");
    kavio::threads::clear_index_cache();
    const double b = w.large->get("/api/threads?state=all");
    if (f < 0 || b < 0) {
      state.SkipWithError("GET /api/threads failed");
      return;
    }
    floor.push_back(f);
    big.push_back(b);
    state.SetIterationTime(b / 1000.0);
  }
  const double m = median(big), fl = median(floor);
  const double ratio = fl > 0 ? m / fl : 0.0;
  const auto s100 = w.small->statements(), s1000 = w.large->statements();
  state.counters["median_ms_1000"] = m;
  state.counters["median_ms_100"] = fl;
  state.counters["ratio"] = ratio;
  state.counters["goal"] = 12;
  state.counters["statements_100"] = static_cast<double>(s100);
  state.counters["statements_1000"] = static_cast<double>(s1000);
  state.counters["page_rows"] = static_cast<double>(w.large->items);
  static std::string error;
  // Each bulk read of candidate ids takes one more statement per 500 ids; a
  // growth beyond a few dozen is a statement per row.
  if (s1000 > s100 + 40) {
    error = "statements grow from " + std::to_string(s100) + " to " + std::to_string(s1000) + ": one per row";
    state.SkipWithError(error.c_str());
  } else if (ratio > 12) {
    error = "uncached index at " + std::to_string(ratio) + "x the 100-thread floor, over 12x (" + std::to_string(m) +
            " ms against " + std::to_string(fl) + " ms)";
    state.SkipWithError(error.c_str());
  }
}
BENCHMARK(BM_UncachedIndexThousandAgainstHundred)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_CachedIndexAgainstProduct(benchmark::State& state) {
  auto& w = world();
  kavio::threads::clear_index_cache();
  if (w.large->get("/api/threads") < 0) {
    state.SkipWithError("GET /api/threads failed");
    return;
  }
  std::vector<double> cached, product;
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) {
      cached.push_back(w.large->get("/api/threads"));
      product.push_back(w.large->get("/api/product"));
    }
    state.SetIterationTime(cached.back() / 1000.0);
  }
  if (std::min(*std::min_element(cached.begin(), cached.end()), *std::min_element(product.begin(), product.end())) < 0) {
    state.SkipWithError("a GET failed");
    return;
  }
  // Where a cached answer's time goes: the cache itself on a connection that
  // has read the schema, and the first statement of a fresh connection (the
  // request's own), which loads the schema.
  kavio::util::SystemClock clock;
  std::vector<double> warm, fresh;
  {
    auto con = kavio::store::open_db(w.large->db);
    benchmark::DoNotOptimize(kavio::threads::index_stamp(con));
    for (int i = 0; i < 20; ++i) {
      const auto t0 = Steady::now();
      benchmark::DoNotOptimize(kavio::threads::index(con, clock, kavio::threads::IndexRequest{}));
      warm.push_back(ms_since(t0));
    }
  }
  for (int i = 0; i < 20; ++i) {
    auto con = kavio::store::open_db(w.large->db);
    const auto t0 = Steady::now();
    benchmark::DoNotOptimize(kavio::threads::index_stamp(con));
    fresh.push_back(ms_since(t0));
  }
  const double c = median(cached), p = median(product);
  const double ratio = p > 0 ? c / p : 0.0;
  state.counters["median_ms_cached"] = c;
  state.counters["median_ms_product"] = p;
  state.counters["warm_cached_index_ms"] = median(warm);
  state.counters["fresh_first_statement_ms"] = median(fresh);
  state.counters["ratio"] = ratio;
  state.counters["goal"] = 2;
  static std::string error;
  if (ratio > 2) {
    error = "cached index at " + std::to_string(ratio) + "x GET /api/product, over 2x (" + std::to_string(c) + " ms against " +
            std::to_string(p) + " ms; the cache itself " + std::to_string(median(warm)) +
            " ms, a fresh connection's first statement " + std::to_string(median(fresh)) + " ms)";
    state.SkipWithError(error.c_str());
  }
}
BENCHMARK(BM_CachedIndexAgainstProduct)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// `connections` keep-alive clients asking for `target` for `seconds`: the
// answers per second and the 99th percentile of their round trips.
struct Load {
  double per_second = 0, p50_ms = 0, p99_ms = 0;
  bool all_ok = true;
};
Load load(int port, const std::string& target, int connections, double seconds) {
  const std::string req = ws::testing::request(
      "GET", target, {"Host: 127.0.0.1:" + std::to_string(port), std::string("Cookie: kavio_session=") + TOKEN});
  std::vector<std::vector<double>> times(static_cast<std::size_t>(connections));
  std::atomic<bool> ok{true};
  const auto t0 = Steady::now();
  const auto until = t0 + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < connections; ++c)
      clients.emplace_back([&, c] {
        ws::testing::Client cl(port);
        cl.set_timeout(30);
        while (Steady::now() < until) {
          const auto s = Steady::now();
          cl.send(req);
          if (cl.read_response().status != 200) {
            ok = false;
            return;
          }
          times[static_cast<std::size_t>(c)].push_back(ms_since(s));
        }
      });
  }
  const double elapsed = ms_since(t0) / 1000.0;
  std::vector<double> all;
  for (auto& t : times) all.insert(all.end(), t.begin(), t.end());
  std::sort(all.begin(), all.end());
  Load l;
  l.all_ok = ok && !all.empty();
  if (all.empty()) return l;
  l.per_second = static_cast<double>(all.size()) / elapsed;
  l.p50_ms = all[all.size() / 2];
  l.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return l;
}

// Three rounds, each measuring both routes back to back, so that a
// neighbour's burst spoils a round and not the result; the median round's
// ratios are reported.
void BM_CachedIndexAt64Connections(benchmark::State& state) {
  auto& w = world();
  kavio::threads::clear_index_cache();
  if (w.large->get("/api/threads") < 0) {
    state.SkipWithError("GET /api/threads failed");
    return;
  }
  std::vector<double> p99_ratio, rps_ratio;
  Load last_index, last_product;
  for (auto _ : state) {
    last_product = load(w.large->server->port(), "/api/product", 64, 2.0);
    last_index = load(w.large->server->port(), "/api/threads", 64, 2.0);
    if (!last_product.all_ok || !last_index.all_ok) {
      state.SkipWithError("a request at 64 connections was not answered 200");
      return;
    }
    p99_ratio.push_back(last_index.p99_ms / last_product.p99_ms);
    rps_ratio.push_back(last_index.per_second / last_product.per_second);
    state.SetIterationTime(4.0);
  }
  const double p99 = median(p99_ratio), rps = median(rps_ratio);
  state.counters["index_per_second"] = last_index.per_second;
  state.counters["product_per_second"] = last_product.per_second;
  state.counters["index_p99_ms"] = last_index.p99_ms;
  state.counters["product_p99_ms"] = last_product.p99_ms;
  state.counters["p99_ratio"] = p99;
  state.counters["p99_goal"] = 2;
  state.counters["rps_ratio"] = rps;
  state.counters["rps_goal"] = 0.5;
  static std::string error;
  if (p99 > 2 || rps < 0.5) {
    error = "cached index at 64 connections: p99 " + std::to_string(p99) + "x GET /api/product (goal <= 2), " +
            std::to_string(rps) + "x its requests per second (goal >= 0.5)";
    state.SkipWithError(error.c_str());
  }
}
BENCHMARK(BM_CachedIndexAt64Connections)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// One figure of a thread whose chat holds 5,000 messages against the same
// with 500: the uncached index, or that thread's detail.
void chat_scale(benchmark::State& state, bool detail) {
  auto& w = world();
  const std::string target500 =
      detail ? "/api/threads/detail?node_id=" + std::to_string(w.chat500->big_node) : std::string("/api/threads");
  const std::string target5000 =
      detail ? "/api/threads/detail?node_id=" + std::to_string(w.chat5000->big_node) : std::string("/api/threads");
  std::vector<double> at500, at5000;
  for (auto _ : state) {
    kavio::threads::clear_index_cache();
    at500.push_back(w.chat500->get(target500));
    kavio::threads::clear_index_cache();
    at5000.push_back(w.chat5000->get(target5000));
    if (std::min(at500.back(), at5000.back()) < 0) {
      state.SkipWithError("a GET failed");
      return;
    }
    state.SetIterationTime(at5000.back() / 1000.0);
  }
  const double small = median(at500), big = median(at5000), ratio = big / small;
  state.counters["ms_500"] = small;
  state.counters["ms_5000"] = big;
  state.counters["ratio"] = ratio;
  state.counters["goal"] = 1.2;
  static std::string error[2];
  if (ratio > 1.2) {
    error[detail] = std::string(detail ? "detail" : "uncached index") + " with a chat of 5,000 at " +
                    std::to_string(ratio) + "x the same with 500, over 1.2x (" + std::to_string(big) + " ms against " +
                    std::to_string(small) + " ms)";
    state.SkipWithError(error[detail].c_str());
  }
}

void BM_UncachedIndexWithAChatOf5000Against500(benchmark::State& state) { chat_scale(state, false); }
BENCHMARK(BM_UncachedIndexWithAChatOf5000Against500)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

void BM_DetailWithAChatOf5000Against500(benchmark::State& state) { chat_scale(state, true); }
BENCHMARK(BM_DetailWithAChatOf5000Against500)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
