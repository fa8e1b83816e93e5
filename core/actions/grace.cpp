/*
 * Sweeps proposals whose veto window has run out, and either approves each one or disarms its
 * window. settle takes the elapsed rows from the ledger and tests agency, then the type's mode,
 * then delivery of the notice; the first failing test names the reason.
 */
#include "actions/grace.hpp"

#include "actions/agency.hpp"
#include "actions/ledger.hpp"
#include "actions/policy.hpp"
#include "actions/registry.hpp"
#include "actions/settings.hpp"
#include "store/db.hpp"

using nlohmann::ordered_json;

namespace kavio::actions::grace {

std::vector<std::string> granted_scopes(const ordered_json& cfg) { return read_proposal_settings(cfg).grace_scopes; }
std::vector<std::string> taint_auto_scopes(const ordered_json& cfg) {
  return read_proposal_settings(cfg).taint_auto_scopes;
}

long long settle(store::Db& con, const ordered_json&, const util::Clock& clock) {
  long long approved = 0;
  for (const auto& row : ledger::grace_elapsed(con, clock)) {
    const std::int64_t id = row["id"].get<std::int64_t>();
    const std::string type = row["action_type"].get<std::string>();
    // Unsubscribe windows carry the owner's per-sender consent and are
    // settled by the unsubscribe path.
    if (type == "email.unsubscribe") continue;
    if (!registry::is_registered(type)) continue;
    std::optional<std::string> blocked;
    if (!policy::agency_enabled(con)) {
      blocked = "grace_cancelled_agency_off";
    } else if (policy::configured_mode(con, type) == "forbidden") {
      blocked = "grace_cancelled_scope_forbidden";
    } else {
      auto rec = agency::recommendation_for_action(con, id);
      if (!rec || !rec->delivered) blocked = "grace_cancelled_never_delivered";
    }
    if (blocked) {
      // The reason is added only when this call disarmed the row; if the owner decided in between,
      // the update matches nothing.
      if (ledger::clear_grace_window(con, clock, id)) ledger::add_reason_codes(con, id, {*blocked});
      continue;
    }
    // False means the row was decided first, so it is neither labelled nor counted.
    if (ledger::approve_action(con, clock, id, true, "grace")) {
      ledger::add_reason_codes(con, id, {"grace_elapsed_no_veto"});
      ++approved;
    }
  }
  return approved;
}

}  // namespace kavio::actions::grace
