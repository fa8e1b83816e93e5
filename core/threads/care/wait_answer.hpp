// Moves an evidence wait when a reply arrives: a case waiting on the world
// finds the newest admissible inbound message after the wait began in the
// conversations its provenance reaches, the local model says in one word
// whether it answers what is awaited, and the responsibility ledger applies
// the word. A failed call backs that case off and the pass goes on.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"
#include "threads/unanswered.hpp"

namespace kavio::store {
class Db;
}

namespace kavio::threads::wait_answer {

inline constexpr const char* TOOL = "wait_answer";
inline constexpr long long MAX_PER_PASS = 8;
const std::vector<std::string>& VERDICTS();   // answered, advanced, unrelated, unclear
const std::string& SYSTEM();
const nlohmann::ordered_json& REPLY_SCHEMA();

// The user text: the awaited judgment and rationale, then the conversation,
// every '<' inside them escaped as "&lt;".
std::string user_text(const std::string& judgment, const std::string& rationale, const std::string& conversation);

struct Counts {
  long long answered = 0, advanced = 0, unmoved = 0;
  long long total() const { return answered + advanced + unmoved; }
};

// `ask` receives the configuration with the inference mode set to hybrid.
using Ask = std::function<nlohmann::ordered_json(const nlohmann::ordered_json& cfg, const std::string& system,
                                                 const std::string& user, const nlohmann::ordered_json& schema)>;

Counts sweep(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const Ask& ask);

}  // namespace kavio::threads::wait_answer
