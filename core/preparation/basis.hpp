// Preparation basis: the row fingerprint, the source basis a piece of
// prepared work rests on and its currentness test against the live
// database; the guarded write on the captured attempt; and the budget of
// retryable availability failures (three per source generation, the third
// blocking the case).
//
// Contract:
// - Every operation runs on the caller's connection and thread.
// - _record_availability_failure, _exhaust_if_budget_spent and
//   _transition_captured commit what the caller has open, then run in their
//   own immediate transaction; a case another writer moved is left alone and
//   its live state returned ("waiting_evidence" when it is gone). Database
//   errors roll back and pass on. Never call them while a model call runs.
// - _fingerprint, _basis and basis_current only read; unreadable stored
//   text counts as not current, never as a failure.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::preparation {

inline constexpr int AVAILABILITY_BUDGET = 3;
inline constexpr const char* RETRY_STEP = "preparation_retry_failure";
inline constexpr const char* RETRY_REASON = "preparation_retryable_availability";

// SHA-256 hex of the row's sorted-key readable JSON (null for no row).
// Semantic form: without `updated_at`, prefixed "semantic:".
std::string _fingerprint(const std::optional<nlohmann::ordered_json>& row, bool semantic = true);
std::string _fingerprint(const std::optional<store::Row>& row, bool semantic = true);

// The node and edge ids one graph read touched.
struct GraphRead {
  std::vector<std::int64_t> node_ids, edge_ids;
};
// The basis object of a case record (a pseudo-case with id 0 works too).
nlohmann::ordered_json _basis(store::Db& con, const nlohmann::ordered_json& case_record,
                              const std::vector<GraphRead>& reads = {});
// The stored text form of a basis: sorted keys, readable separators.
std::string basis_text(const nlohmann::ordered_json& basis);

// The neighbours the currentness test asks. Unset members: the source may
// be worked on when its node is active; a case under a meeting-brief guard
// and an assistant handoff are not current; no feedback adjustment is known.
struct CareContext {
  std::function<bool(store::Db&, const util::Clock&, std::int64_t node_id)> can_work;
  std::function<bool(store::Db&, const util::Clock&, const nlohmann::ordered_json& case_record)> meeting_brief_current;
  std::function<bool(store::Db&, const util::Clock&, const nlohmann::ordered_json& handoff, std::int64_t case_id)>
      handoff_current;
  // Whether the feed entry's change is the engine's own adjustment that
  // preserves exactly (changed_at, revision).
  std::function<bool(store::Db&, std::int64_t node_id, const std::string& changed_at, std::int64_t revision)>
      preserves_source;
  // A can_work for many checks on one connection, its shared reads made
  // once; valid while the store is unchanged. Unset: every check asks
  // can_work.
  std::function<std::function<bool(store::Db&, const util::Clock&, std::int64_t node_id)>(store::Db&)> shared_work_gate;
};
// The process default for callers that pass no context (the engagement
// room installs the thread-care stand-in).
void set_default_care(CareContext care);

// Investigation evidence handed over with a case, re-read under the grants
// in force now: its lines and references, and a test to run again just
// before publication.
struct HandoffEvidence {
  std::vector<std::string> lines;
  std::vector<std::string> refs;
  std::function<bool()> current;
};
// The background assistant's receipt reader, installed at start-up. Unset
// members: a handed-over receipt is neither hydrated nor current.
struct HandoffHooks {
  // None when the receipt can no longer supply its evidence.
  std::function<std::optional<HandoffEvidence>(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&,
                                               const nlohmann::ordered_json& receipt, std::int64_t case_id)>
      hydrate;
  std::function<bool(store::Db&, const util::Clock&, const nlohmann::ordered_json& receipt, std::int64_t case_id)>
      current;
};
void set_handoff_hooks(HandoffHooks hooks);
// The installed currentness test of a receipt; false without one.
bool handoff_current(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& receipt,
                     std::int64_t case_id);
std::optional<HandoffEvidence> hydrate_handoff(store::Db& con, const nlohmann::ordered_json& cfg,
                                               const util::Clock& clock, const nlohmann::ordered_json& receipt,
                                               std::int64_t case_id);

bool basis_current(store::Db& con, const nlohmann::ordered_json& draft, const util::Clock& clock,
                    const CareContext* care = nullptr);
bool basis_current(store::Db& con, const store::Row& draft, const util::Clock& clock,
                    const CareContext* care = nullptr);

// The currentness test of many drafts on one connection. Each answer is
// basis_current's for that draft; the work gate's shared reads (every open
// obligation and promise) are made once per store generation (the data
// version and this connection's change count), not once per draft.
class CurrentnessBatch {
 public:
  explicit CurrentnessBatch(store::Db& con, const CareContext* care = nullptr);
  bool current(const nlohmann::ordered_json& draft, const util::Clock& clock);
  bool current(const store::Row& draft, const util::Clock& clock);

 private:
  store::Db& con_;
  CareContext care_;
  std::optional<std::pair<std::int64_t, std::int64_t>> generation_;
};

bool is_retryable_availability(const std::exception_ptr& exc);

// The state written or found; none when the exception is not retryable.
std::optional<std::string> _record_availability_failure(store::Db& con, const util::Clock& clock,
                                                        const nlohmann::ordered_json& captured,
                                                        const std::string& phase, const std::exception_ptr& exc,
                                                        const std::function<bool()>& validator = {});
// "blocked", the live state, or none when the budget is not spent.
std::optional<std::string> _exhaust_if_budget_spent(store::Db& con, const util::Clock& clock,
                                                    const nlohmann::ordered_json& captured);
std::string _transition_captured(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& captured,
                                 const std::string& state, const nlohmann::ordered_json& result);
std::vector<nlohmann::ordered_json> _availability_receipts(store::Db& con, const nlohmann::ordered_json& case_record);
bool has_published_or_selected_receipt(const nlohmann::ordered_json& case_record);

}  // namespace kavio::preparation
