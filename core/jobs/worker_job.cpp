#include "jobs/worker_job.hpp"

#include <algorithm>

#include "agenda/day_draft.hpp"
#include "agenda/planning_refresh.hpp"
#include "config/config.hpp"
#include "engagement/standing_duties.hpp"
#include "graph/learning.hpp"
#include "intake/decisions.hpp"
#include "ledger/ledger.hpp"
#include "llm/allowance_order.hpp"
#include "preparation/documents.hpp"
#include "responsibility/duty_roster.hpp"
#include "scheduler/scheduler.hpp"
#include "store/db.hpp"

namespace kavio::jobs {

using nlohmann::ordered_json;

namespace {

ordered_json step(const std::string& kind, bool did) {
  return did ? ordered_json{{"worked", kind}, {"reason", "ok"}} : ordered_json{{"worked", nullptr}, {"reason", "no_op"}};
}

std::string text_of(const ordered_json& e, const char* key) {
  return e.is_object() && e.contains(key) && e[key].is_string() ? e[key].get<std::string>() : "";
}

}  // namespace

int evening_triage_minutes() {
  for (const auto& j : scheduler::JOBS())
    if (j.name == "evening-triage" && j.at) return j.at->first * 60 + j.at->second;
  return 21 * 60 + 15;
}

bool catch_up_consent_in_file() {
  try {
    const ordered_json cfg = config::load_config();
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
  b.planning_upkeep = [&con, &cfg, &clock] {
    agenda::planning_refresh::reconcile(con, cfg, clock);
    agenda::day_draft::ensure_window(con, cfg, clock);
  };
  b.mark = [&con] { return llm::allowance_order::mark(con); };
  b.spend_useful = [&con, &clock](std::int64_t since) { llm::allowance_order::spend(con, clock, "useful", since); };
  b.mail_triage = [&con, &cfg, &clock] { return standing_duties::run_one(con, cfg, clock); };
  b.approved_preparation = [&con, &cfg, &clock] { return preparation::run_approved(con, cfg, clock); };
  b.open_entries = [&con, &clock] { return ledger::open_entries(con, clock.now()); };
  b.record_work = [&con, &clock](std::int64_t id) { ledger::record_work(con, clock, id); };
  b.handlers["tomorrow_unwritten"] = [&con, &cfg, &clock, push](const ordered_json&) -> std::optional<ordered_json> {
    return step("tomorrow_unwritten", agenda::day_draft::propose_tomorrow(con, cfg, clock, push).has_value());
  };
  b.handlers["backlog"] = [&con, &cfg, &clock, push](const ordered_json&) -> std::optional<ordered_json> {
    const int limit = std::min(2, worker::backlog_batch(cfg));
    return step("backlog", intake::decisions::decide_pending(con, cfg, clock, push, limit) > 0);
  };
  b.handlers["ambition_gap"] = [](const ordered_json& e) -> std::optional<ordered_json> {
    // The goal's next-action question has no asker in this build: it stands
    // as already asked.
    if (text_of(e, "key").rfind("goal_next_action:", 0) != 0) return std::nullopt;
    return ordered_json{{"worked", nullptr}, {"reason", "duplicate_question"}};
  };
  b.handlers["shaky_belief"] = [&con, &clock](const ordered_json& e) -> std::optional<ordered_json> {
    const std::string ref = "unresolved:" + text_of(e, "key");
    const auto id = graph::learning::add_question(
        con, clock, ref, "review", "Is this still true: " + text_of(e, "title") + "?",
        "an item on the standing ledger has gone unconfirmed and should not quietly keep being treated as true",
        {"unresolved_ledger", "shaky_belief"}, 0.5, {ref});
    if (id == 0) return ordered_json{{"worked", nullptr}, {"reason", "duplicate_question"}};
    return ordered_json{{"worked", "shaky_belief"}, {"reason", "ok"}};
  };
  return b;
}

}  // namespace kavio::jobs
