// memory_formation: the assistant's own memories, formed only from material
// that was already interpreted and that the owner supplied or permitted
// (interpreted messages, approved memory-note actions). Every formed row
// keeps its proof of origin in memory_support, one row per supporting
// message with that message's content revision, and the proof is checked
// again whenever the row is read (`supported`).
//
// Contract: form and from_action join a caller's open transaction through a
// named savepoint, else open BEGIN IMMEDIATE; form commits its own
// transaction, from_action leaves its own open for the caller's receipt
// (the note executor commits the memory and the action's result together).
// Nothing here calls a model, and nothing grants a permission to act.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/db.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"

namespace kavio::intake::reason { struct MessageReasoning; }

namespace kavio::memory::memory_formation {

// A source-derived note without a current evidence basis; what() is one of
// the fixed codes (memory_graph_proof_missing, ...).
class MemoryProvenanceError : public util::ValueError {
 public:
  explicit MemoryProvenanceError(const std::string& code) : util::ValueError(code), code_(code) {}
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

inline constexpr int MAX_OBSERVATIONS = 20;
inline constexpr std::size_t MAX_KEY = 160;
inline constexpr std::size_t MAX_VALUE = 500;
inline constexpr double MIN_CONFIDENCE = 0.65;

// The message may serve as personal material: its source's permission row
// is absent or allows collect and derive, and its admission says personal.
bool permitted(store::Db& con, const store::Row& message_row);

// Read-only. Without support rows a memory is supported unless a tainted
// memory.note names it as its result; with them, every message must still
// exist at the recorded revision and be permitted.
bool supported(store::Db& con, std::int64_t memory_id);
// The support rows' verdict alone; none when the memory has no support rows.
std::optional<bool> support_rows_hold(store::Db& con, std::int64_t memory_id);

// The memory id, or none when the evidence does not suffice (nothing is
// written then). `confidence` must be a JSON number (a boolean is refused);
// `observations` are full messages rows as the caller's reasoning read them.
std::optional<std::int64_t> form(store::Db& con, const util::Clock& clock, const std::string& key,
                                 const std::string& value, const std::string& kind,
                                 const nlohmann::ordered_json& confidence,
                                 const std::vector<store::Row>& observations);

// Writes the note of an executing memory.note action and returns its id.
// Raises MemoryProvenanceError or util::ValueError; everything it wrote is
// rolled back then.
std::int64_t from_action(store::Db& con, const util::Clock& clock, std::int64_t action_id);

// Maintenance repair binding support to notes written before support rows
// existed. `action_ids` a JSON list of at most 20 integers >= 1, `apply` a
// JSON boolean; else ValueError "Provide up to twenty action IDs".
std::vector<nlohmann::ordered_json> attach_action_support(store::Db& con, const util::Clock& clock,
                                                          const nlohmann::ordered_json& action_ids,
                                                          const nlohmann::ordered_json& apply);

// One bounded step of the local catch-up over the owner's past chat turns
// (checkpoint sys_kv memory.chat_catch_up.v5): at most `batch_size` turns
// (1..4) and two local-model calls; the checkpoint moves together with the
// memories written, and only while it is still the one this step read.
// ValueError "invalid_catch_up_batch_size" or
// "catch_up_requires_own_transaction"; other failures of the checkpoint
// write roll back and are raised.
inline constexpr const char* CATCH_UP_KEY = "memory.chat_catch_up.v5";
using ConsentCheck = std::function<bool()>;
nlohmann::ordered_json catch_up_chat(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                     const ConsentCheck& consent_check = {},
                                     const nlohmann::ordered_json& batch_size = 4);

// The local model call of the catch-up (the application installs the
// local-only structured call); unset, every batch fails as unavailable.
using LocalCall = std::function<nlohmann::ordered_json(const nlohmann::ordered_json& cfg, store::Db& con,
                                                       const util::Clock& clock, const std::string& system,
                                                       const std::string& user, const std::string& purpose,
                                                       const nlohmann::ordered_json& schema)>;
void set_local_call(LocalCall call);

// Neighbours above this room. Unset, the proof they serve fails closed.
struct Seams {
  // The chat citation check of references for a module (none: general).
  std::function<bool(store::Db&, const util::Clock&, const std::vector<std::string>& refs,
                     const std::optional<std::string>& module)>
      refs_allowed;
  // The stamp ("at", UTC text) of the message's engagement record when the
  // record is current; none otherwise.
  std::function<std::optional<std::string>(store::Db&, const store::Row& message)> engagement_stamp;
};
void set_seams(Seams seams);
Seams& seams();

// What formation offers its neighbours below, which the app hands over: rung
// 9 of the intake decision ladder, the reasoning packet's memory reads and
// the memory.note executor's writer.
struct Offers {
  std::function<std::optional<std::int64_t>(store::Db&, const util::Clock&, const intake::reason::MessageReasoning&,
                                            const store::Row& msg, const nlohmann::ordered_json& proposal)>
      decision_form;
  std::function<nlohmann::ordered_json(store::Db&, int limit)> lessons;
  std::function<nlohmann::ordered_json(store::Db&, const util::Clock&, int limit)> durable;
  std::function<std::int64_t(store::Db&, const util::Clock&, std::int64_t action_id)> note_writer;
};
Offers offers();

}  // namespace kavio::memory::memory_formation
