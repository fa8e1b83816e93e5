// The one-shot login check of a mail account, the mail password's item in
// the secret store (service "quendo-mail", account = the IMAP user name) and
// the password lookup shared by every mail reader. No result, error or log
// line ever holds the password or any text the server sent.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "connectors/messages/imap/transport.hpp"
#include "connectors/messages/settings.hpp"
#include "keychain/keychain.hpp"

namespace kavio::connectors::messages::imap {

inline constexpr const char* MAIL_KEYCHAIN_SERVICE = "quendo-mail";
inline constexpr std::chrono::seconds CHECK_TIMEOUT{15};
inline constexpr std::chrono::seconds READER_TIMEOUT{20};

struct LoginCheckResult {
  std::string status;    // ok, auth_failed, unreachable, tls_error
  std::string message;   // the code's fixed sentence
};

LoginCheckResult login_result(const std::string& status);

LoginCheckResult mail_login_check(const std::string& host, const std::string& username, const std::string& password,
                                  const TransportFactory& factory, std::chrono::seconds timeout = CHECK_TIMEOUT);
LoginCheckResult mail_oauth_check(const std::string& host, const std::string& username, const std::string& access_token,
                                  const TransportFactory& factory, std::chrono::seconds timeout = CHECK_TIMEOUT);

// (ok, detail): (true, "stored.") or (false, "keychain write failed for <account>").
// The password travels on the runner's standard input, never in its argv.
std::pair<bool, std::string> store_mail_password(const std::string& account, const std::string& password,
                                                 const platform::keychain::KeychainRunner& runner);
std::optional<std::string> read_mail_password(const std::string& account,
                                              const platform::keychain::KeychainRunner& runner);

// The variable named by messages.imap.app_password_env when set and not
// empty; else, with keychain_password true, the secret store's item for the
// user name; else none.
std::optional<std::string> mail_password(const ImapSettings& imap, const platform::keychain::KeychainRunner& runner);

// `mail test-login`: one check with the configured account, "<status>:
// <message>" on out; 0 for ok, else 1.
int mail_test_login_command(const ImapSettings& imap, const platform::keychain::KeychainRunner& runner,
                            const TransportFactory& factory, std::ostream& out, std::ostream& err);

// The body of the mail setup routes, checked in the routes' order.
struct MailSetupBody {
  std::string host, username, password;
  bool google = false;   // empty password for the configured Google account
};
struct MailSetupRefusal {
  int status;
  std::string message;
};
// save: the password is required even for a Google account.
std::variant<MailSetupBody, MailSetupRefusal> parse_mail_setup_body(const std::string& raw, const ImapSettings& imap,
                                                                    bool save);
// A fresh Google access token for the account; throws when none can be had.
using GoogleToken = std::function<std::string(const nlohmann::ordered_json& cfg, const std::string& account)>;
// The refresh-token grant with the platform's secret store and the configured endpoint.
GoogleToken default_google_token();

// The reply of the test route: {"ok", "status", "message"}. The Google case
// checks with a fresh access token; one that cannot be had answers the
// reconnect message.
nlohmann::ordered_json mail_test_reply(const MailSetupBody& body, const nlohmann::ordered_json& cfg,
                                       const TransportFactory& factory, const GoogleToken& google_token = {});

// The TLS factory for messages.imap.ca_file (home expanded).
TransportFactory configured_transport(const ImapSettings& imap);

}  // namespace kavio::connectors::messages::imap
