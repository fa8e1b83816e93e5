/*
 * Loads a thread's cases with one query, then filters them in C++ through the same predicate that
 * callers can apply to a single row.
 */
#include "threads/thread_cases.hpp"

#include "store/db.hpp"

namespace kavio::threads {

bool internal_case(const store::Row& c) {
  const store::Value* v = c.find("work_key");
  const auto* key = v ? std::get_if<std::string>(v) : nullptr;
  // rfind at position 0 tests for a prefix; a missing or non-text key counts as not internal.
  return key && (key->rfind("standing-duty:", 0) == 0 || key->rfind("tomorrow-plan:", 0) == 0);
}

std::vector<store::Row> thread_cases(store::Db& con, std::int64_t node) {
  std::vector<store::Row> out;
  for (auto& c : con.query("SELECT * FROM responsibilities WHERE source_node_id = ?1 OR thread_node_id = ?1 ORDER BY id",
                           {node}))
    if (!internal_case(c)) out.push_back(std::move(c));
  return out;
}

}  // namespace kavio::threads
