// operator: the chat agent loop. One owner turn that no local route answers
// becomes a bounded model loop: the model reads, asks for tools and judges;
// code fixes the turn's authority once (from the first tool batch, before any
// retrieved text was shown), commits every call as an intent before it runs and
// as a result after, never repeats a write of unknown outcome, and at a limit
// says what it did and what remains. Also what the loop offers the model (the
// catalogue) and hands its tools (the authority, the target selection, the read
// dispatch), and the permission signature that bounds every replay.
//
// Contract: every call runs on the caller's connection and thread with no
// transaction open; the ledger (operator_store) commits each intent and
// result before the next step. One slice runs at a time for one run (the
// chat route serialises turns; a recovery job holds a lease). Cancellation
// may arrive from any thread or process: through the caller's is_cancelled
// and the run's durable fence. Services are replaced at start-up only.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "chat/tool_protocol.hpp"
#include "chat/verify/chat_reasoning.hpp"
#include "chat/verify/grants.hpp"
#include "llm/user_facing.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }
namespace kavio::chat::operator_store { struct OperatorRun; struct OperatorStep; }
namespace kavio::chat::handover_chat { struct Selection; }

namespace kavio::chat::chat_operator {

using Json = nlohmann::ordered_json;

inline constexpr std::int64_t MAX_CALLS = 16;
inline constexpr std::int64_t MAX_TOOLS = 40;
inline constexpr std::size_t MAX_RESULT_CHARS = 18000;
inline constexpr std::int64_t OPERATOR_SLICE_SECONDS = 150;
inline constexpr std::size_t FOLLOW_ON_OWNER_TURNS = 20;
inline constexpr std::size_t FOLLOW_ON_TEXT_CHARS = 2500;
inline constexpr std::size_t FOLLOW_ON_REPLIES = 3;
inline constexpr std::size_t RECENT_CONVERSATION_TURNS = 40;
inline constexpr std::size_t RECENT_CONVERSATION_CHARS = 12000;
inline constexpr std::size_t RECENT_EFFECT_RUNS = 5;

// Fixed step keys of the loop itself.
inline constexpr const char* OWNER_PLAN_STEP = "owner-plan";
inline constexpr const char* MEMORY_BRIEF_STEP = "memory-brief";
inline constexpr const char* STEERING_CONTEXT_STEP = "steering-context";
inline constexpr const char* GROUNDED_COUNT_STEP = "grounded-calendar-count";
inline constexpr const char* TERMINAL_NARRATION_STEP = "talk-terminal-narration";

extern const char* const INSTRUCTION;
extern const char* const CONTRACT_LINE;
extern const char* const WRAP_UP_SYSTEM;

// The owner-facing lines of the loop.
inline constexpr const char* REQUEST_INTERRUPTED =
    "This request was interrupted. Any work already saved remains in its recorded state.";
inline constexpr const char* INVALID_CONTEXT = "The selected conversation reference is invalid.";
inline constexpr const char* OTHER_CONTEXT = "This request belongs to a different conversation selection. Start a new turn.";
inline constexpr const char* OTHER_SELECTION = "This request belongs to a different selection. Start a new turn.";
inline constexpr const char* MEMORY_SAVED =
    "The memory change was already saved. I can check the current memory if you ask again.";
inline constexpr const char* ACCESS_CHANGED =
    "The saved answer uses evidence whose access has changed. Please ask again so I can check the currently permitted "
    "sources.";
inline constexpr const char* INTERRUPTED = "Interrupted. Any work already saved remains in its recorded state.";
inline constexpr const char* UNCERTAIN_WRITE =
    "A previous change was interrupted before its result was recorded. I have kept its receipt and will not repeat it "
    "without checking the saved work.";
inline constexpr const char* CALCULATION_CHANGED =
    "The evidence or access has changed since this calculation. Please ask again so I can calculate from the current "
    "information.";
inline constexpr const char* OUTCOME_INTERRUPTED = "Interrupted. The recorded work is still available.";
inline constexpr const char* BEFORE_NEXT_TOOL = "Interrupted before the next tool ran.";
inline constexpr const char* CANNOT_CONTINUE = "I could not continue this request. Nothing was changed by this step.";
inline constexpr const char* SAVED_PART =
    "I saved part of this; the rest is not done yet. I'll carry on from there when you ask.";
inline constexpr const char* NOTHING_CHANGED =
    "I haven't finished this yet, and nothing has changed. I'll carry on from there when you ask.";
inline constexpr const char* REST_NOT_DONE = "The rest is not done yet; I'll carry on from there when you ask.";

// A factual, code-written interruption carrying one owner-facing line; never
// stands for a model answer.
class Stopped : public std::runtime_error {
 public:
  explicit Stopped(const std::string& line) : std::runtime_error(line) {}
  std::string line() const { return what(); }
};

// A remote inference mode and chat.operator_enabled exactly true (default true).
bool enabled(const Json& cfg);

// The inputs of one turn.
struct Request {
  std::string question;                                    // exactly as the owner sent it
  std::vector<std::pair<std::string, std::string>> history;   // (question, aliased reply), oldest first
  llm::gateway::AskCall ask;
  std::string system;                                      // the caller's system text
  std::string request_key;
  const handover_chat::Selection* selection = nullptr;
  std::optional<Json> interaction_context;                 // as the window sent it (checked here)
  std::function<bool()> is_cancelled;
  std::function<void(const std::string&)> stream_text;
  bool grounded_read = false;
};

struct Outcome {
  std::string draft;
  ChatReasoningPacket packet;
  std::string user;   // the last user text sent, empty for a code-written reply
};

Outcome run(store::Db& con, const Json& cfg, const util::Clock& clock, const Request& request);
// One slice; raises agent_runtime::ContinueSlice or Stopped.
Outcome run_slice(store::Db& con, const Json& cfg, const util::Clock& clock, const Request& request);
void finish(store::Db& con, const util::Clock& clock, const std::string& request_key, const std::string& draft,
            const ChatReasoningPacket& packet);

ChatReasoningPacket initial_packet();
Json packet_json(const ChatReasoningPacket& packet);
ChatReasoningPacket packet_from_json(const Json& value);
// "chat_tool:" + first 16 hex of SHA-256(request key) + ":" + step key.
std::string evidence_ref(const std::string& request_key, const std::string& step_key);
// Adds the step's observation (one evidence item, one report move).
void add_observation(ChatReasoningPacket& packet, const std::string& request_key, const std::string& step_key,
                     const Json& result);
// A code-written reply citing one step.
std::string receipt_reply(const std::string& text, const std::string& request_key, const std::string& step_key);
// "chat:" + SHA-256 hex of (request key followed by step key).
std::string write_key(const std::string& request_key, const std::string& step_key);

// The sections of the loop's user text, in order.
struct UserSections {
  std::string question;
  Json owner_messages = Json::array();
  Json recent_replies = Json::array();
  Json earlier_effects = Json::array();
  Json awareness = Json::object();
  Json metadata = Json::object();
  Json packet = Json::object();
  std::optional<Json> authority;
  bool repair = false;
  std::optional<std::string> correction;
};
std::string compose_user(const UserSections& sections);
extern const char* const REPAIR_PARAGRAPH;

// ---- what the loop offers the model and hands its tools ----------------

// The catalogue, assembled per request in the families' order.
std::vector<tool_protocol::ToolSpec> catalogue(const Json& cfg);
// The write tools' names (family 2).
std::vector<std::string> write_tools();
bool is_write(const std::string& name);
// The read tools of family 1 (chat_read_tools, the calendar reads, the code tools).
bool family_one_read(const std::string& name);

// The turn's authority from the first batch's owner_plan.
Json fix_authority(store::Db& con, const Json& cfg, const util::Clock& clock, const operator_store::OperatorRun& run,
                   const Json& owner_plan, const Json& awareness, const std::optional<std::int64_t>& interaction_context,
                   const std::vector<std::string>& chain);
// The interaction binding members to add to the authority.
Json interaction_binding(const Json& awareness, const std::optional<std::int64_t>& interaction_context);

// The TargetSelection of one write (steps: the run's, with refreshed reads).
Json target_selection(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& authority,
                      const std::vector<operator_store::OperatorStep>& steps, const Json& args,
                      const handover_chat::Selection* selection);
// Whether the steps have shown outside text.
bool shown_outside_text(const std::vector<operator_store::OperatorStep>& steps);

// One read tool call of the run (its saved authority is the scope).
tool_protocol::ToolResult read_dispatch(store::Db& con, const Json& cfg, const util::Clock& clock,
                                        const std::string& name, const Json& args, const std::string& question,
                                        const operator_store::OperatorRun& run);
// A code_ tool call; depth bounds the provenance verifier.
tool_protocol::ToolResult code_operation(store::Db& con, const Json& cfg, const util::Clock& clock,
                                         const std::string& name, const Json& args,
                                         const operator_store::OperatorRun* run, int depth = 0);
// The receipt of the turn's existing delegation for a task_instruct call.
std::optional<tool_protocol::ToolResult> existing_delegation(store::Db& con, const std::string& request_key,
                                                             const Json& args);

// Latest lookups, scoped to the steering chain when it is not empty.
std::optional<Json> latest_parked_work(store::Db& con, const std::vector<std::string>& chain);
std::optional<Json> latest_plan_change(store::Db& con, const std::vector<std::string>& chain);
std::optional<std::int64_t> prior_calendar_mail(store::Db& con, const std::string& request_key);
std::optional<std::int64_t> latest_memory_selection(store::Db& con, const Json& cfg, const util::Clock& clock,
                                                    const std::string& request_key);

using grants::permission_signature;
inline std::string replay_permission_signature(store::Db& con, const Json& cfg) {
  return permission_signature(con, cfg);
}

// The sys_kv key "chat_interaction_context:<SHA-256 hex of the request key>"
// under which a turn keeps the canonical JSON {"interaction_id": <n or null>}.
std::string _interaction_context_key(const std::string& request_key);
// The interaction the turn's saved context names (a whole number >= 1), or none.
std::optional<std::int64_t> saved_interaction(store::Db& con, const std::string& request_key);

// Families that live elsewhere or are not built yet. Unset: left out.
struct Services {
  // The public web family (web_search, web_read): specs and one call with
  // the request identity, the owner's message, the saved authority and the
  // newest ok web_search result of the run.
  std::function<std::vector<tool_protocol::ToolSpec>()> web_catalogue;
  std::function<tool_protocol::ToolResult(store::Db&, const Json& cfg, const util::Clock&, const std::string& name,
                                          const Json& args, const std::string& request_key,
                                          const std::string& owner_request, const Json& selection,
                                          const Json& search_receipt)>
      web_execute;
  // The web tools' own replay rule.
  std::function<bool(store::Db&, const Json& cfg, const util::Clock&, const operator_store::OperatorStep&)> web_replay;
  // Terminal narration: whether it may be offered. Unset: not offered.
  std::function<bool(store::Db&, const Json& cfg)> narration_available;
};
Services& services();

}  // namespace kavio::chat::chat_operator
