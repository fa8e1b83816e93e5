// The structured local call's own cost against an instant fake engine: the
// activity marker, the call-log row on a real database file, the tolerant
// read and the schema check of a 2 KB answer, beside a bare libcurl POST of
// the same body to the same fake, alternated in the same run.
// Goal: median overhead at most 3 ms.
// The extraction pass over 200 unread messages in 20-message windows against
// the same kind of fake. Goal: per message at most 20 ms and at most twice
// one bare structured call to it in the same run.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "intake/extract.hpp"
#include "llm/caretaker_seam.hpp"
#include "store/db.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"

namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Used twice in the first benchmark: ollama_json gets it as the schema for the answer, and the
// hand-built bare body carries it as its format field, so both requests include its weight.
// answer_text has to satisfy it: a verdict from the enum, at most 40 items, texts of at most 200
// characters and a confidence between 0 and 1. The extraction benchmark uses EXTRACT_SCHEMA()
// instead.
const json SCHEMA = {
    {"type", "object"},
    {"properties",
     {{"verdict", {{"type", "string"}, {"enum", {"remember", "act", "ask", "ignore"}}}},
      {"items",
       {{"type", "array"},
        {"maxItems", 40},
        {"items",
         {{"type", "object"},
          {"properties",
           {{"text", {{"type", "string"}, {"maxLength", 200}}},
            {"kind", {{"type", "string"}}},
            {"confidence", {{"type", "number"}, {"minimum", 0}, {"maximum", 1}}}}},
          {"required", {"text", "kind", "confidence"}}}}}}}},
    {"required", {"verdict", "items"}}};

// Measures with the serializer that answer_text uses for its final text, so the loop's limit
// counts the bytes that are really sent.
std::size_t size_of(const json& items) { return kavio::util::readable_json(items).size(); }

// About 2 KB of answer, fenced as small models like to answer.
std::string answer_text() {
  json items = json::array();
  // The loop stops at the first size of 1900 bytes or more. An entry takes a little over 100
  // bytes, so that happens before 20 entries, well under the schema's maxItems of 40. Raising the
  // limit far enough would break the schema.
  for (int i = 0; size_of(items) < 1900; ++i)
    items.push_back({{"text", "Pick up the parcel from the post office before Friday, item " + std::to_string(i)},
                     {"kind", "task"},
                     {"confidence", 0.8}});
  return "```json\n" + kavio::util::readable_json(json{{"verdict", "act"}, {"items", items}}) + "\n```";
}

// libcurl may deliver a reply in several pieces, so each is appended. Returning any count other
// than size * n would make libcurl abort the transfer with a write error.
size_t sink(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Returns the milliseconds for one POST, or -1 if the transfer fails. The clock covers creating
// and freeing the handle, and since no handle is kept, each call also pays for a new connection.
double bare_post(const std::string& url, const std::string& body) {
  const auto t0 = Clock::now();
  CURL* h = curl_easy_init();
  std::string reply;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Keeps proxy settings in the environment from rerouting the request.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");   // the same request on the wire as the core's client
  // libcurl keeps this pointer without copying the data, so body must stay alive and unchanged
  // until curl_easy_perform returns.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &sink);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  // A name with nothing after the colon removes the header. Otherwise libcurl may send "Expect:
  // 100-continue" with a larger body and wait for the server's go-ahead, which would inflate the
  // bare time.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  const CURLcode rc = curl_easy_perform(h);
  // The list may be freed only after the transfer, because the handle refers to it without owning
  // it.
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes a copy, so sorting leaves the caller's samples in order. v must not be empty: with n = 0
// the index n / 2 - 1 would wrap around. Both benchmarks therefore return early when they have no
// samples. An even count averages the middle two, so {1, 2, 4, 9} gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Profile {
  fs::path dir;
  std::string db;
  Profile() {
    dir = fs::temp_directory_path() / ("kavio-extract-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = (dir / "quendo.db").string();
    // Creates the database file up front, so that no measured call pays for it.
    kavio::store::open_db(db).close();
  }
  ~Profile() { fs::remove_all(dir); }
};

// Each round runs the bare POST, the structured call and a lone commit back to back, so a slow
// spell on the machine tends to hit all three. The framework's own time column covers the whole
// round; the separate costs are only in the counters.
void BM_StructuredLocalCallOverBarePost(benchmark::State& state) {
  static Profile profile;
  kavio::testing::peers::FakeModelServer engine;
  const std::string content = answer_text();
  engine.script("/api/chat", json::array({json{{"json", {{"model", "small-m"},
                                                        {"message", {{"role", "assistant"}, {"content", content}}},
                                                        {"done", true},
                                                        {"prompt_eval_count", 900},
                                                        {"eval_count", 600}}}}}));
  kavio::store::Db con = kavio::store::open_db(profile.db);
  // A caretaker-marked configuration: the answer is checked against the schema.
  const json cfg = kavio::llm::caretaker::mark_call(
      json{{"local_model", {{"provider", "ollama"}, {"name", "small-m"}, {"base_url", engine.base_url()}}},
           {"inference", {{"mode", "hybrid"}}}});
  const std::string system = "Read the message and list what the owner must do. Answer in JSON.";
  const std::string user(1500, 'm');
  // Serialized once before the loop, so the bare time includes no JSON building.
  const std::string bare_body = kavio::util::readable_json(
      json{{"model", "small-m"},
           {"messages", json::array({json{{"role", "system"}, {"content", system}},
                                     json{{"role", "user"}, {"content", user}}})},
           {"format", SCHEMA},
           {"stream", false},
           {"options", {{"num_ctx", 16384}}}});
  const std::string url = engine.base_url() + "/api/chat";

  // The static profile keeps its database if this function runs again in the same process, hence
  // IF NOT EXISTS.
  con.exec("CREATE TABLE IF NOT EXISTS bench_commits(v INTEGER)");
  con.commit();
  std::vector<double> calls, bares, commits;
  for (auto _ : state) {
    const double bare = bare_post(url, bare_body);
    if (bare < 0) {
      state.SkipWithError("the bare POST failed");
      break;
    }
    const auto t0 = Clock::now();
    const json got = kavio::intake::extract::ollama_json(cfg, system, user, &con, "message-extract", SCHEMA);
    calls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    bares.push_back(bare);
    // Times one small insert and commit on the same database, as a yardstick for how much of the
    // overhead the disk could explain. It is reported only and not subtracted.
    const auto c0 = Clock::now();
    con.exec("INSERT INTO bench_commits(v) VALUES(?)", {static_cast<std::int64_t>(calls.size())});
    con.commit();
    commits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c0).count());
    if (!got.contains("items")) {
      state.SkipWithError("the answer was not read");
      break;
    }
  }
  // Reached with no samples when the very first bare POST fails; median cannot take an empty
  // vector.
  if (calls.empty()) return;
  const double call_ms = median(calls), bare_ms = median(bares);
  state.counters["call_median_ms"] = call_ms;
  state.counters["bare_post_median_ms"] = bare_ms;
  // This is the difference of two medians, not the median of per-round differences. Medians of 4.2
  // and 1.5 ms give 2.7 and meet the goal of 3.
  state.counters["overhead_ms"] = call_ms - bare_ms;
  state.counters["durable_commit_median_ms"] = median(commits);
  state.counters["goal_met"] = call_ms - bare_ms <= 3.0;
}
BENCHMARK(BM_StructuredLocalCallOverBarePost)->Unit(benchmark::kMillisecond)->Iterations(300);

void BM_ExtractionPassPerMessage(benchmark::State& state) {
  static Profile profile;
  kavio::testing::peers::FakeModelServer engine;
  // The scripted answer holds no facts and no extractions, so the pass is measured without the
  // cost of storing findings.
  engine.script("/api/chat",
                json::array({json{{"json", {{"model", "small-m"},
                                            {"message", {{"role", "assistant"},
                                                         {"content", "{\"profile_facts\": [], \"extractions\": []}"}}},
                                            {"done", true}}}}}));
  const json cfg = {{"timezone", "Europe/Berlin"},
                    {"local_model", {{"provider", "ollama"}, {"name", "small-m"}, {"base_url", engine.base_url()}}},
                    {"inference", {{"mode", "hybrid"}}}};
  kavio::store::Db con = kavio::store::open_db(profile.db);
  constexpr int MESSAGES = 200, CHATS = 10;
  // Clears rows left by an earlier run in this process; the pass must find exactly MESSAGES rows.
  con.exec("DELETE FROM messages");
  for (int i = 0; i < MESSAGES; ++i) {
    // Deals the messages out in turn, giving each of the 10 chats 20 messages, one a minute from
    // 10:00 to 10:19. Message 57 goes to chat 7 at 10:05 and, as 57 % 3 is 0, counts as the
    // owner's own.
    const int chat = i % CHATS, minute = i / CHATS;
    con.exec("INSERT INTO messages(source, source_record_id, chat_id, sender_raw, sender_alias, ts, body, is_from_me,"
             " conversation_kind) VALUES ('whatsapp', ?, ?, ?, ?, ?, ?, ?, 'direct')",
             {"b" + std::to_string(i), "49151" + std::to_string(chat) + "@s.whatsapp.net", "49151" + std::to_string(chat),
              "[[Friend" + std::to_string(chat + 1) + "]]",
              "2026-03-04T10:" + std::string(minute < 10 ? "0" : "") + std::to_string(minute) + ":00Z",
              "I'll bring your tent back on Friday, and the stove too, message " + std::to_string(i) +
                  std::string(200, '.'),
              i % 3 == 0});
  }
  con.commit();
  // Fixed on the messages' own day, after the last of them, so their age does not depend on when
  // the benchmark runs.
  const kavio::util::FixedClock clock(*kavio::util::parse_iso_utc("2026-03-04T12:00:00Z"));
  const std::string system = kavio::intake::extract::extraction_system(cfg);
  std::vector<double> per_message, bares;
  for (auto _ : state) {
    state.PauseTiming();
    // Makes all 200 messages pending again. Without this, the second round would find them already
    // processed and the handled check would fail.
    con.exec("UPDATE messages SET processed = 0, extract_attempts = 0");
    con.commit();
    // The bare call: the same route, schema and a user text of a window's size.
    const std::string user(4000, 'm');
    const auto b0 = Clock::now();
    // Unlike the other benchmark's bare POST, this baseline goes through ollama_json itself. It
    // runs while the framework's timer is paused and has its own clock.
    kavio::intake::extract::ollama_json(cfg, system, user, &con, "message-extract",
                                        kavio::intake::extract::EXTRACT_SCHEMA());
    bares.push_back(std::chrono::duration<double, std::milli>(Clock::now() - b0).count());
    state.ResumeTiming();
    const auto t0 = Clock::now();
    const auto handled = kavio::intake::extract::extract_pending(con, cfg, clock, MESSAGES);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (handled != MESSAGES) {
      state.SkipWithError("the pass did not handle every message");
      break;
    }
    // Spreads the whole pass over its messages: 400 ms for 200 messages is recorded as 2 ms.
    per_message.push_back(ms / MESSAGES);
  }
  if (per_message.empty()) return;
  const double message_ms = median(per_message), bare_ms = median(bares);
  state.counters["per_message_median_ms"] = message_ms;
  state.counters["bare_call_median_ms"] = bare_ms;
  // Both limits must hold. With a bare call of 2.5 ms, 6 ms per message misses the goal although
  // it is far below 20.
  state.counters["goal_met"] = message_ms <= 20.0 && message_ms <= 2 * bare_ms;
}
BENCHMARK(BM_ExtractionPassPerMessage)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
