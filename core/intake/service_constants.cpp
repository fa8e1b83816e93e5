#include "intake/service_constants.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "config/profile_paths.hpp"
#include "tobrin/types/constants.h"
#include "util/files.hpp"

namespace kavio::intake::service_constants {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

std::string configured(const ordered_json& cfg) {
  const ordered_json* at = &cfg;
  for (const char* key : {"messages", "whatsapp", "constants_file"}) {
    if (!at->is_object()) return "";
    auto it = at->find(key);
    if (it == at->end()) return "";
    at = &*it;
  }
  return at->is_string() ? at->get<std::string>() : "";
}

Status fail(State state, const std::string& path, std::string detail) { return {state, path, std::move(detail)}; }

// The checked file's table, or a status saying why there is none.
Status read_table(const ordered_json& cfg, std::optional<tobrin::types::ServiceConstants>& table) {
  const std::string path = path_for(cfg);
  if (!fs::path(path).is_absolute()) return fail(State::Unreadable, path, "the path must be absolute");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return fail(State::Missing, path, "");
    return fail(State::Unreadable, path, "it cannot be opened");
  }
  struct stat st {};
  std::string text;
  bool sound = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (sound && (st.st_mode & (S_IWGRP | S_IWOTH))) {
    ::close(fd);
    return fail(State::Refused, path, "others may write it; allow writing by its owner only (chmod 600)");
  }
  if (sound && static_cast<std::size_t>(st.st_size) > MAX_FILE_BYTES) sound = false;
  char buf[8192];
  while (sound) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) sound = false;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > MAX_FILE_BYTES) sound = false;
  }
  ::close(fd);
  if (!sound) return fail(State::Unreadable, path, "it is not a readable file of at most 64 KiB");

  const ordered_json j = ordered_json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail(State::Unreadable, path, "expected a JSON object of role to value");
  tobrin::types::ServiceConstants c = tobrin::types::DefaultServiceConstants();
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "BotJIDMap") {
      if (!it->is_object()) return fail(State::Unreadable, path, "BotJIDMap: expected an object of bot user to phone user");
      c.bot_rows.clear();
      for (auto row = it->begin(); row != it->end(); ++row) {
        if (!row->is_string()) return fail(State::Unreadable, path, "BotJIDMap: expected text values");
        c.bot_rows.emplace_back(row.key(), row->get<std::string>());
      }
      continue;
    }
    const auto role = tobrin::types::role_by_name(it.key());
    if (!role) return fail(State::Unreadable, path, "unknown service role " + it.key());
    if (!it->is_string() || it->get<std::string>().empty())
      return fail(State::Unreadable, path, it.key() + ": expected a text value");
    c[*role] = it->get<std::string>();
  }
  table = std::move(c);
  return {State::Loaded, path, ""};
}

}  // namespace

std::string path_for(const ordered_json& cfg) {
  const std::string named = configured(cfg);
  if (!named.empty()) return util::expand_user(named);
  if (auto root = paths::root()) return (fs::path(*root) / FILE_NAME).string();
  return (fs::path(util::expand_user("~/.quendo")) / FILE_NAME).string();
}

Status inspect(const ordered_json& cfg) {
  std::optional<tobrin::types::ServiceConstants> table;
  return read_table(cfg, table);
}

Status install(const ordered_json& cfg) {
  static std::mutex mu;
  static std::optional<Status> first;
  std::lock_guard lock(mu);
  if (first) return *first;
  std::optional<tobrin::types::ServiceConstants> table;
  Status status = read_table(cfg, table);
  if (table) {
    try {
      tobrin::types::SetServiceConstants(std::move(*table));
    } catch (const std::logic_error&) {
      status = fail(State::Unreadable, status.path, "the service table was already in use");
    }
  }
  first = status;
  return status;
}

void install_on_first_use(std::function<void()> hook) { tobrin::types::SetServiceConstantsLoader(std::move(hook)); }

}  // namespace kavio::intake::service_constants
