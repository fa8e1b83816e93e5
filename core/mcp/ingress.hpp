// The coordinator of buffered source batches: outside data that reaches the
// core by a route other than a spool folder (observation envelopes, the
// phone's sensor batches and conversation recordings) is published as an
// immutable envelope, read back through the native sources server's
// `ingress_batch` tool, applied together with its receipt in one
// transaction, and only then deleted. Failed attempts are retried by `drain`
// with a growing delay, so a batch is never applied twice and never lost.
//
// Seams for the rooms that own the batches:
// - register_batch() then process() with the room's apply, at arrival;
//   a failure of either leaves the batch buffered for drain().
// - set_apply(kind, apply) once at start, so drain() can retry that kind.
// An Apply writes its rows on the connection it is given, inside the open
// immediate transaction, and never commits or rolls back; its return value
// is the receipt stored with the attempt and returned to every replay.
//
// Every call runs on the caller's connection and thread; the apply registry
// is safe from any thread. Failures are util::ValueError with a fixed text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/invoke.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::mcp::ingress {

using Json = nlohmann::ordered_json;

// Takes the payload; returns the receipt mapping.
using Apply = std::function<Json(store::Db& con, const Json& payload)>;

inline constexpr int DEFAULT_LIMIT = 32;
inline constexpr int MAX_LIMIT = 128;
inline constexpr int CLEANUP_ROWS = 64;

// "observations", "companion-senses", "companion-conversations".
const std::vector<std::string>& KINDS();

struct Registered {
  std::string digest;               // the attempt's identity
  std::filesystem::path path;       // its published envelope
};

struct Due {
  std::string kind, batch_id;
};

struct Drained {
  long long completed = 0;
  std::vector<std::string> failed;   // one kind per failed attempt
  std::vector<std::string> reasons;  // the fixed text of each failure, aligned with failed
};

// Records the attempt (commits) and publishes its envelope under
// messages.spool_dir. Refuses "Invalid ingress kind", "Invalid ingress
// identity" (a batch id outside [A-Za-z0-9_-]{1,100}), "Ingress batch
// exceeds limit", "Ingress attempt identity conflict" (another payload for a
// done batch) and "Ingress digest changed during publication". Another
// payload for a pending batch keeps the first while its envelope exists,
// else re-keys the attempt with its counters reset. (`register` itself is a
// reserved word.)
Registered register_batch(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& kind,
                          const std::string& batch_id, const Json& payload);

// Applies the attempt once: reads it back through `ingress_batch` under
// native-ingress, runs apply and marks it done in one BEGIN IMMEDIATE
// transaction, then deletes the envelope. A done attempt returns its stored
// receipt without applying. "Unknown ingress attempt", "Ingress source
// identity mismatch"; the apply's own failure rolls everything back and
// passes through, the attempt staying pending.
Json process(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& kind,
             const std::string& batch_id, const Apply& apply, const ReadCall& read = default_read_call());

// One clean-up step (the leftover envelopes of up to 64 done rows), then the
// pending attempts due now, by retry_after (created_at when none),
// created_at, kind, batch_id. limit: an integer 1..128, else "Invalid
// ingress batch limit".
std::vector<Due> pending(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& limit = DEFAULT_LIMIT);

// Processes every due attempt with the apply registered for its kind. A
// failed attempt ("Pending ingress payload not published", "Unknown ingress
// source", or the apply's or the read's failure) is counted, delayed by
// retry_delay and kept; the others go on. A database error of the
// bookkeeping itself ends the drain.
Drained drain(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& limit = DEFAULT_LIMIT,
              const ReadCall& read = default_read_call());

// Seconds before the retry after the n-th failure: min(21600, 30 * 2^min(n-1, 10)).
std::int64_t retry_delay(std::int64_t failures);

// The apply drain uses for a kind; an empty function removes it. A kind with
// none fails its attempts as "Unknown ingress source".
void set_apply(const std::string& kind, Apply apply);

// Test seam: called at "acquired" (the envelope read back, before the
// transaction) and "committed" (after the commit, before the deletion).
void set_step_hook_for_testing(std::function<void(std::string_view step)> hook);

}  // namespace kavio::mcp::ingress
