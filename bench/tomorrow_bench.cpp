// Tomorrow's work case through the window server, as p50/p95 of timed runs
// in one process, beside floors from the same server and run:
// - POST /api/day/tomorrow/retry against a planner that answers at once,
//   against one GET /api/product round trip + the planner on the same draft
//   in-process + the claim and the save as two bare committed transactions
//   (goal: p50 <= 1.5 x the floor's p50);
// - GET /api/day.tomorrow.work against one GET /api/product round trip + the
//   handle's reads done bare (the case row, the blocks for the fingerprint,
//   the slot query) (goal: p50 <= 2 x the floor's p50).
// Every request is a fresh loopback connection, as the window makes them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agenda/planner/day_planner.hpp"
#include "agenda/store.hpp"
#include "agenda/tomorrow/tomorrow_work.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/json_text.hpp"
#include "webserver/test_client.hpp"
#include "webserver/window_server.hpp"
#include "routes/agenda.hpp"

using nlohmann::ordered_json;
namespace ws = kavio::webserver;
namespace tw = kavio::agenda::tomorrow_work;

namespace {

struct Stats {
  double p50, p95;
};

Stats stats_of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, static_cast<std::size_t>(ms.size() * 0.95))]};
}

double timed(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

int call(int port, const std::string& method, const std::string& path, const std::string& body, const std::string& host) {
  ws::testing::Client cl(port);
  std::vector<std::string> headers = {"Host: " + host};
  if (method == "POST") {
    headers.push_back("Content-Type: application/json");
    headers.push_back("Content-Length: " + std::to_string(body.size()));
  }
  cl.send(ws::testing::request(method, path, headers, body));
  return cl.read_response().status;
}

void report(const char* name, const Stats& s) { std::printf("%-44s p50 %8.3f ms  p95 %8.3f ms\n", name, s.p50, s.p95); }

}  // namespace

int main() {
  const auto dir = kavio::store::testing::make_temp_dir("kavio-tomorrow-bench");
  setenv("HOME", dir.c_str(), 1);
  const auto db = kavio::store::testing::fresh_db_copy(dir);
  const ordered_json cfg = {{"timezone", "UTC"}};
  kavio::util::SystemClock clock;
  const std::string tomorrow = [&] {
    const auto t = std::chrono::floor<std::chrono::days>(clock.now()) + std::chrono::days{1};
    const std::chrono::year_month_day d{std::chrono::sys_days{t}};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(d.year()), unsigned(d.month()), unsigned(d.day()));
    return std::string(buf);
  }();
  std::int64_t agenda = 0, case_id = 0;
  {
    auto con = kavio::store::open_db(db);
    agenda = kavio::agenda::compose_today(con, cfg, clock, 8, 22, tomorrow);
    case_id = tw::ensure_case(con, clock, agenda);
    // A case whose last attempt failed on a transient code: retryable.
    con.exec("UPDATE responsibilities SET state = 'blocked', attempt_count = 1, result = ?, operation_payload = "
             "json_set(operation_payload, '$.plan_attempted', json('true')) WHERE id = ?",
             {R"({"status":"failed","written":0,"reason_codes":["model_failed"]})", case_id});
    con.commit();
  }
  // A planner that answers at once and writes nothing.
  tw::Hooks h;
  h.plan_day = [](kavio::store::Db& c, const ordered_json&, const kavio::util::Clock&, const tw::PlanRequest& req) {
    req.before_write();
    return ordered_json{{"status", "failed"}, {"written", 0}, {"reason_codes", ordered_json::array({"model_failed"})},
                        {"question", nullptr}, {"goal_ref", nullptr}, {"guessed", 0},
                        {"evidence_refs", ordered_json::array()}, {"agenda_id", req.agenda_id},
                        {"local_date", *c.scalar_text("SELECT local_date FROM agendas WHERE id = ?", {req.agenda_id})}};
  };
  tw::set_hooks(h);

  ws::ServerParams p;
  p.port = 0;
  p.db_path = db;
  p.cfg_path = (dir / "config.yaml").string();
  kavio::routes::agenda_routes::register_agenda_routes();
  auto server = ws::make_server(cfg, std::move(p));
  const int port = server->port();
  std::thread serving([&] { server->serve_forever(); });
  const std::string host = "127.0.0.1:" + std::to_string(port);

  auto handle = [&] {
    auto con = kavio::store::open_db(db);
    return tw::public_context(tw::get_context(con, clock, agenda, &cfg));
  };
  // Each attempt leaves the case blocked on a transient code: the next is
  // eligible with the handle read just before it.
  call(port, "POST", "/api/day/tomorrow/retry", kavio::util::canonical_json(handle()), host);

  std::vector<double> retry_ms, floor_ms, get_ms, get_floor_ms;
  const int runs = 120;
  for (int i = 0; i < runs; ++i) {
    const std::string body = kavio::util::canonical_json(handle());
    retry_ms.push_back(timed([&] {
      if (call(port, "POST", "/api/day/tomorrow/retry", body, host) != 200) std::abort();
    }));
    floor_ms.push_back(timed([&] {
      call(port, "GET", "/api/product", "", host);
      auto con = kavio::store::open_db(db);
      tw::PlanRequest req;
      req.agenda_id = agenda;
      req.horizon = "future";
      req.before_write = [] {};
      h.plan_day(con, cfg, clock, req);
      con.begin_immediate();
      con.exec("UPDATE responsibilities SET updated_at = updated_at WHERE id = ?", {case_id});
      con.commit();
      con.begin_immediate();
      con.exec("UPDATE responsibilities SET updated_at = updated_at WHERE id = ?", {case_id});
      con.commit();
    }));
    get_ms.push_back(timed([&] { call(port, "GET", "/api/day.tomorrow.work", "", host); }));
    get_floor_ms.push_back(timed([&] {
      call(port, "GET", "/api/product", "", host);
      auto con = kavio::store::open_db(db);
      con.query_one("SELECT * FROM responsibilities WHERE id = ?", {case_id});
      con.query("SELECT id, start_at, end_at, kind, status, revision, title, source_ref, goal_ref FROM agenda_blocks "
                "WHERE agenda_id = ? ORDER BY id",
                {agenda});
      kavio::agenda::day_planner::day_slots(con, agenda, clock.now());
    }));
  }
  const auto retry = stats_of(retry_ms), floor = stats_of(floor_ms), get = stats_of(get_ms),
             get_floor = stats_of(get_floor_ms);
  report("POST /api/day/tomorrow/retry", retry);
  report("floor: product + planner + two commits", floor);
  report("GET /api/day.tomorrow.work", get);
  report("floor: product + the handle's bare reads", get_floor);
  std::printf("retry <= 1.5 x floor: %s (%.2fx)\n", retry.p50 <= 1.5 * floor.p50 ? "met" : "MISSED", retry.p50 / floor.p50);
  std::printf("handle read <= 2 x floor: %s (%.2fx)\n", get.p50 <= 2 * get_floor.p50 ? "met" : "MISSED",
              get.p50 / get_floor.p50);

  server->shutdown();
  serving.join();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
