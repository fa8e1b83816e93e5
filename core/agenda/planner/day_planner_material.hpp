// The day planner's material: the one bounded, alias-only text packet a
// planning pass reads, the refs a reply may cite, and the basis record that
// tells code what each ref may do. `inspect_basis` is its owner-facing
// account; `held_obligation_admission` the single-obligation gate.
//
// Contract: reads only, on the caller's connection (one thread); the named
// graph reads leave their lookup receipts. Readers of rooms above this one
// (durable memory, teaching, proactive-use checks, the thread index) come
// through `MaterialSeams`, installed once at start; an empty seam reads as
// nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/utility_facts.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::agenda::day_planner {

using Json = nlohmann::ordered_json;

inline constexpr int MAX_HELD_COMMITMENTS = 20;
inline constexpr double MIN_COMMITMENT_CONFIDENCE = 0.75;
inline constexpr int MAX_OPEN_THREADS = 12;
inline constexpr std::size_t OPEN_THREAD_TITLE_CHARS = 60;
inline constexpr std::size_t OPEN_THREAD_REASON_CHARS = 160;
inline constexpr double MIN_GOAL_CONTEXT_CLAIM_CONFIDENCE = 0.75;

struct OpenWorkStep {
  const char* verb;
  const char* effort;
};
const std::map<std::string, OpenWorkStep>& OPEN_WORK_STEPS();

// Exact section headers the planner, the support check and the draft
// fingerprint rely on.
inline constexpr const char* OPEN_THREADS_HEADER = "Open threads:";
inline constexpr const char* OPEN_MATTERS_HEADER = "ASSIGNABLE OPTIONS — open matters waiting on the owner:";
// The evidence prefix of the rows the unanswered-question sweep (a room
// above) opens: an unconfirmed row citing it is a request put to the owner,
// never his commitment.
inline constexpr const char* UNANSWERED_EVIDENCE_PREFIX = "unanswered:";

struct MaterialSeams {
  // Durable memory rows in rank order, each {id, kind, key, value, valid_until, updated_at, trust, preference}.
  std::function<std::vector<Json>(store::Db&, const util::Clock&)> ranked_memory;
  // Teaching rows {ref, text, stated, updated_at}: stated preferences then lessons.
  std::function<std::vector<Json>(store::Db&)> teaching;
  // Whether the refs may be used proactively.
  std::function<bool(store::Db&, const std::vector<std::string>&)> proactive_refs_allowed;
  // Open matters of the thread index (state open, one page of 80), in its order: {ref, node_id, group,
  // resolution, subject, lead, status, quiet, only_pending_documents, primary_module, work_eligible,
  // importance}. The proposed priorities read it too.
  std::function<std::vector<Json>(store::Db&, const util::Clock&, const std::string& zone)> open_threads;
  // Current sensor evidence for the rest of today: (lines, field keys they cite).
  std::function<std::pair<std::vector<std::string>, std::vector<std::string>>(store::Db&, const Json& cfg,
                                                                               const util::Clock&)>
      sensor_lines;
};
void set_material_seams(MaterialSeams seams);
const MaterialSeams& material_seams();

struct MaterialOptions {
  std::vector<std::vector<graph::utility::GraphFact>> preparation_context;
  std::optional<std::string> priority_ref;
  std::vector<std::string> window_lines;
  const Json* cfg = nullptr;
  std::function<bool(const std::string& ref)> evidence_allows;   // empty: every ref
  bool whole_day = true;
};

struct Material {
  std::string text;
  std::set<std::string> refs;
  Json basis;
};

// horizon: "remaining" (rest of today) or "future".
Material _material(store::Db& con, const util::Clock& clock, std::int64_t agenda_id, const std::string& horizon,
                   const MaterialOptions& opts = {});

// The basis without open_work and guess_cue_rank; its empty form without an agenda.
Json inspect_basis(store::Db& con, const util::Clock& clock, std::optional<std::int64_t> agenda_id,
                   const std::string& horizon);

// {assignable, reason, ref, deadline}.
Json held_obligation_admission(store::Db& con, const util::Clock& clock, std::int64_t obligation_id);

// (line, whether the owner owes it as assignable work).
std::pair<std::string, bool> _held_line(store::Db& con, const graph::utility::GraphFact& fact,
                                        const util::Clock& clock);
// (lines, refs, status current|stale|unknown).
std::tuple<std::vector<std::string>, std::vector<std::string>, std::string> _fresh_capacity(store::Db& con,
                                                                                            const util::Clock& clock);
// (lines, refs) of the planned anchors not ended by `not_before`.
std::pair<std::vector<std::string>, std::vector<std::string>> fixed_commitments(
    store::Db& con, std::int64_t agenda_id, std::optional<util::Instant> not_before);
// ref -> line, in reading order, at most 8.
std::vector<std::pair<std::string, std::string>> dated_context(store::Db& con, const Json* cfg,
                                                                const util::Clock& clock, std::int64_t agenda_id,
                                                                const std::set<std::string>& anchor_refs);
std::string _fmt(const std::vector<std::string>& lines, const std::string& header);
std::optional<util::Instant> _dt(const std::string& text);
std::string _short(const std::string& text, std::size_t limit);
// The material lines that cite the ref.
std::vector<std::string> _cited_material_lines(const std::string& material, const std::string& ref);
// The material and basis without the refused refs.
void _without_refs(Material& m, const std::set<std::string>& refused);

}  // namespace kavio::agenda::day_planner
