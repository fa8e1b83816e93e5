// The message spool: the one hand-over point between every outside reader
// and the intake. Producers append whole files per source (`write_batch`,
// `touch_heartbeat`); one record gate (`ingest_line`) turns each line into
// a `messages` row once per (source, record id); the direct pass
// (`ingest_spool`) consumes the folders of the registry's sources, moves
// each committed file to done/ and prunes done/ after DONE_KEEP_DAYS.
//
// Spool content is data, never a failure: a bad line is skipped, kept under
// rejected/ with its reason, and its file still moves. Only a database error keeps a file in place (its
// rows rolled back) and stops the pass. Symbolic links in the spool are
// never followed: a linked folder or batch stays where it is.
//
// Every function works on the caller's connection and thread. ingest_line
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

#include "connectors/messages/settings.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::connectors::messages::spool {

inline constexpr int DONE_KEEP_DAYS = 7;
// No batch file of the core's writer grows beyond this; the native reader
// refuses files above 4 MiB, and one such file would stall its source.
inline constexpr std::size_t MAX_BATCH_BYTES = 1u << 20;
const std::vector<std::string>& REQUIRED();   // source, source_record_id, sender_raw, ts, body

// Creates <root>/<source>/ (0700) if needed and creates or re-stamps its
// .heartbeat (0600).
void touch_heartbeat(const SpoolSettings& spool, const std::string& source);

// Writes the records as readable JSON lines (keys in record order, non-ASCII
// escaped) to <32 hex>.part, created exclusively without following links,
// fsyncs it, renames it to <32 hex>.ndjson, fsyncs the folder, then touches
// the heartbeat. Records are split over as many files as keep each within
// MAX_BATCH_BYTES; a single record above it is left out with one line on
// standard error naming only the source. Returns the files written in order.
// Callers pass non-empty lists.
std::vector<std::filesystem::path> write_batch(const SpoolSettings& spool, const std::string& source,
                                               const std::vector<nlohmann::ordered_json>& records);

// What the record gate did with one line.
enum class LineOutcome { Inserted, Duplicate, Rejected, DatabaseError };

// Why the gate refused a line: fixed codes, kept beside the refused line.
inline constexpr const char* REFUSED_BLANK = "blank";
inline constexpr const char* REFUSED_INVALID_UTF8 = "invalid_utf8";
inline constexpr const char* REFUSED_INVALID_JSON = "invalid_json";
inline constexpr const char* REFUSED_NOT_AN_OBJECT = "not_an_object";
inline constexpr const char* REFUSED_MISSING_FIELD = "missing_field";
inline constexpr const char* REFUSED_WRONG_TYPE = "wrong_type";
inline constexpr const char* REFUSED_PROVIDER_IDENTITY = "invalid_provider_identity";
inline constexpr const char* REFUSED_TS_NOT_TEXT = "ts_not_text";
inline constexpr const char* REFUSED_TS_NOT_UTC = "ts_not_utc";
inline constexpr const char* REFUSED_TS_INVALID = "ts_invalid";

// What the spool could not take is kept in <source>/rejected/ (0700): whole
// refused batch files under their own names, and each refused line of a
// consumed batch in <name>.lines (0600), one JSON object a line:
// {"number": <1-based line number>, "reason": <code>, "line": <text>}.
// Everything there is pruned like done/, after DONE_KEEP_DAYS.
inline constexpr const char* REJECTED_DIR = "rejected";
inline constexpr const char* REJECTED_LINES_SUFFIX = ".lines";

struct RefusedLine {
  std::size_t number = 0;
  std::string reason;
  std::string line;
};

// Writes <source_dir>/rejected/<name>.lines (temp file, fsync, rename), so a
// batch read again after a crash replaces it instead of doubling it. An
// empty list writes nothing. Refuses to write through a link.
void keep_refused_lines(const std::filesystem::path& source_dir, const std::string& name,
                        const std::vector<RefusedLine>& lines);

// Moves <source_dir>/<name> into rejected/ and stamps it now, so it is kept
// DONE_KEEP_DAYS from its refusal. False when the file is gone or a link.
bool set_batch_aside(const std::filesystem::path& source_dir, const std::string& name);

// Deletes rejected/ entries older than DONE_KEEP_DAYS (links are left alone).
void prune_rejected_folder(const std::filesystem::path& source_dir, const util::Clock& clock);

// Refusals of the last 24 hours in <source_dir>/rejected/: whole files and
// refused lines.
struct Refusals {
  long long files = 0;
  long long lines = 0;
  bool any() const { return files > 0 || lines > 0; }
};
Refusals recent_refusals(const std::filesystem::path& source_dir, const util::Clock& clock);

// The heartbeat note for them: "2 refused file(s) and 4 refused line(s) in
// the last day" (either part alone when the other is zero); "" for none.
std::string refusals_note(const Refusals& r);

// Whether one "; "-separated clause of a heartbeat note is such a note.
bool is_refusals_clause(std::string_view clause);

// `note` with its refusal clauses replaced by `refusals` (appended last, none
// when empty); the other clauses keep their order.
std::string with_refusals(std::string_view note, const std::string& refusals);

// The record gate with its statements prepared once, for a consumer of many
// lines on one connection (the native spool consumer).
class LineGate {
 public:
  explicit LineGate(store::Db& con);
  ~LineGate();
  LineGate(const LineGate&) = delete;
  LineGate& operator=(const LineGate&) = delete;
  // A database error is LineOutcome::DatabaseError; never raises. A refused
  // line sets *why to its REFUSED_* code.
  LineOutcome run(std::string_view line, const std::string& source, const char** why = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Moves `file` into `dir` under `name`, or under `<stem>.<n><ext>` (the first
// free n from 1) when a file of that name is there already: a second batch
// of the same name never replaces the first. Returns the path it landed on;
// raises std::filesystem::filesystem_error when the move fails.
std::filesystem::path move_keeping_both(const std::filesystem::path& file, const std::filesystem::path& dir,
                                        const std::string& name);

// Deletes done/ batches older than DONE_KEEP_DAYS (links are left alone).
void prune_done_folder(const std::filesystem::path& done, const util::Clock& clock);

// One line through the gate, with its outcome; never raises.
LineOutcome ingest_line(store::Db& con, std::string_view line, const std::string& source);
// 1 when a new row was inserted, else 0. Never raises; does not commit.
int inserted_from_line(store::Db& con, std::string_view line, const std::string& source);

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
