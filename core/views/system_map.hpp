// The window's "Inside Kavio" map: ten sections of the parts that make up the
// assistant, projected from the merged configuration, row counts and the
// capability registry's last stored snapshot (never refreshed here: that
// runs probes). Only reads, on the caller's connection. The reply carries no
// secret, no message text, no vault value and no file path: configuration
// values that are credentials or addresses only ever show as "configured".
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace kavio::store { class Db; }

namespace kavio::views::system_map {

// live_cfg: the server's live configuration; DEFAULTS fill what it lacks.
nlohmann::ordered_json build(store::Db& con, const nlohmann::ordered_json& live_cfg);

}  // namespace kavio::views::system_map
