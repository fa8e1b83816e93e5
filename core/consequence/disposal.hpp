// Disposal of one valid verdict whose premises held: at most one second
// look and second judgement, the code-owned guards, the responsibility case
// and its gap, the operation, and the stamp. Every path ends in exactly one
// of a stamp, a retry of the row, or leaving the row waiting.
//
// Runs on the pass's connection and thread; every case, gap and feed write
// commits at once. Model calls run outside any transaction.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "consequence/consequence.hpp"
#include "graph/walk.hpp"
#include "threads/views/source_matter.hpp"

namespace kavio::consequence {

// The stored form of the judge's rating.
struct Rating {
  std::optional<int> priority;
  std::optional<std::string> due_at;
  std::optional<std::string> wake_at;
  std::optional<std::string> wake_condition;
};
// Never fails: a malformed part is dropped.
Rating resolve_rating(const nlohmann::ordered_json& cfg, const util::Clock& clock, const nlohmann::ordered_json& rating);

// What the pass hands to disposal for one row.
struct DisposalContext {
  store::Db& con;
  const nlohmann::ordered_json& cfg;
  const util::Clock& clock;
  const PendingRow& row;
  Situation& situation;
  JudgeInput& input;                 // the judge's input, reused for a second judgement
  const RunOptions& options;
  std::function<bool()> current;     // the currency check of the row's premises
  std::vector<std::string> reached_labels;   // labels of the neighbourhood's nodes
  bool document_only = false;
  bool deferred_talk = false;
  bool local_only = false;
  // Set when the feedback signature of the node's cases stops being a premise.
  std::function<void()> stop_feedback_check;
};

// Whether the row produced work (a gap or a worked case).
bool dispose(DisposalContext& d, nlohmann::ordered_json verdict);

// (operation, payload), or none when the step yields no operation.
std::optional<std::pair<std::string, nlohmann::ordered_json>> _next_operation(const nlohmann::ordered_json& verdict,
                                                                             const std::string& headline);
std::int64_t _open_gap(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                       std::int64_t node_id, const std::string& verdict, const std::string& headline,
                       const std::string& why);
nlohmann::ordered_json enforce_calendar_constraints(nlohmann::ordered_json verdict, const std::string& node_type,
                                                    const std::string& label, const std::string& meaning);
bool _unsupported_self_only_owner_question(store::Db& con, const PendingRow& row, const Situation& situation,
                                           const nlohmann::ordered_json& verdict);
bool _has_persisted_work(const nlohmann::ordered_json& case_row);
bool _cancel_unsupported_incoming_prepare(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& case_row,
                                          std::optional<std::int64_t> gap_id = std::nullopt);
void _apply_rated_wake(store::Db& con, const util::Clock& clock, std::int64_t case_id, const std::string& wake_at,
                       const std::string& fixed_wake);

// The graph walk a verdict asks for, or none.
std::optional<graph::walk::WalkRequest> _investigation_request(store::Db& con, const nlohmann::ordered_json& cfg,
                                                           const nlohmann::ordered_json& verdict,
                                                           const std::string& label,
                                                           const std::vector<std::string>& labels);

}  // namespace kavio::consequence
