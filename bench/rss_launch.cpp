// Starts one program and reports its peak resident set. Linux carries a
// process's peak into the program it starts across exec, so a program started
// straight from a benchmark that holds a large profile reports the
// benchmark's peak as its own; started from this small one, it reports its
// own.
// Usage: rss_launch_bench_host REPORT_FILE PROGRAM [ARG...]
// Writes the program's peak (ru_maxrss, KiB) to REPORT_FILE and exits with
// its code, 128+signal when a signal ended it, 127 when it could not start.
// The program dies with this process.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: rss_launch_bench_host REPORT_FILE PROGRAM [ARG...]\n");
    return 2;
  }
  const pid_t self = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("rss_launch_bench_host: fork");
    return 127;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != self) ::_exit(127);   // the launcher ended before the line above
    ::execvp(argv[2], argv + 2);
    std::perror(argv[2]);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0)
    if (errno != EINTR) return 127;
  if (std::FILE* f = std::fopen(argv[1], "w")) {
    std::fprintf(f, "%ld\n", usage.ru_maxrss);
    std::fclose(f);
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}
