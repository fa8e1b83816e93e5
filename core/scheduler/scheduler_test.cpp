/*
 * Drives the scheduler with a clock that moves only when told and a launcher that records commands
 * instead of starting processes, so the outcome of each tick is exact. The usual path is make(),
 * advance the clock, tick(), then take() to read and clear what was started. finish() flips the
 * flag that a recorded child reports through exited(), and the scheduler notices it on a later
 * tick. The last tests leave this setup for a real loop thread, a real database file and real
 * child processes.
 */
#include "scheduler/scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "scheduler/embedded.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"


// The start line names this platform's scheduler.
#ifdef __APPLE__
#define PARITY "launchd parity"
#else
// Has to stay a plain string literal, because the expected lines below are built by joining
// adjacent literals around it.
#define PARITY "the embedded scheduler"
#endif

namespace kavio::scheduler {
namespace {

using namespace std::chrono;
using nlohmann::ordered_json;
using util::FixedClock;

// The parse result is dereferenced unchecked, so the text must be a valid instant.
Instant at(const std::string& text) { return *util::parse_iso_utc(text); }

// A launcher that records every command and hands out children the test ends.
struct Recorder {
  // Shared through a pointer: the scheduler takes the runner by value, and its copy must write to
  // the same lists the test reads.
  struct State {
    std::vector<std::vector<std::string>> started;
    // A restart of the same job replaces its flag, so finish() reaches only the newest child.
    std::map<std::string, std::shared_ptr<bool>> done;   // job -> exited flag of its last child
    // A name in fail_start makes the launcher throw before anything is recorded. A name in
    // fail_reap is copied into the child at launch, so it must be inserted before the job starts.
    std::set<std::string> fail_start, fail_reap;
  };
  std::shared_ptr<State> st = std::make_shared<State>();

  struct Child : ChildHandle {
    std::shared_ptr<bool> done;
    bool fail_reap = false;
    // The throw plays the part of a failed state query, which is different from answering "still
    // running".
    bool exited() override {
      if (fail_reap) throw std::runtime_error("no such process");
      return *done;
    }
  };

  Runner runner() {
    // Captures the state pointer rather than this, so the runner does not depend on where the
    // Recorder lives.
    auto s = st;
    return [s](const std::vector<std::string>& argv) -> std::unique_ptr<ChildHandle> {
      // The command is one self word, then "run", then the job name, which puts the name at index
      // 2. A longer self invocation would shift it.
      const std::string job = argv.at(2);
      if (s->fail_start.count(job)) throw std::runtime_error("spawn refused");
      s->started.push_back(argv);
      auto c = std::make_unique<Child>();
      c->done = std::make_shared<bool>(false);
      c->fail_reap = s->fail_reap.count(job) > 0;
      s->done[job] = c->done;
      return c;
    };
  }
  // Job names started since the last call, with " +c" for a catch-up.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (const auto& argv : st->started) {
      // These two words tie every recorded start to the self invocation set in make(); both places
      // must change together.
      EXPECT_EQ(argv.at(0), "/self/kavio-core");
      EXPECT_EQ(argv.at(1), "run");
      out.push_back(argv.at(2) + (argv.size() > 3 && argv[3] == "--startup-catchup" ? " +c" : ""));
    }
    st->started.clear();
    return out;
  }
  // Throws std::out_of_range when the job has never been started, so a test cannot finish a child
  // that does not exist.
  void finish(const std::string& job) { *st->done.at(job) = true; }
};

// The scheduler keeps a reference to the clock and its error sink keeps the errors pointer, so
// both must outlive the returned object. Without markers, wakes or jobs given, it is a fresh
// profile with the full table in UTC.
std::unique_ptr<JobScheduler> make(const FixedClock& clock, Recorder& rec, std::map<std::string, Instant> last_ok = {},
                                   PendingWork pending = {}, std::vector<Job> jobs = JOBS(),
                                   const std::string& tz = "UTC", std::vector<std::string>* errors = nullptr) {
  auto s = std::make_unique<JobScheduler>(std::move(jobs), tz, clock, rec.runner(), std::move(last_ok),
                                          std::move(pending));
  s->set_self_invocation({"/self/kavio-core"});
  // Lines are dropped when no vector is given, which keeps expected failures off standard error.
  s->set_error_sink([errors](const std::string& line) {
    if (errors) errors->push_back(line);
  });
  return s;
}

TEST(JobTable, TwentyJobsTwelveModelJobs) {
  ASSERT_EQ(JOBS().size(), 20u);
  EXPECT_EQ(MODEL_JOBS().size(), 12u);
  EXPECT_EQ(JOBS().front().name, "work");
  EXPECT_EQ(JOBS().back().name, "graph-tidy");
  EXPECT_FALSE(is_model_job("duties"));
  EXPECT_TRUE(is_model_job("graph-sync"));
  // Two booleans that differ mean exactly one of them is set, so a job with both timings or with
  // neither fails here.
  for (const auto& j : JOBS()) EXPECT_NE(j.interval_seconds.has_value(), j.at.has_value()) << j.name;
}

TEST(JobTable, RemoteInferenceShortensMessagesAndWork) {
  struct Case {
    std::string mode;
    int messages, work;
    double tick;
  };
  // The tick is a quarter of the shortest interval, which is messages in each row: 60 / 4 = 15 s
  // and 15 / 4 = 3.75 s.
  for (const auto& c : std::vector<Case>{{"hybrid", 60, 120, 15.0},
                                         {"cloud_trial", 15, 30, 3.75},
                                         {"claude_subscription", 15, 30, 3.75},
                                         {"local", 60, 120, 15.0}}) {
    ordered_json cfg = {{"inference", {{"mode", c.mode}}}};
    auto jobs = jobs_for_config(cfg);
    ASSERT_EQ(jobs.size(), 21u);
    EXPECT_EQ(jobs.back().name, "selfmod-canary");
    EXPECT_EQ(*jobs.back().interval_seconds, 300);
    for (const auto& j : jobs) {
      if (j.name == "messages") {
        EXPECT_EQ(*j.interval_seconds, c.messages) << c.mode;
      } else if (j.name == "work") {
        EXPECT_EQ(*j.interval_seconds, c.work) << c.mode;
      } else if (j.name == "ingest") {
        EXPECT_EQ(*j.interval_seconds, 3600) << c.mode;
      }
    }
    EXPECT_DOUBLE_EQ(tick_interval(jobs), c.tick) << c.mode;
  }
  // A wall-clock job has no interval to divide, so the 30 s default stands.
  EXPECT_DOUBLE_EQ(tick_interval({Job::daily("x", 1, 0)}), 30.0);
}

TEST(WallClock, NextAndPreviousAcrossDaylightSaving) {
  const Job features = Job::daily("features", 2, 30);
  struct Case {
    const char* zone;
    const char* after;
    const char* next;
  };
  // The search is strictly after the given instant, so 02:30:00 itself leads to the next day. In
  // Berlin, 02:30 read at +01:00 is 01:30Z and at +02:00 is 00:30Z. The last row starts from the
  // first autumn occurrence and must skip the second one, 01:30Z on the same date, to land on 28
  // October.
  for (const auto& c : std::vector<Case>{
           {"UTC", "2024-05-01T02:29:59Z", "2024-05-01T02:30:00Z"},
           {"UTC", "2024-05-01T02:30:00Z", "2024-05-02T02:30:00Z"},
           // Spring forward in Berlin: 02:30 does not exist; read at +01:00 = 03:30 CEST.
           {"Europe/Berlin", "2024-03-30T23:00:00Z", "2024-03-31T01:30:00Z"},
           // Fall back: 02:30 occurs twice; the first occurrence (+02:00).
           {"Europe/Berlin", "2024-10-26T23:00:00Z", "2024-10-27T00:30:00Z"},
           {"Europe/Berlin", "2024-10-27T00:30:00Z", "2024-10-28T01:30:00Z"},
       }) {
    EXPECT_EQ(util::iso_utc(next_run(features, at(c.after), c.zone)), c.next) << c.zone << " " << c.after;
  }
  // Looking back includes the instant itself for a wall-clock job; one second earlier falls back
  // to the day before.
  EXPECT_EQ(util::iso_utc(previous_run(features, at("2024-05-01T02:30:00Z"), "UTC")), "2024-05-01T02:30:00Z");
  EXPECT_EQ(util::iso_utc(previous_run(features, at("2024-05-01T02:29:59Z"), "UTC")), "2024-04-30T02:30:00Z");
  const Job hourly = Job::every("ingest", 3600);
  EXPECT_EQ(util::iso_utc(next_run(hourly, at("2024-05-01T10:00:00Z"), "UTC")), "2024-05-01T11:00:00Z");
  // An interval job has no fixed grid: its previous run is simply one interval back, so 10:00
  // gives 09:00 and not 10:00.
  EXPECT_EQ(util::iso_utc(previous_run(hourly, at("2024-05-01T10:00:00Z"), "UTC")), "2024-05-01T09:00:00Z");
}

TEST(Downtime, DueAfterDowntime) {
  const Job brief = Job::daily("morning-brief", 6, 45);
  const Instant now = at("2024-05-02T09:00:00Z");
  // The first slot after the last success is 2 May 06:45, which lies before 09:00 and so counts as
  // overdue. A success at 06:46 that day moves the result to 3 May, in the future.
  EXPECT_EQ(util::iso_utc(due_after_downtime(brief, at("2024-05-01T06:46:00Z"), now, "UTC")), "2024-05-02T06:45:00Z");
  EXPECT_EQ(util::iso_utc(due_after_downtime(brief, at("2024-05-02T06:46:00Z"), now, "UTC")), "2024-05-03T06:45:00Z");
  const Job ingest = Job::every("ingest", 3600);
  // Last success 08:50 plus one hour gives 09:50, so downtime does not restart the interval from
  // now.
  EXPECT_EQ(util::iso_utc(due_after_downtime(ingest, now - minutes(10), now, "UTC")), "2024-05-02T09:50:00Z");
}

TEST(Tick, FreshProfileStartsTheMinuteJobsInTableOrderAndGapsWaits) {
  FixedClock clock(at("2024-05-01T12:00:00Z"));
  Recorder rec;
  auto s = make(clock, rec);
  // With no success markers nothing can be overdue; each interval job first waits one whole
  // interval.
  EXPECT_TRUE(s->overdue().empty());
  clock.advance({.seconds = 45});
  s->tick();
  EXPECT_TRUE(rec.take().empty());
  clock.advance({.seconds = 15});
  s->tick();
  // All of these fall due on the same tick and start together in table order. gaps is due as well,
  // but messages holds the single model slot.
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"duties", "messages", "connections", "device-context", "feedback-poll"}));
  // gaps stays due while messages runs, and starts once it has ended.
  EXPECT_EQ(s->next_due("gaps"), at("2024-05-01T12:01:00Z"));
  clock.advance({.seconds = 15});
  s->tick();
  EXPECT_TRUE(rec.take().empty());
  rec.finish("messages");
  clock.advance({.seconds = 15});
  s->tick();
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"gaps"}));
  // Re-arming counts from the tick that started the job, 12:01:30 + 60 s, and not from the old due
  // time of 12:01:00.
  EXPECT_EQ(s->next_due("gaps"), at("2024-05-01T12:02:30Z"));
}

TEST(Tick, RestartCatchUpStartsOnePerTickMostOverdueFirst) {
  const Instant now = at("2024-05-01T12:00:00Z");
  FixedClock clock(now);
  Recorder rec;
  // messages was due at 09:01 and ingest at 10:00, so messages is the more overdue of the two. The
  // marker for an unknown job name must be ignored.
  auto s = make(clock, rec, {{"messages", now - hours(3)}, {"ingest", now - hours(3)}, {"not-a-job", now - hours(9)}});
  EXPECT_EQ(s->overdue(), (std::set<std::string>{"ingest", "messages"}));
  // The names come from a std::set and are listed alphabetically, which says nothing about the
  // order in which they will start.
  EXPECT_EQ(background_jobs_line(20, s->overdue()),
            "background jobs: 20 scheduled (" PARITY "); catching up 2 overdue: ingest, messages");
  clock.advance({.seconds = 15});
  s->tick();
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"messages +c"}));
  EXPECT_EQ(s->overdue(), (std::set<std::string>{"ingest"}));
  clock.advance({.seconds = 15});
  s->tick();
  EXPECT_TRUE(rec.take().empty());   // a model job runs
  rec.finish("messages");
  clock.advance({.seconds = 15});
  s->tick();
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"ingest +c"}));
  EXPECT_TRUE(s->overdue().empty());
}

TEST(Tick, MorningBriefMissedYesterdayRunsAsCatchUp) {
  const Instant now = at("2024-05-02T09:00:00Z");
  FixedClock clock(now);
  Recorder rec;
  // The success on 1 May covers that day's slot only; the one on 2 May at 06:45 passed 2 h 15 min
  // before now.
  auto s = make(clock, rec, {{"morning-brief", at("2024-05-01T06:46:00Z")}});
  EXPECT_EQ(s->overdue(), (std::set<std::string>{"morning-brief"}));
  clock.advance({.seconds = 15});
  s->tick();
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"morning-brief +c"}));
  // The catch-up replaces the missed run, and the job then returns to its normal wall-clock slot
  // rather than to a day after the catch-up.
  EXPECT_EQ(s->next_due("morning-brief"), at("2024-05-03T06:45:00Z"));

  Recorder rec2;
  auto fresh = make(clock, rec2, {{"morning-brief", at("2024-05-02T06:46:00Z")}});
  EXPECT_TRUE(fresh->overdue().empty());
  EXPECT_EQ(fresh->next_due("morning-brief"), at("2024-05-03T06:45:00Z"));
  Recorder rec3;
  auto recent = make(clock, rec3, {{"ingest", now - minutes(10)}});
  EXPECT_TRUE(recent->overdue().empty());
  // 08:50 plus one hour is 09:50, which is 50 minutes ahead, so a short downtime leaves the rhythm
  // as it was.
  EXPECT_EQ(recent->next_due("ingest"), now + minutes(50));
}

TEST(Tick, WatchdogDroppedWhileItsCopyRunsWhileMessagesWaits) {
  const Instant t0 = at("2024-05-01T12:00:00Z");
  FixedClock clock(t0);
  Recorder rec;
  // The two jobs show two answers to being due while a copy still runs: watchdog loses that turn,
  // messages keeps its due time and waits.
  auto s = make(clock, rec, {}, {}, {Job::every("watchdog", 900), Job::every("messages", 60)});
  clock.advance({.seconds = 60});
  s->tick();
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"messages"}));
  clock.advance({.seconds = 60});   // messages due again, its copy still runs
  s->tick();
  EXPECT_TRUE(rec.take().empty());
  EXPECT_EQ(s->next_due("messages"), t0 + seconds(120));   // untouched: it waits
  clock.advance({.seconds = 780});  // t0+900: watchdog starts
  s->tick();
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"watchdog"}));
  clock.advance({.seconds = 900});  // watchdog due while its copy runs: dropped, re-armed
  s->tick();
  EXPECT_TRUE(rec.take().empty());
  // The dropped turn at t0+1800 is re-armed by a full interval: 1800 + 900 = 2700.
  EXPECT_EQ(s->next_due("watchdog"), t0 + seconds(2700));
  rec.finish("messages");
  clock.advance({.seconds = 15});
  s->tick();
  // messages has been due since t0+120, yet the many intervals missed since then collapse into a
  // single start.
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"messages"}));
}

TEST(Tick, PersistedWakesOnlyPullEarlier) {
  const Instant t0 = at("2024-05-01T12:00:00Z");
  FixedClock clock(t0);
  Recorder rec;
  // One wake earlier than the job's own due time, one later, and one for a name outside the job
  // set; only the first may change anything.
  std::map<std::string, Instant> wakes = {
      {"work", at("2024-05-01T12:00:05Z")}, {"ingest", at("2024-05-01T15:00:00Z")}, {"elsewhere", t0}};
  auto s = make(clock, rec, {}, [&] { return wakes; });
  // The constructor does not apply the wakes; this is still t0 + 120 s, and the first tick pulls
  // it forward.
  EXPECT_EQ(s->next_due("work"), at("2024-05-01T12:02:00Z"));
  s->tick();
  EXPECT_EQ(s->next_due("work"), at("2024-05-01T12:00:05Z"));
  EXPECT_EQ(s->next_due("ingest"), at("2024-05-01T13:00:00Z"));
  // The wake is now adopted, but it lies five seconds ahead of the unmoved clock, so nothing may
  // start yet.
  EXPECT_TRUE(rec.take().empty());
  clock.advance({.seconds = 15});
  s->tick();
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"work"}));
}

TEST(Tick, FeaturesFiresOnceOnEachChangeNight) {
  for (const auto& [night, local_fire] :
       std::vector<std::pair<std::string, std::string>>{{"2024-03-30T22:00:00Z", "2024-03-31T01:30:00Z"},
                                                        {"2024-10-26T22:00:00Z", "2024-10-27T00:30:00Z"}}) {
    FixedClock clock(at(night));
    Recorder rec;
    auto s = make(clock, rec, {}, {}, {Job::daily("features", 2, 30)}, "Europe/Berlin");
    int fired = 0;
    Instant fired_at{};
    // The window runs from 22:00Z to 06:00Z, so in autumn it also covers the second local 02:30 at
    // 01:30Z, where a double start would show up.
    for (int i = 0; i < 8 * 240; ++i) {   // eight hours of 15 s ticks
      clock.advance({.seconds = 15});
      s->tick();
      auto started = rec.take();
      if (!started.empty()) {
        fired += static_cast<int>(started.size());
        fired_at = clock.now();
        // Ending the child at once matters: a copy still running could hold back a second start
        // and hide the error this test looks for.
        rec.finish("features");
      }
    }
    EXPECT_EQ(fired, 1) << night;
    EXPECT_EQ(util::iso_utc(fired_at), local_fire) << night;
  }
}

TEST(Tick, RemoteCadence) {
  ordered_json cfg = {{"inference", {{"mode", "cloud_trial"}}}};
  FixedClock clock(at("2024-05-01T12:00:00Z"));
  Recorder rec;
  auto s = make(clock, rec, {}, {}, jobs_for_config(cfg));
  int messages = 0, work = 0;
  // 60 s in ticks of 3.75 s; every child ends before the next tick.
  for (int i = 0; i < 16; ++i) {
    // 3.75 s is the tick length for this configuration, a quarter of the 15 s messages interval.
    clock.advance({.milliseconds = 3750});
    s->tick();
    for (const auto& name : rec.take()) {
      if (name == "messages") ++messages;
      if (name == "work") ++work;
      rec.finish(name);
    }
  }
  // work at 30 s and 60 s; messages on its 15 s turns, except the tick where work (a model job)
  // went first and messages waited one tick.
  EXPECT_EQ(work, 2);
  // Re-arming from the start tick puts messages at 15 s, at 33.75 s after waiting behind work, and
  // at 48.75 s. The next turn, 63.75 s, is past the window.
  EXPECT_GE(messages, 3);
  EXPECT_LE(messages, 4);
}

TEST(Tick, FailedStartIsReportedAndReArmedAndNoLongerACatchUp) {
  const Instant now = at("2024-05-01T12:00:00Z");
  FixedClock clock(now);
  Recorder rec;
  rec.st->fail_start.insert("watchdog");
  std::vector<std::string> errors;
  // The last success an hour ago with a 900 s interval makes watchdog 45 minutes overdue, so the
  // refused start is a catch-up.
  auto s = make(clock, rec, {{"watchdog", now - hours(1)}}, {}, JOBS(), "UTC", &errors);
  ASSERT_EQ(s->overdue(), (std::set<std::string>{"watchdog"}));
  clock.advance({.seconds = 15});
  s->tick();
  EXPECT_EQ(errors, (std::vector<std::string>{"quendo scheduler: could not start watchdog: spawn refused"}));
  EXPECT_TRUE(s->overdue().empty());
  // A refused start costs the job one whole interval from this tick; it is not retried on the next
  // one.
  EXPECT_EQ(s->next_due("watchdog"), clock.now() + seconds(900));
}

TEST(Tick, FailedReapCountsAsExited) {
  FixedClock clock(at("2024-05-01T12:00:00Z"));
  Recorder rec;
  rec.st->fail_reap.insert("duties");
  std::vector<std::string> errors;
  auto s = make(clock, rec, {}, {}, {Job::every("duties", 60)}, "UTC", &errors);
  clock.advance({.seconds = 60});
  s->tick();
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"duties"}));
  clock.advance({.seconds = 60});
  s->tick();
  EXPECT_EQ(errors, (std::vector<std::string>{"quendo scheduler: could not reap duties: no such process"}));
  // The failed query and the new start happen in one tick, so children are checked before due jobs
  // are started, and the forgotten child no longer blocks its job.
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"duties"}));
}

TEST(Loop, TickFailureIsReportedAndTheLoopGoesOn) {
  FixedClock clock(at("2024-05-01T12:00:00Z"));
  Recorder rec;
  // Raised on the loop thread and polled on the test thread, hence atomic; the error list needs
  // the mutex for the same reason.
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<std::string> errors;
  auto s = std::make_unique<JobScheduler>(std::vector<Job>{Job::every("duties", 60)}, "UTC", clock, rec.runner(),
                                          std::map<std::string, Instant>{}, [&]() -> std::map<std::string, Instant> {
                                            // Throws on every tick, so each pass fails. The fixed
                                            // clock never moves, which keeps the duties job from
                                            // falling due.
                                            ++calls;
                                            throw std::runtime_error("database is locked");
                                          });
  s->set_error_sink([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    errors.push_back(line);
  });
  // Declared after everything its callbacks use: a jthread stops and joins when destroyed, so it
  // is gone before the objects it touches.
  std::jthread t([&](std::stop_token st) { s->loop(st, 0.001); });
  while (calls < 3) std::this_thread::sleep_for(milliseconds(1));
  t.request_stop();
  t.join();
  std::lock_guard<std::mutex> lock(mu);
  // Ticks run one after another, so a third call proves that the first two failures were already
  // reported.
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ(errors[0], "quendo scheduler: tick failed: database is locked");
}

TEST(Markers, LastOkMarkersParseAndSkip) {
  auto dir = store::testing::make_temp_dir("kavio-sched");
  {
    auto path = store::testing::fresh_db_copy(dir);
    auto con = store::Db::open(path);
    store::kv_set(con, "job.last_ok.messages", "2024-05-01T10:00:00Z");
    // The offset is applied, 10:00 at +02:00 being 08:00Z, and the expected text below carries no
    // fraction.
    store::kv_set(con, "job.last_ok.ingest", "2024-05-01T10:00:00.250000+02:00");
    // A space in place of the T and no zone at all is accepted and read as UTC.
    store::kv_set(con, "job.last_ok.features", "2024-05-01 03:00:00");
    // An unreadable value drops only its own entry; the other markers survive.
    store::kv_set(con, "job.last_ok.gaps", "yesterday");
    // Carries a valid time under another key prefix, so it must not be taken for a success.
    store::kv_set(con, "job.last_error.work", "2024-05-01T10:00:00Z");
    con.commit();
    auto m = last_ok_markers(con);
    EXPECT_EQ(m.size(), 3u);
    EXPECT_EQ(util::iso_utc(m.at("messages")), "2024-05-01T10:00:00Z");
    EXPECT_EQ(util::iso_utc(m.at("ingest")), "2024-05-01T08:00:00Z");
    EXPECT_EQ(util::iso_utc(m.at("features")), "2024-05-01T03:00:00Z");
    // With the table gone the read itself fails, and the result must be an empty map instead of an
    // exception.
    con.exec("DROP TABLE sys_kv");
    EXPECT_TRUE(last_ok_markers(con).empty());
  }
  std::filesystem::remove_all(dir);
}

TEST(Embedded, StartsFromMarkersAndAnnouncesTheBacklog) {
  auto dir = store::testing::make_temp_dir("kavio-sched");
  auto path = store::testing::fresh_db_copy(dir);
  const Instant now = at("2024-05-01T12:00:00Z");
  {
    // Committed and closed in its own scope, so the embedded scheduler finds the markers when it
    // opens the file itself.
    auto con = store::Db::open(path);
    store::kv_set(con, "job.last_ok.messages", util::iso_utc(now - hours(3)));
    store::kv_set(con, "job.last_ok.ingest", util::iso_utc(now - hours(3)));
    con.commit();
  }
  Recorder rec;
  EmbeddedOptions opts;
  opts.clock = std::make_shared<FixedClock>(now);
  opts.runner = rec.runner();
  opts.db_path = path;
  opts.tick_seconds = 3600;   // no tick during the test
  opts.self = {"/self/kavio-core"};
  auto jobs = start_embedded_jobs(ordered_json::object(), opts);
  // The backlog is worked out at start, so the line is complete although no tick has run.
  EXPECT_EQ(jobs->line(), "background jobs: 20 scheduled (" PARITY "); catching up 2 overdue: ingest, messages");
  jobs->stop();
  // With an empty backlog the whole catching-up clause disappears, separator included.
  EXPECT_EQ(background_jobs_line(20, {}), "background jobs: 20 scheduled (" PARITY ")");
  std::filesystem::remove_all(dir);
}

TEST(Spawn, DefaultLauncherStartsAndReapsAChild) {
  auto child = spawn_child({"/bin/sh", "-c", "exit 0"});
  // exited() never blocks, so the test polls, giving up after about a minute rather than hanging.
  for (int i = 0; i < 60000 && !child->exited(); ++i) std::this_thread::sleep_for(milliseconds(1));
  // Asks again after the child was already seen to exit; the answer must stay true.
  EXPECT_TRUE(child->exited());
  // A program that cannot be started is an exception from the launch itself, not a child that
  // exits with an error.
  EXPECT_THROW(spawn_child({"/nonexistent/program"}), std::system_error);
}

TEST(Spawn, AddedVariablesReachTheChildOverTheDaemonsOwn) {
  // The process id keeps test processes running side by side out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("kavio-spawn-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("KAVIO_SPAWN_TEST_SET", "daemon", 1);
  const std::string out = (dir / "env.txt").string();
  // With sh -c, the first word after the script becomes $0, so the path reaches the shell without
  // being quoted into the script. Sorting makes the order of the two lines predictable.
  auto child = spawn_child({"/bin/sh", "-c", "env | grep '^KAVIO_SPAWN_TEST_' | sort > \"$0\"", out},
                           {{"KAVIO_SPAWN_TEST_SET", "child"}, {"KAVIO_SPAWN_TEST_NEW", "1"}});
  for (int i = 0; i < 60000 && !child->exited(); ++i) std::this_thread::sleep_for(milliseconds(1));
  // The file is complete only once the shell has ended, so reading it sooner would be a race.
  ASSERT_TRUE(child->exited());
  ::unsetenv("KAVIO_SPAWN_TEST_SET");
  std::ifstream in(out);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // SET appears once with the child's value, so the added variable replaces the daemon's instead
  // of joining it as a duplicate.
  EXPECT_EQ(text, "KAVIO_SPAWN_TEST_NEW=1\nKAVIO_SPAWN_TEST_SET=child\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kavio::scheduler
