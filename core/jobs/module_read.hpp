// Helpers that wrap a job's work in the context layers: the module gate
// around one source read, and the arrival marker written after a lane's
// work is committed. Neither fails its lane on a closed gate or a failed
// marker.
#pragma once

#include <functional>
#include <string>

#include "context/arrival.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::jobs {

// Asks the module gate for source; when no enabled module reads it, prints
// "quendo: <source> not read: no module reads it" and answers false.
std::function<bool(store::Db&)> module_read(const util::Clock& clock, const std::string& source);

// The source's arrival marker (mark, or mark_if_changed with a probe); a
// failure prints "quendo: <source> arrival marker failed: <error>" and is
// otherwise ignored.
void mark_arrival(store::Db& con, const util::Clock& clock, const std::string& source,
                  const context::arrival::Probe& probe = {});

}  // namespace kavio::jobs
