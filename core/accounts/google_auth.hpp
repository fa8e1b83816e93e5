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
#include <iosfwd>
#include <map>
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
inline constexpr const char* DEFAULT_AUTH_ENDPOINT = "https://accounts.google.com/o/oauth2/v2/auth";
// The three calendar scopes every grant asks for, and the mail scope a
// connect with mail adds (the one Gmail's IMAP needs).
inline constexpr const char* CALENDAR_SCOPES =
    "https://www.googleapis.com/auth/calendar.events https://www.googleapis.com/auth/calendar.calendarlist.readonly "
    "https://www.googleapis.com/auth/calendar.app.created";
inline constexpr const char* MAIL_SCOPE = "https://mail.google.com/";
inline constexpr const char* NO_REFRESH_TOKEN_MESSAGE =
    "Google returned no refresh token — the grant would expire in an hour. Re-run the connect flow "
    "(access_type=offline, prompt=consent).";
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

// calendars.google.auth_endpoint, else Google's published address.
std::string auth_endpoint(const nlohmann::ordered_json& cfg);

// The owner's own client secret (item CLIENT_SERVICE / "client"), passed on
// the runner's standard input; a failed write raises "could not store the
// Google client secret". The read answers "" when none is stored.
void store_client_secret(const std::string& secret, const platform::keychain::KeychainRunner& runner);
std::string read_client_secret(const platform::keychain::KeychainRunner& runner);

// A client secret still kept in the configuration file moves into the
// secret store (when it holds none) and the key leaves the file; true when
// the file held one. Says so once on `diagnostics`.
// Only a configuration `cfg` that holds the key touches the file.
bool move_client_secret_from_file(const nlohmann::ordered_json& cfg, const std::optional<std::string>& cfg_path,
                                  const platform::keychain::KeychainRunner& runner, std::ostream& diagnostics);

// PKCE: 64 random bytes as base64url without padding (86 characters), and
// the S256 challenge of a verifier (43 characters).
std::string new_verifier();
std::string challenge_for(const std::string& verifier);
// base64url without padding.
std::string base64url(const std::string& bytes);

// The consent address: client_id, redirect_uri, response_type, scope,
// code_challenge, code_challenge_method, state, access_type, prompt, and
// login_hint last when one is given. Raises NO_CLIENT_MESSAGE without a client.
std::string authorization_url(const nlohmann::ordered_json& cfg, const std::string& redirect_uri,
                              const std::string& verifier, const std::string& state, const std::string& login_hint,
                              const ClientReader& reader, bool mail);

// The authorization-code grant; the reply must carry a refresh token.
nlohmann::ordered_json exchange_code(const nlohmann::ordered_json& cfg, const std::string& code,
                                     const std::string& verifier, const std::string& redirect_uri,
                                     const TokenTransport& transport,
                                     const platform::keychain::KeychainRunner& runner, const ClientReader& reader);

// Deletes the account's grant; none stored only writes a diagnostic line.
void forget(const std::string& account, const platform::keychain::KeychainRunner& runner, std::ostream& diagnostics);

struct Redirect {
  std::string code;
  std::string state;
};
// (code, state) of the redirect's query; an `error` parameter raises
// "Google refused the connection: <error>", a missing code "no
// authorization code in the redirect".
Redirect parse_redirect(const std::string& query);
// The fields of a URL query ("a=1&b=2"), form-decoded ('+' is a blank, bad
// escapes kept as they are); the first of a repeated name counts.
std::map<std::string, std::string> query_fields(const std::string& query);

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
