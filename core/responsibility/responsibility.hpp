// Responsibility cases: the durable record of one piece of work, written
// before the work begins, and its append-only step log (`agent_steps`).
//
// Every operation runs on the caller's connection and thread. The writers
// (open_case, transition, record_step, record_observation, apply_wait_answer,
// record_premise_change) take the write lock with BEGIN IMMEDIATE when no
// transaction is open and commit their change, so a caller's open
// transaction is committed with it; record_step with commit=false appends
// inside the caller's transaction instead. Validation failures raise
// util::ValueError before anything is written. JSON columns that do not
// decode read as empty (`result` as its raw text) and never fail a read.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::responsibility {

const std::vector<std::string>& OPERATIONS();
const std::vector<std::string>& OPEN_STATES();
const std::vector<std::string>& TERMINAL_STATES();
const std::vector<std::string>& OUTCOMES();
const std::vector<std::string>& WAKE_CONDITIONS();
inline constexpr int MAX_DETAIL_CHARS = 500;

bool is_open_state(const std::string& state);

struct OpenCase {
  std::int64_t source_node_id = 0;
  std::string source_changed_at;
  std::string source_reason;
  std::string judgment;
  std::string rationale;
  std::string operation;
  std::optional<nlohmann::ordered_json> operation_payload;   // none: {}
  std::vector<std::string> evidence;
  std::vector<std::string> goal_refs;
  std::optional<std::int64_t> agenda_id;
  std::optional<std::string> next_wakeup;
  std::int64_t source_revision = 1;
  std::optional<int> priority;
  std::optional<std::string> due_at;
  std::optional<std::string> wake_condition;
  bool counts_revisit = true;
};

// The case id; persisted (and committed) before any work. The case's
// `showable` is 0 when the wording screen finds a problem in its judgement or
// rationale. A row of the exact source pair that is revived keeps each guard
// of its first payload (`meeting_brief`, `deadline_watch`, `social_attention`,
// `selected_goal_step`) that the new payload does not give itself.
std::int64_t open_case(store::Db& con, const util::Clock& clock, const OpenCase& c);

// The write-time wording screen of model text meant for the owner's screen:
// true when the text must not be shown. Wired once at start; without it every
// judgement passes.
using WordingScreen = std::function<bool(std::string_view text)>;
void set_wording_screen(WordingScreen screen);
bool wording_screen_wired();

struct Transition {
  std::optional<nlohmann::ordered_json> result = std::nullopt;   // none stores ''
  std::optional<std::string> next_wakeup = std::nullopt;         // always written: none clears it
  // Links change only when given.
  std::optional<std::int64_t> gap_id = std::nullopt;
  std::optional<std::int64_t> action_id = std::nullopt;
  std::optional<std::int64_t> followup_id = std::nullopt;
  std::optional<std::int64_t> revision_id = std::nullopt;
};
void transition(store::Db& con, const util::Clock& clock, std::int64_t id, const std::string& state,
                const Transition& t = {});

// The case record: every column by name, JSON columns decoded.
std::optional<nlohmann::ordered_json> get(store::Db& con, std::int64_t id);
nlohmann::ordered_json as_dict(const store::Row& row);
nlohmann::ordered_json as_dict(const std::optional<store::Row>& row);   // null for none

// Appends one step with seq = highest + 1. commit=false is the form used
// inside a caller's transaction (reconciliation): nothing is committed.
void record_step(store::Db& con, const util::Clock& clock, std::int64_t case_id, const std::string& tool,
                 const nlohmann::ordered_json& arguments, const nlohmann::ordered_json& result, bool commit = true);

// A fresh outcome (done, retry, blocked, unknown). The state before the call
// is not checked: callers do that, inside the same write transaction.
void record_observation(store::Db& con, const util::Clock& clock, std::int64_t id, const std::string& outcome,
                        const std::string& evidence_ref = "", const std::string& detail = "",
                        int retry_minutes = 15);

// True when applied; false (nothing written) when the case is missing, not
// waiting for evidence or changed since expected_updated_at was read.
bool apply_wait_answer(store::Db& con, const util::Clock& clock, std::int64_t id,
                       const std::string& expected_updated_at, const std::string& verdict, bool moved,
                       std::int64_t message_id, const std::string& tool, const std::string& detail = "");

// {affected, cancelled, kept_for_evidence, action_ids, gap_ids}. With
// commit false the change joins the caller's transaction (opening BEGIN
// IMMEDIATE when none is open) and is neither committed nor rolled back.
nlohmann::ordered_json record_premise_change(store::Db& con, const util::Clock& clock,
                                             const std::vector<std::int64_t>& source_node_ids,
                                             const std::string& change, const std::string& detail = "",
                                             bool commit = true);

// Cases in waiting_owner or waiting_evidence, newest updated_at first, then
// highest id; limit held to 1..500.
std::vector<nlohmann::ordered_json> waiting_for_owner(store::Db& con, int limit = 100);
std::int64_t waiting_for_owner_count(store::Db& con, int limit = 100);

}  // namespace kavio::responsibility
