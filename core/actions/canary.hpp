// The canary after a merged code change: while its marker is armed, each
// check asks whether the running build carries the merge and answers; the
// first healthy check clears the marker, an unhealthy one past the deadline
// reverts the merge, rebuilds, tests and installs the reverted tree,
// restarts the programs, starts the cooldown and tells the owner.
// Works on the caller's connection (no open transaction); keeps no lock: an
// armed marker already stops every new run of the lane.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

#include "actions/executors/code.hpp"
#include "deliver/push.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::actions::canary {

using Health = std::function<bool(store::Db&, const nlohmann::ordered_json& cfg, const nlohmann::ordered_json& marker)>;

// GET /api/product on serve.port within 3 s: healthy only on 200 with a
// core_version whose build metadata starts with the merge's first 12 hex
// digits. A marker without serve among its daemons is healthy at once.
bool default_health(store::Db& con, const nlohmann::ordered_json& cfg, const nlohmann::ordered_json& marker);

struct CanaryDeps {
  Health health;                                  // empty: default_health
  executors::code::ServiceRestarter restart;      // empty: the lane's restart
  std::optional<std::string> repo_root;           // none: the lane's root
  // The reverted tree's build, test and install; empty: the lane's redeploy.
  std::function<void(const CodeChangeSettings& set, const std::string& repo, const std::string& commit)> redeploy;
};

std::string run_canary(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                       const deliver::Push& push, const CanaryDeps& deps = {});

}  // namespace kavio::actions::canary
