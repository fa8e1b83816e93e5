// POST /api/chat through the window server, as p50/p95 of timed runs in one
// process, beside its own baselines from the same server and run:
// - a /help turn (local answer, one stored row) against GET /api/product
//   (goal: p50 of the turn <= 4 x p50 of the product read);
// - a model turn against a zero-delay fake model server (OpenAI-compatible
//   shape) against one bare round trip to that fake (goal: p50 of the turn
//   <= 2 x p50 of the round trip + 20 ms).
// Every request is a fresh loopback connection, as the window makes them.
// Beside them, one synced commit on the same store: a stored /help turn
// makes two (the foreground lease, then its row), which the store's
// durability keeps on the disk's sync time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "routes/chat.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "webserver/test_client.hpp"
#include "webserver/window_server.hpp"

using nlohmann::ordered_json;
namespace ws = kavio::webserver;

namespace {

struct Stats {
  double p50, p95;
};

Stats chat_bench_time(int runs, const std::function<void()>& fn) {
  std::vector<double> ms;
  fn();
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, static_cast<std::size_t>(ms.size() * 0.95))]};
}

void chat_bench_report(const char* name, const Stats& s) {
  std::printf("%-40s p50 %8.3f ms  p95 %8.3f ms\n", name, s.p50, s.p95);
}

int chat_bench_call(int port, const std::string& method, const std::string& path, const std::string& body,
                    const std::string& host) {
  ws::testing::Client cl(port);
  std::vector<std::string> headers;
  headers.reserve(3);
  headers.push_back(std::string("Host: ").append(host));
  if (method == "POST") {
    headers.push_back("Content-Type: application/json");
    headers.push_back(std::string("Content-Length: ").append(std::to_string(body.size())));
  }
  cl.send(ws::testing::request(method, path, headers, body));
  return cl.read_response().status;
}

}  // namespace

int main() {
  const auto dir = kavio::store::testing::make_temp_dir("kavio-chat-bench");
  setenv("HOME", dir.c_str(), 1);
  const auto db = kavio::store::testing::fresh_db_copy(dir);
  kavio::testing::peers::FakeModelServer model;
  const std::string selection =
      R"({"candidate_action_id": "answer:general_knowledge", "evidence_refs": [], "rationale": "fits", "confidence": 0.9})";
  const ordered_json reply = {
      {"json",
       {{"choices",
         ordered_json::array({{{"message", {{"content", "Fine.\n[[kavio-reasoning]]\n" + selection + "\n[[/kavio-reasoning]]"}}}}})}}}};
  model.script("/v1/chat/completions", ordered_json::array({reply}));

  ws::ServerParams p;
  p.port = 0;
  p.db_path = db;
  p.cfg_path = (dir / "config.yaml").string();
  const ordered_json cfg = {
      {"timezone", "UTC"},
      {"model", {{"provider", "openai_compat"}, {"name", "gpt-x"}, {"base_url", model.base_url() + "/v1"}}}};
  kavio::routes::chat_routes::register_chat_routes();
  auto server = ws::make_server(cfg, std::move(p));
  const int port = server->port();
  std::thread serving([&] { server->serve_forever(); });
  const std::string host = "127.0.0.1:" + std::to_string(port);

  const auto product = chat_bench_time(200, [&] { chat_bench_call(port, "GET", "/api/product", "", host); });
  const auto help = chat_bench_time(200, [&] { chat_bench_call(port, "POST", "/api/chat", R"({"message":"/help"})", host); });
  int commits = 0;
  const auto commit = chat_bench_time(200, [&] {
    auto con = kavio::store::open_db(db);
    kavio::store::kv_set(con, "bench.commit", std::to_string(++commits));
    con.commit();
  });
  const std::string fake_body =
      R"({"model":"gpt-x","messages":[{"role":"user","content":"hi"}]})";
  const auto round_trip = chat_bench_time(100, [&] {
    chat_bench_call(model.port(), "POST", "/v1/chat/completions", fake_body, "127.0.0.1:" + std::to_string(model.port()));
  });
  const auto turn = chat_bench_time(
      50, [&] { chat_bench_call(port, "POST", "/api/chat", R"({"message":"Tell me something"})", host); });

  chat_bench_report("GET /api/product", product);
  chat_bench_report("POST /api/chat /help", help);
  chat_bench_report("one synced commit, same store", commit);
  chat_bench_report("fake model round trip", round_trip);
  chat_bench_report("POST /api/chat model turn", turn);
  const bool help_met = help.p50 <= 4 * product.p50;
  const bool turn_met = turn.p50 <= 2 * round_trip.p50 + 20;
  std::printf("/help turn <= 4 x product read: %s (%.2fx)\n", help_met ? "met" : "MISSED", help.p50 / product.p50);
  std::printf("/help turn against its two synced commits: %.2fx\n", help.p50 / (2 * commit.p50));
  std::printf("model turn <= 2 x round trip + 20 ms: %s (%.3f ms vs %.3f ms)\n", turn_met ? "met" : "MISSED", turn.p50,
              2 * round_trip.p50 + 20);

  server->shutdown();
  serving.join();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
