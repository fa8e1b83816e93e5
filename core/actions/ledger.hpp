// The action outbox: persist before act. A typed action is validated,
// dispositioned by the policy and written as an action_outbox row before
// anything happens; an approved row is claimed by one guarded update to
// `executing`, committed before any outside call; the executor's receipt or
// failure lands on the same row. Rows are never deleted; reason codes are
// only ever appended.
//
// Every function works on the caller's connection (one per thread). There
// are no in-memory locks: state changes are guarded updates whose conditions
// name the states they leave, and read-then-write steps use BEGIN IMMEDIATE.
// execute_action and execute_ready need a connection with no open
// transaction.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::actions::ledger {

// The outbox's refusals and execution failures; what() is owner-safe.
class ActionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A proposal of an owner-connected MCP tool that no longer has a reviewed
// binding; what() is the binding code.
class McpAuthorityError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* UNCERTAIN = "action_failed_or_uncertain";

struct Proposal {
  std::string action_type;
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  std::vector<std::string> reason_codes;
  std::vector<std::string> features_used;
  std::vector<std::string> goal_refs;
  std::vector<std::string> source_refs;
  bool tainted = false;
  std::string proposed_by = "kavio";
  std::optional<std::string> disposition;   // a caller that already decided
  std::optional<std::string> grace_until;   // UTC text; arms a notify_grace window
  std::vector<std::string> grace_granted_scopes;
  std::vector<std::string> taint_auto_scopes;
  std::optional<std::string> module;
  std::optional<double> module_auto_threshold;
  bool commit = true;
};

std::int64_t propose_action(store::Db& con, const util::Clock& clock, const Proposal& proposal);

// by: "owner" or "grace" (else util::ValueError).
bool approve_action(store::Db& con, const util::Clock& clock, std::int64_t action_id, bool commit = true,
                    const std::string& by = "owner");
// commit false: the change joins the caller's transaction.
bool reject_action(store::Db& con, const util::Clock& clock, std::int64_t action_id, bool commit = true);

// One row as a mapping: every column, JSON columns as their stored text.
std::optional<nlohmann::ordered_json> get_action(store::Db& con, std::int64_t action_id);
std::vector<nlohmann::ordered_json> list_actions(store::Db& con, const std::optional<std::string>& status = std::nullopt,
                                                 int limit = 20);
std::vector<nlohmann::ordered_json> grace_elapsed(store::Db& con, const util::Clock& clock);
bool set_grace_window(store::Db& con, const util::Clock& clock, std::int64_t action_id, const std::string& not_before);
bool clear_grace_window(store::Db& con, const util::Clock& clock, std::int64_t action_id);
void add_reason_codes(store::Db& con, std::int64_t action_id, const std::vector<std::string>& codes);
long long expire_past_calendar_proposals(store::Db& con, const util::Clock& clock);
long long reject_withdrawn_source(store::Db& con, const util::Clock& clock, const std::vector<std::string>& source_refs,
                                  bool commit = true);
// Rows claimed by an execution whose updated_at is at or before older_than
// (UTC text): a crash between claim and receipt leaves them so.
std::vector<nlohmann::ordered_json> stuck_executing(store::Db& con, const std::string& older_than);

// Replacement transports (test seams): when given, the executor drives it in
// this process instead of the private action server.
struct Transports {
  // email.send: (recipients, subject, body, action id); returns on acceptance.
  std::function<void(const std::vector<std::string>&, const std::string&, const std::string&, std::int64_t)> smtp;
  // email.unsubscribe one-click: (endpoint) -> the accepted text.
  std::function<std::string(const std::string&)> unsubscribe;
};

void execute_action(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                    std::int64_t action_id, const Transports& transports = {});
// (executed count, "#<id>: <error>" lines). A failing row never stops the pass.
std::pair<long long, std::vector<std::string>> execute_ready(store::Db& con, const nlohmann::ordered_json& cfg,
                                                             const util::Clock& clock, int limit = 10,
                                                             const Transports& transports = {});
nlohmann::ordered_json record_observed_calendar_creation(store::Db& con, const util::Clock& clock,
                                                         std::int64_t action_id, const std::string& provider_event_id);

// The test of an owner-selected reply right before its claim, filled by the
// reply room. `prepare` runs outside any transaction (a fresh WhatsApp
// binding: its source is never asked inside a write) and hands its answer to
// `check`, which runs inside the claim's lock with the case record, the
// selected option and the action row and answers the reason that refuses
// the send, or none. Unset: no reply context resolves, nothing is sent.
struct ReplyCheck {
  std::function<nlohmann::ordered_json(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&,
                                       const nlohmann::ordered_json& case_record)>
      prepare;
  std::function<std::optional<std::string>(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&,
                                           const nlohmann::ordered_json& case_record,
                                           const nlohmann::ordered_json& option,
                                           const nlohmann::ordered_json& action_row,
                                           const nlohmann::ordered_json& prepared)>
      check;
};
void set_reply_check(ReplyCheck check);

// The JSON list columns of a row read leniently: unreadable text is empty.
std::vector<std::string> json_list(const std::string& text);

}  // namespace kavio::actions::ledger
