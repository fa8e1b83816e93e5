// Refused sense readings: per connector, how many readings its intake
// refused and why (a fixed reason code such as `future_timestamp`), kept in
// one sys_kv record `sense.refused.<connector>` so the source's row can show
// them. Counts and codes only, never the reading itself.
//
// Contract: record() opens the implicit transaction (the caller commits with
// its own unit of work); read() never writes.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::context::refusals {

inline constexpr const char* KEY_PREFIX = "sense.refused.";

void record(store::Db& con, const util::Clock& clock, std::string_view connector, std::string_view reason);

// {"total": n, "reasons": {code: n, ...}, "last_reason", "last_at"}, or null
// when nothing was refused.
nlohmann::ordered_json read(store::Db& con, std::string_view connector);

}  // namespace kavio::context::refusals
