// agent_runtime: the bounded-continuation mechanics both tool-using model
// loops share (the chat agent loop and the background assistant loop). Each
// loop keeps its own evidence, store and authority; this room only budgets
// model calls and tool steps per slice and per job (Slice, MAX_SLICES), keeps
// running slices of one job until it ends (drive, ContinueSlice), classifies
// one model answer against a catalogue (inspect) and names each requested
// call durably (step_identity), so that a recorded call is never run twice.
//
// Contract: no storage, no locking. A Slice holds a reference to the caller's
// progress record (a JSON object whose member `calls` this room reads and
// writes); the record must outlive the Slice, and the caller persists it.
// The caller serialises the slices of one job. inspect and step_identity are
// pure and safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat/tool_protocol.hpp"

namespace kavio::chat::agent_runtime {

// The slices' worth of budget one job may spend in all.
inline constexpr std::int64_t MAX_SLICES = 3;

// Raised by a slice that leaves durable work for another slice of the same job.
class ContinueSlice : public std::exception {
 public:
  const char* what() const noexcept override { return "continue_slice"; }
};

// The budget of one slice. `progress` is the caller's record, shared, not
// copied; an absent or non-integer `calls` reads as 0.
class Slice {
 public:
  Slice(nlohmann::ordered_json& progress, std::int64_t tools, std::int64_t calls_per_slice,
        std::int64_t tools_per_slice);

  // Model calls reserved by the whole job so far.
  std::int64_t calls() const;
  // The job spent all MAX_SLICES slices' worth of calls.
  bool exhausted() const;
  // Another model call may go out in this slice; `tools` is the job's
  // current step count.
  bool ready(std::int64_t tools) const;
  // The job (not the slice) may record one more step.
  bool can_add_tool(std::int64_t tools) const;
  // Counts one model call; the caller persists the record before the call.
  void reserve_call();

  nlohmann::ordered_json& progress;
  const std::int64_t start_calls;
  const std::int64_t start_tools;
  const std::int64_t calls_per_slice;
  const std::int64_t tools_per_slice;
};

// Runs run_slice(args...) until a run returns without raising ContinueSlice;
// every other exception reaches the caller as raised.
template <class F, class... Args>
auto drive(F&& run_slice, Args&&... args) -> decltype(run_slice(args...)) {
  for (;;) {
    try {
      return run_slice(args...);
    } catch (const ContinueSlice&) {
    }
  }
}

// The text a structured answer is classified as (and hashed from): canonical
// JSON with non-ASCII kept as UTF-8. util::ValueError for NaN or infinities.
std::string canonical_text(const nlohmann::ordered_json& value);

// Classifies one model answer: a string as it is, any other value as its
// canonical text.
tool_protocol::ToolResponse inspect(const nlohmann::ordered_json& response,
                                    const std::vector<tool_protocol::ToolSpec>& catalogue,
                                    bool allow_narration = false);

// The first 24 hex digits of SHA-256 over the canonical text of
// [name, arguments] or [name, arguments, "selection", selection].
std::string step_identity(const std::string& name, const nlohmann::ordered_json& arguments,
                          const std::optional<nlohmann::ordered_json>& selection = std::nullopt);

}  // namespace kavio::chat::agent_runtime
