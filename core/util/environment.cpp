/*
 * Answers variable reads from whichever environment an atomic pointer names, at first the
 * process's own. ScopedEnvironment swaps that pointer and later puts the former one back, so
 * nested overrides must end in reverse order.
 */
#include "util/environment.hpp"

#include <atomic>
#include <cstdlib>

extern char** environ;

namespace kavio::util {

namespace {
std::atomic<const Environment*>& in_force() {
  // Set up on the first call, so the pointer is valid even when another file's static initialiser
  // reads a variable.
  static std::atomic<const Environment*> current{&process_environment()};
  return current;
}
}  // namespace

std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::map<std::string, std::string> ProcessEnvironment::all() const {
  std::map<std::string, std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // Cut at the first '=', so "A=b=c" gives A the value "b=c".
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    // The first of a repeated name wins, as getenv answers.
    out.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
  auto it = vars_.find(std::string(name));
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

const Environment& process_environment() {
  static const ProcessEnvironment real;
  return real;
}

const Environment& environment() { return *in_force().load(std::memory_order_acquire); }

ScopedEnvironment::ScopedEnvironment(const Environment& replacement)
    : previous_(in_force().exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedEnvironment::~ScopedEnvironment() { in_force().store(previous_, std::memory_order_release); }

}  // namespace kavio::util
