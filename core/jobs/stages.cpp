/*
 * Runs the stages of a staged job one at a time and reduces what happened to an outcome. run_stage
 * writes counts, failures and not-built names into the caller's ledger, which the lookups and
 * staged_outcome then read. The stages share one connection, so a body's open work is committed on
 * success and rolled back on failure.
 */
#include "jobs/stages.hpp"

#include <algorithm>
#include <iostream>

#include "store/db.hpp"

namespace kavio::jobs {

long long StageLedger::count(const std::string& name) const {
  auto it = counts.find(name);
  return it == counts.end() ? 0 : it->second;
}

bool StageLedger::has_failed(const std::string& name) const {
  return std::find(failed.begin(), failed.end(), name) != failed.end();
}

std::string StageLedger::not_built_suffix() const {
  if (not_built.empty()) return "";
  std::string out = "; skipped: not built: ";
  for (std::size_t i = 0; i < not_built.size(); ++i) out += (i ? ", " : "") + not_built[i];
  return out;
}

bool run_stage(store::Db& con, const std::string& job, const Stage& stage, StageLedger& ledger) {
  // A failing gate or body: its open work is rolled back and it counts 0.
  auto failed = [&](const std::exception& e) {
    try {
      // A rollback that itself throws is swallowed, so the stage's own error is still recorded and
      // printed.
      if (con.in_transaction()) con.rollback();
    } catch (const std::exception&) {
    }
    ledger.counts[stage.name] = 0;
    ledger.failed.push_back(stage.name);
    std::cerr << "quendo: " << job << " stage '" << stage.name << "' failed: " << e.what() << std::endl;
    return false;
  };
  if (stage.gate) {
    try {
      if (!stage.gate(con)) {
        // A closed gate is a success with count 0; neither ran nor failed changes.
        ledger.counts[stage.name] = 0;
        return true;
      }
    } catch (const std::exception& e) {
      return failed(e);
    }
  }
  if (!stage.run) {
    ledger.not_built.push_back(stage.name);
    ledger.counts[stage.name] = 0;
    return false;
  }
  // Counted before the call, so a body that throws still counts as run.
  ++ledger.ran;
  try {
    // Provisional until the commit below: if that throws, the catch sets the count back to 0.
    ledger.counts[stage.name] = stage.run(con);
    // Commit what the stage left open, so a later stage's rollback can never
    // take an earlier stage's work with it.
    if (con.in_transaction()) con.commit();
    return true;
  } catch (const std::exception& e) {
    return failed(e);
  }
}

std::string failed_detail(std::size_t failed, std::size_t total) {
  return std::to_string(failed) + " of " + std::to_string(total) + " stage(s) failed";
}

StagedOutcome staged_outcome(const StageLedger& ledger, std::size_t total) {
  StagedOutcome out;
  out.ran = ledger.ran > 0;
  out.ok = ledger.failed.empty();
  if (!out.ok) out.detail = failed_detail(ledger.failed.size(), total);
  return out;
}

}  // namespace kavio::jobs
