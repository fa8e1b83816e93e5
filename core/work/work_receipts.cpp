/*
 * Turns the outcome of a job attempt into a JSON receipt that says what happened, why it waits and
 * what may wake it. classify derives those fields from the exit code and the declared domain
 * result alone. inspect passes its domain through classify, then adds what the database holds
 * about the attempt: the attempts below it and the model calls linked to it. The rows are read at
 * the moment of the call, so a child that finishes later shows up without its result.
 */
#include "work/work_receipts.hpp"

#include <chrono>

#include <date/date.h>
#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "util/json_values.hpp"
#include "work/work_scheme.hpp"

namespace kavio::work {

using nlohmann::ordered_json;

namespace {

using util::truthy;

// A missing key, a JSON null and a parent that is no object all come back as null, so lookups can
// be chained without checks. Where absence itself matters, classify asks contains instead.
ordered_json get(const ordered_json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? ordered_json(nullptr) : *it;
}

// A non-string keeps its JSON text: a held value of true becomes the reason "true", which then
// gets the fallback wake condition.
std::string reason_text(const ordered_json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

std::string wake_condition_for(const std::string& reason) {
  if (reason == "no_enabled_modules") return "module_enabled";
  if (reason == "owner_present") return "owner_turn_finished";
  if (reason == "all_waiting") return "responsibility_wake_due";
  if (reason == "no_handler") return "capability_installed";
  if (reason == "quiet_hours") return "quiet_hours_end";
  if (reason == "boot_grace") return "boot_grace_end";
  return "source_or_configuration_changed";
}

// At exactly midnight this yields the following midnight, so the result lies after now.
util::Instant next_utc_midnight(util::Instant now) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::floor<date::days>(now) + date::days(1));
}

// Goes through the local calendar date, because a zone's day need not end at UTC midnight nor last
// 24 hours.
util::Instant next_local_midnight(util::Instant now, const std::string& zone) {
  const auto local = util::to_local(now, zone);
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(local.wall)};
  return util::local_day_bounds(day, zone).second;
}

}  // namespace

ordered_json classify(const ordered_json* domain_in, int exit_code, const util::Clock* clock,
                      const std::string& timezone_name) {
  const ordered_json domain = domain_in && domain_in->is_object() ? *domain_in : ordered_json::object();
  std::string status = exit_code != 0 ? "failed" : "inspected";
  std::optional<std::string> reason;
  if (exit_code != 0) reason = "job_failed";

  // A nonzero exit skips the domain rules, so the run stays "failed" with job_failed whatever its
  // domain says.
  if (exit_code == 0) {
    ordered_json care = get(domain, "care");
    if (care.is_null()) care = ordered_json::object();
    if (care.is_object()) {
      // Tested before produced: a round that produced 3 items but whose care failed is still a
      // partial_failure.
      if (truthy(get(care, "failed"))) {
        status = "partial_failure";
        reason = "care_review_failed";
      } else if (!truthy(get(domain, "produced")) && !truthy(get(care, "reviewed"))) {
        // The first truthy value wins, so a hold on the whole round hides one recorded under care.
        for (const auto& v : {get(domain, "held"), get(care, "deferred_reason"), get(care, "held")}) {
          if (truthy(v)) {
            reason = reason_text(v);
            break;
          }
        }
        // Without a hold, produced must be present, even as 0, to count as a check; an empty
        // domain stays "inspected".
        if (reason) status = "deferred";
        else if (domain.contains("produced")) status = "checked_no_change";
      }
    }
    // The idle-worker form: worked is null or absent and a reason is given. It runs after the care
    // rules and replaces the status and reason they set.
    if (get(domain, "worked").is_null() && truthy(get(domain, "reason"))) {
      reason = reason_text(get(domain, "reason"));
      status = (*reason == "no_op" || *reason == "nothing_open" || *reason == "duplicate_question")
                   ? "checked_no_change"
                   : "deferred";
    }
  }

  ordered_json out;
  out["status"] = status;
  out["waiting_reason"] = reason ? ordered_json(*reason) : ordered_json(nullptr);
  out["next_step"] = exit_code != 0 ? "bounded_retry" : status == "deferred" ? "wait_for_wake" : "select_next_eligible";
  if (reason) {
    const bool budget = *reason == "budget" || *reason == "historical_budget" || *reason == "allowance_exhausted";
    if (budget && clock) {
      const auto now = clock->now();
      // A plain budget ends with the local day, the other two with the UTC day. At 22:30 UTC on 1
      // March in Berlin that is 23:00 UTC the same evening against 00:00 UTC on the 2nd.
      const auto at = *reason == "budget" ? next_local_midnight(now, timezone_name) : next_utc_midnight(now);
      out["wake_at"] = util::iso_utc(at);
      out["wake_condition"] = "configured_budget_reset_or_relevant_source_change";
    } else if (budget) {
      out["wake_condition"] = "configured_budget_reset_or_relevant_source_change";
    } else {
      out["wake_condition"] = wake_condition_for(*reason);
    }
  }
  return out;
}

ordered_json inspect(store::Db& con, const WorkItem& attempt, int exit_code, const ordered_json* domain_in,
                     const util::Clock* clock, const std::string& timezone_name) {
  const ordered_json domain = domain_in && domain_in->is_object() ? *domain_in : ordered_json::object();

  // Every attempt whose parent chain leads here, at any depth.
  ordered_json children = ordered_json::array();
  // UNION drops ids already found, so the recursion ends even if parent links form a loop. The
  // LEFT JOIN keeps an attempt that has no matching work item, with a null kind, and rowid settles
  // equal start times.
  auto rows = con.query(
      "WITH RECURSIVE tree(id) AS (SELECT id FROM work_attempts WHERE parent_attempt_id = ?1"
      " UNION SELECT a.id FROM work_attempts a JOIN tree t ON a.parent_attempt_id = t.id)"
      " SELECT a.id AS attempt_id, a.work_id AS work_id, w.kind AS kind, a.outcome AS outcome, a.result AS result"
      " FROM work_attempts a JOIN tree t ON t.id = a.id LEFT JOIN work_items w ON w.id = a.work_id"
      " ORDER BY a.started_at, a.rowid",
      {attempt.attempt_id});
  for (const auto& r : rows) {
    ordered_json c;
    c["attempt_id"] = r.get_text("attempt_id");
    c["work_id"] = r.get_int("work_id");
    c["kind"] = r.opt_text("kind") ? ordered_json(*r.opt_text("kind")) : ordered_json(nullptr);
    c["outcome"] = r.opt_text("outcome") ? ordered_json(*r.opt_text("outcome")) : ordered_json(nullptr);
    ordered_json result = nullptr;
    if (auto t = r.opt_text("result")) {
      // Parsing runs without exceptions; text that is not valid JSON becomes a null result instead
      // of losing the whole receipt.
      result = ordered_json::parse(*t, nullptr, false);
      if (result.is_discarded()) result = nullptr;
    }
    c["result"] = result;
    children.push_back(std::move(c));
  }

  // Counts calls linked to this attempt, not those of its children. A link without a matching call
  // row adds to n but not to failed, and COALESCE turns the empty sum into 0.
  const auto counts = con.query_one(
      "SELECT COUNT(*) AS n, COALESCE(SUM(CASE WHEN c.ok = 0 THEN 1 ELSE 0 END), 0) AS failed"
      " FROM work_model_calls m LEFT JOIN llm_calls c ON c.id = m.call_id WHERE m.attempt_id = ?",
      {attempt.attempt_id});

  const ordered_json cls = classify(&domain, exit_code, clock, timezone_name);
  ordered_json out;
  out["status"] = cls["status"];
  out["waiting_reason"] = cls["waiting_reason"];
  out["next_step"] = cls["next_step"];
  if (cls.contains("wake_at")) out["wake_at"] = cls["wake_at"];
  if (cls.contains("wake_condition")) out["wake_condition"] = cls["wake_condition"];
  out["exit_code"] = exit_code;
  out["domain"] = domain;
  // Read before the move below, which leaves children in an unspecified state.
  const bool has_children = !children.empty();
  out["children"] = std::move(children);
  out["direct_calls"] = counts ? counts->get_int("n") : 0;
  out["failed_calls"] = counts ? counts->get_int("failed") : 0;
  out["verification"] = "Persisted child receipts and the bounded executor result; a provider return is not a useful outcome.";
  out["effect"] = has_children || !domain.empty() ? "see_domain_receipts" : "no_domain_effect_recorded";
  return out;
}

}  // namespace kavio::work
