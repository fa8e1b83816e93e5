// graph/curiosity: the curiosity miner. Six code rules look for gaps in the
// knowledge graph (a child without a school, a co-parent without a custody
// pattern, an obligation naming no contact, an unnamed place, a frequent
// correspondent of unknown relation, a low-confidence node or edge) and turn
// each into a question of the learning ledger under `graph:gap:<rule>:<key>`.
// A gap whose question exists in any status is never asked again, so the
// question texts depend on the node alone. No model is involved; question
// texts hold node labels only (alias-safe), never raw properties.
//
// Every call takes the caller's connection; mine and answer_gap commit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "graph/learning.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"

namespace kavio::store { class Db; }

namespace kavio::graph::gaps {

inline constexpr const char* SOURCE_PREFIX = "graph:gap:";
inline constexpr int DEFAULT_BUDGET = 10;
inline constexpr std::size_t CORRECTED_LABEL_MAX = 120;
inline constexpr long long THREAD_MIN_MESSAGES = 20;
inline constexpr int PLACE_MIN_VISITS = 3;
inline constexpr const char* AUTO_RESOLVED = "(resolved automatically \u2014 no longer a gap)";
// Confirming words, compared in lower case.
const std::vector<std::string>& CONFIRMING_WORDS();

struct Gap {
  int rule = 0;
  std::string node_key, domain, question, why;
  std::vector<std::string> evidence;
  std::string source_ref() const;   // graph:gap:<rule>:<node key>
};

// Every current gap, rule by rule (a node reached twice by one rule appears twice).
std::vector<Gap> find_gaps(store::Db& con);

// Closes vanished gaps, mints new questions within graph.max_open_questions.
// {"found": {"<rule>": n, ...}, "resolved": n, "minted": n, "open": n}.
nlohmann::ordered_json mine(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

// The open gap question with the lowest id. Reads only.
std::optional<learning::Question> next_open(store::Db& con);

class GapAnswerError : public util::ValueError {
 public:
  using util::ValueError::ValueError;
};

// The writers of rooms above the graph that some answers reach.
struct Sinks {
  // The memory ledger: an owner-confirmed fact under key with source_ref.
  std::function<void(store::Db&, const util::Clock&, const std::string& key, const std::string& value,
                     const std::string& source_ref)>
      remember;
  // Names a place (vaulted); false for an unknown place.
  std::function<bool(store::Db&, std::int64_t place_id, const std::string& label, const util::Clock&)> name_place;
};

// Applies a typed answer to a gap question through its rule's sink and
// closes the question when still open; the trimmed answer. GapAnswerError
// "no graph-gap question #<id>" or "unknown gap rule <rule>". Commits.
std::string answer_gap(store::Db& con, const util::Clock& clock, std::int64_t question_id, const std::string& value,
                       const Sinks& sinks = {});

}  // namespace kavio::graph::gaps
