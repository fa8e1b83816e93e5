/*
 * Finds the home folder, replaces and reads whole files, takes file locks and resolves paths. An
 * atomic write fills a temporary beside its target and renames it into place; the clean-up
 * recognises leftovers by the same name pattern, so the two must change together. System calls
 * interrupted by a signal are retried, and most other failures become filesystem_error with the
 * path involved. Containment checks resolve both paths first, so links and ".." are settled before
 * anything is compared.
 */
#include "util/files.hpp"

#include "util/environment.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <system_error>
#include <vector>

#include "util/crypto.hpp"

namespace kavio::util {

namespace fs = std::filesystem;

namespace {

constexpr int MAX_SYMLINK_HOPS = 40;
constexpr std::size_t TEMP_SUFFIX_HEX = 24;

std::string temp_prefix(const fs::path& path) { return "." + path.filename().string() + ".tmp-"; }

[[noreturn]] void throw_errno(int err, const char* what, const fs::path& p) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

// Returns the error instead of throwing, so the caller can first mark the descriptor as closed.
int close_checked(int fd) {
  // close may report a deferred write error; EINTR still closed the fd on Linux.
  int rc = ::close(fd);
  return (rc != 0 && errno != EINTR) ? errno : 0;
}

void write_all(int fd, std::string_view data, const fs::path& p) {
  std::size_t done = 0;
  while (done < data.size()) {
    // write may take only part of the data, so each round goes on from done.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "write", p);
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::optional<std::string> env_nonempty(const char* name) {
  auto v = env_get(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string home_dir() {
  if (auto h = env_nonempty("HOME")) return *h;
  std::vector<char> buf(16384);
  struct passwd pw{};
  struct passwd* res = nullptr;
  int rc;
  // Doubles the buffer from 16 KiB while the entry does not fit, and gives up at 1 MiB. The error
  // is the return value here, not errno.
  while ((rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (rc != 0 || !res || !res->pw_dir) throw std::runtime_error("home folder unknown");
  // pw_dir points into buf, so it is copied into the result before buf goes away.
  return res->pw_dir;
}

std::string expand_user(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::string(path);
  if (path.size() > 1 && path[1] != '/') return std::string(path);  // "~user" stays as it is
  // Trailing slashes are dropped so that "/home/a/" and "~/x" give "/home/a/x"; a home of "/"
  // keeps its only one.
  std::string home = home_dir();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  std::string out = home;
  out.append(path.substr(1));
  if (out.size() > 1 && out.rfind("//", 0) == 0 && home == "/") out.erase(0, 1);  // "/" + "/x"
  return out;
}

namespace {
// Read without synchronisation, so set it while no writer is running.
void (*g_write_step_probe)(const char* step) = nullptr;
}  // namespace

void write_step(const char* step) {
  if (g_write_step_probe) g_write_step_probe(step);
}

void set_write_step_probe_for_testing(void (*probe)(const char* step)) { g_write_step_probe = probe; }

void write_file_atomic(const fs::path& path, std::string_view data, unsigned mode) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // In the target's own folder because rename cannot cross file systems.
  const fs::path tmp = dir / (temp_prefix(path) + random_hex(TEMP_SUFFIX_HEX));
  // O_EXCL refuses a name that already exists, a symbolic link included, so nothing else is ever
  // overwritten.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode & 07777));
  if (fd < 0) throw_errno(errno, "create temporary file", tmp);
  write_step("created");
  try {
    // The umask narrowed the mode given to open; the file gets exactly `mode`.
    if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) throw_errno(errno, "chmod", tmp);
    write_all(fd, data, tmp);
    write_step("written");
    // Flushed before the rename; otherwise a crash could leave the new name pointing at missing
    // data.
    if (::fsync(fd) != 0) throw_errno(errno, "fsync", tmp);
    const int cerr = close_checked(fd);
    // Cleared before any throw: the handler below would otherwise close a number that another
    // thread may have been given by then.
    fd = -1;
    if (cerr != 0) throw_errno(cerr, "close", tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw_errno(errno, "rename", path);
    write_step("renamed");
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  // The rename is durable only once the folder's entry is on disk.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new content is already in place here, so an exception from this point on does not mean
  // that the old file was kept.
  if (dfd < 0) throw_errno(errno, "open folder", dir);
  int rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  // EINVAL comes from file systems that cannot sync a folder, and is accepted. err was saved
  // because close may overwrite errno.
  if (rc != 0 && err != EINVAL) throw_errno(err, "fsync folder", dir);
}

void remove_stale_temporaries(const fs::path& path) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string prefix = temp_prefix(path);
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // Errors end the loop or skip the entry without throwing, so a missing folder simply means
  // nothing to remove.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // For "notes.txt" the prefix ".notes.txt.tmp-" has 15 characters, so only names of 15 + 24 =
    // 39 can match; ".notes.txt.tmp-old" stays.
    if (name.size() != prefix.size() + TEMP_SUFFIX_HEX || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos) continue;
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
}

FileLock::FileLock(const fs::path& lock_file) {
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile; an inherited copy would hold
  // the lock after this object is gone.
  fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw_errno(errno, "open lock file", lock_file);
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd_);
    // The destructor does not run when the constructor throws, so the descriptor is closed here.
    fd_ = -1;
    throw_errno(err, "lock", lock_file);
  }
}

FileLock::~FileLock() {
  // The lock file itself stays on disk. Deleting it would let one process lock the old file while
  // another locks a new one of the same name.
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file is none; a refused permission, for instance, throws.
    if (errno == ENOENT) return std::nullopt;
    throw_errno(errno, "open", path);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      throw_errno(err, "read", path);
    }
  }
  ::close(fd);
  return out;
}

// Works through a queue of components, with cur as the link-free path so far. A link's target goes
// back to the front of the queue, so links inside targets are followed in turn.
fs::path resolve_path(const fs::path& path) {
  const fs::path abs = fs::absolute(path);
  std::deque<std::string> todo;
  for (const auto& part : abs.relative_path()) todo.push_back(part.string());
  fs::path cur = "/";
  int hops = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      cur = cur.parent_path();  // cur holds no links, so this is the real parent
      continue;
    }
    fs::path next = cur / c;
    struct stat st{};
    // Every component is checked, also after a missing one: a ".." may lead
    // back to existing folders whose links must still be followed. Dangling
    // links are followed too, since creating the file would follow them.
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      cur = std::move(next);
      continue;
    }
    // Counted over the whole path, so a cycle of links ends with ELOOP at the 41st.
    if (++hops > MAX_SYMLINK_HOPS) throw_errno(ELOOP, "resolve", path);
    std::error_code ec;
    fs::path target = fs::read_symlink(next, ec);
    if (ec) throw fs::filesystem_error("readlink", next, ec);
    std::vector<std::string> parts;
    for (const auto& part : target.relative_path()) parts.push_back(part.string());
    // Pushed in reverse so they come off in order: a link to "x/y" with "b" still waiting leaves
    // x, y, b.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_front(*it);
    // A relative target goes on from cur, the folder holding the link; an absolute one starts
    // again at the root.
    if (target.is_absolute()) cur = "/";
  }
  return cur;
}

// A path counts as within itself, since only root's components have to match.
bool path_within(const fs::path& path, const fs::path& root) {
  const fs::path p = resolve_path(path);
  const fs::path r = resolve_path(root);
  // Component-wise, so "/a/bc" is not inside "/a/b".
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

}  // namespace kavio::util
