#include "intake/service_constants.hpp"

#include <filesystem>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "config/profile_paths.hpp"
#include "ops/loopback_chat.hpp"
#include "tobrin/types/constants_file.h"
#include "util/files.hpp"
#include "util/seams.hpp"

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

// The checked file's table, or a status saying why there is none.
Status read_table(const ordered_json& cfg, std::optional<tobrin::types::ServiceConstants>& table) {
  auto file = tobrin::types::ReadServiceConstantsFile(path_for(cfg), ops::loopback_chat_url);
  table = std::move(file.table);
  return {file.state, std::move(file.path), std::move(file.detail)};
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

std::string placeholder_roles(const ordered_json& cfg) {
  std::optional<tobrin::types::ServiceConstants> table;
  read_table(cfg, table);
  return tobrin::types::PlaceholderRoleNames(table ? *table : tobrin::types::DefaultServiceConstants());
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
      status = {State::Unreadable, status.path, "the service table was already in use"};
    }
  }
  first = status;
  return status;
}

namespace {
bool& sc_loader_installed() {
  static bool installed = false;
  return installed;
}
}  // namespace

void install_on_first_use(std::function<void()> hook) {
  sc_loader_installed() = static_cast<bool>(hook);
  tobrin::types::SetServiceConstantsLoader(std::move(hook));
}
KAVIO_SEAM("intake.service_constants.loader", sc_loader_installed());

}  // namespace kavio::intake::service_constants
