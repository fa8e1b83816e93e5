/*
 * Decides whether the worker may use a model now and, if so, runs one Talk recovery. The checks go
 * from owner to local-model rest to recovery, and the first that holds ends the step with its
 * reason.
 */
#include "jobs/worker_talk.hpp"

#include "llm/inference.hpp"
#include "scheduler/foreground_lease.hpp"
#include "store/db.hpp"
#include "util/json_values.hpp"

namespace kavio::jobs {

using nlohmann::ordered_json;

std::optional<ordered_json> worker_talk_steps(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                              const chat::talk_continuation::RecoveryOptions& options) {
  // 2. The owner first.
  if (scheduler::foreground::yield_text(con, cfg, clock))
    return ordered_json{{"worked", nullptr}, {"reason", "owner_present"}};
  // 3. A local model rests in the quiet hours and right after start-up.
  if (!llm::inference::remote(cfg)) {
    // Quiet hours are tested first, so they give the reason when both conditions hold.
    if (scheduler::foreground::quiet_compute(cfg, clock)) return ordered_json{{"worked", nullptr}, {"reason", "quiet_hours"}};
    if (scheduler::foreground::boot_grace(con, clock)) return ordered_json{{"worked", nullptr}, {"reason", "boot_grace"}};
  }
  // 4. One interrupted Talk turn.
  const ordered_json r = chat::talk_continuation::run_one(con, cfg, clock, options);
  const std::string status = util::optional_text(r, "status").value_or("");
  if (status == "held" || status == "idle") return std::nullopt;
  // Starts from the recovery's own result, so its other fields reach the caller. A "saved" status
  // without a reason becomes "talk_recovery" with "saved_talk_reply"; other statuses report null
  // as "worked".
  ordered_json out = r;
  out["worked"] = status == "saved" ? ordered_json("talk_recovery") : ordered_json(nullptr);
  out["reason"] = util::optional_text(r, "reason").value_or("saved_talk_reply");
  return out;
}

}  // namespace kavio::jobs
