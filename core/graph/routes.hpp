// The owner's corrections of graph facts and of profile beliefs, as plain
// route functions for the window server: each takes the parsed JSON body and
// the request's own connection and returns the HTTP status with the JSON
// answer. They commit what they accept and write nothing they refuse.
//
// Work that relied on a corrected or rejected node is retired through the
// hooks (responsibility cases, their actions and gaps, the compiled prompt);
// an empty hook means that ledger has nothing to act on.
//
// Everything one request writes, the hooks' writes included, is one
// BEGIN IMMEDIATE transaction: any failure rolls all of it back and passes
// the error on (a busy database stays recognisable for the frame's 503).
// So the hooks must not commit; only project_promise runs after the commit.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::graph {

struct PremiseChange {
  std::vector<std::int64_t> action_ids;   // actions the caller must reject
  std::vector<std::int64_t> gap_ids;      // gaps the caller must close
};

struct CorrectionHooks {
  // record_premise_change of the responsibility cases: change is
  // "rejected", "confirmed" or "corrected".
  std::function<PremiseChange(store::Db&, const util::Clock&, const std::vector<std::int64_t>& node_ids,
                              const std::string& change, const std::string& detail)>
      record_premise_change;
  // reject_action of the action ledger.
  std::function<bool(store::Db&, const util::Clock&, std::int64_t action_id)> reject_action;
  // resolve_ids of the gaps, with the reason "superseded".
  std::function<int(store::Db&, const util::Clock&, const std::vector<std::int64_t>& gap_ids,
                    const std::string& reason)>
      resolve_gaps;
  // finalise of the assistant prompt's profile part.
  std::function<void(store::Db&, const util::Clock&)> finalise_prompt;
  // project_promise of the projectors, after the correction of a promise
  // node's source row has committed (the projectors commit as they go).
  std::function<void(store::Db&, const util::Clock&, std::int64_t promise_id)> project_promise;
  // The life-interview question that writes a profile key, when there is one.
  std::function<std::optional<std::string>(const std::string& key)> interview_label;
};

struct RouteAnswer {
  int status = 200;
  std::string body;   // JSON text in the readable form
};

RouteAnswer mind_correct(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& body,
                         const CorrectionHooks& hooks = {});
RouteAnswer mind_confirm(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& body,
                         const CorrectionHooks& hooks = {});
// POST /api/graph/correct and /api/mind/graph/correct
RouteAnswer graph_correct(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& body,
                          const CorrectionHooks& hooks = {});
// POST /api/graph/confirm and /api/mind/graph/confirm
RouteAnswer graph_confirm(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& body,
                          const CorrectionHooks& hooks = {});
// POST /api/graph/reject and /api/mind/graph/reject
RouteAnswer graph_reject(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& body,
                         const CorrectionHooks& hooks = {});

// The owner's profile beliefs for display, confirmed first, then by key:
// [{key, label, value, confirmed}] with values restored from aliases.
nlohmann::ordered_json mind_beliefs(store::Db& con, const CorrectionHooks& hooks = {});

// Dispatch by path over a raw body: 400 "expected JSON" for a body that is
// not a JSON object; none for a path that is not a correction route.
std::optional<RouteAnswer> correction_route(std::string_view path, std::string_view body, store::Db& con,
                                            const util::Clock& clock, const CorrectionHooks& hooks = {});

}  // namespace kavio::graph
