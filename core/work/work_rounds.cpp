// Scheduled job rounds: one work item per scheduled job, so duplicate ticks
// coalesce, a dead round resumes and failures back off.
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "work/work_scheme.hpp"

namespace kavio::work {

using nlohmann::ordered_json;
using store::ImmediateTx;
using store::Param;

namespace {

// A first round starts by reconciling its sources, while a continuation goes straight on to the
// next eligible item; the other terms are the same for both.
ordered_json round_contract(bool continuation) {
  return ordered_json{{"next_step", continuation ? "select_next_eligible" : "reconcile_current_sources"},
                      {"expected_output", "domain_receipt"},
                      {"verifier", "persisted_domain_changes"},
                      {"scope", "existing_job_authority"}};
}

// When the item was blocked: the end of its last attempt.
std::optional<util::Instant> block_instant(Db& con, std::int64_t work_id) {
  // MAX compares text, which matches time order as long as the stamps share one UTC format.
  // Without a finished attempt the result is empty.
  auto at = con.scalar_text("SELECT MAX(finished_at) FROM work_attempts WHERE work_id = ?", {work_id});
  return at ? util::parse_iso_utc(*at) : std::nullopt;
}

}  // namespace

// Works in two stages. A transaction first reduces the job's open items to one and decides whether
// a blocked one may wake; after the commit a new item is enqueued if none was open, and a claim is
// tried. An empty result means that a round is already running or that the claim found nothing
// due.
std::optional<WorkItem> scheduled_attempt(Db& con, const Clock& clock, const std::string& job,
                                          const std::string& trigger, const std::optional<std::string>& source_version,
                                          const std::optional<std::string>& wake_reason, const OutsideInputs* outside) {
  const std::string ref = "job:" + job;
  std::optional<WorkItem> kept;
  bool active = false;
  {
    ImmediateTx tx(con);
    // Comes before the query so that the states read below include whatever recovery changes.
    recover(con, clock);
    auto rows = con.query(
        "SELECT * FROM work_items WHERE kind = 'scheduled_job' AND source_ref = ?"
        " AND state IN ('ready', 'running', 'blocked') ORDER BY created_at, id",
        {ref});
    // Filled completely before pointers into it are taken; adding an element later could leave
    // them dangling.
    std::vector<WorkItem> open;
    for (const auto& r : rows) open.push_back(*load_item(con, r.get_int("id")));
    const WorkItem* running = nullptr;
    const WorkItem* pending = nullptr;
    // Rows come oldest first, so the oldest of each group is picked. Ready and blocked count alike
    // here: an older blocked item is preferred to a newer ready one.
    for (const auto& w : open) {
      if (!running && w.state == "running") running = &w;
      if (!pending && (w.state == "ready" || w.state == "blocked")) pending = &w;
    }
    // A running round wins even over an older pending one, since it already holds an attempt.
    const WorkItem* keep = running ? running : pending;
    if (keep) {
      // A copy taken before the updates below, so its fields keep the values read at the start,
      // whatever is written to the row.
      kept = *keep;
      active = keep == running;
      for (const auto& w : open)
        if (w.id != kept->id) cancel(con, clock, w.id, "coalesced_into:" + std::to_string(kept->id));

      if (kept->state == "blocked") {
        if (!kept->waiting_reason) {
          con.exec("UPDATE work_items SET state = 'ready' WHERE id = ?", {kept->id});
        } else if (*kept->waiting_reason == "retry_limit" &&
                   (wake_reason || (source_version && kept->source_version &&
                                    *source_version != *kept->source_version))) {
          wake_row(con, clock, kept->id, wake_reason.value_or("source_or_configuration_changed"));
        } else if (*kept->waiting_reason == "retry_limit" && outside) {
          // Intake must not stop for good while every run reports success.
          const auto blocked_at = block_instant(con, kept->id).value_or(clock.now());
          const auto release_at = blocked_at + std::chrono::seconds(OUTSIDE_RETRY_SECONDS);
          // Elapsed time is tested first, so newer_input is not called once the wait is over.
          // Before that it is asked about input since the block, not since the last tick.
          if (clock.now() >= release_at) {
            wake_row(con, clock, kept->id, "retry_wait_elapsed");
          } else if (outside->newer_input && outside->newer_input(blocked_at)) {
            wake_row(con, clock, kept->id, "new_input_arrived");
          } else if (!kept->wake_at) {
            // Its wake instant, so the scheduler comes back for it.
            con.exec("UPDATE work_items SET wake_at = ? WHERE id = ?", {util::iso_utc(release_at), kept->id});
          }
        }
      }
      con.exec("UPDATE work_items SET resource_key = ? WHERE id = ?", {ref, kept->id});
      // Must follow the version comparison above, which would otherwise find both sides equal. A
      // running item keeps its old version, so a change that arrives in mid-round can still wake
      // it if that round ends up blocked.
      if (!active && source_version)
        con.exec("UPDATE work_items SET source_version = ? WHERE id = ?", {*source_version, kept->id});
    }
    tx.commit();
  }
  if (active) return std::nullopt;

  if (!kept) {
    const ordered_json contract = round_contract(false);
    EnqueueRequest req;
    // The fresh id keeps this key distinct from those of the job's earlier rounds, unlike the
    // fixed key of a continuation.
    req.key = ref + ":" + new_attempt_id();
    req.kind = "scheduled_job";
    req.goal = "Run " + job;
    req.trigger = trigger;
    req.priority = 3;
    req.source_ref = ref;
    req.resource_key = ref;
    req.source_version = source_version;
    req.max_attempts = 3;
    // Points at the local above, which therefore has to live until enqueue returns.
    req.contract = &contract;
    enqueue(con, clock, req);
  }

  ClaimRequest claim_req;
  claim_req.executor = "scheduler";
  claim_req.kinds = std::vector<std::string>{"scheduled_job"};
  // Selects by job and not by id, so this one claim serves a kept item, a continuation or the item
  // just enqueued.
  claim_req.source_ref = ref;
  claim_req.lease_seconds = 3600;
  return claim(con, clock, claim_req);
}

std::int64_t request_continuation(Db& con, const Clock& clock, const std::string& job, const WorkItem& parent,
                                  int delay_seconds) {
  const std::string ref = "job:" + job;
  const ordered_json contract = round_contract(true);
  EnqueueRequest req;
  // Derived from the parent alone, so asking twice for the same parent returns the same item
  // instead of a second one.
  req.key = "continue:" + std::to_string(parent.id);
  req.kind = "scheduled_job";
  req.goal = "Continue " + job;
  req.trigger = "bounded_continuation";
  req.priority = 3;
  req.source_ref = ref;
  req.resource_key = ref;
  // A delay of zero or less is raised to one second, so the continuation becomes ready after now.
  req.ready_at = util::iso_utc(clock.now() + std::chrono::seconds(std::max(1, delay_seconds)));
  req.depends_on = parent.id;
  req.parent_work_id = parent.id;
  req.max_attempts = 3;
  req.contract = &contract;
  return enqueue(con, clock, req);
}

// Gives the earliest due instant per job. Ready items count by ready_at and blocked ones by
// wake_at; a job with nothing but blocked items lacking wake_at is left out, as is a continuation
// whose parent is not done.
std::map<std::string, util::Instant> scheduled_wakes(Db& con) {
  std::map<std::string, util::Instant> out;
  auto rows = con.query(
      "SELECT w.source_ref AS source_ref,"
      " MIN(CASE WHEN w.state = 'ready' THEN w.ready_at ELSE w.wake_at END) AS at"
      " FROM work_items w WHERE w.kind = 'scheduled_job' AND w.source_ref IS NOT NULL"
      " AND (w.state = 'ready' OR (w.state = 'blocked' AND w.wake_at IS NOT NULL))"
      " AND (w.depends_on IS NULL OR EXISTS (SELECT 1 FROM work_items d WHERE d.id = w.depends_on AND d.state = 'done'))"
      " GROUP BY w.source_ref");
  for (const auto& r : rows) {
    auto at = r.opt_text("at");
    // A missing or unreadable instant drops the job from the map rather than making it due at
    // once.
    if (!at) continue;
    auto instant = util::parse_iso_utc(*at);
    if (!instant) continue;
    std::string name = r.get_text("source_ref");
    if (name.rfind("job:", 0) == 0) name = name.substr(4);
    out[name] = *instant;
  }
  return out;
}

std::vector<BlockedRound> blocked_rounds(Db& con) {
  std::vector<BlockedRound> out;
  auto rows = con.query(
      "SELECT id, source_ref, waiting_reason, wake_at FROM work_items WHERE kind = 'scheduled_job'"
      " AND state = 'blocked' AND waiting_reason IS NOT NULL AND source_ref LIKE 'job:%' ORDER BY source_ref, id");
  for (const auto& r : rows) {
    BlockedRound b;
    b.job = r.get_text("source_ref").substr(4);
    // Sorting by source_ref puts items of one job next to each other, so comparing with the last
    // entry is enough; the lowest id is the one kept.
    if (!out.empty() && out.back().job == b.job) continue;
    b.failed_runs = _attempt_count(con, r.get_int("id"));
    b.waiting_reason = r.get_text("waiting_reason");
    // An instant that cannot be parsed leaves wake_at empty, and blocked_round_line then reports
    // waiting for new input.
    if (auto w = r.opt_text("wake_at")) b.wake_at = util::parse_iso_utc(*w);
    out.push_back(std::move(b));
  }
  return out;
}

std::optional<BlockedRound> blocked_round(Db& con, const std::string& job) {
  for (auto& b : blocked_rounds(con))
    if (b.job == job) return b;
  return std::nullopt;
}

std::string blocked_round_line(const BlockedRound& round, const std::string& zone) {
  std::string line = round.job + ": waiting after " + std::to_string(round.failed_runs) + " failed run" +
                     (round.failed_runs == 1 ? "" : "s") + "; ";
  if (!round.wake_at) return line + "waiting for new input";
  // Takes local and UTC time points alike. Seconds are cut, not rounded: 11:06:40 UTC reads as
  // 12:06 in Berlin in winter.
  auto hhmm = [](auto wall) {
    const auto day = std::chrono::floor<std::chrono::days>(wall);
    const std::chrono::hh_mm_ss hms(std::chrono::floor<std::chrono::minutes>(wall - day));
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()));
    return std::string(buf);
  };
  std::string at;
  try {
    at = hhmm(util::to_local(*round.wake_at, zone.empty() ? "UTC" : zone).wall);
  } catch (const std::exception&) {
    at = hhmm(*round.wake_at) + " UTC";   // an unknown zone: said in UTC
  }
  return line + "retrying at " + at;
}

// Wakes once per job, not per item, and sums what wake returns. Items blocked for a reason other
// than retry_limit are not selected by this query.
int wake_after_authentication_restored(Db& con, const Clock& clock) {
  auto refs = con.query(
      "SELECT DISTINCT source_ref FROM work_items WHERE kind = 'scheduled_job' AND state = 'blocked'"
      " AND waiting_reason = 'retry_limit' AND source_ref IS NOT NULL ORDER BY source_ref");
  int woken = 0;
  for (const auto& r : refs)
    woken += wake(con, clock, "source_or_configuration_changed", r.get_text("source_ref"),
                  std::string("model_authentication_restored"));
  return woken;
}

}  // namespace kavio::work
