/*
 * Puts a gate before a source read and an arrival marker after it; a closed gate costs only that
 * read, a failed marker only a stderr line.
 */
#include "jobs/module_read.hpp"

#include <iostream>

#include "modules/scope.hpp"
#include "store/db.hpp"

namespace kavio::jobs {

std::function<bool(store::Db&)> module_read(const util::Clock& clock, const std::string& source) {
  // Holds the clock by reference, so the clock must outlive the returned function.
  return [&clock, source](store::Db& con) {
    if (modules::scope::gate(con, clock, source)) return true;
    std::cerr << "quendo: " << source << " not read: no module reads it" << std::endl;
    return false;
  };
}

void mark_arrival(store::Db& con, const util::Clock& clock, const std::string& source,
                  const context::arrival::Probe& probe) {
  try {
    if (probe) context::arrival::mark_if_changed(con, clock, source, probe);
    else context::arrival::mark(con, clock, source);
  } catch (const std::exception& e) {
    // A rollback that throws is swallowed, so the first error still gets reported.
    try {
      if (con.in_transaction()) con.rollback();
    } catch (const std::exception&) {
    }
    std::cerr << "quendo: " << source << " arrival marker failed: " << e.what() << std::endl;
  }
}

}  // namespace kavio::jobs
