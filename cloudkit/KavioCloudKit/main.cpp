// KavioCloudKit: the companion mailbox helper the core supervises.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "KavioCloudKit/helper.hpp"

int main(int argc, char** argv) {
  // The helper lives only as long as the core that started it: a core that
  // is killed leaves no helper behind holding its log.
  // A core killed before the request took hold has already handed its
  // children to init: a helper born an orphan ends at once.
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (parent == 1 || getppid() != parent) _exit(0);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  kavio::cloudkit::set_process_arguments(args);
  std::map<std::string, std::string> env;
  const bool empty = environ == nullptr || environ[0] == nullptr;
  for (char** e = environ; e && *e; ++e) {
    const std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  const int rc = kavio::cloudkit::CloudKitHelper::main(args, env, empty, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  // Transport timers may still be sleeping on detached threads: leave
  // without running the destructors they could race.
  _exit(rc);
}
