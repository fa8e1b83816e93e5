// Window server under wrk, beside nginx serving the same file: runs
// bench/webserver/run-wrk.sh against this build's bench host.
#include <filesystem>
#include <iostream>

#include "util/process.hpp"

int main() {
  const auto script = std::filesystem::path(__FILE__).parent_path() / "webserver" / "run-wrk.sh";
  kavio::util::ProcessOptions o;
  o.capture_output = false;
  o.timeout = std::chrono::minutes(5);
  const auto r = kavio::util::run_process({"bash", script.string(), KAVIO_BUILD_DIR}, o);
  if (r.exit_code != 0) std::cerr << "webserver_bench: run-wrk.sh ended with status " << r.exit_code << "\n";
  return r.exit_code == 0 ? 0 : 1;
}
