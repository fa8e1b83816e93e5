// The people, conversation, commitment and event projectors of the
// projection pass, the claim, context and knowledge projectors (reasoning
// claims, the memory ledger, places, browsing interests, sense day readings,
// connected notes and tasks, goals, recommendations, states and behaviour
// changes), and the write-time projections of the owner and of single
// obligations (a typed promise, a confirmation, a review decision: the graph
// follows at once). Every write goes through the projection frame, so an
// unchanged source row writes nothing and a node that left the projectors'
// care (source admission, owner correction or confirmation, a knowledge
// record) is left as it stands. No projector calls a model.
//
// Neighbours in rooms above this one (sender triage, the social role library
// and tie metrics, stored event roles, travel vetting, the phone's day
// readings) come in through the structs below; an empty hook answers
// "nothing". Source tables that an older database may lack
// (phone_conversations, relationship_profiles, relationship_roles,
// browser_insights, external_items, memory_support, identity_links) are
// looked up first and skipped when absent.
//
// Contract: each function commits the caller's connection (graph writes
// commit by themselves). Unreadable JSON in a row (an event payload,
// obligation evidence, action source refs) skips that row, named once per
// pass on standard error. The path index is not rebuilt here.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/project.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::commitments::projectors {

using Tally = graph::project::Tally;

inline constexpr int EVENT_WINDOW_PAST_DAYS = 30;
inline constexpr int EVENT_WINDOW_FUTURE_DAYS = 90;
// The projector's own relation types, and the specific ones other writers draw.
const std::vector<std::string>& RELATION_EDGE_TYPES();
const std::vector<std::string>& SPECIFIC_RELATION_EDGE_TYPES();

// ---- neighbours ----

struct PeopleNeighbours {
  // The sender triage: the entity is an organisation or automated and the
  // owner has not said otherwise.
  std::function<bool(store::Db&, std::int64_t entity_id)> not_a_person;
};

struct Metrics {
  double tie_strength = 0;
  long long msg_count = 0;
  long long msgs_from_owner = 0;
  std::optional<std::string> last_contact_at;
  std::optional<double> night_share;
};

struct RelationshipNeighbours {
  // The plain words of a role code the social role library knows, else none.
  std::function<std::optional<std::string>(const std::string& role_code)> role_words;
  // The handles' measured metrics merged into one record, or none.
  std::function<std::optional<Metrics>(store::Db&, const std::vector<std::pair<std::string, std::string>>& handles)>
      metrics;
};

struct StoredRole {
  std::string claim;
  std::string subject;
  std::optional<double> confidence;
  bool user_confirmed = false;
  std::string judged_at;
};

struct EventNeighbours {
  // Stored roles of calendar rows by "event:<id>".
  std::function<std::map<std::string, StoredRole>(store::Db&, const std::vector<std::string>& refs)> stored_roles;
  // Ids of the mail flight rows still supported by their booking mail.
  std::function<std::set<std::int64_t>(store::Db&)> vetted_flights;
};

// ---- the sender verdicts of stored mail ----

// A mail sender classed broadcast (the owner's class wins).
bool is_broadcast_handle(store::Db& con, const std::string& source, const std::string& sender_raw);
// The entity's alias has messages and every handle behind them is a broadcast mail sender.
bool is_broadcast_only(store::Db& con, std::int64_t entity_id);
// The neutral label of an unvaulted sender: at most the last four digits of
// a number or the domain of an address.
std::string contact_label(const std::string& sender_raw);

// ---- projectors ----

// The owner's person node (key `owner`); returns its id.
std::int64_t project_owner(store::Db& con, const util::Clock& clock, Tally& tally);
void project_entities(store::Db& con, const util::Clock& clock, Tally& tally, const PeopleNeighbours& people = {});
void project_messages(store::Db& con, const util::Clock& clock, Tally& tally);
void project_phone_conversations(store::Db& con, const util::Clock& clock, Tally& tally);
void project_relationships(store::Db& con, const util::Clock& clock, Tally& tally, std::int64_t owner_id,
                           const nlohmann::ordered_json& cfg, const RelationshipNeighbours& neighbours = {});
void project_transactions(store::Db& con, const util::Clock& clock, Tally& tally);
void project_events(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, Tally& tally,
                    std::int64_t owner_id, const EventNeighbours& neighbours = {});

// ---- claim, context and knowledge projectors ----

inline constexpr int BROWSER_MIN_RECURRENCE = 4;
inline constexpr int DEFAULT_RECOMMENDATION_DAYS = 14;
inline constexpr int READING_VALID_DAYS_AFTER = 2;
// The states of a connected task that close it (compared trimmed, lower-cased).
const std::vector<std::string>& CLOSED_STATES();

// One completed local day of the phone senses.
struct SenseDay {
  std::string day;           // YYYY-MM-DD
  std::string start, end;    // instants of the local day
  std::string summary;
  nlohmann::ordered_json bands;   // health: body bands
  nlohmann::ordered_json flags;   // routine: routine flags
  std::vector<std::string> evidence;   // routine: the day's references
};

// The sense readings of the phone; an empty hook gives no days.
struct SenseDays {
  std::function<std::vector<SenseDay>(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&)> body_days;
  std::function<bool(const nlohmann::ordered_json& bands)> notable;
  std::function<std::vector<SenseDay>(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&)> routine_days;
  std::function<bool(const nlohmann::ordered_json& flags)> routine_notable;
};

// The power-of-two recurrence bucket of a source count (0..3 -> 2, 4..7 -> 4, ...).
long long recurrence_bucket(long long source_count);
// The goal id of a reference `goal:<n>` or `goals:<n>` (1 to 19 ASCII digits, above 0), else none.
std::optional<std::int64_t> goal_ref_id(std::string_view ref);

void project_claims(store::Db& con, const util::Clock& clock, Tally& tally, std::int64_t owner_id);
void project_memory(store::Db& con, const util::Clock& clock, Tally& tally, std::int64_t owner_id);
void project_places(store::Db& con, const util::Clock& clock, Tally& tally, std::int64_t owner_id);
void project_browser_insights(store::Db& con, const util::Clock& clock, Tally& tally, std::int64_t owner_id,
                              const nlohmann::ordered_json& cfg);
void project_health_days(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, Tally& tally,
                         std::int64_t owner_id, const SenseDays& senses = {});
void project_routine_days(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, Tally& tally,
                          std::int64_t owner_id, const SenseDays& senses = {});
void project_external_items(store::Db& con, const util::Clock& clock, Tally& tally, std::int64_t owner_id);
void project_goals(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, Tally& tally,
                   std::int64_t owner_id);
void project_recommendations(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                             Tally& tally, std::int64_t owner_id);
void project_states(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, Tally& tally,
                    std::int64_t owner_id);
void project_behavior_changes(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                              Tally& tally, std::int64_t owner_id);

// One obligation's node and edges; none when the row does not exist.
std::optional<std::int64_t> project_obligation(store::Db& con, const nlohmann::ordered_json& cfg,
                                               const util::Clock& clock, std::int64_t obligation_id,
                                               Tally* tally = nullptr);
// The ledger brought in step with the promises, then every obligation.
void project_obligations(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, Tally& tally,
                         std::int64_t owner_id);
Tally project_promise(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                      std::int64_t promise_id);

// Whether every message the obligation was read from is source-only mail.
bool opened_from_bulk(store::Db& con, const nlohmann::ordered_json& obligation_row);
// The node of the vault entity that carries the alias, or none.
std::optional<std::int64_t> _entity_node_id_by_alias(store::Db& con, const std::string& alias);

}  // namespace kavio::commitments::projectors
