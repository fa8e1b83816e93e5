// assistant_loop: the background investigation loop. The model may ask for
// reads (the background read tools and the general read tools) in batches of
// up to three before it answers; the loop runs each read itself, under the
// proactive grant, and hands the model's final answer object back unchanged.
// It has no action or publication writer: its only writes are its saved
// progress (sys_kv `assistant.loop.<digest>`, keyed by the turn's inputs) and
// the compiled standing prompt. A resumed turn replays its saved reads, never
// its model calls; a changed source, grant, lease or standing prompt stops it.
//
// Contract: runs on the caller's connection and thread; every save commits
// at once, so a slice must not be called inside a caller's transaction.
// Engine copies share one state; the connection handed to a slice must
// outlive the engine's later `validate_reads` calls. Not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "consequence/consequence.hpp"
#include "assistant/agenda.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::assistant::loop {

inline constexpr const char* STATE_PREFIX = "assistant.loop.";
inline constexpr int PROMPT_FORMAT = 2;
inline constexpr std::int64_t CALLS_PER_SLICE = 4;
inline constexpr std::int64_t STEPS_PER_SLICE = 8;
inline constexpr std::int64_t MAX_CALLS = 12;
inline constexpr std::int64_t MAX_STEPS = 24;
inline constexpr int MAX_FAILURES = 4;
inline constexpr std::size_t MAX_READ_CHARS = 18000;
inline constexpr const char* ROUTE = "assistant_loop";
inline constexpr const char* NO_OWNER_PLAN = "Background work has no owner_plan.";
inline constexpr const char* NOT_AN_OBJECT = "Return a final operation object, not prose.";

// Remote inference and `assistant_loop.enabled` not false (absent: on).
bool enabled(const nlohmann::ordered_json& cfg);

// The work tools: their steps and receipts carry a work basis.
const std::vector<std::string>& WORK_TOOLS();
bool is_work_tool(std::string_view name);

// SHA-256 hex of the canonical JSON text (sorted keys, non-ASCII kept);
// util::ValueError for NaN or infinities.
std::string digest(const nlohmann::ordered_json& value);

// The read fingerprint: the digest after every `now` and `observed_at`
// member at any depth was removed.
std::string read_fingerprint(const nlohmann::ordered_json& result);

// The work basis of references and an optional node: {"graph_node:<id>" |
// "responsibility:<id>" | "prepared_draft:<id>" -> row digest (a graph node
// with whether it passes chat.connected_context now), "owner_direction:<node>"
// -> digest of its thread preference and instructions}. Reads only.
nlohmann::ordered_json work_basis(store::Db& con, const util::Clock& clock, const std::vector<std::string>& refs,
                                  std::optional<std::int64_t> node_id = std::nullopt);

// The read path: `general_*` tools through the general agent tools in
// background mode, every other through the background read tool; a result
// longer than MAX_READ_CHARS of JSON text becomes `too_large`. `standing`
// keeps the metadata-only projection of a standing review.
nlohmann::ordered_json read(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                            std::string_view name, const nlohmann::ordered_json& arguments, bool standing = false);

// The metadata-only form of a value shown to a standing review.
nlohmann::ordered_json project(const nlohmann::ordered_json& value);

// The initial observations of a briefing (assistant_context::build): each
// {tool, arguments, result, initial_context: true}, `initial_baseline` when
// the baseline holds a reference, `context_today` when it is ok.
nlohmann::ordered_json initial_reads(const nlohmann::ordered_json& briefing);

// The current result of one initial read (`initial_baseline` or
// `context_today`) from an initial-only briefing; {"status": "unavailable",
// "evidence_refs": []} when absent.
nlohmann::ordered_json initial_read(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                    std::string_view name);

// The model call the engine makes when none is injected: the structured
// call through the gateway, with no schema.
using Ask = consequence::Ask;

class Engine;

// `evidence` is the caller's citable references; `ask` replaces the model
// call; `situation` is why the turn happens (text or an object); the clock
// must outlive the engine (null: the system clock).
Engine make_call(std::vector<std::string> evidence, Ask ask = {}, nlohmann::ordered_json situation = nullptr,
                 const util::Clock* clock = nullptr);

class Engine {
 public:
  // Runs slices until one ends without asking to continue: the final answer
  // object, or null.
  nlohmann::ordered_json operator()(const nlohmann::ordered_json& cfg, const std::string& system,
                                    const std::string& user, store::Db& con, const std::string& purpose,
                                    const nlohmann::ordered_json& schema) const;
  // One slice; raises chat::agent_runtime::ContinueSlice when it ended with
  // budget left. Model errors reach the caller after the failure is saved.
  nlohmann::ordered_json run_slice(const nlohmann::ordered_json& cfg, const std::string& system,
                                   const std::string& user, store::Db& con, const std::string& purpose,
                                   const nlohmann::ordered_json& schema) const;

  // The saved state's status after its last write (`starting` before).
  std::string status() const;
  const util::Clock& clock() const;
  // `assistant_loop`, then `assistant_loop:<provider>` from the first slice.
  std::string route() const;
  // The citable references: the caller's evidence, then every reference of
  // every ok read, each once, in order.
  std::vector<std::string> evidence_refs() const;
  // [{tool, arguments, result, initial_context?}] of the current state.
  nlohmann::ordered_json read_results() const;
  // The state's saved key, empty before the first slice.
  std::string state_key() const;
  // Whether every read is still what it was (false before a slice ran), on
  // the connection and configuration of the last slice.
  bool validate_reads() const;
  // The caller's own new case: left out of the work-basis comparison.
  void bind_case(std::int64_t case_id) const;

  struct State;

 private:
  friend Engine make_call(std::vector<std::string>, Ask, nlohmann::ordered_json, const util::Clock*);
  std::shared_ptr<State> state_;
};

// The loop as the standing review's slice.
agenda::ReviewSlice review_slice();

// The loop as the consequence engine's judge under remote inference, which
// the app hands to the engine with handoff_capture; `ask` is the model call
// of every engine it makes (empty: the structured call through the gateway).
consequence::LoopMaker judgement_route(Ask ask = {});
// The evidence receipt of a judging engine's reads, captured after every call.
consequence::HandoffCapture handoff_capture();

}  // namespace kavio::assistant::loop
