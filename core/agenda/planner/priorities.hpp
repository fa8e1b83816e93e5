// Proposed priorities: areas where the owner's open matters cluster, kept as
// unconfirmed `goals` rows (confidence below 1, the open threads as their
// evidence) until the owner says otherwise. A proposal names only the area:
// no model is called and no wish, outcome or next action is invented. An
// owner correction confirms a proposal, after which it is left alone; any
// other status the owner sets (a rejection) ends that area's proposal.
//
// pile_view: read-only identity and priority evidence for the owner's pile
// of matters (cases, decisions, documents, questions); it orders
// presentation only.
//
// Contract: everything runs on the caller's connection and thread. `derive`,
// `proposed` and the pile reads only read; `refresh` writes through the
// knowledge adapter and never commits (the caller owns the transaction).
// The open-thread index and the proactive-use check come through the
// planning material's seams (`day_planner::material_seams`); without an
// index there is no open work, without a check no source is permitted.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::agenda::priorities {

using Json = nlohmann::ordered_json;

inline constexpr int MAX_PROPOSALS = 3;
inline constexpr int MIN_OPEN_MATTERS = 2;
inline constexpr double BASE_CONFIDENCE = 0.2;
inline constexpr double PER_OPEN_MATTER = 0.08;
inline constexpr double PER_SCAN_SIGNAL = 0.05;
inline constexpr double CONFIDENCE_CEILING = 0.6;
inline constexpr int MAX_EVIDENCE = 12;
inline constexpr int THREAD_PAGE = 80;
inline constexpr const char* PURPOSE = "Proposed from open work. The owner has not confirmed it.";
inline constexpr const char* LINK_PREFIX = "priority:";

const std::set<std::string>& PRIVATE_AREAS();
// `urgent` 4, `important` 3, `normal` 2, `quiet` 1, anything else 2.
int importance_weight(const std::string& importance);
// Area -> the owner-fact keys that count as its standing scan signals.
const std::map<std::string, std::vector<std::string>>& SCAN_SIGNALS();

struct Proposal {
  std::string area;
  std::string title;
  double confidence = 0;
  std::vector<std::string> evidence;
  std::vector<std::string> signals;
  int weight = 0;
};

// Up to MAX_PROPOSALS, heaviest first, then by area. Reads only; a failing
// thread read propagates.
std::vector<Proposal> derive(store::Db& con, const Json& cfg, const util::Clock& clock);

// Brings the stored proposals in line with `derive`; the number of records
// written. A failed derive is reported on standard error and changes
// nothing; a write failure propagates.
int refresh(store::Db& con, const Json& cfg, const util::Clock& clock);

// Standing proposals whose every source is permitted now: {title, domain,
// node_id, confidence, user_confirmed, open_matters}, by confidence, highest
// first, then title.
std::vector<Json> proposed(store::Db& con);

}  // namespace kavio::agenda::priorities

namespace kavio::agenda::pile_view {

using Json = nlohmann::ordered_json;

// Matter reference -> {matter, priority, domains, reason}, for the forms
// responsibility:, reply:, decision:, document: and question:.
Json metadata(store::Db& con);

// The owner's confirmed active goals {id, title, domain, priority, purpose,
// desired_outcome, next_action}, by id.
std::vector<Json> modules(store::Db& con);

}  // namespace kavio::agenda::pile_view
