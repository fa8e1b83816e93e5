// replay: whether a saved tool result may still stand for the current state.
// The replay rule answers for one step of the running turn; the rule of
// finished steps is the stricter one for steps of finished or earlier turns,
// for a finished turn's saved answer and for every receipt whose words are
// shown. Both re-run reads where needed; neither writes anything nor runs a
// write.
//
// Contract: caller's connection and thread; false for every missing run,
// step, reference, signature or plan; storage failures propagate. A Memo is
// shared by all the checks of one caller and bounds a conversation brief's
// walk (64 deep, 512 verdicts).
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "util/clock.hpp"

namespace kavio::store { class Db; }
namespace kavio::chat::operator_store { struct OperatorStep; }

namespace kavio::chat::replay {

inline constexpr std::size_t MAX_PATH = 64;
inline constexpr std::size_t MAX_MEMO = 512;

// SHA-256 hex of the canonical JSON of {status, data, evidence_refs} of a
// result (a missing member counts as null).
std::string evidence_fingerprint(const nlohmann::ordered_json& result);

// Verdicts by [request_key, step_key], shared per check.
struct Memo {
  std::map<std::pair<std::string, std::string>, bool> verdicts;
};

bool _replay_permitted(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                       const operator_store::OperatorStep& step, const std::string& question = "");
bool _finished_replay_permitted(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                const operator_store::OperatorStep& step, Memo* memo = nullptr);

// The short reference of a step: [row id, first 16 hex of SHA-256 of the
// canonical JSON [request_key, step_key]].
nlohmann::ordered_json short_ref(const operator_store::OperatorStep& step);

}  // namespace kavio::chat::replay
