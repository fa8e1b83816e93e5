// The core's own timer for its background jobs. One JobScheduler runs on a
// background thread of the daemon (`serve --with-jobs`) and starts every due
// job as a separate child process `<self> run <job>`.
//
// Contract:
// - JOBS is the single source of job timing; other rooms read it.
// - All arithmetic uses the injected clock and the owner's IANA zone.
// - A JobScheduler is used by one thread (the one running loop()); only
//   next_due() and overdue() may be read by the starter before the first
//   tick. It keeps no state on disk: the success markers and the work
//   scheme's persisted wakes rebuild it after a restart.
// - The runner (launch operation) and the pending-work callable are
//   injected; tests pass a recording launcher and a FixedClock.
// - Children are never stopped by the scheduler; ChildHandle objects only
//   ask, without blocking, whether their child has exited.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store {
class Db;
}

namespace kavio::scheduler {

using util::Clock;
using util::Instant;

// One job: exactly one of interval_seconds and at is set.
struct Job {
  std::string name;
  std::optional<int> interval_seconds;
  std::optional<std::pair<int, int>> at;   // local (hour, minute)

  static Job every(std::string name, int seconds);
  static Job daily(std::string name, int hour, int minute);
  bool operator==(const Job&) const = default;
};

// The 20 scheduled jobs, in table order (the order breaks ties).
const std::vector<Job>& JOBS();
// The 12 jobs that call language models; at most one runs at a time.
const std::set<std::string>& MODEL_JOBS();
bool is_model_job(const std::string& name);

inline constexpr int CATCHUP_PER_TICK = 1;
inline constexpr const char* STARTUP_CATCHUP_ENV = "KAVIO_STARTUP_CATCHUP";

// The job set for this configuration: under remote inference `messages`
// every 15 s and `work` every 30 s, else JOBS unchanged.
std::vector<Job> jobs_for_config(const nlohmann::ordered_json& cfg);

// The configured zone (`timezone`), UTC when empty or not a text.
std::string zone_of(const nlohmann::ordered_json& cfg);

// First due instant strictly after `after`. A wall-clock job raises
// std::runtime_error("could not schedule <name>") when it cannot be placed.
Instant next_run(const Job& job, Instant after, const std::string& tz);
// Most recent due instant at or before `before` ("could not place <name>").
Instant previous_run(const Job& job, Instant before, const std::string& tz);
// When the job is next due given its last success; at or before now = overdue.
Instant due_after_downtime(const Job& job, Instant last_ok, Instant now, const std::string& tz);

// job name -> instant of its last success, from sys_kv; empty on any failure.
std::map<std::string, Instant> last_ok_markers(store::Db& con);

// min(default, a quarter of every positive interval), in seconds.
double tick_interval(const std::vector<Job>& jobs, double default_seconds = 30.0);

// The command words that start another copy of the core (its own executable).
std::vector<std::string> self_invocation();

// A started child. exited() never blocks; it may throw when the state cannot
// be read (the scheduler then reports and forgets the child).
class ChildHandle {
 public:
  virtual ~ChildHandle() = default;
  virtual bool exited() = 0;
};

// The launch operation: a command line in, a child handle out; throws when
// the start fails.
using Runner = std::function<std::unique_ptr<ChildHandle>(const std::vector<std::string>& argv)>;
// Persisted work's scheduled wakes: job name -> instant.
using PendingWork = std::function<std::map<std::string, Instant>()>;

// Variables set for a child on top of the daemon's environment.
using ChildEnv = std::vector<std::pair<std::string, std::string>>;

// The default launch: the daemon's environment (with `extra` set over it),
// working folder and standard streams, in the daemon's own process group.
// The child starts with an empty signal mask and default SIGPIPE (the daemon
// blocks SIGINT/SIGTERM in its threads and ignores SIGPIPE; a job must stay
// stoppable).
std::unique_ptr<ChildHandle> spawn_child(const std::vector<std::string>& argv, const ChildEnv& extra = {});

class JobScheduler {
 public:
  JobScheduler(std::vector<Job> jobs, std::string tz, const Clock& clock, Runner runner = {},
               std::map<std::string, Instant> last_ok = {}, PendingWork pending_work = {});
  JobScheduler(const JobScheduler&) = delete;
  JobScheduler& operator=(const JobScheduler&) = delete;

  // std::out_of_range for a name outside the job set.
  Instant next_due(const std::string& name) const;
  // The catch-up set not yet drained.
  std::set<std::string> overdue() const { return catchup_; }
  const std::vector<Job>& jobs() const { return jobs_; }

  // One pass; may throw (the loop reports it and goes on).
  void tick();
  // Waits tick_seconds (default: tick_interval of the job set) or until stop
  // is requested; returns when stopped, else ticks. The first tick comes one
  // tick length after the start.
  void loop(std::stop_token stop, std::optional<double> tick_seconds = std::nullopt);

  // Diagnostic lines (standard error by default); tests capture them.
  void set_error_sink(std::function<void(const std::string&)> sink) { err_ = std::move(sink); }
  // The words that start another copy of the core (default: self_invocation()).
  void set_self_invocation(std::vector<std::string> words) { self_ = std::move(words); }

 private:
  const Job& job(const std::string& name) const;
  void report(const std::string& line) const;

  std::vector<Job> jobs_;
  std::string tz_;
  const Clock& clock_;
  Runner runner_;
  PendingWork pending_work_;
  std::map<std::string, Instant> next_due_;
  std::set<std::string> catchup_;
  std::map<std::string, std::unique_ptr<ChildHandle>> running_;
  std::function<void(const std::string&)> err_;
  std::vector<std::string> self_;
};

}  // namespace kavio::scheduler
