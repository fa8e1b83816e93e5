// The Google Calendar fake's listing cost: 10,000 events read in four pages
// of 2,500 (each page a fresh TLS connection, as the core's client makes
// them), beside the HTTPS file server sending the same four bodies, also
// one connection a page, alternated in the same run.
// Goal: the fake's median listing at most twice the file server's.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/peers/fake_services.hpp"
#include "testing/peers/https_file_server.hpp"
#include "testing/peers/peer_process.hpp"
#include "testing/peers/test_ca.hpp"

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace peers = kavio::testing::peers;

constexpr int EVENTS = 10000;

size_t sink(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One GET on a connection of its own; the body, or none on failure.
std::optional<std::string> get(const std::string& url, const std::string& token) {
  CURL* h = curl_easy_init();
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_CAINFO, peers::TestCa::shared().ca_file().c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &sink);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_slist* headers = nullptr;
  const std::string auth = "Authorization: Bearer " + token;
  if (!token.empty()) headers = curl_slist_append(headers, auth.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK || status != 200) return std::nullopt;
  return body;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_GoogleFakeListingOverFileServer(benchmark::State& state) {
  peers::PeerDir dir;
  peers::TokenKey key(dir.path());
  peers::FakeGoogle google(key);
  peers::HttpsFileServer files;
  const std::string token = key.mint("owner@example.org", {"https://www.googleapis.com/auth/calendar.events"});

  // Fill the calendar over one kept-alive connection.
  httplib::SSLClient c("127.0.0.1", google.port());
  c.set_ca_cert_path(google.ca_file().c_str());
  c.enable_server_certificate_verification(true);
  // A POST's body is a second small write: with Nagle's wait it would sit
  // until the fake's delayed ACK, about 40 ms for each of the 10,000 events.
  c.set_tcp_nodelay(true);
  const httplib::Headers auth = {{"Authorization", "Bearer " + token}};
  for (int i = 0; i < EVENTS; ++i) {
    const long start = 1740787200L + i * 1800L;   // from 2025-03-01, every half hour
    char id[32];
    std::snprintf(id, sizeof id, "m%08d", i);
    auto when = [](long s) {
      const std::time_t t = s;
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
      return std::string(buf);
    };
    const json event = {{"id", id},
                        {"summary", "Appointment " + std::to_string(i)},
                        {"location", "Room " + std::to_string(i % 40)},
                        {"start", {{"dateTime", when(start)}}},
                        {"end", {{"dateTime", when(start + 1500)}}},
                        {"attendees", {{{"email", "guest" + std::to_string(i % 97) + "@example.org"}, {"responseStatus", "accepted"}}}}};
    auto res = c.Post("/calendar/v3/calendars/primary/events", auth, event.dump(), "application/json");
    if (!res || res->status != 200) {
      state.SkipWithError("the fake refused an event");
      return;
    }
  }
  const std::string first = google.api_root() +
                            "/calendars/primary/events?timeMin=2025-03-01T00%3A00%3A00Z&timeMax=2025-12-31T00%3A00%3A00Z"
                            "&singleEvents=true&showDeleted=true&maxResults=2500";
  auto list = [&](std::vector<std::string>* bodies) {
    std::string url = first;
    int pages = 0;
    while (!url.empty()) {
      auto body = get(url, token);
      if (!body) return -1;
      ++pages;
      // The token sits at the page's end; parsing the page would time the client, not the server.
      std::string next;
      const std::string mark = "\"nextPageToken\":\"";
      if (auto at = body->rfind(mark); at != std::string::npos)
        next = body->substr(at + mark.size(), body->find('"', at + mark.size()) - at - mark.size());
      if (bodies) bodies->push_back(std::move(*body));
      url = next.empty() || pages >= 4 ? "" : first + "&pageToken=" + next;
    }
    return pages;
  };
  std::vector<std::string> bodies;
  if (list(&bodies) != 4) {
    state.SkipWithError("the listing did not take four pages");
    return;
  }
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    files.put("page" + std::to_string(i) + ".json", bodies[i]);
    bytes += bodies[i].size();
  }

  std::vector<double> fake_ms, file_ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (list(nullptr) != 4) {
      state.SkipWithError("a listing failed");
      break;
    }
    fake_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t0 = Clock::now();
    for (std::size_t i = 0; i < bodies.size(); ++i)
      if (!get(files.url("/page" + std::to_string(i) + ".json"), "")) {
        state.SkipWithError("the file server failed");
        return;
      }
    file_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  if (fake_ms.empty()) return;
  const double fake = median(fake_ms), file = median(file_ms);
  state.counters["listing_bytes"] = static_cast<double>(bytes);
  state.counters["fake_listing_median_ms"] = fake;
  state.counters["file_server_median_ms"] = file;
  state.counters["ratio"] = fake / file;
  state.counters["goal_met"] = fake <= 2 * file;
}
BENCHMARK(BM_GoogleFakeListingOverFileServer)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
