// Module reason: what one stored message means in the owner's life, read by
// the local model from the raw message, its conversation window and the
// promoted candidates. The model call runs outside any transaction; the
// engagement record and the aliased intake_reasoning row are then written in
// one immediate transaction (a savepoint when the caller holds one) after
// every window row was re-read. No model text enters an exception message
// except a PayloadError's reason and its local excerpt.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::intake::reason {

const std::vector<std::string>& DECISION_HINTS();   // remember, act, ask, ignore
inline constexpr std::size_t MAX_LIST_ITEMS = 5;
inline constexpr std::size_t MAX_CANDIDATES = 8;
inline constexpr std::size_t MAX_LESSONS = 8;
inline constexpr int MAX_MEMORIES = 10;
extern const char* const REASONING_SYSTEM;

struct MemoryProposal {
  std::string key;
  std::string value;
  std::string kind;
  std::vector<std::string> evidence_refs;
};

struct MessageReasoning {
  std::string summary;
  std::string interpretation;
  std::string decision_hint;
  double confidence = 0;
  std::vector<std::string> missing_context;
  std::vector<std::string> suggested_questions;
  std::vector<std::string> reason_codes;
  // The raw proposal object as the model gave it (validated by reason_message).
  std::optional<nlohmann::ordered_json> memory_proposal;
  std::vector<store::Row> memory_observations;
};

// The engagement decision recorded with the reasoning. The engagement room
// supplies it; an unset seam adds no guide, offers no standing duties and
// records nothing (the answer's engagement object is still required and its
// references still checked).
struct Engagement {
  std::string guide;
  nlohmann::ordered_json schema = nlohmann::ordered_json::object();
  std::function<std::vector<std::string>(store::Db&)> enabled_duties;
  // Records without committing; false when the message context changed.
  std::function<bool(store::Db&, const util::Clock&, const nlohmann::ordered_json& engagement, const store::Row& msg,
                     const std::vector<store::Row>& window)>
      record_message;
};
void set_engagement(Engagement engagement);
const Engagement& engagement();

// What the memory ledger gives the reasoning packet, each a JSON list of at
// most `limit` objects: the owner's active behaviour lessons {cue,
// desired_behavior, why, status} and the durable memories {key, kind, value,
// valid_from, valid_until, confirmed}. Unset, the packet lists none.
struct MemoryReads {
  std::function<nlohmann::ordered_json(store::Db&, int limit)> lessons;
  std::function<nlohmann::ordered_json(store::Db&, const util::Clock&, int limit)> durable;
};
void set_memory_reads(MemoryReads reads);

// The output format with the engagement's evidence_refs narrowed to at least
// one of `allowed`.
nlohmann::ordered_json REASONING_SCHEMA(const std::vector<std::string>& allowed = {});
std::string reasoning_system();

// Tolerant repair, then the strict contract (its failures as PayloadError).
MessageReasoning validate(const nlohmann::ordered_json& payload);
nlohmann::ordered_json _normalise_payload(const nlohmann::ordered_json& payload);
MessageReasoning _validate_strict(const nlohmann::ordered_json& payload);

// The target's reference first, then the window's, without repeats.
std::vector<std::string> allowed_refs(const store::Row& msg, const std::vector<store::Row>& window);
std::string user_text(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                      const store::Row& msg, const nlohmann::ordered_json& candidates,
                      const std::vector<store::Row>& window);
// Digest over the fields whose change invalidates a reading of the row.
std::string message_marker(const store::Row& row);

// The caller's writes that belong to this reading: run inside its
// transaction once the reading is stored, committed (or rolled back) with it.
// They must not call a model, deliver or commit.
using Within = std::function<void(store::Db&, const MessageReasoning&)>;

// Raises util::PayloadError and util::ValueError for bad answers,
// "Message source admission changed during reasoning" and "Message context
// changed during reasoning" when the rows moved meanwhile, whatever
// ollama_json raises, and whatever `within` raises.
MessageReasoning reason_message(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                const std::string& source_ref, const store::Row& msg,
                                const nlohmann::ordered_json& candidates, const Within& within = {});

}  // namespace kavio::intake::reason
