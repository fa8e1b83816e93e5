// One bounded MCP session per operation: start the server, initialise, hand
// the session to the operation, close. One deadline of the manifest's
// timeout_seconds covers all of it; only authority refusals keep their code,
// every other failure surfaces as connection_failed.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "keychain/keychain.hpp"
#include "mcp/client.hpp"
#include "mcp/oauth.hpp"

namespace kavio::mcp {

inline constexpr int DEFAULT_TIMEOUT_SECONDS = 30;

// The manifest's timeout_seconds when it is a whole number from 1 to 120, else 30.
int timeout_seconds(const Json& manifest);

// The values of the manifest's secret_refs (environment name -> {service,
// account}) through `security find-generic-password ... -w`, each call limited
// to 10 s. A failed call or a blank answer fails credential_unavailable.
std::map<std::string, std::string> read_credentials(const Json& manifest,
                                                    const platform::keychain::KeychainRunner& runner);

using Operation = std::function<Json(ClientSession&)>;

struct RunOptions {
  // PEM trust anchors for an http server and its sign-in servers, replacing
  // the system's; "" keeps the system's; none reads the mcp.ca_file setting.
  // Never read from a manifest: only the core's own callers (and tests
  // against a loopback server) set it.
  std::optional<std::string> ca_file;
  // The whole session's time instead of the manifest's timeout_seconds.
  std::optional<int> seconds;
  // The interactive sign-in of a manifest with oauth; none only refreshes a
  // stored grant.
  const oauth::Handlers* handlers = nullptr;

  static RunOptions trusting(std::string ca_file) {
    RunOptions o;
    o.ca_file = std::move(ca_file);
    return o;
  }
};

// The mcp.ca_file setting; "" when unset or unreadable.
std::string configured_ca_file();

// Runs operation in a fresh session with the server the manifest names. The
// stdio child's environment is the manifest's env with the credentials added
// (a credential wins); nothing else of ours reaches it.
// An http manifest speaks streamable HTTP to its url, only ever to https and
// the hosts of upstream_hosts (else unreviewed_destination), following no
// redirect; a BEARER_TOKEN credential is sent as a bearer authorisation,
// and a manifest with oauth is served through its stored grant.
// A session the server named (Mcp-Session-Id) ends with one DELETE, best
// effort, whichever way the operation went.
Json run(const Json& manifest, const Operation& operation, const platform::keychain::KeychainRunner& runner,
         const RunOptions& options = {});

// The reviewed fingerprint of a tool definition: SHA-256 hex of its canonical JSON.
std::string fingerprint(const Json& value);

struct ReadResult {
  Json value;
  Json inventory;
};

// A read of an approved tool: the name must be among read_tools (else
// tool_not_authorised, before any process starts); the session discovers
// first, and the tool must be listed with its reviewed fingerprint (native
// servers skip the fingerprint), else tool_definition_changed.
ReadResult call_read(const Json& manifest, const std::string& name, const Json& arguments,
                     const platform::keychain::KeychainRunner& runner, bool native = false);

}  // namespace kavio::mcp
