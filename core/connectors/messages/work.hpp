// Judged message work carried into responsibility cases, judging nothing
// itself: a precisely timed calendar proposal from a message gets a case, a
// module and a thread on its event node before the action seam; older
// proposals made before such cases existed are linked (at most two a run);
// "act" receipts whose proposal was never made are decided again (at most
// one a pass); and the provisional watch repair re-enters, once per source
// state, a message work closure that a grounded comparison watch warranted.
//
// Contract:
// - Everything runs on the caller's connection and thread. prepare calls
//   module birth, which may ask a model outside any transaction, then reads
//   everything again and opens nothing when anything moved meanwhile.
// - repair holds the write lock for its whole run (its own BEGIN IMMEDIATE,
//   or a savepoint inside the caller's transaction) and undoes all of its
//   writes on any failure.
// - The rooms above lend what these steps read of them through Seams,
//   installed once at start-up; unset, no work is carried.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "deliver/push.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::connectors::messages::work {

inline constexpr const char* RECONCILE_PHASE = "Linking new messages to existing responsibilities";
inline constexpr const char* ORPHAN_PHASE = "Recovering incoming work that has no follow-through yet";
inline constexpr const char* RECONCILE_RATIONALE = "A judged calendar proposal is awaiting its recorded outcome.";
inline constexpr const char* REPAIR_PREFIX = "message_work.provisional_watch_repair.";
inline constexpr const char* REPAIR_SAVEPOINT = "provisional_watch_repair";
inline constexpr const char* REPAIR_REASON = "provisional_watch_comparison";
inline constexpr const char* VESK_PROVIDER = "cloudflare_vesk";

struct OpenWork {
  std::int64_t node_id = 0;
  std::string changed_at;
  std::int64_t revision = 0;
  std::string reason;
  std::string judgment, rationale;
  nlohmann::ordered_json payload;
  std::vector<std::string> evidence;
};

struct Seams {
  // Thread care: work may be done on the node.
  std::function<bool(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&, std::int64_t node)> work_allowed;
  // Thread care: the matter is terminal, past, rejected in review, or its
  // current unprotected reading is expired or archived.
  std::function<bool(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&, std::int64_t node)> finished;
  // Projects the owner and the events into the graph.
  std::function<void(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&)> project_events;
  // Opens a responsibility case (committed); its id.
  std::function<std::int64_t(store::Db&, const util::Clock&, const OpenWork&)> open_case;
  // Moves a case to a state with the action and result.
  std::function<void(store::Db&, const util::Clock&, std::int64_t case_id, const std::string& state,
                     std::int64_t action_id, const nlohmann::ordered_json& result,
                     const std::optional<std::string>& next_wakeup)>
      transition;
  // The repair's checks of one closed message work change: the current
  // message versions when every check of the re-entry holds, else none.
  std::function<std::optional<nlohmann::ordered_json>(store::Db&, const nlohmann::ordered_json& cfg,
                                                      const util::Clock&, const store::Row& change)>
      watch_versions;
};
void set_seams(Seams seams);
const Seams& seams();

bool eligible(store::Db& con, const store::Row& msg);
bool can_carry(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, std::int64_t node,
               std::optional<std::int64_t> action_id);

std::optional<std::int64_t> prepare(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                    const store::Row& msg, std::int64_t event_id, const std::string& title,
                                    const std::string& rationale, bool project = false,
                                    std::optional<std::int64_t> existing_action_id = std::nullopt,
                                    const std::optional<nlohmann::ordered_json>& existing_action_snapshot = std::nullopt,
                                    bool retry_unanswered = false);

void link(store::Db& con, const util::Clock& clock, std::int64_t case_id, std::int64_t action_id);

int reconcile_pending(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, int limit = 2);

int retry_orphan_intake(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                        const deliver::Push& push, int limit = 1);

namespace provisional_watch_repair {
int repair(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, int limit = 2);
}

}  // namespace kavio::connectors::messages::work
