// corrections: entries the assistant created in the owner's calendar and he
// later removed, recorded as his corrections. An executed create that he did
// not ask for himself and that is no plan calendar write is watched in the
// calendar mirror; once seen there, its absence after a fresher successful
// sync, with no cancel of the assistant's own for it, is a correction. Three
// corrections of one shape (the message channel the proposals came from)
// add one learning question, ever; the approval policy changes only by the
// owner's word. No model is called.
//
// Contract: `check` runs on the caller's connection with no transaction
// open, and commits once at its end.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::calendar::corrections {

inline constexpr int PATTERN_THRESHOLD = 3;
inline constexpr int NEVER_SEEN_DAYS = 2;
inline constexpr int WINDOW_DAYS_BACK = 1;
inline constexpr int WINDOW_DAYS_AHEAD = 7;

// A start as UTC text with seconds; a value that does not parse or has no
// offset is kept as written.
std::string normalised_start(const std::string& start);

// The number of new corrections recorded in this run.
long long check(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

}  // namespace kavio::calendar::corrections
