// Shared by the fake outside programs: the script beside the program, the
// run counter and the run log. Header-only, for the programs' main files.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "testing/peers/peer_main.hpp"

namespace kavio::testing::peers::tool {

using json = nlohmann::ordered_json;

inline std::string slurp_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The script fake-<stem>.json beside the program ({} when absent); every key
// must be one of `known`, else the program is refused.
inline json load_script(const std::string& stem, std::initializer_list<const char*> known) {
  const auto path = program_dir() / ("fake-" + stem + ".json");
  if (!std::filesystem::exists(path)) return json::object();
  json s = json::parse(slurp_file(path), nullptr, false);
  if (!s.is_object()) peer_refuse("fake " + stem + ": malformed script");
  for (auto& [k, v] : s.items()) {
    bool ok = false;
    for (const char* n : known) ok = ok || k == n;
    if (!ok) peer_refuse("fake " + stem + ": unknown scripted behaviour: " + k);
  }
  return s;
}

// This run's number (0, 1, ...), counted across runs under a lock.
inline long next_run(const std::string& stem) {
  const auto counter = program_dir() / ("fake-" + stem + ".count");
  int fd = ::open(counter.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  ::flock(fd, LOCK_EX);
  char buf[32] = {0};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  const long current = n > 0 ? std::atol(buf) : 0;
  // The next number is never shorter than this one: writing over it is
  // enough, without truncating the file first.
  const std::string next = std::to_string(current + 1);
  (void)!::pwrite(fd, next.data(), next.size(), 0);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return current;
}

inline void log_run(const std::string& stem, const json& record) {
  const auto path = program_dir() / ("fake-" + stem + ".log");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = record.dump() + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace kavio::testing::peers::tool
