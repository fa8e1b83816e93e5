// The window server: the core's local HTTP server on 127.0.0.1 and the
// runtime object every route receives (live configuration, clock, launch
// token, paths, Keychain runner, the concerns' route states).
//
// Contract:
// - make_server() returns a server bound and listening but not serving;
//   serve_forever() serves on the calling thread until shutdown() (safe from
//   any thread). Join the serving thread before destroying the server.
// - The live configuration is replaced whole by set_cfg(), never changed in
//   place: cfg() hands out a shared snapshot that stays consistent while
//   another thread assigns a new one.
// - Every request passes, in order: methods other than GET and POST -> 501;
//   the frame (one Host header, CRLF line ends, the connection cap and the
//   head and idle time-outs); the Host and Origin guard; the token gate; a heavy read's flight (GET); the
//   dispatch of window_dispatch.cpp; the failure mapping.
// - All member functions are safe from several threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/frame.hpp"
#include "http/query.hpp"
#include "http/route_host.hpp"
#include "keychain/keychain.hpp"
#include "util/clock.hpp"
#include "webserver/schema_version.hpp"

namespace kavio::store {
class Db;
}

namespace kavio::webserver {

// The frame's names as the window's code and its tests spell them.
using http::Exchange;
using http::Headers;
using http::HttpServer;
using http::LogSink;
using http::log_line;
using http::set_log_sink_for_testing;
using http::exception_type_name;
using http::form_encode;
using http::parse_query;
using http::percent_decode;
using http::TlsServerContext;
using http::MAX_AUDIO_BODY;
using http::MAX_FILE_BODY;
using http::MAX_HEAD_BYTES;
using http::MAX_JSON_BODY;
using http::Request;
using http::RouteHost;
using http::TalkCapture;

inline constexpr std::size_t MAX_SPEAK_CHARS = 4000;
inline constexpr const char* SESSION_COOKIE = "kavio_session";
inline constexpr const char* BUSY_MESSAGE = "Kavio is busy saving local work. Please try again.";
inline constexpr const char* BUSY_MESSAGE_CHAT = "Kavio is busy saving local work. Your saved turn can be resumed.";
inline constexpr const char* SNAPSHOT_BUSY_MESSAGE = "This read is still in progress; retry shortly.";
// A heavy read has one flight per route and query: later callers wait for
// its answer, at most HEAVY_READ_WAITERS of them and never past its deadline;
// the rest are refused with SNAPSHOT_BUSY_MESSAGE and Retry-After.
inline constexpr std::size_t HEAVY_READ_WAITERS = 64;
inline constexpr std::chrono::milliseconds HEAVY_READ_DEADLINE{30000};
inline constexpr const char* HEAVY_READ_RETRY_AFTER = "1";
// The heavy reads whose 200 answer is kept for the next callers: within
// HEAVY_READ_CACHE_WINDOW of its read (by both clocks), in the same minute
// of the server's clock, under the same settings and with the store's data
// unchanged (StoreProbe::data_stamp).
const std::vector<std::string>& CACHED_HEAVY_READS();
inline constexpr std::chrono::milliseconds HEAVY_READ_CACHE_WINDOW{1000};
inline constexpr std::size_t HEAVY_READ_CACHE_ENTRIES = 16;
// Live connections at most, unless serve.max_connections says otherwise;
// at the cap the connection waiting longest for a request head is closed.
inline constexpr std::size_t DEFAULT_MAX_CONNECTIONS = 512;
// A connection that has not sent its whole request head is closed after
// HEAD_TIMEOUT; a kept-alive one that sends nothing after IDLE_TIMEOUT.
inline constexpr std::chrono::seconds HEAD_TIMEOUT{30};
inline constexpr std::chrono::seconds IDLE_TIMEOUT{60};
// How long in-flight requests get once serving has been told to stop.
inline constexpr std::chrono::seconds SHUTDOWN_GRACE{1};

const std::vector<std::string>& LOCAL_HOSTS();
// The heavy reads (besides CACHED_HEAVY_READS): each has one flight per
// route and query, whose answer its waiters share.
const std::vector<std::string>& SNAPSHOT_PATHS();

class WindowServer;

enum class RouteMatch { Target, Path, Prefix, ModulesConnections };

using RouteHandler = std::function<void(WindowServer&, Exchange&)>;
// One row of the route registry (route_registry.hpp).
struct RouteRow;
class RouteRegistry;
// Picks the handler of a registry row; an empty one leaves the row unanswered.
using HandlerChoice = std::function<RouteHandler(const RouteRow&)>;

// A row beyond the registry, injected by tests.
struct Route {
  std::string path;
  RouteMatch match = RouteMatch::Target;
  RouteHandler handler;
};

// The window's port when neither the command line nor serve.port names one.
inline constexpr int DEFAULT_WINDOW_PORT = 63372;

struct ServerParams {
  std::optional<int> port;   // none: serve.port of the configuration; 0: any free port
  std::shared_ptr<const util::Clock> clock;   // none: the system clock
  std::optional<std::string> db_path;
  std::optional<std::string> cfg_path;
  std::optional<std::string> token;   // none or empty: no token gate
  platform::keychain::KeychainRunner keychain_runner;   // empty: the platform's runner
  std::optional<std::string> webui_dir;                 // none: webui_folder()
  // Injection for tests: the handler of every registry row (none: this
  // build's own), and rows tried after the registry's GET or POST rows.
  HandlerChoice route_handlers;
  std::vector<Route> extra_get_routes;
  std::vector<Route> extra_post_routes;
  // Re-read the configuration file whenever it changes on disk (serve does;
  // tests that hand the server a mapping of their own do not).
  bool follow_cfg_file = false;
  // Heavy reads: waiters per flight and how long a flight may be waited for;
  // extra paths read as heavy (tests).
  std::size_t heavy_read_waiters = HEAVY_READ_WAITERS;
  std::chrono::milliseconds heavy_read_deadline = HEAVY_READ_DEADLINE;
  std::vector<std::string> extra_heavy_reads;
  std::vector<std::string> extra_cached_reads;   // also heavy; their answers kept as CACHED_HEAVY_READS' (tests)
  std::chrono::milliseconds heavy_read_cache_window = HEAVY_READ_CACHE_WINDOW;
  // How long con()'s connections wait for another writer; none: the store's
  // own busy timeout (tests that hold the lock choose a short one).
  std::optional<int> busy_timeout_ms;
  // Compiles the profile part of the assistant prompt after a belief
  // changed, inside the caller's transaction; empty: nothing to compile.
  std::function<void(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&)> finalise_prompt;
};

// The web UI's folder: KAVIO_WEBUI_DIR, else `webui` beside the executable
// (the build tree), else `../share/kavio/webui` from it (an install),
// else the source tree's core/webui.
std::string webui_folder();
// The same search from a given program folder, without the variable.
std::string webui_folder_for(const std::string& exe_dir);

class WindowServer final : public RouteHost {
 public:
  WindowServer(const nlohmann::ordered_json& cfg, ServerParams params);
  ~WindowServer() override;
  WindowServer(const WindowServer&) = delete;
  WindowServer& operator=(const WindowServer&) = delete;

  std::shared_ptr<const nlohmann::ordered_json> cfg() const override;
  void set_cfg(const nlohmann::ordered_json& cfg) override;
  // With follow_cfg_file: when the file's stamp (inode, size, change time)
  // differs from the one last seen, loads it afresh, keeps the live
  // `_runtime` entries and sets it. A file that cannot be read or parsed
  // keeps the live configuration. Called before every request.
  void follow_cfg_file();
  // Takes the file's present stamp as seen: the server's own settings
  // writes have already set what they wrote.
  void note_cfg_file() override;

  int port() const override;
  const std::optional<std::string>& token() const override { return token_; }
  const util::Clock& clock() const override { return *clock_; }
  const std::optional<std::string>& db_path() const override { return params_.db_path; }
  // The kept read-only connection for per-request questions (schema_version.hpp).
  StoreProbe& store_probe() const { return *store_probe_; }
  const std::optional<std::string>& cfg_path() const override { return params_.cfg_path; }
  const platform::keychain::KeychainRunner& keychain_runner() const override { return params_.keychain_runner; }
  const std::string& webui_dir() const override { return webui_dir_; }
  const std::vector<Route>& extra_get_routes() const { return params_.extra_get_routes; }
  const std::vector<Route>& extra_post_routes() const { return params_.extra_post_routes; }
  const ServerParams& params() const { return params_; }
  // The route rows bound to their handlers, fixed at construction.
  const RouteRegistry& routes() const { return *routes_; }

  // A lease of this thread's kept connection on the database the window
  // shows (store::kept_db): closing it, or leaving its scope, hands it back
  // rolled back.
  store::Db con() const override;

  // The demo shown apart from the owner's profile (demo/profile.hpp). While
  // it is shown, con() and store_path() are the demo's and the owner's
  // database is left alone; db_path() stays the owner's.
  std::optional<std::string> store_path() const override;
  bool demo_shown() const override;
  void show_demo(const std::string& demo_db) override;
  std::optional<std::string> leave_demo() override;
  // ServerParams::finalise_prompt, when given.
  void finalise_prompt(store::Db& con, const nlohmann::ordered_json& cfg) const override;

  void serve_forever();
  void shutdown();
  // After serving ended: see HttpServer::drain. False means requests were
  // abandoned and this object must never be destroyed.
  bool drain(std::chrono::milliseconds grace);

  std::pair<std::shared_ptr<const nlohmann::ordered_json>, TalkCapture> talk_inference_snapshot() const override;
  bool talk_inference_current(const TalkCapture& captured) const override;

  // Callers now waiting for a heavy read in flight (tests, diagnostics).
  std::size_t heavy_reads_waiting() const;
  // Heavy reads made (each flight's one read; answers from the cache or a
  // flight are not reads).
  std::uint64_t heavy_reads_made() const { return heavy_reads_made_.load(); }

  // The frame's entry, exposed for the dispatcher's own tests.
  void handle(Exchange& ex);

 protected:
  http::HostState& state_of(std::type_index kind, MakeState make) override;

 private:
  bool guard(Exchange& ex);
  bool token_gate(Exchange& ex);
  void heavy_read(Exchange& ex);

  struct HeavyFlight {
    std::chrono::steady_clock::time_point deadline;
    std::size_t waiters = 0;
    bool done = false;
    bool shared = false;   // the answer below was given by send_ordered
    int code = 0;
    Headers headers;
    std::string body;
  };
  // A kept answer of a cached heavy read, valid for the stamp it was read under.
  struct KeptAnswer {
    std::string stamp;   // the store's data stamp and the clock's minute
    std::shared_ptr<const nlohmann::ordered_json> cfg;   // the settings it was read with
    std::chrono::steady_clock::time_point mono;
    util::Instant wall;
    int code = 0;
    Headers headers;
    std::shared_ptr<const std::string> body;
  };
  // The owner's profile shown: its turn (show_demo and leave_demo count
  // turns); none while the demo is shown.
  std::optional<std::uint64_t> owner_profile_turn() const;
  // Marks the flight over and lets its waiters go; flights_mu_ held.
  void land_flight(const std::string& key, const std::shared_ptr<HeavyFlight>& flight);

  ServerParams params_;
  std::shared_ptr<const util::Clock> clock_;
  std::optional<std::string> token_;
  std::string webui_dir_;

  mutable std::mutex cfg_mu_;   // also the talk-inference mutex
  std::shared_ptr<const nlohmann::ordered_json> cfg_;
  std::uint64_t talk_generation_ = 0;
  std::string talk_scope_;

  std::mutex cfg_file_mu_;
  std::string cfg_stamp_;

  std::set<std::string> heavy_paths_;
  mutable std::mutex flights_mu_;
  std::condition_variable flights_cv_;
  std::map<std::string, std::shared_ptr<HeavyFlight>> flights_;
  std::size_t flight_waiters_ = 0;
  std::set<std::string> cached_paths_;
  std::map<std::string, KeptAnswer> kept_answers_;   // flights_mu_
  std::atomic<std::uint64_t> heavy_reads_made_{0};
  std::unique_ptr<StoreProbe> store_probe_;
  mutable std::mutex demo_mu_;
  std::optional<std::string> demo_db_;
  std::uint64_t profile_turns_ = 0;   // demo_mu_
  std::unique_ptr<RouteRegistry> routes_;
  std::unique_ptr<HttpServer> http_;
  // Last, so the concerns' workers are joined before anything they use goes.
  std::mutex states_mu_;
  std::map<std::type_index, std::unique_ptr<http::HostState>> states_;
};

// Bound and listening, the boot stamp written; not yet serving.
std::unique_ptr<WindowServer> make_server(const nlohmann::ordered_json& cfg, ServerParams params = {});

// The talk-inference scope of a configuration, as canonical JSON text.
std::string talk_inference_scope(const nlohmann::ordered_json& cfg);

// Dispatch (window_dispatch.cpp): one GET or POST after the guard.
void dispatch_get(WindowServer& server, Exchange& ex);
void dispatch_post(WindowServer& server, Exchange& ex);
// Whether a path is a retired page address answered by a redirect.
bool is_redirect_path(const std::string& path);

// The frame's guard in parts, for the other servers built on it: a loopback
// Host, an Origin naming a loopback host on `port`, and a `kavio_session`
// cookie equal to the token (compared in constant time).
bool loopback_host(const Request& req);
bool loopback_origin(const std::string& origin, int port);
bool session_cookie_matches(const Request& req, const std::string& token);

}  // namespace kavio::webserver
