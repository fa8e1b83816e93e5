// Google tokens: which OAuth client the assistant signs in with, the
// refresh token kept per Google address in the secret store, and fresh
// access tokens by the refresh-token grant (never cached: each call is one
// request). Every secret-store call goes through a KeychainRunner and every
// token request through a TokenTransport, both injectable. Failures are
// GoogleAuthError, whose text is shown to the owner and never holds a
// token or a secret. Safe from several threads as long as the injected
// callables are.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "keychain/keychain.hpp"

namespace kavio::accounts::google_auth {

inline constexpr const char* CLIENT_SERVICE = "quendo-google-client";
inline constexpr const char* TOKEN_SERVICE = "quendo-google-calendar";
inline constexpr const char* DEFAULT_TOKEN_ENDPOINT = "https://oauth2.googleapis.com/token";
inline constexpr const char* NO_CLIENT_MESSAGE =
    "no Google sign-in client is available, so no calendar can be connected. Either install a release build of "
    "Kavio (which ships one), or use your own: set calendars.google.client_id in config.yaml and run `quendo "
    "calendar set-secret`.";
// A token reply larger than this is refused unread.
inline constexpr std::size_t MAX_TOKEN_REPLY_BYTES = 1u << 20;

class GoogleAuthError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct OAuthClient {
  std::string client_id;
  std::string client_secret;
  std::string source;   // config, bundled or none
};

// The packaged client file's text, or none when the build ships none.
using ClientReader = std::function<std::optional<std::string>()>;
ClientReader no_packaged_client();

// Posts form fields to the token endpoint; answers the reply's JSON object.
using Form = std::vector<std::pair<std::string, std::string>>;
using TokenTransport = std::function<nlohmann::ordered_json(const std::string& address, const Form& fields)>;
// The default transport: a form-encoded POST with a 30 s time-out; a status
// of 400 or more raises "google token endpoint returned <status>: <detail>".
// ca_file replaces the system's trust anchors when not empty.
TokenTransport token_transport(std::string ca_file = "");

// calendars.google.token_endpoint, else Google's published address.
std::string token_endpoint(const nlohmann::ordered_json& cfg);

OAuthClient resolve_client(const nlohmann::ordered_json& cfg, const platform::keychain::KeychainRunner& runner,
                           const ClientReader& reader);
// The client id and its rung ("config", "bundled" or "none") from the
// configuration and the packaged file only: never the secret store, so a
// surface that polls never reads the client secret.
std::string client_id(const nlohmann::ordered_json& cfg, const ClientReader& reader);
std::string client_source(const nlohmann::ordered_json& cfg, const ClientReader& reader);
// The text entries of calendars.google.accounts that hold a stored refresh
// token, in order: one secret-store read per listed account.
std::vector<std::string> connected_accounts(const nlohmann::ordered_json& cfg,
                                            const platform::keychain::KeychainRunner& runner);
// As resolve_client; an empty client id raises NO_CLIENT_MESSAGE.
OAuthClient require_client(const nlohmann::ordered_json& cfg, const platform::keychain::KeychainRunner& runner,
                           const ClientReader& reader);

// The token travels on the runner's standard input.
void store_refresh_token(const std::string& account, const std::string& token,
                         const platform::keychain::KeychainRunner& runner);
// The stored token, or "".
std::string read_refresh_token(const std::string& account, const platform::keychain::KeychainRunner& runner);

// The `calendars.google` settings object, else none; one text setting of
// it, else "".
const nlohmann::ordered_json* settings_section(const nlohmann::ordered_json& cfg);
std::string setting(const nlohmann::ordered_json& cfg, const char* key);

// calendars.google.ca_file, else "": the trust anchors of every Google call.
std::string google_ca_file(const nlohmann::ordered_json& cfg);

// A fresh access token for the account; a null transport posts with
// google_ca_file(cfg). "<account> is not connected"
// without a stored refresh token; "could not refresh access for <account>"
// for a reply without one.
std::string access_token(const nlohmann::ordered_json& cfg, const std::string& account, const TokenTransport& transport,
                         const platform::keychain::KeychainRunner& runner, const ClientReader& reader);

// The SASL XOAUTH2 initial response: "user=" U 0x01 "auth=Bearer " T 0x01 0x01.
std::string xoauth2(const std::string& username, const std::string& token);

// application/x-www-form-urlencoded text of the fields, blanks as "+".
std::string form_encode(const Form& fields);

}  // namespace kavio::accounts::google_auth
