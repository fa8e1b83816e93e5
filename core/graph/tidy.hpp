// graph_tidy: the two code-only tidies of the projection pass. Rows whose
// window has passed expire (knowledge records aside); nodes built from the
// same records are linked. Both commit each change, queue nothing and never
// delete a row.
#pragma once

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::graph::tidy {

inline constexpr int MIN_SHARED = 2;
inline constexpr int MAX_SHARERS = 50;

// Active nodes, then edges, with a readable valid_until before now become
// `expired`. Returns the rows changed.
long long expire_past(store::Db& con, const util::Clock& clock);
// A `related_to` edge (basis shared_evidence) between every pair of active
// nodes citing at least min_shared common references, each cited by at most
// max_sharers nodes. Insertion only. Returns the pairs linked.
long long link_shared_evidence(store::Db& con, const util::Clock& clock, int min_shared = MIN_SHARED,
                               int max_sharers = MAX_SHARERS);

}  // namespace kavio::graph::tidy
