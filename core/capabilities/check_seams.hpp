// What the capability checks read from the packaged private model and from
// the self-modification lane's sandbox.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>

namespace kavio::capabilities::seams {

// The packaged private model's public set-up status ({"managed": false}
// without a packaged engine). A failure to obtain it makes the managed
// set-up reading give no row.
nlohmann::ordered_json local_model_public_status(const nlohmann::ordered_json& cfg);

// What the lane's sandbox check found on this machine: each requirement the
// box showed, and when not ok the reason the lane refuses with.
struct SandboxReading {
  bool ok = false;
  std::string detail;
  bool caps_dropped = false, unprivileged = false, new_session = false, die_with_parent = false;
};
// The check runs a real box, so the one installed is bounded in time; the
// configuration mapping names the box's identity.
using SandboxCheck = std::function<SandboxReading(const nlohmann::ordered_json& cfg)>;
void set_code_sandbox_check(SandboxCheck check);
bool code_sandbox_check_installed();
// None while no check is installed: nothing was looked at.
std::optional<SandboxReading> code_sandbox_reading(const nlohmann::ordered_json& cfg);

}  // namespace kavio::capabilities::seams
