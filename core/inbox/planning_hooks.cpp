/*
 * Adapts the inbox's admit and withdraw, and the persona loader, to the signatures that the
 * agenda's hook table expects, then writes the table back in one step.
 */
#include "inbox/planning_hooks.hpp"

#include <nlohmann/json.hpp>

#include "agenda/tomorrow_work.hpp"
#include "inbox/inbox.hpp"
#include "persona/registry.hpp"

namespace kavio::inbox {

void install_planning_hooks() {
  namespace tw = agenda::tomorrow_work;
  // Starts from a copy of the hooks already set, so any hook not replaced here is kept when the
  // table is written back.
  tw::Hooks h = tw::hooks();
  h.admit_question = [](store::Db& con, const util::Clock& clock, const std::string& question, const std::string& gate,
                        const nlohmann::ordered_json& source_refs, const std::string& asker) {
    // A plan result carries no tap choices, so none are passed.
    const Admission a = admit(con, clock, question, gate, nlohmann::ordered_json::array(), "", source_refs, asker,
                              nlohmann::ordered_json::object(), false);
    return std::make_pair(a.id, a.reason);
  };
  h.withdraw_question = [](store::Db& con, const util::Clock& clock, std::int64_t inbox_id, const std::string& reason) {
    withdraw(con, clock, inbox_id, reason, false);
  };
  h.persona_stance = [](store::Db&, const nlohmann::ordered_json& cfg) -> std::string {
    // A persona that fails to load or compose gives an empty stance; the exception doesn't reach
    // the planner.
    try {
      return persona::load_persona(persona::configured_name(cfg)).compose_stance();
    } catch (const std::exception&) {
      return "";
    }
  };
  tw::set_hooks(std::move(h));
}

}  // namespace kavio::inbox
