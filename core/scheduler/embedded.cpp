#include "words/platform_words.hpp"
#include "scheduler/embedded.hpp"

#include <pthread.h>

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "store/kept.hpp"
#include "work/work_scheme.hpp"

namespace kavio::scheduler {

std::string background_jobs_line(std::size_t scheduled, const std::set<std::string>& overdue) {
  std::string line =
      platform::words::localize("background jobs: " + std::to_string(scheduled) + " scheduled (launchd parity)");
  if (!overdue.empty()) {
    line += "; catching up " + std::to_string(overdue.size()) + " overdue: ";
    bool first = true;
    for (const auto& name : overdue) {   // std::set: already sorted
      if (!first) line += ", ";
      line += name;
      first = false;
    }
  }
  return line;
}

EmbeddedJobs::EmbeddedJobs(std::shared_ptr<JobScheduler> scheduler, std::shared_ptr<const Clock> clock,
                           std::optional<double> tick_seconds)
    : clock_(std::move(clock)), scheduler_(std::move(scheduler)), overdue_(scheduler_->overdue()) {
  thread_ = std::jthread([sched = scheduler_, clk = clock_, tick_seconds](std::stop_token stop) {
    ::pthread_setname_np(::pthread_self(), "kavio-scheduler");
    sched->loop(stop, tick_seconds);
  });
}

EmbeddedJobs::~EmbeddedJobs() {
  if (thread_.joinable()) thread_.detach();   // the loop lives as long as the process
}

void EmbeddedJobs::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

std::unique_ptr<EmbeddedJobs> start_embedded_jobs(const nlohmann::ordered_json& cfg, const EmbeddedOptions& options) {
  std::shared_ptr<const Clock> clock = options.clock;
  if (!clock) clock = std::make_shared<util::SystemClock>();

  std::map<std::string, Instant> markers;
  try {
    store::Db con = store::kept_db(options.db_path);
    markers = last_ok_markers(con);
  } catch (const std::exception&) {
    markers.clear();
  }

  const std::optional<std::string> db_path = options.db_path;
  PendingWork pending = [db_path]() {
    store::Db con = store::kept_db(db_path);
    return work::scheduled_wakes(con);
  };
  auto sched = std::make_shared<JobScheduler>(jobs_for_config(cfg), zone_of(cfg), *clock, options.runner, markers,
                                              std::move(pending));
  if (!options.self.empty()) sched->set_self_invocation(options.self);
  if (options.err) sched->set_error_sink(options.err);
  return std::make_unique<EmbeddedJobs>(std::move(sched), clock, options.tick_seconds);
}

}  // namespace kavio::scheduler
