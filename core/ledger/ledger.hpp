// The unresolved ledger: the assistant's standing list of problems it keeps
// reducing. Code opens, ranks and closes entries; no model writes, ranks or
// deletes one. Rows are reopened, never deleted; (kind, key) is unique.
//
// Contract: open_entry, resolve_entry and record_work commit unless told not
// to; sweep runs its detectors in order, each open and close committing by
// itself, and lets a detector's database error propagate (entries committed
// before stay). A detector whose table is absent reads as empty.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::ledger {

using Entry = nlohmann::ordered_json;

// The weight of a kind; 0 for an unknown kind.
double KIND_WEIGHT(const std::string& kind);
const std::vector<std::string>& VALID_RESOLUTIONS();

struct OpenArgs {
  std::string kind, key, title;
  double severity = 0.5;
  nlohmann::ordered_json detail = nlohmann::ordered_json::object();
  nlohmann::ordered_json source_refs = nlohmann::ordered_json::array();
  nlohmann::ordered_json goal_refs = nlohmann::ordered_json::array();
  std::optional<std::string> due_ts{};
};

std::int64_t open_entry(store::Db& con, const util::Clock& clock, const OpenArgs& args, bool commit = true);
bool resolve_entry(store::Db& con, const util::Clock& clock, const std::string& kind, const std::string& key,
                   const std::string& resolution, bool commit = true);
void record_work(store::Db& con, const util::Clock& clock, std::int64_t entry_id);

double rank(const Entry& entry, util::Instant now, const std::set<std::string>& active_goal_domains);
std::set<std::string> active_goal_domains(store::Db& con);
std::vector<Entry> open_entries(store::Db& con, std::optional<util::Instant> now = std::nullopt);
std::optional<Entry> top(store::Db& con, std::optional<util::Instant> now = std::nullopt);

using PriorityRefresh = std::function<long long(store::Db&, const nlohmann::ordered_json&, const util::Clock&)>;
using GoalsBridge = std::function<long long(store::Db&)>;
// What step 7 of the sweep reads from the rooms above, handed over once at
// start-up.
struct Needs {
  // The priority refresh of the day planning room: the number of records it
  // changed, inside the caller's transaction. Empty: the step changes nothing.
  PriorityRefresh priority_refresh;
  // The goals bridge of the interview room from the owner's ambition beliefs:
  // the goal rows it inserted or updated; it commits. Empty: the step
  // bridges nothing.
  GoalsBridge goals_bridge;
};
void init(Needs needs);

long long sweep(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

}  // namespace kavio::ledger
