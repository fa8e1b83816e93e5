/*
 * Works out when each background job is due and starts it as a child process running this same
 * program with "run" and the job name. The constructor sets the first due times from the stored
 * success markers; loop() then waits and calls tick() until it is asked to stop. Each tick brings
 * due times forward for pending work, reaps finished children and starts what is due. The due
 * times, catch-up marks and running children are keyed by job name and touched without a lock, so
 * ticks must not overlap.
 */
#include "scheduler/scheduler.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "llm/inference.hpp"
#include "store/db.hpp"
#include "util/json_values.hpp"

extern char** environ;

namespace kavio::scheduler {

using namespace std::chrono;
using nlohmann::ordered_json;

Job Job::every(std::string name, int seconds) { return Job{std::move(name), seconds, std::nullopt}; }
Job Job::daily(std::string name, int hour, int minute) {
  return Job{std::move(name), std::nullopt, std::make_pair(hour, minute)};
}

// The order matters: when two jobs are due at the same instant, tick() starts the one listed
// first.
const std::vector<Job>& JOBS() {
  static const std::vector<Job> jobs = {
      Job::every("work", 120),          Job::every("presence", 900),       Job::every("worker", 900),
      Job::every("duties", 60),         Job::every("messages", 60),        Job::every("connections", 60),
      Job::every("device-context", 60), Job::every("watchdog", 900),       Job::every("ingest", 3600),
      Job::every("feedback-poll", 60),  Job::every("gaps", 60),            Job::every("plan-calendar", 120),
      Job::every("calendar-read", 300), Job::every("mac-readers", 600),    Job::daily("morning-brief", 6, 45),
      Job::daily("evening-triage", 21, 15), Job::daily("evening-brief", 21, 45), Job::daily("features", 2, 30),
      Job::daily("graph-sync", 3, 15),  Job::daily("graph-tidy", 3, 45),
  };
  return jobs;
}

// tick() runs at most one of these at a time, so a new job that uses the model has to be listed
// here as well as in JOBS().
const std::set<std::string>& MODEL_JOBS() {
  static const std::set<std::string> names = {"work",          "presence",       "worker",        "messages",
                                              "ingest",        "gaps",           "morning-brief", "evening-triage",
                                              "evening-brief", "features",       "graph-sync",    "graph-tidy"};
  return names;
}

bool is_model_job(const std::string& name) { return MODEL_JOBS().count(name) > 0; }

// Works on a copy of the table. The shorter remote intervals also speed up the loop: 15 seconds
// for messages makes tick_interval() return at most 3.75.
std::vector<Job> jobs_for_config(const ordered_json& cfg) {
  std::vector<Job> jobs = JOBS();
  // Stands in for the launch agent that watches a merged code change: the
  // run answers at once while no canary marker is armed.
  jobs.push_back(Job::every("selfmod-canary", 300));
  if (!llm::inference::remote(cfg)) return jobs;
  for (auto& j : jobs) {
    if (j.name == "messages") j.interval_seconds = 15;
    if (j.name == "work") j.interval_seconds = 30;
  }
  return jobs;
}

std::string zone_of(const ordered_json& cfg) { return util::configured_zone(cfg); }

namespace {

// Local (date, HH:MM) to UTC: a skipped time is read with the offset in force
// before the change; a repeated one as its first occurrence.
Instant local_to_utc(const date::time_zone* zone, date::local_days day, int hour, int minute) {
  const date::local_seconds wall = day + hours(hour) + minutes(minute);
  const date::local_info info = zone->get_info(wall);
  // For a skipped or repeated time, first is the period before the change. In Berlin, 02:30 on
  // 2024-03-31 does not exist and with +1h becomes 01:30 UTC; 02:30 on 2024-10-27 occurs twice and
  // with +2h becomes 00:30 UTC.
  const seconds offset = info.first.offset;
  return time_point_cast<microseconds>(date::sys_seconds{wall.time_since_epoch() - offset});
}

date::local_days local_day_of(const date::time_zone* zone, Instant t) {
  const auto local = zone->to_local(time_point_cast<seconds>(t));
  return date::floor<date::days>(local);
}

}  // namespace

// The result is strictly later than after: a 06:45 job asked at exactly 06:45 gets tomorrow's
// slot, so a run cannot schedule itself again for the same instant.
Instant next_run(const Job& job, Instant after, const std::string& tz) {
  if (job.interval_seconds) return after + seconds(*job.interval_seconds);
  const date::time_zone* zone = date::locate_zone(tz);
  const date::local_days first = local_day_of(zone, after);
  for (int i = 0; i < 3; ++i) {
    const Instant candidate = local_to_utc(zone, first + date::days(i), job.at->first, job.at->second);
    if (candidate > after) return candidate;
  }
  throw std::runtime_error("could not schedule " + job.name);
}

// Unlike next_run(), a slot equal to before counts, so a daily job whose time is exactly now is
// seen as due.
Instant previous_run(const Job& job, Instant before, const std::string& tz) {
  if (job.interval_seconds) return before - seconds(*job.interval_seconds);
  const date::time_zone* zone = date::locate_zone(tz);
  const date::local_days first = local_day_of(zone, before);
  for (int i = 0; i < 3; ++i) {
    const Instant candidate = local_to_utc(zone, first - date::days(i), job.at->first, job.at->second);
    if (candidate <= before) return candidate;
  }
  throw std::runtime_error("could not place " + job.name);
}

// A result in the past means a run was missed. For a 06:45 job at 09:00, a last success yesterday
// gives today's 06:45, while one at 06:50 today gives tomorrow's slot. Several missed days still
// lead to one run, because only the latest slot is looked at.
Instant due_after_downtime(const Job& job, Instant last_ok, Instant now, const std::string& tz) {
  if (job.interval_seconds) return last_ok + seconds(*job.interval_seconds);
  const Instant slot = previous_run(job, now, tz);
  if (slot > last_ok) return slot;
  return next_run(job, now, tz);
}

namespace {

}  // namespace

std::map<std::string, Instant> last_ok_markers(store::Db& con) {
  std::map<std::string, Instant> out;
  static const std::string prefix = "job.last_ok.";
  std::vector<std::pair<std::string, std::string>> rows;
  try {
    rows = store::kv_prefix(con, prefix);
  } catch (const std::exception&) {
    // With no markers the constructor schedules each job from now, so an unreadable store costs
    // the catch-up runs but not the start.
    return {};
  }
  for (const auto& [key, value] : rows) {
    if (auto at = util::parse_iso_instant(value, true)) out[key.substr(prefix.size())] = *at;
  }
  return out;
}

// A quarter of the shortest interval keeps a job from starting much later than its due time: 60
// seconds gives a tick of at most 15. The default acts as an upper limit.
double tick_interval(const std::vector<Job>& jobs, double default_seconds) {
  double out = default_seconds;
  for (const auto& j : jobs)
    if (j.interval_seconds && *j.interval_seconds > 0) out = std::min(out, *j.interval_seconds / 4.0);
  return out;
}

std::vector<std::string> self_invocation() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  // readlink does not terminate the text, so the length comes from its return value.
  if (n > 0) return {std::string(buf, static_cast<std::size_t>(n))};
  return {"kavio-core"};
}

namespace {

class SpawnedChild final : public ChildHandle {
 public:
  explicit SpawnedChild(pid_t pid) : pid_(pid) {}
  ~SpawnedChild() override {
    // Collects the child if it has already ended, without blocking when it has not.
    if (!done_) ::waitpid(pid_, nullptr, WNOHANG);
  }
  bool exited() override {
    // A reaped pid may be given to another process, so it must not be waited for again.
    if (done_) return true;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      done_ = true;
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) return false;
    throw std::system_error(errno, std::generic_category(), "waitpid");
  }

 private:
  pid_t pid_;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<ChildHandle> spawn_child(const std::vector<std::string>& argv, const ChildEnv& extra) {
  if (argv.empty()) throw std::invalid_argument("empty command");
  // These pointers refer to the strings in argv and env_text, which must stay alive and unmoved
  // until posix_spawn returns.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    // Variables named in extra are left out of the copied environment, so the child sees one value
    // for each and not a duplicate.
    for (const auto& [k, v] : extra) replaced = replaced || entry.substr(0, entry.find('=')) == k;
    if (!replaced) env_text.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive an exec. Clearing the mask and restoring the defaults lets
  // SIGTERM, SIGINT and SIGPIPE act on the child whatever this process has set.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], nullptr, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn");
  return std::make_unique<SpawnedChild>(pid);
}

JobScheduler::JobScheduler(std::vector<Job> jobs, std::string tz, const Clock& clock, Runner runner,
                           std::map<std::string, Instant> last_ok, PendingWork pending_work)
    : jobs_(std::move(jobs)),
      tz_(tz.empty() ? "UTC" : std::move(tz)),
      clock_(clock),
      runner_(runner ? std::move(runner)
                     : Runner([](const std::vector<std::string>& argv) { return spawn_child(argv); })),
      pending_work_(std::move(pending_work)) {
  const Instant now = clock_.now();
  for (const auto& j : jobs_) {
    auto marker = last_ok.find(j.name);
    // A job that has never succeeded waits for its next regular time instead of counting as
    // missed, so a first start does not launch the whole table.
    if (marker == last_ok.end()) {
      next_due_[j.name] = next_run(j, now, tz_);
      continue;
    }
    const Instant due = due_after_downtime(j, marker->second, now, tz_);
    next_due_[j.name] = due;
    if (due <= now) catchup_.insert(j.name);
  }
}

const Job& JobScheduler::job(const std::string& name) const {
  for (const auto& j : jobs_)
    if (j.name == name) return j;
  throw std::out_of_range("unknown job " + name);
}

Instant JobScheduler::next_due(const std::string& name) const { return next_due_.at(name); }

void JobScheduler::report(const std::string& line) const {
  if (err_) {
    err_(line);
  } else {
    std::cerr << line << std::endl;
  }
}

void JobScheduler::tick() {
  const Instant now = clock_.now();

  if (pending_work_) {
    for (const auto& [name, at] : pending_work_()) {
      auto it = next_due_.find(name);
      // Pending work can only bring a run forward, never delay it, and names without a scheduled
      // job are ignored.
      if (it != next_due_.end() && at < it->second) it->second = at;
    }
  }

  for (auto it = running_.begin(); it != running_.end();) {
    bool gone = false;
    try {
      gone = it->second->exited();
    } catch (const std::exception& e) {
      report("quendo scheduler: could not reap " + it->first + ": " + e.what());
      // A child that cannot be waited for is treated as ended; otherwise its entry would block
      // that job, and for a model job all the others, for good.
      gone = true;
    }
    it = gone ? running_.erase(it) : std::next(it);
  }

  // Earliest next due first; a stable sort keeps table order among equals.
  std::vector<std::size_t> order(jobs_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return next_due_.at(jobs_[a].name) < next_due_.at(jobs_[b].name);
  });

  int catchups = 0;
  for (std::size_t idx : order) {
    const Job& j = jobs_[idx];
    if (now < next_due_.at(j.name)) continue;
    if (is_model_job(j.name)) {
      const bool model_running = std::any_of(running_.begin(), running_.end(),
                                             [](const auto& entry) { return is_model_job(entry.first); });
      // The due time is left alone, so the job stays due and is tried again at the next tick. The
      // check also sees a model job started earlier in this same pass.
      if (model_running) continue;
    }
    bool catchup = false;
    if (catchup_.count(j.name)) {
      // Over the limit, both the due time and the catch-up mark stay, which spreads missed runs
      // over several ticks.
      if (catchups >= CATCHUP_PER_TICK) continue;
      ++catchups;
      catchup_.erase(j.name);
      catchup = true;
    }
    // Moved on before the start, so a job that is still running skips this turn and a failed start
    // waits for its next time instead of retrying at each tick. Counting from now keeps missed
    // intervals from piling up.
    next_due_[j.name] = next_run(j, now, tz_);
    if (running_.count(j.name)) continue;

    if (self_.empty()) self_ = self_invocation();
    std::vector<std::string> argv = self_;
    argv.push_back("run");
    argv.push_back(j.name);
    if (catchup) argv.push_back("--startup-catchup");
    try {
      // The right side is evaluated first, so a runner that throws leaves no empty entry in
      // running_.
      running_[j.name] = runner_(argv);
    } catch (const std::exception& e) {
      report("quendo scheduler: could not start " + j.name + ": " + e.what());
    }
  }
}

void JobScheduler::loop(std::stop_token stop, std::optional<double> tick_seconds) {
  const double length = tick_seconds.value_or(tick_interval(jobs_));
  const auto wait = duration_cast<steady_clock::duration>(duration<double>(length));
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu);
      // Nothing notifies this variable and the predicate is always false, so only the timeout or
      // the stop request ends the wait. The first tick therefore comes one full interval after the
      // start.
      cv.wait_for(lock, stop, wait, [] { return false; });
    }
    if (stop.stop_requested()) return;
    // A failed tick is reported and the loop goes on, so one bad pass does not end all scheduling.
    try {
      tick();
    } catch (const std::exception& e) {
      report(std::string("quendo scheduler: tick failed: ") + e.what());
    } catch (...) {
      report("quendo scheduler: tick failed: unknown error");
    }
  }
}

}  // namespace kavio::scheduler
