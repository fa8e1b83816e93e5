// `serve`: the core's daemon. Loads the configuration, takes (or makes) the
// launch token, builds the window server on 127.0.0.1, publishes the bound
// port, starts the sensor ingest server when configured, and serves on the
// calling thread until SIGINT or SIGTERM; then shuts down in order and
// returns 0. A failure to build the server returns 1 before anything starts.
// With --with-jobs the embedded job scheduler runs on a thread of its own for
// the rest of the process.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "scheduler/scheduler.hpp"

namespace kavio::webserver {

class WindowServer;

struct ServeOptions {
  std::optional<int> port;   // none: serve.port of the configuration
  bool open = false;         // open the window in the default browser
  bool with_jobs = false;
};

struct ServeHooks {
  // Lines for standard output (tests capture them); empty: std::cout.
  std::function<void(const std::string&)> out;
  // Called once serving is about to start; tests keep the server to stop it.
  std::function<void(WindowServer&)> on_serving;
  // Launches the embedded jobs' `run <job>` children; empty: real processes.
  scheduler::Runner job_runner;
};

int cmd_serve(const ServeOptions& options);
int run_serve(const ServeOptions& options, const ServeHooks& hooks);

}  // namespace kavio::webserver
