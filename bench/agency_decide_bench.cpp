// The owner's "Do it" on one waiting internal action through the window
// route (POST /api/agency/decide, over loopback, which also runs the approved
// row) against the same guarded update, feedback insert and commit run bare
// on the same store in the same run. Goal: the route's decision step alone
// (the guarded update and feedback row through the ledger, and its commit)
// <= 1.5x median bare. The whole route, decision and execution pass, is
// reported beside it, with the write commits of the route (the decision's
// and the execution pass's) and of the step alone.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "actions/ledger_claims.hpp"
#include "store/db.hpp"
#include "store/tally.hpp"
#include "store/testing/store_testing.hpp"
#include "webserver/test_client.hpp"
#include "routes/agency.hpp"
#include "webserver/window_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = kavio::webserver;
using Clock = std::chrono::steady_clock;

double seconds_of(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::int64_t waiting_archive(kavio::store::Db& con) {
  con.exec("INSERT INTO action_outbox (created_at, updated_at, action_type, target, params, status, disposition)"
           " VALUES ('2026-03-10T11:00:00Z', '2026-03-10T11:00:00Z', 'promise.archive', '',"
           " '{\"promise_ids\": [], \"reason\": \"done\"}', 'proposed', 'notify_confirm')");
  const auto id = con.last_insert_rowid();
  con.commit();
  return id;
}

void BM_DecideApproveAgainstBareUpdate(benchmark::State& state) {
  const fs::path home = kavio::store::testing::make_temp_dir("kavio-decide-bench");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("KAVIO_KEYCHAIN", "file", 1);
  ::setenv("KAVIO_KEYCHAIN_FILE", (home / "kc.json").c_str(), 1);
  const std::string db = kavio::store::testing::fresh_db_copy(home / "data");
  ws::ServerParams p;
  p.port = 0;
  p.db_path = db;
  p.cfg_path = (home / "config.yaml").string();
  p.token = std::string("bench-token");
  kavio::routes::agency_routes::register_agency_routes();
  auto server = ws::make_server(nlohmann::ordered_json::object(), std::move(p));
  std::thread serving([&] { server->serve_forever(); });
  auto con = kavio::store::Db::open(db);
  std::vector<double> route, bare, decision;
  std::uint64_t route_commits = 0, decision_commits = 0, taps = 0;
  const kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-03-10T12:00:00Z")};
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      const auto id = waiting_archive(con);
      const std::string body = R"({"action_id": )" + std::to_string(id) + R"(, "decision": "approve"})";
      const std::string tap = ws::testing::request(
          "POST", "/api/agency/decide",
          {"Host: 127.0.0.1:" + std::to_string(server->port()), "Cookie: kavio_session=bench-token",
           "Content-Type: application/json", "Content-Length: " + std::to_string(body.size())},
          body);
      const std::uint64_t commits_before = kavio::store::commits_made();
      route.push_back(seconds_of([&] {
        ws::testing::Client cl(server->port());
        cl.send(tap);
        if (cl.read_response().status != 200) state.SkipWithError("decision refused");
      }));
      route_commits += kavio::store::commits_made() - commits_before;
      ++taps;
      const auto other = waiting_archive(con);
      bare.push_back(seconds_of([&] {
        kavio::store::ImmediateTx tx(con);
        con.exec("UPDATE action_outbox SET status = 'approved', updated_at = ?1, approved_at = ?1,"
                 " approved_by = 'owner', failure = '', not_before = NULL WHERE id = ?2 AND status = 'proposed'",
                 {std::string("2026-03-10T12:00:00Z"), other});
        con.exec("INSERT INTO feedback (rec_id, ts, signal, reason) VALUES (NULL, ?, 'confirm', ?)",
                 {std::string("2026-03-10T12:00:00Z"), "action:" + std::to_string(other)});
        tx.commit();
      }));
      // The route's own decision step alone: no loopback, no execution pass.
      const auto third = waiting_archive(con);
      const std::uint64_t step_before = kavio::store::commits_made();
      decision.push_back(seconds_of([&] {
        kavio::store::ImmediateTx tx(con);
        if (kavio::actions::ledger::decide_waiting(con, clock, third, true))
          con.exec("INSERT INTO feedback (rec_id, ts, signal, reason) VALUES (NULL, ?, 'confirm', ?)",
                   {std::string("2026-03-10T12:00:00Z"), "action:" + std::to_string(third)});
        tx.commit();
      }));
      decision_commits += kavio::store::commits_made() - step_before;
      // The two rows approved bare would wait for the next tap's execution
      // pass, which would then run three rows instead of its own one.
      con.exec("DELETE FROM action_outbox WHERE id IN (?, ?)", {other, third});
      con.commit();
    }
  }
  server->shutdown();
  serving.join();
  server.reset();
  con.close();
  std::error_code ec;
  fs::remove_all(home, ec);
  const double r = median(route), b = median(bare), d = median(decision);
  std::fprintf(stderr, "median route %.1f us, decision step %.1f us, bare %.1f us: route %.2fx, decision %.2fx\n",
               r * 1e6, d * 1e6, b * 1e6, r / b, d / b);
  const double per_tap = taps ? static_cast<double>(route_commits) / taps : 0;
  const double per_step = taps ? static_cast<double>(decision_commits) / taps : 0;
  std::fprintf(stderr, "write commits per tap: %.2f (the decision %.2f, the execution pass %.2f)\n", per_tap, per_step,
               per_tap - per_step);
  state.counters["commits_per_tap"] = per_tap;
  state.counters["decision_commits"] = per_step;
  state.counters["route_us"] = r * 1e6;
  state.counters["decision_us"] = d * 1e6;
  state.counters["bare_us"] = b * 1e6;
  state.counters["route_ratio"] = r / b;
  state.counters["execution_commits"] = per_tap - per_step;
  state.counters["ratio"] = d / b;
  state.counters["goal"] = 1.5;
  static std::string error;
  error = "the decision at " + std::to_string(d / b) + "x the bare update, over 1.5x";
  if (d / b > 1.5) state.SkipWithError(error.c_str());
}
BENCHMARK(BM_DecideApproveAgainstBareUpdate)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
