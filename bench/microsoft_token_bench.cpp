// A Microsoft access token that needs a refresh, beside its floor in the
// same run: the same refresh POST sent with libcurl to the same identity
// fake, one secret-store read and one write, one flock taken and released.
// Goal: p50 of access_token <= 1.5 x p50 of the floor. Both are timed in
// turns; every refresh uses the newest refresh token of its own grant.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/google_auth.hpp"
#include "accounts/microsoft_auth.hpp"
#include "keychain/keychain.hpp"
#include "net/http_client.hpp"
#include "testing/peers/fake_services.hpp"
#include "testing/peers/peer_process.hpp"

namespace {

namespace kc = kavio::platform::keychain;
namespace ga = kavio::accounts::google_auth;
namespace ms = kavio::accounts::microsoft_auth;
namespace peers = kavio::testing::peers;
using nlohmann::ordered_json;

constexpr const char* APP = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
// offline_access is the scope that makes Microsoft's identity platform issue a refresh token,
// which grant() and each later refresh depend on.
constexpr const char* SCOPE = "User.Read Mail.Read Calendars.Read offline_access";

// Takes its own copy, so the caller's samples keep their order. For an even count it picks the
// upper of the two middle values: 100 samples give index 50, and {1, 2, 3, 4} gives 3. No samples
// give 0.
double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// libcurl may deliver one body in several pieces, so each call appends. Returning anything but the
// full byte count would abort the transfer.
size_t sink(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The refresh POST by hand; the reply's refresh token.
std::string refresh_by_hand(const std::string& url, const std::string& ca, const std::string& refresh) {
  CURL* h = curl_easy_init();
  std::string body;
  // libcurl keeps only the pointer given to CURLOPT_POSTFIELDS, so this string has to outlive
  // curl_easy_perform. Setting that option also makes the request a POST.
  const std::string form = ga::form_encode(
      {{"client_id", APP}, {"grant_type", "refresh_token"}, {"refresh_token", refresh}, {"scope", SCOPE}});
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The star exempts every host from proxies, so a proxy set in the environment can't come between
  // the benchmark and the fake.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &sink);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_perform(h);
  curl_easy_cleanup(h);
  // With exceptions off, a body that isn't JSON parses to a discarded value. That, like the empty
  // body of a failed transfer, ends as an empty string.
  const ordered_json reply = ordered_json::parse(body, nullptr, false);
  return reply.is_object() ? reply.value("refresh_token", std::string()) : std::string();
}

// A grant at the fake as the sign-in makes it: its refresh token.
std::string grant(const peers::FakeIdentity& id) {
  // The verifier is needed twice: its S256 challenge goes into the authorise request and the
  // verifier itself into the token request, where the two are matched. redirect_uri has to be the
  // same in both requests as well.
  const std::string verifier = ga::new_verifier();
  kavio::net::HttpRequest auth;
  auth.method = "GET";
  auth.ca_file = id.ca_file();
  auth.url = id.url("/common/oauth2/v2.0/authorize?" +
                    ga::form_encode({{"client_id", APP},
                                     {"redirect_uri", "http://127.0.0.1:9/"},
                                     {"response_type", "code"},
                                     {"scope", std::string(SCOPE) + " openid"},
                                     {"code_challenge", ga::challenge_for(verifier)},
                                     {"code_challenge_method", "S256"},
                                     {"state", "s"}}));
  // The code is read from the redirect's Location header, so nothing has to listen at the redirect
  // address.
  const std::string location = kavio::net::http_request(auth).header("Location");
  const auto at = location.find("code=");
  // Skips the five characters of `code=` and stops at the next ampersand: `?code=abc&state=s`
  // gives abc. If no ampersand follows, the length is larger than what is left and substr takes
  // the rest.
  const std::string code = location.substr(at + 5, location.find('&', at) - at - 5);
  const ordered_json reply = ga::token_transport(id.ca_file())(id.url("/common/oauth2/v2.0/token"),
                                                               {{"client_id", APP},
                                                                {"code", code},
                                                                {"code_verifier", verifier},
                                                                {"grant_type", "authorization_code"},
                                                                {"redirect_uri", "http://127.0.0.1:9/"}});
  return reply.value("refresh_token", std::string());
}

void BM_MicrosoftRefreshAgainstItsFloor(benchmark::State& state) {
  peers::PeerDir dir("kavio-microsoft-token-bench-");
  peers::TokenKey key(dir.path());
  peers::FakeIdentity id(key);
  id.client("microsoft", APP);
  // Consent is set beforehand, so the single GET in grant() comes back with a code and no sign-in
  // page has to be filled in.
  id.consent(ordered_json{{"face", "microsoft"}, {"allow", true}, {"account", "owner@example.org"}});
  // One in-memory keychain serves both sides: access_token reaches it through the runner, the
  // floor calls it directly.
  auto store = std::make_shared<kc::MemoryKeychain>();
  const kc::KeychainRunner runner = kc::security_compat_runner(store);
  const ordered_json cfg = {{"microsoft",
                             {{"client_id", APP},
                              {"authority", id.url("/common")},
                              {"ca_file", id.ca_file()},
                              {"account", "owner@example.org"}}}};
  const std::string cfg_path = (dir.path() / "config.yaml").string();
  const std::string token_url = id.url("/common/oauth2/v2.0/token");
  ms::TokenCalls calls;
  calls.runner = runner;

  // Floor and route each get a grant of their own, so neither sends a refresh token that the other
  // has already used.
  std::string floor_refresh = grant(id);
  ms::Cache cache;
  cache.username = "owner@example.org";
  cache.home_account_id = "oid.tid";
  cache.refresh_token = grant(id);
  cache.scopes = {"User.Read", "Mail.Read", "Calendars.Read"};
  const std::string lock_path = (dir.path() / "floor.lock").string();

  std::vector<double> route_ms, floor_ms;
  // Runs f once and returns its wall time in milliseconds.
  auto timed = [](auto&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    // Expired again, outside the timing: the call must refresh.
    cache.access_token.clear();
    cache.expires_at = 1;
    // Writes the whole cache, which also restores it after the floor of the previous iteration
    // stored its bare token in the same keychain.
    ms::save(cfg, ms::serialise(cache), runner);
    route_ms.push_back(timed([&] { benchmark::DoNotOptimize(ms::access_token(cfg, cfg_path, {}, calls)); }));
    // Picks up what access_token stored, including a new refresh token, so the next iteration
    // starts from it. This has to happen before the floor writes to the keychain.
    cache = *ms::deserialise(ms::read_cache(cfg, runner));

    // The lock is held across the read, the POST and the write, and released only once the new
    // token is stored. floor_refresh is replaced by the token in the reply, which the next
    // iteration then sends. O_CREAT makes the lock file on the first pass.
    floor_ms.push_back(timed([&] {
      const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ::flock(fd, LOCK_EX);
      benchmark::DoNotOptimize(store->find(ms::SERVICE, std::string(APP)));
      floor_refresh = refresh_by_hand(token_url, id.ca_file(), floor_refresh);
      store->store(ms::SERVICE, APP, floor_refresh);
      ::flock(fd, LOCK_UN);
      ::close(fd);
    }));
  }
  const double route = p50(route_ms), floor = p50(floor_ms);
  // The library's own time spans both sides and the cache handling, so the result is in these
  // counters: 6 ms against 4 ms gives a ratio of 1.5, just within the goal.
  state.counters["route_p50_ms"] = route;
  state.counters["floor_p50_ms"] = floor;
  state.counters["ratio"] = floor > 0 ? route / floor : 0;
  state.counters["goal_ratio"] = 1.5;
}
BENCHMARK(BM_MicrosoftRefreshAgainstItsFloor)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
