/*
 * Fills a table of callbacks through which the idle worker reaches planning, mail, ledger and
 * question code, and holds the recovery of unplanned draft days itself. The callbacks share the
 * caller's connection, configuration and clock by reference, so those three must outlive the
 * returned table. Results travel as JSON with "worked" (a kind, or null when nothing was done) and
 * "reason". Week recovery reads a stored case, picks a mode, reserves the attempt and then runs
 * the planner, in that order.
 */
#include "jobs/worker_job.hpp"

#include <algorithm>
#include <iostream>

#include "agenda/tomorrow/day_draft.hpp"
#include "agenda/plan_calendar.hpp"
#include "agenda/tomorrow/planning_refresh.hpp"
#include "agenda/store.hpp"
#include "agenda/tomorrow/tomorrow_work.hpp"
#include "config/config.hpp"
#include "engagement/standing_duties.hpp"
#include "graph/learning.hpp"
#include "intake/decisions.hpp"
#include "jobs/worker_talk.hpp"
#include "ledger/ledger.hpp"
#include "memory/ambitions.hpp"
#include "memory/memory_formation.hpp"
#include "llm/allowance_order.hpp"
#include "preparation/documents.hpp"
#include "responsibility/duty_roster.hpp"
#include "scheduler/scheduler.hpp"
#include "store/db.hpp"
#include "util/normalise.hpp"
#include "util/json_values.hpp"

namespace kavio::jobs {

using nlohmann::ordered_json;

namespace {

ordered_json step(const std::string& kind, bool did) {
  return did ? ordered_json{{"worked", kind}, {"reason", "ok"}} : ordered_json{{"worked", nullptr}, {"reason", "no_op"}};
}

// Reduces a stored planning view to the facts that recovery decides on. Gives none when the view
// is not an object or its payload carries another protocol, so callers skip such cases. An
// unparsable updated_at leaves that field at its default.
std::optional<worker::RecoveryContext> recovery_context(const ordered_json& view, store::Db& con,
                                                       const util::Clock& clock) {
  if (!view.is_object()) return std::nullopt;
  const ordered_json& p = view["operation_payload"];
  if (!p.is_object() || util::text_of(p, "protocol") != agenda::tomorrow_work::PROTOCOL) return std::nullopt;
  worker::RecoveryContext c;
  c.case_id = view.value("case_id", std::int64_t{0});
  c.agenda_id = view.value("agenda_id", std::int64_t{0});
  c.fingerprint = util::text_of(view, "fingerprint");
  c.state = util::text_of(view, "state");
  c.attempted = p.value("plan_attempted", false) == true;
  c.can_retry = view.value("can_retry", false) == true;
  c.new_material = agenda::tomorrow_work::has_new_material(con, clock, view);
  c.basis_digest = agenda::tomorrow_work::planning_basis_digest(con, clock, c.agenda_id).value_or("");
  if (const auto at = util::parse_iso_instant(util::text_of(view, "updated_at"), true)) c.updated_at = *at;
  return c;
}

// The draft days of the planning window, nearest first: one model-reaching
// recovery per step; none when no case answered.
std::optional<std::pair<ordered_json, bool>> week_recovery(store::Db& con, const ordered_json& cfg,
                                                           const util::Clock& clock, const deliver::Push& push,
                                                           int evening_minutes) {
  namespace tw = agenda::tomorrow_work;
  const auto dates = agenda::window_dates(cfg, clock);
  // The next line indexes both today and tomorrow, so a window shorter than two dates ends here.
  if (dates.size() < 2) return std::nullopt;
  const std::string today = dates[0], tomorrow = dates[1];
  const auto local = util::to_local(clock.now(), util::configured_zone(cfg));
  const auto day = std::chrono::floor<std::chrono::days>(local.wall);
  // Compares minutes since local midnight in the configured zone: with a threshold of 1275, 21:14
  // gives 1274 and is not yet evening, while 21:15 is.
  const bool evening =
      std::chrono::duration_cast<std::chrono::minutes>(local.wall - day).count() >= evening_minutes;
  // Gathered in full before anything is recovered, in window order and then by id, which makes the
  // nearest day the first candidate. One date may contribute several cases.
  std::vector<std::pair<std::string, std::int64_t>> cases;   // (date, agenda id)
  for (const auto& date : dates)
    for (const auto& r : con.query("SELECT id, agenda_id FROM responsibilities WHERE work_key = ? AND agenda_id IS NOT "
                                   "NULL ORDER BY id",
                                   {store::Param(tw::work_key(date))}))
      cases.emplace_back(date, r.get_int("agenda_id"));
  // Dates whose plan-calendar entries the owner changed and no planner has
  // re-planned around yet.
  const auto edited = agenda::plan_mirror::pending_replans(con);
  for (const auto& [date, agenda_id] : cases) {
    ordered_json view = tw::get_context(con, clock, agenda_id, &cfg);
    auto live = recovery_context(view, con, clock);
    if (!live) continue;
    const bool owner_edits = std::find(edited.begin(), edited.end(), date) != edited.end();
    // Marking new material changes the stored case, so the view and context are read again.
    // Otherwise the checks and the reservation below would work from the state before the mark.
    if (owner_edits && tw::mark_new_material(con, clock, live->case_id, "owner_calendar_edit")) {
      view = tw::get_context(con, clock, agenda_id, &cfg);
      live = recovery_context(view, con, clock);
      if (!live) continue;
    }
    if (date == tomorrow && !evening && !live->new_material) continue;   // tomorrow keeps its evening notice
    std::string mode;
    // A first attempt needs a pending case that was never tried. Tomorrow gets one only in the
    // evening, through the proposal path; later days get "initial" at any hour. Today matches
    // neither and can only be retried. The comparison is on text, so dates must be written in a
    // form that sorts chronologically.
    if (live->state == "pending" && !live->attempted) {
      if (date == tomorrow && evening) mode = "pending";
      else if (date > tomorrow) mode = "initial";
    }
    const std::int64_t attempts = view.value("attempt_count", std::int64_t{0});
    // Retries stop after three attempts unless new material arrived: counts 0 to 2 pass, a count
    // of 3 needs new_material.
    if (mode.empty() && live->can_retry && (attempts < 3 || live->new_material)) mode = "retry";
    if (mode.empty()) continue;
    // Lets the reservation read the case afresh instead of relying on the context taken above. The
    // id is captured as its own copy, the rest by reference, which suffices for a call made within
    // this iteration.
    const auto reload = [&con, &clock, &cfg, agenda_id = agenda_id]() {
      return recovery_context(tw::get_context(con, clock, agenda_id, &cfg), con, clock);
    };
    // A refused reservation moves on to the next case; no planner has run for this one yet.
    if (!worker::reserve_recovery(con, clock, date, mode, live->case_id, live->fingerprint, reload)) continue;
    std::string status;
    ordered_json codes = ordered_json::array();
    bool pushed = false;
    try {
      if (mode == "pending") {
        pushed = agenda::day_draft::propose_tomorrow(con, cfg, clock, push).has_value();
        // The proposal call only tells whether something came back, so the status and reason codes
        // are read from the stored result afterwards. With no result the status stays empty and is
        // reported as "recovery_pending".
        const ordered_json after = tw::get_context(con, clock, agenda_id, &cfg);
        if (after.is_object() && after["result"].is_object()) {
          status = util::text_of(after["result"], "status");
          if (after["result"].contains("reason_codes")) codes = after["result"]["reason_codes"];
        }
      } else {
        tw::RetryOptions o;
        o.initial = mode == "initial";
        const ordered_json reply = tw::retry_planning(con, cfg, clock, tw::public_context(view), o);
        status = util::text_of(reply, "status");
        if (reply.contains("reason_codes")) codes = reply["reason_codes"];
        if (status == "planned") {
          // A successful retry for tomorrow in the evening still goes out as a proposal; for other
          // days or hours the plan is settled without a push.
          if (date == tomorrow && evening) pushed = agenda::day_draft::propose_tomorrow(con, cfg, clock, push).has_value();
          else agenda::day_draft::settle_day(con, cfg, clock, agenda_id);
        }
      }
    } catch (const tw::RetryUnavailable&) {
      // Clears a half-done transaction so the connection is usable again. The step then ends
      // without trying further cases, and the owner's edit stays pending because the mark below is
      // not reached.
      if (con.in_transaction()) con.rollback();
      return std::pair{ordered_json{{"worked", nullptr}, {"reason", "recovery_changed"}}, false};
    }
    // Done whatever the status was, and before the skip below, so one calendar edit does not
    // trigger a replan in every round.
    if (owner_edits) agenda::plan_mirror::mark_replanned(con, clock, date);
    const bool planned = status == "planned";
    // Matches only when this is the sole code. Such a case does not use up the step, so the next
    // one may still run.
    if (codes == ordered_json::array({"no_assignable_work"}) && !pushed) continue;   // reached no model
    const std::string kind = date == today || date == tomorrow ? "tomorrow_unwritten" : "week_plan";
    return std::pair{ordered_json{{"worked", kind}, {"reason", "recovery_" + (status.empty() ? "pending" : status)}},
                     planned};
  }
  return std::nullopt;
}

}  // namespace

int evening_triage_minutes() {
  // A job time of 20:30 gives 20 * 60 + 30 = 1230. Without a timed entry of that name the fallback
  // is 1275, that is 21:15.
  for (const auto& j : scheduler::JOBS())
    if (j.name == "evening-triage" && j.at) return j.at->first * 60 + j.at->second;
  return 21 * 60 + 15;
}

bool catch_up_consent_in_file() {
  try {
    const ordered_json cfg = config::load_config();
    // The null default makes a missing key compare unequal to true, as do the text "true" and the
    // number 1.
    return cfg.is_object() && cfg.contains("memory") && cfg["memory"].is_object() &&
           cfg["memory"].value("local_chat_catch_up_consent", ordered_json()) == true;
  } catch (const std::exception&) {
    return false;
  }
}

worker::Branches worker_branches(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                 const deliver::Push& push, const std::optional<std::string>& source_version) {
  worker::Branches b;
  b.source_version = source_version;
  b.evening_minutes = evening_triage_minutes();
  b.duty_unit = [&con, &cfg, &clock] { return duty_roster::run_one(con, cfg, clock); };
  // A failure is logged and rolled back, not passed on, so the worker's round can continue. The
  // receipt is written only on success and otherwise keeps its earlier content.
  b.catch_up_chat = [&con, &cfg, &clock](const worker::ConsentCheck& check, ordered_json* receipt) {
    try {
      const ordered_json r = memory::memory_formation::catch_up_chat(con, cfg, clock, check);
      if (receipt) *receipt = r;
    } catch (const std::exception& e) {
      if (con.in_transaction()) con.rollback();
      std::cerr << "quendo: local chat catch-up failed: " << util::log_reason(e) << std::endl;
    }
  };
  b.talk_steps = [&con, &cfg, &clock] { return worker_talk_steps(con, cfg, clock); };
  b.planning_upkeep = [&con, &cfg, &clock] {
    agenda::planning_refresh::reconcile(con, cfg, clock);
    agenda::day_draft::ensure_window(con, cfg, clock);
  };
  b.mark = [&con] { return llm::allowance_order::mark(con); };
  b.spend_useful = [&con, &clock](std::int64_t since) { llm::allowance_order::spend(con, clock, "useful", since); };
  b.mail_triage = [&con, &cfg, &clock] { return standing_duties::run_one(con, cfg, clock); };
  b.approved_preparation = [&con, &cfg, &clock] { return preparation::run_approved(con, cfg, clock); };
  // The push and the evening threshold are copied into the callback, since b is a local that is
  // about to be returned.
  b.week_recovery = [&con, &cfg, &clock, push, evening = b.evening_minutes] {
    return week_recovery(con, cfg, clock, push, evening);
  };
  b.open_entries = [&con, &clock] { return ledger::open_entries(con, clock.now()); };
  b.record_work = [&con, &clock](std::int64_t id) { ledger::record_work(con, clock, id); };
  b.handlers["tomorrow_unwritten"] = [&con, &cfg, &clock, push](const ordered_json&) -> std::optional<ordered_json> {
    return step("tomorrow_unwritten", agenda::day_draft::propose_tomorrow(con, cfg, clock, push).has_value());
  };
  b.handlers["backlog"] = [&con, &cfg, &clock, push](const ordered_json&) -> std::optional<ordered_json> {
    // At most two decisions per step: a configured batch of 10 becomes 2, a batch of 1 stays 1.
    const int limit = std::min(2, worker::backlog_batch(cfg));
    return step("backlog", intake::decisions::decide_pending(con, cfg, clock, push, limit) > 0);
  };
  b.handlers["ambition_gap"] = [&con, &clock](const ordered_json& e) -> std::optional<ordered_json> {
    const std::string key = util::text_of(e, "key");
    // An entry whose key does not begin with the prefix gets no result at all, unlike the null
    // "worked" result below.
    if (key.rfind(memory::ambitions::SOURCE_PREFIX, 0) != 0) return std::nullopt;
    const std::string digits = key.substr(std::string(memory::ambitions::SOURCE_PREFIX).size());
    std::optional<store::Row> goal;
    // Digits only and at most 18 of them, so the conversion can neither throw nor overflow 64
    // bits. The prefix followed by 42 looks up goal 42; an empty or malformed rest leaves goal
    // unset and ends as "duplicate_question".
    if (!digits.empty() && digits.size() < 19 && digits.find_first_not_of("0123456789") == std::string::npos)
      goal = con.query_one("SELECT id, title FROM goals WHERE id = ?", {std::stoll(digits)});
    if (!goal ||
        memory::ambitions::question_for(con, clock, {goal->get_int("id"), goal->opt_text("title").value_or("")}) == 0)
      return ordered_json{{"worked", nullptr}, {"reason", "duplicate_question"}};
    return ordered_json{{"worked", "ambition_gap"}, {"reason", "ok"}};
  };
  b.handlers["shaky_belief"] = [&con, &clock](const ordered_json& e) -> std::optional<ordered_json> {
    // The reference depends only on the entry's key, so the same entry yields the same reference
    // in every round. An id of 0 means no question was added.
    const std::string ref = "unresolved:" + util::text_of(e, "key");
    const auto id = graph::learning::add_question(
        con, clock, ref, "review", "Is this still true: " + util::text_of(e, "title") + "?",
        "an item on the standing ledger has gone unconfirmed and should not quietly keep being treated as true",
        {"unresolved_ledger", "shaky_belief"}, 0.5, {ref});
    if (id == 0) return ordered_json{{"worked", nullptr}, {"reason", "duplicate_question"}};
    return ordered_json{{"worked", "shaky_belief"}, {"reason", "ok"}};
  };
  return b;
}

}  // namespace kavio::jobs
