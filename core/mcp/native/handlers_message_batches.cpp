#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "mcp/native/context.hpp"
#include "mcp/native/guards.hpp"
#include "mcp/native/handlers.hpp"
#include "util/crypto.hpp"
#include "util/iso_time.hpp"
#include "util/json_text.hpp"

namespace kavio::mcp::native_server::handlers {

namespace fs = std::filesystem;

namespace {

constexpr const char* UNSUPPORTED = "Unsupported source or batch limit";
constexpr std::size_t MAX_BYTES = guards::MAX_FILE_BYTES;
constexpr const char* REFUSED_TOO_LARGE = "batch_too_large";
constexpr const char* REFUSED_NOT_UTF8 = "batch_not_utf8";
constexpr const char* REFUSED_UNREADABLE = "batch_unreadable";

struct Oversized {};
struct Vanished {};   // consumed or swapped for a link since the listing
struct Unreadable {};

std::string read_batch(const fs::path& path, std::size_t expected) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) throw Vanished{};
    throw Unreadable{};
  }
  std::string data;
  data.reserve(std::min(expected, MAX_BYTES) + 1);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      throw Unreadable{};
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > MAX_BYTES) break;
  }
  ::close(fd);
  if (data.size() > MAX_BYTES) throw Oversized{};
  return data;
}

// A batch the core is to set aside: its name, the digest of the bytes read
// (null when none were) and a fixed reason.
Json refused(const std::string& name, Json sha256, const char* reason) {
  Json batch = Json::object();
  batch["name"] = name;
  batch["sha256"] = std::move(sha256);
  batch["refused"] = reason;
  return batch;
}

Json split_lines(const std::string& text) {
  Json lines = Json::array();
  lines.get_ref<Json::array_t&>().reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    lines.emplace_back(std::string(text, start, stop - start));
    start = end + 1;
  }
  return lines;
}

Json mtime_text(const fs::path& marker) {
  struct stat st {};
  if (::lstat(marker.c_str(), &st) != 0) return nullptr;
  return util::iso_utc(util::Instant{std::chrono::seconds(st.st_mtim.tv_sec)});
}

}  // namespace

Json message_batches(const Json& args) {
  const std::string& source = text_arg(args, "source", UNSUPPORTED);
  long long limit = 16;
  if (auto it = args.find("limit"); it != args.end()) {
    if (!it->is_number_integer()) throw ToolRefusal(UNSUPPORTED);
    limit = it->get<long long>();
  }
  if ((source != "mail" && source != "signal" && source != "whatsapp" && source != "imessage") || limit < 1 ||
      limit > 32)
    throw ToolRefusal(UNSUPPORTED);

  const fs::path folder = spool_root() / source;
  std::error_code ec;
  const auto folder_status = fs::symlink_status(folder, ec);
  if (fs::is_symlink(folder_status)) throw ToolRefusal("Symlink source refused");

  std::vector<std::string> names;
  if (fs::is_directory(folder_status)) {
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 7 && name[0] != '.' && name.compare(name.size() - 7, 7, ".ndjson") == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
  }

  // Links, FIFOs and folders are passed over before the limit applies, so
  // no number of them ahead of a real batch keeps that batch out. A file
  // that can never be read whole (too large, not UTF-8) is reported as
  // refused, with no lines, so that the core sets it aside and goes on.
  Json batches = Json::array();
  std::size_t total = 0;
  bool more = false;   // files left for a later call
  for (const auto& name : names) {
    if (batches.size() >= static_cast<std::size_t>(limit)) {
      more = true;
      break;
    }
    const fs::path path = folder / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // consumed since the listing
    if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) continue;
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size > MAX_BYTES) {
      batches.push_back(refused(name, nullptr, REFUSED_TOO_LARGE));
      continue;
    }
    if (total + size > MAX_BYTES) {
      more = true;
      break;
    }
    std::string data;
    try {
      data = read_batch(path, size);
    } catch (const Oversized&) {
      batches.push_back(refused(name, nullptr, REFUSED_TOO_LARGE));   // grew since the stat
      continue;
    } catch (const Unreadable&) {
      batches.push_back(refused(name, nullptr, REFUSED_UNREADABLE));
      continue;
    } catch (const Vanished&) {
      continue;
    }
    if (total + data.size() > MAX_BYTES) {
      more = true;
      break;
    }
    if (!util::is_valid_utf8(data)) {
      batches.push_back(refused(name, util::sha256_hex(data), REFUSED_NOT_UTF8));
      continue;
    }
    total += data.size();
    // Built in place: an initializer list would copy every line once more.
    Json batch = Json::object();
    batch["name"] = name;
    batch["sha256"] = util::sha256_hex(data);
    batch["lines"] = split_lines(data);
    batches.push_back(std::move(batch));
  }
  return Json{{"source", source},
              {"batches", std::move(batches)},
              {"last_ok", mtime_text(folder / ".heartbeat")},
              {"needs_pairing", fs::exists(fs::symlink_status(folder / ".needs-pairing", ec))},
              {"more", more}};
}

}  // namespace kavio::mcp::native_server::handlers
