// The owner's MCP connection registry: manifests validated before anything is
// stored, connections registered disabled with nothing approved, and reads or
// actions approved tool by tool against the reviewed inventory.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "mcp/session.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::mcp::connections {

// A refused request; the message is the registry's fixed text.
class InvalidRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* WEB_SEARCH_ID = "brave-web-search";
inline constexpr const char* WEB_SEARCH_TOOL = "brave_web_search";
inline constexpr const char* WEB_FETCH_ID = "public-web-fetch";
inline constexpr const char* WEB_FETCH_ADAPTER = "public_web_fetch_v1";
const std::vector<std::string>& POLL_ADAPTERS();
const std::vector<std::string>& POLL_FIELDS();

// A validated deep copy of the manifest.
Json validate(const Json& manifest);

bool owner_scoped_web(const std::string& connection_id, const Json& manifest, const std::string& tool_name,
                      const Json& inventory);
std::string web_binding(const std::string& connection_id, const std::string& name, const Json& manifest);

void register_connection(store::Db& con, const util::Clock& clock, const std::string& connection_id,
                         const Json& manifest);
void approve_reads(store::Db& con, const util::Clock& clock, const std::string& connection_id, const Json& names);
void approve_actions(store::Db& con, const util::Clock& clock, const std::string& connection_id, const Json& names);
// Saves the owner's selection (tool name -> the fingerprint shown): read-only
// tools become reads, the rest actions; nothing selected disables the row.
void configure_tools(store::Db& con, const util::Clock& clock, const std::string& connection_id, const Json& selected);
void disable(store::Db& con, const util::Clock& clock, const std::string& connection_id);
// Replaces only the stored inventory.
void store_inventory(store::Db& con, const std::string& connection_id, const Json& inventory);
// The stored, validated manifest; "Unknown connection" without a row.
Json stored_manifest(store::Db& con, const std::string& connection_id);
Json list_connections(store::Db& con);

}  // namespace kavio::mcp::connections
