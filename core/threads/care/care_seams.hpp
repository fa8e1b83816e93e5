// What thread care needs of the rooms above the threads: the engagement
// object (its guide, schema, duties, validation, receipt and settling) and
// the assistant's hold on a case. Each room above installs its part once at
// start-up; a review asked while a part is missing raises
// std::logic_error "thread care is not installed: <part>" and records
// nothing.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; class Row; }
namespace kavio::threads::index_reads { class IndexReads; }

namespace kavio::threads::thread_care {

// The engagement room's part.
struct EngagementSeam {
  std::string guide;
  nlohmann::ordered_json schema;
  // [{id, label, description, coverage, exclusions}] in duty order.
  nlohmann::ordered_json duties;
  // Whether a duty is on for the configuration (none: the stored switch, else on).
  std::function<bool(store::Db&, const nlohmann::ordered_json* cfg, const std::string& duty)> duty_enabled;
  // The validated engagement object; util::ValueError with its fixed message.
  std::function<nlohmann::ordered_json(const nlohmann::ordered_json& raw, const std::vector<std::string>& refs)>
      validate;
  // The receipt for a graph change revision; false when the input is no longer live. Commits.
  std::function<bool(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&, std::int64_t node,
                     std::int64_t revision, const nlohmann::ordered_json& raw, const std::vector<std::string>& refs)>
      record;
  // Parks unsupported unstarted work; the count parked. Commits.
  std::function<int(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&, std::int64_t node)> settle;
  // Whether the source's policy, read without configuration, is an owner
  // correction that does not admit work.
  std::function<bool(store::Db&, const util::Clock&, std::int64_t node)> owner_refuses_work;
  // The engagement source policy of a node read without configuration
  // ({mode, work_admitted, standing_duty, protected, current,
  // owner_corrected, disposition, watch_for, ...}), memoised in the
  // request's bulk reads when given.
  std::function<nlohmann::ordered_json(store::Db&, const util::Clock&, std::int64_t node, index_reads::IndexReads*)>
      source_policy;
  // The fixed refusal texts of validate, which a failure record may keep.
  std::vector<std::string> refusals;
};

// The assistant room's part: whether one open case of the thread carries a
// current handoff of the assistant's own work (receipt, recorded source,
// basis and proactive grants), given the thread's graph change.
using AssistantHold = std::function<bool(store::Db&, const util::Clock&, std::int64_t node, const store::Row& case_row,
                                         const std::optional<store::Row>& change)>;

void set_engagement_seam(EngagementSeam seam);
void set_assistant_hold(AssistantHold hold);

// Whether the engagement part and the assistant's hold are installed.
bool engagement_installed();
bool assistant_hold_installed();

// The installed parts; std::logic_error when that part was never installed.
const EngagementSeam& engagement_seam();
const AssistantHold& assistant_hold();

}  // namespace kavio::threads::thread_care
