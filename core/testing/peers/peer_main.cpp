#include "testing/peers/peer_main.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kavio::testing::peers {

void peer_init() {
  // A death signal follows the thread that forked us, and the core starts
  // some of these programs from a connection's short-lived thread: watch the
  // parent process instead, and end once it is gone.
  const pid_t parent = ::getppid();
  if (parent == 1) std::_Exit(2);
  ::signal(SIGPIPE, SIG_IGN);
  std::thread([parent] {
    while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::_Exit(2);
  }).detach();
}

bool input_is_pipe() {
  struct stat st {};
  return ::fstat(0, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

void wait_for_input_end() {
  // Only a pipe from the test's helper is watched: a program started by the
  // core itself may get /dev/null, and would otherwise exit at once.
  if (!input_is_pipe())
    for (;;) ::pause();
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
}

void announce_port(int port, bool exit_at_input_end) {
  std::printf("PORT %d\n", port);
  std::fflush(stdout);
  if (!exit_at_input_end || !input_is_pipe()) return;
  std::thread([] {
    wait_for_input_end();
    std::_Exit(0);
  }).detach();
}

std::filesystem::path program_dir() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : self.parent_path();
}

void peer_refuse(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

std::map<std::string, std::string> peer_options(int argc, char** argv, const std::string& who,
                                                std::initializer_list<const char*> known) {
  std::map<std::string, std::string> out;
  for (int i = 1; i + 1 < argc; i += 2) {
    bool ok = false;
    for (const char* name : known) ok = ok || std::strcmp(argv[i], name) == 0;
    if (!ok) peer_refuse(who + ": unknown argument " + argv[i]);
    out[argv[i]] = argv[i + 1];
  }
  return out;
}

}  // namespace kavio::testing::peers
