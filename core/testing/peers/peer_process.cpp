/*
 * Runs child processes for tests in two ways: PeerProcess keeps a server alive until stop(), while
 * run_impl drives one program to its end and collects its output. Both resolve the program and
 * build its argument arrays before fork, give the child a process group of its own, and signal the
 * negative pid to reach what it started. A PeerProcess is told to end by closing its standard
 * input, and its standard-error file feeds the message that fail() throws. The file, port, polling
 * and TLS helpers support both.
 */
#include "testing/peers/peer_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kavio::testing::peers {

namespace fs = std::filesystem;

PeerDir::PeerDir(const std::string& prefix) {
  // mkdtemp replaces the six X's in place, so the template must be a writable string; the result
  // points into it and is copied to path_ before it goes away.
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  char* made = ::mkdtemp(tmpl.data());
  if (!made) throw PeerError("cannot make a temporary folder");
  ::chmod(made, 0700);
  path_ = made;
}

PeerDir::~PeerDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& bytes, bool executable) {
  // The mode given to open is cut by the umask and ignored for an existing file, so fchmod sets it
  // again on the open descriptor.
  const mode_t mode = executable ? 0700 : 0600;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw PeerError("cannot write " + path.string());
  ::fchmod(fd, mode);
  std::size_t off = 0;
  // write may take only part of the bytes: of 10000, a first call that takes 4096 leaves off at
  // 4096 and the next offers 5904. Empty content skips the loop and leaves an empty file.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) {
      ::close(fd);
      throw PeerError("cannot write " + path.string());
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

fs::path install_program(const std::string& built, const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  const fs::path target = dir / name;
  write_file(target, read_file(built), true);
  // read_file returns "" for a program it cannot read, so a missing build shows up here as an
  // empty target.
  if (fs::file_size(target) == 0) throw PeerError("cannot install " + name + " from " + built);
  return target;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The condition is tested before the deadline, so it runs at least once even with a timeout of
    // zero.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int window_port_from(int fd, std::string& seen, std::chrono::milliseconds timeout) {
  const std::string mark = "Kavio's Window: http://127.0.0.1:";
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (auto at = seen.find(mark); at != std::string::npos && seen.find('/', at + mark.size()) != std::string::npos)
      return std::atoi(seen.c_str() + at + mark.size());
    pollfd p{fd, POLLIN, 0};
    // Waiting at most 100 ms at a time lets the loop look at its deadline again while the core is
    // silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return 0;
    seen.append(chunk, static_cast<std::size_t>(n));
  }
  return 0;
}

namespace {

std::string find_program(const std::string& name) {
  // A name with a slash is taken as a path and returned unchecked; program_available tests it
  // itself, and the launchers leave it to execve.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return candidate.string();
  }
  // Servers are often installed in these folders, which an ordinary user's PATH may lack.
  for (const char* dir : {"/usr/sbin", "/sbin"}) {
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

}  // namespace

bool program_available(const std::string& name) {
  const std::string p = find_program(name);
  return !p.empty() && ::access(p.c_str(), X_OK) == 0;
}

// Binding with port 0 makes the kernel choose a port, which getsockname then reads back. Closing
// the socket frees it for the server to bind.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    throw PeerError("no free loopback port");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

PeerProcess::PeerProcess(PeerLaunch launch) : launch_(std::move(launch)) {
  if (launch_.argv.empty()) throw PeerError(launch_.name + ": no program");
  const std::string program = find_program(launch_.argv[0]);
  if (program.empty()) throw PeerError(launch_.name + ": program not found: " + launch_.argv[0]);
  if (launch_.stderr_file.empty()) throw PeerError(launch_.name + ": no standard-error file");

  // Everything the child touches is prepared before fork: only
  // async-signal-safe calls happen between fork and exec.
  std::vector<char*> argv;
  // These pointers refer to the strings inside launch_, which must not change before the fork.
  // execve needs the closing null pointer.
  for (auto& a : launch_.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (!launch_.env.empty()) {
    for (auto& e : launch_.env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  // A non-empty list replaces the whole environment: the peer then sees just those entries,
  // without the test's PATH or HOME.
  char* const* env = launch_.env.empty() ? environ : envp.data();

  // Close-on-exec keeps these ends out of programs that other threads start meanwhile. A stray
  // copy of the write end of `in` would stop the peer from seeing its input end when stop() closes
  // ours. dup2 clears the flag on the child's copies.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw PeerError(launch_.name + ": pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw PeerError(launch_.name + ": pipe failed");
  }
  const int err = ::open(launch_.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err < 0) throw PeerError(launch_.name + ": cannot open " + launch_.stderr_file.string());
  const pid_t parent = ::getpid();
  const char* cwd = launch_.cwd.empty() ? nullptr : launch_.cwd.c_str();
  // Without a port line to read, standard output joins standard error.
  const int out_target = launch_.prints_port ? out[1] : err;

  pid_ = ::fork();
  // Child and parent both call setpgid, so the group exists whichever of them runs first, and a
  // later kill of -pid_ finds it.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in[0], 0);
    ::dup2(out_target, 1);
    ::dup2(err, 2);
    ::close_range(3, ~0U, 0);
    // A blocked-signal mask survives exec. Clearing it lets SIGTERM reach a peer even when the
    // starting thread had it blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (cwd && ::chdir(cwd) != 0) ::_exit(2);
    ::execve(program.c_str(), argv.data(), env);
    static const char msg[] = "exec failed\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(2);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err);
  // Held open for as long as the peer should run, since closing it is the request to end.
  stdin_fd_ = in[1];
  if (pid_ < 0) {
    ::close(out[0]);
    ::close(stdin_fd_);
    stdin_fd_ = -1;
    throw PeerError(launch_.name + ": fork failed");
  }
  ::setpgid(pid_, pid_);

  // port_ stays 0 here and nothing has been awaited; the caller knows the port and uses
  // wait_ready.
  if (!launch_.prints_port) {
    ::close(out[0]);
    return;
  }
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + launch_.start_timeout;
  pollfd p{out[0], POLLIN, 0};
  // The line may come in pieces, such as "PORT 40" and then "123\n", so reading goes on to the
  // newline. Timeout, error and end of output all leave the loop, and the prefix check below
  // judges what arrived.
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // fail() stops the child before it throws. That matters here because no destructor runs for an
  // object whose constructor throws.
  if (line.rfind("PORT ", 0) != 0) fail("did not report its port");
  port_ = std::atoi(line.c_str() + 5);
  if (port_ <= 0) fail("reported a bad port");
}

PeerProcess::~PeerProcess() { stop(); }

// Also collects the exit status. A child can be waited for just once, so the result is kept in
// status_ and reaped_ keeps later calls away from waitpid.
bool PeerProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = st;
    return false;
  }
  return true;
}

std::string PeerProcess::stderr_tail(std::size_t lines) const {
  std::istringstream in(read_file(launch_.stderr_file));
  std::deque<std::string> last;
  std::string l;
  while (std::getline(in, l)) {
    // Holds a sliding window: with 25 lines in the file and a limit of 20, the first five are
    // dropped.
    last.push_back(l);
    if (last.size() > lines) last.pop_front();
  }
  std::string out;
  for (auto& x : last) out += x + "\n";
  return out;
}

void PeerProcess::wait_ready(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Checked before `ready`, so a peer that crashed is reported at once with its exit status
    // instead of after the full timeout.
    if (!running()) fail("exited before it answered");
    if (ready()) return;
    if (std::chrono::steady_clock::now() >= deadline) fail("did not answer in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::optional<int> PeerProcess::exit_code() const {
  // Also none while the end has not been noticed yet; running() or stop() must have reaped the
  // child first.
  if (!reaped_ || !WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

void PeerProcess::fail(const std::string& what) {
  // Stopping comes first so that the exit status is known and the peer has finished writing before
  // the tail is read.
  stop();
  std::string msg = launch_.name + " " + what;
  if (reaped_ && WIFEXITED(status_)) msg += " (exit " + std::to_string(WEXITSTATUS(status_)) + ")";
  const std::string tail = stderr_tail();
  if (!tail.empty()) msg += ":\n" + tail;
  throw PeerError(msg);
}

// Goes from polite to forced: end of input, SIGTERM for servers that print no port, up to two
// seconds of grace, then SIGKILL for the group. The waiting loop reaps through running().
void PeerProcess::stop() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ <= 0) return;
  // Outside servers do not watch their standard input.
  if (!launch_.prints_port && !reaped_) ::kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Whatever the peer started in its group goes too.
  ::kill(-pid_, SIGKILL);
  // Still alive after the grace period: after SIGKILL the blocking wait is short, and it leaves no
  // zombie behind.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    if (::waitpid(pid_, &st, 0) == pid_) status_ = st;
    reaped_ = true;
  }
}

}  // namespace kavio::testing::peers

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace kavio::testing::peers {

namespace {

// Failures before the program runs return the untouched result, whose exit code is -1. A non-empty
// stdin_file becomes the child's standard input directly; otherwise `input` is fed through a pipe.
ProgramResult run_impl(const std::vector<std::string>& args, const std::string& input, const fs::path& stdin_file,
                       std::chrono::milliseconds timeout, const std::vector<std::string>& env_vars) {
  ProgramResult r;
  int file_fd = -1;
  if (!stdin_file.empty() && (file_fd = ::open(stdin_file.c_str(), O_RDONLY | O_CLOEXEC)) < 0) return r;
  if (args.empty()) return r;
  const std::string program = find_program(args[0]);
  if (program.empty()) return r;
  std::vector<std::string> argv_s = args, env_s = env_vars;
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* const* env = env_vars.empty() ? environ : envp.data();
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return r;
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(file_fd >= 0 ? file_fd : in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close_range(3, ~0U, 0);
    ::execve(program.c_str(), argv.data(), env);
    ::_exit(127);
  }
  // The parent must drop its copies of the child's ends: while it held a write end of `out` or
  // `err`, reading would never reach the end of that stream.
  if (file_fd >= 0) ::close(file_fd);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return r;
  }
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  // Input is written in pieces from the same loop that reads the output. A blocking write of a
  // large input could deadlock with a child that is itself stuck on a full output pipe.
  std::size_t written = 0;
  int in_fd = in[1];
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Counts the two output streams. The loop ends when both have closed, which also waits for any
  // descendant that still holds one.
  int open_fds = 2;
  bool timed_out = false;
  while (open_fds > 0) {
    // A finished stream has descriptor -1, which poll skips. Rebuilding the array on each pass
    // picks up those changes.
    pollfd p[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    if (::poll(p, in_fd >= 0 ? 3 : 2, static_cast<int>(std::min<long>(left, 100))) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hangup is read as well, because data may still lie in the pipe; the stream counts as
      // ended when read returns nothing.
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(p[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
        --open_fds;
      }
    }
    if (in_fd >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // Closing tells the child that its input is complete. A failed write, for instance because
      // the child stopped reading, ends the feeding too, while its output is still collected.
      if (n < 0 || written >= input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  if (out[0] >= 0) ::close(out[0]);
  if (err[0] >= 0) ::close(err[0]);
  // The whole group is killed, so the wait below cannot hang on a program that ran past its time.
  if (timed_out) ::kill(-pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A timeout or death by signal leaves -1, so callers can tell both from a real exit status.
  if (!timed_out && WIFEXITED(st)) r.exit_code = WEXITSTATUS(st);
  return r;
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& args, const std::string& input,
                          std::chrono::milliseconds timeout, const std::vector<std::string>& env) {
  return run_impl(args, input, {}, timeout, env);
}

ProgramResult run_program_from_file(const std::vector<std::string>& args, const fs::path& stdin_file,
                                    std::chrono::milliseconds timeout, const std::vector<std::string>& env) {
  // The empty input makes run_impl close the unused pipe at once; the child reads the file as
  // descriptor 0.
  return run_impl(args, {}, stdin_file, timeout, env);
}

std::optional<std::string> tls_first_line(int port, const fs::path& ca_file, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. The limit
  // applies to each socket operation, not to the exchange as a whole.
  timeval tv{static_cast<long>(timeout.count() / 1000), static_cast<long>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  std::optional<std::string> line;
  if (SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) == 1) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    if (SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK) {
      std::string got;
      char c;
      // Reads byte by byte to stop right at the newline, and gives up at 4096 bytes so that a
      // server without line ends cannot hold it forever. A timeout keeps whatever came before it.
      while (got.size() < 4096 && SSL_read(ssl, &c, 1) == 1) {
        if (c == '\n') break;
        got += c;
      }
      if (!got.empty() && got.back() == '\r') got.pop_back();
      // A blank first line counts as none, just like a failed handshake.
      if (!got.empty()) line = got;
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }
  SSL_CTX_free(ctx);
  ::close(fd);
  return line;
}

}  // namespace kavio::testing::peers
