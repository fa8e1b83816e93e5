// The engagement view of a thread and the projections of a case's live
// questions and pending approval: what the engagement decision made of the
// thread's source (left alone, watched, kept as context, protected), and in
// the detail the questions and the approval each case waits on.
//
// Contract:
// - Everything here only reads, on the caller's connection and thread; a
//   missing node, outbox row or receipt gives null or an empty list.
// - Unparseable receipts, payloads, params and reason codes read as empty.
// - The question inbox and the agency wording live in rooms beside and above
//   this one: their parts come through ViewSeams, installed once at start-up.
//   Without them no question is live and an action has no title or fields.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "threads/index_reads.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::threads::thread_care { class MarkerContext; }

namespace kavio::threads::engagement_view {

inline constexpr std::size_t CANDIDATE_CHUNK = 400;
inline constexpr std::size_t WATCH_FOR_LIMIT = 120;
inline constexpr const char* REJECTED_STATUS = "Review rejected \u00b7 source retained";
inline constexpr const char* PROTECTED_REJECTED_STATUS = "Commitment or authorised action remains in view";
inline constexpr const char* LEAVE_IT_LABEL = "Leave it";

struct ViewSeams {
  // The question inbox: whether a gate is live; whether the gated case
  // still carries a question.
  std::function<bool(store::Db&, const util::Clock&, const std::string& kind, std::int64_t gate)> gate_live;
  std::function<bool(store::Db&, const store::Row& question, const std::string& kind)> carried;
  // The agency wording: {title, fields} of an action; its approve label;
  // why it waits; the taint explanation.
  std::function<nlohmann::ordered_json(store::Db&, const std::string& type, const nlohmann::ordered_json& params)>
      action_details;
  std::function<std::string(const std::string& type)> approve_label;
  std::function<std::string(const std::vector<std::string>& reason_codes, bool tainted)> waiting_because;
  std::function<std::optional<std::string>(bool tainted)> taint_explanation;
  // The day-work view's observed-outcome words of a case record.
  std::function<std::optional<std::string>(store::Db&, const nlohmann::ordered_json& case_record)> outcome_words;
  // The preparation's check: a case result carries a published or selected receipt.
  std::function<bool(const nlohmann::ordered_json& case_record)> published_or_selected;
};
void set_view_seams(ViewSeams seams);
const ViewSeams& view_seams();

// EngagementView: {mode, current, recorded, protected, work_admitted,
// disposition, duty, status, watch_for, at}, the review-rejected form
// {mode, current, protected, work_admitted, disposition, duty, status,
// watch_for, review_rejected}, or null (no node, or not a candidate).
using EngagementView = nlohmann::ordered_json;
EngagementView _engagement_projection(store::Db& con, const nlohmann::ordered_json* cfg, const util::Clock& clock,
                                      std::int64_t node, const index_reads::NodeRecord* source = nullptr,
                                      bool candidate = true, thread_care::MarkerContext* context = nullptr);

// (node ids, message ids as digit texts) that have an engagement receipt.
std::pair<std::set<std::int64_t>, std::set<std::string>> _engagement_candidate_ids(store::Db& con);

bool _has_engagement_record(store::Db& con, std::int64_t node, const index_reads::NodeRecord& source,
                            index_reads::IndexReads* reads = nullptr);

// The live questions of a case ({id, state, action_id}); PendingQuestion
// objects in gate order, then id order.
nlohmann::ordered_json _pending_questions(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& case_record);

// The proposed approval linked to a case ({action_id}), or null.
nlohmann::ordered_json _pending_action(store::Db& con, const nlohmann::ordered_json& case_record);

// [{label, value, kind}] of the entries that are objects with text label and
// value; kind datetime for a full date and time, else text.
nlohmann::ordered_json _action_fields(const nlohmann::ordered_json& fields);
// "label: value" of every text field with a value, joined by " · ".
std::string _action_effect(const nlohmann::ordered_json& fields);

}  // namespace kavio::threads::engagement_view
