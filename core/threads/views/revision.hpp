// The thread revision: one SHA-256 digest over every stored piece of work on
// a thread's node (its cases, drafts, instructions, comparisons, graph
// change, actions, steps, gated questions and the owner's choices), the
// current care review and the engagement view. The window and the owner's
// operations compare it to tell whether a thread changed.
//
// Contract: readers only, on the caller's connection and thread. The cases
// read are the thread's cases (threads::thread_cases: born on the node or
// re-homed onto it), so work on a re-homed case moves the revision. The
// stored seen revision is not a piece. _revision_rows reads each piece once
// for a whole page of nodes; it yields exactly the per-node pieces.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }
namespace kavio::threads::thread_care { class MarkerContext; }

namespace kavio::threads::revision {

// Each distinct node -> its pieces, one JSON array per row.
using Pieces = std::map<std::int64_t, nlohmann::ordered_json>;
Pieces _revision_rows(store::Db& con, const std::vector<std::int64_t>& nodes);

// `care` the node's care read or null; `engagement` its view, or null to
// compute it; `rows` its pieces, or null to read them here.
std::string _revision(store::Db& con, const util::Clock& clock, std::int64_t node, const nlohmann::ordered_json& care,
                      const nlohmann::ordered_json* engagement = nullptr, const nlohmann::ordered_json* rows = nullptr,
                      thread_care::MarkerContext* context = nullptr);

// The hashed text: sorted keys, ", " and ": ", non-ASCII as \u escapes.
std::string revision_text(const nlohmann::ordered_json& pieces);

}  // namespace kavio::threads::revision
