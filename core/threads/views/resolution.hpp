// Where a thread stands, said in code from typed facts: the last node of its
// timeline (_resolution), the kinds of act the assistant has on the matter
// (_behaviour), why the matter is live open work (_open_admission, with its
// grounding rules) and the modules it belongs to (_modules).
//
// Contract: readers only, on the caller's connection and thread; `reads` is
// optional everywhere. Unreadable times give no day words, unreadable JSON
// reads as empty, missing rows are skipped; nothing raises for stored data.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "threads/index_reads.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::threads::resolution {

using index_reads::IndexReads;
using index_reads::NodeRecord;

// The resolution record {state, text, at}.
struct ResolutionInputs {
  std::optional<store::Row> preference;
  nlohmann::ordered_json terminal;      // {lifecycle, expires_at} or null
  nlohmann::ordered_json passed_due;    // {due_at, ...} or null
  const std::vector<store::Row>* instructions = nullptr;
  int current_drafts = 0;
  nlohmann::ordered_json engagement;   // EngagementView or null
  std::string zone = "UTC";
  nlohmann::ordered_json live_action_at;   // time of a live action, or null when none
  nlohmann::ordered_json question_at;      // time of an open question, or null
  nlohmann::ordered_json last_development_at;
  nlohmann::ordered_json stall_receipt;
  std::optional<std::string> person;
};
nlohmann::ordered_json _resolution(store::Db& con, const util::Clock& clock, const NodeRecord* source,
                                   const std::vector<store::Row>& cases, const ResolutionInputs& in,
                                   IndexReads* reads = nullptr);

bool _stalled(const nlohmann::ordered_json& receipt, const nlohmann::ordered_json& last_development_at);
nlohmann::ordered_json _stall_receipt(store::Db& con, std::int64_t node);

struct BehaviourInputs {
  const std::vector<store::Row>* instructions = nullptr;
  const std::vector<store::Row>* drafts = nullptr;
  nlohmann::ordered_json engagement;
  std::optional<store::Row> preference;
  bool reopened = false;
  bool stalled = false;
};
std::vector<std::string> _behaviour(const NodeRecord* source, const std::vector<store::Row>& cases,
                                    const BehaviourInputs& in);

// What the index knows of every row of a request.
struct AdmissionContext {
  std::set<std::int64_t> reopened;
  std::set<std::int64_t> owner_inputs;
  std::set<std::int64_t> live_actions;
  std::map<std::int64_t, store::Row> changes;
  std::map<std::int64_t, store::Row> comparisons;
  IndexReads* reads = nullptr;
};
struct AdmissionInputs {
  int current_drafts = 0;
  bool pending_instruction = false;
  bool passed_due = false;
};
std::vector<std::string> _open_admission(store::Db& con, std::int64_t node, const NodeRecord* source,
                                         const std::vector<store::Row>& cases, const nlohmann::ordered_json& care,
                                         const nlohmann::ordered_json& engagement, const AdmissionContext& context,
                                         const AdmissionInputs& in);
// The admission reasons a standing stall ending keeps.
std::vector<std::string> after_stall(const std::vector<std::string>& admission);

bool _source_grounded(store::Db& con, const NodeRecord* source, IndexReads* reads = nullptr);
bool _source_grounded_read(store::Db& con, const std::vector<std::string>& refs, IndexReads* reads = nullptr);
bool _owner_authored(store::Db& con, const std::vector<std::string>& refs, IndexReads* reads = nullptr);
bool _grounded_active_case(store::Db& con, const NodeRecord& source, const std::vector<store::Row>& cases,
                           std::optional<std::int64_t> revision = std::nullopt, IndexReads* reads = nullptr);
bool _confirmed_live_commitment(const NodeRecord& node);

std::vector<std::string> _modules(store::Db& con, std::int64_t node, const nlohmann::ordered_json& goal_metadata,
                                  const nlohmann::ordered_json& care,
                                  const std::optional<std::vector<std::string>>& valid = std::nullopt,
                                  const AdmissionContext* context = nullptr);
std::optional<std::string> _born_module(store::Db& con, std::int64_t node, const AdmissionContext* context = nullptr);

nlohmann::ordered_json _care(store::Db& con, const util::Clock& clock, std::int64_t node);
std::map<std::int64_t, nlohmann::ordered_json> _care_many(store::Db& con, const util::Clock& clock,
                                                          const std::vector<std::int64_t>& nodes);
bool _care_is_current(const nlohmann::ordered_json& care);

bool _showable(const store::Row& case_row);
nlohmann::ordered_json _field(const store::Row& row, const std::string& key);
nlohmann::ordered_json _field(const nlohmann::ordered_json& row, const std::string& key);

bool open_state(const std::string& state);

}  // namespace kavio::threads::resolution
