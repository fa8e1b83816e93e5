#include "store/log_stamp.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kavio::store {

std::optional<LogStamp> log_stamp(sqlite3* db) {
  // Inside a transaction the connection reads its own snapshot and writes,
  // neither of which the header shows.
  if (!db || !sqlite3_get_autocommit(db)) return std::nullopt;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap)
    return std::nullopt;
  // Read through the connection's own handle (another descriptor's close
  // would drop this process's locks on the file). Only a file whose header
  // says write-ahead log has an index: mapping would open one otherwise.
  unsigned char h[20];
  if (file->pMethods->xRead(file, h, sizeof h, 0) != SQLITE_OK || h[18] != 2 || h[19] != 2) return std::nullopt;
  volatile void* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, 32 * 1024, 0, &region) != SQLITE_OK || !region) return std::nullopt;
  // A commit writes the second copy, then the first: the first read, a
  // barrier, then the second, and equal copies are one published header.
  const auto* words = static_cast<const volatile std::uint32_t*>(region);
  std::array<std::uint32_t, 12> first{}, second{};
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = words[i];
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = words[12 + i];
  if (first != second) return std::nullopt;
  LogStamp out;
  std::memcpy(out.data(), first.data(), out.size());
  if (out[12] == 0) return std::nullopt;   // not initialised
  return out;
}

}  // namespace kavio::store
