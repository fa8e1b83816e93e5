// A migrated database copy and a fixed clock for the graph room's tests, and
// the path index the program installs.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "graph/path_index.hpp"
#include "graph/utility.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"
#include "util/testing.hpp"

namespace kavio::graph::testing {

inline util::Instant at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0) {
  using namespace std::chrono;
  return util::Instant(sys_days(year{y} / month{mo} / day{d}) + hours(h) + minutes(mi));
}

struct GraphDb {
  kavio::util::testing::TempDir dir;
  std::string path = store::testing::fresh_db_copy(dir.path());
  store::Db con = store::Db::open(path);
  util::FixedClock clock{at(2025, 3, 1, 9, 0)};

  std::int64_t count(const std::string& sql) { return con.scalar_int(sql).value_or(-1); }
};

// The graph's path index behind `query`, as the program installs it, for the
// life of the object; none after it.
struct InstalledPathIndex {
  InstalledPathIndex() { utility::set_path_finder(path_index::find_paths); }
  ~InstalledPathIndex() { utility::set_path_finder(nullptr); }
  InstalledPathIndex(const InstalledPathIndex&) = delete;
  InstalledPathIndex& operator=(const InstalledPathIndex&) = delete;
};

}  // namespace kavio::graph::testing
