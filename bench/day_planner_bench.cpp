// A future planner pass with 32 proposals over 40 offered slots against a
// fake model server that answers at once, beside its floor in the same run:
// the same three requests (evidence, support, guess) posted bare to the same
// fake, each with what every model call must leave (its running marker and
// its committed call row with the exchange) and, for the remote ones, the
// gateway's scrub and leak check of the text sent, two material builds, and the
// written blocks inserted with prepared statements in one transaction.
// Goal: the pass at most 1.5 times its floor.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agenda/baseline.hpp"
#include "agenda/planner/day_planner.hpp"
#include "agenda/planner/day_planner_material.hpp"
#include "agenda/store.hpp"
#include "llm/api_keys.hpp"
#include "llm/llm_log.hpp"
#include "llm/model_activity.hpp"
#include "privacy/scrub.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace ag = kavio::agenda;
namespace dp = kavio::agenda::day_planner;

constexpr const char* DATE = "2026-03-11";
constexpr int FREE_SLOTS = 39;

size_t sink(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::string bare_post(const std::string& url, const std::string& body) {
  CURL* h = curl_easy_init();
  std::string reply;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &sink);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_perform(h);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return reply;
}

json engine_reply(const json& answer) {
  return {{"json",
           {{"model", "fake-local"},
            {"message", {{"role", "assistant"}, {"content", answer.dump()}}},
            {"done", true}}}};
}
json cloud_reply(const std::string& content) {
  return {{"json", {{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}}}}}};
}

std::string hhmm(int minutes) {
  char buf[24];  // room for any two ints, not only a time of day
  std::snprintf(buf, sizeof buf, "%02d:%02d", minutes / 60, minutes % 60);
  return buf;
}

// The day: 39 free stretches of 20 minutes apart, and one baseline admin block.
void lay_day(kavio::store::Db& con, std::int64_t agenda) {
  con.exec("DELETE FROM agenda_blocks WHERE agenda_id = ?", {agenda});
  con.exec("DELETE FROM sys_kv WHERE key LIKE 'plan.%'");
  for (int i = 0; i < FREE_SLOTS; ++i) {
    const int start = 7 * 60 + i * 20;
    ag::insert_block(con, agenda,
                      ag::block_of(std::string(DATE) + "T" + hhmm(start) + ":00Z",
                                   std::string(DATE) + "T" + hhmm(start + 20) + ":00Z", ag::FREE_TITLE, "free",
                                   "flexible", 20, ag::FREE_REASON, ag::FREE_CONSEQUENCE));
  }
  ag::Block b = ag::block_of(std::string(DATE) + "T20:00:00Z", std::string(DATE) + "T21:00:00Z", "Admin", "baseline",
                             "flexible", 30, "r", "c");
  b.atom_kind = "work_shallow";
  b.layer = "layer0";
  b.evidence_json = "[]";
  b.satisfies_json = "[]";
  ag::insert_block(con, agenda, b);
  con.commit();
}

void BM_FuturePassAgainstItsFloor(benchmark::State& state) {
  kavio::testing::peers::FakeModelServer engine;
  kavio::llm::api_keys::set_keychain_lookup([](const std::string&) { return std::optional<std::string>(); });
  const auto dir = kavio::store::testing::make_temp_dir("kavio-day-planner-bench");
  kavio::store::Db con = kavio::store::Db::open(kavio::store::testing::fresh_db_copy(dir));
  const json cfg = {{"timezone", "UTC"},
                    {"local_model", {{"provider", "ollama"}, {"name", "fake-local"}, {"base_url", engine.base_url()}}},
                    {"model", {{"provider", "openai_compat"}, {"name", "gpt-x"}, {"base_url", engine.base_url() + "/v1"}}},
                    {"inference", {{"mode", "hybrid"}}},
                    {"caretaker", {{"enabled", false}}},
                    {"baseline", {{"enabled", false}}}};
  kavio::util::FixedClock clock(*kavio::util::parse_iso_utc("2026-03-10T20:00:00Z"));
  con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'UTC', 'draft', 'x', 'x')",
           {std::string(DATE)});
  const std::int64_t agenda = con.last_insert_rowid();
  con.exec("INSERT INTO goals(id, title, domain, priority, status, next_action, purpose, user_confirmed, confidence) "
           "VALUES (1, 'Launch', 'work', 'high', 'active', 'Draft the intro', 'ship it', 1, 1.0)");
  con.commit();

  json proposals = json::array(), supported = json::array();
  for (int i = 0; i < 32; ++i) {
    proposals.push_back({{"slot", i + 1}, {"title", "Draft intro part " + std::to_string(i + 1)},
                         {"why", "It moves your launch."}, {"effort", "brief"}, {"refs", {"goal:1"}}});
    supported.push_back(i);
  }
  const std::string guesses = R"({"guesses": []})";
  // Medians of the iterations: the machine may be shared, the work is not.
  std::vector<double> pass_s, floor_s;
  std::int64_t written = 0;
  for (auto _ : state) {
    lay_day(con, agenda);
    engine.reset();
    engine.script("/v1/chat/completions", json::array({cloud_reply(proposals.dump()), cloud_reply(guesses)}));
    engine.script("/api/chat", json::array({engine_reply({{"supported", supported}})}));
    auto t0 = Clock::now();
    const auto r = dp::plan_day(con, cfg, clock, agenda, "future");
    const double one_pass = std::chrono::duration<double>(Clock::now() - t0).count();
    pass_s.push_back(one_pass);
    written += r.written;
    const auto requests = engine.requests();

    // The floor: the same requests bare with their markers and call rows, two material builds, the
    // writes prepared in one transaction.
    lay_day(con, agenda);
    t0 = Clock::now();
    for (const auto& q : requests) {
      // What the gateway must do to every text bound for a remote model: one
      // reading of the vault, the scrub and the leak check.
      if (q.path.rfind("/v1/", 0) == 0) {
        const kavio::privacy::Scrubber scrubber = kavio::privacy::vault_scrubber(con);
        const kavio::privacy::LeakChecker leak_check = kavio::privacy::vault_leak_checker(con);
        for (const auto& m : json::parse(q.body).value("messages", json::array()))
          leak_check(scrubber(m.value("content", std::string())));
      }
      std::string reply;
      {
        kavio::llm::model_activity::Running marker(con, "fake-local", "ollama", "day-planning");
        reply = bare_post(engine.base_url() + q.path, q.body);
      }
      kavio::llm::llm_log::CallRecord call;
      call.brain = "cloud";
      call.model = "fake-local";
      call.purpose = "day-planning";
      call.ok = true;
      call.provider = "ollama";
      call.exchange = kavio::llm::model_dialogue::Exchange{"", q.body, reply};
      kavio::llm::llm_log::record(con, call, &clock);
    }
    for (int i = 0; i < 2; ++i) benchmark::DoNotOptimize(dp::_material(con, clock, agenda, "future", {}));
    con.begin();
    auto st = con.prepare("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, priority) "
                          "VALUES (?, ?, ?, ?, 'suggestion', 40)");
    for (int i = 0; i < 32; ++i) {
      const int start = 7 * 60 + i * 20;
      st.bind_all({agenda, std::string(DATE) + "T" + hhmm(start) + ":00Z",
                   std::string(DATE) + "T" + hhmm(start + 15) + ":00Z", "Draft intro part"});
      st.run();
      st.reset();
    }
    con.commit();
    floor_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    state.SetIterationTime(one_pass);
  }
  state.counters["written_per_pass"] = static_cast<double>(written) / static_cast<double>(state.iterations());
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double pass = median(pass_s), floor = median(floor_s);
  state.counters["pass_ms"] = 1000 * pass;
  state.counters["floor_ms"] = 1000 * floor;
  state.counters["ratio"] = floor > 0 ? pass / floor : 0.0;
  con.close();
  kavio::llm::api_keys::set_keychain_lookup({});
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_FuturePassAgainstItsFloor)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
