#include "tobrin/types/constants_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "tobrin/util/base64/base64.h"

namespace tobrin::types {
namespace {

ConstantsFile cf_refuse(ConstantsFileState state, const std::string& path, std::string detail) {
  return {state, path, std::move(detail), std::nullopt};
}

// The root key as the table keeps it (lower-case hex), or none when it is not 32 bytes.
std::optional<std::string> cf_root_key_hex(const std::string& value) {
  static const char* digits = "0123456789abcdef";
  if (IsHexRootKey(value)) {
    std::string out = value;
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
  }
  const auto bytes = util::base64::Decode(value);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::string out;
  for (uint8_t b : *bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// The value's refusal, or none; `value` may be rewritten to the table's form.
std::optional<std::string> cf_check_value(ServiceRole role, std::string& value, const LoopbackURLRule& loopback_url) {
  if (role == ServiceRole::ChatEndpoint) {
    if (value.rfind("wss://", 0) == 0 && value.size() > 6) return std::nullopt;
    if (value.rfind("ws://", 0) == 0 && loopback_url && loopback_url(value)) return std::nullopt;
    return "ChatEndpoint: expected a wss:// address (ws:// only to this machine)";
  }
  if (role == ServiceRole::WACertPubKey) {
    auto hex = cf_root_key_hex(value);
    if (!hex) return "WACertPubKey: expected 32 bytes as 64 hexadecimal digits or base64";
    value = std::move(*hex);
  }
  return std::nullopt;
}

// The first folder above `path` that someone besides its user and root could
// change (swap the file, or a folder, for one of theirs), as a refusal detail.
std::optional<std::string> cf_unsafe_parent(const std::string& path) {
  std::string dir = path;
  for (;;) {
    const auto slash = dir.find_last_of('/');
    if (slash == std::string::npos) return std::nullopt;
    dir = slash == 0 ? "/" : dir.substr(0, slash);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return "the folder " + dir + " around " + path + " cannot be examined";
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
      return "the folder " + dir + " around " + path + " is owned by uid " + std::to_string(st.st_uid) +
             "; keep it in a folder of yours";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
      return "others may write the folder " + dir + " around " + path + "; keep it in a folder only you may write";
    if (dir == "/") return std::nullopt;
  }
}

}  // namespace

ConstantsFile ReadServiceConstantsFile(const std::string& path, const LoopbackURLRule& loopback_url) {
  using S = ConstantsFileState;
  if (path.empty() || path.front() != '/') return cf_refuse(S::Unreadable, path, "the path must be absolute");
  // Read like a key: the file itself, never through a link, checked on the
  // descriptor that is read, in folders only its user (or root) may change.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return cf_refuse(S::Missing, path, "");
    if (errno == ELOOP) return cf_refuse(S::Refused, path, path + " is a symbolic link; name the file itself");
    return cf_refuse(S::Unreadable, path, "it cannot be opened");
  }
  struct stat st {};
  std::string text;
  bool sound = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // Its values decide where the programs connect and whom they trust.
  if (sound && st.st_uid != ::geteuid()) {
    ::close(fd);
    return cf_refuse(S::Refused, path, path + " is owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
                                           std::to_string(::geteuid()) + ")");
  }
  if (sound && (st.st_mode & (S_IWGRP | S_IWOTH))) {
    ::close(fd);
    return cf_refuse(S::Refused, path, "others may write it; allow writing by its owner only (chmod 600)");
  }
  if (sound) {
    if (auto why = cf_unsafe_parent(path)) {
      ::close(fd);
      return cf_refuse(S::Refused, path, *why);
    }
  }
  if (sound && static_cast<std::size_t>(st.st_size) > MAX_CONSTANTS_FILE_BYTES) sound = false;
  char buf[8192];
  while (sound) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) sound = false;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > MAX_CONSTANTS_FILE_BYTES) sound = false;
  }
  ::close(fd);
  if (!sound) return cf_refuse(S::Unreadable, path, "it is not a readable file of at most 64 KiB");

  const auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return cf_refuse(S::Unreadable, path, "expected a JSON object of role to value");
  ServiceConstants c = DefaultServiceConstants();
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "BotJIDMap") {
      if (!it->is_object()) return cf_refuse(S::Unreadable, path, "BotJIDMap: expected an object of bot user to phone user");
      c.bot_rows.clear();
      for (auto row = it->begin(); row != it->end(); ++row) {
        if (!row->is_string()) return cf_refuse(S::Unreadable, path, "BotJIDMap: expected text values");
        c.bot_rows.emplace_back(row.key(), row->get<std::string>());
      }
      continue;
    }
    const auto role = role_by_name(it.key());
    if (!role) return cf_refuse(S::Unreadable, path, "unknown service role " + it.key());
    if (!it->is_string() || it->get<std::string>().empty())
      return cf_refuse(S::Unreadable, path, it.key() + ": expected a text value");
    std::string value = it->get<std::string>();
    if (auto bad = cf_check_value(*role, value, loopback_url)) return cf_refuse(S::Unreadable, path, *bad);
    c[*role] = std::move(value);
  }
  return {S::Loaded, path, "", std::move(c)};
}

std::vector<ServiceRole> PlaceholderRoles(const ServiceConstants& table) {
  const ServiceConstants defaults = DefaultServiceConstants();
  std::vector<ServiceRole> out;
  for (std::size_t k = 0; k < SERVICE_ROLE_COUNT; ++k)
    if (table.values[k] == defaults.values[k]) out.push_back(static_cast<ServiceRole>(k));
  return out;
}

std::string PlaceholderRoleNames(const ServiceConstants& table) {
  std::string out;
  for (ServiceRole role : PlaceholderRoles(table)) {
    if (!out.empty()) out += ", ";
    out += role_name(role);
  }
  return out;
}

ConstantsFile LoadProgramServiceConstants(const LoopbackURLRule& loopback_url, const EnvLookup& env) {
  std::optional<std::string> path;
  if (env) path = env(SERVICE_CONSTANTS_FILE_ENV);
  else if (const char* v = std::getenv(SERVICE_CONSTANTS_FILE_ENV)) path = std::string(v);
  if (!path || path->empty()) return cf_refuse(ConstantsFileState::Missing, "", "");
  ConstantsFile file = ReadServiceConstantsFile(*path, loopback_url);
  if (file.table) {
    // Read now, installed by the table's first reader: one file, one start.
    SetServiceConstantsLoader([table = *file.table] { SetServiceConstants(table); });
  }
  return file;
}

std::optional<std::string> ServiceConnectRefusal(const ConstantsFile& file) {
  if (file.state == ConstantsFileState::Loaded) return std::nullopt;
  if (file.state == ConstantsFileState::Missing && ServiceTestServerOverridden()) return std::nullopt;
  return std::string(SERVICE_CONSTANTS_NOT_PROVIDED);
}

std::optional<std::string> ServiceConnectRefusalReason(const ConstantsFile& file) {
  auto refusal = ServiceConnectRefusal(file);
  if (!refusal || file.state == ConstantsFileState::Missing || file.detail.empty()) return refusal;
  return "service constants not used (" + file.path + "): " + file.detail;
}

}  // namespace tobrin::types
