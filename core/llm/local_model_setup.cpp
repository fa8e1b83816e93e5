#include "llm/local_model_setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "llm/bundled_local.hpp"
#include "llm/caretaker.hpp"
#include "paths/profile_paths.hpp"
#include "util/files.hpp"

namespace fs = std::filesystem;

namespace kavio::llm::local_model_setup {

using nlohmann::ordered_json;

namespace {

const char* const RUNTIME_DETAIL = "The local caretaker uses your local model runtime.";
const char* const AVAILABLE_DETAIL = "The local caretaker model is available on this Mac.";
const char* const UNAVAILABLE_DETAIL =
    "The small local model is unavailable. Select an installed model, or restart the packaged app to download it.";

void make_private_dirs(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  make_private_dirs(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "mkdir");
  ::chmod(dir.c_str(), 0700);
}

void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write");
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string text(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

ordered_json stored_status() {
  const auto dir = private_ai_dir();
  if (!dir || !bundled_local::resources()) return ordered_json::object();
  return read_json(*dir / "status.json");
}

}  // namespace

void write_json(const fs::path& path, const ordered_json& object) {
  make_private_dirs(path.parent_path());
  const fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
  try {
    ::fchmod(fd, 0600);
    write_all(fd, object.dump());
    if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  ::close(fd);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "rename");
  }
}

ordered_json read_json(const fs::path& path) {
  try {
    const auto bytes = util::read_file(path);
    if (!bytes) return ordered_json::object();
    ordered_json parsed = ordered_json::parse(*bytes, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return ordered_json::object();
    return parsed;
  } catch (...) {
    return ordered_json::object();
  }
}

std::optional<fs::path> private_ai_dir() {
  try {
    const auto root = paths::root();
    if (!root) return std::nullopt;
    return fs::path(*root) / "private-ai";
  } catch (...) {
    return std::nullopt;
  }
}

ordered_json public_status() {
  ordered_json status = stored_status();
  if (status.empty()) status = ordered_json{{"managed", false}};
  return status;
}

ordered_json public_status(const ordered_json& cfg) {
  ordered_json status = public_status();
  const bool enabled = caretaker::is_enabled(cfg);
  status["caretaker"] = enabled;

  std::string selected = caretaker::model_name(cfg);
  if (const auto served = util::env_nonempty("KAVIO_BUNDLED_MODEL_NAME"); served && *served == selected)
    selected = util::env_nonempty("KAVIO_BUNDLED_MODEL_SOURCE").value_or(selected);
  status["selected"] = selected;

  ordered_json choices = ordered_json::array();
  const auto& catalogue = caretaker::catalogue();
  if (auto it = catalogue.find("choices"); it != catalogue.end() && it->is_array())
    for (const auto& choice : *it)
      if (choice.is_object())
        choices.push_back({{"name", choice.value("model", "")}, {"download_bytes", choice.value("download_bytes", 0)}});
  status["choices"] = std::move(choices);

  if (!status.contains("detail")) status["detail"] = RUNTIME_DETAIL;

  const auto managed = status.find("managed");
  const bool is_managed = managed != status.end() && managed->is_boolean() && managed->get<bool>();
  if (enabled && !is_managed) {
    try {
      caretaker::inspect_model(cfg);
      status["state"] = "ready";
      status["detail"] = AVAILABLE_DETAIL;
    } catch (...) {
      status["state"] = "unavailable";
      status["detail"] = UNAVAILABLE_DETAIL;
    }
  }
  return status;
}

ordered_json retry_download() {
  const auto dir = private_ai_dir();
  if (!dir) return {{"ok", false}};
  if (text(read_json(*dir / "status.json"), "state") != "error") return {{"ok", false}};
  try {
    make_private_dirs(*dir);
    const fs::path marker = *dir / "retry";
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return {{"ok", false}};
    ::fchmod(fd, 0600);
    ::close(fd);
  } catch (...) {
    return {{"ok", false}};
  }
  return {{"ok", true}};
}

}  // namespace kavio::llm::local_model_setup
