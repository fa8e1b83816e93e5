// graph_tidy_night: the overnight graph tidy. Code merges what is certainly
// one thing (equal normalised labels of a type whose label is its identity);
// equal labels of identity-bearing types, near-duplicate labels the local
// model calls the same, and claims whose every evidence row is gone become
// `graph_tidy_proposals` for the owner, applied only once he accepted them.
// Nothing is deleted and nothing enters the change feed: a merge supersedes
// the newer node (props.merged_into = keeper) and moves its edges.
//
// Labels that the projectors write as templates or neutral folds ("Untitled",
// "a group participant", ...) are never merged or proposed. The model sees
// type, label and creation date only, and only a local model is asked.
//
// Each call takes the caller's connection. Merges and applications are
// all-or-nothing per call; proposals commit per step or batch.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::graph::tidy_night {

inline constexpr double NEAR_THRESHOLD = 0.6;
inline constexpr std::size_t MAX_NEAR_PAIRS = 200;
inline constexpr std::size_t MAX_TOKEN_SHARERS = 50;
inline constexpr std::size_t MODEL_BATCH = 8;
inline constexpr std::size_t REASON_MAX = 160;
// The page cache of the exact merges' transaction, as SQLite's cache_size: 64 MiB.
inline constexpr std::int64_t MERGE_CACHE_SIZE = -65536;
// Its temp storage, as SQLite's temp_store: memory.
inline constexpr std::int64_t MERGE_TEMP_STORE = 2;

// Never tidied; proposed, never merged by code; merged by code.
const std::vector<std::string>& EXCLUDED_TYPES();
const std::vector<std::string>& REVIEW_ONLY_TYPES();
const std::vector<std::string>& MERGE_TYPES();

// Case-folded, non-word characters to blanks, blank runs collapsed, trimmed.
std::string normalize_label(std::string_view label);

// {"exact": [[{"id", "label", "type"}, ...], ...], "near": [{"a", "b", "score", "created"}, ...],
//  "stale": [{"id", "label", "type"}, ...]}. Reads only.
nlohmann::ordered_json candidates(store::Db& con, const util::Clock& clock);

// Merges each group into its oldest active member, then moves edges that
// reached nodes merged on earlier nights; the nodes superseded. Commits.
long long merge_exact(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& groups);
long long propose_same_name(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& groups);
long long propose_stale(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& stale);

// (system, user, schema) -> the model's parsed answer; raises on failure.
using Ask = std::function<nlohmann::ordered_json(const std::string& system, const std::string& user,
                                                 const nlohmann::ordered_json& schema)>;
// Empty members: the structured local call, and no persona stance.
struct Model {
  Ask ask;
  std::function<std::string(const nlohmann::ordered_json& cfg)> stance;
};
// Proposes the stale claims, then asks the model about the near pairs in
// batches of 8; a failed batch proposes nothing and is named on err.
long long propose_with_model(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                             const nlohmann::ordered_json& near_pairs, const nlohmann::ordered_json& stale,
                             const Model& model, std::ostream& err);

// Applies every accepted proposal; the number marked applied. Commits.
long long apply_accepted(store::Db& con, const util::Clock& clock);

// The whole night: {"exact_merged", "near_proposed", "stale_proposed",
// "same_name_proposed", "model_skipped", "applied"}.
nlohmann::ordered_json run(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                           const Model& model, std::ostream& err);

// The owner's review: proposed rows, oldest first, at most `limit`, each with
// its nodes' id, type and label (the label as stored, in alias form).
nlohmann::ordered_json pending_proposals(store::Db& con, int limit = 100);
// accept or reject a proposed row; false when none is proposed under that id.
bool decide(store::Db& con, const util::Clock& clock, std::int64_t proposal_id, bool accept);

}  // namespace kavio::graph::tidy_night
