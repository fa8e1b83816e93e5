// The daemon's embedded job scheduler (`serve --with-jobs`): reads the
// success markers on a connection of its own, builds the JobScheduler over
// jobs_for_config(cfg) and the configured zone, and runs its loop on a
// background thread for the rest of the process.
//
// Contract: the handle owns the scheduler together with its thread. Dropping
// the handle detaches the thread (the loop then runs until the process
// ends); stop() raises the stop signal and joins, after the tick under way. overdue() and
// line() are fixed at start and safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "scheduler/scheduler.hpp"

namespace kavio::scheduler {

struct EmbeddedOptions {
  std::shared_ptr<const Clock> clock;          // none: the system clock
  Runner runner;                               // none: spawn_child
  std::optional<std::string> db_path;          // none: the profile's database
  std::optional<double> tick_seconds;          // none: tick_interval of the set
  std::vector<std::string> self;               // none: self_invocation()
  std::function<void(const std::string&)> err; // none: standard error
};

// "background jobs: <N> scheduled (launchd parity)" and, when any job was
// seeded overdue, "; catching up <k> overdue: <names sorted, ', '>".
std::string background_jobs_line(std::size_t scheduled, const std::set<std::string>& overdue);

class EmbeddedJobs {
 public:
  EmbeddedJobs(std::shared_ptr<JobScheduler> scheduler, std::shared_ptr<const Clock> clock,
               std::optional<double> tick_seconds);
  ~EmbeddedJobs();
  EmbeddedJobs(const EmbeddedJobs&) = delete;
  EmbeddedJobs& operator=(const EmbeddedJobs&) = delete;

  const std::set<std::string>& overdue() const { return overdue_; }
  std::string line() const { return background_jobs_line(JOBS().size(), overdue_); }
  void stop();

 private:
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<JobScheduler> scheduler_;
  std::set<std::string> overdue_;
  std::jthread thread_;
};

// Starts the scheduler thread. Unreadable markers count as none; the
// pending-work callable opens a connection per tick and closes it.
std::unique_ptr<EmbeddedJobs> start_embedded_jobs(const nlohmann::ordered_json& cfg,
                                                  const EmbeddedOptions& options = {});

}  // namespace kavio::scheduler
