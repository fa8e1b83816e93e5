/*
 * Runs one HTTP request at a time from the loopback listener through method check, guard, settings
 * reload and dispatch, and turns failures into JSON replies. Expensive GET reads take a side path
 * where one caller does the read and concurrent callers for the same key wait for its answer.
 * Settings, demo state, flights and per-route states are shared between request threads, each
 * under its own mutex, and settings are swapped as whole immutable snapshots. The listener is
 * created last in construction and torn down first in destruction, because its callback uses the
 * rest of the object.
 */
#include "webserver/window_server.hpp"
#include "webserver/route_registry.hpp"
#include "http/routes.hpp"

#include "voice/settings.hpp"
#include "voice/stt.hpp"

#include <sqlite3.h>

#include <sys/stat.h>

#include <filesystem>
#include <utility>
#include <nlohmann/json.hpp>

#include "components/components.hpp"
#include "config/config.hpp"
#include "demo/demo.hpp"
#include "demo/profile.hpp"
#include "net/loopback.hpp"
#include "privacy/model_errors.hpp"
#include "store/db.hpp"
#include "store/kept.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"
#include "webserver/pages.hpp"

#ifndef KAVIO_SOURCE_WEBUI
#define KAVIO_SOURCE_WEBUI ""
#endif

namespace kavio::webserver {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

const std::vector<std::string>& LOCAL_HOSTS() {
  // The Host header names this machine by the loopback rule's own names.
  static const std::vector<std::string> hosts(net::loopback::HOSTS.begin(), net::loopback::HOSTS.end());
  return hosts;
}

const std::vector<std::string>& SNAPSHOT_PATHS() {
  static const std::vector<std::string> paths = {"/api/day",    "/api/day/work", "/api/stage",
                                                 "/api/brains", "/api/agency",   "/api/inbox",
                                                 "/api/drafts", "/api/responsibilities", "/api/threads"};
  return paths;
}

const std::vector<std::string>& CACHED_HEAVY_READS() {
  static const std::vector<std::string> paths = {"/api/day"};
  return paths;
}

std::string webui_folder() {
  if (auto env = util::env_nonempty("KAVIO_WEBUI_DIR")) return *env;
  return webui_folder_for(components::executable_dir());
}

// Takes the first candidate that exists as a directory. The checks use the error_code overloads,
// so a missing or unreadable candidate moves the search on instead of throwing.
std::string webui_folder_for(const std::string& exe_dir) {
  std::error_code ec;
  // The build tree stages the folder beside the program; an install puts it
  // under the prefix's share folder.
  const fs::path exe(exe_dir);
  for (const fs::path& dir : {exe / "webui", exe / ".." / "share" / "kavio" / "webui"}) {
    if (fs::is_directory(dir, ec)) return fs::weakly_canonical(dir, ec).string();
  }
  return KAVIO_SOURCE_WEBUI;
}

// Builds a five-element array: mode, two consent flags, and the whole model and local_model
// sections. A missing mode becomes null, and a section that is absent or not an object becomes an
// empty object, so partial settings still give a comparable text. A change anywhere inside the two
// model sections changes the scope.
std::string talk_inference_scope(const ordered_json& cfg) {
  auto section = [&](const char* name) -> ordered_json {
    auto it = cfg.find(name);
    return it != cfg.end() && it->is_object() ? *it : ordered_json::object();
  };
  const ordered_json inference = section("inference");
  const ordered_json chat_plan = section("chat_plan");
  ordered_json scope = ordered_json::array();
  scope.push_back(inference.contains("mode") ? inference["mode"] : ordered_json());
  // Consent counts only as a real boolean true. A string "true" or the number 1 gives false, as
  // does a missing entry.
  scope.push_back(inference.contains("private_text_consent") && inference["private_text_consent"].is_boolean() &&
                  inference["private_text_consent"].get<bool>());
  scope.push_back(chat_plan.contains("ordinary_frontier_consent") &&
                  chat_plan["ordinary_frontier_consent"].is_boolean() &&
                  chat_plan["ordinary_frontier_consent"].get<bool>());
  scope.push_back(section("model"));
  scope.push_back(section("local_model"));
  return util::canonical_json(scope);
}

namespace {

// The match is exact, case included. same_origin lowercases its input first, while loopback_host
// passes the Host text as it was sent.
bool in_local_hosts(const std::string& h) {
  for (const auto& l : LOCAL_HOSTS()) {
    if (h == l) return true;
  }
  return false;
}

std::string strip_brackets(std::string s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == '[' || s[b] == ']')) ++b;
  while (e > b && (s[e - 1] == '[' || s[e - 1] == ']')) --e;
  return s.substr(b, e - b);
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Whether the Origin value names this very server: http, a loopback name,
// the bound port. Anything else (null, another port or scheme) is foreign.
bool same_origin(const std::string& origin, int port) {
  const std::string v = util::ascii_lower(origin);
  const std::string scheme = "http://";
  if (v.rfind(scheme, 0) != 0) return false;
  const std::string authority = v.substr(scheme.size());
  // Text before an '@' is user info, not the host, so an authority holding one is refused before
  // it is split. A path, query or fragment is refused too, which leaves only a host and an
  // optional port to parse.
  if (authority.empty() || authority.find_first_of("/?#@ ") != std::string::npos) return false;
  std::string host, port_text;
  // A bracketed IPv6 host contains colons itself, so the port is looked for only after the closing
  // bracket. "[::1]:8080" gives host "::1" and port text "8080"; anything but a colon right after
  // the bracket is refused.
  if (authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port_text = rest.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  // An http origin without a port means port 80, so such an origin matches only when the server
  // itself is bound to 80.
  int p = 80;
  if (!port_text.empty()) {
    // The length and digit checks come before std::stoi, so it can neither throw nor overflow. The
    // largest text let through, "99999", converts fine and then simply fails the port comparison.
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) return false;
    p = std::stoi(port_text);
  }
  return in_local_hosts(host) && p == port;
}

// A typed store error is asked first. Other exceptions, and typed ones that do not report busy,
// are matched against SQLite's exact lock messages, so a message with extra words around the
// phrase does not count.
bool is_busy_failure(const std::exception& e) {
  if (auto* s = dynamic_cast<const store::SqliteError*>(&e)) {
    if (s->is_busy()) return true;
  }
  const std::string m = util::ascii_lower(e.what());
  return m == "database is locked" || m == "database table is locked" || m == "database is busy";
}

const char* sqlite_code_name(int code) {
  switch (code) {
    case SQLITE_BUSY: return "SQLITE_BUSY";
    case SQLITE_LOCKED: return "SQLITE_LOCKED";
    case SQLITE_BUSY_RECOVERY: return "SQLITE_BUSY_RECOVERY";
    case SQLITE_BUSY_SNAPSHOT: return "SQLITE_BUSY_SNAPSHOT";
    case SQLITE_BUSY_TIMEOUT: return "SQLITE_BUSY_TIMEOUT";
    case SQLITE_LOCKED_SHAREDCACHE: return "SQLITE_LOCKED_SHAREDCACHE";
    case SQLITE_LOCKED_VTAB: return "SQLITE_LOCKED_VTAB";
    default: return nullptr;
  }
}

// One line per failure of the chain; no SQL text or value ever enters it.
void log_contention(const std::exception& top, const std::string& route) {
  const std::exception* e = &top;
  std::exception_ptr holder;
  // Walks from the outer exception to the nested ones, at most 16 levels, so a very long chain
  // cannot flood the log. A nested object that is not a std::exception ends the walk.
  for (int depth = 0; e && depth < 16; ++depth) {
    std::string code = "None", name = "None";
    if (auto* s = dynamic_cast<const store::SqliteError*>(e)) {
      code = std::to_string(s->extended_code());
      if (const char* n = sqlite_code_name(s->extended_code())) name = n;
    }
    log_line("quendo serve: sqlite contention route=" + route + " exception_depth=" + std::to_string(depth) +
             " exception_type=" + exception_type_name(*e) + " sqlite_errorcode=" + code +
             " sqlite_errorname=" + name + " caller_stack=None");
    const std::exception* next = nullptr;
    try {
      std::rethrow_if_nested(*e);
    } catch (const std::exception& inner) {
      // The exception_ptr keeps the inner exception alive after this handler ends, because the
      // next round reads it through the raw pointer.
      holder = std::current_exception();
      next = &inner;
    } catch (...) {
    }
    e = next;
  }
}

// The failure line: the path without its query, the type and a fixed code;
// never the failure's text, which can hold a feed address or message words.
void log_failure(const std::string& path, const std::exception& e) {
  std::string code = "internal_error";
  if (auto* d = dynamic_cast<const util::DomainError*>(&e)) code = d->code();
  log_line("quendo serve: " + path + " failed: " + exception_type_name(e) + " (" + code + ")");
}

void answer_internal(Exchange& ex) {
  if (ex.answered()) {
    ex.mark_close();   // a reply already began: the stream ends here
    return;
  }
  ex.deny(500, "internal error");
}

}  // namespace

namespace {

// Serves only for equality tests. The inode catches a file replaced by rename even when size and
// times agree, and the nanosecond parts catch quick successive writes. A file that cannot be
// examined gives "absent", so its disappearance and its return both count as changes.
std::string file_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "absent";
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

}  // namespace

// The route registry reads its handler choice from params_, not from the moved-from argument. This
// relies on params_ being declared before routes_, since members are initialised in declaration
// order.
WindowServer::WindowServer(const ordered_json& cfg, ServerParams params)
    : params_(std::move(params)),
      routes_(std::make_unique<RouteRegistry>(params_.route_handlers)) {
  clock_ = params_.clock ? params_.clock : std::make_shared<util::SystemClock>();
  // An empty token leaves token_ unset, and token_gate then lets every request through to
  // dispatch.
  if (params_.token && !params_.token->empty()) token_ = params_.token;
  if (!params_.keychain_runner) params_.keychain_runner = platform::keychain::default_keychain_runner();
  webui_dir_ = params_.webui_dir ? *params_.webui_dir : webui_folder();
  cfg_ = std::make_shared<const ordered_json>(cfg);
  talk_scope_ = talk_inference_scope(cfg);
  kavio::voice::stt::configure(kavio::voice::read_voice_settings(cfg));   // the recogniser follows the live settings
  if (params_.follow_cfg_file) cfg_stamp_ = file_stamp(config::config_path(params_.cfg_path));
  store_probe_ = std::make_unique<StoreProbe>(config::resolve_db_path(params_.db_path));
  // A demo left behind by a window that stopped while showing it goes: each
  // start shows the owner's own profile.
  try {
    demo::discard(config::resolve_db_path(params_.db_path));
  } catch (const demo::DemoRefused&) {
    // an in-memory database has no demo beside it
  }
  heavy_paths_.insert(SNAPSHOT_PATHS().begin(), SNAPSHOT_PATHS().end());
  heavy_paths_.insert(params_.extra_heavy_reads.begin(), params_.extra_heavy_reads.end());
  cached_paths_.insert(CACHED_HEAVY_READS().begin(), CACHED_HEAVY_READS().end());
  cached_paths_.insert(params_.extra_cached_reads.begin(), params_.extra_cached_reads.end());
  // Cached paths are merged into the heavy set because handle() consults only that set before
  // calling heavy_read, where the cache lives.
  heavy_paths_.insert(cached_paths_.begin(), cached_paths_.end());

  // An explicit parameter wins, then an integer serve.port, then the default. A serve.port of
  // another type, such as the string "8080", is ignored.
  int port = DEFAULT_WINDOW_PORT;
  if (params_.port) {
    port = *params_.port;
  } else if (auto it = cfg.find("serve"); it != cfg.end() && it->is_object()) {
    if (auto p = it->find("port"); p != it->end() && p->is_number_integer()) port = p->get<int>();
  }
  std::size_t max_connections = DEFAULT_MAX_CONNECTIONS;
  // Only a positive integer replaces the default cap; zero, a negative number or another type
  // leaves 512 in force.
  if (auto it = cfg.find("serve"); it != cfg.end() && it->is_object()) {
    if (auto m = it->find("max_connections"); m != it->end() && m->is_number_integer() && m->get<long long>() > 0)
      max_connections = m->get<std::size_t>();
  }
  HttpServer::Options opts;
  opts.bind_ip = "127.0.0.1";
  opts.port = port;
  opts.max_connections = max_connections;
  opts.head_timeout = HEAD_TIMEOUT;
  opts.idle_timeout = IDLE_TIMEOUT;
  http_ = std::make_unique<HttpServer>(opts, [this](Exchange& ex) { handle(ex); });
}

// The listener goes first, so its callback is gone before the states are closed. The pointers are
// collected under states_mu_ but closed without it, so a close() that leads back into state_of
// does not block on that mutex. The state objects themselves are freed afterwards with the
// members.
WindowServer::~WindowServer() {
  http_.reset();
  std::vector<http::HostState*> open;
  {
    std::lock_guard lock(states_mu_);
    for (auto& [kind, state] : states_) open.push_back(state.get());
  }
  for (http::HostState* state : open) state->close();
}

// The factory runs under the lock, so two threads asking for the same kind get one object. It must
// not call state_of itself, since the mutex is not recursive. If it throws, the slot stays empty
// and the next call tries again.
http::HostState& WindowServer::state_of(std::type_index kind, MakeState make) {
  std::lock_guard lock(states_mu_);
  auto& state = states_[kind];
  if (!state) state = make();
  return *state;
}

std::shared_ptr<const ordered_json> WindowServer::cfg() const {
  std::lock_guard<std::mutex> lock(cfg_mu_);
  return cfg_;
}

// The copy, the scope text and the recogniser setup are done before cfg_mu_ is taken, so readers
// wait only for the swap. The talk generation moves only when the scope text differs; changing an
// unrelated setting leaves earlier captures current.
void WindowServer::set_cfg(const ordered_json& cfg) {
  auto fresh = std::make_shared<const ordered_json>(cfg);
  std::string scope = talk_inference_scope(cfg);
  kavio::voice::stt::configure(kavio::voice::read_voice_settings(cfg));
  std::lock_guard<std::mutex> lock(cfg_mu_);
  if (scope != talk_scope_) {
    ++talk_generation_;
    talk_scope_ = std::move(scope);
  }
  cfg_ = std::move(fresh);
}

void WindowServer::follow_cfg_file() {
  if (!params_.follow_cfg_file) return;
  const std::string path = config::config_path(params_.cfg_path);
  // Every request looks: the stat runs outside the lock, which then only
  // compares; a change is looked at again under it, so a stat made before
  // another request's reload cannot bring the older stamp back.
  const std::string seen = file_stamp(path);
  {
    std::lock_guard<std::mutex> lock(cfg_file_mu_);
    if (seen == cfg_stamp_) return;
  }
  std::lock_guard<std::mutex> lock(cfg_file_mu_);
  const std::string stamp = file_stamp(path);
  if (stamp == cfg_stamp_) return;
  // The stamp is recorded before the load. A broken file is therefore tried and logged once per
  // change rather than on every request, and a write that lands during the load gives a different
  // stamp, which the next request picks up.
  cfg_stamp_ = stamp;
  ordered_json fresh;
  try {
    fresh = config::load_config(params_.cfg_path);
  } catch (const std::exception&) {
    // The reason may quote the file; the running settings stay.
    log_line("quendo: config.yaml changed but could not be loaded; the running settings stay");
    return;
  }
  const auto live = cfg();
  // The `_runtime` entry is taken from the live settings, replacing any in the file, because the
  // reload would otherwise drop it. cfg_file_mu_ is still held here while cfg() and set_cfg() take
  // cfg_mu_; taking the two in the opposite order elsewhere could deadlock.
  if (auto it = live->find("_runtime"); it != live->end()) fresh["_runtime"] = *it;
  set_cfg(fresh);
}

void WindowServer::note_cfg_file() {
  if (!params_.follow_cfg_file) return;
  std::lock_guard<std::mutex> lock(cfg_file_mu_);
  cfg_stamp_ = file_stamp(config::config_path(params_.cfg_path));
}

// Settings and capture are read under one lock, so the capture describes exactly the settings
// returned with it.
std::pair<std::shared_ptr<const ordered_json>, TalkCapture> WindowServer::talk_inference_snapshot() const {
  std::lock_guard<std::mutex> lock(cfg_mu_);
  return {cfg_, TalkCapture{talk_generation_, talk_scope_}};
}

// Comparing the generation as well as the text catches a switch away and back. If the scope goes
// from A to B and returns to A, the text matches again but the generation is two higher, so the
// old capture is stale.
bool WindowServer::talk_inference_current(const TalkCapture& captured) const {
  std::lock_guard<std::mutex> lock(cfg_mu_);
  return captured.generation == talk_generation_ && captured.scope == talk_scope_;
}

int WindowServer::port() const { return http_->port(); }

store::Db WindowServer::con() const {
  store::Db c = store::kept_db(store_path());
  // A kept connection goes back with the store's own timeout.
  if (params_.busy_timeout_ms) c.query("PRAGMA busy_timeout = " + std::to_string(*params_.busy_timeout_ms));
  return c;
}

std::optional<std::string> WindowServer::store_path() const {
  std::lock_guard<std::mutex> lock(demo_mu_);
  return demo_db_ ? demo_db_ : params_.db_path;
}

bool WindowServer::demo_shown() const {
  std::lock_guard<std::mutex> lock(demo_mu_);
  return demo_db_.has_value();
}

void WindowServer::show_demo(const std::string& demo_db) {
  std::lock_guard<std::mutex> lock(demo_mu_);
  demo_db_ = demo_db;
  ++profile_turns_;
}

std::optional<std::string> WindowServer::leave_demo() {
  std::lock_guard<std::mutex> lock(demo_mu_);
  ++profile_turns_;
  return std::exchange(demo_db_, std::nullopt);
}

// The turn tells separate showings of the owner's profile apart. Starting at 0, showing the demo
// makes it 1 and leaving makes it 2, so an answer stamped with turn 0 no longer matches.
// leave_demo counts a turn even when no demo was shown.
std::optional<std::uint64_t> WindowServer::owner_profile_turn() const {
  std::lock_guard<std::mutex> lock(demo_mu_);
  if (demo_db_) return std::nullopt;
  return profile_turns_;
}

void WindowServer::serve_forever() { http_->serve_forever(); }
void WindowServer::shutdown() { http_->shutdown(); }
bool WindowServer::drain(std::chrono::milliseconds grace) { return http_->drain(grace); }

void WindowServer::finalise_prompt(store::Db& con, const ordered_json& cfg) const {
  if (params_.finalise_prompt) params_.finalise_prompt(con, cfg, *clock_);
}

std::size_t WindowServer::heavy_reads_waiting() const {
  std::lock_guard<std::mutex> lock(flights_mu_);
  return flight_waiters_;
}

// The answer tap and the Landing destructor may both call this for one flight, so the second call
// does nothing. The pointer comparison keeps a finished flight from erasing a newer one registered
// under the same key.
void WindowServer::land_flight(const std::string& key, const std::shared_ptr<HeavyFlight>& flight) {
  if (flight->done) return;
  flight->done = true;
  // The next caller starts a read of its own: a client that has read this
  // answer and asks again gets a fresh one.
  if (auto it = flights_.find(key); it != flights_.end() && it->second == flight) flights_.erase(it);
  flights_cv_.notify_all();
}

// The first caller for a key becomes the leader and performs the read; later ones wait for its
// flight. For cached paths a kept answer is tried before either role. Lookup and registration
// happen in one hold of flights_mu_, so two callers cannot both become leader for a key.
void WindowServer::heavy_read(Exchange& ex) {
  const Request& req = ex.request();
  auto refuse = [&ex] {
    ordered_json body = ordered_json::object();
    body["error"] = SNAPSHOT_BUSY_MESSAGE;
    ex.send(503, util::readable_json(body), "application/json", {{"Retry-After", HEAVY_READ_RETRY_AFTER}});
  };
  // Every caller past the sign-in gate is this server's one owner, so the
  // route and the query name the answer.
  const std::string query_key = req.path + "?" + req.query;
  // A cached read's answer also depends on the data, the clock and the
  // settings: all taken before the read, so an answer is never kept under a
  // stamp older than what it shows. The demo is another database than the
  // probe's, and a store the probe cannot read gives no stamp: both read
  // afresh; the profile's turn keeps a read the demo answered from outliving it.
  std::optional<std::string> stamp;
  std::shared_ptr<const ordered_json> stamp_cfg;
  const auto mono = std::chrono::steady_clock::now();
  util::Instant wall{};
  if (cached_paths_.count(req.path)) {
    const auto turn = owner_profile_turn();
    stamp_cfg = cfg();
    auto data = turn ? store_probe_->data_stamp() : std::nullopt;
    if (data) {
      wall = clock_->now();
      // Rounding down to whole minutes ends a kept answer's life when the minute turns. At 125
      // seconds past the epoch the minute is 2, so data stamp D on turn 0 gives "D@2/0"; at 180
      // seconds it becomes "D@3/0".
      const auto minute = std::chrono::floor<std::chrono::minutes>(wall).time_since_epoch().count();
      stamp = *data + "@" + std::to_string(minute) + "/" + std::to_string(*turn);
    }
  }
  // Callers under another stamp never share a flight: a caller after a
  // write gets a read made after it. A kept answer is the answer to its
  // target as asked ("/api/day?" is not "/api/day").
  const std::string& target = req.target;
  // With that stamp, a request for /api/day is keyed "/api/day#D@2/0". Without a stamp the key is
  // path, '?' and query, so "/api/stage" and "/api/stage?" share a flight.
  const std::string key = stamp ? target + "#" + *stamp : query_key;
  std::shared_ptr<HeavyFlight> flight;
  {
    std::unique_lock<std::mutex> lock(flights_mu_);
    if (stamp) {
      if (auto it = kept_answers_.find(target); it != kept_answers_.end()) {
        const KeptAnswer& kept = it->second;
        const auto window = params_.heavy_read_cache_window;
        // Settings are compared by pointer, so any set_cfg call retires the entry even if the
        // contents are equal. The wall clock is checked in both directions: with a window of 1000
        // ms, an entry 999 ms old is used, one 1000 ms old is not, and a clock set back by a
        // second or more also rejects it.
        if (kept.stamp == *stamp && kept.cfg == stamp_cfg && mono - kept.mono < window && wall - kept.wall < window &&
            kept.wall - wall < window) {
          const int code = kept.code;
          const Headers headers = kept.headers;
          const auto body = kept.body;   // shared: the entry may be replaced once the lock goes
          lock.unlock();
          return ex.send_ordered(code, headers, *body);
        }
      }
    }
    if (auto it = flights_.find(key); it != flights_.end()) {
      flight = it->second;
      // The leader is not counted as a waiter. With a limit of 64, one read can hold 65 callers,
      // and the next is refused at once without waiting.
      if (flight->waiters >= params_.heavy_read_waiters) {
        lock.unlock();
        return refuse();
      }
      ++flight->waiters;
      ++flight_waiters_;
      // The deadline belongs to the flight, not to the caller. With 30 seconds allowed, someone
      // who joins 20 seconds into the read waits at most 10 more. The local shared_ptr keeps the
      // flight alive after it has been removed from the map.
      const bool landed = flights_cv_.wait_until(lock, flight->deadline, [&] { return flight->done; });
      --flight->waiters;
      --flight_waiters_;
      lock.unlock();
      // An answer that did not pass through send_ordered (a file, a
      // stream) cannot be given twice.
      if (!landed || !flight->shared) return refuse();
      return ex.send_ordered(flight->code, flight->headers, flight->body);
    }
    flight = std::make_shared<HeavyFlight>();
    flight->deadline = std::chrono::steady_clock::now() + params_.heavy_read_deadline;
    flights_.emplace(key, flight);
  }
  // Ends the flight on every way out of this function. If no answer passed through the tap,
  // `shared` is still false, and the waiters wake up now to be refused instead of sleeping until
  // the deadline.
  struct Landing {
    WindowServer& server;
    const std::string& key;
    const std::shared_ptr<HeavyFlight>& flight;
    ~Landing() {
      std::lock_guard<std::mutex> lock(server.flights_mu_);
      server.land_flight(key, flight);
    }
  } landing{*this, key, flight};
  // The read is over before its answer leaves: waiters get it as the
  // leader's client does, failure included.
  ex.tap_answer([&](int code, const Headers& headers, std::string_view body) {
    std::lock_guard<std::mutex> lock(flights_mu_);
    flight->code = code;
    flight->headers = headers;
    flight->body.assign(body);
    flight->shared = true;
    land_flight(key, flight);
    // Only a 200 is kept, so an error reaches the waiters of this flight but is not replayed to
    // later callers.
    if (stamp && code == 200) {
      // When 16 targets are kept and a new one arrives, the whole map is emptied rather than one
      // entry chosen for removal. Refreshing a target already present does not trigger this.
      if (!kept_answers_.count(target) && kept_answers_.size() >= HEAVY_READ_CACHE_ENTRIES) kept_answers_.clear();
      kept_answers_[target] =
          KeptAnswer{*stamp, stamp_cfg, mono, wall, code, headers, std::make_shared<const std::string>(flight->body)};
    }
  });
  ++heavy_reads_made_;
  try {
    dispatch_get(*this, ex);
  } catch (const std::exception& e) {
    log_failure(req.path, e);
    answer_internal(ex);
  }
  // The tap captures this function's locals by reference, so it must be removed before they go out
  // of scope.
  ex.tap_answer(nullptr);
}

bool loopback_host(const Request& req) {
  std::string host = req.header("Host").value_or("");
  // Cutting at the last colon drops the port: "[::1]:63372" becomes "[::1]", and stripping the
  // brackets leaves "::1" for the comparison. A missing Host header becomes empty text.
  if (auto colon = host.rfind(':'); colon != std::string::npos) host = host.substr(0, colon);
  return in_local_hosts(strip_brackets(host));
}

bool loopback_origin(const std::string& origin, int port) { return same_origin(origin, port); }

// Looks through every Cookie header and every item in it, so a stale cookie of the same name does
// not hide a valid one behind it. In "a=1; kavio_session=T" the second item is trimmed of its
// leading space before its name is compared.
bool session_cookie_matches(const Request& req, const std::string& token) {
  for (const auto& cookie_header : req.header_values("Cookie")) {
    std::size_t start = 0;
    while (start <= cookie_header.size()) {
      std::size_t semi = cookie_header.find(';', start);
      if (semi == std::string::npos) semi = cookie_header.size();
      const std::string item = util::trim(std::string_view(cookie_header).substr(start, semi - start));
      // For the last item semi equals the header's length, so start ends up one past it and the
      // loop stops. An empty header gets one round, finds no '=' and ends the same way.
      start = semi + 1;
      const auto eq = item.find('=');
      if (eq == std::string::npos) continue;
      if (item.substr(0, eq) != SESSION_COOKIE) continue;
      const std::string value = item.substr(eq + 1);
      if (is_ascii(value) && util::constant_time_equal(value, token)) return true;
    }
  }
  return false;
}

bool WindowServer::guard(Exchange& ex) {
  const Request& req = ex.request();
  if (!loopback_host(req)) {
    ex.deny(403, "forbidden host");
    return false;
  }
  // A request without an Origin header passes this step; one that carries the header must name
  // this server's own scheme, host and port.
  if (auto origin = req.header("Origin")) {
    if (!same_origin(*origin, port())) {
      ex.deny(403, "forbidden origin");
      return false;
    }
  }
  return token_gate(ex);
}

// Two paths, /api/product and /auth, are answered without the cookie even when a token is set.
// They have already passed the Host and Origin checks in guard().
bool WindowServer::token_gate(Exchange& ex) {
  if (!token_) return true;
  const std::string& path = ex.request().path;
  if (path == "/api/product" || path == "/auth") return true;
  if (session_cookie_matches(ex.request(), *token_)) return true;
  ex.mark_close();
  if (ex.request().method == "GET" && is_page_path(path)) {
    send_sign_in_page(ex);   // a person opened the page: explain, not a JSON refusal
    return false;
  }
  ex.deny(401, "authentication required");
  return false;
}

void WindowServer::handle(Exchange& ex) {
  const Request& req = ex.request();
  if (req.method != "GET" && req.method != "POST") {
    ex.mark_close();
    ex.deny(501, "method not implemented");
    return;
  }
  if (!guard(ex)) return;
  // Settings are refreshed only after the guard has accepted the request and before any handler
  // reads them. A failure here is logged and the request goes on with the live settings.
  try {
    follow_cfg_file();
  } catch (const std::exception&) {
    log_line("quendo: config.yaml could not be re-read");
  }
  if (req.method == "GET") {
    if (heavy_paths_.count(req.path)) return heavy_read(ex);
    try {
      dispatch_get(*this, ex);
    } catch (const std::exception& e) {
      log_failure(req.path, e);
      answer_internal(ex);
    }
    return;
  }
  // Handlers are tried in order, so the model failures with their own status and code stand before
  // the general one. Each mapping first checks whether a reply has begun, since a second status
  // line cannot be sent. The busy mapping exists only for POST; a GET that fails goes to
  // answer_internal.
  try {
    dispatch_post(*this, ex);
  } catch (const privacy::ModelServiceError& e) {
    if (ex.answered()) return answer_internal(ex);
    ordered_json body = ordered_json::object();
    body["error"] = e.user_message();
    body["code"] = e.code();
    body["provider"] = e.provider();
    body["retryable"] = e.retryable();
    // Rate and capacity limits answer 429, and other model service failures answer 503.
    const bool limited = e.code() == "model_rate_limited" || e.code() == "model_capacity_exceeded";
    ex.json(body, limited ? 429 : 503);
  } catch (const privacy::DailyAllowanceExceeded& e) {
    if (ex.answered()) return answer_internal(ex);
    ordered_json body = ordered_json::object();
    body["error"] = privacy::DAILY_ALLOWANCE_MESSAGE;
    body["code"] = "model_daily_allowance";
    ex.json(body, 429);
  } catch (const std::exception& e) {
    if (is_busy_failure(e)) {
      log_contention(e, req.path);
      if (ex.answered()) return answer_internal(ex);
      ordered_json body = ordered_json::object();
      body["error"] = req.target == "/api/chat" ? BUSY_MESSAGE_CHAT : BUSY_MESSAGE;
      body["code"] = "local_storage_busy";
      body["retryable"] = true;
      ex.json(body, 503);
      return;
    }
    log_failure(req.path, e);
    answer_internal(ex);
  }
}

// A failed boot stamp is only logged, and the server is still returned. The registered start
// functions run after that attempt, and an exception from one of them is not caught here, so it
// destroys the server and reaches the caller.
std::unique_ptr<WindowServer> make_server(const ordered_json& cfg, ServerParams params) {
  auto server = std::make_unique<WindowServer>(cfg, std::move(params));
  try {
    store::Db db = server->con();
    store::kv_set(db, "core.boot_at", util::iso_utc(server->clock().now()));
    // Without the commit the stamp would be lost, because a leased connection is rolled back when
    // it is handed back.
    db.commit();
  } catch (const std::exception& e) {
    log_line(std::string("quendo: boot stamp failed: ") + e.what());
  }
  for (const auto start : http::server_starts()) start(*server);
  return server;
}

}  // namespace kavio::webserver
