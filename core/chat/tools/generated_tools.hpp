// generated_tools: programs of the computation language (calc/calc.hpp) kept as
// versioned, tested tools. Five tools: code_evaluate (compute and test),
// code_save (store a program whose tests pass twice alike), code_list,
// code_read and code_run. A stored tool is data, never authority: it is seen
// only under the exact permission signature it was saved under, and only while
// its proof of derivation verifies again. Every answer is untrusted and grants
// no action authority.
//
// Contract: runs on the caller's connection and thread and never commits; a
// save runs in the savepoint `bounded_code_save`, which joins a transaction
// the caller holds (durable at the caller's commit) or is its own transaction
// when none is open. Model-written arguments, programs, tests and proofs
// never raise: they answer rejected / budget_exceeded with the fixed text.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/tool_protocol.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::chat::code_tools {

inline constexpr std::size_t MAX_PROOF_RECEIPTS = 16;
inline constexpr std::size_t MAX_REPORT_CHARS = 16000;
inline constexpr std::size_t MAX_READ_CHARS = 15000;

// Answers whether a non-empty proof holds; anything but true (or a failure
// inside it) counts as not verified.
using VerifyProvenance = std::function<bool(const nlohmann::ordered_json& proof)>;

// The shared description of the language that ends the descriptions of
// code_evaluate and code_save.
std::string language_description();

// code_evaluate, code_save, code_read, code_run, code_list.
std::vector<tool_protocol::ToolSpec> catalogue();

// One call. Failures of the store: a uniqueness violation answers retry, an
// operational failure unavailable; anything else propagates.
tool_protocol::ToolResult execute(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                  std::string_view name, const nlohmann::ordered_json& args,
                                  const std::optional<nlohmann::ordered_json>& provenance = std::nullopt,
                                  const VerifyProvenance& verify_provenance = {});

// Whether one pinned stored version is intact and visible under the current
// permission state; never runs the program, never raises.
bool check_saved(store::Db& con, const nlohmann::ordered_json& cfg, const nlohmann::ordered_json& tool_id,
                 const nlohmann::ordered_json& version, const VerifyProvenance& verify_provenance = {});

}  // namespace kavio::chat::code_tools
