#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/cli.hpp"
#include "util/environment.hpp"

int main(int argc, char** argv) {
  // Started by the desktop shell: end with it. It may have died before it
  // armed our death signal, and then our parent is already another process.
  if (const auto shell = kavio::util::env_get("KAVIO_SHELL_PID")) {
    const long pid = std::strtol(shell->c_str(), nullptr, 10);
    ::unsetenv("KAVIO_SHELL_PID");  // our own children have another parent
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (pid > 0 && ::getppid() != pid) {
      std::fputs("quendo: the desktop shell that started this core has ended\n", stderr);
      return 1;
    }
    // Our children (a code change run among them) learn which process the
    // shell supervises, so a restart can end it and let the shell start it anew.
    if (pid > 0) {
      const std::string mark = std::to_string(::getpid()) + ":" + std::to_string(pid);
      ::setenv("KAVIO_SUPERVISED_CORE", mark.c_str(), 1);
    }
  }
  return kavio::cli::main_entry(argc, argv);
}
