/*
 * Gives the spools their basic file steps; the creating and writing steps throw filesystem_error,
 * while the link test and the folder sync stay quiet on failure. A new file becomes durable by
 * writing it first and syncing its folder once its name is in place.
 */
#include "connectors/ingress/spool_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace kavio::connectors::spool_files {

namespace fs = std::filesystem;

namespace {
[[noreturn]] void fail(const char* what, const fs::path& p) {
  throw fs::filesystem_error(what, p, std::error_code(errno, std::generic_category()));
}
}  // namespace

// Looks at the path itself, so a dangling link still counts; a missing path gives false.
bool is_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void make_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    if (::chmod(dir.c_str(), 0700) != 0) fail("chmod folder", dir);
  } else if (errno != EEXIST) {
    fail("create folder", dir);
  }
}

void write_exclusive(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail("create", path);
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    fail("chmod", path);
  }
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes at done. Empty data skips it and
  // leaves an empty file.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      fail("write", path);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    ::close(fd);
    fail("fsync", path);
  }
  ::close(fd);
}

void fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace kavio::connectors::spool_files
