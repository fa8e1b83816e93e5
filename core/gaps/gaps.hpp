// Gaps: divergences told to the owner, one `gaps` row per occurrence, unique
// on (kind, key), with a once-only "said" latch and the owner's own
// dismissal. Producers open, refresh and close rows by reconciliation; the
// 60-second lane (run_lane) tells what is pending through the intervention
// gate, one notice per domain. Every function runs on the caller's
// connection and thread; which ones commit is said at each.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "deliver/push.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::gaps {

inline constexpr double DEFAULT_SALIENCE_BAR = 0.5;

struct Gap {
  std::int64_t id = 0;
  std::string kind;
  std::string key;
  std::string title;
  std::vector<std::string> evidence;
  std::string domain;
  std::string cause;
  double salience = 0;
  std::string opened_at;
  std::string changed_at;
  std::optional<std::string> said_at;
  std::optional<std::int64_t> rec_id;
  std::optional<std::string> deferred_until;
  std::optional<std::string> acknowledged_at;
  std::optional<std::string> dismissed_at;
  std::optional<std::string> closed_at;
  std::optional<std::string> close_reason;
};

// What a producer wants of one key.
struct Wanted {
  std::string title;
  double salience = 0;
  std::vector<std::string> evidence;
  std::string domain;
  std::string cause;
};

// Opens, refreshes or reopens the row under (kind, key) and commits (unless
// `commit` is false: then the write stays in the caller's transaction);
// writes nothing when title, evidence and salience are unchanged. changed_at
// moves on a refresh only when the salience crossed the bar.
std::int64_t open_or_refresh(store::Db& con, const util::Clock& clock, const std::string& kind, const std::string& key,
                             const Wanted& wanted, double bar = DEFAULT_SALIENCE_BAR, bool commit = true);

struct Reconciled {
  int opened = 0;
  int refreshed = 0;   // rows written without a new occurrence
  int closed = 0;
};
// open_or_refresh for every wanted key, then every other open row of the
// kind (dismissed ones included) closed as resolved; commits.
Reconciled reconcile(store::Db& con, const util::Clock& clock, const std::string& kind,
                     const std::vector<std::pair<std::string, Wanted>>& wanted, double bar = DEFAULT_SALIENCE_BAR);

// Open, not dismissed, not said, at or over `gaps.salience_bar`, not held;
// by salience (high first), opened_at, id.
std::vector<Gap> pending(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);
std::optional<Gap> get(store::Db& con, const std::string& kind, const std::string& key);

// The owner's tap on the recommendation that carried rows: dismiss and down
// dismiss them, up, done, snooze and confirm acknowledge them; a reason
// "gap:<n>" narrows it to gap n. Rows changed; does not commit.
int transition_by_rec(store::Db& con, const util::Clock& clock, std::int64_t rec_id, const std::string& signal,
                      const std::string& reason = "");

// Both commit; an empty list does nothing.
void mark_said(store::Db& con, const util::Clock& clock, const std::vector<std::int64_t>& ids, std::int64_t rec_id);
void mark_deferred(store::Db& con, const util::Clock& clock, const std::vector<std::int64_t>& ids,
                   std::optional<std::int64_t> rec_id, const std::string& until);

// Closes each live row once with reason resolved, expired or superseded
// (util::ValueError "reason must be resolved, expired or superseded" for any
// other). Rows closed; does not commit (the caller settles the premise in
// the same transaction).
int resolve_ids(store::Db& con, const util::Clock& clock, const std::vector<std::int64_t>& ids,
                const std::string& reason);

// The next local occurrence of the quiet-hours end strictly after `after`.
util::Instant quiet_end_after(util::Instant after, const nlohmann::ordered_json& cfg);

// The plan law audits the lane runs as its first producer. They live in a
// room above this one and are installed once by the program; none installed
// means the producer writes nothing (and closes nothing).
struct AuditFinding {
  std::string key;    // "<kind>:<rest>"
  std::string line;
  double salience = 0;
};
struct LawAudit {
  std::string name;
  std::function<std::vector<AuditFinding>(store::Db&, const nlohmann::ordered_json&, const util::Clock&)> run;
};
void set_law_audits(std::vector<LawAudit> audits);
const std::vector<LawAudit>& law_audits();
// Runs each audit, isolated; reconciles every kind of the audits' findings
// when none failed, else only opens or refreshes. Rows touched.
int produce_law_audits(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                       const std::string& cause);

// Producers. The state-crossing producer reads the state estimates with the
// gate's own lines; rows touched. Commits.
int produce_state_crossings(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

// One pass of the lane; the number of rows marked said.
int run_lane(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const deliver::Push& push);

}  // namespace kavio::gaps
