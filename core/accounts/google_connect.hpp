// The Google consent round trip and the configuration a grant implies.
// connect_detailed opens the consent address with the injected opener,
// waits on its own loopback callback (127.0.0.1, a fresh port each time) and
// exchanges the code; the refresh token goes to the secret store and
// nowhere else. Nothing is stored on any failure, and the callback listener
// is shut down on every path. connection_override is pure;
// record_connection merges into the file on disk under the configuration
// writers' lock, keeping keys it does not know and their order.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/google_auth.hpp"

namespace kavio::accounts::google_connect {

inline constexpr int CONSENT_TIMEOUT_SECONDS = 300;
inline constexpr const char* GMAIL_IMAP_HOST = "imap.gmail.com";
inline constexpr const char* NO_ANSWER_MESSAGE = "no answer from the consent screen — nothing was connected";

// Opens the consent address; answers "" when a browser was started.
using Opener = std::function<std::string(const std::string& url)>;

struct Calls {
  Opener opener;                                    // none: the platform's browser
  google_auth::TokenTransport token_transport;      // none: the default with calendars.google.ca_file
  platform::keychain::KeychainRunner runner;        // none: the platform's secret store
  google_auth::ClientReader client_reader;          // none: no packaged client
  int timeout_seconds = CONSENT_TIMEOUT_SECONDS;
  std::ostream* diagnostics = nullptr;              // none: standard error
};

struct Connected {
  std::string refresh_token;
  std::string account;
};

// The round trip; raises GoogleAuthError with the owner's line.
Connected connect_detailed(const nlohmann::ordered_json& cfg, const std::string& account_hint, bool mail,
                           const Calls& calls = {});
std::string connect(const nlohmann::ordered_json& cfg, const std::string& account_hint, bool mail,
                    const Calls& calls = {});

// write_provider google and the ordered union of the bases' account lists
// with the new account; with mail, Gmail's IMAP login for it.
nlohmann::ordered_json connection_override(const std::string& account,
                                           const std::vector<nlohmann::ordered_json>& bases, bool mail);
// Writes the override over the file (a missing or non-mapping file reads
// as empty) and returns it; `live` is the second base of the account list.
nlohmann::ordered_json record_connection(const std::string& account, const nlohmann::ordered_json& live,
                                         const std::optional<std::string>& cfg_path, bool mail);

struct Recorded {
  std::string refresh_token;
  std::string account;
  nlohmann::ordered_json override_map;
};
Recorded connect_and_record(const nlohmann::ordered_json& cfg, const std::optional<std::string>& cfg_path,
                            const std::string& account_hint, bool mail, const Calls& calls = {});

}  // namespace kavio::accounts::google_connect
