// The checks of the 24 capabilities. Each builder returns its rows (voice
// returns two) from the connection, the configuration mapping and the probe
// context; a check sets signals and fixed words, never a state. Queries are
// not guarded: a failure becomes the registry's check-failed row.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "capabilities/registry.hpp"
#include "store/db.hpp"

namespace kavio::capabilities::checks {

// The one value of a counting query, 0 when it gave none.
inline long long count(store::Db& con, std::string_view sql, const std::vector<store::Param>& params = {}) {
  return con.scalar_int(sql, params).value_or(0);
}

// (keys covered, builder) in registry order.
const std::vector<std::pair<std::vector<std::string>, Builder>>& BUILDERS();

// Senses.
std::vector<Capability> calendar(store::Db&, const nlohmann::ordered_json&, const ProbeContext&);
std::vector<Capability> whatsapp(store::Db&, const nlohmann::ordered_json&, const ProbeContext&);
std::vector<Capability> mail(store::Db&, const nlohmann::ordered_json&, const ProbeContext&);
std::vector<Capability> signal(store::Db&, const nlohmann::ordered_json&, const ProbeContext&);
std::vector<Capability> location(store::Db&, const nlohmann::ordered_json&, const ProbeContext&);
std::vector<Capability> health(store::Db&, const nlohmann::ordered_json&, const ProbeContext&);
std::vector<Capability> phone(store::Db&, const nlohmann::ordered_json&, const ProbeContext&);
std::vector<Capability> phone_conversation(store::Db&, const nlohmann::ordered_json&, const ProbeContext&);
std::vector<Capability> corpus(store::Db&, const nlohmann::ordered_json&, const ProbeContext&);
std::vector<Capability> browser(store::Db&, const nlohmann::ordered_json&, const ProbeContext&);
std::vector<Capability> senses(store::Db&, const nlohmann::ordered_json&, const ProbeContext&);

// Understanding, working, reaching the owner.
std::vector<Capability> social(store::Db&, const nlohmann::ordered_json&, const ProbeContext&);
std::vector<Capability> graph(store::Db&, const nlohmann::ordered_json&, const ProbeContext&);
std::vector<Capability> curiosity(store::Db&, const nlohmann::ordered_json&, const ProbeContext&);
std::vector<Capability> agenda(store::Db&, const nlohmann::ordered_json&, const ProbeContext&);
std::vector<Capability> presence(store::Db&, const nlohmann::ordered_json&, const ProbeContext&);
std::vector<Capability> actions(store::Db&, const nlohmann::ordered_json&, const ProbeContext&);
std::vector<Capability> notifications(store::Db&, const nlohmann::ordered_json&, const ProbeContext&);
std::vector<Capability> voice(store::Db&, const nlohmann::ordered_json&, const ProbeContext&);
std::vector<Capability> ambient_voice(store::Db&, const nlohmann::ordered_json&, const ProbeContext&);

// The thinking.
std::vector<Capability> local_brain(store::Db&, const nlohmann::ordered_json&, const ProbeContext&);
std::vector<Capability> cloud_brain(store::Db&, const nlohmann::ordered_json&, const ProbeContext&);
std::vector<Capability> code_change(store::Db&, const nlohmann::ordered_json&, const ProbeContext&);

// The per-calendar sync record: none is kept in this build, so the verdict
// reads "unknown" and the shared heartbeat decides.
struct CalendarProblem {
  std::string reason;
  bool ever_worked = false;
};
struct CalendarSyncRecord {
  bool recorded = false;
  std::string verdict = "unknown";   // ok, partial, down, unknown
  long long synced = 0, recorded_count = 0;
  std::vector<CalendarProblem> problems;
};
CalendarSyncRecord calendar_sync_record(store::Db& con);
std::vector<Capability> calendar_with(store::Db& con, const nlohmann::ordered_json& cfg, const ProbeContext& ctx,
                                      const CalendarSyncRecord& record);

// Shared pieces of the checks.
bool mail_configured(const nlohmann::ordered_json& cfg);
bool signal_configured(const nlohmann::ordered_json& cfg);

}  // namespace kavio::capabilities::checks
