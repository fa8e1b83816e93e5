// Microsoft sign-in's tokens: the public application id, the token cache
// kept whole in the secret store (item SERVICE under the application id),
// and silent access tokens refreshed against the configured authority.
// access_token holds an exclusive flock on microsoft-auth.lock beside the
// configuration file for the whole call, so the core and its job processes
// never refresh one cache at once; a changed cache is saved before anything
// else is checked. Failures are MicrosoftAuthError with a fixed owner line;
// no token ever reaches one.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "accounts/google_auth.hpp"

namespace kavio::accounts::microsoft_auth {

inline constexpr const char* SERVICE = "app.kavio.desktop.microsoft";
inline constexpr const char* DEFAULT_AUTHORITY = "https://login.microsoftonline.com/common";
inline constexpr const char* LOCK_FILE = "microsoft-auth.lock";
inline constexpr const char* NOT_AVAILABLE =
    "Microsoft sign-in needs an application ID, and none is set on this machine";
inline constexpr const char* NEEDS_SIGN_IN = "Microsoft needs sign-in again";
inline constexpr const char* UNSUPPORTED_PERMISSION = "Unsupported Microsoft permission";
inline constexpr const char* SAVE_FAILED = "Could not save Microsoft sign-in in Keychain";
inline constexpr const char* DID_NOT_FINISH = "Microsoft sign-in did not finish. Try again";
inline constexpr const char* NOT_IDENTIFIED = "Microsoft did not identify the account";
inline constexpr int CONNECT_SECONDS = 180;
// A cached access token this close to its expiry is refreshed first.
inline constexpr long EXPIRY_MARGIN_SECONDS = 300;

const std::vector<std::string>& SCOPES();          // User.Read, Mail.Read, Calendars.Read
const std::vector<std::string>& ACTION_SCOPES();   // Mail.Send

class MicrosoftAuthError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The canonical lower-case hyphenated form of a UUID, else "".
std::string canonical_uuid(const std::string& text);
// microsoft.client_id, else the packaged file's client_id; "" when neither is a UUID.
std::string client_id(const nlohmann::ordered_json& cfg, const google_auth::ClientReader& packaged = {});
// microsoft.authority (trailing "/" dropped), else the common authority.
std::string authority(const nlohmann::ordered_json& cfg);

// The serialised cache: one account and its tokens.
struct Cache {
  std::string username;          // the id token's preferred_username
  std::string home_account_id;   // "<oid>.<tid>"
  std::string refresh_token;
  std::string access_token;
  long long expires_at = 0;      // seconds since the epoch
  std::vector<std::string> scopes;
};
std::string serialise(const Cache& cache);
// None for text that is not a cache.
std::optional<Cache> deserialise(const std::string& text);

// Full Unicode case folding (NFC first), for comparing user names.
std::string casefold(const std::string& text);

// The cache text travels on the runner's standard input. Both raise
// NOT_AVAILABLE without an application id; save raises SAVE_FAILED.
void save(const nlohmann::ordered_json& cfg, const std::string& cache, const platform::keychain::KeychainRunner& runner,
          const google_auth::ClientReader& packaged = {});
void forget(const nlohmann::ordered_json& cfg, const platform::keychain::KeychainRunner& runner,
            const google_auth::ClientReader& packaged = {});
std::string read_cache(const nlohmann::ordered_json& cfg, const platform::keychain::KeychainRunner& runner,
                       const google_auth::ClientReader& packaged = {});

struct TokenCalls {
  google_auth::TokenTransport transport;   // none: a form POST with microsoft.ca_file, 30 s, 1 MiB
  platform::keychain::KeychainRunner runner;
  google_auth::ClientReader packaged;
  std::function<std::time_t()> now;        // none: the system clock
};
// A fresh access token for microsoft.account; never opens a browser.
// `scopes` empty: the read scopes.
std::string access_token(const nlohmann::ordered_json& cfg, const std::optional<std::string>& cfg_path,
                         const std::vector<std::string>& scopes = {}, const TokenCalls& calls = {});

struct ConnectCalls {
  // Opens the consent address; "" when a browser was started. None: the platform's browser.
  std::function<std::string(const std::string& url)> opener;
  google_auth::TokenTransport transport;   // none: a form POST with microsoft.ca_file
  // The signing keys document; none: a GET of <authority>/discovery/v2.0/keys with microsoft.ca_file.
  std::function<std::optional<std::string>()> keys;
  google_auth::ClientReader packaged;
  int seconds = CONNECT_SECONDS;
  std::function<std::time_t()> now;
};

struct Connected {
  std::string username;
  std::string cache;   // serialised; the caller saves it
};

// The interactive sign-in: authorization code with PKCE S256, state and a
// nonce, a loopback redirect on 127.0.0.1 (a port the system picks), the
// account chooser. The id token must carry a valid RS256 signature of the
// authority's keys, its issuer for the token's tenant (the authority's own
// tenant unless it is common, organizations or consumers), this
// application as audience, the nonce and a user name. Nothing is saved.
// Raises NOT_AVAILABLE, DID_NOT_FINISH or NOT_IDENTIFIED.
Connected connect(const nlohmann::ordered_json& cfg, bool actions, const ConnectCalls& calls = {});

}  // namespace kavio::accounts::microsoft_auth
