// `serve`: the core's daemon. Raises its soft descriptor limit to the hard
// one, loads the configuration, takes (or makes) the launch token, builds the
// window server on 127.0.0.1, publishes the bound port, starts the sensor
// ingest server when configured, and serves on the calling thread until
// SIGINT or SIGTERM; then stops accepting, gives requests in flight
// SHUTDOWN_GRACE, shuts down in order and returns 0. A request still running
// after that is abandoned, never waited for. A failure to build the server
// returns 1 before anything starts. With --with-jobs the embedded job
// scheduler runs on a thread of its own for the rest of the process.
//
// A token that serve made itself is not put into its own environment: only
// the `run <job>` children get it (as KAVIO_CORE_TOKEN, to reach the
// window), and the ingest socket still reads "under the desktop shell" from
// whether the shell had set that variable.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "scheduler/scheduler.hpp"
#include "webserver/ingest_server.hpp"

namespace kavio::store { class Db; }
namespace kavio::util { class Clock; }

namespace kavio::webserver {
class WindowServer;
}

namespace kavio::app {

using webserver::WindowServer;

struct ServeOptions {
  std::optional<int> port;   // none: serve.port of the configuration
  bool open = false;         // open the window in the default browser
  bool with_jobs = false;
  // See webserver::ServerParams::finalise_prompt.
  std::function<void(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&)> finalise_prompt{};
};

struct ServeHooks {
  // Lines for standard output (tests capture them); empty: std::cout.
  std::function<void(const std::string&)> out;
  // Called once serving is about to start; tests keep the server to stop it.
  std::function<void(WindowServer&)> on_serving;
  // Launches the embedded jobs' `run <job>` children with the variables
  // added to the daemon's environment; empty: real processes.
  std::function<std::unique_ptr<scheduler::ChildHandle>(const std::vector<std::string>& argv,
                                                        const scheduler::ChildEnv& env)>
      job_runner;
  // The embedded scheduler's tick; none: its own.
  std::optional<double> job_tick_seconds;
};

// The ingest socket's sense handlers as serve binds them.
webserver::IngestHandlers sense_ingest_handlers(const nlohmann::ordered_json& cfg,
                                                const std::optional<std::string>& db_path = std::nullopt);

// Ends the process itself (daemon threads and abandoned requests are not
// waited for); the status is that of run_serve.
int cmd_serve(const ServeOptions& options);
int run_serve(const ServeOptions& options, const ServeHooks& hooks);

}  // namespace kavio::app
