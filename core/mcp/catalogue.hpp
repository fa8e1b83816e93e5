// The curated list of known MCP servers: for each, who publishes it, under
// which licence, how it authenticates and where its data flows, so the owner
// can judge a server before adding it. It downloads and runs nothing. Sign-in
// entries (an `oauth` block and a `url`) also give the manifest their sign-in
// registers and the feed binding their feed polls.
//
// Every function returns a fresh deep copy: a caller may change what it gets
// without touching the catalogue. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavio::mcp::catalogue {

using Json = nlohmann::ordered_json;

// (source kind, owner-facing word), in this order.
const std::vector<std::pair<std::string, std::string>>& SOURCE_WORDS();

// {"version": 1, "entries", "custom_servers": true, "automatic_downloads":
// false, "discovery_grants_authority": false}
Json catalogue();

std::optional<Json> entry(const std::string& entry_id);

// An `oauth` object and a `url`, with a non-empty client_id or dcr true.
bool signs_in(const Json& entry);

// The sign-in entries in catalogue order.
Json remote_entries();

// The first sign-in entry of that accounts-page provider id.
std::optional<Json> for_provider(const std::string& provider_id);

// The source words of the entry's `source` (a list or one text); unknown
// kinds are dropped.
std::vector<std::string> brings(const Json& entry);

// What a sign-in registers: http, provider, the entry's url and hosts, its
// oauth with account "mcp-<id>", no approved tools, the feed binding when
// the entry has one. Grants nothing.
Json manifest(const Json& entry);

// A copy of the entry's feed binding, for connections registered before the
// entry carried one.
std::optional<Json> poll_spec(const std::string& entry_id);

}  // namespace kavio::mcp::catalogue
