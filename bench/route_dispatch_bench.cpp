// The window's route lookup: the requests of all 186 table rows, each asked
// as its match kind says, found through the route registry (its GET rows
// before and after the static files, its POST rows), beside its floor in the
// same run: the same requests matched against one flat array of the same
// (method, path, kind) entries with the same compare function. Goal: p50 of
// the registry <= 2 x p50 of the flat array. Timed in turns.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/frame.hpp"
#include "webserver/route_registry.hpp"
#include "webserver/window_server.hpp"

namespace ws = kavio::webserver;

namespace {

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct FlatEntry {
  std::string method, path;
  ws::RouteMatch match;
};

ws::Request request_for(const ws::RouteRow& row) {
  ws::Request req;
  req.method = std::string(row.method);
  req.path = std::string(row.path);
  if (row.match == ws::RouteMatch::Path) req.query = "x=1";
  if (row.match == ws::RouteMatch::Prefix) req.path += "probe";
  if (row.match == ws::RouteMatch::ModulesConnections) req.path = "/api/modules/all/connections";
  req.target = req.query.empty() ? req.path : req.path + "?" + req.query;
  return req;
}

const ws::BoundRoute* through_registry(const ws::RouteRegistry& reg, const ws::Request& req) {
  if (req.method == "POST") return reg.find_post(req);
  if (const auto* r = reg.find_get_before_static(req)) return r;
  return reg.find_get(req);
}

const FlatEntry* through_flat(const std::vector<FlatEntry>& flat, const ws::Request& req) {
  for (const auto& e : flat)
    if (e.method == req.method && ws::route_matches(e.match, e.path, req)) return &e;
  return nullptr;
}

void BM_RegistryAgainstAFlatArray(benchmark::State& state) {
  // Every row bound, built or not, so that both sides find all 186.
  const ws::RouteRegistry registry([](const ws::RouteRow&) -> ws::RouteHandler {
    return [](ws::WindowServer&, ws::Exchange&) {};
  });
  std::vector<FlatEntry> flat;
  std::vector<ws::Request> requests;
  for (const auto& row : ws::ROUTE_TABLE()) {
    flat.push_back({std::string(row.method), std::string(row.path), row.match});
    requests.push_back(request_for(row));
  }
  for (const auto& req : requests)
    if (!through_registry(registry, req) || !through_flat(flat, req))
      throw std::runtime_error("a row's request misses: " + req.method + " " + req.target);

  constexpr int PASSES = 20;
  const auto timed = [](const auto& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < PASSES; ++i) fn();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / PASSES;
  };
  std::vector<double> registry_us, flat_us;
  for (auto _ : state) {
    flat_us.push_back(timed([&] {
      for (const auto& req : requests) benchmark::DoNotOptimize(through_flat(flat, req));
    }));
    registry_us.push_back(timed([&] {
      for (const auto& req : requests) benchmark::DoNotOptimize(through_registry(registry, req));
    }));
  }
  const double got = p50(registry_us), floor = p50(flat_us);
  state.counters["registry_p50_us"] = got;
  state.counters["flat_p50_us"] = floor;
  state.counters["ratio"] = floor > 0 ? got / floor : 0;
  state.counters["goal_ratio"] = 2.0;
}
BENCHMARK(BM_RegistryAgainstAFlatArray)->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
