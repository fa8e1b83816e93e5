// Module decisions: one deterministic answer to "so what?" per stored
// message. decide_message walks the ten-rung ladder and writes exactly one
// intake_decisions row (committed at once; the unique source_ref makes a
// second decision a no-op); the promise and event lanes deliver questions
// and notices only through the intervention gate, after the row exists, and
// calendar proposals only through the action policy. Model calls happen
// before a row is written. Every time a notice or proposal shows is the
// event's validated time, never the model's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "deliver/push.hpp"
#include "intake/judge.hpp"
#include "intake/reason.hpp"
#include "util/clock.hpp"
#include "intake/settings.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::intake::decisions {

inline constexpr const char* PROMISE_REF = "message_promise_candidate";
inline constexpr const char* EVENT_REF = "message_date_detected";
inline constexpr const char* UNKNOWN_SENDER_REF = "unknown_message_sender";
inline constexpr const char* UNDER_CONTEXT_REF = "under_contextualized_promise";
const std::vector<std::string>& _MEMORY_REASON_CODES();

// The message has no valid interpretation yet; skip it for now.
class Deferred : public std::runtime_error {
 public:
  Deferred() : std::runtime_error("message interpretation deferred") {}
};

using Push = deliver::Push;

// A promoted event with its payload (an unreadable payload reads as empty).
struct MessageEvent {
  std::int64_t id = 0;
  std::string ts;
  std::optional<std::string> ts_end;
  std::string source;
  std::string type;
  std::string payload_text;
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
};

// Neighbours the lanes call. Unset: the calendar cannot be written, no
// responsibility case is found, the judge is the gateway's, no memory forms,
// no engagement policy holds a message back.
struct Seams {
  std::function<bool(const nlohmann::ordered_json& cfg)> calendar_writable;
  // The responsibility case of the message's event, opened when needed,
  // with the proposal's title; `retry_unanswered` asks an unanswered
  // placement again.
  std::function<std::optional<std::int64_t>(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&,
                                            const store::Row& msg, const MessageEvent& event, const std::string& title,
                                            bool retry_unanswered)>
      prepare;
  // The case's action, when it already holds one.
  std::function<std::optional<std::int64_t>(store::Db&, std::int64_t case_id)> case_action;
  std::function<void(store::Db&, const util::Clock&, std::int64_t case_id, std::int64_t action_id)> link;
  judge::Ask ask;
  // The engagement policy of the message: {suppressed, work_admitted, ...}
  // (rung 4). Unset: every message passes that rung.
  std::function<nlohmann::ordered_json(store::Db&, const nlohmann::ordered_json& cfg, const store::Row& msg)>
      message_policy;
  // A formed memory's id, or none. It may run inside the reading's open
  // transaction, so it nests its writes (a savepoint) and never commits.
  std::function<std::optional<std::int64_t>(store::Db&, const util::Clock&, const reason::MessageReasoning&,
                                            const store::Row& msg, const nlohmann::ordered_json& proposal)>
      form;
};
void set_seams(Seams seams);
const Seams& seams();

// A calendar proposal of the event lane: the outbox row the action policy
// judges and the tap-to-approve notice that goes with it.
struct Proposal {
  std::string action_type;
  nlohmann::ordered_json params;
  std::vector<std::string> reason_codes;
  std::string title;
  std::string body;
  std::string domain;
  int proposed_level = 0;
  std::vector<std::string> features_used;
  std::vector<std::string> source_refs;
  std::optional<std::int64_t> case_id;
  bool tainted = false;
};
// (action id, recommendation id); no recommendation when the policy
// approved or forbade the action itself.
using Propose = std::function<std::pair<std::int64_t, std::optional<std::int64_t>>(
    store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&, const Push&, const Proposal&)>;
// The action seam, installed once by the program apart from the lanes'
// neighbours. Unset, nothing is proposed (action id 0).
void set_propose(Propose propose);

// ---- Predicates -------------------------------------------------------------------
bool is_historical(const store::Row& msg, const IntakeSettings& intake, const util::Clock& clock);
bool _derive_allowed(store::Db& con, const std::string& source);
bool _proactive_allowed(store::Db& con, const std::string& source);
std::vector<store::Row> _message_promises(store::Db& con, const std::string& ref);
std::vector<MessageEvent> message_events(store::Db& con, const std::string& ref);
bool event_is_precisely_timed(const MessageEvent& event);
bool _event_notice_is_useful(const MessageEvent& event, const std::optional<reason::MessageReasoning>& reasoning);
std::string _sender_phrase(store::Db& con, const store::Row& msg, const std::string& tz);

// ---- Rows -------------------------------------------------------------------------
// New row id, or 0 when the message already had a decision. Aliases the
// summary; commits.
std::int64_t _insert_decision(store::Db& con, const util::Clock& clock, const std::string& source_ref,
                              const std::string& source, const std::string& decision, const std::string& action_type,
                              const std::string& summary, const std::vector<std::string>& reason_codes,
                              double confidence, const std::optional<std::int64_t>& recommendation_id = std::nullopt,
                              int resolved = 0);

// The caller's decision of a reading, written without committing inside the
// reading's transaction (reason::Within's limits apply).
using Settle = std::function<void(const reason::MessageReasoning&)>;

// Raises Deferred, llm::BackgroundDeferred and privacy::DailyAllowanceExceeded;
// a failure of `settle` propagates as it is and leaves nothing of the reading.
std::optional<reason::MessageReasoning> _reasoning(store::Db& con, const nlohmann::ordered_json& cfg,
                                                   const util::Clock& clock, const std::string& source_ref,
                                                   const store::Row& msg, const nlohmann::ordered_json& candidates,
                                                   const Settle& settle = {});
bool _remember_reasoning(store::Db& con, const util::Clock& clock, const store::Row& msg,
                         const std::optional<reason::MessageReasoning>& reasoning);

// ---- Lanes ------------------------------------------------------------------------
int _decide_promise(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const Push& push,
                    const store::Row& msg, const store::Row& promise, const std::string& source_ref,
                    const std::optional<reason::MessageReasoning>& reasoning, bool historical);
int decide_event(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const Push& push,
                  const store::Row& msg, const MessageEvent& event, const std::string& source_ref,
                  const std::optional<reason::MessageReasoning>& reasoning, bool historical, bool record = true,
                  bool retry_unanswered = false);
// (action id or 0, recommendation id or none).
std::pair<std::int64_t, std::optional<std::int64_t>> _propose_calendar_event(
    store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const Push& push,
    const store::Row& msg, const MessageEvent& event, const std::optional<judge::EventJudgment>& judgment,
    bool retry_unanswered = false);
std::int64_t _deliver_time_conflict(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                    const Push& push, const store::Row& msg, const MessageEvent& event,
                                    const judge::EventJudgment& judgment);
std::int64_t _deliver_event_notice(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                   const Push& push, const store::Row& msg, const MessageEvent& event);

// ---- The ladder and the pass -------------------------------------------------------
int decide_message(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const Push& push,
                   const store::Row& msg);
std::int64_t decide_pending(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                            const Push& push, int limit = 100);

}  // namespace kavio::intake::decisions
