// assistant_agenda: the assistant's bounded wake-up beside the change
// queue. At most once per review interval, after a `work` pass that made
// nothing else, one investigation slice reviews the wider situation and may
// choose one grounded objective on one graph node; a chosen objective queues
// that node for the consequence engine, which reads it back through
// `direction` as an assistant-originated line, never as owner authority.
//
// The review state is one sys_kv value (STATE_KEY) that survives restarts.
// Runs on the caller's connection and thread; model calls happen inside the
// slice, outside any transaction. A review slice is installed by the
// investigation loop; without one every run is held.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "consequence/consequence.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::assistant::agenda {

inline constexpr const char* STATE_KEY = "assistant.agenda";
inline constexpr int STATE_VERSION = 5;
inline constexpr int REVIEW_INTERVAL_MINUTES = 15;
inline constexpr int WAIT_MINUTES = 60;
inline constexpr int DIRECTION_MINUTES = 60;
inline constexpr std::size_t WHY_MAX = 1500;
inline constexpr std::size_t OBJECTIVE_MAX = 2000;
inline constexpr const char* PURPOSE = "assistant_agenda";

// What one investigation slice handed back: the answer, the references it
// admitted during the review (briefing and reads) and whether those reads
// are still valid. A slice with work left raises chat::agent_runtime::ContinueSlice.
struct ReviewOutcome {
  nlohmann::ordered_json answer;
  std::vector<std::string> admitted_refs;
  bool reads_valid = true;
};

// (con, cfg, clock, ask, situation, task text, turn text, purpose, schema).
using ReviewSlice = std::function<ReviewOutcome(
    store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const consequence::Ask& ask,
    const nlohmann::ordered_json& situation, const std::string& task, const std::string& turn,
    const std::string& purpose, const nlohmann::ordered_json& schema)>;

// The loop's slice for reviews; an empty one uninstalls it.
void set_review_slice(ReviewSlice slice);
bool has_review_slice();

// The answer contract handed to the loop.
const nlohmann::ordered_json& ANSWER_SCHEMA();
// The fixed wake-up instruction (the slice's turn text).
const std::string& WAKE_INSTRUCTION();

// Remote inference and `assistant_loop.enabled` not false.
bool loop_enabled(const nlohmann::ordered_json& cfg);

// The saved state, or {"status": "held"}, {"status": "not_due"} or
// {"status": "continuing", "review_started_at": at}. An error of the slice
// or the graph is saved as `failed` and raised again. `slice` empty takes
// the installed one.
nlohmann::ordered_json run(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                           const consequence::Ask& ask = {}, const ReviewSlice& slice = {});

// {objective, why, evidence_refs} of the queued objective for this queue
// row while it is still current; none otherwise. Reads only.
std::optional<nlohmann::ordered_json> direction(store::Db& con, const util::Clock& clock,
                                                const consequence::PendingRow& row);

}  // namespace kavio::assistant::agenda
