// tomorrow_work_planner: the planner pass installed as tomorrow's planner,
// with the pass reading the persona's stance through this room's hook.
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "agenda/planner/day_planner.hpp"
#include "agenda/tomorrow/tomorrow_work.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"

namespace kavio::agenda::tomorrow_work {

// Rewires two shared registries so that a tomorrow case is planned by the day planner. It copies
// the current pass seams and hooks, replaces one member in the copy of each and puts it back, so
// whatever else was installed stays. The stance lambda looks up `persona_stance` at call time, so
// a hook set later still counts. `plan_day` turns a `PlanRequest` into planner options and the
// planner's result into the JSON record the work case reads.
void install_planner() {
  day_planner::PassSeams seams = day_planner::pass_seams();
  seams.stance = [](store::Db& con, const Json& cfg) {
    const auto& h = hooks();
    return h.persona_stance ? h.persona_stance(con, cfg) : std::string();
  };
  day_planner::set_pass_seams(std::move(seams));
  Hooks h = hooks();
  h.plan_day = [](store::Db& con, const Json& cfg, const util::Clock& clock, const PlanRequest& req) {
    day_planner::PlanOptions o;
    o.commit = false;   // the work case records the result in the same transaction
    o.interactive = req.interactive;
    // An empty `ask` leaves the planner's own setting alone. The adapter drops the JSON argument,
    // passes a string answer on as it is and turns other JSON into compact text.
    if (req.ask)
      o.ask = [ask = req.ask](store::Db&, const std::string& system, const std::string& user, const Json&,
                              const std::string& purpose) {
        const Json j = ask(system, user, purpose);
        return j.is_string() ? j.get<std::string>() : util::compact_json(j);
      };
    o.before_write = req.before_write;
    o.window_context = req.window_lines;
    o.evidence_ok = req.evidence_ok;
    o.whole_day = req.whole_day;
    o.is_cancelled = req.is_cancelled;
    const day_planner::PlanResult r = day_planner::plan_day(con, cfg, clock, req.agenda_id, req.horizon, o);
    Json out = Json::object();
    out["status"] = r.effective_status();
    out["written"] = r.written;
    out["reason_codes"] = r.reason_codes;
    out["question"] = r.question ? Json(*r.question) : Json(nullptr);
    out["goal_ref"] = r.question_goal_ref ? Json(*r.question_goal_ref) : Json(nullptr);
    out["guessed"] = r.guessed;
    out["evidence_refs"] = r.evidence_refs;
    out["agenda_id"] = r.agenda_id;
    out["local_date"] = r.target_date;
    return out;
  };
  set_hooks(std::move(h));
}

}  // namespace kavio::agenda::tomorrow_work
