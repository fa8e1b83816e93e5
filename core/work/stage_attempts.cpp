/*
 * Keeps one row per stage and item in the table stage_attempts. A failure raises the row's count
 * and moves its retry time, a success deletes the row, and the check made before a new try only
 * reads it. Where the table does not exist, nothing is recorded and no item is held back.
 */
#include "work/stage_attempts.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "store/db.hpp"

namespace kavio::work::stage_attempts {

bool waiting(store::Db& con, const std::string& stage, const std::string& item, util::Instant now) {
  if (!con.has_table("stage_attempts")) return false;
  const auto retry = con.scalar_text("SELECT retry_at FROM stage_attempts WHERE stage = ? AND item = ?", {stage, item});
  // Both sides are ISO UTC text compared as strings, so this relies on iso_utc writing a form that
  // sorts by time.
  return retry && *retry > util::iso_utc(now);
}

void failed(store::Db& con, const std::string& stage, const std::string& item, const std::string& type_name,
            util::Instant now) {
  if (!con.has_table("stage_attempts")) return;
  const long long attempts =
      con.scalar_int("SELECT attempts FROM stage_attempts WHERE stage = ? AND item = ?", {stage, item}).value_or(0) + 1;
  // The exponent stops at 5: attempts 1 to 5 wait 1, 2, 4, 8 and 16 hours, and from the sixth on
  // the 32 is cut to 24.
  const long long hours = std::min<long long>(24, 1LL << std::min<long long>(attempts - 1, 5));
  con.exec("INSERT INTO stage_attempts(stage, item, attempts, retry_at, failure) VALUES (?, ?, ?, ?, ?) "
           "ON CONFLICT(stage, item) DO UPDATE SET attempts = excluded.attempts, retry_at = excluded.retry_at, "
           "failure = excluded.failure",
           {stage, item, attempts, util::iso_utc(now + std::chrono::hours(hours)), type_name});
  con.commit();
}

void succeeded(store::Db& con, const std::string& stage, const std::string& item) {
  if (!con.has_table("stage_attempts")) return;
  con.exec("DELETE FROM stage_attempts WHERE stage = ? AND item = ?", {stage, item});
  con.commit();
}

std::string type_name(const std::exception& e) {
  const char* raw = typeid(e).name();
  int status = 0;
  // The demangled buffer comes from malloc, so it must go back through free and not delete.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && out ? out.get() : raw;
  // The last name of a qualified type: no namespace of the build.
  if (const auto pos = name.rfind("::"); pos != std::string::npos) name = name.substr(pos + 2);
  return name;
}

}  // namespace kavio::work::stage_attempts
