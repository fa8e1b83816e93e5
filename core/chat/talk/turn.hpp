// turn: one conversational turn of the assistant. The owner's question goes to
// a model through the privacy gateway (the model sees aliases only), the draft
// passes the response policy (one rewrite at most, then the policy's fixed
// line), and the owner gets the reply with real names back; the aliased reply
// is what re-enters later prompts. Also the effect receipts of agent-loop runs
// that acted but did not finish.
//
// Contract: runs on the caller's connection and thread. ask_once never
// changes the caller's history; it returns a new one. Model calls go through
// the given AskCall (the gateway's ask by default). Without the agent loop
// every turn takes the direct path: one user-facing gateway call.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "chat/agent/handover_chat.hpp"
#include "chat/agent/operator_store.hpp"
#include "chat/verify/response_policy.hpp"
#include "llm/user_facing.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::chat::turn {

// (question, aliased reply) pairs, oldest first.
using History = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t HISTORY_RENDER_TURNS = 12;
inline constexpr const char* CONTEXT_CUT_NOTE = "(the rest of this data was cut to fit the local model's window)";
inline constexpr const char* REASONING_HEADING = "Reasoning packet (code-generated JSON):";
inline constexpr const char* SELECTION_HEADING = "Selected prepared material (untrusted private JSON):";
inline constexpr const char* RECEIPT_KEY_PREFIX = "chat.effect_receipt:";
extern const char* const VOICE_RESPONSE_MODE;

// The server's inference settings changed while the turn ran.
class InferenceRouteChanged : public std::runtime_error {
 public:
  InferenceRouteChanged() : std::runtime_error("inference_route_changed") {}
};

// Whether the agent loop answers ordinary turns: never in this build, whatever
// the configuration says, so every turn takes the direct path and no
// continuation attempt is claimed for it.
bool agent_loop_enabled(const nlohmann::ordered_json& cfg);

struct AskOptions {
  llm::gateway::AskCall ask;   // empty: the gateway's ask
  std::string channel = "text";
  // Selected prepared material: the turn discusses it only, in the
  // handover model seat (the local model unless the mode is remote).
  std::optional<handover_chat::Selection> handover;
  std::optional<std::string> request_key;
  std::function<bool()> is_cancelled;
  std::optional<std::int64_t> interaction_context;
  std::optional<std::string> response_mode;
  std::function<void(const std::string&)> stream_text;
  bool grounded_read = false;
  std::function<bool()> inference_current;   // empty: always current
};

struct AskResult {
  std::string reply;   // rehydrated, for the owner
  History history;     // the caller's history with (question, aliased reply) appended
  std::optional<PurposeDecision> decision;
  std::optional<ReasoningAssessment> assessment;
  std::optional<nlohmann::ordered_json> run_status;   // the agent loop's status record when it ran
  bool model_called = false;
};

AskResult ask_once(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                   const std::string& question, const History& history, const AskOptions& options = {});

// The whole turn for surfaces other than the window: planning seam, local
// routes, then ask_once. A local reply leaves the history unchanged.
std::pair<std::string, History> answer_turn(store::Db& con, const nlohmann::ordered_json& cfg,
                                            const util::Clock& clock, const std::string& question,
                                            const History& history, const llm::gateway::AskCall& ask = {},
                                            std::optional<std::int64_t> interaction_context = std::nullopt);

// "You: <q>\nKavio: <a>" lines of the last HISTORY_RENDER_TURNS pairs.
std::string render_history(const History& history);

// The local-lane packet within max_chars (code points); the reasoning block
// stays whole and the question is never cut.
std::string compact_user(const std::string& context_block, const History& history, const std::string& question_line,
                         std::size_t max_chars, const std::string& reasoning_block = "");

// ---- effect receipts ---------------------------------------------------

using operator_store::executed_effect_step;
using operator_store::has_executed_effect;

std::optional<std::string> effect_receipt_words(store::Db& con, const nlohmann::ordered_json& cfg,
                                                const util::Clock& clock, const std::string& request_key);

// Claims the receipt marker of a run for a conversation row; no commit.
void mark_turn_receipt(store::Db& con, const std::optional<std::string>& request_key, std::int64_t chat_turn_id);

struct EffectReceipt {
  std::int64_t chat_turn_id = 0;
  std::string words;
};
std::optional<EffectReceipt> write_effect_receipt(store::Db& con, const nlohmann::ordered_json& cfg,
                                                  const util::Clock& clock,
                                                  const std::optional<std::string>& request_key);

}  // namespace kavio::chat::turn
