/*
 * Records, per source, an arrival time and a state string that is only compared for equality,
 * never interpreted. Source names are checked before a key is built, so an unknown one throws
 * before the store is touched. One entry point stamps the time unconditionally; the other lets a
 * caller's probe judge the stored state first.
 */
#include "context/arrival.hpp"

#include <algorithm>

#include "store/db.hpp"
#include "util/errors.hpp"

namespace kavio::context::arrival {

const std::vector<std::string>& SOURCES() {
  static const std::vector<std::string> s = {"messages", "calendar", "device", "feedback"};
  return s;
}

namespace {
void check(const std::string& source) {
  const auto& s = SOURCES();
  if (std::find(s.begin(), s.end(), source) != s.end()) return;
  std::string names;
  for (std::size_t i = 0; i < s.size(); ++i) names += (i ? ", " : "") + ("'" + s[i] + "'");
  throw util::ValueError("unknown arrival source '" + source + "'; one of (" + names + ")");
}
}  // namespace

std::string key(const std::string& source) {
  check(source);
  return "arrival." + source;
}

std::string state_key(const std::string& source) {
  check(source);
  return "arrival_state." + source;
}

void mark(store::Db& con, const util::Clock& clock, const std::string& source) {
  const std::string k = key(source);
  store::kv_set(con, k, util::iso_utc(clock.now()));
  con.commit();
}

bool mark_if_changed(store::Db& con, const util::Clock& clock, const std::string& source, const Probe& probe) {
  const std::string k = key(source), sk = state_key(source);
  const std::optional<std::string> stored = store::kv_get(con, sk);
  const auto [arrived, current] = probe(stored);
  // Independent of arrived: a new state without an arrival is saved yet returns false, and an
  // arrival with the same state refreshes only the marker. A first observation counts as changed,
  // even if current is empty.
  const bool changed = !stored || *stored != current;
  if (!arrived && !changed) return false;
  try {
    // The marker first: if it cannot be written the state stays behind and
    // the change is seen again next run.
    if (arrived) store::kv_set(con, k, util::iso_utc(clock.now()));
    if (changed) store::kv_set(con, sk, current);
    con.commit();
  } catch (...) {
    // Drops a marker already written when the state write or commit fails, so neither is kept
    // alone.
    if (con.in_transaction()) con.rollback();
    throw;
  }
  return arrived;
}

}  // namespace kavio::context::arrival
