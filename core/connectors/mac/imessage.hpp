// The Messages reader: pages of new rows of a private copy of
// ~/Library/Messages/chat.db become `imessage` spool batches. A store whose
// size and modification time (with its write-ahead log) have not changed
// since the last complete read is not even copied. The cursor (the highest
// row id read) is saved only after the batch file is written, so a run that
// stops in between reads the same rows again, which the spool's record gate
// drops as duplicates. Works on the caller's connection; commits.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"
#include "util/clock.hpp"

namespace kavio::connectors::mac::imessage {

inline constexpr const char* SOURCE = "imessage";
inline constexpr const char* STORE = "Library/Messages/chat.db";
inline constexpr const char* CURSOR_KEY = "mac.imessage.last_rowid";
inline constexpr const char* STAMP_KEY = "mac.imessage.store_stamp";
inline constexpr int FIRST_READ_DAYS = 3;
inline constexpr int PAGE_ROWS = 2000;
inline constexpr int MAX_ROWS = 20000;
inline constexpr std::int64_t NANOSECOND_THRESHOLD = 100000000000LL;
// 2001-01-01T00:00:00Z in Unix seconds.
inline constexpr std::int64_t APPLE_EPOCH = 978307200;

// A stored time (seconds, or nanoseconds above the threshold) after the
// store's epoch; none for a value that is no number or is 0 or less.
std::optional<util::Instant> apple_time(const store::Value& value);

// The text held in a serialised attributed string, or "" for anything that
// does not fit its shape. Undecodable bytes become U+FFFD.
std::string decode_attributed_body(std::string_view blob);

// The spool record of one row of read_rows; none for a reaction, a group
// rename, an attachment alone, or a row without time, guid or sender.
std::optional<nlohmann::ordered_json> to_record(const store::Row& row);

// One page of messages after `after_rowid`, ordered by row id, at most
// `limit`, with their handle and first chat; with `since`, only messages at
// or after it. DatabaseFailure when the store has no `message` table.
std::vector<store::Row> read_rows(store::Db& db, std::int64_t after_rowid, const std::optional<util::Instant>& since,
                                  int limit = PAGE_ROWS);

// "<mtime ns>:<size>" of the store and of its -wal ("-" when absent), joined by "|".
std::string store_stamp(const std::filesystem::path& store);

using OnRecords = std::function<void(const std::vector<nlohmann::ordered_json>& records)>;

// The number of records written to the spool.
long long collect(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                  const std::optional<std::filesystem::path>& home = std::nullopt, int since_days = FIRST_READ_DAYS,
                  int max_rows = MAX_ROWS, const OnRecords& on_records = {});

}  // namespace kavio::connectors::mac::imessage
