// A stand-in for signal-cli: prints the script's JSON lines, then exits
// with the chosen status after the chosen time. Script: {"runs": [run, ...]}
// (in order, the last repeating) or one run: {"lines": [object or raw text],
// "stderr", "exit_code", "duration_ms"}. Each run logs its argv and the
// names of its environment variables.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "testing/peers/fake_tool_main.hpp"

using namespace kavio::testing::peers;
using tool::json;

int main(int argc, char** argv) {
  peer_init();
  json script = tool::load_script("signal-cli", {"runs", "lines", "stderr", "exit_code", "duration_ms"});
  const long n = tool::next_run("signal-cli");
  std::vector<std::string> env_names;
  for (char** e = environ; *e; ++e) env_names.emplace_back(std::string(*e).substr(0, std::string(*e).find('=')));
  std::sort(env_names.begin(), env_names.end());
  tool::log_run("signal-cli",
                {{"run", n}, {"argv", std::vector<std::string>(argv + 1, argv + argc)}, {"env_names", env_names}});
  json run = script;
  if (script.contains("runs")) {
    if (!script["runs"].is_array() || script["runs"].empty()) peer_refuse("fake signal-cli: runs must be a non-empty list");
    run = script["runs"][std::min<std::size_t>(static_cast<std::size_t>(n), script["runs"].size() - 1)];
  }
  for (auto& [k, v] : run.items())
    if (k != "lines" && k != "stderr" && k != "exit_code" && k != "duration_ms")
      peer_refuse("fake signal-cli: unknown scripted behaviour: " + k);
  const auto start = std::chrono::steady_clock::now();
  if (run.contains("stderr")) std::cerr << run["stderr"].get<std::string>() << std::flush;
  for (auto& l : run.value("lines", json::array())) std::cout << (l.is_string() ? l.get<std::string>() : l.dump()) << "\n";
  std::cout.flush();
  std::this_thread::sleep_until(start + std::chrono::milliseconds(run.value("duration_ms", 0L)));
  return run.value("exit_code", 0);
}
