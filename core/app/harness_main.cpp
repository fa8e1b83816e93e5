// kavio-harness's entry: the program assembled as kavio-core is, so every
// call sees the same wiring and a plan it publishes reaches this program's
// own action server.
#include <string>
#include <vector>

#include "app/app.hpp"
#include "assistant/harness.hpp"

int main(int argc, char** argv) {
  if (auto status = kavio::app::build(kavio::app::Road{"harness", ""})) return *status;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto status = kavio::app::own_action_server(args)) return *status;
  return kavio::assistant::harness::main(argc, argv);
}
