/*
 * Lets the capability checks reach the packaged model's set-up status and a replaceable sandbox
 * check, held as one process-wide function that is set through the setter or the seam and answers
 * nothing while it is empty.
 */
#include "capabilities/check_seams.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "llm/local_model_setup.hpp"
#include "util/seams.hpp"

namespace kavio::capabilities::seams {

nlohmann::ordered_json local_model_public_status(const nlohmann::ordered_json&) {
  // The status file only: a collection must not probe another engine here.
  return llm::local_model_setup::public_status();
}

namespace {
SandboxCheck& sandbox_check() {
  static SandboxCheck check;
  return check;
}
}  // namespace

void set_code_sandbox_check(SandboxCheck check) { sandbox_check() = std::move(check); }
KAVIO_SEAM("capabilities.code_sandbox_check", sandbox_check());

bool code_sandbox_check_installed() { return static_cast<bool>(sandbox_check()); }

std::optional<SandboxReading> code_sandbox_reading(const nlohmann::ordered_json& cfg) {
  // Works on a copy, so the function tested for emptiness is the one called.
  const SandboxCheck check = sandbox_check();
  if (!check) return std::nullopt;
  return check(cfg);
}

}  // namespace kavio::capabilities::seams
