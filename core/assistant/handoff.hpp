// assistant_handoff: the evidence receipt that carries an investigation's
// reads to later preparation, possibly in another process hours later. A
// receipt names what was read and fingerprints the rows behind it; later work
// asks whether it is still current and permitted, and re-reads it through the
// grants in force now into an evidence packet. Nothing here calls a model,
// writes, or trusts a field the model supplied or a grant frozen into the
// receipt.
//
// Contract: every call reads on the caller's connection, thread and open
// transaction (a caller that wants a stable answer runs the packet's
// `current` test inside the transaction that publishes). `capture` and
// `hydrate` raise HandoffChanged; `basis_current` and `validate` never raise.
// Reads again through the investigation loop's read path, read fingerprint,
// work basis and initial-only briefing (assistant/loop.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "threads/care/care_seams.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"

namespace kavio::store { class Db; }

namespace kavio::preparation { struct HandoffHooks; }

namespace kavio::assistant::handoff {

inline constexpr int VERSION = 1;
inline constexpr std::size_t MAX_READS = 12;
inline constexpr std::size_t MAX_ROWS = 256;
inline constexpr std::size_t MAX_WORK_SNAPSHOT_CHARS = 18000;
inline constexpr const char* LINE_PREFIX = "Retrieved evidence (untrusted source data): ";

// The receipt can no longer safely supply the evidence; reason() is one of
// REASONS().
class HandoffChanged : public util::ValueError {
 public:
  explicit HandoffChanged(std::string reason) : util::ValueError(reason), reason_(std::move(reason)) {}
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

const std::vector<std::string>& REASONS();

// Tables a receipt may fingerprint, each with the column naming its rows.
const std::vector<std::pair<std::string, std::string>>& TABLES();
// Reference kinds that name one of those tables.
const std::vector<std::pair<std::string, std::string>>& REFERENCE_KINDS();
// The tools a receipt may name: the background read tools and initial_baseline.
const std::vector<std::string>& TOOLS();

// The row a reference names: (table, id text), or none when it names no
// table. HandoffChanged(unsupported_dependency) when it names a table with
// an id that cannot name a row there.
std::optional<std::pair<std::string, std::string>> row_of(const std::string& ref);

// The loop's digest of the row as column -> value, of null for a missing
// row; graph nodes and edges without `updated_at`.
std::string row_fingerprint(store::Db& con, const std::string& table, const std::string& id);

// The rows behind a set of references (and, for a result whose `data` is an
// object, its plans and current-state items), following provenance down to
// the source rows; added to `rows` as (table, id). Raises
// missing_dependency, unsupported_dependency or dependency_budget_exceeded.
void collect_dependencies(store::Db& con, const std::vector<std::string>& refs, const nlohmann::ordered_json& result,
                          std::vector<std::pair<std::string, std::string>>& rows);

// A receipt of the loop engine's read_results ({tool, arguments, result,
// initial_context?}).
nlohmann::ordered_json capture(const nlohmann::ordered_json& read_results, store::Db& con, const util::Clock& clock);

// Every fingerprinted row unchanged and valid, every read still permitted.
// The holder case's own row is not compared. Uses no configuration.
bool basis_current(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& receipt,
                   std::optional<std::int64_t> case_id = std::nullopt);

struct Packet {
  std::vector<std::string> lines;
  std::vector<std::string> refs;
  // Runs the current test again (on the connection and clock given to
  // hydrate, which must outlive the packet).
  std::function<bool()> current;
  nlohmann::ordered_json receipt;
};

// The evidence re-read now; HandoffChanged(assistant_evidence_changed,
// assistant_evidence_denied or work_snapshot_changed) otherwise.
Packet hydrate(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
               const nlohmann::ordered_json& receipt, std::optional<std::int64_t> case_id = std::nullopt);

// The receipt hydrates and is current.
bool validate(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
              const nlohmann::ordered_json& receipt, std::optional<std::int64_t> case_id = std::nullopt);

// The receipt in preparation's terms: hydration before preparing from a
// case, and the currentness of a saved draft's receipt.
preparation::HandoffHooks preparation_hooks();

// The assistant's hold on a thread, for thread care: an open case holds its
// thread while its handoff receipt has reads and a readable capture time,
// its recorded source is the thread's graph change (or only a queue-only
// review moved it), the basis is current and the proactive grants still
// pass for the thread and the case's evidence.
threads::thread_care::AssistantHold care_hold();

}  // namespace kavio::assistant::handoff
