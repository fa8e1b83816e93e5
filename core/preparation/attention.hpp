// Prepared attention: one "prepared.ready" gap per reply pair or prepared
// document that waits for the owner, linked to its case, closed again as
// superseded when the item is no longer ready. Reads cases and drafts and
// writes only gap rows and the case's gap link; it never creates an action.
// Runs on the caller's connection and thread; each write commits.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "deliver/push.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::preparation::attention {

inline constexpr const char* READY_KIND = "prepared.ready";
inline constexpr double READY_SALIENCE = 0.6;
inline constexpr const char* MAIL_LINE = "An email reply is ready for you to check.";
inline constexpr const char* REPLY_LINE = "A reply is ready for you to check.";
inline constexpr const char* DOCUMENT_LINE = "A document is ready for you to check.";

// The reply context as computed now for a reply case, reduced to what the
// readiness test compares with the saved record.
struct ReplyNow {
  std::string basis_hash;
  std::int64_t target_message_id = 0;
  std::vector<std::string> source_refs;
  std::string target_sent_at;   // the target message's stored time
};
// Whether thread care allows work on the case's source, and the reply
// context now; the app hands over the reply room's offers at start.
// Unset, no reply context resolves and no reply is ready.
struct ReplyCare {
  std::function<bool(store::Db&, const util::Clock&, const nlohmann::ordered_json& case_record)> may_work;
  std::function<std::optional<ReplyNow>(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&,
                                        const nlohmann::ordered_json& case_record)>
      context_now;
};
void set_reply_care(ReplyCare care);

// The ready line of a reply on a channel.
std::string reply_line(const std::string& channel);

// Opens, refreshes and closes the ready gaps; the number of ready items.
int reconcile(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

// reconcile (when gaps are enabled; a failure is reported by class name on
// standard error), then the gaps lane; the number of gaps said.
int run_lane(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const deliver::Push& push);

}  // namespace kavio::preparation::attention
