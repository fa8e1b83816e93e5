// Thread care gates: what code alone decides about a thread's care, without a
// model call or a write. Has the thread ended by a typed fact (terminal
// boundary), does a supported commitment or a pending action protect it, has
// an unconfirmed commitment lapsed, how does its stored care read now (the
// projection), and may new work run on it (can_work).
//
// Contract:
// - Every function only reads, on the caller's connection and thread.
// - Missing rows, unreadable times and unreadable JSON give no boundary, no
//   link and no projection, never an error.
// - Under an IndexContext (a MarkerContext with bulk reads) the terminal
//   answer, the matter-past answer and the projection are computed once per
//   node per request and copies are handed out.
// - can_work's engagement rule needs the installed engagement seam
//   (care_seams.hpp).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "threads/index_reads.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::threads::thread_care {

class MarkerContext;

// Eight days: an already elapsed weekend, current movement or one date.
inline constexpr int _POINT_SOURCE_HORIZON_DAYS = 8;

// A terminal boundary: {lifecycle, expires_at, boundary_kind}, or null.
// `source` is the node when the caller has read it.
nlohmann::ordered_json deterministic_terminal(store::Db& con, const util::Clock& clock, std::int64_t node,
                                              const index_reads::NodeRecord* source = nullptr,
                                              MarkerContext* context = nullptr);
nlohmann::ordered_json _terminal(store::Db& con, const util::Clock& clock, std::int64_t node,
                                 const index_reads::NodeRecord* source, MarkerContext& context);

// A boundary: its instant and kind.
struct Boundary {
  util::Instant at;
  std::string kind;
};
std::optional<Boundary> _source_period_boundary(store::Db& con, const index_reads::NodeRecord& node,
                                                const nlohmann::ordered_json& root_events,
                                                index_reads::IndexReads* reads = nullptr);
// The typed past date of one message (a messages row): its latest date
// event + 8 days, or none.
std::optional<Boundary> _typed_past_date_boundary(store::Db& con, const store::Row& message,
                                                  index_reads::IndexReads* reads = nullptr);

// Whether a linked commitment is supported by the owner. Known obligations
// and promises are JSON rows as the care marker lists them.
bool _protected_refs(store::Db& con, const index_reads::NodeRecord& node, const std::vector<std::string>& refs,
                     const std::vector<std::string>& message_refs,
                     const std::optional<nlohmann::ordered_json>& known_obligations = std::nullopt,
                     const std::optional<nlohmann::ordered_json>& known_promises = std::nullopt,
                     index_reads::IndexReads* reads = nullptr);

// {due_at, reason "commitment_due_passed"} when an unconfirmed commitment's
// due time passed with nothing done since, else null.
nlohmann::ordered_json matter_past(store::Db& con, const util::Clock& clock, std::int64_t node,
                                   const index_reads::NodeRecord* source = nullptr, MarkerContext* context = nullptr);

// The typed due instant of an obligation node.
std::optional<util::Instant> commitment_due(store::Db& con, const index_reads::NodeRecord& node,
                                             index_reads::IndexReads* reads = nullptr);

// The care projection, or null without a care row or node.
nlohmann::ordered_json read(store::Db& con, const util::Clock& clock, std::int64_t node,
                            MarkerContext* context = nullptr);
// Every node asked -> its projection or null.
std::map<std::int64_t, nlohmann::ordered_json> read_many(store::Db& con, const util::Clock& clock,
                                                         const std::vector<std::int64_t>& nodes,
                                                         MarkerContext* context = nullptr);

// The work gate: owner closure, typed expiry, lapse, a rejected review, the
// engagement policy and the care lifecycle, in that order.
bool can_work(store::Db& con, const util::Clock& clock, std::int64_t node, MarkerContext* context = nullptr,
              bool reconsider_automatic = false);

// The historical module placement a review recorded, or null.
nlohmann::ordered_json module_placement(store::Db& con, std::int64_t node,
                                        const index_reads::NodeRecord* source = nullptr,
                                        MarkerContext* context = nullptr);

// The module a thread was born or re-homed into, which overrides every care
// module guess: its thread_homes row when it is not watch-only and names a
// module (read only when the table exists), else the module of its newest
// case that names one (thread_cases), else none. With bulk reads the homes
// are read once per request.
std::optional<std::string> born_module(store::Db& con, std::int64_t node, index_reads::IndexReads* reads = nullptr);

}  // namespace kavio::threads::thread_care
