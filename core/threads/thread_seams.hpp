// What the thread views and the owner's operations need of the rooms above
// and beside the threads: the day-work view's case item, the preparation's
// draft listing and reply view, the question inbox's admission and the
// obligation ledger's writers. Installed once at start-up by the
// composition root (core/app); while a part is missing
// the detail shows the bare case record, no drafts and no replies, and an
// operation that needs a missing ledger writer raises std::logic_error
// before writing anything.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "promises/promises.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::threads {

struct ThreadSeams {
  // The day-work item of a case record (with action_status, action_failure).
  std::function<nlohmann::ordered_json(store::Db&, const util::Clock&, const std::string& zone,
                                       const nlohmann::ordered_json& record)>
      case_item;
  // Every prepared draft of a source node, newest first.
  std::function<nlohmann::ordered_json(store::Db&, const util::Clock&, std::int64_t node)> draft_listing;
  // The current reply card of a case record, or none.
  std::function<std::optional<nlohmann::ordered_json>(store::Db&, const nlohmann::ordered_json& cfg,
                                                      const util::Clock&, const nlohmann::ordered_json& record)>
      reply_view;
  // The inbox: {id} or {reason}; never commits.
  std::function<nlohmann::ordered_json(store::Db&, const util::Clock&, const std::string& question,
                                       const nlohmann::ordered_json& gates, const nlohmann::ordered_json& choices,
                                       const std::string& default_reading, const nlohmann::ordered_json& source_refs,
                                       const std::string& asker, const nlohmann::ordered_json& cfg)>
      admit_question;
  // The obligation ledger, inside the caller's transaction (never commits):
  // a promise row synced into it (the obligation id, or none when an owner
  // correction guards it) and an obligation closed with a state.
  std::function<std::optional<std::int64_t>(store::Db&, const util::Clock&, std::int64_t promise)> sync_promise;
  std::function<void(store::Db&, const util::Clock&, std::int64_t obligation, const std::string& state)>
      close_obligation;
  // The promise ledger, inside the caller's transaction: a status change, a
  // confirmation (false when refused) and a new row.
  std::function<void(store::Db&, const util::Clock&, std::int64_t promise, const std::string& status)> promise_status;
  std::function<bool(store::Db&, std::int64_t promise)> confirm_promise;
  std::function<std::int64_t(store::Db&, const promises::NewPromise&)> insert_promise;
};

void set_thread_seams(ThreadSeams seams);
const ThreadSeams& thread_seams();

}  // namespace kavio::threads
