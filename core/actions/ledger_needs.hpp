// What the action outbox (actions/ledger.hpp) reads from the program it runs
// in, handed over once at start-up by the app. A header of its own: the
// outbox's, which most rooms include, does not change with it.
#pragma once

#include <string>

namespace kavio::actions::ledger {

struct Needs {
  // The program that answers `action send <id>`: a code lane row runs in a
  // process of its own started from it. Empty: such rows are not started and
  // execute_ready reports each as an error.
  std::string send_command;
};
void init(Needs needs);
// The program init handed over; empty before.
std::string send_command();

}  // namespace kavio::actions::ledger
