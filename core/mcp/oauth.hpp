// Sign-in for remote MCP servers behind OAuth: the grant lives in the secret
// store under the manifest's oauth account, never in a manifest. The client
// side of the protocol is ours: the 401's resource metadata, the protected
// resource and authorization server metadata, dynamic registration as a
// public client, PKCE S256 with state and the resource indicator, and
// refresh. Every address is checked (https, one of upstream_hosts) before a
// request; every reply of those servers is bounded to 1 MiB and none of its
// text leaves here.
//
// A Provider belongs to one session and is not shared between threads.
// Background sessions get one without handlers: they refresh a stored grant
// and never open a browser. Only connect() signs in interactively.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "keychain/keychain.hpp"
#include "mcp/client.hpp"
#include "mcp/http_transport.hpp"

namespace kavio::mcp::oauth {

inline constexpr const char* TOKENS_SERVICE = "app.kavio.desktop.mcp.tokens";
inline constexpr const char* CLIENT_SERVICE = "app.kavio.desktop.mcp.client";
inline constexpr std::size_t MAX_REPLY_BYTES = 1u << 20;
inline constexpr int CONNECT_SECONDS = 180;
inline constexpr const char* CALLBACK_DONE = "You can return to Kavio.";
inline constexpr const char* CALLBACK_INVALID = "Invalid callback";

// The oauth block's account, else "mcp-" + the connection id.
std::string account_of(const Json& oauth, const std::string& connection_id = "");

// Whether the tokens item exists; its secret is never read.
bool has_tokens(const std::string& account, const platform::keychain::KeychainRunner& runner);
// Deletes the tokens item; the client registration stays (this installation's
// identity at that server, reused by the next sign-in).
void forget(const std::string& account, const platform::keychain::KeychainRunner& runner);

// The client metadata sent to an authorization server.
Json client_metadata(const Json& oauth);

// The grant's storage. Writes pass the value on the runner's standard input;
// a failed write throws credential_storage_failed.
class KeychainStorage {
 public:
  // `client_info`: the fixed client (used without dcr).
  KeychainStorage(std::string account, Json client_info, bool dcr, platform::keychain::KeychainRunner runner);
  std::optional<Json> get_tokens() const;
  void set_tokens(const Json& tokens) const;
  // With dcr the stored registration or none; else the fixed client.
  std::optional<Json> get_client_info() const;
  // With dcr stores a registration without a client secret; without dcr
  // stores nothing and accepts only the fixed client id without a secret.
  // Anything else throws unexpected_client_registration.
  void set_client_info(const Json& info) const;
  bool dcr() const { return dcr_; }

 private:
  std::string account_;
  Json client_info_;
  bool dcr_;
  platform::keychain::KeychainRunner runner_;
};

struct Callback {
  std::string code, state, iss;
};

struct Handlers {
  // Opens the consent address (already checked); throws when it cannot.
  std::function<void(const std::string& url)> redirect;
  // Waits for the redirect's code; throws when none comes.
  std::function<Callback()> callback;
};

struct ProviderOptions {
  std::string ca_file;
  std::chrono::steady_clock::time_point deadline;
  double request_seconds = 30;
};

// The session's authorizer for an http manifest with oauth.
class Provider : public Authorizer {
 public:
  Provider(const Json& manifest, platform::keychain::KeychainRunner runner, Handlers handlers, ProviderOptions options);
  std::optional<std::string> bearer() override;
  void unauthorized(const std::string& challenge) override;

 private:
  struct Server {
    std::string issuer, authorization_endpoint, token_endpoint, registration_endpoint;
  };
  Json fetch(const std::string& method, const std::string& url, const std::string& body,
             const std::string& content_type, int* status);
  void discover(const std::string& challenge);
  bool refresh();
  void sign_in();
  std::string client_id();
  void keep(const Json& reply, const std::string& previous_refresh);

  Json manifest_, oauth_;
  std::string url_, resource_;
  std::vector<std::string> hosts_;
  KeychainStorage storage_;
  Handlers handlers_;
  ProviderOptions options_;
  std::optional<Json> tokens_;
  bool loaded_ = false;
  bool fresh_ = false;
  std::optional<Server> server_;
};

// The challenge's resource_metadata address, "" when it names none.
std::string resource_metadata_of(const std::string& challenge);

using Opener = std::function<std::string(const std::string& url)>;

struct ConnectOptions {
  platform::keychain::KeychainRunner runner;
  std::string ca_file;
  int seconds = CONNECT_SECONDS;
  // Polled while the consent is awaited: true ends the wait.
  std::function<bool()> cancelled;
};

// The owner's sign-in: a loopback listener on the redirect's fixed port (one
// second per request), the consent address handed to `opener` (none: the
// system browser), then the inventory discovery through the new grant.
// Returns the inventory, never tokens. Every failure, including the time
// limit, throws oauth_connection_failed; the listener is always closed.
Json connect(const Json& manifest, const Opener& opener, const ConnectOptions& options);

}  // namespace kavio::mcp::oauth
