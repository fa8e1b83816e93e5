// Awareness coverage: for how much of today six context questions could
// have been answered from live, permitted evidence. Each situation refresh
// records a window per question a live source answers at that moment,
// starting then (never back-dated); windows hold where the evidence came
// from and when it held, never a value, place or text. Revocation (a
// withdrawn permission, a deleted event or transcript) is applied at read
// time, also to the past.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::features::awareness {

const std::vector<std::string>& DIMENSIONS();
const std::string& LABELS(const std::string& dimension);

using Span = std::pair<util::Instant, util::Instant>;   // half-open

struct Candidate {
  std::string dimension;
  util::Instant observed_at, expires_at;
  std::string source, source_ref;
  double confidence = 0;
  std::string basis;
  std::vector<std::string> evidence_refs;
};

bool _permitted(store::Db& con, const std::string& source);
std::vector<Candidate> candidates(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);
// Windows inserted; does not commit.
int record(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);
nlohmann::ordered_json read(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

std::vector<Span> merge(std::vector<Span> windows);
std::vector<Span> intersect(const std::vector<Span>& left, const std::vector<Span>& right);

}  // namespace kavio::features::awareness
