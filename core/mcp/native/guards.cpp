#include "mcp/native/guards.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "util/files.hpp"

namespace kavio::mcp::native_server::guards {

namespace fs = std::filesystem;

namespace {

struct Identity {
  dev_t dev;
  ino_t ino;
  off_t size;
  long long mtime_ns;
  bool operator==(const Identity&) const = default;
};

Identity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

}  // namespace

std::vector<fs::path> approved_roots(const Json& roots) {
  if (!roots.is_array() || roots.size() > MAX_ROOTS) throw ToolRefusal("Invalid source roots");
  std::vector<fs::path> out;
  for (const auto& entry : roots) {
    if (!entry.is_string() || entry.get_ref<const std::string&>().empty()) throw ToolRefusal("Invalid source root");
    fs::path p(util::expand_user(entry.get_ref<const std::string&>()));
    std::error_code ec;
    if (!p.is_absolute() || fs::is_symlink(fs::symlink_status(p, ec))) throw ToolRefusal("Unavailable source root");
    if (!fs::is_directory(fs::status(p, ec))) continue;
    fs::path canonical = fs::canonical(p, ec);
    if (ec) continue;
    if (std::find(out.begin(), out.end(), canonical) == out.end()) out.push_back(std::move(canonical));
  }
  return out;
}

bool within(const fs::path& path, const std::vector<fs::path>& roots) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec || fs::is_symlink(st) || !fs::is_regular_file(st)) return false;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return false;
  for (const auto& root : roots) {
    auto rel = canonical.lexically_relative(root);
    if (!rel.empty() && *rel.begin() != ".." && rel != ".") return true;
  }
  return false;
}

std::string read_file(const fs::path& path, const std::vector<fs::path>& roots, std::size_t cap) {
  if (cap < 1 || cap > MAX_FILE_BYTES || !within(path, roots)) throw ToolRefusal("Source file unavailable");
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw ToolRefusal("Source file unavailable");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat before {};
  if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) throw ToolRefusal("Source file unavailable");
  if (static_cast<std::size_t>(before.st_size) > cap) throw ToolRefusal("Source file exceeds limit");
  std::string data;
  data.resize(cap + 1);
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ToolRefusal("Source file unavailable");
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  struct stat after {};
  if (::fstat(fd, &after) != 0 || got > cap || !(identity_of(before) == identity_of(after)) ||
      got != static_cast<std::size_t>(before.st_size))
    throw ToolRefusal("Source file changed while reading");
  return data;
}

}  // namespace kavio::mcp::native_server::guards
