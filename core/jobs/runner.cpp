/*
 * Runs one named job through to its exit status. run_command checks the name, then calls run_impl
 * directly or, for the jobs runs_in_attempt picks, claims an attempt, runs the job inside it and
 * closes it by the result. run_impl sets the catch-up variable, turns an exception into status 1
 * and writes the outcome markers unless the job did. run_job builds a JobRun and finds the member
 * to call in JOB_TABLE; that member fills the JobOutcome, whose status, domain result and zone go
 * into the attempt's receipt.
 */
#include "jobs/runner.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "actions/canary.hpp"
#include "assistant/work_pass.hpp"
#include "capabilities/snapshot.hpp"
#include "commitments/obligations.hpp"
#include "commitments/projection.hpp"
#include "agenda/day/day_close.hpp"
#include "agenda/tomorrow/day_draft.hpp"
#include "assistant/context.hpp"
#include "briefs/morning.hpp"
#include "briefs/triage.hpp"
#include "consequence/consequence.hpp"
#include "consequence/operations.hpp"
#include "config/config.hpp"
#include "context/arrival.hpp"
#include "connectors/mac/mac.hpp"
#include "connectors/messages/spool.hpp"
#include "connectors/messages/work.hpp"
#include "deliver/channels.hpp"
#include "deliver/voice.hpp"
#include "features/features.hpp"
#include "features/lab.hpp"
#include "features/interruptibility.hpp"
#include "features/situation_runtime.hpp"
#include "features/states.hpp"
#include "feedback/poll.hpp"
#include "presence/presence.hpp"
#include "privacy/scrub.hpp"
#include "state_views/arrival_profile.hpp"
#include "state_views/state_derive.hpp"
#include "graph/project.hpp"
#include "graph/links.hpp"
#include "jobs/calendar_jobs.hpp"
#include "graph/tidy_night.hpp"
#include "util/environment.hpp"
#include "util/normalise.hpp"
#include "jobs/connections_job.hpp"
#include "jobs/consistency_seams.hpp"
#include "jobs/ingest_job.hpp"
#include "jobs/module_read.hpp"
#include "jobs/scheduled_inputs.hpp"
#include "jobs/worker_job.hpp"
#include "llm/managed_limit.hpp"
#include "llm/user_facing.hpp"
#include "util/json_values.hpp"
#include "mcp/native_sources.hpp"
#include "preparation/attention.hpp"
#include "responsibility/duty_roster.hpp"
#include "scheduler/foreground_lease.hpp"
#include "scheduler/scheduler.hpp"
#include "store/db.hpp"
#include "store/deferred_sync.hpp"
#include "store/kept.hpp"
#include "store/one_transaction.hpp"
#include "work/work_activity.hpp"
#include "work/work_receipts.hpp"
#include "work/work_scheme.hpp"
#include "watchdog/watchdog.hpp"

namespace kavio::jobs {

using nlohmann::ordered_json;

// run_command refuses a name that is not in this list with status 2, before JOB_TABLE is searched.
// A new job needs an entry in both: with one here only, it ends as "skipped: not built".
const std::vector<std::string>& JOB_NAMES() {
  static const std::vector<std::string> names = {
      "morning-brief", "evening-brief", "evening-triage", "feedback-poll", "messages", "device-context",
      "gaps", "plan-calendar", "calendar-read", "connections", "mac-readers", "ingest", "features",
      "presence", "consistency", "graph-sync", "graph-tidy", "selfmod-canary", "worker", "duties",
      "prepare", "work", "watchdog"};
  return names;
}

// These jobs are claimed, closed and retried as work attempts; the others go straight to run_impl
// and have only outcome markers to show how they ended.
bool runs_in_attempt(const std::string& job) { return job == "duties" || scheduler::is_model_job(job); }

namespace {

// The job's outcome markers, written and committed on con.
void write_job_outcome(store::Db& con, const std::string& job, bool ok, const std::optional<std::string>& detail,
                       const util::Clock* clock) {
  const std::string now = util::iso_utc(util::clock_or_system(clock).now());
  // One transaction holds the sets and the deletes, so a reader does not see a new last_ok beside
  // the error it clears.
  store::ImmediateTx tx(con);
  // Success clears both error keys. Failure leaves last_ok alone, so the time of the last good run
  // can still be read next to the error.
  if (ok) {
    store::kv_set(con, "job.last_ok." + job, now);
    store::kv_delete(con, "job.last_error." + job);
    store::kv_delete(con, "job.last_error_detail." + job);
  } else {
    store::kv_set(con, "job.last_error." + job, now);
    if (detail) store::kv_set(con, "job.last_error_detail." + job, detail->substr(0, 200));
  }
  tx.commit();
}

// On the job's connection when it has no transaction open: a staged job
// records while its own lease is out, and another lease would be another
// connection and schema parse.
void record_job_outcome_on(store::Db* job_con, const std::string& job, bool ok,
                           const std::optional<std::string>& detail, const std::optional<std::string>& db_path,
                           const util::Clock* clock) {
  // Committing the markers inside a transaction the job still has open would commit the job's
  // unfinished work with them.
  if (!job_con || !job_con->is_open() || job_con->in_transaction())
    return record_job_outcome(job, ok, detail, db_path, clock);
  try {
    write_job_outcome(*job_con, job, ok, detail, clock);
  } catch (...) {
    // A broken database must not add a second failure to the job's own.
    try {
      if (job_con->in_transaction()) job_con->rollback();
    } catch (...) {
    }
  }
}

}  // namespace

// Takes a lease of its own, so run_impl can call it once the job's connection is gone. The caller
// gets no sign when the markers could not be written.
void record_job_outcome(const std::string& job, bool ok, const std::optional<std::string>& detail,
                        const std::optional<std::string>& db_path, const util::Clock* clock) {
  try {
    store::Db con = store::kept_db(db_path);
    write_job_outcome(con, job, ok, detail, clock);
  } catch (...) {
    // A broken database must not add a second failure to the job's own.
  }
}

namespace {

// What a job member leaves for run_impl and run_command. The defaults describe a failure, so a job
// that throws before its outcome is handed back counts as status 1 with no markers written.
struct JobOutcome {
  int status = 1;
  bool recorded = false;                  // the job wrote its own markers
  // Together with status 0 this closes the attempt as cancelled instead of done.
  bool nothing_ran = false;               // no stage or body of the job exists in this build
  // Read by asks_for_more and for the attempt's receipt; empty when the job reports no result or
  // failed before setting one.
  std::optional<ordered_json> domain;     // the attempt's domain result
  // Replaced by the configured zone once JobRun has loaded the configuration; a load that throws
  // leaves UTC.
  std::string timezone = "UTC";
};

// Restores KAVIO_STARTUP_CATCHUP to what it was, whatever the job did.
class CatchupVariable {
 public:
  // Saves the current value before changing it. Without catch-up the variable is removed, not left
  // alone, so a value inherited from the parent process does not turn an ordinary run into a
  // catch-up.
  explicit CatchupVariable(bool catchup) {
    saved_ = util::process_environment().get(scheduler::STARTUP_CATCHUP_ENV);
    if (catchup) {
      ::setenv(scheduler::STARTUP_CATCHUP_ENV, "1", 1);
    } else {
      ::unsetenv(scheduler::STARTUP_CATCHUP_ENV);
    }
  }
  ~CatchupVariable() {
    if (saved_) {
      ::setenv(scheduler::STARTUP_CATCHUP_ENV, saved_->c_str(), 1);
    } else {
      ::unsetenv(scheduler::STARTUP_CATCHUP_ENV);
    }
  }
  // A copy would restore the variable a second time, at the end of its own life.
  CatchupVariable(const CatchupVariable&) = delete;
  CatchupVariable& operator=(const CatchupVariable&) = delete;

 private:
  std::optional<std::string> saved_;
};

// "HH:MM" as minutes after midnight; anything else is 06:45.
int deliver_at_minutes(const ordered_json& cfg) {
  std::string v;
  if (cfg.is_object() && cfg.contains("brief") && cfg["brief"].is_object() && cfg["brief"].contains("deliver_at") &&
      cfg["brief"]["deliver_at"].is_string())
    v = cfg["brief"]["deliver_at"].get<std::string>();
  // Only the exact shape is read: "07:30" gives 7 * 60 + 30 = 450, while "7:30" has four
  // characters and "24:00" an hour past 23, so both fall back to 405.
  if (v.size() == 5 && v[2] == ':' && std::isdigit(static_cast<unsigned char>(v[0])) &&
      std::isdigit(static_cast<unsigned char>(v[1])) && std::isdigit(static_cast<unsigned char>(v[3])) &&
      std::isdigit(static_cast<unsigned char>(v[4]))) {
    const int h = std::stoi(v.substr(0, 2)), m = std::stoi(v.substr(3, 2));
    if (h < 24 && m < 60) return h * 60 + m;
  }
  return 6 * 60 + 45;
}

// The local wall time `minutes` after the date's midnight as an instant.
util::Instant local_instant(const std::string& date, int minutes, const std::string& zone) {
  // Counts elapsed minutes from the start of the local day, then takes out any offset change on
  // the way. For 06:45 on a night that goes from +60 to +120, start plus 405 minutes reads 07:45
  // locally; shift is 60, and an hour earlier is 06:45. The date must be one parse_local_date
  // accepts, as its result is dereferenced here.
  const auto start = util::local_day_bounds(*briefs::morning::parse_local_date(date), zone).first;
  util::Instant t = start + std::chrono::minutes(minutes);
  // When the offset drops from +120 to +60 the shift is -60, so subtracting it adds the hour by
  // which 405 elapsed minutes fall short of 06:45.
  const int shift = util::to_local(t, zone).offset_minutes - util::to_local(start, zone).offset_minutes;
  return t - std::chrono::minutes(shift);
}

// Both brief jobs come here, and brief.generation picks the one that delivers: with "evening",
// morning-brief stops after the day close and evening-brief goes on. A skip returns 0, so it is
// recorded as a success.
int run_brief_job(const std::string& job, const ordered_json& cfg, const util::Clock& clock, const RunEnv& env) {
  const std::string generation =
      cfg.is_object() && cfg.contains("brief") && cfg["brief"].is_object() && cfg["brief"].contains("generation") &&
              cfg["brief"]["generation"].is_string()
          ? cfg["brief"]["generation"].get<std::string>()
          : "morning";
  if (job == "morning-brief") {
    // Yesterday's day close first, on a connection of its own; a failure ends the job.
    try {
      // This connection ends with the try block, before the one for the brief is taken below.
      store::Db con = store::kept_db(env.db_path);
      agenda::day_close::record(con, cfg, clock, std::nullopt, [&con, &clock](const std::vector<std::string>& refs) {
        return assistant::context::proactive_refs_allowed(con, refs, &clock);
      });
    } catch (const std::exception& e) {
      std::cerr << "quendo: day close failed: " << e.what() << std::endl;
      return 1;
    }
    // Tested after the day close, so yesterday is closed even when the evening job owns delivery.
    if (generation != "morning") {
      std::cout << "skip: brief.generation is 'evening' \xe2\x80\x94 the 21:45 job owns delivery" << std::endl;
      return 0;
    }
  } else if (generation != "evening") {
    std::cout << "skip: brief.generation is 'morning' \xe2\x80\x94 the 06:45 job owns delivery" << std::endl;
    return 0;
  }
  store::Db con = store::kept_db(env.db_path);
  try {
    std::string text;
    if (job == "morning-brief") {
      text = briefs::morning::run_brief(con, cfg, clock, deliver::channel_router(), llm::gateway::gateway_ask(&clock));
      // The voice decides for itself (and logs why) whether the brief is spoken.
      deliver::voice::maybe_speak(con, cfg, clock, text, "brief");
    } else {
      const std::string zone = util::configured_zone(cfg);
      // The day is counted in the configured zone, not in UTC: at 22:30 UTC a zone at +120 is
      // already past midnight, so its tomorrow is one date later than UTC's.
      const std::string tomorrow = briefs::morning::add_days(briefs::morning::local_date_of(clock.now(), zone), 1);
      const auto when = local_instant(tomorrow, deliver_at_minutes(cfg), zone);
      // With no deliver_at set this is 06:45 tomorrow in the configured zone, in whole seconds
      // since the epoch.
      const auto unix_s = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
      text = briefs::morning::run_brief(con, cfg, clock, deliver::channel_router(), llm::gateway::gateway_ask(&clock),
                                        tomorrow, unix_s);
    }
    // Printed last, so standard output carries the text only when run_brief, and in the morning
    // maybe_speak too, has returned.
    std::cout << text << std::endl;
    return 0;
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    std::cerr << "quendo: " << e.what() << std::endl;
    return 1;
  }
}

// One run of a named job: its configuration, clock and outcome, with the
// connection of a staged job once it is open. Each job is one member.
struct JobRun {
  // Loading the configuration can throw; no outcome is handed back then, and run_impl reports the
  // failure.
  JobRun(const std::string& job, const RunEnv& env)
      : job(job), env(env), clock(util::clock_or_system(env.clock)), cfg(config::load_config()) {
    out.timezone = scheduler::zone_of(cfg);
  }

  // These three refer to objects outside the JobRun, so it must not outlive the run_job call that
  // made it.
  const std::string& job;
  const RunEnv& env;
  const util::Clock& clock;
  ordered_json cfg;
  JobOutcome out;
  // Points at a local of ingest() or messages(), so it may be used only while that member runs.
  store::Db* staged_con = nullptr;

  // recorded is set even when nothing ran: run_impl then writes no markers, and a job without a
  // single stage body does not look like a good run.
  void record(const StagedOutcome& staged) {
    out.recorded = true;
    if (!staged.ran) {
      out.nothing_ran = true;
      return;
    }
    record_job_outcome_on(staged_con, job, staged.ok, staged.detail, env.db_path, env.clock);
  }
  // The returned function holds a pointer to this JobRun and must be called while it lives.
  RecordOutcome recorder() {
    return [this](const StagedOutcome& staged) { record(staged); };
  }

  void ingest();
  void messages();
  void connections();
  void presence();
  void device_context();
  void features();
  void gaps();
  void feedback_poll();
  void graph_sync();
  void graph_tidy();
  void work();
  void worker();
  void duties();
  void prepare();
  void mac_readers();
  void plan_calendar();
  void calendar_read();
  void consistency();
  void brief();
  void evening_triage();
  void selfmod_canary();
  void watchdog();
};

// There is no try here: an exception passes to run_impl, which names the job on stderr and writes
// the failure markers. Stages given in env replace the built ones.
void JobRun::ingest() {
  store::Db con = store::kept_db(env.db_path);
  // Set before the stages start, so that record() can write on this connection instead of taking
  // another lease.
  staged_con = &con;
  const std::vector<Stage> stages = env.ingest ? *env.ingest : ingest_stages(cfg, clock);
  out.status = run_ingest_job(con, stages, recorder());
  return;
}

void JobRun::messages() {
  store::Db con = store::kept_db(env.db_path);
  staged_con = &con;
  // A lane given in env replaces the built one, and the built one is then not constructed.
  const MessagesLane lane = env.messages ? *env.messages : built_messages_lane(cfg, clock);
  out.status = run_messages_job(con, cfg, clock, lane, recorder());
  return;
}

void JobRun::connections() {
  store::Db con = store::kept_db(env.db_path);
  // Takes no recorder, so run_impl writes the markers from the returned status alone.
  out.status = run_connections_job(con, clock, built_microsoft_poll(cfg, clock), built_feeds_poll(cfg, clock),
                                   built_sender_refresh(cfg, clock), built_action_inventory(cfg, clock),
                                   built_calendar_first_read(cfg, clock));
  return;
}

void JobRun::presence() {
  // Three refreshes, each isolated, then the presence loop.
  store::Db con = store::kept_db(env.db_path);
  // Counts the refreshes that threw. The presence loop runs whatever the count is; it only shapes
  // the markers written at the end.
  int failed = 0;
  try {
    if (env.capabilities_refresh) env.capabilities_refresh(con, cfg, clock);
    else capabilities::refresh_if_stale(con, cfg, clock);
  } catch (const std::exception& e) {
    // Ends what the failed refresh left open, so the next one does not start inside its
    // transaction.
    if (con.in_transaction()) con.rollback();
    std::cerr << "quendo: presence capabilities refresh failed: " << e.what() << std::endl;
    ++failed;
  }
  try {
    features::compute_interruptibility(con, cfg, clock);
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    std::cerr << "quendo: presence interruptibility refresh failed: " << e.what() << std::endl;
    ++failed;
  }
  try {
    features::refresh(con, cfg, clock);
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    std::cerr << "quendo: presence situation refresh failed: " << e.what() << std::endl;
    ++failed;
  }
  int nudges = 0;
  try {
    nudges = presence::run_presence(con, cfg, clock, deliver::channel_router());
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    std::cerr << "quendo: presence failed: " << e.what() << std::endl;
    // recorded stays false on this path, so run_impl writes the failure markers.
    out.status = 1;
    return;
  }
  out.recorded = true;
  // A failed refresh shows in the markers but not in the exit status: with one refresh down the
  // detail is "1 of 4 stage(s) failed" (three refreshes and the loop) and the job still returns 0.
  // With none down, the empty detail is not stored.
  record_job_outcome(job, failed == 0, failed ? std::to_string(failed) + " of 4 stage(s) failed" : "", env.db_path,
                     env.clock);
  std::cout << "presence: " << nudges << " nudge(s)" << std::endl;
  out.status = 0;
  return;
}

void JobRun::device_context() {
  // The sweep, the arrival marker on an edge, then the owner-state
  // refreshes, each on its own: a failed one never undoes the edges.
  store::Db con = store::kept_db(env.db_path);
  int edges = 0;
  try {
    // A sweep that throws ends the job before the marker and the refreshes.
    edges = mcp::native_sources::sweep_device(con, cfg, clock);
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    std::cerr << "quendo: device-context sweep failed: " << e.what() << std::endl;
    out.status = 1;
    return;
  }
  // Written only when the sweep found an edge, so an idle sweep does not announce new device
  // input.
  if (edges > 0) context::arrival::mark(con, clock, "device");
  bool incomplete = false;
  const std::pair<const char*, std::function<void()>> refreshes[] = {
      {"interruptibility", [&] { features::compute_interruptibility(con, cfg, clock); }},
      {"situation", [&] { features::refresh(con, cfg, clock); }},
      {"derived states", [&] {
         state_views::state_derive::record(con, cfg, clock);
         // The commit sits inside the lambda and so inside the loop's try: a commit that fails
         // counts as a failed refresh.
         con.commit();
       }},
  };
  for (const auto& [name, refresh] : refreshes) {
    try {
      refresh();
    } catch (const std::exception& e) {
      if (con.in_transaction()) con.rollback();
      std::cerr << "quendo: device-context " << name << " failed: " << e.what() << std::endl;
      incomplete = true;
    }
  }
  std::cout << "device-context: " << edges << " edge(s), "
            << (incomplete ? "state refresh incomplete" : "current state refreshed") << std::endl;
  // Unlike in presence, one failed refresh is enough for status 1.
  out.status = incomplete ? 1 : 0;
  return;
}

void JobRun::features() {
  // Features, then the composite states, then the statistics lab, on one
  // connection.
  store::Db con = store::kept_db(env.db_path);
  try {
    int n = features::compute_features(con, cfg, clock) + features::compute_states(con, cfg, clock);
    // The lab's count joins the total, so the printed number covers all three calls; if one of
    // them throws, no count is printed.
    n += features::lab::run_lab(con, cfg, clock, deliver::channel_router());
    std::cout << "features: " << n << " computed" << std::endl;
    out.status = 0;
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    std::cerr << "quendo: features failed: " << e.what() << std::endl;
    out.status = 1;
  }
  return;
}

void JobRun::gaps() {
  // Ready prepared work becomes gaps first, then the morning's held-back
  // or once-failed leave-by nudges get their retry.
  store::Db con = store::kept_db(env.db_path);
  try {
    // Only the lane's count is printed, not the retried nudges. A lane that throws leaves the
    // retry to a later run.
    const int said = preparation::attention::run_lane(con, cfg, clock, deliver::channel_router());
    briefs::morning::retry_nudges(con, cfg, clock, deliver::channel_router());
    std::cout << "gaps: " << said << " said" << std::endl;
    out.status = 0;
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    std::cerr << "quendo: gaps lane failed: " << e.what() << std::endl;
    out.status = 1;
  }
  return;
}

void JobRun::feedback_poll() {
  store::Db con = store::kept_db(env.db_path);
  try {
    const int n = feedback::poll_feedback(con, cfg, clock);
    // An empty poll leaves the marker alone. mark_arrival reports a failed marker itself, so
    // signals already taken in still count as a success.
    if (n > 0) mark_arrival(con, clock, "feedback");
    std::cout << "feedback: " << n << " signal(s) ingested" << std::endl;
    out.status = 0;
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    std::cerr << "quendo: feedback poll failed: " << e.what() << std::endl;
    out.status = 1;
  }
  return;
}

void JobRun::graph_sync() {
  store::Db con = store::kept_db(env.db_path);
  try {
    const auto report = commitments::projection::nightly(con, cfg, clock);
    std::cout << graph::project::job_summary(report) << std::endl;
    out.status = 0;
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    std::cerr << "quendo: graph sync failed: " << e.what() << std::endl;
    out.status = 1;
  }
  return;
}

void JobRun::graph_tidy() {
  store::Db con = store::kept_db(env.db_path);
  try {
    // The run is handed stderr as its stream, so what it writes there stays out of the summary on
    // stdout.
    const auto r = graph::tidy_night::run(con, cfg, clock, commitments::projection::tidy_model(), std::cerr);
    // Undecided topic links past their bound are deleted; where the link pass kept the bound there are none.
    const long long pruned = graph::links::prune_topic_links(con);
    // get throws on a value of the wrong type, and the catch below then reports a failed tidy
    // although the run itself has returned.
    std::cout << "graph-tidy: " << r["exact_merged"].get<long long>() << " merged, "
              << r["near_proposed"].get<long long>() << " proposed, " << r["stale_proposed"].get<long long>()
              << " stale, " << r["applied"].get<long long>() << " applied"
              << (r["model_skipped"].get<bool>() ? " (no local model)" : "");
    if (pruned > 0) std::cout << "; " << pruned << " topic link(s) past their bound removed";
    std::cout << std::endl;
    out.status = 0;
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    // Prints the exception's class name, where the neighbouring jobs print its message.
    std::cerr << "quendo: graph tidy failed: " << util::class_name(e) << std::endl;
    out.status = 1;
  }
  return;
}

void JobRun::work() {
  store::Db con = store::kept_db(env.db_path);
  try {
    // The managed service's status read, the only place that lifts its daily stop.
    llm::managed_limit::refresh(con, cfg, env.clock);
    // Asked after the status read above, so a resting pass still does that read. rest_line is
    // consulted only when the pass does not already yield.
    const bool yields = scheduler::foreground::yield_text(con, cfg, clock);
    const auto rest = yields ? std::nullopt : scheduler::foreground::rest_line(con, cfg, clock);
    if (yields || rest) {
      std::cout << "work: " << (rest ? *rest + "; pending changes retained" : "resting; pending changes retained")
                << std::endl;
      // Resting is a success without a domain result, so asks_for_more answers false and no
      // continuation is requested.
      out.status = 0;
      return;
    }
    // The pass's steps commit one after another; what acts outside the
    // machine (a model call away, a send, a push) syncs first, and the rest
    // is synced once before the pass reports.
    store::DeferredSync one_sync(con);
    // And in one transaction, committed before each model call and each act
    // outside the machine: a pass killed half-way leaves only whole steps.
    store::OneTransaction one_tx(con);
    // Settings without the key count as enabled.
    const bool consequence_on = consequence::settings(cfg).value("enabled", true) == true;
    if (consequence_on) {
      // Both calls come before run_work, so the pass judges with their results already on the
      // connection.
      commitments::projection::hourly(con, cfg, clock);
      commitments::obligations::enqueue_deadline_crossings(con, clock);
    }
    // open_case is a seam that may be unset; the reconcile step is then left out.
    if (connectors::messages::work::seams().open_case) {
      work::phase(con, clock, connectors::messages::work::RECONCILE_PHASE);
      connectors::messages::work::reconcile_pending(con, cfg, clock, 2);
    }
    // Two judgement slots per pass; action proposals reach the owner through the router.
    ordered_json result = assistant::allowance_order::run_work(
        con, assistant::allowance_order::limited(cfg, 2), clock, deliver::channel_router());
    // The arrival-profile repair follows a pass that was not held.
    if (result["held"].is_null()) {
      work::phase(con, clock, "Checking previously missed profile facts");
      // The allowance gate weighs whether useful work heads the judgement queue.
      const auto useful_waiting = [this](store::Db& c) {
        // Asks for one row, the head of the queue, and checks it with the same clock and
        // configuration. The option pointers refer to this JobRun, which outlives the call.
        consequence::PendingOptions o;
        o.clock = &clock;
        o.cfg = &cfg;
        const auto next = consequence::pending(c, 1, o);
        // The empty test must come first, as front() on an empty container is undefined; an empty
        // queue answers false.
        return !next.empty() && assistant::allowance_order::useful_row(next.front(), &c, &cfg, &clock);
      };
      // The callback itself is passed, not its answer, so the queue can be looked at when the
      // repair needs it rather than before it starts.
      result["profile_repair"] = state_views::arrival_profile::repair_recent(con, cfg, clock, 1, useful_waiting);
    }
    // The transaction is finished first and the sync second; the other way round, the last commit
    // would come after the sync meant to cover it. The summary line follows both, so it reports
    // only work already committed.
    one_tx.finish();
    one_sync.finish();
    std::cout << assistant::allowance_order::work_line(result) << std::endl;
    // Set after both finishes, so a pass that threw earlier has no domain result.
    out.domain = result;
    out.status = 0;
  } catch (const std::exception& e) {
    // one_tx and one_sync live in the try block and are destroyed before this runs; the check is
    // for a transaction still open after that.
    if (con.in_transaction()) con.rollback();
    std::cerr << "work failed: " << e.what() << std::endl;
    out.status = 1;
  }
  return;
}

void JobRun::worker() {
  store::Db con = store::kept_db(env.db_path);
  try {
    const auto branches = worker_branches(con, cfg, clock, deliver::channel_router(), version(con, job));
    // Only a JSON true counts as consent: a missing key gives null and the string "true" is
    // another type, and both compare unequal.
    const bool consent = cfg.is_object() && cfg.contains("memory") && cfg["memory"].is_object() &&
                         cfg["memory"].value("local_chat_catch_up_consent", ordered_json()) == true;
    // With consent the cycle receives a check it can call; without it the check is an empty
    // function.
    const ordered_json round =
        worker::run_cycle(con, cfg, clock, branches, 3, consent ? worker::ConsentCheck(catch_up_consent_in_file)
                                                                : worker::ConsentCheck());
    std::cout << worker::summary_line(round) << std::endl;
    // asks_for_more reads continuation and steps from this round to decide on another turn.
    out.domain = round;
    out.status = 0;
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    std::cerr << "worker failed: " << e.what() << std::endl;
    out.status = 1;
  }
  return;
}

void JobRun::duties() {
  store::Db con = store::kept_db(env.db_path);
  try {
    const ordered_json round = duty_roster::run_cycle(con, cfg, clock);
    std::cout << "duties: " << round["reason"].get<std::string>() << std::endl;
    // The round goes into the attempt's receipt only; asks_for_more has no case for duties, so no
    // continuation follows from it.
    out.domain = round;
    out.status = 0;
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    std::cerr << "quendo: duties failed: " << e.what() << std::endl;
    out.status = 1;
  }
  return;
}

void JobRun::prepare() {
  store::Db con = store::kept_db(env.db_path);
  consequence::RunOptions options;
  options.preparation_only = true;
  // Not caught here: an exception goes to run_impl and is printed as "quendo: prepare failed:
  // <error>".
  const int useful = consequence::run(con, cfg, clock, options);
  std::cout << "preparation: " << useful << " case(s) considered useful; inspect /api/drafts" << std::endl;
  out.status = 0;
  return;
}

void JobRun::mac_readers() {
  // Scheduled reads write the spool only; the messages job's spool stage
  // takes the records in.
  store::Db con = store::kept_db(env.db_path);
  try {
    // The text that comes back is only printed; the status depends on whether the call threw.
    const std::string line = connectors::mac::scheduled(con, cfg, clock);
    std::cout << "mac-readers: " << line << std::endl;
    out.status = 0;
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    std::cerr << "quendo: mac-readers failed: " << e.what() << std::endl;
    out.status = 1;
  }
  return;
}

void JobRun::plan_calendar() {
  store::Db con = store::kept_db(env.db_path);
  // The job function writes to the streams it is given and its return value becomes the status; an
  // exception still goes to run_impl. calendar_read works the same way.
  out.status = run_plan_calendar_job(con, cfg, clock, std::cout, std::cerr);
  return;
}

void JobRun::calendar_read() {
  store::Db con = store::kept_db(env.db_path);
  out.status = run_calendar_read_job(con, cfg, clock, std::cout, std::cerr);
  return;
}

void JobRun::consistency() {
  store::Db con = store::kept_db(env.db_path);
  try {
    // The number of fixes is only reported: none is as much a success as several.
    const int n = calendar::consistency::run_consistency(con, cfg, clock, deliver::channel_router(), true,
                                                         consistency_seams(cfg, clock));
    std::cout << "consistency: " << n << " calendar fix(es)" << std::endl;
    out.status = 0;
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    std::cerr << "quendo: consistency failed: " << e.what() << std::endl;
    out.status = 1;
  }
  return;
}

void JobRun::brief() {
  // The name is passed on because morning-brief and evening-brief share this member and
  // run_brief_job tells them apart by it.
  out.status = run_brief_job(job, cfg, clock, env);
  return;
}

void JobRun::evening_triage() {
  // The triage first; a suppression the gate recorded is a success. Then,
  // always, tomorrow's draft; its failure is reported and swallowed.
  store::Db con = store::kept_db(env.db_path);
  // One rehydration map for the whole job while the vault stays as it was.
  privacy::DisplayBatch vault_once;
  // Stays empty only when run_triage threw. If speaking throws after it, the result is kept, so
  // the text is still printed and the job succeeds.
  std::optional<briefs::triage::TriageResult> triage;
  try {
    triage = briefs::triage::run_triage(con, cfg, clock, deliver::channel_router(), llm::gateway::gateway_ask(&clock));
    // A triage the gate held back is not spoken either.
    if (!triage->suppressed && !triage->text.empty())
      deliver::voice::maybe_speak(con, cfg, clock, triage->text, "triage");
  } catch (const std::exception& e) {
    // Rolled back here because the draft below uses the same connection.
    if (con.in_transaction()) con.rollback();
    std::cerr << "quendo: " << e.what() << std::endl;
  }
  try {
    agenda::day_draft::propose_tomorrow(con, cfg, clock, deliver::channel_router());
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    std::cerr << "tomorrow draft failed: " << e.what() << std::endl;
  }
  // Decided only now, so a failed triage still leaves the draft attempted before the job ends with
  // status 1.
  if (!triage) {
    out.status = 1;
    return;
  }
  if (triage->suppressed) {
    std::string codes;
    // Puts the separator before each code but the first: codes a and b give "a, b", and no codes
    // give an empty pair of brackets.
    for (const auto& c : triage->gate_codes) codes += (codes.empty() ? "" : ", ") + c;
    std::cout << "evening-triage: suppressed (" << codes << ")" << std::endl;
  } else {
    std::cout << triage->text << std::endl;
  }
  out.status = 0;
  return;
}

void JobRun::selfmod_canary() {
  store::Db con = store::kept_db(env.db_path);
  try {
    // The result goes straight into the line; whatever it says, a canary run that returns counts
    // as a success.
    std::cout << "selfmod-canary: " << actions::canary::run_canary(con, cfg, clock, deliver::channel_router())
              << std::endl;
    out.status = 0;
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    std::cerr << "quendo: selfmod canary failed: " << e.what() << std::endl;
    out.status = 1;
  }
  return;
}

void JobRun::watchdog() {
  // A failure is the runner's line: "quendo: watchdog failed: <error>".
  store::Db con = store::kept_db(env.db_path);
  // What the check finds is printed and sets no status; only an exception fails the job.
  std::cout << watchdog::summary_line(watchdog::check_connectors(con, cfg, clock, deliver::channel_router()))
            << std::endl;
  out.status = 0;
  return;
}

using JobBody = void (JobRun::*)();

// Every job this runner carries out, by name.
constexpr std::pair<std::string_view, JobBody> JOB_TABLE[] = {
    {"ingest", &JobRun::ingest},
    {"messages", &JobRun::messages},
    {"connections", &JobRun::connections},
    {"presence", &JobRun::presence},
    {"device-context", &JobRun::device_context},
    {"features", &JobRun::features},
    {"gaps", &JobRun::gaps},
    {"feedback-poll", &JobRun::feedback_poll},
    {"graph-sync", &JobRun::graph_sync},
    {"graph-tidy", &JobRun::graph_tidy},
    {"work", &JobRun::work},
    {"worker", &JobRun::worker},
    {"duties", &JobRun::duties},
    {"prepare", &JobRun::prepare},
    {"mac-readers", &JobRun::mac_readers},
    {"plan-calendar", &JobRun::plan_calendar},
    {"calendar-read", &JobRun::calendar_read},
    {"consistency", &JobRun::consistency},
    {"morning-brief", &JobRun::brief},
    {"evening-brief", &JobRun::brief},
    {"evening-triage", &JobRun::evening_triage},
    {"selfmod-canary", &JobRun::selfmod_canary},
    {"watchdog", &JobRun::watchdog},
};

// The JobRun is built before the lookup, so a configuration that cannot be loaded also fails a job
// that has no body. Names must match as a whole, and the match is called through its member
// pointer.
JobOutcome run_job(const std::string& job, const RunEnv& env) {
  JobRun run(job, env);
  for (const auto& [name, body] : JOB_TABLE)
    if (job == name) {
      (run.*body)();
      return run.out;
    }
  JobOutcome& out = run.out;
  // A job with no body in this runner: named, reported, never a success.
  std::cout << job << ": skipped: not built" << std::endl;
  // Status 0 avoids an error exit, while recorded and nothing_ran keep the run from being marked
  // or closed as a success.
  out.status = 0;
  out.recorded = true;
  out.nothing_ran = true;
  return out;
}

int run_impl(const std::string& job, bool catchup, const RunEnv& env, JobOutcome& outcome) {
  // Lives until this function returns, so the earlier value comes back after the markers are
  // written.
  CatchupVariable variable(catchup);
  try {
    // outcome is assigned only when run_job returns. After a throw it still holds the caller's
    // defaults, so recorded is false and the failure is written below even if the job had already
    // recorded markers.
    outcome = run_job(job, env);
  } catch (const std::exception& e) {
    std::cerr << "quendo: " << job << " failed: " << e.what() << std::endl;
    outcome.status = 1;
  }
  if (!outcome.recorded) record_job_outcome(job, outcome.status == 0, std::nullopt, env.db_path, env.clock);
  return outcome.status;
}

// Says whether a finished attempt should request another: only for worker and work, and only when
// the result shows work done or still going. Without that test an idle round would keep asking for
// the next.
bool asks_for_more(const std::string& job, const std::optional<ordered_json>& domain) {
  if (!domain || !domain->is_object()) return false;
  const ordered_json& d = *domain;
  if (job == "worker") {
    // Both conditions are needed: the turn ended at its bound, and a step in it did work. Steps
    // [{"worked": null}, {"worked": "x"}] pass because of the second; the first alone would give
    // no continuation.
    if (d.value("continuation", "") != "bounded_turn_complete") return false;
    if (!d.contains("steps") || !d["steps"].is_array()) return false;
    // A step worked when it names the kind of work it did.
    return std::any_of(d["steps"].begin(), d["steps"].end(), [](const ordered_json& s) {
      if (!s.is_object() || !s.contains("worked")) return false;
      const ordered_json& w = s["worked"];
      // An empty string, false, null or a number does not count as work.
      return (w.is_string() && !w.get<std::string>().empty()) || (w.is_boolean() && w.get<bool>());
    });
  }
  if (job == "work") {
    // Any one of three signs is enough. The type is checked before the number is read, so a
    // missing or null count means no work instead of an exception.
    if (d.contains("produced") && d["produced"].is_number() && d["produced"].get<double>() >= 1) return true;
    if (d.contains("care") && d["care"].is_object() && d["care"].contains("reviewed") &&
        d["care"]["reviewed"].is_number() && d["care"]["reviewed"].get<double>() >= 1)
      return true;
    return d.contains("assistant_agenda") && d["assistant_agenda"].is_object() &&
           d["assistant_agenda"].value("status", "") == "continuing";
  }
  return false;
}

// A spool batch of a message source written after the instant.
bool spool_file_newer(const ordered_json& cfg, util::Instant since) {
  namespace fs = std::filesystem;
  const fs::path root = connectors::messages::read_spool_settings(cfg).root;
  std::error_code ec;
  for (const auto& source : mcp::native_sources::MESSAGE_SOURCES()) {
    const fs::path dir = root / source;
    // symlink_status does not follow links, so a linked source directory is passed over, as is one
    // that does not exist.
    if (!fs::is_directory(fs::symlink_status(dir, ec))) continue;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      // The suffix alone is 7 characters, so a name must be longer: "a.ndjson" passes and
      // ".ndjson" does not. A leading dot rules out hidden files.
      if (name.empty() || name[0] == '.' || name.size() <= 7 || name.compare(name.size() - 7, 7, ".ndjson") != 0)
        continue;
      struct stat st {};
      // lstat looks at the entry itself, which leaves out links; a file that vanished after the
      // listing is skipped.
      if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // Nanoseconds are cut to whole microseconds: 1.0000019 s becomes 1.000001 s.
      const util::Instant mtime{std::chrono::seconds(st.st_mtim.tv_sec) +
                                std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
      // Strictly later, so a file stamped exactly at the given instant does not count. The first
      // hit ends the search.
      if (mtime > since) return true;
    }
  }
  return false;
}

// The jobs whose inputs lie outside the database, and how new input shows.
std::optional<work::OutsideInputs> outside_inputs(const std::string& job, const ordered_json& cfg) {
  // cfg is copied into the function, which may be called after the reference passed in here is
  // gone.
  if (job == "messages") return work::OutsideInputs{[cfg](util::Instant since) { return spool_file_newer(cfg, since); }};
  // A value with no check set is not the same as nullopt: the inputs lie outside the database, but
  // nothing here can tell whether they changed.
  if (job == "ingest") return work::OutsideInputs{};
  return std::nullopt;
}

}  // namespace

// Returns 2 for an unknown name, 1 when claiming the attempt threw, 0 when there is no attempt to
// run, and otherwise the job's own status.
int run_command(const std::string& job, bool startup_catchup, const RunEnv& env) {
  if (std::find(JOB_NAMES().begin(), JOB_NAMES().end(), job) == JOB_NAMES().end()) {
    std::cerr << "quendo: unknown job: " << job << std::endl;
    return 2;
  }
  JobOutcome outcome;
  // These jobs end here, with no attempt, retry or continuation.
  if (!runs_in_attempt(job)) return run_impl(job, startup_catchup, env, outcome);

  const util::Clock& clock = util::clock_or_system(env.clock);
  std::optional<work::WorkItem> attempt;
  std::unique_ptr<store::Db> con;
  ordered_json cfg;
  try {
    con = std::make_unique<store::Db>(store::kept_db(env.db_path));
    // Done ahead of the claim, so work woken here is already awake when scheduled_attempt looks.
    if (authentication_restored(*con, clock)) work::wake_after_authentication_restored(*con, clock);
    try {
      cfg = config::load_config();
    } catch (const std::exception&) {
      cfg = ordered_json::object();   // the job itself reports a bad configuration
    }
    // Kept in a local because scheduled_attempt is given a pointer to it.
    const auto outside = outside_inputs(job, cfg);
    // The round's item and the attempt's claim commit one after another and
    // guard nothing until the job runs: one sync before it.
    store::DeferredSync one_sync(*con);
    // An empty result is not an error: the job does not run, and a blocked round gets its own line
    // below.
    attempt = work::scheduled_attempt(*con, clock, job, startup_catchup ? "startup_catchup" : "scheduled_or_cli_job",
                                      version(*con, job), std::nullopt, outside ? &*outside : nullptr);
    one_sync.finish();
    // A round that waits after failed runs says so; one under way says nothing.
    if (!attempt)
      if (auto blocked = work::blocked_round(*con, job))
        std::cout << work::blocked_round_line(*blocked, scheduler::zone_of(cfg)) << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "quendo: " << job << " failed: " << e.what() << std::endl;
    // run_impl was not reached, so the failure markers are written here.
    record_job_outcome(job, false, std::nullopt, env.db_path, env.clock);
    return 1;
  }
  // No markers are written, so those of the last real run stand.
  if (!attempt) return 0;

  int status = 1;
  {
    // The block ends this scope before the attempt is closed below.
    work::WorkContext scope(*con, *attempt);
    scope.keep_file_until_finish();
    // The scope needs the connection only to start: handed back while the
    // job runs, it is the lease the job's own kept_db() gets, so the attempt
    // and the job share one open and one schema parse. A database without a
    // file is not kept: each of its leases is a database of its own.
    if (!con->filename().empty()) con.reset();
    status = run_impl(job, startup_catchup, env, outcome);
  }
  try {
    // con is empty after the hand-back; only a database without a file still has its connection
    // here.
    if (!con) con = std::make_unique<store::Db>(store::kept_db(env.db_path));
    // A transaction left open by the job must not become part of the attempt's close.
    if (con->in_transaction()) con->rollback();
    // The attempt's close and its continuation: one sync before the exit status.
    store::DeferredSync one_sync(*con);
    const ordered_json* domain = outcome.domain ? &*outcome.domain : nullptr;
    // Built ahead of the branches, since a retry and a done attempt both need it; a cancelled one
    // gets its own fixed result.
    const ordered_json receipt = work::inspect(*con, *attempt, status, domain, &clock, outcome.timezone);
    // Failure is tested first, so a nonzero status leads to a retry even if nothing_ran is set.
    if (status != 0) {
      work::retry(*con, clock, *attempt, receipt);
    } else if (outcome.nothing_ran) {
      // Closed as neither a success nor a failure: nothing of the job exists yet.
      const ordered_json not_built = {{"status", "cancelled"}, {"reason", "not_built"}, {"effect", "none"}};
      work::FinishOptions cancelled;
      cancelled.outcome = "cancelled";
      cancelled.result = &not_built;
      work::finish(*con, clock, *attempt, cancelled);
    } else {
      work::FinishOptions done;
      done.outcome = "done";
      done.result = &receipt;
      // finish must answer true before a continuation is considered, so an attempt this run did
      // not close cannot start another.
      if (work::finish(*con, clock, *attempt, done) && asks_for_more(job, outcome.domain))
        work::request_continuation(*con, clock, job, *attempt);
    }
    one_sync.finish();
  } catch (const std::exception& e) {
    // The job has already run and its markers stand, so a bookkeeping error is printed and the
    // job's status is returned unchanged.
    std::cerr << "quendo: " << job << " attempt bookkeeping failed: " << e.what() << std::endl;
  }
  return status;
}

}  // namespace kavio::jobs
