// The question inbox's side of tomorrow's work case: installs the planner
// question road (admit, withdraw) and the persona stance into the case's
// hooks. Called once at start-up, before any thread runs.
#pragma once

namespace kavio::inbox {

void install_planning_hooks();

}  // namespace kavio::inbox
