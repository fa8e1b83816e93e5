#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

std::string read_batch(const fs::path& path, std::size_t expected) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw ToolRefusal("Batch unavailable");
  std::string data;
  data.reserve(std::min(expected, MAX_BYTES) + 1);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > MAX_BYTES) break;
  }
  ::close(fd);
  if (data.size() > MAX_BYTES) throw ToolRefusal("Batch exceeds limit");
  return data;
}

Json split_lines(const std::string& text) {
  Json lines = Json::array();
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

  const fs::path folder = spool_root(call_config()) / source;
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
    if (names.size() > static_cast<std::size_t>(limit)) names.resize(static_cast<std::size_t>(limit));
  }

  Json batches = Json::array();
  std::size_t total = 0;
  for (const auto& name : names) {
    const fs::path path = folder / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // consumed since the listing
    // A linked batch is left out rather than failing the call: refusing it
    // would block every later batch of the source for ever.
    if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) continue;
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size > MAX_BYTES) throw ToolRefusal("Batch exceeds limit");
    if (total + size > MAX_BYTES) break;
    std::string data = read_batch(path, size);
    if (total + data.size() > MAX_BYTES) break;
    if (!util::is_valid_utf8(data)) throw ToolRefusal("Batch is not valid UTF-8");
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
              {"needs_pairing", fs::exists(fs::symlink_status(folder / ".needs-pairing", ec))}};
}

}  // namespace kavio::mcp::native_server::handlers
