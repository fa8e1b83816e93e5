// The one seam through which a proactive proposer turns a typed action into
// something the owner sees: propose_and_notify persists the proposal through
// the outbox and, only when the policy left it waiting for the owner, hands
// one notice with tap-to-approve buttons to the intervention gate. An
// auto-approved action runs at once; a forbidden one stays silent.
//
// Works on the caller's connection; the proposal is committed before an
// auto-approved row is executed, so a later rollback can never lose the
// record of an act that ran.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "deliver/push.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::actions::agency {

// The delivery callable handed on to the intervention gate.
using Push = deliver::Push;

struct NoticeOptions {
  std::string domain = "admin";
  std::string type_ = "action_confirm";
  int proposed_level = 3;
  std::vector<std::string> features_used;
  std::vector<std::string> goal_refs;
  std::vector<std::string> source_refs;
  bool tainted = false;
  std::string proposed_by = "kavio";
  bool speak = true;
  // The push carries the aliased text the row stores (gate Candidate).
  bool aliased_push = false;
  // A proposal that arrives in piles: stamped with the group key and noted
  // as a silent member; the caller delivers the group's one summary.
  bool coalesce_group = false;
  // "Stop it" / "Do it now" although the row has no window yet: a caller
  // that arms the window itself once the notice was produced.
  bool stop_buttons = false;
  std::optional<std::string> module;
  std::optional<std::int64_t> case_id;
  // A proposer that knows the act reaches other people: the action waits
  // for the owner's tap, with this reason code, whatever the policy says.
  std::optional<std::string> confirm_first;
  // Runs with the new action id inside the caller's open transaction, which
  // is committed with the outbox row before an auto-approved row executes.
  std::function<void(std::int64_t)> before_commit;
};

// (action id, recommendation id); no recommendation when the action was
// auto-approved or forbidden. A coalesced proposal's recommendation is its
// silent member row. A notice the gate could not deliver keeps its
// recommendation, undelivered.
std::pair<std::int64_t, std::optional<std::int64_t>> propose_and_notify(
    store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const Push& push,
    const std::string& action_type, const nlohmann::ordered_json& params, const std::vector<std::string>& reason_codes,
    const std::string& title, const std::string& body, const NoticeOptions& options = {});

// The module that owns the thread an action is for: the cases named by the
// id or by responsibility references, when they all agree. Module birth
// installs its own answer (a case's module, else its thread's home); unset,
// only the cases' own modules count.
std::optional<std::string> owning_module(store::Db& con, const std::optional<std::int64_t>& case_id,
                                         const std::vector<std::string>& refs);
using OwningModule = std::function<std::optional<std::string>(store::Db&, const std::optional<std::int64_t>& case_id,
                                                              const std::vector<std::string>& refs)>;
void set_owning_module(OwningModule module);

// The notice tied to a proposal: the highest recommendation whose goal_refs
// hold the exact JSON string "action:<id>"; with whether it was delivered.
struct RecommendationRef {
  std::int64_t id = 0;
  bool delivered = false;
};
std::optional<RecommendationRef> recommendation_for_action(store::Db& con, std::int64_t action_id);
std::optional<std::int64_t> recommendation_id_for_action(store::Db& con, std::int64_t action_id);

}  // namespace kavio::actions::agency
