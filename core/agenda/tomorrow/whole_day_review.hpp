// whole_day_review: looks after the work already standing in a dated draft.
// `withdraw_settled` retires suggestions whose thread asks nothing more of
// the owner; `run` lets the local model re-time existing work among openings
// and swaps that code found valid; `receipt` says whether the draft's
// current arrangement was reviewed. `evidence_versions` reads the evidence
// behind a block as versions, so stale or withdrawn evidence is told apart.
//
// Contract: every call runs on the caller's connection and thread. The
// writers take BEGIN IMMEDIATE themselves (no transaction may be open) and
// roll back and re-raise on any error; the model call runs outside any
// transaction and the write phase re-reads its snapshot under the lock.
// The thread, citation and excerpt reads of rooms above come through
// `set_seams`; unset, nothing is withdrawn and no block is reviewed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::agenda::whole_day_review {

using Json = nlohmann::ordered_json;

inline constexpr int MAX_MOVES = 3;
inline constexpr int MAX_WORK = 12;
inline constexpr int MIN_OPENING_MINUTES = 15;
inline constexpr const char* TRIGGER = "whole_day_existing_work";
inline constexpr const char* SETTLED_TRIGGER = "whole_day_settled_work";
inline constexpr const char* REVIEW_RATIONALE = "Reviewed the timing of existing draft work.";
inline constexpr const char* SETTLED_RATIONALE = "Removed suggestions whose source no longer calls for work from you.";
inline constexpr const char* PURPOSE = "local-whole-day-existing-work";
extern const char* const DECIDE;
// Thread resolution states in which nothing more is asked of the owner.
const std::set<std::string>& SETTLED();

struct Seams {
  // A block's citations as the chat plan tools read them; none when malformed.
  std::function<std::optional<std::vector<std::string>>(const Json& block)> block_refs;
  // The planner citation check.
  std::function<bool(store::Db&, const std::vector<std::string>& refs, const util::Clock&)> planner_refs_allowed;
  // The thread detail of a graph node (drafts, questions, pending_actions,
  // resolution.state, engagement.current/disposition); may raise.
  std::function<Json(store::Db&, const Json& cfg, const util::Clock&, std::int64_t node_id)> thread_detail;
  // At most `limit` messages resolved from the refs in the zone, each with
  // `is_from_me` and `body`.
  std::function<std::vector<Json>(store::Db&, const std::vector<std::string>& refs, const std::string& zone,
                                  const util::Clock&, int limit)>
      excerpt;
};
void set_seams(Seams seams);
// A copy of the installed seams, for the other readers of a saved day.
Seams installed_seams();

struct Opening {
  int id = 0;
  Json block;              // the free block row
  util::Instant start{};   // available start
  util::Instant end{};     // available end
  bool operator==(const Opening&) const = default;
};

struct WorkItem {
  int number = 0;
  Json block;
  std::vector<std::string> versions;
  std::optional<util::Instant> deadline;
  std::vector<int> choices;
  Json excerpt = Json::array();   // [{speaker, excerpt}], no age
  bool operator==(const WorkItem&) const = default;
};

struct Snapshot {
  std::string local_date;
  std::string fingerprint;
  std::optional<std::string> basis;
  std::vector<WorkItem> work;
  std::vector<Opening> openings;
  bool operator==(const Snapshot&) const = default;
};

// None when the agenda is missing or no draft.
std::optional<Snapshot> _snapshot(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id);
std::vector<std::pair<int, int>> _possible_swaps(const Snapshot& snapshot);

struct Packet {
  Json packet;
  std::string digest;
};
Packet _packet(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id,
               const Snapshot& snapshot);
Json _reply_schema(const Snapshot& snapshot);

// The number of suggestions withdrawn.
int withdraw_settled(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id);

using IsCancelled = std::function<bool()>;
// True when the draft's current arrangement stands reviewed.
bool run(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id,
         const IsCancelled& is_cancelled = {});

struct Receipt {
  std::string status;   // adjusted or kept
  int moved_blocks = 0;
};
// With configuration and clock, the review packet's digest must still hold too.
std::optional<Receipt> receipt(store::Db& con, std::int64_t agenda_id, const Json* cfg = nullptr,
                               const util::Clock* clock = nullptr);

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
std::optional<std::vector<std::string>> evidence_versions(store::Db& con, const std::vector<std::string>& refs,
                                                           const util::Clock& clock,
                                                           const RefsAllowed* refs_allowed = nullptr);

}  // namespace kavio::agenda::whole_day_review
