// The owner's public page read and the open interactions page, each beside
// the irreducible work in the same run.
//
// web_read of a 524,288-byte text/plain page from a loopback HTTPS peer (the
// address rule, the public-address check, the pinned read with its caps, the
// bounded text) beside one bare libcurl GET of the same page with the same
// certificate verification and a fresh handle. Goal: median at most 1.5x.
//
// The interactions page (snapshot: eight of 1,000 open interactions with the
// permission check and counts) beside the bare join query of the same rows in
// the same order. Goal: median at most 3x.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat/tools/web_tools.hpp"
#include "chat/tools/work_tools.hpp"
#include "chat/verify/continuity.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/public_page_peer.hpp"
#include "util/clock.hpp"

namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Averages the two middle values when the count is even: 4, 1, 3, 2 gives 2.5. It needs at least
// one value, because with none the index n / 2 - 1 would wrap round; both benchmarks return early
// in that case.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// libcurl may deliver the body in many pieces, so each is appended. Returning anything other than
// the byte count received would make libcurl abort the transfer.
size_t sink(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One GET on a fresh handle, TLS verified against the peer's CA and host.
std::size_t bare_get(const std::string& url, const std::string& connect_to, const std::string& ca) {
  // A new handle per call means a new connection and TLS handshake each time, with nothing reused
  // from the previous iteration.
  CURL* h = curl_easy_init();
  std::string body;
  // libcurl does not copy this list, so it must stay alive until the transfer ends and is freed
  // afterwards.
  curl_slist* to = curl_slist_append(nullptr, connect_to.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The star turns off proxies for all hosts, so proxy settings in the environment cannot reroute
  // the loopback request.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Redirects just the TCP connection. The URL keeps its host name, which is still the name the
  // certificate is checked against.
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, to);
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &sink);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  const CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(to);
  curl_easy_cleanup(h);
  // An HTTP error status still counts as CURLE_OK here, so the caller compares the size with the
  // expected page, which catches a failed transfer as well as a wrong body.
  return rc == CURLE_OK ? body.size() : 0;
}

// dir must stay declared before db, since members are initialised in that order and db is copied
// into dir. The destructor uses the error_code overload so that a failed removal does not throw.
struct Profile {
  fs::path dir = kavio::store::testing::make_temp_dir("kavio-chat-web-bench");
  std::string db = kavio::store::testing::fresh_db_copy(dir);
  ~Profile() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_WebReadOverBareGet(benchmark::State& state) {
  // Declared before the connection, so it is destroyed after it and the folder goes away once the
  // database is closed.
  Profile profile;
  kavio::store::Db con = kavio::store::Db::open(profile.db);
  kavio::testing::peers::PublicPagePeer peer({"museum.example.org"});
  std::string page;
  for (int line = 0; page.size() < 524288; ++line)
    page += "Gallery " + std::to_string(line) + ": open from ten until six, tickets at the door.\n";
  // The loop overshoots by less than one line; this cuts the page to exactly 524,288 bytes, the
  // size bare_get's result is checked against.
  page.resize(524288);
  peer.answer("/page", {200, {{"Content-Type", "text/plain; charset=utf-8"}}, page});
  const std::string url = "https://museum.example.org/page";
  // The form is host:port:connect-host:connect-port. Port 443 is the https default that the URL
  // implies.
  const std::string connect_to = "museum.example.org:443:127.0.0.1:" + std::to_string(peer.port());
  const std::string owner = "What are the opening hours of the city museum?";
  // The plan's web_query repeats words from the owner's message. The plan is authorised once,
  // outside the timing, and both its result and the same message go into each web_read.
  const json selection = kavio::chat::work_tools::authorize_owner_plan(
      {{"intent", "web_lookup"}, {"web_query", "opening hours of the city museum"}, {"web_subject", "city museum"}},
      owner);
  const json cfg = {{"timezone", "UTC"}};
  const kavio::util::SystemClock clock;
  // Answers any name with one fixed public address, so no DNS lookup enters the timing.
  const kavio::net::public_page::Resolver resolve = [](const std::string&) {
    return std::vector<std::string>{"93.184.216.34"};
  };
  std::vector<double> reads, bares;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (bare_get(url, connect_to, peer.ca_file()) != page.size()) {
      // The library allows leaving a range-based benchmark loop early only after SkipWithError, so
      // the two go together.
      state.SkipWithError("the bare GET failed");
      break;
    }
    bares.push_back(ms_since(t0));
    t0 = Clock::now();
    const json r = kavio::chat::web_tools::execute(con, cfg, clock, "web_read", {{"url", url}}, "request-bench-1", owner,
                                                   selection, nullptr, resolve);
    reads.push_back(ms_since(t0));
    if (r["status"] != "ok") {
      state.SkipWithError("the web read failed");
      break;
    }
  }
  // Reached with no samples when the first bare GET fails. Each iteration fills bares before
  // reads, so a value in reads means bares has one too.
  if (reads.empty()) return;
  const double read_ms = median(reads), bare_ms = median(bares);
  state.counters["web_read_median_ms"] = read_ms;
  state.counters["bare_get_median_ms"] = bare_ms;
  state.counters["ratio"] = read_ms / bare_ms;
  // Stored as 1 or 0: with a bare median of 4 ms the limit is 6 ms, so 5.9 gives 1 and 6.1 gives
  // 0. A missed goal does not fail the run.
  state.counters["goal_met"] = read_ms <= 1.5 * bare_ms;
}
BENCHMARK(BM_WebReadOverBareGet)->Unit(benchmark::kMillisecond)->Iterations(60);

void BM_InteractionsPageOverBareJoin(benchmark::State& state) {
  Profile profile;
  kavio::store::Db con = kavio::store::Db::open(profile.db);
  const json cfg = {{"timezone", "UTC"}};
  const kavio::util::FixedClock clock(*kavio::util::parse_iso_utc("2026-03-10T12:00:00Z"));
  for (int i = 0; i < 1000; ++i) {
    con.exec("INSERT INTO recommendations (ts, domain, type, intervention_level, message, features_used, goal_refs) "
             "VALUES (?, 'social', 'reply', 2, ?, '[\"feature:a\"]', '[\"goal:1\"]')",
             {"2026-03-10T09:00:00Z", "Answer the note about Friday, number " + std::to_string(i)});
    // Read straight after the insert, because a later insert on this connection would replace the
    // value.
    const auto rec = con.last_insert_rowid();
    con.commit();
    // A single failure would leave fewer than 1,000 open interactions, so the benchmark stops
    // before timing anything.
    if (!kavio::chat::continuity::register_interaction(con, cfg, clock, rec)) {
      state.SkipWithError("an interaction was not registered");
      return;
    }
  }
  const std::string sig = kavio::chat::continuity::signature(con);
  std::vector<double> pages, bares;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // The CASE puts registered and notified rows after all others, then newer rows come first and
    // the higher id settles equal times. This order has to stay in step with the snapshot's for
    // the two sides to compare.
    const auto rows = con.query(
        "SELECT c.id, c.recommendation_id, c.state, c.delivery_state, c.created_at, c.updated_at, r.message, "
        "r.features_used, r.goal_refs, r.outcome FROM interaction_continuity c JOIN recommendations r ON "
        "r.id = c.recommendation_id WHERE c.permission_signature = ?1 AND c.state = 'open' "
        "ORDER BY CASE WHEN c.delivery_state IN ('registered', 'notified') THEN 1 ELSE 0 END, c.created_at DESC, "
        "c.id DESC LIMIT 8 OFFSET 0",
        {sig});
    bares.push_back(ms_since(t0));
    t0 = Clock::now();
    const json snap = kavio::chat::continuity::snapshot(con, cfg, clock, 8);
    pages.push_back(ms_since(t0));
    // Checks both sides for eight rows, and open_count for all 1,000, so a page that lost rows or
    // miscounted cannot pass as a fast one.
    if (rows.size() != 8 || snap["items"].size() != 8 || snap["open_count"] != 1000) {
      state.SkipWithError("the page is not eight of 1,000");
      break;
    }
  }
  if (pages.empty()) return;
  const double page_ms = median(pages), bare_ms = median(bares);
  state.counters["snapshot_median_ms"] = page_ms;
  state.counters["bare_join_median_ms"] = bare_ms;
  state.counters["ratio"] = page_ms / bare_ms;
  state.counters["goal_met"] = page_ms <= 3.0 * bare_ms;
}
BENCHMARK(BM_InteractionsPageOverBareJoin)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
