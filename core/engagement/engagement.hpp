// Engagement: whether the assistant should engage with a message or a graph
// source at all, apart from what it is and how much it matters. Owns the
// engagement object (SCHEMA, GUIDE), validates it against the references a
// caller offered, adjudicates which operations it admits, and keeps its
// receipts, duty switches and owner corrections in sys_kv under
// "engagement.".
//
// Contract:
// - Every operation runs on the caller's connection and thread. Reads never
//   call a model and never change source or commitment records.
// - Refusals raise util::ValueError with a fixed owner-safe message before
//   anything is written. record_message and record refuse silently (none,
//   false) when the judged input is no longer live.
// - set_enabled, restore_message, record, correct_source and settle commit
//   their own change; record_message commits unless asked not to, so it can
//   run inside the caller's transaction.
// - Stored receipts that do not decode read as absent, never as a failure.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "threads/care/care_seams.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; class Row; }
namespace kavio::threads::index_reads { class IndexReads; }
namespace kavio::threads::thread_care { class MarkerContext; }

namespace kavio::engagement {

inline constexpr const char* PREFIX = "engagement.";
inline constexpr std::size_t TEXT_MAX = 800;
inline constexpr std::size_t REFS_MAX = 16;
inline constexpr std::size_t RESOLVED_MAX = 64;
inline constexpr int HANDLED_SCAN = 500;
inline constexpr int QUIET_SCAN = 200;
inline constexpr double TRIAGE_CONFIDENCE = 0.95;

const std::vector<std::string>& DISPOSITIONS();
bool is_quiet_disposition(const std::string& disposition);

struct Duty {
  std::string id, label, description;
  std::vector<std::string> coverage, exclusions;
};
const std::vector<Duty>& DUTIES();
bool is_duty(const std::string& id);

// The engagement object's JSON schema; callers splice a copy under
// "engagement" and may narrow it.
const nlohmann::ordered_json& SCHEMA();
extern const char* const GUIDE;

// Stored event roles by "event:<id>" (claim, subject). The calendar's role
// store hands them in; without it no reference has a role.
struct EventRole {
  std::string claim, subject;
};
using EventRoles = std::function<std::map<std::string, EventRole>(store::Db&, const std::vector<std::string>& refs)>;
void set_event_roles(EventRoles roles);

// A request-local bulk-read context: the source policy memoised per node,
// in the memo of the request's bulk reads when it has them (so that clearing
// that memo drops it too), else here.
struct Reads {
  threads::index_reads::IndexReads* index = nullptr;
  std::map<std::int64_t, nlohmann::ordered_json> source_policy;
};

// ---- duties ----
bool enabled(store::Db& con, const nlohmann::ordered_json& cfg, const std::string& duty);
// ValueError "Choose a supported duty and true or false".
void set_enabled(store::Db& con, const nlohmann::ordered_json& duty, const nlohmann::ordered_json& value);
nlohmann::ordered_json settings(store::Db& con, const nlohmann::ordered_json& cfg);

// ---- the object ----
nlohmann::ordered_json validate(const nlohmann::ordered_json& raw, const std::vector<std::string>& refs);
nlohmann::ordered_json adjudicate(const nlohmann::ordered_json& verdict, store::Db& con,
                                  const nlohmann::ordered_json& cfg, const std::vector<std::string>& refs,
                                  bool required = false);

// ---- messages ----
// SHA-256 hex of the message's marked fields as a JSON array.
std::string message_marker(const store::Row& msg);
bool message_protected(store::Db& con, const store::Row& msg, bool grounded = true);
// {suppressed, current, protected, work_admitted, reason, receipt}. cfg none:
// duties decide by the owner's switch alone.
nlohmann::ordered_json message_policy(store::Db& con, const store::Row& msg,
                                      const nlohmann::ordered_json* cfg = nullptr);
// The policy's `suppressed` for a message id (false when the row is gone).
bool suppressed(store::Db& con, std::int64_t message_id);
std::optional<nlohmann::ordered_json> record_message(store::Db& con, const nlohmann::ordered_json& cfg,
                                                     const util::Clock& clock, const store::Row& msg,
                                                     const nlohmann::ordered_json& raw,
                                                     const std::vector<store::Row>* context = nullptr,
                                                     bool commit = true);
void restore_message(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& message_id);
std::vector<nlohmann::ordered_json> handled_messages(store::Db& con, const nlohmann::ordered_json& cfg,
                                                     int limit = 40);

// ---- graph sources ----
std::vector<std::string> resolved_refs(store::Db& con, std::int64_t node_id);
nlohmann::ordered_json source_markers(store::Db& con, const std::vector<std::string>& refs);
nlohmann::ordered_json source_policy(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                     std::int64_t node_id, Reads* reads = nullptr);
bool blocks_work(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, std::int64_t node_id,
                 Reads* reads = nullptr);
bool record(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, std::int64_t node_id,
            std::int64_t revision, const nlohmann::ordered_json& raw, const std::vector<std::string>& refs);
void correct_source(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                    std::int64_t node_id, const nlohmann::ordered_json& mode);
std::vector<nlohmann::ordered_json> quiet_sources(store::Db& con, const nlohmann::ordered_json& cfg,
                                                  const util::Clock& clock, int limit = 40);
int settle(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, std::int64_t node_id);

// The work gate for an active node: thread care's can_work (owner closure,
// typed expiry, lapse, rejected review, engagement policy, care lifecycle).
// A missing or inactive node may not be worked. A context shares thread
// care's reads among the calls made under it (none: a fresh one per call).
bool can_work(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, std::int64_t node_id,
              bool reconsider_automatic = false, threads::thread_care::MarkerContext* context = nullptr);

// ---- the settings route ----
// GET: {standing_duties, handled_mail, quiet_sources, duty_history}.
nlohmann::ordered_json settings_fields(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);
// One "standing_duties." key of POST /api/settings; ValueError with the
// owner's message for a refusal.
void apply_setting(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                   const std::string& key, const nlohmann::ordered_json& value);

// The engagement object as thread care reads it, which the app hands to
// thread care: the guide, schema and duties its review sends, the duty
// switches, validation with its fixed refusals, the receipt, settling and
// the owner's source corrections.
threads::thread_care::EngagementSeam thread_care_part();

}  // namespace kavio::engagement
