/*
 * Finds the uid behind a listening TCP port by scanning the kernel's table row by row, and
 * compares it with this process's effective uid. The first matching row decides; a port out of
 * range or a table that cannot be read gives none, which counts as not owned.
 */
#include "llm/port_owner.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace kavio::llm::port_owner {

namespace {

constexpr const char* LISTEN_STATE = "0A";
// Local addresses as the table writes them (host byte order, hex).
constexpr const char* LOOPBACK_HEX = "0100007F";
constexpr const char* ANY_HEX = "00000000";

}  // namespace

std::optional<uid_t> listener_uid(int port, const std::string& table) {
  if (port < 1 || port > 65535) return std::nullopt;
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);   // the heading
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    long uid = -1;
    // The uid is the eighth column; a row too short or malformed to reach it is skipped.
    if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (state != LISTEN_STATE) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    const std::string address = local.substr(0, colon);
    if (address != LOOPBACK_HEX && address != ANY_HEX) continue;
    try {
      // The port is in hex: 0100007F:1F90 is port 8080 on 127.0.0.1.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    } catch (const std::exception&) {
      continue;
    }
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

bool owned_by_me(int port) {
  const auto uid = listener_uid(port);
  return uid && *uid == ::geteuid();
}

}  // namespace kavio::llm::port_owner
