/*
 * Runs idle work in rounds of one to six steps and keeps the bookkeeping around them. run_cycle
 * claims an attempt per step, lets run_once try the caller's branches in order, and stores a
 * receipt before the next step starts. Steps share state only through the database: the day's unit
 * count, the work items and the recovery markers. Some idle reasons name a wake condition, and
 * such a reason ends the round early. reserve_recovery stands apart from the round and limits
 * automatic recoveries per target date.
 */
#include "work/worker.hpp"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "work/work_receipts.hpp"
#include "work/work_scheme.hpp"

namespace kavio::worker {

using nlohmann::ordered_json;

namespace {

ordered_json idle(const std::string& reason) { return ordered_json{{"worked", nullptr}, {"reason", reason}}; }

// Null, false and an empty string mean no work was done; every other value counts as work, even
// the number 0.
bool worked(const ordered_json& r) {
  if (!r.is_object() || !r.contains("worked")) return false;
  const ordered_json& w = r["worked"];
  return !w.is_null() && !(w.is_boolean() && !w.get<bool>()) && !(w.is_string() && w.get<std::string>().empty());
}

// Strings, fractions and booleans fall back to the default, but zero and negative integers are
// accepted as they are.
int wk_int_setting(const ordered_json& cfg, const char* key, int fallback) {
  if (!cfg.is_object() || !cfg.contains("worker") || !cfg["worker"].is_object()) return fallback;
  const ordered_json& w = cfg["worker"];
  auto it = w.find(key);
  if (it == w.end() || !it->is_number_integer()) return fallback;
  return static_cast<int>(it->get<std::int64_t>());
}

// The exception's own class name, without its namespaces.
std::string class_name(const std::exception& e) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so the pointer has to be released with free
  // and not delete.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                              std::free);
  std::string full = status == 0 && name ? name.get() : typeid(e).name();
  // "kavio::util::ValueError" becomes "ValueError"; a name without "::" is kept whole.
  const auto at = full.rfind("::");
  return at == std::string::npos ? full : full.substr(at + 2);
}

// Only the JSON boolean true grants consent. A missing key, the string "true" or the number 1
// leaves the catch-up off.
bool consent_on(const ordered_json& cfg) {
  return cfg.is_object() && cfg.contains("memory") && cfg["memory"].is_object() &&
         cfg["memory"].value("local_chat_catch_up_consent", ordered_json()) == true;
}

// Minutes since local midnight on the wall clock of the configured zone, so 21:15 gives 1275.
int local_minutes(const ordered_json& cfg, const util::Clock& clock) {
  const auto local = util::to_local(clock.now(), util::configured_zone(cfg));
  const auto day = std::chrono::floor<std::chrono::days>(local.wall);
  return static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(local.wall - day).count());
}

}  // namespace

std::optional<std::string> wake_condition(const std::string& reason) {
  // A reason listed here makes run_cycle stop after the step that gave it. Reasons such as
  // "no_handler" are left out, so the round goes on to its next step.
  static const std::map<std::string, std::string> table = {
      {"owner_present", "owner_turn_finished"},  {"budget", "configured_daily_budget_reset"},
      {"quiet_hours", "quiet_hours_end"},        {"boot_grace", "boot_grace_end"},
      {"nothing_open", "source_or_duty_changed"}, {"all_waiting", "responsibility_wake_due"}};
  auto it = table.find(reason);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// A setting of 0 makes the budget check in run_once true at once, which turns off all the branches
// behind it.
int units_per_day(const ordered_json& cfg) { return wk_int_setting(cfg, "units_per_day", DEFAULT_UNITS_PER_DAY); }
int backlog_batch(const ordered_json& cfg) { return wk_int_setting(cfg, "backlog_batch", DEFAULT_BACKLOG_BATCH); }

// The date is part of the unit counter's key, so a new local day starts from a missing key, which
// reads as 0, without any reset.
std::string local_date(const ordered_json& cfg, const util::Clock& clock) {
  const auto local = util::to_local(clock.now(), util::configured_zone(cfg));
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(local.wall)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

std::int64_t units_today(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  const auto text = store::kv_get(con, UNITS_PREFIX + local_date(cfg, clock));
  // Eighteen digits always fit in 64 bits, so stoll cannot overflow here. The digit test also
  // turns away signs and blanks.
  if (!text || text->empty() || text->size() > 18 || text->find_first_not_of("0123456789") != std::string::npos)
    return 0;
  return std::stoll(*text);
}

void count_unit(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  // The immediate transaction takes the write lock before the read, so two connections cannot both
  // read 5 and both write 6. It needs a connection with no transaction open.
  store::ImmediateTx tx(con);
  const std::int64_t n = units_today(con, cfg, clock) + 1;
  store::kv_set(con, UNITS_PREFIX + local_date(cfg, clock), std::to_string(n));
  tx.commit();
}

std::optional<ordered_json> pick(const std::vector<ordered_json>& entries, const ordered_json& cfg,
                                 const util::Clock& clock, int evening_minutes) {
  const auto now = clock.now();
  const bool evening = local_minutes(cfg, clock) >= evening_minutes;
  for (const auto& e : entries) {
    // The limit is inclusive: with 1275 evening minutes, such an entry is passed over at 21:14 and
    // can be picked at 21:15.
    if (util::text_of(e, "kind") == "tomorrow_unwritten" && !evening) continue;
    const std::string touched = util::text_of(e, "last_worked_at");
    if (!touched.empty()) {
      const auto at = util::parse_iso_instant(touched, true);
      // An entry touched exactly six hours ago can be picked again, while a touch time in the
      // future keeps it waiting. A time that does not parse holds nothing back.
      if (at && now - *at < std::chrono::hours(UNTOUCHABLE_HOURS)) continue;
    }
    return e;
  }
  return std::nullopt;
}

std::int64_t capability_gap(store::Db& con, const util::Clock& clock, const ordered_json& entry) {
  const std::string kind = util::text_of(entry, "kind");
  // Entries without an id share "0", so two of them with the same kind lead to the same work item
  // key.
  const std::string id = entry.contains("id") ? entry["id"].dump() : "0";
  const ordered_json payload = {{"kind", kind}};
  const ordered_json contract = {{"next_step", "install_supported_executor"},
                                 {"capabilities", {kind}},
                                 {"expected_output", "verified_domain_result"},
                                 {"scope", "none"}};
  work::EnqueueRequest req;
  req.key = "capability-gap:" + id + ":" + kind;
  req.kind = "capability_gap";
  req.goal = "Resolve the unsupported standing responsibility";
  req.trigger = "missing_executor";
  req.source_ref = "ledger:" + id;
  // The request holds pointers to these locals, so both must stay alive until enqueue returns.
  req.payload = &payload;
  req.contract = &contract;
  const std::int64_t work_id = work::enqueue(con, clock, req);
  work::ClaimRequest claim;
  claim.executor = "capability_audit";
  claim.work_id = work_id;
  // Without a claim there is nothing to finish, and the function just returns the item's id. This
  // is how a repeated call for the same gap avoids a second attempt.
  if (auto attempt = work::claim(con, clock, claim)) {
    const ordered_json result = {
        {"status", "capability_gap"},
        {"kind", kind},
        {"effect", "none"},
        {"summary", "This responsibility has no supported executor; no useful work was performed."}};
    work::FinishOptions done;
    done.outcome = "blocked";
    done.result = &result;
    done.waiting_reason = "missing_executor";
    // The condition names the kind, so the blocked item states which capability it is waiting for.
    done.wake_condition = "capability_installed:" + kind;
    work::finish(con, clock, *attempt, done);
  }
  return work_id;
}

bool reserve_recovery(store::Db& con, const util::Clock& clock, const std::string& target_date,
                      const std::string& mode, std::int64_t case_id, const std::string& fingerprint,
                      const std::function<std::optional<RecoveryContext>()>& reload) {
  // The lock is taken before the reload, so the case and the marker are checked and the marker
  // written under one transaction. Every refusal below returns before the only write.
  store::ImmediateTx tx(con);
  const auto live = reload ? reload() : std::nullopt;
  // The caller decided on an earlier view of the case. If the case is gone, replaced or has
  // another fingerprint, that decision no longer holds.
  if (!live || live->case_id != case_id || live->fingerprint != fingerprint) return false;
  if (mode == "retry" && !live->can_retry) return false;
  if ((mode == "pending" || mode == "initial") && (live->state != "pending" || live->attempted)) return false;
  const std::string key = RECOVERY_PREFIX + target_date;
  std::int64_t count = 0;
  bool unreadable = false;
  std::string last_at, digest;
  if (const auto text = store::kv_get(con, key)) {
    // With exceptions turned off, broken JSON gives a discarded value that is no object, so it
    // takes the unreadable path below.
    const ordered_json m = ordered_json::parse(*text, nullptr, false);
    if (!m.is_object() || !m.contains("count") || !m["count"].is_number_integer()) {
      unreadable = true;   // no automatic recovery of this date until the marker is mended
      count = MAX_AUTO_RECOVERIES;
    } else {
      count = m["count"].get<std::int64_t>();
      last_at = util::text_of(m, "last_at");
      digest = util::text_of(m, "basis_digest");
    }
  }
  // New material under a moved basis starts the count again.
  if (!unreadable && live->new_material && digest != live->basis_digest) count = 0;
  // Take a marker with count 2 under an old digest. With new material and a new digest the count
  // drops to 0, the marker is written with 1, and one more recovery fits before this line refuses.
  if (count >= MAX_AUTO_RECOVERIES) return false;
  std::optional<util::Instant> since = live->updated_at;
  // The wait runs from the later of the case's last update and the last reservation. With neither
  // known there is no wait.
  if (const auto at = util::parse_iso_instant(last_at, true); at && (!since || *at > *since)) since = at;
  if (since && clock.now() - *since < std::chrono::minutes(RECOVERY_BACKOFF_MINUTES)) return false;
  // The marker stores the current digest, so the next call under the same basis goes on counting
  // instead of starting again.
  const ordered_json marker = {{"agenda_id", live->agenda_id},
                               {"basis_digest", live->basis_digest},
                               {"case_id", live->case_id},
                               {"count", count + 1},
                               {"last_at", util::iso_utc(clock.now())}};
  store::kv_set(con, key, util::json_text(marker, util::JsonForm::Readable));
  tx.commit();
  return true;
}

ordered_json run_once(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const Branches& b,
                      const ConsentCheck& consent_check, ordered_json* memory_receipt) {
  // 1. Code-only duty checks run whatever the owner is doing.
  if (b.duty_unit)
    if (auto r = b.duty_unit()) return *r;
  // 2-4. Owner presence, quiet hours and boot grace, talk recovery.
  if (b.talk_steps)
    if (auto r = b.talk_steps()) return *r;
  // 5. The local chat catch-up, under the owner's consent only.
  if (consent_on(cfg) && b.catch_up_chat) b.catch_up_chat(consent_check, memory_receipt);
  // 6. Planning upkeep, no unit spent.
  if (b.planning_upkeep) b.planning_upkeep();
  // 7. The day's budget.
  if (units_today(con, cfg, clock) >= units_per_day(cfg)) return idle("budget");
  // The mark is taken before the unit-spending branches run, so that spend_useful can be told
  // where this step's work began.
  const std::int64_t since = b.mark ? b.mark() : 0;
  // Any answer from these two branches costs a unit, even one whose "worked" is null. Dispatched
  // handlers are charged only for real work.
  auto spent_unit = [&](const ordered_json& r) {
    if (b.spend_useful) b.spend_useful(since);
    count_unit(con, cfg, clock);
    return r;
  };
  // 9. The local mail-triage duty; 10. approved preparation.
  if (b.mail_triage)
    if (auto r = b.mail_triage()) return spent_unit(*r);
  if (b.approved_preparation)
    if (auto r = b.approved_preparation()) return spent_unit(*r);
  // 11. The week window's recovery.
  if (b.week_recovery)
    if (auto r = b.week_recovery()) {
      // The flag beside the result decides the charge, not the result's own "worked" value.
      if (r->second) count_unit(con, cfg, clock);
      return r->first;
    }
  // 12. The pick.
  const auto entries = b.open_entries ? b.open_entries() : std::vector<ordered_json>{};
  const auto entry = pick(entries, cfg, clock, b.evening_minutes);
  // Entries that exist but are all held back by pick give "all_waiting", which has a different
  // wake condition from an empty ledger.
  if (!entry) return idle(entries.empty() ? "nothing_open" : "all_waiting");
  // 13. Dispatch by kind.
  const std::string kind = util::text_of(*entry, "kind");
  const std::int64_t entry_id = entry->contains("id") && (*entry)["id"].is_number_integer()
                                    ? (*entry)["id"].get<std::int64_t>()
                                    : 0;
  std::optional<ordered_json> result;
  auto h = b.handlers.find(kind);
  // An empty function stored under the kind is treated like a missing handler. If the handler
  // throws, record_work is not reached and the entry is not marked as touched.
  if (h != b.handlers.end() && h->second) result = h->second(*entry);
  if (!result) {
    capability_gap(con, clock, *entry);
    if (b.record_work) b.record_work(entry_id);
    return idle("no_handler");
  }
  // The touch is recorded even when the handler did nothing, so that pick can pass over this entry
  // and let others have a turn.
  if (b.record_work) b.record_work(entry_id);
  if (worked(*result)) count_unit(con, cfg, clock);
  return *result;
}

ordered_json run_cycle(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const Branches& b,
                       int max_steps, const ConsentCheck& consent_check) {
  if (max_steps < 1 || max_steps > 6) throw util::ValueError(STEPS_ERROR);
  const std::string zone = util::configured_zone(cfg);
  ordered_json steps = ordered_json::array();
  for (int i = 0; i < max_steps; ++i) {
    // No attempt means that the step job cannot be claimed now, for example because another step
    // is still running.
    auto attempt = work::scheduled_attempt(con, clock, STEP_JOB, "bounded_continuation", b.source_version);
    if (!attempt) break;
    ordered_json result;
    try {
      work::WorkContext scope(con, *attempt);
      scope.keep_file_until_finish();
      ordered_json memory = ordered_json::object();
      // The receipt pointer is handed over only under consent, and an empty receipt adds no field
      // to the result.
      result = run_once(con, cfg, clock, b, consent_check, consent_on(cfg) ? &memory : nullptr);
      if (!memory.empty()) result["memory_catch_up"] = memory;
    } catch (const std::exception& e) {
      // The rollback must come before retry, or the failed step's half-done writes would still be
      // open when the retry is recorded.
      if (con.in_transaction()) con.rollback();
      const ordered_json failed = {
          {"status", "failed"}, {"reason", class_name(e)}, {"effect", "inspect_domain_receipts_before_retry"}};
      work::retry(con, clock, *attempt, failed);
      // The bare throw keeps the original exception type for the caller. Steps finished earlier in
      // the round keep their receipts.
      throw;
    }
    ordered_json receipt = work::inspect(con, *attempt, 0, &result, &clock, zone);
    const std::string reason = util::text_of(result, "reason");
    const auto wake = wake_condition(reason);
    // The wait is written on the stored receipt only; the step result that goes into the round
    // stays unchanged.
    if (wake) {
      receipt["next_step"] = "wait";
      receipt["waiting_reason"] = reason;
      receipt["wake_condition"] = *wake;
    }
    work::FinishOptions done;
    done.outcome = "done";
    done.result = &receipt;
    work::finish(con, clock, *attempt, done);
    // The result is added before the break, so the step that found the wait is part of the round.
    steps.push_back(result);
    if (wake) break;
  }
  ordered_json round;
  if (steps.empty()) {
    round = idle("another_worker_running");
    // When no step ran, the newest blocked step item, if there is one, gives a better reason than
    // the default.
    const auto row = con.query_one(
        "SELECT waiting_reason, wake_condition, wake_at FROM work_items WHERE kind = 'scheduled_job' AND "
        "source_ref = ? AND state = 'blocked' ORDER BY id DESC LIMIT 1",
        {std::string("job:") + STEP_JOB});
    if (row) {
      round["reason"] = row->is_null("waiting_reason") ? ordered_json("blocked") : ordered_json(row->get_text("waiting_reason"));
      round["wake_condition"] = row->is_null("wake_condition") ? ordered_json(nullptr) : ordered_json(row->get_text("wake_condition"));
      round["wake_at"] = row->is_null("wake_at") ? ordered_json(nullptr) : ordered_json(row->get_text("wake_at"));
    }
  } else {
    round = steps.back();
  }
  round["steps"] = steps;
  // Only the number of steps decides this. With max_steps 3, three steps give
  // "bounded_turn_complete" even if the last one met a wait, and two give "named_wait".
  round["continuation"] = static_cast<int>(steps.size()) == max_steps ? "bounded_turn_complete" : "named_wait";
  return round;
}

std::string summary_line(const ordered_json& round) {
  std::string what = "idle";
  // A value that is not a string is printed as JSON, so true shows as "true".
  if (worked(round)) what = round["worked"].is_string() ? round["worked"].get<std::string>() : round["worked"].dump();
  return "worker: " + what + " (" + util::text_of(round, "reason") + ")";
}

}  // namespace kavio::worker
