// Arrival markers: when real rows last arrived from one of the short-interval
// lanes, so a reader can name arrival as the cause of what it does. A marker
// is an instant and nothing else. Keys are addressed exactly, never by
// prefix (other "arrival." keys exist).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::context::arrival {

const std::vector<std::string>& SOURCES();   // messages, calendar, device, feedback

// "arrival.<source>" / "arrival_state.<source>"; ValueError "unknown arrival
// source '<source>'; one of (...)" for any other source.
std::string key(const std::string& source);
std::string state_key(const std::string& source);

// Upserts the marker with now and commits.
void mark(store::Db& con, const util::Clock& clock, const std::string& source);

// The probe gets the stored state (none on the first observation) and
// answers (arrived, current state).
using Probe = std::function<std::pair<bool, std::string>(const std::optional<std::string>& stored)>;

// Marker and state in one commit; writes nothing when nothing arrived and
// the state is unchanged. Returns whether something arrived.
bool mark_if_changed(store::Db& con, const util::Clock& clock, const std::string& source, const Probe& probe);

}  // namespace kavio::context::arrival
