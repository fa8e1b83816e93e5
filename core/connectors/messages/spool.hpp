// The message spool: the one hand-over point between every outside reader
// and the intake. Producers append whole files per source (`write_batch`,
// `touch_heartbeat`); one record gate (`_ingest_line`) turns each line into
// a `messages` row once per (source, record id); the direct pass
// (`ingest_spool`) consumes the folders of the registry's sources, moves
// each committed file to done/ and prunes done/ after DONE_KEEP_DAYS.
//
// Spool content is data, never a failure: a bad line is skipped and counted
// and its file still moves. Only a database error keeps a file in place (its
// rows rolled back) and stops the pass. Symbolic links in the spool are
// never followed: a linked folder or batch stays where it is.
//
// Every function works on the caller's connection and thread. _ingest_line
// leaves committing to its caller; ingest_records and ingest_spool commit.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::connectors::messages::spool {

inline constexpr int DONE_KEEP_DAYS = 7;
// No batch file of the core's writer grows beyond this; the native reader
// refuses files above 4 MiB, and one such file would stall its source.
inline constexpr std::size_t MAX_BATCH_BYTES = 1u << 20;
const std::vector<std::string>& REQUIRED();   // source, source_record_id, sender_raw, ts, body

// The spool root: messages.spool_dir with a leading "~" expanded.
std::filesystem::path spool_dir(const nlohmann::ordered_json& cfg);

// Creates <root>/<source>/ (0700) if needed and creates or re-stamps its
// .heartbeat (0600).
void touch_heartbeat(const nlohmann::ordered_json& cfg, const std::string& source);

// Writes the records as readable JSON lines (keys in record order, non-ASCII
// escaped) to <32 hex>.part, created exclusively without following links,
// fsyncs it, renames it to <32 hex>.ndjson, fsyncs the folder, then touches
// the heartbeat. Records are split over as many files as keep each within
// MAX_BATCH_BYTES; a single record above it is left out with one line on
// standard error naming only the source. Returns the files written in order.
// Callers pass non-empty lists.
std::vector<std::filesystem::path> write_batch(const nlohmann::ordered_json& cfg, const std::string& source,
                                               const std::vector<nlohmann::ordered_json>& records);

// What the record gate did with one line.
enum class LineOutcome { Inserted, Duplicate, Rejected, DatabaseError };

// The record gate with its statements prepared once, for a consumer of many
// lines on one connection (the native spool consumer).
class LineGate {
 public:
  explicit LineGate(store::Db& con);
  ~LineGate();
  LineGate(const LineGate&) = delete;
  LineGate& operator=(const LineGate&) = delete;
  // A database error is LineOutcome::DatabaseError; never raises.
  LineOutcome run(std::string_view line, const std::string& source);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Deletes done/ batches older than DONE_KEEP_DAYS (links are left alone).
void prune_done_folder(const std::filesystem::path& done, const util::Clock& clock);

// One line through the gate, with its outcome; never raises.
LineOutcome ingest_line(store::Db& con, std::string_view line, const std::string& source);
// 1 when a new row was inserted, else 0. Never raises; does not commit.
int _ingest_line(store::Db& con, std::string_view line, const std::string& source);

// Collection allowed: the source's permission row (accounts::permission).
bool _collect_allowed(store::Db& con, const std::string& source);

// For a producer that has just appended the same records to the spool: 0
// unless collection is allowed and the module gate passes; otherwise each
// record goes through the gate and the rows are committed once. A database
// error rolls the records back and counts 0 (the spool file stays and is
// consumed later).
long long ingest_records(store::Db& con, const std::string& source, const std::vector<nlohmann::ordered_json>& records,
                         const util::Clock& clock);

// Test seam: called after a file's rows are committed and before the file
// moves to done/.
struct SpoolHooks {
  std::function<void(const std::filesystem::path& file)> after_commit;
};

// The direct pass over the registry's source folders (ascending id): new
// rows committed per file. A database error rolls back the file in hand,
// leaves it in the spool and is raised; file-system errors are raised too
// (rows already committed stay).
long long ingest_spool(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                       const SpoolHooks& hooks = {});

// Mirrors <source>/.heartbeat and <source>/.needs-pairing into `heartbeats`
// under the source's connector. Does not commit.
void _sync_heartbeat(store::Db& con, const std::string& source, const std::filesystem::path& hb);

}  // namespace kavio::connectors::messages::spool
