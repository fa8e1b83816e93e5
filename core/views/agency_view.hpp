// What the owner sees of the assistant's agency, in plain words: what waits
// for his OK, what already happened and why, what each kind of action may do
// on its own, and which judgements wait in the silent intake pile. The
// evidence context of one action (action_evidence) supplies the messages and
// the recorded reason behind a proposal, without a model.
//
// Everything here only reads, on the caller's connection and thread; nothing
// is written and nothing leaves the machine. Texts are for the owner's own
// loopback window: aliases are put back to real names, so none of it may be
// handed to a model. Lists are JSON arrays of objects; unreadable JSON in a
// row reads as empty and never raises.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actions/agency.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::views::agency_view {

namespace agency = actions::agency;

inline constexpr const char* APPROVE_LABEL = "Do it";
inline constexpr const char* REJECT_LABEL = "Leave it";
inline constexpr const char* GOT_IT_LABEL = "Got it";
inline constexpr const char* IGNORE_LABEL = "Ignore it";
inline constexpr int PENDING_CAP = 500;
inline constexpr const char* OWNER_MESSAGE_REQUEST = "owner_requested_message";
inline constexpr const char* TAINT_EXPLANATION =
    "This came from a message, mail, or a file, so Kavio must ask first for this action.";
inline constexpr const char* INTAKE_TAINT_EXPLANATION =
    "This came from a message, mail, or a file, so nothing here happens on its own \u2014 telling Kavio about it is "
    "all this does.";
inline constexpr const char* MODE_NOT_RECOGNIZED = "Setting not recognized.";

// (key, text) tables, in the order they are listed.
using Labels = std::vector<std::pair<std::string, std::string>>;
const Labels& APPROVE_LABELS();    // action type -> approve label
const Labels& ACTION_LABELS();     // action type -> label in the policy list
const Labels& REASON_TEXT();       // reason code -> why it happened
const Labels& MODE_TEXT();         // policy mode -> how it works
const Labels& INTAKE_LABELS();     // intake action type -> pile label
const std::vector<std::string>& GATE_REASON_CODES();
const std::vector<std::string>& EXECUTABLE_REF_PREFIXES();

std::string approve_label(const std::string& action_type);   // "Do it" for a type without one
std::string action_label(const std::string& action_type);    // the type itself without one
std::string mode_text(const std::string& mode);
std::string intake_label(const std::optional<std::string>& action_type);

// A name in words: runs of "_", "." and "-" become one blank, the ends are
// trimmed, the first character upper-cased and the rest lower-cased.
std::string words(std::string_view name);

// The title of an action and its labelled fields ([{label, value}]), values
// with real names put back.
struct Details {
  std::string title;
  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
};
Details action_details(store::Db& con, const std::string& kind, const nlohmann::ordered_json& params);
// One plain line for an action, aliases left as stored.
std::string summary(const std::string& kind, const nlohmann::ordered_json& params);
std::string waiting_because(const std::vector<std::string>& reason_codes, bool tainted);
std::optional<std::string> taint_explanation(bool tainted);
// row: an outbox row as a mapping (get_action's shape).
std::string what_happened(const nlohmann::ordered_json& row);
std::string why_it_happened(const std::vector<std::string>& reason_codes);

// Waiting proposals, newest first. With cfg, each row that has a current
// standing-grant offer carries it.
nlohmann::ordered_json pending_decisions(store::Db& con, int limit = PENDING_CAP, const std::string& timezone = "UTC",
                                         const nlohmann::ordered_json* cfg = nullptr);
// The offer to let this kind of reversible internal action from connected
// sources run without a tap from now on: {token, scope_label}, or none.
std::optional<nlohmann::ordered_json> standing_grant(store::Db& con, const nlohmann::ordered_json& cfg,
                                                     const nlohmann::ordered_json& row);
// Settled rows of the last `days` days, newest first; the system clock
// when none is given.
nlohmann::ordered_json recent_outcomes(store::Db& con, const util::Clock* clock = nullptr, int days = 14,
                                       int limit = 50);
// The actions page: {pending, recent, policies}, the waiting decisions in the
// configured zone with their standing-grant offers, read in one snapshot
// (a deferred transaction of its own when none is open).
nlohmann::ordered_json agency_page(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);
// One item per registered action type, in registry order.
nlohmann::ordered_json scope_policies(store::Db& con);

nlohmann::ordered_json pending_intake_decisions(store::Db& con, int limit = PENDING_CAP);
std::optional<nlohmann::ordered_json> pending_intake_decision(store::Db& con, std::int64_t decision_id);
// The intake `ask` decisions still open (unresolved, on no delivered
// notice, riding nothing executable), newest first, for the in-tray's questions: each an intake
// item (as above) with `question` and `message`, the message it asks about
// ({from, subject, excerpt, received_at}, real values put back; null when
// the message is gone). Writes nothing.
nlohmann::ordered_json open_ask_decisions(store::Db& con, int limit = 50);
bool open_ask_decision(store::Db& con, std::int64_t decision_id);
// The recommendation a tap on this decision may signal: only for a pile
// member that shares its recommendation with no other decision.
std::optional<std::int64_t> intake_signal_target(store::Db& con, std::int64_t decision_id);

// The notice tied to a proposal (actions/agency.hpp).
using agency::RecommendationRef;
using agency::recommendation_for_action;
using agency::recommendation_id_for_action;


}  // namespace kavio::views::agency_view
