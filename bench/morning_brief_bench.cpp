// The morning brief against a fake engine that answers at once: run_brief
// (its day read, the two leave-by nudges scheduled and handed over, the
// narration through the user-facing call, the persisted row and three
// pushes) at most 1.5x its floor measured in the same run: the same
// narration request sent bare to the same fake, the brief row and the two
// nudge rows with their updates written by prepared statements as
// committed transactions, and the three pushes to the same ntfy stand-in.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "briefs/morning.hpp"
#include "config/config.hpp"
#include "deliver/channels.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "testing/peers/fake_ntfy.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"

namespace {

using namespace kavio;
using Json = nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;

// libcurl may hand over one reply in several pieces, so each piece is appended. The data carries
// no terminating zero, which is why the length is passed along. Returning anything other than size
// * n would make libcurl abort the transfer.
size_t mb_sink(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A bare POST; the reply text.
std::string bare_post(const std::string& url, const std::string& body) {
  // The handle lives for one call, so its connection is not reused and each request pays for its
  // own connect, on the brief's side as well as the floor's.
  CURL* h = curl_easy_init();
  std::string reply;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The star turns off proxies taken from the environment; a proxy in between would add its own
  // delay to the timing.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // libcurl keeps this pointer and does not copy the bytes, so body must stay alive until
  // curl_easy_perform returns. The explicit size below spares a strlen and lets a body hold zero
  // bytes.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &mb_sink);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  // Replaces the form content type libcurl would send for a POST. The list is read during the
  // transfer, so it is freed after curl_easy_perform.
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // The result code is dropped: after a failed transfer the caller gets an empty or partial reply,
  // which ask below handles by parsing without exceptions.
  curl_easy_perform(h);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return reply;
}

// Takes a copy, so sorting leaves the caller's samples in run order. {3, 1, 2} gives 2, {4, 1, 3,
// 2} gives 2.5, and an empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_MorningBriefOverItsFloor(benchmark::State& state) {
  testing::peers::FakeModelServer engine;
  testing::peers::FakeNtfy ntfy;
  engine.script("/api/chat", Json::array({Json{{"json", {{"model", "m"},
                                                        {"message", {{"role", "assistant"}, {"content", "A calm day."}}},
                                                        {"done", true}}}}}));
  const auto dir = store::testing::make_temp_dir("kavio-brief-bench");
  store::Db con = store::Db::open(store::testing::fresh_db_copy(dir));
  con.exec("INSERT OR REPLACE INTO source_permissions(source, collect, derive, proactive) VALUES ('calendar', 1, 1, 1)");
  // The one event starts at 15:00, well after the 06:45 at which the clock below is fixed, so it
  // is still ahead in each run.
  con.exec("INSERT INTO events(ts, ts_end, source, type, payload) VALUES ('2026-12-17T15:00:00Z', "
           "'2026-12-17T16:00:00Z', 'calendar', 'event', ?)",
           {Json{{"summary", "Dentist"}, {"location", "[[Dentistry1]]"}}.dump()});
  con.commit();
  // Keys not named here keep their defaults. The travel key ends in the same location token as the
  // event's payload, and UTC keeps the clock's 06:45 as local time.
  const Json cfg = config::deep_merge(config::DEFAULTS(),
                                  {{"timezone", "UTC"},
                                   {"interventions", {{"spontaneous", true}}},
                                   {"ntfy", {{"url", ntfy.base_url()}, {"topic", "bench"}, {"full_text", true}}},
                                   {"travel_minutes", {{"[[HomeA]]->[[Dentistry1]]", 20}}}});
  util::FixedClock clock(*util::parse_iso_utc("2026-12-17T06:45:00Z"));
  const std::string url = engine.base_url() + "/api/chat";
  std::string last_user;
  // Stands in for the model call. It sends the prompt to the fake engine through bare_post, the
  // same function the floor uses, and keeps the user text so that the floor can send it again.
  const llm::gateway::AskCall ask = [&](store::Db&, const std::string& system, const std::string& user, const Json&,
                                        const std::optional<std::string>&) {
    last_user = user;
    const Json body = {{"model", "m"},
                       {"messages", Json::array({Json{{"role", "system"}, {"content", system}},
                                                 Json{{"role", "user"}, {"content", user}}})},
                       {"stream", false}};
    // With exceptions off, a broken reply becomes a discarded value that is not an object, and the
    // fixed text on the next line takes its place.
    const Json reply = Json::parse(bare_post(url, util::readable_json(body)), nullptr, false);
    return reply.is_object() ? reply["message"]["content"].get<std::string>() : std::string("A calm day.");
  };
  const deliver::Push push = deliver::channel_router();
  con.exec("CREATE TABLE IF NOT EXISTS bench_rows(id INTEGER PRIMARY KEY, message TEXT, delivered INTEGER, outcome TEXT)");
  con.commit();
  std::vector<double> briefs, floors;
  for (auto _ : state) {
    // Puts the recommendations table back to empty, so a run does not meet the rows of the run
    // before. The pause affects the framework's own time; the ratio rests on the Steady readings
    // below.
    state.PauseTiming();
    con.exec("DELETE FROM recommendations");
    con.commit();
    state.ResumeTiming();
    auto t0 = Steady::now();
    briefs::morning::run_brief(con, cfg, clock, push, ask, std::nullopt, std::nullopt, false);
    briefs.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());

    // The floor comes second because it needs last_user, which ask fills while run_brief runs.
    t0 = Steady::now();
    const Json body = {{"model", "m"},
                       {"messages", Json::array({Json{{"role", "system"}, {"content", "s"}},
                                                 Json{{"role", "user"}, {"content", last_user}}})},
                       {"stream", false}};
    bare_post(url, util::readable_json(body));
    // Both statements are prepared inside the timed part, so the floor carries that cost once per
    // iteration.
    auto ins = con.prepare("INSERT INTO bench_rows(message, delivered, outcome) VALUES (?, 0, 'pending')");
    auto upd = con.prepare("UPDATE bench_rows SET delivered = 1, outcome = 'done' WHERE id = ?");
    // Rounds 0 and 1 stand for the nudges and round 2 for the brief. Each round commits twice,
    // once before its push and once after, making six commits and three pushes.
    for (int i = 0; i < 3; ++i) {
      con.begin_immediate();
      ins.reset();
      ins.bind(1, std::string("Leave by 14:35 for Dentist ([[Dentistry1]])"));
      ins.run();
      // Read straight after the insert, before another insert on this connection can change it.
      const auto id = con.last_insert_rowid();
      con.commit();
      deliver::PushNotice n;
      n.title = i < 2 ? "Leave-by" : "Morning Brief";
      n.body = "Leave by 14:35 for Dentist ([[Dentistry1]])";
      deliver::push(cfg, n);
      upd.reset();
      upd.bind(1, id);
      upd.run();
      con.commit();
    }
    floors.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  }
  // The lower bound keeps the division defined if the floor's median is 0. A brief of 12 ms over a
  // floor of 10 ms gives 1.2 and meets the goal; 16 ms gives 1.6 and misses it.
  const double ratio = median(briefs) / std::max(1e-9, median(floors));
  state.counters["brief_ms"] = median(briefs);
  state.counters["floor_ms"] = median(floors);
  state.counters["ratio"] = ratio;
  std::cout << "run_brief / floor: " << ratio << "x (goal <= 1.5x): " << (ratio <= 1.5 ? "met" : "MISSED") << std::endl;
  // The database file lies in dir, so the connection is closed before the directory goes.
  con.close();
  std::filesystem::remove_all(dir);
}
// With 30 samples the median is the mean of the 15th and 16th. The time the framework prints
// covers brief and floor together, so the counters are the figures to read.
BENCHMARK(BM_MorningBriefOverItsFloor)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
