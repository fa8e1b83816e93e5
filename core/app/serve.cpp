#include "app/serve.hpp"
#include "voice/voice_pack.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cxxabi.h>

#include <memory>
#include <typeinfo>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <future>
#include <atomic>
#include <thread>

#include "actions/ledger.hpp"
#include "actions/ledger_claims.hpp"
#include "commitments/projection.hpp"
#include "config/config.hpp"
#include "connectors/whatsapp/pairing.hpp"
#include "connectors/whatsapp/reader.hpp"
#include "connectors/whatsapp/sender.hpp"
#include "config/profile_paths.hpp"
#include "store/db.hpp"
#include "store/tally.hpp"
#include "graph/utility_receipts.hpp"
#include "ambient_start/ambient_start.hpp"
#include "voice/ambient.hpp"
#include "voice/settings.hpp"
#include "config/db_path.hpp"
#include "util/clock.hpp"
#include "llm/bundled_guardian.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "http/frame.hpp"
#include "scheduler/embedded.hpp"
#include "companion/helper.hpp"
#include "components/components.hpp"
#include "routes/sense_ingest.hpp"
#include "webserver/ingest_server.hpp"
#include "webserver/window_server.hpp"

namespace kavio::app {

using http::exception_type_name;
using http::log_line;
using nlohmann::ordered_json;
using webserver::DEFAULT_WINDOW_PORT;
using webserver::IngestOptions;
using webserver::IngestServer;
using webserver::ServerParams;
using webserver::SHUTDOWN_GRACE;
using webserver::WindowServer;
using webserver::start_ingest_server;

namespace {

std::mutex g_serving_mu;
WindowServer* g_serving = nullptr;
bool g_stop_requested = false;   // a signal that came before serving began

// Waits for SIGINT or SIGTERM (blocked in every thread) and stops serving.
void signal_waiter(sigset_t set) {
  ::pthread_setname_np(::pthread_self(), "kavio-signals");
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    std::lock_guard<std::mutex> lock(g_serving_mu);
    g_stop_requested = true;
    if (g_serving) g_serving->shutdown();
  }
}

void open_in_browser(const std::string& url) {
  std::thread([url] {
#ifdef __APPLE__
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    util::ProcessOptions o;
    o.capture_output = true;
    o.timeout = std::chrono::seconds(30);
    util::run_process({opener, url}, o);
  }).detach();
}

// Every connection holds a descriptor; the soft limit of many desktops
// (1024) would run out long before the connection cap does.
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// A port setting that is present must be a whole number from 0 to 65535;
// the error names the setting, never silently wrapping to another port.
std::optional<std::string> bad_port_setting(const ordered_json& cfg, const char* section) {
  auto sec = cfg.find(section);
  if (sec == cfg.end() || !sec->is_object()) return std::nullopt;
  auto p = sec->find("port");
  if (p == sec->end() || p->is_null()) return std::nullopt;
  if (p->is_number_integer() && !p->is_number_unsigned() && p->get<long long>() >= 0 && p->get<long long>() <= 65535)
    return std::nullopt;
  if (p->is_number_unsigned() && p->get<unsigned long long>() <= 65535) return std::nullopt;
  return std::string("quendo: ") + section + ".port must be a whole number from 0 to 65535";
}

// The current sign-in link in the profile folder, so that an owner whose
// old link stopped working after a restart finds the new one; removed again
// when serving ends, unless another start has replaced it meanwhile.
class WindowLinkFile {
 public:
  WindowLinkFile(std::string path, std::string link) : path_(std::move(path)), text_(std::move(link) + "\n") {
    try {
      const std::filesystem::path folder = std::filesystem::path(path_).parent_path();
      std::error_code ec;
      if (!std::filesystem::exists(folder, ec) && std::filesystem::create_directories(folder, ec))
        ::chmod(folder.c_str(), 0700);
      util::write_file_atomic(path_, text_, 0600);
      written_ = true;
    } catch (const std::exception&) {
      log_line("quendo: the sign-in link could not be written to " + path_);
    }
  }
  ~WindowLinkFile() {
    if (!written_) return;
    if (util::read_file(path_).value_or("") != text_) return;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  WindowLinkFile(const WindowLinkFile&) = delete;
  WindowLinkFile& operator=(const WindowLinkFile&) = delete;
  bool written() const { return written_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_, text_;
  bool written_ = false;
};

// The class of an exception without its namespaces ("SqliteError").
std::string exception_class(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                                   std::free);
  std::string name = status == 0 && demangled ? demangled.get() : typeid(e).name();
  if (auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

// One projection pass before the window is built, so the first page reads a
// current graph; a failure is said and start-up goes on with what is there.
void initial_graph_refresh(const ordered_json& cfg) {
  try {
    store::Db con = store::open_db();
    commitments::projection::hourly(con, cfg, util::SystemClock());
  } catch (const std::exception& e) {
    log_line("quendo: initial graph refresh failed (" + exception_class(e) + "); using available graph data");
  } catch (...) {
    log_line("quendo: initial graph refresh failed (unknown); using available graph data");
  }
}

// Actions a crash interrupted, before the window opens: each internal one
// runs once more (its effect and receipt commit together, so it cannot have
// half happened), every other one stays executing and is shown to the owner;
// a row approved but never claimed runs in one execution pass.
void recover_interrupted_actions(const ordered_json& cfg) {
  try {
    store::Db con = store::open_db();
    const util::SystemClock clock;
    const long long rerun = actions::ledger::rerun_interrupted_internal(con, clock);
    if (rerun > 0) log_line("quendo: re-ran " + std::to_string(rerun) + " interrupted internal action(s)");
    actions::ledger::execute_ready(con, cfg, clock);
  } catch (const std::exception& e) {
    log_line("quendo: interrupted actions were not recovered (" + exception_class(e) + ")");
  }
}

// The WhatsApp reader supervisor's thread for an app profile; stopping it
// waits up to 6 s, after which the thread is left to the process's end.
class ReaderThread {
 public:
  explicit ReaderThread(WindowServer& server) {
    connectors::whatsapp::reader::Reader::Params p;
    p.cfg = [&server] { return server.cfg(); };
    auto reader = std::make_shared<connectors::whatsapp::reader::Reader>(std::move(p));
    auto done = done_;
    thread_ = std::jthread([reader, done](std::stop_token stop) {
      ::pthread_setname_np(::pthread_self(), "kavio-wa-reader");
      reader->loop(stop);
      done->set_value();
    });
  }
  ~ReaderThread() {
    thread_.request_stop();
    if (finished_.wait_for(std::chrono::seconds(6)) == std::future_status::ready) thread_.join();
    else thread_.detach();
  }
  ReaderThread(const ReaderThread&) = delete;
  ReaderThread& operator=(const ReaderThread&) = delete;

 private:
  std::shared_ptr<std::promise<void>> done_ = std::make_shared<std::promise<void>>();
  std::future<void> finished_ = done_->get_future();
  std::jthread thread_;
};

// A session already on this machine is read when the owner has not chosen.
void adopt_whatsapp_session(ordered_json& cfg) {
  std::error_code ec;
  const std::string db = config::resolve_db_path();
  if (db == config::MEMORY_DB || !std::filesystem::exists(db, ec)) return;
  try {
    if (auto adopted = connectors::whatsapp::reader::adopt_existing(cfg)) {
      config::persist_override(*adopted);
      cfg = config::deep_merge(cfg, *adopted);
      log_line("WhatsApp: reading the session already on this Mac");
    }
  } catch (const std::exception& e) {
    log_line("quendo: WhatsApp session adoption skipped (" + exception_class(e) + ")");
  }
}

void serve_out(const ServeHooks& hooks, const std::string& line) {
  if (hooks.out) {
    hooks.out(line);
  } else {
    std::cout << line << std::endl;
  }
}

// The configuration the daemon serves, or none once the reason is logged.
std::optional<ordered_json> serve_config(const ServeOptions& options) {
  ordered_json cfg;
  try {
    cfg = config::load_config();
  } catch (const std::exception& e) {
    log_line(std::string("quendo: ") + e.what());
    return std::nullopt;
  }

  for (const char* section : {"serve", "ingest"}) {
    if (section == std::string("serve") && options.port) continue;   // the command line's port wins
    if (auto bad = bad_port_setting(cfg, section)) {
      log_line(*bad);
      return std::nullopt;
    }
  }

  if (!cfg.contains("_runtime") || !cfg["_runtime"].is_object()) cfg["_runtime"] = ordered_json::object();
  cfg["_runtime"]["embedded_jobs"] = options.with_jobs;
  if (options.with_jobs) ::setenv("KAVIO_EMBEDDED_JOBS", "1", 1);
  return cfg;
}

// No token never means no guard: a start without one makes its own. Only
// the job children get a made token; the variable itself keeps saying
// whether the desktop shell started us.
struct ServeToken {
  std::string token;
  bool under_shell = false;
  bool made = false;
};

ServeToken serve_token() {
  const char* env_token = std::getenv("KAVIO_CORE_TOKEN");
  ServeToken t;
  t.token = env_token ? env_token : "";
  t.under_shell = !t.token.empty();
  t.made = t.token.empty();
  if (t.made) t.token = util::random_hex(48);
  return t;
}

// The window server, or none once the reason is logged.
std::unique_ptr<WindowServer> make_window_server(const ordered_json& cfg, const ServeOptions& options,
                                                 const std::string& token) {
  try {
    ServerParams params;
    params.port = options.port;
    params.token = token;
    params.follow_cfg_file = true;
    params.finalise_prompt = options.finalise_prompt;
    return make_server(cfg, std::move(params));
  } catch (const std::system_error& e) {
    // The port is named, and a busy one says how to start beside it.
    int port = DEFAULT_WINDOW_PORT;
    if (options.port) port = *options.port;
    else if (auto it = cfg.find("serve"); it != cfg.end() && it->is_object())
      if (auto p = it->find("port"); p != it->end() && p->is_number_integer()) port = p->get<int>();
    std::string line = "quendo: cannot serve the window on 127.0.0.1:" + std::to_string(port) + " (" +
                       e.code().message() + ")";
    if (e.code() == std::errc::address_in_use)
      line += " \xE2\x80\x94 another program, perhaps another profile's Kavio, holds that port; start this one "
              "with --port <n> (or set serve.port)";
    log_line(line);
    return nullptr;
  }
}

// The scheduler thread runs while the window serves and no job starts once
// serving has ended; job processes are never stopped by the daemon (they
// live in its process group).
std::unique_ptr<scheduler::EmbeddedJobs> start_jobs(const ordered_json& cfg, const ServeHooks& hooks,
                                                    const scheduler::ChildEnv& job_env) {
  scheduler::EmbeddedOptions job_options;
  job_options.runner = [launch = hooks.job_runner, job_env](const std::vector<std::string>& argv) {
    return launch ? launch(argv, job_env) : scheduler::spawn_child(argv, job_env);
  };
  job_options.tick_seconds = hooks.job_tick_seconds;
  auto jobs = scheduler::start_embedded_jobs(cfg, job_options);
  serve_out(hooks, jobs->line());
  return jobs;
}

// Hearing the room when the owner opted in: tried on its own thread and
// retried, so a slow or missing microphone never holds the window up. At
// shutdown only the retrying stops; hearing lasts as long as the process.
void start_hearing(const ordered_json& cfg, const WindowServer& server, std::shared_ptr<std::atomic<bool>> ambient_stop) {
  if (!kavio::voice::read_voice_settings(cfg).ambient_listening) return;
  const std::string ambient_db = server.db_path().value_or(config::resolve_db_path());
  std::thread([cfg, ambient_db, ambient_stop] {
    ::pthread_setname_np(::pthread_self(), "kavio-ambient-init");
    static std::unique_ptr<ambient_start::Handle> hearing;
    hearing = ambient_start::ambient_listener_loop(cfg, ambient_db, std::make_shared<util::SystemClock>(),
                                                   ambient_start::AMBIENT_RETRY_SECONDS, *ambient_stop);
  }).detach();
}

// Serves until a signal or a failure stops the window; 1 after a failure.
int serve_until_stopped(WindowServer& server, const ServeHooks& hooks) {
  {
    std::lock_guard<std::mutex> lock(g_serving_mu);
    g_serving = &server;
    if (g_stop_requested) server.shutdown();
  }
  if (hooks.on_serving) hooks.on_serving(server);
  int status = 0;
  try {
    server.serve_forever();
  } catch (const std::exception& e) {
    log_line("quendo serve: serving failed: " + exception_type_name(e));
    status = 1;
  }
  {
    std::lock_guard<std::mutex> lock(g_serving_mu);
    g_serving = nullptr;
  }
  return status;
}

// What runs beside the window while it serves, ended together at shutdown.
struct ServeCompanions {
  std::shared_ptr<std::atomic<bool>> ambient_stop = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<ReaderThread> whatsapp_reader;
  std::unique_ptr<IngestServer> ingest;
  std::thread ingest_thread;
  std::unique_ptr<companion::Helper> companion_helper;
};

// Nothing new is accepted from here on; requests in flight get one grace
// period across both servers, then are abandoned: a handler waiting on a
// locked store must not hold the exit.
void shut_down(std::unique_ptr<WindowServer>& server, ServeCompanions& beside) {
  const auto grace_ends = std::chrono::steady_clock::now() + SHUTDOWN_GRACE;
  beside.ambient_stop->store(true);
  if (beside.ingest) beside.ingest->shutdown();
  if (beside.companion_helper) beside.companion_helper->terminate();
  // The children this core started for WhatsApp end with it.
  beside.whatsapp_reader.reset();
  connectors::whatsapp::pairing::reset();
  connectors::whatsapp::sender::pairing::reset();
  const bool window_done = server->drain(SHUTDOWN_GRACE);
  bool ingest_done = true;
  if (beside.ingest) {
    beside.ingest_thread.join();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(grace_ends - std::chrono::steady_clock::now());
    ingest_done = beside.ingest->drain(std::max(left, std::chrono::milliseconds(0)));
  }
  // An abandoned handler still uses its server: leave the object to the
  // process's end.
  if (ingest_done) {
    beside.ingest.reset();
  } else {
    (void)beside.ingest.release();
  }
  if (window_done) {
    server.reset();
  } else {
    (void)server.release();
  }
}

}  // namespace

int run_serve(const ServeOptions& options, const ServeHooks& hooks) {
  auto out = [&](const std::string& line) { serve_out(hooks, line); };
  // Everything the daemon creates (database, logs, state files) is private.
  ::umask(077);
  raise_descriptor_limit();

  auto loaded = serve_config(options);
  if (!loaded) return 1;
  ordered_json cfg = std::move(*loaded);

  const ServeToken t = serve_token();
  const std::string& token = t.token;
  const bool made_token = t.made;
  scheduler::ChildEnv job_env;
  if (made_token) job_env.emplace_back("KAVIO_CORE_TOKEN", token);

  adopt_whatsapp_session(cfg);

  // The packaged engine's guardian starts before the window server is built,
  // so the configuration the server holds already points at the engine; it
  // is stopped on every way out.
  struct GuardianStop {
    std::optional<pid_t> pid;
    ~GuardianStop() {
      if (pid) llm::bundled_local::stop(*pid);
    }
  } guardian{llm::bundled_local::start(cfg)};

  initial_graph_refresh(cfg);
  recover_interrupted_actions(cfg);

  std::unique_ptr<WindowServer> server = make_window_server(cfg, options, token);
  if (!server) return 1;
  const std::string port = std::to_string(server->port());
  ::setenv("KAVIO_CORE_PORT", port.c_str(), 1);
  kavio::voice::voice_pack::ensure_started();   // background only; never blocks a request
  const std::string base = "http://127.0.0.1:" + port + "/";
  out("Kavio's Window: " + base + " (token-locked)");
  const std::string auth_url = base + "auth?token=" + token;
  if (made_token) out(auth_url);   // standard output only, never a log
  const WindowLinkFile link_file(paths::window_link(), auth_url);
  if (link_file.written()) out("The current sign-in link is kept in " + link_file.path());

  std::unique_ptr<scheduler::EmbeddedJobs> jobs;
  if (options.with_jobs) jobs = start_jobs(cfg, hooks, job_env);

  IngestOptions ingest_options;
  ServeCompanions beside;
  // The reader's bridge runs under the core only for an app profile.
  if (options.with_jobs && paths::root()) beside.whatsapp_reader = std::make_unique<ReaderThread>(*server);

  ingest_options.under_shell = t.under_shell;
  ingest_options.handlers = sense_ingest_handlers(cfg, ingest_options.db_path);
  beside.ingest = start_ingest_server(cfg, std::move(ingest_options));
  if (beside.ingest) {
    out("quendo ingest: listening on " + beside.ingest->bind_ip() + ":" + std::to_string(beside.ingest->port()));
    beside.ingest_thread = std::thread([ingest = beside.ingest.get()] {
      ::pthread_setname_np(::pthread_self(), "kavio-ingest");
      ingest->serve_forever();
    });
  }

  // The phone companion's helper, kept running while the core serves.
  beside.companion_helper = companion::start_helper(cfg, server->token(), server->port(), components::executable_dir(),
                                                    util::current_environment());

  if (options.open) open_in_browser(made_token ? auth_url : base);
  start_hearing(cfg, *server, beside.ambient_stop);

  const int status = serve_until_stopped(*server, hooks);
  // Nothing new starts while the rest shuts down, and nothing the job
  // launcher was handed is used after serve returns.
  if (jobs) jobs->stop();
  shut_down(server, beside);
  return status;
}

webserver::IngestHandlers sense_ingest_handlers(const ordered_json& cfg, const std::optional<std::string>& db_path) {
  auto h = routes::sense_ingest::sense_handlers(cfg, db_path);
  webserver::IngestHandlers bound;
  bound.owntracks = std::move(h.owntracks);
  bound.observations = std::move(h.observations);
  bound.phone = std::move(h.phone);
  return bound;
}

int cmd_serve(const ServeOptions& options) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before any thread starts, so every thread inherits the mask and
  // only the waiter receives them; spawned children start unblocked.
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  util::ignore_sigpipe();
  std::thread(signal_waiter, set).detach();
  // Lookup receipts lost to a busy database are counted from this start.
  graph::utility::start_lost_receipts_count(config::resolve_db_path(), util::SystemClock().now());
  const int status = run_serve(options, {});
  // The scheduler loop, connection threads and any abandoned request are
  // daemon threads: end the process without running exit-time destructors
  // under them.
  graph::utility::report_lost_receipts_at_exit();
  store::write_tally_now();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace kavio::app
