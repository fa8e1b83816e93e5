// The two checks between a model's proposals and the owner's plan: whether
// a proposal's own cited evidence supports its activity (`supported_indexes`,
// a judge model decides, code reads the verdicts strictly), and whether a
// guess fits an offered slot (`guess_fit`, pure code).
//
// Contract: `supported_indexes` must run outside a transaction (it may call
// a model); a malformed judgement raises "Invalid source-support
// judgement" and accepts nothing. `guess_fit` never raises.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavio::store { class Db; }

namespace kavio::agenda::plan_validation {

using Json = nlohmann::ordered_json;

inline constexpr const char* INVALID_JUDGEMENT = "Invalid source-support judgement";

// (system, packets) -> the judge's reply.
using Judge = std::function<Json(const std::string& system, const Json& packets)>;

struct SupportOptions {
  Judge judge;
  std::optional<std::string> requested_operation, target_date, today;
  std::map<int, std::string>* reasons_out = nullptr;
  std::function<void()> check_current;
  std::string stance;   // the persona's stance, opening the system text
};

// con may be null (no aliases). cfg: the owner's configuration.
std::set<int> supported_indexes(store::Db* con, const Json& cfg, const std::string& material, const Json& proposals,
                                const SupportOptions& opts = {});

// The supported indexes of a reply, among those asked; ValueError on a malformed reply.
std::set<int> _supported_set(const Json& reply, std::size_t proposal_count, const std::set<int>& asked,
                             std::map<int, std::string>* reasons_out = nullptr);

// The system text given to the judge.
std::string _support_system(const SupportOptions& opts);

const std::set<std::string>& FILLER_WORDS();
const std::set<std::string>& PLACEHOLDER_WORDS();
std::set<std::string> _words(const std::string& text);

struct Fit {
  std::vector<int> accepted;
  std::map<int, std::string> reasons;
};
// slots: slot id -> {kind, minutes, placeholder}.
Fit guess_fit(const Json& guesses, const std::map<std::int64_t, Json>& slots, const std::set<std::string>& basis_refs,
              const std::vector<std::string>& goal_texts, const std::vector<std::string>& day_titles);

}  // namespace kavio::agenda::plan_validation
