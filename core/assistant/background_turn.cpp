/*
 * Runs one background turn: picks one due case job, claims it, puts its source change back in the
 * queue and has a judgement pass look at that node alone. The gates come first, so a turn that has
 * to yield leaves no claim behind. Once the job is claimed, each exit returns a receipt whose
 * status tells how the job ended. The updated_at read back after the claim is later compared with
 * the row to see whether the judgement touched the job.
 */
#include "assistant/background_turn.hpp"

#include <algorithm>
#include <chrono>

#include "responsibility/case_jobs.hpp"
#include "responsibility/responsibility.hpp"
#include "responsibility/settings.hpp"
#include "scheduler/foreground_lease.hpp"
#include "store/db.hpp"
#include "util/json_values.hpp"

namespace kavio::assistant::background_turn {

using json = nlohmann::ordered_json;

namespace {

// True for a prepare job whose payload carries deliverable as true or as the integer 1. An absent
// payload becomes JSON null, fails the object test and gives false.
bool turn_document_owned(const json& job) {
  if (util::text_of(job, "operation") != "prepare") return false;
  const json& payload = job.contains("operation_payload") ? job["operation_payload"] : json();
  if (!payload.is_object() || !payload.contains("deliverable")) return false;
  const json& d = payload["deliverable"];
  return (d.is_boolean() && d.get<bool>()) || (d.is_number_integer() && d.get<std::int64_t>() == 1);
}

}  // namespace

bool enabled(const json& cfg) { return responsibility::read_background_settings(cfg).ordered_jobs; }

// Doubles the base wait n times and cuts it at the maximum. With a base of 10 and a maximum of 60,
// n = 2 gives 40 and n = 3 gives 60 instead of 80. A negative n counts as 0.
int backoff_minutes(const json& cfg, int n) {
  const auto s = responsibility::read_background_settings(cfg);
  const int exp = std::max(0, n);
  // Past 2^31 the cap has long been reached.
  if (exp >= 31) return s.revisit_max_minutes;
  // The exponent is at most 30 here, so a 32-bit base times 2^30 still fits into 64 bits; in int
  // it could overflow before the cap applies.
  const long long wait = static_cast<long long>(s.revisit_base_minutes) * (1LL << exp);
  return static_cast<int>(std::min<long long>(s.revisit_max_minutes, wait));
}

std::optional<json> run_one(store::Db& con, const json& cfg, const util::Clock& clock, consequence::Push push,
                            Judge judge, const std::set<std::int64_t>& exclude_node_ids) {
  if (!enabled(cfg)) return std::nullopt;
  if (scheduler::foreground::yield_text(con, cfg, clock) || scheduler::foreground::rest_text(con, cfg, clock))
    return std::nullopt;

  const responsibility::BackgroundSettings background = responsibility::read_background_settings(cfg);
  std::optional<json> picked;
  // Takes the first job of up to eight that is neither excluded nor kept out by its deliverable
  // flag. If none passes, the turn ends without a claim.
  for (const json& job : responsibility::due_jobs(con, clock, background, 8)) {
    if (exclude_node_ids.count(util::int_of(job, "source_node_id"))) continue;
    if (turn_document_owned(job)) continue;
    picked = job;
    break;
  }
  if (!picked) return std::nullopt;
  const std::int64_t id = util::int_of(*picked, "id");
  // Hands over the updated_at seen in the listing, so the claim refers to the row as it was read.
  if (!responsibility::claim_job(con, clock, id, util::text_of(*picked, "updated_at"))) return std::nullopt;
  const auto claimed = responsibility::get(con, id);
  if (!claimed) return std::nullopt;

  const std::int64_t node_id = util::int_of(*claimed, "source_node_id");
  json receipt{{"job_id", id}, {"node_id", node_id}, {"produced", 0}, {"status", nullptr}};

  const auto status = con.scalar_text("SELECT status FROM graph_nodes WHERE id = ?", {node_id});
  if (!status || *status != "active") {
    responsibility::park_job(con, clock, background, id, "blocked", json{{"reason", "source_inactive_or_missing"}});
    receipt["status"] = "blocked";
    return receipt;
  }
  // Clearing considered_at reopens exactly the change the job was made for; node, time and
  // revision must all match.
  const std::int64_t released = con.exec(
      "UPDATE graph_changes SET considered_at = NULL, outcome = NULL WHERE node_id = ? AND at = ? AND revision = ?",
      {node_id, util::text_of(*claimed, "source_changed_at"), util::int_of(*claimed, "source_revision", 1)});
  con.commit();
  // No matching row means the source has moved on. The job returns to pending with a wake time of
  // now, and no judgement is spent on the old revision.
  if (released != 1) {
    responsibility::JobEnd end;
    end.wake_at = util::iso_utc(clock.now());
    responsibility::park_job(con, clock, background, id, "pending", json{{"reason", "source_changed"}}, end);
    receipt["status"] = "superseded";
    return receipt;
  }

  // Works on a copy, so the limit of one consideration per pass doesn't leak into the caller's
  // configuration.
  json one = cfg.is_object() ? cfg : json::object();
  if (!one.contains("consequence") || !one["consequence"].is_object()) one["consequence"] = json::object();
  one["consequence"]["max_considered_per_pass"] = 1;
  consequence::RunOptions options;
  options.push = std::move(push);
  options.only_node_ids = std::set<std::int64_t>{node_id};
  // An empty judge falls back to consequence::run; both get the same node filter and limit.
  const int produced = judge ? judge(con, one, clock, options) : consequence::run(con, one, clock, options);
  receipt["produced"] = produced;

  const auto after = responsibility::get(con, id);
  if (!after) {
    receipt["status"] = "missing";
    return receipt;
  }
  // Still working with the claim's updated_at means the judgement left the job as it was, so it
  // has to be parked here or it would stay claimed.
  if (util::text_of(*after, "state") == "working" && util::text_of(*after, "updated_at") == util::text_of(*claimed, "updated_at")) {
    // Counts the visit just made: with revisits at 0 the wait is already twice the base, subject
    // to the maximum.
    const int wait = backoff_minutes(cfg, static_cast<int>(util::int_of(*after, "revisits")) + 1);
    responsibility::JobEnd end;
    end.wake_at = util::iso_utc(clock.now() + std::chrono::minutes(wait));
    responsibility::park_job(con, clock, background, id, "waiting_evidence", json{{"reason", "no_further_change"}},
                             end);
    receipt["status"] = "parked";
    return receipt;
  }
  receipt["status"] = util::text_of(*after, "state");
  return receipt;
}

}  // namespace kavio::assistant::background_turn
