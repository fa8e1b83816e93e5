// What rooms low in the house read from rooms above them: the decision
// pass's calendar proposals through the action seam, the extraction pass's
// persona stance, the gate's owner-state estimates through the knowledge
// views, and the module settings block's action policy.
#include "app/wiring.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "actions/agency.hpp"
#include "actions/grace.hpp"
#include "actions/policy.hpp"
#include "actions/registry.hpp"
#include "graph/knowledge.hpp"
#include "intake/decisions.hpp"
#include "intake/extract.hpp"
#include "intervene/gate.hpp"
#include "modules/settings.hpp"
#include "persona/registry.hpp"
#include "store/db.hpp"

namespace kavio::app::wiring {

using nlohmann::ordered_json;

void decision_proposals() {
  intake::decisions::set_propose([](store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                    const deliver::Push& push, const intake::decisions::Proposal& p) {
    actions::agency::NoticeOptions options;
    options.domain = p.domain;
    options.proposed_level = p.proposed_level;
    options.features_used = p.features_used;
    options.source_refs = p.source_refs;
    options.case_id = p.case_id;
    options.tainted = p.tainted;
    return actions::agency::propose_and_notify(con, cfg, clock, push, p.action_type, p.params, p.reason_codes,
                                               p.title, p.body, options);
  });
}

void extraction_stance() {
  intake::extract::set_stance([](const ordered_json& cfg) {
    return persona::load_persona(persona::configured_name(cfg)).compose_stance();
  });
}

void gate_state_read() {
  intervene::set_state_read([](store::Db& con, const std::string& sql, const std::vector<store::Param>& params,
                               const std::function<bool(const store::Row&)>& take) {
    graph::select(con, "state_estimates", sql, params).fetch_while(take);
  });
}

void module_action_rules() {
  modules::settings::ActionRules rules;
  rules.types = [] {
    std::vector<std::string> out;
    for (const auto& t : actions::registry::ACTION_TYPES()) out.push_back(t.name);
    return out;
  };
  rules.list = [](store::Db& con, const std::string& module, double default_threshold) {
    std::vector<modules::settings::ActionRule> out;
    for (auto& e : actions::policy::list_module_policies(con, module, default_threshold))
      out.push_back({std::move(e.action_type), std::move(e.mode), std::move(e.shared_mode), std::move(e.origin),
                     std::move(e.auto_gate)});
    return out;
  };
  rules.outcome = [](store::Db& con, const ordered_json& cfg, const std::string& module,
                     const std::string& action_type, const std::string& proposed_by, bool tainted,
                     double module_auto_threshold) {
    actions::policy::DispositionInput in;
    in.action_type = action_type;
    in.tainted = tainted;
    in.proposed_by = proposed_by;
    in.grace_granted_scopes = actions::grace::granted_scopes(cfg);
    in.taint_auto_scopes = actions::grace::taint_auto_scopes(cfg);
    in.module = module;
    in.module_auto_threshold = module_auto_threshold;
    return actions::policy::disposition(con, in);
  };
  rules.set_shared = [](store::Db& con, const util::Clock& clock, const std::string& action_type,
                        const std::string& mode) {
    actions::policy::set_policy(con, clock, actions::registry::scope_for(action_type), mode, "owner_setting");
  };
  rules.set_module = [](store::Db& con, const util::Clock& clock, const std::string& module,
                        const std::string& action_type, const std::string& mode) {
    if (mode == "shared") actions::policy::clear_module_policy(con, clock, module, action_type);
    else actions::policy::set_module_policy(con, clock, module, action_type, mode);
  };
  modules::settings::set_action_rules(std::move(rules));
}

}  // namespace kavio::app::wiring
