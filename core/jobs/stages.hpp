// Staged jobs (ingest, messages): a fixed list of named stages on one
// connection, each isolated. A failing stage is rolled back and named on
// one standard-error line; the others still run. A stage without a body is
// reported as "skipped: not built", never counted as done.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavio::store {
class Db;
}

namespace kavio::jobs {

// A stage body returns its count. Stages whose result is a mapping of counts
// (senders, graph) are not summed into the summary line and return 0 here.
using StageBody = std::function<long long(store::Db& con)>;

struct Stage {
  std::string name;
  StageBody run;   // empty: not built
  // The module gate of a source read: when it answers false the stage is
  // not read and counts 0 (the gate printed why and kept its receipt).
  std::function<bool(store::Db& con)> gate{};
};

// How a staged run ended, for the outcome markers. A run in which no stage
// had a body did nothing: it records no marker at all.
struct StagedOutcome {
  bool ran = false;   // at least one stage body ran (successfully or not)
  bool ok = true;
  std::optional<std::string> detail;
};
using RecordOutcome = std::function<void(const StagedOutcome&)>;

// What a staged run has gathered so far.
struct StageLedger {
  std::map<std::string, long long> counts;
  std::vector<std::string> failed;      // in order of failure
  std::vector<std::string> not_built;   // in order of visit
  std::size_t ran = 0;                  // stage bodies run, failed ones included

  // The stage's count; 0 when failed, skipped or not run.
  long long count(const std::string& name) const;
  bool has_failed(const std::string& name) const;
  // "; skipped: not built: a, b" or "" when every visited stage is built.
  std::string not_built_suffix() const;
};

// Runs one stage: on success stores its result; on failure rolls back the
// connection's open transaction, records the failure and writes
// "quendo: <job> stage '<name>' failed: <error>" to standard error.
// Returns whether the stage succeeded (a not-built stage counts as neither:
// it returns false without failing).
bool run_stage(store::Db& con, const std::string& job, const Stage& stage, StageLedger& ledger);

// "<k> of <n> stage(s) failed".
std::string failed_detail(std::size_t failed, std::size_t total);

// The outcome of a run over total stages: nothing ran, success, or failure
// with the failed-stage detail.
StagedOutcome staged_outcome(const StageLedger& ledger, std::size_t total);

}  // namespace kavio::jobs
