// whole_day_review: the evidence behind a draft's flexible work, read as
// versions, so a review or a display can tell stale or withdrawn evidence
// from current evidence.
//
// Reads only, on the caller's connection and thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::agenda::whole_day_review {

// Distinct references one walk may visit; one more gives nothing.
inline constexpr std::size_t MAX_EVIDENCE_REFS = 64;

// The chat citation check for a thread home's module (installed by the chat
// room above; unset, a node with a thread home is not permitted).
using RefsAllowed =
    std::function<bool(store::Db&, const std::vector<std::string>& refs, const std::optional<std::string>& module)>;
void set_refs_allowed(RefsAllowed fn);

// The versions ("graph_node:<id>@<updated_at>") of the graph nodes the
// references reach, walked as a stack, each reference once; none when a
// node is missing, inactive, outside its validity, in a watch-only home or
// not allowed for its home's module, or when more than 64 references are met.
// `graph_change:<node>@…` stands for its node; other references add nothing.
std::optional<std::vector<std::string>> _evidence_versions(store::Db& con, const std::vector<std::string>& refs,
                                                           const util::Clock& clock,
                                                           const RefsAllowed* refs_allowed = nullptr);

}  // namespace kavio::agenda::whole_day_review
