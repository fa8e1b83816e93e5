// Write-time projections of the owner and of single obligations into the
// knowledge graph: the paths where the owner acts (a typed promise, a
// confirmation, a review decision) and expects the graph to follow at once.
// The full projection pass reuses these for every row.
//
// Contract: each function commits the caller's connection (graph writes
// commit by themselves). No model call. The path index is not rebuilt here.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::commitments::projectors {

struct Tally {
  long long created = 0;
  long long updated = 0;
};

// The owner's person node (key `owner`); returns its id.
std::int64_t project_owner(store::Db& con, const util::Clock& clock, Tally& tally);
// One obligation's node and edges; none when the row does not exist.
std::optional<std::int64_t> project_obligation(store::Db& con, const nlohmann::ordered_json& cfg,
                                               const util::Clock& clock, std::int64_t obligation_id,
                                               Tally* tally = nullptr);
// The ledger brought in step with the promises, then every obligation.
void project_obligations(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, Tally& tally,
                         std::int64_t owner_id);
Tally project_promise(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                      std::int64_t promise_id);

// Whether every message the obligation was read from is source-only mail.
bool opened_from_bulk(store::Db& con, const nlohmann::ordered_json& obligation_row);
// The node of the vault entity that carries the alias, or none.
std::optional<std::int64_t> _entity_node_id_by_alias(store::Db& con, const std::string& alias);

}  // namespace kavio::commitments::projectors
